// The bounce buffer. Each free slot holds the length of the free run from it
// to the run's end (runs never cross a 128-slot segment), so one read tells
// whether a candidate start has room; the search is next-fit.
#include <morvu/swiotlb.h>
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include "direct.h"

constinit phys_addr_t swiotlb_start = 0;
constinit phys_addr_t swiotlb_end = 0;
constinit unsigned long io_tlb_nslabs = 0;
constinit unsigned long io_tlb_used = 0;
constinit unsigned int swiotlb_next = 0;
constinit u32 *swiotlb_free_runs = nullptr;
constinit phys_addr_t *swiotlb_orig = nullptr;
constinit bool swiotlb_no_memory = false;
constinit u32 swiotlb_max_seg = 0;
constinit int swiotlb_mode = SWIOTLB_NORMAL;
constinit int swiotlb_platform_enable = 0;

namespace {

constinit ratelimit_record full_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit bool sizes_warned = false;

unsigned int min_align_mask(const device *dev) { return dev && dev->dma_parms ? dev->dma_parms->min_align_mask : 0; }

unsigned long boundary_mask(const device *dev) { return dev && dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0; }

size_t array_bytes(unsigned long nslabs) { return PAGE_ALIGN((size_t)nslabs * sizeof(u32)); }

// A run ends at its segment's end and at the buffer's end; the second only
// matters for a count that is not a whole number of segments ("noforce").
u32 initial_run(unsigned long i) { return (u32)min<unsigned long>(IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE), io_tlb_nslabs - i); }

// The first slot of the free run that ends at index, at or after index's
// segment start; index itself when the slot before is reserved or index
// starts a segment. A free slot j of that run holds base + (index - j): base
// is what index holds (its run goes on past it) or 0 (index is reserved). A
// slot any reserved one separates from index holds less, so the test is
// monotone and a binary search finds the run's start without reading each
// slot.
__always_inline unsigned long run_start_before(unsigned long index, u32 base)
{
    unsigned long seg = index - index % IO_TLB_SEGSIZE;
    if (index == seg || swiotlb_free_runs[index - 1] != base + 1)
        return index;
    // Usually all of the segment before index is free.
    if (swiotlb_free_runs[seg] == base + (u32)(index - seg))
        return seg;
    unsigned long no = seg, yes = index - 1;
    while (yes - no > 1) {
        unsigned long mid = no + (yes - no) / 2;
        if (swiotlb_free_runs[mid] == base + (u32)(index - mid))
            yes = mid;
        else
            no = mid;
    }
    return yes;
}

// Slots [from, to) become a free run ending at to, where count more free
// slots follow. Unrolled: this is most of a mapping's bookkeeping.
__always_inline void runs_fill(unsigned long from, unsigned long to, u32 count)
{
    u32 *p = swiotlb_free_runs + from;
    u32 v = count + (u32)(to - from);
    unsigned long n = to - from;
    for (; n >= 8; n -= 8, p += 8, v -= 8) {
        p[0] = v;
        p[1] = v - 1;
        p[2] = v - 2;
        p[3] = v - 3;
        p[4] = v - 4;
        p[5] = v - 5;
        p[6] = v - 6;
        p[7] = v - 7;
    }
    for (; n; n--)
        *p++ = v--;
}

void bounce_copy(phys_addr_t to, phys_addr_t from, size_t size) { memcpy(__va(to), __va(from), size); }

void *early_array(size_t bytes)
{
    void *p = memblock_alloc(bytes, PAGE_SIZE);
    if (!p)
        panic("%s: Failed to allocate %zu bytes align=0x%lx\n", "swiotlb_init_with_tbl", bytes, PAGE_SIZE);
    return p;
}

} // namespace

// "swiotlb=[count][,][force|noforce]"
int swiotlb_early_option(char *value)
{
    if (!value)
        return 0;
    char *p = value;
    if (isdigit(*p)) {
        u64 count = simple_strtoull(p, &p, 0);
        count = round_up(count, (u64)IO_TLB_SEGSIZE);
        // A count too large for the word still fails to reserve, never
        // wraps to a small one.
        io_tlb_nslabs = (unsigned long)min<u64>(count, 0xffffffffull);
    }
    if (*p == ',')
        p++;
    if (!strcmp(p, "force")) {
        swiotlb_mode = SWIOTLB_FORCE;
    } else if (!strcmp(p, "noforce")) {
        swiotlb_mode = SWIOTLB_NO_FORCE;
        io_tlb_nslabs = 1;
    }
    return 0;
}
early_boot_option("swiotlb", swiotlb_early_option);

int swiotlb_init_with_tbl(void *tlb, unsigned long nslabs, int verbose)
{
    swiotlb_start = __pa(tlb);
    swiotlb_end = swiotlb_start + (phys_addr_t)(nslabs << IO_TLB_SHIFT);
    io_tlb_nslabs = nslabs;
    swiotlb_free_runs = static_cast<u32 *>(early_array(array_bytes(nslabs)));
    swiotlb_orig = static_cast<phys_addr_t *>(early_array(array_bytes(nslabs)));
    for (unsigned long i = 0; i < nslabs; i++) {
        swiotlb_free_runs[i] = initial_run(i);
        swiotlb_orig[i] = IO_TLB_INVALID_ADDR;
    }
    swiotlb_next = 0;
    io_tlb_used = 0;
    swiotlb_no_memory = false;
    if (verbose)
        swiotlb_report();
    swiotlb_max_seg = swiotlb_mode == SWIOTLB_FORCE ? 1 : (u32)((nslabs << IO_TLB_SHIFT) & PAGE_MASK);
    return 0;
}

void swiotlb_setup(int verbose)
{
    if (!io_tlb_nslabs)
        io_tlb_nslabs = IO_TLB_DEFAULT_SLABS;
    // The byte count must fit the 32-bit physical space.
    u64 bytes = ((u64)io_tlb_nslabs << IO_TLB_SHIFT);
    bytes = (bytes + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    void *tlb = bytes <= 0xffffffffull ? memblock_alloc_try_nid(
                                             (phys_addr_t)bytes, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE)
                                       : nullptr;
    if (tlb) {
        swiotlb_init_with_tbl(tlb, io_tlb_nslabs, verbose);
        return;
    }
    pr_warn("software IO TLB: Cannot allocate buffer");
    swiotlb_no_memory = true;
}

void swiotlb_report()
{
    if (swiotlb_no_memory) {
        pr_warn("software IO TLB: No low mem\n");
        return;
    }
    phys_addr_t start = swiotlb_start, end = swiotlb_end;
    pr_info("software IO TLB: mapped [mem %pa-%pa] (%luMB)\n", &start, &end,
            (unsigned long)(((u64)io_tlb_nslabs << IO_TLB_SHIFT) >> 20));
}

void swiotlb_release()
{
    if (swiotlb_orig) {
        __memblock_free_late(__pa(swiotlb_orig), (phys_addr_t)array_bytes(io_tlb_nslabs));
        __memblock_free_late(__pa(swiotlb_free_runs), (phys_addr_t)array_bytes(io_tlb_nslabs));
        __memblock_free_late(swiotlb_start, (phys_addr_t)PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT));
        swiotlb_orig = nullptr;
        swiotlb_free_runs = nullptr;
    }
    swiotlb_start = swiotlb_end = 0;
    io_tlb_nslabs = 0;
    swiotlb_max_seg = 0;
}

// "force" keeps the buffer: every streaming mapping bounces then.
int swiotlb_boot_check()
{
    if (swiotlb_platform_enable || swiotlb_mode == SWIOTLB_FORCE)
        swiotlb_report();
    else
        swiotlb_release();
    return 0;
}
subsys_startup_call(swiotlb_boot_check);

unsigned long swiotlb_nr_tbl() { return swiotlb_no_memory ? 0 : io_tlb_nslabs; }

unsigned int swiotlb_max_segment() { return swiotlb_no_memory ? 0 : swiotlb_max_seg; }

size_t swiotlb_max_map_size(device *dev)
{
    return ((size_t)IO_TLB_SEGSIZE << IO_TLB_SHIFT) - round_up((size_t)min_align_mask(dev), (size_t)IO_TLB_SIZE);
}

// Reserves a run for [orig, orig + alloc_size) and fills it with
// mapping_size bytes. Any context; the bookkeeping runs with interrupts
// masked, the copy after.
phys_addr_t swiotlb_tbl_map_single(device *dev, phys_addr_t orig, size_t mapping_size, size_t alloc_size,
                                   int, unsigned long attrs)
{
    unsigned int align = min_align_mask(dev);
    unsigned int offset = orig & align & (IO_TLB_SIZE - 1);
    if (swiotlb_no_memory)
        panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");
    if (mapping_size > alloc_size) {
        if (!sizes_warned) {
            sizes_warned = true;
            _dev_warn(dev, "Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)", mapping_size, alloc_size);
        }
        return IO_TLB_INVALID_ADDR;
    }

    // The search needs no 64-bit work: the alignment mask is 32-bit, and the
    // boundary in slots is a power of two that fits a word, so the low word
    // of a slot number decides where it falls.
    u64 tbl = (u64)swiotlb_start + dev->dma_offset;
    unsigned long bmask = boundary_mask(dev);
    // In slots the boundary fits a word even where its byte count does not.
    unsigned long max_slots = 0x200000;
    bool boundary_ok = true;
    if (bmask && bmask != ~0ul) {
        tbl &= bmask;
        max_slots = (unsigned long)((((u64)bmask + 1 + IO_TLB_SIZE - 1) & ~(u64)(IO_TLB_SIZE - 1)) >> IO_TLB_SHIFT);
        boundary_ok = is_power_of_2(max_slots);
    }
    const unsigned long slot_mask = max_slots - 1;
    const u32 tbl32 = (u32)tbl;
    size_t needed = alloc_size + offset;
    unsigned long nslots = (unsigned long)DIV_ROUND_UP(needed, (size_t)IO_TLB_SIZE);
    BUG_ON(!nslots);
    const u32 align_mask = align & ~(IO_TLB_SIZE - 1);
    unsigned long stride = (align_mask >> IO_TLB_SHIFT) + 1;
    if (needed >= PAGE_SIZE)
        stride = max(stride, stride << 1);
    const unsigned long offset_slots = (unsigned long)DIV_ROUND_UP(tbl, (u64)IO_TLB_SIZE);

    unsigned long index = 0;
    bool found = false;
    {
        irq_save_guard irq;
        const unsigned long nslabs = io_tlb_nslabs;
        const u32 *runs = swiotlb_free_runs;
        if (nslots <= nslabs - io_tlb_used) {
            unsigned long start = round_up((unsigned long)swiotlb_next, stride);
            if (start >= nslabs)
                start = 0;
            index = start;
            auto advance = [&](unsigned long step) {
                index += step;
                if (index >= nslabs)
                    index = 0;
                return index != start;
            };
            // At most one visit per slot: off the stride grid (a minimum
            // alignment) the +1 steps never return to start otherwise.
            for (unsigned long tried = 0; tried < nslabs; tried++) {
                if (unlikely(((tbl32 + ((u32)index << IO_TLB_SHIFT)) ^ orig) & align_mask)) {
                    if (!advance(1))
                        break;
                    continue;
                }
                BUG_ON(!boundary_ok);
                if (((index + offset_slots) & slot_mask) + nslots <= max_slots && runs[index] >= nslots) {
                    found = true;
                    break;
                }
                if (!advance(stride))
                    break;
            }
        }
        if (found) {
            u32 base = swiotlb_free_runs[index];
            for (unsigned long i = index; i < index + nslots; i++)
                swiotlb_free_runs[i] = 0;
            // The free slots before the run now end where it begins.
            runs_fill(run_start_before(index, base), index, 0);
            swiotlb_next = index + nslots >= nslabs ? 0 : (unsigned int)(index + nslots);
            io_tlb_used += nslots;
        }
    }
    if (!found) {
        if (!(attrs & DMA_ATTR_QUIET) && __ratelimit(&full_rs))
            _dev_warn(dev, "swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
                      alloc_size, io_tlb_nslabs, io_tlb_used);
        return IO_TLB_INVALID_ADDR;
    }
    for (unsigned long i = 0; i < nslots; i++)
        swiotlb_orig[index + i] = orig + (phys_addr_t)(i << IO_TLB_SHIFT);
    phys_addr_t tlb_addr = swiotlb_start + (phys_addr_t)(index << IO_TLB_SHIFT) + offset;
    bounce_copy(tlb_addr, orig, mapping_size);
    return tlb_addr;
}

void swiotlb_tbl_unmap(device *dev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size, int dir,
                       unsigned long attrs)
{
    unsigned int offset = tlb_addr & min_align_mask(dev) & (IO_TLB_SIZE - 1);
    unsigned long nslots = (unsigned long)DIV_ROUND_UP(alloc_size + offset, (size_t)IO_TLB_SIZE);
    unsigned long index = (tlb_addr - offset - swiotlb_start) >> IO_TLB_SHIFT;
    phys_addr_t orig = swiotlb_orig[index];
    if (orig != IO_TLB_INVALID_ADDR && !(attrs & DMA_ATTR_NO_CPU_SYNC) &&
        (dir == DMA_DIR_BIDIRECTIONAL || dir == DMA_DIR_FROM_DEVICE))
        bounce_copy(orig, tlb_addr, mapping_size);

    irq_save_guard irq;
    unsigned long after = index + nslots;
    u32 count = after < round_up(index + 1, (unsigned long)IO_TLB_SEGSIZE) && after < io_tlb_nslabs
                    ? swiotlb_free_runs[after]
                    : 0;
    for (unsigned long i = index; i < after; i++)
        swiotlb_orig[i] = IO_TLB_INVALID_ADDR;
    // The released slots and the free ones before them form one run.
    runs_fill(run_start_before(index, 0), after, count);
    io_tlb_used -= nslots;
}

__dma_unguarded void swiotlb_tbl_sync(device *dev, phys_addr_t tlb_addr, size_t size, int dir, int target)
{
    unsigned long index = (tlb_addr - swiotlb_start) >> IO_TLB_SHIFT;
    phys_addr_t home = swiotlb_orig[index];
    if (home == IO_TLB_INVALID_ADDR)
        return;
    home += (tlb_addr & (IO_TLB_SIZE - 1)) - (home & min_align_mask(dev) & (IO_TLB_SIZE - 1));
    // Directions 0, 1 and 2 only; targets 0 and 1 only.
    if (unlikely((unsigned)dir > DMA_DIR_FROM_DEVICE))
        BUG();
    if (target == SWIOTLB_SYNC_CPU) {
        if (dir != DMA_DIR_TO_DEVICE)
            bounce_copy(home, tlb_addr, size);
    } else {
        if (unlikely(target != SWIOTLB_SYNC_DEVICE))
            BUG();
        if (dir != DMA_DIR_FROM_DEVICE)
            bounce_copy(tlb_addr, home, size);
    }
}

namespace {

// Out of line: the warning takes the address by pointer (%pad), which would
// put a stack guard on every bounce.
__attribute__((__noinline__, __cold__)) dma_addr_t bounce_refuse(device *dev, phys_addr_t tlb, dma_addr_t bus,
                                                                 size_t size, int dir, unsigned long attrs)
{
    swiotlb_tbl_unmap(dev, tlb, size, size, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
    WARN_ONCE(1, "%s %s: swiotlb addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
              dev_name(dev), &bus, size, dev->dma_mask ? *dev->dma_mask : 0ull, dev->bus_dma_limit);
    return DMA_ADDR_ERROR;
}

} // namespace

__dma_unguarded dma_addr_t swiotlb_bounce_map(device *dev, phys_addr_t phys, size_t size, int dir,
                                              unsigned long attrs)
{
    phys_addr_t tlb = swiotlb_tbl_map_single(dev, phys, size, size, dir, attrs);
    if (tlb == IO_TLB_INVALID_ADDR)
        return DMA_ADDR_ERROR;
    dma_addr_t bus = tlb + dev->dma_offset;
    if (unlikely(!dma_direct_reach_fast(dev, bus, size)) && !dma_addr_reachable(dev, bus, size))
        return bounce_refuse(dev, tlb, bus, size, dir, attrs);
    return bus;
}
