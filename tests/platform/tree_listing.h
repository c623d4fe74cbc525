// A tree as lines a test compares, for the tests of the no-follow copy on
// every platform.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tree_listing {

/// The tree at `root` (not followed when a link) as lines "dir qmr",
/// "file qmr/a = <content>", "link qmr/b -> <target>", "other qmr/c".
inline std::set<std::string> listing(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> lines;
  auto describe = [&](const fs::path& path) {
    const std::string name = path.lexically_relative(root.parent_path()).generic_string();
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      lines.insert("link " + name + " -> " + fs::read_symlink(path).string());
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      lines.insert("file " + name + " = " + text.str());
    } else if (fs::is_directory(status)) {
      lines.insert("dir " + name);
      return true;
    } else {
      lines.insert("other " + name);
    }
    return false;
  };
  if (!fs::exists(fs::symlink_status(root))) return lines;
  if (describe(root))
    for (const auto& entry : fs::recursive_directory_iterator(root)) describe(entry.path());
  return lines;
}

/// Everything in the run's folder `run`, as `listing` gives it: the copy
/// of the tool's state and whatever record of it sits beside it.
inline std::set<std::string> copied_into(const std::filesystem::path& run) {
  std::set<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(run)) lines.merge(listing(entry.path()));
  return lines;
}

/// `lines` with every "@" replaced by `outside`.
inline std::set<std::string> at(const std::filesystem::path& outside, const std::set<std::string>& lines) {
  std::set<std::string> replaced;
  for (std::string line : lines) {
    for (std::size_t found = line.find('@'); found != std::string::npos; found = line.find('@', found + 1))
      line.replace(found, 1, outside.string());
    replaced.insert(line);
  }
  return replaced;
}

}  // namespace tree_listing
