// The bytes UBIFS keeps on a UBI volume: the common node header, every node
// type, the key slots and the constants of the format. Every multi-byte
// field is little-endian and is read and written through the le accessors.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/byteorder.h>

// Fixes the layout that code and flash must agree on. Each node struct starts with the common
// header ubifs_ch, whose node_type says which struct the bytes are and whose len tells how far
// they reach. Variable parts are flexible arrays, so sizeof gives the fixed part alone and the
// maximum sizes are built from it. The static assertions pin sizes and offsets: a field that moves
// breaks the build instead of the volumes already written.
constexpr u32 UBIFS_MAGIC_WORD = 0x06101831;
constexpr u8 UBIFS_FILL_BYTE = 0xCE;

constexpr int UBIFS_FORMAT_VERSION = 5;
constexpr int UBIFS_RO_COMPAT_VERSION = 0;
constexpr int UBIFS_MIN_FORMAT_VERSION = 3;

constexpr int UBIFS_MIN_LEB_SZ = 15360;
// The sum of the smallest areas: 1 superblock, 2 master, 2 log, 2 LPT, 1 orphan and 9 main LEBs
// make 17.
constexpr int UBIFS_MIN_LEB_CNT = 17;
constexpr int UBIFS_SB_LNUM = 0;
constexpr int UBIFS_MST_LNUM = 1;
// LEB 0 is the superblock and LEBs 1 and 2 hold the master node, so the log starts at 3.
constexpr int UBIFS_LOG_LNUM = 3;
constexpr int UBIFS_MIN_LOG_LEBS = 2;
constexpr int UBIFS_MIN_LPT_LEBS = 2;
constexpr int UBIFS_MIN_ORPH_LEBS = 1;
constexpr int UBIFS_MIN_MAIN_LEBS = 9;
constexpr int UBIFS_MIN_BUD_LEBS = 3;
// Equals the smallest log plus the fewest buds, 2 + 3.
constexpr int UBIFS_MIN_JNL_LEBS = 5;
constexpr int UBIFS_MIN_FANOUT = 3;

constexpr int UBIFS_BLOCK_SIZE = 4096;
// Has to stay the logarithm of the block size: 1 << 12 is 4096.
constexpr int UBIFS_BLOCK_SHIFT = 12;
constexpr int UBIFS_MAX_NLEN = 255;
constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_HMAC_LEN = 64;
constexpr int UBIFS_SK_LEN = 8;
constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
constexpr u32 UBIFS_S_KEY_HASH_MASK = 0x1FFFFFFF;
// Of a key's second 32-bit word 29 bits number the block or hold the hash, leaving 3 for the key
// type. 2^29 blocks of 4096 bytes bound a file at 2^41 bytes.
constexpr int UBIFS_S_KEY_BLOCK_BITS = 29;
constexpr u64 UBIFS_LAST_ORPH_FLAG = 1ULL << 63;

// Node types.
enum {
    // These numbers are stored in node headers, so their order is part of the format. The first
    // four must also equal the key types, because the index code uses a key type as a node type.
    UBIFS_INO_NODE,
    UBIFS_DATA_NODE,
    UBIFS_DENT_NODE,
    UBIFS_XENT_NODE,
    UBIFS_TRUN_NODE,
    UBIFS_PAD_NODE,
    UBIFS_SB_NODE,
    UBIFS_MST_NODE,
    UBIFS_REF_NODE,
    UBIFS_IDX_NODE,
    UBIFS_CS_NODE,
    UBIFS_ORPH_NODE,
    UBIFS_AUTH_NODE,
    UBIFS_SIG_NODE,
    // Sizes the table of length rules, so a new type needs a rule there too.
    UBIFS_NODE_TYPES_CNT,
};

// Group types.
enum { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };

// Key types; the truncation type doubles as the invalid key.
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY, UBIFS_KEY_TYPES_CNT };
constexpr int UBIFS_INVALID_KEY = UBIFS_TRUN_KEY;

enum { UBIFS_SIMPLE_KEY_FMT };
enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };

// Compressors.
enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD, UBIFS_COMPR_TYPES_CNT };

// Inode flags.
constexpr u32 UBIFS_COMPR_FL = 0x01;
constexpr u32 UBIFS_SYNC_FL = 0x02;
constexpr u32 UBIFS_IMMUTABLE_FL = 0x04;
constexpr u32 UBIFS_APPEND_FL = 0x08;
constexpr u32 UBIFS_DIRSYNC_FL = 0x10;
constexpr u32 UBIFS_XATTR_FL = 0x20;
constexpr u32 UBIFS_CRYPT_FL = 0x40;

// Directory-entry target types.
enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR,
       UBIFS_ITYPE_FIFO, UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };

// Superblock flags.
constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
constexpr u32 UBIFS_FLG_DOUBLE_HASH = 0x08;
constexpr u32 UBIFS_FLG_ENCRYPTION = 0x10;
constexpr u32 UBIFS_FLG_AUTHENTICATION = 0x20;
// The union of the five flags above: 0x02 + 0x04 + 0x08 + 0x10 + 0x20 is 0x3E. Bit 0 is outside
// it.
constexpr u32 UBIFS_FLG_MASK = 0x3E;

// Master flags.
constexpr u32 UBIFS_MST_DIRTY = 0x1;
constexpr u32 UBIFS_MST_NO_ORPHS = 0x2;
constexpr u32 UBIFS_MST_RCVRY = 0x4;

// Journal heads.
enum { UBIFS_GC_HEAD, UBIFS_BASE_HEAD, UBIFS_DATA_HEAD };

// The fields add up to 4 + 4 + 8 + 4 + 1 + 1 + 2 = 24 bytes, with sqnum on an 8-byte boundary.
struct ubifs_ch {
    __le32 magic;
    __le32 crc;
    __le64 sqnum;
    __le32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};
static_assert(sizeof(ubifs_ch) == 24);
static_assert(offsetof(ubifs_ch, sqnum) == 8 && offsetof(ubifs_ch, len) == 16);
static_assert(offsetof(ubifs_ch, node_type) == 20 && offsetof(ubifs_ch, group_type) == 21);
using ubifs_node_header = ubifs_ch;
// Also the offset of the key in the inode, data and entry nodes, which is where ubifs_leaf_read
// looks for it.
constexpr int UBIFS_CH_SZ = sizeof(ubifs_ch);

struct ubifs_ino_node {
    ubifs_ch ch;
    // The slot is 16 bytes whatever the length of the key in use, so the fields behind it keep
    // their offsets.
    u8 key[16];
    __le64 creat_sqnum;
    __le64 size;
    __le64 atime_sec;
    __le64 ctime_sec;
    __le64 mtime_sec;
    __le32 atime_nsec;
    __le32 ctime_nsec;
    __le32 mtime_nsec;
    __le32 nlink;
    __le32 uid;
    __le32 gid;
    __le32 mode;
    __le32 flags;
    __le32 data_len;
    __le32 xattr_cnt;
    __le32 xattr_size;
    // Keeps xattr_names at 128; the counters before it end at 124.
    u8 padding1[4];
    __le32 xattr_names;
    __le16 compr_type;
    u8 padding2[26];
    // Holds data_len bytes, at most UBIFS_MAX_INO_DATA, which sizeof does not count.
    u8 data[];
};
static_assert(sizeof(ubifs_ino_node) == 160);
static_assert(offsetof(ubifs_ino_node, creat_sqnum) == 40 && offsetof(ubifs_ino_node, atime_sec) == 56);
static_assert(offsetof(ubifs_ino_node, atime_nsec) == 80 && offsetof(ubifs_ino_node, nlink) == 92);
static_assert(offsetof(ubifs_ino_node, mode) == 104 && offsetof(ubifs_ino_node, data_len) == 112);
static_assert(offsetof(ubifs_ino_node, xattr_size) == 120 && offsetof(ubifs_ino_node, xattr_names) == 128);
static_assert(offsetof(ubifs_ino_node, compr_type) == 132 && offsetof(ubifs_ino_node, data) == 160);

// Serves directory entries and extended attribute entries alike; the node type in the header tells
// them apart.
struct ubifs_dent_node {
    ubifs_ch ch;
    u8 key[16];
    __le64 inum;
    u8 padding1;
    u8 type;
    __le16 nlen;
    __le32 cookie;
    // Starts at 56 and needs nlen bytes and one more for the terminating zero.
    u8 name[];
};
static_assert(sizeof(ubifs_dent_node) == 56);
static_assert(offsetof(ubifs_dent_node, inum) == 40 && offsetof(ubifs_dent_node, type) == 49);
static_assert(offsetof(ubifs_dent_node, nlen) == 50 && offsetof(ubifs_dent_node, cookie) == 52);

struct ubifs_data_node {
    ubifs_ch ch;
    u8 key[16];
    __le32 size;
    __le16 compr_type;
    u8 compr_size[2];
    u8 data[];
};
static_assert(sizeof(ubifs_data_node) == 48);
static_assert(offsetof(ubifs_data_node, size) == 40 && offsetof(ubifs_data_node, compr_type) == 44);

// Has no key slot: the inode number stands right behind the header, and the 12 padding bytes bring
// old_size to 40.
struct ubifs_trun_node {
    ubifs_ch ch;
    __le32 inum;
    u8 padding[12];
    __le64 old_size;
    __le64 new_size;
};
static_assert(sizeof(ubifs_trun_node) == 56);
static_assert(offsetof(ubifs_trun_node, old_size) == 40 && offsetof(ubifs_trun_node, new_size) == 48);

// Packed to 4: these two end on a 4-byte boundary.
struct [[gnu::packed, gnu::aligned(4)]] ubifs_pad_node {
    ubifs_ch ch;
    __le32 pad_len;
};
// Without the packing, the 8-byte alignment of the header's sqnum would round 28 up to 32.
static_assert(sizeof(ubifs_pad_node) == 28);

struct ubifs_sb_node {
    ubifs_ch ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    __le32 flags;
    __le32 min_io_size;
    __le32 leb_size;
    __le32 leb_cnt;
    __le32 max_leb_cnt;
    __le64 max_bud_bytes;
    __le32 log_lebs;
    __le32 lpt_lebs;
    __le32 orph_lebs;
    __le32 jhead_cnt;
    __le32 fanout;
    __le32 lsave_cnt;
    __le32 fmt_version;
    __le16 default_compr;
    u8 padding1[2];
    __le32 rp_uid;
    __le32 rp_gid;
    __le64 rp_size;
    __le32 time_gran;
    u8 uuid[16];
    __le32 ro_compat_version;
    u8 hmac[64];
    u8 hmac_wkm[64];
    __le16 hash_algo;
    // Fills the node up to 4096 bytes: hash_algo ends at 258, and 258 + 3838 is 4096. A new field
    // has to be taken out of this padding.
    u8 padding2[3838];
};
static_assert(sizeof(ubifs_sb_node) == 4096);
static_assert(offsetof(ubifs_sb_node, key_hash) == 26 && offsetof(ubifs_sb_node, flags) == 28);
static_assert(offsetof(ubifs_sb_node, max_bud_bytes) == 48 && offsetof(ubifs_sb_node, log_lebs) == 56);
static_assert(offsetof(ubifs_sb_node, fanout) == 72 && offsetof(ubifs_sb_node, fmt_version) == 80);
static_assert(offsetof(ubifs_sb_node, default_compr) == 84 && offsetof(ubifs_sb_node, rp_uid) == 88);
static_assert(offsetof(ubifs_sb_node, rp_size) == 96 && offsetof(ubifs_sb_node, time_gran) == 104);
static_assert(offsetof(ubifs_sb_node, uuid) == 108 && offsetof(ubifs_sb_node, ro_compat_version) == 124);
static_assert(offsetof(ubifs_sb_node, hmac) == 128 && offsetof(ubifs_sb_node, hash_algo) == 256);
// Repeats the offset of hmac asserted above; the two have to move together.
constexpr int UBIFS_SB_HMAC_OFFS = 128;

struct ubifs_mst_node {
    ubifs_ch ch;
    __le64 highest_inum;
    __le64 cmt_no;
    __le32 flags;
    __le32 log_lnum;
    __le32 root_lnum;
    __le32 root_offs;
    __le32 root_len;
    __le32 gc_lnum;
    __le32 ihead_lnum;
    __le32 ihead_offs;
    __le64 index_size;
    __le64 total_free;
    __le64 total_dirty;
    __le64 total_used;
    __le64 total_dead;
    __le64 total_dark;
    __le32 lpt_lnum;
    __le32 lpt_offs;
    __le32 nhead_lnum;
    __le32 nhead_offs;
    __le32 ltab_lnum;
    __le32 ltab_offs;
    __le32 lsave_lnum;
    __le32 lsave_offs;
    __le32 lscan_lnum;
    __le32 empty_lebs;
    __le32 idx_lebs;
    __le32 leb_cnt;
    u8 hash_root_idx[64];
    u8 hash_lpt[64];
    u8 hmac[64];
    // hmac ends at 360, and 152 more bytes make 512.
    u8 padding[152];
};
static_assert(sizeof(ubifs_mst_node) == 512);
static_assert(offsetof(ubifs_mst_node, flags) == 40 && offsetof(ubifs_mst_node, gc_lnum) == 60);
static_assert(offsetof(ubifs_mst_node, index_size) == 72 && offsetof(ubifs_mst_node, total_dark) == 112);
static_assert(offsetof(ubifs_mst_node, lpt_lnum) == 120 && offsetof(ubifs_mst_node, lscan_lnum) == 152);
static_assert(offsetof(ubifs_mst_node, leb_cnt) == 164 && offsetof(ubifs_mst_node, hmac) == 296);
constexpr int UBIFS_MST_HMAC_OFFS = 296;

struct ubifs_ref_node {
    ubifs_ch ch;
    __le32 lnum;
    __le32 offs;
    __le32 jhead;
    u8 padding[28];
};
static_assert(sizeof(ubifs_ref_node) == 64);

// sizeof covers the 12 fixed bytes only, so an array of branches cannot be indexed as such; the
// reader steps by 12 plus the key and hash lengths.
struct ubifs_branch {
    __le32 lnum;
    __le32 offs;
    __le32 len;
    u8 key[];
};
static_assert(sizeof(ubifs_branch) == 12);

struct [[gnu::packed, gnu::aligned(4)]] ubifs_idx_node {
    ubifs_ch ch;
    __le16 child_cnt;
    __le16 level;
    // Begins at 28, right behind level, and holds child_cnt branches.
    u8 branches[];
};
static_assert(sizeof(ubifs_idx_node) == 28);

struct ubifs_cs_node {
    ubifs_ch ch;
    __le64 cmt_no;
};
static_assert(sizeof(ubifs_cs_node) == 32);

struct ubifs_orph_node {
    ubifs_ch ch;
    __le64 cmt_no;
    // There is no count field; the number follows from the header's len. A node of 56 bytes holds
    // (56 - 32) / 8 = 3 inode numbers.
    __le64 inos[];
};
static_assert(sizeof(ubifs_orph_node) == 32);

struct ubifs_auth_node {
    ubifs_ch ch;
    u8 hmac[];
};
// The struct is as long as the bare header, since the code behind it has a length of its own.
static_assert(sizeof(ubifs_auth_node) == 24);

struct ubifs_sig_node {
    ubifs_ch ch;
    __le32 type;
    __le32 len;
    u8 padding[32];
    u8 sig[];
};
static_assert(sizeof(ubifs_sig_node) == 64);

constexpr int UBIFS_INO_NODE_SZ = sizeof(ubifs_ino_node);
constexpr int UBIFS_DATA_NODE_SZ = sizeof(ubifs_data_node);
constexpr int UBIFS_DENT_NODE_SZ = sizeof(ubifs_dent_node);
constexpr int UBIFS_TRUN_NODE_SZ = sizeof(ubifs_trun_node);
constexpr int UBIFS_PAD_NODE_SZ = sizeof(ubifs_pad_node);
constexpr int UBIFS_SB_NODE_SZ = sizeof(ubifs_sb_node);
constexpr int UBIFS_MST_NODE_SZ = sizeof(ubifs_mst_node);
constexpr int UBIFS_REF_NODE_SZ = sizeof(ubifs_ref_node);
constexpr int UBIFS_IDX_NODE_SZ = sizeof(ubifs_idx_node);
constexpr int UBIFS_CS_NODE_SZ = sizeof(ubifs_cs_node);
constexpr int UBIFS_ORPH_NODE_SZ = sizeof(ubifs_orph_node);
constexpr int UBIFS_AUTH_NODE_SZ = sizeof(ubifs_auth_node);
constexpr int UBIFS_SIG_NODE_SZ = sizeof(ubifs_sig_node);
constexpr int UBIFS_BRANCH_SZ = sizeof(ubifs_branch);
constexpr int UBIFS_XENT_NODE_SZ = UBIFS_DENT_NODE_SZ;
constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
// The extra byte is the name's terminating zero: 56 + 255 + 1 = 312.
constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
constexpr int UBIFS_MAX_XENT_NODE_SZ = UBIFS_MAX_DENT_NODE_SZ;
// The inode node with a full block of inline data, 160 + 4096 = 4256, is longer than a full data
// node at 4144. Index nodes are bounded apart, by max_idx_node_sz of the volume.
constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;
constexpr int UBIFS_MAX_AUTH_NODE_SZ = UBIFS_AUTH_NODE_SZ + UBIFS_MAX_HMAC_LEN;
static_assert(UBIFS_MAX_DATA_NODE_SZ == 4144 && UBIFS_MAX_INO_NODE_SZ == 4256 && UBIFS_MAX_DENT_NODE_SZ == 312);
static_assert(UBIFS_MAX_AUTH_NODE_SZ == 88);
