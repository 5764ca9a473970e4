// System calls from user space: the number in r0, arguments in r3-r8, the
// result in r3 with CR0[SO] set on failure, when r3 holds the positive
// error number. The stubs return -errno in that case.
#pragma once
#include <uapi/unistd.h>
#include <uapi/errno.h>

// Each wrapper below passes its arguments to sys, which turns them into six machine words for this
// function and its single sc instruction. The argument registers are read-write operands because
// the kernel may change them during the call. Failures come back in the result itself as -errno:
// an error 2 with SO set is negated to -2, while a result with SO clear skips the negation. There
// is no errno variable, so callers test the returned value, for which sys_failed gives the exact
// range.
static inline long user_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
    register long r0 asm("r0") = nr;
    register long r3 asm("r3") = a;
    register long r4 asm("r4") = b;
    register long r5 asm("r5") = c;
    register long r6 asm("r6") = d;
    register long r7 asm("r7") = e;
    register long r8 asm("r8") = f;
    asm volatile("sc\n\t"
                 "bns+ 1f\n\t"
                 "neg %1, %1\n"
                 "1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

// Pointers and integers may be mixed, since each argument is cast to long. A long is 32 bits here,
// so a 64-bit value has to be split by the caller, as sys_fanotify_mark does.
template <typename... A> static inline long sys(long nr, A... args)
{
    static_assert(sizeof...(A) <= 6);
    // Words without an argument are zero, so a call with fewer than six never passes stale values.
    long w[6] = {(long)args...};
    return user_syscall6(nr, w[0], w[1], w[2], w[3], w[4], w[5]);
}

static inline long sys_read(int fd, void *buf, unsigned long n) { return sys(__NR_read, fd, buf, n); }
static inline long sys_write(int fd, const void *buf, unsigned long n) { return sys(__NR_write, fd, buf, n); }
static inline long sys_open(const char *path, int flags, int mode = 0) { return sys(__NR_open, path, flags, mode); }
static inline long sys_close(int fd) { return sys(__NR_close, fd); }
// Returns twice: 0 in the child, the child's id in the parent.
static inline long sys_fork() { return sys(__NR_fork); }
// Comes back only on failure, because success replaces the calling program.
static inline long sys_execve(const char *path, char *const *argv, char *const *envp)
{
    return sys(__NR_execve, path, argv, envp);
}
static inline long sys_wait4(int pid, int *status, int options, void *usage)
{
    return sys(__NR_wait4, pid, status, options, usage);
}
static inline long sys_getpid() { return sys(__NR_getpid); }
// The bpf system call with a record of size bytes.
static inline long sys_bpf(long cmd, void *attr, unsigned long size) { return sys(__NR_bpf, cmd, attr, size); }
[[noreturn]] static inline void sys_exit(int code)
{
    sys(__NR_exit, code);
    // The exit call does not return, and this lets the compiler drop whatever would follow it.
    __builtin_unreachable();
}

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;
// Results from -4095 to -1 are errors; everything else is a value.
static inline bool sys_failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

// Wait status words.
static inline bool wait_exited(int s) { return (s & 0x7f) == 0; }
// Meaningful only when wait_exited holds: exit code 3 arrives as 0x300 and gives 3.
static inline int wait_exit_code(int s) { return (s >> 8) & 0xff; }
// The mask leaves out the core dump bit 0x80, so 0x8b gives signal 11.
static inline int wait_term_signal(int s) { return s & 0x7f; }

// Event descriptors, notification, locks, splice and asynchronous I/O.
struct epoll_event32 {
    // The padding spells out the gap that puts data at offset 8.
    unsigned events, pad;
    unsigned long long data;
};
// The kernel writes an array of these records, so a different size would shift every entry after
// the first.
static_assert(sizeof(epoll_event32) == 16);
static inline long sys_eventfd2(unsigned count, int flags) { return sys(__NR_eventfd2, count, flags); }
// The 8 is the size of the signal set in bytes, one bit for each of 64 signals.
static inline long sys_signalfd4(int fd, const void *set, int flags) { return sys(__NR_signalfd4, fd, set, 8, flags); }
static inline long sys_epoll_create1(int flags) { return sys(__NR_epoll_create1, flags); }
static inline long sys_epoll_ctl(int epfd, int op, int fd, epoll_event32 *ev) { return sys(__NR_epoll_ctl, epfd, op, fd, ev); }
static inline long sys_epoll_wait(int epfd, epoll_event32 *evs, int max, int timeout)
{
    return sys(__NR_epoll_wait, epfd, evs, max, timeout);
}
static inline long sys_inotify_init1(int flags) { return sys(__NR_inotify_init1, flags); }
static inline long sys_inotify_add_watch(int fd, const char *path, unsigned mask)
{
    return sys(__NR_inotify_add_watch, fd, path, mask);
}
static inline long sys_inotify_rm_watch(int fd, int wd) { return sys(__NR_inotify_rm_watch, fd, wd); }
static inline long sys_fanotify_init(unsigned flags, unsigned event_flags)
{
    return sys(__NR_fanotify_init, flags, event_flags);
}
// The 64-bit mask takes the aligned register pair r5/r6, high word first.
static inline long sys_fanotify_mark(int fd, unsigned flags, unsigned long long mask, int dfd, const char *path)
{
    // A mask of 0x100000002 is passed as 1 and then 2. With fd and flags in r3 and r4 the pair
    // lands in r5/r6 without a filler word, and all six argument registers are used.
    return sys(__NR_fanotify_mark, fd, flags, (unsigned)(mask >> 32), (unsigned)mask, dfd, path);
}
static inline long sys_flock(int fd, int op) { return sys(__NR_flock, fd, op); }
static inline long sys_fcntl(int fd, int cmd, long arg) { return sys(__NR_fcntl64, fd, cmd, arg); }
// The offsets travel as pointers to 64-bit values, so they need no register pairs.
static inline long sys_splice(int in, long long *off_in, int out, long long *off_out, unsigned long len, unsigned flags)
{
    return sys(__NR_splice, in, off_in, out, off_out, len, flags);
}
static inline long sys_tee(int in, int out, unsigned long len, unsigned flags) { return sys(__NR_tee, in, out, len, flags); }
static inline long sys_sendfile64(int out, int in, long long *off, unsigned long count)
{
    return sys(__NR_sendfile64, out, in, off, count);
}
static inline long sys_copy_file_range(int in, long long *off_in, int out, long long *off_out, unsigned long len,
                                       unsigned flags)
{
    return sys(__NR_copy_file_range, in, off_in, out, off_out, len, flags);
}
// The kernel expects *ctx to be zero on entry and stores the new context there.
static inline long sys_io_setup(unsigned nr, unsigned long *ctx) { return sys(__NR_io_setup, nr, ctx); }
static inline long sys_io_destroy(unsigned long ctx) { return sys(__NR_io_destroy, ctx); }
// The result is the number of requests accepted, which can be less than n.
static inline long sys_io_submit(unsigned long ctx, long n, void **iocbs) { return sys(__NR_io_submit, ctx, n, iocbs); }
static inline long sys_io_getevents(unsigned long ctx, long min, long nr, void *events, void *timeout)
{
    return sys(__NR_io_getevents, ctx, min, nr, events, timeout);
}
static inline long sys_io_cancel(unsigned long ctx, void *iocb, void *result) { return sys(__NR_io_cancel, ctx, iocb, result); }
