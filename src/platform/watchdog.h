// A process that outlives the program by design, to clean up after a
// program killed outright (SIGKILL, a second interrupting signal, a crash).
//
// It is a plain fork of the program, made at start-up before any thread
// exists, so it may use anything the program may (no exec, no hidden
// argument; the forked copy never returns to main). It holds the read end
// of a pipe whose write end only the program holds (close-on-exec, so no
// tool inherits it); the program tells it over that pipe what it owns as
// it goes (ownership_notes.h). When the pipe closes after an "all clean"
// note, the program ended normally and it exits at once, doing nothing.
// When the pipe closes without one, the program died however it died: it
// kills the process groups and cgroups still owned (cgroup.kill, or
// SIGKILL to each member), and every process whose HOME is a home still
// owned, repeatedly, within a bound; then removes the cgroups, the homes
// and the report temporaries, and exits.
//
// Why not the kernel's own means alone: PR_SET_PDEATHSIG reaches only the
// program's children, not what they start; a cgroup does reach everything
// it holds, but nothing kills or removes it when its owner dies, and homes
// and report temporaries are files. Where cgroups are in force the
// watchdog's kill is the cgroup's; without them, process groups and HOME
// entries are what it has (a process that left its group and cleared its
// environment cannot be found then).
//
// It is in a process group of its own and ignores SIGINT, SIGTERM, SIGHUP
// and the terminal's stop signals: Ctrl-C and the tidy end are the
// program's, and no group kill of the program's reaches it. Its stdin and
// stdout are /dev/null; it keeps stderr, for a home it cannot remove. It
// holds a shared flock on each cgroup and home it was told of, so that a
// later program's start-up sweep leaves them alone while it works.
#pragma once

/// Forks the watchdog. Call once from main, before any thread starts.
/// Without it (a fork that fails) the program runs as before.
void start_watchdog();

/// Tells the watchdog everything has been cleaned up, and waits, within a
/// bound, for it to exit. Call at the very end of main.
void end_watchdog();
