// The USB hand-off over controller models: an OHCI and an xHCI whose
// firmware keeps ownership, an EHCI whose capability list loops, an xHCI
// legacy capability past the mapped registers, a function of another USB
// class, and the AMD Promontory port check.
#include "base/device_fixture_bus.h"
#include <asm/io.h>
#include <morvu/pci.h>
#include <morvu/usb_pci_quirks.h>
#include <map>

extern void (*seam_msleep_hook)(u32 msecs);

namespace {

// Memory-mapped registers as the controller holds them (little-endian
// values), with per-controller behaviour in the write hook.
struct mmio_model {
    phys_addr_t base = 0x80000000;
    std::map<u32, u32> regs;
    std::map<u32, int> writes;
    u32 bad = 0;
    u32 old = 0; // the register's value before the write being handled
    void (*on_write)(mmio_model *m, u32 off, u32 v) = nullptr;
    void *ptr() const { return reinterpret_cast<void *>((uintptr_t)base + SEAM_MMIO_OFFSET); }
};
mmio_model *mm;

u32 m_read32(phys_addr_t a)
{
    const u32 off = (u32)(a - mm->base);
    if (a < mm->base || off >= 0x10000)
        mm->bad++;
    return __builtin_bswap32(mm->regs[off]);
}
void m_write32(phys_addr_t a, u32 v)
{
    const u32 off = (u32)(a - mm->base);
    if (a < mm->base || off >= 0x10000)
        mm->bad++;
    mm->writes[off]++;
    mm->old = mm->regs[off];
    mm->regs[off] = __builtin_bswap32(v);
    if (mm->on_write)
        mm->on_write(mm, off, __builtin_bswap32(v));
}
u8 m_read8(phys_addr_t a)
{
    const u32 off = (u32)(a - mm->base);
    return (u8)(mm->regs[off & ~3u] >> (8 * (off & 3)));
}
seam_mmio_model model_ops = {m_read32, m_write32, m_read8, nullptr, nullptr, nullptr};

// Configuration space: a register file, with an index/data pair at
// 0xe8/0xe4 answering from a table.
struct cfg_model {
    std::map<int, u32> dw;
    std::map<int, int> reads;
    int accesses = 0;
    u16 index = 0;
    std::map<u16, u8> table;
};
cfg_model *cm;

int c_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
    cm->accesses++;
    cm->reads[where]++;
    if (where == 0xe4 && size == 1) {
        *val = cm->table[cm->index];
        return 0;
    }
    const u32 v = cm->dw[where & ~3];
    *val = (v >> (8 * (where & 3))) & (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
    return 0;
}
int c_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
    cm->accesses++;
    if (where == 0xe8 && size == 2) {
        cm->index = (u16)val;
        return 0;
    }
    u32 &v = cm->dw[where & ~3];
    const u32 mask = (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1) << (8 * (where & 3));
    v = (v & ~mask) | ((val << (8 * (where & 3))) & mask);
    return 0;
}
pci_ops ops = {.read = c_read, .write = c_write};

u32 slept;
void count_sleep(u32 ms) { slept += ms; }

struct UsbHandoff : ::testing::Test {
    mmio_model m;
    cfg_model c;
    pci_bus bus{};
    pci_dev pdev{};
    seam_mmio_model *saved = nullptr;
    void SetUp() override
    {
        mm = &m;
        cm = &c;
        saved = seam_mmio;
        seam_mmio = &model_ops;
        bus.ops = &ops;
        pdev.bus = &bus;
        strcpy(pdev.name, "0000:00:01.0");
        slept = 0;
        seam_msleep_hook = count_sleep;
        seam_log_clear();
    }
    void TearDown() override
    {
        seam_msleep_hook = nullptr;
        seam_mmio = saved;
        EXPECT_EQ(m.bad, 0u);
    }
};

// Firmware never gives the OHCI up: the routing bit stays set.
void ohci_keeps_ir(mmio_model *m, u32 off, u32 v)
{
    if (off == 0x04)
        m->regs[0x04] = v | 0x100;
    if (off == 0x08)
        m->regs[0x08] = v & ~1u; // reset completes at once
}

TEST_F(UsbHandoff, an_ohci_kept_by_firmware_is_taken_after_500_ms)
{
    m.regs[0x04] = 0x100 | 0x200;
    m.regs[0x34] = 0x2edf;
    m.on_write = ohci_keeps_ir;
    usb_handoff_ohci(&pdev, m.ptr(), 0x1000);
    EXPECT_EQ(slept, 500u);
    EXPECT_TRUE(log_has("OHCI: BIOS handoff failed (BIOS bug?) 00000300")) << seam_log();
    EXPECT_EQ(m.regs[0x14], 0xffffffffu) << "every interrupt disabled";
    EXPECT_EQ(m.regs[0x34], 0x2edfu) << "frame interval restored after the reset";
    EXPECT_EQ(m.writes[0x08], 2) << "ownership request, then the reset";
}

// EHCI: halts when run is cleared.
void ehci_halts(mmio_model *m, u32 off, u32 v)
{
    if (off == 0x10 && !(v & 1))
        m->regs[0x14] |= 0x1000;
    if (off == 0x14) // status: write 1 to clear
        m->regs[0x14] = m->old & ~(v & 0x3f);
}

TEST_F(UsbHandoff, an_ehci_capability_loop_is_abandoned_and_the_controller_halted)
{
    m.regs[0x00] = 0x10;            // capability length
    m.regs[0x08] = 0x60 << 8;       // first capability in configuration space
    m.regs[0x10] = 0x1;             // running
    m.regs[0x18] = 0x3f;            // interrupts on
    c.dw[0x60] = 0x0000600a;        // id 0x0a, next: itself
    m.on_write = ehci_halts;
    usb_handoff_ehci(&pdev, m.ptr(), 0x1000);
    EXPECT_EQ(c.reads[0x60], 63);
    EXPECT_TRUE(m.regs[0x14] & 0x1000) << "halted";
    EXPECT_EQ(m.regs[0x18], 0u) << "interrupts off";
}

TEST_F(UsbHandoff, an_ehci_capability_at_an_odd_offset_ends_the_walk_and_the_controller_halts)
{
    m.regs[0x00] = 0x10;
    m.regs[0x08] = 0x61 << 8;
    m.regs[0x10] = 0x1;
    m.regs[0x18] = 0x3f;
    m.on_write = ehci_halts;
    usb_handoff_ehci(&pdev, m.ptr(), 0x1000);
    EXPECT_EQ(c.accesses, 0) << "no capability read, no hand-off written";
    EXPECT_TRUE(m.regs[0x14] & 0x1000);
    EXPECT_EQ(m.regs[0x18], 0u);
}

// A legacy capability in the last dword: its control dword would be at
// 0x100, outside the function's conventional space.
TEST_F(UsbHandoff, an_ehci_legacy_capability_in_the_last_dword_is_not_written)
{
    m.regs[0x00] = 0x10;
    m.regs[0x08] = 0xfc << 8;
    m.regs[0x10] = 0x1;
    m.regs[0x18] = 0x3f;
    c.dw[0xfc] = 0x00010001; // legacy support, firmware owned
    m.on_write = ehci_halts;
    usb_handoff_ehci(&pdev, m.ptr(), 0x1000);
    EXPECT_EQ(c.accesses, 1) << "the capability read, nothing written";
    EXPECT_EQ(c.dw.count(0x100), 0u);
    EXPECT_TRUE(m.regs[0x14] & 0x1000);
    EXPECT_EQ(m.regs[0x18], 0u);
}

TEST_F(UsbHandoff, a_bar_too_small_for_the_operational_registers_is_left_alone)
{
    m.regs[0x00] = 0xf0; // operational registers from 0xf0: past a 0x100 BAR
    m.regs[0x08] = 0x60 << 8;
    usb_handoff_ehci(&pdev, m.ptr(), 0x100);
    EXPECT_TRUE(m.writes.empty());
    EXPECT_EQ(c.accesses, 0);
    m.regs[0x10] = (0x30 / 4) << 16;
    usb_handoff_xhci(&pdev, m.ptr(), 0xf4);
    EXPECT_TRUE(log_has("xHCI controller failing to respond"));
    EXPECT_TRUE(m.writes.empty());
    usb_handoff_ohci(&pdev, m.ptr(), 0x20);
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(UsbHandoff, an_ehci_legacy_capability_is_handed_over)
{
    m.regs[0x00] = 0x10;
    m.regs[0x08] = 0x68 << 8;
    m.regs[0x14] = 0x1000;
    c.dw[0x68] = 0x00010001; // legacy support, firmware owned, no next
    c.dw[0x6c] = 0xffff;
    m.regs[0x50] = 1;        // configure flag
    usb_handoff_ehci(&pdev, m.ptr(), 0x1000);
    // The OS semaphore was raised; the model's firmware never lets go.
    EXPECT_EQ((c.dw[0x68] >> 24) & 0xff, 1u);
    EXPECT_EQ(slept, 1000u);
    EXPECT_TRUE(log_has("EHCI: BIOS handoff failed (BIOS bug?) 01010001")) << seam_log();
    EXPECT_EQ((c.dw[0x68] >> 16) & 0xff, 0u) << "the firmware semaphore is dropped";
    EXPECT_EQ(c.dw[0x6c], 0u);
    EXPECT_EQ(m.regs[0x50], 0u);
}

void xhci_behaves(mmio_model *m, u32 off, u32 v)
{
    // Firmware lets go once the OS asks; run cleared halts.
    if (off == 0x40 && (v & (1u << 24)))
        m->regs[0x40] = v & ~(1u << 16);
    if (off == 0x20 && !(v & 1))
        m->regs[0x24] |= 1;
}

TEST_F(UsbHandoff, an_xhci_is_handed_over_and_halted)
{
    m.regs[0x00] = 0x20;                // capability length
    m.regs[0x10] = (0x30 / 4) << 16;    // first extended capability at 0x30
    m.regs[0x30] = 0x00000402;          // id 2, next 4 dwords on
    m.regs[0x40] = 0x00010001;          // legacy, firmware owned
    m.regs[0x44] = 0xffffffff;
    m.regs[0x20] = 0x1 | 0x4 | 0x8 | 0x400;
    m.on_write = xhci_behaves;
    usb_handoff_xhci(&pdev, m.ptr(), 0x1000);
    EXPECT_EQ(m.regs[0x40] & (1u << 16), 0u);
    EXPECT_TRUE(m.regs[0x40] & (1u << 24));
    EXPECT_EQ(m.regs[0x44], (0xffffffffu & 0x000e1fee) | 0xe0000000);
    EXPECT_EQ(m.regs[0x20] & (0x1 | 0x4 | 0x8 | 0x400), 0u);
    EXPECT_TRUE(m.regs[0x24] & 1);
    EXPECT_FALSE(log_has("xHCI"));
}

TEST_F(UsbHandoff, an_xhci_legacy_capability_past_the_mapping_is_left_alone)
{
    m.regs[0x00] = 0x20;
    m.regs[0x10] = (0xfc / 4) << 16;
    m.regs[0xfc] = 0x00010001;
    usb_handoff_xhci(&pdev, m.ptr(), 0x100);
    EXPECT_TRUE(log_has("xHCI controller failing to respond"));
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(UsbHandoff, an_xhci_list_that_loops_ends_and_the_controller_still_halts)
{
    m.regs[0x00] = 0x20;
    m.regs[0x10] = (0x30 / 4) << 16;
    m.regs[0x30] = 0x00000002; // id 2, next 0: ends
    m.regs[0x34] = 0;
    m.regs[0x40] = 0x00000102; // never reached
    m.on_write = xhci_behaves;
    m.regs[0x20] = 1;
    usb_handoff_xhci(&pdev, m.ptr(), 0x1000);
    EXPECT_TRUE(m.regs[0x24] & 1);
    // A capability that points at itself: the walk gives up within the mapping.
    m.regs[0x30] = 0x00000002 | (0x0 << 8);
    m.regs[0x10] = (0x30 / 4) << 16;
    m.regs[0x30] = 0x00000102; // next: one dword on, at 0x34
    m.regs[0x34] = 0x0000ff02; // next far past: 0x34 + 0x3fc = 0x430
    m.regs[0x430] = 0x00000102;
    m.regs[0x434] = 0x0000ff02;
    usb_handoff_xhci(&pdev, m.ptr(), 0x500);
    EXPECT_TRUE(log_has("xHCI controller failing to respond"));
}

TEST_F(UsbHandoff, another_usb_class_is_untouched)
{
    pdev.class_ = 0x0c0340;
    usb_handoff_fixup(&pdev);
    EXPECT_EQ(c.accesses, 0);
    EXPECT_TRUE(m.writes.empty());
    pdev.class_ = 0x0c0310;
    pdev.vendor = 0x184e;
    usb_handoff_fixup(&pdev);
    EXPECT_EQ(c.accesses, 0);
}

TEST_F(UsbHandoff, promontory_port_4_of_43bb_reads_d521_bit_1)
{
    pdev.device = 0x43bb;
    c.table[0xa520] = 0x78;
    c.table[0xa521] = 0x56;
    c.table[0xa522] = 0x34;
    c.table[0xa523] = 0x12;
    c.table[0xd521] = 0xfd; // bit 1 clear: not connected
    EXPECT_TRUE(usb_amd_pt_check_port(&pdev.dev, 4));
    EXPECT_EQ(c.index, 0xd521);
    c.table[0xd521] = 0x02;
    EXPECT_FALSE(usb_amd_pt_check_port(&pdev.dev, 4));
    c.table[0xa522] = 0;
    EXPECT_FALSE(usb_amd_pt_check_port(&pdev.dev, 4)) << "no signature";
}

} // namespace
