// Stand-in for the permission checks until the path-name layer is built:
// every caller so far is root, refused only writes to a read-only super
// block's files and to immutable inodes.
#include <morvu/fs.h>
#include <morvu/namei.h>

int inode_permission(inode *in, int mask)
{
    if (mask & perm_write) {
        umode_t mode = in->i_mode;
        if (IS_RDONLY(in) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(in))
            return -EPERM;
    }
    return 0;
}
