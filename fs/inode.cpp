// The inode cache: allocation and set-up, the hash keyed by super block and
// number, the new-inode protocol, the final put with caching or eviction,
// the shrinker and whole-super-block eviction; then the per-inode helpers
// for link counts, time stamps, ownership and privilege stripping.
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/sysctl.h>
#include <morvu/fsnotify.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/posix_acl.h>
#include <morvu/blkdev.h>
#include <morvu/buffer_head.h>
#include <morvu/pagemap.h>
#include <morvu/cdev.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/irqflags.h>
#include <morvu/pipe.h>
#include <morvu/sched.h>
#include <morvu/page_alloc.h>
#include <morvu/mmzone.h>
#include "../kernel/time/timekeeping_internal.h"

// Finds, creates, caches and evicts inodes, and maintains their link counts, times and flags. A
// lookup searches one hash bucket; a miss allocates an inode marked ISTATE_NEW, and waiting
// lookups sleep on that bit until its creator clears it. iput either leaves an unused inode on the
// super block's LRU or marks it ISTATE_FREEING and evicts it; the shrinker and the
// whole-super-block scan collect inodes in batches for the same eviction. The hash table and slab
// cache must exist before these paths run. Time updates read the clock once and skip unchanged
// stamps.
constinit long inode_count_total;
constinit long inode_count_unused;
constinit inode_state_record inode_state = {};

static constinit kmem_cache *inode_cachep;
static constinit hlist_head *inode_hashtable;
static constinit unsigned i_hash_shift;
static constinit unsigned i_hash_mask;

static void count_add(long *counter, long v)
{
    // Adding to a plain long is a read, an add and a write; the guard covers the three as one
    // step.
    irq_save_guard g;
    *counter += v;
}

void inode_state_refresh()
{
    // A total that has gone below zero is reported as 0.
    inode_state.nr_inodes = inode_count_total < 0 ? 0 : inode_count_total;
    inode_state.nr_unused = inode_count_unused < 0 ? 0 : inode_count_unused;
}

int inode_state_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // The record is a snapshot, so it is refreshed before the generic handler formats it.
    inode_state_refresh();
    return proc_doulongvec_minmax(e, write, buf, lenp, ppos);
}

long count_inodes_in_use()
{
    long n = inode_count_total - inode_count_unused;
    return n < 0 ? 0 : n;
}

unsigned long inode_hash_bucket(const super_block *sb, unsigned long hashval, unsigned shift, unsigned mask)
{
    u32 v = (u32)hashval;
    // The super block's address is a factor, so equal numbers on two file systems usually land
    // apart. A hashval of 0 makes the product 0 and gives the same bucket for any super block,
    // which is one reason searches also compare i_sb.
    u32 t = (v * (u32)(uintptr_t)sb) ^ ((0x61C88647u + v) / 32);
    t = t ^ ((t ^ 0x61C88647u) >> shift);
    return t & mask;
}

static hlist_head *inode_bucket(const super_block *sb, unsigned long hashval)
{
    return inode_hashtable + inode_hash_bucket(sb, hashval, i_hash_shift, i_hash_mask);
}

// The open of a fresh inode until other operations are set: it fails with -ENXIO instead of
// calling through a null pointer. Sockets keep it for good.
static int no_open(inode *, file *) { return -ENXIO; }

static constexpr inode_operations empty_iops = {};
static constexpr file_operations no_open_fops = {.open = no_open};
constinit const address_space_operations empty_aops = {};

void address_space_init_once(address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    __init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT_CACHED;
}

// Prepares what must survive reuse. As the slab constructor it runs when an object is first made,
// not on each allocation, so a freed inode has to go back with its lists empty and its hash node
// unlinked.
void inode_init_once(inode *in)
{
    memset(in, 0, sizeof(*in));
    INIT_HLIST_NODE(&in->i_hash);
    INIT_LIST_HEAD(&in->i_devices);
    INIT_LIST_HEAD(&in->i_io_list);
    INIT_LIST_HEAD(&in->i_wb_list);
    INIT_LIST_HEAD(&in->i_lru);
    INIT_LIST_HEAD(&in->i_sb_list);
    address_space_init_once(&in->i_data);
}

static void init_once(void *p) { inode_init_once(static_cast<inode *>(p)); }

// Resets the fields that one use of a recycled inode leaves behind. It does not touch i_state, so
// callers set that themselves, and the new reference count of 1 belongs to the caller.
int inode_init_always(super_block *sb, inode *in)
{
    address_space *mapping = &in->i_data;
    in->i_sb = sb;
    in->i_blkbits = sb->s_blocksize_bits;
    in->i_flags = 0;
    atomic64_set(&in->i_sequence, 0);
    atomic_set(&in->i_count, 1);
    in->i_op = &empty_iops;
    in->i_fop = &no_open_fops;
    in->i_nlink = 1;
    in->i_opflags = 0;
    if (sb->s_xattr)
        in->i_opflags |= IOP_XATTR;
    in->i_uid = GLOBAL_ROOT_UID;
    in->i_gid = GLOBAL_ROOT_GID;
    atomic_set(&in->i_writecount, 0);
    in->i_size = 0;
    in->i_write_hint = 0;
    in->i_blocks = 0;
    in->i_bytes = 0;
    in->i_generation = 0;
    in->i_pipe = nullptr;
    in->i_rdev = 0;
    in->dirtied_when = 0;
    in->i_wb_frn_winner = 0;
    in->i_wb_frn_avg_time = 0;
    in->i_wb_frn_history = 0;
    __init_rwsem(&in->i_rwsem, "&inode->i_rwsem", nullptr);
    atomic_set(&in->i_dio_count, 0);
    mapping->a_ops = &empty_aops;
    mapping->host = in;
    mapping->flags = 0;
    if (sb->s_type && (sb->s_type->fs_flags & FS_THP_SUPPORT))
        mapping->flags |= 1ul << AS_THP_SUPPORT;
    mapping->wb_err = 0;
    atomic_set(&mapping->i_mmap_writable, 0);
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping->private_data = nullptr;
    mapping->writeback_index = 0;
    in->i_private = nullptr;
    in->i_mapping = mapping;
    INIT_HLIST_HEAD(&in->i_dentry);
    in->i_acl = in->i_default_acl = reinterpret_cast<posix_acl *>(-1l);
    in->i_fsnotify_mask = 0;
    in->i_flctx = nullptr;
    // Paired with the -1 in inode_release_attached, which each destroyed inode passes through.
    count_add(&inode_count_total, 1);
    return 0;
}

// Runs after the grace period, when lock-free hash walkers can no longer hold a pointer to the
// inode.
static void free_inode_rcu(rcu_callback_node *head)
{
    inode *in = container_of(head, inode, i_rcu);
    if (in->free_inode)
        in->free_inode(in);
    else
        free_inode_nonrcu(in);
}

void free_inode_nonrcu(inode *in) { kmem_cache_free(inode_cachep, in); }

// Releases what an evicted (or never hashed) inode still holds.
static void inode_release_attached(inode *in)
{
    BUG_ON(inode_buffers_listed(in));
    inode_detach_wb(in);
    __fsnotify_inode_delete(in);
    lock_context_free(in);
    // An inode whose link count reached zero was counted in s_remove_count by drop_nlink or
    // clear_nlink; its destruction settles that count.
    if (!in->i_nlink) {
        WARN_ON(atomic_read(&in->i_sb->s_remove_count) == 0);
        atomic_dec(&in->i_sb->s_remove_count);
    }
    posix_acl_release_cached(in);
    count_add(&inode_count_total, -1);
}

static void inode_destroy(inode *in)
{
    const super_ops *ops = in->i_sb->s_op;
    BUG_ON(!list_empty(&in->i_lru));
    inode_release_attached(in);
    // A file system with destroy_inode but no free_inode has taken over the memory, so nothing is
    // freed here. With free_inode as well, or with neither, the memory goes through RCU.
    if (ops->destroy_inode) {
        ops->destroy_inode(in);
        if (!ops->free_inode)
            return;
    }
    in->free_inode = ops->free_inode;
    call_rcu(&in->i_rcu, free_inode_rcu);
}

inode *inode_alloc(super_block *sb)
{
    const super_ops *ops = sb->s_op;
    inode *in;
    if (ops->alloc_inode)
        in = ops->alloc_inode(sb);
    else
        in = static_cast<inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (!in)
        return nullptr;
    if (unlikely(inode_init_always(sb, in))) {
        if (ops->destroy_inode) {
            ops->destroy_inode(in);
            if (!ops->free_inode)
                return nullptr;
        }
        in->free_inode = ops->free_inode;
        call_rcu(&in->i_rcu, free_inode_rcu);
        return nullptr;
    }
    return in;
}

// The result is not on s_inodes, so evict_inodes and inode_invalidate_sb do not see it; new_inode
// is the listed variant.
inode *inode_new_unlisted(super_block *sb)
{
    inode *in = inode_alloc(sb);
    if (in)
        in->i_state = 0;
    if (in)
        INIT_LIST_HEAD(&in->i_sb_list);
    return in;
}

void inode_sb_list_add(inode *in) { list_add(&in->i_sb_list, &in->i_sb->s_inodes); }

void inode_sb_list_del(inode *in)
{
    // The test allows for inodes that were never listed, and list_del_init keeps a repeated call
    // harmless.
    if (!list_empty(&in->i_sb_list))
        list_del_init(&in->i_sb_list);
}

inode *new_inode(super_block *sb)
{
    inode *in = inode_new_unlisted(sb);
    if (in)
        inode_sb_list_add(in);
    return in;
}

void inode_nohighmem(inode *in) { in->i_mapping->gfp_mask = GFP_USER; }

unsigned long iunique(super_block *sb, unsigned long max_reserved)
{
    static constinit unsigned int counter;
    // Skips the reserved range: with counter at 0 and max_reserved at 2, the first candidate is 3
    // and the counter moves to 4. The number is not claimed, just found unused at that moment.
    if (counter <= max_reserved)
        counter = (unsigned int)max_reserved + 1;
    for (;;) {
        unsigned long res = counter++;
        if (!find_inode_by_ino_rcu(sb, res))
            return res;
    }
}

// Hash.

void __insert_inode_hash(inode *in, unsigned long hashval) { hlist_add_head(&in->i_hash, inode_bucket(in->i_sb, hashval)); }

void __remove_inode_hash(inode *in)
{
    // The node's next pointer is left in place for a lock-free walker standing on it, while the
    // null pprev makes inode_unhashed report true.
    __hlist_del(&in->i_hash);
    in->i_hash.pprev = nullptr;
}

// Sleeps once on the new bit of an inode being freed; eviction wakes it.
static void wait_on_freeing_inode(inode *in)
{
    wait_queue *wq = bit_waitqueue(&in->i_state, ISTATE_NEW_BIT);
    bit_wait_entry be;
    be.key = {&in->i_state, ISTATE_NEW_BIT, 0};
    be.wq_entry.flags = 0;
    be.wq_entry.task = get_current();
    be.wq_entry.callback = wake_bit_function;
    INIT_LIST_HEAD(&be.wq_entry.link);
    // The task is queued before it sleeps, so the wake-up from inode_evict finds it. There is no
    // loop here because the inode may be gone on waking: find_inode searches the bucket again
    // instead of reading it.
    prepare_to_wait(wq, &be.wq_entry, TASK_UNINTERRUPTIBLE);
    schedule();
    finish_wait(wq, &be.wq_entry);
}

static void wait_on_inode(inode *in)
{
    // Reading the bit first saves the call for the usual inode that is already set up.
    if (in->i_state & ISTATE_NEW)
        out_of_line_wait_on_bit(&in->i_state, ISTATE_NEW_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
}

static void wake_up_new_bit(inode *in)
{
    // Orders the caller's change of i_state or of the hash before the check for sleepers; without
    // it a waiter could see the old state and still be missed by the wake-up.
    smp_mb();
    wake_up_bit(&in->i_state, ISTATE_NEW_BIT);
}

// A matching inode of the bucket with a reference, null, or -ESTALE for one
// being created.
static inode *find_inode(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data)
{
repeat:
    inode *in;
    hlist_for_each_entry(in, head, i_hash) {
        if (in->i_sb != sb || !test(in, data))
            continue;
        // A dying inode cannot be revived, yet its number must not be reused before its eviction
        // ends. The search waits, then starts over from the head, since the chain may have changed
        // during the sleep.
        if (in->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
            wait_on_freeing_inode(in);
            goto repeat;
        }
        // The inode is being created by insert_inode_locked or insert_inode_locked4, and a lookup
        // must not join in.
        if (unlikely(in->i_state & ISTATE_CREATING))
            return static_cast<inode *>(ERR_PTR(-ESTALE));
        atomic_inc(&in->i_count);
        return in;
    }
    return nullptr;
}

static int test_ino(inode *in, void *data) { return in->i_ino == *static_cast<unsigned long *>(data); }

// A found inode is usable once its creator is done with it; one evicted
// meanwhile makes the caller look again.
static bool inode_found_ready(inode *in)
{
    // The caller already holds a reference, so the inode cannot vanish during the sleep. If its
    // creator gave up, it comes back unhashed and that reference is dropped here.
    wait_on_inode(in);
    if (likely(!inode_unhashed(in)))
        return true;
    iput(in);
    return false;
}

// Returns a referenced inode, or null when allocation fails or the number is being created. If
// ISTATE_NEW is set in the result, the caller must fill it in and then call unlock_new_inode or
// discard_new_inode.
inode *iget_locked(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_bucket(sb, ino);
again:
    inode *in = find_inode(sb, head, test_ino, &ino);
    if (in) {
        if (IS_ERR(in))
            return nullptr;
        if (!inode_found_ready(in))
            goto again;
        return in;
    }
    in = inode_alloc(sb);
    if (!in)
        return nullptr;
    // inode_alloc may sleep, so the bucket is searched a second time before inserting; skipping
    // this could hash the same number twice.
    inode *old = find_inode(sb, head, test_ino, &ino);
    if (!old) {
        in->i_ino = ino;
        // Number and state are in place before the inode is hashed, so a lookup that finds it
        // knows to wait.
        in->i_state = ISTATE_NEW;
        hlist_add_head(&in->i_hash, head);
        inode_sb_list_add(in);
        return in;
    }
    // Another task inserted the number while we slept.
    inode_destroy_unhashed(in);
    if (IS_ERR(old))
        return nullptr;
    if (!inode_found_ready(old))
        goto again;
    return old;
}

inode *inode_insert5(inode *in, unsigned long hashval, int (*test)(inode *, void *), int (*set)(inode *, void *),
                     void *data)
{
    hlist_head *head = inode_bucket(in->i_sb, hashval);
    // An inode already marked ISTATE_CREATING comes from insert_inode_locked4 and is left off the
    // s_inodes insertion below; an inode from iget5_locked has state 0 and is added there.
    bool creating = in->i_state & ISTATE_CREATING;
again:
    inode *old = find_inode(in->i_sb, head, test, data);
    if (old) {
        if (IS_ERR(old))
            return nullptr;
        if (!inode_found_ready(old))
            goto again;
        return old;
    }
    // Identity is written before hashing so that test can match it. A failing set returns null
    // with the inode still unhashed and still the caller's to release.
    if (set && unlikely(set(in, data)))
        return nullptr;
    in->i_state |= ISTATE_NEW;
    hlist_add_head(&in->i_hash, head);
    if (!creating)
        inode_sb_list_add(in);
    return in;
}

// Does not wait, so the inode it returns may still carry ISTATE_NEW. Both a miss and an inode
// under creation come back as null.
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    inode *in = find_inode(sb, inode_bucket(sb, hashval), test, data);
    return IS_ERR(in) ? nullptr : in;
}

inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
again:
    inode *in = ilookup5_nowait(sb, hashval, test, data);
    if (in && !inode_found_ready(in))
        goto again;
    return in;
}

inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data)
{
    inode *in = ilookup5(sb, hashval, test, data);
    if (in)
        return in;
    inode *nin = inode_alloc(sb);
    if (!nin)
        return nullptr;
    nin->i_state = 0;
    in = inode_insert5(nin, hashval, test, set, data);
    // Another task won the insertion, or set failed and in is null; either way the spare inode was
    // never hashed and is destroyed.
    if (unlikely(in != nin))
        inode_destroy_unhashed(nin);
    return in;
}

inode *ilookup(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_bucket(sb, ino);
again:
    inode *in = find_inode(sb, head, test_ino, &ino);
    if (IS_ERR(in))
        return nullptr;
    if (in) {
        wait_on_inode(in);
        if (unlikely(inode_unhashed(in))) {
            iput(in);
            goto again;
        }
    }
    return in;
}

// The callback decides: 0 moves on, 1 returns this inode, and another value ends the search with
// null. No reference is taken here, so a match that needs one must take it itself.
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data)
{
    inode *in;
    hlist_for_each_entry(in, inode_bucket(sb, hashval), i_hash) {
        if (in->i_sb != sb)
            continue;
        int mval = match(in, hashval, data);
        if (mval == 0)
            continue;
        return mval == 1 ? in : nullptr;
    }
    return nullptr;
}

// Takes neither a reference nor a wait, so the result holds just for the caller's RCU read section
// unless the caller secures it. Inodes on their way out are passed over.
inode *find_inode_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    inode *in;
    for (hlist_node *n = rcu_dereference(inode_bucket(sb, hashval)->first); n; n = rcu_dereference(n->next)) {
        in = hlist_entry(n, inode, i_hash);
        if (in->i_sb == sb && !(READ_ONCE(in->i_state) & (ISTATE_FREEING | ISTATE_WILL_FREE)) && test(in, data))
            return in;
    }
    return nullptr;
}

inode *find_inode_by_ino_rcu(super_block *sb, unsigned long ino)
{
    inode *in;
    for (hlist_node *n = rcu_dereference(inode_bucket(sb, ino)->first); n; n = rcu_dereference(n->next)) {
        in = hlist_entry(n, inode, i_hash);
        if (in->i_ino == ino && in->i_sb == sb && !(READ_ONCE(in->i_state) & (ISTATE_FREEING | ISTATE_WILL_FREE)))
            return in;
    }
    return nullptr;
}

// Claims the inode's number for a new inode. Returns 0 with the inode hashed and marked new, or
// -EBUSY when a live inode already has the number.
int insert_inode_locked(inode *in)
{
    super_block *sb = in->i_sb;
    unsigned long ino = in->i_ino;
    hlist_head *head = inode_bucket(sb, ino);
    for (;;) {
        inode *old = nullptr;
        hlist_for_each_entry(old, head, i_hash) {
            if (old->i_ino != ino || old->i_sb != sb)
                continue;
            // A dying inode does not block the number, unlike in find_inode, which waits for it.
            if (old->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
                continue;
            break;
        }
        // The loop variable ends as null when the chain runs out, so null here means that no live
        // inode has the number.
        if (likely(!old)) {
            in->i_state |= ISTATE_NEW | ISTATE_CREATING;
            hlist_add_head(&in->i_hash, head);
            return 0;
        }
        if (unlikely(old->i_state & ISTATE_CREATING))
            return -EBUSY;
        // The reference keeps the rival alive during the wait. If its creator discarded it
        // meanwhile it is unhashed, and the loop tries again.
        atomic_inc(&old->i_count);
        wait_on_inode(old);
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked4(inode *in, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    // Marked before the insertion, so that inode_insert5 skips the s_inodes list and other lookups
    // are turned away with -ESTALE.
    in->i_state |= ISTATE_CREATING;
    inode *old = inode_insert5(in, hashval, test, nullptr, data);
    if (old != in) {
        // old is the referenced rival, or null when that rival is itself being created; iput
        // accepts both.
        iput(old);
        return -EBUSY;
    }
    return 0;
}

void unlock_new_inode(inode *in)
{
    WARN_ON(!(in->i_state & ISTATE_NEW));
    // Both bits go together, and the wake-up must follow: sleepers in wait_on_inode check the bit
    // again as they wake.
    in->i_state &= ~(ISTATE_NEW | ISTATE_CREATING);
    wake_up_new_bit(in);
}

void discard_new_inode(inode *in)
{
    WARN_ON(!(in->i_state & ISTATE_NEW));
    // ISTATE_CREATING stays set if it was, so find_inode goes on refusing the inode until iput
    // disposes of it. Waiters are woken to see the outcome for themselves.
    in->i_state &= ~ISTATE_NEW;
    wake_up_new_bit(in);
    iput(in);
}

// References and release.

inode *igrab(inode *in)
{
    // An inode already chosen for eviction must not gain users, so the caller gets null instead of
    // a reference.
    if (in->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
        return nullptr;
    atomic_inc(&in->i_count);
    return in;
}

// For callers that already own a reference: the count has to reach at least 2, and a result of 1
// means it was taken from an unused inode.
void ihold(inode *in) { WARN_ON(atomic_inc_return(&in->i_count) < 2); }

static void inode_lru_list_add(inode *in)
{
    // An inode already on the list is marked ISTATE_REFERENCED instead, which earns it one more
    // round when the shrinker meets it.
    if (list_lru_add(&in->i_sb->s_inode_lru, &in->i_lru))
        count_add(&inode_count_unused, 1);
    else
        in->i_state |= ISTATE_REFERENCED;
}

void inode_lru_add_if_unused(inode *in)
{
    if (in->i_state & (ISTATE_DIRTY_ALL | ISTATE_SYNC | ISTATE_FREEING | ISTATE_WILL_FREE))
        return;
    if (atomic_read(&in->i_count))
        return;
    // During unmount the super block is no longer active, and an inode cached then would have to
    // be found and evicted again.
    if (!(in->i_sb->s_flags & SB_ACTIVE))
        return;
    inode_lru_list_add(in);
}

static void inode_lru_list_del(inode *in)
{
    // The unused total changes when the inode really left the list, so a second removal does not
    // count twice.
    if (list_lru_del(&in->i_sb->s_inode_lru, &in->i_lru))
        count_add(&inode_count_unused, -1);
}

void clear_inode(inode *in)
{
    // These checks state what a file system's evict_inode must have finished first: no pages, no
    // private buffers, not on the write-back list. The plain assignment below then discards the
    // remaining state bits.
    BUG_ON(in->i_data.nrpages);
    BUG_ON(in->i_data.nrexceptional);
    BUG_ON(!list_empty(&in->i_data.private_list));
    BUG_ON(!(in->i_state & ISTATE_FREEING));
    BUG_ON(in->i_state & ISTATE_CLEAR);
    BUG_ON(!list_empty(&in->i_wb_list));
    in->i_state = ISTATE_FREEING | ISTATE_CLEAR;
}

// Takes an inode marked ISTATE_FREEING and already off the LRU through its whole end. It is taken
// off the super block's list first, then emptied, unhashed and destroyed.
static void inode_evict(inode *in)
{
    const super_ops *ops = in->i_sb->s_op;
    BUG_ON(!(in->i_state & ISTATE_FREEING));
    BUG_ON(!list_empty(&in->i_lru));
    if (!list_empty(&in->i_io_list))
        inode_io_list_del(in);
    inode_sb_list_del(in);
    inode_wait_sync(in);
    // A file system with its own evict_inode must call clear_inode in it; the state check further
    // down stops the system if it did not.
    if (ops->evict_inode) {
        ops->evict_inode(in);
    } else {
        truncate_inode_pages_final(&in->i_data);
        clear_inode(in);
    }
    if (S_ISBLK(in->i_mode) && in->i_bdev)
        bdev_forget(in);
    if (S_ISCHR(in->i_mode) && in->i_cdev)
        inode_cdev_forget(in);
    // Unhashing comes before the wake-up, so that a task sleeping in wait_on_freeing_inode no
    // longer finds this inode when it searches again.
    remove_inode_hash(in);
    wake_up_new_bit(in);
    BUG_ON(in->i_state != (ISTATE_FREEING | ISTATE_CLEAR));
    inode_destroy(in);
}

void inode_evict_list(list_head *head)
{
    while (!list_empty(head)) {
        inode *in = list_first_entry(head, inode, i_lru);
        // i_lru serves as the link of the dispose list; it must be empty again before inode_evict,
        // which checks it.
        list_del_init(&in->i_lru);
        inode_evict(in);
        cond_resched();
    }
}

// A record that lost the race to insert: never hashed, never listed.
void inode_destroy_unhashed(inode *in) { inode_destroy(in); }

void iput(inode *in)
{
    if (!in)
        return;
    BUG_ON(in->i_state & ISTATE_CLEAR);
retry:
    if (!atomic_dec_and_test(&in->i_count))
        return;
    if (in->i_nlink && (in->i_state & ISTATE_DIRTY_TIME)) {
        atomic_inc(&in->i_count);
        mark_inode_dirty_sync(in);
        goto retry;
    }
    const super_ops *ops = in->i_sb->s_op;
    WARN_ON(in->i_state & ISTATE_NEW);
    // Without a drop_inode operation, an inode is dropped when it has no links or is not hashed:
    // no later lookup could find it in the cache.
    bool drop = ops->drop_inode ? ops->drop_inode(in) : (!in->i_nlink || inode_unhashed(in));
    if (!drop && !(in->i_state & ISTATE_DONTCACHE) && (in->i_sb->s_flags & SB_ACTIVE)) {
        // The inode stays hashed with a count of zero, ready for the next lookup, and the shrinker
        // can reclaim it.
        inode_lru_add_if_unused(in);
        return;
    }
    if (!drop) {
        // While write_inode_now runs, this bit makes find_inode wait and igrab refuse, so the
        // count of zero cannot rise again.
        in->i_state |= ISTATE_WILL_FREE;
        write_inode_now(in, 1);
        WARN_ON(in->i_state & ISTATE_NEW);
        in->i_state &= ~ISTATE_WILL_FREE;
    }
    in->i_state |= ISTATE_FREEING;
    // It may still be on the LRU from an earlier idle period, because a lookup takes a reference
    // without unlinking it.
    if (!list_empty(&in->i_lru))
        inode_lru_list_del(in);
    inode_evict(in);
}

int generic_delete_inode(inode *) { return 1; }

void inode_dio_end(inode *in)
{
    // The last direct I/O to finish wakes the sleepers in inode_dio_wait.
    if (atomic_dec_and_test(&in->i_dio_count))
        wake_up_bit(&in->i_state, ISTATE_DIO_WAKEUP_BIT);
}

void inode_dio_wait(inode *in)
{
    if (!atomic_read(&in->i_dio_count))
        return;
    wait_queue *wq = bit_waitqueue(&in->i_state, ISTATE_DIO_WAKEUP_BIT);
    bit_wait_entry be;
    be.key = {&in->i_state, ISTATE_DIO_WAKEUP_BIT, 0};
    be.wq_entry.flags = 0;
    be.wq_entry.task = get_current();
    be.wq_entry.callback = wake_bit_function;
    INIT_LIST_HEAD(&be.wq_entry.link);
    for (;;) {
        // The task is queued before the count is read again. In the other order, an inode_dio_end
        // between the test and the sleep would wake nobody.
        prepare_to_wait(wq, &be.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&in->i_dio_count))
            break;
        schedule();
    }
    finish_wait(wq, &be.wq_entry);
}

void lock_two_nondirectories(inode *a, inode *b)
{
    // Locking by ascending address gives two tasks with the same pair in swapped order one common
    // order, which avoids a deadlock. Null, directories and a repeated inode are skipped.
    if (a > b) {
        inode *t = a;
        a = b;
        b = t;
    }
    if (a && !S_ISDIR(a->i_mode))
        inode_lock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_lock(b);
}

// Needs no sorting, since the order of unlocking does not matter; the conditions must match those
// of the locking side.
void unlock_two_nondirectories(inode *a, inode *b)
{
    if (a && !S_ISDIR(a->i_mode))
        inode_unlock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_unlock(b);
}

// The shrinker and whole-super-block eviction.

struct inode_isolate_arg {
    list_head *freeable;
    bool retried;
};

static list_lru_walk_result inode_lru_isolate(list_head *item, list_lru_list *lru, spinlock_t *, void *arg)
{
    list_head *freeable = static_cast<list_head *>(arg);
    inode *in = container_of(item, inode, i_lru);
    // An inode that is in use or has other state bits, such as dirty ones, does not belong on the
    // list. It leaves the LRU without being freed, and its later iput can add it again.
    if (atomic_read(&in->i_count) || (in->i_state & ~ISTATE_REFERENCED)) {
        list_lru_isolate(lru, &in->i_lru);
        count_add(&inode_count_unused, -1);
        return list_lru_walk_removed;
    }
    // Second chance: the first visit clears the mark and rotates the inode, and a later visit may
    // take it.
    if (in->i_state & ISTATE_REFERENCED) {
        in->i_state &= ~ISTATE_REFERENCED;
        return list_lru_walk_rotate;
    }
    if (inode_buffers_listed(in) || in->i_data.nrpages) {
        // The reference keeps the inode alive while its buffers and pages are dropped. It is not
        // evicted in this step: the walk restarts, as the list may have changed meanwhile.
        atomic_inc(&in->i_count);
        if (inode_buffers_release(in)) {
            unsigned long reap = invalidate_mapping_pages(&in->i_data, 0, ~0ul);
            count_vm_events(PGINODESTEAL, reap);
        }
        iput(in);
        return list_lru_walk_restart;
    }
    WARN_ON(in->i_state & ISTATE_NEW);
    // Marked before it moves to the private list, so lookups wait for its eviction instead of
    // taking it.
    in->i_state |= ISTATE_FREEING;
    list_lru_isolate_move(lru, &in->i_lru, freeable);
    count_add(&inode_count_unused, -1);
    return list_lru_walk_removed;
}

long inode_prune_sb_lru(super_block *sb, shrink_control *sc)
{
    // The walk just collects; eviction follows once it is over, outside the list walk.
    LIST_HEAD(freeable);
    unsigned long nr = sc->nr_to_scan;
    long freed = (long)list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable, &nr);
    inode_evict_list(&freeable);
    return freed;
}

// Evicts every unused inode of the super block in batches. With a busy
// check, a dirty (unless kill_dirty) or referenced inode is left and
// reported; without it, referenced inodes are passed over silently.
static int evict_unused_inodes(super_block *sb, bool busy_check, bool kill_dirty)
{
    int busy = 0;
    LIST_HEAD(dispose);
again:
    inode *in, *next;
    list_for_each_entry_safe(in, next, &sb->s_inodes, i_sb_list) {
        // Without the busy check an inode in use is skipped; with it, the same inode reaches the
        // test below and sets the result.
        if (!busy_check && atomic_read(&in->i_count))
            continue;
        if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
            continue;
        if (busy_check && (((in->i_state & ISTATE_DIRTY_ALL) && !kill_dirty) || atomic_read(&in->i_count))) {
            busy = 1;
            continue;
        }
        in->i_state |= ISTATE_FREEING;
        if (!list_empty(&in->i_lru))
            inode_lru_list_del(in);
        // i_lru is free for this use since the inode has just left the LRU; inode_evict_list
        // expects that link.
        list_add(&in->i_lru, &dispose);
        if (need_resched()) {
            inode_evict_list(&dispose);
            cond_resched();
            // Eviction and rescheduling can change s_inodes, so the saved next pointer is no
            // longer trusted and the scan begins again. Inodes already evicted are off the list,
            // and busy keeps its value.
            goto again;
        }
    }
    inode_evict_list(&dispose);
    return busy;
}

void evict_inodes(super_block *sb) { (void)evict_unused_inodes(sb, false, false); }

int inode_invalidate_sb(super_block *sb, bool kill_dirty) { return evict_unused_inodes(sb, true, kill_dirty); }

// Start-up.

void __init inode_hash_early_init(unsigned long entries)
{
    // HASH_ZERO matters: an all-zero hlist_head is an empty chain, so the table needs no further
    // set-up. The shift and mask are filled in for inode_hash_bucket.
    inode_hashtable = static_cast<hlist_head *>(large_hash_table_alloc(
        "Inode-cache", sizeof(hlist_head), entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0));
}

void __init inode_cache_init()
{
    // 360 bytes on the board; host builds with wider pointers need more.
    constexpr unsigned size = sizeof(inode) > 360 ? sizeof(inode) : 360;
    // SLAB_PANIC stops the boot on failure, so inode_cachep needs no null check.
    inode_cachep = kmem_cache_create("inode_cache", size, 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
                                     init_once);
}

// Ownership, special inodes and numbers.

void inode_init_owner(inode *in, const inode *dir, umode_t mode)
{
    in->i_uid = current_fsuid();
    // In a set-group-ID directory the new inode takes the directory's group, and a subdirectory
    // takes the bit too, so the rule carries on down the tree.
    if (dir && (dir->i_mode & S_ISGID)) {
        in->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        in->i_gid = current_fsgid();
    }
    in->i_mode = mode;
}

void init_special_inode(inode *in, umode_t mode, dev_t rdev)
{
    in->i_mode = mode;
    if (S_ISCHR(mode)) {
        in->i_fop = &chrdev_default_fops;
        in->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        in->i_fop = &bdev_file_ops;
        in->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        in->i_fop = &pipe_file_ops;
    } else if (S_ISSOCK(mode)) {
        // The default file operations, whose open fails.
    } else {
        // Another type is just logged: the mode is kept and the file operations stay as they were.
        pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, in->i_sb->s_id, in->i_ino);
    }
}

static constinit unsigned int last_ino;

unsigned int get_next_ino()
{
    unsigned int res = ++last_ino;
    // The counter wraps from 4294967295 to 0; zero is skipped, so the next number is 1.
    if (unlikely(!res))
        res = ++last_ino;
    return res;
}

// Link counts.

void drop_nlink(inode *in)
{
    WARN_ON(in->i_nlink == 0);
    if (in->i_nlink == 0)
        return;
    // The step from 1 to 0 adds the inode to s_remove_count, where it stays until it is linked
    // again or destroyed.
    if (!--in->i_nlink)
        atomic_inc(&in->i_sb->s_remove_count);
}

void clear_nlink(inode *in)
{
    if (in->i_nlink) {
        in->i_nlink = 0;
        atomic_inc(&in->i_sb->s_remove_count);
    }
}

// Covers both directions across zero: 3 to 0 raises s_remove_count through clear_nlink, 0 to 2
// lowers it, and 3 to 2 leaves it alone.
void set_nlink(inode *in, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(in);
        return;
    }
    if (in->i_nlink == 0)
        atomic_dec(&in->i_sb->s_remove_count);
    in->i_nlink = nlink;
}

void inc_nlink(inode *in)
{
    if (unlikely(in->i_nlink == 0)) {
        // Raising a count from zero brings back an unlinked inode, which is expected just for one
        // marked ISTATE_LINKABLE. The warning does not stop the increment.
        WARN_ON(!(in->i_state & ISTATE_LINKABLE));
        atomic_dec(&in->i_sb->s_remove_count);
    }
    in->i_nlink++;
}

// Times.

timespec64 timestamp_truncate(timespec64 t, inode *in)
{
    super_block *sb = in->i_sb;
    unsigned gran = sb->s_time_gran;
    // A time at or beyond a limit becomes the limit itself with no nanoseconds, since a fraction
    // could lie outside the range.
    if (t.tv_sec <= sb->s_time_min) {
        t.tv_sec = sb->s_time_min;
        t.tv_nsec = 0;
    } else if (t.tv_sec >= sb->s_time_max) {
        t.tv_sec = sb->s_time_max;
        t.tv_nsec = 0;
    }
    if (likely(gran == 1)) {
    } else if (gran == 1000000000) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < 1000000000) {
        // Rounds down to a multiple of the granularity: with 100, a tv_nsec of 12345 loses 45 and
        // becomes 12300.
        t.tv_nsec -= (s32)((unsigned)t.tv_nsec % gran);
    } else {
        WARN(1, "invalid file time granularity: %u", gran);
    }
    return t;
}

// The three words of a time against the clock's two.
static __always_inline bool time_words_equal(const timespec64 &a, s64 sec, s32 nsec)
{
    const u64 d = (u64)a.tv_sec ^ (u64)sec;
    // Each exclusive-or is zero just when its words agree, so the OR is zero when the whole time
    // does. Nanoseconds of 5 and 4 leave a 1, and the times differ.
    return ((u32)(d >> 32) | (u32)d | ((u32)a.tv_nsec ^ (u32)nsec)) == 0;
}

// The clock's words within the limits of a nanosecond-granular file
// system: the time as read is the time a stamp takes.
static __always_inline bool time_words_exact(const inode *in, s64 sec)
{
    const super_block *sb = in->i_sb;
    // The comparisons are strict because timestamp_truncate clears the nanoseconds at the limit
    // itself, so a time there is not stored as read.
    return likely(sb && sb->s_time_gran == 1 && sec > sb->s_time_min && sec < sb->s_time_max);
}

// current_time from the clock's words, into the caller's record.
static __always_inline void current_time_from(inode *in, s64 sec, s32 nsec, timespec64 *now)
{
    *now = {sec, nsec};
    const super_block *sb = in->i_sb;
    if (unlikely(!sb)) {
        WARN(1, "current_time() called with uninitialized super_block in the inode");
        return;
    }
    // Nanosecond granularity within the limits: nothing to cut.
    if (likely(sb->s_time_gran == 1 && now->tv_sec > sb->s_time_min && now->tv_sec < sb->s_time_max))
        return;
    *now = timestamp_truncate(*now, in);
}

// current_time into the caller's record, for the time updates of this file.
static __always_inline void current_time_in(inode *in, timespec64 *now)
{
    s64 sec;
    s32 nsec;
    tk_coarse_real_words(sec, nsec);
    current_time_from(in, sec, nsec, now);
}

// The one address-taken local is the time the clock fills in.
__unguarded timespec64 current_time(inode *in)
{
    timespec64 now;
    current_time_in(in, &now);
    return now;
}

timespec64 inode_set_ctime_current(inode *in)
{
    in->i_ctime = current_time(in);
    return in->i_ctime;
}

// Raises the version if its low bit is set, and reports whether it did. Many changes between two
// settings of that bit thus cost one increment.
static bool inode_maybe_inc_iversion(inode *in)
{
    s64 cur = atomic64_read(&in->i_version);
    for (;;) {
        if (!(cur & 1))
            return false;
        // The low bit is a flag and the version counts in steps of 2 above it: 7 becomes 6 + 2 =
        // 8, with the flag cleared. A further call then returns false.
        s64 nv = (cur & ~1ll) + 2;
        s64 old = atomic64_cmpxchg(&in->i_version, cur, nv);
        if (old == cur)
            return true;
        // Another writer got in first; the value it left is tested afresh, and it may already have
        // cleared the flag.
        cur = old;
    }
}

int generic_update_time(inode *in, timespec64 *time, int flags)
{
    bool dirty = false;
    if (flags & S_ATIME)
        in->i_atime = *time;
    if (flags & S_VERSION)
        dirty = inode_maybe_inc_iversion(in);
    if (flags & S_CTIME)
        in->i_ctime = *time;
    if (flags & S_MTIME)
        in->i_mtime = *time;
    if ((flags & (S_ATIME | S_CTIME | S_MTIME)) && !(in->i_sb->s_flags & SB_LAZYTIME))
        dirty = true;
    // On a SB_LAZYTIME file system a change of times alone marks just ISTATE_DIRTY_TIME.
    // ISTATE_DIRTY_SYNC joins it when the version was raised or the mount is not lazy.
    __mark_inode_dirty(in, (int)(dirty ? (ISTATE_DIRTY_TIME | ISTATE_DIRTY_SYNC) : ISTATE_DIRTY_TIME));
    return 0;
}

int inode_update_time(inode *in, timespec64 *time, int flags)
{
    // A file system's own update_time replaces the generic one entirely, including the dirty
    // marking.
    if (in->i_op->update_time)
        return in->i_op->update_time(in, time, flags);
    return generic_update_time(in, time, flags);
}

// The three words compared in one test: the repeated call finds them equal.
static __always_inline bool timespec_equal(const timespec64 &a, const timespec64 &b)
{
    const u64 sec = (u64)a.tv_sec ^ (u64)b.tv_sec;
    return ((u32)(sec >> 32) | (u32)sec | ((u32)a.tv_nsec ^ (u32)b.tv_nsec)) == 0;
}

static bool timespec_before(const timespec64 &a, const timespec64 &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static __always_inline bool relatime_need_update(u32 mnt_flags, inode *in, timespec64 now)
{
    // Without MNTF_RELATIME each differing time is stored. With it, the access time moves if it is
    // not later than the last change; equal stamps count as not later, so the update happens.
    if (!(mnt_flags & MNTF_RELATIME))
        return true;
    if (!timespec_before(in->i_mtime, in->i_atime))
        return true;
    if (!timespec_before(in->i_ctime, in->i_atime))
        return true;
    // Otherwise it moves once a day: an access time of 1000 is renewed when now reaches 87400,
    // which is 86400 seconds on.
    if ((s32)(now.tv_sec - in->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

// The checks after the access time is found unequal to now.
static __always_inline bool atime_update_allowed(const path *p, inode *in, const timespec64 *now)
{
    if (in->i_flags & IFL_NOATIME)
        return false;
    // An owner without a valid id cannot be written back by the file system, so the inode is left
    // untouched.
    if (in->i_uid == INVALID_UID || in->i_gid == INVALID_GID)
        return false;
    if (IS_RDONLY(in) || (in->i_sb->s_flags & SB_NOATIME))
        return false;
    if ((in->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(in->i_mode))
        return false;
    // The mount's flags come after those of the inode and super block, and the relatime rule comes
    // last, once updates are allowed at all.
    u32 mnt_flags = mount_flags_of(p->mnt);
    if (mnt_flags & MNTF_NOATIME)
        return false;
    if ((mnt_flags & MNTF_NODIRATIME) && S_ISDIR(in->i_mode))
        return false;
    return relatime_need_update(mnt_flags, in, *now);
}

// With the current time it compared, for the update that follows. A time
// already current needs nothing whatever the flags say: that test comes
// first, since repeated reads mostly end there.
static __always_inline bool atime_needs_update_now(const path *p, inode *in, const timespec64 *now)
{
    if (timespec_equal(in->i_atime, *now))
        return false;
    return atime_update_allowed(p, in, now);
}

static __always_inline bool atime_needs_update_at(const path *p, inode *in, timespec64 *now)
{
    current_time_in(in, now);
    return atime_needs_update_now(p, in, now);
}

// As in current_time, the one address-taken local is the clock's time.
__unguarded bool atime_needs_update(const path *p, inode *in)
{
    timespec64 now;
    return atime_needs_update_at(p, in, &now);
}

// The update once it is needed at *now.
static __always_inline void touch_atime_at(const path *p, inode *in, timespec64 *now)
{
    // A try, not a wait: reading a file on a frozen file system must not block, so the access time
    // is just left as it was.
    if (!sb_start_write_trylock(in->i_sb))
        return;
    // The time the check compared is the one stored: a second clock read
    // could only move it by the few instructions between.
    if (mnt_want_write(p->mnt) == 0) {
        (void)inode_update_time(in, now, S_ATIME);
        mnt_drop_write(p->mnt);
    }
    sb_end_write(in->i_sb);
}

// The rest of touch_atime, from the clock's words: a tail call, so that
// the common return needs no frame.
static noinline void touch_atime_from_words(const path *p, inode *in, s64 sec, s32 nsec)
{
    timespec64 now;
    current_time_from(in, sec, nsec, &now);
    if (atime_needs_update_now(p, in, &now))
        touch_atime_at(p, in, &now);
}

// As touch_atime_from_words, for exact words already found unequal to the
// access time: they are the current time, and that test is already made.
static noinline void touch_atime_unequal(const path *p, inode *in, s64 sec, s32 nsec)
{
    timespec64 now = {sec, nsec};
    if (atime_update_allowed(p, in, &now))
        touch_atime_at(p, in, &now);
}

__unguarded void touch_atime(const path *p)
{
    inode *in = d_inode(p->dentry);
    s64 sec;
    s32 nsec;
    tk_coarse_real_words(sec, nsec);
    // Exact words equal to the access time: current_time would give it too,
    // and a current time needs nothing.
    if (likely(time_words_exact(in, sec))) {
        if (likely(time_words_equal(in->i_atime, sec, nsec)))
            return;
        touch_atime_unequal(p, in, sec, nsec);
        return;
    }
    touch_atime_from_words(p, in, sec, nsec);
}

// The time fields a write changes now, with the time in *now.
// The time fields a write at *now changes.
static __always_inline int cmtime_sync(inode *in, const timespec64 *now)
{
    int sync_it = 0;
    if (!timespec_equal(in->i_mtime, *now))
        sync_it = S_MTIME;
    if (!timespec_equal(in->i_ctime, *now))
        sync_it |= S_CTIME;
    // The version joins the update when its low bit is set, so an unchanged pair of times can
    // still lead to a write.
    if ((in->i_sb->s_flags & SB_I_VERSION) && (atomic64_read(&in->i_version) & 1))
        sync_it |= S_VERSION;
    return sync_it;
}

static int cmtime_update(file *f, inode *in, timespec64 *now, int sync_it)
{
    // A mount that refuses writes skips the update and returns 0, so the caller does not see an
    // error over time stamps.
    if (mnt_want_write_file(f))
        return 0;
    int ret = inode_update_time(in, now, sync_it);
    mnt_drop_write_file(f);
    return ret;
}

// Exact words equal to both times, with no version to count: current_time
// would give them too, and nothing changes.
static __always_inline bool cmtime_words_current(const inode *in, s64 sec, s32 nsec)
{
    // The version test looks at SB_I_VERSION alone: such a file system takes the longer path,
    // where cmtime_sync reads the counter.
    return time_words_exact(in, sec) && time_words_equal(in->i_mtime, sec, nsec) &&
           time_words_equal(in->i_ctime, sec, nsec) && !(in->i_sb->s_flags & SB_I_VERSION);
}

// The rest of file_update_time, from the clock's words: a tail call, so
// that the common return needs no frame.
static noinline int cmtime_changes_from_words(file *f, inode *in, s64 sec, s32 nsec)
{
    timespec64 now;
    current_time_from(in, sec, nsec, &now);
    const int sync_it = cmtime_sync(in, &now);
    if (!sync_it)
        return 0;
    return cmtime_update(f, in, &now, sync_it);
}

// As file_update_time_unfrozen, the common call finds both times current
// and no version to count, and ends after one test.
__unguarded int file_update_time(file *f)
{
    inode *in = file_inode(f);
    // Such an inode's times are not kept here, so neither they nor the version are touched.
    if (in->i_flags & IFL_NOCMTIME)
        return 0;
    s64 sec;
    s32 nsec;
    tk_coarse_real_words(sec, nsec);
    if (likely(cmtime_words_current(in, sec, nsec)))
        return 0;
    return cmtime_changes_from_words(f, in, sec, nsec);
}

// As file_update_time inside a freeze trylock, for a write that has already
// put its data: the protection is only taken when a time changes, and a
// frozen file system keeps its times.
static __always_inline void cmtime_update_unfrozen(file *f, inode *in, timespec64 *now)
{
    // Works out the changes before asking for freeze protection, so a write that changes no stamp
    // does not pay for it.
    const int sync_it = cmtime_sync(in, now);
    if (!sync_it)
        return;
    super_block *sb = in->i_sb;
    if (!sb_start_write_trylock(sb))
        return;
    (void)cmtime_update(f, in, now, sync_it);
    sb_end_write(sb);
}

// The rest of file_update_time_unfrozen, from the clock's words: a tail
// call, so that the common return needs no frame.
static noinline void cmtime_update_from_words(file *f, inode *in, s64 sec, s32 nsec)
{
    timespec64 now;
    current_time_from(in, sec, nsec, &now);
    cmtime_update_unfrozen(f, in, &now);
}

// The common call finds both times current and no version to count: it
// ends after one test, and the rest, out of line, sorts out the changes.
__unguarded void file_update_time_unfrozen(file *f)
{
    inode *in = file_inode(f);
    if (in->i_flags & IFL_NOCMTIME)
        return;
    s64 sec;
    s32 nsec;
    tk_coarse_real_words(sec, nsec);
    if (likely(cmtime_words_current(in, sec, nsec)))
        return;
    cmtime_update_from_words(f, in, sec, nsec);
}

// The strip itself, once the inode may need one: out of line, so that the
// usual write's test needs no frame.
static noinline int remove_privs_of(dentry *d, inode *in)
{
    // Negative is an error, zero means nothing to remove, and otherwise the value holds the
    // attribute bits handed on as ia_valid.
    int kill = dentry_privs_to_remove(d);
    if (kill < 0)
        return kill;
    int error = 0;
    if (kill) {
        iattr attr = {};
        attr.ia_valid = (u32)kill | CHG_FORCE;
        error = notify_change(d, &attr, nullptr);
    }
    // Remembers that there is nothing to strip, so later writes stop at privs_never_removed. The
    // mode must have neither set-ID bit left, and the super block must permit the shortcut through
    // SB_NOSEC.
    if (!error && !(in->i_mode & (S_ISUID | S_ISGID)) && (in->i_sb->s_flags & SB_NOSEC))
        in->i_flags |= IFL_NOSEC;
    return error;
}

static inline bool privs_never_removed(const inode *in) { return IS_NOSEC(in) || !S_ISREG(in->i_mode); }

// A dentry with a real one behind it asks for it first.
static noinline int remove_privs_real(file *f, dentry *d)
{
    // The strip then acts on the dentry behind this one, while the tests use the inode the open
    // file refers to.
    d = d->d_op->d_real(d, nullptr);
    inode *in = file_inode(f);
    if (privs_never_removed(in))
        return 0;
    return remove_privs_of(d, in);
}

int file_remove_privs(file *f)
{
    dentry *d = f->f_location.dentry;
    if (unlikely(d->d_flags & DF_OP_REAL))
        return remove_privs_real(f, d);
    inode *in = file_inode(f);
    if (privs_never_removed(in))
        return 0;
    return remove_privs_of(d, in);
}

int file_modified(file *f)
{
    // Privileges go first: if they cannot be removed the error is returned and the times stay
    // unchanged.
    int err = file_remove_privs(f);
    if (err)
        return err;
    return file_update_time(f);
}

bool inode_needs_sync(inode *in)
{
    if ((in->i_flags & IFL_SYNC) || (in->i_sb->s_flags & SB_SYNCHRONOUS))
        return true;
    // The directory-only flags count just for directories; the general sync flags above apply to
    // an inode of any type.
    if (S_ISDIR(in->i_mode) && ((in->i_flags & IFL_DIRSYNC) || (in->i_sb->s_flags & SB_DIRSYNC)))
        return true;
    return false;
}

bool inode_owner_or_capable(const inode *in)
{
    if (current_fsuid() == in->i_uid)
        return true;
    // The capability helps just when the inode has a valid owner, and it is judged relative to the
    // inode's ids.
    return in->i_uid != INVALID_UID && capable_wrt_inode_uidgid(in, CAP_FOWNER);
}

umode_t mode_strip_sgid(const inode *dir, umode_t mode)
{
    // The bit is at stake just together with group execute: 02755 can become 0755, while 02644 is
    // returned as it is.
    if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
        return mode;
    // Directories keep the bit, and without a set-group-ID parent the new file does not take a
    // foreign group from it.
    if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
        return mode;
    // Members of the directory's group and holders of CAP_FSETID may create such files, so the bit
    // is removed for the others.
    if (in_group_p(dir->i_gid))
        return mode;
    if (capable_wrt_inode_uidgid(dir, CAP_FSETID))
        return mode;
    return (umode_t)(mode & ~S_ISGID);
}

void inode_set_flags(inode *in, unsigned int flags, unsigned int mask)
{
    // A flag outside the mask is a caller's mistake: it is reported once but would still be set
    // below.
    WARN_ON_ONCE(flags & ~mask);
    u32 old = __atomic_load_n(&in->i_flags, __ATOMIC_RELAXED);
    u32 nv;
    do {
        // Bits outside the mask survive: an old value of 1010 with mask 0011 and flags 0001
        // becomes 1001 in binary. If another task changed the word, the exchange reloads old and
        // the value is worked out again.
        nv = (old & ~mask) | flags;
    } while (!__atomic_compare_exchange_n(&in->i_flags, &old, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int vfs_ioc_setflags_prepare(inode *, unsigned int oldflags, unsigned int flags)
{
    constexpr unsigned FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20;
    // The exclusive-or leaves the bits that differ, so resubmitting flags with an unchanged
    // immutable or append bit needs no privilege.
    if (((flags ^ oldflags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !ns_capable(&init_user_ns, CAP_IMMUTABLE))
        return -EPERM;
    return 0;
}

int vfs_ioc_fssetxattr_check(inode *in, const fsxattr *old_fa, fsxattr *fa)
{
    constexpr u32 XF_IMMUTABLE = 0x8, XF_APPEND = 0x10, XF_PROJINHERIT = 0x200, XF_EXTSIZE = 0x800,
                  XF_EXTSZINHERIT = 0x1000, XF_DAX = 0x8000, XF_COWEXTSIZE = 0x10000;
    if (((old_fa->fsx_xflags ^ fa->fsx_xflags) & (XF_APPEND | XF_IMMUTABLE)) && !ns_capable(&init_user_ns, CAP_IMMUTABLE))
        return -EPERM;
    // Outside the initial user namespace the project id and its inherit bit may be passed back
    // unchanged but not altered.
    if (current_user_ns() != &init_user_ns) {
        if (old_fa->fsx_projid != fa->fsx_projid)
            return -EINVAL;
        if ((old_fa->fsx_xflags ^ fa->fsx_xflags) & XF_PROJINHERIT)
            return -EINVAL;
    }
    // Each hint has the file types it makes sense for: a size on regular files, an inherited size
    // on directories, and the copy-on-write size and DAX on both.
    if ((fa->fsx_xflags & XF_EXTSIZE) && !S_ISREG(in->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & XF_EXTSZINHERIT) && !S_ISDIR(in->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & XF_COWEXTSIZE) && !S_ISDIR(in->i_mode) && !S_ISREG(in->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & XF_DAX) && !(S_ISREG(in->i_mode) || S_ISDIR(in->i_mode)))
        return -EINVAL;
    // A zero size means no hint, so its flags are cleared in the caller's record; fa is therefore
    // an output as well.
    if (fa->fsx_extsize == 0)
        fa->fsx_xflags &= ~(XF_EXTSIZE | XF_EXTSZINHERIT);
    if (fa->fsx_cowextsize == 0)
        fa->fsx_xflags &= ~XF_COWEXTSIZE;
    return 0;
}

int bmap(inode *in, u64 *block)
{
    // *block is both input and output: the logical block goes in and the mapping's answer replaces
    // it. Without the operation it is left untouched.
    if (!in->i_mapping->a_ops->bmap)
        return -EINVAL;
    *block = in->i_mapping->a_ops->bmap(in->i_mapping, *block);
    return 0;
}
