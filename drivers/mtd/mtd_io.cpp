// The operations every user of a flash device goes through: each checks
// the request against the device given, moves the offset up to the master
// and calls the master's method. No lock is taken here: drivers serialise
// their chips themselves.
#include <morvu/mtd/mtd.h>
#include "mtdcore.h"
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>

namespace {

// offset < 0, offset >= size or a length past the end.
bool range_bad(const mtd_device *mtd, loff_t ofs, u64 len)
{
    // Comparing len with the room left, rather than ofs + len with size, keeps a huge len from
    // wrapping, and the test before it keeps the subtraction from going below zero. With size
    // 0x1000 and ofs 0xF00, a len of 0x100 fits and 0x101 is refused.
    return ofs < 0 || (u64)ofs >= mtd->size || len > mtd->size - (u64)ofs;
}

bool writable(const mtd_device *mtd) { return mtd->flags & mtd_flag_writable; }

int check_oob_request(mtd_device *mtd, loff_t ofs, mtd_oob_request *req)
{
    // A length without its buffer counts as nothing to transfer, and the caller's record is
    // changed to say so.
    if (!req->data_buf)
        req->data_len = 0;
    if (!req->oob_buf)
        req->oob_len = 0;
    // Offset size itself is refused even for no data.
    if (range_bad(mtd, ofs, req->data_len))
        return -EINVAL;
    if (req->oob_len) {
        const u32 room = req->mode == mtd_oob_auto ? mtd->oobavail : mtd->oobsize;
        if (req->oob_offset >= room)
            return -EINVAL;
        // Counts pages from the one holding ofs to the end. With 64 pages, ofs in page 62, 64 OOB
        // bytes per page and oob_offset 16, at most 2 * 64 - 16 = 112 bytes fit. As oob_offset is
        // below room, the subtraction cannot wrap while one page is left.
        const u64 units = mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws((u64)ofs, mtd);
        if (req->oob_len > units * room - req->oob_offset)
            return -EINVAL;
    }
    return 0;
}

bool slc(const mtd_device *mtd) { return mtd->flags & mtd_flag_slc_emulation; }

// An offset of an SLC-emulated partition as the start of its block in the
// master's blocks.
loff_t slc_block_ofs(mtd_device *mtd, loff_t ofs)
{
    // With partition blocks of 0x40000 and master blocks of 0x80000, offset 0x50000 lies in block
    // 1 and gives 0x80000.
    return (loff_t)(mtd_div_by_eb((u64)ofs, mtd) * mtd_get_master(mtd)->erasesize);
}

// Only the first page of each pair of an MLC block is used.
int slc_emulated_io(mtd_device *mtd, loff_t start, bool read, mtd_oob_request *req)
{
    // Walks the request page by page, turning each pair into the master's page number for its
    // first group. With 2 KiB pages, partition blocks of 0x40000 and master blocks of 0x80000,
    // start 0x41900 gives base 0x80000, pair 3 and page_ofs 0x100; 256 master pages in 2 groups
    // make 128 pairs per block.
    mtd_device *master = mtd_get_master(mtd);
    const int groups = mtd_pairing_groups(master);
    const int pairs = mtd_wunit_per_eb(master) / groups;
    // The working copy carries the moving buffers and the per-page lengths; the caller's record
    // only gathers the totals.
    mtd_oob_request w = *req;
    const u32 block_ofs = mtd_mod_by_eb((u64)start, mtd);
    u64 base = mtd_div_by_eb((u64)start, mtd) * master->erasesize;
    mtd_pairing_position pos = {(int)mtd_div_by_ws(block_ofs, mtd), 0};
    u32 page_ofs = mtd_mod_by_ws(block_ofs, mtd);
    const u32 room = req->mode == mtd_oob_auto ? mtd->oobavail : mtd->oobsize;
    int max_bitflips = 0;
    while (req->data_done < req->data_len || req->oob_done < req->oob_len) {
        if (pos.pair >= pairs) {
            pos.pair = 0;
            base += master->erasesize;
        }
        const int unit = mtd_pairing_info_to_wunit(master, &pos);
        if (unit < 0)
            return unit;
        const loff_t page = (loff_t)(base + (u64)unit * mtd->writesize);
        // Only the first page can start midway: with 2048-byte pages and page_ofs 256, 4096 bytes
        // go as 1792, 2048 and 256. The OOB part likewise applies oob_offset to the first page
        // alone.
        w.data_len = min<size_t>(req->data_len - req->data_done, mtd->writesize - page_ofs);
        w.oob_len = min<size_t>(req->oob_len - req->oob_done, room - w.oob_offset);
        w.data_done = w.oob_done = 0;
        const int r = read ? mtd_read_oob_master(master, mtd_get_master_ofs(mtd, 0) + page + page_ofs, &w)
                           : mtd_write_oob_master(master, mtd_get_master_ofs(mtd, 0) + page + page_ofs, &w);
        // Totals of the pages before the failure stay in req; what the failing call itself moved
        // is not added.
        if (r < 0)
            return r;
        // The worst page counts, not the sum, because read_result compares flips per step with the
        // threshold.
        max_bitflips = max(max_bitflips, r);
        req->data_done += w.data_done;
        req->oob_done += w.oob_done;
        if (w.data_buf)
            w.data_buf += w.data_done;
        if (w.oob_buf)
            w.oob_buf += w.oob_done;
        w.oob_offset = 0;
        page_ofs = 0;
        pos.pair++;
    }
    return max_bitflips;
}

} // namespace

int mtd_read_oob_master(mtd_device *master, loff_t from, mtd_oob_request *req)
{
    // A driver with the OOB method gets data-only requests through it too. The fallback ignores
    // the OOB fields, so callers first make sure that no OOB buffer is given and that the data
    // method exists.
    if (master->read_oob_fn)
        return master->read_oob_fn(master, from, req);
    return master->read_fn(master, from, req->data_len, &req->data_done, req->data_buf);
}

int mtd_write_oob_master(mtd_device *master, loff_t to, mtd_oob_request *req)
{
    if (master->write_oob_fn)
        return master->write_oob_fn(master, to, req);
    return master->write_fn(master, to, req->data_len, &req->data_done, req->data_buf);
}

namespace {

// The flips a read corrected on the master count on every partition
// between it and the device read; the result becomes -EUCLEAN when the
// most flips in one step reached the device's threshold.
int read_result(mtd_device *mtd, mtd_device *master, u32 corrected_before, u32 failed_before, int r)
{
    if (mtd != master) {
        // Unsigned differences stay right even when a counter wraps between the two readings.
        const u32 corrected = master->ecc_counters.corrected_bits - corrected_before;
        const u32 failed = master->ecc_counters.ecc_failures - failed_before;
        // Stops before the master, which has no parent and whose counters already hold these
        // flips.
        for (mtd_device *d = mtd; d->parent; d = d->parent) {
            d->ecc_counters.corrected_bits += corrected;
            d->ecc_counters.ecc_failures += failed;
        }
    }
    if (r < 0)
        return r;
    // Without ECC strength there are no corrected flips to judge, so a read that did not fail is
    // plain success.
    if (mtd->ecc_strength == 0)
        return 0;
    // With a threshold of 3, a worst step of 2 flips returns 0 and one of 3 returns -EUCLEAN. The
    // data has been read in both cases; -EUCLEAN tells the caller that the block is wearing.
    return (u32)r >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

} // namespace

int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req)
{
    mtd_device *master = mtd_get_master(mtd);
    // Taken before the read, as read_result charges the partitions with the difference.
    const u32 corrected = master->ecc_counters.corrected_bits, failed = master->ecc_counters.ecc_failures;
    req->data_done = req->oob_done = 0;
    int err = check_oob_request(mtd, from, req);
    if (err)
        return err;
    // OOB bytes can only come from the OOB method; the data method alone serves requests without
    // an OOB buffer.
    if (!master->read_oob_fn && (!master->read_fn || req->oob_buf))
        return -EOPNOTSUPP;
    const int r = slc(mtd) ? slc_emulated_io(mtd, from, true, req)
                           : mtd_read_oob_master(master, (loff_t)mtd_get_master_ofs(mtd, (u64)from), req);
    return read_result(mtd, master, corrected, failed, r);
}

int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    // A data read of a master with a data method needs no request record:
    // the same checks, the method called directly.
    if (buf && master->read_fn && !master->read_oob_fn && !slc(mtd)) {
        *retlen = 0;
        if (range_bad(mtd, from, len))
            return -EINVAL;
        const u32 corrected = master->ecc_counters.corrected_bits, failed = master->ecc_counters.ecc_failures;
        const int r = master->read_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)from), len, retlen, buf);
        return read_result(mtd, master, corrected, failed, r);
    }
    // Reached for SLC emulation, an OOB-capable master or a null buf. A null buf turns into a zero
    // length in check_oob_request, so it reads nothing, and *retlen is set on failure as well.
    mtd_oob_request req = {};
    req.data_len = len;
    req.data_buf = buf;
    const int ret = mtd_read_oob(mtd, from, &req);
    *retlen = req.data_done;
    return ret;
}

int mtd_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req)
{
    mtd_device *master = mtd_get_master(mtd);
    req->data_done = req->oob_done = 0;
    if (!writable(mtd))
        return -EROFS;
    const int err = check_oob_request(mtd, to, req);
    if (err)
        return err;
    if (!master->write_oob_fn && (!master->write_fn || req->oob_buf))
        return -EOPNOTSUPP;
    if (slc(mtd))
        return slc_emulated_io(mtd, to, false, req);
    return mtd_write_oob_master(master, (loff_t)mtd_get_master_ofs(mtd, (u64)to), req);
}

int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    // As the read: a data write to a master with a data method needs no
    // request record.
    if (buf && master->write_fn && !master->write_oob_fn && !slc(mtd)) {
        *retlen = 0;
        if (!writable(mtd))
            return -EROFS;
        if (range_bad(mtd, to, len))
            return -EINVAL;
        return master->write_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)to), len, retlen, buf);
    }
    mtd_oob_request req = {};
    req.data_len = len;
    // The record serves reads and writes alike, so its buffer pointer is not const.
    req.data_buf = const_cast<u8 *>(buf);
    const int ret = mtd_write_oob(mtd, to, &req);
    *retlen = req.data_done;
    return ret;
}

int mtd_erase(mtd_device *mtd, mtd_erase_request *req)
{
    mtd_device *master = mtd_get_master(mtd);
    const u64 base = mtd_get_master_ofs(mtd, 0);
    // Set before the copy, so adj starts with the same mark and any other value after the call
    // must come from the driver.
    req->failed_at = mtd_fail_addr_unknown;
    mtd_erase_request adj = *req;
    if (!mtd->erasesize || !master->erase_fn)
        return -ENOTSUPP;
    if (req->start >= mtd->size || req->length > mtd->size - req->start)
        return -EINVAL;
    if (!writable(mtd))
        return -EROFS;
    if (!req->length)
        return 0;
    if (slc(mtd)) {
        // Start and end are both scaled by block. With partition blocks of 0x40000 and master
        // blocks of 0x80000, start 0x40000 and length 0x80000 become start 0x80000 and length
        // 0x180000 - 0x80000 = 0x100000.
        adj.start = mtd_div_by_eb(req->start, mtd) * master->erasesize;
        adj.length = mtd_div_by_eb(req->start + req->length, mtd) * master->erasesize - adj.start;
    }
    adj.start += base;
    const int ret = master->erase_fn(master, &adj);
    if (adj.failed_at != mtd_fail_addr_unknown) {
        // Brings the failing address back to the partition's own terms: with the same block sizes,
        // 0x100000 past the base is master block 2 and is reported as 0x80000.
        req->failed_at = adj.failed_at - base;
        if (slc(mtd))
            req->failed_at = mtd_div_by_eb(req->failed_at, master) * mtd->erasesize;
    }
    return ret;
}

namespace {

using lock_slot = int (*)(mtd_device *, loff_t, u64);

// Shared by lock, unlock and the lock query; the caller picks the slot from the master. An empty
// range succeeds without reaching the driver, but only after the slot and range checks.
int lock_op(mtd_device *mtd, loff_t ofs, u64 len, lock_slot slot)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!slot)
        return -EOPNOTSUPP;
    if (range_bad(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    if (slc(mtd)) {
        ofs = (loff_t)(mtd_div_by_eb((u64)ofs, mtd) * master->erasesize);
        len = mtd_div_by_eb(len, mtd) * master->erasesize;
    }
    return slot(master, (loff_t)mtd_get_master_ofs(mtd, (u64)ofs), len);
}

} // namespace

int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len) { return lock_op(mtd, ofs, len, mtd_get_master(mtd)->lock_fn); }
int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len) { return lock_op(mtd, ofs, len, mtd_get_master(mtd)->unlock_fn); }
int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len) { return lock_op(mtd, ofs, len, mtd_get_master(mtd)->is_locked_fn); }

namespace {

// A query without the slot answers "good".
int block_query(mtd_device *mtd, loff_t ofs, int (*slot)(mtd_device *, loff_t))
{
    // Checked before the slot, so an offset past the end fails even on a device that cannot have
    // bad blocks.
    if (ofs < 0 || (u64)ofs >= mtd->size)
        return -EINVAL;
    if (!slot)
        return 0;
    if (slc(mtd))
        ofs = slc_block_ofs(mtd, ofs);
    return slot(mtd_get_master(mtd), (loff_t)mtd_get_master_ofs(mtd, (u64)ofs));
}

} // namespace

int mtd_block_isreserved(mtd_device *mtd, loff_t ofs) { return block_query(mtd, ofs, mtd_get_master(mtd)->block_isreserved_fn); }
int mtd_block_isbad(mtd_device *mtd, loff_t ofs) { return block_query(mtd, ofs, mtd_get_master(mtd)->block_isbad_fn); }

int mtd_block_markbad(mtd_device *mtd, loff_t ofs)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->block_markbad_fn)
        return -EOPNOTSUPP;
    if (ofs < 0 || (u64)ofs >= mtd->size)
        return -EINVAL;
    if (!writable(mtd))
        return -EROFS;
    if (slc(mtd))
        ofs = slc_block_ofs(mtd, ofs);
    const int ret = master->block_markbad_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)ofs));
    if (ret)
        return ret;
    // Counts the block on the partition and those above it, only after the driver succeeded; the
    // loop leaves the master's own counter alone.
    for (mtd_device *d = mtd; d->parent; d = d->parent)
        d->ecc_counters.bad_blocks++;
    return 0;
}

int mtd_max_bad_blocks(mtd_device *mtd, loff_t ofs, size_t len)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->max_bad_blocks_fn)
        return -EOPNOTSUPP;
    if (range_bad(mtd, ofs, len))
        return -EINVAL;
    return master->max_bad_blocks_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)ofs), len);
}

// Clears its results before any check, so a failed or empty call leaves *retlen at 0 and *virt
// null. The driver may map less than asked for, so callers must look at *retlen; phys may be null.
int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    *virt = nullptr;
    if (phys)
        *phys = 0;
    if (!master->point_fn)
        return -EOPNOTSUPP;
    if (range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return master->point_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)from), len, retlen, virt, phys);
}

int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->unpoint_fn)
        return -EOPNOTSUPP;
    if (range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return master->unpoint_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)from), len);
}

// Returns the address or a negative error code cast to unsigned long. One address must stand for
// the whole range, so a shorter mapping is undone over the retlen bytes it covers and refused. A
// successful mapping is left in place for the caller.
unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset, unsigned long)
{
    size_t retlen;
    void *virt;
    const int ret = mtd_point(mtd, (loff_t)offset, len, &retlen, &virt, nullptr);
    if (ret)
        return (unsigned long)ret;
    if (retlen != len) {
        (void)mtd_unpoint(mtd, (loff_t)offset, retlen);
        return (unsigned long)-ENOSYS;
    }
    return (unsigned long)virt;
}

int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->panic_write_fn)
        return -EOPNOTSUPP;
    if (range_bad(mtd, to, len))
        return -EINVAL;
    if (!writable(mtd))
        return -EROFS;
    if (!len)
        return 0;
    // Set before the driver's method runs, so the method can already see it; nothing here clears
    // it.
    master->panic_write_used = true;
    return master->panic_write_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)to), len, retlen, buf);
}

// *retlen is left to the driver, so it means nothing after -EOPNOTSUPP or a zero len. The OTP
// calls go to the master whichever partition is given.
int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_region *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->get_fact_prot_info_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->get_fact_prot_info_fn(master, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_region *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->get_user_prot_info_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->get_user_prot_info_fn(master, len, retlen, buf);
}

int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->read_fact_prot_reg_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    // The offset is passed on unmoved and unchecked against size: OTP registers have their own
    // address space outside the main array, so its limits are the driver's to enforce.
    return master->read_fact_prot_reg_fn(master, from, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->read_user_prot_reg_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->read_user_prot_reg_fn(master, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->write_user_prot_reg_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    const int ret = master->write_user_prot_reg_fn(master, to, len, retlen, buf);
    if (ret)
        return ret;
    // Nothing written with no error: the OTP area is full.
    return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len)
{
    mtd_device *master = mtd_get_master(mtd);
    if (!master->lock_user_prot_reg_fn)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->lock_user_prot_reg_fn(master, from, len);
}

// Uses the master's gathering method if there is one, otherwise writes the pieces one after
// another. Pieces of 512, 0 and 1024 bytes at offset 0 go to 0 and 512, and *retlen ends at 1536.
int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
    mtd_device *master = mtd_get_master(mtd);
    *retlen = 0;
    if (!writable(mtd))
        return -EROFS;
    if (master->writev_fn)
        return master->writev_fn(master, vecs, count, (loff_t)mtd_get_master_ofs(mtd, (u64)to), retlen);
    // A master with a data method takes each piece straight, as mtd_write
    // would hand it on.
    const bool direct = master->write_fn && !master->write_oob_fn && !slc(mtd);
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].len)
            continue;
        size_t done = 0;
        // A piece that fails these tests goes through mtd_write, which gives the proper error or
        // handles the emulated case.
        if (direct && vecs[i].base && !range_bad(mtd, to, vecs[i].len))
            ret = master->write_fn(master, (loff_t)mtd_get_master_ofs(mtd, (u64)to), vecs[i].len, &done,
                                   static_cast<const u8 *>(vecs[i].base));
        else
            ret = mtd_write(mtd, to, vecs[i].len, &done, static_cast<const u8 *>(vecs[i].base));
        *retlen += done;
        // A short piece ends the run even without an error, since going on would leave a gap. The
        // result is then 0, so callers must compare *retlen with the total.
        if (ret || done != vecs[i].len)
            return ret;
        to += (loff_t)vecs[i].len;
    }
    return ret;
}

// Takes no range: the whole master is synced, and a driver without the method has nothing to do.
void mtd_sync(mtd_device *mtd)
{
    mtd_device *master = mtd_get_master(mtd);
    if (master->sync_fn)
        master->sync_fn(master);
}

// Trades size for success and reports the size reached in *size, also when it returns null. With
// 2048-byte pages and 16384 asked for, it tries 16384 and 8192, then 4096 in the final call. A
// request already at or below the floor goes straight there and is not raised.
void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size)
{
    // These tries are expected to fail at times, so they neither warn, retry hard nor wake the
    // reclaim thread; only the final allocation makes the full effort.
    constexpr gfp_t try_flags = (GFP_KERNEL & ~__GFP_KSWAPD_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY;
    const size_t floor = max<size_t>(mtd->writesize, 4096);
    size_t want = min<size_t>(*size, 4u << 20);
    while (want > floor) {
        if (void *p = kmalloc(want, try_flags)) {
            *size = want;
            return p;
        }
        // Halving may leave part of a page, so the size is rounded up again: 6144 becomes 3072 and
        // then 4096 with 2048-byte pages. As want exceeds a page here, the result is still smaller
        // and the loop ends.
        want >>= 1;
        if (want % mtd->writesize)
            want = roundup(want, (size_t)mtd->writesize);
    }
    *size = want;
    return kmalloc(want, GFP_KERNEL);
}
