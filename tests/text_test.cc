/*
 * Checks lossy UTF-8 decoding, line splitting, substring counting and text quoting, mostly by
 * running tables of inputs through one assertion. The two streaming helpers keep state between
 * calls, so their tests cut the same bytes at different places and expect the cuts to leave no
 * trace in the result. A line stream must be closed with finish_lines to get an unterminated last
 * line, whereas a counter can be read after its last chunk. Expected replacements are written with
 * kFffd from the shared test helpers.
 */
#include "text.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct DecodeCase {
  // Becomes part of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name instead of dumping
// the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossy : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(decode_lossy(GetParam().input), GetParam().expected);
  // Input is valid exactly when decoding changes nothing, so the same table covers both functions.
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().input == GetParam().expected);
}

// In unicode_example, F1 80 80, E1 80 and C2 are three cut-off sequences and give one replacement
// each before "b". F0 80 gives two, because 80 cannot follow F0 and so is bad by itself. A literal
// is split after \xFF when the next letter is a hex digit, which the escape would otherwise
// swallow.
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
  // Copies the view, so collected lines stay valid whatever later feeds do to the buffer.
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) feed_lines(buffer, chunk, keep);
  finish_lines(buffer, keep);
  return lines;
}

TEST(LineBuffer, SplitsLinesWhateverTheChunks) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_all({"a\r\nb\n"}), (Lines{"a", "b"}));
  // A carriage return ending a chunk cannot be judged until the next chunk shows whether a newline
  // follows.
  EXPECT_EQ(split_all({"a\r", "\nb", "\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split_all({"last line without end"}), (Lines{"last line without end"}));
  EXPECT_EQ(split_all({"cr\rinside\n"}), (Lines{"cr\rinside"}));
  // Just one carriage return belongs to the line end; the other is content.
  EXPECT_EQ(split_all({"two\r\r\n"}), (Lines{"two\r"}));
  EXPECT_EQ(split_all({"\n\n"}), (Lines{"", ""}));
  // No bytes means no line, while each bare newline above yields an empty one.
  EXPECT_EQ(split_all({""}), Lines{});
  EXPECT_EQ(split_all({"no", " end", " yet", "\n"}), (Lines{"no end yet"}));
  // A character split across reads is still one valid line.
  EXPECT_EQ(split_all({"caf\xC3", "\xA9\n"}), (Lines{"caf\xC3\xA9"}));
}

TEST(LineBuffer, BadBytesAreReplacedAndReadingGoesOn) {
  using Lines = std::vector<std::string>;
  // C3 awaits a continuation byte, but "(" arrives in the next chunk: C3 is replaced and "("
  // survives.
  EXPECT_EQ(split_all({"ok\n\xC3", "(\nlater\n"}), (Lines{"ok", kFffd + "(", "later"}));
  EXPECT_EQ(split_all({"\xFF\ntoken\n"}), (Lines{kFffd, "token"}));
  EXPECT_EQ(split_all({"ok\nend \xFF"}), (Lines{"ok", "end " + kFffd}));
}

TEST(LineBuffer, NeverRescansALongLine) {
  // 16 MiB in 4 KiB reads, no line end until the last: a rescan from the
  // line's start at every read would go over 32 GiB and never finish here.
  LineBuffer buffer;
  std::size_t lines = 0;
  std::size_t length = 0;
  std::string chunk(4096, 'x');
  for (int i = 0; i < 4096; ++i)
    feed_lines(buffer, chunk, [&](std::string_view line) { ++lines, length = line.size(); });
  feed_lines(buffer, "\n", [&](std::string_view line) { ++lines, length = line.size(); });
  EXPECT_EQ(lines, 1u);
  // 4096 chunks of 4096 bytes make 2^24, which is 16 << 20: nothing was lost or delivered early.
  EXPECT_EQ(length, std::size_t{16} << 20);
}

/// Counts `needle` in `chunks` fed one by one to a SubstringCounter.
std::size_t count_in_pieces(const std::vector<std::string>& chunks, const std::string& needle) {
  SubstringCounter counter{needle, 0, {}};
  for (const std::string& chunk : chunks) feed_counter(counter, chunk);
  return counter.count;
}

TEST(SubstringCounter, CountsAsIfTheStreamWereWhole) {
  struct Case {
    std::vector<std::string> chunks;
    std::string needle;
  };
  // Bytes of a counted match must not be used again. With "aaa", "a", "aa" and needle "aa", the
  // first chunk gives one match and leaves one "a", the second completes another, and the third is
  // a match by itself: three in all.
  for (const Case& c : std::vector<Case>{
           {{"tok"}, "tok"},
           {{"t", "o", "k"}, "tok"},
           {{"xxt", "okyyto", "k"}, "tok"},
           {{"aa", "aa"}, "aa"},
           {{"a", "a", "a"}, "aa"},
           {{"aaa", "a", "aa"}, "aa"},
           {{"abab", "ab"}, "abab"},
           {{"ababa", "bab"}, "abab"},
           {{"", "tok", ""}, "tok"},
           {{"RACE_TOKEN_b", "ody_1_2 RACE_", "TOKEN_body_1_2"}, "RACE_TOKEN_body_1_2"},
           {{"anything"}, ""},
       }) {
    std::string whole;
    for (const std::string& chunk : c.chunks) whole += chunk;
    // The reference count comes from count_occurrences, which CountOccurrences checks against
    // fixed numbers.
    EXPECT_EQ(count_in_pieces(c.chunks, c.needle), count_occurrences(whole, c.needle)) << whole << " / " << c.needle;
  }
}

TEST(SubstringCounter, CarriesNoMoreThanANeedleLength) {
  SubstringCounter counter{"RACE_TOKEN_body", 0, {}};
  feed_counter(counter, std::string(1 << 20, 'y'));
  // A needle of 15 bytes can have at most 14 pending, since a fifteenth would complete the match.
  EXPECT_LT(counter.carry.size(), counter.needle.size());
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
    // An empty needle is contained in everything yet counted zero times, hence the separate
    // condition.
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
           // Format characters that print as nothing and hide what follows.
           {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
           {"soft\xC2\xADhyphen", R"("soft\u{ad}hyphen")"},
           {"word\xE2\x81\xA0joiner", R"("word\u{2060}joiner")"},
           {"\xEF\xBB\xBF" "bom", R"("\u{feff}bom")"},
           {"\xEF\xBF\xB9" "annotated", R"("\u{fff9}annotated")"},
           {"rtl\xE2\x80\xAEoverride", R"("rtl\u{202e}override")"},
           {"isolate\xE2\x81\xA6", R"("isolate\u{2066}")"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
           {"a\xFF" "b", "\"a" + kFffd + "b\""},
       }) {
    EXPECT_EQ(quoted_form(c.input), c.expected);
  }
}

TEST(MillisecondRangeText, NamesOneDelayOnceAndARangeByItsEnds) {
  using std::chrono::microseconds;
  EXPECT_EQ(millisecond_range_text(microseconds(50'000), microseconds(50'000)), "50 ms");
  // Trailing zeros are dropped: 200 microseconds is 0.2, not 0.20, and the unit appears once,
  // after the upper end.
  EXPECT_EQ(millisecond_range_text(microseconds(180), microseconds(200)), "0.18..0.2 ms");
  EXPECT_EQ(millisecond_range_text(microseconds(0), microseconds(12'500)), "0..12.5 ms");
}

}  // namespace
