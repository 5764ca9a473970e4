// The boot blob: acceptance, the early flat scans (/chosen, root cells,
// memory) and unflattening into of_node records. The flat scans run before
// any allocator exists; unflattening takes one block of early memory.
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/memblock.h>
#include <morvu/crc32.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <morvu/serial_earlycon.h>

[[noreturn]] void panic(const char *fmt, ...);

constinit void *boot_fdt = nullptr;
constinit u32 boot_fdt_crc = 0;
constinit int boot_root_addr_cells = 1;
constinit int boot_root_size_cells = 1;
constinit of_node *of_root = nullptr;

namespace {

constexpr uintptr_t KERNEL_BASE = 0xc0000000;
constexpr int FDT_MAX_DEPTH = 64;
// Records are 4-byte aligned on the 32-bit target; wider pointers ask more.
constexpr uintptr_t UNFLATTEN_ALIGN = alignof(of_node) > 4 ? alignof(of_node) : 4;

u32 blob_crc(const void *blob)
{
    return crc32_be(~0u, static_cast<const u8 *>(blob), fdt_totalsize(blob));
}

// Case-insensitive compare without a locale: the tree holds plain ASCII.
int ascii_casecmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int ca = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
        int cb = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
        if (ca != cb || !ca)
            return ca - cb;
    }
}

size_t bounded_copy(char *dst, const char *src, size_t bound)
{
    if (!bound)
        return 0;
    size_t n = strnlen(src, bound - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

// Unflattening: a cursor into the block (or a running count when sizing).
void *unflatten_alloc(uintptr_t *mem, size_t size)
{
    *mem = ALIGN(*mem, UNFLATTEN_ALIGN);
    void *res = reinterpret_cast<void *>(*mem);
    *mem += size;
    return res;
}

void populate_properties(const void *blob, int offset, uintptr_t *mem, of_node *np,
                         const char *nodename, bool dryrun)
{
    bool has_name = false;
    of_property **pprev = dryrun ? nullptr : &np->properties;

    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0;
         cur = fdt_next_property_offset(blob, cur)) {
        const char *pname;
        int sz;
        const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
        if (!val) {
            pr_warn("OF: fdt: Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("OF: fdt: Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        auto *pp = static_cast<of_property *>(unflatten_alloc(mem, sizeof(of_property)));
        if (dryrun)
            continue;
        // A phandle shorter than one cell carries none.
        if (sz >= 4) {
            if (!strcmp(pname, "phandle") || !strcmp(pname, "morvu,phandle")) {
                if (!np->phandle)
                    np->phandle = fdt32_ld(val);
            }
            if (!strcmp(pname, "ibm,phandle"))
                np->phandle = fdt32_ld(val);
        }
        pp->name = pname;
        pp->length = sz;
        pp->value = const_cast<void *>(val);
        *pprev = pp;
        pprev = &pp->next;
    }

    if (!has_name) {
        const char *p = nodename, *ps = p, *pa = nullptr;
        for (; *p; p++) {
            if (*p == '@')
                pa = p;
            else if (*p == '/')
                ps = p + 1;
        }
        if (!pa || pa < ps)
            pa = p;
        int len = (int)(pa - ps) + 1;
        auto *pp = static_cast<of_property *>(unflatten_alloc(mem, sizeof(of_property) + len));
        if (!dryrun) {
            pp->name = "name";
            pp->length = len;
            pp->value = pp + 1;
            memcpy(pp->value, ps, len - 1);
            static_cast<char *>(pp->value)[len - 1] = 0;
            *pprev = pp;
            pprev = &pp->next;
        }
    }
    if (!dryrun)
        *pprev = nullptr;
}

bool populate_node(const void *blob, int offset, uintptr_t *mem, of_node *dad, of_node **pnp,
                   bool dryrun)
{
    int len;
    const char *pathp = fdt_get_name(blob, offset, &len);
    if (!pathp) {
        *pnp = nullptr;
        return false;
    }
    size_t allocl = (size_t)len + 1;
    auto *np = static_cast<of_node *>(unflatten_alloc(mem, sizeof(of_node) + allocl));
    if (!dryrun) {
        char *fn = reinterpret_cast<char *>(np + 1);
        memcpy(fn, pathp, allocl);
        np->full_name = fn;
        np->fwnode.ops = &of_fwnode_ops;
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun) {
        np->name = static_cast<const char *>(of_get_property(np, "name", nullptr));
        if (!np->name)
            np->name = "<NULL>";
    }
    *pnp = np;
    return true;
}

// The build prepends children; turn every list back into blob order.
void reverse_children(of_node *parent)
{
    for (of_node *child = parent->child; child; child = child->sibling)
        reverse_children(child);
    of_node *child = parent->child;
    parent->child = nullptr;
    while (child) {
        of_node *next = child->sibling;
        child->sibling = parent->child;
        parent->child = child;
        child = next;
    }
}

bool depth_warned;

} // namespace

void of_node_set_flag(of_node *n, unsigned long flag)
{
    __atomic_fetch_or(&n->flags, 1UL << flag, __ATOMIC_RELAXED);
}

int of_unflatten_pass(const void *blob, void *mem, of_node *parent, of_node **first)
{
    bool dryrun = !mem;
    of_node *nps[FDT_MAX_DEPTH] = {};
    of_node *root = nullptr;
    int depth = parent ? 1 : 0;
    const int initial_depth = depth;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    uintptr_t cursor = base;
    nps[depth] = parent;

    int offset = 0;
    for (; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= FDT_MAX_DEPTH - 1) {
            if (!depth_warned) {
                depth_warned = true;
                WARN_ON(true);
            }
            continue;
        }
        if (!populate_node(blob, offset, &cursor, nps[depth], &nps[depth + 1], dryrun))
            return (int)(cursor - base);
        if (!dryrun && first && !*first)
            *first = nps[depth + 1];
        if (!dryrun && !root)
            root = nps[depth + 1];
    }

    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("OF: fdt: Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (!dryrun && root)
        reverse_children(root);
    return (int)(cursor - base);
}

void *of_unflatten_blob(const void *blob, of_node *parent, of_node **first,
                        of_unflatten_alloc_fn alloc, bool detached)
{
    if (first)
        *first = nullptr;
    if (!blob)
        return nullptr;
    if (fdt_check_header(blob)) {
        pr_err("OF: fdt: Invalid device tree blob header\n");
        return nullptr;
    }
    int size = of_unflatten_pass(blob, nullptr, parent, nullptr);
    if (size < 0)
        return nullptr;
    size = ALIGN(size, 4);
    u8 *mem = static_cast<u8 *>(alloc((u64)size + 4, UNFLATTEN_ALIGN));
    if (!mem)
        return nullptr;
    memset(mem, 0, size);
    fdt32_st(mem + size, 0xdeadbeef);

    of_unflatten_pass(blob, mem, parent, first);

    u32 marker = fdt32_ld(mem + size);
    if (marker != 0xdeadbeef)
        pr_warn("OF: fdt: End of tree marker overwritten: %08x\n", marker);
    if (detached && first && *first)
        of_node_set_flag(*first, OF_NODE_DETACHED);
    return mem;
}

void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    void *ptr = memblock_alloc((phys_addr_t)size, (phys_addr_t)align);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__, size, align);
    return ptr;
}

void of_unflatten_boot_tree()
{
    of_unflatten_blob(boot_fdt, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

namespace {

void *fdt_kzalloc_node(u64 size, u64)
{
    return kzalloc((size_t)size, GFP_KERNEL);
}

} // namespace

// Serialises the callers of of_fdt_unflatten_tree.
DEFINE_MUTEX(of_unflatten_mutex);

void *of_fdt_unflatten_tree(const unsigned long *blob, of_node *parent, of_node **first)
{
    mutex_lock(&of_unflatten_mutex);
    void *mem = of_unflatten_blob(blob, parent, first, fdt_kzalloc_node, true);
    mutex_unlock(&of_unflatten_mutex);
    return mem;
}

// Early scans on the flat blob.

int fdt_boot_verify(void *blob)
{
    if (!blob || fdt_check_header(blob))
        return 0;
    boot_fdt = blob;
    boot_fdt_crc = blob_crc(blob);
    return 1;
}

int of_flat_dt_scan(of_flat_dt_scan_fn it, void *data)
{
    const void *blob = boot_fdt;
    if (!blob)
        return 0;
    int rc = 0, depth = -1;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
         offset = fdt_next_node(blob, offset, &depth)) {
        const char *pathp = fdt_get_name(blob, offset, nullptr);
        rc = it((unsigned long)offset, pathp, depth, data);
    }
    return rc;
}

const void *of_flat_dt_getprop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(boot_fdt, (int)node, name, size);
}

int fdt_node_compat_score(const void *blob, unsigned long node, const char *compat)
{
    int cplen;
    const char *cp = static_cast<const char *>(fdt_getprop(blob, (int)node, "compatible", &cplen));
    if (!cp)
        return 0;
    int score = 0;
    while (cplen > 0) {
        score++;
        size_t l = strnlen(cp, (size_t)cplen);
        // An unterminated last entry is not a string to compare.
        if ((int)l == cplen)
            return 0;
        if (!ascii_casecmp(cp, compat))
            return score;
        cp += l + 1;
        cplen -= (int)l + 1;
    }
    return 0;
}

int fdt_boot_compat_score(unsigned long node, const char *compat)
{
    return fdt_node_compat_score(boot_fdt, node, compat);
}

u64 fdt_read_cells(int n, const __be32 **cellp)
{
    const __be32 *p = *cellp;
    u64 r = 0;
    *cellp = p + n;
    for (; n > 0; n--, p++)
        r = (r << 32) | fdt32_ld(p);
    return r;
}

int fdt_scan_root_cells(unsigned long node, const char *, int depth, void *)
{
    if (depth != 0)
        return 0;
    boot_root_size_cells = 1;
    boot_root_addr_cells = 1;
    int len;
    const void *prop = of_flat_dt_getprop(node, "#size-cells", &len);
    if (prop && len >= 4)
        boot_root_size_cells = (int)fdt32_ld(prop);
    prop = of_flat_dt_getprop(node, "#address-cells", &len);
    if (prop && len >= 4)
        boot_root_addr_cells = (int)fdt32_ld(prop);
    return 1;
}

namespace {

void scan_initrd(unsigned long node)
{
    int len;
    const __be32 *prop =
        static_cast<const __be32 *>(of_flat_dt_getprop(node, "morvu,initrd-start", &len));
    if (!prop || len < 4)
        return;
    u64 start = fdt_read_cells(len / 4, &prop);
    prop = static_cast<const __be32 *>(of_flat_dt_getprop(node, "morvu,initrd-end", &len));
    if (!prop || len < 4)
        return;
    u64 end = fdt_read_cells(len / 4, &prop);

    phys_addr_t s = (phys_addr_t)start, e = (phys_addr_t)end;
    initrd_start = (unsigned long)(s + KERNEL_BASE);
    initrd_end = (unsigned long)(e + KERNEL_BASE);
    initrd_below_start_ok = 1;
    initrd_phys_start = s;
    initrd_phys_size = e - s;
}

} // namespace

int fdt_scan_chosen(unsigned long node, const char *uname, int depth, void *data)
{
    char *cmdline = static_cast<char *>(data);
    if (depth != 1 || !cmdline || (strcmp(uname, "chosen") && strcmp(uname, "chosen@0")))
        return 0;

    scan_initrd(node);

    // Lengths count the terminator; a value without one is cut by the bound.
    int l;
    const char *p = static_cast<const char *>(of_flat_dt_getprop(node, "bootargs", &l));
    if (p && l > 0)
        bounded_copy(cmdline, p, min(l, BOOT_COMMAND_LINE_SIZE));
    p = static_cast<const char *>(of_flat_dt_getprop(node, "bootargs-append", &l));
    if (p && l > 0) {
        size_t cur = strlen(cmdline);
        size_t bound = min((size_t)BOOT_COMMAND_LINE_SIZE, cur + (size_t)l);
        if (bound > cur)
            bounded_copy(cmdline + cur, p, bound - cur);
    }
    p = static_cast<const char *>(of_flat_dt_getprop(node, "bootargs-override", &l));
    if (p && l > 0)
        bounded_copy(cmdline, p, min(l, BOOT_COMMAND_LINE_SIZE));
    if (!cmdline[0])
        bounded_copy(cmdline, "console=ttyS0,115200", BOOT_COMMAND_LINE_SIZE);

    const void *rng = of_flat_dt_getprop(node, "rng-seed", &l);
    if (rng && l > 0) {
        add_bootloader_randomness(rng, (size_t)l);
        fdt_nop_property(boot_fdt, (int)node, "rng-seed");
        boot_fdt_crc = blob_crc(boot_fdt);
    }
    return 1;
}

int fdt_mark_hotplug(u64 base, u64 size)
{
    return memblock_flag_hotplug((phys_addr_t)base, (phys_addr_t)size);
}

int fdt_scan_memory(unsigned long node, const char *, int, void *)
{
    const char *type = static_cast<const char *>(of_flat_dt_getprop(node, "device_type", nullptr));
    if (!type || strcmp(type, "memory"))
        return 0;

    int l;
    const __be32 *reg =
        static_cast<const __be32 *>(of_flat_dt_getprop(node, "morvu,usable-memory", &l));
    if (!reg)
        reg = static_cast<const __be32 *>(of_flat_dt_getprop(node, "reg", &l));
    if (!reg)
        return 0;
    const __be32 *endp = reg + l / 4;
    bool hotpluggable = of_flat_dt_getprop(node, "hotpluggable", nullptr) != nullptr;
    int entry = boot_root_addr_cells + boot_root_size_cells;
    // Cell counts come from the blob: a nonsense count reads nothing.
    if (boot_root_addr_cells < 0 || boot_root_size_cells < 0 || entry <= 0)
        return 0;

    while (endp - reg >= entry) {
        u64 base = fdt_read_cells(boot_root_addr_cells, &reg);
        u64 size = fdt_read_cells(boot_root_size_cells, &reg);
        if (size == 0)
            continue;
        ppc_dt_add_memory(base, size);
        if (hotpluggable && fdt_mark_hotplug(base, size))
            pr_warn("OF: fdt: failed to mark hotplug range 0x%llx - 0x%llx\n", base, base + size);
    }
    return 0;
}

namespace {

constexpr int FDT_MAX_NCELLS = 4;

void fdt_bus_cells(const void *blob, int node, int *na, int *ns)
{
    int len;
    const void *p = fdt_getprop(blob, node, "#address-cells", &len);
    *na = p && len >= 4 ? (int)fdt32_ld(p) : boot_root_addr_cells;
    p = fdt_getprop(blob, node, "#size-cells", &len);
    *ns = p && len >= 4 ? (int)fdt32_ld(p) : boot_root_size_cells;
}

inline bool fdt_counts_ok(int na, int ns) { return na > 0 && na <= FDT_MAX_NCELLS && ns > 0; }

u64 fdt_cells_number(const __be32 *cells, int n)
{
    const __be32 *p = cells;
    return fdt_read_cells(n, &p);
}

u64 fdt_bus_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    u64 cp = fdt_cells_number(range, na);
    u64 s = fdt_cells_number(range + na + pna, ns);
    u64 da = fdt_cells_number(addr, na);
    if (da < cp || da >= cp + s)
        return fdt_bad_address;
    return da - cp;
}

void fdt_bus_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = fdt_cells_number(addr, na) + offset;
    memset(addr, 0, na * 4);
    if (na > 1)
        fdt32_st(&addr[na - 2], (u32)(a >> 32));
    fdt32_st(&addr[na - 1], (u32)a);
}

const char *flat_name(const void *blob, int node)
{
    const char *n = fdt_get_name(blob, node, nullptr);
    return n ? n : "";
}

} // namespace

u64 fdt_translate_reg(const void *blob, int node_offset)
{
    int len;
    const __be32 *reg = static_cast<const __be32 *>(fdt_getprop(blob, node_offset, "reg", &len));
    if (!reg) {
        pr_err("OF: fdt: warning: device tree node '%s' has no address.\n",
               flat_name(blob, node_offset));
        return fdt_bad_address;
    }
    int parent = fdt_parent_offset(blob, node_offset);
    if (parent < 0)
        return fdt_bad_address;
    int na, ns;
    fdt_bus_cells(blob, parent, &na, &ns);
    if (!fdt_counts_ok(na, ns)) {
        pr_err("OF: fdt: Bad cell count for %s\n", flat_name(blob, node_offset));
        return fdt_bad_address;
    }
    // A "reg" shorter than one address has nothing to translate.
    if (len < na * 4)
        return fdt_bad_address;
    __be32 addr[FDT_MAX_NCELLS];
    memcpy(addr, reg, na * 4);

    for (;;) {
        int grand = fdt_parent_offset(blob, parent);
        if (grand < 0)
            return fdt_cells_number(addr, na);
        int pna, pns;
        fdt_bus_cells(blob, grand, &pna, &pns);
        if (!fdt_counts_ok(pna, pns)) {
            pr_err("OF: fdt: Bad cell count for %s\n", flat_name(blob, parent));
            return fdt_bad_address;
        }
        int rlen;
        const __be32 *ranges =
            static_cast<const __be32 *>(fdt_getprop(blob, parent, "ranges", &rlen));
        if (!ranges)
            return fdt_bad_address;
        u64 offset = fdt_bad_address;
        if (rlen == 0) {
            offset = fdt_cells_number(addr, na);
            memset(addr, 0, pna * 4);
        } else {
            int cells = rlen / 4, rone = na + pna + ns;
            for (; cells >= rone; cells -= rone, ranges += rone) {
                offset = fdt_bus_map(addr, ranges, na, ns, pna);
                if (offset != fdt_bad_address)
                    break;
            }
            if (offset == fdt_bad_address)
                return fdt_bad_address;
            memcpy(addr, ranges + na, pna * 4);
        }
        fdt_bus_translate(addr, offset, pna);
        na = pna;
        ns = pns;
        parent = grand;
    }
}

// The early console named by /chosen's stdout-path, for "earlycon" given
// without a value.
int fdt_chosen_stdout_console()
{
    const void *fdt = boot_fdt;
    if (!fdt)
        return -ENOENT;
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0)
        chosen = fdt_path_offset(fdt, "/chosen@0");
    if (chosen < 0)
        return -ENOENT;
    int len = 0;
    const char *p = static_cast<const char *>(fdt_getprop(fdt, chosen, "stdout-path", &len));
    if (!p)
        p = static_cast<const char *>(fdt_getprop(fdt, chosen, "morvu,stdout-path", &len));
    if (!p || !len)
        return -ENOENT;
    const char *colon = strchr(p, ':');
    int path_len = colon ? int(colon - p) : int(strlen(p));
    const char *options = colon ? colon + 1 : nullptr;
    int node = fdt_path_offset_namelen(fdt, p, path_len);
    if (node < 0) {
        pr_warn("OF: fdt: earlycon: stdout-path %.*s not found\n", path_len, p);
        return 0;
    }
    for (const earlycon_entry &e : earlycon_table) {
        if (!e.compatible[0] || fdt_node_check_compatible(fdt, node, e.compatible))
            continue;
        if (earlycon_setup_from_dt(&e, node, options) == 0)
            return 0;
    }
    return -ENODEV;
}
