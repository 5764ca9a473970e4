// Compressed-format lookup by magic bytes.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/decompress.h>

// Looks up each two-byte magic and checks the name stored through the last argument, while the
// returned decompressor stays null throughout because none is built in.
TEST(decompress, formats_by_magic)
{
    static const struct {
        unsigned char magic[2];
        const char *name;
    } cases[] = {
        {{0x1f, 0x8b}, "gzip"}, {{0x1f, 0x9e}, "gzip"}, {{0x42, 0x5a}, "bzip2"},       {{0x5d, 0x00}, "lzma"},
        {{0x6d, 0x00}, "lzma-brakvin"}, {{0xfd, 0x37}, "xz"}, {{0x89, 0x4c}, "lzo"}, {{0x02, 0x21}, "lz4"},
        {{0x28, 0xb5}, "zstd"}, {{0x50, 0x4b}, nullptr},  {{0x1f, 0x00}, nullptr},
    };
    for (const auto &c : cases) {
        // A non-null start value shows that the lookup really stored a null name for an unknown
        // magic, rather than leaving the variable alone.
        const char *name = "unset";
        EXPECT_EQ(decompress_format_lookup(c.magic, 2, &name), nullptr) << "no decompressor is built in";
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
    // One byte: nothing read, null name.
    const char *name = "unset";
    EXPECT_EQ(decompress_format_lookup(reinterpret_cast<const unsigned char *>("\x1f"), 1, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    // The name pointer is optional: a known magic with nowhere to store it must still return.
    EXPECT_EQ(decompress_format_lookup(reinterpret_cast<const unsigned char *>("\x1f\x8b"), 2, nullptr), nullptr);
}
