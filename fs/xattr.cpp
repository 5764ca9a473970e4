// Extended attributes: dispatch to a super block's handlers, the name-space
// permission rules, and the in-memory lists kernfs and tmpfs keep.
#include <morvu/xattr.h>
#include <morvu/capability_file.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/mm_util.h>
#include <morvu/namei.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// True as well when both strings are equal, and for an empty prefix. A name shorter than the
// prefix fails at its own NUL, so nothing past its end is read.
static bool has_prefix(const char *name, const char *prefix)
{
    for (; *prefix; name++, prefix++)
        if (*name != *prefix)
            return false;
    return true;
}

// The same against a fixed prefix, inline: the checks of every attribute
// access compare a few bytes, most of them failing at the first.
template <size_t N> static bool has_fixed_prefix(const char *name, const char (&prefix)[N])
{
#pragma GCC unroll 16
    // N includes the literal's NUL, so the bound leaves it out of the comparison. A short name
    // stops the loop at its terminator.
    for (size_t i = 0; i + 1 < N; i++)
        if (name[i] != prefix[i])
            return false;
    return true;
}

static int no_xattr_error(const inode *in)
{
    return is_bad_inode(in) ? -EIO : -EOPNOTSUPP;
}

// Advances *name past the matched prefix (or whole exact name).
static const xattr_handler_rec *xattr_handler_resolve(inode *in, const char **name)
{
    // Failures come back as ERR_PTR values, so callers test with IS_ERR and not for null.
    if (!(in->i_opflags & IOP_XATTR))
        return static_cast<const xattr_handler_rec *>(ERR_PTR(no_xattr_error(in)));
    const xattr_handler_rec *const *hp = in->i_sb->s_xattr;
    for (const xattr_handler_rec *h; hp && (h = *hp); hp++) {
        const char *match = h->prefix ? h->prefix : h->name;
        if (!match || !has_prefix(*name, match))
            continue;
        // A prefix handler needs something after the prefix: "user." alone gives -EINVAL. An
        // exact-name handler needs nothing after it, so a longer name moves on to the next
        // handler.
        const char *rest = *name + strlen(match);
        if (h->prefix) {
            if (!*rest)
                return static_cast<const xattr_handler_rec *>(ERR_PTR(-EINVAL));
        } else if (*rest) {
            continue;
        }
        *name = rest;
        return h;
    }
    return static_cast<const xattr_handler_rec *>(ERR_PTR(-EOPNOTSUPP));
}

// Steps back over the prefix instead of building a string: for "user.color" a handler gets
// "color", and 5 bytes earlier the full name begins. The pointer must therefore come from
// xattr_handler_resolve, not from a copy of the suffix.
const char *xattr_full_name(const xattr_handler_rec *h, const char *name)
{
    return name - strlen(h->prefix ? h->prefix : h->name);
}

ssize_t __vfs_getxattr(dentry *d, inode *in, const char *name, void *buf, size_t size)
{
    const xattr_handler_rec *h = xattr_handler_resolve(in, &name);
    if (IS_ERR(h))
        return PTR_ERR(h);
    if (!h->get)
        return -EOPNOTSUPP;
    return h->get(h, d, in, name, buf, size);
}

int __vfs_setxattr(dentry *d, inode *in, const char *name, const void *value, size_t size, int flags)
{
    const xattr_handler_rec *h = xattr_handler_resolve(in, &name);
    if (IS_ERR(h))
        return static_cast<int>(PTR_ERR(h));
    if (!h->set)
        return -EOPNOTSUPP;
    // An empty value is still a value, never a removal.
    if (!size)
        value = "";
    return h->set(h, d, in, name, value, size, flags);
}

int __vfs_removexattr(dentry *d, const char *name)
{
    inode *in = d_inode(d);
    const xattr_handler_rec *h = xattr_handler_resolve(in, &name);
    if (IS_ERR(h))
        return static_cast<int>(PTR_ERR(h));
    if (!h->set)
        return -EOPNOTSUPP;
    // Removal shares the set hook and is told apart by the null value. XATTR_REPLACE says that the
    // attribute is expected to exist.
    return h->set(h, d, in, name, nullptr, 0, XATTR_REPLACE);
}

int xattr_supported_namespace(inode *in, const char *prefix)
{
    if (!(in->i_opflags & IOP_XATTR))
        return no_xattr_error(in);
    size_t n = strlen(prefix);
    const xattr_handler_rec *const *hp = in->i_sb->s_xattr;
    for (const xattr_handler_rec *h; hp && (h = *hp); hp++) {
        const char *match = h->prefix ? h->prefix : h->name;
        // Here the handler's string is tested against the caller's prefix, the reverse of the
        // lookup above. Asking for "trusted." succeeds if a handler's prefix or exact name begins
        // with it.
        if (match && !strncmp(match, prefix, n))
            return 0;
    }
    return -EOPNOTSUPP;
}

// Appends one name with its NUL; with no buffer only counts.
static int xattr_list_one_name(char **buf, size_t *remaining, size_t *used, const char *name)
{
    // Counts the NUL, so "user.a" needs 7 bytes. When the buffer is too small, none of the
    // pointers or counts move.
    size_t n = strlen(name) + 1;
    if (*buf) {
        if (*remaining < n)
            return -ERANGE;
        memcpy(*buf, name, n);
        *buf += n;
        *remaining -= n;
    }
    *used += n;
    return 0;
}

ssize_t generic_listxattr(dentry *d, char *buf, size_t size)
{
    const xattr_handler_rec *const *hp = d->d_sb->s_xattr;
    size_t used = 0;
    for (const xattr_handler_rec *h; hp && (h = *hp); hp++) {
        // Prefix handlers have no fixed name to report and are skipped; an exact-name handler may
        // hide itself through its list hook.
        if (!h->name || (h->list && !h->list(d)))
            continue;
        int err = xattr_list_one_name(&buf, &size, &used, h->name);
        if (err)
            return err;
    }
    return static_cast<ssize_t>(used);
}

// ---- operations with checks ----

int xattr_access_check(inode *in, const char *name, int mask)
{
    const bool write = mask & perm_write;
    // Refused before the name is looked at, so this applies to all name spaces. An inode whose
    // owner or group has no valid mapping could not be written back correctly.
    if (write && (IS_IMMUTABLE(in) || IS_APPEND(in) || in->i_uid == INVALID_UID || in->i_gid == INVALID_GID))
        return -EPERM;
    // No mode-bit check applies to these two name spaces; for changes, the security hooks run
    // later in the locked set and remove functions.
    if (has_fixed_prefix(name, XATTR_SECURITY_PREFIX) || has_fixed_prefix(name, XATTR_SYSTEM_PREFIX))
        return 0;
    if (has_fixed_prefix(name, XATTR_TRUSTED_PREFIX)) {
        // A reader without the privilege is told that the attribute does not exist, while a writer
        // gets a plain refusal.
        if (!capable(CAP_SYS_ADMIN))
            return write ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_fixed_prefix(name, XATTR_USER_PREFIX)) {
        // User attributes are limited to regular files and directories, since on device nodes and
        // symlinks the mode bits do not govern who may store data.
        if (!S_ISREG(in->i_mode) && !S_ISDIR(in->i_mode))
            return write ? -EPERM : -ENODATA;
        // In a sticky directory such as /tmp everyone may have write permission, so only the owner
        // or a privileged caller may attach attributes to the directory itself.
        if (write && S_ISDIR(in->i_mode) && (in->i_mode & S_ISVTX) && !inode_owner_or_capable(in))
            return -EPERM;
    }
    return inode_permission(in, mask);
}

ssize_t vfs_getxattr(dentry *d, const char *name, void *buf, size_t size)
{
    inode *in = d_inode(d);
    int err = xattr_access_check(in, name, perm_read);
    if (err)
        return err;
    // The capability attribute is shown in the reader's namespace ids.
    if (!strcmp(name, "security.capability"))
        return file_caps_getxattr(d, buf, size);
    return __vfs_getxattr(d, in, name, buf, size);
}

static void xattr_changed(dentry *d)
{
    inode *in = d_inode(d);
    if (!fsnotify_sb_has_watchers(in->i_sb))
        return;
    u32 mask = FS_ATTRIB;
    if (S_ISDIR(in->i_mode))
        mask |= FS_ISDIR;
    // If the parent is being watched, the event goes through it so that both parent and child
    // watchers can learn of it; a root dentry has no parent to tell.
    if ((d->d_flags & DF_PARENT_WATCHED) && !IS_ROOT(d))
        __fsnotify_parent(d, mask, in, FSNOTIFY_EVENT_INODE);
    else
        fsnotify(mask, in, FSNOTIFY_EVENT_INODE, nullptr, nullptr, in, 0);
}

int vfs_setxattr_noperm_core(dentry *d, const char *name, const void *value, size_t size, int flags)
{
    inode *in = d_inode(d);
    // IFL_NOSEC caches the fact that writes need no security attribute handling. It is cleared
    // before the attempt, so a newly stored attribute cannot be missed; if the set fails, the cost
    // is one more check later.
    if (has_fixed_prefix(name, XATTR_SECURITY_PREFIX))
        in->i_flags &= ~IFL_NOSEC;
    if (!(in->i_opflags & IOP_XATTR))
        return no_xattr_error(in);
    int err = __vfs_setxattr(d, in, name, value, size, flags);
    if (!err)
        xattr_changed(d);
    // A handler's -EAGAIN is turned into "not supported", so callers do not take it as an
    // invitation to retry.
    return err == -EAGAIN ? -EOPNOTSUPP : err;
}

static constexpr unsigned xattr_lease_mode = 0x801; // write-only, non-blocking
static constexpr unsigned xattr_deleg_type = 4;

// The write check, then a delegation break; -EWOULDBLOCK hands the inode
// (referenced) to the caller to wait on.
static int xattr_write_prepare(dentry *d, const char *name, inode **delegated)
{
    inode *in = d_inode(d);
    int err = xattr_access_check(in, name, perm_write);
    if (err)
        return err;
    // Callers hold the inode lock, so the break is requested in non-blocking mode; the waiting
    // happens in xattr_change_retry after the lock is released.
    if (inode_has_leases(in))
        err = __break_lease(in, xattr_lease_mode, xattr_deleg_type);
    if (err == -EWOULDBLOCK && delegated) {
        ihold(in);
        *delegated = in;
    }
    return err;
}

// Expects the inode lock to be held. A non-null *delegated on return means that nothing was
// changed and the caller now owns an inode reference.
int __vfs_setxattr_locked(dentry *d, const char *name, const void *value, size_t size, int flags,
                          inode **delegated)
{
    int err = xattr_write_prepare(d, name, delegated);
    if (!err)
        err = security_xattr_set_permission(d, name, value, size);
    if (err)
        return err;
    return vfs_setxattr_noperm_core(d, name, value, size, flags);
}

int __vfs_removexattr_locked(dentry *d, const char *name, inode **delegated)
{
    int err = xattr_write_prepare(d, name, delegated);
    if (!err)
        err = security_xattr_remove_permission(d, name);
    if (err)
        return err;
    err = __vfs_removexattr(d, name);
    if (!err)
        xattr_changed(d);
    return err;
}

// Runs one locked change, waiting out a delegation and retrying.
template <typename Change> static int xattr_change_retry(dentry *d, Change change)
{
    // The change runs again from its start on each attempt, permission check included, because the
    // inode may have changed while it was unlocked.
    inode *in = d_inode(d);
    for (;;) {
        inode *delegated = nullptr;
        inode_lock(in);
        int err = change(&delegated);
        inode_unlock(in);
        if (!delegated)
            return err;
        // This break may sleep, unlike the one made under the lock. The reference taken there is
        // dropped whether or not the wait succeeded.
        err = __break_lease(delegated, 01, xattr_deleg_type);
        iput(delegated);
        if (err)
            return err;
    }
}

int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags)
{
    // Lives in this frame because the converted value may point into it and must stay valid
    // through all retries. The conversion runs once, before the loop, and its result replaces the
    // caller's size.
    u8 converted[XATTR_CAPS_SZ_MAX];
    if (!strcmp(name, "security.capability")) {
        int n = file_caps_convert_on_set(d, &value, size, converted);
        if (n < 0)
            return n;
        size = (size_t)n;
    }
    return xattr_change_retry(d, [&](inode **delegated) {
        return __vfs_setxattr_locked(d, name, value, size, flags, delegated);
    });
}

int vfs_removexattr(dentry *d, const char *name)
{
    return xattr_change_retry(d, [&](inode **delegated) { return __vfs_removexattr_locked(d, name, delegated); });
}

ssize_t vfs_listxattr(dentry *d, char *buf, size_t size)
{
    inode *in = d_inode(d);
    // A file system without attribute support yields an empty list, not an error.
    if (in->i_op->listxattr && (in->i_opflags & IOP_XATTR))
        return in->i_op->listxattr(d, buf, size);
    return 0;
}

// The caller owns *buf throughout and frees it, on failure too. It may start as null, or as a
// block of the given size that is reused when large enough.
ssize_t vfs_getxattr_realloc(dentry *d, const char *name, char **buf, size_t size, gfp_t gfp)
{
    inode *in = d_inode(d);
    int err = xattr_access_check(in, name, perm_read);
    if (err)
        return err;
    const char *suffix = name;
    const xattr_handler_rec *h = xattr_handler_resolve(in, &suffix);
    if (IS_ERR(h))
        return PTR_ERR(h);
    if (!h->get)
        return -EOPNOTSUPP;
    // A null buffer only asks for the length, so the block can be sized before the value is
    // fetched by the second call.
    int len = h->get(h, d, in, suffix, nullptr, 0);
    if (len < 0)
        return len;
    char *value = *buf;
    if (!value || static_cast<size_t>(len) > size) {
        // The extra byte, zeroed below, leaves a terminator after the value. A 10-byte value gets
        // an 11-byte block, while the second fetch is told 10. If krealloc fails, the old block is
        // still valid and still in *buf.
        value = static_cast<char *>(krealloc(*buf, static_cast<size_t>(len) + 1, gfp));
        if (!value)
            return -ENOMEM;
        memset(value, 0, static_cast<size_t>(len) + 1);
        size = static_cast<size_t>(len);
    }
    len = h->get(h, d, in, suffix, value, size);
    *buf = value;
    return len;
}

// ---- in-memory lists ----

mem_xattr *mem_xattr_alloc(const void *value, size_t size)
{
    // The length is stored in 32 bits, and the header is added to it for the allocation, so both
    // limits are tested before either can wrap.
    if (size > 0xffffffffu || size > SIZE_MAX - sizeof(mem_xattr))
        return nullptr;
    auto *x = static_cast<mem_xattr *>(kmalloc(sizeof(mem_xattr) + size, GFP_KERNEL));
    if (!x)
        return nullptr;
    x->name = nullptr;
    x->size = static_cast<u32>(size);
    memcpy(x->value, value, size);
    return x;
}

static void mem_xattr_free(mem_xattr *x)
{
    kfree(x->name);
    kfree(x);
}

// The caller must hold the list lock; the entry returned may be freed by another thread as soon as
// it is released.
static mem_xattr *mem_xattr_find(mem_xattrs *xattrs, const char *name)
{
    mem_xattr *x;
    list_for_each_entry(x, &xattrs->head, link)
        if (!strcmp(x->name, name))
            return x;
    return nullptr;
}

// Returns the length, or copies the value when a buffer is given. The copy is made under the lock
// because a concurrent set may free the entry right after it is released.
int mem_xattr_get(mem_xattrs *xattrs, const char *name, void *buf, size_t size)
{
    spin_lock(&xattrs->lock);
    mem_xattr *x = mem_xattr_find(xattrs, name);
    int ret = -ENODATA;
    if (x) {
        ret = static_cast<int>(x->size);
        if (buf) {
            if (size < x->size)
                ret = -ERANGE;
            else
                memcpy(buf, x->value, x->size);
        }
    }
    spin_unlock(&xattrs->lock);
    return ret;
}

// A null value removes the attribute. *removed_size becomes the old value's size when an entry is
// replaced or removed and stays -1 otherwise, so a caller can tell an empty old value from none.
int mem_xattr_set(mem_xattrs *xattrs, const char *name, const void *value, size_t size, int flags,
                  ssize_t *removed_size)
{
    *removed_size = -1;
    // The new entry is built in full before the spinlock is taken, because GFP_KERNEL allocations
    // may sleep.
    mem_xattr *fresh = nullptr;
    if (value) {
        fresh = mem_xattr_alloc(value, size);
        if (!fresh)
            return -ENOMEM;
        fresh->name = kstrdup(name, GFP_KERNEL);
        if (!fresh->name) {
            kfree(fresh);
            return -ENOMEM;
        }
    }
    spin_lock(&xattrs->lock);
    mem_xattr *old = mem_xattr_find(xattrs, name);
    int err = 0;
    if (old) {
        if (flags & XATTR_CREATE) {
            err = -EEXIST;
        } else {
            *removed_size = static_cast<ssize_t>(old->size);
            // Replacing the node in a single step under the lock means that readers find either
            // the old value or the new one, never a gap.
            if (fresh)
                list_replace(&old->link, &fresh->link);
            else
                list_del(&old->link);
        }
    } else if ((flags & XATTR_REPLACE) || !fresh) {
        err = -ENODATA;
    } else {
        list_add(&fresh->link, &xattrs->head);
    }
    spin_unlock(&xattrs->lock);
    // One entry at most is left over: the unused new one after an error, the displaced one after
    // success. It is freed outside the lock, when it is no longer reachable from the list.
    mem_xattr *gone = err ? fresh : old;
    if (gone)
        mem_xattr_free(gone);
    return err;
}

static bool acl_slot_set(const posix_acl *acl)
{
    // The all-ones pointer is a marker rather than an ACL, so it counts as absent, just like null.
    return acl && acl != reinterpret_cast<const posix_acl *>(-1l);
}

ssize_t mem_xattr_list(inode *in, mem_xattrs *xattrs, char *buf, size_t size)
{
    // buf and size are local copies that each appended name advances, while used keeps the total.
    // With a null buffer only used grows, which gives the size to allocate.
    size_t used = 0;
    int err = 0;
    if (in->i_sb->s_flags & SB_POSIXACL) {
        if (acl_slot_set(in->i_acl))
            err = xattr_list_one_name(&buf, &size, &used, "system.posix_acl_access");
        if (!err && acl_slot_set(in->i_default_acl))
            err = xattr_list_one_name(&buf, &size, &used, "system.posix_acl_default");
        if (err)
            return err;
    }
    // Asked before the lock: the check may sleep.
    const bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
    spin_lock(&xattrs->lock);
    mem_xattr *x;
    list_for_each_entry(x, &xattrs->head, link) {
        // Names under the trusted prefix are left out without an error, and they are not counted
        // in the returned size either.
        if (!trusted && has_fixed_prefix(x->name, XATTR_TRUSTED_PREFIX))
            continue;
        err = xattr_list_one_name(&buf, &size, &used, x->name);
        if (err)
            break;
    }
    spin_unlock(&xattrs->lock);
    return err ? err : static_cast<ssize_t>(used);
}

// Takes no lock, so the caller must make sure that nobody else can still reach the list. The safe
// iterator fetches the next entry before the current one is freed.
void mem_xattrs_free(mem_xattrs *xattrs)
{
    mem_xattr *x, *tmp;
    list_for_each_entry_safe(x, tmp, &xattrs->head, link) {
        list_del(&x->link);
        mem_xattr_free(x);
    }
}
