// UTF-8 decoding, line reading, substring counting, quoted rendering, and
// what bytes from outside the program may become on each of its outputs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
/// sequence by one U+FFFD; valid text passes unchanged.
std::string decode_lossy(std::string_view bytes);

/// Receives one line, without its line end, decoded lossily.
using LineSink = std::function<void(std::string_view)>;

/// Bytes read from a stream that do not yet form a whole line.
struct LineBuffer {
  std::string pending;  ///< Bytes after the last "\n" taken so far; never holds a "\n".
};

/// Adds `chunk` to the buffer and hands every whole line to `on_line`,
/// without its "\n" and without one "\r" directly before it, decoded
/// lossily. Linear in the bytes fed, however long a line grows.
void feed_lines(LineBuffer& buffer, std::string_view chunk, const LineSink& on_line);

/// At end of stream: hands over what is left, if anything, as a last line
/// without a line end.
void finish_lines(LineBuffer& buffer, const LineSink& on_line);

/// Counts the occurrences of a needle in a stream that arrives in pieces,
/// as count_occurrences would count them in the whole.
struct SubstringCounter {
  std::string needle;
  std::size_t count = 0;
  std::string carry;  ///< The stream's last bytes that may still begin an occurrence.
};

/// Counts the occurrences that `chunk` completes.
void feed_counter(SubstringCounter& counter, std::string_view chunk);

/// True when `needle` occurs in `haystack`.
bool contains(std::string_view haystack, std::string_view needle);

/// Non-overlapping occurrences of `needle`, counted left to right; 0 for an
/// empty needle.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

/// A JSON string literal for `text`: quoted, with what JSON requires
/// escaped; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

/// The text between double quotes with \" \\ \n \r \t \0 escaped and every
/// other character visible_text shows escaped written as \u{hex}; bytes that
/// are not UTF-8 become U+FFFD. A value inside a message: the braces keep
/// its escapes apart from visible_text's, which leaves them as they are.
std::string quoted_form(std::string_view text);

// Bytes from outside the program (a tool's output and files, a summary
// being merged, paths the user gave) reach every output through one rule,
// visible_text, so that nothing they hold can act on a terminal or make a
// document invalid:
//
// - Shown escaped: the C0 controls but tab and line feed (carriage return
//   and escape included), DEL, the C1 controls U+0080..U+009F, the
//   noncharacters (U+FDD0..U+FDEF and U+xFFFE, U+xFFFF in every plane) and
//   the format characters that print as nothing or reorder what follows
//   (soft hyphen, zero widths and direction marks, line and paragraph
//   separators, embeddings and isolates, byte order mark, interlinear
//   annotations).
// - The form: \xHH for a character below U+0080 and for each byte that is
//   not UTF-8 (so \x1b is ESC, \x9b a stray byte 0x9B), \uHHHH for the
//   others up to U+FFFF (\u009b is the C1 character), \UHHHHHHHH beyond;
//   lowercase hex, always that many digits.
// - A backslash stays a backslash, except in a run of backslashes directly
//   before an escape or before letters that read as one (x and 2 hex digits,
//   u and 4, U and 8): such a run is doubled. So 2n+1 backslashes there are
//   n backslashes and an escape, 2n are n backslashes and the letters, and
//   every other backslash (a path's, a quoted_form's \" or \u{1b}) reads as
//   written.
// - Everything else, invalid UTF-8 aside, passes byte for byte: the output
//   is valid UTF-8 holding no character that XML 1.0 or HTML forbids.
//
// Each output applies it once, where it writes: the console to everything
// it prints, JUnit XML and the HTML page with their markup escaped on top.
// JSON carries the real text instead (json_text).

/// `bytes` with what the rule above shows escaped written visibly.
std::string visible_text(std::string_view bytes);

/// The longest start of `text` that ends between two characters and whose
/// visible_text is at most `limit` bytes long.
std::string_view visible_head(std::string_view text, std::size_t limit);

/// visible_text for XML 1.0 character data: & < > " ' escaped as well.
std::string xml_text(std::string_view bytes);

/// xml_text for an attribute value: tab and line feed as character
/// references too, which a parser would otherwise turn into spaces.
std::string xml_attribute(std::string_view bytes);

/// visible_text for HTML, in text and in quoted attribute values alike:
/// & < > " ' escaped as well.
std::string html_text(std::string_view bytes);

/// `value` as a JSON document (`indent` as nlohmann's dump takes it, -1 for
/// one line): the real text, controls escaped as JSON escapes them; bytes
/// that are not UTF-8 become U+FFFD instead of an exception.
std::string json_text(const nlohmann::json& value, int indent = -1);

/// The longest start of `text` of at most `limit` bytes that ends between
/// two characters.
std::string_view head_of(std::string_view text, std::size_t limit);

/// A text too long to show whole: its first and last bytes, each cut
/// between characters, and how many bytes between them were left out.
struct CutText {
  std::string head;
  std::string tail;  ///< Empty when nothing was left out.
  std::uint64_t left_out = 0;
};

/// `text` whole when it is at most 2 * `side` bytes long, else its first
/// and last `side` bytes or a little less, so no character is split.
CutText cut_middle(std::string_view text, std::size_t side);

/// `text` cut by cut_middle, with "(N bytes left out)" on a line of its
/// own where the middle was.
std::string cut_text(std::string_view text, std::size_t side);

/// A cut text joined as cut_text joins it.
std::string cut_text(CutText cut);

/// A count as a sentence says it: "zero" to "twelve" in words, larger ones in digits.
std::string number_words(std::uint64_t count);

/// Microseconds as a number of milliseconds, as short as exact: 50000 us is
/// "50", 12500 us "12.5", 750 us "0.75".
std::string millisecond_text(std::chrono::microseconds duration);

/// A range of durations as reports write it: "0..2.5 ms", or "50 ms" when both ends are one.
std::string millisecond_range_text(std::chrono::microseconds min, std::chrono::microseconds max);

/// `when` in UTC as "YYYY-MM-DD", `separator`, "HH:MM:SS", whole seconds
/// (cut down, before 1970 too).
std::string utc_date_time(std::chrono::system_clock::time_point when, char separator);
