#include "platform/ownership_notes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace {

/// How long one note may wait for room in the pipe: a reader that takes
/// no note for that long is stuck or gone, and the notes stop.
constexpr std::chrono::seconds kNoteWait{5};

std::mutex g_lock;  // one record at a time, whole, whatever its size
int g_fd = -1;

/// Writes one record whole; false when the reader is gone or stuck.
bool write_record(std::string_view record) {
  const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
  while (!record.empty()) {
    ssize_t written = ::write(g_fd, record.data(), record.size());
    if (written >= 0) {
      record.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd room{g_fd, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(left));
  }
  return true;
}

void send(char change, Owned kind, std::string_view what) {
  std::string record;
  record.reserve(what.size() + 3);
  record += change;
  record += static_cast<char>(kind);
  record += what;
  record += '\0';
  std::lock_guard guard(g_lock);
  if (g_fd < 0) return;
  if (!write_record(record)) {
    ::close(g_fd);
    g_fd = -1;
  }
}

bool known_kind(char kind) {
  return kind == static_cast<char>(Owned::process_group) || kind == static_cast<char>(Owned::cgroup) ||
         kind == static_cast<char>(Owned::home_directory) || kind == static_cast<char>(Owned::file);
}

}  // namespace

void send_ownership_notes_to(int fd) {
  std::lock_guard guard(g_lock);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  // Never blocked for good by a reader that stopped reading.
  if (g_fd >= 0) ::fcntl(g_fd, F_SETFL, ::fcntl(g_fd, F_GETFL) | O_NONBLOCK);
}

void note_owned(Owned kind, std::string_view what) { send('+', kind, what); }

void note_released(Owned kind, std::string_view what) { send('-', kind, what); }

void note_all_clean() {
  std::lock_guard guard(g_lock);
  if (g_fd < 0) return;
  write_record(std::string_view("=\0", 2));
  ::close(g_fd);
  g_fd = -1;
}

std::optional<OwnershipNote> OwnershipNoteReader::next() {
  for (;;) {
    std::size_t end = pending.find('\0');
    if (end == std::string::npos) return std::nullopt;
    std::string record = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (record == "=") return OwnershipNote{};
    if (record.size() < 2 || (record[0] != '+' && record[0] != '-') || !known_kind(record[1])) continue;
    OwnershipNote note;
    note.change = record[0] == '+' ? OwnershipNote::Change::owned : OwnershipNote::Change::released;
    note.kind = static_cast<Owned>(record[1]);
    note.what = record.substr(2);
    return note;
  }
}
