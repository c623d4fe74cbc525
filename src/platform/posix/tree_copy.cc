#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system_error.h"
#include "platform/tree_copy_internal.h"

namespace {

/// Which directory a descriptor stands for, to check a step up through "..".
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

/// A directory by name, never through a link.
Fd open_directory_at(int dir, const char* name) {
  return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/// The parent of `dir` when it is still the directory `expected`; empty when
/// the tree was moved under the walk. ".." is never a link, and after a
/// move it names another directory, which the check catches.
Fd parent_of(const Fd& dir, Identity expected) {
  Fd parent = open_directory_at(dir.get(), "..");
  struct stat status {};
  if (!parent || ::fstat(parent.get(), &status) == -1 || identity_of(status) != expected) return Fd();
  return parent;
}

struct DirStreamCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

using DirStream = std::unique_ptr<DIR, DirStreamCloser>;

/// A listing of `dir` from its start, read through a duplicate so `dir`
/// stays usable with the *at calls whatever its permissions (opening "."
/// would need search permission).
DirStream list(int dir) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) throw_errno(errno, "fcntl");
  DirStream stream(::fdopendir(copy));
  if (!stream) {
    int error = errno;
    ::close(copy);
    throw_errno(error, "fdopendir");
  }
  // A duplicate shares the position with every earlier listing.
  ::rewinddir(stream.get());
  return stream;
}

/// The next name of the listing other than "." and ".."; nothing at its end.
const char* next_name(const DirStream& stream) {
  while (dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry->d_name;
  }
  return nullptr;
}

/// The first `most` names of `dir` by byte order (first_names).
std::vector<std::string> read_names(int dir, std::uint64_t most, bool& more) {
  return first_names<std::string>(most, more, std::less<>(), [&](const auto& each) {
    DirStream stream = list(dir);
    while (const char* name = next_name(stream))
      if (!each(name)) return;
  });
}

/// A directory being copied: which source and copy it is, the mode the
/// copy gets once filled, and the names still to visit, the next last.
struct Level {
  Identity source;
  Identity copy;
  mode_t mode = 0;
  std::vector<std::string> names;
};

/// A directory entered: its level and both ends open.
struct Entered {
  Level level;
  Fd from;
  Fd to;
};

void copy_file(CopyWalk& walk, int from_dir, const char* from_name, int to_dir, const char* to_name) {
  // O_NONBLOCK: should a FIFO or device have taken the name since it was
  // looked at, opening it cannot hang; it is then seen and left.
  Fd in(::openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!in || ::fstat(in.get(), &status) == -1) {
    ++walk.outcome.failed;
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    ++walk.outcome.skipped;
    return;
  }
  Fd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777));
  if (!out) {
    ++walk.outcome.failed;
    return;
  }
  copy_file_bytes(walk, in, out);
}

/// A link is kept as data, `<name>.link` holding its target text: a live
/// link in a copy made to be uploaded would be followed by whatever copies
/// it on (an artifact upload, `cp -rL`, `tar -h`).
void copy_link(CopyWalk& walk, int from_dir, const char* from_name, int to_dir, const char* to_name) {
  std::array<char, PATH_MAX> target;
  ssize_t size = ::readlinkat(from_dir, from_name, target.data(), target.size());
  // A full buffer may be a cut target: no record rather than a wrong one.
  if (size == -1 || static_cast<std::size_t>(size) == target.size()) {
    ++walk.outcome.failed;
    return;
  }
  std::string record = std::string(to_name) + kLinkRecordSuffix;
  Fd out(::openat(to_dir, record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out || !write_whole(out, std::string_view(target.data(), static_cast<std::size_t>(size)))) ++walk.outcome.failed;
}

/// Makes the copy of a directory and lists what it holds, within the entry
/// bound; nothing when it cannot be entered (the copy is then left empty).
std::optional<Entered> enter_directory(CopyWalk& walk, int from_dir, const char* from_name, int to_dir,
                                       const char* to_name, const struct stat& seen) {
  CopyOutcome& outcome = walk.outcome;
  Fd from = open_directory_at(from_dir, from_name);
  struct stat source {};
  bool readable = from && ::fstat(from.get(), &source) == 0;
  mode_t mode = (readable ? source.st_mode : seen.st_mode) & 0777;
  // Owner-only while it fills: a source without write permission for its
  // owner must still receive its entries; it gets its own mode when done.
  if (::mkdirat(to_dir, to_name, 0700) == -1) {
    ++outcome.failed;
    return std::nullopt;
  }
  Fd to = open_directory_at(to_dir, to_name);
  struct stat copy {};
  if (!to || ::fstat(to.get(), &copy) == -1) {
    ++outcome.failed;
    return std::nullopt;
  }
  if (!readable) {
    ++outcome.failed;
    ::fchmod(to.get(), mode);
    return std::nullopt;
  }
  Entered entered{{identity_of(source), identity_of(copy), mode, {}}, std::move(from), std::move(to)};
  bool more = false;
  try {
    entered.level.names = read_names(entered.from.get(), walk.limits.entries - outcome.entries, more);
  } catch (const std::system_error&) {
    ++outcome.failed;
  }
  if (more) outcome.entries_cut = true;
  outcome.entries += entered.level.names.size();
  return entered;
}

/// Copies one entry, by kind; a directory is entered and returned, to be
/// walked by the caller.
std::optional<Entered> copy_entry(CopyWalk& walk, int from_dir, const char* from_name, int to_dir,
                                  const char* to_name) {
  struct stat status {};
  if (::fstatat(from_dir, from_name, &status, AT_SYMLINK_NOFOLLOW) == -1) {
    ++walk.outcome.failed;
    return std::nullopt;
  }
  switch (status.st_mode & S_IFMT) {
    case S_IFDIR: return enter_directory(walk, from_dir, from_name, to_dir, to_name, status);
    case S_IFREG: copy_file(walk, from_dir, from_name, to_dir, to_name); break;
    case S_IFLNK: copy_link(walk, from_dir, from_name, to_dir, to_name); break;
    default: ++walk.outcome.skipped; break;
  }
  return std::nullopt;
}

/// Walks the tree below `root` depth first with an explicit stack: only
/// the current directory and its copy are open, and a finished directory
/// is left through "..", checked to be the directory entered from.
void walk_tree(CopyWalk& walk, Entered root) {
  std::vector<Level> levels;
  levels.push_back(std::move(root.level));
  Fd from = std::move(root.from);
  Fd to = std::move(root.to);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.names.empty()) {
      Fd finished = std::move(to);
      mode_t mode = level.mode;
      levels.pop_back();
      if (!levels.empty()) {
        // Up before the copy takes its mode, which may deny the search
        // that ".." needs.
        to = parent_of(finished, levels.back().copy);
        if (from) {
          from = parent_of(from, levels.back().source);
          if (!from) {
            // The source moved: the rest of it is not ours to trust. The
            // copies above still get their modes on the way up.
            ++walk.outcome.failed;
            for (Level& above : levels) above.names.clear();
          }
        }
        if (!to) {
          ++walk.outcome.failed;
          ::fchmod(finished.get(), mode);
          return;
        }
      }
      ::fchmod(finished.get(), mode);
      continue;
    }
    std::string name = std::move(level.names.back());
    level.names.pop_back();
    std::optional<Entered> entered = copy_entry(walk, from.get(), name.c_str(), to.get(), name.c_str());
    if (entered) {
      levels.push_back(std::move(entered->level));
      from = std::move(entered->from);
      to = std::move(entered->to);
    }
  }
}

/// The first entry of `dir` that is a directory with entries, after
/// removing every other entry met on the way; nothing once `dir` is empty.
std::optional<std::string> remove_until_subdirectory(int dir) {
  DirStream stream = list(dir);
  while (const char* name = next_name(stream)) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) throw_errno(errno, name);
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) throw_errno(errno, name);
    return std::string(name);
  }
  return std::nullopt;
}

/// A real directory below one being emptied, made writable and searchable
/// by its owner so its entries can go.
Fd open_to_empty(int dir, const std::string& name) {
  Fd child = open_directory_at(dir, name.c_str());
  // AT_SYMLINK_NOFOLLOW: should a link have taken the name, its target is
  // left alone (the call then fails).
  if (!child && errno == EACCES && ::fchmodat(dir, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0)
    child = open_directory_at(dir, name.c_str());
  if (!child) throw_errno(errno, name);
  struct stat status {};
  if (::fstat(child.get(), &status) == 0) ::fchmod(child.get(), (status.st_mode & 07777) | S_IRWXU);
  return child;
}

}  // namespace

CopyOutcome copy_tree_at(const Fd& from, const std::string& from_name, const Fd& to, const std::string& to_name,
                         const CopyLimits& limits) noexcept {
  const int from_dir = from.get();
  const int to_dir = to.get();
  return copy_tree(
      limits,
      [&] {
        struct stat status {};
        if (::fstatat(from_dir, from_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return RootFound::found;
        return errno == ENOENT ? RootFound::missing : RootFound::unreadable;
      },
      [&](CopyWalk& walk) {
        std::optional<Entered> root = copy_entry(walk, from_dir, from_name.c_str(), to_dir, to_name.c_str());
        if (root) walk_tree(walk, std::move(*root));
      });
}

namespace {

void empty_directory_fd(int dir) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) throw_errno(errno, "fcntl");
  // The directories between `dir` and `current`, for the checked way back.
  std::vector<Identity> above;
  for (;;) {
    if (std::optional<std::string> full = remove_until_subdirectory(current.get())) {
      Fd child = open_to_empty(current.get(), *full);
      struct stat status {};
      if (::fstat(current.get(), &status) == -1) throw_errno(errno, "fstat");
      above.push_back(identity_of(status));
      current = std::move(child);
      continue;
    }
    if (above.empty()) return;
    // Back up to list the parent again: the directory just emptied goes
    // with that listing.
    Fd parent = parent_of(current, above.back());
    if (!parent) throw_errno(ESTALE, "a directory moved while it was emptied");
    above.pop_back();
    current = std::move(parent);
  }
}

void remove_entry_fd(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw_errno(errno, name);
  Fd child = open_to_empty(dir, name);
  empty_directory_fd(child.get());
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == -1 && errno != ENOENT) throw_errno(errno, name);
}

}  // namespace

void empty_directory(const Fd& dir) { empty_directory_fd(dir.get()); }

void remove_entry_at(const Fd& dir, const std::string& name) { remove_entry_fd(dir.get(), name); }

Fd open_folder_at(const Fd& directory, const std::string& name, Existing existing) {
  const int dir = directory.get();
  // Each turn clears one obstacle; something that keeps putting one back
  // is not waited for.
  for (int turn = 0; turn < 4; ++turn) {
    Fd folder = open_directory_at(dir, name.c_str());
    if (folder) {
      if (existing == Existing::empty) empty_directory(folder);
      return folder;
    }
    if (errno == ENOENT) {
      if (::mkdirat(dir, name.c_str(), 0777) == -1 && errno != EEXIST) throw_errno(errno, name);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      // A link or a file: removed as itself.
      if (::unlinkat(dir, name.c_str(), 0) == -1 && errno != ENOENT) throw_errno(errno, name);
    } else {
      throw_errno(errno, name);
    }
  }
  throw_errno(EBUSY, name);
}

Fd create_file_at(const Fd& directory, const std::string& name, std::filesystem::perms permissions) {
  const int dir = directory.get();
  const auto mode = static_cast<mode_t>(permissions);
  for (int turn = 0; turn < 4; ++turn) {
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return file;
    if (errno != EEXIST) throw_errno(errno, name);
    remove_entry_fd(dir, name);
  }
  throw_errno(EEXIST, name);
}
