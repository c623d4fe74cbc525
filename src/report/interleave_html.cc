/*
 * Builds the HTML page of a finished set of orders as one string and writes it at the end. The
 * renderer counts the failing orders, then appends the verdict, the summary lines, the reproducing
 * command, the settings, a grid with a cell per order and a section per failing order. An order's
 * number is its place in the outcomes counted from one, and it ties together the grid's link, the
 * section's anchor and the artifacts folder. The reporter at the end only holds the target and the
 * details until the outcomes arrive, then renders and writes.
 */
#include "report/interleave_html.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/interruption.h"
#include "report/html_page.h"
#include "report/interleave_artifacts.h"
#include "report/interleave_console.h"
#include "text/text.h"

namespace {

constexpr std::string_view kStyle = R"(
ol.grid{list-style:none;padding:0;display:grid;grid-template-columns:repeat(auto-fill,minmax(24em,1fr));gap:.4em}
ol.grid li{border:1px solid #bbb;border-left-width:.7em;padding:.2em .5em}
ol.grid code{font-size:.8em;word-break:break-all}
section.order{border-top:1px solid #ccc;margin-top:1em;padding-top:.5em}
table.lanes td{font-family:monospace;font-size:.85em;min-width:14em}
table.lanes td.not-made{color:#555;font-style:italic}
)";

/// How much of the start and of the end of a message the page shows.
constexpr std::size_t kMessageSide = 1024;

// Both the grid's links and the sections' ids come from here, so a link and its target cannot
// drift apart.
std::string anchor_of(std::size_t number) { return fmt::format("order-{:02}", number); }

// Counts runs, not orders: classes holds one entry per run of this order.
std::size_t failed_runs(const InterleaveOrderOutcome& outcome) {
  return static_cast<std::size_t>(
      std::count_if(outcome.classes.begin(), outcome.classes.end(), [](RaceClass c) { return is_failure(c); }));
}

std::string grid(const std::vector<InterleaveOrderOutcome>& outcomes) {
  std::string text = "<ol class=\"grid\" id=\"grid\">\n";
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const InterleaveOrderOutcome& outcome = outcomes[i];
    const RaceClass race_class = outcome.race_class();
    // Escaped once here because the cell uses it twice, in an attribute and as its visible text.
    const std::string order = html_escape(order_text(outcome.order));
    // Only an order that failed gets a section further down, so only its number is a link; a
    // passing order's number stays plain text rather than point at nothing.
    const std::string number =
        outcome.failed_once() ? fmt::format("<a href=\"#{}\">{}</a>", anchor_of(i + 1), i + 1) : std::to_string(i + 1);
    // Left empty for a single run, where the class already says it all. An order that failed in 2
    // of its 3 runs reads " in 2 of 3 runs".
    const std::string runs = outcome.classes.size() > 1
                                 ? fmt::format(" in {} of {} runs", failed_runs(outcome), outcome.classes.size())
                                 : "";
    text += fmt::format(
        "<li class=\"cell\" data-order=\"{0}\" data-class=\"{1}\" style=\"border-left-color:{2}\">{3}{4} "
        "<span class=\"{5}\">{1}</span>{6}<br/><code>{0}</code></li>\n",
        order, class_name(race_class), class_row(race_class).look.colour, html_class_swatch(race_class), number,
        outcome.failed_once() ? "label-failed" : "label-passed", outcome.failed_once() ? runs : "");
  }
  return text + "</ol>\n";
}

std::string_view lane_name(InterleavePath path) {
  switch (path) {
    case InterleavePath::listener: return "listener";
    case InterleavePath::hook_check: return "hook check";
    case InterleavePath::send: return "send (held)";
  }
  // Reached only by a value outside the cases above; it keeps a return on every path.
  return "listener";
}

/// The lanes an order's steps fall in, left to right: the send's only where it is held.
std::vector<InterleavePath> lanes_of(const InterleaveOrder& order) {
  // The send's lane stands between the other two; leaving it out where the send is not held avoids
  // a column that would stay empty.
  if (holds_send(order)) return {InterleavePath::listener, InterleavePath::send, InterleavePath::hook_check};
  return {InterleavePath::listener, InterleavePath::hook_check};
}

/// The first failed run's steps, a row each in release order, each in its path's lane.
std::string lanes_table(const InterleaveOrderOutcome& outcome) {
  // The header and every row walk this same list, which keeps the cells under their headings.
  const std::vector<InterleavePath> lanes = lanes_of(outcome.order);
  std::string text = fmt::format("<table class=\"lanes\" data-order=\"{}\"><tr><th scope=\"col\">Step</th>",
                                 html_escape(order_text(outcome.order)));
  for (InterleavePath lane : lanes) text += fmt::format("<th scope=\"col\">{}</th>", lane_name(lane));
  text += "</tr>\n";
  for (std::size_t i = 0; i < outcome.failed_steps.size(); ++i) {
    const HappenedStep& step = outcome.failed_steps[i];
    text += fmt::format("<tr data-step=\"{}\" data-made=\"{}\"><td class=\"n\">{}</td>", step_text(step.step),
                        step.made ? "true" : "false", i + 1);
    for (InterleavePath lane : lanes) {
      // Each other lane still gets an empty cell, or the step's text would slide into the wrong
      // column. With three lanes, a hook check step gives two empty cells and then its own.
      if (lane != step.step.path) {
        text += "<td></td>";
        continue;
      }
      text += fmt::format("<td class=\"{}\">{}: {}{}</td>", step.made ? "made" : "not-made", step_name(step.step.step),
                          step.made ? "" : "not made: ", html_escape(step.what));
    }
    text += "</tr>\n";
  }
  return text + "</table>\n";
}

std::string order_section(const InterleaveOrderOutcome& outcome, std::size_t number, std::size_t orders,
                          const InterleaveHtmlDetails& details) {
  // The heading shows the order's class, while the steps, reading and message below come from its
  // first failed run.
  const RaceClass race_class = outcome.race_class();
  std::string text = fmt::format(
      "<section class=\"order\" id=\"{}\"><h3>Order {}/{}: <span class=\"label-failed\">{}</span> in {} of {} "
      "runs</h3>\n<p><code>{}</code></p>\n",
      anchor_of(number), number, orders, class_name(race_class), failed_runs(outcome), outcome.classes.size(),
      html_escape(order_text(outcome.order)));
  text += fmt::format("<p>Run {}'s steps in the order they were released:</p>\n", outcome.first_failed_run());
  text += lanes_table(outcome);
  if (!outcome.failed_free_calls.empty()) {
    std::string calls;
    // Passing no steps yields just the "free" lines, in the console's wording.
    for (const std::string& line : interleave_step_lines({}, outcome.failed_free_calls)) calls += line + "\n";
    text += "<p>Calls on the message outside the order:</p><pre>" + html_escape(calls) + "</pre>\n";
  }
  if (!outcome.reading.empty()) text += "<p class=\"why\">Reading: " + html_escape(outcome.reading) + "</p>\n";
  // Cut before escaping, so that the limit applies to the message itself and the cut cannot split
  // an entity such as &lt; in two.
  if (!outcome.message.empty())
    text += "<p>Message:</p><pre>" + html_escape(cut_text(outcome.message, kMessageSide)) + "</pre>\n";
  if (details.artifacts_link) {
    // Must match the name the artifacts reporter gave the folder, so `number` has to equal the
    // run's order_number, and the run is the first that failed because that one surely has a
    // folder.
    const std::string folder = interleave_run_folder_name(number, outcome.first_failed_run());
    text += fmt::format("<p>Artifacts: <a href=\"{0}/{1}/\">{2}/{1}/</a></p>\n", details.artifacts_link->href, folder,
                        html_escape(details.artifacts_link->path));
  }
  return text + "</section>\n";
}

// Inserts both strings as they are: a caller with outside text escapes it first, as the tool's row
// does, and may then pass markup.
std::string row(std::string_view label, std::string_view value) {
  return fmt::format("<tr><th scope=\"row\">{}</th><td>{}</td></tr>\n", label, value);
}

}  // namespace

std::string render_interleave_html(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end,
                                   const InterleaveHtmlDetails& details) {
  // Counts orders with at least one failed run; a single one makes the whole page FAILED.
  const std::size_t failing = static_cast<std::size_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); }));
  const bool passed = failing == 0;
  std::string page = html_page_start(
      fmt::format("{}: every order of the stream and hook check race", passed ? "passed" : "FAILED"), kStyle);
  page += "<h1>Every order of the stream and hook check race</h1>\n";
  page += fmt::format(R"(<p class="verdict {}" id="verdict">{}</p>)", passed ? "passed" : "failed",
                      passed ? "PASSED: exactly once in every order"
                             : fmt::format("FAILED: {} of {} order{} failed", failing, outcomes.size(),
                                           outcomes.size() == 1 ? "" : "s"));
  page += "\n<ul id=\"summary\">\n";
  for (const std::string& line : end.summary) page += "<li>" + html_escape(line) + "</li>\n";
  page += "</ul>\n";
  // Three cases: a command when there is one to show, a sentence when orders failed but none did
  // so in every run, and nothing when all passed.
  if (!end.reproduce.empty())
    page +=
        "<p>Reproduce (it fails every time: each order that begins so failed in every run):</p>\n<pre "
        "id=\"reproduce\">" +
        html_escape(details.program + " " + end.reproduce) + "</pre>\n";
  else if (!passed)
    page += "<p id=\"reproduce\">No order failed in every one of its runs.</p>\n";
  // The sum of the runs' own times, not the time from start to end of the whole mode.
  double seconds = 0;
  for (const InterleaveOrderOutcome& outcome : outcomes) seconds += outcome.seconds;
  page += "<table class=\"settings\">\n" + row("Orders", std::to_string(outcomes.size())) +
          row("Runs per order", std::to_string(end.runs_per_order));
  // The row is dropped when no tool is named, instead of showing an empty cell.
  if (!details.tool.empty()) page += row("Tool", "<code>" + html_escape(details.tool) + "</code>");
  page += row("Wall time of the runs", fmt::format("{:.2f} s", seconds)) + "</table>\n";

  page +=
      "<h2 id=\"orders\">Orders</h2>\n<p>A cell per order tried, in the order tried, by its class (its first "
      "failed run's, else its first run's).</p>\n<p class=\"legend\">" +
      html_class_legend_items() + "</p>\n";
  page += grid(outcomes);
  page += "<h2 id=\"failing\">Failing orders</h2>\n";
  if (passed) page += "<p>None.</p>\n";
  // Passes i + 1, the number the grid gave the same order, so passing orders leave gaps: failures
  // at 2 and 6 keep those numbers.
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i].failed_once()) page += order_section(outcomes[i], i + 1, outcomes.size(), details);
  return page + html_page_end();
}

namespace {

class InterleaveHtmlReporter : public InterleaveReporter {
 public:
  // Copies what it needs from the setup, because the page is not rendered until on_finish. The
  // artifacts path is kept apart from the details, as the link can only be made from it later.
  InterleaveHtmlReporter(const ReportTarget& target, const InterleaveReportSetup& setup)
      : target_(target), artifacts_(setup.artifacts) {
    details_.program = setup.program;
    details_.tool = setup.tool;
  }

  void on_finish(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) override {
    // Now that the folder exists, its real path is known.
    if (artifacts_)
      details_.artifacts_link = artifacts_link(target_.resolved, *artifacts_, target_.kind == ReportTargetKind::stream);
    // Comes after the link is set, since rendering reads details_; without an artifacts folder the
    // link stays empty and the sections omit their Artifacts line.
    write_report(target_, render_interleave_html(outcomes, end, details_), program_interruption());
  }

 private:
  ReportTarget target_;
  std::optional<std::filesystem::path> artifacts_;
  InterleaveHtmlDetails details_;
};

}  // namespace

std::unique_ptr<InterleaveReporter> make_interleave_html_reporter(const ReportTarget& target,
                                                                  const InterleaveReportSetup& setup) {
  return std::make_unique<InterleaveHtmlReporter>(target, setup);
}
