// Whether a hunting stress finds broken exactly-once promises sooner than a
// plain one of the same length, whether a hunt without -j does as well as
// one told how many races to keep in flight, and whether the command a
// reproduction prints fails more often per run than the hunt's best bin,
// against a tool that really breaks the promise: the fake tool's racy mode
// (tests/helpers/fake_zarn/), whose listener and hook check both print before
// they mark the message delivered.
//
//   hunt_bench [--minutes M] [--jobs J]
//   hunt_bench --conditions C[,C...] [--minutes M] [--fixed-jobs J[,J...]] [--rounds N]
//
// --program PATH races another build of the program bound to the fake (an
// older one, to compare with) instead of this build's.
// Each for about M minutes (default 1), in a private TMPDIR:
//   plain:     <program> --runs N -j J, N races/s times M minutes, the rate
//              taken from a first stress of 2 J runs
//   hunt -j J: <program> --hunt --duration M -j J
//   bare hunt: <program> --hunt --duration M, then its reproduction
//   reproducer: the settings the bare hunt's "reproduce:" line prints, for
//              600 runs without --fail-fast
// all with --record (and the first three with --reproduce-for 0). From each
// record (docs/record-jsonl.md; the stress's own runs only) it reports the
// runs per class, the wall time, the exactly-once violations (the classes
// src/model/verdict.h marks so) and their number per minute, the runs and the
// seconds up to the first violation, and the error rate; then the hunt's
// violations per minute over the plain stress's, the bare hunt's over the
// -j J hunt's (target: at least 0.8), and the reproducer's violation rate
// over the best 2 ms bin of the bare hunt's map (target: at least 2). A
// program that rejects --hunt gets its complaint printed, and the plain
// figures stand alone.
//
// With --conditions it instead races, in each condition, the bare hunt and
// `--hunt -j J` for each J of --fixed-jobs (default 8,32,64,128), each for
// about M minutes (--reproduce-for 0), and reports their violations per
// minute and error rates: the bare hunt over the best fixed J (target: at
// least 1.0, with no higher error rate). The conditions: `quiet2`, the
// program bound to two usable cores (taskset -c); `busy2`, the same two
// beside two busy loops bound there too; `all`, every core it may use.
// --rounds N races every cell N times, the bare hunt first in odd rounds and
// last in even ones, and reports each cell's runs pooled over the rounds
// (and what each round's bare hunt kept): the cells vary several times over
// from one run to the next, and one round's best fixed -j is mostly luck.
//
// Ctrl-C (or SIGTERM, SIGHUP) is passed on to the program as SIGTERM, so it
// ends its races and writes its record; the bench then reports what it has.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/process.h"
#include "race/sandbox.h"
#include "cli/stress_options.h"
#include "model/verdict.h"

namespace fs = std::filesystem;

namespace {

/// The program raced: this build's, unless --program names another.
std::string g_program = RACE_PROGRAM_FAKE;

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
  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

/// One stress as its --record file tells it.
struct Tally {
  bool ran = false;     ///< False when the program refused the command line.
  std::string refusal;  ///< Its complaint, then.
  int exit_code = 0;
  double wall_s = 0;
  std::uint64_t runs = 0;
  double run_seconds = 0;  ///< The runs' own wall times, added up.
  std::array<std::uint64_t, kClassCount> per_class{};
  std::uint64_t violations = 0;
  std::optional<std::uint64_t> first_violation;  ///< Lines up to and including it.
  std::optional<double> first_violation_s;       ///< When its line was written.
  double last_main_s = 0;                        ///< When the stress's own last run ended.
  std::vector<std::string> left_in_tmpdir;
  std::string out;         ///< What the program printed on stdout.
  nlohmann::json summary;  ///< Its --summary-json.

  std::uint64_t count(RaceClass race_class) const { return per_class[report_index(race_class)]; }
  /// Over the stress's own time: a reproduction after it finds more, on purpose.
  double violations_per_minute() const { return last_main_s > 0 ? violations / (last_main_s / 60) : 0; }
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
    // A reproduction's runs are raced where violations are known to be.
    if (run.value("phase", "main") != "main") continue;
    const double ended_s = run.contains("ended_s") && run["ended_s"].is_number() ? run["ended_s"].get<double>() : 0;
    tally.last_main_s = std::max(tally.last_main_s, ended_s);
    ++tally.runs;
    if (run.contains("seconds") && run["seconds"].is_number()) tally.run_seconds += run["seconds"].get<double>();
    ++tally.per_class[report_index(*race_class)];
    if (is_exactly_once_violation(*race_class)) {
      ++tally.violations;
      if (!tally.first_violation) {
        tally.first_violation = tally.runs;
        tally.first_violation_s = ended_s;
      }
    }
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

/// Runs the program against the racy fake with `args` and --record, in a
/// private TMPDIR; bound to the processors `cpus` (a taskset -c list) when
/// given.
Tally stress(std::vector<std::string> args, const std::string& cpus = "") {
  Sandbox scratch = setup_sandbox("/unused");  // a private directory, removed afterwards
  fs::path tmpdir = scratch.path() / "tmp";
  fs::path record = scratch.path() / "record.jsonl";
  fs::path summary = scratch.path() / "summary.json";
  fs::create_directories(tmpdir);
  args.insert(args.end(), {"--record", record.string(), "--summary-json", summary.string()});
  Command command;
  command.program = g_program;
  command.args = args;
  if (!cpus.empty()) {
    command.args.insert(command.args.begin(), {"-c", cpus, g_program});
    command.program = "/usr/bin/taskset";
  }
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
  tally.out = output.out;
  if (fs::exists(summary)) {
    std::ifstream in(summary);
    tally.summary = nlohmann::json::parse(in, nullptr, false);
  }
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

std::string first_violation_seconds(const Tally& tally) {
  return tally.first_violation_s ? fmt::format("{:.1f}", *tally.first_violation_s) : "none";
}

/// The highest exactly-once violation rate of a bin of a hunt's map that
/// completed at least `at_least` runs (fewer make a noisy maximum), with
/// its name; nothing without such a bin.
std::optional<std::pair<double, std::string>> best_bin(const nlohmann::json& summary, std::uint64_t at_least) {
  if (!summary.is_object() || !summary.contains("hunt")) return std::nullopt;
  std::optional<std::pair<double, std::string>> best;
  for (const nlohmann::json& cell : summary["hunt"]["cells"]) {
    std::uint64_t completed = 0;
    std::uint64_t violations = 0;
    for (const ClassRow& row : kClassTable) {
      const std::uint64_t count = cell["counts"].value(std::string(row.name), std::uint64_t{0});
      if (row.race_class != RaceClass::interrupted) completed += count;
      if (row.violation) violations += count;
    }
    if (completed < at_least) continue;
    const double rate = static_cast<double>(violations) / static_cast<double>(completed);
    if (!best || rate > best->first)
      best = {rate, fmt::format("bin {} at perturbation {} ({} of {})", cell["bin"].get<std::uint64_t>(),
                                cell["perturbation"].get<std::string>(), violations, completed)};
  }
  return best;
}

/// The arguments of the "reproduce:" line, if the program printed one.
std::optional<std::vector<std::string>> reproducer(const std::string& out) {
  const std::string prefix = "\nreproduce: stream_hook_race ";
  const std::size_t at = out.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + prefix.size();
  std::istringstream words(out.substr(start, out.find('\n', start) - start));
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

void print_row(const std::string& what, const std::vector<std::string>& figures) {
  fmt::print("  {:<30}", what);
  for (const std::string& figure : figures) fmt::print(" {:>12}", figure);
  fmt::print("\n");
}

void print_tallies(const std::vector<std::pair<std::string, const Tally*>>& tallies) {
  auto both = [&](const std::string& what, auto figure) {
    std::vector<std::string> figures;
    for (const auto& [name, tally] : tallies) figures.push_back(figure(*tally));
    print_row(what, figures);
  };
  std::vector<std::string> names;
  for (const auto& [name, tally] : tallies) names.push_back(name);
  print_row("", names);
  both("runs", [](const Tally& t) { return std::to_string(t.runs); });
  for (const ClassRow& row : kClassTable)
    both(fmt::format("  {}{}", row.name, row.violation ? " (violation)" : ""),
         [&](const Tally& t) { return std::to_string(t.count(row.race_class)); });
  both("wall time (s)", [](const Tally& t) { return fmt::format("{:.1f}", t.wall_s); });
  both("exactly-once violations", [](const Tally& t) { return std::to_string(t.violations); });
  both("violations per minute", [](const Tally& t) { return fmt::format("{:.2f}", t.violations_per_minute()); });
  both("runs to the first violation", first_violation_text);
  both("seconds to the first violation", first_violation_seconds);
  both("error rate", [](const Tally& t) { return fmt::format("{:.2f}%", 100 * t.error_rate()); });
}

[[noreturn]] void usage(const char* program) {
  fmt::print(stderr,
             "usage: {0} [--program PATH] [--minutes M] [--jobs J]\n"
             "       {0} [--program PATH] --conditions quiet2|busy2|all[,...] [--minutes M] [--fixed-jobs J[,J...]]\n"
             "           [--rounds N]\n",
             program);
  std::exit(2);
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

/// The last two processors this process may use, as taskset -c lists them.
std::string two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> usable;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) usable.push_back(cpu);
  if (usable.size() < 2) return "";
  return fmt::format("{},{}", usable[usable.size() - 2], usable.back());
}

/// A busy loop bound to `cpus`, ended with its process group when released.
Child busy_loop(const std::string& cpus) {
  Command command;
  command.program = "/usr/bin/taskset";
  command.args = {"-c", cpus, "/bin/sh", "-c", "while :; do :; done"};
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::null_device;
  command.stderr_wiring = Wiring::null_device;
  return spawn(command);
}

/// The races in flight a bare hunt kept, as it said; "?" where it did not.
std::string kept_in_flight(const Tally& tally) {
  const std::size_t at = tally.out.find("\nkept ");
  if (at == std::string::npos) return "?";
  return tally.out.substr(at + 6, tally.out.find(" in flight", at) - at - 6);
}

/// `more`'s runs and time added to `into`'s: one cell over several rounds.
void pool(std::optional<Tally>& into, const Tally& more) {
  if (!into || !into->ran) {
    into = more;
    return;
  }
  if (!more.ran) return;
  into->runs += more.runs;
  into->run_seconds += more.run_seconds;
  for (std::size_t i = 0; i < kClassCount; ++i) into->per_class[i] += more.per_class[i];
  into->violations += more.violations;
  into->last_main_s += more.last_main_s;
  into->wall_s += more.wall_s;
  into->out = more.out;
}

/// The bare hunt against the best of the fixed -j hunts, in each condition,
/// over `rounds` rounds whose order alternates (the bare hunt first, then
/// last), each cell's runs pooled.
int conditions_bench(double minutes, const std::vector<std::string>& conditions, const std::vector<std::string>& jobs,
                     unsigned rounds) {
  const std::string duration = duration_text(minutes);
  const std::string pair = two_cpus();
  struct Row {
    std::string condition;
    std::optional<Tally> bare;
    std::vector<std::pair<std::string, Tally>> fixed;
    std::vector<std::string> kept;  ///< What each round's bare hunt kept.
  };
  std::vector<Row> rows;
  for (unsigned round = 0; round < rounds; ++round)
    for (const std::string& condition : conditions) {
      if (stop_requested) break;
      std::string cpus;
      std::vector<Child> loops;
      if (condition == "quiet2" || condition == "busy2") {
        if (pair.empty()) {
          fmt::print("{}: fewer than two usable processors, skipped\n", condition);
          continue;
        }
        cpus = pair;
      } else if (condition != "all") {
        fmt::print(stderr, "unknown condition {}: quiet2, busy2 or all\n", condition);
        return 2;
      }
      if (condition == "busy2")
        for (int i = 0; i < 2; ++i) loops.push_back(busy_loop(cpus));
      auto found = std::find_if(rows.begin(), rows.end(), [&](const Row& each) { return each.condition == condition; });
      if (found == rows.end()) {
        rows.push_back(Row{condition, std::nullopt, {}, {}});
        for (const std::string& j : jobs) rows.back().fixed.emplace_back(j, Tally{});
        found = rows.end() - 1;
      }
      Row& row = *found;
      auto run = [&](const std::string& name, std::vector<std::string> args) -> std::optional<Tally> {
        if (stop_requested) return std::nullopt;
        fmt::print("{} {:<10} {}{}\n", condition, name, cpus.empty() ? "" : "taskset -c " + cpus + " ",
                   fmt::join(args, " "));
        std::fflush(stdout);
        Tally tally = stress(std::move(args), cpus);
        if (!tally.ran) fmt::print("  the program refuses it: {}\n", tally.refusal);
        fmt::print("  {:.1f} violations/min, {} errors in {} runs\n", tally.violations_per_minute(),
                   tally.count(RaceClass::error), tally.runs);
        return tally;
      };
      auto bare = [&] {
        if (std::optional<Tally> tally = run("bare hunt", {"--hunt", "--duration", duration, "--reproduce-for", "0"})) {
          row.kept.push_back(kept_in_flight(*tally));
          pool(row.bare, *tally);
        }
      };
      // In turn, so that a shared machine's load falls on each alike; the bare
      // hunt first in one round and last in the next, so that a drift does too.
      if (round % 2 == 0) bare();
      for (auto& [j, pooled] : row.fixed)
        if (std::optional<Tally> tally =
                run("-j " + j, {"--hunt", "--duration", duration, "-j", j, "--reproduce-for", "0"})) {
          std::optional<Tally> into = pooled.ran ? std::optional<Tally>(pooled) : std::nullopt;
          pool(into, *tally);
          pooled = *into;
        }
      if (round % 2 == 1) bare();
    }
  fmt::print(
      "\n| condition | bare hunt: violations/min, errors, kept | best fixed -j: J, violations/min, errors | "
      "bare / best | every fixed -j: violations/min (errors) |\n|---|---|---|---|---|\n");
  bool met = true;
  for (const Row& row : rows) {
    if (!row.bare || !row.bare->ran) continue;
    const Tally* best = nullptr;
    std::string best_j;
    std::string every;
    for (const auto& [j, tally] : row.fixed) {
      if (!tally.ran) continue;
      every += fmt::format("{}{}: {:.1f} ({:.1f}%)", every.empty() ? "" : ", ", j, tally.violations_per_minute(),
                           100 * tally.error_rate());
      if (!best || tally.violations_per_minute() > best->violations_per_minute()) {
        best = &tally;
        best_j = j;
      }
    }
    const std::string kept = fmt::format("{}", fmt::join(row.kept, "/"));
    const double ratio = best && best->violations_per_minute() > 0
                             ? row.bare->violations_per_minute() / best->violations_per_minute()
                             : 0;
    const bool row_met = best && ratio >= 1.0 && row.bare->error_rate() <= best->error_rate();
    met &= row_met;
    fmt::print("| {} | {:.1f}, {:.1f}%, {} | {}, {:.1f}, {:.1f}% | {:.2f}{} | {} |\n", row.condition,
               row.bare->violations_per_minute(), 100 * row.bare->error_rate(), kept, best_j,
               best ? best->violations_per_minute() : 0, best ? 100 * best->error_rate() : 0, ratio,
               row_met ? "" : " (missed)", every);
  }
  return stop_requested ? 130 : met ? 0 : 1;
}

/// The whole bench; main adds only what every exception ends in.
int bench(int argc, char** argv) {
  double minutes = 1;
  std::uint64_t jobs = 32;
  std::vector<std::string> conditions;
  std::vector<std::string> fixed_jobs = {"8", "32", "64", "128"};
  unsigned rounds = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      g_program = argv[++i];
      continue;
    }
    if (arg == "--rounds" && i + 1 < argc) {
      char* end = nullptr;
      rounds = static_cast<unsigned>(std::strtoul(argv[++i], &end, 10));
      if (*end != '\0' || rounds < 1 || rounds > 100) usage(argv[0]);
      continue;
    }
    if (arg == "--conditions" && i + 1 < argc) {
      conditions = split_commas(argv[++i]);
      continue;
    }
    if (arg == "--fixed-jobs" && i + 1 < argc) {
      fixed_jobs = split_commas(argv[++i]);
      for (const std::string& j : fixed_jobs)
        if (j.find_first_not_of("0123456789") != std::string::npos || std::stoull(j) < 1 || std::stoull(j) > kMaxJobs)
          usage(argv[0]);
      continue;
    }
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
  if (!conditions.empty()) return conditions_bench(minutes, conditions, fixed_jobs, rounds);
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
  fmt::print(
      "first stress: {} runs of {:.2f} s each on average, {:.1f} races/s at {} jobs: "
      "the plain stress gets {} runs\n\n",
      calibration.runs, mean_run_s, rate, jobs, runs);

  const std::string duration = duration_text(minutes);
  std::vector<std::string> plain_args = {"--runs", std::to_string(runs), "-j", j, "--reproduce-for", "0"};
  std::vector<std::string> hunt_args = {"--hunt", "--duration", duration, "-j", j, "--reproduce-for", "0"};
  std::vector<std::string> bare_args = {"--hunt", "--duration", duration};
  std::string program = fs::path(g_program).filename().string();
  auto run = [&](const char* name, const std::vector<std::string>& args) -> std::optional<Tally> {
    if (stop_requested) return std::nullopt;
    fmt::print("{:<10} {} {} --record FILE --summary-json FILE\n", name, program, fmt::join(args, " "));
    std::fflush(stdout);
    Tally tally = stress(args);
    if (!tally.ran) fmt::print("  the program refuses it: {}\n", tally.refusal);
    return tally;
  };
  std::optional<Tally> plain = run("plain:", plain_args);
  std::optional<Tally> hunt = run("hunt:", hunt_args);
  std::optional<Tally> bare = run("bare hunt:", bare_args);
  std::optional<std::vector<std::string>> reproduce = bare && bare->ran ? reproducer(bare->out) : std::nullopt;
  std::optional<Tally> reproduced;
  if (reproduce) {
    // Its settings for a fixed number of runs: the rate, not the first failure.
    std::vector<std::string> args;
    for (std::size_t i = 0; i < reproduce->size(); ++i) {
      if ((*reproduce)[i] == "--fail-fast") continue;
      if ((*reproduce)[i] == "--runs") {
        ++i;
        continue;
      }
      args.push_back((*reproduce)[i]);
    }
    args.insert(args.end(), {"--runs", "600", "--reproduce-for", "0"});
    reproduced = run("reproducer:", args);
  } else if (bare && bare->ran) {
    fmt::print("  the bare hunt printed no reproduce: line\n");
  }
  fmt::print("\n");
  std::vector<std::pair<std::string, const Tally*>> tallies;
  const std::vector<std::pair<std::string, std::optional<Tally>*>> all{
      {"plain", &plain}, {"hunt -j " + j, &hunt}, {"bare hunt", &bare}, {"reproducer", &reproduced}};
  for (const auto& [name, tally] : all)
    if (*tally && (*tally)->ran) tallies.emplace_back(name, &**tally);
  if (tallies.empty()) return stop_requested ? 130 : 1;
  print_tallies(tallies);
  fmt::print("\n");
  if (plain && hunt && plain->ran && hunt->ran) {
    if (plain->violations_per_minute() > 0)
      fmt::print("hunt / plain, violations per minute: {:.2f}\n",
                 hunt->violations_per_minute() / plain->violations_per_minute());
    else
      fmt::print("hunt / plain, violations per minute: {} (the plain stress found none)\n",
                 hunt->violations > 0 ? "unbounded" : "none over none");
    bool added = hunt->error_rate() > plain->error_rate();
    fmt::print("hunt added errors: {} ({} of {} runs, against {} of {})\n", added ? "yes" : "no",
               hunt->count(RaceClass::error), hunt->runs, plain->count(RaceClass::error), plain->runs);
  }
  if (hunt && bare && hunt->ran && bare->ran) {
    if (hunt->violations_per_minute() > 0)
      fmt::print("bare hunt / hunt -j {}, violations per minute: {:.2f} (target: at least 0.8)\n", j,
                 bare->violations_per_minute() / hunt->violations_per_minute());
    // How many races it kept in flight, as it said.
    if (const std::size_t at = bare->out.find("\npunctuality: "); at != std::string::npos)
      fmt::print("bare hunt's {}\n", bare->out.substr(at + 1, bare->out.find('\n', at + 1) - at - 1));
  }
  if (reproduced && reproduced->ran && bare) {
    const double rate = reproduced->runs > 0 ? static_cast<double>(reproduced->violations) / reproduced->runs : 0;
    fmt::print("reproducer: {} violations in {} runs, {:.2f}% a run\n", reproduced->violations, reproduced->runs,
               100 * rate);
    if (std::optional<std::pair<double, std::string>> best = best_bin(bare->summary, 20); best && best->first > 0)
      fmt::print(
          "best 2 ms bin of the bare hunt's map with at least 20 runs: {:.2f}%, {}\n"
          "reproducer / best bin: {:.2f} (target: at least 2)\n",
          100 * best->first, best->second, rate / best->first);
    else
      fmt::print("no bin of the bare hunt's map with at least 20 runs saw a violation\n");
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
