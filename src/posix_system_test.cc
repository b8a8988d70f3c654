#include "posix_system.h"

#include <signal.h>

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"
#include "mailbag.h"

namespace {

// What would end or stop the run waits while signals are held, the faults
// the run raises itself do not, and the mask comes back as it was.
TEST(Process, HoldSignalsHoldsAllButFaults) {
  sigset_t mask_before, held, after;
  sigprocmask(SIG_BLOCK, nullptr, &mask_before);
  PosixPlatform platform;
  platform.hold_signals();
  platform.hold_signals();  // held twice, let go once
  sigprocmask(SIG_BLOCK, nullptr, &held);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU, SIGTTIN, SIGUSR1, SIGALRM,
                     SIGXCPU, SIGPIPE})
    EXPECT_TRUE(sigismember(&held, signal)) << strsignal(signal);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_FALSE(sigismember(&held, fault)) << strsignal(fault);
  platform.release_signals();
  sigprocmask(SIG_BLOCK, nullptr, &after);
  for (int signal = 1; signal < SIGRTMIN; signal++)
    EXPECT_EQ(sigismember(&after, signal), sigismember(&mask_before, signal)) << signal;
}

// The figure in the status 3 message, from the texts of /proc/meminfo and
// /proc/self/status and the limits. The run holds 4000 kB of address space,
// 1000 kB of it data; the keys that end in a real key's name are not its.
TEST(Process, MemoryFigure) {
  const char* plenty = "MemTotal:       32000000 kB\nMemAvailable:   23813372 kB\n";
  const char* no_available = "MemTotal:       32000000 kB\nMemFree:            1000 kB\n";
  const char* status =
      "Name:\tjov-sort\nXVmSize:\t       1 kB\nVmSize:\t    4000 kB\nXVmData:\t       1 kB\n"
      "VmData:\t    1000 kB\nVmStk:\t     132 kB\n";
  const uint64_t address_space = uint64_t{4000} * 1024, data = uint64_t{1000} * 1024;
  struct Case {
    const char* name;
    const char* meminfo;
    const char* status;
    uint64_t address_limit, data_limit, figure;
  };
  const Case cases[] = {
      {"plenty: the store's most", plenty, status, NO_LIMIT, NO_LIMIT, 1048575},
      {"1 MiB: one byte above the store's most", "MemAvailable: 1024 kB\n", "", NO_LIMIT, NO_LIMIT,
       1048575},
      {"less than the store's most", "MemAvailable:            1000 kB\n", "", NO_LIMIT, NO_LIMIT,
       1024000},
      {"no MemAvailable, no limit", no_available, status, NO_LIMIT, NO_LIMIT, 1048575},
      {"no MemAvailable, a data limit", no_available, status, NO_LIMIT, data + 300000, 300000},
      {"the address-space limit the least", plenty, status, address_space + 500000, data + 700000,
       500000},
      {"the data limit the least", "MemAvailable:    1000 kB\n", status, address_space + 500000,
       data + 300000, 300000},
      {"a limit below what the run holds", plenty, status, 2 << 20, NO_LIMIT, 0},
      {"what the run holds unknown: the limit", plenty, "", 700000, NO_LIMIT, 700000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        memory_figure(c.meminfo, c.status, c.address_limit, c.data_limit, MAX_STORE_BYTES - 1),
        c.figure)
        << c.name;
}

}  // namespace
