/*
 * Checks the temporary home directory that a race run gives the tool: the settings text written
 * into it, the files it starts with, where it lies and when it goes. A Sandbox owns its directory,
 * so the tests copy the path out before the object is destroyed and then look for what is left on
 * disk.
 */
#include "race/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race/failure.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Lists files and directories alike, relative to root, so a parent such as .claude is an entry of
// its own. The set makes comparison independent of the order in which the directory is read.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(entry.path(), root).string());
  return entries;
}

TEST(SettingsJson, HoldsThePathTwiceWithForwardSlashes) {
  struct Case {
    std::string tool_path;
    std::string expected;
  };
  // Backslashes become slashes before the text is escaped, so the Windows path holds no doubled
  // backslash. In the last row the input has a real tab, while the raw string expects the two
  // characters \t.
  for (const Case& c : std::vector<Case>{
           {"/opt/zarn/bin/zarn",
            R"({"env":{"ZARN":"/opt/zarn/bin/zarn","LIVE":"/opt/zarn/bin/zarn live"},"hooks":{}})"},
           {R"(C:\tools\zarn\zarn.exe)",
            R"({"env":{"ZARN":"C:/tools/zarn/zarn.exe","LIVE":"C:/tools/zarn/zarn.exe live"},"hooks":{}})"},
           // Characters JSON cannot carry bare are escaped, so the file stays JSON.
           {"/odd \"quoted\"\tpath",
            R"({"env":{"ZARN":"/odd \"quoted\"\tpath","LIVE":"/odd \"quoted\"\tpath live"},"hooks":{}})"},
       }) {
    std::string text = settings_json(c.tool_path);
    EXPECT_EQ(text, c.expected);
    // Parsing undoes the escapes, so this compares the paths as a JSON reader would see them.
    nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["hooks"], nlohmann::json::object());
    EXPECT_EQ(parsed["env"]["LIVE"], parsed["env"]["ZARN"].get<std::string>() + " live");
  }
}

TEST(SetupSandbox, SeedsOnlyTheTwoHostFiles) {
  Sandbox sandbox = setup_sandbox(R"(D:\z\zarn)");
  const fs::path& home = sandbox.path();
  ASSERT_TRUE(fs::is_directory(home));
  EXPECT_EQ(home.parent_path(), fs::temp_directory_path());
  // Equality with the full set also fails on an extra entry, not just on a missing one.
  EXPECT_EQ(tree(home), (std::set<std::string>{".claude", ".claude/settings.json", ".claude/LIVE_AGENT_IDS.json"}));
  EXPECT_EQ(read_whole_file(home / ".claude/settings.json"),
            R"({"env":{"ZARN":"D:/z/zarn","LIVE":"D:/z/zarn live"},"hooks":{}})");
  std::string ids = read_whole_file(home / ".claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
  EXPECT_EQ(ids.size(), 25u);
}

TEST(SetupSandbox, HomesAreNewAndDistinct) {
  Sandbox first = setup_sandbox("/z");
  // The first sandbox is still alive here, so the two homes exist side by side.
  Sandbox second = setup_sandbox("/z");
  EXPECT_NE(first.path(), second.path());
}

TEST(Sandbox, RemovedOnReleaseWithEverythingBelowIt) {
  fs::path home;
  {
    Sandbox sandbox = setup_sandbox("/z");
    home = sandbox.path();
    fs::create_directories(home / ".qmr/zarnery/agent");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // sandbox is released.
    std::ofstream(home / ".qmr/zarnery/agent/info.json") << "{}";
  }
  EXPECT_FALSE(fs::exists(home));
}

TEST(Sandbox, RemovedWhenTheCaseFailsLater) {
  fs::path home;
  try {
    Sandbox sandbox = setup_sandbox("/z");
    home = sandbox.path();
    // Throws CaseFailure; unwinding destroys the sandbox before the handler's body runs.
    fail("a later step failed");
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "a later step failed");
  }
  // Without this, a setup that threw before home was assigned would leave an empty path, and the
  // check below would pass without testing removal.
  ASSERT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home));
}

TEST(SetupSandbox, HomeIsAbsoluteInsideTheTemporaryDirectory) {
  Sandbox sandbox = setup_sandbox("/z");
  EXPECT_TRUE(sandbox.path().is_absolute());
  EXPECT_TRUE(temporary_directory().is_absolute());
  EXPECT_EQ(sandbox.path().parent_path(), temporary_directory());
  // Named for this process, so that its leftovers can be told apart.
  EXPECT_TRUE(sandbox.path().filename().string().starts_with("stream_hook_race." + std::to_string(::getpid()) + "."));
}

}  // namespace
