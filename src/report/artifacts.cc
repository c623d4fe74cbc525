#include "report/artifacts.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/system_error.h"
#include "report/record_report.h"
#include "report/run_report.h"
#include "text/text.h"
#include "platform/tree_copy.h"

namespace fs = std::filesystem;

namespace {

/// The artifacts folder itself: the user named it, so a link in its own
/// path is theirs to make; what is below it is opened without following.
Fd open_artifacts_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return open_directory(dir);
}

void write_text_at(const Fd& folder, const fs::path& folder_path, const std::string& name, std::string_view text) {
  try {
    Fd file = create_file_at(folder, name, kReadableByAll);
    write_all(file, text);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), (folder_path / name).string());
  }
}

/// The output as kept, with a note of what was not.
std::string with_note(const BoundedText& output, bool kept_from_end) {
  if (output.left_out == 0) return output.text;
  std::string note = fmt::format("({} bytes left out)\n", output.left_out);
  return kept_from_end ? note + output.text : output.text + "\n" + note;
}

}  // namespace

void write_artifacts(const fs::path& dir, const RaceResult& result, std::string_view program) {
  write_run_folder(dir, run_name(result.run), run_report(result, program), result);
}

void write_run_folder(const fs::path& dir, const std::string& run, std::string_view report, const RaceResult& result) {
  fs::path folder_path = dir / run;
  Fd base = open_artifacts_dir(dir);
  Fd folder;
  try {
    folder = open_folder_at(base, run, Existing::keep);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), folder_path.string());
  }
  // The report as the console shows it; the outputs beside it are kept as they came.
  write_text_at(folder, folder_path, "report.txt", visible_text(report));
  write_text_at(folder, folder_path, "timeline.txt", timeline_text(result.timeline));
  // Where a recorder ran, even one whose trace is empty or incomplete.
  if (result.trace.state != TraceState::off) {
    std::string trace;
    for (const TraceEvent& event : result.trace.events) trace += json_text(trace_event_json(event)) + "\n";
    write_text_at(folder, folder_path, "trace.jsonl", trace);
  }
  write_text_at(folder, folder_path, "listener-stdout.txt", with_note(result.listener_out, false));
  write_text_at(folder, folder_path, "listener-stderr.txt", with_note(result.listener_err, true));
  write_text_at(folder, folder_path, "hook-stdout.txt", with_note(result.hook_out, false));
}

void check_artifacts_dir(const fs::path& dir) {
  fs::create_directories(dir);
  check_can_create_file_in(dir);
}
