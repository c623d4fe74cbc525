// The program's version, as reports and summary files name it.
#pragma once

#include <string_view>

inline constexpr std::string_view kProgramVersion = "0.3.0";
