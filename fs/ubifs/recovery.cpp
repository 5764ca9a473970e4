// Recovery after a power cut: only the unit being written at the cut may
// be damaged, and everything after it must still be erased.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/crc32.h>

// Brings the flash back to a consistent state after an unclean stop: it picks a valid master node
// from two copies, cuts torn ends off LEBs, corrects inode sizes that lag behind the data and
// re-creates the reserve LEB for garbage collection. Most repairs rebuild a LEB in memory and
// replace it with ubifs_change_leb. A read-only mount can't write, so the chosen master node, the
// unclean LEBs and the sizes are kept in memory. ubifs_master_write_deferred,
// ubifs_unclean_lebs_clean and ubifs_size_fixup with in_place set write them later.
static bool all_erased(const u8 *p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// The master node of LEB lnum (copied to *mst, null when none), its
// offset and whether a corrupted slot follows it. -EINVAL when the LEB is
// not a master LEB written in order.
static int master_leb_examine(ubifs_fs_info *c, int lnum, u8 *buf, u8 **mst, int *offs, bool *cor)
{
    // -EBADMSG still delivers the data; the checks below decide which nodes are good.
    int err = ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG)
        return err;
    int sz = c->master_node_aligned, p = 0;
    *mst = nullptr;
    *cor = false;
    // Steps over the slots that begin with the magic number, so p ends behind the last one. With
    // 2048-byte slots used at 0, 2048 and 4096, p becomes 6144.
    while (p + UBIFS_MST_NODE_SZ <= c->leb_size && get_unaligned_le32(buf + p) == UBIFS_MAGIC_WORD)
        p += sz;
    if (p) {
        p -= sz;
        int ret = ubifs_scan_one_node(c, buf + p, c->leb_size - p, lnum, p, 1);
        // The last slot may be torn, so the one before it is tried; two bad slots in a row can't
        // come from a single cut. With a torn slot at 4096, the node at 2048 is taken and p
        // returns to 4096.
        if (ret != SCANNED_A_NODE && p) {
            p -= sz;
            ret = ubifs_scan_one_node(c, buf + p, c->leb_size - p, lnum, p, 1);
            if (ret != SCANNED_A_NODE)
                return -EINVAL;
        }
        if (ret == SCANNED_A_NODE) {
            if (reinterpret_cast<const ubifs_ch *>(buf + p)->node_type != UBIFS_MST_NODE)
                return -EINVAL;
            *mst = buf + p;
            *offs = p;
            p += sz;
        }
    }
    // One slot behind the good node may be damaged and is reported through cor. Everything after
    // that slot must be erased.
    if (p < c->leb_size) {
        int n = c->leb_size - p < sz ? c->leb_size - p : sz;
        *cor = !all_erased(buf + p, n);
        p += sz;
    }
    if (p < c->leb_size && !all_erased(buf + p, c->leb_size - p))
        return -EINVAL;
    return 0;
}

// Writes the node to the start of both master LEBs, one after the other. The recovery flag is on
// flash only: a cut between the two writes leaves a flagged copy in the first LEB, which
// ubifs_master_recover then takes without comparing. The flags in memory are restored even on
// error.
static int master_write_recovered(ubifs_fs_info *c, ubifs_mst_node *mst)
{
    __le32 save = mst->flags;
    mst->flags |= cpu_to_le32(UBIFS_MST_RCVRY);
    ubifs_node_prepare_auth(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_HMAC_OFFS, 1);
    int err = ubifs_change_leb(c, UBIFS_MST_LNUM, mst, c->master_node_aligned);
    if (!err)
        err = ubifs_change_leb(c, UBIFS_MST_LNUM + 1, mst, c->master_node_aligned);
    mst->flags = save;
    return err;
}

// Chooses between the two copies by their offsets, knowing that the first LEB is written before
// the second. A combination that one cut can't explain leaves mst null and fails with -EINVAL.
int ubifs_master_recover(ubifs_fs_info *c)
{
    u8 *buf1 = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_KERNEL));
    u8 *buf2 = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_KERNEL));
    u8 *m1 = nullptr, *m2 = nullptr, *mst = nullptr;
    int o1 = 0, o2 = 0, err = -ENOMEM, z = c->master_node_aligned;
    bool c1 = false, c2 = false;
    if (!buf1 || !buf2)
        goto out_free;
    err = master_leb_examine(c, UBIFS_MST_LNUM, buf1, &m1, &o1, &c1);
    if (!err)
        err = master_leb_examine(c, UBIFS_MST_LNUM + 1, buf2, &m2, &o2, &c2);
    if (err)
        goto out_fail;
    // A flagged node at offset 0 comes from an earlier recovery that may have been cut before the
    // second LEB was written, so the second LEB doesn't matter.
    if (m1 && (le32_to_cpu(reinterpret_cast<ubifs_mst_node *>(m1)->flags) & UBIFS_MST_RCVRY) && o1 == 0 && !c1) {
        mst = m1;
    } else if (m1 && m2) {
        // Equal offsets mean both writes were done, so the nodes have to match. Otherwise the
        // first LEB may be one slot ahead, such as 4096 against 2048 with 2048-byte slots, or may
        // have started again at 0 because the second has no room for another slot.
        if (o1 == o2) {
            if (!ubifs_master_nodes_differ(m1, m2))
                mst = m1;
        } else if (o2 + z == o1) {
            // LEB 1 was written, the cut came before LEB 2.
            if (!c1)
                mst = m1;
        } else if (o1 == 0 && c->leb_size - o2 - z < z) {
            // LEB 2 was full; LEB 1 had been unmapped and written anew.
            if (!c1)
                mst = m1;
        }
    } else if (m1) {
        // The second LEB holds no node, which fits a cut after it was unmapped. The first must
        // then have just started again, with one clean node at offset 0.
        if (o1 == 0 && !c1)
            mst = m1;
    } else if (m2) {
        // The first LEB holds no node, which is expected just when both were full and it was being
        // restarted. With an 8192-byte LEB and 2048-byte slots, o2 must be 6144: 6144 + 4096 >
        // 8192, while 4096 + 4096 is not.
        if (o2 + 2 * z > c->leb_size)
            mst = m2;
    }
    if (!mst) {
        err = -EINVAL;
        goto out_fail;
    }
    ubifs_msg(c, "recovered master node from LEB %d", mst == m1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
    memcpy(c->master_node, mst, UBIFS_MST_NODE_SZ);
    c->master_offs = 0;
    // The copy gets z bytes rather than the bare node size, because master_write_recovered later
    // writes a full aligned slot from it.
    if (c->ro_mount) {
        // Written at the remount to read-write.
        c->rcvrd_mst_node = static_cast<ubifs_mst_node *>(kmalloc(z, GFP_KERNEL));
        if (!c->rcvrd_mst_node) {
            err = -ENOMEM;
            goto out_fail;
        }
        memcpy(c->rcvrd_mst_node, c->master_node, UBIFS_MST_NODE_SZ);
        c->master_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    } else {
        // Set before the write, so that a number assigned as last_sqnum + 1 equals the one the
        // node already had.
        c->last_sqnum = le64_to_cpu(c->master_node->ch.sqnum) - 1;
        err = master_write_recovered(c, c->master_node);
        if (err)
            goto out_fail;
    }
    kvfree(buf1);
    kvfree(buf2);
    return 0;
// m1 and m2 point into buf1 and buf2, so the dumps come before the buffers are freed.
out_fail:
    ubifs_err(c, "failed to recover master node");
    if (m1) {
        ubifs_err(c, "dumping first master node");
        ubifs_node_dump(c, m1);
    }
    if (m2) {
        ubifs_err(c, "dumping second master node");
        ubifs_node_dump(c, m2);
    }
out_free:
    kvfree(buf1);
    kvfree(buf2);
    return err;
}

// Does nothing when no recovered node is waiting. After a failed write the copy is kept, so the
// call can be repeated.
int ubifs_master_write_deferred(ubifs_fs_info *c)
{
    if (!c->rcvrd_mst_node)
        return 0;
    c->rcvrd_mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    c->master_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    int err = master_write_recovered(c, c->rcvrd_mst_node);
    if (!err) {
        kfree(c->rcvrd_mst_node);
        c->rcvrd_mst_node = nullptr;
    }
    return err;
}

// Bytes from offs (rounded up to the write unit) to the LEB end all erased:
// the damage lies in the last write.
static bool last_write_only(const ubifs_fs_info *c, const u8 *leb, int offs)
{
    // With 4096-byte write units, an offset of 4097 is rounded up to 8192, and the bytes up to
    // there may hold anything.
    long long from = ALIGN(static_cast<long long>(offs), c->max_write_size);
    if (from >= c->leb_size)
        return true;
    return all_erased(leb + from, static_cast<int>(c->leb_size - from));
}

static int first_non_ff(const u8 *p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return i;
    return -1;
}

// Scans from offs, keeps the good nodes and cuts off a damaged tail, provided one interrupted
// write explains the damage. The result describes the LEB as it is after the repair, even if the
// repair itself is postponed. jhead is -1 for a LEB outside the journal heads. Failure gives an
// ERR_PTR, with -EUCLEAN for damage that can't be repaired.
ubifs_scanned_leb *ubifs_leb_recover(ubifs_fs_info *c, int lnum, int offs, void *sbuf, int jhead)
{
    bool grouped = jhead != -1 && c->journal_heads && c->journal_heads[jhead].grouped;
    int start = offs;
    ubifs_scanned_leb *sleb = ubifs_scan_begin(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;
    u8 *leb = static_cast<u8 *>(sbuf);
    int len = c->leb_size - offs, ret = 0, err = 0;
    ubifs_assert(c, len >= 8);
    while (len >= 8) {
        ret = ubifs_scan_one_node(c, leb + offs, len, lnum, offs, 1);
        if (ret == SCANNED_A_NODE) {
            auto *ch = reinterpret_cast<ubifs_ch *>(leb + offs);
            int nlen = static_cast<int>(le32_to_cpu(ch->len));
            err = ubifs_scan_add_node(c, sleb, leb + offs, offs);
            if (err)
                goto error;
            offs += ALIGN(nlen, 8);
            len -= ALIGN(nlen, 8);
            continue;
        }
        // A positive result is the number of padding bytes to skip.
        if (ret > 0) {
            offs += ret;
            len -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_CORRUPT_NODE ||
            ret == SCANNED_A_BAD_PAD_NODE)
            break;
        ubifs_err(c, "unexpected return value %d", ret);
        err = -EINVAL;
        goto error;
    }

    // The + 1 lets the damaged unit itself be dirty when offs lies on a unit boundary. With
    // 2048-byte units and offs 4096, the check starts at 6144; without it, it would start at the
    // damage and fail.
    if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
        if (!last_write_only(c, leb, offs + 1))
            goto corrupted;
    } else if (ret == SCANNED_A_CORRUPT_NODE) {
        // At first just the header is taken as written. If there is data beyond its write unit,
        // the node was longer, and its own length is used once ubifs_node_check answers -EUCLEAN.
        if (!last_write_only(c, leb, offs + UBIFS_CH_SZ)) {
            if (ubifs_node_check(c, leb + offs, lnum, offs, 1, 0) != -EUCLEAN)
                goto corrupted;
            // A length that points outside the LEB cannot be a torn write.
            long long nlen = le32_to_cpu(reinterpret_cast<ubifs_ch *>(leb + offs)->len);
            // nlen is 64 bits wide, so the sum can't overflow whatever the damaged length field
            // holds.
            if (offs + nlen > c->leb_size || !last_write_only(c, leb, static_cast<int>(offs + nlen)))
                goto corrupted;
        }
    } else if (len > 0 && !all_erased(leb + offs, len)) {
        if (!last_write_only(c, leb, offs + 1)) {
            int bad = offs + first_non_ff(leb + offs, len);
            ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, bad);
            offs = bad;
            goto corrupted;
        }
    }

    {
        // Start of the I/O unit in which the damage begins; the mask needs min_io_size to be a
        // power of two.
        int unit = offs & ~(c->min_io_size - 1);
        // Nodes of a group take effect together. Those at the end still marked as inside a group
        // lack its last node, so they are dropped back to the previous complete group.
        if (grouped) {
            while (!list_empty(&sleb->nodes)) {
                auto *snod = list_last_entry(&sleb->nodes, ubifs_scanned_node, list);
                if (reinterpret_cast<ubifs_ch *>(snod->node)->group_type != UBIFS_IN_NODE_GROUP)
                    break;
                offs = snod->offs;
                list_del(&snod->list);
                kfree(snod);
                sleb->nodes_cnt--;
            }
        }
        // For the GC head, the whole I/O unit holding the damage is given up. With 2048-byte units
        // and damage at 5000, unit is 4096: a node at 4200 is dropped, then one at 3900 that
        // reaches into the unit, and the loop ends with offs at 3900.
        if (jhead == UBIFS_GC_HEAD) {
            while (offs > unit && !list_empty(&sleb->nodes)) {
                auto *snod = list_last_entry(&sleb->nodes, ubifs_scanned_node, list);
                offs = snod->offs;
                list_del(&snod->list);
                kfree(snod);
                sleb->nodes_cnt--;
            }
        }
    }
    ubifs_assert(c, !(offs & 7));
    {
        // Brings the buffer to the state the flash will have: good nodes, padding up to the I/O
        // unit, then erased bytes.
        int aligned = ALIGN(offs, c->min_io_size);
        ubifs_pad_gap(c, leb + offs, aligned - offs);
        memset(leb + aligned, 0xFF, c->leb_size - aligned);
        ubifs_scan_finish(c, sleb, lnum, aligned);
    }
    {
        // end is where the last kept node stops, or start if none was kept.
        int end = start;
        if (!list_empty(&sleb->nodes)) {
            auto *snod = list_last_entry(&sleb->nodes, ubifs_scanned_node, list);
            end = snod->offs + snod->len;
        }
        // Nothing may be written on a read-only mount, so the LEB and its good length are noted
        // for ubifs_unclean_lebs_clean.
        if (c->ro_mount && !c->remounting_rw) {
            auto *u = static_cast<ubifs_unclean_leb_record *>(kzalloc(sizeof(ubifs_unclean_leb_record), GFP_NOFS));
            if (!u) {
                err = -ENOMEM;
                goto error;
            }
            u->lnum = lnum;
            u->endpt = end;
            list_add_tail(&u->list, &c->unclean_leb_list);
        } else if (end == 0) {
            err = ubifs_unmap_leb(c, lnum);
            if (err)
                goto error;
        } else {
            int w = ALIGN(end, c->min_io_size);
            // The scan filled the buffer from start on, but ubifs_change_leb replaces the LEB from
            // its beginning. Without this read the part before start would be lost.
            if (start > 0) {
                err = ubifs_read_leb(c, lnum, leb, 0, start, 1);
                if (err)
                    goto error;
            }
            // An end of 5004 with 2048-byte units rounds to 5008 for the next node and 6144 for
            // the write, so 1136 bytes are padded.
            if (w - ALIGN(end, 8) > 0)
                ubifs_pad_gap(c, leb + ALIGN(end, 8), w - ALIGN(end, 8));
            err = ubifs_change_leb(c, lnum, leb, w);
            if (err)
                goto error;
        }
    }
    return sleb;

corrupted:
    ubifs_err(c, "corruption %d", ret);
    // Corrupt empty space can start at any byte; only an aligned offset can
    // hold a node header to dump.
    if (!(offs & 7))
        (void)ubifs_scan_one_node(c, leb + offs, c->leb_size - offs, lnum, offs, 0);
    ubifs_scan_report_corruption(c, lnum, offs, leb + offs);
    err = -EUCLEAN;
error:
    ubifs_err(c, "LEB %d scanning failed", lnum);
    ubifs_scan_free(sleb);
    return ERR_PTR<ubifs_scanned_leb>(err);
}

// Reads the sequence number of the commit start node at the given place. *sqnum is set on success
// alone, and the node must carry the current commit number, since one from another commit would
// spoil the comparison in ubifs_log_leb_recover.
static int log_cs_sqnum(ubifs_fs_info *c, int lnum, int offs, unsigned long long *sqnum)
{
    auto *cs = static_cast<ubifs_cs_node *>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    int err = -EINVAL;
    if (c->leb_size - offs < UBIFS_CS_NODE_SZ)
        goto out;
    err = ubifs_read_leb(c, lnum, cs, offs, UBIFS_CS_NODE_SZ, 0);
    if (err && err != -EBADMSG)
        goto out_free;
    err = -EINVAL;
    if (ubifs_scan_one_node(c, cs, UBIFS_CS_NODE_SZ, lnum, offs, 0) != SCANNED_A_NODE) {
        ubifs_err(c, "Not a valid node");
        goto out;
    }
    if (cs->ch.node_type != UBIFS_CS_NODE) {
        ubifs_err(c, "Not a CS node, type is %d", cs->ch.node_type);
        goto out;
    }
    if (le64_to_cpu(cs->cmt_no) != c->cmt_no) {
        ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu",
                  static_cast<unsigned long long>(le64_to_cpu(cs->cmt_no)), c->cmt_no);
        goto out;
    }
    *sqnum = le64_to_cpu(cs->ch.sqnum);
    kfree(cs);
    return 0;
out:
    ubifs_err(c, "failed to get CS sqnum");
out_free:
    kfree(cs);
    return err;
}

// Before repairing a log LEB, makes sure it is the last one written. If the next LEB was written
// after the commit started, damage here can't be a torn last write.
ubifs_scanned_leb *ubifs_log_leb_recover(ubifs_fs_info *c, int lnum, int offs, void *sbuf)
{
    // The log is a ring: after its last LEB comes the first. If the next LEB is the tail, it holds
    // the oldest part of the live log and isn't examined.
    int next = lnum >= c->log_last_lnum ? UBIFS_LOG_LNUM : lnum + 1;
    if (next != c->ltail_lnum) {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, next, 0, sbuf, 0);
        if (IS_ERR(sleb))
            return sleb;
        if (sleb->nodes_cnt) {
            auto *snod = list_first_entry(&sleb->nodes, ubifs_scanned_node, list);
            // The number is copied out before the scan result, which owns snod, is freed.
            unsigned long long first = snod->sqnum, cs_sqnum = c->cs_sqnum;
            ubifs_scan_free(sleb);
            if (!cs_sqnum) {
                int err = log_cs_sqnum(c, lnum, offs, &cs_sqnum);
                if (err)
                    return ERR_PTR<ubifs_scanned_leb>(err);
            }
            // With a commit start numbered 500, a first node numbered 520 is newer and rules out
            // recovery; 300 is a leftover from before and is harmless.
            if (first > cs_sqnum) {
                ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
                return ERR_PTR<ubifs_scanned_leb>(-EUCLEAN);
            }
        } else {
            ubifs_scan_free(sleb);
        }
    }
    return ubifs_leb_recover(c, lnum, offs, sbuf, -1);
}

// What is known of one inode's size: i_size from its inode node and d_size from the end of its
// data. A d_size above i_size means that data reached the flash but the inode update did not.
// exists is set once the inode node has been seen. pinned holds a reference to an inode corrected
// in memory, or is null.
struct ubifs_size_record {
    rb_node rb;
    u32 inum;
    long long i_size;
    long long d_size;
    unsigned int exists : 1;
    inode *pinned;
};

static ubifs_size_record *size_find(ubifs_fs_info *c, u32 inum)
{
    rb_node *p = c->size_tree.rb_node;
    while (p) {
        auto *e = rb_entry(p, ubifs_size_record, rb);
        if (inum < e->inum)
            p = p->rb_left;
        else if (inum > e->inum)
            p = p->rb_right;
        else
            return e;
    }
    return nullptr;
}

// Doesn't look for duplicates: an equal number would go to the right as a second record. The
// caller must have had no result from size_find.
static ubifs_size_record *size_add(ubifs_fs_info *c, u32 inum, long long i_size, long long d_size, int exists)
{
    rb_node **p = &c->size_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        p = inum < rb_entry(parent, ubifs_size_record, rb)->inum ? &parent->rb_left : &parent->rb_right;
    }
    auto *e = static_cast<ubifs_size_record *>(kzalloc(sizeof(ubifs_size_record), GFP_KERNEL));
    if (!e)
        return nullptr;
    e->inum = inum;
    e->i_size = i_size;
    e->d_size = d_size;
    e->exists = exists;
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &c->size_tree);
    return e;
}

// Applies one event to the inode's record. Events must come in the order they happened, because a
// deletion drops what was gathered and a truncation lowers it.
int ubifs_size_accumulate(ubifs_fs_info *c, const ubifs_key *key, int deletion, long long new_size)
{
    u32 inum = key_inum(key);
    ubifs_size_record *e = size_find(c, inum);
    switch (key_type(key)) {
    case UBIFS_INO_KEY:
        if (deletion) {
            if (e) {
                rb_erase(&e->rb, &c->size_tree);
                kfree(e);
            }
        } else if (e) {
            e->i_size = new_size;
            e->exists = 1;
        } else if (!size_add(c, inum, new_size, 0, 1)) {
            return -ENOMEM;
        }
        break;
    case UBIFS_DATA_KEY:
        // Data may arrive in any order of offsets, so the largest end wins. With no record yet,
        // exists stays 0 and ubifs_size_fixup looks the inode up itself.
        if (e) {
            if (new_size > e->d_size)
                e->d_size = new_size;
        } else if (!size_add(c, inum, 0, new_size, 0)) {
            return -ENOMEM;
        }
        break;
    // A truncation sets the value instead of raising it: data up to 12288 followed by a truncation
    // to 5000 leaves 5000. Without a record there is nothing to lower.
    case UBIFS_TRUN_KEY:
        if (e)
            e->d_size = new_size;
        break;
    default:
        break;
    }
    return 0;
}

// The inode node itself rewritten with the data's end as its size.
static int fix_size_in_place(ubifs_fs_info *c, ubifs_size_record *e)
{
    ubifs_key key;
    ino_key_init(&key, e->inum);
    auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    u8 *buf = nullptr;
    int lnum, offs, err = -ENOMEM;
    if (!ino)
        goto out;
    err = ubifs_tnc_read_leaf(c, &key, ino, &lnum, &offs);
    if (err)
        goto out;
    // The node in the index is already large enough; err is 0 here, so this counts as success.
    if (static_cast<long long>(le64_to_cpu(ino->size)) >= e->d_size)
        goto out;
    buf = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_KERNEL));
    err = -ENOMEM;
    if (!buf)
        goto out;
    err = ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        goto out;
    {
        auto *node = reinterpret_cast<ubifs_ino_node *>(buf + offs);
        int len = static_cast<int>(le32_to_cpu(node->ch.len));
        node->size = cpu_to_le64(e->d_size);
        // The checksum leaves out the first eight bytes, which hold the magic number and the
        // checksum itself. It has to be computed after the size is changed.
        node->ch.crc = cpu_to_le32(crc32_le(0xFFFFFFFF, buf + offs + 8, len - 8));
        // Trailing erased bytes are not written back, so the free end of the LEB stays usable. If
        // the last used byte is 5003 and the I/O unit 2048, 6144 bytes are written.
        int last = c->leb_size - 1;
        while (last >= 0 && buf[last] == 0xFF)
            last--;
        err = ubifs_change_leb(c, lnum, buf, ALIGN(last + 1, c->min_io_size));
    }
out:
    if (err)
        ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", static_cast<unsigned long>(e->inum),
                   e->i_size, e->d_size, err);
    kvfree(buf);
    kfree(ino);
    return err;
}

// Goes through the records in inode order. With in_place it corrects the flash and frees each
// record; without it, sizes are corrected in cached inodes and the records of existing inodes stay
// for a later in-place call. An error stops the walk and leaves the remaining records in the tree.
int ubifs_size_fixup(ubifs_fs_info *c, int in_place)
{
    ubifs_assert(c, !(c->ro_mount && in_place));
    rb_node *this_node = rb_first(&c->size_tree);
    auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    if (!ino)
        return -ENOMEM;
    int err = 0;
    while (this_node) {
        auto *e = rb_entry(this_node, ubifs_size_record, rb);
        // Fetched first, because the record may be erased and freed below.
        this_node = rb_next(this_node);
        if (!e->exists) {
            ubifs_key key;
            ino_key_init(&key, e->inum);
            err = ubifs_tnc_read_leaf(c, &key, ino, nullptr, nullptr);
            if (err == -ENOENT) {
                // Data without an inode: nothing can reach it.
                err = ubifs_tnc_delete_inode(c, e->inum);
                if (err)
                    break;
                rb_erase(&e->rb, &c->size_tree);
                kfree(e);
                continue;
            }
            if (err)
                break;
            e->exists = 1;
            e->i_size = static_cast<long long>(le64_to_cpu(ino->size));
        }
        if (e->i_size < e->d_size) {
            if (!in_place) {
                // A read-only mount keeps the right size in a pinned
                // inode until the read-write remount fixes it in place.
                ubifs_assert(c, !e->pinned);
                inode *i = ubifs_inode_get(c->vfs_sb, e->inum);
                if (IS_ERR(i)) {
                    err = static_cast<int>(PTR_ERR(i));
                    break;
                }
                // The inode in memory is already large enough, so the reference is given back; the
                // record itself stays.
                if (i->i_size >= e->d_size) {
                    iput(i);
                    continue;
                }
                i->i_size = e->d_size;
                // Both UBIFS copies of the size follow i_size, so the inode doesn't look as if its
                // size still had to be written.
                ubifs_inode(i)->ui_size = ubifs_inode(i)->synced_i_size = e->d_size;
                e->pinned = i;
                continue;
            }
            err = fix_size_in_place(c, e);
            if (err)
                break;
        }
        if (!in_place)
            continue;
        // The reference is dropped after the flash has the right size, so an inode read again
        // later gets it too.
        if (e->pinned)
            iput(e->pinned);
        rb_erase(&e->rb, &c->size_tree);
        kfree(e);
    }
    kfree(ino);
    return err;
}

// Discards the remaining records and gives back the references to pinned inodes.
void ubifs_size_tree_free(ubifs_fs_info *c)
{
    rb_node *n = rb_first_postorder(&c->size_tree);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        auto *e = rb_entry(n, ubifs_size_record, rb);
        if (e->pinned)
            iput(e->pinned);
        kfree(e);
        n = next;
    }
    c->size_tree = RB_ROOT;
}

// Everything after a head must be erased; a torn last write is cut off by
// rewriting the LEB up to the head.
static int head_recover(ubifs_fs_info *c, int lnum, int offs, u8 *sbuf)
{
    // One write unit behind the head is inspected, or less at the end of the LEB; a head at the
    // very end has nothing behind it.
    int len = c->max_write_size;
    if (offs + len > c->leb_size)
        len = c->leb_size - offs;
    if (!len)
        return 0;
    int err = ubifs_read_leb(c, lnum, sbuf, offs, len, 1);
    // A read error here isn't returned: it is treated like leftover data and leads to the rewrite
    // below.
    if (!err && all_erased(sbuf, len))
        return 0;
    if (offs == 0)
        return ubifs_unmap_leb(c, lnum);
    // The first read put the tail into sbuf, so the good part in front of the head is loaded over
    // it before the LEB is replaced.
    err = ubifs_read_leb(c, lnum, sbuf, 0, offs, 1);
    if (err)
        return err;
    return ubifs_change_leb(c, lnum, sbuf, offs);
}

// Cleans behind ihead, then behind nhead. sbuf is used for both and must hold everything in front
// of either head.
int ubifs_heads_recover(ubifs_fs_info *c, void *sbuf)
{
    ubifs_assert(c, !c->ro_mount || c->remounting_rw);
    int err = head_recover(c, c->ihead_lnum, c->ihead_offs, static_cast<u8 *>(sbuf));
    if (err)
        return err;
    return head_recover(c, c->nhead_lnum, c->nhead_offs, static_cast<u8 *>(sbuf));
}

// At the remount to read-write: the LEB fixes a read-only recovery left.
int ubifs_unclean_lebs_clean(ubifs_fs_info *c, void *sbuf)
{
    u8 *buf = static_cast<u8 *>(sbuf);
    while (!list_empty(&c->unclean_leb_list)) {
        auto *u = list_first_entry(&c->unclean_leb_list, ubifs_unclean_leb_record, list);
        int lnum = u->lnum, len = u->endpt, err;
        if (len == 0) {
            err = ubifs_unmap_leb(c, lnum);
            if (err)
                return err;
        } else {
            // -EBADMSG is accepted because each node is checked on its own before anything is
            // written back.
            err = ubifs_read_leb(c, lnum, buf, 0, len, 0);
            if (err && err != -EBADMSG)
                return err;
            int offs = 0;
            bool quiet = true;
            while (offs < len) {
                int ret = ubifs_scan_one_node(c, buf + offs, len - offs, lnum, offs, quiet);
                if (ret == SCANNED_A_NODE) {
                    offs += ALIGN(static_cast<int>(le32_to_cpu(reinterpret_cast<ubifs_ch *>(buf + offs)->len)), 8);
                    continue;
                }
                if (ret > 0) {
                    offs += ret;
                    continue;
                }
                // len is where the last good node ended when the LEB was recorded, so a gap in
                // front of it means the LEB isn't as it was.
                if (ret == SCANNED_EMPTY_SPACE) {
                    ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
                    return -EUCLEAN;
                }
                if (quiet) {
                    // Once more with the messages.
                    quiet = false;
                    continue;
                }
                ubifs_scan_report_corruption(c, lnum, offs, buf + offs);
                return -EUCLEAN;
            }
            // A length of 5004 with 2048-byte units gives end8 = 5008 and w = 6144, and the 1136
            // bytes between them are padded.
            int end8 = ALIGN(len, 8), w = ALIGN(len, c->min_io_size);
            ubifs_pad_gap(c, buf + end8, w - end8);
            err = ubifs_change_leb(c, lnum, buf, w);
            if (err)
                return err;
        }
        // A record goes away after its LEB is fixed. If a step fails, it and those behind it stay
        // listed for another call.
        list_del(&u->list);
        kfree(u);
    }
    return 0;
}

// The reserve comes from an empty LEB taken as for the index.
static int recovery_gc_empty_leb(ubifs_fs_info *c)
{
    int lnum = ubifs_pick_idx_leb(c);
    if (lnum < 0) {
        ubifs_err(c, "could not find an empty LEB");
        ubifs_dump_all_leb_props(c);
        ubifs_dump_budget_info(c, &c->bi);
        return lnum;
    }
    // Free and dirty space stay as they are; the index flag is taken off, since the LEB becomes
    // the reserve and not part of the index.
    int err = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
    if (err)
        return err;
    c->gc_lnum = lnum;
    return ubifs_commit_run(c);
}

// After an unclean stop the reserve LEB may hold nodes: re-create it by
// collecting a LEB whose live nodes fit behind the GC head.
int ubifs_recovery_gc_commit(ubifs_fs_info *c)
{
    ubifs_write_buffer *wbuf = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
    c->gc_lnum = -1;
    // Without a GC head, or with a full one, there is no place to move live nodes to.
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
        return recovery_gc_empty_leb(c);

    ubifs_leb_props lp;
    // Asking for at least wbuf->offs reclaimable bytes makes the live rest fit behind the head.
    // With a 131072-byte LEB and the head at 40960, at most 90112 bytes are live, exactly the room
    // left.
    int err = ubifs_pick_dirty_leb(c, &lp, wbuf->offs, 2);
    if (err == -ENOSPC)
        return recovery_gc_empty_leb(c);
    if (err)
        return err;
    ubifs_assert(c, !(lp.flags & LPROPS_INDEX));
    ubifs_assert(c, lp.free + lp.dirty >= wbuf->offs);

    // The commit comes first, so the recovered state is in the index before garbage collection
    // moves any nodes.
    err = ubifs_commit_run(c);
    if (err)
        return err;
    mutex_lock(&wbuf->io_mutex);
    err = ubifs_gc_leb(c, &lp);
    if (err >= 0) {
        // The moved nodes must be on flash before the LEB they came from is unmapped at the end;
        // otherwise a cut could lose both copies.
        int err1 = ubifs_wbuf_flush(wbuf);
        if (err1)
            err = err1;
    }
    mutex_unlock(&wbuf->io_mutex);
    if (err < 0) {
        ubifs_err(c, "GC failed, error %d", err);
        return err == -EAGAIN ? -EINVAL : err;
    }
    // The collected LEB became the reserve.
    ubifs_assert(c, err == 2);
    // Tested again because a failed assertion returns in the report and read-only modes.
    if (err != 2)
        return -EINVAL;
    return ubifs_unmap_leb(c, c->gc_lnum);
}
