// Throw-away directories and unique names, as every platform gives them:
// this file also runs on Windows.
#include "platform/sandbox_directory.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/// This process's pid as its sandboxes' names carry it.
std::string own_pid() {
  // Reads the pid out of a real sandbox's name, which avoids a system call that differs between
  // platforms. If the name cannot be read the result is "none", which no pid can equal.
  Sandbox probe = make_sandbox();
  const std::optional<LeftoverName> name = sandbox_owner(probe.path().filename().string());
  return name ? std::to_string(name->owner) : "none";
}

/// The last field of a unique name.
std::uint64_t nanoseconds_of(const std::string& name) { return std::stoull(name.substr(name.rfind('_') + 1)); }

TEST(UniqueName, IsPrefixPidAndNanoseconds) {
  using namespace std::chrono;
  const std::string pid = own_pid();
  ASSERT_NE(pid, "none");
  system_clock::time_point at(duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123456789)));
  const std::string at_field = "1700000000123456789";
  EXPECT_EQ(unique_name("stream_hook_race", at), "stream_hook_race_" + pid + "_" + at_field);
  // An empty prefix still leaves its underscore, so the pid and time fields keep their places.
  EXPECT_EQ(unique_name("", at), "_" + pid + "_" + at_field);
  // A time before the epoch, here five seconds, gives 0 and not a negative number. The next line
  // expects the same name, so a name made for a given time is not unique by itself.
  EXPECT_EQ(unique_name("body", system_clock::time_point(-seconds(5))), "body_" + pid + "_0");
  EXPECT_EQ(unique_name("body", system_clock::time_point()), "body_" + pid + "_0");
  EXPECT_TRUE(std::regex_match(unique_name("body"), std::regex("body_" + pid + R"(_\d+)")));
}

TEST(UniqueName, GrowsStrictlyAndNeverRepeatsAcrossThreads) {
  std::vector<std::vector<std::string>> names(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so no lock is needed. The outer vector has its full size
  // before the first thread starts, so the references stay valid.
  for (auto& mine : names)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 20000; ++i) mine.push_back(unique_name("body"));
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& mine : names) {
    // The set drops duplicates, so a name repeated anywhere would bring the total below 4 times
    // 20000, which is 80000.
    all.insert(mine.begin(), mine.end());
    // Order is checked within one thread, where the calls have a definite order, and on the
    // numbers rather than on the text.
    for (std::size_t i = 1; i < mine.size(); ++i) ASSERT_LT(nanoseconds_of(mine[i - 1]), nanoseconds_of(mine[i]));
  }
  EXPECT_EQ(all.size(), 4u * 20000u);
}

TEST(SandboxOwner, ReadsASandboxsNameAsThisProgramsAndOnlyTheNameOfOne) {
  Sandbox sandbox = make_sandbox();
  const std::string name = sandbox.path().filename().string();
  const std::optional<LeftoverName> owner = sandbox_owner(name);
  ASSERT_TRUE(owner.has_value()) << name;
  EXPECT_TRUE(made_by_this_program(*owner)) << name;
  // Rebuilding the name from its unique part must give the same text, so reading and making a name
  // stay in step.
  EXPECT_EQ(name, sandbox_name(owner->unique));
  // One character too many, one too few and one in front: the whole name must fit the pattern, not
  // just a part of it.
  EXPECT_FALSE(sandbox_owner(name + "7").has_value());
  EXPECT_FALSE(sandbox_owner(name.substr(0, name.size() - 1)).has_value());
  EXPECT_FALSE(sandbox_owner("x" + name).has_value());
}

TEST(Sandbox, IsMadeFreshInsideTheTemporaryDirectory) {
  Sandbox first = make_sandbox();
  Sandbox second = make_sandbox();
  EXPECT_NE(first.path(), second.path());
  for (const Sandbox* sandbox : {&first, &second}) {
    EXPECT_TRUE(fs::is_directory(sandbox->path()));
    EXPECT_TRUE(fs::is_empty(sandbox->path()));
    EXPECT_EQ(sandbox->path().parent_path(), temporary_directory());
  }
  EXPECT_TRUE(temporary_directory().is_absolute());
}

TEST(Sandbox, IsRemovedWithWhatWasMadeReadOnlyInside) {
  fs::path home;
  {
    // The sandbox is removed at the end of this block, so the check after it sees what its
    // destructor left.
    Sandbox sandbox = make_sandbox();
    home = sandbox.path();
    fs::create_directories(home / "locked" / "below");
    std::ofstream(home / "locked" / "below" / "kept.txt") << "text";
    std::ofstream(home / "locked" / "readonly.txt") << "text";
    std::ofstream(home / "readonly.txt") << "text";
    // Without write permission on a folder, POSIX lets an ordinary user remove nothing from it.
    // The execute bit stays, so the nested entries can still be reached.
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    for (const fs::path& entry :
         {home / "locked" / "readonly.txt", home / "readonly.txt", home / "locked" / "below", home / "locked"})
      fs::permissions(entry, read_only);
    // Shows that the permission was really taken away; otherwise the removal would prove nothing.
    ASSERT_EQ(fs::status(home / "readonly.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(home));
}

TEST(Sandbox, RemovesALinkInsideButNotWhatItLeadsTo) {
  Sandbox target = make_sandbox();
  std::ofstream(target.path() / "theirs.txt") << "text";
  fs::path home;
  {
    Sandbox sandbox = make_sandbox();
    home = sandbox.path();
    std::error_code error;
    fs::create_directory_symlink(target.path(), home / "link", error);
    // GTEST_SKIP returns from the test, so where the system refuses to make a link nothing below
    // runs.
    if (error) GTEST_SKIP() << "no directory link could be made here: " << error.message();
    ASSERT_TRUE(fs::exists(home / "link" / "theirs.txt"));
  }
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fs::exists(target.path() / "theirs.txt"));
}

#ifdef _WIN32
// Only Windows keeps a name while its file is open (the C runtime opens
// without sharing deletion); on POSIX nothing a test can make keeps a
// sandbox from being removed, root's least of all.
TEST(Sandbox, WhatCannotBeRemovedIsNamedOnStderr) {
  Sandbox sandbox = make_sandbox();
  const fs::path home = sandbox.path();
  const fs::path held = home / "held.txt";
  // Kept open across the removal, since the open file is what makes that removal fail.
  std::ofstream holder(held);
  ASSERT_TRUE(holder);
  testing::internal::CaptureStderr();
  { Sandbox released = std::move(sandbox); }
  const std::string err = testing::internal::GetCapturedStderr();
  // The file must be closed before the final remove_all, which would otherwise fail for the same
  // reason.
  holder.close();
  EXPECT_NE(err.find("the sandbox '" + home.string() + "' could not be removed"), std::string::npos) << err;
  EXPECT_NE(err.find("'" + held.string() + "'"), std::string::npos) << err;
  fs::remove_all(home);
}
#endif

TEST(Sandbox, AMovedFromSandboxRemovesNothingAndAnAssignedOneRemovesItsOwn) {
  // Starts out owning no directory, so that the first assignment has nothing to remove.
  Sandbox kept;
  fs::path home;
  {
    Sandbox moved = make_sandbox();
    home = moved.path();
    kept = std::move(moved);
    // A moved-from sandbox has an empty path, so its end at the close of this block leaves the
    // directory to `kept`.
    EXPECT_TRUE(moved.path().empty());
  }
  EXPECT_EQ(kept.path(), home);
  EXPECT_TRUE(fs::is_directory(home));

  Sandbox other = make_sandbox();
  const fs::path other_home = other.path();
  // `kept` already owns a directory, so the assignment must remove that one before taking over the
  // other; dropping the path alone would leave it on disk.
  kept = std::move(other);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(kept.path(), other_home);
  EXPECT_TRUE(fs::is_directory(other_home));
}

TEST(SandboxesLeftBehind, OnlyThisProcesssAreRemovedAndNoLinkIsFollowed) {
  fs::path home;
  {
    // Made and released just to get a name that this process gave out. No live sandbox owns that
    // name when the folder is made again below.
    Sandbox released = make_sandbox();
    home = released.path();
  }
  // As a process that outlived its run makes it again.
  fs::create_directories(home / "made" / "again");
  // Another program's, named the same way with the same pid.
  const std::optional<LeftoverName> mine = sandbox_owner(home.filename().string());
  ASSERT_TRUE(mine.has_value());
  const fs::path others =
      temporary_directory() / ("stream_hook_race." + std::to_string(mine->owner) + ".0123456789abcdef.other0");
  ASSERT_TRUE(fs::create_directory(others));
  // Handing the folder to a Sandbox has it removed when the test ends, even if a check fails
  // first.
  Sandbox other(others);
  Sandbox kept = make_sandbox();
  // Frees the name so that a link can take its place: a name of this process that now leads to
  // another program's folder.
  fs::remove(kept.path());
  std::error_code error;
  fs::create_directory_symlink(other.path(), kept.path(), error);
  const bool linked = !error;

  remove_sandboxes_left_behind();
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fs::is_directory(other.path()));
  // Where links cannot be made there is nothing to check here. Otherwise the link itself must
  // still be there, neither removed nor followed.
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(kept.path()));
    fs::remove(kept.path());
  }
}

}  // namespace
