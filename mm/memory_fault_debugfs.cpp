// debugfs "fault_around_bytes": the window read faults map around the
// faulting page.
#include <morvu/debugfs.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mm_fault.h>

namespace {

int fault_around_bytes_get(void *, u64 *val)
{
    *val = fault_around_bytes;
    return 0;
}

int fault_around_bytes_store(void *, u64 val) { return fault_around_bytes_set(val); }

int fault_around_bytes_open(inode *in, file *f)
{
    return simple_attr_open(in, f, fault_around_bytes_get, fault_around_bytes_store, "%llu\n");
}

constexpr file_operations fault_around_bytes_fops = {
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fault_around_bytes_open,
    .release = simple_attr_release,
};

int __init fault_around_debugfs()
{
    (void)debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops);
    return 0;
}

} // namespace

late_startup_call(fault_around_debugfs);
