// Virtually contiguous memory for the host tests of vmalloc's users: whole
// page blocks from the fixture, remembered in a small table so that
// is_vmalloc_addr can tell them apart. The real vmalloc is built beside it
// under other names (host_names_vmalloc.h); its reset hook is here too.
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include "../../../mm/vmalloc_internal.h"
#include "seam_vmalloc.h"
#include "seam.h"

namespace {
struct vm_block {
    unsigned long addr;
    unsigned int order;
};
vm_block blocks[32];
} // namespace

void *__vmalloc(unsigned long size, gfp_t gfp)
{
    if (!size || size > (PAGE_SIZE << 10))
        return nullptr;
    // Without a page fixture (no memory map) it serves as plain vmalloc does.
    if (!mem_map)
        return __kmalloc(size, gfp);
    unsigned int order = get_order(size);
    irq_save_guard guard;
    for (auto &b : blocks) {
        if (b.addr)
            continue;
        b.addr = __get_free_pages(gfp, order);
        if (!b.addr)
            return nullptr;
        b.order = order;
        return reinterpret_cast<void *>(b.addr);
    }
    return nullptr;
}

void *vmalloc_node_sized(unsigned long size, unsigned long, gfp_t gfp, int, const void *)
{
    return __vmalloc(size, gfp);
}

// Plain vmalloc serves code that runs without a page fixture (the flash
// file systems' compressors); its callers free with kvfree, which hands
// what is not in the table above to kfree.
void *vmalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL); }

void *vzalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_ZERO); }

bool is_vmalloc_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    for (auto &b : blocks)
        if (b.addr && a >= b.addr && a - b.addr < (PAGE_SIZE << b.order))
            return true;
    return false;
}

void vfree(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    if (!a)
        return;
    irq_save_guard guard;
    for (auto &b : blocks) {
        if (b.addr == a) {
            free_pages(b.addr, b.order);
            b.addr = 0;
            return;
        }
    }
}

// The real vmalloc's page arrays: its own vfree or the size classes.
bool hvm_is_vmalloc_addr(const void *addr);
void hvm_vfree(const void *addr);
void hvm_kvfree(const void *p)
{
    if (hvm_is_vmalloc_addr(p))
        hvm_vfree(p);
    else
        kfree(p);
}

extern long vmalloc_pages_total;

void vmalloc_space_reset_for_test()
{
    seam_rcu_quiescent();
    if (vmap_area_cache) {
        list_head *lists[] = {&vmap_busy_list, &vmap_free_list};
        for (list_head *head : lists) {
            while (!list_empty(head)) {
                vmap_area *va = list_first_entry(head, vmap_area, list_link);
                list_del(&va->list_link);
                if (head == &vmap_busy_list && va->area)
                    kfree(va->area);
                kmem_cache_free(vmap_area_cache, va);
            }
        }
        llist_link *n = llist_del_all(&vmap_purge_pending);
        while (n) {
            llist_link *next = n->next;
            kmem_cache_free(vmap_area_cache, llist_entry(n, vmap_area, purge_link));
            n = next;
        }
        if (vmap_spare_area)
            kmem_cache_free(vmap_area_cache, vmap_spare_area);
        unsigned long idx;
        void *vb;
        xa_for_each_range(&vmap_block_index, idx, vb, 0, ~0ul)
            kfree(vb);
        xa_destroy(&vmap_block_index);
        kmem_cache_destroy(vmap_area_cache);
    }
    vmap_area_cache = nullptr;
    vmap_spare_area = nullptr;
    vmap_busy_tree = rb_root{nullptr};
    vmap_free_tree = rb_root{nullptr};
    INIT_LIST_HEAD(&vmap_busy_list);
    INIT_LIST_HEAD(&vmap_free_list);
    INIT_LIST_HEAD(&vmap_block_cpu_list);
    init_llist_head(&vmap_purge_pending);
    vmap_lazy_pages = 0;
    vmap_ready = false;
    vm_area_early_list = nullptr;
    vmalloc_pages_total = 0;
    memset(kernel_pg_dir, 0, sizeof(kernel_pg_dir));
    seam_tlb_flush_clear();
    seam_fail_pte_tables_after(-1);
}
