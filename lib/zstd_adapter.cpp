// The crypto API's zstd calls over the library's static contexts.
#include <morvu/zstd.h>

size_t ZSTD_CCtxWorkspaceBound(ZSTD_compressionParameters cparams)
{
    return ZSTD_estimateCCtxSize_usingCParams(cparams);
}

ZSTD_CCtx *ZSTD_initCCtx(void *workspace, size_t size) { return ZSTD_initStaticCCtx(workspace, size); }

size_t ZSTD_DCtxWorkspaceBound() { return ZSTD_estimateDCtxSize(); }

ZSTD_DCtx *ZSTD_initDCtx(void *workspace, size_t size) { return ZSTD_initStaticDCtx(workspace, size); }

size_t ZSTD_compressCCtxParams(ZSTD_CCtx *cctx, void *dst, size_t capacity, const void *src, size_t src_size,
                         ZSTD_parameters params)
{
    // The one call that takes the whole parameter set; a reused context
    // keeps its match tables, so a call clears none of its work area.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ZSTD_compress_advanced(cctx, dst, capacity, src, src_size, nullptr, 0, params);
#pragma GCC diagnostic pop
}
