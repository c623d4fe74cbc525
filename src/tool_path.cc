#include "tool_path.h"

// Each program that links this file chooses its tool through the build.
#ifndef ZARN_EXECUTABLE_PATH
#error "ZARN_EXECUTABLE_PATH must name the tool's executable"
#endif

std::string_view tool_executable_path() { return ZARN_EXECUTABLE_PATH; }
