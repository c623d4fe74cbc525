#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/system_error.h"

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) throw_errno(errno, path.c_str());
  write_all(file, text);
}

void check_can_create_file_in(const std::filesystem::path& dir) {
  std::string probe = (dir / ".stream_hook_race.XXXXXX").string();
  Fd file(::mkostemp(probe.data(), O_CLOEXEC));
  if (!file) throw_errno(errno, dir.c_str());
  ::unlink(probe.c_str());
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) throw_errno(errno, "open");
  struct stat status {};
  if (::fstat(file.get(), &status) == -1) throw_errno(errno, "fstat");
  if (!S_ISREG(status.st_mode)) throw FileRefused("not a regular file");
  const std::string too_large = "larger than " + std::to_string(limit >> 20) + " MiB";
  if (static_cast<std::uint64_t>(status.st_size) > limit) throw FileRefused(too_large);
  std::string text = read_to_end(file, limit);
  // It may have grown since fstat.
  if (text.size() > limit) throw FileRefused(too_large);
  return text;
}

std::string read_to_end(const Fd& fd, std::size_t limit) {
  std::string text;
  std::array<char, 65536> buffer;
  while (limit == std::string::npos || text.size() <= limit) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) throw_errno(errno, "read");
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}
