// The stress mode as its users meet it: many races of the built program
// against the fake tool, judged by the console, the JUnit and summary files,
// the artifacts and the exit status, with nothing of any run left behind.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/cgroup.h"
#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"
#include "model/verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// A class's name as the reports spell it.
std::string name_of(RaceClass race_class) { return std::string(class_name(race_class)); }

/// The JUnit outcome load_junit gives a run of that failing class.
std::string failure_of(RaceClass race_class) { return "failure:" + name_of(race_class); }

/// A stress of the fake in `mode` with `args`, its files in `dir`.
json read_json(const fs::path& path) { return json::parse(read_whole_file(path)); }

/// The run names in a JUnit file, with the element each failed run got.
struct JunitCases {
  std::vector<std::string> names;
  std::map<std::string, std::string> outcome;  ///< "failure:duplicated", "error", "skipped" or "passed".
  pugi::xml_node suite;
  pugi::xml_document document;
};

void load_junit(const fs::path& path, JunitCases& cases) {
  pugi::xml_parse_result parsed = cases.document.load_file(path.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  cases.suite = cases.document.child("testsuites").child("testsuite");
  ASSERT_TRUE(cases.suite);
  for (pugi::xml_node test : cases.suite.children("testcase")) {
    std::string name = test.attribute("name").value();
    cases.names.push_back(name);
    if (pugi::xml_node failure = test.child("failure")) {
      cases.outcome[name] = std::string("failure:") + failure.attribute("type").value();
    } else if (test.child("error")) {
      cases.outcome[name] = "error";
    } else if (test.child("skipped")) {
      cases.outcome[name] = "skipped";
    } else {
      cases.outcome[name] = "passed";
    }
  }
}

std::size_t count_outcome(const JunitCases& cases, const std::string& outcome) {
  std::size_t count = 0;
  for (const auto& [name, seen] : cases.outcome) count += seen == outcome;
  return count;
}

TEST(Stress, EveryFourthRunDuplicatedIsCountedReportedAndKept) {
  PrivateDir dir;
  fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  fs::path junit = dir.path() / "out" / "report.xml";
  fs::path summary = dir.path() / "out" / "summary.json";
  fs::path artifacts = dir.path() / "out" / "artifacts";
  fs::create_directories(junit.parent_path());
  ProgramRun run = run_race(dir, "every_4th_duplicates",
                            {"--runs", "24", "-j8", "--junit", junit.string(), "--summary-json=" + summary.string(),
                             "--artifacts", artifacts.string()},
                            {{"FAKE_ZARN_SHARED", shared.string()}});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;

  // Console: one line per failed run, the counts, the rate and its interval.
  std::regex failure_line(R"(\nrun-00\d\d duplicated: exactly-once invariant violated: stream_count=1 hook_count=1)");
  EXPECT_EQ(std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), failure_line), std::sregex_iterator()),
            6)
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\n  stream             18\n")) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\n  duplicated          6\n")) << excerpt(run.out);
  // 6 of 24: the exact 95% interval is 9.77% to 46.71%.
  EXPECT_TRUE(contains(run.out, "failure rate: 25.00% (95% confidence interval 9.77% to 46.72%), 6 of 24 runs"))
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nthe first 5 failures:\n")) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "timeline (ms since the run began):\n")) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "racing " FAKE_ZARN)) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nresult: FAILED. 18 passed; 6 failed; 0 interrupted; ")) << excerpt(run.out);
  // With eight races at once, every tool run still holds only what this
  // test passed down: no pipe or file of another race.
  std::string inherited = "-";
  for (int fd : inheritable_fds()) inherited += std::to_string(fd) + "-";
  EXPECT_EQ(run.tool_fds, std::set<std::string>{inherited});

  // JUnit: every run, each once, the failures typed, counts that agree.
  JunitCases cases;
  load_junit(junit, cases);
  std::vector<std::string> expected_names;
  for (int i = 0; i < 24; ++i) expected_names.push_back(fmt::format("run-{:04}", i));
  std::vector<std::string> names = cases.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(count_outcome(cases, failure_of(RaceClass::duplicated)), 6u);
  EXPECT_EQ(count_outcome(cases, "passed"), 18u);
  EXPECT_EQ(cases.suite.attribute("tests").as_int(), 24);
  EXPECT_EQ(cases.suite.attribute("failures").as_int(), 6);
  EXPECT_EQ(cases.suite.attribute("errors").as_int(), 0);
  EXPECT_EQ(cases.suite.attribute("skipped").as_int(), 0);
  EXPECT_TRUE(fs::is_regular_file(junit));
  for (const auto& entry : fs::directory_iterator(junit.parent_path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".partial")) << "a temporary file was left";

  // Summary: the same counts.
  json written = read_json(summary);
  EXPECT_EQ(written["counts"][name_of(RaceClass::duplicated)], 6);
  EXPECT_EQ(written["counts"][name_of(RaceClass::stream)], 18);
  EXPECT_EQ(written["runs_done"], 24);

  // Artifacts: a folder for each failed run, none for the others.
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(artifacts)) folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders.size(), 6u);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(cases.outcome[folder], failure_of(RaceClass::duplicated));
    fs::path kept = artifacts / folder;
    EXPECT_TRUE(contains(read_whole_file(kept / "report.txt"), "(duplicated) ----\nexactly-once invariant violated"));
    EXPECT_TRUE(contains(read_whole_file(kept / "listener-stdout.txt"), "RACE_TOKEN_body_"));
    EXPECT_TRUE(contains(read_whole_file(kept / "hook-stdout.txt"), "RACE_TOKEN_body_"));
    EXPECT_TRUE(contains(read_whole_file(kept / "timeline.txt"), "hook check started"));
    // The tool's state as it left it: the claimed-by-none message is still pending.
    EXPECT_TRUE(fs::is_regular_file(kept / "qmr" / "pending"));
    EXPECT_TRUE(fs::is_directory(kept / "qmr" / "zarnery"));
  }
}

TEST(Stress, AnotherRunsTokenIsCrosstalkEvenWhenDeliveredOnce) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "crosstalk", {"--runs", "3", "--jobs", "3"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.out, "\n  crosstalk           3\n")) << excerpt(run.out);
  EXPECT_TRUE(contains(
      run.out, " crosstalk: crosstalk: another run's race token was delivered here: stream_count=1 hook_count=0"))
      << excerpt(run.out);
  // Without stress options the one run still passes, as it always has.
  PrivateDir single_dir;
  EXPECT_EQ(run_race(single_dir, "crosstalk", {}).exit_code, 0);
}

struct StopCase {
  std::vector<std::string> args;
  std::size_t max_runs;
  std::size_t min_runs;
};

TEST(Stress, StopsStartingRunsAtTheFailureLimit) {
  for (const StopCase& c : std::vector<StopCase>{
           {{"--runs", "30", "--fail-fast"}, 1, 1},
           {{"--runs", "30", "--max-fail", "3"}, 3, 3},
           // Runs in flight finish: at most one per job beyond the limit.
           {{"--runs", "30", "-j", "4", "--max-fail=2"}, 2 + 4, 2},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    PrivateDir dir;
    fs::path junit = dir.path() / "report.xml";
    fs::path summary = dir.path() / "summary.json";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--junit", junit.string(), "--summary-json", summary.string()});
    ProgramRun run = run_race(dir, "both", args);
    EXPECT_EQ(run.exit_code, 101);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex(R"(\n(\d+) runs in )"))) << excerpt(run.out);
    std::size_t done = std::stoul(match[1]);
    EXPECT_GE(done, c.min_runs);
    EXPECT_LE(done, c.max_runs);
    EXPECT_TRUE(contains(run.out, "stopped starting runs after")) << excerpt(run.out);
    // The reports are written after a stop too, with every run that was made.
    JunitCases cases;
    load_junit(junit, cases);
    EXPECT_EQ(cases.names.size(), done);
    EXPECT_EQ(read_json(summary)["runs_done"], done);
  }
}

struct ShardCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> runs;
};

TEST(Stress, ShardsByFlagsAndByEachEnvironmentConvention) {
  for (const ShardCase& c : std::vector<ShardCase>{
           {"flags", {"--runs", "7", "--total-shards", "3", "--shard-index", "1"}, {}, {"run-0001", "run-0004"}},
           {"bazel",
            {"--runs", "7"},
            {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}},
            {"run-0002", "run-0005"}},
           {"gtest",
            {"--runs", "7"},
            {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "0"}},
            {"run-0000", "run-0002", "run-0004", "run-0006"}},
           {"flags_win",
            {"--runs", "4", "--total-shards=4", "--shard-index=3"},
            {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "0"}},
            {"run-0003"}},
       }) {
    SCOPED_TRACE(c.name);
    PrivateDir dir;
    fs::path junit = dir.path() / "shard.xml";
    fs::path status = dir.path() / "shard_status";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-j", "4", "--junit", junit.string()});
    auto env = c.env;
    env.emplace_back("TEST_SHARD_STATUS_FILE", status.string());
    ProgramRun run = run_race(dir, "exactly_once", args, env);
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
    JunitCases cases;
    load_junit(junit, cases);
    std::sort(cases.names.begin(), cases.names.end());
    EXPECT_EQ(cases.names, c.runs);
    EXPECT_TRUE(fs::exists(status)) << "the shard status file was not created";
    // None of the runner's variables reaches a tool run.
    ASSERT_FALSE(run.calls.empty());
    for (const auto& [command, call] : run.calls) {
      json environment = call.value("env", json::object());
      EXPECT_TRUE(environment.contains("FAKE_ZARN_MODE")) << "the record holds no environment";
      for (const char* name : {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                               "TEST_SHARD_STATUS_FILE"})
        EXPECT_FALSE(environment.contains(name)) << command << " was given " << name;
    }
  }
}

TEST(Stress, MergedShardsCountWhatTheWholeStressCounts) {
  PrivateDir dir;
  fs::path shared = dir.path() / "shared";
  fs::path whole_shared = dir.path() / "whole_shared";
  fs::create_directories(shared);
  fs::create_directories(whole_shared);
  std::vector<std::string> summaries;
  for (int shard = 0; shard < 2; ++shard) {
    summaries.push_back((dir.path() / fmt::format("shard{}.json", shard)).string());
    ProgramRun run = run_race(dir, "every_4th_duplicates",
                              {"--runs", "8", "-j", "4", "--total-shards", "2", "--shard-index", std::to_string(shard),
                               "--summary-json", summaries.back(), "--reproduce-for", "0"},
                              {{"FAKE_ZARN_SHARED", shared.string()}});
    EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  }
  fs::path whole = dir.path() / "whole.json";
  run_race(dir, "every_4th_duplicates",
           {"--runs", "8", "-j", "8", "--summary-json", whole.string(), "--reproduce-for", "0"},
           {{"FAKE_ZARN_SHARED", whole_shared.string()}});

  ProgramRun merged = run_race(dir, "", {"--merge", summaries[0], summaries[1]});
  EXPECT_EQ(merged.exit_code, 101) << merged.out << merged.err;
  json counts = read_json(whole)["counts"];
  EXPECT_TRUE(
      contains(merged.out, fmt::format("\n  stream       {:>8}\n", counts[name_of(RaceClass::stream)].get<int>())))
      << merged.out;
  EXPECT_TRUE(
      contains(merged.out, fmt::format("\n  duplicated   {:>8}\n", counts[name_of(RaceClass::duplicated)].get<int>())))
      << merged.out;
  // The shards' times: the longest, as if they ran side by side, and added up.
  double longest = 0;
  double added = 0;
  for (const std::string& summary : summaries) {
    const double seconds = read_json(summary)["total_seconds"].get<double>();
    longest = std::max(longest, seconds);
    added += seconds;
  }
  EXPECT_TRUE(contains(merged.out, fmt::format("8 runs from 2 shards, the longest {:.2f} s ({:.1f} races/s if the "
                                               "shards ran side by side, {:.1f} if one after another)",
                                               longest, 8 / longest, 8 / added)))
      << merged.out;

  ProgramRun twice = run_race(dir, "", {"--merge", summaries[0], summaries[0]});
  EXPECT_EQ(twice.exit_code, 101);
  EXPECT_TRUE(twice.err.starts_with("error: --merge: cannot merge: shard 0 of 2 is given twice\n")) << twice.err;
  ProgramRun missing = run_race(dir, "", {"--merge", summaries[1]});
  EXPECT_EQ(missing.exit_code, 101);
  EXPECT_TRUE(missing.err.starts_with("error: --merge: cannot merge: shard 0 of 2 missing\n")) << missing.err;
}

TEST(Stress, InterruptedMidwayEndsEveryRunAndStillWritesItsReports) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    PrivateDir dir;
    fs::path junit = dir.path() / "cut.xml";
    fs::path summary = dir.path() / "cut.json";
    RaceLaunch launch;
    // Nothing is delivered: each run waits out its delivery window.
    launch.mode = "neither";
    launch.args = {"--runs", "40", "-j", "8", "--junit", junit.string(), "--summary-json", summary.string()};
    launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
      ASSERT_TRUE(wait_for_line_starting(dir.report(), "hook-check", exited, std::chrono::seconds(60)));
      ::kill(pid, signal);
    };
    ProgramRun run = run_race(launch, dir);
    EXPECT_EQ(run.signal, signal) << excerpt(run.out) << run.err;
    EXPECT_TRUE(contains(run.out, "\nresult: interrupted. ")) << excerpt(run.out);
    JunitCases cases;
    load_junit(junit, cases);
    EXPECT_GT(count_outcome(cases, "skipped"), 0u);
    EXPECT_LT(cases.names.size(), 40u);
    EXPECT_EQ(read_json(summary)["counts"][name_of(RaceClass::interrupted)].get<int>(),
              static_cast<int>(count_outcome(cases, "skipped")));
  }
}

TEST(Stress, ARangeOfHookDelaysIsMappedByTheMeasuredGap) {
  PrivateDir dir;
  fs::path summary = dir.path() / "delays.json";
  ProgramRun run = run_race(dir, "exactly_once",
                            {"--runs", "11", "-j", "4", "--hook-delay", "0..1000", "--summary-json", summary.string()});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
  // Steps of 100 ms: each run's measured gap falls in a bucket of its own.
  json buckets = read_json(summary)["delay_buckets"];
  EXPECT_EQ(buckets.size(), 11u) << buckets.dump();
  EXPECT_TRUE(contains(run.out, "measured gap from the send's exit to the hook check's start, by class:"))
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\n  1000-1099 ms ")) << excerpt(run.out);
  // No failure in 11 runs: 1 - 0.05^(1/11) = 23.8404...%, rounded up.
  EXPECT_TRUE(contains(run.out, "\nfailure rate below 23.85% at 95% confidence (0 failures in 11 runs)\n"))
      << excerpt(run.out);
}

TEST(Stress, OnlyRunRepeatsOneRunWithItsDelay) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "both", {"--only-run", "7", "--hook-delay", "0..500"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.out, "\nrun-0007 duplicated: ")) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "hook delay: 350 ms\n")) << excerpt(run.out);
  EXPECT_GE(run.between("send", "hook-check"), std::chrono::milliseconds(350));
}

struct RefusalCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(Stress, RefusesWhatCannotWorkBeforeAnyRun) {
  for (const RefusalCase& c : std::vector<RefusalCase>{
           {{"--runs", "3", "no_such_case"}, "error: no case matches the selection"},
           {{"--runs", "3", "--junit", "/nonexistent/dir/report.xml"}, "error: --junit /nonexistent/dir/report.xml"},
           {{"--runs", "3", "--summary-json", "/nonexistent/dir/s.json"},
            "error: --summary-json /nonexistent/dir/s.json"},
           {{"--runs", "3", "--artifacts", "/proc/no/such/dir"}, "error: --artifacts /proc/no/such/dir"},
           {{"--runs", "3", "--duration", "5s"}, "error: --runs and --duration cannot be used together\n"},
           {{"--runs", "0"}, "error: invalid value '0' for --runs: expected a whole number of at least 1\n"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    PrivateDir dir;
    ProgramRun run = run_race(dir, "exactly_once", c.args);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_TRUE(run.commands.empty()) << "a tool run started";
  }
}

// ---------------------------------------------------------------------------
// Processes a run's tools leave where nothing of the run can name them.

/// The "process ownership: ..." line of a stress's header, without its label.
std::string ownership_line(const ProgramRun& run) {
  const std::string label = "\nprocess ownership: ";
  std::size_t at = run.out.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return run.out.substr(at, run.out.find('\n', at) - at);
}

std::size_t count_of(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

struct DaemonCase {
  const char* name;
  const char* mode;  ///< "daemon", or "cgroup_escape" for one that also leaves its run's cgroup.
  std::vector<std::pair<std::string, std::string>> env;
  int runs;
  int jobs;
  const char* ownership;  ///< How the header says the runs' processes are owned.
  bool homes_made_again;  ///< A daemon outlived its run and made its home again.
  double within_seconds;
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class DaemonPerRun : public testing::TestWithParam<DaemonCase> {};

// Each listener leaves a daemon: a session of its own, an empty environment,
// the listener's output held open, its home made again whenever it goes.
// Whatever tracks the runs' processes, the stress passes and, once it has
// exited, no daemon is alive and no home is left (run_race checks both).
// One that keeps its environment but moves itself (as root may) out of its
// run's cgroup into the program's is still ended with its run, by its HOME.
TEST_P(DaemonPerRun, EndsWithNothingLeftAndTheRunsKeepTheirPace) {
  const DaemonCase& c = GetParam();
  PrivateDir dir;
  ProgramRun run = run_race(dir, c.mode, {"--runs", std::to_string(c.runs), "-j", std::to_string(c.jobs)}, c.env);
  std::string ownership = ownership_line(run);
  if (c.env.empty() && !ownership.starts_with("a cgroup")) GTEST_SKIP() << "no cgroup per run here: " << ownership;
  EXPECT_TRUE(ownership.starts_with(c.ownership)) << ownership;
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, fmt::format("\nresult: ok. {} passed; 0 failed", c.runs))) << excerpt(run.out);
  EXPECT_EQ(count_of(run.commands, "daemon"), static_cast<std::size_t>(c.runs)) << "not every listener left a daemon";
  if (std::string_view(c.mode) == "cgroup_escape") {
    EXPECT_EQ(count_of(run.commands, "escaped"), static_cast<std::size_t>(c.runs)) << "a daemon stayed in its cgroup";
  }
  if (c.homes_made_again) {
    EXPECT_GE(count_of(run.commands, "recreate"), 1u) << "no daemon made its home again: the sweep went untested";
  } else {
    EXPECT_EQ(count_of(run.commands, "recreate"), 0u) << "a daemon outlived its run";
  }
  EXPECT_LT(run.seconds, c.within_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    ByOwnership, DaemonPerRun,
    testing::Values(
        // Ended with its run, the daemon no longer holds the listener's
        // output: four runs at once finish within one reader's 5 s grace,
        // which each would otherwise wait out.
        DaemonCase{"cgroup_per_run", "daemon", {}, 4, 4, "a cgroup per process set", false, 5.0},
        // Out of its cgroup, it is found by its HOME as the run ends: not
        // left to hold the listener's output for the reader's 5 s.
        DaemonCase{"escaped_its_cgroup", "cgroup_escape", {}, 4, 4, "a cgroup per process set", false, 5.0},
        // Known only at the program's end: each run waits out the grace, and
        // the homes the daemons made again are removed at exit.
        DaemonCase{"environment_matching",
                   "daemon",
                   {kNoCgroups},
                   2,
                   1,
                   "process groups and environment matching",
                   true,
                   60.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A program killed before it could remove its cgroups (a second signal,
// SIGKILL) leaves them behind; the next program removes those that are
// empty and whose process is gone, with whatever a tool made below its run's
// cgroup, however deep.
TEST(Cgroups, ThoseADeadProgramLeftAreRemovedByTheNext) {
  std::string_view ownership = process_ownership();
  const std::string_view under = "a cgroup per process set, under ";
  if (!ownership.starts_with(under)) GTEST_SKIP() << "no cgroup per run here: " << ownership;
  fs::path directory = fs::path(ownership.substr(under.size())).parent_path();
  // 20 names of 250 characters below the run's cgroup: past PATH_MAX.
  for (int tool_levels : {0, 20}) {
    SCOPED_TRACE(testing::Message() << tool_levels << " levels of the tool's own below the run's cgroup");
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    fs::path stale = directory / ("stream_hook_race." + std::to_string(dead) + ".0123456789abcdef");
    ASSERT_TRUE(fs::create_directories(stale / "set.0"));
    ASSERT_TRUE(make_nested_directories((stale / "set.0").string(), std::string(250, 't'), tool_levels));
    PrivateDir dir;
    ProgramRun run = run_race(dir, "exactly_once", {"--runs", "1"});
    EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
    EXPECT_FALSE(fs::exists(stale)) << "the dead program's cgroups were left";
    remove_cgroup(stale.string());
  }
}

// A tool that makes cgroups of its own below its run's, deeper than a path
// can name: nothing of them, nor of the program's cgroups, is left.
TEST(Cgroups, ThoseAToolMadeBelowItsRunAreRemovedHoweverDeep) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "nested_cgroups", {"--runs", "2"});
  std::string ownership = ownership_line(run);
  const std::string under = "a cgroup per process set, under ";
  if (!ownership.starts_with(under)) GTEST_SKIP() << "no cgroup per run here: " << ownership;
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_EQ(count_of(run.commands, "nested_cgroups"), 2u) << "the tool could not make its cgroups";
  const fs::path home = ownership.substr(under.size());
  EXPECT_FALSE(fs::exists(home)) << "the program's cgroups were left";
  remove_cgroup(home.string());
}

// Without cgroups, the stop leaves a process in a session of its own that
// forks and exits without end, each generation living a moment only: the
// run's end stops the chain all the same, and nothing is said to be left.
TEST(Orphans, AChainThatForksAndExitsWithoutEndIsEndedWithItsRun) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "fork_forever", {"--runs", "4", "-j", "2"}, {kNoCgroups});
  EXPECT_TRUE(ownership_line(run).starts_with("process groups and environment matching")) << ownership_line(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_EQ(count_of(run.commands, "fork_forever"), 4u) << "not every stop left a chain";
  EXPECT_EQ(run.err, "");
  // run_race has looked for the chains' processes the moment the program exited.
  EXPECT_TRUE(run.left_running.empty());
}

/// The zombies whose parent is `pid`: exited, and not reaped by it.
std::size_t zombies_of(pid_t pid) {
  std::size_t zombies = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_whole_file(it->path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    zombies += state == 'Z' && parent == pid;
  }
  return zombies;
}

class ExitedOrphans : public testing::TestWithParam<bool> {};

// Each send leaves a process in a session of its own that exits at once;
// it becomes the program's to reap. Reaped only at exit, sixteen would pile
// up; reaped as each run ends, no more than a few are ever waiting.
TEST_P(ExitedOrphans, AreReapedAsTheRunsEndNotOnlyAtExit) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "send_short_orphan";
  launch.args = {"--runs", "16", "-j", "2"};
  if (!GetParam()) launch.env = {kNoCgroups};
  std::size_t most = 0;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    while (!exited()) {
      most = std::max(most, zombies_of(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_LE(most, 6u) << "exited orphans piled up while the stress ran";
}

INSTANTIATE_TEST_SUITE_P(ByOwnership, ExitedOrphans, testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "cgroup_per_run" : "environment_matching");
});

}  // namespace

namespace {

struct ExerciseRun {
  const char* mode;
  const char* runs;
  const char* line;  ///< What the console, JUnit and the page say of the race; empty: nothing.
};

void PrintTo(const ExerciseRun& c, std::ostream* os) { *os << c.mode << "_" << c.runs; }

class Exercised : public testing::TestWithParam<ExerciseRun> {};

// A stress whose runs one path never won raced nothing: it still passes,
// but says so where its reader looks, and its result line is the one a
// test runner matches to show the test as skipped.
TEST_P(Exercised, APassWhereOnePathNeverWonSaysTheRaceWasNotExercised) {
  const ExerciseRun& c = GetParam();
  PrivateDir dir;
  const fs::path junit = dir.path() / "stress.xml";
  const fs::path page = dir.path() / "stress.html";
  ProgramRun run =
      run_race(dir, c.mode, {"--runs", c.runs, "-j", "8", "--junit", junit.string(), "--html", page.string()});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  const std::string line = c.line;
  EXPECT_EQ(contains(run.out, "\nresult: ok, but the race was not exercised. "), !line.empty()) << excerpt(run.out);
  EXPECT_EQ(contains(run.out, "\nresult: ok. "), line.empty()) << excerpt(run.out);
  EXPECT_EQ(contains(run.out, "the race was not exercised: "), !line.empty()) << excerpt(run.out);
  if (!line.empty()) {
    EXPECT_TRUE(contains(run.out, line)) << excerpt(run.out);
  }
  pugi::xml_document report;
  ASSERT_TRUE(report.load_file(junit.c_str())) << junit;
  const std::string system_out = report.select_node("//testsuite/system-out").node().text().get();
  EXPECT_EQ(contains(system_out, "the race was not exercised: "), !line.empty()) << system_out;
  const std::string html = read_whole_file(page);
  EXPECT_EQ(contains(html, R"(id="not-exercised")"), !line.empty());
  if (!line.empty()) {
    EXPECT_TRUE(contains(html, line)) << "the page does not say it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stress, Exercised,
    testing::Values(ExerciseRun{"hook_only", "24",
                                "the listener delivered first in 0 of 24 runs, the hook check in all the others"},
                    // Too few runs to say either way.
                    ExerciseRun{"hook_only", "3", ""}));

}  // namespace

namespace {

// A shard sees its share of the map only: it leaves reproducing to the
// merge, which names the best cell of all the shards together.
TEST(Stress, AShardLeavesTheReproductionToTheMergeOfItsShards) {
  PrivateDir dir;
  std::vector<std::string> summaries;
  for (int shard = 0; shard < 2; ++shard) {
    summaries.push_back((dir.path() / fmt::format("shard{}.json", shard)).string());
    ProgramRun run = run_race(dir, "both",
                              {"--hunt", "--runs", "12", "-j", "2", "--seed", "5", "--total-shards", "2",
                               "--shard-index", std::to_string(shard), "--summary-json", summaries.back()});
    EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
    EXPECT_TRUE(contains(run.out, fmt::format("\nno reproduction in a shard ({} of 2): merge the shards' summaries "
                                              "with --merge",
                                              shard)))
        << excerpt(run.out);
    EXPECT_FALSE(contains(run.out, "reproducing:")) << excerpt(run.out);
    EXPECT_FALSE(contains(run.out, "reproduce:")) << excerpt(run.out);
  }
  ProgramRun merged = run_race(dir, "", {"--merge", summaries[0], summaries[1]});
  EXPECT_EQ(merged.exit_code, 101) << merged.out << merged.err;
  // The cell with the most violations of both shards' maps together.
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> violations;
  for (const std::string& summary : summaries) {
    const json file = read_json(summary);
    for (const json& cell : file["hunt"]["cells"])
      violations[{cell["perturbation"].get<std::string>(), cell["bin"].get<std::uint64_t>()}] +=
          cell["counts"]["duplicated"].get<std::uint64_t>();
  }
  std::uint64_t most = 0;
  for (const auto& [cell, count] : violations) most = std::max(most, count);
  ASSERT_GT(most, 0u);
  const std::regex best(
      R"(\nthe merged map's best cell: (\d+) violations? in \d+ runs at hook delays [^\n]*, perturbation )"
      R"((none|listener|hook); [^\n]*\nhunt it: )" +
      std::string(RACE_PROGRAM_FAKE) +
      R"( --hunt --hook-delay [0-9.]+\.\.[0-9.]+ms )"
      R"(--perturb (none|listener|hook)\n)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(merged.out, found, best)) << merged.out;
  EXPECT_EQ(std::stoull(found[1].str()), most) << merged.out;
  EXPECT_EQ(found[2].str(), found[3].str()) << merged.out;
}

}  // namespace

namespace {

/// A stress of the correct tool whose listeners start the slower the more
/// of them are alive ("slow_start"), counting each other in `dir`'s
/// shared folder; its summary is read back.
struct SlowStart {
  ProgramRun run;
  json summary;
  std::uint64_t errors = 0;
  std::uint64_t runs = 0;
};

SlowStart race_slow_start(const PrivateDir& dir, std::vector<std::string> args) {
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  const fs::path summary = dir.path() / "summary.json";
  args.insert(args.end(), {"--reproduce-for", "0", "--summary-json", summary.string()});
  SlowStart slow;
  slow.run = run_race(dir, "exactly_once,slow_start", args, {{"FAKE_ZARN_SHARED", shared.string()}},
                      std::chrono::seconds(240));
  if (!fs::exists(summary)) return slow;
  slow.summary = read_json(summary);
  slow.errors = slow.summary["counts"]["error"].get<std::uint64_t>();
  slow.runs = slow.summary["runs_done"].get<std::uint64_t>();
  fs::remove(summary);
  return slow;
}

}  // namespace

// Each listener of this tool spends 20 ms of CPU for every listener alive
// before it publishes info.json, which the race reads 500 ms after the
// listener's start: at 48 in flight most runs end in that error, however
// many cores the machine has. A hunt
// finds how many its starts bear: it reads how near each listener came to
// the 500 ms from its info.json's time, climbs only as far as starts
// growing with the square of the races in flight leave room for, backs off
// at the first start that comes within 40% of the pause's end (or the
// first error), and tries that many again only once the starts leave room.
// On two cores alone it ends with no errors; the share is held to a third
// of the fixed -j's, not to none: in the whole suite on 13 cores the other
// tests' load came in a burst that cost 34 of 343 runs (88 of 96 fixed).
TEST(Stress, AHuntKeepsATooSlowToStartToolFromMostOfItsErrorsWhereAFixedJobsDoesNot) {
  PrivateDir fixed_dir;
  const SlowStart fixed = race_slow_start(fixed_dir, {"--runs", "96", "-j", "48"});
  ASSERT_GT(fixed.runs, 0u) << excerpt(fixed.run.out) << fixed.run.err;
  EXPECT_EQ(fixed.run.exit_code, 101) << excerpt(fixed.run.out);
  EXPECT_GE(2 * fixed.errors, fixed.runs) << excerpt(fixed.run.out);

  PrivateDir hunt_dir;
  const SlowStart hunt = race_slow_start(hunt_dir, {"--hunt", "--duration", "20s", "-j", "48"});
  ASSERT_GT(hunt.runs, 0u) << excerpt(hunt.run.out) << hunt.run.err;
  EXPECT_LE(3 * hunt.errors * fixed.runs, fixed.errors * hunt.runs)
      << hunt.errors << " of " << hunt.runs << " against " << fixed.errors << " of " << fixed.runs << "\n"
      << excerpt(hunt.run.out);
  // It did race several at once: one at a time would have no errors at all.
  const unsigned kept = hunt.summary["hunt"]["kept"]["in_flight"].get<unsigned>();
  EXPECT_GT(kept, 1u) << excerpt(hunt.run.out);
  EXPECT_LT(kept, 48u) << excerpt(hunt.run.out);
  // Its errors are the crowded listeners' and said so.
  if (hunt.errors > 0) {
    EXPECT_TRUE(contains(hunt.run.out, "info.json missing")) << excerpt(hunt.run.out);
  }
}

// Against a baseline the verdict is the fix's, from the runs that
// completed: the correct tool whose starts err under load is never failed
// for those errors. It shows the fix where enough runs completed, and says
// it cannot conclude (exit 101, as for any fix not shown) where too few did.
TEST(Stress, ABaselinesVerdictRestsOnTheRunsThatCompleted) {
  PrivateDir dir;
  // 60 of 100 before: a handful of completed runs show a fix.
  const SlowStart erring = race_slow_start(
      dir, {"--hook-delay", "0..2ms", "--perturb", "none", "-j", "32", "--runs", "96", "--baseline", "60/100"});
  ASSERT_GT(erring.runs, 0u) << excerpt(erring.run.out) << erring.run.err;
  ASSERT_GT(erring.errors, 0u) << "no run erred at 32 in flight: nothing here says how errors count\n"
                               << excerpt(erring.run.out);
  const json& baseline = erring.summary["baseline"];
  EXPECT_EQ(baseline["now"]["runs"].get<std::uint64_t>(), erring.runs - erring.errors);
  EXPECT_EQ(baseline["now"]["violations"], 0);
  const std::string statement = baseline["statement"];
  EXPECT_TRUE(contains(statement, fmt::format("; {} run{} ended in an error and count{} for neither", erring.errors,
                                              erring.errors == 1 ? "" : "s", erring.errors == 1 ? "s" : "")))
      << statement;
  EXPECT_TRUE(contains(erring.run.out, "\n" + statement + "\n")) << excerpt(erring.run.out);
  if (baseline["finding"] == "fixed") {
    EXPECT_EQ(erring.run.exit_code, 0) << excerpt(erring.run.out);
    EXPECT_TRUE(contains(erring.run.out, "\nresult: ok. ")) << excerpt(erring.run.out);
  } else {
    EXPECT_EQ(baseline["finding"], "cannot_conclude") << statement;
    EXPECT_EQ(erring.run.exit_code, 101) << excerpt(erring.run.out);
  }

  // Four runs cannot show a fix against 1 of 1000, whatever they do.
  const SlowStart few = race_slow_start(
      dir, {"--hook-delay", "0..2ms", "--perturb", "none", "-j", "2", "--runs", "4", "--baseline", "1/1000"});
  EXPECT_EQ(few.run.exit_code, 101) << excerpt(few.run.out);
  EXPECT_EQ(few.summary["baseline"]["finding"], "cannot_conclude");
  EXPECT_TRUE(std::regex_search(few.run.out, std::regex("\ncannot conclude: 0 of [0-9]+ is not enough against 1 of "
                                                        "1000 before \\(p = [0-9.]+\\)[^\n]*; run at least [0-9]+")))
      << excerpt(few.run.out);
  EXPECT_TRUE(contains(few.run.out, "\nresult: cannot conclude. ")) << excerpt(few.run.out);
}
