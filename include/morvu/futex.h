// Futexes: user words on which user threads sleep and are woken. A key
// names the word across address spaces; waiters sit on one of a fixed set
// of buckets, sorted by priority.
#pragma once
#include <morvu/types.h>
#include <morvu/plist.h>
#include <morvu/ktime.h>

struct task_struct;
struct wakeq;

// Word bits used by the priority-inheritance commands and robust lists.
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_WAITERS = 0x80000000;

// The command word.
constexpr int FUTEX_WAIT = 0;
constexpr int FUTEX_WAKE = 1;
constexpr int FUTEX_FD = 2;
constexpr int FUTEX_REQUEUE = 3;
constexpr int FUTEX_CMP_REQUEUE = 4;
constexpr int FUTEX_WAKE_OP = 5;
constexpr int FUTEX_LOCK_PI = 6;
constexpr int FUTEX_UNLOCK_PI = 7;
constexpr int FUTEX_TRYLOCK_PI = 8;
constexpr int FUTEX_WAIT_BITSET = 9;
constexpr int FUTEX_WAKE_BITSET = 10;
constexpr int FUTEX_WAIT_REQUEUE_PI = 11;
constexpr int FUTEX_CMP_REQUEUE_PI = 12;
constexpr int FUTEX_PRIVATE_FLAG = 0x80;
constexpr int FUTEX_CLOCK_REALTIME = 0x100;
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// Internal flags.
constexpr unsigned FLAGS_SHARED = 0x1;
constexpr unsigned FLAGS_CLOCKRT = 0x2;
constexpr unsigned FLAGS_HAS_TIMEOUT = 0x4;

// Four words, so the hash is the same whatever the byte order.
struct futex_match_key {
    u32 id_hi; // address space, or the inode's sequence number (high half)
    u32 id_lo;
    u32 word;   // page-aligned address, or the page's index in its file
    u32 offset; // in-page offset, +1 for file pages, +2 for shared anonymous
};
static_assert(sizeof(futex_match_key) == 16);

inline bool futex_keys_match(const futex_match_key &a, const futex_match_key &b)
{
    return a.id_hi == b.id_hi && a.id_lo == b.id_lo && a.word == b.word && a.offset == b.offset;
}

struct futex_bucket {
    priority_list_head waiters;
};

struct futex_waiter_entry {
    priority_list_node list;
    task_struct *task;
    futex_bucket *bucket; // null once a waker has unqueued the entry
    futex_match_key key;
    void *pi_state;
    void *pi_waiter;
    futex_match_key *requeue_target;
    u32 bitset;
};

constexpr unsigned FUTEX_BUCKETS = 256;
extern futex_bucket *futex_buckets;
extern unsigned futex_bucket_count;
extern bool futex_atomic_ok;

// Bucket index of a key in a table of count (a power of two) buckets.
u32 futex_bucket_index(const futex_match_key &key, u32 count);
futex_bucket *futex_bucket_of(const futex_match_key &key);
// Priorities above 100 (every task not real-time) queue as 100.
int futex_waiter_prio(const task_struct *t);
void futex_queue_locked(futex_waiter_entry *e, futex_bucket *b, int prio);
void futex_unqueue_locked(futex_waiter_entry *e);
futex_waiter_entry *futex_first_waiter(futex_bucket *b, const futex_match_key &key);
void futex_mark_wake(wakeq *wake, futex_waiter_entry *e);
// Marks up to nr (at least one) waiters of key whose bitset meets bitset;
// *count grows by the number marked. 0, or -EINVAL at a PI waiter.
int futex_wake_collect(futex_bucket *b, const futex_match_key &key, int nr, u32 bitset, wakeq *wake,
                       int *count);
// The non-PI requeue walk: wakes nr_wake, moves up to nr_requeue to key2.
// Woken plus moved, or -EINVAL at a PI waiter.
int futex_requeue_walk(futex_bucket *b1, const futex_match_key &key1, futex_bucket *b2,
                       const futex_match_key &key2, int nr_wake, int nr_requeue, wakeq *wake);

// The encoded wake-op word.
struct futex_wake_op_fields {
    bool shift;
    u32 op;  // 0 set, 1 add, 2 or, 3 and-not, 4 xor
    u32 cmp; // 0 eq, 1 ne, 2 lt, 3 le, 4 gt, 5 ge
    s32 oparg;
    s32 cmparg;
};
futex_wake_op_fields futex_wake_op_decode(u32 encoded);
// The new word for op, or -ENOSYS for an op above 4.
int futex_wake_op_apply(u32 op, u32 old, u32 oparg, u32 *result);
// 1 or 0, or -ENOSYS for a cmp above 5.
int futex_wake_op_compare(u32 cmp, u32 old, s32 cmparg);
// The oparg after the shift rule; *warn set when it had to be wrapped.
u32 futex_wake_op_arg(const futex_wake_op_fields &f, bool *warn);
// The whole wake-op on a value: *newval is what the word becomes (old
// when the op is refused); the comparison, or -ENOSYS.
int futex_wake_op_compute(u32 encoded, u32 old, u32 *newval, bool *warn);
// The command and internal flags of an op word; -ENOSYS for an unknown
// command, a realtime clock where none applies, or a PI command without
// working user atomics.
int futex_op_decode(int op, int *cmd, unsigned *flags, bool atomic_ok);

// Seams to user memory, each access made with page faults disabled.
int futex_user_read_nofault(u32 *value, const u32 *uaddr);
int futex_user_cmpxchg(u32 *current_value, u32 *uaddr, u32 expected, u32 newval);
// The old-value comparison result of the wake-op on *uaddr, or an error.
int futex_atomic_op_inuser(u32 encoded, u32 *uaddr);

int futex_op_dispatch(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3);
void futex_boot_init();
void futex_release_on_exit(task_struct *task);
void futex_release_on_exec(task_struct *task);

struct old_timespec32;
struct kernel_timespec;
long futex_syscall(u32 *uaddr, int op, u32 val, const old_timespec32 *utime, u32 *uaddr2, u32 val3);
long futex_time64_syscall(u32 *uaddr, int op, u32 val, const kernel_timespec *utime, u32 *uaddr2, u32 val3);
