// Starting a child by clone3, straight into a cgroup where asked, with the
// trampoline it starts on and what it does, async-signal-safely, up to its exec.

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace {

/// In the child of a clone, up to its exec: what posix_spawn's attributes
/// and file actions do on the other path. Async-signal-safe calls only.
/// Where a child that cannot exec leaves its errno: in our memory, which it
/// shares while we wait for its exec, or else on a pipe.
struct ExecErrorTo {
  int pipe = -1;
  volatile int* shared = nullptr;
};

__attribute__((no_sanitize("address"))) [[noreturn]] void fail_before_exec(ExecErrorTo to, int error) {
  if (to.shared != nullptr) {
    *to.shared = error;
  } else {
    [[maybe_unused]] ssize_t ignored = ::write(to.pipe, &error, sizeof error);
  }
  ::_exit(127);
}

/// An exec that fails leaves its errno where `error_to` says. Not
/// instrumented: it may run on a stack in our frame, whose shadow the
/// address sanitizer would be left to believe.
__attribute__((no_sanitize("address"))) [[noreturn]] void become_child(const Launch& launch, ExecErrorTo error_to) {
  // Sharing our table until here: a table of its own now, copied from the
  // low numbers only, where its streams wait in their slots. Nothing may
  // change in the table before this.
  if (launch.small_table_limit > 0 &&
      ::syscall(SYS_close_range, launch.small_table_limit, ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
      ::unshare(CLONE_FILES) != 0)
    fail_before_exec(error_to, errno);
  ::setpgid(0, 0);
  if (launch.nice) ::setpriority(PRIO_PROCESS, 0, *launch.nice);
  // Our handlers are not the child's: a signal before the exec would run
  // them here. SIGPIPE, which we ignore, goes back to its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!handled && sig != SIGPIPE) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  for (int target = 0; target <= 2 && error == 0; ++target) {
    int fd = launch.small_table_limit > 0 ? launch.slots[target] : launch.child_ends[target].get();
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
  if (error == 0 && launch.small_table_limit > 0) close_all_but_inherited(launch.small_table_limit);
  if (error == 0 && launch.hold_file_calls != nullptr) error = hold_file_calls_before_exec(*launch.hold_file_calls);
  if (error == 0) {
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    error = errno;
  }
  fail_before_exec(error_to, error);
}

#if defined(__x86_64__)
// clone3 with a stack for the child, which starts by calling `child(arg)`
// there and never returns. The C library has no such wrapper, and a child
// that shares our memory cannot return through syscall()'s frame. Returns
// the pid, or -errno.
extern "C" long stream_hook_race_clone3_on_stack(clone_args* args, std::size_t size, void (*child)(void*), void* arg);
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

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime follows a child through its own fork only. The
// child of a raw clone3 runs the runtime's interceptors on the parent's
// state: shared, where it shares our memory, so that its sigaction to the
// default rewrites the runtime's table of our handlers, and the program's
// interruption signals are dropped from then on; copied mid-use (its locks
// possibly held) where it does not. Its sets have no cgroups (see
// process_set.cc), so a fork starts the child where a clone3 would.
constexpr bool kStartByFork = true;
#else
constexpr bool kStartByFork = false;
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
/// it is fork-like. Under ThreadSanitizer it is a fork, with no cgroup and
/// no pidfd. Returns the pid, and the pidfd in `pidfd` where asked for and
/// made; -1 and errno on failure.
template <typename Then>
pid_t clone_into(int cgroup_fd, int* pidfd, Then then, bool share_table = false) {
  clone_args args{};
  if (cgroup_fd >= 0) args.flags = CLONE_INTO_CGROUP;
  if (share_table) args.flags |= CLONE_FILES;
  if (pidfd != nullptr) {
    args.flags |= CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  }
  args.exit_signal = SIGCHLD;
  if (cgroup_fd >= 0) args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  // Blocked until the child has put its handlers back to default: a
  // signal before that would run our handler in the child.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  int error = 0;
  if constexpr (kStartByFork) {
    if (cgroup_fd >= 0) {
      error = ENOTSUP;
    } else {
      pid = ::fork();
      if (pid == 0) run_in_child<Then>(&then);
      error = errno;
    }
  } else if constexpr (kCloneSharesMemory) {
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

}  // namespace

void start_in_cgroup(Launch& launch, int cgroup_fd, Child& child) {
  int pidfd = -1;
#ifdef PROCESS_NO_PIDFD
  int* wanted_pidfd = nullptr;
#else
  int* wanted_pidfd = &pidfd;
#endif
  // Returns once the child has exec'd or failed to (and so has led its own
  // group), as posix_spawn does.
  // A fork (under ThreadSanitizer) shares neither: its exec error comes on a pipe.
  if constexpr (kCloneSharesMemory && !kStartByFork) {
    // This thread waits for the exec (CLONE_VFORK): by then the child has
    // left its errno in our memory, or has passed the exec's point of no
    // return. Until it takes a table of its own, it may share ours; the
    // held file calls need more of it than the slots hold.
    volatile int error = 0;
    SlotGroup slots = launch.hold_file_calls == nullptr ? take_slot_group() : SlotGroup{};
    if (slots) {
      for (int target = 0; target <= 2; ++target)
        if (launch.child_ends[target]) launch.slots[target] = slots.put(target, launch.child_ends[target]);
      launch.small_table_limit = slots.table_limit();
    }
    {
      auto held = hold_children_for_start();
      pid_t pid = clone_into(
          cgroup_fd, wanted_pidfd,
          [&] {
            become_child(launch, ExecErrorTo{-1, &error});
          },
          static_cast<bool>(slots));
      slots.release();  // the child has exec'd or exited: its table is its own
      if (pid == -1) throw_errno(errno, "clone3");
      child.pid = pid;
      child.exit_notice = Fd(pidfd);
      take_ownership(child);
    }
    if (error != 0) {
      end_child(child);
      throw_errno(error, "execve");
    }
    return;
  }
  Pipe exec_error = make_pipe();  // closes at a successful exec
  {
    auto held = hold_children_for_start();
    pid_t pid = clone_into(cgroup_fd, wanted_pidfd, [&] {
      become_child(launch, ExecErrorTo{exec_error.write_end.get(), nullptr});
    });
    if (pid == -1) throw_errno(errno, "clone3");
    child.pid = pid;
    // A fork gives none: opened while the child is ours and unreaped.
    child.exit_notice = pidfd >= 0 ? Fd(pidfd) : open_exit_notice(pid);
    take_ownership(child);
  }
  exec_error.write_end.close();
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

int probe_clone_into(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  auto held = hold_children_for_start();  // keeps the orphan sweep from its exit
  pid_t pid = clone_into(dir.get(), nullptr, [] { ::_exit(0); });
  if (pid == -1) return errno;
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return 0;
}

bool can_clone_children() {
#if defined(__SANITIZE_THREAD__)
  // Its runtime follows fork, not a raw clone3: the child's calls up to its
  // exec would run on the parent's copied, possibly locked, state.
  return false;
#else
  // clone3 may be missing (before Linux 5.3) or refused by a filter.
  static const bool works = [] {
    auto held = hold_children_for_start();  // keeps the orphan sweep from its exit
    pid_t pid = clone_into(-1, nullptr, [] { ::_exit(0); });
    if (pid == -1) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return true;
  }();
  return works;
#endif
}
