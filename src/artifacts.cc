#include "artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "process.h"
#include "run_report.h"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, std::string_view text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  write_all(file, text);
}

/// The output as kept, with a note of what was not.
std::string with_note(const BoundedText& output, bool kept_from_end) {
  if (output.left_out == 0) return output.text;
  std::string note = fmt::format("({} bytes left out)\n", output.left_out);
  return kept_from_end ? note + output.text : output.text + "\n" + note;
}

}  // namespace

void write_artifacts(const fs::path& dir, const RaceResult& result) {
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
  std::string probe = (dir / ".stream_hook_race.XXXXXX").string();
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd == -1) throw std::system_error(errno, std::generic_category(), dir.string());
  ::close(fd);
  ::unlink(probe.c_str());
}
