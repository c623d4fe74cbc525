#include <algorithm>
#include <system_error>

#include "leftovers.h"
#include "records.h"
#include "system.h"

namespace fake_zarn {

using nlohmann::json;

/// The fake's own path, which the processes it leaves behind run.
std::wstring own_program() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size())
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
  path.resize(length);
  return path;
}

/// `arg` as CommandLineToArgvW splits it back: quoted, its backslashes
/// doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

/// An inheritable handle on NUL, for the streams of a process that has none of ours.
Handle open_null(bool for_reading) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

/// An inheritable copy of one of our standard handles, or none.
Handle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

/// Starts the fake itself with `args` and the given streams, handing it
/// those handles and no other; says so in the report at once, before the
/// child can have written a line of its own. Its process handle, for a
/// caller that keeps it.
Handle start_fake(const std::vector<std::string>& args, DWORD flags, HANDLE in, HANDLE out, HANDLE err,
                  const wchar_t* environment) {
  const std::wstring program = own_program();
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, wide_from_utf8(arg));
  }
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {in, out, err})
    if (handle != nullptr && std::ranges::find(inherited, handle) == inherited.end()) inherited.push_back(handle);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "InitializeProcThreadAttributeList");
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                                   flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                   const_cast<wchar_t*>(environment), nullptr, &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!made) throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW " + args[0]);
  report_process(started.hProcess);
  CloseHandle(started.hThread);
  return Handle(started.hProcess);
}

/// Starts the fake as `args` in the background and does not wait for it:
/// a process that outlives the run that started it, as careless tools
/// leave them. It stays in the run's job: nothing here breaks away.
void leave_behind(std::vector<std::string> args, Leftover how) {
  const bool holds_output =
      how == Leftover::shares_output || how == Leftover::daemon || how == Leftover::own_session_holding_output;
  Handle in = open_null(true);
  Handle out = holds_output ? inheritable_copy(STD_OUTPUT_HANDLE) : open_null(false);
  Handle err = holds_output ? inheritable_copy(STD_ERROR_HANDLE) : open_null(false);
  DWORD flags = 0;
  // No console of the run's, as a process that called setsid has no terminal.
  if (how != Leftover::shares_output) flags |= DETACHED_PROCESS;
  if (how != Leftover::shares_output && how != Leftover::detached) flags |= CREATE_NEW_PROCESS_GROUP;
  // An empty environment: two NULs.
  static const wchar_t kNoEnvironment[] = {L'\0', L'\0'};
  start_fake(args, flags, how == Leftover::shares_output ? nullptr : in.get(), out.get(), err.get(),
             how == Leftover::daemon ? kNoEnvironment : nullptr);
}

// The fake's own subcommands stand in for the programs a POSIX run leaves.
std::vector<std::string> sleeper() { return {"sleep"}; }
std::vector<std::string> yes_writer() { return {"yes"}; }
std::vector<std::string> zero_writer() { return {"zero"}; }
std::vector<std::string> short_lived() { return {"true"}; }
std::vector<std::string> this_program(std::vector<std::string> args) { return args; }

/// "listener_child": the fake as a sleeper in our job and console, its
/// streams on NUL; its process handle, kept to read its priority class.
HANDLE start_listener_child_if_told() {
  if (!is("listener_child")) return nullptr;
  Handle in = open_null(true);
  Handle out = open_null(false);
  return start_fake(sleeper(), 0, in.get(), out.get(), out.get(), nullptr).release();
}

bool started(HANDLE child) { return child != nullptr; }

json niceness_of(HANDLE child) { return niceness_of_class(GetPriorityClass(child)); }

}  // namespace fake_zarn
