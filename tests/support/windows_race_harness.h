// The race program run as its users run it on Windows, against the fake
// tool, with every process of the fake looked for the moment it exits.
//
// The launch, the result and the ways to call run_race are race_launch.h's,
// shared with the POSIX harness (race_harness.h). What differs is how a
// leftover is found: Windows shows no process's environment, so the fake
// lists each of its processes in its report ("process <pid>"), every child
// a run leaves behind included, and each of those still alive when the
// program has exited is a leftover.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostile_text.h"
#include "private_dir.h"
#include "race_launch.h"
#include "race/sandbox.h"
#include "report_checks.h"
#include "text/text.h"
#include "platform/fd.h"
#include "platform/windows/wide_text.h"
#include "text/windows_command_line.h"

namespace windows_harness_detail {

/// Environment names compare without regard to case on Windows.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

/// This process's environment without `unset`, with `set` put over it, as
/// the sorted block CreateProcessW takes.
inline std::wstring environment_block(const std::vector<std::string>& unset,
                                      const std::vector<std::pair<std::string, std::string>>& set) {
  std::map<std::wstring, std::wstring, NoCase> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring text = entry;
      // Entries such as "=C:=C:\dir" name drives; they are kept as they are.
      std::size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) entries[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& name : unset) entries.erase(wide_from_utf8(name));
  for (const auto& [name, value] : set) entries[wide_from_utf8(name)] = wide_from_utf8(value);
  std::wstring result;
  for (const auto& [name, value] : entries) result += name + L"=" + value + L'\0';
  result += L'\0';
  return result;
}

/// A pipe whose write end the child inherits and whose read end is ours.
struct OutputPipe {
  Fd read;
  Fd write;
  std::string text;
  bool open = true;

  OutputPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    // Room enough that a program writing its report is never held up by a
    // test that reads it only every few milliseconds.
    if (!CreatePipe(&r, &w, &inherit, 1 << 20)) throw std::runtime_error("CreatePipe failed");
    read = Fd(r);
    write = Fd(w);
    SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
  }

  /// Fills the pipe until it takes no more, for a child that finds its
  /// reader not reading. False where the pipe cannot be written without
  /// waiting.
  bool fill() {
    DWORD no_wait = PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(write.get(), &no_wait, nullptr, nullptr)) return false;
    const std::string block(4096, 'f');
    DWORD written = 0;
    while (WriteFile(write.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written > 0) {
    }
    DWORD wait = PIPE_WAIT;
    return SetNamedPipeHandleState(write.get(), &wait, nullptr, nullptr) != 0;
  }

  /// Takes whatever is there without waiting; false once the pipe is closed.
  bool drain() {
    while (open) {
      DWORD available = 0;
      if (!PeekNamedPipe(read.get(), nullptr, 0, nullptr, &available, nullptr)) {
        open = false;
        break;
      }
      if (available == 0) break;
      std::string buffer(std::min<DWORD>(available, 1 << 16), '\0');
      DWORD got = 0;
      if (!ReadFile(read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        open = false;
        break;
      }
      text.append(buffer.data(), got);
    }
    return open;
  }
};

/// When `process` was created, as a FILETIME; 0 when that cannot be told.
inline std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace windows_harness_detail

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The system's words for an error, as a report gives them: without the
/// full stop and line break the system ends them with.
inline std::string system_words(DWORD error) {
  wchar_t* words = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::wstring text(words, length);
  LocalFree(words);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  return utf8_from_wide(text);
}
/// Those for a file that is not there.
inline const std::string kNoSuchFileWords = system_words(ERROR_FILE_NOT_FOUND);
/// The same for a file whose folder is not there.
inline const std::string kNoSuchFolderWords = system_words(ERROR_PATH_NOT_FOUND);

/// A program started by run_race, for what a test does while it runs
/// (RaceLaunch::while_running).
struct RunningProgram {
  HANDLE process;
  DWORD id;
  const PrivateDir& dir;
  /// True once the program has exited.
  bool exited() const { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }
};

namespace windows_harness_detail {

/// Reads "<command> <home> <fds> <ns>" lines; a home may hold spaces.
inline void read_report(const std::filesystem::path& report, ProgramRun& run) {
  std::istringstream lines(read_whole_file(report));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    const std::size_t fds = last == std::string::npos || last == 0 ? std::string::npos : line.rfind(' ', last - 1);
    if (first == std::string::npos || fds == std::string::npos || fds < first) continue;
    const std::string command_name = line.substr(0, first);
    const std::string home = fds > first ? line.substr(first + 1, fds - first - 1) : "";
    if (command_name == "process") {
      run.processes.emplace_back(static_cast<DWORD>(std::stoul(home)),
                                 std::stoull(line.substr(fds + 1, last - fds - 1)));
      continue;
    }
    run.commands.push_back(command_name);
    run.homes.insert(home);
  }
}

/// The processes of `listed` still alive: the same id and the same
/// creation time, so not another process that got the id since.
inline std::vector<DWORD> alive_fakes(const std::vector<std::pair<DWORD, std::uint64_t>>& listed) {
  std::vector<DWORD> alive;
  for (const auto& [id, created] : std::set<std::pair<DWORD, std::uint64_t>>(listed.begin(), listed.end())) {
    Fd process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT && creation_time(process.get()) == created)
      alive.push_back(id);
  }
  return alive;
}

inline void end_processes(const std::vector<DWORD>& ids) {
  for (DWORD id : ids) {
    Fd process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (!process) continue;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10'000);
  }
}

}  // namespace windows_harness_detail

/// Runs the program in `dir` and checks, the moment it has exited, that no
/// process of the fake is alive; then that its homes and the private
/// temporary directory are empty and that it was not ended at its limit.
/// Whatever it left is ended afterwards.
inline ProgramRun run_race(const RaceLaunch& launch, const PrivateDir& dir) {
  namespace fs = std::filesystem;
  using namespace windows_harness_detail;
  ProgramRun run;
  const std::string label = race_label(launch);
  std::vector<std::pair<std::string, std::string>> set = {{"TMP", race_path_text(dir.tmpdir())},
                                                          {"TEMP", race_path_text(dir.tmpdir())}};
  for (auto& variable : fake_variables(launch, dir)) set.push_back(std::move(variable));
  set.insert(set.end(), launch.env.begin(), launch.env.end());
  std::wstring environment = environment_block({"TMPDIR"}, set);
  std::wstring command_line = wide_from_utf8(windows_command_line(launch.program, launch.args));

  OutputPipe out, err;
  if (launch.stdout_full_and_unread && !out.fill()) {
    ADD_FAILURE() << label << ": cannot fill the pipe for stdout: error " << GetLastError();
    return run;
  }
  Fd input;
  Fd input_held;  ///< The write end of a stdin pipe, open until the program exits.
  if (launch.stdin_open_pipe) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) {
      ADD_FAILURE() << label << ": cannot make a pipe for stdin: error " << GetLastError();
      return run;
    }
    input = Fd(r);
    input_held = Fd(w);
  } else {
    input =
        Fd(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  SetHandleInformation(input.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE inherited[] = {input.get(), out.write.get(), err.write.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (launch.own_console) flags |= CREATE_NEW_CONSOLE;
  const auto began = std::chrono::steady_clock::now();
  const std::wstring program = wide_from_utf8(launch.program);
  BOOL created = FALSE;
  // Wine, loaded by a whole suite at once, now and then fails a start with
  // ERROR_INTERNAL_ERROR and makes the next one; nothing was started then.
  for (int attempt = 0; attempt < 5 && !created; ++attempt) {
    created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                             nullptr, &startup.StartupInfo, &started);
    if (!created && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(list);
  if (!created) {
    ADD_FAILURE() << label << ": cannot start " << launch.program << ": error " << GetLastError();
    return run;
  }
  Fd process(started.hProcess);
  Fd thread(started.hThread);
  run.pid = started.dwProcessId;
  out.write.close();
  err.write.close();

  std::thread watcher;
  const RunningProgram running{process.get(), started.dwProcessId, dir};
  if (launch.while_running) watcher = std::thread([&] { launch.while_running(running); });
  const auto deadline = began + launch.limit;
  if (launch.stdout_full_and_unread) out.open = false;
  while (WaitForSingleObject(process.get(), 5) == WAIT_TIMEOUT) {
    out.drain();
    err.drain();
    if (std::chrono::steady_clock::now() > deadline) {
      run.killed_at_limit = true;
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  read_report(dir.report(), run);
  run.left_running = alive_fakes(run.processes);
  for (const auto ends_by = std::chrono::steady_clock::now() + launch.leftovers_end_within;
       !run.left_running.empty() && std::chrono::steady_clock::now() < ends_by;
       run.left_running = alive_fakes(run.processes))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  run.exit_code = static_cast<int>(code);
  // What the program wrote is all in the pipes once every holder of their
  // write ends is gone; a leftover may hold them still, so not for ever.
  const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((out.drain() | err.drain()) && std::chrono::steady_clock::now() < drained_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (watcher.joinable()) watcher.join();
  run.out = std::move(out.text);
  run.err = std::move(err.text);
  read_call_records(dir.calls(), read_whole_file, run.calls, run.poll_nice);

  EXPECT_FALSE(run.killed_at_limit) << label << ": still running after " << launch.limit.count() << " s; ended\n"
                                    << excerpt(run.out);
  EXPECT_TRUE(run.left_running.empty()) << label << ": processes of the fake alive after the program exited: "
                                        << testing::PrintToString(run.left_running);
  if (launch.settle.count() > 0) std::this_thread::sleep_for(launch.settle);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir.tmpdir(), error))
    run.left_in_tmpdir.push_back(utf8_from_wide(entry.path().filename().wstring()));
  if (!launch.leaves_its_sandbox) {
    for (const std::string& home : run.homes)
      EXPECT_FALSE(fs::exists(fs::path(wide_from_utf8(home)))) << label << ": " << home << " was left";
    EXPECT_TRUE(run.left_in_tmpdir.empty()) << label << ": left in TMP: " << testing::PrintToString(run.left_in_tmpdir);
  }
  end_processes(alive_fakes(run.processes));
  return run;
}

/// Waits until `count` lines of the fake's report start with `prefix`;
/// false if the program exits first.
inline bool wait_for_report_lines(const RunningProgram& program, const std::string& prefix, std::size_t count = 1) {
  while (!program.exited()) {
    std::istringstream lines(read_whole_file(program.dir.report()));
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix) && ++found == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// How many of `values` are `value`.
inline std::size_t count_of(const std::vector<std::string>& values, const std::string& value) {
  return static_cast<std::size_t>(std::count(values.begin(), values.end(), value));
}
