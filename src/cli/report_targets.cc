/*
 * Checks the paths of a command's reports against each other and against its input files, and
 * turns each conflict into a SetupError. ReportTargets remembers every file taken so far, so the
 * order of calls matters: inputs first, then report files, then folders. check_reports drives that
 * sequence through the table's build order.
 */
#include "cli/report_targets.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/console.h"

namespace fs = std::filesystem;

ReportTarget ReportTargets::take(std::string_view option, const fs::path& path) {
  ReportTarget target;
  try {
    target = inspect_report_target(path);
  } catch (const ReportPathError& error) {
    throw SetupError{fmt::format("{} {}: {}", option, path.string(), error.what())};
  }
  // Inputs are in this list too, so a report cannot name a file the command reads. The new target
  // is added only after every comparison passed.
  for (const Taken& other : taken_)
    if (same_file(target, other.target))
      throw SetupError{fmt::format("{} {}: the same file as {} {}", option, path.string(), other.option,
                                   other.target.path.string())};
  taken_.push_back({std::string(option), target, false});
  return target;
}

void ReportTargets::keep_input(std::string_view option, const fs::path& path) {
  ReportTarget input;
  input.path = path;
  input.resolved = path;
  input.identity = file_identity(path);
  taken_.push_back({std::string(option), input, true});
}

void ReportTargets::keep_folder(std::string_view option, const fs::path& folder) const {
  for (const Taken& report : taken_) {
    // An input may lie inside the folder, for example a baseline kept in the artifacts folder;
    // only report files conflict with it.
    if (report.input) continue;
    const std::string named = fmt::format("{} {}", report.option, report.target.path.string());
    switch (folder_overlap(report.target, folder)) {
      case FolderOverlap::none: break;
      case FolderOverlap::same:
        throw SetupError{fmt::format("{}: the same path as {} {}", named, option, folder.string())};
      case FolderOverlap::report_inside:
        throw SetupError{fmt::format("{}: inside the {} folder {}", named, option, folder.string())};
      case FolderOverlap::folder_inside:
        throw SetupError{fmt::format("{}: the {} folder {} would be inside it", named, option, folder.string())};
    }
  }
}

bool ReportTargets::takes_stdout() const {
  return std::any_of(taken_.begin(), taken_.end(), [](const Taken& t) { return !t.input && t.target.is_stdout; });
}

// Takes `targets` by value, so the caller's own object keeps just its inputs.
std::vector<CheckedReport> check_reports(const std::function<std::optional<fs::path>(const ReportRow&)>& path_of,
                                         ReportTargets targets) {
  std::vector<CheckedReport> checked;
  for (const ReportRow* row : report_rows_in_build_order()) {
    std::optional<fs::path> path = path_of(*row);
    if (!path) continue;
    if (row->place == ReportPlace::file) {
      checked.push_back({row, *path, targets.take(row->option, *path)});
      continue;
    }
    // Runs before check_folder, so an overlap is refused before the folder itself is touched.
    targets.keep_folder(row->option, *path);
    try {
      row->check_folder(*path);
    } catch (const std::exception& error) {
      throw SetupError{fmt::format("{} {}: {}", row->option, path->string(), error.what())};
    }
    ReportTarget folder;
    folder.path = *path;
    folder.resolved = *path;
    checked.push_back({row, *path, folder});
  }
  // Done once all paths have passed, so that console lines do not mix with a report written to
  // stdout.
  if (targets.takes_stdout()) move_console_to_stderr();
  return checked;
}
