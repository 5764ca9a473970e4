// debugfs "devices_deferred": the devices waiting for another probe, with
// the reason each gave.
#include <morvu/debugfs.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>

namespace {

// The text is built in a buffer of PAGE_SIZE bytes, which bounds how much of the list a reader can
// get.
int deferred_devs_show(seq_file *m, void *)
{
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    int len = devices_deferred_show(page, PAGE_SIZE);
    (void)seq_write(m, page, static_cast<size_t>(len));
    // seq_write has copied the text into the seq_file's own buffer, so the page is no longer
    // needed.
    kfree(page);
    return 0;
}

int deferred_devs_open(inode *, file *f) { return single_open(f, deferred_devs_show, nullptr); }

// single_open allocates state for each open file, which single_release has to free.
constexpr file_operations deferred_devs_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = deferred_devs_open,
    .release = single_release,
};

int __init deferred_devs_debugfs_init()
{
    (void)debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &deferred_devs_fops);
    // Startup goes on even if the file could not be created.
    return 0;
}

} // namespace

late_startup_call(deferred_devs_debugfs_init);
