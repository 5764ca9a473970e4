// The legacy controller road: default data-port accessors, a single-target
// chip select, the small- and large-page command functions with the waits
// each command needs, and the status wait, all built on cmd_ctrl.
#include <morvu/mtd/rawnand.h>
#include <morvu/printk.h>
#include <morvu/delay.h>
#include <morvu/jiffies.h>
#include <morvu/sched.h>
#include <morvu/preempt.h>
#include <morvu/panic.h>
#include <asm/io.h>

namespace {

// Drives chips whose controller has no exec_op, through the hooks in chip->legacy.
// nand_legacy_set_defaults fills empty hooks, and nand_legacy_adjust_command changes the command
// function once the page size is known. A command function sends opcode, column and row through
// cmd_ctrl, drops the latches with NAND_CMD_NONE, and then waits if the opcode calls for it. Data
// bytes travel separately through the port accessors. Waits use the ready line when there is one
// and otherwise a delay or the status byte, and they spin instead of scheduling in interrupts or
// during an oops.
u8 nand_legacy_read_byte(raw_nand_chip *chip) { return ioread8(chip->legacy.read_port); }
u8 nand_legacy_read_byte16(raw_nand_chip *chip) { return (u8)ioread16(chip->legacy.read_port); }

void nand_legacy_write_buf(raw_nand_chip *chip, const u8 *buf, int len)
{
    for (int i = 0; i < len; i++)
        iowrite8(buf[i], chip->legacy.write_port);
}
// The length counts bytes and should be even, since the loop moves only whole pairs and never
// reads past the buffer. The lower address goes in the low half: 0x34, 0x12 is written as 0x1234.
void nand_legacy_write_buf16(raw_nand_chip *chip, const u8 *buf, int len)
{
    for (int i = 0; i + 1 < len; i += 2)
        iowrite16((u16)(buf[i] | (buf[i + 1] << 8)), chip->legacy.write_port);
}
void nand_legacy_read_buf(raw_nand_chip *chip, u8 *buf, int len)
{
    for (int i = 0; i < len; i++)
        buf[i] = ioread8(chip->legacy.read_port);
}
void nand_legacy_read_buf16(raw_nand_chip *chip, u8 *buf, int len)
{
    for (int i = 0; i + 1 < len; i += 2) {
        const u16 v = ioread16(chip->legacy.read_port);
        buf[i] = (u8)v;
        buf[i + 1] = (u8)(v >> 8);
    }
}
// Goes through the buf_out hook and not straight to the port, so a driver that replaces buf_out
// also changes single-byte writes.
void nand_legacy_write_byte(raw_nand_chip *chip, u8 byte) { chip->legacy.buf_out(chip, &byte, 1); }
// One 16-bit cycle carries the byte on the low half with zero above it.
void nand_legacy_write_byte16(raw_nand_chip *chip, u8 byte)
{
    const u8 w[2] = {byte, 0};
    chip->legacy.buf_out(chip, w, 2);
}

// Only deselection acts: the control change without NAND_NCE drops chip enable. Selecting a target
// needs nothing here because the command functions raise NAND_NCE with each cycle they send.
void nand_legacy_select_chip(raw_nand_chip *chip, int target)
{
    if (target == -1)
        chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_CTRL_CHANGE);
}

// The address of these opcodes is a plain byte and not a column. On a 16-bit bus it must not be
// halved, or a read-ID at 0x40 would go out as 0x20.
bool eight_bit_opcode(unsigned op)
{
    return op == NAND_CMD_READID || op == NAND_CMD_PARAM || op == NAND_CMD_GET_FEATURES ||
           op == NAND_CMD_SET_FEATURES;
}

bool can_setup_interface(raw_nand_chip *chip)
{
    return chip->controller && chip->controller->ops && chip->controller->ops->setup_interface &&
           !(chip->chip_options & NAND_OPT_KEEP_TIMINGS);
}

void nand_legacy_ccs_delay(raw_nand_chip *chip)
{
    if (!(chip->chip_options & NAND_OPT_WAIT_TCCS))
        return;
    // The timing is in picoseconds and is rounded up to whole microseconds: 500000 gives 1 and
    // 1200000 gives 2. Without an adjustable interface a fixed 1 us is used.
    if (can_setup_interface(chip))
        udelay((chip->active_interface->sdr.tCCS_min + 999999) / 1000000);
    else
        udelay(1);
}

// Status polling after a reset without a ready line.
void nand_legacy_wait_status_ready(raw_nand_chip *chip, unsigned long ms)
{
    const u32 deadline = jiffies + (u32)msecs_to_jiffies((u32)ms);
    // The test comes last, so the status is read at least once even when the deadline has already
    // passed. A timeout or read error is not reported to the caller.
    do {
        u8 status;
        if (nand_read_data_op(chip, &status, 1, true, false))
            return;
        if (status & NAND_STATUS_READY)
            return;
        cond_resched();
    } while (!time_after(jiffies, deadline));
}

void wait_after_command(raw_nand_chip *chip, unsigned opcode)
{
    if (opcode == NAND_CMD_RESET) {
        if (!chip->legacy.ready_line) {
            udelay((unsigned long)chip->legacy.command_delay_us);
            // After this command data reads return the status byte. The next call drops the
            // command latch, which must happen before the polling reads.
            chip->legacy.cmd_ctrl(chip, NAND_CMD_STATUS, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
            chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
            nand_legacy_wait_status_ready(chip, 250);
            return;
        }
    } else if (!chip->legacy.ready_line) {
        udelay((unsigned long)chip->legacy.command_delay_us);
        return;
    }
    // The ready line needs a moment to go busy after a command. Polled at once, it could still
    // show the old ready state and end the wait too early.
    udelay(1);
    nand_wait_ready(chip);
}

void send_row(raw_nand_chip *chip, int row, bool after_column)
{
    // NAND_CTRL_CHANGE is needed only when no column cycle came before, as the address latch is
    // then not yet raised. Row 0x12345 goes out as 0x45, 0x23 and, with NAND_OPT_ROW3, 0x01.
    chip->legacy.cmd_ctrl(chip, row & 0xff, after_column ? NAND_NCE | NAND_ALE : NAND_NCE | NAND_ALE | NAND_CTRL_CHANGE);
    chip->legacy.cmd_ctrl(chip, (row >> 8) & 0xff, NAND_NCE | NAND_ALE);
    if (chip->chip_options & NAND_OPT_ROW3)
        chip->legacy.cmd_ctrl(chip, (row >> 16) & 0xff, NAND_NCE | NAND_ALE);
}

// Spins with mdelay because scheduling is not possible where this is used, so tries is roughly a
// limit in milliseconds.
int panic_wait_ready(raw_nand_chip *chip, int tries)
{
    for (int i = 0; i < tries; i++) {
        if (chip->legacy.ready_line) {
            if (chip->legacy.ready_line(chip))
                return 0;
        } else {
            u8 status;
            if (nand_read_data_op(chip, &status, 1, true, false))
                return -EIO;
            if (status & NAND_STATUS_READY)
                return 0;
        }
        mdelay(1);
    }
    return -ETIMEDOUT;
}

} // namespace

void nand_legacy_command_sp(raw_nand_chip *chip, unsigned opcode, int column, int row)
{
    const bool bus16 = chip->chip_options & NAND_OPT_BUS16;
    // Small-page chips choose the area to program by a read command sent ahead of SEQIN. With
    // 512-byte pages, column 300 becomes READ1 with column 44, and column 515 becomes READOOB with
    // column 3.
    if (opcode == NAND_CMD_SEQIN) {
        unsigned pointer;
        const int ps = (int)nand_page_size(chip);
        if (column >= ps) {
            column -= ps;
            pointer = NAND_CMD_READOOB;
        } else if (column < 256) {
            pointer = NAND_CMD_READ0;
        } else {
            column -= 256;
            pointer = NAND_CMD_READ1;
        }
        chip->legacy.cmd_ctrl(chip, (int)pointer, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->legacy.cmd_ctrl(chip, (int)opcode, NAND_NCE | NAND_CLE);
    } else if ((int)opcode != NAND_CMD_NONE) {
        chip->legacy.cmd_ctrl(chip, (int)opcode, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
    }
    bool col_sent = false;
    if (column != -1) {
        if (bus16 && !eight_bit_opcode(opcode))
            column >>= 1;
        chip->legacy.cmd_ctrl(chip, column & 0xff, NAND_NCE | NAND_ALE | NAND_CTRL_CHANGE);
        col_sent = true;
    }
    if (row != -1)
        send_row(chip, row, col_sent);
    chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    // Opcodes that return here start no wait of their own: data or a further command follows, or
    // the status wait takes over, as after PAGEPROG and ERASE2.
    switch (opcode) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_STATUS:
    case NAND_CMD_SEQIN:
    case NAND_CMD_READID:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SET_FEATURES:
        return;
    case NAND_CMD_READ0:
        // READ0 without any address starts no page load, so there is nothing to wait for.
        if (column == -1 && row == -1)
            return;
        break;
    default:
        if ((int)opcode == NAND_CMD_NONE)
            return;
        break;
    }
    wait_after_command(chip, opcode);
}

void nand_legacy_command_lp(raw_nand_chip *chip, unsigned opcode, int column, int row)
{
    const bool bus16 = chip->chip_options & NAND_OPT_BUS16;
    // Large-page chips reach the OOB area as columns past the page data: OOB column 0 on a
    // 2048-byte page becomes READ0 at column 2048.
    if (opcode == NAND_CMD_READOOB) {
        column += (int)nand_page_size(chip);
        opcode = NAND_CMD_READ0;
    }
    if ((int)opcode != NAND_CMD_NONE)
        chip->legacy.cmd_ctrl(chip, (int)opcode, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
    if (column != -1 || row != -1) {
        bool col_sent = false;
        if (column != -1) {
            if (bus16 && !eight_bit_opcode(opcode))
                column >>= 1;
            chip->legacy.cmd_ctrl(chip, column & 0xff, NAND_NCE | NAND_ALE | NAND_CTRL_CHANGE);
            // Column 2048 goes out as 0x00, 0x08. On a 16-bit bus it was halved to 1024 words and
            // goes out as 0x00, 0x04.
            if (!eight_bit_opcode(opcode))
                chip->legacy.cmd_ctrl(chip, (column >> 8) & 0xff, NAND_NCE | NAND_ALE);
            col_sent = true;
        }
        if (row != -1)
            send_row(chip, row, col_sent);
    }
    chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    switch (opcode) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_STATUS:
    case NAND_CMD_SEQIN:
    case NAND_CMD_READID:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SET_FEATURES:
        return;
    case NAND_CMD_RNDIN:
        nand_legacy_ccs_delay(chip);
        return;
    case NAND_CMD_RESET:
        break;
    // Changing the read column takes a second opcode after the address, then the column-change
    // delay before data may be read.
    case NAND_CMD_RNDOUT:
        chip->legacy.cmd_ctrl(chip, NAND_CMD_RNDOUTSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        nand_legacy_ccs_delay(chip);
        return;
    case NAND_CMD_READ0:
        if (column == -1 && row == -1)
            return;
        // The page load starts only with this second opcode, so the wait below has to come after
        // it.
        chip->legacy.cmd_ctrl(chip, NAND_CMD_READSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        break;
    default:
        if ((int)opcode == NAND_CMD_NONE)
            return;
        break;
    }
    wait_after_command(chip, opcode);
}

// Calls ready_line without testing it, so the hook must be set; wait_after_command comes here only
// when it is.
void nand_wait_ready(raw_nand_chip *chip)
{
    if (in_interrupt() || oops_in_progress) {
        for (int i = 0; i < 400; i++) {
            if (chip->legacy.ready_line(chip))
                return;
            mdelay(1);
        }
        return;
    }
    // The limit is in ticks, so its length depends on HZ: 40 ticks are 400 ms at 100 Hz.
    const u32 deadline = jiffies + 40;
    do {
        if (chip->legacy.ready_line(chip))
            return;
        cond_resched();
    } while (!time_after(jiffies, deadline));
    // Asks once more because the task may have been scheduled away past the deadline while the
    // chip became ready.
    if (!chip->legacy.ready_line(chip))
        pr_warn("nand: timeout while waiting for chip to become ready\n");
}

// Returns the status byte, or a negative error if the status could not be read. A timeout only
// warns, so callers must look at the bits.
int nand_legacy_wait_status(raw_nand_chip *chip)
{
    udelay(1);
    // The null buffer sends the status command without fetching a byte; the reads below fetch it.
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    if (in_interrupt() || oops_in_progress) {
        (void)panic_wait_ready(chip, 400);
    } else {
        const u32 deadline = jiffies + 40;
        do {
            if (chip->legacy.ready_line) {
                if (chip->legacy.ready_line(chip))
                    break;
            } else {
                u8 status;
                ret = nand_read_data_op(chip, &status, 1, true, false);
                if (ret)
                    return ret;
                if (status & NAND_STATUS_READY)
                    break;
            }
            cond_resched();
        } while (!time_after(jiffies, deadline));
    }
    // Read anew, because the ready-line path has not fetched any status yet and the caller needs
    // the result bits.
    u8 status;
    ret = nand_read_data_op(chip, &status, 1, true, false);
    if (ret)
        return ret;
    if (!(status & NAND_STATUS_READY))
        pr_warn("nand: chip not ready after the status wait\n");
    return status;
}

void nand_legacy_set_defaults(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip))
        return;
    nand_legacy_hooks &l = chip->legacy;
    const bool bus16 = chip->chip_options & NAND_OPT_BUS16;
    if (!l.command_delay_us)
        l.command_delay_us = 20;
    if (!l.command_fn)
        l.command_fn = nand_legacy_command_sp;
    if (!l.wait_status)
        l.wait_status = nand_legacy_wait_status;
    if (!l.chip_select)
        l.chip_select = nand_legacy_select_chip;
    // Comparing with the 8-bit default lets a second call, made once the bus width is known,
    // switch to the 16-bit version. A driver's own hook is left alone.
    if (!l.byte_in || l.byte_in == nand_legacy_read_byte)
        l.byte_in = bus16 ? nand_legacy_read_byte16 : nand_legacy_read_byte;
    if (!l.buf_out || l.buf_out == nand_legacy_write_buf)
        l.buf_out = bus16 ? nand_legacy_write_buf16 : nand_legacy_write_buf;
    if (!l.byte_out || l.byte_out == nand_legacy_write_byte)
        l.byte_out = bus16 ? nand_legacy_write_byte16 : nand_legacy_write_byte;
    if (!l.buf_in || l.buf_in == nand_legacy_read_buf)
        l.buf_in = bus16 ? nand_legacy_read_buf16 : nand_legacy_read_buf;
}

// Call this after the page size is set: 512 keeps the small-page function and 2048 switches. A
// driver's own command function stays.
void nand_legacy_adjust_command(raw_nand_chip *chip)
{
    if (nand_page_size(chip) > 512 && chip->legacy.command_fn == nand_legacy_command_sp)
        chip->legacy.command_fn = nand_legacy_command_lp;
}

int nand_legacy_check_hooks(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip))
        return 0;
    // The default command function and chip select speak through cmd_ctrl.
    const bool needs_ctrl = !chip->legacy.command_fn || !chip->legacy.chip_select ||
                            chip->legacy.command_fn == nand_legacy_command_sp ||
                            chip->legacy.command_fn == nand_legacy_command_lp ||
                            chip->legacy.chip_select == nand_legacy_select_chip;
    if (needs_ctrl && !chip->legacy.cmd_ctrl) {
        pr_err("nand: ->legacy.cmd_ctrl() should be provided\n");
        return -EINVAL;
    }
    return 0;
}

int nand_get_set_features_notsupp(raw_nand_chip *, int, u8 *) { return -ENOTSUPP; }
