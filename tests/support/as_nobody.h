// Runs a program as nobody (uid 65534) where the tests run as root, for
// the tests of what an unprivileged user meets.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "private_dir.h"
#include "test_support.h"

/// The argument vector that runs a program as nobody, or why it cannot
/// here (a skip's reason).
struct AsNobody {
  std::vector<std::string> wrapper;
  std::string why_not;
};

inline AsNobody as_nobody(const PrivateDir& dir) {
  if (::geteuid() != 0) return {{}, ""};  // already unprivileged
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) return {{}, std::string(setpriv) + " is missing"};
  std::vector<std::string> wrapper = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return {{}, "cannot give " + entry.path().string()};
  if (::chown(dir.path().c_str(), 65534, 65534) != 0) return {{}, "cannot give " + dir.path().string()};
  WatchedLaunch probe;
  probe.argv = wrapper;
  probe.argv.insert(probe.argv.end(), {"/bin/sh", "-c", R"(test -x "$1" && test -x "$2" && test -w "$3")", "sh",
                                       RACE_PROGRAM_FAKE, FAKE_ZARN, dir.tmpdir().string()});
  WatchedExit reachable = run_watched(probe);
  if (reachable.code() != 0) return {{}, "uid 65534 cannot run the program or write its temporary directory"};
  return {wrapper, ""};
}
