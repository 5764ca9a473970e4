// The arithmetic of reclaim, working-set detection and the out-of-memory
// score, kept free of kernel state so that it is checked on the host.
#pragma once
#include <morvu/types.h>

namespace reclaim_math {

// Shadow entries: bit 0 marks a value entry, bit 1 the workingset flag,
// bits 2-17 the memory cgroup id, bits 18-31 the bucketed eviction time.
constexpr unsigned int shadow_time_bits = 14;
constexpr unsigned int shadow_id_bits = 16;

// The bucket order that lets the time bits span all of memory.
constexpr unsigned int bucket_order_for(unsigned long total_pages, unsigned int *max_order_out = nullptr)
{
    unsigned int max_order = 0;
    for (unsigned long v = total_pages > 0 ? total_pages - 1 : 0; v; v >>= 1)
        max_order++;
    if (max_order_out)
        *max_order_out = max_order;
    return max_order > shadow_time_bits ? max_order - shadow_time_bits : 0;
}

constexpr unsigned long shadow_pack(u32 age, unsigned int memcg_id, bool workingset, unsigned int bucket_order)
{
    unsigned long v = ((age >> bucket_order) & ((1ul << shadow_time_bits) - 1)) << shadow_id_bits;
    v = (v | memcg_id) << 1;
    v |= workingset ? 1ul : 0ul;
    return (v << 1) | 1ul;
}

struct shadow_fields {
    u32 eviction; // already shifted back by the bucket order
    unsigned int memcg_id;
    bool workingset;
};

constexpr shadow_fields shadow_unpack(unsigned long entry, unsigned int bucket_order)
{
    shadow_fields f{};
    f.workingset = (entry >> 1) & 1;
    f.memcg_id = (unsigned int)((entry >> 2) & ((1ul << shadow_id_bits) - 1));
    f.eviction = (u32)((entry >> (2 + shadow_id_bits)) << bucket_order);
    return f;
}

// Evictions since the shadow was stored. The eviction time was shifted
// back up by the bucket order, so the mask must cover those bits too, or
// far distances alias and old pages are wrongly activated.
constexpr u32 refault_distance(u32 now, u32 eviction, unsigned int bucket_order)
{
    const u32 mask = (u32)((1ull << (shadow_time_bits + bucket_order)) - 1);
    return (now - eviction) & mask;
}

// Shadow tree nodes beyond one per 8 pages are worth freeing.
constexpr unsigned long shadow_nodes_excess(unsigned long nodes, unsigned long pages)
{
    const unsigned long max_nodes = pages / 8;
    return nodes <= max_nodes ? 0 : nodes - max_nodes;
}

constexpr unsigned long int_sqrt(unsigned long x)
{
    unsigned long r = 0;
    while ((r + 1) * (r + 1) <= x)
        r++;
    return r;
}

// The inactive list is low against its active list.
constexpr bool inactive_is_low(unsigned long inactive, unsigned long active)
{
    const unsigned long gb = (inactive + active) >> 18;
    const unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * ratio < active;
}

// Anonymous and file shares of a fractional scan.
struct scan_fractions {
    u64 anon;
    u64 file;
    u64 denominator;
};

constexpr scan_fractions scan_split(unsigned int swappiness, u32 anon_cost, u32 file_cost)
{
    const u64 total = (u64)anon_cost + file_cost;
    const u64 a = total + anon_cost;
    const u64 f = total + file_cost;
    const u64 t = a + f;
    scan_fractions s{};
    s.anon = (u64)swappiness * (t + 1) / (a + 1);
    s.file = (u64)(200 - swappiness) * (t + 1) / (f + 1);
    s.denominator = s.anon + s.file;
    return s;
}

// The out-of-memory score: each unit of the adjustment is worth a
// thousandth of the memory the score is relative to.
constexpr s32 oom_points(u32 rss_swap_pt, s32 adj, u32 total)
{
    return (s32)(rss_swap_pt + (u32)adj * (total / 1000u));
}

// Dirty thresholds of the global domain, in pages.
struct dirty_thresholds {
    unsigned long background;
    unsigned long dirty;
};

// The background threshold stays below the hard one (half of it when set
// at or above); a real-time writer gets a quarter more of each plus a 32nd
// of the smoothed limit.
constexpr dirty_thresholds dirty_thresholds_settle(unsigned long bg, unsigned long thresh, bool rt,
                                                   unsigned long smoothed_limit)
{
    if (bg >= thresh)
        bg = thresh / 2;
    if (rt) {
        bg += bg / 4 + smoothed_limit / 32;
        thresh += thresh / 4 + smoothed_limit / 32;
    }
    return {bg, thresh};
}

// The global thresholds: a byte setting, when given, stands in for its ratio
// of the dirtyable memory.
constexpr dirty_thresholds dirty_thresholds_for(unsigned long avail, int ratio_pct, unsigned long bytes, int bg_ratio_pct,
                                                unsigned long bg_bytes, bool rt, unsigned long smoothed_limit)
{
    const u64 ratio = (u64)ratio_pct * 4096 / 100;
    const u64 bg_ratio = (u64)bg_ratio_pct * 4096 / 100;
    unsigned long thresh = bytes ? (unsigned long)(((u64)bytes + 4095) / 4096) : (unsigned long)(ratio * avail / 4096);
    unsigned long bg = bg_bytes ? (unsigned long)(((u64)bg_bytes + 4095) / 4096) : (unsigned long)(bg_ratio * avail / 4096);
    return dirty_thresholds_settle(bg, thresh, rt, smoothed_limit);
}

// A group's thresholds: byte settings become ratios of the global
// dirtyable memory (in 1/4096), then apply to the group's own.
constexpr dirty_thresholds memcg_dirty_thresholds_for(unsigned long avail, unsigned long global_avail, int ratio_pct,
                                                      unsigned long bytes, int bg_ratio_pct, unsigned long bg_bytes,
                                                      bool rt, unsigned long smoothed_limit)
{
    const u64 gavail = global_avail ? global_avail : 1;
    auto ratio_of = [gavail](int pct, unsigned long b) {
        if (!b)
            return (u64)pct * 4096 / 100;
        const u64 r = ((u64)b + gavail - 1) / gavail;
        return r < 4096 ? r : (u64)4096;
    };
    unsigned long thresh = (unsigned long)(ratio_of(ratio_pct, bytes) * avail / 4096);
    unsigned long bg = (unsigned long)(ratio_of(bg_ratio_pct, bg_bytes) * avail / 4096);
    return dirty_thresholds_settle(bg, thresh, rt, smoothed_limit);
}

// A group's dirtyable memory: its file pages, plus as much of the clean
// memory outside it as its limits leave room for.
constexpr unsigned long memcg_dirtyable_for(unsigned long filepages, unsigned long headroom, unsigned long memcg_dirty,
                                            unsigned long global_avail, unsigned long global_dirty)
{
    const unsigned long global_clean = global_avail - (global_avail < global_dirty ? global_avail : global_dirty);
    const unsigned long memcg_clean = filepages - (filepages < memcg_dirty ? filepages : memcg_dirty);
    const unsigned long other_clean = global_clean - (global_clean < memcg_clean ? global_clean : memcg_clean);
    return filepages + (headroom < other_clean ? headroom : other_clean);
}

// A node's share of the dirty limit.
constexpr unsigned long node_dirty_limit_for(unsigned long node_avail, unsigned long global_avail, int ratio_pct,
                                             unsigned long bytes, bool rt)
{
    unsigned long limit;
    if (bytes)
        limit = (unsigned long)(((u64)bytes + 4095) / 4096 * node_avail / (global_avail ? global_avail : 1));
    else
        limit = (unsigned long)((u64)ratio_pct * node_avail / 100);
    if (rt)
        limit += limit / 4;
    return limit;
}

} // namespace reclaim_math
