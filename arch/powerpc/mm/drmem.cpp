// The dynamic-reconfiguration memory description of the device tree: the
// memory blocks and their indexes, read once late in start-up.
#include <morvu/of.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/kernel.h>

// Decodes the device tree's list of memory blocks into one array held in drmem_info.
// drmem_read_tree runs as a late start-up call, settles the block size first, then accepts either
// of two property layouts: one record per block, or sets that each stand for a run of blocks. Both
// are read through cell and cells, which advance the caller's pointer, so the order of the reads
// is the record layout.
struct drmem_lmb {
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;
    u32 flags;
};
static_assert(sizeof(drmem_lmb) == 24);

struct drmem_lmb_info {
    drmem_lmb *lmbs;
    int n_lmbs;
    u64 lmb_size;
};

drmem_lmb_info drmem_info;


static u32 cell(const u8 *&p)
{
    u32 v = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
    p += 4;
    return v;
}

static u64 cells(const u8 *&p, int n)
{
    u64 v = 0;
    while (n--)
        v = v << 32 | cell(p);
    return v;
}

static drmem_lmb *lmb_array(u64 n)
{
    // The bound keeps the byte count under 2 GB, so the multiplication cannot wrap and the
    // accepted block count also fits the int n_lmbs.
    if (n > 0x7fffffffull / sizeof(drmem_lmb))
        return nullptr;
    return static_cast<drmem_lmb *>(kzalloc((size_t)n * sizeof(drmem_lmb), GFP_KERNEL));
}

int drmem_read_tree()
{
    of_node *dn = of_find_node_by_path("/ibm,dynamic-reconfiguration-memory");
    if (!dn) {
        pr_info("drmem: No dynamic reconfiguration memory found\n");
        return 0;
    }
    int addr_cells = of_n_addr_cells(dn), size_cells = of_n_size_cells(dn);
    int len;
    if (!drmem_info.lmb_size) {
        auto *p = static_cast<const u8 *>(of_get_property(dn, "ibm,lmb-size", &len));
        if (!p || len < size_cells * 4) {
            pr_info("drmem: Could not determine LMB size\n");
            return 0;
        }
        drmem_info.lmb_size = cells(p, size_cells);
    }
    if (auto *p = static_cast<const u8 *>(of_get_property(dn, "ibm,dynamic-memory", &len))) {
        const u8 *end = p + len;
        u32 n = cell(p);
        drmem_info.lmbs = lmb_array(n);
        if (!drmem_info.lmbs)
            return 0;
        for (u32 i = 0; i < n && p + 4 * (addr_cells + 4) <= end; i++) {
            drmem_lmb &l = drmem_info.lmbs[i];
            l.base_addr = cells(p, addr_cells);
            l.drc_index = cell(p);
            cell(p); // reserved
            l.aa_index = cell(p);
            l.flags = cell(p);
            // Counts the records decoded rather than announced, since the loop also stops where
            // the property ends.
            drmem_info.n_lmbs = (int)i + 1;
            if (i % 16 == 15)
                cond_resched();
        }
    } else if (auto *p = static_cast<const u8 *>(of_get_property(dn, "ibm,dynamic-memory-v2", &len))) {
        const u8 *end = p + len;
        const u8 *start = p;
        u32 sets = cell(p);
        u64 total = 0;
        const int set_cells = 1 + addr_cells + 3;
        // This pass only adds up the run lengths to size the array; the second must keep the same
        // bounds, or k could run past the allocation.
        for (u32 s = 0; s < sets && p + 4 * set_cells <= end; s++) {
            total += cell(p);
            p += 4 * (set_cells - 1);
        }
        drmem_info.lmbs = lmb_array(total);
        if (!drmem_info.lmbs)
            return 0;
        p = start + 4;
        int k = 0;
        for (u32 s = 0; s < sets && p + 4 * set_cells <= end; s++) {
            u32 seq = cell(p);
            u64 base = cells(p, addr_cells);
            u32 drc = cell(p);
            u32 aa = cell(p);
            u32 flags = cell(p);
            // A run of 3 from base 0x10000000 with 0x10000000-byte blocks and drc 0x101 becomes
            // bases 0x10000000, 0x20000000 and 0x30000000 with indexes 0x101 to 0x103, sharing aa
            // and flags.
            for (u32 j = 0; j < seq; j++, k++)
                drmem_info.lmbs[k] = {base + j * drmem_info.lmb_size, drc + j, aa, flags};
        }
        drmem_info.n_lmbs = k;
    }
    return 0;
}
late_startup_call(drmem_read_tree);
