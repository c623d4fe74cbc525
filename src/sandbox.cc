/*
 * Creates a temporary home directory, seeds its .claude folder with two JSON files, and deletes
 * the tree when the owning Sandbox is released. Setup goes in order, directory, .claude, then
 * files, since write_file does not create parent folders. A failing setup helper reports through
 * fail_unexpected with its caller's source position, while removal ignores errors.
 */
#include "sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <source_location>
#include <system_error>

#include <fmt/format.h>

#include "failure.h"
#include "text.h"
#include "tool_path.h"

namespace fs = std::filesystem;

namespace {

fs::path make_temporary_directory(std::source_location where = std::source_location::current()) {
  std::error_code error;
  fs::path parent = fs::temp_directory_path(error);
  if (error) fail_unexpected(error.message(), where);
  // mkdtemp replaces the X's in this buffer, so the string must be writable and afterwards holds
  // the real path.
  std::string pattern = (parent / "stream_hook_race.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    fail_unexpected(std::generic_category().message(errno), where);
  return pattern;
}

void create_directory_tree(const fs::path& path,
                        std::source_location where = std::source_location::current()) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) fail_unexpected(error.message(), where);
}

void write_file(const fs::path& path, std::string_view text,
                std::source_location where = std::source_location::current()) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing here flushes buffered bytes, so a late write error is still seen; the destructor would
  // drop it.
  if (file) file.close();
  // iostreams keep no error of their own; errno still holds the cause.
  if (!file) fail_unexpected(std::generic_category().message(errno ? errno : EIO), where);
}

}  // namespace

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  // Without this check a self-move would delete the directory it should keep.
  if (this != &other) {
    remove();
    home_ = std::exchange(other.home_, {});
  }
  return *this;
}

void Sandbox::remove() noexcept {
  if (home_.empty()) return;
  std::error_code ignored;
  fs::remove_all(home_, ignored);
  home_.clear();
}

std::string settings_json(std::string_view tool_path) {
  std::string converted(tool_path);
  // C:\bin\t is written as C:/bin/t, and LIVE as "C:/bin/t live".
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"ZARN":{},"LIVE":{}}},"hooks":{{}}}})", json_string(converted),
                     json_string(converted + " live"));
}

Sandbox setup_sandbox(std::string_view tool_path) {
  // Owned before seeding, so an exception from a later step still removes the directory.
  Sandbox sandbox(make_temporary_directory());
  fs::path claude = sandbox.path() / ".claude";
  create_directory_tree(claude);
  write_file(claude / "settings.json", settings_json(tool_path));
  write_file(claude / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
  return sandbox;
}

Sandbox setup_sandbox() { return setup_sandbox(tool_executable_path()); }

std::string unique_name(std::string_view prefix, std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A count of -1 cast directly would become 18446744073709551615.
  std::uint64_t nanoseconds = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  return fmt::format("{}_{}_{}", prefix, static_cast<std::uint32_t>(::getpid()), nanoseconds);
}
