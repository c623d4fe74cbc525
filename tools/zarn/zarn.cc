// zarn stand-in: just enough of the messaging tool for the race program to
// run anywhere. Messages live as files below $QMR_HOME; a message is claimed
// by renaming it out of the inbox before it is printed, so whoever wins the
// rename delivers it, and nobody else can.
//
//   zarn poll <agent> listen [--setup] [--pulse-interval <ms>]
//   zarn send <agent> <sender>          body on stdin
//   zarn hook-check                     {"session_id":"..."} on stdin
//   zarn stop <agent>
//
// On Windows the same contract with its own means: a stop event named after
// the listener's pid stands for SIGTERM, a directory change notification for
// inotify, and a file opened without sharing for the flock.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
//
#include <shellapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kUsageError = 2;
constexpr const char* kUsage =
    "usage: zarn poll <agent> listen [--setup] [--pulse-interval <ms>] | send <agent> <sender>"
    " | hook-check | stop <agent>";

/// A failure worth one line on stderr and exit status 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#ifdef _WIN32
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

[[noreturn]] void fail_win32(const std::string& what) {
  throw ToolError(what + ": Windows error " + std::to_string(GetLastError()));
}

/// Closes a Windows handle when it goes out of scope.
struct Handle {
  HANDLE value = nullptr;
  explicit Handle(HANDLE handle) : value(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value) CloseHandle(value);
  }
  explicit operator bool() const { return value != nullptr; }
};
#else
[[noreturn]] void fail_errno(const std::string& what) { throw ToolError(what + ": " + std::strerror(errno)); }
#endif

/// Paths and names are UTF-8 here; a Windows path is wide underneath.
fs::path path_from_utf8(const std::string& text) {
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

/// An environment variable in UTF-8; unset and empty are alike here.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return utf8_from_wide(value);
#else
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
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

fs::path qmr_home() {
  if (std::optional<std::string> home = variable("QMR_HOME")) return path_from_utf8(*home);
  if (std::optional<std::string> home = variable("HOME")) return path_from_utf8(*home) / ".qmr";
#ifdef _WIN32
  if (std::optional<std::string> home = variable("USERPROFILE")) return path_from_utf8(*home) / ".qmr";
  throw ToolError("none of QMR_HOME, HOME and USERPROFILE is set");
#else
  throw ToolError("neither QMR_HOME nor HOME is set");
#endif
}

/// Agent names become directory names; keep them to one plain component.
void check_agent_name(const std::string& agent) {
  bool plain = !agent.empty() && agent != "." && agent != ".." && agent.find('/') == std::string::npos &&
               agent.find('\0') == std::string::npos;
#ifdef _WIN32
  // Windows also splits paths at these, and gives ':' to drives and streams.
  plain = plain && agent.find_first_of("\\:") == std::string::npos;
#endif
  if (!plain) throw ToolError("invalid agent name '" + agent + "'");
}

struct AgentDirs {
  fs::path root;     ///< zarnery/<agent>
  fs::path inbox;    ///< messages waiting for delivery
  fs::path claimed;  ///< messages taken by whoever delivered them
  fs::path staging;  ///< messages being written
};

AgentDirs agent_dirs(const std::string& agent) {
  check_agent_name(agent);
  fs::path root = qmr_home() / "zarnery" / path_from_utf8(agent);
  return {root, root / "inbox", root / "claimed", root / "tmp"};
}

void create_agent_dirs(const AgentDirs& dirs) {
  for (const fs::path& dir : {dirs.inbox, dirs.claimed, dirs.staging}) fs::create_directories(dir);
}

/// Writes a file so that readers see all of it or none of it.
void write_atomically(const fs::path& staging_dir, const fs::path& target, const std::string& text) {
  fs::path temporary = staging_dir / path_from_utf8(utf8_of(target.filename()) + "." + std::to_string(process_id()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw ToolError("cannot write " + utf8_of(temporary));
  }
  fs::rename(temporary, target);
}

std::string read_all(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_hex(std::size_t bytes) {
#ifdef _WIN32
  // MinGW-w64's random_device draws on rand_s, the system's generator.
  std::random_device random;
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(random() & 0xFF);
#else
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  if (!random.read(raw.data(), static_cast<std::streamsize>(bytes))) throw ToolError("cannot read /dev/urandom");
#endif
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

/// A message file name that sorts in sending order.
std::string message_name() {
  static std::atomic<unsigned> sequence{0};
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%ld-%u.msg", static_cast<long long>(ns), process_id(), sequence++);
  return name;
}

#ifdef _WIN32
using Output = HANDLE;
Output standard_output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool write_line(Output out, const std::string& body) {
  std::string line = body + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) return false;
    rest.remove_prefix(written);
  }
  return true;
}

/// The message's text if this process is the one that moved it from the
/// inbox to `mine`. A rename alone is no claim here: Wine lets a second
/// MoveFileExW of the same file succeed once the first has put it in place,
/// since the target is then the file itself. Held without read sharing, the
/// message can be opened by one contender at a time, and once moved it is
/// not in the inbox for the next one to open.
std::optional<std::string> claim(const fs::path& message, const fs::path& mine) {
  Handle held(CreateFileW(message.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held || !MoveFileExW(message.c_str(), mine.c_str(), 0)) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(held.value, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}
#else
using Output = int;
Output standard_output() { return STDOUT_FILENO; }

bool write_line(Output fd, const std::string& body) {
  std::string line = body + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

/// The message's text if this process is the one that moved it from the
/// inbox to `mine`: the rename is the claim, and exactly one contender's
/// succeeds.
std::optional<std::string> claim(const fs::path& message, const fs::path& mine) {
  if (::rename(message.c_str(), mine.c_str()) != 0) return std::nullopt;
  std::ifstream in(mine, std::ios::binary);
  return read_all(in);
}
#endif

/// Claims and prints every waiting message, oldest first. False when the
/// output is gone.
bool deliver_pending(const AgentDirs& dirs, Output out) {
  std::vector<fs::path> waiting;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dirs.inbox, error)) waiting.push_back(entry.path());
  std::sort(waiting.begin(), waiting.end());
  for (const fs::path& message : waiting) {
    fs::path mine = dirs.claimed / message.filename();
    std::optional<std::string> body = claim(message, mine);
    if (!body) continue;
    if (!write_line(out, *body)) return false;
  }
  return true;
}

#ifdef _WIN32
/// The event a stop sets to end the listener with process id `pid`, in
/// the session's namespace, as a signal reaches a process by its pid.
std::wstring stop_event_name(unsigned long pid) { return L"Local\\zarn-listener-stop-" + std::to_wstring(pid); }

/// Where a console's Ctrl+Break or close reaches the loop, as SIGINT and
/// SIGHUP do on POSIX.
std::atomic<HANDLE> console_stop{nullptr};

BOOL WINAPI on_console_event(DWORD) {
  if (HANDLE stop = console_stop.load()) SetEvent(stop);
  return TRUE;
}

int listen_until_stopped(const std::string& agent, int pulse_ms) {
  AgentDirs dirs = agent_dirs(agent);
  create_agent_dirs(dirs);
  // Made before the lock is held, so that a stop that finds a live listener
  // always finds its event too.
  Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str()));
  if (!stop_event) fail_win32("CreateEventW");
  console_stop = stop_event.value;
  SetConsoleCtrlHandler(on_console_event, TRUE);

  // Open without sharing for the listener's whole life, so stop can tell a
  // live listener from a stale pid file; deleting is shared so that the
  // home can still be removed under a running listener, as on POSIX.
  fs::path lock_path = dirs.root / "listener.lock";
  Handle lock(CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) throw ToolError("a listener for " + agent + " is already running");
    fail_win32("open " + utf8_of(lock_path));
  }
  write_atomically(dirs.staging, dirs.root / "listener.pid", std::to_string(process_id()));
  nlohmann::json info = {{"agent", agent}, {"session_id", random_hex(16)}};
  write_atomically(dirs.staging, dirs.root / "info.json", info.dump());

  // New messages wake the listener at once; the pulse only bounds how long
  // it goes without checking that its home still exists.
  Handle inbox_events(FindFirstChangeNotificationW(dirs.inbox.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME));
  if (!inbox_events) fail_win32("FindFirstChangeNotificationW");
  const Output out = standard_output();
  bool rescan = true;
  for (;;) {
    if (rescan && !deliver_pending(dirs, out)) return 1;
    // A home that is gone means the run that started us is over.
    std::error_code missing;
    if (!fs::exists(dirs.root / "info.json", missing)) return 0;
    HANDLE watched[2] = {stop_event.value, inbox_events.value};
    const DWORD ready = WaitForMultipleObjects(2, watched, FALSE, static_cast<DWORD>(pulse_ms));
    if (ready == WAIT_FAILED) fail_win32("WaitForMultipleObjects");
    if (ready == WAIT_OBJECT_0) break;
    rescan = ready == WAIT_OBJECT_0 + 1;
    if (rescan && !FindNextChangeNotification(inbox_events.value)) fail_win32("FindNextChangeNotification");
  }
  std::error_code ignored;
  fs::remove(dirs.root / "listener.pid", ignored);
  return 0;
}
#else
/// Empties a non-blocking descriptor; only the wake-up matters.
void drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

struct Signals {
  int fd = -1;
};

/// Routes the stop signals to a descriptor the listener can poll.
Signals stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) fail_errno("sigprocmask");
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd == -1) fail_errno("signalfd");
  return {fd};
}

int listen_until_stopped(const std::string& agent, int pulse_ms) {
  AgentDirs dirs = agent_dirs(agent);
  create_agent_dirs(dirs);
  Signals signals = stop_signals();

  // Held for the listener's whole life, so stop can tell a live listener
  // from a stale pid file.
  fs::path lock_path = dirs.root / "listener.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock == -1) fail_errno("open " + lock_path.string());
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) throw ToolError("a listener for " + agent + " is already running");
  write_atomically(dirs.staging, dirs.root / "listener.pid", std::to_string(::getpid()));
  nlohmann::json info = {{"agent", agent}, {"session_id", random_hex(16)}};
  write_atomically(dirs.staging, dirs.root / "info.json", info.dump());

  // New messages wake the listener at once; the pulse only bounds how long
  // it goes without checking that its home still exists.
  int inbox_events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inbox_events == -1) fail_errno("inotify_init1");
  if (::inotify_add_watch(inbox_events, dirs.inbox.c_str(), IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) == -1)
    fail_errno("inotify_add_watch");
  bool rescan = true;
  for (;;) {
    if (rescan && !deliver_pending(dirs, standard_output())) return 1;
    // A home that is gone means the run that started us is over.
    if (::access((dirs.root / "info.json").c_str(), F_OK) != 0) return 0;
    pollfd watched[3] = {{signals.fd, POLLIN, 0}, {inbox_events, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    int ready = ::poll(watched, 3, pulse_ms);
    if (ready == -1 && errno != EINTR) fail_errno("poll");
    if (watched[0].revents & POLLIN) break;
    // POLLERR on our stdout: nobody reads what we would print.
    if (watched[2].revents & (POLLERR | POLLHUP)) return 1;
    rescan = (watched[1].revents & POLLIN) != 0;
    if (rescan) drain(inbox_events);
  }
  std::error_code ignored;
  fs::remove(dirs.root / "listener.pid", ignored);
  return 0;
}

#endif

int listen(const std::string& agent, const std::vector<std::string>& options) {
  int pulse_ms = 100;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--setup") continue;
    if (options[i] == "--pulse-interval" && i + 1 < options.size()) {
      pulse_ms = std::stoi(options[++i]);
      if (pulse_ms < 1) throw ToolError("--pulse-interval must be at least 1");
      continue;
    }
    std::cerr << kUsage << '\n';
    return kUsageError;
  }
  return listen_until_stopped(agent, pulse_ms);
}

int send(const std::string& agent) {
  AgentDirs dirs = agent_dirs(agent);
  create_agent_dirs(dirs);
  std::string body = read_all(std::cin);
  if (body.ends_with('\n')) body.pop_back();
  if (body.ends_with('\r')) body.pop_back();
  std::string name = message_name();
  write_atomically(dirs.staging, dirs.inbox / name, body);
  return 0;
}

std::optional<std::string> agent_of_session(const std::string& session_id) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(qmr_home() / "zarnery", error)) {
    std::ifstream in(entry.path() / "info.json", std::ios::binary);
    if (!in) continue;
    nlohmann::json info = nlohmann::json::parse(read_all(in), nullptr, false);
    if (info.is_object() && info.value("session_id", "") == session_id) return utf8_of(entry.path().filename());
  }
  return std::nullopt;
}

/// Never fails the host's hook: every problem goes to stderr, exit is 0.
int hook_check() {
  try {
    nlohmann::json payload = nlohmann::json::parse(read_all(std::cin), nullptr, false);
    std::string session_id;
    if (std::optional<std::string> env = variable("ZARN_SESSION_ID")) {
      session_id = *env;
    } else if (payload.is_object()) {
      session_id = payload.value("session_id", "");
    }
    if (session_id.empty()) throw ToolError("no session id in ZARN_SESSION_ID or on stdin");
    std::optional<std::string> agent = agent_of_session(session_id);
    if (!agent) throw ToolError("no agent has session " + session_id);
    deliver_pending(agent_dirs(*agent), standard_output());
  } catch (const std::exception& error) {
    std::cerr << "zarn hook-check: " << error.what() << '\n';
  }
  return 0;
}

#ifdef _WIN32
int stop(const std::string& agent) {
  AgentDirs dirs = agent_dirs(agent);
  fs::path lock_path = dirs.root / "listener.lock";
  {
    Handle lock(
        CreateFileW(lock_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (lock) return 0;  // none running
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) throw ToolError("no listener for " + agent);
    if (error != ERROR_SHARING_VIOLATION) fail_win32("open " + utf8_of(lock_path));
  }
  long pid = 0;
  {
    // Closed before the listener is told to stop: an open file could not be
    // deleted by it on its way out.
    std::ifstream pid_file(dirs.root / "listener.pid");
    if (!(pid_file >> pid) || pid <= 0) throw ToolError("no listener pid for " + agent);
  }
  // Opened before the event is set: the handle names this very process even
  // if the pid is reused, and is signalled the moment it has exited, so
  // whoever waits on us can reap it as soon as we return.
  Handle listener(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!listener) fail_win32("OpenProcess");
  Handle stop_event(OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(static_cast<unsigned long>(pid)).c_str()));
  if (stop_event) {
    if (!SetEvent(stop_event.value)) fail_win32("SetEvent");
  } else if (WaitForSingleObject(listener.value, 0) != WAIT_OBJECT_0) {
    fail_win32("OpenEventW");
  }
  const DWORD waited = WaitForSingleObject(listener.value, 5000);
  if (waited == WAIT_FAILED) fail_win32("WaitForSingleObject");
  if (waited == WAIT_TIMEOUT) throw ToolError("listener did not stop in 5 s");
  return 0;
}
#else
int stop(const std::string& agent) {
  AgentDirs dirs = agent_dirs(agent);
  fs::path lock_path = dirs.root / "listener.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (lock == -1) throw ToolError("no listener for " + agent);
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return 0;  // none running
  std::ifstream pid_file(dirs.root / "listener.pid");
  pid_t pid = 0;
  if (!(pid_file >> pid) || pid <= 0) throw ToolError("no listener pid for " + agent);
  // A pidfd names this very process even if the pid is reused, and becomes
  // readable the moment it has exited, so whoever waits on us can reap it
  // as soon as we return.
  int listener = ::pidfd_open(pid, 0);
  if (listener == -1) fail_errno("pidfd_open");
  if (::pidfd_send_signal(listener, SIGTERM, nullptr, 0) != 0) fail_errno("pidfd_send_signal");
  pollfd exited = {listener, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&exited, 1, 5000);
  } while (ready == -1 && errno == EINTR);
  if (ready == -1) fail_errno("poll");
  if (ready == 0) throw ToolError("listener did not stop in 5 s");
  return 0;
}

#endif

int run(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "poll" && args[2] == "listen")
    return listen(args[1], {args.begin() + 3, args.end()});
  if (args.size() == 3 && args[0] == "send") return send(args[1]);
  if (args.size() == 1 && args[0] == "hook-check") return hook_check();
  if (args.size() == 2 && args[0] == "stop") return stop(args[1]);
  std::cerr << kUsage << '\n';
  return kUsageError;
}

/// The arguments after the program's name, in UTF-8: main's argv on
/// Windows is in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) fail_win32("CommandLineToArgvW");
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return args;
#else
  return {argv + 1, argv + argc};
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes pass as they are, not as text with its line ends turned.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  try {
    return run(arguments(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "zarn: " << error.what() << '\n';
    return 1;
  }
}
