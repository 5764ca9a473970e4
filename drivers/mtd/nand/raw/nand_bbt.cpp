// The bad-block table: two bits per eraseblock in memory, built from the
// factory markers or kept on flash as a main table and a mirror found by
// their patterns, versioned, and rewritten whenever a block goes bad.
#include <morvu/mtd/rawnand.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/mm_util.h>
#include <morvu/vmalloc.h>

namespace {

// Because mark_entry only ORs bits in, a good block can become worn or reserved, but never good
// again. Worn and reserved together give 1 | 2 = 3, the same value as factory bad, so such a block
// still counts as bad.
constexpr u8 BBT_GOOD = 0, BBT_WORN = 1, BBT_RESERVED = 2, BBT_FACTORY_BAD = 3;

const u8 main_pattern[] = {'B', 'b', 't', '0'};
// The two patterns differ in every byte, so search_table can look for a main table and a mirror in
// the same candidate blocks without taking one for the other.
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
// There are two bytes because the marker of a chip with a 16-bit bus is compared over both of
// them; other chips use the first.
const u8 ff_pattern[] = {0xff, 0xff};

constexpr bbt_descriptor make_desc(u32 options, s32 offs, s32 veroffs, const u8 *pattern)
{
    bbt_descriptor d{};
    d.options = options;
    // Page 0 is a real page number, so -1 stands for "no table known". pick_block, decide_and_sync
    // and reserve_areas all test for this value.
    for (int i = 0; i < 8; i++)
        d.pages[i] = -1;
    d.offs = offs;
    d.veroffs = veroffs;
    d.len = 4;
    d.maxblocks = 4;
    d.pattern = pattern;
    return d;
}

// The plain 2 is the entry width in bits, which bits_of extracts again. The flags ask for one
// versioned table per chip, looked for from the last block downwards, created when absent and
// written back.
constexpr u32 default_opts =
    2 | NAND_BBT_LASTBLOCK | NAND_BBT_PERCHIP | NAND_BBT_VERSION | NAND_BBT_CREATE | NAND_BBT_WRITE;
static_assert(default_opts == 0x2392);
// The pattern takes OOB bytes 8 to 11 and the version byte 12, so the data area holds nothing but
// table entries.
constexpr bbt_descriptor default_main = make_desc(default_opts, 8, 12, main_pattern);
constexpr bbt_descriptor default_mirror = make_desc(default_opts, 8, 12, mirror_pattern);
// Without OOB the same header moves into the data area: pattern in bytes 0 to 3, version in byte
// 4, and the entries begin at byte 5.
constexpr bbt_descriptor default_main_no_oob = make_desc(default_opts | NAND_BBT_NO_OOB, 0, 4, main_pattern);
constexpr bbt_descriptor default_mirror_no_oob = make_desc(default_opts | NAND_BBT_NO_OOB, 0, 4, mirror_pattern);

// Four blocks share a byte, lowest block in the lowest bits. Block 5 is in byte 5 >> 2 = 1 at
// shift (5 & 3) << 1 = 2.
u8 get_entry(raw_nand_chip *chip, u32 block) { return (chip->block_table[block >> 2] >> ((block & 3) << 1)) & 3; }
// The new state is ORed over the old one and no bit is cleared, so a caller that needs to know the
// outcome has to read the entry back, as reserve_areas does.
void mark_entry(raw_nand_chip *chip, u32 block, u8 v) { chip->block_table[block >> 2] |= (u8)((v & 3) << ((block & 3) << 1)); }

mtd_device *m(raw_nand_chip *chip) { return nand_to_mtd(chip); }
u32 erase_shift(raw_nand_chip *chip) { return chip->table_block_shift; }
u32 chip_count(raw_nand_chip *chip) { return chip->gen.memorg.target_count; }
u32 blocks_per_chip(raw_nand_chip *chip) { return (u32)(nanddev_target_size(&chip->gen) >> erase_shift(chip)); }
u32 blocks_total(raw_nand_chip *chip) { return (u32)(m(chip)->size >> erase_shift(chip)); }
u32 page_shift(raw_nand_chip *chip) { return chip->page_bits; }
int bits_of(const bbt_descriptor *td) { return (int)(td->options & NAND_BBT_NRBITS_MSK); }

// Tables kept per chip and the range of blocks one of them covers.
u32 table_blocks(raw_nand_chip *chip, const bbt_descriptor *td)
{
    return (td->options & NAND_BBT_PERCHIP) ? blocks_per_chip(chip) : blocks_total(chip);
}

// A null descriptor passes because the mirror is optional. The table code divides by the entry
// width, copies the pattern and sizes its buffers from these fields without testing them again, so
// this has to run before the first search.
int check_descriptor(raw_nand_chip *chip, const bbt_descriptor *td)
{
    if (!td)
        return 0;
    const int bits = bits_of(td);
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
        return -EINVAL;
    if (td->options & NAND_BBT_NO_OOB) {
        if ((chip->table_options & (NAND_BBT_USE_FLASH | NAND_BBT_NO_OOB)) != (NAND_BBT_USE_FLASH | NAND_BBT_NO_OOB))
            return -EINVAL;
        // The header layout is fixed here because read_table and write_table skip exactly len
        // bytes, plus one for a version, before the first entry. Saving old content is refused, as
        // that branch of write_table exists just for tables with OOB.
        if (td->offs || ((td->options & NAND_BBT_VERSION) && td->veroffs != td->len) ||
            (td->options & NAND_BBT_SAVECONTENT))
            return -EINVAL;
    } else if (td->offs < 0 || td->len < 0 || (u32)(td->offs + td->len) > m(chip)->oobsize ||
               ((td->options & NAND_BBT_VERSION) && (td->veroffs < 0 || (u32)td->veroffs >= m(chip)->oobsize))) {
        return -EINVAL;
    }
    if (td->maxblocks <= 0 || td->len <= 0 || !td->pattern)
        return -EINVAL;
    // A table has to fit in one eraseblock, since write_table picks and erases a single block for
    // it. With 4096 blocks at 2 bits this gives 1024 bytes, or 1029 with a 4-byte pattern and a
    // version in the data area.
    u64 size = (u64)table_blocks(chip, td) * (u32)bits / 8;
    if (td->options & NAND_BBT_NO_OOB)
        size += (u32)td->len + ((td->options & NAND_BBT_VERSION) ? 1 : 0);
    if (size > m(chip)->erasesize)
        return -EINVAL;
    return 0;
}

int read_oob_place(raw_nand_chip *chip, loff_t offs, u8 *data, size_t dlen, u8 *oob, size_t olen)
{
    mtd_oob_request req{};
    req.mode = mtd_oob_place;
    req.data_buf = data;
    req.data_len = dlen;
    req.oob_buf = oob;
    req.oob_len = olen;
    return mtd_read_oob(m(chip), offs, &req);
}

// Enters factory-marked blocks into the table in memory. A negative chipnr covers the whole
// device, otherwise just the blocks of that chip. buf must hold one page's OOB.
int scan_markers(raw_nand_chip *chip, u8 *buf, const bbt_descriptor *bd, int chipnr)
{
    pr_info("nand: Scanning device for bad blocks\n");
    u32 first, count;
    if (chipnr < 0) {
        first = 0;
        count = blocks_total(chip);
    } else {
        if ((u32)chipnr >= chip_count(chip)) {
            pr_warn("nand: create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr + 1, (int)chip_count(chip));
            return -EINVAL;
        }
        count = blocks_per_chip(chip);
        first = (u32)chipnr * count;
    }
    const u32 oobsize = m(chip)->oobsize;
    for (u32 b = first; b < first + count; b++) {
        const loff_t from = (loff_t)b << erase_shift(chip);
        // nand_bbm_next_page gives the next page that may carry a marker, starting from its
        // argument, and a negative value ends the walk over this block.
        for (int p = nand_bbm_next_page(chip, 0); p >= 0; p = nand_bbm_next_page(chip, p + 1)) {
            const int ret = read_oob_place(chip, from + ((loff_t)p << page_shift(chip)), nullptr, 0, buf, oobsize);
            // ECC results do not stop the scan, because the marker bytes are compared as raw
            // values anyway. Other errors abort it, leaving the entries made so far in place.
            if (ret < 0 && ret != -EUCLEAN && ret != -EBADMSG)
                return ret;
            // One marker byte that differs from the pattern is enough. The break keeps a block
            // with several marked pages from being counted more than once in bad_blocks.
            if (memcmp(buf + bd->offs, bd->pattern, (size_t)bd->len)) {
                mark_entry(chip, b, BBT_FACTORY_BAD);
                pr_warn("nand: Bad eraseblock %d at 0x%012llx\n", (int)b, (unsigned long long)from);
                m(chip)->ecc_counters.bad_blocks++;
                break;
            }
        }
    }
    return 0;
}

// Fills pages[] and version[] of one descriptor by reading the first page of each candidate block
// and comparing the pattern. The first match wins, and the entries themselves are not read here.
void search_table(raw_nand_chip *chip, u8 *buf, bbt_descriptor *td)
{
    const bool perchip = td->options & NAND_BBT_PERCHIP;
    const u32 chips = perchip ? chip_count(chip) : 1;
    const u32 bpc = perchip ? blocks_per_chip(chip) : blocks_total(chip);
    const bool down = td->options & NAND_BBT_LASTBLOCK;
    const u32 ps = m(chip)->writesize;
    for (u32 i = 0; i < chips; i++) {
        td->version[i] = 0;
        td->pages[i] = -1;
        // The bound on bpc keeps bpc - 1 - k from wrapping below zero on a chip with fewer blocks
        // than maxblocks.
        for (int k = 0; k < td->maxblocks && (u32)k < bpc; k++) {
            // With 1024 blocks per chip, a search downwards on chip 1 and maxblocks 4 tries blocks
            // 2047, 2046, 2045 and 2044.
            const u32 block = i * bpc + (down ? bpc - 1 - (u32)k : (u32)k);
            const loff_t offs = (loff_t)block << erase_shift(chip);
            const u8 *pat;
            int ret;
            if (td->options & NAND_BBT_NO_OOB) {
                ret = read_oob_place(chip, offs, buf, ps, nullptr, 0);
                pat = buf;
            } else {
                ret = read_oob_place(chip, offs, buf, ps, buf + ps, m(chip)->oobsize);
                pat = buf + ps;
            }
            // A candidate that cannot be read is passed over, since the table may sit in the next
            // one.
            if (ret < 0 && ret != -EUCLEAN && ret != -EBADMSG)
                continue;
            if (!memcmp(pat + td->offs, td->pattern, (size_t)td->len)) {
                // The position is kept as a page number. With 64 pages per block, block 2047
                // becomes page 131008, and pick_block shifts it back.
                td->pages[i] = (s32)(block << (erase_shift(chip) - page_shift(chip)));
                if (td->options & NAND_BBT_VERSION)
                    td->version[i] = pat[td->veroffs];
                break;
            }
        }
    }
    for (u32 i = 0; i < chips; i++) {
        if (td->pages[i] == -1)
            pr_warn("nand: Bad block table not found for chip %d\n", (int)i);
        else
            pr_info("nand: Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
    }
}

// Decodes num entries starting at page and adds them to the table in memory, where first is the
// block number of entry 0. Returns 0, -EUCLEAN when the data was usable but had corrected
// bitflips, or another negative error.
int read_table(raw_nand_chip *chip, u8 *buf, int page, u32 num, const bbt_descriptor *td, u32 first)
{
    const int bits = bits_of(td);
    const u8 msk = (u8)((1u << bits) - 1);
    // s is the base-2 logarithm of the entries per byte, and posmask keeps the bit position inside
    // the byte. With 2 bits s is 2, so entry 7 sits at (7 << 1) & 6 = 6, the top two bits of table
    // byte 1.
    const int s = bits == 1 ? 3 : bits == 2 ? 2 : bits == 4 ? 1 : 0;
    const u8 posmask = s == 3 ? 0x07 : s == 2 ? 0x06 : s == 1 ? 0x04 : 0x00;
    size_t total = (size_t)num * (size_t)bits / 8;
    if (!total)
        total = 1;
    loff_t from = (loff_t)page << page_shift(chip);
    size_t skip = 0;
    if (td->options & NAND_BBT_NO_OOB)
        skip = (size_t)td->len + ((td->options & NAND_BBT_VERSION) ? 1 : 0);
    int result = 0;
    u32 done = 0; // table bytes handled
    while (done < total) {
        // The first read also covers the header, which is why skip is added to the length. It is
        // set to 0 after that chunk, so later chunks start directly with entries.
        const size_t want = min<size_t>(total - done + skip, m(chip)->erasesize);
        size_t got = 0;
        const int ret = mtd_read(m(chip), from, want, &got, buf);
        if (ret < 0) {
            if (ret == -EBADMSG) {
                pr_info("nand: nand_bbt: ECC error in BBT at 0x%012llx\n", (unsigned long long)from);
                // Nothing of this chunk has been decoded yet. decide_and_sync reacts to -EBADMSG
                // by dropping this copy and choosing again.
                return ret;
            }
            if (ret == -EUCLEAN) {
                pr_info("nand: nand_bbt: corrected error in BBT at 0x%012llx\n", (unsigned long long)from);
                // The entries are still used, but the result is remembered so that decide_and_sync
                // writes both tables afresh.
                result = ret;
            } else {
                pr_info("nand: nand_bbt: error reading BBT\n");
                return ret;
            }
        }
        for (size_t k = skip; k < want; k++, done++) {
            const u8 byte = buf[k];
            const int per_byte = 8 / bits;
            for (int j = 0; j < per_byte; j++) {
                const u32 idx = done * (u32)per_byte + (u32)j;
                // The last byte may hold more positions than there are blocks left, and those must
                // not reach mark_entry.
                if (idx >= num)
                    break;
                const u8 pos = (u8)((idx << (3 - s)) & posmask);
                const u8 tmp = (u8)((byte >> pos) & msk);
                // All ones means good, which is also what erased flash reads as, so such an entry
                // needs no mark.
                if (tmp == msk)
                    continue;
                const loff_t at = (loff_t)(first + idx) << erase_shift(chip);
                if (td->reserved_block_code && tmp == (td->reserved_block_code & msk)) {
                    pr_info("nand: nand_read_bbt: reserved block at 0x%012llx\n", (unsigned long long)at);
                    mark_entry(chip, first + idx, BBT_RESERVED);
                    m(chip)->ecc_counters.bbt_blocks++;
                    continue;
                }
                pr_info("nand: nand_read_bbt: bad block at 0x%012llx\n", (unsigned long long)at);
                // Zero is factory bad and the values in between are worn. With 2 bits, 0 gives
                // factory bad and 2 gives worn. With 1 bit there is no value in between, so a worn
                // block comes back as factory bad.
                mark_entry(chip, first + idx, tmp == 0 ? BBT_FACTORY_BAD : BBT_WORN);
                m(chip)->ecc_counters.bad_blocks++;
            }
        }
        from += (loff_t)want;
        skip = 0;
    }
    return result;
}

// A chipsel of 0 or more limits a per-chip table to that chip. The first hard error ends the walk,
// while -EUCLEAN is kept and returned after the remaining chips are read.
int read_abs_table(raw_nand_chip *chip, u8 *buf, const bbt_descriptor *td, int chipsel)
{
    if (td->options & NAND_BBT_PERCHIP) {
        const u32 bpc = blocks_per_chip(chip);
        int result = 0;
        for (u32 i = 0; i < chip_count(chip); i++) {
            if (chipsel >= 0 && (u32)chipsel != i)
                continue;
            const int r = read_table(chip, buf, td->pages[i], bpc, td, i * bpc);
            if (r && r != -EUCLEAN)
                return r;
            if (r)
                result = r;
        }
        return result;
    }
    return read_table(chip, buf, td->pages[0], blocks_total(chip), td, 0);
}

// Returns the block number for the next write of td, or -ENOSPC. A known table is rewritten where
// it is; otherwise the candidates are tried in the order search_table uses, so the result can be
// found again at the next start.
int pick_block(raw_nand_chip *chip, const bbt_descriptor *td, const bbt_descriptor *md, int chipnr)
{
    const u32 pshift = erase_shift(chip) - page_shift(chip);
    if (td->pages[chipnr] != -1)
        return td->pages[chipnr] >> pshift;
    const bool perchip = td->options & NAND_BBT_PERCHIP;
    const u32 bpc = perchip ? blocks_per_chip(chip) : blocks_total(chip);
    const u32 base = perchip ? (u32)chipnr * bpc : 0;
    const bool down = td->options & NAND_BBT_LASTBLOCK;
    for (int k = 0; k < td->maxblocks && (u32)k < bpc; k++) {
        const u32 block = base + (down ? bpc - 1 - (u32)k : (u32)k);
        const u8 st = get_entry(chip, block);
        // Reserved is no obstacle, because reserve_areas gives that state to these very
        // candidates.
        if (st == BBT_WORN || st == BBT_FACTORY_BAD)
            continue;
        // The block holding the other copy is left out, or the erase in write_table would destroy
        // the table that is meant to survive a failed write.
        if (md && md->pages[chipnr] != -1 && (u32)(md->pages[chipnr] >> pshift) == block)
            continue;
        return (int)block;
    }
    return -ENOSPC;
}

// Takes a failed table block out of use. The mark in memory comes first and stays even when the
// marker write fails, and pages[] goes back to -1 so that pick_block searches again instead of
// returning the same block.
void retire_block(raw_nand_chip *chip, bbt_descriptor *td, int chipnr, u32 block)
{
    mark_entry(chip, block, BBT_WORN);
    nand_chip_acquire(chip);
    const int ret = nand_markbad_marker(chip, (loff_t)block << erase_shift(chip));
    nand_chip_release(chip);
    if (ret)
        pr_warn("nand: nand_bbt: error %d while marking block %d bad\n", ret, (int)block);
    td->pages[chipnr] = -1;
}

// Gives the bits to clear in an entry that starts as all ones, the reverse of the decoding in
// read_table. With 2 bits, worn clears bit 0 and leaves 2, and factory bad clears both and leaves
// 0.
u8 state_mask(int bits, u8 state, const bbt_descriptor *td)
{
    switch (state) {
    case BBT_WORN:
        return bits <= 2 ? 0x01 : bits == 4 ? 0x0C : 0x0F;
    case BBT_RESERVED:
        // With a 2-bit code of 1 the mask is ~1 & 3 = 2, which leaves 1 in the entry. Without a
        // code nothing is cleared, so a reserved block is stored as good and reserve_areas has to
        // mark it again after each load.
        return td->reserved_block_code ? (u8)(~td->reserved_block_code & ((1u << bits) - 1)) : 0;
    case BBT_FACTORY_BAD:
        return bits == 1 ? 0x01 : bits == 2 ? 0x03 : bits == 4 ? 0x0F : 0xFF;
    default:
        return 0;
    }
}

// Writes td from the table in memory, for one chip or for all of them when chipsel is negative. md
// is the other copy and serves to keep its block out of the choice. buf must come from
// alloc_block_buffer.
int write_table(raw_nand_chip *chip, u8 *buf, bbt_descriptor *td, bbt_descriptor *md, int chipsel)
{
    mtd_device *mtd = m(chip);
    const bool perchip = td->options & NAND_BBT_PERCHIP;
    const u32 chips = perchip ? chip_count(chip) : 1;
    const u32 num = table_blocks(chip, td);
    const int bits = bits_of(td);
    const int s = bits == 1 ? 3 : bits == 2 ? 2 : bits == 4 ? 1 : 0;
    const u8 posmask = s == 3 ? 0x07 : s == 2 ? 0x06 : s == 1 ? 0x04 : 0x00;
    const u32 ps = mtd->writesize, oobsize = mtd->oobsize;
    const bool version = td->options & NAND_BBT_VERSION;
    for (u32 c = 0; c < chips; c++) {
        if (chipsel >= 0 && perchip && (u32)chipsel != c)
            continue;
        int ret;
        // Each failed erase or write retires the block and starts over with another. The image is
        // rebuilt in each round, so it already lists the block just retired. The loop ends with
        // success or when pick_block runs out of candidates.
        for (;;) {
            const int block = pick_block(chip, td, md, (int)c);
            if (block < 0) {
                pr_err("nand: No space left to write bad block table\n");
                ret = block;
                goto fail;
            }
            const loff_t to = (loff_t)block << erase_shift(chip);
            size_t tbytes = (size_t)num * (size_t)bits / 8;
            if (!tbytes)
                tbytes = 1;
            size_t ooboffs, len;
            u8 *oob;
            if (td->options & NAND_BBT_NO_OOB) {
                ooboffs = (size_t)td->len + (version ? 1 : 0);
                // The length is rounded up to whole pages. 1024 blocks at 2 bits need 256 bytes,
                // with the 5-byte header 261, so one 2048-byte page is written and its tail stays
                // 0xff.
                len = (tbytes + ooboffs + ps - 1) / ps * ps;
                memset(buf, 0xff, len);
                memcpy(buf, td->pattern, (size_t)td->len);
                if (version)
                    buf[td->veroffs] = td->version[c];
                oob = nullptr;
            } else {
                ooboffs = 0;
                len = (tbytes + ps - 1) / ps * ps;
                if (td->options & NAND_BBT_SAVECONTENT) {
                    size_t got = 0;
                    ret = mtd_read(mtd, to, mtd->erasesize, &got, buf);
                    // The byte count decides and not the return code, because a read with an ECC
                    // error can still deliver the whole block.
                    if (got != mtd->erasesize) {
                        pr_info("nand: nand_bbt: error reading block for writing the bad block table\n");
                        return ret < 0 ? ret : -EIO;
                    }
                    if (ret == -EBADMSG)
                        pr_warn("nand: nand_bbt: ECC error while reading block for writing bad block table\n");
                    len = mtd->erasesize;
                    oob = buf + len;
                    // The saved OOB of page 1 onwards goes behind the slot of page 0. That first
                    // slot is blanked below and receives the pattern and version.
                    ret = read_oob_place(chip, to + ps, nullptr, 0, oob + oobsize,
                                         (len / ps - 1) * oobsize);
                    if (ret < 0 && ret != -EUCLEAN && ret != -EBADMSG)
                        goto fail;
                    memset(oob, 0xff, oobsize);
                    memset(buf, 0xff, tbytes);
                } else {
                    memset(buf, 0xff, len);
                    oob = buf + len;
                    memset(oob, 0xff, (len / ps) * oobsize);
                }
                memcpy(oob + td->offs, td->pattern, (size_t)td->len);
                if (version)
                    oob[td->veroffs] = td->version[c];
            }
            const u32 first = perchip ? c * num : 0;
            for (u32 i = 0; i < num; i++) {
                const u8 st = get_entry(chip, first + i);
                const u8 pos = (u8)((i << (3 - s)) & posmask);
                // Bits can only be cleared here, so the table area must have been filled with 0xff
                // above. Worn block 5 at 2 bits has position 2 in byte 1, which turns 0xff into
                // 0xfb.
                buf[ooboffs + (i >> s)] &= (u8)~(state_mask(bits, st, td) << pos);
            }
            mtd_erase_request er{};
            er.start = (u64)to;
            er.length = mtd->erasesize;
            er.failed_at = mtd_fail_addr_unknown;
            // The erase waits until the whole image is in buf, since with saved content the old
            // data exists nowhere else from here on.
            ret = nand_erase_nand(chip, &er, 1);
            if (ret < 0) {
                pr_warn("nand: nand_bbt: error while erasing BBT block %d\n", ret);
                retire_block(chip, td, (int)c, (u32)block);
                continue;
            }
            mtd_oob_request req{};
            req.mode = mtd_oob_place;
            req.data_buf = buf;
            req.data_len = len;
            // oob is null when the header is in the data area, and the request then carries data
            // only.
            if (oob) {
                req.oob_buf = oob;
                req.oob_len = (len / ps) * oobsize;
            }
            ret = mtd_write_oob(mtd, to, &req);
            if (ret < 0) {
                pr_warn("nand: nand_bbt: error while writing BBT block %d\n", ret);
                retire_block(chip, td, (int)c, (u32)block);
                continue;
            }
            pr_info("nand: Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
                    td->version[c]);
            // The position is recorded only after the write succeeded. From then on pick_block
            // returns this block for each later update.
            td->pages[c] = (s32)((u32)block << (erase_shift(chip) - page_shift(chip)));
            break;
        }
        continue;
    fail:
        pr_warn("nand: nand_bbt: error while writing bad block table %d\n", ret);
        return ret;
    }
    return 0;
}

// Room for one eraseblock of data followed by the OOB of all its pages. With 128 KiB blocks,
// 2048-byte pages and 64 bytes of OOB that is 131072 + 4096 = 135168 bytes. The caller releases it
// with kvfree.
u8 *alloc_block_buffer(raw_nand_chip *chip)
{
    const mtd_device *mtd = m(chip);
    const size_t len = mtd->erasesize + (size_t)(mtd->erasesize / mtd->writesize) * mtd->oobsize;
    return static_cast<u8 *>(kvmalloc(len, GFP_KERNEL));
}

// For each table, chooses which copy to load, loads or creates it, and brings the copies in line.
// It relies on pages[] and version[] being filled in before. Bit 0 of writeops asks for a write of
// the main table, bit 1 for the mirror.
int decide_and_sync(raw_nand_chip *chip, u8 *buf, const bbt_descriptor *bd)
{
    bbt_descriptor *td = chip->primary_table_desc, *md = chip->mirror_table_desc;
    const bool perchip = td->options & NAND_BBT_PERCHIP;
    const int chips = perchip ? (int)chip_count(chip) : 1;
    for (int i = 0; i < chips; i++) {
        int writeops = 0;
        bool create = false;
        bbt_descriptor *rd = nullptr, *rd2 = nullptr;
        const int chipsel = perchip ? i : -1;
        if (md) {
            if (td->pages[i] == -1 && md->pages[i] == -1) {
                create = true;
                writeops = 3;
            } else if (td->pages[i] == -1) {
                rd = md;
                writeops = 1;
            } else if (md->pages[i] == -1) {
                rd = td;
                writeops = 2;
            } else if (td->version[i] == md->version[i]) {
                rd = td;
                // Without versions neither copy is known to be newer, so both are read and their
                // bad blocks add up in memory.
                if (!(td->options & NAND_BBT_VERSION))
                    rd2 = md;
            } else if ((s8)(td->version[i] - md->version[i]) > 0) {
                // The difference is taken as a signed byte so that the order survives the
                // counter's wrap: 0x01 against 0xFF gives 2, and the main table counts as newer.
                // The older copy is then rewritten.
                rd = td;
                writeops = 2;
            } else {
                rd = md;
                writeops = 1;
            }
        } else if (td->pages[i] == -1) {
            create = true;
            writeops = 1;
        } else {
            rd = td;
        }
        if (create) {
            // Without permission to create, the chip is left with no table and its entries in
            // memory stay as they are.
            if (!(td->options & NAND_BBT_CREATE))
                continue;
            if (!(chip->table_options & NAND_BBT_CREATE_EMPTY)) {
                const int r = scan_markers(chip, buf, bd, chipsel);
                if (r)
                    return r;
            }
            // Numbering starts at 1, as 0 is what search_table and the error path below store for
            // a missing table.
            td->version[i] = 1;
            if (md)
                md->version[i] = 1;
        }
        bbt_descriptor *const reads[2] = {rd, rd2};
        for (bbt_descriptor *r : reads) {
            if (!r)
                continue;
            const int res = read_abs_table(chip, buf, r, chipsel);
            if (res == -EBADMSG) {
                // The unreadable copy is forgotten and the same chip is taken again, i--
                // cancelling the loop's increment. The next round uses the other copy or creates a
                // new table. It cannot repeat forever, since each round gives up one copy.
                r->pages[i] = -1;
                r->version[i] = 0;
                i--;
                goto next;
            }
            // Bitflips in one copy cause both to be written, whatever the comparison above had
            // chosen.
            if (res == -EUCLEAN)
                writeops = 3;
            else if (res < 0)
                return res;
        }
        if (md) {
            const u8 v = td->version[i] > md->version[i] ? td->version[i] : md->version[i];
            td->version[i] = md->version[i] = v;
        }
        if ((writeops & 1) && (td->options & NAND_BBT_WRITE)) {
            const int r = write_table(chip, buf, td, md, chipsel);
            if (r < 0)
                return r;
        }
        // The mirror is written only after the main table succeeded, so the two are never being
        // erased at the same time.
        if ((writeops & 2) && md && (md->options & NAND_BBT_WRITE)) {
            const int r = write_table(chip, buf, md, td, chipsel);
            if (r < 0)
                return r;
        }
    next:;
    }
    return 0;
}

// Stores the table in memory to flash after a change at offs. With per-chip tables only the chip
// containing offs is written; otherwise index 0 stands for the whole device.
int rewrite_tables(raw_nand_chip *chip, loff_t offs)
{
    bbt_descriptor *td = chip->primary_table_desc, *md = chip->mirror_table_desc;
    if (!chip->block_table || !td)
        return -EINVAL;
    u8 *buf = alloc_block_buffer(chip);
    if (!buf)
        return -ENOMEM;
    int chipsel = -1, idx = 0;
    if (td->options & NAND_BBT_PERCHIP) {
        chipsel = (int)((u64)offs >> chip->target_bits);
        idx = chipsel;
    }
    // Both versions advance before either write. If the second write is then lost, the copy
    // written first carries the higher number and wins at the next start.
    td->version[idx]++;
    if (md)
        md->version[idx]++;
    int ret = 0;
    if (td->options & NAND_BBT_WRITE)
        ret = write_table(chip, buf, td, md, chipsel);
    if (!ret && md && (md->options & NAND_BBT_WRITE))
        ret = write_table(chip, buf, md, td, chipsel);
    kvfree(buf);
    return ret;
}

// Marks the blocks that hold or may hold tables as reserved, so that bbt_block_is_bad reports them
// as bad unless the caller allows reserved blocks. A null descriptor is accepted for a missing
// mirror.
void reserve_areas(raw_nand_chip *chip, bbt_descriptor *td)
{
    if (!td)
        return;
    const bool perchip = td->options & NAND_BBT_PERCHIP;
    const u32 chips = perchip ? chip_count(chip) : 1;
    const u32 bpc = perchip ? blocks_per_chip(chip) : blocks_total(chip);
    bool update = false;
    for (u32 i = 0; i < chips; i++) {
        // A table at a fixed page, or one that is never written, cannot move, so just its own
        // block is reserved. In the other case all candidates are, because pick_block may need one
        // of them later.
        if ((td->options & NAND_BBT_ABSPAGE) || !(td->options & NAND_BBT_WRITE)) {
            if (td->pages[i] == -1)
                continue;
            const u32 block = (u32)td->pages[i] >> (erase_shift(chip) - page_shift(chip));
            const u8 old = get_entry(chip, block);
            mark_entry(chip, block, BBT_RESERVED);
            if (old != BBT_RESERVED && td->reserved_block_code)
                (void)rewrite_tables(chip, (loff_t)block << erase_shift(chip));
            continue;
        }
        const bool down = td->options & NAND_BBT_LASTBLOCK;
        for (int k = 0; k < td->maxblocks && (u32)k < bpc; k++) {
            const u32 block = i * bpc + (down ? bpc - 1 - (u32)k : (u32)k);
            const u8 old = get_entry(chip, block);
            mark_entry(chip, block, BBT_RESERVED);
            // The entry is read back because the OR may change nothing: a block already at 2 or 3
            // stays so and needs no new write.
            if (old != get_entry(chip, block))
                update = true;
        }
        // The rewrite is worth its erase only if the stored format has a code for reserved blocks.
        if (update && td->reserved_block_code)
            (void)rewrite_tables(chip, (loff_t)(i * bpc) << erase_shift(chip));
        update = false;
    }
}

// The default descriptors are constants shared by all chips, while pages[] and version[] change
// for each chip, hence a private copy. The added flag tells free_dynamic that it may free it.
bbt_descriptor *dup_desc(const bbt_descriptor &d)
{
    bbt_descriptor *n = static_cast<bbt_descriptor *>(kmemdup(&d, sizeof(d), GFP_KERNEL));
    if (n)
        n->options |= NAND_BBT_DYNAMICSTRUCT;
    return n;
}

void free_dynamic(bbt_descriptor **d)
{
    if (*d && ((*d)->options & NAND_BBT_DYNAMICSTRUCT)) {
        kfree(*d);
        *d = nullptr;
    }
}

} // namespace

// The table descriptors this file allocated.
void nand_bbt_release_descs(raw_nand_chip *chip)
{
    free_dynamic(&chip->primary_table_desc);
    free_dynamic(&chip->mirror_table_desc);
    free_dynamic(&chip->marker_scan_desc);
}

// Builds the table in memory and, with NAND_BBT_USE_FLASH, synchronises it with flash. On failure
// after the allocation block_table is freed and null again, but the descriptors stay until
// nand_bbt_release_descs.
int nand_create_bbt(raw_nand_chip *chip)
{
    if (chip->table_options & NAND_BBT_USE_FLASH) {
        // Descriptors already set are kept, and a main table without a mirror is then accepted.
        if (!chip->primary_table_desc) {
            const bool no_oob = chip->table_options & NAND_BBT_NO_OOB;
            chip->primary_table_desc = dup_desc(no_oob ? default_main_no_oob : default_main);
            chip->mirror_table_desc = dup_desc(no_oob ? default_mirror_no_oob : default_mirror);
            if (!chip->primary_table_desc || !chip->mirror_table_desc) {
                nand_bbt_release_descs(chip);
                return -ENOMEM;
            }
        }
    } else {
        chip->primary_table_desc = chip->mirror_table_desc = nullptr;
    }
    if (!chip->marker_scan_desc) {
        bbt_descriptor *bd = static_cast<bbt_descriptor *>(kzalloc(sizeof(*bd), GFP_KERNEL));
        if (!bd)
            return -ENOMEM;
        bd->options = (chip->table_options & ~NAND_BBT_NO_OOB) | NAND_BBT_DYNAMICSTRUCT;
        bd->offs = (s32)chip->marker_offset;
        bd->len = (chip->chip_options & NAND_OPT_BUS16) ? 2 : 1;
        bd->pattern = ff_pattern;
        chip->marker_scan_desc = bd;
    }
    const u32 size = max<u32>(1, (u32)(m(chip)->size >> (erase_shift(chip) + 2)));
    // Zeroed memory means that each block starts as good, since BBT_GOOD is 0.
    chip->block_table = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
    if (!chip->block_table)
        return -ENOMEM;
    bbt_descriptor *td = chip->primary_table_desc, *md = chip->mirror_table_desc;
    int ret;
    if (!td) {
        ret = scan_markers(chip, chip->page_buffer, chip->marker_scan_desc, -1);
        if (ret) {
            pr_err("nand: nand_bbt: can't scan flash and build the RAM-based BBT\n");
            goto free_table;
        }
        return 0;
    }
    if (check_descriptor(chip, td) || check_descriptor(chip, md)) {
        pr_err("nand: bad block table descriptor refused\n");
        ret = -EINVAL;
        goto free_table;
    }
    {
        u8 *buf = alloc_block_buffer(chip);
        if (!buf) {
            ret = -ENOMEM;
            goto free_table;
        }
        if (td->options & NAND_BBT_ABSPAGE) {
            bbt_descriptor *const descs[2] = {td, md};
            for (bbt_descriptor *d : descs) {
                if (!d || !(d->options & NAND_BBT_VERSION))
                    continue;
                const u32 chips = (d->options & NAND_BBT_PERCHIP) ? chip_count(chip) : 1;
                for (u32 i = 0; i < chips; i++) {
                    const int r = read_oob_place(chip, (loff_t)d->pages[i] << page_shift(chip), buf,
                                                 m(chip)->writesize, buf + m(chip)->writesize, m(chip)->oobsize);
                    (void)r;
                    d->version[i] = (d->options & NAND_BBT_NO_OOB) ? buf[d->veroffs]
                                                                   : buf[m(chip)->writesize + d->veroffs];
                    pr_info("nand: Bad block table at page %d, version 0x%02X\n", d->pages[i], d->version[i]);
                }
            }
        } else {
            search_table(chip, buf, td);
            if (md)
                search_table(chip, buf, md);
        }
        ret = decide_and_sync(chip, buf, chip->marker_scan_desc);
        kvfree(buf);
        if (ret)
            goto free_table;
        // The reservation needs the final positions in pages[], so it follows decide_and_sync. Its
        // own rewrites allocate a separate buffer, and their result does not affect the return
        // value.
        reserve_areas(chip, td);
        reserve_areas(chip, md);
    }
    return 0;
free_table:
    kfree(chip->block_table);
    chip->block_table = nullptr;
    return ret;
}

// Answers from memory alone, without touching the flash. allow_reserved lets a caller through to
// the table blocks; worn and factory-bad blocks are refused either way.
int bbt_block_is_bad(raw_nand_chip *chip, loff_t offs, int allow_reserved)
{
    const u32 block = (u32)((u64)offs >> chip->table_block_shift);
    switch (get_entry(chip, block)) {
    case BBT_GOOD:
        return 0;
    case BBT_RESERVED:
        return allow_reserved ? 0 : 1;
    default:
        return 1;
    }
}

// The mark is made in memory first because rewrite_tables takes its content from there. It also
// holds if the rewrite fails, and the error is then returned.
int bbt_block_mark_worn(raw_nand_chip *chip, loff_t offs)
{
    const u32 block = (u32)((u64)offs >> chip->table_block_shift);
    mark_entry(chip, block, BBT_WORN);
    if (chip->table_options & NAND_BBT_USE_FLASH)
        return rewrite_tables(chip, offs);
    return 0;
}
