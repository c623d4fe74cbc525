/*
 * Creates a race's home directory and seeds it with the two files under `.claude`. setup_sandbox
 * goes from the outside in: the directory, the optional mount, the folder, then the files. The
 * small helpers turn a system error at each step into a case failure that names the path
 * concerned.
 */
#include "race/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <source_location>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"
#include "race/failure.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at the call, so a failure is reported at the line in
// setup_sandbox that asked for the step, not inside the helper.
Sandbox make_home(std::source_location where = std::source_location::current()) {
  try {
    return make_sandbox();
  } catch (const std::system_error& error) {
    fail_with_error(fmt::format("sandbox: cannot create a directory in '{}'", temporary_directory().string()),
                    error.code().message(), where);
  }
}

void make_folder(const fs::path& path, std::source_location where = std::source_location::current()) {
  try {
    make_directory(path);
  } catch (const std::system_error& error) {
    fail_with_error(fmt::format("sandbox: cannot create '{}'", path.string()), error.code().message(), where);
  }
}

void write_file(const fs::path& path, std::string_view text,
                std::source_location where = std::source_location::current()) {
  try {
    write_whole_file(path, text, kWritableByAll);
  } catch (const std::system_error& error) {
    fail_with_error(fmt::format("sandbox: cannot write '{}'", path.string()), error.code().message(), where);
  }
}

}  // namespace

// Backslashes become slashes before the path is escaped: `C:\bin\tool` gives "C:/bin/tool" for
// ZARN and "C:/bin/tool live" for LIVE. The doubled braces are fmt's escapes for single ones.
std::string settings_json(std::string_view tool_path) {
  std::string converted(tool_path);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"ZARN":{},"LIVE":{}}},"hooks":{{}}}})", json_string(converted),
                     json_string(converted + " live"));
}

Sandbox setup_sandbox(std::string_view tool_path, bool own_file_system) {
  Sandbox sandbox = make_home();
  // Mounting must come before seeding, since a file system mounted on a directory hides what was
  // written there earlier.
  if (own_file_system) {
    try {
      sandbox.take_own_file_system();
    } catch (const std::system_error& error) {
      fail_with_error(fmt::format("sandbox: cannot mount a file system of its own on '{}'", sandbox.path().string()),
                      error.code().message());
    }
  }
  fs::path claude = sandbox.path() / ".claude";
  make_folder(claude);
  write_file(claude / "settings.json", settings_json(tool_path));
  write_file(claude / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
  return sandbox;
}
