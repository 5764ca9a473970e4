// /proc/timer_list and its copy in the kernel log: every queued
// high-resolution timer, the high-resolution state, the tick emulation's
// counters and the tick device.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/seq_file.h>

struct clock_event_dev;

// The private area of an open /proc/timer_list.
struct timer_list_cursor {
    int cpu; // -1: the header (first pass) or the broadcast slot (second)
    bool second_pass;
    ktime_t now;
};

extern const seq_operations timer_list_sops;
void *timer_list_seq_start(seq_file *m, loff_t *pos);
void *timer_list_seq_next(seq_file *m, void *v, loff_t *pos);
void timer_list_seq_stop(seq_file *m, void *v);
int timer_list_seq_show(seq_file *m, void *v);

__printf(2, 3) void timer_list_emit(seq_file *m, const char *fmt, ...);
void timer_list_show_cpu(seq_file *m, int cpu, ktime_t now);
void timer_list_show_tick_device(seq_file *m, clock_event_dev *dev, int mode, int cpu);
void timer_list_dump();
int timer_list_proc_init();
