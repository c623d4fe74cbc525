/*
 * Turns Win32 error codes into std::system_error exceptions that callers can compare with
 * std::errc values. Both throwing functions end in one place, which pairs the code with the single
 * shared category. That category supplies the message text and the mapping to portable conditions.
 */
#include "platform/windows/win32_error.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace {

class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    wchar_t* words = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of `words`; IGNORE_INSERTS
    // leaves placeholders such as %1 alone, since no arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    if (length == 0) return "error " + std::to_string(static_cast<DWORD>(code));
    std::wstring text(words, length);
    LocalFree(words);
    // The system ends its words with a full stop and a line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
    return utf8_from_wide(text);
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE: return std::errc::no_such_file_or_directory;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS: return std::errc::file_exists;
      case ERROR_ACCESS_DENIED: return std::errc::permission_denied;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
      case ERROR_DIRECTORY: return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA: return std::errc::broken_pipe;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION: return std::errc::device_or_resource_busy;
      // An unmapped code stays in this category, so it equals no std::errc value.
      default: return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& win32_category() {
  // Categories compare by address, so every error must share this one object.
  static const Win32Category category;
  return category;
}

void throw_win32_error(unsigned long error, std::string_view what) {
  // A code above INT_MAX turns negative here; the casts back to DWORD above restore it, so
  // 0x80070005 reads as 2147942405.
  throw std::system_error(static_cast<int>(error), win32_category(), std::string(what));
}

void throw_last_error(std::string_view what) { throw_win32_error(GetLastError(), what); }
