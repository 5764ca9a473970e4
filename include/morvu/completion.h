// Completions: each complete releases one waiter, present or future;
// complete_all releases every waiter for good. May be signalled from
// interrupt handlers and softirqs; waiting sleeps.
#pragma once
#include <morvu/swait.h>

constexpr unsigned int COMPLETION_ALL_DONE = 0xffffffffu;

struct completion_event {
    unsigned int done;
    swait_queue wait;
};
#define COMPLETION_INITIALIZER(work) { 0, SWAIT_QUEUE_INIT((work).wait) }
#define DECLARE_COMPLETION(work) completion_event work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion_event *x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}
inline void reinit_completion(completion_event *x) { x->done = 0; }

void complete(completion_event *x);
void complete_all(completion_event *x);
bool try_wait_for_completion(completion_event *x);
bool completion_done(completion_event *x);
void wait_for_completion(completion_event *x);
void wait_for_completion_io(completion_event *x);
// 0 when the time ran out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(completion_event *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion_event *x, unsigned long timeout);
// -ERESTARTSYS when a signal (a fatal one for the killable forms) ends the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion_event *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion_event *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion_event *x);
[[nodiscard]] long wait_for_completion_killable_timeout(completion_event *x, unsigned long timeout);
