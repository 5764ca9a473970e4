// Public-key algorithms (the akcipher kind): a key in the algorithm's own
// encoding on a transform, and sign, verify, encrypt and decrypt requests
// over scatterlists, called straight into the algorithm.
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/scatterlist.h>

// A key is set on a transform through set_pub_key or set_priv_key, and a request then carries a
// source and a destination list to one of the four operations. The lists and lengths have no
// setters here, so a caller writes those request fields directly and ties the request to its
// transform with akcipher_request_set_tfm. From there the algorithm is found through base.tfm, the
// transform's alg pointer and the offset of base.
struct akcipher_transform;
struct akcipher_op_request;

struct akcipher_algorithm {
    int (*sign)(akcipher_op_request *req) = nullptr;
    int (*verify)(akcipher_op_request *req) = nullptr;
    int (*encrypt)(akcipher_op_request *req) = nullptr;
    int (*decrypt)(akcipher_op_request *req) = nullptr;
    int (*set_pub_key)(akcipher_transform *tfm, const void *key, unsigned int keylen) = nullptr;
    int (*set_priv_key)(akcipher_transform *tfm, const void *key, unsigned int keylen) = nullptr;
    unsigned int (*max_size)(akcipher_transform *tfm) = nullptr;
    int (*init)(akcipher_transform *tfm) = nullptr;
    void (*exit)(akcipher_transform *tfm) = nullptr;
    // Held once per algorithm, unlike the AEAD kind's, which is a field of the transform; a change
    // here therefore shows in each transform of the algorithm.
    u32 reqsize{};
    alignas(8) crypto_alg base{};
};

struct akcipher_transform {
    crypto_transform base;
};

struct akcipher_op_request {
    crypto_request_base base;
    sg_entry *src;
    sg_entry *dst;
    u32 src_len;
    // Because the operation may overwrite this, set it again before reusing a request. For
    // example, a 256-byte result offered 128 bytes of room can come back with 256 here, which is a
    // size to allocate and not a count of bytes written.
    u32 dst_len; // room on input; written or needed on output
    alignas(8) u8 ctx[];
};

struct akcipher_instance_record {
    void (*free)(akcipher_instance_record *inst);
    union {
        struct {
            // Stands in for the fields ahead of alg.base, so that s.base.alg and alg.base are the
            // same bytes; the assertion below holds the two offsets together.
            u8 head[offsetof(akcipher_algorithm, base)];
            crypto_instance_record base;
        } s;
        akcipher_algorithm alg;
    };
};
static_assert(offsetof(akcipher_instance_record, s.base) == offsetof(akcipher_instance_record, alg.base));

extern const crypto_alg_kind_record crypto_akcipher_kind;

inline akcipher_transform *__crypto_akcipher_cast(crypto_transform *tfm)
{
    // base is the sole member, so this subtracts 0 today; going through container_of keeps callers
    // right if a field is added ahead of it.
    return container_of(tfm, akcipher_transform, base);
}
inline akcipher_algorithm *crypto_akcipher_alg(akcipher_transform *tfm)
{
    return crypto_alg_kind_container<akcipher_algorithm>(tfm->base.alg);
}
inline void *akcipher_tfm_ctx(akcipher_transform *tfm) { return tfm->base.ctx; }
inline void crypto_free_akcipher(akcipher_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline akcipher_transform *crypto_akcipher_reqtfm(akcipher_op_request *req)
{
    return __crypto_akcipher_cast(req->base.tfm);
}
inline void akcipher_request_set_tfm(akcipher_op_request *req, akcipher_transform *tfm) { req->base.tfm = &tfm->base; }
inline crypto_instance_record *akcipher_crypto_instance(akcipher_instance_record *inst) { return &inst->s.base; }
inline void *akcipher_instance_ctx(akcipher_instance_record *inst) { return inst->s.base.ctx; }

[[nodiscard]] int crypto_register_akcipher(akcipher_algorithm *alg);
void crypto_unregister_akcipher(akcipher_algorithm *alg);
[[nodiscard]] int akcipher_register_instance(crypto_template_record *tmpl, akcipher_instance_record *inst);
[[nodiscard]] akcipher_transform *crypto_alloc_akcipher(const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_akcipher(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                       u32 type, u32 mask);
