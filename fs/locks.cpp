// Advisory file locks: POSIX record locks owned by descriptor tables,
// open-file-description locks and flock locks owned by open files, kept in
// a per-inode context and one global list; blocked requests wait on the
// lock that blocks them, with deadlock detection for POSIX owners. Leases
// with their break timer and the /proc/locks listing share the records.
#include <morvu/file_lock.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kdev_t.h>
#include <morvu/module.h>
#include <morvu/notifier.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <uapi/errno.h>

// Grants, queues and removes locks on an inode's context, whose three lists hold the granted
// records. A request is tried under file_rwsem and flc_lock and is then inserted, refused or
// queued on a conflicting lock; a queued caller sleeps in wait_unblocked and tries again once
// woken. Removing or shrinking a lock wakes its waiters, which compete afresh. The lock order is
// file_rwsem, flc_lock, then file_lock_list_lock or blocked_lock_lock. Records taken off under the
// locks are gathered on a dispose list and freed after the locks are dropped.
constinit int leases_enable = 1;
constinit int lease_break_time = 45;

pid_namespace *proc_mount_pid_ns(const super_block *sb);

namespace {

// Tells the caller that the request was queued on a blocker. It is positive, so it differs from
// success (0) and from the negative errors; the waiting loops turn it into a sleep and another
// attempt.
constexpr int FILE_LOCK_DEFERRED = 1;
constexpr int MAX_DEADLK_ITERATIONS = 10;
constexpr unsigned BLOCKED_HASH_BITS = 7;

constinit kmem_cache *flctx_cache;
constinit kmem_cache *filelock_cache;

// Granted locks of every inode (one processor, so one list).
constinit hlist_head file_lock_list = {nullptr};
// The /proc/locks walk does not take this lock. It holds file_rwsem for writing instead, which
// shuts out the lock calls, since they edit the list with file_rwsem held for reading.
constinit spinlock_t file_lock_list_lock = {};
// Blocked POSIX requests waiting on POSIX locks, by owner.
constinit hlist_head blocked_hash[1u << BLOCKED_HASH_BITS] = {};
// Guards blocked_hash and every blocked_list / blocked_link.
constinit spinlock_t blocked_lock_lock = {};
// Read by every lock operation, written by the /proc/locks walk.
constinit rw_sem file_rwsem = RW_SEM_INITIALIZER(file_rwsem);

constinit srcu_notifier_head lease_notifier_chain = {};

bool IS_POSIX(const file_lock *fl) { return fl->fl_flags & FL_POSIX; }
bool IS_FLOCK(const file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
bool IS_LEASE(const file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
bool IS_OFDLCK(const file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }

// The acquire load pairs with the exchange in locks_get_lock_context, so whoever sees the pointer
// also sees initialised lists. Null means that the inode has no context and therefore no locks.
file_lock_ctx *locks_inode_context(const inode *in)
{
    return __atomic_load_n(&in->i_flctx, __ATOMIC_ACQUIRE);
}

// The context of an open file's inode; files made without one hold no locks.
file_lock_ctx *locks_file_context(const file *f)
{
    const inode *in = file_inode(f);
    return in ? locks_inode_context(in) : nullptr;
}

// Creates the context on first use without taking a lock: racing callers each allocate one, and
// the caller whose exchange fails frees its own and returns the winner's, which the failed
// exchange left in expected. For F_UNLCK a missing context comes back as null, because there is
// nothing to unlock; callers tell this from a failed allocation by the type.
file_lock_ctx *locks_get_lock_context(inode *in, int type)
{
    file_lock_ctx *ctx = locks_inode_context(in);
    if (likely(ctx) || type == F_UNLCK)
        return ctx;
    auto *fresh = static_cast<file_lock_ctx *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
    if (!fresh)
        return nullptr;
    spin_lock_init(&fresh->flc_lock);
    INIT_LIST_HEAD(&fresh->flc_flock);
    INIT_LIST_HEAD(&fresh->flc_posix);
    INIT_LIST_HEAD(&fresh->flc_lease);
    file_lock_ctx *expected = nullptr;
    if (!__atomic_compare_exchange_n(&in->i_flctx, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        kmem_cache_free(flctx_cache, fresh);
        return expected;
    }
    return fresh;
}

void locks_dump_ctx_list(list_head *list, const char *list_type)
{
    file_lock *fl;
    list_for_each_entry(fl, list, context_link)
        pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, fl->fl_owner, fl->fl_flags,
                fl->fl_type, fl->fl_pid);
}

void locks_check_ctx_file_list(file *f, list_head *list, const char *list_type)
{
    inode *in = file_inode(f);
    file_lock *fl;
    list_for_each_entry(fl, list, context_link)
        if (fl->owner_file == f)
            pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
                    list_type, MAJOR(in->i_sb->s_dev), MINOR(in->i_sb->s_dev), in->i_ino, fl->fl_owner,
                    fl->fl_flags, fl->fl_type, fl->fl_pid);
}

void locks_insert_global_locks(file_lock *fl)
{
    spin_lock(&file_lock_list_lock);
    fl->global_list_cpu = 0;
    hlist_add_head(&fl->global_link, &file_lock_list);
    spin_unlock(&file_lock_list_lock);
}

// A record that is not on the list is left alone, without taking the lock.
void locks_delete_global_locks(file_lock *fl)
{
    if (hlist_unhashed(&fl->global_link))
        return;
    spin_lock(&file_lock_list_lock);
    hlist_del_init(&fl->global_link);
    spin_unlock(&file_lock_list_lock);
}

// Multiplies the low 32 bits of the owner pointer and keeps the top 7 bits, an index from 0 to 127
// into blocked_hash. Waiters are filed under their own owner, so a search for what an owner waits
// on needs a single bucket.
unsigned long posix_owner_key(const file_lock *fl)
{
    return ((u32)reinterpret_cast<uintptr_t>(fl->fl_owner) * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS);
}

// global_link has two uses: a granted lock hangs on file_lock_list by it, a waiting POSIX request
// on blocked_hash. They do not collide, because posix_lock_inode grants a request by copying it
// into another record. Caller holds blocked_lock_lock.
void locks_insert_global_blocked(file_lock *waiter)
{
    hlist_add_head(&waiter->global_link, &blocked_hash[posix_owner_key(waiter)]);
}

void locks_delete_global_blocked(file_lock *waiter) { hlist_del_init(&waiter->global_link); }

// Unlinks a waiter from its blocker; blocked_lock_lock held.
void __locks_delete_block(file_lock *waiter)
{
    locks_delete_global_blocked(waiter);
    list_del_init(&waiter->blocked_link);
}

// Detaches the waiters one by one and wakes them. Nobody is granted anything here; a woken waiter
// has to make its request again. A waiter whose manager has a notify callback is told through that
// instead of its wait queue. Caller holds blocked_lock_lock.
void __locks_wake_up_blocks(file_lock *blocker)
{
    while (!list_empty(&blocker->blocked_list)) {
        file_lock *waiter = list_first_entry(&blocker->blocked_list, file_lock, blocked_link);
        __locks_delete_block(waiter);
        if (waiter->manager_ops && waiter->manager_ops->notify)
            waiter->manager_ops->notify(waiter);
        else
            wake_up(&waiter->fl_wait);
        // The end of the removal: a waiter that sees this may free itself.
        __atomic_store_n(&waiter->blocker, nullptr, __ATOMIC_RELEASE);
    }
}

// The list is tested without blocked_lock_lock to save taking it when nobody waits. The lock paths
// call this with flc_lock held, and new waiters are queued under that same lock, so none is
// missed.
void locks_wake_up_blocks(file_lock *blocker)
{
    if (list_empty(&blocker->blocked_list))
        return;
    spin_lock(&blocked_lock_lock);
    __locks_wake_up_blocks(blocker);
    spin_unlock(&blocked_lock_lock);
}

using conflict_fn = bool (*)(const file_lock *, const file_lock *);

// Queues waiter below blocker, going down the tree as long as a request already waiting there
// conflicts with the new one. Example: A holds a write lock on 0-9 and B waits for the same range;
// when C asks for it too, C conflicts with B and is placed below B, so A's unlock wakes B alone
// and not both. Caller holds blocked_lock_lock, and waiter must not be queued anywhere yet.
void __locks_insert_block(file_lock *blocker, file_lock *waiter, conflict_fn conflict)
{
    BUG_ON(!list_empty(&waiter->blocked_link));
new_blocker:
    file_lock *fl;
    list_for_each_entry(fl, &blocker->blocked_list, blocked_link)
        if (conflict(fl, waiter)) {
            blocker = fl;
            goto new_blocker;
        }
    waiter->blocker = blocker;
    list_add_tail(&waiter->blocked_link, &blocker->blocked_list);
    // Only waits on POSIX locks owned by a descriptor table enter the hash, since it exists for
    // the deadlock search. The test looks at the blocker finally chosen, not the one passed in.
    if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
        locks_insert_global_blocked(waiter);
    // The new chain may no longer block the waiter's own waiters.
    __locks_wake_up_blocks(waiter);
}

void lock_block_insert(file_lock *blocker, file_lock *waiter, conflict_fn conflict)
{
    spin_lock(&blocked_lock_lock);
    __locks_insert_block(blocker, waiter, conflict);
    spin_unlock(&blocked_lock_lock);
}

// Needed when a request that others wait behind is granted: the lock then lives in dst, so the
// waiters must hang there to be woken when it goes. Their blocker pointers have to follow, because
// the deadlock search climbs them. The empty test needs no blocked_lock_lock, as the callers hold
// flc_lock and nobody can join meanwhile.
void lock_blocks_move(file_lock *dst, file_lock *src)
{
    if (list_empty(&src->blocked_list))
        return;
    spin_lock(&blocked_lock_lock);
    list_splice_init(&src->blocked_list, &dst->blocked_list);
    file_lock *fl;
    list_for_each_entry(fl, &dst->blocked_list, blocked_link)
        fl->blocker = dst;
    spin_unlock(&blocked_lock_lock);
}

// Inserts fl in front of before. Passing the list head appends at the end; passing an entry keeps
// the sorted order of POSIX locks. Caller holds flc_lock.
void locks_insert_lock_ctx(file_lock *fl, list_head *before)
{
    list_add_tail(&fl->context_link, before);
    locks_insert_global_locks(fl);
}

// Takes a granted lock off both lists and then wakes its waiters, but does not free it. lease_add
// relies on that when it backs out a lease that its caller still owns.
void locks_unlink_lock_ctx(file_lock *fl)
{
    locks_delete_global_locks(fl);
    list_del_init(&fl->context_link);
    locks_wake_up_blocks(fl);
}

// With a dispose list the record is parked there by the context_link that has just become free,
// and locks_dispose_list frees it later. With null it is freed at once, which also runs its
// release callbacks under whatever locks the caller holds.
void locks_delete_lock_ctx(file_lock *fl, list_head *dispose)
{
    locks_unlink_lock_ctx(fl);
    if (dispose)
        list_add(&fl->context_link, dispose);
    else
        locks_free_lock(fl);
}

void locks_dispose_list(list_head *dispose)
{
    while (!list_empty(dispose)) {
        file_lock *fl = list_first_entry(dispose, file_lock, context_link);
        list_del_init(&fl->context_link);
        locks_free_lock(fl);
    }
}

// Both ends are inclusive: 0-9 and 9-20 overlap, 0-9 and 10-20 do not.
bool locks_overlap(const file_lock *a, const file_lock *b)
{
    return a->range_end >= b->range_start && b->range_end >= a->range_start;
}

bool posix_same_owner(const file_lock *a, const file_lock *b) { return a->fl_owner == b->fl_owner; }

// Two read locks get along; a write lock on either side conflicts. Owners and ranges are left to
// the callers.
bool locks_conflict(const file_lock *a, const file_lock *b) { return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK; }

// One owner's locks never conflict with each other; posix_lock_inode merges, converts or splits
// them instead.
bool posix_locks_conflict(const file_lock *caller, const file_lock *sys)
{
    if (posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return locks_conflict(caller, sys);
}

// The owner is the open file, so two separate opens conflict even within one process, while
// duplicated descriptors share a lock. No range is compared because a flock lock covers the whole
// file. A LOCK_MAND lock on either side conflicts with nothing.
bool flock_locks_conflict(const file_lock *caller, const file_lock *sys)
{
    if (caller->owner_file == sys->owner_file)
        return false;
    if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
        return false;
    return locks_conflict(caller, sys);
}

// The lock at the root of the chain that block_fl's owner waits in.
file_lock *what_owner_is_waiting_for(file_lock *block_fl)
{
    hlist_node *n;
    for (n = blocked_hash[posix_owner_key(block_fl)].first; n; n = n->next) {
        file_lock *fl = hlist_entry(n, file_lock, global_link);
        // Different owners can share a bucket, so the owner itself has to be compared.
        if (posix_same_owner(fl, block_fl)) {
            // A waiter may hang below another waiter, so the climb goes on until it reaches a
            // record that waits for nothing, which is the granted lock. Caller holds
            // blocked_lock_lock, or the chain could change under the walk.
            while (fl->blocker)
                fl = fl->blocker;
            return fl;
        }
    }
    return nullptr;
}

// Sleeps until cond holds: the time left (at least 1) or 0 for an untimed
// wait, 0 when a timed wait ran out, -ERESTARTSYS on a signal.
template <typename C> long wait_interruptible_timeout(wait_queue *q, C cond, long timeout)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    // Holds the ticks that are left. A negative timeout means no limit and leaves this at 0.
    long ret = timeout < 0 ? 0 : timeout;
    for (;;) {
        // The task is queued and marked as sleeping before cond is tested. In the other order a
        // wake-up between the test and schedule would be lost.
        long r = prepare_to_wait_event(q, &w, TASK_INTERRUPTIBLE);
        // Tested before the signal result, so a condition that already holds wins over a pending
        // signal.
        if (cond()) {
            if (timeout >= 0 && !ret)
                ret = 1;
            break;
        }
        if (r) {
            ret = r;
            break;
        }
        if (timeout < 0) {
            schedule();
        } else {
            ret = schedule_timeout(ret);
            if (!ret) {
                // Time has run out, but cond is looked at once more, so that a wake-up in the last
                // tick still counts as success.
                ret = cond() ? 1 : 0;
                break;
            }
        }
    }
    finish_wait(q, &w);
    return ret;
}

// Sleeps until somebody takes fl off its blocker's list. Returning 0 does not mean that the lock
// is held, only that another attempt is worthwhile; a signal gives a negative error with fl
// possibly still queued, so callers finish with locks_delete_block.
int wait_unblocked(file_lock *fl)
{
    long r = wait_interruptible_timeout(&fl->fl_wait, [fl] { return list_empty(&fl->blocked_link); }, -1);
    return r < 0 ? (int)r : 0;
}

// On an unknown type fl_type keeps its old value. The LOCK_MAND types do not pass through here;
// flock_syscall stores them directly.
int assign_type(file_lock *fl, long type)
{
    switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->fl_type = (u8)type;
        return 0;
    default:
        return -EINVAL;
    }
}

// Spare records of the lock calls kept between calls. Most requests leave
// their spares unused, and an unused spare is still as locks_alloc_lock
// made it, so the next call takes it without allocating and clearing one.
constexpr unsigned LOCK_SPARES_KEPT = 2;
constinit file_lock *lock_spares[LOCK_SPARES_KEPT] = {};
constinit unsigned lock_spares_count = 0;
constinit spinlock_t lock_spares_lock = {};

// May return null when the store is empty and the allocation fails. The allocation comes after the
// unlock because GFP_KERNEL may sleep.
file_lock *lock_spare_take()
{
    spin_lock(&lock_spares_lock);
    file_lock *fl = lock_spares_count ? lock_spares[--lock_spares_count] : nullptr;
    spin_unlock(&lock_spares_lock);
    return fl ? fl : locks_alloc_lock();
}

// fl: a spare the call did not use.
void lock_spare_return(file_lock *fl)
{
    spin_lock(&lock_spares_lock);
    // fl doubles as the flag for what is left to do: null once the record is stored, otherwise the
    // store was full and it is freed after the unlock.
    if (lock_spares_count < LOCK_SPARES_KEPT) {
        lock_spares[lock_spares_count++] = fl;
        fl = nullptr;
    }
    spin_unlock(&lock_spares_lock);
    if (fl)
        locks_free_lock(fl);
}

// Applies one POSIX request. Returns 0 when done, FILE_LOCK_DEFERRED when the request was queued,
// or a negative error. Locks of other owners are checked first; then the range is worked into the
// owner's own locks. Example: the owner holds a write lock on 0-99 and unlocks 40-59. left and
// right are both that lock, so a copy is inserted and cut to 0-39 while the listed record becomes
// 60-99. conflock, if given, receives the first lock in the way.
int posix_lock_inode(inode *in, file_lock *request, file_lock *conflock)
{
    file_lock *fl, *tmp;
    file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    file_lock *left = nullptr, *right = nullptr;
    LIST_HEAD(dispose);
    bool added = false;
    int error;
    file_lock_ctx *ctx = locks_get_lock_context(in, request->fl_type);
    if (!ctx)
        return request->fl_type == F_UNLCK ? 0 : -ENOMEM;
    // Spares are fetched before the spin lock, since allocating may sleep. An unlock of the whole
    // file takes none: it can only delete locks, never split one. A failed allocation is not
    // reported here, because many requests need no spare; the steps that do need one return
    // -ENOLCK.
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->range_start != 0 || request->range_end != OFFSET_MAX)) {
        new_fl = lock_spare_take();
        new_fl2 = lock_spare_take();
    }
retry:
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    if (request->fl_type != F_UNLCK) {
        list_for_each_entry(fl, &ctx->flc_posix, context_link) {
            if (!posix_locks_conflict(request, fl))
                continue;
            if (fl->manager_ops && fl->manager_ops->lock_expirable && fl->manager_ops->lock_expirable(fl)) {
                // fl may be freed as soon as flc_lock is dropped, so its operations pointer is
                // saved first. The module reference keeps the callback's code loaded while no lock
                // is held. Afterwards the list may look different, so the scan starts over.
                const lock_mgr_ops *ops = fl->manager_ops;
                bool got = try_module_get(ops->owner);
                spin_unlock(&ctx->flc_lock);
                up_read(&file_rwsem);
                ops->expire_lock();
                if (got)
                    module_put(ops->owner);
                goto retry;
            }
            if (conflock)
                locks_copy_conflock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP))
                goto out;
            error = -EDEADLK;
            // Search and queueing share one hold of blocked_lock_lock. Otherwise two owners could
            // both pass the deadlock test and then wait for each other.
            spin_lock(&blocked_lock_lock);
            // Requests waiting behind this one are let go first, so that the deadlock search does
            // not meet them.
            __locks_wake_up_blocks(request);
            if (likely(!posix_locks_deadlock(request, fl))) {
                error = FILE_LOCK_DEFERRED;
                __locks_insert_block(fl, request, posix_locks_conflict);
            }
            spin_unlock(&blocked_lock_lock);
            goto out;
        }
    }
    error = 0;
    // A pure test ends here, before the lists are touched.
    if (request->fl_flags & FL_ACCESS)
        goto out;
    // The locks of one owner are contiguous and sorted by start.
    list_for_each_entry(fl, &ctx->flc_posix, context_link)
        if (posix_same_owner(request, fl))
            break;
    // If the owner has no lock yet, fl is the list head and the loop does not run. Wherever the
    // loop stops, fl is the entry in front of which a new lock has to go to keep the list sorted.
    list_for_each_entry_safe_from(fl, tmp, &ctx->flc_posix, context_link) {
        if (!posix_same_owner(request, fl))
            break;
        if (request->fl_type == fl->fl_type) {
            // Adjacent or overlapping locks of one type merge; the
            // comparison never overflows at the end of the file.
            if (fl->range_end < request->range_start - 1)
                continue;
            if (fl->range_start - 1 > request->range_end)
                break;
            // Both records take the union of the two ranges, so later neighbours are compared with
            // the grown range. Example: the owner holds read locks on 0-9 and 20-29 and asks for
            // 10-19. The first lock grows to 0-19 and becomes request; the second then touches it,
            // request grows to 0-29 and the second is deleted.
            if (fl->range_start > request->range_start)
                fl->range_start = request->range_start;
            else
                request->range_start = fl->range_start;
            if (fl->range_end < request->range_end)
                fl->range_end = request->range_end;
            else
                request->range_end = fl->range_end;
            // request already is a lock on the list by now, so fl adds nothing and goes.
            if (added) {
                locks_delete_lock_ctx(fl, &dispose);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->range_end < request->range_start)
                continue;
            if (fl->range_start > request->range_end)
                break;
            // An unlock inserts nothing, so for it added means that something to unlock was found.
            // It also sends covered locks straight to deletion below.
            if (request->fl_type == F_UNLCK)
                added = true;
            // left and right only remember which locks stick out of the request. They are trimmed
            // after the loop, once the check for the second spare has passed.
            if (fl->range_start < request->range_start)
                left = fl;
            // This lock reaches beyond the request, and the owner's locks are sorted, so no later
            // one can overlap.
            if (fl->range_end > request->range_end) {
                right = fl;
                break;
            }
            if (fl->range_start >= request->range_start) {
                // Wholly inside the request: replaced by it.
                if (added) {
                    locks_delete_lock_ctx(fl, &dispose);
                    continue;
                }
                // The first covered lock gives its place to a copy of the request, and later ones
                // are simply deleted. The caller's own record never goes on the list, which is why
                // locks_remove_posix can pass one from its stack.
                error = -ENOLCK;
                if (!new_fl)
                    goto out;
                locks_copy_lock(new_fl, request);
                lock_blocks_move(new_fl, request);
                request = new_fl;
                new_fl = nullptr;
                locks_insert_lock_ctx(request, &fl->context_link);
                locks_delete_lock_ctx(fl, &dispose);
                added = true;
            }
        }
    }
    // Splitting one lock in two needs the second spare.
    error = -ENOLCK;
    if (right && left == right && !new_fl2)
        goto out;
    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            // FL_EXISTS asks to be told when the unlock found nothing; without it that counts as
            // success.
            if (request->fl_flags & FL_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        lock_blocks_move(new_fl, request);
        locks_insert_lock_ctx(new_fl, &fl->context_link);
        // From here fl names the new lock, so a split-off left part is inserted in front of it.
        fl = new_fl;
        new_fl = nullptr;
    }
    if (right) {
        // One lock sticks out on both sides. The spare takes a full copy, and the steps below cut
        // the two records to their own ends.
        if (left == right) {
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock_ctx(left, &fl->context_link);
        }
        right->range_start = request->range_end + 1;
        // The lock has shrunk, so waiters that wanted only the part given up can now succeed.
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->range_end = request->range_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    // Spares and disposed records are dealt with only after both locks are released, because
    // freeing may run callbacks.
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    if (new_fl)
        lock_spare_return(new_fl);
    if (new_fl2)
        lock_spare_return(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

// Applies one flock request, with the same results as posix_lock_inode. An open file has at most
// one lock on the list. Changing its type is not atomic: the old lock is deleted before the
// conflict scan, so if the new type then has to wait or gets -EAGAIN, the old lock is already gone
// and another file may get in first.
int flock_lock_inode(inode *in, file_lock *request)
{
    file_lock *new_fl = nullptr;
    file_lock *fl;
    LIST_HEAD(dispose);
    int error = 0;
    bool found = false;
    file_lock_ctx *ctx = locks_get_lock_context(in, request->fl_type);
    if (!ctx) {
        if (request->fl_type != F_UNLCK)
            return -ENOMEM;
        return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
    }
    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = lock_spare_take();
        if (!new_fl)
            return -ENOMEM;
    }
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    if (request->fl_flags & FL_ACCESS)
        goto find_conflict;
    // Conversion and unlock both drop the old lock first.
    list_for_each_entry(fl, &ctx->flc_flock, context_link) {
        if (request->owner_file != fl->owner_file)
            continue;
        // Asking for the type already held changes nothing and returns 0.
        if (request->fl_type == fl->fl_type)
            goto out;
        found = true;
        locks_delete_lock_ctx(fl, &dispose);
        break;
    }
    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FL_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }
find_conflict:
    list_for_each_entry(fl, &ctx->flc_flock, context_link) {
        if (!flock_locks_conflict(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & FL_SLEEP))
            goto out;
        error = FILE_LOCK_DEFERRED;
        // The request is queued under flc_lock, so the holder cannot unlock between the conflict
        // test and the queueing.
        lock_block_insert(fl, request, flock_locks_conflict);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS)
        goto out;
    // new_fl is not null here: tests and unlocks, which take no spare, have left above, and a
    // failed allocation returned early.
    locks_copy_lock(new_fl, request);
    lock_blocks_move(new_fl, request);
    locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    if (new_fl)
        lock_spare_return(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

// Converts a user range (the 16-byte record widened first).
int posix_lock_from_user64(file *f, file_lock *fl, s16 type, s16 whence, s64 start, s64 len)
{
    s64 base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = f->f_offset;
        break;
    case 2:
        base = file_inode(f)->i_size;
        break;
    default:
        return -EINVAL;
    }
    // Tested by subtraction, because base + start could itself overflow.
    if (start > OFFSET_MAX - base)
        return -EOVERFLOW;
    fl->range_start = base + start;
    if (fl->range_start < 0)
        return -EINVAL;
    // A positive length runs forward from start, a negative one covers the bytes before it, and 0
    // means up to the end of any file. With start 100, length 10 gives 100-109, length -10 gives
    // 90-99, and length 0 gives 100 to OFFSET_MAX.
    if (len > 0) {
        if (len - 1 > OFFSET_MAX - fl->range_start)
            return -EOVERFLOW;
        fl->range_end = fl->range_start + len - 1;
    } else if (len < 0) {
        if (fl->range_start + len < 0)
            return -EINVAL;
        fl->range_end = fl->range_start - 1;
        fl->range_start += len;
    } else {
        fl->range_end = OFFSET_MAX;
    }
    // The descriptor table is the owner, so threads that share it share their locks. The
    // open-file-description commands replace the owner afterwards.
    fl->fl_owner = get_current()->files;
    fl->fl_pid = (u32)get_current()->tgid;
    fl->owner_file = f;
    fl->fl_flags = FL_POSIX;
    fl->record_ops = nullptr;
    fl->manager_ops = nullptr;
    return assign_type(fl, type);
}

// Gives the holder's pid as seen from ns. The result is -1 for open-file-description locks, which
// belong to no single process, and 0 when the process has no number in ns. A null or initial
// namespace gets the stored number without a lookup.
int lock_pid_translate(const file_lock *fl, pid_namespace *ns)
{
    if (IS_OFDLCK(fl))
        return -1;
    if (fl->fl_pid == 0 || !ns || ns == &init_pid_ns)
        return (int)fl->fl_pid;
    rcu_read_lock();
    pid_object *pid = find_pid_ns((int)fl->fl_pid, &init_pid_ns);
    int vnr = pid ? pid_nr_ns(pid, ns) : 0;
    rcu_read_unlock();
    return vnr;
}

template <typename Rec> int posix_lock_to_user(Rec *rec, const file_lock *fl, bool narrow)
{
    rec->l_pid = lock_pid_translate(fl, task_active_pid_ns(get_current()));
    // With narrow set, offsets beyond 0x7fffffff are refused. An end of OFFSET_MAX is exempt,
    // because it goes out as length 0 and not as a number.
    if (narrow && (fl->range_start > 0x7fffffff || (fl->range_end != OFFSET_MAX && fl->range_end > 0x7fffffff)))
        return -EOVERFLOW;
    rec->l_start = fl->range_start;
    // Reverses the conversion of user ranges: 100-109 becomes start 100 and length 10.
    rec->l_len = fl->range_end == OFFSET_MAX ? 0 : fl->range_end - fl->range_start + 1;
    rec->l_whence = 0;
    rec->l_type = fl->fl_type;
    return 0;
}

// Tries the lock, sleeps while it is queued and tries again, until it is granted, refused or a
// signal arrives. The command is passed on unchanged in each round.
int do_lock_file_wait(file *f, unsigned cmd, file_lock *fl)
{
    int error;
    for (;;) {
        error = vfs_lock_file(f, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_unblocked(fl);
        if (error)
            break;
    }
    // After a signal fl can still hang below its blocker, and freeing it in that state would trip
    // the checks in locks_release_private.
    locks_delete_block(fl);
    return error;
}

// Answers a query without placing a lock. If nothing is in the way, only l_type changes, to
// F_UNLCK, and the rest of the record keeps the caller's values; otherwise the record describes
// the conflicting lock.
template <typename Rec> long lock_get_common(file *f, unsigned cmd, Rec *rec, bool narrow)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    long error = -EINVAL;
    if (rec->l_type != F_RDLCK && rec->l_type != F_WRLCK)
        goto out;
    error = posix_lock_from_user64(f, fl, rec->l_type, rec->l_whence, rec->l_start, rec->l_len);
    if (error)
        goto out;
    // These commands want l_pid to be 0 and make the open file the owner, so the query sees
    // conflicts with the caller's own descriptor-table locks too.
    if (cmd == F_OFD_GETLK) {
        error = -EINVAL;
        if (rec->l_pid != 0)
            goto out;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = f;
    }
    error = vfs_test_lock(f, fl);
    if (error)
        goto out;
    rec->l_type = fl->fl_type;
    if (fl->fl_type != F_UNLCK)
        error = posix_lock_to_user(rec, fl, narrow);
out:
    // This also drops the owner reference that locks_copy_conflock may have taken while filling
    // fl.
    locks_free_lock(fl);
    return error;
}

// setlk and setlkw are the command numbers that fit the record's width. Open-file-description
// commands are translated to them, so the layers below see just these two and recognise the owner
// kind by FL_OFDLCK.
template <typename Rec> long lock_set_common(unsigned fd, file *f, unsigned cmd, Rec *rec, unsigned setlk,
                                            unsigned setlkw)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    long error = posix_lock_from_user64(f, fl, rec->l_type, rec->l_whence, rec->l_start, rec->l_len);
    if (error)
        goto out;
    error = -EBADF;
    // A read lock needs a file open for reading and a write lock one open for writing; an unlock
    // needs neither.
    if ((fl->fl_type == F_RDLCK && !(f->f_modebits & fm_read)) ||
        (fl->fl_type == F_WRLCK && !(f->f_modebits & fm_write)))
        goto out;
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        error = -EINVAL;
        if (rec->l_pid != 0)
            goto out;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = f;
        if (cmd == F_OFD_SETLKW)
            fl->fl_flags |= FL_SLEEP;
        cmd = cmd == F_OFD_SETLK ? setlk : setlkw;
    } else if (cmd == setlkw) {
        fl->fl_flags |= FL_SLEEP;
    }
    error = do_lock_file_wait(f, cmd, fl);
    // A close that raced with the call: the lock must not outlive the descriptor.
    if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
        // Only the slot's pointer is compared; the caller's reference keeps f
        // from being freed and reused meanwhile.
        rcu_read_lock();
        file *now = task_fd_lookup_rcu(get_current(), fd);
        rcu_read_unlock();
        if (now != f) {
            // The descriptor was closed or reused during the call, and that close may have run
            // before the lock existed. The same record is therefore sent again as an unlock, and
            // the caller gets -EBADF.
            fl->fl_type = F_UNLCK;
            error = do_lock_file_wait(f, cmd, fl);
            WARN_ON_ONCE(error);
            error = -EBADF;
        }
    }
out:
    locks_free_lock(fl);
    return error;
}

// Leases.

bool lease_breaking(const file_lock *fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

// The type the lease will have once its pending break is carried out. fl_type keeps the old type
// until then. A pending unlock outranks a pending downgrade, as both can be set when a reader's
// break is followed by a writer's.
int target_leasetype(const file_lock *fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

// Signals the holder and returns false, which leaves the lease in place until the holder reacts or
// the deadline passes. On true, __break_lease would delete it at once.
bool lease_break_cb(file_lock *fl)
{
    kill_fasync(&fl->fasync_entry, SIGIO, POLL_MSG);
    return false;
}

void lease_setup_cb(file_lock *fl, void **priv)
{
    file *f = fl->owner_file;
    auto *fa = static_cast<fasync_struct *>(*priv);
    // Null means that the prepared entry was inserted and now belongs to the lease, so *priv is
    // cleared to keep lease_fcntl_set from freeing it. If an entry for this file already existed,
    // ours stays in *priv and is freed there.
    if (!fasync_insert_entry(fa->fa_fd, f, &fl->fasync_entry, fa))
        *priv = nullptr;
    __f_setown(f, get_current()->group_leader->thread_pid, owner_process, false);
}

constexpr lock_mgr_ops lease_mgr_ops = {
    .owner = nullptr,
    .get_owner = nullptr,
    .put_owner = nullptr,
    .notify = nullptr,
    .grant = nullptr,
    .lm_break = lease_break_cb,
    .change = lease_modify,
    .setup = lease_setup_cb,
    .breaker_owns_lease = nullptr,
    .lock_expirable = nullptr,
    .expire_lock = nullptr,
};

// Failure comes back as an error pointer, never as null. f may be null: __break_lease uses such a
// record only to compare against leases and to wait.
file_lock *lease_record_alloc(file *f, long type)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return static_cast<file_lock *>(ERR_PTR(-ENOMEM));
    if (assign_type(fl, type)) {
        locks_free_lock(fl);
        return static_cast<file_lock *>(ERR_PTR(-EINVAL));
    }
    fl->fl_owner = f;
    fl->owner_file = f;
    fl->fl_pid = (u32)get_current()->tgid;
    fl->fl_flags = FL_LEASE;
    fl->range_start = 0;
    fl->range_end = OFFSET_MAX;
    fl->manager_ops = &lease_mgr_ops;
    return fl;
}

// A time of 0 means that no deadline is set.
bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

// Carries out breaks whose deadline has passed, as if the holder had answered. The walk keeps the
// next entry in advance because lease_modify moves a removed lease to dispose. Caller holds
// flc_lock.
void lease_expire_due(file_lock_ctx *ctx, list_head *dispose)
{
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, context_link) {
        if (past_time(fl->downgrade_time))
            lease_modify(fl, F_RDLCK, dispose);
        if (past_time(fl->break_time))
            lease_modify(fl, F_UNLCK, dispose);
    }
}

// Layout breakers concern only layouts, and other breakers only the rest; a delegation breaker
// also passes over plain leases. After that the usual rule applies, so a reader does not disturb a
// read lease. The manager can exempt a breaker that owns the lease.
bool lease_conflicts(const file_lock *lease, const file_lock *breaker)
{
    if (lease->manager_ops->breaker_owns_lease && lease->manager_ops->breaker_owns_lease(const_cast<file_lock *>(lease)))
        return false;
    if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
        return false;
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
        return false;
    return locks_conflict(breaker, lease);
}

bool any_leases_conflict(file_lock_ctx *ctx, file_lock *breaker)
{
    file_lock *fl;
    list_for_each_entry(fl, &ctx->flc_lease, context_link)
        if (lease_conflicts(fl, breaker))
            return true;
    return false;
}

// Checks the inode's open counts against the lease wanted. A read lease fails if anyone has the
// file open for writing. A write lease demands that f is the only open, so the counts must equal
// what f itself adds. Example: f is open read-only and adds 0 writers and 1 reader; a second
// reader makes the count 2, and the result is -EAGAIN. A file open both ways counts as a writer
// only.
int check_conflicting_open(file *f, long type, u32 flags)
{
    if (flags & (FL_LAYOUT | FL_DELEG))
        return 0;
    inode *in = file_inode(f);
    if (type == F_RDLCK)
        return atomic_read(&in->i_writecount) > 0 ? -EAGAIN : 0;
    if (type != F_WRLCK)
        return 0;
    int self_wcount = 0, self_rcount = 0;
    if (f->f_modebits & fm_write)
        self_wcount = 1;
    else if (f->f_modebits & fm_read)
        self_rcount = 1;
    if (atomic_read(&in->i_writecount) != self_wcount || atomic_read(&in->i_readcount) != self_rcount)
        return -EAGAIN;
    return 0;
}

// Adds a lease, or changes the one that f already has under the same owner. *flp tells the caller
// who owns the record: it is cleared when the new lease went on the list, and left alone on an
// error or when an existing lease was changed, so the caller frees it then.
int lease_add(file *f, long type, file_lock **flp, void **priv)
{
    file_lock *lease = *flp, *my_fl = nullptr;
    inode *in = file_inode(f);
    const bool is_deleg = lease->fl_flags & FL_DELEG;
    LIST_HEAD(dispose);
    int error;
    file_lock_ctx *ctx = locks_get_lock_context(in, (int)type);
    if (!ctx)
        return -ENOMEM;
    // A busy inode gives -EAGAIN at once instead of a wait. Every exit below this point has to
    // release the inode again for delegations.
    if (is_deleg && !down_write_trylock(&in->i_rwsem))
        return -EAGAIN;
    if (is_deleg && type == F_WRLCK) {
        WARN_ON_ONCE(1);
        inode_unlock(in);
        return -EINVAL;
    }
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    lease_expire_due(ctx, &dispose);
    error = check_conflicting_open(f, type, lease->fl_flags);
    if (error)
        goto out;
    error = -EAGAIN;
    {
        file_lock *fl;
        list_for_each_entry(fl, &ctx->flc_lease, context_link) {
            if (fl->owner_file == f && fl->fl_owner == lease->fl_owner) {
                my_fl = fl;
                continue;
            }
            // A write lease puts up with no other lease. A read lease does, unless one of them is
            // being removed to let a writer in.
            if (type == F_WRLCK)
                goto out;
            if (fl->fl_flags & FL_UNLOCK_PENDING)
                goto out;
        }
    }
    if (my_fl) {
        lease = my_fl;
        error = lease->manager_ops->change(lease, (int)type, &dispose);
        if (error)
            goto out;
        goto out_setup;
    }
    error = -EINVAL;
    // Only new leases are stopped by the switch; changing an existing one was handled above.
    if (!leases_enable)
        goto out;
    locks_insert_lock_ctx(lease, &ctx->flc_lease);
    // Closes the race with an open that checked before the lease was visible.
    error = check_conflicting_open(f, type, lease->fl_flags);
    if (error) {
        // Unlinked but not freed, because *flp still points to the record and the caller frees it.
        locks_unlink_lock_ctx(lease);
        goto out;
    }
out_setup:
    if (lease->manager_ops->setup)
        lease->manager_ops->setup(lease, priv);
out:
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    if (is_deleg)
        inode_unlock(in);
    if (!error && !my_fl)
        *flp = nullptr;
    return error;
}

// Removes the lease that f holds under owner; -EAGAIN means that there is none. The change
// callback moves the record to dispose, so victim is not used after it.
int lease_delete(file *f, void *owner)
{
    file_lock_ctx *ctx = locks_inode_context(file_inode(f));
    if (!ctx)
        return -EAGAIN;
    int error = -EAGAIN;
    LIST_HEAD(dispose);
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    file_lock *fl, *victim = nullptr;
    list_for_each_entry(fl, &ctx->flc_lease, context_link)
        if (fl->owner_file == f && fl->fl_owner == owner) {
            victim = fl;
            break;
        }
    if (victim)
        error = victim->manager_ops->change(victim, F_UNLCK, &dispose);
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    return error;
}

// Drops the flock lock of a file being closed by sending an ordinary unlock from the stack. It
// takes the same route as the system call, so a file system with its own flock operation learns of
// the close too.
void locks_remove_flock(file *f, file_lock_ctx *ctx)
{
    if (list_empty(&ctx->flc_flock))
        return;
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = f;
    fl.fl_pid = (u32)get_current()->tgid;
    fl.owner_file = f;
    fl.fl_flags = FL_FLOCK | FL_CLOSE;
    fl.fl_type = F_UNLCK;
    fl.range_end = OFFSET_MAX;
    if (f->f_ops->flock)
        (void)f->f_ops->flock(f, F_SETLKW, &fl);
    else
        (void)flock_lock_inode(file_inode(f), &fl);
    // The stack record never reaches locks_free_lock, so private data attached along the way is
    // released by hand.
    if (fl.record_ops && fl.record_ops->release_op)
        fl.record_ops->release_op(&fl);
}

void locks_remove_lease(file *f, file_lock_ctx *ctx)
{
    if (list_empty(&ctx->flc_lease))
        return;
    LIST_HEAD(dispose);
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, context_link)
        if (fl->owner_file == f)
            lease_modify(fl, F_UNLCK, &dispose);
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    locks_dispose_list(&dispose);
}

// /proc/locks and the fdinfo lock lines.

void lock_status_line(seq_file *m, file_lock *fl, long long id, const char *pfx, pid_namespace *ns)
{
    inode *in = fl->owner_file ? file_inode(fl->owner_file) : nullptr;
    int fl_pid = lock_pid_translate(fl, ns);
    // "1: POSIX" for a lock, "1: ->POSIX" for a waiter.
    seq_printf(m, "%lld:%s", id, *pfx ? pfx : " ");
    if (IS_POSIX(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            seq_puts(m, "ACCESS");
        else if (IS_OFDLCK(fl))
            seq_puts(m, "OFDLCK");
        else
            seq_puts(m, "POSIX ");
        seq_printf(m, " %s ", in ? "ADVISORY " : "*NOINODE*");
    } else if (IS_FLOCK(fl)) {
        seq_puts(m, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_puts(m, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        if (lease_breaking(fl))
            seq_puts(m, "BREAKING  ");
        else if (fl->owner_file)
            seq_puts(m, "ACTIVE    ");
        else
            seq_puts(m, "BREAKER   ");
    } else {
        seq_puts(m, "UNKNOWN UNKNOWN  ");
    }
    if (fl->fl_type & LOCK_MAND) {
        const bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;
        seq_printf(m, "%s ", r ? (w ? "RW   " : "READ ") : (w ? "WRITE" : "NONE "));
    } else {
        // A lease being broken is shown with the type it is about to get, next to the word
        // BREAKING.
        const int type = IS_LEASE(fl) ? target_leasetype(fl) : fl->fl_type;
        seq_printf(m, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
    }
    if (in)
        seq_printf(m, "%d %02x:%02x:%lu ", fl_pid, MAJOR(in->i_sb->s_dev), MINOR(in->i_sb->s_dev), in->i_ino);
    else
        seq_printf(m, "%d <none>:0 ", fl_pid);
    if (IS_POSIX(fl)) {
        if (fl->range_end == OFFSET_MAX)
            seq_printf(m, "%lld EOF\n", (long long)fl->range_start);
        else
            seq_printf(m, "%lld %lld\n", (long long)fl->range_start, (long long)fl->range_end);
    } else {
        seq_puts(m, "0 EOF\n");
    }
}

// Position of one /proc/locks walk. li_pos is the number printed at the start of a line, counted
// from 1; waiters are printed with the number of the lock they wait on.
struct locks_iterator {
    int li_cpu;
    loff_t li_pos;
};

// Takes both locks and leaves them held until locks_stop, which has to run even when this returns
// null. file_rwsem freezes the global list and blocked_lock_lock the waiters. The entry is found
// by counting from the head: with *pos 2, two locks are skipped and the next one is printed as
// number 3.
void *locks_start(seq_file *m, loff_t *pos)
{
    auto *iter = static_cast<locks_iterator *>(m->private_data);
    iter->li_pos = *pos + 1;
    down_write(&file_rwsem);
    spin_lock(&blocked_lock_lock);
    loff_t n = *pos;
    for (hlist_node *node = file_lock_list.first; node; node = node->next)
        if (n-- == 0)
            return node;
    return nullptr;
}

void *locks_next(seq_file *m, void *v, loff_t *pos)
{
    auto *iter = static_cast<locks_iterator *>(m->private_data);
    ++iter->li_pos;
    ++*pos;
    return static_cast<hlist_node *>(v)->next;
}

void locks_stop(seq_file *, void *)
{
    spin_unlock(&blocked_lock_lock);
    up_write(&file_rwsem);
}

// Pids are shown in the namespace of the proc mount being read; without a file, the current task's
// namespace is used.
pid_namespace *locks_reader_ns(seq_file *m)
{
    return m->file ? proc_mount_pid_ns(file_inode(m->file)->i_sb) : task_active_pid_ns(get_current());
}

int locks_show(seq_file *m, void *v)
{
    auto *iter = static_cast<locks_iterator *>(m->private_data);
    file_lock *fl = hlist_entry(static_cast<hlist_node *>(v), file_lock, global_link);
    pid_namespace *ns = locks_reader_ns(m);
    // The holder has no pid in the reader's namespace, so the lock and its waiters are left out.
    // The number is still used up, which leaves a gap in the listing.
    if (lock_pid_translate(fl, ns) == 0)
        return 0;
    lock_status_line(m, fl, iter->li_pos, "", ns);
    file_lock *bfl;
    list_for_each_entry(bfl, &fl->blocked_list, blocked_link)
        lock_status_line(m, bfl, iter->li_pos, " ->", ns);
    return 0;
}

constexpr seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

} // namespace

// Tells whether waiting for block_fl would close a circle. It goes from the lock's owner to the
// lock that owner waits for, then to the owner of that one, and so on. Example: A holds X and
// waits for Y, held by B. When B asks for X, the search finds A waiting for Y, whose owner is the
// caller, and returns true. Caller holds blocked_lock_lock.
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl)
{
    if (IS_OFDLCK(caller))
        return false;
    int i = 0;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        // Eleven steps are examined, with i from 0 to 10; the twelfth ends the search with no
        // deadlock reported. Without a limit, a circle that does not include the caller would be
        // walked forever.
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller, block_fl))
            return true;
    }
    return false;
}

// Field by field: every lock request takes three records, and a zero fill
// through memset costs more than the record has words. Keep it in step
// with the record (the size check catches most additions).
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(file_lock) == 112);
#endif
void locks_init_lock(file_lock *fl)
{
    fl->blocker = nullptr;
    // The links have to start out empty: the insert and delete helpers test them, and
    // locks_release_private stops the system if one is still in use.
    INIT_LIST_HEAD(&fl->context_link);
    INIT_HLIST_NODE(&fl->global_link);
    INIT_LIST_HEAD(&fl->blocked_list);
    INIT_LIST_HEAD(&fl->blocked_link);
    fl->fl_owner = nullptr;
    fl->fl_flags = 0;
    fl->fl_type = 0;
    fl->fl_pid = 0;
    fl->global_list_cpu = 0;
    init_waitqueue_head(&fl->fl_wait);
    fl->owner_file = nullptr;
    fl->range_start = 0;
    fl->range_end = 0;
    fl->fasync_entry = nullptr;
    fl->break_time = 0;
    fl->downgrade_time = 0;
    fl->record_ops = nullptr;
    fl->manager_ops = nullptr;
}

file_lock *locks_alloc_lock()
{
    auto *fl = static_cast<file_lock *>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
    if (fl)
        locks_init_lock(fl);
    return fl;
}

// Drops what the record refers to but not its memory. The record must be off every list, with no
// waiters and no sleeper. put_owner gives back the reference that get_owner took in
// locks_copy_conflock.
void locks_release_private(file_lock *fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->context_link));
    BUG_ON(!list_empty(&fl->blocked_list));
    BUG_ON(!list_empty(&fl->blocked_link));
    BUG_ON(!hlist_unhashed(&fl->global_link));
    if (fl->record_ops) {
        if (fl->record_ops->release_op)
            fl->record_ops->release_op(fl);
        fl->record_ops = nullptr;
    }
    if (fl->manager_ops) {
        if (fl->manager_ops->put_owner) {
            fl->manager_ops->put_owner(fl->fl_owner);
            fl->fl_owner = nullptr;
        }
        fl->manager_ops = nullptr;
    }
}

void locks_free_lock(file_lock *fl)
{
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

// Copies what describes the lock, but not its links, wait queue, file or private operations, so
// dst can outlive src. If the manager counts owners, a reference is taken for dst, to be returned
// by locks_release_private.
void locks_copy_conflock(file_lock *dst, file_lock *src)
{
    dst->fl_owner = src->fl_owner;
    dst->fl_pid = src->fl_pid;
    dst->owner_file = nullptr;
    dst->fl_flags = src->fl_flags;
    dst->fl_type = src->fl_type;
    dst->range_start = src->range_start;
    dst->range_end = src->range_end;
    dst->manager_ops = src->manager_ops;
    dst->record_ops = nullptr;
    if (src->manager_ops && src->manager_ops->get_owner)
        src->manager_ops->get_owner(src->fl_owner);
}

// Makes a full copy, for granting a request or splitting a lock. copy_op lets the file system set
// up private data for dst. dst must not have record operations of its own, as they would be
// overwritten without being released.
void locks_copy_lock(file_lock *dst, file_lock *src)
{
    WARN_ON_ONCE(dst->record_ops);
    locks_copy_conflock(dst, src);
    dst->owner_file = src->owner_file;
    dst->record_ops = src->record_ops;
    if (src->record_ops && src->record_ops->copy_op)
        src->record_ops->copy_op(dst, src);
}

// Reports through fl: the first conflicting lock is copied over it, or its type becomes F_UNLCK.
// The answer can be out of date as soon as flc_lock is dropped.
void posix_test_lock(file *f, file_lock *fl)
{
    file_lock_ctx *ctx = locks_inode_context(file_inode(f));
    if (!ctx || list_empty(&ctx->flc_posix)) {
        fl->fl_type = F_UNLCK;
        return;
    }
    spin_lock(&ctx->flc_lock);
    file_lock *cfl;
    list_for_each_entry(cfl, &ctx->flc_posix, context_link)
        if (posix_locks_conflict(fl, cfl)) {
            locks_copy_conflock(fl, cfl);
            goto out;
        }
    fl->fl_type = F_UNLCK;
out:
    spin_unlock(&ctx->flc_lock);
}

int vfs_test_lock(file *f, file_lock *fl)
{
    if (f->f_ops->lock)
        return f->f_ops->lock(f, F_GETLK, fl);
    posix_test_lock(f, fl);
    return 0;
}

int posix_lock_file(file *f, file_lock *fl, file_lock *conflock) { return posix_lock_inode(file_inode(f), fl, conflock); }

// A file system with its own lock operation takes over completely and does not receive conflock;
// it can call posix_lock_file itself to use the local lists.
int vfs_lock_file(file *f, unsigned cmd, file_lock *fl, file_lock *conflock)
{
    if (f->f_ops->lock)
        return f->f_ops->lock(f, (int)cmd, fl);
    return posix_lock_file(f, fl, conflock);
}

// Withdraws a waiting request. Returns 0 if it was still blocked and -ENOENT if a waker had
// already detached it. The quick exit relies on the release store at the end of
// __locks_wake_up_blocks: once blocker reads as null, the waker is done with the record and it may
// be freed. Requests waiting behind this one are woken, since it is going away.
int locks_delete_block(file_lock *waiter)
{
    if (!__atomic_load_n(&waiter->blocker, __ATOMIC_ACQUIRE) && list_empty(&waiter->blocked_list))
        return -ENOENT;
    int status = -ENOENT;
    spin_lock(&blocked_lock_lock);
    if (waiter->blocker)
        status = 0;
    __locks_wake_up_blocks(waiter);
    __locks_delete_block(waiter);
    __atomic_store_n(&waiter->blocker, nullptr, __ATOMIC_RELEASE);
    spin_unlock(&blocked_lock_lock);
    return status;
}

// Same loop as do_lock_file_wait, but it works on the local lists directly and serves both kinds
// of lock. fl must carry FL_POSIX or FL_FLOCK; anything else is a bug in the caller.
int locks_lock_inode_wait(inode *in, file_lock *fl)
{
    int res;
    for (;;) {
        if (fl->fl_flags & FL_POSIX)
            res = posix_lock_inode(in, fl, nullptr);
        else if (fl->fl_flags & FL_FLOCK)
            res = flock_lock_inode(in, fl);
        else
            BUG();
        if (res != FILE_LOCK_DEFERRED)
            break;
        res = wait_unblocked(fl);
        if (res)
            break;
    }
    locks_delete_block(fl);
    return res;
}

int vfs_cancel_lock(file *f, file_lock *fl)
{
    if (f->f_ops->lock)
        return f->f_ops->lock(f, F_CANCELLK, fl);
    return 0;
}

// Leases do not count here.
bool vfs_inode_has_locks(inode *in)
{
    file_lock_ctx *ctx = locks_inode_context(in);
    if (!ctx)
        return false;
    spin_lock(&ctx->flc_lock);
    bool ret = !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
    spin_unlock(&ctx->flc_lock);
    return ret;
}

// Tells whether anyone waits on a POSIX lock of owner. The answer holds only for the moment, as
// flc_lock is dropped before returning.
bool locks_owner_has_blockers(file_lock_ctx *ctx, void *owner)
{
    spin_lock(&ctx->flc_lock);
    file_lock *fl;
    bool ret = false;
    list_for_each_entry(fl, &ctx->flc_posix, context_link) {
        if (fl->fl_owner != owner)
            continue;
        if (!list_empty(&fl->blocked_list)) {
            ret = true;
            break;
        }
    }
    spin_unlock(&ctx->flc_lock);
    return ret;
}

long lock_fcntl_get(file *f, unsigned cmd, flock32_record *fl) { return lock_get_common(f, cmd, fl, true); }

long lock_fcntl_get64(file *f, unsigned cmd, flock64_record *fl) { return lock_get_common(f, cmd, fl, false); }

long lock_fcntl_set(unsigned fd, file *f, unsigned cmd, flock32_record *fl)
{
    return lock_set_common(fd, f, cmd, fl, F_SETLK, F_SETLKW);
}

long lock_fcntl_set64(unsigned fd, file *f, unsigned cmd, flock64_record *fl)
{
    return lock_set_common(fd, f, cmd, fl, F_SETLK64, F_SETLKW64);
}

// Removes every POSIX lock that owner has on the file. The owner is a descriptor table, or the
// open file itself when locks_release_file calls. The unlock covers 0 to OFFSET_MAX, the one range
// for which posix_lock_inode needs no spare records, so it does not fail for lack of memory.
void locks_remove_posix(file *f, void *owner)
{
    file_lock_ctx *ctx = locks_file_context(f);
    if (!ctx || list_empty(&ctx->flc_posix))
        return;
    file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.range_start = 0;
    lock.range_end = OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = (u32)get_current()->tgid;
    lock.owner_file = f;
    (void)vfs_lock_file(f, F_SETLK, &lock, nullptr);
    if (lock.record_ops && lock.record_ops->release_op)
        lock.record_ops->release_op(&lock);
}

void locks_release_file(file *f)
{
    file_lock_ctx *ctx = locks_file_context(f);
    if (!ctx)
        return;
    // Passing f as the owner removes the open-file-description locks.
    locks_remove_posix(f, f);
    locks_remove_flock(f, ctx);
    locks_remove_lease(f, ctx);
    // Nothing that names f should be left by now. What is left is logged, since its owner_file
    // will soon point to a freed file.
    spin_lock(&ctx->flc_lock);
    locks_check_ctx_file_list(f, &ctx->flc_posix, "POSIX");
    locks_check_ctx_file_list(f, &ctx->flc_flock, "FLOCK");
    locks_check_ctx_file_list(f, &ctx->flc_lease, "LEASE");
    spin_unlock(&ctx->flc_lock);
}

// Takes no lock, so nobody else may be using the inode any more. Leftover locks are logged before
// the context goes.
void lock_context_free(inode *in)
{
    file_lock_ctx *ctx = locks_inode_context(in);
    if (!ctx)
        return;
    if (unlikely(!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease))) {
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(in->i_sb->s_dev), MINOR(in->i_sb->s_dev),
                in->i_ino);
        locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
        locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
        locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
    }
    kmem_cache_free(flctx_cache, ctx);
    in->i_flctx = nullptr;
}

bool inode_has_leases(const inode *in)
{
    file_lock_ctx *ctx = locks_inode_context(in);
    return ctx && !list_empty(&ctx->flc_lease);
}

// Sets a lease to a new type and wakes the breakers waiting on it, so that they look again.
// F_UNLCK also clears the file's signal owner, removes the fasync entry and takes the lease off
// the list; with a null dispose the record is freed, so fl must not be used afterwards. F_RDLCK
// leaves a pending unlock pending. Caller holds flc_lock.
int lease_modify(file_lock *fl, int type, list_head *dispose)
{
    int error = assign_type(fl, type);
    if (error)
        return error;
    if (type == F_UNLCK)
        fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
    else if (type == F_RDLCK)
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    locks_wake_up_blocks(fl);
    if (type == F_UNLCK) {
        file *f = fl->owner_file;
        file_owner_clear(f);
        f->f_owner.signum = 0;
        (void)fasync_helper(0, f, 0, &fl->fasync_entry);
        if (fl->fasync_entry) {
            pr_err("locks_delete_lock: fasync == %p\n", fl->fasync_entry);
            fl->fasync_entry = nullptr;
        }
        locks_delete_lock_ctx(fl, dispose);
    }
    return 0;
}

// Only the file's owner or a holder of CAP_LEASE may set a lease, and only on a regular file. The
// meaning of *priv depends on the type: for F_UNLCK it is the lease owner to look for, otherwise
// data for the setup callback.
int generic_setlease(file *f, long type, file_lock **flp, void **priv)
{
    inode *in = file_inode(f);
    if (current_fsuid() != in->i_uid && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(in->i_mode))
        return -EINVAL;
    switch (type) {
    case F_UNLCK:
        return lease_delete(f, *priv);
    case F_RDLCK:
    case F_WRLCK:
        if (!(*flp)->manager_ops->lm_break) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return lease_add(f, type, flp, priv);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(file *f, long type, file_lock **lease, void **priv)
{
    // Listeners are told before the attempt, so they may hear of a lease that is then refused.
    if (lease && type != F_UNLCK)
        (void)srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)type, *lease);
    if (f->f_ops->setlease)
        return f->f_ops->setlease(f, type, lease, priv);
    return generic_setlease(f, type, lease, priv);
}

// Makes way for an access that conflicts with leases on the inode. A writer asks the holders to
// give up their leases, a reader asks them to step down to read leases. A non-blocking caller then
// gets -EWOULDBLOCK, while others wait until no conflict is left or a signal arrives. new_fl never
// becomes a lease; it stands for the breaker in the conflict tests and waits in the queue.
int __break_lease(inode *in, unsigned int mode, unsigned int kind)
{
    const bool want_write = (mode & open_access_mask) != 0;
    file_lock *new_fl = lease_record_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return (int)PTR_ERR(new_fl);
    new_fl->fl_flags = kind;
    LIST_HEAD(dispose);
    int error = 0;
    file_lock_ctx *ctx = locks_inode_context(in);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(new_fl);
        return 0;
    }
    down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    lease_expire_due(ctx, &dispose);
    if (!any_leases_conflict(ctx, new_fl))
        goto out;
    {
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + (unsigned long)lease_break_time * HZ;
            // A sum that wraps to exactly 0 is moved to 1, because 0 stands for no deadline.
            if (break_time == 0)
                break_time++;
        }
        file_lock *fl, *tmp;
        list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, context_link) {
            if (!lease_conflicts(fl, new_fl))
                continue;
            if (want_write) {
                // The first deadline stays, so repeated opens cannot keep extending the holder's
                // time. A lease that is only stepping down does get the stronger request.
                if (fl->fl_flags & FL_UNLOCK_PENDING)
                    continue;
                fl->fl_flags |= FL_UNLOCK_PENDING;
                fl->break_time = break_time;
            } else {
                if (lease_breaking(fl))
                    continue;
                fl->fl_flags |= FL_DOWNGRADE_PENDING;
                fl->downgrade_time = break_time;
            }
            if (fl->manager_ops->lm_break(fl))
                locks_delete_lock_ctx(fl, &dispose);
        }
    }
    if (list_empty(&ctx->flc_lease))
        goto out;
    if (mode & open_nonblock) {
        error = -EWOULDBLOCK;
        goto out;
    }
restart:
    {
        file_lock *fl = list_first_entry(&ctx->flc_lease, file_lock, context_link);
        long wait = (long)fl->break_time;
        if (wait != 0)
            wait -= (long)jiffies;
        // At least one tick is waited. A negative value would be taken as a wait without limit.
        if (wait <= 0)
            wait = 1;
        // Queued before flc_lock is dropped, so a lease change right after that finds new_fl on
        // the list and wakes it.
        lock_block_insert(fl, new_fl, lease_conflicts);
        spin_unlock(&ctx->flc_lock);
        up_read(&file_rwsem);
        locks_dispose_list(&dispose);
        long r = wait_interruptible_timeout(&new_fl->fl_wait, [new_fl] { return list_empty(&new_fl->blocked_link); },
                                           wait);
        down_read(&file_rwsem);
        spin_lock(&ctx->flc_lock);
        // However the wait ended, new_fl must be off the queue before another round, since
        // __locks_insert_block insists on it.
        locks_delete_block(new_fl);
        if (r >= 0) {
            // Time ran out without an answer, so overdue leases are changed by force before the
            // conflict is tested again.
            if (r == 0)
                lease_expire_due(ctx, &dispose);
            if (any_leases_conflict(ctx, new_fl))
                goto restart;
            error = 0;
        } else {
            error = (int)r;
        }
    }
out:
    spin_unlock(&ctx->flc_lock);
    up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    locks_free_lock(new_fl);
    return error;
}

// While a write lease heads the list, the holder may have newer data than the inode shows, so the
// current time is reported; otherwise *time is left as it was. One entry is enough to look at,
// because lease_add refuses a write lease while others exist.
void lease_get_mtime(inode *in, timespec64 *time)
{
    file_lock_ctx *ctx = locks_inode_context(in);
    if (!ctx || list_empty(&ctx->flc_lease))
        return;
    spin_lock(&ctx->flc_lock);
    file_lock *fl = list_first_entry_or_null(&ctx->flc_lease, file_lock, context_link);
    bool write = fl && fl->fl_type == F_WRLCK;
    spin_unlock(&ctx->flc_lock);
    if (write)
        *time = current_time(in);
}

long lease_fcntl_get(file *f)
{
    int type = F_UNLCK;
    file_lock_ctx *ctx = locks_inode_context(file_inode(f));
    if (ctx && !list_empty(&ctx->flc_lease)) {
        LIST_HEAD(dispose);
        down_read(&file_rwsem);
        spin_lock(&ctx->flc_lock);
        // Overdue breaks are carried out first, so a lease whose time is up is not reported.
        lease_expire_due(ctx, &dispose);
        file_lock *fl;
        list_for_each_entry(fl, &ctx->flc_lease, context_link) {
            if (fl->owner_file != f)
                continue;
            type = target_leasetype(fl);
            break;
        }
        spin_unlock(&ctx->flc_lock);
        up_read(&file_rwsem);
        locks_dispose_list(&dispose);
    }
    return type;
}

long lease_fcntl_set(unsigned int fd, file *f, long type)
{
    if (type == F_UNLCK) {
        // lease_record_alloc makes the file itself the owner of such leases, so the same value
        // finds the lease again.
        void *owner = f;
        return vfs_setlease(f, F_UNLCK, nullptr, &owner);
    }
    file_lock *fl = lease_record_alloc(f, type);
    if (IS_ERR(fl))
        return PTR_ERR(fl);
    fasync_struct *fa = fasync_alloc();
    if (!fa) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    fa->fa_fd = (int)fd;
    void *priv = fa;
    int error = vfs_setlease(f, type, &fl, &priv);
    // After the call, fl and priv show what was used. fl is null if the record went on the list,
    // and priv is null if the fasync entry was taken; whatever is left still belongs to this
    // function.
    if (fl)
        locks_free_lock(fl);
    if (priv)
        fasync_free(static_cast<fasync_struct *>(priv));
    return error;
}

int lease_register_notifier(notifier_entry *nb) { return srcu_notifier_chain_register(&lease_notifier_chain, nb); }

void lease_unregister_notifier(notifier_entry *nb)
{
    (void)srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

void fdinfo_lock_lines(seq_file *m, file *f, files_table *t)
{
    file_lock_ctx *ctx = locks_inode_context(file_inode(f));
    if (!ctx)
        return;
    long long id = 0;
    pid_namespace *ns = task_active_pid_ns(get_current());
    spin_lock(&ctx->flc_lock);
    list_head *lists[] = {&ctx->flc_flock, &ctx->flc_posix, &ctx->flc_lease};
    for (list_head *head : lists) {
        file_lock *fl;
        list_for_each_entry(fl, head, context_link) {
            if (fl->owner_file != f)
                continue;
            // The same open file can carry locks of another process's table. Only those owned by t
            // or by the file itself are shown.
            if (fl->fl_owner != t && fl->fl_owner != f)
                continue;
            id++;
            seq_puts(m, "lock:\t");
            lock_status_line(m, fl, id, "", ns);
        }
    }
    spin_unlock(&ctx->flc_lock);
}

long flock_syscall(unsigned int fd, unsigned int cmd)
{
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const bool can_sleep = !(cmd & LOCK_NB);
    cmd &= ~(unsigned)LOCK_NB;
    const bool unlock = cmd == LOCK_UN;
    long error = -EBADF;
    int type;
    file_lock *fl;
    // An unlock or a LOCK_MAND request is accepted even if the file is open for neither reading
    // nor writing.
    if (!unlock && !(cmd & LOCK_MAND) && !(f->f_modebits & (fm_read | fm_write)))
        goto out;
    if (cmd & LOCK_MAND) {
        type = (int)(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
    } else {
        switch (cmd) {
        case LOCK_SH:
            type = F_RDLCK;
            break;
        case LOCK_EX:
            type = F_WRLCK;
            break;
        case LOCK_UN:
            type = F_UNLCK;
            break;
        default:
            error = -EINVAL;
            goto out;
        }
    }
    fl = locks_alloc_lock();
    error = -ENOMEM;
    if (!fl)
        goto out;
    fl->owner_file = f;
    fl->fl_owner = f;
    fl->fl_pid = (u32)get_current()->tgid;
    fl->fl_flags = FL_FLOCK;
    fl->fl_type = (u8)type;
    // The start is already 0 from locks_init_lock, so the lock covers the whole file.
    fl->range_end = OFFSET_MAX;
    if (can_sleep)
        fl->fl_flags |= FL_SLEEP;
    if (f->f_ops->flock)
        error = f->f_ops->flock(f, can_sleep ? F_SETLKW : F_SETLK, fl);
    else
        error = locks_lock_inode_wait(file_inode(f), fl);
    // The granted lock is a separate copy, so the request is freed whatever the result.
    locks_free_lock(fl);
out:
    fdput(w);
    return error;
}

int __init filelock_caches_init()
{
    // With SLAB_PANIC a failure stops the boot, so neither cache pointer needs a null check later.
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLAB_PANIC, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
    srcu_init_notifier_head(&lease_notifier_chain);
    return 0;
}
core_startup_call(filelock_caches_init);

static int __init proc_locks_init()
{
    // Each open of the file gets its own zeroed locks_iterator as private data, which locks_start
    // fills in.
    proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(locks_iterator), nullptr);
    return 0;
}
fs_startup_call(proc_locks_init);
