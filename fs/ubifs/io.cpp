// Every byte UBIFS moves to or from flash: the UBI calls with their error
// reports and the switch to read-only mode, node checks and preparation,
// and the write-buffers that append nodes in whole write units.
#include "ubifs.h"
#include <morvu/crc32.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/fs.h>
#include <morvu/hex.h>
#include <morvu/printk.h>

namespace {

// Moves nodes between memory and the UBI volume, and stops all writing after the first failure.
// The LEB calls that modify flash return -EROFS once c->ro_error is set, and an error in one of
// them sets it. Nodes get their header, sequence number and CRC before being written, and are
// checked for type and length, and as a rule for CRC, when read back. A write-buffer must be set
// up and then positioned in a LEB before nodes are appended. Its timer only marks it as due and
// wakes the background task, and ubifs_wbufs_timed_sync does the actual flush under io_mutex.
u32 node_crc(const void *buf, int len)
{
    // The first 8 bytes, the magic and the CRC field itself, are left out, so storing the result
    // does not change it. len must be at least 8.
    return crc32_le(0xFFFFFFFF, static_cast<const u8 *>(buf) + 8, len - 8);
}

// Numbers rise by one per node and are not reused. Past the upper mark the file system turns
// read-only, yet a number is still returned; the caller's write then fails with -EROFS.
unsigned long long next_sqnum(ubifs_fs_info *c)
{
    unsigned long long sqnum = ++c->last_sqnum;
    if (sqnum >= SQNUM_WARN_WATERMARK) {
        if (sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "sequence number overflow %llu, end of life", sqnum);
            ubifs_enter_ro_mode(c, -EINVAL);
        }
        ubifs_warn(c, "running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

// The buffer size rule, used after positioning and after each flush.
void wbuf_size_by_rule(ubifs_write_buffer *wbuf)
{
    const ubifs_fs_info *c = wbuf->c;
    if (c->leb_size - wbuf->offs < c->max_write_size)
        wbuf->size = c->leb_size - wbuf->offs;
    else if (wbuf->offs & (c->max_write_size - 1))
        wbuf->size = ALIGN(wbuf->offs, c->max_write_size) - wbuf->offs;
    else
        wbuf->size = c->max_write_size;
}

// Used in ubifs_wbuf_append, where the offset is already on a unit boundary or at the LEB end, so
// no alignment case is needed. At the LEB end the size becomes 0, and the buffer must be
// repositioned before the next append.
void wbuf_size_after_unit(ubifs_write_buffer *wbuf)
{
    const ubifs_fs_info *c = wbuf->c;
    wbuf->size = c->leb_size - wbuf->offs >= c->max_write_size ? c->max_write_size : c->leb_size - wbuf->offs;
}

void wbuf_timer_start(ubifs_fs_info *c, ubifs_write_buffer *wbuf)
{
    if (wbuf->timer_off)
        return;
    // The interval is in hundredths of a second, hence the factor 10 to milliseconds. The slack is
    // a tenth of the delay: 500 gives 5 s with 500 ms of slack, so the timer fires between 5 and
    // 5.5 s.
    u64 soft = static_cast<u64>(dirty_writeback_interval) * 10 * NSEC_PER_MSEC;
    u64 slack = static_cast<u64>(dirty_writeback_interval) * NSEC_PER_MSEC;
    ubifs_assert(c, !hrtimer_active(&wbuf->timer));
    // The slack has to fit in 32 bits of nanoseconds, which holds for intervals up to 4294.
    ubifs_assert(c, slack <= 0xFFFFFFFFULL);
    hrtimer_start_range_ns(&wbuf->timer, static_cast<ktime_t>(soft), slack, HRM_REL);
}

void wbuf_timer_cancel(ubifs_write_buffer *wbuf)
{
    if (wbuf->timer_off)
        return;
    // Dropping the mark too keeps a timer that has already fired from causing a flush of newer
    // contents.
    wbuf->sync_due = 0;
    hrtimer_cancel(&wbuf->timer);
}

void wbuf_check(ubifs_fs_info *c, const ubifs_write_buffer *wbuf)
{
    ubifs_assert(c, wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt && wbuf->offs >= 0);
    ubifs_assert(c, wbuf->offs % c->min_io_size == 0 && !(wbuf->offs & 7));
    ubifs_assert(c, wbuf->offs + wbuf->size <= c->leb_size);
    ubifs_assert(c, wbuf->size >= c->min_io_size && wbuf->size <= c->max_write_size);
    ubifs_assert(c, wbuf->size % c->min_io_size == 0);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    // While a whole unit is left in the LEB, the buffer must end on a unit boundary, so that later
    // writes are aligned units.
    if (c->leb_size - wbuf->offs >= c->max_write_size)
        ubifs_assert(c, !((wbuf->offs + wbuf->size) % c->max_write_size));
}

bool wbuf_has_ino(const ubifs_write_buffer *wbuf, u32 inum)
{
    for (int i = 0; i < wbuf->ino_count; i++)
        if (wbuf->ino_list[i] == inum)
            return true;
    return false;
}

// A node takes at least a header, which bounds how many can lie in one buffer; the extra entry
// allows for a node that began in the previous one.
int ino_list_capacity(const ubifs_fs_info *c) { return c->max_write_size / UBIFS_CH_SZ + 1; }

// The node header's type and length as a reader expects them; the shared
// failure report of both node reads.
int node_read_finish(const ubifs_fs_info *c, void *buf, int type, int len, int lnum, int offs, bool ebadmsg,
                     bool report_mapping)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(buf);
    int node_len = static_cast<int>(le32_to_cpu(ch->len));
    int err;
    if (type != ch->node_type) {
        if (!c->silent_probe)
            ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, type);
        goto out;
    }
    // A header longer than the buffer would take the CRC past its end.
    if (le32_to_cpu(ch->len) > static_cast<u32>(len))
        goto out_len;
    err = ubifs_node_check(c, buf, lnum, offs, 0, ebadmsg);
    if (err) {
        if (!c->silent_probe)
            ubifs_err(c, "expected node type %d", type);
        return err;
    }
    if (node_len != len)
        goto out_len;
    return 0;
out_len:
    if (!c->silent_probe)
        ubifs_err(c, "bad node length %d, expected %d", node_len, len);
out:
    if (!c->silent_probe) {
        if (report_mapping)
            ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs,
                      ubi_is_mapped(c->ubi_volume, lnum));
        else
            ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_node_dump_bounded(c, buf, len);
        dump_stack();
    }
    return -EINVAL;
}

} // namespace

// Only the first error is reported and acted on; later calls return at once. Nothing here ever
// clears ro_error.
void ubifs_enter_ro_mode(ubifs_fs_info *c, int err)
{
    if (c->ro_error)
        return;
    c->ro_error = 1;
    // From now on data nodes have their CRC checked again on each read.
    c->skip_data_crc = 0;
    // The superblock may not exist yet, so it is tested first.
    if (c->vfs_sb)
        c->vfs_sb->s_flags |= SB_RDONLY;
    ubifs_warn(c, "switched to read-only mode, error %d", err);
    dump_stack();
}

// An -EBADMSG result is returned in any case, and report_ebadmsg only decides whether it is
// logged. The node readers pass 0 and let the CRC decide whether the bytes are usable.
int ubifs_read_leb(const ubifs_fs_info *c, int lnum, void *buf, int offs, int len, int report_ebadmsg)
{
    int err = ubi_leb_read(c->ubi_volume, lnum, static_cast<char *>(buf), offs, len, 0);
    if (err && (err != -EBADMSG || report_ebadmsg)) {
        ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

// The read-only test comes before any flash access, and a failed write switches the mode, so one
// error stops all later writes. In recovery testing the emulation takes the place of UBI.
int ubifs_write_leb(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubifs_dbg_is_tst_rcvry(c) ? ubifs_emul_leb_write(c, lnum, buf, offs, len)
                                        : ubi_leb_write(c->ubi_volume, lnum, buf, offs, len);
    if (err) {
        ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
        ubifs_enter_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Replaces the whole contents of a LEB. UBI does this atomically: after a power cut the LEB holds
// either the old data or the new.
int ubifs_change_leb(ubifs_fs_info *c, int lnum, const void *buf, int len)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubifs_dbg_is_tst_rcvry(c) ? ubifs_emul_leb_change(c, lnum, buf, len)
                                        : ubi_leb_change(c->ubi_volume, lnum, buf, len);
    if (err) {
        ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
        ubifs_enter_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_unmap_leb(ubifs_fs_info *c, int lnum)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubifs_dbg_is_tst_rcvry(c) ? ubifs_emul_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi_volume, lnum);
    if (err) {
        ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
        ubifs_enter_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_map_leb(ubifs_fs_info *c, int lnum)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = ubifs_dbg_is_tst_rcvry(c) ? ubifs_emul_leb_map(c, lnum) : ubi_leb_map(c->ubi_volume, lnum);
    if (err) {
        ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
        ubifs_enter_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Positive means mapped, 0 unmapped and negative an error. Unlike the modifying calls, a failure
// here does not switch to read-only mode.
int ubifs_leb_mapped(ubifs_fs_info *c, int lnum)
{
    int err = ubi_is_mapped(c->ubi_volume, lnum);
    if (err < 0) {
        ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

// Tests go from cheap to costly, and each prepares the next: the type must be in range before it
// indexes the length rules, and the length must be plausible before the CRC runs over it. A bad
// magic or CRC gives -EUCLEAN, a bad type or length -EINVAL. buf must hold the whole node.
int ubifs_node_check(const ubifs_fs_info *c, const void *buf, int lnum, int offs, int quiet, int force_crc)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(buf);
    ubifs_fs_info *cc = const_cast<ubifs_fs_info *>(c);
    ubifs_assert(cc, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(cc, !(offs & 7) && offs < c->leb_size);

    int err = -EINVAL, type = -1;
    // Held in 64 bits so that adding offs to a huge 32-bit length cannot wrap and pass the LEB
    // bound.
    long long node_len = 0;
    bool bad_len = false;
    u32 magic = le32_to_cpu(ch->magic);
    if (magic != UBIFS_MAGIC_WORD) {
        if (!quiet)
            ubifs_err(c, "bad magic %#08x, expected %#08x", magic, UBIFS_MAGIC_WORD);
        err = -EUCLEAN;
        goto out;
    }
    type = ch->node_type;
    if (type >= UBIFS_NODE_TYPES_CNT) {
        if (!quiet)
            ubifs_err(c, "bad node type %d", type);
        goto out;
    }
    node_len = le32_to_cpu(ch->len);
    {
        const ubifs_node_len_rule &rule = c->node_len_rules[type];
        if (node_len + offs > c->leb_size || node_len < rule.min_len || node_len > rule.max_len)
            bad_len = true;
    }
    if (bad_len) {
        if (!quiet)
            ubifs_err(c, "bad node length %lld", node_len);
        goto out;
    }
    // Only data nodes may skip the CRC, and only outside mounting and remounting to read-write,
    // when the option is on and the caller does not force it.
    if (!force_crc && type == UBIFS_DATA_NODE && !c->mount_in_progress && !c->remounting_rw && c->skip_data_crc)
        return 0;
    {
        u32 crc = node_crc(buf, static_cast<int>(node_len));
        u32 node_crc_v = le32_to_cpu(ch->crc);
        if (crc != node_crc_v) {
            if (!quiet)
                ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, node_crc_v);
            err = -EUCLEAN;
            goto out;
        }
    }
    return 0;

out:
    if (!quiet) {
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        if (bad_len && type == UBIFS_DATA_NODE && node_len > UBIFS_DATA_NODE_SZ) {
            // The claimed length may be nonsense, so the dump is cut to the largest data node and
            // to what remains of the LEB.
            long long safe = min<long long>(node_len, UBIFS_MAX_DATA_NODE_SZ);
            safe = min<long long>(safe, c->leb_size - offs);
            pr_err("\tprevent out-of-bounds memory access\n");
            pr_err("\ttruncated data node length      %d\n", static_cast<int>(safe));
            pr_err("\tcorrupted data node:\n");
            print_hex_dump(KERN_ERR, "\t", HEXDUMP_PREFIX_OFFSET, 32, 1, buf, static_cast<size_t>(safe), false);
        } else {
            ubifs_node_dump_bounded(c, buf, c->leb_size - offs);
        }
        dump_stack();
    }
    return err;
}

// Fills a gap so that a scan can step over it. A large enough gap gets a padding node whose
// pad_len counts the zero bytes after it: a gap of UBIFS_PAD_NODE_SZ + 100 stores 100. A smaller
// one cannot hold that node and gets fill bytes; 0 changes nothing.
void ubifs_pad_gap(const ubifs_fs_info *c, void *buf, int pad)
{
    ubifs_assert(const_cast<ubifs_fs_info *>(c), pad >= 0);
    u8 *p = static_cast<u8 *>(buf);
    if (pad >= UBIFS_PAD_NODE_SZ) {
        ubifs_pad_node *pad_node = static_cast<ubifs_pad_node *>(buf);
        ubifs_ch *ch = static_cast<ubifs_ch *>(buf);
        ch->magic = cpu_to_le32(UBIFS_MAGIC_WORD);
        ch->node_type = UBIFS_PAD_NODE;
        ch->group_type = UBIFS_NO_NODE_GROUP;
        ch->padding[0] = ch->padding[1] = 0;
        // Padding does not use up a sequence number.
        ch->sqnum = 0;
        ch->len = cpu_to_le32(UBIFS_PAD_NODE_SZ);
        pad -= UBIFS_PAD_NODE_SZ;
        pad_node->pad_len = cpu_to_le32(pad);
        // Computed after the other fields are set, since it covers them; the zeros behind the node
        // are not included.
        ch->crc = cpu_to_le32(node_crc(buf, UBIFS_PAD_NODE_SZ));
        memset(p + UBIFS_PAD_NODE_SZ, 0, pad);
    } else if (pad > 0) {
        memset(p, UBIFS_FILL_BYTE, pad);
    }
}

// Sets neither node_type nor the CRC. With pad set, the buffer must reach to the next min_io_size
// boundary: len 100 with 2048-byte units gives len8 104 and a gap of 1944 bytes.
void ubifs_node_init(ubifs_fs_info *c, void *buf, int len, int pad)
{
    ubifs_ch *ch = static_cast<ubifs_ch *>(buf);
    ubifs_assert(c, len >= UBIFS_CH_SZ);
    ch->magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    ch->len = cpu_to_le32(len);
    ch->group_type = UBIFS_NO_NODE_GROUP;
    ch->sqnum = cpu_to_le64(next_sqnum(c));
    ch->padding[0] = ch->padding[1] = 0;
    if (pad) {
        int len8 = ALIGN(len, 8);
        int gap = ALIGN(len8, c->min_io_size) - len8;
        ubifs_pad_gap(c, static_cast<u8 *>(buf) + len8, gap);
    }
}

// The caller must have filled in node_type and the body already, because the CRC is taken here and
// any later change would invalidate it.
void ubifs_node_prepare(ubifs_fs_info *c, void *buf, int len, int pad)
{
    ubifs_node_init(c, buf, len, pad);
    ubifs_ch *ch = static_cast<ubifs_ch *>(buf);
    ch->crc = cpu_to_le32(node_crc(buf, len));
}

// The authentication slot stays zero: no key is ever given.
void ubifs_node_prepare_auth(ubifs_fs_info *c, void *node, int len, int, int pad)
{
    ubifs_node_prepare(c, node, len, pad);
}

// Marks a node as part of a group, with last set for the closing one, which lets a reader see
// whether the group is complete. It adds no padding; the caller lays the nodes out.
void ubifs_group_node_prepare(ubifs_fs_info *c, void *node, int len, int last)
{
    ubifs_ch *ch = static_cast<ubifs_ch *>(node);
    ubifs_assert(c, len >= UBIFS_CH_SZ);
    ch->magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    ch->len = cpu_to_le32(len);
    ch->group_type = last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP;
    ch->sqnum = cpu_to_le64(next_sqnum(c));
    ch->padding[0] = ch->padding[1] = 0;
    ch->crc = cpu_to_le32(node_crc(node, len));
}

int ubifs_node_write_auth(ubifs_fs_info *c, void *buf, int len, int lnum, int offs, int hmac_offs)
{
    ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(c, offs % c->min_io_size == 0 && offs < c->leb_size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    ubifs_assert(c, !c->space_fixup);
    // Tested before preparing, so a refused write does not consume a sequence number.
    if (c->ro_error)
        return -EROFS;
    ubifs_node_prepare_auth(c, buf, len, hmac_offs, 1);
    // The write covers the padding as well, so buf must have room for len rounded up to
    // min_io_size.
    int err = ubifs_write_leb(c, lnum, buf, offs, ALIGN(len, c->min_io_size));
    if (err)
        ubifs_node_dump(c, buf);
    return err;
}

int ubifs_node_write(ubifs_fs_info *c, void *buf, int len, int lnum, int offs)
{
    return ubifs_node_write_auth(c, buf, len, lnum, offs, -1);
}

// An -EBADMSG read is checked by its CRC even where data-node CRCs are
// otherwise skipped: UBI said the bytes are not what was written.
int ubifs_node_read_flash(const ubifs_fs_info *c, void *buf, int type, int len, int lnum, int offs)
{
    ubifs_fs_info *cc = const_cast<ubifs_fs_info *>(c);
    ubifs_assert(cc, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(cc, len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
    ubifs_assert(cc, !(offs & 7) && offs < c->leb_size);
    ubifs_assert(cc, type >= 0 && type < UBIFS_NODE_TYPES_CNT);
    int err = ubifs_read_leb(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG)
        return err;
    return node_read_finish(c, buf, type, len, lnum, offs, err == -EBADMSG, true);
}

// Uniprocessor without preemption: nothing changes the buffer between the
// position test and the copy, so no lock is taken.
int ubifs_node_read(ubifs_write_buffer *wbuf, void *buf, int type, int len, int lnum, int offs)
{
    const ubifs_fs_info *c = wbuf->c;
    ubifs_fs_info *cc = wbuf->c;
    ubifs_assert(cc, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(cc, !(offs & 7) && offs < c->leb_size);
    ubifs_assert(cc, type >= 0 && type < UBIFS_NODE_TYPES_CNT);
    if (lnum != wbuf->lnum || offs + len <= wbuf->offs)
        return ubifs_node_read_flash(c, buf, type, len, lnum, offs);
    if (len < UBIFS_CH_SZ || offs + len > wbuf->offs + wbuf->size) {
        ubifs_assert(cc, len >= UBIFS_CH_SZ && offs + len <= wbuf->offs + wbuf->size);
        return -EINVAL;
    }
    // rlen is the part already on flash. With the buffer at 4096, a node at 3840 of length 512 has
    // rlen 256: its last 256 bytes come from the start of the buffer and its first 256 are read
    // from flash. A node wholly inside the buffer gives a negative value, cut to 0.
    int rlen = wbuf->offs - offs;
    if (rlen < 0)
        rlen = 0;
    memcpy(static_cast<u8 *>(buf) + rlen, wbuf->buf + offs + rlen - wbuf->offs, len - rlen);
    int err = 0;
    if (rlen > 0) {
        err = ubifs_read_leb(c, lnum, buf, offs, rlen, 0);
        if (err && err != -EBADMSG)
            return err;
    }
    return node_read_finish(c, buf, type, len, lnum, offs, err == -EBADMSG, false);
}

// Allocates both arrays or neither. The buffer starts unpositioned, with lnum -1, and
// ubifs_wbuf_flush treats that as nothing to do.
int ubifs_wbuf_setup(ubifs_fs_info *c, ubifs_write_buffer *wbuf)
{
    wbuf->buf = static_cast<u8 *>(kmalloc(c->max_write_size, GFP_KERNEL));
    wbuf->ino_list = static_cast<u32 *>(kmalloc(ino_list_capacity(c) * sizeof(u32), GFP_KERNEL));
    if (!wbuf->buf || !wbuf->ino_list) {
        kfree(wbuf->buf);
        kfree(wbuf->ino_list);
        wbuf->buf = nullptr;
        wbuf->ino_list = nullptr;
        return -ENOMEM;
    }
    wbuf->used = 0;
    wbuf->lnum = wbuf->offs = -1;
    // Allows for where LEB data starts in the eraseblock: a start offset of 4096 with 16384-byte
    // units gives a first size of 12288.
    wbuf->size = c->max_write_size - (c->leb_start_offset % c->max_write_size);
    wbuf->avail = wbuf->size;
    wbuf->flush_callback = nullptr;
    wbuf->ino_count = 0;
    wbuf->c = c;
    wbuf->sync_due = 0;
    mutex_init(&wbuf->io_mutex);
    hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRM_REL);
    wbuf->timer.function = ubifs_wbuf_timer_expired;
    return 0;
}

// Discards whatever is buffered by setting used to 0, so the caller must flush first. An offset
// equal to leb_size is accepted and gives size 0.
int ubifs_wbuf_position(ubifs_write_buffer *wbuf, int lnum, int offs)
{
    ubifs_fs_info *c = wbuf->c;
    ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && lnum != wbuf->lnum);
    ubifs_assert(c, offs >= 0 && offs <= c->leb_size);
    ubifs_assert(c, offs % c->min_io_size == 0 && !(offs & 7));
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    wbuf_size_by_rule(wbuf);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    return 0;
}

// Writes the buffered bytes padded only to min_io_size, not to the full buffer. With used 2600 and
// 2048-byte pages, flush_len is 4096 and pad 1496. If the write fails, the offset and used stay as
// they were. The callers here hold io_mutex.
int ubifs_wbuf_flush(ubifs_write_buffer *wbuf)
{
    ubifs_fs_info *c = wbuf->c;
    wbuf_timer_cancel(wbuf);
    if (!wbuf->used || wbuf->lnum == -1)
        return 0;
    wbuf_check(c, wbuf);
    if (c->ro_error)
        return -EROFS;
    int flush_len = ALIGN(wbuf->used, c->min_io_size);
    int pad = flush_len - wbuf->used;
    ubifs_pad_gap(c, wbuf->buf + wbuf->used, pad);
    int err = ubifs_write_leb(c, wbuf->lnum, wbuf->buf, wbuf->offs, flush_len);
    if (err)
        return err;
    wbuf->offs += flush_len;
    // A partial flush can leave the offset inside a unit, so the full rule is needed to bring the
    // next buffer end back to a boundary.
    wbuf_size_by_rule(wbuf);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    wbuf->ino_count = 0;
    if (wbuf->flush_callback)
        err = wbuf->flush_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, pad);
    return err;
}

// Appends one node, rounded up to 8 bytes, keeping in memory only what does not fill a unit.
// io_mutex must be held and the buffer positioned. Success does not mean the node is on flash;
// that may wait for the timer or a flush.
int ubifs_wbuf_append(ubifs_write_buffer *wbuf, void *buf, int len)
{
    ubifs_fs_info *c = wbuf->c;
    const u8 *node = static_cast<const u8 *>(buf);
    int err, written = 0, aligned_len = ALIGN(len, 8);

    ubifs_assert(c, len > 0);
    ubifs_assert(c, wbuf->avail > 0 && wbuf->avail <= wbuf->size);
    ubifs_assert(c, mutex_is_locked(&wbuf->io_mutex));
    ubifs_assert(c, !c->space_fixup);
    wbuf_check(c, wbuf);

    // Room for the whole node is checked before anything changes, so on -ENOSPC the buffer is
    // intact and the caller can choose another LEB.
    if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
        err = -ENOSPC;
        goto out;
    }
    // The timer must not be active when it is started again at the end.
    wbuf_timer_cancel(wbuf);
    if (c->ro_error)
        return -EROFS;

    if (aligned_len <= wbuf->avail) {
        memcpy(wbuf->buf + wbuf->used, node, len);
        memset(wbuf->buf + wbuf->used + len, UBIFS_FILL_BYTE, aligned_len - len);
        // An exactly filled buffer is written at once, so avail does not stay at 0 while the LEB
        // has room.
        if (aligned_len == wbuf->avail) {
            err = ubifs_write_leb(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
            if (err)
                goto out;
            wbuf->offs += wbuf->size;
            wbuf_size_after_unit(wbuf);
            wbuf->avail = wbuf->size;
            wbuf->used = 0;
            wbuf->ino_count = 0;
        } else {
            wbuf->avail -= aligned_len;
            wbuf->used += aligned_len;
        }
        goto exit;
    }

    // The node's head tops up the buffer, which then goes out whole. With 16384-byte units, used
    // 16000 and len 1001, 384 bytes go in, leaving len 617 and aligned_len 624; these end up in
    // the fresh buffer with 7 fill bytes, used 624 and avail 15760.
    if (wbuf->used) {
        memcpy(wbuf->buf + wbuf->used, node, wbuf->avail);
        err = ubifs_write_leb(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        len -= wbuf->avail;
        aligned_len -= wbuf->avail;
        // The buffer is empty but starts inside a unit, so the node's first bytes are written
        // directly up to the next boundary.
        written += wbuf->avail;
    } else if (wbuf->offs & (c->max_write_size - 1)) {
        err = ubifs_write_leb(c, wbuf->lnum, node, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        len -= wbuf->size;
        aligned_len -= wbuf->size;
        written += wbuf->size;
    }

    {
        int n = aligned_len >> c->max_write_bits;
        if (n) {
            // All whole units but the last go straight from the caller's memory. The last passes
            // through the buffer, since rounding may take it past the node's end: 12285 bytes with
            // 4096-byte units are written as 8192 directly, then 4093 plus 3 fill bytes.
            int direct = (n - 1) << c->max_write_bits;
            if (direct) {
                err = ubifs_write_leb(c, wbuf->lnum, node + written, wbuf->offs, direct);
                if (err)
                    goto out;
                wbuf->offs += direct;
                aligned_len -= direct;
                len -= direct;
                written += direct;
            }
            int copy = min(len, c->max_write_size);
            memcpy(wbuf->buf, node + written, copy);
            memset(wbuf->buf + copy, UBIFS_FILL_BYTE, c->max_write_size - copy);
            err = ubifs_write_leb(c, wbuf->lnum, wbuf->buf, wbuf->offs, c->max_write_size);
            if (err)
                goto out;
            wbuf->offs += c->max_write_size;
            aligned_len -= c->max_write_size;
            len = len > c->max_write_size ? len - c->max_write_size : 0;
            written += c->max_write_size;
        }
    }

    if (len > 0)
        memcpy(wbuf->buf, node + written, len);
    if (aligned_len > len)
        memset(wbuf->buf + len, UBIFS_FILL_BYTE, aligned_len - len);
    wbuf_size_after_unit(wbuf);
    wbuf->used = aligned_len;
    wbuf->avail = wbuf->size - aligned_len;
    // The earlier nodes are now on flash, so their inodes no longer need a flush. The caller can
    // note this node's inode afterwards.
    wbuf->ino_count = 0;

exit:
    if (wbuf->flush_callback) {
        err = wbuf->flush_callback(c, wbuf->lnum, c->leb_size - wbuf->offs - wbuf->used, 0);
        if (err)
            goto out;
    }
    // With nothing left in memory there is nothing to flush later, so the timer stays off.
    if (wbuf->used)
        wbuf_timer_start(c, wbuf);
    return 0;

out:
    ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
    ubifs_node_dump(c, buf);
    dump_stack();
    ubifs_leb_dump(c, wbuf->lnum);
    return err;
}

// Runs in timer context, where sleeping on io_mutex or doing flash I/O is not possible, so it only
// sets marks and wakes the background task. It does not rearm itself; the next append that leaves
// bytes buffered does.
hrtimer_restart ubifs_wbuf_timer_expired(hr_timer *timer)
{
    ubifs_write_buffer *wbuf = container_of(timer, ubifs_write_buffer, timer);
    ubifs_fs_info *c = wbuf->c;
    wbuf->sync_due = 1;
    c->wbuf_sync_pending = 1;
    if (c->bgt_task && !c->bgt_wakeup_pending) {
        c->bgt_wakeup_pending = 1;
        wake_up_process(c->bgt_task);
    }
    return HRTIMER_NORESTART;
}

int ubifs_wbufs_timed_sync(ubifs_fs_info *c)
{
    int err = 0;
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (!c->wbuf_sync_pending)
        return 0;
    // Cleared before the scan, so a timer that fires during it sets the mark again and is not
    // lost.
    c->wbuf_sync_pending = 0;
    if (c->ro_error) {
        err = -EROFS;
        goto out_timers;
    }
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        cond_resched();
        // Its holder is changing it and will restart or cancel the timer.
        if (mutex_is_locked(&wbuf->io_mutex))
            continue;
        mutex_lock(&wbuf->io_mutex);
        // sync_due is read under the mutex; a buffer that was flushed or appended to meanwhile has
        // had it cleared.
        if (wbuf->sync_due)
            err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_err(c, "cannot sync write-buffer, error %d", err);
            ubifs_enter_ro_mode(c, err);
            goto out_timers;
        }
    }
    return 0;

// Writing is over once the file system is read-only, so the remaining timers are stopped rather
// than left to wake the task for nothing.
out_timers:
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        wbuf_timer_cancel(wbuf);
        mutex_unlock(&wbuf->io_mutex);
    }
    return err;
}

// To be called after the append. If used is 0, the node has already reached flash and there is
// nothing to remember.
void ubifs_wbuf_note_inode(ubifs_write_buffer *wbuf, u32 inum)
{
    if (!wbuf->used || wbuf->ino_count >= ino_list_capacity(wbuf->c))
        return;
    wbuf->ino_list[wbuf->ino_count++] = inum;
}

// Flushes the buffers that may still hold nodes of this inode. The list is looked at first without
// the mutex to pass over unrelated buffers cheaply, then again under it, because another flush may
// have emptied it during the wait.
int ubifs_wbufs_sync_inode(ubifs_fs_info *c, u32 inum)
{
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        // The GC head only holds copies of nodes that are also elsewhere.
        if (i == UBIFS_GC_HEAD)
            continue;
        if (!wbuf_has_ino(wbuf, inum))
            continue;
        int err = 0;
        mutex_lock(&wbuf->io_mutex);
        if (wbuf_has_ino(wbuf, inum))
            err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err) {
            ubifs_enter_ro_mode(c, err);
            return err;
        }
    }
    return 0;
}
