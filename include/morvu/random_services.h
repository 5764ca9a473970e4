// What the entropy pool, the fast generator and the hardware-random core
// take from the interrupt core, timers and time, the scheduler and kernel
// threads, signals, sleeping locks and the VFS. The image uses the real
// ones; the host tests build the three files over seams
// (tests/host/seam/seam_random.cpp) declared below.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/wait.h>
#include <morvu/uio.h>
#include <morvu/kref.h>
#include <morvu/file.h>

using __poll_t = unsigned int;
constexpr __poll_t EPOLLIN = 0x1, EPOLLRDNORM = 0x40, EPOLLOUT = 0x4, EPOLLWRNORM = 0x100;

unsigned long ppc_read_tbl();
#if !defined(MORVU_RANDOM_HOST_SEAMS) && !defined(MORVU_HOST)
#include <asm/processor.h>
#include <asm/time.h>
// In line: the interrupt path samples it on every interrupt.
inline u32 random_time_base_low() { return ppc_read_tbl_inline(); }
// The return address of an input that has called nothing yet.
#define random_caller_address() ppc_link_register()
#else
inline u32 random_time_base_low() { return static_cast<u32>(ppc_read_tbl()); }
// The host's seams are calls, which take the link register over.
#define random_caller_address() reinterpret_cast<unsigned long>(__builtin_return_address(0))
#endif
// The processor's time base, low word: the cycle counter of entropy
// sampling, read again while it reads zero.
inline u32 random_cycle_counter()
{
    u32 c;
    do {
        c = random_time_base_low();
    } while (!c);
    return c;
}

#ifndef MORVU_RANDOM_HOST_SEAMS
#include <morvu/completion.h>
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/hardirq.h>
#include <morvu/kthread.h>
#include <morvu/mutex.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/timekeeping.h>
#include <morvu/timer.h>
#include <morvu/utsname.h>
#include <asm/irq.h>
#include <asm/ptrace.h>

// The saved registers of the interrupted code (null outside a handler).
inline pt_regs *current_irq_frame() { return get_irq_regs(); }
inline unsigned long irq_frame_address(const pt_regs *regs) { return regs->nip; }
inline bool signal_pending_current() { return signal_pending(get_current()); }
const char *current_comm();
#else
#include <morvu/completion.h>
#include <morvu/timer.h>

// Interrupts: whether we run in a hard-interrupt handler, and the saved
// registers of the interrupted code (null outside a handler).
struct pt_regs;
bool in_hardirq();
pt_regs *current_irq_frame();
unsigned long irq_frame_address(const pt_regs *regs);

// Time: seconds since boot.
s64 ktime_get_seconds();

// The scheduler, kernel threads and signals.
struct task_struct;
void schedule();
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
void cond_resched();
bool signal_pending_current();
bool kthread_should_stop();
const char *current_comm();
bool capable(int cap);

// The system-name record of the first name space: six 65-byte fields.
struct new_utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
struct uts_namespace {
    new_utsname name;
};
extern uts_namespace init_uts_ns;

// The VFS records, and the poll table.
#include <morvu/fs.h>
struct poll_request;
void poll_wait(file *filp, wait_queue *wait_address, poll_request *p);

// Sleeping locks: 0, or -EINTR when a signal ends the wait.
struct sleep_mutex;
[[nodiscard]] int mutex_lock_interruptible(sleep_mutex *lock);

// Kernel threads: an error pointer when the thread cannot be made.
task_struct *kthread_run(int (*fn)(void *data), void *data, const char *name);
int kthread_stop(task_struct *k);
bool need_resched();
#endif
