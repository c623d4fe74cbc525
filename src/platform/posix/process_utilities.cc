// Small pieces the other process files share, and the calls that fit none
// of them: pauses, priorities, exit codes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

int check(int result, const char* call) {
  if (result == -1) throw_errno(errno, call);
  return result;
}

Fd open_exit_notice([[maybe_unused]] pid_t pid) {
#ifdef PROCESS_NO_PIDFD
  return Fd();
#else
  // Kernels before 5.3, and some sandboxes, have none: waits then poll.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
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
  // Now, while the low numbers are free.
  reserve_descriptor_slots();
}

bool pause_for(std::chrono::nanoseconds duration, Interruption interruption) {
  const int interrupt_fd = interruption.descriptor();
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

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

void unset_own_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> own_environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> own_arguments(int argc, const char* const* argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + std::max(argc, 0));
}

ProcessId own_process_id() { return ::getpid(); }
