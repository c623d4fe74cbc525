// Win32 error codes as std::error_code: the system's own words, in UTF-8,
// and the portable conditions (std::errc) of the codes callers compare.
#pragma once

#include <string_view>
#include <system_error>

/// The category of GetLastError()'s codes.
const std::error_category& win32_category();

/// Throws std::system_error for `error` (a GetLastError() code) while doing
/// `what`.
[[noreturn]] void throw_win32_error(unsigned long error, std::string_view what);

/// Throws for GetLastError() while doing `what`.
[[noreturn]] void throw_last_error(std::string_view what);
