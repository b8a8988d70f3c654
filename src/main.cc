// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include "driver.h"
#include "posix_system.h"

int main(int argc, char** argv) {
  // The process is set up first, before anything is opened or written.
  PosixPlatform platform;
  PosixFileSystem fs;
  return jov_sort(argc, argv, fs, platform);
}
