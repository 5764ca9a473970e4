// The simple-file-system helpers and seek calls until the file layer has
// them: lookups find nothing (every name not yet created is negative), a
// directory is empty without positive children, and directories cannot be
// read yet. Negative entries are not kept.
#include "shmem_deps.h"
#include <morvu/dcache.h>
#include <morvu/errno.h>

const file_operations simple_dir_operations = {};

int noop_fsync(file *, loff_t, loff_t, int) { return 0; }

const char *simple_get_link(dentry *, inode *in, delayed_call *) { return in->i_link; }

// Negative entries of a memory file system are worth nothing: drop them.
static int always_delete_dentry(const dentry *) { return 1; }
static constexpr dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

dentry *simple_lookup(inode *, dentry *d, unsigned int)
{
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

int simple_empty(dentry *d)
{
    for (list_head *pos = d->d_subdirs.next; pos != &d->d_subdirs; pos = pos->next) {
        const dentry *child = container_of(pos, dentry, d_child);
        if (child->d_inode && !d_unhashed(child))
            return 0;
    }
    return 1;
}

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize)
{
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    if (offset != f->f_offset) {
        f->f_offset = offset;
        f->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        offset += f->f_offset;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    return vfs_setpos(f, offset, maxsize);
}
