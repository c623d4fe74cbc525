// --interleave: the race run once per order of the two paths' operations on
// the message, each order held and released by a supervisor, and what the
// orders together show. docs/interleave.md says it for users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Whether the program's words ask for --interleave.
bool asks_for_interleave(const std::vector<std::string>& args);

/// Runs --interleave against `tool` and returns the exit status: 0 when
/// every order delivered exactly once, 101 when one did not, or the mode
/// was refused (this machine cannot hold a tool's calls) or misused.
/// `program` is how the program was called, for the reproducing command.
/// Call before any thread starts: it probes the kernel by trying.
int run_interleave_command(const std::vector<std::string>& args, std::string_view tool, std::string_view program);
