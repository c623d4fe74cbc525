// What console.h promises the same on every system: where print_out
// writes, and that both streams show outside bytes through visible_text.
#include "platform/console.h"

#include "platform/console_internal.h"
#include "text/text.h"

namespace {

/// Where print_out writes; set before any thread prints.
ConsoleStream g_out = ConsoleStream::out;

}  // namespace

void print_out(std::string_view text) { write_console(g_out, visible_text(text)); }

void print_err(std::string_view text) { write_console(ConsoleStream::err, visible_text(text)); }

void move_console_to_stderr() { g_out = ConsoleStream::err; }
