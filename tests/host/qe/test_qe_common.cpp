// The multi-user RAM over the register model's window: offsets from 0,
// alignment, fixed blocks, zero filling, release by offset and the bus
// addresses the engines see.
#include "qe/qe_fixture.h"
#include <morvu/errno.h>

using namespace qetest;

namespace {

// Drives the allocator through the offsets it returns and checks the results in the model's own
// memory, which byte() reaches without going through the driver. Set-up builds the model and tree
// first and the pool second, so each fixture test starts with an empty pool. The missing-node test
// stands outside the fixture because it needs a tree in which set-up fails.
struct Muram : qe_fixture {
    void SetUp() override
    {
        qe_fixture::SetUp();
        ASSERT_EQ(cpm_muram_setup(), 0);
    }
    u8 &byte(u32 off) { return m.mem[qemodel::MURAM_OFF + off]; }
};

TEST_F(Muram, first_block_of_a_fresh_pool_is_offset_0)
{
    EXPECT_EQ(cpm_muram_alloc(16, 8), 0);
    // Bytes 0..15 are taken, so the next multiple of 64 is 64 itself; 16..63 stays free for the
    // 8-byte request.
    EXPECT_EQ(cpm_muram_alloc(16, 64), 64);
    EXPECT_EQ(cpm_muram_alloc(8, 8), 16) << "first fit fills the gap";
    cpm_muram_free(0);
    EXPECT_EQ(cpm_muram_alloc(16, 1), 0) << "freed by offset alone";
}

TEST_F(Muram, blocks_are_zero_filled_through_the_mapping)
{
    // Dirties the memory first, so zeros found later must have been written by the allocator.
    for (u32 i = 0; i < 64; i++)
        byte(i) = 0xa5;
    s32 off = cpm_muram_alloc(13, 1);
    ASSERT_EQ(off, 0);
    for (u32 i = 0; i < 13; i++)
        EXPECT_EQ(byte(i), 0) << i;
    EXPECT_EQ(byte(13), 0xa5) << "nothing past the block";
    // Covers 17..22, which neither starts nor ends on a word boundary; bytes 16 and 23 are the
    // neighbours that must survive.
    s32 odd = cpm_muram_alloc_fixed(17, 6);
    ASSERT_EQ(odd, 17);
    for (u32 i = 17; i < 23; i++)
        EXPECT_EQ(byte(i), 0) << i;
    EXPECT_EQ(byte(16), 0xa5);
    EXPECT_EQ(byte(23), 0xa5);
}

TEST_F(Muram, fixed_blocks_take_exactly_their_range)
{
    EXPECT_EQ(cpm_muram_alloc_fixed(0x100, 32), 0x100);
    EXPECT_EQ(cpm_muram_alloc_fixed(0x110, 8), -ENOMEM) << "overlaps";
    // 0xbff0 + 0x20 = 0xc010, past the 0xc000 bytes of the pool.
    EXPECT_EQ(cpm_muram_alloc_fixed(0xbff0, 0x20), -ENOMEM) << "runs off the end";
    EXPECT_EQ(cpm_muram_alloc(0x100, 0x100), 0);
    EXPECT_EQ(cpm_muram_alloc(0x100, 0x100), 0x200) << "aligned past the fixed block";
    cpm_muram_free(0x100);
    // Freeing 0x100 returned all 32 bytes, so a block inside that range fits now.
    EXPECT_EQ(cpm_muram_alloc_fixed(0x110, 8), 0x110);
}

TEST_F(Muram, exhaustion_and_harmless_frees)
{
    EXPECT_EQ(cpm_muram_alloc(0xc000, 8), 0);
    EXPECT_EQ(cpm_muram_alloc(1, 1), -ENOMEM);
    // A caller may hand a failed allocation's result straight to free.
    cpm_muram_free(-ENOMEM);
    cpm_muram_free(0x40); // never handed out
    EXPECT_EQ(cpm_muram_alloc(1, 1), -ENOMEM) << "a stray free releases nothing";
    cpm_muram_free(0);
    EXPECT_EQ(cpm_muram_alloc(0xc000, 8), 0);
}

TEST_F(Muram, addresses_offsets_and_bus_addresses)
{
    s32 off = cpm_muram_alloc(64, 64);
    s32 off2 = cpm_muram_alloc(64, 64);
    ASSERT_EQ(off2, 64);
    void *p = cpm_muram_addr((unsigned long)off2);
    EXPECT_EQ(cpm_muram_offset(p), 64u);
    EXPECT_EQ(cpm_muram_dma(p), qemodel::QE_BASE + qemodel::MURAM_OFF + 64);
    iowrite32be(0x11223344, p);
    EXPECT_EQ(m.get32(qemodel::MURAM_OFF + 64), 0x11223344u);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(cpm_muram_setup(), 0) << "a second set-up changes nothing";
    EXPECT_EQ(cpm_muram_alloc(64, 64), 128);
}

TEST(MuramSetup, missing_node_is_enodev)
{
    pa_memory mem;
    mem.setup(16);
    qemodel::model m;
    qemodel::current() = &m;
    // A pool that is already up makes set-up return 0, so old state must go before the missing
    // node can be noticed.
    reset_qe_state();
    tree_opts o;
    o.with_qe = false;
    oftest::loaded_tree t(oftest::dtb_from_text("qe-none", tree_text(o)));
    seam_log_clear();
    EXPECT_EQ(cpm_muram_setup(), -ENODEV);
    EXPECT_TRUE(strstr(seam_log(), "Cannot find CPM muram data node"));
    EXPECT_EQ(cpm_muram_alloc(16, 8), -ENOMEM);
    // The model is a local, so the global pointer must not outlive it.
    qemodel::current() = nullptr;
}

} // namespace
