// The count of user-space consumers of reliability events: a daemon holds
// debugfs "ras/daemon_active" open while it listens, so an error-reporting
// driver can tell whether anyone will see what it reports.
#include <morvu/ras.h>
#include <morvu/atomic.h>
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/seq_file.h>

namespace {

constinit atomic_t ras_trace_count = {0};

int trace_show(seq_file *, void *) { return 0; }

int trace_open(inode *, file *f)
{
    int err = single_open(f, trace_show, nullptr);
    if (!err)
        atomic_inc(&ras_trace_count);
    return err;
}

int trace_release(inode *in, file *f)
{
    atomic_dec(&ras_trace_count);
    return single_release(in, f);
}

constexpr file_operations trace_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = trace_open,
    .release = trace_release,
};

int __init ras_init()
{
    dentry *dir = debugfs_create_dir("ras", nullptr);
    if (IS_ERR_OR_NULL(dir))
        return -ENOENT;
    dentry *fd = debugfs_create_file("daemon_active", 0400, dir, nullptr, &trace_fops);
    if (IS_ERR_OR_NULL(fd))
        return -ENODEV;
    return 0;
}

} // namespace

int ras_userspace_consumers() { return atomic_read(&ras_trace_count); }

// Accepted so that a command line meant for a kernel with more RAS options
// is not passed to init; nothing here is configurable.
static int ras_option(char *) { return 1; }

subsys_startup_call(ras_init);
boot_option("ras=", ras_option);
