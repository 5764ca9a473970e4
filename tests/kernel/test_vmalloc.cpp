// vmalloc and vmap on the machine: memory written and read back through
// kernel page-table mappings (the TLB-miss handler walks kernel_pg_dir),
// with the range trees checked after every step.
#include <morvu/ktest.h>
#include "ktest_wq.h"
#include "ktest_assert.h"
#include <morvu/vmalloc.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/err.h>
#include <morvu/preempt.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include "../../mm/vmalloc_internal.h"

namespace {

constexpr unsigned long PG = 4096;

void fill(ktest_ctx *kt, void *p, unsigned long size, u32 seed)
{
    auto *w = static_cast<u32 *>(p);
    for (unsigned long i = 0; i < size / 4; i += 256)
        w[i] = seed ^ (u32)i;
    w[size / 4 - 1] = ~seed;
    for (unsigned long i = 0; i < size / 4; i += 256)
        if (w[i] != (seed ^ (u32)i)) {
            KT_EXPECT_EQ(w[i], seed ^ (u32)i);
            return;
        }
    KT_EXPECT_EQ(w[size / 4 - 1], ~seed);
}

bool listed(const char *text)
{
    static char buf[8192];
    seq_file m{buf, sizeof(buf), 0};
    buf[0] = 0;
    loff_t pos = 0;
    // Through the table the /proc file uses.
    const seq_operations *op = &vmalloc_info_ops;
    void *v = op->start(&m, &pos);
    for (; v; v = op->next(&m, v, &pos))
        op->show(&m, v);
    op->stop(&m, v);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
    return strstr(buf, text) != nullptr;
}

} // namespace

KTEST(vmalloc, one_page_and_one_megabyte_read_back_with_guard_pages)
{
    const unsigned long sizes[] = {PG, 1ul << 20};
    for (unsigned long size : sizes) {
        void *p = vmalloc(size);
        KT_EXPECT(p != nullptr);
        if (!p)
            continue;
        KT_EXPECT(is_vmalloc_addr(p));
        KT_EXPECT(vmap_area_trees_check());
        fill(kt, p, size, 0x5a5a0000u + (u32)size);
        // Each page is its own page of RAM; the page after the area is the
        // unmapped guard.
        vm_area *a = vm_area_find_by_addr(p);
        KT_EXPECT(a && a->page_count == size / PG);
        KT_EXPECT(vmalloc_to_page(static_cast<char *>(p) + size - PG) == a->pages[size / PG - 1]);
        KT_EXPECT(vmalloc_to_page(static_cast<char *>(p) + size) == nullptr);
        KT_EXPECT_EQ(*static_cast<u32 *>(page_address(a->pages[0])), 0x5a5a0000u + (u32)size);
        vfree(p);
        KT_EXPECT(vmalloc_to_page(p) == nullptr);
        KT_EXPECT(vmap_area_trees_check());
    }
}

KTEST(vmalloc, zeroed_memory_comes_back_zero_over_pages_that_held_data)
{
    // Pages just freed with data in them come back cleared. 256 pages: their
    // array is kmalloc memory (the next case needs the other kind).
    const unsigned long size = 256 * PG;
    auto *used = static_cast<u8 *>(vmalloc(size));
    KT_ASSERT(used != nullptr);
    memset(used, 0xa5, size);
    vfree(used);
    auto *p = static_cast<u8 *>(vzalloc(size));
    KT_ASSERT(p != nullptr);
    vm_area *a = vm_area_find_by_addr(p);
    KT_EXPECT(a && !is_vmalloc_addr(a->pages));
    bool zero = true;
    for (unsigned long i = 0; i < size; i += 61)
        zero = zero && p[i] == 0;
    KT_EXPECT(zero);
    KT_EXPECT_EQ(p[size - 1], 0u);
    fill(kt, p, size, 0x0badcafe);
    long total = vmalloc_pages_total;
    vfree(p);
    KT_EXPECT_EQ(vmalloc_pages_total, total - 256);
    KT_EXPECT(vmap_area_trees_check());
}

// More than 1024 pages is the least that needs a page array of more than
// a page (4-byte entries), whatever the machine's size: the array is then
// vmalloc memory itself. 1,027 pages in all: a 20 MB machine beside the
// test image never has more than about 940 free.
KTEST(vmalloc, a_page_array_of_more_than_a_page_is_vmalloc_memory_and_goes_with_the_area)
{
    const unsigned long size = 1025 * PG;
    auto *p = static_cast<u8 *>(vzalloc(size));
    KT_ASSERT(p != nullptr);
    vm_area *a = vm_area_find_by_addr(p);
    KT_ASSERT(a != nullptr);
    KT_EXPECT(is_vmalloc_addr(a->pages));
    KT_EXPECT(listed(" pages=1025 vmalloc vpages\n"));
    KT_EXPECT(a->pages[1024] == vmalloc_to_page(p + 1024 * PG));
    bool zero = true;
    for (unsigned long i = 0; i < size; i += 61)
        zero = zero && p[i] == 0;
    KT_EXPECT(zero);
    fill(kt, p, size, 0x0badcafe);
    long total = vmalloc_pages_total;
    vfree(p);
    // The array's own pages go too.
    KT_EXPECT_EQ(vmalloc_pages_total, total - 1025 - 2);
    KT_EXPECT(vmap_area_trees_check());
}

KTEST(vmalloc, a_window_that_fits_only_after_the_purge)
{
    vmap_area *va = alloc_vmap_area(16 * PG, PG, vmalloc_base(), vmalloc_limit(), GFP_KERNEL);
    KT_EXPECT(!IS_ERR(va));
    if (IS_ERR(va))
        return;
    unsigned long s = va->start, e = va->end;
    vmap_area_free_lazily(va);
    KT_EXPECT(vmap_lazy_pages >= 16);
    // 15 pages plus the guard need the whole window, which is still pending.
    void *p = vmalloc_node_range_core(15 * PG, 1, s, e, GFP_KERNEL, VMALLOC_PROT, 0, NUMA_NO_NODE, nullptr);
    KT_EXPECT_EQ((unsigned long)p, s);
    KT_EXPECT_EQ(vmap_lazy_pages, 0l);
    KT_EXPECT(vmap_area_trees_check());
    if (p) {
        fill(kt, p, 15 * PG, 0x12345678);
        vfree(p);
    }
    KT_EXPECT(vmap_area_trees_check());
}

KTEST(vmalloc, vmap_of_scattered_pages_reads_back_the_same_bytes)
{
    page *pg[4];
    for (auto &p : pg)
        p = alloc_page(GFP_KERNEL);
    for (auto &p : pg)
        KT_EXPECT(p != nullptr);
    if (!pg[0] || !pg[1] || !pg[2] || !pg[3])
        return;
    page *order[4] = {pg[3], pg[1], pg[0], pg[2]};
    for (unsigned i = 0; i < 4; i++)
        memset(page_address(order[i]), 0x10 + (int)i, PG);
    auto *v = static_cast<u8 *>(vmap(order, 4, AREA_VMAP, VMALLOC_PROT));
    KT_EXPECT(v != nullptr);
    KT_EXPECT(vmap_area_trees_check());
    if (v) {
        for (unsigned i = 0; i < 4; i++) {
            KT_EXPECT_EQ(v[i * PG], 0x10u + i);
            KT_EXPECT_EQ(v[i * PG + PG - 1], 0x10u + i);
        }
        // And the other way: a store through the mapping lands in the page.
        v[2 * PG + 7] = 0xee;
        KT_EXPECT_EQ(static_cast<u8 *>(page_address(pg[0]))[7], 0xeeu);
        KT_EXPECT(listed(" vmap\n"));
        vunmap(v);
        KT_EXPECT(vmalloc_to_page(v) == nullptr);
    }
    // vm_map_ram: a block for a few pages.
    auto *r = static_cast<u8 *>(vm_map_ram(order, 4, NUMA_NO_NODE));
    KT_EXPECT(r != nullptr);
    if (r) {
        KT_EXPECT_EQ(r[3 * PG + 5], 0x13u);
        vm_unmap_ram(r, 4);
    }
    for (auto &p : pg)
        __free_page(p);
    KT_EXPECT(vmap_area_trees_check());
}

KTEST(vmalloc, vfree_in_interrupt_context_waits_for_the_work_item)
{
    void *p = vmalloc(2 * PG);
    KT_EXPECT(p != nullptr);
    if (!p)
        return;
    __preempt_count += HARDIRQ_OFFSET;
    vfree(p);
    __preempt_count -= HARDIRQ_OFFSET;
    KT_EXPECT(vm_area_find_by_addr(p) != nullptr);
    ktest::wq_flush();
    KT_EXPECT(vm_area_find_by_addr(p) == nullptr);
    KT_EXPECT(vmalloc_to_page(p) == nullptr);
    KT_EXPECT(vmap_area_trees_check());
}
