// Extended attributes: an entry node in the host's key space names an
// attribute inode whose inline data is the value. The "user." and
// "trusted." handlers, the name list, the purge of a host with more
// attributes than one journal group deletes, and cached attribute inodes.
#include "ubifs.h"
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>

namespace {

// handler_set passes the caller's flags through untouched, so these two values must equal the
// XATTR_CREATE and XATTR_REPLACE that the VFS layer hands down.
constexpr int XATTR_CREATE_ = 1, XATTR_REPLACE_ = 2;
// Ceiling for one host's whole name list, counting a NUL after each name. xattr_add accepts a
// total of exactly this value and refuses anything larger.
constexpr int XATTR_LIST_MAX_ = 65536;

// Tables with every hook null, given to new attribute inodes so that their S_IFREG mode brings no
// regular file operations with it.
const inode_operations empty_iops = {};
const file_operations empty_fops = {};

ubifs_fs_info *info_of(const inode *in) { return static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info); }

// Attribute count a host may reach by adding, and the point past which ubifs_xattr_purge_all steps
// in. If an inode node took 160 bytes, an eraseblock of 126976 bytes would give 63488 / 160 = 396.
int xattr_limit(const ubifs_fs_info *c) { return (c->leb_size / 2) / UBIFS_INO_NODE_SZ; }

// A copy of a value, which may be empty.
void *value_copy(const void *value, int size)
{
    // An empty value still gets a one-byte block, so inline_data is a real allocation that can be
    // freed like any other. GFP_NOFS keeps memory reclaim from re-entering the file system while
    // its locks are held.
    void *p = kmalloc(size ? size : 1, GFP_NOFS);
    if (p && size)
        memcpy(p, value, size);
    return p;
}

// What an attribute inode node of a v-byte value takes.
int attr_bytes(int v) { return ALIGN(UBIFS_INO_NODE_SZ + v + 1, 8); }

// The host's inode number leads the key, so the list and purge walks can start at lowest_xent_key.
// Different names may share a hash, which is why lookups pass the name and its length along with
// the key.
void xent_key(const ubifs_fs_info *c, ubifs_key *key, const inode *host, const char *name, int nlen)
{
    entry_key_init(key, UBIFS_XENT_KEY, static_cast<u32>(host->i_ino), c->key_hash(name, nlen));
}

// Success returns an inode with a reference the caller must drop with iput. An inode without the
// xattr mark is refused, so a damaged entry cannot lead xattr_replace to overwrite the inline data
// of an ordinary inode.
inode *xattr_inode_get(ubifs_fs_info *c, u32 inum)
{
    inode *in = ubifs_inode_get(c->vfs_sb, inum);
    if (IS_ERR(in)) {
        ubifs_err(c, "dead extended attribute entry, error %d", static_cast<int>(PTR_ERR(in)));
        return in;
    }
    if (ubifs_inode(in)->xattr)
        return in;
    ubifs_err(c, "corrupt extended attribute entry");
    iput(in);
    return ERR_PTR<inode>(-EINVAL);
}

// Creates the attribute inode and its entry. xattr_store calls this with xattr_sem held for
// writing, after finding the name absent; that lock also keeps the two totals checked below from
// moving before they are updated.
int xattr_add(ubifs_fs_info *c, inode *host, const char *name, int nlen, const void *value, int size)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    if (static_cast<int>(host_ui->xattr_cnt) >= xattr_limit(c)) {
        ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_ino,
                  host_ui->xattr_cnt);
        return -ENOSPC;
    }
    // Length of the list after the addition. With "user.a" and "user.bc" present, the names take
    // 13 bytes and the NULs 2; adding "user.d" gives 15 + 6 + 1 = 22.
    int names = static_cast<int>(host_ui->xattr_names + host_ui->xattr_cnt) + nlen + 1;
    if (names > XATTR_LIST_MAX_) {
        ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
                  host->i_ino, names, XATTR_LIST_MAX_);
        return -ENOSPC;
    }
    // Space is reserved before anything changes, so running short is reported while there is still
    // nothing to undo. The host counts as dirtied because its time and attribute totals are
    // written too.
    ubifs_budget_request req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = static_cast<unsigned>(ALIGN(size, 8));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(host_ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    inode *in = ubifs_inode_make(c, host, S_IFREG | 0777);
    if (IS_ERR(in)) {
        ubifs_budget_release(c, &req);
        return static_cast<int>(PTR_ERR(in));
    }
    struct ubifs_inode *ui = ubifs_inode(in);
    in->i_mapping->a_ops = &empty_aops;
    in->i_op = &empty_iops;
    in->i_fop = &empty_fops;
    in->i_flags |= IFL_SYNC | IFL_NOATIME | IFL_NOCMTIME;
    // The mark that xattr_inode_get insists on when the entry is followed later.
    ui->xattr = 1;
    ui->flags |= UBIFS_XATTR_FL;
    ui->inline_data = value_copy(value, size);
    if (!ui->inline_data) {
        // The inode is still half built, so it is marked bad before the reference is dropped.
        make_bad_inode(in);
        iput(in);
        ubifs_budget_release(c, &req);
        return -ENOMEM;
    }
    // The three lengths must agree: the replace, remove and fetch paths assert that data_len
    // equals i_size.
    ui->data_len = size;
    in->i_size = ui->ui_size = size;

    // The totals change before the journal call because the host goes into the same update as the
    // new entry and inode. Holding ui_mutex across both keeps other holders from seeing totals
    // that may yet be rolled back.
    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    host_ui->xattr_cnt++;
    host_ui->xattr_size += ubifs_entry_size(nlen) + attr_bytes(size);
    host_ui->xattr_names += nlen;
    err = ubifs_journal_update(c, host, name, nlen, in, 0, 1);
    if (err) {
        // Undoes the additions with the same formulas, so a failed create leaves the totals
        // exactly as they were.
        host_ui->xattr_cnt--;
        host_ui->xattr_size -= ubifs_entry_size(nlen) + attr_bytes(size);
        host_ui->xattr_names -= nlen;
        mutex_unlock(&host_ui->ui_mutex);
        make_bad_inode(in);
        iput(in);
        ubifs_budget_release(c, &req);
        return err;
    }
    ubifs_inode_flags_apply(host);
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_release(c, &req);
    // Hashed only after the journal has accepted it, so a lookup by number cannot find an
    // attribute inode whose creation failed.
    insert_inode_hash(in);
    iput(in);
    return 0;
}

// Swaps the value inside the existing attribute inode. The name entry stays as it is, so only the
// two inodes are budgeted. The caller keeps its reference to the attribute inode and drops it
// whatever the result.
int xattr_replace(ubifs_fs_info *c, inode *host, inode *in, const void *value, int size)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, ui->data_len == in->i_size);
    ubifs_budget_request req{};
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(size, 8) + ALIGN(host_ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    // The copy is made before the old value is freed, so running out of memory leaves the
    // attribute unchanged.
    void *copy = value_copy(value, size);
    if (!copy) {
        ubifs_budget_release(c, &req);
        return -ENOMEM;
    }
    // Pointer and lengths change under the attribute's own mutex, which xattr_fetch also holds
    // while it copies. It is released before the host's mutex is taken, so the two are not nested
    // here.
    mutex_lock(&ui->ui_mutex);
    kfree(ui->inline_data);
    ui->inline_data = copy;
    in->i_size = ui->ui_size = size;
    // The old length has to be saved before it is overwritten; the host's total is adjusted by the
    // difference.
    int old = ui->data_len;
    ui->data_len = size;
    mutex_unlock(&ui->ui_mutex);

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    // Sizes are compared after rounding. If an inode node took 160 bytes, going from 3 to 10 value
    // bytes would change 168 into 176, adding 8; a shorter value can make the difference negative.
    host_ui->xattr_size += attr_bytes(size) - attr_bytes(old);
    err = ubifs_journal_change_xattr(c, in, host);
    if (err) {
        // Only the host's total can be restored. The old value is already freed, so the cached
        // attribute inode, now holding data the journal refused, is marked bad.
        host_ui->xattr_size -= attr_bytes(size) - attr_bytes(old);
        mutex_unlock(&host_ui->ui_mutex);
        make_bad_inode(in);
        ubifs_budget_release(c, &req);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_release(c, &req);
    return 0;
}

// Shared by xattr_delete and the purge. Both hold xattr_sem for writing and clear the attribute's
// link count first. On failure the totals are restored and the attribute inode is marked bad, but
// its reference still belongs to the caller.
int xattr_entry_remove(ubifs_fs_info *c, inode *host, inode *in, const char *name, int nlen)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, ui->data_len == in->i_size);
    ubifs_budget_request req{};
    req.changed_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(host_ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    host_ui->xattr_cnt--;
    // Must mirror what xattr_add charged, with data_len standing for the current value, or the
    // host's total would drift with each removal.
    host_ui->xattr_size -= ubifs_entry_size(nlen) + attr_bytes(ui->data_len);
    host_ui->xattr_names -= nlen;
    err = ubifs_journal_delete_xattr(c, host, in, name, nlen);
    if (err) {
        host_ui->xattr_cnt++;
        host_ui->xattr_size += ubifs_entry_size(nlen) + attr_bytes(ui->data_len);
        host_ui->xattr_names += nlen;
        mutex_unlock(&host_ui->ui_mutex);
        ubifs_budget_release(c, &req);
        make_bad_inode(in);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_release(c, &req);
    return 0;
}

// Creates or replaces, depending on whether the name exists. With check false, the assertion that
// the host inode is locked is skipped.
int xattr_store(inode *host, const char *name, const void *value, size_t size, int flags, bool check)
{
    ubifs_fs_info *c = info_of(host);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    if (check)
        ubifs_assert(c, inode_is_locked(host));
    // Bounding the size here also makes the later casts to int lossless.
    if (size > static_cast<size_t>(UBIFS_MAX_INO_DATA))
        return -ERANGE;
    int nlen = static_cast<int>(strlen(name));
    if (nlen > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    auto *xent = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    // Held from the lookup to the end of the change; otherwise two writers could both find the
    // name missing and both add it.
    down_write(&host_ui->xattr_sem);
    ubifs_key key;
    xent_key(c, &key, host, name, nlen);
    int err = ubifs_tnc_read_entry(c, &key, xent, name, nlen);
    // A missing name is an error only under the replace flag, an existing one only under the
    // create flag. With neither flag the call does whichever fits.
    if (err == -ENOENT) {
        err = (flags & XATTR_REPLACE_) ? -ENODATA : xattr_add(c, host, name, nlen, value, static_cast<int>(size));
    } else if (!err) {
        if (flags & XATTR_CREATE_) {
            err = -EEXIST;
        } else {
            inode *in = xattr_inode_get(c, static_cast<u32>(le64_to_cpu(xent->inum)));
            if (IS_ERR(in)) {
                err = static_cast<int>(PTR_ERR(in));
            } else {
                err = xattr_replace(c, host, in, value, static_cast<int>(size));
                iput(in);
            }
        }
    }
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

int xattr_delete(inode *host, const char *name)
{
    ubifs_fs_info *c = info_of(host);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    ubifs_assert(c, inode_is_locked(host));
    int nlen = static_cast<int>(strlen(name));
    if (nlen > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    auto *xent = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    down_write(&host_ui->xattr_sem);
    ubifs_key key;
    xent_key(c, &key, host, name, nlen);
    int err = ubifs_tnc_read_entry(c, &key, xent, name, nlen);
    // The tree reports a missing entry as -ENOENT; attribute callers expect -ENODATA, since
    // -ENOENT would suggest that the file itself is missing.
    if (err == -ENOENT)
        err = -ENODATA;
    if (!err) {
        inode *in = xattr_inode_get(c, static_cast<u32>(le64_to_cpu(xent->inum)));
        if (IS_ERR(in)) {
            err = static_cast<int>(PTR_ERR(in));
        } else {
            ubifs_assert(c, in->i_nlink == 1);
            // With no links left, the inode is discarded once its last reference goes. If the
            // removal fails, the entry still names it, so the count goes back to 1.
            clear_nlink(in);
            err = xattr_entry_remove(c, host, in, name, nlen);
            if (err)
                set_nlink(in, 1);
            iput(in);
        }
    }
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Returns the value's length or a negative error. For a 20-byte value, a null buffer yields 20, a
// 16-byte buffer yields -ERANGE, and a larger one is filled and yields 20. Readers share
// xattr_sem, so they exclude changes but not each other.
int xattr_fetch(inode *host, const char *name, void *buf, size_t size)
{
    ubifs_fs_info *c = info_of(host);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    int nlen = static_cast<int>(strlen(name));
    if (nlen > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    auto *xent = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    down_read(&host_ui->xattr_sem);
    ubifs_key key;
    xent_key(c, &key, host, name, nlen);
    int err = ubifs_tnc_read_entry(c, &key, xent, name, nlen);
    if (err == -ENOENT)
        err = -ENODATA;
    if (!err) {
        inode *in = xattr_inode_get(c, static_cast<u32>(le64_to_cpu(xent->inum)));
        if (IS_ERR(in)) {
            err = static_cast<int>(PTR_ERR(in));
        } else {
            struct ubifs_inode *ui = ubifs_inode(in);
            ubifs_assert(c, in->i_size == ui->data_len);
            // Strictly greater, because the host's total counts the entry and inode nodes besides
            // the value bytes.
            ubifs_assert(c, static_cast<int>(host_ui->xattr_size) > ui->data_len);
            mutex_lock(&ui->ui_mutex);
            if (buf && static_cast<size_t>(ui->data_len) > size) {
                err = -ERANGE;
            } else {
                if (buf)
                    memcpy(buf, ui->inline_data, ui->data_len);
                err = ui->data_len;
            }
            mutex_unlock(&ui->ui_mutex);
            iput(in);
        }
    }
    up_read(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Decides what a listing shows: the one-byte name "c" is hidden from everyone, and names under the
// trusted prefix from callers without CAP_SYS_ADMIN.
bool listable(const char *name, int nlen)
{
    if (nlen == 1 && name[0] == 'c')
        return false;
    if (!strncmp(name, XATTR_TRUSTED_PREFIX, strlen(XATTR_TRUSTED_PREFIX)))
        return capable(CAP_SYS_ADMIN);
    return true;
}

int handler_get(const xattr_handler_rec *h, dentry *, inode *in, const char *name, void *buf, size_t size)
{
    // The VFS passes the name with its prefix stripped, while entries are stored and hashed under
    // the full name, so the prefix is recovered first.
    return xattr_fetch(in, xattr_full_name(h, name), buf, size);
}

int handler_set(const xattr_handler_rec *h, dentry *, inode *in, const char *name, const void *value, size_t size,
                int flags)
{
    name = xattr_full_name(h, name);
    // A null value means removal. Setting an empty value arrives here with a non-null pointer and
    // size 0, and so is stored.
    if (value)
        return xattr_store(in, name, value, size, flags, true);
    return xattr_delete(in, name);
}

constexpr xattr_handler_rec user_handler = {.prefix = XATTR_USER_PREFIX, .get = handler_get, .set = handler_set};
constexpr xattr_handler_rec trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX, .get = handler_get, .set = handler_set};

} // namespace

// The closing null ends the walk in the VFS handler lookup, so it must stay last.
constinit const xattr_handler_rec *const ubifs_xattr_handler_list[] = {&user_handler, &trusted_handler, nullptr};

ssize_t ubifs_xattr_list(dentry *d, char *buf, size_t size)
{
    inode *host = d->d_inode;
    ubifs_fs_info *c = info_of(host);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    down_read(&host_ui->xattr_sem);
    // Counts hidden names too, so the size reported for a null buffer is an upper bound. With
    // "user.a" and "trusted.b" it is 15 + 2 = 17, though an unprivileged caller then receives only
    // 7 bytes.
    size_t needed = host_ui->xattr_names + host_ui->xattr_cnt;
    if (!buf) {
        up_read(&host_ui->xattr_sem);
        return static_cast<ssize_t>(needed);
    }
    if (needed > size) {
        up_read(&host_ui->xattr_sem);
        return -ERANGE;
    }
    ubifs_key key;
    lowest_xent_key(&key, static_cast<u32>(host->i_ino));
    ubifs_dent_node *prev = nullptr;
    size_t written = 0;
    int err;
    for (;;) {
        // Each step resumes from the previous key and name. The first has no predecessor, so it
        // uses the lowest key with an empty name.
        const char *pname = prev ? reinterpret_cast<const char *>(prev->name) : "";
        int plen = prev ? le16_to_cpu(prev->nlen) : 0;
        ubifs_dent_node *xent = ubifs_tnc_entry_after(c, &key, pname, plen);
        if (IS_ERR(xent)) {
            err = static_cast<int>(PTR_ERR(xent));
            break;
        }
        int nlen = le16_to_cpu(xent->nlen);
        const char *name = reinterpret_cast<const char *>(xent->name);
        // The second test keeps the copy inside the buffer even if the tree holds more names than
        // the host's totals say.
        if (listable(name, nlen) && written + nlen + 1 <= size) {
            memcpy(buf + written, name, nlen);
            buf[written + nlen] = '\0';
            written += nlen + 1;
        }
        // The previous entry can be freed only now, because the lookup above still read its name.
        kfree(prev);
        prev = xent;
        key_read(xent->key, &key);
    }
    kfree(prev);
    up_read(&host_ui->xattr_sem);
    // -ENOENT is how the walk normally ends, when no further entry follows.
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    ubifs_assert(c, written <= size);
    return static_cast<ssize_t>(written);
}

// Removes attributes one at a time, each with its own budget and journal write, so an interruption
// can leave some gone and others present. A host at or below the limit is left alone and 0 is
// returned.
int ubifs_xattr_purge_all(ubifs_fs_info *c, inode *host)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    if (static_cast<int>(host_ui->xattr_cnt) <= xattr_limit(c))
        return 0;
    ubifs_warn(c, "inode %lu has too many xattrs, doing a non-atomic deletion", host->i_ino);
    down_write(&host_ui->xattr_sem);
    ubifs_key key;
    lowest_xent_key(&key, static_cast<u32>(host->i_ino));
    ubifs_dent_node *prev = nullptr;
    int err;
    for (;;) {
        const char *pname = prev ? reinterpret_cast<const char *>(prev->name) : "";
        int plen = prev ? le16_to_cpu(prev->nlen) : 0;
        ubifs_dent_node *xent = ubifs_tnc_entry_after(c, &key, pname, plen);
        if (IS_ERR(xent)) {
            err = static_cast<int>(PTR_ERR(xent));
            break;
        }
        kfree(prev);
        prev = xent;
        key_read(xent->key, &key);
        const char *name = reinterpret_cast<const char *>(xent->name);
        int nlen = le16_to_cpu(xent->nlen);
        inode *xino = ubifs_inode_get(c->vfs_sb, static_cast<u32>(le64_to_cpu(xent->inum)));
        if (IS_ERR(xino)) {
            err = static_cast<int>(PTR_ERR(xino));
            ubifs_err(c, "dead directory entry '%s', error %d", name, err);
            // An entry whose inode cannot be loaded means the index is inconsistent, so further
            // writing is stopped as well as the walk.
            ubifs_enter_ro_mode(c, err);
            break;
        }
        ubifs_assert(c, ubifs_inode(xino)->xattr);
        clear_nlink(xino);
        err = xattr_entry_remove(c, host, xino, name, nlen);
        if (err) {
            iput(xino);
            ubifs_err(c, "cannot remove xattr, error %d", err);
            break;
        }
        iput(xino);
    }
    kfree(prev);
    up_write(&host_ui->xattr_sem);
    if (err == -ENOENT)
        return 0;
    ubifs_err(c, "cannot find next direntry, error %d", err);
    return err;
}

// Drops a cached attribute inode, if there is one: ilookup searches memory only and returns a
// referenced inode. With the link count cleared, the final iput discards it instead of keeping it
// cached.
void ubifs_xattr_inode_evict(ubifs_fs_info *c, u32 inum)
{
    if (!c->vfs_sb)
        return;
    inode *in = ilookup(c->vfs_sb, inum);
    if (!in)
        return;
    clear_nlink(in);
    iput(in);
}
