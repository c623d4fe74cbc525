// Where the tool under test lives; fixed when the program is built.
#pragma once

#include <string_view>

/// The absolute path of the tool's executable, used unchanged for every run.
std::string_view tool_executable_path();
