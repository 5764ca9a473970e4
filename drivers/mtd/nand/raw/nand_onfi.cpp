// ONFI parameter pages: signature, three copies checked by CRC (or rebuilt
// by a bit-wise vote), geometry, ECC requirement from the page or its
// extended page, and the summary kept for timings.
#include <morvu/mtd/rawnand.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>
#include <morvu/mm_util.h>

namespace {

// The CRC covers the first 254 bytes of a 256-byte copy and is stored in the last two, low byte
// first.
constexpr u32 onfi_page_len = 256;
constexpr u32 onfi_crc_len = 254;

// Assembling from single bytes works at odd offsets, such as 129 and 133 below, and on hosts of
// either byte order.
u16 le16_at(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
u32 le32_at(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool page_crc_ok(const u8 *p, u32 len) { return nand_param_crc16(0x4F4E, p, onfi_crc_len) == le16_at(p + len - 2); }


// Takes the ECC requirement from the extended page, which starts right after the given number of
// parameter page copies: 3 copies put it at column 768. The parameter page is opened again without
// data, then the column is moved. The geometry must already be set, because
// nand_change_read_column_op checks against the page size.
int read_ext_ecc(raw_nand_chip *chip, const u8 *p, int copies)
{
    const u32 len = (u32)le16_at(p + 12) * 16;
    if (len < 32)
        return -EINVAL;
    u8 *ep = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!ep)
        return -ENOMEM;
    int ret = nand_read_param_page_op(chip, 0, nullptr, 0);
    if (!ret)
        ret = nand_change_read_column_op(chip, onfi_page_len * (u32)copies, ep, len, true);
    if (!ret && (nand_param_crc16(0x4F4E, ep + 2, len - 2) != le16_at(ep) || memcmp(ep + 2, "EPPS", 4)))
        ret = -EINVAL;
    if (!ret) {
        // Section data starts at 32, after the eight type and length pairs at 16. If the first
        // pair is type 0, length 1 and the second is type 2, the cursor moves to 48 and strength
        // is read there. Without a usable type 2 section the result is -EINVAL.
        u32 cursor = 32;
        ret = -EINVAL;
        for (int i = 0; i < 8; i++) {
            const u8 type = ep[16 + 2 * i], slen = ep[16 + 2 * i + 1];
            if (type == 2) {
                if (cursor + 2 <= len && ep[cursor + 1]) {
                    chip->gen.ecc.requirements.strength = ep[cursor];
                    chip->gen.ecc.requirements.step_size = 1u << ep[cursor + 1];
                    ret = 0;
                }
                break;
            }
            cursor += (u32)slen * 16;
        }
    }
    kfree(ep);
    return ret;
}

} // namespace

// Copies after the first: a plain data-in read when the controller can do
// one, else a column change.
bool nand_param_page_datain(raw_nand_chip *chip, u32 len)
{
    if (!nand_has_exec_op(chip))
        return true;
    // No data moves in a check; dummy only gives the instruction a buffer address. Target 0 is
    // used while none is selected.
    u8 dummy;
    nand_instruction instr{};
    instr.kind = NAND_OP_DATA_IN_INSTR;
    instr.ctx.data.len = len;
    instr.ctx.data.buf.in = &dummy;
    instr.ctx.data.force_8bit = true;
    nand_op_request op = {(u32)(chip->selected_target < 0 ? 0 : chip->selected_target), &instr, 1};
    return nand_check_request(chip, &op) == 0;
}

// The geometry ONFI and JEDEC pages keep at the same offsets; only the
// planes' shift byte differs. The model name, or null with *ret 0 for an
// unusable page or -ENOMEM.
char *nand_param_page_geometry(raw_nand_chip *chip, u8 *p, unsigned plane_byte, const char *kind, int *ret)
{
    *ret = 0;
    const u32 page_size = le32_at(p + 80), ppb = le32_at(p + 92), bpl = le32_at(p + 96);
    const u16 oob = le16_at(p + 84);
    // Geometry a later division or shift cannot live with is no chip.
    if (!page_size || page_size > 65536 || !ppb || ppb > 65536 || !bpl || bpl > (1u << 24) || !p[100] || !p[102] ||
        p[102] > 8 || p[plane_byte] > 8 || (page_size & (page_size - 1)) || oob > page_size) {
        pr_info("nand: %s page with unusable geometry\n", kind);
        return nullptr;
    }
    // This rewrites the strings inside the page itself, so the CRC has to be checked before this
    // function runs.
    nand_sanitize_string(p + 32, 12);
    nand_sanitize_string(p + 44, 20);
    char *model = kstrdup(reinterpret_cast<const char *>(p + 44), GFP_KERNEL);
    if (!model) {
        *ret = -ENOMEM;
        return nullptr;
    }
    nand_mem_layout &m = chip->gen.memorg;
    mtd_device *mtd = nand_to_mtd(chip);
    m.page_size = mtd->writesize = page_size;
    // Counts are rounded down to a power of two: 96 pages per block become 64, which with
    // 2048-byte pages makes erasesize 131072.
    m.pages_per_block = (u32)rounddown_pow_of_two(ppb);
    mtd->erasesize = m.pages_per_block * m.page_size;
    m.oob_size = mtd->oobsize = oob;
    m.luns_per_target = p[100];
    m.planes_per_lun = 1u << p[plane_byte];
    m.blocks_per_lun = (u32)rounddown_pow_of_two(bpl);
    m.bits_per_cell = p[102];
    return model;
}

// Works from the top bit down with polynomial 0x8005. From crc 0, the byte 0x01 starts as 0x0100,
// seven shifts bring it to 0x8000, and the eighth shifts the bit out and leaves 0x8005.
u16 nand_param_crc16(u16 crc, const u8 *p, size_t len)
{
    while (len--) {
        crc ^= (u16)(*p++ << 8);
        for (int i = 0; i < 8; i++)
            crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

// Returns 1 once the chip is described, 0 when there is no usable ONFI data so that other
// detection can go on, and a negative error when memory runs out. The first copy with a good CRC
// is used and later ones are not read.
int nand_onfi_probe(raw_nand_chip *chip)
{
    u8 id[4];
    if (nand_readid_op(chip, 0x20, id, 4) || memcmp(id, "ONFI", 4))
        return 0;
    u8 *pages = static_cast<u8 *>(kzalloc(3 * onfi_page_len, GFP_KERNEL));
    if (!pages)
        return -ENOMEM;
    const bool datain = nand_param_page_datain(chip, onfi_page_len);
    int ret = 0;
    u8 *p = nullptr;
    for (u32 i = 0; i < 3; i++) {
        u8 *copy = pages + i * onfi_page_len;
        int r;
        if (i == 0)
            r = nand_read_param_page_op(chip, 0, copy, onfi_page_len);
        else if (datain)
            r = nand_read_data_op(chip, copy, onfi_page_len, true, false);
        else
            r = nand_change_read_column_op(chip, onfi_page_len * i, copy, onfi_page_len, true);
        if (r)
            goto out;
        if (page_crc_ok(copy, onfi_page_len)) {
            p = copy;
            break;
        }
    }
    if (!p) {
        pr_warn("nand: Could not find a valid ONFI parameter page, trying bit-wise majority to recover it\n");
        // All three copies were read and failed, so each bit takes the value held by at least two
        // of them: 0x0F, 0x0F and 0xFF give 0x0F. The result overwrites the first copy and must
        // pass the CRC in its turn.
        for (u32 j = 0; j < onfi_page_len; j++) {
            const u8 a = pages[j], b = pages[onfi_page_len + j], c = pages[2 * onfi_page_len + j];
            pages[j] = (u8)((a & b) | (a & c) | (b & c));
        }
        if (!page_crc_ok(pages, onfi_page_len)) {
            pr_err("nand: ONFI parameter recovery failed, aborting\n");
            goto out;
        }
        p = pages;
    }
    // The maker's fixup runs after the CRC check, which its edits would upset, and before the
    // revision is read, which it may fill in.
    if (chip->maker && chip->maker->ops && chip->maker->ops->fixup_onfi_param_page)
        chip->maker->ops->fixup_onfi_param_page(chip, p);
    {
        const u16 rev = le16_at(p + 4);
        // The highest known bit wins: a revision of 0x1C has bits 2, 3 and 4 set and gives 22.
        int version = 0;
        if (rev & (1 << 5))
            version = 23;
        else if (rev & (1 << 4))
            version = 22;
        else if (rev & (1 << 3))
            version = 21;
        else if (rev & (1 << 2))
            version = 20;
        else if (rev & (1 << 1))
            version = 10;
        if (!version) {
            pr_info("nand: unsupported ONFI version: %d\n", rev);
            goto out;
        }
        char *model = nand_param_page_geometry(chip, p, 113, "ONFI", &ret);
        if (!model)
            goto out;
        chip->gen.memorg.max_bad_per_lun = le32_at(p + 96);
        if (le16_at(p + 6) & 1)
            chip->chip_options |= NAND_OPT_BUS16;
        // 0xff means the requirement is not in this page. The extended page is tried only from
        // version 21 and with feature bit 7 set; failing to read it costs a warning, except for
        // -ENOMEM, which ends the probe.
        if (p[112] != 0xff) {
            chip->gen.ecc.requirements.strength = p[112];
            chip->gen.ecc.requirements.step_size = 512;
        } else if (version >= 21 && (le16_at(p + 6) & (1 << 7))) {
            nand_legacy_adjust_command(chip);
            const int r = read_ext_ecc(chip, p, p[14] ? p[14] : 3);
            if (r == -ENOMEM) {
                kfree(model);
                ret = -ENOMEM;
                goto out;
            }
            if (r)
                pr_warn("nand: Failed to detect ONFI extended param page\n");
        } else {
            pr_warn("nand: Could not retrieve ONFI ECC requirements\n");
        }
        if (le16_at(p + 8) & (1 << 2)) {
            chip->supports_features = true;
            nand_set_feature_bit(chip->set_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE);
            nand_set_feature_bit(chip->get_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE);
        }
        onfi_summary *s = static_cast<onfi_summary *>(kzalloc(sizeof(*s), GFP_KERNEL));
        if (!s) {
            kfree(model);
            ret = -ENOMEM;
            goto out;
        }
        s->version = version;
        s->tPROG = le16_at(p + 133);
        s->tBERS = le16_at(p + 135);
        s->tR = le16_at(p + 137);
        s->tCCS = le16_at(p + 139);
        s->async_timing_mode = le16_at(p + 129);
        s->vendor_revision = le16_at(p + 164);
        memcpy(s->vendor, p + 166, sizeof(s->vendor));
        // From here the chip owns both model and s, replacing and freeing what an earlier probe
        // may have left.
        kfree(chip->model_name);
        chip->model_name = model;
        kfree(chip->onfi_params);
        chip->onfi_params = s;
        ret = 1;
    }
out:
    kfree(pages);
    return ret;
}
