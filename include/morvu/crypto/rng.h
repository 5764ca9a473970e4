// Deterministic random-number generators (the rng kind) and the shared
// default generator "stdrng".
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/mutex.h>

// Splits a generator into an algorithm record, shared by the transforms made from it, and
// per-transform state behind base.ctx. The inline calls find the record through tfm->base.alg and
// call its pointers. The shared generator's get call returns only a status; the transform itself
// is then read from crypto_default_rng, and a put ends the use.
struct rng_transform;

struct rng_algorithm {
    int (*generate)(rng_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen) = nullptr;
    int (*seed)(rng_transform *tfm, const u8 *seed, unsigned int slen) = nullptr;
    void (*set_ent)(rng_transform *tfm, const u8 *data, unsigned int len) = nullptr;
    u32 seedsize{};
    alignas(8) crypto_alg base{};
};

struct rng_transform {
    crypto_transform base;
};

extern const crypto_alg_kind_record crypto_rng_kind;
extern rng_transform *crypto_default_rng;

inline rng_algorithm *crypto_rng_alg(rng_transform *tfm) { return crypto_alg_kind_container<rng_algorithm>(tfm->base.alg); }
inline void *crypto_rng_ctx(rng_transform *tfm) { return tfm->base.ctx; }
inline unsigned int crypto_rng_seedsize(rng_transform *tfm) { return crypto_rng_alg(tfm)->seedsize; }
// Passes the outer record and its generic part separately, as the kinds differ in where base lies;
// here it comes first.
inline void crypto_free_rng(rng_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline int crypto_rng_generate(rng_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
    // generate defaults to null and is called unchecked, so a usable algorithm has to set it.
    return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
inline int crypto_rng_get_bytes(rng_transform *tfm, u8 *dst, unsigned int dlen)
{
    // Implementations of generate must accept a null src with slen 0, which is what this call
    // passes.
    return crypto_rng_generate(tfm, nullptr, 0, dst, dlen);
}

[[nodiscard]] int crypto_register_rng(rng_algorithm *alg);
void crypto_unregister_rng(rng_algorithm *alg);
[[nodiscard]] int crypto_register_rngs(rng_algorithm *algs, int count);
void crypto_unregister_rngs(rng_algorithm *algs, int count);
[[nodiscard]] rng_transform *crypto_alloc_rng(const char *name, u32 type, u32 mask);
// A null seed of a non-zero length is drawn from the system pool.
[[nodiscard]] int crypto_rng_reset(rng_transform *tfm, const u8 *seed, unsigned int slen);

[[nodiscard]] int crypto_get_default_rng();
void crypto_put_default_rng();
int crypto_del_default_rng();
