// Symmetric ciphers over scatterlists (the skcipher kind), the simple
// instance builder that wraps a single-block cipher, and the walk through
// which implementations step over a request's data.
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/crypto/scatterwalk.h>

// Carries a cipher request from a caller to an algorithm's encrypt or decrypt. The caller
// allocates a transform, sets its key, fills in a request's transform, callback and data, and
// submits it; the algorithm goes back from the request to the transform, and from there to its own
// context. Implementations step over the data with a walk: one start call, then skcipher_walk_done
// after each step while nbytes is not 0. Templates add algorithms as instances, whose record
// overlays that of an ordinary cipher.
struct skcipher_transform;
struct skcipher_op_request;

struct skcipher_algorithm {
    int (*setkey)(skcipher_transform *tfm, const u8 *key, unsigned int keylen) = nullptr;
    int (*encrypt)(skcipher_op_request *req) = nullptr;
    int (*decrypt)(skcipher_op_request *req) = nullptr;
    int (*init)(skcipher_transform *tfm) = nullptr;
    void (*exit)(skcipher_transform *tfm) = nullptr;
    u32 min_keysize{};
    u32 max_keysize{};
    u32 ivsize{};
    u32 chunksize{};
    u32 walksize{};
    alignas(8) crypto_alg base{};
};

struct skcipher_transform {
    u32 reqsize; // request context after the skcipher_op_request
    alignas(8) crypto_transform base;
};

struct skcipher_op_request {
    u32 cryptlen;
    u8 *iv;
    sg_entry *src;
    sg_entry *dst;
    crypto_request_base base;
    // Not counted in sizeof: a request needs sizeof(skcipher_op_request) plus the transform's
    // reqsize bytes, or the algorithm's context runs past its end.
    alignas(8) u8 ctx[];
};

struct skcipher_instance_record {
    void (*free)(skcipher_instance_record *inst);
    // Two views of the same bytes. The head array is as long as everything ahead of base in
    // skcipher_algorithm, which puts the generic instance right over alg.base while the cipher's
    // own fields stay reachable through alg.
    union {
        struct {
            u8 head[offsetof(skcipher_algorithm, base)];
            crypto_instance_record base;
        } s;
        skcipher_algorithm alg;
    };
};
// skcipher_alg_instance gets from an algorithm's base to the instance through s.base, which works
// only while both views place base at one offset. Padding ahead of s.base would stop the build
// here instead of yielding wrong pointers at run time.
static_assert(offsetof(skcipher_instance_record, s.base) == offsetof(skcipher_instance_record, alg.base));

extern const crypto_alg_kind_record crypto_skcipher_kind;

// Requests of synchronous transforms may live on the stack.
constexpr unsigned int MAX_SYNC_SKCIPHER_REQSIZE = 384;

inline skcipher_transform *__crypto_skcipher_cast(crypto_transform *tfm)
{
    // A plain cast would be wrong: reqsize and its padding put base 8 bytes into the record.
    return container_of(tfm, skcipher_transform, base);
}
inline skcipher_algorithm *crypto_skcipher_alg(skcipher_transform *tfm)
{
    return crypto_alg_kind_container<skcipher_algorithm>(tfm->base.alg);
}
inline void *crypto_skcipher_ctx(skcipher_transform *tfm) { return tfm->base.ctx; }
inline unsigned int crypto_skcipher_ivsize(skcipher_transform *tfm) { return crypto_skcipher_alg(tfm)->ivsize; }
inline unsigned int crypto_skcipher_blocksize(skcipher_transform *tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_skcipher_alignmask(skcipher_transform *tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_skcipher_chunksize(skcipher_transform *tfm) { return crypto_skcipher_alg(tfm)->chunksize; }
inline unsigned int crypto_skcipher_walksize(skcipher_transform *tfm) { return crypto_skcipher_alg(tfm)->walksize; }
inline unsigned int crypto_skcipher_reqsize(skcipher_transform *tfm) { return tfm->reqsize; }
// Has to be settled before requests are allocated, since their size is worked out from this value.
inline void crypto_skcipher_set_reqsize(skcipher_transform *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
inline u32 crypto_skcipher_get_flags(skcipher_transform *tfm) { return tfm->base.flags; }
// Adds to the flags already set; to replace a group of bits, clear it first. With flags 0x3,
// setting 0x4 gives 0x7, and clearing 0x1 then leaves 0x6.
inline void crypto_skcipher_set_flags(skcipher_transform *tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_skcipher_clear_flags(skcipher_transform *tfm, u32 flags) { tfm->base.flags &= ~flags; }
inline void crypto_free_skcipher(skcipher_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

inline skcipher_transform *crypto_skcipher_reqtfm(skcipher_op_request *req)
{
    return __crypto_skcipher_cast(req->base.tfm);
}
inline void *skcipher_request_ctx(skcipher_op_request *req) { return req->ctx; }
inline void skcipher_request_set_tfm(skcipher_op_request *req, skcipher_transform *tfm) { req->base.tfm = &tfm->base; }
inline void skcipher_request_set_callback(skcipher_op_request *req, u32 flags, crypto_completion_t complete, void *data)
{
    // All three fields are overwritten, flags included, so nothing from an earlier use of the
    // request carries over.
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void skcipher_request_set_crypt(skcipher_op_request *req, sg_entry *src, sg_entry *dst, unsigned int cryptlen,
                                       void *iv)
{
    // Only pointers are stored. The lists and the IV buffer must stay valid until the request has
    // completed, which for an asynchronous cipher may be after the submitting call returns.
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = static_cast<u8 *>(iv);
}

inline crypto_instance_record *skcipher_crypto_instance(skcipher_instance_record *inst) { return &inst->s.base; }
inline skcipher_instance_record *skcipher_alg_instance(skcipher_transform *tfm)
{
    // Valid only when the transform's algorithm was built by a template; a plain registered
    // algorithm has no instance around it.
    return container_of(crypto_alg_instance(tfm->base.alg), skcipher_instance_record, s.base);
}
inline void *skcipher_instance_ctx(skcipher_instance_record *inst) { return inst->s.base.ctx; }

[[nodiscard]] int crypto_register_skcipher(skcipher_algorithm *alg);
void crypto_unregister_skcipher(skcipher_algorithm *alg);
[[nodiscard]] int crypto_register_skciphers(skcipher_algorithm *algs, int count);
void crypto_unregister_skciphers(skcipher_algorithm *algs, int count);
[[nodiscard]] int skcipher_register_instance(crypto_template_record *tmpl, skcipher_instance_record *inst);

[[nodiscard]] skcipher_transform *crypto_alloc_skcipher(const char *name, u32 type, u32 mask);
[[nodiscard]] skcipher_transform *crypto_alloc_sync_skcipher(const char *name, u32 type, u32 mask);
int crypto_has_skcipher(const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_skcipher(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                       u32 type, u32 mask);
[[nodiscard]] int crypto_skcipher_setkey(skcipher_transform *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_skcipher_encrypt(skcipher_op_request *req);
[[nodiscard]] int crypto_skcipher_decrypt(skcipher_op_request *req);
[[nodiscard]] skcipher_instance_record *skcipher_alloc_instance_simple(crypto_template_record *tmpl,
                                                                       netlink_attribute **tb);
// The context of a simple instance: the single-block cipher it wraps.
struct skcipher_ctx_simple {
    crypto_transform *cipher;
};
inline crypto_transform *skcipher_cipher_simple(skcipher_transform *tfm)
{
    // Reads the context as a skcipher_ctx_simple, so it may be used only on transforms of simple
    // instances.
    return static_cast<skcipher_ctx_simple *>(crypto_skcipher_ctx(tfm))->cipher;
}

// The walk.
constexpr int SKCIPHER_WALK_PHYS = 0x1;
constexpr int SKCIPHER_WALK_SLOW = 0x2;
constexpr int SKCIPHER_WALK_COPY = 0x4;
constexpr int SKCIPHER_WALK_DIFF = 0x8;
constexpr int SKCIPHER_WALK_SLEEP = 0x10;

struct skcipher_walk_side {
    page *pg;
    // The union does not record which member is live; that follows from the walk's mode, so offset
    // must not be read in a virtual walk nor addr in a physical one.
    union {
        unsigned long offset; // within pg (physical mode)
        u8 *addr;             // of the data (virtual mode)
    };
};

struct skcipher_walk_state {
    skcipher_walk_side src;
    skcipher_walk_side dst;
    scatter_walk_cursor in;
    // What is not consumed is reported to skcipher_walk_done. With 16-byte blocks and 50 bytes
    // here, a cipher handles 48 and passes 2 as the result.
    unsigned int nbytes; // available in this step
    scatter_walk_cursor out;
    unsigned int total; // not handed out yet
    list_head buffers;  // write-backs pending (physical mode)
    u8 *page;           // bounce page
    u8 *buffer;         // slow-path and IV buffer
    // Kept apart from iv because iv may point into buffer, and the caller's address would
    // otherwise be lost.
    u8 *oiv;            // the caller's IV
    u8 *iv;             // the one in use
    unsigned int ivsize;
    int flags;
    unsigned int blocksize;
    unsigned int stride;
    unsigned int alignmask;
};

struct aead_op_request;
[[nodiscard]] int skcipher_walk_virt(skcipher_walk_state *walk, skcipher_op_request *req, bool atomic);
[[nodiscard]] int skcipher_walk_async(skcipher_walk_state *walk, skcipher_op_request *req);
[[nodiscard]] int skcipher_walk_aead_encrypt(skcipher_walk_state *walk, aead_op_request *req, bool atomic);
[[nodiscard]] int skcipher_walk_aead_decrypt(skcipher_walk_state *walk, aead_op_request *req, bool atomic);
// result: bytes of the step left unprocessed, or a negative error.
int skcipher_walk_done(skcipher_walk_state *walk, int result);
void skcipher_walk_complete(skcipher_walk_state *walk, int err);
// Clears the sleep bit alone, so the walk's other modes survive: flags 0x19 become 0x09.
inline void skcipher_walk_atomise(skcipher_walk_state *walk) { walk->flags &= ~SKCIPHER_WALK_SLEEP; }
