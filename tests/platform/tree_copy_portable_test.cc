// The bounded copy of a tree someone else made, and the folder and file
// replacement of the artifacts folder, as every platform gives them: this
// file also runs on Windows. Links are made with std::filesystem; where the
// standard library cannot make them, the cases needing them are skipped.
#include "platform/tree_copy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tree_listing.h"

#include "platform/fd.h"

namespace {
// Named as well: built with the other platform tests in one unit, helpers of
// the same names there would clash.
namespace tree_copy_portable {

namespace fs = std::filesystem;

/// Removes `path` with everything below it, read-only entries included
/// (Windows deletes no read-only file).
void remove_tree(const fs::path& path) {
  // Takes the error of each call below, so that nothing throws during clean-up. A path that does
  // not exist is simply no directory, and remove_all then finds nothing to do.
  std::error_code ignored;
  // symlink_status looks at the link itself: a path that is a link to a directory is not walked,
  // and the permissions of what it leads to stay as they are. The iterator does not enter
  // directory links either.
  if (fs::is_directory(fs::symlink_status(path, ignored)))
    for (auto it = fs::recursive_directory_iterator(path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void write_text(const fs::path& path, const std::string& text) { write_whole_file(path, text, kReadableByAll); }

// Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as the
// empty string, so a comparison with the expected text fails instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using tree_listing::at;
using tree_listing::copied_into;
using tree_listing::listing;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A directory of the test's own with a tool's home holding `.qmr` to
/// copy, a directory outside it with a secret, and a run's folder to copy
/// into; all removed afterwards.
class TreeCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // create_directory gives false for a directory that is already there; the loop then tries
    // again with a new time stamp. So `dir_` is set only to a directory this test made itself,
    // which TearDown may remove whole.
    for (int attempt = 0; dir_.empty(); ++attempt) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      fs::path candidate = fs::temp_directory_path() / ("tree_copy_test." + name + "." + std::to_string(stamp));
      if (fs::create_directory(candidate)) dir_ = candidate;
      ASSERT_LT(attempt, 100);
    }
    // These are names so far. fresh_scene makes the folders except `qmr_`, which each case builds
    // in its own way, or leaves out.
    home_ = dir_ / "home";
    qmr_ = home_ / ".qmr";
    outside_ = dir_ / "outside";
    run_ = dir_ / "run";
    fresh_scene();
  }
  void TearDown() override { remove_tree(dir_); }

  /// Everything of the last case removed and the scene made again.
  void fresh_scene() {
    // `dir_` itself stays, and so does anything a test puts directly into it; that goes in
    // TearDown. `qmr_` goes with `home_`, being inside it.
    for (const fs::path& made : {home_, outside_, run_}) remove_tree(made);
    fs::create_directories(home_);
    fs::create_directories(outside_ / "inner");
    fs::create_directories(run_);
    // Texts found nowhere else in the scene: a copy that followed a link to here would show them
    // in its listing.
    write_text(outside_ / "secret", "not to be copied");
    write_text(outside_ / "inner" / "more", "nor this");
  }

  // Opens both folders anew, because fresh_scene may have replaced them since the last copy, and
  // closes them on return. The copy is named without the dot, which is why expected listings begin
  // at "qmr".
  CopyOutcome copy(const CopyLimits& limits = {}) {
    Fd from = open_directory(home_);
    Fd to = open_directory(run_);
    return copy_tree_at(from, ".qmr", to, "qmr", limits);
  }

  /// Whether this standard library makes links here; the reason in
  /// `links_missing_` when not.
  bool links_made_here() {
    // The target need not exist, since a dangling link is enough to try. The overload taking an
    // error code turns a refusal into a reason for the skip instead of an exception.
    std::error_code error;
    fs::create_symlink(dir_ / "target", dir_ / "probe", error);
    if (!error) {
      fs::remove(dir_ / "probe");
      return true;
    }
    links_missing_ = "std::filesystem::create_symlink fails here: " + error.message();
    return false;
  }

  fs::path dir_;
  fs::path home_;
  fs::path qmr_;
  fs::path outside_;
  fs::path run_;
  std::string links_missing_;
};

TEST_F(TreeCopyTest, CopiesAWholeTreeAsItIs) {
  // `expected` holds one line per entry, "dir path" or "file path = text". `entries` counts the
  // root as well, and `bytes` the file contents.
  struct Case {
    std::string name;
    std::function<void(const fs::path& qmr)> build;
    std::set<std::string> expected;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
  };
  // The first case has four folders (qmr, a, a/b, c) and three files, so 7 entries; "deep", "" and
  // "top" give 4 + 0 + 3 = 7 bytes. A root that is a plain file counts as one entry, and a missing
  // root as none, without being a failure.
  const std::vector<Case> cases = {
      {"nested folders, files and an empty file",
       [](const fs::path& qmr) {
         fs::create_directories(qmr / "a" / "b");
         fs::create_directories(qmr / "c");
         write_text(qmr / "a" / "b" / "deep", "deep");
         write_text(qmr / "a" / "empty", "");
         write_text(qmr / "top", "top");
       },
       {"dir qmr", "dir qmr/a", "dir qmr/a/b", "file qmr/a/b/deep = deep", "file qmr/a/empty = ", "dir qmr/c",
        "file qmr/top = top"},
       7,
       7},
      {"an empty folder", [](const fs::path& qmr) { fs::create_directories(qmr); }, {"dir qmr"}, 1, 0},
      {"a file", [](const fs::path& qmr) { write_text(qmr, "state"); }, {"file qmr = state"}, 1, 5},
      {"there is no .qmr", [](const fs::path&) {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_scene();
    c.build(qmr_);
    // Listed before the copy and compared after it: copying must leave the source as it was.
    const std::set<std::string> source_before = listing(qmr_);
    const CopyOutcome outcome = copy();
    EXPECT_EQ(copied_into(run_), c.expected);
    EXPECT_EQ(outcome.entries, c.entries);
    EXPECT_EQ(outcome.bytes, c.bytes);
    EXPECT_EQ(outcome.skipped, 0u);
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(copy_cut_note(outcome, CopyLimits{}), "");
    EXPECT_EQ(listing(qmr_), source_before);
  }
}

TEST_F(TreeCopyTest, StopsAtItsBoundsAndSaysWhich) {
  struct Case {
    std::string name;
    // In the cases below the three numbers are, in order, the most entries, the most bytes of one
    // file and the most bytes in all.
    CopyLimits limits;
    std::function<void(const fs::path& qmr)> build;
    std::set<std::string> expected;
    std::vector<std::string> note;  ///< Lines the note holds; none: no note.
  };
  // Gives a builder that writes the named files under `qmr`, making parent folders on the way, so
  // "a/1" also makes the folder a. The list is captured by value because the builder runs long
  // after this call has returned.
  auto files = [](std::vector<std::pair<std::string, std::string>> named) {
    return [named](const fs::path& qmr) {
      for (const auto& [name, text] : named) {
        fs::create_directories((qmr / name).parent_path());
        write_text(qmr / name, text);
      }
    };
  };
  const std::string a30(30, 'a'), b30(30, 'b');
  // The root counts, so a bound of 4 leaves room for three more: a, b and c in the first case; a,
  // b and a/1 in the second, where a/2 is left out. With a total of 40, a takes 30 bytes, b gets
  // the remaining 10 of its 30, and c is still made but empty. A bound that is met exactly cuts
  // nothing and gives no note.
  const std::vector<Case> cases = {
      {"more entries than the bound: the first by name",
       {4, 100, 100},
       files({{"e", "5"}, {"a", "1"}, {"d", "4"}, {"c", "3"}, {"b", "2"}}),
       {"dir qmr", "file qmr/a = 1", "file qmr/b = 2", "file qmr/c = 3"},
       {"- it stopped at 4 entries: the rest of the tree was not copied\n"}},
      {"the bound reached inside a directory",
       {4, 100, 100},
       files({{"a/1", "x"}, {"a/2", "y"}, {"b", "z"}}),
       {"dir qmr", "dir qmr/a", "file qmr/a/1 = x", "file qmr/b = z"},
       {"- it stopped at 4 entries"}},
      {"exactly as many entries as the bound",
       {3, 100, 100},
       files({{"a", "1"}, {"b", "2"}}),
       {"dir qmr", "file qmr/a = 1", "file qmr/b = 2"},
       {}},
      {"a file past its bound is cut",
       {100, 10, 100},
       files({{"big", std::string(100, 'x')}, {"small", "s"}}),
       {"dir qmr", "file qmr/big = xxxxxxxxxx", "file qmr/small = s"},
       {"- 1 file was cut at 10 bytes\n"}},
      {"a file exactly at its bound is whole",
       {100, 10, 100},
       files({{"exact", "0123456789"}}),
       {"dir qmr", "file qmr/exact = 0123456789"},
       {}},
      {"the total bound cuts one file and empties the next",
       {100, 100, 40},
       files({{"a", a30}, {"b", b30}, {"c", "c"}}),
       {"dir qmr", "file qmr/a = " + a30, "file qmr/b = bbbbbbbbbb", "file qmr/c = "},
       {"- it stopped at 40 bytes in all"}},
      {"files exactly filling the total",
       {100, 100, 60},
       files({{"a", a30}, {"b", b30}}),
       {"dir qmr", "file qmr/a = " + a30, "file qmr/b = " + b30},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_scene();
    c.build(qmr_);
    const CopyOutcome outcome = copy(c.limits);
    EXPECT_EQ(listing(run_ / "qmr"), c.expected);
    // Checked apart from the listing, so that the outcome's own counts are held to the bounds too.
    EXPECT_LE(outcome.entries, c.limits.entries);
    EXPECT_LE(outcome.bytes, c.limits.total_bytes);
    const std::string note = copy_cut_note(outcome, c.limits);
    if (c.note.empty()) {
      EXPECT_EQ(note, "");
    }
    // The note may hold more than these lines, so each is looked for as a part of it. Without
    // expected lines the loop does nothing, and the check above has required an empty note.
    for (const std::string& line : c.note) EXPECT_TRUE(contains(note, line)) << note;
  }
}

TEST_F(TreeCopyTest, KeepsLinksAsTheirTargetTextNeverAsLinks) {
  if (!links_made_here()) GTEST_SKIP() << links_missing_;
  struct Case {
    std::string name;
    std::function<void(const fs::path& qmr, const fs::path& outside)> build;
    std::set<std::string> expected;  ///< The copy's listing, "@" for the outside directory.
  };
  const std::vector<Case> cases = {
      {"the root is a link to a directory outside",
       [](const fs::path& qmr, const fs::path& outside) { fs::create_directory_symlink(outside, qmr); },
       {"file qmr.link = @"}},
      {"the root is a link to a file outside",
       [](const fs::path& qmr, const fs::path& outside) { fs::create_symlink(outside / "secret", qmr); },
       {"file qmr.link = @/secret"}},
      {"links inside lead outside, up, nowhere",
       [](const fs::path& qmr, const fs::path& outside) {
         fs::create_directories(qmr / "sub");
         write_text(qmr / "state", "kept");
         fs::create_symlink(outside / "secret", qmr / "to_file");
         fs::create_directory_symlink(outside, qmr / "to_dir");
         fs::create_symlink(outside / "missing", qmr / "dangling");
         // Seen from home/.qmr this leads to the same outside folder as `to_dir`, but the copy
         // must keep the relative text as written and not a resolved path.
         fs::create_directory_symlink("../../outside", qmr / "relative");
         // Leads back to .qmr itself: a walk that followed it would go round in the same folders.
         fs::create_directory_symlink("..", qmr / "sub" / "up");
       },
       {"dir qmr", "file qmr/state = kept", "file qmr/to_file.link = @/secret", "file qmr/to_dir.link = @",
        "file qmr/dangling.link = @/missing", "file qmr/relative.link = ../../outside", "dir qmr/sub",
        "file qmr/sub/up.link = .."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_scene();
    c.build(qmr_, outside_);
    // Shows afterwards that the copy changed nothing behind the links.
    const std::set<std::string> outside_before = listing(outside_);
    const CopyOutcome outcome = copy();
    // A live link would show as "link ...": none may be there.
    EXPECT_EQ(copied_into(run_), at(outside_, c.expected));
    // A link kept as text is a finished copy, counted neither as skipped nor as failed.
    EXPECT_EQ(outcome.skipped, 0u);
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(copy_cut_note(outcome, CopyLimits{}), "");
    EXPECT_EQ(listing(outside_), outside_before);
  }
}

TEST_F(TreeCopyTest, CopiesAndRemovesATreeDeeperThanAWindowsPathCanName) {
  // ".qmr/d/d/...": past Windows' MAX_PATH of 260 characters; made and
  // removed by the calls under test, which take no paths.
  constexpr int kDepth = 200;
  {
    // `dir` is replaced at each level, so the handles do not pile up with the depth; the block
    // closes the last ones before the copy starts.
    Fd dir = open_directory(home_);
    dir = open_folder_at(dir, ".qmr", Existing::keep);
    // Each level adds the two characters "/d", so 200 levels make 400 characters.
    for (int level = 0; level < kDepth; ++level) dir = open_folder_at(dir, "d", Existing::keep);
    Fd file = create_file_at(dir, "deepest", kReadableByAll);
    write_all(file, "bottom");
  }
  const CopyOutcome outcome = copy();
  // 200 folders named d, the root and the file "deepest" make 202 entries; "bottom" is 6 bytes.
  EXPECT_EQ(outcome.entries, kDepth + 2u);
  EXPECT_EQ(outcome.bytes, 6u);
  EXPECT_EQ(outcome.failed, 0u);
  Fd copied = open_directory(run_ / "qmr");
  // Existing::keep would also make a level the copy had missed, so arriving here proves nothing
  // yet. The proof is the text read below: without the copied file there would be no "bottom".
  for (int level = 0; level < kDepth; ++level) copied = open_folder_at(copied, "d", Existing::keep);
  // The copy of the deepest file, copied up to where a path reaches it.
  {
    Fd top = open_directory(dir_);
    EXPECT_EQ(copy_tree_at(copied, "deepest", top, "deepest", CopyLimits{}).failed, 0u);
  }
  EXPECT_EQ(read_text(dir_ / "deepest"), "bottom");
  // This handle is on the deepest folder. It is closed before the removal because Windows may hold
  // on to a folder while a handle to it is open.
  copied.close();
  for (const fs::path& folder : {home_, run_}) {
    Fd dir = open_directory(folder);
    // Removes by handle and name, so the depth is no obstacle, as it could be for the path-based
    // clean-up in TearDown.
    remove_entry_at(dir, folder == home_ ? ".qmr" : "qmr");
    EXPECT_TRUE(fs::is_empty(folder)) << folder;
  }
}

TEST_F(TreeCopyTest, WhatItsOwnerCannotWriteIsCopiedSoAndStillRemoved) {
  struct Case {
    std::string name;
    bool read_only;
  };
  for (const Case& c : {Case{"a read-only file", true}, Case{"a writable file", false}}) {
    SCOPED_TRACE(c.name);
    fresh_scene();
    fs::create_directories(qmr_);
    write_text(qmr_ / "entry", "kept");
    // The write bits are taken away after the text is written; the other order would stop the
    // write.
    if (c.read_only)
      fs::permissions(qmr_ / "entry", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    const CopyOutcome outcome = copy();
    EXPECT_EQ(outcome.failed, 0u);
    const fs::path copied = run_ / "qmr" / "entry";
    EXPECT_EQ(read_text(copied), "kept");
    const fs::perms writable = fs::status(copied).permissions() & fs::perms::owner_write;
    // Compared both ways: a read-only source must give a read-only copy, and a writable source
    // must not.
    EXPECT_EQ(writable == fs::perms::none, c.read_only);
    Fd run = open_directory(run_);
    // The copy is still read-only at this point, and its removal must cope with that.
    remove_entry_at(run, "qmr");
    EXPECT_TRUE(fs::is_empty(run_));
  }
}

/// A case of replacing entries in a run's folder: what is planted there,
/// what is done, and what the folder holds afterwards.
struct ReplaceCase {
  std::string name;
  // Runs on a fresh scene, before the run's folder is opened.
  std::function<void(const fs::path& run, const fs::path& outside)> plant;
  // Gets the open run's folder, not its path, as the calls under test do.
  std::function<void(const Fd& run)> act;
  std::set<std::string> expected;  ///< The listing of the run's folder afterwards.
  bool report_read_only = false;   ///< Whether report.txt is read-only afterwards.
};

// Gives an action for run_cases to call later, so `name` and `existing` are captured by value. The
// file it makes inside appears as "made = inside" in the expected listings.
std::function<void(const Fd&)> open_folder(const std::string& name, Existing existing) {
  return [=](const Fd& run) {
    Fd folder = open_folder_at(run, name, existing);
    // The folder it gives is the one of that name.
    Fd file = create_file_at(folder, "made", kReadableByAll);
    write_all(file, "inside");
  };
}

// Writes through the handle that creating the file gave. That works for read-only permissions as
// well, since they govern later opens and not a handle already open for writing.
std::function<void(const Fd&)> create_file(const std::string& name, fs::perms permissions) {
  return [=](const Fd& run) {
    Fd file = create_file_at(run, name, permissions);
    write_all(file, "new");
  };
}

std::function<void(const Fd&)> remove_entry(const std::string& name) {
  return [=](const Fd& run) { remove_entry_at(run, name); };
}

class ReplaceTest : public TreeCopyTest {
 protected:
  // Each case starts from a fresh scene, so the cases do not depend on their order. The outside
  // folder is compared for every case, whether or not it plants a link there.
  void run_cases(const std::vector<ReplaceCase>& cases) {
    for (const ReplaceCase& c : cases) {
      SCOPED_TRACE(c.name);
      fresh_scene();
      c.plant(run_, outside_);
      const std::set<std::string> outside_before = listing(outside_);
      {
        // The block closes the run's folder, and with it the action's work is over, before
        // anything is listed.
        Fd run = open_directory(run_);
        c.act(run);
      }
      EXPECT_EQ(listing(run_), c.expected);
      EXPECT_EQ(listing(outside_), outside_before);
      // symlink_status keeps a link from passing for the file it leads to. Where a case leaves no
      // report.txt, `report_read_only` is not looked at.
      if (fs::is_regular_file(fs::symlink_status(run_ / "report.txt"))) {
        const fs::perms writable = fs::status(run_ / "report.txt").permissions() & fs::perms::owner_write;
        EXPECT_EQ(writable == fs::perms::none, c.report_read_only);
      }
    }
  }
};

TEST_F(ReplaceTest, MakingAFolderOrAFileRemovesWhatHadTheNameFirst) {
  // A folder with an old file two levels down and a read-only one at its top, next to a report:
  // emptying or replacing "qmr" has to get through both.
  auto nested = [](const fs::path& run, const fs::path&) {
    fs::create_directories(run / "qmr" / "a" / "b");
    write_text(run / "qmr" / "a" / "b" / "old", "stale");
    write_text(run / "qmr" / "locked", "stale");
    fs::permissions(run / "qmr" / "locked", fs::perms::owner_write, fs::perm_options::remove);
    write_text(run / "report.txt", "stale");
  };
  auto nested_read_only_report = [=](const fs::path& run, const fs::path& outside) {
    nested(run, outside);
    fs::permissions(run / "report.txt", fs::perms::owner_write, fs::perm_options::remove);
  };
  auto nothing = [](const fs::path&, const fs::path&) {};
  // What `nested` leaves under "qmr". report.txt is left out because the cases differ in what
  // becomes of it; `with` adds the lines of each case.
  const std::set<std::string> nested_kept = {"dir run",
                                             "dir run/qmr",
                                             "dir run/qmr/a",
                                             "dir run/qmr/a/b",
                                             "file run/qmr/a/b/old = stale",
                                             "file run/qmr/locked = stale"};
  auto with = [&](std::set<std::string> lines) {
    lines.insert(nested_kept.begin(), nested_kept.end());
    return lines;
  };
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  // On the same planted folder, Existing::keep leaves locked and a/b/old beside the new file,
  // while Existing::empty leaves the new file alone. A file in the folder's place is replaced even
  // with Existing::keep, as there are no entries to keep.
  run_cases({
      {"a missing folder is made",
       nothing,
       open_folder("qmr", Existing::keep),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside"}},
      {"a folder's entries are kept", nested, open_folder("qmr", Existing::keep),
       with({"file run/qmr/made = inside", "file run/report.txt = stale"})},
      {"a folder is emptied, read-only entries and nested folders too",
       nested,
       open_folder("qmr", Existing::empty),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside", "file run/report.txt = stale"}},
      {"a file with the folder's name is replaced",
       [](const fs::path& run, const fs::path&) { write_text(run / "qmr", "stale"); },
       open_folder("qmr", Existing::keep),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside"}},
      {"a missing file is made",
       nothing,
       create_file("report.txt", kReadableByAll),
       {"dir run", "file run/report.txt = new"}},
      {"a file is replaced", nested, create_file("report.txt", kReadableByAll), with({"file run/report.txt = new"})},
      {"a folder with entries is replaced by a file",
       nested,
       create_file("qmr", kReadableByAll),
       {"dir run", "file run/qmr = new", "file run/report.txt = stale"}},
      {"a read-only file is replaced by a read-only one, written through its handle", nested_read_only_report,
       create_file("report.txt", read_only), with({"file run/report.txt = new"}), true},
      {"a missing entry is no fault", nothing, remove_entry("qmr"), {"dir run"}},
      {"a folder is removed with everything below it",
       nested,
       remove_entry("qmr"),
       {"dir run", "file run/report.txt = stale"}},
  });
}

TEST_F(ReplaceTest, MakingAFolderOrAFileRemovesALinkThereNeverWhatItLinksTo) {
  if (!links_made_here()) GTEST_SKIP() << links_missing_;
  // The folder cases must replace the link itself: emptying through it would delete the outside
  // files, and making "made" through it would add one. Either would show when run_cases compares
  // the outside listing.
  run_cases({
      {"a folder's name links to a folder outside",
       [](const fs::path& run, const fs::path& outside) { fs::create_directory_symlink(outside, run / "qmr"); },
       open_folder("qmr", Existing::empty),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside"}},
      {"a folder's name links to a file outside",
       [](const fs::path& run, const fs::path& outside) { fs::create_symlink(outside / "secret", run / "qmr"); },
       open_folder("qmr", Existing::keep),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside"}},
      {"a file's name links to a file outside, or to nothing yet",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_symlink(outside / "secret", run / "report.txt");
         // Nothing is at outside/created yet. Creating a file through this link would make one
         // there, so the outside listing would gain a line.
         fs::create_symlink(outside / "created", run / "timeline.txt");
       },
       [](const Fd& run) {
         // create_file only builds the action, so it is called at once with `run`, doing two files
         // in one case.
         create_file("report.txt", kReadableByAll)(run);
         create_file("timeline.txt", kReadableByAll)(run);
       },
       {"dir run", "file run/report.txt = new", "file run/timeline.txt = new"}},
      {"a file's name links to a folder outside",
       [](const fs::path& run, const fs::path& outside) { fs::create_directory_symlink(outside, run / "report.txt"); },
       create_file("report.txt", kReadableByAll),
       {"dir run", "file run/report.txt = new"}},
      {"links inside a folder being emptied",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_directories(run / "qmr" / "sub");
         // Emptying goes down into sub and meets this link there; it must remove the link and not
         // walk on into the outside folder.
         fs::create_directory_symlink(outside, run / "qmr" / "sub" / "out");
         fs::create_symlink(outside / "secret", run / "qmr" / "secret");
       },
       open_folder("qmr", Existing::empty),
       {"dir run", "dir run/qmr", "file run/qmr/made = inside"}},
      {"a link to a folder outside is removed as itself",
       [](const fs::path& run, const fs::path& outside) { fs::create_directory_symlink(outside, run / "qmr"); },
       remove_entry("qmr"),
       {"dir run"}},
  });
}

}  // namespace tree_copy_portable
}  // namespace
