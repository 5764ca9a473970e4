// The compressors the fuzz targets drive, each on one context kept for the
// whole run: the single-call kind where an algorithm has one, the scomp
// operations for zlib-deflate.
#pragma once
#include "fuzz_crypto.h"
#include <morvu/crypto/acompress.h>

struct fuzz_coder {
    const char *name;
    crypto_transform *tfm = nullptr;
    scomp_algorithm *scomp = nullptr;
    void *ctx = nullptr;

    void open()
    {
        if (!strcmp(name, "zlib-deflate")) {
            crypto_alg *alg = crypto_alg_mod_lookup(name, CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK);
            if (IS_ERR(alg))
                abort();
            scomp = crypto_alg_kind_container<scomp_algorithm>(alg);
            ctx = scomp->alloc_ctx(nullptr);
            if (IS_ERR(ctx))
                abort();
        } else {
            tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
            if (IS_ERR(tfm))
                abort();
        }
    }
    int run(bool compress, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        if (scomp)
            return compress ? scomp->compress(nullptr, src, slen, dst, dlen, ctx)
                            : scomp->decompress(nullptr, src, slen, dst, dlen, ctx);
        return compress ? crypto_comp_compress(tfm, src, slen, dst, dlen)
                        : crypto_comp_decompress(tfm, src, slen, dst, dlen);
    }
};

inline fuzz_coder fuzz_coders[] = {
    {"lzo"}, {"lzo-rle"}, {"deflate"}, {"zlib-deflate"}, {"zstd"}, {"compress_null"},
};
constexpr unsigned int fuzz_ncoders = sizeof(fuzz_coders) / sizeof(fuzz_coders[0]);

inline void fuzz_coders_open()
{
    fuzz_crypto_setup();
    for (auto &c : fuzz_coders)
        c.open();
}

// Output room with guard bytes behind it that must stay as they are.
constexpr unsigned int fuzz_guard = 64;
inline bool fuzz_guard_intact(const std::vector<u8> &buf, unsigned int cap)
{
    for (unsigned int i = cap; i < cap + fuzz_guard; i++)
        if (buf[i] != 0xa5)
            return false;
    return true;
}
