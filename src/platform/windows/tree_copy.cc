// Trees on Windows, every entry opened by NtCreateFile relative to the
// handle of its directory: no path is ever built, so nothing between the
// directory and the entry can be swapped for a junction, and no path length
// bounds the depth. FILE_OPEN_REPARSE_POINT opens a link itself; whether an
// entry is entered is decided by both its directory listing and its handle,
// so a link is never entered even where the open follows it (Wine follows
// host links whatever the flag says, while listing them as reparse points).
#include "platform/tree_copy.h"

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tree_copy_internal.h"
#include "platform/windows/file_sharing.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_error.h"

namespace {

/// ntdll's calls, looked up at run time: they have no import library.
struct NativeCalls {
  using CreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  using QueryDirectoryCall = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG,
                                              BOOLEAN, PUNICODE_STRING, BOOLEAN);
  using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
  CreateFileCall create_file = nullptr;
  QueryDirectoryCall query_directory = nullptr;
  StatusToErrorCall status_to_error = nullptr;
};

template <typename Call>
Call ntdll_call(HMODULE ntdll, const char* name) {
  // Through void (*)(), which converts to any function type without a warning.
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

const NativeCalls& native_calls() {
  static const NativeCalls calls = [] {
    NativeCalls found;
    // ntdll is in every process from its start.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      found.create_file = ntdll_call<NativeCalls::CreateFileCall>(ntdll, "NtCreateFile");
      found.query_directory = ntdll_call<NativeCalls::QueryDirectoryCall>(ntdll, "NtQueryDirectoryFile");
      found.status_to_error = ntdll_call<NativeCalls::StatusToErrorCall>(ntdll, "RtlNtStatusToDosError");
    }
    return found;
  }();
  if (!calls.create_file || !calls.query_directory || !calls.status_to_error)
    throw_win32_error(ERROR_PROC_NOT_FOUND, "ntdll");
  return calls;
}

/// FileFullDirectoryInformation, of winternl's FILE_INFORMATION_CLASS.
constexpr ULONG kFullDirectoryInformation = 2;

/// What a relative open gave: the handle, or the Win32 code of its failure.
struct OpenedAt {
  Fd handle;
  DWORD error = ERROR_SUCCESS;
};

/// Which name lookups an open makes: the names a listing gave are exact;
/// the names the program gives are looked up as Windows does, ignoring case.
enum class Lookup { exact, ignoring_case };

/// Opens or creates the single name `name` below `dir`. An empty name
/// opens `dir` itself again.
OpenedAt open_at(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                 Lookup lookup, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  // One component only: "a\\b" would pass through whatever "a" is, "a:s"
  // names a stream of "a".
  if (name.find_first_of(L"\\/:") != std::wstring_view::npos || name == L"." || name == L"..")
    return {Fd(), ERROR_INVALID_NAME};
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return {Fd(), ERROR_FILENAME_EXCED_RANGE};
  const NativeCalls& calls = native_calls();
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = dir;
  object.ObjectName = &text;
  object.Attributes = lookup == Lookup::ignoring_case ? OBJ_CASE_INSENSITIVE : 0;
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  // Synchronous handles (ReadFile, listings); backup intent as
  // CreateFileW's FILE_FLAG_BACKUP_SEMANTICS, which directories need.
  const NTSTATUS status =
      calls.create_file(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, kShareAll, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (status < 0) return {Fd(), calls.status_to_error(status)};
  return {Fd(opened), ERROR_SUCCESS};
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool is_taken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

/// The attributes and reparse tag of what `handle` holds; nothing when
/// they cannot be read.
std::optional<FILE_ATTRIBUTE_TAG_INFO> attributes_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return std::nullopt;
  return info;
}

/// One name of a listing and the attributes the listing gave it.
struct Listed {
  std::wstring name;
  DWORD attributes = 0;
};

/// Calls `each` with every name of the directory `dir` other than "." and
/// "..", from the listing's start, until it returns false.
template <typename Each>
void list_directory(HANDLE dir, Each&& each) {
  // 8-byte aligned, as the entries are.
  std::vector<std::uint64_t> buffer(8192);
  for (bool first = true;; first = false) {
    // The restart class starts from the top whatever an earlier listing
    // through the same handle left.
    if (!GetFileInformationByHandleEx(dir, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) return;
      throw_win32_error(error, "GetFileInformationByHandleEx");
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L".." && !each(Listed{std::wstring(name), entry->FileAttributes})) return;
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
}

/// The attributes the listing of `dir` gives `name`, looked up by that
/// name alone; nothing when it is not there. Through a handle of its own:
/// a handle keeps the first name it is asked for as the pattern of all its
/// later listings.
std::optional<DWORD> listed_attributes(HANDLE dir, std::wstring_view name, Lookup lookup, DWORD& error) {
  OpenedAt again = open_at(dir, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, Lookup::exact);
  error = again.error;
  if (!again.handle) return std::nullopt;
  if (name.find_first_of(L"*?<>\"") != std::wstring_view::npos) {
    // Patterns, not names: no file can be called so.
    error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  const NativeCalls& calls = native_calls();
  std::vector<std::uint64_t> buffer(1024);
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<PWSTR>(name.data());
  pattern.Length = pattern.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = calls.query_directory(again.handle.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
                                                static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
                                                kFullDirectoryInformation, TRUE, &pattern, TRUE);
  if (status < 0) {
    error = calls.status_to_error(status);
    // No match, said either way.
    if (error == ERROR_NO_MORE_FILES) error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data());
  std::wstring_view found(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
  const bool same = lookup == Lookup::exact
                        ? found == name
                        : CompareStringOrdinal(found.data(), static_cast<int>(found.size()), name.data(),
                                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  if (!same) {
    error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  error = ERROR_SUCCESS;
  return entry->FileAttributes;
}

/// The path the system gives the file `handle` holds, as it resolved it;
/// nothing when it gives none (Wine gives none past MAX_PATH characters).
std::optional<std::wstring> final_path_of(HANDLE handle) {
  for (const DWORD volume : {DWORD{VOLUME_NAME_NT}, DWORD{VOLUME_NAME_DOS}}) {
    std::wstring path(MAX_PATH, L'\0');
    // A path that grows between the calls is not chased.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | volume);
      if (length == 0) break;
      if (length < path.size()) {
        path.resize(length);
        return path;
      }
      path.resize(length);  // the size it needs, with its terminating null
    }
  }
  return std::nullopt;
}

/// Whether `entry`, opened as `name` below `dir`, is that name itself
/// rather than what a link there leads to. Windows opens a link itself
/// with FILE_OPEN_REPARSE_POINT; Wine follows a host's links whatever the
/// flag, shows a link to a file as that file, and only the path it
/// resolved tells. Taken as true where the system gives no path for
/// either: the handle's own attributes are then all there is to go by.
bool opened_as_named(HANDLE dir, HANDLE entry, std::wstring_view name) {
  std::optional<std::wstring> parent = final_path_of(dir);
  std::optional<std::wstring> path = parent ? final_path_of(entry) : std::nullopt;
  if (!parent || !path) return true;
  if (parent->empty() || parent->back() != L'\\') parent->push_back(L'\\');
  parent->append(name);
  return CompareStringOrdinal(parent->data(), static_cast<int>(parent->size()), path->data(),
                              static_cast<int>(path->size()), TRUE) == CSTR_EQUAL;
}

/// What an entry is, by its listing and its handle together: a reparse
/// point when either says so, so that an open which followed a link (Wine)
/// still never enters it.
enum class EntryKind { directory, file, reparse_point, other, changed };

EntryKind kind_of(DWORD listed, const FILE_ATTRIBUTE_TAG_INFO& opened, HANDLE handle) {
  const DWORD attributes = listed | opened.FileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::reparse_point;
  if ((listed & FILE_ATTRIBUTE_DIRECTORY) != (opened.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return EntryKind::changed;  // between the listing and the open
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return GetFileType(handle) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
}

/// The layout of FSCTL_GET_REPARSE_POINT's answer for links and junctions
/// (the DDK's REPARSE_DATA_BUFFER, which the Win32 headers lack).
struct LinkReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

/// The target text of the link or junction `handle` holds: the name it was
/// made with (its print name), else the name the system substitutes;
/// nothing when it is neither or cannot be read.
std::optional<std::wstring> link_target(HANDLE handle) {
  std::vector<std::uint64_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(std::uint64_t));
  DWORD got = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size() * sizeof buffer[0]), &got, nullptr))
    return std::nullopt;
  const auto* data = reinterpret_cast<const LinkReparseData*>(buffer.data());
  std::size_t names_start = sizeof(LinkReparseData);
  if (data->tag == IO_REPARSE_TAG_SYMLINK)
    names_start += sizeof(ULONG);  // a link's flags come before its names
  else if (data->tag != IO_REPARSE_TAG_MOUNT_POINT)
    return std::nullopt;
  auto name_at = [&](USHORT offset, USHORT length) -> std::optional<std::wstring> {
    if (length == 0 || names_start + offset + length > got) return std::nullopt;
    const auto* start = reinterpret_cast<const std::byte*>(data) + names_start + offset;
    std::wstring text(length / sizeof(wchar_t), L'\0');
    std::copy_n(start, text.size() * sizeof(wchar_t), reinterpret_cast<std::byte*>(text.data()));
    return text;
  };
  if (auto print = name_at(data->print_offset, data->print_length)) return print;
  if (auto substitute = name_at(data->substitute_offset, data->substitute_length)) {
    // "\??\C:\x" is the system's spelling of "C:\x".
    if (substitute->starts_with(L"\\??\\")) substitute->erase(0, 4);
    return substitute;
  }
  return std::nullopt;
}

constexpr ACCESS_MASK kCopyDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

/// A directory being copied: both ends open, whether the copy is to be
/// read-only once filled, and the names still to visit, the next last.
/// Each level holds its handles, so the walk goes back up to the very
/// directories it came down from, wherever they were moved meanwhile.
struct CopyLevel {
  Fd from;
  Fd to;
  bool read_only = false;
  std::vector<Listed> names;
};

void set_read_only(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return;
  basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

/// The first `most` names of `dir` by the order of their UTF-16 code units
/// (byte order of UTF-8 but for characters past U+FFFF): first_names.
std::vector<Listed> first_names_of(HANDLE dir, std::uint64_t most, bool& more) {
  return first_names<Listed>(
      most, more, [](const Listed& a, const Listed& b) { return a.name < b.name; },
      [&](const auto& each) { list_directory(dir, each); });
}

void copy_regular_file(CopyWalk& walk, const Fd& in, DWORD attributes, HANDLE to_dir, const std::wstring& to_name) {
  // Created read-only at once when its source is: the handle made with the
  // file may still write it.
  const ULONG made_with = (attributes & FILE_ATTRIBUTE_READONLY) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  OpenedAt out = open_at(to_dir, to_name, FILE_WRITE_DATA, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, Lookup::exact, made_with);
  if (!out.handle) {
    ++walk.outcome.failed;
    return;
  }
  copy_file_bytes(walk, in, out.handle);
}

/// A link is kept as data, `<name>.link` holding its target text: a live
/// link in a copy made to be uploaded would be followed by whatever copies
/// it on.
void copy_reparse_point(CopyWalk& walk, HANDLE point, const FILE_ATTRIBUTE_TAG_INFO& opened, HANDLE to_dir,
                        const std::wstring& to_name) {
  // A handle that is no reparse point came through one (Wine): not a
  // link to record, nor anything to skip quietly.
  if (!(opened.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ++walk.outcome.failed;
    return;
  }
  if (opened.ReparseTag != IO_REPARSE_TAG_SYMLINK && opened.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
    ++walk.outcome.skipped;
    return;
  }
  std::optional<std::wstring> target_text = link_target(point);
  if (!target_text) {
    ++walk.outcome.failed;
    return;
  }
  const std::string target = utf8_from_wide(*target_text);
  const std::wstring record = to_name + wide_from_utf8(kLinkRecordSuffix);
  OpenedAt out = open_at(to_dir, record, FILE_WRITE_DATA, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, Lookup::exact);
  if (!out.handle || !write_whole(out.handle, target)) ++walk.outcome.failed;
}

/// Makes the copy of the directory `from` and lists what it holds, within
/// the entry bound; nothing when it cannot be made (or, when `from` is
/// empty, the source could not be opened: the copy is then left empty).
std::optional<CopyLevel> enter_copied_directory(CopyWalk& walk, Fd from, DWORD attributes, HANDLE to_dir,
                                                const std::wstring& to_name) {
  CopyOutcome& outcome = walk.outcome;
  OpenedAt to = open_at(to_dir, to_name, kCopyDirectoryAccess, FILE_CREATE,
                        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, Lookup::exact);
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (!to.handle || !from) {
    ++outcome.failed;
    if (to.handle && read_only) set_read_only(to.handle.get());
    return std::nullopt;
  }
  CopyLevel level{std::move(from), std::move(to.handle), read_only, {}};
  bool more = false;
  try {
    level.names = first_names_of(level.from.get(), walk.limits.entries - outcome.entries, more);
  } catch (const std::system_error&) {
    ++outcome.failed;
  }
  if (more) outcome.entries_cut = true;
  outcome.entries += level.names.size();
  return level;
}

/// Copies one entry, by kind; a directory is entered and returned, to be
/// walked by the caller.
std::optional<CopyLevel> copy_one_entry(CopyWalk& walk, HANDLE from_dir, const Listed& entry, HANDLE to_dir,
                                        const std::wstring& to_name) {
  // A reparse point is opened for its attributes only: its data may be
  // its target's where the open follows it.
  const bool listed_point = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const ACCESS_MASK access = listed_point ? FILE_READ_ATTRIBUTES : FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  OpenedAt in = open_at(from_dir, entry.name, access, FILE_OPEN, FILE_OPEN_REPARSE_POINT, Lookup::exact);
  std::optional<FILE_ATTRIBUTE_TAG_INFO> opened = in.handle ? attributes_of(in.handle.get()) : std::nullopt;
  if (!opened) {
    if (!listed_point && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY))
      return enter_copied_directory(walk, Fd(), entry.attributes, to_dir, to_name);
    ++walk.outcome.failed;
    return std::nullopt;
  }
  if (!opened_as_named(from_dir, in.handle.get(), entry.name)) {
    // Through a link the open followed: neither copied nor recorded.
    ++walk.outcome.failed;
    return std::nullopt;
  }
  switch (kind_of(entry.attributes, *opened, in.handle.get())) {
    case EntryKind::directory:
      return enter_copied_directory(walk, std::move(in.handle), opened->FileAttributes, to_dir, to_name);
    case EntryKind::file: copy_regular_file(walk, in.handle, opened->FileAttributes, to_dir, to_name); break;
    case EntryKind::reparse_point: copy_reparse_point(walk, in.handle.get(), *opened, to_dir, to_name); break;
    case EntryKind::other: ++walk.outcome.skipped; break;
    case EntryKind::changed: ++walk.outcome.failed; break;
  }
  return std::nullopt;
}

/// Walks the tree below `root` depth first with an explicit stack.
void walk_copied_tree(CopyWalk& walk, CopyLevel root) {
  std::vector<CopyLevel> levels;
  levels.push_back(std::move(root));
  while (!levels.empty()) {
    CopyLevel& level = levels.back();
    if (level.names.empty()) {
      if (level.read_only) set_read_only(level.to.get());
      levels.pop_back();
      continue;
    }
    Listed entry = std::move(level.names.back());
    level.names.pop_back();
    std::optional<CopyLevel> entered = copy_one_entry(walk, level.from.get(), entry, level.to.get(), entry.name);
    if (entered) levels.push_back(std::move(*entered));
  }
}

constexpr ACCESS_MASK kRemovalAccess = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

/// What removing one entry left.
enum class Removal { removed, holds_entries };

/// Removes `name` of `dir` as itself, never what it links to; a real
/// directory with entries is left, and its handle given in `full`.
Removal remove_one(HANDLE dir, std::wstring_view name, std::optional<DWORD> listed, Lookup lookup, Fd& full) {
  const std::string what = utf8_from_wide(name);
  OpenedAt entry = open_at(dir, name, kRemovalAccess, FILE_OPEN, FILE_OPEN_REPARSE_POINT, lookup);
  if (!entry.handle) {
    if (is_missing(entry.error)) return Removal::removed;
    throw_win32_error(entry.error, what);
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) throw_last_error(what);
  // Where the open went through a link, whatever is changed or deleted
  // through the handle is the link's target (Wine): nothing is.
  const bool followed =
      ((listed.value_or(0) & FILE_ATTRIBUTE_REPARSE_POINT) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !opened_as_named(dir, entry.handle.get(), name);
  if (followed) throw_win32_error(ERROR_CANT_ACCESS_FILE, what + ": a link opened as its target");
  // Read-only entries cannot be deleted.
  if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) throw_last_error(what);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // Gone when the handle closes, just below.
  if (SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return Removal::removed;
  const DWORD error = GetLastError();
  const bool real_directory =
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (error != ERROR_DIR_NOT_EMPTY || !real_directory) throw_win32_error(error, what);
  full = std::move(entry.handle);
  return Removal::holds_entries;
}

/// Removes every entry of `dir` it can at once; the first real directory
/// holding entries is given back open, to be emptied first.
std::optional<Fd> remove_until_full_directory(HANDLE dir) {
  std::optional<Fd> full;
  list_directory(dir, [&](const Listed& listed) {
    Fd entered;
    if (remove_one(dir, listed.name, listed.attributes, Lookup::exact, entered) == Removal::removed) return true;
    full = std::move(entered);
    return false;
  });
  return full;
}

void empty_directory_handle(HANDLE dir) {
  // The directories between `dir` and the one being emptied, each held
  // open, so the way back is the way down.
  std::vector<Fd> below;
  for (;;) {
    HANDLE current = below.empty() ? dir : below.back().get();
    if (std::optional<Fd> full = remove_until_full_directory(current)) {
      below.push_back(std::move(*full));
      continue;
    }
    if (below.empty()) return;
    // Back up to list the parent again: the directory just emptied goes
    // with that listing.
    below.pop_back();
  }
}

void remove_entry_handle(HANDLE dir, const std::wstring& name) {
  DWORD error = ERROR_SUCCESS;
  std::optional<DWORD> listed = listed_attributes(dir, name, Lookup::ignoring_case, error);
  if (!listed) {
    if (is_missing(error)) return;
    throw_win32_error(error, utf8_from_wide(name));
  }
  Fd full;
  if (remove_one(dir, name, listed, Lookup::ignoring_case, full) == Removal::removed) return;
  empty_directory_handle(full.get());
  full.close();
  Fd ignored;
  if (remove_one(dir, name, listed, Lookup::ignoring_case, ignored) != Removal::removed)
    throw_win32_error(ERROR_DIR_NOT_EMPTY, utf8_from_wide(name));
}

}  // namespace

CopyOutcome copy_tree_at(const Fd& from, const std::string& from_name, const Fd& to, const std::string& to_name,
                         const CopyLimits& limits) noexcept {
  std::wstring from_wide;
  std::optional<DWORD> listed;
  // A missing ntdll throws from the look, and counts as a failure.
  return copy_tree(
      limits,
      [&] {
        from_wide = wide_from_utf8(from_name);
        DWORD error = ERROR_SUCCESS;
        listed = listed_attributes(from.get(), from_wide, Lookup::exact, error);
        if (listed) return RootFound::found;
        return is_missing(error) ? RootFound::missing : RootFound::unreadable;
      },
      [&](CopyWalk& walk) {
        std::optional<CopyLevel> root =
            copy_one_entry(walk, from.get(), Listed{from_wide, *listed}, to.get(), wide_from_utf8(to_name));
        if (root) walk_copied_tree(walk, std::move(*root));
      });
}

void empty_directory(const Fd& dir) { empty_directory_handle(dir.get()); }

void remove_entry_at(const Fd& dir, const std::string& name) { remove_entry_handle(dir.get(), wide_from_utf8(name)); }

Fd open_folder_at(const Fd& directory, const std::string& name, Existing existing) {
  const std::wstring wide = wide_from_utf8(name);
  // Each turn clears one obstacle; something that keeps putting one back
  // is not waited for.
  for (int turn = 0; turn < 4; ++turn) {
    OpenedAt folder = open_at(directory.get(), wide, kCopyDirectoryAccess, FILE_OPEN_IF,
                              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, Lookup::ignoring_case);
    if (folder.handle) {
      DWORD error = ERROR_SUCCESS;
      std::optional<DWORD> listed = listed_attributes(directory.get(), wide, Lookup::ignoring_case, error);
      std::optional<FILE_ATTRIBUTE_TAG_INFO> opened = attributes_of(folder.handle.get());
      if (!listed || !opened) throw_win32_error(listed ? GetLastError() : error, name);
      if (!((*listed | opened->FileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) &&
          opened_as_named(directory.get(), folder.handle.get(), wide)) {
        if (existing == Existing::empty) empty_directory(folder.handle);
        return std::move(folder.handle);
      }
      // A link or junction: removed as itself below.
    } else if (folder.error != ERROR_DIRECTORY && !is_taken(folder.error)) {
      // ERROR_DIRECTORY: a file has the name.
      throw_win32_error(folder.error, name);
    }
    remove_entry_handle(directory.get(), wide);
  }
  throw_win32_error(ERROR_BUSY, name);
}

Fd create_file_at(const Fd& directory, const std::string& name, std::filesystem::perms permissions) {
  const std::wstring wide = wide_from_utf8(name);
  // Windows has no permission bits: a file its owner may not write is
  // read-only.
  const bool read_only = (permissions & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
  for (int turn = 0; turn < 4; ++turn) {
    // FILE_CREATE fails on any name taken, a link's included: nothing
    // there can redirect the write.
    OpenedAt file = open_at(directory.get(), wide, FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES,
                            FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, Lookup::ignoring_case,
                            read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
    if (file.handle) return std::move(file.handle);
    if (!is_taken(file.error)) throw_win32_error(file.error, name);
    remove_entry_handle(directory.get(), wide);
  }
  throw_win32_error(ERROR_FILE_EXISTS, name);
}
