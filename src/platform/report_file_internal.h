// What the portable part of report_file.h (platform/report_file.cc) and
// each system's side share: a report's folder, and the check that a new
// file can be made in it over the system's look at that folder.
#pragma once

#include <filesystem>
#include <string>

/// The folder the file `path` is in: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

/// What the system says of a folder: the words of why it cannot be looked
/// at (empty when it can), else whether it is a folder.
struct FolderLook {
  std::string error;
  bool is_folder = false;
};

/// Each system's look at `folder`, its links followed.
FolderLook look_at_folder(const std::filesystem::path& folder);

/// Throws ReportPathError unless a new file can be made in `folder`.
void check_folder(const std::filesystem::path& folder);
