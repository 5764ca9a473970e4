// Dentry-cache formulas: the hash bucket of a name and the in-lookup bucket
// of (parent, hash).
#include <gtest/gtest.h>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include <morvu/fs_internal.h>

namespace {

TEST(DentryHash, bucket_is_the_top_bits_of_the_hash)
{
    EXPECT_EQ(dentry_hash_bucket(0xffffffffu, 14), 16383ul);
    EXPECT_EQ(dentry_hash_bucket(0x80000000u, 14), 8192ul);
    EXPECT_EQ(dentry_hash_bucket(0x0003ffffu, 14), 0ul);
    EXPECT_EQ(dentry_hash_bucket(0x12345678u, 10), 0x12345678u >> 22);
}

// Every table size, one bucket included: the top shift bits, 0 for shift 0.
TEST(DentryHash, bucket_agrees_with_the_plain_shift_at_every_size)
{
    for (unsigned shift = 0; shift < 32; shift++)
        for (u32 hash : {0u, 1u, 0x7fffffffu, 0x80000000u, 0x9e3779b9u, 0xfffffffeu, 0xffffffffu}) {
            const unsigned long want = shift ? (unsigned long)(hash >> (32 - shift)) : 0ul;
            EXPECT_EQ(dentry_hash_bucket(hash, shift), want) << shift << " " << hash;
            // The look-ups' form, with the count the table keeps.
            EXPECT_EQ(dentry_hash_bucket_down(hash, 31 - shift), want) << shift << " " << hash;
        }
}

TEST(DentryHash, in_lookup_bucket_formula)
{
    const void *parent = reinterpret_cast<const void *>(0xc0ffee40ul);
    for (u32 hash : {0u, 1u, 0x9e3779b9u, 0xffffffffu}) {
        u32 v = (u32)(0xc0ffee40u / 32) + hash;
        EXPECT_EQ(in_lookup_bucket(parent, hash), (unsigned long)((u32)(v * 0x61C88647u) >> 22)) << hash;
        EXPECT_LT(in_lookup_bucket(parent, hash), 1024ul);
    }
}

} // namespace

#include <morvu/name_compare.h>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The word-at-a-time compare agrees with memcmp for every length, both
// alignments and a difference at each position, and reads nothing past the
// names: both end at the page before an inaccessible one.
TEST(DentryNameCompare, agrees_with_memcmp_and_stays_inside_the_names)
{
    const long page = sysconf(_SC_PAGESIZE);
    auto *map = static_cast<unsigned char *>(
        mmap(nullptr, (size_t)page * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, (size_t)page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + 3 * page, (size_t)page, PROT_NONE), 0);
    unsigned char *end_a = map + page, *end_b = map + 3 * page;
    for (u32 len = 0; len <= 64; len++) {
        for (u32 skew = 0; skew < 4; skew++) {
            // a ends at its page end; b at its own, moved down by skew
            // so the two differ in alignment.
            unsigned char *a = end_a - len, *b = end_b - len - skew;
            for (u32 i = 0; i < len; i++)
                a[i] = b[i] = (unsigned char)('a' + (i * 7 + len) % 26);
            EXPECT_TRUE(name_bytes_equal(a, b, len)) << len << " " << skew;
            for (u32 pos = 0; pos < len; pos++) {
                b[pos] ^= 0x20;
                EXPECT_FALSE(name_bytes_equal(a, b, len)) << len << " " << skew << " " << pos;
                EXPECT_EQ(name_bytes_equal(a, b, len), memcmp(a, b, len) == 0);
                b[pos] ^= 0x20;
            }
        }
    }
    munmap(map, (size_t)page * 4);
}

} // namespace
