#include "platform/sandbox_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/file_trace_recorder.h"
#include "platform/ownership_notes.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace {

/// Gives the owner full access to every directory below `root`, so a tool
/// that made one read-only cannot keep its entries from being removed.
void make_directories_writable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::recursive_directory_iterator it(root, ignored), end; !ignored && it != end; it.increment(ignored)) {
    std::error_code error;
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
}

/// Says on stderr, whatever happens to stdout, what could not be removed.
void report_left_behind(const fs::path& home, const std::error_code& error) {
  print_err(
      fmt::format("stream_hook_race: the sandbox '{}' could not be removed: {}\n", home.string(), error.message()));
}

}  // namespace

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    remove();
    home_ = std::exchange(other.home_, {});
    own_file_system_ = std::exchange(other.own_file_system_, false);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void Sandbox::take_own_file_system() {
  mount_own_file_system(home_);
  own_file_system_ = true;
}

void Sandbox::remove() noexcept {
  if (home_.empty()) return;
  // What the tool left goes with its file system; the directory below stays
  // to be removed as ever (and whatever a straggler made in it since).
  if (own_file_system_ && !detach_own_file_system(home_))
    print_err(
        fmt::format("stream_hook_race: the file system on the sandbox '{}' could not be detached\n", home_.string()));
  own_file_system_ = false;
  std::error_code error;
  fs::remove_all(home_, error);
  if (error) {
    make_directories_writable(home_);
    error.clear();
    fs::remove_all(home_, error);
    if (error) report_left_behind(home_, error);
  }
  if (!error) note_released(Owned::home_directory, home_.string());
  home_.clear();
  lock_.close();
}

const fs::path& temporary_directory() {
  static const fs::path directory = [] {
    fs::path chosen = "/tmp";
    // A test runner's own temporary directory first: Bazel gives each test
    // one and leaves TMPDIR as the machine's, which other programs share.
    for (const char* name : {"TEST_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        chosen = value;
        break;
      }
    }
    // Resolved once, links and all: a link re-pointed while runs are in
    // flight must not send a sandbox's removal somewhere else than where it
    // was made. Tools get absolute homes even when they change directory.
    std::error_code error;
    fs::path resolved = fs::canonical(chosen, error);
    if (!error) return resolved;
    fs::path absolute = fs::absolute(chosen, error);
    return error ? chosen : absolute;
  }();
  return directory;
}

Sandbox make_sandbox() {
  for (int attempt = 0;; ++attempt) {
    const fs::path home = temporary_directory() / sandbox_name(random_name_part(kSandboxUniqueLength));
    // Made without write access, so that until its lock is held no sweep
    // takes it for a sandbox (those have the mode 0700), then given it.
    if (::mkdir(home.c_str(), 0500) == -1) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_errno(errno, "mkdir");
    }
    Fd lock(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || ::flock(lock.get(), LOCK_SH) == -1 || ::fchmod(lock.get(), 0700) == -1) {
      const int error = errno;
      ::rmdir(home.c_str());
      throw_errno(error, "cannot lock a new sandbox");
    }
    note_owned(Owned::home_directory, home.string());
    return Sandbox(home, std::move(lock));
  }
}

void remove_sandboxes_left_behind() noexcept {
  try {
    const std::string prefix = leftover_name(kSandboxStem) + ".";
    std::vector<fs::path> left;
    std::error_code error;
    for (fs::directory_iterator it(temporary_directory(), error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->path().filename().string().starts_with(prefix) && !it->is_symlink(ignored) && it->is_directory(ignored))
        left.push_back(it->path());
    }
    // Each removed as a sandbox is, or named on stderr.
    for (fs::path& home : left) Sandbox released(std::move(home));
  } catch (...) {
    // Allocation failures: what is left stays.
  }
}
