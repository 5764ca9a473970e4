// Micron NAND: read retry through a feature, and on-die ECC: probing
// whether the chip has it (and whether it can be switched off), its OOB
// layouts, and page reads and writes that switch it on around the
// transfer and decode its status.
#include "nand_maker.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

// Addresses handed to nand_chip_set_feature, which answers -ENOTSUPP unless the chip supports
// features and micron_nand_init has set their bits in the feature maps.
constexpr int feature_read_retry = 0x89;
constexpr int feature_on_die_ecc = 0x90;
constexpr u8 on_die_ecc_enable = 0x08;

// The 4-bit path tests the fail and rewrite bits one at a time, while the 8-bit path treats the
// masked bits as a single code, so 0x08 does not mean the same on both.
constexpr u8 status_fail = 0x01;
constexpr u8 status_rewrite = 0x08;
constexpr u8 status_8bit_mask = 0x19;

// Per-chip state behind chip->maker_private, zeroed at allocation. forced marks ECC that cannot be
// switched off, and enabled mirrors the last switch the chip accepted. raw_buffer holds a page
// plus its OOB and is allocated only for strength 4, so it is null otherwise.
struct micron_nand {
    bool forced;
    bool enabled;
    u8 *raw_buffer;
};

micron_nand *priv(raw_nand_chip *chip) { return static_cast<micron_nand *>(chip->maker_private); }

int micron_select_retry_mode(raw_nand_chip *chip, int mode)
{
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {(u8)mode};
    return nand_chip_set_feature(chip, feature_read_retry, params);
}

// Sends nothing when ECC is forced or already in the wanted state. enabled changes only once the
// chip has accepted the feature, so a failed switch is tried again by the next call.
int on_die_ecc_switch(raw_nand_chip *chip, bool enable)
{
    micron_nand *m = priv(chip);
    if (m->forced || m->enabled == enable)
        return 0;
    u8 params[ONFI_SUBFEATURE_PARAM_LEN] = {enable ? on_die_ecc_enable : (u8)0};
    const int ret = nand_chip_set_feature(chip, feature_on_die_ecc, params);
    if (!ret)
        m->enabled = enable;
    return ret;
}

// Four fixed sections of 16 OOB bytes, ECC in the upper eight: section 2 gives offset 40, length
// 8. -ERANGE tells the caller that there are no more sections.
int ooblayout_ecc_4bit(mtd_device *, int section, mtd_oob_region *r)
{
    if (section < 0 || section > 3)
        return -ERANGE;
    r->offset = 16 * (u32)section + 8;
    r->length = 8;
    return 0;
}

int ooblayout_free_4bit(mtd_device *, int section, mtd_oob_region *r)
{
    if (section < 0 || section > 3)
        return -ERANGE;
    r->offset = 16 * (u32)section + 2;
    r->length = 6;
    return 0;
}

// A single run at the very end of the OOB. With 128 OOB bytes and a total of 64 it covers bytes 64
// to 127, and the free run is offset 2, length 62.
int ooblayout_ecc_8bit(mtd_device *mtd, int section, mtd_oob_region *r)
{
    if (section)
        return -ERANGE;
    const u32 total = (u32)mtd_to_nand(mtd)->ecc.ecc_total;
    r->offset = mtd->oobsize - total;
    r->length = total;
    return 0;
}

int ooblayout_free_8bit(mtd_device *mtd, int section, mtd_oob_region *r)
{
    if (section)
        return -ERANGE;
    const u32 total = (u32)mtd_to_nand(mtd)->ecc.ecc_total;
    r->offset = 2;
    r->length = mtd->oobsize - total - 2;
    return 0;
}

constexpr mtd_oob_layout_ops micron_4bit_layout = {.ecc_section = ooblayout_ecc_4bit,
                                                   .free_section = ooblayout_free_4bit};
constexpr mtd_oob_layout_ops micron_8bit_layout = {.ecc_section = ooblayout_ecc_8bit,
                                                   .free_section = ooblayout_free_8bit};

// The chip computes the ECC while the feature is on, so a raw write is enough. If switching on
// fails nothing is programmed; after that the switch-off runs even when the write failed.
int micron_write_page_on_die_ecc(raw_nand_chip *chip, const u8 *buf, int oob_required, int page)
{
    int ret = on_die_ecc_switch(chip, true);
    if (ret)
        return ret;
    ret = nand_write_page_raw(chip, buf, oob_required, page);
    (void)on_die_ecc_switch(chip, false);
    return ret;
}

u32 bit_differences(const u8 *a, const u8 *b, u32 len)
{
    u32 n = 0;
    for (u32 i = 0; i < len; i++)
        n += (u32)__builtin_popcount((unsigned)(a[i] ^ b[i]));
    return n;
}

// The chip says only that a rewrite is advised: count the flips by
// comparing the corrected data with a raw read of the same page.
int count_4bit_flips(raw_nand_chip *chip, const u8 *buf, int page)
{
    mtd_device *mtd = nand_to_mtd(chip);
    const u32 ps = nand_page_size(chip), oobsize = nand_oob_size(chip);
    u8 *raw = priv(chip)->raw_buffer;
    // ECC has to be off for the second read, or the chip would return corrected data and no flips
    // would show.
    int ret = on_die_ecc_switch(chip, false);
    if (ret)
        return ret;
    ret = nand_read_page_op(chip, (u32)page, 0, raw, ps + oobsize);
    if (ret)
        return ret;
    const u32 ecc_bytes = (u32)chip->ecc.step_ecc_bytes;
    int max = 0;
    for (int s = 0; s < chip->ecc.step_count; s++) {
        u32 flips = bit_differences(buf + s * 512, raw + s * 512, 512);
        // With 8 ECC bytes per step, step 1 compares OOB bytes 20 to 31: the last 12 of its 16,
        // leaving the first four out of the count.
        const u32 at = 16 * (u32)s + 4, len = ecc_bytes + 4;
        if (at + len <= oobsize)
            flips += bit_differences(chip->oob_buffer + at, raw + ps + at, len);
        if (flips > (u32)chip->ecc.strength) {
            pr_warn("nand: too many bit flips in step %d: %u\n", s, flips);
            return -EINVAL;
        }
        mtd->ecc_counters.corrected_bits += flips;
        if ((int)flips > max)
            max = (int)flips;
    }
    // The worst step is returned, not the sum: steps with 1, 0, 3 and 2 flips return 3, while
    // corrected_bits grows by 6.
    return max;
}

// Loads the page with ECC on and reads the status before any data moves. Returns a flip count or a
// negative error; an uncorrectable page is reported through ecc_failures with a return of 0, so
// callers must watch that counter.
int micron_read_page_on_die_ecc(raw_nand_chip *chip, u8 *buf, int oob_required, int page)
{
    mtd_device *mtd = nand_to_mtd(chip);
    const u32 ps = nand_page_size(chip), oobsize = nand_oob_size(chip);
    u8 status = 0;
    int result = 0;
    int ret = on_die_ecc_switch(chip, true);
    if (ret)
        return ret;
    // A zero length sends the address and waits for the load without transferring anything.
    ret = nand_read_page_op(chip, (u32)page, 0, nullptr, 0);
    if (!ret)
        ret = nand_status_op(chip, &status);
    if (ret)
        goto out;
    // Back from status mode to the page data: a column change where the
    // controller has one, else the plain READ0 cycle.
    if (nand_has_exec_op(chip)) {
        ret = nand_change_read_column_op(chip, 0, buf, ps, false);
        if (!ret && oob_required)
            ret = nand_read_data_op(chip, chip->oob_buffer, oobsize, false, false);
    } else {
        ret = nand_exit_status_op(chip);
        if (!ret)
            ret = nand_read_data_op(chip, buf, ps, false, false);
        if (!ret && oob_required)
            ret = nand_read_data_op(chip, chip->oob_buffer, oobsize, false, false);
    }
    if (ret)
        goto out;
    if (chip->ecc.strength == 4) {
        if (!(status & status_rewrite)) {
            if (status & status_fail)
                mtd->ecc_counters.ecc_failures++;
            goto out;
        }
        // count_4bit_flips compares against chip->oob_buffer, so the OOB is fetched now, while the
        // chip's output position is just past the page data.
        if (!oob_required) {
            ret = nand_read_data_op(chip, chip->oob_buffer, oobsize, false, false);
            if (ret)
                goto out;
        }
        result = count_4bit_flips(chip, buf, page);
        if (result < 0) {
            ret = result;
            result = 0;
        }
    } else {
        // The code selects one flip count for the whole page: 0x10 gives 3, 0x08 gives 6, 0x18
        // gives 8. 0x01 counts a failure instead, and other values leave result at 0.
        switch (status & status_8bit_mask) {
        case 0x01:
            mtd->ecc_counters.ecc_failures++;
            break;
        case 0x10:
            result = 3;
            break;
        case 0x08:
            result = 6;
            break;
        case 0x18:
            result = 8;
            break;
        default:
            break;
        }
        mtd->ecc_counters.corrected_bits += (u32)result;
    }
// Reached on each path once ECC was switched on, so that it does not stay on for later raw
// accesses. A read error takes precedence over a failed switch-off.
out:
    const int off = on_die_ecc_switch(chip, false);
    if (ret)
        return ret;
    if (off)
        return off;
    return result;
}

enum class on_die_support { unsupported, supported, mandatory };

// Uses bit 7 of the fifth ID byte as a live readout of the ECC state. It must be set after
// switching on; if it is still set after switching off, the ECC is mandatory, and if it has
// cleared, the ECC is optional. The cheap checks come first, so chips that fail them never see a
// feature command.
on_die_support probe_on_die_ecc(raw_nand_chip *chip)
{
    const u32 strength = chip->gen.ecc.requirements.strength;
    if (!chip->onfi_params || !nand_maker_is_slc(chip) || (strength != 4 && strength != 8) ||
        chip->id_length != 5 || (chip->chip_id[4] & 3) != 2)
        return on_die_support::unsupported;
    u8 id[5];
    if (on_die_ecc_switch(chip, true))
        return on_die_support::unsupported;
    const int ret = nand_readid_op(chip, 0, id, sizeof(id));
    // The switch-off comes before the test of ret, so a failed ID read does not leave ECC on.
    if (on_die_ecc_switch(chip, false) || ret)
        return on_die_support::unsupported;
    if (!(id[4] & 0x80))
        return on_die_support::unsupported;
    if (nand_readid_op(chip, 0, id, sizeof(id)))
        return on_die_support::unsupported;
    return (id[4] & 0x80) ? on_die_support::mandatory : on_die_support::supported;
}

void micron_nand_cleanup(raw_nand_chip *chip)
{
    micron_nand *m = priv(chip);
    if (!m)
        return;
    kfree(m->raw_buffer);
    kfree(m);
    chip->maker_private = nullptr;
}

// Leaves chip->ecc untouched unless the on-die engine is selected. ECC that cannot be turned off
// is refused with another engine.
int setup_on_die_ecc(raw_nand_chip *chip)
{
    micron_nand *m = priv(chip);
    mtd_device *mtd = nand_to_mtd(chip);
    nand_ecc_control &e = chip->ecc;
    const on_die_support support = probe_on_die_ecc(chip);
    if (support == on_die_support::mandatory && e.engine_kind != NAND_ECC_ENGINE_TYPE_CHIP) {
        pr_err("nand: On-die ECC forcefully enabled, not supported\n");
        return -EINVAL;
    }
    if (e.engine_kind != NAND_ECC_ENGINE_TYPE_CHIP)
        return 0;
    if (support == on_die_support::unsupported) {
        pr_err("nand: On-die ECC selected but not supported\n");
        return -EINVAL;
    }
    if (support == on_die_support::mandatory)
        m->forced = m->enabled = true;
    const u32 strength = chip->gen.ecc.requirements.strength;
    if (strength == 4) {
        m->raw_buffer = static_cast<u8 *>(kmalloc(nand_page_size(chip) + nand_oob_size(chip), GFP_KERNEL));
        if (!m->raw_buffer)
            return -ENOMEM;
        mtd->oob_layout = &micron_4bit_layout;
    } else {
        mtd->oob_layout = &micron_8bit_layout;
    }
    e.strength = (int)strength;
    // Strength 4 gives 8 bytes per 512-byte step, the length of one section in the 4-bit layout;
    // strength 8 gives 16.
    e.step_ecc_bytes = 2 * (int)strength;
    e.step_size = 512;
    e.algorithm = NAND_ECC_ALGO_BCH;
    e.page_read = micron_read_page_on_die_ecc;
    e.page_write = micron_write_page_on_die_ecc;
    if (support == on_die_support::mandatory) {
        e.page_read_raw = nand_read_page_raw_unsupported;
        e.page_write_raw = nand_write_page_raw_unsupported;
    } else {
        if (!e.page_read_raw)
            e.page_read_raw = nand_read_page_raw;
        if (!e.page_write_raw)
            e.page_write_raw = nand_write_page_raw;
    }
    return 0;
}

// maker_private and the feature bits must be in place before setup_on_die_ecc, whose probe depends
// on both. If setup fails, the state is freed here and maker_private is null again.
int micron_nand_init(raw_nand_chip *chip)
{
    micron_nand *m = static_cast<micron_nand *>(kzalloc(sizeof(*m), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    chip->maker_private = m;
    if (chip->onfi_params) {
        chip->retry_mode_count = chip->onfi_params->vendor[14];
        chip->hooks.select_retry_mode = micron_select_retry_mode;
        if (chip->supports_features) {
            nand_set_feature_bit(chip->set_feature_map, feature_read_retry);
            nand_set_feature_bit(chip->get_feature_map, feature_read_retry);
            nand_set_feature_bit(chip->set_feature_map, feature_on_die_ecc);
            nand_set_feature_bit(chip->get_feature_map, feature_on_die_ecc);
        }
    }
    chip->chip_options |= NAND_OPT_MARK_FIRST;
    if (nand_page_size(chip) == 2048)
        chip->chip_options |= NAND_OPT_MARK_SECOND;
    const int ret = setup_on_die_ecc(chip);
    if (ret)
        micron_nand_cleanup(chip);
    return ret;
}

// Some chips leave the revision field empty; they are ONFI 1.0.
void micron_fixup_onfi_param_page(raw_nand_chip *, u8 *page)
{
    // Two zero bytes would give nand_onfi_probe no version bit at all; 0x02 sets bit 1, which it
    // maps to version 10.
    if (!page[4] && !page[5])
        page[4] = 0x02;
}

} // namespace

constinit const nand_maker_ops micron_nand_maker_ops = {
    .detect = nullptr,
    .init = micron_nand_init,
    .cleanup = micron_nand_cleanup,
    .fixup_onfi_param_page = micron_fixup_onfi_param_page,
};
