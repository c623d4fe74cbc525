/*
 * Wraps POSIX descriptor and file calls so that failures reach callers as exceptions. Functions
 * that open something hand back an owning Fd, and those that read, write or query borrow one.
 * Reads and writes interrupted by a signal are retried here, while short counts go back to the
 * caller.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/fd_internal.h"
#include "platform/system_error.h"

bool Fd::is_open(NativeHandle fd) { return fd >= 0; }

void Fd::close() {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (fd_ != kNoHandle) ::close(std::exchange(fd_, kNoHandle));
}

// May take only part of `bytes`: of 10 bytes it can return 4, leaving 6 to the caller. `bytes`
// must not be empty, since a write of nothing returns 0, which is reported as EIO.
std::size_t write_some(const Fd& fd, std::string_view bytes) {
  for (;;) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written > 0) return static_cast<std::size_t>(written);
    if (written == 0) throw_errno(EIO, "write");
    if (errno != EINTR) throw_errno(errno, "write");
  }
}

// `permissions` count only when the file is created, and less the umask; an existing file keeps
// its mode and is truncated before the new text is written.
void write_whole_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms permissions) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(permissions)));
  if (!file) throw_errno(errno, path.c_str());
  write_all(file, text);
}

void check_can_create_file_in(const std::filesystem::path& dir) {
  std::string probe = (dir / ".stream_hook_race.XXXXXX").string();
  // Fills in the X's within `probe` itself, so the unlink below removes the file really made.
  Fd file(::mkostemp(probe.data(), O_CLOEXEC));
  if (!file) throw_errno(errno, dir.c_str());
  ::unlink(probe.c_str());
}

Fd open_without_waiting(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) throw_errno(errno, "open");
  return file;
}

bool is_regular_file(const Fd& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) == -1) throw_errno(errno, "fstat");
  return S_ISREG(status.st_mode);
}

// An empty regular file gives 0, not nullopt.
std::optional<std::uint64_t> regular_file_size(const Fd& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) == -1) throw_errno(errno, "fstat");
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// Returns 0 at the end of the file.
std::size_t read_some(const Fd& fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno(errno, "read");
  }
}

void rewind_file(const Fd& fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) == -1) throw_errno(errno, "lseek");
}

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == -1) throw_errno(errno, "pipe2");
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Fd open_directory(const std::filesystem::path& path) {
  Fd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) throw_errno(errno, path.string());
  return opened;
}

void make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == -1) throw_errno(errno, path.string());
}

Fd open_to_touch(const std::filesystem::path& path) {
  // No O_TRUNC: an existing file keeps its contents.
  Fd touched(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  // A FIFO without a reader refuses a writer that will not wait (ENXIO);
  // a directory refuses to be opened for writing (EISDIR).
  if (!touched && (errno == ENXIO || errno == EISDIR)) throw FileRefused("not a regular file");
  if (!touched) throw_errno(errno, path.string());
  return touched;
}
