#include "listener_start.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>

#include "modes.h"
#include "system.h"

namespace fake_zarn {

/// A session identifier of 100 KB: more than a pipe holds, so the hook
/// check's payload cannot be written in one go.
std::string big_session_id() { return std::string(100 * 1024, 's'); }

std::string info_json() {
  if (is("info_not_json")) return "this is not json";
  if (is("session_number")) return R"({"session_id":42})";
  if (is("session_null")) return R"({"session_id":null})";
  if (is("session_absent")) return R"({"agent":"x"})";
  if (is("session_in_array")) return R"([{"session_id":"s"}])";
  if (is("info_overflow")) return R"({"session_id":"s","n":1e400})";
  if (is("info_nul")) return R"({"session_id":"a\u0000b"})";
  if (is("info_huge")) return R"({"session_id":"s","pad":")" + std::string(2 << 20, 'p') + "\"}";
  if (is("big_session")) return R"({"session_id":")" + big_session_id() + "\"}";
  return R"({"session_id":"fake-session-1"})";
}

/// Puts info.json in place, or something in its place that is no file.
void publish_info(const fs::path& agent_dir) {
  fs::path info = agent_dir / "info.json";
  if (is("no_info")) return;
#ifndef _WIN32
  if (is("info_fifo")) {
    // Nobody ever opens it for writing: a reader that opens it blocks.
    if (::mkfifo(info.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    return;
  }
  if (is("info_dev_zero")) return fs::create_symlink("/dev/zero", info);
#endif
  if (is("info_dir")) return (void)fs::create_directory(info);
  publish(info, info_json());
}

namespace {

#ifdef _WIN32
Handle open_shared(const fs::path& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

/// Locks the file's first byte, the whole of what flock would lock here.
bool lock_first_byte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

/// The listeners whose file is still locked: Windows lets a lock go when
/// its handle closes, which it does when its holder ends, however it ends.
int listeners_alive(const fs::path& shared) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
    if (!entry.path().filename().string().starts_with("listener.")) continue;
    Handle other = open_shared(entry.path());
    if (!other) continue;
    if (!lock_first_byte(other.get(), LOCKFILE_FAIL_IMMEDIATELY)) {
      if (GetLastError() == ERROR_LOCK_VIOLATION) ++count;
      continue;
    }
    OVERLAPPED at{};
    UnlockFileEx(other.get(), 0, 1, 0, &at);
  }
  return count;
}

#else
/// The listeners whose file is still locked: the kernel lets a lock go
/// when its holder ends, however it ends.
int listeners_alive(const fs::path& shared) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
    if (!entry.path().filename().string().starts_with("listener.")) continue;
    const int other = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (other == -1) continue;
    if (::flock(other, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
    ::close(other);
  }
  return count;
}

#endif

}  // namespace

#ifdef _WIN32
CountedListener::CountedListener() {
  if (!is("count_listeners") && !is("slow_start")) return;
  const fs::path shared = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent"));
  // Two listeners starting at once count each other.
  Handle counting = open_shared(shared / "listeners.lock");
  // Without it nothing is logged, which the test sees.
  if (!counting) return;
  own_ = open_shared(shared / ("listener." + std::to_string(process_id()))).release();
  if (lock_first_byte(counting.get(), LOCKFILE_EXCLUSIVE_LOCK) && own_ != nullptr &&
      lock_first_byte(own_, LOCKFILE_EXCLUSIVE_LOCK)) {
    at_start_ = listeners_alive(shared);
    std::ofstream(shared / "listeners.log", std::ios::app) << at_start_ << '\n';
  }
}

CountedListener::~CountedListener() {
  if (own_ != nullptr) CloseHandle(own_);
}
#else
CountedListener::CountedListener() {
  if (!is("count_listeners") && !is("slow_start")) return;
  const fs::path shared = env_or("FAKE_ZARN_SHARED", "/nonexistent");
  // Two listeners starting at once count each other.
  const int counting = ::open((shared / "listeners.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Without it nothing is logged, which the test sees.
  if (counting == -1) return;
  const fs::path own = shared / ("listener." + std::to_string(::getpid()));
  own_ = ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (::flock(counting, LOCK_EX) == 0 && own_ != -1 && ::flock(own_, LOCK_EX) == 0) {
    at_start_ = listeners_alive(shared);
    std::ofstream(shared / "listeners.log", std::ios::app) << at_start_ << '\n';
  }
  ::close(counting);
}

CountedListener::~CountedListener() {
  if (own_ != -1) ::close(own_);
}
#endif

/// With "slow_start", the listener's start: 20 ms of its own CPU time for
/// each listener alive as it started. Work, not a sleep, so that many at
/// once crowd the machine and each other as a heavy tool's starts do; 20 ms,
/// so that past 25 alive even a listener with a core of its own misses the
/// race's 500 ms, on any machine.
void start_slowly_if_told(const CountedListener& counted) {
  if (!is("slow_start")) return;
  const std::clock_t until = std::clock() + counted.at_start_ * CLOCKS_PER_SEC / 50;
  for (volatile std::uint64_t spin = 0; std::clock() < until;) spin = spin + 1;
}

}  // namespace fake_zarn
