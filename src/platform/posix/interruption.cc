#include "platform/interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/process.h"

namespace {

std::atomic<int> g_signal{0};
int g_read_end = -1;
int g_write_end = -1;

constexpr int kInterrupting[] = {SIGINT, SIGTERM, SIGHUP};

void on_interrupt(int signal) {
  int saved_errno = errno;
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, signal)) {
    // A second signal: the user will not wait for a tidy end.
    signal_child_groups(SIGKILL);
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered once this handler returns
  } else {
    // The pipe is never drained: it stays readable for every later poll.
    [[maybe_unused]] ssize_t ignored = ::write(g_write_end, "!", 1);
  }
  errno = saved_errno;
}

void on_stop(int) {
  int saved_errno = errno;
  // The children run in groups of their own, which the terminal does not
  // stop: stop them with us, and go on with them when we are continued.
  signal_child_groups(SIGSTOP);
  // To this thread, not the process: the kernel would hand a process-wide
  // SIGSTOP to the main thread, and this one would continue the children
  // before the stop reached it.
  ::raise(SIGSTOP);
  signal_child_groups(SIGCONT);
  errno = saved_errno;
}

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void install(int signal, void (*handler)(int)) {
  if (ignored_at_start(signal)) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int other : kInterrupting) sigaddset(&action.sa_mask, other);
  sigaddset(&action.sa_mask, SIGTSTP);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void install_interruption_handlers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == -1) return;  // then nothing can interrupt a wait
  g_read_end = fds[0];
  g_write_end = fds[1];
  for (int signal : kInterrupting) install(signal, on_interrupt);
  install(SIGTSTP, on_stop);
}

Interruption program_interruption() { return Interruption(g_read_end); }

InterruptionSwitch::InterruptionSwitch() {
  Pipe pipe = make_pipe();
  watched_ = std::move(pipe.read_end);
  write_end_ = std::move(pipe.write_end);
}

// One byte, never read: the read end stays readable for every later poll.
void InterruptionSwitch::fire() {
  if (write_end_) write_all(write_end_, "!");
  write_end_.close();
}

int interruption_signal() { return g_signal.load(); }

void die_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}
