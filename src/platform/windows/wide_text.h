// UTF-8, as the program holds text, and UTF-16, as Win32 takes it.
#pragma once

#include <string>
#include <string_view>

/// `text` in UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

/// `text` in UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);
