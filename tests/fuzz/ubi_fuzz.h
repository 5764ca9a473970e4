// The fuzz targets' UBI rig: a NOR-like flash of 16 PEBs of 4 KiB (VID
// header at 64, data at 128) holding the input, and a device record set
// up as the attach sets it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <string>
#include <map>
#include <set>
#include "../host/mtd/ubi_fixture.h"

namespace ubifuzz {

constexpr u32 PEB = 4096;
constexpr int PEBS = 16;

inline ram_mtd_geometry geometry(bool bad_blocks)
{
    ram_mtd_geometry g = ubitest::nor_geo(PEBS);
    g.erasesize = PEB;
    g.size = (u64)PEB * PEBS;
    g.bad_block_methods = bad_blocks;
    return g;
}

inline void check(bool ok)
{
    if (!ok)
        abort();
}

// No PEB sits in two places of wear levelling, and no two LEBs map to one
// PEB.
inline void check_unique(ubi_device *ubi)
{
    std::vector<int> seen((size_t)ubi->peb_total, 0);
    auto tree = [&](rb_root *root) {
        for (rb_node *n = rb_first(root); n; n = rb_next(n))
            seen[(size_t)rb_entry(n, ubi_wl_entry, link.rb)->pnum]++;
    };
    tree(&ubi->wl_used);
    tree(&ubi->wl_free);
    tree(&ubi->wl_scrub);
    tree(&ubi->wl_erroneous);
    for (auto &l : ubi->wl_protect_queue)
        for (list_head *p = l.next; p != &l; p = p->next)
            seen[(size_t)list_entry(p, ubi_wl_entry, link.list)->pnum]++;
    for (list_head *p = ubi->work_list.next; p != &ubi->work_list; p = p->next) {
        ubi_wl_work *w = list_entry(p, ubi_wl_work, link);
        if (w->entry)
            seen[(size_t)w->entry->pnum]++;
    }
    for (int p = 0; p < ubi->peb_total; p++)
        check(seen[(size_t)p] == (ubi->wl_lookup[p] ? 1 : 0));
    std::vector<int> mapped((size_t)ubi->peb_total, 0);
    for (ubi_volume *vol : ubi->volume_slots) {
        if (!vol)
            continue;
        for (int l = 0; l < vol->reserved_pebs; l++) {
            const int p = vol->eba_tbl->entries[l].pnum;
            if (p < 0)
                continue;
            check(p < ubi->peb_total && ++mapped[(size_t)p] == 1 && ubi->wl_lookup[p]);
        }
    }
}

} // namespace ubifuzz
