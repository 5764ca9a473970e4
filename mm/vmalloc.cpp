// vmalloc and vmap: reserved ranges of the kernel virtual space filled with
// single pages or given page arrays through the kernel page tables, freed
// lazily, and the /proc/vmallocinfo listing.
#include "vmalloc_internal.h"
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/preempt.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/workqueue.h>
#include <morvu/task_mm.h>

long vmalloc_pages_total;

namespace {

constexpr u32 PTE_PRESENT = 0x1;
constexpr unsigned long PGDIR_SIZE = 1ul << 22;

inline unsigned long pgd_index(unsigned long a) { return (a >> 22) & 1023; }
inline unsigned long pte_index(unsigned long a) { return (a >> 12) & 1023; }

// End of the 4 MB region holding a, or end when that comes first.
inline unsigned long region_end(unsigned long a, unsigned long end)
{
    unsigned long next = (a & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE;
    return next - 1 < end - 1 ? next : end;
}

// The page table behind a, created when asked and missing.
u32 *pte_table(unsigned long a, bool create)
{
    unsigned long *pgd = &kernel_pg_dir[pgd_index(a)];
    if (!*pgd && create) {
        // Kernel tables belong to no user address space.
        void *t = pte_table_alloc_page(nullptr, true);
        if (!t)
            return nullptr;
        *pgd = (unsigned long)t;
    }
    return reinterpret_cast<u32 *>(*pgd);
}

unsigned long usable_size(const vm_area *area)
{
    return (area->flags & AREA_GUARDLESS) ? area->size : area->size - PAGE_SIZE;
}

struct deferred_free {
    llist list;
    work_item work;
};
constinit deferred_free vfree_deferred_list = {};

void vm_area_release(const void *addr, bool free_pages);

void deferred_free_work(work_item *)
{
    llist_link *t = llist_del_all(&vfree_deferred_list.list);
    while (t) {
        llist_link *next = t->next;
        vm_area_release(t, true);
        t = next;
    }
}

// The freed memory itself carries the list link until the work item runs.
void vfree_defer(const void *addr)
{
    if (llist_add(static_cast<llist_link *>(const_cast<void *>(addr)), &vfree_deferred_list.list))
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &vfree_deferred_list.work);
}

void vm_area_release(const void *addr, bool free_pages)
{
    if (!addr)
        return;
    if (WARN((unsigned long)addr & (PAGE_SIZE - 1), "Trying to vfree() bad address (%p)\n", addr))
        return;
    vm_area *area = vm_area_detach(addr);
    if (!area) {
        WARN(true, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    if (area->flags & AREA_RESET_DIRECT) {
        unsigned long start = ~0ul, end = 0;
        if (free_pages) {
            for (unsigned int i = 0; i < area->page_count; i++) {
                unsigned long a = (unsigned long)page_address(area->pages[i]);
                start = min(start, a);
                end = max(end, a + PAGE_SIZE);
            }
        }
        vmap_unmap_aliases_range(start, end, free_pages && area->page_count);
    }
    if (free_pages) {
        for (unsigned int i = 0; i < area->page_count; i++) {
            BUG_ON(!area->pages[i]);
            __free_pages(area->pages[i], 0);
        }
        __atomic_sub_fetch(&vmalloc_pages_total, (long)area->page_count, __ATOMIC_RELAXED);
        kvfree(area->pages);
    }
    kfree(area);
}

void *vmalloc_area_fill(vm_area *area, gfp_t gfp, u32 prot, int node)
{
    gfp_t nested = (gfp & GFP_RECLAIM_BITS) | __GFP_ZERO;
    unsigned long usable = usable_size(area);
    unsigned int n = (unsigned int)(usable >> PAGE_SHIFT);
    unsigned long array_size = (unsigned long)n * sizeof(page *);
    page **pages;
    if (array_size > PAGE_SIZE)
        pages = static_cast<page **>(vmalloc_node_sized(array_size, 1, nested, node, area->caller));
    else
        pages = static_cast<page **>(__kmalloc(array_size, nested));
    if (!pages) {
        free_vm_area(area);
        return nullptr;
    }
    area->pages = pages;
    area->page_count = n;

    gfp_t page_gfp = gfp | __GFP_NOWARN;
    if (!(gfp & (GFP_DMA | GFP_DMA32)))
        page_gfp |= __GFP_HIGHMEM;
    for (unsigned int i = 0; i < n; i++) {
        page *p = __alloc_pages_nodemask(page_gfp, 0, node < 0 ? 0 : node, nullptr);
        if (!p) {
            area->page_count = i;
            break;
        }
        pages[i] = p;
        if (gfpflags_allow_blocking(gfp))
            cond_resched();
    }
    // Counted even when short, so the release below balances it.
    __atomic_add_fetch(&vmalloc_pages_total, (long)area->page_count, __ATOMIC_RELAXED);
    if (area->page_count == n && vmap_pages_map((unsigned long)area->addr, usable, prot, pages) == 0)
        return area->addr;

    warn_alloc(gfp, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
               (long)area->page_count * (long)PAGE_SIZE, (long)area->size);
    vm_area_release(area->addr, true);
    return nullptr;
}

} // namespace

void vfree_deferred_init()
{
    init_llist_head(&vfree_deferred_list.list);
    INIT_WORK(&vfree_deferred_list.work, deferred_free_work);
}

int vmap_pages_map(unsigned long addr, unsigned long size, u32 prot, page **pages)
{
    unsigned long end = addr + size;
    BUG_ON(addr >= end);
    unsigned long i = 0;
    for (unsigned long a = addr; a < end;) {
        u32 *table = pte_table(a, true);
        if (!table)
            return -ENOMEM;
        for (unsigned long next = region_end(a, end); a < next; a += PAGE_SIZE, i++) {
            u32 *pte = &table[pte_index(a)];
            if (WARN_ON(*pte) || WARN_ON(!pages[i]))
                return -ENOMEM;
            *pte = (u32)(page_to_pfn(pages[i]) << PAGE_SHIFT) | prot;
        }
    }
    return 0;
}

void kernel_range_unmap(unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;
    BUG_ON(addr >= end);
    for (unsigned long a = addr; a < end;) {
        unsigned long next = region_end(a, end);
        unsigned long *pgd = &kernel_pg_dir[pgd_index(a)];
        if (*pgd & 0xfff) {
            *pgd = 0; // a bad directory entry: nothing behind it is trusted
        } else if (*pgd) {
            u32 *table = reinterpret_cast<u32 *>(*pgd);
            for (unsigned long b = a; b < next; b += PAGE_SIZE) {
                u32 old = table[pte_index(b)];
                table[pte_index(b)] = 0;
                WARN_ON(old && !(old & PTE_PRESENT));
            }
        }
        a = next;
    }
}

void kernel_range_unmap_flush(unsigned long addr, unsigned long size)
{
    kernel_range_unmap(addr, size);
    flush_tlb_kernel_range(addr, addr + size);
}

int ioremap_map_range(unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot)
{
    BUG_ON(addr >= end);
    for (unsigned long a = addr; a < end;) {
        u32 *table = pte_table(a, true);
        if (!table)
            return -ENOMEM;
        for (unsigned long next = region_end(a, end); a < next; a += PAGE_SIZE) {
            u32 *pte = &table[pte_index(a)];
            BUG_ON(*pte);
            *pte = ((u32)(phys + (a - addr)) & PAGE_MASK) | prot;
        }
    }
    return 0;
}

vm_area *vm_area_reserve_node(unsigned long size, unsigned long align, unsigned long flags,
                              unsigned long start, unsigned long end, gfp_t gfp, const void *caller)
{
    BUG_ON(in_interrupt());
    size = PAGE_ALIGN(size);
    if (!size)
        return nullptr;
    if (flags & AREA_IOREMAP) {
        int bits = (int)(sizeof(long) * 8) - __builtin_clzl(size - 1);
        align = 1ul << clamp(bits, 12, 19);
    }
    auto *area = static_cast<vm_area *>(kzalloc(sizeof(vm_area), gfp & GFP_RECLAIM_BITS));
    if (!area)
        return nullptr;
    if (!(flags & AREA_GUARDLESS))
        size += PAGE_SIZE;
    vmap_area *va = alloc_vmap_area(size, align, start, end, gfp);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    area->flags = flags;
    area->addr = reinterpret_cast<void *>(va->start);
    area->size = va->end - va->start;
    area->caller = caller;
    va->area = area;
    return area;
}

vm_area *vm_area_reserve_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void *caller)
{
    return vm_area_reserve_node(size, 1, flags, start, end, GFP_KERNEL, caller);
}

vm_area *vm_area_reserve_range(unsigned long size, unsigned long flags)
{
    return vm_area_reserve_node(size, 1, flags, vmalloc_base(), vmalloc_limit(), GFP_KERNEL,
                                __builtin_return_address(0));
}

vm_area *vm_area_detach(const void *addr)
{
    vmap_area *va = vmap_area_find((unsigned long)addr);
    if (!va || va->start != (unsigned long)addr || !va->area)
        return nullptr;
    vm_area *area = va->area;
    va->area = nullptr;
    kernel_range_unmap(va->start, va->end - va->start);
    vmap_area_free_lazily(va);
    return area;
}

void free_vm_area(vm_area *area)
{
    vm_area *ret = vm_area_detach(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

void *vmalloc_node_range_core(unsigned long size, unsigned long align, unsigned long start,
                              unsigned long end, gfp_t gfp, u32 prot, unsigned long area_flags,
                              int node, const void *caller)
{
    unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
    if (pages && pages <= _totalram_pages) {
        vm_area *area = vm_area_reserve_node(size, align, AREA_VMALLOC | AREA_PARTIAL | area_flags,
                                             start, end, gfp, caller);
        if (area) {
            void *addr = vmalloc_area_fill(area, gfp, prot, node);
            if (addr)
                area->flags &= ~AREA_PARTIAL;
            return addr;
        }
    }
    warn_alloc(gfp, nullptr, "vmalloc: allocation failure: %lu bytes", size);
    return nullptr;
}

#define VMALLOC_WHOLE(size, gfp, align, flags, node)                                              \
    vmalloc_node_range_core(size, align, vmalloc_base(), vmalloc_limit(), gfp, VMALLOC_PROT, flags, \
                            node, __builtin_return_address(0))

void *vmalloc(unsigned long size) { return VMALLOC_WHOLE(size, GFP_KERNEL, 1, 0, NUMA_NO_NODE); }
void *vzalloc(unsigned long size) { return VMALLOC_WHOLE(size, GFP_KERNEL | __GFP_ZERO, 1, 0, NUMA_NO_NODE); }
void *vmalloc_user(unsigned long size)
{
    return VMALLOC_WHOLE(size, GFP_KERNEL | __GFP_ZERO, PAGE_SIZE, AREA_USER, NUMA_NO_NODE);
}
void *vmalloc_32(unsigned long size) { return VMALLOC_WHOLE(size, GFP_KERNEL | GFP_DMA32, 1, 0, NUMA_NO_NODE); }
void *vmalloc_32_user(unsigned long size)
{
    return VMALLOC_WHOLE(size, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, PAGE_SIZE, AREA_USER, NUMA_NO_NODE);
}
void *__vmalloc(unsigned long size, gfp_t gfp) { return VMALLOC_WHOLE(size, gfp, 1, 0, NUMA_NO_NODE); }
void *vmalloc_node(unsigned long size, int node) { return VMALLOC_WHOLE(size, GFP_KERNEL, 1, 0, node); }
void *vzalloc_node(unsigned long size, int node)
{
    return VMALLOC_WHOLE(size, GFP_KERNEL | __GFP_ZERO, 1, 0, node);
}
void *vmalloc_node_sized(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
    return vmalloc_node_range_core(size, align, vmalloc_base(), vmalloc_limit(), gfp, VMALLOC_PROT, 0,
                                   node, caller);
}

void vfree(const void *addr)
{
    if (!addr)
        return;
    if (in_interrupt()) {
        vfree_defer(addr);
        return;
    }
    vm_area_release(addr, true);
}

void vfree_deferred(const void *addr)
{
    if (addr)
        vfree_defer(addr);
}

void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    vm_area_release(addr, false);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot)
{
    if (count > _totalram_pages)
        return nullptr;
    vm_area *area = vm_area_reserve_node((unsigned long)count << PAGE_SHIFT, 1, flags, vmalloc_base(),
                                         vmalloc_limit(), GFP_KERNEL, __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (vmap_pages_map((unsigned long)area->addr, (unsigned long)count << PAGE_SHIFT, prot, pages) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & AREA_OWNS_PAGE_ARRAY) {
        area->pages = pages;
        area->page_count = count;
        // vfree subtracts them again.
        __atomic_add_fetch(&vmalloc_pages_total, (long)count, __ATOMIC_RELAXED);
    }
    return area->addr;
}

void *vm_map_ram(page **pages, unsigned int count, int)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    if (count > VMAP_MAX_BLOCK_PAGES) {
        vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_base(), vmalloc_limit(), GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->start;
    } else {
        void *p = vmap_block_alloc(size, GFP_KERNEL);
        if (!p)
            return nullptr;
        addr = (unsigned long)p;
    }
    if (vmap_pages_map(addr, size, VMALLOC_PROT, pages) < 0) {
        vm_unmap_ram(reinterpret_cast<void *>(addr), count);
        return nullptr;
    }
    return reinterpret_cast<void *>(addr);
}

void vm_unmap_ram(const void *addr, unsigned int count)
{
    unsigned long a = (unsigned long)addr;
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    BUG_ON(!a);
    BUG_ON(!addr_in_vmalloc_space(a));
    BUG_ON(a & (PAGE_SIZE - 1));
    if (count <= VMAP_MAX_BLOCK_PAGES) {
        vmap_block_free(addr, size);
        return;
    }
    vmap_area *va = vmap_area_find(a);
    BUG_ON(!va);
    kernel_range_unmap(va->start, va->end - va->start);
    vmap_area_free_lazily(va);
}

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long pgoff, unsigned long size)
{
    unsigned long off;
    if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off) || off > 0xfffffffful)
        return -EINVAL;
    unsigned long k = (unsigned long)kaddr;
    if ((uaddr | k) & (PAGE_SIZE - 1))
        return -EINVAL;
    vm_area *area = vm_area_find_by_addr(kaddr);
    if (!area || !(area->flags & (AREA_USER | AREA_DMA_COHERENT)))
        return -EINVAL;
    size = PAGE_ALIGN(size);
    unsigned long end_index;
    if (__builtin_add_overflow(size, off, &end_index) || end_index > usable_size(area))
        return -EINVAL;
    k += off;
    for (; size; size -= PAGE_SIZE, uaddr += PAGE_SIZE, k += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(reinterpret_cast<void *>(k)));
        if (ret)
            return ret;
    }
    vma_mark_fixed_nodump(vma);
    return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *kaddr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, kaddr, pgoff, vma->vm_end - vma->vm_start);
}

page *vmalloc_to_page(const void *addr)
{
    unsigned long a = (unsigned long)addr;
    unsigned long pgd = kernel_pg_dir[pgd_index(a)];
    if (WARN_ON_ONCE(pgd & 0xfff))
        return nullptr;
    if (!pgd)
        return nullptr;
    u32 pte = reinterpret_cast<u32 *>(pgd)[pte_index(a)];
    if (!(pte & PTE_PRESENT))
        return nullptr;
    return pfn_to_page(pte >> PAGE_SHIFT);
}

unsigned long vmalloc_to_pfn(const void *addr)
{
    page *p = vmalloc_to_page(addr);
    return p ? page_to_pfn(p) : 0;
}

void *vmalloc_info_start(seq_file *, loff_t *pos)
{
    mutex_lock(&vmap_purge_mutex);
    loff_t n = *pos;
    for (list_head *l = vmap_busy_list.next; l != &vmap_busy_list; l = l->next)
        if (n-- == 0)
            return l;
    return nullptr;
}

void *vmalloc_info_next(seq_file *, void *v, loff_t *pos)
{
    ++*pos;
    list_head *next = static_cast<list_head *>(v)->next;
    return next == &vmap_busy_list ? nullptr : next;
}

void vmalloc_info_stop(seq_file *, void *) { mutex_unlock(&vmap_purge_mutex); }

int vmalloc_info_show(seq_file *m, void *v)
{
    auto *l = static_cast<list_head *>(v);
    vmap_area *va = list_entry(l, vmap_area, list_link);
    vm_area *a = va->area;
    if (!a) {
        seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", reinterpret_cast<void *>(va->start),
                reinterpret_cast<void *>(va->end), (long)(va->end - va->start));
        return 0;
    }
    seq_printf(m, "0x%pK-0x%pK %7ld", a->addr, static_cast<char *>(a->addr) + a->size, (long)a->size);
    if (a->caller)
        seq_printf(m, " %pS", a->caller);
    if (a->page_count)
        seq_printf(m, " pages=%d", (int)a->page_count);
    if (a->phys_start) {
        phys_addr_t phys = a->phys_start;
        seq_printf(m, " phys=%pa", &phys);
    }
    static const struct {
        unsigned long flag;
        const char *mark;
    } marks[] = {{AREA_IOREMAP, " ioremap"}, {AREA_VMALLOC, " vmalloc"}, {AREA_VMAP, " vmap"},
                 {AREA_USER, " user"},       {AREA_DMA_COHERENT, " dma-coherent"}};
    for (const auto &mk : marks)
        if (a->flags & mk.flag)
            seq_puts(m, mk.mark);
    if (a->pages && is_vmalloc_addr(a->pages))
        seq_puts(m, " vpages");
    seq_putc(m, '\n');
    if (list_is_last(l, &vmap_busy_list)) {
        llist_link *first = READ_ONCE(vmap_purge_pending.first);
        for (vmap_area *p : llist_items(first, &vmap_area::purge_link))
            seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", reinterpret_cast<void *>(p->start),
                    reinterpret_cast<void *>(p->end), (long)(p->end - p->start));
    }
    return 0;
}

constinit const seq_operations vmalloc_info_ops = {
    .start = vmalloc_info_start,
    .stop = vmalloc_info_stop,
    .next = vmalloc_info_next,
    .show = vmalloc_info_show,
};
