// Child processes on Windows. Every child starts suspended, is put in a job
// object of its own (nested in its set's job when it has one) and only then
// resumed, so nothing it starts, detached or not, runs outside that job.
// Ending a child terminates its job; ending a set terminates the set's job.
// Every job is made to kill its processes when its last handle closes, and
// only this program holds them: its own death, however it comes, ends them.
#include <windows.h>
//
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/child_pipe.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_error.h"
#include "text/windows_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The exit code of a process this program terminated; exit_code() reads it
/// as a killed child's -1.
constexpr DWORD kTerminatedExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT, what Ctrl-C ends a console process with

/// How long a terminated job is waited for before the program goes on.
constexpr std::chrono::seconds kEndWait{10};

std::mutex g_sets_lock;
std::set<HANDLE> g_set_jobs;  ///< The jobs of sets not ended yet, for end_all_process_sets.

Fd make_job() {
  Fd job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
    throw_last_error("SetInformationJobObject");
  return job;
}

DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr))
    return 0;
  return accounting.ActiveProcesses;
}

/// Waits, up to `bound` or the interruption, until `job` holds no process.
void wait_job_empty(HANDLE job, Interruption interruption, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (active_processes(job) > 0 && Clock::now() < deadline) {
    if (interruption.descriptor() != kNoHandle && WaitForSingleObject(interruption.descriptor(), 0) == WAIT_OBJECT_0)
      return;
    Sleep(1);
  }
}

/// An inheritable handle for one of the child's standard streams.
Fd child_stream(DWORD standard, Wiring wiring, bool child_reads, Fd& program_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (wiring == Wiring::pipe) {
    ChildPipe pipe = make_child_pipe(!child_reads);
    program_end = std::move(pipe.program_end);
    return std::move(pipe.child_end);
  }
  if (wiring == Wiring::inherit) {
    HANDLE own = GetStdHandle(standard);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return Fd(copy);
    // A program started without that stream hands its child the null device.
  }
  Fd null(CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) throw_last_error("CreateFileW NUL");
  return null;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

/// The inherited environment with the command's settings over it, as the
/// block CreateProcessW takes; names compare as Windows compares them.
std::wstring environment_block(const Command& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : command.env) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      // "=C:=C:\dir" entries keep a drive's directory: their name starts after the first '='.
      const std::size_t equals = entry.find(L'=', 1);
      return equals != std::wstring::npos && same_name(std::wstring_view(entry).substr(0, equals), wide_name);
    });
    entries.push_back(wide_name + L"=" + wide_from_utf8(value));
  }
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

/// The attribute list that limits what the child inherits to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last_error("InitializeProcThreadAttributeList");
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      throw_last_error("UpdateProcThreadAttribute");
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() { DeleteProcThreadAttributeList(list_); }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

DWORD priority_class(std::optional<int> nice) {
  if (!nice) return 0;
  return *nice > 0 ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
}

Child start_child(const Command& command, HANDLE set_job) {
  const std::filesystem::path program = std::filesystem::path(wide_from_utf8(command.program));
  if (!program.is_absolute()) throw_win32_error(ERROR_BAD_PATHNAME, command.program + ": not an absolute path");
  Child child;
  Fd child_in = child_stream(STD_INPUT_HANDLE, command.stdin_wiring, true, child.in);
  Fd child_out = child_stream(STD_OUTPUT_HANDLE, command.stdout_wiring, false, child.out);
  Fd child_err = child_stream(STD_ERROR_HANDLE, command.stderr_wiring, false, child.err);
  std::vector<HANDLE> inherited{child_in.get(), child_out.get(), child_err.get()};
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  HandleList handle_list(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = handle_list.get();

  std::wstring line = wide_from_utf8(windows_command_line(command.program, command.args));
  std::wstring environment = environment_block(command);
  PROCESS_INFORMATION started{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NEW_PROCESS_GROUP | priority_class(command.nice);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(), nullptr,
                      &startup.StartupInfo, &started))
    throw_last_error(command.program);
  Fd process(started.hProcess);
  Fd thread(started.hThread);
  child.pid = started.dwProcessId;
  child.exit_notice = std::move(process);
  // In the set's job first, so that the child's own job nests inside it.
  try {
    child.job = make_job();
    if (set_job != nullptr && !AssignProcessToJobObject(set_job, child.exit_notice.get()))
      throw_last_error("AssignProcessToJobObject (the set's job)");
    if (!AssignProcessToJobObject(child.job.get(), child.exit_notice.get()))
      throw_last_error("AssignProcessToJobObject");
  } catch (...) {
    TerminateProcess(child.exit_notice.get(), kTerminatedExitCode);
    WaitForSingleObject(child.exit_notice.get(), INFINITE);
    throw;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) throw_last_error("ResumeThread");
  return child;
}

std::chrono::microseconds from_filetime(const FILETIME& time) {
  ULARGE_INTEGER ticks{};
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return std::chrono::microseconds(ticks.QuadPart / 10);
}

/// The wait status and usage of a child that has exited.
void record_end(Child& child) {
  DWORD code = 0;
  GetExitCodeProcess(child.exit_notice.get(), &code);
  child.wait_status = static_cast<int>(code);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(child.exit_notice.get(), &created, &exited, &kernel, &user)) {
    child.usage.user = from_filetime(user);
    child.usage.system = from_filetime(kernel);
  }
  // The job counts everything the child started, as a reaped group would.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (child.job &&
      QueryInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr))
    child.usage.peak_rss_kib = static_cast<long>(limits.PeakProcessMemoryUsed / 1024);
}

}  // namespace

bool has_exited(Child& child) {
  if (child.wait_status) return true;
  return child.exit_notice && WaitForSingleObject(child.exit_notice.get(), 0) == WAIT_OBJECT_0;
}

int end_child(Child& child) {
  if (child.wait_status || !child.exit_notice) return child.wait_status.value_or(0);
  if (child.job) TerminateJobObject(child.job.get(), kTerminatedExitCode);
  // Terminated, a process is gone at once; the bound only guards the program.
  WaitForSingleObject(child.exit_notice.get(), static_cast<DWORD>(kEndWait.count() * 1000));
  record_end(child);
  child.in.close();
  child.out.close();
  child.err.close();
  child.job.close();
  child.exit_notice.close();
  return *child.wait_status;
}

ProcessSet open_process_set(std::string marker, Interruption interruption, SetTracking) {
  ProcessSet set;
  set.marker = std::move(marker);
  set.interruption = interruption;
  set.job = make_job();
  std::lock_guard lock(g_sets_lock);
  g_set_jobs.insert(set.job.get());
  return set;
}

void end_process_set(ProcessSet& set) {
  if (!set.job) return;
  {
    std::lock_guard lock(g_sets_lock);
    g_set_jobs.erase(set.job.get());
  }
  TerminateJobObject(set.job.get(), kTerminatedExitCode);
  wait_job_empty(set.job.get(), set.interruption, kEndWait);
  set.job.close();
}

std::string_view process_ownership() { return "a job object per process set"; }

void end_all_process_sets() {
  std::lock_guard lock(g_sets_lock);
  for (HANDLE job : g_set_jobs) TerminateJobObject(job, kTerminatedExitCode);
}

void prepare_process_for_children() {
  // A child that crashes ends with its code instead of waiting on a dialog
  // nobody will see.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

Child spawn(const Command& command) { return start_child(command, nullptr); }

Child spawn(const Command& command, ProcessSet& set) { return start_child(command, set.job.get()); }

bool pause_for(std::chrono::nanoseconds duration, Interruption interruption) {
  const auto deadline = Clock::now() + duration;
  HANDLE watched = interruption.descriptor();
  // A wait sleeps in whole milliseconds of the system's timer; the rest is
  // spun, so that a pause keeps its microseconds.
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() - 1;
  if (whole_ms > 0) {
    if (watched != kNoHandle) {
      if (WaitForSingleObject(watched, static_cast<DWORD>(whole_ms)) == WAIT_OBJECT_0) return false;
    } else {
      Sleep(static_cast<DWORD>(whole_ms));
    }
  }
  while (Clock::now() < deadline) {
    if (watched != kNoHandle && WaitForSingleObject(watched, 0) == WAIT_OBJECT_0) return false;
    YieldProcessor();
  }
  return watched == kNoHandle || WaitForSingleObject(watched, 0) != WAIT_OBJECT_0;
}

int set_group_nice(const Child& child, int nice) {
  if (!child.job || child.wait_status) return ESRCH;
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
  if (!QueryInformationJobObject(child.job.get(), JobObjectBasicLimitInformation, &limits, sizeof(limits), nullptr))
    return EPERM;
  limits.LimitFlags |= JOB_OBJECT_LIMIT_PRIORITY_CLASS;
  limits.PriorityClass = nice > 0 ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  if (!SetInformationJobObject(child.job.get(), JobObjectBasicLimitInformation, &limits, sizeof(limits))) return EPERM;
  return 0;
}

int exit_code(int wait_status) { return static_cast<DWORD>(wait_status) == kTerminatedExitCode ? -1 : wait_status; }

ProcessId own_process_id() { return GetCurrentProcessId(); }

void unset_own_environment_variable(const std::string& name) {
  // The C runtime keeps a copy of its own, which getenv reads.
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableW(wide_from_utf8(name).c_str(), nullptr);
}

std::optional<std::string> own_environment_variable(std::string_view name) {
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length < value.size() ? length : 0);
  return utf8_from_wide(value);
}

std::vector<std::string> own_arguments(int, const char* const*) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(utf8_from_wide(words[i]));
  LocalFree(words);
  return arguments;
}

// Every process a run starts is in its job, wherever it goes and whatever
// it clears: nothing is orphaned out of reach, so there is nothing to
// sweep by environment, and no group to signal.
std::vector<ProcessId> end_orphans_with(std::string_view, Interruption) { return {}; }
std::vector<ProcessId> end_all_orphans() { return {}; }
void own_child(ProcessId) {}
void disown_child(ProcessId) {}
std::vector<ProcessId> kill_processes_with(std::string_view) { return {}; }
std::vector<ProcessId> kill_own_processes_with_any(const std::vector<std::string>&) { return {}; }
void signal_child_groups(int) {}
