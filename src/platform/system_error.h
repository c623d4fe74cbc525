// The platform layer's one way to report a failed system call: a
// std::system_error carrying the error number and what was being done.
#pragma once

#include <string>
#include <string_view>

/// Throws std::system_error for `error` (an errno value) while doing `what`.
[[noreturn]] void throw_errno(int error, std::string_view what);

/// The system's words for an errno value ("No such file or directory").
std::string describe(int error);
