// BLAKE2s with 128- to 256-bit digests as shash algorithms over the
// library's state and compression function. A key is optional; with one,
// the key block is the first block of every message.
#include "internal.h"
#include <morvu/crypto/hash.h>
#include <morvu/blake2s.h>
#include <morvu/string.h>

namespace {

struct blake2s_key_context {
    u8 key[BLAKE2S_KEY_SIZE];
    u32 keylen; // 0: unkeyed
};
static_assert(sizeof(blake2s_key_context) == 36);

// The per-operation state is the library's: h, t, f, the pending block,
// its length and the output length.
using blake2s_hash_state = blake2s_state;
static_assert(sizeof(blake2s_hash_state) == 120);

blake2s_key_context *key_ctx(shash_transform *tfm) { return static_cast<blake2s_key_context *>(crypto_shash_ctx(tfm)); }
blake2s_hash_state *hash_state(shash_op_state *desc) { return static_cast<blake2s_hash_state *>(shash_desc_ctx(desc)); }

int crypto_blake2s_setkey(shash_transform *tfm, const u8 *key, unsigned int keylen)
{
    if (!keylen || keylen > BLAKE2S_KEY_SIZE)
        return -EINVAL; // the previous key stays
    blake2s_key_context *ctx = key_ctx(tfm);
    memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    return 0;
}

int crypto_blake2s_init(shash_op_state *desc)
{
    const blake2s_key_context *ctx = key_ctx(desc->tfm);
    blake2s_init_key(hash_state(desc), crypto_shash_digestsize(desc->tfm), ctx->key, ctx->keylen);
    return 0;
}

// The last block, full or not, stays in the buffer for final.
int crypto_blake2s_update(shash_op_state *desc, const u8 *in, unsigned int inlen)
{
    blake2s_update(hash_state(desc), in, inlen);
    return 0;
}

int crypto_blake2s_final(shash_op_state *desc, u8 *out)
{
    blake2s_final(hash_state(desc), out);
    return 0;
}

constexpr shash_algorithm blake2s_alg(const char *name, const char *driver, u32 digestsize)
{
    shash_algorithm a{};
    a.init = crypto_blake2s_init;
    a.update = crypto_blake2s_update;
    a.final = crypto_blake2s_final;
    a.setkey = crypto_blake2s_setkey;
    a.descsize = sizeof(blake2s_hash_state);
    a.digestsize = digestsize;
    a.base.flags = CRYPTO_ALG_OPTIONAL_KEY;
    a.base.blocksize = BLAKE2S_BLOCK_SIZE;
    a.base.ctxsize = sizeof(blake2s_key_context);
    a.base.priority = 100;
    for (int i = 0; name[i]; i++)
        a.base.name[i] = name[i];
    for (int i = 0; driver[i]; i++)
        a.base.driver_name[i] = driver[i];
    return a;
}

constinit shash_algorithm blake2s_algs[] = {
    blake2s_alg("blake2s-128", "blake2s-128-generic", 16),
    blake2s_alg("blake2s-160", "blake2s-160-generic", 20),
    blake2s_alg("blake2s-224", "blake2s-224-generic", 28),
    blake2s_alg("blake2s-256", "blake2s-256-generic", 32),
};

} // namespace

int blake2s_mod_init() { return crypto_register_shashes(blake2s_algs, ARRAY_SIZE(blake2s_algs)); }
