// Xz blocks: the decoder fed bio page by bio page, writing sink page by
// sink page.
#include "squashfs.h"
#include <morvu/bio.h>
#include <morvu/xz.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>

// The decoder may allocate while it runs, so the one stream is guarded by
// a mutex rather than by running with preemption off.
struct squashfs_xz_stream {
    xz_dec *state;
    xz_buf buf;
    sleep_mutex lock;
};

const squashfs_compressor squashfs_xz_comp_ops = {
    squashfs_xz_init, squashfs_xz_options, squashfs_xz_free, squashfs_xz_decompress, XZ_COMPRESSION, "xz", 1,
};

// Options stored in the image are checked; without any, the dictionary is sized for the larger of
// a data block and a metadata block. The caller gets a kmalloc'ed record or an error pointer.
void *squashfs_xz_options(squashfs_sb_info *msblk, void *buf, int len)
{
    auto *opts = static_cast<squashfs_xz_options_rec *>(kmalloc(sizeof(squashfs_xz_options_rec), GFP_KERNEL));
    if (!opts)
        return ERR_PTR(-ENOMEM);
    if (buf) {
        if (len < 8) {
            kfree(opts);
            return ERR_PTR(-EIO);
        }
        u32 dict = get_unaligned_le32(buf);
        // 24576 is 8192 + 16384, so n is 13 and it passes; 20480 is 4096 + 16384, so n is 12 and
        // it is refused. The n >= 30 test comes first to keep the shift by n + 1 below 32.
        unsigned n = dict ? (unsigned)__builtin_ctz(dict) : 0;
        // 2^n or 2^n + 2^(n+1), n its lowest set bit.
        if (!dict || (dict != (1u << n) && (n >= 30 || dict != (1u << n) + (1u << (n + 1))))) {
            kfree(opts);
            return ERR_PTR(-EIO);
        }
        opts->dict_size = (int)dict;
    } else {
        opts->dict_size = (int)max(msblk->block_size, (unsigned)SQUASHFS_METADATA_SIZE);
    }
    return opts;
}

void *squashfs_xz_init(squashfs_sb_info *, void *options)
{
    auto *comp_opts = static_cast<squashfs_xz_options_rec *>(options);
    auto *stream = static_cast<squashfs_xz_stream *>(kmalloc(sizeof(squashfs_xz_stream), GFP_KERNEL));
    if (!stream)
        goto failed;
    // Preallocates for dict_size; a stream that needs more makes the decoder fail, which ends as
    // -EIO in squashfs_xz_decompress.
    stream->state = xz_dec_init(XZ_PREALLOC, (u32)comp_opts->dict_size);
    if (!stream->state)
        goto failed;
    mutex_init(&stream->lock);
    return stream;

failed:
    ERROR("Failed to initialise xz decompressor\n");
    // Null when the first allocation failed, which kfree accepts.
    kfree(stream);
    return ERR_PTR(-ENOMEM);
}

void squashfs_xz_free(void *strm)
{
    auto *stream = static_cast<squashfs_xz_stream *>(strm);
    if (stream) {
        xz_dec_end(stream->state);
        kfree(stream);
    }
}

int squashfs_xz_decompress(squashfs_sb_info *, void *strm, bio *b, int offset, int length,
                           squashfs_page_sink *sink)
{
    auto *stream = static_cast<squashfs_xz_stream *>(strm);
    xz_ret xz_err;
    int total = 0, error = 0;
    // vec is the current bio vector and done the bytes of it already taken.
    unsigned vec = 0, done = 0;

    mutex_lock(&stream->lock);
    // One stream serves block after block, so state left by the previous block, finished or
    // failed, has to go first.
    xz_dec_reset(stream->state);
    stream->buf.in_pos = 0;
    stream->buf.in_size = 0;
    stream->buf.out_pos = 0;
    stream->buf.out_size = PAGE_SIZE;
    stream->buf.out = static_cast<u8 *>(sink_first(sink));

    for (;;) {
        if (stream->buf.in_pos == stream->buf.in_size) {
            // The next page of the bio (vectors may span pages).
            while (vec < b->vcnt && done >= b->vecs[vec].len) {
                vec++;
                done = 0;
            }
            // Input ran out before the decoder saw the end of the stream.
            if (vec >= b->vcnt || length <= 0) {
                error = -EIO;
                break;
            }
            const bio_vector &v = b->vecs[vec];
            // With 4096-byte pages, a vector at offset 3000 of length 3000 yields a piece of 1096
            // bytes, then 1904 from the next page.
            unsigned off = v.offset + done;
            page *pg = v.page + (off >> PAGE_SHIFT);
            off &= PAGE_SIZE - 1;
            int piece = (int)min((unsigned)PAGE_SIZE - off, v.len - done);
            done += (unsigned)piece;
            // offset counts bytes still to skip: 1500 passes over a 1096-byte piece and leaves 404
            // for the next.
            if (offset >= piece) {
                offset -= piece;
                continue;
            }
            int avail = min(length, piece - offset);
            length -= avail;
            stream->buf.in = static_cast<const u8 *>(page_address(pg)) + off + offset;
            stream->buf.in_size = (size_t)avail;
            stream->buf.in_pos = 0;
            offset = 0;
        }
        if (stream->buf.out_pos == stream->buf.out_size) {
            u8 *next = static_cast<u8 *>(sink_next(sink));
            // With no page left, the buffer stays full and the decoder can still read the end of
            // the stream, which yields no output.
            if (next) {
                stream->buf.out = next;
                stream->buf.out_pos = 0;
                total += (int)PAGE_SIZE;
            }
        }
        xz_err = xz_dec_run(stream->state, &stream->buf);
        if (xz_err == XZ_STREAM_END)
            break;
        if (xz_err != XZ_OK) {
            error = -EIO;
            break;
        }
    }
    sink_finish(sink);
    mutex_unlock(&stream->lock);
    // total counts the pages left behind, out_pos the current one: two full 4096-byte pages and
    // 100 bytes give 8292.
    return error ? error : total + (int)stream->buf.out_pos;
}
