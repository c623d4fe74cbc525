#include "platform/console.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/console_internal.h"
#include "platform/interruption.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_console_lock;
/// Set at the first write that waited after an interruption; guarded by the lock.
std::optional<Clock::time_point> g_give_up_at;
/// A status line is on stderr's row now; guarded by the lock.
bool g_status_shown = false;

/// Waits until `fd` takes at least PIPE_BUF bytes without blocking; false
/// when the output is to be given up: a reader that stopped reading may not
/// hold a program that was told to stop.
bool wait_writable(int fd) {
  while (true) {
    const int interrupt_fd = program_interruption().descriptor();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {interrupt_fd, POLLIN, 0}};
    int timeout = -1;
    if (interruption_signal() != 0) {
      if (!g_give_up_at) g_give_up_at = Clock::now() + kWriteGraceAfterInterruption;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*g_give_up_at - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    const nfds_t count = timeout < 0 && interrupt_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready == -1 && errno != EINTR) return false;
    if (ready > 0 && fds[0].revents != 0) return true;  // Writable, or an error the write will tell.
  }
}

void write_whole_locked(int fd, std::string_view text) {
  while (!text.empty()) {
    if (!wait_writable(fd)) return;
    // No more than a pipe takes at once once poll said it has room, so the
    // write cannot block on a reader that stopped.
    const ssize_t written = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) return;  // EPIPE, ENOSPC, ...: nobody is reading
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_console(ConsoleStream stream, std::string_view text) {
  std::lock_guard guard(g_console_lock);
  write_whole_locked(stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

void show_status_line(std::string_view text) {
  const std::string shown = std::string(kLineStartErased) + visible_text(text);
  std::lock_guard guard(g_console_lock);
  g_status_shown = true;
  write_whole_locked(STDERR_FILENO, shown);
}

void erase_status_line() {
  std::lock_guard guard(g_console_lock);
  // A report to the same terminal erases it before each write too: once
  // is enough, and an erase where no line was would erase the cursor's row.
  if (!std::exchange(g_status_shown, false)) return;
  write_whole_locked(STDERR_FILENO, kLineStartErased);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
