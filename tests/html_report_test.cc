/*
 * Checks the HTML report at three levels: escaping, rendering and linking functions called
 * directly, the program launched through run_race, and the resulting page loaded in headless
 * chromium. Tests that need files work in a PrivateDir, where stress_page leaves page.html and
 * summary.json and returns both already read. The page and the JSON summary describe the same
 * runs, so the main check reads the counts back out of the markup and compares them with the
 * summary class by class. A second shared check looks for references that leave the page's own
 * directory tree. The browser test comes last and is skipped where chromium is not on PATH.
 */
#include "html_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostile_text.h"
#include "race_harness.h"
#include "scheduler.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The "&amp;" case fixes that text which already looks escaped is escaped again: the page must
// show the tool's five characters as they were, not the single character they would stand for.
TEST(HtmlEscape, EscapesWhatCouldEndTextOrAttribute) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<script>", "&lt;script&gt;"},
      {R"(x="y")", "x=&quot;y&quot;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
}

/// The runs the page counts per class, read from its counts table.
std::map<std::string, std::uint64_t> page_counts(const std::string& page) {
  std::map<std::string, std::uint64_t> counts;
  // Matches a cell such as data-class="stream">12< and yields counts["stream"] = 12. A class name
  // with anything but lowercase letters would not match and would show up as a wrong size in
  // expect_counts_of_summary. If a class occurs twice, the later cell wins.
  const std::regex cell(R"re(data-class="([a-z]+)">([0-9]+)<)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator(); ++it)
    counts[(*it)[1]] = std::stoull((*it)[2]);
  return counts;
}

void expect_counts_of_summary(const std::string& page, const json& summary) {
  const std::map<std::string, std::uint64_t> counts = page_counts(page);
  // Comparing the size first catches a missing or an additional class. A failed ASSERT returns
  // from this helper only, so the calling test goes on. Should the size match but a name differ,
  // counts.at throws, which gtest also reports as a failure.
  ASSERT_EQ(counts.size(), kClassCount) << excerpt(page);
  for (const ClassRow& row : kClassTable) {
    const std::string name(row.name);
    EXPECT_EQ(counts.at(name), summary["counts"][name].get<std::uint64_t>()) << name;
  }
}

/// Every src and href of the page: none may reach for the network.
void expect_offline(const std::string& page) {
  // Accepts double-quoted, single-quoted and unquoted values in either letter case, because a
  // browser follows each of these forms. The capture stops at a quote, a space or the closing
  // bracket.
  const std::regex reference(R"re((?:src|href)\s*=\s*["']?([^"' >]*))re", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    // A leading "//" takes over the page's scheme and names a host, and a colon marks a scheme
    // such as "http:". A relative target like "art/run-0000/" has neither and passes. The colon is
    // refused anywhere in the target, so a relative name holding one fails too.
    EXPECT_FALSE(target.starts_with("//") || target.find(':') != std::string::npos) << target;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url(http"), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& what) { return count_occurrences(text, what); }

// A failing run in which both paths delivered once, with its texts filled to stress both the
// escaping and the page's size. Callers that want a single hostile text must overwrite the others.
RaceResult hostile_failure(std::uint64_t run) {
  RaceResult result;
  result.run = run;
  result.verdict = RaceClass::duplicated;
  result.stream_count = 1;
  result.hook_count = 1;
  result.hook_delay = std::chrono::microseconds(7'250);
  // As long as a failure's output may be, and all of it characters that grow when escaped.
  result.message = "<script>alert('x')</script>" + std::string(2 * kShownOutputSide, '"');
  // Each character here becomes four in the page, "&lt;"; the quotes in the message become six
  // each. A size limit applied only before escaping would therefore let the page grow to several
  // times that limit.
  result.listener_out.text = std::string(2 * kShownOutputSide, '<');
  result.listener_err.text = std::string(kShownOutputSide, '&');
  result.hook_out.text = std::string(2 * kShownOutputSide, '\'');
  // The times agree with the delay set above: 607.25 is the preceding 600 plus the 7.25 ms hook
  // delay.
  result.timeline = {0, 40, 50, 600, 607.25, 620, 605, 900, 920};
  return result;
}

// However many runs there are, the page details a bounded number of them.
TEST(HtmlReport, StaysBoundedWhateverTheNumberOfRuns) {
  PrivateDir dir;
  const fs::path page_path = dir.path() / "page.html";
  StressPlan plan;
  // Holds each of the five characters html_escape replaces, so the single check for the escaped
  // path further down covers them together.
  plan.tool = "/opt/<zarn>&\"'";
  plan.runs = 100'000;
  plan.delay_min = std::chrono::microseconds(0);
  plan.delay_max = std::chrono::microseconds(20'000);
  StressSummary summary;
  summary.tool = plan.tool;
  summary.runs_requested = plan.runs;
  summary.hook_delay_min = plan.delay_min;
  summary.hook_delay_max = plan.delay_max;
  auto reporter = make_html_reporter(inspect_report_target(page_path), std::nullopt);
  reporter->on_start(StressStart{plan, std::chrono::system_clock::now(), plan.runs, "process groups"});
  RaceResult failure = hostile_failure(0);
  RaceResult pass;
  pass.verdict = RaceClass::stream;
  pass.stream_count = 1;
  pass.timeline = {0, 40, 50, 600, 650, 660, 605, 900, 920};
  // Runs 0, 3, 6 up to 99,999 fail, which makes 33,334 failures and 66,666 passes, far more of
  // each than the page details. The two results are built once and only their run number and delay
  // change, which keeps the loop cheap.
  for (std::uint64_t run = 0; run < 100'000; ++run) {
    RaceResult& result = run % 3 == 0 ? failure : pass;
    result.run = run;
    // Taking the remainder by 20,001 walks through each delay from 0 to 20,000 microseconds, both
    // ends of the plan's range included; run 20,001 starts again at 0. The hook check's start
    // below moves along with it, in milliseconds, so delay and timeline stay consistent.
    result.hook_delay = std::chrono::microseconds(run % 20'001);
    result.timeline.hook_check_started = 600 + static_cast<double>(run % 20'001) / 1000;
    // The summary is kept here beside the reporter and handed to on_finish, so each result must go
    // to both; otherwise the page's totals and its detailed runs would describe different
    // stresses.
    add_result(summary, result);
    reporter->on_result(result);
  }
  const StressOutcome outcome{};
  reporter->on_finish(StressEnd{plan, std::chrono::system_clock::now(), summary, outcome, false, "", ""});
  const std::string page = read_whole_file(page_path);
  // The limit is 2 MiB, or 2,097,152 bytes, for 100,000 runs whose failures carry long texts.
  EXPECT_LT(page.size(), std::size_t{2} << 20);
  EXPECT_EQ(occurrences(page, "<section class=\"run\""), kHtmlShownFailures + kHtmlShownPasses);
  EXPECT_EQ(occurrences(page, "<span class=\"label-failed\">FAILED</span>"), kHtmlShownFailures);
  EXPECT_TRUE(contains(page, fmt::format("{} more are not", summary_rates(summary).failed - kHtmlShownFailures)));
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<zarn>"), std::string::npos);
  EXPECT_TRUE(contains(page, "/opt/&lt;zarn&gt;&amp;&quot;&#39;"));
  expect_offline(page);
  const json expected = to_json(summary);
  expect_counts_of_summary(page, expected);
}

/// kHostileBytes in the page's source: what a terminal would obey, what
/// HTML forbids and bad bytes shown visibly, the markup escaped.
const std::string kHostileInPage =
    R"(\x1b]0;title\x07\x1b[2J\x1b]52;c;aGk=\x07nul\x00c0\x01\x0b\x0d\x1fdel\x7fc1\u009b\u0085raw\x9b\x85)"
    R"(nonchar\ufffe\uffff\ufdd0\U0001ffffbad\xff\xc0\xaf\xed\xa0\x80)"
    "&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp;&quot;&#39;]]&gt;\\\\x1b\tend";

// Each text that came from the tool or a summary, in the page as text only:
// a page that wrote any of them raw would run its script, hold characters
// HTML forbids and no longer be a valid document.
TEST(HtmlReport, ShowsEveryToolTextEscaped) {
  struct Field {
    const char* name;
    // Takes both objects because the tool's path lives in the summary while the other texts live
    // in the run.
    std::function<void(StressSummary&, RaceResult&)> set;
    std::string before;  ///< What the page writes just before the text.
  };
  for (const Field& field : std::vector<Field>{
           {"message", [](StressSummary&, RaceResult& r) { r.message = kHostileBytes; }, "<p>Message:</p><pre>"},
           {"listener_stdout", [](StressSummary&, RaceResult& r) { r.listener_out.text = kHostileBytes; },
            "<p>Listener stdout:</p><pre>"},
           {"listener_stderr", [](StressSummary&, RaceResult& r) { r.listener_err.text = kHostileBytes; },
            "<p>Listener stderr (its end):</p><pre>"},
           {"hook_stdout", [](StressSummary&, RaceResult& r) { r.hook_out.text = kHostileBytes; },
            "<p>Hook check stdout:</p><pre>"},
           {"tool", [](StressSummary& s, RaceResult&) { s.tool = kHostileBytes; }, "<code>"},
       }) {
    StressSummary summary;
    summary.tool = "/opt/zarn";
    RaceResult failure = hostile_failure(0);
    // Replaces the long texts of hostile_failure with harmless ones, so that what a check finds
    // comes from the one field under test. The field must be set after this, and before the result
    // is added to the summary and copied into the details.
    failure.message = "failed";
    failure.listener_out.text = "out";
    failure.listener_err.text = "err";
    failure.hook_out.text = "hook";
    field.set(summary, failure);
    add_result(summary, failure);
    HtmlStressDetails details;
    details.failed.push_back(failure);
    const std::string page = render_html_report(summary, details);
    // The text is looked for between its own heading and the next "<". This proves that it stands
    // in the right place and that nothing was cut off or added at its end.
    EXPECT_TRUE(contains(page, field.before + kHostileInPage + "<")) << field.name << "\n" << excerpt(page, 20000);
    EXPECT_EQ(page.find("<script"), std::string::npos) << field.name;
    EXPECT_EQ(first_forbidden(page), "") << field.name;
  }
}

TEST(HtmlReport, ArtifactsAreLinkedOnlyWhenBesideThePage) {
  struct Case {
    std::string page;
    std::string artifacts;
    // The expected link is relative to the page's directory and already escaped for use in an
    // attribute; nullopt means that no link is given.
    std::optional<std::string> link;
  };
  // "/r" is the page's own directory rather than something inside it, so it gets no link. Neither
  // does "100%", since a percent sign in a URL starts an escape sequence.
  const Case cases[] = {
      {"/r/page.html", "/r/art", "art"},
      {"/r/page.html", "/r/a/b", "a/b"},
      {"/r/page.html", "/elsewhere/art", std::nullopt},
      {"/r/page.html", "/r", std::nullopt},
      {"/r/page.html", "/r/it's & <this>", "it&#39;s &amp; &lt;this&gt;"},
      {"/r/page.html", "/r/100%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(artifacts_link(c.page, c.artifacts), c.link) << c.artifacts;
}

struct StressPage {
  ProgramRun run;
  std::string page;
  json summary;
};

// Runs one stress and returns the page together with the summary of the same runs. The exit code
// is left to the caller, since some modes are meant to fail. If the program leaves no valid JSON,
// json::parse throws and the test fails there. The browser test relies on the name page.html.
StressPage stress_page(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args) {
  const fs::path page = dir.path() / "page.html";
  const fs::path summary = dir.path() / "summary.json";
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = std::move(args);
  for (const std::string& arg : {std::string("--html"), page.string(), std::string("--summary-json"), summary.string()})
    launch.args.push_back(arg);
  StressPage result;
  result.run = run_race(launch, dir);
  result.page = read_whole_file(page);
  result.summary = json::parse(read_whole_file(summary));
  return result;
}

TEST(HtmlStress, CleanStressPassesAndProvesABound) {
  PrivateDir dir;
  const StressPage stress = stress_page(dir, "exactly_once", {"--runs", "4", "-j", "2"});
  EXPECT_EQ(stress.run.exit_code, 0) << stress.run.err;
  expect_counts_of_summary(stress.page, stress.summary);
  expect_offline(stress.page);
  EXPECT_TRUE(contains(stress.page, "PASSED"));
  EXPECT_TRUE(contains(stress.page, "the failure rate is below"));
  // The label's text is part of the search, so the class name alone, without a failed run, does
  // not count.
  EXPECT_EQ(occurrences(stress.page, "label-failed\">FAILED"), 0u);
  EXPECT_EQ(occurrences(stress.page, "<section class=\"run\""), 3u) << "the passing runs kept for reference";
}

TEST(HtmlStress, EveryRunFailingShowsEachWithItsRepeatCommandAndArtifacts) {
  PrivateDir dir;
  const StressPage stress =
      stress_page(dir, "both", {"--runs", "4", "-j", "2", "--artifacts", (dir.path() / "art").string()});
  EXPECT_EQ(stress.run.exit_code, 101) << stress.run.err;
  expect_counts_of_summary(stress.page, stress.summary);
  expect_offline(stress.page);
  EXPECT_TRUE(contains(stress.page, "class=\"verdict failed\""));
  EXPECT_EQ(occurrences(stress.page, "<span class=\"label-failed\">FAILED</span>"), 4u);
  // The artifacts directory lies beside the page, so the links are relative to it. The fixed
  // "run-000" prefix suits the four-digit names only while run numbers have one digit, as 0 to 3
  // do.
  for (int run = 0; run < 4; ++run) {
    EXPECT_TRUE(contains(stress.page, fmt::format("--only-run {}", run))) << run;
    EXPECT_TRUE(contains(stress.page, fmt::format("href=\"art/run-000{}/\"", run))) << run;
    EXPECT_TRUE(fs::is_directory(dir.path() / "art" / fmt::format("run-000{}", run))) << run;
  }
}

TEST(HtmlStress, HuntDrawsAChartPerPerturbation) {
  PrivateDir dir;
  const StressPage stress = stress_page(dir, "exactly_once", {"--hunt", "--runs", "20", "-j", "2", "--seed", "1"});
  EXPECT_EQ(stress.run.exit_code, 0) << stress.run.err;
  expect_counts_of_summary(stress.page, stress.summary);
  expect_offline(stress.page);
  EXPECT_TRUE(contains(stress.page, "seed 1"));
  // A perturbation has a cell for several delay bins, so its name can repeat in the summary; the
  // set reduces the names to one per chart.
  std::set<std::string> perturbations;
  for (const json& cell : stress.summary["hunt"]["cells"]) perturbations.insert(cell["perturbation"].get<std::string>());
  // Without this, an empty hunt map would pass: the loop would check nothing and the count below
  // would compare zero with zero.
  ASSERT_FALSE(perturbations.empty()) << stress.summary.dump();
  for (const std::string& perturbation : perturbations)
    EXPECT_TRUE(contains(stress.page, "Hunt map, perturbation " + perturbation)) << perturbation;
  EXPECT_EQ(occurrences(stress.page, "Hunt map, perturbation"), 2 * perturbations.size())
      << "a title and a caption per chart";
}

TEST(HtmlStress, MergeDrawsTheMergedSummary) {
  PrivateDir dir;
  std::vector<std::string> shards;
  // Four runs over two shards give each shard two. Shard 0 delivers twice in its runs and shard 1
  // exactly once, so the merged result holds both failures and passes.
  for (int shard = 0; shard < 2; ++shard) {
    const fs::path summary = dir.path() / fmt::format("shard{}.json", shard);
    RaceLaunch launch;
    launch.mode = shard == 0 ? "both" : "exactly_once";
    launch.args = {"--runs", "4", "--total-shards", "2", "--shard-index", std::to_string(shard), "--summary-json",
                   summary.string()};
    run_race(launch, dir);
    shards.push_back(summary.string());
  }
  const fs::path page = dir.path() / "merged.html";
  RaceLaunch merge;
  merge.args = {"--merge", shards[0], shards[1], "--html", page.string()};
  const ProgramRun run = run_race(merge, dir);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  const std::string text = read_whole_file(page);
  // The counts of both shards, added up as the merged summary holds them.
  json counts = json::parse(read_whole_file(shards[0]));
  const json other = json::parse(read_whole_file(shards[1]));
  // Adds the second shard's counts into the first shard's JSON in place. Its other fields still
  // describe shard 0 alone, which does no harm because only the counts are compared.
  for (const ClassRow& row : kClassTable) {
    const std::string name(row.name);
    counts["counts"][name] = counts["counts"][name].get<std::uint64_t>() + other["counts"][name].get<std::uint64_t>();
  }
  EXPECT_EQ(counts["counts"]["duplicated"], 2);
  expect_counts_of_summary(text, counts);
  expect_offline(text);
  EXPECT_TRUE(contains(text, "merged summary"));
  // The merge is given summaries and no run results, so the page has no single run to detail.
  EXPECT_EQ(occurrences(text, "<section class=\"run\""), 0u);
}

TEST(HtmlStress, MergeRefusesAPageWhereNoneCanBeWritten) {
  PrivateDir dir;
  RaceLaunch merge;
  // The page's path is a directory, and the summary to merge does not exist either. Looking for
  // "--html" in the error makes sure that the page is complained about, not just the missing
  // input.
  merge.args = {"--merge", (dir.path() / "missing.json").string(), "--html", dir.path().string()};
  const ProgramRun run = run_race(merge, dir);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "--html")) << run.err;
}

/// chromium on PATH, or empty.
std::optional<fs::path> find_chromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The bound includes dirs.size() so that a last entry is still examined and the loop also ends
  // for an empty PATH. For "/a:/b", of size 5, start takes the values 0 and 3, then 6 ends the
  // loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "chromium";
    // An empty PATH entry would leave the bare name "chromium", which means the current directory;
    // its empty parent path gives it away and it is passed over.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct BrowserRun {
  // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS. The initial -1 remains
  // when fork fails and does not count as a normal exit.
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs headless chromium with `args` in a process group of its own, with
/// its home and profile in `dir`; the whole group is killed afterwards, so
/// none of its helpers outlives the test.
BrowserRun run_chromium(const fs::path& chromium, const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu",
                                   "--no-first-run", "--user-data-dir=" + (dir / "profile").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // This is the browser's whole environment: nothing is inherited from the test, so the user's own
  // settings and profile stay out of the result.
  std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                  "XDG_CACHE_HOME=" + (dir / "cache").string(), "PATH=/usr/bin:/bin",
                                  "TMPDIR=" + dir.string()};
  // These hold pointers into the strings of argv and env, which must not change before execve.
  // Both lists need a closing null pointer. They are built before the fork so that the child only
  // has to make system calls.
  std::vector<char*> argv_c, env_c;
  for (std::string& arg : argv) argv_c.push_back(arg.data());
  for (std::string& entry : env) env_c.push_back(entry.data());
  argv_c.push_back(nullptr);
  env_c.push_back(nullptr);
  const fs::path out = dir / "out.txt", err = dir / "err.txt";
  // The files are truncated because several browser runs share one directory. Close-on-exec
  // applies to these descriptors but not to the copies dup2 makes, so the browser keeps only its
  // stdout and stderr.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Child and parent both call setpgid, so the group exists whichever of them runs first, and a
  // later kill of -pid reaches the browser's group. If execve fails, the child exits with 127,
  // which the tests see as a failed browser run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  BrowserRun run;
  if (pid < 0) return run;
  ::setpgid(pid, pid);
  // A bound, not a timing: a browser that hangs is killed and fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the browser runs. Once the deadline has passed the group
  // is killed and the browser reaped, so the status reports a signal and the callers' WIFEXITED
  // check fails.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  run.status = status;
  run.out = read_whole_file(out);
  run.err = read_whole_file(err);
  return run;
}

/// Width and height from a PNG's header, or {0, 0} when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // Width and height are the first two fields of the IHDR chunk, at bytes 16 and 20, so 24 bytes
  // must be present before either can be read.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // The cast keeps a byte above 0x7f from turning negative and setting the higher bits. The
    // bytes 00 00 04 b0 give 4 * 256 + 176 = 1200.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

TEST(HtmlBrowser, ChromiumRendersThePageOffline) {
  const std::optional<fs::path> chromium = find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not on PATH (Debian package chromium): the page is not rendered";
  PrivateDir dir;
  const StressPage stress = stress_page(dir, "both", {"--runs", "3", "-j", "2"});
  const fs::path page = dir.path() / "page.html";
  const fs::path browser_dir = dir.path() / "browser";
  // Must exist before the first run, because run_chromium opens its output files there before it
  // starts the browser.
  fs::create_directories(browser_dir);

  const BrowserRun dom = run_chromium(*chromium, browser_dir,
                                      {"--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + page.string()});
  ASSERT_TRUE(WIFEXITED(dom.status) && WEXITSTATUS(dom.status) == 0) << dom.err;
  // Counts the page again from the document as the browser parsed it, so markup that only looks
  // right in the source would be noticed.
  expect_counts_of_summary(dom.out, stress.summary);
  EXPECT_TRUE(contains(dom.out, "id=\"verdict\"")) << excerpt(dom.out);
  // The page's own console: the browser's complaints about this machine (no D-Bus) are not the page's.
  EXPECT_FALSE(contains(dom.err, ":CONSOLE")) << dom.err;

  const fs::path shot = browser_dir / "shot.png";
  const BrowserRun screenshot = run_chromium(
      *chromium, browser_dir, {"--screenshot=" + shot.string(), "--window-size=1200,2000", "file://" + page.string()});
  ASSERT_TRUE(WIFEXITED(screenshot.status) && WEXITSTATUS(screenshot.status) == 0) << screenshot.err;
  const std::string png = read_whole_file(shot);
  EXPECT_EQ(png_size(png), (std::pair<std::uint32_t, std::uint32_t>{1200, 2000}));
  // A blank page of that size compresses to a few kilobytes; charts and text do not.
  const fs::path blank = browser_dir / "blank.html";
  {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the browser opens it.
    std::ofstream(blank) << "<!DOCTYPE html><html><body></body></html>";
  }
  const fs::path blank_shot = browser_dir / "blank.png";
  run_chromium(*chromium, browser_dir,
               {"--screenshot=" + blank_shot.string(), "--window-size=1200,2000", "file://" + blank.string()});
  const std::string blank_png = read_whole_file(blank_shot);
  // The blank run's status is not checked, so this stands in for it: with an empty file the
  // comparison below would be against zero and any screenshot would pass.
  ASSERT_FALSE(blank_png.empty());
  EXPECT_GT(png.size(), 5 * blank_png.size()) << "the page's screenshot is about as small as a blank one";
}

}  // namespace
