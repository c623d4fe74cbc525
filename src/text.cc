/*
 * Splits UTF-8 input into lines and renders text as JSON or quoted literals. Validation, lossy
 * decoding and quoting share one scheme: sequence_length measures the sequence at the front of a
 * view, the caller acts on it, then drops that many bytes. read_utf8_lines repeats wait, read and
 * feed, and flushes the unfinished last line once the stream ends. The LineBuffer carries a
 * partial line from one chunk to the next. In the line functions ill-formed input stops the work
 * instead of being replaced.
 */
#include "text.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

/// Length of the well-formed sequence at the start of `bytes`, or of the
/// maximal subpart of an ill-formed one as a negative number.
int sequence_length(std::string_view bytes) {
  // Plain char may be signed, so without the cast a byte such as 0xC3 could compare as negative.
  // `bytes` must not be empty: byte(0) is read unchecked.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, or a lead that no well-formed sequence can have (0xC0, 0xC1, 0xF5
    // and up).
    return -1;
  }
  // Only the second byte has a narrowed range; the rest are plain
  // continuation bytes. A bad byte ends the maximal subpart before it.
  for (int i = 1; i < length; ++i) {
    // Input cut short counts as ill-formed: E2 82 alone gives -2, so decode_lossy puts one
    // replacement for both bytes.
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    std::uint8_t b = byte(static_cast<std::size_t>(i));
    std::uint8_t lo = i == 1 ? low : 0x80;
    std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -i;
  }
  return length;
}

// Does no checking: `length` must be a positive result of sequence_length for the same bytes. E2
// 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view bytes, int length) {
  auto byte = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

bool is_non_printing(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL and C1 controls
         c == 0x00AD ||                           // soft hyphen
         (c >= 0x200B && c <= 0x200F) ||          // zero widths and direction marks
         (c >= 0x2028 && c <= 0x202E) ||          // line/paragraph separators, embeddings
         (c >= 0x2060 && c <= 0x206F) ||          // invisible operators, isolates
         c == 0xFEFF ||                           // byte order mark
         (c >= 0xFFF9 && c <= 0xFFFB);            // interlinear annotations
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int length = sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    int length = sequence_length(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
    } else {
      text.append(kReplacement);
      length = -length;
    }
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return text;
}

// Checks whole lines only, so a character split between two chunks is joined before it is judged.
// The view given to `on_line` points into `pending`, so the callback must not change the buffer. A
// false return skips the erase and leaves lines already delivered in the buffer; don't feed it
// again.
bool feed_utf8_lines(LineBuffer& buffer, std::string_view chunk, const LineSink& on_line) {
  buffer.pending.append(chunk);
  std::size_t start = 0;
  for (std::size_t end = buffer.pending.find('\n'); end != std::string::npos;
       end = buffer.pending.find('\n', start)) {
    std::string_view line(buffer.pending.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    on_line(line);
    start = end + 1;
  }
  // One erase after the loop avoids shifting the remaining bytes for every line.
  buffer.pending.erase(0, start);
  return true;
}

bool finish_utf8_lines(LineBuffer& buffer, const LineSink& on_line) {
  // Empties the buffer even when the check below fails, so a second call delivers nothing.
  std::string last = std::exchange(buffer.pending, std::string());
  if (last.empty()) return true;
  if (!is_valid_utf8(last)) return false;
  on_line(last);
  return true;
}

namespace {

/// Waits until `fd` has input (true) or `cancel_fd` is readable while `fd`
/// has none (false).
bool wait_for_input(int fd, int cancel_fd) {
  if (cancel_fd < 0) return true;  // a plain blocking read does the waiting
  for (;;) {
    std::array<pollfd, 2> polled{{{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) == -1) {
      if (errno == EINTR) continue;
      return true;  // let the read report the trouble
    }
    // Tested before `cancel_fd`, so input already there wins over a cancel. Any event counts,
    // hang-up and error included, so that the read gets to see them.
    if (polled[0].revents != 0) return true;
    if (polled[1].revents != 0) return false;
  }
}

}  // namespace

// On cancel, a read error or invalid bytes, the unfinished line is dropped; only end of stream
// hands it over.
LinesEnd read_utf8_lines(int fd, int cancel_fd, const LineSink& on_line) {
  LineBuffer buffer;
  std::array<char, 8192> chunk;
  for (;;) {
    if (!wait_for_input(fd, cancel_fd)) return LinesEnd::cancelled;
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == -1) {
      if (errno == EINTR) continue;
      return LinesEnd::read_error;
    }
    if (got == 0) break;
    if (!feed_utf8_lines(buffer, std::string_view(chunk.data(), static_cast<std::size_t>(got)), on_line))
      return LinesEnd::invalid_utf8;
  }
  return finish_utf8_lines(buffer, on_line) ? LinesEnd::end_of_stream : LinesEnd::invalid_utf8;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would match at the same position forever, as the search advances by its size.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string json_string(std::string_view text) {
  // With the replace handler, ill-formed UTF-8 becomes U+FFFD; the default handler would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_form(std::string_view text) {
  // Decoding first guarantees that sequence_length is positive below, which the cast to size_t and
  // decode_at rely on.
  std::string decoded = decode_lossy(text);
  std::string_view rest = decoded;
  std::string out = "\"";
  while (!rest.empty()) {
    auto length = static_cast<std::size_t>(sequence_length(rest));
    char32_t c = decode_at(rest, static_cast<int>(length));
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_non_printing(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(rest.substr(0, length));
        }
    }
    rest.remove_prefix(length);
  }
  out += '"';
  return out;
}
