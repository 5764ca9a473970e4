// Records the wake-ups that reach the scheduler (see seam_wake.h). The
// linker sends the calls here (--wrap, portable/locks.cmake) and the real
// functions are reached through their __real_ names.
#include <morvu/sched.h>
#include "seam_wake.h"

namespace {
// Each wrapper forwards its call to the real function and logs the task, mode and result in a
// fixed array. record appends to it, and seam_wake_count and seam_wake_at read it back. A test
// clears the log first to see only its own wake-ups.
constexpr int MAX_CALLS = 4096;
seam_wake_call calls[MAX_CALLS];
int ncalls;

void record(task_struct *t, unsigned int mode, int woken)
{
    if (ncalls < MAX_CALLS)
        calls[ncalls] = {t, mode, woken};
    // Keeps counting once the array is full, though later calls are dropped: after 5000 calls,
    // seam_wake_count gives 4096.
    ncalls++;
}
} // namespace

void seam_wake_log_clear() { ncalls = 0; }
int seam_wake_count() { return ncalls < MAX_CALLS ? ncalls : MAX_CALLS; }
const seam_wake_call *seam_wake_at(int i) { return i < seam_wake_count() ? &calls[i] : nullptr; }

extern "C" {
int __real__Z21default_wake_functionP10wait_entryjiPv(wait_entry *e, unsigned int mode, int flags, void *key);
int __real__Z15wake_up_processP11task_struct(task_struct *p);
int __real__Z13wake_up_stateP11task_structj(task_struct *p, unsigned int state);
void __real__Z14wakeq_wake_allP5wakeq(wakeq *q);

int __wrap__Z21default_wake_functionP10wait_entryjiPv(wait_entry *e, unsigned int mode, int flags, void *key)
{
    int r = __real__Z21default_wake_functionP10wait_entryjiPv(e, mode, flags, key);
    // Logged after the real call, since the entry holds its result.
    record(static_cast<task_struct *>(e->task), mode, r);
    return r;
}

int __wrap__Z15wake_up_processP11task_struct(task_struct *p)
{
    int r = __real__Z15wake_up_processP11task_struct(p);
    record(p, TASK_NORMAL, r);
    return r;
}

int __wrap__Z13wake_up_stateP11task_structj(task_struct *p, unsigned int state)
{
    int r = __real__Z13wake_up_stateP11task_structj(p, state);
    record(p, state, r);
    return r;
}

void __wrap__Z14wakeq_wake_allP5wakeq(wakeq *q)
{
    // Walked before the list is handed over, so no result exists yet and each entry gets -1. The
    // list ends at WAKEQ_TAIL, not null.
    for (task_struct *p = q->first; p != WAKEQ_TAIL; p = p->wake_q_next)
        record(p, TASK_NORMAL, -1);
    __real__Z14wakeq_wake_allP5wakeq(q);
}
}
