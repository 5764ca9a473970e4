// Internet checksum (RFC 1071) partial sums: 32-bit ones'-complement sums
// of the data as big-endian 16-bit words, folded by the caller.
#pragma once
#include <morvu/types.h>

// The processor's copy-and-sum routines. The sum starts from all ones, so
// it is never 0; the user forms return 0 after a fault or for a range
// outside user memory.
extern "C" {
u32 csum_partial_copy_generic(const void *src, void *dst, int len);
u32 csum_and_copy_from_user(const void *src, void *dst, int len);
u32 csum_and_copy_to_user(const void *src, void *dst, int len);
// (buffer, length, running sum) -> the unfolded sum of the bytes added to it.
u32 __csum_partial(const void *buf, int len, u32 sum);
// The folded, complemented checksum of the IPv6 pseudo-header plus sum.
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum);
// Copy for persistent memory; no cache work is needed on this processor.
void *memcpy_flushcache(void *dst, const void *src, size_t n);
}

inline u32 csum_add(u32 a, u32 b)
{
    const u32 r = a + b;
    return r + (r < b);
}

// A block's sum placed at an odd offset has its bytes swapped.
inline u32 csum_shift(u32 sum, size_t offset) { return (offset & 1) ? (sum >> 8) | (sum << 24) : sum; }

inline u32 csum_block_add(u32 csum, u32 csum2, size_t offset) { return csum_add(csum, csum_shift(csum2, offset)); }

inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

inline u32 csum_partial(const void *buf, int len, u32 sum) { return __csum_partial(buf, len, sum); }
inline u32 csum_sub(u32 a, u32 b) { return csum_add(a, ~b); }
inline u32 csum_block_sub(u32 csum, u32 csum2, size_t offset) { return csum_block_add(csum, ~csum2, offset); }
inline u32 csum_unfold(u16 n) { return n; }

// The IPv4 pseudo-header (addresses as they lie in the packet) added to sum.
// Summed as three big-endian words in line: the sum of a 12-byte record
// through the out-of-line routine costs several times as much.
inline u32 csum_addr_word(const void *addr)
{
    const u8 *b = static_cast<const u8 *>(addr);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
inline u32 csum_tcpudp_nofold(const void *saddr, const void *daddr, u32 len, u8 proto, u32 sum)
{
    u32 s = csum_add(sum, csum_addr_word(saddr));
    s = csum_add(s, csum_addr_word(daddr));
    return csum_add(s, (u32)proto << 16 | (len & 0xffff));
}
inline u16 csum_tcpudp_magic(const void *saddr, const void *daddr, u32 len, u8 proto, u32 sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// RFC 1624 incremental updates of a folded checksum field value.
inline void csum_replace_by_diff(u16 *sum, u32 diff) { *sum = csum_fold(csum_add(diff, ~(u32)*sum)); }
inline void csum_replace4(u16 *sum, u32 from, u32 to)
{
    csum_replace_by_diff(sum, csum_add(~from, to));
}
