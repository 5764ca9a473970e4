// The compressor table (xz is the only one built) and the decoder stream
// made at mount from the image's options.
#include "squashfs.h"
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>

namespace {

// These entries give a known format its id and name but have no methods. They must be turned down
// before squashfs_stream_create or squashfs_decompress_block, which call through the pointers
// without a test.
constexpr squashfs_compressor squashfs_zlib_unsupported = {nullptr, nullptr, nullptr, nullptr, ZLIB_COMPRESSION, "zlib", 0};
constexpr squashfs_compressor squashfs_lz4_unsupported = {nullptr, nullptr, nullptr, nullptr, LZ4_COMPRESSION, "lz4", 0};
constexpr squashfs_compressor squashfs_lzo_unsupported = {nullptr, nullptr, nullptr, nullptr, LZO_COMPRESSION, "lzo", 0};
constexpr squashfs_compressor squashfs_lzma_unsupported = {nullptr, nullptr, nullptr, nullptr, LZMA_COMPRESSION, "lzma", 0};
constexpr squashfs_compressor squashfs_zstd_unsupported = {nullptr, nullptr, nullptr, nullptr, ZSTD_COMPRESSION, "zstd", 0};
constexpr squashfs_compressor squashfs_unknown_comp_ops = {nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0};

// The entry with id 0 must stay last, as it ends the search in squashfs_compressor_find.
const squashfs_compressor *const decompressor[] = {
    &squashfs_zlib_unsupported, &squashfs_lz4_unsupported, &squashfs_lzo_unsupported, &squashfs_xz_comp_ops,
    &squashfs_lzma_unsupported, &squashfs_zstd_unsupported, &squashfs_unknown_comp_ops,
};

// Returns the parsed options, which the caller frees, null or an error pointer.
// msblk->decompressor and bytes_used must be set before, as they are used here and in
// squashfs_block_read.
void *get_comp_opts(super_block *sb, unsigned short flags)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    void *buffer = nullptr, *comp_opts;
    squashfs_page_sink *sink = nullptr;
    int length = 0;

    if (flags & (1u << SQUASHFS_COMP_OPT)) {
        buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
        if (!buffer) {
            comp_opts = ERR_PTR(-ENOMEM);
            goto out;
        }
        // The sink gets the address of buffer as a one-element page array, so buffer has to
        // outlive it.
        sink = squashfs_sink_buffers(&buffer, 1, 0);
        if (!sink) {
            comp_opts = ERR_PTR(-ENOMEM);
            goto out;
        }
        // No stream yet: only a stored options block reads.
        length = squashfs_block_read(sb, sizeof(squashfs_super_block), 0, nullptr, sink);
        if (length < 0) {
            comp_opts = ERR_PTR(length);
            goto out;
        }
    }
    // Called even when the image has no options block, then with a null buffer and length 0. The
    // buffer is freed below, so the result must not point into it.
    if (msblk->decompressor->read_options)
        comp_opts = msblk->decompressor->read_options(msblk, buffer, length);
    else
        comp_opts = nullptr;

out:
    squashfs_sink_free(sink);
    kfree(buffer);
    return comp_opts;
}

} // namespace

// Not null for an unknown id: the search stops at the last entry and returns that.
const squashfs_compressor *squashfs_compressor_find(int id)
{
    int i;
    for (i = 0; decompressor[i]->id; i++)
        if (id == decompressor[i]->id)
            break;
    return decompressor[i];
}

int squashfs_stream_count() { return 1; }

void *squashfs_stream_create(squashfs_sb_info *msblk, void *comp_opts)
{
    return msblk->decompressor->init(msblk, comp_opts);
}

void squashfs_stream_destroy(squashfs_sb_info *msblk)
{
    // The stream may be an error pointer from a failed setup, which must not reach free. Clearing
    // it makes a second call do nothing and has squashfs_block_read refuse compressed blocks.
    if (msblk->stream && !IS_ERR(msblk->stream))
        msblk->decompressor->free(msblk->stream);
    msblk->stream = nullptr;
}

int squashfs_decompress_block(squashfs_sb_info *msblk, bio *b, int offset, int length, squashfs_page_sink *sink)
{
    int res = msblk->decompressor->decompress(msblk, msblk->stream, b, offset, length, sink);
    if (res < 0)
        ERROR("%s decompression failed, data probably corrupt\n", msblk->decompressor->name);
    return res;
}

// Makes the decoder stream from the image's options and returns it, or an error pointer, without
// storing it in msblk. The options are freed after init, so the stream cannot keep pointers to
// them.
void *squashfs_compressor_setup(super_block *sb, unsigned short flags)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    void *stream, *comp_opts = get_comp_opts(sb, flags);
    if (IS_ERR(comp_opts))
        return comp_opts;
    stream = squashfs_stream_create(msblk, comp_opts);
    kfree(comp_opts);
    return stream;
}
