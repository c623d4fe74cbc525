// On Windows nothing needs to outlive the program to end what it owned:
// every process a run starts is in a job that the system terminates when
// the program's handle to it closes, which its death does, however it dies
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). The files it leaves, sandboxes and
// report temporaries, are swept by the next program at its start
// (leftover_sweep.h).
#include "platform/watchdog.h"

void start_watchdog() {}

void end_watchdog() {}
