// Event counters: a 64-bit count that writers add to and readers drain,
// also signalled from inside the kernel (asynchronous I/O completions).
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/wait.h>

struct file;

constexpr unsigned int EFD_SEMAPHORE = 0x1;
constexpr unsigned int EFD_NONBLOCK = 0x800;
constexpr unsigned int EFD_CLOEXEC = 0x80000;
constexpr unsigned int EFD_FLAGS_SET = EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC;
// Writers stop one below the value that only in-kernel signalling reaches.
constexpr u64 EFD_COUNT_MAX = ~0ull;

struct eventfd_ctx {
    refcount_t refs;
    wait_queue wqh; // its lock (interrupt masking) guards count
    u64 count;
    unsigned int flags;
    int id; // negative: no id could be taken
};

// Raised around a counter's wake-up, so a wake-up handler that signals a
// counter again is caught.
extern int eventfd_wake_depth;

// A referenced file of an event counter: -EBADF, -EINVAL for another kind.
file *eventfd_fget(int fd);
// A referenced context: error pointers as above.
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *f);
void eventfd_ctx_put(eventfd_ctx *ctx);
// Adds n (clamped below the maximum) and wakes readers; the amount added.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
u64 eventfd_signal_with_mask(eventfd_ctx *ctx, u64 n, unsigned int extra_key);
// With the queue's lock held: 1 in semaphore mode, else the whole count.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt);
// Reads and unlinks the entry in one step: 0, or -EAGAIN when nothing was read.
[[nodiscard]] int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt);

long eventfd_syscall(unsigned int count);
long eventfd2_syscall(unsigned int count, int flags);
