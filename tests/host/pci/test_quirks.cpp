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

namespace {

class PciFixups : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {}; // no windows: bus and CPU addresses agree
    pci_bus root = {}, child = {}, below = {};
    pci_dev port = {};
    std::vector<pci_dev *> made;

    void SetUp() override
    {
        cfg_sim_active = &sim;
        for (pci_bus *b : {&root, &child, &below}) {
            b->sysdata = &hose;
            b->ops = &cfg_sim_ops;
            INIT_LIST_HEAD(&b->devices);
            INIT_LIST_HEAD(&b->children);
        }
        INIT_LIST_HEAD(&host.windows);
        root.bridge = &host.dev;
        child.number = 1;
        child.parent = &root;
        child.self = &port;
        below.number = 2;
        port.bus = &root;
        port.devfn = PCI_DEVFN(1, 0);
        port.pcie_cap = 0x40;
        port.pcie_flags = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
        pci_final_pass_enabled = true;
        seam_log_clear();
    }
    void TearDown() override
    {
        for (pci_dev *d : made) {
            vpd_record_free(d);
            delete d;
        }
        pci_final_pass_enabled = false;
        isa_dma_bridge_buggy = 0;
        pci_pci_problems = 0;
        cfg_sim_active = nullptr;
    }
    // A function at 01:02.0 (or on the root bus) with its configuration
    // header in the simulator and its identity in the record.
    pci_dev *fn(u16 vendor, u16 device, u32 class_ = 0, u8 rev = 0, bool on_root = false)
    {
        pci_bus *bus = on_root ? &root : &child;
        auto *d = new pci_dev{};
        d->bus = bus;
        d->devfn = PCI_DEVFN(2, 0);
        d->vendor = vendor;
        d->device = device;
        d->class_ = class_;
        d->revision = rev;
        d->error_state = pci_channel_io_normal;
        d->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
        snprintf(d->name, sizeof(d->name), "0000:%02x:02.0", bus->number);
        sim.add(bus->number, d->devfn, vendor, device, class_ << 8 | rev);
        made.push_back(d);
        return d;
    }
    cfg_sim_fn &cfg(pci_dev *d) { return *sim.find(d->bus->number, d->devfn); }
    static void bar(pci_dev *d, int n, resource_size_t start, resource_size_t size, unsigned long flags)
    {
        d->resource[n].start = start;
        d->resource[n].end = start + size - 1;
        d->resource[n].flags = flags;
    }
};

TEST_F(PciFixups, marks_and_flags_by_id_class_and_position)
{
    struct row {
        const char *what;
        bool want;
        u16 vendor, device;
        u32 class_;
        pci_fixup_pass pass;
        std::function<void(pci_dev *)> prep;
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
             return d->devcap_cached == (7u << 9 | 1) &&
                    log_has("ASPM: overriding L1 acceptable latency from 0x3 to 0x7");
         }},
        {"L1 latency, another ID", false, 0x8086, 0x56a7, 0x030000, pci_fixup_header,
         [](pci_dev *d) { d->devcap_cached = 3u << 9; }, [](pci_dev *d) { return d->devcap_cached != 3u << 9; }},
        {"parity reporting broken", true, 0x15b3, 0x5a46, 0x060400, pci_fixup_final, nullptr,
         [](pci_dev *d) { return d->broken_parity_status; }},
        {"Freescale root port without MSI", true, 0x1957, 0x0450, 0x060400, pci_fixup_final,
         [](pci_dev *d) {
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
        port.pcie_flags = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
        pci_dev *d = fn(r.vendor, r.device, r.class_);
        if (r.prep)
            r.prep(d);
        pci_fixup_device(r.pass, d);
        EXPECT_EQ(r.applied(d), r.want) << seam_log();
        sim.fns.clear();
    }
    // On a root bus the power-management reset stays.
    pci_dev *top = fn(0x1002, 0x6798, 0x030000, 0, true);
    pci_fixup_device(pci_fixup_header, top);
    EXPECT_FALSE(top->quirk_flags & QF_NO_PM_RESET);
}

TEST_F(PciFixups, class_codes_are_corrected)
{
    pci_dev *dsp = fn(0x104c, 0xb800, 0x000001);
    pci_fixup_device(pci_fixup_early, dsp);
    EXPECT_EQ(dsp->class_, 0x040000u);
    EXPECT_TRUE(log_has("PCI class overridden (")) << seam_log();
    sim.fns.clear();

    // A class key with shift 0 compares the interface too.
    pci_dev *usb = fn(0x16c3, 0xabce, 0x0c0330), *other_if = nullptr;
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
    pci_fixup_device(pci_fixup_early, ide);
    EXPECT_EQ(ide->class_, 0x010185u); // both native: left alone
    ide->class_ = 0x010181;
    cfg(ide).set(PCI_CLASS_PROG, 1, 0x81);
    cfg(ide).writable(PCI_CLASS_PROG, 1, 0xff);
    pci_fixup_device(pci_fixup_early, ide);
    EXPECT_EQ(ide->class_, 0x010180u);
    EXPECT_EQ(cfg(ide).get(PCI_CLASS_PROG, 1), 0x80u);
    EXPECT_TRUE(log_has("IDE mode mismatch; forcing legacy mode"));
}

TEST_F(PciFixups, bars_that_decode_otherwise_are_resized_and_unset)
{
    pci_dev *s3 = fn(0x5333, 0x8880, 0x030000);
    bar(s3, 0, 0xc1000000, 0x1000000, IORESOURCE_MEM);
    pci_fixup_device(pci_fixup_header, s3);
    EXPECT_EQ(s3->resource[0].start, 0u);
    EXPECT_EQ(s3->resource[0].end, 0x3ffffffu);
    EXPECT_TRUE(s3->resource[0].flags & IORESOURCE_UNSET);
    sim.fns.clear();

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

    for (u8 rev : {0, 2}) {
        pci_dev *plx = fn(0x10b5, 0x9050, 0x068000, rev);
        bar(plx, 0, 0xc0000080, 0x80, IORESOURCE_MEM);
        pci_fixup_device(pci_fixup_header, plx);
        EXPECT_EQ(plx->resource[0].end - plx->resource[0].start + 1, rev ? 0x80u : 0x100u) << (int)rev;
        sim.fns.clear();
    }

    pci_dev *ntb = fn(0x8086, 0x0e08, 0x068000);
    bar(ntb, 2, 0xc0000000, 0x1000, IORESOURCE_MEM);
    bar(ntb, 4, 0xd0000000, 0x1000, IORESOURCE_MEM);
    cfg(ntb).set(0xd0, 1, 20);
    cfg(ntb).set(0xd1, 1, 32);
    pci_fixup_device(pci_fixup_header, ntb);
    EXPECT_EQ(ntb->resource[2].end, 0xc00fffffu);
    EXPECT_EQ(ntb->resource[4].end, 0xd0000000u - 1); // exponent 32: size 0
}

TEST_F(PciFixups, chipset_errata_are_marked_for_drivers)
{
    pci_fixup_device(pci_fixup_final, fn(0x8086, 0x7000, 0x060100));
    pci_fixup_device(pci_fixup_final, fn(0x1106, 0x0586, 0x060100));
    EXPECT_EQ(isa_dma_bridge_buggy, 1);
    std::string log = seam_log();
    EXPECT_EQ(log.find("Activating ISA DMA hang workarounds"), log.rfind("Activating ISA DMA hang workarounds"));
    sim.fns.clear();

    pci_fixup_device(pci_fixup_final, fn(0x10b9, 0x1647, 0x060000));
    EXPECT_EQ(pci_pci_problems, PCIPCI_ALIMAGIK | PCIPCI_TRITON);
    sim.fns.clear();
    for (u8 rev : {0x12, 0x13}) {
        pci_dev *agp = fn(0x1022, 0x7454, 0x060000, rev);
        cfg(agp).set(0x08, 1, rev);
        pci_fixup_device(pci_fixup_final, agp);
        EXPECT_EQ((pci_pci_problems & PCIAGP_FAIL) != 0, rev == 0x13);
        sim.fns.clear();
    }

    pci_dev *pcix = fn(0x1022, 0x7450, 0x060400, 0x12);
    pcix->subordinate = &below;
    pci_fixup_device(pci_fixup_final, pcix);
    EXPECT_EQ(below.bus_flags & PCI_BUS_FLAGS_NO_MMRBC, PCI_BUS_FLAGS_NO_MMRBC);
    EXPECT_TRUE(log_has("AMD8131 rev 12 detected; disabling PCI-X MMRBC"));
}

// VPD of 0x204 bytes (an identifier of 0x200, the end tag).
TEST_F(PciFixups, vpd_sizes_are_limited_cut_off_or_set)
{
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
        f.vpd[0] = 0x82;
        f.vpd[1] = 0x00;
        f.vpd[2] = 0x02;
        f.vpd[0x203] = 0x78;
        ASSERT_EQ(vpd_record_create(d), 0);
        pci_fixup_device(pci_fixup_final, d);
        static u8 buf[0x1000];
        EXPECT_EQ(pci_read_vpd(d, 0, sizeof(buf), buf), r.full_read);
        if (r.far_pos) {
            EXPECT_EQ(pci_read_vpd(d, r.far_pos, 8, buf), r.far_read);
        }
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
        cfg(d).writable(r.where, r.size, 0xffffffff);
        if (r.vendor == 0x1022)
            cfg(d).writable(0x84, 4, 0xffffffff);
        pci_fixup_device(r.pass, d);
        EXPECT_EQ(cfg(d).get(r.where, r.size), r.after);
        if (r.log) {
            EXPECT_TRUE(log_has(r.log)) << seam_log();
        } else {
            EXPECT_EQ(std::string(seam_log()).find("pci 0000:01:02.0"), std::string::npos) << seam_log();
        }
        if (r.vendor == 0x1022) {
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
    cfg(lpc).set(PCI_VENDOR_ID + 2, 2, 0x0963); // what the register shows once unhidden
    pci_fixup_device(pci_fixup_header, lpc);
    EXPECT_EQ(lpc->device, 0x0963);
    EXPECT_EQ(cfg(lpc).get(0x77, 1), 0u);
    EXPECT_EQ(cfg(lpc).get(0x40, 1), 0x40u);
    sim.fns.clear();
    pci_dev *hub = fn(0x8086, 0x1460, 0x060400);
    cfg(hub).set(0x40, 2, 0x200);
    pci_fixup_device(pci_fixup_header, hub);
    EXPECT_TRUE(hub->io_window_1k);
}

} // namespace
