// The process a run works in: its allocator, its standard descriptors, its
// signals, and what it may still take of memory.
#ifndef JOV_SORT_PROCESS_H_
#define JOV_SORT_PROCESS_H_

#include <signal.h>

#include <cstdint>

/// Sets the process up for a run, before anything is opened or written:
/// freed memory stays in the heap for the next block, a closed standard
/// descriptor is filled, and a console or a file that cannot be written
/// makes its writes fail instead of ending the process.
void prepare_process();

/// Holds every signal that would end or stop the run, all but the faults
/// a run may raise itself, until restore_signals(); the mask that was set
/// goes into |before|.
void hold_signals(sigset_t* before);

/// Sets the signal mask back to |before|: a signal held meanwhile acts now.
void restore_signals(const sigset_t& before);

/// What the run may still take of memory, in bytes: the smaller of the
/// system's available memory and what the address-space and data limits
/// leave of what the run already holds; 0 where nothing is known.
uint64_t available_memory();

#endif  // JOV_SORT_PROCESS_H_
