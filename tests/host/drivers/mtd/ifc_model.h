// The Integrated Flash Controller as the host tests see it: the global and
// runtime register blocks, the SRAM page slots of the NAND window, and a
// FIR sequencer that runs the driver's instruction words against the
// simulated NAND chip, then raises the NAND event through the driver's
// interrupt handler. ECC status comes from values a test injects. The
// model also checks the driver: every sequence start must follow a CSEL
// naming a NAND bank.
#pragma once
#include <map>
#include <vector>
#include <asm/io.h>
#include <morvu/fsl_ifc.h>
#include "nand_sim_model.h"

namespace ifctest {

// Stands in for the controller's hardware behind the register and window accessors at the end. A
// register access goes through read32 or write32 to the model that active points at, and a byte or
// halfword access goes to its SRAM. Writing the start bit runs the whole sequence inside that
// write: bytes move between chip and SRAM, ECC status is filled in, the event is set and the
// driver's handler is called before the write returns. A test must therefore set active and chip
// before the driver touches the registers, and ctrl if the handler is to run.
constexpr phys_addr_t regs_base = 0xffe1e000;
constexpr u32 regs_size = 0x20000;
constexpr phys_addr_t window_base = 0xfc000000;
constexpr phys_addr_t window2_base = 0xfd000000; // a second chip's bank
constexpr u32 window_size = 0x10000;

struct model {
    u32 rev = FSL_IFC_VERSION_1_0_0;
    std::map<u32, u32> regs;
    std::vector<u8> sram = std::vector<u8>(window_size, 0), sram2 = std::vector<u8>(window_size, 0);
    nandsim::model *chip = nullptr;
    nandsim::model *chip2 = nullptr; // on the bank whose base is window2_base
    ifc_ctrl *ctrl = nullptr; // whose NAND handler the completion calls
    // Fault and ECC switches.
    bool never_complete = false;
    u32 extra_events = 0;          // OR'd into the completion
    u8 ecc_values[16] = {};        // per sector of the page read
    // Each read of NCFGR counts this down and the one that reaches zero already sees the bit
    // clear: with 3, the reads give set, set, clear.
    int sram_init_polls = 0;       // NCFGR bit 29 stays set this many reads
    // What the driver did.
    int starts = 0, bad_starts = 0, reads = 0, writes = 0;
    std::vector<u32> fcr_log;
    u32 last_fbcr = 0;
    u32 last_sram_at = 0; // byte offset of the last data transfer in the window
    // Snapshot taken at the start, so later changes to the register do not hide what the sequence
    // ran with.
    u32 csor_at_start = 0;

    u32 roff() const { return rev >= FSL_IFC_VERSION_2_0_0 ? FSL_IFC_RREGS_OFFSET_V2 : FSL_IFC_RREGS_OFFSET_V1; }
    // Direct access for the model itself: it skips the write-1-to-clear rule, the counters and the
    // start trigger of write(), and creates a missing register as 0.
    u32 &r(u32 off) { return regs[roff() + off]; }
    u32 get(u32 off) { return regs.count(off) ? regs[off] : 0; }

    u32 read(u32 off)
    {
        reads++;
        // Served from rev, which also decides the runtime offset, so the two cannot disagree.
        if (off == FSL_IFC_REV)
            return rev;
        if (off == roff() + FSL_IFC_NAND_NCFGR && sram_init_polls > 0 && --sram_init_polls == 0)
            regs[off] &= ~FSL_IFC_NAND_NCFGR_SRAM_INIT_EN;
        return get(off);
    }
    void write(u32 off, u32 v)
    {
        writes++;
        if (off == FSL_IFC_CM_EVTER_STAT || off == roff() + FSL_IFC_NAND_EVTER_STAT) {
            // Writing 0x80000000 over 0x88000000 leaves 0x08000000 pending.
            regs[off] &= ~v;
            return;
        }
        // With no polls asked for, the SRAM initialisation finishes at once and the bit is never
        // stored.
        if (off == roff() + FSL_IFC_NAND_NCFGR && (v & FSL_IFC_NAND_NCFGR_SRAM_INIT_EN) && !sram_init_polls)
            v &= ~FSL_IFC_NAND_NCFGR_SRAM_INIT_EN;
        regs[off] = v;
        // Tested after the store and on the written value, so each write with the start bit runs a
        // sequence, even though the bit stays set in the register.
        if (off == roff() + FSL_IFC_NAND_SEQ_STRT && (v & FSL_IFC_NAND_SEQ_STRT_FIR_STRT))
            run();
    }

    int bank() { return (int)(r(FSL_IFC_NAND_CSEL) >> FSL_IFC_NAND_CSEL_SHIFT); }
    u32 csor() { return get(FSL_IFC_CSOR(bank())); }
    u32 page_size()
    {
        static constexpr u32 sizes[4] = {512, 2048, 4096, 8192};
        return sizes[(csor() & FSL_IFC_CSOR_NAND_PGS_MASK) >> 19];
    }
    u32 slot_mask()
    {
        static constexpr u32 masks[4] = {15, 3, 1, 0};
        const u32 m = masks[(csor() & FSL_IFC_CSOR_NAND_PGS_MASK) >> 19];
        // Version 2.0 doubles the number of slots: for 2048-byte pages the mask goes from 3 to 7,
        // and for 8192-byte pages from 0 to 1.
        return rev >= FSL_IFC_VERSION_2_0_0 ? m * 2 + 1 : m;
    }
    // A slot is twice the page size, leaving room for the spare area after the main one. Row 5
    // with 2048-byte pages falls in slot 1 at byte 4096 on 1.0, and in slot 5 at 20480 on 2.0.
    u32 slot() { return (r(FSL_IFC_NAND_ROW0) & slot_mask()) * page_size() * 2; }
    u32 column_offset()
    {
        const u32 col = r(FSL_IFC_NAND_COL0);
        // The MS bit selects the spare area: with 2048-byte pages, MS plus column 6 gives 2054.
        return (col & ~FSL_IFC_NAND_COL_MS) + ((col & FSL_IFC_NAND_COL_MS) ? page_size() : 0);
    }

    void run()
    {
        starts++;
        fcr_log.push_back(r(FSL_IFC_NAND_FCR0));
        csor_at_start = csor();
        const u32 cspr = get(FSL_IFC_CSPR(bank()));
        // A bad start raises no event, so the driver sees no completion, but it is still counted
        // in starts and fcr_log.
        if (!(cspr & FSL_IFC_CSPR_V) || (cspr & FSL_IFC_CSPR_MSEL) != FSL_IFC_CSPR_MSEL_NAND) {
            bad_starts++;
            return;
        }
        // The bank's base address picks the chip and its SRAM; the locals below hide the members
        // of the same name for the rest of the sequence.
        const bool second = (cspr & FSL_IFC_CSPR_BA) == (u32)window2_base && chip2;
        nandsim::model *const chip = second ? chip2 : this->chip;
        std::vector<u8> &sram = second ? sram2 : this->sram;
        const u32 fcr = r(FSL_IFC_NAND_FCR0), fbcr = r(FSL_IFC_NAND_FBCR);
        last_fbcr = fbcr;
        const u32 ps = page_size(), whole = ps + chip->g.oob_size;
        const u32 words[2] = {r(FSL_IFC_NAND_FIR0), r(FSL_IFC_NAND_FIR1)};
        for (u32 w : words)
            for (int i = 0; i < 5; i++) {
                // Each word holds five 6-bit operations from the top down, at shifts 26, 20, 14, 8
                // and 2; the lowest two bits are unused.
                const u32 op = (w >> (26 - 6 * i)) & 0x3F;
                switch (op) {
                case IFC_FIR_OP_NOP:
                    break;
                case IFC_FIR_OP_CW0:
                    // The four command bytes sit in FCR0 from the top: 0x00300000 sends 0x00 for
                    // CW0 and 0x30 for CW1.
                    chip->command((u8)(fcr >> 24));
                    break;
                case IFC_FIR_OP_CW1:
                case IFC_FIR_OP_CMD1:
                    chip->command((u8)(fcr >> 16));
                    break;
                case IFC_FIR_OP_CMD2:
                    chip->command((u8)(fcr >> 8));
                    break;
                case IFC_FIR_OP_CW3:
                    chip->command((u8)fcr);
                    break;
                case IFC_FIR_OP_CA0:
                    // Large pages address the spare area by column; small
                    // pages by the pointer command.
                    if (ps > 512) {
                        const u32 c = column_offset();
                        // Low byte first: column 2054, or 0x0806, goes out as 0x06 and then 0x08.
                        chip->address((u8)c);
                        chip->address((u8)(c >> 8));
                    } else {
                        chip->address((u8)r(FSL_IFC_NAND_COL0));
                    }
                    break;
                case IFC_FIR_OP_RA0: {
                    const u32 row = r(FSL_IFC_NAND_ROW0);
                    // The chip gets the full row in as many cycles as its size needs, while slot()
                    // uses only the low bits.
                    for (int b = 0; b < chip->row_bytes(); b++)
                        chip->address((u8)(row >> (8 * b)));
                    break;
                }
                case IFC_FIR_OP_UA:
                    chip->address((u8)r(FSL_IFC_NAND_ROW3));
                    break;
                case IFC_FIR_OP_RB:
                case IFC_FIR_OP_RBCD: {
                    // RB fills the slot from its beginning, RBCD from the programmed column.
                    const u32 at = op == IFC_FIR_OP_RB ? slot() : slot() + column_offset();
                    // A byte count of 0 means the whole page with its spare area.
                    const u32 n = fbcr ? fbcr : whole;
                    last_sram_at = at;
                    // A transfer that would run past the window is dropped, though its offset is
                    // still recorded.
                    if (at + n <= sram.size())
                        chip->read(sram.data() + at, n);
                    break;
                }
                case IFC_FIR_OP_WBCD: {
                    const u32 at = slot() + column_offset();
                    const u32 n = fbcr ? fbcr : whole;
                    last_sram_at = at;
                    if (at + n <= sram.size())
                        chip->write(sram.data() + at, n);
                    break;
                }
                case IFC_FIR_OP_RDSTAT: {
                    chip->command(NAND_CMD_STATUS);
                    u8 st;
                    chip->read(&st, 1);
                    // The driver finds the chip's status in the top byte: 0xC0 becomes 0xC0000000.
                    r(FSL_IFC_NAND_FSR) = (u32)st << 24;
                    break;
                }
                default:
                    bad_starts++;
                    break;
                }
            }
        // Per-sector ECC status, four sectors to a register.
        const u32 first = (r(FSL_IFC_NAND_ROW0) & slot_mask()) * (ps / 512);
        for (u32 i = 0; i < 32; i++) {
            const u32 reg = FSL_IFC_NAND_ECCSTAT((int)(i / 4)), shift = (3 - i % 4) * 8;
            u32 &v = r(reg);
            // Sectors outside the current page end up as 0, so values from an earlier page do not
            // linger.
            v &= ~(0xFFu << shift);
            if (i >= first && i < first + ps / 512 && i - first < 16)
                v |= (u32)ecc_values[i - first] << shift;
        }
        // The data has already moved; only the event is withheld, which lets a test drive the
        // driver's timeout path.
        if (never_complete)
            return;
        // Set through r(), since write() would treat the value as bits to clear. The handler then
        // clears it through the normal register path.
        r(FSL_IFC_NAND_EVTER_STAT) = FSL_IFC_NAND_EVTER_STAT_OPC | extra_events;
        if (ctrl)
            (void)ifc_nand_irq(0, ctrl);
    }
};

inline model *active;
inline u32 read32(phys_addr_t a)
{
    if (a >= regs_base && a < regs_base + regs_size)
        return active->read((u32)(a - regs_base));
    // Word accesses to the SRAM window are not modelled: they read 0, and write32 drops them.
    return 0;
}
inline void write32(phys_addr_t a, u32 v)
{
    if (a >= regs_base && a < regs_base + regs_size)
        active->write((u32)(a - regs_base), v);
}
inline u8 *window_byte(phys_addr_t a)
{
    if (a >= window_base && a < window_base + window_size)
        return &active->sram[a - window_base];
    if (a >= window2_base && a < window2_base + window_size)
        return &active->sram2[a - window2_base];
    return nullptr;
}
inline u8 read8(phys_addr_t a)
{
    const u8 *p = window_byte(a);
    // An address outside both windows reads as 0xEE, so a stray access shows up in the data.
    return p ? *p : 0xEE;
}
inline void write8(phys_addr_t a, u8 v)
{
    if (u8 *p = window_byte(a))
        *p = v;
}
// Halfwords are big-endian: bytes 0x12, 0x34 read as 0x1234, and write16 splits them the same way.
inline u16 read16(phys_addr_t a) { return (u16)(read8(a) << 8 | read8(a + 1)); }
inline void write16(phys_addr_t a, u16 v)
{
    write8(a, (u8)(v >> 8));
    write8(a + 1, (u8)v);
}
inline seam_mmio_model mmio = {read32, write32, read8, write8, read16, write16};

} // namespace ifctest
