// In-memory inodes from the inode table.
#include "squashfs.h"
#include <morvu/cred.h>
#include <morvu/kdev_t.h>
#include <morvu/stat.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Turns an on-disk inode reference into a filled in-memory inode. squashfs_iget looks the inode up
// by number and calls squashfs_inode_read only when it is new. That reads the common header, has
// squashfs_new_inode set owner, times and mode, then reads the record again from its start in the
// layout its type calls for. The header step must come first, since the type cases add their file
// type bits to the mode and replace the zero size. Where data follows the record, the position
// reached by the read is kept in the inode.
const inode_operations squashfs_inode_ops = {};

namespace {

// The header holds indexes into the id table, not ids. Both are resolved before the inode is
// written, so a bad index leaves these fields untouched.
int squashfs_new_inode(super_block *sb, inode *in, squashfs_base_inode *sqsh_ino)
{
    unsigned int i_uid, i_gid;
    int err = squashfs_id_get(sb, le16_to_cpu(sqsh_ino->uid), &i_uid);
    if (err)
        return err;
    err = squashfs_id_get(sb, le16_to_cpu(sqsh_ino->guid), &i_gid);
    if (err)
        return err;
    in->i_uid = make_kuid(sb->s_user_ns, i_uid);
    in->i_gid = make_kgid(sb->s_user_ns, i_gid);
    in->i_ino = le32_to_cpu(sqsh_ino->inode_number);
    // The 32-bit seconds are unsigned and widened, so 0x80000000 becomes 2147483648 and not a
    // negative time. One stored time serves as all three.
    timespec64 t = {(s64)le32_to_cpu(sqsh_ino->mtime), 0};
    in->i_mtime = t;
    in->i_atime = t;
    in->i_ctime = t;
    in->i_mode = le16_to_cpu(sqsh_ino->mode);
    // Devices, fifos and sockets keep this zero; the other types set their own size.
    in->i_size = 0;
    return err;
}

} // namespace

// ino says where the record lies, while ino_number is the cache key. Failure comes back as an
// error pointer, never as null.
inode *squashfs_iget(super_block *sb, u64 ino, unsigned int ino_number)
{
    inode *in = iget_locked(sb, ino_number);
    if (!in)
        return static_cast<inode *>(ERR_PTR(-ENOMEM));
    // An inode already in the cache was filled by an earlier call, so nothing is read.
    if (!(in->i_state & ISTATE_NEW))
        return in;
    int err = squashfs_inode_read(in, ino);
    if (err) {
        // Ends the new state and drops the reference, so unlock_new_inode must not follow on this
        // path.
        iget_failed(in);
        return static_cast<inode *>(ERR_PTR(err));
    }
    // Lookups of the same number wait for this, so every field has to be set by now.
    unlock_new_inode(in);
    return in;
}

// Returns 0 or a negative error. On an error the inode may be half filled, and the caller has to
// discard it.
int squashfs_inode_read(inode *in, u64 ino)
{
    super_block *sb = in->i_sb;
    squashfs_sb_info *msblk = squashfs_sb(sb);
    // squashfs_dir_lookup builds the reference as a block start shifted left by 16 plus an offset:
    // 0x20 and 0x40 give 0x200040. The block part counts from the start of the inode table.
    u64 block = SQUASHFS_INODE_BLK(ino) + msblk->inode_table;
    int offset = (int)SQUASHFS_INODE_OFFSET(ino);
    int err, type;
    unsigned int xattr_id = SQUASHFS_INVALID_XATTR;
    squashfs_inode squashfs_ino;
    squashfs_base_inode *sqshb_ino = &squashfs_ino.base;

    err = squashfs_metadata_read(sb, sqshb_ino, &block, &offset, sizeof(*sqshb_ino));
    if (err < 0)
        goto failed_read;
    err = squashfs_new_inode(sb, in, sqshb_ino);
    if (err)
        goto failed_read;

    // The header read moved both values on. They are set back because each layout is read whole,
    // header included.
    block = SQUASHFS_INODE_BLK(ino) + msblk->inode_table;
    offset = (int)SQUASHFS_INODE_OFFSET(ino);

    type = le16_to_cpu(sqshb_ino->inode_type);
    switch (type) {
    // The short form stores no link count, hence the fixed 1 below, and its size and start are 32
    // bits wide.
    case SQUASHFS_REG_TYPE: {
        unsigned int frag_offset, frag;
        int frag_size;
        u64 frag_blk;
        squashfs_reg_inode *sqsh_ino = &squashfs_ino.reg;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        frag = le32_to_cpu(sqsh_ino->fragment);
        if (frag != SQUASHFS_INVALID_FRAG) {
            frag_offset = le32_to_cpu(sqsh_ino->offset);
            frag_size = squashfs_fragment_locate(sb, frag, &frag_blk);
            // A negative size is the error from the fragment lookup and is passed on unchanged.
            if (frag_size < 0) {
                err = frag_size;
                goto failed_read;
            }
        } else {
            frag_blk = SQUASHFS_INVALID_BLK;
            frag_size = 0;
            frag_offset = 0;
        }
        set_nlink(in, 1);
        in->i_size = le32_to_cpu(sqsh_ino->file_size);
        in->i_fop = &squashfs_file_ops;
        in->i_mode |= S_IFREG;
        // Rounds up to 512-byte units: 1000 bytes give (999 >> 9) + 1 = 2. For an empty file the
        // signed shift of -1 stays -1, so the result is 0.
        in->i_blocks = (u64)(((in->i_size - 1) >> 9) + 1);
        squashfs_i(in)->fragment_block = frag_blk;
        squashfs_i(in)->fragment_size = frag_size;
        squashfs_i(in)->fragment_offset = (int)frag_offset;
        squashfs_i(in)->start = le32_to_cpu(sqsh_ino->start_block);
        // The read left block and offset just behind the record, where the block list begins.
        squashfs_i(in)->block_list_start = block;
        squashfs_i(in)->offset = offset;
        in->i_data.a_ops = &squashfs_aops;
        break;
    }
    case SQUASHFS_LREG_TYPE: {
        unsigned int frag_offset, frag;
        int frag_size;
        u64 frag_blk;
        squashfs_lreg_inode *sqsh_ino = &squashfs_ino.lreg;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        frag = le32_to_cpu(sqsh_ino->fragment);
        if (frag != SQUASHFS_INVALID_FRAG) {
            frag_offset = le32_to_cpu(sqsh_ino->offset);
            frag_size = squashfs_fragment_locate(sb, frag, &frag_blk);
            if (frag_size < 0) {
                err = frag_size;
                goto failed_read;
            }
        } else {
            frag_blk = SQUASHFS_INVALID_BLK;
            frag_size = 0;
            frag_offset = 0;
        }
        xattr_id = le32_to_cpu(sqsh_ino->xattr);
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        in->i_size = (loff_t)le64_to_cpu(sqsh_ino->file_size);
        in->i_op = &squashfs_inode_ops;
        in->i_fop = &squashfs_file_ops;
        in->i_mode |= S_IFREG;
        // Sparse bytes take no space and are left out: size 10000 with 4096 sparse gives (5904 +
        // 511) >> 9 = 12.
        in->i_blocks = ((u64)in->i_size - le64_to_cpu(sqsh_ino->sparse) + 511) >> 9;
        squashfs_i(in)->fragment_block = frag_blk;
        squashfs_i(in)->fragment_size = frag_size;
        squashfs_i(in)->fragment_offset = (int)frag_offset;
        squashfs_i(in)->start = le64_to_cpu(sqsh_ino->start_block);
        squashfs_i(in)->block_list_start = block;
        squashfs_i(in)->offset = offset;
        in->i_data.a_ops = &squashfs_aops;
        break;
    }
    case SQUASHFS_DIR_TYPE: {
        squashfs_dir_inode *sqsh_ino = &squashfs_ino.dir;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        // The lookup starts its count at 3, so a size of 3 means a directory without entries.
        in->i_size = le16_to_cpu(sqsh_ino->file_size);
        in->i_op = &squashfs_dir_inode_ops;
        in->i_fop = &squashfs_dir_ops;
        in->i_mode |= S_IFDIR;
        squashfs_i(in)->start = le32_to_cpu(sqsh_ino->start_block);
        squashfs_i(in)->offset = le16_to_cpu(sqsh_ino->offset);
        // With a count of zero the lookup skips the index and searches from the first run; the
        // index position is therefore not set here.
        squashfs_i(in)->dir_idx_cnt = 0;
        squashfs_i(in)->parent = (int)le32_to_cpu(sqsh_ino->parent_inode);
        break;
    }
    case SQUASHFS_LDIR_TYPE: {
        squashfs_ldir_inode *sqsh_ino = &squashfs_ino.ldir;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        xattr_id = le32_to_cpu(sqsh_ino->xattr);
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        in->i_size = le32_to_cpu(sqsh_ino->file_size);
        in->i_op = &squashfs_dir_inode_ops;
        in->i_fop = &squashfs_dir_ops;
        in->i_mode |= S_IFDIR;
        squashfs_i(in)->start = le32_to_cpu(sqsh_ino->start_block);
        squashfs_i(in)->offset = le16_to_cpu(sqsh_ino->offset);
        // The index entries lie directly behind the record.
        squashfs_i(in)->dir_idx_start = block;
        squashfs_i(in)->dir_idx_offset = offset;
        squashfs_i(in)->dir_idx_cnt = le16_to_cpu(sqsh_ino->i_count);
        squashfs_i(in)->parent = (int)le32_to_cpu(sqsh_ino->parent_inode);
        break;
    }
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE: {
        squashfs_symlink_inode *sqsh_ino = &squashfs_ino.symlink;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        in->i_size = le32_to_cpu(sqsh_ino->symlink_size);
        in->i_op = &squashfs_symlink_inode_ops;
        // Keeps the target's pages in directly mapped memory, since link text is used through a
        // plain kernel address.
        inode_nohighmem(in);
        in->i_data.a_ops = &squashfs_symlink_aops;
        in->i_mode |= S_IFLNK;
        // The target text starts here. The position must be saved before the reads below move it
        // on.
        squashfs_i(in)->start = block;
        squashfs_i(in)->offset = offset;
        if (type == SQUASHFS_LSYMLINK_TYPE) {
            u32 xattr;
            // The attribute index lies behind the target text; the null buffer passes over the
            // text without storing it.
            err = squashfs_metadata_read(sb, nullptr, &block, &offset, (int)in->i_size);
            if (err < 0)
                goto failed_read;
            err = squashfs_metadata_read(sb, &xattr, &block, &offset, sizeof(xattr));
            if (err < 0)
                goto failed_read;
            xattr_id = le32_to_cpu(xattr);
        }
        break;
    }
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE: {
        squashfs_dev_inode *sqsh_ino = &squashfs_ino.dev;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        // init_special_inode chooses the file operations from the mode, so the type bits have to
        // be in place before that call.
        in->i_mode |= type == SQUASHFS_CHRDEV_TYPE ? S_IFCHR : S_IFBLK;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        init_special_inode(in, in->i_mode, dev_from_user32(le32_to_cpu(sqsh_ino->rdev)));
        break;
    }
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE: {
        squashfs_ldev_inode *sqsh_ino = &squashfs_ino.ldev;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        in->i_mode |= type == SQUASHFS_LCHRDEV_TYPE ? S_IFCHR : S_IFBLK;
        xattr_id = le32_to_cpu(sqsh_ino->xattr);
        in->i_op = &squashfs_inode_ops;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        init_special_inode(in, in->i_mode, dev_from_user32(le32_to_cpu(sqsh_ino->rdev)));
        break;
    }
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_SOCKET_TYPE: {
        squashfs_ipc_inode *sqsh_ino = &squashfs_ino.ipc;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        in->i_mode |= type == SQUASHFS_FIFO_TYPE ? S_IFIFO : S_IFSOCK;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        // Fifos and sockets have no device number, so 0 is passed.
        init_special_inode(in, in->i_mode, 0);
        break;
    }
    case SQUASHFS_LFIFO_TYPE:
    case SQUASHFS_LSOCKET_TYPE: {
        squashfs_lipc_inode *sqsh_ino = &squashfs_ino.lipc;
        err = squashfs_metadata_read(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
        if (err < 0)
            goto failed_read;
        in->i_mode |= type == SQUASHFS_LFIFO_TYPE ? S_IFIFO : S_IFSOCK;
        xattr_id = le32_to_cpu(sqsh_ino->xattr);
        in->i_op = &squashfs_inode_ops;
        set_nlink(in, le32_to_cpu(sqsh_ino->nlink));
        init_special_inode(in, in->i_mode, 0);
        break;
    }
    default:
        // This path has its own message and skips the one at failed_read; the error still makes
        // squashfs_iget discard the inode.
        ERROR("Unknown inode type %d in squashfs_iget!\n", type);
        return -EINVAL;
    }
    // Extended attributes are not offered: the index is read and dropped.
    (void)xattr_id;
    // A plain 0, because squashfs_iget takes any nonzero value as failure and err holds a read
    // result that was only tested for being negative.
    return 0;

failed_read:
    ERROR("Unable to read inode 0x%llx\n", (unsigned long long)ino);
    return err;
}
