// Lossy decoding always yields valid UTF-8, leaves valid input alone, and
// is a fixed point: decoding its own output changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string decoded = decode_lossy(input);
  if (!is_valid_utf8(decoded)) std::abort();
  if (is_valid_utf8(input) && decoded != input) std::abort();
  if (decode_lossy(decoded) != decoded) std::abort();
  // One replacement (3 bytes) stands for at least one input byte.
  if (decoded.size() > 3 * input.size()) std::abort();
  return 0;
}
