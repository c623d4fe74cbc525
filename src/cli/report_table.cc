/*
 * Holds the table of reports and the lookups over it. Each row ties an option's name and help text
 * to the functions that build its reporter, one for a stress and one for --interleave. Parsers
 * find a row by its option, while the path checks walk the rows in build order, which differs from
 * the table's. The table is constant and lives as long as the program, so pointers and spans into
 * it stay valid.
 */
#include "cli/report_table.h"

#include <algorithm>
#include <iterator>

#include "cli/stress_options.h"
#include "platform/sandbox_directory.h"
#include "report/artifacts.h"
#include "report/artifacts_reporter.h"
#include "report/html_report.h"
#include "report/interleave_artifacts.h"
#include "report/interleave_html.h"
#include "report/interleave_record.h"
#include "report/interleave_reports.h"
#include "report/junit_report.h"
#include "report/record_report.h"
#include "report/summary_json.h"

namespace {

// The sequence here is the one report_rows() gives. A field a row leaves out keeps its default, so
// a row without `place` is a file. A folder row must set `check_folder`, since check_reports calls
// it without testing for null. The lambdas capture nothing, which is what lets them be stored as
// plain function pointers.
constexpr ReportRow kReportRows[] = {
    {.option = "--junit",
     .value = "PATH",
     .help = "write a JUnit XML report to PATH, a test case per run\n"
             "(default: $XML_OUTPUT_FILE when it is set)\n",
     .default_from_environment = "XML_OUTPUT_FILE",
     .names_failed_reports = true,
     .make =
         [](const ReportTarget& target, const StressOptions&) {
           // Its test cases wait beside the target; the temporary directory only
           // for a target without a folder of its own.
           return make_junit_reporter(target, temporary_directory());
         },
     .make_interleave = [](const ReportTarget& target,
                           const InterleaveReportSetup&) { return make_interleave_junit_reporter(target); }},
    {.option = "--summary-json",
     .value = "PATH",
     .help = "write the counts and failure rates as JSON to PATH,\n"
             "the input of --merge\n",
     .make = [](const ReportTarget& target, const StressOptions&) { return make_summary_json_reporter(target); },
     .make_interleave = [](const ReportTarget& target,
                           const InterleaveReportSetup&) { return make_interleave_summary_json_reporter(target); }},
    {.option = "--record",
     .value = "PATH",
     .help = "write a JSON line per run to PATH as it ends: class,\n"
             "delay, counts, exit codes, message and timeline, and\n"
             "for a failed run why it failed and its file trace\n",
     .make = [](const ReportTarget& target, const StressOptions&) { return make_record_reporter(target); },
     .make_interleave = [](const ReportTarget& target,
                           const InterleaveReportSetup&) { return make_interleave_record_reporter(target); }},
    {.option = "--html",
     .value = "PATH",
     .help = "write a self-contained HTML page to PATH: the verdict,\n"
             "the race-window map and the first failed runs'\n"
             "timelines (with --merge: the merged summary's page)\n",
     .serves_merge = true,
     .make =
         [](const ReportTarget& target, const StressOptions& options) {
           // The page links to the failed runs' folders.
           return make_html_reporter(target, report_path(options, kArtifactsOption));
         },
     .make_interleave =
         [](const ReportTarget& target, const InterleaveReportSetup& setup) {
           // Takes the whole setup, unlike the other rows, which need only their target.
           return make_interleave_html_reporter(target, setup);
         }},
    {.option = kArtifactsOption,
     .value = "DIR",
     .help = "keep each failed run's outputs, timeline and file\n"
             "trace under DIR\n",
     .place = ReportPlace::folder,
     .check_folder = check_artifacts_dir,
     .make = [](const ReportTarget& target, const StressOptions&) { return make_artifacts_reporter(target.path); },
     .make_interleave = [](const ReportTarget& target,
                           const InterleaveReportSetup&) { return make_interleave_artifacts_reporter(target.path); }},
};

}  // namespace

std::span<const ReportRow> report_rows() { return kReportRows; }

// Matches the exact spelling only; a caller must test for nullptr, which is how parsing tells a
// report option from other words.
const ReportRow* find_report_row(std::string_view option) {
  for (const ReportRow& row : kReportRows)
    if (row.option == option) return &row;
  return nullptr;
}

std::vector<const ReportRow*> report_rows_in_build_order() {
  std::vector<const ReportRow*> rows;
  for (const ReportRow& row : kReportRows) rows.push_back(&row);
  // Lower ranks are built first: plain files 0, files that name failed reports 1, folders 2.
  // Folders come last because each is checked against the files already taken.
  auto rank = [](const ReportRow* row) {
    return row->place == ReportPlace::folder ? 2 : row->names_failed_reports ? 1 : 0;
  };
  // The sort is stable, so rows of equal rank keep the table's sequence: --summary-json, --record,
  // --html, then --junit, then --artifacts.
  std::stable_sort(rows.begin(), rows.end(), [&](const ReportRow* a, const ReportRow* b) { return rank(a) < rank(b); });
  return rows;
}
