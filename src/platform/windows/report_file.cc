#include "platform/report_file.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cwctype>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/system_error.h"
#include "platform/report_file_internal.h"
#include "platform/windows/file_sharing.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_error.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

/// How often a wait for a busy pipe looks at the interruption again.
constexpr DWORD kPipePollMs = 50;
/// Tries at a name nobody has taken before giving up.
constexpr int kNameAttempts = 100;

/// Opens `path` only to look at it, its links followed; a folder opens
/// too (backup semantics), so that it can be told from a file.
Fd open_to_look(const fs::path& path) {
  return Fd(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

/// The volume's serial number and the file's index: what GetFileInformationByHandle
/// tells files apart by. (ReFS's 128-bit ids do not fit FileIdentity; its
/// 64-bit index is what this compares there.)
std::optional<FileIdentity> identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool is_directory(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// The system's words for a failed look at a path; "not found" in the words
/// POSIX gives it, so that a refusal reads the same on every platform.
std::string describe_win32(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return describe(ENOENT);
  return win32_category().message(static_cast<int>(error));
}

/// True for a name in the named pipes' namespace (\\.\pipe\x, \\?\pipe\x).
/// Such a path is never opened to look at it: an open connects to the
/// pipe's server, which would take it for the report's reader.
bool names_a_pipe(const fs::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.size() <= 9) return false;
  std::transform(text.begin(), text.begin() + 9, text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text.starts_with(L"\\\\.\\pipe\\") || text.starts_with(L"\\\\?\\pipe\\");
}

/// True when a server has made the pipe `path`, whether or not one of its
/// instances is free; asks without connecting.
bool pipe_exists(const fs::path& path) {
  if (WaitNamedPipeW(path.c_str(), 1)) return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

/// `path` from GetFinalPathNameByHandleW without its "\\?\" prefix, as a
/// user would write it: "C:\x" or "\\server\share\x".
fs::path without_long_path_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

/// The path of the file `file` is, its links followed.
fs::path final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) throw ReportPathError(describe_win32(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return without_long_path_prefix(std::move(path));
    }
    path.resize(length);
  }
}

/// True when a zero-byte write to `handle` goes through: it was opened for
/// writing. Such a write changes nothing in a file.
bool writable_handle(HANDLE handle) {
  DWORD written = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && WriteFile(handle, "", 0, &written, nullptr);
}

/// The program's stdout or stderr handle when it writes to the file
/// `identity` is; stdout first.
HANDLE standard_output_of(const FileIdentity& identity) {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) continue;
    if (identity_of(handle) == identity && writable_handle(handle)) return handle;
  }
  return kNoHandle;
}

bool stdout_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

/// True for the console: a handle GetConsoleMode takes (it wants one
/// open for reading too), or the console's names.
bool is_console(const fs::path& path, HANDLE device) {
  DWORD mode = 0;
  if (GetConsoleMode(device, &mode)) return true;
  std::wstring name = path.filename().native();
  if (name.ends_with(L':')) name.pop_back();
  for (const wchar_t* console : {L"CON", L"CONOUT$"})
    if (CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), console, -1, TRUE) == CSTR_EQUAL) return true;
  return false;
}

/// The name a named pipe's handle has in the pipes' namespace, without it:
/// "\name" for \\.\pipe\name.
std::optional<std::wstring> pipe_name_of(HANDLE pipe) {
  std::array<std::byte, sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t)> buffer{};
  auto* information = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(pipe, FileNameInfo, information, static_cast<DWORD>(buffer.size())))
    return std::nullopt;
  return std::wstring(information->FileName, information->FileNameLength / sizeof(wchar_t));
}

/// True when the pipe `path` names is the one the program's stdout writes
/// to, by its name; a stdout whose name cannot be read is taken for another.
bool is_stdout_pipe(const fs::path& path) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_PIPE) return false;
  const std::optional<std::wstring> name = pipe_name_of(out);
  if (!name || name->empty()) return false;
  std::wstring wanted = path.native().substr(8);  // After \\.\pipe
  std::replace(wanted.begin(), wanted.end(), L'/', L'\\');
  return CompareStringOrdinal(name->c_str(), static_cast<int>(name->size()), wanted.c_str(),
                              static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
}

/// Creates a new file under a name `fresh_name` makes, a new one each try
/// while one is taken. Handles are not inherited (a null
/// SECURITY_ATTRIBUTES).
std::pair<Fd, fs::path> create_new_file(const auto& fresh_name, DWORD access, DWORD share, DWORD flags,
                                        std::string_view what) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path name = fresh_name();
    Fd file(CreateFileW(name.c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr));
    if (file) return {std::move(file), std::move(name)};
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) throw_win32_error(error, what);
  }
  throw_win32_error(ERROR_FILE_EXISTS, what);
}

DWORD without_read_only(DWORD attributes) {
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

/// Puts `report` in the place of the existing `target`: the Win32 error,
/// or ERROR_SUCCESS.
DWORD replace_file(const fs::path& target, const fs::path& report) {
  // ReplaceFileW keeps what the old file had beyond its content (its
  // permissions, its attributes), as the POSIX side keeps its mode.
  if (ReplaceFileW(target.c_str(), report.c_str(), nullptr,
                   REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
    return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  // Moving the report into place is the rest of the work when the file
  // system cannot replace (network shares and some others report it
  // unsupported), and when the old file is gone but the report still has
  // its temporary name. Anything else leaves both as they were.
  if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION &&
      error != ERROR_CALL_NOT_IMPLEMENTED)
    return error;
  if (MoveFileExW(report.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  return GetLastError();
}

/// A manual-reset event for one overlapped write.
Fd make_event() {
  Fd event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) throw_last_error("CreateEventW");
  return event;
}

}  // namespace

ReportTarget inspect_report_target(const fs::path& path) {
  if (path.empty()) throw ReportPathError("an empty path");
  ReportTarget target;
  target.path = path;
  if (names_a_pipe(path)) {
    if (!pipe_exists(path)) throw ReportPathError(fmt::format("names no pipe: {}", describe(ENOENT)));
    target.kind = ReportTargetKind::stream;
    target.resolved = path;
    target.is_stdout = is_stdout_pipe(path);
    return target;
  }
  Fd looked = open_to_look(path);
  if (!looked && GetLastError() == ERROR_INVALID_HANDLE) {
    // The console opens only for reading or for writing, never just to be
    // looked at.
    looked = Fd(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr));
  }
  if (!looked) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) throw ReportPathError(describe_win32(error));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Following a link that ends at nothing would take reading its
    // reparse point; replacing the link would break the promise that a
    // link stays one.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      throw ReportPathError("is a link to nothing");
    target.kind = ReportTargetKind::absent;
    target.resolved = path;
    check_folder(folder_of(path));
    return target;
  }
  const DWORD type = GetFileType(looked.get());
  // A pipe reached by a name outside the pipes' namespace (through
  // \\?\GLOBALROOT) has been connected to by now, and its writes wait as
  // long as its reader makes them.
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    target.kind = ReportTargetKind::stream;
    target.resolved = path;
    target.identity = identity_of(looked.get());
    Fd writing(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr));
    if (!writing) throw ReportPathError(fmt::format("cannot be written: {}", describe_win32(GetLastError())));
    // The console is the one device the program's stdout can share with a
    // report; the null device mixes nothing up.
    const bool console = type == FILE_TYPE_CHAR && is_console(path, writing.get());
    target.is_stdout = console && stdout_is_console();
    target.shares_status_line = console && stderr_is_terminal();
    return target;
  }
  if (type != FILE_TYPE_DISK) throw ReportPathError("is not a regular file, a character device or a FIFO");
  if (is_directory(looked.get())) throw ReportPathError("is a directory");
  target.identity = identity_of(looked.get());
  if (!target.identity) throw ReportPathError(describe_win32(GetLastError()));
  // Windows has no names for a program's handles (/dev/fd/N): only a path
  // naming the same file as stdout or stderr is written through one.
  if (HANDLE handle = standard_output_of(*target.identity); handle != kNoHandle) {
    target.kind = ReportTargetKind::open_descriptor;
    target.descriptor = handle;
    target.resolved = path;
    target.is_stdout = handle == GetStdHandle(STD_OUTPUT_HANDLE);
    return target;
  }
  // Not stdout either: a stdout writing to it would have been found above.
  target.kind = ReportTargetKind::regular;
  target.resolved = final_path(looked.get());
  check_folder(folder_of(target.resolved));
  return target;
}

FolderLook look_at_folder(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {describe_win32(GetLastError())};
  return {{}, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // Opening a pipe's name would connect to its server.
  if (names_a_pipe(path)) return std::nullopt;
  Fd looked = open_to_look(path);
  if (!looked) return std::nullopt;
  return identity_of(looked.get());
}

void ReportFile::share_program_descriptor() {
  // The same open file: its offset and its appending are shared, as the
  // redirection meant them. A file on a disk never blocks a write.
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), target_.descriptor, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    throw_last_error("cannot use the program's handle");
  file_ = Fd(duplicate);
}

void ReportFile::create_temporary() {
  // Shared for reading only: while it is written, a sweep of leftovers
  // cannot remove it (DeleteFileW fails with a sharing violation), as the
  // POSIX side's lock tells it apart.
  auto [file, name] = create_new_file(
      [&] {
        // ASCII all through: the infix, digits, dots, hex digits, letters.
        const std::string leftover =
            leftover_name(kReportTemporaryInfix, random_name_part(kReportTemporaryUniqueLength));
        return fs::path(target_.resolved.native() + std::wstring(leftover.begin(), leftover.end()));
      },
      GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL,
      fmt::format("cannot create a file beside {}", target_.resolved.string()));
  file_ = std::move(file);
  temporary_ = std::move(name);
}

void ReportFile::open_stream() {
  // A pipe is opened overlapped, so that a write waits for its reader no
  // longer than kReportWait; a character device (the console, the null
  // device) takes no overlapped writes, and is written as it comes.
  const bool pipe = names_a_pipe(target_.resolved);
  const auto deadline = Clock::now() + kReportWait;
  while (true) {
    file_ = Fd(CreateFileW(target_.resolved.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, pipe ? FILE_FLAG_OVERLAPPED : 0, nullptr));
    if (file_) return;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) throw_win32_error(error, "cannot open");
    // Every instance of the pipe has a client: wait for one to be free.
    if (Clock::now() >= deadline)
      throw_win32_error(ERROR_TIMEOUT,
                        fmt::format("no instance of the pipe was free within {} s", kReportWait.count()));
    if (interruption_.descriptor() != kNoHandle && WaitForSingleObject(interruption_.descriptor(), 0) == WAIT_OBJECT_0)
      throw_win32_error(ERROR_CANCELLED, "interrupted while waiting for the pipe");
    if (!WaitNamedPipeW(target_.resolved.c_str(), kPipePollMs) && GetLastError() != ERROR_SEM_TIMEOUT)
      throw_last_error("WaitNamedPipeW");
  }
}

ReportFile::~ReportFile() {
  if (temporary_.empty()) return;
  // Closed first: the temporary is shared with nobody who would delete it.
  file_.close();
  DeleteFileW(temporary_.c_str());
}

void ReportFile::write_out(std::string_view bytes) {
  const bool overlapped = target_.kind == ReportTargetKind::stream && names_a_pipe(target_.resolved);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!overlapped) {
      if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) throw_last_error("cannot write");
      bytes.remove_prefix(written);
      continue;
    }
    Fd event = make_event();
    OVERLAPPED pending{};
    pending.hEvent = event.get();
    if (!WriteFile(file_.get(), bytes.data(), chunk, nullptr, &pending) && GetLastError() != ERROR_IO_PENDING)
      throw_last_error("cannot write");
    auto deadline = Clock::now() + kReportWait;
    bool interrupted = false;
    while (true) {
      const HANDLE interrupt = interruption_.descriptor();
      const HANDLE waits[2] = {event.get(), interrupt};
      const DWORD count = !interrupted && interrupt != kNoHandle ? 2 : 1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const DWORD ready =
          left <= 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(left));
      if (ready == WAIT_OBJECT_0) break;
      if (ready == WAIT_OBJECT_0 + 1) {
        interrupted = true;
        deadline = std::min(deadline, Clock::now() + kReportWaitAfterInterruption);
        continue;
      }
      if (ready == WAIT_FAILED) {
        const DWORD error = GetLastError();
        CancelIoEx(file_.get(), &pending);
        GetOverlappedResult(file_.get(), &pending, &written, TRUE);
        throw_win32_error(error, "WaitForMultipleObjects");
      }
      // Cancelled, then waited for: the system writes into `pending` until
      // the write is over.
      CancelIoEx(file_.get(), &pending);
      if (GetOverlappedResult(file_.get(), &pending, &written, TRUE)) break;  // Done before the cancel.
      throw_win32_error(ERROR_TIMEOUT,
                        fmt::format("nothing was read for {} s",
                                    interrupted ? kReportWaitAfterInterruption.count() : kReportWait.count()));
    }
    if (!GetOverlappedResult(file_.get(), &pending, &written, TRUE)) throw_last_error("cannot write");
    bytes.remove_prefix(written);
  }
}

void ReportFile::close_in_place() {
  if (!CloseHandle(file_.release())) throw_last_error("cannot write");
}

void ReportFile::put_in_place() {
  if (!FlushFileBuffers(file_.get())) throw_last_error("cannot write");
  close_in_place();
  const std::string onto = fmt::format("cannot rename onto {}", target_.resolved.string());
  const DWORD attributes = GetFileAttributesW(target_.resolved.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Replaced whatever its read-only attribute, as a POSIX rename replaces
    // a file whatever its mode: taken off for the replacement, which it
    // would refuse, and put back on whichever file has the name then.
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !SetFileAttributesW(target_.resolved.c_str(), without_read_only(attributes)))
      throw_last_error(onto);
    const DWORD error = replace_file(target_.resolved, temporary_);
    if (read_only) SetFileAttributesW(target_.resolved.c_str(), attributes);
    if (error != ERROR_SUCCESS) throw_win32_error(error, onto);
    temporary_.clear();
    return;
  }
  if (!MoveFileExW(temporary_.c_str(), target_.resolved.c_str(), MOVEFILE_WRITE_THROUGH)) throw_last_error(onto);
  temporary_.clear();
}

Fd anonymous_file(const fs::path& dir) {
  // Windows has no file without a name: this one has a name while it is
  // open, and the system removes it when its one handle closes, which it
  // does for a program that ends, however it ends. Shared with nobody, so
  // nobody else opens it meanwhile.
  static std::atomic<std::uint64_t> count{0};
  const std::wstring stem = L".stream_hook_race.spool." + std::to_wstring(GetCurrentProcessId()) + L"." +
                            std::to_wstring(count.fetch_add(1)) + L".";
  return create_new_file([&] { return dir / (stem + wide_from_utf8(random_name_part(6))); },
                         GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                         dir.string())
      .first;
}
