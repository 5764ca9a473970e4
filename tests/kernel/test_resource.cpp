// The memory tree after start-up: RAM registered from the early memory
// map, shown by /proc/iomem, and claims of device ranges.
#include <morvu/ktest.h>
#include <morvu/ioport.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/proc_fs.h>
#include "ktest_proc.h"
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_scratch.h"

KTEST(resource, iomem_begins_with_the_system_ram_of_the_board)
{
    KT_SCRATCH(char, buf, [4096]);
    long n = ktest::proc_test_read("iomem", buf, sizeof(buf));
    KT_EXPECT(n > 0);
    char first[64];
    snprintf(first, sizeof(first), "00000000-%08x : System RAM\n", (unsigned)(memblock_dram_end() - 1));
    KT_EXPECT(!strncmp(buf, first, strlen(first)));
    KT_EXPECT(ktest::proc_test_exists("ioports"));

    KT_EXPECT_EQ(page_is_ram(0), 1);
    KT_EXPECT_EQ(page_is_ram(PFN_DOWN(memblock_dram_end())), 0);
    KT_EXPECT_EQ(page_is_ram(PFN_DOWN(0xe0000000u)), 0);
}

KTEST(resource, claims_of_the_soc_range_conflict_and_release)
{
    resource_node *a = __request_region(&iomem_resource, 0xe00e0000u, 0x1000, "guts-test", 0);
    KT_EXPECT(a != nullptr);
    KT_EXPECT(__request_region(&iomem_resource, 0xe00e0800u, 0x10, "again", 0) == nullptr);
    KT_SCRATCH(char, buf, [4096]);
    KT_EXPECT(ktest::proc_test_read("iomem", buf, sizeof(buf)) > 0);
    KT_EXPECT(strstr(buf, "e00e0000-e00e0fff : guts-test\n") != nullptr);
    __release_region(&iomem_resource, 0xe00e0000u, 0x1000);
    KT_EXPECT(ktest::proc_test_read("iomem", buf, sizeof(buf)) > 0);
    KT_EXPECT(strstr(buf, "guts-test") == nullptr);
}

// A claim's record goes back to the size class its allocation took it
// from, whether the claim is released or refused: the next allocation of
// that size comes from the same CPU slab's free list, the record first.
KTEST(resource, released_and_refused_claims_give_their_record_back)
{
    resource_node win = {0x10000000, 0x1fffffff, "win", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; i++) {
        resource_node *r = __request_region(&win, 0x10100000, 0x100, "b", 0);
        KT_EXPECT(r != nullptr);
        if (!r)
            return;
        __release_region(&win, 0x10100000, 0x100);
        KT_EXPECT(win.child == nullptr);
        void *again = kmalloc(sizeof(resource_node), GFP_KERNEL);
        KT_EXPECT(again == r);
        kfree(again);
    }
    resource_node *held = __request_region(&win, 0x10100000, 0x100, "held", 0);
    void *next = kmalloc(sizeof(resource_node), GFP_KERNEL);
    KT_EXPECT(held != nullptr && next != nullptr);
    if (!held || !next)
        return;
    kfree(next);
    KT_EXPECT(__request_region(&win, 0x10100080, 0x10, "again", 0) == nullptr);
    void *after = kmalloc(sizeof(resource_node), GFP_KERNEL);
    KT_EXPECT(after == next);
    kfree(after);
    __release_region(&win, 0x10100000, 0x100);
    KT_EXPECT(win.child == nullptr);
}

namespace {
unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// One claim and its release, out of line so that a trace of one call holds
// what a pass of the timed loop holds.
noinline bool kt_claim_and_release(resource_node *win)
{
    resource_node *r = __request_region(win, 0x10100000, 0x100, "b", 0);
    __release_region(win, 0x10100000, 0x100);
    return r != nullptr;
}
} // namespace

// Guest instructions per claim and release of a region that follows ten
// siblings: the time base runs at 400 MHz and, with -icount shift=0, one
// instruction takes 1 ns.
KTEST(resource, bench_claim_beside_ten_siblings)
{
    const unsigned N = 2000;
    resource_node win = {0x10000000, 0x1fffffff, "bench", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource_node sib[10];
    for (unsigned i = 0; i < 10; i++) {
        sib[i] = {0x10000000 + i * 0x1000, 0x10000fff + i * 0x1000, "sib", IORESOURCE_MEM | IORESOURCE_BUSY,
                  0, nullptr, nullptr, nullptr};
        KT_EXPECT_EQ(request_resource(&win, &sib[i]), 0);
    }
    if (__request_region(&win, 0x10100000, 0x100, "warm", 0))
        __release_region(&win, 0x10100000, 0x100);
    unsigned claimed = 0;
    unsigned long t0 = tb();
    for (unsigned i = 0; i < N; i++)
        claimed += kt_claim_and_release(&win);
    unsigned long t = tb() - t0;
    KT_EXPECT_EQ(claimed, N);
    // The same walks with a record of the caller's: what the record's
    // allocation and freeing add.
    resource_node own = {0x10100000, 0x101000ff, "own", IORESOURCE_MEM | IORESOURCE_BUSY, 0,
                         nullptr, nullptr, nullptr};
    t0 = tb();
    for (unsigned i = 0; i < N; i++) {
        KT_EXPECT_EQ(request_resource(&win, &own), 0);
        release_resource(&own);
    }
    unsigned long w = tb() - t0;
    printk("bench: resource: __request_region+__release_region beside ten siblings %lu instructions, "
           "request_resource+release_resource %lu\n",
           t * 5 / 2 / N, w * 5 / 2 / N);
    KT_EXPECT(t > 0 && w > 0);
    KT_EXPECT(win.child == &sib[0] && sib[9].sibling == nullptr);
}
