// The loop a race tester lives in, against the fake tool's real
// check-then-mark race ("racy") and its correct twin ("exactly_once"): a
// bare hunt uses the machine, a found violation ends in a command that
// reproduces it, and that command's "after a fix" twin says whether a
// fixed tool is fixed. A sanitized build races a tool whose violations do
// not hang on timing instead (kRacy).
#include <cmath>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// The tool whose violations the loop finds, reproduces and shows fixed. Under the sanitizers the
/// program's side of the race slows until the fake's real race is seldom met (a bare hunt under
/// AddressSanitizer met none in 240 s), and what a sanitized build checks here is the loop's code,
/// not the finding: there the tool duplicates every fourth delivery, whatever the timing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::string kRacy = "every_4th_duplicates";
#else
const std::string kRacy = "racy";
#endif

/// A hunt with its reproduction, and the commands it prints, take longer than a plain run.
ProgramRun race(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args) {
  // Where every_4th_duplicates numbers its listeners, across all the runs of a test.
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  return run_race(dir, mode, std::move(args), {{"FAKE_ZARN_SHARED", shared.string()}}, std::chrono::seconds(240));
}

std::string argument_after(const std::vector<std::string>& args, const std::string& option) {
  auto found = std::find(args.begin(), args.end(), option);
  return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

TEST(RaceLoop, ABareHuntKeepsMoreThanOneRaceInFlight) {
  PrivateDir dir;
  ProgramRun hunt = race(dir, "exactly_once", {"--hunt", "--runs", "60", "--seed", "5"});
  EXPECT_EQ(hunt.exit_code, 0) << excerpt(hunt.out);
  std::smatch most;
  ASSERT_TRUE(std::regex_search(hunt.out, most,
                                std::regex("at most (\\d+) races in flight, automatic \\(-j sets the "
                                           "most\\), fewer while hook checks start late\n")))
      << excerpt(hunt.out);
  EXPECT_GE(std::stoul(most[1].str()), 32u);
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(hunt.out, kept, std::regex("; kept (\\d+) in flight, where they started")))
      << excerpt(hunt.out);
  EXPECT_GE(std::stoul(kept[1].str()), 2u) << excerpt(hunt.out);
  EXPECT_TRUE(hunt.left_running.empty());
}

TEST(RaceLoop, AFoundRaceEndsInACommandThatReproducesItAndOneThatShowsItsFix) {
  PrivateDir dir;
  const fs::path summary = dir.path() / "hunt.json";
  const fs::path record = dir.path() / "hunt.jsonl";
  const fs::path page = dir.path() / "hunt.html";
  // Where the race lives depends on the build and the load. In a plain build it is likeliest with many
  // races in flight, where a hunt that maps a fixed number of runs settles; a bare hunt stops at its
  // first violation while its governor is still climbing (two races in flight, say), and its
  // reproduction then races there, where the after-a-fix command runs for many minutes. Under a
  // sanitizer the program starts its hook checks late and the listener wins every race at 32 in
  // flight, while a bare hunt, alone or nearly, still meets the race. So the two kinds take turns until
  // one gives commands this test can afford to run three times; a hunt that promises nothing, or
  // finds nothing in its fixed runs, counts as a miss.
  ProgramRun hunt;
  std::optional<std::vector<std::string>> reproduce;
  std::optional<std::vector<std::string>> after_fix;
  // Races are about a second each at most, even sanitized: a minute per command.
  const auto affordable = [](const std::vector<std::string>& command) {
    return std::stoul(argument_after(command, "--runs")) <= 60 * std::stoul(argument_after(command, "-j"));
  };
  for (int hunts = 0; hunts < 4 && !(reproduce && after_fix && affordable(*after_fix)); ++hunts) {
    const bool mapped = hunts % 2 == 0;
    std::vector<std::string> args{"--hunt", "-j", "32", "--reproduce-for", "20s"};
    if (mapped) args.insert(args.end(), {"--runs", "300"});
    args.insert(args.end(), {"--summary-json", summary.string(), "--record", record.string(), "--html", page.string()});
    hunt = race(dir, kRacy, args);
    reproduce = after_fix = std::nullopt;
    if (mapped && hunt.exit_code == 0) continue;
    ASSERT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
    EXPECT_TRUE(contains(hunt.out, "\nreproducing: narrowing hook delays ")) << excerpt(hunt.out);
    reproduce = command_arguments(hunt.out, "reproduce:");
    after_fix = command_arguments(hunt.out, "after a fix:");
    if (!(reproduce && after_fix)) {
      EXPECT_TRUE(contains(hunt.out, "no command can promise the failure")) << excerpt(hunt.out);
    }
  }
  ASSERT_TRUE(reproduce && after_fix && affordable(*after_fix))
      << "no hunt gave commands short enough to run here; the last:\n"
      << hunt.out.substr(hunt.out.size() > 3000 ? hunt.out.size() - 3000 : 0);
  EXPECT_EQ(reproduce->back(), "--fail-fast");
  EXPECT_TRUE(std::regex_search(hunt.out, std::regex("\nviolations in [0-9.]+% of runs here \\([0-9]+ of [0-9]+, 95% "
                                                     "interval [0-9.]+% to [0-9.]+%\\): this command fails with "
                                                     "(99|100)% probability, in about [0-9]+ s\n")))
      << excerpt(hunt.out);

  // Every report keeps the reproduction apart from the hunt's own runs.
  const json file = json::parse(read_whole_file(summary));
  ASSERT_TRUE(file.contains("reproduction")) << file.dump();
  const json& reproducer = file["reproduction"]["reproducer"];
  EXPECT_EQ(
      reproducer["command"], "stream_hook_race " + [&] {
        std::string joined;
        for (const std::string& arg : *reproduce) joined += (joined.empty() ? "" : " ") + arg;
        return joined;
      }());
  std::uint64_t main_lines = 0;
  std::uint64_t reproduce_lines = 0;
  std::istringstream lines(read_whole_file(record));
  for (std::string text; std::getline(lines, text);)
    (json::parse(text)["phase"] == "main" ? main_lines : reproduce_lines)++;
  EXPECT_EQ(main_lines, file["runs_done"].get<std::uint64_t>());
  EXPECT_GT(reproduce_lines, 0u);
  EXPECT_TRUE(contains(read_whole_file(page), "<h2 id=\"reproduction\">Reproduction</h2>"));

  // The command fails against the racy tool, as it says it will: with at
  // least the printed chance each time, so that all of the tries below miss
  // with a chance of at most 10^-6 (three tries at 99%). A busy machine can
  // lower the rate a command meets below what its hunt measured; tries apart
  // meet the load apart.
  std::smatch promised;
  ASSERT_TRUE(std::regex_search(hunt.out, promised, std::regex("this command fails with ([0-9]+)% probability")));
  const double miss = 1 - std::stod(promised[1].str()) / 100;
  const int tries = miss <= 0 ? 1 : static_cast<int>(std::ceil(std::log(1e-6) / std::log(miss)));
  ASSERT_LE(tries, 3) << "a command promised less than 99%: " << promised[0];
  ProgramRun again;
  for (int attempt = 0; attempt < tries && again.exit_code != 101; ++attempt) again = race(dir, kRacy, *reproduce);
  EXPECT_EQ(again.exit_code, 101) << "the command did not fail in " << tries << " tries; the last:\n"
                                  << excerpt(again.out);

  // Against the correct tool, its twin shows the fix and passes.
  const std::string baseline = argument_after(*after_fix, "--baseline");
  ProgramRun fixed = race(dir, "exactly_once", *after_fix);
  EXPECT_EQ(fixed.exit_code, 0) << excerpt(fixed.out);
  EXPECT_TRUE(std::regex_search(
      fixed.out, std::regex("\nfixed at these settings: 0 of " + argument_after(*after_fix, "--runs") + " against " +
                            std::regex_replace(baseline, std::regex("/"), " of ") + " before, p [<=] [0-9.e-]+\n")))
      << excerpt(fixed.out);

  // Against the racy tool it fails, and says no fix is shown.
  std::vector<std::string> unfixed_args = *after_fix;
  unfixed_args.insert(unfixed_args.end(), {"--reproduce-for", "0"});
  ProgramRun unfixed = race(dir, kRacy, unfixed_args);
  EXPECT_EQ(unfixed.exit_code, 101) << excerpt(unfixed.out);
  EXPECT_FALSE(contains(unfixed.out, "fixed at these settings")) << excerpt(unfixed.out);

  // The summary itself serves as the baseline at its reproducer's settings ...
  std::vector<std::string> from_file = *after_fix;
  *(std::find(from_file.begin(), from_file.end(), "--baseline") + 1) = summary.string();
  ProgramRun fixed_by_file = race(dir, "exactly_once", from_file);
  EXPECT_EQ(fixed_by_file.exit_code, 0) << excerpt(fixed_by_file.out);
  EXPECT_TRUE(contains(fixed_by_file.out, "\nfixed at these settings: 0 of ")) << excerpt(fixed_by_file.out);

  // ... and is refused, before any tool runs, at others.
  PrivateDir elsewhere;
  ProgramRun other =
      race(elsewhere, "exactly_once",
           {"--hook-delay", "45..55", "--perturb", "none", "-j", "2", "--runs", "4", "--baseline", summary.string()});
  EXPECT_EQ(other.exit_code, 101);
  EXPECT_TRUE(
      std::regex_match(other.err, std::regex("error: --baseline [^\n]*hunt\\.json: it measured other "
                                             "settings: hook delay [0-9.]+\\.\\.[0-9.]+ ms there, 45\\.\\.55 ms "
                                             "here\n")))
      << other.err;
  EXPECT_TRUE(other.commands.empty());

  // A report over the baseline would overwrite what it compares with.
  const std::string before = read_whole_file(summary);
  std::vector<std::string> overwriting = from_file;
  overwriting.insert(overwriting.end(), {"--summary-json", summary.string()});
  ProgramRun refused = race(elsewhere, "exactly_once", overwriting);
  EXPECT_EQ(refused.exit_code, 101);
  EXPECT_EQ(refused.err,
            "error: --summary-json " + summary.string() + ": the same file as --baseline " + summary.string() + "\n");
  EXPECT_EQ(read_whole_file(summary), before);
  EXPECT_TRUE(refused.commands.empty());
}

// A bare hunt stops at its first violation and goes straight on to narrow
// it down, at the concurrency its governor had reached.
TEST(RaceLoop, ABareHuntGoesOnToReproduceItsFirstViolation) {
  PrivateDir dir;
  ProgramRun hunt = race(dir, kRacy, {"--hunt", "-j", "32", "--reproduce-for", "5s"});
  ASSERT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
  EXPECT_TRUE(std::regex_search(hunt.out, std::regex("\nrun-\\d{4} duplicated: "))) << excerpt(hunt.out);
  std::smatch reproducing;
  ASSERT_TRUE(std::regex_search(hunt.out, reproducing,
                                std::regex("\nreproducing: narrowing hook delays [^\n]*, (\\d+) races? in flight, for "
                                           "at most 5 s\n")))
      << excerpt(hunt.out);
  const std::optional<std::vector<std::string>> reproduce = command_arguments(hunt.out, "reproduce:");
  if (reproduce) {
    EXPECT_EQ(argument_after(*reproduce, "-j"), reproducing[1].str()) << excerpt(hunt.out);
    EXPECT_TRUE(command_arguments(hunt.out, "after a fix:")) << excerpt(hunt.out);
  } else {
    EXPECT_TRUE(contains(hunt.out, "no command can promise the failure")) << excerpt(hunt.out);
  }
  EXPECT_TRUE(hunt.left_running.empty());
}

// A tool that always delivers twice: its first round already gives a
// command as short as one gets, and the reports keep that round apart.
TEST(RaceLoop, AReproductionsRunsStayOutOfTheStresssTestCasesAndArtifacts) {
  PrivateDir dir;
  const fs::path junit = dir.path() / "stress.xml";
  const fs::path artifacts = dir.path() / "artifacts";
  ProgramRun run =
      race(dir, "both", {"--runs", "4", "-j", "2", "--junit", junit.string(), "--artifacts", artifacts.string()});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nreproducing: narrowing hook delays 50 ms, perturbation none, 2 races in flight"))
      << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "measuring round")) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nresult: FAILED. 0 passed; 4 failed; 0 interrupted;")) << excerpt(run.out);
  const std::string report = read_whole_file(junit);
  std::size_t testcases = 0;
  for (std::size_t at = report.find("<testcase "); at != std::string::npos; at = report.find("<testcase ", at + 1))
    ++testcases;
  EXPECT_EQ(testcases, 4u) << report;
  const std::size_t system_out = report.find("<system-out>");
  ASSERT_NE(system_out, std::string::npos);
  EXPECT_NE(report.find("\nreproduce: stream_hook_race --hook-delay 50ms --perturb none -j 2 --runs ", system_out),
            std::string::npos)
      << report.substr(system_out);
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(artifacts)) folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{"run-0000", "run-0001", "run-0002", "run-0003"}));

  // --fail-fast asks to stop at the first failure: no reproduction.
  ProgramRun fast = race(dir, "both", {"--runs", "4", "-j", "2", "--fail-fast"});
  EXPECT_EQ(fast.exit_code, 101) << excerpt(fast.out);
  EXPECT_FALSE(contains(fast.out, "reproducing:")) << excerpt(fast.out);
  EXPECT_FALSE(contains(fast.out, "\nreproduce: ")) << excerpt(fast.out);
}

}  // namespace
