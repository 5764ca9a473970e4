// Keys of the simple format: word 0 the inode number, word 1 the key type
// in bits 31-29 and the block number or name hash in bits 28-0. In memory
// the two words are host-order; on flash each is a le32.
#pragma once
#include "ubifs-media.h"

struct ubifs_fs_info;

union ubifs_key {
    u8 bytes[UBIFS_SK_LEN];
    u32 u32s[2];
};

constexpr u32 UBIFS_KEY_TYPE_SHIFT = UBIFS_S_KEY_BLOCK_BITS;

// Hashes never give 0, 1 or 2: those values are kept for the directory
// cursor positions.
inline u32 ubifs_name_hash_r5(const char *s, int len)
{
    u32 a = 0;
    const s8 *str = reinterpret_cast<const s8 *>(s);
    while (len--) {
        s32 b = *str++;
        a += static_cast<u32>(b) << 4;
        a += static_cast<u32>(b >> 4);
        a *= 11;
    }
    a &= UBIFS_S_KEY_HASH_MASK;
    if (a <= 2)
        a += 3;
    return a;
}

// The first four bytes, first byte most significant whatever the host.
inline u32 ubifs_name_hash_test(const char *s, int len)
{
    u32 a = 0;
    int n = len < 4 ? len : 4;
    for (int i = 0; i < n; i++)
        a |= static_cast<u32>(static_cast<u8>(s[i])) << (24 - 8 * i);
    a &= UBIFS_S_KEY_HASH_MASK;
    if (a <= 2)
        a += 3;
    return a;
}

inline void ino_key_init(ubifs_key *key, u32 inum)
{
    key->u32s[0] = inum;
    key->u32s[1] = static_cast<u32>(UBIFS_INO_KEY) << UBIFS_KEY_TYPE_SHIFT;
}

inline void data_key_init(ubifs_key *key, u32 inum, u32 block)
{
    key->u32s[0] = inum;
    key->u32s[1] = (block & UBIFS_S_KEY_BLOCK_MASK) | (static_cast<u32>(UBIFS_DATA_KEY) << UBIFS_KEY_TYPE_SHIFT);
}

inline void entry_key_init(ubifs_key *key, int type, u32 inum, u32 hash)
{
    key->u32s[0] = inum;
    key->u32s[1] = (hash & UBIFS_S_KEY_HASH_MASK) | (static_cast<u32>(type) << UBIFS_KEY_TYPE_SHIFT);
}

inline void invalid_key_init(ubifs_key *key)
{
    key->u32s[0] = 0xDEADBEAF;
    key->u32s[1] = UBIFS_INVALID_KEY;
}

inline u32 key_inum(const ubifs_key *key) { return key->u32s[0]; }
inline int key_type(const ubifs_key *key) { return static_cast<int>(key->u32s[1] >> UBIFS_KEY_TYPE_SHIFT); }
inline u32 key_block(const ubifs_key *key) { return key->u32s[1] & UBIFS_S_KEY_BLOCK_MASK; }
inline u32 key_hash(const ubifs_key *key) { return key->u32s[1] & UBIFS_S_KEY_HASH_MASK; }

// From and to the on-flash form (8 bytes, two le32).
inline void key_read(const void *from, ubifs_key *to)
{
    to->u32s[0] = get_unaligned_le32(from);
    to->u32s[1] = get_unaligned_le32(static_cast<const u8 *>(from) + 4);
}

inline void key_write(const ubifs_key *from, void *to)
{
    put_unaligned_le32(from->u32s[0], to);
    put_unaligned_le32(from->u32s[1], static_cast<u8 *>(to) + 4);
}

// A leaf node's 16-byte key slot: the key, then eight zero bytes.
inline void key_write_slot(const ubifs_key *from, void *to)
{
    key_write(from, to);
    for (int i = 8; i < 16; i++)
        static_cast<u8 *>(to)[i] = 0;
}

inline void key_copy(const ubifs_key *from, ubifs_key *to) { *to = *from; }

// -1, 0 or 1 by inode number, then by the second word.
inline int keys_cmp(const ubifs_key *a, const ubifs_key *b)
{
    if (a->u32s[0] != b->u32s[0])
        return a->u32s[0] < b->u32s[0] ? -1 : 1;
    if (a->u32s[1] != b->u32s[1])
        return a->u32s[1] < b->u32s[1] ? -1 : 1;
    return 0;
}

inline bool keys_eq(const ubifs_key *a, const ubifs_key *b) { return keys_cmp(a, b) == 0; }
