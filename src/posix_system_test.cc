#include "posix_system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fixture.h"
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

// A mapping gives the bytes asked for, from any offset, whatever its page;
// two are held at once, as a run holds its two files, and no more. A file
// cut short while mapped reads as zeros past its new end, no signal ends
// the process, and unmapping tells of the lost bytes.
TEST(PosixFileSystem, MappingsAndLostBytes) {
  TempDir dir;
  std::string data(3 * 4096 + 100, ' ');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  dir.write("file", data);
  const std::string path = dir.path() + "/file";
  PosixFileSystem fs;
  File file;
  ASSERT_FALSE(fs.open(path, false, &file).failed());
  {
    Mapping probe;
    if (fs.map(file, 0, 1, &probe).is(ENOTSUP))
      GTEST_SKIP() << "the temporary directory's file system is read, not mapped";
  }
  struct Part {
    uint64_t offset;
    size_t size;
  };
  for (Part part : {Part{0, data.size()}, Part{1, 10}, Part{4095, 2}, Part{4096, 4096},
                    Part{5000, data.size() - 5000}}) {
    SCOPED_TRACE(part.offset);
    Mapping mapping;
    ASSERT_FALSE(fs.map(file, part.offset, part.size, &mapping).failed());
    Bytes bytes = mapping.bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data.substr(part.offset, part.size));
    EXPECT_FALSE(fs.unmap(&mapping).failed());
    EXPECT_FALSE(mapping.is_mapped());
  }
  {
    Mapping first, second, third;
    EXPECT_FALSE(fs.map(file, 0, 10, &first).failed());
    EXPECT_FALSE(fs.map(file, 0, 10, &second).failed());
    EXPECT_TRUE(fs.map(file, 0, 10, &third).failed());
  }
  Mapping mapping;
  ASSERT_FALSE(fs.map(file, 100, data.size() - 100, &mapping).failed());
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  const volatile unsigned char* bytes = mapping.bytes().data();
  EXPECT_EQ(bytes[4000 - 100], data[4000]);
  EXPECT_EQ(bytes[5000 - 100], 0);
  EXPECT_EQ(bytes[data.size() - 101], 0);
  EXPECT_TRUE(fs.unmap(&mapping).is(EIO));
  // The next mapping starts whole.
  ASSERT_FALSE(fs.map(file, 0, 4096, &mapping).failed());
  EXPECT_FALSE(fs.unmap(&mapping).failed());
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
