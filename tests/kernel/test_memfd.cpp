// Seals against pinned pages: the write seal waits for extra page
// references to go and gives up with -EBUSY when one stays.
#include <morvu/ktest.h>
#include <morvu/address_space.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/memfd.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/shmem_fs.h>

KTEST(memfd, a_pinned_page_holds_off_the_write_seal)
{
    file *f = shmem_file_setup("memfd:pinned", 2 * 4096, VM_NORESERVE);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    *memfd_seal_word(f) &= ~SEAL_NO_MORE_SEALS;
    address_space *mapping = f->f_pagecache;
    // Page 0 only cached, page 1 also held: only the held one is a pin.
    page *cached = shmem_read_mapping_page_gfp(mapping, 0, GFP_KERNEL);
    page *held = shmem_read_mapping_page_gfp(mapping, 1, GFP_KERNEL);
    KT_EXPECT(!IS_ERR(cached) && !IS_ERR(held));
    if (IS_ERR(cached) || IS_ERR(held))
        return;
    put_page(cached);

    const unsigned long start = jiffies;
    KT_EXPECT_EQ(memfd_seal_control(f, fcntl_add_seals, SEAL_NO_WRITE), (long)-EBUSY);
    // Sleeps of 1, 2, 4 and 8 ticks before giving up.
    KT_EXPECT(jiffies - start >= 15);
    KT_EXPECT_EQ(memfd_seal_control(f, fcntl_get_seals, 0), 0l);
    KT_EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), 0);
    KT_EXPECT(!xa_marked(&mapping->i_pages, cache_tag_towrite));

    put_page(held);
    KT_EXPECT_EQ(memfd_seal_control(f, fcntl_add_seals, SEAL_NO_WRITE | SEAL_NO_GROW), 0l);
    KT_EXPECT_EQ(memfd_seal_control(f, fcntl_get_seals, 0), (long)(SEAL_NO_WRITE | SEAL_NO_GROW));
    // Writable shared mappings are denied from now on.
    KT_EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), -1);
    KT_EXPECT_EQ(memfd_seal_control(f, 1, 0), (long)-EINVAL);
    fput(f);
}
