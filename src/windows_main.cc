// jov-sort for Windows: the same run as on Linux, on the seam's Windows side.
#include "driver.h"
#include "mailbag.h"
#include "windows_system.h"

int main(int argc, char** argv) {
  // The process is set up first, before anything is opened or written.
  prepare_process(MAX_STORE_BYTES - 1);
  WindowsPlatform platform;
  WindowsFileSystem fs;
  return jov_sort(argc, argv, fs, platform);
}
