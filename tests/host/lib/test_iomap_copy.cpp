// Word copies to and from device memory: one plain access per word.
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <asm/io.h>

namespace {

// Puts a recording model in place of device memory, so that each access made by the copy routines
// can be counted and compared by address and value.
struct access {
    phys_addr_t addr;
    u32 value;
};
std::vector<access> writes;
u32 reads;

void record_write(phys_addr_t addr, u32 value) { writes.push_back({addr, value}); }
u32 answer_read(phys_addr_t addr)
{
    reads++;
    // The answer contains the address, so a word read from the wrong place shows in the output.
    return 0xa0000000u | addr;
}

TEST(iomap_copy, each_word_is_one_store_or_load)
{
    seam_mmio_model model = {answer_read, record_write};
    seam_mmio_model *saved = seam_mmio;
    seam_mmio = &model;
    auto *dev = reinterpret_cast<volatile void *>(SEAM_MMIO_OFFSET + 0x4500);

    writes.clear();
    const u64 src[2] = {0x1111111122222222ull, 0x3333333344444444ull};
    __iowrite64_copy(dev, src, 2);
    // Two 64-bit items arrive as four 32-bit stores, at 0x4500, 0x4504, 0x4508 and 0x450c, in the
    // order the words have in memory.
    ASSERT_EQ(writes.size(), 4u);
    const u32 *words = reinterpret_cast<const u32 *>(src);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(writes[i].addr, 0x4500u + 4 * i);
        EXPECT_EQ(writes[i].value, words[i]);
    }

    writes.clear();
    // A count of zero must not touch the device.
    __iowrite32_copy(dev, src, 0);
    EXPECT_TRUE(writes.empty());

    reads = 0;
    u32 out[3] = {};
    __ioread32_copy(out, dev, 3);
    EXPECT_EQ(reads, 3u);
    EXPECT_EQ(out[0], 0xa0004500u);
    EXPECT_EQ(out[2], 0xa0004508u);
    seam_mmio = saved;
}

} // namespace
