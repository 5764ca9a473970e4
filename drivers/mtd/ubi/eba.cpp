// The erase-block association: each LEB of a volume maps to the PEB that
// holds it. Access is serialised per LEB by lock entries that exist only
// while somebody holds or waits for them. Writes that the flash refuses
// move the data to a fresh PEB; atomic changes keep the old contents valid
// until the new PEB is complete.
#include "ubi.h"
#include <morvu/scatterlist.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Serves reads, writes, unmaps and atomic changes of LEBs through the volume's eba_tbl, where a
// negative pnum means unmapped. An operation first takes the LEB's lock, found in leb_lock_tree by
// volume and LEB number. When data needs a new PEB, ubi_wl_get_peb supplies it, a VID header with
// a fresh sequence number goes first, and the table entry is switched only after the writes
// succeeded; the PEB that lost out goes back to wear levelling. ubi_eba_start must run before the
// rest, as it sets up the lock tree, the sequence counter and the tables.
u64 ubi_next_sqnum(ubi_device *ubi) { return ubi->next_sqnum++; }

static int vol_compat(const ubi_volume *vol)
{
    return vol->vol_id == UBI_LAYOUT_VOL_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
}

// Takes no lock and checks no range: lnum must lie within the table, and the answer lasts only
// while the caller keeps the mapping from changing.
int ubi_eba_leb_is_mapped(const ubi_volume *vol, int lnum) { return vol->eba_tbl->entries[lnum].pnum >= 0; }

// Failure comes back as an error pointer, never as null, so callers must test with IS_ERR. The
// caller owns the table until ubi_eba_table_replace installs it.
eba_table *ubi_eba_table_create(ubi_volume *vol, int nentries)
{
    (void)vol;
    auto *tbl = static_cast<eba_table *>(kzalloc(sizeof(eba_table), GFP_KERNEL));
    if (!tbl)
        return static_cast<eba_table *>(ERR_PTR(-ENOMEM));
    tbl->entries = static_cast<eba_entry *>(kmalloc_array((size_t)nentries, sizeof(eba_entry), GFP_KERNEL));
    // For a table of zero entries a null array is not a failure; the loop below then does nothing.
    if (!tbl->entries && nentries) {
        kfree(tbl);
        return static_cast<eba_table *>(ERR_PTR(-ENOMEM));
    }
    // PEB 0 is a valid number, so unmapped entries need -1; zeroed memory would map every LEB to
    // PEB 0.
    for (int i = 0; i < nentries; i++)
        tbl->entries[i].pnum = -1;
    return tbl;
}

void ubi_eba_table_destroy(eba_table *tbl)
{
    if (!tbl)
        return;
    kfree(tbl->entries);
    kfree(tbl);
}

// Copies the part the two tables share. Growing from 10 to 20 entries copies 10 and leaves the
// others at the -1 set on creation; shrinking to 5 copies 5. It has to run before
// ubi_eba_table_replace, which frees the source.
void ubi_eba_copy_table(ubi_volume *vol, eba_table *dst, int nentries)
{
    ubi_assert(dst && vol && vol->eba_tbl);
    const eba_table *src = vol->eba_tbl;
    for (int i = 0; i < nentries && i < vol->reserved_pebs; i++)
        dst->entries[i].pnum = src->entries[i].pnum;
}

// Frees the current table and takes ownership of the new one. Passing null just drops the table,
// as the error path of ubi_eba_start does.
void ubi_eba_table_replace(ubi_volume *vol, eba_table *tbl)
{
    ubi_eba_table_destroy(vol->eba_tbl);
    vol->eba_tbl = tbl;
}

// The tree is ordered by volume id, then by LEB number: LEB 7 of volume 1 sorts before LEB 3 of
// volume 2. ltree_add_entry has to insert by the same order.
static leb_lock *ltree_lookup(ubi_device *ubi, int vol_id, int lnum)
{
    rb_node *p = ubi->leb_lock_tree.rb_node;
    while (p) {
        leb_lock *le = rb_entry(p, leb_lock, rb);
        if (vol_id < le->vol_id || (vol_id == le->vol_id && lnum < le->lnum))
            p = p->rb_left;
        else if (vol_id > le->vol_id || lnum > le->lnum)
            p = p->rb_right;
        else
            return le;
    }
    return nullptr;
}

// Finds or inserts the entry and counts a holder. The fresh entry is
// allocated before the tree is searched.
static leb_lock *ltree_add_entry(ubi_device *ubi, int vol_id, int lnum)
{
    auto *le = static_cast<leb_lock *>(kmalloc(sizeof(leb_lock), GFP_NOFS));
    if (!le)
        return static_cast<leb_lock *>(ERR_PTR(-ENOMEM));
    le->holders = 0;
    __init_rwsem(&le->mutex, "&le->mutex", nullptr);
    le->vol_id = vol_id;
    le->lnum = lnum;

    leb_lock *le1 = ltree_lookup(ubi, vol_id, lnum);
    // Somebody already holds or waits for this LEB, so all of them must share that entry's
    // semaphore and the fresh one is thrown away.
    if (le1) {
        kfree(le);
        le = le1;
    } else {
        rb_node **p = &ubi->leb_lock_tree.rb_node, *parent = nullptr;
        while (*p) {
            parent = *p;
            leb_lock *le2 = rb_entry(parent, leb_lock, rb);
            // No case for equal keys is needed, because the look-up above found none.
            if (vol_id < le2->vol_id || (vol_id == le2->vol_id && lnum < le2->lnum))
                p = &(*p)->rb_left;
            else
                p = &(*p)->rb_right;
        }
        rb_link_node(&le->rb, parent, p);
        rb_insert_color(&le->rb, &ubi->leb_lock_tree);
    }
    // The count goes up before the caller sleeps on the semaphore, so waiters are counted too and
    // the entry outlives the holder they wait for.
    le->holders++;
    return le;
}

// Drops one holder and frees the entry with the last one, so le must not be used afterwards.
static void ltree_put(ubi_device *ubi, leb_lock *le)
{
    le->holders--;
    ubi_assert(le->holders >= 0);
    if (le->holders == 0) {
        rb_erase(&le->rb, &ubi->leb_lock_tree);
        kfree(le);
    }
}

// Several readers may hold the same LEB. Locking allocates memory and can fail; on an error
// nothing is held and the unlock must not be called.
int ubi_eba_leb_read_lock(ubi_device *ubi, int vol_id, int lnum)
{
    leb_lock *le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return (int)PTR_ERR(le);
    down_read(&le->mutex);
    return 0;
}

// The caller keeps no handle: the entry is found again by its numbers, which works because the
// caller's own count keeps it in the tree.
void ubi_eba_leb_read_unlock(ubi_device *ubi, int vol_id, int lnum)
{
    leb_lock *le = ltree_lookup(ubi, vol_id, lnum);
    ubi_assert(le);
    if (!le)
        return;
    // The semaphore is released first, since ltree_put may free the memory it lives in.
    up_read(&le->mutex);
    ltree_put(ubi, le);
}

int ubi_eba_leb_write_lock(ubi_device *ubi, int vol_id, int lnum)
{
    leb_lock *le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return (int)PTR_ERR(le);
    down_write(&le->mutex);
    return 0;
}

// 0 locked, 1 busy, or a negative error.
int ubi_eba_leb_write_trylock(ubi_device *ubi, int vol_id, int lnum)
{
    leb_lock *le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return (int)PTR_ERR(le);
    if (down_write_trylock(&le->mutex))
        return 0;
    // The attempt counted itself as a holder, so a busy result has to give that count back.
    ltree_put(ubi, le);
    return 1;
}

void ubi_eba_leb_write_unlock(ubi_device *ubi, int vol_id, int lnum)
{
    leb_lock *le = ltree_lookup(ubi, vol_id, lnum);
    ubi_assert(le);
    if (!le)
        return;
    up_write(&le->mutex);
    ltree_put(ubi, le);
}

// Reads into a scatter list, carrying on where the last read stopped: the
// list's counters advance over its entries.
int ubi_eba_read_leb_sg(ubi_device *ubi, ubi_volume *vol, ubi_scatter_list *sgl, int lnum, int offset, int len,
                        int check)
{
    // Each round reads as much as fits the current entry. With entries of 4096 bytes, entry_offset
    // 1000 and len 5000, the first round reads 3096 bytes and the second 1904, leaving
    // entry_offset at 1904 in the next entry.
    while (len) {
        ubi_assert(sgl->entry_index < UBI_SCATTER_MAX);
        sg_entry *sg = &sgl->entries[sgl->entry_index];
        int to_read = (int)sg->length - sgl->entry_offset;
        if (to_read > len)
            to_read = len;
        const int err = ubi_eba_read_leb(ubi, vol, lnum, static_cast<u8 *>(sg_virt(sg)) + sgl->entry_offset,
                                         offset, to_read, check);
        // The counters still point at the piece that failed, as they advance only after a good
        // read.
        if (err < 0)
            return err;
        offset += to_read;
        len -= to_read;
        if (sgl->entry_offset + to_read == (int)sg->length) {
            sgl->entry_index++;
            sgl->entry_offset = 0;
        } else {
            sgl->entry_offset += to_read;
        }
    }
    return 0;
}

// Clears the mapping and hands the PEB back. Unmapping a LEB that is not mapped succeeds and does
// nothing.
int ubi_eba_unmap(ubi_device *ubi, ubi_volume *vol, int lnum)
{
    const int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    int err = ubi_eba_leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;
    const int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        down_read(&ubi->fm_eba_sem);
        // The entry is cleared before the PEB is given up, so the table does not point at a PEB
        // that is due for erasure. Here, as in the write paths, the table changes with fm_eba_sem
        // held for reading.
        vol->eba_tbl->entries[lnum].pnum = -1;
        up_read(&ubi->fm_eba_sem);
        err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
    }
    ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

// Reads part of a LEB under its read lock. With check set, the VID header supplies a CRC to
// compare the data with; for that, the request has to cover the whole stored data. Bit-flips that
// were corrected do not fail the read but have the PEB scrubbed.
int ubi_eba_read_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int offset, int len, int check)
{
    const int vol_id = vol->vol_id;
    int err, scrub = 0;
    u32 crc = 0;
    ubi_vid_io_buf *vidb = nullptr;

    err = ubi_eba_leb_read_lock(ubi, vol_id, lnum);
    if (err)
        return err;
    const int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum < 0) {
        // Never written: reads as erased flash, without flash I/O.
        ubi_eba_leb_read_unlock(ubi, vol_id, lnum);
        ubi_assert(vol->vol_type != UBI_VOL_STATIC);
        memset(buf, 0xff, (size_t)len);
        return 0;
    }
    // Only data that is not changed in place can be held against a CRC in the header, so checking
    // is switched off for dynamic volumes.
    if (vol->vol_type == UBI_VOL_DYNAMIC)
        check = 0;

retry:
    if (check) {
        vidb = ubi_vid_buffer_alloc_nofs(ubi);
        if (!vidb) {
            err = -ENOMEM;
            goto out_unlock;
        }
        err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
        if (err && err != UBI_RD_FLIPS) {
            if (err > 0) {
                // The header exists but is damaged, which is a media fault: only this read fails,
                // and the device stays writable.
                if (err == UBI_RD_BAD_HDR || err == UBI_RD_BAD_HDR_ECC) {
                    ubi_log_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
                    err = -EBADMSG;
                } else {
                    // A mapped LEB without a VID header: a software fault.
                    err = -EINVAL;
                    ubi_enter_ro_mode(ubi);
                }
            }
            goto out_free;
        } else if (err == UBI_RD_FLIPS) {
            scrub = 1;
        }
        const ubi_vid_header *vid_hdr = vidb->hdr;
        ubi_assert(lnum < (int)vid_hdr->used_ebs.value());
        // The stored CRC covers data_size bytes, so a shorter or longer read could not match it.
        ubi_assert(len == (int)vid_hdr->data_size.value());
        crc = vid_hdr->data_crc.value();
        ubi_vid_buffer_free(vidb);
        vidb = nullptr;
    }

    err = ubi_io_read_data(ubi, buf, pnum, offset, len);
    if (err) {
        if (err == UBI_RD_FLIPS) {
            scrub = 1;
        } else if (mtd_is_eccerr(err)) {
            // Nothing else can vouch for the data of a dynamic volume, so an uncorrectable error
            // is final there.
            if (vol->vol_type == UBI_VOL_DYNAMIC)
                goto out_unlock;
            // In a static volume the CRC decides. If the caller had not asked for checking, the
            // read is repeated with it; the second pass has check set and so cannot loop again.
            // Data that matches its CRC is returned as good despite the ECC error.
            scrub = 1;
            if (!check) {
                ubi_log_info(ubi, "force data checking");
                check = 1;
                goto retry;
            }
        } else {
            goto out_unlock;
        }
    }
    if (check) {
        const u32 crc1 = ubi_crc32(buf, (size_t)len);
        if (crc1 != crc) {
            ubi_log_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
            err = -EBADMSG;
            goto out_unlock;
        }
    }
    // The PEB still holds readable data but is wearing out, so wear levelling is asked to move it;
    // a failure to queue that becomes the result of the read.
    err = scrub ? ubi_wl_request_scrub(ubi, pnum) : 0;
    ubi_eba_leb_read_unlock(ubi, vol_id, lnum);
    return err;

out_free:
    ubi_vid_buffer_free(vidb);
out_unlock:
    ubi_eba_leb_read_unlock(ubi, vol_id, lnum);
    return err;
}

// Moves a LEB whose PEB failed a write into a fresh PEB: the old data up
// to `offset`, the new data after it. 0 done, -EAGAIN try again, else
// the error.
static int try_recover_peb(ubi_volume *vol, int pnum, int lnum, const void *buf, int offset, int len,
                           ubi_vid_io_buf *vidb, bool *retry)
{
    ubi_device *ubi = vol->ubi_dev;
    ubi_vid_header *vid_hdr = vidb->hdr;
    const int vol_id = vol->vol_id;
    int err, new_pnum, data_size;
    u32 crc;

    *retry = false;
    // ubi_wl_get_peb returns with fm_eba_sem held for reading, even when it fails, which is why
    // all paths go through the up_read at out_put.
    new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) {
        err = new_pnum;
        goto out_put;
    }
    ubi_log_info(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);

    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
    // The old header is the template for the new one. Without it the data cannot be moved, and
    // positive read codes become -EIO, as callers expect a negative error.
    if (err && err != UBI_RD_FLIPS) {
        if (err > 0)
            err = -EIO;
        goto out_put;
    }
    ubi_assert(vid_hdr->vol_type == UBI_HDR_VOL_DYNAMIC);

    mutex_lock(&ubi->buf_mutex);
    // The shared peb_buffer is guarded by buf_mutex. The part after offset is set to 0xff, the
    // state of erased flash, so nothing left from an earlier use remains there.
    memset(static_cast<u8 *>(ubi->peb_buffer) + offset, 0xff, (size_t)(ubi->peb_bytes - offset));
    if (offset > 0) {
        err = ubi_io_read_data(ubi, ubi->peb_buffer, pnum, 0, offset);
        if (err && err != UBI_RD_FLIPS)
            goto out_unlock;
    }
    *retry = true;
    // From here on the old data is in hand and only the new PEB can fail, so another attempt with
    // a different PEB makes sense. Before this point it would meet the same read error again.
    memcpy(static_cast<u8 *>(ubi->peb_buffer) + offset, buf, (size_t)len);
    // A failed write of 2048 bytes at offset 4096 produces a copy of 6144 bytes, and the CRC
    // covers all of them.
    data_size = offset + len;
    crc = ubi_crc32(ubi->peb_buffer, (size_t)data_size);
    // Both PEBs carry the same LEB number until the old one is erased; the higher sequence number
    // tells which is newer.
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    // Marks the PEB as a copy whose data can be checked against the data_size and data_crc set
    // here, so a copy cut short by a power loss can be recognised.
    vid_hdr->copy_flag = 1;
    vid_hdr->data_size.set((u32)data_size);
    vid_hdr->data_crc.set(crc);
    err = ubi_io_write_vid_hdr(ubi, new_pnum, vidb);
    if (err)
        goto out_unlock;
    err = ubi_io_write_data(ubi, ubi->peb_buffer, new_pnum, 0, data_size);
out_unlock:
    mutex_unlock(&ubi->buf_mutex);
    if (!err)
        vol->eba_tbl->entries[lnum].pnum = new_pnum;
out_put:
    up_read(&ubi->fm_eba_sem);
    if (!err) {
        // The old PEB refused a write, so it is returned with the flag that has it tested.
        ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
        ubi_log_info(ubi, "data was successfully recovered");
    } else if (new_pnum >= 0) {
        // The new PEB failed too: test it hard.
        ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
        ubi_log_warn(ubi, "failed to write to PEB %d", new_pnum);
    }
    return err;
}

// Runs up to UBI_IO_RETRIES + 1 attempts, each with a new PEB. The caller holds the LEB's write
// lock, so the mapping stays put between attempts.
static int recover_peb(ubi_device *ubi, int pnum, int vol_id, int lnum, const void *buf, int offset, int len)
{
    ubi_volume *vol = ubi->volume_slots[ubi_vol_slot(ubi, vol_id)];
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(ubi);
    if (!vidb)
        return -ENOMEM;
    int err = 0;
    for (int tries = 0; tries <= UBI_IO_RETRIES; tries++) {
        bool retry;
        err = try_recover_peb(vol, pnum, lnum, buf, offset, len, vidb, &retry);
        if (!err || !retry)
            break;
        ubi_log_info(ubi, "try again");
    }
    ubi_vid_buffer_free(vidb);
    return err;
}

// Makes one attempt to place a LEB in a new PEB: header, then data, then the switch of the table
// entry. The caller holds the LEB's write lock and has filled in the header. On failure the
// mapping is untouched, so the old contents stay in use.
static int eba_write_vid_and_data(ubi_volume *vol, int lnum, ubi_vid_io_buf *vidb, const void *buf, int offset,
                                  int len)
{
    ubi_device *ubi = vol->ubi_dev;
    const int vol_id = vol->vol_id;
    int opnum, err;
    const int pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        up_read(&ubi->fm_eba_sem);
        return pnum;
    }
    // Remembered before the switch, as the old PEB can be given back only once the new one has
    // taken over.
    opnum = vol->eba_tbl->entries[lnum].pnum;
    err = ubi_io_write_vid_hdr(ubi, pnum, vidb);
    if (err) {
        ubi_log_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        goto out_put;
    }
    // With len 0 only the header is written, which gives a LEB that is mapped but empty.
    if (len) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_log_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id,
                         lnum, pnum);
            goto out_put;
        }
    }
    vol->eba_tbl->entries[lnum].pnum = pnum;
out_put:
    up_read(&ubi->fm_eba_sem);
    // Trouble in returning a PEB is kept in its own variable and only logged; otherwise a write
    // that succeeded would look failed, or an -EIO that should cause a retry would be lost.
    int err2 = 0;
    if (err)
        err2 = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
    else if (opnum >= 0)
        err2 = ubi_wl_put_peb(ubi, vol_id, lnum, opnum, 0);
    if (err2)
        ubi_log_warn(ubi, "failed to return physical eraseblock %d, error %d", err ? pnum : opnum, err2);
    return err;
}

// Writes into a dynamic volume. A mapped LEB is written in place, so the target area must still be
// erased; an unmapped one gets a new PEB through eba_write_vid_and_data.
int ubi_eba_write_data(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int offset, int len)
{
    const int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    int err = ubi_eba_leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    const int pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_log_warn(ubi, "failed to write data to PEB %d", pnum);
            // Moving the data elsewhere helps only against a failing block on flash that can have
            // bad blocks. A successful recovery sets err to 0, so the device stays writable.
            if (err == -EIO && ubi->may_have_bad)
                err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
        }
        goto out;
    }

    {
        ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc_nofs(ubi);
        if (!vidb) {
            // Nothing has reached the flash yet, so running out of memory is reported without
            // switching the device to read-only.
            ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
            return -ENOMEM;
        }
        ubi_vid_header *vid_hdr = vidb->hdr;
        vid_hdr->vol_type = UBI_HDR_VOL_DYNAMIC;
        vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
        vid_hdr->vol_id.set((u32)vol_id);
        vid_hdr->lnum.set((u32)lnum);
        vid_hdr->compat = (u8)vol_compat(vol);
        vid_hdr->data_pad.set((u32)vol->data_pad);
        for (int tries = 0; tries <= UBI_IO_RETRIES; tries++) {
            err = eba_write_vid_and_data(vol, lnum, vidb, buf, offset, len);
            // Only -EIO on flash that may have bad blocks is worth another PEB; success and all
            // other errors end the loop.
            if (err != -EIO || !ubi->may_have_bad)
                break;
            if (tries == UBI_IO_RETRIES)
                break;
            // The failed PEB may already hold a header with the previous number, so the next
            // attempt takes a new one to rank above it.
            vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
            ubi_log_info(ubi, "try another PEB");
        }
        ubi_vid_buffer_free(vidb);
    }
out:
    // At this point the write has failed for good, recovery and retries included, so further
    // changes to the device are stopped.
    if (err)
        ubi_enter_ro_mode(ubi);
    ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

// Writes one LEB of a static volume in a single go, with its length and CRC in the header for
// ubi_eba_read_leb to check. The LEB must be unmapped, as the assertion below demands.
int ubi_eba_write_leb_st(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len, int used_ebs)
{
    const int vol_id = vol->vol_id;
    int data_size = len;
    if (ubi->ro_mode)
        return -EROFS;
    // Only the last LEB may be short. With 5000 bytes and a 2048-byte I/O unit, 6144 bytes are
    // written while the header and the CRC keep to 5000, so the caller's buffer must extend to the
    // rounded length.
    if (lnum == used_ebs - 1)
        len = ubi_round_up(data_size, ubi->min_io_size);
    else
        ubi_assert(!(len & (ubi->min_io_size - 1)));

    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc_nofs(ubi);
    if (!vidb)
        return -ENOMEM;
    int err = ubi_eba_leb_write_lock(ubi, vol_id, lnum);
    if (err) {
        ubi_vid_buffer_free(vidb);
        return err;
    }
    ubi_vid_header *vid_hdr = vidb->hdr;
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
    vid_hdr->vol_id.set((u32)vol_id);
    vid_hdr->lnum.set((u32)lnum);
    vid_hdr->compat = (u8)vol_compat(vol);
    vid_hdr->data_pad.set((u32)vol->data_pad);
    vid_hdr->vol_type = UBI_HDR_VOL_STATIC;
    vid_hdr->data_size.set((u32)data_size);
    vid_hdr->used_ebs.set((u32)used_ebs);
    vid_hdr->data_crc.set(ubi_crc32(buf, (size_t)data_size));
    ubi_assert(vol->eba_tbl->entries[lnum].pnum < 0);

    for (int tries = 0; tries <= UBI_IO_RETRIES; tries++) {
        err = eba_write_vid_and_data(vol, lnum, vidb, buf, 0, len);
        if (err != -EIO || !ubi->may_have_bad || tries == UBI_IO_RETRIES)
            break;
        vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
        ubi_log_info(ubi, "try another PEB");
    }
    if (err)
        ubi_enter_ro_mode(ubi);
    ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
    ubi_vid_buffer_free(vidb);
    return err;
}

// Replaces the whole contents of a LEB. The new PEB is written completely while the table still
// points to the old one, so a failed attempt leaves the old data mapped.
int ubi_eba_leb_change_atomic(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len)
{
    const int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    if (len == 0) {
        // A mapped LEB holding only its VID header.
        int err = ubi_eba_unmap(ubi, vol, lnum);
        if (err)
            return err;
        // Both calls take the LEB lock themselves, so it must not be held here.
        return ubi_eba_write_data(ubi, vol, lnum, nullptr, 0, 0);
    }

    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc_nofs(ubi);
    if (!vidb)
        return -ENOMEM;
    // One atomic change runs at a time per device, so only one of them at once ties up an old and
    // a new PEB for the same LEB. The order is alc_mutex first, then the LEB lock.
    mutex_lock(&ubi->alc_mutex);
    int err = ubi_eba_leb_write_lock(ubi, vol_id, lnum);
    if (err)
        goto out_mutex;
    {
        ubi_vid_header *vid_hdr = vidb->hdr;
        vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
        vid_hdr->vol_id.set((u32)vol_id);
        vid_hdr->lnum.set((u32)lnum);
        vid_hdr->compat = (u8)vol_compat(vol);
        vid_hdr->data_pad.set((u32)vol->data_pad);
        vid_hdr->vol_type = UBI_HDR_VOL_DYNAMIC;
        vid_hdr->data_size.set((u32)len);
        // With the flag, length and CRC in the header, an unfinished new PEB can be told from a
        // complete one after a power cut.
        vid_hdr->copy_flag = 1;
        vid_hdr->data_crc.set(ubi_crc32(buf, (size_t)len));
        for (int tries = 0; tries <= UBI_IO_RETRIES; tries++) {
            err = eba_write_vid_and_data(vol, lnum, vidb, buf, 0, len);
            if (err != -EIO || !ubi->may_have_bad || tries == UBI_IO_RETRIES)
                break;
            vid_hdr->sqnum.set(ubi_next_sqnum(ubi));
            ubi_log_info(ubi, "try another PEB");
        }
    }
    if (err)
        ubi_enter_ro_mode(ubi);
    ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
    mutex_unlock(&ubi->alc_mutex);
    ubi_vid_buffer_free(vidb);
    return err;
}

// Moves a LEB from one PEB to another for wear levelling. It returns 0 when the table points to
// the target, a positive UBI_MOVE code that tells the caller how to go on, or a negative error.
// vidb holds the source's header and is reused for the target; returning either PEB is left to the
// caller.
int ubi_eba_copy_leb(ubi_device *ubi, int from, int to, ubi_vid_io_buf *vidb)
{
    ubi_vid_header *vid_hdr = vidb->hdr;
    const int vol_id = (int)vid_hdr->vol_id.value();
    const int lnum = (int)vid_hdr->lnum.value();
    int err, data_size, aldata_size;
    u32 crc;

    ubi_assert(rwsem_is_locked(&ubi->fm_eba_sem));
    if (vid_hdr->vol_type == UBI_HDR_VOL_STATIC) {
        data_size = (int)vid_hdr->data_size.value();
        aldata_size = ubi_round_up(data_size, ubi->min_io_size);
    } else {
        // The header of a dynamic volume need not say how much was written, so the whole usable
        // area is read first and shortened later.
        data_size = aldata_size = ubi->leb_bytes - (int)vid_hdr->data_pad.value();
    }

    const int slot = ubi_vol_slot(ubi, vol_id);
    ubi_volume *vol = slot >= 0 && slot < UBI_MAX_VOLUMES ? ubi->volume_slots[slot] : nullptr;
    if (!vol)
        return UBI_MOVE_CANCEL;

    // Does not wait for the lock: its holder may itself be calling into wear levelling, as
    // ubi_eba_unmap does. A busy LEB is simply tried again later.
    err = ubi_eba_leb_write_trylock(ubi, vol_id, lnum);
    if (err)
        return err > 0 ? UBI_MOVE_RETRY : err;
    // Checked under the lock, since the volume may have shrunk or the LEB may have been rewritten
    // after the header was read. The range test comes first to keep the index inside the table.
    if (lnum >= vol->reserved_pebs || vol->eba_tbl->entries[lnum].pnum != from) {
        // Unmapped or moved meanwhile.
        err = UBI_MOVE_CANCEL;
        goto out_unlock_leb;
    }

    mutex_lock(&ubi->buf_mutex);
    err = ubi_io_read_data(ubi, ubi->peb_buffer, from, 0, aldata_size);
    if (err && err != UBI_RD_FLIPS) {
        ubi_log_warn(ubi, "error %d while reading data from PEB %d", err, from);
        err = UBI_MOVE_SRC_RD_ERR;
        goto out_unlock_buf;
    }
    // The length in use is worked out from the buffer contents and may be 0, in which case only
    // the header is written to the target.
    if (vid_hdr->vol_type == UBI_HDR_VOL_DYNAMIC)
        aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buffer, data_size);
    cond_resched();
    crc = ubi_crc32(ubi->peb_buffer, (size_t)data_size);
    cond_resched();
    if (data_size > 0) {
        vid_hdr->copy_flag = 1;
        vid_hdr->data_size.set((u32)data_size);
        vid_hdr->data_crc.set(crc);
    }
    // Drawn while the LEB is locked, so the target ranks above the source and below whatever is
    // written to this LEB afterwards.
    vid_hdr->sqnum.set(ubi_next_sqnum(ubi));

    err = ubi_io_write_vid_hdr(ubi, to, vidb);
    if (err) {
        if (err == -EIO)
            err = UBI_MOVE_DST_WR_ERR;
        goto out_unlock_buf;
    }
    cond_resched();
    // The header is read back before any data is written, so a target that cannot hold it properly
    // is given up early. Even corrected bit-flips in a PEB written just now count against it.
    err = ubi_io_read_vid_hdr(ubi, to, vidb, 1);
    if (err) {
        if (err != UBI_RD_FLIPS) {
            ubi_log_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
            if (err != -EIO && err != -ENOMEM && err != -ETIMEDOUT && err != UBI_RD_BAD_HDR &&
                err != UBI_RD_BAD_HDR_ECC)
                err = UBI_MOVE_DST_RD_ERR;
        } else {
            err = UBI_MOVE_DST_FLIPS;
        }
        goto out_unlock_buf;
    }
    if (data_size > 0) {
        err = ubi_io_write_data(ubi, ubi->peb_buffer, to, 0, aldata_size);
        if (err) {
            if (err == -EIO)
                err = UBI_MOVE_DST_WR_ERR;
            goto out_unlock_buf;
        }
        cond_resched();
    }
    // The write lock has been held since the first check, so the mapping cannot have changed; from
    // the next line on, readers use the target.
    ubi_assert(vol->eba_tbl->entries[lnum].pnum == from);
    vol->eba_tbl->entries[lnum].pnum = to;

out_unlock_buf:
    mutex_unlock(&ubi->buf_mutex);
out_unlock_leb:
    ubi_eba_leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

static void report_corrupted(const ubi_device *ubi)
{
    if (ubi->corrupt_peb_count)
        ubi_log_warn(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
}

// Builds the tables from what attaching found, then sets PEBs aside for this layer and for
// replacing bad blocks. Every error exit comes before the reserve counters change, so only the
// tables need undoing.
int ubi_eba_start(ubi_device *ubi, attach_info *ai)
{
    int i, err;
    ubi->leb_lock_tree = RB_ROOT;
    __mutex_init(&ubi->alc_mutex, "&ubi->alc_mutex");
    // Starts above every number found on the flash, so new headers rank as newer than all existing
    // ones.
    ubi->next_sqnum = ai->max_sqnum + 1;

    for (i = 0; i < ubi->table_slots + UBI_INT_VOL_COUNT; i++) {
        ubi_volume *vol = ubi->volume_slots[i];
        if (!vol)
            continue;
        cond_resched();
        eba_table *tbl = ubi_eba_table_create(vol, vol->reserved_pebs);
        if (IS_ERR(tbl)) {
            err = (int)PTR_ERR(tbl);
            goto out_free;
        }
        ubi_eba_table_replace(vol, tbl);
        // Internal volumes sit in the slots after the user ones: with 128 table slots, slot 5 is
        // volume 5 and slot 128 is UBI_INT_VOL_BASE.
        const int vol_id = i < ubi->table_slots ? i : UBI_INT_VOL_BASE + i - ubi->table_slots;
        attach_volume *av = ubi_attach_volume_find(ai, vol_id);
        // Attaching found no PEB for this volume, so its table stays fully unmapped.
        if (!av)
            continue;
        // Walk in order; PEBs past a shrink a power cut interrupted go
        // to the erase list.
        rb_node *rb = rb_first(&av->root);
        while (rb) {
            attach_peb *aeb = rb_entry(rb, attach_peb, link.rb);
            // The successor is fetched first, because the entry may leave the tree and join a list
            // below.
            rb = rb_next(rb);
            if (aeb->lnum >= vol->reserved_pebs) {
                rb_erase(&aeb->link.rb, &av->root);
                av->leb_count--;
                list_add_tail(&aeb->link.list, &ai->erase_list);
            } else {
                tbl->entries[aeb->lnum].pnum = aeb->pnum;
            }
        }
    }

    if (ubi->available_pebs < EBA_RESERVED) {
        ubi_log_error(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->available_pebs, EBA_RESERVED);
        if (ubi->corrupt_peb_count)
            ubi_log_error(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    ubi->available_pebs -= EBA_RESERVED;
    ubi->reserved_peb_total += EBA_RESERVED;

    if (ubi->may_have_bad) {
        ubi_bad_reserve_target_update(ubi);
        // If the full target cannot be met, whatever is left is reserved and attaching goes on:
        // with 12 PEBs available and a target of 40, all 12 go to the reserve and none stay
        // available.
        if (ubi->available_pebs < ubi->bad_reserve_target) {
            ubi->bad_reserve_pebs = ubi->available_pebs;
            // A tenth of the target is the mark for a reserve that is nearly gone. A target of 5
            // would give 0, so 1 is the least; a reserve of a single PEB then still brings the
            // warning.
            int min = ubi->bad_reserve_target / 10;
            if (!min)
                min = 1;
            // An image in use with most of its reserve is not worth a word.
            if (!(ai->max_sqnum > 262144 && ubi->bad_reserve_pebs > min)) {
                ubi_log_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
                             ubi->bad_reserve_pebs, ubi->bad_reserve_target);
                report_corrupted(ubi);
            }
        } else {
            ubi->bad_reserve_pebs = ubi->bad_reserve_target;
        }
        ubi->available_pebs -= ubi->bad_reserve_pebs;
        ubi->reserved_peb_total += ubi->bad_reserve_pebs;
    }
    return 0;

out_free:
    // Slots not reached yet may have no table; replacing with null copes with that, because
    // ubi_eba_table_destroy ignores null.
    for (i = 0; i < ubi->table_slots + UBI_INT_VOL_COUNT; i++) {
        if (!ubi->volume_slots[i])
            continue;
        ubi_eba_table_replace(ubi->volume_slots[i], nullptr);
    }
    return err;
}
