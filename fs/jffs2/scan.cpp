// The mount scan: every erase block read once, every node header checked,
// kept nodes linked as references of their inode caches, directory
// entries collected per directory, and each block filed by what it holds.
// Data CRCs are left to the background check and to inode reads.
#include "nodelist.h"
#include "summary.h"
#include <morvu/byteorder.h>
#include "xattr.h"
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/namei.h>
#include <morvu/fs.h>
#include <morvu/err.h>

// Seeds the rotation of the block lists; kept across mounts.
constinit u32 sum_scan_version;
// Raised once for each block walked node by node. Blocks settled by their summary, by the end
// marker or by a blank start leave it alone.
constinit u32 jffs2_scan_walked_blocks;

namespace {

constexpr u32 EMPTY_SCAN_SIZE = 256;
constexpr u32 NOISE_BUDGET = 10;
// Largest non-live part, in bytes, that still lets jffs2_scan_classify call a block clean.
constexpr u32 JFFS2_DIRTY_THRESHOLD = 196;

u32 empty_scan_size(const jffs2_mount_info *c)
{
    // A blank check must stay inside the block, so a sector smaller than 256 bytes caps it.
    return min(EMPTY_SCAN_SIZE, c->sector_size);
}

// Free space a partly used block must exceed to become the block being filled. With 2048-byte
// write pages the result is 2048; with no write buffer (page size 0) it is 136.
u32 min_free(const jffs2_mount_info *c)
{
    return c->wbuf_pagesize > 2 * 68 ? c->wbuf_pagesize : 2 * 68;
}

// Messages about bad magic or header CRCs: ten per block, then silence.
struct noise_budget {
    // Starts at zero for every block, as the object is a local of jffs2_scan_eraseblock.
    u32 told = 0;
    bool allow() const { return told < NOISE_BUDGET; }
    void count()
    {
        // The tenth count prints the closing notice, and from then on allow() is false. Callers
        // ask allow() first and count() only after printing, so the notice comes out once per
        // block.
        if (++told == NOISE_BUDGET)
            printk(KERN_NOTICE "Further such events for this erase block will not be printed\n");
    }
};

bool jffs2_is_readonly(const jffs2_mount_info *c)
{
    // Without os_priv the mount counts as writable, which makes a read-only compatible node fail
    // the scan.
    return c->os_priv && (c->os_priv->s_flags & SB_RDONLY);
}

// Reads exactly len bytes or fails. A short read becomes -EIO, because the rest of the buffer
// would still hold bytes of an earlier read that could pass for nodes.
int jffs2_fill_scan_buf(jffs2_mount_info *c, u8 *buf, u32 ofs, u32 len)
{
    size_t retlen;
    int ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
    if (ret)
        return ret;
    if (retlen < len)
        return -EIO;
    return 0;
}

int jffs2_prealloc(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 n)
{
    return jffs2_refs_prealloc(c, jeb, n);
}

// Files a block that will take no more writes. Its remaining free space is turned into dirt, its
// wasted space is moved to dirty as well, and the total picks the list. The filesystem totals and
// the block's own counters move together so that their sums keep matching.
int jffs2_scan_block_dirty(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    // The dirt added next may need a node reference, so one is reserved first.
    int ret = jffs2_prealloc(c, jeb, 1);
    if (ret)
        return ret;
    ret = jffs2_scan_add_dirt(c, jeb, jeb->free_size);
    if (ret)
        return ret;
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
    // With a 65536-byte sector, 32768 dirty bytes or more go to the very dirty list and 32764 go
    // to the dirty list.
    if (jeb->dirty_size >= c->sector_size / 2)
        list_add(&jeb->list, &c->very_dirty_list);
    else
        list_add(&jeb->list, &c->dirty_list);
    return 0;
}

// Links an inode node whose header the caller has already checked, with at least
// sizeof(jffs2_raw_inode) bytes in the buffer. Returns 0 when the node is linked or written off as
// dirt; in both cases the caller steps over PAD(totlen). A negative result ends the scan.
int jffs2_scan_inode_node(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_inode *ri, u32 ofs,
                          jffs2_summary_collector *s)
{
    // Covers the fields before data_crc. The data itself is not read here, which is why the
    // reference below is marked unchecked.
    u32 crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
    if (crc != ri->node_crc) {
        printk(KERN_NOTICE "%s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
               "jffs2_scan_inode_node", ofs, ri->node_crc, crc);
        // The header CRC held, so totlen can be believed and the whole node is written off at
        // once. A totlen of 70 counts as 72 bytes.
        return jffs2_scan_add_dirt(c, jeb, PAD(ri->totlen));
    }
    jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, ri->ino);
    if (!ic)
        return -ENOMEM;
    // Nodes start on words, so the low two bits of ofs are zero and can carry the reference state.
    jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, PAD(ri->totlen), ic);
    sum_scan_version += ri->version;
    // The summary collector takes offsets relative to the block, not to the device.
    return jffs2_sum_record_inode(s, ri, ofs - jeb->offset);
}

// Links a directory entry and hangs a copy of its name on the parent directory's inode cache. The
// node CRC and the name CRC are both checked here, so nothing is left for a later data check.
// Every failure after the name entry is allocated must free it.
int jffs2_scan_dirent_node(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_dirent *rd, u32 ofs,
                           jffs2_summary_collector *s)
{
    u32 crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
    if (crc != rd->node_crc) {
        printk(KERN_NOTICE "%s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
               "jffs2_scan_dirent_node", ofs, rd->node_crc, crc);
        return jffs2_scan_add_dirt(c, jeb, PAD(rd->totlen));
    }
    sum_scan_version += rd->version;

    // The caller made sure the whole node is in the buffer.
    u32 checkedlen = (u32)strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize);
    if (checkedlen < rd->nsize)
        printk(KERN_ERR "Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, checkedlen);
    jffs2_name_entry *fd = jffs2_alloc_name_entry(checkedlen);
    if (!fd)
        return -ENOMEM;
    memcpy(fd->name, rd->name, checkedlen);
    // The name on flash is measured by nsize and has no terminator to rely on, so one is added to
    // the copy.
    fd->name[checkedlen] = 0;

    crc = jffs2_crc(fd->name, checkedlen);
    if (crc != rd->name_crc) {
        printk(KERN_NOTICE "%s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
               "jffs2_scan_dirent_node", ofs, rd->name_crc, crc);
        jffs2_free_name_entry(fd);
        return jffs2_scan_add_dirt(c, jeb, PAD(rd->totlen));
    }
    // The entry belongs to the directory that holds it, so the cache is looked up by pino and not
    // by the inode it names. The parent's own node may not have been seen yet, in which case the
    // cache is created here.
    jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, rd->pino);
    if (!ic) {
        jffs2_free_name_entry(fd);
        return -ENOMEM;
    }
    // An entry with ino 0 records a removed name and gets REF_NORMAL. One that names an inode is
    // REF_PRISTINE, since both of its CRCs held.
    fd->raw = jffs2_link_node_ref(c, jeb, ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL), PAD(rd->totlen), ic);
    fd->next = nullptr;
    fd->version = rd->version;
    fd->ino = rd->ino;
    fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char *>(fd->name), checkedlen);
    fd->type = rd->type;
    // The entry is handed over to the directory's list, so all its fields are set before this call
    // and it is not touched afterwards.
    jffs2_scan_dirent_add(c, fd, &ic->scan_dirents);
    return jffs2_sum_record_dirent(s, rd, ofs - jeb->offset);
}

// Files one copy of an extended attribute under the datum for its xid. Several versions may turn
// up in any block order, so the code must work whether the newest is met first or last.
int jffs2_scan_xattr_node(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_xattr *rx, u32 ofs,
                          jffs2_summary_collector *s)
{
    u32 crc = jffs2_crc(rx, offsetof(jffs2_raw_xattr, node_crc));
    if (crc != rx->node_crc) {
        JFFS2_WARNING("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, rx->node_crc, crc);
        return jffs2_scan_add_dirt(c, jeb, PAD(rx->totlen));
    }
    // The extra byte is the zero between name and value. A name of 4 and a value of 10 bytes give
    // the fixed part plus 15, rounded up to a word. The stored totlen must equal this padded
    // length, or the node becomes dirt.
    const u32 totlen = PAD((u32)sizeof(*rx) + rx->name_len + 1 + rx->value_len);
    if (totlen != rx->totlen) {
        JFFS2_WARNING("node length mismatch at %#08x, read=%u, calc=%u\n", ofs, rx->totlen, totlen);
        return jffs2_scan_add_dirt(c, jeb, PAD(rx->totlen));
    }
    jffs2_xattr_datum *xd = jffs2_xdatum_create(c, rx->xid, rx->version);
    if (IS_ERR(xd))
        return (int)PTR_ERR(xd);
    // A datum whose node pointer leads back to itself has no node linked yet, so there is no chain
    // to insert into and the other branch is taken. If the datum stands at version 5 with a node
    // and this copy is version 3, the copy goes second in the chain and the fields of version 5
    // stay.
    if (xd->version > rx->version && xd->node != reinterpret_cast<jffs2_node_ref *>(xd)) {
        // An older copy: kept in the chain behind the newest one.
        jffs2_node_ref *raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, nullptr);
        raw->next_of_owner = xd->node->next_of_owner;
        xd->node->next_of_owner = raw;
    } else {
        // This copy is the first one linked or is at least as new, so its fields replace those of
        // the datum before it is linked under it.
        xd->version = rx->version;
        xd->xprefix = rx->xprefix;
        xd->name_len = rx->name_len;
        xd->value_len = rx->value_len;
        xd->data_crc = rx->data_crc;
        jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, jffs2_owner(xd));
    }
    return jffs2_sum_record_xattr(s, rx, ofs - jeb->offset);
}

int jffs2_scan_xref_node(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_xref *rr, u32 ofs,
                         jffs2_summary_collector *s)
{
    u32 crc = jffs2_crc(rr, offsetof(jffs2_raw_xref, node_crc));
    if (crc != rr->node_crc) {
        JFFS2_WARNING("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, rr->node_crc, crc);
        return jffs2_scan_add_dirt(c, jeb, PAD(rr->totlen));
    }
    // A reference node has no variable part, so any other length marks it as damaged.
    if (rr->totlen != sizeof(*rr)) {
        JFFS2_WARNING("node length mismatch at %#08x, read=%u, calc=%zd\n", ofs, rr->totlen, sizeof(*rr));
        return jffs2_scan_add_dirt(c, jeb, PAD(rr->totlen));
    }
    jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
    if (!ref)
        return -ENOMEM;
    ref->ino = rr->ino;
    ref->xid = rr->xid;
    ref->xseqno = rr->xseqno;
    if (ref->xseqno > c->highest_xseqno)
        c->highest_xseqno = ref->xseqno & ~XREF_DELETED_MARK;
    // The reference is parked with bare inode and attribute numbers, since the inode or the
    // attribute it joins may lie in a block not scanned yet.
    ref->next = c->temp_xref_list;
    c->temp_xref_list = ref;
    jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(rr->totlen), jffs2_owner(ref));
    return jffs2_sum_record_xref(s, ofs - jeb->offset);
}

// A summary at the end of the block: its result, or 0 to scan the block
// node by node.
int jffs2_scan_summary(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u8 *buf, u32 buf_size, bool mapped)
{
    const u32 end = jeb->offset + c->sector_size;
    jffs2_sum_marker marker;
    int err;
    if (mapped) {
        memcpy(&marker, buf + end - sizeof(marker), sizeof(marker));
    } else {
        if ((err = jffs2_fill_scan_buf(c, reinterpret_cast<u8 *>(&marker), end - sizeof(marker), sizeof(marker))))
            return err;
    }
    if (marker.magic != JFFS2_SUM_MAGIC)
        return 0;
    // With a 65536-byte sector and an offset of 65000 the summary is the last 536 bytes. An offset
    // beyond the sector wraps this subtraction to a huge value, which is why the test below looks
    // at the offset first.
    u32 sumlen = c->sector_size - marker.offset;
    // Nodes start on words: a summary that does not is none.
    if (marker.offset > c->sector_size || sumlen < JFFS2_SUMMARY_FRAME_SIZE || (sumlen & 3))
        return 0;
    if (mapped)
        return jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary *>(buf + end - sumlen),
                                      sumlen, &sum_scan_version);
    // The summary is placed at the tail of the scan buffer: 536 bytes in a 4096-byte buffer start
    // at 3560.
    u8 *sumbuf = buf + buf_size - sumlen;
    // A separate buffer is needed when the summary is larger than the scan buffer, or when the
    // buffer size is not a multiple of four and the tail would start off a word boundary.
    bool own = sumlen > buf_size || (buf_size & 3);
    if (own) {
        sumbuf = static_cast<u8 *>(kmalloc(sumlen, GFP_KERNEL));
        if (!sumbuf)
            return -ENOMEM;
    }
    err = jffs2_fill_scan_buf(c, sumbuf, end - sumlen, sumlen);
    if (!err)
        err = jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary *>(sumbuf), sumlen,
                                     &sum_scan_version);
    if (own)
        kfree(sumbuf);
    return err;
}

// Whether the block starts with a clean marker as the erase code writes
// one on NOR, whole or torn: every bit the marker leaves at 1 is 1, and
// some bit has been programmed.
bool nor_marker_at_start(const jffs2_mount_info *c, const u8 *start)
{
    // The marker is rebuilt in memory, header CRC included, and serves as the bit pattern to
    // compare with.
    jffs2_node_header marker = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size, 0};
    jffs2_fill_hdr_crc(&marker);
    const u8 *t = reinterpret_cast<const u8 *>(&marker);
    bool programmed = false;
    for (u32 i = 0; i < sizeof(marker); i++) {
        // Programming NOR only clears bits. Where the marker byte is 0x20, flash bytes 0xff, 0xa0
        // and 0x20 can all be stages of writing it, but 0x00 cannot.
        if ((start[i] & t[i]) != t[i])
            return false;
        // A fully erased start passes the test above as well, so at least one cleared bit is
        // required.
        programmed |= start[i] != 0xff;
    }
    return programmed;
}

// *marked tells whether the block carries a clean marker (out of band on
// NAND, at its start on NOR).
int jffs2_scan_eraseblock(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u8 *buf, u32 buf_size, bool mapped,
                          jffs2_summary_collector *s, bool *marked)
{
    noise_budget noise;
    // prevofs starts at a value no word-aligned offset can have, so the first pass is not taken
    // for a repeat.
    u32 ofs = jeb->offset, prevofs = ~0u;
    u32 buf_ofs = ofs, buf_len;
    u32 end = jeb->offset + c->sector_size;
    int err;

    // NAND: a bad block is skipped; the clean marker lives out of band.
    bool oob_marker = false;
    if (c->mtd->type == mtd_type_nand && c->oobbuf) {
        if (mtd_block_isbad(c->mtd, jeb->offset) > 0)
            return SCAN_BAD;
        err = jffs2_oob_marker_check(c, jeb);
        if (err < 0)
            return err;
        // Zero means the marker was found; a positive result means the block lacks a proper one,
        // which is not an error.
        oob_marker = err == 0;
        *marked = oob_marker;
    }

    // Any nonzero result, state or error, settles the block, and the walk below is skipped.
    err = jffs2_scan_summary(c, jeb, buf, buf_size, mapped);
    if (err)
        return err;

    // Bytes [buf_ofs, buf_ofs + buf_len) of the block are at buf.
    if (mapped) {
        // The summary code needed the device start; from here buf is the start of this block, so
        // that buf and buf_ofs match.
        buf += ofs;
        buf_len = c->sector_size;
    } else {
        // A small first read is enough for the blank check and spares erased blocks a full buffer
        // read.
        buf_len = empty_scan_size(c);
        err = jffs2_fill_scan_buf(c, buf, buf_ofs, buf_len);
        if (err)
            return err;
    }
    if (c->mtd->type != mtd_type_nand && c->cleanmarker_size && buf_len >= sizeof(jffs2_node_header))
        *marked = nor_marker_at_start(c, buf);
    if (!memcmp(buf, "\xde\xad\xc0\xde", 4)) {
        printk("%s(): End of filesystem marker found at 0x%x\n", "jffs2_scan_eraseblock", jeb->offset);
        // The flag makes jffs2_scan_medium treat all later blocks as empty without reading them,
        // except for the bad block check.
        c->flags |= MOUNT_EOF_MARKER_SEEN;
        return SCAN_EMPTY;
    }

    u32 max_ofs = empty_scan_size(c);
    u32 e = 0;
    while (e < max_ofs && *reinterpret_cast<const u32 *>(buf + e) == 0xffffffff)
        e += 4;
    if (e == max_ofs) {
        if (c->mtd->type == mtd_type_nand && c->oobbuf) {
            // On NAND blank data is not enough, as the out-of-band area may have been written. If
            // it holds something unexpected, the block is queued for erasing as all dirty.
            err = jffs2_oob_empty_check(c, jeb, oob_marker);
            if (err < 0)
                return err;
            if (err)
                return SCAN_ALL_DIRTY;
            return oob_marker ? SCAN_MARKER_ONLY : SCAN_EMPTY;
        }
        // When this flash uses clean markers, a blank start without one does not prove that an
        // erase ran to its end, so the block is erased again. Without markers a blank start is
        // taken as free.
        return c->cleanmarker_size ? SCAN_EMPTY : SCAN_MARKER_ONLY;
    }
    jffs2_scan_walked_blocks++;
    if (e) {
        err = jffs2_prealloc(c, jeb, 1);
        if (err)
            return err;
        // A blank stretch before the first data cannot be used for writing any more, so it counts
        // as dirt. Two blank words give e = 8.
        err = jffs2_scan_add_dirt(c, jeb, e);
        if (err)
            return err;
        ofs += e;
    }

    auto in_buf = [&](u32 o, u32 len) { return o >= buf_ofs && o + len <= buf_ofs + buf_len; };
    // Moves the window so that it begins at o. The length is cut at the end of the block: with
    // 1000 bytes left a 4096-byte buffer gets 1000. Pointers taken into the buffer earlier then
    // show other data and must be computed again.
    auto refill = [&](u32 o) {
        if (mapped)
            return 0;
        buf_len = min(buf_size, end - o);
        buf_ofs = o;
        return jffs2_fill_scan_buf(c, buf, buf_ofs, buf_len);
    };

    while (ofs < end) {
        // References are reserved before any are used, because the link calls below have no
        // failure path.
        err = jffs2_prealloc(c, jeb, 2);
        if (err)
            return err;
        cond_resched();

        if (ofs & 3) {
            printk(KERN_WARNING "Eep. ofs 0x%08x not word-aligned!\n", ofs);
            ofs = PAD(ofs);
            continue;
        }
        // Guards against a pass that did not advance; stepping one word on keeps the loop finite.
        if (ofs == prevofs) {
            printk(KERN_WARNING "ofs 0x%08x has already been seen. Skipping\n", ofs);
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        prevofs = ofs;
        // Too little room for a header means no node can start here, so the tail is written off.
        if (end - ofs < sizeof(jffs2_node_header)) {
            if ((err = jffs2_scan_add_dirt(c, jeb, end - ofs)))
                return err;
            break;
        }
        if (!in_buf(ofs, sizeof(jffs2_node_header)) && (err = refill(ofs)))
            return err;

        // The buffer and every offset here are word-aligned.
        const u8 *p = buf + (ofs - buf_ofs);
        if (*reinterpret_cast<const u32_alias *>(p) == 0xffffffff) {
            u32 inbuf_ofs = ofs - buf_ofs;
            u32 empty_start = ofs;
            // First looks at no more than 32 bytes, or eight words, which is enough to recognise a
            // freshly erased block without reading the rest of it.
            u32 scan_end = min(min(32u, c->sector_size / 8), buf_len - inbuf_ofs) / 4;
            u32 i = (u32)mem_ones_words(reinterpret_cast<const u32 *>(p), scan_end);
            bool ended = i < scan_end;
            // A lone clean marker followed by blank words means the block is free. The test on
            // first_node must come before ref_next, which needs a node to start from.
            if (!ended && buf_ofs == jeb->offset && jeb->used_size == PAD(c->cleanmarker_size)
                && c->cleanmarker_size && !jeb->dirty_size && jeb->first_node && !ref_next(jeb->first_node))
                return SCAN_MARKER_ONLY;
            u32 o = ofs + 4 * i;
            while (!ended && o < end) {
                // Refilling while crossing blank space moves the window past ofs. That does no
                // harm, since the next pass checks the window again before it reads a header.
                if (!in_buf(o, 4) && (err = refill(o)))
                    return err;
                // The rest of the buffer, a word-wide check at a time.
                const u32 left = (buf_ofs + buf_len - o) / 4;
                const u32 k = (u32)mem_ones_words(reinterpret_cast<const u32 *>(buf + (o - buf_ofs)), left);
                o += 4 * k;
                ended = k < left;
            }
            if (!ended)
                break; // free space to the end of the block
            printk(KERN_WARNING "Empty flash at 0x%08x ends at 0x%08x\n", empty_start, o);
            // Data after a blank stretch makes that stretch unusable, and all of it is added as
            // one piece of dirt.
            if ((err = jffs2_scan_add_dirt(c, jeb, o - empty_start)))
                return err;
            ofs = o;
            continue;
        }

        // A copy, not a pointer: the refills below overwrite the buffer, and totlen is still
        // needed to step on at the end of the pass.
        const jffs2_node_header node = *reinterpret_cast<const jffs2_node_header *>(p);
        // Checked at the block start alone, where a node is expected; elsewhere the same value
        // falls through to the general magic test.
        if (ofs == jeb->offset && node.magic == JFFS2_MAGIC_BACKWARDS) {
            printk(KERN_WARNING "Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        // This word was marked as dirty on purpose, so it is passed over without a message.
        if (node.magic == JFFS2_DIRTY_BITMASK) {
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        if (node.magic == JFFS2_OLD_MAGIC) {
            printk(KERN_WARNING "Old JFFS2 bitmask found at 0x%08x\n", ofs);
            printk(KERN_WARNING "You cannot use older JFFS2 filesystems with newer kernels\n");
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        if (node.magic != JFFS2_NODE_MAGIC) {
            if (noise.allow()) {
                printk(KERN_NOTICE "%s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
                       "jffs2_scan_eraseblock", JFFS2_NODE_MAGIC, ofs, node.magic);
                noise.count();
            }
            // Without a valid header there is no length to trust, so the search goes on at the
            // next word and a good node further on is still found.
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        u32 hdr_crc = jffs2_hdr_crc(&node);
        if (hdr_crc != node.hdr_crc) {
            if (noise.allow()) {
                printk(KERN_NOTICE "%s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x "
                                   "(calculated 0x%08x)\n",
                       "jffs2_scan_eraseblock", ofs, node.magic, node.nodetype, node.totlen, node.hdr_crc, hdr_crc);
                noise.count();
            }
            // The bad CRC covers totlen too, so the walk moves one word and not by the claimed
            // length.
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        // Written as a subtraction because ofs + totlen could wrap for a huge length. ofs is below
        // end here, so end - ofs cannot.
        if (node.totlen > end - ofs) {
            printk(KERN_WARNING "Node at 0x%08x with length 0x%08x would run over the end of the erase block\n",
                   ofs, node.totlen);
            printk(KERN_WARNING "Perhaps the file system was created with the wrong erase size?\n");
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        // A header CRC that holds makes totlen at least the header's size
        // only by chance: a shorter node cannot be walked over.
        if (node.totlen < sizeof(jffs2_node_header)) {
            if ((err = jffs2_scan_add_dirt(c, jeb, 4)))
                return err;
            ofs += 4;
            continue;
        }
        // A cleared accurate bit marks the node as obsolete. Its length still holds, so it is
        // skipped whole.
        if (!(node.nodetype & JFFS2_NODE_ACCURATE_BIT)) {
            if ((err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen))))
                return err;
            ofs += PAD(node.totlen);
            continue;
        }

        // Cases that leave by break share the step at the bottom, which adds PAD(totlen). Cases
        // that advance ofs themselves must use continue, or they would step twice.
        switch (node.nodetype) {
        case JFFS2_NODETYPE_INODE:
            // Each node type has a larger fixed part than the header. A node too short for it
            // would make the scanner read fields that belong to whatever follows.
            if (node.totlen < sizeof(jffs2_raw_inode)) {
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            }
            if (!in_buf(ofs, sizeof(jffs2_raw_inode)) && (err = refill(ofs)))
                return err;
            err = jffs2_scan_inode_node(c, jeb, reinterpret_cast<const jffs2_raw_inode *>(buf + (ofs - buf_ofs)),
                                        ofs, s);
            break;
        case JFFS2_NODETYPE_DIRENT: {
            if (node.totlen < sizeof(jffs2_raw_dirent)) {
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            }
            if (!in_buf(ofs, sizeof(jffs2_raw_dirent)) && (err = refill(ofs)))
                return err;
            // The name length sits in the fixed part, so that part is brought into the buffer
            // first, and the full node with its name is asked for once the length is known and
            // fits.
            u32 nsize = buf[ofs - buf_ofs + offsetof(jffs2_raw_dirent, nsize)];
            // A name that would run past its node is not read.
            if (sizeof(jffs2_raw_dirent) + nsize > node.totlen) {
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            }
            if (!in_buf(ofs, sizeof(jffs2_raw_dirent) + nsize) && (err = refill(ofs)))
                return err;
            err = jffs2_scan_dirent_node(c, jeb, reinterpret_cast<const jffs2_raw_dirent *>(buf + (ofs - buf_ofs)),
                                         ofs, s);
            break;
        }
        case JFFS2_NODETYPE_XATTR:
            if (node.totlen < sizeof(jffs2_raw_xattr)) {
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            }
            if (!in_buf(ofs, sizeof(jffs2_raw_xattr)) && (err = refill(ofs)))
                return err;
            err = jffs2_scan_xattr_node(c, jeb, reinterpret_cast<const jffs2_raw_xattr *>(buf + (ofs - buf_ofs)),
                                        ofs, s);
            break;
        case JFFS2_NODETYPE_XREF:
            if (node.totlen < sizeof(jffs2_raw_xref)) {
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            }
            if (!in_buf(ofs, sizeof(jffs2_raw_xref)) && (err = refill(ofs)))
                return err;
            err = jffs2_scan_xref_node(c, jeb, reinterpret_cast<const jffs2_raw_xref *>(buf + (ofs - buf_ofs)), ofs,
                                       s);
            break;
        case JFFS2_NODETYPE_CLEANMARKER:
            if (node.totlen != c->cleanmarker_size) {
                printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs,
                       node.totlen, c->cleanmarker_size);
                // Only the header is written off, not totlen, so the walk goes on right behind it
                // and looks at what follows.
                if ((err = jffs2_scan_add_dirt(c, jeb, PAD(sizeof(jffs2_node_header)))))
                    return err;
                ofs += PAD(sizeof(jffs2_node_header));
                continue;
            }
            // A clean marker counts only as the first node of a block. A later one is dirt.
            if (jeb->first_node) {
                printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", ofs,
                       jeb->offset);
                if ((err = jffs2_scan_add_dirt(c, jeb, PAD(sizeof(jffs2_node_header)))))
                    return err;
                ofs += PAD(sizeof(jffs2_node_header));
                continue;
            }
            // The marker belongs to no inode, hence the null owner. Its reference makes used_size
            // equal to the marker size, which the tests for a free block compare with.
            jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
            ofs += PAD(c->cleanmarker_size);
            continue;
        case JFFS2_NODETYPE_PADDING:
            jffs2_sum_record_padding(s, node.totlen);
            err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
            break;
        default:
            switch (node.nodetype & JFFS2_COMPAT_MASK) {
            case JFFS2_FEATURE_ROCOMPAT:
                printk(KERN_NOTICE "Read-only compatible feature node (0x%04x) found at offset 0x%08x\n",
                       node.nodetype, ofs);
                // The flag records that this filesystem must stay read-only. A mount that is
                // already read-only goes on and counts the node as dirt; a writable one fails with
                // -EROFS.
                c->flags |= MOUNT_READ_ONLY;
                if (!jffs2_is_readonly(c))
                    return -EROFS;
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            case JFFS2_FEATURE_INCOMPAT:
                printk(KERN_NOTICE "Incompatible feature node (0x%04x) found at offset 0x%08x\n", node.nodetype,
                       ofs);
                // Nothing can be assumed about the contents of such a filesystem, so the whole
                // mount scan stops, even when read-only.
                return -EINVAL;
            case JFFS2_FEATURE_RWCOMPAT_DELETE:
                err = jffs2_scan_add_dirt(c, jeb, PAD(node.totlen));
                break;
            case JFFS2_FEATURE_RWCOMPAT_COPY:
                // An unknown node that must be preserved keeps a reference without an owner, so
                // its space is not reclaimed as dirt. The summary has no record for it, so
                // collecting stops for this block.
                jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(node.totlen), nullptr);
                jffs2_sum_stop(s);
                break;
            }
            break;
        }
        if (err)
            return err;
        ofs += PAD(node.totlen);
    }

    // A summary is written into the free tail of its own block. If the records collected so far
    // plus the frame no longer fit, they are of no use.
    if (!jffs2_sum_stopped(s) && PAD(s->sum_size + JFFS2_SUMMARY_FRAME_SIZE) > jeb->free_size)
        jffs2_sum_stop(s);
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    // Classification looks at dirty_size alone, so wasted space is folded into it first. For a
    // clean block jffs2_scan_classify moves it back.
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
    return jffs2_scan_classify(c, jeb);
}

} // namespace

// Picks the state from the block's counters, and for a clean block also moves its dirt to wasted.
// The caller must have folded wasted space into dirty_size before.
int jffs2_scan_classify(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    u32 live = jeb->used_size + jeb->unchecked_size;
    // Size alone is not proof of a marker, so a second node in the chain rules this state out.
    if (live == PAD(c->cleanmarker_size) && !jeb->dirty_size && (!jeb->first_node || !ref_next(jeb->first_node)))
        return SCAN_MARKER_ONLY;
    // With a 65536-byte sector, 65340 live bytes leave 196 and the block is clean; 65336 leave 200
    // and it is partly dirty. Dirt this small is counted as wasted, so it does not make the block
    // look worth collecting.
    if (c->sector_size - live <= JFFS2_DIRTY_THRESHOLD) {
        c->wasted_size += jeb->dirty_size;
        c->dirty_size -= jeb->dirty_size;
        jeb->wasted_size += jeb->dirty_size;
        jeb->dirty_size = 0;
        return SCAN_CLEAN;
    }
    if (live)
        return SCAN_PART_DIRTY;
    return SCAN_ALL_DIRTY;
}

// Returns the one cache for an inode number, creating it on first sight. Inode nodes and directory
// entries both come through here, so either may arrive first. Null means out of memory.
jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_mount_info *c, u32 ino)
{
    jffs2_inode_cache *ic = jffs2_inocache_find(c, ino);
    if (ic)
        return ic;
    if (ino > c->highest_ino)
        c->highest_ino = ino;
    ic = jffs2_alloc_inode_cache();
    if (!ic) {
        printk(KERN_NOTICE "%s(): allocation of inode cache failed\n", "jffs2_scan_make_ino_cache");
        return nullptr;
    }
    memset(ic, 0, sizeof(*ic));
    ic->ino = ino;
    // An empty node chain ends in the cache itself and not in null.
    ic->nodes = reinterpret_cast<jffs2_node_ref *>(ic);
    jffs2_inocache_add(c, ic);
    // Inode 1 is the root directory, which no directory entry names, so this field is set by hand.
    if (ino == 1)
        ic->parent_or_nlink = 1;
    return ic;
}

// Runs over the blocks in order, files each on a list by its state and picks the block that
// writing goes on in. Returns 0 or a negative error. The buffer, the mapping and the collector are
// released on the shared exit path.
int jffs2_scan_medium(jffs2_mount_info *c)
{
    u8 *flashbuf = nullptr;
    size_t buf_size = 0;
    size_t pointlen = 0;
    void *virt = nullptr;
    bool mapped = false;
    u32 empty_blocks = 0, bad_blocks = 0, marked_blocks = 0;
    jffs2_summary_collector *s = nullptr;
    int ret = 0;

    if (!mtd_point(c->mtd, 0, c->mtd->size, &pointlen, &virt, nullptr)) {
        // The scan indexes the mapping with offsets over the whole device, so a partial mapping is
        // given back and the flash is read through a buffer instead.
        if (pointlen < c->mtd->size) {
            (void)mtd_unpoint(c->mtd, 0, pointlen);
        } else {
            flashbuf = static_cast<u8 *>(virt);
            mapped = true;
        }
    }
    if (!mapped) {
        buf_size = c->mtd->type == mtd_type_nand ? c->sector_size : 4096;
        // The allocator may settle for less than was asked and updates buf_size, so the size after
        // the call is the one to use.
        flashbuf = static_cast<u8 *>(mtd_kmalloc_up_to(c->mtd, &buf_size));
        if (!flashbuf)
            return -ENOMEM;
    }
    s = static_cast<jffs2_summary_collector *>(kzalloc(sizeof(*s), GFP_KERNEL));
    if (!s) {
        printk(KERN_WARNING "jffs2: warning: (%d) %s: Can't allocate memory for summary\n", jffs2_current_pid(),
               "jffs2_scan_medium");
        ret = -ENOMEM;
        goto out;
    }

    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_erase_block_info *jeb = &c->blocks[i];
        cond_resched();
        // The collector is reused, so records of the previous block must be gone before the next
        // block adds its own.
        jffs2_sum_clear(s);
        bool marked = false;
        if (c->flags & MOUNT_EOF_MARKER_SEEN)
            ret = mtd_block_isbad(c->mtd, jeb->offset) > 0 ? SCAN_BAD : SCAN_EMPTY;
        else
            ret = jffs2_scan_eraseblock(c, jeb, flashbuf, (u32)buf_size, mapped, s, &marked);
        if (ret < 0)
            goto out;
        // Blocks that are neither erased, bad nor free but were formatted:
        // a cut in the first write after formatting leaves only those.
        if (marked && ret != SCAN_EMPTY && ret != SCAN_BAD && !(ret == SCAN_MARKER_ONLY && !jeb->dirty_size))
            marked_blocks++;

        switch (ret) {
        case SCAN_EMPTY:
            empty_blocks++;
            list_add(&jeb->list, &c->erase_queue_list);
            c->nr_erasing_blocks++;
            break;
        case SCAN_CLEAN:
            list_add(&jeb->list, &c->clean_list);
            break;
        case SCAN_PART_DIRTY:
            // Keeps the candidate with the most free space. With blocks of 3000, 9000 and 5000
            // free bytes in that order, the first is taken, then filed as dirty when the second
            // replaces it, and the third is filed at once.
            if (jeb->free_size > min_free(c) && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
                if (c->nextblock) {
                    ret = jffs2_scan_block_dirty(c, c->nextblock);
                    if (ret)
                        goto out;
                }
                if (c->summary) {
                    // The mount's summary has to describe the block being filled. The records of
                    // the old candidate are dropped and those of this block taken over now, before
                    // the next pass clears the collector.
                    jffs2_sum_clear(c->summary);
                    jffs2_sum_take_collected(c, s);
                }
                c->nextblock = jeb;
            } else {
                ret = jffs2_scan_block_dirty(c, jeb);
                if (ret)
                    goto out;
            }
            break;
        case SCAN_MARKER_ONLY:
            // A marker alone makes a block free, but dirt beside it means it has to be erased
            // before use.
            if (!jeb->dirty_size) {
                list_add(&jeb->list, &c->free_list);
                c->nr_free_blocks++;
            } else {
                list_add(&jeb->list, &c->erase_queue_list);
                c->nr_erasing_blocks++;
            }
            break;
        case SCAN_ALL_DIRTY:
            list_add(&jeb->list, &c->erase_queue_list);
            c->nr_erasing_blocks++;
            break;
        case SCAN_BAD:
            bad_blocks++;
            list_add(&jeb->list, &c->bad_list);
            // A bad block's space had been counted as free, so it moves from one total to the
            // other.
            c->bad_size += c->sector_size;
            c->free_size -= c->sector_size;
            break;
        default:
            printk(KERN_WARNING "%s(): unknown block state\n", "jffs2_scan_medium");
            BUG();
        }
    }
    // ret still holds the positive state of the last block, which must not reach the caller as a
    // result.
    ret = 0;

    if (jffs2_erase_block_info *jeb = c->nextblock) {
        // The block being filled keeps its small dirt as wasted space.
        c->wasted_size += jeb->dirty_size;
        c->dirty_size -= jeb->dirty_size;
        jeb->wasted_size += jeb->dirty_size;
        jeb->dirty_size = 0;
        // Writes through the buffer start on page boundaries. With 5000 free bytes and 2048-byte
        // pages, 904 bytes become dirt and exactly two pages stay free.
        if (c->wbuf_pagesize && jeb->free_size % c->wbuf_pagesize) {
            u32 skip = jeb->free_size % c->wbuf_pagesize;
            ret = jffs2_prealloc(c, jeb, 1);
            if (ret)
                goto out;
            ret = jffs2_scan_add_dirt(c, jeb, skip);
            if (ret)
                goto out;
        }
    }
    if (c->nr_erasing_blocks) {
        // With no live node anywhere, this may be no JFFS2 at all, and erasing would destroy what
        // is there. The scan goes on only if every block is accounted for: of 64 blocks, 60 free,
        // 3 empty and 1 with a marker pass, while the same last block without a marker leaves 63
        // and gives -EIO. A device with bad blocks alone is refused too.
        if (!c->used_size && !c->unchecked_size
            && ((c->nr_free_blocks + empty_blocks + bad_blocks + marked_blocks) != c->nr_blocks
                || bad_blocks == c->nr_blocks)) {
            printk(KERN_NOTICE "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
            printk(KERN_NOTICE "empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks,
                   c->nr_blocks);
            ret = -EIO;
            goto out;
        }
        // Blocks are waiting to be erased, so the collector is woken to deal with them.
        jffs2_gc_should_run(c);
    }
out:
    if (s) {
        // The records hanging on the collector are released before the collector itself. When its
        // allocation failed, s is null and this is skipped.
        jffs2_sum_clear(s);
        kfree(s);
    }
    if (mapped)
        (void)mtd_unpoint(c->mtd, 0, c->mtd->size);
    else
        kfree(flashbuf);
    return ret;
}
