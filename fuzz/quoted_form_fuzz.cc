// The quoted form is printable text between double quotes, and reading its
// escapes back gives the (valid UTF-8) input again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.h"

namespace {

// Picks the shortest form that holds the code point: 0xE9 takes two bytes, 0xC0 | 3 and 0x80 |
// 0x29, giving C3 A9. Nothing is range-checked here; a wrong code point shows up when the caller
// compares the texts.
void append_utf8(std::string& out, std::uint32_t c) {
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
}

/// Reads the escapes back; aborts on anything the quoted form never writes.
std::string unquote(std::string_view quoted) {
  // The size check keeps a lone quote from passing as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') std::abort();  // a bare quote inside would end the text early
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) std::abort();
    switch (quoted[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'u': {
        std::size_t close = quoted.find('}', i);
        if (i + 1 >= quoted.size() || quoted[i + 1] != '{' || close == std::string_view::npos) std::abort();
        std::string hex(quoted.substr(i + 2, close - i - 2));
        if (hex.empty() || hex.size() > 6) std::abort();
        append_utf8(out, static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        // Left on the closing brace; the loop's ++i steps past it.
        i = close;
        break;
      }
      default: std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted = quoted_form(input);
  if (!is_valid_utf8(quoted)) std::abort();
  std::string back = unquote(quoted);
  if (is_valid_utf8(input) && back != input) std::abort();
  // Invalid bytes cannot come back as they were, so the text must equal their lossy decoding.
  if (!is_valid_utf8(input) && back != decode_lossy(input)) std::abort();
  return 0;
}
