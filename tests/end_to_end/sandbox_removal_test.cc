// A sandbox a tool made partly read-only is still removed. Permissions do
// not hold for root, so as root the program runs as nobody (uid 65534).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

TEST(SandboxRemoval, SucceedsAfterAToolMadePartOfItReadOnly) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "readonly_dir";
  if (::geteuid() == 0) {
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "running as root and " << setpriv << " is missing";
    std::vector<std::string> as_nobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    // The program starts the tool at its absolute build path: both, and the
    // private directory, must be within nobody's reach.
    WatchedLaunch probe;
    probe.argv = as_nobody;
    probe.argv.insert(probe.argv.end(),
                      {"/bin/sh", "-c", R"(test -x "$1" && test -x "$2" && test -w "$3" && test -w "$4")", "sh",
                       RACE_PROGRAM_FAKE, FAKE_ZARN, dir.tmpdir().string(), dir.path().string()});
    WatchedExit reachable = run_watched(probe);
    if (reachable.code() != 0)
      GTEST_SKIP() << "uid 65534 cannot run " << RACE_PROGRAM_FAKE << " and " << FAKE_ZARN << " or write " << dir.path()
                   << ": " << reachable.err;
    launch.wrapper = as_nobody;
  }
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  ASSERT_TRUE(run.calls.count("poll"));
  EXPECT_NE(run.calls["poll"]["env"].value("HOME", ""), "") << "the listener never ran";
}

}  // namespace
