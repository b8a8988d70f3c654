#include "process.h"

#include <cstring>

#include "gtest/gtest.h"

namespace {

// What would end or stop the run waits while signals are held, the faults
// the run raises itself do not, and the mask comes back as it was.
TEST(Process, HoldSignalsHoldsAllButFaults) {
  sigset_t mask_before, before, held, after;
  sigprocmask(SIG_BLOCK, nullptr, &mask_before);
  hold_signals(&before);
  sigprocmask(SIG_BLOCK, nullptr, &held);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU, SIGTTIN, SIGUSR1, SIGALRM,
                     SIGXCPU, SIGPIPE})
    EXPECT_TRUE(sigismember(&held, signal)) << strsignal(signal);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_FALSE(sigismember(&held, fault)) << strsignal(fault);
  restore_signals(before);
  sigprocmask(SIG_BLOCK, nullptr, &after);
  for (int signal = 1; signal < SIGRTMIN; signal++)
    EXPECT_EQ(sigismember(&after, signal), sigismember(&mask_before, signal)) << signal;
}

}  // namespace
