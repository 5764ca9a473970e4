// Device fix-ups by ID, run one pass at a time on a function of the
// simulator: marks and flags, class corrections, BAR corrections, the
// system-wide chipset errata and the VPD size fixes.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "cfg_sim.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/ioport.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>
#include <morvu/bitmap.h>
#include <asm/io.h>
#include <map>
#include "../../../drivers/pci/pci.h"

// Declared by hand at global scope. The GPU reset test points it at an empty function and sets it
// back to null at its end, because the pointer is global and would otherwise stay in force for
// tests that run later.
extern void (*seam_msleep_hook)(u32 msecs);

namespace {

// Models a small tree: root is bus 0, child is bus 1 behind the root port 00:01.0, and below is a
// bus numbered 2 that a test hangs under a bridge by setting its subordinate pointer. The
// simulator holds the registers and the pci_dev holds the kernel's record. A fix-up may read
// either, so a test fills in both sides and checks the side the fix-up is meant to change.
class PciFixups : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {}; // no windows: bus and CPU addresses agree
    pci_bus root = {}, child = {}, below = {};
    pci_dev port = {};
    // Owns the records. They outlive sim.fns.clear(), which drops only the registers, and are
    // freed in TearDown. A record created without fn() has to be added here by hand or it leaks.
    std::vector<pci_dev *> made;

    void SetUp() override
    {
        cfg_sim_active = &sim;
        // The buses are value-initialised, so their list heads hold null pointers. An empty kernel
        // list is a head that points to itself, and a walk over a zeroed head would follow null.
        for (pci_bus *b : {&root, &child, &below}) {
            b->sysdata = &hose;
            b->ops = &cfg_sim_ops;
            INIT_LIST_HEAD(&b->devices);
            INIT_LIST_HEAD(&b->children);
            INIT_LIST_HEAD(&b->resources);
        }
        INIT_LIST_HEAD(&host.windows);
        // The link runs both ways: the root bus points to the device inside host, and host points
        // back to the root bus. The extended tags case depends on host being the bridge above the
        // root bus, since it looks for its result in host.
        root.bridge = &host.dev;
        host.bus = &root;
        child.number = 1;
        child.parent = &root;
        child.self = &port;
        below.number = 2;
        port.bus = &root;
        port.devfn = PCI_DEVFN(1, 0);
        port.pcie_cap = 0x40;
        // The PCI Express flags word keeps the port type in bits 4-7 and the capability version in
        // bits 0-3. A root port is type 4, so this is 0x42, the same value the hidden capability
        // case writes to its register.
        port.pcie_flags = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
        // Many cases run pci_fixup_final, so the flag is raised for the length of one test. It is
        // global, and TearDown lowers it again.
        pci_final_pass_enabled = true;
        seam_log_clear();
    }
    void TearDown() override
    {
        // A claimed resource is linked into its parent's list by pointer, so it has to be released
        // before the record that contains it is deleted. Buffers hanging off the record go next
        // and the record itself last. The parent window must still exist at this point.
        for (pci_dev *d : made) {
            for (resource_node &r : d->resource)
                if (r.parent)
                    (void)release_resource(&r);
            vpd_record_free(d);
            pci_save_buffers_free(d);
            kfree(d->dma_alias_mask);
            delete d;
        }
        // The fix-ups leave their system-wide results in globals, and the tests of this program
        // share one process. Each value written here is the one a test expects to start from: the
        // VLink case, for example, sets only the low slot and then expects the high one to be 18.
        pci_final_pass_enabled = false;
        isa_dma_bridge_buggy = 0;
        pci_pci_problems = 0;
        pm_d3hot_min_wait_ms = 0;
        via_vlink_slot_lo = -1;
        via_vlink_slot_hi = 18;
        smbus_hidden = false;
        ich6_rcba_map = nullptr;
        pcie_bus_config = PCIE_BUS_DEFAULT;
        cfg_sim_active = nullptr;
    }
    // A function at 01:02.0 (or on the root bus) with its configuration
    // header in the simulator and its identity in the record.
    pci_dev *fn(u16 vendor, u16 device, u32 class_ = 0, u8 rev = 0, bool on_root = false,
               unsigned devfn = PCI_DEVFN(2, 0))
    {
        // Only these two buses are offered. Functions on bus 2 are built by hand in the TI bridge
        // case.
        pci_bus *bus = on_root ? &root : &child;
        auto *d = new pci_dev{};
        d->bus = bus;
        d->devfn = devfn;
        d->vendor = vendor;
        d->device = device;
        d->class_ = class_;
        d->revision = rev;
        d->error_state = pci_channel_io_normal;
        d->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
        snprintf(d->name, sizeof(d->name), "0000:%02x:%02x.%d", bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
        // The dword at offset 8 of the header holds the 24-bit class above the 8-bit revision.
        // Class 0x01018a with revision 0 becomes 0x01018a00, so the register agrees with class_
        // and revision in the record until a test makes them differ.
        sim.add(bus->number, d->devfn, vendor, device, class_ << 8 | rev);
        made.push_back(d);
        return d;
    }
    // Looks the function up by bus and devfn on every call and dereferences the result. It may be
    // used only while the function is still in the simulator, so not after sim.fns.clear() has
    // removed it, even though the record lives on.
    cfg_sim_fn &cfg(pci_dev *d) { return *sim.find(d->bus->number, d->devfn); }
    // Fills in the record alone; the base address register in the simulator stays as it was. The
    // end is inclusive: start 0xc1000000 with size 0x1000000 gives end 0xc1ffffff.
    static void bar(pci_dev *d, int n, resource_size_t start, resource_size_t size, unsigned long flags)
    {
        d->resource[n].start = start;
        d->resource[n].end = start + size - 1;
        d->resource[n].flags = flags;
    }
};

// Every row makes a fresh function, runs a single pass on it and compares applied() with want.
// Rows with want false differ from a matching row in ID, class, revision or position, and so pin
// where a table record stops matching.
TEST_F(PciFixups, marks_and_flags_by_id_class_and_position)
{
    struct row {
        const char *what;
        bool want;
        u16 vendor, device;
        u32 class_;
        pci_fixup_pass pass;
        // Sets up state that fn() does not cover, after the record exists and before the pass
        // runs. Null when the ID and class are enough.
        std::function<void(pci_dev *)> prep;
        // The lambdas return the masked flag word itself. The conversion to bool turns a nonzero
        // bit into true, so comparing with want works whichever bit the flag uses.
        std::function<bool(pci_dev *)> applied;
    } rows[] = {
        {"VIA IDE never enters D3", true, 0x1106, 0x0571, 0x01018a, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_D3; }},
        {"a VIA SATA controller is not IDE", false, 0x1106, 0x0591, 0x010601, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_D3; }},
        {"no function reset", true, 0x1022, 0x149c, 0x0c0330, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_FLR; }},
        {"ROM BAR overlap", true, 0x8086, 0x1537, 0x020000, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->mark_rom_bar_overlap && log_has("working around ROM BAR overlap defect"); }},
        {"256-byte payloads", true, 0x1924, 0x0710, 0x020000, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->mps_supported == 1; }},
        {"PXH hot-plug controller without MSI", true, 0x8086, 0x0329, 0x060400, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->no_msi && log_has("PXH quirk detected; SHPC device MSI disabled"); }},
        // Class 0x0000>>8 takes base class and sub-class 0, any interface.
        {"Relaxed Ordering erratum", true, 0x8086, 0x2f05, 0x000001, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_RELAXED_ORDER; }},
        {"erratum key with sub-class 1", false, 0x8086, 0x2f05, 0x000100, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_RELAXED_ORDER; }},
        {"erratum outside the ID range", false, 0x8086, 0x2f0f, 0x000000, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_RELAXED_ORDER; }},
        {"AMD root complex erratum", true, 0x1022, 0x1a01, 0x000000, pci_fixup_early, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_RELAXED_ORDER; }},
        {"subtractive bridge", true, 0x8086, 0x124b, 0x060400, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->transparent; }},
        {"hot-plug bridge", true, 0x3388, 0x0020, 0x060400, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->is_hotplug_bridge; }},
        {"NVIDIA IDs 0x2340-0x237f", true, 0x10de, 0x237f, 0x030000, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_BUS_RESET; }},
        {"NVIDIA 0x2380", false, 0x10de, 0x2380, 0x030000, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_BUS_RESET; }},
        {"ATI display below a port", true, 0x1002, 0x6798, 0x030000, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->quirk_flags & QF_NO_PM_RESET; }},
        {"a bridge below a root port aliases", true, 0x8086, 0x244e, 0x060401, pci_fixup_header,
         [](pci_dev *d) { d->header_type = PCI_HEADER_TYPE_BRIDGE; },
         [](pci_dev *d) { return d->quirk_flags & QF_BRIDGE_DMA_ALIAS; }},
        {"below a PCIe-to-PCI bridge it does not", false, 0x8086, 0x244e, 0x060401, pci_fixup_header,
         [this](pci_dev *d) {
             // The new bridge keeps its ID and class, and only the port above it changes type.
             // This writes to the fixture's port and not to the row's own device, which is why the
             // loop restores the port for every row.
             d->header_type = PCI_HEADER_TYPE_BRIDGE;
             port.pcie_flags = PCI_EXP_TYPE_PCI_BRIDGE << 4 | 2;
         },
         [](pci_dev *d) { return d->quirk_flags & QF_BRIDGE_DMA_ALIAS; }},
        {"short configuration space", true, 0x1014, 0x028c, 0x010400, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->cfg_space_size == 0xa0; }},
        {"Retrain Link", true, 0x12d8, 0xe111, 0x060400, pci_fixup_header, nullptr,
         [](pci_dev *d) { return d->mark_retrain_clear_rl && log_has("Enable PCIe Retrain Link quirk"); }},
        {"L1 latency raised", true, 0x8086, 0x56a3, 0x030000, pci_fixup_header,
         [](pci_dev *d) { d->devcap_cached = 3u << 9 | 1; },
         [](pci_dev *d) {
             // Device Capabilities keeps the acceptable L1 latency in bits 9-11. The word goes
             // from 0x601 to 0xe01: the field rises from 3 to 7, and bit 0, part of the payload
             // field, has to survive.
             return d->devcap_cached == (7u << 9 | 1) &&
                    log_has("ASPM: overriding L1 acceptable latency from 0x3 to 0x7");
         }},
        {"L1 latency, another ID", false, 0x8086, 0x56a7, 0x030000, pci_fixup_header,
         [](pci_dev *d) { d->devcap_cached = 3u << 9; }, [](pci_dev *d) { return d->devcap_cached != 3u << 9; }},
        {"parity reporting broken", true, 0x15b3, 0x5a46, 0x060400, pci_fixup_final, nullptr,
         [](pci_dev *d) { return d->broken_parity_status; }},
        {"Freescale root port without MSI", true, 0x1957, 0x0450, 0x060400, pci_fixup_final,
         [](pci_dev *d) {
             // The record needs a capability offset before it counts as PCI Express, and type 4 in
             // the flags makes it a root port. The endpoint row that follows leaves the flags at
             // 0, which is type 0, an endpoint.
             d->pcie_cap = 0x4c;
             d->pcie_flags = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
         },
         [](pci_dev *d) { return d->no_msi; }},
        {"Freescale endpoint keeps MSI", false, 0x1957, 0x0450, 0x0b2000, pci_fixup_final,
         [](pci_dev *d) { d->pcie_cap = 0x4c; }, [](pci_dev *d) { return d->no_msi; }},
        {"Thunderbolt hot-plug port", true, 0x8086, 0x1547, 0x060400, pci_fixup_final,
         [](pci_dev *d) { d->is_hotplug_bridge = 1, d->revision = 1; }, [](pci_dev *d) { return d->no_msi; }},
        {"Thunderbolt port of a later revision", false, 0x8086, 0x1547, 0x060400, pci_fixup_final,
         [](pci_dev *d) { d->is_hotplug_bridge = 1, d->revision = 2; }, [](pci_dev *d) { return d->no_msi; }},
        {"Thunderbolt port without hot-plug", false, 0x8086, 0x1513, 0x060400, pci_fixup_final, nullptr,
         [](pci_dev *d) { return d->no_msi; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        // A prep function may have turned the port into a PCIe-to-PCI bridge. Without this line
        // the rows after it would run below the wrong kind of port.
        port.pcie_flags = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
        pci_dev *d = fn(r.vendor, r.device, r.class_);
        if (r.prep)
            r.prep(d);
        pci_fixup_device(r.pass, d);
        EXPECT_EQ(r.applied(d), r.want) << seam_log();
        // All rows use address 01:02.0, so the registers of this row are removed before the next
        // row adds its own. Writes and values from one row cannot then show up in another.
        sim.fns.clear();
    }
    // On a root bus the power-management reset stays.
    pci_dev *top = fn(0x1002, 0x6798, 0x030000, 0, true);
    // Same ID and class as the row for the ATI display below a port. The bus is the one
    // difference, so it alone decides the flag.
    pci_fixup_device(pci_fixup_header, top);
    EXPECT_FALSE(top->quirk_flags & QF_NO_PM_RESET);
}

TEST_F(PciFixups, class_codes_are_corrected)
{
    // The class 0x000001 carries no usable base class. The early pass replaces the whole 24-bit
    // value in the record with 0x040000 and logs the change.
    pci_dev *dsp = fn(0x104c, 0xb800, 0x000001);
    pci_fixup_device(pci_fixup_early, dsp);
    EXPECT_EQ(dsp->class_, 0x040000u);
    EXPECT_TRUE(log_has("PCI class overridden (")) << seam_log();
    sim.fns.clear();

    // A class key with shift 0 compares the interface too.
    pci_dev *usb = fn(0x16c3, 0xabce, 0x0c0330), *other_if = nullptr;
    // Interface 0x30 matches and is rewritten to 0xfe, which leaves base class and sub-class at
    // 0x0c03. The same ID with interface 0x20 keeps its class.
    pci_fixup_device(pci_fixup_header, usb);
    EXPECT_EQ(usb->class_, 0x0c03feu);
    sim.fns.clear();
    other_if = fn(0x16c3, 0xabce, 0x0c0320);
    pci_fixup_device(pci_fixup_header, other_if);
    EXPECT_EQ(other_if->class_, 0x0c0320u);
    sim.fns.clear();

    // IDE with one channel native and one legacy goes legacy in the
    // register and the record.
    pci_dev *ide = fn(0x8086, 0x248a, 0x010185);
    // In the interface byte, bit 0 marks the first channel as native and bit 2 the second. In 0x85
    // both are set, so the channels agree and nothing changes. In 0x81 only the first is native;
    // clearing both bits gives 0x80.
    pci_fixup_device(pci_fixup_early, ide);
    EXPECT_EQ(ide->class_, 0x010185u); // both native: left alone
    ide->class_ = 0x010181;
    cfg(ide).set(PCI_CLASS_PROG, 1, 0x81);
    // Bits that are not opened here keep their old value when the code writes to them. Unopened,
    // the register would still read 0x81 after the pass and the check on it would fail.
    cfg(ide).writable(PCI_CLASS_PROG, 1, 0xff);
    pci_fixup_device(pci_fixup_early, ide);
    EXPECT_EQ(ide->class_, 0x010180u);
    EXPECT_EQ(cfg(ide).get(PCI_CLASS_PROG, 1), 0x80u);
    EXPECT_TRUE(log_has("IDE mode mismatch; forcing legacy mode"));
}

// The fix-ups edit the resource in the record, so the cases call bar() first. Where a size changes
// in the S3 and page-size cases, the range restarts at 0, because the old address need not suit
// the new size.
TEST_F(PciFixups, bars_that_decode_otherwise_are_resized_and_unset)
{
    pci_dev *s3 = fn(0x5333, 0x8880, 0x030000);
    bar(s3, 0, 0xc1000000, 0x1000000, IORESOURCE_MEM);
    pci_fixup_device(pci_fixup_header, s3);
    EXPECT_EQ(s3->resource[0].start, 0u);
    // The BAR came in as 16 MB and leaves as 64 MB: 0x4000000 bytes from 0 end at 0x3ffffff. The
    // unset flag marks the start as not being an assigned address.
    EXPECT_EQ(s3->resource[0].end, 0x3ffffffu);
    EXPECT_TRUE(s3->resource[0].flags & IORESOURCE_UNSET);
    sim.fns.clear();

    // Three BARs cover the three outcomes. A memory BAR of 0x100 bytes grows to a 4 KB page and
    // ends at 0xfff, an I/O BAR of the same size stays, and a memory BAR of 0x2000 is already
    // larger than a page and stays as well.
    pci_dev *page = fn(0x1014, 0x034a, 0x010400);
    bar(page, 0, 0xc0000000, 0x100, IORESOURCE_MEM);
    bar(page, 1, 0x1000, 0x100, IORESOURCE_IO);
    bar(page, 2, 0xc0010000, 0x2000, IORESOURCE_MEM);
    pci_fixup_device(pci_fixup_header, page);
    EXPECT_EQ(page->resource[0].end, 0xfffu);
    EXPECT_EQ(page->resource[1].end, 0x10ffu); // I/O is left alone
    EXPECT_EQ(page->resource[2].end, 0xc0011fffu);
    EXPECT_TRUE(log_has("expanded BAR 0 to page size"));
    sim.fns.clear();

    // Both rounds use the same BAR, 0x80 bytes at an address with bit 7 set, so the revision is
    // what makes the difference: revision 0 gets 0x100 bytes, revision 2 keeps 0x80.
    for (u8 rev : {0, 2}) {
        pci_dev *plx = fn(0x10b5, 0x9050, 0x068000, rev);
        bar(plx, 0, 0xc0000080, 0x80, IORESOURCE_MEM);
        pci_fixup_device(pci_fixup_header, plx);
        // The size is worked out from both ends, so the check holds wherever the fix-up puts the
        // start of the range.
        EXPECT_EQ(plx->resource[0].end - plx->resource[0].start + 1, rev ? 0x80u : 0x100u) << (int)rev;
        sim.fns.clear();
    }

    pci_dev *ntb = fn(0x8086, 0x0e08, 0x068000);
    bar(ntb, 2, 0xc0000000, 0x1000, IORESOURCE_MEM);
    bar(ntb, 4, 0xd0000000, 0x1000, IORESOURCE_MEM);
    // Two byte registers hold the sizes of BARs 2 and 4 as powers of two. An exponent of 20 means
    // 0x100000 bytes, so BAR 2 runs from 0xc0000000 to 0xc00fffff. The start addresses are kept.
    cfg(ntb).set(0xd0, 1, 20);
    cfg(ntb).set(0xd1, 1, 32);
    pci_fixup_device(pci_fixup_header, ntb);
    EXPECT_EQ(ntb->resource[2].end, 0xc00fffffu);
    EXPECT_EQ(ntb->resource[4].end, 0xd0000000u - 1); // exponent 32: size 0
}

// These fix-ups report through globals or through the bus and not through the device, so results
// add up over the whole test. The checks follow the order in which the bits are gathered.
TEST_F(PciFixups, chipset_errata_are_marked_for_drivers)
{
    pci_fixup_device(pci_fixup_final, fn(0x8086, 0x7000, 0x060100));
    pci_fixup_device(pci_fixup_final, fn(0x1106, 0x0586, 0x060100));
    EXPECT_EQ(isa_dma_bridge_buggy, 1);
    std::string log = seam_log();
    // Two different ISA bridges went through the pass. The first and the last position of the
    // message agree, so it does not appear a second time for the second bridge.
    EXPECT_EQ(log.find("Activating ISA DMA hang workarounds"), log.rfind("Activating ISA DMA hang workarounds"));
    sim.fns.clear();

    pci_fixup_device(pci_fixup_final, fn(0x10b9, 0x1647, 0x060000));
    EXPECT_EQ(pci_pci_problems, PCIPCI_ALIMAGIK | PCIPCI_TRITON);
    sim.fns.clear();
    // The order matters: pci_pci_problems is not cleared between rounds, and a bit once set stays.
    // Revision 0x12, which must leave PCIAGP_FAIL clear, therefore comes before 0x13, which sets
    // it.
    for (u8 rev : {0x12, 0x13}) {
        pci_dev *agp = fn(0x1022, 0x7454, 0x060000, rev);
        cfg(agp).set(0x08, 1, rev);
        pci_fixup_device(pci_fixup_final, agp);
        EXPECT_EQ((pci_pci_problems & PCIAGP_FAIL) != 0, rev == 0x13);
        sim.fns.clear();
    }

    pci_dev *pcix = fn(0x1022, 0x7450, 0x060400, 0x12);
    // The restriction belongs to the bus behind the bridge, so the bridge needs a secondary bus to
    // carry the flag. The revision in the expected message is printed in hex, 0x12 as "12".
    pcix->subordinate = &below;
    pci_fixup_device(pci_fixup_final, pcix);
    EXPECT_EQ(below.bus_flags & PCI_BUS_FLAGS_NO_MMRBC, PCI_BUS_FLAGS_NO_MMRBC);
    EXPECT_TRUE(log_has("AMD8131 rev 12 detected; disabling PCI-X MMRBC"));
}

// VPD of 0x204 bytes (an identifier of 0x200, the end tag).
TEST_F(PciFixups, vpd_sizes_are_limited_cut_off_or_set)
{
    // Each row reads once from the start with a 0x1000-byte buffer and, if far_pos is not 0, once
    // more near the expected end. The second read tells apart sizes that the buffer would hide: 8
    // KB fills the buffer on the first read, and 8 bytes asked for at 0x1ffc return 4, which puts
    // the end at 0x2000.
    struct row {
        const char *what;
        u16 vendor, device;
        u8 rev;
        ssize_t full_read;
        loff_t far_pos;
        ssize_t far_read;
    } rows[] = {
        {"Broadcom limited to 128 bytes", 0x14e4, 0x1639, 0x0f, -EIO, 0, -EIO},
        {"a later revision is not", 0x14e4, 0x1639, 0x10, 0x204, 0x300, 0},
        {"a format that cannot be sized", 0x1000, 0x005b, 0, -EIO, 0, -EIO},
        {"Chelsio T3 set to 8 KB", 0x1425, 0x0021, 0, 0x1000, 0x1ffc, 4},
        {"Chelsio T4 set to 2 KB", 0x1425, 0x4401, 0, 0x800, 0x7fc, 4},
        {"Chelsio T4 virtual function untouched", 0x1425, 0x4801, 0, 0x204, 0x7fc, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        pci_dev *d = fn(r.vendor, r.device, 0x020000, r.rev);
        cfg_sim_fn &f = cfg(d);
        f.add_vpd(0x48);
        // Tag 0x82 is the identifier string, followed by its length in two bytes, low byte first:
        // 0x00, 0x02 is 0x200. Three header bytes and 0x200 of text put the end tag 0x78 at 0x203,
        // so the image is 0x204 bytes long. That is the full_read of the rows whose size is left
        // to the tags.
        f.vpd[0] = 0x82;
        f.vpd[1] = 0x00;
        f.vpd[2] = 0x02;
        f.vpd[0x203] = 0x78;
        // The size fixes work on the VPD record, so it has to exist before the final pass runs.
        ASSERT_EQ(vpd_record_create(d), 0);
        pci_fixup_device(pci_fixup_final, d);
        static u8 buf[0x1000];
        EXPECT_EQ(pci_read_vpd(d, 0, sizeof(buf), buf), r.full_read);
        if (r.far_pos) {
            EXPECT_EQ(pci_read_vpd(d, r.far_pos, 8, buf), r.far_read);
        }
        // Only this vendor's row has to explain itself in the log. The message tells the user that
        // access was turned off because of the data format.
        if (r.vendor == 0x1000) {
            EXPECT_TRUE(log_has("[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"));
        }
        sim.fns.clear();
    }
}

} // namespace

namespace {

// Chipset registers: what each fix-up finds and what it leaves.
TEST_F(PciFixups, chipset_registers_are_corrected)
{
    // A row gives one register with its value before and after, and the changed bits show the fix.
    // The Geode byte goes from 0x07 to 0x05 and loses bit 1, the SiS byte from 0x13 to 0x03 and
    // loses bit 4, the CK804 byte from 0x01 to 0x21 and gains bit 5, and the 450NX word from 0x41
    // to 0x01 and loses bit 6.
    struct row {
        const char *what;
        u16 vendor, device;
        u32 class_;
        u8 rev;
        pci_fixup_pass pass;
        int where, size;
        u32 before, after;
        const char *log; // or null: nothing logged
    } rows[] = {
        {"Geode slave disconnect", 0x1078, 0x0001, 0x060000, 0, pci_fixup_final, 0x41, 1, 0x07, 0x05,
         "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x05)"},
        {"SiS SMBus shown", 0x1039, 0x0962, 0x060100, 0, pci_fixup_header, 0x77, 1, 0x13, 0x03, "Enabling SiS 96x SMBus"},
        {"SiS SMBus already shown", 0x1039, 0x0962, 0x060100, 0, pci_fixup_header, 0x77, 1, 0x03, 0x03, nullptr},
        {"CK804 AER linked", 0x10de, 0x005d, 0x060400, 0, pci_fixup_final, 0xf41, 1, 0x01, 0x21,
         "Linking AER extended capability"},
        {"MCH overflow device", 0x8086, 0x2570, 0x060000, 0, pci_fixup_early, 0xf4, 1, 0x00, 0x02,
         "Enabling MCH 'Overflow' Device"},
        {"CardBus legacy base cleared", 0x104c, 0xac56, 0x060700, 0, pci_fixup_final, 0x44, 4, 0x3e0, 0, nullptr},
        {"AMD standards compliance", 0x1022, 0x700c, 0x060000, 0, pci_fixup_final, 0x4c, 4, 0x10, 0x16,
         "BIOS failed to enable PCI standards compliance; fixing this error"},
        {"450NX C0 restreaming", 0x8086, 0x84cb, 0x060000, 4, pci_fixup_final, 0x40, 2, 0x41, 0x01,
         "C0 revision 450NX. Disabling PCI restreaming"},
        {"450NX of another revision", 0x8086, 0x84cb, 0x060000, 3, pci_fixup_final, 0x40, 2, 0x41, 0x41, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        pci_dev *d = fn(r.vendor, r.device, r.class_, r.rev);
        cfg(d).set(r.where, r.size, r.before);
        // Every bit of the register is opened, so a fix-up that touched a neighbouring bit would
        // show in the comparison with after.
        cfg(d).writable(r.where, r.size, 0xffffffff);
        if (r.vendor == 0x1022)
            cfg(d).writable(0x84, 4, 0xffffffff);
        pci_fixup_device(r.pass, d);
        EXPECT_EQ(cfg(d).get(r.where, r.size), r.after);
        if (r.log) {
            EXPECT_TRUE(log_has(r.log)) << seam_log();
        } else {
            // The search is for the device's name and not for an empty log, so a line that does
            // not concern this device does not fail the row.
            EXPECT_EQ(std::string(seam_log()).find("pci 0000:01:02.0"), std::string::npos) << seam_log();
        }
        if (r.vendor == 0x1022) {
            // The AMD fix also changes a second register that the row has no column for. It starts
            // at 0 and must end with bit 23 alone set.
            EXPECT_EQ(cfg(d).get(0x84, 4), 1u << 23);
        }
        sim.fns.clear();
    }
    // The LPC bridge's real ID appears with bit 6 of 0x40; the 96x fix then
    // runs on it.
    pci_dev *lpc = fn(0x1039, 0x0008, 0x060100);
    cfg(lpc).writable(0x40, 1, 0xff);
    cfg(lpc).writable(0x77, 1, 0xff);
    cfg(lpc).set(0x77, 1, 0x10);
    // The simulator does not change its ID when bit 6 is written, so the register holds the real
    // ID from the start while the record still says 0x0008. The fix-up has to read the ID again
    // for the record to become 0x0963.
    cfg(lpc).set(PCI_VENDOR_ID + 2, 2, 0x0963); // what the register shows once unhidden
    pci_fixup_device(pci_fixup_header, lpc);
    EXPECT_EQ(lpc->device, 0x0963);
    // 0x10 turns to 0 because bit 4 is cleared, as in the SiS rows above. That shows the fix for
    // the new ID ran in the same pass, after the ID changed midway.
    EXPECT_EQ(cfg(lpc).get(0x77, 1), 0u);
    EXPECT_EQ(cfg(lpc).get(0x40, 1), 0x40u);
    sim.fns.clear();
    pci_dev *hub = fn(0x8086, 0x1460, 0x060400);
    // Bit 9 of the word at 0x40 says the bridge can set I/O windows in 1 KB steps. The record only
    // takes note of it, and no register is opened for writing.
    cfg(hub).set(0x40, 2, 0x200);
    pci_fixup_device(pci_fixup_header, hub);
    EXPECT_TRUE(hub->io_window_1k);
}

} // namespace

namespace {

// Device memory and ports as bytes at their physical addresses (ports at
// isa_io_base + port); absent bytes read 0.
std::map<u64, u8> mem;
// Indexing the map creates a missing byte as 0, so a read from an address that no test filled is
// harmless and gives 0.
u8 mem_read8(phys_addr_t a) { return mem[a]; }
void mem_write8(phys_addr_t a, u8 v) { mem[a] = v; }
// The byte at the lower address is the high one, so these accessors see memory as big-endian:
// bytes 0x12, 0x34 read as 0x1234. The 32-bit pair is built from the 16-bit one and keeps that
// order.
u16 mem_read16(phys_addr_t a) { return (u16)(mem[a] << 8 | mem[a + 1]); }
void mem_write16(phys_addr_t a, u16 v)
{
    mem[a] = (u8)(v >> 8);
    mem[a + 1] = (u8)v;
}
u32 mem_read32(phys_addr_t a) { return (u32)mem_read16(a) << 16 | mem_read16(a + 2); }
void mem_write32(phys_addr_t a, u32 v)
{
    mem_write16(a, (u16)(v >> 16));
    mem_write16(a + 2, (u16)v);
}
seam_mmio_model mem_model = {mem_read32, mem_write32, mem_read8, mem_write8, mem_read16, mem_write16};
// Lays a value down low byte first, as a little-endian device register holds it. 0x80000001 is
// stored as 01 00 00 80, where mem_write32 would store 80 00 00 01. Use this pair for registers
// defined as little-endian and mem_write32 for big-endian ones.
void le32_at(u64 a, u32 v)
{
    for (int i = 0; i < 4; i++)
        mem[a + i] = (u8)(v >> (8 * i));
}
u32 le32(u64 a) { return (u32)mem[a] | (u32)mem[a + 1] << 8 | (u32)mem[a + 2] << 16 | (u32)mem[a + 3] << 24; }

// Fix-ups that reach device memory, ports or other functions.
class PciFixupsMem : public PciFixups {
protected:
    seam_mmio_model *saved_mmio = nullptr;
    unsigned long saved_io_base = 0;
    void SetUp() override
    {
        PciFixups::SetUp();
        mem.clear();
        saved_mmio = seam_mmio;
        seam_mmio = &mem_model;
        saved_io_base = isa_io_base;
        // Port p is found at mem[0x80000000 + p]. Port 0x480, for example, is at 0x80000480, clear
        // of the BAR addresses used in these tests.
        isa_io_base = SEAM_MMIO_OFFSET + 0x80000000ul;
    }
    void TearDown() override
    {
        // The two globals go back first, and then the base class releases and frees the devices.
        // The window is a member of this object and still exists at that time, so BARs claimed in
        // it can be unlinked.
        seam_mmio = saved_mmio;
        isa_io_base = saved_io_base;
        PciFixups::TearDown();
    }
    // Enabling needs the BAR claimed: in a window of its own.
    resource_node window = {0xc0000000, 0xefffffff, "window", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    // A null result means there was no conflict. The BAR must be filled in beforehand and lie
    // within 0xc0000000-0xefffffff. The assertion returns from this helper only, so the calling
    // test goes on after a failure.
    void claim(pci_dev *d, int n) { ASSERT_EQ(resource_request_or_conflict(&window, &d->resource[n]), nullptr); }
    // The mask has one bit for each of the 256 devfns on a bus. A null mask stands for no aliases,
    // so both helpers check for it before they touch a bit.
    static bool alias(pci_dev *d, unsigned devfn) { return d->dma_alias_mask && test_bit(devfn, d->dma_alias_mask); }
    static unsigned aliases(pci_dev *d) { return d->dma_alias_mask ? bitmap_weight(d->dma_alias_mask, 256) : 0; }
};

TEST_F(PciFixups, power_state_limits_by_id)
{
    // pme_after has one bit per power state, D0 at bit 0 up to D3cold at bit 4. All rows start
    // from 0x1f; 0x1e has lost D0 only, and 0 means PME# is given up altogether. The waits are in
    // milliseconds.
    struct row {
        const char *what;
        u16 vendor, device, ss_vendor, ss_device;
        u8 pme_after;
        u32 wait_before, wait_after, min_after;
        bool no_d1_d2;
    } rows[] = {
        {"PME# not from D0", 0x1b21, 0x2142, 0, 0, 0x1e, 10, 10, 0, false},
        {"PME# unreliable", 0x12d8, 0x400f, 0, 0, 0, 10, 10, 0, false},
        {"slow D3hot exit", 0x8086, 0x25e7, 0, 0, 0x1f, 10, 10, 120, true},
        {"past the slow range", 0x8086, 0x25e8, 0, 0, 0x1f, 10, 10, 0, false},
        {"no D3hot delay", 0x8086, 0x8c31, 0, 0, 0x1f, 10, 0, 0, false},
        {"next to a no-delay ID", 0x8086, 0x8c32, 0, 0, 0x1f, 10, 10, 0, false},
        {"ATI with its Apple subsystem", 0x1002, 0x6741, 0x106b, 0x00e2, 0x1f, 10, 20, 0, false},
        {"ATI with another subsystem", 0x1002, 0x6741, 0x106b, 0x00e3, 0x1f, 10, 10, 0, false},
        {"AMD: a longer delay stays", 0x1022, 0x15e1, 0, 0, 0x1f, 50, 50, 0, false},
        {"AMD: a shorter one grows", 0x1022, 0x1639, 0, 0, 0x1f, 0, 20, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        // The slow-exit row raises this global minimum to 120. Without the reset the rows after it
        // would still see 120 where they expect 0.
        pm_d3hot_min_wait_ms = 0;
        pci_dev *d = fn(r.vendor, r.device, 0x088000);
        d->subsystem_vendor = r.ss_vendor;
        d->subsystem_device = r.ss_device;
        d->pme_state_mask = 0x1f;
        d->d3hot_wait_ms = r.wait_before;
        pci_fixup_device(pci_fixup_final, d);
        EXPECT_EQ(d->pme_state_mask, r.pme_after);
        EXPECT_EQ(d->d3hot_wait_ms, r.wait_after);
        EXPECT_EQ(pm_d3hot_min_wait_ms, r.min_after);
        EXPECT_EQ((bool)d->mark_no_d1_d2, r.no_d1_d2);
        // The message is due only when the delay really grew to 20. A delay of 50 stays as it is
        // and stays silent, and so does the row that drops to 0.
        EXPECT_EQ(log_has("extending delay after power-on from D3hot to 20 msec"), r.wait_after == 20 && r.wait_before < 20);
        sim.fns.clear();
    }
    // A multi-function JMicron controller matches by ID and by both class
    // keys; a single function is left alone.
    for (bool multi : {true, false}) {
        seam_log_clear();
        pci_dev *d = fn(0x197b, 0x2362, 0x010601);
        d->multifunction = multi;
        pci_fixup_device(pci_fixup_final, d);
        // The message is counted and not just searched for, because more than one table record
        // fits this function. The expected 2 would change if a record were added or lost.
        EXPECT_EQ(log_count("async suspend disabled to avoid multi-function power-on ordering issue"), multi ? 2 : 0);
        sim.fns.clear();
    }
}

TEST_F(PciFixups, sata_and_ide_controllers_change_mode)
{
    // AHCI: the class registers are opened with bit 0 of 0x40 and closed again.
    for (u8 sub : {0x01, 0x06}) {
        // The first round starts as an IDE controller, the second is already AHCI. Both must end
        // with class 0x010601 in the record, but only the first may touch the registers.
        pci_dev *d = fn(0x1002, 0x4390, sub == 1 ? 0x01018f : 0x010601);
        cfg_sim_fn &f = cfg(d);
        f.set(0x40, 1, 0x20);
        f.writable(0x40, 1, 0xff);
        // Two bytes are opened, the interface at PCI_CLASS_PROG and the sub-class above it. Read
        // as one word they must become 0x0601: sub-class 06, interface 01.
        f.writable(PCI_CLASS_PROG, 2, 0xffff);
        pci_fixup_device(pci_fixup_header, d);
        EXPECT_EQ(d->class_, 0x010601u);
        if (sub == 1) {
            EXPECT_EQ(f.get(PCI_CLASS_PROG, 2), 0x0601u);
            EXPECT_EQ(f.get(0x40, 1), 0x20u);
            // Opening, the class change and closing take at least four writes. The assertion also
            // guards the index below. The first write must be 0x21, the old 0x20 with bit 0 added,
            // and the register must be back at 0x20 at the end, so its other bits are kept.
            ASSERT_GE(f.wlog.size(), 4u);
            EXPECT_EQ(f.wlog[0].where, 0x40);
            EXPECT_EQ(f.wlog[0].val, 0x21u);
            EXPECT_TRUE(log_has("set SATA to AHCI mode"));
        } else {
            EXPECT_TRUE(f.wlog.empty());
        }
        sim.fns.clear();
    }

    // conf1 is register 0x40 and conf5 register 0x80, both starting as all ones so that cleared
    // bits show. For 0x2361, clearing 0x00cff302 leaves 0xff300cfd, and adding 0x00c2a1b3 gives
    // 0xfff2adff. In conf5 bit 24 is cleared, except for 0x2365.
    struct row {
        u16 device;
        unsigned devfn;
        u32 conf1, conf5;
    } rows[] = {
        {0x2361, PCI_DEVFN(2, 0), (0xffffffffu & ~0x00cff302u) | 0x00c2a1b3, 0xfeffffff},
        {0x2365, PCI_DEVFN(2, 0), (0xffffffffu & ~0x00cff302u) | 0x00c2a1b3, 0xffffffff},
        {0x2364, PCI_DEVFN(2, 0), (0xffffffffu & ~0x00cff302u) | 0x0002a100, 0xfeffffff},
        {0x2368, PCI_DEVFN(2, 0), (0xffffffffu & ~0x00cff302u) | 0x00c00000, 0xfeffffff},
        {0x2361, PCI_DEVFN(2, 1), 0xffffffff, 0xffffffff}, // function 1: untouched
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        pci_dev *d = fn(0x197b, r.device, 0x010185, 0, false, r.devfn);
        cfg_sim_fn &f = cfg(d);
        f.set(0x40, 4, 0xffffffff);
        f.set(0x80, 4, 0xffffffff);
        f.writable(0x40, 4, 0xffffffff);
        f.writable(0x80, 4, 0xffffffff);
        // These values stand for what the controller shows after its mode change. The fix-up must
        // read them again: bit 7 of the header type makes the record multi-function, and
        // 0x01018f02 shifted right by 8 gives the new class 0x01018f. Function 1 keeps the
        // 0x010185 it was created with.
        f.set(PCI_HEADER_TYPE, 1, 0x80);
        f.set(PCI_CLASS_REVISION_REG, 4, 0x01018f02);
        pci_fixup_device(pci_fixup_early, d);
        EXPECT_EQ(f.get(0x40, 4), r.conf1);
        EXPECT_EQ(f.get(0x80, 4), r.conf5);
        EXPECT_EQ((bool)d->multifunction, r.devfn == PCI_DEVFN(2, 0));
        EXPECT_EQ(d->class_, r.devfn == PCI_DEVFN(2, 0) ? 0x01018fu : 0x010185u);
        sim.fns.clear();
    }
}

// The root port's PCI Express capability at 0x50 is off the list.
TEST_F(PciFixups, hidden_pcie_capability_is_recorded_with_its_save_buffer)
{
    for (bool ext_space : {false, true}) {
        pci_dev *d = fn(0x8086, 0x0443, 0x060400);
        cfg_sim_fn &f = cfg(d);
        // MSI at 0x40 is the only listed capability. The block at 0x50 is written by hand without
        // a link to it, so a normal walk of the list does not reach it: ID 0x10, then flags 0x0042
        // for a version 2 root port, then capabilities whose low bits, 1, mean payloads of 256
        // bytes.
        f.add_cap(0x05 /* MSI */, 0x40);
        f.set(0x50, 2, 0x0010);
        f.set(0x52, 2, 0x0042);
        f.set(0x54, 2, 0x8001);
        f.set(0x58, 2, 0x2810); // Device Control
        f.set(0x80, 2, 0x0006); // Link Control 2
        // This dword is the first one past the 256-byte header space. All ones mean that nothing
        // answers there, so the size must drop to 256 from the 4096 that fn() put in the record. A
        // plausible capability header keeps it at 4096.
        f.set(PCI_CFG_SPACE_SIZE, 4, ext_space ? 0x00010001 : 0xffffffff);
        pci_fixup_device(pci_fixup_early, d);
        EXPECT_EQ(d->pcie_cap, 0x50);
        EXPECT_EQ(pci_pcie_type(d), PCI_EXP_TYPE_ROOT_PORT);
        EXPECT_EQ(d->mps_supported, 1);
        EXPECT_EQ(d->cfg_space_size, ext_space ? 4096u : 256u);
        pci_saved_cap *c = pci_saved_cap_find(d, PCI_CAP_ID_EXP);
        ASSERT_NE(c, nullptr);
        // The buffer holds seven 16-bit control registers. Word 0 is Device Control, from 0x50 +
        // 0x08, and word 5 is Link Control 2, from 0x50 + 0x30. Having both values in place shows
        // that the buffer was filled as well as allocated.
        EXPECT_EQ(c->size, 14u);
        const u16 *w = reinterpret_cast<const u16 *>(c->data);
        EXPECT_EQ(w[0], 0x2810);
        EXPECT_EQ(w[5], 0x0006);
        sim.fns.clear();
    }
    // A list that goes on after MSI: not this device's layout.
    pci_dev *d = fn(0x8086, 0x0443, 0x060400);
    // The link from MSI to a second capability is the only real difference from the round above.
    // Even with ID 0x10 present at 0x50, the record must stay without a PCI Express capability.
    cfg(d).add_cap(0x05 /* MSI */, 0x40);
    cfg(d).add_cap(PCI_CAP_ID_PM, 0x60);
    cfg(d).set(0x50, 2, 0x0010);
    pci_fixup_device(pci_fixup_early, d);
    EXPECT_EQ(d->pcie_cap, 0);
}

TEST_F(PciFixups, cs5536_bars_get_their_fixed_sizes)
{
    pci_dev *d = fn(0x1022, 0x2090, 0x060100);
    cfg_sim_fn &f = cfg(d);
    // Bit 0 marks an I/O BAR and the address sits above it. The fix rounds down to the known size:
    // 0x6001 gives 0x6000 with 8 bytes, and 0x6181 gives 0x6100 with 256 bytes, so the range is
    // 0x6100-0x61ff.
    f.set(PCI_BASE_ADDRESS_0, 4, 0x6001);
    f.set(PCI_BASE_ADDRESS_0 + 4, 4, 0x6181);
    f.set(PCI_BASE_ADDRESS_0 + 8, 4, 0); // not decoded: left alone
    // The record says 16 bytes for BAR 0 where 8 is right. That wrong size is what sets off the
    // workaround for all the BARs.
    bar(d, 0, 0x6000, 0x10, IORESOURCE_IO);
    pci_fixup_device(pci_fixup_header, d);
    const unsigned long fixed = IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN | 1;
    EXPECT_EQ(d->resource[0].start, 0x6000u);
    EXPECT_EQ(d->resource[0].end, 0x6007u);
    EXPECT_EQ(d->resource[0].flags, fixed);
    EXPECT_EQ(d->resource[1].start, 0x6100u);
    EXPECT_EQ(d->resource[1].end, 0x61ffu);
    EXPECT_EQ(d->resource[2].flags, 0u);
    EXPECT_TRUE(log_has("[Firmware Bug]: CS5536 ISA bridge quirk: reg 0x10: [io  0x6000-0x6007]")) << seam_log();
    EXPECT_TRUE(log_has("CS5536 ISA bridge bug detected (incorrect header); workaround applied"));
    // A BAR 0 of 8 bytes is already right.
    sim.fns.clear();
    seam_log_clear();
    pci_dev *ok = fn(0x1022, 0x2090, 0x060100);
    // BAR 1 has a valid register value but no resource in the record. It must stay empty, which
    // shows that the whole fix is skipped and not just the part for BAR 0.
    cfg(ok).set(PCI_BASE_ADDRESS_0 + 4, 4, 0x6181);
    bar(ok, 0, 0x6000, 8, IORESOURCE_IO);
    pci_fixup_device(pci_fixup_header, ok);
    EXPECT_EQ(ok->resource[1].flags, 0u);
    EXPECT_FALSE(log_has("CS5536"));
}

TEST_F(PciFixups, legacy_decodes_are_claimed_in_the_bus_window_or_only_logged)
{
    // This window lives on the stack. Ranges claimed in it have to be released inside the test,
    // and the bus pointer set back to null, because TearDown would otherwise reach for a window
    // that is gone.
    resource_node window = {0x1000, 0x1fff, "window", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    child.bus_resource[0] = &window;
    pci_dev *ich4 = fn(0x8086, 0x24c0, 0x060100);
    cfg_sim_fn &f = cfg(ich4);
    // Bit 4 of 0x44 turns the decode on and 0x40 gives the base. Bit 0 is dropped from 0x1001, and
    // 128 ports from 0x1000 end at 0x107f. The range goes into resource 7, past the six BARs and
    // the ROM.
    f.set(0x44, 1, 0x10);
    f.set(0x40, 2, 0x1001);
    f.set(0x58, 2, 0x1841); // decode bit 4 of 0x5c clear: not claimed
    pci_fixup_device(pci_fixup_header, ich4);
    resource_node *acpi = &ich4->resource[7];
    EXPECT_EQ(acpi->start, 0x1000u);
    EXPECT_EQ(acpi->end, 0x107fu);
    EXPECT_EQ(acpi->parent, &window);
    EXPECT_TRUE(log_has("quirk: [io  0x1000-0x107f] claimed by ICH4 ACPI/GPIO/TCO")) << seam_log();
    EXPECT_EQ(ich4->resource[8].flags, 0u);
    (void)release_resource(acpi);
    sim.fns.clear();

    // Outside the window: filled in, not claimed, nothing said.
    seam_log_clear();
    pci_dev *vt = fn(0x1106, 0x3057, 0x060100, 0x10);
    // Base 0x4000 is outside 0x1000-0x1fff while the hardware monitor's 0x1080 is inside, so one
    // pass on one device shows both outcomes.
    cfg(vt).set(0x48, 2, 0x4001);
    cfg(vt).set(0x70, 2, 0x1080);
    pci_fixup_device(pci_fixup_header, vt);
    EXPECT_EQ(vt->resource[7].start, 0x4000u);
    EXPECT_EQ(vt->resource[7].end, 0x40ffu);
    EXPECT_EQ(vt->resource[7].parent, nullptr);
    EXPECT_EQ(vt->resource[8].parent, &window);
    EXPECT_EQ(vt->resource[9].flags, 0u); // register 0x90 reads 0
    EXPECT_FALSE(log_has("vt82c586 ACPI"));
    EXPECT_TRUE(log_has("claimed by vt82c686 HW-mon"));
    (void)release_resource(&vt->resource[8]);
    sim.fns.clear();
    // Revision bit 4 clear: no ACPI decode.
    pci_dev *old = fn(0x1106, 0x3040, 0x060100, 0x0f);
    cfg(old).set(0x48, 2, 0x1001);
    pci_fixup_device(pci_fixup_header, old);
    EXPECT_EQ(old->resource[7].flags, 0u);
    sim.fns.clear();

    seam_log_clear();
    pci_dev *piix4 = fn(0x8086, 0x7113, 0x068000);
    cfg_sim_fn &p = cfg(piix4);
    p.set(0x5c, 4, 1u << 29);
    // The low half is the base and bits 16-19 are a mask of address bits to ignore. With mask 7
    // the size is 8, and 0x1234 rounds down to 0x1230-0x1237. Bits 21 and 22 must both be set,
    // which is why the next register, with bit 21 alone, reports nothing.
    p.set(0x60, 4, 3u << 21 | 0x7u << 16 | 0x1234); // 8 ports
    p.set(0x64, 4, 1u << 21 | 0xf0000 | 0x2000);    // one enable bit missing
    p.set(0x68, 4, 1u << 20 | 0xf0000 | 0x2345);    // 16 ports
    p.set(0x6c, 4, 0xfe000083);                      // bits 16-17: 256 KB
    p.set(0x70, 4, 1u << 20 | 0x3000);               // G: A's bit 30 is clear
    // For the last register the size starts at 16 and is halved while the next lower bit of the
    // mask is clear. With mask 0101, bit 3 is clear, so 16 becomes 8; bit 2 is set, so it stops
    // there. 0x3333 rounds down to 0x3330, giving 0x3330-0x3337.
    p.set(0x78, 4, 1u << 20 | 0x5u << 16 | 0x3333);  // mask 0101: the halving stops at bit 2
    pci_fixup_device(pci_fixup_header, piix4);
    EXPECT_TRUE(log_has("PIIX4 devres B PIO at 1230-1237")) << seam_log();
    EXPECT_FALSE(log_has("PIIX4 devres C"));
    EXPECT_TRUE(log_has("PIIX4 devres E PIO at 2340-234f"));
    EXPECT_TRUE(log_has("PIIX4 devres F MMIO at fe000000-fe03ffff"));
    EXPECT_FALSE(log_has("PIIX4 devres G"));
    EXPECT_TRUE(log_has("PIIX4 devres I PIO at 3330-3337"));
    sim.fns.clear();

    seam_log_clear();
    pci_dev *ich7 = fn(0x8086, 0x27b8, 0x060100);
    // Bit 0 enables the decode, 0x0a00 is the base and bits 18-23 give the mask. The two lowest
    // mask bits are implied, so 0xfc becomes 0xff. Register 0x84 reads 0 on this device, so decode
    // 1 is not reported.
    cfg(ich7).set(0x88, 4, 0x00fc0a01);
    // Placed in slot 3 because both bridges are in the simulator at once. This older layout has a
    // fixed size of 128 ports: 0x0000ff81 without its enable bit is 0xff80, and the range ends at
    // 0xffff.
    pci_dev *ich6 = fn(0x8086, 0x2640, 0x060100, 0, false, PCI_DEVFN(3, 0));
    cfg(ich6).set(0x84, 4, 0x0000ff81);
    pci_fixup_device(pci_fixup_header, ich7);
    pci_fixup_device(pci_fixup_header, ich6);
    EXPECT_TRUE(log_has("ICH7 LPC Generic IO decode 2 PIO at 0a00 (mask 00ff)")) << seam_log();
    EXPECT_FALSE(log_has("ICH7 LPC Generic IO decode 1"));
    EXPECT_TRUE(log_has("LPC Generic IO decode 1 PIO at ff80-ffff"));
    child.bus_resource[0] = nullptr;
}

TEST_F(PciFixups, ati_northbridge_reserves_the_display_ports)
{
    pci_fixup_device(pci_fixup_final, fn(0x1002, 0xcab0, 0x060000));
    EXPECT_TRUE(log_has("ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb"));
    // A null result means the port is already taken. The last port of the first range and the
    // single port 0x3d3 are busy, while 0x3bc, one past the range, can still be had.
    EXPECT_EQ(__request_region(&ioport_resource, 0x3bb, 1, "other", 0), nullptr);
    EXPECT_EQ(__request_region(&ioport_resource, 0x3d3, 1, "other", 0), nullptr);
    resource_node *free_port = __request_region(&ioport_resource, 0x3bc, 1, "other", 0);
    EXPECT_NE(free_port, nullptr);
    // The port tree is global and TearDown releases only the resources inside the devices. The
    // lengths have to match what was reserved: 0x0c ports from 0x3b0 end at 0x3bb.
    __release_region(&ioport_resource, 0x3bc, 1);
    __release_region(&ioport_resource, 0x3b0, 0x0c);
    __release_region(&ioport_resource, 0x3d3, 1);
}

// What each fix-up finds in a register and leaves there.
TEST_F(PciFixups, more_chipset_registers_are_corrected)
{
    // wmask says which bits of the register accept a write; the rest keep their value, as in
    // hardware that refuses a change. In the AC97 rows, 0xc4 becomes 0x04 when bits 6 and 7 can be
    // cleared and stays 0xc4 with mask 0x3f, and the message must differ accordingly. also checks
    // the record or the log, and may be null.
    struct row {
        const char *what;
        u16 vendor, device, ss_vendor;
        u32 class_;
        pci_fixup_pass pass;
        int where, size;
        u32 before, wmask, after;
        const char *log; // or null: nothing logged on the device
        std::function<bool(pci_dev *)> also;
    } rows[] = {
        {"VIA ACPI interrupt", 0x1106, 0x3040, 0, 0x068000, pci_fixup_header, 0x42, 1, 0x5a, 0, 0x5a, nullptr,
         [](pci_dev *d) { return d->irq == 10; }},
        {"VIA ACPI interrupt 2 ignored", 0x1106, 0x3057, 0, 0x068000, pci_fixup_header, 0x42, 1, 0x52, 0, 0x52,
         nullptr, [](pci_dev *d) { return d->irq == 0; }},
        {"NVIDIA HDA shown", 0x10de, 0x0fbc, 0, 0x030000, pci_fixup_header, 0x488, 4, 0x1, 0xffffffff, 0x2000001,
         "Enabling HDA controller", [](pci_dev *d) { return d->multifunction; }},
        {"older NVIDIA display", 0x10de, 0x0c9f, 0, 0x030000, pci_fixup_header, 0x488, 4, 0x1, 0xffffffff, 0x1,
         nullptr, [](pci_dev *d) { return !d->multifunction; }},
        {"NVIDIA audio is not display", 0x10de, 0x0fbc, 0, 0x040300, pci_fixup_header, 0x488, 4, 0x1, 0xffffffff,
         0x1, nullptr, nullptr},
        {"completion coalescing off", 0x8086, 0x25d8, 0, 0x060000, pci_fixup_header, 0x48, 2, 0x0401, 0xffff, 0x0001,
         nullptr, [](pci_dev *) {
             // Counted here because this message does not carry the device name, so the row's own
             // log column stays null. The word itself loses bit 10, from 0x0401 to 0x0001.
             return log_count("Read completion coalescing disabled due to hardware erratum relating to 256B MPS") == 1;
         }},
        {"AC97 shown", 0x1106, 0x3227, 0x1043, 0x060100, pci_fixup_header, 0x50, 1, 0xc4, 0xff, 0x04,
         "Enabled onboard AC97/MC97 devices", nullptr},
        {"AC97 stays hidden", 0x1106, 0x3227, 0x1043, 0x060100, pci_fixup_header, 0x50, 1, 0xc4, 0x3f, 0xc4,
         "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0xc4", nullptr},
        {"AC97 of another board", 0x1106, 0x3227, 0x1462, 0x060100, pci_fixup_header, 0x50, 1, 0xc4, 0xff, 0xc4,
         nullptr, nullptr},
        {"i801 SMBus without hidden board", 0x8086, 0x24d0, 0, 0x060100, pci_fixup_header, 0xf2, 2, 0x0108, 0xffff,
         0x0108, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        // The coalescing fix depends on the payload policy and is meant to act under this one. The
        // block after the loop goes back to the default policy and expects bit 10 to stay set.
        pcie_bus_config = PCIE_BUS_SAFE;
        pci_dev *d = fn(r.vendor, r.device, r.class_);
        d->subsystem_vendor = r.ss_vendor;
        cfg(d).set(r.where, r.size, r.before);
        cfg(d).writable(r.where, r.size, r.wmask);
        // The NVIDIA row switches on the audio function and then has to read the header type
        // again. Bit 7 set here is what makes the record multi-function afterwards.
        cfg(d).set(PCI_HEADER_TYPE, 1, 0x80);
        pci_fixup_device(r.pass, d);
        EXPECT_EQ(cfg(d).get(r.where, r.size), r.after);
        if (r.log) {
            EXPECT_TRUE(log_has(r.log)) << seam_log();
        } else {
            EXPECT_EQ(std::string(seam_log()).find("pci 0000:01:02.0"), std::string::npos) << seam_log();
        }
        if (r.also) {
            EXPECT_TRUE(r.also(d));
        }
        sim.fns.clear();
    }
    // With the payload policy at its default the coalescing stays.
    pcie_bus_config = PCIE_BUS_DEFAULT;
    pci_dev *mch = fn(0x8086, 0x65f9, 0x060000);
    cfg(mch).set(0x48, 2, 0x0400);
    cfg(mch).writable(0x48, 2, 0xffff);
    pci_fixup_device(pci_fixup_header, mch);
    EXPECT_EQ(cfg(mch).get(0x48, 2), 0x0400u);
    sim.fns.clear();

    // The VIA bridge shows its real ID once 0xfc is written.
    pci_dev *via = fn(0x1106, 0x0597, 0x060000);
    // The register holds the real ID all along, since the simulator does not react to the write at
    // 0xfc. The record has to pick up 0x0598, and the first logged write has to be the one to
    // 0xfc.
    cfg(via).set(2, 2, 0x0598); // the device ID register
    pci_fixup_device(pci_fixup_header, via);
    EXPECT_EQ(via->device, 0x0598);
    ASSERT_FALSE(cfg(via).wlog.empty());
    EXPECT_EQ(cfg(via).wlog[0].where, 0xfc);
    sim.fns.clear();

    // TI XIO2000a: fast back-to-back goes off below it, only where it was on.
    pci_dev *xio = fn(0x104c, 0x8231, 0x060400);
    xio->subordinate = &below;
    INIT_LIST_HEAD(&below.devices);
    pci_dev *on = new pci_dev{}, *off = new pci_dev{};
    for (pci_dev *d : {on, off}) {
        d->bus = &below;
        // The two devices differ only in bit 9 of the command register, which enables fast
        // back-to-back transfers. 0x0206 must become 0x0006. The other device must get no write at
        // all, not even of an unchanged value, so its write log is checked.
        d->devfn = d == on ? PCI_DEVFN(0, 0) : PCI_DEVFN(1, 0);
        cfg_sim_fn &f = sim.add(2, d->devfn, 0x1234, 0x5678);
        f.set(PCI_COMMAND, 2, d == on ? 0x0206 : 0x0006);
        f.writable(PCI_COMMAND, 2, 0xffff);
        // The fix-up finds these devices by walking the list of the secondary bus, so being known
        // to the simulator is not enough.
        list_add_tail(&d->bus_list, &below.devices);
        made.push_back(d);
    }
    pci_fixup_device(pci_fixup_final, xio);
    EXPECT_EQ(sim.find(2, PCI_DEVFN(0, 0))->get(PCI_COMMAND, 2), 0x0006u);
    EXPECT_TRUE(sim.find(2, PCI_DEVFN(1, 0))->wlog.empty());
    EXPECT_TRUE(log_has("TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled"));
}

TEST_F(PciFixups, broadcom_5719_read_requests_are_capped_at_enable)
{
    for (u32 rev : {0x05719000u, 0x05720000u}) {
        pci_dev *d = fn(0x14e4, 0x1657, 0x020000);
        cfg(d).add_pcie(0x40, PCI_EXP_TYPE_ENDPOINT, 2);
        // Bits 12-14 of Device Control hold the read request size as 128 << n. A 5 there means
        // 4096 bytes, and the cap brings it to 2048. The two rounds share one device ID, so the
        // value at 0xf4 decides which chip is limited.
        cfg(d).set(0x40 + PCI_EXP_DEVCTL, 2, 0x5000); // 4096 bytes
        cfg(d).set(0xf4, 4, rev);
        d->pcie_cap = 0x40;
        d->pcie_flags = PCI_EXP_TYPE_ENDPOINT << 4 | 2;
        pci_fixup_device(pci_fixup_enable, d);
        EXPECT_EQ(pcie_get_readrq(d), rev == 0x05719000u ? 2048 : 4096);
        sim.fns.clear();
    }
}

TEST_F(PciFixups, pcie_ordering_and_extended_tags)
{
    // The adapter below the root port: No Snoop and Relaxed Ordering go off
    // in the port's Device Control.
    cfg_sim_fn &rp = sim.add(0, port.devfn, 0x1957, 0x0451, 0x06040000, PCI_HEADER_TYPE_BRIDGE);
    rp.add_pcie(0x40, PCI_EXP_TYPE_ROOT_PORT, 2);
    // Bit 4 is Relaxed Ordering and bit 11 is No Snoop. Clearing both takes 0x2811 to 0x2001 and
    // leaves the remaining bits alone. The change is made in the port above, not in the adapter.
    rp.set(0x40 + PCI_EXP_DEVCTL, 2, 0x2811);
    snprintf(port.name, sizeof(port.name), "0000:00:01.0");
    pci_dev *t5 = fn(0x1425, 0x5401, 0x020000);
    pci_fixup_device(pci_fixup_header, t5);
    EXPECT_EQ(rp.get(0x40 + PCI_EXP_DEVCTL, 2), 0x2001u);
    EXPECT_TRUE(log_has("pci 0000:00:01.0: Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion "
                        "erratum in 0000:01:02.0")) << seam_log();
    // Both bits are set again, so the next adapter starts from the same state. Its ID must leave
    // them in place.
    rp.set(0x40 + PCI_EXP_DEVCTL, 2, 0x2811);
    pci_dev *t4 = fn(0x1425, 0x4401, 0x020000, 0, false, PCI_DEVFN(3, 0));
    pci_fixup_device(pci_fixup_header, t4);
    EXPECT_EQ(rp.get(0x40 + PCI_EXP_DEVCTL, 2), 0x2811u);
    // On the root bus with no port above it.
    seam_log_clear();
    pci_dev *top = fn(0x1425, 0x5402, 0x020000, 0, true, PCI_DEVFN(4, 0));
    pci_fixup_device(pci_fixup_header, top);
    EXPECT_TRUE(log_has("PCIe Completion erratum may cause device errors"));

    EXPECT_FALSE(host.mark_no_ext_tags);
    // The mark sits on the host bridge and stays there once set. The ID that must not set it
    // therefore goes first, and the one that must goes second.
    pci_fixup_device(pci_fixup_early, fn(0x1166, 0x0143, 0x060000, 0, true, PCI_DEVFN(5, 0)));
    EXPECT_FALSE(host.mark_no_ext_tags); // a neighbouring ID
    pci_fixup_device(pci_fixup_early, fn(0x13c1, 0x1004, 0x010400, 0, true, PCI_DEVFN(6, 0)));
    EXPECT_TRUE(host.mark_no_ext_tags);
    EXPECT_TRUE(log_has("disabling Extended Tags (this device can't handle them)"));
}

TEST_F(PciFixups, aspm_states_are_given_up_with_a_note)
{
    // The log is not cleared between these calls, so the ID that must stay silent is run before
    // the one that writes the same message.
    pci_fixup_device(pci_fixup_final, fn(0x8086, 0x10c9, 0x020000));
    EXPECT_FALSE(log_has("Disabling L0s"));
    pci_fixup_device(pci_fixup_final, fn(0x8086, 0x10c8, 0x020000));
    EXPECT_TRUE(log_has("Disabling L0s"));
    pci_fixup_device(pci_fixup_final, fn(0x1b21, 0x1080, 0x060400));
    EXPECT_TRUE(log_has("Disabling ASPM L0s/L1"));
}

TEST_F(PciFixups, hidden_smbus_is_shown_on_the_listed_boards_only)
{
    // The rows that expect false miss a listed board by one value each: the subsystem device
    // 0x12be, the bridge 0x2578 and the subsystem vendor 0x144e. All three values have to match
    // before the flag is set.
    struct row {
        u16 bridge, ss_vendor, ss_device;
        bool hidden;
    } rows[] = {
        {0x2570, 0x103c, 0x12bc, true},  {0x2570, 0x103c, 0x12be, false}, {0x2578, 0x103c, 0x12bc, false},
        {0x1a30, 0x1043, 0x8088, true},  {0x3340, 0x144d, 0xc00c, true},  {0x3340, 0x144e, 0xc00c, false},
        {0x1132, 0x0e11, 0x001a, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bridge);
        // The flag is global and is only raised on a match, so it is lowered for every row.
        smbus_hidden = false;
        pci_dev *h = fn(0x8086, r.bridge, 0x060000);
        h->subsystem_vendor = r.ss_vendor;
        h->subsystem_device = r.ss_device;
        pci_fixup_device(pci_fixup_header, h);
        EXPECT_EQ(smbus_hidden, r.hidden);
        sim.fns.clear();
    }
    // Behind a hiding board the LPC bridge's bit 3 of 0xf2 is cleared.
    smbus_hidden = true;
    // With all bits writable, 0x0108 loses bit 3 and becomes 0x0100. With mask 0xfff0, bit 3
    // refuses the write, the register still reads 0x108, and the fix-up has to notice that by
    // reading it back.
    for (u32 wmask : {0xffffu, 0xfff0u}) {
        seam_log_clear();
        pci_dev *lpc = fn(0x8086, 0x24d0, 0x060100);
        cfg(lpc).set(0xf2, 2, 0x0108);
        cfg(lpc).writable(0xf2, 2, wmask);
        pci_fixup_device(pci_fixup_header, lpc);
        if (wmask == 0xffff) {
            EXPECT_EQ(cfg(lpc).get(0xf2, 2), 0x0100u);
            EXPECT_TRUE(log_has("Enabled i801 SMBus device")) << seam_log();
        } else {
            EXPECT_TRUE(log_has("i801 SMBus device continues to play 'hide and seek'! 0x108")) << seam_log();
        }
        sim.fns.clear();
    }
}

TEST_F(PciFixupsMem, ich6_smbus_is_shown_through_the_register_block)
{
    smbus_hidden = true;
    // The register sits at 0x3418 inside a 0x4000-byte block whose address comes from
    // configuration register 0xf0. Bit 0 there is not part of the address, so the mapping is
    // expected at 0xfed1c000 exactly. Clearing bit 3 turns 0x0d into 0x05.
    const u64 rcba = 0xfed1c000, reg = rcba + 0x3418;
    le32_at(reg, 0x0000000d);
    pci_dev *lpc = fn(0x8086, 0x2641, 0x060100);
    cfg(lpc).set(0xf0, 4, rcba | 1);
    // Taken before the pass so that the check is for balance: the header pass has to unmap
    // whatever it maps. In the suspend sequence the count is one higher from suspend until resume.
    int live = seam_ioremap_live;
    pci_fixup_device(pci_fixup_header, lpc);
    EXPECT_EQ(le32(reg), 0x5u);
    EXPECT_EQ(seam_ioremap_addr, rcba);
    EXPECT_EQ(seam_ioremap_size, 0x4000ul);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_EQ(ich6_rcba_map, nullptr);
    EXPECT_TRUE(log_has("Enabled ICH6/i801 SMBus device"));

    // Across a suspend: mapped before, cleared early on resume, unmapped last.
    le32_at(reg, 0x8);
    pci_fixup_device(pci_fixup_suspend, lpc);
    EXPECT_NE(ich6_rcba_map, nullptr);
    EXPECT_EQ(seam_ioremap_live, live + 1);
    pci_fixup_device(pci_fixup_resume_early, lpc);
    EXPECT_EQ(le32(reg), 0u);
    pci_fixup_device(pci_fixup_resume, lpc);
    EXPECT_EQ(ich6_rcba_map, nullptr);
    EXPECT_EQ(seam_ioremap_live, live);

    // Nothing of it on a board that does not hide it.
    smbus_hidden = false;
    le32_at(reg, 0x8);
    pci_fixup_device(pci_fixup_header, lpc);
    EXPECT_EQ(le32(reg), 0x8u);
}

TEST_F(PciFixupsMem, tigerpoint_bus_master_status_is_cleared)
{
    for (u16 sts : {0x0011, 0x0001}) {
        seam_log_clear();
        const u64 port = 0x80000000ul + 0x480; // isa_io_base maps port 0 there
        // The status word is little-endian in the port, while mem_write16 stores the high byte
        // first. Swapping the value puts 0x11 at the lower address. The read below is swapped in
        // the same way.
        mem_write16(port, __builtin_bswap16(sts));
        pci_dev *lpc = fn(0x8086, 0x27bc, 0x060100);
        // The base is aligned to 128 ports, so the low seven bits are dropped: 0x04c1 without 0x41
        // is 0x0480.
        cfg(lpc).set(0x40, 4, 0x04c1); // PM base 0x480
        pci_fixup_device(pci_fixup_header, lpc);
        EXPECT_EQ(log_has("[Firmware Bug]: TigerPoint LPC.BM_STS cleared"), sts == 0x0011);
        // Bit 4 is cleared by writing a 1 to it. Plain memory keeps what was written, so the
        // 0x0010 found here is the fix-up's own write and shows that bit 0 was not written back
        // with it. With bit 4 clear the word stays as it was.
        EXPECT_EQ(__builtin_bswap16(mem_read16(port)), sts == 0x0011 ? 0x0010 : 0x0001);
        sim.fns.clear();
    }
}

TEST_F(PciFixups, via_vlink_interrupt_line_follows_the_interrupt)
{
    // The south bridge sets the slot range; the enable pass corrects.
    pci_fixup_device(pci_fixup_header, fn(0x1106, 0x8231, 0x060100, 0, true, PCI_DEVFN(17, 0)));
    EXPECT_EQ(via_vlink_slot_lo, 17);
    EXPECT_EQ(via_vlink_slot_hi, 18);
    struct row {
        const char *what;
        bool root;
        unsigned slot;
        u32 irq;
        u8 line_after;
    } rows[] = {
        {"in range", true, 17, 5, 5},     {"top of range", true, 18, 11, 11}, {"past the range", true, 19, 5, 9},
        {"interrupt 16", true, 17, 16, 9}, {"interrupt 0", true, 17, 0, 9},  {"not bus 0", false, 17, 5, 9},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        pci_dev *d = fn(0x1106, 0x3038, 0x0c0300, 0, r.root, PCI_DEVFN(r.slot, 2));
        // The interrupt is in the record while the register still says 9. The two must agree
        // afterwards only for a device on bus 0, in slots 17-18, with an interrupt from 1 to 15.
        // Otherwise the register keeps its 9 and nothing is logged.
        d->irq = r.irq;
        cfg(d).set(PCI_INTERRUPT_LINE, 1, 9);
        pci_fixup_device(pci_fixup_enable, d);
        EXPECT_EQ(cfg(d).get(PCI_INTERRUPT_LINE, 1), r.line_after);
        EXPECT_EQ(log_has("VIA VLink IRQ fixup, from 9 to"), r.line_after != 9);
        sim.fns.clear();
    }
    // The 82C686 narrows the range to its own slot.
    pci_fixup_device(pci_fixup_header, fn(0x1106, 0x0686, 0x060100, 0x40, true, PCI_DEVFN(7, 0)));
    EXPECT_EQ(via_vlink_slot_lo, 7);
    EXPECT_EQ(via_vlink_slot_hi, 7);
}

TEST_F(PciFixupsMem, firmware_enabled_interrupts_are_masked)
{
    struct row {
        const char *what;
        u16 device;
        u16 command;
        int pm_state; // -1: no power-management capability
        bool masked;
    } rows[] = {
        {"e100 left enabled", 0x1229, PCI_COMMAND_MEMORY, -1, true},
        {"memory decoding off", 0x1229, 0, -1, false},
        {"in D3hot", 0x1229, PCI_COMMAND_MEMORY, 3, false},
        {"in D0", 0x1209, PCI_COMMAND_MEMORY, 0, true},
        {"not an e100", 0x1228, PCI_COMMAND_MEMORY, -1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        mem.clear();
        pci_dev *d = fn(0x8086, r.device, 0x020000);
        cfg(d).set(PCI_COMMAND, 2, r.command);
        cfg(d).set(PCI_BASE_ADDRESS_0, 4, 0xc0000000);
        // The low two bits of the power-management control register are the state, so 3 is D3hot.
        // A device there does not answer memory accesses, and the fix-up must leave it alone.
        // Without the capability the device counts as awake.
        if (r.pm_state >= 0) {
            cfg(d).add_cap(PCI_CAP_ID_PM, 0xdc);
            cfg(d).set(0xdc + PCI_PM_CTRL, 2, (u32)r.pm_state);
        }
        bar(d, 0, 0xc0000000, 0x1000, IORESOURCE_MEM);
        pci_fixup_device(pci_fixup_final, d);
        // Offset 3 of the register block is the byte that masks interrupts. The map was cleared
        // for this row, so a 1 there can only come from the fix-up.
        EXPECT_EQ(mem[0xc0000003], r.masked ? 1 : 0);
        EXPECT_EQ(log_has("Firmware left e100 interrupts enabled; disabling"), r.masked);
        sim.fns.clear();
    }
    // Intel graphics: the enable register at 0x4400c is cleared.
    seam_log_clear();
    pci_dev *gfx = fn(0x8086, 0x0152, 0x030000);
    bar(gfx, 0, 0xd0000000, 0x400000, IORESOURCE_MEM);
    // The register is at offset 0x4400c, well inside the 4 MB BAR. The device after this one has a
    // BAR of 0x1000 bytes, which ends before that offset, so mapping has to fail with a message.
    le32_at(0xd004400c, 0x80000001);
    pci_fixup_device(pci_fixup_final, gfx);
    EXPECT_EQ(le32(0xd004400c), 0u);
    EXPECT_TRUE(log_has("BIOS left Intel GPU interrupts enabled; disabling"));
    // A BAR too short for the register is not mapped.
    seam_log_clear();
    pci_dev *small = fn(0x8086, 0x0042, 0x030000, 0, false, PCI_DEVFN(3, 0));
    bar(small, 0, 0xd1000000, 0x1000, IORESOURCE_MEM);
    pci_fixup_device(pci_fixup_final, small);
    EXPECT_TRUE(log_has("igfx quirk: Can't iomap PCI device"));
}

TEST_F(PciFixupsMem, a_gpu_left_running_by_firmware_gets_its_bus_reset)
{
    // The port above is a bridge in the simulator, so its bus reset shows
    // as the two Bridge Control writes; the reset's sleeps take no time.
    seam_msleep_hook = [](u32) {};
    port.header_type = PCI_HEADER_TYPE_BRIDGE;
    // The port has so far existed only as a record. The reset reads and writes its configuration
    // registers, so it needs a function in the simulator with the bridge registers present.
    sim.add(0, port.devfn, 0x8086, 0x1901, 0x06040000, PCI_HEADER_TYPE_BRIDGE).bridge_regs();
    struct row {
        const char *what;
        u16 ss_device;
        bool reset_fn, running, no_bus_reset;
        int bridge_writes;
        const char *log;
    } rows[] = {
        {"left running", 0x222e, true, true, false, 2, "[Firmware Bug]: GPU left initialized by EFI, resetting"},
        {"stopped", 0x222e, true, false, false, 0, nullptr},
        {"another board", 0x2230, true, true, false, 0, nullptr},
        {"no reset method", 0x222e, false, true, false, 0, nullptr},
        {"the bus cannot be reset", 0x222e, true, true, true, 0, "Failed to reset GPU: -25"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        mem.clear();
        sim.find(0, port.devfn)->wlog.clear();
        // The flag goes on the port because the port carries out the reset. In that row the GPU is
        // still recognised as running and reported, and then the reset fails with -25 and no write
        // reaches Bridge Control.
        port.quirk_flags = r.no_bus_reset ? QF_NO_BUS_RESET : 0;
        pci_dev *d = fn(0x10de, 0x13b1, 0x030000, 0, false, PCI_DEVFN(0, 0));
        d->subsystem_vendor = 0x17aa;
        d->subsystem_device = r.ss_device;
        d->mark_reset_fn = r.reset_fn;
        bar(d, 0, 0xe0000000, 0x1000000, IORESOURCE_MEM);
        // The fix-up enables the device to look at its memory, and that requires the BAR to have a
        // place in the resource tree.
        claim(d, 0);
        // Bit 1 of the register at offset 0x2240c says that the GPU is running. With it clear
        // there is nothing to reset, even on the listed board.
        le32_at(0xe002240c, r.running ? 0x2 : 0);
        pci_fixup_device(pci_fixup_final, d);
        int writes = 0;
        for (auto &w : sim.find(0, port.devfn)->wlog)
            writes += w.where == PCI_BRIDGE_CONTROL;
        EXPECT_EQ(writes, r.bridge_writes);
        if (r.log) {
            EXPECT_TRUE(log_has(r.log));
        }
        // Board, reset method and running state must all hold. Whether the reset itself works does
        // not matter for this message, so the row with the blocked bus expects it too.
        EXPECT_EQ(log_has("GPU left initialized by EFI"), r.ss_device == 0x222e && r.reset_fn && r.running);
        // Enabled for the look only.
        EXPECT_FALSE(pci_is_enabled(d));
        (void)release_resource(&d->resource[0]);
        // Only the GPU is removed. Clearing the whole simulator would take the port with it, and
        // the next row looks the port up and dereferences the result. The key is the bus number
        // shifted left by 8, or the devfn, so 0x100 here.
        sim.fns.erase(1 << 8 | PCI_DEVFN(0, 0));
    }
    seam_msleep_hook = nullptr;
}

TEST_F(PciFixupsMem, connectx4_firmware_without_intx_masking_is_marked)
{
    // The rows sit on both edges of the accepted range: minor 13 is too old and 14 is the first
    // that works, 99 still works and 100 does not.
    struct row {
        u16 device;
        u16 minor;
        bool broken;
    } rows[] = {{0x1013, 13, true}, {0x1013, 14, false}, {0x1015, 99, false}, {0x1015, 100, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.minor);
        seam_log_clear();
        pci_dev *d = fn(0x15b3, r.device, 0x020000);
        bar(d, 0, 0xe0000000, 0x2000000, IORESOURCE_MEM);
        claim(d, 0);
        // The version registers are big-endian, so mem_write32 is right here and le32_at would not
        // be. The first dword has the minor version in the high half and the major in the low
        // half: minor 13 is stored as 0x000d000c. The second dword holds the 1100.
        mem_write32(0xe0000000, (u32)r.minor << 16 | 12);
        mem_write32(0xe0000004, 1100);
        pci_fixup_device(pci_fixup_final, d);
        EXPECT_EQ((bool)d->mark_intx_mask_broken, r.broken);
        if (r.broken) {
            char want[64];
            snprintf(want, sizeof(want), "FW 12.%u.1100 doesn't support INTx masking", r.minor);
            EXPECT_TRUE(log_has(want)) << seam_log();
            EXPECT_TRUE(log_has(r.device == 0x1013 ? "upgrade FW to 12.14.1100" : "upgrade FW to 14.14.1100"));
        }
        EXPECT_FALSE(pci_is_enabled(d));
        (void)release_resource(&d->resource[0]);
        sim.fns.clear();
    }
}

TEST_F(PciFixupsMem, dma_aliases_by_id)
{
    // count is the exact number of bits in the mask and set names some that must be among them, so
    // an extra alias fails the row. The VCA row has functions 0-4 in 32 slots, 5 * 32 = 160, and
    // is also checked for function 5 being absent.
    struct row {
        const char *what;
        u16 vendor, device, ss_vendor, ss_device;
        unsigned devfn;
        unsigned count;
        std::vector<unsigned> set;
    } rows[] = {
        {"Ricoh function 2 aliases function 0", 0x1180, 0xe476, 0, 0, PCI_DEVFN(2, 2), 1, {PCI_DEVFN(2, 0)}},
        {"Ricoh function 0 does not", 0x1180, 0xe832, 0, 0, PCI_DEVFN(2, 0), 0, {}},
        {"Marvell function 0 aliases function 1", 0x1b4b, 0x9230, 0, 0, PCI_DEVFN(2, 0), 1, {PCI_DEVFN(2, 1)}},
        {"Marvell function 1 does not", 0x1b4b, 0x9230, 0, 0, PCI_DEVFN(2, 1), 0, {}},
        {"Marvell neighbour ID", 0x1b4b, 0x9231, 0, 0, PCI_DEVFN(2, 0), 0, {}},
        {"Xeon Phi", 0x8086, 0x2264, 0, 0, PCI_DEVFN(2, 0), 3, {0x80, 0x88, 0x93}},
        {"VCA: functions 0-4 of every slot", 0x8086, 0x2958, 0, 0, PCI_DEVFN(2, 0), 160,
         {PCI_DEVFN(0, 0), PCI_DEVFN(7, 4), PCI_DEVFN(31, 4)}},
        {"PLX NTB: the whole bus", 0x10b5, 0x87b1, 0, 0, PCI_DEVFN(2, 0), 256, {0, 0xff}},
        {"Adaptec with its subsystem", 0x9005, 0x0285, 0x9005, 0x02bc, PCI_DEVFN(2, 0), 1, {0x08}},
        {"Adaptec with another", 0x9005, 0x0285, 0x9005, 0x02bd, PCI_DEVFN(2, 0), 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pci_dev *d = fn(r.vendor, r.device, 0x010400, 0, false, r.devfn);
        d->subsystem_vendor = r.ss_vendor;
        d->subsystem_device = r.ss_device;
        // Runs on the requested devfn because some fixes depend on it. The Ricoh function 2 gets
        // 2.0 as its alias while function 0 gets none, and the Marvell function 0 gets 2.1.
        pci_fixup_device(pci_fixup_header, d);
        EXPECT_EQ(aliases(d), r.count);
        for (unsigned a : r.set)
            EXPECT_TRUE(alias(d, a)) << a;
        if (r.count == 160) {
            EXPECT_FALSE(alias(d, PCI_DEVFN(7, 5)));
        }
        sim.fns.clear();
    }
}

TEST_F(PciFixupsMem, switchtec_partition_tables_become_aliases)
{
    const u64 bar0 = 0xe0000000;
    pci_dev *d = fn(0x11f8, 0x8533, 0x068000);
    bar(d, 0, bar0, 0x100000, IORESOURCE_MEM);
    claim(d, 0);
    // The device's own partition needs no proxy aliases. Partition 1 is given a valid table below,
    // so its entry would show as alias 0x20 if it were not skipped.
    mem[bar0 + 0x10001] = 1;                 // local partition
    // One bit per partition: 0x17 is binary 10111. The second register continues the numbering at
    // 32, so its bit 0 tests the step from one word to the next.
    le32_at(bar0 + 0x10004, 0x17);           // partitions 0, 1, 2, 4
    le32_at(bar0 + 0x10024, 0x1);            // and 32
    // Partition tables are 0x2000 bytes apart. The entry count is at 0x1401c and the entries start
    // at 0x14400, each shifted by 0x2000 * p.
    auto table = [&](unsigned p, u16 size) { le32_at(bar0 + 0x1401c + 0x2000 * p, size); };
    table(0, 2);
    // The devfn is in bits 1-8 of an entry, so the value is shifted right by 1 and cut to 8 bits:
    // 0x10 gives 0x08, 0x3fe gives 0xff and 0x62 gives 0x31.
    le32_at(bar0 + 0x14400, 0x10);     // devfn 0x08
    le32_at(bar0 + 0x14404, 0x3fe);    // devfn 0xff
    table(1, 1);                       // local: skipped
    le32_at(bar0 + 0x14400 + 0x2000, 0x40);
    table(2, 0);
    // One more than the 512 entries accepted. This table is reported and passed over, and the walk
    // goes on, since partition 32 still yields its alias.
    table(4, 513);
    table(32, 1);
    le32_at(bar0 + 0x14400 + 0x2000 * 32, 0x62); // devfn 0x31
    pci_fixup_device(pci_fixup_final, d);
    EXPECT_TRUE(log_has("Setting Switchtec proxy ID aliases")) << seam_log();
    EXPECT_TRUE(log_has("Partition 2 table_sz 0"));
    EXPECT_TRUE(log_has("Invalid Switchtec partition 4 table_sz 513"));
    // Two aliases from partition 0 and one from partition 32. The exact count shows that the
    // empty, the oversized and the local table added nothing.
    EXPECT_EQ(aliases(d), 3u);
    EXPECT_TRUE(alias(d, 0x08));
    EXPECT_TRUE(alias(d, 0xff));
    EXPECT_TRUE(alias(d, 0x31));
    EXPECT_FALSE(alias(d, 0x20));
    EXPECT_FALSE(pci_is_enabled(d));
    sim.fns.clear();
    // Another class or ID: nothing read.
    pci_dev *other = fn(0x11f8, 0x8537, 0x068000);
    bar(other, 0, bar0, 0x100000, IORESOURCE_MEM);
    pci_fixup_device(pci_fixup_final, other);
    EXPECT_EQ(aliases(other), 0u);
}

} // namespace

// The pass walk against the plain one it stands for: every record of the
// pass whose vendor key is any or the device's, in table order, and after a
// vendor change midway the new vendor's records that come later.
namespace {

// The table has no stored length and ends at the first record whose hook is null, so every real
// record needs a hook.
unsigned fixup_table_len()
{
    unsigned n = 0;
    while (pci_fixup_table[n].hook)
        n++;
    return n;
}

// The reference the cursor is measured against: a straight scan that returns table indices. It
// checks pass and vendor only, so records with a device or class that would not match are
// included, as they are in the cursor's output.
std::vector<int> plain_walk(unsigned pass, u16 vendor, int after = -1)
{
    std::vector<int> v;
    for (unsigned i = 0; pci_fixup_table[i].hook; i++) {
        const pci_fixup_entry &f = pci_fixup_table[i];
        // The index is cast to int because after may be -1, meaning from the start. Compared as
        // unsigned, -1 would be the largest value and no record would qualify. The comparison is
        // strict, so the record after itself is left out.
        if ((int)i > after && f.pass == pass && (f.vendor == PCI_ANY_ID || f.vendor == vendor))
            v.push_back((int)i);
    }
    return v;
}

} // namespace

TEST(PciFixupWalk, gives_the_records_of_the_pass_and_vendor_in_table_order)
{
    // Adds the value 0x1234 and the wildcard key itself to the vendor keys of the table. A key
    // that occurs several times is tested several times, which costs time but does no harm.
    std::vector<u16> vendors = {0x1234, PCI_ANY_ID};
    for (unsigned i = 0; i < fixup_table_len(); i++)
        vendors.push_back(pci_fixup_table[i].vendor);
    unsigned seen = 0;
    for (unsigned pass = 0; pass <= pci_fixup_suspend_late; pass++) {
        for (u16 vendor : vendors) {
            pci_fixup_cursor c;
            // A cursor is bound to one pass and one vendor when it is started. It then hands out
            // table indices, and a negative value marks the end.
            pci_fixup_cursor_start(&c, pass, vendor);
            std::vector<int> got;
            for (int i; (i = pci_fixup_cursor_next(&c)) >= 0;)
                got.push_back(i);
            ASSERT_EQ(got, plain_walk(pass, vendor)) << "pass " << pass << " vendor " << std::hex << vendor;
            seen += (unsigned)got.size();
        }
    }
    // Two empty lists are equal, so without this check a table that gave no records at all would
    // pass.
    EXPECT_GT(seen, 0u);
}

TEST(PciFixupWalk, a_vendor_changed_midway_continues_with_its_later_records)
{
    // Intel to AMD/ATI and back, from each record of the first walk.
    const struct {
        unsigned pass;
        u16 from, to;
    } cases[] = {
        {pci_fixup_final, 0x8086, 0x1002},
        {pci_fixup_final, 0x1002, 0x10de},
        {pci_fixup_header, 0x1039, 0x8086},
        {pci_fixup_early, 0x8086, 0x1234},
    };
    for (const auto &t : cases) {
        // The walk is cut at every position of this list in turn, so the change of vendor is tried
        // after the first record, after the last and at each one between. An empty list would test
        // nothing, hence the assertion below.
        const std::vector<int> first = plain_walk(t.pass, t.from);
        ASSERT_FALSE(first.empty());
        for (size_t k = 0; k < first.size(); k++) {
            pci_fixup_cursor c;
            pci_fixup_cursor_start(&c, t.pass, t.from);
            std::vector<int> got;
            for (size_t j = 0; j <= k; j++)
                got.push_back(pci_fixup_cursor_next(&c));
            // The cursor is told the index of the record that was just handed out, because the new
            // vendor's records up to and including that one must not come up any more.
            pci_fixup_cursor_revendor(&c, t.to, (unsigned)got.back());
            for (int i; (i = pci_fixup_cursor_next(&c)) >= 0;)
                got.push_back(i);
            // Expected are the k + 1 records already given out, followed by the plain walk for the
            // new vendor from after first[k]. Wildcard records fit both vendors: one that was
            // already given does not return, and one further on still appears once.
            std::vector<int> want(first.begin(), first.begin() + (long)k + 1);
            for (int i : plain_walk(t.pass, t.to, first[k]))
                want.push_back(i);
            ASSERT_EQ(got, want) << "pass " << t.pass << " after record " << first[k];
        }
    }
}
