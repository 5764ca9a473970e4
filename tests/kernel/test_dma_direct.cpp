// Streaming maps on a plain tree, where no bridge asked for bouncing and
// the buffer was handed back: memory a narrow mask cannot reach has no
// bounce slot to go through.
#include <morvu/ktest.h>
#include <morvu/dma-mapping.h>
#include <morvu/swiotlb.h>
#include <morvu/device.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>

namespace {

constexpr int CHUNKS = 64;

// A page at or above 16 MB; the order-8 chunks taken on the way are
// handed back by the caller.
unsigned long page_above_16mb(unsigned long (&held)[CHUNKS])
{
    for (int i = 0; i < CHUNKS; i++) {
        held[i] = __get_free_pages(GFP_KERNEL, 8);
        if (held[i] && __pa(reinterpret_cast<void *>(held[i])) >= (16u << 20))
            return held[i];
    }
    return 0;
}

} // namespace

KTEST(dma_direct, narrow_mask_above_its_reach_fails_as_full_without_a_buffer)
{
    // A boot that keeps the buffer bounces instead; one too small for it
    // stops at the first bounce.
    if (swiotlb_active() || swiotlb_no_memory)
        return;
    device dev{};
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "kt-dma24");
    u64 mask = 0xffffff;
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = mask;
    static unsigned long held[CHUNKS];
    for (unsigned long &h : held)
        h = 0;
    unsigned long buf = page_above_16mb(held);
    KT_EXPECT(buf != 0);
    if (buf) {
        u64 seq = log_ring_next_seq(log_ring_current);
        dma_addr_t bus = dma_map_page_attrs(&dev, virt_to_page(reinterpret_cast<void *>(buf)), 0, 4096,
                                            DMA_DIR_TO_DEVICE, 0);
        KT_EXPECT_EQ(bus, DMA_ADDR_ERROR);
        KT_EXPECT_EQ(ktest_log_count(seq, "kt-dma24: swiotlb buffer is full (sz: 4096 bytes), total 0 (slots), "
                                          "used 0 (slots)"),
                     1);
    }
    for (unsigned long h : held)
        if (h)
            free_pages(h, 8);
}
