// Early memory map: sorted, non-overlapping lists of the memory the machine
// has and the ranges in use; early allocations are carved top-down from the
// difference. Boot thread only.
#include <morvu/memblock.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

// Records physical ranges in two lists, memory and reserved, and hands out early memory by finding
// a range that is in the first but not in the second and then reserving it. Additions go through
// add_range, while removals and flag changes first cut regions at the range's borders with
// isolate_range. Searches use the two range iterators, which walk memory minus reserved in either
// direction. A list that runs full is moved to an array twice as large, which may itself be taken
// from this map and reserved in it. Ranges are half-open, and address 0 means failure.
constexpr phys_addr_t MB_PAGE_SIZE = 4096;
constexpr phys_addr_t KERNEL_BASE = 0xc0000000;
constexpr phys_addr_t SMP_CACHE_BYTES = 32;

// Tell whether each list's current array came from kmalloc, which decides how double_array gives
// it back.
constinit bool memory_in_slab = false;
constinit bool reserved_in_slab = false;

} // namespace

constinit memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS] = {};
constinit memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {};

// An empty list still has a count of 1 and holds one zero-sized region. Code can therefore read
// regions[0] and regions[count - 1] without a check.
constinit memblock_map memblock = {
    .bottom_up = false,
    .current_limit = PHYS_ADDR_MAX,
    .memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"},
    .reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"},
};
constinit bool memblock_can_resize = false;
constinit bool memblock_debug = false;
constinit uintptr_t memblock_virt_base = KERNEL_BASE;

// The slab allocator's readiness; owned by the slab code.
bool slab_is_available();

namespace {

// Valid only for memory mapped linearly at memblock_virt_base.
inline void *phys_to_virt(phys_addr_t p) { return reinterpret_cast<void *>(memblock_virt_base + p); }
inline phys_addr_t virt_to_phys(const void *v)
{
    return (phys_addr_t)(reinterpret_cast<uintptr_t>(v) - memblock_virt_base);
}

// Shortens size so that base + size cannot wrap, and returns it so callers can test for nothing
// left. If PHYS_ADDR_MAX is 0xffffffff, base 0xfffff000 with size 0x2000 becomes size 0xfff.
// Callers may thus pass PHYS_ADDR_MAX as a size to mean everything from base up.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

inline phys_addr_t region_end(const memblock_region &r) { return r.base + r.size; }

// Callers must make room beforehand and choose an idx that keeps the list sorted. It adds size to
// the total, so code that splits a region subtracts the split-off part first.
void insert_region(memblock_list *list, u32 idx, phys_addr_t base, phys_addr_t size, u32 flags)
{
    BUG_ON(list->count >= list->capacity);
    memblock_region *r = &list->regions[idx];
    memmove(r + 1, r, (list->count - idx) * sizeof(*r));
    r->base = base;
    r->size = size;
    r->flags = flags;
    list->count++;
    list->total_size += size;
}

void remove_region(memblock_list *list, u32 idx)
{
    list->total_size -= list->regions[idx].size;
    memmove(&list->regions[idx], &list->regions[idx + 1],
            (list->count - (idx + 1)) * sizeof(memblock_region));
    list->count--;
    // Restores the zero-sized entry that stands for an empty list.
    if (list->count == 0) {
        WARN_ON(list->total_size != 0);
        list->count = 1;
        list->regions[0] = memblock_region{0, 0, 0};
    }
}

// Joins neighbours that touch and have equal flags; the total stays the same. After a join i stays
// put, so the grown region is compared with its new neighbour: [0, 0x1000), [0x1000, 0x2000),
// [0x2000, 0x3000) end up as one region.
void merge_regions(memblock_list *list)
{
    u32 i = 0;
    while (i + 1 < list->count) {
        memblock_region *a = &list->regions[i];
        memblock_region *b = a + 1;
        if (region_end(*a) != b->base || a->flags != b->flags) {
            // An overlap here means the list's basic rule is already broken, so the boot stops.
            BUG_ON(region_end(*a) > b->base);
            i++;
            continue;
        }
        a->size += b->size;
        memmove(b, b + 1, (list->count - (i + 2)) * sizeof(*b));
        list->count--;
    }
}

phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                               phys_addr_t end, int nid, u32 flags);

inline phys_addr_t find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                 phys_addr_t align)
{
    return find_in_range_node(size, align, start, end, NUMA_NO_NODE, MEMBLOCK_NONE);
}

int remove_range(memblock_list *list, phys_addr_t base, phys_addr_t size);

// Doubles a list's array. new_area_* is the range being added, which the
// new array must not land on.
int double_array(memblock_list *list, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
    // Before memblock_resize_enable a full list cannot grow, and the callers turn this into
    // -ENOMEM.
    if (!memblock_can_resize)
        return -1;

    phys_addr_t old_size = list->capacity * sizeof(memblock_region);
    phys_addr_t new_size = old_size * 2;
    // Arrays taken from the map are found and reserved in whole pages, and the same rounding is
    // used when they are given back.
    phys_addr_t new_alloc_size = ALIGN(new_size, MB_PAGE_SIZE);
    bool *in_slab = list == &memblock.memory ? &memory_in_slab : &reserved_in_slab;
    bool use_slab = slab_is_available();
    memblock_region *new_array = nullptr;
    phys_addr_t addr = 0;

    if (use_slab) {
        new_array = static_cast<memblock_region *>(kmalloc(new_size, GFP_KERNEL));
        addr = new_array ? virt_to_phys(new_array) : 0;
        if (!new_array)
            addr = 0;
    } else {
        // A range being reserved is not yet in the reserved list, so the search would see it as
        // free. The space above it is tried first and then the space below it.
        if (list != &memblock.reserved) {
            addr = find_in_range(0, memblock.current_limit, new_alloc_size, MB_PAGE_SIZE);
        } else {
            addr = find_in_range(new_area_start + new_area_size, memblock.current_limit,
                                 new_alloc_size, MB_PAGE_SIZE);
            if (!addr && new_area_size)
                addr = find_in_range(0, min(new_area_start, memblock.current_limit),
                                     new_alloc_size, MB_PAGE_SIZE);
        }
        if (addr)
            new_array = static_cast<memblock_region *>(phys_to_virt(addr));
    }
    if (!new_array) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", list->name,
               (long)list->capacity, (long)list->capacity * 2);
        return -1;
    }

    phys_addr_t last = addr + new_size - 1;
    if (memblock_debug)
        pr_info("memblock: %s is doubled to %ld at [%pa-%pa]", list->name,
                (long)list->capacity * 2, &addr, &last);

    // The old entries fill the first half of the new array, and the second half is zeroed.
    memcpy(new_array, list->regions, old_size);
    memset(reinterpret_cast<u8 *>(new_array) + old_size, 0, old_size);
    memblock_region *old_array = list->regions;
    list->regions = new_array;
    list->capacity *= 2;

    // The list already points at the new array, because remove_range may edit this same list. The
    // in_slab flag still describes the old array at this point. The two static boot arrays are not
    // given back.
    if (*in_slab)
        kfree(old_array);
    else if (old_array != memory_init_regions && old_array != reserved_init_regions)
        remove_range(&memblock.reserved, virt_to_phys(old_array), ALIGN(old_size, MB_PAGE_SIZE));

    // The search did not claim the memory, so it is reserved now, before another allocation can
    // find it.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

// Adds only the parts of the range that the list lacks; parts already present keep their flags.
// The first pass counts the missing pieces, the array grows if needed, and the second pass inserts
// them. Adding [0, 0x3000) to a list with [0x1000, 0x2000) counts two pieces, inserts both, and
// merges to [0, 0x3000).
int add_range(memblock_list *list, phys_addr_t base, phys_addr_t size, u32 flags)
{
    if (!cap_size(base, &size))
        return 0;

    // The first real region replaces the zero-sized entry instead of being inserted next to it.
    if (list->regions[0].size == 0) {
        WARN_ON(list->count != 1 || list->total_size);
        list->regions[0] = memblock_region{base, size, flags};
        list->total_size = size;
        return 0;
    }

    phys_addr_t end = base + size;
    bool insert = false;
    for (;;) {
        // Lowest address of the range not yet dealt with; gaps are measured from here.
        phys_addr_t cursor = base;
        u32 pieces = 0;
        u32 idx = 0;
        for (; idx < list->count; idx++) {
            memblock_region *r = &list->regions[idx];
            // Copied out because an insertion below shifts the entries, after which r points at
            // the new piece.
            phys_addr_t rbase = r->base, rend = region_end(*r);
            if (rbase >= end)
                break;
            if (rend <= cursor)
                continue;
            if (rbase > cursor) {
                WARN_ON(flags != r->flags);
                pieces++;
                if (insert)
                    insert_region(list, idx++, cursor, rbase - cursor, flags);
            }
            cursor = min(rend, end);
        }
        // The part after the last overlapping region, or the whole range if none overlapped.
        if (cursor < end) {
            pieces++;
            if (insert)
                insert_region(list, idx, cursor, end - cursor, flags);
        }
        if (!pieces)
            return 0;
        if (insert) {
            merge_regions(list);
            return 0;
        }
        // Growing can reserve memory and so change the reserved list, which is why the second pass
        // scans again from the start rather than reusing positions.
        while (list->count + pieces > list->capacity)
            if (double_array(list, base, size) < 0)
                return -ENOMEM;
        insert = true;
    }
}

// Splits regions at base and base + size; [*start, *end) are the indexes of
// the regions that now lie inside the range.
int isolate_range(memblock_list *list, phys_addr_t base, phys_addr_t size, u32 *start_rgn,
                  u32 *end_rgn)
{
    *start_rgn = *end_rgn = 0;
    if (!cap_size(base, &size))
        return 0;
    // A range has two borders, so at most two regions are split and two more entries are enough.
    while (list->count + 2 > list->capacity)
        if (double_array(list, base, size) < 0)
            return -ENOMEM;

    phys_addr_t end = base + size;
    // Isolating [0x2000, 0x3000) in [0x1000, 0x5000) leaves three regions, with start 1 and end 2.
    // The index is signed because the second split may step it back from 0 to -1 before the loop
    // raises it again.
    for (int idx = 0; idx < (int)list->count; idx++) {
        memblock_region *r = &list->regions[idx];
        phys_addr_t rbase = r->base, rend = region_end(*r);
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        // The entry keeps the part from base up, and the part below goes in before it. The next
        // step then visits the shortened entry again.
        if (rbase < base) {
            r->base = base;
            r->size -= base - rbase;
            list->total_size -= base - rbase;
            insert_region(list, idx, rbase, base - rbase, r->flags);
        } else if (rend > end) {
            // The entry keeps the part past end, and the part below goes in before it. Stepping
            // idx back makes the loop visit that new piece, which now lies wholly inside the
            // range.
            r->base = end;
            r->size -= end - rbase;
            list->total_size -= end - rbase;
            insert_region(list, idx--, rbase, end - rbase, r->flags);
        } else {
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

// Parts of the range that the list does not hold are ignored. Removing from the middle of a region
// splits it, so even a removal can need a larger array and fail.
int remove_range(memblock_list *list, phys_addr_t base, phys_addr_t size)
{
    u32 start, end;
    int ret = isolate_range(list, base, size, &start, &end);
    if (ret)
        return ret;
    // Goes from the back so that the indexes still to be removed do not shift.
    for (u32 i = end; i > start; i--)
        remove_region(list, i - 1);
    return 0;
}

int setclr_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag)
{
    memblock_list *list = &memblock.memory;
    u32 start, end;
    int ret = isolate_range(list, base, size, &start, &end);
    if (ret)
        return ret;
    for (u32 i = start; i < end; i++) {
        if (set)
            list->regions[i].flags |= flag;
        else
            list->regions[i].flags &= ~flag;
    }
    // Joins pieces that were split at the borders but ended up with the same flags as their
    // neighbours.
    merge_regions(list);
    return 0;
}

// The filters apply to the memory list alone. All memory counts as node 0, so a request for
// another node finds nothing, and NOMAP regions stay hidden unless flags ask for them.
bool should_skip_region(memblock_list *list, const memblock_region &m, int nid, u32 flags)
{
    if (list != &memblock.memory)
        return false;
    if (nid != NUMA_NO_NODE && nid != 0)
        return true;
    if ((flags & MEMBLOCK_MIRROR) && !(m.flags & MEMBLOCK_MIRROR))
        return true;
    if ((m.flags & MEMBLOCK_NOMAP) && !(flags & MEMBLOCK_NOMAP))
        return true;
    return false;
}

// An iterator position: the index into a in the low half, the index of a gap of b in the high
// half.
inline u64 pack_idx(u32 a, u32 b) { return (u64)a | (u64)b << 32; }

// Finds a free range but does not reserve it. Scans from the top unless bottom_up is set, and
// returns 0 if nothing fits.
phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                               phys_addr_t end, int nid, u32 flags)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_ANYWHERE)
        end = memblock.current_limit;
    // The first page is left out, so a result of 0 can only mean failure.
    start = max(start, MB_PAGE_SIZE);
    // Keeps the bounds in order for clamp; a reversed window becomes empty.
    end = max(start, end);
    if (!align)
        align = 1;

    phys_addr_t this_start, this_end;
    if (memblock.bottom_up) {
        for (u64 i = 0; memblock_next_range(&i, nid, flags, &memblock.memory, &memblock.reserved,
                                            &this_start, &this_end, nullptr),
                 i != ~0ULL;) {
            this_start = clamp(this_start, start, end);
            this_end = clamp(this_end, start, end);
            // Rounds up in 64 bits so that a start near the top of a 32-bit address range cannot
            // wrap.
            u64 cand = ((u64)this_start + align - 1) / align * align;
            if (cand < this_end && this_end - cand >= size)
                return (phys_addr_t)cand;
        }
        return 0;
    }
    for (u64 i = ~0ULL; memblock_prev_range(&i, nid, flags, &memblock.memory, &memblock.reserved,
                                            &this_start, &this_end, nullptr),
             i != ~0ULL;) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Prevents the subtraction below from going under zero.
        if (this_end < size)
            continue;
        // Takes the highest aligned start in this range. For free memory [0x1000, 0x5000), size
        // 0x1800 and alignment 0x1000, 0x3800 rounds down to 0x3000, giving [0x3000, 0x4800).
        phys_addr_t cand = (this_end - size) / align * align;
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

// Finds a range and reserves it in one step, returning its physical address or 0. The search
// passes MEMBLOCK_NONE, so NOMAP memory is not handed out.
phys_addr_t alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                            phys_addr_t end, int nid, bool exact_nid)
{
    if (nid == MAX_NUMNODES) {
        if (WARN_ON_ONCE(true))
            pr_warn("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        nid = NUMA_NO_NODE;
    }
    // A zero alignment is a caller's slip; the cache line is the sane choice.
    if (!align)
        align = SMP_CACHE_BYTES;

    phys_addr_t found = find_in_range_node(size, align, start, end, nid, MEMBLOCK_NONE);
    if (found && !memblock_reserve(found, size))
        return found;
    // The node is a preference unless exact_nid is set, so the search is repeated for any node.
    if (nid != NUMA_NO_NODE && !exact_nid) {
        found = find_in_range_node(size, align, start, end, NUMA_NO_NODE, MEMBLOCK_NONE);
        if (found && !memblock_reserve(found, size))
            return found;
    }
    return 0;
}

void *alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                     phys_addr_t max_addr, int nid, bool exact_nid)
{
    // Once the slab allocator runs, a late caller gets a warning and slab memory, so what it gets
    // is released with kfree and not with memblock_free.
    if (slab_is_available()) {
        WARN_ON_ONCE(true);
        return kmalloc(size, GFP_NOWAIT | __GFP_ZERO);
    }
    max_addr = min(max_addr, memblock.current_limit);
    phys_addr_t alloc = alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    // The lower bound is only a wish and is dropped if nothing fits above it; the upper bound
    // still holds.
    if (!alloc && min_addr)
        alloc = alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    return alloc ? phys_to_virt(alloc) : nullptr;
}

void debug_alloc(const char *fn, phys_addr_t size, phys_addr_t align, int nid,
                 phys_addr_t min_addr, phys_addr_t max_addr, void *caller)
{
    if (memblock_debug)
        pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", fn, (u64)size,
                (u64)align, nid, &min_addr, &max_addr, caller);
}

void debug_range(const char *fn, phys_addr_t base, phys_addr_t size, void *caller)
{
    if (memblock_debug) {
        // The printed end is the last byte, hence the minus one. The values sit in variables
        // because %pa takes a pointer.
        phys_addr_t end = base + size - 1;
        pr_info("%s: [%pa-%pa] %pS\n", fn, &base, &end, caller);
    }
}

} // namespace

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    debug_range("memblock_add", base, size, __builtin_return_address(0));
    return add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

// Reservations are not counted: reserving a range twice leaves it listed once, and a single
// memblock_free releases it.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    debug_range("memblock_reserve", base, size, __builtin_return_address(0));
    return add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

// Affects the memory list only; reservations inside the range stay.
int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    debug_range("memblock_remove", base, size, __builtin_return_address(0));
    return remove_range(&memblock.memory, base, size);
}

// Takes a physical address and drops the range from the reserved list, so it may cover part of an
// earlier reservation or several at once.
int memblock_free(phys_addr_t base, phys_addr_t size)
{
    debug_range("memblock_free", base, size, __builtin_return_address(0));
    return remove_range(&memblock.reserved, base, size);
}

int memblock_flag_hotplug(phys_addr_t base, phys_addr_t size)
{
    return setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}

// The range stays in the memory list and in its total, but should_skip_region now hides it from
// allocations.
int memblock_flag_nomap(phys_addr_t base, phys_addr_t size)
{
    return setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}

// Yields the next piece of a that no region of b covers, in rising order. Start with *idx at 0 and
// stop when it is all ones. With memory [0x1000, 0x9000) and reserved [0x3000, 0x4000) it gives
// [0x1000, 0x3000) and then [0x4000, 0x9000). The position holds list indexes, so the lists must
// not change between calls.
void memblock_next_range(u64 *idx, int nid, u32 flags, memblock_list *a, memblock_list *b,
                         phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    u32 idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
    for (; idx_a < a->count; idx_a++) {
        const memblock_region &m = a->regions[idx_a];
        phys_addr_t m_start = m.base, m_end = region_end(m);
        if (should_skip_region(a, m, nid, flags))
            continue;
        if (!b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            *idx = pack_idx(idx_a + 1, idx_b);
            return;
        }
        // Gaps of b: before its first region, between regions, after the last.
        for (; idx_b < b->count + 1; idx_b++) {
            // Gap n runs from the end of region n - 1 to the start of region n. The zero-sized
            // entry of an empty list gives an empty gap 0 and a gap 1 that covers everything.
            phys_addr_t r_start = idx_b ? region_end(b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < b->count ? b->regions[idx_b].base : PHYS_ADDR_MAX;
            // This gap lies past the memory region; idx_b is kept, as the next memory region may
            // reach it.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                // Moves past whichever ends first, the memory region or the gap, since the other
                // may still overlap what follows.
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = pack_idx(idx_a, idx_b);
                return;
            }
        }
    }
    *idx = ~0ULL;
}

// The mirror of memblock_next_range, from the highest address down. All ones in *idx means start
// on entry and finished on return, so a caller must stop there or the walk begins again.
void memblock_prev_range(u64 *idx, int nid, u32 flags, memblock_list *a, memblock_list *b,
                         phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    // An index of -1 is stored as 0xffffffff and turns back into -1 here, which ends the loop.
    int idx_a = (int)(u32)*idx, idx_b = (int)(u32)(*idx >> 32);
    if (*idx == ~0ULL) {
        idx_a = (int)a->count - 1;
        idx_b = b ? (int)b->count : 0;
    }
    for (; idx_a >= 0; idx_a--) {
        const memblock_region &m = a->regions[idx_a];
        phys_addr_t m_start = m.base, m_end = region_end(m);
        if (should_skip_region(a, m, nid, flags))
            continue;
        if (!b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            *idx = pack_idx((u32)(idx_a - 1), (u32)idx_b);
            return;
        }
        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start = idx_b ? region_end(b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < (int)b->count ? b->regions[idx_b].base : PHYS_ADDR_MAX;
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                // Going down, the one that starts at the higher address is used up first.
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = pack_idx((u32)idx_a, (u32)idx_b);
                return;
            }
        }
    }
    *idx = ~0ULL;
}

// Steps through the memory list in whole pages; start with *idx at -1, and -1 comes back at the
// end. NOMAP regions are included because flags are not checked.
void memblock_next_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                             unsigned long *out_end_pfn, int *out_nid)
{
    memblock_list *list = &memblock.memory;
    for (++*idx; *idx < (int)list->count; ++*idx) {
        const memblock_region &r = list->regions[*idx];
        if (nid != NUMA_NO_NODE && nid != 0)
            continue;
        // Partial pages at both ends are dropped. Base 0x1800 with size 0x2000 gives first 2 and
        // last 3, so only page 2 counts; a region without a full page is skipped.
        unsigned long first = DIV_ROUND_UP((u64)r.base, MB_PAGE_SIZE);
        unsigned long last = (unsigned long)(((u64)r.base + r.size) / MB_PAGE_SIZE);
        if (first < last) {
            if (out_start_pfn)
                *out_start_pfn = first;
            if (out_end_pfn)
                *out_end_pfn = last;
            if (out_nid)
                *out_nid = 0;
            return;
        }
    }
    *idx = -1;
}

// Returns a zeroed block by virtual address, or null on failure.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid)
{
    debug_alloc("memblock_alloc_try_nid", size, align, nid, min_addr, max_addr,
                __builtin_return_address(0));
    void *ptr = alloc_internal(size, align, min_addr, max_addr, nid, false);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

// The contents are not cleared, so the caller must write the block before reading it.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    debug_alloc("memblock_alloc_try_nid_raw", size, align, nid, min_addr, max_addr,
                __builtin_return_address(0));
    return alloc_internal(size, align, min_addr, max_addr, nid, false);
}

// Unlike the two above, this does not fall back to another node.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    debug_alloc("memblock_alloc_exact_nid_raw", size, align, nid, min_addr, max_addr,
                __builtin_return_address(0));
    return alloc_internal(size, align, min_addr, max_addr, nid, true);
}

// Returns a physical address, 0 on failure, and leaves the memory uncleared.
phys_addr_t memblock_phys_alloc_bounded(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end)
{
    return alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
    return alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

// Only looks: the range stays free, so the caller must reserve it before anything else allocates.
phys_addr_t memblock_find_free_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                     phys_addr_t align)
{
    return find_in_range(start, end, size, align);
}

phys_addr_t memblock_memory_total() { return memblock.memory.total_size; }

phys_addr_t memblock_dram_start() { return memblock.memory.regions[0].base; }

// End of the highest region; holes below it do not show.
phys_addr_t memblock_dram_end()
{
    const memblock_list &m = memblock.memory;
    return region_end(m.regions[m.count - 1]);
}

// A binary search, which depends on the list being sorted. The zero-sized entry of an empty list
// matches no address, not even 0.
int memblock_addr_is_memory(phys_addr_t addr)
{
    const memblock_list &m = memblock.memory;
    u32 lo = 0, hi = m.count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        const memblock_region &r = m.regions[mid];
        if (addr < r.base)
            hi = mid;
        else if (addr >= region_end(r))
            lo = mid + 1;
        else
            return 1;
    }
    return 0;
}

// Ranges that merely touch do not overlap: [0x1000, 0x2000) is clear of a reservation that starts
// at 0x2000.
bool memblock_range_overlaps_reserved(phys_addr_t base, phys_addr_t size)
{
    cap_size(base, &size);
    const memblock_list &r = memblock.reserved;
    for (u32 i = 0; i < r.count; i++) {
        const memblock_region &reg = r.regions[i];
        if (base < region_end(reg) && reg.base < base + size)
            return true;
    }
    return false;
}

// Bounds later searches only; memory already handed out above the limit stays valid.
void memblock_set_alloc_limit(phys_addr_t limit) { memblock.current_limit = limit; }

namespace {

// Address at which limit bytes of memory have been counted; all ones when
// memory runs out first.
phys_addr_t find_max_addr(phys_addr_t limit)
{
    // Limit counts bytes of memory, not addresses. For [0, 0x1000) and [0x2000, 0x4000), a limit
    // of 0x1800 leaves 0x800 for the second region, so the result is 0x2800.
    const memblock_list &m = memblock.memory;
    for (u32 i = 0; i < m.count; i++) {
        const memblock_region &r = m.regions[i];
        if (limit <= r.size)
            return r.base + limit;
        limit -= r.size;
    }
    return PHYS_ADDR_MAX;
}

} // namespace

// Drops everything from the cut upward, NOMAP regions included. A limit of 0 means no limit.
void memblock_apply_mem_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t cut = find_max_addr(limit);
    if (cut == PHYS_ADDR_MAX)
        return;
    remove_range(&memblock.memory, cut, PHYS_ADDR_MAX);
    remove_range(&memblock.reserved, cut, PHYS_ADDR_MAX);
}

// Keeps the memory inside the range plus all NOMAP regions, and trims the reserved list to the
// range.
void memblock_cap_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    memblock_list *m = &memblock.memory;
    u32 start, end;
    if (isolate_range(m, base, size, &start, &end))
        return;
    // Regions past the range go first, so the indexes below start are still right for the second
    // loop.
    for (u32 i = m->count; i > end; i--)
        if (!(m->regions[i - 1].flags & MEMBLOCK_NOMAP))
            remove_region(m, i - 1);
    for (u32 i = start; i > 0; i--)
        if (!(m->regions[i - 1].flags & MEMBLOCK_NOMAP))
            remove_region(m, i - 1);
    remove_range(&memblock.reserved, 0, base);
    remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

// Like memblock_apply_mem_limit, but NOMAP regions above the cut survive.
void memblock_cap_to_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t cut = find_max_addr(limit);
    if (cut == PHYS_ADDR_MAX)
        return;
    memblock_cap_range(0, cut);
}

// All memory belongs to node 0, so there is nothing to record.
int memblock_assign_node(phys_addr_t, phys_addr_t, memblock_list *, int) { return 0; }

// From here on a full list may take its new array from free memory in the map and write to it at
// once, so that memory must already be listed and mapped.
void memblock_resize_enable() { memblock_can_resize = true; }

namespace {

void dump_list(const memblock_list &list)
{
    pr_info(" %s.cnt  = 0x%lx\n", list.name, (unsigned long)list.count);
    for (u32 i = 0; i < list.count; i++) {
        const memblock_region &r = list.regions[i];
        phys_addr_t base = r.base, end = r.base + r.size - 1, size = r.size;
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", list.name, i, &base, &end,
                &size, "", r.flags);
    }
}

// Matches w anywhere in s, also inside a longer word.
bool contains_word(const char *s, const char *w)
{
    size_t n = strlen(w);
    for (; *s; s++)
        if (!strncmp(s, w, n))
            return true;
    return false;
}

} // namespace

void memblock_dump_config()
{
    if (!memblock_debug)
        return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
            &memblock.reserved.total_size);
    dump_list(memblock.memory);
    dump_list(memblock.reserved);
}

// Turns on the range and allocation messages; a null p leaves them as they are.
int early_memblock(char *p)
{
    if (p && contains_word(p, "debug"))
        memblock_debug = true;
    return 0;
}
