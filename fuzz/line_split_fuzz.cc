// The stream reader records the same text, and counts the same occurrences,
// however the listener's bytes are split across reads. The first input byte
// seeds the split points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.h"

namespace {

/// Overlaps itself, the hardest case for counting across reads.
constexpr std::string_view kNeedle = "aba";

struct Recorded {
  std::string text;  ///< Lines as the log keeps them, each ending in "\n".
  std::size_t needles = 0;
};

Recorded record(std::string_view input, std::uint8_t seed) {
  Recorded recorded;
  LineBuffer buffer;
  SubstringCounter counter{std::string(kNeedle), 0, {}};
  auto keep = [&](std::string_view line) {
    recorded.text.append(line);
    recorded.text += '\n';
  };
  std::uint32_t state = seed;
  while (!input.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t take = seed == 0 ? input.size() : 1 + (state >> 16) % 17;
    take = take > input.size() ? input.size() : take;
    feed_lines(buffer, input.substr(0, take), keep);
    feed_counter(counter, input.substr(0, take));
    input.remove_prefix(take);
  }
  finish_lines(buffer, keep);
  recorded.needles = counter.count;
  return recorded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Recorded whole = record(input, 0);
  Recorded split = record(input, data[0] == 0 ? 1 : data[0]);
  if (whole.text != split.text || whole.needles != split.needles) std::abort();
  if (whole.needles != count_occurrences(input, kNeedle)) std::abort();
  // Recorded text is whole UTF-8 lines; and a stream that is valid UTF-8
  // without a "\r" comes back whole.
  if (!is_valid_utf8(whole.text)) std::abort();
  if (!whole.text.empty() && whole.text.back() != '\n') std::abort();
  bool plain = is_valid_utf8(input) && input.find('\r') == std::string_view::npos;
  if (plain) {
    std::string expected(input);
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    if (whole.text != expected) std::abort();
  }
  return 0;
}
