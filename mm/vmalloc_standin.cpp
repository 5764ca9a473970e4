// Virtually contiguous allocation until vmalloc exists: whole page blocks,
// remembered in a small table so that is_vmalloc_addr can tell them apart.
#include <morvu/page_alloc.h>
#include <morvu/vmalloc_standin.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>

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
    unsigned int order = get_order(size);
    irq_save_guard guard;
    for (auto &b : blocks) {
        if (b.addr)
            continue;
        b.addr = __get_free_pages(gfp, order);
        b.order = order;
        return reinterpret_cast<void *>(b.addr);
    }
    return nullptr;
}

void *vmalloc_node_sized(unsigned long size, unsigned long, gfp_t gfp, int, const void *)
{
    return __vmalloc(size, gfp);
}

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
