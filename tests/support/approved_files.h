// Outputs checked against approved files: tests/approved/NAME.txt holds a
// report's text as someone last read it and found it right. A test that
// makes the text from fixed values compares it with its file and, where
// they differ, shows the difference as a unified diff and how to approve
// the new text. With STREAM_HOOK_RACE_APPROVE=1 in the environment the
// test writes what it made over the file instead (scripts/approve.sh).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

/// The folder of the approved files in the source tree.
inline std::filesystem::path approved_folder() { return std::filesystem::path(SOURCE_DIR) / "tests" / "approved"; }

/// True when the tests are to write their outputs over the approved files.
inline bool approving() {
  const char* value = std::getenv("STREAM_HOOK_RACE_APPROVE");
  return value != nullptr && std::string_view(value) == "1";
}

/// The lines of `text` without their line ends; a last line without one is
/// followed by a line saying so, so that a diff shows a lost line end.
inline std::vector<std::string> diff_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      lines.emplace_back("\\ no line end");
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

/// The difference from `before` to `after` as a unified diff: hunks of the
/// lines that differ, each with up to three lines around it, "-" before,
/// "+" after. Empty when they are equal.
inline std::string unified_diff(std::string_view before, std::string_view after, std::string_view before_name,
                                std::string_view after_name) {
  const std::vector<std::string> a = diff_lines(before), b = diff_lines(after);
  const std::size_t n = a.size(), m = b.size();
  // common[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
  struct Edit {
    char kind;                   // ' ', '-' or '+'
    std::size_t a_line, b_line;  // 0-based positions before the edit
  };
  std::vector<Edit> edits;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({' ', i++, j++});
    } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
      edits.push_back({'-', i++, j});
    } else {
      edits.push_back({'+', i, j++});
    }
  }
  constexpr std::size_t kContext = 3;
  std::string text;
  std::size_t at = 0;
  while (at < edits.size()) {
    if (edits[at].kind == ' ') {
      ++at;
      continue;
    }
    // A hunk: from kContext lines before this change to kContext lines
    // after the last change that lies within 2 * kContext of the one before.
    std::size_t first = at >= kContext ? at - kContext : 0;
    std::size_t last = at;
    for (std::size_t k = at; k < edits.size() && k <= last + 2 * kContext; ++k)
      if (edits[k].kind != ' ') last = k;
    const std::size_t end = std::min(edits.size(), last + kContext + 1);
    std::size_t a_count = 0, b_count = 0;
    for (std::size_t k = first; k < end; ++k) {
      if (edits[k].kind != '+') ++a_count;
      if (edits[k].kind != '-') ++b_count;
    }
    if (text.empty()) text = fmt::format("--- {}\n+++ {}\n", before_name, after_name);
    text += fmt::format("@@ -{},{} +{},{} @@\n", edits[first].a_line + (a_count > 0 ? 1 : 0), a_count,
                        edits[first].b_line + (b_count > 0 ? 1 : 0), b_count);
    for (std::size_t k = first; k < end; ++k) {
      const Edit& edit = edits[k];
      text += edit.kind;
      text += edit.kind == '+' ? b[edit.b_line] : a[edit.a_line];
      text += '\n';
    }
    at = end;
  }
  return text;
}

/// What `name` printed (`actual`) against `folder`/NAME.txt: a failure
/// with the diff and the command that approves it where they differ. When
/// approving, writes `actual` there instead.
inline testing::AssertionResult matches_approved(const std::filesystem::path& folder, std::string_view name,
                                                 std::string_view actual, bool approve = approving()) {
  const std::filesystem::path path = folder / fmt::format("{}.txt", name);
  const std::string shown = fmt::format("tests/approved/{}.txt", name);
  if (approve) {
    std::filesystem::create_directories(folder);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    out.close();
    if (!out) return testing::AssertionFailure() << "could not write " << path;
    return testing::AssertionSuccess() << "approved " << shown;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return testing::AssertionFailure() << shown << " does not exist; if this output is right:\n"
                                       << "  scripts/approve.sh\n"
                                       << "output:\n"
                                       << actual;
  std::ostringstream approved;
  approved << in.rdbuf();
  if (approved.str() == actual) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the output differs from " << shown << ":\n"
                                     << unified_diff(approved.str(), actual, shown, "output") << "if the new output "
                                     << "is right, approve it (and the copies in README.md and docs/):\n"
                                     << "  scripts/approve.sh\n";
}
