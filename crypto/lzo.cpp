// LZO1X-1 and its run-length form ("lzo" and "lzo-rle") over lib/lzo, as
// compressors of the single-call kind and as scomp. The coder does not
// read the destination's capacity, so a destination smaller than the worst
// case for the source is refused before it runs; one decoder reads both
// stream forms and never writes past the capacity.
#include "internal.h"
#include <morvu/crypto/acompress.h>
#include <morvu/lzo.h>
#include <morvu/mm_util.h>

namespace {

using lzo_coder = int (*)(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem);

// Workspace of the single-call kind, one buffer per transform, so compressions on the same
// transform must not overlap. The scomp entry points get theirs through the ctx argument instead.
struct lzo_ctx {
    void *lzo_comp_mem;
};

// Failure comes back as an error pointer, unlike lzo_init, which returns the code itself.
// lzo_free_ctx releases the buffer.
void *lzo_alloc_ctx(scomp_transform *)
{
    void *ctx = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    return ctx ? ctx : ERR_PTR(-ENOMEM);
}

void lzo_free_ctx(scomp_transform *, void *ctx) { kvfree(ctx); }

// Both single-call algorithms use this. The decoder needs no workspace, but a transform that only
// decompresses still allocates one here.
int lzo_init(crypto_transform *tfm)
{
    auto *ctx = static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm));
    ctx->lzo_comp_mem = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    return ctx->lzo_comp_mem ? 0 : -ENOMEM;
}

void lzo_exit(crypto_transform *tfm) { kvfree(static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm))->lzo_comp_mem); }

// Common body of the four compress entry points, which differ only in the coder and in where
// wrkmem comes from. *dlen is the capacity on entry and the output length on success; on an error
// it keeps its old value.
int __lzo_compress(lzo_coder coder, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *wrkmem)
{
    // The test uses the worst case for slen, not the real result, so even highly compressible data
    // is refused when the buffer is only as large as its compressed form.
    if (*dlen < lzo1x_worst_compress(slen))
        return -EINVAL;
    // The coder writes its length through a size_t pointer, which is wider than unsigned int on
    // 64-bit targets, so it gets a local and the result is narrowed afterwards.
    size_t tmp_len = *dlen;
    if (coder(src, slen, dst, &tmp_len, wrkmem) != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

// Takes *dlen as the hard limit of the output and replaces it with the real length only on
// success. Every decoder error, whatever its cause, becomes -EINVAL.
int __lzo_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    size_t tmp_len = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &tmp_len) != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

int lzo_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __lzo_compress(lzo1x_1_compress, src, slen, dst, dlen,
                          static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm))->lzo_comp_mem);
}

int lzorle_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __lzo_compress(lzorle1x_1_compress, src, slen, dst, dlen,
                          static_cast<lzo_ctx *>(crypto_tfm_ctx(tfm))->lzo_comp_mem);
}

int lzo_decompress(crypto_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

int lzo_scompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __lzo_compress(lzo1x_1_compress, src, slen, dst, dlen, ctx);
}

int lzorle_scompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __lzo_compress(lzorle1x_1_compress, src, slen, dst, dlen, ctx);
}

int lzo_sdecompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

constinit crypto_alg lzo_alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(lzo_ctx),
    .name = "lzo",
    .driver_name = "lzo-generic",
    .ops = {.compress = {.compress = lzo_compress, .decompress = lzo_decompress}},
    .init = lzo_init,
    .exit = lzo_exit,
};

constinit scomp_algorithm lzo_scomp = {
    .alloc_ctx = lzo_alloc_ctx,
    .free_ctx = lzo_free_ctx,
    .compress = lzo_scompress,
    .decompress = lzo_sdecompress,
    .base = {.name = "lzo", .driver_name = "lzo-scomp"},
};

constinit crypto_alg lzorle_alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(lzo_ctx),
    .name = "lzo-rle",
    .driver_name = "lzo-rle-generic",
    .ops = {.compress = {.compress = lzorle_compress, .decompress = lzo_decompress}},
    .init = lzo_init,
    .exit = lzo_exit,
};

constinit scomp_algorithm lzorle_scomp = {
    .alloc_ctx = lzo_alloc_ctx,
    .free_ctx = lzo_free_ctx,
    .compress = lzorle_scompress,
    .decompress = lzo_sdecompress,
    .base = {.name = "lzo-rle", .driver_name = "lzo-rle-scomp"},
};

// Registers both forms or neither: when the scomp half fails, the first registration is taken
// back, so the start-up step leaves nothing behind.
int register_pair(crypto_alg *alg, scomp_algorithm *scomp)
{
    int ret = crypto_register_alg(alg);
    if (ret)
        return ret;
    ret = crypto_register_scomp(scomp);
    if (ret)
        crypto_unregister_alg(alg);
    return ret;
}

} // namespace

// The two pairs are separate steps, so a failure of one does not undo the other.
int lzo_mod_init() { return register_pair(&lzo_alg, &lzo_scomp); }
int lzorle_mod_init() { return register_pair(&lzorle_alg, &lzorle_scomp); }
