// The driver: one run of jov-sort, from its arguments to its exit status,
// step by step, on whatever system |fs| and |platform| stand for.
#ifndef JOV_SORT_DRIVER_H_
#define JOV_SORT_DRIVER_H_

#include "system.h"

/// Runs jov-sort with its arguments in the current directory, and returns
/// the exit status.
int jov_sort(int argc, char** argv, FileSystem& fs, Platform& platform);

#endif  // JOV_SORT_DRIVER_H_
