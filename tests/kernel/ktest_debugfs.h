// Debugfs as tests see it: an internal mount, files opened by path and
// read or written through a user page.
#pragma once
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/string.h>
#include "ktest_mmu.h"

inline mount *dbg_mount()
{
    static mount *mnt = nullptr;
    if (!mnt) {
        mount *m = kern_mount(&debugfs_fs_type);
        if (!IS_ERR(m))
            mnt = m;
    }
    return mnt;
}

inline file *dbg_open(const char *path, u32 flags)
{
    mount *m = dbg_mount();
    if (!m)
        return ERR_PTR<file>(-ENODEV);
    return file_open_root(m->mnt_root, m, path, flags, 0);
}

// The text read from the start (NUL-terminated in out), or an error.
inline ssize_t dbg_read(const char *path, char *out, size_t size)
{
    file *f = dbg_open(path, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ktest_user_page u;
    loff_t pos = 0;
    ssize_t n = f->f_ops->read(f, u.user(0), size - 1, &pos);
    if (n >= 0) {
        memcpy(out, u.kernel(0), static_cast<size_t>(n));
        out[n] = '\0';
    }
    __fput_sync(f);
    return n;
}

inline ssize_t dbg_write(const char *path, const char *text)
{
    file *f = dbg_open(path, open_read_write);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ktest_user_page u;
    size_t len = strlen(text);
    memcpy(u.kernel(0), text, len);
    loff_t pos = 0;
    ssize_t n = f->f_ops->write(f, u.user(0), len, &pos);
    __fput_sync(f);
    return n;
}
