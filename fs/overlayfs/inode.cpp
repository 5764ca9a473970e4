// Overlay link counts: the union count of an indexed object, stored on the
// upper inode relative to a real one.
#include "ovl_entry.h"
#include <morvu/errno.h>
#include <morvu/xattr.h>
#include <morvu/fs.h>

unsigned ovl_get_nlink(ovl_super_info *, dentry *lower, dentry *upper, unsigned fallback)
{
    if (!lower || !upper || d_inode(lower)->i_nlink == 1)
        return fallback;
    char buf[OVL_NLINK_TEXT_MAX];
    ssize_t res = vfs_getxattr(upper, ovl_attr_names[OVL_ATTR_NLINK], buf, sizeof(buf));
    int status = (int)res;
    u32 nlink = 0;
    if (res >= 0 &&
        ovl_nlink_decode(buf, (int)res, d_inode(lower)->i_nlink, d_inode(upper)->i_nlink, &nlink, &status))
        return nlink;
    ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upper, status);
    return fallback;
}

static int ovl_inode_key_test(inode *in, void *key) { return in->i_private == key; }

bool ovl_is_layer_trap(super_block *sb, dentry *real)
{
    inode *key = d_inode(real);
    inode *trap = ilookup5_nowait(sb, (unsigned long)key, ovl_inode_key_test, key);
    if (!trap)
        return false;
    bool is_trap = (trap->i_flags & IFL_DEAD) && !OVL_I(trap)->upper_dentry && !OVL_I(trap)->lower_inode;
    iput(trap);
    return is_trap;
}
