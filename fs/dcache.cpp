// The dentry cache: allocation and names, the hash with its lock-free and
// locked lookups, references, the final put and destruction, instantiation,
// parallel lookup, moves, the LRU and subtree pruning, and start-up.
//
// One processor without preemption: the per-dentry, per-inode and bucket
// locks are empty; the sequence counts and rename_lock are what lock-free
// readers rely on, and records are freed after a grace period.
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/sysctl.h>
#include <morvu/fsnotify.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/ratelimit.h>
#include <morvu/page_alloc.h>
#include <morvu/kstrtox.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/blkdev.h>
#include <morvu/name_compare.h>
#include "dcache_lookup.h"

// Keeps directory entries in memory as a tree of reference-counted records that a hash table also
// finds by parent and name. A record starts in dentry_alloc, gets its inode and hash place through
// calls such as d_add or d_splice_alias, and at its last put either waits unreferenced on an LRU
// or is destroyed, which releases its hold on the parent. Later changes of name, parent or inode
// are bracketed by the record's d_seq, and moves also by rename_lock, so that readers can notice
// them and retry. Flags, counters and list links describe the same state and have to change
// together.
static constexpr unsigned char slash_text[] = "/";
static constexpr unsigned char dotdot_text[] = "..";
constinit const qstr slash_name = {{{1, 0}}, slash_text};
constinit const qstr empty_name = {{{0, 0}}, slash_text + 1};
constinit const qstr dotdot_name = {{{2, 0}}, dotdot_text};

constinit seqlock_t rename_lock = SEQLOCK_INIT;

constinit long dentry_count_total;
constinit long dentry_count_unused;
constinit long dentry_count_negative;
constinit dentry_state_record dentry_state = {0, 0, 45, 0, 0, 0};

constinit kmem_cache *names_cachep;
static constinit kmem_cache *dentry_cache;

static constinit unsigned long dhash_entries;
constinit unsigned long ihash_entries;
constinit hlist_head *dentry_hashtable;
constinit unsigned d_hash_shift;
// 31 - d_hash_shift, set with it: the look-ups' first shift count.
constinit unsigned d_hash_down = 31;

constexpr unsigned IN_LOOKUP_SHIFT = 10;
static constinit hlist_head in_lookup_hashtable[1u << IN_LOOKUP_SHIFT] = {};

// The addition is a read and a write; interrupts stay off between them so that an update from a
// handler is not lost.
static void count_add(long *counter, long v)
{
    irq_save_guard g;
    *counter += v;
}


static hlist_head *d_hash(u32 hash) { return dentry_hashtable + dentry_hash_bucket_down(hash, d_hash_down); }

// The shift by 22 keeps the top 10 of 32 bits, an index from 0 to 1023 that fits the table. Adding
// the parent spreads equal names of different directories over the buckets.
unsigned long in_lookup_bucket(const void *parent, u32 hash)
{
    u32 v = (u32)((uintptr_t)parent / 32) + hash;
    return (u32)(v * 0x61C88647u) >> (32 - IN_LOOKUP_SHIFT);
}

// Values below zero are reported as 0, since the cast would turn -1 into a huge number.
void dentry_state_refresh()
{
    dentry_state.nr_dentry = dentry_count_total < 0 ? 0 : (unsigned long)dentry_count_total;
    dentry_state.nr_unused = dentry_count_unused < 0 ? 0 : (unsigned long)dentry_count_unused;
    dentry_state.nr_negative = dentry_count_negative < 0 ? 0 : (unsigned long)dentry_count_negative;
}

int dentry_state_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    dentry_state_refresh();
    return proc_doulongvec_minmax(e, write, buf, lenp, ppos);
}

// Valid only while dname_external(d) holds. An inline name lies inside the dentry, and the result
// would then point at no external_name at all.
static external_name *external_name_of(const dentry *d)
{
    return container_of(const_cast<unsigned char *>(d->d_name.name), external_name, name[0]);
}

static void free_external_name_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, external_name, u.head));
}

static void free_dentry_rcu(rcu_callback_node *head)
{
    dentry *d = container_of(head, dentry, d_rcu);
    kmem_cache_free(dentry_cache, d);
}

// For a dentry that was the last holder of its external name: one grace period covers both blocks.
static void free_dentry_and_name_rcu(rcu_callback_node *head)
{
    dentry *d = container_of(head, dentry, d_rcu);
    kfree(external_name_of(d));
    kmem_cache_free(dentry_cache, d);
}

// Drops one holder of an external name; the last frees it after a grace period.
static void external_name_put(external_name *p)
{
    if (atomic_dec_and_test(&p->u.count))
        call_rcu(&p->u.head, free_external_name_rcu);
}

// Keeps the name's bytes stable while the dentry may be renamed. An external name is shared by
// raising its count; an inline one is copied, as a rename overwrites it in place. The snapshot may
// then point into itself, so it must not be copied to another address before its release.
void take_dentry_name_snapshot(name_snapshot *snap, dentry *d)
{
    rcu_read_lock();
    snap->name = d->d_name;
    if (unlikely(dname_external(d))) {
        atomic_inc(&external_name_of(d)->u.count);
    } else {
        memcpy(snap->inline_name, d->d_iname, DNAME_INLINE_LEN);
        snap->name.name = snap->inline_name;
    }
    rcu_read_unlock();
}

void release_dentry_name_snapshot(name_snapshot *snap)
{
    // A pointer that is not the inline buffer means that a count on an external name is held.
    if (unlikely(snap->name.name != snap->inline_name))
        external_name_put(container_of(const_cast<unsigned char *>(snap->name.name), external_name, name[0]));
}

// Copies the presence of operations into d_flags, so that callers can test a flag without
// following d_op. It expects a dentry that has no operations yet; a null op leaves the flags as
// they are.
void d_set_d_op(dentry *d, const dentry_operations *op)
{
    WARN_ON_ONCE(d->d_op);
    WARN_ON_ONCE(d->d_flags & (DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE |
                               DF_OP_DELETE | DF_OP_REAL));
    d->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        d->d_flags |= DF_OP_HASH;
    if (op->d_compare)
        d->d_flags |= DF_OP_COMPARE;
    if (op->d_revalidate)
        d->d_flags |= DF_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        d->d_flags |= DF_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        d->d_flags |= DF_OP_DELETE;
    if (op->d_prune)
        d->d_flags |= DF_OP_PRUNE;
    if (op->d_real)
        d->d_flags |= DF_OP_REAL;
}

void d_set_fallthru(dentry *d) { d->d_flags |= DF_FALLTHRU; }

// Makes an unhashed dentry without an inode, with one reference and itself as its parent; d_alloc
// sets a real parent afterwards. The name's bytes are copied, so the argument needs to last only
// for the call. Returns null when memory runs out or d_init fails.
dentry *dentry_alloc(super_block *sb, const qstr *name)
{
    dentry *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d)
        return nullptr;
    // The last inline byte is a NUL from the start, so a lock-free reader that pairs the inline
    // buffer with a wrong length still meets an end.
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    if (!name)
        name = &slash_name;
    unsigned char *dname;
    // The inline buffer must hold the NUL too: if it had 40 bytes, a name of 39 characters would
    // fit and one of 40 would go outside.
    if (name->len > DNAME_INLINE_LEN - 1) {
        auto *p = static_cast<external_name *>(
            __kmalloc(__builtin_offsetof(external_name, name) + name->len + 1, GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE));
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&p->u.count, 1);
        dname = p->name;
    } else {
        dname = d->d_iname;
    }
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // Bytes before the pointer, for lock-free readers.
    smp_store_release(&d->d_name.name, dname);

    d->d_lockref.count = 1;
    d->d_flags = 0;
    d->d_seq.sequence = 0;
    d->d_inode = nullptr;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_time = 0;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_HLIST_NODE(&d->d_alias);
    INIT_LIST_HEAD(&d->d_child);
    d_set_d_op(d, sb->s_d_op);
    if (d->d_op && d->d_op->d_init) {
        // Nobody else has seen the dentry yet, so it is freed at once, without a grace period, and
        // before it enters the total count.
        if (d->d_op->d_init(d)) {
            if (dname_external(d))
                kfree(external_name_of(d));
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    count_add(&dentry_count_total, 1);
    return d;
}

// The child holds a reference on its parent while it hangs there. Whoever destroys or moves the
// child has to settle that reference.
dentry *d_alloc(dentry *parent, const qstr *name)
{
    dentry *d = dentry_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    d->d_parent = dentry_get(parent);
    list_add(&d->d_child, &parent->d_subdirs);
    return d;
}

dentry *d_alloc_anon(super_block *sb) { return dentry_alloc(sb, nullptr); }

// Takes a parent reference but is not linked among the children here. The flag makes child walks
// pass over the cursor once it is linked.
dentry *dentry_alloc_cursor(dentry *parent)
{
    dentry *d = d_alloc_anon(parent->d_sb);
    if (d) {
        d->d_flags |= DF_CURSOR;
        d->d_parent = dentry_get(parent);
    }
    return d;
}

// DF_NORCU lets dentry_release_record free the dentry without a grace period, so it must not be
// placed where lock-free readers walk.
dentry *dentry_alloc_pseudo(super_block *sb, const qstr *name)
{
    dentry *d = dentry_alloc(sb, name);
    if (d)
        d->d_flags |= DF_NORCU;
    return d;
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
    // The hash sits in the low 32 bits and the length in the high ones: 0x300000005 means hash 5
    // and length 3.
    u64 hl = hashlen_string(parent, name);
    qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.hash = (u32)hl;
    q.len = (u32)(hl >> 32);
    return d_alloc(parent, &q);
}

// Hash membership.

static void d_hash_add(dentry *d)
{
    hlist_head *b = d_hash(d->d_name.hash);
    hlist_node *first = b->first;
    d->d_hash.next = first;
    d->d_hash.pprev = &b->first;
    if (first)
        first->pprev = &d->d_hash.next;
    // Comes last, after the node's own links are filled in: a lock-free walker sees either the old
    // chain or a complete new node.
    rcu_assign_pointer(b->first, &d->d_hash);
}

void d_rehash(dentry *d) { d_hash_add(d); }

// Unlinks without clearing the next pointer: a lock-free walker standing on
// the dentry still finds the rest of the chain.
static void hash_unlink_rcu(hlist_node *n)
{
    __hlist_del(n);
    n->pprev = nullptr;
}

// Hides the dentry from later lookups while its holders keep using it. The invalidated count also
// makes a lock-free lookup that has already found the dentry fail its check. On an unhashed dentry
// it does nothing.
void __d_drop(dentry *d)
{
    if (d_unhashed(d))
        return;
    hash_unlink_rcu(&d->d_hash);
    write_seqcount_invalidate(&d->d_seq);
}

void d_drop(dentry *d) { __d_drop(d); }

// Lookup.

// Inline, so that the lock-free lookup stays a leaf.
static __always_inline bool dentry_name_equal(const unsigned char *cs, const qstr *name)
{
    return name_bytes_equal(cs, name->name, name->len);
}

// A parent with its own compare operation: out of line, so that the plain
// lookup below needs no saved registers.
noinline dentry *dentry_lookup_lockless_compare(const dentry *parent, const qstr *name, unsigned *seqp)
{
    hlist_head *b = d_hash(name->hash);
    for (hlist_node *n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
        dentry *d = hlist_entry(n, dentry, d_hash);
        unsigned seq;
    again:
        // Does not wait for a writer; a count taken in the middle of a change fails the check
        // below.
        seq = raw_seqcount_begin(&d->d_seq);
        if (d->d_parent != parent)
            continue;
        if (d_unhashed(d))
            continue;
        if (d->d_name.hash != name->hash)
            continue;
        unsigned tlen = READ_ONCE(d->d_name.len);
        const unsigned char *tname = READ_ONCE(d->d_name.name);
        // Length and pointer were read one after the other. Without this check d_compare could get
        // the length of one name with the bytes of a shorter one.
        if (read_seqcount_retry(&d->d_seq, seq))
            goto again;
        if (parent->d_op->d_compare(d, tlen, reinterpret_cast<const char *>(tname), name))
            continue;
        *seqp = seq;
        // No reference is taken. The caller stays in its RCU section and checks the returned
        // sequence before relying on the dentry, as d_alloc_parallel does.
        return d;
    }
    return nullptr;
}

dentry *dentry_lookup_lockless(const dentry *parent, const qstr *name, unsigned *seqp)
{
    return dentry_lookup_lockless_inline(parent, name, seqp);
}

static bool name_matches_locked(const dentry *parent, const dentry *d, const qstr *name)
{
    if (likely(!(parent->d_flags & DF_OP_COMPARE)))
        return d->d_name.len == name->len && dentry_name_equal(d->d_name.name, name);
    return parent->d_op->d_compare(d, d->d_name.len, reinterpret_cast<const char *>(d->d_name.name), name) == 0;
}

// A null result can be wrong while a rename runs, which is why d_lookup repeats it.
dentry *dentry_lookup_locked(const dentry *parent, const qstr *name)
{
    hlist_head *b = d_hash(name->hash);
    rcu_read_lock();
    for (hlist_node *n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
        dentry *d = hlist_entry(n, dentry, d_hash);
        if (d->d_name.hash != name->hash)
            continue;
        if (d->d_parent != parent || d_unhashed(d))
            continue;
        if (!name_matches_locked(parent, d, name))
            continue;
        // The count may rise from 0 here. The dentry then stays on the LRU although it is in use,
        // until a scan or a final release deals with it.
        d->d_lockref.count++;
        rcu_read_unlock();
        return d;
    }
    rcu_read_unlock();
    return nullptr;
}

// A hit is taken as it is. A miss counts only if no rename ran meanwhile, because a dentry moved
// to another chain can lead the walker away from the chain it was following.
dentry *d_lookup(const dentry *parent, const qstr *name)
{
    dentry *d;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        d = dentry_lookup_locked(parent, name);
        if (d)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return d;
}

// Fills in name->hash, first with the default hash and then, if the directory has its own d_hash,
// through that. Returns null when there is no entry and an error pointer when d_hash refuses the
// name.
dentry *d_hash_and_lookup(dentry *dir, qstr *name)
{
    name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
    if (dir->d_flags & DF_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return static_cast<dentry *>(ERR_PTR(err));
    }
    return d_lookup(dir, name);
}

// Destruction.

static void dentry_release_record(dentry *d)
{
    WARN_ON(!hlist_unhashed(&d->d_alias));
    if (unlikely(dname_external(d))) {
        external_name *p = external_name_of(d);
        // A name that a snapshot or another dentry still shares outlives this record; then only
        // the dentry is freed below.
        if (atomic_dec_and_test(&p->u.count)) {
            call_rcu(&d->d_rcu, free_dentry_and_name_rcu);
            return;
        }
    }
    if (d->d_flags & DF_NORCU)
        kmem_cache_free(dentry_cache, d);
    else
        call_rcu(&d->d_rcu, free_dentry_rcu);
}

// Makes a dentry with an inode negative and passes on the inode reference it held. d->d_inode must
// be set.
static void dentry_detach_inode(dentry *d)
{
    inode *in = d->d_inode;
    write_seqcount_begin(&d->d_seq);
    d->d_inode = nullptr;
    d->d_flags &= ~(DF_TYPE | DF_FALLTHRU);
    // Only dentries on the superblock's LRU are part of the negative count; one on a dispose list
    // is not.
    if ((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) == DF_ON_LRU)
        count_add(&dentry_count_negative, 1);
    hlist_del_init(&d->d_alias);
    write_seqcount_end(&d->d_seq);
    // Watchers hear of the deletion before the reference goes, while the inode is still held, and
    // only when no link is left.
    if (!in->i_nlink && fsnotify_sb_has_watchers(in->i_sb)) {
        fsnotify(FS_DELETE_SELF | (S_ISDIR(in->i_mode) ? FS_ISDIR : 0), in, FSNOTIFY_EVENT_INODE, nullptr,
                 nullptr, in, 0);
        __fsnotify_inode_delete(in);
    }
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, in);
    else
        iput(in);
}

// Takes a dentry that nobody references. The reference on the parent is left to the caller, who
// must read d_parent first because the record may be freed here. Marking the count dead comes
// first, so that lockref_get_not_dead refuses the dentry while the hooks run; d_prune still finds
// it hashed.
static void dentry_destroy(dentry *d)
{
    lockref_mark_dead(&d->d_lockref);
    if (d->d_flags & DF_OP_PRUNE)
        d->d_op->d_prune(d);
    if ((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) == DF_ON_LRU)
        dentry_lru_del(d);
    __d_drop(d);
    d->d_flags |= DF_KILLED;
    if (!list_empty(&d->d_child)) {
        dentry *parent = d->d_parent;
        // The dentry's own next pointer stays usable after unlinking, since a tree walk may stand
        // on this dentry and go on from it. Cursors are passed over, so that the pointer names a
        // real sibling or the head of the list.
        __list_del(d->d_child.prev, d->d_child.next);
        list_head *next = d->d_child.next;
        while (next != &parent->d_subdirs && (list_entry(next, dentry, d_child)->d_flags & DF_CURSOR))
            next = next->next;
        d->d_child.next = next;
    }
    if (d->d_inode)
        dentry_detach_inode(d);
    count_add(&dentry_count_total, -1);
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    // The owner of a dispose list still reaches the record through d_lru, so freeing is left to
    // dentry_dispose_list, and DF_MAY_FREE tells it so.
    if (d->d_flags & DF_ON_SHRINK_LIST)
        d->d_flags |= DF_MAY_FREE;
    else
        dentry_release_record(d);
    cond_resched();
}

// First two steps of a put: true when the caller now holds the last
// reference (count 1), false when the put is done.
static bool dput_last_reference(dentry *d)
{
    // With a d_delete operation the count is not lowered to 0 even for a moment: 3 becomes 2 and
    // the put is done, while 1 stays 1.
    if (d->d_flags & DF_OP_DELETE) {
        if (d->d_lockref.count > 1) {
            d->d_lockref.count--;
            return false;
        }
    } else {
        if (WARN_ON_ONCE(d->d_lockref.count <= 0))
            return false;
        if (--d->d_lockref.count)
            return false;
    }
    // The reference is held through the test that follows, so d_delete sees a dentry in use.
    d->d_lockref.count = 1;
    return true;
}

// Decides whether a dentry at its last put stays cached. An unhashed one cannot be found again, so
// keeping it would gain nothing; a nonzero answer from d_delete means destroy.
static bool dentry_retain(dentry *d)
{
    WARN_ON(d_in_lookup(d));
    if (d_unhashed(d))
        return false;
    if (d->d_flags & DF_DISCONNECTED)
        return false;
    if ((d->d_flags & DF_OP_DELETE) && d->d_op->d_delete(d))
        return false;
    if (d->d_flags & DF_DONTCACHE)
        return false;
    return true;
}

// The first release puts the dentry on the LRU. A later one finds it still there and marks it
// referenced, which earns it one more round in dentry_lru_isolate_cb.
static void dentry_keep_cached(dentry *d)
{
    d->d_lockref.count = 0;
    if (!(d->d_flags & DF_ON_LRU))
        dentry_lru_add(d);
    else if (!(d->d_flags & DF_REFERENCED))
        d->d_flags |= DF_REFERENCED;
}

// Accepts null. Destroying a dentry releases its parent, so the loop goes on with the parent
// instead of calling itself, and a deep path needs no extra stack.
void dput(dentry *d)
{
    // Most puts are not the last one.
    if (likely(d) && likely(d->d_lockref.count > 1)) {
        d->d_lockref.count--;
        return;
    }
    while (d) {
        if (!dput_last_reference(d))
            return;
        if (dentry_retain(d)) {
            dentry_keep_cached(d);
            return;
        }
        // Read now, because destruction may free d.
        dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
        d->d_lockref.count = 0;
        dentry_destroy(d);
        d = parent;
    }
}

// Returns the parent with a reference; for a root, which is its own parent, that is the dentry
// itself.
dentry *dget_parent(dentry *d)
{
    rcu_read_lock();
    unsigned seq = raw_seqcount_begin(&d->d_seq);
    dentry *ret = READ_ONCE(d->d_parent);
    if (lockref_get_not_zero(&ret->d_lockref)) {
        if (!read_seqcount_retry(&d->d_seq, seq)) {
            rcu_read_unlock();
            return ret;
        }
        // The dentry changed between reading the parent and taking the reference, which may
        // therefore belong to a former parent.
        dput(ret);
    }
    rcu_read_unlock();
    for (;;) {
        ret = READ_ONCE(d->d_parent);
        if (likely(ret == READ_ONCE(d->d_parent)))
            break;
    }
    // A child holds a reference on its parent, so a count of 0 means broken bookkeeping.
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    return ret;
}

// Instantiation.

u32 dentry_type_flags_for_inode(inode *in)
{
    if (!in)
        return DTYPE_MISS;
    u32 add = IS_AUTOMOUNT(in) ? DF_NEED_AUTOMOUNT : 0;
    if (S_ISDIR(in->i_mode)) {
        // i_opflags remembers what was learned: IOP_LOOKUP after a lookup operation was seen,
        // IOP_NOFOLLOW after get_link was found missing. Later calls then skip i_op. A directory
        // without lookup and a symlink are worked out again on each call.
        if (!(in->i_opflags & IOP_LOOKUP)) {
            if (!in->i_op->lookup)
                return DTYPE_AUTODIR | add;
            in->i_opflags |= IOP_LOOKUP;
        }
        return DTYPE_DIRECTORY | add;
    }
    if (!(in->i_opflags & IOP_NOFOLLOW)) {
        if (in->i_op->get_link)
            return DTYPE_SYMLINK | add;
        in->i_opflags |= IOP_NOFOLLOW;
    }
    if (S_ISREG(in->i_mode))
        return DTYPE_REGULAR | add;
    return DTYPE_SPECIAL | add;
}

// The parent watches its children for events that a child can report.
static void dentry_update_parent_watched(dentry *d)
{
    dentry *parent = d->d_parent;
    // A negative parent has no inode and therefore watches nothing.
    inode *pi = parent->d_inode;
    bool watched = pi && (pi->i_fsnotify_mask & FS_EVENT_ON_CHILD) && (pi->i_fsnotify_mask & 0x0007103Fu);
    if (watched)
        d->d_flags |= DF_PARENT_WATCHED;
    else
        d->d_flags &= ~DF_PARENT_WATCHED;
}

// Pointer and type change within one d_seq section, so a reader that checks the count cannot pair
// the new inode with the old type. The negative count is left to the caller.
static void dentry_set_inode_locked(dentry *d, inode *in, u32 type_flags)
{
    hlist_add_head(&d->d_alias, &in->i_dentry);
    write_seqcount_begin(&d->d_seq);
    d->d_inode = in;
    d->d_flags = (d->d_flags & ~(DF_TYPE | DF_FALLTHRU)) | type_flags;
    write_seqcount_end(&d->d_seq);
    dentry_update_parent_watched(d);
}

static void dentry_attach_inode(dentry *d, inode *in)
{
    u32 type_flags = dentry_type_flags_for_inode(in);
    WARN_ON(d_in_lookup(d));
    if (d->d_flags & DF_ON_LRU)
        count_add(&dentry_count_negative, -1);
    dentry_set_inode_locked(d, in, type_flags);
}

// Hands the caller's inode reference to the dentry without hashing it. A null inode leaves the
// dentry negative, and a dentry that is already an alias of an inode is a fatal error.
void d_instantiate(dentry *d, inode *in)
{
    BUG_ON(!hlist_unhashed(&d->d_alias));
    if (in)
        dentry_attach_inode(d, in);
}

void d_instantiate_new(dentry *d, inode *in)
{
    BUG_ON(!hlist_unhashed(&d->d_alias));
    BUG_ON(!in);
    dentry_attach_inode(d, in);
    WARN_ON(!(in->i_state & ISTATE_NEW));
    // Cleared only after the inode has its dentry. The barrier puts the new state before the
    // wake-up's look at the queue; otherwise a task about to wait for ISTATE_NEW could be missed
    // and sleep on.
    in->i_state &= ~(ISTATE_NEW | ISTATE_CREATING);
    smp_mb();
    wake_up_bit(&in->i_state, ISTATE_NEW_BIT);
}

// Uses up the inode reference in both outcomes: the new root keeps it, or it is dropped when the
// allocation fails. A null inode gives null, so a failed inode allocation can be passed straight
// in.
dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *res = d_alloc_anon(root_inode->i_sb);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

void d_tmpfile(dentry *d, inode *in)
{
    drop_nlink(in);
    mark_inode_dirty(in);
    // The name is overwritten in place, so it has to be inline, and the dentry must not be
    // findable under the old one.
    BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_alias) || !d_unlinked(d));
    write_seqcount_begin(&d->d_seq);
    // Inode 42 gives the name "#42" with length 3.
    int n = snprintf(reinterpret_cast<char *>(d->d_iname), DNAME_INLINE_LEN, "#%lu", in->i_ino);
    d->d_name.len = (u32)n;
    write_seqcount_end(&d->d_seq);
    d_instantiate(d, in);
}

// Directory-modification counter of a directory inode: odd while an
// in-lookup dentry of the directory is being put into place.
static unsigned start_dir_add(inode *dir)
{
    // An even value is raised by one and the old one returned: 4 becomes 5, and end_dir_add with 4
    // stores 6. An odd value means that another insertion is under way, so the loop tries again.
    for (;;) {
        unsigned n = READ_ONCE(dir->i_dir_seq);
        if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false, __ATOMIC_SEQ_CST,
                                                    __ATOMIC_RELAXED))
            return n;
        barrier();
    }
}

static void end_dir_add(inode *dir, unsigned n) { smp_store_release(&dir->i_dir_seq, n + 2); }

static bool in_lookup_match(const dentry *d, const dentry *parent, const qstr *name)
{
    return d->d_name.hash == name->hash && d->d_parent == parent && name_matches_locked(parent, d, name);
}

// Returns a referenced dentry or an error pointer. If the result is still in lookup, the caller
// owns that lookup and has to end it, for instance with d_add; if not, another task has already
// done the work. wq must last until the lookup ends, as other tasks sleep on it.
dentry *d_alloc_parallel(dentry *parent, const qstr *name, wait_queue *wq)
{
    hlist_head *b = &in_lookup_hashtable[in_lookup_bucket(parent, name->hash)];
    dentry *nd = d_alloc(parent, name);
    if (unlikely(!nd))
        return static_cast<dentry *>(ERR_PTR(-ENOMEM));
retry:
    rcu_read_lock();
    // Read before the hash is searched. An insertion takes its dentry out of the in-lookup table
    // and into the hash while this counter is odd, so a task that missed the dentry in both places
    // finds the counter odd or changed and starts over.
    unsigned seq = READ_ONCE(parent->d_inode->i_dir_seq);
    smp_rmb();
    unsigned r_seq = read_seqbegin(&rename_lock);
    unsigned dseq;
    dentry *d = dentry_lookup_lockless(parent, name, &dseq);
    if (unlikely(d)) {
        // A dead dentry is being destroyed; search again until it has left the hash.
        if (!lockref_get_not_dead(&d->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        // The reference came after the lookup, and the dentry may have been renamed or unhashed in
        // between.
        if (read_seqcount_retry(&d->d_seq, dseq)) {
            rcu_read_unlock();
            dput(d);
            goto retry;
        }
        rcu_read_unlock();
        dput(nd);
        return d;
    }
    // A rename may have led the search off its chain, so the miss proves nothing.
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
        rcu_read_unlock();
        goto retry;
    }
    if (unlikely(seq & 1)) {
        rcu_read_unlock();
        goto retry;
    }
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
        rcu_read_unlock();
        goto retry;
    }
    rcu_read_unlock();
    hlist_node *n;
    // Nothing sleeps between the counter check and the insertion of nd below unless a match is
    // found, so with one processor and no preemption no second dentry for this name can slip in.
    hlist_for_each(n, b) {
        dentry *e = hlist_entry(n, dentry, d_in_lookup_hash);
        if (!in_lookup_match(e, parent, name))
            continue;
        if (!lockref_get_not_dead(&e->d_lockref))
            goto retry;
        // Wait for the lookup in progress to end.
        wait_queue *ewq = e->d_wait;
        if (d_in_lookup(e)) {
            wait_entry w;
            init_wait_entry(&w, 0);
            for (;;) {
                // Queued before the flag is tested, so a lookup that ends in between still finds
                // this task to wake.
                prepare_to_wait(ewq, &w, TASK_UNINTERRUPTIBLE);
                if (!d_in_lookup(e))
                    break;
                schedule();
            }
            finish_wait(ewq, &w);
        }
        // While this task slept the dentry may have been renamed or dropped, or its lookup may
        // have ended without hashing it, so it is matched afresh.
        if (unlikely(!in_lookup_match(e, parent, name) || d_unhashed(e))) {
            dput(e);
            goto retry;
        }
        dput(nd);
        return e;
    }
    nd->d_flags |= DF_IN_LOOKUP;
    nd->d_wait = wq;
    hlist_add_head(&nd->d_in_lookup_hash, b);
    return nd;
}

// Ends a lookup whether or not it found anything. Tasks waiting in d_alloc_parallel wake up and
// judge the dentry for themselves.
void __d_lookup_done(dentry *d)
{
    d->d_flags &= ~DF_IN_LOOKUP;
    __hlist_del(&d->d_in_lookup_hash);
    wait_queue *wq = d->d_wait;
    // A waiter queues itself before it tests the flag: with the flag
    // cleared, an empty queue has nobody to wake (most lookups).
    smp_mb();
    if (wq && waitqueue_active(wq))
        wake_up_all(wq);
    d->d_wait = nullptr;
    // The alias and LRU links have to read as empty from here on: d_instantiate insists on an
    // unused alias link, and the dentry may soon go on the LRU.
    INIT_HLIST_NODE(&d->d_alias);
    INIT_LIST_HEAD(&d->d_lru);
}

// Without an inode the dentry is hashed all the same, as a negative entry that records that the
// name does not exist.
static void d_add_inner(dentry *d, inode *in)
{
    unsigned n = 0;
    inode *dir = nullptr;
    if (unlikely(d_in_lookup(d))) {
        dir = d->d_parent->d_inode;
        // Has to come before __d_lookup_done, and end_dir_add after d_hash_add: in between the
        // dentry is in neither table.
        n = start_dir_add(dir);
        __d_lookup_done(d);
    }
    if (in) {
        u32 type_flags = dentry_type_flags_for_inode(in);
        dentry_set_inode_locked(d, in, type_flags);
    }
    d_hash_add(d);
    if (dir)
        end_dir_add(dir, n);
}

void d_add(dentry *d, inode *in) { d_add_inner(d, in); }

// Climbs from p2 and returns the child of p1 on that way, or null when p2 is not strictly below
// p1. With p1 = /a and p2 = /a/b/c the answer is b. The caller keeps the parents still with
// rename_lock or checks its sequence afterwards.
dentry *dentry_ancestor(dentry *p1, dentry *p2)
{
    for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p1)
            return p;
    }
    return nullptr;
}

// Moves.

static void swap_names(dentry *d, dentry *target)
{
    // An external name changes hands by pointer, without touching its count. When only one name is
    // external, the inline bytes move to the other dentry's own buffer. Two inline names are
    // exchanged word by word, over the whole buffer.
    if (unlikely(dname_external(target))) {
        if (unlikely(dname_external(d))) {
            const unsigned char *t = target->d_name.name;
            target->d_name.name = d->d_name.name;
            d->d_name.name = t;
        } else {
            memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (unlikely(dname_external(d))) {
            memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
            target->d_name.name = d->d_name.name;
            d->d_name.name = d->d_iname;
        } else {
            unsigned long *a = reinterpret_cast<unsigned long *>(d->d_iname);
            unsigned long *b = reinterpret_cast<unsigned long *>(target->d_iname);
            for (unsigned i = 0; i < DNAME_INLINE_LEN / sizeof(long); i++) {
                unsigned long t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
        }
    }
    // Hash and length travel together as one 64-bit value.
    u64 t = d->d_name.hash_len;
    d->d_name.hash_len = target->d_name.hash_len;
    target->d_name.hash_len = t;
}

static void copy_name(dentry *d, dentry *target)
{
    // Noted before d_name is overwritten, and put only afterwards. The target keeps its name here,
    // so an external one gains a holder instead of changing owner.
    external_name *old = dname_external(d) ? external_name_of(d) : nullptr;
    if (unlikely(dname_external(target))) {
        atomic_inc(&external_name_of(target)->u.count);
        d->d_name = target->d_name;
    } else {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        d->d_name.name = d->d_iname;
        d->d_name.hash_len = target->d_name.hash_len;
    }
    if (old)
        external_name_put(old);
}

static bool dentry_lies_below(dentry *a, dentry *b)
{
    return a != b && dentry_ancestor(b, a) != nullptr;
}

// Gives d the parent and name of target; the caller holds rename_lock for writing. Without
// exchange target ends unhashed but keeps its own name and parent; with exchange it takes the
// former place of d.
static void dentry_move_locked(dentry *d, dentry *target, bool exchange)
{
    WARN_ON(!d->d_inode);
    if (WARN_ON(d == target))
        return;
    // Moving a dentry below itself would close a loop in the tree, and climbs to the root would
    // not end.
    BUG_ON(dentry_lies_below(d, target) || dentry_lies_below(target, d));
    dentry *old_parent = d->d_parent;
    inode *dir = nullptr;
    unsigned n = 0;
    if (unlikely(d_in_lookup(target))) {
        dir = target->d_parent->d_inode;
        n = start_dir_add(dir);
        __d_lookup_done(target);
    }
    // Both counts stay odd through the whole change, so a lock-free lookup cannot accept a mixture
    // of old and new parent, name and hash place.
    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);
    if (!d_unhashed(d))
        hash_unlink_rcu(&d->d_hash);
    if (!d_unhashed(target))
        hash_unlink_rcu(&target->d_hash);
    d->d_parent = target->d_parent;
    if (!exchange) {
        copy_name(d, target);
        target->d_hash.pprev = nullptr;
        // d now counts at its new parent and no longer at the old one. The caller needs its own
        // reference on the old parent, or that count would reach 0 here with nobody to release the
        // dentry. An exchange needs no such step, as each parent loses one child and gains one.
        dentry_get(d->d_parent);
        if (old_parent != d) {
            --old_parent->d_lockref.count;
            WARN_ON(!old_parent->d_lockref.count);
        }
    } else {
        target->d_parent = old_parent;
        swap_names(d, target);
        list_move(&target->d_child, &target->d_parent->d_subdirs);
        d_hash_add(target);
        dentry_update_parent_watched(target);
    }
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    d_hash_add(d);
    dentry_update_parent_watched(d);
    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);
    if (dir)
        end_dir_add(dir, n);
}

// Holding rename_lock for writing makes d_lookup, is_subdir and the path walks that overlap the
// move repeat themselves.
void d_move(dentry *d, dentry *target)
{
    write_seqlock(&rename_lock);
    dentry_move_locked(d, target, false);
    write_sequnlock(&rename_lock);
}

// Both sides need an inode and a named place to swap, hence the warnings about negative dentries
// and roots.
void dentry_exchange(dentry *d1, dentry *d2)
{
    write_seqlock(&rename_lock);
    WARN_ON(!d1->d_inode);
    WARN_ON(!d2->d_inode);
    WARN_ON(IS_ROOT(d1));
    WARN_ON(IS_ROOT(d2));
    dentry_move_locked(d1, d2, true);
    write_sequnlock(&rename_lock);
}

// Lets through at most ten warnings in five seconds.
static DEFINE_RATELIMIT_STATE(splice_loop_rs, 5 * HZ, 10);

// Joins an inode to the unhashed d. A directory should have a single dentry, so if it has one
// already, that one is moved to d's place and returned with a reference. Null means that d itself
// was used. An error pointer passed as in comes straight back; an inode reference is used up on
// success and failure alike.
dentry *d_splice_alias(inode *in, dentry *d)
{
    if (IS_ERR(in))
        return static_cast<dentry *>(static_cast<void *>(in));
    BUG_ON(!d_unhashed(d));
    if (!in)
        goto out;
    if (S_ISDIR(in->i_mode)) {
        dentry *alias = d_find_any_alias(in);
        if (alias) {
            write_seqlock(&rename_lock);
            // The directory found lies above the place where it was looked up, as when /a/b/c
            // turns out to be /a itself. Moving it would put it below itself.
            if (unlikely(dentry_ancestor(alias, d))) {
                write_sequnlock(&rename_lock);
                if (__ratelimit(&splice_loop_rs))
                    pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
                            reinterpret_cast<const char *>(d->d_name.name), in->i_sb->s_type->name,
                            in->i_sb->s_id);
                dput(alias);
                iput(in);
                return static_cast<dentry *>(ERR_PTR(-ELOOP));
            }
            if (!IS_ROOT(alias)) {
                // Keeps the old parent alive through the move. It is put only after rename_lock is
                // released, because that put may destroy it.
                dentry *old_parent = dentry_get(alias->d_parent);
                int err = 0;
                // Within one directory rename_lock is enough. Between directories the filesystem's
                // rename mutex and the old parent's inode lock are needed too. They are only
                // tried, since this task must not sleep with rename_lock held, and a failed try
                // gives -ESTALE.
                if (alias->d_parent == d->d_parent) {
                    dentry_move_locked(alias, d, false);
                } else if (mutex_trylock(&in->i_sb->s_vfs_rename_mutex)) {
                    if (inode_trylock_shared(alias->d_parent->d_inode)) {
                        // Saved because the move changes alias->d_parent, and the lock released
                        // has to be the one taken.
                        inode *pdir = alias->d_parent->d_inode;
                        dentry_move_locked(alias, d, false);
                        inode_unlock_shared(pdir);
                    } else {
                        err = -ESTALE;
                    }
                    mutex_unlock(&in->i_sb->s_vfs_rename_mutex);
                } else {
                    err = -ESTALE;
                }
                write_sequnlock(&rename_lock);
                if (err) {
                    dput(alias);
                    alias = static_cast<dentry *>(ERR_PTR(err));
                }
                dput(old_parent);
            } else {
                dentry_move_locked(alias, d, false);
                write_sequnlock(&rename_lock);
            }
            iput(in);
            return alias;
        }
    }
out:
    d_add_inner(d, in);
    return nullptr;
}

// Enters the inode under name, in the same directory as d but in place of d's own name. A dentry
// that already exists under that name wins, and the inode reference is then dropped. The caller
// keeps its reference on d.
dentry *d_add_ci(dentry *d, inode *in, qstr *name)
{
    dentry *found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(in);
        return found;
    }
    dentry *res;
    // While d is in lookup, other tasks may be looking up the second name as well, so its dentry
    // has to go through d_alloc_parallel too. It borrows d's wait queue.
    if (d_in_lookup(d)) {
        found = d_alloc_parallel(d->d_parent, name, d->d_wait);
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(in);
            return found;
        }
    } else {
        found = d_alloc(d->d_parent, name);
        if (!found) {
            iput(in);
            return static_cast<dentry *>(ERR_PTR(-ENOMEM));
        }
    }
    res = d_splice_alias(in, found);
    if (res) {
        // Another dentry was used or the call failed. If found is still in lookup, its waiters
        // have to be released before it is put.
        if (d_in_lookup(found))
            __d_lookup_done(found);
        dput(found);
        return res;
    }
    return found;
}

// Aliases and anonymous dentries.

dentry *d_find_any_alias(inode *in)
{
    if (hlist_empty(&in->i_dentry))
        return nullptr;
    dentry *alias = hlist_entry(in->i_dentry.first, dentry, d_alias);
    return dentry_get(alias);
}

// A directory's alias is returned even when unhashed; for other inodes an unhashed alias does not
// count.
dentry *d_find_alias(inode *in)
{
    if (S_ISDIR(in->i_mode))
        return d_find_any_alias(in);
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias) {
        if (!d_unhashed(alias))
            return dentry_get(alias);
    }
    return nullptr;
}

// Looks for an unhashed alias with the parent and name of d, hashes it again and returns it with a
// reference.
dentry *d_exact_alias(dentry *d, inode *in)
{
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias) {
        if (alias->d_name.hash != d->d_name.hash || alias->d_parent != d->d_parent)
            continue;
        if (!name_matches_locked(d->d_parent, alias, &d->d_name))
            continue;
        // Already hashed: adding it a second time would break the chain, so null is returned.
        if (!d_unhashed(alias))
            return nullptr;
        dentry_get(alias);
        d_hash_add(alias);
        return alias;
    }
    return nullptr;
}

// Dentries in use are not disturbed. The flag takes effect at their last put, where dentry_retain
// then refuses to cache them.
void d_mark_dontcache(inode *in)
{
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias) alias->d_flags |= DF_DONTCACHE;
    in->i_state |= ISTATE_DONTCACHE;
}

static dentry *dentry_attach_anon(dentry *d, inode *in, bool disconnected)
{
    // An alias may have appeared since d_obtain looked, because the allocation in between can
    // sleep. Then both d and the inode reference are given up in its favour.
    dentry *alias = d_find_any_alias(in);
    if (alias) {
        dput(d);
        iput(in);
        return alias;
    }
    u32 type_flags = dentry_type_flags_for_inode(in);
    if (disconnected)
        type_flags |= DF_DISCONNECTED;
    hlist_add_head(&d->d_alias, &in->i_dentry);
    write_seqcount_begin(&d->d_seq);
    d->d_inode = in;
    d->d_flags = (d->d_flags & ~(DF_TYPE | DF_FALLTHRU)) | type_flags;
    write_seqcount_end(&d->d_seq);
    // This root is chained through d_hash on s_roots, where dentry_shrink_for_umount finds it. A
    // disconnected one is not.
    if (!disconnected)
        hlist_add_head(&d->d_hash, &in->i_sb->s_roots);
    return d;
}

dentry *d_instantiate_anon(dentry *d, inode *in) { return dentry_attach_anon(d, in, true); }

// Uses up the inode reference on success and on failure. An existing alias is tried first, which
// saves the allocation; a null inode gives -ESTALE.
static dentry *d_obtain(inode *in, bool disconnected)
{
    if (!in)
        return static_cast<dentry *>(ERR_PTR(-ESTALE));
    if (IS_ERR(in))
        return static_cast<dentry *>(static_cast<void *>(in));
    dentry *res = d_find_any_alias(in);
    if (res) {
        iput(in);
        return res;
    }
    dentry *tmp = d_alloc_anon(in->i_sb);
    if (!tmp) {
        iput(in);
        return static_cast<dentry *>(ERR_PTR(-ENOMEM));
    }
    return dentry_attach_anon(tmp, in, disconnected);
}

dentry *d_obtain_alias(inode *in) { return d_obtain(in, true); }
dentry *d_obtain_root(inode *in) { return d_obtain(in, false); }

// If the caller is the sole holder, the dentry turns negative and keeps its hash place, so the
// next lookup learns that the name is gone. If others hold it, they keep the inode and only the
// name is unhashed.
void d_delete(dentry *d)
{
    if (d->d_lockref.count == 1) {
        d->d_flags &= ~DF_CANT_MOUNT;
        dentry_detach_inode(d);
    } else {
        __d_drop(d);
    }
}

// A dentry counts as lying within itself. The climb holds no lock, so it is repeated when a rename
// ran meanwhile.
bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return true;
    bool result;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        result = dentry_ancestor(old_dentry, new_dentry) != nullptr;
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return result;
}

// The LRU and dispose lists.

void dentry_lru_add(dentry *d)
{
    // DF_ON_LRU alone stands for the superblock's LRU; together with DF_ON_SHRINK_LIST it stands
    // for a dispose list that uses the same d_lru link. Both states count as unused, but only the
    // first takes part in the negative count.
    WARN_ON_ONCE(d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST));
    d->d_flags |= DF_ON_LRU;
    count_add(&dentry_count_unused, 1);
    if (d_is_negative(d))
        count_add(&dentry_count_negative, 1);
    WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// For dentries on the LRU itself, not on a dispose list. The counters are lowered by the state d
// has now, so this must run before anything else changes its inode.
void dentry_lru_del(dentry *d)
{
    WARN_ON_ONCE((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) != DF_ON_LRU);
    d->d_flags &= ~DF_ON_LRU;
    count_add(&dentry_count_unused, -1);
    if (d_is_negative(d))
        count_add(&dentry_count_negative, -1);
    WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void dentry_shrink_list_add(dentry *d, list_head *list)
{
    WARN_ON_ONCE(d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST));
    d->d_flags |= DF_ON_LRU | DF_ON_SHRINK_LIST;
    count_add(&dentry_count_unused, 1);
    list_add(&d->d_lru, list);
}

// Lowers the unused count only, since the negative count was already settled when the dentry came
// onto the dispose list.
void dentry_shrink_list_del(dentry *d)
{
    WARN_ON_ONCE((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) != (DF_ON_LRU | DF_ON_SHRINK_LIST));
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DF_ON_LRU | DF_ON_SHRINK_LIST);
    count_add(&dentry_count_unused, -1);
}

// LRU entries that a scan moves to a dispose list stay counted as unused.
static void dentry_lru_isolate_to(list_lru_list *lru, dentry *d, list_head *dispose)
{
    d->d_flags |= DF_ON_SHRINK_LIST;
    if (d_is_negative(d))
        count_add(&dentry_count_negative, -1);
    list_lru_isolate_move(lru, &d->d_lru, dispose);
}

// Runs inside an LRU walk for a dentry that is in use again, hence the list_lru_isolate call in
// place of list_lru_del.
static void dentry_lru_isolate_drop(list_lru_list *lru, dentry *d)
{
    d->d_flags &= ~DF_ON_LRU;
    count_add(&dentry_count_unused, -1);
    if (d_is_negative(d))
        count_add(&dentry_count_negative, -1);
    list_lru_isolate(lru, &d->d_lru);
}

// Gives up one reference without destroying anything: at 0 the dentry is queued on list. One that
// sits on a dispose list already is left to the owner of that list, who will see the lowered
// count.
void dentry_unref_to_list(dentry *d, list_head *list)
{
    if (d->d_flags & DF_ON_SHRINK_LIST) {
        d->d_lockref.count--;
        return;
    }
    // d_lru can link into one list at a time, so the dentry leaves the LRU first.
    if (d->d_flags & DF_ON_LRU)
        dentry_lru_del(d);
    if (!--d->d_lockref.count)
        dentry_shrink_list_add(d, list);
}

// Like dput, but a dentry that is not worth caching is queued for dentry_dispose_list instead of
// being destroyed here.
void dentry_put_to_list(dentry *d, list_head *list)
{
    if (!dput_last_reference(d))
        return;
    if (dentry_retain(d)) {
        dentry_keep_cached(d);
        return;
    }
    dentry_unref_to_list(d, list);
}

// Destroys what is still unreferenced on the list until it is empty. A parent that loses its last
// reference joins the same list, so a deep chain is worked off in this loop and not by recursion.
void dentry_dispose_list(list_head *list)
{
    while (!list_empty(list)) {
        dentry *d = list_last_entry(list, dentry, d_lru);
        // A positive count means that someone took the dentry again, and it merely leaves the
        // list. A negative one means that it was killed while listed; with DF_MAY_FREE set, its
        // record is freed here.
        if (d->d_lockref.count) {
            bool can_free = d->d_lockref.count < 0 && (d->d_flags & DF_MAY_FREE);
            dentry_shrink_list_del(d);
            if (can_free)
                dentry_release_record(d);
            continue;
        }
        dentry_shrink_list_del(d);
        dentry *parent = d->d_parent;
        // The parent is at most queued, not destroyed, so it still exists when dentry_destroy
        // takes d out of its children.
        if (parent != d)
            dentry_unref_to_list(parent, list);
        dentry_destroy(d);
    }
}

static list_lru_walk_result dentry_lru_isolate_cb(list_head *item, list_lru_list *lru, spinlock_t *, void *arg)
{
    dentry *d = container_of(item, dentry, d_lru);
    // Lookups take references without touching the LRU, so dentries in use turn up here and are
    // removed now.
    if (d->d_lockref.count) {
        dentry_lru_isolate_drop(lru, d);
        return list_lru_walk_removed;
    }
    // Used again since it came onto the list: the mark is cleared and the dentry gets one more
    // round.
    if (d->d_flags & DF_REFERENCED) {
        d->d_flags &= ~DF_REFERENCED;
        return list_lru_walk_rotate;
    }
    dentry_lru_isolate_to(lru, d, static_cast<list_head *>(arg));
    return list_lru_walk_removed;
}

// The scan only moves candidates to a local list; they are destroyed after the walk has ended.
long dentry_prune_sb_lru(super_block *sb, shrink_control *sc)
{
    LIST_HEAD(dispose);
    unsigned long nr = sc->nr_to_scan;
    long freed = (long)list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate_cb, &dispose,
                                         &nr);
    dentry_dispose_list(&dispose);
    return freed;
}

// Ignores reference counts and the referenced mark. Dentries in use are sorted out by
// dentry_dispose_list, which just takes them off.
static list_lru_walk_result dentry_lru_isolate_all_cb(list_head *item, list_lru_list *lru, spinlock_t *, void *arg)
{
    dentry *d = container_of(item, dentry, d_lru);
    dentry_lru_isolate_to(lru, d, static_cast<list_head *>(arg));
    return list_lru_walk_removed;
}

void shrink_dcache_sb(super_block *sb)
{
    do {
        LIST_HEAD(dispose);
        // Works in batches of up to 1024, so disposal runs between the walks, until the LRU is
        // empty.
        unsigned long nr = 1024;
        list_lru_walk_one(&sb->s_dentry_lru, 0, nullptr, dentry_lru_isolate_all_cb, &dispose, &nr);
        dentry_dispose_list(&dispose);
    } while (list_lru_count_one(&sb->s_dentry_lru, 0, nullptr) > 0);
}

// Subtree walk.

void dentry_tree_walk(dentry *parent, void *data, dentry_walk_result (*enter)(void *data, dentry *d))
{
    // enter sees a dentry before its children. It may continue, skip the subtree, quit, or
    // continue while forbidding a second pass. A rename can cause that second pass from the top,
    // so an enter that does not forbid it must bear being called twice for the same dentry.
    unsigned seq = 0;
    bool retry = true;
again:
    read_seqbegin_or_lock(&rename_lock, &seq);
    dentry *this_parent = parent;
    dentry_walk_result ret = enter(data, this_parent);
    switch (ret) {
    case dentry_walk_continue:
        break;
    case dentry_walk_quit:
    case dentry_walk_skip:
        goto out_unlock;
    case dentry_walk_noretry:
        retry = false;
        break;
    }
repeat:
    {
        list_head *next = this_parent->d_subdirs.next;
    resume:
        while (next != &this_parent->d_subdirs) {
            list_head *tmp = next;
            dentry *d = list_entry(tmp, dentry, d_child);
            next = tmp->next;
            if (unlikely(d->d_flags & DF_CURSOR))
                continue;
            ret = enter(data, d);
            switch (ret) {
            case dentry_walk_continue:
                break;
            case dentry_walk_quit:
                goto out_unlock;
            case dentry_walk_noretry:
                retry = false;
                break;
            case dentry_walk_skip:
                continue;
            }
            // Goes down without a stack. The way back relies on d_parent, which is why a rename
            // during the walk makes the position worthless.
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                goto repeat;
            }
        }
        // Ascend, continuing after the child; killed siblings are skipped.
        rcu_read_lock();
        while (this_parent != parent) {
            dentry *child = this_parent;
            this_parent = child->d_parent;
            // Still usable if the child was killed meanwhile, since dentry_destroy keeps that
            // pointer. The killed siblings it may lead to are skipped below.
            next = child->d_child.next;
            if (need_seqretry(&rename_lock, seq))
                goto rename_retry;
            while (next != &this_parent->d_subdirs &&
                   (list_entry(next, dentry, d_child)->d_flags & DF_KILLED))
                next = next->next;
            rcu_read_unlock();
            goto resume;
        }
        if (need_seqretry(&rename_lock, seq))
            goto rename_retry;
        rcu_read_unlock();
    }
out_unlock:
    done_seqretry(&rename_lock, seq);
    return;

rename_retry:
    rcu_read_unlock();
    done_seqretry(&rename_lock, seq);
    // After dentry_walk_noretry an incomplete walk is accepted; shrink_dcache_parent, for one,
    // walks again by itself.
    if (!retry)
        return;
    BUG_ON(seq & 1);
    // An odd value makes read_seqbegin_or_lock take rename_lock, so the second pass cannot be
    // interrupted by a rename.
    seq = 1;
    goto again;
}

// Shared by the two kinds of pass in shrink_dcache_parent. found counts the dentries collected and
// those met on dispose lists; when it stays 0, nothing is left to remove.
struct shrink_parent_state {
    dentry *start;
    list_head dispose;
    long found;
    dentry *victim;
    bool want_victim; // the second pass: an unreferenced dentry on another list
};

static dentry_walk_result shrink_collect(void *arg, dentry *d)
{
    auto *data = static_cast<shrink_parent_state *>(arg);
    // The starting dentry itself is not collected, only what lies below it.
    if (data->start == d)
        return dentry_walk_continue;
    if (d->d_flags & DF_ON_SHRINK_LIST) {
        if (data->want_victim && !d->d_lockref.count) {
            data->victim = d;
            return dentry_walk_quit;
        }
        data->found++;
    } else {
        // Leaves the LRU even when it is in use; its last put will add it again if it is worth
        // keeping.
        if (d->d_flags & DF_ON_LRU)
            dentry_lru_del(d);
        if (!d->d_lockref.count) {
            dentry_shrink_list_add(d, &data->dispose);
            data->found++;
        }
    }
    // One collected dentry is enough progress: the walk stops if the processor is wanted, or goes
    // on but is not repeated after a rename. The caller disposes of the batch and walks again.
    if (!list_empty(&data->dispose))
        return need_resched() ? dentry_walk_quit : dentry_walk_noretry;
    return dentry_walk_continue;
}

// Removes the unreferenced dentries below parent, but not parent itself. A child's reference keeps
// its own parent from being collected, so the tree goes from the leaves up: disposing of a child
// can release its parent into the same list.
void shrink_dcache_parent(dentry *parent)
{
    for (;;) {
        shrink_parent_state data;
        data.start = parent;
        INIT_LIST_HEAD(&data.dispose);
        data.found = 0;
        data.victim = nullptr;
        data.want_victim = false;
        dentry_tree_walk(parent, &data, shrink_collect);
        if (!list_empty(&data.dispose)) {
            dentry_dispose_list(&data.dispose);
            continue;
        }
        cond_resched();
        if (!data.found)
            break;
        // What is left sits on dispose lists owned by others, who may be held up in a
        // cond_resched. Taking one such dentry over gets on without waiting for them.
        data.want_victim = true;
        dentry_tree_walk(parent, &data, shrink_collect);
        if (data.victim && !data.victim->d_lockref.count) {
            dentry *v = data.victim;
            // Take it off the other owner's list; the owner never sees it again.
            dentry_shrink_list_del(v);
            dentry *p = v->d_parent;
            // The parent's reference is settled before v is destroyed, in the same order as in
            // dentry_dispose_list.
            if (p != v)
                dentry_unref_to_list(p, &data.dispose);
            dentry_destroy(v);
        }
        if (!list_empty(&data.dispose))
            dentry_dispose_list(&data.dispose);
    }
}

static dentry_walk_result find_submount(void *arg, dentry *d)
{
    if (d_mountpoint(d)) {
        // The reference keeps the mountpoint alive between the end of the walk and
        // mounts_detach_at.
        dentry_get(d);
        *static_cast<dentry **>(arg) = d;
        return dentry_walk_quit;
    }
    return dentry_walk_continue;
}

void d_invalidate(dentry *d)
{
    if (d_unhashed(d))
        return;
    // Unhashed first, so that no new lookup enters the subtree while it is taken apart. A negative
    // dentry has nothing below it and is finished here.
    __d_drop(d);
    if (!d->d_inode)
        return;
    shrink_dcache_parent(d);
    bool detached = false;
    // Handles one mountpoint per walk, since detaching happens outside the walk. Once none is
    // left, the subtree is shrunk again, as the detached mounts may have released dentries in it.
    for (;;) {
        dentry *victim = nullptr;
        dentry_tree_walk(d, &victim, find_submount);
        if (!victim) {
            if (detached)
                shrink_dcache_parent(d);
            return;
        }
        mounts_detach_at(victim);
        dput(victim);
        detached = true;
    }
}

static dentry_walk_result genocide_one(void *arg, dentry *d)
{
    dentry *root = static_cast<dentry *>(arg);
    if (d != root) {
        if (d_unhashed(d) || !d->d_inode)
            return dentry_walk_skip;
        // The mark keeps a repeated walk from dropping the same reference twice.
        if (!(d->d_flags & DF_GENOCIDE)) {
            d->d_flags |= DF_GENOCIDE;
            d->d_lockref.count--;
        }
    }
    return dentry_walk_continue;
}

// Takes one reference from the hashed dentries with an inode below root and leaves out the
// subtrees of others. Nothing is freed here, even when a count falls to 0.
void d_genocide(dentry *root) { dentry_tree_walk(root, root, genocide_one); }

void d_prune_aliases(inode *in)
{
restart:
    dentry *d;
    hlist_for_each_entry(d, &in->i_dentry, d_alias) {
        if (!d->d_lockref.count) {
            dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
            dentry_destroy(d);
            dput(parent);
            // d has left the alias list and its record may be gone, and the calls above may sleep,
            // so the walk starts again from the head.
            goto restart;
        }
    }
}

struct submount_check {
    const path *p;
    int result;
};

static dentry_walk_result path_check_mount(void *arg, dentry *d)
{
    auto *info = static_cast<submount_check *>(arg);
    // The flag says only that something is mounted on this dentry, perhaps seen through another
    // mount; the second test asks about the mount in question.
    if (d_mountpoint(d) && mount_is_mounted_here(info->p->mnt, d)) {
        info->result = 1;
        return dentry_walk_quit;
    }
    return dentry_walk_continue;
}

// Returns 1 or 0. The walk visits parent->dentry as well, so a mount directly on it counts.
int path_has_submounts(const path *parent)
{
    submount_check data = {parent, 0};
    dentry_tree_walk(parent->dentry, &data, path_check_mount);
    return data.result;
}

// Returns 0, -EBUSY if d is a mountpoint already, or -ENOENT if d is unlinked or an ancestor below
// the root is unhashed. Holding rename_lock for writing settles the race with d_invalidate: either
// the unhashed ancestor is seen here, or the walk there repeats and finds the new flag.
int dentry_set_mounted(dentry *d)
{
    int ret = -ENOENT;
    write_seqlock(&rename_lock);
    for (dentry *p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
        if (unlikely(d_unhashed(p)))
            goto out;
    }
    if (!d_unlinked(d)) {
        ret = -EBUSY;
        if (!d_mountpoint(d)) {
            d->d_flags |= DF_MOUNTED;
            ret = 0;
        }
    }
out:
    write_sequnlock(&rename_lock);
    return ret;
}

static dentry_walk_result umount_check(void *arg, dentry *d)
{
    dentry *root = static_cast<dentry *>(arg);
    // Only leaves are reported: a dentry with children is held by them, and the culprit is further
    // down.
    if (!list_empty(&d->d_subdirs))
        return dentry_walk_continue;
    // This is the reference that do_one_tree gives up at the end.
    if (d == root && d->d_lockref.count == 1)
        return dentry_walk_continue;
    super_block *sb = d->d_sb;
    pr_err("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", static_cast<void *>(d),
           d->d_inode ? d->d_inode->i_ino : 0ul, static_cast<void *>(d), d->d_lockref.count, sb->s_type->name,
           sb->s_id);
    WARN_ON(1);
    return dentry_walk_continue;
}

// The check runs after the shrink, so a leaf that is still there has a holder and is worth a
// report.
static void do_one_tree(dentry *d)
{
    shrink_dcache_parent(d);
    dentry_tree_walk(d, d, umount_check);
    // Unhashing makes the following dput destroy the dentry instead of caching it, and it takes a
    // secondary root off s_roots.
    d_drop(d);
    dput(d);
}

void dentry_shrink_for_umount(super_block *sb)
{
    // If the lock can be had for reading, nobody holds it for writing and the caller broke the
    // rule; the lock is given back at once.
    WARN(down_read_trylock(&sb->s_umount) ? (up_read(&sb->s_umount), true) : false,
         "s_umount should've been locked");
    dentry *d = sb->s_root;
    sb->s_root = nullptr;
    do_one_tree(d);
    // Ends because do_one_tree unhashes the first entry on each turn. The reference taken here is
    // the one it puts.
    while (!hlist_empty(&sb->s_roots)) {
        d = dentry_get(hlist_entry(sb->s_roots.first, dentry, d_hash));
        do_one_tree(d);
    }
}

// Start-up.

static int dhash_entries_setup(char *str)
{
    // Base 0 accepts decimal, 0x and leading-zero octal numbers.
    if (str)
        dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
boot_option("dhash_entries=", dhash_entries_setup);

static int ihash_entries_setup(char *str)
{
    if (str)
        ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
boot_option("ihash_entries=", ihash_entries_setup);

// Both size options are read here, so they have to be parsed before this runs.
void __init dentry_inode_hash_early_init()
{
    for (auto &h : in_lookup_hashtable)
        INIT_HLIST_HEAD(&h);
    dentry_hashtable = static_cast<hlist_head *>(large_hash_table_alloc(
        "Dentry cache", sizeof(hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &d_hash_shift, nullptr, 0, 0));
    // Has to follow the allocation, which sets the shift: 20 gives 11.
    d_hash_down = 31 - d_hash_shift;
    inode_hash_early_init(ihash_entries);
}

// The name and dentry caches come first, as the code above uses both pointers without a test.
// SLAB_PANIC stops the system when one cannot be made, so the results are not checked.
void __init vfs_object_caches_init()
{
    names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
                                              PATH_MAX, nullptr);
    // Only the inline name is declared as open to copies to and from user space, not the rest of
    // the record.
    dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(dentry), 8,
                                              SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
                                              __builtin_offsetof(dentry, d_iname), DNAME_INLINE_LEN, nullptr);
    inode_cache_init();
    files_caches_init();
    mnt_init();
    bdev_pseudo_fs_init();
    chrdev_registry_init();
}
