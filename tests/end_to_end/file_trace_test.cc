// --explain as its users meet it: the stress header says which recorder
// the runs use and why, --explain fanotify is refused before any run where
// the program may not watch, and whatever it mounts never shows outside.
// Unprivileged runs are made as nobody (uid 65534), where the tests run as
// root.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "as_nobody.h"
#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

/// The "file trace: ..." line of a stress's header, without its label.
std::string file_trace_line(const ProgramRun& run) {
  const std::string label = "\nfile trace: ";
  std::size_t at = run.out.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return run.out.substr(at, run.out.find('\n', at) - at);
}

/// The tmpfs mounts a program made that this namespace sees.
std::vector<std::string> program_mounts() {
  std::ifstream table("/proc/self/mountinfo");
  std::vector<std::string> found;
  for (std::string line; std::getline(table, line);)
    if (line.find(" tmpfs stream_hook_race ") != std::string::npos) found.push_back(line);
  return found;
}

TEST(FileTrace, AsRootTheHeaderSaysFanotifyAndNothingIsLeftMounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify of a whole file system needs root";
  PrivateDir dir;
  ProgramRun run = run_race(dir, "exactly_once", {"--runs", "3", "-j", "3"});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  // A kernel without the reports the recorder needs says so instead.
  if (file_trace_line(run) != "fanotify") GTEST_SKIP() << "no fanotify here: " << file_trace_line(run);
  EXPECT_EQ(program_mounts(), std::vector<std::string>{});
  EXPECT_EQ(run.commands.size(), 12u);
}

TEST(FileTrace, ExplainOffSaysSoAndChangesNothing) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "exactly_once", {"--runs", "1", "--explain", "off"});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_EQ(file_trace_line(run), "off (--explain off)") << excerpt(run.out);
}

// Unprivileged, auto races as before and says why there is no trace; asked
// for fanotify, the program refuses in one line before any tool runs.
struct UnprivilegedCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* header;  ///< The file trace line; empty: no stress header.
  const char* error;   ///< What stderr begins with; empty: nothing asked.
  bool tools_run;
};

void PrintTo(const UnprivilegedCase& c, std::ostream* os) { *os << c.name; }

class Unprivileged : public testing::TestWithParam<UnprivilegedCase> {};

TEST_P(Unprivileged, SaysWhyThereIsNoTrace) {
  const UnprivilegedCase& c = GetParam();
  PrivateDir dir;
  const AsNobody nobody = as_nobody(dir);
  if (!nobody.why_not.empty()) GTEST_SKIP() << nobody.why_not;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = c.args;
  launch.wrapper = nobody.wrapper;
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, c.exit_code) << excerpt(run.out) << run.err;
  EXPECT_EQ(file_trace_line(run), c.header) << excerpt(run.out);
  if (*c.error != '\0') {
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(!run.commands.empty(), c.tools_run);
}

INSTANTIATE_TEST_SUITE_P(
    FileTrace, Unprivileged,
    testing::Values(UnprivilegedCase{"auto_stress", {"--runs", "1"}, 0, "off (needs root)", "", true},
                    UnprivilegedCase{"auto_single_run", {}, 0, "", "", true},
                    UnprivilegedCase{"fanotify_stress",
                                     {"--runs", "1", "--explain", "fanotify"},
                                     101,
                                     "",
                                     "error: --explain fanotify: needs root\n",
                                     false},
                    UnprivilegedCase{"fanotify_single_run",
                                     {"--explain", "fanotify"},
                                     101,
                                     "",
                                     "error: --explain fanotify: needs root\n",
                                     false},
                    UnprivilegedCase{"fanotify_only_run",
                                     {"--only-run", "3", "--explain", "fanotify"},
                                     101,
                                     "",
                                     "error: --explain fanotify: needs root\n",
                                     false}),
    [](const testing::TestParamInfo<UnprivilegedCase>& info) { return std::string(info.param.name); });

}  // namespace
