#include "platform/process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "platform/cgroup.h"
#include "platform/ownership_notes.h"
#include "platform/system_error.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long the processes of a set that was killed may take to be gone.
constexpr auto kSetEndBound = 10s;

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

/// The child's end of one standard stream: a pipe end it gets on that
/// number (the parent keeps the other end in `parent_end`), or nothing for a
/// stream that is inherited or on /dev/null. The parent must keep it open
/// until the child has been started.
Fd child_end_of(int target, Wiring wiring, Fd& parent_end) {
  if (wiring != Wiring::pipe) return Fd();
  Pipe pipe = make_pipe();
  bool child_reads = target == STDIN_FILENO;
  parent_end = std::move(child_reads ? pipe.write_end : pipe.read_end);
  return std::move(child_reads ? pipe.read_end : pipe.write_end);
}

/// The file action that puts one standard stream in place.
void add_stream_action(SpawnSetup& setup, int target, Wiring wiring, const Fd& child_end) {
  if (wiring == Wiring::null_device)
    check_spawn(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                 target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
                "posix_spawn_file_actions_addopen");
  // dup2 onto the standard number clears close-on-exec there; every other
  // copy of the pipe closes at exec.
  if (wiring == Wiring::pipe)
    check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target),
                "posix_spawn_file_actions_adddup2");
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
  note_released(Owned::process_group, std::to_string(pid));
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

/// Reaps an inherited orphan that has exited or been killed. Called with
/// g_children_lock held.
void reap_orphan(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

/// What one pass over the inherited orphans did.
struct SweepPass {
  bool changed = false;        ///< It reaped or killed some: their children may be ours now.
  std::vector<pid_t> doomed;   ///< Those `doomed` picked that were alive, now killed and reaped.
};

/// One pass over the inherited orphans: reaps those that have exited, and
/// kills and reaps those `doomed` picks. Each of those is stopped first, all
/// of them before any is killed, so that none forks while the others are
/// looked at; then its process group is killed with it, which takes a child
/// it forked before it stopped, and whatever the group forks meanwhile.
template <typename Predicate>
SweepPass sweep_orphans(Predicate doomed) {
  SweepPass pass;
  for (pid_t pid : reaped_children()) {
    std::lock_guard guard(g_children_lock);
    if (g_owned.contains(pid)) continue;
    char state = process_state_and_parent(pid).first;
    if (state == 0) continue;
    if (state == 'Z') {
      reap_orphan(pid);
      pass.changed = true;
    } else if (doomed(pid)) {
      ::kill(pid, SIGSTOP);  // ours until reaped: the pid cannot have been reused
      pass.doomed.push_back(pid);
    }
  }
  for (pid_t pid : pass.doomed) {
    std::lock_guard guard(g_children_lock);
    siginfo_t info{};
    // Reaped by another sweep meanwhile: the pid may name another process now.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) continue;
    // The group cannot be reused while its member is unreaped; ours is never killed.
    pid_t group = ::getpgid(pid);
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_orphan(pid);
    pass.changed = true;
  }
  return pass;
}

/// How long the orphans a sweep dooms are pursued: each pass kills those it
/// finds, but a chain that forks and exits without end (in a new group each
/// time) may hand it new ones after every pass.
constexpr auto kSweepBound = 10s;

bool fired(int interrupt_fd) {
  pollfd polled{interrupt_fd, POLLIN, 0};
  return interrupt_fd >= 0 && ::poll(&polled, 1, 0) > 0;
}

/// Passes until one finds nothing to reap or kill (the set of orphans is
/// then still), the bound or an interruption; the doomed still alive then.
template <typename Predicate>
std::vector<pid_t> end_orphans(Predicate doomed, int interrupt_fd) {
  auto deadline = Clock::now() + kSweepBound;
  for (;;) {
    if (!sweep_orphans(doomed).changed) return {};
    if (Clock::now() >= deadline || fired(interrupt_fd)) break;
  }
  std::vector<pid_t> left;
  for (pid_t pid : reaped_children()) {
    std::lock_guard guard(g_children_lock);
    char state = process_state_and_parent(pid).first;
    if (!g_owned.contains(pid) && state != 0 && state != 'Z' && doomed(pid)) left.push_back(pid);
  }
  return left;
}

/// Makes a child just started owned; with no slot left for its group,
/// kills and reaps it instead and throws. Called with g_children_lock held,
/// in the same holding as the start, so no orphan sweep can take its exit.
void take_ownership(Child& child) {
  g_owned.insert(child.pid);
  if (remember_group(child.pid)) {
    note_owned(Owned::process_group, std::to_string(child.pid));
    return;
  }
  g_owned.erase(child.pid);
  // Its own pid, not its group: a cloned child may not have made one yet.
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) == -1 && errno == EINTR) {
  }
  child.pid = -1;
  throw_errno(EAGAIN, "too many child processes at once");
}

/// Everything a child needs up to its exec, made before it starts: the
/// child of a clone may not allocate, since another thread may have held
/// the allocator's lock at that moment.
struct Launch {
  std::array<Wiring, 3> wiring{};
  std::array<Fd, 3> child_ends;  ///< Pipe ends the child gets on 0-2.
  std::vector<std::string> argv_strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::optional<int> nice;
};

void start_by_posix_spawn(Launch& launch, Child& child) {
  SpawnSetup setup;
  set_attributes(setup.attributes);
  for (int target = 0; target <= 2; ++target)
    add_stream_action(setup, target, launch.wiring[target], launch.child_ends[target]);
  {
    std::lock_guard guard(g_children_lock);
    check_spawn(posix_spawn(&child.pid, launch.argv[0], &setup.actions, &setup.attributes, launch.argv.data(),
                            launch.envp.data()),
                "posix_spawn");
    take_ownership(child);
  }
  child.exit_notice = open_exit_notice(child.pid);
  // posix_spawn has no attribute for it: the child has exec'd but, having
  // had no input yet, has done little.
  if (launch.nice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid), *launch.nice);
}

/// In the child of a clone, up to its exec: what posix_spawn's attributes
/// and file actions do on the other path. Async-signal-safe calls only.
/// An exec that fails sends its errno back on `error_pipe`. Not
/// instrumented: it may run on a stack in our frame, whose shadow the
/// address sanitizer would be left to believe.
__attribute__((no_sanitize("address"))) [[noreturn]] void become_child(const Launch& launch, int error_pipe) {
  ::setpgid(0, 0);
  if (launch.nice) ::setpriority(PRIO_PROCESS, 0, *launch.nice);
  // Our handlers are not the child's: a signal before the exec would run
  // them here. SIGPIPE, which we ignore, goes back to its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current{};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!handled && sig != SIGPIPE) continue;
    struct sigaction by_default{};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  for (int target = 0; target <= 2 && error == 0; ++target) {
    int fd = launch.child_ends[target].get();
    if (launch.wiring[target] == Wiring::inherit) continue;
    if (launch.wiring[target] == Wiring::null_device)
      fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd == -1) {
      error = errno;
    } else if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    } else if (::dup2(fd, target) == -1) {
      error = errno;
    } else if (launch.wiring[target] == Wiring::null_device) {
      ::close(fd);
    }
  }
  if (error == 0) {
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    error = errno;
  }
  [[maybe_unused]] ssize_t ignored = ::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

#if defined(__x86_64__)
// clone3 with a stack for the child, which starts by calling `child(arg)`
// there and never returns. The C library has no such wrapper, and a child
// that shares our memory cannot return through syscall()'s frame. Returns
// the pid, or -errno.
extern "C" long stream_hook_race_clone3_on_stack(clone_args* args, std::size_t size, void (*child)(void*),
                                                 void* arg);
asm(R"(
  .text
  .p2align 4
  .globl stream_hook_race_clone3_on_stack
  .hidden stream_hook_race_clone3_on_stack
  .type stream_hook_race_clone3_on_stack, @function
stream_hook_race_clone3_on_stack:
  .cfi_startproc
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jz 1f
  ret
1:
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %r9, %rdi
  call *%r8
  mov $231, %eax
  mov $127, %edi
  syscall
  hlt
  .cfi_endproc
  .size stream_hook_race_clone3_on_stack, .-stream_hook_race_clone3_on_stack
)");
constexpr bool kCloneSharesMemory = true;
#else
constexpr bool kCloneSharesMemory = false;
#endif

template <typename Then>
[[noreturn]] void run_in_child(void* then) {
  (*static_cast<Then*>(then))();
  ::_exit(127);
}

/// The child's own stack while it shares our memory; our thread waits for
/// its exec, so this can live in our frame. Generous: the C library's
/// calls up to the exec are all the child makes.
constexpr std::size_t kChildStackSize = 64 * 1024;

/// clone3 into the cgroup open at `cgroup_fd`: the child is in the cgroup
/// from its first instruction, so nothing it starts can be missed. `then`
/// runs in the child and never returns. Where the trampoline exists the
/// child shares our memory until its exec and this thread waits for it
/// (as posix_spawn does; copying the page tables of a program with many
/// threads made every start cost milliseconds of system time); elsewhere
/// it is fork-like. Returns the pid, and the pidfd in `pidfd` where asked
/// for; -1 and errno on failure.
template <typename Then>
pid_t clone_into(int cgroup_fd, int* pidfd, Then then) {
  clone_args args{};
  args.flags = CLONE_INTO_CGROUP;
  if (pidfd != nullptr) {
    args.flags |= CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  }
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  // Blocked until the child has put its handlers back to default: a
  // signal before that would run our handler in the child.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  int error = 0;
  if constexpr (kCloneSharesMemory) {
    alignas(16) std::array<std::byte, kChildStackSize> stack;
    args.flags |= CLONE_VM | CLONE_VFORK;
    args.stack = reinterpret_cast<std::uint64_t>(stack.data());
    args.stack_size = stack.size();
    long result = stream_hook_race_clone3_on_stack(&args, sizeof args, &run_in_child<Then>, &then);
    if (result < 0) {
      error = static_cast<int>(-result);
    } else {
      pid = static_cast<pid_t>(result);
    }
  } else {
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    if (pid == 0) run_in_child<Then>(&then);
    error = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

void start_in_cgroup(Launch& launch, int cgroup_fd, Child& child) {
  Pipe exec_error = make_pipe();  // closes at a successful exec
  int pidfd = -1;
#ifdef PROCESS_NO_PIDFD
  int* wanted_pidfd = nullptr;
#else
  int* wanted_pidfd = &pidfd;
#endif
  {
    std::lock_guard guard(g_children_lock);
    pid_t pid = clone_into(cgroup_fd, wanted_pidfd, [&] { become_child(launch, exec_error.write_end.get()); });
    if (pid == -1) throw_errno(errno, "clone3");
    child.pid = pid;
    child.exit_notice = Fd(pidfd);
    take_ownership(child);
  }
  exec_error.write_end.close();
  // Returns once the child has exec'd or failed to (and so has led its own
  // group), as posix_spawn does.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_error.read_end.get(), &error, sizeof error);
  } while (got == -1 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    end_child(child);
    throw_errno(error, "execve");
  }
}

/// Starts the command, into the cgroup open at `cgroup` when given.
Child start_child(const Command& command, const Fd* cgroup) {
  Child child;
  Launch launch;
  launch.wiring = {command.stdin_wiring, command.stdout_wiring, command.stderr_wiring};
  // The child's ends stay open here only until it has started.
  launch.child_ends[0] = child_end_of(STDIN_FILENO, launch.wiring[0], child.in);
  launch.child_ends[1] = child_end_of(STDOUT_FILENO, launch.wiring[1], child.out);
  launch.child_ends[2] = child_end_of(STDERR_FILENO, launch.wiring[2], child.err);
  launch.argv_strings.push_back(command.program);
  launch.argv_strings.insert(launch.argv_strings.end(), command.args.begin(), command.args.end());
  launch.argv = pointers_to(launch.argv_strings);
  launch.env_strings = build_environment(command);
  launch.envp = pointers_to(launch.env_strings);
  launch.nice = command.nice;
  if (cgroup != nullptr) {
    start_in_cgroup(launch, cgroup->get(), child);
  } else {
    start_by_posix_spawn(launch, child);
  }
  return child;
}

/// Reaps every inherited orphan that has exited.
void reap_exited_orphans() {
  sweep_orphans([](pid_t) { return false; });
}

/// The inherited orphans in the cgroup, each as a pidfd, which names that
/// process whatever becomes of its pid; none without pidfds.
std::vector<Fd> inherited_orphans_in(const std::string& cgroup) {
  std::vector<Fd> orphans;
  std::vector<pid_t> ours = reaped_children();
  std::sort(ours.begin(), ours.end());
  for (pid_t pid : cgroup_members(cgroup)) {
    if (!std::binary_search(ours.begin(), ours.end(), pid)) continue;
    std::lock_guard guard(g_children_lock);
    if (g_owned.contains(pid)) continue;  // its handle reaps it
    if (Fd orphan = open_exit_notice(pid)) orphans.push_back(std::move(orphan));
  }
  return orphans;
}

/// Reaps the orphans once they have exited, until `deadline` or an
/// interruption; those still there are left to a later sweep.
void reap_when_exited(std::vector<Fd>& orphans, Clock::time_point deadline, int interrupt_fd) {
  while (!orphans.empty()) {
    std::vector<pollfd> polled;
    for (const Fd& orphan : orphans) polled.push_back({orphan.get(), POLLIN, 0});
    polled.push_back({interrupt_fd, POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (ready == 0 || polled.back().revents != 0) return;
    if (ready == -1 && errno != EINTR) return;
    for (std::size_t i = orphans.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      siginfo_t info{};
      {
        std::lock_guard guard(g_children_lock);
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(orphans[i].get()), &info, WEXITED | WNOHANG);
      }
      orphans.erase(orphans.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Where the sets' cgroups go: one cgroup of this process's own below the
// cgroup it runs in, the sets' below that, so that one sweep finds them
// all and a kill of it reaches every set. Below our own cgroup is where a
// delegated subtree (a systemd user unit) lets us make them; with no
// controller enabled there, a process may live beside cgroups of its own.
struct SetHome {
  std::string parent;     ///< Empty where sets cannot have cgroups.
  std::string ownership;  ///< What process_ownership() says.
  std::atomic<std::uint64_t> next_set{0};

  SetHome() {
    std::string why_not = choose_parent();
    ownership = parent.empty() ? "process groups and environment matching (" + why_not + ")"
                               : "a cgroup per process set, under " + parent;
  }
  SetHome(const SetHome&) = delete;
  SetHome& operator=(const SetHome&) = delete;
  // For programs that end without end_all_process_sets (the tests).
  ~SetHome() {
    if (!parent.empty()) remove_cgroup(parent);
  }

 private:
  std::string choose_parent();
};

// The home's cgroup.kill, for a signal handler, which may not allocate.
std::atomic<int> g_kill_sets_fd{-1};
std::atomic<bool> g_set_home_made{false};

/// 0 when a child can be cloned into the cgroup at `path`, else the errno.
int probe_clone_into(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  std::lock_guard guard(g_children_lock);  // keeps the orphan sweep from its exit
  pid_t pid = clone_into(dir.get(), nullptr, [] { ::_exit(0); });
  if (pid == -1) return errno;
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return 0;
}

/// Removes what programs like this one left when they were killed before
/// they could: "stream_hook_race.<pid>" cgroups whose process is gone. Only
/// empty ones go (rmdir refuses the rest), and nothing in them is killed:
/// in another pid namespace that pid may be a living program's.
void remove_stale_homes(const std::string& directory) {
  const std::string prefix = "stream_hook_race.";
  for (const std::string& path : child_cgroups(directory)) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::string digits = name.substr(std::min(name.size(), prefix.size()));
    if (!name.starts_with(prefix) || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid != ::getpid() && ::kill(pid, 0) == -1 && errno == ESRCH) remove_cgroup(path);
  }
}

std::string SetHome::choose_parent() {
  // Lets the tests see this process as it runs where no cgroup can be used.
  if (const char* off = std::getenv("STREAM_HOOK_RACE_NO_CGROUPS"); off != nullptr && *off != '\0')
    return "cgroups turned off by STREAM_HOOK_RACE_NO_CGROUPS";
#if defined(__SANITIZE_THREAD__)
  // Its runtime follows fork, not a raw clone3: the child's calls up to its
  // exec would run on the parent's copied, possibly locked, state.
  return "ThreadSanitizer cannot follow a child cloned by clone3";
#endif
  CgroupPlace place = own_cgroup_directory();
  if (place.directory.empty()) return place.why_not;
  remove_stale_homes(place.directory);
  std::string home = place.directory + "/stream_hook_race." + std::to_string(::getpid());
  // EEXIST: left by an earlier process with our pid that was killed.
  if (int error = make_cgroup(home); error != 0 && error != EEXIST)
    return "cannot make a cgroup in " + place.directory + ": " + describe(error);
  if (int error = probe_clone_into(home); error != 0) {
    remove_cgroup(home);
    return "no clone3 into a cgroup: " + describe(error);
  }
  parent = home;
  note_owned(Owned::cgroup, home);
  g_kill_sets_fd = ::open((home + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  return {};
}

SetHome& set_home() {
  static SetHome home;
  g_set_home_made = true;
  return home;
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

ProcessSet::ProcessSet(ProcessSet&& other) noexcept
    : cgroup(std::exchange(other.cgroup, {})),
      cgroup_dir(std::move(other.cgroup_dir)),
      marker(std::exchange(other.marker, {})),
      interrupt_fd(other.interrupt_fd) {}

ProcessSet& ProcessSet::operator=(ProcessSet&& other) noexcept {
  if (this != &other) {
    end_process_set(*this);
    cgroup = std::exchange(other.cgroup, {});
    cgroup_dir = std::move(other.cgroup_dir);
    marker = std::exchange(other.marker, {});
    interrupt_fd = other.interrupt_fd;
  }
  return *this;
}

ProcessSet::~ProcessSet() { end_process_set(*this); }

ProcessSet open_process_set(std::string marker, int interrupt_fd, SetTracking tracking) {
  ProcessSet set;
  set.interrupt_fd = interrupt_fd;
  // Kept even where a cgroup tracks the set: a process that may leave its
  // cgroup (a root one) is still known by its environment.
  set.marker = std::move(marker);
  SetHome& home = set_home();
  if (tracking == SetTracking::best && !home.parent.empty()) {
    std::string path = home.parent + "/set." + std::to_string(home.next_set++);
    int error = make_cgroup(path);
    if (error == ENOENT && make_cgroup(home.parent) == 0) error = make_cgroup(path);  // swept meanwhile
    Fd dir(error == 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (dir) {
      set.cgroup = std::move(path);
      set.cgroup_dir = std::move(dir);
      return set;
    }
    if (error == 0) remove_cgroup(path);
  }
  // No cgroup for this one (a limit on cgroups, say): known by environment alone.
  return set;
}

void end_process_set(ProcessSet& set) {
  if (!set.cgroup.empty()) {
    set.cgroup_dir.close();
    // Taken before the kill, while they are still in the set: once dead
    // they have left it, yet wait to be reaped by us.
    std::vector<Fd> orphans = inherited_orphans_in(set.cgroup);
    kill_cgroup(set.cgroup);
    auto deadline = Clock::now() + kSetEndBound;
    wait_cgroup_empty(set.cgroup, deadline, set.interrupt_fd);
    reap_when_exited(orphans, deadline, set.interrupt_fd);
    // Others that have exited meanwhile, this set's or not.
    reap_exited_orphans();
    // Still busy only when the wait was cut short: end_all_process_sets
    // removes it then.
    remove_cgroup(set.cgroup);
    set.cgroup.clear();
  }
  // Also after a cgroup's end: what left the cgroup (as root may) and kept
  // its environment is ended with the set all the same.
  if (!set.marker.empty()) end_orphans_with(std::exchange(set.marker, {}), set.interrupt_fd);
}

std::string_view process_ownership() { return set_home().ownership; }

void end_all_process_sets() {
  if (!g_set_home_made) return;
  const std::string& parent = set_home().parent;
  if (parent.empty()) return;
  std::vector<std::string> sets = child_cgroups(parent);
  for (const std::string& set : sets) kill_cgroup(set);
  auto deadline = Clock::now() + kSetEndBound;
  for (const std::string& set : sets) {
    wait_cgroup_empty(set, deadline, -1);
    remove_cgroup(set);
  }
  reap_exited_orphans();
  if (remove_cgroup(parent)) note_released(Owned::cgroup, parent);
}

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

Child spawn(const Command& command) { return start_child(command, nullptr); }

Child spawn(const Command& command, ProcessSet& set) {
  return start_child(command, set.cgroup_dir ? &set.cgroup_dir : nullptr);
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

bool pause_for(std::chrono::nanoseconds duration, int interrupt_fd) {
  auto until = Clock::now() + duration;
  for (;;) {
    // ppoll, not poll: a hook delay of 750 us must not become 1 ms.
    auto left = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(until - Clock::now()));
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
    pollfd polled{interrupt_fd, POLLIN, 0};
    int ready = ::ppoll(&polled, 1, &timeout, nullptr);
    if (ready > 0) return false;
    if (ready == -1 && errno != EINTR) throw_errno(errno, "ppoll");
    if (Clock::now() >= until) return true;
  }
}

int set_group_nice(const Child& child, int nice) {
  if (child.pid <= 0 || child.wait_status) return ESRCH;
  return ::setpriority(PRIO_PGRP, static_cast<id_t>(child.pid), nice) == 0 ? 0 : errno;
}

std::vector<pid_t> end_orphans_with(std::string_view entry, int interrupt_fd) {
  return end_orphans([&](pid_t pid) { return environment_holds(pid, entry); }, interrupt_fd);
}

std::vector<pid_t> end_all_orphans() {
  return end_orphans([](pid_t) { return true; }, -1);
}

void own_child(pid_t pid) {
  std::lock_guard guard(g_children_lock);
  g_owned.insert(pid);
}

void disown_child(pid_t pid) {
  std::lock_guard guard(g_children_lock);
  g_owned.erase(pid);
}

std::vector<pid_t> kill_processes_with(std::string_view entry) {
  std::vector<pid_t> killed;
  pid_t self = ::getpid();
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    // Held while it is looked at, so a pid reused meanwhile is not the one killed.
    Fd held = open_exit_notice(pid);
    if (!environment_holds(pid, entry)) continue;
    bool sent = held ? ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0) == 0 : ::kill(pid, SIGKILL) == 0;
    if (sent) killed.push_back(pid);
  }
  return killed;
}

void signal_child_groups(int signal) {
  // Nothing in a set outlives a program killed in a hurry.
  if (int kill_sets = g_kill_sets_fd.load(); signal == SIGKILL && kill_sets >= 0)
    [[maybe_unused]] ssize_t ignored = ::write(kill_sets, "1", 1);
  for (const auto& slot : g_groups) {
    pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, signal);
  }
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}
