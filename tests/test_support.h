// Small helpers shared by the test programs.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <set>
#include <string>

/// Descriptors above 2 that this process has open without close-on-exec,
/// in ascending order: what any child of ours inherits whatever we do.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}
