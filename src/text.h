// UTF-8 decoding, line reading, substring counting and quoted rendering.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
/// sequence by one U+FFFD; valid text passes unchanged.
std::string decode_lossy(std::string_view bytes);

/// Receives one line, without its line end.
using LineSink = std::function<void(std::string_view)>;

/// Bytes read from a stream that do not yet form a whole line.
struct LineBuffer {
  std::string pending;  ///< Bytes after the last "\n" taken so far.
};

/// Adds `chunk` to the buffer and hands every whole line to `on_line`,
/// without its "\n" and without one "\r" directly before it. Returns false
/// at the first line that is not UTF-8: it and all after it are dropped.
bool feed_utf8_lines(LineBuffer& buffer, std::string_view chunk, const LineSink& on_line);

/// At end of stream: hands over what is left as a last line without a line
/// end. Returns false when it is not UTF-8.
bool finish_utf8_lines(LineBuffer& buffer, const LineSink& on_line);

/// Why read_utf8_lines stopped.
enum class LinesEnd {
  end_of_stream,  ///< The writer closed its end.
  invalid_utf8,   ///< A line was not UTF-8; it and all after it were dropped.
  read_error,     ///< read() failed.
  cancelled,      ///< `cancel_fd` became readable and no input was waiting.
};

/// Reads `fd` line by line, calling `on_line` for each line that is valid
/// UTF-8, until one of the LinesEnd reasons. When `cancel_fd` is not -1,
/// input that is already waiting is still read before a cancel is obeyed.
LinesEnd read_utf8_lines(int fd, int cancel_fd, const LineSink& on_line);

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
