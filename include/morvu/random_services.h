// What the entropy pool, the fast generator and the hardware-random core
// ask of the interrupt core, timers and time, the scheduler and kernel
// threads, signals, sleeping locks and the VFS (user memory and I/O
// iterators are the real ones). Those subsystems do not exist yet: drivers/char/random.cpp,
// lib/prandom.cpp and drivers/char/hw_random/core.cpp are built only
// into the host tests, over tests/host/seam/seam_random.cpp, and the image
// keeps the stand-ins in random_pool_standin.cpp and random_standin.cpp.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/wait.h>
#include <morvu/uio.h>

// Interrupts: whether we run in a hard-interrupt handler, and the saved
// registers of the interrupted code (null outside a handler).
struct pt_regs;
bool in_hardirq();
pt_regs *current_irq_frame();
unsigned long irq_frame_address(const pt_regs *regs);

// The processor's time base, low word: the cycle counter of entropy
// sampling, read again while it reads zero.
unsigned long ppc_read_tbl();
inline u32 random_cycle_counter()
{
    u32 c;
    do {
        c = static_cast<u32>(ppc_read_tbl());
    } while (!c);
    return c;
}

// Timers of the timer wheel.
struct timer_list {
    list_head entry;
    unsigned long expires;
    void (*function)(timer_list *);
    u32 flags;
};
void timer_setup(timer_list *timer, void (*fn)(timer_list *), unsigned int flags);
int mod_timer(timer_list *timer, unsigned long expires);
void add_timer_on(timer_list *timer, int cpu);
bool timer_pending(const timer_list *timer);
int del_timer_sync(timer_list *timer);
unsigned long round_jiffies(unsigned long j);

// Time: seconds since boot, and the real-time clock in nanoseconds.
s64 ktime_get_seconds();
s64 ktime_get_real_ns();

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
constexpr int CAP_SYS_ADMIN = 21;

// The system-name record of the first name space: six 65-byte fields.
struct new_utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
struct uts_namespace {
    new_utsname name;
};
extern uts_namespace init_uts_ns;

// The VFS: the open file and I/O control block as the device reads see
// them, and the poll table.
struct file {
    unsigned int f_flags;
    void *private_data;
};
struct kiocb {
    file *ki_filp;
    int ki_flags;
};
constexpr unsigned int O_NONBLOCK = 0x800;
constexpr int IOCB_NOWAIT = 0x8;
constexpr int IOCB_NOIO = 0x100000;
struct poll_table_struct;
void poll_wait(file *filp, wait_queue *wait_address, poll_table_struct *p);
using __poll_t = unsigned int;
constexpr __poll_t EPOLLIN = 0x1, EPOLLRDNORM = 0x40, EPOLLOUT = 0x4, EPOLLWRNORM = 0x100;

// Sleeping locks: 0, or -EINTR when a signal ends the wait.
struct sleep_mutex;
[[nodiscard]] int mutex_lock_interruptible(sleep_mutex *lock);

// Reference counts and completions.
struct kref {
    int refcount;
};
void kref_init(kref *k);
void kref_get(kref *k);
unsigned int kref_read(const kref *k);
// Runs release when the last reference goes; 1 then, else 0.
int kref_put(kref *k, void (*release)(kref *k));
struct completion {
    unsigned int done;
};
void init_completion(completion *x);
void reinit_completion(completion *x);
void complete(completion *x);
void wait_for_completion(completion *x);

// Kernel threads: an error pointer when the thread cannot be made.
task_struct *kthread_run(int (*fn)(void *data), void *data, const char *name);
int kthread_stop(task_struct *k);
bool need_resched();
