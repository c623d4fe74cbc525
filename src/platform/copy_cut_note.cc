// The note on a cut copy: the same words on every platform.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/tree_copy.h"

namespace {

std::string size_text(std::uint64_t bytes) {
  // Whole multiples read as MiB, the rest as exact bytes: 2097152 gives "2 MiB", 1572864 gives
  // "1572864 bytes".
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

// Gathers one line per kind of cut, in which the counts choose singular or plural ("1 file was
// cut", "2 files were cut"). The heading goes on last, so a copy with nothing cut or failed yields
// an empty string.
std::string copy_cut_note(const CopyOutcome& outcome, const CopyLimits& limits) {
  std::string lines;
  if (outcome.entries_cut)
    lines += fmt::format("- it stopped at {} entries: the rest of the tree was not copied\n", limits.entries);
  if (outcome.files_cut > 0)
    lines += fmt::format("- {} file{} cut at {}\n", outcome.files_cut, outcome.files_cut == 1 ? " was" : "s were",
                         size_text(limits.file_bytes));
  if (outcome.bytes_cut)
    lines +=
        fmt::format("- it stopped at {} in all: files after that are cut or empty\n", size_text(limits.total_bytes));
  if (outcome.failed > 0)
    lines += fmt::format("- {} entr{} could not be copied\n", outcome.failed, outcome.failed == 1 ? "y" : "ies");
  if (lines.empty()) return lines;
  return "The copy of the tool's .qmr tree in qmr/ is not whole:\n" + lines;
}
