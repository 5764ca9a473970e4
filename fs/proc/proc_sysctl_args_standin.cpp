// Until /proc files exist the boot arguments reach the registry directly:
// the "mount" is the global tree, an open finds the entry under "sys/" and
// checks write permission, a write goes through the handler-call path.
#include "sysctl_registry.h"
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>

struct sysctl_arg_file {
    sysctl_table_header *header;
    const sysctl_entry *entry;
    loff_t pos;
};

namespace {

int registry_mount() { return 0; }

int registry_open(const char *path, sysctl_arg_file **file)
{
    if (strncmp(path, "sys/", 4))
        return -ENOENT;
    const sysctl_entry *entry;
    sysctl_table_header *h = sysctl_path_lookup(path + 4, &entry);
    if (!h)
        return -ENOENT;
    if (sysctl_access_check(h, entry, 2)) {
        sysctl_header_leave(h);
        return -EACCES;
    }
    auto *f = static_cast<sysctl_arg_file *>(kzalloc(sizeof(sysctl_arg_file), GFP_KERNEL));
    if (!f) {
        sysctl_header_leave(h);
        return -ENOMEM;
    }
    *f = {h, entry, 0};
    *file = f;
    return 0;
}

ssize_t registry_write(sysctl_arg_file *f, const char *buf, size_t len)
{
    kvec v = {const_cast<char *>(buf), len};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, len);
    return sysctl_call_handler(f->header, f->entry, &iter, &f->pos, 1);
}

int registry_close(sysctl_arg_file *f)
{
    sysctl_header_leave(f->header);
    kfree(f);
    return 0;
}

void registry_unmount() {}

} // namespace

constinit const sysctl_arg_ops sysctl_arg_registry_ops = {
    .mount = registry_mount,
    .open = registry_open,
    .write = registry_write,
    .close = registry_close,
    .unmount = registry_unmount,
};
