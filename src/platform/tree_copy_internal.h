// What each system's walk of a copied tree (copy_tree_at) shares, written
// once here and in platform/tree_copy.cc: the walk's bounds and buffer, the
// names of a directory kept within the entry bound, and the bounded copy of
// one file's bytes over read_some and write_all.
#pragma once

#include <algorithm>
#include <utility>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/tree_copy.h"

/// One copy under way.
struct CopyWalk {
  const CopyLimits& limits;
  CopyOutcome& outcome;
  std::vector<char> buffer = std::vector<char>(65536);
};

/// What a copy's root is, as each side's look at it found it.
enum class RootFound { missing, unreadable, found };

/// copy_tree_at's course on every system: `look()` finds the root; a root
/// found is counted against the entry bound, and `copy(walk)` copies it and
/// everything below it. What fails, allocations too, is counted, never
/// thrown.
template <typename Look, typename Copy>
CopyOutcome copy_tree(const CopyLimits& limits, Look look, Copy copy) noexcept {
  CopyOutcome outcome;
  try {
    switch (look()) {
      case RootFound::missing: return outcome;
      case RootFound::unreadable: ++outcome.failed; return outcome;
      case RootFound::found: break;
    }
    if (limits.entries == 0) {
      outcome.entries_cut = true;
      return outcome;
    }
    outcome.entries = 1;
    CopyWalk walk{limits, outcome};
    copy(walk);
  } catch (...) {
    // What was copied stays.
    ++outcome.failed;
  }
  return outcome;
}

/// Copies the bytes of `in` to `out` from where each stands, no more than
/// the walk's per-file and total bounds leave room for; counts in the
/// walk's outcome what it copied, whether a bound cut the file, and a read
/// or write that failed.
void copy_file_bytes(CopyWalk& walk, const Fd& in, const Fd& out) noexcept;

/// write_all that says whether it wrote everything instead of throwing.
bool write_whole(const Fd& out, std::string_view bytes) noexcept;

/// The first `most` names a listing gives by the order `before`, so that a
/// cut keeps the same entries whatever order the file system lists them
/// in; true in `more` when some were left out. Never holds more than
/// `most` names. `list(each)` gives each name of the listing to `each`
/// until it returns false. The last name by order comes first, so that the
/// next to visit is at the back.
template <typename Name, typename Before, typename List>
std::vector<Name> first_names(std::uint64_t most, bool& more, Before before, List list) {
  std::vector<Name> names;  // a max-heap once full
  more = false;
  list([&](Name name) {
    if (names.size() < most) {
      names.push_back(std::move(name));
      if (names.size() == most) std::make_heap(names.begin(), names.end(), before);
      return true;
    }
    more = true;
    if (most == 0) return false;
    if (before(name, names.front())) {
      std::pop_heap(names.begin(), names.end(), before);
      names.back() = std::move(name);
      std::push_heap(names.begin(), names.end(), before);
    }
    return true;
  });
  std::sort(names.begin(), names.end(), [&](const Name& a, const Name& b) { return before(b, a); });
  return names;
}
