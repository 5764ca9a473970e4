// Log dumpers: crash recorders that receive the log on panic, oops and
// shutdown.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

// Of a fixed type: a reason from outside the list is still a value (its
// name is "Unknown").
enum kmsg_dump_reason : int {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
    KMSG_DUMP_MAX = 5,
};

// Owned by the registering code.
struct kmsg_dumper_rec {
    list_head list;
    void (*dump)(kmsg_dumper_rec *dumper, kmsg_dump_reason reason);
    kmsg_dump_reason max_reason; // 0: oops, or every reason with printk.always_kmsg_dump
    bool active;
    bool registered;
    u64 cur_seq, next_seq; // the window the read functions walk
};

[[nodiscard]] int kmsg_dump_register(kmsg_dumper_rec *dumper);
// Waits for readers of the list before returning.
[[nodiscard]] int kmsg_dump_unregister(kmsg_dumper_rec *dumper);
void kmsg_dumpers_run(kmsg_dump_reason reason);
const char *kmsg_dump_reason_str(kmsg_dump_reason reason);
bool kmsg_dump_get_line(kmsg_dumper_rec *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(kmsg_dumper_rec *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(kmsg_dumper_rec *dumper);

extern bool always_kmsg_dump;

// The syslog reader position: where a newly registered console's replay
// starts.
extern u64 syslog_next_seq;
