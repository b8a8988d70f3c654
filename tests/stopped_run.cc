// A run of jov-sort on the real file layer, stopped or failed at one of its
// calls: "stopped_run count" runs it whole and prints how many calls it
// made; "stopped_run stop N" ends the process at call N; "stopped_run fail
// N REASON" makes call N fail with the error number REASON.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "mailbag.h"
#include "stopping_fs.h"
#if defined(_WIN32)
#include "windows_system.h"
using NativeFileSystem = WindowsFileSystem;
using NativePlatform = WindowsPlatform;
#else
#include "posix_system.h"
using NativeFileSystem = PosixFileSystem;
using NativePlatform = PosixPlatform;
#endif

int main(int argc, char** argv) {
  prepare_process(MAX_STORE_BYTES - 1);
  NativePlatform platform;
  NativeFileSystem real;
  bool count = argc < 3;
  bool fail = argc > 3 && strcmp(argv[1], "fail") == 0;
  StoppingFs fs(real, count ? 0 : atoi(argv[2]), fail, fail ? atoi(argv[3]) : 0);
  char name[] = "jov-sort";
  char* arguments[] = {name, nullptr};
  int status = jov_sort(1, arguments, fs, platform);
  if (count) fprintf(stderr, "%d\n", fs.calls());
  return status;
}
