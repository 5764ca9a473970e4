// Recovery after a power cut: only the unit being written at the cut may
// be damaged, and everything after it must still be erased.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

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
    int err = ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG)
        return err;
    int sz = c->master_node_aligned, p = 0;
    *mst = nullptr;
    *cor = false;
    while (p + UBIFS_MST_NODE_SZ <= c->leb_size && get_unaligned_le32(buf + p) == UBIFS_MAGIC_WORD)
        p += sz;
    if (p) {
        p -= sz;
        int ret = ubifs_scan_one_node(c, buf + p, c->leb_size - p, lnum, p, 1);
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
    if (p < c->leb_size) {
        int n = c->leb_size - p < sz ? c->leb_size - p : sz;
        *cor = !all_erased(buf + p, n);
        p += sz;
    }
    if (p < c->leb_size && !all_erased(buf + p, c->leb_size - p))
        return -EINVAL;
    return 0;
}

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
    if (m1 && (le32_to_cpu(reinterpret_cast<ubifs_mst_node *>(m1)->flags) & UBIFS_MST_RCVRY) && o1 == 0 && !c1) {
        mst = m1;
    } else if (m1 && m2) {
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
        if (o1 == 0 && !c1)
            mst = m1;
    } else if (m2) {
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
        c->last_sqnum = le64_to_cpu(c->master_node->ch.sqnum) - 1;
        err = master_write_recovered(c, c->master_node);
        if (err)
            goto out_fail;
    }
    kvfree(buf1);
    kvfree(buf2);
    return 0;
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
