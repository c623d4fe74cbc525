// A sandbox's directory on Windows: removed entry by entry, never through
// a junction, past MAX_PATH, with a few tries while a scanner holds a file.
#include "platform/sandbox_directory.h"

#include <windows.h>

#include <memory>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/fd.h"
#include "platform/sandbox_directory_internal.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_error.h"

// The notes of what the program owns (platform/ownership_notes.h) are not
// sent on Windows yet: their pipe and the process that reads them are not
// written there.

namespace fs = std::filesystem;

namespace {

/// A variable of the environment, read as the system holds it (UTF-16);
/// empty when unset.
std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      value.resize(length);  // 0 when unset
      return value;
    }
    value.resize(length);  // the size it needs, its terminator included
  }
}

/// The path of the directory `path` names, every link and junction on the
/// way followed; nothing when it cannot be opened.
std::optional<fs::path> final_path(const fs::path& path) {
  // Only with backup semantics does CreateFileW open a directory.
  const Fd opened(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened) return std::nullopt;
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(opened.get(), name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
  if (length >= name.size()) {
    name.resize(length);
    length = GetFinalPathNameByHandleW(opened.get(), name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= name.size()) return std::nullopt;
  name.resize(length);
  // The system answers "\\?\C:\..." or "\\?\UNC\server\share\...": tools
  // are given the usual spelling.
  if (name.starts_with(LR"(\\?\UNC\)")) return fs::path(LR"(\\)" + name.substr(8));
  if (name.starts_with(LR"(\\?\)")) return fs::path(name.substr(4));
  return fs::path(name);
}

/// `path` (absolute) as the wide calls take it past MAX_PATH characters:
/// a tool may nest folders deeper than that.
std::wstring extended_length(const fs::path& path) {
  std::wstring native = fs::path(path).make_preferred().native();
  if (native.starts_with(LR"(\\?\)")) return native;
  if (native.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + native.substr(2);
  return LR"(\\?\)" + native;
}

/// The first entry that could not be removed, and why.
struct RemovalFailure {
  std::wstring entry;
  DWORD error = ERROR_SUCCESS;
};

bool is_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

/// Removes one entry that holds nothing (a file, an empty folder, or a
/// link or junction itself), clearing its read-only flag when that is in
/// the way; the error, or ERROR_SUCCESS.
DWORD remove_entry(const std::wstring& entry, DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove_once = [&] { return folder ? RemoveDirectoryW(entry.c_str()) : DeleteFileW(entry.c_str()); };
  if (remove_once()) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(entry.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    if (remove_once()) return ERROR_SUCCESS;
    error = GetLastError();
  }
  return is_gone(error) ? ERROR_SUCCESS : error;
}

/// The names in the folder `entry`, with their attributes; nothing when
/// it cannot be listed (its removal then tells why).
std::vector<std::pair<std::wstring, DWORD>> folder_entries(const std::wstring& entry) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE first = FindFirstFileExW((entry + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                        nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) return entries;
  // A search handle is closed by FindClose, not CloseHandle.
  const std::unique_ptr<void, decltype(&FindClose)> search(first, &FindClose);
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") entries.emplace_back(entry + L"\\" + found.cFileName, found.dwFileAttributes);
  } while (FindNextFileW(search.get(), &found));
  return entries;
}

/// Removes `root` and everything below it, never through a link or a
/// junction (those are removed as entries, what they lead to is left as
/// it is); records the first failure and goes on with the rest. A stack
/// of its own rather than recursion: a tool may nest folders thousands
/// deep.
void remove_tree(const std::wstring& root, std::optional<RemovalFailure>& failure) {
  const DWORD root_attributes = GetFileAttributesW(root.c_str());
  if (root_attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (!is_gone(error) && !failure) failure = RemovalFailure{root, error};
    return;
  }
  struct Pending {
    std::wstring entry;
    DWORD attributes = 0;
    bool listed = false;
  };
  std::vector<Pending> pending{{root, root_attributes}};
  while (!pending.empty()) {
    Pending& next = pending.back();
    const bool folder = (next.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && (next.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !next.listed) {
      next.listed = true;
      // Pushing may move `next`: it is not used past here.
      for (auto& [entry, attributes] : folder_entries(next.entry)) pending.push_back({std::move(entry), attributes});
      continue;
    }
    const DWORD error = remove_entry(next.entry, next.attributes);
    if (error != ERROR_SUCCESS && !failure) failure = RemovalFailure{next.entry, error};
    pending.pop_back();
  }
}

/// Says on stderr, whatever happens to stdout, what could not be removed.
void report_left_behind(const fs::path& home, const RemovalFailure& failure) {
  std::wstring entry = failure.entry;
  if (entry.starts_with(LR"(\\?\UNC\)"))
    entry = LR"(\\)" + entry.substr(8);
  else if (entry.starts_with(LR"(\\?\)"))
    entry = entry.substr(4);
  print_err(fmt::format("stream_hook_race: the sandbox '{}' could not be removed: '{}': {}\n",
                        utf8_from_wide(home.native()), utf8_from_wide(entry),
                        win32_category().message(static_cast<int>(failure.error))));
}

}  // namespace

fs::path environment_path(std::string_view name) {
  return fs::path(environment_variable(wide_from_utf8(name).c_str()));
}

fs::path system_temporary_directory() {
  wchar_t system_choice[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, system_choice);
  return length > 0 && length <= MAX_PATH ? fs::path(system_choice) : fs::path(L"C:\\Windows\\Temp");
}

std::optional<fs::path> resolved_directory(const fs::path& path) { return final_path(path); }

void remove_sandbox_tree(const fs::path& home) noexcept {
  try {
    const std::wstring root = extended_length(home);
    std::optional<RemovalFailure> failure;
    // A virus scanner or an indexer may hold a file that was just written
    // for a moment: a few tries, a little apart, before giving up.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      failure.reset();
      remove_tree(root, failure);
      if (!failure) break;
    }
    if (failure) report_left_behind(home, *failure);
  } catch (...) {
    // Allocation failures: what is left stays.
  }
}

std::optional<Sandbox> make_sandbox_at(const fs::path& home, bool last_try) {
  if (CreateDirectoryW(home.c_str(), nullptr)) return Sandbox(home);
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS && !last_try) return std::nullopt;
  throw_win32_error(error, "CreateDirectoryW");
}

bool is_real_directory(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}
