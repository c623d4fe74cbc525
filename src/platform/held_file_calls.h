// A child whose file calls wait for the program: each call of the kinds
// below stops in the kernel until the program releases it, so that the
// program can choose the order in which two processes' calls happen.
// Linux only (seccomp user notification: a filter installed in the child
// between its fork and its exec, after no_new_privs, so no privilege is
// needed); the Windows side refuses.
//
// What the program sees of a call is what the child asked for, read from
// its memory while the call waits; a released call then runs as asked, and
// its result is not seen. A path the child changes between that read and
// the kernel's own (another thread of it writing the buffer) would be
// misread: harmless for a single-threaded tool. Children and threads of the
// child inherit the filter; their calls come with their own thread id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "platform/process.h"

/// Why this machine cannot hold a child's file calls, found by trying it
/// once (a child forked, filtered, its call held, read and released); empty
/// where it can. Call before any thread starts.
std::optional<std::string> file_call_holding_refusal();

/// The kinds of call a held child stops at.
enum class HeldCallKind : std::uint8_t {
  reads_directory,  ///< getdents: `path` is the directory read.
  looks_up,         ///< stat, statx, access: `path` is the name asked about.
  opens,            ///< open, openat: `path`; `creates` when O_CREAT is asked.
  renames,          ///< rename*: `path` to `to_path`.
  removes,          ///< unlink*: `path`.
  sleeps,           ///< nanosleep, clock_nanosleep, poll, ppoll, epoll_wait: a pulse's wait.
  exits,            ///< exit_group.
};

/// One call waiting for its release.
struct HeldCall {
  std::uint64_t id = 0;  ///< The kernel's id of the waiting call.
  ProcessId thread = 0;  ///< The calling thread's id.
  HeldCallKind kind = HeldCallKind::sleeps;
  std::string path;  ///< Absolute and lexically normal, as the child meant it; empty where unreadable.
  std::string to_path;
  bool creates = false;
};

/// A child started with its file calls held, and where they arrive.
struct HeldChild {
  Child child;
  Fd calls;  ///< Readable when a call waits; hung up once every process that holds the filter is gone.
};

/// spawn(command, set), the child's calls of the kinds above held from its
/// exec on (its loader's too). Throws std::system_error where the filter
/// cannot be installed.
HeldChild spawn_with_held_file_calls(const Command& command, ProcessSet& set);

/// What a wait over several children's calls found.
struct HeldCallsReady {
  std::vector<std::size_t> readable;  ///< Indexes into the descriptors waited on.
  std::vector<std::size_t> hung_up;   ///< Descriptors whose processes are all gone.
  bool interrupted = false;
};

/// Waits until a call waits on one of `calls`, one of them hangs up, the
/// time is up or `interruption` fires.
HeldCallsReady wait_for_held_calls(const std::vector<const Fd*>& calls, std::chrono::milliseconds timeout,
                                   Interruption interruption);

/// The call waiting on `calls`; empty when its caller went away meanwhile.
std::optional<HeldCall> receive_held_call(const Fd& calls);

/// Lets the call run as the child asked it. A caller gone meanwhile is no error.
void release_held_call(const Fd& calls, std::uint64_t id);
