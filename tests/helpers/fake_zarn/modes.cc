#include "modes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "system.h"

namespace fake_zarn {

#ifdef _WIN32
// The flags whose misbehaviour Windows has no means for (FIFOs, /dev,
// symbolic links without privilege, POSIX permissions, process groups to
// signal, cgroups, fork, SIGKILL) or that would harm the machine under
// Wine (filling its disk). A run given one refuses to start, as for a flag
// not in kModes, rather than run the correct tool in its place.
constexpr std::string_view kNotOnWindows[] = {
    "info_fifo",     "info_dev_zero",  "qmr_link",     "readonly_dir", "send_kills_group",     "fill_disk",
    "cgroup_escape", "nested_cgroups", "fork_forever", "signal",       "group_no_environment", "hook_forks",
};

constexpr bool all_in_mode_table() {
  for (std::string_view name : kNotOnWindows)
    if (!in_mode_table(name)) return false;
  return true;
}
static_assert(all_in_mode_table(), "a flag of kNotOnWindows missing from kModes");

bool on_windows(std::string_view name) { return std::ranges::find(kNotOnWindows, name) == std::end(kNotOnWindows); }
#endif

std::string read_mode() {
  if (std::optional<std::string> value = variable("FAKE_ZARN_MODE")) return *value;
  fs::path file = path_of(env_or("HOME", "/nonexistent")) / "fake_mode";
  if (fs::exists(file)) return read_file(file);
  return "exactly_once";
}

// Read once: the listener asks on every pulse, and sixty-four listeners each
// looking for the mode file every few milliseconds load the machine enough to
// make the program miss its fixed pauses.
const std::string& mode() {
  static const std::string value = read_mode();
  return value;
}

/// The mode's flags. A mode file written by hand may end in a line feed,
/// and an empty flag (an empty mode) asks for nothing.
const std::vector<std::string>& flags() {
  static const std::vector<std::string> value = [] {
    std::vector<std::string> parsed;
    std::istringstream parts(mode());
    for (std::string flag; std::getline(parts, flag, ',');) {
      while (!flag.empty() && std::isspace(static_cast<unsigned char>(flag.back()))) flag.pop_back();
      if (!flag.empty()) parsed.push_back(flag);
    }
    return parsed;
  }();
  return value;
}

/// The first of the mode's flags that is not in kModes, if any.
std::optional<std::string> unknown_flag() {
  for (const std::string& flag : flags())
    if (!in_mode_table(flag)) return flag;
  return std::nullopt;
}

/// True when `flag` is one of the mode's flags.
bool is(KnownMode flag) { return std::ranges::find(flags(), flag.name()) != flags().end(); }

#ifdef _WIN32
std::optional<std::string> posix_only_flag() {
  for (const std::string& flag : flags())
    if (!on_windows(flag)) return flag;
  return std::nullopt;
}
#endif

}  // namespace fake_zarn
