// Services a driver uses on one function: capability searches, enable and
// disable counted up through the bridges above, bus mastering, BAR region
// claims and their managed forms, Memory-Write-and-Invalidate, INTx
// control, error-status clearing, BAR mappings, the interrupt-pin swizzle
// and DMA requester aliases. Process context unless stated otherwise.
#include <morvu/pci.h>
#include <morvu/devres.h>
#include <morvu/slab.h>
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/irqflags.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <asm/pci-bridge.h>
#include "pci.h"

// Finds capabilities in configuration space and changes a function's Command register, enable
// count and BAR claims, recording the changes of managed drivers so that they can be undone on
// detach. Enabling goes from the topmost bridge down to the function, and the work is done when
// the count leaves 0; disabling acts when it returns to 0. pcim_enable_device creates the managed
// record and sets mark_managed, after which the region, MWI and INTx calls find that record and
// note what they did. pcim_release_record later replays those notes backwards. Alignment requests,
// resizable BARs and Enhanced Allocation entries work on the same dev->resource array that the
// region and mapping calls read.
constinit u8 pci_cache_line_words = 0;

namespace {

// Bounds a walk whose next pointers form a loop: 48 entries of 4 bytes fill the 192 bytes from
// 0x40 to 0xff.
constexpr int PCI_FIND_CAP_TTL = 48;
// The same bound for the extended list: (4096 - 256) / 8 = 480 steps.
constexpr int PCI_EXT_CAP_STEPS = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;

// Follows the list from pos, the address of a byte holding a pointer, not of a capability. Returns
// the offset of the first entry with the wanted ID, or 0 on a read error, the end of the list or
// an exhausted budget. ttl is passed by pointer so that a caller making several walks, as ht_walk
// does, spends one budget across them all.
int cap_walk(pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
    u8 p;
    if (pci_bus_read_config_byte(bus, devfn, pos, &p))
        return 0;
    while ((*ttl)--) {
        // Offsets below 0x40 are the standard header, so a pointer there, 0 included, ends the
        // list.
        if (p < 0x40)
            break;
        // The two low bits of a pointer are reserved; 0x52 is followed as 0x50.
        p &= ~3;
        // One word holds both fields: 0x6005 is ID 0x05 with the next entry at 0x60.
        u16 ent;
        if (pci_bus_read_config_word(bus, devfn, p, &ent))
            break;
        int id = ent & 0xff;
        // All ones is what a function that no longer answers reads as.
        if (id == 0xff)
            break;
        if (id == cap)
            return p;
        p = (u8)(ent >> 8);
    }
    return 0;
}

int cap_walk_from(pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    return cap_walk(bus, devfn, pos, cap, &ttl);
}

// The list head of a header type, or 0 when it has no list.
u8 cap_list_start(pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
    u16 status;
    if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
        return 0;
    // Bit 7 of the header type flags a multi-function device and is no part of the layout, so 0x81
    // is handled as a bridge.
    switch (hdr_type & 0x7f) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    default:
        return 0;
    }
}

// Walks the HyperTransport entries among the capabilities until one has the wanted subtype. pos is
// again the address of a pointer byte, which is why the next search starts at p +
// PCI_CAP_LIST_NEXT.
int ht_walk(pci_dev *dev, u8 pos, int ht_cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    // Slave and host subtypes are encoded in the top three bits, the others in the top five. With
    // the wrong mask, unrelated low bits would take part in the comparison and hide a match.
    int mask = (ht_cap == PCI_HT_CAP_SLAVE || ht_cap == PCI_HT_CAP_HOST) ? 0xe0 : 0xf8;
    int p = cap_walk(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, &ttl);
    while (p) {
        u8 cap;
        if (pci_read_config_byte(dev, p + 3, &cap))
            return 0;
        if ((cap & mask) == ht_cap)
            return p;
        p = cap_walk(dev->bus, dev->devfn, (u8)(p + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
    }
    return 0;
}

// The managed record of a function.
struct pci_devres {
    // Set while the managed enable is outstanding. pci_disable_device clears it, so a driver that
    // disables by hand is not disabled a second time on release.
    u8 enabled : 1;
    // Keeps the function enabled after detach; regions, MWI and INTx are still undone.
    u8 pinned : 1;
    // The INTx state before the first change, 1 for enabled; meaningful once restore_intx is set.
    u8 orig_intx : 1;
    u8 restore_intx : 1;
    u8 mwi : 1;
    // Bit n is set while BAR n is claimed through region_request_one.
    u32 region_mask;
};

void pcim_release_record(device *gendev, void *res);

// Returns the record, or null for a function without a successful pcim_enable_device. The mark is
// tested first, so unmanaged functions skip the devres search.
pci_devres *find_pci_dr(pci_dev *dev)
{
    if (!dev->mark_managed)
        return nullptr;
    return static_cast<pci_devres *>(devres_find(&dev->dev, pcim_release_record, nullptr, nullptr));
}

// Finds or creates the record. It does not look at mark_managed, because pcim_enable_device calls
// it before that mark is set.
pci_devres *get_pci_dr(pci_dev *dev)
{
    auto *dr = static_cast<pci_devres *>(devres_find(&dev->dev, pcim_release_record, nullptr, nullptr));
    if (dr)
        return dr;
    auto *fresh = static_cast<pci_devres *>(devres_alloc(pcim_release_record, sizeof(pci_devres), GFP_KERNEL));
    if (!fresh)
        return nullptr;
    // devres_get searches again while adding: if another record got in first, that one is returned
    // and fresh is freed, so a device keeps a single record.
    return static_cast<pci_devres *>(devres_get(&dev->dev, fresh, nullptr, nullptr));
}

// Runs when devres drops the record. The function is disabled last, after its regions, MWI and
// INTx state have been put back.
void pcim_release_record(device *gendev, void *res)
{
    pci_dev *dev = to_pci_dev(gendev);
    auto *dr = static_cast<pci_devres *>(res);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (dr->region_mask & (1u << i))
            pci_release_region(dev, i);
    if (dr->mwi)
        pci_clear_mwi(dev);
    if (dr->restore_intx)
        pci_intx(dev, dr->orig_intx);
    if (dr->enabled && !dr->pinned)
        pci_disable_device(dev);
}

resource_node *tree_of(const resource_node *r)
{
    return (r->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
}

// Length of a BAR, 0 for an unset or inverted range. Ends are inclusive: 0xf0000000 to 0xf0003fff
// gives 0x4000.
resource_size_t region_len(const pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    if ((!r->start && !r->end) || r->end < r->start)
        return 0;
    return r->end - r->start + 1;
}

// Claims one BAR in the port or memory tree and notes it in the managed record, if there is one.
// An empty BAR, or one that is neither I/O nor memory, counts as success with nothing claimed. The
// exclusive flag affects memory BARs; a port claim ignores it.
int region_request_one(pci_dev *dev, int bar, const char *name, bool exclusive)
{
    const resource_node *r = &dev->resource[bar];
    resource_size_t len = region_len(dev, bar);
    if (!len)
        return 0;
    if (r->flags & IORESOURCE_IO) {
        if (!__request_region(&ioport_resource, r->start, len, name, 0))
            goto busy;
    } else if (r->flags & IORESOURCE_MEM) {
        if (!__request_region(&iomem_resource, r->start, len, name, exclusive ? IORESOURCE_EXCLUSIVE : 0))
            goto busy;
    } else {
        return 0;
    }
    if (pci_devres *dr = find_pci_dr(dev))
        dr->region_mask |= 1u << bar;
    return 0;
busy:
    pci_warn(dev, "BAR %d: can't reserve %pR\n", bar, r);
    return -EBUSY;
}

// Claims all the BARs in the mask or none of them.
int request_selected(pci_dev *dev, int bars, const char *name, bool exclusive)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)) || !region_request_one(dev, i, name, exclusive))
            continue;
        // Undoes the claims made before the failure. With bars 0x7 and BAR 2 busy, i steps back
        // through 1 and 0, and BAR 2 itself is not released, since it belongs to someone else.
        while (--i >= 0)
            if (bars & (1 << i))
                pci_release_region(dev, i);
        return -EBUSY;
    }
    return 0;
}

// Recurses to the root first, so that each bridge is enabled after the ones above it. Errors are
// logged but not returned; the caller goes on to enable its own function.
void enable_bridge(pci_dev *bridge)
{
    if (pci_dev *up = pci_upstream_bridge(bridge))
        enable_bridge(up);
    // A bridge already enabled gains no further count from this child, though it still needs bus
    // mastering to pass the child's DMA upwards. pci_disable_device on the child leaves the
    // bridge's count alone.
    if (pci_is_enabled(bridge)) {
        if (!bridge->mark_busmaster)
            pci_set_master(bridge);
        return;
    }
    int ret = pci_enable_device(bridge);
    if (ret)
        pci_err(bridge, "Error enabling bridge (%d), continuing\n", ret);
    pci_set_master(bridge);
}

// The enabling itself, without any counting: power state, link power management, platform enable
// for the resources in bars, fixups, then INTx. pci_reenable_device uses it directly for that
// reason.
int enable_core(pci_dev *dev, int bars)
{
    // A function that will not leave its low-power state is still enabled.
    int err = pci_set_power_state(dev, PCI_D0);
    if (err < 0 && err != -EIO)
        return err;
    pcie_aspm_powersave_apply(pci_upstream_bridge(dev));
    err = pcibios_device_enable(dev, bars);
    if (err < 0)
        return err;
    pci_fixup_device(pci_fixup_enable, dev);
    u8 pin = 0;
    (void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    // A pin of 0 means the function uses no legacy interrupt. For the rest, a disable bit left set
    // would keep INTx silent.
    if (pin) {
        u16 cmd = 0;
        (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & PCI_COMMAND_INTX_DISABLE)
            (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE));
    }
    return 0;
}

// Counts the caller and does the work for the first one. Later callers get 0 at once and their
// flags have no effect: after pci_enable_device_io, a call to pci_enable_device_mem just raises
// the count.
int enable_with_flags(pci_dev *dev, unsigned long flags)
{
    if (atomic_add_return(1, &dev->enable_count) > 1)
        return 0;
    pci_power_state_refresh(dev, PCI_D0);
    if (pci_dev *bridge = pci_upstream_bridge(dev))
        enable_bridge(bridge);
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    // bars has one bit for each resource index of the wanted type. On failure the count is taken
    // back, so that a later attempt is again the first and does the work.
    int err = enable_core(dev, bars);
    if (err < 0)
        atomic_sub_return(1, &dev->enable_count);
    return err;
}

// Writes the register if the bit really changes, but updates mark_busmaster in either case,
// because enable_bridge relies on it.
void set_master(pci_dev *dev, bool enable)
{
    u16 old = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &old);
    u16 cmd = enable ? (u16)(old | PCI_COMMAND_MASTER) : (u16)(old & ~PCI_COMMAND_MASTER);
    if (cmd != old)
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    dev->mark_busmaster = enable;
}

// Shared-interrupt helpers: Command and Status in one read through the
// bus's accessor, with interrupts off so nothing slips in between.
bool check_and_set_intx_mask(pci_dev *dev, bool mask)
{
    pci_bus *bus = dev->bus;
    irq_save_guard irq;
    u32 cmd_status;
    if (bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status))
        return false;
    // Status is the upper half of the dword read at PCI_COMMAND.
    bool pending = (cmd_status >> 16) & PCI_STATUS_INTERRUPT;
    if (mask != pending)
        return false;
    u16 orig = (u16)cmd_status;
    u16 cmd = mask ? (u16)(orig | PCI_COMMAND_INTX_DISABLE) : (u16)(orig & ~PCI_COMMAND_INTX_DISABLE);
    // The write is 2 bytes wide on purpose. A 4-byte one would write the Status half back too, and
    // its error bits are cleared by writing ones.
    if (cmd != orig)
        bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, cmd);
    return true;
}

// True if inner lies wholly within outer, both are of the same resource type and both have
// assigned addresses; the numbers in an unset range mean nothing.
bool res_contains(const resource_node *outer, const resource_node *inner)
{
    constexpr unsigned long type = 0x1f00;
    if ((outer->flags & type) != (inner->flags & type))
        return false;
    if ((outer->flags | inner->flags) & IORESOURCE_UNSET)
        return false;
    return outer->start <= inner->start && inner->end <= outer->end;
}

} // namespace

// Needs no pci_dev: the header type is read from the function itself, whereas pci_find_capability
// uses the cached one.
int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap)
{
    u8 hdr;
    if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr))
        return 0;
    u8 pos = cap_list_start(bus, devfn, hdr);
    return pos ? cap_walk_from(bus, devfn, pos, cap) : 0;
}

int pci_find_capability(pci_dev *dev, int cap)
{
    u8 pos = cap_list_start(dev->bus, dev->devfn, dev->header_type);
    return pos ? cap_walk_from(dev->bus, dev->devfn, pos, cap) : 0;
}

// pos is the offset of a capability already found; the search goes on from its next pointer, so
// that entry is not returned again.
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap)
{
    return cap_walk_from(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}

// Searches the extended list, starting after the entry at start, or from the beginning when start
// is 0. Returns 0 for a function that has no more than the conventional 256 bytes.
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap)
{
    if (dev->cfg_space_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    int pos = start ? start : PCI_CFG_SPACE_SIZE;
    u32 header;
    if (pci_read_config_dword(dev, pos, &header) || !header)
        return 0;
    for (int ttl = PCI_EXT_CAP_STEPS; ttl > 0; ttl--) {
        // The entry at start is passed over even if its ID matches, so feeding back each result
        // steps through all instances. With start 0, pos is 0x100 and the first entry is eligible.
        if ((int)(header & 0xffff) == cap && pos != start)
            return pos;
        // Bits 20 and up hold the next offset: header 0x14820001 is ID 1 with the next entry at
        // 0x148. A next offset of 0 falls below 0x100 and ends the walk.
        pos = (header >> 20) & 0xffc;
        if (pos < PCI_CFG_SPACE_SIZE || pci_read_config_dword(dev, pos, &header))
            break;
    }
    return 0;
}

int pci_find_ext_capability(pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

// Joins the two halves of the serial number, low dword first at offset 4. A result of 0 stands for
// a function without the capability.
u64 pci_get_dsn(pci_dev *dev)
{
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN);
    if (!pos)
        return 0;
    u32 lo = 0, hi = 0;
    (void)pci_read_config_dword(dev, pos + 4, &lo);
    (void)pci_read_config_dword(dev, pos + 8, &hi);
    return (u64)hi << 32 | lo;
}

int pci_find_ht_capability(pci_dev *dev, int ht_cap)
{
    u8 pos = cap_list_start(dev->bus, dev->devfn, dev->header_type);
    return pos ? ht_walk(dev, pos, ht_cap) : 0;
}

int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap)
{
    return ht_walk(dev, (u8)(pos + PCI_CAP_LIST_NEXT), ht_cap);
}

pci_dev *pci_upstream_bridge(pci_dev *dev) { return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self; }

int pci_enable_device(pci_dev *dev) { return enable_with_flags(dev, IORESOURCE_IO | IORESOURCE_MEM); }
int pci_enable_device_io(pci_dev *dev) { return enable_with_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev *dev) { return enable_with_flags(dev, IORESOURCE_MEM); }

// Programs an enabled function again, for all its resources, and leaves the count alone. A
// function that is not enabled is left as it is and 0 is returned.
int pci_reenable_device(pci_dev *dev)
{
    if (pci_is_enabled(dev))
        return enable_core(dev, (1 << PCI_NUM_RESOURCES) - 1);
    return 0;
}

// Disabling a disabled function is a caller's fault: report it once and
// keep the count at 0 rather than letting it go negative.
void pci_disable_device(pci_dev *dev)
{
    if (pci_devres *dr = find_pci_dr(dev))
        dr->enabled = 0;
    if (atomic_read(&dev->enable_count) <= 0) {
        WARN_ONCE(true, "%s %s: disabling already-disabled device\n",
                  dev->driver ? dev->driver->name : "", pci_name(dev));
        return;
    }
    // Earlier users remain until the count reaches 0; the last one out stops bus mastering before
    // the platform hook runs.
    if (atomic_sub_return(1, &dev->enable_count) != 0)
        return;
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MASTER)
        (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MASTER));
    pcibios_device_disable_hook(dev);
    dev->mark_busmaster = 0;
}

// Enables the function once for the life of the record. Repeated calls return 0 without raising
// the count, which matches the single pci_disable_device on release.
int pcim_enable_device(pci_dev *dev)
{
    pci_devres *dr = get_pci_dr(dev);
    if (!dr)
        return -ENOMEM;
    if (dr->enabled)
        return 0;
    int err = pci_enable_device(dev);
    if (!err) {
        // Set after success, since it makes find_pci_dr return the record. If the first enable
        // fails, the other calls go on treating the function as unmanaged.
        dev->mark_managed = 1;
        dr->enabled = 1;
    }
    return err;
}

void pcim_pin_device(pci_dev *dev)
{
    pci_devres *dr = find_pci_dr(dev);
    if (WARN_ON(!dr || !dr->enabled))
        return;
    dr->pinned = 1;
}

void pci_set_master(pci_dev *dev)
{
    set_master(dev, true);
    pcibios_master_hook(dev);
}

void pci_clear_master(pci_dev *dev) { set_master(dev, false); }

int pci_request_region(pci_dev *dev, int bar, const char *name) { return region_request_one(dev, bar, name, false); }

// Mirrors region_request_one: BARs that it skips are skipped here too. The managed bit is cleared
// so that the record does not release the same range again.
void pci_release_region(pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    resource_size_t len = region_len(dev, bar);
    if (!len || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
        return;
    __release_region(tree_of(r), r->start, len);
    if (pci_devres *dr = find_pci_dr(dev))
        dr->region_mask &= ~(1u << bar);
}

int pci_request_selected_regions(pci_dev *dev, int bars, const char *name)
{
    return request_selected(dev, bars, name, false);
}

int pci_request_selected_regions_exclusive(pci_dev *dev, int bars, const char *name)
{
    return request_selected(dev, bars, name, true);
}

// 0x3f selects the six standard BARs, 0 to 5.
int pci_request_regions(pci_dev *dev, const char *name) { return request_selected(dev, 0x3f, name, false); }
int pci_request_regions_exclusive(pci_dev *dev, const char *name) { return request_selected(dev, 0x3f, name, true); }

void pci_release_selected_regions(pci_dev *dev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(dev, i);
}

void pci_release_regions(pci_dev *dev) { pci_release_selected_regions(dev, 0x3f); }

// Mask of resource indexes with any of the given flags. It runs over PCI_NUM_RESOURCES entries, so
// bits above the six BARs can be set; the region calls ignore those.
int pci_select_bars(pci_dev *dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    return bars;
}

// Makes the function's cache line register suit the system's line size, counted in 4-byte words.
// Returns -EINVAL while that size is still 0 or if the function does not take it.
int pci_set_cacheline_size(pci_dev *dev)
{
    if (!pci_cache_line_words)
        return -EINVAL;
    u8 size = 0;
    (void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &size);
    // A larger multiple is accepted as it stands: with 16 words wanted, 32 passes and 24 does not.
    // The size test also rejects 0, which the modulo alone would let through.
    if (size >= pci_cache_line_words && !(size % pci_cache_line_words))
        return 0;
    (void)pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_words);
    (void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &size);
    // Functions may hardwire this register, so the value read back decides whether the write took
    // effect.
    if (size == pci_cache_line_words)
        return 0;
    pci_info(dev, "cache line size of %d is not supported\n", pci_cache_line_words * 4);
    return -EINVAL;
}

// The cache line size comes first because Memory-Write-and-Invalidate transfers whole lines;
// without a valid size the bit is not set.
int pci_set_mwi(pci_dev *dev)
{
    int err = pci_set_cacheline_size(dev);
    if (err)
        return err;
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_INVALIDATE))
        (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_INVALIDATE));
    return 0;
}

int pci_try_set_mwi(pci_dev *dev) { return pci_set_mwi(dev); }

int pcim_set_mwi(pci_dev *dev)
{
    pci_devres *dr = find_pci_dr(dev);
    if (!dr)
        return -ENOMEM;
    // Noted before the attempt, so release calls pci_clear_mwi even after a failure. That does no
    // harm, as it writes only when the bit is set.
    dr->mwi = 1;
    return pci_set_mwi(dev);
}

void pci_clear_mwi(pci_dev *dev)
{
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INVALIDATE)
        (void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_INVALIDATE));
}

// Turns INTx on or off. The managed record remembers the state before the first real change, and
// later changes do not overwrite it.
void pci_intx(pci_dev *dev, int enable)
{
    u16 old = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &old);
    u16 cmd = enable ? (u16)(old & ~PCI_COMMAND_INTX_DISABLE) : (u16)(old | PCI_COMMAND_INTX_DISABLE);
    if (cmd == old)
        return;
    (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    pci_devres *dr = find_pci_dr(dev);
    if (dr && !dr->restore_intx) {
        dr->restore_intx = 1;
        // The register did change, so the earlier state was the opposite of the request: enable 0
        // stores 1, and release turns INTx back on.
        dr->orig_intx = !enable;
    }
}

// For handlers on a shared line: true means that this function was interrupting and is now masked,
// false that its interrupt was not pending.
bool pci_check_and_mask_intx(pci_dev *dev) { return check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev *dev) { return check_and_set_intx_mask(dev, false); }

// Returns the error bits that were set, or -EIO if Status cannot be read. Status bits are cleared
// by writing ones, so just the bits seen are written back, and an error raised in between
// survives.
int pci_status_get_and_clear_errors(pci_dev *dev)
{
    u16 status;
    if (pci_read_config_word(dev, PCI_STATUS, &status))
        return -EIO;
    status &= PCI_STATUS_ERROR_BITS;
    if (status)
        (void)pci_write_config_word(dev, PCI_STATUS, status);
    return status;
}

// Maps a whole memory BAR, or returns null for a port BAR or one without an assigned address.
void *pci_ioremap_bar(pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    if (!(r->flags & IORESOURCE_MEM) || (r->flags & IORESOURCE_UNSET)) {
        pci_warn(dev, "can't ioremap BAR %d: %pR\n", bar, r);
        return nullptr;
    }
    return ioremap(r->start, pci_resource_len(dev, bar));
}

void *pci_ioremap_wc_bar(pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    if (WARN_ON(!(r->flags & IORESOURCE_MEM)))
        return nullptr;
    return ioremap_wc(r->start, pci_resource_len(dev, bar));
}

// Finds the BAR that contains res. A BAR starting at 0 is taken as unassigned and skipped.
resource_node *pci_find_resource(pci_dev *dev, resource_node *res)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        resource_node *r = &dev->resource[i];
        if (r->start && res_contains(r, res))
            return r;
    }
    return nullptr;
}

// Finds the bus window that contains res. The first one that does decides the result: if it is
// unsuitable, the search ends with null and does not try the others.
resource_node *pci_find_parent_resource(const pci_dev *dev, resource_node *res)
{
    for (int n = 0; n < pci_bus_window_max; n++) {
        resource_node *r = pci_bus_resource_n(dev->bus, n);
        if (!r) {
            // Any of the first four windows may be absent, so a gap there is skipped; from the
            // fifth on, null marks the end.
            if (n < 4)
                continue;
            return nullptr;
        }
        if (!res_contains(r, res))
            continue;
        // A prefetchable window cannot forward a non-prefetchable range.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return nullptr;
        return r;
    }
    return nullptr;
}

void pci_ignore_hotplug(pci_dev *dev)
{
    dev->mark_ignore_hotplug = 1;
    if (pci_dev *bridge = dev->bus->self)
        bridge->mark_ignore_hotplug = 1;
}

// Gives the pin on the parent bus that a pin behind a bridge is wired to, rotating by device
// number. For slot 5 and pin 2: (2 - 1 + 5) % 4 + 1 = 3. pin must be 1 to 4.
u8 pci_intx_pin_swizzle(pci_dev *dev, u8 pin)
{
    int slot = PCI_SLOT(dev->devfn);
    // With ARI the whole devfn is a function number, so the slot bits in it are no device number;
    // the device counts as 0.
    if (dev->bus->self && dev->bus->self->ari_enabled)
        slot = 0;
    return (u8)(((pin - 1 + slot) % 4) + 1);
}

// Applies the swizzle at each bridge up to the root bus. *pinp ends as the pin seen there, and the
// return value is the slot of the topmost device on the path.
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp)
{
    u8 pin = *pinp;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_intx_pin_swizzle(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return (u8)PCI_SLOT(dev->devfn);
}

// Highest bus number in the subtree, found by recursion; a child may reach beyond the end recorded
// for this bus.
unsigned char pci_bus_max_busnr(pci_bus *bus)
{
    unsigned char max = (unsigned char)bus->busn_res.end;
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        unsigned char n = pci_bus_max_busnr(child);
        if (n > max)
            max = n;
    }
    return max;
}

// Records further devfns under which this function's DMA may appear. Calls add to one another,
// since the mask is allocated once and kept.
void pci_dma_alias_add(pci_dev *dev, u8 devfn_from, unsigned nr_devfns)
{
    // A bus has 256 devfns, so the range is cut at the end: from 0xf8, a request for 16 becomes 8.
    // Without this, bitmap_set would write past the mask.
    nr_devfns = nr_devfns < 256u - devfn_from ? nr_devfns : 256u - devfn_from;
    if (!nr_devfns)
        return;
    if (!dev->dma_alias_mask)
        dev->dma_alias_mask = bitmap_zalloc(256, GFP_KERNEL);
    if (!dev->dma_alias_mask) {
        pci_warn(dev, "Unable to allocate DMA alias mask\n");
        return;
    }
    bitmap_set(dev->dma_alias_mask, devfn_from, nr_devfns);
    unsigned last = devfn_from + nr_devfns - 1;
    if (nr_devfns == 1)
        pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn_from), PCI_FUNC(devfn_from));
    else
        pci_info(dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n", PCI_SLOT(devfn_from),
                 PCI_FUNC(devfn_from), PCI_SLOT(last), PCI_FUNC(last));
}

// Held while pci_resource_alignment_param is parsed, so the string must not change without it.
DEFINE_MUTEX(pci_resource_alignment_lock);

namespace {

// The alignment the parameter asks for this device: 0 for none; *resize
// when an entry named it (the BARs then grow to the alignment).
resource_size_t requested_alignment(pci_dev *dev, bool *resize)
{
    resource_size_t align = pcibios_default_align_hook();
    *resize = false;
    mutex_lock(&pci_resource_alignment_lock);
    const char *p = pci_resource_alignment_param;
    if (!p || !*p)
        goto out;
    // Resources must stay where firmware put them, so even the platform default is dropped. The
    // lock also guards told, which limits the message to one.
    if (pci_flags & PCI_PROBE_ONLY) {
        static bool told;
        if (!told)
            pr_info("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
        told = true;
        align = 0;
        goto out;
    }
    while (*p) {
        // Each entry is an optional order and '@', then a device spec; entries are separated by
        // ';' or ','. Without an order, 12 gives 1 << 12 = 4096 bytes.
        int order = 12;
        const char *q = p;
        bool neg = *q == '-';
        if (*q == '-' || *q == '+')
            q++;
        if (*q >= '0' && *q <= '9') {
            long v = 0;
            // Stops adding digits once v exceeds 1000, so a long number cannot overflow; the loop
            // below skips the rest. Such a value is over 63 and falls back to 12.
            while (*q >= '0' && *q <= '9' && v <= 1000)
                v = v * 10 + (*q++ - '0');
            while (*q >= '0' && *q <= '9')
                q++;
            // Without '@' the digits were the start of the device spec, so p stays put and they
            // are parsed again as part of it.
            if (*q == '@') {
                order = (int)(neg ? -v : v);
                if (order > 63) {
                    pr_err("PCI: Invalid requested alignment (order %d)\n", order);
                    order = 12;
                }
                p = q + 1;
            }
        }
        const char *end = p;
        int ret = pci_dev_spec_match(dev, p, &end);
        if (ret < 0) {
            pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
            break;
        }
        if (ret == 1) {
            *resize = true;
            // Order 16 gives 65536. A negative order, or one too wide for the type, gives 0, which
            // exempts the device even from the platform default.
            align = order >= 0 && order < (int)(8 * sizeof(resource_size_t)) ? (resource_size_t)1 << order : 0;
            break;
        }
        if ((*end != ';' && *end != ',') || !end[1])
            break;
        p = end + 1;
    }
out:
    mutex_unlock(&pci_resource_alignment_lock);
    return align;
}

} // namespace

// Rewrites the memory resources of a device so that later assignment places them at the requested
// alignment. Must run before addresses are assigned, because each resource changed here is marked
// unset.
void pci_resource_alignment_apply(pci_dev *dev)
{
    if (dev->is_virtfn)
        return;
    bool resize;
    resource_size_t align = requested_alignment(dev, &resize);
    if (!align)
        return;
    if ((dev->header_type & 0x7f) == PCI_HEADER_TYPE_NORMAL && dev->class_ >> 8 == 0x0600) {
        pci_warn(dev, "Can't reassign resources to host bridge\n");
        return;
    }
    // Memory decoding goes off before the ranges are forgotten, or the device would go on
    // answering at its old addresses. It is still off on return.
    u16 cmd = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    (void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        resource_node *r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            continue;
        if (r->flags & IORESOURCE_PCI_FIXED) {
            pci_info(dev, "BAR%d %pR: ignoring requested alignment %#llx\n", i, r, (unsigned long long)align);
            continue;
        }
        resource_size_t size = resource_size(r);
        // A BAR is naturally aligned to its size, so one at least this large already meets the
        // request.
        if (size >= align)
            continue;
        pci_info(dev, "BAR%d %pR: requesting alignment to %#llx\n", i, r, (unsigned long long)align);
        // Two ways to get the alignment. For size 0x100 and alignment 0x1000, growing gives 0 to
        // 0xfff; otherwise the range is 0x1000 to 0x10ff, keeping its size, with start carrying
        // the alignment as IORESOURCE_STARTALIGN says.
        if (resize) {
            r->start = 0;
            r->end = align - 1;
        } else {
            r->flags &= ~IORESOURCE_SIZEALIGN;
            r->flags |= IORESOURCE_STARTALIGN;
            r->start = align;
            r->end = align + size - 1;
        }
        r->flags |= IORESOURCE_UNSET;
    }
    if ((dev->header_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
        return;
    for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 4; i++) {
        resource_node *r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            continue;
        r->flags |= IORESOURCE_UNSET;
        // The end must be computed before start is cleared, as resource_size uses both: 0xe0000000
        // to 0xe00fffff becomes 0 to 0xfffff.
        r->end = resource_size(r) - 1;
        r->start = 0;
    }
    // Base above limit: the memory windows forward nothing until assigned.
    (void)pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    (void)pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    (void)pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    (void)pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0);
}

namespace {

constexpr int EXT_CAP_REBAR = 0x15, REBAR_CAP = 4, REBAR_CTRL = 8;

// The entry of a BAR in the Resizable BAR capability: its offset, or
// -ENOTSUPP without the capability and -ENOENT without an entry.
int rebar_entry(pci_dev *dev, int bar)
{
    int pos = pci_find_ext_capability(dev, EXT_CAP_REBAR);
    if (!pos)
        return -ENOTSUPP;
    u32 ctrl = 0;
    (void)pci_read_config_dword(dev, pos + REBAR_CTRL, &ctrl);
    // The number of entries is in the first control register, so it is read once before the loop.
    // Entries are 8 bytes apart, and the returned offset is such that REBAR_CAP and REBAR_CTRL can
    // be added for any entry.
    int n = (int)((ctrl & 0xe0) >> 5);
    // No entry lies past the configuration space.
    for (int i = 0; i < n && pos + REBAR_CTRL + 4 <= PCI_CFG_SPACE_EXP_SIZE; i++, pos += 8) {
        (void)pci_read_config_dword(dev, pos + REBAR_CTRL, &ctrl);
        if ((int)(ctrl & 7) == bar)
            return pos;
    }
    return -ENOENT;
}

int (*pci_vga_hook)(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);

} // namespace

// Bit n of the result stands for a size of 2^n MB; 0 means that the BAR cannot be resized.
u32 pci_rebar_sizes_get(pci_dev *dev, int bar)
{
    int pos = rebar_entry(dev, bar);
    if (pos < 0)
        return 0;
    u32 cap = 0;
    (void)pci_read_config_dword(dev, pos + REBAR_CAP, &cap);
    u32 sizes = cap >> 4;
    // This one advertises sizes its BAR 0 cannot take.
    if (dev->vendor == 0x1002 && dev->device == 0x731f && bar == 0 && sizes == 0x7000)
        sizes = 0x3f00;
    return sizes;
}

// Current size in the same encoding, so 8 is 256 MB, or the negative error of rebar_entry.
int pci_rebar_size_get(pci_dev *dev, int bar)
{
    int pos = rebar_entry(dev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl = 0;
    (void)pci_read_config_dword(dev, pos + REBAR_CTRL, &ctrl);
    return (int)((ctrl & 0x1f00) >> 8);
}

// Replaces the five-bit size field and keeps the other control bits. The size is not compared with
// pci_rebar_sizes_get here; that is left to the caller.
int pci_rebar_size_set(pci_dev *dev, int bar, int size)
{
    int pos = rebar_entry(dev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl = 0;
    (void)pci_read_config_dword(dev, pos + REBAR_CTRL, &ctrl);
    ctrl = (ctrl & ~0x1f00u) | ((u32)size << 8 & 0x1f00u);
    (void)pci_write_config_dword(dev, pos + REBAR_CTRL, ctrl);
    return 0;
}

// There is one slot: a later registration replaces the earlier one, and null removes the hook.
void pci_vga_hook_register(int (*hook)(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags))
{
    pci_vga_hook = hook;
}

// Switches legacy VGA decoding on the device, on the bridges above it, or both, as flags say. The
// hook goes first, and a nonzero result from it stops the call before any register is written.
int pci_vga_decode_set(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
    WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    if (pci_vga_hook) {
        int rc = pci_vga_hook(dev, decode, command_bits, flags);
        if (rc)
            return rc;
    }
    if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
        u16 cmd = 0;
        (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
        cmd = decode ? (u16)(cmd | command_bits) : (u16)(cmd & ~command_bits);
        (void)pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
        return 0;
    // VGA cycles reach the device only if each bridge on the way forwards them, so all are
    // switched. A root bus has no bridge device and is passed over.
    for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
        pci_dev *bridge = bus->self;
        if (!bridge)
            continue;
        u16 ctl = 0;
        (void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
        ctl = decode ? (u16)(ctl | PCI_BRIDGE_CTL_VGA) : (u16)(ctl & ~PCI_BRIDGE_CTL_VGA);
        (void)pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
    }
    return 0;
}

namespace {

// Resource flags indexed by the entry's property code. All are fixed, so the alignment code above
// leaves such BARs in place.
constexpr unsigned long EA_FLAGS[] = {
    IORESOURCE_MEM | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI,                       // memory
    IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI, // prefetchable
    IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI,                        // I/O
    IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI,
    IORESOURCE_MEM | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI,
};

// One entry at pos; the offset of the next, whatever this one holds.
int ea_entry(pci_dev *dev, int pos)
{
    u32 dw0 = 0;
    (void)pci_read_config_dword(dev, pos, &dw0);
    // The size field leaves out the first dword: a value of 2 means 12 bytes, for header, base and
    // max offset.
    const int size = (int)((dw0 & 7) + 1) * 4;
    const int next = pos + size;
    if (!(dw0 & 0x80000000u))
        return next;
    const unsigned bei = (dw0 >> 4) & 0xf;
    unsigned prop = (dw0 >> 8) & 0xff;
    // A primary property in this range is not one this code can use, so the entry's secondary
    // property is tried instead.
    if (prop >= 8 && prop <= 252)
        prop = (dw0 >> 16) & 0xff;
    if (prop > 7)
        return next;
    resource_node *res;
    if (bei <= 5 && prop <= 2) {
        res = &dev->resource[bei];
    } else if (bei == 8) {
        res = &dev->resource[PCI_ROM_RESOURCE];
    } else {
        pci_err(dev, "Unsupported EA entry BEI: %u\n", bei);
        return next;
    }
    // Matters for ROM entries, where codes 5 to 7 get this far; BAR entries were limited to 0 to 2
    // above.
    if (prop >= sizeof(EA_FLAGS) / sizeof(EA_FLAGS[0])) {
        pci_err(dev, "Unsupported EA properties: %#x\n", prop);
        return next;
    }
    unsigned long flags = EA_FLAGS[prop];
    int at = pos + 4;
    u32 base = 0, max = 0, hi = 0;
    (void)pci_read_config_dword(dev, at, &base);
    (void)pci_read_config_dword(dev, at + 4, &max);
    at += 8;
    // Addresses above 4 GB cannot be reached here: such an entry is left.
    const u32 halves[] = {base, max};
    for (u32 half : halves) {
        // Bit 1 of base or max says that an upper dword follows. These come after both low halves,
        // base's first, so at moves on just when one is present.
        if (!(half & 2))
            continue;
        (void)pci_read_config_dword(dev, at, &hi);
        at += 4;
        if (hi)
            return next;
        flags |= IORESOURCE_MEM_64;
    }
    // The low two bits are flags, read as 0 in the base and 1 in the offset: base 0xfe000000 with
    // max 0x00000ffc ends at 0xfe000fff.
    resource_size_t start = base & ~3u, end = start + (resource_size_t)(max | 3u);
    if (end < start) {
        pci_err(dev, "EA Entry crosses address boundary\n");
        return next;
    }
    // The dwords consumed must add up to the declared size, or the entry was misread.
    if (at - pos != size) {
        pci_err(dev, "EA Entry Size (%d) does not match length read (%d)\n", size, at - pos);
        return next;
    }
    // Written after all the checks, so a rejected entry leaves the resource as it was.
    res->name = pci_name(dev);
    res->start = start;
    res->end = end;
    res->flags = flags;
    if (bei == 8)
        pci_info(dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
    else
        pci_info(dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
    return next;
}

} // namespace

// Applies the Enhanced Allocation entries in order, each call giving the offset of the next. The
// position check keeps a false count or size from leading beyond the first 256 bytes.
void pci_ea_setup(pci_dev *dev)
{
    int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
    if (!ea)
        return;
    u8 count = 0;
    (void)pci_bus_read_config_byte(dev->bus, dev->devfn, ea + 2, &count);
    count &= 0x3f;
    // Entries follow the 4-byte header; a bridge has one more dword before them.
    int pos = ea + ((dev->header_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE ? 8 : 4);
    for (int i = 0; i < count && pos < PCI_CFG_SPACE_SIZE; i++)
        pos = ea_entry(dev, pos);
}

void *devm_pci_remap_cfgspace(device *dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap_uc(dev, offset, size);
}

// Claims and maps a configuration window for the life of dev. Failure comes back as an ERR_PTR,
// not null, so callers test with IS_ERR.
void *devm_pci_remap_cfg_resource(device *dev, resource_node *res)
{
    BUG_ON(!dev);
    if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR<void>(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    const char *name = res->name ? res->name : dev_name(dev);
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR<void>(-EBUSY);
    }
    void *map = devm_pci_remap_cfgspace(dev, res->start, size);
    if (!map) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // The claim succeeded but the mapping did not; releasing it now lets the range be
        // requested again before dev goes away.
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return ERR_PTR<void>(-ENOMEM);
    }
    return map;
}

// Port space is reached through the host bridges' own windows here; no
// range of CPU addresses stands for it.
phys_addr_t pci_pio_to_address(unsigned long) { return (phys_addr_t)~0ull; }

// Accepts the range without storing it, so host bridge setup can go on although pci_pio_to_address
// has no address to give.
int pci_io_range_register(of_node *, phys_addr_t, resource_size_t) { return 0; }

int pci_remap_iospace(const resource_node *, phys_addr_t)
{
    pr_warn_once("This architecture does not support memory mapped I/O\n");
    return -ENODEV;
}

void pci_unmap_iospace(const resource_node *) {}

namespace {

// The record holds a pointer to the resource, not the resource, hence the double indirection.
void iospace_release(device *, void *res) { pci_unmap_iospace(*static_cast<const resource_node **>(res)); }

} // namespace

// The record is allocated before mapping, so a mapping never exists without a way to undo it. The
// resource must outlive dev's managed records, since just its address is kept.
int devm_pci_remap_iospace(device *dev, const resource_node *res, phys_addr_t phys_addr)
{
    auto **rec =
        static_cast<const resource_node **>(devres_alloc(iospace_release, sizeof(const resource_node *), GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    int err = pci_remap_iospace(res, phys_addr);
    if (err) {
        // The record was not yet added to the device, so it is freed by hand and its release
        // function does not run.
        devres_free(rec);
        return err;
    }
    *rec = res;
    devres_add(dev, rec);
    return 0;
}
