// What of report_file.h is the same on every platform: comparing targets,
// writing a whole report and finding the temporaries beside a target, all on
// top of the platform's own inspect_report_target and ReportFile.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/report_file.h"

namespace fs = std::filesystem;

namespace {

/// The folder a report and its temporaries are in.
fs::path report_folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

/// The identity of a target, or of the file a new one would be in its
/// folder, for comparing two targets; "H/." and "H/" are "H".
fs::path comparable_path(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
  fs::path comparable = error ? fs::absolute(path).lexically_normal() : canonical.lexically_normal();
  if (!comparable.has_filename() && comparable.has_relative_path()) comparable = comparable.parent_path();
  return comparable;
}

/// True when `inner` is `outer` or lies below it, component by component.
bool starts_with_path(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

bool same_file(const ReportTarget& a, const ReportTarget& b) {
  if (a.identity && b.identity) return *a.identity == *b.identity;
  if (a.identity || b.identity) return false;
  return comparable_path(a.resolved) == comparable_path(b.resolved);
}

FolderOverlap folder_overlap(const ReportTarget& report, const fs::path& folder) {
  // A descriptor or a device is no path a folder can hold.
  if (report.kind == ReportTargetKind::open_descriptor || report.kind == ReportTargetKind::stream)
    return FolderOverlap::none;
  const fs::path file = comparable_path(report.resolved);
  const fs::path dir = comparable_path(folder);
  if (file == dir) return FolderOverlap::same;
  if (starts_with_path(file, dir)) return FolderOverlap::report_inside;
  if (starts_with_path(dir, file)) return FolderOverlap::folder_inside;
  return FolderOverlap::none;
}

void write_report(const ReportTarget& target, std::string_view text, Interruption interruption) {
  ReportFile file(target, interruption);
  file.write(text);
  file.commit();
}

std::vector<ReportTemporary> report_temporaries_beside(const fs::path& resolved) {
  std::vector<ReportTemporary> found;
  const std::string stem = resolved.filename().string() + std::string(kReportTemporaryInfix);
  std::error_code error;
  for (fs::directory_iterator it(report_folder_of(resolved), error), end; !error && it != end; it.increment(error)) {
    if (std::optional<LeftoverName> name =
            parse_leftover_name(it->path().filename().string(), stem, kReportTemporaryUniqueLength))
      found.push_back({it->path(), std::move(*name)});
  }
  return found;
}
