// The throw-away home directory of one race, seeded for the tool.
#pragma once

#include <string>
#include <string_view>

#include "platform/sandbox_directory.h"

/// Content of `.claude/settings.json` for a tool at `tool_path`.
std::string settings_json(std::string_view tool_path);

/// Content of `.claude/LIVE_AGENT_IDS.json`.
inline constexpr std::string_view kLiveAgentIdsJson = R"({"ids":[],"last_used":""})";

/// Creates the home and seeds `.claude` for the tool at `tool_path`; with
/// `own_file_system`, on a file system of its own mounted on the home
/// before it is seeded (to record the run's file trace there). Stops the
/// case with "sandbox: ..." and the error's description.
Sandbox setup_sandbox(std::string_view tool_path, bool own_file_system = false);
