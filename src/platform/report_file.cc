// What of report_file.h is the same on every platform: comparing targets,
// a report's way from its start to its commit, writing a whole report and
// finding the temporaries beside a target, all on top of the platform's own
// inspect_report_target and ReportFile's calls.
#include "platform/report_file.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/report_file_internal.h"

namespace fs = std::filesystem;

namespace {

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

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

void check_folder(const fs::path& folder) {
  const FolderLook look = look_at_folder(folder);
  if (!look.error.empty())
    throw ReportPathError(fmt::format("its folder '{}' cannot be used: {}", folder.string(), look.error));
  if (!look.is_folder) throw ReportPathError(fmt::format("'{}' is not a folder", folder.string()));
  try {
    check_can_create_file_in(folder);
  } catch (const std::system_error& error) {
    throw ReportPathError(fmt::format("cannot write in '{}': {}", folder.string(), error.code().message()));
  }
}

ReportFile::ReportFile(const ReportTarget& target, Interruption interruption)
    : target_(target), interruption_(interruption) {
  switch (target_.kind) {
    case ReportTargetKind::open_descriptor: share_program_descriptor(); break;
    case ReportTargetKind::stream: open_stream(); break;
    case ReportTargetKind::absent:
    case ReportTargetKind::regular: create_temporary(); break;
  }
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : target_(std::move(other.target_)),
      interruption_(other.interruption_),
      file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})) {}

void ReportFile::write(std::string_view bytes) {
  if (!file_) throw std::logic_error("write to a report already committed");
  // The report's lines begin where the line was, not after its text.
  if (target_.shares_status_line) erase_status_line();
  write_out(bytes);
}

void ReportFile::commit() {
  if (!file_) throw std::logic_error("a report committed twice");
  if (temporary_.empty())
    close_in_place();
  else
    put_in_place();
}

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
  for (fs::directory_iterator it(folder_of(resolved), error), end; !error && it != end; it.increment(error)) {
    if (std::optional<LeftoverName> name =
            parse_leftover_name(it->path().filename().string(), stem, kReportTemporaryUniqueLength))
      found.push_back({it->path(), std::move(*name)});
  }
  return found;
}
