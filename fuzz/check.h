// What a fuzz target asserts: a failed check ends the run with the line
// that failed, which libFuzzer then saves the input for.
#ifndef JOV_SORT_FUZZ_CHECK_H_
#define JOV_SORT_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

#endif  // JOV_SORT_FUZZ_CHECK_H_
