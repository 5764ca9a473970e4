// Hynix NAND: the extended ID of MLC chips (with and without a JEDEC ID),
// scrambling needs, marker pages, and read retry for the 1x nm chips whose
// retry register values sit, eightfold and with inverted copies, in OTP.
#include "nand_maker.h"
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

constexpr u32 otp_len = 784;
constexpr u32 otp_page = 0x21F;
constexpr u8 retry_regs[8] = {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD, 0xAE, 0xAF};

// Per-chip state hung on maker_private. read_retry stays null on chips without retry data, and
// hynix_nand_cleanup frees both.
struct hynix_nand {
    hynix_read_retry *read_retry;
};

hynix_nand *priv(raw_nand_chip *chip) { return static_cast<hynix_nand *>(chip->maker_private); }

// Reads five bytes at ID address 0x40. A failed read counts as having no JEDEC ID, so the older
// decoding is used.
bool has_jedec_id(raw_nand_chip *chip)
{
    u8 sig[5];
    if (nand_readid_op(chip, 0x40, sig, sizeof(sig)))
        return false;
    return !memcmp(sig, "JEDEC", 5);
}

void set_req(raw_nand_chip *chip, u32 strength, u32 step)
{
    chip->gen.ecc.requirements.strength = strength;
    chip->gen.ecc.requirements.step_size = step;
}

void decode_oob(raw_nand_chip *chip, bool jedec)
{
    const u8 b = chip->chip_id[3];
    static constexpr u16 jedec_sizes[8] = {2048, 1664, 1024, 640, 0, 0, 0, 0};
    static constexpr u16 other_sizes[8] = {128, 224, 448, 64, 32, 16, 640, 0};
    // The index joins bits 2 and 3 of the ID byte with bit 6, moved down to become bit 2. For 0x48
    // that is 2 | 4 = 6, which means 640 bytes in the second table and an invalid size in the
    // first.
    const u32 index = ((b >> 2) & 3) | ((b >> 4) & 4);
    u32 oob = jedec ? jedec_sizes[index] : other_sizes[index];
    if (!oob) {
        pr_warn("nand: Invalid OOB size\n");
        return;
    }
    // These chips give the OOB of an 8 KiB page whatever their page size.
    if (!jedec && chip->chip_id[1] == 0xDE)
        oob = oob * nand_page_size(chip) / 8192;
    chip->gen.memorg.oob_size = nand_to_mtd(chip)->oobsize = oob;
}

void decode_ecc(raw_nand_chip *chip, bool jedec)
{
    // Three bits give the ECC level, whose meaning depends on the ID type and, without JEDEC, on
    // the process field of the sixth byte. Level 0 leaves the requirement alone, except for
    // process values below 3, where it means 1 bit per 512 bytes.
    const u32 e = (chip->chip_id[4] >> 4) & 7;
    if (jedec) {
        static constexpr u8 strengths[7] = {0, 4, 24, 32, 40, 50, 60};
        if (e == 7)
            pr_warn("nand: Invalid ECC requirements\n");
        else if (e)
            set_req(chip, strengths[e], 1024);
        return;
    }
    const u32 process = chip->chip_id[5] & 7;
    if (process < 3) {
        if (e < 5)
            set_req(chip, 1u << e, 512);
        else if (e == 5)
            set_req(chip, 24, 2048);
        else if (e == 6)
            set_req(chip, 24, 1024);
        else
            pr_warn("nand: Invalid ECC requirements\n");
    } else if (e >= 1 && e <= 4) {
        set_req(chip, 1u << (e - 1), 512);
    } else if (e >= 5) {
        // Levels 5, 6 and 7 give 24, 32 and 40 bits per 1024 bytes.
        set_req(chip, 8 * (e - 2), 1024);
    }
}

void decode_scrambling(raw_nand_chip *chip, bool jedec)
{
    bool need;
    if (chip->gen.memorg.bits_per_cell > 2)
        need = true;
    else if (jedec)
        need = (chip->chip_id[5] >> 4) != 0;
    else
        need = (chip->chip_id[5] & 7) >= 3;
    if (need)
        chip->chip_options |= NAND_OPT_NEED_SCRAMBLING;
}

void hynix_nand_detect(raw_nand_chip *chip)
{
    // The decoding below reads up to the sixth ID byte, so shorter IDs go the general way, as do
    // SLC chips.
    if (chip->id_length < 6 || nand_maker_is_slc(chip)) {
        nand_decode_ext_id(chip);
        return;
    }
    nand_mem_layout &m = chip->gen.memorg;
    mtd_device *mtd = nand_to_mtd(chip);
    const u8 b = chip->chip_id[3];
    m.page_size = mtd->writesize = 2048u << (b & 3);
    const u32 t = (b >> 4) & 3;
    // Bit 7 selects the large sizes, 1 MiB to 8 MiB. Below it the sizes are 128, 256 and 512 KiB,
    // and value 3 is the exception with 768 KiB instead of a further doubling.
    if (b & 0x80)
        mtd->erasesize = (1024u * 1024) << t;
    else if (t == 3)
        mtd->erasesize = 768u * 1024;
    else
        mtd->erasesize = (128u * 1024) << t;
    m.pages_per_block = mtd->erasesize / m.page_size;
    const bool jedec = has_jedec_id(chip);
    decode_oob(chip, jedec);
    decode_ecc(chip, jedec);
    decode_scrambling(chip, jedec);
}

// Register access between the 0x36 and 0x16 commands.
int hynix_set_retry_regs(raw_nand_chip *chip, const u8 *regs, const u8 *values, u32 n)
{
    int ret = nand_maker_command(chip, 0x36);
    for (u32 i = 0; !ret && i < n; i++)
        ret = nand_maker_write_reg(chip, regs[i], values[i]);
    if (!ret)
        ret = nand_maker_command(chip, 0x16);
    return ret;
}

// The values lie mode after mode, nregs bytes each, so with 8 registers mode 2 starts at index 16.
// The range check keeps the row inside the allocation.
int hynix_select_retry_mode(raw_nand_chip *chip, int mode)
{
    const hynix_read_retry *rr = priv(chip)->read_retry;
    if (!rr || mode < 0 || mode >= chip->retry_mode_count)
        return -EINVAL;
    return hynix_set_retry_regs(chip, rr->regs, rr->values + (u32)mode * rr->nregs, rr->nregs);
}

// Enters OTP access, reads the page and leaves again. The steps depend on their order and the
// first error ends them; a further attempt starts with a reset.
int read_otp(raw_nand_chip *chip, u8 *buf)
{
    static constexpr u8 reg38 = 0x38, enter = 0x52, leave = 0x00;
    int ret = nand_reset_op(chip);
    if (!ret)
        ret = hynix_set_retry_regs(chip, &reg38, &enter, 1);
    if (!ret)
        ret = nand_maker_command(chip, 0x17);
    if (!ret)
        ret = nand_maker_command(chip, 0x04);
    if (!ret)
        ret = nand_maker_command(chip, 0x19);
    if (!ret)
        ret = nand_read_page_op(chip, otp_page, 0, buf, otp_len);
    if (!ret)
        ret = nand_reset_op(chip);
    if (!ret)
        ret = hynix_set_retry_regs(chip, &reg38, &leave, 1);
    if (!ret)
        ret = nand_read_page_op(chip, 0, 0, nullptr, 0);
    return ret;
}

// The value found at least six times among eight copies, looking for it
// at the first four positions; -1 when there is none.
int majority(const u8 *copies, u32 stride)
{
    // For 7 9 7 7 7 7 7 3 the first position finds five equal bytes after it, six in all, and
    // returns 7. A value with six copies must first occur within the first three positions, so
    // looking further is pointless.
    for (u32 i = 0; i < 4; i++) {
        u32 same = 0;
        for (u32 j = i + 1; j < 8; j++)
            if (copies[j * stride] == copies[i * stride])
                same++;
        if (same > 4)
            return copies[i * stride];
    }
    return -1;
}

} // namespace

// Turns an OTP image into a newly allocated table. Bytes 0 to 7 repeat the mode count and bytes 8
// to 15 the register count. On success the caller owns *out; on failure neither output is written.
int hynix_parse_read_retry_otp(const u8 *buf, u32 len, hynix_read_retry **out, u32 *modes_out)
{
    if (len < 16)
        return -EINVAL;
    const int modes = majority(buf, 1), nregs = majority(buf + 8, 1);
    if (modes < 0 || nregs < 0)
        return -EIO;
    // The register list has eight entries and every copy must lie in the image.
    const u32 n = (u32)modes * (u32)nregs;
    // Eight sets of n plain and n inverted bytes follow the 16-byte head. An image of 784 bytes
    // thus has room for n up to 48.
    if (!modes || !nregs || (u32)nregs > sizeof(retry_regs) || 16 + 16 * n > len)
        return -EINVAL;
    hynix_read_retry *rr = static_cast<hynix_read_retry *>(kzalloc(sizeof(*rr) + n, GFP_KERNEL));
    if (!rr)
        return -ENOMEM;
    rr->nregs = (u32)nregs;
    rr->regs = retry_regs;
    for (u32 k = 0; k < n; k++) {
        const u8 *plain = buf + 16 + k;
        // Copies of the same value are 2 * n bytes apart, because a plain and an inverted block
        // lie between them. The inverted copies are consulted only when the plain ones give no
        // majority.
        int v = majority(plain, 2 * n);
        if (v < 0) {
            v = majority(plain + n, 2 * n);
            if (v < 0) {
                kfree(rr);
                return -EIO;
            }
            v = (u8)~v;
        }
        rr->values[k] = (u8)v;
    }
    *out = rr;
    *modes_out = (u32)modes;
    return 0;
}

namespace {

int setup_read_retry(raw_nand_chip *chip, bool jedec)
{
    if (!jedec || (chip->chip_id[5] >> 4) != 4)
        return 0;
    u8 *buf = static_cast<u8 *>(kmalloc(otp_len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = 0;
    hynix_read_retry *rr = nullptr;
    u32 modes = 0;
    // The OTP page is read a second time if reading or decoding failed, as a fresh read may give
    // enough equal copies.
    for (int attempt = 0; attempt < 2; attempt++) {
        ret = read_otp(chip, buf);
        if (!ret)
            ret = hynix_parse_read_retry_otp(buf, otp_len, &rr, &modes);
        if (!ret)
            break;
    }
    kfree(buf);
    if (ret)
        return ret;
    // maker_private must already be set here. The table and mode count are stored before the hook
    // that uses them.
    priv(chip)->read_retry = rr;
    chip->retry_mode_count = (int)modes;
    chip->hooks.select_retry_mode = hynix_select_retry_mode;
    return 0;
}

int hynix_pick_interface(raw_nand_chip *chip, nand_interface_setting *conf)
{
    nand_fill_sdr_setting(chip, conf, NAND_SDR_IFACE, 4);
    // The timings are copied out because conf is also passed as the setting to be filled in.
    const nand_sdr_timings spec = conf->sdr;
    return nand_choose_sdr_timing_mode(chip, conf, &spec);
}

void hynix_nand_cleanup(raw_nand_chip *chip)
{
    hynix_nand *h = priv(chip);
    if (!h)
        return;
    kfree(h->read_retry);
    kfree(h);
    chip->maker_private = nullptr;
}

int hynix_nand_init(raw_nand_chip *chip)
{
    if (nand_maker_is_slc(chip))
        chip->chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND;
    else
        chip->chip_options |= NAND_OPT_MARK_LAST;
    hynix_nand *h = static_cast<hynix_nand *>(kzalloc(sizeof(*h), GFP_KERNEL));
    if (!h)
        return -ENOMEM;
    chip->maker_private = h;
    if (chip->model_name && !strncmp(chip->model_name, "H27UCG8T2ATR-BC", 15))
        chip->hooks.pick_interface = hynix_pick_interface;
    // The length test protects the later use of the sixth ID byte in setup_read_retry.
    const bool jedec = chip->id_length >= 6 && has_jedec_id(chip);
    const int ret = setup_read_retry(chip, jedec);
    if (ret) {
        pr_warn("nand: failed to initialize read-retry infrastructure\n");
        // A failed init leaves no private data behind, and a later cleanup finds null and returns.
        hynix_nand_cleanup(chip);
    }
    return ret;
}

} // namespace

constinit const nand_maker_ops hynix_nand_maker_ops = {
    .detect = hynix_nand_detect,
    .init = hynix_nand_init,
    .cleanup = hynix_nand_cleanup,
    .fixup_onfi_param_page = nullptr,
};
