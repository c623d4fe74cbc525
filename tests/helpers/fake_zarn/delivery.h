// The two delivery protocols, each path's half: the correct tool's claim
// by one rename, and the careless check-print-mark of "racy" and
// "racy_remove"; and what the listener prints for a message.
#pragma once

#include <string>

namespace fake_zarn {

/// Takes the pending message; only one caller can win the rename.
bool claim(std::string& body);
/// Reads the pending message without claiming it.
bool peek(std::string& body);

/// "racy": the pending message, when there is one not yet marked delivered.
bool pending_undelivered(std::string& body);
/// "racy": marks it delivered, after the print.
void mark_delivered(const std::string& id);
/// "racy_remove": the pending message, read when it is there.
bool pending_message(std::string& body);
/// "racy_remove"'s mark: the pending message removed.
void remove_pending();

/// "racy_cursor": the cursor, $QMR_HOME/cursor, as it is now.
long cursor_now();
/// "racy_cursor": the listener's listing moves the cursor on.
void move_cursor_on();
/// "racy_cursor": claims the pending message only where it is stamped at or
/// after the cursor; the stamp is taken off the body.
bool claim_if_after_cursor(std::string& body);

/// Whether this run delivers on both paths.
bool duplicates();
/// "every_4th_duplicates": every fourth listener marks its home to duplicate.
void take_a_number_if_told();

/// What the listener prints for a delivered body, by mode.
std::string stream_delivery(const std::string& body);
/// Whether the mode lets the listener deliver at all.
bool listener_delivers();

}  // namespace fake_zarn
