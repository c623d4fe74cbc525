// A fake zarn for the tests: it records what each run received and can be
// told to misbehave.
//
// The mode comes from FAKE_ZARN_MODE, else from the file $HOME/fake_mode,
// else "exactly_once". A mode is a comma-separated set of flags, so that one
// misbehaviour can be combined with another ("stubborn,no_info"); kModes
// (modes.h) lists every flag, and a run given any other refuses to start. Each run
// writes $HOME/calls/<command>.json with its arguments, the variables the
// launcher sets, its whole environment, its stdin (for the runs that get a
// pipe) and any descriptor it inherited besides 0-2; the home is gone once a
// race ends, so when FAKE_ZARN_CALLS names a directory the same record goes
// there too. When FAKE_ZARN_REPORT names a file, each run also appends a line
// "<command> <HOME> -<fd>-<fd>- <steady clock ns>" with those descriptors
// and when the run began (the steady clock is shared by all processes).
//
// With "daemon" the listener leaves `<fake> daemon <home> <report>` behind,
// in a session of its own and with an empty environment, holding its
// output; it makes the home again whenever it goes, and adds "daemon" and
// "recreate" lines to the report.
//
// With "cgroup_escape" the listener leaves a daemon that keeps its
// environment but moves itself (as root may) out of its run's cgroup into
// the cgroup of the program that started the listener, holding the
// listener's output; it adds "escaped" to the report once it has moved,
// then lives as the daemon above. With "fork_forever" the stop run leaves a
// process in a session of its own that forks and exits without end, each
// generation at once, keeping its environment; the chain ends by itself
// only once FAKE_ZARN_REPORT's directory is gone or after 60 s, so that a
// test's cleanup bounds it. With "nested_cgroups" the listener makes
// cgroups below its own, each name 250 characters long, 20 deep (past
// PATH_MAX), and adds "nested_cgroups" to the report once they exist.
// With "group_no_environment" the listener leaves "<fake> wait-forever
// <home>", which stays in its process group with an empty environment and
// only waits: its group is all that tells it is the run's.
// With "listener_child" the listener forks a child that stays in its
// process group and only waits; poll_nice.json then also holds
// "child_at_delivery", that child's niceness when the message was printed.
//
// Every record also holds "nice", the run's niceness when the record is
// written (for the hook check, after it has read its stdin). A listener that
// exits because it saw the stop file writes poll_nice.json to the same two
// places: {"at_start": after info.json is published, "at_delivery": when it
// printed the message, or null, "at_stop": when it saw the stop file}, so
// that tests can see the niceness the program gave the listener over its life.
//
// Messages: send stores the body in $QMR_HOME/pending. By default a delivery
// claims it by renaming it to $QMR_HOME/claimed before printing it: one
// rename, which only one path can win, so exactly one path prints it. That
// is the correct tool, the contrast to "racy".
//
// With "racy" both paths deliver as a careless tool does: check that the
// message is pending, read it, print it, and only then mark it delivered
// (add its id, the body, to the ids in $QMR_HOME/delivered through a
// temporary file renamed over it, then remove the pending file). A path
// that finds the id already marked prints nothing. Nothing between the
// check and the mark sleeps or draws a random number: a duplicate comes
// only from the listener and the hook check genuinely interleaving there.
// Its listener wakes every --pulse-interval ms (10 when absent), or every
// FAKE_ZARN_PULSE_MS ms when that is set (a tool with a slower listener
// than its option says), and sleeps between pulses, outside that window.
//
// "racy_remove" races the same way with the message's own file as the
// mark: check that it is pending, read it, print it, then remove it. Both
// paths print it exactly when each reads it before the other removes it.
//
// The listener's record also holds "settings", the text of the home's
// .claude/settings.json as it found it (null when there is none). Only the
// listener's: the hook check records itself on its way to its check in the
// race, and a file more to read there would move it.
//
// stop creates $QMR_HOME/stop, which the listener checks on every pulse, by
// default every 20 ms.
//
// With "count_listeners" the listeners sharing FAKE_ZARN_SHARED count
// themselves: each holds a lock on a file of its own there,
// "listener.<pid>", for as long as it lives, and one that starts appends to
// "listeners.log" how many of those files are locked, its own included. A
// listener lives within its race, so each line is at most the races the
// program had in flight as that listener started.
//
// With "slow_start" the listeners count themselves as with
// "count_listeners", and each then spends 20 ms of its own CPU time for
// every listener alive, itself included, before it makes its directories
// and publishes info.json: a tool whose start costs grow with how many of it
// run at once, on a machine they crowd. (On Windows the C library's clock
// is the wall's: there it waits as long instead.)
//
// With "fill_disk" send first writes the file named by FAKE_ZARN_FILL until
// its disk is full, and leaves it there: a tool that fills the disk of the
// temporary directory while the program goes on.
//
// On Windows the same, with its means: the processes a run leaves behind
// are the fake itself run as "sleep", "yes", "zero" or "true", in the run's
// job, and each process of the fake adds "process <pid> <created> <ns>"
// to the report as it starts (its parent adds the same line for it once it
// is created), so that a test can see whether any is left once the program
// ends; <created> is the process's creation time (a FILETIME), which tells
//
// The parts, a file each: modes.{h,cc} (the table and its lookups),
// system.{h,cc} (text, variables, files), records.{h,cc} (what each run
// writes for the tests), delivery.{h,cc} (the two delivery protocols),
// listener_start.{h,cc} (info.json, the listener count), leftovers.{h,cc}
// with leftovers_posix.cc and leftovers_windows.cc (the processes a run
// leaves), and this file: the commands and main.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
//
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../hostile_text.h"
#include "delivery.h"
#include "leftovers.h"
#include "listener_start.h"
#include "modes.h"
#include "records.h"
#include "system.h"

namespace fake_zarn {
namespace {

using nlohmann::json;

/// The modes where every run ends at once: with status 2, or by SIGKILL.
void end_early_if_told() {
  if (is("exit_2")) std::exit(2);
#ifndef _WIN32
  if (is("signal")) ::raise(SIGKILL);
#endif
}

/// With "later_hooks_hang", whether an earlier hook check with the same
/// FAKE_ZARN_SHARED directory took the first place: a stress that found
/// its violation, whose reproduction's tool then hangs.
bool an_earlier_hook_check() {
  if (!is("later_hooks_hang")) return false;
  const fs::path first = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent")) / "first_hook_check";
#ifdef _WIN32
  Handle taken(CreateFileW(first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !taken && GetLastError() == ERROR_FILE_EXISTS;
#else
  const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd == -1) return errno == EEXIST;
  ::close(fd);
  return false;
#endif
}

/// Writes `size` bytes in lines of 1 KiB, none holding a token.
void print_filler(std::size_t size) {
  std::string line(1023, 'x');
  line += '\n';
  for (std::size_t done = 0; done < size; done += line.size()) print(line);
}

/// After the delivery: a process that writes to our stdout without end.
void start_endless_writer_if_told() {
  if (is("grandchild_yes")) leave_behind(yes_writer(), Leftover::shares_output);
  if (is("grandchild_zero")) leave_behind(zero_writer(), Leftover::shares_output);
}

/// The listener's --pulse-interval, 10 ms when it is absent; what
/// FAKE_ZARN_PULSE_MS says when it is set.
std::chrono::milliseconds pulse_interval(const std::vector<std::string>& args) {
  if (std::string forced = env_or("FAKE_ZARN_PULSE_MS", ""); !forced.empty())
    return std::chrono::milliseconds(std::max(0, std::stoi(forced)));
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--pulse-interval") return std::chrono::milliseconds(std::max(0, std::stoi(args[i + 1])));
  return std::chrono::milliseconds(10);
}

int listen(const std::vector<std::string>& args) {
  record("poll", args, nullptr);
  end_early_if_told();
  const CountedListener counted;
  bool stubborn = is("stubborn");
  if (stubborn) {
#ifdef _WIN32
    // Neither Ctrl-C nor Ctrl-Break: only the end of its job ends it.
    SetConsoleCtrlHandler(nullptr, TRUE);
#else
    // Only SIGKILL ends it.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
#endif
  }
  if (is("stderr_text")) std::cerr << "listener: warming up\n" << std::flush;
  if (is("stderr_burst")) std::cerr << std::string(100 * 1024, 'w') << std::flush;
  fs::path home = qmr_home();
  fs::path agent_dir = home / "zarnery" / (args.size() > 1 ? args[1] : "none");
  // A listener slower to start than the program waits: by the time it
  // creates its directories the run may have ended and removed them.
  if (is("late_start")) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  if (is("info_late")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  start_slowly_if_told(counted);
#ifndef _WIN32
  if (is("qmr_link")) {
    // The tool's whole state kept in FAKE_ZARN_OUTSIDE, behind a link.
    std::error_code exists_already;
    fs::create_directory_symlink(env_or("FAKE_ZARN_OUTSIDE", "/nonexistent"), home, exists_already);
  }
#endif
  fs::create_directories(agent_dir);
  take_a_number_if_told();
  publish_info(agent_dir);
  int nice_at_start = niceness();
  json nice_at_delivery = nullptr;
  json child_at_delivery = nullptr;
#ifndef _WIN32
  if (is("ignore_stop")) ::signal(SIGTERM, SIG_IGN);
  if (is("readonly_dir")) {
    fs::path read_only = fs::path(env_or("HOME", "/nonexistent")) / "ro";
    fs::create_directories(read_only / "sub");
    write_file(read_only / "sub" / "file", "kept\n");
    fs::permissions(read_only, fs::perms(0555));
  }
  make_nested_cgroups_if_told();
#endif
  auto listener_child = start_listener_child_if_told();
  if (is("listener_sleeper")) leave_behind(sleeper(), Leftover::detached);
  if (is("listener_setsid_sleeper")) leave_behind(sleeper(), Leftover::own_session);
  start_daemon_if_told();
  print("listening\n");
  if (is("chatty")) print_filler(100 * 1000);
  if (is("stdout_flood")) print_filler(17 << 20);
  bool racy = is("racy") || is("racy_remove") || is("racy_cursor");
  // The racy listener keeps the tool's own pulse, since how often it looks
  // decides how often it meets the hook check.
  auto pulse = racy ? pulse_interval(args) : std::chrono::milliseconds(20);
  bool delivered = false;
  for (;;) {
    if (!stubborn && !fs::exists(home)) return 0;  // the run that started us is gone
    std::string body;
    if (is("racy_cursor")) {
      if (listener_delivers() && claim_if_after_cursor(body)) print(stream_delivery(body));
      move_cursor_on();
    } else if (is("racy_remove")) {
      if (listener_delivers() && pending_message(body)) {
        print(stream_delivery(body));
        nice_at_delivery = niceness();
        remove_pending();
      }
    } else if (racy) {
      // Looks on every pulse, as a listener waiting for more messages does.
      if (listener_delivers() && pending_undelivered(body)) {
        print(stream_delivery(body));
        nice_at_delivery = niceness();
        mark_delivered(body);
      }
    } else if (!delivered && listener_delivers() && (duplicates() ? peek(body) : claim(body))) {
      delivered = true;
      print(stream_delivery(body));
      nice_at_delivery = niceness();
      if (started(listener_child)) child_at_delivery = niceness_of(listener_child);
      start_endless_writer_if_told();
      if (is("exit_early")) return 0;
    }
    if (fs::exists(home / "stop") && !is("ignore_stop") && !stubborn) {
      json nice = {{"at_start", nice_at_start}, {"at_delivery", nice_at_delivery}, {"at_stop", niceness()}};
      if (started(listener_child)) nice["child_at_delivery"] = child_at_delivery;
      publish_record("poll_nice", nice.dump());
      return 0;
    }
    if (is("stderr_flood")) {
      std::string line = std::string(3000, 'n') + '\n';
      std::cerr << line << line << std::flush;
      std::cerr.clear();
    }
    // A pulse of 20 ms, not less: on two cores, sixty-four listeners waking
    // more often than that keep the machine busy enough that the program
    // misses its fixed pauses; "racy" excepted, above.
    std::this_thread::sleep_for(pulse);
  }
}

#ifndef _WIN32
/// Appends to `path` until a write fails (ENOSPC on a full disk).
void fill_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd == -1) return;
  const std::string block(64 * 1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}
#endif

/// Many more file operations than a run's trace keeps, even where a
/// lagging reader finds a file's events merged: each file is made,
/// written, closed and removed, under a name of its own, so that no two
/// operations are alike.
void make_file_storm() {
  const fs::path storm = qmr_home() / "storm";
  fs::create_directories(storm);
  for (int i = 0; i < 40'000; ++i) {
    const fs::path file = storm / std::to_string(i);
    write_file(file, "s");
    fs::remove(file);
  }
}

int send(const std::vector<std::string>& args) {
  std::string body = read_stdin();
  record("send", args, &body);
  end_early_if_told();
  // Meant for the tool's own helpers; it reaches whatever shares our group.
#ifndef _WIN32
  if (is("send_kills_group")) ::kill(0, SIGTERM);
  if (is("fill_disk")) fill_disk(env_or("FAKE_ZARN_FILL", "/nonexistent"));
#endif
  if (is("file_storm")) make_file_storm();
  if (is("send_exit_3")) {
    std::cerr << "send broke: \"disk\" full";
    return 3;
  }
  // Terminal escapes, controls, noncharacters, bad bytes and markup: what
  // each report must show without obeying or breaking on it.
  if (is("send_hostile_stderr")) {
    std::cerr << kHostileBytes << std::flush;
    return 5;
  }
  if (is("send_stderr_flood")) {
    // 20 MB on one line: more than the program keeps or shows.
    std::cerr << "flood begins " << std::string(20'000'000, 'f') << std::flush;
    return 4;
  }
  leave_sleeper_if_told("send_sleeper");
  // A process in a session of its own that exits at once: an orphan for
  // the program to reap.
  if (is("send_short_orphan")) leave_behind(short_lived(), Leftover::own_session);
  if (is("send_hangs")) hang();
  if (body.ends_with('\n')) body.pop_back();
  fs::create_directories(qmr_home());
  if (is("racy_cursor")) body = std::to_string(cursor_now()) + "\n" + body;
  publish(qmr_home() / "pending", body);
  return 0;
}

int hook_check(const std::vector<std::string>& args) {
  // Before reading a byte of input: a launcher that writes all of stdin
  // before reading stdout deadlocks against this once the payload is large.
  if (is("hook_floods_first")) print(std::string(1 << 20, 'h'));
  // One that never takes its input exits with the program's payload unread.
  std::string payload = is("hook_skips_stdin") ? std::string() : read_stdin();
  record("hook-check", args, &payload);
  end_early_if_told();
  leave_sleeper_if_told("hook_sleeper");
  if (is("hook_hangs") || an_earlier_hook_check()) hang();
  if (is("hook_invalid_byte")) {
    print(
        "a\xff"
        "b");
    return 0;
  }
  if (is("hook_stderr_noise")) {
    // More than a pipe holds, so a launcher that reads stdout and stderr one
    // after the other would deadlock here.
    std::cerr << std::string(1 << 20, 'e') << std::flush;
  }
#ifndef _WIN32
  // The delivery in a child of its own, as a tool that hands work to a helper does.
  if (is("hook_forks")) {
    const pid_t child = ::fork();
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
#endif
  std::string body;
  bool hook_delivers = is("hook_only") || is("hook_exit_1") || duplicates() || is("hook_twice");
  if (is("racy_cursor")) {
    if (claim_if_after_cursor(body)) print(body + "\n");
  } else if (is("racy_remove")) {
    if (pending_message(body)) {
      print(body + "\n");
      remove_pending();
    }
  } else if (is("racy")) {
    if (pending_undelivered(body)) {
      print(body + "\n");
      mark_delivered(body);
    }
  } else if (hook_delivers && (duplicates() ? peek(body) : claim(body))) {
    print(is("hook_twice") ? body + "\n" + body + "\n" : body + "\n");
  }
  return is("hook_exit_1") ? 1 : 0;
}

int stop(const std::vector<std::string>& args) {
  std::string input = read_stdin();
  record("stop", args, &input);
  end_early_if_told();
  leave_sleeper_if_told("stop_sleeper");
#ifndef _WIN32
  if (is("fork_forever")) {
    leave_behind(this_program({"fork-forever", env_or("HOME", ""), env_or("FAKE_ZARN_REPORT", "")}),
                 Leftover::own_session_environment);
    // The run ends right after the stop: without this wait a slow start
    // (under a sanitizer) can be ended before the chain exists to be ended.
    wait_until_reported(env_or("FAKE_ZARN_REPORT", ""), "fork_forever " + env_or("HOME", "") + " - ");
  }
#endif
  fs::create_directories(qmr_home());
  write_file(qmr_home() / "stop", "");
  if (is("stop_hangs")) hang();
  return is("stop_fails") ? 7 : 0;
}

#ifdef _WIN32
/// Writes `unit` to stdout again and again until a write fails, as yes
/// and cat /dev/zero do once nobody reads them.
int write_forever(char unit) {
  const std::string block = unit == 'y' ? [] {
    std::string lines;
    for (int i = 0; i < 2048; ++i) lines += "y\n";
    return lines;
  }()
                                        : std::string(4096, unit);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  while (WriteFile(out, block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) {
  }
  return 0;
}

/// The arguments after the program's name, in UTF-8.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return args;
}
#endif

}  // namespace
}  // namespace fake_zarn

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  using namespace fake_zarn;
#ifdef _WIN32
  // Before anything else: a test looks for every process of ours.
  report_process(GetCurrentProcess());
  // "\n" stays "\n"; a stream that was never given has no descriptor to set.
  for (FILE* stream : {stdin, stdout, stderr})
    if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
  std::vector<std::string> args = arguments();
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  std::string command = args.empty() ? "" : args[0];
  if (std::optional<std::string> unknown = unknown_flag()) {
    std::cerr << "fake zarn: unknown mode \"" << *unknown << "\"\n";
    return 2;
  }
#ifdef _WIN32
  if (std::optional<std::string> posix_only = posix_only_flag()) {
    std::cerr << "fake zarn: mode \"" << *posix_only << "\" has no Windows form\n";
    return 2;
  }
#endif
  if (is("runtime_thread"))
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }).detach();
  try {
    if (command == "poll") return listen(args);
    if (command == "send") return send(args);
    if (command == "hook-check") return hook_check(args);
    if (command == "stop") return stop(args);
    if (command == "daemon") be_daemon(args);
#ifdef _WIN32
    if (command == "sleep") {
      Sleep(1000 * 1000);
      return 0;
    }
    if (command == "yes") return write_forever('y');
    if (command == "zero") return write_forever('\0');
    if (command == "true") return 0;
#else
    if (command == "escapee") be_escapee(args);
    if (command == "fork-forever") fork_forever(args);
    if (command == "wait-forever")
      for (;;) ::pause();
#endif
  } catch (const std::exception& error) {
    std::cerr << "fake zarn: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "fake zarn: unknown command\n";
  return 2;
}
