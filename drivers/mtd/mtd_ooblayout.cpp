// A page's out-of-band area as the driver numbers it: ECC and free
// sections, turned into byte counts, byte positions and packed copies; and
// the pairing of MLC write units.
#include <morvu/mtd/mtd.h>
#include <morvu/kernel.h>
#include <morvu/string.h>

namespace {

using section_fn = int (*)(mtd_device *, int, mtd_oob_region *);

// Shared step for both kinds of section. The region is zeroed before the checks, so a caller that
// gets an error sees an empty region and not old contents. A partition has its master looked up
// first, because the layout callbacks are taken from the master.
int layout_section(mtd_device *mtd, int section, mtd_oob_region *region, bool ecc)
{
    memset(region, 0, sizeof(*region));
    if (!mtd || section < 0)
        return -EINVAL;
    mtd_device *master = mtd_get_master(mtd);
    if (!master->oob_layout)
        return -ENOTSUPP;
    const section_fn fn = ecc ? master->oob_layout->ecc_section : master->oob_layout->free_section;
    if (!fn)
        return -ENOTSUPP;
    return fn(master, section, region);
}

// Finds the section that holds a byte counted across the packed sections, then trims the region to
// start there. With sections of 4 and 8 bytes, byte 6 is not in section 0 (0 + 4 > 6 fails);
// section 1 matches with before = 4, so its offset grows by 2 and its length drops to 6. A byte
// beyond the last section ends with the callback's error, and *sectionp is not set.
int find_section(mtd_device *mtd, int byte, int *sectionp, mtd_oob_region *region, bool ecc)
{
    int section = 0, before = 0;
    memset(region, 0, sizeof(*region));
    for (;; section++) {
        const int ret = layout_section(mtd, section, region, ecc);
        if (ret)
            return ret;
        if (before + (int)region->length > byte)
            break;
        before += (int)region->length;
    }
    *sectionp = section;
    region->offset += (u32)(byte - before);
    region->length -= (u32)(byte - before);
    return 0;
}

// Packs scattered section bytes into buf. Only the first region is trimmed by find_section; later
// ones are taken from their beginning. If the sections run out first, the callback's error is
// returned although buf already holds the earlier bytes.
int copy_out(mtd_device *mtd, u8 *buf, const u8 *oobbuf, int start, int nbytes, bool ecc)
{
    int section;
    mtd_oob_region region;
    int ret = find_section(mtd, start, &section, &region, ecc);
    while (!ret) {
        const int cnt = min<int>(nbytes, (int)region.length);
        memcpy(buf, oobbuf + region.offset, (size_t)cnt);
        buf += cnt;
        nbytes -= cnt;
        if (!nbytes)
            break;
        ret = layout_section(mtd, ++section, &region, ecc);
    }
    return ret;
}

// The reverse of copy_out. Bytes of oobbuf outside the chosen sections keep their values, so ECC
// and free bytes can be placed into one buffer by separate calls.
int copy_in(mtd_device *mtd, const u8 *buf, u8 *oobbuf, int start, int nbytes, bool ecc)
{
    int section;
    mtd_oob_region region;
    int ret = find_section(mtd, start, &section, &region, ecc);
    while (!ret) {
        const int cnt = min<int>(nbytes, (int)region.length);
        memcpy(oobbuf + region.offset, buf, (size_t)cnt);
        buf += cnt;
        nbytes -= cnt;
        if (!nbytes)
            break;
        ret = layout_section(mtd, ++section, &region, ecc);
    }
    return ret;
}

int count_bytes(mtd_device *mtd, bool ecc)
{
    mtd_oob_region region;
    int nbytes = 0;
    for (int section = 0;; section++) {
        const int ret = layout_section(mtd, section, &region, ecc);
        // A layout answers -ERANGE for a section past its last one, so that is the normal end of
        // the walk and yields the sum. Other errors are passed on, so callers must treat a
        // negative result as a failure and not as a count.
        if (ret)
            return ret == -ERANGE ? nbytes : ret;
        nbytes += (int)region.length;
    }
}

} // namespace

int mtd_ooblayout_ecc(mtd_device *mtd, int section, mtd_oob_region *region)
{
    return layout_section(mtd, section, region, true);
}

int mtd_ooblayout_free(mtd_device *mtd, int section, mtd_oob_region *region)
{
    return layout_section(mtd, section, region, false);
}

int mtd_ooblayout_find_eccregion(mtd_device *mtd, int eccbyte, int *section, mtd_oob_region *region)
{
    return find_section(mtd, eccbyte, section, region, true);
}

int mtd_ooblayout_get_eccbytes(mtd_device *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes)
{
    return copy_out(mtd, eccbuf, oobbuf, start, nbytes, true);
}

int mtd_ooblayout_set_eccbytes(mtd_device *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes)
{
    return copy_in(mtd, eccbuf, oobbuf, start, nbytes, true);
}

int mtd_ooblayout_get_databytes(mtd_device *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes)
{
    return copy_out(mtd, databuf, oobbuf, start, nbytes, false);
}

int mtd_ooblayout_set_databytes(mtd_device *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes)
{
    return copy_in(mtd, databuf, oobbuf, start, nbytes, false);
}

int mtd_ooblayout_count_eccbytes(mtd_device *mtd) { return count_bytes(mtd, true); }

int mtd_ooblayout_count_freebytes(mtd_device *mtd) { return count_bytes(mtd, false); }

int mtd_pairing_groups(mtd_device *mtd)
{
    mtd_device *master = mtd_get_master(mtd);
    // Without a usable scheme there is one group. The result is at least 1, which the functions
    // below rely on when they divide by it.
    if (!master->pairing_scheme || master->pairing_scheme->group_count <= 0)
        return 1;
    return master->pairing_scheme->group_count;
}

int mtd_wunit_to_pairing_info(mtd_device *mtd, int wunit, mtd_pairing_position *pos)
{
    mtd_device *master = mtd_get_master(mtd);
    const int pairs = mtd_wunit_per_eb(master) / mtd_pairing_groups(master);
    if (wunit < 0 || wunit >= pairs)
        return -EINVAL;
    if (master->pairing_scheme && master->pairing_scheme->unit_to_position)
        return master->pairing_scheme->unit_to_position(master, wunit, pos);
    // With no scheme callback, a unit is its own pair in group 0.
    pos->pair = wunit;
    pos->group = 0;
    return 0;
}

int mtd_pairing_info_to_wunit(mtd_device *mtd, const mtd_pairing_position *pos)
{
    mtd_device *master = mtd_get_master(mtd);
    const int groups = mtd_pairing_groups(master);
    // With 128 write units and 2 groups there are 64 pairs, so pair must be 0 to 63 and group 0 or
    // 1.
    const int pairs = mtd_wunit_per_eb(master) / groups;
    if (!pos || pos->pair < 0 || pos->pair >= pairs || pos->group < 0 || pos->group >= groups)
        return -EINVAL;
    if (master->pairing_scheme && master->pairing_scheme->position_to_unit)
        return master->pairing_scheme->position_to_unit(master, pos);
    return pos->pair;
}
