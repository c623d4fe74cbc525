// Child processes over POSIX: spawn by absolute path, pipes, collect, wait.
//
// Every failing system call throws std::system_error carrying errno, so a
// caller can attach its own step message to the platform's description.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Owns one file descriptor; closes it when released. Move-only.
struct Fd {
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes now; a no-op when empty.
  void close();

 private:
  int fd_ = -1;
};

/// How one standard stream of a child is connected.
enum class Wiring {
  inherit,      ///< The child shares the parent's stream.
  pipe,         ///< A pipe whose other end the parent keeps in the Child.
  null_device,  ///< /dev/null.
};

/// An unstarted child: program, arguments, environment changes and wiring.
struct Command {
  std::string program;            ///< Absolute path; never searched on PATH.
  std::vector<std::string> args;  ///< argv[1..]; argv[0] is the program.
  /// Variables set over the inherited environment, in the order first set.
  std::vector<std::pair<std::string, std::string>> env;
  Wiring stdin_wiring = Wiring::inherit;
  Wiring stdout_wiring = Wiring::inherit;
  Wiring stderr_wiring = Wiring::inherit;
};

/// Sets `name` in the command's environment, replacing an earlier setting.
void set_env(Command& command, std::string_view name, std::string_view value);

/// A started child. Releasing it closes the parent's pipe ends and never
/// signals the process.
struct Child {
  pid_t pid = -1;
  Fd stdin_pipe;   ///< Write end, when stdin is piped.
  Fd stdout_pipe;  ///< Read end, when stdout is piped.
  Fd stderr_pipe;  ///< Read end, when stderr is piped.
  /// The wait status once the child has been reaped; never signal it then,
  /// its pid may already belong to another process.
  std::optional<int> wait_status;
};

/// Makes the process fit to run children: ignores SIGPIPE (a write to a
/// child that has gone returns EPIPE) and puts /dev/null on any of the
/// descriptors 0-2 that is closed, so no pipe can take a standard stream's
/// number. Call once from main, before any thread starts.
void prepare_process_for_children();

/// Starts the command. Children get SIGPIPE at its default and an empty
/// signal mask, and inherit none of our pipes except their own 0-2.
Child spawn(const Command& command);

/// Writes the whole buffer, retrying after interruptions.
void write_all(const Fd& fd, std::string_view bytes);

/// What a child left on its piped output streams.
struct CapturedOutput {
  std::string out;  ///< Everything read from stdout.
  std::string err;  ///< Everything read from stderr.
  bool timed_out = false;  ///< The deadline passed before both streams ended.
};

/// Reads stdout and stderr (whichever are piped) concurrently to end of
/// file, or until `deadline`; closes both read ends.
CapturedOutput read_outputs(Child& child,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

/// Waits for the child without a time limit and returns its wait status.
int wait_for(Child& child);

/// Waits for the child until `deadline`; its wait status, or nothing if it
/// is still running then.
std::optional<int> wait_until(Child& child, std::chrono::steady_clock::time_point deadline);

/// Reaps the child if it has exited; true when it has (now or before).
bool try_wait(Child& child);

/// Kills the child with SIGKILL, unless it has already been reaped.
void terminate(Child& child);

/// The exit code of a wait status: the exit status, or -1 when the child
/// was ended by a signal.
int exit_code(int wait_status);
