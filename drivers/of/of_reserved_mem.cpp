// Reserved memory from the boot blob: the reservation block, the blob itself
// and /reserved-memory children, entered in the early memory map during
// architecture set-up, recorded for later lookups and given to devices.
#include <morvu/of_reserved_mem.h>
#include <morvu/of_fdt.h>
#include <morvu/memblock.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>

constinit reserved_mem_table_t reserved_mem_table = {};

// The DMA coherent-pool set-up, owned by the DMA code.
int dma_coherent_rmem_setup(reserved_mem_region *rmem);

namespace {

struct reserved_mem_initialiser {
    char name[32];
    char type[32];
    char compatible[128];
    reserved_mem_init_fn init;
};

constexpr reserved_mem_initialiser reserved_mem_initialisers[] = {
    {"", "", "shared-dma-pool", dma_coherent_rmem_setup},
    {"", "", "", nullptr},
};
static_assert(ARRAY_SIZE(reserved_mem_initialisers) == 2);

inline phys_addr_t blob_phys(const void *blob)
{
    return (phys_addr_t)(reinterpret_cast<uintptr_t>(blob) - memblock_virt_base);
}

bool status_ok(unsigned long node)
{
    int len;
    const char *status = static_cast<const char *>(of_flat_dt_getprop(node, "status", &len));
    if (!status)
        return true;
    return len > 0 && (int)strnlen(status, len) < len &&
           (!strcmp(status, "ok") || !strcmp(status, "okay"));
}

bool read_root_cell(unsigned long node, const char *name, int *out)
{
    int len;
    const void *p = of_flat_dt_getprop(node, name, &len);
    if (!p || len < 4)
        return false;
    *out = (int)fdt32_ld(p);
    return true;
}

void reserve_fixed_region(unsigned long node, const char *uname)
{
    int len;
    const __be32 *prop = static_cast<const __be32 *>(of_flat_dt_getprop(node, "reg", &len));
    if (!prop) {
        if (of_flat_dt_getprop(node, "size", nullptr))
            reserved_mem_save(node, uname, 0, 0);
        return;
    }
    int t_len = (boot_root_addr_cells + boot_root_size_cells) * 4;
    if (t_len <= 0 || (len && len % t_len != 0)) {
        pr_err("OF: fdt: Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
        return;
    }
    bool nomap = of_flat_dt_getprop(node, "no-map", nullptr) != nullptr;
    bool first = true;
    while (len >= t_len) {
        phys_addr_t base = (phys_addr_t)fdt_read_cells(boot_root_addr_cells, &prop);
        phys_addr_t size = (phys_addr_t)fdt_read_cells(boot_root_size_cells, &prop);
        if (!(size && fdt_reserve_range(base, size, nomap) == 0))
            pr_info("OF: fdt: Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n",
                    uname, &base, (unsigned long)(size >> 20));
        len -= t_len;
        if (first) {
            reserved_mem_save(node, uname, base, size);
            first = false;
        }
    }
}

int fdt_reserved_memory_node(unsigned long node, const char *uname, int depth, void *data)
{
    int *found = static_cast<int *>(data);
    if (!*found) {
        if (depth != 1 || strcmp(uname, "reserved-memory"))
            return 0;
        int sc, ac;
        if (!read_root_cell(node, "#size-cells", &sc) || sc != boot_root_size_cells ||
            !read_root_cell(node, "#address-cells", &ac) || ac != boot_root_addr_cells ||
            !of_flat_dt_getprop(node, "ranges", nullptr)) {
            pr_err("OF: fdt: Reserved memory: unsupported node format, ignoring\n");
            return 1;
        }
        *found = 1;
        return 0;
    }
    if (depth < 2)
        return 1;
    if (!status_ok(node))
        return 0;
    reserve_fixed_region(node, uname);
    return 0;
}

bool region_less(const reserved_mem_region &a, const reserved_mem_region &b)
{
    if (a.base != b.base)
        return a.base < b.base;
    return a.size < b.size;
}

void sort_regions()
{
    reserved_mem_region *r = reserved_mem_table.regions;
    for (int i = 1; i < reserved_mem_table.count; i++) {
        reserved_mem_region tmp = r[i];
        int j = i;
        for (; j > 0 && region_less(tmp, r[j - 1]); j--)
            r[j] = r[j - 1];
        r[j] = tmp;
    }
}

u32 last_cell(unsigned long node, const char *name, bool *found)
{
    int len;
    const u8 *p = static_cast<const u8 *>(of_flat_dt_getprop(node, name, &len));
    *found = p && len >= 4;
    return *found ? fdt32_ld(p + (len / 4 - 1) * 4) : 0;
}

bool place_dynamic(reserved_mem_region *rmem, bool nomap)
{
    unsigned long node = rmem->node;
    int len;
    const __be32 *prop = static_cast<const __be32 *>(of_flat_dt_getprop(node, "size", &len));
    if (!prop)
        return false;
    if (len != boot_root_size_cells * 4) {
        pr_err("OF: reserved mem: invalid size property in '%s' node.\n", rmem->name);
        return false;
    }
    phys_addr_t size = (phys_addr_t)fdt_read_cells(boot_root_size_cells, &prop);

    phys_addr_t align = 0;
    prop = static_cast<const __be32 *>(of_flat_dt_getprop(node, "alignment", &len));
    if (prop) {
        if (len != boot_root_addr_cells * 4) {
            pr_err("OF: reserved mem: invalid alignment property in '%s' node.\n", rmem->name);
            return false;
        }
        align = (phys_addr_t)fdt_read_cells(boot_root_addr_cells, &prop);
    }

    phys_addr_t base = 0;
    int ret = -ENOMEM;
    prop = static_cast<const __be32 *>(of_flat_dt_getprop(node, "alloc-ranges", &len));
    if (prop) {
        int t_len = (boot_root_addr_cells + boot_root_size_cells) * 4;
        if (t_len <= 0 || len % t_len != 0) {
            pr_err("OF: reserved mem: invalid alloc-ranges property in '%s', skipping node.\n",
                   rmem->name);
            return false;
        }
        for (; len >= t_len && ret; len -= t_len) {
            phys_addr_t start = (phys_addr_t)fdt_read_cells(boot_root_addr_cells, &prop);
            phys_addr_t end = start + (phys_addr_t)fdt_read_cells(boot_root_size_cells, &prop);
            ret = reserved_mem_alloc_range(size, align, start, end, nomap, &base);
        }
    } else {
        ret = reserved_mem_alloc_range(size, align, 0, 0, nomap, &base);
    }
    if (ret) {
        pr_info("OF: reserved mem: failed to allocate memory for node '%s'\n", rmem->name);
        return false;
    }
    rmem->base = base;
    rmem->size = size;
    return true;
}

void init_region(reserved_mem_region *rmem, bool nomap)
{
    bool compatible = false;
    for (const reserved_mem_initialiser *i = reserved_mem_initialisers; i->compatible[0]; i++) {
        if (fdt_boot_compat_score(rmem->node, i->compatible) <= 0)
            continue;
        compatible = true;
        if (i->init(rmem) == 0) {
            pr_info("OF: reserved mem: initialized node %s, compatible id %s\n", rmem->name,
                    i->compatible);
            return;
        }
    }
    if (compatible) {
        pr_info("OF: reserved mem: node %s compatible matching fail\n", rmem->name);
        memblock_free(rmem->base, rmem->size);
        if (nomap)
            memblock_add(rmem->base, rmem->size);
    }
}

} // namespace

int fdt_reserve_range(phys_addr_t base, phys_addr_t size, bool nomap)
{
    if (nomap) {
        if (memblock_range_overlaps_reserved(base, size))
            return -EBUSY;
        return memblock_flag_nomap(base, size);
    }
    return memblock_reserve(base, size);
}

void fdt_reserve_blob()
{
    if (boot_fdt)
        memblock_reserve(blob_phys(boot_fdt), fdt_totalsize(boot_fdt));
}

void reserved_mem_save(unsigned long node, const char *uname, phys_addr_t base,
                       phys_addr_t size)
{
    if (reserved_mem_table.count == MAX_RESERVED_REGIONS) {
        pr_err("OF: reserved mem: not enough space for all defined regions.\n");
        return;
    }
    reserved_mem_region *rmem = &reserved_mem_table.regions[reserved_mem_table.count++];
    *rmem = reserved_mem_region{};
    rmem->name = uname;
    rmem->node = node;
    rmem->base = base;
    rmem->size = size;
}

int reserved_mem_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                             phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
    if (!end)
        end = PHYS_ADDR_MAX;
    if (!align)
        align = 32;
    phys_addr_t base = memblock_find_free_range(start, end, size, align);
    if (!base)
        return -ENOMEM;
    *res_base = base;
    if (nomap)
        return memblock_remove(base, size);
    return memblock_reserve(base, size);
}

void reserved_mem_setup_all()
{
    reserved_mem_region *r = reserved_mem_table.regions;
    int n = reserved_mem_table.count;
    if (n > 1) {
        sort_regions();
        for (int i = 0; i + 1 < n; i++) {
            const reserved_mem_region &a = r[i], &b = r[i + 1];
            if (a.base + a.size > b.base) {
                phys_addr_t a_end = a.base + a.size, b_end = b.base + b.size;
                pr_err("OF: reserved mem: OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n",
                       a.name, &a.base, &a_end, b.name, &b.base, &b_end);
            }
        }
    }
    for (int i = 0; i < n; i++) {
        reserved_mem_region *rmem = &r[i];
        bool nomap = of_flat_dt_getprop(rmem->node, "no-map", nullptr) != nullptr;
        bool found;
        u32 ph = last_cell(rmem->node, "phandle", &found);
        if (!found)
            ph = last_cell(rmem->node, "morvu,phandle", &found);
        if (found)
            rmem->phandle = ph;
        if (rmem->size == 0 && !place_dynamic(rmem, nomap))
            continue;
        init_region(rmem, nomap);
    }
}

void fdt_scan_reserved_memory()
{
    if (!boot_fdt)
        return;
    u64 base, size;
    for (int n = 0; fdt_get_mem_rsv(boot_fdt, n, &base, &size) == 0; n++) {
        if (!size)
            break;
        fdt_reserve_range((phys_addr_t)base, (phys_addr_t)size, false);
    }
    int found = 0;
    of_flat_dt_scan(fdt_reserved_memory_node, &found);
    reserved_mem_setup_all();
}

reserved_mem_region *of_reserved_mem_lookup(of_node *np)
{
    if (!np || !np->full_name)
        return nullptr;
    const char *name = strrchr(np->full_name, '/');
    name = name ? name + 1 : np->full_name;
    for (int i = 0; i < reserved_mem_table.count; i++)
        if (reserved_mem_table.regions[i].name && !strcmp(reserved_mem_table.regions[i].name, name))
            return &reserved_mem_table.regions[i];
    return nullptr;
}

// Regions given to devices whose nodes name them with "memory-region".
namespace {

struct reserved_mem_assignment {
    device *dev;
    reserved_mem_region *rmem;
    list_head list;
};

LIST_HEAD(reserved_mem_assignments);
DEFINE_MUTEX(reserved_mem_assign_mutex);

reserved_mem_region *region_by_phandle(u32 phandle)
{
    if (!phandle)
        return nullptr;
    for (int i = 0; i < reserved_mem_table.count; i++)
        if (reserved_mem_table.regions[i].phandle == phandle)
            return &reserved_mem_table.regions[i];
    return nullptr;
}

} // namespace

int of_reserved_mem_device_init_by_idx(device *dev, of_node *np, int idx)
{
    if (!dev || !np)
        return -EINVAL;
    of_node *target = of_parse_phandle(np, "memory-region", idx);
    if (!target)
        return -ENODEV;
    if (!of_device_is_available(target))
        return 0;
    reserved_mem_region *rmem = region_by_phandle(target->phandle);
    if (!rmem || !rmem->ops || !rmem->ops->device_init)
        return -EINVAL;
    auto *rd = static_cast<reserved_mem_assignment *>(kmalloc(sizeof(reserved_mem_assignment), GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    int ret = rmem->ops->device_init(rmem, dev);
    if (ret) {
        kfree(rd);
        return ret;
    }
    rd->dev = dev;
    rd->rmem = rmem;
    mutex_lock(&reserved_mem_assign_mutex);
    list_add(&rd->list, &reserved_mem_assignments);
    mutex_unlock(&reserved_mem_assign_mutex);
    dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
    return 0;
}

int of_reserved_mem_device_init_by_name(device *dev, of_node *np, const char *name)
{
    int idx = of_property_match_string(np, "memory-region-names", name);
    return of_reserved_mem_device_init_by_idx(dev, np, idx);
}

void of_reserved_mem_device_release(device *dev)
{
    LIST_HEAD(release_list);
    mutex_lock(&reserved_mem_assign_mutex);
    reserved_mem_assignment *rd, *tmp;
    list_for_each_entry_safe(rd, tmp, &reserved_mem_assignments, list) {
        if (rd->dev == dev)
            list_move_tail(&rd->list, &release_list);
    }
    mutex_unlock(&reserved_mem_assign_mutex);
    list_for_each_entry_safe(rd, tmp, &release_list, list) {
        if (rd->rmem->ops && rd->rmem->ops->device_release)
            rd->rmem->ops->device_release(rd->rmem, dev);
        kfree(rd);
    }
}

// Region names point into the blob: when set-up moves it, they follow.
void reserved_mem_blob_moved(const void *old_blob, const void *new_blob, size_t size)
{
    const char *lo = static_cast<const char *>(old_blob);
    for (int i = 0; i < reserved_mem_table.count; i++) {
        const char *name = reserved_mem_table.regions[i].name;
        if (name >= lo && name < lo + size)
            reserved_mem_table.regions[i].name = static_cast<const char *>(new_blob) + (name - lo);
    }
}
