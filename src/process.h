// The process a run works in: its allocator, its standard descriptors, its
// signals, and what it may still take of memory.
#ifndef JOV_SORT_PROCESS_H_
#define JOV_SORT_PROCESS_H_

#include <signal.h>

#include <cstdint>
#include <string_view>

/// Sets the process up for a run, before anything is opened or written:
/// freed memory stays in the heap for the next block, a closed standard
/// descriptor is filled, and a console or a file that cannot be written
/// makes its writes fail instead of ending the process; an allocation
/// that fails has the memory figure taken first.
void prepare_process();

/// Holds every signal that would end or stop the run, all but the faults
/// a run may raise itself, until restore_signals(); the mask that was set
/// goes into |before|.
void hold_signals(sigset_t* before);

/// Sets the signal mask back to |before|: a signal held meanwhile acts now.
void restore_signals(const sigset_t& before);

/// A limit that getrlimit() reports as none.
inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

/// What the record store may still have, in bytes: the smaller of the
/// system's available memory (|meminfo|, the text of /proc/meminfo), what
/// |address_limit| and |data_limit| leave of what the run holds (|status|,
/// the text of /proc/self/status), and MAX_STORE_BYTES - 1, the most the
/// store may ever have.
uint64_t memory_figure(std::string_view meminfo, std::string_view status, uint64_t address_limit,
                       uint64_t data_limit);

/// memory_figure() of this process and this system, and no more than the
/// largest block the allocator can hand out: as they were when an
/// allocation first failed, else now.
uint64_t available_memory();

#endif  // JOV_SORT_PROCESS_H_
