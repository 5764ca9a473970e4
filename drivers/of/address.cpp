// Address translation: a "reg" address in its bus's space, carried up the
// tree through each bus's "ranges" to a CPU physical address.
#include <morvu/of_address.h>
#include "of_private.h"
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/err.h>
#include <morvu/logic_pio.h>


// The port number of a CPU address in a PCI host bridge's I/O window, all
// ones when no window holds it (the PCI host-bridge layer).
unsigned long pci_address_to_pio(phys_addr_t address);

// Turns device-tree addresses into CPU addresses, resources and mappings. A table of per-bus
// operations supplies cell counts, range matching and flag decoding, and match_bus picks the row
// for a parent node. translate_walk_from carries an address up one bus at a time: the child bus's
// map finds the offset inside a range entry, and the parent bus's translate adds it to that
// entry's parent base. The property readers feed this walk, of_address_resource_fill turns its
// result into a 32-bit resource, and the mapping helpers build on that. The range parsers step
// through a whole ranges property with the same table and walk.
struct of_bus_ops {
    const char *name;
    // Names the property that lists a device's addresses on this bus; the readers below take it
    // from here instead of assuming "reg".
    const char *addresses;
    // Asked in table order, so a row is tried only after the rows before it refused the node.
    bool (*match)(of_node *parent);
    // Either pointer may be null when the caller wants just one of the counts.
    void (*count_cells)(of_node *child, int *na, int *ns);
    // Gives the distance of addr from the start of the range entry, or fdt_bad_address when the
    // entry does not cover it, so that the caller can try the next entry.
    u64 (*map)(const __be32 *addr, const __be32 *range, int na, int ns, int pna);
    // Adds offset in place to an address already laid out in this bus's cells; zero means success.
    int (*translate)(__be32 *addr, u64 offset, int na);
    // Set when the first address cell holds flags and no address bits; read_range_entry then
    // leaves that cell out of the number.
    bool has_flags;
    unsigned int (*get_flags)(const __be32 *addr);
};

namespace {

// Bounds na before it sizes a copy into the fixed cell buffer of translate_walk_from.
inline bool check_addr_count(int na) { return na > 0 && na <= OF_MAX_ADDR_CELLS; }
// A walk also needs a size, since range entries are matched by length. get_address is looser and
// accepts a size count of zero, for children that have an address but no extent.
inline bool check_counts(int na, int ns) { return check_addr_count(na) && ns > 0; }

// Joins big-endian cells, most significant first: {0x1, 0x80000000} with size 2 gives 0x180000000.
// With more than two cells the upper ones are shifted out and the low 64 bits remain; a size of
// zero gives 0.
u64 read_number(const __be32 *cell, int size)
{
    u64 r = 0;
    for (; size > 0; size--)
        r = (r << 32) | fdt32_ld(cell++);
    return r;
}

// A range entry is laid out as child address (na cells), parent address (pna cells), size (ns
// cells). With one cell each, the entry {0x0, 0xe0000000, 0x100000} and address 0x4500 give offset
// 0x4500, which the parent's translate later turns into 0xe0004500.
u64 default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    u64 cp = read_number(range, na);
    u64 s = read_number(range + na + pna, ns);
    u64 da = read_number(addr, na);
    if (da < cp || da >= cp + s)
        return fdt_bad_address;
    return da - cp;
}

// Rewrites the address in na cells after adding the offset, carrying into the upper cell: {0x0,
// 0xfffff000} plus 0x2000 becomes {0x1, 0x1000}. Cells above the low two end up zero.
int default_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = read_number(addr, na);
    memset(addr, 0, na * 4);
    a += offset;
    if (na > 1)
        fdt32_st(&addr[na - 2], (u32)(a >> 32));
    fdt32_st(&addr[na - 1], (u32)a);
    return 0;
}

void default_count_cells(of_node *dev, int *na, int *ns)
{
    if (na)
        *na = of_n_addr_cells(dev);
    if (ns)
        *ns = of_n_size_cells(dev);
}

bool default_match(of_node *) { return true; }

unsigned int default_flags(const __be32 *) { return OF_RES_MEM; }

// Decodes the first cell of a PCI address, whose bits 24 and 25 give the space: 0x01000000 is I/O,
// and 0x42000000 is memory with the prefetch bit. Configuration space (code 0) yields no type
// flag, which makes of_address_resource_fill refuse it.
unsigned int pci_flags(const __be32 *addr)
{
    u32 w = fdt32_ld(addr);
    unsigned int flags = 0;
    switch ((w >> 24) & 0x03) {
    case 0x01:
        flags |= OF_RES_IO;
        break;
    case 0x02:
    case 0x03:
        flags |= OF_RES_MEM;
        break;
    }
    if (w & 0x40000000)
        flags |= OF_RES_PREFETCH;
    return flags;
}

// Keeps the missing device_type warning to a single print, as pci_match runs for the same nodes
// again and again.
bool pcie_warned;

bool pci_match(of_node *np)
{
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    if (!type) {
        // A node named "pcie" is accepted without a device_type; otherwise it would fall through
        // to the default bus and its flags cell would be read as part of the address.
        if (of_node_name_eq(np, "pcie")) {
            if (!pcie_warned) {
                pcie_warned = true;
                pr_warn("OF: %s: Missing device_type\n", np->full_name);
            }
            return true;
        }
        return false;
    }
    return !strcmp(type, "pci") || !strcmp(type, "pciex") || !strcmp(type, "vci") ||
           !strcmp(type, "ht");
}

void pci_count_cells(of_node *, int *na, int *ns)
{
    if (na)
        *na = 3;
    if (ns)
        *ns = 2;
}

u64 pci_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // Only the memory and I/O bits must agree, so a prefetchable address can still fall in a
    // non-prefetchable window of the same space.
    unsigned int af = pci_flags(addr), rf = pci_flags(range);
    if ((af ^ rf) & (OF_RES_MEM | OF_RES_IO))
        return fdt_bad_address;
    // The flags cell is skipped on both sides. The parent address has no such adjustment, so the
    // size still starts at na + pna.
    u64 cp = read_number(range + 1, na - 1);
    u64 s = read_number(range + na + pna, ns);
    u64 da = read_number(addr + 1, na - 1);
    if (da < cp || da >= cp + s)
        return fdt_bad_address;
    return da - cp;
}

// Leaves the first cell, which translate_one copied from the range entry as flags, and adds the
// offset to the cells after it.
int skip_first_translate(__be32 *addr, u64 offset, int na)
{
    return default_translate(addr + 1, offset, na - 1);
}

bool isa_match(of_node *np) { return of_node_name_eq(np, "isa"); }

void isa_count_cells(of_node *, int *na, int *ns)
{
    if (na)
        *na = 2;
    if (ns)
        *ns = 1;
}

u64 isa_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // Bit 0 of the first cell tells I/O from memory; an I/O port must not match a memory range
    // that happens to cover the same number.
    if ((fdt32_ld(addr) ^ fdt32_ld(range)) & 1)
        return fdt_bad_address;
    u64 cp = read_number(range + 1, na - 1);
    u64 s = read_number(range + na + pna, ns);
    u64 da = read_number(addr + 1, na - 1);
    if (da < cp || da >= cp + s)
        return fdt_bad_address;
    return da - cp;
}

unsigned int isa_flags(const __be32 *addr)
{
    return (fdt32_ld(addr) & 1) ? OF_RES_IO : OF_RES_MEM;
}

// Order matters: the first match wins, and the default row accepts every node, so it has to stay
// last. A new bus type goes before it.
constexpr of_bus_ops of_bus_table[] = {
    {"pci", "assigned-addresses", pci_match, pci_count_cells, pci_map, skip_first_translate,
     true, pci_flags},
    {"isa", "reg", isa_match, isa_count_cells, isa_map, skip_first_translate, true, isa_flags},
    {"default", "reg", default_match, default_count_cells, default_map, default_translate,
     false, default_flags},
};
static_assert(ARRAY_SIZE(of_bus_table) == 3);

const of_bus_ops *match_bus(of_node *np)
{
    for (const of_bus_ops &bus : of_bus_table)
        if (bus.match(np))
            return &bus;
    return &of_bus_table[ARRAY_SIZE(of_bus_table) - 1];
}

// -1 means not asked yet; afterwards it holds 0 or 1, so the machine's compatible strings are
// searched once.
int ranges_quirk_state = -1;

// Tells whether a missing "ranges" may be treated like an empty one, that is, as a one-to-one
// mapping.
bool empty_ranges_quirk(of_node *np)
{
    if (of_device_is_compatible(np, "1682m-sdc"))
        return true;
    if (ranges_quirk_state < 0)
        ranges_quirk_state = of_machine_is_compatible("Power Macintosh") ||
                             of_machine_is_compatible("MacRISC");
    return ranges_quirk_state;
}

// Moves addr up one level, from parent's child space (na, ns) into the space above it (pna), in
// place. False means that the address cannot be reached from above. The caller must have checked
// pna against the buffer size first, as pna cells are written here.
bool translate_one(of_node *parent, const of_bus_ops *bus, const of_bus_ops *pbus, __be32 *addr,
                   int na, int ns, int pna, const char *rprop)
{
    int rlen;
    const __be32 *ranges = static_cast<const __be32 *>(of_get_property(parent, rprop, &rlen));
    u64 offset = fdt_bad_address;
    // A bus without "ranges" normally hides its children from the CPU. A missing "dma-ranges" is
    // tolerated and treated as one-to-one, as are the quirk machines.
    if (!ranges && !empty_ranges_quirk(parent) && strcmp(rprop, "dma-ranges"))
        return false;
    if (!ranges || rlen == 0) {
        // For a one-to-one mapping the whole address becomes the offset and the base becomes zero,
        // so translate writes the same number back in the parent's cell count.
        offset = read_number(addr, na);
        memset(addr, 0, pna * 4);
    } else {
        rlen /= 4;
        // One entry's length in cells: a PCI bridge with na 3 and ns 2 under a parent with pna 2
        // has 7 cells, so a 56-byte property holds two entries.
        int rone = na + pna + ns;
        for (; rlen >= rone; rlen -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna);
            if (offset != fdt_bad_address)
                break;
        }
        if (offset == fdt_bad_address)
            return false;
        // Takes the parent base of the entry that matched; ranges still points at it because the
        // loop breaks before advancing.
        memcpy(addr, ranges + na, 4 * pna);
    }
    return pbus->translate(addr, offset, pna) == 0;
}

using parent_step_fn = of_node *(*)(const of_node *);

// Where a walk starts: the node's parent, the parent's bus and the node's
// cell counts under it, which reading the node's address already found.
struct walk_start {
    // Null for a node without a parent; bus is then null and both counts are zero, so this has to
    // be tested before the others are used.
    of_node *parent;
    const of_bus_ops *bus;
    int na, ns;
};

// Translates in_addr level by level until step finds no further parent. When *host comes back
// non-null, the result is a port on that host and not a CPU address, so callers have to look at
// host before using the number.
u64 translate_walk_from(of_node *dev, const walk_start &start, parent_step_fn step, const __be32 *in_addr,
                        const char *rprop, of_node **host)
{
    __be32 addr[OF_MAX_ADDR_CELLS];
    *host = nullptr;
    of_node *parent = start.parent;
    if (!parent)
        return fdt_bad_address;
    const of_bus_ops *bus = start.bus;
    int na = start.na, ns = start.ns;
    if (!check_counts(na, ns)) {
        pr_err("OF: Bad cell count for %s\n", dev->full_name);
        return fdt_bad_address;
    }
    // Works on a copy, since each level rewrites the cells and in_addr usually points into the
    // property itself.
    memcpy(addr, in_addr, na * 4);

    for (;;) {
        dev = parent;
        parent = step(dev);
        // dev is the top of the tree here, so the address already stands in the CPU's own space.
        if (!parent)
            return read_number(addr, na);
        // A node registered as an indirect port-I/O host ends the walk:
        // the address cells after the first are the port.
        const logic_pio_range *io = logic_pio_find_range(of_fwnode_handle(dev));
        if (io && io->flags != LOGIC_PIO_CPU_MMIO) {
            *host = dev;
            return read_number(addr + 1, na - 1);
        }
        const of_bus_ops *pbus = match_bus(parent);
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        // Must come before translate_one, which writes pna cells into addr.
        if (!check_counts(pna, pns)) {
            pr_err("OF: Bad cell count for %s\n", dev->full_name);
            return fdt_bad_address;
        }
        if (!translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            return fdt_bad_address;
        // What was the parent side of this step is the child side of the next one.
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

walk_start walk_start_of(of_node *dev, parent_step_fn step)
{
    walk_start w{step(dev), nullptr, 0, 0};
    if (w.parent) {
        w.bus = match_bus(w.parent);
        w.bus->count_cells(dev, &w.na, &w.ns);
    }
    return w;
}

u64 translate_walk(of_node *dev, parent_step_fn step, const __be32 *in_addr, const char *rprop,
                   of_node **host)
{
    return translate_walk_from(dev, walk_start_of(dev, step), step, in_addr, rprop, host);
}

of_node *plain_parent(const of_node *np) { return of_get_parent(np); }

// The parent as seen by DMA: the node behind the "dma-mem" interconnect if one is named, else the
// structural parent. The two can differ, so a DMA walk may leave the path that register addresses
// take.
of_node *dma_parent_node(const of_node *np)
{
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index >= 0) {
        of_ref_args args;
        if (!of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
            return args.np;
    }
    return of_get_parent(np);
}

// Prepares to step through node's own range property. Its entries describe the space below node,
// so the bus and na/ns are looked up from node itself, while pna comes from the level above. On
// -ENOENT range is null, and of_pci_range_parser_one then returns nothing.
int range_parser_setup(of_range_parser *parser, of_node *node, const char *name)
{
    int rlen;
    parser->node = node;
    parser->bus = match_bus(node);
    parser->na = of_node_addr_cells_from(node);
    parser->ns = of_node_size_cells_from(node);
    parser->pna = of_n_addr_cells(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->range = static_cast<const __be32 *>(of_get_property(node, name, &rlen));
    if (!parser->range)
        return -ENOENT;
    parser->end = parser->range + rlen / 4;
    return 0;
}

// Decodes the entry at at. The CPU address is found by walking up from node with the entry's
// parent address, so it is fully translated and may be fdt_bad_address.
void read_range_entry(of_range_parser *p, const __be32 *at, of_range_entry *e)
{
    int busflag_na = p->bus->has_flags ? 1 : 0;
    e->flags = p->bus->get_flags(at);
    e->bus_addr = read_number(at + busflag_na, p->na - busflag_na);
    e->cpu_addr = p->dma ? of_translate_dma_address(p->node, at + p->na)
                         : of_translate_address(p->node, at + p->na);
    e->size = read_number(at + p->pna + p->na, p->ns);
}

// Resources are 32-bit here: a translated range reaching above 4 GiB is
// refused rather than cut down onto other addresses.
// start: the walk's first step when the caller has it, or null.
int of_address_resource_fill(of_node *dev, const __be32 *addrp, u64 size, unsigned int flags,
                             const char *name, resource_node *r, const walk_start *start = nullptr)
{
    u64 taddr;
    of_node *host = nullptr;
    // An address with neither type, such as PCI configuration space, cannot become a resource.
    if (!(flags & (IORESOURCE_MEM | IORESOURCE_IO)))
        return -EINVAL;
    const walk_start first = start ? *start : walk_start_of(dev, plain_parent);
    taddr = translate_walk_from(dev, first, plain_parent, addrp, "ranges", &host);
    // A memory address behind an indirect port-I/O host has no CPU address.
    if ((flags & IORESOURCE_MEM) && host)
        taddr = fdt_bad_address;
    // The subtraction keeps the end within 32 bits without overflow: at 0xfffff000 a size of
    // 0x1000 is accepted and 0x1001 is refused.
    if (taddr == fdt_bad_address || taddr > 0xffffffffull || size > 0x100000000ull - taddr)
        return -EINVAL;
    if (host) {
        // An indirect host's ports come from its logical I/O range.
        u32 port = logic_pio_translate_hwaddr(of_fwnode_handle(host), (u32)taddr, (u32)size);
        if (port == 0xffffffffu)
            return -EINVAL;
        taddr = port;
    } else if (flags & IORESOURCE_IO) {
        // For I/O the resource holds the port number, so the CPU address just found is only a key
        // for the lookup.
        unsigned long port = pci_address_to_pio((phys_addr_t)taddr);
        if (port == ~0ul)
            return -EINVAL;
        taddr = port;
    }
    memset(r, 0, sizeof(*r));
    r->start = (resource_size_t)taddr;
    r->end = (resource_size_t)(taddr + size - 1);
    r->flags = flags;
    r->name = name;
    return 0;
}

} // namespace

namespace {

// of_get_address, handing back the walk's first step it found.
const __be32 *get_address(of_node *dev, int index, u64 *size, unsigned int *flags, walk_start *w)
{
    *w = walk_start_of(dev, plain_parent);
    if (!w->parent)
        return nullptr;
    const of_bus_ops *bus = w->bus;
    const int na = w->na, ns = w->ns;
    // A zero size count is allowed here; entries then consist of the address alone and *size reads
    // as 0.
    if (!check_addr_count(na) || ns < 0)
        return nullptr;
    int psize;
    const __be32 *prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
    if (!prop)
        return nullptr;
    psize /= 4;
    int onesize = na + ns;
    for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
        if (i == index) {
            if (size)
                *size = read_number(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            return prop;
        }
    }
    return nullptr;
}

} // namespace

// The returned pointer leads into the property's own cells and is still in the bus's address
// space; it needs of_translate_address to become a CPU address.
const __be32 *of_get_address(of_node *dev, int index, u64 *size, unsigned int *flags)
{
    walk_start w;
    return get_address(dev, index, size, flags, &w);
}

// Finds an entry by base address register instead of by position, since "assigned-addresses" need
// not list every register. Returns null when the parent is not a PCI bus.
const __be32 *of_get_pci_address(of_node *dev, int bar_no, u64 *size, unsigned int *flags)
{
    of_node *parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus_ops *bus = match_bus(parent);
    if (strcmp(bus->name, "pci"))
        return nullptr;
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    int psize;
    const __be32 *prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
    if (!prop)
        return nullptr;
    psize /= 4;
    int onesize = na + ns;
    for (; psize >= onesize; psize -= onesize, prop += onesize) {
        // The low byte of the first cell is the register's configuration offset: bar_no 0 looks
        // for 0x10, and bar_no 2 for 0x18.
        if ((fdt32_ld(prop) & 0xff) == (u32)(0x10 + 4 * bar_no)) {
            if (size)
                *size = read_number(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            return prop;
        }
    }
    return nullptr;
}

u64 of_translate_address(of_node *dev, const __be32 *in_addr)
{
    of_node *host;
    u64 ret = translate_walk(dev, plain_parent, in_addr, "ranges", &host);
    // Behind an indirect host the number is a port, which a caller expecting a CPU address must
    // not receive.
    return host ? fdt_bad_address : ret;
}

u64 of_translate_dma_address(of_node *dev, const __be32 *in_addr)
{
    of_node *host;
    return translate_walk(dev, dma_parent_node, in_addr, "dma-ranges", &host);
}

bool of_dma_is_coherent(of_node *) { return true; }

int of_pci_range_parser_init(of_range_parser *parser, of_node *node)
{
    return range_parser_setup(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_range_parser *parser, of_node *node)
{
    return range_parser_setup(parser, node, "dma-ranges");
}

// Returns the next range, merged with the entries that continue it: two entries of 0x10000000
// bytes with equal flags, contiguous on both the bus and CPU side, come out as one of 0x20000000.
// Null means the property is used up or was missing.
of_range_entry *of_pci_range_parser_one(of_range_parser *parser, of_range_entry *range)
{
    int np = parser->pna + parser->na + parser->ns;
    if (!range || !parser->range || parser->end - parser->range < np)
        return nullptr;
    read_range_entry(parser, parser->range, range);
    parser->range += np;
    while (parser->end - parser->range >= np) {
        of_range_entry next;
        read_range_entry(parser, parser->range, &next);
        // An entry that does not continue the range is left unconsumed, so the next call starts
        // with it.
        if (next.flags != range->flags || next.bus_addr != range->bus_addr + range->size ||
            next.cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += next.size;
        parser->range += np;
    }
    return range;
}

// Builds a table of bus-to-CPU windows for np, allocated here and left to the caller through *map.
// An entry of size zero ends it. On failure *map is not written.
int of_dma_range_map(of_node *np, dma_range_map_entry **map)
{
    of_node *node = np;
    const void *ranges = nullptr;
    bool passed_level = false;
    int len;
    while (node) {
        ranges = of_get_property(node, "dma-ranges", &len);
        // An empty "dma-ranges" means no translation at this level.
        if (ranges && len > 0)
            break;
        // The starting node may lack "dma-ranges", but once the walk has moved up, a level without
        // the property ends it with -ENODEV.
        if (passed_level && !ranges)
            return -ENODEV;
        passed_level = true;
        node = dma_parent_node(node);
    }
    if (!node || !ranges)
        return -ENODEV;

    of_range_parser parser;
    of_range_entry range;
    of_pci_dma_range_parser_init(&parser, node);
    // Counts merged ranges first; the second pass starts the parser afresh and merges the same
    // way, so the count fits.
    int num_ranges = 0;
    while (of_pci_range_parser_one(&parser, &range))
        num_ranges++;

    // The extra zeroed element is the terminator. Ranges skipped below only leave more zeroed
    // elements at the end.
    auto *r = static_cast<dma_range_map_entry *>(
        kcalloc(num_ranges + 1, sizeof(dma_range_map_entry), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    *map = r;

    of_pci_dma_range_parser_init(&parser, node);
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == fdt_bad_address) {
            pr_err("OF: translation of DMA address(%llx) to CPU address failed node(%s)\n",
                   range.bus_addr, node->full_name);
            continue;
        }
        r->cpu_start = range.cpu_addr;
        r->dma_start = range.bus_addr;
        r->size = range.size;
        // CPU minus bus address: bus 0x80000000 at CPU address 0 gives -0x80000000, so adding the
        // offset to a bus address yields the CPU address.
        r->offset = (s64)(range.cpu_addr - range.bus_addr);
        r++;
    }
    return 0;
}

int of_address_to_resource(of_node *dev, int index, resource_node *r)
{
    u64 size;
    unsigned int flags;
    walk_start w;
    const __be32 *addrp = get_address(dev, index, &size, &flags, &w);
    if (!addrp)
        return -EINVAL;
    const char *name = nullptr;
    // A non-zero result means that there is no such name; the resource then carries the node's
    // name. Either string is referenced, not copied.
    if (of_property_read_string_index(dev, "reg-names", index, &name))
        name = dev->full_name;
    return of_address_resource_fill(dev, addrp, size, flags, name, r, &w);
}

int of_pci_address_to_resource(of_node *dev, int bar, resource_node *r)
{
    u64 size;
    unsigned int flags;
    const __be32 *addrp = of_get_pci_address(dev, bar, &size, &flags);
    if (!addrp)
        return -EINVAL;
    return of_address_resource_fill(dev, addrp, size, flags, dev->full_name, r);
}

// Maps without reserving the region, and reports every failure as null.
void *of_iomap(of_node *np, int index)
{
    resource_node res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}

// Reserves the region, then maps it. Failures come back as error pointers, not as null as in
// of_iomap, so callers must test with IS_ERR. On success both the region and the mapping are held.
void *of_io_request_and_map(of_node *np, int index, const char *name)
{
    resource_node res;
    if (of_address_to_resource(np, index, &res))
        return ERR_PTR<void>(-EINVAL);
    if (!name)
        name = np->full_name;
    if (!__request_region(&iomem_resource, res.start, resource_size(&res), name, 0))
        return ERR_PTR<void>(-EBUSY);
    void *mem = ioremap(res.start, resource_size(&res));
    if (!mem) {
        // Gives the reservation back, or a later attempt on the same region would find it busy.
        __release_region(&iomem_resource, res.start, resource_size(&res));
        return ERR_PTR<void>(-ENOMEM);
    }
    return mem;
}

// I/O ranges need no registration here: ports come from the host bridge
// that maps the CPU address.
int of_pci_range_to_resource(const of_range_entry *range, of_node *np, resource_node *res)
{
    res->flags = range->flags;
    res->parent = res->child = res->sibling = nullptr;
    res->name = np->full_name;
    u64 start;
    if (res->flags & IORESOURCE_IO) {
        unsigned long port = pci_address_to_pio((phys_addr_t)range->cpu_addr);
        if (port == ~0ul || range->cpu_addr > 0xffffffffull)
            goto invalid;
        start = port;
    } else {
        if (range->cpu_addr > 0xffffffffull)
            goto invalid;
        start = range->cpu_addr;
    }
    // A range that would end past the 32-bit resource space is refused too.
    if (start > 0xffffffffull || !range->size || range->size - 1 > 0xffffffffull - start)
        goto invalid;
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)(start + range->size - 1);
    return 0;
invalid:
    res->start = (resource_size_t)~0ull;
    res->end = (resource_size_t)~0ull;
    return -EINVAL;
}
