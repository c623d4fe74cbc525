// Whether a hunting stress finds broken exactly-once promises sooner than a
// plain one of the same length, against a tool that really breaks it: the
// fake tool's racy mode (tests/fake_zarn.cc), whose listener and hook check
// both print before they mark the message delivered.
//
//   hunt_bench [--minutes M] [--jobs J]
//
// Each for about M minutes (default 1) at J jobs (default 32), in a private
// TMPDIR:
//   plain: <program> --runs N -j J --record FILE, N races/s times M minutes,
//          the rate taken from a first stress of 2 J runs
//   hunt:  <program> --hunt --duration M -j J --record FILE
// From each --record file (docs/record-jsonl.md) it reports the runs per
// class, the wall time, the exactly-once violations (the classes
// src/verdict.h marks so) and their number per minute, the runs up to and
// including the first violation, and the error rate; then the hunt's
// violations per minute over the plain stress's, and whether the hunt had
// a higher error rate. A program that rejects --hunt gets its complaint
// printed, and the plain figures stand alone.
//
// Ctrl-C (or SIGTERM, SIGHUP) is passed on to the program as SIGTERM, so it
// ends its races and writes its record; the bench then reports what it has.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fd.h"
#include "process.h"
#include "sandbox.h"
#include "stress_options.h"
#include "verdict.h"

namespace fs = std::filesystem;

namespace {

/// A pidfd of the program while it runs, else -1: a signal handler may
/// signal it, and a pidfd never names a process that took the pid over.
/// Where there are no pidfds nothing is passed on, and the program, in a
/// process group of its own, runs to its end.
volatile sig_atomic_t running_program = -1;
volatile sig_atomic_t stop_requested = 0;

void pass_on(int) {
  stop_requested = 1;
  if (running_program >= 0) ::syscall(SYS_pidfd_send_signal, static_cast<int>(running_program), SIGTERM, nullptr, 0);
}

void install_pass_on() {
  struct sigaction action{};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

/// One stress as its --record file tells it.
struct Tally {
  bool ran = false;      ///< False when the program refused the command line.
  std::string refusal;   ///< Its complaint, then.
  int exit_code = 0;
  double wall_s = 0;
  std::uint64_t runs = 0;
  double run_seconds = 0;  ///< The runs' own wall times, added up.
  std::array<std::uint64_t, kClassCount> per_class{};
  std::uint64_t violations = 0;
  std::optional<std::uint64_t> first_violation;  ///< Lines up to and including it.
  std::vector<std::string> left_in_tmpdir;

  std::uint64_t count(RaceClass race_class) const { return per_class[report_index(race_class)]; }
  double violations_per_minute() const { return wall_s > 0 ? violations / (wall_s / 60) : 0; }
  double error_rate() const { return runs > 0 ? static_cast<double>(count(RaceClass::error)) / runs : 0; }
};

void read_record(const fs::path& file, Tally& tally) {
  std::ifstream in(file);
  std::string line;
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
    std::optional<RaceClass> race_class;
    if (run.is_object() && run.contains("class") && run["class"].is_string())
      race_class = class_from_name(run["class"].get<std::string>());
    if (!race_class)
      throw std::runtime_error(fmt::format("{}:{}: not a run of the record: {}", file.string(), number, line));
    ++tally.runs;
    if (run.contains("seconds") && run["seconds"].is_number()) tally.run_seconds += run["seconds"].get<double>();
    ++tally.per_class[report_index(*race_class)];
    if (is_exactly_once_violation(*race_class)) {
      ++tally.violations;
      if (!tally.first_violation) tally.first_violation = tally.runs;
    }
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

/// Runs the program against the racy fake with `args` and --record, in a
/// private TMPDIR.
Tally stress(std::vector<std::string> args) {
  Sandbox scratch = setup_sandbox("/unused");  // a private directory, removed afterwards
  fs::path tmpdir = scratch.path() / "tmp";
  fs::path record = scratch.path() / "record.jsonl";
  fs::create_directories(tmpdir);
  args.insert(args.end(), {"--record", record.string()});
  Command command;
  command.program = RACE_PROGRAM_FAKE;
  command.args = args;
  set_env(command, "TMPDIR", tmpdir.string());
  set_env(command, "FAKE_ZARN_MODE", "racy");
  // The fake writes records and reports only where these name a place.
  set_env(command, "FAKE_ZARN_CALLS", "");
  set_env(command, "FAKE_ZARN_REPORT", "");
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;

  auto start = std::chrono::steady_clock::now();
  Child child = spawn(command);
  // Our own copy: the child's is closed before the child is reaped, and its
  // number may be taken again.
  Fd program(child.exit_notice ? ::fcntl(child.exit_notice.get(), F_DUPFD_CLOEXEC, 0) : -1);
  running_program = program.get();
  // A signal between the spawn and the line above found nothing to pass on to.
  if (stop_requested) pass_on(SIGTERM);
  CapturedRun output = capture_child(child, {}, RunLimits{});
  running_program = -1;
  program.close();
  end_all_orphans();

  Tally tally;
  tally.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tally.exit_code = exit_code(output.end.wait_status);
  // 101 is also a stress with failed races, the usual end here: only a
  // missing record tells a refused command line.
  tally.ran = fs::exists(record);
  if (!tally.ran) {
    tally.refusal = first_line(output.err);
    if (tally.exit_code != 101) tally.refusal += fmt::format(" (wait status {:#x})", output.end.wait_status);
    return tally;
  }
  read_record(record, tally);
  for (const auto& entry : fs::directory_iterator(tmpdir))
    tally.left_in_tmpdir.push_back(entry.path().filename().string());
  if (WIFSIGNALED(output.end.wait_status))
    fmt::print("  the program was ended by signal {}\n", WTERMSIG(output.end.wait_status));
  else if (tally.exit_code != 0 && tally.exit_code != 101)
    fmt::print("  the program exited with {}: {}\n", tally.exit_code, first_line(output.err));
  if (!tally.left_in_tmpdir.empty())
    fmt::print("  left in TMPDIR: {} entries, e.g. {}\n", tally.left_in_tmpdir.size(), tally.left_in_tmpdir.front());
  return tally;
}

/// M minutes as --duration spells it: whole minutes, else whole seconds.
std::string duration_text(double minutes) {
  if (minutes == std::floor(minutes)) return fmt::format("{}m", static_cast<std::uint64_t>(minutes));
  return fmt::format("{}s", std::max<std::uint64_t>(1, std::llround(minutes * 60)));
}

std::string first_violation_text(const Tally& tally) {
  return tally.first_violation ? std::to_string(*tally.first_violation) : "none";
}

void print_row(const std::string& what, const std::string& plain, const std::optional<std::string>& hunt) {
  if (hunt)
    fmt::print("  {:<30} {:>12} {:>12}\n", what, plain, *hunt);
  else
    fmt::print("  {:<30} {:>12}\n", what, plain);
}

void print_tallies(const Tally& plain, const Tally* hunt) {
  auto both = [&](const std::string& what, auto figure) {
    print_row(what, figure(plain), hunt ? std::optional(figure(*hunt)) : std::nullopt);
  };
  print_row("", "plain", hunt ? std::optional<std::string>("hunt") : std::nullopt);
  both("runs", [](const Tally& t) { return std::to_string(t.runs); });
  for (const ClassRow& row : kClassTable)
    both(fmt::format("  {}{}", row.name, row.violation ? " (violation)" : ""),
         [&](const Tally& t) { return std::to_string(t.count(row.race_class)); });
  both("wall time (s)", [](const Tally& t) { return fmt::format("{:.1f}", t.wall_s); });
  both("exactly-once violations", [](const Tally& t) { return std::to_string(t.violations); });
  both("violations per minute", [](const Tally& t) { return fmt::format("{:.2f}", t.violations_per_minute()); });
  both("runs to the first violation", first_violation_text);
  both("error rate", [](const Tally& t) { return fmt::format("{:.2f}%", 100 * t.error_rate()); });
}

[[noreturn]] void usage(const char* program) {
  fmt::print(stderr, "usage: {} [--minutes M] [--jobs J]\n", program);
  std::exit(2);
}

/// The whole bench; main adds only what every exception ends in.
int bench(int argc, char** argv) {
  double minutes = 1;
  std::uint64_t jobs = 32;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      char* end = nullptr;
      minutes = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(minutes > 0 && minutes <= 24 * 60)) usage(argv[0]);
    } else if (arg == "--jobs" && i + 1 < argc) {
      char* end = nullptr;
      jobs = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || jobs < 1 || jobs > kMaxJobs) usage(argv[0]);
    } else {
      usage(argv[0]);
    }
  }
  install_pass_on();
  std::string j = std::to_string(jobs);

  fmt::print("racy fake tool, about {} min a stress at {} jobs\n", minutes, jobs);
  std::fflush(stdout);
  std::uint64_t calibration_runs = 2 * jobs;
  Tally calibration = stress({"--runs", std::to_string(calibration_runs), "-j", j});
  if (stop_requested) return 130;
  if (!calibration.ran || calibration.runs == 0) {
    fmt::print("the program races nothing: {}\n", calibration.refusal);
    return 1;
  }
  // J races at a time, each as long as they took here: a stress this short
  // is mostly its start and its end, where fewer than J run.
  double mean_run_s = calibration.run_seconds / calibration.runs;
  double rate = mean_run_s > 0 ? jobs / mean_run_s : calibration.runs / calibration.wall_s;
  auto runs = std::max<std::uint64_t>(1, std::llround(rate * minutes * 60));
  fmt::print("first stress: {} runs of {:.2f} s each on average, {:.1f} races/s at {} jobs: "
             "the plain stress gets {} runs\n\n",
             calibration.runs, mean_run_s, rate, jobs, runs);

  std::vector<std::string> plain_args = {"--runs", std::to_string(runs), "-j", j};
  std::vector<std::string> hunt_args = {"--hunt", "--duration", duration_text(minutes), "-j", j};
  std::string program = fs::path(RACE_PROGRAM_FAKE).filename().string();
  fmt::print("plain: {} {} --record FILE\n", program, fmt::join(plain_args, " "));
  std::fflush(stdout);
  Tally plain = stress(plain_args);
  std::optional<Tally> hunt;
  if (!stop_requested) {
    fmt::print("hunt:  {} {} --record FILE\n", program, fmt::join(hunt_args, " "));
    std::fflush(stdout);
    hunt = stress(hunt_args);
    if (!hunt->ran) fmt::print("  the program refuses the hunt: {}\n", hunt->refusal);
  }
  fmt::print("\n");
  bool hunted = hunt && hunt->ran;
  print_tallies(plain, hunted ? &*hunt : nullptr);
  if (hunted) {
    fmt::print("\n");
    if (plain.violations_per_minute() > 0)
      fmt::print("hunt / plain, violations per minute: {:.2f}\n",
                 hunt->violations_per_minute() / plain.violations_per_minute());
    else
      fmt::print("hunt / plain, violations per minute: {} (the plain stress found none)\n",
                 hunt->violations > 0 ? "unbounded" : "none over none");
    bool added = hunt->error_rate() > plain.error_rate();
    fmt::print("hunt added errors: {} ({} of {} runs, against {} of {})\n", added ? "yes" : "no",
               hunt->count(RaceClass::error), hunt->runs, plain.count(RaceClass::error), plain.runs);
  }
  return stop_requested ? 130 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  try {
    return bench(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "hunt_bench: {}\n", error.what());
    return 1;
  }
}
