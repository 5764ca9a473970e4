// ECC pieces shared by every NAND technology: the three standard OOB
// layouts, the engine calls, the strength comparison, the device-tree ECC
// properties and a bit copier for engines.
#include <morvu/mtd/nand.h>
#include <morvu/of.h>
#include <morvu/string.h>

namespace {

// Holds the technology-independent ECC helpers. The layout callbacks map a section number to a
// region of the spare area, using the spare size and the total ECC bytes in the device's context,
// and return -ERANGE when the sections run out. The engine wrappers forward to the hooks of the
// selected engine and treat a missing hook as nothing to do. The device-tree reader fills the user
// settings, while the strength check compares the configuration in use with the chip's
// requirements.
u32 ecc_total(mtd_device *mtd) { return mtd_to_nanddev(mtd)->ecc.ctx.total; }

int sp_ecc(mtd_device *mtd, int section, mtd_oob_region *r)
{
    if (section > 1)
        return -ERANGE;
    // The ECC bytes step around bytes 4 and 5: with 16 spare bytes and a total of 6, they lie at
    // 0-3 and 6-7. An 8-byte spare area has bytes 0-2 alone.
    if (section == 0) {
        r->offset = 0;
        r->length = mtd->oobsize == 16 ? 4 : 3;
        return 0;
    }
    if (mtd->oobsize == 8)
        return -ERANGE;
    r->offset = 6;
    // Section 0 took four bytes, so this needs a total of at least 4; less would wrap the unsigned
    // length.
    r->length = ecc_total(mtd) - 4;
    return 0;
}

int sp_free(mtd_device *mtd, int section, mtd_oob_region *r)
{
    if (section > 1)
        return -ERANGE;
    if (mtd->oobsize == 16) {
        if (section)
            return -ERANGE;
        r->offset = 8;
        r->length = 8;
        return 0;
    }
    // Gives bytes 3-4 and 6-7, leaving out byte 5, where small-page chips keep the bad-block
    // marker.
    r->offset = section ? 6 : 3;
    r->length = 2;
    return 0;
}

int lp_ecc(mtd_device *mtd, int section, mtd_oob_region *r)
{
    const u32 total = ecc_total(mtd);
    if (section || !total)
        return -ERANGE;
    // ECC sits at the end of the spare area: 24 bytes of 64 occupy 40-63, and lp_free then offers
    // 2-39.
    r->offset = mtd->oobsize - total;
    r->length = total;
    return 0;
}

int lp_free(mtd_device *mtd, int section, mtd_oob_region *r)
{
    const u32 total = ecc_total(mtd);
    if (section)
        return -ERANGE;
    // The first two bytes stay out of the free region for the bad-block marker.
    r->offset = 2;
    r->length = mtd->oobsize - total - 2;
    return 0;
}

int hamming_offset(mtd_device *mtd)
{
    // The Hamming layout has a fixed place for these two spare sizes; the callbacks pass the error
    // on for others.
    return mtd->oobsize == 64 ? 40 : mtd->oobsize == 128 ? 80 : -EINVAL;
}

int lph_ecc(mtd_device *mtd, int section, mtd_oob_region *r)
{
    const int off = hamming_offset(mtd);
    if (off < 0)
        return off;
    const u32 total = ecc_total(mtd);
    if (section || (u32)off + total > mtd->oobsize)
        return -ERANGE;
    r->offset = (u32)off;
    r->length = total;
    return 0;
}

int lph_free(mtd_device *mtd, int section, mtd_oob_region *r)
{
    const int off = hamming_offset(mtd);
    if (off < 0)
        return off;
    if (section > 1)
        return -ERANGE;
    const u32 total = ecc_total(mtd);
    // Free space lies on both sides of the ECC bytes: 12 of them at 40 in a 64-byte area leave
    // 2-39 and 52-63.
    if (section == 0) {
        r->offset = 2;
        r->length = (u32)off - 2;
    } else {
        r->offset = (u32)off + total;
        r->length = mtd->oobsize - (u32)off - total;
    }
    return 0;
}

constexpr mtd_oob_layout_ops small_page_layout = {sp_ecc, sp_free};
constexpr mtd_oob_layout_ops large_page_layout = {lp_ecc, lp_free};
constexpr mtd_oob_layout_ops large_page_hamming_layout = {lph_ecc, lph_free};

} // namespace

const mtd_oob_layout_ops *nand_get_small_page_ooblayout() { return &small_page_layout; }
const mtd_oob_layout_ops *nand_get_large_page_ooblayout() { return &large_page_layout; }
const mtd_oob_layout_ops *nand_get_large_page_hamming_ooblayout() { return &large_page_hamming_layout; }

int nand_ecc_init_ctx(nand_generic_device *dev)
{
    // An engine without this hook counts as success, so callers need not know which hooks it has.
    if (!dev->ecc.engine || !dev->ecc.engine->ops || !dev->ecc.engine->ops->ctx_init)
        return 0;
    return dev->ecc.engine->ops->ctx_init(dev);
}

void nand_ecc_cleanup_ctx(nand_generic_device *dev)
{
    if (dev->ecc.engine && dev->ecc.engine->ops && dev->ecc.engine->ops->ctx_cleanup)
        dev->ecc.engine->ops->ctx_cleanup(dev);
}

int nand_ecc_prepare_io_req(nand_generic_device *dev, void *req)
{
    if (!dev->ecc.engine || !dev->ecc.engine->ops || !dev->ecc.engine->ops->req_prepare)
        return 0;
    return dev->ecc.engine->ops->req_prepare(dev, req);
}

int nand_ecc_finish_io_req(nand_generic_device *dev, void *req)
{
    if (!dev->ecc.engine || !dev->ecc.engine->ops || !dev->ecc.engine->ops->req_finish)
        return 0;
    return dev->ecc.engine->ops->req_finish(dev, req);
}

bool nand_ecc_is_strong_enough(nand_generic_device *dev)
{
    const nand_ecc_props_rec &conf = dev->ecc.ctx.conf, &req = dev->ecc.requirements;
    // With either step size unknown there is nothing to compare, and the configuration is
    // accepted.
    if (!conf.step_size || !req.step_size)
        return true;
    const u32 ws = dev->mtd.writesize;
    const u32 corr = ws * conf.strength / conf.step_size;
    const u32 need = ws * req.strength / req.step_size;
    // Both tests are needed. On a 2048-byte page, 4 bits per 512 and 8 bits per 1024 both correct
    // 16 bits, but eight flips in one step would defeat the first.
    return corr >= need && conf.strength >= req.strength;
}

void of_get_nand_ecc_user_config(nand_generic_device *dev)
{
    const of_node *np = dev->mtd.dev.of_node;
    if (!np)
        return;
    nand_ecc_props_rec &u = dev->ecc.user_settings;
    if (of_property_present(np, "nand-no-ecc-engine")) {
        u.engine_kind = NAND_ECC_ENGINE_TYPE_NONE;
    } else if (of_property_present(np, "nand-use-soft-ecc-engine")) {
        u.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
    } else {
        of_node *eng = of_parse_phandle(np, "nand-ecc-engine", 0);
        if (!eng)
            u.engine_kind = NAND_ECC_ENGINE_TYPE_UNSET;
        else
            u.engine_kind = eng == np ? NAND_ECC_ENGINE_TYPE_CHIP : NAND_ECC_ENGINE_TYPE_HOST;
        // Drops the reference taken by of_parse_phandle; the pointer was only compared, not kept.
        of_node_put(eng);
    }
    const char *s;
    // Set first, so that an absent or unrecognised name reads as unset.
    u.algorithm = NAND_ECC_ALGO_UNSET;
    if (!of_property_read_string(np, "nand-ecc-algo", &s)) {
        if (!strcasecmp(s, "hamming"))
            u.algorithm = NAND_ECC_ALGO_HAMMING;
        else if (!strcasecmp(s, "bch"))
            u.algorithm = NAND_ECC_ALGO_BCH;
        else if (!strcasecmp(s, "rs"))
            u.algorithm = NAND_ECC_ALGO_RS;
    }
    u.placement = NAND_ECC_PLACEMENT_UNSET;
    if (!of_property_read_string(np, "nand-ecc-placement", &s)) {
        if (!strcasecmp(s, "oob"))
            u.placement = NAND_ECC_PLACEMENT_OOB_AREA;
        else if (!strcasecmp(s, "interleaved"))
            u.placement = NAND_ECC_PLACEMENT_INTERLEAVE;
    }
    u32 v;
    // A missing property or a value with the top bit set leaves the earlier setting as it was.
    if (!of_property_read_u32(np, "nand-ecc-strength", &v) && (s32)v >= 0)
        u.strength = v;
    if (!of_property_read_u32(np, "nand-ecc-step-size", &v) && (s32)v >= 0)
        u.step_size = v;
    if (of_property_present(np, "nand-ecc-maximize"))
        u.flags |= NAND_ECC_MAXIMIZE_STRENGTH;
}

// Copies a bit string between arbitrary bit offsets, low bit first, in pieces that cross no byte
// boundary on either side. Moving 7 bits from offset 3 to offset 6 takes pieces of 2, 3 and 2
// bits. Destination bits outside the range are preserved.
void nand_extract_bits(u8 *dst, unsigned dst_off, const u8 *src, unsigned src_off, unsigned nbits)
{
    dst += dst_off / 8;
    dst_off %= 8;
    src += src_off / 8;
    src_off %= 8;
    while (nbits) {
        unsigned n = min(8 - dst_off, 8 - src_off);
        n = min(n, nbits);
        const u8 mask = (u8)((1u << n) - 1);
        const u8 bits = (u8)((*src >> src_off) & mask);
        *dst = (u8)((*dst & ~(mask << dst_off)) | (bits << dst_off));
        dst_off += n;
        src_off += n;
        nbits -= n;
        if (dst_off == 8) {
            dst++;
            dst_off = 0;
        }
        if (src_off == 8) {
            src++;
            src_off = 0;
        }
    }
}
