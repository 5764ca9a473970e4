// Readiness: the request a file's poll operation answers, and the select
// and poll calls that sleep on many wait queues at once.
#pragma once
#include <morvu/types.h>
#include <morvu/wait.h>
#include <morvu/ktime.h>

#ifndef __user
#define __user
#endif

struct file;
struct restart_block;
struct task_struct;

// Readiness bits; the low 16 are also poll's user-visible events.
constexpr unsigned int POLLIN = 0x0001;
constexpr unsigned int POLLPRI = 0x0002;
constexpr unsigned int POLLOUT = 0x0004;
constexpr unsigned int POLLERR = 0x0008;
constexpr unsigned int POLLHUP = 0x0010;
constexpr unsigned int POLLNVAL = 0x0020;
constexpr unsigned int POLLRDNORM = 0x0040;
constexpr unsigned int POLLRDBAND = 0x0080;
constexpr unsigned int POLLWRNORM = 0x0100;
constexpr unsigned int POLLWRBAND = 0x0200;
constexpr unsigned int POLLMSG = 0x0400;
constexpr unsigned int POLLRDHUP = 0x2000;
constexpr unsigned int POLLFREE = 0x4000;
constexpr unsigned int POLL_BUSY_LOOP = 0x8000;

// A file without a poll operation is always readable and writable.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL;
constexpr unsigned int POLLEX_SET = POLLPRI | POLLNVAL;
constexpr unsigned int POLL_USER_EVENTS = 0x27ff;
static_assert(DEFAULT_POLLMASK == 0x145 && POLLIN_SET == 0xf9 && POLLOUT_SET == 0x32c && POLLEX_SET == 0x22);

struct poll_request;
using poll_queue_proc = void (*)(file *f, wait_queue *q, poll_request *req);

// Handed to every poll operation. A null callback asks only for the current
// readiness.
struct poll_request {
    poll_queue_proc queue_callback;
    unsigned int key; // events of interest, all ones for everything
};

inline void poll_wait(file *filp, wait_queue *wait_address, poll_request *p)
{
    if (p && p->queue_callback && wait_address)
        p->queue_callback(filp, wait_address, p);
}

// One registration of a select or poll sleeper.
struct poll_wait_link {
    file *filp;
    unsigned int key;
    wait_entry wait;
    wait_queue *wait_address;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(poll_wait_link) == 32);
#endif

constexpr int poll_inline_links = 18;

struct poll_wait_page;

// The waiter of select and poll, on the caller's stack.
struct poll_wait_set {
    poll_request request;
    poll_wait_page *pages;
    task_struct *polling_task;
    int triggered;
    int error;
    int inline_count;
    poll_wait_link inline_links[poll_inline_links];
};

void poll_initwait(poll_wait_set *set);
void poll_freewait(poll_wait_set *set);
void poll_wait_add(file *filp, wait_queue *q, poll_request *req);
int poll_wait_wake(wait_entry *wait, unsigned int mode, int sync, void *key);

// Deadlines are absolute monotonic times; {0, 0} means "do not wait" and a
// null pointer "wait without limit".
[[nodiscard]] int poll_timeout_to_deadline(timespec64 *to, s64 sec, s64 nsec);
u64 select_slack_estimate(const timespec64 *deadline);
// The slack for `remaining` time left: 0 for real-time tasks, else a 0.1%
// share (0.5% for positive nice) capped at 100 ms, at least the task's own.
u64 select_slack_for(timespec64 remaining, bool realtime, int nice, u64 task_slack);

// Select bitmaps: descriptor d is bit d % 32 of 32-bit word d / 32.
inline size_t select_bitmap_bytes(unsigned n) { return (size_t)((n + 31) / 32) * 4; }
// Every requested bit (in | out | ex, below n) must be an open descriptor:
// the highest requested descriptor + 1 (0 when none), or -EBADF.
[[nodiscard]] int select_max_requested(unsigned n, const u32 *in, const u32 *out, const u32 *ex, const u32 *open_fds);

[[nodiscard]] int select_core(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, timespec64 *end_time);
// Remaining-time layouts of the write-back.
constexpr int poll_time_timeval = 0;
constexpr int poll_time_old_timeval = 1;
constexpr int poll_time_timespec = 2;
constexpr int poll_time_old_timespec = 3;
long select_poll_wrapup(timespec64 *end_time, void __user *p, int type, long ret);
[[nodiscard]] int poll_core(void __user *ufds, unsigned int nfds, timespec64 *end_time);
long poll_restart(restart_block *block);

long select_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tvp);
long pselect6_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tsp, void __user *sig);
long pselect6_time64_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tsp,
                             void __user *sig);
long poll_syscall(void __user *ufds, unsigned int nfds, int timeout_msecs);
long ppoll_syscall(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
                   size_t sigsetsize);
long ppoll_time64_syscall(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
                          size_t sigsetsize);

// The network core's busy-poll time in microseconds (0: off).
extern int busy_poll;

