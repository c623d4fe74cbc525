// --explain as its users meet it: the stress header says which recorder
// the runs use and why, --explain fanotify or ptrace is refused before any
// run where the program may not use it, ptrace traces without root, and
// whatever it mounts never shows outside.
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
    testing::Values(UnprivilegedCase{"auto_stress",
                                     {"--runs", "1"},
                                     0,
                                     "off (needs root; --explain ptrace traces without it, slowly)",
                                     "",
                                     true},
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
                                     false},
                    // The program traces its tool runs itself: no root needed.
                    UnprivilegedCase{"ptrace_stress",
                                     {"--runs", "2", "-j", "2", "--explain", "ptrace"},
                                     0,
                                     "ptrace (slows the tool's file calls)",
                                     "",
                                     true},
                    UnprivilegedCase{"ptrace_single_run", {"--explain", "ptrace"}, 0, "", "", true}),
    [](const testing::TestParamInfo<UnprivilegedCase>& info) { return std::string(info.param.name); });

// Where ptrace is refused (here by a seccomp filter, as a container's
// refuses it), --explain ptrace is refused before any tool runs, in one
// line that says why; auto never tries ptrace and races as ever.
TEST(FileTrace, WherePtraceIsRefusedExplainPtraceIsRefusedBeforeAnyRun) {
  const std::vector<std::string> without_ptrace = {CHILD_HELPER, "no-ptrace"};
  // LeakSanitizer checks a program at its exit with ptrace, which the
  // wrapper's filter denies it too: in a sanitizer build it would fail there.
  const std::pair<std::string, std::string> no_leak_check = {"ASAN_OPTIONS", "detect_leaks=0"};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--runs", "1", "--explain", "ptrace"},
                                             {"--explain", "ptrace"},
                                             {"--only-run", "3", "--explain", "ptrace"}}) {
    PrivateDir dir;
    RaceLaunch launch;
    launch.mode = "exactly_once";
    launch.args = args;
    launch.wrapper = without_ptrace;
    launch.env.push_back(no_leak_check);
    ProgramRun run = run_race(launch, dir);
    EXPECT_EQ(run.exit_code, 101) << args.front() << excerpt(run.out) << run.err;
    // One line; where Yama is, its setting follows in brackets.
    EXPECT_TRUE(run.err.starts_with("error: --explain ptrace: ptrace refused: Operation not permitted")) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_TRUE(run.commands.empty()) << args.front();
  }
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = {"--runs", "1"};
  launch.wrapper = without_ptrace;
  launch.env.push_back(no_leak_check);
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_NE(file_trace_line(run), "") << excerpt(run.out);
  EXPECT_FALSE(file_trace_line(run).starts_with("ptrace")) << excerpt(run.out);
}

}  // namespace
