#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_set>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const char* call) {
  throw std::system_error(err, std::generic_category(), call);
}

/// Turns a failed libc call (-1 and errno) into an exception.
int check(int result, const char* call) {
  if (result == -1) throw_errno(errno, call);
  return result;
}

/// Turns a failed posix_spawn* call (which returns the error) into an exception.
void check_spawn(int error, const char* call) {
  if (error != 0) throw_errno(error, call);
}

// The children this process owns. Spawning and registering happen under one
// holding of the lock, and so do reaping and unregistering, so the orphan
// sweep (which reaps only what is not registered) can never take an owned
// child's exit, whatever pid reuse does.
std::mutex g_children_lock;
std::unordered_set<pid_t> g_owned;

// The process groups of owned children, for signal handlers, which may
// neither lock nor allocate. A slot holds a group id or 0.
constexpr std::size_t kGroupSlots = 8192;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};

bool remember_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void forget_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

/// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    check_spawn(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw_errno(error, "posix_spawnattr_init");
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

/// A new process group led by the child; default SIGPIPE, nothing blocked.
void set_attributes(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  check_spawn(posix_spawnattr_setsigdefault(&attributes, &defaults), "posix_spawnattr_setsigdefault");
  check_spawn(posix_spawnattr_setsigmask(&attributes, &empty_mask), "posix_spawnattr_setsigmask");
  check_spawn(posix_spawnattr_setpgroup(&attributes, 0), "posix_spawnattr_setpgroup");
  check_spawn(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETPGROUP),
              "posix_spawnattr_setflags");
}

/// Arranges one standard stream of the child. For a pipe, returns the
/// child's end, which the parent must keep open until the spawn is done.
Fd wire_stream(SpawnSetup& setup, int target, Wiring wiring, Fd& parent_end) {
  switch (wiring) {
    case Wiring::inherit:
      return Fd();
    case Wiring::null_device:
      check_spawn(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                   target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
                  "posix_spawn_file_actions_addopen");
      return Fd();
    case Wiring::pipe: {
      Pipe pipe = make_pipe();
      bool child_reads = target == STDIN_FILENO;
      Fd child_end = std::move(child_reads ? pipe.read_end : pipe.write_end);
      parent_end = std::move(child_reads ? pipe.write_end : pipe.read_end);
      // dup2 onto the standard number clears close-on-exec there; every
      // other copy of the pipe closes at exec.
      check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target),
                  "posix_spawn_file_actions_adddup2");
      return child_end;
    }
  }
  return Fd();
}

bool has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) replaced = replaced || has_name(text, name);
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

Fd open_exit_notice([[maybe_unused]] pid_t pid) {
#ifdef PROCESS_NO_PIDFD
  return Fd();
#else
  // Kernels before 5.3, and some sandboxes, have none: waits then poll.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
}

/// Reaps an owned child that has exited or been killed, and forgets it.
int reap_owned(pid_t pid, rusage& usage) {
  // Wait without reaping first, so the lock is never held while a child
  // takes its time to die.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
  std::lock_guard guard(g_children_lock);
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::wait4(pid, &status, 0, &usage);
  } while (reaped == -1 && errno == EINTR);
  forget_group(pid);
  g_owned.erase(pid);
  // Only a bug elsewhere (someone else reaping our child) gets here.
  if (reaped == -1) status = SIGKILL;
  return status;
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// A /proc file whole; empty when it cannot be read. Opened close-on-exec,
/// as every descriptor here: other threads may be spawning meanwhile.
std::string read_small_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  try {
    return read_to_end(file);
  } catch (const std::system_error&) {
    return {};  // the process went away meanwhile
  }
}

/// The state letter and parent of /proc/<pid>/stat; state 0 when gone.
std::pair<char, pid_t> process_state_and_parent(pid_t pid) {
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold anything, ')' included.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return {state, parent};
}

/// The orphans handed to this process as their reaper (and the children the
/// main thread started). The kernel hands orphans to the reaper's first
/// living thread, the main one, so its list is enough however many threads
/// run races.
std::vector<pid_t> reaped_children() {
  std::vector<pid_t> children;
  pid_t self = ::getpid();
  std::string list_path = "/proc/self/task/" + std::to_string(self) + "/children";
  if (::access(list_path.c_str(), R_OK) == 0) {
    std::istringstream list(read_small_file(list_path));
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
    return children;
  }
  // A kernel without the children lists: look at every process.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_state_and_parent(pid).second == self) children.push_back(pid);
  }
  return children;
}

bool environment_holds(pid_t pid, std::string_view entry) {
  std::string environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

/// One pass over the inherited orphans: reaps those that have exited, and
/// kills and reaps those `doomed` picks. True when it killed any (their
/// own children may have become ours meanwhile).
template <typename Predicate>
bool sweep_orphans(Predicate doomed) {
  bool killed = false;
  for (pid_t pid : reaped_children()) {
    std::lock_guard guard(g_children_lock);
    if (g_owned.contains(pid)) continue;
    char state = process_state_and_parent(pid).first;
    if (state == 0) continue;
    if (state != 'Z') {
      if (!doomed(pid)) continue;
      ::kill(pid, SIGKILL);  // ours until reaped: the pid cannot have been reused
      killed = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }
  return killed;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      exit_notice(std::move(other.exit_notice)),
      in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      wait_status(std::exchange(other.wait_status, std::nullopt)),
      usage(other.usage) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end_child(*this);
    pid = std::exchange(other.pid, -1);
    exit_notice = std::move(other.exit_notice);
    in = std::move(other.in);
    out = std::move(other.out);
    err = std::move(other.err);
    wait_status = std::exchange(other.wait_status, std::nullopt);
    usage = other.usage;
  }
  return *this;
}

Child::~Child() { end_child(*this); }

void set_env(Command& command, std::string_view name, std::string_view value) {
  for (auto& [existing, old_value] : command.env) {
    if (existing == name) {
      old_value = value;
      return;
    }
  }
  command.env.emplace_back(name, value);
}

void prepare_process_for_children() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free number, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) ::close(opened);
  }
  // A descendant that leaves its group (setsid) and outlives its parent
  // comes to us instead of init, so it can still be ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

Child spawn(const Command& command) {
  SpawnSetup setup;
  set_attributes(setup.attributes);

  Child child;
  // The child's ends stay open in the parent only until posix_spawn returns.
  Fd child_stdin = wire_stream(setup, STDIN_FILENO, command.stdin_wiring, child.in);
  Fd child_stdout = wire_stream(setup, STDOUT_FILENO, command.stdout_wiring, child.out);
  Fd child_stderr = wire_stream(setup, STDERR_FILENO, command.stderr_wiring, child.err);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<std::string> env_strings = build_environment(command);
  std::vector<char*> envp = pointers_to(env_strings);

  {
    std::lock_guard guard(g_children_lock);
    check_spawn(posix_spawn(&child.pid, command.program.c_str(), &setup.actions, &setup.attributes,
                            argv.data(), envp.data()),
                "posix_spawn");
    g_owned.insert(child.pid);
    if (!remember_group(child.pid)) {
      g_owned.erase(child.pid);
      ::kill(-child.pid, SIGKILL);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) == -1 && errno == EINTR) {
      }
      child.pid = -1;
      throw_errno(EAGAIN, "too many child processes at once");
    }
  }
  child.exit_notice = open_exit_notice(child.pid);
  return child;
}

bool has_exited(Child& child) {
  if (child.wait_status) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    if (errno != EINTR) throw_errno(errno, "waitid");
  }
  return info.si_pid != 0;
}

int end_child(Child& child) {
  if (child.wait_status) return *child.wait_status;
  child.in.close();
  child.out.close();
  child.err.close();
  child.exit_notice.close();
  if (child.pid <= 0) return 0;
  // The leader is not reaped yet, so the group id still names our group.
  ::kill(-child.pid, SIGKILL);
  child.wait_status = reap_owned(child.pid, child.usage);
  return *child.wait_status;
}

RunEnd run_child(Child& child, std::string_view input, const OutputSink& on_out,
                 const OutputSink& on_err, const RunLimits& limits) {
  RunEnd end;
  std::size_t written = 0;
  if (child.in) {
    check(::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK), "fcntl");
    if (input.empty()) child.in.close();
  }
  std::optional<Clock::time_point> outputs_until;  // set once the child has exited
  std::array<char, 65536> buffer;
  auto drain = [&](Fd& fd, const OutputSink& sink) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      if (sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got == 0) {
      fd.close();
    } else if (errno != EINTR && errno != EAGAIN) {
      end.read_error = errno;
      fd.close();
    }
  };
  for (;;) {
    if (!outputs_until && !child.exit_notice && has_exited(child))
      outputs_until = Clock::now() + limits.output_grace;
    if (outputs_until && !child.out && !child.err) break;
    if (outputs_until && Clock::now() >= *outputs_until) break;
    if (!outputs_until && limits.deadline && Clock::now() >= *limits.deadline) {
      end.timed_out = !has_exited(child);
      if (end.timed_out) break;
      outputs_until = Clock::now() + limits.output_grace;
    }

    std::optional<Clock::time_point> wake = outputs_until ? outputs_until : limits.deadline;
    // Without a pidfd the exit can only be noticed by asking now and then.
    if (!outputs_until && !child.exit_notice)
      wake = earliest(wake, Clock::now() + std::chrono::milliseconds(10));
    std::array<pollfd, 5> polled{{
        {child.in.get(), POLLOUT, 0},
        {child.out.get(), POLLIN, 0},
        {child.err.get(), POLLIN, 0},
        {outputs_until ? -1 : child.exit_notice.get(), POLLIN, 0},
        {limits.interrupt_fd, POLLIN, 0},
    }};
    if (::poll(polled.data(), polled.size(), poll_timeout(wake)) == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (polled[4].revents != 0) {
      end.interrupted = true;
      break;
    }
    if (polled[3].revents != 0) outputs_until = Clock::now() + limits.output_grace;
    if (polled[0].revents != 0) {
      ssize_t n = ::write(child.in.get(), input.data() + written, input.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) child.in.close();
      } else if (errno != EINTR && errno != EAGAIN) {
        end.write_error = errno;
        child.in.close();
      }
    }
    if (polled[1].revents != 0) drain(child.out, on_out);
    if (polled[2].revents != 0) drain(child.err, on_err);
  }
  end.wait_status = end_child(child);
  return end;
}

CapturedRun capture_child(Child& child, std::string_view input, const RunLimits& limits) {
  CapturedRun run;
  run.end = run_child(
      child, input, [&](std::string_view bytes) { run.out.append(bytes); },
      [&](std::string_view bytes) { run.err.append(bytes); }, limits);
  return run;
}

bool pause_for(std::chrono::milliseconds duration, int interrupt_fd) {
  auto until = Clock::now() + duration;
  for (;;) {
    pollfd polled{interrupt_fd, POLLIN, 0};
    int ready = ::poll(&polled, 1, poll_timeout(until));
    if (ready > 0) return false;
    if (ready == -1 && errno != EINTR) throw_errno(errno, "poll");
    if (Clock::now() >= until) return true;
  }
}

void end_orphans_with(std::string_view entry) {
  for (int round = 0; round < 100; ++round)
    if (!sweep_orphans([&](pid_t pid) { return environment_holds(pid, entry); })) return;
}

void end_all_orphans() {
  for (int round = 0; round < 100; ++round)
    if (!sweep_orphans([](pid_t) { return true; })) return;
}

void signal_child_groups(int signal) {
  for (const auto& slot : g_groups) {
    pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, signal);
  }
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}
