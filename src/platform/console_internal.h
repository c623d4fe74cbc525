// What the portable part of console.h (platform/console.cc) asks of each
// system's side, and what both sides write by.
#pragma once

#include <chrono>
#include <string_view>

/// How long the console may hold the program once it has been asked to stop.
inline constexpr std::chrono::seconds kWriteGraceAfterInterruption{5};

/// Carriage return, then erase to the end of the line: the only control
/// sequence the program writes itself.
inline constexpr std::string_view kLineStartErased = "\r\x1b[K";

enum class ConsoleStream { out, err };

/// Writes `text`, already as visible_text shows it, to `stream` whole
/// under the console's one lock, as console.h promises of print_out.
void write_console(ConsoleStream stream, std::string_view text);
