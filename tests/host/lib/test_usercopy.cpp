// User-memory copies, user strings and MAC-address text. Faults come from
// a page that faults just past a usable one (support/user_pages.h): a real
// unmapped page on the big-endian build, the host seam elsewhere.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "support/user_pages.h"
#include "seam/host_names.h"
#include <morvu/uaccess.h>
#include <morvu/net_utils.h>
#include <morvu/string.h>
#include "../../../mm/slab_internal.h"

namespace {
// Copies s to end just before p; returns the start.
char *place_before(uint8_t *p, const char *s, size_t n)
{
    char *start = reinterpret_cast<char *>(p) - n;
    memcpy(start, s, n);
    return start;
}
} // namespace

TEST(usercopy, copy_from_user_zeroes_what_faulted)
{
    user_fault_area a;
    unsigned char dst[16];
    memset(a.edge() - 10, 0x5a, 10);
    memset(dst, 0xee, sizeof(dst));
    EXPECT_EQ(_copy_from_user(dst, a.edge() - 10, 16), 6u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(dst[i], i < 10 ? 0x5a : 0) << i;
    // A range reaching the kernel half copies nothing and zeroes all.
    memset(dst, 0xee, sizeof(dst));
    EXPECT_EQ(_copy_from_user(dst, reinterpret_cast<void *>(USER_SPACE_END - 8), 16), 16u);
    for (unsigned char c : dst)
        EXPECT_EQ(c, 0);
    EXPECT_EQ(_copy_to_user(reinterpret_cast<void *>(USER_SPACE_END), dst, 1), 1u);
    EXPECT_EQ(clear_user(reinterpret_cast<void *>(USER_SPACE_END - 1), 2), 2u);
}

TEST(usercopy, copy_to_user_and_clear_stop_at_the_fault)
{
    user_fault_area a;
    unsigned char src[64];
    for (int i = 0; i < 64; i++)
        src[i] = (unsigned char)(i + 1);
    memset(a.edge() - 40, 0, 40);
    unsigned long left = _copy_to_user(a.edge() - 40, src, 64);
    EXPECT_GE(left, 24u);
    EXPECT_LE(left, 64u);
    EXPECT_EQ(memcmp(a.edge() - 40, src, 64 - left), 0);
    EXPECT_EQ(_copy_to_user(a.edge() - 40, src, 40), 0u);
    EXPECT_EQ(memcmp(a.edge() - 40, src, 40), 0);
    left = clear_user(a.edge() - 40, 64);
    EXPECT_GE(left, 24u);
    for (unsigned long i = 0; i < 64 - left; i++)
        EXPECT_EQ(a.edge()[-40 + (long)i], 0) << i;
}

TEST(usercopy, strncpy_from_user_cases)
{
    user_fault_area a;
    static const struct {
        const char *src;
        size_t srclen;
        long count;
        long want;
        const char *stored; // want bytes, or want + 1 with the terminator
        size_t stored_len;
    } cases[] = {
        {"ab\0x", 4, 8, 2, "ab\0\0", 4}, // nothing after the terminator leaks
        {"abcdef", 7, 3, 3, "abc", 3},   // no terminator within count
        {"abcdefgh", 9, 8, 8, "abcdefgh", 8},
        {"abcdefgh", 9, 9, 8, "abcdefgh\0", 9},
        {"", 1, 5, 0, "\0\0\0\0", 4}, // a whole word, cleared after the terminator
        {"a\0yz", 4, 8, 1, "a\0\0\0", 4},
        {"abc", 4, 8, 3, "abc\0", 4},
        {"\x80\x01\0z", 4, 8, 2, "\x80\x01\0\0", 4}, // high and low bytes before the terminator
        {"abcdefg", 8, 12, 7, "abcdefg\0", 8},
        {"x", 2, 0, 0, "", 0},
        {"x", 2, -1, 0, "", 0},
    };
    // Sources at every alignment, into an aligned destination (whole words)
    // and a misaligned one.
    for (const auto &c : cases)
        for (int misalign = 0; misalign < 8; misalign++) {
            char *src = place_before(a.edge() - 64 + misalign % 4, c.src, c.srclen);
            alignas(4) char buf[36];
            char *dst = buf + misalign / 4;
            memset(buf, '#', sizeof(buf));
            EXPECT_EQ(strncpy_from_user(dst, src, c.count), c.want) << c.src << " " << c.count;
            EXPECT_EQ(memcmp(dst, c.stored, c.stored_len), 0) << c.src << " " << c.count;
            EXPECT_EQ(dst[c.stored_len], '#') << c.src << " " << c.count;
        }
}

namespace {
// The copy one byte at a time, as the word loops must answer: fault is the
// first byte that faults. Only the bytes up to the terminator are stored.
long byte_copy(char *dst, const char *src, long count, const uint8_t *fault)
{
    for (long i = 0; i < count; i++) {
        if (reinterpret_cast<const uint8_t *>(src + i) >= fault)
            return -EFAULT;
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    return count < 0 ? 0 : count;
}
} // namespace

// Every terminator position against the faulting page and every alignment
// of source and destination, with 0x01 and high bytes before the terminator
// (a borrow from a zero byte runs into a 0x01 one). The object copy takes
// its in-line path inside the cache's window and the general one outside
// it: both must answer as the byte loop.
TEST(usercopy, string_copies_match_a_byte_loop)
{
    user_fault_area a;
    kmem_cache cache{};
    cache.user_offset = 8;
    cache.user_size = 40;
    static const uint8_t fill[] = {0x01, 0x01, 0x80, 'q', 0xfe, 0x01, 0x7f};
    for (int span = 1; span <= 24; span++)
        for (int len = 0; len <= span; len++) {
            // len == span: no terminator before the faulting page.
            char *src = reinterpret_cast<char *>(a.edge()) - span;
            for (int i = 0; i < span; i++)
                src[i] = i == len ? 0 : (char)fill[(i * 3 + span) % sizeof(fill)];
            const long counts[] = {1, 2, 3, 4, 5, len, len + 1, span, span + 1, 100};
            for (int dalign = 0; dalign < 4; dalign++)
                for (long count : counts) {
                    alignas(8) char want[128], got[128], obj[128];
                    memset(want, '#', sizeof(want));
                    const long r = byte_copy(want + 8 + dalign, src, count, a.edge());
                    const auto same = [&](const char *what, long res, const char *buf) {
                        EXPECT_EQ(res, r) << what << " span " << span << " len " << len << " dst+" << dalign
                                          << " count " << count;
                        if (res != r || r < 0)
                            return;
                        // The terminator too when it fit; past it only zeros.
                        const long kept = r < count ? r + 1 : r;
                        EXPECT_EQ(memcmp(buf + 8 + dalign, want + 8 + dalign, (size_t)kept), 0)
                            << what << " span " << span << " len " << len << " dst+" << dalign << " count " << count;
                        for (long i = kept; i < count && 8 + dalign + i < 128; i++) {
                            if (buf[8 + dalign + i] != '#') {
                                EXPECT_EQ(buf[8 + dalign + i], 0) << what << " stored past the terminator at " << i;
                            }
                        }
                        for (long i = count; 8 + dalign + i < 128; i++)
                            EXPECT_EQ(buf[8 + dalign + i], '#') << what << " stored past count at " << i;
                    };
                    memset(got, '#', sizeof(got));
                    same("plain", strncpy_from_user(got + 8 + dalign, src, count), got);
                    // The window is obj[8..48): the smaller counts fit it.
                    memset(obj, '#', sizeof(obj));
                    same(count + dalign <= 40 ? "in window" : "past window",
                         strncpy_from_user_object(&cache, obj, obj + 8 + dalign, src, count), obj);
                    memset(obj, '#', sizeof(obj));
                    same("before window", strncpy_from_user_object(&cache, obj + 4, obj + 8 + dalign, src, count),
                         obj);
                }
        }
}

TEST(usercopy, strnlen_user_cases)
{
    user_fault_area a;
    // Word-aligned strings at the start of an aligned block.
    uint8_t *base = a.edge() - 256;
    static const struct {
        const char *s;
        long count, want;
    } cases[] = {
        {"abc", 10, 4}, {"abc", 2, 4}, {"abcdefg", 5, 8}, {"abcdefghij", 4, 5}, {"", 1, 1}, {"a", 0, 0},
        {"abcdefgh", 8, 9}, {"abcdefgh", 9, 9},
    };
    for (const auto &c : cases) {
        memcpy(base, c.s, strlen(c.s) + 1);
        EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(base), c.count), c.want) << c.s << " " << c.count;
    }
    // Unaligned starts count only from the start.
    memcpy(base, "xyzhello", 9);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(base + k), 100), 9 - k);
}

TEST(usercopy, strings_running_into_a_faulting_page)
{
    user_fault_area a;
    for (size_t gap = 0; gap < 6; gap++)       // bytes between terminator and edge
        for (size_t len = 0; len < 11; len++) { // string length
            std::string s(len, 'q');
            char *start = place_before(a.edge() - gap, s.c_str(), len + 1);
            // Word-aligned, so the copy takes whole words up to the fault.
            alignas(4) char dst[32];
            EXPECT_EQ(strnlen_user(start, 100), (long)len + 1) << gap << " " << len;
            EXPECT_EQ(strncpy_from_user(dst, start, 100), (long)len) << gap << " " << len;
            EXPECT_EQ(std::string(dst), s);
            // Unterminated up to the edge: a fault, unless count ends first.
            memset(a.edge() - gap - len - 1, 'q', gap + len + 1);
            EXPECT_EQ(strnlen_user(start, 100), 0) << gap << " " << len;
            EXPECT_EQ(strncpy_from_user(dst, start, 100), -EFAULT) << gap << " " << len;
            const long room = (long)(gap + len + 1);
            EXPECT_EQ(strnlen_user(start, room), room + 1) << gap << " " << len;
            EXPECT_EQ(strncpy_from_user(dst, start, room), room) << gap << " " << len;
            EXPECT_EQ(strncpy_from_user(dst + 1, start, 100), -EFAULT) << "misaligned " << gap << " " << len;
        }
}

TEST(usercopy, strings_running_into_the_user_limit)
{
    user_limit_area l;
    ASSERT_TRUE(l.ok()) << "the page below the user limit could not be mapped";
    memset(l.end() - 64, 'x', 64);
    for (int k = 1; k < 12; k++) {
        char *s = reinterpret_cast<char *>(l.end() - k);
        char dst[32];
        EXPECT_EQ(strnlen_user(s, 100), 0) << k;
        EXPECT_EQ(strncpy_from_user(dst, s, 100), -EFAULT) << k;
        EXPECT_EQ(strncpy_from_user(dst, s, k), k) << "the caller's limit came first";
    }
    l.end()[-1] = 0;
    EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(l.end() - 6), 100), 6);
    char dst[32];
    EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<char *>(l.end() - 6), 100), 5);
    EXPECT_STREQ(dst, "xxxxx");
    EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(l.end()), 100), 0);
    EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<char *>(l.end()), 100), -EFAULT);
    EXPECT_EQ(check_zeroed_user(l.end() - 2, 3), -EFAULT);
    unsigned char buf[8];
    EXPECT_EQ(_copy_from_user(buf, l.end() - 4, 8), 8u) << "a range past the limit is refused whole";
}

TEST(usercopy, check_zeroed_user_masks_bytes_outside_the_range)
{
    user_fault_area a;
    uint8_t *p = a.edge() - 64;
    memset(p, 0xff, 64);
    for (size_t start = 0; start < 8; start++)
        for (size_t size = 0; size < 20; size++) {
            memset(p + 16, 0xff, 40);
            memset(p + 16 + start, 0, size);
            EXPECT_EQ(check_zeroed_user(p + 16 + start, size), 1) << start << " " << size;
            for (size_t k = 0; k < size; k++) {
                p[16 + start + k] = 1;
                EXPECT_EQ(check_zeroed_user(p + 16 + start, size), 0) << start << " " << size << " " << k;
                p[16 + start + k] = 0;
            }
        }
    memset(a.edge() - 8, 0, 8);
    EXPECT_EQ(check_zeroed_user(a.edge() - 3, 3), 1) << "ends exactly at the faulting page";
    EXPECT_EQ(check_zeroed_user(a.edge() - 3, 4), -EFAULT);
}

TEST(usercopy, mac_pton)
{
    static const struct {
        const char *s;
        bool ok;
        u8 mac[6];
    } cases[] = {
        {"00:1A:2b:3C:4d:5E", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"00:11:22:33:44:55x", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"ff:ff:ff:ff:ff:ff", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"00-11-22-33-44-55", false, {}},
        {"0:11:22:33:44:55", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"00:11:22:33:44", false, {}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        u8 mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(mac_pton(c.s, mac), c.ok) << c.s;
        const u8 untouched[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(memcmp(mac, c.ok ? c.mac : untouched, 6), 0) << c.s;
    }
}
