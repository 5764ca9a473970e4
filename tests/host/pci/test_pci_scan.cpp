// The scan of a root bus over a configuration-space model: functions found
// and sized, the host's BARs hidden, unset BARs assigned largest alignment
// first inside the windows, firmware placements kept; bus numbering across
// bridges; functions and bridges from the device tree; the bus hooks.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <asm/machdep.h>
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/errno.h>

namespace {

// A function: its header words and, per BAR, the size it decodes (I/O BARs
// flagged by bit 0 of their initial value). A bridge leads to the table of
// the bus behind it, reached while its secondary..subordinate range holds
// the bus asked for.
struct fn_model {
    bool present = false;
    // The 256-byte header as 32-bit words, so the word for register offset r is cfg[r / 4]: BAR 0
    // at 0x10 is cfg[4], the bus numbers at 0x18 are cfg[6].
    u32 cfg[64] = {};
    // Index 6 is the expansion ROM. A size must be a power of two, because mask_of derives the
    // writable address bits from size - 1; 0 means the BAR is not implemented.
    u32 size[7] = {};
    // Index into cfg_model::buses, not a bus number: the number comes from the bridge's own
    // registers. -1 means route does not descend through this function.
    int behind = -1;
};

struct bus_model {
    fn_model fn[256];
};

struct cfg_write {
    int bus;
    unsigned devfn;
    int where;
    u32 val;
};

struct cfg_model {
    bus_model buses[4];
    // Shorthand for the root bus, so model->fn[devfn] and model->buses[0].fn[devfn] are the same
    // entry. The reference member makes the struct unassignable, hence a fresh model is a new
    // object.
    fn_model (&fn)[256] = buses[0].fn;
    int bar_writes = 0;
    // Writes that reached a present function, in order and with the raw value, so a test can check
    // an intermediate value that a later write replaced.
    std::vector<cfg_write> writes;
};
cfg_model *model;

// A function on the bus without keeping a reference: the bus list holds it.
pci_dev *slot_of(pci_bus *bus, unsigned devfn)
{
    pci_dev *dev = pci_get_slot(bus, devfn);
    pci_dev_put(dev);
    return dev;
}

// Drops the multi-function bit: a header byte of 0x80 is still a type 0 header.
int header_of(const fn_model &f) { return (f.cfg[3] >> 16) & 0x7f; }

// The BAR index a dword register holds (6: the ROM), or -1.
int bar_index(const fn_model &f, int reg)
{
    // Six BARs for an ordinary function (0x10 to 0x24), two for a PCI bridge (0x10 and 0x14), one
    // for a CardBus bridge.
    int last = header_of(f) == 0 ? 0x24 : header_of(f) == 1 ? 0x14 : 0x10;
    if (reg >= 0x10 && reg <= last)
        return (reg - 0x10) / 4;
    // The ROM register sits at 0x30 in a type 0 header and at 0x38 in a bridge's; a CardBus header
    // has none.
    if (reg == (header_of(f) == 1 ? 0x38 : 0x30) && header_of(f) != 2)
        return 6;
    return -1;
}

// What a BAR reads back after all ones are written, which is how a scan learns its size. The
// register must be one bar_index accepts, since -1 would index before size[].
u32 mask_of(const fn_model &f, int reg)
{
    int i = bar_index(f, reg);
    // Low bits 100 in the register before mean a 64-bit memory BAR, so this one holds address bits
    // 63-32 and has no type bits of its own.
    if (i > 0 && i < 6 && (f.cfg[reg / 4 - 1] & 0x7) == 0x4)
        return 0xffffffff; // upper half of a 64-bit BAR
    if (!f.size[i])
        return 0; // unimplemented BARs read 0
    // Bits that are not address: the enable bit of a ROM, two bits for an I/O BAR, four for a
    // memory BAR.
    u32 low = i == 6 ? 0x1 : (f.cfg[reg / 4] & ((f.cfg[reg / 4] & 1) ? 0x3 : 0xf));
    // For a 64 KB BAR of type 0xc: ~0xffff | 0xc = 0xffff000c, from which the reader gets back
    // both size and type.
    return ~(f.size[i] - 1) | low;
}

// Finds the function a configuration cycle would reach, descending one bridge per call. The table
// is the model's index and the number is what the bridges currently call that bus, so renumbering
// a bridge moves everything behind it. The result may be an entry that is not present; both
// callers check.
fn_model *route(int table, int number, int busno, unsigned devfn)
{
    if (busno == number)
        return &model->buses[table].fn[devfn];
    for (fn_model &f : model->buses[table].fn) {
        // Bytes 1 and 2 of the register at 0x18. With 0x00020100 the bridge takes buses 1 to 2: a
        // request for bus 2 goes to the table behind as bus 1 and is matched again there.
        // Secondary 0 means unnumbered, and such a bridge forwards nothing.
        int sec = (f.cfg[6] >> 8) & 0xff, sub = (f.cfg[6] >> 16) & 0xff;
        if (f.present && f.behind >= 0 && sec && sec <= busno && busno <= sub)
            return route(f.behind, sec, busno, devfn);
    }
    return nullptr;
}

// An absent function reads as all ones with a success status, as on a real bus, so the scan must
// recognise an empty slot by the value. Offsets from 0x100 up read the same way: the model has no
// extended configuration space.
int model_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    const fn_model *f = route(0, 0, bus->number, devfn);
    if (!f || !f->present || where >= 0x100) {
        *val = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
        return PCIBIOS_SUCCESSFUL;
    }
    // Narrow reads pick their bytes out of the word: two bytes at 0x0a of 0x02000000 shift right
    // by 16 and give 0x0200.
    u32 w = f->cfg[where / 4];
    *val = size == 4 ? w : (w >> (8 * (where & 3))) & (size == 2 ? 0xffff : 0xff);
    return PCIBIOS_SUCCESSFUL;
}

// Applies a write the way hardware would: BARs keep only their decoded address bits, other
// registers are plain storage. Writes to an absent function are dropped but still report success.
int model_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fn_model *fp = route(0, 0, bus->number, devfn);
    if (!fp || !fp->present || where >= 0x100)
        return PCIBIOS_SUCCESSFUL;
    fn_model &f = *fp;
    // Recorded before masking, so the log shows what the caller wrote, not what the register kept.
    model->writes.push_back({bus->number, devfn, where, val});
    u32 &w = f.cfg[where / 4];
    // Only a full 32-bit write gets BAR treatment; narrower ones take the merge at the end.
    int i = size == 4 ? bar_index(f, where) : -1;
    if (i > 0 && i < 6 && (f.cfg[where / 4 - 1] & 0x7) == 0x4) {
        w = val; // upper half of a 64-bit BAR
        return PCIBIOS_SUCCESSFUL;
    }
    if (i >= 0) {
        // Address bits below the size are forced to 0 and the type bits stay as they were. All
        // ones written to a 256-port BAR holding 0x1 leave 0xffffff01. For the ROM, bit 0 is the
        // writable enable bit and is taken from the value.
        u32 m = mask_of(f, where);
        u32 low = i == 6 ? 0 : (w & ((w & 1) ? 0x3 : 0xf));
        w = (val & m & ~(i == 6 ? 0u : 0xfu)) | low | (i == 6 ? (val & 1) : 0);
        if (val != 0xffffffff && val != 0xfffff800)
            model->bar_writes++;
        return PCIBIOS_SUCCESSFUL;
    }
    int shift = 8 * (where & 3);
    // Replaces only the addressed bytes, so a two-byte write to the command register at 0x04
    // leaves the status half of the same word alone.
    u32 m = (size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu) << shift;
    w = (w & ~m) | ((val << shift) & m);
    return PCIBIOS_SUCCESSFUL;
}

// Shared by the hoses that hose() makes, so two hoses in one test look at the same model, told
// apart only by the bus numbers they ask for.
pci_ops model_ops = {.read = model_read, .write = model_write};

// Each pair is a BAR's initial value, type bits included, and its size in bytes. A 64-bit BAR
// takes two entries, the second normally {0, 0} for its upper half. The table picks the model bus;
// 0 is the root.
void add_fn(unsigned devfn, u32 id, u32 class_rev, u8 header, std::vector<std::pair<u32, u32>> bars, u16 cmd = 0,
            int table = 0)
{
    fn_model &f = model->buses[table].fn[devfn];
    f.present = true;
    f.cfg[0] = id;
    f.cfg[1] = cmd;
    f.cfg[2] = class_rev;
    // The header type is byte 0x0e, the third byte of this word; 0x80 in it marks a multi-function
    // slot.
    f.cfg[3] = (u32)header << 16;
    for (size_t i = 0; i < bars.size(); i++) {
        f.cfg[4 + i] = bars[i].first;
        f.size[i] = bars[i].second;
    }
}

class PciScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        model = new cfg_model;
        seam_log_clear();
        // ppc_md is global and a test may install hooks in it, so the whole descriptor is put back
        // in TearDown.
        saved_md = ppc_md;
    }
    void TearDown() override
    {
        // The hoses go before the model: their operations dereference the model on each
        // configuration access, including any made during removal.
        for (pci_hose *h : hoses)
            release(h);
        delete model;
        pci_flags = 0;
        pci_assign_all_buses = false;
        ppc_md = saved_md;
        kfree(pci_to_OF_bus_map);
        pci_to_OF_bus_map = nullptr;
    }
    // A host bridge with buses 0 to 255, 64 K of ports and one memory window, by default
    // 0xc0000000-0xdfffffff. It is not scanned here, so a test can still change it. The fixture
    // releases it.
    pci_hose *hose(u64 mem_start = 0xc0000000, u64 mem_size = 0x20000000)
    {
        pci_hose *h = pcibios_alloc_controller(nullptr);
        h->ops = &model_ops;
        h->first_busno = 0;
        h->last_busno = 0xff;
        h->io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
        h->pci_io_size = 0x10000;
        // Resource ends are inclusive, hence the - 1.
        h->mem_resources[0] = {(resource_size_t)mem_start, (resource_size_t)(mem_start + mem_size - 1), "mem",
                               IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        hoses.push_back(h);
        return h;
    }
    // Everything the scan made goes through the core's removal: devices
    // bottom-up, the buses, then the host bridge's last reference.
    static void release(pci_hose *h)
    {
        // Null when the test never scanned this hose; then only the windows and the hose itself
        // remain to be undone.
        pci_bus *bus = h->bus;
        if (bus) {
            // Looked up before the root bus is removed, because the bus is the way to find it.
            pci_host_bridge *bridge = pci_find_host_bridge(bus);
            pci_stop_root_bus(bus);
            pci_remove_root_bus(bus);
            bridge->release_data = nullptr; // the hose goes below
            pci_free_host_bridge(bridge);
        }
        // The windows live inside the hose but are linked into the global port and memory trees.
        // They must be unlinked before the hose is freed, or those trees would point into freed
        // memory for the next test.
        for (resource_node *r : {&h->io_resource, &h->mem_resources[0], &h->mem_resources[1]}) {
            while (r->child) {
                // Releasing the first child moves the next one up, which is what ends the loop.
                // The two legacy ranges are separate allocations, recognised by name, and are
                // freed here once unlinked.
                resource_node *c = r->child;
                (void)release_resource(c);
                if (c->name && (!strcmp(c->name, "Legacy IO") || !strcmp(c->name, "Legacy VGA memory")))
                    kfree(c);
            }
            // No parent means the window was never claimed, so there is nothing to unlink.
            if (r->parent)
                (void)release_resource(r);
        }
        pcibios_free_controller(h);
    }
    // Raw register on the root bus, type bits included: an I/O BAR at port 0x1000 reads 0x1001.
    static u32 bar(unsigned devfn, int i) { return model->fn[devfn].cfg[4 + i]; }
    // A fresh model and no hoses, for cases that run a scan per row.
    void restart()
    {
        // pci_flags and ppc_md are left as they are, so a case that depends on them sets them
        // itself after this call.
        for (pci_hose *hh : hoses)
            release(hh);
        // Emptied so that TearDown does not release the same hoses again.
        hoses.clear();
        delete model;
        model = new cfg_model;
        seam_log_clear();
    }
    std::vector<pci_hose *> hoses;
    machine_desc saved_md;
};

TEST_F(PciScan, functions_are_listed_and_unset_bars_assigned_largest_first)
{
    pci_hose *h = hose();
    add_fn(0x00, 0x00301957, 0x0b200000, 0, {{0, 0x100000}});       // the host itself
    add_fn(0x88, 0x11e81234, 0x00ff0010, 0, {{0, 0x1000}, {1, 0x100}}); // 4 KB memory, 256 ports
    add_fn(0x90, 0x00051b36, 0x00ff0000, 0, {{0, 0x100000}});       // 1 MB
    // Type 0xc needs the {0, 0} entry for its upper half, and header 0x80 is what makes the scan
    // look past function 0, to function 2 below.
    add_fn(0x98, 0x12345678, 0x02000000, 0x80, {{0xc, 0x10000}, {0, 0}}); // 64-bit prefetchable 64 KB
    add_fn(0x9a, 0x12355678, 0x02000000, 0, {{0, 0x2000}});         // function 2 of the multi-function slot
    pcibios_scan_phb(h);
    ASSERT_NE(h->bus, nullptr);
    // The hose started with 0xff; the scan lowers it to the highest bus found, here the root
    // alone.
    EXPECT_EQ(h->last_busno, 0);
    pcibios_resource_pass();

    EXPECT_TRUE(log_has("PCI host bridge to bus 0000:00")) << seam_log();
    EXPECT_TRUE(log_has("pci 0000:00:00.0: [1957:0030] type 00 class 0x0b2000"));
    EXPECT_TRUE(log_has("pci 0000:00:00.0: reg 0x10: [mem 0x00000000-0x000fffff]"));
    EXPECT_TRUE(log_has("pci 0000:00:11.0: [1234:11e8] type 00 class 0x00ff00"));
    EXPECT_TRUE(log_has("pci 0000:00:13.0: [5678:1234] type 00 class 0x020000"));
    EXPECT_TRUE(log_has("pci 0000:00:13.0: reg 0x10: [mem 0x00000000-0x0000ffff 64bit pref]"));
    EXPECT_TRUE(log_has("pci 0000:00:13.2: [5678:1235]"));
    pci_dev *host = slot_of(h->bus, 0);
    ASSERT_NE(host, nullptr);
    // The BAR was read, as the log line above shows, and then cleared, so the resource pass has
    // nothing to place for the host.
    EXPECT_EQ(host->resource[0].flags, 0ul);
    EXPECT_FALSE(log_has("00:00.0: BAR"));

    // 1 MB, 64 KB, 8 KB, 4 KB: each aligned, one after the other.
    EXPECT_EQ(bar(0x90, 0), 0xc0000000u);
    // Address 0xc0100000, just past the 1 MB BAR, with type bits 0xc still in place. The next two
    // follow at +0x10000 and +0x2000.
    EXPECT_EQ(bar(0x98, 0), 0xc010000cu);
    // The upper half is 0 because the address lies below 4 GB.
    EXPECT_EQ(bar(0x98, 1), 0u);
    EXPECT_EQ(bar(0x9a, 0), 0xc0110000u);
    EXPECT_EQ(bar(0x88, 0), 0xc0112000u);
    // Ports: the first 4 KB are held as legacy space.
    EXPECT_EQ(bar(0x88, 1), 0x1001u);
    EXPECT_TRUE(log_has("pci 0000:00:11.0: BAR 1: assigned [io  0x1000-0x10ff]"));
    EXPECT_TRUE(log_has("pci 0000:00:12.0: BAR 0: assigned [mem 0xc0000000-0xc00fffff]"));
    ASSERT_NE(h->io_resource.child, nullptr);
    EXPECT_STREQ(h->io_resource.child->name, "Legacy IO");
    EXPECT_EQ(h->io_resource.parent, &ioport_resource);
    EXPECT_EQ(h->mem_resources[0].parent, &iomem_resource);

    pci_dev *edu = slot_of(h->bus, 0x88);
    EXPECT_EQ(edu->resource[0].parent, &h->mem_resources[0]);
    EXPECT_EQ(edu->dma_mask, 0xffffffffull);
    // The mask has one bit per resource, here the six BARs. Having both a memory and a port BAR,
    // the function must end with command bits 0 and 1 set.
    EXPECT_EQ(pcibios_device_enable(edu, 0x3f), 0);
    EXPECT_EQ(model->fn[0x88].cfg[1] & 0x3, 0x3u);
}

// The window is 1 MB. The placement at 0xc0080000 splits it into gaps of 0x80000 and 0x7f000
// bytes, so the 1 MB BAR fits in neither, while the 4 KB BAR still gets the lowest address.
TEST_F(PciScan, firmware_placements_are_kept_and_a_full_window_refuses)
{
    pci_hose *h = hose(0xc0000000, 0x100000);
    // Memory decoding is already on, as firmware leaves a device it has placed.
    add_fn(0x08, 0x00011af4, 0x01000000, 0, {{0xc0080000, 0x1000}}, PCI_COMMAND_MEMORY);
    add_fn(0x10, 0x00021af4, 0x01000000, 0, {{0, 0x100000}});
    add_fn(0x18, 0x00031af4, 0x01000000, 0, {{0, 0x1000}});
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *placed = slot_of(h->bus, 0x08);
    EXPECT_EQ(placed->resource[0].start, 0xc0080000u);
    EXPECT_EQ(placed->resource[0].parent, &h->mem_resources[0]);
    EXPECT_FALSE(log_has("00:01.0: BAR 0: assigned"));
    EXPECT_TRUE(log_has("pci 0000:00:02.0: BAR 0: no space for [mem size 0x00100000]")) << seam_log();
    // The failed BAR stays marked unset and its register stays 0, so nothing can take the
    // size-only range for a real address.
    EXPECT_TRUE(slot_of(h->bus, 0x10)->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(bar(0x18, 0), 0xc0000000u);
    EXPECT_EQ(bar(0x10, 0), 0u);
}

TEST_F(PciScan, renumbering_starts_each_bridge_after_the_last_bus_of_the_one_before)
{
    hose();
    hose();
    pci_flags |= PCI_REASSIGN_ALL_BUS;
    // Makes each hose four buses wide whatever the scan finds: 0 to 3, then 4 to 7, eight in
    // total. Without it an empty model would give one bus per hose.
    ppc_md.pci_host_fixup = [](pci_hose *hh) { hh->last_busno = hh->first_busno + 3; };
    EXPECT_EQ(pcibios_start_scan(), 0);
    EXPECT_TRUE(log_has("PCI: Probing PCI hardware"));
    EXPECT_EQ(hoses[0]->first_busno, 0);
    EXPECT_EQ(hoses[1]->first_busno, 4);
    EXPECT_EQ(pci_bus_count, 8);
    ASSERT_NE(pci_to_OF_bus_map, nullptr);
    // No device tree node describes bus 7, so its entry keeps the 0xff that means unmapped.
    EXPECT_EQ(pci_to_OF_bus_map[7], 0xff);
}

TEST_F(PciScan, uninitialised_bridge_windows_are_dropped_and_a_bare_line_maps_nothing)
{
    pci_hose *h = hose();
    // The bridge has no table behind it, so the scan creates an empty child bus, enough to call
    // the window fixup on.
    add_fn(0x08, 0x00011234, 0x06040000, 1, {}); // a bridge, decoding off
    add_fn(0x10, 0x00021234, 0x00ff0000, 0, {});
    model->fn[0x10].cfg[15] = 0x01ff; // pin 1, line 0xff
    pcibios_scan_phb(h);
    pci_dev *bridge = slot_of(h->bus, 0x08);
    ASSERT_NE(bridge, nullptr);
    pci_bus *child = bridge->subordinate;
    ASSERT_NE(child, nullptr);
    // Set by hand after the scan, so that the fixup meets one window starting at bus address 0, as
    // if never programmed, and one with a real address.
    bridge->resource[PCI_BRIDGE_RESOURCES + 1] = {0, 0xfffff, "win", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    bridge->resource[PCI_BRIDGE_RESOURCES + 2] = {0xc0100000, 0xc01fffff, "win", IORESOURCE_MEM, 0,
                                                  nullptr, nullptr, nullptr};
    pcibios_bus_resources_fix(child);
    EXPECT_EQ(bridge->resource[PCI_BRIDGE_RESOURCES + 1].flags, 0ul); // bus address 0
    EXPECT_EQ(bridge->resource[PCI_BRIDGE_RESOURCES + 2].flags, IORESOURCE_MEM);

    pci_dev *dev = slot_of(h->bus, 0x10);
    // A non-zero start value, so the check for 0 shows that the setup cleared it rather than left
    // it alone.
    dev->irq = 77;
    pcibios_device_added_setup(dev);
    EXPECT_EQ(dev->irq, 0u);
}

// A bridge on table `table` at devfn leading to table `behind`; buses is its
// primary/secondary/subordinate double word.
void add_bridge(unsigned devfn, int behind, u32 buses, int table = 0, u8 header = 1, u32 class_rev = 0x06040000)
{
    // The device ID is 1 + devfn, which keeps bridges in different slots apart: devfn 0x08 gets
    // 0x0009.
    add_fn(devfn, 0x00011b36 + (devfn << 16), class_rev, header, {}, PCI_COMMAND_MEMORY, table);
    fn_model &f = model->buses[table].fn[devfn];
    f.behind = behind;
    // Lowest byte first: primary, secondary, subordinate, then the latency timer. 0x00020100 is
    // primary 0, secondary 1, subordinate 2; 0 leaves the bridge unnumbered.
    f.cfg[6] = buses;
}

TEST_F(PciScan, firmware_numbering_is_taken_over_and_bars_below_land_in_the_bridge_windows)
{
    pci_hose *h = hose();
    add_bridge(0x08, 1, 0x00020100);             // 00:01.0 -> [bus 01-02]
    // The low half is the base and the high half the limit, each giving address bits 31-20. Equal
    // halves therefore make a window of exactly 1 MB.
    model->fn[0x08].cfg[8] = 0xc010c010;         // memory window 0xc0100000-0xc01fffff
    add_bridge(0x00, 2, 0x00020201, 1);          // 01:00.0 -> [bus 02]
    model->buses[1].fn[0].cfg[8] = 0xc010c010;
    add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {{0, 0x1000}}, 0, 2);
    pcibios_scan_phb(h);
    EXPECT_EQ(h->last_busno, 2);
    EXPECT_TRUE(log_has("pci 0000:02:00.0: [1234:11e8] type 00 class 0x00ff00")) << seam_log();
    EXPECT_TRUE(log_has("pci 0000:00:01.0: PCI bridge to [bus 01-02]"));
    EXPECT_TRUE(log_has("pci 0000:01:00.0:   bridge window [mem 0xc0100000-0xc01fffff]"));
    // The bridge carries no PCI Express capability, so offsets from 0x100 up cannot be reached on
    // the buses below it.
    EXPECT_TRUE(log_has("pci 0000:00:01.0: extended config space not accessible"));
    EXPECT_FALSE(log_has("reconfiguring"));
    pci_bus *b1 = pci_find_bus(0, 1), *b2 = pci_find_bus(0, 2);
    ASSERT_NE(b1, nullptr);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->parent, b1);
    EXPECT_EQ(b2->self, slot_of(b1, 0));
    EXPECT_EQ(b2->primary, 1);
    EXPECT_EQ(b2->busn_res.end, 2u);
    EXPECT_STREQ(b2->name, "PCI Bus 0000:02");
    EXPECT_TRUE(b2->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG); // inherited from bus 1
    EXPECT_EQ(model->fn[0x08].cfg[6], 0x00020100u); // numbers kept
    EXPECT_EQ(model->fn[0x08].cfg[15] >> 16, 0x0002u); // master-abort mode restored, SERR forwarded

    pcibios_resource_pass();
    // The first address of the window the firmware set, not of the hose: BARs behind a bridge are
    // placed inside its window.
    EXPECT_EQ(model->buses[2].fn[0].cfg[4], 0xc0100000u) << seam_log();
    pci_dev *dev = slot_of(b2, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->resource[0].parent, &b2->self->resource[PCI_BRIDGE_RESOURCES + 1]);
    // Resource 8 is the bridge's plain memory window, so the nesting is BAR, inner window, outer
    // window.
    EXPECT_EQ(b2->self->resource[PCI_BRIDGE_RESOURCES + 1].parent, &slot_of(h->bus, 0x08)->resource[8]);
}

// Numbers are handed out depth first: the first bridge gets 1, the one behind it 2, and only then
// does the second root bridge get 3. The first bridge's subordinate must cover bus 2 while the
// scan is below it, or route would not reach the function there.
TEST_F(PciScan, unnumbered_and_invalid_bridges_are_numbered_in_the_second_pass)
{
    pci_hose *h = hose();
    add_bridge(0x08, 1, 0);                  // 00:01.0 unconfigured
    add_bridge(0x00, 2, 0, 1);               // 01:00.0 unconfigured, behind it
    add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {}, 0, 2);
    // Subordinate 3 is below secondary 5, so the range is empty and the firmware's numbers cannot
    // be used.
    add_bridge(0x10, 3, 0x40030500);         // 00:02.0 [bus 05-03], latency 0x40
    add_fn(0x00, 0x00051b36, 0x00ff0000, 0, {}, 0, 3);
    pcibios_scan_phb(h);
    EXPECT_TRUE(log_has("pci 0000:00:02.0: bridge configuration invalid ([bus 05-03]), reconfiguring"));
    EXPECT_EQ(model->fn[0x08].cfg[6], 0x00020100u);
    EXPECT_EQ(model->buses[1].fn[0].cfg[6], 0x00020201u);
    // Bus numbers are replaced by 3 and 3, while the top byte 0x40 survives.
    EXPECT_EQ(model->fn[0x10].cfg[6], 0x40030300u);
    EXPECT_TRUE(log_has("pci 0000:02:00.0: [1234:11e8]")) << seam_log();
    EXPECT_TRUE(log_has("pci 0000:03:00.0: [1b36:0005]"));
    EXPECT_EQ(h->last_busno, 3);
    // Pass 0 stops the invalid bridge forwarding, keeping its latency byte.
    cfg_write first = {};
    // Only the first write to this register matters: by the end of the scan the new numbers have
    // replaced it.
    for (const cfg_write &w : model->writes)
        if (w.bus == 0 && w.devfn == 0x10 && w.where == PCI_PRIMARY_BUS) {
            first = w;
            break;
        }
    EXPECT_EQ(first.val, 0x40000000u);
}

TEST_F(PciScan, renumbering_everything_moves_a_configured_bridge)
{
    struct {
        unsigned flags;
        u32 buses;
        const char *found;
    } cases[] = {
        {0, 0x00050500, "pci 0000:05:00.0: [1234:11e8]"},
        {PCI_REASSIGN_ALL_BUS, 0x00010100, "pci 0000:01:00.0: [1234:11e8]"},
    };
    // The same bridge, set to bus 5 by firmware, is scanned twice: without the flag it keeps 5,
    // with it the next free number, 1, is used and the device moves along.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        restart();
        pci_flags = c.flags;
        pci_hose *h = hose();
        add_bridge(0x08, 1, 0x00050500);
        add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {}, 0, 1);
        pcibios_scan_phb(h);
        EXPECT_EQ(model->fn[0x08].cfg[6], c.buses);
        EXPECT_TRUE(log_has(c.found)) << seam_log();
    }
}

TEST_F(PciScan, a_root_port_leads_to_device_0_only_unless_every_device_is_scanned)
{
    // The link below a root port has a single device, so the scan normally probes device 0 alone;
    // the flag makes it try the other slots too.
    for (unsigned flags : {0u, (unsigned)PCI_SCAN_ALL_PCIE_DEVS}) {
        SCOPED_TRACE(flags);
        restart();
        pci_flags = flags;
        pci_hose *h = hose();
        add_bridge(0x08, 1, 0x00010100);
        fn_model &port = model->fn[0x08];
        // The status register is the upper half of this word. Without the capability-list bit the
        // pointer at 0x34 is not followed and the port would pass for a conventional bridge.
        port.cfg[1] |= (u32)PCI_STATUS_CAP_LIST << 16;
        port.cfg[0x34 / 4] = 0x40;
        // Low byte 0x10 is the PCI Express capability ID and next pointer 0 ends the list. In the
        // flags 0x0042, version is 2 and bits 7-4 hold type 4, root port.
        port.cfg[0x40 / 4] = 0x00420010; // PCI Express, root port
        add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {}, 0, 1);
        add_fn(0x08, 0x11e91234, 0x00ff0000, 0, {}, 0, 1);
        pcibios_scan_phb(h);
        EXPECT_TRUE(log_has("pci 0000:01:00.0: [1234:11e8]")) << seam_log();
        // Device 1 is present in the model in both rounds, so only the flag decides whether it is
        // found.
        EXPECT_EQ(log_has("pci 0000:01:01.0: [1234:11e9]"), flags != 0);
        EXPECT_FALSE(log_has("extended config space not accessible"));
        ASSERT_NE(pci_find_bus(0, 1), nullptr);
        EXPECT_FALSE(pci_find_bus(0, 1)->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG);
    }
}

TEST_F(PciScan, a_prefetchable_window_above_4gb_is_refused_and_the_others_read)
{
    pci_hose *h = hose();
    add_bridge(0x08, 1, 0x00010100);
    fn_model &f = model->fn[0x08];
    // The I/O window is read with port decoding on as well as memory decoding.
    f.cfg[1] |= PCI_COMMAND_IO;
    f.cfg[7] = 0x2020;     // I/O 0x2000-0x2fff
    f.cfg[8] = 0xc010c010; // memory
    // The low digit 1 in each half marks a 64-bit window, so the upper words count: base
    // 0xc0200000 plus 1 << 32 is the 0x1c0200000 in the message.
    f.cfg[9] = 0xc021c021; // 64-bit prefetchable ...
    f.cfg[10] = 1;         // ... at 4 GB up
    f.cfg[11] = 1;
    pcibios_scan_phb(h);
    EXPECT_TRUE(log_has("pci 0000:00:01.0: can't handle bridge window above 4GB (bus address 0x1c0200000)"))
        << seam_log();
    pci_dev *br = slot_of(h->bus, 0x08);
    // Only this window is dropped; the checks after it show the I/O and memory windows were still
    // read.
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 2].flags, 0ul);
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES].flags & IORESOURCE_IO, (unsigned long)IORESOURCE_IO);
    EXPECT_EQ(resource_size(&br->resource[PCI_BRIDGE_RESOURCES]), 0x1000u);
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 1].start, 0xc0100000u);
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 1].end, 0xc01fffffu);
}

TEST_F(PciScan, a_cardbus_bridge_gets_latency_176_and_three_spare_numbers)
{
    pci_hose *h = hose();
    add_bridge(0x18, 1, 0, 0, 2, 0x06070000);
    add_bridge(0x20, 2, 0);
    pcibios_scan_phb(h);
    // From the top: latency 0xb0 = 176, subordinate 4, secondary 1, primary 0. The bridge owns bus
    // 1 and keeps 2 to 4 free for bridges on inserted cards.
    EXPECT_EQ(model->fn[0x18].cfg[6], 0xb0040100u);
    EXPECT_EQ(model->fn[0x20].cfg[6], 0x00050500u); // numbered after the reservation
    ASSERT_NE(pci_find_bus(0, 1), nullptr);
    EXPECT_STREQ(pci_find_bus(0, 1)->name, "PCI CardBus 0000:01");
    EXPECT_EQ(h->last_busno, 5);
}

// In a "reg" entry the first cell holds the bus in bits 23-16, devfn in bits 15-8 and the register
// in bits 7-0. 0x02000810 is thus BAR 0 of devfn 0x08, ending in 0x30 it is the ROM, and 0x2c is
// no BAR at all. The leaf's 0x10000 is bus 1, devfn 0. bridge@3 has three cells in bus-range
// instead of two.
const char *const OF_TREE = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pci-OF-bus-map = [ff ff];
    pci@e0008000 {
        device_type = "pci";
        #address-cells = <3>;
        #size-cells = <2>;
        reg = <0xe0008000 0x1000>;
        bus-range = <0 255>;
        eth@1 {
            reg = <0x800 0 0 0 0
                   0x02000810 0 0xc0000000 0 0x1000
                   0x02000830 0 0xc0100000 0 0x10000
                   0x0200082c 0 0xc0200000 0 0x100>;
            vendor-id = <0x1957>;
            device-id = <0x2>;
            class-code = <0x020000>;
        };
        bridge@2 {
            device_type = "pciex";
            reg = <0x1000 0 0 0 0>;
            bus-range = <1 1>;
            ranges = <0x02000000 0 0xc1000000 0x02000000 0 0xc1000000 0 0x100000>;
            class-code = <0x060400>;
            leaf@0 { reg = <0x10000 0 0 0 0>; vendor-id = <0x10ec>; device-id = <0x8168>; };
        };
        bridge@3 {
            device_type = "pci";
            reg = <0x1800 0 0 0 0>;
            bus-range = <2 2 2>;
            ranges = <0x02000000 0 0xc2000000 0x02000000 0 0xc2000000 0 0x100000>;
        };
    };
};
)";

TEST_F(PciScan, tree_describes_functions_bridges_and_the_bus_map)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("pci_of_scan", OF_TREE));
    pci_hose *h = hose();
    h->node = of_find_node_by_path("/pci@e0008000");
    // Selects the device tree as the source of functions. The model stays empty, so whatever this
    // test finds can only have come from the tree.
    h->controller_ops.probe_mode = [](pci_bus *) { return 1; };
    pcibios_scan_phb(h);
    ASSERT_NE(h->bus, nullptr);

    pci_dev *eth = slot_of(h->bus, 0x08);
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(eth->vendor, 0x1957);
    EXPECT_EQ(eth->class_, 0x020000u);
    EXPECT_EQ(eth->header_type, 0);
    EXPECT_EQ(eth->resource[0].start, 0xc0000000u);
    EXPECT_TRUE(eth->resource[0].flags & IORESOURCE_UNSET); // from "reg", not "assigned-addresses"
    EXPECT_TRUE(eth->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_READONLY);
    EXPECT_EQ(eth->resource[PCI_ROM_RESOURCE].start, 0xc0100000u);
    // The entry for 0x2c is reported and skipped; the entries before it are still used.
    EXPECT_TRUE(log_has("PCI: bad cfg reg num 0x2c")) << seam_log();

    pci_dev *br = slot_of(h->bus, 0x10);
    ASSERT_NE(br, nullptr);
    EXPECT_EQ(br->header_type, PCI_HEADER_TYPE_BRIDGE);
    ASSERT_NE(br->subordinate, nullptr);
    EXPECT_EQ(br->subordinate->number, 1);
    EXPECT_STREQ(br->subordinate->name, "PCI Bus 0000:01");
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 1].start, 0xc1000000u);
    // The ranges entry gives a start and a length: 0xc1000000 + 0x100000 - 1.
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 1].end, 0xc10fffffu);
    pci_dev *leaf = slot_of(br->subordinate, 0);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->device, 0x8168);

    pci_dev *bad = slot_of(h->bus, 0x18);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->subordinate, nullptr); // a 12-byte bus-range is refused

    // The map: bus 1 is the tree's bus 1; the root property receives a copy.
    pci_bus_count = 2;
    // The count of 2 is set by hand because this test scans one hose directly. It gives the map
    // one byte per bus.
    pci_of_bus_map_build();
    ASSERT_NE(pci_to_OF_bus_map, nullptr);
    EXPECT_EQ(pci_to_OF_bus_map[0], 0);
    EXPECT_EQ(pci_to_OF_bus_map[1], 1);
    int len = 0;
    // The property held ff ff in the source, so a 1 here proves the map was copied into it.
    auto *prop = static_cast<const u8 *>(of_get_property(of_find_node_by_path("/"), "pci-OF-bus-map", &len));
    ASSERT_EQ(len, 2);
    EXPECT_EQ(prop[1], 1);
    u8 busno = 0, devfn = 0;
    // Translates a node back to a bus and devfn, using the leaf's "reg".
    EXPECT_EQ(pci_device_from_OF_node(of_find_node_by_path("/pci@e0008000/bridge@2/leaf@0"), &busno, &devfn), 0);
    EXPECT_EQ(busno, 1);
    EXPECT_EQ(devfn, 0);
    // The tree's root is not a PCI device, so there is no position to return.
    EXPECT_EQ(pci_device_from_OF_node(of_find_node_by_path("/"), &busno, &devfn), -ENODEV);
}

} // namespace

// Windows of a bridge the firmware left closed: sized from what is behind
// it, placed on the root bus, programmed, and the BARs behind placed inside.
class PciBridgeWindows : public PciScan {
protected:
    pci_dev *bridge_at(unsigned devfn) { return slot_of(hoses[0]->bus, devfn); }
    // For a PCI bridge, window 0 is I/O, 1 memory and 2 prefetchable memory. For a CardBus bridge,
    // 0 and 1 are I/O, 2 and 3 memory.
    static resource_node *win(pci_dev *br, int i) { return &br->resource[PCI_BRIDGE_RESOURCES + i]; }
    // Takes the model's table index, not a bus number, and returns the whole word containing the
    // offset: a 16-bit register needs a mask or shift.
    static u32 reg(int table, unsigned devfn, int where) { return model->buses[table].fn[devfn].cfg[where / 4]; }
};

TEST_F(PciBridgeWindows, windows_cover_the_aligned_bars_below_and_are_programmed)
{
    pci_hose *h = hose();
    add_bridge(0x08, 1, 0);
    add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {{0, 0x1000}, {0, 0x10000}}, 0, 1); // 4 KB + 64 KB
    add_fn(0x08, 0x00051b36, 0x00ff0000, 0, {{1, 0x100}, {1, 0x800}}, 0, 1);    // ports
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *br = bridge_at(0x08);
    ASSERT_NE(br, nullptr);
    // The bridge's registers keep what is written, so the optional I/O and prefetchable windows
    // count as present. The type bits of the latter are 0, so it is a 32-bit one.
    EXPECT_TRUE(br->io_window && br->pref_window && !br->pref_64_window);
    // 64 KB + 4 KB fill one 1 MB block; 0x800 + 0x100 ports one 4 KB block.
    EXPECT_EQ(win(br, 1)->start, 0xc0000000u) << seam_log();
    // 0x10000 + 0x1000 = 0x11000 bytes, rounded up to the 1 MB step of a memory window.
    EXPECT_EQ(win(br, 1)->end, 0xc00fffffu);
    EXPECT_EQ(win(br, 1)->parent, &h->mem_resources[0]);
    EXPECT_EQ(win(br, 0)->start, 0x1000u);
    EXPECT_EQ(win(br, 0)->end, 0x1fffu);
    EXPECT_EQ(win(br, 2)->flags, 0ul); // nothing prefetchable below
    EXPECT_TRUE(log_has("pci 0000:00:01.0: BAR 8: assigned [mem 0xc0000000-0xc00fffff]"));
    EXPECT_TRUE(log_has("pci 0000:00:01.0:   bridge window [io  0x1000-0x1fff]"));
    EXPECT_TRUE(log_has("pci_bus 0000:01: resource 1 [mem 0xc0000000-0xc00fffff]"));

    // The upper half is the status register and is masked off. Base and limit bytes of 0x10 stand
    // for 0x1000 and 0x1fff, as the limit covers its whole 4 KB block.
    EXPECT_EQ(reg(0, 0x08, PCI_IO_BASE) & 0xffff, 0x1010u);
    EXPECT_EQ(reg(0, 0x08, PCI_IO_BASE_UPPER16), 0u);
    EXPECT_EQ(reg(0, 0x08, PCI_MEMORY_BASE), 0xc000c000u);
    EXPECT_EQ(reg(0, 0x08, PCI_PREF_MEMORY_BASE), 0x0000fff0u); // closed: base above limit
    EXPECT_EQ(reg(0, 0x08, PCI_PREF_BASE_UPPER32), 0u);
    EXPECT_EQ(reg(0, 0x08, PCI_PREF_LIMIT_UPPER32), 0u);

    pci_bus *b1 = pci_find_bus(0, 1);
    pci_dev *mem = slot_of(b1, 0x00), *io = slot_of(b1, 0x08);
    // Inside the window the larger BAR goes first: 64 KB at the start, then 4 KB at +0x10000. The
    // ports follow suit, 0x800 at 0x1000, then 0x100 at 0x1800.
    EXPECT_EQ(mem->resource[1].start, 0xc0000000u);
    EXPECT_EQ(mem->resource[0].start, 0xc0010000u);
    EXPECT_EQ(mem->resource[0].parent, win(br, 1));
    EXPECT_EQ(reg(1, 0x00, 0x10), 0xc0010000u);
    EXPECT_EQ(io->resource[1].start, 0x1000u);
    EXPECT_EQ(io->resource[0].start, 0x1800u);
    EXPECT_EQ(io->resource[0].parent, win(br, 0));
    EXPECT_EQ(reg(1, 0x08, 0x10), 0x1801u);
    EXPECT_FALSE(log_has("no space")) << seam_log();
}

TEST_F(PciBridgeWindows, prefetchable_bars_take_the_prefetchable_window_of_their_width)
{
    struct {
        bool pref64;      // the bridge's prefetchable window is 64-bit
        u32 bar_low;      // the BAR's type bits
        int want;         // the window index it lands in
    } cases[] = {
        {false, 0x8, 2}, // 32-bit prefetchable: prefetchable window
        {false, 0xc, 2}, // 64-bit prefetchable: the 32-bit prefetchable window takes it
        {true, 0xc, 2},  // 64-bit into 64-bit
        {true, 0x8, 1},  // 32-bit prefetchable beside a 64-bit window: the plain one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pref64 " << c.pref64 << " bar " << c.bar_low);
        restart();
        pci_hose *h = hose();
        add_bridge(0x08, 1, 0);
        if (c.pref64)
            model->fn[0x08].cfg[9] = 0x0001fff1; // closed, 64-bit
        // The plain 4 KB BAR at index 2 gives the ordinary memory window something to hold in each
        // case. The {0, 0} entry is the upper half for type 0xc and an unimplemented BAR for type
        // 0x8.
        add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {{c.bar_low, 0x200000}, {0, 0}, {0, 0x1000}}, 0, 1);
        pcibios_scan_phb(h);
        pcibios_resource_pass();
        pci_dev *br = bridge_at(0x08);
        EXPECT_EQ(br->pref_64_window, c.pref64 ? 1 : 0);
        pci_dev *dev = slot_of(pci_find_bus(0, 1), 0);
        ASSERT_NE(dev, nullptr);
        // In the last case the plain window takes both BARs, 0x200000 + 0x1000 bytes, which round
        // up to 3 MB.
        EXPECT_EQ(dev->resource[0].parent, win(br, c.want)) << seam_log();
        EXPECT_EQ(dev->resource[2].parent, win(br, 1));
        resource_node *w = win(br, c.want);
        int off = c.want == 2 ? PCI_PREF_MEMORY_BASE : PCI_MEMORY_BASE;
        // The high half is the limit and the low half the base. Masking with 0xfff0 drops the type
        // digit, which a 64-bit window has set to 1.
        u32 l = reg(0, 0x08, off);
        EXPECT_EQ(l & 0xfff00000u, w->end & 0xfff00000u);
        EXPECT_EQ((l & 0xfff0) << 16, w->start);
        EXPECT_GE(dev->resource[0].start, w->start);
        EXPECT_LE(dev->resource[0].end, w->end);
        if (c.want == 1) {
            // Nothing went into the prefetchable window, so it is written closed, with base 0xfff0
            // above limit 0.
            EXPECT_EQ(reg(0, 0x08, PCI_PREF_MEMORY_BASE), 0x0000fff0u);
        }
    }
}

TEST_F(PciBridgeWindows, an_empty_bridge_gets_no_window)
{
    pci_hose *h = hose();
    add_bridge(0x08, 1, 0);
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *br = bridge_at(0x08);
    // No parent means the window was never inserted into a resource tree. An empty window must not
    // use up space on the root bus.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(win(br, i)->parent) << i;
    EXPECT_FALSE(log_has("00:01.0: BAR")) << seam_log();
    // Base 0xf0 above limit 0x00 is the closed form of the I/O window. The registers are written
    // even when there is nothing to forward.
    EXPECT_EQ(reg(0, 0x08, PCI_IO_BASE) & 0xffff, 0x00f0u);
    EXPECT_EQ(reg(0, 0x08, PCI_MEMORY_BASE), 0x0000fff0u);
    EXPECT_EQ(reg(0, 0x08, PCI_PREF_MEMORY_BASE), 0x0000fff0u);
    EXPECT_TRUE(log_has("pci 0000:00:01.0: PCI bridge to [bus 01]"));
}

TEST_F(PciBridgeWindows, a_window_that_does_not_fit_fails_only_the_bars_behind_it)
{
    // The root window is 1 MB, the smallest memory window a bridge can have, so the root device's
    // BAR and the bridge's window cannot both fit.
    pci_hose *h = hose(0xc0000000, 0x100000);
    add_fn(0x08, 0x00011af4, 0x01000000, 0, {{0, 0x100000}}); // takes the whole window
    add_bridge(0x10, 1, 0);
    add_fn(0x00, 0x11e81234, 0x00ff0000, 0, {{0, 0x1000}, {1, 0x100}}, 0, 1);
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *br = bridge_at(0x10);
    pci_dev *dev = slot_of(pci_find_bus(0, 1), 0);
    EXPECT_EQ(bar(0x08, 0), 0xc0000000u);
    EXPECT_TRUE(log_has("pci 0000:00:02.0: BAR 8: no space for")) << seam_log();
    EXPECT_TRUE(log_has("pci 0000:01:00.0: BAR 0: no space for [mem size 0x00001000]"));
    EXPECT_TRUE(log_has("pci_bus 0000:00: Some PCI device resources are unassigned, try booting with pci=realloc"));
    EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET);
    // Mask 0x1 asks for BAR 0 alone, which has no address. Enabling must fail rather than turn on
    // decoding at a meaningless one.
    EXPECT_EQ(pcibios_device_enable(dev, 0x1), -EINVAL);
    EXPECT_EQ(reg(0, 0x10, PCI_MEMORY_BASE), 0x0000fff0u);
    // Ports still fit: the I/O window and the BAR behind it are placed.
    EXPECT_EQ(win(br, 0)->start, 0x1000u);
    EXPECT_EQ(dev->resource[1].parent, win(br, 0));
    EXPECT_EQ(reg(1, 0x00, 0x14), 0x1001u);
}

TEST_F(PciBridgeWindows, a_cardbus_bridge_gets_two_port_and_two_memory_windows)
{
    pci_hose *h = hose();
    add_bridge(0x18, 1, 0, 0, 2, 0x06070000);
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *br = bridge_at(0x18);
    ASSERT_NE(br, nullptr);
    // Prefetch is moved to memory window 0, which the model keeps.
    EXPECT_EQ(reg(0, 0x18, 0x3c) >> 16 & 0x0300, 0x0100u);
    // CardBus windows hold full addresses, with the limit register 4 bytes after the base. Memory
    // windows are 64 MB each and port windows 256 bytes. The second port window starts at 0x1400,
    // not 0x1100, because address bits 8 and 9 have to be 0.
    struct {
        int i;
        u32 start, end;
        unsigned long flags;
        int base_reg;
    } want[] = {
        {2, 0xc0000000, 0xc3ffffff, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0x1c},
        {3, 0xc4000000, 0xc7ffffff, IORESOURCE_MEM, 0x24},
        {0, 0x1000, 0x10ff, IORESOURCE_IO, 0x2c},
        {1, 0x1400, 0x14ff, IORESOURCE_IO, 0x34}, // off the ISA aliases
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.i);
        resource_node *r = win(br, w.i);
        EXPECT_EQ(r->start, w.start) << seam_log();
        EXPECT_EQ(r->end, w.end);
        // Other flag bits are masked off; only the kind of window is compared.
        EXPECT_EQ(r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH), w.flags);
        EXPECT_EQ(reg(0, 0x18, w.base_reg), w.start);
        EXPECT_EQ(reg(0, 0x18, w.base_reg + 4), w.end);
    }
    EXPECT_TRUE(log_has("pci 0000:00:03.0: CardBus bridge to [bus 01-04]"));
}
