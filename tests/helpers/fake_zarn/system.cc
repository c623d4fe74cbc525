#include "system.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "modes.h"

namespace fake_zarn {

#ifdef _WIN32
std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string narrow(
      static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}
#endif

/// Paths are UTF-8 here, as the records and the report hold them; a
/// Windows path is wide underneath, and its narrow form is the code page's.
fs::path path_of(const std::string& text) {
#ifdef _WIN32
  return fs::path(wide_from_utf8(text));
#else
  return text;
#endif
}

std::string utf8_of(const fs::path& path) {
#ifdef _WIN32
  return utf8_from_wide(path.native());
#else
  return path.string();
#endif
}

/// An environment variable, set but empty included.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (length >= value.size()) return std::nullopt;
  value.resize(length);
  return utf8_from_wide(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string env_or(const char* name, std::string fallback) { return variable(name).value_or(fallback); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// Writes to a temporary name first, so readers never see half a file.
void publish(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += "." + std::to_string(process_id()) + ".tmp";
  write_file(temporary, text);
#ifdef _WIN32
  // A reader holding the target (ifstream shares no delete) makes the
  // replacement fail for as long as it reads; it reads briefly.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 2000)
      throw std::system_error(static_cast<int>(error), std::system_category(), "MoveFileExW " + utf8_of(path));
    Sleep(1);
  }
#else
  fs::rename(temporary, path);
#endif
}

fs::path qmr_home() { return path_of(env_or("QMR_HOME", "/nonexistent")); }

std::string read_stdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

/// This process's niceness. getpriority's -1 is also a niceness, so it is
/// taken as given: the fake has no use for its error.
#ifdef _WIN32
/// A priority class as the niceness a POSIX run would show for it.
int niceness_of_class(DWORD priority_class) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return 0;
  }
}

int niceness() { return niceness_of_class(GetPriorityClass(GetCurrentProcess())); }
#else
int niceness() { return ::getpriority(PRIO_PROCESS, 0); }
#endif

void print(const std::string& text) {
  std::cout << text << std::flush;
  if (std::cout) return;
  // A listener that will not die keeps going even when nobody reads it.
  if (is("stubborn")) {
    std::cout.clear();
    return;
  }
  std::exit(1);
}

/// Never returns: a tool run that hangs.
[[noreturn]] void hang() {
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

}  // namespace fake_zarn
