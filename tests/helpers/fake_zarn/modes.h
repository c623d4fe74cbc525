// The fake's modes: the one table of its flags, and the lookups its code
// makes in the mode it was given (see commands.cc for what each run does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_zarn {

/// A flag of FAKE_ZARN_MODE and what the tool does when given it.
struct Mode {
  std::string_view name;
  std::string_view does;
};

// Every flag the fake knows, a line each. A run given any other exits 2
// before it does anything: a misspelt mode would otherwise run the correct
// tool, and a test meant to see a misbehaviour would pass without one.
inline constexpr Mode kModes[] = {
    // How the message is delivered.
    {"exactly_once", "the correct tool: a delivery claims the message by one rename (the default)"},
    {"racy", "both paths check, print, then mark the message delivered, with nothing between: a real race"},
    {"racy_remove", "both paths check the message is pending, read it, print it, then remove it: the file is the mark"},
    {"racy_cursor", "the listener passes over messages older than its cursor, moved at each listing: a lost update"},
    {"both", "the listener and the hook check each print the message"},
    {"every_4th_duplicates", "every fourth listener sharing FAKE_ZARN_SHARED delivers on both paths"},
    {"hook_only", "only the hook check delivers"},
    {"neither", "neither path delivers"},
    {"hook_twice", "only the hook check delivers, printing the message twice"},
    {"hook_exit_1", "only the hook check delivers, and it exits 1"},
    {"hook_invalid_byte", "the hook check prints \"a\\xffb\" instead; the listener delivers nothing"},
    // What the listener prints for the message.
    {"stream_twice_lines", "the listener prints the message on two lines"},
    {"stream_twice_one_line", "the listener prints the message twice on one line"},
    {"token_in_word", "the listener prints the message inside a word"},
    {"crlf", "the listener ends its lines with CR LF, after a first line"},
    {"no_final_lf", "the listener prints the message without a line feed"},
    {"invalid_utf8_line", "the listener prints a line of bytes that are not UTF-8 first"},
    {"quoting", "the listener prints the message twice among quotes, backslashes and controls"},
    {"stray_byte", "the listener prints a line of one byte 0xff first"},
    {"crosstalk", "the listener prints another agent's token first"},
    {"chatty", "the listener prints 100 kB of filler after \"listening\""},
    {"stdout_flood", "the listener prints 17 MiB of filler after \"listening\""},
    {"stderr_text", "the listener writes a line to stderr as it starts"},
    {"stderr_burst", "the listener writes 100 KiB to stderr as it starts"},
    {"stderr_flood", "the listener writes 6 kB to stderr on every pulse"},
    // The listener's start and its info.json.
    {"late_start", "the listener sleeps 700 ms before it makes its directories"},
    {"info_late", "the listener sleeps 300 ms before it publishes info.json"},
    {"no_info", "the listener publishes no info.json"},
    {"info_fifo", "info.json is a FIFO nobody writes"},
    {"info_dev_zero", "info.json is a link to /dev/zero"},
    {"info_dir", "info.json is a directory"},
    {"info_not_json", "info.json is not JSON"},
    {"info_overflow", "info.json holds a number beyond a double"},
    {"info_nul", "the session id holds a NUL"},
    {"info_huge", "info.json is 2 MiB"},
    {"session_number", "the session id is a number"},
    {"session_null", "the session id is null"},
    {"session_absent", "info.json has no session id"},
    {"session_in_array", "info.json is an array"},
    {"big_session", "the session id is 100 KiB, more than a pipe holds"},
    {"qmr_link", "the tool's state lives in FAKE_ZARN_OUTSIDE, behind a link in the home"},
    {"readonly_dir", "the listener leaves a read-only directory tree in the home"},
    // How the listener ends.
    {"stubborn", "the listener ignores SIGTERM, SIGINT, SIGHUP, SIGPIPE, the stop file and a closed stdout"},
    {"ignore_stop", "the listener ignores SIGTERM and the stop file"},
    {"exit_early", "the listener exits right after it delivers"},
    // The hook check, send and stop.
    {"hook_floods_first", "the hook check prints 1 MiB before it reads its stdin"},
    {"hook_skips_stdin", "the hook check never reads its stdin"},
    {"hook_hangs", "the hook check never ends"},
    {"later_hooks_hang", "the first hook check sharing FAKE_ZARN_SHARED runs as told; every later one never ends"},
    {"hook_stderr_noise", "the hook check writes 1 MiB to stderr"},
    {"send_exit_3", "send writes an error to stderr and exits 3"},
    {"send_hostile_stderr", "send writes terminal escapes, controls and markup to stderr and exits 5"},
    {"send_stderr_flood", "send writes 20 MB on one stderr line and exits 4"},
    {"send_kills_group", "send sends SIGTERM to its process group"},
    {"send_hangs", "send never ends"},
    {"fill_disk", "send first fills the disk of the file FAKE_ZARN_FILL"},
    {"file_storm", "send first makes and removes 12000 files in the tool's state, each under a name of its own"},
    {"stop_fails", "stop exits 7"},
    {"stop_hangs", "stop never ends"},
    {"exit_2", "every run exits 2 at once"},
    {"signal", "every run kills itself with SIGKILL at once"},
    // Processes a run leaves behind.
    {"listener_sleeper", "the listener leaves a sleep 1000 on /dev/null"},
    {"listener_setsid_sleeper", "the listener leaves a sleep 1000 on /dev/null in a session of its own"},
    {"listener_child", "the listener forks a child that waits in its process group"},
    {"send_sleeper", "send leaves a sleep 1000 holding its output"},
    {"hook_sleeper", "the hook check leaves a sleep 1000 holding its output"},
    {"hook_forks", "the hook check delivers from a child it forks, and waits for it"},
    {"runtime_thread", "every command keeps a thread of its runtime that wakes each millisecond, as Go's monitor does"},
    {"stop_sleeper", "stop leaves a sleep 1000 holding its output"},
    {"send_short_orphan", "send leaves /bin/true in a session of its own, an orphan to reap"},
    {"grandchild_yes", "after delivering, the listener leaves a yes writing to its stdout"},
    {"grandchild_zero", "after delivering, the listener leaves a cat /dev/zero writing to its stdout"},
    {"daemon", "the listener leaves a daemon with no environment that recreates the home"},
    {"cgroup_escape", "the listener leaves that daemon, moved into the program's own cgroup"},
    {"fork_forever", "stop leaves a process that forks and exits without end, for at most 60 s"},
    {"group_no_environment", "the listener leaves a process in its process group that has no environment and waits"},
    {"nested_cgroups", "the listener makes cgroups 20 deep below its own, past PATH_MAX"},
    {"count_listeners", "each listener logs to FAKE_ZARN_SHARED how many listeners are alive"},
    {"slow_start", "each listener spends 20 ms of CPU per listener alive in FAKE_ZARN_SHARED before info.json"},
};

inline constexpr bool in_mode_table(std::string_view name) {
  for (const Mode& mode : kModes)
    if (mode.name == name) return true;
  return false;
}

/// A flag the fake's own code asks about, checked against the table as it
/// compiles: a flag missing there does not build.
class KnownMode {
 public:
  // Implicit, so that a check reads is("racy").
  consteval KnownMode(const char* name) : name_(name) {
    if (!in_mode_table(name_)) throw "a flag missing from kModes";
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

/// The mode's flags.
const std::vector<std::string>& flags();

/// True when `flag` is one of the mode's flags.
bool is(KnownMode flag);

/// The first of the mode's flags that is not in kModes, if any.
std::optional<std::string> unknown_flag();

#ifdef _WIN32
/// The first of the mode's flags that Windows has no form of, if any.
std::optional<std::string> posix_only_flag();
#endif

}  // namespace fake_zarn
