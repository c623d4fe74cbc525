// Child processes as the program needs them: start one by absolute path
// with this wiring of its standard streams, in a group of its own or in a
// set that ends together; feed and read it in one bounded, interruptible
// loop; end it. One implementation is chosen by the build (the POSIX one
// lives in src/platform/posix/), and nothing above this header changes
// with it.
//
// A started child is owned: releasing a Child kills its whole process group
// and reaps it, so neither the child nor anything it started in its group
// outlives the handle. Every failing system call throws std::system_error
// carrying the error number, so a caller can attach its own step message to
// the platform's description.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "platform/process_id.h"

/// What a child and its reaped descendants used.
struct ChildUsage {
  std::chrono::microseconds user{0};    ///< CPU time in user mode.
  std::chrono::microseconds system{0};  ///< CPU time in the kernel.
  long peak_rss_kib = 0;                ///< The largest resident set among them.
};

/// How one standard stream of a child is connected.
enum class Wiring {
  inherit,      ///< The child shares the parent's stream.
  pipe,         ///< A pipe whose other end the parent keeps in the Child.
  null_device,  ///< /dev/null.
};

/// An unstarted child: program, arguments, environment changes and wiring.
struct Command {
  std::string program;            ///< Absolute path; never searched on PATH.
  std::vector<std::string> args;  ///< argv[1..]; argv[0] is the program.
  /// Variables set over the inherited environment, in the order first set.
  std::vector<std::pair<std::string, std::string>> env;
  Wiring stdin_wiring = Wiring::inherit;
  Wiring stdout_wiring = Wiring::inherit;
  Wiring stderr_wiring = Wiring::inherit;
  /// The child's nice value, set before its exec where the child is cloned
  /// by us, else at once after the spawn; empty: inherited.
  std::optional<int> nice;
};

/// Sets `name` in the command's environment, replacing an earlier setting.
void set_env(Command& command, std::string_view name, std::string_view value);

/// Removes `name` from this process's own environment, which every child
/// inherits. Call while no other thread runs.
void unset_own_environment_variable(const std::string& name);

/// The value of `name` in this process's own environment, in UTF-8 on
/// Windows whatever the code page.
std::optional<std::string> own_environment_variable(std::string_view name);

/// The words this process was started with after its name, from main's
/// `argv` on POSIX, and in UTF-8 from the command line itself on Windows,
/// where `argv` is in the code page.
std::vector<std::string> own_arguments(int argc, const char* const* argv);

/// A started child, leader of its own process group (its pid is the group's
/// id). Releasing it kills the group and reaps the child.
struct Child {
  ProcessId pid = -1;
  Fd exit_notice;  ///< A pidfd, readable once the child has exited; empty where there is none.
  Fd in;           ///< Write end, when stdin is piped.
  Fd out;          ///< Read end, when stdout is piped.
  Fd err;          ///< Read end, when stderr is piped.
  /// Windows: the job object holding the child and everything it starts,
  /// which stands for its process group there; empty on POSIX.
  Fd job;
  /// The wait status once the child has been reaped. Its group has been
  /// killed before that, so neither id is ever signalled after reuse.
  std::optional<int> wait_status;
  /// What the child and its reaped descendants used, once it has been reaped.
  ChildUsage usage;

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

/// Processes that end together: each started in the set, and everything
/// those start, wherever it goes. Where a cgroup v2 of its own tracks the
/// set, that holds even for a daemon that leaves its session and clears its
/// environment. Where none can, the set is its children's process groups
/// and the orphans whose environment holds `marker`; where one does, those
/// orphans are ended too, for a process that moved itself out of the cgroup
/// (as root may). Releasing the set kills it all, reaps the orphans that
/// were ours and removes the cgroup; its children's handles still reap
/// them. Move-only.
struct ProcessSet {
  std::string cgroup;         ///< Its cgroup directory; empty where none tracks it.
  Fd cgroup_dir;              ///< That directory, open, to start children in it.
  std::string marker;         ///< "NAME=value" every process started in it carries.
  Interruption interruption;  ///< Cuts short the wait for its processes to die.
  /// Windows: the job object every process of the set is in, whatever it
  /// starts; empty on POSIX.
  Fd job;

  ProcessSet() = default;
  ProcessSet(ProcessSet&& other) noexcept;
  ProcessSet& operator=(ProcessSet&& other) noexcept;
  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;
  ~ProcessSet();
};

/// Whether a set may be tracked by a cgroup; tests force the other way.
enum class SetTracking { best, environment_only };

/// A new, empty set. `marker` is an environment entry every process started
/// in it carries (e.g. "HOME=/some/dir"), used where no cgroup tracks it;
/// `interruption` cuts short the wait when it ends.
ProcessSet open_process_set(std::string marker, Interruption interruption, SetTracking tracking = SetTracking::best);

/// Kills every process of the set, waits (bounded, interruptibly) until
/// they are gone, reaps the orphans that have exited and removes its
/// cgroup; a no-op the second time. Its children stay to be reaped by their
/// handles.
void end_process_set(ProcessSet& set);

/// How sets are owned in this process, for the header of a report: "a
/// cgroup per process set" and where, or "process groups and environment
/// matching" and why no cgroup can be used.
std::string_view process_ownership();

/// Kills and removes whatever sets are left, for the very end of the program.
void end_all_process_sets();

/// Makes the process fit to run children: ignores SIGPIPE (a write to a
/// child that has gone returns EPIPE), puts /dev/null on any of the
/// descriptors 0-2 that is closed, so no pipe can take a standard stream's
/// number, and makes the process the reaper of its descendants' orphans.
/// Call once from main, before any thread starts.
void prepare_process_for_children();

/// Starts the command in a new process group. Children get SIGPIPE at its
/// default and an empty signal mask, and inherit none of our descriptors
/// except their own 0-2.
Child spawn(const Command& command);

/// The same, in `set`: where a cgroup tracks it, the child is in it before
/// it runs a single instruction of its own (clone3 into the cgroup).
Child spawn(const Command& command, ProcessSet& set);

/// True once the child has exited; it is not reaped, so its ids stay reserved.
bool has_exited(Child& child);

/// Kills the child's process group and reaps the child, unless that was done
/// already; its wait status. Blocks only until the killed child is gone.
int end_child(Child& child);

/// Limits of one run_child.
struct RunLimits {
  /// When a child that is still running is killed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// How long the outputs are read after the child has exited: something it
  /// left behind may hold them open.
  std::chrono::milliseconds output_grace{1000};
  /// Fires when the run must stop at once.
  Interruption interruption;
};

/// Receives output as it arrives.
using OutputSink = std::function<void(std::string_view)>;

/// How a run_child ended. The child has been reaped in every case.
struct RunEnd {
  int wait_status = 0;
  bool timed_out = false;    ///< Still running at the deadline; killed.
  bool interrupted = false;  ///< The interruption fired; killed.
  int write_error = 0;       ///< errno of a failed write to stdin (its rest was dropped).
  int read_error = 0;        ///< errno of a failed read (that stream was closed).
};

/// Writes `input` to the child's stdin (then closes it) while reading its
/// stdout and stderr, all in one poll loop, so no size can deadlock. Ends
/// when the child has exited and its outputs are closed or the grace has
/// run out, at the deadline, or at an interruption; then kills the group
/// and reaps the child.
RunEnd run_child(Child& child, std::string_view input, const OutputSink& on_out, const OutputSink& on_err,
                 const RunLimits& limits);

/// What a child printed, collected whole.
struct CapturedRun {
  std::string out;
  std::string err;
  RunEnd end;
};

/// run_child with both outputs collected into strings.
CapturedRun capture_child(Child& child, std::string_view input, const RunLimits& limits);

/// Pauses for `duration`, to the microsecond where the kernel can; false
/// when `interruption` fired first.
bool pause_for(std::chrono::nanoseconds duration, Interruption interruption);

/// Sets the nice value of every process in `child`'s group (a process
/// that left the group keeps its own). 0 or the errno: raising a priority
/// again needs CAP_SYS_NICE or a high enough RLIMIT_NICE.
int set_group_nice(const Child& child, int nice);

/// Kills and reaps the orphans this process inherited from its children's
/// descendants whose environment holds `entry` (e.g. "HOME=/some/dir"), and
/// reaps every inherited orphan that has already exited. Our own children
/// are left alone. Each is stopped before it is killed, with its process
/// group, and passes go on until one finds nothing more, so a chain that
/// forks and exits without end is ended too; within a bound of 10 s, or
/// until `interruption` fires. The pids of those found still
/// alive then; empty when none is left.
std::vector<ProcessId> end_orphans_with(std::string_view entry, Interruption interruption = {});

/// Kills and reaps every inherited orphan, the same way; for the very end
/// of the program. The pids of those still alive after the bound.
std::vector<ProcessId> end_all_orphans();

/// Counts `pid`, a child this process started by other means than spawn,
/// as owned, so that no orphan sweep kills or reaps it; its starter reaps
/// it, then gives it up with disown_child.
void own_child(ProcessId pid);
void disown_child(ProcessId pid);

/// SIGKILLs every process but this one whose environment holds `entry`
/// (e.g. "HOME=/some/dir"), whoever its parent is; the pids it signalled
/// (one killed a moment ago may not have died yet, and is signalled again).
std::vector<ProcessId> kill_processes_with(std::string_view entry);

/// The same for every process of this process's user (its effective uid)
/// whose environment holds any of `entries`, in one look at all processes.
std::vector<ProcessId> kill_own_processes_with_any(const std::vector<std::string>& entries);

/// Sends `signal` to every process group this process has started and not
/// yet reaped. Async-signal-safe.
void signal_child_groups(int signal);

/// The exit code of a wait status: the exit status, or -1 when the child
/// was ended by a signal.
int exit_code(int wait_status);
