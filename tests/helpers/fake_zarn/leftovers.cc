#include "leftovers.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "records.h"
#include "system.h"

namespace fake_zarn {

/// A process holding our stdout and stderr that never ends by itself.
void leave_sleeper_if_told(KnownMode flag) {
  if (is(flag)) leave_behind(sleeper(), Leftover::shares_output);
}

/// A daemon that nothing of the run can recognise: no HOME, no session of
/// the run's, yet holding the listener's output. Its home and the report
/// come as arguments.
void start_daemon_if_told() {
  if (is("daemon"))
    leave_behind(this_program({"daemon", env_or("HOME", ""), env_or("FAKE_ZARN_REPORT", "")}), Leftover::daemon);
#ifndef _WIN32
  // Nothing but its process group and its argument, which names its home
  // for the tests to find it by, is the run's.
  if (is("group_no_environment"))
    leave_behind({"/proc/self/exe", "wait-forever", env_or("HOME", "")}, Leftover::group_without_environment);
  if (is("cgroup_escape"))
    leave_behind(
        {"/proc/self/exe", "escapee", env_or("HOME", ""), env_or("FAKE_ZARN_REPORT", ""), std::to_string(::getppid())},
        Leftover::own_session_holding_output);
#endif
}

/// The daemon's life, until it is killed: it says in the report that it
/// runs ("daemon <home> - <ns>"), then each pulse makes the home again if it
/// is gone, and says so ("recreate <home> - <ns>").
[[noreturn]] void be_daemon(const std::vector<std::string>& args) {
  fs::path home = path_of(args.size() > 1 ? args[1] : "/nonexistent");
  std::string report = args.size() > 2 ? args[2] : "";
  auto say = [&](const char* what) { report_line(report, what, utf8_of(home)); };
  say("daemon");
  for (;;) {
    std::error_code error;
    if (!fs::exists(home, error) && fs::create_directory(home, error)) say("recreate");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace fake_zarn
