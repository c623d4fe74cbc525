/*
 * Translates GovernorLimit values to their spelling and back by scanning one shared table from the
 * front, so the two directions agree.
 */
#include "model/governor_finding.h"

#include <array>
#include <utility>

namespace {

// A limit without a row here would be written as "none" and read back as GovernorLimit::none.
constexpr std::array kLimitNames{
    std::pair{GovernorLimit::none, std::string_view{"none"}},
    std::pair{GovernorLimit::late, std::string_view{"late"}},
    std::pair{GovernorLimit::slow_tool, std::string_view{"slow_tool"}},
    std::pair{GovernorLimit::early_delivery, std::string_view{"early_delivery"}},
    std::pair{GovernorLimit::slow_start, std::string_view{"slow_start"}},
    std::pair{GovernorLimit::load_errors, std::string_view{"load_errors"}},
    std::pair{GovernorLimit::fewer_meetings, std::string_view{"fewer_meetings"}},
};

}  // namespace

std::string_view governor_limit_name(GovernorLimit limit) {
  for (const auto& [each, name] : kLimitNames)
    if (each == limit) return name;
  return "none";
}

std::optional<GovernorLimit> governor_limit_from_name(std::string_view name) {
  for (const auto& [each, each_name] : kLimitNames)
    if (each_name == name) return each;
  // Empty, not GovernorLimit::none, so a caller can tell an unknown word from "none".
  return std::nullopt;
}
