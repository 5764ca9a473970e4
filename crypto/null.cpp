// The null algorithms, which let the absence of a cipher, hash or
// compressor be named like a real algorithm, and the shared default
// "ecb(cipher_null)" transform, a cheap scatterlist-to-scatterlist copier.
#include "internal.h"
#include <morvu/crypto/null.h>
#include <morvu/crypto/hash.h>
#include <morvu/mutex.h>
#include <morvu/string.h>

namespace {

// Supplies do-nothing algorithms of the hash, cipher, skcipher and compressor kinds, and lends out
// one shared skcipher transform. The data paths copy input to output unchanged, and the hash
// callbacks return success without touching their buffers. crypto_null_mod_init has to register
// the skcipher before crypto_get_default_null_skcipher can find it by name. A mutex guards the
// shared pointer together with its user count, and each successful get must be paired with one
// put.
int null_compress(crypto_transform *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    // Refused before any byte is written, and *dlen keeps the capacity. As the length never
    // changes, the same function serves both directions.
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

int null_init(shash_op_state *) { return 0; }
int null_update(shash_op_state *, const u8 *, unsigned int) { return 0; }
int null_final(shash_op_state *, u8 *) { return 0; }
// Stands in for both finup and digest, which take the same arguments. With a digest size of 0
// there is nothing to write to the output.
int null_digest(shash_op_state *, const u8 *, unsigned int, u8 *) { return 0; }
int null_hash_setkey(shash_transform *, const u8 *, unsigned int) { return 0; }
int null_skcipher_setkey(skcipher_transform *, const u8 *, unsigned int) { return 0; }
int null_setkey(crypto_transform *, const u8 *, unsigned int) { return 0; }

void null_crypt(crypto_transform *, u8 *dst, const u8 *src) { *dst = *src; }

// Copies the request piece by piece as the walk maps it. If the walk cannot start, nbytes is
// expected to be 0 and the error falls through to the return.
int null_skcipher_crypt(skcipher_op_request *req)
{
    skcipher_walk_state walk;
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        // In-place requests map source and destination to the same address; they need no copy, and
        // memcpy does not allow overlapping areas.
        if (walk.src.addr != walk.dst.addr)
            memcpy(walk.dst.addr, walk.src.addr, walk.nbytes);
        // The 0 says that no byte of this step was left unprocessed.
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

constinit shash_algorithm digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .finup = null_digest,
    .digest = null_digest,
    .export_state = nullptr,
    .import_state = nullptr,
    .setkey = null_hash_setkey,
    .init_tfm = nullptr,
    .exit_tfm = nullptr,
    .descsize = 0,
    .digestsize = 0,
    .statesize = 0,
    .base = {
        .blocksize = 1,
        .name = "digest_null",
        .driver_name = "digest_null-generic",
    },
};

// Registered under the full name "ecb(cipher_null)", so a lookup finds it directly instead of
// having the name built as a template expression. Key and IV sizes are 0, hence callers pass
// neither.
constinit skcipher_algorithm skcipher_null = {
    .setkey = null_skcipher_setkey,
    .encrypt = null_skcipher_crypt,
    .decrypt = null_skcipher_crypt,
    .init = nullptr,
    .exit = nullptr,
    .min_keysize = 0,
    .max_keysize = 0,
    .ivsize = 0,
    .chunksize = 0,
    .walksize = 0,
    .base = {
        .blocksize = 1,
        .priority = 100,
        .name = "ecb(cipher_null)",
        .driver_name = "ecb-cipher_null",
    },
};

constinit crypto_alg null_algs[] = {
    {
        .flags = CRYPTO_ALG_TYPE_CIPHER,
        .blocksize = 1,
        .name = "cipher_null",
        .driver_name = "cipher_null-generic",
        .ops = {.cipher = {.min_keysize = 0, .max_keysize = 0, .setkey = null_setkey, .encrypt = null_crypt,
                           .decrypt = null_crypt}},
    },
    {
        .flags = CRYPTO_ALG_TYPE_COMPRESS,
        .blocksize = 1,
        .name = "compress_null",
        .driver_name = "compress_null-generic",
        .ops = {.compress = {.compress = null_compress, .decompress = null_compress}},
    },
};

// The shared transform and its users.
constinit DEFINE_MUTEX(crypto_default_null_skcipher_lock);
// Null exactly while the count below is 0; both change only under the mutex.
constinit skcipher_transform *crypto_default_null_skcipher;
constinit int crypto_default_null_skcipher_refcnt;

} // namespace

skcipher_transform *crypto_get_default_null_skcipher()
{
    mutex_lock(&crypto_default_null_skcipher_lock);
    skcipher_transform *tfm = crypto_default_null_skcipher;
    if (!tfm) {
        // Allocated under the mutex, so two first users cannot each create one. On failure neither
        // pointer nor count changes: the caller gets the error pointer and must not call put, and
        // the next get tries again.
        tfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
        if (IS_ERR(tfm))
            goto unlock;
        crypto_default_null_skcipher = tfm;
    }
    crypto_default_null_skcipher_refcnt++;
unlock:
    mutex_unlock(&crypto_default_null_skcipher_lock);
    return tfm;
}

// The last user frees the transform and clears the pointer, which makes a later get allocate a
// fresh one.
void crypto_put_default_null_skcipher()
{
    mutex_lock(&crypto_default_null_skcipher_lock);
    if (!--crypto_default_null_skcipher_refcnt) {
        crypto_free_skcipher(crypto_default_null_skcipher);
        crypto_default_null_skcipher = nullptr;
    }
    mutex_unlock(&crypto_default_null_skcipher_lock);
}

// On failure the steps already done are undone in reverse order through the labels. The skcipher
// comes last, so it never needs undoing here.
int crypto_null_mod_init()
{
    int ret = crypto_register_algs(null_algs, ARRAY_SIZE(null_algs));
    if (ret)
        return ret;
    ret = crypto_register_shash(&digest_null);
    if (ret)
        goto out_unregister_algs;
    ret = crypto_register_skcipher(&skcipher_null);
    if (ret)
        goto out_unregister_shash;
    return 0;

out_unregister_shash:
    crypto_unregister_shash(&digest_null);
out_unregister_algs:
    crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
    return ret;
}
