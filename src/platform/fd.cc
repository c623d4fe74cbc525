// What fd.h promises on top of each system's calls (platform/fd_internal.h
// and read_some), the same on every system.
#include "platform/fd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fd_internal.h"

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Frees the descriptor held so far before taking the other; without the self-check, this would
    // close the very one being kept.
    close();
    fd_ = std::exchange(other.fd_, kNoHandle);
  }
  return *this;
}

// Ends because write_some takes at least one byte or throws.
void write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) bytes.remove_prefix(write_some(fd, bytes));
}

std::string read_to_end(const Fd& fd, std::size_t limit) {
  std::string text;
  std::array<char, 65536> buffer;
  // `<=` reads on at exactly `limit`, so a longer file shows itself by a result over it, by at
  // most one buffer.
  while (limit == std::string::npos || text.size() <= limit) {
    const std::size_t got = read_some(fd, buffer);
    if (got == 0) break;
    text.append(buffer.data(), got);
  }
  return text;
}

void touch_regular_file(const std::filesystem::path& path) {
  const Fd touched = open_to_touch(path);
  if (!is_regular_file(touched)) throw FileRefused("not a regular file");
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const Fd file = open_without_waiting(path);
  // Asked of the open file, not the path, so what is checked is what gets read.
  const std::optional<std::uint64_t> size = regular_file_size(file);
  if (!size) throw FileRefused("not a regular file");
  // The shift turns bytes into MiB: 3145728 gives 3.
  const std::string too_large = "larger than " + std::to_string(limit >> 20) + " MiB";
  if (*size > limit) throw FileRefused(too_large);
  std::string text = read_to_end(file, limit);
  // It may have grown since its size was read.
  if (text.size() > limit) throw FileRefused(too_large);
  return text;
}
