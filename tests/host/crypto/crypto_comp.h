// The compressors as their users reach them: the single-call kind through
// crypto_alloc_base (as the flash file system does) and an scomp
// algorithm's own operations on a context of its own.
#pragma once
#include "crypto_pages.h"
#include "crypto_api_fixtures.h"

// Wraps two routes to a compressor in owners with matching compress and decompress methods, so
// that run_coder can drive either one. Each constructor acquires by name and the destructor
// releases; copying is deleted because two copies would release the same handle twice. In both,
// dlen is the room on entry and the length produced on return.
struct comp_tfm {
    crypto_transform *tfm;
    explicit comp_tfm(const char *name)
        : tfm(crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK))
    {
        EXPECT_FALSE(IS_ERR(tfm)) << name;
    }
    ~comp_tfm() { crypto_free_tfm(tfm); }
    comp_tfm(const comp_tfm &) = delete;
    comp_tfm &operator=(const comp_tfm &) = delete;
    int compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        return crypto_comp_compress(tfm, src, slen, dst, dlen);
    }
    int decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        return crypto_comp_decompress(tfm, src, slen, dst, dlen);
    }
};

struct scomp_direct {
    crypto_alg *ref;
    scomp_algorithm *alg = nullptr;
    void *ctx = nullptr;
    explicit scomp_direct(const char *name)
        : ref(crypto_alg_mod_lookup(name, CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK))
    {
        EXPECT_FALSE(IS_ERR(ref)) << name;
        // Leaves alg null, which tells the destructor that there is no context to free and no
        // reference to drop.
        if (IS_ERR(ref))
            return;
        alg = crypto_alg_kind_container<scomp_algorithm>(ref);
        ctx = alg->alloc_ctx(nullptr);
        EXPECT_FALSE(IS_ERR(ctx)) << name;
    }
    ~scomp_direct()
    {
        if (alg && !IS_ERR(ctx))
            alg->free_ctx(nullptr, ctx);
        if (!IS_ERR(ref))
            crypto_mod_put(ref);
    }
    scomp_direct(const scomp_direct &) = delete;
    scomp_direct &operator=(const scomp_direct &) = delete;
    int compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        return alg->compress(nullptr, src, slen, dst, dlen, ctx);
    }
    int decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        return alg->decompress(nullptr, src, slen, dst, dlen, ctx);
    }
};

inline const crypto_fixtures::input &fixture_input(int index)
{
    using namespace crypto_fixtures;
    // One index runs over both tables: extra_base itself selects extra_inputs[0], and extra_base -
    // 1 the last entry taken from inputs.
    return index < extra_base ? inputs[index] : extra_inputs[index - extra_base];
}

// The output of one call as bytes; empty with err set on failure.
template <typename Coder>
std::vector<u8> run_coder(Coder &c, bool compress, const u8 *src, unsigned int slen, unsigned int room, int *err)
{
    // The spare byte keeps the vector non-empty when room is 0, so data() still points at storage;
    // the coder is told only of room.
    std::vector<u8> out(room + 1);
    unsigned int dlen = room;
    *err = compress ? c.compress(src, slen, out.data(), &dlen) : c.decompress(src, slen, out.data(), &dlen);
    if (*err)
        return {};
    EXPECT_LE(dlen, room);
    out.resize(dlen);
    return out;
}
