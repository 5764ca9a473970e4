// The volume table: two copies in LEBs 0 and 1 of the layout volume, read
// and cross-checked at attach (one repaired from the other after an
// interrupted change, both created on an empty device), turned into the
// volume records, and rewritten copy by copy when a record changes.
#include "ubi.h"
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Keeps the volume table in memory in step with its copies on flash and builds the ubi_volume
// objects from it. At attach, ubi_vtbl_read sizes the table, gets the buffer from process_lvol or
// create_empty_lvol, and then runs init_volumes before check_attaching_info, because the second
// compares the scan results with the objects the first created. Later changes edit
// ubi->volume_table first and then pass through write_both_copies. A record's index in the table
// is its volume ID. A slot without a volume holds the constant below, so emptiness can be tested
// with a plain memory comparison.
constinit const ubi_volume_table_record ubi_empty_vtbl_record = [] {
    ubi_volume_table_record r{};
    r.crc.set(UBI_EMPTY_VTBL_RECORD_CRC);
    return r;
}();

// Does nothing unless general debug checks are enabled for the device. ubi_vtbl_check can answer 1
// or a negative code, and both become -EINVAL here.
static int self_check_vtbl(const ubi_device *ubi)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    if (ubi_vtbl_check(ubi, ubi->volume_table)) {
        ubi_log_error(ubi, "self-check failed");
        return -EINVAL;
    }
    return 0;
}

// Both copies, LEB 0 first: a cut between them leaves copy 1 new and
// copy 2 old, and the attach takes copy 1.
static int write_both_copies(ubi_device *ubi)
{
    // The layout volume shares the slot array with the user volumes, so its ID has to be mapped to
    // an index. init_volumes must have filled that slot before a record can be changed.
    ubi_volume *layout = ubi->volume_slots[ubi_vol_slot(ubi, UBI_LAYOUT_VOL_ID)];
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        // An error ends the loop at once: when the write of LEB 0 fails, LEB 1 is not touched and
        // keeps the table it had.
        int err = ubi_eba_leb_change_atomic(ubi, layout, i, ubi->volume_table, ubi->table_bytes);
        if (err)
            return err;
    }
    (void)self_check_vtbl(ubi);
    return 0;
}

// Replaces the record at idx and writes the whole table out. A null vtbl_rec clears the slot,
// which is how a volume disappears from the table. The caller's record is copied first, so its own
// CRC field is neither used nor changed.
int ubi_change_vtbl_record(ubi_device *ubi, int idx, const ubi_volume_table_record *vtbl_rec)
{
    ubi_assert(idx >= 0 && idx < ubi->table_slots);
    ubi_volume_table_record rec = vtbl_rec ? *vtbl_rec : ubi_empty_vtbl_record;
    // The CRC has to be computed last, over the finished contents. The empty record already
    // carries its own CRC and must stay identical to the constant, so it is left alone.
    if (vtbl_rec)
        rec.crc.set(ubi_crc32(&rec, UBI_VTBL_RECORD_SIZE_CRC));
    ubi->volume_table[idx] = rec;
    return write_both_copies(ubi);
}

// Every entry's record at once: removed volumes get the empty record,
// renamed ones their new name; one rewrite of both copies.
int ubi_vtbl_rename(ubi_device *ubi, list_head *rename_list)
{
    ubi_list_each(re, rename_list, ubi_rename_entry, link) {
        const ubi_volume *vol = re->desc->volume;
        ubi_volume_table_record *rec = &ubi->volume_table[vol->vol_id];
        if (re->remove) {
            *rec = ubi_empty_vtbl_record;
            continue;
        }
        // The name field is cleared before the copy because a shorter new name would otherwise
        // leave the tail of the old one behind. Going from "rootfs" to "boot" would give "bootfs"
        // with length 4, and ubi_vtbl_check rejects a name that does not end at its stated length.
        rec->name_len.set((u16)re->new_name_len);
        memset(rec->name, 0, sizeof(rec->name));
        memcpy(rec->name, re->new_name, (size_t)re->new_name_len);
        rec->crc.set(ubi_crc32(rec, UBI_VTBL_RECORD_SIZE_CRC));
    }
    return write_both_copies(ubi);
}

// Returns 0 for a good table, 1 when a record's CRC does not match, and -EINVAL when a record has
// a matching CRC but impossible contents or two volumes share a name. process_lvol relies on the
// difference: after a 1 it tries the other copy, after a negative value it gives up the attach.
int ubi_vtbl_check(const ubi_device *ubi, const ubi_volume_table_record *vtbl)
{
    int i, err = 0;
    for (i = 0; i < ubi->table_slots; i++) {
        cond_resched();
        const ubi_volume_table_record *r = &vtbl[i];
        // The on-flash values are unsigned; converted to int, one of 0x80000000 or more turns
        // negative and is caught by the sign test below.
        const int reserved_pebs = (int)r->reserved_pebs.value();
        const int alignment = (int)r->alignment.value();
        const int data_pad = (int)r->data_pad.value();
        const int upd_marker = r->upd_marker;
        const int vol_type = r->vol_type;
        const int name_len = r->name_len.value();
        const char *name = r->name;

        // Most records are empty: equal to the empty record, CRC included.
        if (!memcmp(r, &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE))
            continue;
        const u32 crc = ubi_crc32(r, UBI_VTBL_RECORD_SIZE_CRC);
        if (r->crc.value() != crc) {
            ubi_log_error(ubi, "bad CRC at record %u: %#08x, not %#08x", i, crc, r->crc.value());
            ubi_dump_vtbl_record(r, i);
            return 1;
        }
        // A record that reserves no PEBs may only be the empty record, since init_volumes treats a
        // zero here as a slot without a volume.
        if (reserved_pebs == 0) {
            if (memcmp(r, &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }
        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
            err = 3;
            goto bad;
        }
        // Zero has to be refused here, before the alignment is used as a divisor in the next two
        // checks.
        if (alignment > ubi->leb_bytes || alignment == 0) {
            err = 4;
            goto bad;
        }
        if (alignment != 1 && alignment % ubi->min_io_size) {
            err = 5;
            goto bad;
        }
        // data_pad is the tail of each LEB that an aligned volume cannot use. With LEBs of 126976
        // bytes and an alignment of 8192, 15 units fit in 122880 bytes, so data_pad must be 4096.
        // init_volumes later subtracts it to get the usable LEB size.
        if (data_pad != ubi->leb_bytes % alignment) {
            ubi_log_error(ubi, "bad data_pad, has to be %d", ubi->leb_bytes % alignment);
            err = 6;
            goto bad;
        }
        if (vol_type != UBI_HDR_VOL_DYNAMIC && vol_type != UBI_HDR_VOL_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_peb_count) {
            ubi_log_error(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
            err = 9;
            goto bad;
        }
        // The length is bounded before strnlen runs below, because it sets how far that call may
        // read into the name field.
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (name[0] == '\0') {
            err = 11;
            goto bad;
        }
        // Scanning one byte past the stated length catches errors both ways. With name_len 4,
        // "boot" gives 4 and passes, "bo" gives 2, and "bootfs" gives 5.
        if (name_len != (int)strnlen(name, (size_t)name_len + 1)) {
            err = 12;
            goto bad;
        }
    }

    // Compares each pair of named records once. A zero length marks an empty slot, as the first
    // loop has already refused a volume without a name. Names are compared only when their lengths
    // agree, so "data" and "data2" do not clash.
    for (i = 0; i < ubi->table_slots - 1; i++) {
        const int len1 = vtbl[i].name_len.value();
        if (len1 == 0)
            continue;
        for (int n = i + 1; n < ubi->table_slots; n++) {
            const int len2 = vtbl[n].name_len.value();
            if (len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, (size_t)len1)) {
                ubi_log_error(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    }
    return 0;

bad:
    ubi_log_error(ubi, "volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

// Writes one copy of the table to a fresh PEB and registers that PEB in the attach data. vtbl must
// hold table_bytes bytes, and copy becomes the LEB number, 0 or 1 for the callers here.
int ubi_vtbl_create(ubi_device *ubi, attach_info *ai, int copy, void *vtbl)
{
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(ubi);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_header *vid_hdr = vidb->hdr;
    int err, tries = 0;

retry:
    attach_peb *new_aeb = ubi_attach_take_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
        err = (int)PTR_ERR(new_aeb);
        goto out_free;
    }
    // The header is rebuilt on each try, with a new sequence number, so a PEB left over from a
    // failed try never shares its number with the one that succeeds.
    memset(vid_hdr, 0, sizeof(*vid_hdr));
    vid_hdr->vol_type = UBI_HDR_VOL_DYNAMIC;
    vid_hdr->vol_id.set((u32)UBI_LAYOUT_VOL_ID);
    vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
    vid_hdr->lnum.set((u32)copy);
    vid_hdr->sqnum.set(++ai->max_sqnum);

    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vidb);
    if (!err)
        err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->table_bytes);
    if (err)
        goto write_error;

    // The new PEB is newer than any old copy and not a copy itself, so
    // the comparison sends an old one to the erase list.
    err = ubi_attach_add_leb(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
    // Freed on success too: ubi_attach_add_leb was given only the PEB number and erase counter,
    // not this object.
    ubi_attach_peb_free(ai, new_aeb);
    ubi_vid_buffer_free(vidb);
    return err;

write_error:
    // Only -EIO is worth another PEB. Five failures lead to a retry and the sixth ends the loop,
    // so at most six PEBs are tried.
    if (err == -EIO && ++tries <= 5) {
        // Back at the head of the erase list and try another.
        list_add(&new_aeb->link.list, &ai->erase_list);
        goto retry;
    }
    ubi_attach_peb_free(ai, new_aeb);
out_free:
    ubi_vid_buffer_free(vidb);
    return err;
}

// Returns a table buffer that the caller then owns, or an error pointer after freeing both
// buffers. Both copies are read before either is judged, and LEB 0 wins whenever it passes the
// check.
static ubi_volume_table_record *process_lvol(ubi_device *ubi, attach_info *ai, attach_volume *av)
{
    ubi_volume_table_record *leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
    // Both start out as corrupted, so a copy that was not found on flash is handled like a damaged
    // one.
    int err, leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};

    for (rb_node *rb = rb_first(&av->root); rb; rb = rb_next(rb)) {
        attach_peb *aeb = rb_entry(rb, attach_peb, link.rb);
        if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) {
            // Only two copies exist; such a PEB cannot be filed.
            ubi_log_error(ubi, "bad LEB number %d in layout volume", aeb->lnum);
            err = -EINVAL;
            goto out_free;
        }
        leb[aeb->lnum] = static_cast<ubi_volume_table_record *>(kvzalloc((size_t)ubi->table_bytes, GFP_KERNEL));
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->table_bytes);
        if (err == UBI_RD_FLIPS || mtd_is_eccerr(err)) {
            // The records' CRCs decide whether the data is good.
            aeb->scrub = 1;
        } else if (err) {
            goto out_free;
        }
    }

    // The result for the exits below where a check fails without setting err itself.
    err = -EINVAL;
    if (leb[0]) {
        leb_corrupted[0] = ubi_vtbl_check(ubi, leb[0]);
        if (leb_corrupted[0] < 0)
            goto out_free;
    }
    if (!leb_corrupted[0]) {
        if (!leb[1])
            leb_corrupted[1] = 1;
        else
            leb_corrupted[1] = memcmp(leb[0], leb[1], (size_t)ubi->table_bytes) != 0;
        if (leb_corrupted[1]) {
            ubi_log_warn(ubi, "volume table copy #2 is corrupted");
            err = ubi_vtbl_create(ubi, ai, 1, leb[0]);
            if (err)
                goto out_free;
            ubi_log_info(ubi, "volume table was restored");
        }
        kvfree(leb[1]);
        return leb[0];
    }

    if (leb[1]) {
        leb_corrupted[1] = ubi_vtbl_check(ubi, leb[1]);
        if (leb_corrupted[1] < 0)
            goto out_free;
    }
    if (leb_corrupted[1]) {
        ubi_log_error(ubi, "both volume tables are corrupted");
        goto out_free;
    }
    ubi_log_warn(ubi, "volume table copy #1 is corrupted");
    // LEB 0 is rebuilt from LEB 1 before the table is used. If that write fails the attach fails
    // too, even though a good table is in memory.
    err = ubi_vtbl_create(ubi, ai, 0, leb[1]);
    if (err)
        goto out_free;
    ubi_log_info(ubi, "volume table was restored");
    kvfree(leb[0]);
    return leb[1];

out_free:
    kvfree(leb[0]);
    kvfree(leb[1]);
    return static_cast<ubi_volume_table_record *>(ERR_PTR(err));
}

static ubi_volume_table_record *create_empty_lvol(ubi_device *ubi, attach_info *ai)
{
    auto *vtbl = static_cast<ubi_volume_table_record *>(kvzalloc((size_t)ubi->table_bytes, GFP_KERNEL));
    if (!vtbl)
        return static_cast<ubi_volume_table_record *>(ERR_PTR(-ENOMEM));
    // Zeroed memory is not enough: ubi_vtbl_check recognises an empty slot by comparing it with
    // the full empty record, CRC included. Bytes past the last slot stay zero as padding.
    for (int i = 0; i < ubi->table_slots; i++)
        vtbl[i] = ubi_empty_vtbl_record;
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = ubi_vtbl_create(ubi, ai, i, vtbl);
        if (err) {
            kvfree(vtbl);
            return static_cast<ubi_volume_table_record *>(ERR_PTR(err));
        }
    }
    return vtbl;
}

static void report_corrupted(const ubi_device *ubi)
{
    if (ubi->corrupt_peb_count)
        ubi_log_error(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
}

// Creates a ubi_volume for each used slot plus one for the layout volume, then books their PEBs.
// On failure the objects already placed in volume_slots stay there, and ubi_vtbl_read frees them.
static int init_volumes(ubi_device *ubi, const attach_info *ai_c, const ubi_volume_table_record *vtbl)
{
    attach_info *ai = const_cast<attach_info *>(ai_c);
    int reserved_pebs = 0;
    ubi_volume *vol;

    for (int i = 0; i < ubi->table_slots; i++) {
        cond_resched();
        if (vtbl[i].reserved_pebs.value() == 0)
            continue;
        vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
        if (!vol)
            return -ENOMEM;
        vol->reserved_pebs = (int)vtbl[i].reserved_pebs.value();
        vol->alignment = (int)vtbl[i].alignment.value();
        vol->data_pad = (int)vtbl[i].data_pad.value();
        vol->upd_marker = vtbl[i].upd_marker;
        vol->vol_type = vtbl[i].vol_type == UBI_HDR_VOL_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
        vol->name_len = vtbl[i].name_len.value();
        vol->usable_leb_size = ubi->leb_bytes - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, (size_t)vol->name_len);
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;
        if (vtbl[i].record_flags & UBI_VTBL_FLAG_SKIP_CHECK)
            vol->skip_check = 1;
        if (vtbl[i].record_flags & UBI_VTBL_FLAG_AUTORESIZE) {
            // A value of 0 or more means an earlier slot has claimed the auto-resize role. This
            // volume is not in volume_slots yet, so it must be freed here.
            if (ubi->autoresize_volume >= 0) {
                ubi_log_error(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_volume, i);
                kfree(vol);
                return -EINVAL;
            }
            ubi->autoresize_volume = i;
        }
        ubi_assert(!ubi->volume_slots[i]);
        ubi->volume_slots[i] = vol;
        ubi->volume_count++;
        vol->ubi_dev = ubi;
        reserved_pebs += vol->reserved_pebs;

        // A dynamic volume counts all its reserved LEBs as used, so its sizes follow from the
        // record alone. For a static volume the amount of data comes from what the scan found.
        if (vol->vol_type == UBI_VOL_DYNAMIC) {
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = (s64)vol->used_ebs * vol->usable_leb_size;
            continue;
        }
        attach_volume *av = ubi_attach_volume_find(ai, i);
        if (!av || !av->leb_count)
            continue; // an empty static volume
        // Each LEB of a static volume states how many there should be. If 5 are expected and 4
        // were found, data is missing and the volume is kept but marked corrupted.
        if (av->leb_count != av->used_ebs) {
            ubi_log_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id,
                         av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        // All LEBs but the last are full. Three used LEBs of 1000 usable bytes with 200 bytes in
        // the last give 2 * 1000 + 200 = 2200.
        vol->used_bytes = (s64)(vol->used_ebs - 1) * vol->usable_leb_size;
        vol->used_bytes += av->last_data_size;
        vol->last_eb_bytes = av->last_data_size;
    }

    // The layout volume has no record in the table, so its object is filled from constants. It
    // takes part in the PEB count below like the others.
    vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = 1;
    vol->vol_type = UBI_VOL_DYNAMIC;
    vol->name_len = sizeof(UBI_LAYOUT_VOLUME_NAME) - 1;
    memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, sizeof(UBI_LAYOUT_VOLUME_NAME));
    vol->usable_leb_size = ubi->leb_bytes;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = (s64)vol->used_ebs * ubi->leb_bytes;
    vol->vol_id = UBI_LAYOUT_VOL_ID;
    vol->open_count = 1;
    ubi_assert(!ubi->volume_slots[ubi->table_slots]);
    ubi->volume_slots[ubi_vol_slot(ubi, vol->vol_id)] = vol;
    reserved_pebs += vol->reserved_pebs;
    ubi->volume_count++;
    vol->ubi_dev = ubi;

    // The totals are moved from available to reserved only once everything fits. With 98 PEBs
    // available, volumes of 97 plus the 2 of the layout volume need 99 and are refused.
    if (reserved_pebs > ubi->available_pebs) {
        ubi_log_error(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->available_pebs);
        report_corrupted(ubi);
        return -ENOSPC;
    }
    ubi->reserved_peb_total += reserved_pebs;
    ubi->available_pebs -= reserved_pebs;
    return 0;
}

static int check_av(const ubi_volume *vol, const attach_volume *av)
{
    // highest_lnum counts from zero, so it must stay below reserved_pebs, while the counts tested
    // below may equal it.
    if (av->highest_lnum >= vol->reserved_pebs)
        return 1;
    if (av->leb_count > vol->reserved_pebs)
        return 2;
    if (av->vol_type != vol->vol_type)
        return 3;
    if (av->used_ebs > vol->reserved_pebs)
        return 4;
    if (av->data_pad != vol->data_pad)
        return 5;
    return 0;
}

static int check_attaching_info(const ubi_device *ubi, attach_info *ai)
{
    if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->table_slots) {
        ubi_log_error(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found,
                      UBI_INT_VOL_COUNT, ubi->table_slots);
        return -EINVAL;
    }
    // User volume IDs start at 0 and internal ones at UBI_INT_VOL_BASE; an ID in the wide gap
    // between the two ranges belongs to neither.
    if (ai->highest_vol_id >= ubi->table_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_INT_VOL_BASE) {
        ubi_log_error(ubi, "too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }
    for (int i = 0; i < ubi->table_slots + UBI_INT_VOL_COUNT; i++) {
        cond_resched();
        // Slots past the user range map to internal IDs: with 128 table slots, i = 128 gives
        // UBI_INT_VOL_BASE itself.
        const int vol_id = i < ubi->table_slots ? i : UBI_INT_VOL_BASE + i - ubi->table_slots;
        attach_volume *av = ubi_attach_volume_find(ai, vol_id);
        const ubi_volume *vol = ubi->volume_slots[i];
        // LEBs were found on flash for a volume the table does not know, so they are dropped from
        // the attach data before wear levelling builds its entries from it.
        if (!vol) {
            if (av)
                ubi_attach_volume_remove(ai, av);
            continue;
        }
        if (vol->reserved_pebs == 0) {
            ubi_assert(i < ubi->table_slots);
            if (!av)
                continue;
            // A removal a power cut interrupted.
            ubi_log_info(ubi, "finish volume %d removal", av->vol_id);
            ubi_attach_volume_remove(ai, av);
        } else if (av) {
            int err = check_av(vol, av);
            if (err) {
                ubi_log_error(ubi, "bad attaching information, error %d", err);
                ubi_dump_av(av);
                ubi_dump_vol_info(vol);
                return -EINVAL;
            }
        }
    }
    return 0;
}

int ubi_vtbl_read(ubi_device *ubi, attach_info *ai)
{
    if (ubi->leb_bytes < UBI_VTBL_RECORD_SIZE) {
        ubi_log_error(ubi, "LEB size too small for a volume record");
        return -EINVAL;
    }
    // The table must fit in one LEB. With records of 100 bytes and a LEB of 4096 there are 40
    // slots taking 4000 bytes, which a minimum I/O size of 512 rounds up to 4096.
    ubi->table_slots = ubi->leb_bytes / UBI_VTBL_RECORD_SIZE;
    if (ubi->table_slots > UBI_MAX_USER_VOLUMES)
        ubi->table_slots = UBI_MAX_USER_VOLUMES;
    ubi->table_bytes = ubi_round_up(ubi->table_slots * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);

    attach_volume *av = ubi_attach_volume_find(ai, UBI_LAYOUT_VOL_ID);
    ubi_volume_table_record *vtbl;
    if (!av) {
        // Only a device the scan found empty gets a new table. Creating one on a device with
        // contents would forget the volumes it holds.
        if (!ai->is_empty) {
            ubi_log_error(ubi, "the layout volume was not found");
            return -EINVAL;
        }
        vtbl = create_empty_lvol(ubi, ai);
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_log_error(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        vtbl = process_lvol(ubi, ai, av);
    }
    if (IS_ERR(vtbl))
        return (int)PTR_ERR(vtbl);
    ubi->volume_table = vtbl;

    // Must be set before init_volumes, which checks the volumes' needs against it and subtracts
    // them.
    ubi->available_pebs = ubi->good_peb_count - ubi->corrupt_peb_count;
    int err = init_volumes(ubi, ai, vtbl);
    if (!err)
        err = check_attaching_info(ubi, ai);
    if (err) {
        ubi_free_volume_records(ubi);
        kvfree(ubi->volume_table);
        ubi->volume_table = nullptr;
    }
    return err;
}
