// The reports a stress can write, a row each: the option that asks for it,
// its lines in --help, how it is built, whether --merge serves it and how
// --interleave builds its own. The option parsers, the usage text, the
// reporters' construction and --merge all read this table, so a new report
// is its file in src/report/ and a row.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/report_file.h"
#include "report/interleave_reporter.h"
#include "report/reporter.h"

struct StressOptions;

/// The folder --artifacts names is also where the runs keep the tool's state.
inline constexpr std::string_view kArtifactsOption = "--artifacts";

/// What a report's option names.
enum class ReportPlace {
  /// A file written whole (platform/report_file.h): checked before any run,
  /// and never the same file as another report or an input.
  file,
  /// A folder the stress fills: no report file may be it, lie inside it or
  /// hold it.
  folder,
};

struct ReportRow {
  std::string_view option = {};  ///< "--junit"; it takes one value and asks for a stress.
  std::string_view value = {};   ///< What --help calls the value: "PATH", "DIR".
  /// Its description in --help: lines of at most 55 characters, each
  /// ending in '\n', shown from column 25.
  std::string_view help = {};
  ReportPlace place = ReportPlace::file;
  /// For a folder: fails with an exception unless the stress can fill it.
  void (*check_folder)(const std::filesystem::path& folder) = nullptr;
  /// The variable a stress reads when the option is not given; empty: none.
  std::string_view default_from_environment = {};
  /// It names the reports that failed before it (StressEnd::report_errors),
  /// so it is built after the other files.
  bool names_failed_reports = false;
  /// It may be given with --merge, where it is told the merged summary
  /// (Reporter::on_merged) and nothing else.
  bool serves_merge = false;
  /// The report. For a folder only the target's path and resolved path are
  /// set, both to the folder as given. May throw: the stress does not start.
  std::unique_ptr<Reporter> (*make)(const ReportTarget& target, const StressOptions& options) = nullptr;
  /// The same report of --interleave, from its outcomes; the target as for `make`. May throw: no order runs.
  std::unique_ptr<InterleaveReporter> (*make_interleave)(const ReportTarget& target,
                                                         const InterleaveReportSetup& setup) = nullptr;
};

/// Every row, in the order --help lists them.
std::span<const ReportRow> report_rows();

/// The row of `option` ("--junit"), or nullptr.
const ReportRow* find_report_row(std::string_view option);

/// The rows in the order a stress checks and builds them: the files, those
/// that name failed reports last, then the folders, each checked against
/// every file.
std::vector<const ReportRow*> report_rows_in_build_order();
