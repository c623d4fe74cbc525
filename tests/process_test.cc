/*
 * Starts real child processes from the CHILD_HELPER program and checks what they receive, what
 * they send back and how they end. Most tests build a Command with helper(), pass it to spawn and
 * let run() collect the output and exit code. Tests that must write to a child, signal it or
 * outlast a deadline hold the Child themselves and then reap it with wait_for or wait_until. The
 * helper's first argument picks its behaviour, and the expected values follow from that mode.
 */
#include "process.h"
#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

Command helper(std::vector<std::string> args) { return captured_command(CHILD_HELPER, std::move(args)); }

/// Runs the command to its end: output, then exit code.
std::pair<CapturedOutput, int> run(Child child) {
  // Closed before reading: a child that reads a piped stdin to its end would wait for more input
  // while this side waits for its output.
  child.stdin_pipe.close();
  // Output is drained before the wait, since a child blocked on a full pipe never reaches its
  // exit.
  CapturedOutput output = read_outputs(child, std::nullopt);
  return {output, exit_code(wait_for(child))};
}

TEST(Spawn, MissingExecutableFailsWithTheSystemsDescription) {
  Command command = helper({});
  command.program = "/nonexistent/program";
  try {
    spawn(command);
    FAIL() << "spawn succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(error.code().message(), "No such file or directory");
  }
}

TEST(Spawn, PassesArgumentsVerbatimWithoutAShell) {
  auto [output, code] = run(spawn(helper({"args", "two words", "", "$HOME;|*", "--x"})));
  EXPECT_EQ(output.out, "[two words][][$HOME;|*][--x]");
  EXPECT_EQ(code, 0);
}

TEST(Spawn, SetsVariablesOverTheInheritedEnvironmentOnce) {
  Command command = helper({"env"});
  set_env(command, "HOME", "/first");
  set_env(command, "PROCESS_TEST_VAR", "a=b");
  set_env(command, "HOME", "/sandbox");
  auto [output, code] = run(spawn(command));
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.out.find("\nHOME=/sandbox\n"), std::string::npos);
  EXPECT_EQ(output.out.find("HOME=/first"), std::string::npos);
  // The first and last match share one offset only if HOME appears once; the leading newline keeps
  // names that merely end in HOME from matching.
  EXPECT_EQ(output.out.find("\nHOME="), output.out.rfind("\nHOME="));
  EXPECT_NE(output.out.find("PROCESS_TEST_VAR=a=b\n"), std::string::npos);
  // Everything else is inherited.
  if (const char* path = std::getenv("PATH")) {
    EXPECT_NE(output.out.find(std::string("PATH=") + path + "\n"), std::string::npos);
  }
}

TEST(Spawn, PipedStdinSeesExactlyTheBytesThenEnd) {
  Command command = helper({"echo-stdin"});
  command.stdin_wiring = Wiring::pipe;
  Child child = spawn(command);
  std::string big(300'000, 'z');  // more than a pipe holds: write and read must overlap
  // Writing needs its own thread: the child echoes as it reads, so a single thread would block on
  // a full stdin pipe while the child blocks on a full stdout pipe. Closing the pipe here gives
  // the child its end of input.
  std::thread writer([&] {
    write_all(child.stdin_pipe, big + "\n");
    child.stdin_pipe.close();
  });
  CapturedOutput output = read_outputs(child, std::nullopt);
  writer.join();
  EXPECT_EQ(output.out, big + "\n");
  EXPECT_EQ(exit_code(wait_for(child)), 0);
}

TEST(Spawn, NullDeviceStdinIsEmpty) {
  auto [output, code] = run(spawn(helper({"echo-stdin"})));
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(code, 0);
}

TEST(Spawn, ChildInheritsNoDescriptorBesidesItsStandardStreams) {
  // Another child's pipes are open in this process while this one starts.
  Command other = helper({"sleep"});
  other.stdin_wiring = Wiring::pipe;
  Child sleeping = spawn(other);
  auto [output, code] = run(spawn(helper({"fds"})));
  // Only what this process itself was given to pass on (a test harness may
  // hand us some) reaches the child.
  std::string expected;
  // Builds the helper's format, a number and a space for each descriptor: 3 and 5 give "3 5 ",
  // none gives an empty string.
  for (int fd : inheritable_fds()) expected += std::to_string(fd) + " ";
  EXPECT_EQ(output.out, expected);
  terminate(sleeping);
  wait_for(sleeping);
}

TEST(Spawn, ChildGetsDefaultSigpipeAndNoBlockedSignals) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal mask survives fork and exec, so without a reset in the child SIGUSR1 would
  // show up as blocked there.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto [output, code] = run(spawn(helper({"signals"})));
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  EXPECT_EQ(output.out, "default unblocked");
}

TEST(ReadOutputs, ReadsBothStreamsConcurrently) {
  auto [output, code] = run(spawn(helper({"flood"})));
  // 256 * 4096 is 1,048,576 bytes per stream, so reading one stream to its end before the other
  // could leave the child stuck writing.
  EXPECT_EQ(output.out.size(), 256u * 4096u);
  EXPECT_EQ(output.err.size(), 256u * 4096u);
  EXPECT_EQ(code, 0);
}

TEST(ReadOutputs, GivesUpAtTheDeadline) {
  Child child = spawn(helper({"sleep"}));
  CapturedOutput output =
      read_outputs(child, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(output.timed_out);
  terminate(child);
  // The timeout leaves the child running; it ends by the signal from terminate, hence -1 and no
  // exit status.
  EXPECT_EQ(exit_code(wait_for(child)), -1);
}

TEST(WaitUntil, ReturnsTheStatusOrNothingAtTheDeadline) {
  Child exiting = spawn(helper({"exit", "3"}));
  std::optional<int> status = wait_until(exiting, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exit_code(*status), 3);

  Child sleeping = spawn(helper({"sleep"}));
  EXPECT_FALSE(wait_until(sleeping, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).has_value());
  terminate(sleeping);
  EXPECT_EQ(exit_code(*wait_until(sleeping, std::chrono::steady_clock::now() + std::chrono::seconds(30))), -1);
}

// An exit status keeps eight bits, so 255 is the largest and -1 can't be mistaken for one.
struct ExitCase {
  std::vector<std::string> args;
  int expected;
};

TEST(ExitCode, FollowsTheExitStatusAndGivesMinusOneForASignal) {
  for (const ExitCase& c : std::vector<ExitCase>{
           {{"exit", "0"}, 0}, {{"exit", "2"}, 2}, {{"exit", "255"}, 255}, {{"kill-self"}, -1}}) {
    EXPECT_EQ(run(spawn(helper(c.args))).second, c.expected) << c.args[0];
  }
}

TEST(WriteAll, FailsWithBrokenPipeOnceTheChildHasGone) {
  Command command = helper({"close-stdin-and-exit"});
  command.stdin_wiring = Wiring::pipe;
  Child child = spawn(command);
  // Reaping first makes sure the pipe's reader is gone, so the write can't slip into the buffer
  // and succeed.
  wait_for(child);
  try {
    write_all(child.stdin_pipe, "late\n");
    FAIL() << "write succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
}

TEST(Child, ReleasingTheHandleLeavesTheProcessRunning) {
  pid_t pid = 0;
  {
    Child child = spawn(helper({"sleep"}));
    pid = child.pid;
  }
  // With WNOHANG, 0 means the child exists and still runs; an ended child would give its pid, a
  // reaped one -1.
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the child is gone";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Child, TryWaitTerminateAndWaitAgreeOnOneExit) {
  Child child = spawn(helper({"sleep"}));
  EXPECT_FALSE(try_wait(child));
  terminate(child);
  int status = wait_for(child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(try_wait(child));
  EXPECT_NO_THROW(terminate(child));  // reaped: never signals a recycled pid
  EXPECT_EQ(wait_for(child), status);
}

}  // namespace
