// Flash access of JFFS2: the space-accounting sanity check that every
// list move runs, reads that see buffered data, and writes.
#include "nodelist.h"
#include "summary.h"
#include <morvu/mtd/mtd.h>
#include <morvu/string.h>
#include <morvu/errno.h>

void jffs2_accounting_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size
                   != c->sector_size) {
        JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
                    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
                    c->sector_size);
        BUG();
    }
    if (c->free_size + c->dirty_size + c->used_size + c->erasing_size + c->bad_size + c->wasted_size
            + c->unchecked_size
        != c->flash_size) {
        JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + unchecked "
                    "%#08x != total %#08x.\n",
                    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
                    c->unchecked_size, c->flash_size);
        BUG();
    }
}

int jffs2_flash_read(jffs2_mount_info *c, loff_t ofs, size_t len, size_t *retlen, u8 *buf)
{
    if (!c->wbuf_pagesize)
        return mtd_read(c->mtd, ofs, len, retlen, buf);

    down_read(&c->wbuf_sem);
    int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
    if (ret == -EBADMSG && *retlen == len) {
        // The node CRCs judge the data.
        printk(KERN_WARNING "jffs2: mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len,
               (unsigned long long)ofs);
        ret = 0;
    } else if (ret == -EUCLEAN && *retlen == len) {
        ret = 0;
    }
    if (c->wbuf_len && (u64)ofs / c->sector_size == c->wbuf_ofs / c->sector_size) {
        if ((u64)ofs >= c->wbuf_ofs) {
            u64 p = (u64)ofs - c->wbuf_ofs;
            if (p <= c->wbuf_len)
                memcpy(buf, c->wbuf + p, min<u64>(c->wbuf_len - p, len));
        } else {
            u64 q = c->wbuf_ofs - (u64)ofs;
            if (q <= len)
                memcpy(buf + q, c->wbuf, min<u64>(len - q, c->wbuf_len));
        }
    }
    up_read(&c->wbuf_sem);
    return ret;
}

int jffs2_direct_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
    // Without a write buffer the summary learns of the node here.
    if (!c->wbuf_pagesize && c->summary) {
        int ret = jffs2_sum_add_kvec(c, vecs, count, (u32)to);
        if (ret)
            return ret;
    }
    return mtd_writev(c->mtd, vecs, count, to, retlen);
}

int jffs2_flash_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen,
                       u32 ino)
{
    (void)ino;
    // Only media written in whole pages keep a write buffer, and those are
    // mounted read-only until it exists.
    if (c->wbuf_pagesize)
        return -EROFS;
    return jffs2_direct_writev(c, vecs, count, to, retlen);
}
