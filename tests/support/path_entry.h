// What a path is, seen without following it: for tests that check a
// report left its target the kind of thing it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

/// What a path looked like: its kind, and for a link its target text.
struct Entry {
  char kind = '-';  ///< 'f' file, 'l' link, 'c' character device, 'p' FIFO, 'd' folder, '-' nothing.
  std::string link;
  dev_t device = 0;
  bool operator==(const Entry&) const = default;
};

inline Entry look_at(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == -1) return {};
  Entry entry;
  if (S_ISLNK(status.st_mode)) {
    entry.kind = 'l';
    entry.link = std::filesystem::read_symlink(path).string();
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = 'f';
  } else if (S_ISCHR(status.st_mode)) {
    entry.kind = 'c';
    entry.device = status.st_rdev;
  } else if (S_ISFIFO(status.st_mode)) {
    entry.kind = 'p';
  } else if (S_ISDIR(status.st_mode)) {
    entry.kind = 'd';
  }
  return entry;
}
