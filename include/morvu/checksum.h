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

// The halves added with their end-around carry in one add: the sum's high
// half gains its low half, and the carry out of the low halves' sum, from
// the sum rotated by 16.
inline u16 csum_fold(u32 sum)
{
    const u32 f = sum + (sum << 16 | sum >> 16);
    return (u16)(~f >> 16);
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

// csum_ipv6_magic in line, for a per-packet caller where the call and its
// argument set-up cost about as much as the sum. The same additions in the
// same order as the processor's routine, so every input gives its value:
// length and protocol added without carry, one end-around carry, then the
// fold.
[[gnu::always_inline]] inline u16 csum_ipv6_magic_inline(const void *saddr, const void *daddr, u32 len, u32 proto,
                                                         u32 sum)
{
    const u32 lp = len + proto;
    u32 s;
#if defined(__powerpc__)
    using word = const u32 __attribute__((may_alias));
    word *sw = static_cast<word *>(saddr), *dw = static_cast<word *>(daddr);
    u32 t0, t1;
    // The words are memory operands so their offsets fold into the loads.
#define CSUM6_LD(t, m) "lwz%U[" #m "]%X[" #m "] %[" #t "],%[" #m "]\n\t"
#define CSUM6_WORDS                                                                                            \
    [a0] "m"(sw[0]), [a1] "m"(sw[1]), [a2] "m"(sw[2]), [a3] "m"(sw[3]), [b0] "m"(dw[0]), [b1] "m"(dw[1]),        \
        [b2] "m"(dw[2]), [b3] "m"(dw[3])
    asm(CSUM6_LD(t0, a0) CSUM6_LD(t1, a1)
        "addc %[s],%[sum],%[t0]\n\t"
        CSUM6_LD(t0, a2)
        "adde %[s],%[s],%[t1]\n\t"
        CSUM6_LD(t1, a3)
        "adde %[s],%[s],%[t0]\n\t"
        CSUM6_LD(t0, b0)
        "adde %[s],%[s],%[t1]\n\t"
        CSUM6_LD(t1, b1)
        "adde %[s],%[s],%[t0]\n\t"
        CSUM6_LD(t0, b2)
        "adde %[s],%[s],%[t1]\n\t"
        CSUM6_LD(t1, b3)
        "adde %[s],%[s],%[t0]\n\t"
        "adde %[s],%[s],%[t1]\n\t"
        "adde %[s],%[s],%[lp]\n\t"
        "addze %[s],%[s]"
        : [s] "=&r"(s), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [lp] "r"(lp), [sum] "r"(sum), CSUM6_WORDS
        : "xer");
#undef CSUM6_WORDS
#undef CSUM6_LD
#else
    // The same chain with the carry kept by hand; words big-endian.
    const void *addr[2] = {saddr, daddr};
    u32 c = 0;
    s = sum;
    for (const void *a : addr)
        for (int i = 0; i < 4; i++) {
            const u64 t = (u64)s + csum_addr_word(static_cast<const u8 *>(a) + 4 * i) + c;
            s = (u32)t;
            c = (u32)(t >> 32);
        }
    const u64 t = (u64)s + lp + c;
    s = (u32)t + (u32)(t >> 32);
#endif
    const u32 f = s + (s << 16 | s >> 16);
    return (u16)(~f >> 16);
}

// RFC 1624 incremental updates of a folded checksum field value.
inline void csum_replace_by_diff(u16 *sum, u32 diff) { *sum = csum_fold(csum_add(diff, ~(u32)*sum)); }
inline void csum_replace4(u16 *sum, u32 from, u32 to)
{
    csum_replace_by_diff(sum, csum_add(~from, to));
}
