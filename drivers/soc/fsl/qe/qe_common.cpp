// The multi-user RAM: a byte-granular pool whose addresses are offsets
// plus GENPOOL_OFFSET, so that offset 0 is a block and not a failure. Each
// block's size is kept in a record so that a free needs only its offset.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/errno.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_fdt.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>

// Sets the RAM up once from the device tree, then hands out zeroed blocks as offsets and converts
// between offset, CPU pointer and bus address. cpm_muram_setup has to succeed first: until then
// muram_pool is null and an allocation returns -ENOMEM. Both allocators run cpm_muram_alloc_common
// under cpm_muram_lock and differ in the fit function they pass to the pool. cpm_muram_free takes
// the same lock, which keeps the pool and muram_block_list in step.
constinit gen_pool *muram_pool = nullptr;
constinit phys_addr_t muram_pbase = 0;
constinit u8 *muram_vbase = nullptr;
constinit LIST_HEAD(muram_block_list);
static constinit DEFINE_SPINLOCK(cpm_muram_lock);

// muram_pbase is written last and so doubles as the mark of a finished set-up: a later call
// returns 0 at once, while a failed one leaves it 0 and can be tried again.
int cpm_muram_setup()
{
    if (muram_pbase)
        return 0;
    of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-muram-data");
    if (!np)
        np = of_find_node_by_name(nullptr, "data-only");
    if (!np) {
        pr_err("Cannot find CPM muram data node");
        return -ENODEV;
    }
    // Order 0 makes one bit of the pool's map stand for one byte.
    muram_pool = gen_pool_create(0, -1);
    if (!muram_pool) {
        pr_err("Cannot allocate memory pool for CPM/QE muram");
        return -ENOMEM;
    }
    __be32 zero[OF_MAX_ADDR_CELLS] = {};
    u64 base = of_translate_address(np, zero);
    if (base == fdt_bad_address) {
        pr_err("Cannot translate zero through CPM muram node");
        gen_pool_destroy(muram_pool);
        muram_pool = nullptr;
        return -ENODEV;
    }
    phys_addr_t pbase = (phys_addr_t)base;
    phys_addr_t max = 0;
    resource_node r = {};
    for (int i = 0; !of_address_to_resource(np, i, &r); i++) {
        // Resource ends are inclusive, hence the + 1: a range from pbase + 0x1000 to pbase +
        // 0x1fff adds 0x1000 bytes at offset 0x1000.
        int ret = gen_pool_add(muram_pool, r.start - pbase + GENPOOL_OFFSET, r.end - r.start + 1, -1);
        if (ret) {
            pr_err("QE: couldn't add muram to pool!\n");
            gen_pool_destroy(muram_pool);
            muram_pool = nullptr;
            return ret;
        }
        if (r.end > max)
            max = r.end;
    }
    muram_vbase = static_cast<u8 *>(ioremap(pbase, max - pbase + 1));
    if (!muram_vbase) {
        pr_err("Cannot map QE muram");
        gen_pool_destroy(muram_pool);
        muram_pool = nullptr;
        return -ENOMEM;
    }
    muram_pbase = pbase;
    return 0;
}

// The engines see the RAM through the bus: clear it with device accesses.
static void muram_zero(u8 *p, unsigned long size)
{
    // Words are written only at aligned addresses. With p two bytes past a word boundary and size
    // 7, this writes two single bytes, one word and a last single byte.
    unsigned long i = 0;
    for (; i < size && (reinterpret_cast<uintptr_t>(p + i) & 3); i++)
        iowrite8(0, p + i);
    for (; i + 4 <= size; i += 4)
        iowrite32be(0, p + i);
    for (; i < size; i++)
        iowrite8(0, p + i);
}

static s32 cpm_muram_alloc_common(unsigned long size, gen_pool_algo algo, void *data)
{
    if (!muram_pool)
        return -ENOMEM;
    // The record comes before the block, so a failure here leaves nothing to hand back to the
    // pool. GFP_ATOMIC is needed because the callers hold a spinlock with interrupts off.
    auto *entry = static_cast<muram_block *>(kmalloc(sizeof(muram_block), GFP_ATOMIC));
    if (!entry)
        return -ENOMEM;
    unsigned long start = gen_pool_alloc_algo(muram_pool, size, algo, data);
    if (!start) {
        kfree(entry);
        return -ENOMEM;
    }
    s32 offset = (s32)(start - GENPOOL_OFFSET);
    muram_zero(muram_vbase + offset, size);
    entry->start = offset;
    entry->size = size;
    list_add(&entry->head, &muram_block_list);
    return offset;
}

s32 cpm_muram_alloc(unsigned long size, unsigned long align)
{
    gen_pool_align_data data = {.align = (s32)align};
    spin_lock_irqsave_guard guard(&cpm_muram_lock);
    return cpm_muram_alloc_common(size, gen_pool_first_fit_align, &data);
}

// Exactly the pool address in data, in whichever chunk holds it.
static unsigned long muram_fixed_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                     void *data, gen_pool *pool, unsigned long start_addr)
{
    unsigned long want = *static_cast<unsigned long *>(data);
    // The wanted address lies below this chunk. A fit function reports "no room" by returning
    // size, and the pool then tries its next chunk.
    if (want < start_addr)
        return size;
    gen_pool_fixed_data fixed = {.offset = (u32)(want - start_addr)};
    return gen_pool_fixed_alloc(map, size, start, nr, &fixed, pool, start_addr);
}

s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size)
{
    unsigned long want = offset + GENPOOL_OFFSET;
    spin_lock_irqsave_guard guard(&cpm_muram_lock);
    return cpm_muram_alloc_common(size, muram_fixed_fit, &want);
}

void cpm_muram_free(s32 offset)
{
    if (offset < 0)
        return;
    spin_lock_irqsave_guard guard(&cpm_muram_lock);
    muram_block *tmp;
    list_for_each_entry(tmp, &muram_block_list, head) {
        if (tmp->start == offset) {
            // The size is copied out before the record is freed, and the return below keeps the
            // loop from following a link in freed memory.
            unsigned long size = tmp->size;
            list_del(&tmp->head);
            kfree(tmp);
            gen_pool_free(muram_pool, (unsigned long)offset + GENPOOL_OFFSET, size);
            return;
        }
    }
    // An offset never handed out: nothing in the pool is touched.
}

void *cpm_muram_addr(unsigned long offset) { return muram_vbase + offset; }

unsigned long cpm_muram_offset(const void *addr)
{
    return (unsigned long)(static_cast<const u8 *>(addr) - muram_vbase);
}

dma_addr_t cpm_muram_dma(void *addr)
{
    return (dma_addr_t)(muram_pbase + (static_cast<u8 *>(addr) - muram_vbase));
}
