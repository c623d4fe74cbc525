// Starting, feeding, reading and ending children, as every platform gives
// it: this file also runs on Windows, where the last tests check what job
// objects add.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/child_pipe.h"
#include "under_wine.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The helper program beside the test program.
std::string portable_child() {
#ifdef _WIN32
  // A null module asks for the path of the running executable, so the helper is found wherever the
  // tests are started from.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "stream_hook_race_portable_child.exe").string();
#else
  return PORTABLE_CHILD;
#endif
}

Command portable_command(std::vector<std::string> args) {
  Command command;
  command.program = portable_child();
  command.args = std::move(args);
  // With the null device a child that reads its input sees the end at once. Tests that feed a
  // child change this to a pipe before they spawn it.
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return command;
}

RunLimits limits_within(std::chrono::milliseconds bound = 60s) {
  RunLimits limits;
  // The deadline is a point in time, not a duration: it starts to run when this function is
  // called, so limits are made right before the capture they bound. The 60 seconds are there to
  // end a hang.
  limits.deadline = std::chrono::steady_clock::now() + bound;
  return limits;
}

CapturedRun captured(const Command& command, std::string_view input = {}) {
  Child child = spawn(command);
  return capture_child(child, input, limits_within());
}

TEST(PortableSpawn, HandsEveryArgumentOverVerbatimWithoutAShell) {
  // The arguments a command line is most likely to distort: an empty one, which vanishes unless
  // quoted, an inner quote, and a trailing backslash, which on Windows would escape a closing
  // quote put right after it.
  const std::vector<std::string> nasty = {"plain",
                                          "",
                                          "two words",
                                          "tab\there",
                                          "quote\"inside",
                                          R"(back\slash)",
                                          R"(ends with\)",
                                          R"(\\server\share)",
                                          "$HOME %PATH% `id` ;|&<>",
                                          "h\xc3\xa9 \xe2\x9c\x93",
                                          "line\nbreak"};
  // The first argument selects what the helper does. It is not part of the list the helper prints
  // back as JSON.
  std::vector<std::string> args{"args"};
  args.insert(args.end(), nasty.begin(), nasty.end());
  const CapturedRun result = captured(portable_command(args));
  ASSERT_EQ(exit_code(result.end.wait_status), 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out).get<std::vector<std::string>>(), nasty);
}

TEST(PortableSpawn, SetsVariablesOverTheInheritedEnvironment) {
  Command command = portable_command({"env", "STREAM_HOOK_RACE_PORTABLE"});
  set_env(command, "STREAM_HOOK_RACE_PORTABLE", "first");
  // Setting the same name twice must leave the later value, not two entries of which the child
  // might find the first.
  set_env(command, "STREAM_HOOK_RACE_PORTABLE", "v\xc3\xa4lue with space");
  EXPECT_EQ(captured(command).out, "v\xc3\xa4lue with space");
  // The inherited environment is there too.
  EXPECT_NE(captured(portable_command({"env", "PATH"})).out, "<unset>");
}

TEST(PortableSpawn, AMissingProgramFailsWithTheSystemsReason) {
  Command command = portable_command({});
  // The folder exists and only the program is missing. The failure has to come out of spawn
  // itself, not as the exit code of a child that could not start.
  command.program = (fs::path(portable_child()).parent_path() / "no_such_program").string();
  try {
    spawn(command);
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
  }
}

TEST(PortableRun, FeedsStdinWhileReadingBothStreamsWhateverTheirSize) {
  Command echo = portable_command({"echo-stdin"});
  echo.stdin_wiring = Wiring::pipe;
  std::string input(300 * 1024, '\0');
  // As 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats. The input so
  // contains zero bytes, line ends and invalid UTF-8, and a stream in text mode would change it.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  // The child echoes while it is still being fed. If all 300 KiB were written before anything was
  // read, both pipes could fill up and each side would wait for the other.
  const CapturedRun echoed = captured(echo, input);
  EXPECT_EQ(echoed.out.size(), input.size());
  // A plain truth check keeps a mismatch from printing both 300 KiB strings.
  EXPECT_TRUE(echoed.out == input);

  // With 1 MiB on each stream, reading one to its end before the other would leave the child
  // blocked on the full second pipe.
  const CapturedRun both = captured(portable_command({"streams", "1048576"}));
  EXPECT_EQ(both.out.size(), 1048576u);
  EXPECT_EQ(both.err.size(), 1048576u);
  EXPECT_FALSE(both.end.timed_out);
}

TEST(PortableRun, ANullStdinIsEmptyAndTheExitCodeComesBack) {
  EXPECT_EQ(captured(portable_command({"echo-stdin"})).out, "");
  EXPECT_EQ(exit_code(captured(portable_command({"exit", "7"})).end.wait_status), 7);
}

TEST(PortableRun, InputTheChildNeverTakesIsAWriteErrorNotAHang) {
  Command command = portable_command({"exit", "0"});
  command.stdin_wiring = Wiring::pipe;
  // 4 MiB is far more than a pipe holds. A small input could fit into the buffer and count as
  // written although the child never read it.
  const CapturedRun result = captured(command, std::string(4 << 20, 'x'));
  EXPECT_NE(result.end.write_error, 0);
  EXPECT_FALSE(result.end.timed_out);
}

TEST(PortableRun, AChildStillRunningAtTheDeadlineIsKilled) {
  Child child = spawn(portable_command({"sleep", "60000"}));
  const auto started = std::chrono::steady_clock::now();
  const CapturedRun result = capture_child(child, {}, limits_within(300ms));
  EXPECT_TRUE(result.end.timed_out);
  // A killed child has no exit code of its own, for which exit_code gives -1.
  EXPECT_EQ(exit_code(result.end.wait_status), -1);
  // The bound lies well above the 300 ms deadline and well below the child's 60 seconds, so it
  // tells a kill from waiting the sleep out even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(has_exited(child));
}

#ifdef _WIN32
/// An event the test sets, as an interruption.
struct TestEvent {
  // The event is manual-reset and starts unset. Once set it stays set, so the same event that ends
  // the capture also interrupts the later pause_for.
  Fd event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

TEST(WindowsRun, StopsAtOnceWhenInterrupted) {
  TestEvent stop;
  Child child = spawn(portable_command({"sleep", "60000"}));
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    SetEvent(stop.event.get());
  });
  RunLimits limits = limits_within();
  limits.interruption = Interruption::when_readable(stop.event);
  const CapturedRun result = capture_child(child, {}, limits);
  setter.join();
  EXPECT_TRUE(result.end.interrupted);
  EXPECT_FALSE(result.end.timed_out);
  // pause_for returns false when it is interrupted and true when the whole time has passed, as the
  // next line shows with no interruption given.
  EXPECT_FALSE(pause_for(10s, Interruption::when_readable(stop.event)));
  EXPECT_TRUE(pause_for(2ms, {}));
}

/// Starts a child that leaves a detached grandchild, and opens that grandchild.
Fd start_with_grandchild(Child& child, const fs::path& pid_file) {
  // Waits up to 30 seconds, 600 times 50 ms, for the file in which the helper leaves the
  // grandchild's pid.
  for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(pid_file);
  DWORD pid = 0;
  in >> pid;
  EXPECT_NE(pid, 0u) << "the grandchild did not start";
  // The child must still be running here. Otherwise the grandchild's end could not be put down to
  // what the test does next.
  EXPECT_FALSE(has_exited(child));
  // The handle is opened while the grandchild runs and keeps its process object alive, so a later
  // wait cannot meet another process that was given the same pid. SYNCHRONIZE is the right a wait
  // needs.
  return Fd(OpenProcess(SYNCHRONIZE, FALSE, pid));
}

fs::path pid_file_for(const char* name) {
  return fs::temp_directory_path() /
         (std::string("process_portable_test.") + name + "." + std::to_string(GetCurrentProcessId()) + ".pid");
}

TEST(WindowsJobs, ReleasingAChildEndsTheGrandchildItDetached) {
  const fs::path pid_file = pid_file_for("child");
  // A file left from before would satisfy the wait at once and hand over an old pid.
  fs::remove(pid_file);
  Fd grandchild;
  {
    // The child lives only in this inner block. Leaving it destroys the Child, while the
    // grandchild's handle, declared outside, stays open for the wait.
    Child child = spawn(portable_command({"detach-grandchild", pid_file.string()}));
    grandchild = start_with_grandchild(child, pid_file);
    ASSERT_TRUE(grandchild);
  }
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 10000), WAIT_OBJECT_0);
  fs::remove(pid_file);
}

TEST(WindowsJobs, EndingASetEndsWhatItsChildrenDetached) {
  const fs::path pid_file = pid_file_for("set");
  fs::remove(pid_file);
  ProcessSet set = open_process_set("STREAM_HOOK_RACE_SET=1", {});
  Child child = spawn(portable_command({"detach-grandchild", pid_file.string()}), set);
  Fd grandchild = start_with_grandchild(child, pid_file);
  ASSERT_TRUE(grandchild);
  // The Child object is still in scope, so what ends the grandchild is this call and not the
  // release tested above.
  end_process_set(set);
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(has_exited(child));
  EXPECT_EQ(process_ownership(), "a job object per process set");
  fs::remove(pid_file);
}

// The perturbation's lever on Windows: the job's priority class, which the
// system imposes on every process in the job.
TEST(WindowsJobs, LoweringAChildLowersItsJobAndRaisingItRaisesIt) {
  Child child = spawn(portable_command({"sleep", "60000"}));
  const auto job_class = [&] {
    JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
    EXPECT_TRUE(
        QueryInformationJobObject(child.job.get(), JobObjectBasicLimitInformation, &limits, sizeof(limits), nullptr));
    // No Windows priority class is 0, so 0 can stand for a job without a priority limit.
    return (limits.LimitFlags & JOB_OBJECT_LIMIT_PRIORITY_CLASS) != 0 ? limits.PriorityClass : 0;
  };
  Fd process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid)));
  ASSERT_TRUE(process);
  ASSERT_EQ(set_group_nice(child, 19), 0);
  // Both the job and the process are read after each change: the job's limit shows what was asked
  // for, the process's class whether the system applied it.
  const DWORD lowered_job = job_class();
  const DWORD lowered = GetPriorityClass(process.get());
  ASSERT_EQ(set_group_nice(child, 0), 0);
  const DWORD raised_job = job_class();
  const DWORD raised = GetPriorityClass(process.get());
  // The skip needs both signs, a job without the limit and a process still at normal priority. If
  // only one of them holds, the checks below run under Wine too.
  if (running_under_wine() && lowered_job == 0 && lowered == NORMAL_PRIORITY_CLASS)
    GTEST_SKIP() << "Wine accepts a job's priority class but neither keeps it (the job's limits read back "
                    "without it) nor applies it (its process stays at normal priority)";
  EXPECT_EQ(lowered_job, static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(lowered, static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(raised_job, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(raised, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

/// Whether a child started by `start` holds, at the same value, the
/// inheritable handle of a file of the test's.
template <typename Start>
std::string inherits_a_file_handle(const char* name, const Start& start) {
  const fs::path file = pid_file_for(name);
  // TRUE marks the handle as inheritable, so only the way a child is started decides whether the
  // child gets it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Fd handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        &inheritable, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  EXPECT_TRUE(handle);
  // An inherited handle has the same value in the child, so the number can be passed as an
  // argument. The file name goes with it because the child may hold some other handle under that
  // number. The file stays open until start has returned.
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(handle.get()));
  return start(std::vector<std::string>{"handle-names", value, file.filename().string()});
}

TEST(WindowsJobs, AChildInheritsNoHandleButItsStandardStreams) {
  EXPECT_EQ(inherits_a_file_handle("spawned",
                                   [](std::vector<std::string> args) { return captured(portable_command(args)).out; }),
            "not inherited");
  // The probe itself sees a handle that is inherited: started without a
  // handle list, the child holds it.
  const std::string control = inherits_a_file_handle("control", [](std::vector<std::string> args) {
    ChildPipe out = make_child_pipe(true);
    std::wstring line = L"\"" + fs::path(portable_child()).wstring() + L"\"";
    // The arguments go in unquoted, which works because none of the three contains a space: a
    // fixed word, a number and a file name made by pid_file_for.
    for (const std::string& arg : args) line += L" " + fs::path(arg).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.child_end.get();
    PROCESS_INFORMATION started{};
    // Handle inheritance is on and no list narrows it, so every inheritable handle of the test
    // program reaches this child. The command line is passed through data() because CreateProcessW
    // may write to that buffer.
    EXPECT_TRUE(CreateProcessW(fs::path(portable_child()).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &started));
    Child child;
    child.pid = started.dwProcessId;
    // The Child takes over the process handle and closes it later; the thread handle is not needed
    // and is closed at once.
    child.exit_notice = Fd(started.hProcess);
    CloseHandle(started.hThread);
    // The test's copy of the child's end must be closed before the capture, or the output would
    // never come to an end.
    out.child_end.close();
    child.out = std::move(out.program_end);
    return capture_child(child, {}, limits_within()).out;
  });
  EXPECT_EQ(control, "inherited");
}
#endif

}  // namespace
