/*
 * Writes text to standard output or standard error with unbuffered write calls, under one lock
 * shared by both, so texts from different threads never mix.
 */
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex g_console_lock;

void write_whole(int fd, std::string_view text) {
  std::lock_guard guard(g_console_lock);
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) return;  // EPIPE, ENOSPC, ...: nobody is reading
    // A write may take only part of the text.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void print_out(std::string_view text) { write_whole(STDOUT_FILENO, text); }

void print_err(std::string_view text) { write_whole(STDERR_FILENO, text); }
