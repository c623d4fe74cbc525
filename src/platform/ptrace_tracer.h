// Tool runs traced by the program itself, without root: each traced run
// starts as a helper (this program, again, with kPtraceHelperWord first)
// that starts the tool as its child, traces it and everything it starts
// with ptrace, and stops them only at the file calls a seccomp filter hands
// it. The helper writes each call, with its result, to the run's log; the
// race reads the log once every process of the run has ended.
//
// A helper process rather than a thread of the program: the kernel shows a
// traced child's stops to every thread of its parent's process that waits
// for it, so the program's own waits would take them from a tracer thread.
//
// Linux only (src/platform/linux/); elsewhere the probe says why not.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_trace_recorder.h"
#include "platform/process.h"

/// Whether tool runs can be traced here, and why not in words where not.
struct PtraceSupport {
  bool available = false;
  std::string why_not;  ///< "ptrace refused: Operation not permitted (Yama ptrace_scope 3)", ...
};

/// The words a refusal ends with on a system that has no ptrace.
inline constexpr std::string_view kPtraceNotOnThisPlatform = "not available on Windows";

/// Tries what a traced run needs, in this process, by doing it: a child
/// that installs the seccomp filter, traced from its parent, stops at a
/// file call and runs on. Call from main before any thread starts.
PtraceSupport probe_ptrace_tracing();

/// The first word of the helper's command line.
inline constexpr std::string_view kPtraceHelperWord = "--ptrace-tool-run";

/// Where one run's traced tool runs write: the home their paths are made
/// relative to, and the log (a file that exists, outside the home).
struct PtraceLog {
  std::filesystem::path root;
  std::filesystem::path log;
};

/// `command` run by the helper, traced into `log`: the same environment and
/// wiring; the helper's exit is the tool's. Only after probe_ptrace_tracing
/// found the support.
Command ptrace_traced_command(const Command& command, const PtraceLog& log);

/// When `args` (main's, after the program's name) start with
/// kPtraceHelperWord, runs the helper and gives the status to exit with;
/// else nothing. Call first thing in main.
std::optional<int> run_ptrace_helper_if_asked(const std::vector<std::string>& args);

/// What the run's helpers wrote, in the order they wrote it, at most
/// `bound` operations (the rest counted in bound_hit). Processes are given
/// with their parents as the helpers saw them start; a file is followed by
/// its identity (device and inode, until the file is removed) where the call showed it, else by the name it was last
/// seen under. Never throws: a log that cannot be read is a failure.
RecordedOperations read_ptrace_log(const std::filesystem::path& log, std::size_t bound);
