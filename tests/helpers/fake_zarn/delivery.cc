#include "delivery.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "modes.h"
#include "system.h"

namespace fake_zarn {

/// Takes the pending message; only one caller can win the rename.
bool claim(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  fs::path claimed = qmr_home() / "claimed";
#ifdef _WIN32
  // A rename alone is no claim under Wine: a second MoveFileExW of the same
  // file succeeds once the first has put it in place. Opened without read
  // sharing, the file is held by one contender at a time, and once moved it
  // is no longer pending for the next.
  Handle held(CreateFileW(pending.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held || !MoveFileExW(pending.c_str(), claimed.c_str(), 0)) return false;
  body.clear();
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(held.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) body.append(buffer, got);
  return true;
#else
  if (::rename(pending.c_str(), claimed.c_str()) != 0) return false;
  body = read_file(claimed);
  return true;
#endif
}

/// Reads the pending message without claiming it.
bool peek(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  body = read_file(pending);
  return true;
}

fs::path delivered_ids() { return qmr_home() / "delivered"; }

bool marked_delivered(const std::string& id) {
  std::istringstream ids(read_file(delivered_ids()));
  for (std::string line; std::getline(ids, line);)
    if (line == id) return true;
  return false;
}

/// The careless delivery's first half: the pending message, when there is
/// one not yet marked delivered. Its id is its body; every token is new.
bool pending_undelivered(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  std::ifstream in(pending, std::ios::binary);
  // Marked and removed by the other path since.
  if (!in) return false;
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !marked_delivered(body);
}

/// "racy_remove"'s check: the pending message, read when it is there.
/// Its removal after the print is its mark, so two paths that both read
/// it before either removes it both print it.
bool pending_message(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  std::ifstream in(pending, std::ios::binary);
  if (!in) return false;  // removed by the other path since
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void remove_pending() {
  std::error_code removed_already;
  fs::remove(qmr_home() / "pending", removed_already);
}

// "racy_cursor": the tool keeps a cursor, $QMR_HOME/cursor, a number the
// listener moves on at each of its listings ("seen up to here"). The send
// stamps a message with the cursor as it writes it, and a path delivers
// only a message stamped at or after the cursor, claiming it by rename. A
// send whose rename lands after a listing that did not see it has stamped
// its message before that listing moved the cursor on: the listener has
// passed over it and the hook check takes it for seen. Check then mark, with
// nothing between: the loss comes only from the send and the listing
// interleaving there.
long cursor_now() {
  long cursor = 0;
  std::istringstream(read_file(qmr_home() / "cursor")) >> cursor;
  return cursor;
}

void move_cursor_on() { publish(qmr_home() / "cursor", std::to_string(cursor_now() + 1)); }

bool claim_if_after_cursor(std::string& body) {
  if (!fs::exists(qmr_home() / "pending")) return false;
  long stamp = -1;
  std::istringstream(read_file(qmr_home() / "pending")) >> stamp;
  if (stamp < cursor_now() || !claim(body)) return false;
  body.erase(0, body.find('\n') + 1);
  return true;
}

/// Its second half, after the print, as a tool that keeps its state in
/// files marks a message: the ids read, this one added, the whole written
/// beside them and renamed over them, then the pending message removed.
/// Two paths doing this at once may lose one's id; the pending file is gone
/// either way.
void mark_delivered(const std::string& id) {
  std::string ids = read_file(delivered_ids());
  ids += id + "\n";
  publish(delivered_ids(), ids);
  std::error_code removed_already;
  fs::remove(qmr_home() / "pending", removed_already);
}

/// Whether this run delivers on both paths. "every_4th_duplicates" makes every
/// fourth listener started with the same FAKE_ZARN_SHARED directory do so,
/// whichever runs the program makes at once.
bool duplicates() {
  if (is("both")) return true;
  return fs::exists(qmr_home() / "duplicate");
}

void take_a_number_if_told() {
  if (!is("every_4th_duplicates")) return;
  fs::path shared = path_of(env_or("FAKE_ZARN_SHARED", "/nonexistent"));
  for (int number = 0;; ++number) {
#ifdef _WIN32
    Handle taken(CreateFileW((shared / std::to_string(number)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!taken && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (!taken) return;
#else
    int fd = ::open((shared / std::to_string(number)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1 && errno == EEXIST) continue;
    if (fd == -1) return;
    ::close(fd);
#endif
    if (number % 4 == 3) write_file(qmr_home() / "duplicate", "");
    return;
  }
}

/// What the listener prints for a delivered body, by mode.
std::string stream_delivery(const std::string& body) {
  std::string line = body + "\n";
  if (is("stream_twice_lines")) line = body + "\n" + body + "\n";
  if (is("stream_twice_one_line")) line = body + " " + body + "\n";
  if (is("token_in_word")) line = "xx" + body + "yy\n";
  if (is("crlf")) line = "first\r\n" + body + "\r\n";
  if (is("no_final_lf")) line = body;
  if (is("invalid_utf8_line")) line = "bad \xff\xfe line\n" + body + "\n";
  if (is("quoting")) line = "say \"hi\" \\ tab\there cr\rmid \x01 " + body + " " + body + "\n";
  // A line of one stray byte, before the token's own line.
  if (is("stray_byte")) line = "\xff\n" + line;
  // A message meant for another agent, delivered here by mistake.
  if (is("crosstalk")) line = "RACE_TOKEN_body_1_1797000000000000000\n" + line;
  return line;
}

bool listener_delivers() {
  return !is("hook_only") && !is("neither") && !is("hook_invalid_byte") && !is("hook_exit_1") && !is("hook_twice");
}

}  // namespace fake_zarn
