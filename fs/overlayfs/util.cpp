// Overlay shared operations: reading the overlay's attributes back from
// real dentries. The values come from a layer that may have been written
// elsewhere, so every one is checked before use.
#include "ovl_entry.h"
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/exportfs.h>
#include <morvu/mount.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/xattr.h>

// Finds which real dentry, inode or path stands behind an overlay object, what the private
// attributes on real dentries say, and when copy-up or index work is due. An overlay dentry
// carries an ordered array of lower references, while the upper dentry and the state bits sit in
// the overlay inode, so hard links share them. The upper dentry and the data bit are published
// with release ordering, on which lock-free readers depend. The per-inode copy_lock guards
// decisions that must not change underfoot; ovl_copy_up_lock() and ovl_link_count_begin() take it,
// and each has its own counterpart that drops it.
bool ovl_is_whiteout_node(const dentry *real)
{
    const inode *in = real->d_inode;
    // The marker is a character device with device number 0. A negative dentry has no inode and
    // answers false.
    return in && S_ISCHR(in->i_mode) && in->i_rdev == 0;
}

bool ovl_has_origin_attr(dentry *real)
{
    // A null buffer of size 0 asks only for the length, so an empty value still counts as present.
    return vfs_getxattr(real, ovl_attr_names[OVL_ATTR_ORIGIN], nullptr, 0) >= 0;
}

bool ovl_dir_attr_is_set(super_block *, dentry *real, ovl_attr_kind kind)
{
    if (!d_is_dir(real))
        return false;
    char val = 0;
    // A longer value does not fit the one byte and counts as absent.
    return vfs_getxattr(real, ovl_attr_names[kind], &val, 1) == 1 && val == 'y';
}

// Answers 1 if the attribute exists, whatever its value, 0 if it is absent or unsupported, and a
// negative errno if the lookup failed, so the result is not a plain bool.
int ovl_check_metacopy_xattr(ovl_super_info *, dentry *real)
{
    if (!d_is_reg(real))
        return 0;
    ssize_t res = vfs_getxattr(real, ovl_attr_names[OVL_ATTR_METACOPY], nullptr, 0);
    if (res >= 0)
        return 1;
    if (res == -ENODATA || res == -EOPNOTSUPP)
        return 0;
    ovl_warn_ratelimited("failed to get metacopy (%i)\n", (int)res);
    return (int)res;
}

// Returns a string the caller frees with kfree(), null when there is no redirect, or an ERR_PTR,
// so callers test for both. padding leaves that many spare zero bytes behind the text and its
// terminator.
char *ovl_get_redirect_xattr(ovl_super_info *, dentry *real, int padding)
{
    const char *name = ovl_attr_names[OVL_ATTR_REDIRECT];
    ssize_t res = vfs_getxattr(real, name, nullptr, 0);
    if (res == -ENODATA || res == -EOPNOTSUPP)
        return nullptr;
    if (res < 0) {
        ovl_warn_ratelimited("failed to get redirect (%i)\n", (int)res);
        return static_cast<char *>(ERR_PTR(res));
    }
    if (res == 0) {
        ovl_warn_ratelimited("invalid redirect (%s)\n", "");
        return static_cast<char *>(ERR_PTR(-EINVAL));
    }
    size_t size = (size_t)res;
    // A 5-byte value with padding 3 takes 9 bytes. The zeroed memory terminates the text, as the
    // second read fills at most size bytes.
    char *buf = static_cast<char *>(kzalloc(size + padding + 1, GFP_KERNEL));
    if (!buf)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    // The value may have changed size since: read at most what was sized.
    res = vfs_getxattr(real, name, buf, size);
    // A value that grew since the sizing call fails with -ERANGE here; one that shrank is
    // validated at its new length.
    if (res < 0) {
        ovl_warn_ratelimited("failed to get redirect (%i)\n", (int)res);
        kfree(buf);
        return static_cast<char *>(ERR_PTR(res));
    }
    if (res == 0 || !ovl_redirect_valid(buf, (size_t)res)) {
        ovl_warn_ratelimited("invalid redirect (%s)\n", buf);
        kfree(buf);
        return static_cast<char *>(ERR_PTR(-EINVAL));
    }
    return buf;
}

// 0 means file handles cannot be decoded, 1 that they can and no encoder is supplied, -1 that the
// file system brings its own encoder. Compare with 0 for plain support.
int ovl_handle_support(super_block *sb)
{
    const export_operations *ops = sb->s_export_op;
    if (!ops || !ops->fh_to_dentry)
        return 0;
    return ops->encode_fh ? -1 : 1;
}

bool ovl_dentry_unsupported(const dentry *d)
{
    // One flag is enough. Automounts and managed transit change what a walk reaches, and private
    // hash or compare rules may equate names that differ bytewise.
    return d->d_flags & (DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT | DF_OP_HASH | DF_OP_COMPARE);
}

// In-use marks keep one upper or work directory to one mount.
bool ovl_in_use_take(dentry *d)
{
    inode *in = d_inode(d);
    bool taken = false;
    // Test and set share one hold of the inode lock, so of two mounts racing for a directory just
    // one gets true.
    inode_lock(in);
    if (!(in->i_state & ISTATE_IN_USE)) {
        in->i_state |= ISTATE_IN_USE;
        taken = true;
    }
    inode_unlock(in);
    return taken;
}

// Null is ignored. Call it only after ovl_in_use_take() returned true, or the warning fires.
void ovl_in_use_release(dentry *d)
{
    if (!d)
        return;
    inode *in = d_inode(d);
    inode_lock(in);
    WARN_ON(!(in->i_state & ISTATE_IN_USE));
    in->i_state &= ~ISTATE_IN_USE;
    inode_unlock(in);
}

bool ovl_in_use_test(dentry *d)
{
    inode *in = d_inode(d);
    inode_lock(in);
    bool held = in->i_state & ISTATE_IN_USE;
    inode_unlock(in);
    return held;
}

// The previous credentials are returned and must go back through revert_creds().
const credentials *ovl_creds_override(super_block *sb) { return override_creds(OVL_FS(sb)->mounter_cred); }

// On 0 both directories stay locked until the caller's unlock_rename(); on -EIO neither lock is
// left held.
int ovl_lock_work_and_upper(dentry *work, dentry *upper)
{
    if (work != upper) {
        dentry *trap = lock_rename(work, upper);
        if (trap != work && trap != upper)
            return 0;
        unlock_rename(work, upper);
    }
    pr_err("overlayfs: failed to lock workdir+upperdir\n");
    return -EIO;
}

file *ovl_open_real_path(const path *p, u32 flags)
{
    BUG_ON(flags & ~(open_access_mask | open_large_file));
    // The mask below expresses one direction only: a read-write open would be checked for reading
    // alone.
    BUG_ON((flags & open_access_mask) == open_read_write);
    inode *in = d_inode(p->dentry);
    int mask = ((flags & open_access_mask) == open_write_only ? perm_write : perm_read) | perm_open;
    int err = inode_permission(in, mask);
    if (err)
        return ERR_PTR<file>(err);
    // Keeping access times untouched is for owners and the privileged.
    if (inode_owner_or_capable(in))
        flags |= open_no_atime;
    return dentry_open(p, flags, current_cred());
}

// Answers 1 for a mount that is not volatile, 0 for a volatile one without a new write-back error
// on the upper, and a negative errno if one was recorded since upper_err_cursor was sampled.
int ovl_volatile_sync_state(ovl_super_info *ofs)
{
    if (!ofs->opts.is_volatile)
        return 1;
    mount *upper = ofs->layer_count ? ofs->layers[0].private_mnt : nullptr;
    if (!upper)
        return 0;
    return errseq_check(&upper->mnt_sb->s_wb_err, ofs->upper_err_cursor);
}

// Header and n references share one zeroed allocation. n may be 0; null means out of memory.
ovl_dentry_info *ovl_dentry_info_alloc(u32 n)
{
    auto *oe = static_cast<ovl_dentry_info *>(kzalloc(sizeof(ovl_dentry_info) + n * sizeof(ovl_lower_ref), GFP_KERNEL));
    if (oe)
        oe->lower_count = n;
    return oe;
}

void ovl_entry_flag_set(unsigned flag, dentry *d) { set_bit(flag, &OVL_E(d)->entry_flags); }

bool ovl_entry_flag_test(unsigned flag, const dentry *d) { return test_bit(flag, &OVL_E(d)->entry_flags); }

dentry *ovl_upper_dentry(const dentry *d)
{
    return d->d_inode ? READ_ONCE(OVL_I(d->d_inode)->upper_dentry) : nullptr;
}

// fallback is the answer when the upper cannot store attributes: 0 makes that harmless, an errno
// makes it a failure. The first -EOPNOTSUPP sets no_xattr for the whole mount, and later calls
// return before trying.
int ovl_set_attr_checked(dentry *d, dentry *upper, ovl_attr_kind kind, const void *value, size_t size, int fallback)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    if (ofs->no_xattr)
        return fallback;
    int err = vfs_setxattr(upper, ovl_attr_names[kind], value, size, 0);
    if (err == -EOPNOTSUPP) {
        pr_warn("overlayfs: cannot set %s xattr on upper\n", ovl_attr_names[kind]);
        ofs->no_xattr = true;
        return fallback;
    }
    return err;
}

int ovl_mark_impure(dentry *d, dentry *upper)
{
    // The bit spares repeated writes. As the fallback is 0, it is also set when the upper stores
    // no attributes, so it does not prove that the attribute exists on the real object.
    ovl_inode *oi = OVL_I(d_inode(d));
    if (test_bit(OVL_STATE_IMPURE, &oi->state_bits))
        return 0;
    // An upper without attributes is not an error here.
    int err = ovl_set_attr_checked(d, upper, OVL_ATTR_IMPURE, "y", 1, 0);
    if (!err)
        set_bit(OVL_STATE_IMPURE, &oi->state_bits);
    return err;
}

inode *ovl_upper_inode(inode *in)
{
    dentry *upper = READ_ONCE(OVL_I(in)->upper_dentry);
    return upper ? d_inode(upper) : nullptr;
}

inode *ovl_lower_inode(inode *in) { return OVL_I(in)->lower_inode; }

// Names the upper even when that holds metadata only; ovl_realdata_inode() finds the inode with
// the contents.
inode *ovl_real_inode(inode *in)
{
    inode *upper = ovl_upper_inode(in);
    return upper ? upper : ovl_lower_inode(in);
}

inode *ovl_lowerdata_inode(inode *in)
{
    if (WARN_ON(!S_ISREG(in->i_mode)))
        return nullptr;
    inode *data = OVL_I(in)->lowerdata_inode;
    return data ? data : OVL_I(in)->lower_inode;
}

bool ovl_inode_has_upper_data(inode *in)
{
    // Only a regular file with a lower inode can lack its data above. Others answer true unseen,
    // so true does not prove that an upper exists.
    if (!S_ISREG(in->i_mode) || !ovl_lower_inode(in))
        return true;
    // Ordered against the data copy that precedes setting the bit.
    return __atomic_load_n(&OVL_I(in)->state_bits, __ATOMIC_ACQUIRE) & (1UL << OVL_STATE_UPPERDATA);
}

inode *ovl_realdata_inode(inode *in)
{
    inode *upper = ovl_upper_inode(in);
    if (upper && (!S_ISREG(in->i_mode) || ovl_inode_has_upper_data(in)))
        return upper;
    return S_ISREG(in->i_mode) ? ovl_lowerdata_inode(in) : nullptr;
}

// A directory with an upper and one lower gives UPPER and MERGE; a file whose data has been copied
// up loses MERGE; a single lower without an upper gives 0. ORIGIN also needs the constant-inode
// bit.
int ovl_path_kind(dentry *d)
{
    ovl_dentry_info *oe = OVL_E(d);
    int kind = 0;
    if (ovl_upper_dentry(d)) {
        kind = OVL_KIND_UPPER;
        if (oe->lower_count) {
            inode *in = d_inode(d);
            if (test_bit(OVL_STATE_CONST_INO, &OVL_I(in)->state_bits))
                kind |= OVL_KIND_ORIGIN;
            if (d_is_dir(d) || !ovl_inode_has_upper_data(in))
                kind |= OVL_KIND_MERGE;
        }
    } else if (oe->lower_count > 1) {
        kind = OVL_KIND_MERGE;
    }
    return kind;
}

// Layer 0 is taken to be the upper one. The dentry comes out null if the object has no upper,
// which ovl_real_path() rules out first.
void ovl_upper_path(dentry *d, path *p)
{
    p->mnt = OVL_FS(d->d_sb)->layers[0].private_mnt;
    p->dentry = ovl_upper_dentry(d);
}

static void ovl_lower_ref_path(const ovl_lower_ref *ref, path *p)
{
    p->mnt = ref ? ref->layer_ref->private_mnt : nullptr;
    p->dentry = ref ? ref->real_dentry : nullptr;
}

void ovl_lower_path(dentry *d, path *p)
{
    ovl_dentry_info *oe = OVL_E(d);
    ovl_lower_ref_path(oe->lower_count ? &oe->lowers[0] : nullptr, p);
}

// The last lower holds the data: with three lowers, lowers[0] gives a file's metadata and
// lowers[2] its contents. With one lower this equals ovl_lower_path().
void ovl_lowerdata_path(dentry *d, path *p)
{
    ovl_dentry_info *oe = OVL_E(d);
    ovl_lower_ref_path(oe->lower_count ? &oe->lowers[oe->lower_count - 1] : nullptr, p);
}

int ovl_real_path(dentry *d, path *p)
{
    int kind = ovl_path_kind(d);
    if (kind & OVL_KIND_UPPER)
        ovl_upper_path(d, p);
    else
        ovl_lower_path(d, p);
    return kind;
}

dentry *ovl_lower_dentry(dentry *d)
{
    ovl_dentry_info *oe = OVL_E(d);
    return oe->lower_count ? oe->lowers[0].real_dentry : nullptr;
}

dentry *ovl_lowerdata_dentry(dentry *d)
{
    ovl_dentry_info *oe = OVL_E(d);
    return oe->lower_count ? oe->lowers[oe->lower_count - 1].real_dentry : nullptr;
}

dentry *ovl_real_dentry(dentry *d)
{
    dentry *upper = ovl_upper_dentry(d);
    return upper ? upper : ovl_lower_dentry(d);
}

bool ovl_needs_data_copy_up(dentry *d, u32 flags)
{
    if (!flags)
        return false;
    // Adding one turns the access modes 0, 1 and 2 (read, write, both) into 1, 2 and 3, and bit 2
    // is then set just for those that write. Truncation counts as a write too.
    bool writes = (((flags & open_access_mask) + 1) & 2) || (flags & open_trunc);
    return writes && !ovl_inode_has_upper_data(d_inode(d));
}

bool ovl_dentry_is_metacopy(dentry *d)
{
    if (!d_is_reg(d))
        return false;
    if (ovl_upper_dentry(d))
        return !ovl_inode_has_upper_data(d_inode(d));
    return OVL_E(d)->lower_count > 1;
}

void ovl_inode_attach_upper(inode *in, dentry *upper)
{
    ovl_inode *oi = OVL_I(in);
    // The upper is set once; a second attach warns and leaves the first in place.
    if (WARN_ON(oi->upper_dentry))
        return;
    // The upper object is complete before anyone can see it.
    __atomic_store_n(&oi->upper_dentry, upper, __ATOMIC_RELEASE);
    // i_private is filled before the insertion makes the inode findable by its key, the address of
    // the upper inode.
    if (inode_unhashed(in)) {
        in->i_private = d_inode(upper);
        __insert_inode_hash(in, (unsigned long)d_inode(upper));
    }
}

// For holders of copy_lock. The mutex orders them after an earlier holder's data copy, so a plain
// bit test replaces the acquire load.
bool ovl_needs_data_copy_up_locked(dentry *d, u32 flags)
{
    if (!flags)
        return false;
    bool writes = (((flags & open_access_mask) + 1) & 2) || (flags & open_trunc);
    return writes && !test_bit(OVL_STATE_UPPERDATA, &OVL_I(d_inode(d))->state_bits);
}

// The inode having an upper is not enough: another hard link may have been copied up while this
// name was not. A disconnected dentry has no such name to wait for. False is only a hint, as
// ovl_copy_up_lock() repeats the test under the lock.
bool ovl_copied_up_already(dentry *d, u32 flags)
{
    return ovl_upper_dentry(d) && (ovl_entry_has_upper_alias(d) || (d->d_flags & DF_DISCONNECTED)) &&
           !ovl_needs_data_copy_up(d, flags);
}

// 0 means the lock is held and copy-up is still due. With 1 (already done) or -EINTR the lock is
// not held, and ovl_copy_up_unlock() must not follow.
int ovl_copy_up_lock(dentry *d, u32 flags)
{
    ovl_inode *oi = OVL_I(d_inode(d));
    if (mutex_lock_interruptible(&oi->copy_lock))
        return -EINTR;
    if (ovl_upper_dentry(d) && (ovl_entry_has_upper_alias(d) || (d->d_flags & DF_DISCONNECTED)) &&
        !ovl_needs_data_copy_up_locked(d, flags)) {
        mutex_unlock(&oi->copy_lock);
        return 1;
    }
    return 0;
}

void ovl_copy_up_unlock(dentry *d) { mutex_unlock(&OVL_I(d_inode(d))->copy_lock); }

// The directory's inode lock is required; it keeps the plain increment of dir_version from racing
// with ovl_dir_version(). A listing stored with an older version is stale.
void ovl_dir_changed(dentry *d, bool impurity)
{
    inode *in = d_inode(d);
    WARN_ON(!inode_is_locked(in));
    WARN_ON(!d_is_dir(d));
    inode *upper = ovl_upper_inode(in);
    if (upper) {
        in->i_uid = upper->i_uid;
        in->i_gid = upper->i_gid;
        in->i_mode = upper->i_mode;
        in->i_atime = upper->i_atime;
        in->i_mtime = upper->i_mtime;
        in->i_ctime = upper->i_ctime;
        in->i_size = upper->i_size;
    }
    // Listings cached for merged directories are built anew.
    if (test_bit(OVL_STATE_WHITEOUTS, &OVL_I(in)->state_bits) || impurity)
        OVL_I(in)->dir_version++;
}

u64 ovl_dir_version(dentry *d)
{
    WARN_ON(!inode_is_locked(d_inode(d)));
    return OVL_I(d_inode(d))->dir_version;
}

// A nonzero result is an errno and must not be followed by ovl_upper_write_end().
int ovl_upper_write_begin(dentry *d) { return mnt_want_write(OVL_FS(d->d_sb)->layers[0].private_mnt); }

void ovl_upper_write_end(dentry *d) { mnt_drop_write(OVL_FS(d->d_sb)->layers[0].private_mnt); }

void ovl_inode_mark_upper_data(inode *in)
{
    // The data is in place before anyone reads the bit.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // set_bit() implies no ordering by itself, hence the fence; it pairs with the acquire load in
    // ovl_inode_has_upper_data().
    set_bit(OVL_STATE_UPPERDATA, &OVL_I(in)->state_bits);
}

// Only adds bits. ovl_dentry_merge_flags() replaces the masked ones, so there a flag that no layer
// has is cleared.
void ovl_dentry_copy_reval(dentry *d, dentry *real)
{
    const u32 mask = DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE;
    if (real && (real->d_flags & mask)) {
        d->d_flags |= real->d_flags & mask;
    }
}

void ovl_dentry_merge_flags(dentry *d, dentry *upper, u32 mask)
{
    u32 flags = upper ? upper->d_flags & mask : 0;
    ovl_dentry_info *oe = OVL_E(d);
    for (u32 i = 0; oe && i < oe->lower_count; i++)
        flags |= oe->lowers[i].real_dentry->d_flags & mask;
    d->d_flags = (d->d_flags & ~mask) | flags;
}

void ovl_dentry_reval_from_layers(dentry *d, dentry *upper)
{
    ovl_dentry_merge_flags(d, upper, DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
}

// With NFS export and index both on, each object with a lower qualifies; otherwise only lower
// non-directories with several links, whose names must keep sharing one inode after copy-up.
bool ovl_wants_index(dentry *d)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    dentry *lower = ovl_lower_dentry(d);
    if (!lower || !ofs->index_dir)
        return false;
    if (ofs->opts.nfs_export_on && ofs->opts.index_on)
        return true;
    return !d_is_dir(lower) && d_inode(lower)->i_nlink > 1;
}

// On 0 copy_lock stays held until ovl_link_count_end(); on an error it is not held and that call
// must not follow.
int ovl_link_count_begin(dentry *d)
{
    inode *in = d_inode(d);
    if (WARN_ON(!in))
        return -ENOENT;
    // The count is stored on an upper inode, so one must exist first. Copy-up has its own use of
    // copy_lock, so it comes before the lock is taken below.
    if (ovl_wants_index(d) && !ovl_entry_has_upper_alias(d)) {
        int err = ovl_copy_up_entry(d);
        if (err)
            return err;
    }
    ovl_inode *oi = OVL_I(in);
    if (mutex_lock_interruptible(&oi->copy_lock))
        return -EINTR;
    if (!d_is_dir(d) && test_bit(OVL_STATE_INDEXED, &oi->state_bits)) {
        const credentials *old = ovl_creds_override(d->d_sb);
        int err = ovl_store_link_count_upper(d);
        revert_creds(old);
        if (err) {
            mutex_unlock(&oi->copy_lock);
            return err;
        }
    }
    return 0;
}

// Runs with copy_lock held and the mounter's credentials. Failures are only logged, since the last
// link is already gone.
static void ovl_cleanup_index(dentry *d)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    dentry *indexdir = ofs->index_dir;
    dentry *upper = ovl_upper_dentry(d);
    char *name = nullptr;
    int err = ovl_index_name(ovl_lower_dentry(d), &name);
    if (err)
        goto fail;
    // Besides the index entry the upper still has other names, so the index stays and the
    // overlay's count is corrected: an upper count of 3 becomes 2.
    if (upper && !d_is_dir(upper) && d_inode(upper)->i_nlink != 1) {
        ovl_warn_ratelimited("cleanup linked index (%pd2, ino=%lu, nlink=%u)\n", upper, d_inode(upper)->i_ino,
                             d_inode(upper)->i_nlink);
        set_nlink(d_inode(d), d_inode(upper)->i_nlink - 1);
        (void)ovl_store_link_count_upper(d);
        kfree(name);
        return;
    }
    {
        inode *dir = d_inode(indexdir);
        // One hold of the directory lock covers lookup and removal, so the entry found is the
        // entry removed.
        inode_lock(dir);
        dentry *index = lookup_one_len(name, indexdir, (int)strlen(name));
        err = IS_ERR(index) ? (int)PTR_ERR(index) : 0;
        if (!err) {
            // A missing entry is success. With NFS export a whiteout takes its place, recording
            // the deletion for later handle lookups.
            if (!index->d_inode)
                err = 0;
            else if (ofs->opts.nfs_export_on && ofs->opts.index_on)
                err = ovl_replace_with_whiteout(ofs, dir, index);
            else
                err = ovl_remove_real(dir, index);
            dput(index);
        }
        inode_unlock(dir);
    }
    kfree(name);
    if (!err)
        return;
fail:
    pr_err("overlayfs: cleanup index of '%pd2' failed (%i)\n", d, err);
}

void ovl_link_count_end(dentry *d)
{
    inode *in = d_inode(d);
    ovl_inode *oi = OVL_I(in);
    // Cleanup precedes the unlock, so no other holder of copy_lock sees a half-removed index.
    if (test_bit(OVL_STATE_INDEXED, &oi->state_bits) && !in->i_nlink) {
        const credentials *old = ovl_creds_override(d->d_sb);
        ovl_cleanup_index(d);
        revert_creds(old);
    }
    mutex_unlock(&oi->copy_lock);
}
