// What the portable part of fd.h (platform/fd.cc) asks of each system's
// side: the calls that differ, and nothing of the policy built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fd.h"

/// Writes the start of `bytes`, at least one byte of it, retrying after
/// interruptions; how many it wrote. Throws std::system_error, also for a
/// write that took nothing.
std::size_t write_some(const Fd& fd, std::string_view bytes);

/// `path` opened for reading without waiting for anything (a FIFO's
/// writer). Throws std::system_error ("open") when it cannot be opened,
/// FileRefused ("not a regular file") where the system cannot open what
/// it is for reading at all (a directory on Windows).
Fd open_without_waiting(const std::filesystem::path& path);

/// `path` opened for writing without waiting for anything (a FIFO's
/// reader), created empty when missing. Throws FileRefused ("not a regular
/// file") for what cannot be opened so for being what it is (a directory,
/// a FIFO), std::system_error when it cannot be opened or created.
Fd open_to_touch(const std::filesystem::path& path);

/// Whether the open `file` is a regular file. Throws std::system_error.
bool is_regular_file(const Fd& file);

/// The size of the regular file open at `file`; nothing when it is
/// something else. Throws std::system_error.
std::optional<std::uint64_t> regular_file_size(const Fd& file);
