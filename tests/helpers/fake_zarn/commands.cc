// A fake zarn for the tests: it records what each run received and can be
// told to misbehave.
//
// The mode comes from FAKE_ZARN_MODE, else from the file $HOME/fake_mode,
// else "exactly_once". A mode is a comma-separated set of flags, so that one
// misbehaviour can be combined with another ("stubborn,no_info"); kModes
// below lists every flag, and a run given any other refuses to start. Each run
// writes $HOME/calls/<command>.json with its arguments, the variables the
// launcher sets, its whole environment, its stdin (for the runs that get a
// pipe) and any descriptor it inherited besides 0-2; the home is gone once a
// race ends, so when FAKE_ZARN_CALLS names a directory the same record goes
// there too. When FAKE_ZARN_REPORT names a file, each run also appends a line
// "<command> <HOME> -<fd>-<fd>- <steady clock ns>" with those descriptors
// and when the run began (the steady clock is shared by all processes).
//
// With "daemon" the listener leaves `<fake> daemon <home> <report>` behind,
// in a session of its own and with an empty environment, holding its
// output; it makes the home again whenever it goes, and adds "daemon" and
// "recreate" lines to the report.
//
// With "cgroup_escape" the listener leaves a daemon that keeps its
// environment but moves itself (as root may) out of its run's cgroup into
// the cgroup of the program that started the listener, holding the
// listener's output; it adds "escaped" to the report once it has moved,
// then lives as the daemon above. With "fork_forever" the stop run leaves a
// process in a session of its own that forks and exits without end, each
// generation at once, keeping its environment; the chain ends by itself
// only once FAKE_ZARN_REPORT's directory is gone or after 60 s, so that a
// test's cleanup bounds it. With "nested_cgroups" the listener makes
// cgroups below its own, each name 250 characters long, 20 deep (past
// PATH_MAX), and adds "nested_cgroups" to the report once they exist.
// With "group_no_environment" the listener leaves "<fake> wait-forever
// <home>", which stays in its process group with an empty environment and
// only waits: its group is all that tells it is the run's.
// With "listener_child" the listener forks a child that stays in its
// process group and only waits; poll_nice.json then also holds
// "child_at_delivery", that child's niceness when the message was printed.
//
// Every record also holds "nice", the run's niceness when the record is
// written (for the hook check, after it has read its stdin). A listener that
// exits because it saw the stop file writes poll_nice.json to the same two
// places: {"at_start": after info.json is published, "at_delivery": when it
// printed the message, or null, "at_stop": when it saw the stop file}, so
// that tests can see the niceness the program gave the listener over its life.
//
// Messages: send stores the body in $QMR_HOME/pending. By default a delivery
// claims it by renaming it to $QMR_HOME/claimed before printing it: one
// rename, which only one path can win, so exactly one path prints it. That
// is the correct tool, the contrast to "racy".
//
// With "racy" both paths deliver as a careless tool does: check that the
// message is pending, read it, print it, and only then mark it delivered
// (add its id, the body, to the ids in $QMR_HOME/delivered through a
// temporary file renamed over it, then remove the pending file). A path
// that finds the id already marked prints nothing. Nothing between the
// check and the mark sleeps or draws a random number: a duplicate comes
// only from the listener and the hook check genuinely interleaving there.
// Its listener wakes every --pulse-interval ms (10 when absent), or every
// FAKE_ZARN_PULSE_MS ms when that is set (a tool with a slower listener
// than its option says), and sleeps between pulses, outside that window.
//
// "racy_remove" races the same way with the message's own file as the
// mark: check that it is pending, read it, print it, then remove it. Both
// paths print it exactly when each reads it before the other removes it.
//
// The listener's record also holds "settings", the text of the home's
// .claude/settings.json as it found it (null when there is none). Only the
// listener's: the hook check records itself on its way to its check in the
// race, and a file more to read there would move it.
//
// stop creates $QMR_HOME/stop, which the listener checks on every pulse, by
// default every 20 ms.
//
// With "count_listeners" the listeners sharing FAKE_ZARN_SHARED count
// themselves: each holds a lock on a file of its own there,
// "listener.<pid>", for as long as it lives, and one that starts appends to
// "listeners.log" how many of those files are locked, its own included. A
// listener lives within its race, so each line is at most the races the
// program had in flight as that listener started.
//
// With "slow_start" the listeners count themselves as with
// "count_listeners", and each then spends 20 ms of its own CPU time for
// every listener alive, itself included, before it makes its directories
// and publishes info.json: a tool whose start costs grow with how many of it
// run at once, on a machine they crowd. (On Windows the C library's clock
// is the wall's: there it waits as long instead.)
//
// With "fill_disk" send first writes the file named by FAKE_ZARN_FILL until
// its disk is full, and leaves it there: a tool that fills the disk of the
// temporary directory while the program goes on.
//
// On Windows the same, with its means: the processes a run leaves behind
// are the fake itself run as "sleep", "yes", "zero" or "true", in the run's
// job, and each process of the fake adds "process <pid> <created> <ns>"
// to the report as it starts (its parent adds the same line for it once it
// is created), so that a test can see whether any is left once the program
// ends; <created> is the process's creation time (a FILETIME), which tells
// it from a later process given the same id. A mode with no Windows form (kNotOnWindows) makes every run exit 2.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
//
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <cwchar>
#endif

#include <nlohmann/json.hpp>

#include "hostile_text.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// A flag of FAKE_ZARN_MODE and what the tool does when given it.
struct Mode {
  std::string_view name;
  std::string_view does;
};

// Every flag the fake knows, a line each. A run given any other exits 2
// before it does anything: a misspelt mode would otherwise run the correct
// tool, and a test meant to see a misbehaviour would pass without one.
constexpr Mode kModes[] = {
    // How the message is delivered.
    {"exactly_once", "the correct tool: a delivery claims the message by one rename (the default)"},
    {"racy", "both paths check, print, then mark the message delivered, with nothing between: a real race"},
    {"racy_remove", "both paths check the message is pending, read it, print it, then remove it: the file is the mark"},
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

constexpr bool in_mode_table(std::string_view name) {
  for (const Mode& mode : kModes)
    if (mode.name == name) return true;
  return false;
}

#ifdef _WIN32
// The flags whose misbehaviour Windows has no means for (FIFOs, /dev,
// symbolic links without privilege, POSIX permissions, process groups to
// signal, cgroups, fork, SIGKILL) or that would harm the machine under
// Wine (filling its disk). A run given one refuses to start, as for a flag
// not in kModes, rather than run the correct tool in its place.
constexpr std::string_view kNotOnWindows[] = {
    "info_fifo",     "info_dev_zero",  "qmr_link",     "readonly_dir", "send_kills_group",     "fill_disk",
    "cgroup_escape", "nested_cgroups", "fork_forever", "signal",       "group_no_environment", "hook_forks",
};

constexpr bool all_in_mode_table() {
  for (std::string_view name : kNotOnWindows)
    if (!in_mode_table(name)) return false;
  return true;
}
static_assert(all_in_mode_table(), "a flag of kNotOnWindows missing from kModes");

bool on_windows(std::string_view name) { return std::ranges::find(kNotOnWindows, name) == std::end(kNotOnWindows); }

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string narrow(
      static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}
#endif

/// Paths are UTF-8 here, as the records and the report hold them; a
/// Windows path is wide underneath, and its narrow form is the code page's.
fs::path path_of(const std::string& text) {
#ifdef _WIN32
  return fs::path(wide_from_utf8(text));
#else
  return text;
#endif
}

std::string utf8_of(const fs::path& path) {
#ifdef _WIN32
  return utf8_from_wide(path.native());
#else
  return path.string();
#endif
}

/// An environment variable, set but empty included.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (length >= value.size()) return std::nullopt;
  value.resize(length);
  return utf8_from_wide(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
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

std::string env_or(const char* name, std::string fallback) { return variable(name).value_or(fallback); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// Writes to a temporary name first, so readers never see half a file.
void publish(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += "." + std::to_string(process_id()) + ".tmp";
  write_file(temporary, text);
#ifdef _WIN32
  // A reader holding the target (ifstream shares no delete) makes the
  // replacement fail for as long as it reads; it reads briefly.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 2000)
      throw std::system_error(static_cast<int>(error), std::system_category(), "MoveFileExW " + utf8_of(path));
    Sleep(1);
  }
#else
  fs::rename(temporary, path);
#endif
}

std::string read_mode() {
  if (std::optional<std::string> value = variable("FAKE_ZARN_MODE")) return *value;
  fs::path file = path_of(env_or("HOME", "/nonexistent")) / "fake_mode";
  if (fs::exists(file)) return read_file(file);
  return "exactly_once";
}

// Read once: the listener asks on every pulse, and sixty-four listeners each
// looking for the mode file every few milliseconds load the machine enough to
// make the program miss its fixed pauses.
const std::string& mode() {
  static const std::string value = read_mode();
  return value;
}

/// The mode's flags. A mode file written by hand may end in a line feed,
/// and an empty flag (an empty mode) asks for nothing.
const std::vector<std::string>& flags() {
  static const std::vector<std::string> value = [] {
    std::vector<std::string> parsed;
    std::istringstream parts(mode());
    for (std::string flag; std::getline(parts, flag, ',');) {
      while (!flag.empty() && std::isspace(static_cast<unsigned char>(flag.back()))) flag.pop_back();
      if (!flag.empty()) parsed.push_back(flag);
    }
    return parsed;
  }();
  return value;
}

/// The first of the mode's flags that is not in kModes, if any.
std::optional<std::string> unknown_flag() {
  for (const std::string& flag : flags())
    if (!in_mode_table(flag)) return flag;
  return std::nullopt;
}

/// True when `flag` is one of the mode's flags.
bool is(KnownMode flag) { return std::ranges::find(flags(), flag.name()) != flags().end(); }

fs::path qmr_home() { return path_of(env_or("QMR_HOME", "/nonexistent")); }

std::string read_stdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

/// Descriptors this run inherited besides 0-2 (the directory listing's own
/// descriptor excluded).
std::vector<int> extra_descriptors() {
  std::vector<int> extra;
#ifdef _WIN32
  // Handles are not descriptors: a process cannot list what it inherited.
  return extra;
#else
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return extra;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
    if (std::stoi(name) == ::dirfd(dir)) continue;
    extra.push_back(std::stoi(name));
  }
  ::closedir(dir);
  std::sort(extra.begin(), extra.end());
  return extra;
#endif
}

json optional_env(const char* name) {
  std::optional<std::string> value = variable(name);
  return value ? json(*value) : json(nullptr);
}

/// Puts `text` in $HOME/calls/<name>.json and, when FAKE_ZARN_CALLS names a
/// directory, there too: the home is gone once the race ends.
void publish_record(const std::string& name, const std::string& text) {
  std::error_code error;
  fs::path calls = path_of(env_or("HOME", "/nonexistent")) / "calls";
  fs::create_directories(calls, error);
  if (!error) publish(calls / (name + ".json"), text);
  if (std::string outside = env_or("FAKE_ZARN_CALLS", ""); !outside.empty())
    publish(path_of(outside) / (name + ".json"), text);
}

/// This process's niceness. getpriority's -1 is also a niceness, so it is
/// taken as given: the fake has no use for its error.
#ifdef _WIN32
/// A priority class as the niceness a POSIX run would show for it.
int niceness_of_class(DWORD priority_class) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return 0;
  }
}

int niceness() { return niceness_of_class(GetPriorityClass(GetCurrentProcess())); }

/// What stdin is, in the words of GetFileType.
std::string stdin_kind() {
  switch (GetFileType(GetStdHandle(STD_INPUT_HANDLE))) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
  }
}

json environment_record() {
  json environment = json::object();
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::string text = utf8_from_wide(entry);
    // "=C:=C:\\dir", the drives' directories, begin with their '='.
    std::size_t equals = text.find('=', 1);
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  return environment;
}
#else
int niceness() { return ::getpriority(PRIO_PROCESS, 0); }
#endif

/// The steady clock now, in ns: the clock all the report's lines share.
std::string steady_ns() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

/// Adds `line` to the end of the report in one write, whoever else appends.
void append_to_report(const std::string& report, const std::string& line) {
#ifdef _WIN32
  // The C runtime's append seeks to the end, then writes: two processes
  // appending at once write at the same offset, and one line is lost.
  // A handle with append access alone writes at the end in one step.
  HANDLE file =
      CreateFileW(path_of(report).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
#else
  std::ofstream(report, std::ios::app) << line;
#endif
}

#ifdef _WIN32
/// Appends "process <pid> <creation time> <steady clock ns>" to
/// FAKE_ZARN_REPORT, when it is set, for `process`.
void report_process(HANDLE process) {
  const std::string report = env_or("FAKE_ZARN_REPORT", "");
  if (report.empty()) return;
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  const std::uint64_t created_at = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  append_to_report(report, "process " + std::to_string(GetProcessId(process)) + " " + std::to_string(created_at) + " " +
                               steady_ns() + "\n");
}
#endif

/// Appends "<what> <home> - <steady clock ns>" to the report, when there is one.
void report_line(const std::string& report, const std::string& what, const std::string& home) {
  if (!report.empty()) append_to_report(report, what + ' ' + home + " - " + steady_ns() + '\n');
}

void record(const std::string& command, const std::vector<std::string>& args, const std::string* stdin_bytes) {
#ifdef _WIN32
  std::string stdin_target = stdin_kind();
#else
  std::error_code error;
  std::string stdin_target = fs::read_symlink("/proc/self/fd/0", error).string();
#endif
  std::vector<int> fds = extra_descriptors();
  json call = {{"args", args},
               {"HOME", optional_env("HOME")},
               {"USERPROFILE", optional_env("USERPROFILE")},
               {"QMR_HOME", optional_env("QMR_HOME")},
               {"ZARN_SESSION_ID", optional_env("ZARN_SESSION_ID")},
               {"stdin_target", stdin_target},
               {"extra_fds", fds}};
#ifdef _WIN32
  call["env"] = environment_record();
#else
  // The open-files limit it inherited: the program raises it for its jobs.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) call["open_files_limit"] = static_cast<std::uint64_t>(files.rlim_cur);
  json environment = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  call["env"] = environment;
#endif
  if (stdin_bytes) call["stdin"] = std::vector<std::uint8_t>(stdin_bytes->begin(), stdin_bytes->end());
  // Taken now, after the input was read: the program may change a run's
  // niceness once the run has started.
  call["nice"] = niceness();
  if (command == "poll") {
    const fs::path settings = path_of(env_or("HOME", "/nonexistent")) / ".claude" / "settings.json";
    std::error_code absent;
    call["settings"] = fs::is_regular_file(settings, absent) ? json(read_file(settings)) : json(nullptr);
  }
  // Environment values need not be UTF-8; replace rather than throw.
  publish_record(command, call.dump(-1, ' ', false, json::error_handler_t::replace));
  if (std::string report = env_or("FAKE_ZARN_REPORT", ""); !report.empty()) {
    std::string fd_list = "-";
    for (int fd : fds) fd_list += std::to_string(fd) + "-";
    append_to_report(report, command + ' ' + env_or("HOME", "") + ' ' + fd_list + ' ' + steady_ns() + '\n');
  }
}

/// The modes where every run ends at once: with status 2, or by SIGKILL.
void end_early_if_told() {
  if (is("exit_2")) std::exit(2);
#ifndef _WIN32
  if (is("signal")) ::raise(SIGKILL);
#endif
}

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

#ifdef _WIN32
/// Closes a Windows handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : value_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value_) CloseHandle(value_);
  }
  HANDLE get() const { return value_; }
  HANDLE release() { return std::exchange(value_, nullptr); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  HANDLE value_;
};

/// The fake's own path, which the processes it leaves behind run.
std::wstring own_program() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size())
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
  path.resize(length);
  return path;
}

/// `arg` as CommandLineToArgvW splits it back: quoted, its backslashes
/// doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

/// An inheritable handle on NUL, for the streams of a process that has none of ours.
Handle open_null(bool for_reading) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

/// An inheritable copy of one of our standard handles, or none.
Handle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

/// Starts the fake itself with `args` and the given streams, handing it
/// those handles and no other; says so in the report at once, before the
/// child can have written a line of its own. Its process handle, for a
/// caller that keeps it.
Handle start_fake(const std::vector<std::string>& args, DWORD flags, HANDLE in, HANDLE out, HANDLE err,
                  const wchar_t* environment) {
  const std::wstring program = own_program();
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, wide_from_utf8(arg));
  }
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {in, out, err})
    if (handle != nullptr && std::ranges::find(inherited, handle) == inherited.end()) inherited.push_back(handle);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "InitializeProcThreadAttributeList");
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                                   flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                   const_cast<wchar_t*>(environment), nullptr, &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!made) throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW " + args[0]);
  report_process(started.hProcess);
  CloseHandle(started.hThread);
  return Handle(started.hProcess);
}

/// Starts the fake as `args` in the background and does not wait for it:
/// a process that outlives the run that started it, as careless tools
/// leave them. It stays in the run's job: nothing here breaks away.
void leave_behind(std::vector<std::string> args, Leftover how) {
  const bool holds_output =
      how == Leftover::shares_output || how == Leftover::daemon || how == Leftover::own_session_holding_output;
  Handle in = open_null(true);
  Handle out = holds_output ? inheritable_copy(STD_OUTPUT_HANDLE) : open_null(false);
  Handle err = holds_output ? inheritable_copy(STD_ERROR_HANDLE) : open_null(false);
  DWORD flags = 0;
  // No console of the run's, as a process that called setsid has no terminal.
  if (how != Leftover::shares_output) flags |= DETACHED_PROCESS;
  if (how != Leftover::shares_output && how != Leftover::detached) flags |= CREATE_NEW_PROCESS_GROUP;
  // An empty environment: two NULs.
  static const wchar_t kNoEnvironment[] = {L'\0', L'\0'};
  start_fake(args, flags, how == Leftover::shares_output ? nullptr : in.get(), out.get(), err.get(),
             how == Leftover::daemon ? kNoEnvironment : nullptr);
}

// The fake's own subcommands stand in for the programs a POSIX run leaves.
std::vector<std::string> sleeper() { return {"sleep"}; }
std::vector<std::string> yes_writer() { return {"yes"}; }
std::vector<std::string> zero_writer() { return {"zero"}; }
std::vector<std::string> short_lived() { return {"true"}; }
std::vector<std::string> this_program(std::vector<std::string> args) { return args; }
#else
/// Starts `argv` in the background and does not wait for it: a process that
/// outlives the run that started it, as careless tools leave them.
void leave_behind(std::vector<std::string> argv, Leftover how) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  if (how == Leftover::detached || how == Leftover::own_session || how == Leftover::own_session_environment ||
      how == Leftover::group_without_environment) {
    for (int fd = 0; fd <= 2; ++fd)
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (how != Leftover::shares_output && how != Leftover::detached && how != Leftover::group_without_environment)
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  char* no_environment[] = {nullptr};
  pid_t pid = 0;
  int error =
      ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(),
                    how == Leftover::daemon || how == Leftover::group_without_environment ? no_environment : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + argv[0]);
}

std::vector<std::string> sleeper() { return {"/bin/sleep", "1000"}; }
std::vector<std::string> yes_writer() { return {"/usr/bin/yes"}; }
std::vector<std::string> zero_writer() { return {"/bin/cat", "/dev/zero"}; }
std::vector<std::string> short_lived() { return {"/bin/true"}; }
std::vector<std::string> this_program(std::vector<std::string> args) {
  args.insert(args.begin(), "/proc/self/exe");
  return args;
}
#endif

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

#ifndef _WIN32
/// Where cgroup v2 is mounted, from /proc/self/mountinfo; empty when it is not.
std::string cgroup2_mount_point() {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    return mount_point;
  }
  return {};
}

/// Waits, for at most 20 s, until a line of `report` starts with `prefix`.
void wait_until_reported(const std::string& report, const std::string& prefix) {
  if (report.empty()) return;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// The cgroup v2 directory of process `pid` ("self" for this one); empty
/// when there is none.
std::string cgroup_directory_of(const std::string& pid) {
  std::string mount_point = cgroup2_mount_point();
  std::istringstream lines(read_file("/proc/" + pid + "/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::") && !mount_point.empty()) return mount_point + (line == "0::/" ? "" : line.substr(3));
  return {};
}

/// "nested_cgroups": cgroups of our own below ours, deeper than a path can
/// name, made by descriptors.
void make_nested_cgroups_if_told() {
  if (!is("nested_cgroups")) return;
  std::string own = cgroup_directory_of("self");
  int dir = own.empty() ? -1 : ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string name(250, 'c');
  bool made = dir >= 0;
  for (int level = 0; made && level < 20; ++level) {
    made = ::mkdirat(dir, name.c_str(), 0755) == 0;
    int below = made ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(dir);
    dir = below;
    made = dir >= 0;
  }
  if (dir >= 0) ::close(dir);
  if (made) report_line(env_or("FAKE_ZARN_REPORT", ""), "nested_cgroups", env_or("HOME", ""));
}

/// "listener_child": a child in our process group that only waits, its
/// output on /dev/null; its pid, or 0.
pid_t start_listener_child_if_told() {
  if (!is("listener_child")) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    for (;;) ::pause();
  }
  return child > 0 ? child : 0;
}

/// The escapee's start: into the cgroup of the program, `program_pid`,
/// out of the one its run was given; then the daemon's life.
[[noreturn]] void be_escapee(const std::vector<std::string>& args) {
  std::string program_pid = args.size() > 3 ? args[3] : "0";
  std::string target = cgroup_directory_of(program_pid);
  std::string pid = std::to_string(::getpid());
  bool moved = false;
  if (!target.empty()) {
    std::ofstream procs(target + "/cgroup.procs");
    procs << pid << std::flush;
    moved = static_cast<bool>(procs) && cgroup_directory_of("self") == target;
  }
  if (moved) report_line(args.size() > 2 ? args[2] : "", "escaped", args.size() > 1 ? args[1] : "");
  be_daemon({"daemon", args.size() > 1 ? args[1] : "", args.size() > 2 ? args[2] : ""});
}

/// "fork_forever": forks and exits at once, generation after generation;
/// only the test's cleanup (its report's directory gone) or 60 s end it.
[[noreturn]] void fork_forever(const std::vector<std::string>& args) {
  fs::path report = args.size() > 2 ? args[2] : "/nonexistent/report";
  fs::path bound = report.parent_path();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  report_line(report.string(), "fork_forever", args.size() > 1 ? args[1] : "");
  for (;;) {
    struct stat status {};
    if (::stat(bound.c_str(), &status) != 0 || std::chrono::steady_clock::now() > give_up) ::_exit(0);
    pid_t child = ::fork();
    if (child > 0) ::_exit(0);
    // A failed fork (too many processes just now) tries again as the same generation.
  }
}

/// Whether start_listener_child_if_told started a child.
bool started(pid_t child) { return child > 0; }

/// That child's niceness.
json niceness_of(pid_t child) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(child)); }
#else
/// "listener_child": the fake as a sleeper in our job and console, its
/// streams on NUL; its process handle, kept to read its priority class.
HANDLE start_listener_child_if_told() {
  if (!is("listener_child")) return nullptr;
  Handle in = open_null(true);
  Handle out = open_null(false);
  return start_fake(sleeper(), 0, in.get(), out.get(), out.get(), nullptr).release();
}

bool started(HANDLE child) { return child != nullptr; }

json niceness_of(HANDLE child) { return niceness_of_class(GetPriorityClass(child)); }
#endif

/// Takes the pending message; only one caller can win the rename.
bool claim(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  fs::path claimed = qmr_home() / "claimed";
#ifdef _WIN32
  // A rename alone is no claim under Wine: a second MoveFileExW of the same
  // file succeeds once the first has put it in place. Opened without read
  // sharing, the file is held by one contender at a time, and once moved it
  // is no longer pending for the next.
  Handle held(CreateFileW(pending.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held || !MoveFileExW(pending.c_str(), claimed.c_str(), 0)) return false;
  body.clear();
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(held.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) body.append(buffer, got);
  return true;
#else
  if (::rename(pending.c_str(), claimed.c_str()) != 0) return false;
  body = read_file(claimed);
  return true;
#endif
}

/// Reads the pending message without claiming it.
bool peek(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  body = read_file(pending);
  return true;
}

fs::path delivered_ids() { return qmr_home() / "delivered"; }

bool marked_delivered(const std::string& id) {
  std::istringstream ids(read_file(delivered_ids()));
  for (std::string line; std::getline(ids, line);)
    if (line == id) return true;
  return false;
}

/// The careless delivery's first half: the pending message, when there is
/// one not yet marked delivered. Its id is its body; every token is new.
bool pending_undelivered(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  std::ifstream in(pending, std::ios::binary);
  // Marked and removed by the other path since.
  if (!in) return false;
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !marked_delivered(body);
}

/// "racy_remove"'s check: the pending message, read when it is there.
/// Its removal after the print is its mark, so two paths that both read
/// it before either removes it both print it.
bool pending_message(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  std::ifstream in(pending, std::ios::binary);
  if (!in) return false;  // removed by the other path since
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void remove_pending() {
  std::error_code removed_already;
  fs::remove(qmr_home() / "pending", removed_already);
}

/// Its second half, after the print, as a tool that keeps its state in
/// files marks a message: the ids read, this one added, the whole written
/// beside them and renamed over them, then the pending message removed.
/// Two paths doing this at once may lose one's id; the pending file is gone
/// either way.
void mark_delivered(const std::string& id) {
  std::string ids = read_file(delivered_ids());
  ids += id + "\n";
  publish(delivered_ids(), ids);
  std::error_code removed_already;
  fs::remove(qmr_home() / "pending", removed_already);
}

void print(const std::string& text) {
  std::cout << text << std::flush;
  if (std::cout) return;
  // A listener that will not die keeps going even when nobody reads it.
  if (is("stubborn")) {
    std::cout.clear();
    return;
  }
  std::exit(1);
}

/// A session identifier of 100 KB: more than a pipe holds, so the hook
/// check's payload cannot be written in one go.
std::string big_session_id() { return std::string(100 * 1024, 's'); }

std::string info_json() {
  if (is("info_not_json")) return "this is not json";
  if (is("session_number")) return R"({"session_id":42})";
  if (is("session_null")) return R"({"session_id":null})";
  if (is("session_absent")) return R"({"agent":"x"})";
  if (is("session_in_array")) return R"([{"session_id":"s"}])";
  if (is("info_overflow")) return R"({"session_id":"s","n":1e400})";
  if (is("info_nul")) return R"({"session_id":"a\u0000b"})";
  if (is("info_huge")) return R"({"session_id":"s","pad":")" + std::string(2 << 20, 'p') + "\"}";
  if (is("big_session")) return R"({"session_id":")" + big_session_id() + "\"}";
  return R"({"session_id":"fake-session-1"})";
}

/// Puts info.json in place, or something in its place that is no file.
void publish_info(const fs::path& agent_dir) {
  fs::path info = agent_dir / "info.json";
  if (is("no_info")) return;
#ifndef _WIN32
  if (is("info_fifo")) {
    // Nobody ever opens it for writing: a reader that opens it blocks.
    if (::mkfifo(info.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    return;
  }
  if (is("info_dev_zero")) return fs::create_symlink("/dev/zero", info);
#endif
  if (is("info_dir")) return (void)fs::create_directory(info);
  publish(info, info_json());
}

/// Never returns: a tool run that hangs.
[[noreturn]] void hang() {
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

/// With "later_hooks_hang", whether an earlier hook check with the same
/// FAKE_ZARN_SHARED directory took the first place: a stress that found
/// its violation, whose reproduction's tool then hangs.
bool an_earlier_hook_check() {
  if (!is("later_hooks_hang")) return false;
  const fs::path first = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent")) / "first_hook_check";
#ifdef _WIN32
  Handle taken(CreateFileW(first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !taken && GetLastError() == ERROR_FILE_EXISTS;
#else
  const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd == -1) return errno == EEXIST;
  ::close(fd);
  return false;
#endif
}

/// Whether this run delivers on both paths. "every_4th_duplicates" makes every
/// fourth listener started with the same FAKE_ZARN_SHARED directory do so,
/// whichever runs the program makes at once.
bool duplicates() {
  if (is("both")) return true;
  return fs::exists(qmr_home() / "duplicate");
}

void take_a_number_if_told() {
  if (!is("every_4th_duplicates")) return;
  fs::path shared = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent"));
  for (int number = 0;; ++number) {
#ifdef _WIN32
    Handle taken(CreateFileW((shared / std::to_string(number)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!taken && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (!taken) return;
#else
    int fd = ::open((shared / std::to_string(number)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1 && errno == EEXIST) continue;
    if (fd == -1) return;
    ::close(fd);
#endif
    if (number % 4 == 3) write_file(qmr_home() / "duplicate", "");
    return;
  }
}

/// With "count_listeners", a listener that logs how many listeners are
/// alive as it starts, itself included.
#ifdef _WIN32
class CountedListener {
 public:
  CountedListener() {
    if (!is("count_listeners") && !is("slow_start")) return;
    const fs::path shared = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent"));
    // Two listeners starting at once count each other.
    Handle counting = open_shared(shared / "listeners.lock");
    // Without it nothing is logged, which the test sees.
    if (!counting) return;
    own_ = open_shared(shared / ("listener." + std::to_string(process_id()))).release();
    if (lock(counting.get(), LOCKFILE_EXCLUSIVE_LOCK) && own_ != nullptr && lock(own_, LOCKFILE_EXCLUSIVE_LOCK)) {
      at_start_ = alive(shared);
      std::ofstream(shared / "listeners.log", std::ios::app) << at_start_ << '\n';
    }
  }
  ~CountedListener() {
    if (own_ != nullptr) CloseHandle(own_);
  }
  CountedListener(const CountedListener&) = delete;
  CountedListener& operator=(const CountedListener&) = delete;

 private:
  static Handle open_shared(const fs::path& path) {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  /// Locks the file's first byte, the whole of what flock would lock here.
  static bool lock(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
  }

  /// The listeners whose file is still locked: Windows lets a lock go when
  /// its handle closes, which it does when its holder ends, however it ends.
  static int alive(const fs::path& shared) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
      if (!entry.path().filename().string().starts_with("listener.")) continue;
      Handle other = open_shared(entry.path());
      if (!other) continue;
      if (!lock(other.get(), LOCKFILE_FAIL_IMMEDIATELY)) {
        if (GetLastError() == ERROR_LOCK_VIOLATION) ++count;
        continue;
      }
      OVERLAPPED at{};
      UnlockFileEx(other.get(), 0, 1, 0, &at);
    }
    return count;
  }

  HANDLE own_ = nullptr;  ///< Locked for as long as this listener lives.

 public:
  int at_start_ = 0;  ///< The listeners alive as this one started, itself included.
};
#else
class CountedListener {
 public:
  CountedListener() {
    if (!is("count_listeners") && !is("slow_start")) return;
    const fs::path shared = env_or("FAKE_ZARN_SHARED", "/nonexistent");
    // Two listeners starting at once count each other.
    const int counting = ::open((shared / "listeners.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Without it nothing is logged, which the test sees.
    if (counting == -1) return;
    const fs::path own = shared / ("listener." + std::to_string(::getpid()));
    own_ = ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (::flock(counting, LOCK_EX) == 0 && own_ != -1 && ::flock(own_, LOCK_EX) == 0) {
      at_start_ = alive(shared);
      std::ofstream(shared / "listeners.log", std::ios::app) << at_start_ << '\n';
    }
    ::close(counting);
  }
  ~CountedListener() {
    if (own_ != -1) ::close(own_);
  }
  CountedListener(const CountedListener&) = delete;
  CountedListener& operator=(const CountedListener&) = delete;

 private:
  /// The listeners whose file is still locked: the kernel lets a lock go
  /// when its holder ends, however it ends.
  static int alive(const fs::path& shared) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
      if (!entry.path().filename().string().starts_with("listener.")) continue;
      const int other = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (other == -1) continue;
      if (::flock(other, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
      ::close(other);
    }
    return count;
  }

  int own_ = -1;  ///< Locked for as long as this listener lives.

 public:
  int at_start_ = 0;  ///< The listeners alive as this one started, itself included.
};
#endif

/// With "slow_start", the listener's start: 20 ms of its own CPU time for
/// each listener alive as it started. Work, not a sleep, so that many at
/// once crowd the machine and each other as a heavy tool's starts do; 20 ms,
/// so that past 25 alive even a listener with a core of its own misses the
/// race's 500 ms, on any machine.
void start_slowly_if_told(const CountedListener& counted) {
  if (!is("slow_start")) return;
  const std::clock_t until = std::clock() + counted.at_start_ * CLOCKS_PER_SEC / 50;
  for (volatile std::uint64_t spin = 0; std::clock() < until;) spin = spin + 1;
}

/// What the listener prints for a delivered body, by mode.
std::string stream_delivery(const std::string& body) {
  std::string line = body + "\n";
  if (is("stream_twice_lines")) line = body + "\n" + body + "\n";
  if (is("stream_twice_one_line")) line = body + " " + body + "\n";
  if (is("token_in_word")) line = "xx" + body + "yy\n";
  if (is("crlf")) line = "first\r\n" + body + "\r\n";
  if (is("no_final_lf")) line = body;
  if (is("invalid_utf8_line")) line = "bad \xff\xfe line\n" + body + "\n";
  if (is("quoting")) line = "say \"hi\" \\ tab\there cr\rmid \x01 " + body + " " + body + "\n";
  // A line of one stray byte, before the token's own line.
  if (is("stray_byte")) line = "\xff\n" + line;
  // A message meant for another agent, delivered here by mistake.
  if (is("crosstalk")) line = "RACE_TOKEN_body_1_1797000000000000000\n" + line;
  return line;
}

bool listener_delivers() {
  return !is("hook_only") && !is("neither") && !is("hook_invalid_byte") && !is("hook_exit_1") && !is("hook_twice");
}

/// Writes `size` bytes in lines of 1 KiB, none holding a token.
void print_filler(std::size_t size) {
  std::string line(1023, 'x');
  line += '\n';
  for (std::size_t done = 0; done < size; done += line.size()) print(line);
}

/// After the delivery: a process that writes to our stdout without end.
void start_endless_writer_if_told() {
  if (is("grandchild_yes")) leave_behind(yes_writer(), Leftover::shares_output);
  if (is("grandchild_zero")) leave_behind(zero_writer(), Leftover::shares_output);
}

/// The listener's --pulse-interval, 10 ms when it is absent; what
/// FAKE_ZARN_PULSE_MS says when it is set.
std::chrono::milliseconds pulse_interval(const std::vector<std::string>& args) {
  if (std::string forced = env_or("FAKE_ZARN_PULSE_MS", ""); !forced.empty())
    return std::chrono::milliseconds(std::max(0, std::stoi(forced)));
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--pulse-interval") return std::chrono::milliseconds(std::max(0, std::stoi(args[i + 1])));
  return std::chrono::milliseconds(10);
}

int listen(const std::vector<std::string>& args) {
  record("poll", args, nullptr);
  end_early_if_told();
  const CountedListener counted;
  bool stubborn = is("stubborn");
  if (stubborn) {
#ifdef _WIN32
    // Neither Ctrl-C nor Ctrl-Break: only the end of its job ends it.
    SetConsoleCtrlHandler(nullptr, TRUE);
#else
    // Only SIGKILL ends it.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
#endif
  }
  if (is("stderr_text")) std::cerr << "listener: warming up\n" << std::flush;
  if (is("stderr_burst")) std::cerr << std::string(100 * 1024, 'w') << std::flush;
  fs::path home = qmr_home();
  fs::path agent_dir = home / "zarnery" / (args.size() > 1 ? args[1] : "none");
  // A listener slower to start than the program waits: by the time it
  // creates its directories the run may have ended and removed them.
  if (is("late_start")) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  if (is("info_late")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  start_slowly_if_told(counted);
#ifndef _WIN32
  if (is("qmr_link")) {
    // The tool's whole state kept in FAKE_ZARN_OUTSIDE, behind a link.
    std::error_code exists_already;
    fs::create_directory_symlink(env_or("FAKE_ZARN_OUTSIDE", "/nonexistent"), home, exists_already);
  }
#endif
  fs::create_directories(agent_dir);
  take_a_number_if_told();
  publish_info(agent_dir);
  int nice_at_start = niceness();
  json nice_at_delivery = nullptr;
  json child_at_delivery = nullptr;
#ifndef _WIN32
  if (is("ignore_stop")) ::signal(SIGTERM, SIG_IGN);
  if (is("readonly_dir")) {
    fs::path read_only = fs::path(env_or("HOME", "/nonexistent")) / "ro";
    fs::create_directories(read_only / "sub");
    write_file(read_only / "sub" / "file", "kept\n");
    fs::permissions(read_only, fs::perms(0555));
  }
  make_nested_cgroups_if_told();
#endif
  auto listener_child = start_listener_child_if_told();
  if (is("listener_sleeper")) leave_behind(sleeper(), Leftover::detached);
  if (is("listener_setsid_sleeper")) leave_behind(sleeper(), Leftover::own_session);
  start_daemon_if_told();
  print("listening\n");
  if (is("chatty")) print_filler(100 * 1000);
  if (is("stdout_flood")) print_filler(17 << 20);
  bool racy = is("racy") || is("racy_remove");
  // The racy listener keeps the tool's own pulse, since how often it looks
  // decides how often it meets the hook check.
  auto pulse = racy ? pulse_interval(args) : std::chrono::milliseconds(20);
  bool delivered = false;
  for (;;) {
    if (!stubborn && !fs::exists(home)) return 0;  // the run that started us is gone
    std::string body;
    if (is("racy_remove")) {
      if (listener_delivers() && pending_message(body)) {
        print(stream_delivery(body));
        nice_at_delivery = niceness();
        remove_pending();
      }
    } else if (racy) {
      // Looks on every pulse, as a listener waiting for more messages does.
      if (listener_delivers() && pending_undelivered(body)) {
        print(stream_delivery(body));
        nice_at_delivery = niceness();
        mark_delivered(body);
      }
    } else if (!delivered && listener_delivers() && (duplicates() ? peek(body) : claim(body))) {
      delivered = true;
      print(stream_delivery(body));
      nice_at_delivery = niceness();
      if (started(listener_child)) child_at_delivery = niceness_of(listener_child);
      start_endless_writer_if_told();
      if (is("exit_early")) return 0;
    }
    if (fs::exists(home / "stop") && !is("ignore_stop") && !stubborn) {
      json nice = {{"at_start", nice_at_start}, {"at_delivery", nice_at_delivery}, {"at_stop", niceness()}};
      if (started(listener_child)) nice["child_at_delivery"] = child_at_delivery;
      publish_record("poll_nice", nice.dump());
      return 0;
    }
    if (is("stderr_flood")) {
      std::string line = std::string(3000, 'n') + '\n';
      std::cerr << line << line << std::flush;
      std::cerr.clear();
    }
    // A pulse of 20 ms, not less: on two cores, sixty-four listeners waking
    // more often than that keep the machine busy enough that the program
    // misses its fixed pauses; "racy" excepted, above.
    std::this_thread::sleep_for(pulse);
  }
}

#ifndef _WIN32
/// Appends to `path` until a write fails (ENOSPC on a full disk).
void fill_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd == -1) return;
  const std::string block(64 * 1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}
#endif

/// Many more file operations than a run's trace keeps, even where a
/// lagging reader finds a file's events merged: each file is made,
/// written, closed and removed, under a name of its own, so that no two
/// operations are alike.
void make_file_storm() {
  const fs::path storm = qmr_home() / "storm";
  fs::create_directories(storm);
  for (int i = 0; i < 40'000; ++i) {
    const fs::path file = storm / std::to_string(i);
    write_file(file, "s");
    fs::remove(file);
  }
}

int send(const std::vector<std::string>& args) {
  std::string body = read_stdin();
  record("send", args, &body);
  end_early_if_told();
  // Meant for the tool's own helpers; it reaches whatever shares our group.
#ifndef _WIN32
  if (is("send_kills_group")) ::kill(0, SIGTERM);
  if (is("fill_disk")) fill_disk(env_or("FAKE_ZARN_FILL", "/nonexistent"));
#endif
  if (is("file_storm")) make_file_storm();
  if (is("send_exit_3")) {
    std::cerr << "send broke: \"disk\" full";
    return 3;
  }
  // Terminal escapes, controls, noncharacters, bad bytes and markup: what
  // each report must show without obeying or breaking on it.
  if (is("send_hostile_stderr")) {
    std::cerr << kHostileBytes << std::flush;
    return 5;
  }
  if (is("send_stderr_flood")) {
    // 20 MB on one line: more than the program keeps or shows.
    std::cerr << "flood begins " << std::string(20'000'000, 'f') << std::flush;
    return 4;
  }
  leave_sleeper_if_told("send_sleeper");
  // A process in a session of its own that exits at once: an orphan for
  // the program to reap.
  if (is("send_short_orphan")) leave_behind(short_lived(), Leftover::own_session);
  if (is("send_hangs")) hang();
  if (body.ends_with('\n')) body.pop_back();
  fs::create_directories(qmr_home());
  publish(qmr_home() / "pending", body);
  return 0;
}

int hook_check(const std::vector<std::string>& args) {
  // Before reading a byte of input: a launcher that writes all of stdin
  // before reading stdout deadlocks against this once the payload is large.
  if (is("hook_floods_first")) print(std::string(1 << 20, 'h'));
  // One that never takes its input exits with the program's payload unread.
  std::string payload = is("hook_skips_stdin") ? std::string() : read_stdin();
  record("hook-check", args, &payload);
  end_early_if_told();
  leave_sleeper_if_told("hook_sleeper");
  if (is("hook_hangs") || an_earlier_hook_check()) hang();
  if (is("hook_invalid_byte")) {
    print(
        "a\xff"
        "b");
    return 0;
  }
  if (is("hook_stderr_noise")) {
    // More than a pipe holds, so a launcher that reads stdout and stderr one
    // after the other would deadlock here.
    std::cerr << std::string(1 << 20, 'e') << std::flush;
  }
#ifndef _WIN32
  // The delivery in a child of its own, as a tool that hands work to a helper does.
  if (is("hook_forks")) {
    const pid_t child = ::fork();
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
#endif
  std::string body;
  bool hook_delivers = is("hook_only") || is("hook_exit_1") || duplicates() || is("hook_twice");
  if (is("racy_remove")) {
    if (pending_message(body)) {
      print(body + "\n");
      remove_pending();
    }
  } else if (is("racy")) {
    if (pending_undelivered(body)) {
      print(body + "\n");
      mark_delivered(body);
    }
  } else if (hook_delivers && (duplicates() ? peek(body) : claim(body))) {
    print(is("hook_twice") ? body + "\n" + body + "\n" : body + "\n");
  }
  return is("hook_exit_1") ? 1 : 0;
}

int stop(const std::vector<std::string>& args) {
  std::string input = read_stdin();
  record("stop", args, &input);
  end_early_if_told();
  leave_sleeper_if_told("stop_sleeper");
#ifndef _WIN32
  if (is("fork_forever")) {
    leave_behind(this_program({"fork-forever", env_or("HOME", ""), env_or("FAKE_ZARN_REPORT", "")}),
                 Leftover::own_session_environment);
    // The run ends right after the stop: without this wait a slow start
    // (under a sanitizer) can be ended before the chain exists to be ended.
    wait_until_reported(env_or("FAKE_ZARN_REPORT", ""), "fork_forever " + env_or("HOME", "") + " - ");
  }
#endif
  fs::create_directories(qmr_home());
  write_file(qmr_home() / "stop", "");
  if (is("stop_hangs")) hang();
  return is("stop_fails") ? 7 : 0;
}

#ifdef _WIN32
/// Writes `unit` to stdout again and again until a write fails, as yes
/// and cat /dev/zero do once nobody reads them.
int write_forever(char unit) {
  const std::string block = unit == 'y' ? [] {
    std::string lines;
    for (int i = 0; i < 2048; ++i) lines += "y\n";
    return lines;
  }()
                                        : std::string(4096, unit);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  while (WriteFile(out, block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) {
  }
  return 0;
}

/// The arguments after the program's name, in UTF-8.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

/// The first of the mode's flags that Windows has no form of, if any.
std::optional<std::string> posix_only_flag() {
  for (const std::string& flag : flags())
    if (!on_windows(flag)) return flag;
  return std::nullopt;
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // Before anything else: a test looks for every process of ours.
  report_process(GetCurrentProcess());
  // "\n" stays "\n"; a stream that was never given has no descriptor to set.
  for (FILE* stream : {stdin, stdout, stderr})
    if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
  std::vector<std::string> args = arguments();
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  std::string command = args.empty() ? "" : args[0];
  if (std::optional<std::string> unknown = unknown_flag()) {
    std::cerr << "fake zarn: unknown mode \"" << *unknown << "\"\n";
    return 2;
  }
#ifdef _WIN32
  if (std::optional<std::string> posix_only = posix_only_flag()) {
    std::cerr << "fake zarn: mode \"" << *posix_only << "\" has no Windows form\n";
    return 2;
  }
#endif
  try {
    if (command == "poll") return listen(args);
    if (command == "send") return send(args);
    if (command == "hook-check") return hook_check(args);
    if (command == "stop") return stop(args);
    if (command == "daemon") be_daemon(args);
#ifdef _WIN32
    if (command == "sleep") {
      Sleep(1000 * 1000);
      return 0;
    }
    if (command == "yes") return write_forever('y');
    if (command == "zero") return write_forever('\0');
    if (command == "true") return 0;
#else
    if (command == "escapee") be_escapee(args);
    if (command == "fork-forever") fork_forever(args);
    if (command == "wait-forever")
      for (;;) ::pause();
#endif
  } catch (const std::exception& error) {
    std::cerr << "fake zarn: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "fake zarn: unknown command\n";
  return 2;
}
