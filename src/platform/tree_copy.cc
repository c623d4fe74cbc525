// The part of a tree's copy that is the same on every system: a file's
// bytes copied within the bounds, over the systems' read_some and write_all.
#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/tree_copy_internal.h"

namespace {

/// read_some, with a failed read as the end of the file; true in `failed`
/// then.
std::size_t read_or_end(const Fd& in, std::span<char> buffer, bool& failed) noexcept {
  try {
    return read_some(in, buffer);
  } catch (const std::system_error&) {
    failed = true;
    return 0;
  }
}

}  // namespace

bool write_whole(const Fd& out, std::string_view bytes) noexcept {
  try {
    write_all(out, bytes);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void copy_file_bytes(CopyWalk& walk, const Fd& in, const Fd& out) noexcept {
  CopyOutcome& outcome = walk.outcome;
  std::uint64_t copied = 0;
  for (;;) {
    const std::uint64_t room = std::min(walk.limits.file_bytes - copied,
                                        walk.limits.total_bytes - std::min(walk.limits.total_bytes, outcome.bytes));
    bool failed = false;
    if (room == 0) {
      // A bound was reached: whether it cut anything shows in one more byte.
      char probe = 0;
      if (read_or_end(in, std::span(&probe, 1), failed) > 0) {
        if (copied == walk.limits.file_bytes)
          ++outcome.files_cut;
        else
          outcome.bytes_cut = true;
      }
      return;
    }
    const std::size_t got =
        read_or_end(in, std::span(walk.buffer).first(std::min<std::uint64_t>(walk.buffer.size(), room)), failed);
    if (failed) ++outcome.failed;
    if (got == 0) return;
    if (!write_whole(out, std::string_view(walk.buffer.data(), got))) {
      ++outcome.failed;
      return;
    }
    copied += got;
    outcome.bytes += got;
  }
}
