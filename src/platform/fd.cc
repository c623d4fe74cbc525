// What fd.h promises on top of read_some, the same on every system.
#include <array>

#include "platform/fd.h"

std::string read_to_end(const Fd& fd, std::size_t limit) {
  std::string text;
  std::array<char, 65536> buffer;
  while (limit == std::string::npos || text.size() <= limit) {
    const std::size_t got = read_some(fd, buffer);
    if (got == 0) break;
    text.append(buffer.data(), got);
  }
  return text;
}
