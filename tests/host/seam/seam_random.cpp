// Host stand-ins for the services of random_services.h: a scripted time
// base, a list of armed timers fired on request and a scheduler that only
// counts (or ticks).
#include "host_names_random.h"
#include "seam_random.h"
#include "seam.h"
#include <morvu/random_services.h>
#include <morvu/jiffies.h>
#include <morvu/list.h>
#include <morvu/string.h>
#include <morvu/mutex.h>
#include <morvu/bug.h>

namespace {
u32 tb_next = 1, tb_step = 7, tb_reads;
bool hardirq;
unsigned long irq_ip;
s64 uptime_s;
bool schedule_ticks;
long schedule_calls, resched_calls, last_sleep;
bool sig_pending;
// Counts down in count_toward_signal(); zero or less means no signal is scheduled.
long sig_after = -1;
bool should_stop;
bool is_capable = true;
HLIST_HEAD(armed);

// Passed around as an opaque pt_regs pointer, which only rndseam_irq_frame_address() casts back.
// There is a single frame, so a later request overwrites the address an earlier pointer reports.
struct seam_frame {
    unsigned long ip;
} frame;

// Shared by rndseam_schedule() and rndseam_cond_resched(). With sig_after at 2, the first call
// leaves 1 and the second reaches 0 and raises the signal. It then stays at 0, so the signal is
// raised once but remains pending until a test clears it.
void count_toward_signal()
{
    if (sig_after > 0 && --sig_after == 0)
        sig_pending = true;
}

} // namespace

namespace {
// A task_struct pointer handed out by this seam is really the address of one of these slots; it
// must never be dereferenced as a task.
struct seam_kthread {
    int (*fn)(void *);
    void *data;
    bool stopped;
    bool done;
    int result;
};
seam_kthread kthreads[16];
int nkthreads;
bool fail_create;
bool lock_interrupted;
} // namespace

void seam_random_reset()
{
    tb_next = 1;
    tb_step = 7;
    tb_reads = 0;
    hardirq = false;
    irq_ip = 0;
    uptime_s = 0;
    schedule_ticks = false;
    schedule_calls = resched_calls = last_sleep = 0;
    sig_pending = false;
    sig_after = -1;
    should_stop = false;
    is_capable = true;
    seam_set_user_fault(nullptr);
    // Slots are reused from the first one, so handles obtained before the reset then name new
    // threads.
    nkthreads = 0;
    fail_create = false;
    lock_interrupted = false;
    // Unlinking writes to the timers themselves, so a timer still armed here must not have been
    // freed.
    while (armed.first)
        hlist_del_init(armed.first);
}

void seam_set_time_base(u32 start, u32 step)
{
    tb_next = start;
    tb_step = step;
}
u32 seam_time_base_reads() { return tb_reads; }
void seam_set_hardirq(bool on) { hardirq = on; }
void seam_set_irq_frame(unsigned long ip) { irq_ip = ip; }
void seam_set_uptime(s64 seconds) { uptime_s = seconds; }
void seam_set_schedule_ticks(bool on) { schedule_ticks = on; }
long seam_schedule_calls() { return schedule_calls; }
long seam_cond_resched_calls() { return resched_calls; }
long seam_last_sleep_timeout() { return last_sleep; }
void seam_set_signal_pending(bool on) { sig_pending = on; }
void seam_signal_after(long n) { sig_after = n; }
void seam_set_kthread_should_stop(bool on) { should_stop = on; }
void seam_set_capable(bool on) { is_capable = on; }

// Returns how many callbacks ran. A callback that re-arms its timer for a jiffy already reached is
// fired again in the same call, so it must pick a later one for the loop to end.
int seam_timers_fire_due()
{
    int fired = 0;
    for (bool again = true; again;) {
        again = false;
        wheel_timer *t;
        hlist_for_each_entry(t, &armed, entry) {
            if (time_after_eq(jiffies, t->expires)) {
                // Unlinked before the call, so that the callback sees its timer as not pending and
                // may arm it again.
                hlist_del_init(&t->entry);
                t->function(t);
                fired++;
                again = true;
                // The callback may have changed the list or freed its timer, so the scan starts
                // over from the head.
                break;
            }
        }
    }
    return fired;
}

int seam_timers_armed()
{
    int n = 0;
    wheel_timer *t;
    hlist_for_each_entry(t, &armed, entry)
        n++;
    return n;
}

bool seam_timer_is_armed(const wheel_timer *t) { return timer_pending(t); }

bool rndseam_in_hardirq() { return hardirq; }
pt_regs *rndseam_current_irq_frame()
{
    if (!irq_ip)
        return nullptr;
    frame.ip = irq_ip;
    return reinterpret_cast<pt_regs *>(&frame);
}
unsigned long rndseam_irq_frame_address(const pt_regs *regs)
{
    return reinterpret_cast<const seam_frame *>(regs)->ip;
}

// The sum wraps at 32 bits: from 0xfffffffa with step 7 the next value is 1.
unsigned long rndseam_read_tbl()
{
    tb_reads++;
    const u32 v = tb_next;
    tb_next += tb_step;
    return v;
}

void rndseam_init_timer_key(wheel_timer *timer, void (*fn)(wheel_timer *), u32 flags, const char *, void *)
{
    INIT_HLIST_NODE(&timer->entry);
    timer->function = fn;
    timer->flags = flags;
    timer->expires = 0;
}

// Returns 1 if the timer was already armed, else 0. An armed timer is unlinked first, since adding
// a linked node again would corrupt the list.
int rndseam_mod_timer(wheel_timer *timer, u32 expires)
{
    const bool was = timer_pending(timer);
    if (was)
        hlist_del_init(&timer->entry);
    timer->expires = expires;
    hlist_add_head(&timer->entry, &armed);
    return was;
}

void rndseam_add_timer_on(wheel_timer *timer, int) { rndseam_mod_timer(timer, timer->expires); }

// Callbacks run only inside seam_timers_fire_due(), so there is no other processor's callback to
// wait for.
int rndseam_timer_delete_sync(wheel_timer *timer)
{
    if (!timer_pending(timer))
        return 0;
    hlist_del_init(&timer->entry);
    return 1;
}

// Rounds to the nearest whole second, halves upward: were HZ 100, 149 would give 100 and 150 would
// give 200.
u32 rndseam_round_jiffies(u32 j) { return (j + HZ / 2) / HZ * HZ; }

s64 rndseam_ktime_get_seconds() { return uptime_s; }

void rndseam_schedule()
{
    schedule_calls++;
    // Counted before the tick, so timer callbacks fired below already see the signal.
    count_toward_signal();
    if (schedule_ticks) {
        seam_jiffies_advance(1);
        seam_timers_fire_due();
    }
}

// Reports the timeout as fully elapsed, though jiffies move by one at most, whatever its length.
long rndseam_schedule_timeout(long timeout)
{
    last_sleep = timeout;
    rndseam_schedule();
    return 0;
}

long rndseam_schedule_timeout_interruptible(long timeout) { return rndseam_schedule_timeout(timeout); }

void rndseam_cond_resched()
{
    resched_calls++;
    count_toward_signal();
}

bool rndseam_signal_pending_current() { return sig_pending; }
bool rndseam_kthread_should_stop() { return should_stop; }
const char *rndseam_current_comm() { return "seamtask"; }
bool rndseam_capable(int) { return is_capable; }

uts_namespace rndseam_init_uts_ns = {{"Morvu", "(none)", "0.1", "#1", "ppc", "(none)"}};

wait_queue *seam_last_poll_queue;
void rndseam_poll_wait(file *, wait_queue *q, poll_request *) { seam_last_poll_queue = q; }

void seam_kthread_fail_create(bool on) { fail_create = on; }
int seam_kthreads_created() { return nkthreads; }
task_struct *seam_kthread_last() { return nkthreads ? reinterpret_cast<task_struct *>(&kthreads[nkthreads - 1]) : nullptr; }
bool seam_kthread_stopped(task_struct *t) { return reinterpret_cast<seam_kthread *>(t)->stopped; }
void seam_set_lock_interrupted(bool on) { lock_interrupted = on; }

// Leaves done unset, so a later rndseam_kthread_stop() calls the function again from its
// beginning.
int seam_kthread_run(task_struct *t)
{
    seam_kthread *k = reinterpret_cast<seam_kthread *>(t);
    k->result = k->fn(k->data);
    return k->result;
}

task_struct *rndseam_kthread_run(int (*fn)(void *), void *data, const char *)
{
    // Failure is an error pointer, not null, and takes no slot.
    if (fail_create || nkthreads == 16)
        return reinterpret_cast<task_struct *>(-12L);
    kthreads[nkthreads] = {fn, data, false, false, 0};
    return reinterpret_cast<task_struct *>(&kthreads[nkthreads++]);
}

// The stop request is one flag for all threads, so it is raised only while this function runs and
// then put back. Stopping the same thread again returns the stored result without another run.
int rndseam_kthread_stop(task_struct *t)
{
    seam_kthread *k = reinterpret_cast<seam_kthread *>(t);
    const bool was = should_stop;
    should_stop = true;
    k->stopped = true;
    if (!k->done)
        k->result = k->fn(k->data);
    k->done = true;
    should_stop = was;
    return k->result;
}

bool rndseam_need_resched() { return false; }

int rndseam_mutex_lock_interruptible(sleep_mutex *lock)
{
    // Fails before the mutex is touched, so the caller must not unlock it.
    if (lock_interrupted)
        return -4;
    mutex_lock(lock);
    return 0;
}

// Completions are counted: two calls let two waits through.
void rndseam_complete(completion_event *x) { x->done++; }
void rndseam_wait_for_completion(completion_event *x)
{
    // Nothing else runs here: waiting for a completion not done yet would
    // be waiting forever.
    BUG_ON(!x->done);
    x->done--;
}
