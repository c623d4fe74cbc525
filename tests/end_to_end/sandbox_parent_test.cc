// Where the sandbox goes: under the first non-empty of the temporary-directory
// variables (a test runner's first), made absolute; a parent that is missing fails the case.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

struct TempParent {
  const char* name;
  /// Variables for the program; "{tmp}" stands for the private TMPDIR,
  /// "{dir}" for the directory holding it.
  std::vector<std::pair<std::string, std::string>> env;
  bool run_in_dir = false;  ///< Start the program in "{dir}" (for relative paths).
};

void PrintTo(const TempParent& c, std::ostream* os) { *os << c.name; }

class SandboxParent : public testing::TestWithParam<TempParent> {};

TEST_P(SandboxParent, IsTheFirstNonEmptyVariableMadeAbsolute) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  for (auto [name, value] : GetParam().env) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"{tmp}", dir.tmpdir().string()}, {"{dir}", dir.path().string()}})
      if (auto at = value.find(from); at != std::string::npos) value.replace(at, from.size(), to);
    launch.env.emplace_back(name, value);
  }
  if (GetParam().run_in_dir) launch.cwd = dir.path();
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
  ASSERT_EQ(run.homes.size(), 1u);
  fs::path home = *run.homes.begin();
  EXPECT_TRUE(home.is_absolute()) << home;
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(fs::absolute(dir.path() / home).parent_path(), dir.tmpdir(), error)) << home;
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryDirectory, SandboxParent,
    testing::Values(TempParent{"tmpdir_first",
                               {{"TMPDIR", "{tmp}"}, {"TMP", "{dir}/no_tmp"}, {"TEMP", "{dir}/no_temp"}}},
                    TempParent{"tmp_after_empty_tmpdir", {{"TMPDIR", ""}, {"TMP", "{tmp}"}, {"TEMP", "{dir}/no_temp"}}},
                    TempParent{"temp_next", {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", "{tmp}"}, {"TEMPDIR", "{dir}/no"}}},
                    TempParent{"tempdir_last", {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", ""}, {"TEMPDIR", "{tmp}"}}},
                    TempParent{"relative_tmpdir", {{"TMPDIR", "tmp"}}, true},
                    // A test runner's own (Bazel's) before the machine's.
                    TempParent{"test_tmpdir_first", {{"TEST_TMPDIR", "{tmp}"}, {"TMPDIR", "{dir}/no_tmp"}}},
                    TempParent{"tmpdir_after_empty_test_tmpdir", {{"TEST_TMPDIR", ""}, {"TMPDIR", "{tmp}"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissingSandboxParent, FailsTheCaseNamingIt) {
  PrivateDir dir;
  fs::path missing = dir.path() / "missing";
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.env = {{"TMPDIR", missing.string()}};
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101);
  expect_failure_report(run,
                        "sandbox: cannot create a directory in '" + missing.string() + "': No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(run.commands.empty()) << "the tool was run";
}

}  // namespace
