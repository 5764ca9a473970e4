// Toshiba NAND: the OOB and ECC needs of 24 nm SLC chips from the ID, the
// BENAND chips whose ECC runs inside the chip and reports per step through
// a private status command, and timings of three parts.
#include "nand_maker.h"
#include <morvu/string.h>

namespace {

constexpr u8 cmd_benand_status = 0x7A;

void set_req(raw_nand_chip *chip, u32 strength, u32 step)
{
    chip->gen.ecc.requirements.strength = strength;
    chip->gen.ecc.requirements.step_size = step;
}

void toshiba_nand_detect(raw_nand_chip *chip)
{
    nand_decode_ext_id(chip);
    const u8 *id = chip->chip_id;
    if (chip->id_length < 6 || !nand_maker_is_slc(chip))
        return;
    if ((id[5] & 7) == 6 && !(id[4] & 0x80)) {
        const u32 oob = 32 * nand_page_size(chip) / 512;
        chip->gen.memorg.oob_size = nand_to_mtd(chip)->oobsize = oob;
    }
    switch (id[5] & 7) {
    case 4:
        set_req(chip, 1, 512);
        break;
    case 5:
        set_req(chip, 4, 512);
        break;
    case 6:
        set_req(chip, 8, 512);
        break;
    default:
        pr_warn("nand: Could not get ECC info\n");
        break;
    }
}

// Picoseconds to nanoseconds, a remainder counting as one more.
u32 ps_to_ns_up(u64 ps) { return (u32)((ps + 999) / 1000); }

int benand_status_by_op(raw_nand_chip *chip, u8 *steps, u32 n)
{
    if (!nand_has_exec_op(chip))
        return -ENOTSUPP;
    const u32 delay = chip->active_interface ? ps_to_ns_up(chip->active_interface->sdr.tADL_min) : 0;
    nand_instruction in[2] = {};
    in[0].kind = NAND_OP_CMD_INSTR;
    in[0].ctx.cmd.opcode = cmd_benand_status;
    in[0].delay_ns = delay;
    in[1].kind = NAND_OP_DATA_IN_INSTR;
    in[1].ctx.data.len = n;
    in[1].ctx.data.buf.in = steps;
    in[1].ctx.data.force_8bit = true;
    const nand_op_request op = {nand_maker_target(chip), in, 2};
    return nand_exec_request(chip, &op);
}

int toshiba_benand_eccstatus(raw_nand_chip *chip)
{
    mtd_device *mtd = nand_to_mtd(chip);
    u8 steps[64];
    const u32 n = chip->ecc.step_count > 0 && chip->ecc.step_count <= 64 ? (u32)chip->ecc.step_count : 0;
    if (n && !benand_status_by_op(chip, steps, n)) {
        u32 max = 0;
        for (u32 i = 0; i < n; i++) {
            const u32 v = steps[i] & 0xF;
            if (v == 15) {
                mtd->ecc_counters.ecc_failures++;
                continue;
            }
            mtd->ecc_counters.corrected_bits += v;
            if (v > max)
                max = v;
        }
        return (int)max;
    }
    // Without the per-step report the status byte says whether the data
    // was bad or worth rewriting.
    u8 status;
    const int ret = nand_status_op(chip, &status);
    if (ret)
        return ret;
    if (status & NAND_STATUS_FAIL) {
        mtd->ecc_counters.ecc_failures++;
        return 0;
    }
    if (status & 0x08) {
        mtd->ecc_counters.corrected_bits += mtd->bitflip_threshold;
        return (int)mtd->bitflip_threshold;
    }
    return 0;
}

int toshiba_read_page_benand(raw_nand_chip *chip, u8 *buf, int oob_required, int page)
{
    const int ret = nand_read_page_raw(chip, buf, oob_required, page);
    if (ret)
        return ret;
    return toshiba_benand_eccstatus(chip);
}

int toshiba_read_subpage_benand(raw_nand_chip *chip, u32 offs, u32 len, u8 *buf, int page)
{
    const int ret = nand_read_page_op(chip, (u32)page, offs, buf + offs, len);
    if (ret)
        return ret;
    return toshiba_benand_eccstatus(chip);
}

int pick_mode(raw_nand_chip *chip, nand_interface_setting *conf, u32 mode)
{
    nand_fill_sdr_setting(chip, conf, NAND_SDR_IFACE, mode);
    const nand_sdr_timings spec = conf->sdr;
    return nand_choose_sdr_timing_mode(chip, conf, &spec);
}

int tc58teg5dclta00_pick_interface(raw_nand_chip *chip, nand_interface_setting *conf)
{
    return pick_mode(chip, conf, 5);
}

int tc58nvg0s3e_pick_interface(raw_nand_chip *chip, nand_interface_setting *conf)
{
    return pick_mode(chip, conf, 2);
}

int th58nvg2s3hbai4_pick_interface(raw_nand_chip *chip, nand_interface_setting *conf)
{
    nand_fill_sdr_setting(chip, conf, NAND_SDR_IFACE, 4);
    nand_sdr_timings spec = conf->sdr;
    spec.tALS_min = 12000;
    spec.tCHZ_max = 20000;
    spec.tCLS_min = 12000;
    spec.tCOH_min = 0;
    spec.tDS_min = 12000;
    spec.tRHOH_min = 25000;
    spec.tRHW_min = 30000;
    spec.tRHZ_max = 60000;
    spec.tWHR_min = 60000;
    spec.tPROG_max = 700000000ull;
    spec.tBERS_max = 5000000000ull;
    return nand_choose_sdr_timing_mode(chip, conf, &spec);
}

// Pages paired at distance 3: pair 0 is pages 0 and 2, pair p the pages
// 2p - 1 and 2p + 2, the last pair ending one page early at the block end.
int dist3_unit_to_position(mtd_device *mtd, int unit, mtd_pairing_position *pos)
{
    const int last = (int)(mtd->erasesize / mtd->writesize) - 1;
    if (unit < 0 || unit > last)
        return -EINVAL;
    if (unit == last && unit > 2) {
        pos->group = 1;
        pos->pair = (unit - 1) / 2;
    } else if (unit == 0 || (unit & 1)) {
        pos->group = 0;
        pos->pair = (unit + 1) / 2;
    } else {
        pos->group = 1;
        pos->pair = (unit - 2) / 2;
    }
    return 0;
}

int dist3_position_to_unit(mtd_device *mtd, const mtd_pairing_position *pos)
{
    const int units = (int)(mtd->erasesize / mtd->writesize), last_pair = (units - 1) / 2;
    if (pos->pair < 0 || pos->pair > last_pair || pos->group < 0 || pos->group > 1)
        return -EINVAL;
    int unit;
    if (!pos->group)
        unit = pos->pair ? 2 * pos->pair - 1 : 0;
    else if (!pos->pair)
        unit = 2;
    else
        unit = pos->pair == last_pair ? 2 * pos->pair + 1 : 2 * pos->pair + 2;
    return unit < units ? unit : -EINVAL;
}

constexpr mtd_pairing_scheme dist3_pairing_scheme = {
    .group_count = 2,
    .unit_to_position = dist3_unit_to_position,
    .position_to_unit = dist3_position_to_unit,
};

int toshiba_nand_init(raw_nand_chip *chip)
{
    const bool slc = nand_maker_is_slc(chip);
    if (slc)
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND;
    nand_ecc_control &e = chip->ecc;
    if (slc && e.engine_kind == NAND_ECC_ENGINE_TYPE_CHIP && (chip->chip_id[4] & 0x80)) {
        e.step_size = 512;
        e.strength = 8;
        e.step_ecc_bytes = 0;
        chip->chip_options |= NAND_OPT_SUBPAGE_READ;
        nand_to_mtd(chip)->oob_layout = nand_get_large_page_ooblayout();
        e.page_read = toshiba_read_page_benand;
        e.subpage_read = toshiba_read_subpage_benand;
        e.page_write = nand_write_page_raw;
        e.page_read_raw = nand_read_page_raw_unsupported;
        e.page_write_raw = nand_write_page_raw_unsupported;
    }
    const char *model = chip->model_name ? chip->model_name : "";
    if (!strcmp(model, "TC58TEG5DCLTA00")) {
        chip->hooks.pick_interface = tc58teg5dclta00_pick_interface;
        chip->chip_options |= NAND_OPT_NEED_SCRAMBLING;
        nand_to_mtd(chip)->pairing_scheme = &dist3_pairing_scheme;
    } else if (!strncmp(model, "TC58NVG0S3E", 11)) {
        chip->hooks.pick_interface = tc58nvg0s3e_pick_interface;
    } else if (!strncmp(model, "TH58NVG2S3HBAI4", 15)) {
        chip->hooks.pick_interface = th58nvg2s3hbai4_pick_interface;
    }
    return 0;
}

} // namespace

constinit const nand_maker_ops toshiba_nand_maker_ops = {
    .detect = toshiba_nand_detect,
    .init = toshiba_nand_init,
    .cleanup = nullptr,
    .fixup_onfi_param_page = nullptr,
};
