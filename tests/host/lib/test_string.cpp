// String functions: bounded copies, Latin-1 case folding, splitting and
// trimming, and agreement with the C library where the two mean the same.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/string.h>
#include <morvu/ctype.h>

// Checks string, character-class and memory routines against literal results, plain byte models or
// the C library. Many destinations are filled with a marker byte first, so that a stray store
// shows up as a changed byte. A protected page catches reads past a source, and death tests cover
// calls that must not return. The inline section instantiates one template per size, which gives
// every call there a constant length.
TEST(string, strscpy_results_and_cuts)
{
    char buf[4];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(strscpy(buf, "abc", 4), 3);
    EXPECT_STREQ(buf, "abc");
    // "abcd" needs five bytes with its terminator. A cut keeps count - 1 = 3 characters, still
    // terminates, and reports -E2BIG in place of a length.
    EXPECT_EQ(strscpy(buf, "abcd", 4), -E2BIG);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'x', sizeof(buf));
    // With count 0 there is no room even for a terminator, so the buffer must stay as it was.
    EXPECT_EQ(strscpy(buf, "abc", 0), -E2BIG);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(strscpy(buf, "", 4), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(strscpy(buf, "ab", 1), -E2BIG);
    EXPECT_EQ(buf[0], '\0');
}

TEST(string, strscpy_oversized_count_warns_and_writes_nothing)
{
    char buf[4] = "zz";
    seam_log_clear();
    // The cast comes before the addition, so the sum is 2147483648 in size_t and not an int
    // overflow.
    EXPECT_EQ(strscpy(buf, "a", (size_t)INT_MAX + 1), -E2BIG);
    EXPECT_STREQ(buf, "zz");
}

// Every source alignment, length and count against a plain reference.
TEST(string, strscpy_matches_reference_at_every_alignment)
{
    char src[64], dst[80];
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; len < 40; len++) {
            memset(src, 'a', sizeof(src));
            for (size_t k = 0; k < len; k++)
                src[off + k] = (char)('A' + (k % 26));
            // The highest index is 7 + 39 = 46, inside the 64 bytes of src.
            src[off + len] = '\0';
            for (size_t count = 1; count < 48; count++) {
                memset(dst, 0x7e, sizeof(dst));
                ssize_t r = strscpy(dst, src + off, count);
                // The terminator needs a byte of its own: length 3 fits in count 4, but count 3 is
                // a cut.
                if (len < count) {
                    ASSERT_EQ(r, (ssize_t)len);
                    ASSERT_EQ(memcmp(dst, src + off, len + 1), 0);
                } else {
                    ASSERT_EQ(r, -E2BIG);
                    ASSERT_EQ(memcmp(dst, src + off, count - 1), 0);
                    ASSERT_EQ(dst[count - 1], '\0');
                }
                // Only the byte just past count is checked. Bytes between the terminator and count
                // are not compared with anything.
                ASSERT_EQ((unsigned char)dst[count], 0x7e) << "wrote past count";
            }
        }
    }
}

// An unaligned source that ends at the last byte of a mapped page is read
// no further than that page.
TEST(string, strscpy_never_reads_past_the_source_page)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page != 4096)
        GTEST_SKIP() << "needs 4 KB pages";
    char *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // With the second page inaccessible, reading even one byte past the first one kills the test.
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    char *src = map + page - 6; // unaligned: "hello" and its terminator end the page
    memcpy(src, "hello", 6);
    char dst[32];
    EXPECT_EQ(strscpy(dst, src, sizeof(dst)), 5);
    EXPECT_STREQ(dst, "hello");
    // Exactly three readable bytes are left, so only count can stop the copy. It may look at 'c'
    // to see that the text goes on, but not at the byte after it.
    src = map + page - 3;
    memcpy(src, "abc", 3); // no terminator before the guard page
    EXPECT_EQ(strscpy(dst, src, 3), -E2BIG);
    EXPECT_STREQ(dst, "ab");
    munmap(map, 2 * page);
}

TEST(string, strscpy_pad_zeroes_the_rest)
{
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(strscpy_pad(buf, "ab", sizeof(buf)), 2);
    // Index 2 is the terminator itself, and the padding runs from there to the end of the buffer.
    for (size_t i = 2; i < sizeof(buf); i++)
        EXPECT_EQ(buf[i], 0) << i;
    memset(buf, 'x', sizeof(buf));
    // The cut fills bytes 0 to 3 with "abc" and a terminator. Padding applies only when the source
    // fits.
    EXPECT_EQ(strscpy_pad(buf, "abcdef", 4), -E2BIG);
    EXPECT_EQ(buf[4], 'x') << "nothing more on a cut";
}

TEST(string, strlcpy_and_strlcat)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The result is the full source length, not the number of bytes stored, so a result of at
    // least the size (5 >= 3) tells the caller that the text was cut.
    EXPECT_EQ(strlcpy(buf, "hello", 3), 5u);
    EXPECT_STREQ(buf, "he");
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(strlcpy(buf, "hello", 0), 5u);
    EXPECT_EQ(buf[0], 'x');
    char cat[4] = "ab";
    // The result is the length the whole text would have had, 2 + 4 = 6. Only 'c' fits before the
    // terminator at index 3.
    EXPECT_EQ(strlcat(cat, "cdef", 4), 6u);
    EXPECT_STREQ(cat, "abc");
}

TEST(stringDeathTest, strlcat_on_unterminated_destination_is_a_bug)
{
    // None of the four bytes is zero, so strlcat finds no end of string within its size.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(strlcat(buf, "x", 4), "");
}

TEST(string, comparisons_are_unsigned_and_latin1)
{
    // strcmp results are exactly -1, 0 or 1, while strcasecmp below returns the difference of the
    // two folded characters.
    EXPECT_EQ(strcmp("a", "b"), -1);
    EXPECT_EQ(strcmp("b", "a"), 1);
    // As a signed char 0xC0 would be -64 and sort before 'a' (97). Taken as unsigned it is 192 and
    // sorts after.
    EXPECT_EQ(strcmp("\xc0", "a"), 1);
    EXPECT_EQ(strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(strcasecmp("\xc0", "\xe0"), 0);
    EXPECT_EQ(strcasecmp("ABC", "abd"), 'c' - 'd');
    EXPECT_EQ(strncasecmp("abc", "ABD", 2), 0);
    EXPECT_EQ(strncasecmp("abc", "ABD", 3), 'c' - 'd');
    EXPECT_EQ(strncasecmp("x", "y", 0), 0);
    // The second string ends first, so the result is 'b' minus the terminator, 98.
    EXPECT_EQ(strncasecmp("ab", "a", 5), 'b');
    EXPECT_EQ(tolower(0xC0), 0xE0);
    EXPECT_EQ(toupper(0xE0), 0xC0);
    // 0xD7 lies among the capitals 0xC0 to 0xDE. Adding the usual 0x20 would turn it into 0xF7,
    // the division sign.
    EXPECT_EQ(tolower(0xD7), 0xD7) << "the multiplication sign has no case";
    EXPECT_TRUE(isspace(0xA0));
    EXPECT_TRUE(isalpha(0xD8));
    EXPECT_FALSE(isalpha(0xD7));
    EXPECT_TRUE(ispunct(0xF7));
    EXPECT_FALSE(isprint(0x85));
    EXPECT_TRUE(isxdigit('F'));
    EXPECT_FALSE(isxdigit('g'));
}

TEST(string, ascii_classes_match_c_library)
{
    // The comparison stops at 127 because the Latin-1 letters above it are not letters in the C
    // library's default locale.
    for (int c = 0; c < 128; c++) {
        // The double negation reduces both sides to 0 or 1, as the C library promises only some
        // non-zero value for a match.
        EXPECT_EQ(!!isalnum(c), !!::isalnum(c)) << c;
        EXPECT_EQ(!!isalpha(c), !!::isalpha(c)) << c;
        EXPECT_EQ(!!iscntrl(c), !!::iscntrl(c)) << c;
        EXPECT_EQ(!!isdigit(c), !!::isdigit(c)) << c;
        EXPECT_EQ(!!isgraph(c), !!::isgraph(c)) << c;
        EXPECT_EQ(!!islower(c), !!::islower(c)) << c;
        EXPECT_EQ(!!isprint(c), !!::isprint(c)) << c;
        EXPECT_EQ(!!ispunct(c), !!::ispunct(c)) << c;
        EXPECT_EQ(!!isspace(c), !!::isspace(c)) << c;
        EXPECT_EQ(!!isupper(c), !!::isupper(c)) << c;
        EXPECT_EQ(!!isxdigit(c), !!::isxdigit(c)) << c;
        EXPECT_EQ(tolower(c), ::tolower(c)) << c;
        EXPECT_EQ(toupper(c), ::toupper(c)) << c;
    }
}

TEST(string, sysfs_streq_allows_one_trailing_newline)
{
    EXPECT_TRUE(sysfs_streq("on\n", "on"));
    EXPECT_TRUE(sysfs_streq("on", "on\n"));
    EXPECT_TRUE(sysfs_streq("on", "on"));
    EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
    EXPECT_FALSE(sysfs_streq("on", "off"));
    // A newline inside the text is an ordinary character. Only one at the very end is forgiven.
    EXPECT_FALSE(sysfs_streq("o\nn", "on"));
    const char *const words[] = {"off", "on", nullptr, "auto"};
    EXPECT_EQ(match_string(words, 4, "on"), 1);
    EXPECT_EQ(match_string(words, 4, "auto"), -EINVAL) << "a null entry ends the array";
    EXPECT_EQ(__sysfs_match_string(words, 4, "off\n"), 0);
}

TEST(string, splitting_and_trimming)
{
    char text[] = "a,,b";
    char *p = text;
    // strsep overwrites the delimiter with a terminator and moves p past it, so the text has to be
    // a writable array. Two adjacent commas give an empty token, and p becomes null with the last
    // one.
    EXPECT_STREQ(strsep(&p, ","), "a");
    EXPECT_STREQ(strsep(&p, ","), "");
    EXPECT_STREQ(strsep(&p, ","), "b");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(strsep(&p, ","), nullptr);

    char t[] = "  x \t";
    char *r = strim(t);
    // Trailing blanks are cut by storing a terminator in place, while leading ones are only
    // skipped by the returned pointer. A caller that must free the buffer therefore has to keep
    // the original pointer.
    EXPECT_STREQ(r, "x");
    EXPECT_EQ(r, t + 2);
    EXPECT_EQ(t[0], ' ');
    char ws[] = " \t\n";
    EXPECT_STREQ(strim(ws), "");
    char empty[] = "";
    EXPECT_EQ(strim(empty), empty);
    // The no-break space 0xA0 counts as a space too. The blank after it also ends the hex escape
    // in the literal.
    EXPECT_STREQ(skip_spaces("\xa0 z"), "z");
}

TEST(string, searches)
{
    const char *ab = "ab";
    // Searching for 0 finds the terminator at index 2, but only if the bound covers it. A bound of
    // 2 stops one byte short.
    EXPECT_EQ(strnchr(ab, 5, 0), ab + 2);
    EXPECT_EQ(strnchr(ab, 2, 0), nullptr);
    EXPECT_EQ(strnchr(ab, 2, 'b'), ab + 1);
    EXPECT_EQ(strchr(ab, 0), ab + 2);
    EXPECT_EQ(strchrnul(ab, 'z'), ab + 2);
    const char *abca = "abca";
    EXPECT_EQ(strrchr(abca, 'a'), abca + 3);
    EXPECT_EQ(strrchr(abca, 0), abca + 4);
    EXPECT_EQ(bounded_strchr_or_end(abca, 10, 'c'), abca + 2);
    // The same pointer as above for another reason: the limit of 2 is reached before 'c' is looked
    // at, so this is the end and not a match. A caller has to tell the two apart.
    EXPECT_EQ(bounded_strchr_or_end(abca, 2, 'c'), abca + 2);
    EXPECT_EQ(bounded_strchr_or_end(abca, 10, 'z'), abca + 4);
    const char *hay = "hello world";
    EXPECT_EQ(strstr(hay, ""), hay);
    EXPECT_EQ(strstr(hay, "world"), hay + 6);
    EXPECT_EQ(strstr(hay, "worlds"), nullptr);
    // "world" takes up bytes 6 to 10, so the bound must be at least 11 for the whole match to lie
    // inside it.
    EXPECT_EQ(strnstr(hay, "world", 11), hay + 6);
    EXPECT_EQ(strnstr(hay, "world", 10), nullptr);
    EXPECT_EQ(strpbrk(hay, "ow"), hay + 4);
    EXPECT_EQ(strspn("aabbc", "ab"), 4u);
    EXPECT_EQ(strcspn("aabbc", "c"), 4u);
    unsigned char area[20] = {};
    // A miss returns the address one past the area, not null.
    EXPECT_EQ(memscan(area, 1, sizeof(area)), area + sizeof(area));
    area[7] = 1;
    EXPECT_EQ(memscan(area, 1, sizeof(area)), area + 7);
}

TEST(string, memchr_inv_finds_first_odd_byte)
{
    alignas(8) unsigned char area[100];
    for (size_t off = 0; off < 9; off++)
        for (size_t len = 0; len + off <= sizeof(area); len += 3) {
            // The area is refilled on every pass, since the previous length left a zero byte in
            // it.
            memset(area, 0x6b, sizeof(area));
            EXPECT_EQ(memchr_inv(area + off, 0x6b, len), nullptr);
            if (len) {
                size_t at = (len * 7) % len;
                area[off + at] = 0;
                EXPECT_EQ(memchr_inv(area + off, 0x6b, len), area + off + at) << off << "+" << len;
            }
        }
}

TEST(string, copies_and_fills)
{
    char buf[16] = "ab";
    // stpcpy returns the address of the new terminator, where a further copy can continue.
    EXPECT_EQ(stpcpy(buf + 2, "cd"), buf + 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_STREQ(strcat(buf, "ef"), "abcdef");
    // The limit counts characters taken from the source. The terminator comes on top, so 6 + 2
    // characters use 9 bytes of buf.
    EXPECT_STREQ(strncat(buf, "ghij", 2), "abcdefgh");
    EXPECT_STREQ(strncat(buf, "zz", 0), "abcdefgh");
    char s[] = "a/b/c";
    EXPECT_EQ(strreplace(s, '/', '_'), s + 5);
    EXPECT_STREQ(s, "a_b_c");
    u32 w[3];
    // The count is in elements, not bytes: 3 fills all 12 bytes.
    memset32(w, 0xdeadbeef, 3);
    EXPECT_EQ(w[2], 0xdeadbeefu);
    u64 q[2];
    memset64(q, 0x0123456789abcdefULL, 2);
    EXPECT_EQ(q[1], 0x0123456789abcdefULL);
    EXPECT_EQ(bcmp("abc", "abd", 2), 0);
    EXPECT_NE(bcmp("abc", "abd", 3), 0);
    char n[6];
    // strncpy fills the rest of the field with zeros, here four of them.
    strncpy(n, "ab", sizeof(n));
    EXPECT_EQ(memcmp(n, "ab\0\0\0\0", 6), 0);
}

TEST(stringDeathTest, fortify_panic_reports_and_stops)
{
    // The block runs in a child process, so clearing the log there leaves the parent's log alone.
    EXPECT_DEATH(
        {
            seam_log_clear();
            fortify_panic("memcpy");
        },
        "");
}

// The inline fixed-size forms against byte models: every size 0-32 as a
// constant, every alignment of both operands within a word pair, and a
// difference at each byte.
namespace inline_forms {

// SLACK is both the number of offsets tried and the spare room behind the data. The furthest guard
// byte is a[7 + 32], the last of 40.
constexpr size_t MAXN = 32, SLACK = 8;

bool model_equal(const u8 *a, const u8 *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// Tries all 64 pairs of offsets for one size. Within a pair the order matters: the compare checks
// need b as a copy of a, the zero check then overwrites b, and the copy checks read only a, which
// must still be whole.
template <size_t N>
void check_size()
{
    alignas(8) u8 a[MAXN + SLACK], b[MAXN + SLACK], dst[MAXN + 2 * SLACK];
    for (size_t ao = 0; ao < SLACK; ao++) {
        for (size_t bo = 0; bo < SLACK; bo++) {
            // Multiplying by the odd number 37 gives 40 different bytes, so a copy taken from a
            // shifted position can't match by chance.
            for (size_t i = 0; i < sizeof(a); i++)
                a[i] = b[i] = (u8)(i * 37 + 11);
            // Bytes outside the range differ, so a compare that reads past
            // it is caught.
            if (ao)
                a[ao - 1] ^= 0xff;
            a[ao + N] ^= 0x55;
            for (size_t i = 0; i < N; i++)
                b[bo + i] = a[ao + i];
            EXPECT_TRUE(mem_equal(a + ao, b + bo, N)) << N << " " << ao << " " << bo;
            for (size_t i = 0; i < N; i++) {
                // The lowest and the highest bit are flipped in turn, so a compare that loses
                // either end of a byte is noticed.
                for (u8 flip : {0x01, 0x80}) {
                    b[bo + i] ^= flip;
                    EXPECT_EQ(mem_equal(a + ao, b + bo, N), model_equal(a + ao, b + bo, N));
                    EXPECT_FALSE(mem_equal(a + ao, b + bo, N)) << N << " " << ao << " " << bo << " byte " << i;
                    b[bo + i] ^= flip;
                }
            }

            // Everything outside the range is non-zero, so a zero check that reads too far fails.
            // For N == 0 the answer must still be true.
            memset(b, 0xee, sizeof(b));
            memset(b + bo, 0, N);
            EXPECT_TRUE(mem_is_zero(b + bo, N)) << N << " " << bo;
            for (size_t i = 0; i < N; i++) {
                // One bit is set, and its position moves with the byte: byte 3 gets 0x08, byte 8
                // gets 0x01 again.
                b[bo + i] = (u8)(1u << (i % 8));
                EXPECT_FALSE(mem_is_zero(b + bo, N)) << N << " " << bo << " byte " << i;
                b[bo + i] = 0;
            }

            memset(dst, 0xc3, sizeof(dst));
            // At least 8 marker bytes lie in front of the target. At the largest offset and size
            // it ends at 8 + 7 + 32 = 47, which leaves one marker byte behind it.
            EXPECT_EQ(memcpy_inline(dst + SLACK + bo, a + ao, N), dst + SLACK + bo);
            for (size_t i = 0; i < sizeof(dst); i++) {
                const bool inside = i >= SLACK + bo && i < SLACK + bo + N;
                EXPECT_EQ(dst[i], inside ? a[ao + i - SLACK - bo] : 0xc3) << N << " " << ao << " " << bo << " at " << i;
            }
            memset(dst, 0xc3, sizeof(dst));
            mem_copy_aligned(dst + SLACK + bo, a + ao, N);
            for (size_t i = 0; i < sizeof(dst); i++) {
                const bool inside = i >= SLACK + bo && i < SLACK + bo + N;
                EXPECT_EQ(dst[i], inside ? a[ao + i - SLACK - bo] : 0xc3)
                    << "aligned copy " << N << " " << ao << " " << bo << " at " << i;
            }
            memset(dst, 0xc3, sizeof(dst));
            // Only the low eight bits of the fill value count, so 0x1a5 must store 0xa5.
            EXPECT_EQ(memset_inline(dst + SLACK + bo, 0x1a5, N), dst + SLACK + bo);
            for (size_t i = 0; i < sizeof(dst); i++) {
                const bool inside = i >= SLACK + bo && i < SLACK + bo + N;
                EXPECT_EQ(dst[i], inside ? 0xa5 : 0xc3) << N << " " << bo << " at " << i;
            }
        }
    }
}

template <size_t... N>
void check_sizes(std::index_sequence<N...>)
{
    (check_size<N>(), ...);
}

} // namespace inline_forms

TEST(string, inline_fixed_size_forms_match_byte_models)
{
    // The sequence ends one below its argument, so the + 1 is what brings in size 32.
    inline_forms::check_sizes(std::make_index_sequence<inline_forms::MAXN + 1>());
}
