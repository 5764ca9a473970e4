// Component hashing: the formula, the salt and the length half.
#include <gtest/gtest.h>
#include <morvu/namei.h>

namespace {

u32 reference_hash(u32 salt, const char *s, unsigned len)
{
    u32 h = salt;
    for (unsigned i = 0; i < len; i++) {
        u32 c = (unsigned char)s[i];
        h = (h + (c << 4) + (c >> 4)) * 11u;
    }
    return h * 1640531527u;
}

TEST(FullNameHash, matches_the_formula_for_every_byte_value)
{
    char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (char)i;
    const void *salt = reinterpret_cast<const void *>(0x12345678ul);
    for (unsigned len : {0u, 1u, 8u, 255u, 256u})
        EXPECT_EQ(full_name_hash(salt, all, len), reference_hash(0x12345678u, all, len)) << len;
    EXPECT_EQ(full_name_hash(nullptr, "", 0), 0u);
    EXPECT_EQ(full_name_hash(nullptr, "a", 1), (((0u + (0x61u << 4) + (0x61u >> 4)) * 11u) * 0x61C88647u));
}

TEST(FullNameHash, salt_changes_the_hash)
{
    EXPECT_NE(full_name_hash(reinterpret_cast<void *>(0x1000ul), "name", 4),
              full_name_hash(reinterpret_cast<void *>(0x2000ul), "name", 4));
}

TEST(HashlenString, carries_the_length_in_the_upper_half)
{
    const void *salt = reinterpret_cast<const void *>(0xc0001000ul);
    u64 hl = hashlen_string(salt, "component");
    EXPECT_EQ(hl >> 32, 9u);
    EXPECT_EQ((u32)hl, full_name_hash(salt, "component", 9));
    EXPECT_EQ(hashlen_string(salt, "") >> 32, 0u);
}

} // namespace
