// Owned descriptors and whole reads and writes, as every platform gives
// them: this file also runs on Windows.
#include "platform/fd.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/// A directory of the test's own in the temporary directory, removed with
/// everything in it afterwards.
class FdTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // create_directory returns false for a directory that already exists, which leaves dir_ empty
    // and sends the loop round again with a new time stamp. A test therefore never shares a
    // directory left by another run, and the loop gives up when attempt reaches 100.
    for (int attempt = 0; dir_.empty(); ++attempt) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      fs::path candidate = fs::temp_directory_path() / ("fd_test." + name + "." + std::to_string(stamp));
      if (fs::create_directory(candidate)) dir_ = candidate;
      ASSERT_LT(attempt, 100);
    }
  }
  void TearDown() override {
    // With an error code to fill, remove_all reports a failed removal there instead of throwing
    // out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

/// The error a call threw, or none.
template <typename Call>
std::error_code error_of(const Call& call) {
  // Only a std::system_error is turned into a code. Any other exception passes through and fails
  // the test, and a call that returns gives the zero code, which equals none of the conditions
  // compared below.
  try {
    call();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

TEST_F(FdTest, AWholeFileReadsBackAsWrittenAndAWriteReplacesWhatWasThere) {
  const fs::path file = dir_ / "report.txt";
  write_whole_file(file, "first text, longer than the second\n", kReadableByAll);
  // The length of 12 is given because the text holds a zero byte, at which a plain literal would
  // end: 6 letters, the zero, 4 letters and the line feed. It is shorter than the first text, so a
  // write that did not truncate would leave a tail to read back.
  write_whole_file(file, std::string("second\0text\n", 12), kReadableByAll);
  EXPECT_EQ(read_regular_file(file, 1 << 20), std::string("second\0text\n", 12));
}

TEST_F(FdTest, ReadingAWholeFileRefusesWhatIsNotARegularFileOrTooLarge) {
  fs::create_directory(dir_ / "folder");
  try {
    read_regular_file(dir_ / "folder", 1 << 20);
    ADD_FAILURE() << "a folder was read";
  } catch (const FileRefused& refused) {
    EXPECT_STREQ(refused.what(), "not a regular file");
  }
  // One byte past the limit, 1048577 in all, is refused; the file of exactly 1048576 bytes further
  // down is still read, so the limit itself is allowed.
  write_whole_file(dir_ / "big", std::string((1 << 20) + 1, 'x'), kReadableByAll);
  try {
    read_regular_file(dir_ / "big", 1 << 20);
    ADD_FAILURE() << "a file past the limit was read";
  } catch (const FileRefused& refused) {
    EXPECT_STREQ(refused.what(), "larger than 1 MiB");
  }
  write_whole_file(dir_ / "just", std::string(1 << 20, 'x'), kReadableByAll);
  EXPECT_EQ(read_regular_file(dir_ / "just", 1 << 20).size(), std::size_t{1} << 20);
}

TEST_F(FdTest, FailuresCarryTheConditionsCallersCompare) {
  // Comparing with std::errc goes through the portable condition, so a Windows system code and a
  // POSIX errno value both match.
  EXPECT_EQ(error_of([&] { read_regular_file(dir_ / "missing", 1 << 20); }), std::errc::no_such_file_or_directory);
  make_directory(dir_ / "made");
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
  EXPECT_EQ(error_of([&] { make_directory(dir_ / "made"); }), std::errc::file_exists);
  EXPECT_EQ(error_of([&] { make_directory(dir_ / "missing" / "below"); }), std::errc::no_such_file_or_directory);
  EXPECT_EQ(error_of([&] { open_directory(dir_ / "missing"); }), std::errc::no_such_file_or_directory);
  EXPECT_EQ(error_of([&] { check_can_create_file_in(dir_ / "missing"); }), std::errc::no_such_file_or_directory);
  // The message says what was being done.
  try {
    make_directory(dir_ / "made");
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find((dir_ / "made").string()), std::string::npos) << error.what();
  }
}

TEST_F(FdTest, APipeCarriesItsBytesAndEndsWhenItsWriterCloses) {
  Pipe pipe = make_pipe();
  write_all(pipe.write_end, "through the pipe");
  // The read below ends only when no write end is open, so this close has to come first. The text
  // is short enough to wait in the pipe until it is read.
  pipe.write_end.close();
  EXPECT_FALSE(pipe.write_end);
  EXPECT_EQ(read_to_end(pipe.read_end), "through the pipe");
  char byte = 0;
  // The end of the pipe is lasting: a further read gives 0 bytes again rather than blocking or
  // failing.
  EXPECT_EQ(read_some(pipe.read_end, std::span<char>(&byte, 1)), 0u);
}

TEST_F(FdTest, ReadingToTheEndStopsOnceMoreThanTheLimitHasCome) {
  Pipe pipe = make_pipe();
  write_all(pipe.write_end, "0123456789");
  // The write end is still open, so waiting for the end of the pipe would hang here. With a limit
  // of 4 the call may return anything from 5 to all 10 bytes, depending on how much one read
  // brings, hence the check against a prefix.
  const std::string read = read_to_end(pipe.read_end, 4);
  EXPECT_GT(read.size(), 4u);
  EXPECT_EQ(read, std::string("0123456789").substr(0, read.size()));
}

TEST_F(FdTest, TouchingCreatesAMissingFileKeepsAnExistingOneAndRefusesAFolder) {
  touch_regular_file(dir_ / "new");
  EXPECT_EQ(read_regular_file(dir_ / "new", 1 << 20), "");
  write_whole_file(dir_ / "kept", "kept text", kReadableByAll);
  touch_regular_file(dir_ / "kept");
  EXPECT_EQ(read_regular_file(dir_ / "kept", 1 << 20), "kept text");
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(touch_regular_file(dir_ / "folder"), FileRefused);
}

TEST_F(FdTest, CheckingAFolderForFilesLeavesNothingInIt) {
  check_can_create_file_in(dir_);
  EXPECT_TRUE(fs::is_empty(dir_));
  Fd opened = open_directory(dir_);
  EXPECT_TRUE(opened);
}

TEST_F(FdTest, AnFdOwnsItsDescriptorUntilMovedOrReleased) {
  Pipe pipe = make_pipe();
  Fd moved = std::move(pipe.write_end);
  EXPECT_FALSE(pipe.write_end);
  ASSERT_TRUE(moved);
  Fd assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  write_all(assigned, "x");
  // Released, it is the caller's: it stays open after its Fd is gone.
  const NativeHandle released = assigned.release();
  EXPECT_FALSE(assigned);
  // The raw handle gets an owner again, so that closing it leaves the pipe without a writer. Had
  // one of the moves or the release left a second open write end, read_to_end would never return.
  Fd again(released);
  write_all(again, "y");
  again.close();
  EXPECT_EQ(read_to_end(pipe.read_end), "xy");
  EXPECT_FALSE(Fd(kNoHandle));
}

}  // namespace
