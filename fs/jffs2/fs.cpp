// Inodes for the VFS: reading one from its nodes into a VFS inode, the
// page filler, and the export hooks that turn handles back into dentries.
#include "vfs.h"
#include "summary.h"
#include <morvu/cred.h>
#include <morvu/posix_acl.h>
#include <morvu/slab.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/kdev_t.h>
#include <morvu/mm.h>
#include <morvu/page-flags.h>
#include <morvu/pagemap.h>
#include <morvu/stat.h>
#include <morvu/sched.h>
#include <morvu/string.h>

// Runs on both paths that get a fresh inode, jffs2_iget and jffs2_vfs_new_inode, before f->sem is
// taken. Slab memory can still carry a previous inode's pointers, so they are cleared here, not
// freed.
void jffs2_core_inode_init(jffs2_core_inode *f)
{
    // The sem is the slab constructor's and stays as it is.
    f->highest_version = 0;
    f->fragtree = RB_ROOT;
    f->metadata = nullptr;
    f->dents = nullptr;
    f->target = nullptr;
    f->inocache = nullptr;
}

namespace {

// A device inode's number from its metadata node; 0 or an error.
int read_device(jffs2_mount_info *c, jffs2_core_inode *f, unsigned long ino, dev_t *rdev)
{
    // An absent metadata node counts as length 0 and fails the test below, so jffs2_dnode_read
    // gets a real node and at most the 4 bytes that data holds.
    u32 len = f->metadata ? f->metadata->size : 0;
    if (len != 2 && len != 4) {
        printk(KERN_NOTICE "jffs2: Device node has strange size %d\n", (int)len);
        return -EIO;
    }
    u8 data[4];
    int ret = jffs2_dnode_read(c, f, f->metadata, data, 0, (int)len);
    if (ret) {
        printk(KERN_NOTICE "jffs2: Read device numbers for inode %lu failed\n", ino);
        return ret;
    }
    u32 major, minor;
    if (!jffs2_decode_dev(data, len, &major, &minor))
        return -EIO;
    *rdev = MKDEV(major, minor);
    return 0;
}

} // namespace

// Returns a referenced inode or an ERR_PTR, not null. A new inode is filled under f->sem and stays
// marked new until the end, so others looking up the same number wait until it is complete or has
// failed.
inode *jffs2_iget(super_block *sb, unsigned long ino)
{
    inode *in = iget_locked(sb, ino);
    if (!in)
        return static_cast<inode *>(ERR_PTR(-ENOMEM));
    if (!(in->i_state & ISTATE_NEW))
        return in;

    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    jffs2_core_inode_init(f);
    mutex_lock(&f->sem);

    jffs2_raw_inode latest;
    int ret = jffs2_do_read_inode(c, f, (u32)ino, &latest);
    if (ret)
        goto error;

    in->i_mode = (umode_t)latest.mode;
    in->i_uid = make_kuid(sb->s_user_ns, latest.uid);
    in->i_gid = make_kgid(sb->s_user_ns, latest.gid);
    in->i_size = latest.isize;
    in->i_atime = node_time(latest.atime);
    in->i_mtime = node_time(latest.mtime);
    in->i_ctime = node_time(latest.ctime);
    // For a directory this field holds the parent's number, as jffs2_get_parent uses it, so the
    // S_IFDIR case sets the count again.
    set_nlink(in, f->inocache->parent_or_nlink);
    in->i_blocks = ((u64)in->i_size + 511) >> 9;

    switch (in->i_mode & S_IFMT) {
    case S_IFLNK:
        in->i_op = &jffs2_symlink_inode_operations;
        in->i_link = reinterpret_cast<char *>(f->target);
        break;
    case S_IFDIR: {
        // Two for the directory itself, then one more for each live subdirectory. An entry with
        // ino 0 records a deletion and is left out. A directory below the root with three
        // subdirectories gets 5.
        unsigned nlink = 2;
        for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next)
            if (fd->type == 4 && fd->ino)
                nlink++;
        // The root has no entry naming it in a parent.
        if (ino == 1)
            nlink++;
        set_nlink(in, nlink);
        in->i_op = &jffs2_dir_inode_operations;
        in->i_fop = &jffs2_dir_operations;
        break;
    }
    case S_IFREG:
        in->i_op = &jffs2_file_inode_operations;
        in->i_fop = &jffs2_file_operations;
        in->i_mapping->a_ops = &jffs2_file_address_operations;
        break;
    case S_IFBLK:
    case S_IFCHR: {
        dev_t rdev = 0;
        ret = read_device(c, f, ino, &rdev);
        if (ret)
            goto error;
        in->i_op = &jffs2_file_inode_operations;
        init_special_inode(in, in->i_mode, rdev);
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        in->i_op = &jffs2_file_inode_operations;
        init_special_inode(in, in->i_mode, 0);
        break;
    default:
        // Logged but not refused: the inode goes out with no operations set here.
        printk(KERN_WARNING "jffs2: %s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", in->i_mode, ino);
    }
    mutex_unlock(&f->sem);
    unlock_new_inode(in);
    return in;

error:
    mutex_unlock(&f->sem);
    iget_failed(in);
    return static_cast<inode *>(ERR_PTR(ret));
}

// The caller holds f->sem and the page lock, as jffs2_readpage and jffs2_write_begin do. The flags
// for uptodate and error are left as opposites, so a retry that works clears an earlier failure.
int jffs2_do_readpage_nolock(inode *in, page *pg)
{
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    auto *buf = static_cast<u8 *>(page_address(pg));
    int ret = jffs2_inode_range_read(c, f, buf, (u32)(pg->index << PAGE_SHIFT), PAGE_SIZE);
    if (ret) {
        ClearPageFlag(pg, PG_uptodate);
        SetPageFlag(pg, PG_error);
    } else {
        SetPageFlag(pg, PG_uptodate);
        ClearPageFlag(pg, PG_error);
    }
    flush_dcache_page(pg);
    return ret;
}

namespace {

// A handle names an inode by number only; the number of an unlinked
// inode can be given out again, so such a handle is stale.
inode *jffs2_nfs_get_inode(super_block *sb, u64 ino, u32)
{
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    // Inode numbers are 32 bits here; without this test the cast would turn 0x100000005 into 5 and
    // open a different inode.
    if (ino > 0xffffffffull)
        return static_cast<inode *>(ERR_PTR(-ESTALE));
    // Looked up before jffs2_iget so that an unknown number, or one whose link field is zero,
    // comes back as -ESTALE, which tells a client that its handle is dead.
    jffs2_inode_cache *ic = jffs2_inocache_find(c, (u32)ino);
    if (!ic || !ic->parent_or_nlink)
        return static_cast<inode *>(ERR_PTR(-ESTALE));
    return jffs2_iget(sb, (unsigned long)ino);
}

dentry *jffs2_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, jffs2_nfs_get_inode);
}

dentry *jffs2_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, jffs2_nfs_get_inode);
}

// Works because a directory has a single parent: parent_or_nlink holds that inode's number in
// place of a link count. An error from jffs2_iget passes through d_obtain_alias.
dentry *jffs2_get_parent(dentry *child)
{
    inode *in = d_inode(child);
    BUG_ON(!S_ISDIR(in->i_mode));
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    u32 pino = f->inocache->parent_or_nlink;
    printk(KERN_DEBUG "[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", jffs2_current_pid(),
           "jffs2_get_parent", f->inocache->ino, pino);
    return d_obtain_alias(jffs2_iget(in->i_sb, pino));
}

} // namespace

const export_operations jffs2_export_ops = {
    .fh_to_dentry = jffs2_fh_to_dentry,
    .fh_to_parent = jffs2_fh_to_parent,
    .get_parent = jffs2_get_parent,
};

// Clamps to the unsigned 32-bit seconds a node stores: a clock before 1970 gives 0 and one past
// 0xffffffff gives 0xffffffff, instead of wrapping.
u32 jffs2_now(inode *in)
{
    timespec64 t = current_time(in);
    if (t.tv_sec < 0)
        return 0;
    if (t.tv_sec > 0xffffffffll)
        return 0xffffffffu;
    return (u32)t.tv_sec;
}

// Both outputs are written even when the result is -EOVERFLOW. An id without a mapping in the
// mount's namespace comes out of from_kuid as 0xffffffff and is refused by the same test.
int jffs2_ids_of(super_block *sb, kuid_t kuid, kgid_t kgid, u32 *uid, u32 *gid)
{
    *uid = from_kuid(sb->s_user_ns, kuid);
    *gid = from_kgid(sb->s_user_ns, kgid);
    // Owners are 16 bits on flash: a larger id would name someone else.
    if (*uid > 0xffff || *gid > 0xffff)
        return -EOVERFLOW;
    return 0;
}

// Success returns with f->sem held and the inode still locked as new, so the caller can finish it
// before others use it and must then release both. The owner is checked before the inode is
// allocated, so that failure leaves nothing to undo.
inode *jffs2_vfs_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri)
{
    super_block *sb = dir_i->i_sb;
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    memset(ri, 0, sizeof(*ri));
    u32 uid, gid;
    kgid_t kgid = current_fsgid();
    // New entries in a set-group-id directory take its group, and new directories take the bit as
    // well, so that it carries on downwards.
    if (dir_i->i_mode & S_ISGID) {
        kgid = dir_i->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    }
    int ret = jffs2_ids_of(sb, current_fsuid(), kgid, &uid, &gid);
    if (ret)
        return static_cast<inode *>(ERR_PTR(ret));

    inode *in = new_inode(sb);
    if (!in)
        return static_cast<inode *>(ERR_PTR(-ENOMEM));
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_core_inode_init(f);
    mutex_lock(&f->sem);
    ri->uid = (u16)uid;
    ri->gid = (u16)gid;
    ret = jffs2_inode_init_new(c, f, mode, ri);
    if (ret) {
        // Marked bad first so that the final put does not handle it as a usable inode. f->sem
        // lives with the inode, so it is unlocked before the reference goes.
        make_bad_inode(in);
        mutex_unlock(&f->sem);
        iput(in);
        return static_cast<inode *>(ERR_PTR(ret));
    }
    set_nlink(in, 1);
    // Number and mode come back through ri, which was zeroed above and then handed to
    // jffs2_inode_init_new.
    in->i_ino = ri->ino;
    in->i_mode = (umode_t)ri->mode;
    in->i_uid = make_kuid(sb->s_user_ns, ri->uid);
    in->i_gid = make_kgid(sb->s_user_ns, ri->gid);
    u32 now = jffs2_now(in);
    ri->atime = ri->mtime = ri->ctime = now;
    in->i_atime = in->i_mtime = in->i_ctime = node_time(now);
    in->i_blocks = 0;
    in->i_size = 0;
    if (insert_inode_locked(in) < 0) {
        make_bad_inode(in);
        mutex_unlock(&f->sem);
        iput(in);
        return static_cast<inode *>(ERR_PTR(-EINVAL));
    }
    return in;
}

// Writes one node with the complete attribute set, then brings the VFS inode, the fragment tree
// and f->metadata into line with it. Attributes not marked valid in iattr come from the inode,
// since the new node stands in for the old one as a whole.
int jffs2_setattr_write(inode *in, iattr *iattr)
{
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    u32 uid, gid;
    int ret = jffs2_ids_of(in->i_sb, (iattr->ia_valid & CHG_UID) ? iattr->ia_uid : in->i_uid,
                           (iattr->ia_valid & CHG_GID) ? iattr->ia_gid : in->i_gid, &uid, &gid);
    if (ret)
        return ret;

    u8 dev[4];
    u8 *mdata = nullptr;
    u32 mdatalen = 0;
    bool mdata_alloced = false;
    // The metadata node of a device or symlink also carries its number or target; the replacement
    // has to repeat that payload or it would be lost.
    if (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)) {
        mdatalen = jffs2_encode_dev(dev, MAJOR(in->i_rdev), MINOR(in->i_rdev));
        mdata = dev;
    } else if (S_ISLNK(in->i_mode)) {
        mutex_lock(&f->sem);
        mdatalen = f->metadata ? f->metadata->size : 0;
        mdata = static_cast<u8 *>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
        if (!mdata) {
            mutex_unlock(&f->sem);
            return -ENOMEM;
        }
        ret = mdatalen ? jffs2_dnode_read(c, f, f->metadata, mdata, 0, (int)mdatalen) : 0;
        // Released before space is reserved: the collector takes f->sem while it holds alloc_sem,
        // so waiting for space with f->sem held could deadlock.
        mutex_unlock(&f->sem);
        if (ret) {
            kfree(mdata);
            return ret;
        }
        mdata_alloced = true;
    }

    jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
    if (!ri) {
        if (mdata_alloced)
            kfree(mdata);
        return -ENOMEM;
    }
    bool size_set = iattr->ia_valid & CHG_SIZE;
    // Truncation to zero makes data obsolete, so it reserves as a deletion rather than as an
    // ordinary write.
    int alloc_type = size_set && !iattr->ia_size ? RESERVE_DELETION : RESERVE_NORMAL;
    u32 alloclen;
    ret = jffs2_reserve_space(c, sizeof(*ri) + mdatalen, &alloclen, alloc_type, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        if (mdata_alloced)
            kfree(mdata);
        return ret;
    }
    mutex_lock(&f->sem);
    memset(ri, 0, sizeof(*ri));
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = sizeof(*ri) + mdatalen;
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
    ri->ino = (u32)in->i_ino;
    ri->version = ++f->highest_version;
    ri->uid = (u16)uid;
    ri->gid = (u16)gid;
    ri->mode = (iattr->ia_valid & CHG_MODE) ? iattr->ia_mode : in->i_mode;
    ri->isize = (u32)(size_set ? iattr->ia_size : in->i_size);
    auto clamp = [](s64 t) -> u32 { return t < 0 ? 0 : t > 0xffffffffll ? 0xffffffffu : (u32)t; };
    ri->atime = clamp((iattr->ia_valid & CHG_ATIME) ? iattr->ia_atime.tv_sec : in->i_atime.tv_sec);
    ri->mtime = clamp((iattr->ia_valid & CHG_MTIME) ? iattr->ia_mtime.tv_sec : in->i_mtime.tv_sec);
    ri->ctime = clamp((iattr->ia_valid & CHG_CTIME) ? iattr->ia_ctime.tv_sec : in->i_ctime.tv_sec);
    ri->offset = 0;
    ri->csize = ri->dsize = mdatalen;
    ri->compr = JFFS2_COMPR_NONE;
    bool grows = size_set && in->i_size < iattr->ia_size;
    if (grows) {
        // A hole node covers the extension.
        ri->compr = JFFS2_COMPR_ZERO;
        // Growing from 1000 to 5000 gives offset 1000 and dsize 4000.
        ri->dsize = (u32)(iattr->ia_size - in->i_size);
        ri->offset = (u32)in->i_size;
    }
    ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
    ri->data_crc = mdatalen ? jffs2_crc(mdata, mdatalen) : 0;
    jffs2_full_dnode *new_md = jffs2_write_dnode(c, f, ri, mdata, mdatalen, alloc_type);
    if (mdata_alloced)
        kfree(mdata);
    if (IS_ERR(new_md)) {
        jffs2_free_raw_inode(ri);
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        return (int)PTR_ERR(new_md);
    }
    // Copied back from ri after the write succeeded, so memory shows the clamped times and 16-bit
    // owners that flash has.
    in->i_atime = node_time(ri->atime);
    in->i_ctime = node_time(ri->ctime);
    in->i_mtime = node_time(ri->mtime);
    in->i_mode = (umode_t)ri->mode;
    in->i_uid = make_kuid(in->i_sb->s_user_ns, ri->uid);
    in->i_gid = make_kgid(in->i_sb->s_user_ns, ri->gid);

    bool shrinks = size_set && in->i_size > iattr->ia_size;
    if (shrinks)
        jffs2_fragtree_truncate(c, &f->fragtree, (u32)iattr->ia_size);
    jffs2_full_dnode *old_md = f->metadata;
    // A growing node belongs to the tree and leaves no separate metadata node; otherwise the new
    // node becomes the metadata. When insertion fails, old_md is cleared so that the metadata node
    // still in use survives the cleanup below.
    if (grows) {
        ret = jffs2_fragtree_add_dnode(c, f, new_md);
        if (ret) {
            jffs2_mark_node_obsolete(c, new_md->raw);
            jffs2_free_full_dnode(new_md);
            old_md = nullptr;
        } else {
            in->i_size = iattr->ia_size;
            in->i_blocks = ((u64)in->i_size + 511) >> 9;
            f->metadata = nullptr;
        }
    } else {
        f->metadata = new_md;
    }
    if (old_md) {
        jffs2_mark_node_obsolete(c, old_md->raw);
        jffs2_free_full_dnode(old_md);
    }
    jffs2_free_raw_inode(ri);
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);
    // truncate_setsize waits for locked pages, and jffs2_readpage takes f->sem with its page
    // locked, so calling it before the unlock above could deadlock.
    if (shrinks) {
        truncate_setsize(in, iattr->ia_size);
        in->i_blocks = ((u64)in->i_size + 511) >> 9;
    }
    return ret;
}

// The ACL is adjusted after the attribute write worked, because it takes the new mode from i_mode.
int jffs2_setattr(dentry *d, iattr *iattr)
{
    inode *in = d_inode(d);
    int ret = setattr_prepare(d, iattr);
    if (ret)
        return ret;
    ret = jffs2_setattr_write(in, iattr);
    if (!ret && (iattr->ia_valid & CHG_MODE))
        ret = posix_acl_chmod(in, in->i_mode);
    return ret;
}

// A result other than null or an ERR_PTR carries a reference that jffs2_gc_inode_put must drop. A
// linked inode is read in if need be; an unlinked one is merely looked up, and null comes back
// when it is not in core.
jffs2_core_inode *jffs2_gc_inode_get(jffs2_mount_info *c, u32 ino, bool unlinked)
{
    super_block *sb = c->os_priv;
    inode *in;
    if (unlinked) {
        // An unlinked inode is only collected while it is in core.
        in = ilookup(sb, ino);
        if (!in) {
            jffs2_inode_cache *ic = jffs2_inocache_find(c, ino);
            if (!ic || ic->state == ICACHE_ABSENT)
                return nullptr;
            wait_entry w;
            init_wait_entry(&w, 0);
            prepare_to_wait(&c->inocache_wq, &w, TASK_UNINTERRUPTIBLE);
            schedule();
            finish_wait(&c->inocache_wq, &w);
            return nullptr;
        }
    } else {
        in = jffs2_iget(sb, ino);
        if (IS_ERR(in))
            return static_cast<jffs2_core_inode *>(static_cast<void *>(in));
    }
    // The reference is dropped here because the caller gets no core inode it could put.
    if (is_bad_inode(in)) {
        printk(KERN_NOTICE "jffs2: Eep. read_inode() failed for ino #%u. unlinked %d\n", ino, (int)unlinked);
        iput(in);
        return static_cast<jffs2_core_inode *>(ERR_PTR(-EIO));
    }
    return JFFS2_INODE_INFO(in);
}

// This may be the last reference, so f must not be used afterwards.
void jffs2_gc_inode_put(jffs2_mount_info *, jffs2_core_inode *f)
{
    iput(jffs2_vfs_inode(f));
}
