// The attach scan: both headers of every PEB are read once and each PEB is
// filed in exactly one place (a LEB of a volume, the free, erase,
// corrupted, alien or fast-attach list, or the bad count). Two PEBs that
// claim one LEB are told apart by sequence number and, for copies, by the
// data CRC. The result feeds the volume table, wear levelling and EBA.
#include "ubi.h"
#include <morvu/bug.h>
#include <morvu/hex.h>
#include <morvu/math64.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Builds a picture of the whole device in an attach_info and starts the other UBI layers from it.
// ubi_attach_scan drives the work: scan_all runs scan_peb over the PEBs in ascending order, lets
// late_analysis judge the totals, replaces unknown erase counters by the mean and runs the
// self-check. The volume table, wear levelling and EBA then start from the result, and the
// attach_info is destroyed whether or not that succeeds. PEB records come from one slab cache and
// sit either in the LEB tree of a volume or on a list; -1 in them means unknown.
static int self_check_ai(ubi_device *ubi, attach_info *ai);

static attach_peb *aeb_alloc(attach_info *ai)
{
    auto *aeb = static_cast<attach_peb *>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    // Slab memory is not zeroed. Callers set only some of the fields, so the rest, such as scrub
    // and sqnum, get their zero here.
    if (aeb)
        memset(aeb, 0, sizeof(*aeb));
    return aeb;
}

void ubi_attach_peb_free(attach_info *ai, attach_peb *aeb) { kmem_cache_free(ai->aeb_slab_cache, aeb); }

// Files a PEB under a fresh record. The end of the list matters: ubi_attach_take_peb walks the
// erase list from the front, so a nonzero to_head makes the PEB an early candidate for erasing.
int ubi_attach_list_add(attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head, list_head *list)
{
    attach_peb *aeb = aeb_alloc(ai);
    if (!aeb)
        return -ENOMEM;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->ec = ec;
    if (to_head)
        list_add(&aeb->link.list, list);
    else
        list_add_tail(&aeb->link.list, list);
    return 0;
}

static int add_corrupted(attach_info *ai, int pnum, int ec)
{
    attach_peb *aeb = aeb_alloc(ai);
    if (!aeb)
        return -ENOMEM;
    // Raised only once the record exists, so the count matches the list that late_analysis prints
    // and judges.
    ai->corrupted_count++;
    aeb->pnum = pnum;
    aeb->vol_id = -1;
    aeb->lnum = -1;
    aeb->ec = ec;
    list_add(&aeb->link.list, &ai->corrupted_list);
    return 0;
}

// Unlike ubi_attach_list_add, this keeps the sequence number from the header. The LEB number is
// not recorded and stays -1.
static int add_fastmap(attach_info *ai, int pnum, const ubi_vid_header *vid_hdr, int ec)
{
    attach_peb *aeb = aeb_alloc(ai);
    if (!aeb)
        return -ENOMEM;
    aeb->pnum = pnum;
    aeb->vol_id = (int)vid_hdr->vol_id.value();
    aeb->lnum = -1;
    aeb->sqnum = vid_hdr->sqnum.value();
    aeb->ec = ec;
    list_add(&aeb->link.list, &ai->fastmap_list);
    return 0;
}

// Returns null for a volume that has not been seen. Larger ids lie to the right, an order this
// search must share with add_volume.
attach_volume *ubi_attach_volume_find(attach_info *ai, int vol_id)
{
    rb_node *p = ai->volume_tree.rb_node;
    while (p) {
        attach_volume *av = rb_entry(p, attach_volume, rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? p->rb_right : p->rb_left;
    }
    return nullptr;
}

// Finds the volume or creates it from this header. The search leaves p at the empty child slot and
// parent above it, so the new node is linked without searching again. Null means that memory ran
// out.
static attach_volume *add_volume(attach_info *ai, int vol_id, const ubi_vid_header *vid_hdr, bool *created)
{
    rb_node **p = &ai->volume_tree.rb_node, *parent = nullptr;
    *created = false;
    while (*p) {
        parent = *p;
        attach_volume *av = rb_entry(parent, attach_volume, rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? &(*p)->rb_right : &(*p)->rb_left;
    }
    auto *av = static_cast<attach_volume *>(kzalloc(sizeof(attach_volume), GFP_KERNEL));
    if (!av)
        return nullptr;
    av->vol_id = vol_id;
    av->highest_lnum = 0;
    // The first header met defines the volume; validate_vid_hdr holds the headers of later LEBs to
    // these values.
    av->used_ebs = (int)vid_hdr->used_ebs.value();
    av->data_pad = (int)vid_hdr->data_pad.value();
    av->compat = vid_hdr->compat;
    av->vol_type = vid_hdr->vol_type == UBI_HDR_VOL_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
    av->root = RB_ROOT;
    if (vol_id > ai->highest_vol_id)
        ai->highest_vol_id = vol_id;
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->volume_tree);
    ai->vols_found++;
    *created = true;
    return av;
}

// Moves the PEBs of a volume to the erase list and frees the volume. The PEB records are reused,
// not freed, so av is invalid afterwards while its PEBs live on in ai.
void ubi_attach_volume_remove(attach_info *ai, attach_volume *av)
{
    while (rb_node *rb = rb_first(&av->root)) {
        attach_peb *aeb = rb_entry(rb, attach_peb, link.rb);
        // The record leaves the tree before it joins the list, and the loop asks for the first
        // node anew because this one is gone.
        rb_erase(&aeb->link.rb, &av->root);
        list_add_tail(&aeb->link.list, &ai->erase_list);
    }
    rb_erase(&av->rb, &ai->volume_tree);
    kfree(av);
    ai->vols_found--;
}

// Bit 0: the new copy wins; bit 1: scrub the winner; bit 2: the newer
// copy's data was corrupted.
int ubi_attach_compare_lebs(ubi_device *ubi, const attach_peb *aeb, int pnum, const ubi_vid_header *vid_hdr)
{
    const u64 sqnum2 = vid_hdr->sqnum.value();
    // Equal numbers give no order. ubi_attach_add_leb has already turned away equal nonzero
    // numbers, so from there only a pair of zeros gets this far.
    if (sqnum2 == aeb->sqnum) {
        ubi_log_error(ubi, "unsupported on-flash UBI format");
        return -EINVAL;
    }
    const int second_is_newer = sqnum2 > aeb->sqnum;
    // Without the copy flag the newer PEB wins by its sequence number alone, and no data is read:
    // 1 when the new PEB is newer, 0 when the known one is.
    if (second_is_newer) {
        if (!vid_hdr->copy_flag)
            return 1;
    } else if (!aeb->copy_flag) {
        return 0;
    }

    // The newer copy came from a copy a power cut may have interrupted:
    // its data decides.
    int bitflips = 0, err, pnum_newer;
    ubi_vid_io_buf *vidb = nullptr;
    const ubi_vid_header *vh;
    if (second_is_newer) {
        pnum_newer = pnum;
        vh = vid_hdr;
    } else {
        // The record of the known PEB holds neither data size nor data CRC, so its header has to
        // be read again.
        pnum_newer = aeb->pnum;
        vidb = ubi_vid_buffer_alloc(ubi);
        if (!vidb)
            return -ENOMEM;
        err = ubi_io_read_vid_hdr(ubi, pnum_newer, vidb, 0);
        if (err) {
            if (err == UBI_RD_FLIPS) {
                bitflips = 1;
            } else {
                ubi_log_error(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum_newer, err);
                // Positive codes are read statuses. Passed on as they are, the caller would take
                // one for a comparison result.
                if (err > 0)
                    err = -EIO;
                ubi_vid_buffer_free(vidb);
                return err;
            }
        }
        vh = vidb->hdr;
    }

    const int len = (int)vh->data_size.value();
    const u32 data_crc = vh->data_crc.value();
    // peb_buffer is shared by the device, so the lock is held until the CRC has been computed from
    // it.
    mutex_lock(&ubi->buf_mutex);
    err = len ? ubi_io_read_data(ubi, ubi->peb_buffer, pnum_newer, 0, len) : 0;
    // Bit flips and ECC errors go on to the CRC, which tells whether the data is still right.
    // Other errors end the comparison.
    if (err && err != UBI_RD_FLIPS && !mtd_is_eccerr(err)) {
        mutex_unlock(&ubi->buf_mutex);
        ubi_vid_buffer_free(vidb);
        return err;
    }
    const u32 crc = ubi_crc32(ubi->peb_buffer, (size_t)len);
    mutex_unlock(&ubi->buf_mutex);
    ubi_vid_buffer_free(vidb);
    int corrupted = 0;
    if (crc != data_crc) {
        corrupted = 1;
        // The older copy wins now, so flips met while reading the newer one no longer matter.
        bitflips = 0;
    } else if (err) {
        bitflips = 1;
    }
    const int newer_wins = !corrupted;
    // When the newer copy fails its CRC the other one wins. If the new PEB is that newer copy, the
    // result is 4; if the known PEB is, the result is 5. An intact new PEB that showed bit flips
    // gives 1 | 2 = 3.
    const int second_wins = second_is_newer ? newer_wins : !newer_wins;
    return second_wins | bitflips << 1 | corrupted << 2;
}

static int validate_vid_hdr(const ubi_device *ubi, const ubi_vid_header *vid_hdr, const attach_volume *av, int pnum)
{
    const int vol_type = vid_hdr->vol_type == UBI_HDR_VOL_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
    const char *why = nullptr;
    // While the volume has no LEB, its fields come from this very header and there is nothing to
    // compare.
    if (av->leb_count == 0)
        return 0;
    if ((int)vid_hdr->vol_id.value() != av->vol_id)
        why = "inconsistent vol_id";
    else if (vol_type != av->vol_type)
        why = "inconsistent vol_type";
    else if ((int)vid_hdr->used_ebs.value() != av->used_ebs)
        why = "inconsistent used_ebs";
    else if ((int)vid_hdr->data_pad.value() != av->data_pad)
        why = "inconsistent data_pad";
    if (!why)
        return 0;
    ubi_log_error(ubi, "%s", why);
    ubi_log_error(ubi, "inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

// Puts a PEB into the tree of its volume or, if the LEB is already there, settles which PEB keeps
// it and sends the loser to the erase list. The tree thus holds one record per LEB. The header
// must have been read successfully, and a negative result ends the scan.
int ubi_attach_add_leb(ubi_device *ubi, attach_info *ai, int pnum, int ec, const ubi_vid_header *vid_hdr,
                       int bitflips)
{
    const int vol_id = (int)vid_hdr->vol_id.value();
    const int lnum = (int)vid_hdr->lnum.value();
    const u64 sqnum = vid_hdr->sqnum.value();
    bool created;
    attach_volume *av = add_volume(ai, vol_id, vid_hdr, &created);
    if (!av)
        return -ENOMEM;
    // Done before any comparison, so the maximum also covers copies that lose.
    if (ai->max_sqnum < sqnum)
        ai->max_sqnum = sqnum;

    rb_node **p = &av->root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        attach_peb *aeb = rb_entry(parent, attach_peb, link.rb);
        if (lnum != aeb->lnum) {
            p = lnum < aeb->lnum ? &(*p)->rb_left : &(*p)->rb_right;
            continue;
        }
        // Two PEBs hold this LEB.
        if (aeb->sqnum == sqnum && sqnum != 0) {
            ubi_log_error(ubi, "two LEBs with same sequence number %llu", (unsigned long long)sqnum);
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }
        const int cmp_res = ubi_attach_compare_lebs(ubi, aeb, pnum, vid_hdr);
        if (cmp_res < 0)
            return cmp_res;
        if (cmp_res & 1) {
            // Checked before anything changes, so a header that disagrees with the volume leaves
            // the known record as it was.
            int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
            if (err)
                return err;
            // The losing PEB gets its own record first, because the tree record is overwritten
            // below. That record can stay in place since its key, lnum, does not change. Bit 2
            // sends a corrupted copy to the head of the list.
            err = ubi_attach_list_add(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase_list);
            if (err)
                return err;
            aeb->ec = ec;
            aeb->pnum = pnum;
            aeb->vol_id = vol_id;
            aeb->lnum = lnum;
            aeb->scrub = (cmp_res & 2) || bitflips;
            aeb->copy_flag = vid_hdr->copy_flag;
            aeb->sqnum = sqnum;
            // The LEB count and the highest number stay the same when a PEB is replaced; only the
            // data size of the last LEB may differ.
            if (av->highest_lnum == lnum)
                av->last_data_size = (int)vid_hdr->data_size.value();
            return 0;
        }
        // The known PEB keeps the LEB and the new one is to be erased, at the head of the list if
        // it was the corrupted copy.
        return ubi_attach_list_add(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase_list);
    }

    int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
    if (err)
        return err;
    attach_peb *aeb = aeb_alloc(ai);
    if (!aeb)
        return -ENOMEM;
    aeb->ec = ec;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;
    // Equality counts as well: highest_lnum starts at 0, so LEB 0 of a new volume must still
    // record its data size.
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = (int)vid_hdr->data_size.value();
    }
    av->leb_count++;
    // The failed search left p at the empty slot for this LEB number.
    rb_link_node(&aeb->link.rb, parent, p);
    rb_insert_color(&aeb->link.rb, &av->root);
    return 0;
}

// Hands out a PEB for use before wear levelling runs. The record is off its list and belongs to
// the caller, who returns it with ubi_attach_peb_free. Failure is an ERR_PTR value, not null.
attach_peb *ubi_attach_take_peb(ubi_device *ubi, attach_info *ai)
{
    if (!list_empty(&ai->free_list)) {
        attach_peb *aeb = list_entry(ai->free_list.next, attach_peb, link.list);
        list_del(&aeb->link.list);
        return aeb;
    }
    // A PEB that cannot be prepared stays on the list and the next one is tried. Removing the
    // current entry is fine because the function returns right after it.
    for (list_head *pos = ai->erase_list.next; pos != &ai->erase_list; pos = pos->next) {
        attach_peb *aeb = list_entry(pos, attach_peb, link.list);
        // The counter is about to be written to flash, so an unknown one is replaced by the mean.
        if (aeb->ec == -1)
            aeb->ec = ai->average_ec;
        // The value to be written is ec + 1. It is computed in 64 bits so that the addition cannot
        // overflow an int.
        if ((u64)aeb->ec + 1 >= UBI_EC_MAX) {
            ubi_log_error(ubi, "erase counter overflow at PEB %d, EC %d", aeb->pnum, aeb->ec);
            continue;
        }
        auto *ec_hdr = static_cast<ubi_ec_header *>(kzalloc((size_t)ubi->ec_hdr_unit, GFP_KERNEL));
        if (!ec_hdr)
            continue;
        int err = ubi_io_sync_erase(ubi, aeb->pnum, 0);
        // The erase wiped the old counter along with everything else, so the header is written
        // back with one more erase counted. A negative erase result skips this and is caught
        // below.
        if (err >= 0) {
            ec_hdr->ec.set((u64)aeb->ec + 1);
            err = ubi_io_write_ec_hdr(ubi, aeb->pnum, ec_hdr);
        }
        kfree(ec_hdr);
        if (err)
            continue;
        aeb->ec += 1;
        list_del(&aeb->link.list);
        return aeb;
    }
    ubi_log_error(ubi, "no free eraseblocks");
    return static_cast<attach_peb *>(ERR_PTR(-ENOSPC));
}

// The VID header says a PEB was written, but it is corrupted: power cut
// (1), or something unexpected (0, the PEB is preserved).
static int check_corruption(ubi_device *ubi, const ubi_vid_header *vid_hdr, int pnum)
{
    // The shared buffer stays locked through the hex dump, which still reads from it.
    mutex_lock(&ubi->buf_mutex);
    memset(ubi->peb_buffer, 0, (size_t)ubi->leb_bytes);
    int err = ubi_io_read(ubi, ubi->peb_buffer, pnum, ubi->leb_data_offset, ubi->leb_bytes);
    if (err == UBI_RD_FLIPS || mtd_is_eccerr(err)) {
        // An interrupted erase leaves unstable bits.
        err = 1;
        goto out;
    }
    if (err)
        goto out;
    // A bad header in front of untouched data fits a write cut off at the header, so nothing of
    // value is lost by erasing.
    if (ubi_pattern_check(ubi->peb_buffer, 0xff, ubi->leb_bytes)) {
        err = 1;
        goto out;
    }
    ubi_log_error(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
    ubi_log_error(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
    ubi_dump_vid_hdr(vid_hdr);
    printk(KERN_ERR "hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_data_offset, ubi->leb_bytes);
    print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buffer, (size_t)ubi->leb_bytes, true);
    // Tells scan_peb to put the PEB on the corrupted list, where its contents are kept.
    err = 0;
out:
    mutex_unlock(&ubi->buf_mutex);
    return err;
}

// Reads the erase counter header first and the VID header second, then files the PEB. bitflips
// gathers signs of wear from both reads and ec_err remembers a damaged first header until the
// second one is known. 0 means the PEB was dealt with, and a negative value ends the whole attach.
static int scan_peb(ubi_device *ubi, attach_info *ai, int pnum)
{
    ubi_ec_header *ech = ai->ech;
    ubi_vid_io_buf *vidb = ai->vidb;
    ubi_vid_header *vidh = vidb->hdr;
    int bitflips = 0, ec_err = 0, ec = 0, err;

    err = ubi_io_is_bad(ubi, pnum);
    if (err < 0)
        return err;
    if (err) {
        ai->bad_count++;
        return 0;
    }
    // After the marker, headers are no longer read: each later good PEB goes straight to the erase
    // list, whatever it holds.
    if (ai->eof_found)
        goto eof;

    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err < 0)
        return err;
    // Tested ahead of the status below, so the marker counts even if the read did not report a
    // valid header.
    if (!memcmp(ech->padding1, "EOF", 3)) {
        printk(KERN_NOTICE "UBI: EOF marker found, PEBs from %d will be erased\n", pnum);
        ai->eof_found = true;
        goto eof;
    }
    switch (err) {
    case 0:
        break;
    case UBI_RD_FLIPS:
        bitflips = 1;
        break;
    case UBI_RD_EMPTY:
        ai->empty_count++;
        return ubi_attach_list_add(ai, pnum, -1, -1, -1, 0, &ai->erase_list);
    case UBI_RD_EMPTY_FLIPS:
        ai->empty_count++;
        return ubi_attach_list_add(ai, pnum, -1, -1, -1, 1, &ai->erase_list);
    case UBI_RD_BAD_HDR:
    case UBI_RD_BAD_HDR_ECC:
        // No decision yet: with a good VID header the PEB is still used, with an unknown counter.
        // Setting bitflips gets it marked for scrubbing.
        ec_err = err;
        ec = -1;
        bitflips = 1;
        break;
    default:
        ubi_log_error(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    if (!ec_err) {
        if (ech->version != UBI_VERSION) {
            ubi_log_error(ubi, "this UBI version is %d, image version is %d", UBI_VERSION, (int)ech->version);
            return -EINVAL;
        }
        // Compared while still 64 bits wide, because the cast to int below could turn a huge value
        // into a plausible one.
        const u64 ec64 = ech->ec.value();
        if (ec64 > UBI_EC_MAX) {
            ubi_log_error(ubi, "erase counter overflow, max is %d", (int)UBI_EC_MAX);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
        ec = (int)ec64;
        const int image_seq = (int)ech->image_seq.value();
        // The first nonzero number becomes the expected one, and a zero in a header matches
        // anything. Headers with 0, 7, 7 and 9 pass three times and fail on the last.
        if (!ubi->image_seq)
            ubi->image_seq = image_seq;
        if (image_seq && ubi->image_seq != image_seq) {
            ubi_log_error(ubi, "bad image sequence number %d in PEB %d, expected %d", image_seq, pnum,
                          ubi->image_seq);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
    }

    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_RD_FLIPS:
        bitflips = 1;
        break;
    case UBI_RD_BAD_HDR_ECC:
        // Only a PEB with ECC errors in both headers is suspected of being bad; late_analysis
        // weighs these.
        if (ec_err == UBI_RD_BAD_HDR_ECC)
            ai->maybe_bad_count++;
        [[fallthrough]];
    case UBI_RD_BAD_HDR:
        if (ec_err) {
            // Both headers damaged: an interrupted erase.
            err = ubi_attach_list_add(ai, pnum, -1, -1, -1, 1, &ai->erase_list);
        } else {
            // With a good erase counter header the damage is not explained by an interrupted
            // erase, so the data area is examined before the PEB is given up for erasing.
            err = check_corruption(ubi, vidh, pnum);
            if (err < 0)
                return err;
            if (err)
                err = ubi_attach_list_add(ai, pnum, -1, -1, ec, 1, &ai->erase_list);
            else
                err = add_corrupted(ai, pnum, ec);
        }
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_RD_EMPTY_FLIPS:
        err = ubi_attach_list_add(ai, pnum, -1, -1, ec, 1, &ai->erase_list);
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_RD_EMPTY:
        // Free means usable without an erase, so it takes a sound counter header and no bit flips.
        // Otherwise the PEB is erased first.
        if (ec_err || bitflips)
            err = ubi_attach_list_add(ai, pnum, -1, -1, ec, 1, &ai->erase_list);
        else
            err = ubi_attach_list_add(ai, pnum, -1, -1, ec, 0, &ai->free_list);
        if (err)
            return err;
        goto adjust_mean_ec;
    default:
        ubi_log_error(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    {
        const int vol_id = (int)vidh->vol_id.value();
        // Leaves only internal volumes that this code does not know. The compat value in their
        // header says how to treat them.
        if (vol_id >= UBI_MAX_USER_VOLUMES && vol_id != UBI_LAYOUT_VOL_ID && vol_id != UBI_FM_SB_VOL_ID &&
            vol_id != UBI_FM_DATA_VOL_ID) {
            const int lnum = (int)vidh->lnum.value();
            switch (vidh->compat) {
            case UBI_HDR_COMPAT_DELETE:
                ubi_log_info(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
                err = ubi_attach_list_add(ai, pnum, vol_id, lnum, ec, 1, &ai->erase_list);
                if (err)
                    return err;
                // Leaves before the counter statistics, so deleted and preserved PEBs have no part
                // in the mean or the extremes.
                return 0;
            case UBI_HDR_COMPAT_RO:
                ubi_log_info(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode",
                             vol_id, lnum);
                ubi->ro_mode = 1;
                // The PEB is then added like one of any ordinary volume.
                break;
            case UBI_HDR_COMPAT_PRESERVE:
                ubi_log_info(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
                err = ubi_attach_list_add(ai, pnum, vol_id, lnum, ec, 0, &ai->alien_list);
                if (err)
                    return err;
                ai->alien_count++;
                return 0;
            case UBI_HDR_COMPAT_REJECT:
                ubi_log_error(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
                return -EINVAL;
            }
        }
        if (ec_err)
            ubi_log_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
        if (vol_id == UBI_FM_SB_VOL_ID || vol_id == UBI_FM_DATA_VOL_ID)
            err = add_fastmap(ai, pnum, vidh, ec);
        else
            err = ubi_attach_add_leb(ubi, ai, pnum, ec, vidh, bitflips);
        if (err)
            return err;
    }

adjust_mean_ec:
    // An unread counter is -1; cast to u64 it would ruin the sum.
    if (!ec_err) {
        ai->ec_sum += (u64)ec;
        ai->ec_count++;
        if (ec > ai->max_ec)
            ai->max_ec = ec;
        // Starts at the first counter met, so the self-check bound holds.
        if (!ai->ec_seen || ec < ai->min_ec)
            ai->min_ec = ec;
        ai->ec_seen = true;
    }
    return 0;

eof:
    // Counted as empty, so a device holding nothing but the marker and what follows it can still
    // pass as empty in late_analysis.
    ai->empty_count++;
    return ubi_attach_list_add(ai, pnum, -1, -1, -1, 1, &ai->erase_list);
}

static int late_analysis(ubi_device *ubi, attach_info *ai)
{
    // Bad and preserved foreign PEBs are not available to UBI, so neither limit below counts them.
    const int peb_count = ubi->peb_total - ai->bad_count - ai->alien_count;
    // Five percent, or 8 where that rounds down to zero: 1000 PEBs give a limit of 50, and 10 PEBs
    // give 8. Reaching the limit is already too many.
    int max_corr = peb_count / 20 ?: 8;

    if (ai->corrupted_count) {
        ubi_log_error(ubi, "%d PEBs are corrupted and preserved", ai->corrupted_count);
        printk(KERN_ERR "Corrupted PEBs are:");
        ubi_list_each(aeb, &ai->corrupted_list, attach_peb, link.list)
            printk(KERN_CONT " %d", aeb->pnum);
        printk(KERN_CONT "\n");
        if (ai->corrupted_count >= max_corr) {
            ubi_log_error(ubi, "too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }
    // True when no PEB had a header worth keeping: each was empty, cut off by the marker, or had
    // ECC errors in both headers.
    if (ai->empty_count + ai->maybe_bad_count == peb_count) {
        // Up to two suspect PEBs pass as wear on an empty device. With more, the contents may
        // belong to something else, and attaching would erase them.
        if (ai->maybe_bad_count <= 2) {
            ai->is_empty = 1;
            ubi_log_info(ubi, "empty MTD device detected");
            get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
        } else {
            ubi_log_error(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
    }
    return 0;
}

static void destroy_av(attach_info *ai, attach_volume *av)
{
    rb_node *rb = av->root.rb_node;
    // Leaf by leaf, no rebalancing.
    while (rb) {
        if (rb->rb_left) {
            rb = rb->rb_left;
            continue;
        }
        if (rb->rb_right) {
            rb = rb->rb_right;
            continue;
        }
        attach_peb *aeb = rb_entry(rb, attach_peb, link.rb);
        // The parent is fetched before the record is freed, and its child pointer is cleared so
        // that the walk does not go down into freed memory.
        rb = rb_parent(rb);
        if (rb) {
            if (rb->rb_left == &aeb->link.rb)
                rb->rb_left = nullptr;
            else
                rb->rb_right = nullptr;
        }
        ubi_attach_peb_free(ai, aeb);
    }
    kfree(av);
}

static void free_list(attach_info *ai, list_head *list)
{
    while (!list_empty(list)) {
        attach_peb *aeb = list_entry(list->next, attach_peb, link.list);
        list_del(&aeb->link.list);
        ubi_attach_peb_free(ai, aeb);
    }
}

static void destroy_ai(attach_info *ai)
{
    free_list(ai, &ai->alien_list);
    free_list(ai, &ai->erase_list);
    free_list(ai, &ai->corrupted_list);
    free_list(ai, &ai->free_list);
    free_list(ai, &ai->fastmap_list);
    // Each round starts at the root again, walks down to a leaf and unhooks it; clearing the root
    // pointer for the last volume ends the loop.
    while (rb_node *rb = ai->volume_tree.rb_node) {
        // Leaf by leaf over the volume tree too.
        while (rb->rb_left || rb->rb_right)
            rb = rb->rb_left ? rb->rb_left : rb->rb_right;
        attach_volume *av = rb_entry(rb, attach_volume, rb);
        rb_node *parent = rb_parent(rb);
        if (parent) {
            if (parent->rb_left == rb)
                parent->rb_left = nullptr;
            else
                parent->rb_right = nullptr;
        } else {
            ai->volume_tree.rb_node = nullptr;
        }
        destroy_av(ai, av);
    }
    // The cache goes last, after the lists and trees have returned their records to it.
    if (ai->aeb_slab_cache)
        kmem_cache_destroy(ai->aeb_slab_cache);
    kfree(ai);
}

static attach_info *alloc_ai()
{
    auto *ai = static_cast<attach_info *>(kzalloc(sizeof(attach_info), GFP_KERNEL));
    if (!ai)
        return nullptr;
    // Zeroed memory is not an empty list: an empty head points to itself, which the list tests
    // rely on.
    INIT_LIST_HEAD(&ai->corrupted_list);
    INIT_LIST_HEAD(&ai->free_list);
    INIT_LIST_HEAD(&ai->erase_list);
    INIT_LIST_HEAD(&ai->alien_list);
    INIT_LIST_HEAD(&ai->fastmap_list);
    ai->volume_tree = RB_ROOT;
    ai->aeb_slab_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(attach_peb), 0, 0, nullptr);
    if (!ai->aeb_slab_cache) {
        kfree(ai);
        return nullptr;
    }
    return ai;
}

static int scan_all(ubi_device *ubi, attach_info *ai)
{
    int err = -ENOMEM;
    // The two header buffers are shared by the scan_peb calls and live only as long as the scan.
    ai->ech = static_cast<ubi_ec_header *>(kzalloc((size_t)ubi->ec_hdr_unit, GFP_KERNEL));
    if (!ai->ech)
        return err;
    ai->vidb = ubi_vid_buffer_alloc(ubi);
    if (!ai->vidb)
        goto out_ech;

    for (int pnum = 0; pnum < ubi->peb_total; pnum++) {
        // A scan of a large device takes long, so other tasks get a chance to run between PEBs.
        cond_resched();
        err = scan_peb(ubi, ai, pnum);
        if (err < 0)
            goto out_vidh;
    }
    ubi_log_info(ubi, "scanning is finished");
    // Without a single readable counter the mean stays 0 from the zeroed allocation, and the
    // division by zero is avoided.
    if (ai->ec_count)
        ai->average_ec = (int)div_u64(ai->ec_sum, (u32)ai->ec_count);

    err = late_analysis(ubi, ai);
    if (err)
        goto out_vidh;

    // PEBs whose counter was not read get the mean.
    {
        rb_node *rb1;
        for (rb1 = rb_first(&ai->volume_tree); rb1; rb1 = rb_next(rb1)) {
            attach_volume *av = rb_entry(rb1, attach_volume, rb);
            for (rb_node *rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
                attach_peb *aeb = rb_entry(rb2, attach_peb, link.rb);
                if (aeb->ec == -1)
                    aeb->ec = ai->average_ec;
            }
        }
        // PEBs on the alien and fast-attach lists are left out, so an unknown counter stays -1
        // there.
        list_head *lists[] = {&ai->free_list, &ai->corrupted_list, &ai->erase_list};
        for (list_head *l : lists)
            ubi_list_each(aeb, l, attach_peb, link.list)
                if (aeb->ec == -1)
                    aeb->ec = ai->average_ec;
    }

    // Must follow the replacement above, since the check rejects negative counters.
    err = self_check_ai(ubi, ai);
    if (err)
        goto out_vidh;

    ubi_vid_buffer_free(ai->vidb);
    ai->vidb = nullptr;
    kfree(ai->ech);
    ai->ech = nullptr;
    return 0;

out_vidh:
    ubi_vid_buffer_free(ai->vidb);
    ai->vidb = nullptr;
out_ech:
    kfree(ai->ech);
    ai->ech = nullptr;
    return err;
}

// Attaches by a full scan. On failure it undoes what it started, so the caller has no part of the
// volume table or wear levelling to clean up.
int ubi_attach_scan(ubi_device *ubi)
{
    attach_info *ai = alloc_ai();
    if (!ai)
        return -ENOMEM;
    int err = scan_all(ubi, ai);
    if (err)
        goto out_ai;

    // Copied out now because the attach_info does not outlive this function.
    ubi->bad_peb_count = ai->bad_count;
    ubi->good_peb_count = ubi->peb_total - ai->bad_count;
    ubi->corrupt_peb_count = ai->corrupted_count;
    ubi->max_ec = ai->max_ec;
    ubi->average_ec = ai->average_ec;

    // The three layers start in a fixed order, and the labels below undo them in reverse: a
    // failure in ubi_eba_start falls through all three, one in ubi_vtbl_read releases only the
    // attach_info.
    err = ubi_vtbl_read(ubi, ai);
    if (err)
        goto out_ai;
    err = ubi_wl_init(ubi, ai);
    if (err)
        goto out_vtbl;
    err = ubi_eba_start(ubi, ai);
    if (err)
        goto out_wl;
    destroy_ai(ai);
    return 0;

out_wl:
    ubi_wl_teardown(ubi);
out_vtbl:
    ubi_free_volume_records(ubi);
    kvfree(ubi->volume_table);
    ubi->volume_table = nullptr;
out_ai:
    destroy_ai(ai);
    return err;
}

static int self_check_ai(ubi_device *ubi, attach_info *ai)
{
    // The check reads each mapped PEB's header again, which is costly, so it runs only when
    // switched on.
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    int vols_found = 0, err = 0;
    const attach_volume *av = nullptr;
    const attach_peb *aeb = nullptr;
    int last_lnum = -1;
    ubi_vid_io_buf *vidb;
    u8 *marks;

    for (rb_node *rb1 = rb_first(&ai->volume_tree); rb1; rb1 = rb_next(rb1)) {
        av = rb_entry(rb1, attach_volume, rb);
        cond_resched();
        vols_found++;
        const char *why = nullptr;
        // An empty device has no volumes, so finding one in the tree contradicts the flag.
        if (ai->is_empty)
            why = "bad is_empty flag";
        else if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 ||
                 av->used_ebs < 0 || av->data_pad < 0 || av->last_data_size < 0)
            why = "negative values";
        else if (av->vol_id >= UBI_MAX_VOLUMES && av->vol_id < UBI_INT_VOL_BASE)
            why = "bad vol_id";
        else if (av->vol_id > ai->highest_vol_id) {
            ubi_log_error(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
            goto bad_av;
        } else if (av->vol_type != UBI_VOL_DYNAMIC && av->vol_type != UBI_VOL_STATIC)
            why = "bad vol_type";
        else if (av->data_pad > ubi->leb_bytes / 2)
            why = "bad data_pad";
        if (why) {
            ubi_log_error(ubi, "%s", why);
            goto bad_av;
        }

        int leb_count = 0;
        last_lnum = -1;
        for (rb_node *rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
            aeb = rb_entry(rb2, attach_peb, link.rb);
            cond_resched();
            // The tree is walked in ascending order, so after the loop this holds the highest LEB
            // number present.
            last_lnum = aeb->lnum;
            leb_count++;
            if (aeb->pnum < 0 || aeb->ec < 0) {
                ubi_log_error(ubi, "negative values");
                goto bad_aeb;
            }
            if (aeb->ec < ai->min_ec) {
                ubi_log_error(ubi, "bad ai->min_ec (%d), %d found", ai->min_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->ec > ai->max_ec) {
                ubi_log_error(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->pnum >= ubi->peb_total) {
                ubi_log_error(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_total);
                goto bad_aeb;
            }
            if (av->vol_type == UBI_VOL_STATIC) {
                // A static volume knows its size: with used_ebs 3 it may hold LEBs 0 to 2. A
                // dynamic one must leave the field at 0.
                if (aeb->lnum >= av->used_ebs) {
                    ubi_log_error(ubi, "bad lnum or used_ebs");
                    goto bad_aeb;
                }
            } else if (av->used_ebs != 0) {
                ubi_log_error(ubi, "non-zero used_ebs");
                goto bad_aeb;
            }
            if (aeb->lnum > av->highest_lnum) {
                ubi_log_error(ubi, "incorrect highest_lnum or lnum");
                goto bad_aeb;
            }
        }
        if (av->leb_count != leb_count) {
            ubi_log_error(ubi, "bad leb_count, %d objects in the tree", leb_count);
            goto bad_av;
        }
        if (!aeb)
            continue;
        if (last_lnum != av->highest_lnum) {
            ubi_log_error(ubi, "bad highest_lnum");
            goto bad_aeb;
        }
    }
    if (vols_found != ai->vols_found) {
        ubi_log_error(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
        goto out;
    }

    vidb = ubi_vid_buffer_alloc(ubi);
    if (!vidb)
        return -ENOMEM;
    // The first pass compared the records with each other; this one compares them with the headers
    // on flash.
    for (rb_node *rb1 = rb_first(&ai->volume_tree); rb1; rb1 = rb_next(rb1)) {
        av = rb_entry(rb1, attach_volume, rb);
        for (rb_node *rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
            aeb = rb_entry(rb2, attach_peb, link.rb);
            cond_resched();
            last_lnum = aeb->lnum;
            err = ubi_io_read_vid_hdr(ubi, aeb->pnum, vidb, 1);
            if (err && err != UBI_RD_FLIPS) {
                ubi_log_error(ubi, "VID header is not OK (%d)", err);
                ubi_vid_buffer_free(vidb);
                // A positive read status becomes -EIO, because callers expect a negative error.
                return err > 0 ? -EIO : err;
            }
            const ubi_vid_header *vh = vidb->hdr;
            const int vol_type = vh->vol_type == UBI_HDR_VOL_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
            bool bad = true;
            if (av->vol_type != vol_type)
                ubi_log_error(ubi, "bad vol_type");
            else if (aeb->sqnum != vh->sqnum.value())
                ubi_log_error(ubi, "bad sqnum %llu", (unsigned long long)aeb->sqnum);
            else if (av->vol_id != (int)vh->vol_id.value())
                ubi_log_error(ubi, "bad vol_id %d", av->vol_id);
            else if (av->compat != vh->compat)
                ubi_log_error(ubi, "bad compat %d", vh->compat);
            else if (aeb->lnum != (int)vh->lnum.value())
                ubi_log_error(ubi, "bad lnum %d", aeb->lnum);
            else if (av->used_ebs != (int)vh->used_ebs.value())
                ubi_log_error(ubi, "bad used_ebs %d", av->used_ebs);
            else if (av->data_pad != (int)vh->data_pad.value())
                ubi_log_error(ubi, "bad data_pad %d", av->data_pad);
            else
                bad = false;
            if (bad) {
                ubi_vid_buffer_free(vidb);
                goto bad_vid_hdr;
            }
            // The data size is recorded only for the last LEB of a volume, so only there can it be
            // compared.
            if (aeb->lnum == av->highest_lnum && av->last_data_size != (int)vh->data_size.value()) {
                ubi_log_error(ubi, "bad last_data_size %d", av->last_data_size);
                ubi_vid_buffer_free(vidb);
                goto bad_vid_hdr;
            }
        }
        if (last_lnum != av->highest_lnum) {
            ubi_log_error(ubi, "bad highest_lnum %d", av->highest_lnum);
            ubi_vid_buffer_free(vidb);
            goto bad_vid_hdr;
        }
    }
    ubi_vid_buffer_free(vidb);

    // Every good PEB is filed somewhere.
    marks = static_cast<u8 *>(kzalloc((size_t)ubi->peb_total, GFP_KERNEL));
    if (!marks)
        return -ENOMEM;
    for (int pnum = 0; pnum < ubi->peb_total; pnum++) {
        err = ubi_io_is_bad(ubi, pnum);
        if (err < 0) {
            kfree(marks);
            return err;
        }
        // Bad PEBs were counted by the scan but have no record, so they are marked up front.
        if (err)
            marks[pnum] = 1;
    }
    for (rb_node *rb1 = rb_first(&ai->volume_tree); rb1; rb1 = rb_next(rb1)) {
        av = rb_entry(rb1, attach_volume, rb);
        for (rb_node *rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2))
            marks[rb_entry(rb2, attach_peb, link.rb)->pnum] = 1;
    }
    {
        list_head *lists[] = {&ai->free_list, &ai->corrupted_list, &ai->erase_list, &ai->alien_list};
        for (list_head *l : lists)
            ubi_list_each(e, l, attach_peb, link.list)
                marks[e->pnum] = 1;
    }
    err = 0;
    // Goes through to the end, so each unmarked PEB is reported before the check fails.
    for (int pnum = 0; pnum < ubi->peb_total; pnum++)
        if (!marks[pnum]) {
            ubi_log_error(ubi, "PEB %d is not referred", pnum);
            err = 1;
        }
    kfree(marks);
    if (err)
        goto out;
    return 0;

// aeb and av still point at the entry that failed; each label prints what it can and ends in the
// shared stack dump and -EINVAL.
bad_aeb:
    ubi_log_error(ubi, "bad attaching information about LEB %d", aeb->lnum);
    ubi_dump_aeb(aeb, 0);
    ubi_dump_av(av);
    goto out;
bad_av:
    ubi_log_error(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
    goto out;
bad_vid_hdr:
    ubi_log_error(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
out:
    dump_stack();
    return -EINVAL;
}
