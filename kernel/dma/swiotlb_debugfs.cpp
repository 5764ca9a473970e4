// Read-only views of the bounce buffer's size and use, in slots.
#include <morvu/swiotlb.h>
#include <morvu/debugfs.h>
#include <morvu/init.h>

int swiotlb_debugfs_init()
{
    dentry *dir = debugfs_create_dir("swiotlb", nullptr);
    debugfs_create_ulong("io_tlb_nslabs", 0400, dir, &io_tlb_nslabs);
    debugfs_create_ulong("io_tlb_used", 0400, dir, &io_tlb_used);
    return 0;
}
late_startup_call(swiotlb_debugfs_init);
