// The reports of a whole stress against the fake tool: what a report path
// may be, what is left of it afterwards, and what a failing report does to
// the stress.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "path_entry.h"
#include "race_harness.h"
#include "report/summary_json.h"
#include "stress/scheduler.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

void expect_nothing_left(const ProgramRun& run) {
  EXPECT_TRUE(run.left_running.empty()) << run.left_running.front();
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << run.left_in_tmpdir.front();
}

/// One report file on a full disk, the other beside it.
struct FullDiskCase {
  const char* name;
  const char* full_option;
  const char* other_option;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class ReportOnAFullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(ReportOnAFullDisk, IsGivenUpWhileTheStressAndTheOtherReportGoOn) {
  keep_devices_private();
  const FullDiskCase& c = GetParam();
  PrivateDir dir;
  const fs::path other = dir.path() / "other";
  ProgramRun run =
      run_race(dir, "", {"--runs", "3", "-j", "3", c.full_option, "/dev/full", c.other_option, other.string()});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "error: "), 1u) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: {} /dev/full: ", c.full_option))) << run.err;
  EXPECT_TRUE(contains(run.err, "No space left on device")) << run.err;
  EXPECT_TRUE(contains(run.out, "\nresult: ok. 3 passed; 0 failed; 0 interrupted; ")) << excerpt(run.out);
  const std::string written = read_whole_file(other);
  if (std::string(c.other_option) == "--junit") {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(written.c_str())) << written;
    EXPECT_EQ(document.child("testsuites").child("testsuite").attribute("tests").as_int(), 3);
    // JUnit is written last of the files: it names the report that failed.
    EXPECT_TRUE(contains(document.child("testsuites").child("testsuite").child_value("system-err"),
                         "error: --summary-json /dev/full: "));
  } else {
    EXPECT_EQ(nlohmann::json::parse(written)["runs_done"], 3) << written;
  }
  EXPECT_EQ(look_at("/dev/full").kind, 'c');
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(Stress, ReportOnAFullDisk,
                         testing::Values(FullDiskCase{"junit", "--junit", "--summary-json"},
                                         FullDiskCase{"summary_json", "--summary-json", "--junit"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StressReports, DeviceAndLinkTargetsStayWhatTheyWere) {
  keep_devices_private();
  PrivateDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink("real/summary.json", dir.path() / "summary.json");
  const Entry null_before = look_at("/dev/null");
  ProgramRun run = run_race(
      dir, "", {"--runs", "2", "--junit", "/dev/null", "--summary-json", (dir.path() / "summary.json").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(look_at("/dev/null"), null_before);
  EXPECT_EQ(look_at(dir.path() / "summary.json").kind, 'l');
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(dir.path() / "real" / "summary.json"))["runs_done"], 2);
  expect_nothing_left(run);
}

/// Report options that must be refused before any tool runs.
struct PathRefusal {
  const char* name;
  std::vector<std::string> args;  ///< "DIR" stands for the test's folder.
  std::string line;               ///< The one line on stderr, "DIR" as above.
  std::string absent;             ///< A path, "DIR" as above, that must not exist afterwards.
};

void PrintTo(const PathRefusal& c, std::ostream* os) { *os << c.name; }

/// Runs the case's arguments after `mode` (none for a stress) and checks
/// that it is refused in its one line, with nothing written and no tool run.
void expect_refused_before_any_tool_runs(const PathRefusal& refusal, const std::vector<std::string>& mode) {
  PrivateDir dir;
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "old.xml") << "old";
  fs::create_symlink("old.xml", dir.path() / "alias.xml");
  fs::create_directory_symlink("sub", dir.path() / "linked");
  auto place = [&](std::string text) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path().string());
    return text;
  };
  std::vector<std::string> args = mode;
  for (const std::string& arg : refusal.args) args.push_back(place(arg));
  ProgramRun run = run_race(dir, "", args);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, place(refusal.line));
  EXPECT_TRUE(run.commands.empty()) << run.commands.front();
  EXPECT_EQ(read_whole_file(dir.path() / "old.xml"), "old");
  if (!refusal.absent.empty()) {
    EXPECT_FALSE(fs::exists(place(refusal.absent)));
  }
  expect_nothing_left(run);
}

class StressPathRefusal : public testing::TestWithParam<PathRefusal> {};

TEST_P(StressPathRefusal, ComesBeforeAnyToolRuns) { expect_refused_before_any_tool_runs(GetParam(), {}); }

// --interleave checks its reports' paths with the stress's own check.
class InterleavePathRefusal : public testing::TestWithParam<PathRefusal> {};

TEST_P(InterleavePathRefusal, ComesBeforeAnyToolRuns) {
  expect_refused_before_any_tool_runs(GetParam(), {"--interleave"});
}

const PathRefusal kPathRefusals[] = {
    PathRefusal{"same_path_twice",
                {"--runs", "2", "--junit", "DIR/r", "--summary-json", "DIR/r"},
                "error: --junit DIR/r: the same file as --summary-json DIR/r\n",
                ""},
    PathRefusal{"same_file_through_a_link",
                {"--runs", "2", "--junit", "DIR/old.xml", "--summary-json", "DIR/alias.xml"},
                "error: --junit DIR/old.xml: the same file as --summary-json DIR/alias.xml\n",
                ""},
    PathRefusal{"directory", {"--runs", "2", "--junit", "DIR/sub"}, "error: --junit DIR/sub: is a directory\n", ""},
    PathRefusal{"missing_folder",
                {"--runs", "2", "--summary-json", "DIR/none/s.json"},
                "error: --summary-json DIR/none/s.json: its folder 'DIR/none' cannot be used: No such file or "
                "directory\n",
                ""},
    // A report where --artifacts makes its folder: the folder would take
    // the report's name, and the report, renamed onto it, be lost.
    PathRefusal{"report_is_the_artifacts_folder",
                {"--runs", "2", "--record", "DIR/r", "--artifacts", "DIR/r"},
                "error: --record DIR/r: the same path as --artifacts DIR/r\n",
                "DIR/r"},
    PathRefusal{"report_is_the_artifacts_folder_by_another_name",
                {"--runs", "2", "--html", "DIR/h", "--artifacts", "DIR/h/."},
                "error: --html DIR/h: the same path as --artifacts DIR/h/.\n",
                "DIR/h"},
    PathRefusal{"report_inside_the_artifacts_folder",
                {"--runs", "2", "--html", "DIR/sub/page.html", "--artifacts", "DIR/sub"},
                "error: --html DIR/sub/page.html: inside the --artifacts folder DIR/sub\n",
                "DIR/sub/page.html"},
    PathRefusal{"report_inside_the_artifacts_folder_through_a_link",
                {"--runs", "2", "--summary-json", "DIR/linked/s.json", "--artifacts", "DIR/sub"},
                "error: --summary-json DIR/linked/s.json: inside the --artifacts folder DIR/sub\n",
                "DIR/sub/s.json"},
    PathRefusal{"artifacts_folder_inside_a_report",
                {"--runs", "2", "--record", "DIR/r", "--artifacts", "DIR/r/runs"},
                "error: --record DIR/r: the --artifacts folder DIR/r/runs would be inside it\n",
                "DIR/r"}};

INSTANTIATE_TEST_SUITE_P(Stress, StressPathRefusal, testing::ValuesIn(kPathRefusals),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Interleave, InterleavePathRefusal, testing::ValuesIn(kPathRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StressReports, HugeToolStderrGivesBoundedMessages) {
  PrivateDir dir;
  const fs::path junit = dir.path() / "report.xml";
  ProgramRun run = run_race(dir, "send_stderr_flood", {"--runs", "1", "--junit", junit.string()});
  EXPECT_EQ(run.exit_code, 101);
  // The console's line for the run is one short line.
  const std::size_t at = run.out.find("\nrun-0000 error: ");
  ASSERT_NE(at, std::string::npos) << excerpt(run.out);
  const std::size_t end = run.out.find('\n', at + 1);
  EXPECT_LE(end - at - 1, 300u);
  EXPECT_LT(run.out.size(), 200'000u);
  // JUnit keeps both ends of it and says how much is left out, and a parser
  // with its default limits reads it.
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(junit.c_str()));
  const std::string body =
      document.child("testsuites").child("testsuite").child("testcase").child("error").child_value();
  EXPECT_TRUE(contains(body, "send must exit 0; stderr: flood begins fff")) << excerpt(body);
  EXPECT_TRUE(contains(body, " bytes left out)")) << excerpt(body);
  EXPECT_LT(fs::file_size(junit), 200'000u);
  expect_nothing_left(run);
}

TEST(StressReports, ShortHelpIsHelp) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "", {"-h"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(contains(run.out, "usage: ")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.commands.empty());
}

/// A tmpfs of its own at `dir`, its data blocks filled so that every write
/// fails with ENOSPC while new empty files can still be made; unmounted when
/// released. Only where the test may mount (as root).
struct FullTmpfs {
  fs::path dir;
  bool mounted = false;

  explicit FullTmpfs(fs::path where) : dir(std::move(where)) {
    fs::create_directory(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    if (!mounted) return;
    Fd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;
  ~FullTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(StressReports, FullDiskGivesUpTheReportsOnItAndKeepsTheRest) {
  PrivateDir dir;
  FullTmpfs full(dir.path() / "full");
  if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::generic_category().message(errno);
  const fs::path summary = dir.path() / "summary.json";
  // Every run fails, so that each has artifacts to write.
  ProgramRun run = run_race(dir, "neither",
                            {"--runs", "2", "-j", "2", "--junit", (full.dir / "report.xml").string(), "--artifacts",
                             (full.dir / "artifacts").string(), "--summary-json", summary.string()});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "error: "), 2u) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: --junit {}: ", (full.dir / "report.xml").string()))) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: --artifacts {}: ", (full.dir / "artifacts").string()))) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "No space left on device"), 2u) << run.err;
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(summary))["runs_done"], 2);
  EXPECT_TRUE(contains(run.out, "\nresult: FAILED. 0 passed; 2 failed; ")) << excerpt(run.out);
  // Nothing half-written stays on the full disk: the report is absent, not partial.
  for (const auto& entry : fs::directory_iterator(full.dir))
    EXPECT_TRUE(entry.path().filename() == "filler" || entry.path().filename() == "artifacts") << entry.path();
  expect_nothing_left(run);
}

/// A summary of shard `index` of `total` in which every run passed.
StressSummary passed_shard(std::uint64_t index, std::uint64_t total) {
  StressSummary summary;
  summary.program_version = "1";
  summary.tool = "/opt/zarn";
  summary.shard_index = index;
  summary.shard_total = total;
  summary.runs_requested = 4;
  summary.counts[RaceClass::stream] = 2;
  summary.delay_buckets[std::nullopt][RaceClass::stream] = 2;
  return summary;
}

/// --merge's page aimed at one of its own inputs, by some name.
struct MergeCollision {
  const char* name;
  /// The --html path for inputs `first` and `second`, made in `dir` when needed.
  std::function<fs::path(const fs::path& dir, const fs::path& first, const fs::path& second)> page;
  bool first;  ///< Whether it names the first input, else the second.
};

void PrintTo(const MergeCollision& c, std::ostream* os) { *os << c.name; }

class MergePageOnAnInput : public testing::TestWithParam<MergeCollision> {};

TEST_P(MergePageOnAnInput, IsRefusedBeforeAnythingIsWritten) {
  PrivateDir dir;
  const fs::path first = dir.path() / "s0.json";
  const fs::path second = dir.path() / "s1.json";
  std::ofstream(first) << to_json(passed_shard(0, 2)).dump();
  std::ofstream(second) << to_json(passed_shard(1, 2)).dump();
  const std::string first_before = read_whole_file(first);
  const std::string second_before = read_whole_file(second);
  const fs::path page = GetParam().page(dir.path(), first, second);
  ProgramRun run = run_race(dir, "", {"--merge", first.string(), second.string(), "--html", page.string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, fmt::format("error: --html {}: the same file as --merge {}\n", page.string(),
                                 (GetParam().first ? first : second).string()));
  EXPECT_EQ(run.out, "");  // Not even the merged summary: nothing is written.
  EXPECT_EQ(read_whole_file(first), first_before);
  EXPECT_EQ(read_whole_file(second), second_before);
  EXPECT_TRUE(run.commands.empty());
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergePageOnAnInput,
    testing::Values(MergeCollision{"first_input", [](const fs::path&, const fs::path& a, const fs::path&) { return a; },
                                   true},
                    MergeCollision{"second_input_through_a_link",
                                   [](const fs::path& d, const fs::path&, const fs::path& b) {
                                     fs::create_symlink(b.filename(), d / "page.html");
                                     return d / "page.html";
                                   },
                                   false},
                    MergeCollision{"first_input_by_a_longer_name",
                                   [](const fs::path&, const fs::path& a, const fs::path&) {
                                     return a.parent_path() / "." / a.filename();
                                   },
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reports aimed at the program's own stdout. ----

/// Where stdout goes, and how the report names it.
struct StdoutCase {
  const char* name;
  bool appended_file;  ///< stdout is a file opened with `>>`, holding earlier text; else a pipe.
  const char* path;    ///< The --record path; "LOG" is that file's own path.
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class RecordOnStdout : public testing::TestWithParam<StdoutCase> {};

/// The lines of `text`, each parsed as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << excerpt(line, 300);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

TEST_P(RecordOnStdout, TakesStdoutWhileTheConsoleGoesToStderr) {
  const StdoutCase& c = GetParam();
  PrivateDir dir;
  const fs::path log = dir.path() / "log";
  RaceLaunch launch;
  std::string path = c.path;
  if (path == "LOG") path = log.string();
  launch.args = {"--runs", "2", "-j", "2", "--record", path};
  struct stat before {};
  if (c.appended_file) {
    std::ofstream(log) << "earlier\n";
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    // As a shell user writes it: stream_hook_race ... >>log
    launch.wrapper = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\"", log.string()};
  }
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string records = run.out;
  if (c.appended_file) {
    EXPECT_EQ(run.out, "");
    const std::string written = read_whole_file(log);
    ASSERT_TRUE(written.starts_with("earlier\n")) << excerpt(written);
    records = written.substr(std::string("earlier\n").size());
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }
  const std::vector<nlohmann::json> lines = json_lines(records);
  ASSERT_EQ(lines.size(), 2u) << excerpt(records);
  std::set<std::uint64_t> runs;
  for (const nlohmann::json& line : lines) runs.insert(line.value("run", std::uint64_t{99}));
  EXPECT_EQ(runs, (std::set<std::uint64_t>{0, 1}));
  EXPECT_TRUE(contains(run.err, "running 2 runs on 2 jobs\n")) << excerpt(run.err);
  EXPECT_TRUE(contains(run.err, "\nresult: ok. 2 passed; 0 failed; 0 interrupted; ")) << excerpt(run.err);
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(Stress, RecordOnStdout,
                         testing::Values(StdoutCase{"appended_file_as_dev_stdout", true, "/dev/stdout"},
                                         StdoutCase{"appended_file_as_dev_fd_1", true, "/dev/fd/1"},
                                         StdoutCase{"appended_file_as_proc_self_fd_1", true, "/proc/self/fd/1"},
                                         StdoutCase{"appended_file_by_its_own_name", true, "LOG"},
                                         StdoutCase{"pipe_as_dev_stdout", false, "/dev/stdout"},
                                         StdoutCase{"pipe_as_proc_self_fd_1", false, "/proc/self/fd/1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A FIFO whose reader stopped reading, after Ctrl-C. ----

TEST(StressReports, StalledFifoReaderHoldsAnInterruptedStressForSecondsOnly) {
  PrivateDir dir;
  const fs::path fifo = dir.path() / "record.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads, and a pipe already full: the first line the
  // program writes waits.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader && filler);
  ::fcntl(filler.get(), F_SETPIPE_SZ, 4096);
  const std::string block(4096, '.');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  RaceLaunch launch;
  launch.args = {"--runs", "1000", "-j", "2", "--record", fifo.string()};
  std::optional<std::chrono::steady_clock::time_point> interrupted_at;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    // Ctrl-C once the program has the FIFO open, generously bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const fs::path fds = fmt::format("/proc/{}/fd", pid);
    auto holds_fifo = [&] {
      std::error_code error;
      // Not before exec: until then the child holds copies of our own ends.
      if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) != fs::path(RACE_PROGRAM_FAKE)) return false;
      for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == fifo) return true;
      }
      return false;
    };
    // And once a race is in flight: interrupted, it still has a line for the record, which is what
    // must wait on the FIFO. Before the first tool starts there may be nothing to write at all.
    auto a_tool_started = [&] {
      std::error_code error;
      return fs::file_size(dir.report(), error) > 0 && !error;
    };
    while (!exited() && !(holds_fifo() && a_tool_started()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (exited()) return;
    ::kill(pid, SIGINT);
    interrupted_at = std::chrono::steady_clock::now();
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(interrupted_at.has_value()) << excerpt(run.err);
  const auto held = std::chrono::steady_clock::now() - *interrupted_at;
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  // The bound without an interruption is 60 s; with one, 5 s and the runs' ending.
  EXPECT_LT(held, std::chrono::seconds(30));
  EXPECT_TRUE(contains(run.err, fmt::format("error: --record {}: nothing was read for 5 s", fifo.string())))
      << excerpt(run.err);
  EXPECT_TRUE(contains(run.out, "\nresult: interrupted. ")) << excerpt(run.out);
  expect_nothing_left(run);
}

// ---- JUnit's test cases while a tool fills the temporary directory's disk. ----

TEST(StressReports, JunitSurvivesAToolThatFillsTheTemporaryDisk) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a file of its own in TMPDIR, which this test fills";
#endif
  PrivateDir dir;
  // The temporary directory on a small disk of its own, which the tool fills
  // from outside that directory, so that only the disk is shared.
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::generic_category().message(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  fs::create_directory(disk / "tmp");
  const fs::path junit = dir.path() / "report.xml";
  RaceLaunch launch;
  // The send fills the disk, then fails with a long stderr: the run's test
  // case holds 64 KiB of it, more than removing the run's sandbox frees.
  launch.mode = "fill_disk,send_stderr_flood";
  launch.args = {"--runs", "1", "--junit", junit.string()};
  launch.env = {{"TMPDIR", (disk / "tmp").string()}, {"FAKE_ZARN_FILL", (disk / "filler").string()}};
  ProgramRun run = run_race(launch, dir);
  EXPECT_GT(fs::file_size(disk / "filler"), 512u * 1024);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(run.err, "");  // No report was given up.
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(junit.c_str())) << excerpt(read_whole_file(junit));
  const pugi::xml_node suite = document.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 1);
  EXPECT_TRUE(contains(suite.child("testcase").child("error").child_value(), "send must exit 0; stderr: flood begins"));
  EXPECT_TRUE(fs::is_empty(disk / "tmp"));
  expect_nothing_left(run);
}

}  // namespace
