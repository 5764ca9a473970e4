// Nodes written by hand into a flash image, in the host's byte order, for
// the scan tests and fuzz targets.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "../seam/host_names.h"
#include "../../../fs/jffs2/jffs2_fs.h"

namespace jffs2_img {

// Writes JFFS2 nodes with valid checksums into a byte image at a given offset. Each function
// returns the node's length rounded up to 4 bytes, so a caller can add it to the offset to find
// the place for the next node. The image must already be large enough, as nothing here grows it.
inline u32 put_cleanmarker(std::vector<u8> &img, u32 ofs, u32 totlen = 12)
{
    jffs2_node_header h{JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, totlen, 0};
    jffs2_fill_hdr_crc(&h);
    memcpy(&img[ofs], &h, sizeof(h));
    return PAD(totlen);
}

// Only the header is written, whatever totlen says; the bytes after it keep what the image held.
inline u32 put_header(std::vector<u8> &img, u32 ofs, u16 type, u32 totlen)
{
    jffs2_node_header h{JFFS2_NODE_MAGIC, type, totlen, 0};
    jffs2_fill_hdr_crc(&h);
    memcpy(&img[ofs], &h, sizeof(h));
    return PAD(totlen);
}

inline u32 put_inode(std::vector<u8> &img, u32 ofs, u32 ino, u32 version, const std::string &data, u32 offset = 0,
                     u32 mode = 0100644)
{
    // The vector starts zeroed, so fields not set below are 0 when the checksums are computed.
    std::vector<u8> n(sizeof(jffs2_raw_inode) + data.size());
    auto *ri = reinterpret_cast<jffs2_raw_inode *>(n.data());
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = (u32)n.size();
    ri->ino = ino;
    ri->version = version;
    ri->mode = mode;
    // The file ends where this data ends: offset 4096 with 10 bytes gives a size of 4106.
    ri->isize = offset + (u32)data.size();
    ri->offset = offset;
    ri->csize = ri->dsize = (u32)data.size();
    memcpy(ri->data, data.data(), data.size());
    // Checksums come last, since they cover the fields and the data filled in above.
    jffs2_fill_inode_crcs(ri, ri->data);
    memcpy(&img[ofs], n.data(), n.size());
    return PAD(ri->totlen);
}

inline u32 put_dirent(std::vector<u8> &img, u32 ofs, u32 pino, u32 ino, const std::string &name, u32 version,
                      u8 type = 8)
{
    std::vector<u8> n(sizeof(jffs2_raw_dirent) + name.size());
    auto *rd = reinterpret_cast<jffs2_raw_dirent *>(n.data());
    rd->magic = JFFS2_NODE_MAGIC;
    rd->nodetype = JFFS2_NODETYPE_DIRENT;
    rd->totlen = (u32)n.size();
    rd->pino = pino;
    rd->version = version;
    rd->ino = ino;
    // The length field is one byte, so a name can have at most 255 characters.
    rd->nsize = (u8)name.size();
    rd->type = type;
    memcpy(rd->name, name.data(), name.size());
    jffs2_fill_dirent_crcs(rd, rd->name);
    memcpy(&img[ofs], n.data(), n.size());
    return PAD(rd->totlen);
}

} // namespace jffs2_img
