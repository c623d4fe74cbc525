#include "report/junit_report.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/resources.h"
#include "platform/fd.h"
#include "platform/interruption.h"
#include "model/reproduction.h"
#include "model/stress_plan.h"
#include "platform/system_error.h"
#include "report/run_report.h"
#include "report/summary_json.h"
#include "model/statistics.h"
#include "text/text.h"

namespace {

constexpr std::string_view kPackage = "stream_hook_race";
// A CI summary line, not a log: the whole message is in the element's body.
constexpr std::size_t kMessageAttributeCap = 1024;

// The first and last kShownOutputSide bytes, and how much is missing;
// `kept_from_end` says where BoundedText left its bytes out.
std::string cut_output(const BoundedText& output, bool kept_from_end) {
  CutText cut = cut_middle(output.text, kShownOutputSide);
  const std::uint64_t left_out = cut.left_out + output.left_out;
  if (left_out == 0) return cut.head.empty() || cut.head.ends_with('\n') ? cut.head : cut.head + "\n";
  if (cut.left_out == 0 && kept_from_end) std::swap(cut.head, cut.tail);
  std::string out = cut.head;
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("({} bytes left out)\n", left_out);
  out += cut.tail;
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

std::string output_section(std::string_view title, const BoundedText& output, bool kept_from_end) {
  if (output.text.empty() && output.left_out == 0) return fmt::format("{}: (empty)\n", title);
  return fmt::format("{}:\n{}", title, cut_output(output, kept_from_end));
}

std::string failure_body(const RaceResult& result, std::string_view program) {
  std::string body = result.message + "\n";
  body += compared_and_position(result.compared, result.where);
  body += why_text(result);
  body += fmt::format("agent: {}\ntoken: {}\nhook delay: {} ms\nperturbation: {}\nstream count: {}\nhook count: {}\n",
                      result.agent, result.token, millisecond_text(result.hook_delay),
                      perturbation_name(result.perturbation), result.stream_count, result.hook_count);
  body += output_section("listener stdout", result.listener_out, false);
  body += output_section("listener stderr", result.listener_err, true);
  body += output_section("hook stdout", result.hook_out, false);
  body += "timeline:\n" + timeline_text(result.timeline);
  body += "rerun its settings: " + rerun_command(result, program) + "\n";
  return body;
}

std::string message_attribute(const RaceResult& result) {
  std::string_view line = result.message;
  line = line.substr(0, line.find('\n'));
  if (line.size() > kMessageAttributeCap) return std::string(head_of(line, kMessageAttributeCap)) + "...";
  return std::string(line);
}

std::string_view element_name(JunitElement element) {
  switch (element) {
    case JunitElement::failure: return "failure";
    case JunitElement::error: return "error";
    case JunitElement::skipped: return "skipped";
    case JunitElement::none: break;
  }
  return "";
}

std::string testcase_xml(const RaceResult& result, std::string_view program) {
  std::string xml = fmt::format(R"(    <testcase name="{}" classname="{}.{}" time="{:.3f}")", run_name(result.run),
                                kPackage, kRaceCaseName, result.seconds);
  const ClassRow& row = class_row(result.verdict);
  if (row.junit == JunitElement::none) return xml + "/>\n";
  if (row.junit == JunitElement::skipped)
    return xml + fmt::format(">\n      <skipped message=\"{}\"/>\n    </testcase>\n", row.name);
  return xml + fmt::format(">\n      <{0} type=\"{1}\" message=\"{2}\">{3}</{0}>\n    </testcase>\n",
                           element_name(row.junit), row.name, xml_attribute(message_attribute(result)),
                           xml_text(failure_body(result, program)));
}

void put(const Fd& file, std::string_view text) {
  try {
    write_all(file, text);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot write its test cases");
  }
}

/// The report as a reporter: a test case per result, the document at the end.
class JunitReporter : public Reporter {
 public:
  explicit JunitReporter(JunitWriter writer) : writer_(std::move(writer)) {}

  // A test case per run of the stress; the reproduction's runs, raced
  // after a failure on purpose, would only repeat it: its rounds and its
  // command go to the suite's output instead.
  void on_start(const StressStart& start) override { writer_.program = start.plan.program; }

  void on_result(const RaceResult& result) override {
    if (result.phase == RunPhase::main) add_testcase(writer_, result);
  }

  void on_finish(const StressEnd& end) override {
    const StressPlan& plan = end.plan;
    std::string out = end.summary_text;
    if (const std::optional<Reproduction>& reproduction = end.summary.reproduction) {
      out += "\n" + reproduction_start_text(reproduction->start, reproduction->budget);
      for (std::size_t i = 0; i < reproduction->rounds.size(); ++i)
        out += reproduction_round_text(i, reproduction->rounds[i]);
      out += reproduction_end_text(*reproduction, plan.program);
    }
    JunitSuite suite{hostname(),     end.started,      end.outcome.seconds, plan.jobs,      end.summary.runs_requested,
                     plan.duration,  plan.shard_index, plan.shard_total,    plan.delay_min, plan.delay_max,
                     std::move(out), end.report_errors};
    finish_junit(writer_, suite, program_interruption());
  }

 private:
  static std::string hostname() { return host_name().value_or("localhost"); }

  JunitWriter writer_;
};

}  // namespace

std::filesystem::path junit_spool_folder(const ReportTarget& target, const std::filesystem::path& temporary_dir) {
  switch (target.kind) {
    case ReportTargetKind::absent:
    case ReportTargetKind::regular:
      // The folder the report's own temporary goes to, checked to take new
      // files: a disk the tools fill (the temporary directory is theirs
      // too) cannot take the test cases from a report that would fit.
      return target.resolved.has_parent_path() ? target.resolved.parent_path() : std::filesystem::path(".");
    case ReportTargetKind::stream:
    case ReportTargetKind::open_descriptor:
      // No folder is the report's here: /dev, /proc/self/fd, or the folder
      // of a FIFO or of a file someone else opened, which may not take our
      // files and is no place to leave one. The document's head needs
      // totals known only at the end, so the cases must wait somewhere;
      // memory would grow with every run of a long stress, so they wait
      // where the program keeps its other passing files.
      break;
  }
  return temporary_dir;
}

JunitWriter open_junit(const ReportTarget& target, const std::filesystem::path& spool_dir) {
  JunitWriter writer;
  writer.target = target;
  writer.cases = anonymous_file(spool_dir);
  return writer;
}

void add_testcase(JunitWriter& writer, const RaceResult& result) {
  if (!writer.cases) throw std::logic_error("add_testcase on a finished JUnit report");
  put(writer.cases, testcase_xml(result, writer.program));
  ++writer.tests;
  switch (class_row(result.verdict).junit) {
    case JunitElement::failure: ++writer.failures; break;
    case JunitElement::error: ++writer.errors; break;
    case JunitElement::skipped: ++writer.skipped; break;
    case JunitElement::none: break;
  }
}

void finish_junit(JunitWriter& writer, const JunitSuite& suite, Interruption interruption) {
  if (!writer.cases) throw std::logic_error("finish_junit on a finished JUnit report");
  Fd cases = std::move(writer.cases);
  ReportFile document(writer.target, interruption);

  const std::uint64_t failed = writer.failures + writer.errors;
  const std::uint64_t completed = writer.tests - writer.skipped;
  const RateInterval interval = clopper_pearson(failed, completed);
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  head += fmt::format(
      "  <testsuite name=\"{}\" id=\"0\" package=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
      "skipped=\"{}\" time=\"{:.3f}\" hostname=\"{}\" timestamp=\"{}\">\n",
      kRaceCaseName, kPackage, writer.tests, writer.failures, writer.errors, writer.skipped, suite.seconds,
      xml_attribute(suite.hostname), junit_timestamp(suite.started));
  std::vector<std::pair<std::string_view, std::string>> properties{{"jobs", fmt::format("{}", suite.jobs)}};
  if (suite.runs_requested) properties.emplace_back("runs", fmt::format("{}", *suite.runs_requested));
  if (suite.duration) properties.emplace_back("duration_ms", fmt::format("{}", suite.duration->count()));
  properties.emplace_back("shard_index", fmt::format("{}", suite.shard_index));
  properties.emplace_back("shard_total", fmt::format("{}", suite.shard_total));
  properties.emplace_back("hook_delay_min_ms", millisecond_text(suite.hook_delay_min));
  properties.emplace_back("hook_delay_max_ms", millisecond_text(suite.hook_delay_max));
  properties.emplace_back("failure_rate",
                          fmt::format("{}", completed == 0 ? 0.0 : static_cast<double>(failed) / completed));
  properties.emplace_back("failure_rate_lower_95", fmt::format("{}", interval.lower));
  properties.emplace_back("failure_rate_upper_95", fmt::format("{}", interval.upper));
  head += "    <properties>\n";
  for (const auto& [name, value] : properties)
    head += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name, value);
  head += "    </properties>\n";
  document.write(head);

  rewind_file(cases);
  std::vector<char> chunk(64 * 1024);
  try {
    while (const std::size_t got = read_some(cases, chunk)) document.write(std::string_view(chunk.data(), got));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot read its test cases back");
  }

  document.write(
      fmt::format("    <system-out>{}</system-out>\n    <system-err>{}</system-err>\n  </testsuite>\n</testsuites>\n",
                  xml_text(suite.system_out), xml_text(suite.system_err)));
  document.commit();
}

std::unique_ptr<Reporter> make_junit_reporter(const ReportTarget& target, const std::filesystem::path& temporary_dir) {
  return std::make_unique<JunitReporter>(open_junit(target, junit_spool_folder(target, temporary_dir)));
}

std::string junit_timestamp(std::chrono::system_clock::time_point time) { return utc_date_time(time, 'T'); }
