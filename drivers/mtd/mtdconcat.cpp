// One virtual device of several placed end to end: every method cuts its
// request at the sub-device boundaries and calls the exported operations of
// the sub-devices.
#include <morvu/mtd/mtd.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>

namespace {

// Presents an ordered list of MTD devices as one mtd_device whose address space is theirs laid end
// to end. mtd_concat_create allocates this record, checks that the sub-devices fit together,
// installs the concat functions as operations and works out the erase layout. At run time an
// operation goes from the embedded mtd back to the record with concat_of and turns the global
// offset into one local to a sub-device, mostly through for_each_piece. The record keeps plain
// pointers to the sub-devices, which must outlive it; mtd_concat_destroy frees only the record and
// its erase region table.
struct mtd_concat_dev {
    mtd_device mtd;
    int num_subdev;
    mtd_device **subdev;
};

mtd_concat_dev *concat_of(mtd_device *mtd) { return container_of(mtd, mtd_concat_dev, mtd); }

// Walks the sub-devices over [ofs, ofs + len): fn(sub-device, its offset in
// the concatenation, offset inside it, length there) for each piece; fn's
// non-zero result ends the walk and is returned; a range past the last
// sub-device gives -EINVAL.
template <typename Fn>
int for_each_piece(mtd_concat_dev *c, u64 ofs, u64 len, Fn fn)
{
    // Start of the current sub-device in the concatenation, while ofs shrinks to an offset local
    // to it. With two sub-devices of 0x1000 bytes, ofs 0xC00 and len 0x800 give fn(first, 0,
    // 0xC00, 0x400) and then fn(second, 0x1000, 0, 0x400).
    u64 base = 0;
    // A len of 0 ends the walk before the first call, so an empty request succeeds at any offset.
    for (int i = 0; i < c->num_subdev && len; i++) {
        mtd_device *sub = c->subdev[i];
        if (ofs >= sub->size) {
            ofs -= sub->size;
            base += sub->size;
            continue;
        }
        const u64 piece = min(len, sub->size - ofs);
        const int r = fn(sub, base, ofs, piece);
        if (r)
            return r;
        len -= piece;
        ofs = 0;
        base += sub->size;
    }
    // The range is not checked up front: by the time -EINVAL is returned, fn has already run on
    // the pieces that did fit.
    return len ? -EINVAL : 0;
}

// The worse of two read outcomes, counted on the concatenation.
int account_read(mtd_device *mtd, int err, int *result)
{
    // Both ECC outcomes return 0 so that for_each_piece goes on and the rest of the data is still
    // read; the outcome waits in *result. Other errors pass through and end the read at once.
    if (err == -EBADMSG) {
        mtd->ecc_counters.ecc_failures++;
        *result = -EBADMSG;
        return 0;
    }
    if (err == -EUCLEAN) {
        mtd->ecc_counters.corrected_bits++;
        if (*result != -EBADMSG)
            *result = -EUCLEAN;
        return 0;
    }
    return err;
}

// Advances buf and *retlen by what each mtd_read reports. A hard error wins over the ECC outcome
// gathered in result, which is returned only once the whole range has been walked.
int concat_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    mtd_concat_dev *c = concat_of(mtd);
    int result = 0;
    *retlen = 0;
    const int err = for_each_piece(c, (u64)from, len, [&](mtd_device *sub, u64, u64 ofs, u64 piece) {
        size_t done = 0;
        const int r = mtd_read(sub, (loff_t)ofs, (size_t)piece, &done, buf);
        *retlen += done;
        buf += done;
        return account_read(mtd, r, &result);
    });
    return err ? err : result;
}

// Unlike concat_read, this stops at the first non-zero result; *retlen then holds the bytes of the
// earlier pieces plus whatever the failing call reported.
int concat_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    *retlen = 0;
    return for_each_piece(concat_of(mtd), (u64)to, len, [&](mtd_device *sub, u64, u64 ofs, u64 piece) {
        size_t done = 0;
        const int r = mtd_write(sub, (loff_t)ofs, (size_t)piece, &done, buf);
        *retlen += done;
        buf += done;
        return r;
    });
}

int concat_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    *retlen = 0;
    return for_each_piece(concat_of(mtd), (u64)to, len, [&](mtd_device *sub, u64, u64 ofs, u64 piece) {
        size_t done = 0;
        const int r = mtd_panic_write(sub, (loff_t)ofs, (size_t)piece, &done, buf);
        // mtd_concat_create looks for panic_write_fn on the first sub-device's master only, so a
        // later sub-device may turn out here not to support it.
        if (r == -EOPNOTSUPP) {
            pr_err("mtdconcat: Cannot write from panic without panic_write\n");
            return r;
        }
        *retlen += done;
        buf += done;
        return r;
    });
}

// Spreads one vector list over the sub-devices, cutting a vector that straddles a boundary. With
// vectors of 0x300 and 0x500 bytes and 0x400 left in the first sub-device, that one gets 0x300 +
// 0x100 and the next gets the remaining 0x400.
int concat_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
    mtd_concat_dev *c = concat_of(mtd);
    *retlen = 0;
    u64 total = 0;
    for (unsigned long i = 0; i < count; i++)
        total += vecs[i].len;
    if (mtd->writesize > 1 && (mtd_mod_by_ws((u64)to, mtd) || mtd_mod_by_ws(total, mtd)))
        return -EINVAL;
    // The cutting below edits base and len, which must not show in the caller's const vectors.
    auto *v = static_cast<kvec *>(kmemdup(vecs, sizeof(kvec) * count, GFP_KERNEL));
    if (!v && count)
        return -ENOMEM;
    unsigned long first = 0;
    const int err = for_each_piece(c, (u64)to, total, [&](mtd_device *sub, u64, u64 ofs, u64 piece) {
        // The vectors covering this piece, the last one cut to fit.
        unsigned long last = first;
        u64 covered = 0;
        while (last < count && covered + v[last].len <= piece)
            covered += v[last++].len;
        size_t cut_len = 0;
        // The pieces never add up to more than total, so when covered falls short there is still a
        // vector at last, and it is longer than the gap. Its full length is kept in cut_len, where
        // 0 means that nothing was cut.
        if (covered < piece) {
            cut_len = v[last].len;
            v[last].len = (size_t)(piece - covered);
            last++;
        }
        size_t done = 0;
        const int r = mtd_writev(sub, v + first, last - first, (loff_t)ofs, &done);
        *retlen += done;
        // Turns the cut vector into its unwritten tail and steps back onto it, so that the next
        // piece begins there: 0x500 cut to 0x100 leaves 0x400 bytes, with base moved on by 0x100.
        if (cut_len) {
            kvec &k = v[last - 1];
            k.base = static_cast<u8 *>(k.base) + k.len;
            k.len = cut_len - k.len;
            last--;
        }
        first = last;
        return r;
    });
    kfree(v);
    return err;
}

// Walks the sub-devices itself instead of using for_each_piece, because a request carries two
// lengths, data and OOB, that run out separately. The caller's req gathers the totals, while a
// copy is trimmed and advanced for each sub-device.
int concat_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req, bool read)
{
    mtd_concat_dev *c = concat_of(mtd);
    if (!read && !(mtd->flags & mtd_flag_writable))
        return -EROFS;
    req->data_done = req->oob_done = 0;
    mtd_oob_request piece_req = *req;
    int result = 0;
    u64 ofs = (u64)from;
    for (int i = 0; i < c->num_subdev; i++) {
        mtd_device *sub = c->subdev[i];
        if (ofs >= sub->size) {
            ofs -= sub->size;
            continue;
        }
        if (ofs + piece_req.data_len > sub->size)
            piece_req.data_len = (size_t)(sub->size - ofs);
        // The OOB bytes this sub-device holds from here: a request that
        // runs on into the next one would fail the sub-device's own check.
        if (piece_req.oob_len) {
            const u32 room = piece_req.mode == mtd_oob_auto ? sub->oobavail : sub->oobsize;
            // Counts the write units from the one holding ofs to the end of the sub-device. Four
            // units left with 64 OOB bytes each and an oob_offset of 16 leave room for 4 * 64 - 16
            // = 240 bytes.
            const u64 units = mtd_div_by_ws(sub->size, sub) - mtd_div_by_ws(ofs, sub);
            piece_req.oob_len = (size_t)min<u64>(piece_req.oob_len, units * room - piece_req.oob_offset);
        }
        int r = read ? mtd_read_oob(sub, (loff_t)ofs, &piece_req) : mtd_write_oob(sub, (loff_t)ofs, &piece_req);
        if (read)
            r = account_read(mtd, r, &result);
        if (r)
            return r;
        req->data_done += piece_req.data_done;
        req->oob_done += piece_req.oob_done;
        // Whichever buffer is completed first ends the request, even if the other still has bytes
        // to go.
        if ((req->data_buf && req->data_done == req->data_len) || (req->oob_buf && req->oob_done == req->oob_len))
            return result;
        if (piece_req.data_buf)
            piece_req.data_buf += piece_req.data_done;
        if (piece_req.oob_buf)
            piece_req.oob_buf += piece_req.oob_done;
        piece_req.data_len = req->data_len - req->data_done;
        piece_req.oob_len = req->oob_len - req->oob_done;
        piece_req.oob_offset = 0;
        ofs = 0;
    }
    return -EINVAL;
}

int concat_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req) { return concat_oob(mtd, from, req, true); }
int concat_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req) { return concat_oob(mtd, to, req, false); }

// The erase size of the region holding an offset.
u32 region_erasesize_at(const mtd_device *mtd, u64 ofs)
{
    // Relies on the regions being in ascending order of start. With regions at 0 and 0x100000,
    // offset 0xFFFFF belongs to the first and 0x100000 to the second.
    int i = 0;
    while (i + 1 < mtd->numeraseregions && ofs >= mtd->erase_regions[i + 1].region_start)
        i++;
    return mtd->erase_regions[i].region_erasesize;
}

int concat_erase(mtd_device *mtd, mtd_erase_request *req)
{
    mtd_concat_dev *c = concat_of(mtd);
    if (!mtd->numeraseregions) {
        if (mtd_mod_by_eb(req->start, mtd) || mtd_mod_by_eb(req->length, mtd))
            return -EINVAL;
    } else {
        const u32 s = region_erasesize_at(mtd, req->start);
        const u64 end = req->start + req->length;
        // Looks up the last byte rather than the end, which may already lie in a region with
        // another erase size: a range ending at 0x100000, where 64 KiB blocks give way to 128 KiB
        // ones, is held to 64 KiB. The test for 0 keeps end - 1 from wrapping.
        const u32 e = region_erasesize_at(mtd, end ? end - 1 : 0);
        u32 rem;
        (void)div_u64_rem32(req->start, s, &rem);
        u32 rem_end;
        (void)div_u64_rem32(end, e, &rem_end);
        if (rem || rem_end)
            return -EINVAL;
    }
    auto *sub_req = static_cast<mtd_erase_request *>(kmalloc(sizeof(mtd_erase_request), GFP_KERNEL));
    if (!sub_req)
        return -ENOMEM;
    const int err = for_each_piece(c, req->start, req->length, [&](mtd_device *sub, u64 base, u64 ofs, u64 piece) {
        sub_req->start = ofs;
        sub_req->length = piece;
        const int r = mtd_erase(sub, sub_req);
        // The sub-device reports the failed address in its own terms: 0x2000 in one that starts at
        // 0x100000 becomes 0x102000. The unknown marker is left out, as adding base would make it
        // look like a real address.
        if (r && sub_req->failed_at != mtd_fail_addr_unknown)
            req->failed_at = sub_req->failed_at + base;
        return r;
    });
    kfree(sub_req);
    return err;
}

// Taking Op as a template argument gives lock and unlock one body, while each instance keeps the
// plain signature that lock_fn and unlock_fn need.
template <int (*Op)(mtd_device *, loff_t, u64)>
int concat_lock_op(mtd_device *mtd, loff_t ofs, u64 len)
{
    return for_each_piece(concat_of(mtd), (u64)ofs, len,
                          [](mtd_device *sub, u64, u64 o, u64 piece) { return Op(sub, (loff_t)o, piece); });
}

int concat_is_locked(mtd_device *mtd, loff_t ofs, u64 len)
{
    mtd_concat_dev *c = concat_of(mtd);
    u64 o = (u64)ofs;
    for (int i = 0; i < c->num_subdev; i++) {
        mtd_device *sub = c->subdev[i];
        if (o >= sub->size) {
            o -= sub->size;
            continue;
        }
        // A range that crosses into the next sub-device is refused, as the single answer comes
        // from one sub-device.
        if (o + len > sub->size)
            return -EINVAL;
        return mtd_is_locked(sub, (loff_t)o, len);
    }
    return -EINVAL;
}

// The sub-device holding an offset, the offset inside it; null past the end.
mtd_device *holder(mtd_concat_dev *c, loff_t *ofs)
{
    // *ofs is rewritten on the way: 0x1400 over sub-devices of 0x1000 gives the second one and
    // 0x400. After a null result it no longer holds the caller's offset.
    for (int i = 0; i < c->num_subdev; i++) {
        if ((u64)*ofs < c->subdev[i]->size)
            return c->subdev[i];
        *ofs -= (loff_t)c->subdev[i]->size;
    }
    return nullptr;
}

int concat_block_isbad(mtd_device *mtd, loff_t ofs)
{
    mtd_concat_dev *c = concat_of(mtd);
    if (!mtd_get_master(c->subdev[0])->block_isbad_fn)
        return 0;
    mtd_device *sub = holder(c, &ofs);
    return sub ? mtd_block_isbad(sub, ofs) : 0;
}

int concat_block_markbad(mtd_device *mtd, loff_t ofs)
{
    mtd_concat_dev *c = concat_of(mtd);
    mtd_device *sub = holder(c, &ofs);
    if (!sub)
        return -EINVAL;
    const int err = mtd_block_markbad(sub, ofs);
    if (!err)
        mtd->ecc_counters.bad_blocks++;
    return err;
}

void concat_sync(mtd_device *mtd)
{
    mtd_concat_dev *c = concat_of(mtd);
    for (int i = 0; i < c->num_subdev; i++)
        mtd_sync(c->subdev[i]);
}

int concat_suspend(mtd_device *mtd)
{
    mtd_concat_dev *c = concat_of(mtd);
    for (int i = 0; i < c->num_subdev; i++) {
        // The suspended flag lives on the master, which several sub-devices may share as its
        // partitions; testing it keeps suspend_fn from running twice on one master.
        mtd_device *master = mtd_get_master(c->subdev[i]);
        if (master->suspended)
            continue;
        const int r = master->suspend_fn ? master->suspend_fn(master) : 0;
        // Masters handled before the failure stay suspended and flagged. concat_resume goes by the
        // same flag, so it wakes those and passes over the rest.
        if (r < 0)
            return r;
        master->suspended = 1;
    }
    return 0;
}

void concat_resume(mtd_device *mtd)
{
    mtd_concat_dev *c = concat_of(mtd);
    for (int i = 0; i < c->num_subdev; i++) {
        mtd_device *master = mtd_get_master(c->subdev[i]);
        if (!master->suspended)
            continue;
        if (master->resume_fn)
            master->resume_fn(master);
        master->suspended = 0;
    }
}

// The sub-device pointers share the allocation of c and need no kfree of their own. erase_regions
// is null until the layout is built, which kfree accepts.
void concat_free(mtd_concat_dev *c)
{
    kfree(c->mtd.erase_regions);
    kfree(c);
}

bool has_oob_read(mtd_device *sub) { return mtd_get_master(sub)->read_oob_fn != nullptr; }
bool has_oob_write(mtd_device *sub) { return mtd_get_master(sub)->write_oob_fn != nullptr; }

} // namespace

// Builds the concatenation without registering it, and returns null on failure with its memory
// freed. subdev[0] is read unconditionally, so num_devs must be at least 1. The name is kept by
// pointer and must stay valid; the subdev array is copied and may go after the call.
mtd_device *mtd_concat_create(mtd_device *subdev[], int num_devs, const char *name)
{
    pr_notice("Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++)
        pr_notice("(%d): \"%s\"\n", i, subdev[i]->name);
    pr_notice("into device \"%s\"\n", name);

    // One block holds the record and, right behind it, the sub-device pointers. It must be zeroed:
    // operations that are not set below have to be null, and the OOB comparison further down tests
    // for that.
    auto *c = static_cast<mtd_concat_dev *>(
        kzalloc(sizeof(mtd_concat_dev) + sizeof(mtd_device *) * (size_t)num_devs, GFP_KERNEL));
    if (!c) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    c->subdev = reinterpret_cast<mtd_device **>(c + 1);
    mtd_device *mtd = &c->mtd;
    mtd_device *first = subdev[0];
    // Operations are looked up on the master, not on a sub-device that may be a partition. Copying
    // only what the master has also keeps read_fn and read_oob_fn from both being set when the
    // driver has just one; mtd_device_add refuses a device with both.
    mtd_device *fm = mtd_get_master(first);
    mtd->type = first->type;
    mtd->flags = first->flags;
    mtd->size = first->size;
    mtd->erasesize = first->erasesize;
    mtd->writesize = first->writesize;
    mtd->subpage_shift = first->subpage_shift;
    mtd->oobsize = first->oobsize;
    mtd->oobavail = first->oobavail;
    mtd->ecc_counters.bad_blocks = first->ecc_counters.bad_blocks;
    mtd->write_buffer_size = first->write_buffer_size;
    for (int i = 1; i < num_devs; i++)
        mtd->write_buffer_size = max(mtd->write_buffer_size, subdev[i]->write_buffer_size);
    if (fm->writev_fn)
        mtd->writev_fn = concat_writev;
    if (fm->read_oob_fn)
        mtd->read_oob_fn = concat_read_oob;
    if (fm->write_oob_fn)
        mtd->write_oob_fn = concat_write_oob;
    if (fm->block_isbad_fn)
        mtd->block_isbad_fn = concat_block_isbad;
    if (fm->block_markbad_fn)
        mtd->block_markbad_fn = concat_block_markbad;
    if (fm->panic_write_fn)
        mtd->panic_write_fn = concat_panic_write;
    if (fm->read_fn)
        mtd->read_fn = concat_read;
    if (fm->write_fn)
        mtd->write_fn = concat_write;
    c->subdev[0] = first;

    for (int i = 1; i < num_devs; i++) {
        mtd_device *sub = subdev[i];
        if (sub->type != mtd->type) {
            concat_free(c);
            printk("Incompatible device type on \"%s\"\n", sub->name);
            return nullptr;
        }
        // The xor leaves the bits in which the two differ, and only the writable bit may be among
        // them. One writable sub-device is enough to make the whole writable.
        if ((sub->flags ^ mtd->flags) & ~mtd_flag_writable) {
            concat_free(c);
            printk("Incompatible device flags on \"%s\"\n", sub->name);
            return nullptr;
        }
        mtd->flags |= sub->flags & mtd_flag_writable;
        mtd->size += sub->size;
        mtd->ecc_counters.bad_blocks += sub->ecc_counters.bad_blocks;
        // The concatenation publishes a single write size and OOB size, so these must hold for
        // each sub-device, and OOB support must match because concat_oob hands requests to
        // whichever sub-device holds the offset.
        if (sub->writesize != mtd->writesize || sub->subpage_shift != mtd->subpage_shift ||
            sub->oobsize != mtd->oobsize || has_oob_read(sub) != (mtd->read_oob_fn != nullptr) ||
            has_oob_write(sub) != (mtd->write_oob_fn != nullptr)) {
            concat_free(c);
            printk("Incompatible OOB or ECC data on \"%s\"\n", sub->name);
            return nullptr;
        }
        c->subdev[i] = sub;
    }
    mtd->oob_layout = first->oob_layout;
    c->num_subdev = num_devs;
    mtd->name = name;
    mtd->erase_fn = concat_erase;
    mtd->sync_fn = concat_sync;
    mtd->lock_fn = concat_lock_op<mtd_lock>;
    mtd->unlock_fn = concat_lock_op<mtd_unlock>;
    mtd->is_locked_fn = concat_is_locked;
    mtd->suspend_fn = concat_suspend;
    mtd->resume_fn = concat_resume;

    // The erase layout: runs of one erase size over the sub-devices in order.
    u32 cur = first->erasesize, largest = 0;
    int changes = 0;
    // Feeds fn the erase size and byte length of each run in address order; a sub-device without
    // regions counts as one run. It is used twice, first to look for changes of size and then to
    // fill in the table.
    auto each_block_run = [&](auto fn) {
        for (int i = 0; i < num_devs; i++) {
            mtd_device *sub = subdev[i];
            if (!sub->numeraseregions) {
                fn(sub->erasesize, sub->size);
            } else {
                for (int r = 0; r < sub->numeraseregions; r++)
                    fn(sub->erase_regions[r].region_erasesize,
                       (u64)sub->erase_regions[r].region_erasesize * sub->erase_regions[r].block_count);
            }
        }
    };
    each_block_run([&](u32 es, u64) {
        if (es != cur) {
            changes++;
            cur = es;
        }
        largest = max(largest, es);
    });
    if (!changes) {
        mtd->erasesize = cur;
        mtd->numeraseregions = 0;
        return mtd;
    }
    mtd->erasesize = largest;
    mtd->numeraseregions = changes + 1;
    auto *regions = static_cast<mtd_erase_region *>(
        kcalloc((size_t)mtd->numeraseregions, sizeof(mtd_erase_region), GFP_KERNEL));
    if (!regions) {
        concat_free(c);
        printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
        return nullptr;
    }
    mtd->erase_regions = regions;
    int n = -1;
    u64 pos = 0, run_start = 0;
    u32 run_es = 0;
    auto close_run = [&](u64 end) {
        if (n >= 0) {
            regions[n].region_start = run_start;
            regions[n].region_erasesize = run_es;
            regions[n].block_count = (u32)div_u64(end - run_start, run_es);
        }
    };
    // Neighbouring runs of one erase size merge, even across sub-devices. 1 MiB of 64 KiB blocks
    // followed by 1 MiB of 128 KiB blocks gives a region at 0 with 16 blocks and one at 0x100000
    // with 8.
    each_block_run([&](u32 es, u64 len) {
        if (n < 0 || es != run_es) {
            close_run(pos);
            n++;
            run_start = pos;
            run_es = es;
        }
        pos += len;
    });
    // A run is closed when the next one begins, so the last needs closing here.
    close_run(pos);
    return mtd;
}

// The mtd_device lies inside the freed record, so it must no longer be registered or in use.
void mtd_concat_destroy(mtd_device *mtd) { concat_free(concat_of(mtd)); }
