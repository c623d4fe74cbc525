#include "platform/process.h"

void set_env(Command& command, std::string_view name, std::string_view value) {
  for (auto& [existing, old_value] : command.env) {
    if (existing == name) {
      old_value = value;
      return;
    }
  }
  command.env.emplace_back(name, value);
}
