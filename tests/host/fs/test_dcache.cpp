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
