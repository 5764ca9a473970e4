// One damaged node behind a clean marker in the first block of a 16-block
// NOR medium, described by a summary at the block's end. The mount takes a
// summary's word for its nodes, so the summary reader, the inode read and
// the xattr verifier are the ones that meet the damage. No access outside
// the medium or the buffers, the accounting holds, results are 0 or the
// readers' errors, a node that is read back reads back as it was written,
// and every record is freed.
//
// Input: flags, a 16-bit node length, the node, then (in raw mode) the
// summary's record count and records. Flags: 1 map the flash, 2 refill the
// node's CRCs after the damage, 4 raw summary records instead of the one
// the node's own header gives, 8 leave the summary's CRCs as they come.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/string.h>
#include "../host/support/ram_mtd.h"
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include "../../fs/jffs2/nodelist.h"
#include "../../fs/jffs2/xattr.h"
#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/summary.h"
#include <morvu/errno.h>

namespace {

constexpr u32 SECTOR = 8192;
constexpr u32 NBLOCKS = 16;
constexpr u32 NODE_OFS = 12;
constexpr u32 MAX_RECORDS = 1024;

template <typename T> T get(const u8 *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T> void put(u8 *p, T v) { memcpy(p, &v, sizeof(v)); }

// The CRCs a writer would have given the node, over what it now holds.
void refill_crcs(u8 *n, u32 len)
{
    if (len < sizeof(jffs2_node_header))
        return;
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(n));
    const u16 type = get<u16>(n + 2) | JFFS2_NODE_ACCURATE_BIT;
    if (type == JFFS2_NODETYPE_INODE && len >= sizeof(jffs2_raw_inode)) {
        const u32 csize = get<u32>(n + offsetof(jffs2_raw_inode, csize));
        if (csize <= len - sizeof(jffs2_raw_inode))
            put<u32>(n + offsetof(jffs2_raw_inode, data_crc), jffs2_crc(n + sizeof(jffs2_raw_inode), csize));
        put<u32>(n + offsetof(jffs2_raw_inode, node_crc), jffs2_crc(n, offsetof(jffs2_raw_inode, data_crc)));
    } else if (type == JFFS2_NODETYPE_DIRENT && len >= sizeof(jffs2_raw_dirent)) {
        const u8 nsize = n[offsetof(jffs2_raw_dirent, nsize)];
        put<u32>(n + offsetof(jffs2_raw_dirent, node_crc), jffs2_crc(n, offsetof(jffs2_raw_dirent, node_crc)));
        if (nsize <= len - sizeof(jffs2_raw_dirent))
            put<u32>(n + offsetof(jffs2_raw_dirent, name_crc), jffs2_crc(n + sizeof(jffs2_raw_dirent), nsize));
    } else if (type == JFFS2_NODETYPE_XATTR && len >= sizeof(jffs2_raw_xattr)) {
        const u32 dlen = n[offsetof(jffs2_raw_xattr, name_len)] + 1u + get<u16>(n + offsetof(jffs2_raw_xattr, value_len));
        if (dlen <= len - sizeof(jffs2_raw_xattr))
            put<u32>(n + offsetof(jffs2_raw_xattr, data_crc), jffs2_crc(n + sizeof(jffs2_raw_xattr), dlen));
        put<u32>(n + offsetof(jffs2_raw_xattr, node_crc), jffs2_crc(n, offsetof(jffs2_raw_xattr, node_crc)));
    } else if (type == JFFS2_NODETYPE_XREF && len >= sizeof(jffs2_raw_xref)) {
        put<u32>(n + offsetof(jffs2_raw_xref, node_crc), jffs2_crc(n, offsetof(jffs2_raw_xref, node_crc)));
    }
}

// The one record a summary writer makes for the node from its header.
std::vector<u8> record_for(const u8 *n, u32 len)
{
    std::vector<u8> r;
    if (len < sizeof(jffs2_node_header))
        return r;
    const u16 type = get<u16>(n + 2);
    const u32 totlen = get<u32>(n + 4);
    if (type == JFFS2_NODETYPE_INODE && len >= sizeof(jffs2_raw_inode)) {
        jffs2_sum_inode_flash s{type, get<u32>(n + 12), get<u32>(n + 16), NODE_OFS, totlen};
        r.resize(sizeof(s));
        memcpy(r.data(), &s, sizeof(s));
    } else if (type == JFFS2_NODETYPE_DIRENT && len >= sizeof(jffs2_raw_dirent)) {
        const u8 nsize = n[offsetof(jffs2_raw_dirent, nsize)];
        jffs2_sum_dirent_flash s{};
        s.nodetype = type;
        s.totlen = totlen;
        s.offset = NODE_OFS;
        s.pino = get<u32>(n + offsetof(jffs2_raw_dirent, pino));
        s.version = get<u32>(n + offsetof(jffs2_raw_dirent, version));
        s.ino = get<u32>(n + offsetof(jffs2_raw_dirent, ino));
        s.nsize = nsize;
        s.type = n[offsetof(jffs2_raw_dirent, type)];
        r.resize(sizeof(s) + nsize, 0);
        memcpy(r.data(), &s, sizeof(s));
        memcpy(r.data() + sizeof(s), n + sizeof(jffs2_raw_dirent),
               std::min<u32>(nsize, len - (u32)sizeof(jffs2_raw_dirent)));
    } else if (type == JFFS2_NODETYPE_XATTR && len >= sizeof(jffs2_raw_xattr)) {
        jffs2_sum_xattr_flash s{type, get<u32>(n + 12), get<u32>(n + 16), NODE_OFS, totlen};
        r.resize(sizeof(s));
        memcpy(r.data(), &s, sizeof(s));
    } else if (type == JFFS2_NODETYPE_XREF) {
        jffs2_sum_xref_flash s{type, NODE_OFS};
        r.resize(sizeof(s));
        memcpy(r.data(), &s, sizeof(s));
    }
    return r;
}

// A node whose header and node CRC hold and whose length fits the flash
// before the summary.
bool sound_header(const u8 *n, u32 len, u16 type, u32 fixed, u32 crc_at)
{
    if (len < fixed || get<u16>(n) != JFFS2_NODE_MAGIC || get<u16>(n + 2) != type)
        return false;
    const u32 totlen = get<u32>(n + 4);
    return totlen >= fixed && totlen <= len && get<u32>(n + crc_at) == jffs2_crc(n, crc_at);
}

// The node a reference names, as far as the medium goes.
struct on_flash {
    const u8 *n;
    u32 len;
};

on_flash node_at(const std::vector<u8> &flash, const jffs2_node_ref *ref)
{
    const u32 ofs = ref_offset(ref);
    if (ofs >= flash.size())
        abort();
    return {&flash[ofs], (u32)flash.size() - ofs};
}

// An inode whose only node is an inode node: the fields read are the
// node's, and so is its data.
void check_inode(jffs2_mount_info *c, const std::vector<u8> &flash, jffs2_core_inode *f, const jffs2_raw_inode &latest)
{
    const jffs2_node_ref *only = nullptr;
    for (jffs2_node_ref *raw = f->inocache->nodes; raw != reinterpret_cast<jffs2_node_ref *>(f->inocache);
         raw = raw->next_of_owner) {
        if (only && ref_offset(only) != ref_offset(raw))
            return;
        only = raw;
    }
    if (!only || latest.version == 0)
        return;
    const auto [n, len] = node_at(flash, only);
    if (!sound_header(n, len, JFFS2_NODETYPE_INODE, sizeof(jffs2_raw_inode), offsetof(jffs2_raw_inode, node_crc)))
        abort();
    jffs2_raw_inode ri;
    memcpy(&ri, n, sizeof(ri));
    if (latest.version != ri.version || latest.mode != ri.mode || latest.uid != ri.uid || latest.gid != ri.gid
        || latest.ino != ri.ino || latest.ino != f->inocache->ino || latest.offset != ri.offset
        || latest.dsize != ri.dsize || latest.compr != ri.compr)
        abort();
    if ((ri.mode & S_IFMT) != S_IFREG || latest.isize > ri.isize)
        return;
    if (ri.compr != JFFS2_COMPR_NONE || ri.csize != ri.dsize || sizeof(ri) + ri.csize > ri.totlen)
        return;
    const u32 size = std::min<u32>(latest.isize, 65536);
    std::vector<u8> got(size), want(size, 0);
    const int r = jffs2_inode_range_read(c, f, got.data(), 0, size);
    if (r == -ENOMEM)
        return;
    if (r)
        abort();
    for (u32 i = 0; i < ri.dsize; i++)
        if ((u64)ri.offset + i < size)
            want[ri.offset + i] = n[sizeof(ri) + i];
    if (got != want)
        abort();
}

// Every entry of a directory read is its node's, name and all.
void check_entries(const std::vector<u8> &flash, const jffs2_core_inode *f)
{
    for (const jffs2_name_entry *fd = f->dents; fd; fd = fd->next) {
        const auto [n, len] = node_at(flash, fd->raw);
        if (!sound_header(n, len, JFFS2_NODETYPE_DIRENT, sizeof(jffs2_raw_dirent),
                          offsetof(jffs2_raw_dirent, node_crc)))
            abort();
        jffs2_raw_dirent rd;
        memcpy(&rd, n, sizeof(rd));
        // A name ends at its first zero byte, and is never empty for one.
        const u8 *name = n + sizeof(rd);
        const u32 namelen = (u32)strnlen(reinterpret_cast<const char *>(name), rd.nsize);
        if (rd.pino != f->inocache->ino || fd->version != rd.version || fd->ino != rd.ino || fd->type != rd.type
            || sizeof(rd) + rd.nsize > rd.totlen || rd.name_crc != jffs2_crc(name, rd.nsize)
            || (rd.nsize && !namelen) || memcmp(fd->name, name, namelen) || fd->name[namelen])
            abort();
    }
}

// A datum the verifier passed holds its node's header fields.
void check_datums(jffs2_mount_info *c, const std::vector<u8> &flash)
{
    for (list_head *p = c->dead_datum_list.next; p != &c->dead_datum_list; p = p->next) {
        auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
        if (xd->flags & XDATUM_INVALID)
            continue;
        const auto [n, len] = node_at(flash, xd->node);
        if (!sound_header(n, len, JFFS2_NODETYPE_XATTR, sizeof(jffs2_raw_xattr), offsetof(jffs2_raw_xattr, node_crc)))
            abort();
        jffs2_raw_xattr rx;
        memcpy(&rx, n, sizeof(rx));
        if (xd->xid != rx.xid || xd->version != rx.version || xd->xprefix != rx.xprefix
            || xd->name_len != rx.name_len || xd->value_len != rx.value_len || xd->data_crc != rx.data_crc
            || rx.totlen != PAD((u32)sizeof(rx) + rx.name_len + 1 + rx.value_len))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        if (jffs2_create_slab_caches() || jffs2_compressors_init())
            abort();
        ready = true;
    }
    if (size < 3)
        return 0;
    const u8 flags = data[0];
    const u32 room = SECTOR - NODE_OFS - JFFS2_SUMMARY_FRAME_SIZE;
    u32 len = std::min<u32>({get<u16>(data + 1), (u32)size - 3, room / 2});
    std::vector<u8> node(data + 3, data + 3 + len);
    if (flags & 2)
        refill_crcs(node.data(), len);

    std::vector<u8> records;
    u32 sum_num = 1;
    if (flags & 4) {
        const u8 *rest = data + 3 + len;
        size_t left = size - 3 - len;
        sum_num = left ? std::min<u32>(rest[0], MAX_RECORDS) : 0;
        if (left)
            records.assign(rest + 1, rest + std::min<size_t>(left, room - PAD(len) - 4));
    } else {
        records = record_for(node.data(), len);
    }

    ram_mtd_geometry g;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.point = flags & 1;
    ram_mtd flash(g);
    for (u32 b = 0; b < NBLOCKS; b++) {
        jffs2_node_header cm{JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
        jffs2_fill_hdr_crc(&cm);
        memcpy(&flash.data[b * SECTOR], &cm, sizeof(cm));
    }
    if (len)
        memcpy(&flash.data[NODE_OFS], node.data(), len);

    // The summary: its head, the records, the marker at the block's end.
    const u32 sumsize = PAD(JFFS2_SUMMARY_FRAME_SIZE + (u32)records.size());
    u8 *sum = &flash.data[SECTOR - sumsize];
    jffs2_raw_summary head{};
    head.magic = JFFS2_NODE_MAGIC;
    head.nodetype = JFFS2_NODETYPE_SUMMARY;
    head.totlen = sumsize;
    head.sum_num = sum_num;
    head.cln_mkr = 12;
    memset(sum, 0xff, sumsize);
    if (!records.empty())
        memcpy(sum + sizeof(head), records.data(), records.size());
    jffs2_sum_marker marker{SECTOR - sumsize, JFFS2_SUM_MAGIC};
    memcpy(sum + sumsize - sizeof(marker), &marker, sizeof(marker));
    if (!(flags & 8)) {
        head.hdr_crc = jffs2_crc(&head, 8);
        head.sum_crc = jffs2_crc(sum + sizeof(head), sumsize - sizeof(head));
        head.node_crc = jffs2_crc(&head, offsetof(jffs2_raw_summary, sum_crc));
    }
    memcpy(sum, &head, sizeof(head));

    jffs2_mount_info c{};
    std::vector<jffs2_inode_cache *> hash(16);
    c.mtd = &flash.mtd;
    c.sector_size = SECTOR;
    c.flash_size = SECTOR * NBLOCKS;
    c.cleanmarker_size = 12;
    c.flags = MOUNT_READ_ONLY;
    init_waitqueue_head(&c.inocache_wq);
    init_waitqueue_head(&c.erase_wait);
    mutex_init(&c.erase_free_sem);
    mutex_init(&c.alloc_sem);
    c.inocache_hashsize = (int)hash.size();
    c.inocache_list = hash.data();
    int r = jffs2_mount_build(&c);
    if (r != 0 && r != -EIO && r != -ENOMEM)
        abort();
    if (r)
        return 0;

    std::vector<u32> inos;
    for (jffs2_inode_cache *b : hash)
        for (jffs2_inode_cache *ic = b; ic; ic = ic->next)
            inos.push_back(ic->ino);
    if (std::find(inos.begin(), inos.end(), 1u) == inos.end())
        inos.push_back(1);
    for (u32 ino : inos) {
        jffs2_core_inode f{};
        mutex_init(&f.sem);
        f.fragtree = RB_ROOT;
        jffs2_raw_inode latest{};
        mutex_lock(&f.sem);
        r = jffs2_do_read_inode(&c, &f, ino, &latest);
        mutex_unlock(&f.sem);
        if (r != 0 && r != -EIO && r != -ENOENT && r != -ENAMETOOLONG && r != -ENOMEM)
            abort();
        if (!r) {
            check_inode(&c, flash.data, &f, latest);
            check_entries(flash.data, &f);
        }
        jffs2_inode_teardown(&c, &f);
        kfree(f.target);
    }
    // Only a read error leaves a datum unchecked; this flash gives none.
    if (!jffs2_xattr_verify_pending(&c))
        abort();
    check_datums(&c, flash.data);

    for (u32 i = 0; i < c.nr_blocks; i++)
        jffs2_accounting_check(&c, &c.blocks[i]);
    if (flash.writes || flash.erases)
        abort();
    jffs2_mends_free(&c);
    jffs2_inocache_free_all(&c);
    jffs2_all_refs_free(&c);
    jffs2_sum_free(&c);
    kvfree(c.blocks);
    jffs2_xattr_teardown(&c);
    return 0;
}
