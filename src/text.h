// UTF-8 decoding, line reading, substring counting and quoted rendering.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

/// The text between double quotes with \" \\ \n \r \t \0 escaped and any
/// other non-printing character written as \u{hex}.
std::string quoted_form(std::string_view text);

/// The longest start of `text` of at most `limit` bytes that ends between
/// two characters.
std::string_view head_of(std::string_view text, std::size_t limit);

/// A text too long to show whole: its first and last bytes, each cut
/// between characters, and how many bytes between them were left out.
struct CutText {
  std::string head;
  std::string tail;             ///< Empty when nothing was left out.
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

/// Microseconds as a number of milliseconds, as short as exact: 50000 us is
/// "50", 12500 us "12.5", 750 us "0.75".
std::string millisecond_text(std::chrono::microseconds duration);

/// A range of durations as reports write it: "0..2.5 ms", or "50 ms" when both ends are one.
std::string millisecond_range_text(std::chrono::microseconds min, std::chrono::microseconds max);
