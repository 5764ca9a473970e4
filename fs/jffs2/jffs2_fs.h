// JFFS2 records as they lie on flash. Every field is in the host's byte
// order (big-endian on the router), so images are tied to the byte order
// of the machine that wrote them; nothing here is ever swapped.
#pragma once
#include <morvu/types.h>
#include <morvu/crc32.h>
#include <morvu/kernel.h>

constexpr u16 JFFS2_NODE_MAGIC = 0x1985;
constexpr u16 JFFS2_OLD_MAGIC = 0x1984;
constexpr u16 JFFS2_EMPTY_BITMASK = 0xffff;
constexpr u16 JFFS2_DIRTY_BITMASK = 0x0000;
// The magic as it reads on an image written in the other byte order.
constexpr u16 JFFS2_MAGIC_BACKWARDS = 0x8519;

constexpr u16 JFFS2_COMPAT_MASK = 0xc000;
constexpr u16 JFFS2_NODE_ACCURATE_BIT = 0x2000;
constexpr u16 JFFS2_FEATURE_INCOMPAT = 0xc000;
constexpr u16 JFFS2_FEATURE_ROCOMPAT = 0x8000;
constexpr u16 JFFS2_FEATURE_RWCOMPAT_COPY = 0x4000;
constexpr u16 JFFS2_FEATURE_RWCOMPAT_DELETE = 0x0000;

constexpr u16 JFFS2_NODETYPE_DIRENT = JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE_BIT | 1;
constexpr u16 JFFS2_NODETYPE_INODE = JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE_BIT | 2;
constexpr u16 JFFS2_NODETYPE_CLEANMARKER = JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE_BIT | 3;
constexpr u16 JFFS2_NODETYPE_PADDING = JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE_BIT | 4;
constexpr u16 JFFS2_NODETYPE_SUMMARY = JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE_BIT | 6;
constexpr u16 JFFS2_NODETYPE_XATTR = JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE_BIT | 8;
constexpr u16 JFFS2_NODETYPE_XREF = JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE_BIT | 9;

constexpr u8 JFFS2_COMPR_NONE = 0x00;
constexpr u8 JFFS2_COMPR_ZERO = 0x01;
constexpr u8 JFFS2_COMPR_RTIME = 0x02;
constexpr u8 JFFS2_COMPR_LZMA = 0x08;

// First four bytes of a block that ends the image.
constexpr u32 JFFS2_EOF_MARKER = 0xdeadc0de;
constexpr u32 JFFS2_SUM_MAGIC = 0x02851885;

constexpr u32 JFFS2_MAX_NAME_LEN = 254;
constexpr u32 JFFS2_MIN_DATA_LEN = 128;

inline constexpr u32 PAD(u32 x) { return (x + 3) & ~3u; }

struct jffs2_node_header {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
};

struct jffs2_raw_dirent {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
    u32 pino;
    u32 version;
    u32 ino;
    u32 mctime;
    u8 nsize;
    u8 type;
    u8 unused[2];
    u32 node_crc;
    u32 name_crc;
    u8 name[];
};

struct jffs2_raw_inode {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
    u32 ino;
    u32 version;
    u32 mode;
    u16 uid;
    u16 gid;
    u32 isize;
    u32 atime;
    u32 mtime;
    u32 ctime;
    u32 offset;
    u32 csize;
    u32 dsize;
    u8 compr;
    u8 usercompr;
    u16 flags;
    u32 data_crc;
    u32 node_crc;
    u8 data[];
};

struct jffs2_raw_xattr {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
    u32 xid;
    u32 version;
    u8 xprefix;
    u8 name_len;
    u16 value_len;
    u32 data_crc;
    u32 node_crc;
    u8 data[];
};

struct jffs2_raw_xref {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
    u32 ino;
    u32 xid;
    u32 xseqno;
    u32 node_crc;
};

struct jffs2_raw_summary {
    u16 magic;
    u16 nodetype;
    u32 totlen;
    u32 hdr_crc;
    u32 sum_num;
    u32 cln_mkr;
    u32 padded;
    u32 sum_crc;
    u32 node_crc;
    u8 sum[];
};

// Summary records are packed: they follow each other without alignment.
struct [[gnu::packed]] jffs2_sum_inode_flash {
    u16 nodetype;
    u32 inode;
    u32 version;
    u32 offset;
    u32 totlen;
};

struct [[gnu::packed]] jffs2_sum_dirent_flash {
    u16 nodetype;
    u32 totlen;
    u32 offset;
    u32 pino;
    u32 version;
    u32 ino;
    u8 nsize;
    u8 type;
    u8 name[];
};

struct [[gnu::packed]] jffs2_sum_xattr_flash {
    u16 nodetype;
    u32 xid;
    u32 version;
    u32 offset;
    u32 totlen;
};

struct [[gnu::packed]] jffs2_sum_xref_flash {
    u16 nodetype;
    u32 offset;
};

struct jffs2_sum_marker {
    u32 offset;
    u32 magic;
};

static_assert(sizeof(jffs2_node_header) == 12);
static_assert(sizeof(jffs2_raw_inode) == 68);
static_assert(offsetof(jffs2_raw_inode, compr) == 56 && offsetof(jffs2_raw_inode, data_crc) == 60);
static_assert(sizeof(jffs2_raw_dirent) == 40);
static_assert(offsetof(jffs2_raw_dirent, nsize) == 28 && offsetof(jffs2_raw_dirent, node_crc) == 32);
static_assert(sizeof(jffs2_raw_summary) == 32);
static_assert(sizeof(jffs2_sum_inode_flash) == 18);
static_assert(sizeof(jffs2_sum_dirent_flash) == 24);
static_assert(sizeof(jffs2_sum_xattr_flash) == 18);
static_assert(sizeof(jffs2_sum_xref_flash) == 6);
static_assert(sizeof(jffs2_raw_xattr) == 32);
static_assert(sizeof(jffs2_raw_xref) == 28);
static_assert(sizeof(jffs2_sum_marker) == 8);

// Every CRC of the format: reflected CRC-32, register preset 0, no final
// inversion.
inline u32 jffs2_crc(const void *p, size_t len)
{
    return crc32_le(0, static_cast<const u8 *>(p), len);
}

// The header CRC is taken with the accurate bit set whatever the stored
// type, so a node obsoleted in place by clearing the bit still checks.
inline u32 jffs2_hdr_crc(const jffs2_node_header *h)
{
    jffs2_node_header t = *h;
    t.nodetype |= JFFS2_NODE_ACCURATE_BIT;
    return jffs2_crc(&t, sizeof(t) - 4);
}

// Builders: fill in the CRC fields of a node whose other fields are set.
inline void jffs2_fill_hdr_crc(jffs2_node_header *h)
{
    h->hdr_crc = jffs2_crc(h, sizeof(*h) - 4);
}

inline void jffs2_fill_inode_crcs(jffs2_raw_inode *ri, const void *data)
{
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
    ri->data_crc = ri->csize && data ? jffs2_crc(data, ri->csize) : 0;
    ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
}

inline void jffs2_fill_dirent_crcs(jffs2_raw_dirent *rd, const void *name)
{
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(rd));
    rd->node_crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
    rd->name_crc = jffs2_crc(name, rd->nsize);
}

// A device node's data: 2 bytes when major and minor both fit a byte,
// else the 4-byte form. Returns the length used of out (4 bytes of room).
inline unsigned jffs2_encode_dev(u8 *out, u32 major, u32 minor)
{
    if (major < 256 && minor < 256) {
        u16 v = (u16)((major << 8) | minor);
        __builtin_memcpy(out, &v, 2);
        return 2;
    }
    u32 v = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    __builtin_memcpy(out, &v, 4);
    return 4;
}

// False for a length that is neither form.
[[nodiscard]] inline bool jffs2_decode_dev(const u8 *data, u32 len, u32 *major, u32 *minor)
{
    if (len == 2) {
        u16 v;
        __builtin_memcpy(&v, data, 2);
        *major = v >> 8;
        *minor = v & 0xff;
        return true;
    }
    if (len == 4) {
        u32 v;
        __builtin_memcpy(&v, data, 4);
        *major = (v & 0xfff00) >> 8;
        *minor = (v & 0xff) | ((v >> 12) & 0xfff00);
        return true;
    }
    return false;
}
