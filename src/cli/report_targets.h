// The one check of the paths a command's reports name, before anything
// runs: each a file that can take a report, no two the same file, none an
// input, none the folder a report fills, inside it or holding it. A stress,
// --merge and --interleave check theirs here. docs/options.md, "Checked
// first", says it for users.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/report_table.h"
#include "platform/report_file.h"

/// A command refused before any run: its message is the whole error line.
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The report files the options name, each checked before any tool runs.
class ReportTargets {
 public:
  /// The target of `option`'s `path`; fails naming both when it cannot take
  /// a report or another option already names the same file.
  ReportTarget take(std::string_view option, const std::filesystem::path& path);

  /// A file the program reads, which no report may name; it has been read,
  /// or is about to be, so it exists.
  void keep_input(std::string_view option, const std::filesystem::path& path);

  /// A folder the command fills (--artifacts): no report may be it, lie
  /// inside it, or hold it. Checked before the folder is made, which would
  /// otherwise take the name a report is renamed onto at the end.
  void keep_folder(std::string_view option, const std::filesystem::path& folder) const;

  /// True when a report takes the program's stdout.
  bool takes_stdout() const;

 private:
  struct Taken {
    std::string option;
    ReportTarget target;
    bool input = false;
  };
  std::vector<Taken> taken_;
};

/// A report an option asks for, its path checked.
struct CheckedReport {
  const ReportRow* row = nullptr;
  std::filesystem::path path;
  /// For a folder only its path and resolved path, both the folder as given.
  ReportTarget target;
};

/// Every report `path_of` names (a row's path, or nothing), in the table's
/// build order, each checked against `targets` (the inputs, which no report
/// may name) and the others; a folder is checked against every file and
/// made. Where a report takes stdout, the console moves to stderr. Throws
/// SetupError naming the option and the path.
std::vector<CheckedReport> check_reports(
    const std::function<std::optional<std::filesystem::path>(const ReportRow&)>& path_of, ReportTargets targets);
