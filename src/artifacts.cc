/*
 * Turns a failed race into a folder of text files named after its run. The reporter passes over
 * results that are no failure and hands the others to write_artifacts, which makes the folder and
 * writes the report, the timeline and the captured outputs. Outputs that were cut carry a note of
 * how many bytes are gone.
 */
#include "artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fd.h"
#include "run_report.h"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, std::string_view text) { write_whole_file(path, text, 0644); }

/// The output as kept, with a note of what was not.
std::string with_note(const BoundedText& output, bool kept_from_end) {
  // The note stands where the bytes are missing: in front when the end was kept, else after the
  // text, on a new line because the cut may fall inside one.
  if (output.left_out == 0) return output.text;
  std::string note = fmt::format("({} bytes left out)\n", output.left_out);
  return kept_from_end ? note + output.text : output.text + "\n" + note;
}

}  // namespace

void write_artifacts(const fs::path& dir, const RaceResult& result) {
  // A folder that already exists is no error, and what it holds stays.
  fs::path folder = dir / run_name(result.run);
  fs::create_directories(folder);
  write_text(folder / "report.txt", run_report(result));
  write_text(folder / "timeline.txt", timeline_text(result.timeline));
  write_text(folder / "listener-stdout.txt", with_note(result.listener_out, false));
  write_text(folder / "listener-stderr.txt", with_note(result.listener_err, true));
  write_text(folder / "hook-stdout.txt", with_note(result.hook_out, false));
}

void check_artifacts_dir(const fs::path& dir) {
  fs::create_directories(dir);
  check_can_create_file_in(dir);
}

namespace {

class ArtifactsReporter : public Reporter {
 public:
  explicit ArtifactsReporter(fs::path dir) : dir_(std::move(dir)) {}

  void on_result(const RaceResult& result) override {
    if (!is_failure(result.verdict)) return;
    try {
      write_artifacts(dir_, result);
    } catch (const std::exception& error) {
      // Rethrown with the run's name in front, as the bare error need not tell which run it was.
      throw std::runtime_error(fmt::format("the artifacts of {}: {}", run_name(result.run), error.what()));
    }
  }

 private:
  fs::path dir_;
};

}  // namespace

std::unique_ptr<Reporter> make_artifacts_reporter(const fs::path& dir) {
  return std::make_unique<ArtifactsReporter>(dir);
}
