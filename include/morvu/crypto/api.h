// The crypto API's registry: algorithm records found by name and priority,
// the placeholders (larvals) that stand in the list while an algorithm is
// requested or tested, transforms (working instances of an algorithm) and
// the two oldest kinds, the single-block cipher and the compressor, which
// have no kind record.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/kernel.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/completion.h>
#include <morvu/rwsem.h>
#include <morvu/notifier.h>
#include <morvu/err.h>
#include <morvu/errno.h>

struct module;
struct seq_file;
struct skbuff;
struct crypto_alg;
struct crypto_transform;
struct crypto_instance_record;

// Flag bits of an algorithm; the same values are the type and mask of a lookup.
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x1;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x2;
constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x3;
constexpr u32 CRYPTO_ALG_TYPE_SKCIPHER = 0x5;
constexpr u32 CRYPTO_ALG_TYPE_ACOMPRESS = 0xa;
constexpr u32 CRYPTO_ALG_TYPE_SCOMPRESS = 0xb;
constexpr u32 CRYPTO_ALG_TYPE_RNG = 0xc;
constexpr u32 CRYPTO_ALG_TYPE_AKCIPHER = 0xd;
constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0xe;
constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0xf;
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0xe;
constexpr u32 CRYPTO_ALG_TYPE_ACOMPRESS_MASK = 0xe;
constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;
constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;
constexpr u32 CRYPTO_ALG_DYING = 0x00000040;
constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;
constexpr u32 CRYPTO_ALG_INTERNAL = 0x00002000;
constexpr u32 CRYPTO_ALG_OPTIONAL_KEY = 0x00004000;
constexpr u32 CRYPTO_NOLOAD = 0x00008000;
constexpr u32 CRYPTO_ALG_ALLOCATES_MEMORY = 0x00010000;
// Taken over by an instance from the algorithms it is built from.
constexpr u32 CRYPTO_ALG_INHERITED_FLAGS = CRYPTO_ALG_ASYNC | CRYPTO_ALG_NEED_FALLBACK | CRYPTO_ALG_ALLOCATES_MEMORY;
constexpr u32 CRYPTO_ALG_MORIBUND = CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING;

// Transform flags: a key must still be set; the request flags a caller
// sets on a transform or request.
constexpr u32 CRYPTO_TFM_NEED_KEY = 0x00000001;
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;

constexpr unsigned int CRYPTO_MAX_ALG_NAME = 128;
// The largest block and alignment the single-block cipher paths put on the stack.
constexpr unsigned int MAX_CIPHER_BLOCKSIZE = 16;
constexpr unsigned int MAX_CIPHER_ALIGNMASK = 15;
constexpr unsigned int MAX_ALGAPI_BLOCKSIZE = 160;
constexpr unsigned int MAX_ALGAPI_ALIGNMASK = 63;

// Events of crypto_chain.
constexpr unsigned long CRYPTO_MSG_ALG_REQUEST = 0;
constexpr unsigned long CRYPTO_MSG_ALG_REGISTER = 1;
constexpr unsigned long CRYPTO_MSG_ALG_LOADED = 2;

// One constant record per typed kind, through which the kind plugs into
// transform allocation, the listing and instance freeing.
struct crypto_alg_kind_record {
    unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask) = nullptr;
    unsigned int (*extsize)(crypto_alg *alg) = nullptr;
    int (*init)(crypto_transform *tfm, u32 type, u32 mask) = nullptr;
    int (*init_tfm)(crypto_transform *tfm) = nullptr;
    void (*show)(seq_file *m, crypto_alg *alg) = nullptr;
    int (*report)(skbuff *skb, crypto_alg *alg) = nullptr;
    void (*free)(crypto_instance_record *inst) = nullptr;
    u32 type{};
    u32 maskclear{};
    u32 maskset{};
    u32 tfmsize{};
};

struct crypto_cipher_ops {
    u32 min_keysize{};
    u32 max_keysize{};
    int (*setkey)(crypto_transform *tfm, const u8 *key, unsigned int keylen) = nullptr;
    void (*encrypt)(crypto_transform *tfm, u8 *dst, const u8 *src) = nullptr;
    void (*decrypt)(crypto_transform *tfm, u8 *dst, const u8 *src) = nullptr;
};

struct crypto_compress_ops {
    int (*compress)(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) = nullptr;
    int (*decompress)(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) = nullptr;
};

// The operations of the two kinds without kind record.
union crypto_alg_ops {
    crypto_cipher_ops cipher;
    crypto_compress_ops compress;
};

struct crypto_alg {
    list_head list{}; // in crypto_alg_list
    list_head users{}; // spawns built on this algorithm
    u32 flags{};
    u32 blocksize{};
    u32 ctxsize{};
    u32 alignmask{};
    s32 priority{};
    refcount_t refcnt{};
    char name[CRYPTO_MAX_ALG_NAME]{};
    char driver_name[CRYPTO_MAX_ALG_NAME]{};
    const crypto_alg_kind_record *kind{}; // null for the cipher and compression kinds
    crypto_alg_ops ops{};
    int (*init)(crypto_transform *tfm) = nullptr;
    void (*exit)(crypto_transform *tfm) = nullptr;
    void (*destroy)(crypto_alg *alg) = nullptr;
    module *owner{}; // null when built in
};

// A placeholder on the list: a request for a name nobody has yet (empty
// driver name, priority -1) or an algorithm under test.
struct crypto_larval_record {
    crypto_alg alg;
    crypto_alg *adult; // null, the satisfying algorithm, or an error pointer
    completion_event completion;
    u32 mask;
};

struct crypto_transform {
    u32 flags;
    int node;
    void (*exit)(crypto_transform *tfm);
    crypto_alg *alg;
    alignas(8) u8 ctx[]; // the algorithm's private area
};

struct crypto_request_base;
using crypto_completion_t = void (*)(crypto_request_base *req, int err);

// The head of every asynchronous request.
struct crypto_request_base {
    list_head list;
    crypto_completion_t complete;
    void *data;
    crypto_transform *tfm;
    u32 flags;
};

// What a synchronous caller of an asynchronous operation waits on.
struct crypto_wait_record {
    completion_event completion;
    int err;
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(crypto_alg) == 336);
static_assert(offsetof(crypto_alg, name) == 40);
static_assert(offsetof(crypto_alg, driver_name) == 168);
static_assert(offsetof(crypto_alg, kind) == 296);
static_assert(offsetof(crypto_alg, owner) == 332);
static_assert(sizeof(crypto_transform) == 16);
static_assert(offsetof(crypto_transform, ctx) == 16);
static_assert(sizeof(crypto_request_base) == 24);
#endif

extern list_head crypto_alg_list;
extern rw_sem crypto_alg_sem;
extern blocking_notifier_head crypto_chain;

// A typed kind's record ends in its crypto_alg: the record of an algorithm
// of that kind is found by subtracting the fields ahead of it.
template <typename Kind>
inline Kind *crypto_alg_kind_container(crypto_alg *alg)
{
    return container_of(alg, Kind, base);
}
template <typename Kind>
inline const Kind *crypto_alg_kind_container(const crypto_alg *alg)
{
    return container_of(alg, Kind, base);
}

inline void *crypto_tfm_ctx(crypto_transform *tfm) { return tfm->ctx; }
inline crypto_alg *crypto_tfm_alg(crypto_transform *tfm) { return tfm->alg; }
inline u32 crypto_tfm_get_flags(const crypto_transform *tfm) { return tfm->flags; }
inline void crypto_tfm_set_flags(crypto_transform *tfm, u32 flags) { tfm->flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_transform *tfm, u32 flags) { tfm->flags &= ~flags; }
inline unsigned int crypto_tfm_alg_blocksize(const crypto_transform *tfm) { return tfm->alg->blocksize; }
inline unsigned int crypto_tfm_alg_alignmask(const crypto_transform *tfm) { return tfm->alg->alignmask; }
inline bool crypto_is_larval(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
inline bool crypto_is_moribund(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_MORIBUND; }

// Reference counting.
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);
void crypto_alg_ref_get(crypto_alg *alg);
void crypto_alg_ref_put(crypto_alg *alg);

// Lookup: a referenced algorithm or an error pointer.
[[nodiscard]] crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
[[nodiscard]] crypto_alg *crypto_find_alg(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
[[nodiscard]] crypto_larval_record *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
int crypto_probing_notify(unsigned long event, void *data);
void crypto_shoot_alg(crypto_alg *alg);

// Transforms.
[[nodiscard]] crypto_transform *crypto_alloc_base(const char *name, u32 type, u32 mask);
[[nodiscard]] crypto_transform *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
// The start of the kind's transform record, or an error pointer.
[[nodiscard]] void *crypto_alloc_tfm_node(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask,
                                          int node);
[[nodiscard]] void *crypto_create_tfm_node(crypto_alg *alg, const crypto_alg_kind_record *kind, int node);
unsigned int crypto_alg_extsize(crypto_alg *alg);
void crypto_destroy_tfm(void *mem, crypto_transform *tfm);
inline void crypto_free_tfm(crypto_transform *tfm) { crypto_destroy_tfm(tfm, tfm); }

// The single-block cipher.
[[nodiscard]] int crypto_cipher_setkey(crypto_transform *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src);

// The compressor: the algorithm's result unchanged; *dlen is the capacity
// on entry and the bytes produced on success.
[[nodiscard]] int crypto_comp_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                       unsigned int *dlen);
[[nodiscard]] int crypto_comp_decompress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                         unsigned int *dlen);

// The callback of a synchronous caller waiting on a crypto_wait_record.
void crypto_req_done(crypto_request_base *req, int err);
inline void crypto_init_wait(crypto_wait_record *wait)
{
    init_completion(&wait->completion);
    wait->err = 0;
}
