// A kernel object behind a descriptor of the current task, as its own
// open call would leave it: the fuzz targets that pass descriptors.
#pragma once
#include <cstdlib>
#include "host_names.h"
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs_internal.h>

inline int fuzz_install_file(const file_operations *ops, void *obj)
{
    file *f = file_alloc(0, nullptr);
    if (IS_ERR(f))
        abort();
    f->f_ops = ops;
    f->f_modebits |= fm_opened;
    f->private_data = obj;
    const int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, f);
    return fd;
}
