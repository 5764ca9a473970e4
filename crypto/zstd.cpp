// Zstandard at level 3 with the parameters for an unknown source size, as a
// compressor of the single-call kind and as scomp. Both contexts live in
// work areas sized once; a reused compression context keeps its match
// tables, so a call clears nothing.
#include <morvu/zstd.h>
#include "internal.h"
#include <morvu/crypto/acompress.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>

namespace {

constexpr int zstd_def_level = 3;

struct zstd_context {
    ZSTD_CCtx *cctx;
    ZSTD_DCtx *dctx;
    void *cwksp;
    void *dwksp;
};

ZSTD_parameters zstd_params() { return ZSTD_getParams(zstd_def_level, 0, 0); }

void zstd_comp_exit(zstd_context *ctx)
{
    vfree(ctx->cwksp);
    ctx->cwksp = nullptr;
    ctx->cctx = nullptr;
}

void zstd_decomp_exit(zstd_context *ctx)
{
    vfree(ctx->dwksp);
    ctx->dwksp = nullptr;
    ctx->dctx = nullptr;
}

int zstd_comp_init(zstd_context *ctx)
{
    size_t size = ZSTD_CCtxWorkspaceBound(zstd_params().cParams);
    ctx->cwksp = vzalloc(size);
    if (!ctx->cwksp)
        return -ENOMEM;
    ctx->cctx = ZSTD_initCCtx(ctx->cwksp, size);
    if (!ctx->cctx) {
        zstd_comp_exit(ctx);
        return -EINVAL;
    }
    return 0;
}

int zstd_decomp_init(zstd_context *ctx)
{
    size_t size = ZSTD_DCtxWorkspaceBound();
    ctx->dwksp = vzalloc(size);
    if (!ctx->dwksp)
        return -ENOMEM;
    ctx->dctx = ZSTD_initDCtx(ctx->dwksp, size);
    if (!ctx->dctx) {
        zstd_decomp_exit(ctx);
        return -EINVAL;
    }
    return 0;
}

int __zstd_init(zstd_context *ctx)
{
    int ret = zstd_comp_init(ctx);
    if (ret)
        return ret;
    ret = zstd_decomp_init(ctx);
    if (ret)
        zstd_comp_exit(ctx);
    return ret;
}

void __zstd_exit(zstd_context *ctx)
{
    zstd_comp_exit(ctx);
    zstd_decomp_exit(ctx);
}

int __zstd_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, zstd_context *ctx)
{
    size_t out_len = ZSTD_compressCCtxParams(ctx->cctx, dst, *dlen, src, slen, zstd_params());
    if (ZSTD_isError(out_len)) // a destination too small included
        return -EINVAL;
    *dlen = (unsigned int)out_len;
    return 0;
}

int __zstd_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, zstd_context *ctx)
{
    size_t out_len = ZSTD_decompressDCtx(ctx->dctx, dst, *dlen, src, slen);
    if (ZSTD_isError(out_len))
        return -EINVAL;
    *dlen = (unsigned int)out_len;
    return 0;
}

zstd_context *tfm_ctx(crypto_transform *tfm) { return static_cast<zstd_context *>(crypto_tfm_ctx(tfm)); }

int zstd_init(crypto_transform *tfm) { return __zstd_init(tfm_ctx(tfm)); }
void zstd_exit(crypto_transform *tfm) { __zstd_exit(tfm_ctx(tfm)); }

int zstd_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __zstd_compress(src, slen, dst, dlen, tfm_ctx(tfm));
}

int zstd_decompress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __zstd_decompress(src, slen, dst, dlen, tfm_ctx(tfm));
}

void *zstd_alloc_ctx(scomp_transform *)
{
    auto *ctx = static_cast<zstd_context *>(kzalloc(sizeof(zstd_context), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR(-ENOMEM);
    int ret = __zstd_init(ctx);
    if (ret) {
        kfree_sensitive(ctx);
        return ERR_PTR(ret);
    }
    return ctx;
}

void zstd_free_ctx(scomp_transform *, void *ctx)
{
    __zstd_exit(static_cast<zstd_context *>(ctx));
    kfree_sensitive(ctx);
}

int zstd_scompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __zstd_compress(src, slen, dst, dlen, static_cast<zstd_context *>(ctx));
}

int zstd_sdecompress(scomp_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __zstd_decompress(src, slen, dst, dlen, static_cast<zstd_context *>(ctx));
}

constinit crypto_alg zstd_alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .ctxsize = sizeof(zstd_context),
    .name = "zstd",
    .driver_name = "zstd-generic",
    .ops = {.compress = {.compress = zstd_compress, .decompress = zstd_decompress}},
    .init = zstd_init,
    .exit = zstd_exit,
};

constinit scomp_algorithm zstd_scomp = {
    .alloc_ctx = zstd_alloc_ctx,
    .free_ctx = zstd_free_ctx,
    .compress = zstd_scompress,
    .decompress = zstd_sdecompress,
    .base = {.name = "zstd", .driver_name = "zstd-scomp"},
};

} // namespace

int zstd_mod_init()
{
    int ret = crypto_register_alg(&zstd_alg);
    if (ret)
        return ret;
    ret = crypto_register_scomp(&zstd_scomp);
    if (ret)
        crypto_unregister_alg(&zstd_alg);
    return ret;
}
