// What the portable part of sandbox_directory.h (platform/sandbox_directory.cc)
// asks of each system's side: making, resolving and removing directories
// the system's way, and nothing of the sandbox's rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/sandbox_directory.h"

/// The environment variable `name` as a path, as the system holds it;
/// empty when unset or empty.
std::filesystem::path environment_path(std::string_view name);

/// The system's own temporary directory, for when no variable names one.
std::filesystem::path system_temporary_directory();

/// The directory `path` names, made absolute with every link on the way
/// followed; nothing when that cannot be found.
std::optional<std::filesystem::path> resolved_directory(const std::filesystem::path& path);

/// Makes the sandbox directory `home`, owned (and locked, where the system
/// has locks) by this process. Nothing when something has that name
/// already, unless `last_try`; throws std::system_error otherwise.
std::optional<Sandbox> make_sandbox_at(const std::filesystem::path& home, bool last_try);

/// Removes `home` and everything below it, never through a link; what
/// cannot be removed is said on stderr with its path.
void remove_sandbox_tree(const std::filesystem::path& home) noexcept;

/// True when `path` is a directory itself, not a link or junction to one.
bool is_real_directory(const std::filesystem::path& path);
