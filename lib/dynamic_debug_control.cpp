// The dynamic-debug "control" files: in debugfs and in /proc, the same
// table shown and the same queries taken.
#include <morvu/debugfs.h>
#include <morvu/dynamic_debug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_buf.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>

namespace {

int control_show(seq_file *m, void *)
{
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    seq_buf s;
    seq_buf_init(&s, page, PAGE_SIZE);
    dyndbg_control_show(&s);
    (void)seq_write(m, page, seq_buf_used(&s));
    kfree(page);
    return 0;
}

int control_open(inode *, file *f) { return single_open(f, control_show, nullptr); }

ssize_t control_write(file *, const char __user *ubuf, size_t len, loff_t *offp)
{
    return dyndbg_control_write(ubuf, len, offp);
}

constexpr file_operations control_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = control_write,
    .open = control_open,
    .release = single_release,
};

constexpr proc_ops control_proc_ops = {
    .open = control_open,
    .read = seq_read,
    .write = control_write,
    .lseek = seq_lseek,
    .release = single_release,
};

int __init ddebug_control_start()
{
    if (!ddebug_init_success)
        return -ENODEV;
    if (debugfs_initialized()) {
        dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
        (void)debugfs_create_file("control", 0644, dir, nullptr, &control_fops);
    }
    if (proc_dir_entry *procfs_dir = proc_mkdir("dynamic_debug", nullptr))
        (void)proc_create("control", 0644, procfs_dir, &control_proc_ops);
    return 0;
}

} // namespace

fs_startup_call(ddebug_control_start);
