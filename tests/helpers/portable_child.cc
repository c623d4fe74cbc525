// Tiny child programs for the process tests that run on every platform,
// one per argv[1]; standard C++ but for what only Windows has.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
//
#include <shellapi.h>
#endif

namespace {

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

#ifdef _WIN32
std::string utf8(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  std::string narrow(
      static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}
#endif

/// The arguments in UTF-8: main's argv on Windows is in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

std::optional<std::string> variable(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide_name(name.begin(), name.end());
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return utf8(value);
#else
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes pass as they are, not as text with its line ends turned.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  const std::string action = args.size() > 1 ? args[1] : "";
  if (action == "args") {
    std::cout << nlohmann::json(std::vector<std::string>(args.begin() + 2, args.end())).dump() << std::flush;
    return 0;
  }
  if (action == "env" && argc > 2) {
    const std::optional<std::string> value = variable(args[2]);
    std::cout << value.value_or("<unset>") << std::flush;
    return 0;
  }
  if (action == "echo-stdin") {
    std::cout << std::string(std::istreambuf_iterator<char>(std::cin), {}) << std::flush;
    return 0;
  }
  if (action == "streams" && argc > 2) {
    // Both at once, so that a reader taking one stream at a time blocks it.
    const long bytes = std::atol(args[2].c_str());
    const std::string chunk(4096, 'x');
    for (long done = 0; done < bytes; done += 4096) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    return 0;
  }
  if (action == "sleep" && argc > 2) {
    sleep_ms(std::atol(args[2].c_str()));
    return 0;
  }
  if (action == "exit" && argc > 2) return std::atoi(args[2].c_str());
#ifdef _WIN32
  if (action == "detach-grandchild" && argc > 2) {
    // A grandchild that leaves the console and asks to leave the job; its
    // pid goes to the file argv[2] names.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    const DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, detached | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                        nullptr, &startup, &started) &&
        !CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, detached, nullptr, nullptr, &startup, &started))
      return 3;
    std::ofstream(argv[2]) << started.dwProcessId;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    sleep_ms(60000);
    return 0;
  }
  if (action == "handle-names" && argc > 3) {
    // Whether the handle value args[2] is, in this process, a handle of the
    // file whose name is args[3]: a value alone may name a handle of its own.
    const auto value = static_cast<std::uintptr_t>(std::strtoull(args[2].c_str(), nullptr, 10));
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path.data(),
                                                   static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    path.resize(length < path.size() ? length : 0);
    const std::string name = args[3];
    const std::string held = utf8(path);
    const bool names = held.size() >= name.size() && held.compare(held.size() - name.size(), name.size(), name) == 0;
    std::cout << (names ? "inherited" : "not inherited") << std::flush;
    return 0;
  }
#endif
  std::cerr << "portable_child: unknown action \"" << action << "\"\n";
  return 2;
}
