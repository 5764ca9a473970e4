// The plain map accessors: one native-order access of the bus width,
// zero-extended, and copies through the cached mapping when there is one.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include <morvu/mtd/map.h>

namespace {

// Runs the accessors that simple_map_init installs over small arrays used as the bus window.
// Expected words are built with memcpy into a type of the same width, so they follow the host's
// byte order. The map is initialised again after each change of bus_width, while a cached mapping
// set later is picked up without that.
TEST(map_simple, words_of_the_bus_width_read_zero_extended_in_native_order)
{
    // The alignment makes offsets 4 and 8 fit for 2- and 4-byte accesses.
    alignas(4) u8 window[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    mtd_map map = {};
    map.virt_addr = window;
    for (int width : {1, 2, 4}) {
        map.bus_width = width;
        simple_map_init(&map);
        unsigned long want;
        if (width == 1) {
            want = window[4];
        } else if (width == 2) {
            u16 v;
            memcpy(&v, window + 4, 2);
            want = v;
        } else {
            u32 v;
            memcpy(&v, window + 4, 4);
            want = v;
        }
        EXPECT_EQ(map.read_word(&map, 4).x, want) << width;
    }
    // Bytes 9a bc give 0x9abc on a big-endian host; a little-endian one would read 0xbc9a.
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        map.bus_width = 2;
        simple_map_init(&map);
        EXPECT_EQ(map.read_word(&map, 4).x, 0x9abcul) << "the most significant byte first";
    }
    map.bus_width = 2;
    simple_map_init(&map);
    map.write_word(&map, {0xabcd}, 8);
    u16 stored;
    memcpy(&stored, window + 8, 2);
    EXPECT_EQ(stored, 0xabcd);
    EXPECT_EQ(window[10], 0) << "only the bus width";
}

TEST(map_simple, copies_use_the_cached_mapping_when_there_is_one)
{
    u8 window[8] = {1, 2, 3, 4, 5, 6, 7, 8}, cached[8] = {9, 9, 9, 9, 9, 9, 9, 9}, out[3];
    mtd_map map = {};
    map.virt_addr = window;
    map.bus_width = 1;
    simple_map_init(&map);
    map.copy_out(&map, out, 2, 3);
    EXPECT_EQ(out[0], 3);
    // Every cached byte is 9 while window[2] is 3, so out[0] tells which source was read.
    map.cached_addr = cached;
    map.copy_out(&map, out, 2, 3);
    EXPECT_EQ(out[0], 9);
    const u8 in[2] = {0xee, 0xef};
    map.copy_in(&map, 6, in, 2);
    EXPECT_EQ(window[7], 0xef) << "writes go to the window";
    EXPECT_EQ(cached[7], 9);
}

} // namespace
