// The processes a run leaves behind, by mode: started the POSIX way in
// leftovers_posix.cc, the Windows way in leftovers_windows.cc.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modes.h"

namespace fake_zarn {

/// How a process this run leaves behind is started.
enum class Leftover {
  shares_output,               ///< Keeps our stdout and stderr open.
  detached,                    ///< Its standard streams on /dev/null.
  own_session,                 ///< Like detached, and in a session of its own (setsid).
  daemon,                      ///< Keeps our output, in a session of its own, with an empty environment.
  own_session_holding_output,  ///< Keeps our output and environment, in a session of its own.
  own_session_environment,     ///< Detached, in a session of its own, keeping our environment.
  group_without_environment,   ///< Detached, in our process group, with an empty environment.
};

/// Starts `argv` in the background and does not wait for it: a process that
/// outlives the run that started it, as careless tools leave them.
void leave_behind(std::vector<std::string> argv, Leftover how);

// What a run leaves: a sleeper, endless writers, a process that exits at
// once, and the fake itself with `args`.
std::vector<std::string> sleeper();
std::vector<std::string> yes_writer();
std::vector<std::string> zero_writer();
std::vector<std::string> short_lived();
std::vector<std::string> this_program(std::vector<std::string> args);

/// A process holding our stdout and stderr that never ends by itself.
void leave_sleeper_if_told(KnownMode flag);
/// "daemon", "group_no_environment", "cgroup_escape": the listener's leftovers.
void start_daemon_if_told();
/// The daemon's life, until it is killed.
[[noreturn]] void be_daemon(const std::vector<std::string>& args);

#ifdef _WIN32
using ListenerChild = HANDLE;
#else
using ListenerChild = pid_t;

/// "nested_cgroups": cgroups of our own below ours, deeper than a path can name.
void make_nested_cgroups_if_told();
/// The escapee's start, into the program's cgroup; then the daemon's life.
[[noreturn]] void be_escapee(const std::vector<std::string>& args);
/// "fork_forever": forks and exits at once, generation after generation.
[[noreturn]] void fork_forever(const std::vector<std::string>& args);
#endif

/// "listener_child": a child that only waits, in the listener's group (or job).
ListenerChild start_listener_child_if_told();
/// Whether start_listener_child_if_told started a child.
bool started(ListenerChild child);
/// That child's niceness.
nlohmann::json niceness_of(ListenerChild child);

}  // namespace fake_zarn
