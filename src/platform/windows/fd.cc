#include "platform/fd.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/fd_internal.h"
#include "platform/windows/child_pipe.h"
#include "platform/windows/win32_error.h"

namespace {

/// Handles are made uninheritable (a null SECURITY_ATTRIBUTES): a child
/// gets only what its start hands it explicitly.
Fd create_file(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return Fd(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        disposition, flags == 0 ? FILE_ATTRIBUTE_NORMAL : flags, nullptr));
}

bool is_directory(const Fd& file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) throw_last_error("GetFileInformationByHandle");
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool names_a_directory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

/// On a disk, and not a directory.
bool is_regular_file(const Fd& file) { return GetFileType(file.get()) == FILE_TYPE_DISK && !is_directory(file); }

bool Fd::is_open(NativeHandle fd) { return fd != nullptr && fd != INVALID_HANDLE_VALUE; }

void Fd::close() {
  if (fd_ != kNoHandle) CloseHandle(std::exchange(fd_, kNoHandle));
}

std::size_t write_some(const Fd& fd, std::string_view bytes) {
  // WriteFile takes at most a DWORD's worth at a time.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  DWORD written = 0;
  if (!WriteFile(fd.get(), bytes.data(), chunk, &written, nullptr)) throw_last_error("WriteFile");
  if (written == 0) throw_win32_error(ERROR_WRITE_FAULT, "WriteFile");
  return written;
}

void write_whole_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms permissions) {
  // Windows has no permission bits: a file nobody may write is read-only.
  const bool read_only = (permissions & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
  Fd file = create_file(path, GENERIC_WRITE, CREATE_ALWAYS, read_only ? FILE_ATTRIBUTE_READONLY : 0);
  if (!file) throw_last_error(path.string());
  write_all(file, text);
}

void check_can_create_file_in(const std::filesystem::path& dir) {
  static std::atomic<std::uint64_t> probes{0};
  const std::wstring name =
      L".stream_hook_race." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(probes.fetch_add(1));
  // Removed as it closes, whatever happens in between.
  Fd probe = create_file(dir / name, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  if (!probe) throw_last_error(dir.string());
}

Fd open_without_waiting(const std::filesystem::path& path) {
  // CreateFileW opens no directory for reading: refused as POSIX refuses it.
  if (names_a_directory(path)) throw FileRefused("not a regular file");
  Fd file = create_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) throw_last_error("open");
  return file;
}

std::optional<std::uint64_t> regular_file_size(const Fd& file) {
  if (!is_regular_file(file)) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) throw_last_error("GetFileSizeEx");
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t read_some(const Fd& fd, std::span<char> buffer) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  // A pipe's read end may be overlapped (make_pipe's is, so that waits can
  // watch it): read through an OVERLAPPED and wait for it. A pipe has no
  // offset for the OVERLAPPED to move; a file keeps its own.
  if (GetFileType(fd.get()) == FILE_TYPE_PIPE) {
    Fd done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) throw_last_error("CreateEventW");
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    if ((ReadFile(fd.get(), buffer.data(), wanted, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) &&
        GetOverlappedResult(fd.get(), &overlapped, &got, TRUE))
      return got;
  } else if (ReadFile(fd.get(), buffer.data(), wanted, &got, nullptr)) {
    return got;
  }
  const DWORD error = GetLastError();
  // A pipe whose every writer has closed is at its end.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  throw_win32_error(error, "ReadFile");
}

void rewind_file(const Fd& fd) {
  if (!SetFilePointerEx(fd.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) throw_last_error("SetFilePointerEx");
}

Pipe make_pipe() {
  // Not CreatePipe's: an anonymous pipe cannot be waited on.
  ChildPipe pipe = make_program_pipe();
  return Pipe{std::move(pipe.program_end), std::move(pipe.child_end)};
}

Fd open_directory(const std::filesystem::path& path) {
  // Only with backup semantics does CreateFileW open a directory.
  Fd opened =
      create_file(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!opened) throw_last_error(path.string());
  if (!is_directory(opened)) throw_win32_error(ERROR_DIRECTORY, path.string());
  return opened;
}

void make_directory(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) throw_last_error(path.string());
}

Fd open_to_touch(const std::filesystem::path& path) {
  if (names_a_directory(path)) throw FileRefused("not a regular file");
  Fd touched = create_file(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (!touched) throw_last_error(path.string());
  return touched;
}
