// Small helpers shared by the test programs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hostile_text.h"
#include "platform/process.h"
#include "report_checks.h"

extern char** environ;

/// Puts this test process, and whatever it starts from now on, in a mount
/// namespace of its own where /dev/null and /dev/full are bind-mounted onto
/// themselves. A mount point cannot be renamed onto or unlinked (EBUSY), so a
/// fault that tried to replace a device a test writes to fails in the test
/// instead of replacing the machine's own. True when in force; false where it
/// cannot be: not root, or threads already share the process's file system.
inline bool keep_devices_private() {
  static const bool in_force = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* device : {"/dev/null", "/dev/full"})
      if (::mount(device, device, nullptr, MS_BIND, nullptr) != 0) return false;
    return true;
  }();
  return in_force;
}

/// A command whose output the test reads: stdin is /dev/null, stdout and
/// stderr are piped.
inline Command captured_command(std::string program, std::vector<std::string> args = {}) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return command;
}

/// Descriptors above 2 that this process has open without close-on-exec,
/// in ascending order: what any child of ours inherits whatever we do.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

/// How a command run to its end went.
struct FinishedRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs `command` with `input` on its stdin (when piped) until it ends, or
/// kills it after `limit`.
inline FinishedRun run_to_end(const Command& command, std::string_view input = {},
                              std::chrono::seconds limit = std::chrono::seconds(120)) {
  Child child = spawn(command);
  RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + limit;
  CapturedRun run = capture_child(child, input, limits);
  return {exit_code(run.end.wait_status), std::move(run.out), std::move(run.err), run.end.timed_out};
}

/// The whole content of a file, or what of it could be read: empty when it
/// cannot be opened.
inline std::string read_whole_file(const std::filesystem::path& path) {
  // Not a stream: a /proc file of a process that exits while it is read
  // fails the read (ESRCH), which std::filebuf turns into an exception.
  std::string text;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == -1 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

/// Processes other than this one whose environment holds one of `entries`
/// ("HOME=/some/dir") exactly, or an entry starting with one of `prefixes`,
/// or whose command line has an argument starting with one of
/// `argument_prefixes` (a daemon that cleared its environment still names
/// its home), as "<pid> <command line>". Whatever their executable: a tool's
/// leftover `sleep` counts as much as the tool. Zombies show an empty
/// environment and command line and are not found.
inline std::vector<std::string> processes_with_environment(const std::set<std::string>& entries,
                                                           const std::set<std::string>& prefixes = {},
                                                           const std::set<std::string>& argument_prefixes = {}) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(name) == ::getpid()) continue;
    std::filesystem::path dir = std::filesystem::path("/proc") / name;
    std::string environment = read_whole_file(dir / "environ");
    bool matches = false;
    for (std::size_t start = 0; start < environment.size() && !matches;) {
      std::size_t end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      std::string variable = environment.substr(start, end - start);
      if (entries.count(variable) != 0) matches = true;
      for (const std::string& prefix : prefixes)
        if (variable.starts_with(prefix)) matches = true;
      start = end + 1;
    }
    std::string command_line = read_whole_file(dir / "cmdline");
    for (std::size_t start = 0; start < command_line.size() && !matches;) {
      std::size_t end = command_line.find('\0', start);
      if (end == std::string::npos) end = command_line.size();
      for (const std::string& prefix : argument_prefixes)
        if (std::string_view(command_line).substr(start, end - start).starts_with(prefix)) matches = true;
      start = end + 1;
    }
    if (!matches) continue;
    for (char& c : command_line)
      if (c == '\0') c = ' ';
    found.push_back(name + " " + command_line);
  }
  ::closedir(proc);
  return found;
}

/// SIGKILLs the processes processes_with_environment found, so that a test
/// that caught a leftover does not leave it running.
inline void kill_listed_processes(const std::vector<std::string>& listed) {
  for (const std::string& line : listed) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
}

/// Where a watched program's standard output goes.
enum class ProgramOutput {
  capture,      ///< A pipe the test reads to its end.
  closed_pipe,  ///< A pipe whose read end is closed before the program starts.
  full_device,  ///< /dev/full: every write fails with ENOSPC.
  full_pipe,    ///< A pipe, full before the program starts, that nobody reads.
};

inline void PrintTo(ProgramOutput output, std::ostream* os) {
  *os << (output == ProgramOutput::capture       ? "capture"
          : output == ProgramOutput::closed_pipe ? "closed_pipe"
          : output == ProgramOutput::full_pipe   ? "full_pipe"
                                                 : "dev_full");
}

/// How run_watched starts a program.
struct WatchedLaunch {
  std::vector<std::string> argv;  ///< argv[0] is the absolute path of the executable.
  /// Variables set over our own environment.
  std::vector<std::pair<std::string, std::string>> set_env;
  /// Variables removed from it (before `set_env` applies).
  std::vector<std::string> unset_env;
  std::filesystem::path cwd;  ///< Empty: ours.
  ProgramOutput output = ProgramOutput::capture;
  /// stdin: /dev/null, or a pipe whose write end we hold open (and never
  /// write) until the program has exited, so that it differs from /dev/null.
  bool stdin_open_pipe = false;
  /// Past this the program is killed (SIGKILL) and reported as such.
  std::chrono::seconds limit{120};
  /// Signals the program starts with ignored (SIG_IGN) instead of at their
  /// default, as `nohup` or a shell's background job leaves them.
  std::vector<int> ignored_signals;
  /// Runs on this thread once the program has started; `exited` tells
  /// whether it has already exited (it is not reaped before this returns, so
  /// signalling `pid` while `exited()` is false is safe).
  std::function<void(pid_t pid, const std::function<bool()>& exited)> while_running;
  /// Runs the moment the program has been reaped, before anything else:
  /// what it left running is seen before it has any time to go away.
  std::function<void()> at_exit;
};

/// How a watched program ended.
struct WatchedExit {
  int status = 0;                ///< The raw wait status.
  bool killed_at_limit = false;  ///< It was still running at `limit`.
  std::string out;               ///< Its stdout, when captured.
  std::string err;               ///< Its stderr.
  std::chrono::duration<double> elapsed{};
  long max_rss_kib = 0;  ///< Its peak resident memory (wait4).
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

/// Starts the program in a process group of its own, so that whatever it or
/// its children signal with kill(0, ...) never reaches the test, and with
/// default signal dispositions (but `ignored_signals`) and no blocked
/// signal, as a shell would.
/// Without sanitizers, its address space is capped at 1 GiB: a program that
/// reads without bound fails instead of taking the machine's memory.
inline WatchedExit run_watched(const WatchedLaunch& launch) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [set_name, value] : launch.set_env) replaced |= set_name == name;
    for (const std::string& unset_name : launch.unset_env) replaced |= unset_name == name;
    if (!replaced) env_strings.push_back(text);
  }
  for (const auto& [name, value] : launch.set_env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = launch.argv;
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = launch.cwd.string();
  const std::vector<int>& ignored_signals = launch.ignored_signals;

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int out_target = -1;
  auto make_pipe = [](int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  };
  if (launch.output == ProgramOutput::full_device) {
    out_target = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else {
    make_pipe(out_pipe);
    out_target = out_pipe[1];
    if (launch.output == ProgramOutput::closed_pipe) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    if (launch.output == ProgramOutput::full_pipe) {
      // As small as a pipe gets, then filled: the program's first write waits.
      ::fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
      const int flags = ::fcntl(out_pipe[1], F_GETFL);
      ::fcntl(out_pipe[1], F_SETFL, flags | O_NONBLOCK);
      const std::string filler(4096, '.');
      while (::write(out_pipe[1], filler.data(), filler.size()) > 0) {
      }
      ::fcntl(out_pipe[1], F_SETFL, flags);
    }
  }
  make_pipe(err_pipe);
  int in_source = -1;
  if (launch.stdin_open_pipe) {
    make_pipe(in_pipe);
    in_source = in_pipe[0];
  } else {
    in_source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  rlimit address_space{1L << 30, 1L << 30};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  bool cap_memory = false;  // the sanitizers reserve far more address space
#else
  bool cap_memory = true;
#endif

  auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    for (int sig : ignored_signals) ::sigaction(sig, &ignore_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cap_memory) ::setrlimit(RLIMIT_AS, &address_space);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in_source, 0);
    ::dup2(out_target, 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_target);
  ::close(err_pipe[1]);
  ::close(in_source);

  WatchedExit result;
  // Both outputs are read on a thread of their own while the program runs,
  // so that a program writing a large report never blocks on us.
  std::atomic<bool> program_gone = false;
  // Held open, never read, until the program has gone.
  Fd unread(launch.output == ProgramOutput::full_pipe ? std::exchange(out_pipe[0], -1) : -1);
  std::thread reader([&] {
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (fds[0] != -1 || fds[1] != -1) {
      // Something the program left behind may hold our pipes open.
      if (program_gone && !give_up) give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (give_up && std::chrono::steady_clock::now() > *give_up) break;
      pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(polled, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (polled[i].revents == 0) continue;
        char buffer[65536];
        ssize_t got = ::read(fds[i], buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    for (int fd : fds)
      if (fd != -1) ::close(fd);
  });

  int exited_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto has_exited = [exited_fd, pid] {
    if (exited_fd == -1) {  // no pidfd: ask without reaping
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }
    pollfd polled{exited_fd, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0;
  };
  if (launch.while_running) launch.while_running(pid, has_exited);
  auto deadline = started + launch.limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (has_exited()) break;
    pollfd polled{exited_fd, POLLIN, 0};
    if (exited_fd == -1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (::poll(&polled, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
      break;
    }
  }
  if (!has_exited()) {
    ::kill(pid, SIGKILL);
    result.killed_at_limit = true;
  }
  rusage usage{};
  while (::wait4(pid, &result.status, 0, &usage) == -1 && errno == EINTR) {
  }
  result.elapsed = std::chrono::steady_clock::now() - started;
  result.max_rss_kib = usage.ru_maxrss;
  if (launch.at_exit) launch.at_exit();
  program_gone = true;
  reader.join();
  if (exited_fd != -1) ::close(exited_fd);
  if (in_pipe[1] != -1) ::close(in_pipe[1]);
  return result;
}

/// Waits until the file at `path` has a line starting with `word` and a
/// space, the program has exited, or `limit` has passed; true in the first case.
inline bool wait_for_line_starting(const std::filesystem::path& path, const std::string& word,
                                   const std::function<bool()>& exited,
                                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !exited()) {
    std::string text = "\n" + read_whole_file(path);
    if (text.find("\n" + word + " ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// The state letter of /proc/<pid>/stat ('R', 'S', 'T' for stopped, 'Z'
/// ...), or 0 when there is no such process.
inline char process_state(pid_t pid) {
  std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold anything, ')' included.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

/// Makes `levels` directories named `name`, each inside the one before,
/// below the directory `top`, by descriptors, so the innermost may lie
/// deeper than a path can name; the innermost, open (empty on failure).
inline Fd make_nested_directories(const std::string& top, const std::string& name, int levels) {
  Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; dir && level < levels; ++level) {
    if (::mkdirat(dir.get(), name.c_str(), 0755) == -1) return Fd();
    dir = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}
