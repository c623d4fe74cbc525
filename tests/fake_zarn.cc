// A fake zarn for the tests: it records what each run received and can be
// told to misbehave in one chosen way.
//
// The mode comes from FAKE_ZARN_MODE, else from the file $HOME/fake_mode,
// else "exactly_once". Each run writes $HOME/calls/<command>.json with its
// arguments, the variables the launcher sets, its stdin (for the runs that
// get a pipe) and any descriptor it inherited besides 0-2. When
// FAKE_ZARN_REPORT names a file, each run also appends a line
// "<command> <HOME> -<fd>-<fd>- <steady clock ns>" with those descriptors
// and when the run began (the steady clock is shared by all processes).
//
// Messages: send stores the body in $QMR_HOME/pending; a delivery claims it
// by renaming it to $QMR_HOME/claimed, so by default exactly one path prints
// it. stop creates $QMR_HOME/stop, which the listener checks every 5 ms.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// Writes to a temporary name first, so readers never see half a file.
void publish(const fs::path& path, const std::string& text) {
  fs::path temporary = path.string() + ".tmp";
  write_file(temporary, text);
  fs::rename(temporary, path);
}

std::string mode() {
  if (const char* value = std::getenv("FAKE_ZARN_MODE")) return value;
  fs::path file = fs::path(env_or("HOME", "/nonexistent")) / "fake_mode";
  if (fs::exists(file)) return read_file(file);
  return "exactly_once";
}

bool is(const std::string& name) { return mode() == name; }

fs::path qmr_home() { return env_or("QMR_HOME", "/nonexistent"); }

std::string read_stdin() {
  return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

/// Descriptors this run inherited besides 0-2 (the directory listing's own
/// descriptor excluded).
std::vector<int> extra_descriptors() {
  std::vector<int> extra;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return extra;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
    if (std::stoi(name) == ::dirfd(dir)) continue;
    extra.push_back(std::stoi(name));
  }
  ::closedir(dir);
  std::sort(extra.begin(), extra.end());
  return extra;
}

json optional_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? json(value) : json(nullptr);
}

void record(const std::string& command, const std::vector<std::string>& args,
            const std::string* stdin_bytes) {
  std::error_code error;
  std::string stdin_target = fs::read_symlink("/proc/self/fd/0", error).string();
  std::vector<int> fds = extra_descriptors();
  json call = {{"args", args},
               {"HOME", optional_env("HOME")},
               {"USERPROFILE", optional_env("USERPROFILE")},
               {"QMR_HOME", optional_env("QMR_HOME")},
               {"ZARN_SESSION_ID", optional_env("ZARN_SESSION_ID")},
               {"stdin_target", stdin_target},
               {"extra_fds", fds}};
  if (stdin_bytes) call["stdin"] = std::vector<std::uint8_t>(stdin_bytes->begin(), stdin_bytes->end());
  fs::path calls = fs::path(env_or("HOME", "/nonexistent")) / "calls";
  fs::create_directories(calls, error);
  if (!error) publish(calls / (command + ".json"), call.dump());
  if (std::string report = env_or("FAKE_ZARN_REPORT", ""); !report.empty()) {
    std::string fd_list = "-";
    for (int fd : fds) fd_list += std::to_string(fd) + "-";
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::ofstream(report, std::ios::app) << command << ' ' << env_or("HOME", "") << ' ' << fd_list << ' '
                                         << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()
                                         << '\n';
  }
}

/// The modes where every run ends at once: with status 2, or by SIGKILL.
void end_early_if_told() {
  if (is("exit_2")) std::exit(2);
  if (is("signal")) ::raise(SIGKILL);
}

/// Takes the pending message; only one caller can win the rename.
bool claim(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  fs::path claimed = qmr_home() / "claimed";
  if (::rename(pending.c_str(), claimed.c_str()) != 0) return false;
  body = read_file(claimed);
  return true;
}

/// Reads the pending message without claiming it.
bool peek(std::string& body) {
  fs::path pending = qmr_home() / "pending";
  if (!fs::exists(pending)) return false;
  body = read_file(pending);
  return true;
}

void print(const std::string& text) {
  std::cout << text << std::flush;
  if (!std::cout) std::exit(1);
}

std::string info_json() {
  if (is("info_not_json")) return "this is not json";
  if (is("session_number")) return R"({"session_id":42})";
  if (is("session_null")) return R"({"session_id":null})";
  if (is("session_absent")) return R"({"agent":"x"})";
  if (is("session_in_array")) return R"([{"session_id":"s"}])";
  return R"({"session_id":"fake-session-1"})";
}

/// What the listener prints for a delivered body, by mode.
std::string stream_delivery(const std::string& body) {
  if (is("stream_twice_lines")) return body + "\n" + body + "\n";
  if (is("stream_twice_one_line")) return body + " " + body + "\n";
  if (is("token_in_word")) return "xx" + body + "yy\n";
  if (is("crlf")) return "first\r\n" + body + "\r\n";
  if (is("no_final_lf")) return body;
  if (is("invalid_utf8_line")) return "bad \xff\xfe line\n" + body + "\n";
  if (is("quoting")) return "say \"hi\" \\ tab\there cr\rmid \x01 " + body + " " + body + "\n";
  return body + "\n";
}

bool listener_delivers() {
  return !is("hook_only") && !is("neither") && !is("hook_invalid_byte") && !is("hook_exit_1");
}

int listen(const std::vector<std::string>& args) {
  record("poll", args, nullptr);
  end_early_if_told();
  fs::path home = qmr_home();
  fs::path agent_dir = home / "zarnery" / (args.size() > 1 ? args[1] : "none");
  fs::create_directories(agent_dir);
  if (!is("no_info")) publish(agent_dir / "info.json", info_json());
  if (is("ignore_stop")) ::signal(SIGTERM, SIG_IGN);
  print("listening\n");
  bool delivered = false;
  while (fs::exists(home)) {
    std::string body;
    if (!delivered && listener_delivers() && (is("both") ? peek(body) : claim(body))) {
      delivered = true;
      print(stream_delivery(body));
      if (is("exit_early")) return 0;
    }
    if (fs::exists(home / "stop") && !is("ignore_stop")) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;  // the run that started us is gone
}

int send(const std::vector<std::string>& args) {
  std::string body = read_stdin();
  record("send", args, &body);
  end_early_if_told();
  if (is("send_exit_3")) {
    std::cerr << "send broke: \"disk\" full";
    return 3;
  }
  if (body.ends_with('\n')) body.pop_back();
  fs::create_directories(qmr_home());
  publish(qmr_home() / "pending", body);
  return 0;
}

int hook_check(const std::vector<std::string>& args) {
  std::string payload = read_stdin();
  record("hook-check", args, &payload);
  end_early_if_told();
  if (is("hook_invalid_byte")) {
    print("a\xff" "b");
    return 0;
  }
  if (is("hook_stderr_noise")) {
    // More than a pipe holds, so a launcher that reads stdout and stderr one
    // after the other would deadlock here.
    std::cerr << std::string(1 << 20, 'e') << std::flush;
  }
  std::string body;
  bool hook_delivers = is("hook_only") || is("hook_exit_1") || is("both");
  if (hook_delivers && (is("both") ? peek(body) : claim(body))) print(body + "\n");
  return is("hook_exit_1") ? 1 : 0;
}

int stop(const std::vector<std::string>& args) {
  std::string input = read_stdin();
  record("stop", args, &input);
  end_early_if_told();
  fs::create_directories(qmr_home());
  write_file(qmr_home() / "stop", "");
  return is("stop_fails") ? 7 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = args.empty() ? "" : args[0];
  try {
    if (command == "poll") return listen(args);
    if (command == "send") return send(args);
    if (command == "hook-check") return hook_check(args);
    if (command == "stop") return stop(args);
  } catch (const std::exception& error) {
    std::cerr << "fake zarn: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "fake zarn: unknown command\n";
  return 2;
}
