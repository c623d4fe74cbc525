// Owned file descriptors and whole reads and writes through them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/// What the system opens files and pipes as: a descriptor on POSIX, a
/// HANDLE on Windows.
#ifdef _WIN32
using NativeHandle = void*;
/// Windows fails with either INVALID_HANDLE_VALUE or null; an Fd holds
/// neither (its constructor makes both null).
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

/// Owns one file descriptor (a handle on Windows); closes it when released.
/// Move-only.
struct Fd {
  Fd() = default;
  explicit Fd(NativeHandle fd) : fd_(is_open(fd) ? fd : kNoHandle) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  NativeHandle get() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoHandle; }
  /// Closes now; a no-op when empty.
  void close();
  /// Gives up ownership: the descriptor is the caller's to close.
  NativeHandle release() { return std::exchange(fd_, kNoHandle); }

 private:
  static bool is_open(NativeHandle fd);
  NativeHandle fd_ = kNoHandle;
};

/// Writes the whole buffer, retrying after interruptions.
void write_all(const Fd& fd, std::string_view bytes);

/// Permission bits for a file the program makes, before the umask.
inline constexpr std::filesystem::perms kReadableByAll =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;
inline constexpr std::filesystem::perms kWritableByAll =
    kReadableByAll | std::filesystem::perms::group_write | std::filesystem::perms::others_write;

/// Creates `path`, or empties it, close-on-exec with `permissions` (before
/// the umask) and writes `text` to it whole. Throws std::system_error.
void write_whole_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms permissions);

/// Reads what is there, up to `buffer.size()` bytes, waiting for at least
/// one, and retrying after interruptions. 0 at the end of the file or
/// stream. Throws std::system_error.
std::size_t read_some(const Fd& fd, std::span<char> buffer);

/// Moves a file's offset back to its start. Throws std::system_error.
void rewind_file(const Fd& fd);

/// Both ends of a pipe, neither inherited by a child.
struct Pipe {
  Fd read_end;
  Fd write_end;
};
/// Throws std::system_error.
Pipe make_pipe();

/// The directory `path`, opened to work inside it; links in `path` are
/// followed (the user named it). Throws std::system_error.
Fd open_directory(const std::filesystem::path& path);

/// Makes the directory `path`, which must not exist yet. Throws
/// std::system_error (EEXIST when something has that name).
void make_directory(const std::filesystem::path& path);

/// Creates the regular file `path` when it is missing and leaves it as it
/// is when it exists; never waits for a FIFO's reader. Throws FileRefused
/// ("not a regular file") when `path` is something else, and
/// std::system_error when it cannot be created.
void touch_regular_file(const std::filesystem::path& path);

/// Creates and removes a file in `dir`: throws std::system_error with the
/// reason when no file can be made there.
void check_can_create_file_in(const std::filesystem::path& dir);

/// Reads `fd` to its end, retrying after interruptions, or stops once more
/// than `limit` bytes have come (then the result is longer than `limit`).
std::string read_to_end(const Fd& fd, std::size_t limit = std::string::npos);

/// Why read_regular_file would not read a file that opened: "not a regular
/// file" or "larger than N MiB".
struct FileRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The whole of the regular file at `path`, of at most `limit` bytes (a
/// whole number of MiB), opened without waiting: a FIFO would otherwise
/// hold the caller until a writer came, a device could be endless. Throws
/// std::system_error when it cannot be opened or read, FileRefused else.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit);
