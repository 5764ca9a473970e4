// NAND chips on the Integrated Flash Controller's chip selects: each NAND
// command becomes one FIR instruction sequence run by the controller, page
// data passes through the controller's SRAM page slots (vbase), and the
// controller's ECC reports per 512-byte sector. All chips share one host
// record; commands run under the raw NAND core's controller lock.
#include <morvu/fsl_ifc.h>
#include <morvu/mtd/rawnand.h>
#include <morvu/mtd/partitions.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/mutex.h>
#include <morvu/sched.h>
#include <morvu/random_services.h>
#include <morvu/jiffies.h>
#include <morvu/delay.h>
#include <morvu/init.h>
#include <asm/io.h>

// Drives NAND chips through a controller that runs a whole command as one programmed sequence. The
// raw NAND core calls the legacy hooks: fsl_ifc_cmdfunc loads the sequence and address registers,
// ifc_nand_run_command starts it and sleeps until an event is latched, and the buffer hooks move
// bytes to or from the SRAM slot. Slot address, byte index and ECC results live in the shared host
// record, so they describe the last command and must be used before the next one. Probe matches a
// device to a chip select and counts its use of the host; remove undoes this.
struct ifc_nand_chip;

// One record serves the chips on the controller. The first probe creates it and the last
// drop_host_use frees it.
struct ifc_nand_host {
    nand_controller_rec controller;
    // Indexed by chip select.
    ifc_nand_chip *chips[8];
    void *addr;       // SRAM slot of the page last addressed
    // Kept for ifc_nand_run_command, which derives from it the sectors whose ECC status to read.
    u32 page;
    // Measured from the start of the slot, like index, so the bytes left are read_bytes - index.
    u32 read_bytes;   // valid bytes for reads
    u32 column;       // saved by SEQIN
    u32 index;        // next byte in the slot
    bool oob;         // SEQIN targets the spare area
    bool eccread;     // the next completion decodes ECC status
    // Chips using this record; changed under fsl_ifc_nand_mutex.
    int counter;
    // Worst sector of the last command; the next command resets it.
    u32 max_bitflips;
};

struct ifc_nand_chip {
    raw_nand_chip chip;
    ifc_ctrl *ctrl;
    device *dev;
    int bank;
    // Number of SRAM slots minus one. Page & mask picks the slot, so the slot count must be a
    // power of two.
    u32 bufnum_mask;
    void *vbase;
};

namespace {

constexpr u32 fir_readid = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_UA, IFC_FIR_OP_RB);
constexpr u32 fir_param = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_UA, IFC_FIR_OP_RBCD);
constexpr u32 fir_erase = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_RA0, IFC_FIR_OP_CMD1);
// Programming needs more than five operations, so it continues in FIR1. CMD2 sends the program
// command after the data, then CW1 and RDSTAT fetch the status.
constexpr u32 fir_prog_lp0 = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_CA0, IFC_FIR_OP_RA0, IFC_FIR_OP_WBCD, IFC_FIR_OP_CMD2);
constexpr u32 fir_prog_lp1 = ifc_fir(IFC_FIR_OP_CW1, IFC_FIR_OP_RDSTAT);
// Small-page chips first need a pointer command that selects the main or spare area, hence CW0
// before the CMD2 that opens the program.
constexpr u32 fir_prog_sp0 = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_CMD2, IFC_FIR_OP_CA0, IFC_FIR_OP_RA0, IFC_FIR_OP_WBCD);
constexpr u32 fir_prog_sp1 = ifc_fir(IFC_FIR_OP_CMD1, IFC_FIR_OP_CW3, IFC_FIR_OP_RDSTAT);
constexpr u32 fir_status = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_RB);
constexpr u32 fir_reset = ifc_fir(IFC_FIR_OP_CW0);
constexpr u32 fir_read_lp = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_CA0, IFC_FIR_OP_RA0, IFC_FIR_OP_CMD1, IFC_FIR_OP_RBCD);
constexpr u32 fir_read_sp = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_CA0, IFC_FIR_OP_RA0, IFC_FIR_OP_RBCD);
constexpr u32 fir_wait = ifc_fir(IFC_FIR_OP_CW0, IFC_FIR_OP_RDSTAT);
// Pins the encoding the hardware expects. An operation takes six bits from the top of the word, so
// five fit: CW0 is 0x11 and alone gives 0x44000000.
static_assert(fir_readid == 0x46084000 && fir_param == 0x46068000 && fir_erase == 0x44528000);
static_assert(fir_prog_lp0 == 0x4411592C && fir_prog_lp1 == 0x49C00000);
static_assert(fir_prog_sp0 == 0x44B04564 && fir_prog_sp1 == 0x29470000);
static_assert(fir_status == 0x46100000 && fir_reset == 0x44000000 && fir_wait == 0x45C00000);
static_assert(fir_read_lp == 0x44114A68 && fir_read_sp == 0x44115A00);

// Command slot 0 goes in the top byte: the erase pair 0x60 and 0xD0 gives 0x60D00000.
constexpr u32 fcr(u8 c0, u8 c1 = 0, u8 c2 = 0, u8 c3 = 0) { return (u32)c0 << 24 | (u32)c1 << 16 | (u32)c2 << 8 | c3; }

constexpr u32 stat_errors = FSL_IFC_NAND_EVTER_STAT_FTOER | FSL_IFC_NAND_EVTER_STAT_WPER;
// The events that probe enables as interrupts; one of them must arrive to end the wait for a
// command.
constexpr u32 nand_events = FSL_IFC_NAND_EVTER_STAT_OPC | stat_errors;

// The same record as ctrl->nand, reachable from hooks that get just a chip.
constinit ifc_nand_host *ifc_host = nullptr;
DEFINE_MUTEX(fsl_ifc_nand_mutex);

ifc_nand_chip *priv_of(raw_nand_chip *chip) { return static_cast<ifc_nand_chip *>(chip->controller_data); }

u32 rd(ifc_nand_chip *p, u32 off) { return ifc_rreg_read(p->ctrl, off); }
void wr(ifc_nand_chip *p, u32 off, u32 v) { ifc_rreg_write(p->ctrl, off, v); }

// The SRAM slot of the page and the byte to start at.
void ifc_nand_set_addr(raw_nand_chip *chip, u32 column, u32 page, bool oob)
{
    ifc_nand_chip *p = priv_of(chip);
    ifc_nand_host *h = ifc_host;
    const u32 ws = nand_to_mtd(chip)->writesize;
    h->page = page;
    wr(p, FSL_IFC_NAND_ROW0, page);
    // The main/spare flag goes in the column register, because the spare column counts from the
    // start of the spare area.
    wr(p, FSL_IFC_NAND_COL0, (oob ? FSL_IFC_NAND_COL_MS : 0) | column);
    // A slot spans two page sizes, the second holding the spare bytes. With 2048-byte pages and
    // mask 3, page 5 uses slot 1, at 4096.
    h->addr = (u8 *)p->vbase + (size_t)(page & p->bufnum_mask) * ws * 2;
    // In the SRAM the spare area follows the data, so spare column 0 is byte 2048 of a 2K slot.
    h->index = column + (oob ? ws : 0);
}

// Sleeps until an interrupt latched a NAND event, at most `ticks`.
void wait_for_event(ifc_ctrl *ctrl, long ticks)
{
    wait_entry entry;
    init_wait_entry(&entry, 0);
    for (;;) {
        (void)prepare_to_wait_event(&ctrl->nand_wait, &entry, TASK_UNINTERRUPTIBLE);
        // Tested after joining the queue, so an event that arrives between the test and the sleep
        // still wakes this task.
        if (READ_ONCE(ctrl->nand_stat) || ticks <= 0)
            break;
        // Returns the ticks left, so an early wake-up does not extend the total wait.
        ticks = schedule_timeout(ticks);
    }
    finish_wait(&ctrl->nand_wait, &entry);
}

// Runs the sequence already loaded in the FIR, FCR, address and byte-count registers. It returns
// nothing: callers judge the outcome by nand_stat, which stays zero when no event came.
void ifc_nand_run_command(raw_nand_chip *chip)
{
    ifc_nand_chip *p = priv_of(chip);
    ifc_nand_host *h = ifc_host;
    ifc_ctrl *ctrl = p->ctrl;
    mtd_device *mtd = nand_to_mtd(chip);
    wr(p, FSL_IFC_NAND_CSEL, (u32)p->bank << FSL_IFC_NAND_CSEL_SHIFT);
    // Must be cleared before the start; a leftover event would end the wait at once, and clearing
    // later could lose the new one.
    ctrl->nand_stat = 0;
    wr(p, FSL_IFC_NAND_SEQ_STRT, FSL_IFC_NAND_SEQ_STRT_FIR_STRT);
    // HZ ticks make one second.
    wait_for_event(ctrl, HZ);
    const u32 stat = ctrl->nand_stat;
    if (!stat)
        dev_err(p->dev, "Controller is not responding\n");
    if (stat & FSL_IFC_NAND_EVTER_STAT_FTOER)
        dev_err(p->dev, "NAND Flash Timeout Error\n");
    if (stat & FSL_IFC_NAND_EVTER_STAT_WPER)
        dev_err(p->dev, "NAND Flash Write Protect Error\n");
    h->max_bitflips = 0;
    // eccread is a one-shot request from READ0. Other commands leave it false, so old ECC
    // registers are not decoded for them.
    if (!h->eccread)
        return;
    h->eccread = false;
    const int steps = chip->ecc.step_count;
    // Sectors are numbered across the slots. With four steps per page and mask 3, page 6 is in
    // slot 2 and covers sectors 8 to 11.
    const int first = (int)(h->page & p->bufnum_mask) * steps, last = first + steps - 1;
    // Eight status registers of four sectors each.
    if (steps <= 0 || last >= 32)
        return;
    u32 eccstat = rd(p, FSL_IFC_NAND_ECCSTAT(first / 4));
    for (int i = first; i <= last; i++) {
        // Sector numbers divisible by four begin a new register; the first one was loaded before
        // the loop.
        if (i != first && !(i % 4))
            eccstat = rd(p, FSL_IFC_NAND_ECCSTAT(i / 4));
        // The lowest sector of a register is in its top byte: sector 9 is second of its four, so
        // the shift is 16.
        const u32 v = (eccstat >> ((3 - i % 4) * 8)) & 0xF;
        if (v == 15) {
            // Added by software to the latched events, so that ifc_nand_read_page can see it after
            // the command. The remaining sectors are still counted.
            ctrl->nand_stat |= FSL_IFC_NAND_EVTER_STAT_ECCER;
            continue;
        }
        mtd->ecc_counters.corrected_bits += v;
        if (v > h->max_bitflips)
            h->max_bitflips = v;
    }
}

// Loads the read sequence; the caller sets address and byte count and then runs it.
void ifc_nand_do_read(raw_nand_chip *chip, bool oob)
{
    ifc_nand_chip *p = priv_of(chip);
    if (nand_to_mtd(chip)->writesize > 512) {
        wr(p, FSL_IFC_NAND_FIR0, fir_read_lp);
        wr(p, FSL_IFC_NAND_FIR1, 0);
        wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_READ0, NAND_CMD_READSTART));
    } else {
        wr(p, FSL_IFC_NAND_FIR0, fir_read_sp);
        wr(p, FSL_IFC_NAND_FIR1, 0);
        // Small pages choose the area by opcode, the spare opcode or 0 for the main area. Large
        // pages choose it by column.
        wr(p, FSL_IFC_NAND_FCR0, oob ? fcr(NAND_CMD_READOOB) : 0);
    }
}

// Translates the core's commands into sequences. ERASE1 and SEQIN only prepare registers; the work
// runs at ERASE2 and PAGEPROG, so these pairs must stay together.
void fsl_ifc_cmdfunc(raw_nand_chip *chip, unsigned command, int column, int page_addr)
{
    ifc_nand_chip *p = priv_of(chip);
    ifc_nand_host *h = ifc_host;
    mtd_device *mtd = nand_to_mtd(chip);
    const u32 ws = mtd->writesize, oobsize = mtd->oobsize;
    const u32 page = (u32)page_addr;
    h->read_bytes = 0;
    // PAGEPROG needs the index that the writes since SEQIN have advanced.
    if (command != NAND_CMD_PAGEPROG)
        h->index = 0;
    switch (command) {
    case NAND_CMD_READ0:
        // A zero byte count transfers the full page with its spare area, which the ECC check
        // needs.
        wr(p, FSL_IFC_NAND_FBCR, 0);
        ifc_nand_set_addr(chip, 0, page, false);
        h->read_bytes = ws + oobsize;
        // The column does not shorten the transfer; it moves the point in the slot where the
        // caller starts reading.
        h->index += (u32)column;
        if (chip->ecc.engine_kind == NAND_ECC_ENGINE_TYPE_HOST)
            h->eccread = true;
        ifc_nand_do_read(chip, false);
        ifc_nand_run_command(chip);
        return;
    case NAND_CMD_READOOB:
        wr(p, FSL_IFC_NAND_FBCR, oobsize - (u32)column);
        ifc_nand_set_addr(chip, (u32)column, page, true);
        // Counts the main area too, though it is not fetched, because index starts beyond it.
        h->read_bytes = ws + oobsize;
        ifc_nand_do_read(chip, true);
        ifc_nand_run_command(chip);
        return;
    case NAND_CMD_READID:
    case NAND_CMD_PARAM: {
        const bool id = command == NAND_CMD_READID;
        // 768 bytes hold three copies of the 256-byte ONFI parameter page.
        const u32 len = id ? 8 : 768;
        wr(p, FSL_IFC_NAND_FIR0, id ? fir_readid : fir_param);
        wr(p, FSL_IFC_NAND_FCR0, fcr((u8)command));
        // The column argument carries the one address byte these commands send.
        wr(p, FSL_IFC_NAND_ROW3, (u32)column);
        wr(p, FSL_IFC_NAND_FBCR, len);
        h->read_bytes = len;
        ifc_nand_set_addr(chip, 0, 0, false);
        ifc_nand_run_command(chip);
        return;
    }
    case NAND_CMD_ERASE1:
        // Stores the row address for the sequence that ERASE2 starts.
        ifc_nand_set_addr(chip, 0, page, false);
        return;
    case NAND_CMD_ERASE2:
        wr(p, FSL_IFC_NAND_FIR0, fir_erase);
        wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_ERASE1, NAND_CMD_ERASE2));
        wr(p, FSL_IFC_NAND_FBCR, 0);
        h->read_bytes = 0;
        ifc_nand_run_command(chip);
        return;
    // Data goes into the SRAM slot through fsl_ifc_write_buf between this and PAGEPROG, so nothing
    // is started yet.
    case NAND_CMD_SEQIN: {
        u32 col = (u32)column;
        h->column = col;
        h->oob = false;
        if (ws > 512) {
            wr(p, FSL_IFC_NAND_FIR0, fir_prog_lp0);
            wr(p, FSL_IFC_NAND_FIR1, fir_prog_lp1);
            wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_SEQIN, NAND_CMD_STATUS, NAND_CMD_PAGEPROG));
        } else {
            wr(p, FSL_IFC_NAND_FIR0, fir_prog_sp0);
            wr(p, FSL_IFC_NAND_FIR1, fir_prog_sp1);
            // Slot 0 is the pointer command, 0x50 for spare or 0x00 for main; then come program
            // 0x10, data input 0x80 and status 0x70, sent in the order the FIR names them.
            wr(p, FSL_IFC_NAND_FCR0, col >= ws ? 0x50108070 : 0x00108070);
        }
        // A column past the data means the spare area: with 2048-byte pages, 2050 becomes spare
        // column 2.
        if (col >= ws) {
            h->oob = true;
            col -= ws;
            h->column = col;
        }
        ifc_nand_set_addr(chip, col, page, h->oob);
        return;
    }
    case NAND_CMD_PAGEPROG:
        wr(p, FSL_IFC_NAND_FBCR, h->oob ? h->index - h->column : 0);
        ifc_nand_run_command(chip);
        return;
    case NAND_CMD_STATUS: {
        wr(p, FSL_IFC_NAND_FIR0, fir_status);
        wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_STATUS));
        wr(p, FSL_IFC_NAND_FBCR, 1);
        // Points addr at slot 0, where the status byte lands and is patched after the run.
        ifc_nand_set_addr(chip, 0, 0, false);
        h->read_bytes = 1;
        ifc_nand_run_command(chip);
        // The chip reads as write-protected otherwise.
        if (chip->chip_options & NAND_OPT_BUS16)
            iowrite16be((u16)(ioread16be(h->addr) | NAND_STATUS_WP), h->addr);
        else
            iowrite8((u8)(ioread8(h->addr) | NAND_STATUS_WP), h->addr);
        return;
    }
    case NAND_CMD_RESET:
        wr(p, FSL_IFC_NAND_FIR0, fir_reset);
        wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_RESET));
        ifc_nand_run_command(chip);
        return;
    default:
        dev_err(p->dev, "%s: error, unsupported command 0x%x.\n", "fsl_ifc_cmdfunc", command);
        return;
    }
}

// Nothing to do, since ifc_nand_run_command writes the chip select before it starts a sequence.
void fsl_ifc_select_chip(raw_nand_chip *, int) {}

u8 fsl_ifc_read_byte(raw_nand_chip *chip)
{
    ifc_nand_host *h = ifc_host;
    if (h->index < h->read_bytes)
        return ioread8((u8 *)h->addr + h->index++);
    dev_err(priv_of(chip)->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte");
    return 0xFF;
}

u8 fsl_ifc_read_byte16(raw_nand_chip *chip)
{
    ifc_nand_host *h = ifc_host;
    if (h->index < h->read_bytes) {
        // On a 16-bit bus one byte arrives per word: 0x00F1 is returned as 0xF1, and the index
        // moves on by two.
        const u16 v = ioread16be((u8 *)h->addr + h->index);
        h->index += 2;
        return (u8)v;
    }
    dev_err(priv_of(chip)->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte16");
    return 0xFF;
}

void fsl_ifc_read_buf(raw_nand_chip *chip, u8 *buf, int len)
{
    ifc_nand_host *h = ifc_host;
    if (len < 0) {
        dev_err(priv_of(chip)->dev, "%s: len %d bytes", "fsl_ifc_read_buf", len);
        return;
    }
    const u32 avail = h->index < h->read_bytes ? h->read_bytes - h->index : 0;
    // Clamps to the bytes the last command made valid. A short read is logged, and the tail of buf
    // keeps its old contents.
    const u32 n = (u32)len < avail ? (u32)len : avail;
    for (u32 i = 0; i < n; i++)
        buf[i] = ioread8((u8 *)h->addr + h->index + i);
    h->index += n;
    if (n < (u32)len)
        dev_err(priv_of(chip)->dev, "%s: beyond end of buffer (%d requested, %d available)\n", "fsl_ifc_read_buf",
                len, (int)avail);
}

void fsl_ifc_write_buf(raw_nand_chip *chip, const u8 *buf, int len)
{
    ifc_nand_host *h = ifc_host;
    mtd_device *mtd = nand_to_mtd(chip);
    if (len <= 0) {
        dev_err(priv_of(chip)->dev, "%s: len %d bytes", "fsl_ifc_write_buf", len);
        return;
    }
    // Writing is bounded by the page plus its spare area, not by read_bytes, which SEQIN leaves at
    // zero.
    const u32 size = mtd->writesize + mtd->oobsize;
    const u32 space = h->index < size ? size - h->index : 0;
    u32 n = (u32)len;
    if (n > space) {
        dev_err(priv_of(chip)->dev, "%s: beyond end of buffer (%d requested, %u available)\n", "fsl_ifc_write_buf",
                len, space);
        n = space;
    }
    for (u32 i = 0; i < n; i++)
        iowrite8(buf[i], (u8 *)h->addr + h->index + i);
    // Left after the last byte written, so a following call appends, as ifc_nand_write_page relies
    // on for the spare bytes.
    h->index += n;
}

// The status byte. A sequence that did not end with the completion alone
// (no completion, time-out, write-protect) reads as a failed operation, so
// a program or erase it ends is not taken for a success.
int ifc_nand_waitfunc(raw_nand_chip *chip)
{
    ifc_nand_chip *p = priv_of(chip);
    ifc_nand_host *h = ifc_host;
    // Saved first: the status command below clears nand_stat and would hide how the program or
    // erase ended.
    const u32 last = p->ctrl->nand_stat;
    wr(p, FSL_IFC_NAND_FIR0, fir_wait);
    wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_STATUS));
    wr(p, FSL_IFC_NAND_FBCR, 1);
    ifc_nand_set_addr(chip, 0, 0, false);
    h->read_bytes = 1;
    ifc_nand_run_command(chip);
    // The status byte is in the top eight bits of the register. The write-protect bit is active
    // low, so setting it means writable.
    int status = (int)(rd(p, FSL_IFC_NAND_FSR) >> 24) | NAND_STATUS_WP;
    if ((last & nand_events) != FSL_IFC_NAND_EVTER_STAT_OPC || (last & stat_errors)) {
        status |= NAND_STATUS_FAIL;
        // A write-protect error must be visible as such, so the bit set above is cleared again.
        if (last & FSL_IFC_NAND_EVTER_STAT_WPER)
            status &= ~NAND_STATUS_WP;
    }
    return status;
}

int ifc_nand_read_page(raw_nand_chip *chip, u8 *buf, int oob_required, int page)
{
    ifc_nand_chip *p = priv_of(chip);
    mtd_device *mtd = nand_to_mtd(chip);
    int ret = nand_read_page_op(chip, (u32)page, 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required) {
        // The index stands just past the data after the page read, so the spare bytes come next.
        fsl_ifc_read_buf(chip, chip->oob_buffer, (int)mtd->oobsize);
    }
    if (p->ctrl->nand_stat & FSL_IFC_NAND_EVTER_STAT_ECCER) {
        // The erased check also looks at the ECC bytes, so they are fetched even when the caller
        // did not ask for them.
        if (!oob_required)
            fsl_ifc_read_buf(chip, chip->oob_buffer, (int)mtd->oobsize);
        // Erased pages fail the controller's check; count their flips instead.
        int max = 0;
        mtd_oob_region ecc{};
        if (mtd_ooblayout_ecc(mtd, 0, &ecc))
            ecc = {0, 0};
        const int bytes = chip->ecc.step_ecc_bytes;
        for (int s = 0; s < chip->ecc.step_count; s++) {
            // With ECC at offset 8 and 8 bytes per step, the bytes of sector 2 start at 24.
            const u32 at = ecc.offset + (u32)(s * bytes);
            // ECC bytes that would run past the spare buffer are left out of the check.
            u8 *eccp = at + (u32)bytes <= mtd->oobsize ? chip->oob_buffer + at : nullptr;
            const int r = nand_check_erased_ecc_chunk(buf + s * chip->ecc.step_size, chip->ecc.step_size, eccp,
                                                      eccp ? bytes : 0, nullptr, 0, chip->ecc.strength);
            if (r < 0) {
                // A failed sector is reported through this counter and does not end the loop, so
                // the others are still checked.
                mtd->ecc_counters.ecc_failures++;
            } else {
                mtd->ecc_counters.corrected_bits += (u32)r;
                if (r > max)
                    max = r;
            }
        }
        return max;
    }
    // Reached without an ECC error: a time-out or a missing completion also counts as a failed
    // read, since the buffer cannot be relied on.
    if (p->ctrl->nand_stat != FSL_IFC_NAND_EVTER_STAT_OPC)
        mtd->ecc_counters.ecc_failures++;
    return (int)ifc_host->max_bitflips;
}

int ifc_nand_write_page(raw_nand_chip *chip, const u8 *buf, int, int page)
{
    mtd_device *mtd = nand_to_mtd(chip);
    int ret = nand_prog_page_begin_op(chip, (u32)page, 0, buf, mtd->writesize);
    if (ret)
        return ret;
    // The spare bytes are written whatever the caller asked, because the sequence programs the
    // page and spare area together.
    fsl_ifc_write_buf(chip, chip->oob_buffer, (int)mtd->oobsize);
    return nand_prog_page_end_op(chip);
}

int fsl_ifc_ooblayout_ecc(mtd_device *mtd, int section, mtd_oob_region *r)
{
    if (section)
        return -ERANGE;
    // The ECC bytes are one block from byte 8; the bytes below it are left to the marker and free
    // space.
    r->offset = 8;
    r->length = (u32)mtd_to_nand(mtd)->ecc.ecc_total;
    return 0;
}

int fsl_ifc_ooblayout_free(mtd_device *mtd, int section, mtd_oob_region *r)
{
    raw_nand_chip *chip = mtd_to_nand(mtd);
    if (section > 1)
        return -ERANGE;
    // These chips keep the bad-block marker in byte 5, so free space is 0-4 and 6-7.
    if (mtd->writesize == 512 && !(chip->chip_options & NAND_OPT_BUS16)) {
        *r = section ? mtd_oob_region{6, 2} : mtd_oob_region{0, 5};
        return 0;
    }
    const u32 total = (u32)chip->ecc.ecc_total;
    if (!section) {
        *r = {2, 6};
        return 0;
    }
    // With 32 ECC bytes in a 64-byte spare area, the second region is bytes 40-63. The test below
    // keeps a small area from wrapping to a huge length.
    r->offset = total + 8;
    r->length = mtd->oobsize > total + 8 ? mtd->oobsize - total - 8 : 0;
    return 0;
}

constexpr mtd_oob_layout_ops fsl_ifc_ooblayout_ops = {
    .ecc_section = fsl_ifc_ooblayout_ecc,
    .free_section = fsl_ifc_ooblayout_free,
};

// Follows the chip select's settings: if ECC decoding is on there, the controller's engine is
// used, otherwise software Hamming.
int ifc_nand_attach_chip(raw_nand_chip *chip)
{
    ifc_nand_chip *p = priv_of(chip);
    const u32 csor = ifc_greg_read(p->ctrl, FSL_IFC_CSOR(p->bank));
    if (csor & FSL_IFC_CSOR_NAND_ECC_DEC_EN) {
        chip->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
        nand_to_mtd(chip)->oob_layout = &fsl_ifc_ooblayout_ops;
        chip->ecc.step_size = 512;
        // Mode zero corrects 4 bits per 512 bytes with 8 ECC bytes; another mode is taken as 8
        // bits with 16.
        if (!(csor & FSL_IFC_CSOR_NAND_ECC_MODE_MASK)) {
            chip->ecc.step_ecc_bytes = 8;
            chip->ecc.strength = 4;
        } else {
            chip->ecc.step_ecc_bytes = 16;
            chip->ecc.strength = 8;
        }
    } else {
        chip->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
        chip->ecc.algorithm = NAND_ECC_ALGO_HAMMING;
    }
    return 0;
}

// With no exec_op, the core goes through the legacy hooks that ifc_chip_setup installs.
constexpr nand_controller_ops ifc_nand_controller_ops = {
    .attach_chip = ifc_nand_attach_chip,
    .detach_chip = nullptr,
    .exec_op = nullptr,
    .setup_interface = nullptr,
};

constexpr u8 bbt_pattern[] = {'B', 'b', 't', '0'};
// The main pattern reversed, so the scan can tell the two copies apart.
constexpr u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
constexpr u32 bbt_options = NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE | 2 | NAND_BBT_VERSION;
static_assert(bbt_options == 0x2312);

constexpr bbt_descriptor make_bbt(const u8 *pattern)
{
    bbt_descriptor d{};
    d.options = bbt_options;
    // Pattern in bytes 2-5 and version in byte 6 stay clear of the marker in front and of the ECC
    // from byte 8.
    d.offs = 2;
    d.veroffs = 6;
    d.len = 4;
    d.maxblocks = 4;
    d.pattern = pattern;
    return d;
}

// Per chip: the small-page 8-bit layout moves the patterns.
struct ifc_bbt_descs {
    // Kept per chip because the core holds pointers to them and ifc_chip_setup may change their
    // offsets.
    bbt_descriptor main, mirror;
};

// SRAM initialisation of the 1.1.0 controller: one READID with the largest
// page size touches every slot.
int init_sram_v1_1(ifc_nand_chip *p)
{
    ifc_ctrl *ctrl = p->ctrl;
    // Both option registers are saved here and restored on success and failure alike, as the real
    // page size is read from them later.
    const u32 csor = ifc_greg_read(ctrl, FSL_IFC_CSOR(p->bank));
    const u32 csor_ext = ifc_greg_read(ctrl, FSL_IFC_CSOR_EXT(p->bank));
    ifc_greg_write(ctrl, FSL_IFC_CSOR(p->bank), csor | 0x18C000);
    ifc_greg_write(ctrl, FSL_IFC_CSOR_EXT(p->bank), 0x400);
    wr(p, FSL_IFC_NAND_FIR0, fir_readid);
    wr(p, FSL_IFC_NAND_FCR0, fcr(NAND_CMD_READID));
    wr(p, FSL_IFC_NAND_ROW3, 0);
    wr(p, FSL_IFC_NAND_FBCR, 0);
    wr(p, FSL_IFC_NAND_ROW0, 0);
    wr(p, FSL_IFC_NAND_COL0, 0);
    wr(p, FSL_IFC_NAND_CSEL, (u32)p->bank << FSL_IFC_NAND_CSEL_SHIFT);
    // Runs the sequence by hand instead of through ifc_nand_run_command, which works on the host's
    // ECC state. The order of clear, start and wait is the same.
    ctrl->nand_stat = 0;
    wr(p, FSL_IFC_NAND_SEQ_STRT, FSL_IFC_NAND_SEQ_STRT_FIR_STRT);
    wait_for_event(ctrl, HZ);
    int ret = 0;
    // Needs the completion alone: an error bit beside it fails too, as does no event.
    if (ctrl->nand_stat != FSL_IFC_NAND_EVTER_STAT_OPC) {
        pr_err("fsl-ifc: Failed to Initialise SRAM\n");
        ret = -ETIMEDOUT;
    }
    ifc_greg_write(ctrl, FSL_IFC_CSOR(p->bank), csor);
    ifc_greg_write(ctrl, FSL_IFC_CSOR_EXT(p->bank), csor_ext);
    return ret;
}

int init_sram_v2(ifc_nand_chip *p)
{
    wr(p, FSL_IFC_NAND_NCFGR, rd(p, FSL_IFC_NAND_NCFGR) | FSL_IFC_NAND_NCFGR_SRAM_INIT_EN);
    // The controller clears the bit when it is done. The polls add up to at least one second
    // before giving up.
    for (int i = 0; i < 100000; i++) {
        if (!(rd(p, FSL_IFC_NAND_NCFGR) & FSL_IFC_NAND_NCFGR_SRAM_INIT_EN))
            return 0;
        udelay(10);
    }
    dev_err(p->dev, "Failed to initialize SRAM!\n");
    return -ETIMEDOUT;
}

int ifc_chip_setup(ifc_nand_chip *p, ifc_bbt_descs *descs)
{
    raw_nand_chip *chip = &p->chip;
    mtd_device *mtd = nand_to_mtd(chip);
    ifc_ctrl *ctrl = p->ctrl;
    mtd->dev.parent = p->dev;
    mtd->dev.of_node = p->dev->of_node;
    // The port width decides both the byte reader and the bus option, which must agree.
    const bool bus16 = ifc_greg_read(ctrl, FSL_IFC_CSPR(p->bank)) & FSL_IFC_CSPR_PORT_SIZE_16;
    chip->legacy.byte_in = bus16 ? fsl_ifc_read_byte16 : fsl_ifc_read_byte;
    chip->legacy.buf_in = fsl_ifc_read_buf;
    chip->legacy.buf_out = fsl_ifc_write_buf;
    chip->legacy.chip_select = fsl_ifc_select_chip;
    chip->legacy.command_fn = fsl_ifc_cmdfunc;
    chip->legacy.wait_status = ifc_nand_waitfunc;
    chip->legacy.set_feature = nand_get_set_features_notsupp;
    chip->legacy.get_feature = nand_get_set_features_notsupp;
    chip->chip_options |= NAND_OPT_NO_SUBPAGE_WRITE | (bus16 ? NAND_OPT_BUS16 : 0);
    chip->table_options = NAND_BBT_USE_FLASH;
    descs->main = make_bbt(bbt_pattern);
    descs->mirror = make_bbt(mirror_pattern);
    chip->primary_table_desc = &descs->main;
    chip->mirror_table_desc = &descs->mirror;
    // Clears the controller's NAND configuration before the SRAM set-up below changes it.
    wr(p, FSL_IFC_NAND_NCFGR, 0);
    chip->controller = &ifc_host->controller;
    chip->controller_data = p;
    chip->ecc.page_read = ifc_nand_read_page;
    chip->ecc.page_write = ifc_nand_write_page;
    const u32 csor = ifc_greg_read(ctrl, FSL_IFC_CSOR(p->bank));
    switch (csor & FSL_IFC_CSOR_NAND_PGS_MASK) {
    case FSL_IFC_CSOR_NAND_PGS_512:
        // Small pages leave room for more slots: 16 at 512 bytes, 4 at 2K, 2 at 4K and 1 at 8K.
        p->bufnum_mask = 15;
        if (!bus16)
            descs->main.offs = descs->mirror.offs = 0;
        break;
    case FSL_IFC_CSOR_NAND_PGS_2K:
        p->bufnum_mask = 3;
        break;
    case FSL_IFC_CSOR_NAND_PGS_4K:
        p->bufnum_mask = 1;
        break;
    case FSL_IFC_CSOR_NAND_PGS_8K:
        p->bufnum_mask = 0;
        break;
    }
    int ret = 0;
    // Versions before 1.1.0 take neither branch and skip the SRAM initialisation.
    if (ctrl->version == FSL_IFC_VERSION_1_1_0)
        ret = init_sram_v1_1(p);
    else if (ctrl->version > FSL_IFC_VERSION_1_1_0)
        ret = init_sram_v2(p);
    if (ret)
        return ret;
    if (ctrl->version >= FSL_IFC_VERSION_2_0_0)
        p->bufnum_mask = p->bufnum_mask * 2 + 1;
    return 0;
}

// One device-managed allocation holds the chip and its table descriptors, so they last as long as
// each other and error paths need not free them.
struct ifc_nand_probe_rec {
    ifc_nand_chip nand;
    ifc_bbt_descs descs;
};

// Gives up one chip's use of the host. Callers clear their chips entry first, because the record
// may be freed here.
void drop_host_use()
{
    mutex_lock(&fsl_ifc_nand_mutex);
    if (ifc_host && --ifc_host->counter == 0) {
        if (fsl_ifc_ctrl_dev)
            fsl_ifc_ctrl_dev->nand = nullptr;
        kfree(ifc_host);
        ifc_host = nullptr;
    }
    mutex_unlock(&fsl_ifc_nand_mutex);
}

} // namespace

int fsl_ifc_nand_probe(platform_device *dev)
{
    // The controller driver must have come up first; without its NAND registers there is nothing
    // to drive.
    ifc_ctrl *ctrl = fsl_ifc_ctrl_dev;
    if (!ctrl || !ctrl->rregs)
        return -ENODEV;
    of_node *np = dev->dev.of_node;
    resource_node res{};
    int ret = np ? of_address_to_resource(np, 0, &res) : -EINVAL;
    if (ret) {
        dev_err(&dev->dev, "%s: failed to get resource\n", "fsl_ifc_nand_probe");
        return ret;
    }
    int bank;
    // Finds the chip select that is valid, set to NAND mode and based at this device's address.
    // The loop leaves bank at ctrl->banks when none matches.
    for (bank = 0; bank < ctrl->banks; bank++) {
        const u32 cspr = ifc_greg_read(ctrl, FSL_IFC_CSPR(bank));
        if ((cspr & FSL_IFC_CSPR_V) && (cspr & FSL_IFC_CSPR_MSEL) == FSL_IFC_CSPR_MSEL_NAND &&
            (cspr & FSL_IFC_CSPR_BA) == convert_ifc_address(res.start))
            break;
    }
    if (bank >= ctrl->banks) {
        dev_err(&dev->dev, "%s: address did not match any chip selects\n", "fsl_ifc_nand_probe");
        return -ENODEV;
    }
    ifc_nand_probe_rec *rec = static_cast<ifc_nand_probe_rec *>(devm_kzalloc(&dev->dev, sizeof(*rec), GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    ifc_nand_chip *p = &rec->nand;
    // Held from the test to the count, so two probes cannot both create the host, and a remove
    // cannot free it in between.
    mutex_lock(&fsl_ifc_nand_mutex);
    if (!ctrl->nand) {
        ifc_nand_host *h = static_cast<ifc_nand_host *>(kzalloc(sizeof(*h), GFP_KERNEL));
        if (!h) {
            mutex_unlock(&fsl_ifc_nand_mutex);
            return -ENOMEM;
        }
        __mutex_init(&h->controller.lock, "&nfc->lock", nullptr);
        h->controller.ops = &ifc_nand_controller_ops;
        ifc_host = h;
        ctrl->nand = h;
    }
    // From here on, failures must go through err, which gives this use back.
    ifc_host->counter++;
    ifc_host->chips[bank] = p;
    p->bank = bank;
    p->ctrl = ctrl;
    p->dev = &dev->dev;
    mutex_unlock(&fsl_ifc_nand_mutex);

    mtd_device *mtd = nand_to_mtd(&p->chip);
    p->vbase = ioremap(res.start, (unsigned long)resource_size(&res));
    if (!p->vbase) {
        dev_err(&dev->dev, "%s: failed to map chip region\n", "fsl_ifc_nand_probe");
        ret = -ENOMEM;
        goto err;
    }
    platform_set_drvdata(dev, p);
    wr(p, FSL_IFC_NAND_EVTER_EN, nand_events);
    // Must precede ifc_chip_setup and the scan: their commands sleep until one of these interrupts
    // arrives.
    wr(p, FSL_IFC_NAND_EVTER_INTR_EN, nand_events);
    mtd->name = kasprintf(GFP_KERNEL, "%llx.flash", (unsigned long long)res.start);
    if (!mtd->name) {
        ret = -ENOMEM;
        goto err;
    }
    ret = ifc_chip_setup(p, &rec->descs);
    if (ret)
        goto err;
    // Looks for one chip. The scan issues commands through the hooks just installed and needs the
    // page mask set.
    ret = nand_scan_with_ids(&p->chip, 1, nullptr);
    if (ret)
        goto err;
    {
        static const char *const part_probe_types[] = {"cmdlinepart", "RedBoot", "ofpart", nullptr};
        ret = mtd_device_parse_register(mtd, part_probe_types, nullptr, nullptr, 0);
    }
    if (ret) {
        // The scan succeeded, so its allocations must be released too; earlier failures skip this
        // step.
        nand_cleanup(&p->chip);
        goto err;
    }
    dev_info(&dev->dev, "IFC NAND device at 0x%llx, bank %d\n", (unsigned long long)res.start, bank);
    return 0;
err:
    // May still be null when the mapping failed, which kfree accepts.
    kfree(mtd->name);
    mtd->name = nullptr;
    if (p->vbase)
        iounmap(p->vbase);
    p->vbase = nullptr;
    // Must come before drop_host_use, which may free the record.
    ifc_host->chips[bank] = nullptr;
    drop_host_use();
    return ret;
}

int ifc_nand_remove(platform_device *dev)
{
    ifc_nand_chip *p = static_cast<ifc_nand_chip *>(platform_get_drvdata(dev));
    mtd_device *mtd = nand_to_mtd(&p->chip);
    // Users go first: the MTD device is withdrawn before the chip data, name and mapping it
    // depends on are torn down.
    WARN_ON(mtd_device_unregister(mtd));
    nand_cleanup(&p->chip);
    kfree(mtd->name);
    mtd->name = nullptr;
    iounmap(p->vbase);
    p->vbase = nullptr;
    ifc_host->chips[p->bank] = nullptr;
    drop_host_use();
    return 0;
}

namespace {

constexpr of_match_entry fsl_ifc_nand_match[] = {
    {"", "", "fsl,ifc-nand", nullptr},
    {},
};

platform_driver fsl_ifc_nand_driver = [] {
    platform_driver d;
    d.probe = fsl_ifc_nand_probe;
    d.remove = ifc_nand_remove;
    d.driver.name = "fsl,ifc-nand";
    d.driver.of_match_table = fsl_ifc_nand_match;
    return d;
}();

int fsl_ifc_nand_init() { return platform_driver_register(&fsl_ifc_nand_driver); }

} // namespace

// Registers the driver at start-up; probing then happens per matching device.
device_startup_call(fsl_ifc_nand_init);
