// What a test reads in the program's report and in the fake tool's
// records, the same on every platform.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/text.h"

/// A name gtest accepts for a parameter: every character but letters and
/// digits (a mode's ',' between its flags) becomes '_'.
inline std::string param_name(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return text;
}

/// The start of a long text, for failure messages that must stay readable.
inline std::string excerpt(const std::string& text, std::size_t size = 4000) {
  if (text.size() <= size) return text;
  return text.substr(0, size) + "... (" + std::to_string(text.size() - size) + " more bytes)";
}

/// The fake's records in `folder` (FAKE_ZARN_CALLS), read with `read`:
/// what each kind of run recorded of itself under its command's name, and
/// the listener's priorities over its life (poll_nice.json) apart.
inline void read_call_records(const std::filesystem::path& folder,
                              const std::function<std::string(const std::filesystem::path&)>& read,
                              std::map<std::string, nlohmann::json>& calls, nlohmann::json& poll_nice) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".json") continue;
    nlohmann::json parsed = nlohmann::json::parse(read(entry.path()), nullptr, false);
    // Not a run of the tool, but what one run saw of itself.
    if (entry.path().stem() == "poll_nice")
      poll_nice = std::move(parsed);
    else
      calls[entry.path().stem().string()] = std::move(parsed);
  }
}

/// The report's failure block for the case: "----\n<message>\n" followed by
/// the compared values (when given) and "    at: ". With `prefix`, only the
/// start of the message is known; the values are then looked for separately.
template <typename Run>
void expect_failure_report(const Run& run, const std::string& message, const std::string& left = "",
                           const std::string& right = "", bool prefix = false) {
  std::string compared = left.empty() ? "" : "  left: " + left + "\n right: " + right + "\n";
  std::string expected = "----\n" + message;
  if (!prefix) expected += "\n" + compared + "    at: ";
  EXPECT_TRUE(contains(run.out, expected)) << "report:\n" << excerpt(run.out) << "\nexpected:\n" << expected;
  if (prefix && !compared.empty()) {
    EXPECT_TRUE(contains(run.out, "\n" + compared + "    at: ")) << "report:\n" << excerpt(run.out);
  }
  EXPECT_TRUE(contains(run.out, "result: FAILED. 0 passed; 1 failed")) << excerpt(run.out);
}
