// Pass-through buffers: when a user buffer is mapped in place and when it
// goes through copies, and when a kernel buffer is copied.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/blk_map.h>

namespace {

TEST(BlkMap, user_buffer_copy_choice)
{
    struct {
        unsigned long align, gaps;
        unsigned dma;
        unsigned long boundary;
        bool copy;
    } cases[] = {
        {0x10000000 | 65536, 0, 511, 0, false}, // 512-aligned 64 KiB: in place
        {0x10000003 | 65536, 0, 511, 0, true},  // the same at offset 3
        {0x10000000 | 1000, 0, 511, 0, true},   // a length off the mask
        {0x10000004 | 4096, 0, 7, 0, true},     // a small mask still catches 4
        {0x10000008 | 4096, 0, 7, 0, false},
        {0x10000200 | 4096, 0, 0, 0, false},    // no mask: anything maps
        {0x10000000 | 8192, 0x10000200, 511, 4095, true}, // a gap inside a page boundary
        {0x10000000 | 8192, 0x10001000, 511, 4095, false},
        {0x10000000 | 8192, 0x10000200, 511, 0, false}, // no boundary: gaps ignored
    };
    for (auto &c : cases)
        EXPECT_EQ(blk_map_must_copy(c.align, c.gaps, c.dma, c.boundary), c.copy)
            << std::hex << c.align << " " << c.gaps;
}

TEST(BlkMap, kernel_buffer_on_the_stack_is_always_copied)
{
    const unsigned long stack = 0xc1230000;
    EXPECT_TRUE(blk_map_kern_must_copy(stack + 0x1000, 512, 511, stack));
    EXPECT_TRUE(blk_map_kern_must_copy(stack, 512, 0, stack));
    EXPECT_FALSE(blk_map_kern_must_copy(stack + 8192, 512, 511, stack)); // just past it
    EXPECT_FALSE(blk_map_kern_must_copy(stack - 512, 512, 511, stack));
    EXPECT_TRUE(blk_map_kern_must_copy(0xc2000003, 512, 511, stack));
    EXPECT_TRUE(blk_map_kern_must_copy(0xc2000000, 100, 511, stack));
    EXPECT_FALSE(blk_map_kern_must_copy(0xc2000000, 4096, 511, stack));
}

} // namespace
