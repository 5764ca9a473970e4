// The squashfs 4.0 image: every record as stored, little-endian, read
// with le*_to_cpu on load.
#pragma once
#include <morvu/types.h>

// Defines the on-disk records of a squashfs image and the arithmetic for finding things in it. The
// superblock gives the byte position of each table; tables are split into metadata blocks of 8192
// bytes before compression, so an entry is found by a block number and an offset inside that
// block. An inode reference packs the same pair into one number. Inodes open with a common base
// whose type selects the full record, and directory entries lead back to inodes through such block
// and offset pairs.
constexpr u32 SQUASHFS_MAGIC = 0x73717368;
constexpr unsigned SQUASHFS_METADATA_SIZE = 8192;
// Must stay the base-2 logarithm of the size above: 1 << 13 = 8192.
constexpr unsigned SQUASHFS_METADATA_LOG = 13;
// A set bit means the block is stored uncompressed, the reverse of what the name suggests; the
// same holds for the data block bit below.
constexpr u32 SQUASHFS_COMPRESSED_BIT = 1u << 15;
constexpr u32 SQUASHFS_COMPRESSED_BIT_BLOCK = 1u << 24;
constexpr u32 SQUASHFS_FILE_MAX_SIZE = 1048576;
constexpr unsigned SQUASHFS_FILE_MAX_LOG = 20;
constexpr unsigned SQUASHFS_FILE_MIN_SIZE = 4096;
// All ones marks an absent table, since zero bits could be a real position.
constexpr u64 SQUASHFS_INVALID_BLK = ~0ull;
constexpr u32 SQUASHFS_INVALID_FRAG = 0xffffffffu;
constexpr u32 SQUASHFS_INVALID_XATTR = 0xffffffffu;
constexpr unsigned SQUASHFS_NAME_LEN = 256;
constexpr unsigned SQUASHFS_DIR_COUNT = 256;
constexpr u16 SQUASHFS_COMP_OPT = 10;

// Compression ids.
constexpr int ZLIB_COMPRESSION = 1;
constexpr int LZMA_COMPRESSION = 2;
constexpr int LZO_COMPRESSION = 3;
constexpr int XZ_COMPRESSION = 4;
constexpr int LZ4_COMPRESSION = 5;
constexpr int ZSTD_COMPRESSION = 6;

// Inode types.
constexpr int SQUASHFS_DIR_TYPE = 1;
constexpr int SQUASHFS_REG_TYPE = 2;
constexpr int SQUASHFS_SYMLINK_TYPE = 3;
constexpr int SQUASHFS_BLKDEV_TYPE = 4;
constexpr int SQUASHFS_CHRDEV_TYPE = 5;
constexpr int SQUASHFS_FIFO_TYPE = 6;
constexpr int SQUASHFS_SOCKET_TYPE = 7;
// Each extended type is its basic type plus 7, for example 2 becomes 9 for regular files.
constexpr int SQUASHFS_LDIR_TYPE = 8;
constexpr int SQUASHFS_LREG_TYPE = 9;
constexpr int SQUASHFS_LSYMLINK_TYPE = 10;
constexpr int SQUASHFS_LBLKDEV_TYPE = 11;
constexpr int SQUASHFS_LCHRDEV_TYPE = 12;
constexpr int SQUASHFS_LFIFO_TYPE = 13;
constexpr int SQUASHFS_LSOCKET_TYPE = 14;
// Directory entries carry only the basic types 1 to 7, even when the inode itself is an extended
// one.
constexpr int SQUASHFS_MAX_DIR_TYPE = 7;

// Metadata length words and data block size words.
constexpr bool SQUASHFS_COMPRESSED(u32 len_word) { return !(len_word & SQUASHFS_COMPRESSED_BIT); }
// The low 15 bits hold the length, and a length of zero stands for 32768. So 0x8064 gives 100
// bytes stored uncompressed, while 0x8000 gives 32768. The result may exceed
// SQUASHFS_METADATA_SIZE.
constexpr u32 SQUASHFS_COMPRESSED_SIZE(u32 len_word)
{
    return (len_word & ~SQUASHFS_COMPRESSED_BIT) ? (len_word & ~SQUASHFS_COMPRESSED_BIT) : SQUASHFS_COMPRESSED_BIT;
}
// The flag sits at bit 24 because a data block can reach 1 MiB, which needs 21 bits.
constexpr bool SQUASHFS_COMPRESSED_BLOCK(u32 w) { return !(w & SQUASHFS_COMPRESSED_BIT_BLOCK); }
// Clears bit 24 alone, so bits 25 to 31 survive in the result; SQUASHFS_BLOCK_DAMAGED tests for
// those. 0x01001000 yields 4096 bytes, uncompressed. A zero word yields size 0, which in a file's
// block list means a hole.
constexpr u32 SQUASHFS_COMPRESSED_SIZE_BLOCK(u32 w) { return w & ~SQUASHFS_COMPRESSED_BIT_BLOCK; }
constexpr bool SQUASHFS_BLOCK_DAMAGED(u32 w) { return w & 0xfe000000u; }

// Inode references.
constexpr u64 SQUASHFS_INODE_BLK(u64 ref) { return (u32)(ref >> 16); }
// Reference 0x12340056 splits into block 0x1234, relative to the inode table start, and offset
// 0x56 within the uncompressed block.
constexpr unsigned SQUASHFS_INODE_OFFSET(u64 ref) { return (unsigned)(ref & 0xffff); }

// Index tables: positions of the metadata blocks of a table.
constexpr unsigned SQUASHFS_ID_BYTES(unsigned ids) { return ids * 4; }
// Ids take 4 bytes, 2048 to a block: id 3000 lies at byte 12000, hence block 1, offset 3808.
constexpr unsigned SQUASHFS_ID_BLOCK(unsigned i) { return SQUASHFS_ID_BYTES(i) / SQUASHFS_METADATA_SIZE; }
constexpr unsigned SQUASHFS_ID_BLOCK_OFFSET(unsigned i) { return SQUASHFS_ID_BYTES(i) % SQUASHFS_METADATA_SIZE; }
// Rounds up to whole metadata blocks, then counts 8 bytes for each block's position: 3000 ids need
// 2 blocks and 16 bytes, 0 ids need none.
constexpr unsigned SQUASHFS_ID_BLOCK_BYTES(unsigned ids)
{
    return (SQUASHFS_ID_BYTES(ids) + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
}
// The factor must equal sizeof(squashfs_frag_record). The 64-bit parameter keeps a 32-bit count
// from wrapping when multiplied.
constexpr u64 SQUASHFS_FRAGMENT_BYTES(u64 n) { return n * 16; }
constexpr unsigned SQUASHFS_FRAGMENT_INDEX(unsigned f) { return (unsigned)(SQUASHFS_FRAGMENT_BYTES(f) / SQUASHFS_METADATA_SIZE); }
constexpr unsigned SQUASHFS_FRAGMENT_INDEX_OFFSET(unsigned f)
{
    return (unsigned)(SQUASHFS_FRAGMENT_BYTES(f) % SQUASHFS_METADATA_SIZE);
}
constexpr u64 SQUASHFS_FRAGMENT_INDEX_BYTES(u64 n)
{
    return (SQUASHFS_FRAGMENT_BYTES(n) + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
}
// Each lookup entry is a 64-bit inode reference, so 1024 fit in a metadata block.
constexpr u64 SQUASHFS_LOOKUP_BYTES(u64 n) { return n * 8; }
constexpr unsigned SQUASHFS_LOOKUP_BLOCK(unsigned i) { return (unsigned)(SQUASHFS_LOOKUP_BYTES(i) / SQUASHFS_METADATA_SIZE); }
constexpr unsigned SQUASHFS_LOOKUP_BLOCK_OFFSET(unsigned i)
{
    return (unsigned)(SQUASHFS_LOOKUP_BYTES(i) % SQUASHFS_METADATA_SIZE);
}
constexpr u64 SQUASHFS_LOOKUP_BLOCK_BYTES(u64 n)
{
    return (SQUASHFS_LOOKUP_BYTES(n) + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
}

struct squashfs_super_block {
    u32 s_magic;
    u32 inodes;
    u32 mkfs_time;
    u32 block_size;
    u32 fragments;
    u16 compression;
    // Logarithm of block_size, so the two must agree: 131072 goes with 17.
    u16 block_log;
    u16 flags;
    u16 no_ids;
    u16 s_major;
    u16 s_minor;
    u64 root_inode;
    u64 bytes_used;
    u64 id_table_start;
    u64 xattr_id_table_start;
    u64 inode_table_start;
    u64 directory_table_start;
    u64 fragment_table_start;
    u64 lookup_table_start;
} __attribute__((packed));
// These checks pin the stored layout; reordering or resizing a field fails the build instead of
// misreading images.
static_assert(sizeof(squashfs_super_block) == 96);
static_assert(__builtin_offsetof(squashfs_super_block, inodes) == 4);
static_assert(__builtin_offsetof(squashfs_super_block, mkfs_time) == 8);
static_assert(__builtin_offsetof(squashfs_super_block, block_size) == 12);
static_assert(__builtin_offsetof(squashfs_super_block, fragments) == 16);
static_assert(__builtin_offsetof(squashfs_super_block, compression) == 20);
static_assert(__builtin_offsetof(squashfs_super_block, block_log) == 22);
static_assert(__builtin_offsetof(squashfs_super_block, flags) == 24);
static_assert(__builtin_offsetof(squashfs_super_block, no_ids) == 26);
static_assert(__builtin_offsetof(squashfs_super_block, s_major) == 28);
static_assert(__builtin_offsetof(squashfs_super_block, s_minor) == 30);
static_assert(__builtin_offsetof(squashfs_super_block, root_inode) == 32);
static_assert(__builtin_offsetof(squashfs_super_block, bytes_used) == 40);
static_assert(__builtin_offsetof(squashfs_super_block, id_table_start) == 48);
static_assert(__builtin_offsetof(squashfs_super_block, xattr_id_table_start) == 56);
static_assert(__builtin_offsetof(squashfs_super_block, inode_table_start) == 64);
static_assert(__builtin_offsetof(squashfs_super_block, directory_table_start) == 72);
static_assert(__builtin_offsetof(squashfs_super_block, fragment_table_start) == 80);
static_assert(__builtin_offsetof(squashfs_super_block, lookup_table_start) == 88);

// The name follows without a terminator, and size holds its length minus one.
struct squashfs_dir_index {
    u32 index;
    u32 start_block;
    u32 size;
    u8 name[];
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_index) == 12);

struct squashfs_base_inode {
    u16 inode_type;
    u16 mode;
    // Both uid and guid are indexes into the id table, not the ids themselves.
    u16 uid;
    u16 guid;
    u32 mtime;
    u32 inode_number;
} __attribute__((packed));
static_assert(sizeof(squashfs_base_inode) == 16);

struct squashfs_ipc_inode {
    squashfs_base_inode base;
    u32 nlink;
} __attribute__((packed));
static_assert(sizeof(squashfs_ipc_inode) == 20);

struct squashfs_lipc_inode {
    squashfs_base_inode base;
    u32 nlink;
    u32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_lipc_inode) == 24);

struct squashfs_dev_inode {
    squashfs_base_inode base;
    u32 nlink;
    u32 rdev;
} __attribute__((packed));
static_assert(sizeof(squashfs_dev_inode) == 24);

struct squashfs_ldev_inode {
    squashfs_base_inode base;
    u32 nlink;
    u32 rdev;
    u32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_ldev_inode) == 28);

struct squashfs_symlink_inode {
    squashfs_base_inode base;
    u32 nlink;
    u32 symlink_size;
    char symlink[];
} __attribute__((packed));
static_assert(sizeof(squashfs_symlink_inode) == 24);

struct squashfs_reg_inode {
    squashfs_base_inode base;
    u32 start_block;
    // SQUASHFS_INVALID_FRAG here means the file has no tail in a fragment, so its last partial
    // block is in the block list.
    u32 fragment;
    u32 offset;
    u32 file_size;
    u16 block_list[];
} __attribute__((packed));
static_assert(sizeof(squashfs_reg_inode) == 32);

struct squashfs_lreg_inode {
    squashfs_base_inode base;
    u64 start_block;
    u64 file_size;
    u64 sparse;
    u32 nlink;
    u32 fragment;
    u32 offset;
    u32 xattr;
    u16 block_list[];
} __attribute__((packed));
static_assert(sizeof(squashfs_lreg_inode) == 56);

struct squashfs_dir_inode {
    squashfs_base_inode base;
    u32 start_block;
    u32 nlink;
    // Counts 3 bytes more than the stored listing, so an empty directory has 3.
    u16 file_size;
    u16 offset;
    u32 parent_inode;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_inode) == 32);

struct squashfs_ldir_inode {
    squashfs_base_inode base;
    u32 nlink;
    u32 file_size;
    u32 start_block;
    u32 parent_inode;
    u16 i_count;
    u16 offset;
    u32 xattr;
    squashfs_dir_index index[];
} __attribute__((packed));
static_assert(sizeof(squashfs_ldir_inode) == 40);

// Read base first, then use inode_type to choose the member; base sits at offset 0 in all of them.
// Trailing arrays add nothing to the union's size.
union squashfs_inode {
    squashfs_base_inode base;
    squashfs_dev_inode dev;
    squashfs_ldev_inode ldev;
    squashfs_symlink_inode symlink;
    squashfs_reg_inode reg;
    squashfs_lreg_inode lreg;
    squashfs_dir_inode dir;
    squashfs_ldir_inode ldir;
    squashfs_ipc_inode ipc;
    squashfs_lipc_inode lipc;
};

// inode_number is a signed difference from the header's: header 500 with entry -3 gives inode 497.
// size is the name length minus one, and the name has no terminator.
struct squashfs_dir_entry {
    u16 offset;
    s16 inode_number;
    u16 type;
    u16 size;
    char name[];
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_entry) == 8);

// count is the number of following entries minus one. They share start_block, which pairs with
// each entry's offset to locate its inode.
struct squashfs_dir_header {
    u32 count;
    u32 start_block;
    u32 inode_number;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_header) == 12);

struct squashfs_frag_record {
    u64 start_block;
    // Uses the data block size word format, including the uncompressed flag in bit 24.
    u32 size;
    u32 unused;
} __attribute__((packed));
static_assert(sizeof(squashfs_frag_record) == 16);

struct squashfs_xattr_table_head {
    u64 xattr_table_start;
    u32 xattr_ids;
    u32 unused;
} __attribute__((packed));
static_assert(sizeof(squashfs_xattr_table_head) == 16);
