// Bus operations: the parser that cuts a request into the shapes a
// controller can issue, and the chip commands in their two forms, an
// instruction list for exec_op controllers and the legacy command
// function with its byte and buffer hooks.
#include <morvu/mtd/rawnand.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/delay.h>
#include <morvu/jiffies.h>
#include <morvu/sched.h>
#include <morvu/gpio_consumer.h>

namespace {

// Where the next slice begins: an instruction index, and how many address cycles or data bytes of
// that instruction earlier slices have already taken.
struct parser_cursor {
    u32 instr;
    u32 start;
};

bool is_data(u32 kind) { return kind == NAND_OP_DATA_IN_INSTR || kind == NAND_OP_DATA_OUT_INSTR; }

// Counts address cycles or data bytes, the two things a pattern limit can split. Commands and
// waits have no length and give 0.
u32 instr_len(const nand_instruction &in)
{
    if (in.kind == NAND_OP_ADDR_INSTR)
        return in.ctx.addr.naddrs;
    if (is_data(in.kind))
        return in.ctx.data.len;
    return 0;
}

// Lays one pattern over the request from the cursor on. A step of another kind is skipped if
// optional and rejects the pattern if not. The match may end before the request does; the parser
// then goes on with a new slice. out is written only on success.
bool match_pattern(const nand_op_pattern &pat, const nand_op_request *op, parser_cursor cur, nand_op_slice *out)
{
    u32 i = cur.instr, s = 0, taken = 0, offset = cur.start, end = 0;
    while (s < pat.nsteps && i < op->ninstrs) {
        const nand_instruction &in = op->instrs[i];
        const nand_op_pattern_step &st = pat.steps[s];
        if (in.kind != st.kind) {
            if (!st.optional)
                return false;
            s++;
            continue;
        }
        // Too long for this step, so the slice takes limit units and ends inside the instruction.
        // With a limit of 512 and 2048 bytes, slices end at 512, 1024 and 1536; the last 512 are
        // not over the limit and are taken whole, leaving end at 0.
        if (st.limit && (in.kind == NAND_OP_ADDR_INSTR || is_data(in.kind)) && instr_len(in) - offset > st.limit) {
            offset += st.limit;
            end = offset;
            taken++;
            s++;
            break;
        }
        taken++;
        i++;
        s++;
        offset = 0;
    }
    // A match that takes nothing would leave the parser's cursor in place and loop forever.
    if (!taken)
        return false;
    for (; s < pat.nsteps; s++)
        if (!pat.steps[s].optional)
            return false;
    out->target = op->target;
    out->instrs = op->instrs + cur.instr;
    out->ninstrs = taken;
    out->first_start_offset = cur.start;
    out->last_end_offset = end;
    return true;
}

// How far a slice reaches into its last instruction; a slice that takes
// it whole reaches its end.
u32 slice_reach(const nand_op_slice &s)
{
    // Relies on ninstrs being at least 1, which match_pattern guarantees. A 2048-byte transfer
    // taken whole reaches 2049 and so beats a cut at 512.
    return s.last_end_offset ? s.last_end_offset : instr_len(s.instrs[s.ninstrs - 1]) + 1;
}

// Warns on a bad index or on an instruction of the wrong kind; the nand_subop accessors then
// return 0.
bool slice_index_ok(const nand_op_slice *s, u32 i, bool addr)
{
    if (WARN_ON(!s || i >= s->ninstrs))
        return false;
    const u32 kind = s->instrs[i].kind;
    return !WARN_ON(addr ? kind != NAND_OP_ADDR_INSTR : !is_data(kind));
}

u32 slice_start(const nand_op_slice *s, u32 i) { return i == 0 ? s->first_start_offset : 0; }

u32 slice_end(const nand_op_slice *s, u32 i)
{
    // Only the last instruction of a slice can be cut short, and a zero last_end_offset means that
    // it was not.
    if (i == s->ninstrs - 1 && s->last_end_offset)
        return s->last_end_offset;
    return instr_len(s->instrs[i]);
}

// Timing helpers: picoseconds of the interface in force.
const nand_sdr_timings &sdr(raw_nand_chip *chip)
{
    // Before an interface has been set the mode 0 timings apply.
    return (chip->active_interface ? chip->active_interface : nand_sdr_mode0_setting())->sdr;
}
// Both conversions round up so that a wait is never shorter than asked: 1500 ps becomes 2 ns, and
// 25 us, or 25000000 ps, becomes a 1 ms timeout.
u32 ps_to_ns(u64 ps) { return (u32)((ps + 999) / 1000); }
u32 ps_to_ms(u64 ps) { return (u32)((ps + 999999999ull) / 1000000000ull); }

nand_instruction op_cmd(u8 opcode, u32 delay_ns = 0)
{
    nand_instruction in{};
    in.kind = NAND_OP_CMD_INSTR;
    in.ctx.cmd.opcode = opcode;
    in.delay_ns = delay_ns;
    return in;
}
// Only the pointer is stored, here and in the data builders, so the caller's array must outlive
// the run of the request.
nand_instruction op_addr(u32 n, const u8 *addrs, u32 delay_ns = 0)
{
    nand_instruction in{};
    in.kind = NAND_OP_ADDR_INSTR;
    in.ctx.addr.naddrs = n;
    in.ctx.addr.addrs = addrs;
    in.delay_ns = delay_ns;
    return in;
}
nand_instruction op_in(u32 len, void *buf, bool force_8bit = false, u32 delay_ns = 0)
{
    nand_instruction in{};
    in.kind = NAND_OP_DATA_IN_INSTR;
    in.ctx.data.len = len;
    in.ctx.data.buf.in = buf;
    in.ctx.data.force_8bit = force_8bit;
    in.delay_ns = delay_ns;
    return in;
}
nand_instruction op_out(u32 len, const void *buf, bool force_8bit = false, u32 delay_ns = 0)
{
    nand_instruction in{};
    in.kind = NAND_OP_DATA_OUT_INSTR;
    in.ctx.data.len = len;
    in.ctx.data.buf.out = buf;
    in.ctx.data.force_8bit = force_8bit;
    in.delay_ns = delay_ns;
    return in;
}
nand_instruction op_wait(u32 timeout_ms, u32 delay_ns = 0)
{
    nand_instruction in{};
    in.kind = NAND_OP_WAITRDY_INSTR;
    in.ctx.waitrdy.timeout_ms = timeout_ms;
    in.delay_ns = delay_ns;
    return in;
}

// Needs a selected target: a negative one turns into a huge unsigned number, which
// nand_exec_request rejects with a warning.
int run(raw_nand_chip *chip, const nand_instruction *instrs, u32 n)
{
    const nand_op_request op = {(u32)chip->selected_target, instrs, n};
    return nand_exec_request(chip, &op);
}

bool small_page(raw_nand_chip *chip) { return nand_page_size(chip) <= 512; }

// Low byte first: page 0x12345 gives 45 23, then 01 when the chip takes three row cycles. Returns
// the number of bytes written.
int fill_row(raw_nand_chip *chip, u8 *addrs, u32 page)
{
    addrs[0] = (u8)page;
    addrs[1] = (u8)(page >> 8);
    if (chip->chip_options & NAND_OPT_ROW3) {
        addrs[2] = (u8)(page >> 16);
        return 3;
    }
    return 2;
}

// The read-pointer command of small-page chips for a column.
u8 small_page_pointer(raw_nand_chip *chip, u32 column)
{
    // Small pages send one column byte, so the command picks the area. On an 8-bit chip with
    // 512-byte pages, column 300 uses READ1 with address byte 44, and column 520 uses READOOB with
    // address byte 8. A 16-bit chip addresses words, so column 300 fits READ0 as 150.
    if (column >= nand_page_size(chip))
        return NAND_CMD_READOOB;
    if (column >= 256 && !(chip->chip_options & NAND_OPT_BUS16))
        return NAND_CMD_READ1;
    return NAND_CMD_READ0;
}

int exec_read_page(raw_nand_chip *chip, u32 page, u32 column, void *buf, u32 len)
{
    const nand_sdr_timings &t = sdr(chip);
    // Room for two column bytes and three row bytes, the longest address.
    u8 addrs[5];
    int n = nand_fill_column_bytes(chip, addrs, column);
    if (n < 0)
        return n;
    n += fill_row(chip, addrs + n, page);
    nand_instruction in[5];
    u32 k = 0;
    // Small pages start loading after the address, so tWB follows it; larger ones need the
    // READSTART cycle, and the delay moves there.
    if (small_page(chip)) {
        in[k++] = op_cmd(small_page_pointer(chip, column));
        in[k++] = op_addr((u32)n, addrs, ps_to_ns(t.tWB_max));
    } else {
        in[k++] = op_cmd(NAND_CMD_READ0);
        in[k++] = op_addr((u32)n, addrs);
        in[k++] = op_cmd(NAND_CMD_READSTART, ps_to_ns(t.tWB_max));
    }
    in[k++] = op_wait(ps_to_ms(t.tR_max), ps_to_ns(t.tRR_min));
    if (len)
        in[k++] = op_in(len, buf);
    return run(chip, in, k);
}

// With prog false the page is left open for more data and nand_prog_page_end_op has to finish it.
// With prog true it also programs, waits and returns the raw status byte, so a positive result is
// not an error here; the caller tests the fail bit.
int program_sequence(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len, bool prog)
{
    const nand_sdr_timings &t = sdr(chip);
    u8 addrs[5];
    int n = nand_fill_column_bytes(chip, addrs, column);
    if (n < 0)
        return n;
    n += fill_row(chip, addrs + n, page);
    nand_instruction in[6];
    u32 k = 0;
    // The program command has no area of its own on small pages, so the read-pointer command comes
    // first to choose it.
    if (small_page(chip))
        in[k++] = op_cmd(small_page_pointer(chip, column));
    in[k++] = op_cmd(NAND_CMD_SEQIN);
    in[k++] = op_addr((u32)n, addrs, ps_to_ns(t.tADL_min));
    if (len)
        in[k++] = op_out(len, buf);
    if (prog) {
        in[k++] = op_cmd(NAND_CMD_PAGEPROG, ps_to_ns(t.tWB_max));
        in[k++] = op_wait(ps_to_ms(t.tPROG_max));
    }
    int ret = run(chip, in, k);
    if (ret || !prog)
        return ret;
    u8 status;
    ret = nand_status_op(chip, &status);
    return ret ? ret : status;
}

} // namespace

// The single gate to the controller for real execution; the target is checked here so that drivers
// get one within range.
int nand_exec_request(raw_nand_chip *chip, const nand_op_request *op)
{
    if (!nand_has_exec_op(chip))
        return -ENOTSUPP;
    if (WARN_ON(op->target >= chip->gen.memorg.target_count))
        return -EINVAL;
    return chip->controller->ops->exec_op(chip, op, false);
}

int nand_check_request(raw_nand_chip *chip, const nand_op_request *op)
{
    // Legacy controllers have nothing to ask, so every request passes.
    if (!nand_has_exec_op(chip))
        return 0;
    return chip->controller->ops->exec_op(chip, op, true);
}

// Cuts the request into slices and hands each to the pattern that covers most of it. Slices run as
// soon as they are cut, so an error may come after earlier ones went out on the bus. With
// check_only the same cuts are made and nothing runs, which shows beforehand whether the whole
// request can be served.
int nand_op_parser_exec_op(raw_nand_chip *chip, const nand_op_pattern_set *set, const nand_op_request *op,
                           bool check_only)
{
    parser_cursor cur = {0, 0};
    while (cur.instr < op->ninstrs) {
        nand_op_slice best{};
        bool found = false;
        u32 pat = 0;
        for (u32 p = 0; p < set->npatterns; p++) {
            nand_op_slice cand;
            if (!match_pattern(set->patterns[p], op, cur, &cand))
                continue;
            // More instructions win, then the longer reach into the last one. On a full tie the
            // pattern listed first stays.
            if (!found || cand.ninstrs > best.ninstrs ||
                (cand.ninstrs == best.ninstrs && slice_reach(cand) > slice_reach(best))) {
                best = cand;
                found = true;
                pat = p;
            }
        }
        if (!found)
            return -ENOTSUPP;
        if (!check_only) {
            const int ret = set->patterns[pat].run(chip, &best);
            if (ret)
                return ret;
        }
        // After a cut the cursor stays on the split instruction. A slice of command, address and
        // 512 of 2048 bytes, starting at instruction 0, moves it to instruction 2 with start 512,
        // so the next pattern must be able to begin with data.
        if (best.last_end_offset) {
            cur.instr += best.ninstrs - 1;
            cur.start = best.last_end_offset;
        } else {
            cur.instr += best.ninstrs;
            cur.start = 0;
        }
    }
    return 0;
}

u32 nand_subop_get_addr_start_off(const nand_op_slice *s, u32 i)
{
    return slice_index_ok(s, i, true) ? slice_start(s, i) : 0;
}
// Gives the cycles belonging to this slice alone: five address cycles cut at 3 count 3 in the
// first slice and 2 in the next.
u32 nand_subop_get_num_addr_cyc(const nand_op_slice *s, u32 i)
{
    return slice_index_ok(s, i, true) ? slice_end(s, i) - slice_start(s, i) : 0;
}
u32 nand_subop_get_data_start_off(const nand_op_slice *s, u32 i)
{
    return slice_index_ok(s, i, false) ? slice_start(s, i) : 0;
}
// A slice running from 512 to 1024 of one transfer gives 512, to be used with the start offset
// above.
u32 nand_subop_get_data_len(const nand_op_slice *s, u32 i)
{
    return slice_index_ok(s, i, false) ? slice_end(s, i) - slice_start(s, i) : 0;
}

// Writes one column byte for small pages and two for larger ones, and returns how many. With
// 2048-byte pages, column 2048 gives 00 08 on an 8-bit chip; on a 16-bit one it is halved to 1024
// and gives 00 04. An odd column cannot be expressed in words and is refused.
int nand_fill_column_bytes(raw_nand_chip *chip, u8 *addrs, u32 column)
{
    const u32 ps = nand_page_size(chip);
    if (column > ps + nand_oob_size(chip))
        return -EINVAL;
    // The OOB of small pages is chosen by the pointer command, so its column counts from the start
    // of the OOB.
    if (ps <= 512 && column >= ps)
        column -= ps;
    if (chip->chip_options & NAND_OPT_BUS16) {
        if (WARN_ON(column & 1))
            return -EINVAL;
        column >>= 1;
    }
    addrs[0] = (u8)column;
    if (ps <= 512)
        return 1;
    addrs[1] = (u8)(column >> 8);
    return 2;
}

// The column may run on into the OOB. A zero length only loads the page, leaving the data to later
// calls such as nand_read_data_op.
int nand_read_page_op(raw_nand_chip *chip, u32 page, u32 column, void *buf, u32 len)
{
    if ((len && !buf) || column + len > nand_page_size(chip) + nand_oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return exec_read_page(chip, page, column, buf, len);
    chip->legacy.command_fn(chip, NAND_CMD_READ0, (int)column, (int)page);
    if (len)
        chip->legacy.buf_in(chip, static_cast<u8 *>(buf), (int)len);
    return 0;
}

// With no length the page is opened but not read, as read_ext_ecc does before moving the column.
// The data instruction is always built and is left out by passing 3 instead of 4.
int nand_read_param_page_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        nand_instruction in[4] = {op_cmd(NAND_CMD_PARAM), op_addr(1, &addr, ps_to_ns(t.tWB_max)),
                                  op_wait(ps_to_ms(t.tR_max), ps_to_ns(t.tRR_min)), op_in(len, buf, true)};
        return run(chip, in, len ? 4 : 3);
    }
    chip->legacy.command_fn(chip, NAND_CMD_PARAM, addr, -1);
    for (u32 i = 0; i < len; i++)
        static_cast<u8 *>(buf)[i] = chip->legacy.byte_in(chip);
    return 0;
}

// Moves the output position within the page already loaded, without loading it again. Small-page
// chips have no such command and get -ENOTSUPP.
int nand_change_read_column_op(raw_nand_chip *chip, u32 column, void *buf, u32 len, bool force_8bit)
{
    if ((len && !buf) || column + len > nand_page_size(chip) + nand_oob_size(chip))
        return -EINVAL;
    if (small_page(chip))
        return -ENOTSUPP;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        u8 addrs[2];
        const int n = nand_fill_column_bytes(chip, addrs, column);
        if (n < 0)
            return n;
        nand_instruction in[4] = {op_cmd(NAND_CMD_RNDOUT), op_addr((u32)n, addrs),
                                  op_cmd(NAND_CMD_RNDOUTSTART, ps_to_ns(t.tCCS_min)), op_in(len, buf, force_8bit)};
        return run(chip, in, len ? 4 : 3);
    }
    chip->legacy.command_fn(chip, NAND_CMD_RNDOUT, (int)column, -1);
    if (len)
        chip->legacy.buf_in(chip, static_cast<u8 *>(buf), (int)len);
    return 0;
}

int nand_read_oob_op(raw_nand_chip *chip, u32 page, u32 offset, void *buf, u32 len)
{
    if ((len && !buf) || offset + len > nand_oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return nand_read_page_op(chip, page, nand_page_size(chip) + offset, buf, len);
    chip->legacy.command_fn(chip, NAND_CMD_READOOB, (int)offset, (int)page);
    if (len)
        chip->legacy.buf_in(chip, static_cast<u8 *>(buf), (int)len);
    return 0;
}

int nand_prog_page_begin_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len)
{
    if ((len && !buf) || column + len > nand_page_size(chip) + nand_oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return program_sequence(chip, page, column, buf, len, false);
    chip->legacy.command_fn(chip, NAND_CMD_SEQIN, (int)column, (int)page);
    if (buf)
        chip->legacy.buf_out(chip, static_cast<const u8 *>(buf), (int)len);
    return 0;
}

// Finishes what nand_prog_page_begin_op started. Both branches end with a status byte, and its
// fail bit becomes -EIO.
int nand_prog_page_end_op(raw_nand_chip *chip)
{
    u8 status;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        nand_instruction in[2] = {op_cmd(NAND_CMD_PAGEPROG, ps_to_ns(t.tWB_max)), op_wait(ps_to_ms(t.tPROG_max))};
        int ret = run(chip, in, 2);
        if (ret)
            return ret;
        ret = nand_status_op(chip, &status);
        if (ret)
            return ret;
    } else {
        chip->legacy.command_fn(chip, NAND_CMD_PAGEPROG, -1, -1);
        const int r = chip->legacy.wait_status(chip);
        if (r < 0)
            return r;
        status = (u8)r;
    }
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// Does begin, data and end in one request, so it insists on having data. status holds either a
// negative error or the chip's status byte.
int nand_prog_page_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len)
{
    if (!len || !buf || column + len > nand_page_size(chip) + nand_oob_size(chip))
        return -EINVAL;
    int status;
    if (nand_has_exec_op(chip)) {
        status = program_sequence(chip, page, column, buf, len, true);
        if (status < 0)
            return status;
    } else {
        chip->legacy.command_fn(chip, NAND_CMD_SEQIN, (int)column, (int)page);
        chip->legacy.buf_out(chip, static_cast<const u8 *>(buf), (int)len);
        chip->legacy.command_fn(chip, NAND_CMD_PAGEPROG, -1, -1);
        status = chip->legacy.wait_status(chip);
        if (status < 0)
            return status;
    }
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_change_write_column_op(raw_nand_chip *chip, u32 column, const void *buf, u32 len, bool force_8bit)
{
    if ((len && !buf) || column + len > nand_page_size(chip) + nand_oob_size(chip))
        return -EINVAL;
    if (small_page(chip))
        return -ENOTSUPP;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        u8 addrs[2];
        const int n = nand_fill_column_bytes(chip, addrs, column);
        if (n < 0)
            return n;
        nand_instruction in[3] = {op_cmd(NAND_CMD_RNDIN), op_addr((u32)n, addrs, ps_to_ns(t.tCCS_min)),
                                  op_out(len, buf, force_8bit)};
        return run(chip, in, len ? 3 : 2);
    }
    chip->legacy.command_fn(chip, NAND_CMD_RNDIN, (int)column, -1);
    if (len)
        chip->legacy.buf_out(chip, static_cast<const u8 *>(buf), (int)len);
    return 0;
}

// The ID is read as single bytes on both paths, also on 16-bit chips. The address chooses the
// answer: nand_onfi_probe uses 0x20 for the signature, the Micron probe 0 for the ID bytes.
int nand_readid_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        nand_instruction in[3] = {op_cmd(NAND_CMD_READID), op_addr(1, &addr, ps_to_ns(t.tADL_min)),
                                  op_in(len, buf, true)};
        return run(chip, in, len ? 3 : 2);
    }
    chip->legacy.command_fn(chip, NAND_CMD_READID, addr, -1);
    for (u32 i = 0; i < len; i++)
        static_cast<u8 *>(buf)[i] = chip->legacy.byte_in(chip);
    return 0;
}

// A null status sends the command alone and leaves the chip answering with its status, which
// nand_soft_waitrdy uses to poll by plain data reads.
int nand_status_op(raw_nand_chip *chip, u8 *status)
{
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        nand_instruction in[2] = {op_cmd(NAND_CMD_STATUS, ps_to_ns(t.tADL_min)), op_in(1, status, true)};
        return run(chip, in, status ? 2 : 1);
    }
    chip->legacy.command_fn(chip, NAND_CMD_STATUS, -1, -1);
    if (status)
        *status = chip->legacy.byte_in(chip);
    return 0;
}

// READ0 without an address puts the chip back to outputting page data, with no new load.
int nand_exit_status_op(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip)) {
        nand_instruction in = op_cmd(NAND_CMD_READ0);
        return run(chip, &in, 1);
    }
    chip->legacy.command_fn(chip, NAND_CMD_READ0, -1, -1);
    return 0;
}

// Turns the block into its first page: with block_bits 17 and page_bits 11, block 5 starts at page
// 320. The address has row bytes only, as an erase needs no column.
int nand_erase_op(raw_nand_chip *chip, u32 block)
{
    const u32 page = block << (chip->block_bits - chip->page_bits);
    u8 status;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        u8 addrs[3];
        const int n = fill_row(chip, addrs, page);
        nand_instruction in[4] = {op_cmd(NAND_CMD_ERASE1), op_addr((u32)n, addrs),
                                  op_cmd(NAND_CMD_ERASE2, ps_to_ns(t.tWB_max)), op_wait(ps_to_ms(t.tBERS_max))};
        int ret = run(chip, in, 4);
        if (ret)
            return ret;
        ret = nand_status_op(chip, &status);
        if (ret)
            return ret;
    } else {
        chip->legacy.command_fn(chip, NAND_CMD_ERASE1, -1, (int)page);
        chip->legacy.command_fn(chip, NAND_CMD_ERASE2, -1, -1);
        const int r = chip->legacy.wait_status(chip);
        if (r < 0)
            return r;
        status = (u8)r;
    }
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_reset_op(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        nand_instruction in[2] = {op_cmd(NAND_CMD_RESET, ps_to_ns(t.tWB_max)), op_wait(ps_to_ms(t.tRST_max))};
        return run(chip, in, 2);
    }
    chip->legacy.command_fn(chip, NAND_CMD_RESET, -1, -1);
    return 0;
}

// Continues from the chip's present output position, so a command must have set one up. check_only
// just asks whether the controller could do the read, and a legacy controller always says yes.
int nand_read_data_op(raw_nand_chip *chip, void *buf, u32 len, bool force_8bit, bool check_only)
{
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        nand_instruction in = op_in(len, buf, force_8bit);
        const nand_op_request op = {(u32)(chip->selected_target < 0 ? 0 : chip->selected_target), &in, 1};
        return check_only ? nand_check_request(chip, &op) : nand_exec_request(chip, &op);
    }
    if (check_only)
        return 0;
    if (force_8bit) {
        for (u32 i = 0; i < len; i++)
            static_cast<u8 *>(buf)[i] = chip->legacy.byte_in(chip);
    } else {
        chip->legacy.buf_in(chip, static_cast<u8 *>(buf), (int)len);
    }
    return 0;
}

int nand_write_data_op(raw_nand_chip *chip, const void *buf, u32 len, bool force_8bit)
{
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        nand_instruction in = op_out(len, buf, force_8bit);
        return run(chip, &in, 1);
    }
    if (force_8bit) {
        for (u32 i = 0; i < len; i++)
            chip->legacy.byte_out(chip, static_cast<const u8 *>(buf)[i]);
    } else {
        chip->legacy.buf_out(chip, static_cast<const u8 *>(buf), (int)len);
    }
    return 0;
}

// Both the chip's general support and the bit for this address are required. A legacy hook, if
// set, is used even when the controller has exec_op.
int nand_chip_get_feature(raw_nand_chip *chip, int addr, u8 *params)
{
    if (!chip->supports_features || !nand_feature_bit(chip->get_feature_map, addr))
        return -ENOTSUPP;
    if (chip->legacy.get_feature)
        return chip->legacy.get_feature(chip, addr, params);
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        const u8 a = (u8)addr;
        nand_instruction in[4] = {op_cmd(NAND_CMD_GET_FEATURES), op_addr(1, &a, ps_to_ns(t.tWB_max)),
                                  op_wait(ps_to_ms(t.tFEAT_max), ps_to_ns(t.tRR_min)),
                                  op_in(ONFI_SUBFEATURE_PARAM_LEN, params, true)};
        return run(chip, in, 4);
    }
    chip->legacy.command_fn(chip, NAND_CMD_GET_FEATURES, addr, -1);
    for (int i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; i++)
        params[i] = chip->legacy.byte_in(chip);
    return 0;
}

// Same gate as for reading, with its own map. The legacy path turns the chip's fail bit into -EIO.
int nand_chip_set_feature(raw_nand_chip *chip, int addr, u8 *params)
{
    if (!chip->supports_features || !nand_feature_bit(chip->set_feature_map, addr))
        return -ENOTSUPP;
    if (chip->legacy.set_feature)
        return chip->legacy.set_feature(chip, addr, params);
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timings &t = sdr(chip);
        const u8 a = (u8)addr;
        nand_instruction in[4] = {op_cmd(NAND_CMD_SET_FEATURES), op_addr(1, &a, ps_to_ns(t.tADL_min)),
                                  op_out(ONFI_SUBFEATURE_PARAM_LEN, params, true, ps_to_ns(t.tWB_max)),
                                  op_wait(ps_to_ms(t.tFEAT_max))};
        return run(chip, in, 4);
    }
    chip->legacy.command_fn(chip, NAND_CMD_SET_FEATURES, addr, -1);
    for (int i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; i++)
        chip->legacy.byte_out(chip, params[i]);
    const int r = chip->legacy.wait_status(chip);
    if (r < 0)
        return r;
    return (r & NAND_STATUS_FAIL) ? -EIO : 0;
}

// For exec_op controllers without a ready line: one status command, then repeated one-byte reads
// until the ready bit shows or time is up.
int nand_soft_waitrdy(raw_nand_chip *chip, unsigned long timeout_ms)
{
    if (!nand_has_exec_op(chip))
        return -ENOTSUPP;
    // Picoseconds rounded up to microseconds: 100000 ps waits 1 us, so the first status is not
    // read before the chip has gone busy.
    udelay((sdr(chip).tWB_max + 999999) / 1000000);
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    // The current tick is already partly spent; the extra one keeps the wait from falling short of
    // timeout_ms.
    const u32 deadline = jiffies + (u32)msecs_to_jiffies((unsigned)timeout_ms) + 1;
    u8 status = 0;
    bool ready = false;
    do {
        ret = nand_read_data_op(chip, &status, 1, true, false);
        if (ret)
            break;
        if (status & NAND_STATUS_READY) {
            ready = true;
            break;
        }
        udelay(10);
    } while (!time_after(jiffies, deadline));
    // Runs after errors and timeouts too, as the chip would otherwise go on answering data reads
    // with its status. Its own result does not change the return value.
    const int exit = nand_exit_status_op(chip);
    if (ret)
        return ret;
    (void)exit;
    return ready ? 0 : -ETIMEDOUT;
}

// Returns nothing, so with exec_op a failed wait shows only as a warning. Legacy chips without a
// ready line get a fixed delay.
void nand_wait_ready_after_read(raw_nand_chip *chip)
{
    if (nand_has_exec_op(chip)) {
        nand_instruction in = op_wait(ps_to_ms(sdr(chip).tR_max));
        if (run(chip, &in, 1))
            pr_warn("nand: device is not ready after a read\n");
        return;
    }
    if (chip->legacy.ready_line)
        nand_wait_ready(chip);
    else
        udelay((unsigned long)chip->legacy.command_delay_us);
}

// Polls the line and gives up the CPU between looks. Reading the line may sleep, so this must not
// be called from atomic context.
int nand_gpio_waitrdy(raw_nand_chip *, gpio_desc *line, unsigned long timeout_ms)
{
    const u32 deadline = jiffies + (u32)msecs_to_jiffies((u32)timeout_ms);
    do {
        if (gpiod_get_value_cansleep(line))
            return 0;
        cond_resched();
    } while (time_before(jiffies, deadline));
    // One last look: the task may have been off the CPU past the deadline while the line became
    // ready.
    return gpiod_get_value_cansleep(line) ? 0 : -ETIMEDOUT;
}
