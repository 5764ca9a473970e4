// A simulated raw NAND chip: the opcodes of the core's basic operations
// over an array of pages with OOB held in memory the owner provides, up to
// two targets, ONFI or JEDEC parameter pages, features (timing mode at 1,
// read-retry mode at 0x89, the others kept as set), fault switches, and the
// makers' private parts: Hynix retry registers and OTP, Micron on-die ECC,
// the Toshiba BENAND status command. Freestanding, so the test
// image and the host tests drive the same model; a controller front end
// (exec_op over the operation parser, or the legacy cmd_ctrl hooks) comes
// with it.
#pragma once
#include <morvu/mtd/rawnand.h>
#include <morvu/string.h>

namespace nandsim {

constexpr int max_targets = 2;
constexpr u8 feature_retry = 0x89;

struct geometry {
    u32 page_size = 2048;
    u32 oob_size = 64;
    u32 pages_per_block = 64;
    u32 blocks = 64; // per target
    bool bus16 = false;
    int targets = 1;
    u8 id[max_targets][8] = {{0x2c, 0xda, 0x90, 0x95, 0x06, 0x2c, 0xda, 0x90}, {0x2c, 0xda, 0x90, 0x95, 0x06, 0x2c, 0xda, 0x90}};
    int max_timing_mode = 5; // highest mode the chip acknowledges
    bool features = false;
    int retry_modes = 0;
};

struct model {
    geometry g;
    u8 *mem[max_targets] = {}; // pages * (page + OOB), owner's memory
    u8 *prog_count[max_targets] = {};
    u8 *param = nullptr; // parameter bytes after 0xEC (all copies, then an extended page)
    u32 param_len = 0;
    bool onfi = false, jedec = false;

    // Fault switches.
    u32 flip_page = ~0u;        // page (of target 0) whose reads come with flips
    u32 flip_bits[8] = {};      // bit positions in the page + OOB image
    int flip_count = 0;
    int flip_unless_retry = -1; // the flips vanish in this retry mode
    int fail_program_nth = 0, fail_erase_nth = 0;
    // A power cut: the cut_after-th page program from now (1-based) lands
    // half-way, half the bits it clears still set in every byte of the
    // page and its spare area alike, and later programs and erases are
    // lost while reporting success.
    int cut_after = 0;
    bool power_off = false;
    // Programs that carried main-area bytes, and whether the cut one
    // carried none (an out-of-band write, as a clean marker is).
    int main_programs = 0;
    bool cut_oob_only = false;
    u32 cut_page = ~0u;
    bool write_protected = false;
    int busy_polls = 0;
    bool id_changes = false; // the second ID read answers other bytes

    // State.
    int target = 0;
    u8 cmd = 0, prev_cmd = 0;
    u8 addr[6] = {};
    int naddr = 0;
    u8 reg[4096 + 640];
    u32 reg_len = 0, ptr = 0;
    enum { out_none, out_page, out_id, out_param, out_status, out_feature, out_benand } out = out_none;
    u8 feature_out[4] = {};
    bool load_pending = false;
    bool programming = false;
    u32 prog_col = 0;
    u8 pointer = 0; // small-page read pointer command
    u8 status = NAND_STATUS_READY | NAND_STATUS_WP;
    u8 timing_mode = 0, retry_mode = 0;
    u8 features_in[4] = {};
    int features_got = 0;
    int programs = 0, erases = 0, id_reads = 0;
    // Counters the tests read.
    int page_loads = 0, program_ops = 0, erase_ops = 0;
    u8 last_set_feature[4] = {};
    u8 last_set_feature_addr = 0;
    int set_feature_calls = 0;
    u8 cmd_log[128] = {};
    int cmd_log_len = 0;

    // Maker parts.
    u8 feature_regs[256] = {};  // first parameter byte of the other features
    u8 vendor_regs[256] = {};   // written between 0x36 and 0x16
    u8 vendor_reg = 0;
    const u8 *otp = nullptr;    // read back from page 0x21F while register 0x38 holds 0x52
    u32 otp_len = 0;
    bool otp_fail = false;      // the OTP page reads back erased
    bool ondie_capable = false, ondie_mandatory = false;
    u8 ondie_status = 0;        // status bits a read leaves while on-die ECC is on
    u8 benand[32] = {};         // per-step answers of command 0x7A
    u8 extra_status = 0;

    // Start state over zeroed memory, as the member defaults give it.
    void init(const geometry &geo)
    {
        g = geo;
        flip_page = ~0u;
        flip_unless_retry = -1;
        status = NAND_STATUS_READY | NAND_STATUS_WP;
    }

    u32 pages() const { return g.pages_per_block * g.blocks; }
    u32 stride() const { return g.page_size + g.oob_size; }
    u8 *page_at(int t, u32 page) { return mem[t] + (size_t)page * stride(); }
    bool small() const { return g.page_size <= 512; }
    int row_bytes() const
    {
        u32 n = pages(), bits = 0;
        while ((1u << bits) < n)
            bits++;
        return bits > 16 ? 3 : 2;
    }
    u32 row() const
    {
        const int cols = small() ? 1 : 2;
        u32 r = 0;
        for (int i = 0; i < row_bytes(); i++)
            r |= (u32)addr[cols + i] << (8 * i);
        return r;
    }
    u32 column() const
    {
        u32 c = small() ? addr[0] : (u32)(addr[0] | (addr[1] << 8));
        if (g.bus16)
            c <<= 1;
        if (small()) {
            if (pointer == NAND_CMD_READ1)
                c += 256;
            else if (pointer == NAND_CMD_READOOB)
                c += g.page_size;
        }
        return c;
    }

    void load_page()
    {
        const u32 page = row();
        page_loads++;
        reg_len = stride();
        if (page < pages())
            memcpy(reg, page_at(target, page), reg_len);
        else
            memset(reg, 0xff, reg_len);
        // On-die ECC corrects the flips the raw page still carries.
        if (page == flip_page && target == 0 && retry_mode != flip_unless_retry && !ondie_on())
            for (int i = 0; i < flip_count; i++)
                reg[flip_bits[i] / 8] ^= (u8)(1u << (flip_bits[i] % 8));
        if (page == 0x21F && vendor_regs[0x38] == 0x52 && otp && !otp_fail) {
            memset(reg, 0xff, reg_len);
            memcpy(reg, otp, otp_len < sizeof(reg) ? otp_len : sizeof(reg));
        }
        ptr = column();
        out = out_page;
        load_pending = false;
    }

    bool ondie_on() const { return ondie_mandatory || (feature_regs[0x90] & 0x08); }

    void reset()
    {
        timing_mode = 0;
        retry_mode = 0;
        programming = false;
        out = out_none;
        status = (u8)(NAND_STATUS_READY | (write_protected ? 0 : NAND_STATUS_WP));
    }

    u8 current_status() const
    {
        return (u8)((status & NAND_STATUS_FAIL) | NAND_STATUS_READY | (write_protected ? 0 : NAND_STATUS_WP) |
                    extra_status | (ondie_on() ? ondie_status : 0));
    }

    void command(u8 c)
    {
        prev_cmd = cmd;
        cmd = c;
        if (cmd_log_len < (int)sizeof(cmd_log))
            cmd_log[cmd_log_len++] = c;
        switch (c) {
        case 0x36:
            naddr = 0;
            break;
        case 0x7A:
            out = out_benand;
            ptr = 0;
            break;
        case NAND_CMD_RESET:
            reset();
            break;
        case NAND_CMD_READ0:
        case NAND_CMD_READ1:
        case NAND_CMD_READOOB:
            naddr = 0;
            pointer = c;
            if (out == out_status && c == NAND_CMD_READ0)
                out = out_page; // leaving status mode
            break;
        case NAND_CMD_READSTART:
            load_page();
            break;
        case NAND_CMD_RNDOUT:
        case NAND_CMD_RNDIN:
            naddr = 0;
            break;
        case NAND_CMD_RNDOUTSTART: {
            const u32 col = g.bus16 && out == out_page ? (u32)(addr[0] | (addr[1] << 8)) * 2
                                                       : (u32)(addr[0] | (addr[1] << 8));
            ptr = col;
            if (out == out_status)
                out = out_page; // a column change also leaves status mode
            break;
        }
        case NAND_CMD_SEQIN:
            naddr = 0;
            programming = true;
            memset(reg, 0xff, stride());
            break;
        case NAND_CMD_PAGEPROG:
            program();
            break;
        case NAND_CMD_ERASE1:
            naddr = 0;
            break;
        case NAND_CMD_ERASE2:
            erase();
            break;
        case NAND_CMD_STATUS:
            out = out_status;
            break;
        case NAND_CMD_READID:
        case NAND_CMD_PARAM:
        case NAND_CMD_GET_FEATURES:
        case NAND_CMD_SET_FEATURES:
            naddr = 0;
            features_got = 0;
            break;
        default:
            break;
        }
    }

    void address(u8 a)
    {
        if (naddr < 6)
            addr[naddr] = a;
        naddr++;
        switch (cmd) {
        case NAND_CMD_READID:
            id_reads++;
            out = out_id;
            ptr = 0;
            reg_len = 8;
            if (a == 0x20 && onfi)
                memcpy(reg, "ONFI\0\0\0\0", 8);
            else if (a == 0x40 && jedec)
                memcpy(reg, "JEDEC\0\0\0", 8);
            else if (a == 0) {
                memcpy(reg, g.id[target], 8);
                if (id_changes && id_reads > 1)
                    reg[1] ^= 0x01;
                if ((ondie_capable && ondie_on()) || ondie_mandatory)
                    reg[4] |= 0x80;
            } else
                memset(reg, 0, 8);
            break;
        case NAND_CMD_PARAM:
            out = out_param;
            ptr = 0;
            break;
        case NAND_CMD_GET_FEATURES:
            out = out_feature;
            ptr = 0;
            memset(feature_out, 0, 4);
            feature_out[0] = a == ONFI_FEATURE_ADDR_TIMING_MODE ? timing_mode
                             : a == feature_retry                ? retry_mode
                                                                 : feature_regs[a];
            break;
        case 0x36:
            vendor_reg = a;
            break;
        case NAND_CMD_SEQIN:
            if (naddr == (small() ? 1 : 2) + row_bytes())
                prog_col = column();
            break;
        case NAND_CMD_RNDIN:
            if (naddr == 2)
                prog_col = g.bus16 ? (u32)(addr[0] | (addr[1] << 8)) * 2 : (u32)(addr[0] | (addr[1] << 8));
            break;
        case NAND_CMD_READ0:
        case NAND_CMD_READ1:
        case NAND_CMD_READOOB:
            if (small() && naddr == 1 + row_bytes())
                load_pending = true;
            break;
        default:
            break;
        }
    }

    void settle()
    {
        if (load_pending)
            load_page();
    }

    void read(u8 *buf, u32 len)
    {
        settle();
        for (u32 i = 0; i < len; i++) {
            switch (out) {
            case out_status:
                // A busy chip answers its status without the ready bit.
                if (busy_polls > 0) {
                    busy_polls--;
                    buf[i] = (u8)(current_status() & ~NAND_STATUS_READY);
                } else {
                    buf[i] = current_status();
                }
                break;
            case out_id:
                buf[i] = reg[ptr++ % 8];
                break;
            case out_param:
                buf[i] = ptr < param_len ? param[ptr] : 0;
                ptr++;
                break;
            case out_feature:
                buf[i] = feature_out[ptr++ % 4];
                break;
            case out_benand:
                buf[i] = benand[ptr++ % sizeof(benand)];
                break;
            case out_page:
                buf[i] = ptr < reg_len ? reg[ptr] : 0xff;
                ptr++;
                break;
            default:
                buf[i] = 0;
                break;
            }
        }
    }

    void write(const u8 *buf, u32 len)
    {
        if (cmd == NAND_CMD_SET_FEATURES) {
            for (u32 i = 0; i < len && features_got < 4; i++)
                features_in[features_got++] = buf[i];
            if (features_got == 4)
                set_feature();
            return;
        }
        if (cmd == 0x36) {
            if (len)
                vendor_regs[vendor_reg] = buf[0];
            return;
        }
        if (!programming)
            return;
        for (u32 i = 0; i < len; i++) {
            if (prog_col < stride())
                reg[prog_col] = buf[i];
            prog_col++;
        }
    }

    void set_feature()
    {
        set_feature_calls++;
        last_set_feature_addr = addr[0];
        memcpy(last_set_feature, features_in, 4);
        if (addr[0] == ONFI_FEATURE_ADDR_TIMING_MODE)
            timing_mode = features_in[0] <= g.max_timing_mode ? features_in[0] : 0;
        else if (addr[0] == feature_retry)
            retry_mode = features_in[0];
        else
            feature_regs[addr[0]] = features_in[0];
    }

    void program()
    {
        programming = false;
        program_ops++;
        const u32 page = row();
        status = (u8)(status & ~NAND_STATUS_FAIL);
        if (write_protected || page >= pages() || ++programs == fail_program_nth ||
            prog_count[target][page] >= 4) {
            status |= NAND_STATUS_FAIL;
            return;
        }
        if (power_off)
            return;
        bool main_empty = true;
        for (u32 i = 0; i < g.page_size && main_empty; i++)
            main_empty = reg[i] == 0xff;
        u8 torn = 0;
        if (cut_after && !--cut_after) {
            power_off = true;
            cut_oob_only = main_empty;
            cut_page = page;
            torn = 0x55;
        }
        if (!main_empty)
            main_programs++;
        prog_count[target][page]++;
        u8 *dst = page_at(target, page);
        for (u32 i = 0; i < stride(); i++)
            dst[i] &= (u8)(reg[i] | torn);
    }

    void erase()
    {
        erase_ops++;
        u32 r = (u32)(addr[0] | (addr[1] << 8));
        if (row_bytes() == 3)
            r |= (u32)addr[2] << 16;
        status = (u8)(status & ~NAND_STATUS_FAIL);
        const u32 block = r / g.pages_per_block;
        if (write_protected || block >= g.blocks || ++erases == fail_erase_nth) {
            status |= NAND_STATUS_FAIL;
            return;
        }
        if (power_off)
            return;
        memset(page_at(target, block * g.pages_per_block), 0xff, (size_t)stride() * g.pages_per_block);
        memset(prog_count[target] + block * g.pages_per_block, 0, g.pages_per_block);
    }

    bool ready()
    {
        if (busy_polls > 0) {
            busy_polls--;
            return false;
        }
        settle();
        return true;
    }

    // Factory marker: the first OOB byte (or byte 5 on small pages) of the
    // first page cleared.
    void factory_bad(int t, u32 block)
    {
        u8 *p = page_at(t, block * g.pages_per_block);
        p[g.page_size + ((g.page_size > 512 || g.bus16) ? 0 : 5)] = 0x00;
    }
};

// The exec_op front end: the parser over single-instruction patterns and
// the shapes a simple controller issues in one go.
constexpr nand_op_pattern_step steps_read[] = {
    {NAND_OP_CMD_INSTR, false, 0},       {NAND_OP_ADDR_INSTR, true, 5},         {NAND_OP_CMD_INSTR, true, 0},
    {NAND_OP_WAITRDY_INSTR, true, 0},    {NAND_OP_DATA_IN_INSTR, true, 4096},
};
constexpr nand_op_pattern_step steps_write[] = {
    {NAND_OP_CMD_INSTR, false, 0},       {NAND_OP_ADDR_INSTR, true, 5},         {NAND_OP_DATA_OUT_INSTR, true, 4096},
    {NAND_OP_CMD_INSTR, true, 0},        {NAND_OP_WAITRDY_INSTR, true, 0},
};
constexpr nand_op_pattern_step step_cmd[] = {{NAND_OP_CMD_INSTR, false, 0}};
constexpr nand_op_pattern_step step_addr[] = {{NAND_OP_ADDR_INSTR, false, 5}};
constexpr nand_op_pattern_step step_in[] = {{NAND_OP_DATA_IN_INSTR, false, 4096}};
constexpr nand_op_pattern_step step_out[] = {{NAND_OP_DATA_OUT_INSTR, false, 4096}};
constexpr nand_op_pattern_step step_wait[] = {{NAND_OP_WAITRDY_INSTR, false, 0}};

inline model *model_of(raw_nand_chip *chip) { return static_cast<model *>(chip->controller_data); }

inline int run_slice(raw_nand_chip *chip, const nand_op_slice *s)
{
    model *sim = model_of(chip);
    sim->target = (int)s->target;
    for (u32 i = 0; i < s->ninstrs; i++) {
        const nand_instruction &in = s->instrs[i];
        switch (in.kind) {
        case NAND_OP_CMD_INSTR:
            sim->command(in.ctx.cmd.opcode);
            break;
        case NAND_OP_ADDR_INSTR: {
            const u32 start = nand_subop_get_addr_start_off(s, i), n = nand_subop_get_num_addr_cyc(s, i);
            for (u32 k = 0; k < n; k++)
                sim->address(in.ctx.addr.addrs[start + k]);
            break;
        }
        case NAND_OP_DATA_IN_INSTR:
            sim->read(static_cast<u8 *>(in.ctx.data.buf.in) + nand_subop_get_data_start_off(s, i),
                      nand_subop_get_data_len(s, i));
            break;
        case NAND_OP_DATA_OUT_INSTR:
            sim->write(static_cast<const u8 *>(in.ctx.data.buf.out) + nand_subop_get_data_start_off(s, i),
                       nand_subop_get_data_len(s, i));
            break;
        case NAND_OP_WAITRDY_INSTR: {
            int tries = 100;
            while (!sim->ready())
                if (!--tries)
                    return -ETIMEDOUT;
            break;
        }
        default:
            return -EINVAL;
        }
    }
    return 0;
}

constexpr nand_op_pattern patterns[] = {
    {steps_read, 5, run_slice}, {steps_write, 5, run_slice}, {step_cmd, 1, run_slice}, {step_addr, 1, run_slice},
    {step_in, 1, run_slice},    {step_out, 1, run_slice},    {step_wait, 1, run_slice},
};
constexpr nand_op_pattern_set pattern_set = {patterns, 7};

inline int exec_op(raw_nand_chip *chip, const nand_op_request *op, bool check_only)
{
    return nand_op_parser_exec_op(chip, &pattern_set, op, check_only);
}

// The highest timing mode the controller accepts; checks only record.
inline int controller_max_mode = 5;
inline int setup_interface(raw_nand_chip *, int, const nand_interface_setting *conf)
{
    return (int)conf->timing_mode <= controller_max_mode ? 0 : -ENOTSUPP;
}

inline int select_retry(raw_nand_chip *chip, int mode)
{
    u8 p[4] = {(u8)mode, 0, 0, 0};
    model *sim = model_of(chip);
    sim->command(NAND_CMD_SET_FEATURES);
    sim->address(feature_retry);
    sim->write(p, 4);
    return 0;
}

constexpr nand_controller_ops exec_ops = {nullptr, nullptr, exec_op, setup_interface};

// The legacy front end: bytes on the bus through cmd_ctrl and the data hooks.
inline void legacy_cmd_ctrl(raw_nand_chip *chip, int value, unsigned ctrl)
{
    if (value == NAND_CMD_NONE)
        return;
    if (ctrl & NAND_CLE)
        model_of(chip)->command((u8)value);
    else if (ctrl & NAND_ALE)
        model_of(chip)->address((u8)value);
}
inline u8 legacy_byte_in(raw_nand_chip *chip)
{
    u8 b;
    model_of(chip)->read(&b, 1);
    return b;
}
inline void legacy_byte_out(raw_nand_chip *chip, u8 b) { model_of(chip)->write(&b, 1); }
inline void legacy_buf_in(raw_nand_chip *chip, u8 *buf, int len) { model_of(chip)->read(buf, (u32)len); }
inline void legacy_buf_out(raw_nand_chip *chip, const u8 *buf, int len) { model_of(chip)->write(buf, (u32)len); }
inline int legacy_ready(raw_nand_chip *chip) { return model_of(chip)->ready(); }
inline void legacy_select(raw_nand_chip *chip, int target)
{
    if (target >= 0)
        model_of(chip)->target = target;
}

inline void use_legacy(raw_nand_chip *chip)
{
    chip->legacy.cmd_ctrl = legacy_cmd_ctrl;
    chip->legacy.byte_in = legacy_byte_in;
    chip->legacy.byte_out = legacy_byte_out;
    chip->legacy.buf_in = legacy_buf_in;
    chip->legacy.buf_out = legacy_buf_out;
    chip->legacy.ready_line = legacy_ready;
    chip->legacy.chip_select = legacy_select;
}

// ONFI page helpers for fixtures: little-endian fields and the CRC.
inline void put16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
inline void put32(u8 *p, u32 v)
{
    put16(p, (u16)v);
    put16(p + 2, (u16)(v >> 16));
}
inline void seal_onfi(u8 *p) { put16(p + 254, nand_param_crc16(0x4F4E, p, 254)); }
inline void seal_jedec(u8 *p) { put16(p + 510, nand_param_crc16(0x4F4E, p, 510)); }

// An ONFI 2.3 page of the model's geometry.
inline void make_onfi_page(const model &sim, u8 *p, u16 timing_modes, u8 ecc_bits)
{
    memset(p, 0, 256);
    memcpy(p, "ONFI", 4);
    put16(p + 4, 1 << 5);
    put16(p + 6, sim.g.bus16 ? 1 : 0);
    put16(p + 8, sim.g.features ? 1 << 2 : 0);
    p[14] = 3;
    memcpy(p + 32, "MICRON      ", 12);
    memcpy(p + 44, "MT29F2G08ABAEA      ", 20);
    put32(p + 80, sim.g.page_size);
    put16(p + 84, (u16)sim.g.oob_size);
    put32(p + 92, sim.g.pages_per_block);
    put32(p + 96, sim.g.blocks);
    p[100] = 1;
    p[102] = 1;
    p[112] = ecc_bits;
    p[166 + 14] = (u8)sim.g.retry_modes;
    put16(p + 129, timing_modes);
    put16(p + 133, 600);
    put16(p + 135, 3000);
    put16(p + 137, 25);
    put16(p + 139, 500);
    seal_onfi(p);
}

} // namespace nandsim
