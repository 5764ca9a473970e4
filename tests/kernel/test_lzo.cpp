// LZO on the big-endian processor: the word-wise match extension and zero
// runs read bytes as they lie, so both versions must round-trip here too.
#include <morvu/ktest.h>
#include <morvu/lzo.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Compresses a page of kernel code, then a page of zeros, with each of the two compressors, and
// feeds both outputs to the one decompressor. All four rounds share the same work area and
// buffers.
KTEST(lzo, round_trips_image_text_and_zero_pages_in_both_versions)
{
    void *work = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL);
    u8 *src = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    u8 *comp = static_cast<u8 *>(kmalloc(lzo1x_worst_compress(4096), GFP_KERNEL));
    u8 *back = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_EXPECT(work && src && comp && back);
    if (!work || !src || !comp || !back)
        return;
    for (int page = 0; page < 2; page++) {
        if (page)
            memset(src, 0, 4096);
        else
            memcpy(src, reinterpret_cast<const void *>(&lzo1x_compress_block), 4096);
        for (int v = 0; v < 2; v++) {
            // In, the room in comp; out, the compressed length. It is therefore set afresh each
            // round.
            size_t n = lzo1x_worst_compress(4096);
            KT_EXPECT_EQ(v ? lzorle1x_1_compress(src, 4096, comp, &n, work) : lzo1x_1_compress(src, 4096, comp, &n, work), 0);
            KT_EXPECT(n <= lzo1x_worst_compress(4096));
            // Only the zero page has a size bound, under 1/64 of its 4096 bytes.
            if (page)
                KT_EXPECT(n < 64);
            size_t out = 4096;
            KT_EXPECT_EQ(lzo1x_decompress_safe(comp, n, back, &out), 0);
            KT_EXPECT_EQ(out, 4096u);
            KT_EXPECT_EQ(memcmp(src, back, 4096), 0);
            // One byte short of the page: the decompressor must report the overrun.
            out = 4095;
            KT_EXPECT_EQ(lzo1x_decompress_safe(comp, n, back, &out), LZO_E_OUTPUT_OVERRUN);
        }
    }
    kfree(work);
    kfree(src);
    kfree(comp);
    kfree(back);
}
