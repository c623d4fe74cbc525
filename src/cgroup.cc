#include "cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <string_view>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

/// One descriptor, closed when released. (The process layer's Fd sits above
/// this file; a cgroup needs no more than this.)
struct File {
  int fd = -1;
  explicit File(int opened) : fd(opened) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

std::string describe(int error) { return std::generic_category().message(error); }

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
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file.fd < 0 ? std::string() : read_start(file.fd);
}

/// Writes `text` to a cgroup control file; 0, or the errno.
int write_control(const std::string& path, std::string_view text) {
  File file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.fd < 0) return errno;
  ssize_t written = 0;
  do {
    written = ::write(file.fd, text.data(), text.size());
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

/// The members of the cgroup alone (not of its descendants).
std::vector<pid_t> members(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream list(read_file(path + "/cgroup.procs"));
  for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
  return pids;
}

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
  if (::access(directory.c_str(), W_OK) != 0)
    return {{}, "cgroup " + directory + " not writable: " + describe(errno)};
  return {directory, {}};
}

int make_cgroup(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

void kill_cgroup(const std::string& path) {
  if (write_control(path + "/cgroup.kill", "1") == 0) return;
  kill_members(path);
}

bool wait_cgroup_empty(const std::string& path, Clock::time_point deadline, int interrupt_fd) {
  File events(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (events.fd < 0) return errno == ENOENT && ::access(path.c_str(), F_OK) != 0;  // already removed
  for (;;) {
    // Reading re-arms the notice: the poll below wakes at the next change.
    if (!populated(read_start(events.fd))) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 2> polled{{{events.fd, POLLPRI, 0}, {interrupt_fd, POLLIN, 0}}};
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready == -1 && errno != EINTR) return false;
    if (polled[1].revents != 0) return !populated(read_start(events.fd));
  }
}

std::vector<int> cgroup_members(const std::string& path) {
  std::vector<int> pids;
  std::vector<std::string> tree = {path};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::vector<pid_t> here = members(tree[i]);
    pids.insert(pids.end(), here.begin(), here.end());
    std::vector<std::string> below = child_cgroups(tree[i]);
    tree.insert(tree.end(), below.begin(), below.end());
  }
  return pids;
}

bool remove_cgroup(const std::string& path) {
  // A tool may have made cgroups of its own inside.
  for (const std::string& below : child_cgroups(path)) remove_cgroup(below);
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool remove_cgroup_tree(const std::string& path) { return remove_cgroup(path); }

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
