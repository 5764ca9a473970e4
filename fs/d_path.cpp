// Path texts built backwards from a dentry and a mount towards a root, in a
// caller's buffer, without references; names and mounts may change under
// the walk, so a changed sequence repeats it once under the lock.
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/vfs_seqlock.h>

namespace {

// Builds a path from its last component to its first by moving a write position down from the end
// of a buffer. prepend_path_once climbs from a dentry through its parents and, at the root of a
// mount, continues at the mountpoint in the parent mount until it meets the given root.
// prepend_path_text runs that climb without locks first and settles the result. The entry points
// differ in the tail they place before climbing and in how they treat a climb that missed the
// root. A returned text lies at the end of the caller's buffer, so its start is usually not the
// buffer's start.
struct prepend_buffer {
    char *buf;
    int len;
};

// On failure len is left negative, so later prepends to the same buffer fail too; buf moves only
// when the bytes fit.
bool prepend(prepend_buffer *p, const char *str, int namelen)
{
    p->len -= namelen;
    if (p->len < 0)
        return false;
    p->buf -= namelen;
    memcpy(p->buf, str, (size_t)namelen);
    return true;
}

// The name may be changing under a rename: copy at most its recorded
// length and stop at a NUL.
bool prepend_name(prepend_buffer *p, const qstr *name)
{
    const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
    u32 dlen = READ_ONCE(name->len);
    p->len -= (int)dlen + 1;
    if (p->len < 0)
        return false;
    char *s = p->buf -= dlen + 1;
    *s++ = '/';
    // A NUL before the recorded length means that pointer and length belong to different names.
    // The gap this leaves goes away when the sequence check repeats the walk.
    while (dlen--) {
        char c = *dname++;
        if (!c)
            break;
        *s++ = c;
    }
    return true;
}

// Returns 0 when root was met, 1 when the climb ended at the top mount of an ordinary namespace, 2
// when that mount has no namespace or an anonymous one, and 3 when the dentry lies outside the
// tree of its mount.
int prepend_path_once(const path *pth, const path *root, prepend_buffer *p)
{
    dentry *d = pth->dentry;
    mount *m = pth->mnt;
    prepend_buffer b = *p;
    int error = 0;
    while (d != root->dentry || m != root->mnt) {
        if (d == m->mnt_root || IS_ROOT(d)) {
            if (d != m->mnt_root)
                return 3; // escaped a bind mount: the caller's buffer is kept
            mount *parent = READ_ONCE(m->mnt_parent);
            // A mount that is its own parent is the top of its tree.
            if (m != parent) {
                // The root of a mount adds no text; the mountpoint supplies the name on the next
                // turn.
                d = READ_ONCE(m->mnt_mountpoint);
                m = parent;
                continue;
            }
            mnt_ns *ns = READ_ONCE(m->mnt_namespace);
            error = (!IS_ERR_OR_NULL(ns) && !is_anon_ns(ns)) ? 1 : 2;
            break;
        }
        if (!prepend_name(&b, &d->d_name)) {
            *p = b;
            return -ENAMETOOLONG;
        }
        d = d->d_parent;
    }
    *p = b;
    return error;
}

} // namespace

static int prepend_path_text(const path *pth, const path *root, prepend_buffer *p)
{
    prepend_buffer start = *p;
    unsigned mseq = mount_hash_read_begin();
    unsigned rseq = read_seqbegin(&rename_lock);
    int error = prepend_path_once(pth, root, p);
    if (read_seqretry(&rename_lock, rseq) || mount_hash_read_retry(mseq)) {
        *p = start;
        // The mount lock is taken first and rename_lock inside it. With both held nothing can
        // change, so no check follows the second climb.
        mount_hash_excl_lock();
        read_seqlock_excl(&rename_lock);
        error = prepend_path_once(pth, root, p);
        read_sequnlock_excl(&rename_lock);
        mount_hash_excl_unlock();
    }
    if (error == 3)
        *p = start;
    // Nothing was added, for instance because pth is the root itself or an escaped climb was
    // discarded: the text is "/".
    if (error >= 0 && p->len == start.len && p->buf == start.buf) {
        if (!prepend(p, "/", 1))
            return -ENAMETOOLONG;
    }
    return error;
}

static char *text_or_error(int error, prepend_buffer *p)
{
    if (error < 0)
        return ERR_PTR<char>(error);
    return p->buf;
}

// Gives null, not an error pointer, when the climb did not meet root.
char *path_text_below_root(const path *pth, const path *root, char *buf, int buflen)
{
    prepend_buffer b = {buf + buflen, buflen};
    if (!prepend(&b, "", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    int error = prepend_path_text(pth, root, &b);
    if (error > 0)
        return nullptr;
    return text_or_error(error, &b);
}

// The sequence count makes both pointers of the root come from the same assignment; no reference
// is taken.
static void current_root(path *root)
{
    fs_struct *fs = get_current()->fs;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
    } while (read_seqcount_retry(&fs->seq, seq));
}

// Unlike path_text_below_root, a climb that missed the root still yields the text gathered so far.
char *d_path(const path *pth, char *buf, int buflen)
{
    dentry *d = pth->dentry;
    if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || d != pth->mnt->mnt_root))
        return d->d_op->d_dname(d, buf, buflen);
    prepend_buffer b = {buf + buflen, buflen};
    path root;
    current_root(&root);
    if (!prepend(&b, "", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    // Length 10 leaves out the NUL, which is already in place behind it.
    if (d_unlinked(d) && !prepend(&b, " (deleted)", 10))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return text_or_error(prepend_path_text(pth, &root, &b), &b);
}

static char *dentry_path_text(dentry *d, char *buf, int buflen)
{
    // Room for "/" and its NUL, the shortest result.
    if (buflen < 2)
        return ERR_PTR<char>(-ENAMETOOLONG);
    unsigned seq = read_seqbegin(&rename_lock);
    bool locked = false;
    for (;;) {
        prepend_buffer b = {buf + buflen, buflen};
        (void)prepend(&b, "", 1);
        bool ok = true;
        dentry *p = d;
        while (!IS_ROOT(p)) {
            if (!prepend_name(&b, &p->d_name)) {
                ok = false;
                break;
            }
            p = p->d_parent;
        }
        // Tested before ok, because a text that seemed too long may come from a rename in
        // progress. The second turn holds rename_lock and is final.
        if (!locked && read_seqretry(&rename_lock, seq)) {
            read_seqlock_excl(&rename_lock);
            locked = true;
            continue;
        }
        if (locked)
            read_sequnlock_excl(&rename_lock);
        if (!ok)
            return ERR_PTR<char>(-ENAMETOOLONG);
        // Only the NUL was written, so d is a root.
        if (b.len == buflen - 1 && !prepend(&b, "/", 1))
            return ERR_PTR<char>(-ENAMETOOLONG);
        return b.buf;
    }
}

char *dentry_path_raw(dentry *d, char *buf, int buflen) { return dentry_path_text(d, buf, buflen); }

// With buflen 100 the mark fills bytes 90 to 99 and the path gets the first 91 bytes. Its NUL
// lands on byte 90, the mark's first slash, which is put back at the end: an unlinked "/a" reads
// "/a//deleted".
char *dentry_path_marked(dentry *d, char *buf, int buflen)
{
    char *p = nullptr;
    if (d_unlinked(d)) {
        if (buflen < 10)
            return ERR_PTR<char>(-ENAMETOOLONG);
        p = buf + buflen - 10;
        memcpy(p, "//deleted", 10);
        buflen -= 9;
    }
    char *retval = dentry_path_text(d, buf, buflen);
    if (!IS_ERR(retval) && p)
        *p = '/';
    return retval;
}

// sz counts the NUL, so 63 characters are the longest text accepted; a longer one is refused, not
// cut.
char *dynamic_dname(dentry *, char *buffer, int buflen, const char *fmt, ...)
{
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, (size_t)sz));
}

char *pseudo_dname(dentry *d, char *buffer, int buflen)
{
    prepend_buffer b = {buffer + buflen, buflen};
    // Length 11 includes the NUL. A name "x" gives "/x (deleted)".
    if (!prepend(&b, " (deleted)", 11) || !prepend(&b, reinterpret_cast<const char *>(d->d_name.name), (int)d->d_name.len) ||
        !prepend(&b, "/", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return b.buf;
}

// Returns the length with its NUL, or a negative errno. The text is built in a kernel buffer and
// copied out only when complete.
long getcwd_syscall(char __user *buf, unsigned long size)
{
    char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    fs_struct *fs = get_current()->fs;
    path root, pwd;
    unsigned seq;
    // Root and working directory are read in one section, so that they belong together.
    do {
        seq = read_seqcount_begin(&fs->seq);
        root = fs->root;
        pwd = fs->pwd;
    } while (read_seqcount_retry(&fs->seq, seq));

    long error;
    prepend_buffer b = {page + PATH_MAX, PATH_MAX};
    if (d_unlinked(pwd.dentry)) {
        error = -ENOENT;
        goto out;
    }
    (void)prepend(&b, "", 1);
    error = prepend_path_text(&pwd, &root, &b);
    if (error < 0)
        goto out;
    if (error > 0 && !prepend(&b, "(unreachable)", 13)) {
        error = -ENAMETOOLONG;
        goto out;
    }
    {
        unsigned long len = (unsigned long)(PATH_MAX - b.len);
        error = -ERANGE;
        // "/tmp" needs 5 bytes; a size of 4 gives -ERANGE and copies nothing.
        if (len <= size) {
            error = (long)len;
            if (_copy_to_user(buf, b.buf, len))
                error = -EFAULT;
        }
    }
out:
    kmem_cache_free(names_cachep, page);
    return error;
}
