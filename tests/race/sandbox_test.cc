#include "race/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race/failure.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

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
  EXPECT_EQ(tree(home), (std::set<std::string>{".claude", ".claude/settings.json", ".claude/LIVE_AGENT_IDS.json"}));
  EXPECT_EQ(read_whole_file(home / ".claude/settings.json"),
            R"({"env":{"ZARN":"D:/z/zarn","LIVE":"D:/z/zarn live"},"hooks":{}})");
  std::string ids = read_whole_file(home / ".claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
  EXPECT_EQ(ids.size(), 25u);
}

TEST(SetupSandbox, HomesAreNewAndDistinct) {
  Sandbox first = setup_sandbox("/z");
  Sandbox second = setup_sandbox("/z");
  EXPECT_NE(first.path(), second.path());
}

TEST(Sandbox, RemovedOnReleaseWithEverythingBelowIt) {
  fs::path home;
  {
    Sandbox sandbox = setup_sandbox("/z");
    home = sandbox.path();
    fs::create_directories(home / ".qmr/zarnery/agent");
    std::ofstream(home / ".qmr/zarnery/agent/info.json") << "{}";
  }
  EXPECT_FALSE(fs::exists(home));
}

TEST(Sandbox, RemovedWhenTheCaseFailsLater) {
  fs::path home;
  try {
    Sandbox sandbox = setup_sandbox("/z");
    home = sandbox.path();
    fail("a later step failed");
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "a later step failed");
  }
  ASSERT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home));
}

TEST(Sandbox, MovedFromOwnsNothing) {
  Sandbox first = setup_sandbox("/z");
  fs::path home = first.path();
  Sandbox second = std::move(first);
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), home);
  EXPECT_TRUE(fs::exists(home));
}

TEST(SetupSandbox, HomeIsAbsoluteInsideTheTemporaryDirectory) {
  Sandbox sandbox = setup_sandbox("/z");
  EXPECT_TRUE(sandbox.path().is_absolute());
  EXPECT_TRUE(temporary_directory().is_absolute());
  EXPECT_EQ(sandbox.path().parent_path(), temporary_directory());
  // Named for this process, so that its leftovers can be told apart.
  EXPECT_TRUE(sandbox.path().filename().string().starts_with("stream_hook_race." + std::to_string(::getpid()) + "."));
}

TEST(SandboxesLeftBehind, OnlyThisProcesssAreRemoved) {
  fs::path home;
  {
    Sandbox released = setup_sandbox("/z");
    home = released.path();
  }
  // As a process that outlived its run makes it again.
  fs::create_directories(home / "made" / "again");
  // Another program's, named the same way with another pid.
  std::string pattern =
      (temporary_directory() / ("stream_hook_race." + std::to_string(::getpid() + 1) + ".XXXXXX")).string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  Sandbox other((fs::path(pattern)));
  Sandbox kept = setup_sandbox("/z");
  fs::remove_all(kept.path());
  fs::create_symlink(other.path(), kept.path());  // a link with our name is not followed

  remove_sandboxes_left_behind();
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fs::is_directory(other.path()));
  EXPECT_TRUE(fs::is_symlink(kept.path()));
  fs::remove(kept.path());
}

TEST(UniqueName, IsPrefixPidAndNanoseconds) {
  using namespace std::chrono;
  std::string pid = std::to_string(::getpid());
  system_clock::time_point at(duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123456789)));
  EXPECT_EQ(unique_name("stream_hook_race", at), "stream_hook_race_" + pid + "_1700000000123456789");
  EXPECT_EQ(unique_name("", at), "_" + pid + "_1700000000123456789");
  EXPECT_EQ(unique_name("body", system_clock::time_point(-seconds(5))), "body_" + pid + "_0");
  EXPECT_EQ(unique_name("body", system_clock::time_point()), "body_" + pid + "_0");
}

TEST(UniqueName, DiffersOnceTheClockHasMoved) {
  std::string first = unique_name("body");
  auto later = std::chrono::system_clock::now() + std::chrono::microseconds(1);
  while (std::chrono::system_clock::now() < later) {
  }
  std::string second = unique_name("body");
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(body_\d+_\d+)")));
}

TEST(UniqueName, NeverRepeatsAcrossThreadsEvenWithinOneNanosecond) {
  std::vector<std::vector<std::string>> names(4);
  std::vector<std::thread> threads;
  for (auto& mine : names)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 20000; ++i) mine.push_back(unique_name("body"));
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& mine : names) {
    all.insert(mine.begin(), mine.end());
    // Within one thread the time field grows strictly.
    for (std::size_t i = 1; i < mine.size(); ++i)
      EXPECT_LT(std::stoull(mine[i - 1].substr(mine[i - 1].rfind('_') + 1)),
                std::stoull(mine[i].substr(mine[i].rfind('_') + 1)));
  }
  EXPECT_EQ(all.size(), 4u * 20000u);
}

}  // namespace
