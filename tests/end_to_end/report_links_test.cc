// Where a report lands when its path is a link someone else may have
// planted, and when it names one of the program's own outputs: a file its
// stderr appends to, the null device, a terminal by whatever name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "path_entry.h"
#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

/// A report path that is a link: the folder it sits in, whose it is, and
/// what it leads to.
struct LinkCase {
  const char* name;
  mode_t folder_mode;
  uid_t folder_owner;
  uid_t link_owner;
  /// "file": a file only root may read or write; "nothing": a name not
  /// taken yet; "null": /dev/null; "folder": a root-only folder, the
  /// report's path going through the link to the file in it.
  std::string_view leads_to;
  bool followed;  ///< As the kernel's fs.protected_symlinks would have it.
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ReportThroughALink : public testing::TestWithParam<LinkCase> {};

TEST_P(ReportThroughALink, IsFollowedOnlyWhereTheKernelsRuleFollowsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
  const LinkCase& c = GetParam();
  PrivateDir dir;
  const fs::path folder = dir.path() / "shared";
  const fs::path own = dir.path() / "root_only";
  fs::create_directory(folder);
  fs::create_directory(own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
  const fs::path secret = own / "secret";
  std::ofstream(secret) << "secret\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path link = folder / "race.xml";
  fs::path report = link;
  fs::path lands = secret;
  if (c.leads_to == "file") fs::create_symlink(secret, link);
  if (c.leads_to == "nothing") fs::create_symlink(lands = own / "new.xml", link);
  if (c.leads_to == "null") fs::create_symlink("/dev/null", link);
  if (c.leads_to == "folder") {
    fs::create_symlink(own, link);
    report = link / "secret";
  }
  ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

  ProgramRun run = run_race(dir, "", {"--runs", "1", "--junit", report.string()});
  EXPECT_EQ(look_at(link).kind, 'l');
  if (c.followed) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (c.leads_to != "null") {
      EXPECT_TRUE(read_whole_file(lands).starts_with("<?xml")) << read_whole_file(lands);
    }
  } else {
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err, fmt::format("error: --junit {}: '{}' is a link of user {} in '{}', a sticky folder anyone may "
                                   "write: not followed\n",
                                   report.string(), link.string(), kNobody, folder.string()));
    EXPECT_TRUE(run.commands.empty()) << run.commands.front();
    EXPECT_EQ(read_whole_file(secret), "secret\n");
    EXPECT_FALSE(fs::exists(own / "new.xml"));
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".partial")) << entry.path();
}

constexpr mode_t kSticky = 01777;
constexpr mode_t kOurs = 0755;

INSTANTIATE_TEST_SUITE_P(
    StressReports, ReportThroughALink,
    testing::Values(LinkCase{"own_link_in_own_folder", kOurs, 0, 0, "file", true},
                    LinkCase{"own_link_in_a_sticky_folder", kSticky, 0, 0, "file", true},
                    LinkCase{"own_link_to_nothing_in_a_sticky_folder", kSticky, 0, 0, "nothing", true},
                    LinkCase{"own_link_to_the_null_device_in_a_sticky_folder", kSticky, 0, 0, "null", true},
                    LinkCase{"others_link_in_a_sticky_folder", kSticky, 0, kNobody, "file", false},
                    LinkCase{"others_link_to_nothing_in_a_sticky_folder", kSticky, 0, kNobody, "nothing", false},
                    LinkCase{"others_link_to_the_null_device_in_a_sticky_folder", kSticky, 0, kNobody, "null", false},
                    LinkCase{"others_link_to_a_folder_in_a_sticky_folder", kSticky, 0, kNobody, "folder", false},
                    // The folder's owner could rename anything in it anyway.
                    LinkCase{"folder_owners_link_in_their_sticky_folder", kSticky, kNobody, kNobody, "file", true},
                    // Nobody else can have put it there.
                    LinkCase{"others_link_in_a_folder_only_we_write", kOurs, 0, kNobody, "file", true}),
    [](const auto& info) { return std::string(info.param.name); });

/// What the program wrote where its outputs were wired by the test.
// A report replaces the file at its path and keeps that file's permissions
// only when the file was the user's own: a file another user planted, open
// to all, does not make the user's report writable by all.
TEST(StressReports, AReportKeepsTheModeOnlyOfAFileOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user takes root to make";
  struct ModeCase {
    uid_t owner;
    mode_t mode;
    mode_t expected;
  };
  for (const ModeCase& c : std::vector<ModeCase>{{0, 0600, 0600}, {0, 0664, 0664}, {kNobody, 0666, 0644}}) {
    PrivateDir dir;
    const fs::path folder = dir.path() / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), kSticky), 0);
    const fs::path report = folder / "race.xml";
    std::ofstream(report) << "planted\n";
    ASSERT_EQ(::chown(report.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(report.c_str(), c.mode), 0);
    ProgramRun run = run_race(dir, "", {"--runs", "1", "--junit", report.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(::stat(report.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.expected) << "a file of user " << c.owner << " at " << std::oct << c.mode;
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_TRUE(read_whole_file(report).starts_with("<?xml"));
  }
}

struct WiredRun {
  int status = -1;
  std::string terminal;  ///< What reached the terminal, when there was one.
  std::string piped;     ///< What reached the pipe, when there was one.
};

/// Where one of the program's outputs goes.
struct Wire {
  enum { descriptor, terminal, pipe } to = pipe;
  int fd = -1;  ///< For `descriptor`: one of ours, passed on.
};

/// Runs the program against the fake's default mode with `args`, stdout and
/// stderr as wired; the terminal is a new pseudo-terminal, the controlling
/// terminal of the program's session of its own. Bounded: killed after a
/// minute.
WiredRun run_wired(const PrivateDir& dir, const std::vector<std::string>& args, Wire out, Wire err) {
  WiredRun run;
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0);
  const std::string terminal = master ? ::ptsname(master.get()) : "";
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name != "TMP" && name != "TEMP" && name != "TEMPDIR" && name != "TMPDIR" && !name.starts_with("FAKE_ZARN_"))
      env.push_back(text);
  }
  env.push_back("TMPDIR=" + dir.tmpdir().string());
  env.push_back("FAKE_ZARN_MODE=");
  env.push_back("FAKE_ZARN_REPORT=" + dir.report().string());
  env.push_back("FAKE_ZARN_CALLS=" + dir.calls().string());
  std::vector<std::string> argv = {RACE_PROGRAM_FAKE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_p, env_p;
  for (std::string& arg : argv) argv_p.push_back(arg.data());
  for (std::string& entry : env) env_p.push_back(entry.data());
  argv_p.push_back(nullptr);
  env_p.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Opened by a session leader with no terminal: its controlling one.
    const int tty = ::open(terminal.c_str(), O_RDWR);
    const int devnull = ::open("/dev/null", O_RDONLY);
    const auto source = [&](const Wire& wire) {
      return wire.to == Wire::descriptor ? wire.fd : wire.to == Wire::terminal ? tty : pipe_write.get();
    };
    const int out_fd = ::fcntl(source(out), F_DUPFD, 10), err_fd = ::fcntl(source(err), F_DUPFD, 10);
    if (tty < 0 || devnull < 0 || out_fd < 0 || err_fd < 0 || ::dup2(devnull, 0) == -1 || ::dup2(out_fd, 1) == -1 ||
        ::dup2(err_fd, 2) == -1)
      ::_exit(126);
    for (int fd : {tty, devnull, out_fd, err_fd}) ::close(fd);
    ::execve(argv_p[0], argv_p.data(), env_p.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  pipe_write = Fd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool pipe_open = true, terminal_open = true, exited = false, killed = false;
  while ((!exited || pipe_open || terminal_open) && pid > 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "still running after a minute; killed";
    }
    if (!exited && ::waitpid(pid, &run.status, WNOHANG) == pid) exited = true;
    pollfd fds[2] = {{pipe_read.get(), POLLIN, 0}, {master.get(), POLLIN, 0}};
    ::poll(fds, 2, 50);
    char buffer[4096];
    if (pipe_open && fds[0].revents != 0) {
      const ssize_t got = ::read(pipe_read.get(), buffer, sizeof buffer);
      if (got > 0) run.piped.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0) pipe_open = false;
    }
    if (terminal_open && fds[1].revents != 0) {
      const ssize_t got = ::read(master.get(), buffer, sizeof buffer);
      if (got > 0) run.terminal.append(buffer, static_cast<std::size_t>(got));
      // EIO once no one holds the terminal open.
      if (got <= 0) terminal_open = false;
    }
    // Only the master is left, which no one else writes to.
    if (exited && terminal_open && fds[1].revents == 0) terminal_open = false;
  }
  std::erase(run.terminal, '\r');
  EXPECT_TRUE(fs::is_empty(dir.tmpdir())) << "left in TMPDIR";
  return run;
}

/// The text a terminal would show on the row the cursor is on at the end of
/// `shown`: what follows its last line feed and its last line erasure.
std::string row_at_end(const std::string& shown) {
  std::string row = shown.substr(shown.rfind('\n') + 1);
  const std::size_t erased = row.rfind("\x1b[K");
  return erased == std::string::npos ? row : row.substr(erased + 3);
}

// A terminal's name is not the terminal: /dev/tty stands for whichever is
// the program's, so only the device behind it tells it is stdout's.
struct TerminalName {
  const char* name;
  std::function<fs::path(const PrivateDir& dir)> spell;
};

void PrintTo(const TerminalName& c, std::ostream* os) { *os << c.name; }

class RecordOnTheTerminal : public testing::TestWithParam<TerminalName> {};

TEST_P(RecordOnTheTerminal, TakesStdoutWhateverNamesIt) {
  PrivateDir dir;
  const fs::path record = GetParam().spell(dir);
  WiredRun run = run_wired(dir, {"--runs", "2", "--record", record.string()}, Wire{Wire::terminal}, Wire{Wire::pipe});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.piped;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = run.terminal.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(run.terminal.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << run.terminal;
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  EXPECT_TRUE(contains(run.piped, "\nresult: ok. 2 passed;")) << run.piped;
}

INSTANTIATE_TEST_SUITE_P(StressReports, RecordOnTheTerminal,
                         testing::Values(TerminalName{"dev_tty",
                                                      [](const PrivateDir&) { return fs::path("/dev/tty"); }},
                                         TerminalName{"own_link_to_dev_tty",
                                                      [](const PrivateDir& dir) {
                                                        fs::create_symlink("/dev/tty", dir.path() / "terminal");
                                                        return dir.path() / "terminal";
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The progress line is drawn on stderr's terminal; a report there starts on
// a row of its own, not after the line's text.
class ReportOnTheProgressLinesTerminal : public testing::TestWithParam<const char*> {};

TEST_P(ReportOnTheProgressLinesTerminal, ClearsTheLineFirst) {
  PrivateDir dir;
  WiredRun run = run_wired(dir, {"--runs", "1", "--junit", GetParam()}, Wire{Wire::pipe}, Wire{Wire::terminal});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.terminal;
  const std::size_t xml = run.terminal.find("<?xml");
  ASSERT_NE(xml, std::string::npos) << run.terminal;
  // The line was drawn before: without it nothing here is tested.
  EXPECT_TRUE(contains(run.terminal.substr(0, xml), "/1 runs, 0 failed")) << run.terminal;
  EXPECT_EQ(row_at_end(run.terminal.substr(0, xml)), "") << run.terminal;
}

INSTANTIATE_TEST_SUITE_P(StressReports, ReportOnTheProgressLinesTerminal, testing::Values("/dev/stderr", "/dev/tty"),
                         [](const auto& info) { return std::string(fs::path(info.param).filename()); });

// A shell's `2>>log`: the report goes after what the log held, through
// stderr's descriptor, and the log stays the same file.
TEST(StressReports, ReportOnTheFileStderrAppendsToIsWrittenThroughStderr) {
  PrivateDir dir;
  const fs::path log = dir.path() / "log";
  std::ofstream(log) << "earlier\n";
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  Fd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending);
  WiredRun run = run_wired(dir, {"--runs", "1", "--summary-json", log.string()}, Wire{Wire::pipe},
                           Wire{Wire::descriptor, appending.get()});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << read_whole_file(log);
  const std::string held = read_whole_file(log);
  ASSERT_TRUE(held.starts_with("earlier\n")) << held;
  EXPECT_EQ(nlohmann::json::parse(held.substr(held.find('{')))["runs_done"], 1) << held;
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced";
}

// Nothing written to the null device can be mixed up: a report there does
// not send the console to stderr, even with stdout on it too.
TEST(StressReports, ReportOnTheNullDeviceLeavesTheConsoleOnStdout) {
  PrivateDir dir;
  Fd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null_device);
  WiredRun run = run_wired(dir, {"--runs", "1", "--record", "/dev/null"}, Wire{Wire::descriptor, null_device.get()},
                           Wire{Wire::pipe});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.piped;
  EXPECT_EQ(run.piped, "");
}

}  // namespace
