// The smallest early memory map: sorted memory and reserved ranges, top-down
// (or bottom-up) allocation, the memory limit and the hand-over to the page
// allocator.
#include <morvu/memblock_standin.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include <morvu/kernel.h>

struct mb_region {
    phys_addr_t base, size;
};
struct mb_list {
    mb_region r[64];
    unsigned cnt;
};

static mb_list mb_memory, mb_reserved;
static phys_addr_t mb_limit = ~(phys_addr_t)0;
static bool mb_bottom_up;

void memblock_standin_reset()
{
    mb_memory.cnt = mb_reserved.cnt = 0;
    mb_limit = ~(phys_addr_t)0;
    mb_bottom_up = false;
}

static void mb_insert(mb_list *l, phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    u64 end = (u64)base + size;
    unsigned i = 0;
    while (i < l->cnt && l->r[i].base + (u64)l->r[i].size < base)
        i++;
    // Absorb every region overlapping or touching [base, end).
    u64 nb = base, ne = end;
    unsigned j = i;
    while (j < l->cnt && l->r[j].base <= ne) {
        nb = min<u64>(nb, l->r[j].base);
        ne = max<u64>(ne, (u64)l->r[j].base + l->r[j].size);
        j++;
    }
    if (j == i) {
        if (l->cnt == ARRAY_SIZE(l->r))
            return;
        memmove(&l->r[i + 1], &l->r[i], (l->cnt - i) * sizeof(mb_region));
        l->cnt++;
    } else if (j > i + 1) {
        memmove(&l->r[i + 1], &l->r[j], (l->cnt - j) * sizeof(mb_region));
        l->cnt -= j - i - 1;
    }
    l->r[i].base = (phys_addr_t)nb;
    l->r[i].size = (phys_addr_t)(ne - nb);
}

static void mb_remove(mb_list *l, u64 base, u64 end)
{
    mb_list out;
    out.cnt = 0;
    for (unsigned i = 0; i < l->cnt; i++) {
        u64 b = l->r[i].base, e = b + l->r[i].size;
        if (e <= base || b >= end) {
            out.r[out.cnt++] = l->r[i];
            continue;
        }
        if (b < base)
            out.r[out.cnt++] = {(phys_addr_t)b, (phys_addr_t)(base - b)};
        if (e > end && out.cnt < ARRAY_SIZE(out.r))
            out.r[out.cnt++] = {(phys_addr_t)end, (phys_addr_t)(e - end)};
    }
    *l = out;
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    mb_insert(&mb_memory, base, size);
    return 0;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    mb_insert(&mb_reserved, base, size);
    return 0;
}

phys_addr_t memblock_memory_total()
{
    phys_addr_t t = 0;
    for (unsigned i = 0; i < mb_memory.cnt; i++)
        t += mb_memory.r[i].size;
    return t;
}

phys_addr_t memblock_dram_start() { return mb_memory.cnt ? mb_memory.r[0].base : 0; }
phys_addr_t memblock_dram_end()
{
    return mb_memory.cnt ? mb_memory.r[mb_memory.cnt - 1].base + mb_memory.r[mb_memory.cnt - 1].size : 0;
}
void memblock_set_alloc_limit(phys_addr_t limit) { mb_limit = limit; }
void memblock_set_bottom_up(bool enable) { mb_bottom_up = enable; }

void memblock_apply_mem_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    u64 left = limit;
    for (unsigned i = 0; i < mb_memory.cnt; i++) {
        if (mb_memory.r[i].size >= left) {
            u64 cut = mb_memory.r[i].base + left;
            mb_remove(&mb_memory, cut, ~0ull);
            mb_remove(&mb_reserved, cut, ~0ull);
            return;
        }
        left -= mb_memory.r[i].size;
    }
}

// Free ranges: memory minus reserved, in address order.
template <typename F>
static void for_each_free_range(F fn)
{
    for (unsigned i = 0; i < mb_memory.cnt; i++) {
        u64 b = mb_memory.r[i].base, e = b + mb_memory.r[i].size;
        u64 cur = b;
        for (unsigned j = 0; j < mb_reserved.cnt && cur < e; j++) {
            u64 rb = mb_reserved.r[j].base, re = rb + mb_reserved.r[j].size;
            if (re <= cur)
                continue;
            if (rb >= e)
                break;
            if (rb > cur && fn(cur, rb))
                return;
            cur = max(cur, re);
        }
        if (cur < e && fn(cur, e))
            return;
    }
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int)
{
    u64 limit = (max_addr == 0 || max_addr == 1) ? mb_limit : max_addr;
    if (!align)
        align = 32;
    u64 found = ~0ull;
    for_each_free_range([&](u64 b, u64 e) {
        b = max<u64>(b, min_addr);
        e = min<u64>(e, limit == 0xffffffffull ? ~0ull : limit);
        if (e <= b || e - b < size)
            return false;
        if (mb_bottom_up) {
            u64 a = ALIGN(b, (u64)align);
            if (a + size <= e) {
                found = a;
                return true;
            }
        } else {
            u64 a = ALIGN_DOWN(e - size, (u64)align);
            if (a >= b)
                found = a;
        }
        return false;
    });
    if (found == ~0ull)
        return nullptr;
    memblock_reserve((phys_addr_t)found, size);
    return __va((phys_addr_t)found);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
    void *p = memblock_alloc_try_nid_raw(size, align, min_addr, max_addr, nid);
    if (p)
        memset(p, 0, size);
    return p;
}

void memblock_next_pfn_range(u64 *pos, int, unsigned long *out_start, unsigned long *out_end, int *out_nid)
{
    while (*pos < mb_memory.cnt) {
        const mb_region &r = mb_memory.r[*pos];
        (*pos)++;
        unsigned long s = PFN_UP((u64)r.base), e = (unsigned long)(((u64)r.base + r.size) >> PAGE_SHIFT);
        if (s >= e)
            continue;
        *out_start = s;
        *out_end = e;
        if (out_nid)
            *out_nid = 0;
        return;
    }
    *pos = ~0ull;
}

unsigned long memblock_release_to_buddy()
{
    for_each_zone(z) z->managed_pages = 0;
    for (unsigned i = 0; i < mb_reserved.cnt; i++) {
        u64 b = mb_reserved.r[i].base;
        boot_pages_reserve((phys_addr_t)b, (phys_addr_t)(b + mb_reserved.r[i].size));
    }
    unsigned long count = 0;
    for_each_free_range([&](u64 b, u64 e) {
        unsigned long start = (unsigned long)PFN_UP(b);
        unsigned long end = min<unsigned long>((unsigned long)(e >> PAGE_SHIFT), max_mapnr);
        while (start < end) {
            unsigned int order = start ? min<unsigned int>((unsigned)__builtin_ctzl(start), MAX_ORDER - 1)
                                       : MAX_ORDER - 1;
            while (start + (1ul << order) > end)
                order--;
            pages_free_core(pfn_to_page(start), order);
            count += 1ul << order;
            start += 1ul << order;
        }
        return false;
    });
    _totalram_pages += count;
    return count;
}
