/*
 * Checks byte for byte how text is decoded, split into lines, searched, quoted, escaped and cut,
 * and how JSON, delays and times are written out. The cases sit in tables, run either as gtest
 * parameters, so that each one passes or fails under its own name, or in a loop inside one test.
 * The streaming helpers keep their state in an object that lives for one stream: chunks go in by
 * order of arrival, and a line buffer needs a finishing call at the end. Escaped text is also read
 * back, so a form that looks right but loses bytes still fails.
 */
#include "text/text.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostile_text.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the case's name in a failure, not the
// raw bytes of a struct that may hold invalid UTF-8.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLossy : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(decode_lossy(GetParam().input), GetParam().expected);
  // Input is valid exactly when decoding leaves it unchanged, so one table serves both functions
  // and they cannot drift apart on a case listed here.
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().input == GetParam().expected);
}

// A truncated but so far correct sequence gives one replacement: E2 82 is a good start of three
// bytes. A byte that cannot follow ends the sequence before it: 80 may not come after F0, so F0 80
// gives two, and ED A0 80 gives three. Literals such as "a\xFF" "b" are split because a hex escape
// takes in as many hex digits as follow, and b is one. gtest needs the case names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Text, DecodeLossy,
    testing::Values(DecodeCase{"empty", "", ""}, DecodeCase{"ascii", "plain text\n", "plain text\n"},
                    DecodeCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    DecodeCase{"stray_byte_between_letters",
                               "a\xFF"
                               "b",
                               "a" + kFffd + "b"},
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

// Runs a whole stream through one buffer and copies each line as it is reported, so the result
// does not depend on how long the reported views stay valid.
std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) feed_lines(buffer, chunk, keep);
  // The end of the stream is what completes a last line that has no \n; feeding alone cannot tell
  // it from a line still on its way.
  finish_lines(buffer, keep);
  return lines;
}

TEST(LineBuffer, SplitsLinesWhateverTheChunks) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_all({"a\r\nb\n"}), (Lines{"a", "b"}));
  // A \r at the end of a chunk cannot be judged until the next byte arrives: here \n follows, so
  // it belongs to the line end and is dropped.
  EXPECT_EQ(split_all({"a\r", "\nb", "\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split_all({"last line without end"}), (Lines{"last line without end"}));
  EXPECT_EQ(split_all({"cr\rinside\n"}), (Lines{"cr\rinside"}));
  // One \r at most goes with the \n; the one before it is content, like the \r inside the line
  // above.
  EXPECT_EQ(split_all({"two\r\r\n"}), (Lines{"two\r"}));
  EXPECT_EQ(split_all({"\n\n"}), (Lines{"", ""}));
  // An empty stream has no lines, whereas each bare \n above ends an empty one. Finishing
  // therefore must not report a line when nothing is pending.
  EXPECT_EQ(split_all({""}), Lines{});
  EXPECT_EQ(split_all({"no", " end", " yet", "\n"}), (Lines{"no end yet"}));
  // A character split across reads is still one valid line.
  EXPECT_EQ(split_all({"caf\xC3", "\xA9\n"}), (Lines{"caf\xC3\xA9"}));
}

TEST(LineBuffer, BadBytesAreReplacedAndReadingGoesOn) {
  using Lines = std::vector<std::string>;
  // C3 opens a two-byte character, but the next chunk starts with a parenthesis, which cannot
  // continue it. C3 alone is replaced and the parenthesis stays, so a bad byte never swallows the
  // text after it.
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
  // Both callbacks add to the same counter, so a count of one also shows that no partial line was
  // reported during the 4096 reads before the \n.
  EXPECT_EQ(lines, 1u);
  // 4096 reads of 4096 bytes make 16 MiB, and the \n is not counted in the line.
  EXPECT_EQ(length, std::size_t{16} << 20);
}

/// Counts `needle` in `chunks` fed one by one to a SubstringCounter.
std::size_t count_in_pieces(const std::vector<std::string>& chunks, const std::string& needle) {
  SubstringCounter counter{needle, 0, {}};
  for (const std::string& chunk : chunks) feed_counter(counter, chunk);
  return counter.count;
}

// Matches do not overlap, even across chunks, so bytes already used by a match must not be carried
// into the next one. With "ababa" then "bab" and the needle "abab", the first match takes four
// bytes and leaves "a"; that and "bab" make the second, giving 2. With "a", "a", "a" and the
// needle "aa" the count is 1.
TEST(SubstringCounter, CountsAsIfTheStreamWereWhole) {
  struct Case {
    std::vector<std::string> chunks;
    std::string needle;
  };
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
    // The expected count comes from searching the joined text in one go; CountOccurrences below
    // holds that search to literal numbers.
    EXPECT_EQ(count_in_pieces(c.chunks, c.needle), count_occurrences(whole, c.needle)) << whole << " / " << c.needle;
  }
}

TEST(SubstringCounter, CarriesNoMoreThanANeedleLength) {
  SubstringCounter counter{"RACE_TOKEN_body", 0, {}};
  feed_counter(counter, std::string(1 << 20, 'y'));
  // A match that spans chunks has at most needle length minus one bytes in the earlier part, 14
  // for this needle. Keeping more would let memory grow with the stream.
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
    // An empty needle is contained in any text yet occurs zero times, so contains cannot be
    // replaced by a count above zero.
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
           {"\xEF\xBB\xBF"
            "bom",
            R"("\u{feff}bom")"},
           {"\xEF\xBF\xB9"
            "annotated",
            R"("\u{fff9}annotated")"},
           // Noncharacters, as every output shows them escaped.
           {"\xEF\xBF\xBE\xEF\xB7\x90", R"("\u{fffe}\u{fdd0}")"},
           {"rtl\xE2\x80\xAEoverride", R"("rtl\u{202e}override")"},
           {"isolate\xE2\x81\xA6", R"("isolate\u{2066}")"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
           {"a\xFF"
            "b",
            "\"a" + kFffd + "b\""},
       }) {
    EXPECT_EQ(quoted_form(c.input), c.expected);
  }
}

struct VisibleCase {
  const char* name;
  std::string input;
  std::string shown;
};

void PrintTo(const VisibleCase& c, std::ostream* os) { *os << c.name; }

class VisibleText : public testing::TestWithParam<VisibleCase> {};

// A new case is held to three things at once: the exact form, the absence of anything forbidden in
// it, and a lossless way back.
TEST_P(VisibleText, ShowsWhatCouldActOrBreakAndReadsBackWhole) {
  const std::string shown = visible_text(GetParam().input);
  EXPECT_EQ(shown, GetParam().shown);
  EXPECT_EQ(first_forbidden(shown), "");
  // Unambiguous: the reader's rule gives back every byte.
  EXPECT_EQ(read_visible(shown), GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(
    Text, VisibleText,
    testing::Values(
        VisibleCase{"empty", "", ""},
        VisibleCase{"layout_kept", "plain text\n\tindented\n", "plain text\n\tindented\n"},
        VisibleCase{"beyond_ascii_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
        VisibleCase{"title_and_bell", "\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
        VisibleCase{"clear_screen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
        VisibleCase{"clipboard_osc_52", "\x1b]52;c;aGk=\x1b\\", R"(\x1b]52;c;aGk=\x1b\)"},
        VisibleCase{"nul", std::string("a\0b", 3), R"(a\x00b)"},
        VisibleCase{"c0_and_carriage_return", "\x01\x0b\x0d\x1f", R"(\x01\x0b\x0d\x1f)"},
        VisibleCase{"del", "\x7f", R"(\x7f)"},
        VisibleCase{"c1_as_utf8", "\xC2\x80\xC2\x9B\xC2\x9F", R"(\u0080\u009b\u009f)"},
        VisibleCase{"c1_as_raw_bytes", "\x9B\x85", R"(\x9b\x85)"},
        VisibleCase{"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xEF\xB7\xAF", R"(\ufffe\uffff\ufdd0\ufdef)"},
        VisibleCase{"noncharacters_beyond_the_first_plane", "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF",
                    R"(\U0001fffe\U0010ffff)"},
        VisibleCase{"invisible_format_characters", "\xE2\x80\xAE\xEF\xBB\xBF\xE2\x80\x8B", R"(\u202e\ufeff\u200b)"},
        VisibleCase{"invalid_utf8_byte_by_byte", "a\xFF\xC0\xAF\xE2\x82z", R"(a\xff\xc0\xaf\xe2\x82z)"},
        VisibleCase{"lone_surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)"},
        VisibleCase{"above_the_last_code_point", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        // Backslashes read as written unless they could begin an escape.
        VisibleCase{"backslashes_of_a_path", R"(C:\dir\file \ end\)", R"(C:\dir\file \ end\)"},
        VisibleCase{"quoted_forms_escapes_untouched", R"("say \"hi\" \\ \n\u{1b}")", R"("say \"hi\" \\ \n\u{1b}")"},
        VisibleCase{"too_few_digits_is_text", R"(\x1 \u00e \U0001f60 \xg0)", R"(\x1 \u00e \U0001f60 \xg0)"},
        VisibleCase{"letters_that_read_as_an_escape", R"(\x1b \u009b \U0001fffe \X1b)",
                    R"(\\x1b \\u009b \\U0001fffe \X1b)"},
        VisibleCase{"backslashes_before_such_letters", R"(\\x1b)", R"(\\\\x1b)"},
        VisibleCase{"backslash_before_an_escape", "\\\x1b", R"(\\\x1b)"},
        VisibleCase{"backslash_before_a_bad_byte", "\\\\\xFF", R"(\\\\\xff)"},
        // No escape begins with a printable character beyond ASCII.
        VisibleCase{"backslash_before_a_printable_non_ascii_character", "\\\xC3\xA9t\xC3\xA9 \\\\\xE2\x82\xAC",
                    "\\\xC3\xA9t\xC3\xA9 \\\\\xE2\x82\xAC"},
        VisibleCase{"hostile_bytes", kHostileBytes,
                    R"(\x1b]0;title\x07\x1b[2J\x1b]52;c;aGk=\x07nul\x00c0\x01\x0b\x0d\x1fdel\x7f)"
                    R"(c1\u009b\u0085raw\x9b\x85nonchar\ufffe\uffff\ufdd0\U0001ffffbad\xff\xc0\xaf\xed\xa0\x80)"
                    "<script>alert(1)</script>&amp;\"']]>\\\\x1b\tend"}),
    [](const auto& info) { return std::string(info.param.name); });

// One input with its form in each of three outputs, which differ in small ways that are easy to
// mix up.
struct MarkupCase {
  const char* name;
  std::string input;
  std::string xml;
  std::string xml_attribute;
  std::string html;
};

// Attributes write tab and line feed as &#9; and &#10; because an XML parser turns raw ones there
// into spaces. The apostrophe is &apos; in XML but &#39; in HTML.
TEST(MarkupText, EscapesMarkupOnTopOfTheVisibleForm) {
  for (const MarkupCase& c : std::vector<MarkupCase>{
           {"plain", "plain", "plain", "plain", "plain"},
           {"markup", R"(<script>a & "b" 'c'</script>)",
            "&lt;script&gt;a &amp; &quot;b&quot; &apos;c&apos;&lt;/script&gt;",
            "&lt;script&gt;a &amp; &quot;b&quot; &apos;c&apos;&lt;/script&gt;",
            "&lt;script&gt;a &amp; &quot;b&quot; &#39;c&#39;&lt;/script&gt;"},
           {"cdata_end", "a]]>b", "a]]&gt;b", "a]]&gt;b", "a]]&gt;b"},
           {"entity_stays_text", "&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
           {"layout", "a\tb\nc", "a\tb\nc", "a&#9;b&#10;c", "a\tb\nc"},
           {"controls", "\x1b[2J\r", R"(\x1b[2J\x0d)", R"(\x1b[2J\x0d)", R"(\x1b[2J\x0d)"},
           {"controls_and_markup", std::string("<\0>\xC2\x9B\xEF\xBF\xBE", 8), R"(&lt;\x00&gt;\u009b\ufffe)",
            R"(&lt;\x00&gt;\u009b\ufffe)", R"(&lt;\x00&gt;\u009b\ufffe)"},
       }) {
    EXPECT_EQ(xml_text(c.input), c.xml) << c.name;
    EXPECT_EQ(xml_attribute(c.input), c.xml_attribute) << c.name;
    EXPECT_EQ(html_text(c.input), c.html) << c.name;
  }
}

// The limit counts bytes of the escaped form, but the head returned is the original text, still
// unescaped. Three ESC characters with a limit of 9 give two, since 2 * 4 = 8 fits and 12 does
// not; "a" and U+009B need 1 + 6 = 7.
TEST(VisibleHead, FitsTheLimitAsShownAndCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string head;
  };
  for (const Case& c : std::vector<Case>{
           {"short", 10, "short"},
           {"exactly ten", 11, "exactly ten"},
           {"abcdefgh", 5, "abcde"},
           // Each ESC takes 4 bytes when shown.
           {"\x1b\x1b\x1b", 9, "\x1b\x1b"},
           {"\x1b\x1b\x1b", 3, ""},
           // Never half a character, nor half of one's escape.
           {"ab\xC3\xA9", 3, "ab"},
           {"a\xC2\x9B", 6, "a"},
           {"a\xC2\x9B", 7, "a\xC2\x9B"},
       }) {
    EXPECT_EQ(visible_head(c.text, c.limit), c.head) << c.text << " / " << c.limit;
    EXPECT_LE(visible_text(visible_head(c.text, c.limit)).size(), c.limit);
  }
}

TEST(JsonText, KeepsTheRealTextAndReplacesBytesThatAreNotUtf8) {
  const nlohmann::json value = {{"valid", "\x1b]52;c;aGk=\x07 \xC2\x9B \xEF\xBF\xBE \\x1b"},
                                {"invalid",
                                 "a\xFF"
                                 "b\xC0\xAF"}};
  // Parsing the output again compares meaning, not spelling, so the test does not depend on which
  // JSON escapes are chosen.
  const nlohmann::json read = nlohmann::json::parse(json_text(value));
  EXPECT_EQ(read["valid"], value["valid"]);
  EXPECT_EQ(read["invalid"], "a" + kFffd + "b" + kFffd + kFffd);
  // Control characters travel as JSON escapes, never raw.
  EXPECT_EQ(first_forbidden(json_text(nlohmann::json("\x1b\x07"))), "");
  EXPECT_EQ(json_text(nlohmann::json::array({1, "x"}), 1), "[\n 1,\n \"x\"\n]");
}

// Microseconds are shown as milliseconds without trailing zeros: 180 becomes 0.18 and 200 becomes
// 0.2. Equal ends collapse to one number.
TEST(MillisecondRangeText, NamesOneDelayOnceAndARangeByItsEnds) {
  using std::chrono::microseconds;
  EXPECT_EQ(millisecond_range_text(microseconds(50'000), microseconds(50'000)), "50 ms");
  EXPECT_EQ(millisecond_range_text(microseconds(180), microseconds(200)), "0.18..0.2 ms");
  EXPECT_EQ(millisecond_range_text(microseconds(0), microseconds(12'500)), "0..12.5 ms");
}

}  // namespace

namespace {

TEST(UtcDateTime, GivesTheCalendarInUtcToTheWholeSecondBefore1970Too) {
  using std::chrono::system_clock;
  // 951782400 is midnight on 2000-02-29, and 3661 seconds more make 01:01:01; the 999 ms are
  // dropped. Before 1970 the time must round down, not towards zero: -1 ms belongs to 23:59:59 of
  // the day before, where truncation would give 1970-01-01T00:00:00.
  const struct {
    system_clock::time_point when;
    char separator;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, 'T', "1970-01-01T00:00:00"},
      {system_clock::time_point{std::chrono::seconds(951782400 + 3661) + std::chrono::milliseconds(999)}, ' ',
       "2000-02-29 01:01:01"},
      {system_clock::time_point{std::chrono::seconds(-1)}, 'T', "1969-12-31T23:59:59"},
      {system_clock::time_point{std::chrono::milliseconds(-1)}, 'T', "1969-12-31T23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_date_time(c.when, c.separator), c.text);
}

}  // namespace
