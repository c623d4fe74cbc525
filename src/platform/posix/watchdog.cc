#include "platform/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <thread>

#include "platform/cgroup.h"
#include "platform/fd.h"
#include "platform/ownership_notes.h"
#include "platform/process.h"
#include "platform/sandbox_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long the watchdog waits, in all, for the killed processes to die.
constexpr auto kKillBound = 10s;
/// How long the program waits for the watchdog to exit after "all clean".
constexpr auto kExitBound = 5s;

/// Rounds in a row that find nothing owned alive before the watchdog believes it.
constexpr int kQuietRounds = 3;

pid_t g_watchdog = -1;

/// What the program owns, as the notes tell it. The flocks are shared
/// ones, held until the thing is released or cleaned up.
struct OwnedThings {
  std::set<pid_t> groups;
  std::map<std::string, Fd> cgroups;
  std::map<std::string, Fd> homes;
  std::set<std::string> files;
};

Fd locked(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::flock(fd.get(), LOCK_SH | LOCK_NB);
  return fd;
}

/// Adds or drops `key`; a directory is kept with the lock that shows a
/// later program's sweep it is still looked after.
template <typename Key>
void update(std::set<Key>& owned, Key key, bool add) {
  if (add) {
    owned.insert(std::move(key));
  } else {
    owned.erase(key);
  }
}

void update(std::map<std::string, Fd>& owned, const std::string& path, bool add) {
  if (add) {
    owned[path] = locked(path);
  } else {
    owned.erase(path);
  }
}

void apply(OwnedThings& owned, const OwnershipNote& note) {
  const bool add = note.change == OwnershipNote::Change::owned;
  switch (note.kind) {
    case Owned::process_group: update(owned.groups, static_cast<pid_t>(std::stol(note.what)), add); break;
    case Owned::cgroup: update(owned.cgroups, note.what, add); break;
    case Owned::home_directory: update(owned.homes, note.what, add); break;
    case Owned::file: update(owned.files, note.what, add); break;
  }
}

/// Ends what the dead program owned and removes what it left.
void clean_up(OwnedThings& owned) {
  const auto deadline = Clock::now() + kKillBound;
  // A killed process's children may have started more meanwhile: again
  // until a round finds nothing alive, within the bound. Killed processes
  // stay zombies until their reaper takes them, so what counts is a
  // cgroup still populated or a live process still holding an owned HOME.
  // One look at all processes can miss one born meanwhile at a pid behind
  // it (pids wrap): nothing found counts once a few looks in a row agree.
  int quiet_rounds = 0;
  for (;;) {
    for (pid_t group : owned.groups) ::kill(-group, SIGKILL);
    for (const auto& [path, lock] : owned.cgroups) kill_cgroup(path);
    std::size_t found = 0;
    for (const auto& [home, lock] : owned.homes) found += kill_processes_with("HOME=" + home).size();
    bool emptied = true;
    for (const auto& [path, lock] : owned.cgroups) emptied &= wait_cgroup_empty(path, deadline, Interruption{});
    quiet_rounds = found == 0 && emptied ? quiet_rounds + 1 : 0;
    if (quiet_rounds == kQuietRounds || Clock::now() >= deadline) break;
    // At once again while it finds some: a chain that forks as it dies is
    // ended by a kill that lands before its fork.
    if (quiet_rounds > 0) std::this_thread::sleep_for(10ms);
  }
  for (const auto& [path, lock] : owned.cgroups) remove_cgroup(path);
  // Nothing is left to make them again.
  for (const auto& [home, lock] : owned.homes) Sandbox removed{std::filesystem::path(home)};
  for (const std::string& file : owned.files) ::unlink(file.c_str());
}

/// Keeps only the notes pipe and the standard streams, 0 and 1 on /dev/null.
void settle_in(int notes) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "race-watchdog", 0, 0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    ::sigaction(signal, &ignore, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  // Whatever else the program was started with, its starter may wait on.
  for (int fd = STDERR_FILENO + 1; fd < notes; ++fd) ::close(fd);
  ::close_range(static_cast<unsigned>(notes) + 1, ~0U, 0);
  // The program may raise its own limit for many races; each home is a descriptor here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

[[noreturn]] void watch(int notes) {
  settle_in(notes);
  OwnedThings owned;
  OwnershipNoteReader reader;
  try {
    std::array<char, 65536> buffer;
    for (;;) {
      ssize_t got = ::read(notes, buffer.data(), buffer.size());
      if (got == -1 && errno == EINTR) continue;
      if (got <= 0) break;
      reader.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      while (std::optional<OwnershipNote> note = reader.next()) {
        if (note->change == OwnershipNote::Change::all_clean) ::_exit(0);
        apply(owned, *note);
      }
    }
    clean_up(owned);
  } catch (...) {
    // Out of memory: what is left stays for the next program's sweep.
  }
  ::_exit(0);
}

}  // namespace

void start_watchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    watch(fds[0]);
  }
  ::close(fds[0]);
  if (pid == -1) {
    ::close(fds[1]);
    return;
  }
  g_watchdog = pid;
  own_child(pid);
  send_ownership_notes_to(fds[1]);
}

void end_watchdog() {
  if (g_watchdog <= 0) return;
  note_all_clean();
  const auto deadline = Clock::now() + kExitBound;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(g_watchdog, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (reaped == 0) {
    // Stopped, or stuck: it has nothing left to do.
    ::kill(g_watchdog, SIGKILL);
    while (::waitpid(g_watchdog, &status, 0) == -1 && errno == EINTR) {
    }
  }
  disown_child(g_watchdog);
  g_watchdog = -1;
}
