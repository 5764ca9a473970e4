// Message digests and keyed MACs: the synchronous kind (shash) over linear
// buffers and the asynchronous kind (ahash) over scatterlists, which also
// serves every shash algorithm through an adapter.
#pragma once
#include <morvu/crypto/algapi.h>
#include <morvu/scatterlist.h>

// Algorithm records of both kinds keep digestsize and statesize at the same distance ahead of
// their crypto_alg, so hash_alg_common can describe either one. A shash operation works on a
// caller-supplied shash_op_state, whose tfm leads to the algorithm, and runs init, update and
// final, or the finup and digest shortcuts. An ahash operation takes a request instead and is
// dispatched through pointers in the transform, since the algorithm behind it may be a shash one.
// The walk functions hand an implementation the request's scatterlist piece by piece.
struct shash_transform;
struct shash_op_state;
struct ahash_transform;
struct ahash_op_request;

constexpr unsigned int HASH_MAX_DIGESTSIZE = 64;
constexpr unsigned int HASH_MAX_STATESIZE = 512;
// SHASH_DESC_ON_STACK reserves this much whatever the transform, 8 + 368 = 376 bytes with the
// head, so a transform used with it must not have a larger descsize.
constexpr unsigned int HASH_MAX_DESCSIZE = 368;

// What both hash kinds keep right ahead of their crypto_alg.
struct hash_alg_common {
    // The order and spacing of these fields are a contract with shash_algorithm and
    // ahash_algorithm. Adding, moving or resizing one means doing the same in both records, or the
    // assertions after them fail.
    u32 digestsize;
    u32 statesize;
    crypto_alg base;
};

struct shash_algorithm {
    int (*init)(shash_op_state *desc) = nullptr;
    int (*update)(shash_op_state *desc, const u8 *data, unsigned int len) = nullptr;
    int (*final)(shash_op_state *desc, u8 *out) = nullptr;
    int (*finup)(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out) = nullptr;
    int (*digest)(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out) = nullptr;
    int (*export_state)(shash_op_state *desc, void *out) = nullptr;
    int (*import_state)(shash_op_state *desc, const void *in) = nullptr;
    int (*setkey)(shash_transform *tfm, const u8 *key, unsigned int keylen) = nullptr;
    int (*init_tfm)(shash_transform *tfm) = nullptr;
    void (*exit_tfm)(shash_transform *tfm) = nullptr;
    u32 descsize{};
    // The alignment keeps base 8 bytes after digestsize, as in hash_alg_common. With 4-byte
    // pointers, ten callbacks and descsize end at 44, so digestsize goes to 48, statesize to 52
    // and base to 56; unaligned, digestsize would sit at 44 and base at 52, which is not a
    // multiple of 8.
    alignas(8) u32 digestsize{};
    u32 statesize{};
    crypto_alg base{};
};
static_assert(offsetof(shash_algorithm, base) % 8 == 0);
static_assert(offsetof(shash_algorithm, base) - offsetof(shash_algorithm, digestsize) ==
              offsetof(hash_alg_common, base));

struct shash_transform {
    // crypto_shash_descsize reads this copy and not the algorithm's field, so the size that counts
    // for a state is the one held by its transform.
    u32 descsize;
    alignas(8) crypto_transform base;
};

// Per-operation state, provided by the caller.
struct shash_op_state {
    // Set this before using the state: the operations receive nothing else that names the
    // algorithm, and shash_desc_zero reads the size to wipe through it.
    shash_transform *tfm;
    // The caller must provide crypto_shash_descsize(tfm) bytes here, beyond
    // sizeof(shash_op_state).
    alignas(8) u8 ctx[];
};

struct ahash_algorithm {
    int (*init)(ahash_op_request *req) = nullptr;
    int (*update)(ahash_op_request *req) = nullptr;
    int (*final)(ahash_op_request *req) = nullptr;
    int (*finup)(ahash_op_request *req) = nullptr;
    int (*digest)(ahash_op_request *req) = nullptr;
    int (*export_state)(ahash_op_request *req, void *out) = nullptr;
    int (*import_state)(ahash_op_request *req, const void *in) = nullptr;
    int (*setkey)(ahash_transform *tfm, const u8 *key, unsigned int keylen) = nullptr;
    int (*init_tfm)(ahash_transform *tfm) = nullptr;
    void (*exit_tfm)(ahash_transform *tfm) = nullptr;
    // With 4-byte pointers the ten callbacks end at 40, already a multiple of 8, so base lands at
    // 48 with no padding ahead of digestsize.
    alignas(8) u32 digestsize{};
    u32 statesize{};
    crypto_alg base{};
};
static_assert(offsetof(ahash_algorithm, base) % 8 == 0);
static_assert(offsetof(ahash_algorithm, base) - offsetof(ahash_algorithm, digestsize) ==
              offsetof(hash_alg_common, base));

struct ahash_transform {
    // These repeat the algorithm's callbacks because tfm->base.alg may belong to a
    // shash_algorithm, whose functions take a shash_op_state. Calling through the transform lets
    // native algorithms and the shash adapter look the same to callers.
    int (*init)(ahash_op_request *req);
    int (*update)(ahash_op_request *req);
    int (*final)(ahash_op_request *req);
    int (*finup)(ahash_op_request *req);
    int (*digest)(ahash_op_request *req);
    int (*export_state)(ahash_op_request *req, void *out);
    int (*import_state)(ahash_op_request *req, const void *in);
    int (*setkey)(ahash_transform *tfm, const u8 *key, unsigned int keylen);
    // Room an operation needs in the request's ctx, so a request takes sizeof(ahash_op_request)
    // plus this many bytes.
    u32 reqsize;
    alignas(8) crypto_transform base;
};

struct ahash_op_request {
    crypto_request_base base;
    u32 nbytes;
    sg_entry *src;
    u8 *result;
    void *priv; // the unaligned-result path's saved request
    alignas(8) u8 ctx[];
};

// Position of a walk between calls. It belongs to one pass over one request, and its counts refer
// to the bytes being hashed, which can end before the scatterlist does.
struct hash_walk_cursor {
    u8 *data;
    unsigned int offset; // within the page
    unsigned int alignmask;
    page *pg;
    unsigned int entrylen; // left in the entry
    unsigned int total;    // left after the entry
    sg_entry *sg;
    unsigned int flags;
};

struct shash_instance_record {
    void (*free)(shash_instance_record *inst);
    union {
        struct {
            // Brings s.base to the offset of alg.base, 56 with 4-byte pointers, so the registry's
            // crypto_alg and the template's instance are one object.
            u8 head[offsetof(shash_algorithm, base)];
            crypto_instance_record base;
        } s;
        shash_algorithm alg;
    };
};
static_assert(offsetof(shash_instance_record, s.base) == offsetof(shash_instance_record, alg.base));

struct ahash_instance_record {
    void (*free)(ahash_instance_record *inst);
    union {
        struct {
            u8 head[offsetof(ahash_algorithm, base)];
            crypto_instance_record base;
        } s;
        ahash_algorithm alg;
    };
};
static_assert(offsetof(ahash_instance_record, s.base) == offsetof(ahash_instance_record, alg.base));

extern const crypto_alg_kind_record crypto_shash_kind;
extern const crypto_alg_kind_record crypto_ahash_kind;

// Works for a shash or an ahash algorithm, but not for other kinds, where the 8 bytes ahead of the
// crypto_alg hold different fields.
inline hash_alg_common *__crypto_hash_alg_common(crypto_alg *alg) { return container_of(alg, hash_alg_common, base); }

// shash.
inline shash_transform *__crypto_shash_cast(crypto_transform *tfm) { return container_of(tfm, shash_transform, base); }
inline shash_algorithm *crypto_shash_alg(shash_transform *tfm)
{
    // Correct only for a shash algorithm; an ahash one has the same fields next to base but other
    // callback types ahead of them.
    return crypto_alg_kind_container<shash_algorithm>(tfm->base.alg);
}
inline void *crypto_shash_ctx(shash_transform *tfm) { return tfm->base.ctx; }
inline unsigned int crypto_shash_descsize(shash_transform *tfm) { return tfm->descsize; }
inline unsigned int crypto_shash_digestsize(shash_transform *tfm) { return crypto_shash_alg(tfm)->digestsize; }
inline unsigned int crypto_shash_statesize(shash_transform *tfm) { return crypto_shash_alg(tfm)->statesize; }
inline unsigned int crypto_shash_blocksize(shash_transform *tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_shash_alignmask(shash_transform *tfm) { return tfm->base.alg->alignmask; }
inline u32 crypto_shash_get_flags(shash_transform *tfm) { return tfm->base.flags; }
inline void crypto_free_shash(shash_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
inline void *shash_desc_ctx(shash_op_state *desc) { return desc->ctx; }

// A state on the stack: its head and the largest descriptor.
#define SHASH_DESC_ON_STACK(name, shash_tfm)                                                \
    alignas(8) u8 __##name##_desc[sizeof(shash_op_state) + HASH_MAX_DESCSIZE];              \
    shash_op_state *name = reinterpret_cast<shash_op_state *>(__##name##_desc)
inline void shash_desc_zero(shash_op_state *desc)
{
    // The length comes from the state itself, so tfm must still be set and its transform not yet
    // freed. A descsize of 104 wipes 8 + 104 = 112 bytes of the 376 on the stack, and tfm goes
    // with them, so the state needs it set again before reuse.
    memzero_explicit(desc, sizeof(*desc) + crypto_shash_descsize(desc->tfm));
}

inline crypto_instance_record *shash_crypto_instance(shash_instance_record *inst) { return &inst->s.base; }
inline shash_instance_record *shash_alg_instance(shash_transform *tfm)
{
    // Steps out twice, from the crypto_alg to its instance and from there to the typed record, so
    // the transform's algorithm must come from a template.
    return container_of(crypto_alg_instance(tfm->base.alg), shash_instance_record, s.base);
}
inline void *shash_instance_ctx(shash_instance_record *inst) { return inst->s.base.ctx; }

[[nodiscard]] int crypto_register_shash(shash_algorithm *alg);
void crypto_unregister_shash(shash_algorithm *alg);
[[nodiscard]] int crypto_register_shashes(shash_algorithm *algs, int count);
void crypto_unregister_shashes(shash_algorithm *algs, int count);
[[nodiscard]] int shash_register_instance(crypto_template_record *tmpl, shash_instance_record *inst);
void shash_free_singlespawn_instance(shash_instance_record *inst);
[[nodiscard]] shash_transform *crypto_alloc_shash(const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_shash(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                    u32 type, u32 mask);
bool crypto_shash_alg_has_setkey(shash_algorithm *alg);

[[nodiscard]] int crypto_shash_setkey(shash_transform *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_shash_init(shash_op_state *desc);
[[nodiscard]] int crypto_shash_update(shash_op_state *desc, const u8 *data, unsigned int len);
[[nodiscard]] int crypto_shash_final(shash_op_state *desc, u8 *out);
[[nodiscard]] int crypto_shash_finup(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out);
// Covers init, update and final in one call, so the state needs no crypto_shash_init first; finup,
// by contrast, continues a state already begun.
[[nodiscard]] int crypto_shash_digest(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out);
// out needs crypto_shash_statesize bytes, which is a different figure from descsize: the exported
// form need not match the working state.
[[nodiscard]] int crypto_shash_export(shash_op_state *desc, void *out);
[[nodiscard]] int crypto_shash_import(shash_op_state *desc, const void *in);
[[nodiscard]] int crypto_shash_tfm_digest(shash_transform *tfm, const u8 *data, unsigned int len, u8 *out);

// ahash.
inline ahash_transform *__crypto_ahash_cast(crypto_transform *tfm) { return container_of(tfm, ahash_transform, base); }
inline hash_alg_common *crypto_hash_alg_common(ahash_transform *tfm) { return __crypto_hash_alg_common(tfm->base.alg); }
inline void *crypto_ahash_ctx(ahash_transform *tfm) { return tfm->base.ctx; }
// Goes through the common header and not through ahash_algorithm, as the algorithm may be a shash
// one.
inline unsigned int crypto_ahash_digestsize(ahash_transform *tfm) { return crypto_hash_alg_common(tfm)->digestsize; }
inline unsigned int crypto_ahash_statesize(ahash_transform *tfm) { return crypto_hash_alg_common(tfm)->statesize; }
inline unsigned int crypto_ahash_alignmask(ahash_transform *tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_ahash_reqsize(ahash_transform *tfm) { return tfm->reqsize; }
inline u32 crypto_ahash_get_flags(ahash_transform *tfm) { return tfm->base.flags; }
inline void crypto_free_ahash(ahash_transform *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

inline ahash_transform *crypto_ahash_reqtfm(ahash_op_request *req) { return __crypto_ahash_cast(req->base.tfm); }
inline void *ahash_request_ctx(ahash_op_request *req) { return req->ctx; }
inline void ahash_request_set_tfm(ahash_op_request *req, ahash_transform *tfm) { req->base.tfm = &tfm->base; }
// Replaces the request's flags as a whole, whereas crypto_tfm_set_flags adds to those of a
// transform. data is kept for the callback, which finds it in the request.
inline void ahash_request_set_callback(ahash_op_request *req, u32 flags, crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
// Stores pointers and copies no data, so src and result must remain valid until the request
// completes. result needs room for crypto_ahash_digestsize bytes.
inline void ahash_request_set_crypt(ahash_op_request *req, sg_entry *src, u8 *result, unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
// The request must already have its transform, since the function to call is found through
// base.tfm.
inline int crypto_ahash_init(ahash_op_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
inline int crypto_ahash_update(ahash_op_request *req) { return crypto_ahash_reqtfm(req)->update(req); }

inline crypto_instance_record *ahash_crypto_instance(ahash_instance_record *inst) { return &inst->s.base; }
inline void *ahash_instance_ctx(ahash_instance_record *inst) { return inst->s.base.ctx; }

[[nodiscard]] int crypto_register_ahash(ahash_algorithm *alg);
void crypto_unregister_ahash(ahash_algorithm *alg);
[[nodiscard]] int crypto_register_ahashes(ahash_algorithm *algs, int count);
void crypto_unregister_ahashes(ahash_algorithm *algs, int count);
[[nodiscard]] int ahash_register_instance(crypto_template_record *tmpl, ahash_instance_record *inst);
[[nodiscard]] ahash_transform *crypto_alloc_ahash(const char *name, u32 type, u32 mask);
int crypto_has_ahash(const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_grab_ahash(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name,
                                    u32 type, u32 mask);
bool crypto_hash_alg_has_setkey(hash_alg_common *halg);

[[nodiscard]] int crypto_ahash_setkey(ahash_transform *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_ahash_digest(ahash_op_request *req);
[[nodiscard]] int crypto_ahash_finup(ahash_op_request *req);
[[nodiscard]] int crypto_ahash_final(ahash_op_request *req);

// The walk: the byte count of the next piece, 0 at the end, or an error.
int crypto_hash_walk_first(ahash_op_request *req, hash_walk_cursor *walk);
// Keep calling while the result is above 0; a negative value ends the walk too and has to be
// passed on as the operation's error.
int crypto_hash_walk_done(hash_walk_cursor *walk, int err);
// Both counts must be zero. With 150 bytes in entries of 100 and 50, total is still 50 throughout
// the first entry, so the answer stays false even once entrylen has dropped to 0.
inline bool crypto_hash_walk_last(const hash_walk_cursor *walk) { return !(walk->entrylen | walk->total); }

// For ahash algorithms built on shash ones.
int shash_ahash_update(ahash_op_request *req, shash_op_state *desc);
// The request supplies the data and desc holds the running state, so desc must belong to the
// underlying shash transform and not to the request's ahash one.
int shash_ahash_finup(ahash_op_request *req, shash_op_state *desc);
int shash_ahash_digest(ahash_op_request *req, shash_op_state *desc);
