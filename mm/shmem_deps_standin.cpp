// The seek calls and pseudo files until the file layer has them.
#include "shmem_deps.h"
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/file.h>
#include <morvu/errno.h>
#include <morvu/mount.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/string.h>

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

// A file of an unnamed dentry, opened as the flags say. The file layer's
// release is not here yet: such files are never freed.
file *alloc_file_pseudo(inode *in, mount *mnt, const char *name, u32 flags, const file_operations *ops)
{
    qstr q = QSTR_INIT(name, strlen(name));
    dentry *d = dentry_alloc_pseudo(mnt->mnt_sb, &q);
    if (!d)
        return ERR_PTR<file>(-ENOMEM);
    auto *f = static_cast<file *>(kzalloc(sizeof(file), GFP_KERNEL));
    if (!f) {
        dput(d);
        return ERR_PTR<file>(-ENOMEM);
    }
    d_instantiate(d, in);
    f->f_location.mnt = mntget(mnt);
    f->f_location.dentry = d;
    f->f_inode = in;
    f->f_ops = ops;
    f->f_pagecache = in->i_mapping;
    f->f_oflags = flags;
    f->f_modebits = fm_opened | fm_read | fm_can_read;
    if ((flags & open_access_mask) != 0)
        f->f_modebits |= fm_write | fm_can_write;
    atomic_set(&f->f_refcnt, 1);
    mutex_init(&f->f_pos_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    file_ra_state_init(&f->f_ra, in->i_mapping);
    f->f_wb_err = filemap_sample_wb_err(in->i_mapping);
    return f;
}
