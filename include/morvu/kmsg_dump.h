// Log dumpers: crash recorders that receive the log on panic, oops and
// shutdown.
#pragma once
#include <morvu/types.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
    KMSG_DUMP_MAX = 5,
};

void kmsg_dumpers_run(kmsg_dump_reason reason);

// The syslog reader position: where a newly registered console's replay
// starts.
extern u64 syslog_next_seq;
