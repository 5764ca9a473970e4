// Device-specific resets and ACS methods by device ID: probes that touch no
// hardware, the IDs that fall through to the generic methods, a timeout
// reported instead of hidden, and the SPT root-port redirect disable.
#include <gtest/gtest.h>
#include <map>
#include "pm_sim.h"
#include <asm/io.h>
#include <morvu/errno.h>

namespace {

// Config-space offset at which the tests place the PCI Express capability. DEVCTL writes are
// counted at EXP + PCI_EXP_DEVCTL, so the two must stay in step.
constexpr u8 EXP = 0x60;
constexpr u32 DEVCAP_FLR = 0x10000000;

// Little-endian device registers behind BAR 0 at 0x80000000.
std::map<phys_addr_t, u32> regs;
// ORed into the value on the way out of mmio_read, so a write of zero to the register doesn't
// clear them. They are kept apart from regs, which still shows what was really written.
std::map<phys_addr_t, u32> stuck_bits; // bits that never clear
std::vector<std::pair<phys_addr_t, u32>> mmio_writes;
// Values cross the seam byte-swapped while regs holds them in device order: a stored 0x00000001 is
// returned as 0x01000000. A register nobody has set reads as 0, because operator[] creates it.
u32 mmio_read(phys_addr_t a) { return __builtin_bswap32(regs[a] | stuck_bits[a]); }
void mmio_write(phys_addr_t a, u32 v)
{
    regs[a] = __builtin_bswap32(v);
    // Logs the swapped-back value, so tests compare against plain register values.
    mmio_writes.push_back({a, regs[a]});
}
seam_mmio_model model = {mmio_read, mmio_write};

class PciDevReset : public ::testing::Test {
protected:
    pci_tree t;
    seam_mmio_model *saved_mmio = nullptr;

    void SetUp() override
    {
        // The clock, register maps and log are global, so they are reset here to keep one test's
        // state out of the next.
        fake_clock::install();
        regs.clear();
        stuck_bits.clear();
        mmio_writes.clear();
        saved_mmio = seam_mmio;
        seam_mmio = &model;
        seam_log_clear();
    }
    void TearDown() override
    {
        seam_mmio = saved_mmio;
        fake_clock::remove();
    }
    pci_dev *make(u16 vendor, u16 device, u32 class_rev = 0)
    {
        // The slot number follows the device count, so several devices made in one test don't
        // share a devfn.
        pci_dev *d = t.add(&t.root, PCI_DEVFN((unsigned)t.devs.size() + 1, 0), vendor, device, 0, class_rev);
        t.add_pcie(d, EXP, PCI_EXP_TYPE_ENDPOINT, DEVCAP_FLR);
        // The devices made here share this 1 MiB BAR range, and therefore the same entries in regs
        // and stuck_bits.
        set_res(d->resource[0], 0x80000000, 0x800fffff, IORESOURCE_MEM);
        // Building the device may touch its config space; zeroing the counters last leaves just
        // the accesses of the code under test.
        t.fn(d).reads = t.fn(d).writes = 0;
        return d;
    }
};

TEST_F(PciDevReset, probes_touch_no_hardware)
{
    // The 0x144d:0xa804 pair appears twice because the ID alone doesn't decide: class 0x010802 is
    // NVMe and matches, 0x010601 does not.
    struct {
        u16 vendor, device;
        u32 class_rev;
        int probe;
    } cases[] = {
        {0x8086, 0x10ed, 0, 0},         {0x8086, 0x0156, 0, 0},  {0x8086, 0x0166, 0, 0},
        {0x144d, 0xa804, 0x01080200, 0}, {0x144d, 0xa804, 0x01060100, -ENOTTY},
        {0x8086, 0x0953, 0, 0},         {0x1425, 0x4001, 0, 0},  {0x1425, 0x5001, 0, -ENOTTY},
        {0x19e5, 0x375e, 0, 0},         {0x10ec, 0x8168, 0, -ENOTTY},
    };
    int before = seam_ioremap_live;
    for (auto &c : cases) {
        pci_dev *d = make(c.vendor, c.device, c.class_rev);
        EXPECT_EQ(pci_dev_specific_reset(d, true), c.probe) << std::hex << c.vendor << ":" << c.device;
        EXPECT_EQ(t.fn(d).reads + t.fn(d).writes, 0) << std::hex << c.vendor << ":" << c.device;
    }
    EXPECT_TRUE(mmio_writes.empty());
    EXPECT_EQ(seam_ioremap_live, before);

    // Without FLR the NVMe and settle-time methods do not apply.
    for (u16 dev_id : {(u16)0xa804, (u16)0x0953}) {
        pci_dev *d = make(dev_id == 0xa804 ? 0x144d : 0x8086, dev_id, 0x01080200);
        d->quirk_flags |= QF_NO_FLR;
        EXPECT_EQ(pci_dev_specific_reset(d, true), -ENOTTY);
    }
}

TEST_F(PciDevReset, a_chelsio_5xxx_falls_through_to_flr)
{
    pci_dev *d = make(0x1425, 0x5001);
    EXPECT_EQ(pci_dev_specific_reset(d, false), -ENOTTY);
    // -ENOTTY means "not handled here", so the general reset moves on to the next method. The
    // single DEVCTL write is the FLR.
    EXPECT_EQ(__pci_reset_function_locked(d), 0);
    EXPECT_EQ(t.writes_to(d, EXP + PCI_EXP_DEVCTL), 1);

    // A 4xxx function is reset with MSI-X masked and its Command kept.
    pci_dev *c = make(0x1425, 0x4001);
    t.fn(c).add_cap(0x11, 0x80);
    // 0x82 is the MSI-X control word, at capability + 2. Only enable (0x8000) and function mask
    // (0x4000) are writable, and both must be set afterwards.
    t.fn(c).writable(0x82, 2, 0xc000);
    c->msix_cap = 0x80;
    pci_save_buffers_alloc(c);
    t.fn(c).set(PCI_COMMAND, 2, 0x0002);
    EXPECT_EQ(pci_dev_specific_reset(c, false), 0);
    EXPECT_EQ(t.fn(c).get(0x82, 2), 0xc000u);
    EXPECT_EQ(t.fn(c).get(PCI_COMMAND, 2), 0x0002u);
    EXPECT_EQ(t.writes_to(c, EXP + PCI_EXP_DEVCTL), 2); // the FLR, then the restore
}

TEST_F(PciDevReset, a_timeout_carries_on_and_is_reported)
{
    pci_dev *d = make(0x8086, 0x0166);
    int live = seam_ioremap_live;
    // The method polls this bit until it clears. Held at one, it forces the full 10 s wait, which
    // passes on the fake clock.
    stuck_bits[0x80000000 + 0xc7200] = 0x80000000;
    EXPECT_EQ(pci_dev_specific_reset(d, false), -ETIMEDOUT);
    EXPECT_TRUE(log_has("timeout during reset"));
    EXPECT_EQ(fake_clock::now_ms, 10000u);
    // The rest of the method still ran.
    ASSERT_FALSE(mmio_writes.empty());
    EXPECT_EQ(mmio_writes.back(), (std::pair<phys_addr_t, u32>{0x80000000 + 0xd0100, 2}));
    // The mapping must be released on the timeout path as well.
    EXPECT_EQ(seam_ioremap_live, live);

    // Clearing in time: success, no message.
    stuck_bits.clear();
    seam_log_clear();
    EXPECT_EQ(pci_dev_specific_reset(d, false), 0);
    EXPECT_FALSE(log_has("timeout"));

    // A function without the ready bit is not this method's.
    pci_dev *h = make(0x19e5, 0x375e);
    // The probe accepts this ID without looking at the device; the real reset reads its registers,
    // finds zeros and declines.
    EXPECT_EQ(pci_dev_specific_reset(h, false), -ENOTTY);
    EXPECT_EQ(seam_ioremap_live, live);
}

TEST_F(PciDevReset, nvme_disable_maps_the_status_register_and_reports_a_stuck_one)
{
    pci_dev *d = make(0x144d, 0xa804, 0x01080200);
    constexpr phys_addr_t bar = 0x80000000;
    regs[bar + 0x00] = 0x02000000; // ready timeout 2: (2 + 1) x 500 ms
    regs[bar + 0x14] = 0x0046c001; // enabled, shutdown bits set
    stuck_bits[bar + 0x1c] = 1;    // never leaves ready
    EXPECT_EQ(pci_dev_specific_reset(d, false), -ETIMEDOUT);
    // The status register is four bytes at 0x1c, so the mapping must reach 0x20.
    EXPECT_GE(seam_ioremap_size, 0x20ul); // the status register is inside the mapping
    // Enable (bit 0) and the shutdown bits (0xc000) are cleared and the other settings kept:
    // 0x0046c001 becomes 0x00460000.
    EXPECT_EQ(regs[bar + 0x14], 0x00460000u);
    EXPECT_EQ(fake_clock::now_ms, 1500u + 100); // the poll, then the FLR's wait
    EXPECT_TRUE(log_has("Timeout waiting for NVMe ready status to clear after disable"));
    EXPECT_TRUE(t.fn(d).get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
    // The FLR is still issued after the ready poll has timed out.
    EXPECT_EQ(t.writes_to(d, EXP + PCI_EXP_DEVCTL), 1);
    // A disabled controller goes straight to the FLR.
    regs[bar + 0x14] = 0;
    seam_log_clear();
    EXPECT_EQ(pci_dev_specific_reset(d, false), 0);
    EXPECT_FALSE(log_has("Timeout"));
}

TEST_F(PciDevReset, spt_root_port_redirect_disable)
{
    struct {
        u16 device;
        bool acs;
        int result;
    } cases[] = {
        {0xa110, true, 0}, {0xa2ee, true, 0}, {0xa111, false, -ENOTTY}, {0xa120, true, -ENOTTY},
    };
    for (auto &c : cases) {
        pci_dev *d = t.add(&t.root, PCI_DEVFN((unsigned)t.devs.size() + 1, 0), 0x8086, c.device);
        t.add_pcie(d, EXP, PCI_EXP_TYPE_ROOT_PORT);
        if (c.acs) {
            t.add_ext(d, 0x140, 0x0d);
            d->acs_cap_offset = 0x140;
            // These ports use 32-bit ACS registers, putting control at capability + 8 instead of
            // the standard 16-bit word at + 6.
            t.fn(d).set(0x148, 4, 0x7f);
            t.fn(d).writable(0x148, 4, 0xffffffff);
        }
        seam_log_clear();
        EXPECT_EQ(pci_dev_specific_disable_acs_redir(d), c.result) << std::hex << c.device;
        if (c.acs) {
            // Request redirect (0x04), completion redirect (0x08) and egress control (0x20) are
            // cleared: 0x7f & ~0x2c = 0x53. A port that isn't matched keeps 0x7f.
            EXPECT_EQ(t.fn(d).get(0x148, 4), c.result ? 0x7fu : 0x53u) << std::hex << c.device;
        }
        EXPECT_EQ(log_has("disabled ACS redirect"), c.result == 0);
    }
    // A listed device ID under another vendor must not match.
    pci_dev *other = t.add(&t.root, PCI_DEVFN(30, 0), 0x10ec, 0xa110);
    t.add_pcie(other, EXP, PCI_EXP_TYPE_ROOT_PORT);
    other->acs_cap_offset = 0x140;
    EXPECT_EQ(pci_dev_specific_disable_acs_redir(other), -ENOTTY);
}

TEST_F(PciDevReset, idt_switch_read_holds_source_validation_off)
{
    pci_dev *sw = t.add_bridge(0x111d, 0x80b5);
    t.add_ext(sw, 0x100, 0x0d);
    // 0x106 is the ACS control word, at capability + 6; bit 0 is source validation.
    t.fn(sw).set(0x106, 2, 0x001f);
    t.fn(sw).writable(0x106, 2, 0xffff);
    t.sim.add(1, PCI_DEVFN(0, 0), 0x8086, 0x1533);
    u32 id = 0;
    EXPECT_TRUE(pci_bus_read_dev_vendor_id(&t.sub, PCI_DEVFN(0, 0), &id, 0));
    EXPECT_EQ(id, 0x15338086u);
    std::vector<u32> acs;
    for (auto &w : t.fn(sw).wlog)
        if (w.where == 0x106)
            acs.push_back(w.val);
    // Bit 0 goes off for the read and comes back afterwards, with the other control bits
    // untouched.
    EXPECT_EQ(acs, (std::vector<u32>{0x001e, 0x001f}));
    auto &fw = t.sim.find(1, 0)->wlog;
    ASSERT_EQ(fw.size(), 1u);
    // Offset 0 is the read-only vendor ID, so the write changes nothing there, but a config write
    // lets the function capture its bus number, which source validation checks.
    EXPECT_EQ(fw[0].where, 0);
    // Nothing answering: no write below, validation back on.
    t.fn(sw).wlog.clear();
    EXPECT_FALSE(pci_bus_read_dev_vendor_id(&t.sub, PCI_DEVFN(1, 0), &id, 0));
    EXPECT_EQ(t.fn(sw).get(0x106, 2), 0x001fu);
}

} // namespace
