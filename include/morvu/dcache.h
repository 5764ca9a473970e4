// The dentry cache: every name resolved in a directory (or found missing)
// is a dentry, hashed by parent and name, cached on its super block's LRU
// once unused. Lock-free readers validate what they read with the dentry's
// sequence count and rename_lock; records are freed after a grace period.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/vfs_seqlock.h>

// Defines the record that ties a name in a directory to an inode, or to none when the name is
// known to be missing. A lookup compares parent and hash-and-length word first and the name's
// bytes after that; the result is held by a count in d_lockref and given back with dput. Type and
// state live in d_flags, which the small queries at the end decode. Several fields share storage,
// so the dentry's state decides which of them may be touched.
struct inode;
struct super_block;
struct path;
struct mount;
struct wait_queue;
struct dentry;

// Name record: length and hash form one 64-bit word compared in one step.
struct qstr {
    // Equal words do not prove equal names, since hashes collide, so the bytes must still be
    // compared. Unequal words rule a match out, provided both hashes were made the same way.
    union {
        struct {
            u32 len;
            u32 hash;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};

// The hash-and-length word as the record lays it out (length first).
constexpr u64 hashlen_create(u32 hash, u32 len)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The first field is the high half here: hash 0x12345678 and length 5 give 0x0000000512345678,
    // the same value that hash_len reads.
    return ((u64)len << 32) | hash;
#else
    // The first field is the low half here: hash 0x12345678 and length 5 give 0x1234567800000005.
    // The widening has to come before the shift, as shifting a 32-bit value by 32 is undefined.
    return ((u64)hash << 32) | len;
#endif
}
constexpr u32 hashlen_hash(u64 hl)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (u32)hl;
#else
    return (u32)(hl >> 32);
#endif
}
constexpr u32 hashlen_len(u64 hl)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (u32)(hl >> 32);
#else
    return (u32)hl;
#endif
}
// Leaves the hash at 0, so a name made this way must be hashed before it can be used to find a
// dentry.
#define QSTR_INIT(n, l) qstr{{{(u32)(l), 0}}, reinterpret_cast<const unsigned char *>(n)}

extern const qstr slash_name;
extern const qstr empty_name;
extern const qstr dotdot_name;

// Room for a name of 39 bytes and its NUL; anything longer needs an external_name record.
constexpr unsigned DNAME_INLINE_LEN = 40;

// Dentry flags.
constexpr u32 DF_OP_HASH = 0x00000001;
constexpr u32 DF_OP_COMPARE = 0x00000002;
constexpr u32 DF_OP_REVALIDATE = 0x00000004;
constexpr u32 DF_OP_DELETE = 0x00000008;
constexpr u32 DF_OP_PRUNE = 0x00000010;
constexpr u32 DF_DISCONNECTED = 0x00000020;
constexpr u32 DF_REFERENCED = 0x00000040;
constexpr u32 DF_DONTCACHE = 0x00000080;
constexpr u32 DF_CANT_MOUNT = 0x00000100;
constexpr u32 DF_GENOCIDE = 0x00000200;
constexpr u32 DF_ON_SHRINK_LIST = 0x00000400;
constexpr u32 DF_OP_WEAK_REVALIDATE = 0x00000800;
constexpr u32 DF_PARENT_WATCHED = 0x00004000;
constexpr u32 DF_KILLED = 0x00008000;
constexpr u32 DF_MOUNTED = 0x00010000;
constexpr u32 DF_NEED_AUTOMOUNT = 0x00020000;
constexpr u32 DF_MANAGE_TRANSIT = 0x00040000;
// One test against this mask (0x00070000) tells whether a dentry needs any of the three kinds of
// special handling.
constexpr u32 DF_MANAGED = DF_MOUNTED | DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT;
constexpr u32 DF_ON_LRU = 0x00080000;
// The types are values of a three-bit field, not separate flags, so mask first and compare the
// whole field. Testing just the bit of DTYPE_REGULAR (0x00400000) would also accept DTYPE_SPECIAL
// (0x00500000) and DTYPE_SYMLINK (0x00600000).
constexpr u32 DF_TYPE = 0x00700000;
// Being 0, this is also what a dentry reads as before a type has been set.
constexpr u32 DTYPE_MISS = 0x00000000;
constexpr u32 DTYPE_DIRECTORY = 0x00200000;
constexpr u32 DTYPE_AUTODIR = 0x00300000;
constexpr u32 DTYPE_REGULAR = 0x00400000;
constexpr u32 DTYPE_SPECIAL = 0x00500000;
constexpr u32 DTYPE_SYMLINK = 0x00600000;
constexpr u32 DF_MAY_FREE = 0x00800000;
constexpr u32 DF_FALLTHRU = 0x01000000;
constexpr u32 DF_OP_REAL = 0x04000000;
constexpr u32 DF_IN_LOOKUP = 0x10000000;
constexpr u32 DF_CURSOR = 0x20000000;
constexpr u32 DF_NORCU = 0x40000000;

struct dentry_operations {
    int (*d_revalidate)(dentry *d, unsigned int flags) = nullptr;
    int (*d_weak_revalidate)(dentry *d, unsigned int flags) = nullptr;
    int (*d_hash)(const dentry *parent, qstr *name) = nullptr;
    int (*d_compare)(const dentry *d, unsigned int len, const char *str, const qstr *name) = nullptr;
    int (*d_delete)(const dentry *d) = nullptr;
    int (*d_init)(dentry *d) = nullptr;
    void (*d_release)(dentry *d) = nullptr;
    void (*d_prune)(dentry *d) = nullptr;
    void (*d_iput)(dentry *d, inode *in) = nullptr;
    char *(*d_dname)(dentry *d, char *buf, int buflen) = nullptr;
    mount *(*d_automount)(path *p) = nullptr;
    int (*d_manage)(const path *p, bool rcu) = nullptr;
    dentry *(*d_real)(dentry *d, const inode *in) = nullptr;
};

struct dentry {
    u32 d_flags;
    seqcount_t d_seq;
    hlist_node d_hash;
    // A root points to itself instead of holding null, so a walk towards the root ends at IS_ROOT,
    // not at a null pointer.
    dentry *d_parent;
    qstr d_name;
    inode *d_inode;
    unsigned char d_iname[DNAME_INLINE_LEN];
    lockref d_lockref;
    const dentry_operations *d_op;
    super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    // A dentry in lookup has no usable d_lru, so it must not be put on the LRU or a shrink list
    // before the lookup has ended and the node is set up again.
    union {
        list_head d_lru;
        wait_queue *d_wait; // while DF_IN_LOOKUP
    };
    list_head d_child;
    list_head d_subdirs;
    // The three uses follow each other in a dentry's life. It must be off the lookup hash before
    // it joins an inode's aliases, and off the aliases before d_rcu is queued, or the list's links
    // are overwritten.
    union {
        hlist_node d_alias;
        hlist_node d_in_lookup_hash; // while DF_IN_LOOKUP
        rcu_callback_node d_rcu;     // while waiting to be freed
    };
};
#if __SIZEOF_POINTER__ == 4
// Checked only for 4-byte pointers, because the many pointer members change the size on 64-bit
// targets.
static_assert(sizeof(dentry) == 136, "the dentry cache's objects are 136 bytes");
// Some 32-bit ABIs align a u64 member to only 4 bytes, so the position is checked, not assumed.
static_assert(__builtin_offsetof(dentry, d_name) % 8 == 0, "the hash-and-length word is 8-byte aligned");
#endif

// External name record: count, then bytes and NUL (the count's word and the
// next doubles as the callback node when the record is freed).
struct external_name {
    // The two can share storage because the count has no further use once the last user is gone,
    // and only then is the callback queued.
    union {
        atomic_t count;
        rcu_callback_node head;
    } u;
    // An allocation needs the offset of name plus the length plus 1 for the NUL.
    unsigned char name[];
};

// While name.name points into inline_name, a plain copy of this record would still refer to the
// first one's bytes. Pass it by address, and pair each take with a release.
struct name_snapshot {
    qstr name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};

// Counters of the fs.dentry-state sysctl.
extern long dentry_count_total;
extern long dentry_count_unused;
extern long dentry_count_negative;
struct dentry_state_record {
    // The order of the members is the order of the numbers in fs.dentry-state, so moving one
    // changes what its readers see.
    unsigned long nr_dentry, nr_unused, age_limit, want_pages, nr_negative, dummy;
};
extern dentry_state_record dentry_state;
void dentry_state_refresh();
struct sysctl_entry;
// fs.dentry-state: the counters copied in, then shown.
int dentry_state_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

extern seqlock_t rename_lock;

// Allocation and naming.
dentry *dentry_alloc(super_block *sb, const qstr *name);
dentry *d_alloc(dentry *parent, const qstr *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_anon(super_block *sb);
dentry *dentry_alloc_cursor(dentry *parent);
dentry *dentry_alloc_pseudo(super_block *sb, const qstr *name);
void d_set_d_op(dentry *d, const dentry_operations *op);
void d_set_fallthru(dentry *d);

// Lookup.
dentry *dentry_lookup_lockless(const dentry *parent, const qstr *name, unsigned *seqp);
dentry *dentry_lookup_locked(const dentry *parent, const qstr *name);
dentry *d_lookup(const dentry *parent, const qstr *name);
dentry *d_hash_and_lookup(dentry *dir, qstr *name);

void d_rehash(dentry *d);
void d_drop(dentry *d);
void __d_drop(dentry *d);

inline dentry *dentry_get(dentry *d)
{
    // Null passes straight through, so a failed lookup's result can be handed in unchecked; a
    // non-null result needs its own dput.
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}
void dput(dentry *d);
// dput's common drop, not the last reference, in line; the call otherwise.
inline void dput_inline(dentry *d)
{
    if (likely(d) && likely(d->d_lockref.count > 1)) {
        d->d_lockref.count--;
        return;
    }
    dput(d);
}
dentry *dget_parent(dentry *d);
void take_dentry_name_snapshot(name_snapshot *snap, dentry *d);
void release_dentry_name_snapshot(name_snapshot *snap);

// Instantiation, parallel lookup and moves.
void d_instantiate(dentry *d, inode *in);
void d_instantiate_new(dentry *d, inode *in);
void d_add(dentry *d, inode *in);
dentry *d_splice_alias(inode *in, dentry *d);
dentry *d_add_ci(dentry *d, inode *in, qstr *name);
dentry *d_obtain_alias(inode *in);
dentry *d_obtain_root(inode *in);
dentry *d_instantiate_anon(dentry *d, inode *in);
dentry *d_find_any_alias(inode *in);
dentry *d_find_alias(inode *in);
dentry *d_exact_alias(dentry *d, inode *in);
void d_mark_dontcache(inode *in);
dentry *d_make_root(inode *root_inode);
void d_tmpfile(dentry *d, inode *in);
dentry *d_alloc_parallel(dentry *parent, const qstr *name, wait_queue *wq);
void __d_lookup_done(dentry *d);
void d_move(dentry *d, dentry *target);
void dentry_exchange(dentry *d1, dentry *d2);
void d_delete(dentry *d);
dentry *dentry_ancestor(dentry *p1, dentry *p2);
bool is_subdir(dentry *new_dentry, dentry *old_dentry);
u32 dentry_type_flags_for_inode(inode *in);

// Reclaim and pruning.
void dentry_lru_add(dentry *d);
void dentry_lru_del(dentry *d);
void dentry_shrink_list_add(dentry *d, list_head *list);
void dentry_shrink_list_del(dentry *d);
void dentry_unref_to_list(dentry *d, list_head *list);
void dentry_put_to_list(dentry *d, list_head *list);
void dentry_dispose_list(list_head *list);
struct shrink_control;
long dentry_prune_sb_lru(super_block *sb, shrink_control *sc);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
void d_invalidate(dentry *d);
void d_genocide(dentry *root);
void d_prune_aliases(inode *in);
int path_has_submounts(const path *parent);
int dentry_set_mounted(dentry *d);
void dentry_shrink_for_umount(super_block *sb);

// The enter callback of dentry_tree_walk answers with one of these, which only steers the walk;
// anything the callback finds out has to be kept in data.
enum dentry_walk_result : int {
    dentry_walk_continue = 0,
    dentry_walk_quit = 1,
    dentry_walk_noretry = 2,
    dentry_walk_skip = 3,
};
void dentry_tree_walk(dentry *parent, void *data, dentry_walk_result (*enter)(void *data, dentry *d));

// Start-up.
void dentry_inode_hash_early_init();
void vfs_object_caches_init();

// Queries on the flags.
inline bool d_unhashed(const dentry *d) { return hlist_unhashed(&d->d_hash); }
// A root may be unhashed without having been deleted, so being its own parent rules it out.
inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && d->d_parent != d; }
inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
inline bool d_mountpoint(const dentry *d) { return d->d_flags & DF_MOUNTED; }
// Loaded once, since lock-free readers may race with a change of type; the comparison then works
// on a single value.
inline u32 __d_entry_type(const dentry *d) { return READ_ONCE(d->d_flags) & DF_TYPE; }
inline bool d_is_miss(const dentry *d) { return __d_entry_type(d) == DTYPE_MISS; }
inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == DTYPE_DIRECTORY; }
inline bool d_is_autodir(const dentry *d) { return __d_entry_type(d) == DTYPE_AUTODIR; }
// Automount directories count as directories but cannot be looked up in, so use d_can_lookup
// before searching one.
inline bool d_is_dir(const dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == DTYPE_SYMLINK; }
inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == DTYPE_REGULAR; }
inline bool d_is_special(const dentry *d) { return __d_entry_type(d) == DTYPE_SPECIAL; }
// Goes by the type bits, whereas d_really_is_negative goes by the inode pointer. These are
// separate fields, so a reader without the lock may see one change before the other.
inline bool d_is_negative(const dentry *d) { return d_is_miss(d); }
inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
// While this holds, d_wait and d_in_lookup_hash are the live members of the two unions, not d_lru
// and d_alias.
inline bool d_in_lookup(const dentry *d) { return d->d_flags & DF_IN_LOOKUP; }
inline bool d_really_is_negative(const dentry *d) { return d->d_inode == nullptr; }
inline bool d_really_is_positive(const dentry *d) { return d->d_inode != nullptr; }
inline inode *d_inode(const dentry *d) { return d->d_inode; }
// For readers without the lock: the inode may go away between two loads, so keep the returned
// pointer, test it for null and do not read the field again.
inline inode *d_inode_rcu(const dentry *d) { return READ_ONCE(d->d_inode); }
inline inode *d_backing_inode(const dentry *d) { return d->d_inode; }
inline unsigned d_count(const dentry *d) { return (unsigned)d->d_lockref.count; }
// When true, the bytes belong to an external_name record that other holders may share, so they
// must not be changed in place.
inline bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }
inline bool cant_mount(const dentry *d) { return d->d_flags & DF_CANT_MOUNT; }
inline void dont_mount(dentry *d) { d->d_flags |= DF_CANT_MOUNT; }
