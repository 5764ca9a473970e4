// Attribute copies for stacked file systems.
#include <morvu/fs_stack.h>
#include <morvu/fs.h>

// Copies a lower inode's attributes into the one stacked on it, in two independent parts; neither
// takes a lock itself.
void fsstack_copy_inode_size(inode *dst, const inode *src)
{
    dst->i_size = src->i_size;
    dst->i_blocks = src->i_blocks;
}

// Size and block count are left out; fsstack_copy_inode_size copies those.
void fsstack_copy_attr_all(inode *dst, const inode *src)
{
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    set_nlink(dst, src->i_nlink);
}
