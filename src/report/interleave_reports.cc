#include "report/interleave_reports.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/interruption.h"
#include "text/text.h"

namespace {

constexpr std::string_view kSuite = "interleave";
constexpr std::string_view kClassname = "stream_hook_race.interleave";

std::string lines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\n";
  return text;
}

}  // namespace

RaceClass order_class(const InterleaveOrderOutcome& outcome) {
  for (RaceClass c : outcome.classes)
    if (is_failure(c)) return c;
  return outcome.classes.empty() ? RaceClass::error : outcome.classes.front();
}

std::string interleave_summary_json(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  nlohmann::json results = nlohmann::json::array();
  std::size_t failing = 0;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    nlohmann::json classes = nlohmann::json::array();
    for (RaceClass c : outcome.classes) classes.push_back(std::string(class_name(c)));
    failing += outcome.failed_once() ? 1 : 0;
    nlohmann::json result = {{"order", order_text(outcome.order)},
                             {"class", std::string(class_name(order_class(outcome)))},
                             {"classes", classes},
                             {"failed", outcome.failed_once()},
                             {"failed_every_time", outcome.failed_every_time()},
                             {"steps", outcome.steps},
                             {"seconds", outcome.seconds}};
    if (!outcome.reading.empty()) result["reading"] = outcome.reading;
    if (!outcome.message.empty()) result["message"] = outcome.message;
    results.push_back(std::move(result));
  }
  nlohmann::json document = {{"kind", std::string(kSuite)},
                             {"orders", outcomes.size()},
                             {"runs_per_order", end.runs_per_order},
                             {"failing_orders", failing},
                             {"verdict", failing == 0 ? "passed" : "failed"},
                             {"summary", end.summary},
                             {"results", results}};
  if (!end.reproduce.empty()) document["reproduce"] = end.reproduce;
  // Tool-made bytes that are not UTF-8 are replaced, not refused.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string interleave_junit(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  double seconds = 0;
  std::string cases;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    seconds += outcome.seconds;
    std::string xml = fmt::format(R"(    <testcase name="{}" classname="{}" time="{:.3f}")",
                                  xml_attribute(order_text(outcome.order)), kClassname, outcome.seconds);
    const RaceClass race_class = order_class(outcome);
    const ClassRow& row = class_row(race_class);
    if (!outcome.failed_once() || row.junit == JunitElement::none || row.junit == JunitElement::skipped) {
      cases += xml + "/>\n";
      continue;
    }
    (row.junit == JunitElement::error ? errors : failures) += 1;
    std::string body = lines(outcome.steps);
    if (!outcome.reading.empty()) body += "reading: " + outcome.reading + "\n";
    if (!outcome.message.empty()) body += outcome.message + "\n";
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
  xml += "    </properties>\n" + cases;
  xml += fmt::format("    <system-out>{}</system-out>\n  </testsuite>\n</testsuites>\n", xml_text(lines(end.summary)));
  return xml;
}

namespace {

/// A report of the whole, written at the end from every order's outcome.
class WholeReporter : public InterleaveReporter {
 public:
  using Render = std::string (*)(const std::vector<InterleaveOrderOutcome>&, const InterleaveEnd&);
  WholeReporter(const ReportTarget& target, Render render) : target_(target), render_(render) {}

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
