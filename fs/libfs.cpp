// Helpers for simple in-memory file systems.
#include <morvu/fs.h>
#include <morvu/pagecache_standin.h>

int simple_setattr(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    if (attr->ia_valid & CHG_SIZE)
        truncate_setsize(in, attr->ia_size);
    setattr_copy(in, attr);
    mark_inode_dirty(in);
    return 0;
}
