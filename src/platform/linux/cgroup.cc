#include "platform/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/fd.h"
#include "platform/system_error.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A small file whole from its start; empty when it cannot be read. Every
/// descriptor is close-on-exec: other threads may be starting children.
std::string read_start(int fd) {
  std::string text;
  std::array<char, 4096> buffer;
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got == -1 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
}

std::string read_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return !file ? std::string() : read_start(file.get());
}

/// Writes `text` to a cgroup control file; 0, or the errno.
int write_control(const std::string& path, std::string_view text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return errno;
  ssize_t written = 0;
  do {
    written = ::write(file.get(), text.data(), text.size());
  } while (written == -1 && errno == EINTR);
  return written == -1 ? errno : 0;
}

/// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    std::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
      text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

/// Where cgroup2 is mounted and which of its directories that mount shows
/// as its root; empty when it is not mounted.
std::pair<std::string, std::string> cgroup2_mount() {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options> [tags...] - <type> <source> <options>"
    std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    before >> id >> parent >> device >> root >> mount_point;
    return {unescape(mount_point), unescape(root)};
  }
  return {};
}

/// This process's cgroup v2 path (the "0::" line), relative to the root of
/// its cgroup namespace; empty when there is none.
std::string own_cgroup_path() {
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

/// "populated 0" or "populated 1" from cgroup.events; true when it cannot
/// be told, so that nothing is taken for empty by mistake.
bool populated(const std::string& events) {
  std::size_t at = events.find("populated ");
  return at == std::string::npos || events.compare(at + 10, 1, "0") != 0;
}

/// The members of the cgroup open at `dir` alone (not of its descendants).
void add_members(int dir, std::vector<int>& pids) {
  Fd procs(::openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!procs) return;
  std::istringstream list(read_start(procs.get()));
  for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
}

/// Which directory a descriptor stands for, to check a step up through "..".
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == -1) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

int open_cgroup_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// The names of the cgroups directly below the one open at `dir`.
std::vector<std::string> child_names(int dir) {
  std::vector<std::string> names;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      directory = ::fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    if (directory) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

/// A cgroup being walked: which directory it is, its own name in its
/// parent, and the names below it still to visit.
struct Level {
  Identity identity;
  std::string name;
  std::vector<std::string> below;
};

/// Walks the cgroup `name` of the directory `parent` and every cgroup below
/// it depth first, by descriptors alone: one open at a time, each step down
/// by name, each step up through ".." checked to be the directory left, so
/// a tree deeper than a path can name is walked whole. `enter(fd)` sees
/// each cgroup as it is entered; `leave(parent_fd, name)` each below the
/// top once everything below it has been left, and the top itself last,
/// with `parent`. False when the top cannot be opened (true when it is
/// gone) or the tree moved under the walk.
template <typename Enter, typename Leave>
bool walk_cgroups(int parent, const std::string& name, Enter enter, Leave leave) {
  Fd current(open_cgroup_at(parent, name.c_str()));
  if (!current) return errno == ENOENT;
  std::vector<Level> levels;
  auto enter_level = [&](std::string level_name) {
    std::optional<Identity> identity = identity_of(current.get());
    if (!identity) return false;
    enter(current.get());
    levels.push_back({*identity, std::move(level_name), child_names(current.get())});
    return true;
  };
  if (!enter_level(name)) return false;
  while (levels.size() > 1 || !levels.back().below.empty()) {
    Level& level = levels.back();
    if (!level.below.empty()) {
      std::string next = std::move(level.below.back());
      level.below.pop_back();
      int child = open_cgroup_at(current.get(), next.c_str());
      if (child < 0) continue;  // removed meanwhile, or not a directory after all
      current = Fd(child);
      if (!enter_level(std::move(next))) return false;
      continue;
    }
    std::string finished = std::move(level.name);
    levels.pop_back();
    {
      Fd up(open_cgroup_at(current.get(), ".."));
      if (!up || identity_of(up.get()) != levels.back().identity) return false;
      current = std::move(up);
    }  // the finished cgroup is closed before it is left
    leave(current.get(), finished);
  }
  current.close();
  leave(parent, name);
  return true;
}

/// The directory holding `path`, and the last name of it.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int open_cgroup_directory(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

/// Freezes the tree and kills each member of each cgroup in it, a few
/// rounds, then thaws it: killed processes die once thawed.
void kill_members(const std::string& path) {
  bool frozen = write_control(path + "/cgroup.freeze", "1") == 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<int> pids = cgroup_members(path);
    if (pids.empty()) break;
    for (int pid : pids) ::kill(pid, SIGKILL);
  }
  if (frozen) write_control(path + "/cgroup.freeze", "0");
}

}  // namespace

CgroupPlace own_cgroup_directory() {
  auto [mount_point, mount_root] = cgroup2_mount();
  if (mount_point.empty()) return {{}, "no cgroup v2 mounted"};
  std::string own = own_cgroup_path();
  if (own.empty()) return {{}, "no cgroup v2 of this process"};
  // A mount that shows a subtree has that subtree's path in front.
  if (mount_root != "/" && own.starts_with(mount_root)) own.erase(0, mount_root.size());
  std::string directory = mount_point + (own == "/" ? std::string() : own);
  if (::access(directory.c_str(), W_OK) != 0) return {{}, "cgroup " + directory + " not writable: " + describe(errno)};
  return {directory, {}};
}

int make_cgroup(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

void kill_cgroup(const std::string& path) {
  if (write_control(path + "/cgroup.kill", "1") == 0) return;
  kill_members(path);
}

bool wait_cgroup_empty(const std::string& path, Clock::time_point deadline, Interruption interruption) {
  const int interrupt_fd = interruption.descriptor();
  Fd events(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events) return errno == ENOENT && ::access(path.c_str(), F_OK) != 0;  // already removed
  for (;;) {
    // Reading re-arms the notice: the poll below wakes at the next change.
    if (!populated(read_start(events.get()))) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 2> polled{{{events.get(), POLLPRI, 0}, {interrupt_fd, POLLIN, 0}}};
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready == -1 && errno != EINTR) return false;
    if (polled[1].revents != 0) return !populated(read_start(events.get()));
  }
}

std::vector<int> cgroup_members(const std::string& path) {
  std::vector<int> pids;
  auto [directory, name] = split_parent(path);
  Fd parent(open_cgroup_directory(directory));
  if (!parent) return pids;
  walk_cgroups(
      parent.get(), name, [&](int dir) { add_members(dir, pids); }, [](int, const std::string&) {});
  return pids;
}

bool remove_cgroup(const std::string& path) {
  auto [directory, name] = split_parent(path);
  Fd parent(open_cgroup_directory(directory));
  if (!parent) return errno == ENOENT;
  return remove_cgroup_at(parent.get(), name);
}

bool remove_cgroup_at(int parent, const std::string& name) {
  // A tool may have made cgroups of its own inside, as deep as it likes:
  // those that cannot go (still populated) keep the ones above them.
  // The top is left last: what `gone` says in the end is about it.
  bool gone = true;
  bool walked = walk_cgroups(
      parent, name, [](int) {},
      [&](int dir, const std::string& below) {
        gone = ::unlinkat(dir, below.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
      });
  return walked && gone;
}

std::vector<std::string> child_cgroups(const std::string& path) {
  std::vector<std::string> children;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (entry->d_type == DT_DIR && name != "." && name != "..") children.push_back(path + "/" + name);
  }
  ::closedir(dir);
  return children;
}
