// epoll: persistent interest sets of (file, descriptor) pairs in an open
// file, fed by the wake-ups of the watched files' queues.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct file;
struct eventpoll;

// Private bits of an item's event word.
constexpr u32 EPOLLEXCLUSIVE = 1u << 28;
constexpr u32 EPOLLWAKEUP = 1u << 29;
constexpr u32 EPOLLONESHOT = 1u << 30;
constexpr u32 EPOLLET = 1u << 31;
constexpr u32 EP_PRIVATE_BITS = EPOLLEXCLUSIVE | EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
// Passed on when an instance wakes its own pollers (ring signalling of counters).
constexpr u32 EPOLL_URING_WAKE = 1u << 27;

constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;
constexpr int EPOLL_CLOEXEC = 0x80000;
// The largest count of 16-byte records that fits a signed 32-bit size.
constexpr int EP_MAX_EVENTS = 0x7fffffff / 16;

// The kernel's copy of the user record (16 bytes there: events, padding, data).
struct epoll_event_k {
    u32 events;
    u64 data;
};

extern unsigned long epoll_max_user_watches;

bool is_file_epoll(const file *f);
// The body of both create calls: a new descriptor or an error.
[[nodiscard]] int epoll_create_common(int flags);
[[nodiscard]] int epoll_ctl_common(int epfd, int op, int fd, epoll_event_k *event, bool nonblock);
[[nodiscard]] int epoll_wait_common(int epfd, void __user *events, int maxevents, int timeout);

// The instance engine under the descriptor calls, on open files.
eventpoll *epoll_instance_alloc(int *err);
void epoll_instance_free(eventpoll *ep);
void epoll_instance_set_file(eventpoll *ep, file *f);
extern const struct file_operations epoll_file_ops;
[[nodiscard]] int epoll_ctl_files(file *epf, int op, file *tf, int fd, epoll_event_k *event, bool nonblock);
// After the checks of epoll_wait_common; timeout in milliseconds.
[[nodiscard]] int epoll_wait_file(file *epf, void __user *events, int maxevents, int timeout);

// Start-up: the watch limit and the item caches.
int eventpoll_caches_init();

// The final release of a file that epoll items still watch.
void epoll_target_closed(file *f);

long epoll_create_syscall(int size);
long epoll_create1_syscall(int flags);
long epoll_ctl_syscall(int epfd, int op, int fd, void __user *event);
long epoll_wait_syscall(int epfd, void __user *events, int maxevents, int timeout);
long epoll_pwait_syscall(int epfd, void __user *events, int maxevents, int timeout, const void __user *sigmask,
                         size_t sigsetsize);
