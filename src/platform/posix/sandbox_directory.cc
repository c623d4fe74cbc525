// A sandbox's directory on POSIX: made without write access until its
// shared flock is held, so that no sweep takes it for a leftover; removed
// with what a tool made read-only inside it.
#include "platform/sandbox_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/ownership_notes.h"
#include "platform/sandbox_directory_internal.h"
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

fs::path environment_path(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? fs::path(value) : fs::path();
}

fs::path system_temporary_directory() { return "/tmp"; }

std::optional<fs::path> resolved_directory(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

void remove_sandbox_tree(const fs::path& home) noexcept {
  std::error_code error;
  fs::remove_all(home, error);
  if (error) {
    make_directories_writable(home);
    error.clear();
    fs::remove_all(home, error);
    if (error) report_left_behind(home, error);
  }
  if (!error) note_released(Owned::home_directory, home.string());
}

std::optional<Sandbox> make_sandbox_at(const fs::path& home, bool last_try) {
  // Made without write access, so that until its lock is held no sweep
  // takes it for a sandbox (those have the mode 0700), then given it.
  if (::mkdir(home.c_str(), 0500) == -1) {
    if (errno == EEXIST && !last_try) return std::nullopt;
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

bool is_real_directory(const fs::path& path) {
  std::error_code ignored;
  const fs::file_status status = fs::symlink_status(path, ignored);
  return !ignored && fs::is_directory(status);
}
