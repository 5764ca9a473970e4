// Futexes: user words on which user threads sleep and are woken. A key
// names the word across address spaces; waiters sit on one of a fixed set
// of buckets, sorted by priority.
#pragma once
#include <morvu/types.h>
#include <morvu/plist.h>
#include <morvu/ktime.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rtmutex.h>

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

// The kernel side of a contended PI futex: the mutex is held on behalf of
// the user owner, so waiters boost it and are served by priority.
struct futex_pi_record {
    list_head link; // in the owner's pi_state_list; points to itself without an owner
    pi_mutex mutex;
    task_struct *owner;
    refcount_t references;
    futex_match_key key;
};

struct futex_bucket {
    priority_list_head waiters;
};

struct futex_waiter_entry {
    priority_list_node list;
    task_struct *task;
    futex_bucket *bucket; // null once a waker has unqueued the entry
    futex_match_key key;
    futex_pi_record *pi_state;
    pi_mutex_waiter *pi_waiter;
    futex_match_key *requeue_target;
    u32 bitset;
};

constexpr unsigned FUTEX_BUCKETS = 256;
extern futex_bucket *futex_buckets;
extern unsigned futex_bucket_count;
extern bool futex_atomic_ok;

// Bucket index of a key in a table of count (a power of two) buckets: the
// word hash of the first three fields, seeded with the offset, in line.
inline u32 futex_bucket_index(const futex_match_key &key, u32 count)
{
    auto rol = [](u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); };
    u32 a, b, c;
    a = b = c = 0xdeadbeefU + (3 << 2) + key.offset;
    c += key.word;
    b += key.id_lo;
    a += key.id_hi;
    c ^= b; c -= rol(b, 14);
    a ^= c; a -= rol(c, 11);
    b ^= a; b -= rol(a, 25);
    c ^= b; c -= rol(b, 16);
    a ^= c; a -= rol(c, 4);
    b ^= a; b -= rol(a, 14);
    c ^= b; c -= rol(b, 24);
    return c & (count - 1);
}
inline futex_bucket *futex_bucket_of(const futex_match_key &key)
{
    return &futex_buckets[futex_bucket_index(key, futex_bucket_count)];
}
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
// futex_wake_collect and the wake for nr = 1: 1, 0, or -EINVAL at a PI
// waiter.
int futex_wake_one(futex_bucket *b, const futex_match_key &key, u32 bitset);
// The non-PI requeue walk: wakes nr_wake, moves up to nr_requeue to key2.
// Woken plus moved, or -EINVAL at a PI waiter.
int futex_requeue_walk(futex_bucket *b1, const futex_match_key &key1, futex_bucket *b2,
                       const futex_match_key &key2, int nr_wake, int nr_requeue, wakeq *wake);
// Moves a queued entry from b1 to key2 in b2, keeping its priority.
void futex_requeue_entry(futex_waiter_entry *e, futex_bucket *b1, futex_bucket *b2, const futex_match_key &key2);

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
void futex_exit_state_dead_recursive(task_struct *task);

// Robust lists: a 12-byte head {next, futex offset, pending} in user
// memory; bit 0 of a pointer marks a PI futex.
constexpr u32 ROBUST_LIST_HEAD_SIZE = 12;
constexpr unsigned ROBUST_LIST_LIMIT = 2048;

// The walk over user memory through seams, so it runs on the host too.
struct robust_walk_ops {
    void *ctx;
    int (*read)(void *ctx, u32 uaddr, u32 *value);               // 0 or -EFAULT
    int (*owner_died)(void *ctx, u32 uaddr, bool pi, bool pending); // non-zero ends the walk
    void (*resched)(void *ctx);
};
// Marks every listed futex and then the pending one; the number of
// owner_died calls made.
unsigned robust_list_walk(u32 head, const robust_walk_ops &ops);

// The word operations of the owner-died step.
struct futex_word_ops {
    void *ctx;
    int (*read)(void *ctx, u32 uaddr, u32 *value);
    int (*compare_swap)(void *ctx, u32 uaddr, u32 expected, u32 newval, u32 *seen); // 0 or -EFAULT
    int (*fault_in)(void *ctx, u32 uaddr);
    void (*wake_one)(void *ctx, u32 uaddr);
    void (*resched)(void *ctx);
};
// Marks the futex at uaddr owner-died when tid owns it, waking one waiter
// of a plain futex; 0, or -1 to end the walk.
int futex_owner_died_word(u32 uaddr, u32 tid, bool pi, bool pending, const futex_word_ops &ops);

// PI futexes.
int futex_lock_pi_op(u32 *uaddr, unsigned flags, ktime_t *time, bool trylock);
int futex_unlock_pi_op(u32 *uaddr, unsigned flags);
int futex_wait_requeue_pi_op(u32 *uaddr, unsigned flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2);
int futex_cmp_requeue_pi_op(u32 *uaddr1, unsigned flags, u32 *uaddr2, int nr_wake, int nr_requeue, u32 cmpval);
void futex_wait_owner_exit(int result, task_struct *exiting);
void futex_pi_release_all(task_struct *task);
long robust_list_set_syscall(void *head, size_t len);
long robust_list_get_syscall(int pid, void **head_out, size_t *len_out);

struct old_timespec32;
struct kernel_timespec;
long futex_syscall(u32 *uaddr, int op, u32 val, const old_timespec32 *utime, u32 *uaddr2, u32 val3);
long futex_time64_syscall(u32 *uaddr, int op, u32 val, const kernel_timespec *utime, u32 *uaddr2, u32 val3);
