// What this process may use of the machine: processors, open files, thread
// stacks and heaps, and what it has used of its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The processors this process may run on (at least 1).
unsigned usable_cores();

/// Why the open-file limit could not be raised far enough.
struct OpenFileShortfall {
  std::optional<std::uint64_t> hard_limit;  ///< Set when the hard limit is below what is needed.
  int error = 0;                            ///< Else the errno of the failed raise.
};

/// Raises the soft limit on open files to `needed` when it is lower, no
/// further: the tools inherit it. Nothing when that worked or was not
/// needed.
std::optional<OpenFileShortfall> raise_open_file_limit(std::uint64_t needed);

/// Makes threads started from now on reserve `stack_bytes` of stack, and
/// caps the heap arenas the allocator keeps for threads at `heap_arenas`:
/// its defaults reserve address space that a limit such as `ulimit -v`
/// turns into threads that fail to start. Best effort.
void keep_thread_reservations_small(std::size_t stack_bytes, int heap_arenas);

/// Names the calling thread for debuggers and process listings; only its
/// first 15 bytes are kept.
void name_this_thread(std::string_view name);

/// The most memory this process has had resident so far, in KiB.
std::uint64_t peak_resident_kib();

/// This machine's host name; nothing when the system will not say.
std::optional<std::string> host_name();
