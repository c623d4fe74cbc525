// A private directory for one program run, on every platform.
#pragma once

#include <filesystem>
#include <system_error>

#include "race/sandbox.h"

/// A private directory for one program run: its temporary directory
/// (`tmp`), the fake's report and the fake's call records, so that whatever
/// the run leaves shows.
struct PrivateDir {
  Sandbox dir = setup_sandbox("/unused");
  PrivateDir() {
    std::filesystem::create_directories(tmpdir());
    std::filesystem::create_directories(calls());
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() {
    // A tool may have left a directory without write permission; as a
    // non-root user nothing below it could be removed otherwise.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
    }
  }

  const std::filesystem::path& path() const { return dir.path(); }
  std::filesystem::path tmpdir() const { return path() / "tmp"; }
  std::filesystem::path report() const { return path() / "fake_report"; }
  std::filesystem::path calls() const { return path() / "calls"; }
};
