// A hunt as its users meet it: the built program against the fake tool,
// judged by what it prints, its reports and its exit status. Where it
// stops, the map it draws, the command it gives to repeat a failed run,
// the priorities it lowers and lifts, and the hint a plain stress gives.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stress/delay_bandit.h"
#include "report/html_report.h"
#include "stress/punctuality.h"
#include "race_harness.h"
#include "stress/scheduler.h"
#include "report/stress_console.h"
#include "report/summary_json.h"
#include "model/race_result.h"
#include "test_support.h"
#include "text/text.h"
#include "model/verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> lines;
  std::istringstream in(read_whole_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

struct ReproduceCase {
  std::string mode;
  RaceClass expected;
};

TEST(Hunt, StopsAtTheFirstViolationWithACommandThatRerunsItsSettings) {
  for (const ReproduceCase& c :
       std::vector<ReproduceCase>{{"both", RaceClass::duplicated}, {"neither", RaceClass::lost}}) {
    PrivateDir dir;
    // Without its reproduction, which races on after the first violation.
    ProgramRun hunt = run_race(dir, c.mode, {"--hunt", "-j", "2", "--seed", "11", "--reproduce-for", "0"});
    EXPECT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
    EXPECT_TRUE(
        contains(hunt.out, "hunt: hook delays 0..20 ms in 10 bins, perturbations none, listener, hook, seed 11"))
        << excerpt(hunt.out);
    EXPECT_TRUE(contains(hunt.out, "the hunt found ")) << excerpt(hunt.out);
    // The first violation stops it: no more than the two in flight then.
    EXPECT_LE(std::count(hunt.commands.begin(), hunt.commands.end(), "send"), 2) << excerpt(hunt.out);

    std::optional<std::vector<std::string>> args = command_arguments(hunt.out, "rerun its settings:");
    ASSERT_TRUE(args) << excerpt(hunt.out);
    ASSERT_GE(args->size(), 4u);
    EXPECT_EQ((*args)[0], "--only-run");
    EXPECT_EQ((*args)[2], "--hook-delay");
    ProgramRun again = run_race(dir, c.mode, *args);
    EXPECT_EQ(again.exit_code, 101) << excerpt(again.out);
    const std::string run = run_name(std::stoull((*args)[1]));
    EXPECT_TRUE(contains(again.out, "\n" + run + " " + std::string(class_name(c.expected)) + ": "))
        << excerpt(again.out);
    // The same exact delay, to the microsecond, and the same command again.
    std::string delay = (*args)[3].substr(0, (*args)[3].size() - 2);
    EXPECT_TRUE(contains(again.out, "hook delay: " + delay + " ms\n")) << excerpt(again.out);
    EXPECT_EQ(command_arguments(again.out, "rerun its settings:"), args) << excerpt(again.out);
  }
}

TEST(Hunt, WithRunsMapsTheWholeRangeByPerturbationAndBin) {
  PrivateDir dir;
  fs::path summary = dir.path() / "summary.json";
  fs::path record = dir.path() / "runs.jsonl";
  ProgramRun hunt = run_race(dir, "exactly_once",
                             {"--hunt", "--runs", "30", "-j", "3", "--seed", "9", "--summary-json", summary.string(),
                              "--record", record.string()});
  EXPECT_EQ(hunt.exit_code, 0) << excerpt(hunt.out);
  for (const char* perturbation : {"none", "listener", "hook"})
    EXPECT_TRUE(contains(hunt.out, std::string("\nperturbation ") + perturbation + ":\n")) << excerpt(hunt.out);
  EXPECT_TRUE(contains(hunt.out, "\nthe hunt found no violation in 30 runs")) << excerpt(hunt.out);
  EXPECT_TRUE(contains(hunt.out, "its overall rates above are not the tool's rate")) << excerpt(hunt.out);
  EXPECT_TRUE(contains(hunt.out, "\npunctuality: hook checks started ")) << excerpt(hunt.out);

  json file = json::parse(read_whole_file(summary));
  ASSERT_TRUE(file.contains("hunt")) << file.dump();
  EXPECT_EQ(file["hunt"]["seed"], 9);
  EXPECT_EQ(file["hunt"]["bins"], 10);
  // The number its governor kept, never more than -j allows, as the console says it.
  ASSERT_TRUE(file["hunt"].contains("kept")) << file.dump();
  const unsigned kept = file["hunt"]["kept"]["in_flight"].get<unsigned>();
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 3u);
  EXPECT_TRUE(contains(hunt.out, fmt::format("\nkept {} in flight: ", kept))) << excerpt(hunt.out);
  std::uint64_t in_cells = 0;
  for (const json& cell : file["hunt"]["cells"])
    for (const auto& [name, count] : cell["counts"].items()) in_cells += count.get<std::uint64_t>();
  EXPECT_EQ(in_cells, 30u);

  std::vector<json> lines = read_lines(record);
  ASSERT_EQ(lines.size(), 30u);
  const char* turn[] = {"none", "listener", "hook"};
  for (const json& line : lines) {
    EXPECT_GE(line["hook_delay_ms"].get<double>(), 0.0) << line.dump();
    EXPECT_LE(line["hook_delay_ms"].get<double>(), 20.0) << line.dump();
    EXPECT_EQ(line["perturbation"], turn[line["run"].get<std::uint64_t>() % 3]) << line.dump();
  }
}

TEST(Hunt, TheSameSeedAndTheSameResultsGiveTheSameDelays) {
  // The hook check always delivers: every run's result is the same, so only the seed decides.
  auto delays = [](const std::string& seed) {
    PrivateDir dir;
    fs::path record = dir.path() / "runs.jsonl";
    // One race at a time: with more, the order results come back in decides the draws too.
    ProgramRun hunt =
        run_race(dir, "hook_only", {"--hunt", "-j", "1", "--runs", "12", "--seed", seed, "--record", record.string()});
    EXPECT_EQ(hunt.exit_code, 0) << excerpt(hunt.out);
    std::vector<double> delays;
    for (const json& line : read_lines(record)) delays.push_back(line["hook_delay_ms"].get<double>());
    return delays;
  };
  std::vector<double> first = delays("3");
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(delays("3"), first);
  EXPECT_NE(delays("4"), first);
}

struct PerturbCase {
  std::string perturb;
  int listener_at_delivery;
  int hook_check;
};

TEST(Hunt, APerturbationLowersOneSideOnlyInsideTheRaceWindow) {
  for (const PerturbCase& c : std::vector<PerturbCase>{{"none", 0, 0}, {"listener", 19, 0}, {"hook", 0, 19}}) {
    PrivateDir dir;
    // The default delay: the listener delivers while the hook check waits.
    ProgramRun run = run_race(dir, "exactly_once", {"--only-run", "4", "--perturb", c.perturb});
    EXPECT_EQ(run.exit_code, 0) << c.perturb << excerpt(run.out);
    ASSERT_TRUE(run.poll_nice.is_object()) << c.perturb;
    const json& listener = run.poll_nice;
    // Lowered only once info.json has been read: the listener starts at its own priority.
    EXPECT_EQ(listener["at_start"], 0) << c.perturb << listener.dump();
    EXPECT_EQ(listener["at_delivery"], c.listener_at_delivery) << c.perturb << listener.dump();
    // Lifted before the stop, where the program may raise a priority again.
    if (::geteuid() == 0) {
      EXPECT_EQ(listener["at_stop"], 0) << c.perturb << listener.dump();
    }
    EXPECT_EQ(run.calls["hook-check"]["nice"], c.hook_check) << c.perturb;
    EXPECT_EQ(run.calls["send"]["nice"], 0) << c.perturb;
  }
}

// The listener's whole process group is lowered, not only its first
// process: a child the listener forked stays in its group and is slowed
// with it inside the window.
TEST(Hunt, APerturbedListenerIsLoweredWithItsWholeProcessGroup) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "listener_child", {"--only-run", "4", "--perturb", "listener"});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
  ASSERT_TRUE(run.poll_nice.is_object());
  EXPECT_EQ(run.poll_nice["at_delivery"], 19) << run.poll_nice.dump();
  EXPECT_EQ(run.poll_nice["child_at_delivery"], 19) << run.poll_nice.dump();
}

struct HintCase {
  std::vector<std::string> args;
  bool hinted;
};

TEST(Hunt, APlainStressWhoseDelaysAreAllPastThePulseSuggestsAHunt) {
  for (const HintCase& c : std::vector<HintCase>{{{"--runs", "2"}, true},
                                                 {{"--runs", "2", "--hook-delay", "10..60"}, true},
                                                 {{"--runs", "2", "--hook-delay", "0..60"}, false},
                                                 {{"--runs", "2", "--hook-delay", "9.999"}, false}}) {
    PrivateDir dir;
    const fs::path junit = dir.path() / "stress.xml";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--junit", junit.string()});
    ProgramRun run = run_race(dir, "exactly_once", args);
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
    EXPECT_EQ(contains(run.out, "where the two paths rarely meet: --hunt looks where they do\n"), c.hinted)
        << c.args.back() << excerpt(run.out);
    // Where CI shows it: a test runner hides a passing test's output, not its report.
    const std::string report = read_whole_file(junit);
    const std::size_t system_out = report.find("<system-out>");
    ASSERT_NE(system_out, std::string::npos) << report;
    EXPECT_EQ(report.find("--hunt looks where they do", system_out) != std::string::npos, c.hinted)
        << c.args.back() << report;
  }
}

struct EndCase {
  const char* name;
  std::vector<std::pair<std::pair<Perturbation, std::size_t>, std::vector<std::pair<RaceClass, std::uint64_t>>>> cells;
  bool gave_up;
  std::vector<std::string> lines;
};

TEST(Hunt, ItsEndSaysWhatItFoundOrWhatItsRunsProve) {
  for (const EndCase& c : std::vector<EndCase>{
           {"found",
            {{{Perturbation::none, 1}, {{RaceClass::duplicated, 1}, {RaceClass::stream, 3}}}},
            false,
            {"the hunt found 1 exactly-once violation in 4 runs\n"}},
           // 20 runs where both paths won: below 1 - 0.05^(1/20) = 13.91...%.
           {"gave_up_where_the_paths_met",
            {{{Perturbation::listener, 2}, {{RaceClass::stream, 12}, {RaceClass::hook, 8}}},
             {{Perturbation::none, 9}, {{RaceClass::stream, 30}}}},
            true,
            {"the hunt gave up without a violation in 50 runs; where both paths delivered first, the violation rate "
             "at 95% confidence is\n",
             "  4..6 ms (listener, 20 runs): below 13.92%\n"}},
           {"gave_up_where_they_never_met",
            {{{Perturbation::none, 0}, {{RaceClass::stream, 7}}}},
            true,
            {"the hunt gave up without a violation in 7 runs, and in no bin did both paths deliver first: the range "
             "may miss the place where they meet\n"}},
       }) {
    StressSummary summary;
    summary.hook_delay_min = std::chrono::microseconds(0);
    summary.hook_delay_max = std::chrono::milliseconds(20);
    summary.hunt = HuntMap{1, 10, {}};
    for (const auto& [cell, classes] : c.cells)
      for (const auto& [race_class, count] : classes) {
        summary.hunt->cells[cell][race_class] += count;
        summary.counts[race_class] += count;
      }
    StressOutcome outcome;
    outcome.gave_up = c.gave_up;
    outcome.concurrency = 4;
    outcome.baseline_lateness_ms = 0.25;
    outcome.lateness_ms = 0.5;
    const std::string text = hunt_end_text(summary, outcome);
    EXPECT_TRUE(contains(text,
                         "punctuality: hook checks started 0.25 ms late with one race in flight; kept 4 in "
                         "flight, where they started 0.50 ms late\n"))
        << c.name << "\n"
        << text;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(text, line)) << c.name << "\n" << text;
  }
  EXPECT_EQ(hunt_end_text(StressSummary{}, StressOutcome{}), "");
}

TEST(Hunt, SaysWhatHeldTheRacesInFlightWhereItKeptThem) {
  struct KeptCase {
    GovernorFinding because;
    const char* text;
  };
  for (const KeptCase& c : std::vector<KeptCase>{
           {{}, "kept 32 in flight: every number tried held"},
           {{GovernorLimit::late, 64, 3.5, 64}, "kept 32 in flight: at 64 hook checks started 3.50 ms late"},
           {{GovernorLimit::slow_tool, 64, 9.04, 64},
            "kept 32 in flight: at 64 tool runs took 9.0x longer than with one in flight"},
           {{GovernorLimit::early_delivery, 64, 12.5, 64},
            "kept 32 in flight: at 64 the listener delivered 12.50 ms before the send's exit was seen"},
           {{GovernorLimit::load_errors, 64, 3, 64},
            "kept 32 in flight: at 64, 3 of 64 runs ended in errors that load can cause"},
           {{GovernorLimit::fewer_meetings, 64, 0.25, 64},
            "kept 32 in flight: at 64 the two paths met 25% as often per second"},
       })
    EXPECT_EQ(kept_in_flight_text(32, c.because), c.text);
}

/// One line of a --record file, as the checks below compare it.
struct RecordedRun {
  std::string race_class;
  std::int64_t delay_us = 0;
  std::string perturbation;
  double lateness_ms = 0;  ///< The measured gap less the planned delay.
};

/// A delay as the console and the page write it ("3.217", "12.5", "4"), in
/// microseconds; nothing unless it is exact to the microsecond in at most
/// three decimals without a trailing zero.
std::optional<std::int64_t> microseconds_in(const std::string& ms) {
  std::smatch match;
  if (!std::regex_match(ms, match, std::regex(R"(([0-9]+)(?:\.([0-9]{0,2}[1-9]))?)"))) return std::nullopt;
  std::string fraction = match[2].str();
  fraction.resize(3, '0');
  return std::stoll(match[1].str()) * 1000 + std::stoll(fraction);
}

std::int64_t microseconds_in(const json& ms) { return std::llround(ms.get<double>() * 1000); }

/// Runs by class, by name, leaving out the classes with none.
using Tally = std::map<std::string, std::uint64_t>;

Tally nonzero(const json& counts) {
  Tally tally;
  for (const auto& [name, count] : counts.items())
    if (count.get<std::uint64_t>() > 0) tally[name] = count.get<std::uint64_t>();
  return tally;
}

/// The numbers of the punctuality line: lateness with one race in flight,
/// the races kept in flight, and the lateness there.
struct PunctualityLine {
  double baseline_ms = 0;
  unsigned kept = 0;
  double lateness_ms = 0;
};

std::optional<PunctualityLine> punctuality_line(const std::string& out) {
  std::smatch match;
  if (!std::regex_search(out, match,
                         std::regex("\npunctuality: hook checks started (-?[0-9.]+) ms late with one race in flight; "
                                    "kept ([0-9]+) in flight, where they started (-?[0-9.]+) ms late\n")))
    return std::nullopt;
  return PunctualityLine{std::stod(match[1]), static_cast<unsigned>(std::stoul(match[2])), std::stod(match[3])};
}

TEST(Hunt, WithRunsGoesOnPastViolationsKeepsItsRacesInFlightAndItsReportsAgree) {
  constexpr std::uint64_t kRuns = 20;
  constexpr unsigned kJobs = 4;
  PrivateDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  const fs::path summary_path = dir.path() / "summary.json";
  const fs::path record_path = dir.path() / "runs.jsonl";
  const fs::path page_path = dir.path() / "hunt.html";
  RaceLaunch launch;
  // Every fourth listener duplicates, the first of them early, whatever the delays.
  launch.mode = "every_4th_duplicates,count_listeners";
  launch.env = {{"FAKE_ZARN_SHARED", shared.string()}};
  launch.args = {"--hunt",
                 "--runs",
                 std::to_string(kRuns),
                 "-j",
                 std::to_string(kJobs),
                 "--seed",
                 "17",
                 "--reproduce-for",
                 "0",
                 "--summary-json",
                 summary_path.string(),
                 "--record",
                 record_path.string(),
                 "--html",
                 page_path.string()};
  const ProgramRun hunt = run_race(launch, dir);
  ASSERT_EQ(hunt.exit_code, 101) << excerpt(hunt.out) << hunt.err;

  // The record: every run once, and violations well before the last.
  std::map<std::uint64_t, RecordedRun> runs;
  std::vector<double> lateness_in_end_order;
  std::optional<std::size_t> first_violation;
  Tally record_counts;
  std::map<std::pair<std::string, std::size_t>, Tally> record_cells;
  const DelayBins bins{std::chrono::microseconds(0), std::chrono::milliseconds(20), 10};
  const std::vector<json> lines = read_lines(record_path);
  for (const json& line : lines) {
    ASSERT_EQ(line["phase"], "main") << line.dump();
    RecordedRun run{line["class"], microseconds_in(line["hook_delay_ms"]), line["perturbation"],
                    line["measured_gap_ms"].get<double>() - line["hook_delay_ms"].get<double>()};
    if (!first_violation && is_exactly_once_violation(*class_from_name(run.race_class)))
      first_violation = lateness_in_end_order.size();
    lateness_in_end_order.push_back(run.lateness_ms);
    ++record_counts[run.race_class];
    ++record_cells[{run.perturbation, bin_of(bins, std::chrono::microseconds(run.delay_us))}][run.race_class];
    EXPECT_TRUE(runs.emplace(line["run"].get<std::uint64_t>(), run).second) << line.dump();
  }
  ASSERT_EQ(runs.size(), kRuns) << excerpt(hunt.out);
  EXPECT_EQ(runs.rbegin()->first, kRuns - 1);
  ASSERT_TRUE(first_violation) << excerpt(hunt.out);
  EXPECT_LT(*first_violation + 1, kRuns) << "runs went on past the first violation";
  const std::uint64_t violations = record_counts["duplicated"];

  // One race in flight while the baseline is measured, two while the first
  // step up is, never more than -j: the listeners alive as each started.
  std::vector<int> alive;
  {
    std::istringstream log(read_whole_file(shared / "listeners.log"));
    for (int count = 0; log >> count;) alive.push_back(count);
  }
  ASSERT_EQ(alive.size(), kRuns) << testing::PrintToString(alive);
  for (std::size_t start = 0; start < alive.size(); ++start) {
    const int limit = start < kPunctualitySamples ? 1 : start < 2 * kPunctualitySamples ? 2 : int{kJobs};
    EXPECT_GE(alive[start], 1) << "start " << start << ": " << testing::PrintToString(alive);
    EXPECT_LE(alive[start], limit) << "start " << start << ": " << testing::PrintToString(alive);
  }

  // The punctuality line: the baseline is the median lateness of the runs
  // raced alone, the first to end; the lateness kept is one the runs had,
  // within the tolerance of that baseline.
  const double tolerance_ms = 2.0;  // A bin's width.
  const std::optional<PunctualityLine> punctuality = punctuality_line(hunt.out);
  ASSERT_TRUE(punctuality) << excerpt(hunt.out);
  std::vector<double> alone(lateness_in_end_order.begin(), lateness_in_end_order.begin() + kPunctualitySamples);
  std::sort(alone.begin(), alone.end());
  EXPECT_NEAR(punctuality->baseline_ms, alone[kPunctualitySamples / 2], 0.0051) << testing::PrintToString(alone);
  EXPECT_GE(punctuality->baseline_ms, 0.0);
  EXPECT_GE(punctuality->kept, 1u);
  EXPECT_LE(punctuality->kept, kJobs);
  const auto [fewest, most] = std::minmax_element(lateness_in_end_order.begin(), lateness_in_end_order.end());
  EXPECT_GE(punctuality->lateness_ms, *fewest - 0.0051);
  EXPECT_LE(punctuality->lateness_ms, *most + 0.0051);
  EXPECT_LE(punctuality->lateness_ms, punctuality->baseline_ms + tolerance_ms + 0.0101);

  // The console: a line per failed run, and the count found.
  for (const auto& [run, recorded] : runs)
    EXPECT_EQ(contains(hunt.out, "\n" + run_name(run) + " " + recorded.race_class + ": "),
              recorded.race_class == "duplicated")
        << run_name(run) << excerpt(hunt.out);
  EXPECT_TRUE(
      contains(hunt.out, fmt::format("\nthe hunt found {} exactly-once violations in {} runs\n", violations, kRuns)))
      << excerpt(hunt.out);

  // Each command that reruns a failed run's settings names its exact delay
  // and its perturbation.
  const std::regex rerun("\nrerun its settings: " + std::string(RACE_PROGRAM_FAKE) +
                         " --only-run ([0-9]+) --hook-delay ([^ \n]*)ms"
                         "(?: --perturb ([a-z]+))?\n");
  std::size_t reruns = 0;
  for (auto it = std::sregex_iterator(hunt.out.begin(), hunt.out.end(), rerun); it != std::sregex_iterator();
       ++it, ++reruns) {
    const auto found = runs.find(std::stoull((*it)[1]));
    ASSERT_NE(found, runs.end()) << it->str();
    EXPECT_EQ(found->second.race_class, "duplicated") << it->str();
    EXPECT_EQ(microseconds_in((*it)[2].str()), found->second.delay_us) << it->str();
    EXPECT_EQ((*it)[3].matched ? (*it)[3].str() : "none", found->second.perturbation) << it->str();
  }
  EXPECT_EQ(reruns, std::min<std::uint64_t>(violations, kShownFailures)) << excerpt(hunt.out);

  // The summary: the same classes, and the same runs in each cell of the map.
  const json summary = json::parse(read_whole_file(summary_path));
  EXPECT_EQ(nonzero(summary["counts"]), record_counts);
  std::map<std::pair<std::string, std::size_t>, Tally> summary_cells;
  for (const json& cell : summary["hunt"]["cells"])
    summary_cells[{cell["perturbation"], cell["bin"]}] = nonzero(cell["counts"]);
  EXPECT_EQ(summary_cells, record_cells);

  // The page: the same runs and classes, each failed run with its delay and
  // perturbation, and the punctuality the console gave.
  const std::string page = read_whole_file(page_path);
  EXPECT_TRUE(contains(page, fmt::format("data-count=\"runs_done\">{}<", kRuns))) << excerpt(page);
  Tally page_counts;
  const std::regex count_cell(R"re(data-class="([a-z]+)">([0-9]+)<)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), count_cell); it != std::sregex_iterator(); ++it)
    if (std::stoull((*it)[2]) > 0) page_counts[(*it)[1]] = std::stoull((*it)[2]);
  EXPECT_EQ(page_counts, record_counts);
  const std::regex section(R"re(<section class="run" id="run-([0-9]+)">.*?\(([a-z]+)\)</h3>\s*)re"
                           R"re(<p>Hook delay ([^ ]*) ms, perturbation ([a-z]+))re");
  std::set<std::uint64_t> failed_on_page;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), section); it != std::sregex_iterator(); ++it) {
    const std::uint64_t run = std::stoull((*it)[1]);
    const auto found = runs.find(run);
    ASSERT_NE(found, runs.end()) << it->str();
    EXPECT_EQ((*it)[2].str(), found->second.race_class) << it->str();
    EXPECT_EQ(microseconds_in((*it)[3].str()), found->second.delay_us) << it->str();
    EXPECT_EQ((*it)[4].str(), found->second.perturbation) << it->str();
    if (found->second.race_class == "duplicated") failed_on_page.insert(run);
  }
  EXPECT_EQ(failed_on_page.size(), std::min<std::uint64_t>(violations, kHtmlShownFailures)) << excerpt(page);
  EXPECT_TRUE(contains(page, fmt::format("{} race{} in flight, late by {:.2f} ms", punctuality->kept,
                                         punctuality->kept == 1 ? "" : "s", punctuality->lateness_ms)))
      << excerpt(page);

  // The first command races that run again at that very delay.
  const std::optional<std::vector<std::string>> args = command_arguments(hunt.out, "rerun its settings:");
  ASSERT_TRUE(args) << excerpt(hunt.out);
  ASSERT_GE(args->size(), 4u);
  const std::uint64_t rerun_run = std::stoull((*args)[1]);
  // Always duplicating, so that it fails and reports the delay it raced.
  const ProgramRun again = run_race(dir, "both", *args);
  EXPECT_EQ(again.exit_code, 101) << excerpt(again.out);
  std::smatch raced;
  const std::regex report("\n---- " + run_name(rerun_run) +
                          R"( \(duplicated\) ----\n[\s\S]*?\nhook delay: ([^ \n]*) ms\n)");
  ASSERT_TRUE(std::regex_search(again.out, raced, report)) << excerpt(again.out);
  EXPECT_EQ(microseconds_in(raced[1].str()), runs.at(rerun_run).delay_us) << raced.str();
  EXPECT_EQ(command_arguments(again.out, "rerun its settings:"), args) << excerpt(again.out);
}

TEST(Hunt, WithADurationGoesOnPastItsFirstViolation) {
  PrivateDir dir;
  const fs::path record = dir.path() / "runs.jsonl";
  // Every run duplicates: a hunt that stopped at a violation would make one.
  const ProgramRun hunt = run_race(
      dir, "both",
      {"--hunt", "--duration", "5s", "-j", "2", "--seed", "5", "--reproduce-for", "0", "--record", record.string()});
  EXPECT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
  const std::size_t made = read_lines(record).size();
  EXPECT_GE(made, 2u) << excerpt(hunt.out);
  EXPECT_TRUE(contains(hunt.out, fmt::format("\nthe hunt found {} exactly-once violations in {} runs\n", made, made)))
      << excerpt(hunt.out);
}

}  // namespace
