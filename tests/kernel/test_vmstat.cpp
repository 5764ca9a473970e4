// The VM counters and the LRU batches on the running machine: the /proc
// views made at start-up over the real zones, and pages of the real
// allocator joining the lists.
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/proc_fs.h>
#include "ktest_proc.h"
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/slab.h>
#include "ktest_assert.h"
#include "ktest_scratch.h"

// The case's own, from ktest::case_buffer.
constexpr unsigned long VMSTAT_BUF_SIZE = 8192;
static char *vmstat_buf;

KTEST(vmstat, proc_vmstat_lists_live_counters_and_ends_with_nr_unstable)
{
    KT_ASSERT(ktest::case_buffer(&vmstat_buf, VMSTAT_BUF_SIZE));
    const long n = ktest::proc_test_read("vmstat", vmstat_buf, VMSTAT_BUF_SIZE);
    KT_EXPECT(n > 0);
    int lines = 0;
    for (long i = 0; i < n; i++)
        lines += vmstat_buf[i] == '\n';
    KT_EXPECT_EQ(lines, 113);
    KT_EXPECT(!strncmp(vmstat_buf, "nr_free_pages ", 14));
    static const char tail[] = "nr_unstable 0\n";
    KT_EXPECT(n > (long)sizeof(tail) && !strcmp(vmstat_buf + n - (sizeof(tail) - 1), tail));
    // The allocator has been counting since boot.
    KT_EXPECT(vm_event_states[PGALLOC_NORMAL] > 0);
    KT_EXPECT(strstr(vmstat_buf, "\npgalloc_normal 0\n") == nullptr);
}

KTEST(vmstat, zone_views_name_both_zones)
{
    KT_ASSERT(ktest::case_buffer(&vmstat_buf, VMSTAT_BUF_SIZE));
    KT_EXPECT(ktest::proc_test_read("zoneinfo", vmstat_buf, VMSTAT_BUF_SIZE) > 0);
    KT_EXPECT(!strncmp(vmstat_buf, "Node 0, zone   Normal\n  per-node stats", 38));
    KT_EXPECT(strstr(vmstat_buf, "Node 0, zone  Movable") != nullptr);
    KT_EXPECT(ktest::proc_test_read("pagetypeinfo", vmstat_buf, VMSTAT_BUF_SIZE) > 0);
    KT_EXPECT(!strncmp(vmstat_buf, "Page block order: 10\nPages per block:  1024\n", 44));
    KT_EXPECT(ktest::proc_test_read("buddyinfo", vmstat_buf, VMSTAT_BUF_SIZE) > 0);
    KT_EXPECT(!strncmp(vmstat_buf, "Node 0, zone   Normal ", 22));
}

KTEST(vmstat, fifteenth_lru_add_drains_and_freeing_leaves_the_list)
{
    lru_drain_local();
    const long before = global_node_page_state(NR_INACTIVE_FILE);
    page *pages[PAGEVEC_SIZE];
    for (int i = 0; i < PAGEVEC_SIZE; i++) {
        pages[i] = alloc_pages(GFP_KERNEL, 0);
        KT_EXPECT(pages[i] != nullptr);
        if (!pages[i])
            return;
        lru_cache_add(pages[i]);
        if (i == PAGEVEC_SIZE - 2)
            KT_EXPECT(!PageLRU(pages[i]));
    }
    KT_EXPECT(PageLRU(pages[0]) && PageLRU(pages[PAGEVEC_SIZE - 1]));
    KT_EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), before + PAGEVEC_SIZE);
    for (page *p : pages)
        put_page(p);
    KT_EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), before);
    KT_EXPECT(!PageLRU(pages[0]));
}

// Slab pages are node statistics, counted in bytes: a large allocation and
// the first slab of a fresh cache (one that is never merged) show up, and
// leave with them.
KTEST(vmstat, slab_pages_join_and_leave_the_node_statistics)
{
    // The counters are global: a worker or interrupt may take or give
    // back slab in the window, so one of a few attempts must see only ours.
    long unrecl = 0, big_grew = 0, left = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        unrecl = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
        void *big = kmalloc(3 * 4096, GFP_KERNEL);
        KT_EXPECT(big != nullptr);
        if (!big)
            return;
        big_grew = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) - unrecl;
        kfree(big);
        left = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) - unrecl;
        if (big_grew == 4 * 4096 && left == 0)
            break;
    }
    KT_EXPECT(unrecl > 0);
    KT_EXPECT_EQ(big_grew, 4 * 4096);
    KT_EXPECT_EQ(left, 0);

    // Reclaimable slab moves with earlier suites' dentries and inodes, which
    // reclaim or their write-back may free in the window: the same retry.
    long recl = 0, grew = 0;
    left = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        kmem_cache *c = kmem_cache_create("ktest_reclaimable", 512, 0, KMC_RECLAIM_ACCOUNT | KMC_NO_LEAK_SCAN,
                                          nullptr);
        KT_EXPECT(c != nullptr);
        if (!c)
            return;
        recl = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
        void *obj = kmem_cache_alloc(c, GFP_KERNEL);
        KT_EXPECT(obj != nullptr);
        grew = global_node_page_state(NR_SLAB_RECLAIMABLE_B) - recl;
        kmem_cache_free(c, obj);
        kmem_cache_destroy(c);
        left = global_node_page_state(NR_SLAB_RECLAIMABLE_B) - recl;
        if (grew >= 4096 && grew % 4096 == 0 && left == 0)
            break;
    }
    KT_EXPECT(grew >= 4096 && grew % 4096 == 0);
    KT_EXPECT_EQ(left, 0);
}
