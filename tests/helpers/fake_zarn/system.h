// The fake's calls on its system, the same on POSIX and Windows: text and
// paths in UTF-8, variables, files, its niceness, its output.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fake_zarn {

namespace fs = std::filesystem;

#ifdef _WIN32
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

/// Closes a Windows handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : value_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value_) CloseHandle(value_);
  }
  HANDLE get() const { return value_; }
  HANDLE release() { return std::exchange(value_, nullptr); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  HANDLE value_;
};

/// A priority class as the niceness a POSIX run would show for it.
int niceness_of_class(DWORD priority_class);
#endif

/// Paths are UTF-8 here, as the records and the report hold them.
fs::path path_of(const std::string& text);
std::string utf8_of(const fs::path& path);

/// An environment variable, set but empty included.
std::optional<std::string> variable(const char* name);
std::string env_or(const char* name, std::string fallback);
long process_id();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);
/// Writes to a temporary name first, so readers never see half a file.
void publish(const fs::path& path, const std::string& text);

fs::path qmr_home();
std::string read_stdin();

/// This process's niceness.
int niceness();

/// Writes `text` to stdout; a run whose stdout is gone exits 1, unless it is stubborn.
void print(const std::string& text);

/// Never returns: a tool run that hangs.
[[noreturn]] void hang();

}  // namespace fake_zarn
