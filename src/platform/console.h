// Writing reports to the terminal or wherever stdout and stderr lead.
#pragma once

#include <string_view>

/// Writes `text` to stdout whole, as visible_text shows it: what a tool or
/// a file put in it cannot move the cursor, retitle or clear the terminal or
/// reach its clipboard. Concurrent writers never interleave within one call.
/// A closed or full stdout is not an error: the report is lost, the exit
/// status is not. Once the program has been interrupted, a stdout nobody
/// reads holds it for at most 5 s in all; then output is dropped.
void print_out(std::string_view text);

/// The same for stderr.
void print_err(std::string_view text);

/// True when stderr is a terminal, where a status line can be redrawn.
bool stderr_is_terminal();

/// From now on print_out writes to stderr: stdout has been given to a report
/// (`--record /dev/stdout | jq .`), and text mixed into it would break the
/// report for whoever reads it. Call before any thread prints.
void move_console_to_stderr();

/// Replaces the line the cursor is on, on stderr, with `text` (shown as
/// print_err shows it): a status that the next one overwrites.
void show_status_line(std::string_view text);

/// Empties the line show_status_line wrote, leaving the cursor at its start.
void erase_status_line();
