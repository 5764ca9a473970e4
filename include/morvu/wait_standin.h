// Sleeping pieces used before the scheduler provides them.
#pragma once
#include <morvu/spinlock.h>
#include <morvu/list.h>

#include <morvu/wait.h>

#define HZ 100

inline void __init_waitqueue_head(wait_queue *wq, const char *, void *) { init_waitqueue_head(wq); }
long io_schedule_timeout(long ticks);
