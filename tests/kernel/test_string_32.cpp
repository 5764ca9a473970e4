// The tuned memory, string, copy and checksum routines against plain
// reference versions, over every destination alignment within a cache line
// and lengths 0-300.
#include <morvu/ktest.h>
#include <morvu/string.h>
#include <asm/setup.h>
#include <asm/word_copy.h>
#include "ktest_scratch.h"

extern "C" {
// Runs each tuned routine on pseudo-random bytes and compares the outcome with a simple byte loop.
// The usual pattern is to fill the source and destination, snapshot the destination into ref_buf,
// apply the expected change there, call the routine and compare the whole buffers. Since the
// padding is compared too, a write outside the requested range counts as a failure. The sweeps add
// mismatches to a counter that is checked after the loops, so one bad routine does not flood the
// log. The three static buffers are shared, so a case has to refill them before use.
void *memset16(u16 *s, u16 v, size_t count);
// Returns the number of bytes left uncopied, so 0 means complete success.
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void *addr, unsigned long n);
u32 __csum_partial(const void *buf, int len, u32 sum);
// Its sum starts from all ones, so a completed copy cannot return 0; that leaves 0 free to signal
// a refusal.
u32 csum_partial_copy_generic(const void *src, void *dst, int len);
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum);
// Replaces *n with the quotient and returns the remainder.
u32 __div64_32(u64 *n, u32 base);
}

namespace {
constexpr int MAXLEN = 300;
// Guard bytes on both sides. The furthest write ends at 64 + 31 + 300 = 395 of 428 bytes, leaving
// 33 guard bytes behind it.
constexpr int PAD = 64;
// The alignment makes the loop offsets real offsets within a cache line; without it the sweeps
// would not be sure to cover every case.
__aligned(64) u8 src_buf[MAXLEN + 2 * PAD];
__aligned(64) u8 dst_buf[MAXLEN + 2 * PAD];
__aligned(64) u8 ref_buf[MAXLEN + 2 * PAD];

// Reference loops go through volatile so the compiler cannot turn them
// into calls of the routines under test.
void fill(u8 *p, int n, u32 seed)
{
    volatile u8 *v = p;
    for (int i = 0; i < n; i++) {
        // The same seed gives the same bytes. Bits 16 to 23 are taken because the low bits of such
        // a generator repeat after short periods.
        seed = seed * 1103515245 + 12345;
        v[i] = (u8)(seed >> 16);
    }
}
// Copies upwards one byte at a time, so overlapping ranges come out right only when the
// destination lies below the source.
void ref_copy(u8 *d, const u8 *s, int n)
{
    volatile u8 *v = d;
    for (int i = 0; i < n; i++)
        v[i] = s[i];
}
bool same(const u8 *a, const u8 *b, int n)
{
    const volatile u8 *x = a, *y = b;
    for (int i = 0; i < n; i++)
        if (x[i] != y[i])
            return false;
    return true;
}
u32 fold(u32 s)
{
    // The first step can carry out of 16 bits, hence the second: 0xffffffff becomes 0x1fffe, then
    // 0xffff.
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return s;
}
// Big-endian one's-complement sum of n bytes, folded to 16 bits.
u32 ref_csum(const u8 *p, int n, u32 sum)
{
    const volatile u8 *v = p;
    // A 64-bit total keeps every carry, so folding can wait until the end.
    u64 s = sum;
    for (int i = 0; i + 1 < n; i += 2)
        s += (u32)(v[i] << 8 | v[i + 1]);
    // A last odd byte is the high half of a halfword padded with zero: 12 34 56 gives 0x1234 +
    // 0x5600 = 0x6834.
    if (n & 1)
        s += (u32)v[n - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u32)s;
}
} // namespace

KTEST(string_32, memcpy_and_memmove_match_reference)
{
    int bad = 0;
    for (int so = 0; so < 8; so++)
        for (int doff = 0; doff < 32; doff++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(src_buf, sizeof(src_buf), n * 131 + so);
                fill(dst_buf, sizeof(dst_buf), 7);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                ref_copy(ref_buf + PAD + doff, src_buf + so, n);
                // Odd lengths go through memmove and even ones through memcpy. The buffers are
                // separate, so both must give the same bytes, and both must return the
                // destination.
                void *r = (n & 1) ? memmove(dst_buf + PAD + doff, src_buf + so, n)
                                  : memcpy(dst_buf + PAD + doff, src_buf + so, n);
                if (r != dst_buf + PAD + doff || !same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
    KT_EXPECT_EQ(bad, 0);
}

namespace {
// One fixed-size word copy at word offsets so and doff: only its bytes
// change, every other byte around them stays.
// The copy with its own frame loads r14-r31: each of r14-r30 holds a
// value of the caller's before it that must be there after it (r31 can
// stand in for the frame pointer, so it names no variable).
template <size_t N, size_t Off> noinline bool own_frame_keeps_registers(void *to, const void *from)
{
    // Each value spells its register number in decimal digits and again in hex, as 0x140e for r14,
    // so no two are alike and swapped registers are caught as well as lost ones.
    register u32 a14 asm("r14") = 0x140e, a15 asm("r15") = 0x150f, a16 asm("r16") = 0x1610;
    register u32 a17 asm("r17") = 0x1711, a18 asm("r18") = 0x1812, a19 asm("r19") = 0x1913;
    register u32 a20 asm("r20") = 0x2014, a21 asm("r21") = 0x2115, a22 asm("r22") = 0x2216;
    register u32 a23 asm("r23") = 0x2317, a24 asm("r24") = 0x2418, a25 asm("r25") = 0x2519;
    register u32 a26 asm("r26") = 0x261a, a27 asm("r27") = 0x271b, a28 asm("r28") = 0x281c;
    register u32 a29 asm("r29") = 0x291d, a30 asm("r30") = 0x301e;
    // Empty assembly that claims to read and change the variables: they must really sit in their
    // registers, and the compiler can no longer assume their values. Split in two because a
    // read-write operand counts twice and 17 of them would exceed the limit of 30.
    asm volatile("" : "+r"(a14), "+r"(a15), "+r"(a16), "+r"(a17), "+r"(a18), "+r"(a19), "+r"(a20), "+r"(a21),
                 "+r"(a22));
    asm volatile("" : "+r"(a23), "+r"(a24), "+r"(a25), "+r"(a26), "+r"(a27), "+r"(a28), "+r"(a29), "+r"(a30));
    arch_copy_words_own_frame<N, Off>(to, from);
    // Again forces the values to be taken from the registers after the copy; without it the
    // comparison below could be folded to true.
    asm volatile("" : "+r"(a14), "+r"(a15), "+r"(a16), "+r"(a17), "+r"(a18), "+r"(a19), "+r"(a20), "+r"(a21),
                 "+r"(a22));
    asm volatile("" : "+r"(a23), "+r"(a24), "+r"(a25), "+r"(a26), "+r"(a27), "+r"(a28), "+r"(a29), "+r"(a30));
    return a14 == 0x140e && a15 == 0x150f && a16 == 0x1610 && a17 == 0x1711 && a18 == 0x1812 && a19 == 0x1913 &&
           a20 == 0x2014 && a21 == 0x2115 && a22 == 0x2216 && a23 == 0x2317 && a24 == 0x2418 && a25 == 0x2519 &&
           a26 == 0x261a && a27 == 0x271b && a28 == 0x281c && a29 == 0x291d && a30 == 0x301e;
}

// OwnFrame: the form that saves the registers it loads on a frame of its
// own; the values the caller holds across it must come back too.
template <size_t N, size_t Off, bool OwnFrame = false> bool fixed_words_copied(int so, int doff)
{
    fill(src_buf, sizeof(src_buf), N * 7 + Off + so);
    fill(dst_buf, sizeof(dst_buf), 11);
    ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
    // Off moves the source and the destination alike, so the bytes before it must stay as they
    // were.
    ref_copy(ref_buf + PAD + doff + Off, src_buf + so + Off, N);
    if constexpr (!OwnFrame) {
        arch_copy_words<N, Off>(dst_buf + PAD + doff, src_buf + so);
        return same(dst_buf, ref_buf, sizeof(dst_buf));
    } else {
        // The registers are checked inside the helper, right around the copy; the bytes are
        // compared afterwards, out of reach of the pinned variables.
        const bool kept = own_frame_keeps_registers<N, Off>(dst_buf + PAD + doff, src_buf + so);
        return kept && same(dst_buf, ref_buf, sizeof(dst_buf));
    }
}
} // namespace

// The load- and store-multiple copies between word-aligned areas: the
// sized one at every length from one line up (whole lines, the words
// past them, a half-word and a byte) and the fixed ones at lengths short
// of, at and past one step of eight words, at an offset too; the form
// with its own frame short of, at and past its steps of eighteen.
KTEST(string_32, word_copies_match_reference)
{
    int bad = 0;
    for (int so = 0; so < 32; so += 4)
        for (int doff = 0; doff < 32; doff += 4) {
            // Starts at 32 because the sized copy is exercised only from one full line up.
            for (int n = 32; n <= MAXLEN; n++) {
                fill(src_buf, sizeof(src_buf), n * 17 + so);
                fill(dst_buf, sizeof(dst_buf), 3);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                ref_copy(ref_buf + PAD + doff, src_buf + so, n);
                arch_copy_aligned(dst_buf + PAD + doff, src_buf + so, (size_t)n);
                if (!same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
            // Braced initialisers run from left to right, so the cases take turns with the shared
            // buffers. In the framed form 68, 72, 164 and 216 bytes are 17, 18, 41 and 54 words:
            // one short of a step of eighteen, one step, two steps and five words, and three
            // steps.
            const bool fixed[] = {
                fixed_words_copied<4, 0>(so, doff),   fixed_words_copied<28, 0>(so, doff),
                fixed_words_copied<32, 0>(so, doff),  fixed_words_copied<36, 0>(so, doff),
                fixed_words_copied<152, 0>(so, doff), fixed_words_copied<16, 16>(so, doff),
                fixed_words_copied<72, 8>(so, doff),
                fixed_words_copied<4, 0, true>(so, doff),   fixed_words_copied<68, 4, true>(so, doff),
                fixed_words_copied<72, 0, true>(so, doff),  fixed_words_copied<164, 8, true>(so, doff),
                fixed_words_copied<216, 16, true>(so, doff),
            };
            for (bool ok : fixed)
                bad += !ok;
        }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(string_32, overlapping_moves_in_both_directions)
{
    int bad = 0;
    // A positive shift puts the destination above the source, where a forward copy would overwrite
    // bytes not yet read; a negative one is the opposite case, and 0 moves a range onto itself.
    for (int shift = -9; shift <= 9; shift++)
        for (int n = 0; n <= MAXLEN; n += 7) {
            fill(dst_buf, sizeof(dst_buf), n + shift);
            ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
            u8 tmp[MAXLEN];
            // Going through a separate buffer makes the expected result independent of copy
            // direction.
            ref_copy(tmp, ref_buf + PAD, n);
            ref_copy(ref_buf + PAD + shift, tmp, n);
            memmove(dst_buf + PAD + shift, dst_buf + PAD, n);
            if (!same(dst_buf, ref_buf, sizeof(dst_buf)))
                bad++;
            // memcpy of overlapping ranges takes the plain forward copy,
            // which is exact when the destination is below the source.
            if (shift < 0) {
                // The memmove above has already changed the buffer, so the second case needs fresh
                // contents and a fresh snapshot.
                fill(dst_buf, sizeof(dst_buf), n);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                for (int i = 0; i < n; i++)
                    ((volatile u8 *)ref_buf)[PAD + shift + i] = ((volatile u8 *)ref_buf)[PAD + i];
                memcpy(dst_buf + PAD + shift, dst_buf + PAD, n);
                if (!same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
        }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(string_32, memset_and_memset16_match_reference)
{
    int bad = 0;
    static const int fills[] = {0, 0xa5};
    for (int c : fills)
        for (int doff = 0; doff < 32; doff++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(dst_buf, sizeof(dst_buf), n);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                for (int i = 0; i < n; i++)
                    ((volatile u8 *)ref_buf)[PAD + doff + i] = (u8)c;
                // Only the low byte of the fill value may count: 0x1a5 must store 0xa5, and 0x100
                // must act as a zero fill.
                if (memset(dst_buf + PAD + doff, c | 0x100, n) != dst_buf + PAD + doff ||
                    !same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
    // The count is in halfwords, so 150 of them make 300 bytes, and the offsets stay even to keep
    // the halfwords aligned. The expected bytes are 0x12 then 0x34, the big-endian order.
    for (int doff = 0; doff < 32; doff += 2)
        for (int n = 0; n <= MAXLEN / 2; n++) {
            fill(dst_buf, sizeof(dst_buf), n);
            ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
            for (int i = 0; i < n; i++) {
                ((volatile u8 *)ref_buf)[PAD + doff + 2 * i] = 0x12;
                ((volatile u8 *)ref_buf)[PAD + doff + 2 * i + 1] = 0x34;
            }
            memset16((u16 *)(dst_buf + PAD + doff), 0x1234, n);
            if (!same(dst_buf, ref_buf, sizeof(dst_buf)))
                bad++;
        }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(string_32, zero_fill_of_a_page_clears_whole_lines)
{
    KT_SCRATCH(u8, page, [4096]);
    // Puts old data in the page first, so that lines the clear skips can be seen.
    fill(page, sizeof(page), 3);
    memset(page, 0, sizeof(page));
    const volatile u8 *v = page;
    int nonzero = 0;
    for (int i = 0; i < 4096; i++)
        nonzero += v[i] != 0;
    KT_EXPECT_EQ(nonzero, 0);
}

KTEST(string_32, compare_and_search_match_reference)
{
    int bad = 0;
    for (int off = 0; off < 8; off++)
        for (int n = 0; n <= 40; n++)
            for (int diff = -1; diff < n; diff++) {
                fill(src_buf, sizeof(src_buf), n);
                ref_copy(dst_buf + off, src_buf, n);
                int want = 0;
                if (diff >= 0) {
                    // Flips the top bit as well as the lowest, so a comparison that treated bytes
                    // as signed would get the order backwards.
                    dst_buf[off + diff] ^= 0x81;
                    int d = (int)src_buf[diff] - (int)dst_buf[off + diff];
                    // The expected value is exact, not just its sign. A difference in the whole
                    // words gives -1 or 1, one in a following halfword gives the difference of the
                    // halfwords, and one in a last byte gives the difference of the bytes. With n
                    // = 7, bytes 0-3 fall in the first case, 4-5 in the second and 6 in the third.
                    int whole = n & ~3;
                    if (diff < whole)
                        want = d < 0 ? -1 : 1;
                    else if ((n & 3) >= 2 && diff < whole + 2)
                        want = (int)((src_buf[whole] << 8 | src_buf[whole + 1]) -
                                     (dst_buf[off + whole] << 8 | dst_buf[off + whole + 1]));
                    else
                        want = d;
                }
                int got = memcmp(src_buf, dst_buf + off, n);
                if (got != want)
                    bad++;
            }
    KT_EXPECT_EQ(bad, 0);
    // Two bytes are compared as one halfword: 0x0102 - 0x0105 = -3.
    KT_EXPECT_EQ(memcmp("\x01\x02", "\x01\x05", 2), -3);
    KT_EXPECT_EQ(memcmp("abcdx", "abcdz", 5), 'x' - 'z');
    KT_EXPECT_EQ(memcmp("abcd", "abce", 4), -1);
    KT_EXPECT_EQ(memcmp("abce", "abcd", 4), 1);

    char s[80];
    for (int off = 0; off < 8; off++)
        for (int len = 0; len < 64; len++) {
            for (int i = 0; i < len; i++)
                ((volatile char *)s)[off + i] = (char)('A' + (i % 50));
            s[off + len] = 0;
            if (strlen(s + off) != (size_t)len)
                bad++;
            // The letters repeat every 50 bytes, and the first match is the one wanted: for len 60
            // the last byte has value 'A' + 9, which already occurs at index 9.
            if (len && memchr(s + off, 'A' + (len - 1) % 50, len) != s + off + (len - 1) % 50)
                bad++;
        }
    KT_EXPECT_EQ(bad, 0);
    // 0x01 bytes just before the terminator: a borrow from the zero byte
    // must not end the string early.
    for (int off = 0; off < 8; off++)
        for (int len = 0; len < 12; len++) {
            for (int i = 0; i < len; i++)
                ((volatile char *)s)[off + i] = (char)(i & 1 ? 0x01 : 0x41 + i);
            ((volatile char *)s)[off + len - (len ? 1 : 0)] = len ? 0x01 : 0;
            s[off + len] = 0;
            if (strlen(s + off) != (size_t)len)
                bad++;
        }
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(strlen("\x01"), 1ul);
    KT_EXPECT(memchr("abc", 'd', 3) == nullptr);
    // The value searched for is expected to be compared whole, not cut to a byte as memset does
    // with its fill.
    KT_EXPECT(memchr("abc", 'a' + 256, 3) == nullptr);
    KT_EXPECT(memchr("abc", 'a', 0) == nullptr);
}

KTEST(string_32, strncpy_pads_and_strncmp_compares_unsigned)
{
    char d[16];
    memset(d, 'x', sizeof(d));
    KT_EXPECT(strncpy(d, "abc", 8) == d);
    // The copy is padded with zeros up to the count of 8 and must leave the other 8 bytes alone.
    KT_EXPECT_EQ(memcmp(d, "abc\0\0\0\0\0xxxxxxxx", 16), 0);
    memset(d, 'x', sizeof(d));
    strncpy(d, "abcdef", 3);
    // With the count reached before the end of the string, no terminator is written and the fourth
    // byte stays 'x'.
    KT_EXPECT_EQ(memcmp(d, "abcxxx", 6), 0);
    strncpy(d, "q", 0);
    // A count of zero writes nothing, so the 'a' from the copy before is still there.
    KT_EXPECT_EQ(d[0], 'a');
    KT_EXPECT_EQ(strncmp("abc", "abd", 3), 'c' - 'd');
    KT_EXPECT_EQ(strncmp("abc", "abd", 2), 0);
    // The shorter string ends first, so its zero byte is compared with 'c', and the comparison
    // stops there although the limit is 5.
    KT_EXPECT_EQ(strncmp("ab", "abc", 5), -'c');
    // 0xff - 0x01 is 254 with unsigned bytes; signed ones would give -2.
    KT_EXPECT_EQ(strncmp("\xff", "\x01", 1), 0xfe);
    KT_EXPECT_EQ(strncmp("x", "y", 0), 0);
}

KTEST(string_32, user_copy_and_clear_between_kernel_buffers)
{
    int bad = 0;
    for (int so = 0; so < 4; so++)
        for (int doff = 0; doff < 32; doff++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(src_buf, sizeof(src_buf), n + so);
                fill(dst_buf, sizeof(dst_buf), 9);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                ref_copy(ref_buf + PAD + doff, src_buf + so, n);
                // The low-level routine takes kernel addresses on both sides, so its copying can
                // be tested without a user mapping.
                if (__copy_tofrom_user(dst_buf + PAD + doff, src_buf + so, n) != 0 ||
                    !same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
                // Refilled so the clear starts from other data than the copy left, and the bytes
                // around the range are known again.
                fill(dst_buf, sizeof(dst_buf), 5);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                for (int i = 0; i < n; i++)
                    ((volatile u8 *)ref_buf)[PAD + doff + i] = 0;
                if (__arch_clear_user(dst_buf + PAD + doff, n) != 0 ||
                    !same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(string_32, checksums_match_reference)
{
    int bad = 0;
    for (int so = 0; so < 4; so++)
        for (int doff = 0; doff < 32; doff++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(src_buf, sizeof(src_buf), n * 3 + so);
                u32 want = ref_csum(src_buf + so, n, 0);
                // One's-complement sums have two forms of zero, 0 and 0xffff, so the values are
                // compared modulo 0xffff. This sum does not involve the destination, so one pass
                // per source offset and length is enough.
                if (doff == 0 && fold(__csum_partial(src_buf + so, n, 0)) % 0xffff != want % 0xffff)
                    bad++;
                fill(dst_buf, sizeof(dst_buf), 1);
                ref_copy(ref_buf, dst_buf, sizeof(dst_buf));
                ref_copy(ref_buf + PAD + doff, src_buf + so, n);
                u32 s = csum_partial_copy_generic(src_buf + so, dst_buf + PAD + doff, n);
                // Started from 0xffffffff, which folds to 0 modulo 0xffff.
                if (fold(s) % 0xffff != want % 0xffff || s == 0 ||
                    !same(dst_buf, ref_buf, sizeof(dst_buf)))
                    bad++;
            }
    KT_EXPECT_EQ(bad, 0);
    // Nothing is added for an empty copy, so the starting value comes back unchanged.
    KT_EXPECT_EQ(csum_partial_copy_generic(src_buf, dst_buf, 0), 0xffffffffu);
    // An odd trailing byte counts as the high byte of a halfword.
    KT_EXPECT_EQ(__csum_partial("\x12", 1, 0), 0x1200u);
    // The last argument is a running sum to continue from, here 1, giving 0x6835 in all.
    KT_EXPECT_EQ(__csum_partial("\x12\x34\x56", 3, 1), 0x1234u + 0x5600u + 1);

    static const u8 sa[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    static const u8 da[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    // The IPv6 pseudo-header laid out by hand: two 16-byte addresses, a 32-bit length of 32, three
    // zero bytes and the protocol number 17.
    u8 pseudo[40];
    ref_copy(pseudo, sa, 16);
    ref_copy(pseudo + 16, da, 16);
    const u8 tail[8] = {0, 0, 0, 32, 0, 0, 0, 17};
    ref_copy(pseudo + 32, tail, 8);
    // The routine returns the finished checksum, so the folded reference sum is complemented and
    // cut to 16 bits.
    u32 want = (~ref_csum(pseudo, 40, 0x1234)) & 0xffff;
    KT_EXPECT_EQ((u32)csum_ipv6_magic(sa, da, 32, 17, 0x1234), want);
}

KTEST(string_32, div64_32_quotient_and_remainder)
{
    // The dividends lie on both sides of 32 bits, with high words below and above the divisors,
    // and two divisors have their top bit set. For example 0x100000000 / 10 must leave 429496729
    // in place and return 6.
    static const u64 ns[] = {0, 1, 0xffffffffULL, 0x100000000ULL, 0xffffffffffffffffULL,
                             0x123456789abcdef0ULL, 0x00000005ffffffffULL};
    static const u32 ds[] = {1, 3, 10, 0x10000, 0x7fffffff, 0xffffffff, 0x80000001};
    int bad = 0;
    for (u64 n : ns)
        for (u32 d : ds) {
            u64 q = n;
            u32 r = __div64_32(&q, d);
            if (q != n / d || r != n % d)
                bad++;
        }
    KT_EXPECT_EQ(bad, 0);
}

KTEST(string_32, copy_page_copies_4096_bytes)
{
    KT_SCRATCH(u8, from, [4096 + 64]);
    KT_SCRATCH(u8, to, [4096 + 64]);
    fill(from, sizeof(from), 11);
    fill(to, sizeof(to), 12);
    // The first byte past the page, kept to show that the copy stops at 4096.
    u8 guard = to[4096];
    copy_page(to, from);
    KT_EXPECT(same(to, from, 4096));
    KT_EXPECT_EQ(to[4096], guard);
}

KTEST_REPORTS(string_32, copy_page_to_a_misaligned_destination_warns_and_copies_exactly)
{
    KT_SCRATCH(u8, from, [4096]);
    KT_SCRATCH(u8, to, [4096 + 64]);
    fill(from, sizeof(from), 13);
    // 4 is still word-aligned but not line-aligned; 17 is not even halfword-aligned.
    static const unsigned int offsets[] = {4, 17};
    for (unsigned int off : offsets) {
        fill(to, sizeof(to), 14);
        // Together these hold everything in the buffer outside the copied page: for offset 4 that
        // is 4 bytes before it and 60 after, and for 17 it is 17 and 47.
        u8 before[32], after[64];
        memcpy(before, to, off);
        memcpy(after, to + off + 4096, 64 - off);
        KT_EXPECT_WARNING_FROM("arch/powerpc/kernel/setup_early.cpp");
        copy_page(to + off, from);
        KT_EXPECT(same(to + off, from, 4096));
        KT_EXPECT(same(to, before, off));
        KT_EXPECT(same(to + off + 4096, after, 64 - off));
    }
}

extern "C" {
// Unlike the raw copy above, these two check the user address first, and they return 0 when they
// refuse it.
u32 csum_and_copy_from_user(const void *src, void *dst, int len);
u32 csum_and_copy_to_user(const void *src, void *dst, int len);
}

KTEST(string_32, checksum_copy_refuses_kernel_addresses_as_user_ones)
{
    fill(src_buf, 64, 1);
    memset(dst_buf, 0, 64);
    KT_EXPECT_EQ(csum_and_copy_from_user(src_buf, dst_buf, 64), 0u);
    KT_EXPECT_EQ(csum_and_copy_to_user(src_buf, dst_buf, 64), 0u);
    // The refused copy from user space must not have delivered the source bytes.
    KT_EXPECT_EQ(dst_buf[0], 0);
    // A user range that would run into the kernel is refused too.
    KT_EXPECT_EQ(csum_and_copy_to_user(src_buf, (void *)0xbffffff0, 64), 0u);
}
