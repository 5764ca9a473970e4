// Extended attributes: the datum and reference nodes, their records, the
// state built at mount, get, list and set behind the "user." and
// "trusted." handlers, and the collection of both node kinds. Names and
// values are read from flash when first needed and dropped again when
// more than xdatum_mem_limit bytes are loaded.
#include "xattr.h"
#include "vfs.h"
#include "summary.h"
#include <morvu/xattr.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/uio.h>

namespace {

// The prefix seeds both CRCs. A value with the same bytes as its name gives 0, which is an
// ordinary key. The key only picks a bucket and screens candidates: create_xattr_datum still
// compares prefix, lengths and bytes before it shares a datum, so a collision costs time and not
// correctness.
u32 xattr_datum_hashkey(int xprefix, const char *name, const char *value, int value_len)
{
    const u32 name_crc = crc32_le((u32)xprefix, reinterpret_cast<const u8 *>(name), strlen(name));
    const u32 value_crc = crc32_le((u32)xprefix, reinterpret_cast<const u8 *>(value), (size_t)value_len);
    return name_crc ^ value_crc;
}

// Length of the data as it lies both on flash and in memory: name, NUL, value. The name "color"
// with the value "red" gives 5 + 1 + 3 = 9. Loading adds this sum to xdatum_mem_usage and
// unloading subtracts it, so the two lengths must not change while the data is loaded.
u32 datum_data_len(const jffs2_xattr_datum *xd) { return xd->name_len + 1 + xd->value_len; }

// A node chain ends at the record that owns it, not at null, so an empty chain is a node field
// that points back to its own record. References are passed here as well as datums, which needs
// the node field at the same offset in both structures.
bool record_has_nodes(void *record)
{
    return static_cast<jffs2_xattr_datum *>(record)->node != static_cast<jffs2_node_ref *>(record);
}

// The state flags in the low bits of flash_offset do not disturb the division, because blocks
// start at multiples of sector_size.
jffs2_erase_block_info *block_of(jffs2_mount_info *c, const jffs2_node_ref *raw)
{
    return &c->blocks[raw->flash_offset / c->sector_size];
}

// Address of the first free byte in the block being filled. With a block at 0x20000, a sector size
// of 0x10000 and 0x4000 bytes free, this is 0x2c000. The caller must already hold a space
// reservation, as nextblock is used without a null check and the position must stay put until the
// write.
u32 write_position(jffs2_mount_info *c)
{
    jffs2_erase_block_info *jeb = c->nextblock;
    return jeb->offset + c->sector_size - jeb->free_size;
}

// Any node of the record's chain still unchecked.
bool chain_unchecked(jffs2_mount_info *, void *record)
{
    auto *owner = static_cast<jffs2_node_ref *>(record);
    for (jffs2_node_ref *raw = static_cast<jffs2_xattr_datum *>(record)->node; raw != owner;
         raw = raw->next_of_owner)
        if (ref_flags(raw) == REF_UNCHECKED)
            return true;
    return false;
}

// The unchecked nodes of the record become used space: the newest
// pristine, the older ones normal.
void mark_chain_checked(jffs2_mount_info *c, void *record)
{
    auto *owner = static_cast<jffs2_node_ref *>(record);
    jffs2_node_ref *newest = static_cast<jffs2_xattr_datum *>(record)->node;
    for (jffs2_node_ref *raw = newest; raw != owner; raw = raw->next_of_owner) {
        // Nodes in another state are left alone, so a second call on the same chain cannot move
        // the sizes twice.
        if (ref_flags(raw) != REF_UNCHECKED)
            continue;
        jffs2_erase_block_info *jeb = block_of(c, raw);
        const u32 len = jffs2_ref_length(c, jeb, raw);
        // Block and mount totals are changed together by the same length, so the sums over the
        // blocks keep matching the mount's counters.
        jeb->unchecked_size -= len;
        c->unchecked_size -= len;
        jeb->used_size += len;
        c->used_size += len;
        raw->flash_offset = ref_offset(raw) | (raw == newest ? REF_PRISTINE : REF_NORMAL);
    }
}

// Drops the name and value but keeps the record and its node chain, from which load_xattr_datum
// can read them again. The value lies inside the name's allocation, so one kfree releases both.
// The datum also leaves the index, so a lookup by content no longer finds it. It works on a datum
// that is not loaded, but not on a dead one.
void unload_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    BUG_ON(xd->flags & XDATUM_DEAD);
    if (xd->xname) {
        c->xdatum_mem_usage -= datum_data_len(xd);
        kfree(xd->xname);
    }
    list_del_init(&xd->xindex);
    xd->hashkey = 0;
    xd->xname = nullptr;
    xd->xvalue = nullptr;
}

// Ends the record itself. Dead datums are accepted here, unlike in unload_xattr_datum. The list
// link is taken out first, whichever list holds it, because the memory is gone afterwards.
void free_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    if (xd->xname) {
        c->xdatum_mem_usage -= datum_data_len(xd);
        kfree(xd->xname);
    }
    list_del_init(&xd->xindex);
    jffs2_free_xattr_datum(xd);
}

// Loaded data past the limit shrinks towards 80 % of it; a datum used
// since the last pass is spared once.
void reclaim_xattr_datum(jffs2_mount_info *c)
{
    if (c->xdatum_mem_usage < c->xdatum_mem_limit)
        return;
    const u32 before = c->xdatum_mem_usage;
    // With 100000 bytes loaded the target is 80000. The pass may end above it when too many datums
    // are hot or bound.
    const u32 target = c->xdatum_mem_usage * 4 / 5;
    for (u32 count = 0; count < XATTRINDEX_HASHSIZE; count++) {
        // The bucket number is kept in the mount between calls, so eviction moves round the table
        // and does not keep hitting the first buckets. When the target is reached midway, the next
        // pass resumes in the same bucket.
        list_head *bucket = &c->xattrindex[c->xdatum_reclaim_next];
        // The successor is fetched before the body runs, since unloading points the current link
        // back at itself.
        for (list_head *p = bucket->next, *n = p->next; p != bucket; p = n, n = p->next) {
            auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
            // Loading and creating set the hot flag and a pass visits a bucket at most once, so a
            // datum that was just loaded or created survives the pass its own loading starts. A
            // bound datum is skipped because jffs2_xattr_inode_check is still comparing against
            // it.
            if (xd->flags & XDATUM_HOT) {
                xd->flags &= (u8)~XDATUM_HOT;
            } else if (!(xd->flags & XDATUM_BOUND)) {
                unload_xattr_datum(c, xd);
                if (c->xdatum_mem_usage <= target)
                    goto out;
            }
        }
        c->xdatum_reclaim_next = (c->xdatum_reclaim_next + 1) % XATTRINDEX_HASHSIZE;
    }
out:
    JFFS2_NOTICE("xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n", before, c->xdatum_mem_usage,
                 before - c->xdatum_mem_usage);
}

// 0 when the newest node holds the datum's header, 1 when it is corrupt
// (the datum is then invalid), or a read error.
int do_verify_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    const u32 offset = ref_offset(xd->node);
    // A pristine newest node needs no read: the record's header fields are taken as filled in
    // already. The jump still reaches the marking below, as older nodes of the chain may be
    // unchecked.
    if (ref_flags(xd->node) == REF_PRISTINE)
        goto complete;
    {
        jffs2_raw_xattr rx;
        size_t readlen = 0;
        int rc = jffs2_flash_read(c, offset, sizeof(rx), &readlen, reinterpret_cast<u8 *>(&rx));
        if (rc || readlen != sizeof(rx)) {
            JFFS2_WARNING("jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", rc, sizeof(rx), readlen, offset);
            return rc ? rc : -EIO;
        }
        const u32 crc = jffs2_crc(&rx, offsetof(jffs2_raw_xattr, node_crc));
        if (crc != rx.node_crc) {
            JFFS2_ERROR("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, rx.node_crc, crc);
            xd->flags |= XDATUM_INVALID;
            return 1;
        }
        // The length is rebuilt from the name and value lengths, so a header whose parts disagree
        // is caught even when its CRC holds. The version must match as well, otherwise the record
        // would describe one node while its chain starts with another.
        const u32 totlen = PAD((u32)sizeof(rx) + rx.name_len + 1 + rx.value_len);
        if (rx.magic != JFFS2_NODE_MAGIC || rx.nodetype != JFFS2_NODETYPE_XATTR || rx.totlen != totlen
            || rx.xid != xd->xid || rx.version != xd->version) {
            JFFS2_ERROR("inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%u, "
                        "xid=%u/%u, version=%u/%u\n",
                        offset, rx.magic, JFFS2_NODE_MAGIC, rx.nodetype, JFFS2_NODETYPE_XATTR, rx.totlen, totlen,
                        rx.xid, xd->xid, rx.version, xd->version);
            xd->flags |= XDATUM_INVALID;
            return 1;
        }
        // Copied only after the checks have passed, so a rejected header leaves these fields as
        // they were. do_load_xattr_datum relies on them for the read size and for the CRC of the
        // data, which is not checked here.
        xd->xprefix = rx.xprefix;
        xd->name_len = rx.name_len;
        xd->value_len = rx.value_len;
        xd->data_crc = rx.data_crc;
    }
complete:
    mark_chain_checked(c, xd);
    // Takes the datum off the unchecked list if it is there. Loading links the same xindex field
    // into the hash index, and linking it while it is still on another list would corrupt both.
    list_del_init(&xd->xindex);
    return 0;
}

// Reads name and value in one piece from behind the newest node's header. Returns 0 when loaded, 1
// when the data CRC fails, or a negative error that leaves the datum as it was, so that a later
// call can try again.
int do_load_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    BUG_ON(xd->xname);
    BUG_ON(xd->flags & (XDATUM_DEAD | XDATUM_INVALID));
    const u32 length = datum_data_len(xd);
    auto *data = static_cast<char *>(kmalloc(length + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    const u32 at = ref_offset(xd->node) + (u32)sizeof(jffs2_raw_xattr);
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, at, length, &readlen, reinterpret_cast<u8 *>(data));
    if (ret || readlen != length) {
        JFFS2_WARNING("jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n", ret, (int)length,
                      readlen, at);
        kfree(data);
        return ret ? ret : -EIO;
    }
    // Set before the CRC is taken: the writer computed its CRC with a zero in this place, and the
    // strcmp calls elsewhere need the name terminated.
    data[xd->name_len] = '\0';
    const u32 crc = jffs2_crc(data, length);
    if (crc != xd->data_crc) {
        JFFS2_WARNING("node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x calculated: 0x%08x\n",
                      ref_offset(xd->node), xd->data_crc, crc);
        kfree(data);
        // The flag makes the finding permanent: load_xattr_datum then answers 1 without reading
        // the flash again.
        xd->flags |= XDATUM_INVALID;
        return 1;
    }
    xd->flags |= XDATUM_HOT;
    xd->xname = data;
    xd->xvalue = data + xd->name_len + 1;
    c->xdatum_mem_usage += length;
    // From here on the datum is indexed by its content. The key is computed after the header has
    // been verified because it depends on the prefix, which may first be known from the node.
    xd->hashkey = xattr_datum_hashkey(xd->xprefix, xd->xname, xd->xvalue, (int)xd->value_len);
    list_add(&xd->xindex, &c->xattrindex[xd->hashkey % XATTRINDEX_HASHSIZE]);
    return 0;
}

// Under xattr_sem for writing: 0 when loaded, 1 when corrupt (the binding
// is to be dropped), a negative error to try again later.
int load_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    BUG_ON(xd->flags & XDATUM_DEAD);
    if (xd->xname)
        return 0;
    if (xd->flags & XDATUM_INVALID)
        return 1;
    bool retried = false;
retry:
    // The header must be verified before the data is read, as its lengths decide how much to read.
    // A nonzero result is passed on unchanged, so callers can tell corrupt (above 0) from failed
    // (below 0).
    if (chain_unchecked(c, xd)) {
        int rc = do_verify_xattr_datum(c, xd);
        if (rc)
            return rc;
    }
    int rc = do_load_xattr_datum(c, xd);
    if (rc)
        return rc;
    // Eviction runs after the first load only. Should it take this very datum, the second load
    // skips it, so the function cannot loop and a return of 0 means that xname is set.
    if (!retried) {
        reclaim_xattr_datum(c);
        if (!xd->xname) {
            retried = true;
            goto retry;
        }
    }
    return 0;
}

// Writes the loaded datum as a new node with the next version number; creation and garbage
// collection both come through here. The caller holds xattr_sem for writing and a reservation
// large enough for the node. Older nodes are not touched: the collector marks its old node
// obsolete after this has succeeded.
int save_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    BUG_ON(!xd->xname);
    BUG_ON(xd->flags & (XDATUM_DEAD | XDATUM_INVALID));
    const u32 phys_ofs = write_position(c);
    const u32 data_len = datum_data_len(xd);
    jffs2_raw_xattr rx{};
    rx.magic = JFFS2_NODE_MAGIC;
    rx.nodetype = JFFS2_NODETYPE_XATTR;
    rx.totlen = PAD((u32)sizeof(rx) + data_len);
    // The header CRC covers the fields set above, so it has to follow them. In the same way
    // node_crc is computed last, over the finished record.
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&rx));
    rx.xid = xd->xid;
    // The number is used up even if the write fails. A gap in the versions does no harm, while
    // using one number twice could leave two nodes that cannot be told apart by age.
    rx.version = ++xd->version;
    rx.xprefix = (u8)xd->xprefix;
    rx.name_len = (u8)xd->name_len;
    rx.value_len = (u16)xd->value_len;
    rx.data_crc = jffs2_crc(xd->xname, data_len);
    rx.node_crc = jffs2_crc(&rx, offsetof(jffs2_raw_xattr, node_crc));
    kvec vecs[2] = {{&rx, sizeof(rx)}, {xd->xname, data_len}};
    const size_t want = sizeof(rx) + data_len;
    size_t length = 0;
    int rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &length, 0);
    if (rc || length != want) {
        JFFS2_WARNING("jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", rc, (unsigned)want, length,
                      phys_ofs);
        // Bytes that did reach the flash cannot be written again before an erase. They are
        // recorded as an obsolete node without an owner, so that the space is accounted for. When
        // nothing was written there is nothing to record.
        if (length)
            (void)jffs2_file_written_node(c, phys_ofs | REF_OBSOLETE, PAD((u32)want), nullptr);
        return rc ? rc : -EIO;
    }
    jffs2_node_ref *raw = jffs2_file_written_node(c, phys_ofs | REF_PRISTINE, PAD((u32)want), jffs2_owner(xd));
    if (IS_ERR(raw))
        return (int)PTR_ERR(raw);
    xd->data_crc = rx.data_crc;
    return 0;
}

// The mark is a bit inside the sequence number, so deletion travels to flash in the same field as
// the order of the records.
bool ref_is_dead(const jffs2_xattr_ref *ref) { return ref->xseqno & XREF_DELETED_MARK; }

// Writes the binding, or its deletion, as a new reference node under a fresh sequence number. The
// caller holds xattr_sem for writing and a reservation.
int save_xattr_ref(jffs2_mount_info *c, jffs2_xattr_ref *ref)
{
    const u32 phys_ofs = write_position(c);
    jffs2_raw_xref rr{};
    rr.magic = JFFS2_NODE_MAGIC;
    rr.nodetype = JFFS2_NODETYPE_XREF;
    rr.totlen = sizeof(rr);
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&rr));
    // Steps of two leave bit 0 alone: from 40 the next numbers are 42 and 44. The counter itself
    // is kept without the deletion mark, which is added to the local copy below.
    c->highest_xseqno += 2;
    u32 xseqno = c->highest_xseqno;
    // A dead reference carries plain numbers in ino and xid, a live one has the pointers ic and
    // xd. Reading the wrong pair would write garbage or follow a bad pointer, so the mark and the
    // fields have to change together.
    if (ref_is_dead(ref)) {
        xseqno |= XREF_DELETED_MARK;
        rr.ino = ref->ino;
        rr.xid = ref->xid;
    } else {
        rr.ino = ref->ic->ino;
        rr.xid = ref->xd->xid;
    }
    rr.xseqno = xseqno;
    rr.node_crc = jffs2_crc(&rr, offsetof(jffs2_raw_xref, node_crc));
    kvec vec = {&rr, sizeof(rr)};
    size_t length = 0;
    int ret = jffs2_flash_writev(c, &vec, 1, phys_ofs, &length, 0);
    if (ret || length != sizeof(rr)) {
        JFFS2_WARNING("jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n", ret, sizeof(rr),
                      length, phys_ofs);
        if (length)
            (void)jffs2_file_written_node(c, phys_ofs | REF_OBSOLETE, PAD(sizeof(rr)), nullptr);
        return ret ? ret : -EIO;
    }
    // Taken over only after the write succeeded. On the error return above, the record keeps its
    // earlier number.
    ref->xseqno = xseqno;
    jffs2_node_ref *raw = jffs2_file_written_node(c, phys_ofs | REF_PRISTINE, PAD(sizeof(rr)), jffs2_owner(ref));
    if (IS_ERR(raw))
        return (int)PTR_ERR(raw);
    return 0;
}

// The datum loses one binding; with none left it is dead, freed at once
// when no node of it is on flash.
void unrefer_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    if (!atomic_dec_and_test(&xd->refcnt))
        return;
    // Unloading has to come before the dead flag, because unload_xattr_datum stops on a dead
    // datum. It also frees the list link for the dead list below.
    unload_xattr_datum(c, xd);
    xd->flags |= XDATUM_DEAD;
    if (!record_has_nodes(xd)) {
        // A datum that was saved has a node, so one without any is expected only if it had been
        // found invalid.
        BUG_ON(!(xd->flags & XDATUM_INVALID));
        jffs2_free_xattr_datum(xd);
    } else {
        list_add(&xd->xindex, &c->dead_datum_list);
    }
}

// The binding dies in memory; its record waits on the dead list for its
// nodes to go.
void delete_xattr_ref(jffs2_mount_info *c, jffs2_xattr_ref *ref)
{
    // The caller must have taken the reference off the inode's list, or be discarding that whole
    // list, because next is reused for the dead list here. Datum and inode number are fetched
    // before ino and xid are written, as those take the place of the pointers in a dead reference.
    // Nothing is written to flash.
    jffs2_xattr_datum *xd = ref->xd;
    const u32 ino = ref->ic->ino;
    ref->xseqno |= XREF_DELETED_MARK;
    ref->ino = ino;
    ref->xid = xd->xid;
    ref->next = c->dead_xref_list;
    c->dead_xref_list = ref;
    unrefer_xattr_datum(c, xd);
}

// Takes over the count the caller holds on the datum. On failure that count stays with the caller,
// who has to give it back with unrefer_xattr_datum.
jffs2_xattr_ref *create_xattr_ref(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_xattr_datum *xd)
{
    jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
    if (!ref)
        return static_cast<jffs2_xattr_ref *>(ERR_PTR(-ENOMEM));
    ref->ic = ic;
    ref->xd = xd;
    // The node is written before the reference is linked, so a failed write leaves the inode's
    // list unchanged.
    int ret = save_xattr_ref(c, ref);
    if (ret) {
        jffs2_free_xattr_ref(ref);
        return static_cast<jffs2_xattr_ref *>(ERR_PTR(ret));
    }
    ref->next = ic->xref;
    ic->xref = ref;
    return ref;
}

// Returns a datum with one count taken for the caller, either a shared one or a new one already
// written to flash. Only loaded datums are in the index, so a value whose twin has been unloaded
// gets a second datum, which costs space but is otherwise harmless.
jffs2_xattr_datum *create_xattr_datum(jffs2_mount_info *c, int xprefix, const char *xname, const char *xvalue,
                                      int xsize)
{
    const u32 name_len = (u32)strlen(xname);
    const u32 hashkey = xattr_datum_hashkey(xprefix, xname, xvalue, xsize);
    list_head *bucket = &c->xattrindex[hashkey % XATTRINDEX_HASHSIZE];
    for (list_head *p = bucket->next; p != bucket; p = p->next) {
        auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
        // The lengths are compared before the bytes, so both memcmp calls stay inside the two
        // buffers.
        if (xd->hashkey == hashkey && xd->xprefix == xprefix && xd->value_len == (u32)xsize
            && xd->name_len == name_len && !memcmp(xd->xname, xname, name_len)
            && !memcmp(xd->xvalue, xvalue, (size_t)xsize)) {
            // An equal attribute, perhaps on another inode, is shared: no node is written and only
            // the count goes up.
            atomic_inc(&xd->refcnt);
            return xd;
        }
    }
    jffs2_xattr_datum *xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return static_cast<jffs2_xattr_datum *>(ERR_PTR(-ENOMEM));
    const u32 length = name_len + 1 + (u32)xsize;
    auto *data = static_cast<char *>(kmalloc(length, GFP_KERNEL));
    if (!data) {
        jffs2_free_xattr_datum(xd);
        return static_cast<jffs2_xattr_datum *>(ERR_PTR(-ENOMEM));
    }
    memcpy(data, xname, name_len);
    data[name_len] = '\0';
    memcpy(data + name_len + 1, xvalue, (size_t)xsize);
    atomic_set(&xd->refcnt, 1);
    xd->xid = ++c->highest_xid;
    xd->flags |= XDATUM_HOT;
    xd->xprefix = (u16)xprefix;
    xd->hashkey = hashkey;
    xd->xname = data;
    xd->xvalue = data + name_len + 1;
    xd->name_len = name_len;
    xd->value_len = (u32)xsize;
    xd->data_crc = jffs2_crc(data, length);
    int rc = save_xattr_datum(c, xd);
    // The datum is not yet in the index or in the memory total, so freeing its two allocations
    // undoes everything except the used-up xid.
    if (rc) {
        kfree(xd->xname);
        jffs2_free_xattr_datum(xd);
        return static_cast<jffs2_xattr_datum *>(ERR_PTR(rc));
    }
    list_add_tail(&xd->xindex, bucket);
    c->xdatum_mem_usage += length;
    // The new datum is hot and therefore outlasts this pass. Both its linking and its accounting
    // are done by now, as the pass relies on them.
    reclaim_xattr_datum(c);
    return xd;
}

// 0 when the reference node holds a binding, 1 when corrupt, or an error.
int verify_xattr_ref(jffs2_mount_info *c, jffs2_xattr_ref *ref)
{
    // Nodes in another state have been dealt with before, and the record already holds their
    // values.
    if (ref_flags(ref->node) != REF_UNCHECKED)
        return 0;
    const u32 offset = ref_offset(ref->node);
    jffs2_raw_xref rr;
    size_t readlen = 0;
    int rc = jffs2_flash_read(c, offset, sizeof(rr), &readlen, reinterpret_cast<u8 *>(&rr));
    if (rc || readlen != sizeof(rr)) {
        JFFS2_WARNING("jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", rc, sizeof(rr), readlen, offset);
        return rc ? rc : -EIO;
    }
    const u32 crc = jffs2_crc(&rr, offsetof(jffs2_raw_xref, node_crc));
    if (crc != rr.node_crc) {
        JFFS2_ERROR("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, rr.node_crc, crc);
        return 1;
    }
    if (rr.magic != JFFS2_NODE_MAGIC || rr.nodetype != JFFS2_NODETYPE_XREF || rr.totlen != sizeof(rr)) {
        JFFS2_ERROR("inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%zu\n",
                    offset, rr.magic, JFFS2_NODE_MAGIC, rr.nodetype, JFFS2_NODETYPE_XREF, rr.totlen, sizeof(rr));
        return 1;
    }
    ref->ino = rr.ino;
    ref->xid = rr.xid;
    ref->xseqno = rr.xseqno;
    // New numbers must be higher than those found on flash, or an old node could win over a later
    // one at the next mount. The mark is masked off so that numbers handed out later do not start
    // out as deletions.
    if (ref->xseqno > c->highest_xseqno)
        c->highest_xseqno = ref->xseqno & ~XREF_DELETED_MARK;
    // The reference shares the chain layout of a datum, so the same helper moves its space from
    // unchecked to used.
    mark_chain_checked(c, ref);
    return 0;
}

jffs2_xattr_datum *find_datum_by_xid(jffs2_mount_info *c, u32 xid)
{
    // The index is keyed by xid only while scanning and building. After that the same table is
    // keyed by content, and a search by xid would look in the wrong bucket.
    BUG_ON(!(c->flags & (MOUNT_SCANNING | MOUNT_BUILDING)));
    list_head *bucket = &c->xattrindex[xid % XATTRINDEX_HASHSIZE];
    for (list_head *p = bucket->next; p != bucket; p = p->next) {
        auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
        if (xd->xid == xid)
            return xd;
    }
    return nullptr;
}

// Takes xattr_sem for writing when a datum must be loaded; the caller
// releases it in the mode *writing says.
template <typename Restart, typename Visit>
int walk_loaded_refs(jffs2_mount_info *c, jffs2_inode_cache *ic, bool *writing, Restart restart, Visit visit)
{
    bool retried = false;
retry:
    // Runs before the first round and before each restart, so a visitor that adds something up can
    // reset itself and not count an entry twice.
    restart();
    for (jffs2_xattr_ref *ref = ic->xref, **pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
        jffs2_xattr_datum *xd = ref->xd;
        // The name space of a datum known only from a summary is read
        // with its node: load before it is compared.
        if (!xd->xname) {
            if (!retried) {
                // A read lock cannot be upgraded in place. It is dropped and taken again for
                // writing, and since the list may change in between, the walk starts over. This
                // happens at most once.
                retried = true;
                up_read(&c->xattr_sem);
                down_write(&c->xattr_sem);
                *writing = true;
                goto retry;
            }
            int rc = load_xattr_datum(c, xd);
            if (rc > 0) {
                *pref = ref->next;
                // delete_xattr_ref links the reference into the dead list, so its next pointer no
                // longer leads through this inode's list and the walk has to restart.
                delete_xattr_ref(c, ref);
                goto retry;
            }
            if (rc < 0)
                return rc;
        }
        // A nonzero result ends the walk and becomes the return value: WALK_STOP when a visitor
        // has what it wants, negative for an error.
        int v = visit(xd);
        if (v)
            return v;
    }
    return 0;
}

constexpr int WALK_STOP = 1;

const xattr_handler_rec *xprefix_to_handler(int xprefix);

} // namespace

// Has to run before the scan adds records, since it empties the lists and resets the highest
// numbers the scan then raises.
void jffs2_xattr_setup(jffs2_mount_info *c)
{
    for (list_head &h : c->xattrindex)
        INIT_LIST_HEAD(&h);
    INIT_LIST_HEAD(&c->unchecked_datum_list);
    INIT_LIST_HEAD(&c->dead_datum_list);
    c->dead_xref_list = nullptr;
    c->temp_xref_list = nullptr;
    init_rwsem(&c->xattr_sem);
    c->highest_xid = 0;
    c->highest_xseqno = 0;
    c->xdatum_mem_usage = 0;
    c->xdatum_mem_limit = XDATUM_MEM_LIMIT;
    c->xdatum_reclaim_next = 0;
}

// Frees the records still on a list or in the index, whatever their reference count. It must
// therefore follow jffs2_xattr_inode_free for the inodes: that function reads the datums, and it
// is also what releases bound datums that are unloaded and on no list.
void jffs2_xattr_teardown(jffs2_mount_info *c)
{
    down_write(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = c->temp_xref_list, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    for (jffs2_xattr_ref *ref = c->dead_xref_list, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    c->temp_xref_list = c->dead_xref_list = nullptr;
    auto free_list = [c](list_head *head) {
        // free_datum unlinks the entry it frees, so the head moves on and the loop ends.
        while (!list_empty(head))
            free_datum(c, list_entry(head->next, jffs2_xattr_datum, xindex));
    };
    for (list_head &h : c->xattrindex)
        free_list(&h);
    free_list(&c->dead_datum_list);
    free_list(&c->unchecked_datum_list);
    up_write(&c->xattr_sem);
}

// Finds or makes the record for an xid during the mount. An existing record is returned with its
// own version, which may differ from the one passed in, so the caller has to compare them.
jffs2_xattr_datum *jffs2_xdatum_create(jffs2_mount_info *c, u32 xid, u32 version)
{
    if (jffs2_xattr_datum *xd = find_datum_by_xid(c, xid))
        return xd;
    jffs2_xattr_datum *xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return static_cast<jffs2_xattr_datum *>(ERR_PTR(-ENOMEM));
    xd->xid = xid;
    xd->version = version;
    // Keeps create_xattr_datum, which hands out highest_xid + 1, from reusing a number that is
    // already on flash.
    if (xd->xid > c->highest_xid)
        c->highest_xid = xd->xid;
    list_add_tail(&xd->xindex, &c->xattrindex[xid % XATTRINDEX_HASHSIZE]);
    return xd;
}

// Turns the loose records of the scan into the running state: references are merged, then bound to
// datum and inode, then the datums are sorted by whether they still need a check. The order
// matters, because binding needs one record per pair and the last step reads the counts that
// binding has set.
int jffs2_build_xattr_subsystem(jffs2_mount_info *c)
{
    BUG_ON(!(c->flags & MOUNT_BUILDING));
    auto **xref_tmphash =
        static_cast<jffs2_xattr_ref **>(kcalloc(XREF_TMPHASH_SIZE, sizeof(jffs2_xattr_ref *), GFP_KERNEL));
    // The temporary list is still intact at this point, so jffs2_xattr_teardown can free it.
    if (!xref_tmphash)
        return -ENOMEM;

    // Merge: two records of one binding keep the newer place, the other
    // node chained behind it.
    for (jffs2_xattr_ref *ref = c->temp_xref_list, *next; ref; ref = next) {
        next = ref->next;
        if (ref_flags(ref->node) != REF_PRISTINE) {
            // A read error counts like a corrupt node here: both drop the record and make its node
            // obsolete.
            if (verify_xattr_ref(c, ref)) {
                jffs2_node_ref *raw = ref->node;
                BUG_ON(raw->next_of_owner != reinterpret_cast<jffs2_node_ref *>(ref));
                raw->next_of_owner = nullptr;
                // The chain is emptied before the node is made obsolete and the record freed, so
                // neither still points to the other.
                ref->node = reinterpret_cast<jffs2_node_ref *>(ref);
                jffs2_mark_node_obsolete(c, raw);
                jffs2_free_xattr_ref(ref);
                continue;
            }
        }
        // Inode and datum number together identify a binding. Inode 12 with xid 5 gives 12 ^ 5 =
        // 9, and the remainder of that is the slot.
        const u32 i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
        jffs2_xattr_ref *tmp = xref_tmphash[i];
        for (; tmp; tmp = tmp->next)
            if (tmp->ino == ref->ino && tmp->xid == ref->xid)
                break;
        if (!tmp) {
            ref->next = xref_tmphash[i];
            xref_tmphash[i] = ref;
            continue;
        }
        // Both records have exactly one node here.
        jffs2_node_ref *raw = ref->node;
        // Only the front of the chain has to be the newest. If the kept record has number 6 and
        // node A, a record with 10 and node B gives the chain B, A and the number 10. Another with
        // 4 and node C then goes in second place: B, C, A.
        if (ref->xseqno > tmp->xseqno) {
            tmp->xseqno = ref->xseqno;
            raw->next_of_owner = tmp->node;
            tmp->node = raw;
        } else {
            raw->next_of_owner = tmp->node->next_of_owner;
            tmp->node->next_of_owner = raw;
        }
        jffs2_free_xattr_ref(ref);
    }
    c->temp_xref_list = nullptr;

    // Bind each live reference to its datum and inode.
    u32 xref_count = 0, xref_dead_count = 0, xref_orphan_count = 0;
    for (u32 i = 0; i < XREF_TMPHASH_SIZE; i++) {
        for (jffs2_xattr_ref *ref = xref_tmphash[i], *next; ref; ref = next) {
            next = ref->next;
            xref_count++;
            // The merge has put the newest node in front, so a deletion beats an older binding,
            // and a binding written after a deletion stays alive.
            if (ref_is_dead(ref)) {
                ref->next = c->dead_xref_list;
                c->dead_xref_list = ref;
                xref_dead_count++;
                continue;
            }
            jffs2_xattr_datum *xd = find_datum_by_xid(c, ref->xid);
            jffs2_inode_cache *ic = jffs2_inocache_find(c, ref->ino);
            // The datum or the inode is missing, or the inode has no links left. The reference is
            // marked dead in memory and keeps its plain numbers, which garbage collection needs if
            // it has to write it again.
            if (!xd || !ic || !ic->parent_or_nlink) {
                ref->xseqno |= XREF_DELETED_MARK;
                ref->next = c->dead_xref_list;
                c->dead_xref_list = ref;
                xref_orphan_count++;
                continue;
            }
            ref->xd = xd;
            ref->ic = ic;
            // Counted once for each bound reference. The loop below takes a count of zero as proof
            // that nothing uses the datum.
            atomic_inc(&xd->refcnt);
            ref->next = ic->xref;
            ic->xref = ref;
        }
    }

    // The datums leave the index: bound ones go on no list, the rest wait
    // for the check.
    u32 xdatum_count = 0, xdatum_unchecked_count = 0, xdatum_orphan_count = 0;
    for (list_head &bucket : c->xattrindex) {
        while (!list_empty(&bucket)) {
            auto *xd = list_entry(bucket.next, jffs2_xattr_datum, xindex);
            // The buckets must end up empty: they were filled by xid, and from now on entries are
            // placed by content hash. A datum returns to the index when it is loaded.
            list_del_init(&xd->xindex);
            xdatum_count++;
            if (!atomic_read(&xd->refcnt)) {
                // Unused datums wait for the check as well, so that their nodes leave the
                // unchecked space. jffs2_xattr_verify_pending then moves them to the dead list.
                xd->flags |= XDATUM_DEAD;
                list_add(&xd->xindex, &c->unchecked_datum_list);
                xdatum_orphan_count++;
                continue;
            }
            if (chain_unchecked(c, xd)) {
                list_add(&xd->xindex, &c->unchecked_datum_list);
                xdatum_unchecked_count++;
            }
        }
    }
    JFFS2_NOTICE("complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) and %u of xref (%u "
                 "dead, %u orphan) found.\n",
                 xdatum_count, xdatum_unchecked_count, xdatum_orphan_count, xref_count, xref_dead_count,
                 xref_orphan_count);
    kfree(xref_tmphash);
    return 0;
}

// Makes sure that the inode has at most one binding per prefix and name, and that corrupt datums
// are dropped. Two can exist because do_jffs2_setxattr writes the new reference while the old one
// is still on flash. The work is done once per inode; an error leaves the flag unset, so the next
// call tries again.
int jffs2_xattr_inode_check(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    if (ic->flags & ICACHE_XATTR_CHECKED)
        return 0;
    int rc = 0;
    down_write(&c->xattr_sem);
retry:
    for (jffs2_xattr_ref *ref = ic->xref, **pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
        if (!ref->xd->xname) {
            rc = load_xattr_datum(c, ref->xd);
            if (rc > 0) {
                *pref = ref->next;
                delete_xattr_ref(c, ref);
                // The deleted reference now belongs to the dead list, so the walk cannot go on
                // from it. Every restart has one reference fewer, which bounds the loop.
                goto retry;
            }
            if (rc < 0)
                goto out;
        }
        for (jffs2_xattr_ref *cmp = ref->next, **pcmp = &ref->next; cmp; pcmp = &cmp->next, cmp = cmp->next) {
            if (!cmp->xd->xname) {
                // Loading the second datum may start an eviction pass. The flag holds on to the
                // first one, whose name is needed for the comparison below.
                ref->xd->flags |= XDATUM_BOUND;
                rc = load_xattr_datum(c, cmp->xd);
                ref->xd->flags &= (u8)~XDATUM_BOUND;
                if (rc > 0) {
                    *pcmp = cmp->next;
                    delete_xattr_ref(c, cmp);
                    goto retry;
                }
                if (rc < 0)
                    goto out;
            }
            if (ref->xd->xprefix == cmp->xd->xprefix && !strcmp(ref->xd->xname, cmp->xd->xname)) {
                // The higher number was written later and wins: of 12 and 18 the reference with 18
                // stays.
                if (ref->xseqno > cmp->xseqno) {
                    *pcmp = cmp->next;
                    delete_xattr_ref(c, cmp);
                } else {
                    *pref = ref->next;
                    delete_xattr_ref(c, ref);
                }
                goto retry;
            }
        }
    }
    ic->flags |= ICACHE_XATTR_CHECKED;
    rc = 0;
out:
    up_write(&c->xattr_sem);
    return rc;
}

// For an inode without links: its references go to the dead list, where they stay until their
// nodes are gone. No deletion nodes are written.
void jffs2_xattr_inode_delete(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    if (!ic || ic->parent_or_nlink)
        return;
    down_write(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
        // Fetched first, because delete_xattr_ref reuses next for the dead list.
        next = ref->next;
        delete_xattr_ref(c, ref);
    }
    ic->xref = nullptr;
    up_write(&c->xattr_sem);
}

// Frees the memory only and leaves the flash as it is. Unlike jffs2_xattr_inode_delete it puts
// nothing on the dead lists, so the attributes are found again at the next mount.
void jffs2_xattr_inode_free(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    down_write(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
        next = ref->next;
        jffs2_xattr_datum *xd = ref->xd;
        // Datums may be shared between inodes, so the record goes with its last reference.
        if (atomic_dec_and_test(&xd->refcnt))
            free_datum(c, xd);
        jffs2_free_xattr_ref(ref);
    }
    ic->xref = nullptr;
    up_write(&c->xattr_sem);
}

int jffs2_garbage_collect_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd, jffs2_node_ref *raw)
{
    int rc = 0;
    down_write(&c->xattr_sem);
    // An older node has been replaced by a newer one, and a dead or invalid datum is not worth
    // copying. In these cases the node is given up without a write.
    if (xd->node != raw || (xd->flags & (XDATUM_DEAD | XDATUM_INVALID))) {
        jffs2_mark_node_obsolete(c, raw);
        goto out;
    }
    rc = load_xattr_datum(c, xd);
    if (rc) {
        // Corrupt data cannot be moved, so the node is dropped and the collection goes on as a
        // success. On a read error the node is kept and the error returned.
        if (rc > 0) {
            jffs2_mark_node_obsolete(c, raw);
            rc = 0;
        }
        goto out;
    }
    {
        const u32 totlen = PAD((u32)sizeof(jffs2_raw_xattr) + datum_data_len(xd));
        u32 length;
        rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XATTR_SIZE);
        if (rc) {
            JFFS2_WARNING("jffs2_reserve_space_gc()=%d, request=%u\n", rc, totlen);
            goto out;
        }
        rc = save_xattr_datum(c, xd);
        // The old node goes only after the copy is on flash. The other way round, a failed write
        // would lose the attribute.
        if (!rc)
            jffs2_mark_node_obsolete(c, raw);
    }
out:
    up_write(&c->xattr_sem);
    return rc;
}

int jffs2_garbage_collect_xattr_ref(jffs2_mount_info *c, jffs2_xattr_ref *ref, jffs2_node_ref *raw)
{
    BUG_ON(!record_has_nodes(ref));
    int rc = 0;
    down_write(&c->xattr_sem);
    // A deletion must outlive the older nodes it overrides, or the next mount would bring the
    // binding back. It is therefore copied while other nodes follow it in the chain, and dropped
    // once it is the last one.
    if (ref->node != raw
        || (ref_is_dead(ref) && raw->next_of_owner == reinterpret_cast<jffs2_node_ref *>(ref))) {
        jffs2_mark_node_obsolete(c, raw);
        goto out;
    }
    {
        const u32 totlen = PAD(sizeof(jffs2_raw_xref));
        u32 length;
        rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XREF_SIZE);
        if (rc) {
            JFFS2_WARNING("%s: jffs2_reserve_space_gc() = %d, request = %u\n", __func__, rc, totlen);
            goto out;
        }
        rc = save_xattr_ref(c, ref);
        if (!rc)
            jffs2_mark_node_obsolete(c, raw);
    }
out:
    up_write(&c->xattr_sem);
    return rc;
}

// Checks the headers of the datums still waiting and returns 1 when none are left. After a read
// error a datum stays on the list for a later call, and 0 is returned.
int jffs2_xattr_verify_pending(jffs2_mount_info *c)
{
    down_write(&c->xattr_sem);
    list_head *head = &c->unchecked_datum_list;
    // The successor is remembered because the body takes the current entry off the list and may
    // link it into another.
    for (list_head *p = head->next, *n = p->next; p != head; p = n, n = p->next) {
        auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
        const int rc = do_verify_xattr_datum(c, xd);
        if (rc < 0)
            continue;
        // A corrupt datum's nodes are checked too, or the check phase
        // would never see the end of the unchecked space.
        if (rc > 0)
            mark_chain_checked(c, xd);
        list_del_init(&xd->xindex);
        // Dead datums keep their record as long as nodes of them are on flash, so they need a
        // list. Live ones are reached through their references and go on none.
        if (xd->flags & XDATUM_DEAD)
            list_add(&xd->xindex, &c->dead_datum_list);
    }
    const int done = list_empty(head) ? 1 : 0;
    up_write(&c->xattr_sem);
    return done;
}

// Does nothing while a reference or a node still needs the record, so both must be gone before it
// is freed.
void jffs2_xdatum_release(jffs2_mount_info *c, jffs2_xattr_datum *xd)
{
    if (atomic_read(&xd->refcnt) || record_has_nodes(xd))
        return;
    down_write(&c->xattr_sem);
    free_datum(c, xd);
    up_write(&c->xattr_sem);
}

// A reference whose last node has gone is taken off the dead list and freed. One that is not on
// that list is freed just the same, so the caller must be sure that no inode list still holds it.
void jffs2_xref_release(jffs2_mount_info *c, jffs2_xattr_ref *ref)
{
    if (record_has_nodes(ref))
        return;
    down_write(&c->xattr_sem);
    for (jffs2_xattr_ref **p = &c->dead_xref_list; *p; p = &(*p)->next) {
        if (*p == ref) {
            *p = ref->next;
            break;
        }
    }
    jffs2_free_xattr_ref(ref);
    up_write(&c->xattr_sem);
}

// Returns the length of the value, -ENODATA when the name is not set, or another error. Without a
// buffer only the length is reported; a buffer that is too small gives -ERANGE and is left
// untouched.
int jffs2_xattr_read(jffs2_mount_info *c, jffs2_inode_cache *ic, int xprefix, const char *xname, char *buffer,
                     size_t size)
{
    int rc = jffs2_xattr_inode_check(c, ic);
    if (rc)
        return rc;
    down_read(&c->xattr_sem);
    bool writing = false;
    int found = -ENODATA;
    // The restart hook is empty because the visitor changes nothing before it finds its match, and
    // the match ends the walk.
    rc = walk_loaded_refs(
        c, ic, &writing, [] {},
        [&](jffs2_xattr_datum *xd) {
            if (xd->xprefix != xprefix || strcmp(xname, xd->xname))
                return 0;
            found = (int)xd->value_len;
            if (buffer) {
                if (size < (size_t)found)
                    found = -ERANGE;
                else
                    memcpy(buffer, xd->xvalue, (size_t)found);
            }
            return WALK_STOP;
        });
    if (writing)
        up_write(&c->xattr_sem);
    else
        up_read(&c->xattr_sem);
    // A positive result only means that the visitor stopped early, and the answer is then in
    // found.
    return rc < 0 ? rc : found;
}

// Fills the buffer with full names, each ended by a NUL, and returns the total length. Without a
// buffer it only adds up, so the caller can ask for the size first.
ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size)
{
    inode *in = d_inode(d);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    jffs2_inode_cache *ic = JFFS2_INODE_INFO(in)->inocache;
    int rc = jffs2_xattr_inode_check(c, ic);
    if (rc)
        return rc;
    down_read(&c->xattr_sem);
    bool writing = false;
    ssize_t len = 0;
    // The total is reset on a restart, as the names already copied are written again from the
    // beginning.
    rc = walk_loaded_refs(c, ic, &writing, [&] { len = 0; }, [&](jffs2_xattr_datum *xd) {
        const xattr_handler_rec *h = xprefix_to_handler(xd->xprefix);
        // A prefix without a handler, or one whose handler hides it from this caller, is skipped
        // without an error.
        if (!h || (h->list && !h->list(d)))
            return 0;
        const char *prefix = h->prefix ? h->prefix : h->name;
        const size_t prefix_len = strlen(prefix);
        // For "user." and "color" this is 5 + 5 + 1 = 11 bytes.
        const size_t n = prefix_len + xd->name_len + 1;
        if (buffer) {
            // With a buffer, len does not go past size because of this very check, so the
            // subtraction cannot wrap around.
            if (n > size - (size_t)len)
                return -ERANGE;
            memcpy(buffer + len, prefix, prefix_len);
            memcpy(buffer + len + prefix_len, xd->xname, xd->name_len);
            buffer[len + (ssize_t)prefix_len + xd->name_len] = '\0';
        }
        len += (ssize_t)n;
        return 0;
    });
    if (writing)
        up_write(&c->xattr_sem);
    else
        up_read(&c->xattr_sem);
    return rc ? rc : len;
}

// Sets, replaces or, with a null buffer, removes one attribute. Setting takes two writes, first
// the datum and then the reference, each under its own reservation. If it is cut short in between,
// the old binding still holds and the new datum is an unused one, which the next mount marks dead.
int do_jffs2_setxattr(jffs2_mount_info *c, jffs2_inode_cache *ic, int xprefix, const char *xname,
                      const char *buffer, size_t size, int flags)
{
    int rc = jffs2_xattr_inode_check(c, ic);
    if (rc)
        return rc;
    // The node's value length field has 16 bits.
    if (buffer && size > 0xffff)
        return -ERANGE;
    u32 request = PAD((u32)sizeof(jffs2_raw_xattr) + (u32)strlen(xname) + 1 + (u32)size);
    // A node has to fit into one erase block beside the cleanmarker, so a larger one could not be
    // written however much space is free.
    if (request > c->sector_size - c->cleanmarker_size)
        return -ERANGE;
    u32 length;
    // The reservation is taken before xattr_sem, here and again below, and given back after it.
    // Keep that order in new code.
    rc = jffs2_reserve_space(c, request, &length, RESERVE_NORMAL, JFFS2_SUMMARY_XATTR_SIZE);
    if (rc) {
        JFFS2_WARNING("jffs2_reserve_space()=%d, request=%u\n", rc, request);
        return rc;
    }

    down_write(&c->xattr_sem);
    jffs2_xattr_ref *ref = nullptr, **pref = nullptr;
    jffs2_xattr_datum *xd;
retry:
    for (jffs2_xattr_ref **p = &ic->xref; *p; p = &(*p)->next) {
        jffs2_xattr_ref *r = *p;
        xd = r->xd;
        if (!xd->xname) {
            rc = load_xattr_datum(c, xd);
            if (rc > 0) {
                *p = r->next;
                delete_xattr_ref(c, r);
                goto retry;
            }
            if (rc < 0)
                goto out;
        }
        // Names are compared within one prefix only, so the same name may exist under both.
        if (xd->xprefix == xprefix && !strcmp(xd->xname, xname)) {
            ref = r;
            pref = p;
            break;
        }
    }
    if (ref) {
        if (flags & XATTR_CREATE) {
            rc = -EEXIST;
            goto out;
        }
        if (!buffer) {
            // Removal: a dead reference node replaces the binding.
            const u32 ino = ref->ic->ino;
            xd = ref->xd;
            jffs2_inode_cache *old_ic = ref->ic;
            ref->ino = ino;
            ref->xid = xd->xid;
            ref->xseqno |= XREF_DELETED_MARK;
            // The record is turned into a deletion first because save_xattr_ref picks the fields
            // to write by the mark. It leaves the inode's list only after the write has succeeded.
            rc = save_xattr_ref(c, ref);
            if (!rc) {
                *pref = ref->next;
                ref->next = c->dead_xref_list;
                c->dead_xref_list = ref;
                unrefer_xattr_datum(c, xd);
            } else {
                // The write failed, so pointers and mark are put back and the attribute stays set
                // as before.
                ref->ic = old_ic;
                ref->xd = xd;
                ref->xseqno &= ~XREF_DELETED_MARK;
            }
            goto out;
        }
    } else if ((flags & XATTR_REPLACE) || !buffer) {
        rc = -ENODATA;
        goto out;
    }

    // Setting the value that is already there may return the same datum with its count raised. The
    // old reference gives up its count further down, so the sum still comes out right.
    xd = create_xattr_datum(c, xprefix, xname, buffer, (int)size);
    if (IS_ERR(xd)) {
        rc = (int)PTR_ERR(xd);
        goto out;
    }
    up_write(&c->xattr_sem);
    jffs2_reservation_done(c);

    // The reference has its own reservation.
    request = PAD(sizeof(jffs2_raw_xref));
    rc = jffs2_reserve_space(c, request, &length, RESERVE_NORMAL, JFFS2_SUMMARY_XREF_SIZE);
    down_write(&c->xattr_sem);
    if (rc) {
        JFFS2_WARNING("jffs2_reserve_space()=%d, request=%u\n", rc, request);
        // Gives back the count from create_xattr_datum. There is no reservation to end on this
        // path, since the request for it failed.
        unrefer_xattr_datum(c, xd);
        up_write(&c->xattr_sem);
        return rc;
    }
    if (ref) {
        // The list may have changed while the semaphore was free.
        jffs2_xattr_ref **p = &ic->xref;
        // The old reference is only compared by address until it is found on the list again. If it
        // is gone, there is nothing to replace and the new one is simply added. The pref found
        // earlier may be stale by now and is not used.
        while (*p && *p != ref)
            p = &(*p)->next;
        if (*p)
            *p = ref->next;
        else
            ref = nullptr;
    }
    {
        jffs2_xattr_ref *newref = create_xattr_ref(c, ic, xd);
        if (IS_ERR(newref)) {
            // The old binding goes back on the list, at its head, so a failed replacement leaves
            // the previous value in force.
            if (ref) {
                ref->next = ic->xref;
                ic->xref = ref;
            }
            rc = (int)PTR_ERR(newref);
            unrefer_xattr_datum(c, xd);
        } else if (ref) {
            // Dropped only once the new reference is on flash. Its older node may remain there;
            // jffs2_xattr_inode_check settles such a pair by sequence number after a mount.
            delete_xattr_ref(c, ref);
        }
    }
out:
    up_write(&c->xattr_sem);
    jffs2_reservation_done(c);
    return rc;
}

namespace {

int jffs2_xattr_get(const xattr_handler_rec *h, dentry *, inode *in, const char *name, void *buffer, size_t size)
{
    // The prefix is told by the handler's address, so the user handler has to stay first in
    // jffs2_xattr_handlers.
    const int xprefix = h == jffs2_xattr_handlers[0] ? JFFS2_XPREFIX_USER : JFFS2_XPREFIX_TRUSTED;
    return jffs2_xattr_read(JFFS2_SB_INFO(in->i_sb), JFFS2_INODE_INFO(in)->inocache, xprefix, name,
                            static_cast<char *>(buffer), size);
}

// Passes a null buffer through unchanged, which do_jffs2_setxattr takes as a request to remove the
// attribute.
int jffs2_xattr_set(const xattr_handler_rec *h, dentry *, inode *in, const char *name, const void *buffer,
                    size_t size, int flags)
{
    const int xprefix = h == jffs2_xattr_handlers[0] ? JFFS2_XPREFIX_USER : JFFS2_XPREFIX_TRUSTED;
    return do_jffs2_setxattr(JFFS2_SB_INFO(in->i_sb), JFFS2_INODE_INFO(in)->inocache, xprefix, name,
                             static_cast<const char *>(buffer), size, flags);
}

// Asked by jffs2_listxattr for each trusted name, so these show up in listings only for callers
// with CAP_SYS_ADMIN.
bool jffs2_trusted_listed(dentry *) { return capable(CAP_SYS_ADMIN); }

// Has no list function, which jffs2_listxattr takes to mean that the names are shown to everyone.
constexpr xattr_handler_rec jffs2_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX, .get = jffs2_xattr_get, .set = jffs2_xattr_set};
constexpr xattr_handler_rec jffs2_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX, .list = jffs2_trusted_listed, .get = jffs2_xattr_get, .set = jffs2_xattr_set};

// Maps the prefix number stored in a node to its handler. The number comes from flash, so an
// unknown one is possible; it gives null and the listing leaves that attribute out.
const xattr_handler_rec *xprefix_to_handler(int xprefix)
{
    switch (xprefix) {
    case JFFS2_XPREFIX_USER:
        return &jffs2_user_xattr_handler;
    case JFFS2_XPREFIX_TRUSTED:
        return &jffs2_trusted_xattr_handler;
    default:
        return nullptr;
    }
}

} // namespace

// Ends with a null entry. The first place is tied to the user prefix by the address test in
// jffs2_xattr_get and jffs2_xattr_set, so a new handler needs a change there and in
// xprefix_to_handler too.
constinit const xattr_handler_rec *const jffs2_xattr_handlers[] = {
    &jffs2_user_xattr_handler,
    &jffs2_trusted_xattr_handler,
    nullptr,
};
