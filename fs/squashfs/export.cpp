// File handles: inode numbers through the lookup table, parents through
// the directories' stored parent numbers.
#include "squashfs.h"
#include <morvu/dcache.h>
#include <morvu/exportfs.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

u64 *squashfs_index_load(super_block *sb, u64 table_start, u64 next_table, u64 length);

namespace {

// Inode numbers start at 1 and table slots at 0. The in-memory index locates the metadata block
// and the offset picks the 8-byte entry: with 1024 entries to a block, inode 1500 is slot 1499,
// block 1, offset 475 * 8 = 3800.
long long squashfs_inode_lookup(super_block *sb, int ino_num)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    int blk = (int)SQUASHFS_LOOKUP_BLOCK((unsigned)(ino_num - 1));
    int offset = (int)SQUASHFS_LOOKUP_BLOCK_OFFSET((unsigned)(ino_num - 1));
    u64 start = le64_to_cpu(msblk->inode_lookup_table[blk]);
    u64 ino;
    int err = squashfs_metadata_read(sb, &ino, &start, &offset, sizeof(ino));
    if (err < 0)
        return err;
    return (long long)le64_to_cpu(ino);
}

dentry *squashfs_export_inode_get(super_block *sb, unsigned int ino_num)
{
    // Handles come from outside, so the number is checked before it indexes the table; 0 would
    // wrap in the subtraction.
    if (ino_num == 0 || ino_num > squashfs_sb(sb)->inodes)
        return static_cast<dentry *>(ERR_PTR(-ENOENT));
    long long ino = squashfs_inode_lookup(sb, (int)ino_num);
    // A failed table read is reported as a missing inode too.
    if (ino < 0)
        return static_cast<dentry *>(ERR_PTR(-ENOENT));
    return d_obtain_alias(squashfs_iget(sb, (u64)ino, ino_num));
}

dentry *squashfs_export_fh_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    // fh_len counts 32-bit words. Other handle types and short handles give null.
    if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
        return nullptr;
    return squashfs_export_inode_get(sb, fh[0]);
}

dentry *squashfs_export_fh_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
        return nullptr;
    // Words 0 and 1 describe the file and 2 and 3 its parent, hence the minimum of four.
    return squashfs_export_inode_get(sb, fh[2]);
}

dentry *squashfs_export_parent(dentry *child)
{
    inode *in = child->d_inode;
    // The number was kept from the child's inode; squashfs_export_inode_get checks its range like
    // that of a handle.
    unsigned int parent_ino = (unsigned)squashfs_i(in)->parent;
    return squashfs_export_inode_get(in->i_sb, parent_ino);
}

} // namespace

u64 *squashfs_lookup_index_load(super_block *sb, u64 lookup_table_start, u64 next_table, unsigned int inodes)
{
    // With no inodes there is no lookup block to load.
    if (inodes == 0)
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    return squashfs_index_load(sb, lookup_table_start, next_table, SQUASHFS_LOOKUP_BLOCK_BYTES(inodes));
}

const export_operations squashfs_export_ops = {
    .fh_to_dentry = squashfs_export_fh_dentry,
    .fh_to_parent = squashfs_export_fh_parent,
    .get_parent = squashfs_export_parent,
};
