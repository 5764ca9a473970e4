// Deflate: "deflate" is a raw stream with a 2 KB window (as the compressor
// of the single-call kind and as scomp), "zlib-deflate" a zlib-wrapped one
// (scomp only). Each context keeps one stream per direction with its own
// work area, reset at every call: calls allocate nothing.
#include "internal.h"
#include <morvu/crypto/acompress.h>
#include <morvu/zlib.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>

namespace {

// Compresses and decompresses whole buffers in one call through zlib streams that are set up once
// and reused. Both kinds end in __deflate_compress and __deflate_decompress and differ in where
// the streams live: in the transform for the single-call kind, in a context made by alloc_ctx for
// scomp. Raw or zlib format is fixed at setup, so later calls take no format. Calls on one context
// share its streams, so two in the same direction must not overlap.
constexpr int deflate_def_level = Z_DEFAULT_COMPRESSION;
constexpr int deflate_def_winbits = 11;
constexpr int deflate_def_memlevel = DEF_MEM_LEVEL;
constexpr int zlib_deflate_level = 3;

struct crypto_deflate_context {
    zlib_stream comp_stream;
    zlib_stream decomp_stream;
};

int deflate_comp_init(crypto_deflate_context *ctx, bool zlib_format)
{
    zlib_stream *stream = &ctx->comp_stream;
    // Sized for the largest window, whichever format.
    stream->workspace = vzalloc(zlib_deflate_workspacesize(MAX_WBITS, DEF_MEM_LEVEL));
    if (!stream->workspace)
        return -ENOMEM;
    // A negative window size asks zlib for a raw stream without header or checksum: -11 means raw
    // with a window of 2^11 = 2048 bytes. The inflate side must use the same sign.
    int ret = zlib_format ? zlib_deflateInit2(stream, zlib_deflate_level, Z_DEFLATED, MAX_WBITS, DEF_MEM_LEVEL,
                                              Z_DEFAULT_STRATEGY)
                          : zlib_deflateInit2(stream, deflate_def_level, Z_DEFLATED, -deflate_def_winbits,
                                              deflate_def_memlevel, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

int deflate_decomp_init(crypto_deflate_context *ctx, bool zlib_format)
{
    zlib_stream *stream = &ctx->decomp_stream;
    stream->workspace = vzalloc(zlib_inflate_workspacesize());
    if (!stream->workspace)
        return -ENOMEM;
    // The window here must be at least as large as the one used to compress; MAX_WBITS covers the
    // windows a zlib header can name.
    int ret = zlib_inflateInit2(stream, zlib_format ? MAX_WBITS : -deflate_def_winbits);
    if (ret != Z_OK) {
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

void deflate_comp_exit(crypto_deflate_context *ctx)
{
    // zlib keeps its state inside the workspace, so the stream is ended before that memory goes.
    zlib_deflateEnd(&ctx->comp_stream);
    vfree(ctx->comp_stream.workspace);
    ctx->comp_stream.workspace = nullptr;
}

void deflate_decomp_exit(crypto_deflate_context *ctx)
{
    zlib_inflateEnd(&ctx->decomp_stream);
    vfree(ctx->decomp_stream.workspace);
    ctx->decomp_stream.workspace = nullptr;
}

// Leaves nothing allocated on failure: each init frees its own workspace, and if the second one
// fails the first is taken down here.
int __deflate_init(crypto_deflate_context *ctx, bool zlib_format)
{
    int ret = deflate_comp_init(ctx, zlib_format);
    if (ret)
        return ret;
    ret = deflate_decomp_init(ctx, zlib_format);
    if (ret)
        deflate_comp_exit(ctx);
    return ret;
}

void __deflate_exit(crypto_deflate_context *ctx)
{
    deflate_comp_exit(ctx);
    deflate_decomp_exit(ctx);
}

// *dlen is the room in dst on entry and the length written on success; on failure it is left
// unchanged.
int __deflate_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, crypto_deflate_context *ctx)
{
    zlib_stream *stream = &ctx->comp_stream;
    // Also sets total_out back to zero, so the length stored at the end counts this call alone.
    if (zlib_deflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END) // a full destination included
        return -EINVAL;
    *dlen = (unsigned int)stream->total_out;
    return 0;
}

int __deflate_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, crypto_deflate_context *ctx)
{
    zlib_stream *stream = &ctx->decomp_stream;
    if (zlib_inflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    // A complete stream ends here with Z_STREAM_END. Z_OK with the input used up and room left is
    // the one case retried below; with a full destination there is no retry and the call fails.
    int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
    // A raw stream may lack its end: one zero byte completes a final block
    // whose end-of-block code the encoder left out.
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        u8 zerostuff = 0;
        stream->next_in = &zerostuff;
        stream->avail_in = 1;
        ret = zlib_inflate(stream, Z_FINISH);
    }
    if (ret != Z_STREAM_END) // a destination too small included
        return -EINVAL;
    *dlen = (unsigned int)stream->total_out;
    return 0;
}

crypto_deflate_context *tfm_ctx(crypto_transform *tfm) { return static_cast<crypto_deflate_context *>(crypto_tfm_ctx(tfm)); }

int deflate_init(crypto_transform *tfm) { return __deflate_init(tfm_ctx(tfm), false); }
void deflate_exit(crypto_transform *tfm) { __deflate_exit(tfm_ctx(tfm)); }

int deflate_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __deflate_compress(src, slen, dst, dlen, tfm_ctx(tfm));
}

int deflate_decompress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __deflate_decompress(src, slen, dst, dlen, tfm_ctx(tfm));
}

// Errors come back as error pointers, never null, because acomp_request_alloc tests the result
// with IS_ERR and would take null for a valid context.
void *gen_deflate_alloc_ctx(bool zlib_format)
{
    auto *ctx = static_cast<crypto_deflate_context *>(kzalloc(sizeof(crypto_deflate_context), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR(-ENOMEM);
    int ret = __deflate_init(ctx, zlib_format);
    if (ret) {
        kfree(ctx);
        return ERR_PTR(ret);
    }
    return ctx;
}

// Only the allocation differs between the two scomp formats; the streams remember the choice, so
// freeing, compressing and decompressing are shared.
void *deflate_alloc_ctx(scomp_transform *) { return gen_deflate_alloc_ctx(false); }
void *zlib_deflate_alloc_ctx(scomp_transform *) { return gen_deflate_alloc_ctx(true); }

void deflate_free_ctx(scomp_transform *, void *ctx)
{
    __deflate_exit(static_cast<crypto_deflate_context *>(ctx));
    kfree_sensitive(ctx);
}

int deflate_scompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __deflate_compress(src, slen, dst, dlen, static_cast<crypto_deflate_context *>(ctx));
}

int deflate_sdecompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __deflate_decompress(src, slen, dst, dlen, static_cast<crypto_deflate_context *>(ctx));
}

// Its streams sit in the transform's own context, ctxsize bytes set up by deflate_init, so they
// last as long as the transform.
constinit crypto_alg deflate_alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(crypto_deflate_context),
    .name = "deflate",
    .driver_name = "deflate-generic",
    .ops = {.compress = {.compress = deflate_compress, .decompress = deflate_decompress}},
    .init = deflate_init,
    .exit = deflate_exit,
};

// No ctxsize is set here: the state comes from alloc_ctx, once per acomp request, so separate
// requests do not share streams. The first entry has the same name as deflate_alg and differs in
// type and driver name.
constinit scomp_algorithm deflate_scomps[] = {
    {
        .alloc_ctx = deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .base = {.name = "deflate", .driver_name = "deflate-scomp"},
    },
    {
        .alloc_ctx = zlib_deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .base = {.name = "zlib-deflate", .driver_name = "zlib-deflate-scomp"},
    },
};

} // namespace

int deflate_mod_init()
{
    int ret = crypto_register_alg(&deflate_alg);
    if (ret)
        return ret;
    // crypto_register_scomps undoes its own partial work, so on failure only deflate_alg is left
    // to remove.
    ret = crypto_register_scomps(deflate_scomps, ARRAY_SIZE(deflate_scomps));
    if (ret)
        crypto_unregister_alg(&deflate_alg);
    return ret;
}
