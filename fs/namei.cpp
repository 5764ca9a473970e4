// Path names: component hashing, name records, and the path walk from a
// root, the working directory or a caller's directory through the dentry
// cache, mounts, automount points and symbolic links. The first pass runs
// lock-free; the locked pass holds counted references on its current path,
// its links and a grabbed root.
#include <morvu/namei.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/wait.h>
#include <morvu/file_table.h>
#include <morvu/file_open.h>
#include <morvu/fsnotify.h>
#include <morvu/delayed_call.h>
#include <morvu/cred.h>
#include "namei_passes.h"
#include "dcache_lookup.h"
#include "file_alloc.h"
#include "filename_copy.h"
#include "open_sequence.h"
#include "open_access.h"

static constexpr u32 name_hash_step(u32 h, unsigned char c) { return (h + ((u32)c << 4) + (c >> 4)) * 11; }
static inline u32 name_hash_end(u32 h) { return h * 0x61C88647u; }

u32 full_name_hash(const void *salt, const char *name, unsigned len)
{
    u32 h = (u32)(uintptr_t)salt;
    while (len--)
        h = name_hash_step(h, (unsigned char)*name++);
    return name_hash_end(h);
}

u64 hashlen_string(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    u32 len = 0;
    for (unsigned char c; (c = (unsigned char)name[len]) != 0; len++)
        h = name_hash_step(h, c);
    return ((u64)len << 32) | name_hash_end(h);
}

// Each byte's share of a hash step, negative for the two bytes that end a
// component: one load and one test per byte of the walk's names.
struct hash_step_table {
    s16 add[256];
    constexpr hash_step_table() : add()
    {
        for (unsigned c = 0; c < 256; c++)
            add[c] = c == 0 || c == '/' ? (s16)-1 : (s16)((c << 4) + (c >> 4));
    }
};
static constexpr hash_step_table hash_steps;

// One component up to the next '/' or the end.
static u64 hash_component(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    for (s32 t; (t = hash_steps.add[*p]) >= 0; p++)
        h = (h + (u32)t) * 11;
    u32 len = (u32)(p - reinterpret_cast<const unsigned char *>(name));
    return ((u64)len << 32) | name_hash_end(h);
}

// Name records.

static filename *filename_alloc_buffer() { return static_cast<filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }

noinline filename *filename_from_user_rest(filename *result, const char __user *uptr, long len, unsigned flags,
                                           int *empty)
{
    if (unlikely(len < 0)) {
        kmem_cache_free(names_cachep, result);
        return ERR_PTR<filename>((int)len);
    }
    if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
        // Too long for the inline text: the whole buffer becomes the text.
        char *kname = reinterpret_cast<char *>(result);
        result = static_cast<filename *>(kzalloc(__builtin_offsetof(filename, iname) + 1, GFP_KERNEL));
        if (!result) {
            kmem_cache_free(names_cachep, kname);
            return ERR_PTR<filename>(-ENOMEM);
        }
        result->name = kname;
        len = strncpy_from_user_object(names_cachep, kname, kname, uptr, PATH_MAX);
        if (unlikely(len < 0)) {
            kmem_cache_free(names_cachep, kname);
            kfree(result);
            return ERR_PTR<filename>((int)len);
        }
        if (unlikely(len == PATH_MAX)) {
            kmem_cache_free(names_cachep, kname);
            kfree(result);
            return ERR_PTR<filename>(-ENAMETOOLONG);
        }
    }
    result->refcnt = 1;
    if (unlikely(!len)) {
        if (empty)
            *empty = 1;
        if (!(flags & walk_empty)) {
            filename_put(result);
            return ERR_PTR<filename>(-ENOENT);
        }
    }
    result->uptr = uptr;
    result->aname = nullptr;
    return result;
}

filename *filename_from_user_flags(const char __user *uptr, unsigned flags, int *empty)
{
    return filename_from_user_inline(uptr, flags, empty);
}

filename *filename_from_user(const char __user *uptr) { return filename_from_user_flags(uptr, 0, nullptr); }

filename *filename_from_kernel(const char *name)
{
    size_t len = strlen(name) + 1;
    filename *result = filename_alloc_buffer();
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    if (len <= EMBEDDED_NAME_MAX) {
        result->name = reinterpret_cast<char *>(result->iname);
    } else if (len <= PATH_MAX) {
        filename *tmp = static_cast<filename *>(kmalloc(__builtin_offsetof(filename, iname) + 1, GFP_KERNEL));
        if (!tmp) {
            kmem_cache_free(names_cachep, result);
            return ERR_PTR<filename>(-ENOMEM);
        }
        tmp->name = reinterpret_cast<char *>(result);
        result = tmp;
    } else {
        kmem_cache_free(names_cachep, result);
        return ERR_PTR<filename>(-ENAMETOOLONG);
    }
    memcpy(const_cast<char *>(result->name), name, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    result->refcnt = 1;
    return result;
}

noinline void filename_free_separate(filename *name)
{
    kmem_cache_free(names_cachep, const_cast<char *>(name->name));
    kfree(name);
}

void filename_put(filename *name) { filename_put_inline(name); }

void path_get(const path *p)
{
    mntget(p->mnt);
    dentry_get(p->dentry);
}

void path_put(const path *p)
{
    dput(p->dentry);
    mntput(p->mnt);
}

// The walk.

constexpr int MAXSYMLINKS = 40;
constexpr int EMBEDDED_LEVELS = 2;
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };
constexpr unsigned walk_scoped = walk_beneath | walk_in_root;

struct saved_link {
    path link;
    delayed_call done;
    const char *name;
    unsigned seq;
};

// A lock-free pass holds no references: every dentry it stands on is proven
// current by its sequence count, the mount tree by the mount-hash sequence.
struct walk_state {
    path cur;
    qstr last;
    path root;
    inode *in;
    unsigned flags;
    // The rename sequence is sampled by scoped walks alone, its only readers.
    unsigned seq, m_seq, r_seq;
    int last_type;
    unsigned depth;
    int total_link_count;
    // The links' stack past the embedded levels, null while they suffice:
    // a walk that follows no deep links never sets or frees it.
    saved_link *stack;
    saved_link internal[EMBEDDED_LEVELS];
    // The name's text: the walk reads nothing else of its record.
    const char *text;
    walk_state *saved;
    unsigned root_seq;
    int dfd;
    kuid_t dir_uid;
    umode_t dir_mode;
    // The sequence of the dentry the walk is about to step into.
    unsigned next_seq;
};

static inline bool walk_lockfree(const walk_state *w) { return w->flags & walk_rcu; }

static inline saved_link *walk_links(walk_state *w) { return w->stack ? w->stack : w->internal; }

// The links a walk starts from: its outer walk's, which the walk itself
// never changes.
static inline int walk_outer_links(const walk_state *w) { return w->saved ? w->saved->total_link_count : 0; }

// The mode, the depth, the current path and (without a given root) the
// root are each pass's own: walk_init sets them before anything reads them.
static void walk_state_set(walk_state *w, int dfd, const char *text, const path *root)
{
    w->stack = nullptr;
    w->text = text;
    w->dfd = dfd;
    if (root)
        w->root = *root;
    task_struct *t = get_current();
    w->saved = t->fs_walk;
    w->total_link_count = walk_outer_links(w);
    t->fs_walk = w;
}

static void walk_state_restore(walk_state *w)
{
    task_struct *t = get_current();
    t->fs_walk = w->saved;
    if (w->saved)
        w->saved->total_link_count = w->total_link_count;
    if (w->stack)
        kfree(w->stack);
}

static void walk_drop_links(walk_state *w)
{
    int i = (int)w->depth;
    while (i--) {
        saved_link *last = walk_links(w) + i;
        do_delayed_call(&last->done);
        last->done = {nullptr, nullptr};
    }
}

static noinline void walk_terminate_held(walk_state *w)
{
    walk_drop_links(w);
    if (walk_lockfree(w)) {
        w->flags &= ~walk_rcu;
        rcu_read_unlock();
    } else {
        for (unsigned i = 0; i < w->depth; i++)
            path_put(&walk_links(w)[i].link);
        if (w->cur.dentry || w->cur.mnt)
            path_put(&w->cur);
        if (w->flags & walk_root_grabbed) {
            path_put(&w->root);
            w->flags &= ~walk_root_grabbed;
        }
    }
    w->depth = 0;
    w->cur = {nullptr, nullptr};
}

// A finished walk that handed its path out holds nothing: no call.
// No link on the stack, no borrowed root and not lock-free: the state
// holds nothing beside its current path.
static __always_inline bool walk_holds_only_cur(const walk_state *w)
{
    return likely(!w->depth) && likely(!(w->flags & (walk_rcu | walk_root_grabbed)));
}

static __always_inline void walk_terminate(walk_state *w)
{
    if (walk_holds_only_cur(w) && likely(!w->cur.dentry) && likely(!w->cur.mnt))
        return;
    walk_terminate_held(w);
}

// Leaving lock-free mode. What could not be referenced is cleared, so that
// the release after a failure puts exactly what is held.

static __always_inline bool path_legitimize_inline(walk_state *w, path *p, unsigned seq)
{
    int res = mount_seq_check(p->mnt, w->m_seq);
    if (unlikely(res)) {
        if (res > 0)
            p->mnt = nullptr;
        p->dentry = nullptr;
        return false;
    }
    if (unlikely(!lockref_get_not_dead(&p->dentry->d_lockref))) {
        p->dentry = nullptr;
        return false;
    }
    return !read_seqcount_retry(&p->dentry->d_seq, seq);
}

static bool path_legitimize(walk_state *w, path *p, unsigned seq) { return path_legitimize_inline(w, p, seq); }

static noinline bool links_legitimize_slow(walk_state *w)
{
    if (unlikely(w->flags & walk_cached)) {
        walk_drop_links(w);
        w->depth = 0;
        return false;
    }
    for (unsigned i = 0; i < w->depth; i++) {
        saved_link *last = walk_links(w) + i;
        if (unlikely(!path_legitimize(w, &last->link, last->seq))) {
            walk_drop_links(w);
            w->depth = i + 1;
            return false;
        }
    }
    return true;
}

// No links held and no cached-only walk: nothing to legitimize.
static __always_inline bool links_legitimize(walk_state *w)
{
    if (likely(!w->depth) && likely(!(w->flags & walk_cached)))
        return true;
    return links_legitimize_slow(w);
}

static bool root_legitimize(walk_state *w)
{
    // A scoped walk's root is its start, which the task's root cannot replace.
    if (!w->root.mnt)
        return !(w->flags & walk_scoped);
    if (w->flags & walk_root)
        return true;
    w->flags |= walk_root_grabbed;
    return path_legitimize(w, &w->root, w->root_seq);
}

// In line where a finished walk leaves lock-free mode; one call elsewhere.
// root_dropped: the walk only borrowed the task's root (it is not scoped and
// was given none), which then takes no reference.
static __always_inline bool walk_unlazy_inline(walk_state *w, bool root_dropped = false)
{
    w->flags &= ~walk_rcu;
    if (unlikely(!links_legitimize(w))) {
        w->cur = {nullptr, nullptr};
        rcu_read_unlock();
        return false;
    }
    bool ok = path_legitimize_inline(w, &w->cur, w->seq) && (root_dropped || root_legitimize(w));
    rcu_read_unlock();
    return ok;
}

static bool walk_unlazy(walk_state *w) { return walk_unlazy_inline(w); }

// The same, keeping a child found lock-free; one that vanished fails.
static bool walk_unlazy_child(walk_state *w, dentry *d, unsigned seq)
{
    w->flags &= ~walk_rcu;
    if (unlikely(!links_legitimize(w)) || unlikely(!mount_seq_validate(w->cur.mnt, w->m_seq))) {
        w->cur = {nullptr, nullptr};
        goto out;
    }
    if (unlikely(!lockref_get_not_dead(&w->cur.dentry->d_lockref))) {
        w->cur.dentry = nullptr;
        goto out;
    }
    if (unlikely(!lockref_get_not_dead(&d->d_lockref)))
        goto out;
    if (unlikely(read_seqcount_retry(&d->d_seq, seq)) || unlikely(!root_legitimize(w))) {
        rcu_read_unlock();
        dput(d);
        return false;
    }
    rcu_read_unlock();
    return true;
out:
    rcu_read_unlock();
    return false;
}

// The task's root, borrowed under its sequence count, and its sequence in
// *root_seq: read into the caller's scalars, which a caller taking the root
// as its start uses without loading them back (a returned record would be
// built on the stack for nothing).
static __always_inline void walk_borrow_root(walk_state *w, fs_struct *fs, mount *&mnt, dentry *&d, unsigned *root_seq)
{
    unsigned seq, rseq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        mnt = fs->root.mnt;
        d = fs->root.dentry;
        rseq = raw_seqcount_begin(&d->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
    w->root = {mnt, d};
    w->root_seq = rseq;
    *root_seq = rseq;
}

static int walk_set_root(walk_state *w)
{
    if (WARN_ON(w->flags & walk_scoped))
        return -ENOTRECOVERABLE;
    fs_struct *fs = get_current()->fs;
    if (walk_lockfree(w)) {
        unsigned root_seq;
        mount *mnt;
        dentry *d;
        walk_borrow_root(w, fs, mnt, d, &root_seq);
    } else {
        get_fs_root(fs, &w->root);
        w->flags |= walk_root_grabbed;
    }
    return 0;
}

// The current path becomes the root; the old one is the caller's to drop.
static void walk_take_root(walk_state *w)
{
    w->cur = w->root;
    w->in = w->cur.dentry->d_inode;
    if (walk_lockfree(w))
        w->seq = w->root_seq;
    else
        path_get(&w->cur);
}

static int walk_jump_root(walk_state *w)
{
    if (unlikely(w->flags & walk_beneath))
        return -EXDEV;
    if (!w->root.mnt) {
        int error = walk_set_root(w);
        if (error)
            return error;
    }
    if (unlikely(w->flags & walk_no_xdev) && w->cur.mnt != w->root.mnt)
        return -EXDEV;
    if (walk_lockfree(w)) {
        walk_take_root(w);
        if (unlikely(read_seqcount_retry(&w->cur.dentry->d_seq, w->seq)))
            return -ECHILD;
    } else {
        path_put(&w->cur);
        walk_take_root(w);
    }
    w->flags |= walk_jumped;
    return 0;
}

// Called by get-link operations, which run with the walk's references held.
int walk_jump_to_link(path *p)
{
    walk_state *w = get_current()->fs_walk;
    int error = -ELOOP;
    if (unlikely(w->flags & walk_no_magiclinks))
        goto err;
    error = -EXDEV;
    if (unlikely(w->flags & walk_no_xdev) && w->cur.mnt != p->mnt)
        goto err;
    if (unlikely(w->flags & walk_scoped))
        goto err;
    path_put(&w->cur);
    w->cur = *p;
    w->in = p->dentry->d_inode;
    w->flags |= walk_jumped;
    return 0;
err:
    path_put(p);
    return error;
}

// A directory every class may search, under the generic rule and without
// ACLs: the full check could only answer 0.
static inline bool search_open_to_all(const inode *in)
{
    // The two halfwords side by side: one word's test.
    constexpr u32 want = (0111u << 16) | IOP_FASTPERM;
    const u32 both = ((u32)in->i_mode << 16) | in->i_opflags;
    return (both & want) == want && !(in->i_sb->s_flags & SB_POSIXACL);
}

static noinline int may_lookup_checked(walk_state *w)
{
    if (walk_lockfree(w)) {
        int err = inode_permission(w->in, perm_exec | perm_no_block);
        if (likely(err != -ECHILD))
            return err;
        if (!walk_unlazy(w))
            return -ECHILD;
    }
    return inode_permission(w->in, perm_exec);
}

// A directory open to all needs no call: the common step of every walk.
// dir is the walk's current inode, as the caller holds it.
static __always_inline int may_lookup(walk_state *w, const inode *dir)
{
    if (likely(search_open_to_all(dir)))
        return 0;
    return may_lookup_checked(w);
}

static int walk_revalidate(dentry *d, unsigned flags)
{
    if (unlikely(d->d_flags & DF_OP_REVALIDATE))
        return d->d_op->d_revalidate(d, flags);
    return 1;
}

// A revalidation's answer: a stale dentry is dropped (and invalidated when
// it is simply out of date).
static __always_inline dentry *lookup_fast_status(dentry *d, int status)
{
    if (unlikely(status <= 0)) {
        if (!status)
            d_invalidate(d);
        dput(d);
        return status ? ERR_PTR<dentry>(status) : nullptr;
    }
    return d;
}

// A lock-free hit whose child wants revalidation (its sequence seq). Out of
// line: the answer, kept across the calls here, costs the walks' frames
// nothing.
static noinline dentry *lookup_fast_lockfree_revalidate(walk_state *w, dentry *d, unsigned seq)
{
    int status = walk_revalidate(d, w->flags);
    if (likely(status > 0))
        return d;
    if (!walk_unlazy_child(w, d, seq))
        return ERR_PTR<dentry>(-ECHILD);
    if (status == -ECHILD)
        status = walk_revalidate(d, w->flags);
    return lookup_fast_status(d, status);
}

// After a lock-free hit (its sequence in next_seq): the parent must still
// own the child, and the child may want revalidation.
static __always_inline dentry *lookup_fast_lockfree_hit(walk_state *w, dentry *parent, dentry *d)
{
    const unsigned seq = w->next_seq;
    // A parent renamed or killed meanwhile may not own the child.
    if (unlikely(read_seqcount_retry(&parent->d_seq, w->seq)))
        return ERR_PTR<dentry>(-ECHILD);
    if (likely(!(d->d_flags & DF_OP_REVALIDATE)))
        return d;
    return lookup_fast_lockfree_revalidate(w, d, seq);
}

// A lock-free miss leaves the mode for the slow lookup.
static __always_inline dentry *lookup_fast_lockfree_miss(walk_state *w)
{
    if (!walk_unlazy(w))
        return ERR_PTR<dentry>(-ECHILD);
    return nullptr;
}

// A cached child of the current directory: without a reference in lock-free
// mode (its sequence in next_seq), counted otherwise. A miss in lock-free
// mode leaves it for the slow lookup.
static __always_inline dentry *lookup_fast(walk_state *w)
{
    dentry *parent = w->cur.dentry;
    if (walk_lockfree(w)) {
        // Only a hit sets next_seq; no local's address is taken.
        dentry *d = dentry_lookup_lockless_inline(parent, &w->last, &w->next_seq);
        if (unlikely(!d))
            return lookup_fast_lockfree_miss(w);
        return lookup_fast_lockfree_hit(w, parent, d);
    }
    dentry *d = d_lookup(parent, &w->last);
    if (!d)
        return nullptr;
    return lookup_fast_status(d, walk_revalidate(d, w->flags));
}

static dentry *lookup_slow_locked(const qstr *name, dentry *dir, unsigned flags)
{
    inode *in = dir->d_inode;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    if (unlikely(IS_DEADDIR(in)))
        return ERR_PTR<dentry>(-ENOENT);
again:
    dentry *d = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(d))
        return d;
    if (unlikely(!d_in_lookup(d))) {
        int error = walk_revalidate(d, flags);
        if (unlikely(error <= 0)) {
            if (!error) {
                d_invalidate(d);
                dput(d);
                goto again;
            }
            dput(d);
            d = ERR_PTR<dentry>(error);
        }
    } else {
        dentry *old = in->i_op->lookup(in, d, flags);
        if (d_in_lookup(d))
            __d_lookup_done(d);
        if (unlikely(old)) {
            dput(d);
            d = old;
        }
    }
    return d;
}

static dentry *lookup_slow(const qstr *name, dentry *dir, unsigned flags)
{
    inode *in = dir->d_inode;
    inode_lock_shared(in);
    dentry *res = lookup_slow_locked(name, dir, flags);
    inode_unlock_shared(in);
    return res;
}

// Crossing managed dentries; -EISDIR from a step keeps the walk where it is.
static int follow_automount(path *p, int *count, unsigned flags)
{
    dentry *d = p->dentry;
    if (!(flags & (walk_parent | walk_directory | walk_open | walk_create | walk_automount)) && d->d_inode)
        return -EISDIR;
    if (count && (*count)++ >= MAXSYMLINKS)
        return -ELOOP;
    return automount_finish(d->d_op->d_automount(p), p);
}

static int mounts_traverse_core(path *p, bool *jumped, int *count, unsigned flags)
{
    mount *m = p->mnt;
    bool need_mntput = false;
    int ret = 0;
    u32 dflags;
    while ((dflags = READ_ONCE(p->dentry->d_flags)) & DF_MANAGED) {
        if (dflags & DF_MANAGE_TRANSIT) {
            ret = p->dentry->d_op->d_manage(p, false);
            dflags = READ_ONCE(p->dentry->d_flags);
            if (ret < 0)
                break;
        }
        if (dflags & DF_MOUNTED) {
            mount *child = mount_find_child(p);
            if (child) {
                dput(p->dentry);
                if (need_mntput)
                    mntput(p->mnt);
                p->mnt = child;
                p->dentry = dentry_get(child->mnt_root);
                need_mntput = true;
                continue;
            }
        }
        if (!(dflags & DF_NEED_AUTOMOUNT))
            break;
        ret = follow_automount(p, count, flags);
        if (ret < 0)
            break;
    }
    if (ret == -EISDIR)
        ret = 0;
    if (need_mntput && p->mnt == m)
        mntput(m);
    *jumped = need_mntput;
    if (!ret && unlikely(d_really_is_negative(p->dentry)))
        ret = -ENOENT;
    return ret;
}

static int mounts_traverse(walk_state *w, path *p)
{
    if (!(READ_ONCE(p->dentry->d_flags) & DF_MANAGED)) {
        if (likely(!d_really_is_negative(p->dentry)))
            return 0;
        dput(p->dentry);
        return -ENOENT;
    }
    bool jumped;
    int ret = mounts_traverse_core(p, &jumped, &w->total_link_count, w->flags);
    if (jumped) {
        if (unlikely(w->flags & walk_no_xdev))
            ret = -EXDEV;
        else
            w->flags |= walk_jumped;
    }
    if (unlikely(ret)) {
        dput(p->dentry);
        if (p->mnt != w->cur.mnt)
            mntput(p->mnt);
    }
    return ret;
}

// Lock-free crossing of what is mounted on p; false asks for the locked one
// (an automount point, a manage operation that needs to sleep, a tree that
// changed).
static bool mounts_cross_lockfree(walk_state *w, path *p, unsigned *seqp)
{
    dentry *d = p->dentry;
    u32 dflags = READ_ONCE(d->d_flags);
    if (likely(!(dflags & DF_MANAGED)))
        return true;
    if (unlikely(w->flags & walk_no_xdev))
        return false;
    for (;;) {
        if (unlikely(dflags & DF_MANAGE_TRANSIT)) {
            int res = d->d_op->d_manage(p, true);
            if (res)
                return res == -EISDIR;
            dflags = READ_ONCE(d->d_flags);
        }
        if (dflags & DF_MOUNTED) {
            mount *m = mount_hash_find_inline(p->mnt, d);
            if (m) {
                p->mnt = m;
                p->dentry = d = m->mnt_root;
                w->flags |= walk_jumped;
                *seqp = raw_seqcount_begin(&d->d_seq);
                if (unlikely(mount_hash_read_retry(w->m_seq)))
                    return false;
                dflags = READ_ONCE(d->d_flags);
                continue;
            }
            if (unlikely(mount_hash_read_retry(w->m_seq)))
                return false;
        }
        return !(dflags & DF_NEED_AUTOMOUNT);
    }
}

static void walk_grow_stack(walk_state *w, gfp_t gfp, saved_link **out)
{
    auto *p = static_cast<saved_link *>(kmalloc_array(MAXSYMLINKS, sizeof(saved_link), gfp));
    if (likely(p)) {
        memcpy(p, w->internal, sizeof(w->internal));
        w->stack = p;
    }
    *out = p;
}

// A third nested link needs the big stack; lock-free mode may not sleep for it.
static int walk_reserve_stack(walk_state *w, path *link, unsigned seq)
{
    saved_link *p;
    if (walk_lockfree(w)) {
        walk_grow_stack(w, GFP_ATOMIC | __GFP_NOWARN, &p);
        if (likely(p))
            return 0;
        bool grabbed = path_legitimize(w, link, seq);
        if (!walk_unlazy(w) || !grabbed)
            return -ECHILD;
    }
    walk_grow_stack(w, GFP_KERNEL, &p);
    return p ? 0 : -ENOMEM;
}

static const char *pick_link(walk_state *w, path *link, inode *in, unsigned seq)
{
    if (unlikely(w->total_link_count++ >= MAXSYMLINKS)) {
        if (!walk_lockfree(w))
            path_put(link);
        return ERR_PTR<const char>(-ELOOP);
    }
    if (unlikely(w->depth == EMBEDDED_LEVELS && !w->stack)) {
        int error = walk_reserve_stack(w, link, seq);
        if (unlikely(error)) {
            if (!walk_lockfree(w))
                path_put(link);
            return ERR_PTR<const char>(error);
        }
    }
    saved_link *last = walk_links(w) + w->depth++;
    last->link = *link;
    last->done = {nullptr, nullptr};
    last->name = nullptr;
    last->seq = seq;

    if (!(w->flags & walk_parent)) {
        int error = symlink_follow_check(w->dir_uid, w->dir_mode, in, walk_lockfree(w));
        if (unlikely(error))
            return ERR_PTR<const char>(error);
    }
    if (unlikely(w->flags & walk_no_symlinks) || unlikely(link->mnt->mnt_flags & MNTF_NOSYMFOLLOW))
        return ERR_PTR<const char>(-ELOOP);
    if (walk_lockfree(w)) {
        if (unlikely(atime_needs_update(&last->link, in)) && !walk_unlazy(w))
            return ERR_PTR<const char>(-ECHILD);
    }
    if (!walk_lockfree(w)) {
        touch_atime(&last->link);
        cond_resched();
    }

    const char *res = READ_ONCE(in->i_link);
    if (!res) {
        // Without a dentry the operation answers -ECHILD when it must sleep.
        if (walk_lockfree(w)) {
            res = in->i_op->get_link(nullptr, in, &last->done);
            if (res == ERR_PTR<const char>(-ECHILD)) {
                if (!walk_unlazy(w))
                    return res;
                res = in->i_op->get_link(last->link.dentry, in, &last->done);
            }
        } else {
            res = in->i_op->get_link(last->link.dentry, in, &last->done);
        }
        if (!res || IS_ERR(res))
            return res;
    }
    if (*res == '/') {
        int error = walk_jump_root(w);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
        while (unlikely(*++res == '/'))
            ;
    }
    if (*res)
        return res;
    return nullptr; // an empty or a jumping link: popped by the caller
}

enum { WALK_TRAILING = 1, WALK_MORE = 2, WALK_NOFOLLOW = 4 };

static void walk_put_link(walk_state *w)
{
    saved_link *last = walk_links(w) + --w->depth;
    do_delayed_call(&last->done);
    last->done = {nullptr, nullptr};
    if (!walk_lockfree(w))
        path_put(&last->link);
}

// Whether a step onto a dentry with these flags follows it as a link.
static inline bool walk_follows_flags(const walk_state *w, int flags, u32 dflags)
{
    if (likely((dflags & DF_TYPE) != DTYPE_SYMLINK) || (flags & WALK_NOFOLLOW))
        return false;
    return !(flags & WALK_TRAILING) || (w->flags & walk_follow);
}

static inline bool walk_follows(const walk_state *w, int flags, const dentry *d)
{
    return walk_follows_flags(w, flags, READ_ONCE(d->d_flags));
}

static const char *walk_link_step(walk_state *w, path *p, inode *in, unsigned seq)
{
    const char *res = pick_link(w, p, in, seq);
    if (!res && !IS_ERR(res)) {
        walk_put_link(w);
        return nullptr;
    }
    return res;
}

// Its address-taken locals are a path and a sequence count: no array to guard.
static __unguarded const char *step_into_slow(walk_state *w, int flags, dentry *d)
{
    path p = {w->cur.mnt, d};
    if (walk_lockfree(w)) {
        unsigned seq = w->next_seq;
        if (likely(mounts_cross_lockfree(w, &p, &seq))) {
            inode *in = READ_ONCE(p.dentry->d_inode);
            bool follow = walk_follows(w, flags, p.dentry);
            // The inode and the type read above belong together.
            if (unlikely(read_seqcount_retry(&p.dentry->d_seq, seq)))
                return ERR_PTR<const char>(-ECHILD);
            if (unlikely(!in))
                return ERR_PTR<const char>(-ENOENT);
            if (likely(!follow)) {
                w->cur = p;
                w->in = in;
                w->seq = seq;
                return nullptr;
            }
            return walk_link_step(w, &p, in, seq);
        }
        if (!walk_unlazy_child(w, d, w->next_seq))
            return ERR_PTR<const char>(-ECHILD);
        p = {w->cur.mnt, d};
    }
    int err = mounts_traverse(w, &p);
    if (unlikely(err < 0))
        return ERR_PTR<const char>(err);
    inode *in = p.dentry->d_inode;
    if (likely(!walk_follows(w, flags, p.dentry))) {
        dput(w->cur.dentry);
        if (w->cur.mnt != p.mnt)
            mntput(w->cur.mnt);
        w->cur = p;
        w->in = in;
        return nullptr;
    }
    if (p.mnt == w->cur.mnt)
        mntget(p.mnt);
    return walk_link_step(w, &p, in, 0);
}

// A lock-free step onto a plain mountpoint found by the look-up (its
// sequence seq), past the parent's check and any link put: the mount and its
// root crossed without a call. Anything else, an empty mountpoint included,
// takes the general step from the mountpoint again, as a tail call.
static __always_inline const char *step_into_mounted_core(walk_state *w, int flags, dentry *d, unsigned seq)
{
    // Read once: nothing here changes the walk's flags before the store.
    const unsigned wflags = w->flags;
    if (likely(!(wflags & walk_no_xdev))) {
        mount *m = mount_hash_find_inline(w->cur.mnt, d);
        if (likely(m)) {
            dentry *root = m->mnt_root;
            const unsigned rseq = raw_seqcount_begin(&root->d_seq);
            const u32 rflags = READ_ONCE(root->d_flags);
            if (likely(!mount_hash_read_retry(w->m_seq)) && likely(!(rflags & DF_MANAGED)) &&
                likely(!walk_follows_flags(w, flags, rflags))) {
                inode *in = READ_ONCE(root->d_inode);
                if (unlikely(read_seqcount_retry(&root->d_seq, rseq)))
                    return ERR_PTR<const char>(-ECHILD);
                if (unlikely(!in))
                    return ERR_PTR<const char>(-ENOENT);
                w->flags = wflags | walk_jumped;
                w->cur.mnt = m;
                w->cur.dentry = root;
                w->in = in;
                w->seq = rseq;
                return nullptr;
            }
        }
    }
    w->next_seq = seq;
    return step_into_slow(w, flags, d);
}

// A last component that ends a link puts the link first: a call, whose
// frame stays out of the common step.
static noinline const char *step_into_mounted_after_put(walk_state *w, int flags, dentry *d, unsigned seq)
{
    walk_put_link(w);
    return step_into_mounted_core(w, flags, d, seq);
}

static noinline const char *step_into_mounted(walk_state *w, int flags, dentry *parent, dentry *d, unsigned seq)
{
    // A parent renamed or killed meanwhile may not own the child.
    if (unlikely(read_seqcount_retry(&parent->d_seq, w->seq)))
        return ERR_PTR<const char>(-ECHILD);
    if (!(flags & WALK_MORE) && w->depth)
        return step_into_mounted_after_put(w, flags, d, seq);
    return step_into_mounted_core(w, flags, d, seq);
}

// The lock-free step's end: the child's inode, proven by its sequence
// count, becomes the walk's place; a negative child ends the walk.
static __always_inline const char *step_onto_lockfree(walk_state *w, dentry *d, unsigned seq)
{
    inode *in = READ_ONCE(d->d_inode);
    if (unlikely(read_seqcount_retry(&d->d_seq, seq)))
        return ERR_PTR<const char>(-ECHILD);
    if (unlikely(!in))
        return ERR_PTR<const char>(-ENOENT);
    w->cur.dentry = d;
    w->in = in;
    w->seq = seq;
    return nullptr;
}

// The common step, lock-free onto a plain dentry, without a call; the rest
// takes the full one.
static __always_inline const char *step_into(walk_state *w, int flags, dentry *d)
{
    if (likely(walk_lockfree(w)) && likely(!(READ_ONCE(d->d_flags) & DF_MANAGED)) &&
        likely(!walk_follows(w, flags, d))) {
        return step_onto_lockfree(w, d, w->next_seq);
    }
    return step_into_slow(w, flags, d);
}

static bool path_connected(mount *m, dentry *d)
{
    super_block *sb = m->mnt_sb;
    if (m->mnt_root == sb->s_root)
        return true;
    return is_subdir(d, m->mnt_root);
}

// From the root of a mount up to the mountpoint that is not its parent's own
// root; false when the walk's root or the top mount comes first.
static bool dotdot_choose_mountpoint(walk_state *w, path *p)
{
    for (;;) {
        if (path_equal(p, &w->root))
            return false;
        mount *m = p->mnt;
        if (p->dentry != m->mnt_root)
            return true;
        if (!mnt_has_parent(m))
            return false;
        p->dentry = m->mnt_mountpoint;
        p->mnt = m->mnt_parent;
    }
}

static dentry *follow_dotdot(walk_state *w)
{
    dentry *parent;
    if (path_equal(&w->cur, &w->root))
        goto in_root;
    if (unlikely(w->cur.dentry == w->cur.mnt->mnt_root)) {
        path p = w->cur;
        if (!dotdot_choose_mountpoint(w, &p))
            goto in_root;
        if (unlikely(w->flags & walk_no_xdev))
            return ERR_PTR<dentry>(-EXDEV);
        path_get(&p);
        path_put(&w->cur);
        w->cur = p;
        w->in = p.dentry->d_inode;
    }
    parent = dget_parent(w->cur.dentry);
    if (unlikely(!path_connected(w->cur.mnt, parent))) {
        dput(parent);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return parent;
in_root:
    if (unlikely(w->flags & walk_beneath))
        return ERR_PTR<dentry>(-EXDEV);
    return dentry_get(w->cur.dentry);
}

// The same without references; refusals become -ECHILD so that the locked
// pass reports them.
static dentry *follow_dotdot_lockfree(walk_state *w)
{
    if (path_equal(&w->cur, &w->root))
        goto in_root;
    if (unlikely(w->cur.dentry == w->cur.mnt->mnt_root)) {
        path p = w->cur;
        if (!dotdot_choose_mountpoint(w, &p))
            goto in_root;
        if (unlikely(w->flags & walk_no_xdev))
            return ERR_PTR<dentry>(-ECHILD);
        unsigned seq = raw_seqcount_begin(&p.dentry->d_seq);
        if (unlikely(mount_hash_read_retry(w->m_seq)))
            return ERR_PTR<dentry>(-ECHILD);
        w->cur = p;
        w->seq = seq;
        w->in = READ_ONCE(p.dentry->d_inode);
    }
    {
        dentry *old = w->cur.dentry;
        dentry *parent = READ_ONCE(old->d_parent);
        unsigned seq = raw_seqcount_begin(&parent->d_seq);
        if (unlikely(read_seqcount_retry(&old->d_seq, w->seq)))
            return ERR_PTR<dentry>(-ECHILD);
        if (unlikely(!path_connected(w->cur.mnt, parent)))
            return ERR_PTR<dentry>(-ECHILD);
        w->next_seq = seq;
        return parent;
    }
in_root:
    if (unlikely(mount_hash_read_retry(w->m_seq)))
        return ERR_PTR<dentry>(-ECHILD);
    if (unlikely(w->flags & walk_beneath))
        return ERR_PTR<dentry>(-ECHILD);
    w->next_seq = w->seq;
    return w->cur.dentry;
}

static const char *handle_dots(walk_state *w, int type)
{
    if (type != LAST_DOTDOT)
        return nullptr;
    if (!w->root.mnt) {
        int error = walk_set_root(w);
        if (error)
            return ERR_PTR<const char>(error);
    }
    dentry *parent = walk_lockfree(w) ? follow_dotdot_lockfree(w) : follow_dotdot(w);
    if (IS_ERR(parent))
        return ERR_CAST<const char>(parent);
    const char *res = step_into(w, WALK_NOFOLLOW, parent);
    if (IS_ERR(res))
        return res;
    if (unlikely(w->flags & walk_scoped)) {
        if (mount_hash_read_retry(w->m_seq) || read_seqretry(&rename_lock, w->r_seq))
            return ERR_PTR<const char>(-EAGAIN);
    }
    return nullptr;
}

// The component being resolved, as callees read it from the record.
static __always_inline void walk_record_last(walk_state *w, u64 hash_len, const unsigned char *text)
{
    w->last.hash_len = hash_len;
    w->last.name = text;
}

// The lock-free look-up of a component, its child's sequence in seq: a
// register, unless the parent's compare operation takes the call, which
// reads the component from the record (written before) and writes the
// record's sequence; the three are read back after it, so that no
// register holds them across the call.
static __always_inline dentry *walk_lookup_lockless(walk_state *w, const dentry *parent, u32 parent_flags,
                                                    u64 &hash_len, const unsigned char *&text, unsigned &seq)
{
    if (unlikely(parent_flags & DF_OP_COMPARE)) {
        dentry *d = dentry_lookup_lockless_compare(parent, &w->last, &w->next_seq);
        seq = w->next_seq;
        hash_len = w->last.hash_len;
        text = w->last.name;
        return d;
    }
    return dentry_lookup_lockless_flagged(parent, 0, &w->last, hash_len, text, &seq);
}

// hash_len, text and type are the component's; parent and parent_flags the
// current directory and its flags as the caller read them for the hash,
// which nothing changes before the look-up. The lock-free common steps read
// none of the record's copy of the component: it is written on the way to
// the other steps only (a parent with its own hash or compare operation has
// it already). A component with more to come that steps lock-free onto a
// plain directory sets *onto_dir: the caller's test that it may go on is
// answered then.
static __always_inline const char *walk_component(walk_state *w, int flags, dentry *parent, u32 parent_flags,
                                                  u64 hash_len, const unsigned char *text, int type,
                                                  bool *onto_dir = nullptr)
{
    if (unlikely(type != LAST_NORM)) {
        walk_record_last(w, hash_len, text);
        if (!(flags & WALK_MORE) && w->depth)
            walk_put_link(w);
        return handle_dots(w, type);
    }
    dentry *d;
    if (likely(walk_lockfree(w))) {
        unsigned seq;
        d = walk_lookup_lockless(w, parent, parent_flags, hash_len, text, seq);
        if (unlikely(!d)) {
            walk_record_last(w, hash_len, text);
            d = lookup_fast_lockfree_miss(w);
        } else {
            // The common step, the child's flags read once: no revalidation,
            // nothing mounted, no link to follow. The child's sequence check
            // proves the flags and the inode read with it.
            const u32 dflags = READ_ONCE(d->d_flags);
            if (flags & WALK_MORE) {
                // More to come: the common step is onto a directory, which
                // one test of the flags finds; any other type takes the
                // general step, a link followed there.
                if (likely((dflags & (DF_OP_REVALIDATE | DF_MANAGED | DF_TYPE)) == DTYPE_DIRECTORY)) {
                    if (unlikely(read_seqcount_retry(&parent->d_seq, w->seq)))
                        return ERR_PTR<const char>(-ECHILD);
                    *onto_dir = true;
                    return step_onto_lockfree(w, d, seq);
                }
            } else if (likely(!(dflags & (DF_OP_REVALIDATE | DF_MANAGED))) &&
                       likely(!walk_follows_flags(w, flags, dflags))) {
                if (unlikely(read_seqcount_retry(&parent->d_seq, w->seq)))
                    return ERR_PTR<const char>(-ECHILD);
                if (w->depth)
                    walk_put_link(w);
                return step_onto_lockfree(w, d, seq);
            }
            // The mount and link steps read neither the component nor the
            // child's sequence from the record.
            if ((dflags & (DF_OP_REVALIDATE | DF_MANAGED)) == DF_MOUNTED)
                return step_into_mounted(w, flags, parent, d, seq);
            walk_record_last(w, hash_len, text);
            w->next_seq = seq;
            d = lookup_fast_lockfree_hit(w, parent, d);
        }
    } else {
        walk_record_last(w, hash_len, text);
        d = lookup_fast(w);
    }
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    if (unlikely(!d)) {
        if (w->flags & walk_cached)
            return ERR_PTR<const char>(-EAGAIN);
        d = lookup_slow(&w->last, w->cur.dentry, w->flags);
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
    }
    if (!(flags & WALK_MORE) && w->depth)
        walk_put_link(w);
    return step_into(w, flags, d);
}

// In line in the open walk, whose frame then holds the loop's registers
// too; one call from the other walks.
static __always_inline int link_path_walk_inline(const char *name, walk_state *w)
{
    int depth = 0;
    w->flags |= walk_parent;
    while (*name == '/')
        name++;
    // Only a name of slashes alone ends the walk at its root; every
    // component sets its own type before anything reads it.
    if (!*name) {
        w->last_type = LAST_ROOT;
        w->dir_uid = w->in->i_uid;
        w->dir_mode = w->in->i_mode;
        w->flags &= ~walk_parent;
        return 0;
    }
    // The current place, carried from the common step that stored it and
    // loaded back after every other.
    dentry *parent = w->cur.dentry;
    const inode *dir = w->in;
    for (;;) {
        int err = may_lookup(w, dir);
        if (unlikely(err))
            return err;
        u64 hash_len = hash_component(parent, name);
        u32 len = (u32)(hash_len >> 32);
        int type = LAST_NORM;
        if (name[0] == '.') {
            if (len == 1)
                type = LAST_DOT;
            else if (len == 2 && name[1] == '.') {
                type = LAST_DOTDOT;
                w->flags |= walk_jumped;
            }
        }
        const unsigned char *text = reinterpret_cast<const unsigned char *>(name);
        u64 last_hl = hashlen_create((u32)hash_len, len);
        // The parent's flags, read once for the hash and the look-up; the
        // mode clears after the hash operation (which sees neither), so
        // that the look-up tests it without a load. The record's copy of
        // the component is written where something reads it: the parent's
        // hash and compare operations here, the other steps in
        // walk_component, the last component on the way out.
        u32 parent_flags = 0;
        if (likely(type == LAST_NORM)) {
            parent_flags = parent->d_flags;
            if (unlikely(parent_flags & (DF_OP_HASH | DF_OP_COMPARE))) {
                walk_record_last(w, last_hl, text);
                if (parent_flags & DF_OP_HASH) {
                    err = parent->d_op->d_hash(parent, &w->last);
                    if (err < 0) {
                        w->flags &= ~walk_jumped;
                        return err;
                    }
                    last_hl = w->last.hash_len;
                    text = w->last.name;
                }
            }
            w->flags &= ~walk_jumped;
        }
        name += len;
        const char *link;
        bool onto_dir = false;
        if (unlikely(!*name))
            goto OK;
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (unlikely(!*name)) {
        OK:
            if (!depth) {
                walk_record_last(w, last_hl, text);
                w->last_type = type;
                w->dir_uid = dir->i_uid;
                w->dir_mode = dir->i_mode;
                w->flags &= ~walk_parent;
                return 0;
            }
            name = walk_links(w)[w->depth - 1].name;
            depth--;
            link = walk_component(w, 0, parent, parent_flags, last_hl, text, type);
        } else {
            link = walk_component(w, WALK_MORE, parent, parent_flags, last_hl, text, type, &onto_dir);
        }
        if (unlikely(link)) {
            if (IS_ERR(link))
                return (int)PTR_ERR(link);
            walk_links(w)[w->depth - 1].name = name;
            name = link;
            depth++;
            parent = w->cur.dentry;
            dir = w->in;
            continue;
        }
        if (!onto_dir && unlikely(!d_can_lookup(w->cur.dentry))) {
            if (walk_lockfree(w) && !walk_unlazy(w))
                return -ECHILD;
            return -ENOTDIR;
        }
        parent = w->cur.dentry;
        dir = w->in;
    }
}

static int link_path_walk(const char *name, walk_state *w) { return link_path_walk_inline(name, w); }

// A starting directory from the descriptor table; counted only in locked
// mode, the lock-free pass proves it by its sequence instead.
static int walk_start_from_fd(walk_state *w, bool nonempty)
{
    unsigned long word = fdget_raw_light(w->dfd);
    file *f = reinterpret_cast<file *>(word & ~3ul);
    if (!f)
        return -EBADF;
    int err = 0;
    if (nonempty && !d_can_lookup(f->f_location.dentry)) {
        err = -ENOTDIR;
    } else {
        w->cur = f->f_location;
        if (walk_lockfree(w))
            w->seq = raw_seqcount_begin(&w->cur.dentry->d_seq);
        else
            path_get(&w->cur);
        w->in = w->cur.dentry->d_inode;
    }
    if (word & 1)
        fput(f);
    return err;
}

// A start that fails holds no path.
static __always_inline const char *walk_init_fail(walk_state *w, int error)
{
    w->cur = {nullptr, nullptr};
    return ERR_PTR<const char>(error);
}

// In line in each walk: a frame of its own cost about what its common path
// does. Each way on sets the current path, each failure clears it.
static __always_inline const char *walk_init(walk_state *w, unsigned flags)
{
    const char *s = w->text;
    // Read once: the stores to the state below could alias it.
    const char first = *s;
    bool cached_refused = (flags & walk_cached) && !(flags & walk_rcu);
    // The mode as stored below, tested without loading the record back: an
    // empty name is walked locked.
    const bool lockfree = (flags & walk_rcu) && first;
    if (!first)
        flags &= ~walk_rcu;
    w->flags = flags | walk_jumped;
    w->depth = 0;
    if (lockfree)
        rcu_read_lock();
    if (cached_refused)
        return walk_init_fail(w, -EAGAIN);
    w->m_seq = mount_hash_read_begin();
    if (flags & walk_root) {
        // Only a scoped walk's ".." compares the rename sequence: sampled
        // for those alone, before the start is read (nothing that moves
        // names runs in between).
        if (unlikely(flags & walk_scoped))
            w->r_seq = read_seqbegin(&rename_lock);
        if (first && unlikely(!d_can_lookup(w->root.dentry)))
            return walk_init_fail(w, -ENOTDIR);
        if (lockfree)
            w->root_seq = raw_seqcount_begin(&w->root.dentry->d_seq);
        walk_take_root(w);
        return s;
    }
    // One test of both scope bits: an absolute name in a root starts from
    // the caller's directory, one below a start is refused.
    if (first == '/' && (likely(!(flags & walk_scoped)) || !(flags & walk_in_root))) {
        if (unlikely(flags & walk_scoped))
            return walk_init_fail(w, -EXDEV);
        // Not scoped here: the lock-free pass borrows the root in line and
        // starts from it as walk_take_root would.
        if (likely(lockfree)) {
            unsigned root_seq;
            mount *mnt;
            dentry *d;
            walk_borrow_root(w, get_current()->fs, mnt, d, &root_seq);
            w->cur = {mnt, d};
            w->in = d->d_inode;
            w->seq = root_seq;
            return s;
        }
        int error = walk_set_root(w);
        if (error)
            return walk_init_fail(w, error);
        walk_take_root(w);
        return s;
    }
    w->root = {nullptr, nullptr};
    if (unlikely(flags & walk_scoped))
        w->r_seq = read_seqbegin(&rename_lock);
    if (w->dfd == AT_FDCWD) {
        fs_struct *fs = get_current()->fs;
        if (lockfree) {
            unsigned seq;
            do {
                seq = read_seqcount_begin(&fs->seq);
                w->cur = fs->pwd;
                w->in = w->cur.dentry->d_inode;
                w->seq = raw_seqcount_begin(&w->cur.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(fs, &w->cur);
            w->in = w->cur.dentry->d_inode;
        }
    } else {
        int error = walk_start_from_fd(w, first != 0);
        if (error)
            return walk_init_fail(w, error);
    }
    // Read from the state: the start is a call, and the mode kept across
    // it would cost every walk a saved condition field.
    if (w->flags & walk_scoped) {
        w->root = w->cur;
        if (lockfree) {
            w->root_seq = w->seq;
        } else {
            path_get(&w->root);
            w->flags |= walk_root_grabbed;
        }
    }
    return s;
}

// Crosses what is mounted on the current point; the path stays counted.
static int walk_cross_start(walk_state *w)
{
    if (walk_lockfree(w) && !walk_unlazy(w))
        return -ECHILD;
    path p = w->cur;
    bool jumped;
    int err = mounts_traverse_core(&p, &jumped, &w->total_link_count, w->flags);
    if (p.mnt != w->cur.mnt && jumped)
        mntput(w->cur.mnt);
    w->cur = p;
    w->in = p.dentry->d_inode;
    return err;
}

// In line in the open walk; one call from the other walks.
static __always_inline int walk_complete_inline(walk_state *w)
{
    // Read once: leaving lock-free mode changes neither the scope nor the
    // jump bit, and its end is a barrier that would load the word again.
    const unsigned flags = w->flags;
    if (flags & walk_rcu) {
        // The task's root was only borrowed for the walk: it takes no
        // reference. It is not cleared either: nothing after the walk
        // reads it, and each pass's start sets it again.
        const bool drop_root = !(flags & (walk_root | walk_scoped));
        w->flags = flags & ~walk_cached;
        if (!walk_unlazy_inline(w, drop_root))
            return -ECHILD;
    }
    if (unlikely(flags & walk_scoped)) {
        if (!path_is_under(&w->cur, &w->root))
            return -EXDEV;
    }
    if (likely(!(flags & walk_jumped)))
        return 0;
    dentry *d = w->cur.dentry;
    if (likely(!(d->d_flags & DF_OP_WEAK_REVALIDATE)))
        return 0;
    int status = d->d_op->d_weak_revalidate(d, w->flags);
    if (status > 0)
        return 0;
    return status ? status : -ESTALE;
}

static int walk_complete(walk_state *w) { return walk_complete_inline(w); }

// Out of line: the last component is a call of its own in a trace.
static noinline const char *lookup_last(walk_state *w)
{
    if (w->last_type == LAST_NORM && w->last.name[w->last.len])
        w->flags |= walk_follow | walk_directory;
    dentry *parent = w->cur.dentry;
    return walk_component(w, WALK_TRAILING, parent, parent->d_flags, w->last.hash_len, w->last.name, w->last_type);
}

// In line in the kernel-name walks, whose frame already holds the state;
// one call elsewhere.
static __always_inline int walk_lookupat_inline(walk_state *w, unsigned flags, path *out)
{
    const char *s = walk_init(w, flags);
    int err = IS_ERR(s) ? (int)PTR_ERR(s) : 0;
    if (!err && unlikely(flags & walk_down))
        err = walk_cross_start(w);
    while (!err && !(err = link_path_walk(s, w)) && (s = lookup_last(w)) != nullptr) {
        if (IS_ERR(s)) {
            err = (int)PTR_ERR(s);
            break;
        }
    }
    if (!err && unlikely(w->flags & walk_mountpoint)) {
        err = walk_cross_start(w);
        w->flags &= ~walk_jumped;
    }
    if (!err)
        err = walk_complete(w);
    if (!err && (w->flags & walk_directory))
        if (!d_can_lookup(w->cur.dentry))
            err = -ENOTDIR;
    if (!err) {
        *out = w->cur;
        // Holding nothing else, the walk is done: the path passed over as
        // it is, and no one reads the state's copy after (a retry's start
        // sets it anew).
        if (walk_holds_only_cur(w))
            return 0;
        w->cur = {nullptr, nullptr};
    }
    walk_terminate(w);
    return err;
}

static int walk_lookupat(walk_state *w, unsigned flags, path *out) { return walk_lookupat_inline(w, flags, out); }

template <typename Pass> static __always_inline int walk_passes(walk_state *w, unsigned flags, Pass pass)
{
    return walk_passes_run(&w->total_link_count, flags, pass);
}

static __always_inline int name_resolve_inline(int dfd, filename *name, unsigned flags, path *out, const path *root)
{
    if (unlikely(root))
        flags |= walk_root;
    walk_state w;
    walk_state_set(&w, dfd, name->name, root);
    int ret = walk_passes(&w, flags, [&](unsigned f) { return walk_lookupat(&w, f, out); });
    walk_state_restore(&w);
    return ret;
}

static int name_resolve(int dfd, filename *name, unsigned flags, path *out, const path *root)
{
    return name_resolve_inline(dfd, name, flags, out, root);
}

int filename_resolve(int dfd, filename *name, unsigned flags, path *out, const path *root)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    int ret = name_resolve(dfd, name, flags, out, root);
    filename_put(name);
    return ret;
}

// The look-up passes after a lock-free one that could not finish (its
// error in err).
static noinline int walk_lookup_retry(walk_state *w, unsigned flags, path *out, int links, int err)
{
    return walk_passes_after(&w->total_link_count, links, flags, err,
                             [&](unsigned f) { return walk_lookupat(w, f, out); });
}

// A kernel name outlives the walk, which reads only its text: no record,
// no copy.
// The walk's state is in the caller's frame: one frame for both. The
// lock-free pass is in line outside any loop, the others a call.
static __always_inline int kernel_name_resolve(const char *name, unsigned flags, path *out, const path *root)
{
    if (unlikely(strlen(name) >= PATH_MAX))
        return -ENAMETOOLONG;
    if (unlikely(root))
        flags |= walk_root;
    walk_state w;
    walk_state_set(&w, AT_FDCWD, name, root);
    const int links = w.total_link_count;
    int ret = walk_lookupat_inline(&w, flags | walk_rcu, out);
    if (unlikely(ret == -ECHILD) || unlikely(ret == -ESTALE))
        ret = walk_lookup_retry(&w, flags, out, links, ret);
    walk_state_restore(&w);
    return ret;
}

int kern_path(const char *name, unsigned flags, path *out)
{
    return kernel_name_resolve(name, flags, out, nullptr);
}

int vfs_path_lookup(dentry *d, mount *m, const char *name, unsigned flags, path *out)
{
    path root = {m, d};
    return kernel_name_resolve(name, flags, out, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, path *out, int *empty)
{
    return filename_resolve(dfd, filename_from_user_flags(name, flags, empty), flags, out, nullptr);
}

static int walk_parentat(walk_state *w, unsigned flags, path *parent)
{
    const char *s = walk_init(w, flags);
    int err = IS_ERR(s) ? (int)PTR_ERR(s) : link_path_walk(s, w);
    if (!err)
        err = walk_complete(w);
    if (!err) {
        *parent = w->cur;
        w->cur = {nullptr, nullptr};
    }
    walk_terminate(w);
    return err;
}

filename *filename_resolve_parent(int dfd, filename *name, unsigned flags, path *parent, qstr *last, int *type)
{
    if (IS_ERR(name))
        return name;
    walk_state w;
    walk_state_set(&w, dfd, name->name, nullptr);
    int ret = walk_passes(&w, flags, [&](unsigned f) { return walk_parentat(&w, f, parent); });
    if (likely(!ret)) {
        *last = w.last;
        *type = w.last_type;
    }
    walk_state_restore(&w);
    if (ret) {
        filename_put(name);
        return ERR_PTR<filename>(ret);
    }
    return name;
}

// Single-component lookups.

static int lookup_one_prepare(const char *name, dentry *base, int len, qstr *this_)
{
    this_->name = reinterpret_cast<const unsigned char *>(name);
    this_->len = (u32)len;
    this_->hash = full_name_hash(base, name, (unsigned)len);
    if (!len)
        return -EACCES;
    if (unlikely(name[0] == '.')) {
        if (len < 2 || (len == 2 && name[1] == '.'))
            return -EACCES;
    }
    for (int i = 0; i < len; i++) {
        char c = name[i];
        if (c == '/' || c == '\0')
            return -EACCES;
    }
    if (base->d_flags & DF_OP_HASH) {
        int err = base->d_op->d_hash(base, this_);
        if (err < 0)
            return err;
    }
    return inode_permission(base->d_inode, perm_exec);
}

[[maybe_unused]] static bool inode_is_locked(const inode *in) { return READ_ONCE(in->i_rwsem.count) != 0; }

dentry *try_lookup_one_len(const char *name, dentry *base, int len)
{
    WARN_ON_ONCE(!inode_is_locked(base->d_inode));
    qstr this_;
    int err = lookup_one_prepare(name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_dcache_revalidate(&this_, base, 0);
}

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
    WARN_ON_ONCE(!inode_is_locked(base->d_inode));
    qstr this_;
    int err = lookup_one_prepare(name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry *d = lookup_dcache_revalidate(&this_, base, 0);
    return d ? d : lookup_slow_locked(&this_, base, 0);
}

dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len)
{
    qstr this_;
    int err = lookup_one_prepare(name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry *d = lookup_dcache_revalidate(&this_, base, 0);
    if (!d)
        d = lookup_slow(&this_, base, 0);
    return d;
}

dentry *lookup_positive_unlocked(const char *name, dentry *base, int len)
{
    dentry *d = lookup_one_len_unlocked(name, base, len);
    if (!IS_ERR(d) && d_is_negative(d)) {
        dput(d);
        d = ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

dentry *lookup_dcache_revalidate(const qstr *name, dentry *dir, unsigned flags)
{
    dentry *d = d_lookup(dir, name);
    if (d) {
        int error = walk_revalidate(d, flags);
        if (unlikely(error <= 0)) {
            if (!error)
                d_invalidate(d);
            dput(d);
            return ERR_PTR<dentry>(error);
        }
    }
    return d;
}

dentry *lookup_hash_locked(const qstr *name, dentry *base, unsigned flags)
{
    dentry *d = lookup_dcache_revalidate(name, base, flags);
    if (d)
        return d;
    inode *dir = base->d_inode;
    if (unlikely(IS_DEADDIR(dir)))
        return ERR_PTR<dentry>(-ENOENT);
    d = d_alloc(base, name);
    if (unlikely(!d))
        return ERR_PTR<dentry>(-ENOMEM);
    dentry *old = dir->i_op->lookup(dir, d, flags);
    if (unlikely(old)) {
        dput(d);
        d = old;
    }
    return d;
}

// Mount crossing on a path.

int follow_up(path *p)
{
    mount *m = p->mnt;
    mount_hash_excl_lock();
    mount *parent = m->mnt_parent;
    if (parent == m) {
        mount_hash_excl_unlock();
        return 0;
    }
    mntget(parent);
    dentry *mountpoint = dentry_get(m->mnt_mountpoint);
    mount_hash_excl_unlock();
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = parent;
    return 1;
}

int follow_down_one(path *p)
{
    mount *m = mount_find_child(p);
    if (m) {
        mntput(p->mnt);
        p->mnt = m;
        dput(p->dentry);
        p->dentry = dentry_get(m->mnt_root);
        return 1;
    }
    return 0;
}

int follow_down(path *p)
{
    mount *m = p->mnt;
    bool jumped;
    int ret = mounts_traverse_core(p, &jumped, nullptr, 0);
    if (p->mnt != m)
        mntput(m);
    return ret;
}

const char *vfs_get_link(dentry *d, delayed_call *done)
{
    inode *in = d->d_inode;
    if (!d_is_symlink(d))
        return ERR_PTR<const char>(-EINVAL);
    const char *res = in->i_link;
    if (!res)
        res = in->i_op->get_link(d, in, done);
    return res;
}

// The open walk: the last component resolved for an open, with creation,
// exclusive creation, unnamed temporary files and path-only opens.

static umode_t open_create_mode(inode *dir, umode_t mode)
{
    mode = mode_strip_sgid(dir, mode);
    if (!(dir->i_sb->s_flags & SB_POSIXACL))
        mode &= (umode_t)~current_umask();
    return mode;
}

// Creation by an open: the caller's ids must map into the super block's
// namespace, and the directory must be writable and searchable.
static int open_create_check(inode *dir)
{
    user_namespace *ns = dir->i_sb->s_user_ns;
    if (ns && (!kuid_has_mapping(ns, current_fsuid()) || !kgid_has_mapping(ns, current_fsgid())))
        return -EOVERFLOW;
    return inode_permission(dir, perm_write | perm_exec);
}

static void open_notify_create(inode *dir, dentry *d)
{
    if (fsnotify_sb_has_watchers(dir->i_sb))
        (void)fsnotify(0x100, d->d_inode, FSNOTIFY_EVENT_INODE, dir, &d->d_name, nullptr, 0);
}

// Called with the directory locked.
static dentry *lookup_for_open(walk_state *w, file *f, const open_intent *op, bool got_write)
{
    dentry *dir = w->cur.dentry;
    inode *dir_inode = dir->d_inode;
    u32 open_flag = op->open_flag;
    umode_t mode = op->create_mode;
    int create_error = 0;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    if (unlikely(IS_DEADDIR(dir_inode)))
        return ERR_PTR<dentry>(-ENOENT);
    f->f_modebits &= ~fm_created;
    dentry *d = d_lookup(dir, &w->last);
    for (;;) {
        if (!d) {
            d = d_alloc_parallel(dir, &w->last, &wq);
            if (IS_ERR(d))
                return d;
        }
        if (d_in_lookup(d))
            break;
        int status = walk_revalidate(d, w->flags);
        if (likely(status > 0))
            break;
        if (status) {
            dput(d);
            return ERR_PTR<dentry>(status);
        }
        d_invalidate(d);
        dput(d);
        d = nullptr;
    }
    if (d->d_inode)
        return d;
    if (!got_write)
        open_flag &= ~open_trunc;
    if (open_flag & open_creat) {
        if (open_flag & open_excl)
            open_flag &= ~open_trunc;
        mode = open_create_mode(dir_inode, mode);
        create_error = got_write ? open_create_check(dir_inode) : -EROFS;
        if (create_error)
            open_flag &= ~open_creat;
    }
    int err;
    if (dir_inode->i_op->atomic_open) {
        if (w->flags & walk_directory)
            open_flag |= open_directory;
        if ((open_flag & open_access_mask) == 3)
            open_flag = (open_flag & ~open_access_mask) | open_read_write;
        dentry *unset = reinterpret_cast<dentry *>(-1l);
        f->f_location = {w->cur.mnt, unset};
        err = dir_inode->i_op->atomic_open(dir_inode, d, f, open_flag, mode);
        if (d_in_lookup(d))
            __d_lookup_done(d);
        if (!err) {
            if (f->f_modebits & fm_opened) {
                if (f->f_location.dentry != d) {
                    dput(d);
                    d = dentry_get(f->f_location.dentry);
                }
            } else if (WARN_ON(f->f_location.dentry == unset)) {
                err = -EIO;
            } else if (f->f_location.dentry) {
                dput(d);
                d = f->f_location.dentry;
            }
            if (!err && !(f->f_modebits & fm_opened) && !d->d_inode)
                err = -ENOENT;
        }
        if (f->f_location.dentry == unset)
            f->f_location.dentry = nullptr;
        if (err) {
            dput(d);
            if (create_error && err == -ENOENT)
                err = create_error;
            return ERR_PTR<dentry>(err);
        }
        return d;
    }
    if (d_in_lookup(d)) {
        dentry *res = dir_inode->i_op->lookup(dir_inode, d, w->flags);
        if (d_in_lookup(d))
            __d_lookup_done(d);
        if (unlikely(res)) {
            if (IS_ERR(res)) {
                dput(d);
                return res;
            }
            dput(d);
            d = res;
        }
    }
    if (!d->d_inode && (open_flag & open_creat)) {
        f->f_modebits |= fm_created;
        err = -EACCES;
        if (dir_inode->i_op->create)
            err = dir_inode->i_op->create(dir_inode, d, mode, open_flag & open_excl);
        if (err) {
            dput(d);
            return ERR_PTR<dentry>(err);
        }
    }
    if (unlikely(create_error) && !d->d_inode) {
        dput(d);
        return ERR_PTR<dentry>(create_error);
    }
    return d;
}

// The last component under the directory's lock: found, or created when
// asked. Out of line, so that the common cached case keeps a small frame.
static noinline dentry *open_lookup_locked(walk_state *w, file *f, const open_intent *op, dentry *dir)
{
    const u32 open_flag = op->open_flag;
    bool got_write = false;
    if (open_flag & (open_creat | open_trunc | open_write_only | open_read_write))
        got_write = !mnt_want_write(w->cur.mnt);
    if (open_flag & open_creat)
        inode_lock(dir->d_inode);
    else
        inode_lock_shared(dir->d_inode);
    dentry *d = lookup_for_open(w, f, op, got_write);
    if (!IS_ERR(d) && (f->f_modebits & fm_created))
        open_notify_create(dir->d_inode, d);
    if (open_flag & open_creat)
        inode_unlock(dir->d_inode);
    else
        inode_unlock_shared(dir->d_inode);
    if (got_write)
        mnt_drop_write(w->cur.mnt);
    return d;
}

static __always_inline const char *open_last_lookups(walk_state *w, file *f, const open_intent *op)
{
    dentry *dir = w->cur.dentry;
    u32 open_flag = op->open_flag;
    w->flags |= op->intent;
    if (w->last_type != LAST_NORM) {
        if (w->depth)
            walk_put_link(w);
        return handle_dots(w, w->last_type);
    }
    dentry *d;
    if (!(open_flag & open_creat)) {
        if (w->last.name[w->last.len])
            w->flags |= walk_follow | walk_directory;
        if (likely(walk_lockfree(w))) {
            // A cached child without revalidation, nothing mounted and no
            // link to follow takes the common step of walk_component: its
            // flags read once, proven with its inode by its sequence.
            dentry *parent = w->cur.dentry;
            unsigned seq;
            u64 hash_len = w->last.hash_len;
            const unsigned char *text = w->last.name;
            d = walk_lookup_lockless(w, parent, parent->d_flags, hash_len, text, seq);
            if (likely(d)) {
                const u32 dflags = READ_ONCE(d->d_flags);
                if (likely(!(dflags & (DF_OP_REVALIDATE | DF_MANAGED))) &&
                    likely(!walk_follows_flags(w, WALK_TRAILING, dflags))) {
                    if (unlikely(read_seqcount_retry(&parent->d_seq, w->seq)))
                        return ERR_PTR<const char>(-ECHILD);
                    if (w->depth)
                        walk_put_link(w);
                    const char *res = step_onto_lockfree(w, d, seq);
                    if (unlikely(res))
                        w->flags &= ~(walk_open | walk_create | walk_excl);
                    return res;
                }
                w->next_seq = seq;
                d = lookup_fast_lockfree_hit(w, parent, d);
            } else {
                d = lookup_fast_lockfree_miss(w);
            }
        } else {
            d = lookup_fast(w);
        }
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
        if (d)
            goto finish_lookup;
    } else if (w->last.name[w->last.len]) {
        return ERR_PTR<const char>(-EISDIR);
    }
    // The locked lookup holds references: a lock-free walk leaves its mode
    // first (a miss of lookup_fast has done so already).
    if (walk_lockfree(w) && !walk_unlazy(w))
        return ERR_PTR<const char>(-ECHILD);
    d = open_lookup_locked(w, f, op, dir);
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    if (f->f_modebits & (fm_opened | fm_created)) {
        dput(w->cur.dentry);
        w->cur.dentry = d;
        w->in = d->d_inode;
        return nullptr;
    }
finish_lookup:
    if (w->depth)
        walk_put_link(w);
    const char *res = step_into(w, WALK_TRAILING, d);
    if (unlikely(res))
        w->flags &= ~(walk_open | walk_create | walk_excl);
    return res;
}

static noinline int open_truncate(file *f)
{
    inode *in = file_inode(f);
    int err = inode_write_access_get(in);
    if (err)
        return err;
    err = truncate_dentry(f->f_location.dentry, 0, CHG_MTIME | CHG_CTIME | chg_open, f);
    atomic_dec(&in->i_writecount);
    return err;
}

static __always_inline int open_finish(walk_state *w, file *f, const open_intent *op)
{
    u32 open_flag = op->open_flag;
    // Nothing here changes the record's mode before the open itself: read
    // once.
    const u32 modebits = f->f_modebits;
    int err;
    if (!(modebits & (fm_opened | fm_created))) {
        err = walk_complete_inline(w);
        if (err)
            return err;
    }
    if (open_flag & open_creat) {
        if ((open_flag & open_excl) && !(modebits & fm_created))
            return -EEXIST;
        if (d_is_dir(w->cur.dentry))
            return -EISDIR;
        err = sticky_create_check(w->dir_mode, w->dir_uid, w->cur.dentry->d_inode);
        if (err)
            return err;
    }
    if ((w->flags & walk_directory) && !d_can_lookup(w->cur.dentry))
        return -ENOTDIR;
    bool do_truncate = false;
    int acc_mode = op->acc_mode;
    if (modebits & fm_created) {
        open_flag &= ~open_trunc;
        acc_mode = 0;
    } else if ((open_flag & open_trunc) && d_is_reg(w->cur.dentry)) {
        err = mnt_want_write(w->cur.mnt);
        if (err)
            return err;
        do_truncate = true;
    }
    err = open_access_check_inline(&w->cur, acc_mode, (int)open_flag);
    if (!err && !(modebits & fm_opened)) {
        // The walk's references pass to the file, unless the truncation
        // still needs the mount through them. The walk holds them here:
        // its completion left lock-free mode, and the locked look-up that
        // skips the completion had left it first.
        if (!do_truncate)
            err = file_open_on_held_path_inline(&w->cur, f);
        else
            err = file_open_on_path(&w->cur, f);
    }
    if (!err && do_truncate)
        err = open_truncate(f);
    if (unlikely(err > 0)) {
        WARN_ON(1);
        err = -EINVAL;
    }
    if (do_truncate)
        mnt_drop_write(w->cur.mnt);
    return err;
}

dentry *vfs_tmpfile(dentry *dir, umode_t mode, u32 open_flag)
{
    inode *dir_inode = dir->d_inode;
    int err = inode_permission(dir_inode, perm_write | perm_exec);
    if (err)
        return ERR_PTR<dentry>(err);
    if (!dir_inode->i_op->tmpfile)
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    static const qstr slash = QSTR_INIT("/", 1);
    dentry *child = d_alloc(dir, &slash);
    if (unlikely(!child))
        return ERR_PTR<dentry>(-ENOMEM);
    mode = open_create_mode(dir_inode, mode);
    err = dir_inode->i_op->tmpfile(dir_inode, child, mode);
    if (!err && !child->d_inode)
        err = -ENOENT;
    if (err) {
        dput(child);
        return ERR_PTR<dentry>(err);
    }
    if (!(open_flag & open_excl)) {
        child->d_inode->i_state |= ISTATE_LINKABLE;
    }
    return child;
}

int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl)
{
    int err = create_access_check(dir, d);
    if (err)
        return err;
    if (!dir->i_op->create)
        return -EACCES;
    mode = (umode_t)((open_create_mode(dir, mode) & 07777) | S_IFREG);
    err = dir->i_op->create(dir, d, mode, want_excl);
    if (!err)
        open_notify_create(dir, d);
    return err;
}

static noinline int open_tmpfile_pass(walk_state *w, unsigned flags, const open_intent *op, file *f)
{
    path p;
    int err = walk_lookupat(w, flags | walk_directory, &p);
    if (unlikely(err))
        return err;
    err = mnt_want_write(p.mnt);
    if (unlikely(err))
        goto out;
    {
        dentry *child = vfs_tmpfile(p.dentry, op->create_mode, op->open_flag);
        err = (int)PTR_ERR_OR_ZERO(child);
        if (!err) {
            dput(p.dentry);
            p.dentry = child;
            err = open_access_check(&p, 0, (int)op->open_flag);
            if (!err) {
                f->f_location.mnt = p.mnt;
                err = finish_open(f, child, nullptr);
            }
        }
    }
    mnt_drop_write(p.mnt);
out:
    path_put(&p);
    return err;
}

static noinline int open_path_pass(walk_state *w, unsigned flags, file *f)
{
    path p;
    int err = walk_lookupat(w, flags, &p);
    if (!err) {
        err = file_open_on_path(&p, f);
        path_put(&p);
    }
    return err;
}

// In line in the open's first pass and in its retries: the open's walk and
// the walk state share one frame.
static __always_inline file *open_walk(walk_state *w, const open_intent *op, unsigned flags)
{
    // The record's open flags are these: tested here without loading them
    // back past the record's clearing.
    const u32 open_flag = op->open_flag;
    file *f = file_alloc_counted_inline(open_flag, get_current()->cred);
    if (IS_ERR(f))
        return f;
    int err;
    if (unlikely(open_flag & open_tmpfile)) {
        err = open_tmpfile_pass(w, flags, op, f);
    } else if (unlikely(open_flag & open_path_only)) {
        err = open_path_pass(w, flags, f);
    } else {
        const char *s = walk_init(w, flags);
        err = IS_ERR(s) ? (int)PTR_ERR(s) : 0;
        while (!err && !(err = link_path_walk_inline(s, w)) && (s = open_last_lookups(w, f, op)) != nullptr) {
            if (IS_ERR(s)) {
                err = (int)PTR_ERR(s);
                break;
            }
        }
        if (!err)
            err = open_finish(w, f, op);
        walk_terminate(w);
    }
    if (likely(!err)) {
        if (likely(f->f_modebits & fm_opened))
            return f;
        WARN_ON(1);
        err = -EINVAL;
    }
    fput(f);
    if (err == -EOPENSTALE)
        err = (flags & walk_rcu) ? -ECHILD : -ESTALE;
    return ERR_PTR<file>(err);
}

// The passes after a lock-free one that could not finish (its error in
// err), as walk_passes_run takes them: a locked pass after -ECHILD, then a
// revalidating one after -ESTALE from either. Each counts its links afresh.
static noinline file *open_walk_retry(walk_state *w, const open_intent *op, unsigned flags, int links, long err)
{
    bool last = err != -ECHILD;
    unsigned pass_flags = last ? flags | walk_reval : flags;
    for (;;) {
        w->total_link_count = links;
        file *f = open_walk(w, op, pass_flags);
        if (last || f != ERR_PTR<file>(-ESTALE))
            return f;
        last = true;
        pass_flags = flags | walk_reval;
    }
}

// As the other walks: a lock-free pass, a locked one when it could not
// finish, one that revalidates when a dentry went stale. The first pass is
// in line outside any loop: the retries' own frame holds what they keep.
__unguarded file *open_file_by_name(int dfd, filename *name, const open_intent *op, const path *root)
{
    walk_state w;
    walk_state_set(&w, dfd, name->name, root);
    const unsigned flags = op->lookup_flags | (root ? walk_root : 0);
    const int links = w.total_link_count;
    file *f = open_walk(&w, op, flags | walk_rcu);
    // An opened file takes one test, not the two retry compares.
    if (unlikely(IS_ERR(f)) && (f == ERR_PTR<file>(-ECHILD) || f == ERR_PTR<file>(-ESTALE)))
        f = open_walk_retry(&w, op, flags, links, PTR_ERR(f));
    walk_state_restore(&w);
    return f;
}

file *open_file_below_root(dentry *root, mount *mnt, const char *name, const open_intent *op)
{
    if (d_is_symlink(root) && (op->intent & walk_open))
        return ERR_PTR<file>(-ELOOP);
    filename *fn = filename_from_kernel(name);
    if (IS_ERR(fn))
        return ERR_CAST<file>(fn);
    path r = {mnt, root};
    file *f = open_file_by_name(-1, fn, op, &r);
    filename_put(fn);
    return f;
}

// Name operations: creating, removing and renaming names at the inode level,
// the create walk and the two-directory rename lock. The caller holds the
// directory's inode lock unless said otherwise.

static constexpr u32 fsn_create = 0x100, fsn_delete = 0x200, fsn_attrib = 0x4;
static constexpr u32 fsn_moved_from = 0x40, fsn_moved_to = 0x80, fsn_move_self = 0x800;
static constexpr u32 fsn_rename = 0x10000000, fsn_isdir = 0x40000000;
static constexpr int fsn_data_dentry = 3;

static bool sb_watched(const inode *in) { return fsnotify_sb_has_watchers(in->i_sb); }

static void notify_created(inode *dir, dentry *d, u32 isdir)
{
    if (sb_watched(dir))
        (void)fsnotify(fsn_create | isdir, d, fsn_data_dentry, dir, &d->d_name, nullptr, 0);
}

static void notify_inode(inode *in, u32 mask)
{
    if (sb_watched(in))
        (void)fsnotify(mask, in, FSNOTIFY_EVENT_INODE, nullptr, nullptr, in, 0);
}

static void notify_dir_name(inode *dir, u32 mask, inode *in, const qstr *name, u32 cookie)
{
    if (sb_watched(dir))
        (void)fsnotify(mask, in, FSNOTIFY_EVENT_INODE, dir, name, nullptr, cookie);
}

// The rename event itself carries the moved dentry, so that watchers of
// the new directory are reached as well.
static void notify_rename(inode *old_dir, dentry *moved, const qstr *old_name, u32 isdir)
{
    if (sb_watched(old_dir))
        (void)fsnotify(fsn_rename | isdir, moved, fsn_data_dentry, old_dir, old_name, nullptr, 0);
}

static umode_t prepared_mode(inode *dir, umode_t mode) { return open_create_mode(dir, mode); }

int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    constexpr short dev_block = 1, dev_char = 2, access_create = 1;
    int err = create_access_check(dir, d);
    if (err)
        return err;
    const bool whiteout = S_ISCHR(mode) && dev == 0;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !whiteout && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    mode = prepared_mode(dir, mode);
    if (S_ISBLK(mode) || (S_ISCHR(mode) && dev)) {
        err = devcgroup_check_permission(S_ISBLK(mode) ? dev_block : dev_char, dev >> 20, dev & 0xfffff,
                                         access_create);
        if (err)
            return err;
    }
    err = dir->i_op->mknod(dir, d, mode, dev);
    if (!err)
        notify_created(dir, d, 0);
    return err;
}

int vfs_mkdir(inode *dir, dentry *d, umode_t mode)
{
    int err = create_access_check(dir, d);
    if (err)
        return err;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode = (umode_t)(prepared_mode(dir, mode) & 01777);
    const u32 max_links = dir->i_sb->s_max_links;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    err = dir->i_op->mkdir(dir, d, mode);
    if (!err)
        notify_created(dir, d, fsn_isdir);
    return err;
}

int vfs_rmdir(inode *dir, dentry *d)
{
    int err = delete_access_check(dir, d, true);
    if (err)
        return err;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dentry_get(d);
    inode *victim = d->d_inode;
    inode_lock(victim);
    if (dentry_mounted_here(d)) {
        err = -EBUSY;
    } else {
        err = dir->i_op->rmdir(dir, d);
        if (!err) {
            shrink_dcache_parent(d);
            victim->i_flags |= IFL_DEAD;
            dont_mount(d);
            if (d->d_flags & DF_MOUNTED)
                mounts_detach_at(d);
        }
    }
    inode_unlock(victim);
    dput(d);
    if (!err) {
        ihold(victim);
        d_delete(d);
        notify_dir_name(dir, fsn_delete | fsn_isdir, victim, &d->d_name, 0);
        iput(victim);
    }
    return err;
}

int vfs_unlink(inode *dir, dentry *d, inode **delegated)
{
    constexpr u32 df_renamed_while_open = 0x1000;
    int err = delete_access_check(dir, d, false);
    if (err)
        return err;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode *victim = d->d_inode;
    inode_lock(victim);
    if (dentry_mounted_here(d)) {
        err = -EBUSY;
    } else {
        err = break_deleg(victim, delegated);
        if (!err)
            err = dir->i_op->unlink(dir, d);
        if (!err) {
            dont_mount(d);
            if (d->d_flags & DF_MOUNTED)
                mounts_detach_at(d);
        }
    }
    inode_unlock(victim);
    if (err)
        return err;
    if (d->d_flags & df_renamed_while_open) {
        notify_dir_name(dir, fsn_delete, victim, &d->d_name, 0);
        return 0;
    }
    notify_inode(victim, fsn_attrib);
    ihold(victim);
    d_delete(d);
    notify_dir_name(dir, fsn_delete, victim, &d->d_name, 0);
    iput(victim);
    return 0;
}

int vfs_symlink(inode *dir, dentry *d, const char *target)
{
    int err = create_access_check(dir, d);
    if (err)
        return err;
    if (!dir->i_op->symlink)
        return -EPERM;
    err = dir->i_op->symlink(dir, d, target);
    if (!err)
        notify_created(dir, d, 0);
    return err;
}

int vfs_link(dentry *old, inode *dir, dentry *d, inode **delegated)
{
    inode *in = old->d_inode;
    if (!in)
        return -ENOENT;
    int err = create_access_check(dir, d);
    if (err)
        return err;
    if (dir->i_sb != in->i_sb)
        return -EXDEV;
    if (IS_APPEND(in) || IS_IMMUTABLE(in) || in->i_uid == (kuid_t)-1 || in->i_gid == (kgid_t)-1 ||
        !dir->i_op->link || S_ISDIR(in->i_mode))
        return -EPERM;
    inode_lock(in);
    const u32 max_links = in->i_sb->s_max_links;
    if (in->i_nlink == 0 && !(in->i_state & ISTATE_LINKABLE))
        err = -ENOENT;
    else if (max_links && in->i_nlink >= max_links)
        err = -EMLINK;
    else
        err = break_deleg(in, delegated);
    if (!err)
        err = dir->i_op->link(old, dir, d);
    if (!err)
        in->i_state &= ~ISTATE_LINKABLE;
    inode_unlock(in);
    if (!err) {
        notify_inode(in, fsn_attrib);
        notify_dir_name(dir, fsn_create, in, &d->d_name, 0);
    }
    return err;
}

int vfs_mkobj(dentry *d, umode_t mode, int (*f)(dentry *, umode_t, void *), void *arg)
{
    inode *dir = d->d_parent->d_inode;
    int err = create_access_check(dir, d);
    if (err)
        return err;
    err = f(d, (umode_t)((mode & 07777) | S_IFREG), arg);
    if (!err)
        notify_created(dir, d, 0);
    return err;
}

// Locks the children a rename touches, in the order that keeps it deadlock
// free; returns what to unlock.
namespace {
struct rename_children {
    inode *a = nullptr, *b = nullptr;
    bool pair = false;
};
} // namespace

static rename_children rename_lock_children(inode *source, inode *target, bool lock_old, bool lock_new)
{
    rename_children c;
    const bool src_dir = S_ISDIR(source->i_mode);
    const bool tgt_dir = target && S_ISDIR(target->i_mode);
    if (src_dir) {
        if (lock_old) {
            inode_lock(source);
            c.a = source;
        }
        if (target && (!tgt_dir || lock_new)) {
            inode_lock(target);
            c.b = target;
        }
    } else if (tgt_dir) {
        if (lock_new) {
            inode_lock(target);
            c.a = target;
        }
        inode_lock(source);
        c.b = source;
    } else {
        lock_two_nondirectories(source, target);
        c.a = source;
        c.b = target;
        c.pair = true;
    }
    return c;
}

static void rename_unlock_children(const rename_children &c)
{
    if (c.pair) {
        unlock_two_nondirectories(c.a, c.b);
        return;
    }
    if (c.b)
        inode_unlock(c.b);
    if (c.a)
        inode_unlock(c.a);
}

int vfs_rename(rename_request *rd)
{
    inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
    dentry *old_d = rd->old_dentry, *new_d = rd->new_dentry;
    inode *source = old_d->d_inode, *target = new_d->d_inode;
    const unsigned flags = rd->flags;
    const bool exchange = flags & rename_exchange;
    const bool is_dir = d_is_dir(old_d);
    const bool new_is_dir = target && d_is_dir(new_d);
    if (source == target)
        return 0;
    int err = delete_access_check(old_dir, old_d, is_dir);
    if (err)
        return err;
    if (!target)
        err = create_access_check(new_dir, new_d);
    else
        err = delete_access_check(new_dir, new_d, exchange ? new_is_dir : is_dir);
    if (err)
        return err;
    if (!old_dir->i_op->rename)
        return -EPERM;
    if (old_dir != new_dir) {
        if (is_dir && (err = inode_permission(source, perm_write)))
            return err;
        if (exchange && new_is_dir && (err = inode_permission(target, perm_write)))
            return err;
    }
    name_snapshot old_name;
    take_dentry_name_snapshot(&old_name, old_d);
    dentry_get(new_d);
    const bool lock_old = old_dir != new_dir;
    const bool lock_new = old_dir != new_dir || !exchange;
    rename_children locked = rename_lock_children(source, target, lock_old, lock_new);
    const u32 max_links = new_dir->i_sb->s_max_links;
    if (dentry_mounted_here(old_d) || dentry_mounted_here(new_d))
        err = -EBUSY;
    else if (max_links && old_dir != new_dir && is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
        err = -EMLINK;
    else if (max_links && old_dir != new_dir && exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
        err = -EMLINK;
    if (!err && !is_dir)
        err = break_deleg(source, rd->delegated);
    if (!err && target && !new_is_dir)
        err = break_deleg(target, rd->delegated);
    if (!err)
        err = old_dir->i_op->rename(old_dir, old_d, new_dir, new_d, flags);
    if (!err) {
        if (!exchange && target) {
            if (is_dir) {
                shrink_dcache_parent(new_d);
                target->i_flags |= IFL_DEAD;
            }
            dont_mount(new_d);
            if (new_d->d_flags & DF_MOUNTED)
                mounts_detach_at(new_d);
        }
        if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
            if (exchange)
                dentry_exchange(old_d, new_d);
            else
                d_move(old_d, new_d);
        }
    }
    rename_unlock_children(locked);
    if (!err) {
        const u32 cookie = fsnotify_get_cookie();
        const u32 dir_bit = is_dir ? fsn_isdir : 0;
        notify_rename(old_dir, old_d, &old_name.name, dir_bit);
        notify_dir_name(old_dir, fsn_moved_from | dir_bit, source, &old_name.name, cookie);
        notify_dir_name(new_dir, fsn_moved_to | dir_bit, source, &old_d->d_name, cookie);
        if (target && !exchange)
            notify_inode(target, fsn_attrib);
        notify_inode(source, fsn_move_self);
        if (exchange) {
            const u32 other_bit = new_is_dir ? fsn_isdir : 0;
            notify_rename(new_dir, new_d, &old_d->d_name, other_bit);
            notify_dir_name(new_dir, fsn_moved_from | other_bit, target, &old_d->d_name, cookie);
            notify_dir_name(old_dir, fsn_moved_to | other_bit, target, &old_name.name, cookie);
            notify_inode(target, fsn_move_self);
        }
    }
    dput(new_d);
    release_dentry_name_snapshot(&old_name);
    return err;
}

dentry *lock_rename(dentry *p1, dentry *p2)
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
    for (dentry *d = p1; !IS_ROOT(d); d = d->d_parent)
        if (d->d_parent == p2) {
            inode_lock(p2->d_inode);
            inode_lock(p1->d_inode);
            return d;
        }
    for (dentry *d = p2; !IS_ROOT(d); d = d->d_parent)
        if (d->d_parent == p1) {
            inode_lock(p1->d_inode);
            inode_lock(p2->d_inode);
            return d;
        }
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return nullptr;
}

void unlock_rename(dentry *p1, dentry *p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
    }
}

// The create walk: the parent resolved and locked, a negative dentry for the
// last component and write access to the mount.
dentry *path_create_prepare(int dfd, filename *name, path *parent, unsigned flags)
{
    const unsigned reval = flags & walk_reval;
    const bool want_dir = flags & walk_directory;
    qstr last;
    int type;
    name = filename_resolve_parent(dfd, name, reval, parent, &last, &type);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry *d = ERR_PTR<dentry>(-EEXIST);
    if (unlikely(type != LAST_NORM)) {
        path_put(parent);
        filename_put(name);
        return d;
    }
    int write_err = mnt_want_write(parent->mnt);
    inode_lock(parent->dentry->d_inode);
    d = lookup_hash_locked(&last, parent->dentry, reval | walk_create | walk_excl);
    if (IS_ERR(d))
        goto unlock;
    if (d_is_positive(d)) {
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
        goto unlock;
    }
    // A trailing slash is only for directories.
    if (unlikely(!want_dir && last.name[last.len])) {
        dput(d);
        d = ERR_PTR<dentry>(-ENOENT);
        goto unlock;
    }
    if (unlikely(write_err)) {
        dput(d);
        d = ERR_PTR<dentry>(write_err);
        goto unlock;
    }
    filename_put(name);
    return d;
unlock:
    inode_unlock(parent->dentry->d_inode);
    if (!write_err)
        mnt_drop_write(parent->mnt);
    path_put(parent);
    filename_put(name);
    return d;
}

dentry *kern_path_create(int dfd, const char *name, path *parent, unsigned flags)
{
    return path_create_prepare(dfd, filename_from_kernel(name), parent, flags);
}

dentry *user_path_create(int dfd, const char __user *name, path *parent, unsigned flags)
{
    return path_create_prepare(dfd, filename_from_user(name), parent, flags);
}

void done_path_create(path *parent, dentry *d)
{
    dput(d);
    inode_unlock(parent->dentry->d_inode);
    mnt_drop_write(parent->mnt);
    path_put(parent);
}

// Reading a link's text out to user space.

int readlink_copy_out(char __user *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (_copy_to_user(buffer, link, (unsigned long)len))
        return -EFAULT;
    return len;
}

int vfs_readlink(dentry *d, char __user *buffer, int buflen)
{
    inode *in = d->d_inode;
    if (unlikely(!(in->i_opflags & IOP_DEFAULT_READLINK))) {
        if (unlikely(in->i_op->readlink))
            return in->i_op->readlink(d, buffer, buflen);
        if (!d_is_symlink(d))
            return -EINVAL;
        in->i_opflags |= IOP_DEFAULT_READLINK;
    }
    delayed_call done = {};
    const char *link = in->i_link;
    if (!link) {
        link = in->i_op->get_link(d, in, &done);
        if (IS_ERR(link))
            return (int)PTR_ERR(link);
    }
    int res = readlink_copy_out(buffer, buflen, link);
    do_delayed_call(&done);
    return res;
}

int page_readlink(dentry *d, char __user *buffer, int buflen)
{
    delayed_call done = {};
    int res = readlink_copy_out(buffer, buflen, page_get_link(d, d->d_inode, &done));
    do_delayed_call(&done);
    return res;
}
