// A byte string made to attack whatever shows it, for the fake tool to
// print and the tests to feed every output with; and readers of what an
// output made of it.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// U+FFFD, what lossy decoding puts for each bad byte, in UTF-8.
inline const std::string kFffd = "\xEF\xBF\xBD";

/// Terminal escapes (retitle, clear the screen, write the clipboard with
/// OSC 52), NUL and other C0 controls, DEL, C1 controls as UTF-8 and as raw
/// bytes, noncharacters, bytes that are not UTF-8 (a lone surrogate among
/// them), markup and a literal "\x1b". One line: a console line shows it whole.
inline const std::string kHostileBytes = [] {
  using namespace std::string_literals;
  return "\x1b]0;title\x07\x1b[2J\x1b]52;c;aGk=\x07"
         "nul\0"
         "c0\x01\x0b\x0d\x1f"
         "del\x7f"
         "c1\xC2\x9B\xC2\x85"
         "raw\x9B\x85"
         "nonchar\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF0\x9F\xBF\xBF"
         "bad\xFF\xC0\xAF\xED\xA0\x80"
         "<script>alert(1)</script>&amp;\"']]>\\x1b\tend"s;
}();

/// What the program decodes, reading one code point at a time from `text`:
/// the code point and its length, or nullopt for a byte that begins no
/// well-formed UTF-8 sequence.
inline std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return std::nullopt;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{c, length};
}

/// The first thing in `text` that no terminal line, XML 1.0 or HTML document
/// may carry raw, described ("byte 0xff", "U+001B"); empty when there is none.
/// Tab and line feed are the only controls allowed.
inline std::string first_forbidden(std::string_view text) {
  char name[32];
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = next_code_point(text.substr(at));
    if (!decoded) {
      std::snprintf(name, sizeof name, "byte 0x%02x", static_cast<unsigned>(static_cast<std::uint8_t>(text[at])));
      return name;
    }
    const char32_t c = decoded->first;
    const bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (control || noncharacter) {
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      return name;
    }
    at += decoded->second;
  }
  return "";
}

/// `c` as UTF-8.
inline std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

/// The bytes a visible form stands for, read by the rule its readers are
/// given: \xHH a byte, \uHHHH and \UHHHHHHHH a code point; in a run of
/// backslashes before such a form, each pair is one backslash and an odd
/// one left over begins the escape; any other backslash is itself.
inline std::string read_visible(std::string_view shown) {
  const auto escape_digits = [](std::string_view rest) -> std::size_t {
    if (rest.empty()) return 0;
    const std::size_t digits = rest[0] == 'x' ? 2 : rest[0] == 'u' ? 4 : rest[0] == 'U' ? 8 : 0;
    if (digits == 0 || rest.size() < 1 + digits) return 0;
    for (std::size_t i = 1; i <= digits; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return 0;
    return digits;
  };
  std::string out;
  for (std::size_t at = 0; at < shown.size();) {
    if (shown[at] != '\\') {
      out += shown[at++];
      continue;
    }
    std::size_t run = 0;
    while (at + run < shown.size() && shown[at + run] == '\\') ++run;
    const std::string_view after = shown.substr(at + run);
    const std::size_t digits = escape_digits(after);
    if (digits == 0) {
      out.append(run, '\\');
      at += run;
      continue;
    }
    out.append(run / 2, '\\');
    at += run;
    if (run % 2 == 0) continue;  // The letters are text.
    const auto value = static_cast<char32_t>(std::stoul(std::string(after.substr(1, digits)), nullptr, 16));
    out += after[0] == 'x' ? std::string(1, static_cast<char>(value)) : utf8_of(value);
    at += 1 + digits;
  }
  return out;
}
