// What the program reads and is given by a hostile user: files that block or
// never end, numbers that would wrap, and a stdout nobody reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race_harness.h"
#include "summary_json.h"
#include "test_support.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

/// Below what reading a refused 16 MiB input would take; the sanitizers'
/// runtimes take much of it themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kReadNothingRssKib = 512L * 1024;
#else
constexpr long kReadNothingRssKib = 16L * 1024;
#endif

ProgramRun run_with(const PrivateDir& dir, std::vector<std::string> args, const std::string& mode = "") {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = std::move(args);
  launch.limit = 60s;
  return run_race(launch, dir);
}

/// A summary of shard `index` of `total` whose runs all passed by the stream.
StressSummary passed_summary(std::uint64_t index, std::uint64_t total, std::uint64_t runs) {
  StressSummary summary;
  summary.program_version = "1";
  summary.tool = "/opt/zarn";
  summary.shard_index = index;
  summary.shard_total = total;
  summary.runs_requested = 10;
  summary.counts[RaceClass::stream] = runs;
  summary.delay_buckets[std::nullopt][RaceClass::stream] = runs;
  return summary;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

/// An input for --merge that must be refused, and what the refusal says.
struct MergeInput {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  const char* reason;
  /// Peak resident memory the refusal stays under.
  long rss_below_kib = kReadNothingRssKib;
};

void PrintTo(const MergeInput& c, std::ostream* os) { *os << c.name; }

class MergeRefuses : public testing::TestWithParam<MergeInput> {};

TEST_P(MergeRefuses, WithOneLineNamingTheFile) {
  PrivateDir dir;
  const fs::path input = GetParam().make(dir.path());
  ProgramRun run = run_with(dir, {"--merge", input.string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(run.err, fmt::format("error: --merge {}: {}\n", input.string(), GetParam().reason));
  EXPECT_EQ(run.out, "");
  EXPECT_LT(run.max_rss_kib, GetParam().rss_below_kib) << "the file was read";
}

INSTANTIATE_TEST_SUITE_P(
    HostileInput, MergeRefuses,
    testing::Values(
        MergeInput{"fifo",
                   [](const fs::path& d) {
                     ::mkfifo((d / "s.json").c_str(), 0600);
                     return d / "s.json";
                   },
                   "not a regular file"},
        MergeInput{"link_to_an_endless_device",
                   [](const fs::path& d) {
                     fs::create_symlink("/dev/zero", d / "s.json");
                     return d / "s.json";
                   },
                   "not a regular file"},
        MergeInput{"directory", [](const fs::path& d) { return d; }, "not a regular file"},
        MergeInput{"larger_than_16_mib",
                   [](const fs::path& d) {
                     // Sparse: large without taking the disk.
                     write_text(d / "s.json", "{");
                     fs::resize_file(d / "s.json", std::uintmax_t{kMaxSummaryBytes} + 1);
                     return d / "s.json";
                   },
                   "larger than 16 MiB"},
        MergeInput{"nested_8_mib_deep",
                   [](const fs::path& d) {
                     // Built whole, it would take over half a GiB.
                     write_text(d / "s.json", std::string(std::size_t{8} << 20, '['));
                     return d / "s.json";
                   },
                   "bad summary: nested deeper than 64 levels", 2 * kReadNothingRssKib},
        MergeInput{"counts_that_add_up_past_2_64",
                   [](const fs::path& d) {
                     StressSummary summary = passed_summary(0, 1, kMax);
                     summary.counts[RaceClass::hook] = 2;
                     summary.delay_buckets[std::nullopt][RaceClass::hook] = 2;
                     nlohmann::json file = to_json(summary);
                     file["runs_done"] = 1;  // What a wrapped sum would make it.
                     write_text(d / "s.json", file.dump());
                     return d / "s.json";
                   },
                   "bad summary: the counts add up to more than 2^64"},
        MergeInput{"delay_past_its_limit",
                   [](const fs::path& d) {
                     nlohmann::json file = to_json(passed_summary(0, 1, 3));
                     file["hook_delay_ms"]["max"] = kMax;
                     write_text(d / "s.json", file.dump());
                     return d / "s.json";
                   },
                   "bad summary: 'hook_delay_ms.max' must be a number of milliseconds from 0 to 60000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileInput, MergedCountsThatWouldWrapAreAnErrorNamingTheFile) {
  PrivateDir dir;
  const fs::path first = dir.path() / "shard-0.json";
  const fs::path second = dir.path() / "shard-1.json";
  write_text(first, to_json(passed_summary(0, 2, kMax - 5)).dump());
  write_text(second, to_json(passed_summary(1, 2, 10)).dump());
  ProgramRun run = run_with(dir, {"--merge", first.string(), second.string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, fmt::format("error: --merge: cannot merge: with {} the counts add up to more than 2^64\n",
                                 second.string()));
  EXPECT_EQ(run.out, "");
}

TEST(HostileInput, ShardStatusFileMustBeARegularFile) {
  PrivateDir dir;
  const fs::path fifo = dir.path() / "status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RaceLaunch launch;
  launch.args = {"--runs", "1"};
  launch.env = {{"TEST_SHARD_STATUS_FILE", fifo.string()}};
  launch.limit = 60s;
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(run.err, fmt::format("error: cannot create the shard status file '{}': not a regular file\n", fifo.string()));
  EXPECT_TRUE(run.commands.empty());
  struct stat status{};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// The last shard of the widest split: its only run is run 1, and the step
// to its next run would wrap to shard 0's run 0.
TEST(HostileInput, ShardArithmeticDoesNotWrapIntoAnotherShard) {
  PrivateDir dir;
  const fs::path summary = dir.path() / "summary.json";
  ProgramRun run = run_with(dir, {"--total-shards", std::to_string(kMax), "--shard-index", "1", "--runs", "10",
                                  "--summary-json", summary.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "running 1 run on 1 job\n")) << excerpt(run.out);
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(summary))["runs_done"], 1);
  EXPECT_EQ(std::count(run.commands.begin(), run.commands.end(), "send"), 1);
}

// The first signal ends the runs; a stdout nobody reads may then hold the
// program only for a few seconds more.
TEST(HostileInput, StdoutNobodyReadsDoesNotHoldTheProgramAfterASignal) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.args = {"--duration", "60s", "-j", "2"};
  launch.output = ProgramOutput::full_pipe;
  launch.limit = 60s;
  launch.while_running = [&](pid_t pid, const std::function<bool()>&) {
    // Its first line already waits for room in the pipe.
    std::this_thread::sleep_for(1s);
    ::kill(pid, SIGTERM);
  };
  ProgramRun run = run_race(launch, dir);
  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(run.signal, SIGTERM) << run.err;
  EXPECT_TRUE(run.left_running.empty()) << run.left_running.front();
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << run.left_in_tmpdir.front();
}

/// A stress of `jobs` started under the shell's `ulimit` arguments.
ProgramRun under_ulimit(const PrivateDir& dir, const std::string& limits, int jobs) {
  RaceLaunch launch;
  launch.args = {"--runs", "2", "-j", std::to_string(jobs)};
  launch.wrapper = {"/bin/sh", "-c", "ulimit " + limits + " && exec \"$0\" \"$@\""};
  launch.limit = 60s;
  return run_race(launch, dir);
}

// Descriptors per race times jobs, and some: the tools inherit the limit.
TEST(HostileInput, LowOpenFilesLimitIsRaisedAsFarAsTheJobsNeed) {
  PrivateDir dir;
  ProgramRun run = under_ulimit(dir, "-Sn 256", 32);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.calls.contains("poll"));
  EXPECT_GE(run.calls["poll"]["open_files_limit"].get<std::uint64_t>(), 64u + 24u * 32u);
}

TEST(HostileInput, HardOpenFilesLimitBelowTheJobsIsRefused) {
  PrivateDir dir;
  ProgramRun run = under_ulimit(dir, "-n 256", 32);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "error: --jobs 32 needs about 832 open files, but the hard limit is 256 (ulimit -Hn)\n");
  EXPECT_TRUE(run.commands.empty());
}

}  // namespace
