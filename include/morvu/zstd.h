// Zstandard frames over caller-supplied work areas: zstd's own interface
// (its static-context calls) plus the names the crypto API's zstd
// algorithm uses (lib/zstd_adapter.cpp). Contexts placed in a work area
// never allocate.
#pragma once
#include <morvu/types.h>
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

// Bytes of work area for a compression context with these parameters.
size_t ZSTD_CCtxWorkspaceBound(ZSTD_compressionParameters cparams);
// The context placed at the start of the work area, or null when it is too
// small.
ZSTD_CCtx *ZSTD_initCCtx(void *workspace, size_t size);
size_t ZSTD_DCtxWorkspaceBound();
ZSTD_DCtx *ZSTD_initDCtx(void *workspace, size_t size);
// One whole frame with these parameters and no dictionary; the frame size
// or an error code (ZSTD_isError). The library's ZSTD_compressCCtx takes a
// level and picks parameters by the source size instead.
size_t ZSTD_compressCCtxParams(ZSTD_CCtx *cctx, void *dst, size_t capacity, const void *src, size_t src_size,
                         ZSTD_parameters params);
