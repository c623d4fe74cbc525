#include "text.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossy : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(decode_lossy(GetParam().input), GetParam().expected);
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().input == GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, DecodeLossy,
    testing::Values(
        DecodeCase{"empty", "", ""},
        DecodeCase{"ascii", "plain text\n", "plain text\n"},
        DecodeCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"stray_byte_between_letters", "a\xFF" "b", "a" + kFffd + "b"},
        DecodeCase{"truncated_three_byte", "\xE2\x82", kFffd},
        DecodeCase{"truncated_then_ascii", "\xE2\x82z", kFffd + "z"},
        DecodeCase{"bad_second_byte_of_four", "\xF0\x80", kFffd + kFffd},
        DecodeCase{"overlong_two_byte", "\xC0\xAF", kFffd + kFffd},
        DecodeCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        DecodeCase{"lone_continuation", "\x80", kFffd},
        DecodeCase{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) {
    if (!feed_utf8_lines(buffer, chunk, keep)) return lines;
  }
  finish_utf8_lines(buffer, keep);
  return lines;
}

TEST(LineBuffer, SplitsLinesWhateverTheChunks) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_all({"a\r\nb\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split_all({"a\r", "\nb", "\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split_all({"last line without end"}), (Lines{"last line without end"}));
  EXPECT_EQ(split_all({"cr\rinside\n"}), (Lines{"cr\rinside"}));
  EXPECT_EQ(split_all({"two\r\r\n"}), (Lines{"two\r"}));
  EXPECT_EQ(split_all({"\n\n"}), (Lines{"", ""}));
  EXPECT_EQ(split_all({""}), Lines{});
  // A character split across reads is still one valid line.
  EXPECT_EQ(split_all({"caf\xC3", "\xA9\n"}), (Lines{"caf\xC3\xA9"}));
  EXPECT_EQ(split_all({"ok\n\xC3", "(\nlater\n"}), (Lines{"ok"}));
  EXPECT_EQ(split_all({"ok\nend \xFF"}), (Lines{"ok"}));
}

/// Feeds `input` through a pipe and collects what read_utf8_lines keeps.
std::pair<LinesEnd, std::vector<std::string>> read_through_pipe(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  LinesEnd end = read_utf8_lines(fds[0], -1, [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  ::close(fds[0]);
  return {end, lines};
}

TEST(ReadUtf8Lines, StopsAtTheFirstLineThatIsNotUtf8) {
  auto [end, lines] = read_through_pipe("good\n\xFF bad\nlater\n");
  EXPECT_EQ(end, LinesEnd::invalid_utf8);
  EXPECT_EQ(lines, std::vector<std::string>{"good"});
}

TEST(ReadUtf8Lines, KeepsALastLineWithoutLineEnd) {
  auto [end, lines] = read_through_pipe("one\r\ntwo");
  EXPECT_EQ(end, LinesEnd::end_of_stream);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ReadUtf8Lines, CancelStillTakesWaitingInputFirst) {
  int data[2];
  int cancel[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(cancel), 0);
  ASSERT_EQ(::write(data[1], "waiting\n", 8), 8);
  ::close(cancel[1]);  // cancel before reading: the data end stays open
  std::vector<std::string> lines;
  LinesEnd end = read_utf8_lines(data[0], cancel[0], [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(end, LinesEnd::cancelled);
  EXPECT_EQ(lines, std::vector<std::string>{"waiting"});
  for (int fd : {data[0], data[1], cancel[0]}) ::close(fd);
}

struct CountCase {
  const char* haystack;
  const char* needle;
  std::size_t expected;
};

TEST(CountOccurrences, CountsLeftToRightWithoutOverlap) {
  for (const CountCase& c : std::vector<CountCase>{
           {"", "tok", 0},
           {"tok", "tok", 1},
           {"xxtokyy", "tok", 1},
           {"tok tok\ntok", "tok", 3},
           {"aaaa", "aa", 2},
           {"aaa", "aa", 1},
           {"TOK", "tok", 0},
           {"anything", "", 0},
       }) {
    EXPECT_EQ(count_occurrences(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
    EXPECT_EQ(contains(c.haystack, c.needle), *c.needle == '\0' || c.expected > 0);
  }
}

TEST(QuotedForm, EscapesWhatWouldMisleadAReader) {
  struct Case {
    std::string input;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"plain", R"("plain")"},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"back\\slash", R"("back\\slash")"},
           {"a\nb\rc\td", R"("a\nb\rc\td")"},
           {std::string("nul\0here", 8), R"("nul\0here")"},
           {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
           {"del\x7f", R"("del\u{7f}")"},
           {"\xC2\x85", R"("\u{85}")"},
           {"\xE2\x80\xA8", R"("\u{2028}")"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
           {"a\xFF" "b", "\"a" + kFffd + "b\""},
       }) {
    EXPECT_EQ(quoted_form(c.input), c.expected);
  }
}

}  // namespace
