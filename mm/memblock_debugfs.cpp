// debugfs "memblock": the early memory map as start-up left it, one line per
// region of each list.
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/memblock.h>
#include <morvu/seq_file.h>

namespace {

int memblock_list_show(seq_file *m, void *)
{
    const auto *list = static_cast<const memblock_list *>(m->private_data);
    for (u32 i = 0; i < list->count; i++) {
        const memblock_region &r = list->regions[i];
        phys_addr_t end = r.base + r.size - 1;
        seq_printf(m, "%4d: ", static_cast<int>(i));
        seq_printf(m, "%pa..%pa\n", &r.base, &end);
    }
    return 0;
}

int memblock_list_open(inode *in, file *f) { return single_open(f, memblock_list_show, in->i_private); }

constexpr file_operations memblock_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = memblock_list_open,
    .release = single_release,
};

int __init memblock_debugfs_init()
{
    dentry *root = debugfs_create_dir("memblock", nullptr);
    if (IS_ERR_OR_NULL(root))
        return 0;
    (void)debugfs_create_file("memory", 0444, root, &memblock.memory, &memblock_list_fops);
    (void)debugfs_create_file("reserved", 0444, root, &memblock.reserved, &memblock_list_fops);
    return 0;
}

} // namespace

device_startup_call(memblock_debugfs_init);
