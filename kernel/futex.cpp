// The futex system calls: keys from user addresses, user-word access with
// faults disabled, and the wait, wake, requeue and wake-op commands.
#include "futex_internal.h"
#include "futex_wake.h"
#include <morvu/sched.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_fault.h>
#include <morvu/uio.h>
#include <morvu/pagemap.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/swap.h>
#include <morvu/address_space.h>
#include <morvu/fs.h>
#include <morvu/atomic64.h>
#include <morvu/ratelimit.h>
#include <morvu/rwsem.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>
#include <uapi/errno.h>

bool futex_word_in_user(const u32 *uaddr)
{
    const unsigned long a = reinterpret_cast<unsigned long>(uaddr);
    return a < USER_SPACE_END && USER_SPACE_END - a >= sizeof(u32);
}

__unguarded int futex_user_read_nofault(u32 *value, const u32 *uaddr)
{
    pagefault_disable();
    const int err = ppc_load_nofault_u32(reinterpret_cast<unsigned long>(uaddr), value);
    pagefault_enable();
    return err;
}

int futex_user_cmpxchg(u32 *current_value, u32 *uaddr, u32 expected, u32 newval)
{
    if (!futex_word_in_user(uaddr))
        return -EFAULT;
    int err = 0;
    u32 prev;
    pagefault_disable();
    __asm__ __volatile__("1: lwarx %1, 0, %2\n"
                         "   cmpw 0, %1, %3\n"
                         "   bne- 3f\n"
                         "2: stwcx. %4, 0, %2\n"
                         "   bne- 1b\n"
                         "3:\n"
                         ".pushsection .text.fixup, \"ax\"\n"
                         "4: li %0, %5\n"
                         "   li %1, 0\n"
                         "   b 3b\n"
                         ".popsection\n" UACCESS_EX_TABLE("1b", "4b") UACCESS_EX_TABLE("2b", "4b")
                         : "+r"(err), "=&r"(prev)
                         : "r"(uaddr), "r"(expected), "r"(newval), "i"(-EFAULT)
                         : "cc", "memory");
    pagefault_enable();
    *current_value = prev;
    return err;
}

int futex_user_read_faulting(u32 *value, const u32 *uaddr)
{
    return _copy_from_user(value, uaddr, sizeof(*value)) ? -EFAULT : 0;
}

int futex_fault_in_writable(u32 *uaddr)
{
    mm_struct *mm = get_current()->mm;
    if (!mm)
        return -EFAULT;
    down_read(&mm->mmap_lock);
    const int err = fixup_user_fault(mm, reinterpret_cast<unsigned long>(uaddr), FAULT_FLAG_WRITE, nullptr);
    up_read(&mm->mmap_lock);
    return err;
}

namespace {

atomic64_t futex_inode_sequence;

u64 futex_inode_seq(inode *ino)
{
    u64 old = static_cast<u64>(atomic64_read(&ino->i_sequence));
    if (old)
        return old;
    for (;;) {
        u64 next = static_cast<u64>(atomic64_add_return(1, &futex_inode_sequence));
        if (WARN_ON_ONCE(!next))
            continue;
        old = static_cast<u64>(atomic64_cmpxchg(&ino->i_sequence, 0, static_cast<s64>(next)));
        return old ? old : next;
    }
}

} // namespace

namespace {

// The checks every key lookup starts with: 0, -EINVAL or -EFAULT. An
// aligned word that starts below the aligned end lies wholly below it.
static_assert(USER_SPACE_END % sizeof(u32) == 0);
inline int futex_word_check(const u32 *uaddr)
{
    const unsigned long a = reinterpret_cast<unsigned long>(uaddr);
    if (a % sizeof(u32))
        return -EINVAL;
    return a < USER_SPACE_END ? 0 : -EFAULT;
}

// A private word's key: the address space and the address.
inline futex_match_key futex_private_key(const u32 *uaddr)
{
    const unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    const u32 offset = address % PAGE_SIZE;
    futex_match_key key = {};
    key.id_hi = static_cast<u32>(reinterpret_cast<uintptr_t>(get_current()->mm));
    key.word = static_cast<u32>(address - offset);
    key.offset = offset;
    return key;
}

} // namespace

int futex_key_lookup(u32 *uaddr, bool shared, futex_match_key *key, futex_access rw)
{
    const unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    const u32 offset = address % PAGE_SIZE;
    if (int err = futex_word_check(uaddr))
        return err;
    mm_struct *mm = get_current()->mm;
    if (!shared) {
        *key = futex_private_key(uaddr);
        return 0;
    }
    *key = {};
    for (;;) {
        page *pg;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, FOLL_WRITE, &pg);
        if (err == -EFAULT && rw == futex_access::read) {
            err = get_user_pages_fast(address, 1, 0, &pg);
            ro = true;
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;
        page *head = compound_head(pg);
        void *mapping = READ_ONCE(head->mapping);
        if (!mapping) {
            lock_page(head);
            const bool again = head->mapping != nullptr;
            unlock_page(head);
            put_page(pg);
            if (again)
                continue;
            return -EFAULT;
        }
        if (reinterpret_cast<unsigned long>(mapping) & PAGE_MAPPING_ANON) {
            put_page(pg);
            if (ro)
                return -EFAULT;
            key->id_hi = static_cast<u32>(reinterpret_cast<uintptr_t>(mm));
            key->word = static_cast<u32>(address - offset);
            key->offset = offset + 2;
            return 0;
        }
        auto *as = static_cast<address_space *>(mapping);
        if (READ_ONCE(head->mapping) != mapping || !as->host) {
            put_page(pg);
            continue;
        }
        const u64 seq = futex_inode_seq(as->host);
        key->id_hi = static_cast<u32>(seq >> 32);
        key->id_lo = static_cast<u32>(seq);
        key->word = static_cast<u32>(pg->index);
        key->offset = offset + 1;
        put_page(pg);
        return 0;
    }
}

namespace {

// Both keys of a two-word command; the second with access rw2.
int futex_key_pair(u32 *uaddr1, u32 *uaddr2, bool shared, futex_match_key *key1, futex_match_key *key2,
                   futex_access rw2)
{
    const int ret = futex_key_lookup(uaddr1, shared, key1, futex_access::read);
    return ret ? ret : futex_key_lookup(uaddr2, shared, key2, rw2);
}

} // namespace

int futex_wait_prepare(u32 *uaddr, unsigned flags, u32 val, futex_waiter_entry *q, futex_bucket **hb)
{
    bool need_key = true;
    for (;;) {
        if (need_key) {
            if (!(flags & FLAGS_SHARED)) {
                if (int err = futex_word_check(uaddr))
                    return err;
                q->key = futex_private_key(uaddr);
            } else if (int err = futex_key_lookup(uaddr, true, &q->key, futex_access::read)) {
                return err;
            }
        }
        *hb = futex_bucket_of(q->key);
        q->bucket = *hb;
        u32 uval;
        if (futex_user_read_nofault(&uval, uaddr)) {
            if (futex_user_read_faulting(&uval, uaddr))
                return -EFAULT;
            need_key = flags & FLAGS_SHARED;
            continue;
        }
        return uval != val ? -EAGAIN : 0;
    }
}

void futex_queue_and_sleep(futex_waiter_entry *q, futex_bucket *hb, hr_sleeper *to)
{
    task_struct *cur = get_current();
    // The task first: a waker may see the entry as soon as it is queued.
    q->task = cur;
    set_current_state(TASK_INTERRUPTIBLE);
    futex_queue_locked(q, hb, futex_waiter_prio(cur));
    if (to)
        hrtimer_sleeper_start_expires(to, HRM_ABS);
    // Not asleep when a waker or the timer came first.
    if (!plist_node_empty(&q->list) && (!to || to->task))
        schedule();
    set_current_state(TASK_RUNNING);
}

namespace {

long futex_wait_restart_fn(restart_block *restart);

// futex_wait_prepare's first pass for a private word, with the key in line;
// the rest (a shared word, a word to fault in) takes the loop.
inline int futex_wait_prepare_fast(u32 *uaddr, unsigned flags, u32 val, futex_waiter_entry *q,
                                   futex_bucket **hb)
{
    if (flags & FLAGS_SHARED)
        return futex_wait_prepare(uaddr, flags, val, q, hb);
    if (int err = futex_word_check(uaddr))
        return err;
    q->key = futex_private_key(uaddr);
    q->bucket = *hb = futex_bucket_of(q->key);
    u32 uval;
    if (futex_user_read_nofault(&uval, uaddr))
        return futex_wait_prepare(uaddr, flags, val, q, hb);
    return uval != val ? -EAGAIN : 0;
}

// The entry cleared field by field: stores in line instead of a call.
inline void futex_waiter_clear(futex_waiter_entry *q)
{
    struct fields {
        priority_list_node list;
        task_struct *task;
        futex_bucket *bucket;
        futex_match_key key;
        futex_pi_record *pi_state;
        pi_mutex_waiter *pi_waiter;
        futex_match_key *requeue_target;
        u32 bitset;
    };
    static_assert(sizeof(fields) == sizeof(futex_waiter_entry), "a new field needs clearing here");
    q->list.prio = 0;
    q->list.prio_list = {nullptr, nullptr};
    q->list.node_list = {nullptr, nullptr};
    q->task = nullptr;
    q->bucket = nullptr;
    q->key = {};
    q->pi_state = nullptr;
    q->pi_waiter = nullptr;
    q->requeue_target = nullptr;
    q->bitset = 0;
}

noinline int futex_wait_op(u32 *uaddr, unsigned flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    task_struct *cur = get_current();
    hr_sleeper timeout;
    hr_sleeper *to = nullptr;
    if (abs_time) {
        to = &timeout;
        hrtimer_init_sleeper(to, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRM_ABS);
        hrtimer_set_expires_range_ns(&to->timer, *abs_time, cur->timer_slack_ns);
    }
    int ret;
    for (;;) {
        futex_waiter_entry q;
        futex_waiter_clear(&q);
        q.bitset = bitset;
        futex_bucket *hb;
        ret = futex_wait_prepare_fast(uaddr, flags, val, &q, &hb);
        if (ret)
            break;
        futex_queue_and_sleep(&q, hb, to);
        if (!READ_ONCE(q.bucket)) {
            ret = 0;
            break;
        }
        futex_unqueue_locked(&q);
        if (to && !to->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (!signal_pending(cur))
            continue;
        if (!abs_time) {
            ret = -ERESTARTSYS;
            break;
        }
        restart_block *r = &cur->restart;
        r->args[0] = reinterpret_cast<unsigned long>(uaddr);
        r->args[1] = val;
        r->args[2] = flags | FLAGS_HAS_TIMEOUT;
        r->args[3] = bitset;
        r->args[4] = static_cast<unsigned long>(static_cast<u64>(*abs_time));
        r->args[5] = static_cast<unsigned long>(static_cast<u64>(*abs_time) >> 32);
        r->fn = futex_wait_restart_fn;
        ret = -ERESTART_RESTARTBLOCK;
        break;
    }
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart_fn(restart_block *restart)
{
    u32 *uaddr = reinterpret_cast<u32 *>(restart->args[0]);
    const unsigned flags = static_cast<unsigned>(restart->args[2]);
    ktime_t t;
    ktime_t *tp = nullptr;
    if (flags & FLAGS_HAS_TIMEOUT) {
        t = static_cast<ktime_t>(static_cast<u64>(restart->args[4]) | (static_cast<u64>(restart->args[5]) << 32));
        tp = &t;
    }
    restart->fn = restart_none;
    return futex_wait_op(uaddr, flags & ~FLAGS_HAS_TIMEOUT, static_cast<u32>(restart->args[1]), tp,
                         static_cast<u32>(restart->args[3]));
}

} // namespace

namespace {

// The key's words by value, so that the caller's key needs no copy in
// memory.
noinline int futex_wake_bucket(futex_bucket *b, u32 id_hi, u32 id_lo, u32 word, u32 offset, int nr, u32 bitset)
{
    const futex_match_key key = {id_hi, id_lo, word, offset};
    wakeq wake;
    wakeq_init(&wake);
    int count = 0;
    int ret = futex_wake_collect(b, key, nr, bitset, &wake, &count);
    wakeq_wake_all(&wake);
    return ret ? ret : count;
}

// Out of line: its key in memory would cost the private wake a stack guard.
noinline int futex_wake_lookup(u32 *uaddr, unsigned flags, int nr, u32 bitset)
{
    futex_match_key key;
    int ret = futex_key_lookup(uaddr, flags & FLAGS_SHARED, &key, futex_access::read);
    if (ret)
        return ret;
    futex_bucket *b = futex_bucket_of(key);
    // Nobody sleeps in the bucket: no wake list to set up.
    if (plist_head_empty(&b->waiters))
        return 0;
    if (nr == 1)
        return futex_wake_one(b, key, bitset);
    return futex_wake_bucket(b, key.id_hi, key.id_lo, key.word, key.offset, nr, bitset);
}

// A private word's key stays in registers: a bucket without sleepers is
// answered from it alone.
__always_inline int futex_wake_private_word(u32 *uaddr, int nr, u32 bitset)
{
    if (int err = futex_word_check(uaddr))
        return err;
    const futex_match_key key = futex_private_key(uaddr);
    futex_bucket *b = futex_bucket_of(key);
    // The emptiness test's load is the one-waiter walk's first node.
    list_head *first = READ_ONCE(b->waiters.node_list.next);
    if (first == &b->waiters.node_list)
        return 0;
    if (nr == 1)
        return futex_wake_first_of(b, first, key, bitset);
    return futex_wake_bucket(b, key.id_hi, key.id_lo, key.word, key.offset, nr, bitset);
}

} // namespace

int futex_wake_waiters(u32 *uaddr, unsigned flags, int nr, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    if (flags & FLAGS_SHARED)
        return futex_wake_lookup(uaddr, flags, nr, bitset);
    return futex_wake_private_word(uaddr, nr, bitset);
}

// futex_wake_waiters for the private wake command: no flags, and a bitset
// that is not zero.
__unguarded int futex_wake_private(u32 *uaddr, int nr)
{
    return futex_wake_private_word(uaddr, nr, FUTEX_BITSET_MATCH_ANY);
}

namespace {

int futex_requeue_op(u32 *uaddr1, unsigned flags, u32 *uaddr2, int nr_wake, int nr_requeue, const u32 *cmpval)
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    const bool shared = flags & FLAGS_SHARED;
    futex_match_key key1, key2;
    for (;;) {
        int ret = futex_key_pair(uaddr1, uaddr2, shared, &key1, &key2, futex_access::read);
        if (ret)
            return ret;
        if (cmpval) {
            u32 cur;
            bool retry_keys = false;
            for (;;) {
                if (!futex_user_read_nofault(&cur, uaddr1))
                    break;
                if (futex_user_read_faulting(&cur, uaddr1))
                    return -EFAULT;
                if (shared) {
                    retry_keys = true;
                    break;
                }
            }
            if (retry_keys)
                continue;
            if (cur != *cmpval)
                return -EAGAIN;
        }
        wakeq wake;
        wakeq_init(&wake);
        ret = futex_requeue_walk(futex_bucket_of(key1), key1, futex_bucket_of(key2), key2, nr_wake, nr_requeue,
                                 &wake);
        wakeq_wake_all(&wake);
        return ret;
    }
}

DEFINE_RATELIMIT_STATE(futex_shift_rs, 500, 10);

} // namespace

int futex_atomic_op_inuser(u32 encoded, u32 *uaddr)
{
    const futex_wake_op_fields f = futex_wake_op_decode(encoded);
    if (f.shift && (f.oparg < 0 || f.oparg > 31) && ___ratelimit(&futex_shift_rs, "futex_atomic_op_inuser"))
        pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", get_current()->comm, f.oparg);
    if (!futex_word_in_user(uaddr))
        return -EFAULT;
    if (f.op > 4)
        return -ENOSYS;
    u32 old;
    if (futex_user_read_nofault(&old, uaddr))
        return -EFAULT;
    for (;;) {
        u32 nv, seen;
        bool warn;
        const int cmp = futex_wake_op_compute(encoded, old, &nv, &warn);
        if (futex_user_cmpxchg(&seen, uaddr, old, nv))
            return -EFAULT;
        if (seen == old)
            return cmp;
        old = seen;
    }
}

namespace {

int futex_wake_op(u32 *uaddr1, unsigned flags, u32 *uaddr2, int nr_wake, int nr_wake2, u32 encoded)
{
    const bool shared = flags & FLAGS_SHARED;
    futex_match_key key1, key2;
    for (;;) {
        int ret = futex_key_pair(uaddr1, uaddr2, shared, &key1, &key2, futex_access::write);
        if (ret)
            return ret;
        int op_ret;
        bool relookup = false;
        for (;;) {
            op_ret = futex_atomic_op_inuser(encoded, uaddr2);
            if (op_ret != -EFAULT)
                break;
            ret = futex_fault_in_writable(uaddr2);
            if (ret)
                return ret;
            (void)_cond_resched();
            if (shared) {
                relookup = true;
                break;
            }
        }
        if (relookup)
            continue;
        if (op_ret < 0)
            return op_ret;
        wakeq wake;
        wakeq_init(&wake);
        int count = 0;
        ret = futex_wake_collect(futex_bucket_of(key1), key1, nr_wake, FUTEX_BITSET_MATCH_ANY, &wake, &count);
        if (!ret && op_ret)
            ret = futex_wake_collect(futex_bucket_of(key2), key2, nr_wake2, FUTEX_BITSET_MATCH_ANY, &wake,
                                     &count);
        wakeq_wake_all(&wake);
        return ret ? ret : count;
    }
}

} // namespace

namespace {

noinline int futex_op_decode_dispatch(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
    int cmd;
    unsigned flags;
    const int err = futex_op_decode(op, &cmd, &flags, futex_atomic_ok);
    if (err)
        return err;
    switch (cmd) {
    case FUTEX_WAIT:
        return futex_wait_op(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_wait_op(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        return futex_wake_waiters(uaddr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return futex_wake_waiters(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
        return futex_requeue_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    case FUTEX_LOCK_PI:
        return futex_lock_pi_op(uaddr, flags, timeout, false);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi_op(uaddr, flags, nullptr, true);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi_op(uaddr, flags);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi_op(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_cmp_requeue_pi_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    default:
        return -ENOSYS;
    }
}

} // namespace

// The most frequent commands, a private wake and wait, go straight to
// their work.
__unguarded int futex_op_dispatch(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
    if (op == (FUTEX_WAKE | FUTEX_PRIVATE_FLAG))
        return futex_wake_private(uaddr, static_cast<int>(val));
    if (op == (FUTEX_WAIT | FUTEX_PRIVATE_FLAG))
        return futex_wait_op(uaddr, 0, val, timeout, FUTEX_BITSET_MATCH_ANY);
    return futex_op_decode_dispatch(uaddr, op, val, timeout, uaddr2, val2, val3);
}

namespace {

bool futex_cmd_takes_timeout(int cmd)
{
    return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

bool futex_cmd_takes_val2(int cmd)
{
    return cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP || cmd == FUTEX_CMP_REQUEUE_PI;
}

long futex_call(u32 *uaddr, int op, u32 val, const timespec64 *ts, const void *utime, u32 *uaddr2, u32 val3)
{
    const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    ktime_t t;
    ktime_t *tp = nullptr;
    if (ts) {
        if (!timespec64_valid(ts))
            return -EINVAL;
        t = timespec64_to_ktime(*ts);
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    const u32 val2 = futex_cmd_takes_val2(cmd) ? static_cast<u32>(reinterpret_cast<uintptr_t>(utime)) : 0;
    return futex_op_dispatch(uaddr, op, val, tp, uaddr2, val2, val3);
}

} // namespace

long futex_syscall(u32 *uaddr, int op, u32 val, const old_timespec32 *utime, u32 *uaddr2, u32 val3)
{
    const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    timespec64 ts;
    const bool timed = utime && futex_cmd_takes_timeout(cmd);
    if (timed && get_old_timespec32(&ts, utime))
        return -EFAULT;
    return futex_call(uaddr, op, val, timed ? &ts : nullptr, utime, uaddr2, val3);
}

long futex_time64_syscall(u32 *uaddr, int op, u32 val, const kernel_timespec *utime, u32 *uaddr2, u32 val3)
{
    const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    timespec64 ts;
    const bool timed = utime && futex_cmd_takes_timeout(cmd);
    if (timed && get_timespec64(&ts, utime))
        return -EFAULT;
    return futex_call(uaddr, op, val, timed ? &ts : nullptr, utime, uaddr2, val3);
}

void futex_boot_init()
{
    unsigned shift = 0;
    futex_buckets = static_cast<futex_bucket *>(
        large_hash_table_alloc("futex", sizeof(futex_bucket), FUTEX_BUCKETS, 0, 0, &shift, nullptr,
                               FUTEX_BUCKETS, FUTEX_BUCKETS));
    futex_bucket_count = 1u << shift;
    u32 cur;
    futex_atomic_ok = futex_user_cmpxchg(&cur, nullptr, 0, 0) == -EFAULT;
    for (unsigned i = 0; i < futex_bucket_count; i++)
        plist_head_init(&futex_buckets[i].waiters);
}
