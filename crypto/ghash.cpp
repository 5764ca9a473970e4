// GHASH of GCM as a keyed hash: the key H becomes a 4 KB multiplication
// table, and every 16-byte block is XOR-ed into the accumulator and
// multiplied by H.
#include "internal.h"
#include <morvu/crypto/hash.h>
#include <morvu/crypto/gf128mul.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Implements a keyed shash: setkey builds the table, update folds message bytes into the
// accumulator, and final copies the accumulator out. The table belongs to the transform and serves
// all its requests, while the accumulator and the pending count live in each request's own state.
// A key has to be set before update or final, because both multiply through the table.
constexpr unsigned int GHASH_BLOCK_SIZE = 16;

struct ghash_context {
    gf128_table_4k *table;
};
struct ghash_desc_state {
    u8 acc[GHASH_BLOCK_SIZE];
    u32 pending; // bytes still missing from the block being filled
};

ghash_context *key_ctx(shash_transform *tfm) { return static_cast<ghash_context *>(crypto_shash_ctx(tfm)); }
ghash_desc_state *state(shash_op_state *desc) { return static_cast<ghash_desc_state *>(shash_desc_ctx(desc)); }

int ghash_setkey(shash_transform *tfm, const u8 *key, unsigned int keylen)
{
    if (keylen != GHASH_BLOCK_SIZE)
        return -EINVAL;
    ghash_context *ctx = key_ctx(tfm);
    // Freeing the old table first keeps a second setkey from leaking it. If the new allocation
    // fails, ctx->table is null and the old key is gone too.
    kfree_sensitive(ctx->table);
    be128 k;
    memcpy(&k, key, sizeof(k));
    ctx->table = gf128mul_init_4k_lle(&k);
    memzero_explicit(&k, sizeof(k));
    return ctx->table ? 0 : -ENOMEM;
}

int ghash_init(shash_op_state *desc)
{
    memset(state(desc), 0, sizeof(ghash_desc_state));
    return 0;
}

inline void multiply(ghash_desc_state *s, const gf128_table_4k *t)
{
    gf128mul_4k_lle(reinterpret_cast<be128 *>(s->acc), t);
}

int ghash_update(shash_op_state *desc, const u8 *src, unsigned int len)
{
    ghash_desc_state *s = state(desc);
    const gf128_table_4k *t = key_ctx(desc->tfm)->table;
    if (s->pending) {
        const unsigned int n = min(len, s->pending);
        // The first free byte sits at 16 - pending. After a 20-byte update 4 bytes are in and
        // pending is 12, so another 20 bytes put 12 at offset 4, multiply, and leave 8 for the
        // code below.
        crypto_xor(s->acc + GHASH_BLOCK_SIZE - s->pending, src, n);
        s->pending -= n;
        src += n;
        len -= n;
        if (!s->pending)
            multiply(s, t);
    }
    if (len >= GHASH_BLOCK_SIZE) {
        const unsigned int blocks = len / GHASH_BLOCK_SIZE;
        gf128mul_4k_lle_blocks(reinterpret_cast<be128 *>(s->acc), src, blocks, t);
        src += blocks * GHASH_BLOCK_SIZE;
        len -= blocks * GHASH_BLOCK_SIZE;
    }
    if (len) {
        // The tail is XOR-ed in without multiplying; that waits until pending reaches 0 or final
        // runs.
        crypto_xor(s->acc, src, len);
        s->pending = GHASH_BLOCK_SIZE - len;
    }
    return 0;
}

int ghash_final(shash_op_state *desc, u8 *out)
{
    ghash_desc_state *s = state(desc);
    // Missing bytes count as zeros, since XOR with zero changes nothing. With pending at 0 the
    // last block has already been multiplied and must not be multiplied again.
    if (s->pending)
        multiply(s, key_ctx(desc->tfm)->table);
    s->pending = 0;
    memcpy(out, s->acc, GHASH_BLOCK_SIZE);
    return 0;
}

void ghash_exit(shash_transform *tfm) { kfree_sensitive(key_ctx(tfm)->table); }

constinit shash_algorithm ghash_alg = {
    .init = ghash_init,
    .update = ghash_update,
    .final = ghash_final,
    .finup = nullptr,
    .digest = nullptr,
    .export_state = nullptr,
    .import_state = nullptr,
    .setkey = ghash_setkey,
    .init_tfm = nullptr,
    .exit_tfm = ghash_exit,
    .descsize = sizeof(ghash_desc_state),
    .digestsize = GHASH_BLOCK_SIZE,
    .statesize = 0,
    .base = {
        .blocksize = GHASH_BLOCK_SIZE,
        .ctxsize = sizeof(ghash_context),
        .priority = 100,
        .name = "ghash",
        .driver_name = "ghash-generic",
    },
};

} // namespace

int ghash_mod_init() { return crypto_register_shash(&ghash_alg); }
