// The throw-away home directory of one race, and run-unique names.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

/// Owns one fresh directory inside the system's temporary directory and
/// removes it, with everything below it, when released. Move-only.
struct Sandbox {
  Sandbox() = default;
  explicit Sandbox(std::filesystem::path home) : home_(std::move(home)) {}
  Sandbox(Sandbox&& other) noexcept : home_(std::exchange(other.home_, {})) {}
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { remove(); }

  /// The home directory; empty once moved from.
  const std::filesystem::path& path() const { return home_; }

 private:
  /// Best effort: whatever cannot be removed stays behind silently.
  void remove() noexcept;
  std::filesystem::path home_;
};

/// Content of `.claude/settings.json` for a tool at `tool_path`.
std::string settings_json(std::string_view tool_path);

/// Content of `.claude/LIVE_AGENT_IDS.json`.
inline constexpr std::string_view kLiveAgentIdsJson = R"({"ids":[],"last_used":""})";

/// Creates the home and seeds `.claude` for the tool at `tool_path`; stops
/// the case with the error's description and the failing step's position.
Sandbox setup_sandbox(std::string_view tool_path);

/// The same, for the tool this program was built against.
Sandbox setup_sandbox();

/// "<prefix>_<pid>_<nanoseconds since 1970>", the last field 0 for a clock
/// set before 1970.
std::string unique_name(std::string_view prefix,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
