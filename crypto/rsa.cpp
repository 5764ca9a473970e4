// The raw RSA primitive: m^e mod n and c^d mod n over big-endian byte
// strings, keys in their PKCS #1 encodings. Padding is pkcs1pad's.
#include "internal.h"
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/rsa.h>
#include <morvu/mpi.h>
#include <morvu/string.h>

namespace {

// Implements raw RSA as an asymmetric cipher algorithm. Setting a key parses its encoding, turns
// the parts into big integers in the transform's context and accepts only certain modulus sizes;
// rsa_op then reads a number from a scatterlist, raises it to e or d modulo n and writes the
// result out. The context owns its three numbers, and a null one means that part of the key is not
// set. rsa_init registers the algorithm first and the padding template second.
struct rsa_key_numbers {
    MPI n, e, d;
};

rsa_key_numbers *rsa_ctx(akcipher_transform *tfm) { return static_cast<rsa_key_numbers *>(akcipher_tfm_ctx(tfm)); }

void rsa_free_numbers(rsa_key_numbers *key)
{
    mpi_free(key->d);
    mpi_free(key->e);
    mpi_free(key->n);
    // Cleared so that a later key change or the exit hook cannot free them twice, and so that
    // rsa_op sees no key.
    key->d = key->e = key->n = nullptr;
}

bool rsa_size_accepted(MPI n)
{
    // Counts whole 32-bit limbs, not significant bits: 64 limbs give 2048.
    switch ((unsigned int)n->nlimbs * 32) {
    case 512: case 1024: case 1536: case 2048: case 3072: case 4096:
        return true;
    default:
        return false;
    }
}

int rsa_set_key(akcipher_transform *tfm, const void *key, unsigned int keylen, bool priv)
{
    rsa_key_numbers *ctx = rsa_ctx(tfm);
    // The old key goes before the new one is parsed, so after any failure the transform holds no
    // key.
    rsa_free_numbers(ctx);
    rsa_key_fields raw;
    memset(&raw, 0, sizeof(raw));
    int err = priv ? rsa_parse_priv_key(&raw, key, keylen) : rsa_parse_pub_key(&raw, key, keylen);
    if (err)
        return err;
    // raw only points into the caller's encoding; the numbers made from it are what the context
    // keeps. A public key leaves d null, so rsa_dec then returns -EINVAL.
    if (priv) {
        ctx->d = mpi_read_raw_data(raw.d, raw.d_sz);
        if (!ctx->d)
            goto nomem;
    }
    ctx->e = mpi_read_raw_data(raw.e, raw.e_sz);
    if (!ctx->e)
        goto nomem;
    ctx->n = mpi_read_raw_data(raw.n, raw.n_sz);
    if (!ctx->n)
        goto nomem;
    if (!rsa_size_accepted(ctx->n)) {
        rsa_free_numbers(ctx);
        return -EINVAL;
    }
    return 0;
nomem:
    rsa_free_numbers(ctx);
    return -ENOMEM;
}

int rsa_set_pub_key(akcipher_transform *tfm, const void *key, unsigned int keylen)
{
    return rsa_set_key(tfm, key, keylen, false);
}
int rsa_set_priv_key(akcipher_transform *tfm, const void *key, unsigned int keylen)
{
    return rsa_set_key(tfm, key, keylen, true);
}

int rsa_op(akcipher_op_request *req, bool private_key)
{
    rsa_key_numbers *pkey = rsa_ctx(crypto_akcipher_reqtfm(req));
    MPI c = mpi_alloc(0), m = nullptr;
    int ret, sign;
    if (!c)
        return -ENOMEM;
    MPI exp = private_key ? pkey->d : pkey->e;
    if (!pkey->n || !exp) {
        ret = -EINVAL;
        goto out;
    }
    m = mpi_read_raw_from_sgl(req->src, req->src_len);
    ret = -ENOMEM;
    if (!m)
        goto out;
    // The input must lie below the modulus.
    ret = -EINVAL;
    if (m->sign || mpi_cmp(m, pkey->n) >= 0)
        goto out;
    ret = mpi_powm(c, m, exp, pkey->n);
    if (ret)
        goto out;
    ret = mpi_write_to_sgl(c, req->dst, req->dst_len, &sign);
    if (!ret && sign < 0)
        ret = -EBADMSG;
out:
    mpi_free(m);
    mpi_free(c);
    return ret;
}

int rsa_enc(akcipher_op_request *req) { return rsa_op(req, false); }
int rsa_dec(akcipher_op_request *req) { return rsa_op(req, true); }

unsigned int rsa_max_size(akcipher_transform *tfm)
{
    const rsa_key_numbers *pkey = rsa_ctx(tfm);
    // A 2048-bit modulus gives 256 bytes; 0 means no key is set.
    return pkey->n ? (unsigned int)pkey->n->nlimbs * BYTES_PER_MPI_LIMB : 0;
}

void rsa_exit_tfm(akcipher_transform *tfm) { rsa_free_numbers(rsa_ctx(tfm)); }

constinit akcipher_algorithm rsa = {
    .sign = nullptr,
    .verify = nullptr,
    .encrypt = rsa_enc,
    .decrypt = rsa_dec,
    .set_pub_key = rsa_set_pub_key,
    .set_priv_key = rsa_set_priv_key,
    .max_size = rsa_max_size,
    .init = nullptr,
    .exit = rsa_exit_tfm,
    .reqsize = 0,
    .base = {
        .ctxsize = sizeof(rsa_key_numbers),
        .priority = 100,
        .name = "rsa",
        .driver_name = "rsa-generic",
    },
};

} // namespace

int rsa_init()
{
    int err = crypto_register_akcipher(&rsa);
    if (err)
        return err;
    err = crypto_register_template(&rsa_pkcs1pad_tmpl);
    // A failed init leaves the algorithm unregistered too.
    if (err)
        crypto_unregister_akcipher(&rsa);
    return err;
}
