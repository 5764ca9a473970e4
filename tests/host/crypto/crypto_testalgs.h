// Test algorithms: a 16-byte block cipher (bytes XOR-ed with the key and a
// constant, so encryption and decryption agree), and a template that runs
// any single-block cipher block by block over a request's walk.
#pragma once
#include "crypto_fixture.h"

struct tblock_ctx {
    u8 key[32];
    unsigned int keylen;
};

inline int tblock_setkey(crypto_transform *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<tblock_ctx *>(crypto_tfm_ctx(tfm));
    memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    return 0;
}

inline void tblock_crypt(crypto_transform *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = static_cast<tblock_ctx *>(crypto_tfm_ctx(tfm));
    for (unsigned int i = 0; i < tfm->alg->blocksize; i++)
        dst[i] = src[i] ^ (ctx->keylen ? ctx->key[i % ctx->keylen] : 0) ^ 0x5a;
}

// The same transformation on a linear buffer of whole blocks.
inline void tblock_linear(const u8 *key, unsigned int keylen, u8 *buf, size_t len, unsigned int bs = 16)
{
    for (size_t i = 0; i < len; i++)
        buf[i] ^= (keylen ? key[(i % bs) % keylen] : 0) ^ 0x5a;
}

inline void tblock_init(crypto_alg *alg, const char *name, const char *driver, int prio, unsigned int bs = 16)
{
    *alg = crypto_alg{};
    set_names(alg, name, driver);
    alg->flags = CRYPTO_ALG_TYPE_CIPHER;
    alg->priority = prio;
    alg->blocksize = bs;
    alg->ctxsize = sizeof(tblock_ctx);
    alg->ops.cipher = {0, 32, tblock_setkey, tblock_crypt, tblock_crypt};
}

// "tecb": whole blocks through the wrapped cipher.
inline int tecb_crypt(skcipher_op_request *req)
{
    skcipher_transform *tfm = crypto_skcipher_reqtfm(req);
    crypto_transform *cipher = skcipher_cipher_simple(tfm);
    unsigned int bs = crypto_skcipher_blocksize(tfm);
    skcipher_walk_state walk;
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        unsigned int n = walk.nbytes;
        u8 *src = walk.src.addr, *dst = walk.dst.addr;
        for (; n >= bs; n -= bs, src += bs, dst += bs)
            crypto_cipher_encrypt_one(cipher, dst, src);
        err = skcipher_walk_done(&walk, (int)n);
    }
    return err;
}

inline int tecb_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    skcipher_instance_record *inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    inst->alg.encrypt = tecb_crypt;
    inst->alg.decrypt = tecb_crypt;
    int err = skcipher_register_instance(tmpl, inst);
    if (err)
        inst->free(inst);
    return err;
}
