/*
 * Renders the outcomes of all orders into two whole documents, a JSON summary and JUnit XML, and
 * reads the JSON form back as a baseline. Both renderers only build a string; WholeReporter holds
 * one of them as a function pointer and writes its text once, when the mode finishes. The reader
 * looks up the same key names the JSON writer sets (kind, runs_per_order, results, order,
 * classes), so renaming one on either side must be done on both. A text that breaks a rule ends in
 * an exception, so no partly filled baseline is returned.
 */
#include "report/interleave_reports.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "report/summary_json.h"
#include "platform/interruption.h"
#include "text/text.h"

namespace {

using json = nlohmann::json;

// Both the 'kind' the JSON writer puts out and the one the reader demands, besides the JUnit
// suite's name: with another value here, summaries already on disk are refused as baselines.
constexpr std::string_view kSuite = "interleave";
constexpr std::string_view kClassname = "stream_hook_race.interleave";

// Ends each line with a newline, the last one too, so callers can append more text directly; an
// empty list gives an empty string.
std::string lines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\n";
  return text;
}

// Being noreturn, it lets the checks below go straight on to dereference what they have just
// tested.
[[noreturn]] void bad(std::string_view what) { throw std::runtime_error(fmt::format("bad summary: {}", what)); }

/// A whole number from 1 to kMostRunsPerOrder.
bool is_run_count(const json& value) {
  // The type test comes first: -1 parses as a signed number and 3.0 as a float, so both are
  // refused before get could convert them.
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 &&
         value.get<std::uint64_t>() <= kMostRunsPerOrder;
}

// Fills in only the order and its classes. The stored "class" and "failed" are not read, so
// whatever is judged from a baseline follows from its classes. `where` opens a quote that each
// message closes: index 2 with ".order'" appended reads 'results[2].order'.
InterleaveOrderOutcome outcome_from_json(const json& in, std::size_t index, unsigned runs) {
  const std::string where = fmt::format("'results[{}]", index);
  if (!in.is_object()) bad(where + "' must be an object");
  const auto order = in.find("order");
  if (order == in.end() || !order->is_string()) bad(where + ".order' must be an order's text");
  std::string why;
  std::optional<InterleaveOrder> parsed = parse_order(order->get<std::string>(), why);
  if (!parsed) bad(fmt::format("{}.order' {}: {}", where, order->dump(), why));
  // An order that differs from its whole form is refused, not replaced by it, so an accepted
  // outcome has exactly the order its file names.
  if (whole_order(*parsed) != *parsed)
    bad(fmt::format("{}.order' {} is not a whole order: each path's three steps are in every order run", where,
                    order->dump()));
  // The size must equal runs_per_order: with 3 there, a list of 2 classes is refused. As the
  // caller has already required at least 1, an accepted list is never empty.
  const auto classes = in.find("classes");
  if (classes == in.end() || !classes->is_array() || classes->size() != runs)
    bad(fmt::format("{}.classes' must hold one class per run ({} by 'runs_per_order')", where, runs));
  InterleaveOrderOutcome outcome;
  outcome.order = std::move(*parsed);
  // An entry that is not a string becomes an empty optional and meets the same refusal as an
  // unknown name; calling get on it would throw the JSON library's own error, without the place in
  // the file.
  for (const json& name : *classes) {
    const std::optional<RaceClass> race_class =
        name.is_string() ? class_from_name(name.get<std::string>()) : std::nullopt;
    // An interrupted run ends the mode: no summary holds one.
    if (!race_class || !is_counted(*race_class))
      bad(fmt::format("{}.classes' holds {}, which is no class an order's run ends in", where, name.dump()));
    outcome.classes.push_back(*race_class);
  }
  return outcome;
}

json changes_json(const std::vector<OrderChange>& changes) {
  // Starts as an array because a default json is null: with no changes the key then holds [] and a
  // reader can loop over it without a test.
  json list = json::array();
  for (const OrderChange& change : changes)
    list.push_back({{"order", order_text(change.order)},
                    {"before", std::string(class_name(change.before))},
                    {"now", std::string(class_name(change.now))}});
  return list;
}

// Ends up under the summary's "baseline" key, which interleave_baseline_from_text does not look
// at, so a summary that was itself judged against a baseline can still serve as the next one.
json fix_json(const InterleaveFix& fix, const std::string& path) {
  return {{"path", path},
          {"finding", std::string(interleave_fix_finding_name(fix.finding))},
          {"orders", fix.orders},
          {"failed_before", fix.failed_before},
          {"fixed", changes_json(fix.fixed)},
          {"still_failing", changes_json(fix.still_failing)},
          {"newly_failing", changes_json(fix.newly_failing)},
          {"statement", fix.lines}};
}

}  // namespace

// The checks go from the outside in, and their order matters: the kind before anything else, then
// runs_per_order, because each result's class list is measured against it.
InterleaveBaseline interleave_baseline_from_text(std::string_view text) {
  const json in = bounded_summary_json(text);
  if (!in.is_object()) bad("not a JSON object");
  const auto kind = in.find("kind");
  // A document without 'kind' but with 'version' is taken for a stress's summary, which gets a
  // message naming the option that accepts it.
  if (kind == in.end()) {
    if (in.contains("version"))
      throw std::runtime_error("a stress's summary, not an interleave summary: the stress's --baseline takes it");
    bad("no 'kind': not an interleave summary");
  }
  if (!kind->is_string() || kind->get<std::string>() != kSuite)
    bad(fmt::format("'kind' is {}, not \"{}\"", kind->dump(), kSuite));
  const auto runs = in.find("runs_per_order");
  if (runs == in.end() || !is_run_count(*runs))
    bad(fmt::format("'runs_per_order' must be a whole number from 1 to {}", kMostRunsPerOrder));
  InterleaveBaseline baseline;
  baseline.runs_per_order = runs->get<unsigned>();
  const auto results = in.find("results");
  if (results == in.end() || !results->is_array() || results->empty())
    bad("'results' must be an array of at least one order's outcome");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < results->size(); ++i) {
    InterleaveOrderOutcome outcome = outcome_from_json((*results)[i], i, baseline.runs_per_order);
    // Duplicates are found by the text of the parsed order, not by the string in the file, so two
    // spellings that parse to the same order still collide. This has to come before the outcome is
    // moved from below.
    if (!seen.insert(order_text(outcome.order)).second)
      bad(fmt::format("'results[{}].order' {} is given twice", i, json(order_text(outcome.order)).dump()));
    baseline.outcomes.push_back(std::move(outcome));
  }
  return baseline;
}

std::string interleave_summary_json(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  nlohmann::json results = nlohmann::json::array();
  std::size_t failing = 0;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    nlohmann::json classes = nlohmann::json::array();
    for (RaceClass c : outcome.classes) classes.push_back(std::string(class_name(c)));
    // An order counts once however many of its runs failed: if 2 of 20 orders had a failed run,
    // failing_orders is 2 and the verdict is "failed".
    failing += outcome.failed_once() ? 1 : 0;
    nlohmann::json result = {{"order", order_text(outcome.order)},
                             {"class", std::string(class_name(outcome.race_class()))},
                             {"classes", classes},
                             {"failed", outcome.failed_once()},
                             {"failed_every_time", outcome.failed_every_time()},
                             {"steps", outcome.steps},
                             {"seconds", outcome.seconds}};
    // Empty texts leave their key out instead of writing "", so a consumer has to test for the
    // key; the same goes for reproduce, after_fix and baseline below.
    if (!outcome.reading.empty()) result["reading"] = outcome.reading;
    if (!outcome.message.empty()) result["message"] = outcome.message;
    results.push_back(std::move(result));
  }
  // nlohmann::json keeps object keys sorted, so the file lists them alphabetically and not in the
  // order written here.
  nlohmann::json document = {{"kind", std::string(kSuite)},
                             {"orders", outcomes.size()},
                             {"runs_per_order", end.runs_per_order},
                             {"failing_orders", failing},
                             {"verdict", failing == 0 ? "passed" : "failed"},
                             {"summary", end.summary},
                             {"results", results}};
  if (!end.reproduce.empty()) document["reproduce"] = end.reproduce;
  if (!end.after_fix.empty()) document["after_fix"] = end.after_fix;
  if (end.fix) document["baseline"] = fix_json(*end.fix, end.baseline);
  // Tool-made bytes that are not UTF-8 are replaced, not refused.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The test cases are gathered in their own string first, because the suite's opening tag carries
// totals known only after the loop.
std::string interleave_junit(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  double seconds = 0;
  std::string cases;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    seconds += outcome.seconds;
    // The tag is left open on purpose: a case without a failure closes it with "/>", the others
    // with ">" and a body.
    std::string xml = fmt::format(R"(    <testcase name="{}" classname="{}" time="{:.3f}")",
                                  xml_attribute(order_text(outcome.order)), kClassname, outcome.seconds);
    const RaceClass race_class = outcome.race_class();
    const ClassRow& row = class_row(race_class);
    // A failed order whose class maps to none or skipped also gets a bare case and enters neither
    // total, so the tests attribute can exceed what the bodies show.
    if (!outcome.failed_once() || row.junit == JunitElement::none || row.junit == JunitElement::skipped) {
      cases += xml + "/>\n";
      continue;
    }
    (row.junit == JunitElement::error ? errors : failures) += 1;
    std::string body = lines(outcome.steps);
    if (!outcome.reading.empty()) body += "reading: " + outcome.reading + "\n";
    if (!outcome.message.empty()) body += outcome.message + "\n";
    // Only failure and error get this far, so two names are enough.
    const std::string_view element = row.junit == JunitElement::error ? "error" : "failure";
    cases +=
        xml + fmt::format(">\n      <{0} type=\"{1}\" message=\"{1} in {2} of {3} runs\">{4}</{0}>\n    </testcase>\n",
                          element, row.name,
                          std::count_if(outcome.classes.begin(), outcome.classes.end(),
                                        [](RaceClass c) { return is_failure(c); }),
                          outcome.classes.size(), xml_text(body));
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"0\" time=\"{:.3f}\">\n", kSuite,
      outcomes.size(), failures, errors, seconds);
  xml += fmt::format("    <properties>\n      <property name=\"runs_per_order\" value=\"{}\"/>\n", end.runs_per_order);
  if (!end.reproduce.empty())
    xml += fmt::format("      <property name=\"reproduce\" value=\"{}\"/>\n", xml_attribute(end.reproduce));
  if (!end.after_fix.empty())
    xml += fmt::format("      <property name=\"after_fix\" value=\"{}\"/>\n", xml_attribute(end.after_fix));
  // Collected while the properties element is still open: a comparison adds properties to xml and
  // its text to this output, so both must be done before the element is closed below.
  std::string out = lines(end.summary);
  if (end.fix) {
    xml += fmt::format("      <property name=\"baseline\" value=\"{}\"/>\n", xml_attribute(end.baseline));
    xml += fmt::format("      <property name=\"baseline_finding\" value=\"{}\"/>\n",
                       interleave_fix_finding_name(end.fix->finding));
    out += lines(interleave_fix_text(*end.fix));
  }
  xml += "    </properties>\n" + cases;
  xml += fmt::format("    <system-out>{}</system-out>\n  </testsuite>\n</testsuites>\n", xml_text(out));
  return xml;
}

namespace {

/// A report of the whole, written at the end from every order's outcome.
class WholeReporter : public InterleaveReporter {
 public:
  using Render = std::string (*)(const std::vector<InterleaveOrderOutcome>&, const InterleaveEnd&);
  // Keeps its own copy of the target, since the write happens only at the end of the mode.
  WholeReporter(const ReportTarget& target, Render render) : target_(target), render_(render) {}

  // The text is rendered in full before write_report is called, so a renderer that throws leaves
  // the target untouched. on_run keeps its empty default: nothing is written before this call.
  void on_finish(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) override {
    write_report(target_, render_(outcomes, end), program_interruption());
  }

 private:
  ReportTarget target_;
  Render render_;
};

}  // namespace

std::unique_ptr<InterleaveReporter> make_interleave_summary_json_reporter(const ReportTarget& target) {
  return std::make_unique<WholeReporter>(target, interleave_summary_json);
}

std::unique_ptr<InterleaveReporter> make_interleave_junit_reporter(const ReportTarget& target) {
  return std::make_unique<WholeReporter>(target, interleave_junit);
}
