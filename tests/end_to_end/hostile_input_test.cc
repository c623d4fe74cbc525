// What the program reads and is given by a hostile user: files that block or
// never end, numbers that would wrap, a stdout nobody reads, and bytes made
// to attack whatever shows them.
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
#include <pugixml.hpp>

#include "hostile_text.h"
#include "race_harness.h"
#include "platform/report_file.h"
#include "stress/scheduler.h"
#include "report/summary_json.h"
#include "test_support.h"
#include "text/text.h"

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
    testing::Values(MergeInput{"fifo",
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
  EXPECT_EQ(run.err,
            fmt::format("error: cannot create the shard status file '{}': not a regular file\n", fifo.string()));
  EXPECT_TRUE(run.commands.empty());
  struct stat status {};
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

// TMPDIR names a link that is re-pointed while a run is in flight: every
// sandbox is made and removed where the link led when the program started,
// and none is left in either target.
TEST(HostileInput, TmpdirLinkRepointedMidStressLeavesNoSandboxInEitherTarget) {
  PrivateDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  const fs::path link = dir.path() / "tmp-link";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directory_symlink(first, link);
  RaceLaunch launch;
  launch.args = {"--runs", "6", "-j", "2"};
  launch.env = {{"TMPDIR", link.string()}};
  launch.limit = 60s;
  bool repointed = false;
  launch.while_running = [&](pid_t, const std::function<bool()>& exited) {
    // A listener has started: its run's sandbox exists, and the run goes on.
    while (!exited() && !contains(read_whole_file(dir.report()), "poll ")) std::this_thread::sleep_for(5ms);
    if (exited()) return;
    const fs::path fresh = dir.path() / "tmp-link.new";
    fs::create_directory_symlink(second, fresh);
    fs::rename(fresh, link);  // in one step, as a hostile user would
    repointed = true;
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(repointed) << "the stress ended before the link could be re-pointed";
  EXPECT_EQ(run.exit_code, 0) << run.err << excerpt(run.out);
  EXPECT_EQ(run.err, "");
  for (const fs::path& target : {first, second}) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in " << target << ": " << testing::PrintToString(left);
  }
  ASSERT_FALSE(run.homes.empty());
  for (const std::string& home : run.homes)
    EXPECT_EQ(fs::path(home).parent_path(), first) << "a home not made where the link first led";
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

// A bare hunt's ceiling is the program's choice, not the user's: it is lowered
// to what the hard limit holds, where a -j beyond it is refused.
TEST(HostileInput, HardOpenFilesLimitLowersABareHuntsCeiling) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.args = {"--hunt", "--runs", "2", "--reproduce-for", "0"};
  launch.wrapper = {"/bin/sh", "-c", "ulimit -n 400 && exec \"$0\" \"$@\""};
  launch.limit = 60s;
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // (400 - 64) / 24 races hold their descriptors within 400.
  EXPECT_TRUE(run.out.find("at most 14 races in flight, automatic") != std::string::npos) << excerpt(run.out);
}

/// kHostileBytes as the program keeps a tool's output: its bytes that are
/// not UTF-8 already U+FFFD.
const std::string kHostileKept = decode_lossy(kHostileBytes);

/// kHostileKept as a console line or an XML parser shows it.
const std::string kHostileShown =
    R"(\x1b]0;title\x07\x1b[2J\x1b]52;c;aGk=\x07nul\x00c0\x01\x0b\x0d\x1fdel\x7fc1\u009b\u0085raw)" + kFffd + kFffd +
    R"(nonchar\ufffe\uffff\ufdd0\U0001ffffbad)" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd +
    "<script>alert(1)</script>&amp;\"']]>\\\\x1b\tend";

/// The same in the HTML page's source.
const std::string kHostileInHtml =
    R"(\x1b]0;title\x07\x1b[2J\x1b]52;c;aGk=\x07nul\x00c0\x01\x0b\x0d\x1fdel\x7fc1\u009b\u0085raw)" + kFffd + kFffd +
    R"(nonchar\ufffe\uffff\ufdd0\U0001ffffbad)" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd +
    "&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp;&quot;&#39;]]&gt;\\\\x1b\tend";

const std::string kSendFailed = "send must exit 0; stderr: ";

/// An output that showed the hostile bytes: all of it, and the part that
/// holds them.
struct ShownOutput {
  std::string whole;
  std::string piece;
};

/// What follows `start` in `text` up to `end` (both left out); empty when absent.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  const std::size_t from = text.find(start);
  if (from == std::string::npos) return "";
  const std::size_t to = text.find(end, from + start.size());
  return text.substr(from + start.size(), to == std::string::npos ? std::string::npos : to - from - start.size());
}

/// One run whose send fails with the hostile bytes on stderr, every report asked for.
ProgramRun stress_with_hostile_send(const PrivateDir& dir) {
  ProgramRun run = run_with(
      dir,
      {"--runs", "1", "--junit", (dir.path() / "junit.xml").string(), "--html", (dir.path() / "page.html").string(),
       "--record", (dir.path() / "record.jsonl").string(), "--summary-json", (dir.path() / "summary.json").string(),
       "--artifacts", (dir.path() / "artifacts").string()},
      "send_hostile_stderr");
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.err);
  return run;
}

/// A merge of one summary whose tool is the hostile text.
ProgramRun merge_with_hostile_tool(const PrivateDir& dir) {
  StressSummary summary = passed_summary(0, 1, 3);
  summary.tool = kHostileKept;
  write_text(dir.path() / "s.json", to_json(summary).dump());
  ProgramRun run =
      run_with(dir, {"--merge", (dir.path() / "s.json").string(), "--html", (dir.path() / "merged.html").string()});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.err);
  return run;
}

/// Where the hostile bytes end up, and how that output must carry them:
/// shown (no character a terminal obeys or a document forbids anywhere in
/// it) or, in JSON, as the real text.
struct HostileOutput {
  const char* name;
  std::function<ShownOutput(const PrivateDir&)> produce;
  std::string expected;  ///< The piece, exactly.
  bool real_text = false;
};

void PrintTo(const HostileOutput& c, std::ostream* os) { *os << c.name; }

class HostileOutputs : public testing::TestWithParam<HostileOutput> {};

TEST_P(HostileOutputs, ShowEveryByteWithoutObeyingOrBreakingOnIt) {
  PrivateDir dir;
  const ShownOutput output = GetParam().produce(dir);
  EXPECT_EQ(output.piece, GetParam().expected) << excerpt(output.whole);
  if (!GetParam().real_text) {
    EXPECT_EQ(first_forbidden(output.whole), "") << excerpt(output.whole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostileInput, HostileOutputs,
    testing::Values(
        HostileOutput{"console_failure_line",
                      [](const PrivateDir& dir) {
                        ProgramRun run = stress_with_hostile_send(dir);
                        return ShownOutput{run.out + run.err, between(run.out, "\nrun-0000 error: ", "\n")};
                      },
                      kSendFailed + kHostileShown},
        HostileOutput{
            "console_first_failure",
            [](const PrivateDir& dir) {
              ProgramRun run = stress_with_hostile_send(dir);
              return ShownOutput{run.out, between(run.out, "the first failure:\n\n---- run-0000 (error) ----\n", "\n")};
            },
            kSendFailed + kHostileShown},
        HostileOutput{"artifacts_report",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string report =
                            read_whole_file(dir.path() / "artifacts" / "run-0000" / "report.txt");
                        return ShownOutput{report, between(report, "---- run-0000 (error) ----\n", "\n")};
                      },
                      kSendFailed + kHostileShown},
        HostileOutput{"junit_message_attribute",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string xml = read_whole_file(dir.path() / "junit.xml");
                        pugi::xml_document document;
                        EXPECT_TRUE(document.load_string(xml.c_str())) << excerpt(xml);
                        const pugi::xml_node error = document.select_node("//testcase/error").node();
                        return ShownOutput{xml, error.attribute("message").value()};
                      },
                      kSendFailed + kHostileShown},
        HostileOutput{"junit_failure_body",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string xml = read_whole_file(dir.path() / "junit.xml");
                        pugi::xml_document document;
                        EXPECT_TRUE(document.load_string(xml.c_str())) << excerpt(xml);
                        const std::string body = document.select_node("//testcase/error").node().child_value();
                        return ShownOutput{xml, body.substr(0, body.find('\n'))};
                      },
                      kSendFailed + kHostileShown},
        HostileOutput{"html_page",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string page = read_whole_file(dir.path() / "page.html");
                        EXPECT_EQ(page.find("<script"), std::string::npos);
                        return ShownOutput{page, between(page, "<p>Message:</p><pre>", "</pre>")};
                      },
                      kSendFailed + kHostileInHtml},
        HostileOutput{"record_json",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string record = read_whole_file(dir.path() / "record.jsonl");
                        return ShownOutput{record, nlohmann::json::parse(record)["message"].get<std::string>()};
                      },
                      kSendFailed + kHostileKept, true},
        HostileOutput{"summary_json_of_the_stress",
                      [](const PrivateDir& dir) {
                        stress_with_hostile_send(dir);
                        const std::string summary = read_whole_file(dir.path() / "summary.json");
                        return ShownOutput{summary, nlohmann::json::parse(summary)["counts"].dump()};
                      },
                      R"({"crosstalk":0,"duplicated":0,"error":1,"hook":0,"interrupted":0,"lost":0,"stream":0})", true},
        // A summary whose tool is not UTF-8 (a path is any bytes): written
        // with the bytes replaced, where it used to throw.
        HostileOutput{"summary_json_tool",
                      [](const PrivateDir& dir) {
                        StressPlan plan;
                        plan.tool = kHostileBytes;
                        StressSummary summary = passed_summary(0, 1, 1);
                        summary.tool = kHostileBytes;
                        const StressOutcome outcome;
                        auto reporter = make_summary_json_reporter(inspect_report_target(dir.path() / "s.json"));
                        reporter->on_finish(StressEnd{plan, {}, summary, outcome, false, "", ""});
                        const std::string written = read_whole_file(dir.path() / "s.json");
                        return ShownOutput{written, nlohmann::json::parse(written)["tool"].get<std::string>()};
                      },
                      kHostileKept, true},
        HostileOutput{"merged_summary_tool_on_the_console",
                      [](const PrivateDir& dir) {
                        ProgramRun run = merge_with_hostile_tool(dir);
                        return ShownOutput{run.out + run.err, between(run.out, ", racing ", "\n")};
                      },
                      kHostileShown},
        HostileOutput{"merged_summary_tool_in_the_html_page",
                      [](const PrivateDir& dir) {
                        merge_with_hostile_tool(dir);
                        const std::string page = read_whole_file(dir.path() / "merged.html");
                        return ShownOutput{page, between(page, "<code>", "</code>")};
                      },
                      kHostileInHtml},
        // A path the user gave, its bytes not UTF-8: each shown as \xHH.
        HostileOutput{"path_in_an_error_line",
                      [](const PrivateDir& dir) {
                        const std::string name = "s\x1b]52;c;aGk=\x07\x9b\xff.json";
                        ProgramRun run = run_with(dir, {"--merge", (dir.path() / name).string()});
                        EXPECT_EQ(run.exit_code, 101);
                        return ShownOutput{run.out + run.err, between(run.err, dir.path().string() + "/", ": ")};
                      },
                      R"(s\x1b]52;c;aGk=\x07\x9b\xff.json)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
