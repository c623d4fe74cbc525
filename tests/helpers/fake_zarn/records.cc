#include "records.h"

#ifdef _WIN32
#include <cwchar>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "system.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fake_zarn {

using nlohmann::json;

/// Descriptors this run inherited besides 0-2 (the directory listing's own
/// descriptor excluded).
std::vector<int> extra_descriptors() {
  std::vector<int> extra;
#ifdef _WIN32
  // Handles are not descriptors: a process cannot list what it inherited.
  return extra;
#else
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return extra;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
    if (std::stoi(name) == ::dirfd(dir)) continue;
    extra.push_back(std::stoi(name));
  }
  ::closedir(dir);
  std::sort(extra.begin(), extra.end());
  return extra;
#endif
}

json optional_env(const char* name) {
  std::optional<std::string> value = variable(name);
  return value ? json(*value) : json(nullptr);
}

/// Puts `text` in $HOME/calls/<name>.json and, when FAKE_ZARN_CALLS names a
/// directory, there too: the home is gone once the race ends.
void publish_record(const std::string& name, const std::string& text) {
  std::error_code error;
  fs::path calls = path_of(env_or("HOME", "/nonexistent")) / "calls";
  fs::create_directories(calls, error);
  if (!error) publish(calls / (name + ".json"), text);
  if (std::string outside = env_or("FAKE_ZARN_CALLS", ""); !outside.empty())
    publish(path_of(outside) / (name + ".json"), text);
}

#ifdef _WIN32

/// What stdin is, in the words of GetFileType.
std::string stdin_kind() {
  switch (GetFileType(GetStdHandle(STD_INPUT_HANDLE))) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
  }
}

json environment_record() {
  json environment = json::object();
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::string text = utf8_from_wide(entry);
    // "=C:=C:\\dir", the drives' directories, begin with their '='.
    std::size_t equals = text.find('=', 1);
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  return environment;
}
#endif

/// The steady clock now, in ns: the clock all the report's lines share.
std::string steady_ns() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

/// Adds `line` to the end of the report in one write, whoever else appends.
void append_to_report(const std::string& report, const std::string& line) {
#ifdef _WIN32
  // The C runtime's append seeks to the end, then writes: two processes
  // appending at once write at the same offset, and one line is lost.
  // A handle with append access alone writes at the end in one step.
  HANDLE file =
      CreateFileW(path_of(report).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
#else
  std::ofstream(report, std::ios::app) << line;
#endif
}

#ifdef _WIN32
/// Appends "process <pid> <creation time> <steady clock ns>" to
/// FAKE_ZARN_REPORT, when it is set, for `process`.
void report_process(HANDLE process) {
  const std::string report = env_or("FAKE_ZARN_REPORT", "");
  if (report.empty()) return;
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  const std::uint64_t created_at = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  append_to_report(report, "process " + std::to_string(GetProcessId(process)) + " " + std::to_string(created_at) + " " +
                               steady_ns() + "\n");
}
#endif

/// Appends "<what> <home> - <steady clock ns>" to the report, when there is one.
void report_line(const std::string& report, const std::string& what, const std::string& home) {
  if (!report.empty()) append_to_report(report, what + ' ' + home + " - " + steady_ns() + '\n');
}

void record(const std::string& command, const std::vector<std::string>& args, const std::string* stdin_bytes) {
#ifdef _WIN32
  std::string stdin_target = stdin_kind();
#else
  std::error_code error;
  std::string stdin_target = fs::read_symlink("/proc/self/fd/0", error).string();
#endif
  std::vector<int> fds = extra_descriptors();
  json call = {{"args", args},
               {"HOME", optional_env("HOME")},
               {"USERPROFILE", optional_env("USERPROFILE")},
               {"QMR_HOME", optional_env("QMR_HOME")},
               {"ZARN_SESSION_ID", optional_env("ZARN_SESSION_ID")},
               {"stdin_target", stdin_target},
               {"extra_fds", fds}};
#ifdef _WIN32
  call["env"] = environment_record();
#else
  // The open-files limit it inherited: the program raises it for its jobs.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) call["open_files_limit"] = static_cast<std::uint64_t>(files.rlim_cur);
  json environment = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  call["env"] = environment;
#endif
  if (stdin_bytes) call["stdin"] = std::vector<std::uint8_t>(stdin_bytes->begin(), stdin_bytes->end());
  // Taken now, after the input was read: the program may change a run's
  // niceness once the run has started.
  call["nice"] = niceness();
  if (command == "poll") {
    const fs::path settings = path_of(env_or("HOME", "/nonexistent")) / ".claude" / "settings.json";
    std::error_code absent;
    call["settings"] = fs::is_regular_file(settings, absent) ? json(read_file(settings)) : json(nullptr);
  }
  // Environment values need not be UTF-8; replace rather than throw.
  publish_record(command, call.dump(-1, ' ', false, json::error_handler_t::replace));
  if (std::string report = env_or("FAKE_ZARN_REPORT", ""); !report.empty()) {
    std::string fd_list = "-";
    for (int fd : fds) fd_list += std::to_string(fd) + "-";
    append_to_report(report, command + ' ' + env_or("HOME", "") + ' ' + fd_list + ' ' + steady_ns() + '\n');
  }
}

#ifndef _WIN32
/// Waits, for at most 20 s, until a line of `report` starts with `prefix`.
void wait_until_reported(const std::string& report, const std::string& prefix) {
  if (report.empty()) return;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
#endif

}  // namespace fake_zarn
