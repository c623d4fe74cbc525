// Report files as every platform gives them: a report lands whole or not at
// all, what a path may be, and what is left beside it. This file also runs
// on Windows; report_file_test.cc holds what needs POSIX.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/report_file.h"

// Named too: a unity build puts this file in one unit with report_file_test.cc.
namespace {
namespace portable {

namespace fs = std::filesystem;

#ifdef _WIN32
const fs::path kNullDevice = "NUL";
#else
const fs::path kNullDevice = "/dev/null";
#endif

/// A directory of the test's own in the temporary directory, removed with
/// everything in it afterwards.
class ReportFilePortable : public testing::Test {
 protected:
  // GoogleTest calls this before each test body, so the body finds `dir_` already made. The loop
  // runs on the emptiness of `dir_`: one successful creation sets it and ends the loop. If a
  // directory of the candidate's name exists already, the next pass tries again with a fresh clock
  // reading, and a pass with `attempt` at 100 fails the test instead of looping on.
  void SetUp() override {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name holds a slash, as in "SayWhyAndTouchNothing/empty". Left in, it
    // would name a subdirectory of a folder that does not exist, and create_directory would throw.
    std::replace(name.begin(), name.end(), '/', '.');
    for (int attempt = 0; dir_.empty(); ++attempt) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      fs::path candidate = fs::temp_directory_path() / ("report_file_test." + name + "." + std::to_string(stamp));
      // create_directory returns false for a directory that is already there and throws on a real
      // error, so `dir_` is set just when this call made the directory. TearDown deletes `dir_`
      // with its contents, so it must never name a directory someone else made.
      if (fs::create_directory(candidate)) dir_ = candidate;
      ASSERT_LT(attempt, 100);
    }
  }
  void TearDown() override {
    // The overload taking an error code keeps a failed removal from throwing out of TearDown and
    // failing a test whose own checks passed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  /// The names in the test's directory.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. Sorting lets callers compare two listings, or a
    // listing with a literal vector, by plain equality.
    std::sort(found.begin(), found.end());
    return found;
  }

  // Empty until SetUp has made the directory.
  fs::path dir_;
};

// A file that cannot be opened reads as an empty string, so a check that must tell a missing file
// from an empty one needs fs::exists as well. Binary mode keeps "\r\n" as two bytes on Windows
// too.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file is truncated first.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/// A report path made ready in the test's directory: what it held before
/// (nothing when it did not exist).
struct LandingCase {
  const char* name;
  // No value and an empty string are different cases: with no value the test creates no file, with
  // "" it creates one of zero bytes, which must be found to be `regular`.
  std::optional<std::string> before;
  ReportTargetKind kind;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// in place of the object's raw bytes.
void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second testing::Test base.
class ReportLanding : public ReportFilePortable, public testing::WithParamInterface<LandingCase> {};

// A reader sees the old report or the new one, whole, never a part: until
// the commit the target is as it was, and afterwards it is all of the new.
TEST_P(ReportLanding, TargetIsAsItWasUntilTheCommitThenTheWholeReport) {
  const fs::path path = dir_ / "report.xml";
  if (GetParam().before) write_file(path, *GetParam().before);
  const ReportTarget target = inspect_report_target(path);
  EXPECT_EQ(target.kind, GetParam().kind);
  {
    ReportFile file(target, Interruption{});
    file.write("the whole ");
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 6 letters, the zero, "\r" and "\n" make 9. With the 10 bytes of "the whole " before it, the
    // file read back below must have 19.
    file.write(std::string("report\0\r\n", 9));
    // Both writes are done but not committed, so this is the moment at which a writer working
    // directly on the target would show: the old text would be changed, or the absent file would
    // exist.
    if (GetParam().before)
      EXPECT_EQ(read_file(path), *GetParam().before);
    else
      EXPECT_FALSE(fs::exists(path));
    file.commit();
  }
  EXPECT_EQ(read_file(path), std::string("the whole report\0\r\n", 19));
  EXPECT_EQ(names(), std::vector<std::string>{"report.xml"});
  EXPECT_TRUE(report_temporaries_beside(target.resolved).empty());
}

INSTANTIATE_TEST_SUITE_P(ReportFile, ReportLanding,
                         testing::Values(LandingCase{"absent", std::nullopt, ReportTargetKind::absent},
                                         LandingCase{"longer_report", "an old report, longer than the new one\n",
                                                     ReportTargetKind::regular},
                                         LandingCase{"empty_file", "", ReportTargetKind::regular}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportFilePortable, AbandonedReportLeavesTheTargetAsItWasAndNoTemporary) {
  const fs::path path = dir_ / "summary.json";
  write_file(path, "old");
  {
    // The block ends without a commit, so the checks after it see what the destructor of an
    // uncommitted ReportFile leaves behind.
    ReportFile file(inspect_report_target(path), Interruption{});
    file.write("new and unfinished");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"summary.json"});
}

TEST_F(ReportFilePortable, AbandonedReportToANewPathLeavesNothing) {
  {
    ReportFile file(inspect_report_target(dir_ / "new.json"), Interruption{});
    file.write("unfinished");
  }
  EXPECT_TRUE(names().empty());
}

// As a rename replaces a file whatever its mode; the file stays one
// nobody may write.
TEST_F(ReportFilePortable, ReadOnlyTargetIsReplacedAndStaysReadOnly) {
  const fs::path path = dir_ / "summary.json";
  write_file(path, "old");
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(path, read_only);
  // The error is kept and checked later, so that a failed write does not leave the test before the
  // permissions are restored.
  std::error_code error;
  try {
    write_report(inspect_report_target(path), "new", Interruption{});
  } catch (const std::system_error& thrown) {
    error = thrown.code();
  }
  // Read before the owner's write permission is added back, since the check on `after` is about
  // the mode the replacement left.
  const fs::perms after = fs::status(path).permissions();
  // Writable again, so that the folder can be removed on every platform.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(after & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(names(), std::vector<std::string>{"summary.json"});
}

/// A path to inspect, made in the test's directory, and what it is found to be.
struct KindCase {
  const char* name;
  // A function and not a path, because the cases are built when the suite is instantiated, before
  // a test directory exists. The test body calls it with `dir_`.
  std::function<fs::path(const fs::path& dir)> make;
  ReportTargetKind kind;
  /// Whether it has an identity; nothing where platforms differ (a device).
  std::optional<bool> has_identity;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class InspectedKinds : public ReportFilePortable, public testing::WithParamInterface<KindCase> {};

TEST_P(InspectedKinds, AreFoundWithoutTouchingThePath) {
  const fs::path path = GetParam().make(dir_);
  // Listed after `make` has run, so a file the case itself creates counts as already there, and a
  // difference later can come from the inspection alone.
  const std::vector<std::string> before = names();
  const ReportTarget target = inspect_report_target(path);
  EXPECT_EQ(target.kind, GetParam().kind);
  EXPECT_EQ(target.path, path);
  if (GetParam().has_identity) {
    EXPECT_EQ(target.identity.has_value(), *GetParam().has_identity);
  }
  if (target.identity) {
    EXPECT_EQ(target.identity, file_identity(path));
  }
  // The null device mixes nothing up with stdout; the files here are nobody's output.
  EXPECT_FALSE(target.is_stdout);
  EXPECT_EQ(names(), before);
}

INSTANTIATE_TEST_SUITE_P(ReportFile, InspectedKinds,
                         testing::Values(KindCase{"absent", [](const fs::path& d) { return d / "new.xml"; },
                                                  ReportTargetKind::absent, false},
                                         KindCase{"regular",
                                                  [](const fs::path& d) {
                                                    write_file(d / "old.xml", "old");
                                                    return d / "old.xml";
                                                  },
                                                  ReportTargetKind::regular, true},
                                         KindCase{"null_device", [](const fs::path&) { return kNullDevice; },
                                                  ReportTargetKind::stream, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportFilePortable, RegularTargetResolvesToTheFileItself) {
  write_file(dir_ / "old.xml", "old");
  // The "." makes the given path differ in spelling from the plain one. The check therefore
  // compares file identities, not path text, and leaves the exact spelling of `resolved` open.
  const ReportTarget target = inspect_report_target(dir_ / "." / "old.xml");
  EXPECT_EQ(file_identity(target.resolved), file_identity(dir_ / "old.xml"));
  EXPECT_TRUE(target.resolved.is_absolute()) << target.resolved;
}

TEST_F(ReportFilePortable, NullDeviceTakesAReportInPlace) {
  write_report(inspect_report_target(kNullDevice), std::string(1 << 16, 'x'), Interruption{});
  EXPECT_TRUE(names().empty());
}

/// A path that cannot take a report, and the words of the refusal.
struct RefusalCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  // Built from the directory because the refusal for a missing folder quotes that folder's full
  // path, which differs from run to run.
  std::function<std::string(const fs::path& dir)> reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class InspectedRefusals : public ReportFilePortable, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InspectedRefusals, SayWhyAndTouchNothing) {
  const fs::path path = GetParam().make(dir_);
  const std::vector<std::string> before = names();
  try {
    inspect_report_target(path);
    // A non-fatal failure, so the listing is still compared when a path is wrongly accepted.
    ADD_FAILURE() << "accepted " << path;
  } catch (const ReportPathError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().reason(dir_));
  }
  EXPECT_EQ(names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    ReportFile, InspectedRefusals,
    testing::Values(RefusalCase{"directory", [](const fs::path& d) { return d; },
                                [](const fs::path&) { return std::string("is a directory"); }},
                    RefusalCase{"directory_below",
                                [](const fs::path& d) {
                                  fs::create_directory(d / "reports");
                                  return d / "reports";
                                },
                                [](const fs::path&) { return std::string("is a directory"); }},
                    RefusalCase{"missing_folder", [](const fs::path& d) { return d / "missing" / "report.xml"; },
                                [](const fs::path& d) {
                                  return "its folder '" + (d / "missing").string() + "' cannot be used: " +
                                         std::make_error_code(std::errc::no_such_file_or_directory).message();
                                }},
                    RefusalCase{"empty", [](const fs::path&) { return fs::path(); },
                                [](const fs::path&) { return std::string("an empty path"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportFilePortable, IdentityIsOneForTwoNamesOfAFileAndTwoForTwoFiles) {
  write_file(dir_ / "a.json", "a");
  // The same content as a.json on purpose: an identity drawn from content would make these two
  // files one.
  write_file(dir_ / "b.json", "a");
  fs::create_hard_link(dir_ / "a.json", dir_ / "hard.json");
  const std::optional<FileIdentity> a = file_identity(dir_ / "a.json");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(file_identity(dir_ / "hard.json"), a);
  EXPECT_EQ(file_identity(dir_ / "." / "a.json"), a);
  EXPECT_NE(file_identity(dir_ / "b.json"), a);
  EXPECT_EQ(file_identity(dir_ / "missing.json"), std::nullopt);
  EXPECT_TRUE(same_file(inspect_report_target(dir_ / "a.json"), inspect_report_target(dir_ / "hard.json")));
  EXPECT_FALSE(same_file(inspect_report_target(dir_ / "a.json"), inspect_report_target(dir_ / "b.json")));
}

TEST_F(ReportFilePortable, ReportsInProgressHaveTheirTemporariesFoundWithTheirMaker) {
  const ReportTarget first = inspect_report_target(dir_ / "report.xml");
  const ReportTarget second = inspect_report_target(dir_ / "other.xml");
  // Left by another program (a Windows one, its pid ten digits long), and
  // names that are no report's temporary.
  const std::string left = "report.xml.partial.1234567890.0123456789abcdef.abcDE9";
  write_file(dir_ / left, "left");
  // Near misses for report.xml. The first lacks the 16-digit field, the second ends in five
  // characters where the accepted name has six, and the third is well formed but belongs to
  // other.xml.
  for (const char* name : {"report.xml.partial.4242.abcDE9", "report.xml.partial.4242.0123456789abcdef.short",
                           "other.xml.partial.1.0123456789abcdef.abcdef"})
    write_file(dir_ / name, "not a temporary of report.xml");
  {
    ReportFile report(first, Interruption{});
    ReportFile other(second, Interruption{});
    report.write("in progress");
    std::vector<ReportTemporary> found = report_temporaries_beside(first.resolved);
    std::vector<ReportTemporary> others = report_temporaries_beside(second.resolved);
    // The planted other.xml name has a valid form and may be listed for `second`. Dropping what
    // this program did not make leaves the one temporary of `other`, while `found` keeps two: the
    // planted `left` and that of `report`.
    std::erase_if(others, [](const auto& t) { return !made_by_this_program(t.name); });
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(others.size(), 1u);
    const auto ours =
        std::find_if(found.begin(), found.end(), [](const auto& t) { return made_by_this_program(t.name); });
    // Fatal, because `ours` is dereferenced next.
    ASSERT_NE(ours, found.end());
    EXPECT_TRUE(fs::exists(ours->path)) << ours->path;
    EXPECT_EQ(ours->path.filename().string(), leftover_name("report.xml.partial.", ours->name.unique));
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const auto& t) {
      return t.name.owner == ProcessId{1234567890} && t.path.filename() == left;
    }));
  }
  // Neither report was committed, and both are destroyed by now. Their own temporaries must be
  // gone, while the one carrying another process's pid stays.
  const std::vector<ReportTemporary> after = report_temporaries_beside(first.resolved);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().path.filename(), left);
}

TEST_F(ReportFilePortable, AnonymousFileReadsBackAndIsGoneOnceClosed) {
  {
    Fd file = anonymous_file(dir_);
    write_all(file, "spooled");
    // Writing leaves the file position after the last byte, so without the rewind the read would
    // start at the end and return nothing.
    rewind_file(file);
    EXPECT_EQ(read_to_end(file), "spooled");
  }
  EXPECT_TRUE(names().empty());
}

}  // namespace portable
}  // namespace
