// Pools, DMA pools, special-purpose pools, scatter-gather tables and FIFOs
// on the machine itself (big-endian, 32-bit, the image's own allocators).
#include <morvu/ktest.h>
#include <morvu/device_standin.h>
#include <morvu/mempool.h>
#include <morvu/dmapool.h>
#include <morvu/genalloc.h>
#include <morvu/scatterlist.h>
#include <morvu/kfifo.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>

namespace {

// Puts each allocator through requests whose results can be worked out by hand, then compares
// exact pointers, offsets and counts. The mempool case runs on a small backing allocator that
// hands out array slots and can be told to fail, while the gen_pool case manages a static aligned
// buffer. The cases share no state, so none depends on another having run.
struct failing_alloc {
    bool fail;
    char storage[4][16];
    int next;
};

void *test_alloc(gfp_t, void *data)
{
    auto *f = static_cast<failing_alloc *>(data);
    if (f->fail || f->next == 4)
        return nullptr;
    // Slots go out in rising order and next never falls, so a reserve of two holds storage[0] and
    // storage[1].
    return f->storage[f->next++];
}

// Elements live inside failing_alloc on the test's stack, so there is nothing to release.
void test_free(void *, void *) {}

alignas(64) unsigned char sram[1024];

} // namespace

KTEST(pools, mempool_keeps_its_reserve_when_the_allocator_fails)
{
    failing_alloc f = {};
    mempool pool = {};
    KT_EXPECT_EQ(mempool_init(&pool, 2, test_alloc, test_free, &f), 0);
    f.fail = true;
    void *a = mempool_alloc(&pool, GFP_ATOMIC);
    void *b = mempool_alloc(&pool, GFP_ATOMIC);
    // The reserve works as a stack: storage[1] went in last and comes out first.
    KT_EXPECT(a == f.storage[1]);
    KT_EXPECT(b == f.storage[0]);
    // GFP_ATOMIC may not sleep, so an empty reserve gives null instead of waiting for a free.
    KT_EXPECT(mempool_alloc(&pool, GFP_ATOMIC) == nullptr);
    mempool_free(a, &pool);
    KT_EXPECT_EQ(pool.curr_nr, 1);
    mempool_free(b, &pool);
    mempool_exit(&pool);
}

KTEST(pools, dma_pool_blocks_never_cross_the_boundary)
{
    // The pool's device with 32-bit masks, as a driver sets them.
    static device dev;
    static u64 mask = 0xffffffff;
    device_standin_init(&dev, "ktpool");
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = mask;
    dma_pool *pool = dma_pool_create("kt", &dev, 24, 0, 64);
    KT_EXPECT(pool != nullptr);
    if (!pool)
        return;
    // Two 24-byte blocks fit in 64 bytes; a third at 48 would end at 71, so it starts at 64
    // instead.
    static const u32 want[] = {0, 24, 64, 88, 128, 152};
    dma_addr_t handles[6];
    void *blocks[6];
    for (int i = 0; i < 6; i++) {
        blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &handles[i]);
        KT_EXPECT(blocks[i] != nullptr);
        KT_EXPECT_EQ(handles[i] - handles[0], want[i]);
        u32 off = handles[i] - handles[0];
        KT_EXPECT_EQ(off / 64, (off + 23) / 64);
    }
    for (int i = 0; i < 6; i++)
        dma_pool_free(pool, blocks[i], handles[i]);
    dma_addr_t again;
    // The block freed last is the first to be reused.
    KT_EXPECT(dma_pool_alloc(pool, GFP_KERNEL, &again) == blocks[5]);
    dma_pool_free(pool, blocks[5], again);
    dma_pool_destroy(pool);
    KT_EXPECT(dma_pool_create("kt", &dev, 16, 3, 0) == nullptr);
}

KTEST(pools, gen_pool_allocates_aligned_granules)
{
    // Order 5 means granules of 32 bytes, so the 1-byte request below costs 32 and leaves 480 of
    // 512.
    gen_pool *pool = gen_pool_create(5, -1);
    KT_EXPECT(pool != nullptr);
    if (!pool)
        return;
    unsigned long base = reinterpret_cast<unsigned long>(sram);
    // base + 32 is aligned to 32 but not to 64, so the later 64-byte alignment has to come from
    // the address, not from the offset in the chunk.
    KT_EXPECT_EQ(gen_pool_add_virt(pool, base + 32, 0x1000, 512, -1), 0);
    unsigned long a = gen_pool_alloc(pool, 1);
    KT_EXPECT_EQ(a, base + 32);
    KT_EXPECT_EQ(gen_pool_avail(pool), 480u);
    dma_addr_t dma = 0;
    void *p = gen_pool_dma_alloc_align(pool, 64, &dma, 64);
    KT_EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 64, 0u);
    KT_EXPECT_EQ(dma, 0x1000u + (u32)(reinterpret_cast<unsigned long>(p) - base - 32));
    KT_EXPECT_EQ(gen_pool_virt_to_phys(pool, base), (phys_addr_t)-1);
    gen_pool_free(pool, a, 1);
    gen_pool_free(pool, reinterpret_cast<unsigned long>(p), 64);
    KT_EXPECT_EQ(gen_pool_avail(pool), 512u);
    gen_pool_destroy(pool);
}

KTEST(pools, sg_table_chains_past_one_page)
{
    sg_table t;
    KT_EXPECT_EQ(SG_CHUNK_MAX, 204u);
    KT_EXPECT_EQ(sg_alloc_table(&t, 205, GFP_KERNEL), 0);
    // Slot 203, the last of the first 204, becomes the link, leaving 203 data entries there and
    // two in the next array.
    KT_EXPECT(sg_is_chain(&t.first_array[203]));
    KT_EXPECT_EQ(t.data_entries, 205u);
    KT_EXPECT_EQ(sg_nents(t.first_array), 205);
    static unsigned char bytes[205];
    sg_entry *sg;
    unsigned int i;
    for_each_sg(t.first_array, sg, 205, i)
        sg_set_buf(sg, &bytes[i], 1);
    static unsigned char src[205];
    for (i = 0; i < 205; i++)
        src[i] = (unsigned char)(i ^ 0x5a);
    KT_EXPECT_EQ(sg_copy_from_buffer(t.first_array, 205, src, 205), 205u);
    KT_EXPECT_EQ(memcmp(bytes, src, 205), 0);
    sg_free_table(&t);
    KT_EXPECT(t.first_array == nullptr);
}

KTEST(pools, kfifo_wraps_and_keeps_records)
{
    unsigned char buf[8];
    kfifo f;
    KT_EXPECT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    KT_EXPECT_EQ(__kfifo_in(&f, "abcdefghij", 10), 8u);
    char out[8];
    KT_EXPECT_EQ(__kfifo_out(&f, out, 3), 3u);
    // These three bytes wrap into the places freed by "abc".
    KT_EXPECT_EQ(__kfifo_in(&f, "123", 3), 3u);
    KT_EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
    KT_EXPECT_EQ(memcmp(out, "defgh123", 8), 0);

    unsigned char rbuf[1024];
    KT_EXPECT_EQ(__kfifo_init(&f, rbuf, sizeof(rbuf), 1), 0);
    static unsigned char rec[0x102];
    KT_EXPECT_EQ(__kfifo_in_r(&f, rec, 0x102, 2), 0x102u);
    // The two-byte record length is stored low byte first, even on this big-endian machine.
    KT_EXPECT_EQ(rbuf[0], 0x02);
    KT_EXPECT_EQ(rbuf[1], 0x01);
}

KTEST(pools, kstrdup_const_shares_image_strings)
{
    static const char literal[] = "read-only";
    const char *s = kstrdup_const(literal, GFP_KERNEL);
    KT_EXPECT(s == literal);
    kfree_const(s);
    char local[] = "writable";
    const char *c = kstrdup_const(local, GFP_KERNEL);
    KT_EXPECT(c != local);
    KT_EXPECT_STREQ(c, "writable");
    kfree_const(c);
    // The product is 2^32, which wraps to 0 in 32 bits, so the overflow must be caught before
    // allocating.
    KT_EXPECT(vmalloc_array(0x10000, 0x10000) == nullptr);
}
