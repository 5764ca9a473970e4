// Authenticated encryption with associated data (the AEAD kind), and the
// IV-generator helpers for templates that draw IVs from a salt.
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/scatterlist.h>

// The algorithm, transform and request records here wrap a generic crypto API record called base,
// and the inline helpers move between the two by its offset. A user allocates a transform by name,
// sets key and tag length on it, fills a request with the setters and hands it to
// crypto_aead_encrypt or crypto_aead_decrypt. The request leads back to the algorithm through
// base.tfm and then alg, so its transform must be set first and must outlive it. Templates build
// an instance record whose union shows one crypto_alg both as an algorithm and as an instance.
struct aead_transform;
struct aead_op_request;
struct skcipher_transform;

struct aead_algorithm {
    int (*setkey)(aead_transform *tfm, const u8 *key, unsigned int keylen) = nullptr;
    int (*setauthsize)(aead_transform *tfm, unsigned int authsize) = nullptr;
    int (*encrypt)(aead_op_request *req) = nullptr;
    int (*decrypt)(aead_op_request *req) = nullptr;
    int (*init)(aead_transform *tfm) = nullptr;
    void (*exit)(aead_transform *tfm) = nullptr;
    u32 ivsize{};
    u32 maxauthsize{};
    u32 chunksize{};
    // Keep this last: in an instance the template's data follows the crypto_alg directly. With
    // 4-byte pointers the fields ahead take 24 + 12 = 36 bytes, and alignas(8) moves base to 40,
    // the alignment crypto_instance_record needs too.
    alignas(8) crypto_alg base{};
};

struct aead_transform {
    // The tag length in use on this transform; the algorithm's maxauthsize is a separate value.
    u32 authsize;
    u32 reqsize;
    // Must stay last, because the algorithm's private area starts at base.ctx and runs on past the
    // record.
    alignas(8) crypto_transform base;
};

struct aead_op_request {
    crypto_request_base base;
    u32 assoclen;
    u32 cryptlen; // plaintext when encrypting; ciphertext and tag when decrypting
    u8 *iv;
    sg_entry *src; // associated data first, in both lists
    sg_entry *dst;
    alignas(8) u8 ctx[];
};

struct aead_instance_record {
    void (*free)(aead_instance_record *inst);
    union {
        struct {
            // Pads s.base to the offset of alg.base, so that filling in alg.base also fills
            // s.base.alg.
            u8 head[offsetof(aead_algorithm, base)];
            crypto_instance_record base;
        } s;
        aead_algorithm alg;
    };
};
static_assert(offsetof(aead_instance_record, s.base) == offsetof(aead_instance_record, alg.base));

// The context of an AEAD made by aead_geniv_alloc.
struct aead_geniv_ctx {
    aead_transform *child;
    skcipher_transform *sknull;
    // Has no size of its own, so the context size must include it: with 4-byte pointers the two
    // fields ahead take 8 bytes, and a 12-byte salt needs a context of 20.
    alignas(4) u8 salt[];
};

extern const crypto_alg_kind_record crypto_aead_kind;

inline aead_transform *__crypto_aead_cast(crypto_transform *tfm) { return container_of(tfm, aead_transform, base); }
inline aead_algorithm *crypto_aead_alg(aead_transform *tfm)
{
    return crypto_alg_kind_container<aead_algorithm>(tfm->base.alg);
}
inline void *crypto_aead_ctx(aead_transform *tfm) { return tfm->base.ctx; }
inline unsigned int crypto_aead_ivsize(aead_transform *tfm) { return crypto_aead_alg(tfm)->ivsize; }
inline unsigned int crypto_aead_authsize(aead_transform *tfm) { return tfm->authsize; }
inline unsigned int crypto_aead_maxauthsize(aead_transform *tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
inline unsigned int crypto_aead_blocksize(aead_transform *tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_aead_alignmask(aead_transform *tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_aead_chunksize(aead_transform *tfm) { return crypto_aead_alg(tfm)->chunksize; }
inline unsigned int crypto_aead_reqsize(aead_transform *tfm) { return tfm->reqsize; }
// Overwrites the old value and does not enlarge requests that were allocated with it.
inline void crypto_aead_set_reqsize(aead_transform *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
inline u32 crypto_aead_get_flags(aead_transform *tfm) { return tfm->base.flags; }
// Passes both addresses because base is not at the start of the record: authsize and reqsize put
// it 8 bytes in.
inline void crypto_free_aead(aead_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

inline aead_transform *crypto_aead_reqtfm(aead_op_request *req) { return __crypto_aead_cast(req->base.tfm); }
inline void *aead_request_ctx(aead_op_request *req) { return req->ctx; }
inline void aead_request_set_tfm(aead_op_request *req, aead_transform *tfm) { req->base.tfm = &tfm->base; }
inline void aead_request_set_callback(aead_op_request *req, u32 flags, crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
// cryptlen leaves out the associated data, which aead_request_set_ad gives separately. With 20
// bytes of it, 64 of plaintext and a 16-byte tag, encryption takes cryptlen 64 and decryption 80.
// Only pointers are stored, so the lists and the IV must stay valid until the operation completes.
inline void aead_request_set_crypt(aead_op_request *req, sg_entry *src, sg_entry *dst, unsigned int cryptlen, u8 *iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
inline void aead_request_set_ad(aead_op_request *req, unsigned int assoclen) { req->assoclen = assoclen; }

inline crypto_instance_record *aead_crypto_instance(aead_instance_record *inst) { return &inst->s.base; }
// Valid only if the algorithm was built as an instance; one registered on its own has no instance
// record around it, and the result would point at unrelated memory.
inline aead_instance_record *aead_alg_instance(aead_transform *tfm)
{
    return container_of(crypto_alg_instance(tfm->base.alg), aead_instance_record, s.base);
}
inline void *aead_instance_ctx(aead_instance_record *inst) { return inst->s.base.ctx; }

[[nodiscard]] int crypto_register_aead(aead_algorithm *alg);
void crypto_unregister_aead(aead_algorithm *alg);
[[nodiscard]] int crypto_register_aeads(aead_algorithm *algs, int count);
void crypto_unregister_aeads(aead_algorithm *algs, int count);
[[nodiscard]] int aead_register_instance(crypto_template_record *tmpl, aead_instance_record *inst);

[[nodiscard]] aead_transform *crypto_alloc_aead(const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_aead(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                   u32 type, u32 mask);
[[nodiscard]] int crypto_aead_setkey(aead_transform *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_aead_setauthsize(aead_transform *tfm, unsigned int authsize);
[[nodiscard]] int crypto_aead_encrypt(aead_op_request *req);
[[nodiscard]] int crypto_aead_decrypt(aead_op_request *req);

[[nodiscard]] aead_instance_record *aead_geniv_alloc(crypto_template_record *tmpl, netlink_attribute **tb);
[[nodiscard]] int aead_init_geniv(aead_transform *tfm);
void aead_exit_geniv(aead_transform *tfm);
