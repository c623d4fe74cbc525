#include "report/html_report.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostile_text.h"
#include "race/race.h"
#include "race_harness.h"
#include "stress/scheduler.h"
#include "cli/stress_options.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
  const std::regex cell(R"re(data-class="([a-z_]+)">([0-9]+)<)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator(); ++it)
    counts[(*it)[1]] = std::stoull((*it)[2]);
  return counts;
}

void expect_counts_of_summary(const std::string& page, const json& summary) {
  const std::map<std::string, std::uint64_t> counts = page_counts(page);
  ASSERT_EQ(counts.size(), kClassCount) << excerpt(page);
  for (const ClassRow& row : kClassTable) {
    const std::string name(row.name);
    EXPECT_EQ(counts.at(name), summary["counts"][name].get<std::uint64_t>()) << name;
  }
}

/// Every src and href of the page: none may reach for the network.
void expect_offline(const std::string& page) {
  const std::regex reference(R"re((?:src|href)\s*=\s*["']?([^"' >]*))re", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    EXPECT_FALSE(target.starts_with("//") || target.find(':') != std::string::npos) << target;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url(http"), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& what) { return count_occurrences(text, what); }

RaceResult hostile_failure(std::uint64_t run) {
  RaceResult result;
  result.run = run;
  result.verdict = RaceClass::duplicated;
  result.stream_count = 1;
  result.hook_count = 1;
  result.hook_delay = std::chrono::microseconds(7'250);
  // As long as a failure's output may be, and all of it characters that grow when escaped.
  result.message = "<script>alert('x')</script>" + std::string(2 * kShownOutputSide, '"');
  result.listener_out.text = std::string(2 * kShownOutputSide, '<');
  result.listener_err.text = std::string(kShownOutputSide, '&');
  result.hook_out.text = std::string(2 * kShownOutputSide, '\'');
  result.timeline = {0, 40, 50, 600, 607.25, 620, 605, 900, 920};
  return result;
}

// However many runs there are, the page details a bounded number of them.
TEST(HtmlReport, StaysBoundedWhateverTheNumberOfRuns) {
  PrivateDir dir;
  const fs::path page_path = dir.path() / "page.html";
  StressPlan plan;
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
  reporter->on_start(StressStart{plan, std::chrono::system_clock::now(), plan.runs, "process groups", {}});
  RaceResult failure = hostile_failure(0);
  RaceResult pass;
  pass.verdict = RaceClass::stream;
  pass.stream_count = 1;
  pass.timeline = {0, 40, 50, 600, 650, 660, 605, 900, 920};
  for (std::uint64_t run = 0; run < 100'000; ++run) {
    RaceResult& result = run % 3 == 0 ? failure : pass;
    result.run = run;
    result.hook_delay = std::chrono::microseconds(run % 20'001);
    result.timeline.hook_check_started = 600 + static_cast<double>(run % 20'001) / 1000;
    add_result(summary, result);
    reporter->on_result(result);
  }
  const StressOutcome outcome{};
  reporter->on_finish(StressEnd{plan, std::chrono::system_clock::now(), summary, outcome, false, "", ""});
  const std::string page = read_whole_file(page_path);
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
    std::function<void(StressSummary&, RaceResult&)> set;
    std::string before;  ///< What the page writes just before the text.
  };
  for (const Field& field : std::vector<Field>{
           {"message", [](StressSummary&, RaceResult&r) { r.message = kHostileBytes; }, "<p>Message:</p><pre>"},
           {"listener_stdout", [](StressSummary&, RaceResult&r) { r.listener_out.text = kHostileBytes; },
            "<p>Listener stdout:</p><pre>"},
           {"listener_stderr", [](StressSummary&, RaceResult&r) { r.listener_err.text = kHostileBytes; },
            "<p>Listener stderr (its end):</p><pre>"},
           {"hook_stdout", [](StressSummary&, RaceResult&r) { r.hook_out.text = kHostileBytes; },
            "<p>Hook check stdout:</p><pre>"},
           {"tool", [](StressSummary&s, RaceResult&) { s.tool = kHostileBytes; }, "<code>"},
       }) {
    StressSummary summary;
    summary.tool = "/opt/zarn";
    RaceResult failure = hostile_failure(0);
    failure.message = "failed";
    failure.listener_out.text = "out";
    failure.listener_err.text = "err";
    failure.hook_out.text = "hook";
    field.set(summary, failure);
    add_result(summary, failure);
    HtmlStressDetails details;
    details.failed.push_back(html_run(failure));
    const std::string page = render_html_report(summary, details);
    EXPECT_TRUE(contains(page, field.before + kHostileInPage + "<")) << field.name << "\n" << excerpt(page, 20000);
    EXPECT_EQ(page.find("<script"), std::string::npos) << field.name;
    EXPECT_EQ(first_forbidden(page), "") << field.name;
  }
}

/// The bytes a percent-encoded URL path stands for.
std::string percent_decoded(const std::string& href) {
  std::string bytes;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size()) {
      bytes += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += href[i];
    }
  }
  return bytes;
}

/// A run that failed, with short texts.
RaceResult duplicated_run(std::uint64_t run) {
  RaceResult result;
  result.run = run;
  result.verdict = RaceClass::duplicated;
  result.stream_count = 1;
  result.hook_count = 1;
  result.message = "exactly-once invariant violated";
  result.timeline = {0, 40, 50, 600, 607.25, 620, 605, 900, 920};
  return result;
}

StressSummary summary_of(const std::vector<RaceResult>& runs) {
  StressSummary summary;
  summary.tool = "/opt/zarn";
  summary.runs_requested = runs.size();
  for (const RaceResult& run : runs) add_result(summary, run);
  return summary;
}

// The link resolves, from the folder the page really lies in, to the
// folder the artifacts really lie in, and no name can make it a URL of its
// own: every byte outside letters, digits, "-._~" and "/" is encoded.
TEST(HtmlReport, LinksTheArtifactsFromThePagesRealFolder) {
  PrivateDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "pages");
  fs::create_directories(root / "real");
  std::ofstream(root / "real" / "page.html") << "an older page";
  // A page path that is a link to a page in another folder.
  fs::create_symlink(root / "real" / "page.html", root / "pages" / "linked.html");
  struct Case {
    std::string page;
    std::string artifacts;
    std::string href;
  };
  const Case cases[] = {
      {"pages/page.html", "pages/art", "art"},
      {"pages/page.html", "pages/a/b", "a/b"},
      {"pages/page.html", "pages", "."},
      {"pages/page.html", "elsewhere/art", "../elsewhere/art"},
      {"pages/page.html", "pages/javascript:alert(1);", "javascript%3Aalert%281%29%3B"},
      {"pages/page.html", "pages/http:evil.example", "http%3Aevil.example"},
      {"pages/page.html", "pages/not \xff\xfe utf-8", "not%20%FF%FE%20utf-8"},
      {"pages/page.html", "pages/with space", "with%20space"},
      {"pages/page.html", "pages/#top", "%23top"},
      {"pages/page.html", "pages/why?not", "why%3Fnot"},
      {"pages/page.html", "pages/100%", "100%25"},
      {"pages/page.html", "pages/it's & <this>", "it%27s%20%26%20%3Cthis%3E"},
      {"pages/linked.html", "pages/art", "../pages/art"},
  };
  const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifacts + " from " + c.page);
    fs::create_directories(root / c.artifacts);
    const ArtifactsLink link = artifacts_link(root / c.page, root / c.artifacts);
    EXPECT_EQ(link.href, c.href);
    EXPECT_FALSE(std::regex_search(link.href, scheme));
    EXPECT_EQ(percent_decoded(link.href), link.path);
    const fs::path page_folder = fs::weakly_canonical(root / c.page).parent_path();
    EXPECT_TRUE(fs::equivalent(page_folder / percent_decoded(link.href), root / c.artifacts));

    const RaceResult run = duplicated_run(0);
    HtmlStressDetails details;
    details.failed.push_back(html_run(run));
    details.artifacts_link = link;
    const std::string page = render_html_report(summary_of({run}), details);
    EXPECT_TRUE(is_valid_utf8(page));
    EXPECT_TRUE(
        contains(page, fmt::format(R"(<a href="{}/run-0000/">{}/run-0000/</a>)", c.href, html_escape(link.path))))
        << excerpt(page);
  }
  // A page written to a pipe lands wherever its reader puts it.
  const ArtifactsLink streamed = artifacts_link("/dev/stdout", root / "pages" / "with space", true);
  EXPECT_TRUE(streamed.href.starts_with("file:///")) << streamed.href;
  EXPECT_TRUE(streamed.href.ends_with("/pages/with%20space")) << streamed.href;
  EXPECT_EQ(streamed.path, (root / "pages" / "with space").string());
}

// The page's path is a link to a page yet to be written in another folder:
// the reporter links from where the page lands.
TEST(HtmlReport, ReporterLinksFromWhereThePageLands) {
  PrivateDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "pages" / "art");
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real" / "page.html", root / "pages" / "page.html");
  StressPlan plan;
  plan.tool = "/opt/zarn";
  plan.runs = 1;
  const RaceResult run = duplicated_run(0);
  const StressSummary summary = summary_of({run});
  auto reporter = make_html_reporter(inspect_report_target(root / "pages" / "page.html"), root / "pages" / "art");
  reporter->on_start(StressStart{plan, std::chrono::system_clock::now(), plan.runs, "process groups", {}});
  reporter->on_result(run);
  reporter->on_finish(StressEnd{plan, std::chrono::system_clock::now(), summary, StressOutcome{}, false, "", ""});
  const std::string page = read_whole_file(root / "real" / "page.html");
  EXPECT_TRUE(contains(page, R"(href="../pages/art/run-0000/")")) << excerpt(page);
  EXPECT_TRUE(fs::is_symlink(root / "pages" / "page.html"));
}

// A failure keeps only what the page shows of it, whatever the tool printed,
// and the page still says how much it left out.
TEST(HtmlReport, KeepsOnlyWhatThePageShowsOfARun) {
  RaceResult run = hostile_failure(0);
  run.listener_out.left_out = 12345;
  const HtmlRun kept = html_run(run);
  EXPECT_TRUE(kept.result.message.empty());
  EXPECT_TRUE(kept.result.listener_out.text.empty());
  EXPECT_TRUE(kept.result.listener_err.text.empty());
  EXPECT_TRUE(kept.result.hook_out.text.empty());
  struct Case {
    const char* name;
    const CutText& cut;
    std::size_t whole;
    std::size_t side;
  };
  const Case cases[] = {
      {"message", kept.message, run.message.size(), kHtmlMessageSide},
      {"listener stdout", kept.listener_out.shown, run.listener_out.text.size(), kHtmlOutputSide},
      {"listener stderr", kept.listener_err.shown, run.listener_err.text.size(), kHtmlOutputSide},
      {"hook stdout", kept.hook_out.shown, run.hook_out.text.size(), kHtmlOutputSide},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cut.head.size(), c.side) << c.name;
    EXPECT_EQ(c.cut.tail.size(), c.side) << c.name;
    EXPECT_EQ(c.cut.left_out, c.whole - 2 * c.side) << c.name;
  }
  EXPECT_EQ(kept.listener_out.not_kept, 12345u);
  HtmlStressDetails details;
  details.failed.push_back(kept);
  const std::string page = render_html_report(summary_of({run}), details);
  EXPECT_TRUE(contains(page, "Listener stdout (12345 bytes were not kept):")) << excerpt(page);
  EXPECT_TRUE(contains(page, fmt::format("({} bytes left out)", run.listener_out.text.size() - 2 * kHtmlOutputSide)));
  EXPECT_TRUE(contains(page, fmt::format("({} bytes left out)", run.message.size() - 2 * kHtmlMessageSide)));
}

// Errors are failures: a stress with nothing but errors did not pass.
TEST(HtmlReport, SaysWhatTheStressCameTo) {
  struct Case {
    const char* name;
    std::vector<RaceClass> runs;
    bool with_details;
    bool interrupted;
    std::string verdict;
    std::string title;
  };
  const Case cases[] = {
      {"passes", {RaceClass::stream, RaceClass::hook}, true, false, "PASSED", "passed"},
      {"errors only", {RaceClass::error, RaceClass::error}, true, false, "FAILED", "FAILED"},
      {"errors only, merged", {RaceClass::error}, false, false, "FAILED", "FAILED"},
      {"errors among passes", {RaceClass::stream, RaceClass::error}, true, false, "FAILED", "FAILED"},
      {"interrupted", {RaceClass::stream, RaceClass::interrupted}, true, true, "INTERRUPTED", "INTERRUPTED"},
  };
  for (const Case& c : cases) {
    std::vector<RaceResult> runs;
    for (RaceClass race_class : c.runs) {
      RaceResult run = duplicated_run(runs.size());
      run.verdict = race_class;
      runs.push_back(run);
    }
    std::optional<HtmlStressDetails> details;
    if (c.with_details) details.emplace().interrupted = c.interrupted;
    const std::string page = render_html_report(summary_of(runs), details);
    std::smatch verdict;
    ASSERT_TRUE(std::regex_search(page, verdict, std::regex(R"re(id="verdict">([A-Z]+))re"))) << c.name;
    EXPECT_EQ(verdict[1], c.verdict) << c.name;
    EXPECT_TRUE(contains(page, "<title>" + c.title + ":")) << c.name;
  }
}

/// The text of the chart titled `title`, up to its end.
std::string chart_of(const std::string& page, const std::string& title) {
  const std::size_t start = page.find("<figcaption>" + title + "</figcaption>");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</figure>", start) - start);
}

TEST(HtmlReport, EachPerturbationsChartHoldsOnlyItsOwnRuns) {
  StressSummary summary;
  summary.hook_delay_min = std::chrono::microseconds(0);
  summary.hook_delay_max = std::chrono::microseconds(20'000);
  summary.hunt = HuntMap{1, 10, {}};
  struct Cell {
    Perturbation perturbation;
    RaceClass race_class;
    int runs;
    std::chrono::microseconds delay;
  };
  const Cell cells[] = {{Perturbation::none, RaceClass::stream, 5, std::chrono::microseconds(1'000)},
                        {Perturbation::listener, RaceClass::duplicated, 7, std::chrono::microseconds(7'000)},
                        {Perturbation::hook, RaceClass::lost, 3, std::chrono::microseconds(19'000)}};
  for (const Cell& cell : cells)
    for (int i = 0; i < cell.runs; ++i) {
      RaceResult run = duplicated_run(0);
      run.verdict = cell.race_class;
      run.perturbation = cell.perturbation;
      run.hook_delay = cell.delay;
      add_result(summary, run);
    }
  const std::string page = render_html_report(summary, std::nullopt);
  for (const Cell& cell : cells) {
    const std::string chart =
        chart_of(page, fmt::format("Hunt map, perturbation {}", perturbation_name(cell.perturbation)));
    ASSERT_FALSE(chart.empty()) << perturbation_name(cell.perturbation);
    for (const Cell& other : cells)
      EXPECT_EQ(contains(chart, fmt::format("{} {}", other.runs, class_name(other.race_class))), &other == &cell)
          << perturbation_name(cell.perturbation) << " shows " << class_name(other.race_class);
    EXPECT_EQ(occurrences(chart, "<rect "), 1u) << "one bar of one class";
  }
}

// Each class's bars are drawn in the class's own look, hatched where its
// row says so: a class the page drew in another's look (error's black, say)
// could not be told apart on the chart.
TEST(HtmlReport, DrawsEveryClassInItsOwnLook) {
  const std::regex bar_fill(R"re(<rect [^>]*fill="([^"]+)")re");
  std::set<std::string> fills;
  for (const ClassRow& row : kClassTable) {
    StressSummary summary;
    summary.hook_delay_min = std::chrono::microseconds(0);
    summary.hook_delay_max = std::chrono::microseconds(20'000);
    summary.hunt = HuntMap{1, 10, {}};
    RaceResult run = duplicated_run(0);
    run.verdict = row.race_class;
    run.perturbation = Perturbation::none;
    run.hook_delay = std::chrono::microseconds(1'000);
    add_result(summary, run);
    const std::string page = render_html_report(summary, std::nullopt);
    const std::string chart = chart_of(page, "Hunt map, perturbation none");
    std::smatch fill;
    ASSERT_TRUE(std::regex_search(chart, fill, bar_fill)) << row.name;
    const std::string expected =
        row.look.hatch.empty() ? std::string(row.look.colour) : fmt::format("url(#{})", row.look.hatch);
    EXPECT_EQ(fill[1], expected) << row.name;
    if (!row.look.hatch.empty()) {
      EXPECT_TRUE(contains(page, fmt::format(R"(<pattern id="{}")", row.look.hatch))) << row.name;
    }
    fills.insert(fill[1]);
  }
  EXPECT_EQ(fills.size(), kClassCount) << "two classes are drawn alike";
}

/// The horizontal extent of each bar of one class drawn in `chart`, left
/// to right: x and x + width of its rects.
std::vector<std::pair<double, double>> bar_extents(const std::string& chart) {
  const std::regex rect(R"re(<rect x="([^"]+)" y="[^"]+" width="([^"]+)")re");
  std::vector<std::pair<double, double>> extents;
  for (auto it = std::sregex_iterator(chart.begin(), chart.end(), rect); it != std::sregex_iterator(); ++it)
    extents.emplace_back(std::stod((*it)[1]), std::stod((*it)[1]) + std::stod((*it)[2]));
  return extents;
}

// Past kHtmlMaxMapBars bins, neighbouring bins share a bar: each bar spans
// all of its bins, so the bars cover the axis as one bar a bin would.
TEST(HtmlReport, GroupedBinsBarsSpanAllTheirBins) {
  std::vector<std::vector<std::pair<double, double>>> drawn;
  for (std::size_t bin_count : {kHtmlMaxMapBars, 2 * kHtmlMaxMapBars}) {
    StressSummary summary;
    summary.hook_delay_min = std::chrono::microseconds(0);
    summary.hook_delay_max = std::chrono::microseconds(120'000);
    summary.hunt = HuntMap{1, bin_count, {}};
    const DelayBins bins = hunt_bins(summary);
    for (std::size_t bin = 0; bin < bins.count; ++bin) {
      RaceResult run = duplicated_run(0);
      run.perturbation = Perturbation::none;
      run.hook_delay = bin_lower(bins, bin);
      add_result(summary, run);
    }
    drawn.push_back(bar_extents(chart_of(render_html_report(summary, std::nullopt), "Hunt map, perturbation none")));
  }
  const auto& one_a_bin = drawn[0];
  const auto& grouped = drawn[1];
  ASSERT_EQ(one_a_bin.size(), kHtmlMaxMapBars);
  ASSERT_EQ(grouped.size(), kHtmlMaxMapBars) << "two bins a bar";
  for (std::size_t bar = 0; bar < grouped.size(); ++bar) {
    EXPECT_NEAR(grouped[bar].first, one_a_bin[bar].first, 0.5) << bar;
    EXPECT_NEAR(grouped[bar].second, one_a_bin[bar].second, 0.5) << bar;
  }
}

// A wide delay range draws no more than the chart's width holds: the page
// of the widest merged hunt, with as many failures as it details, stays
// within the bound.
TEST(HtmlReport, StaysBoundedWhateverTheDelayRange) {
  StressSummary summary;
  summary.tool = "/opt/zarn";
  summary.hook_delay_min = std::chrono::microseconds(0);
  summary.hook_delay_max = std::chrono::microseconds(kMaxHookDelay);
  summary.hunt = HuntMap{1, kMaxHuntBins, {}};
  const DelayBins bins = hunt_bins(summary);
  for (Perturbation perturbation : kPerturbations)
    for (std::size_t bin = 0; bin < bins.count; ++bin)
      for (RaceClass race_class : kRaceClasses) {
        RaceResult run = hostile_failure(0);
        run.verdict = race_class;
        run.perturbation = perturbation;
        run.hook_delay = bin_lower(bins, bin);
        add_result(summary, run);
      }
  HtmlStressDetails details;
  for (std::uint64_t run = 0; run < kHtmlShownFailures; ++run) details.failed.push_back(html_run(hostile_failure(run)));
  for (const std::optional<HtmlStressDetails>& shown : {std::optional<HtmlStressDetails>(), std::optional(details)}) {
    const std::string page = render_html_report(summary, shown);
    EXPECT_LT(page.size(), std::size_t{2} << 20);
    EXPECT_EQ(occurrences(page, "Hunt map, perturbation"), 2 * std::size(kPerturbations));
    // 690 pixels of plot with a mark at most every 40: at most 18 a chart.
    EXPECT_LE(occurrences(page, "<title>listener pulse:"), 18 * std::size(kPerturbations));
    EXPECT_GE(occurrences(page, "<title>listener pulse:"), 10 * std::size(kPerturbations));
    // A whisker a bar: 1000 bins drawn in bars of 17.
    EXPECT_EQ(occurrences(page, "<circle "), 59 * std::size(kPerturbations));
  }
}

/// The part of `text` from `start` up to the end of its element `end`.
std::string part_of(const std::string& text, const std::string& start, const std::string& end) {
  const std::size_t from = text.find(start);
  if (from == std::string::npos) return "";
  return text.substr(from, text.find(end, from) - from);
}

/// The horizontal extent of the reproducer's outline in `chart`, if drawn.
std::optional<std::pair<double, double>> reproducer_mark(const std::string& chart) {
  const std::regex outline(
      R"re(<g class="reproducer"><title>reproducer: [^<]+</title><rect [^>]*?x="([^"]+)" y="[^"]+" width="([^"]+)")re");
  std::smatch mark;
  if (!std::regex_search(chart, mark, outline)) return std::nullopt;
  return std::pair{std::stod(mark[1]), std::stod(mark[1]) + std::stod(mark[2])};
}

// The reproducer's cell is outlined over the bars of the bins its delay
// range covers, on its own perturbation's chart alone, and the legend says
// what the outline means.
TEST(HtmlReport, MarksTheReproducersCellOnTheMap) {
  struct Case {
    const char* name;
    std::chrono::microseconds min, max;
    std::size_t first_bin, last_bin;  ///< Of the ten 2 ms bins over 0..20 ms.
  };
  const Case cases[] = {
      {"one bin at its edges", std::chrono::microseconds(6'000), std::chrono::microseconds(8'000), 3, 3},
      {"narrowed within a bin", std::chrono::microseconds(6'500), std::chrono::microseconds(7'000), 3, 3},
      {"two bins", std::chrono::microseconds(6'000), std::chrono::microseconds(10'000), 3, 4},
      {"the last bin", std::chrono::microseconds(19'000), std::chrono::microseconds(20'000), 9, 9},
  };
  for (const Case& c : cases) {
    StressSummary summary;
    summary.hook_delay_min = std::chrono::microseconds(0);
    summary.hook_delay_max = std::chrono::microseconds(20'000);
    summary.hunt = HuntMap{1, 10, {}};
    const DelayBins bins = hunt_bins(summary);
    for (Perturbation perturbation : {Perturbation::none, Perturbation::listener})
      for (std::size_t bin = 0; bin < bins.count; ++bin) {
        RaceResult run = duplicated_run(0);
        run.perturbation = perturbation;
        run.hook_delay = bin_lower(bins, bin);
        add_result(summary, run);
      }
    Reproducer reproducer;
    reproducer.cell = {c.min, c.max, Perturbation::listener, 2};
    reproducer.measured = {3, 20};
    reproducer.runs = 12;
    summary.reproduction = Reproduction{reproducer.cell, std::chrono::milliseconds(1000), {}, reproducer, false, 1};
    const std::string page = render_html_report(summary, std::nullopt);
    const std::string chart = chart_of(page, "Hunt map, perturbation listener");
    const std::vector<std::pair<double, double>> bars = bar_extents(chart);
    ASSERT_EQ(bars.size(), bins.count) << c.name;
    const std::optional<std::pair<double, double>> mark = reproducer_mark(chart);
    ASSERT_TRUE(mark) << c.name << excerpt(chart);
    // Around the first and last bins' bars, clear of their neighbours'.
    EXPECT_LE(mark->first, bars[c.first_bin].first) << c.name;
    EXPECT_GE(mark->second, bars[c.last_bin].second) << c.name;
    if (c.first_bin > 0) {
      EXPECT_GE(mark->first, bars[c.first_bin - 1].second) << c.name;
    }
    if (c.last_bin + 1 < bins.count) {
      EXPECT_LE(mark->second, bars[c.last_bin + 1].first) << c.name;
    }
    EXPECT_FALSE(reproducer_mark(chart_of(page, "Hunt map, perturbation none"))) << c.name;
    EXPECT_TRUE(contains(part_of(page, "<p class=\"legend\">", "</p>"), "reproducer")) << c.name;
    // Without a command there is nothing to mark.
    summary.reproduction->reproducer.reset();
    const std::string without = render_html_report(summary, std::nullopt);
    EXPECT_FALSE(reproducer_mark(chart_of(without, "Hunt map, perturbation listener"))) << c.name;
    EXPECT_FALSE(contains(part_of(without, "<p class=\"legend\">", "</p>"), "reproducer")) << c.name;
  }
}

/// The runs the page shows as passing, by number.
std::vector<std::uint64_t> shown_passes(const std::string& page) {
  const std::regex section(R"re(<section class="run" id="run-([0-9]+)"><h3>[^<]*<span class="label-passed">)re");
  std::vector<std::uint64_t> runs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), section); it != std::sregex_iterator(); ++it)
    runs.push_back(std::stoull((*it)[1]));
  return runs;
}

// The passing runs beside the failures are the first shown failure's
// neighbours: its perturbation and delay bin (a hunt) or its perturbation
// and the nearest hook delays (a plain stress), whether they ended before
// it or after; the first to pass only where none shares its cell.
TEST(HtmlReport, ShowsPassingRunsFromTheFirstFailuresCell) {
  struct Run {
    bool failed;
    Perturbation perturbation;
    int delay_us;
  };
  struct Case {
    const char* name;
    bool hunt;
    std::vector<Run> runs;  ///< Numbered in this order.
    std::vector<std::uint64_t> shown;
    std::string choice;
  };
  const auto pass = [](Perturbation p, int delay) { return Run{false, p, delay}; };
  const auto fail = [](Perturbation p, int delay) { return Run{true, p, delay}; };
  constexpr Perturbation none = Perturbation::none, listener = Perturbation::listener, hook = Perturbation::hook;
  const Case cases[] = {
      {"a plain stress: the nearest delays at its perturbation",
       false,
       {pass(none, 7000), pass(listener, 1000), pass(listener, 20000), pass(listener, 7200), fail(listener, 7000),
        pass(none, 7000), pass(listener, 9000), pass(listener, 6900), pass(listener, 15000), fail(listener, 1000)},
       {3, 6, 7},
       "From run-0004's cell: perturbation listener, the hook delays nearest its 7 ms"},
      {"a hunt: its bin at its perturbation",
       true,
       {pass(listener, 7000), pass(none, 7000), pass(listener, 5900), fail(listener, 6500), pass(listener, 8100),
        pass(listener, 7900), pass(hook, 7000)},
       {0, 5},
       "From run-0003's cell: perturbation listener, hook delay 6..8 ms"},
      {"no pass shares its cell",
       false,
       {pass(none, 1000), pass(none, 2000), pass(none, 3000), pass(none, 4000), fail(listener, 7000), pass(none, 7000)},
       {0, 1, 2},
       "No passing run shares run-0004's cell"},
      {"no failure",
       false,
       {pass(none, 1000), pass(none, 2000), pass(none, 3000), pass(none, 4000)},
       {0, 1, 2},
       "The first to pass"},
  };
  for (const Case& c : cases) {
    PrivateDir dir;
    const fs::path page_path = dir.path() / "page.html";
    StressPlan plan;
    plan.tool = "/opt/zarn";
    plan.runs = c.runs.size();
    plan.delay_min = std::chrono::microseconds(0);
    plan.delay_max = std::chrono::microseconds(20'000);
    plan.perturbations = {none, listener, hook};
    if (c.hunt) plan.hunt = HuntPlan{1, 10};
    StressSummary summary;
    summary.tool = plan.tool;
    summary.hook_delay_min = plan.delay_min;
    summary.hook_delay_max = plan.delay_max;
    if (c.hunt) summary.hunt = HuntMap{1, 10, {}};
    auto reporter = make_html_reporter(inspect_report_target(page_path), std::nullopt);
    reporter->on_start(StressStart{plan, std::chrono::system_clock::now(), plan.runs, "process groups", {}});
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      RaceResult result = duplicated_run(i);
      result.verdict = c.runs[i].failed ? RaceClass::duplicated : RaceClass::stream;
      result.perturbation = c.runs[i].perturbation;
      result.hook_delay = std::chrono::microseconds(c.runs[i].delay_us);
      add_result(summary, result);
      reporter->on_result(result);
    }
    reporter->on_finish(StressEnd{plan, std::chrono::system_clock::now(), summary, StressOutcome{}, false, "", ""});
    const std::string page = read_whole_file(page_path);
    EXPECT_EQ(shown_passes(page), c.shown) << c.name;
    EXPECT_TRUE(contains(part_of(page, "<p id=\"passed-choice\">", "</p>"), c.choice)) << c.name << excerpt(page);
  }
}

/// The svg of `run`'s timeline in `page`.
std::string timeline_of(const std::string& page, std::uint64_t run) {
  return part_of(page, fmt::format(R"(<svg role="img" aria-labelledby="tl-{}-t)", run_name(run)), "</svg>");
}

// One slow run squeezes no other run's timeline: each is drawn on its own
// axis, ticked at round values (1, 2 or 5 times a power of ten ms).
TEST(HtmlReport, EachTimelineHasItsOwnAxisWithRoundTicks) {
  RaceResult fast = duplicated_run(0);
  fast.timeline = {0, 1, 2, 3, 4, 5, 4.5, 8, 9};
  RaceResult slow = duplicated_run(1);
  slow.timeline = {0, 40, 50, 600, 607.25, 620, 605, 4000, 4020};
  RaceResult passed = duplicated_run(2);
  passed.verdict = RaceClass::stream;
  passed.timeline = {0, 10, 20, 30, 31.5, 32, 31, 60, 61};
  HtmlStressDetails details;
  details.failed = {html_run(fast), html_run(slow)};
  details.passed = {html_run(passed)};
  const std::string page = render_html_report(summary_of({fast, slow, passed}), details);
  struct Case {
    std::uint64_t run;
    double widest;  ///< The most its axis may span, ms: its own race's, with a margin.
  };
  for (const Case& c : {Case{0, 10}, Case{1, 5000}, Case{2, 50}}) {
    const std::string svg = timeline_of(page, c.run);
    ASSERT_FALSE(svg.empty()) << c.run;
    std::smatch range;
    ASSERT_TRUE(std::regex_search(svg, range, std::regex(R"re(, from (-?[0-9.]+) to (-?[0-9.]+) ms)re"))) << svg;
    const double from = std::stod(range[1]), to = std::stod(range[2]);
    EXPECT_LT(to - from, c.widest) << c.run;
    const std::regex tick(R"re(<text class="tick" x="[^"]+" y="[^"]+" text-anchor="middle">(-?[0-9.]+)</text>)re");
    std::vector<double> ticks;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it)
      ticks.push_back(std::stod((*it)[1]));
    ASSERT_GE(ticks.size(), 3u) << c.run << svg;
    EXPECT_LE(ticks.size(), 11u) << c.run;
    const double step = ticks[1] - ticks[0];
    const double mantissa = step / std::pow(10, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::abs(mantissa - 1) < 1e-6 || std::abs(mantissa - 2) < 1e-6 || std::abs(mantissa - 5) < 1e-6)
        << c.run << ": a step of " << step;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_NEAR(ticks[i] / step, std::round(ticks[i] / step), 1e-6) << c.run << ": " << ticks[i];
      if (i > 0) {
        EXPECT_NEAR(ticks[i] - ticks[i - 1], step, 1e-6) << c.run;
      }
      EXPECT_GE(ticks[i], from - 1e-9) << c.run;
      EXPECT_LE(ticks[i], to + 1e-9) << c.run;
    }
  }
}

// The page gives the processors the stress could use, not the machine's.
TEST(HtmlReport, SaysTheCoresTheStressMayUse) {
  PrivateDir dir;
  const fs::path page_path = dir.path() / "page.html";
  StressPlan plan;
  plan.tool = "/opt/zarn";
  plan.runs = 1;
  StressSummary summary;
  auto reporter = make_html_reporter(inspect_report_target(page_path), std::nullopt);
  // On a thread of its own held to one processor, so the test's others keep theirs.
  std::thread held([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    reporter->on_start(StressStart{plan, std::chrono::system_clock::now(), plan.runs, "process groups", {}});
  });
  held.join();
  reporter->on_finish(StressEnd{plan, std::chrono::system_clock::now(), summary, StressOutcome{}, false, "", ""});
  const std::string page = read_whole_file(page_path);
  EXPECT_TRUE(contains(page, "<tr><th scope=\"row\">Usable cores</th><td>1</td></tr>")) << excerpt(page);
}

struct StressPage {
  ProgramRun run;
  std::string page;
  json summary;
};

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
  for (int run = 0; run < 4; ++run) {
    EXPECT_TRUE(contains(stress.page, fmt::format("--only-run {}", run))) << run;
    EXPECT_TRUE(contains(stress.page, fmt::format("href=\"art/run-000{}/\"", run))) << run;
    EXPECT_TRUE(fs::is_directory(dir.path() / "art" / fmt::format("run-000{}", run))) << run;
  }
}

// A page written to a pipe lands wherever its reader puts it: the
// artifacts are linked by their absolute path, not from the pipe's folder.
TEST(HtmlStress, PageOnAPipeLinksTheArtifactsByTheirAbsolutePath) {
  PrivateDir dir;
  const fs::path artifacts = fs::canonical(dir.path()) / "art";
  ProgramRun run = run_race(dir, "both", {"--runs", "1", "--html", "/dev/stdout", "--artifacts", artifacts.string()});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_TRUE(contains(run.out, fmt::format("href=\"file://{}/run-0000/\"", percent_encoded_path(artifacts.string()))))
      << excerpt(run.out);
}

// Each failure's outputs are megabytes long; the page keeps only the
// kilobytes it shows of them, so the stress takes no more memory with it.
TEST(HtmlStress, KeepsOnlyWhatItShowsOfLargeOutputs) {
  PrivateDir dir;
  const StressPage stress = stress_page(dir, "both,stdout_flood", {"--runs", "8", "-j", "2", "--reproduce-for", "0"});
  EXPECT_EQ(stress.run.exit_code, 101) << stress.run.err;
  EXPECT_EQ(occurrences(stress.page, "<span class=\"label-failed\">FAILED</span>"), 8u);
  // The listener's 17 MiB, of which the capture keeps 16 MiB and the page 1 KiB.
  EXPECT_TRUE(std::regex_search(stress.page, std::regex(R"(\((16[0-9]{6}) bytes left out\))"))) << excerpt(stress.page);
  // Keeping every output whole would take 8 times 16 MiB more than this.
  EXPECT_LT(stress.run.max_rss_kib, kMaxProgramRssKib);
}

// One violating run over the widest delay range, its artifacts in a folder
// whose name reads as a URL.
TEST(HtmlStress, AWideDelayRangeAndAHostileArtifactsNameKeepThePageBoundedAndOffline) {
  PrivateDir dir;
  const fs::path artifacts = dir.path() / "javascript:alert(1);";
  const StressPage stress = stress_page(
      dir, "both",
      {"--runs", "1", "--hook-delay", "0..60000", "--reproduce-for", "0", "--artifacts", artifacts.string()});
  EXPECT_EQ(stress.run.exit_code, 101) << stress.run.err;
  EXPECT_LT(stress.page.size(), std::size_t{2} << 20);
  // 6001 pulses in the range; a mark at most every 40 of the chart's 690 pixels.
  EXPECT_LE(occurrences(stress.page, "<title>listener pulse:"), 18u);
  EXPECT_GE(occurrences(stress.page, "<title>listener pulse:"), 10u);
  expect_offline(stress.page);
  EXPECT_TRUE(contains(stress.page, R"(href="javascript%3Aalert%281%29%3B/run-0000/")")) << excerpt(stress.page);
  EXPECT_TRUE(fs::is_directory(artifacts / "run-0000"));
}

// An interrupted stress says so, and its record has a line for each run the
// interruption ended.
TEST(HtmlStress, AnInterruptedStressIsSaidSoAndItsRunsRecorded) {
  PrivateDir dir;
  const fs::path record = dir.path() / "runs.jsonl";
  const fs::path page = dir.path() / "page.html";
  const fs::path summary = dir.path() / "summary.json";
  RaceLaunch launch;
  // Nothing is delivered: each run waits out its delivery window.
  launch.mode = "neither";
  launch.args = {
      "--runs",        "4", "-j", "2", "--html", page.string(), "--record", record.string(), "--summary-json",
      summary.string()};
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    ASSERT_TRUE(wait_for_line_starting(dir.report(), "hook-check", exited, std::chrono::seconds(60)));
    ::kill(pid, SIGTERM);
  };
  const ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.signal, SIGTERM) << run.err;
  const std::string text = read_whole_file(page);
  EXPECT_TRUE(contains(text, "id=\"verdict\">INTERRUPTED")) << excerpt(text);
  EXPECT_TRUE(contains(text, "<title>INTERRUPTED:"));
  std::istringstream lines(read_whole_file(record));
  std::uint64_t interrupted = 0;
  for (std::string line; std::getline(lines, line);)
    if (json::parse(line)["class"] == "interrupted") ++interrupted;
  const std::uint64_t counted = json::parse(read_whole_file(summary))["counts"]["interrupted"].get<std::uint64_t>();
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(interrupted, counted);
}

TEST(HtmlStress, HuntDrawsAChartPerPerturbation) {
  PrivateDir dir;
  const StressPage stress = stress_page(dir, "exactly_once", {"--hunt", "--runs", "20", "-j", "2", "--seed", "1"});
  EXPECT_EQ(stress.run.exit_code, 0) << stress.run.err;
  expect_counts_of_summary(stress.page, stress.summary);
  expect_offline(stress.page);
  EXPECT_TRUE(contains(stress.page, "seed 1"));
  std::set<std::string> perturbations;
  for (const json& cell : stress.summary["hunt"]["cells"])
    perturbations.insert(cell["perturbation"].get<std::string>());
  ASSERT_FALSE(perturbations.empty()) << stress.summary.dump();
  for (const std::string& perturbation : perturbations)
    EXPECT_TRUE(contains(stress.page, "Hunt map, perturbation " + perturbation)) << perturbation;
  EXPECT_EQ(occurrences(stress.page, "Hunt map, perturbation"), 2 * perturbations.size())
      << "a title and a caption per chart";
}

TEST(HtmlStress, MergeDrawsTheMergedSummary) {
  PrivateDir dir;
  std::vector<std::string> shards;
  for (int shard = 0; shard < 2; ++shard) {
    const fs::path summary = dir.path() / fmt::format("shard{}.json", shard);
    RaceLaunch launch;
    launch.mode = shard == 0 ? "both" : "exactly_once";
    launch.args = {
        "--runs",        "4", "--total-shards", "2", "--shard-index", std::to_string(shard), "--summary-json",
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
  for (const ClassRow& row : kClassTable) {
    const std::string name(row.name);
    counts["counts"][name] = counts["counts"][name].get<std::uint64_t>() + other["counts"][name].get<std::uint64_t>();
  }
  EXPECT_EQ(counts["counts"]["duplicated"], 2);
  expect_counts_of_summary(text, counts);
  expect_offline(text);
  EXPECT_TRUE(contains(text, "merged summary"));
  EXPECT_EQ(occurrences(text, "<section class=\"run\""), 0u);
}

TEST(HtmlStress, MergeRefusesAPageWhereNoneCanBeWritten) {
  PrivateDir dir;
  RaceLaunch merge;
  merge.args = {"--merge", (dir.path() / "missing.json").string(), "--html", dir.path().string()};
  const ProgramRun run = run_race(merge, dir);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "--html")) << run.err;
}

/// chromium on PATH, or empty.
std::optional<fs::path> find_chromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "chromium";
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct BrowserRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs headless chromium with `args` in a process group of its own, with
/// its home and profile in `dir`; the whole group is killed afterwards, so
/// none of its helpers outlives the test.
BrowserRun run_chromium(const fs::path& chromium, const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {chromium.string(), "--headless",
                                   "--no-sandbox",    "--disable-gpu",
                                   "--no-first-run",  "--user-data-dir=" + (dir / "profile").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                  "XDG_CACHE_HOME=" + (dir / "cache").string(), "PATH=/usr/bin:/bin",
                                  "TMPDIR=" + dir.string()};
  std::vector<char*> argv_c, env_c;
  for (std::string& arg : argv) argv_c.push_back(arg.data());
  for (std::string& entry : env) env_c.push_back(entry.data());
  argv_c.push_back(nullptr);
  env_c.push_back(nullptr);
  const fs::path out = dir / "out.txt", err = dir / "err.txt";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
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
  fs::create_directories(browser_dir);

  const BrowserRun dom = run_chromium(*chromium, browser_dir,
                                      {"--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + page.string()});
  ASSERT_TRUE(WIFEXITED(dom.status) && WEXITSTATUS(dom.status) == 0) << dom.err;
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
  { std::ofstream(blank) << "<!DOCTYPE html><html><body></body></html>"; }
  const fs::path blank_shot = browser_dir / "blank.png";
  run_chromium(*chromium, browser_dir,
               {"--screenshot=" + blank_shot.string(), "--window-size=1200,2000", "file://" + blank.string()});
  const std::string blank_png = read_whole_file(blank_shot);
  ASSERT_FALSE(blank_png.empty());
  EXPECT_GT(png.size(), 5 * blank_png.size()) << "the page's screenshot is about as small as a blank one";
}

}  // namespace
