// UUID texts: validity and both byte orders.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include <morvu/uuid.h>

namespace {
const char text[] = "a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6";
}

TEST(uuid, validity)
{
    EXPECT_TRUE(uuid_is_valid(text));
    EXPECT_TRUE(uuid_is_valid("A1B2C3D4-E5F6-A7B8-C9D0-E1F2A3B4C5D6"));
    EXPECT_TRUE(uuid_is_valid("a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6\n")) << "a 37th character is ignored";
    EXPECT_FALSE(uuid_is_valid("a1b2c3d4-e5f6a-7b8-c9d0-e1f2a3b4c5d6"));
    EXPECT_FALSE(uuid_is_valid("a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5dg"));
    EXPECT_FALSE(uuid_is_valid("a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d"));
    EXPECT_FALSE(uuid_is_valid("a1b2c3d4e5f6-a7b8-c9d0-e1f2a3b4c5d6x"));
}

TEST(uuid, parse_both_orders)
{
    uuid_bytes u;
    ASSERT_EQ(uuid_parse(text, &u), 0);
    const u8 want_u[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0xa7, 0xb8,
                           0xc9, 0xd0, 0xe1, 0xf2, 0xa3, 0xb4, 0xc5, 0xd6};
    EXPECT_EQ(memcmp(u.b, want_u, 16), 0);
    guid_bytes g;
    ASSERT_EQ(guid_parse(text, &g), 0);
    const u8 want_g[16] = {0xd4, 0xc3, 0xb2, 0xa1, 0xf6, 0xe5, 0xb8, 0xa7,
                           0xc9, 0xd0, 0xe1, 0xf2, 0xa3, 0xb4, 0xc5, 0xd6};
    EXPECT_EQ(memcmp(g.b, want_g, 16), 0);
    memset(&u, 0x5a, sizeof(u));
    EXPECT_EQ(uuid_parse("not-a-uuid", &u), -EINVAL);
    EXPECT_EQ(u.b[0], 0x5a) << "nothing is written for a bad text";
}

TEST(uuid, generated_identifiers_carry_version_and_variant)
{
    bool differ = false;
    u8 prev[16] = {};
    for (int i = 0; i < 64; i++) {
        u8 r[16];
        generate_random_uuid(r);
        EXPECT_EQ(r[6] & 0xf0, 0x40);
        EXPECT_EQ(r[8] & 0xc0, 0x80);
        differ |= memcmp(r, prev, 16) != 0 && i > 0;
        memcpy(prev, r, 16);
        generate_random_guid(r);
        EXPECT_EQ(r[7] & 0xf0, 0x40);
        EXPECT_EQ(r[8] & 0xc0, 0x80);
        uuid_bytes u;
        uuid_gen(&u);
        EXPECT_EQ(u.b[6] & 0xf0, 0x40);
        EXPECT_EQ(u.b[8] & 0xc0, 0x80);
        guid_bytes g;
        guid_gen(&g);
        EXPECT_EQ(g.b[7] & 0xf0, 0x40);
        EXPECT_EQ(g.b[8] & 0xc0, 0x80);
    }
    EXPECT_TRUE(differ);
}
