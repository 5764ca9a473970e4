// A compressed block through the xz decoder into sinks of 1 and 32 pages:
// no output past the sink, and the result is at most its length or -EIO.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fs/squashfs_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 64 * 4096)
        return 0;
    sqt::world_setup();
    // The first byte picks where the block starts in its first page.
    unsigned offset = data[0] * 16u;
    data++;
    size--;
    unsigned npages = (unsigned)((offset + size + 4095) / 4096);
    bio *b = bio_kmalloc(GFP_KERNEL, npages ? npages : 1);
    size_t left = size;
    for (unsigned i = 0, off = offset; i < npages; i++, off = 0) {
        page *pg = alloc_page(GFP_KERNEL);
        unsigned n = (unsigned)(left < 4096 - off ? left : 4096 - off);
        memcpy(static_cast<u8 *>(page_address(pg)) + off, data + (size - left), n);
        left -= n;
        if (!bio_add_page(b, pg, n, off))
            abort();
    }
    squashfs_sb_info msblk{};
    msblk.block_size = 131072;
    squashfs_xz_options_rec opts{131072};
    void *stream = squashfs_xz_init(&msblk, &opts);
    if (IS_ERR(stream))
        abort();
    for (int count : {1, 32}) {
        void **bufs = static_cast<void **>(calloc((size_t)count, sizeof(void *)));
        for (int i = 0; i < count; i++)
            bufs[i] = malloc(4096);
        squashfs_page_sink *sink = squashfs_sink_buffers(bufs, count, 0);
        int res = squashfs_xz_decompress(&msblk, stream, b, 0, (int)size, sink);
        if (res != -EIO && (res < 0 || res > count * 4096))
            abort();
        squashfs_sink_free(sink);
        for (int i = 0; i < count; i++)
            free(bufs[i]);
        free(bufs);
    }
    squashfs_xz_free(stream);
    bio_free_pages(b);
    bio_put(b);
    return 0;
}
