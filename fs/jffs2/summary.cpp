// Erase-block summaries: records collected per block, and at mount a
// block's references built from its summary alone, its nodes unread.
#include "summary.h"
#include <morvu/byteorder.h>
#include "xattr.h"
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/namei.h>
#include <morvu/uio.h>

// Keeps a list of records for the nodes in an erase block, packs that list into a summary node at
// the block's end, and at mount turns such a node back into node references. The
// jffs2_sum_record_* calls and jffs2_sum_add_kvec fill a collector, jffs2_sum_take_collected moves
// one into c->summary, and jffs2_sum_write_sumnode drains that to flash. On the read side
// jffs2_sum_scan_sumnode verifies the checksums, and each record is checked before the first is
// linked. A collector's sum_size doubles as its off switch, so jffs2_sum_stopped has to be asked
// before records are added.
int jffs2_sum_init(jffs2_mount_info *c)
{
    // jffs2_sum_write_sumnode relies on this size: it refuses data above 65536 bytes, and the data
    // it does write is smaller than the block.
    u32 sum_size = min(c->sector_size, 65536u);
    auto *s = static_cast<jffs2_summary_collector *>(kzalloc(sizeof(jffs2_summary_collector), GFP_KERNEL));
    if (!s) {
        JFFS2_WARNING("Can't allocate memory for summary information!\n");
        return -ENOMEM;
    }
    s->sum_buf = static_cast<u8 *>(kmalloc(sum_size, GFP_KERNEL));
    if (!s->sum_buf) {
        JFFS2_WARNING("Can't allocate buffer for writing out summary information!\n");
        kfree(s);
        return -ENOMEM;
    }
    // Set last, so a failed allocation leaves c->summary as it was.
    c->summary = s;
    return 0;
}

namespace {

// Empties the list and its count but leaves sum_size and sum_padded alone; a caller that goes on
// using the collector has to reset those itself, as jffs2_sum_clear does.
void jffs2_sum_free_records(jffs2_summary_collector *s)
{
    while (jffs2_sum_record *r = s->sum_list_head) {
        s->sum_list_head = r->next;
        kfree(r);
    }
    s->sum_list_tail = nullptr;
    s->sum_num = 0;
}

// Takes ownership of item and appends it at the tail. The order matters: the records go to flash
// in list order, and the mount code rejects a summary whose offsets do not ascend.
int jffs2_sum_add_mem(jffs2_summary_collector *s, jffs2_sum_record *item)
{
    if (!s->sum_list_head)
        s->sum_list_head = item;
    if (s->sum_list_tail)
        s->sum_list_tail->next = item;
    s->sum_list_tail = item;

    // sum_size counts bytes as they will lie on flash, not in memory. These amounts must agree
    // with sum_record_size, because the writer places the padding and the end marker by this
    // total.
    switch (item->nodetype) {
    case JFFS2_NODETYPE_INODE:
        s->sum_size += JFFS2_SUMMARY_INODE_SIZE;
        break;
    case JFFS2_NODETYPE_DIRENT:
        // The name is stored inside the record, so a 5-byte name adds 5 to the fixed dirent size.
        s->sum_size += JFFS2_SUMMARY_DIRENT_SIZE + item->d.nsize;
        break;
    case JFFS2_NODETYPE_XATTR:
        s->sum_size += JFFS2_SUMMARY_XATTR_SIZE;
        break;
    case JFFS2_NODETYPE_XREF:
        s->sum_size += JFFS2_SUMMARY_XREF_SIZE;
        break;
    default:
        JFFS2_WARNING("UNKNOWN node type %u\n", item->nodetype);
        return 1;
    }
    s->sum_num++;
    return 0;
}

} // namespace

void jffs2_sum_free(jffs2_mount_info *c)
{
    jffs2_summary_collector *s = c->summary;
    if (!s)
        return;
    jffs2_sum_free_records(s);
    kfree(s->sum_buf);
    kfree(s);
    c->summary = nullptr;
}

// Leaves the collector empty and collecting again, even if it was stopped before, since the
// disabled value in sum_size is overwritten by 0.
void jffs2_sum_clear(jffs2_summary_collector *s)
{
    jffs2_sum_free_records(s);
    s->sum_size = 0;
    s->sum_padded = 0;
}

// Drops what was collected and turns collecting off until sum_size is set anew. The clear must
// come first, because it would wipe the disabled value.
void jffs2_sum_stop(jffs2_summary_collector *s)
{
    jffs2_sum_clear(s);
    s->sum_size = SUMMARY_DISABLED_SIZE;
}

bool jffs2_sum_stopped(const jffs2_summary_collector *s)
{
    return s->sum_size == SUMMARY_DISABLED_SIZE;
}

// Padding gets no record, only a total. At mount the hole it leaves between two records is
// therefore counted as dirt by sum_link_gap.
int jffs2_sum_record_padding(jffs2_summary_collector *s, u32 size)
{
    s->sum_padded += size;
    return 0;
}

// ofs is relative to the start of the erase block, as the mount code adds jeb->offset to it. The
// collector is not tested for being stopped here; adding to it then would change the disabled
// value in sum_size.
int jffs2_sum_record_inode(jffs2_summary_collector *s, const jffs2_raw_inode *ri, u32 ofs)
{
    auto *r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(jffs2_sum_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->i.nodetype = ri->nodetype;
    r->i.inode = ri->ino;
    r->i.version = ri->version;
    r->i.offset = ofs;
    r->i.totlen = ri->totlen;
    return jffs2_sum_add_mem(s, r);
}

int jffs2_sum_record_dirent(jffs2_summary_collector *s, const jffs2_raw_dirent *rd, u32 ofs)
{
    // The extra nsize bytes hold the name, which is kept at the end of the record without a
    // terminator.
    auto *r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(jffs2_sum_record) + rd->nsize, GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->d.nodetype = rd->nodetype;
    r->d.totlen = rd->totlen;
    r->d.offset = ofs;
    r->d.pino = rd->pino;
    r->d.version = rd->version;
    r->d.ino = rd->ino;
    r->d.nsize = rd->nsize;
    r->d.type = rd->type;
    memcpy(r->d.name, rd->name, rd->nsize);
    return jffs2_sum_add_mem(s, r);
}

// Records a node from the vectors it is written with. Unlike the jffs2_sum_record_* calls it takes
// an offset that may lie in any block, tests for a stopped collector itself, and works on
// c->summary, which must exist.
int jffs2_sum_add_kvec(jffs2_mount_info *c, const kvec *invecs, unsigned long count, u32 ofs)
{
    jffs2_summary_collector *s = c->summary;
    if (jffs2_sum_stopped(s))
        return 0;
    jffs2_node_header node;
    memcpy(&node, invecs[0].base, sizeof(node));
    // Reduces ofs to its place within the block: with 0x10000-byte blocks, 0x34120 becomes 0x4120.
    // The division also works for block sizes that are not a power of two.
    ofs -= ofs / c->sector_size * c->sector_size;

    jffs2_sum_record *r = nullptr;
    switch (node.nodetype) {
    case JFFS2_NODETYPE_INODE: {
        jffs2_raw_inode ri;
        memcpy(&ri, invecs[0].base, sizeof(ri));
        r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            break;
        r->i.nodetype = ri.nodetype;
        r->i.inode = ri.ino;
        r->i.version = ri.version;
        r->i.offset = ofs;
        r->i.totlen = ri.totlen;
        return jffs2_sum_add_mem(s, r);
    }
    case JFFS2_NODETYPE_DIRENT: {
        jffs2_raw_dirent rd;
        memcpy(&rd, invecs[0].base, sizeof(rd));
        const u8 *name;
        // The name either follows the raw dirent in the same vector or has the second vector to
        // itself; other layouts are a caller's bug.
        if (count == 1)
            name = static_cast<const u8 *>(invecs[0].base) + sizeof(rd);
        else if (count == 2)
            name = static_cast<const u8 *>(invecs[1].base);
        else
            BUG();
        r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(*r) + rd.nsize, GFP_KERNEL));
        if (!r)
            break;
        r->d.nodetype = rd.nodetype;
        r->d.totlen = rd.totlen;
        r->d.offset = ofs;
        r->d.pino = rd.pino;
        r->d.version = rd.version;
        r->d.ino = rd.ino;
        r->d.nsize = rd.nsize;
        r->d.type = rd.type;
        memcpy(r->d.name, name, rd.nsize);
        return jffs2_sum_add_mem(s, r);
    }
    case JFFS2_NODETYPE_XATTR: {
        jffs2_raw_xattr rx;
        memcpy(&rx, invecs[0].base, sizeof(rx));
        r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            break;
        r->x.nodetype = rx.nodetype;
        r->x.xid = rx.xid;
        r->x.version = rx.version;
        r->x.offset = ofs;
        r->x.totlen = rx.totlen;
        return jffs2_sum_add_mem(s, r);
    }
    // An xref record carries nothing but type and offset, as the node's length is fixed.
    case JFFS2_NODETYPE_XREF:
        r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            break;
        r->r.nodetype = node.nodetype;
        r->r.offset = ofs;
        return jffs2_sum_add_mem(s, r);
    case JFFS2_NODETYPE_PADDING:
        s->sum_padded += node.totlen;
        return 0;
    // Neither needs a record: the clean marker's size goes into the summary header as cln_mkr, and
    // the summary node's place follows from its own size.
    case JFFS2_NODETYPE_CLEANMARKER:
    case JFFS2_NODETYPE_SUMMARY:
        return 0;
    default:
        // Every node type this file system writes is summarised.
        BUG();
    }
    // Reached only by the breaks above, each taken when a record could not be allocated.
    JFFS2_WARNING("MEMORY ALLOCATION ERROR!\n");
    return -ENOMEM;
}

// Moves the records of s into c->summary without copying them. The old list pointers there are
// overwritten, not freed, so that collector should be empty on entry. Without a c->summary the
// records stay with s.
void jffs2_sum_take_collected(jffs2_mount_info *c, jffs2_summary_collector *s)
{
    jffs2_summary_collector *m = c->summary;
    if (!m)
        return;
    m->sum_size = s->sum_size;
    m->sum_num = s->sum_num;
    m->sum_padded = s->sum_padded;
    m->sum_list_head = s->sum_list_head;
    m->sum_list_tail = s->sum_list_tail;
    // Ownership has passed on; if s kept the pointers, clearing it later would free records still
    // in use.
    s->sum_list_head = s->sum_list_tail = nullptr;
    s->sum_num = 0;
}

int jffs2_sum_record_xattr(jffs2_summary_collector *s, const jffs2_raw_xattr *rx, u32 ofs)
{
    auto *r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(jffs2_sum_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->x.nodetype = rx->nodetype;
    r->x.xid = rx->xid;
    r->x.version = rx->version;
    r->x.offset = ofs;
    r->x.totlen = rx->totlen;
    return jffs2_sum_add_mem(s, r);
}

int jffs2_sum_record_xref(jffs2_summary_collector *s, u32 ofs)
{
    auto *r = static_cast<jffs2_sum_record *>(kzalloc(sizeof(jffs2_sum_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->r.nodetype = JFFS2_NODETYPE_XREF;
    r->r.offset = ofs;
    return jffs2_sum_add_mem(s, r);
}

void jffs2_sum_give_up(jffs2_mount_info *c, jffs2_erase_block_info *jeb);

namespace {

// Records lie at their offsets; what lies before one and was not
// accounted is dirt.
int sum_link_gap(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 ofs)
{
    // The start of the unaccounted space, as free_size shrinks with each piece linked or counted
    // as dirt. With 0x10000-byte blocks and 0xffac bytes free, fill is 0x54; a record at 0x60 then
    // yields 12 bytes of dirt.
    u32 fill = c->sector_size - jeb->free_size;
    ofs &= ~3u;
    if (ofs > fill)
        return jffs2_scan_add_dirt(c, jeb, ofs - fill);
    return 0;
}

// Each record in turn, or null at the end of the record area or when a
// record does not fit it.
const u8 *sum_next_record(const u8 *sp, const u8 *end, u16 *nodetype, u32 *ofs, u32 *totlen, u32 *size)
{
    // The records are packed: read in place through their packed types.
    if (end - sp < 2)
        return nullptr;
    *nodetype = get_unaligned<u16>(sp);
    switch (*nodetype) {
    case JFFS2_NODETYPE_INODE: {
        const auto *spi = reinterpret_cast<const jffs2_sum_inode_flash *>(sp);
        if ((size_t)(end - sp) < sizeof(*spi))
            return nullptr;
        *ofs = spi->offset;
        *totlen = spi->totlen;
        *size = sizeof(*spi);
        return sp;
    }
    case JFFS2_NODETYPE_DIRENT: {
        const auto *spd = reinterpret_cast<const jffs2_sum_dirent_flash *>(sp);
        // The fixed part must fit before nsize may be read from it; only then can the whole record
        // with its name be measured.
        if ((size_t)(end - sp) < sizeof(*spd) || (size_t)(end - sp) < sizeof(*spd) + spd->nsize)
            return nullptr;
        *ofs = spd->offset;
        *totlen = spd->totlen;
        *size = sizeof(*spd) + spd->nsize;
        return sp;
    }
    case JFFS2_NODETYPE_XATTR: {
        const auto *spx = reinterpret_cast<const jffs2_sum_xattr_flash *>(sp);
        if ((size_t)(end - sp) < sizeof(*spx))
            return nullptr;
        *ofs = spx->offset;
        *totlen = spx->totlen;
        *size = sizeof(*spx);
        return sp;
    }
    case JFFS2_NODETYPE_XREF: {
        const auto *spr = reinterpret_cast<const jffs2_sum_xref_flash *>(sp);
        if ((size_t)(end - sp) < sizeof(*spr))
            return nullptr;
        *ofs = spr->offset;
        *totlen = sizeof(jffs2_raw_xref);
        *size = sizeof(*spr);
        return sp;
    }
    // A size of 0 with a non-null return marks an unknown type, which the caller must tell apart
    // from a truncated record. Without a known size the walk cannot go on.
    default:
        *size = 0;
        return sp;
    }
}

// Returns a classification, 0 to fall back to the full scan, or an error.
// The records are checked before any is used: each must lie in the block
// after the one before it and before the summary node, so a damaged
// summary is given up before anything was linked from it.
int jffs2_sum_process_sum_data(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_summary *summary,
                               u32 sumsize, u32 *pseudo_random)
{
    // Here 0 means that all records were linked and 1 that the summary is unusable; negative
    // values are errors. The records end before the marker that closes the node.
    const u8 *end = reinterpret_cast<const u8 *>(summary) + sumsize - sizeof(jffs2_sum_marker);
    const u32 sum_ofs = c->sector_size - sumsize;
    u32 fill = c->sector_size - jeb->free_size;
    const u8 *sp = summary->sum;
    int err;

    for (u32 i = 0; i < summary->sum_num; i++) {
        u16 nodetype;
        u32 ofs = 0, totlen = 0, size = 0;
        if (!sum_next_record(sp, end, &nodetype, &ofs, &totlen, &size))
            return 1;
        if (!size) {
            JFFS2_WARNING("Unsupported node type %x found in summary! Exiting...\n", nodetype);
            // An incompatible type fails the block with an error instead of falling back to the
            // scan.
            if ((nodetype & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_INCOMPAT)
                return -EIO;
            return 1;
        }
        // Offsets must be 4-byte aligned because the reference state is or-ed into their low bits.
        // Testing ofs against sum_ofs first keeps the subtraction from wrapping. With fill at
        // 0x0c, a record at 0x0c of length 0x45 pads to 0x48 and moves fill to 0x54, so a next
        // record at 0x50 is refused as overlapping.
        if ((ofs & 3) || ofs < fill || ofs > sum_ofs || totlen < sizeof(jffs2_node_header)
            || PAD(totlen) > sum_ofs - ofs)
            return 1;
        fill = ofs + PAD(totlen);
        sp += size;
    }

    sp = summary->sum;
    for (u32 i = 0; i < summary->sum_num; i++) {
        cond_resched();
        // Two references per record: one for dirt in a gap before the node, one for the node
        // itself.
        if ((err = jffs2_refs_prealloc(c, jeb, 2)))
            return err;
        u16 nodetype;
        u32 ofs = 0, totlen = 0, size = 0;
        // The result needs no test, since the first pass walked the same bytes without a failure.
        sum_next_record(sp, end, &nodetype, &ofs, &totlen, &size);
        if ((err = sum_link_gap(c, jeb, ofs)))
            return err;
        if (nodetype == JFFS2_NODETYPE_INODE) {
            const auto *spi = reinterpret_cast<const jffs2_sum_inode_flash *>(sp);
            jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, spi->inode);
            if (!ic) {
                JFFS2_NOTICE("scan_make_ino_cache failed\n");
                return -ENOMEM;
            }
            // Unchecked, because the node itself was not read and its checksums are still
            // unverified.
            jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
            *pseudo_random += spi->version;
        } else if (nodetype == JFFS2_NODETYPE_XATTR) {
            jffs2_sum_xattr_flash spx;
            memcpy(&spx, sp, sizeof(spx));
            jffs2_xattr_datum *xd = jffs2_xdatum_create(c, spx.xid, spx.version);
            if (IS_ERR(xd))
                return (int)PTR_ERR(xd);
            // An xd whose node points to itself has no node linked yet, so there is no chain to
            // insert into.
            if (xd->version > spx.version && xd->node != reinterpret_cast<jffs2_node_ref *>(xd)) {
                jffs2_node_ref *raw =
                    jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), nullptr);
                // The older node goes second in the chain, so xd->node stays the newest. With
                // version 5 at the head, a record of version 3 is inserted right behind it.
                raw->next_of_owner = xd->node->next_of_owner;
                xd->node->next_of_owner = raw;
            } else {
                xd->version = spx.version;
                jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), jffs2_owner(xd));
            }
            *pseudo_random += spx.xid;
        } else if (nodetype == JFFS2_NODETYPE_XREF) {
            jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
            if (!ref) {
                JFFS2_NOTICE("allocation of xattr_datum failed\n");
                return -ENOMEM;
            }
            // The record does not say what the reference connects, so it is only parked on the
            // temporary list, with its node linked to it.
            ref->next = c->temp_xref_list;
            c->temp_xref_list = ref;
            jffs2_node_ref *raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED,
                                                      PAD(sizeof(jffs2_raw_xref)), jffs2_owner(ref));
            *pseudo_random += raw->flash_offset;
        } else {
            // Only dirents are left here, as the first pass turned away unknown types.
            const auto *spd = reinterpret_cast<const jffs2_sum_dirent_flash *>(sp);
            const char *name = reinterpret_cast<const char *>(sp + sizeof(*spd));
            u32 checkedlen = (u32)strnlen(name, spd->nsize);
            // An empty name, whether nsize is 0 or the first byte is zero, ends in an error and
            // not in the full scan: earlier records may already be linked, so the block can no
            // longer simply be given up.
            if (!checkedlen) {
                printk(KERN_ERR "jffs2: Dirent at %08x has zero at start of name. Aborting mount.\n",
                       jeb->offset + ofs);
                return -EIO;
            }
            if (checkedlen < spd->nsize)
                printk(KERN_ERR "jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n",
                       jeb->offset + ofs, checkedlen);
            jffs2_name_entry *fd = jffs2_alloc_name_entry(checkedlen);
            if (!fd)
                return -ENOMEM;
            memcpy(fd->name, name, checkedlen);
            fd->name[checkedlen] = 0;
            // pino is the parent directory: the node reference and the name entry both belong to
            // it, not to the inode the name points to.
            jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, spd->pino);
            if (!ic) {
                jffs2_free_name_entry(fd);
                return -ENOMEM;
            }
            fd->raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
            fd->next = nullptr;
            fd->version = spd->version;
            fd->ino = spd->ino;
            fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char *>(fd->name), checkedlen);
            fd->type = spd->type;
            jffs2_scan_dirent_add(c, fd, &ic->scan_dirents);
            *pseudo_random += spd->version;
        }
        sp += size;
    }
    return 0;
}

} // namespace

// The block is scanned as if it had no summary.
void jffs2_sum_give_up(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    c->used_size -= jeb->used_size;
    c->unchecked_size -= jeb->unchecked_size;
    c->dirty_size -= jeb->dirty_size;
    c->wasted_size -= jeb->wasted_size;
    // Must run before jeb->free_size is reset. If only a 12-byte clean marker was accounted,
    // exactly those 12 bytes return to the global free size.
    c->free_size += c->sector_size - jeb->free_size;
    jeb->used_size = jeb->unchecked_size = jeb->dirty_size = jeb->wasted_size = 0;
    jeb->free_size = c->sector_size;
    jffs2_block_refs_free(c, jeb);
}

int jffs2_sum_scan_sumnode(jffs2_mount_info *c, jffs2_erase_block_info *jeb, const jffs2_raw_summary *summary,
                           u32 sumsize, u32 *pseudo_random)
{
    u32 ofs = c->sector_size - sumsize;
    // The header is rebuilt from the expected magic and type, so a matching checksum also proves
    // that the node on flash carries both.
    jffs2_node_header crcnode = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_SUMMARY, summary->totlen, 0};
    if (sumsize < JFFS2_SUMMARY_FRAME_SIZE || jffs2_crc(&crcnode, 8) != summary->hdr_crc
        || summary->totlen != sumsize
        || jffs2_crc(summary, offsetof(jffs2_raw_summary, sum_crc)) != summary->node_crc
        || jffs2_crc(summary->sum, sumsize - sizeof(jffs2_raw_summary)) != summary->sum_crc) {
        // Nothing has been linked or counted so far, so returning 0 needs no undoing.
        JFFS2_WARNING("Summary node crc error, skipping summary information.\n");
        return 0;
    }
    int err;
    // Comes before the records, because they are checked against the space already used. A marker
    // of another size, or one in a block that already has a reference, is counted as dirt instead.
    if (summary->cln_mkr) {
        if ((err = jffs2_refs_prealloc(c, jeb, 1)))
            return err;
        if (summary->cln_mkr == c->cleanmarker_size && !jeb->first_node)
            jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
        else if ((err = jffs2_scan_add_dirt(c, jeb, PAD(summary->cln_mkr))))
            return err;
    }
    int ret = jffs2_sum_process_sum_data(c, jeb, summary, sumsize, pseudo_random);
    if (ret < 0)
        return ret;
    // A positive result comes only from the checking pass, so the clean marker's accounting is all
    // this function has to have undone.
    if (ret) {
        jffs2_sum_give_up(c, jeb);
        return 0;
    }

    if ((err = jffs2_refs_prealloc(c, jeb, 2)))
        return err;
    // Space between the last record's node and the summary becomes dirt.
    if ((err = sum_link_gap(c, jeb, ofs)))
        return err;
    jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_NORMAL, sumsize, nullptr);

    // The summary reaches to the end of the block, so no free space is expected now. Any rest is
    // moved to wasted, in the block and in the totals alike, so that the sizes still add up.
    if (jeb->free_size) {
        JFFS2_WARNING("Free size 0x%x bytes in eraseblock @0x%08x with summary?\n", jeb->free_size, jeb->offset);
        jeb->wasted_size += jeb->free_size;
        c->wasted_size += jeb->free_size;
        c->free_size -= jeb->free_size;
        jeb->free_size = 0;
    }
    return jffs2_scan_classify(c, jeb);
}

namespace {

// The bytes a record takes on flash; the sum over the list must equal sum_size.
u32 sum_record_size(const jffs2_sum_record *r)
{
    switch (r->nodetype) {
    case JFFS2_NODETYPE_INODE:
        return JFFS2_SUMMARY_INODE_SIZE;
    case JFFS2_NODETYPE_DIRENT:
        return JFFS2_SUMMARY_DIRENT_SIZE + r->d.nsize;
    case JFFS2_NODETYPE_XATTR:
        return JFFS2_SUMMARY_XATTR_SIZE;
    default:
        return JFFS2_SUMMARY_XREF_SIZE;
    }
}

} // namespace

// Writes the summary of c->nextblock into all of its remaining space. Only a failed preallocation
// is returned as an error; a summary that does not fit or fails to write merely leaves the block
// without one, with collecting stopped.
int jffs2_sum_write_sumnode(jffs2_mount_info *c)
{
    jffs2_erase_block_info *jeb = c->nextblock;
    jffs2_summary_collector *s = c->summary;
    int ret = jffs2_refs_prealloc(c, jeb, 1);
    if (ret)
        return ret;
    if (!s->sum_num) {
        // A block the scan left as the write position can hold no node
        // worth a record; it gets no summary.
        JFFS2_WARNING("Empty summary info!!!\n");
        jffs2_sum_stop(s);
        return 0;
    }
    int datasize = (int)s->sum_size + (int)sizeof(jffs2_sum_marker);
    int infosize = (int)sizeof(jffs2_raw_summary) + datasize;
    // The padding stretches the node to the block's end. With 1000 bytes free, 100 bytes of
    // records, a 32-byte header and an 8-byte marker, datasize starts at 108 and infosize at 140;
    // padsize is 860, and they end at 968 and 1000.
    int padsize = (int)jeb->free_size - infosize;
    infosize += padsize;
    datasize += padsize;
    if (padsize + datasize > 65536) {
        printk(KERN_WARNING "jffs2: warning: (%d) %s: Summary too big (%d data, %d pad) in eraseblock at %08x\n",
               jffs2_current_pid(), "jffs2_sum_write_data", datasize, padsize, jeb->offset);
        jffs2_sum_stop(s);
        return 0;
    }
    if (padsize < 0) {
        JFFS2_WARNING("Not enough space for summary, padsize = %d\n", padsize);
        jffs2_sum_stop(s);
        return 0;
    }

    // Bytes between the records and the marker stay 0xff, the value of erased flash.
    memset(s->sum_buf, 0xff, (size_t)datasize);
    jffs2_raw_summary isum{};
    isum.magic = JFFS2_NODE_MAGIC;
    isum.nodetype = JFFS2_NODETYPE_SUMMARY;
    isum.totlen = (u32)infosize;
    // Covers magic, type and total length, so these must be set before it.
    isum.hdr_crc = jffs2_crc(&isum, sizeof(jffs2_node_header) - 4);
    isum.sum_num = s->sum_num;
    isum.cln_mkr = c->cleanmarker_size;
    isum.padded = s->sum_padded;

    u8 *wpage = s->sum_buf;
    // Saved because jffs2_sum_clear zeroes sum_size before the marker is placed.
    u32 records = s->sum_size;
    while (jffs2_sum_record *r = s->sum_list_head) {
        u32 n = sum_record_size(r);
        // Copies the record as it lies in memory from nodetype on, which requires its fields to
        // have the same order and packing as the flash record. The next pointer is left out.
        memcpy(wpage, &r->nodetype, n);
        wpage += n;
        s->sum_list_head = r->next;
        kfree(r);
    }
    s->sum_list_tail = nullptr;
    jffs2_sum_clear(s);

    jffs2_sum_marker marker;
    // The summary's start within the block. Standing in the block's last bytes, the marker lets a
    // reader find the node from the end.
    marker.offset = c->sector_size - jeb->free_size;
    marker.magic = JFFS2_SUM_MAGIC;
    // In the example of 100 record bytes and 860 of padding it lands at 960 and fills the data up
    // to 968.
    memcpy(s->sum_buf + records + padsize, &marker, sizeof(marker));
    // Taken over records, padding and marker together, so the buffer must be complete by now.
    // node_crc covers the header up to sum_crc and depends on the fields set above.
    isum.sum_crc = jffs2_crc(s->sum_buf, (size_t)datasize);
    isum.node_crc = jffs2_crc(&isum, offsetof(jffs2_raw_summary, sum_crc));

    kvec vecs[2] = {{&isum, sizeof(isum)}, {s->sum_buf, (size_t)datasize}};
    // Computed before the node is linked, as linking takes the space out of free_size.
    u32 sum_ofs = jeb->offset + c->sector_size - jeb->free_size;
    size_t retlen = 0;
    ret = jffs2_flash_writev(c, vecs, 2, sum_ofs, &retlen, 0);
    if (ret || retlen != (size_t)infosize) {
        JFFS2_WARNING("Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n", infosize, sum_ofs, ret,
                      retlen);
        // If anything reached the flash, the whole rest of the block is marked obsolete so that it
        // is not written again. With nothing written the space stays free.
        if (retlen)
            jffs2_link_node_ref(c, jeb, sum_ofs | REF_OBSOLETE, (u32)infosize, nullptr);
        // The list was already emptied above, so setting the disabled value is enough to stop
        // collecting.
        s->sum_size = SUMMARY_DISABLED_SIZE;
        return 0;
    }
    jffs2_link_node_ref(c, jeb, sum_ofs | REF_NORMAL, (u32)infosize, nullptr);
    return 0;
}
