// The tuned PowerPC string, copy and checksum routines, run in user mode
// in the big-endian build: against plain references over every alignment
// and lengths 0-300, before and after the start-up patch of the memcpy and
// memset sites, and the user-copy fix-ups on a real page fault
// (support/user_pages.h).
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include "support/user_pages.h"

#if MORVU_BOOT_ASM
extern "C" {
void *boot_memcpy(void *, const void *, size_t);
void *boot_memmove(void *, const void *, size_t);
void *boot_memset(void *, int, size_t);
void *boot_memset16(uint16_t *, uint16_t, size_t);
int boot_memcmp(const void *, const void *, size_t);
void *boot_memchr(const void *, int, size_t);
size_t boot_strlen(const char *);
char *boot_strncpy(char *, const char *, size_t);
int boot_strncmp(const char *, const char *, size_t);
uint32_t boot_div64_32(uint64_t *, uint32_t);
unsigned long boot_copy_tofrom_user(void *, const void *, unsigned long);
unsigned long boot_clear_user(void *, unsigned long);
uint32_t boot_csum_partial(const void *, int, uint32_t);
uint32_t boot_csum_partial_copy_generic(const void *, void *, int);
extern const int boot_memcpy_nocache_site;
extern const int boot_memset_nocache_site;
}

namespace {
// PAD leaves guard bytes around each destination. In the worst case, offset 31 and length 300, the
// data ends at 64 + 31 + 300 = 395 of 428 bytes, so 33 bytes remain to catch a write past the end.
constexpr int MAXLEN = 300, PAD = 64, SZ = MAXLEN + 2 * PAD;

// Fills repeatably: the same seed gives the same bytes, which lets two buffers be brought to equal
// contents without a copy. Bits 16-23 of the state are used because the low bits of such a
// generator repeat after very short periods.
void fill(uint8_t *p, int n, uint32_t seed)
{
    for (int i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        p[i] = (uint8_t)(seed >> 16);
    }
}

// Reduces a ones' complement sum to 16 bits by adding the carries back in. The last modulo turns
// 0xffff into 0, as both stand for zero, so sums that were folded differently still compare equal.
// For example 0x1fffe becomes 0xfffe + 1 = 0xffff, then 0.
uint32_t fold(uint64_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint32_t)s % 0xffff;
}

// Adds big-endian byte pairs; an odd last byte counts as the high half of a pair padded with zero.
// Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402.
uint32_t ref_csum(const uint8_t *p, int n)
{
    uint64_t s = 0;
    for (int i = 0; i + 1 < n; i += 2)
        s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (uint32_t)p[n - 1] << 8;
    return fold(s);
}

// The word at rel holds the signed distance in bytes from itself to the instruction, not an
// address. A word at 0x1000 holding -0x40 therefore names the instruction at 0xfc0.
uint32_t *site(const int *rel) { return (uint32_t *)((const char *)rel + *rel); }

// The start-up patch, done here by making the text page writable.
void patch_sites()
{
    // The patch replaces the branches that the checks below insist on, so a second pass would
    // fail; later calls return early instead.
    static bool done;
    if (done)
        return;
    long pg = sysconf(_SC_PAGESIZE);
    uint32_t *c = site(&boot_memcpy_nocache_site), *f = site(&boot_memset_nocache_site);
    // mprotect wants a page-aligned address, hence the rounding down. An instruction is four bytes
    // on a four-byte boundary, so it never straddles two pages and one page is enough. Execute
    // permission stays on because the routines run from that page.
    for (uint32_t *p : {c, f})
        ASSERT_EQ(mprotect((void *)((uintptr_t)p & ~(uintptr_t)(pg - 1)), pg,
                           PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    ASSERT_EQ(*c >> 26, 18u);                     // b
    // The old word must be a plain branch because its displacement is reused: the mask 0xfffc
    // keeps the 14 bits that a conditional branch holds in the same position. This works only
    // while the target is within 32 KiB of the site.
    ASSERT_EQ(*f >> 26, 18u);
    *c = 0x60000000;                              // nop
    *f = 0x40820000 | (*f & 0xfffc);              // bne to the same target
    // PowerPC does not keep the instruction cache in step with stores, so without this the
    // processor could go on executing the old branch.
    __builtin___clear_cache((char *)c, (char *)(c + 1));
    __builtin___clear_cache((char *)f, (char *)(f + 1));
    done = true;
}

// The 32 destination offsets reach every position within a 32-byte line. Each comparison covers
// the whole buffer and not just the copied range, so a stray write on either side fails as well.
void check_copy_routines()
{
    static uint8_t src[SZ], dst[SZ], ref[SZ];
    for (int so = 0; so < 8; so++)
        for (int d = 0; d < 32; d++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(src, SZ, n + so * 7);
                fill(dst, SZ, d);
                memcpy(ref, dst, SZ);
                memcpy(ref + PAD + d, src + so, n);
                ASSERT_EQ(boot_memcpy(dst + PAD + d, src + so, n), dst + PAD + d);
                ASSERT_EQ(memcmp(dst, ref, SZ), 0) << "memcpy so=" << so << " d=" << d << " n=" << n;
                // Source and destination now lie in the same buffer. With d below so the move goes
                // down, with d above it goes up, and most lengths overlap, so a routine that
                // copied in the wrong direction would read bytes it had already overwritten.
                fill(dst, SZ, d + 1);
                memcpy(ref, dst, SZ);
                memmove(ref + PAD + d, ref + PAD + so, n);
                boot_memmove(dst + PAD + d, dst + PAD + so, n);
                ASSERT_EQ(memcmp(dst, ref, SZ), 0) << "memmove so=" << so << " d=" << d << " n=" << n;
            }
    for (int c : {0, 0x5a})
        for (int d = 0; d < 32; d++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(dst, SZ, n);
                memcpy(ref, dst, SZ);
                memset(ref + PAD + d, c, n);
                // The extra 0x300 sits above the low byte and must be ignored: 0x35a has to fill
                // with 0x5a, exactly as the reference does.
                ASSERT_EQ(boot_memset(dst + PAD + d, c | 0x300, n), dst + PAD + d);
                ASSERT_EQ(memcmp(dst, ref, SZ), 0) << "memset c=" << c << " d=" << d << " n=" << n;
            }
}
} // namespace

TEST(string_32, copies_and_fills_match_reference_before_start_up_patch)
{
    // The patch lasts for the whole process, so this test has to run before any test that calls
    // patch_sites. If the order changes, this check fails instead of letting the patched code be
    // tested twice.
    ASSERT_EQ(*site(&boot_memcpy_nocache_site) >> 26, 18u);
    check_copy_routines();
}

TEST(string_32, copies_and_fills_match_reference_with_cache_line_paths)
{
    patch_sites();
    check_copy_routines();
}

TEST(string_32, memset16_fills_values_and_odd_tail)
{
    // The fill starts at index 1 and n reaches 17, so the guard element after it is at most b[18],
    // still inside the array.
    uint16_t b[20];
    for (size_t n = 0; n < 18; n++) {
        for (auto &x : b)
            x = 0xeeee;
        boot_memset16(b + 1, 0xbeef, n);
        EXPECT_EQ(b[0], 0xeeee);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(b[1 + i], 0xbeef);
        EXPECT_EQ(b[1 + n], 0xeeee);
    }
}

TEST(string_32, compare_search_and_string_routines)
{
    EXPECT_EQ(boot_memcmp("abcd", "abce", 4), -1);
    EXPECT_EQ(boot_memcmp("abce", "abcd", 4), 1);
    // The exact difference is expected, not just its sign: here the last two bytes compare as
    // 0x1020 - 0x1022 = -2.
    EXPECT_EQ(boot_memcmp("abcd\x10\x20", "abcd\x10\x22", 6), -2);
    EXPECT_EQ(boot_memcmp("abcd\x10\x20\x05", "abcd\x10\x20\x09", 7), -4);
    // The tail is compared as a halfword before the final byte, so the result is 0x1120 - 0x1020 =
    // 0x100. The last bytes, which would point the other way, are never reached.
    EXPECT_EQ(boot_memcmp("abcd\x11\x20\x05", "abcd\x10\x20\x09", 7), 0x100);
    EXPECT_EQ(boot_memcmp("x", "y", 0), 0);
    static char s[128];
    for (int off = 0; off < 8; off++)
        for (int len = 0; len < 100; len++) {
            memset(s, 'a', sizeof(s));
            // Everything after this terminator is 'a' again, so a search that runs past it gives a
            // wrong length. The furthest index is 7 + 99 = 106, inside the 128 bytes.
            s[off + len] = 0;
            EXPECT_EQ(boot_strlen(s + off), (size_t)len);
            EXPECT_EQ(boot_memchr(s + off, 0, len + 1), s + off + len);
            EXPECT_EQ(boot_memchr(s + off, 'b', len), nullptr);
        }
    char d[12];
    memset(d, 'x', sizeof(d));
    boot_strncpy(d, "hi", 6);
    // The four bytes after "hi" must be zeroed up to the count of 6, and the six beyond it must
    // keep their 'x'.
    EXPECT_EQ(memcmp(d, "hi\0\0\0\0xxxxxx", 12), 0);
    EXPECT_EQ(boot_strncmp("abc", "abd", 3), -1);
    // Bytes compare as unsigned: 0xf0 - 0x10 = 0xe0. Signed characters would give a negative
    // result.
    EXPECT_EQ(boot_strncmp("ab\xf0", "ab\x10", 3), 0xe0);
    EXPECT_EQ(boot_strncmp("abc", "abd", 2), 0);
}

TEST(string_32, user_copy_clear_and_checksums_match_reference)
{
    static uint8_t src[SZ], dst[SZ], ref[SZ];
    for (int so = 0; so < 4; so++)
        for (int d = 0; d < 32; d++)
            for (int n = 0; n <= MAXLEN; n++) {
                fill(src, SZ, n ^ so);
                fill(dst, SZ, d);
                memcpy(ref, dst, SZ);
                memcpy(ref + PAD + d, src + so, n);
                ASSERT_EQ(boot_copy_tofrom_user(dst + PAD + d, src + so, n), 0u);
                ASSERT_EQ(memcmp(dst, ref, SZ), 0) << "copy so=" << so << " d=" << d << " n=" << n;
                // After the copy check dst and ref are identical, so clearing the same range in
                // both gives a valid reference without refilling either.
                memset(ref + PAD + d, 0, n);
                ASSERT_EQ(boot_clear_user(dst + PAD + d, n), 0u);
                ASSERT_EQ(memcmp(dst, ref, SZ), 0) << "clear d=" << d << " n=" << n;
                uint32_t want = ref_csum(src + so, n);
                // This sum does not involve the destination, so one pass for each source offset
                // and length is enough.
                if (d == 0) {
                    ASSERT_EQ(fold(boot_csum_partial(src + so, n, 0)), want) << so << " " << n;
                }
                uint32_t s = boot_csum_partial_copy_generic(src + so, dst + PAD + d, n);
                // Zero is how this routine reports a fault, as the unmapped-page test expects, so
                // a successful copy must return something else even when the data sums to zero.
                ASSERT_NE(s, 0u);
                ASSERT_EQ(fold(s), want) << "csum copy so=" << so << " d=" << d << " n=" << n;
                ASSERT_EQ(memcmp(dst + PAD + d, src + so, n), 0);
            }
    // An empty copy returns the all-ones form of zero: it folds through 0x1fffe and 0xffff to 0,
    // which matches ref_csum for no bytes.
    EXPECT_EQ(boot_csum_partial_copy_generic(src, dst, 0), 0xffffffffu);
}

// Lengths that run the unrolled steps many times, end in every kind of
// tail and take the four-line prefetch path, at a few alignments.
TEST(string_32, long_copies_and_checksums_match_reference)
{
    // Repeated here so that the test also takes the patched paths when it is run alone; after an
    // earlier call it does nothing.
    patch_sites();
    constexpr int LONG = 4 * 4096 + 2 * PAD;
    static uint8_t src[LONG], dst[LONG], ref[LONG];
    for (int n : {127, 128, 129, 1500, 4095, 4096, 4099, 3 * 4096 + 77})
        for (int so : {0, 1, 2})
            for (int d : {0, 4, 17, 31}) {
                fill(src, LONG, n + so);
                fill(dst, LONG, d);
                memcpy(ref, dst, LONG);
                memcpy(ref + PAD + d, src + so, n);
                boot_memcpy(dst + PAD + d, src + so, n);
                ASSERT_EQ(memcmp(dst, ref, LONG), 0) << "memcpy so=" << so << " d=" << d << " n=" << n;
                // The same seed as before restores dst to what ref held before its own copy, so
                // ref serves again for the next routine.
                fill(dst, LONG, d);
                ASSERT_EQ(boot_copy_tofrom_user(dst + PAD + d, src + so, n), 0u);
                ASSERT_EQ(memcmp(dst, ref, LONG), 0) << "copy so=" << so << " d=" << d << " n=" << n;
                uint32_t want = ref_csum(src + so, n);
                ASSERT_EQ(fold(boot_csum_partial(src + so, n, 0)), want) << so << " " << n;
                fill(dst, LONG, d);
                ASSERT_EQ(fold(boot_csum_partial_copy_generic(src + so, dst + PAD + d, n)), want)
                    << "csum copy so=" << so << " d=" << d << " n=" << n;
                ASSERT_EQ(memcmp(dst, ref, LONG), 0);
                memset(ref + PAD + d, 0xa5, n);
                boot_memset(dst + PAD + d, 0xa5, n);
                ASSERT_EQ(memcmp(dst, ref, LONG), 0) << "memset d=" << d << " n=" << n;
            }
}

TEST(string_32, div64_32_matches_the_compiler)
{
    // The shift and xor steps below would stay at zero forever from a zero seed, so this must not
    // be zero.
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 20000; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // The varying shifts spread dividend and divisor over many magnitudes. The divisor can be
        // shifted down to zero, which is why it is then raised to 1.
        uint64_t n = seed >> (i % 40);
        uint32_t d = (uint32_t)(seed >> 20) >> (i % 31);
        if (!d)
            d = 1;
        uint64_t q = n;
        // The quotient comes back through the pointer, overwriting the dividend, and the remainder
        // is the return value; hence the separate copy in q.
        uint32_t r = boot_div64_32(&q, d);
        ASSERT_EQ(q, n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d);
    }
    // Each side of the 16-bit divisor step, with high words at and near
    // their largest remainders.
    for (uint32_t d : {1u, 2u, 3u, 6000u, 0xfffeu, 0xffffu, 0x10000u, 0x10001u, 0xffffffffu})
        for (uint64_t n : {~0ull, 1ull << 32, (1ull << 32) - 1, (1ull << 48) + 5, ((uint64_t)(d - 1) << 32) | 0xffffffffu,
                           ((uint64_t)(d - 1) << 32), 0x0000ffff0000ffffull, 429497ull * 6000 + 5999}) {
            uint64_t q = n;
            uint32_t r = boot_div64_32(&q, d);
            ASSERT_EQ(q, n / d) << n << " / " << d;
            ASSERT_EQ(r, n % d) << n << " % " << d;
        }
}

TEST(string_32, user_copy_from_a_buffer_running_into_an_unmapped_page)
{
    user_fault_area fp;
    static uint8_t dst[600];
    for (int k : {0, 1, 3, 31, 32, 33, 100, 255})
        for (int extra : {1, 5, 64, 200}) {
            // The k readable bytes end exactly at the edge, so a copy of k + extra bytes must
            // fault after k of them and report extra as left.
            fill(fp.edge() - k, k, k);
            memset(dst, 0xee, sizeof(dst));
            unsigned long left = boot_copy_tofrom_user(dst + 3, fp.edge() - k, k + extra);
            EXPECT_EQ(left, (unsigned long)extra) << k << "+" << extra;
            EXPECT_EQ(memcmp(dst + 3, fp.edge() - k, k), 0);
            EXPECT_EQ(boot_csum_partial_copy_generic(fp.edge() - k, dst, k + extra), 0u);
        }
}

// Whole lines from a word-aligned source go eight registers at a time:
// a fault at any byte of such a line, on either side, still leaves
// exactly the bytes before it copied and counts the rest.
TEST(string_32, user_copy_of_word_aligned_lines_faulting_inside_a_line)
{
    user_fault_area fp;
    alignas(32) static uint8_t buf[1024], ref[1024];
    for (int sa : {0, 4, 12, 28})
        for (int k = 64; k < 64 + 33; k++)
            for (int extra : {1, 3, 40, 200}) {
                // Source side: source and destination agree modulo 4, so
                // the lines after the head take the word-aligned path; the
                // fault lands k bytes in.
                uint8_t *from = fp.edge() - k;
                fill(from, k, k + sa);
                memset(buf, 0xee, sizeof(buf));
                // The edge is page-aligned, so from is congruent to -k modulo 4, and -k & 3 gives
                // the destination the same remainder. For k = 65 both are 3. Being a multiple of
                // 4, sa shifts the place within the line without disturbing that.
                uint8_t *into = buf + 32 + (-k & 3) + sa;
                unsigned long left = boot_copy_tofrom_user(into, from, k + extra);
                ASSERT_EQ(left, (unsigned long)extra) << "from sa=" << sa << " k=" << k << "+" << extra;
                ASSERT_EQ(memcmp(into, from, k), 0);
                // Destination side: the same, into the page before the fault.
                uint8_t *to = fp.edge() - k;
                fill(ref, sizeof(ref), k ^ sa);
                memset(to, 0xee, k);
                const uint8_t *src = ref + 32 + (-k & 3) + sa;
                left = boot_copy_tofrom_user(to, src, k + extra);
                ASSERT_EQ(left, (unsigned long)extra) << "to sa=" << sa << " k=" << k << "+" << extra;
                ASSERT_EQ(memcmp(to, src, k), 0);
            }
}

TEST(string_32, user_copy_and_clear_into_an_unmapped_page)
{
    user_fault_area fp;
    static uint8_t src[600];
    fill(src, sizeof(src), 4);
    for (int k : {0, 2, 4, 30, 32, 64, 97})
        for (int extra : {1, 7, 64, 300}) {
            unsigned long left = boot_copy_tofrom_user(fp.edge() - k, src, k + extra);
            // Never below what was really left; everything before the
            // boundary is there.
            EXPECT_GE(left, (unsigned long)extra);
            EXPECT_LE(left, (unsigned long)(k + extra));
            // A count above extra means that many bytes before the edge are not promised. With k =
            // 32, extra = 7 and left = 11, the first 32 - 4 = 28 bytes must be right.
            EXPECT_EQ(memcmp(fp.edge() - k, src, k - (left - extra)), 0);
            // Non-zero bytes first, so that the zeros found afterwards can only come from the
            // clear.
            memset(fp.edge() - k, 0xff, k);
            left = boot_clear_user(fp.edge() - k, k + extra);
            EXPECT_GE(left, (unsigned long)extra);
            EXPECT_LE(left, (unsigned long)(k + extra));
            for (unsigned long i = 0; i < k - (left - extra); i++)
                EXPECT_EQ(fp.edge()[-k + (long)i], 0) << k << " " << i;
        }
}
#endif
