// What a sandbox is on every system: its moves, its removal's order, where
// it is made and under which name, and the sweep of this program's own at
// its end, over each system's calls (platform/sandbox_directory_internal.h).
#include "platform/sandbox_directory.h"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/file_trace_recorder.h"
#include "platform/sandbox_directory_internal.h"

namespace fs = std::filesystem;

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    remove();
    home_ = std::exchange(other.home_, {});
    own_file_system_ = std::exchange(other.own_file_system_, false);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void Sandbox::take_own_file_system() {
  mount_own_file_system(home_);
  own_file_system_ = true;
}

void Sandbox::remove() noexcept {
  if (home_.empty()) return;
  // What the tool left goes with its file system; the directory below stays
  // to be removed as ever (and whatever a straggler made in it since).
  if (own_file_system_ && !detach_own_file_system(home_))
    print_err(
        fmt::format("stream_hook_race: the file system on the sandbox '{}' could not be detached\n", home_.string()));
  own_file_system_ = false;
  remove_sandbox_tree(home_);
  home_.clear();
  lock_.close();
}

const fs::path& temporary_directory() {
  static const fs::path directory = [] {
    fs::path chosen;
    // A test runner's own temporary directory first: Bazel gives each test
    // one and leaves TMPDIR as the machine's, which other programs share.
    for (std::string_view name : {"TEST_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      chosen = environment_path(name);
      if (!chosen.empty()) break;
    }
    if (chosen.empty()) chosen = system_temporary_directory();
    // Resolved once, links and all: a link re-pointed while runs are in
    // flight must not send a sandbox's removal somewhere else than where it
    // was made. Tools get absolute homes even when they change directory.
    if (std::optional<fs::path> resolved = resolved_directory(chosen)) return *resolved;
    std::error_code error;
    fs::path absolute = fs::absolute(chosen, error);
    return error ? chosen : absolute;
  }();
  return directory;
}

Sandbox make_sandbox() {
  for (int attempt = 0;; ++attempt) {
    const fs::path home = temporary_directory() / sandbox_name(random_name_part(kSandboxUniqueLength));
    // Another sandbox has the name: a fresh one has another.
    if (std::optional<Sandbox> made = make_sandbox_at(home, attempt == 100)) return std::move(*made);
  }
}

void remove_sandboxes_left_behind() noexcept {
  try {
    // Compared as the system spells names: a name the narrow code page
    // cannot hold must not end the sweep.
    const fs::path::string_type prefix = fs::path(leftover_name(kSandboxStem) + ".").native();
    std::vector<fs::path> left;
    std::error_code error;
    for (fs::directory_iterator it(temporary_directory(), error), end; !error && it != end; it.increment(error)) {
      // A link or a junction with our name is not followed.
      if (it->path().filename().native().starts_with(prefix) && is_real_directory(it->path()))
        left.push_back(it->path());
    }
    // Each removed as a sandbox is, or named on stderr.
    for (fs::path& home : left) Sandbox released(std::move(home));
  } catch (...) {
    // Allocation failures: what is left stays.
  }
}
