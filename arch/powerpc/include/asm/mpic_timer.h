// MPIC global timers for drivers: a timer that interrupts after a number
// of seconds, started, stopped, read and freed by its handle.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/irq.h>

// The cascaded pairs in the order they are tried: control bits, the idle
// bits they take, the controlling timer (the one below counts the low part).
struct mpic_timer_cascade {
    u32 tcr_value;
    u32 cascade_map;
    u32 timer_num;
};
extern const mpic_timer_cascade mpic_timer_cascade_pairs[3];

struct mpic_gtimer {
    void *dev;
    const mpic_timer_cascade *cascade_handle;
    unsigned int num;
    unsigned int irq;
};

struct mpic_timer_group {
    void *regs;
    mpic_gtimer timer[4];
    list_head node;
    u32 timerfreq;
    u32 idle; // bit i: timer 3 - i is free
    u32 flags;
    void *group_tcr;
};

mpic_gtimer *mpic_request_timer(irq_handler_t fn, void *dev, s64 secs);
void mpic_start_timer(mpic_gtimer *handle);
void mpic_stop_timer(mpic_gtimer *handle);
void mpic_get_remain_time(mpic_gtimer *handle, s64 *secs);
void mpic_free_timer(mpic_gtimer *handle);
int mpic_timer_discover();
