/*
 * Runs the PCI host bridge code against a controller simulated in memory, and the machine-check
 * load emulation against a hand-filled register set. Accessors installed in seam_mmio turn each
 * MMIO access into a pci_model operation: the first word latches a configuration address, the next
 * four bytes reach the space it selects, and other offsets are plain registers. The fixture builds
 * a new model and hose for each test. Window tests describe RAM and resources first, since
 * setup_pci_atmu computes from both, then read the programmed windows back from the model.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "../../../arch/powerpc/sysdev/fsl_pci.h"
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <morvu/pci.h>
#include <morvu/swiotlb.h>
#include <morvu/memblock.h>
#include <morvu/ioremap.h>
#include "kernel/ppc_insn_forms.h"

namespace {

constexpr phys_addr_t CCSR_PCI = 0xe0008000;

// The controller's register block: the address/data pair in front of a
// configuration space per function of buses 0 and 1, and plain registers
// (windows, revision, link state) behind. Data lanes are little-endian;
// BAR 0 of the host decodes 1 MB.
struct pci_model {
    u32 addr_word = 0;
    // Counts writes to the address register, so a test can prove that a refused access never
    // reached the hardware.
    int addr_writes = 0;
    u32 regs[0x1000 / 4] = {};
    u8 cfg[2][256][4096] = {};
    bool present[2][256] = {};

    // Decodes the latched address into one byte of configuration space. Register bits 8 to 11 sit
    // in address bits 24 to 27, so 0x84000004 selects register 0x404. Bit 0, which marks a type 1
    // cycle, is masked away. A clear enable bit, a bus above 1 or an absent function gives null,
    // which readers see as 0xff and writers as a dropped byte.
    u8 *reg_byte(u32 lane)
    {
        u32 bus = (addr_word >> 16) & 0xff, devfn = (addr_word >> 8) & 0xff;
        u32 reg = (addr_word & 0xfc) | ((addr_word >> 16) & 0xf00);
        if (!(addr_word & 0x80000000) || bus > 1 || !present[bus][devfn])
            return nullptr;
        return &cfg[bus][devfn][reg + lane];
    }
    // Keeps the low 20 bits of BAR 0 at zero, as a 1 MB BAR does in hardware. Sizing code that
    // writes 0xffffffff therefore reads back 0xfff00000 and derives 1 MB from it.
    void bar_decode()
    {
        u8 *b = cfg[0][0] + 0x10;
        // The top byte is widened to u32 before the shift, because a promoted int would overflow
        // into its sign bit for values from 0x80 up.
        u32 v = b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24;
        v &= 0xfff00000;
        for (int i = 0; i < 4; i++)
            b[i] = (u8)(v >> (8 * i));
    }
    void put(u32 lane, int n, u32 le_value)
    {
        for (int i = 0; i < n; i++) {
            u8 *p = reg_byte(lane + i);
            if (p)
                *p = (u8)(le_value >> (8 * i));
        }
        // Runs after every write, whichever register was hit. Repeating it changes nothing once
        // the low bits are clear.
        bar_decode();
    }
    u32 get(u32 lane, int n)
    {
        u32 v = 0;
        for (int i = 0; i < n; i++) {
            u8 *p = reg_byte(lane + i);
            v |= (u32)(p ? *p : 0xff) << (8 * i);
        }
        return v;
    }
    // Fills configuration space directly, lowest byte first, without touching the latched address,
    // the write counter or the BAR masking.
    void set_cfg32(int bus, unsigned devfn, int off, u32 v)
    {
        for (int i = 0; i < 4; i++)
            cfg[bus][devfn][off + i] = (u8)(v >> (8 * i));
    }
    u32 reg(u32 off) { return regs[off / 4]; }
};

pci_model *model;

// Offset of an access within the four-byte data port, 0 to 3. It picks the byte inside the
// configuration word that the address register selected.
u32 lane_of(phys_addr_t a) { return a - CCSR_PCI - 4; }
bool is_data(phys_addr_t a) { return a >= CCSR_PCI + 4 && a < CCSR_PCI + 8; }

u32 m_read32(phys_addr_t a)
{
    if (a == CCSR_PCI)
        return model->addr_word;
    // get() builds a little-endian value, while the accessor must return what a big-endian load
    // would see. Bytes 57 19 30 00 become 0x00301957 and leave here as 0x57193000; the code under
    // test swaps them back.
    if (is_data(a))
        return __builtin_bswap32(model->get(lane_of(a), 4));
    return model->regs[(a - CCSR_PCI) / 4];
}

void m_write32(phys_addr_t a, u32 v)
{
    if (a == CCSR_PCI) {
        model->addr_word = v;
        model->addr_writes++;
    } else if (is_data(a)) {
        model->put(lane_of(a), 4, __builtin_bswap32(v));
    } else {
        model->regs[(a - CCSR_PCI) / 4] = v;
    }
}

// The 8-bit and 16-bit accessors do not test the address, so they are valid only for the data
// port.
u8 m_read8(phys_addr_t a) { return (u8)model->get(lane_of(a), 1); }
void m_write8(phys_addr_t a, u8 v) { model->put(lane_of(a), 1, v); }
u16 m_read16(phys_addr_t a) { return __builtin_bswap16((u16)model->get(lane_of(a), 2)); }
void m_write16(phys_addr_t a, u16 v) { model->put(lane_of(a), 2, __builtin_bswap16(v)); }

seam_mmio_model mmio = {m_read32, m_write32, m_read8, m_write8, m_read16, m_write16};

class FslPci : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = std::make_unique<pci_model>();
        // The accessors are plain functions and reach the model through this global, so it must be
        // set before the first MMIO access.
        model = m.get();
        seam_mmio = &mmio;
        // Only function 0 of bus 0 exists at the start. A test that needs another one marks it
        // present itself.
        m->present[0][0] = true;
        m->set_cfg32(0, 0, 0x00, 0x00301957);
        m->set_cfg32(0, 0, 0x08, 0x0b200000);
        hose = {};
        // Later steps take hose.ops from this call, so a failure ends the test here.
        ASSERT_EQ(pci_indirect_setup(&hose, CCSR_PCI, CCSR_PCI + 4, PPC_INDIRECT_TYPE_BIG_ENDIAN), 0);
        hose.private_data = ioremap(CCSR_PCI, 0x1000);
        bus = {};
        bus.sysdata = &hose;
        // Bus and hose each hold an ops pointer. A test that replaces one has to replace the other
        // too.
        bus.ops = hose.ops;
        // setup_pci_atmu can set this global, so it is cleared before and after each test to keep
        // one result from leaking into the next.
        swiotlb_platform_enable = 0;
        seam_log_clear();
    }
    void TearDown() override { swiotlb_platform_enable = 0; }

    // RAM of 'mb' megabytes ends the early memory map.
    void ram(unsigned mb)
    {
        memblock_reset();
        memblock_add(0, (phys_addr_t)mb << 20);
    }
    // Describes one outbound memory window. The resource end is inclusive, and the offset is CPU
    // minus PCI address: 0xc0000000 seen at PCI 0x10000000 gives 0xb0000000.
    void mem_window(int i, u32 cpu, u32 size, u32 pci, unsigned long extra = 0)
    {
        hose.mem_resources[i] = {};
        hose.mem_resources[i].start = cpu;
        hose.mem_resources[i].end = cpu + size - 1;
        hose.mem_resources[i].flags = IORESOURCE_MEM | extra;
        hose.mem_offset[i] = cpu - pci;
    }
    // The I/O resource counts from 0 on the PCI side, and the CPU address is kept apart in
    // io_base_phys. That is why the window's target is 0 while its base is the CPU page.
    void io_window(u32 cpu, u32 size)
    {
        hose.io_resource = {};
        hose.io_resource.start = 0;
        hose.io_resource.end = size - 1;
        hose.io_resource.flags = IORESOURCE_IO;
        hose.io_base_phys = cpu;
        hose.pci_io_size = size;
    }
    // A PCI Express capability at 0x50 behind a PCI-X one at 0x40.
    void make_pcie(u32 rev)
    {
        m->cfg[0][0][0x06] = PCI_STATUS_CAP_LIST;
        m->cfg[0][0][0x34] = 0x40;
        m->cfg[0][0][0x40] = PCI_CAP_ID_PCIX;
        // Each capability is an ID byte followed by the offset of the next one. The byte at 0x51
        // stays 0 and ends the list.
        m->cfg[0][0][0x41] = 0x50;
        m->cfg[0][0][0x50] = PCI_CAP_ID_EXP;
        m->regs[FSL_PCI_BLOCK_REV1 / 4] = rev;
    }
    // Outbound and inbound windows are both 0x20 bytes apart, with the field offset added inside
    // each.
    u32 ow(int n, u32 field) { return m->reg(FSL_PCI_OW_BASE + 0x20 * n + field); }
    u32 iw(int n, u32 field) { return m->reg(FSL_PCI_IW_BASE + 0x20 * n + field); }

    std::unique_ptr<pci_model> m;
    pci_hose hose;
    pci_bus bus;
};

struct cfg_word_case {
    u32 flags;
    int first, self;
    u8 bus;
    unsigned devfn;
    int offset;
    u32 word;
};

class PciCfgWord : public ::testing::TestWithParam<cfg_word_case> {};

// The bus field names the bridge's own number on its first bus; type 1
// cycles and the extended register bits only when the flags ask.
TEST_P(PciCfgWord, builds_the_address_word)
{
    const cfg_word_case &c = GetParam();
    pci_hose hose = {};
    hose.indirect_type = c.flags;
    hose.first_busno = c.first;
    hose.self_busno = c.self;
    EXPECT_EQ(pci_indirect_cfg_word(&hose, c.bus, c.devfn, c.offset), c.word);
}

// The last case combines everything: bus 5 gives 0x00050000, devfn 0x10 gives 0x1000, and offset
// 0xffc splits into 0x0f000000 and 0xfc. With the enable bit and the type 1 bit the word is
// 0x8f0510fd. The second case shows the bus swap, where bus 2 is the first bus and so appears as
// the bridge's own number 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciCfgWord,
    ::testing::Values(cfg_word_case{0, 0, 0, 0, 0x88, 0x3e, 0x8000883c},
                      cfg_word_case{0, 2, 0, 2, 0x00, 0x10, 0x80000010},
                      cfg_word_case{0, 2, 0, 3, 0x08, 0x04, 0x80030804},
                      cfg_word_case{PPC_INDIRECT_TYPE_SET_CFG_TYPE, 0, 0, 0, 0x00, 0x00, 0x80000000},
                      cfg_word_case{PPC_INDIRECT_TYPE_SET_CFG_TYPE, 0, 0, 1, 0x00, 0x00, 0x80010001},
                      cfg_word_case{0, 0, 0, 0, 0x00, 0x404, 0x80000004},
                      cfg_word_case{PPC_INDIRECT_TYPE_EXT_REG, 0, 0, 0, 0x00, 0x404, 0x84000004},
                      cfg_word_case{PPC_INDIRECT_TYPE_EXT_REG | PPC_INDIRECT_TYPE_SET_CFG_TYPE, 0, 0, 5, 0x10,
                                    0xffc, 0x8f0510fd}));

TEST_F(FslPci, address_register_byte_order_follows_the_flag)
{
    u32 v;
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0, 0x00, 4, &v), 0);
    EXPECT_EQ(m->addr_word, 0x80000000u);
    // Without the flag the word reaches the register byte-swapped, as 0x10080080. The model finds
    // no enable bit in that and answers all ones, so only the latched word is checked.
    hose.indirect_type = 0;
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0x08, 0x10, 4, &v), 0);
    EXPECT_EQ(m->addr_word, __builtin_bswap32(0x80000810u));
}

TEST_F(FslPci, data_lanes_are_little_endian)
{
    u32 v;
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0, 0x00, 4, &v), 0);
    EXPECT_EQ(v, 0x00301957u);
    // Narrow reads need the right lane as well as the right swap. The ID is stored as 57 19 30 00,
    // so the halfword at 2 is 0x0030 and the byte at 1 is 0x19.
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0, 0x02, 2, &v), 0);
    EXPECT_EQ(v, 0x0030u);
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0, 0x01, 1, &v), 0);
    EXPECT_EQ(v, 0x19u);
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0, 0x0b, 1, &v), 0);
    EXPECT_EQ(v, 0x0bu);
    EXPECT_EQ(pci_indirect_write(&bus, 0, 0x04, 2, 0x0107), 0);
    EXPECT_EQ(m->cfg[0][0][0x04], 0x07);
    EXPECT_EQ(m->cfg[0][0][0x05], 0x01);
    EXPECT_EQ(pci_indirect_write(&bus, 0, 0x0d, 1, 0x80), 0);
    EXPECT_EQ(m->cfg[0][0][0x0d], 0x80);
    EXPECT_EQ(pci_indirect_write(&bus, 0, 0x2c, 4, 0x11223344), 0);
    EXPECT_EQ(m->cfg[0][0][0x2c], 0x44);
    EXPECT_EQ(m->cfg[0][0][0x2f], 0x11);
    // An absent function reads all ones.
    ASSERT_EQ(pci_indirect_read(&hose, 0, 0x90, 0x00, 4, &v), 0);
    // The read itself reports success here, and only the value shows that nothing answered.
    EXPECT_EQ(v, 0xffffffffu);
}

TEST_F(FslPci, down_link_answers_only_the_root_and_writes_no_address)
{
    hose.indirect_type |= PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    u32 v = 0;
    // With the link marked down, both another bus and another device on the root bus are refused.
    // Unlike the read of an absent function, these return an error.
    EXPECT_EQ(pci_indirect_read(&hose, 1, 0, 0x00, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_indirect_read(&hose, 0, 0x08, 0x00, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
    bus.number = 1;
    EXPECT_EQ(pci_indirect_write(&bus, 0, 0x04, 2, 0x7), PCIBIOS_DEVICE_NOT_FOUND);
    // Still zero after two reads and a write, so the refusal comes before the address register is
    // touched.
    EXPECT_EQ(m->addr_writes, 0);
    EXPECT_EQ(pci_indirect_read(&hose, 0, 0, 0x00, 4, &v), 0);
    EXPECT_EQ(m->addr_writes, 1);
}

TEST_F(FslPci, write_quirks_protect_primary_bus_and_cache_line)
{
    hose.indirect_type |= PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS | PPC_INDIRECT_TYPE_BROKEN_MRM;
    // The low byte, 0x02, is the primary bus number and must not reach the device. The secondary
    // number 0x01 in the next byte must.
    EXPECT_EQ(pci_indirect_write(&bus, 0, PCI_PRIMARY_BUS, 4, 0x00ff0102), 0);
    EXPECT_EQ(m->cfg[0][0][0x18], 0x00);
    EXPECT_EQ(m->cfg[0][0][0x19], 0x01);
    EXPECT_EQ(pci_indirect_write(&bus, 0, PCI_CACHE_LINE_SIZE, 1, 0x08), 0);
    EXPECT_EQ(m->cfg[0][0][0x0c], 0x00);
}

TEST_F(FslPci, early_access_without_hose_or_aligned_offset_fails)
{
    u32 v = 0x1234;
    EXPECT_EQ(pci_early_read_config_dword(nullptr, 3, 0, 0, &v), PCIBIOS_DEVICE_NOT_FOUND);
    // The message names the bus from the call, since there is no hose to take it from.
    EXPECT_TRUE(log_has("Can't find hose for PCI bus 3!"));
    // A dword needs an offset divisible by 4 and a word one divisible by 2. The counter below
    // shows that the check comes before any hardware access.
    EXPECT_EQ(pci_early_write_config_dword(&hose, 0, 0, 0x02, 0), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(pci_early_read_config_word(&hose, 0, 0, 0x03, reinterpret_cast<u16 *>(&v)),
              PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(m->addr_writes, 0);
    u16 w;
    EXPECT_EQ(pci_early_read_config_word(&hose, 0, 0, 0x00, &w), 0);
    EXPECT_EQ(w, 0x1957);
}

TEST_F(FslPci, capability_walk_finds_ends_and_stops_on_loops)
{
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, PCI_CAP_ID_EXP), 0); // no list
    make_pcie(0);
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, PCI_CAP_ID_EXP), 0x50);
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, PCI_CAP_ID_PCIX), 0x40);
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, 0x05), 0);
    // The ID searched for next is not in the list, so a walk without a limit would circle between
    // the two entries for ever.
    m->cfg[0][0][0x51] = 0x40; // 0x40 -> 0x50 -> 0x40 ...
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, 0x05), 0);
    m->cfg[0][0][0x0e] = 0x02; // CardBus: the list starts at 0x14
    m->cfg[0][0][0x14] = 0x50;
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, PCI_CAP_ID_EXP), 0x50);
    // Header type 3 has no known place for the list pointer, so the walk gives up although the
    // list is still there.
    m->cfg[0][0][0x0e] = 0x03;
    EXPECT_EQ(hose_early_capability_find(&hose, 0, 0, PCI_CAP_ID_EXP), 0);
}

TEST_F(FslPci, link_state_from_register_or_configuration)
{
    // The link state sits two bits up in this register. State 0x11 counts as up and 0x10 as down.
    m->regs[FSL_PCIE_CSR0 / 4] = 0x11 << 2;
    EXPECT_FALSE(fsl_pcie_link_down(&hose));
    m->regs[FSL_PCIE_CSR0 / 4] = 0x10 << 2;
    EXPECT_TRUE(fsl_pcie_link_down(&hose));
    // The state now comes from configuration register 0x404. The extended-register flag is needed
    // as well, because without it the address word would select register 0x04.
    hose.indirect_type |= PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK | PPC_INDIRECT_TYPE_EXT_REG;
    hose.ops = &fsl_pcie_config_ops;
    bus.ops = hose.ops;
    m->set_cfg32(0, 0, 0x404, 0x15);
    EXPECT_TRUE(fsl_pcie_link_down(&hose));
    u32 v;
    // The function on bus 1 exists, so the failure that follows can only come from the link.
    m->present[1][0] = true;
    bus.number = 1;
    EXPECT_EQ(fsl_pcie_config_read(&bus, 0, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
    // Each read through these ops refreshes the flag. State 0x15 sets it and refuses the read;
    // 0x16 clears it again and lets the read through.
    EXPECT_TRUE(hose.indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK);
    m->set_cfg32(0, 0, 0x404, 0x16);
    EXPECT_EQ(fsl_pcie_config_read(&bus, 0, 0, 4, &v), 0);
    EXPECT_FALSE(hose.indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK);
}

// The emulator's layout: 512 MB memory window, 64 KB of I/O, 128 MB RAM.
TEST_F(FslPci, pci_windows_for_a_window_above_memory)
{
    ram(128);
    mem_window(0, 0xc0000000, 0x20000000, 0xc0000000);
    io_window(0xe1000000, 0x10000);
    // A window left enabled from earlier must be switched off when nothing uses it.
    m->regs[(FSL_PCI_OW_BASE + 0x20 * 3 + FSL_PCI_OW_AR) / 4] = 0x80044019; // stale
    setup_pci_atmu(&hose);
    // Address registers hold bits 12 and up, so 0xc0000000 is written as 0xc0000.
    EXPECT_EQ(ow(1, FSL_PCI_OW_TAR), 0xc0000u);
    EXPECT_EQ(ow(1, FSL_PCI_OW_BAR), 0xc0000u);
    // The low bits encode the size as its log2 minus 1: 0x1c is 28, which means 2^29 or 512 MB. In
    // the I/O window 0x0f means 64 KB, and in the inbound window 0x1a means 128 MB.
    EXPECT_EQ(ow(1, FSL_PCI_OW_AR), 0x8004401cu);
    EXPECT_EQ(ow(2, FSL_PCI_OW_TAR), 0u);
    EXPECT_EQ(ow(2, FSL_PCI_OW_BAR), 0xe1000u);
    EXPECT_EQ(ow(2, FSL_PCI_OW_AR), 0x8008800fu);
    EXPECT_EQ(ow(3, FSL_PCI_OW_AR), 0u);
    EXPECT_EQ(iw(3, FSL_PCI_IW_AR), 0xa0f5501au);
    EXPECT_EQ(iw(2, FSL_PCI_IW_AR), 0u);
    EXPECT_EQ(m->cfg[0][0][0x13], 0xff); // BAR 0 at 0xfff00000
    EXPECT_EQ(m->cfg[0][0][0x12], 0xf0);
    EXPECT_TRUE(log_has(": PCICSRBAR @ 0xfff00000"));
    EXPECT_TRUE(log_has("setup_pci_atmu: end of DRAM 8000000"));
    // The inbound window reaches all 128 MB of RAM, so there is no size warning and bouncing stays
    // off.
    EXPECT_EQ(hose.dma_window_size, 0x8000000u);
    EXPECT_FALSE(log_has("DMA window size"));
    EXPECT_EQ(swiotlb_platform_enable, 0);
}

TEST_F(FslPci, window_splits_into_aligned_powers_of_two)
{
    ram(128);
    // 384 MB is not a power of two, so it takes two windows: 256 MB at 0xa0000000, then 128 MB at
    // 0xb0000000. Each piece is aligned to its own size.
    mem_window(0, 0xa0000000, 0x18000000, 0xa0000000, IORESOURCE_PREFETCH);
    setup_pci_atmu(&hose);
    EXPECT_EQ(ow(1, FSL_PCI_OW_BAR), 0xa0000u);
    EXPECT_EQ(ow(1, FSL_PCI_OW_AR), 0x9004401bu); // 256 MB, relaxed ordering
    EXPECT_EQ(ow(2, FSL_PCI_OW_BAR), 0xb0000u);
    EXPECT_EQ(ow(2, FSL_PCI_OW_TAR), 0xb0000u);
    EXPECT_EQ(ow(2, FSL_PCI_OW_AR), 0x9004401au); // 128 MB
    EXPECT_EQ(ow(3, FSL_PCI_OW_AR), 0u);
}

struct inbound_case {
    const char *name;
    bool pcie;
    unsigned ram_mb;
    // Number of the highest inbound window in use, 2 for PCI Express and 3 for PCI. The next_
    // fields describe the window one below it.
    int top;
    u32 top_attr;
    u32 next_attr, next_bar;
    u32 dma_size;
    const char *line;
};

class FslPciInbound : public FslPci, public ::testing::WithParamInterface<inbound_case> {};

// Inbound windows cover memory from 0 up to the outbound space: PCI Express
// rounds one window up, PCI adds a second below the first's end.
TEST_P(FslPciInbound, covers_memory)
{
    const inbound_case &c = GetParam();
    ram(c.ram_mb);
    if (c.pcie)
        make_pcie(PCIE_IP_REV_2_2);
    // The outbound window starts at 2 GB on the PCI side, above the RAM of every case, so it does
    // not limit the inbound size.
    mem_window(0, 0x80000000, 0x20000000, 0x80000000);
    setup_pci_atmu(&hose);
    EXPECT_EQ(iw(c.top, FSL_PCI_IW_AR), c.top_attr);
    EXPECT_EQ(iw(c.top, FSL_PCI_IW_BAR), 0u);
    EXPECT_EQ(iw(c.top - 1, FSL_PCI_IW_AR), c.next_attr);
    EXPECT_EQ(iw(c.top - 1, FSL_PCI_IW_BAR), c.next_bar);
    // Base and target are equal, so PCI and memory addresses match one to one.
    EXPECT_EQ(iw(c.top - 1, FSL_PCI_IW_TAR), c.next_bar);
    EXPECT_EQ(hose.dma_window_size, c.dma_size);
    if (c.line) {
        EXPECT_TRUE(log_has(c.line)) << seam_log();
    }
    EXPECT_EQ(swiotlb_platform_enable, 0);
}

// The 384 MB rows show the difference. PCI Express uses one 512 MB window (0x1c) and logs that it
// exceeds memory. PCI uses 256 MB at 0 and 128 MB at 0x10000000, whose base is written as 0x10000.
// Both report a DMA size of 0x18000000, the real RAM size.
INSTANTIATE_TEST_SUITE_P(
    Cases, FslPciInbound,
    ::testing::Values(inbound_case{"pcie_256", true, 256, 2, 0xa0f5501b, 0, 0, 0x10000000, nullptr},
                      inbound_case{"pcie_384", true, 384, 2, 0xa0f5501c, 0, 0, 0x18000000,
                                   ": Setting PCI inbound window greater than memory size"},
                      inbound_case{"pci_384", false, 384, 3, 0xa0f5501b, 0xa0f5501a, 0x10000, 0x18000000, nullptr},
                      inbound_case{"pci_128", false, 128, 3, 0xa0f5501a, 0, 0, 0x8000000, nullptr}),
    [](const ::testing::TestParamInfo<inbound_case> &i) { return std::string(i.param.name); });

TEST_F(FslPci, window_low_in_pci_space_asks_for_bouncing)
{
    ram(512);
    // The PCI side of the window starts at 256 MB, below the end of the 512 MB of RAM. Inbound
    // space must stop there, so the upper half of RAM is out of reach for direct DMA.
    mem_window(0, 0xc0000000, 0x20000000, 0x10000000);
    io_window(0xe1000000, 0x10000);
    setup_pci_atmu(&hose);
    EXPECT_EQ(ow(1, FSL_PCI_OW_TAR), 0x10000u);
    EXPECT_EQ(ow(1, FSL_PCI_OW_BAR), 0xc0000u);
    EXPECT_EQ(iw(3, FSL_PCI_IW_AR), 0xa0f5501bu);
    EXPECT_EQ(hose.dma_window_size, 0x10000000u);
    EXPECT_EQ(swiotlb_platform_enable, 1);
    EXPECT_TRUE(log_has(": WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory map could "
                        "reduce unnecessary bounce buffering."));
    EXPECT_TRUE(log_has(": DMA window size is 0x10000000"));
}

TEST_F(FslPci, running_out_of_outbound_windows_disables_the_resource)
{
    ram(128);
    // Four pieces (128 + 64 + 32 + 16 MB) fill windows 1-4.
    mem_window(0, 0x90000000, 0x0f000000, 0x90000000);
    mem_window(1, 0xa0000000, 0x01000000, 0xa0000000);
    io_window(0xe1000000, 0x10000);
    setup_pci_atmu(&hose);
    // The size field 0x17 means 2^24, the 16 MB piece that ends resource 0 exactly in the last
    // window.
    EXPECT_EQ(ow(4, FSL_PCI_OW_AR), 0x80044017u);
    EXPECT_FALSE(hose.mem_resources[0].flags & IORESOURCE_DISABLED);
    // Nothing is left for the second resource, so it is disabled instead of keeping an address
    // range that no window maps.
    EXPECT_TRUE(hose.mem_resources[1].flags & IORESOURCE_DISABLED);
    EXPECT_TRUE(log_has("Ran out of outbound PCI ATMUs for resource 1!"));
    EXPECT_TRUE(log_has("Ran out of outbound PCI ATMUs for IO resource"));

    // Five pieces from window 1 run past window 4.
    seam_log_clear();
    // Resource 1 and the I/O range are removed so that the second run can only fail on resource 0.
    hose.mem_resources[1] = {};
    hose.io_resource = {};
    // 0x1f000000 is 496 MB and splits into 256, 128, 64, 32 and 16 MB. Four pieces fit, but the
    // whole resource is disabled because its tail stays unmapped.
    mem_window(0, 0x20000000, 0x1f000000, 0x20000000);
    setup_pci_atmu(&hose);
    EXPECT_TRUE(log_has("Ran out of outbound PCI ATMUs for resource 0!"));
    EXPECT_TRUE(hose.mem_resources[0].flags & IORESOURCE_DISABLED);
}

TEST_F(FslPci, window_at_pci_zero_leaves_no_inbound_space)
{
    ram(128);
    // Inbound space lies below the lowest outbound PCI address. With that at 0 there is no room,
    // and window 3 stays off.
    mem_window(0, 0xc0000000, 0x20000000, 0x0);
    setup_pci_atmu(&hose);
    EXPECT_TRUE(log_has(": No space for inbound window"));
    EXPECT_EQ(iw(3, FSL_PCI_IW_AR), 0u);
    seam_log_clear();
    // With no memory resource at all the setup reports a different message.
    hose.mem_resources[0] = {};
    setup_pci_atmu(&hose);
    EXPECT_TRUE(log_has(": No outbound window space"));
}

struct mcheck_case {
    const char *name;
    u32 inst;
    int handled;
    unsigned long rd, ra; // expected r5 and r4 (r4 = 0x1000, r6 = 0x20 before)
};

// rD = r5, rA = r4, rB = r6.
u32 load_d(unsigned op, int disp) { return ::dform(op, 5, 4, disp); }
// Builds the indexed form, whose address is rA plus rB, so update forms leave 0x1000 + 0x20 =
// 0x1020 in r4.
u32 load_x(unsigned xo) { return ::xform(xo, 5, 4, 6); }

class FslPciMcheck : public ::testing::TestWithParam<mcheck_case> {};

// Loads complete with all ones of their width and skip; update forms move
// rA; anything else is left to the handler.
TEST_P(FslPciMcheck, completes_loads_with_all_ones)
{
    const mcheck_case &c = GetParam();
    pt_regs regs = {};
    regs.gpr[4] = 0x1000;
    // A recognisable value, so an instruction that is not handled can be seen to leave rD alone.
    regs.gpr[5] = 0x5555;
    regs.gpr[6] = 0x20;
    regs.nip = 0xc0001230;
    EXPECT_EQ(fsl_pci_mcheck_emulate(&regs, c.inst), c.handled);
    EXPECT_EQ(regs.gpr[5], c.rd);
    EXPECT_EQ(regs.gpr[4], c.ra);
    // A handled load moves on by one 4-byte instruction. Otherwise nip must still point at the
    // faulting one.
    EXPECT_EQ(regs.nip, c.handled ? 0xc0001234ul : 0xc0001230ul);
}

// The lha family expects 0xffffffff where lhz expects 0xffff, since sign-extending a halfword of
// all ones fills the upper bits. A negative displacement moves rA down: lwzu with -4 turns 0x1000
// into 0xffc. The stores and lmw at the end must leave both registers and nip unchanged.
INSTANTIATE_TEST_SUITE_P(
    Forms, FslPciMcheck,
    ::testing::Values(mcheck_case{"lwz", load_d(32, 8), 1, 0xffffffff, 0x1000},
                      mcheck_case{"lwzu", load_d(33, -4), 1, 0xffffffff, 0xffc},
                      mcheck_case{"lbz", load_d(34, 8), 1, 0xff, 0x1000},
                      mcheck_case{"lbzu", load_d(35, 8), 1, 0xff, 0x1008},
                      mcheck_case{"lhz", load_d(40, 2), 1, 0xffff, 0x1000},
                      mcheck_case{"lhzu", load_d(41, 2), 1, 0xffff, 0x1002},
                      mcheck_case{"lha", load_d(42, 2), 1, 0xffffffff, 0x1000},
                      mcheck_case{"lhau", load_d(43, -2), 1, 0xffffffff, 0xffe},
                      mcheck_case{"lwzx", load_x(23), 1, 0xffffffff, 0x1000},
                      mcheck_case{"lwbrx", load_x(534), 1, 0xffffffff, 0x1000},
                      mcheck_case{"lhax", load_x(343), 1, 0xffffffff, 0x1000},
                      mcheck_case{"lwzux", load_x(55), 1, 0xffffffff, 0x1020},
                      mcheck_case{"lhaux", load_x(375), 1, 0xffffffff, 0x1020},
                      mcheck_case{"lbzx", load_x(87), 1, 0xff, 0x1000},
                      mcheck_case{"lbzux", load_x(119), 1, 0xff, 0x1020},
                      mcheck_case{"lhzx", load_x(279), 1, 0xffff, 0x1000},
                      mcheck_case{"lhbrx", load_x(790), 1, 0xffff, 0x1000},
                      mcheck_case{"lhzux", load_x(311), 1, 0xffff, 0x1020},
                      mcheck_case{"stw", load_d(36, 8), 0, 0x5555, 0x1000},
                      mcheck_case{"stwx", load_x(151), 0, 0x5555, 0x1000},
                      mcheck_case{"lmw", load_d(46, 8), 0, 0x5555, 0x1000}),
    [](const ::testing::TestParamInfo<mcheck_case> &i) { return std::string(i.param.name); });

} // namespace
