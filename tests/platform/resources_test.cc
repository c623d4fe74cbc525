// What the process may use of the machine and what it has used, as every
// platform tells it: this file also runs on Windows.
#include "platform/resources.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Resources, AtLeastOneCoreIsUsable) { EXPECT_GE(usable_cores(), 1u); }

TEST(Resources, ThePeakResidentMemoryGrowsPastWhatWasTouched) {
  const std::uint64_t before = peak_resident_kib();
  ASSERT_GT(before, 0u);
  // Larger than the peak so far, so that touching it must raise the peak
  // whatever earlier tests allocated and freed.
  const std::size_t bytes = static_cast<std::size_t>(before) * 1024 + (std::size_t{32} << 20);
  std::unique_ptr<char[]> block(new char[bytes]);
  for (std::size_t at = 0; at < bytes; at += 4096) block[at] = static_cast<char>(at >> 12);
  volatile char seen = 0;
  for (std::size_t at = 0; at < bytes; at += 4096) seen = static_cast<char>(seen + block[at]);
  EXPECT_GE(peak_resident_kib(), bytes / 1024);
}

TEST(Resources, AFewOpenFilesNeedNoRaise) { EXPECT_FALSE(raise_open_file_limit(64).has_value()); }

TEST(Resources, TheHostHasAName) {
  const std::optional<std::string> name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(Resources, AThreadTakesANameLongerThanIsKept) {
  // Cut inside a two-byte character, too: the name stays a valid one.
  for (const std::string& name : {std::string(64, 'n'), std::string(14, 'n') + "\xc3\xa9\xc3\xa9", std::string()}) {
    std::thread([&] { EXPECT_NO_THROW(name_this_thread(name)) << name; }).join();
  }
}

}  // namespace
