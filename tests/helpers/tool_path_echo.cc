// Prints the tool path this program was built with, exactly its bytes and
// nothing else, so that a build test can compare it with the path it gave.
#include <cstdio>

#include "cli/tool_path.h"

int main() {
  std::string_view path = tool_executable_path();
  bool written = std::fwrite(path.data(), 1, path.size(), stdout) == path.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}
