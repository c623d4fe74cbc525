// zarn stand-in: just enough of the messaging tool for the race program to
// run anywhere. Messages live as files below $QMR_HOME; a message is claimed
// by renaming it out of the inbox before it is printed, so whoever wins the
// rename delivers it, and nobody else can.
//
//   zarn poll <agent> listen [--setup] [--pulse-interval <ms>]
//   zarn send <agent> <sender>          body on stdin
//   zarn hook-check                     {"session_id":"..."} on stdin
//   zarn stop <agent>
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

[[noreturn]] void fail_errno(const std::string& what) { throw ToolError(what + ": " + std::strerror(errno)); }

fs::path qmr_home() {
  if (const char* home = std::getenv("QMR_HOME"); home && *home) return home;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".qmr";
  throw ToolError("neither QMR_HOME nor HOME is set");
}

/// Agent names become directory names; keep them to one plain component.
void check_agent_name(const std::string& agent) {
  bool plain = !agent.empty() && agent != "." && agent != ".." && agent.find('/') == std::string::npos &&
               agent.find('\0') == std::string::npos;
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
  fs::path root = qmr_home() / "zarnery" / agent;
  return {root, root / "inbox", root / "claimed", root / "tmp"};
}

void create_agent_dirs(const AgentDirs& dirs) {
  for (const fs::path& dir : {dirs.inbox, dirs.claimed, dirs.staging}) fs::create_directories(dir);
}

/// Writes a file so that readers see all of it or none of it.
void write_atomically(const fs::path& staging_dir, const fs::path& target, const std::string& text) {
  fs::path temporary = staging_dir / (target.filename().string() + "." + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw ToolError("cannot write " + temporary.string());
  }
  fs::rename(temporary, target);
}

std::string read_all(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_hex(std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  if (!random.read(raw.data(), static_cast<std::streamsize>(bytes))) throw ToolError("cannot read /dev/urandom");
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
  std::snprintf(name, sizeof name, "%020lld-%d-%u.msg", static_cast<long long>(ns), ::getpid(), sequence++);
  return name;
}

bool write_line(int fd, const std::string& body) {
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

/// Claims and prints every waiting message, oldest first. False when the
/// output is gone.
bool deliver_pending(const AgentDirs& dirs, int out_fd) {
  std::vector<fs::path> waiting;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dirs.inbox, error)) waiting.push_back(entry.path());
  std::sort(waiting.begin(), waiting.end());
  for (const fs::path& message : waiting) {
    fs::path mine = dirs.claimed / message.filename();
    // The rename is the claim: exactly one contender succeeds.
    if (::rename(message.c_str(), mine.c_str()) != 0) continue;
    std::ifstream in(mine, std::ios::binary);
    if (!write_line(out_fd, read_all(in))) return false;
  }
  return true;
}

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
    if (rescan && !deliver_pending(dirs, STDOUT_FILENO)) return 1;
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
    if (info.is_object() && info.value("session_id", "") == session_id) return entry.path().filename().string();
  }
  return std::nullopt;
}

/// Never fails the host's hook: every problem goes to stderr, exit is 0.
int hook_check() {
  try {
    nlohmann::json payload = nlohmann::json::parse(read_all(std::cin), nullptr, false);
    std::string session_id;
    if (const char* env = std::getenv("ZARN_SESSION_ID"); env && *env) {
      session_id = env;
    } else if (payload.is_object()) {
      session_id = payload.value("session_id", "");
    }
    if (session_id.empty()) throw ToolError("no session id in ZARN_SESSION_ID or on stdin");
    std::optional<std::string> agent = agent_of_session(session_id);
    if (!agent) throw ToolError("no agent has session " + session_id);
    deliver_pending(agent_dirs(*agent), STDOUT_FILENO);
  } catch (const std::exception& error) {
    std::cerr << "zarn hook-check: " << error.what() << '\n';
  }
  return 0;
}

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

int run(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "poll" && args[2] == "listen")
    return listen(args[1], {args.begin() + 3, args.end()});
  if (args.size() == 3 && args[0] == "send") return send(args[1]);
  if (args.size() == 1 && args[0] == "hook-check") return hook_check();
  if (args.size() == 2 && args[0] == "stop") return stop(args[1]);
  std::cerr << kUsage << '\n';
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    std::cerr << "zarn: " << error.what() << '\n';
    return 1;
  }
}
