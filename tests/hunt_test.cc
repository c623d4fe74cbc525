// A hunt as its users meet it: the built program against the fake tool,
// judged by what it prints, its reports and its exit status. Where it
// stops, the map it draws, the command it gives to repeat a failed run,
// the priorities it lowers and lifts, and the hint a plain stress gives.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race_harness.h"
#include "scheduler.h"
#include "stress_console.h"
#include "summary_json.h"
#include "race_result.h"
#include "test_support.h"
#include "text.h"
#include "verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fields of RaceLaunch not set here keep their defaults, so the tests below differ by mode and
// arguments alone. `args` comes by value because it is moved into the launch.
ProgramRun race(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args) {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = std::move(args);
  return run_race(launch, dir);
}

// Parses one JSON value per line. json::parse throws on a malformed or blank line, so a damaged
// record fails the test instead of being skipped, and an empty file gives an empty vector.
std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> lines;
  std::istringstream in(read_whole_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A mode in which the tool breaks the exactly-once rule, and the class that the repeated run has
// to print for it.
struct ReproduceCase {
  std::string mode;
  RaceClass expected;
};

// Hunts until a violation, takes the arguments out of the command the program prints and hands
// them unchanged to a second run. That run must end in the expected class and print the same
// command again, so repeating it any number of times leads back to the same settings.
TEST(Hunt, StopsAtTheFirstViolationWithACommandThatRerunsItsSettings) {
  for (const ReproduceCase& c : std::vector<ReproduceCase>{{"both", RaceClass::duplicated},
                                                          {"neither", RaceClass::lost}}) {
    PrivateDir dir;
    // Without its reproduction, which races on after the first violation.
    ProgramRun hunt = race(dir, c.mode, {"--hunt", "-j", "2", "--seed", "11", "--reproduce-for", "0"});
    // 101 is the status expected when a violation was found, here and for the repeated run below;
    // the tests without one expect 0.
    EXPECT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
    EXPECT_TRUE(contains(hunt.out, "hunt: hook delays 0..20 ms in 10 bins, perturbations none, listener, hook, seed 11"))
        << excerpt(hunt.out);
    EXPECT_TRUE(contains(hunt.out, "the hunt found ")) << excerpt(hunt.out);
    // The first violation stops it: no more than the two in flight then.
    EXPECT_LE(std::count(hunt.commands.begin(), hunt.commands.end(), "send"), 2) << excerpt(hunt.out);

    std::optional<std::vector<std::string>> args = command_arguments(hunt.out, "rerun its settings:");
    // Both ASSERTs leave the test before the optional is dereferenced or elements 0 to 3 are
    // indexed, so a changed output shows up as a failure with an excerpt and not as a crash.
    ASSERT_TRUE(args) << excerpt(hunt.out);
    ASSERT_GE(args->size(), 4u);
    EXPECT_EQ((*args)[0], "--only-run");
    EXPECT_EQ((*args)[2], "--hook-delay");
    ProgramRun again = race(dir, c.mode, *args);
    EXPECT_EQ(again.exit_code, 101) << excerpt(again.out);
    // The second argument is the plain run number, while the report uses the padded name: 7 is
    // looked for as run-0007. The newline in front ties the match to the start of a line.
    const std::string run = run_name(std::stoull((*args)[1]));
    EXPECT_TRUE(contains(again.out, "\n" + run + " " + std::string(class_name(c.expected)) + ": "))
        << excerpt(again.out);
    // The same exact delay, to the microsecond, and the same command again.
    std::string delay = (*args)[3].substr(0, (*args)[3].size() - 2);
    // The last two characters of the argument, its unit, were cut off because the report puts a
    // space before `ms`: an argument of 3.217ms is looked for as 3.217 ms.
    EXPECT_TRUE(contains(again.out, "hook delay: " + delay + " ms\n")) << excerpt(again.out);
    EXPECT_EQ(command_arguments(again.out, "rerun its settings:"), args) << excerpt(again.out);
  }
}

// With no violation to stop it, a hunt given --runs must make exactly that many. The same 30 runs
// are then counted in three places: the printed text, the cells of the summary and the lines of
// the record.
TEST(Hunt, WithRunsMapsTheWholeRangeByPerturbationAndBin) {
  PrivateDir dir;
  fs::path summary = dir.path() / "summary.json";
  fs::path record = dir.path() / "runs.jsonl";
  ProgramRun hunt = race(dir, "exactly_once",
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
  // Each run belongs to one cell and one class, so the counts over the whole map add up to the
  // number of runs. A run that was dropped or entered twice would move the sum away from 30.
  std::uint64_t in_cells = 0;
  for (const json& cell : file["hunt"]["cells"])
    for (const auto& [name, count] : cell["counts"].items()) in_cells += count.get<std::uint64_t>();
  EXPECT_EQ(in_cells, 30u);

  std::vector<json> lines = read_lines(record);
  ASSERT_EQ(lines.size(), 30u);
  // The perturbation follows from the run number, not from the draws: run 4 gives 4 % 3 = 1, the
  // listener. The check uses the number in the line and not the line's position, because three
  // races at a time may finish out of order.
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
    // A new directory for each call keeps the record of one hunt apart from that of the next.
    PrivateDir dir;
    fs::path record = dir.path() / "runs.jsonl";
    // One race at a time: with more, the order results come back in decides the draws too.
    ProgramRun hunt =
        race(dir, "hook_only", {"--hunt", "-j", "1", "--runs", "12", "--seed", seed, "--record", record.string()});
    EXPECT_EQ(hunt.exit_code, 0) << excerpt(hunt.out);
    std::vector<double> delays;
    for (const json& line : read_lines(record)) delays.push_back(line["hook_delay_ms"].get<double>());
    return delays;
  };
  std::vector<double> first = delays("3");
  // Without the size check, two empty records would count as equal delays.
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(delays("3"), first);
  EXPECT_NE(delays("4"), first);
}

// The nice values expected of the two sides: 0 is the unchanged priority, 19 the lowest one Linux
// has.
struct PerturbCase {
  std::string perturb;
  int listener_at_delivery;
  int hook_check;
};

TEST(Hunt, APerturbationLowersOneSideOnlyInsideTheRaceWindow) {
  for (const PerturbCase& c : std::vector<PerturbCase>{{"none", 0, 0}, {"listener", 19, 0}, {"hook", 0, 19}}) {
    PrivateDir dir;
    // The default delay: the listener delivers while the hook check waits.
    ProgramRun run = race(dir, "exactly_once", {"--only-run", "4", "--perturb", c.perturb});
    EXPECT_EQ(run.exit_code, 0) << c.perturb << excerpt(run.out);
    // Stops here if the listener left no readings, since the lookups by key below need an object.
    ASSERT_TRUE(run.poll_nice.is_object()) << c.perturb;
    const json& listener = run.poll_nice;
    // Lowered only once info.json has been read: the listener starts at its own priority.
    EXPECT_EQ(listener["at_start"], 0) << c.perturb << listener.dump();
    EXPECT_EQ(listener["at_delivery"], c.listener_at_delivery) << c.perturb << listener.dump();
    // Lifted before the stop, where the program may raise a priority again.
    if (::geteuid() == 0) {
      // A process may raise its own nice value freely, but going back from 19 to 0 normally takes
      // privilege. That is why this is checked for root alone.
      EXPECT_EQ(listener["at_stop"], 0) << c.perturb << listener.dump();
    }
    // The hook check is lowered in the `hook` case and stays at 0 in the other two. The send keeps
    // its priority in all three, so a perturbation does not also slow the message both paths wait
    // for.
    EXPECT_EQ(run.calls["hook-check"]["nice"], c.hook_check) << c.perturb;
    EXPECT_EQ(run.calls["send"]["nice"], 0) << c.perturb;
  }
}

// The listener's whole process group is lowered, not only its first
// process: a child the listener forked stays in its group and is slowed
// with it inside the window.
TEST(Hunt, APerturbedListenerIsLoweredWithItsWholeProcessGroup) {
  PrivateDir dir;
  ProgramRun run = race(dir, "listener_child", {"--only-run", "4", "--perturb", "listener"});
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
    // The report path goes into the copy, so `c.args.back()` still names the case in the failure
    // messages.
    args.insert(args.end(), {"--junit", junit.string()});
    ProgramRun run = race(dir, "exactly_once", args);
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
    EXPECT_EQ(contains(run.out, "where the two paths rarely meet: --hunt looks where they do\n"), c.hinted)
        << c.args.back() << excerpt(run.out);
    // Where CI shows it: a test runner hides a passing test's output, not its report.
    const std::string report = read_whole_file(junit);
    const std::size_t system_out = report.find("<system-out>");
    // Has to come before the next search: a find that starts at npos matches nothing, and the
    // cases without a hint would pass on a report that lacks the element.
    ASSERT_NE(system_out, std::string::npos) << report;
    EXPECT_EQ(report.find("--hunt looks where they do", system_out) != std::string::npos, c.hinted)
        << c.args.back() << report;
  }
}

// The cells of a hand-made map, keyed by perturbation and bin number, with the runs of each class
// in them, and the lines the closing text must contain.
struct EndCase {
  const char* name;
  std::vector<std::pair<std::pair<Perturbation, std::size_t>, std::vector<std::pair<RaceClass, std::uint64_t>>>> cells;
  bool gave_up;
  std::vector<std::string> lines;
};

// Calls hunt_end_text directly on a summary built here, with no program run, so that the counts
// and therefore the printed rates are known exactly.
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
    // 20 ms in ten bins makes each 2 ms wide, so bin 2 of the second case has to be printed as
    // 4..6 ms.
    summary.hook_delay_min = std::chrono::microseconds(0);
    summary.hook_delay_max = std::chrono::milliseconds(20);
    summary.hunt = HuntMap{1, 10, {}};
    for (const auto& [cell, classes] : c.cells)
      for (const auto& [race_class, count] : classes) {
        // Each count goes into its cell and into the overall totals, because the text draws on
        // both: the second case speaks of 12 + 8 + 30 = 50 runs in all, but of 20 in the cell
        // where both paths won.
        summary.hunt->cells[cell][race_class] += count;
        summary.counts[race_class] += count;
      }
    StressOutcome outcome;
    outcome.gave_up = c.gave_up;
    outcome.concurrency = 4;
    outcome.baseline_lateness_ms = 0.25;
    outcome.lateness_ms = 0.5;
    const std::string text = hunt_end_text(summary, outcome);
    EXPECT_TRUE(contains(text, "punctuality: hook checks started 0.25 ms late with one race in flight; kept 4 in "
                               "flight, where they started 0.50 ms late\n"))
        << c.name << "\n" << text;
    // The bound of 13.91...% is expected as 13.92%, rounded up: the nearest value would be lower
    // than what 20 runs can prove. Bin 9 gets no such line, since its 30 runs were all won by the
    // stream.
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(text, line)) << c.name << "\n" << text;
  }
  // A summary without a hunt map gives no text at all, so the function can be called for a plain
  // stress too.
  EXPECT_EQ(hunt_end_text(StressSummary{}, StressOutcome{}), "");
}

}  // namespace
