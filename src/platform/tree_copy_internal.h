// What each system's walk of a copied tree (copy_tree_at) shares, written
// once in platform/tree_copy.cc: the walk's bounds and buffer, and the
// bounded copy of one file's bytes over read_some and write_all.
#pragma once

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

/// Copies the bytes of `in` to `out` from where each stands, no more than
/// the walk's per-file and total bounds leave room for; counts in the
/// walk's outcome what it copied, whether a bound cut the file, and a read
/// or write that failed.
void copy_file_bytes(CopyWalk& walk, const Fd& in, const Fd& out) noexcept;

/// write_all that says whether it wrote everything instead of throwing.
bool write_whole(const Fd& out, std::string_view bytes) noexcept;
