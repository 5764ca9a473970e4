// Reading file data: one data node checked and decompressed, and a range
// of a file assembled from its fragment tree, holes and gaps as zeros.
#include "nodelist.h"
#include "compr.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// Copies the window of len bytes at ofs, counted within the node's decoded data. The header is
// read and checked first, as the sizes and the compression type used below come from it.
int jffs2_dnode_read(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fd, u8 *buf, int ofs, int len)
{
    auto *ri = static_cast<jffs2_raw_inode *>(kmalloc(sizeof(jffs2_raw_inode), GFP_KERNEL));
    if (!ri)
        return -ENOMEM;
    u32 at = ref_offset(fd->raw);
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, at, sizeof(*ri), &readlen, reinterpret_cast<u8 *>(ri));
    if (ret) {
        jffs2_msg(KERN_WARNING, "Error reading node from 0x%08x: %d\n", at, ret);
        kfree(ri);
        return ret;
    }
    if (readlen != sizeof(*ri)) {
        jffs2_msg(KERN_WARNING, "Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", at, sizeof(*ri),
                  readlen);
        kfree(ri);
        return -EIO;
    }
    u32 crc = jffs2_crc(ri, 60);
    if (crc != ri->node_crc) {
        jffs2_msg(KERN_WARNING, "Node CRC %08x != calculated CRC %08x for node at %08x\n", ri->node_crc, crc, at);
        kfree(ri);
        return -EIO;
    }
    // Answered before the window check: a hole in the old form has dsize 0 and would be refused
    // there.
    if (ri->compr == JFFS2_COMPR_ZERO) {
        memset(buf, 0, len);
        kfree(ri);
        return 0;
    }
    // The caller's window must lie inside what the node decodes to.
    if (ofs < 0 || len < 0 || (u32)ofs > ri->dsize || (u32)len > ri->dsize - (u32)ofs) {
        kfree(ri);
        return -EIO;
    }
    u8 *readbuf;
    u8 *decomprbuf = nullptr;
    // A whole uncompressed node is read straight into buf; len equal to dsize forces ofs to be 0.
    // Otherwise the stored bytes go to readbuf. A partial request for a compressed node needs a
    // second buffer: for 100 bytes at 500 of a 4096-byte node, all 4096 are decoded and bytes 500
    // to 599 copied out.
    if (ri->compr == JFFS2_COMPR_NONE && (u32)len == ri->dsize) {
        readbuf = buf;
        if (ri->csize != ri->dsize) {
            kfree(ri);
            return -EIO;
        }
    } else {
        readbuf = static_cast<u8 *>(kmalloc(ri->csize ? ri->csize : 1, GFP_KERNEL));
        if (!readbuf) {
            kfree(ri);
            return -ENOMEM;
        }
        if (ri->compr != JFFS2_COMPR_NONE) {
            if ((u32)len < ri->dsize) {
                decomprbuf = static_cast<u8 *>(kmalloc(ri->dsize ? ri->dsize : 1, GFP_KERNEL));
                if (!decomprbuf) {
                    ret = -ENOMEM;
                    goto out_readbuf;
                }
            } else {
                decomprbuf = buf;
            }
        } else {
            decomprbuf = readbuf;
            if (ri->csize != ri->dsize) {
                ret = -EIO;
                goto out_readbuf;
            }
        }
    }
    ret = jffs2_flash_read(c, at + sizeof(*ri), ri->csize, &readlen, readbuf);
    if (!ret && readlen != ri->csize)
        ret = -EIO;
    if (ret)
        goto out_decomprbuf;
    // The data CRC covers the bytes as stored, so it is checked before they reach the
    // decompressor.
    crc = jffs2_crc(readbuf, ri->csize);
    if (crc != ri->data_crc) {
        jffs2_msg(KERN_WARNING, "Data CRC %08x != calculated CRC %08x for node at %08x\n", ri->data_crc, crc, at);
        ret = -EIO;
        goto out_decomprbuf;
    }
    if (ri->compr != JFFS2_COMPR_NONE) {
        ret = jffs2_decompress(c, f, (u16)(ri->compr | (ri->usercompr << 8)), readbuf, decomprbuf, ri->csize,
                               ri->dsize);
        if (ret) {
            jffs2_msg(KERN_WARNING, "Error: jffs2_decompress returned %d\n", ret);
            goto out_decomprbuf;
        }
    }
    if ((u32)len < ri->dsize)
        memcpy(buf, decomprbuf + ofs, len);
out_decomprbuf:
    // decomprbuf may be the caller's buffer or an alias of readbuf, and freeing it then would hit
    // foreign memory or free twice. On the direct path it is null, which kfree ignores.
    if (decomprbuf != buf && decomprbuf != readbuf)
        kfree(decomprbuf);
out_readbuf:
    if (readbuf != buf)
        kfree(readbuf);
    kfree(ri);
    return ret;
}

// If a node cannot be read, its piece of buf is zeroed and the error returned at once; the part of
// buf behind that piece is not written.
int jffs2_inode_range_read(jffs2_mount_info *c, jffs2_core_inode *f, u8 *buf, u32 offset, u32 len)
{
    u32 end = offset + len;
    jffs2_node_frag *frag = jffs2_fragtree_lookup(&f->fragtree, offset);
    if (!frag)
        frag = frag_first(&f->fragtree);
    while (offset < end) {
        while (frag && frag->ofs + frag->size <= offset)
            frag = frag_next(frag);
        if (!frag || frag->ofs > offset) {
            // Before the first fragment, in a gap or past the tree.
            u32 holeend = frag && frag->ofs < end ? frag->ofs : end;
            memset(buf, 0, holeend - offset);
            buf += holeend - offset;
            offset = holeend;
            continue;
        }
        u32 fragofs = offset - frag->ofs;
        u32 readlen = frag->size - fragofs;
        if (readlen > end - offset)
            readlen = end - offset;
        if (!frag->node) {
            memset(buf, 0, readlen);
        } else {
            // The position is relative to the node, not the fragment, because a split or cut
            // fragment starts inside its node. For a node at 0 with a fragment at 1500, file
            // offset 1600 is byte 1600 of the node but byte 100 of the fragment.
            int ret = jffs2_dnode_read(c, f, frag->node, buf, (int)(offset - frag->node->ofs), (int)readlen);
            if (ret) {
                memset(buf, 0, readlen);
                return ret;
            }
        }
        buf += readlen;
        offset += readlen;
        frag = frag_next(frag);
    }
    return 0;
}
