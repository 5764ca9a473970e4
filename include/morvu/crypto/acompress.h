// The newer compression kinds: scomp (linear buffers, a per-request
// context the algorithm allocates) and acomp (requests over scatterlists),
// which also serves every scomp algorithm through two shared scratch
// buffers.
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/scatterlist.h>

struct acomp_transform;
struct acomp_op_request;
struct scomp_transform;

// The largest source (and destination) an acomp-over-scomp request takes.
constexpr unsigned int SCOMP_SCRATCH_SIZE = 131072;
// The request's destination was allocated by the API and goes with it.
constexpr u32 CRYPTO_ACOMP_ALLOC_OUTPUT = 0x1;

struct acomp_algorithm {
    int (*compress)(acomp_op_request *req) = nullptr;
    int (*decompress)(acomp_op_request *req) = nullptr;
    void (*dst_free)(sg_entry *dst) = nullptr;
    int (*init)(acomp_transform *tfm) = nullptr;
    void (*exit)(acomp_transform *tfm) = nullptr;
    u32 reqsize{};
    alignas(8) crypto_alg base{};
};

struct scomp_algorithm {
    void *(*alloc_ctx)(scomp_transform *tfm) = nullptr;
    void (*free_ctx)(scomp_transform *tfm, void *ctx) = nullptr;
    int (*compress)(scomp_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) = nullptr;
    int (*decompress)(scomp_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) = nullptr;
    alignas(8) crypto_alg base{};
};

struct acomp_transform {
    int (*compress)(acomp_op_request *req);
    int (*decompress)(acomp_op_request *req);
    void (*dst_free)(sg_entry *dst);
    u32 reqsize;
    alignas(8) crypto_transform base;
};

struct scomp_transform {
    crypto_transform base;
};

struct acomp_op_request {
    crypto_request_base base;
    sg_entry *src;
    sg_entry *dst; // null: the API allocates one of the produced length
    u32 slen;
    u32 dlen; // room on input, produced on output
    u32 flags;
    alignas(8) u8 ctx[];
};

extern const crypto_alg_kind_record crypto_acomp_kind;
extern const crypto_alg_kind_record crypto_scomp_kind;

inline acomp_transform *__crypto_acomp_cast(crypto_transform *tfm) { return container_of(tfm, acomp_transform, base); }
inline scomp_transform *__crypto_scomp_cast(crypto_transform *tfm) { return container_of(tfm, scomp_transform, base); }
inline scomp_algorithm *crypto_scomp_alg(scomp_transform *tfm)
{
    return crypto_alg_kind_container<scomp_algorithm>(tfm->base.alg);
}
inline void *acomp_tfm_ctx(acomp_transform *tfm) { return tfm->base.ctx; }
inline void crypto_free_acomp(acomp_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline acomp_transform *crypto_acomp_reqtfm(acomp_op_request *req) { return __crypto_acomp_cast(req->base.tfm); }
inline void *acomp_request_ctx(acomp_op_request *req) { return req->ctx; }
inline void acomp_request_set_params(acomp_op_request *req, sg_entry *src, sg_entry *dst, unsigned int slen,
                                     unsigned int dlen)
{
    req->src = src;
    req->dst = dst;
    req->slen = slen;
    req->dlen = dlen;
}
inline int crypto_acomp_compress(acomp_op_request *req) { return crypto_acomp_reqtfm(req)->compress(req); }
inline int crypto_acomp_decompress(acomp_op_request *req) { return crypto_acomp_reqtfm(req)->decompress(req); }

[[nodiscard]] int crypto_register_acomp(acomp_algorithm *alg);
void crypto_unregister_acomp(acomp_algorithm *alg);
[[nodiscard]] int crypto_register_acomps(acomp_algorithm *algs, int count);
void crypto_unregister_acomps(acomp_algorithm *algs, int count);
[[nodiscard]] int crypto_register_scomp(scomp_algorithm *alg);
void crypto_unregister_scomp(scomp_algorithm *alg);
[[nodiscard]] int crypto_register_scomps(scomp_algorithm *algs, int count);
void crypto_unregister_scomps(scomp_algorithm *algs, int count);

[[nodiscard]] acomp_transform *crypto_alloc_acomp(const char *name, u32 type, u32 mask);
[[nodiscard]] acomp_transform *crypto_alloc_acomp_node(const char *name, u32 type, u32 mask, int node);
// A zeroed request with the transform's context, or null.
[[nodiscard]] acomp_op_request *acomp_request_alloc(acomp_transform *tfm);
void acomp_request_free(acomp_op_request *req);
