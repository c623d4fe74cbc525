#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

/// Length of the well-formed sequence at the start of `bytes`, or of the
/// maximal subpart of an ill-formed one as a negative number.
int sequence_length(std::string_view bytes) {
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
    return -1;
  }
  // Only the second byte has a narrowed range; the rest are plain
  // continuation bytes. A bad byte ends the maximal subpart before it.
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    std::uint8_t b = byte(static_cast<std::size_t>(i));
    std::uint8_t lo = i == 1 ? low : 0x80;
    std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -i;
  }
  return length;
}

char32_t decode_at(std::string_view bytes, int length) {
  auto byte = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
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

/// Code points Unicode keeps out of interchange: never a character of text.
bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

/// What visible_text and quoted_form write escaped: what would act on a
/// terminal, break a document or hide from a reader.
bool is_shown_escaped(char32_t c) { return is_non_printing(c) || is_noncharacter(c); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// True when `text` begins with what a reader would take for the rest of
/// one of visible_text's escapes: x and 2 hex digits, u and 4, U and 8.
bool reads_as_escape(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t digits = text[0] == 'x' ? 2 : text[0] == 'u' ? 4 : text[0] == 'U' ? 8 : 0;
  if (digits == 0 || text.size() < 1 + digits) return false;
  return std::all_of(text.begin() + 1, text.begin() + 1 + static_cast<std::ptrdiff_t>(digits), is_hex_digit);
}

/// Appends \ `letter` and `value` in `digits` lowercase hex digits.
void append_escape(std::string& out, char letter, std::uint32_t value, int digits) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '\\';
  out += letter;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void append_escape_of(std::string& out, char32_t c) {
  const auto code = static_cast<std::uint32_t>(c);
  if (c < 0x80) return append_escape(out, 'x', code, 2);
  if (c <= 0xFFFF) return append_escape(out, 'u', code, 4);
  append_escape(out, 'U', code, 8);
}

/// A byte visible_text copies as it is, with no look at what follows.
bool is_plain_ascii(char c) { return (c >= 0x20 && c < 0x7F && c != '\\') || c == '\n' || c == '\t'; }

/// `text` with & < > " ' as character references, and tab and line feed too
/// when `in_attribute`.
std::string markup_escaped(std::string_view text, std::string_view apostrophe, bool in_attribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      case '\t': out += in_attribute ? "&#9;" : "\t"; break;
      case '\n': out += in_attribute ? "&#10;" : "\n"; break;
      default: out += c;
    }
  }
  return out;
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

void feed_lines(LineBuffer& buffer, std::string_view chunk, const LineSink& on_line) {
  // What was pending holds no line end, so the search starts at the new bytes.
  std::size_t from = buffer.pending.size();
  buffer.pending.append(chunk);
  std::size_t start = 0;
  for (std::size_t end = buffer.pending.find('\n', from); end != std::string::npos;
       end = buffer.pending.find('\n', start)) {
    std::string_view line(buffer.pending.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(decode_lossy(line));
    start = end + 1;
  }
  buffer.pending.erase(0, start);
}

void finish_lines(LineBuffer& buffer, const LineSink& on_line) {
  std::string last = std::exchange(buffer.pending, std::string());
  if (!last.empty()) on_line(decode_lossy(last));
}

void feed_counter(SubstringCounter& counter, std::string_view chunk) {
  const std::size_t length = counter.needle.size();
  if (length == 0) return;
  std::string window = std::move(counter.carry);
  window.append(chunk);
  std::size_t next = 0;  // matches do not overlap: the next one starts after the last
  for (std::size_t at = window.find(counter.needle); at != std::string::npos; at = window.find(counter.needle, next)) {
    ++counter.count;
    next = at + length;
  }
  // An occurrence still to come begins within the last length - 1 bytes.
  std::size_t keep_from = std::max(window.size() - std::min(window.size(), length - 1), next);
  counter.carry = window.substr(keep_from);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_form(std::string_view text) {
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
        if (is_shown_escaped(c)) {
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

std::string visible_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t backslashes = 0;  // Not yet written: whether they double depends on what follows.
  auto put_backslashes = [&](bool before_escape) {
    out.append(before_escape ? 2 * backslashes : backslashes, '\\');
    backslashes = 0;
  };
  while (!bytes.empty()) {
    // Most text is printable ASCII: copied a run at a time.
    std::size_t plain = 0;
    while (plain < bytes.size() && is_plain_ascii(bytes[plain])) ++plain;
    if (plain > 0) {
      put_backslashes(reads_as_escape(bytes));
      out.append(bytes.substr(0, plain));
      bytes.remove_prefix(plain);
      continue;
    }
    const int length = sequence_length(bytes);
    if (length < 0) {
      put_backslashes(true);
      for (int i = 0; i < -length; ++i)
        append_escape(out, 'x', static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]), 2);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
      continue;
    }
    const char32_t c = decode_at(bytes, length);
    if (c == U'\\') {
      ++backslashes;
    } else if (c != U'\n' && c != U'\t' && is_shown_escaped(c)) {
      put_backslashes(true);
      append_escape_of(out, c);
    } else {
      put_backslashes(reads_as_escape(bytes));
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  put_backslashes(false);
  return out;
}

std::string_view visible_head(std::string_view text, std::size_t limit) {
  // An escape is never shorter than what it shows, so the start holds at
  // most `limit` bytes; then one character less until its escapes fit too.
  std::string_view head = head_of(text, limit);
  while (!head.empty() && visible_text(head).size() > limit) head = head_of(head, head.size() - 1);
  return head;
}

std::string xml_text(std::string_view bytes) { return markup_escaped(visible_text(bytes), "&apos;", false); }

std::string xml_attribute(std::string_view bytes) { return markup_escaped(visible_text(bytes), "&apos;", true); }

std::string html_text(std::string_view bytes) { return markup_escaped(visible_text(bytes), "&#39;", false); }

std::string json_text(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view head_of(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

CutText cut_middle(std::string_view text, std::size_t side) {
  if (text.size() <= 2 * side) return {std::string(text), {}, 0};
  const std::size_t head_end = head_of(text, side).size();
  std::size_t tail_start = text.size() - side;
  while (tail_start < text.size() && is_continuation(text[tail_start])) ++tail_start;
  return {std::string(text.substr(0, head_end)), std::string(text.substr(tail_start)), tail_start - head_end};
}

std::string cut_text(std::string_view text, std::size_t side) { return cut_text(cut_middle(text, side)); }

std::string cut_text(CutText cut) {
  if (cut.left_out == 0) return cut.head;
  std::string out = std::move(cut.head);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("({} bytes left out)\n", cut.left_out);
  return out + cut.tail;
}

std::string number_words(std::uint64_t count) {
  constexpr std::string_view kWords[] = {"zero",  "one",   "two",  "three", "four",   "five",  "six",
                                         "seven", "eight", "nine", "ten",   "eleven", "twelve"};
  return count < std::size(kWords) ? std::string(kWords[count]) : std::to_string(count);
}

std::string millisecond_text(std::chrono::microseconds duration) {
  const auto count = duration.count();
  const auto whole = count / 1000;
  auto part = count % 1000;
  if (part == 0) return std::to_string(whole);
  std::string text = (count < 0 && whole == 0 ? "-" : "") + std::to_string(whole) + ".";
  part = part < 0 ? -part : part;
  std::string digits = std::to_string(part);
  text += std::string(3 - digits.size(), '0') + digits;
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string millisecond_range_text(std::chrono::microseconds min, std::chrono::microseconds max) {
  if (min == max) return millisecond_text(min) + " ms";
  return millisecond_text(min) + ".." + millisecond_text(max) + " ms";
}

std::string utc_date_time(std::chrono::system_clock::time_point when, char separator) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}
