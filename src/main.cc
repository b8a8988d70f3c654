// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include "driver.h"
#include "mailbag.h"
#include "posix_system.h"

int main(int argc, char** argv) {
  // The process is set up first, before anything is opened or written.
  prepare_process(MAX_STORE_BYTES - 1);
  PosixPlatform platform;
  PosixFileSystem fs;
  return jov_sort(argc, argv, fs, platform);
}
