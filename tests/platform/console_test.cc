// What the console writes when stdout and stderr lead to files, as every
// platform does it: this file also runs on Windows.
#include "platform/console.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(Console, WritesUtf8WholeWithWhatCouldActOnATerminalShown) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The line feed passes through, but the carriage return before it comes out as \x0d. UTF-8
  // sequences of two, three and four bytes stay as they are, while a lone 0xff begins no valid
  // sequence and is shown as \xff. The 200000 letters would lose their tail if a short write were
  // not continued.
  const std::vector<Case> cases = {
      {"plain line\n", "plain line\n"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n"},
      {"\x1b]0;title\x07\x1b[2J\r\n", "\\x1b]0;title\\x07\\x1b[2J\\x0d\n"},
      {"bad \xff byte", "bad \\xff byte"},
      {std::string(200000, 'x'), std::string(200000, 'x')},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    print_out(c.text);
    EXPECT_EQ(GetCapturedStdout(), c.shown);
    CaptureStderr();
    print_err(c.text);
    EXPECT_EQ(GetCapturedStderr(), c.shown);
  }
}

TEST(Console, ConcurrentWritesNeverInterleave) {
  constexpr std::size_t kLength = 100000;
  CaptureStdout();
  std::vector<std::thread> writers;
  for (char letter = 'a'; letter < 'a' + 8; ++letter)
    writers.emplace_back([letter] { print_out(std::string(kLength, letter)); });
  // All writers must be done before the capture ends, or a late one would print outside it.
  for (std::thread& writer : writers) writer.join();
  const std::string out = GetCapturedStdout();
  ASSERT_EQ(out.size(), 8 * kLength);
  std::string letters;
  // Each slice of 100000 bytes must repeat its own first letter. Which thread writes first is
  // open, so the letters are sorted before they are compared.
  for (std::size_t at = 0; at < out.size(); at += kLength) {
    EXPECT_EQ(out.substr(at, kLength), std::string(kLength, out[at])) << "at " << at;
    letters += out[at];
  }
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "abcdefgh");
}

TEST(Console, AStatusLineOnAFileIsTheLineStartErasedThenTheText) {
  CaptureStderr();
  EXPECT_FALSE(stderr_is_terminal());
  show_status_line("3/10 \x1b[31m");
  erase_status_line();
  // The erase sequence the console adds itself stays raw, while the escape in the caller's text is
  // spelled out.
  EXPECT_EQ(GetCapturedStderr(), "\r\x1b[K3/10 \\x1b[31m\r\x1b[K");
}

}  // namespace
