// What the report keeps of the listener's outputs.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

/// The raw text between the quotes after `label` (escapes left as they are),
/// and what follows the closing quote.
std::optional<std::pair<std::string, std::string>> quoted_after(const std::string& report, const std::string& label) {
  std::size_t start = report.find(label + "\"");
  if (start == std::string::npos) return std::nullopt;
  start += label.size() + 1;
  for (std::size_t i = start; i < report.size(); ++i) {
    if (report[i] == '\\') {
      ++i;
    } else if (report[i] == '"') {
      return std::make_pair(report.substr(start, i - start), report.substr(i + 1));
    }
  }
  return std::nullopt;
}

/// Characters a quoted text stands for: each escape is one.
std::size_t unquoted_size(const std::string& raw) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++size) {
    if (raw[i] != '\\') continue;
    ++i;
    if (i < raw.size() && raw[i] == 'u') i = raw.find('}', i);
  }
  return size;
}

TEST(ListenerStderr, KeepsOnlyItsLast64KiBInTheReport) {
  // Two ~3 KB lines every 20 ms for more than 2 s: far more than 64 KiB.
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "stderr_flood,neither");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.out, "\nhook stdout: \"\"\nlistener stderr: \"")) << excerpt(run.out);
  auto quoted = quoted_after(run.out, "\nlistener stderr: ");
  ASSERT_TRUE(quoted) << excerpt(run.out);
  EXPECT_TRUE(quoted->second.starts_with("\n  left: 0\n right: 1\n")) << excerpt(quoted->second);
  std::size_t kept = unquoted_size(quoted->first);
  EXPECT_LE(kept, 65536u);
  EXPECT_GT(kept, 65536u - 3001u) << "less than the last 64 KiB, beyond a cut at a line start";
}

// The capture keeps 16 MiB; the message shows that much of it only at its
// two ends, and counts both what it cut and what was never kept.
TEST(ListenerStdout, BeyondSixteenMiBIsLeftOutAndCounted) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "stdout_flood,neither");
  EXPECT_EQ(run.exit_code, 101);
  auto head = quoted_after(run.out, "\nstream stdout: ");
  ASSERT_TRUE(head) << excerpt(run.out);
  std::smatch cut;
  ASSERT_TRUE(std::regex_search(head->second.cbegin(),
                                head->second.cbegin() + std::min<std::size_t>(200, head->second.size()), cut,
                                std::regex(R"(^ \((\d+) bytes left out\) )")))
      << excerpt(head->second, 200);
  auto tail = quoted_after(head->second, " bytes left out) ");
  ASSERT_TRUE(tail) << excerpt(head->second, 200);
  std::smatch never_kept;
  ASSERT_TRUE(std::regex_search(tail->second.cbegin(),
                                tail->second.cbegin() + std::min<std::size_t>(200, tail->second.size()), never_kept,
                                std::regex(R"(^ \((\d+) bytes left out\)\nhook stdout: "")")))
      << excerpt(tail->second, 200);
  const std::size_t shown = unquoted_size(head->first) + unquoted_size(tail->first);
  // "listening\n" and 17 MiB of filler lines, at most 16 MiB of them kept.
  EXPECT_EQ(shown + std::stoull(cut[1]) + std::stoull(never_kept[1]), (17u << 20) + 10u);
  EXPECT_GE(std::stoull(never_kept[1]), (17u << 20) + 10u - (16u << 20));
  EXPECT_LE(shown, 64u << 10);
}

}  // namespace
