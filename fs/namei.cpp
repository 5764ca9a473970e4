// Path names: component hashing, name records, and the path walk from a
// root, the working directory or a caller's directory through the dentry
// cache, mounts, automount points and symbolic links. Every pass holds
// counted references on its current path, its links and a grabbed root.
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
#include <morvu/file_standin.h>

static inline u32 name_hash_step(u32 h, unsigned char c) { return (h + ((u32)c << 4) + (c >> 4)) * 11; }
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

// One component up to the next '/' or the end.
static u64 hash_component(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    u32 len = 0;
    for (unsigned char c; (c = (unsigned char)name[len]) != 0 && c != '/'; len++)
        h = name_hash_step(h, c);
    return ((u64)len << 32) | name_hash_end(h);
}

// Name records.

constexpr size_t EMBEDDED_NAME_MAX = PATH_MAX - __builtin_offsetof(filename, iname);
static_assert(EMBEDDED_NAME_MAX == 4080 || sizeof(void *) == 8);

static filename *filename_alloc_buffer() { return static_cast<filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }

filename *filename_from_user_flags(const char __user *uptr, unsigned flags, int *empty)
{
    filename *result = filename_alloc_buffer();
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    char *kname = reinterpret_cast<char *>(result->iname);
    result->name = kname;
    long len = strncpy_from_user(kname, uptr, (long)EMBEDDED_NAME_MAX);
    if (unlikely(len < 0)) {
        kmem_cache_free(names_cachep, result);
        return ERR_PTR<filename>((int)len);
    }
    if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
        // Too long for the inline text: the whole buffer becomes the text.
        kname = reinterpret_cast<char *>(result);
        result = static_cast<filename *>(kzalloc(__builtin_offsetof(filename, iname) + 1, GFP_KERNEL));
        if (!result) {
            kmem_cache_free(names_cachep, kname);
            return ERR_PTR<filename>(-ENOMEM);
        }
        result->name = kname;
        len = strncpy_from_user(kname, uptr, PATH_MAX);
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

void filename_put(filename *name)
{
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0)
        return;
    if (name->name != reinterpret_cast<const char *>(name->iname)) {
        kmem_cache_free(names_cachep, const_cast<char *>(name->name));
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}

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

struct saved_link {
    path link;
    delayed_call done;
    const char *name;
    unsigned seq;
};

struct walk_state {
    path cur;
    qstr last;
    path root;
    inode *in;
    unsigned flags;
    unsigned seq, m_seq, r_seq;
    int last_type;
    unsigned depth;
    int total_link_count;
    saved_link *stack;
    saved_link internal[EMBEDDED_LEVELS];
    filename *name;
    walk_state *saved;
    unsigned root_seq;
    int dfd;
    kuid_t dir_uid;
    umode_t dir_mode;
};

static void walk_state_set(walk_state *w, int dfd, filename *name, const path *root)
{
    w->depth = 0;
    w->stack = w->internal;
    w->name = name;
    w->dfd = dfd;
    w->root = {nullptr, nullptr};
    if (root) {
        w->root = *root;
    }
    w->cur = {nullptr, nullptr};
    w->in = nullptr;
    task_struct *t = get_current();
    w->saved = t->fs_walk;
    w->total_link_count = w->saved ? w->saved->total_link_count : 0;
    t->fs_walk = w;
}

static void walk_state_restore(walk_state *w)
{
    task_struct *t = get_current();
    t->fs_walk = w->saved;
    if (w->saved)
        w->saved->total_link_count = w->total_link_count;
    if (w->stack != w->internal)
        kfree(w->stack);
}

static void walk_drop_links(walk_state *w)
{
    int i = (int)w->depth;
    while (i--) {
        saved_link *last = w->stack + i;
        do_delayed_call(&last->done);
    }
}

static void walk_terminate(walk_state *w)
{
    walk_drop_links(w);
    for (unsigned i = 0; i < w->depth; i++)
        path_put(&w->stack[i].link);
    w->depth = 0;
    if (w->cur.dentry)
        path_put(&w->cur);
    w->cur = {nullptr, nullptr};
    if (w->flags & walk_root_grabbed) {
        path_put(&w->root);
        w->flags &= ~walk_root_grabbed;
    }
}

static int walk_set_root(walk_state *w)
{
    if (WARN_ON(w->flags & (walk_beneath | walk_in_root)))
        return -ENOTRECOVERABLE;
    get_fs_root(get_current()->fs, &w->root);
    w->flags |= walk_root_grabbed;
    return 0;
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
    path_put(&w->cur);
    w->cur = w->root;
    path_get(&w->cur);
    w->in = w->cur.dentry->d_inode;
    w->flags |= walk_jumped;
    return 0;
}

int walk_jump_to_link(path *p)
{
    walk_state *w = get_current()->fs_walk;
    int error = -ELOOP;
    if (unlikely(w->flags & walk_no_magiclinks))
        goto err;
    error = -EXDEV;
    if (unlikely(w->flags & walk_no_xdev) && w->cur.mnt != p->mnt)
        goto err;
    if (unlikely(w->flags & (walk_beneath | walk_in_root)))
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

static int may_lookup(walk_state *w) { return inode_permission(w->in, perm_exec); }

static int walk_revalidate(dentry *d, unsigned flags)
{
    if (unlikely(d->d_flags & DF_OP_REVALIDATE))
        return d->d_op->d_revalidate(d, flags);
    return 1;
}

static dentry *lookup_fast(walk_state *w)
{
    dentry *parent = w->cur.dentry;
    dentry *d = d_lookup(parent, &w->last);
    if (!d)
        return nullptr;
    int status = walk_revalidate(d, w->flags);
    if (unlikely(status <= 0)) {
        if (!status)
            d_invalidate(d);
        dput(d);
        return status ? ERR_PTR<dentry>(status) : nullptr;
    }
    return d;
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

static bool walk_grow_stack(walk_state *w)
{
    auto *p = static_cast<saved_link *>(kmalloc_array(MAXSYMLINKS, sizeof(saved_link), GFP_KERNEL));
    if (unlikely(!p))
        return false;
    memcpy(p, w->internal, sizeof(w->internal));
    w->stack = p;
    return true;
}

static const char *pick_link(walk_state *w, path *link, inode *in, unsigned seq)
{
    if (unlikely(w->total_link_count++ >= MAXSYMLINKS)) {
        path_put(link);
        return ERR_PTR<const char>(-ELOOP);
    }
    if (w->depth == EMBEDDED_LEVELS && w->stack == w->internal && !walk_grow_stack(w)) {
        path_put(link);
        return ERR_PTR<const char>(-ENOMEM);
    }
    saved_link *last = w->stack + w->depth++;
    last->link = *link;
    last->done = {nullptr, nullptr};
    last->name = nullptr;
    last->seq = seq;

    if (!(w->flags & walk_parent)) {
        int error = symlink_follow_check(w->dir_uid, w->dir_mode, in, false);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
    }
    if (unlikely(w->flags & walk_no_symlinks) || unlikely(link->mnt->mnt_flags & MNTF_NOSYMFOLLOW))
        return ERR_PTR<const char>(-ELOOP);
    touch_atime(&last->link);
    cond_resched();

    const char *res = READ_ONCE(in->i_link);
    if (!res) {
        res = in->i_op->get_link(link->dentry, in, &last->done);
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
    saved_link *last = w->stack + --w->depth;
    do_delayed_call(&last->done);
    path_put(&last->link);
}

static const char *step_into(walk_state *w, int flags, dentry *d)
{
    path p = {w->cur.mnt, d};
    int err = mounts_traverse(w, &p);
    if (unlikely(err < 0))
        return ERR_PTR<const char>(err);
    inode *in = p.dentry->d_inode;
    if (likely(!d_is_symlink(p.dentry)) || ((flags & WALK_TRAILING) && !(w->flags & walk_follow)) ||
        (flags & WALK_NOFOLLOW)) {
        dput(w->cur.dentry);
        if (w->cur.mnt != p.mnt)
            mntput(w->cur.mnt);
        w->cur = p;
        w->in = in;
        return nullptr;
    }
    if (p.mnt == w->cur.mnt)
        mntget(p.mnt);
    const char *res = pick_link(w, &p, in, 0);
    if (!res && !IS_ERR(res)) {
        walk_put_link(w);
        return nullptr;
    }
    return res;
}

static bool path_connected(mount *m, dentry *d)
{
    super_block *sb = m->mnt_sb;
    if (m->mnt_root == sb->s_root)
        return true;
    return is_subdir(d, m->mnt_root);
}

static dentry *follow_dotdot(walk_state *w)
{
    dentry *parent;
    if (path_equal(&w->cur, &w->root))
        goto in_root;
    if (unlikely(w->cur.dentry == w->cur.mnt->mnt_root)) {
        path p;
        p.mnt = w->cur.mnt;
        p.dentry = w->cur.dentry;
        // Climb to a mountpoint that is not its parent mount's own root.
        for (;;) {
            mount *m = p.mnt;
            if (!mnt_has_parent(m) || (w->root.mnt == m && w->root.dentry == p.dentry))
                goto in_root;
            if (p.dentry != m->mnt_root)
                break;
            if (unlikely(w->flags & walk_no_xdev))
                return ERR_PTR<dentry>(-EXDEV);
            p.dentry = m->mnt_mountpoint;
            p.mnt = m->mnt_parent;
            if (path_equal(&p, &w->root))
                goto in_root;
        }
        mntget(p.mnt);
        dentry_get(p.dentry);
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

static const char *handle_dots(walk_state *w, int type)
{
    if (type != LAST_DOTDOT)
        return nullptr;
    if (!w->root.mnt) {
        int error = walk_set_root(w);
        if (error)
            return ERR_PTR<const char>(error);
    }
    dentry *parent = follow_dotdot(w);
    if (IS_ERR(parent))
        return ERR_CAST<const char>(parent);
    const char *res = step_into(w, WALK_NOFOLLOW, parent);
    if (IS_ERR(res))
        return res;
    if (unlikely(w->flags & (walk_beneath | walk_in_root))) {
        if (mount_hash_read_retry(w->m_seq) || read_seqretry(&rename_lock, w->r_seq))
            return ERR_PTR<const char>(-EAGAIN);
    }
    return nullptr;
}

static const char *walk_component(walk_state *w, int flags)
{
    if (unlikely(w->last_type != LAST_NORM)) {
        if (!(flags & WALK_MORE) && w->depth)
            walk_put_link(w);
        return handle_dots(w, w->last_type);
    }
    dentry *d = lookup_fast(w);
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

static int link_path_walk(const char *name, walk_state *w)
{
    int depth = 0;
    w->last_type = LAST_ROOT;
    w->flags |= walk_parent;
    while (*name == '/')
        name++;
    if (!*name) {
        w->dir_uid = w->in->i_uid;
        w->dir_mode = w->in->i_mode;
        w->flags &= ~walk_parent;
        return 0;
    }
    for (;;) {
        int err = may_lookup(w);
        if (unlikely(err))
            return err;
        u64 hash_len = hash_component(w->cur.dentry, name);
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
        w->last.len = len;
        w->last.hash = (u32)hash_len;
        w->last.name = reinterpret_cast<const unsigned char *>(name);
        if (likely(type == LAST_NORM)) {
            dentry *parent = w->cur.dentry;
            w->flags &= ~walk_jumped;
            if (unlikely(parent->d_flags & DF_OP_HASH)) {
                err = parent->d_op->d_hash(parent, &w->last);
                if (err < 0)
                    return err;
            }
        }
        w->last_type = type;
        name += len;
        const char *link;
        if (unlikely(!*name))
            goto OK;
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (unlikely(!*name)) {
        OK:
            if (!depth) {
                w->dir_uid = w->in->i_uid;
                w->dir_mode = w->in->i_mode;
                w->flags &= ~walk_parent;
                return 0;
            }
            name = w->stack[w->depth - 1].name;
            depth--;
            link = walk_component(w, 0);
        } else {
            link = walk_component(w, WALK_MORE);
        }
        if (unlikely(link)) {
            if (IS_ERR(link))
                return (int)PTR_ERR(link);
            w->stack[w->depth - 1].name = name;
            name = link;
            depth++;
            continue;
        }
        if (unlikely(!d_can_lookup(w->cur.dentry)))
            return -ENOTDIR;
    }
}

// A starting directory from the descriptor table.
static int walk_start_from_fd(int dfd, bool nonempty, path *out)
{
    unsigned long word = fdget_raw_light(dfd);
    file *f = reinterpret_cast<file *>(word & ~3ul);
    if (!f)
        return -EBADF;
    int err = 0;
    if (nonempty && !d_can_lookup(f->f_location.dentry))
        err = -ENOTDIR;
    else {
        *out = f->f_location;
        path_get(out);
    }
    if (word & 1)
        fput(f);
    return err;
}

static const char *walk_init(walk_state *w, unsigned flags)
{
    const char *s = w->name->name;
    if (flags & walk_cached)
        return ERR_PTR<const char>(-EAGAIN);
    w->flags = flags | walk_jumped;
    w->depth = 0;
    w->m_seq = mount_hash_read_begin();
    w->r_seq = read_seqbegin(&rename_lock);
    if (flags & walk_root) {
        inode *in = w->root.dentry->d_inode;
        if (*s && unlikely(!d_can_lookup(w->root.dentry)))
            return ERR_PTR<const char>(-ENOTDIR);
        w->cur = w->root;
        w->in = in;
        path_get(&w->cur);
        return s;
    }
    w->root = {nullptr, nullptr};
    if (*s == '/' && !(flags & walk_in_root)) {
        w->cur = {nullptr, nullptr};
        if (unlikely(flags & walk_beneath))
            return ERR_PTR<const char>(-EXDEV);
        int error = walk_set_root(w);
        if (error)
            return ERR_PTR<const char>(error);
        w->cur = w->root;
        path_get(&w->cur);
        w->in = w->cur.dentry->d_inode;
        return s;
    }
    if (w->dfd == AT_FDCWD) {
        get_fs_pwd(get_current()->fs, &w->cur);
        w->in = w->cur.dentry->d_inode;
    } else {
        int error = walk_start_from_fd(w->dfd, *s != 0, &w->cur);
        if (error)
            return ERR_PTR<const char>(error);
        w->in = w->cur.dentry->d_inode;
    }
    if (flags & (walk_beneath | walk_in_root)) {
        w->root = w->cur;
        path_get(&w->root);
        w->flags |= walk_root_grabbed;
    }
    return s;
}

// Crosses what is mounted on the starting point; the path stays counted.
static int walk_cross_start(walk_state *w)
{
    path p = w->cur;
    bool jumped;
    int err = mounts_traverse_core(&p, &jumped, &w->total_link_count, w->flags);
    if (p.mnt != w->cur.mnt && jumped)
        mntput(w->cur.mnt);
    w->cur = p;
    w->in = p.dentry->d_inode;
    return err;
}

static int walk_complete(walk_state *w)
{
    if (unlikely(w->flags & (walk_beneath | walk_in_root))) {
        if (!path_is_under(&w->cur, &w->root))
            return -EXDEV;
    }
    if (likely(!(w->flags & walk_jumped)))
        return 0;
    dentry *d = w->cur.dentry;
    if (likely(!(d->d_flags & DF_OP_WEAK_REVALIDATE)))
        return 0;
    int status = d->d_op->d_weak_revalidate(d, w->flags);
    if (status > 0)
        return 0;
    return status ? status : -ESTALE;
}

static const char *lookup_last(walk_state *w)
{
    if (w->last_type == LAST_NORM && w->last.name[w->last.len])
        w->flags |= walk_follow | walk_directory;
    return walk_component(w, WALK_TRAILING);
}

static int walk_lookupat(walk_state *w, unsigned flags, path *out)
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
        w->cur = {nullptr, nullptr};
    }
    walk_terminate(w);
    return err;
}

int filename_resolve(int dfd, filename *name, unsigned flags, path *out, const path *root)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    if (unlikely(root))
        flags |= walk_root;
    walk_state w;
    walk_state_set(&w, dfd, name, root);
    // The lock-free pass is not built: the locked pass runs first.
    int ret = walk_lookupat(&w, flags, out);
    if (unlikely(ret == -ESTALE))
        ret = walk_lookupat(&w, flags | walk_reval, out);
    walk_state_restore(&w);
    filename_put(name);
    return ret;
}

int kern_path(const char *name, unsigned flags, path *out)
{
    return filename_resolve(AT_FDCWD, filename_from_kernel(name), flags, out, nullptr);
}

int vfs_path_lookup(dentry *d, mount *m, const char *name, unsigned flags, path *out)
{
    path root = {m, d};
    return filename_resolve(AT_FDCWD, filename_from_kernel(name), flags, out, &root);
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
    walk_state_set(&w, dfd, name, nullptr);
    int ret = walk_parentat(&w, flags, parent);
    if (unlikely(ret == -ESTALE))
        ret = walk_parentat(&w, flags | walk_reval, parent);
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
