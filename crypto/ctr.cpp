// Counter mode over a single-block cipher ("ctr"): the IV is a whole-block
// big-endian counter, encrypted for keystream and incremented per block.
// "rfc3686" builds the counter block of IPsec ESP from a nonce kept after
// the key, the packet's 8-byte IV and a block counter starting at 1.
#include "internal.h"
#include <morvu/crypto/skcipher.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/byteorder.h>

namespace {

// Encrypts a running counter and XORs the result into the data, so one routine serves both
// encryption and decryption. crypto_ctr_create wraps a block cipher, and crypto_ctr_crypt walks
// the request in whole blocks with a separate tail for a short last one. crypto_rfc3686_create
// wraps an existing counter-mode skcipher instead: setkey splits off the nonce, and each request
// builds a counter block in its own context and hands a child request down. The child transform
// lives from the outer init to the outer exit.
constexpr unsigned int CTR_RFC3686_NONCE_SIZE = 4;
constexpr unsigned int CTR_RFC3686_IV_SIZE = 8;
constexpr unsigned int CTR_BLOCK_SIZE = 16;

// Works for masks of the form 2^n - 1: with alignmask 15, an address ending in 0x08 moves to one
// ending in 0x10. The buffer needs up to alignmask spare bytes for this.
u8 *align_up(u8 *p, unsigned int alignmask)
{
    return reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~(uintptr_t)alignmask);
}

// A word-aligned 16-byte counter: the low word inline, the carry into the
// upper 96 bits through the general increment.
inline void ctr_inc16_aligned(u8 *ctr)
{
    auto *w = reinterpret_cast<u32_alias *>(ctr + 12);
    // 0xffffffff + 1 wraps to 0, the one case that needs a carry into bytes 0 to 11.
    const u32 c = be32_to_cpu(*w) + 1;
    *w = cpu_to_be32(c);
    if (!c) [[unlikely]]
        crypto_inc(ctr, 12);
}

int crypto_ctr_crypt(skcipher_op_request *req)
{
    skcipher_transform *tfm = crypto_skcipher_reqtfm(req);
    crypto_transform *cipher = skcipher_cipher_simple(tfm);
    const unsigned int bsize = crypto_tfm_alg_blocksize(cipher);
    void (*encrypt)(crypto_transform *, u8 *, const u8 *) = cipher->alg->ops.cipher.encrypt;
    // Word-aligned even for ciphers without an alignment mask, so the
    // keystream takes the word paths of the cipher and the XOR.
    alignas(16) u8 tmp_buf[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
    u8 *keystream = align_up(tmp_buf, crypto_tfm_alg_alignmask(cipher));

    skcipher_walk_state walk;
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes >= bsize) {
        unsigned int nbytes = walk.nbytes;
        u8 *src = walk.src.addr, *dst = walk.dst.addr, *ctr = walk.iv;
        // In place, dst still holds the input, so the keystream needs its own buffer; with
        // separate buffers it is written straight into dst and the source XORed over it. The
        // alignment test guards the word access in ctr_inc16_aligned.
        if (src == dst && bsize == 16 && !(reinterpret_cast<uintptr_t>(ctr) & 3)) {
            for (; nbytes >= 16; nbytes -= 16, dst += 16) {
                encrypt(cipher, keystream, ctr);
                crypto_xor(dst, keystream, 16);
                ctr_inc16_aligned(ctr);
            }
        } else if (src == dst) {
            for (; nbytes >= bsize; nbytes -= bsize, dst += bsize) {
                encrypt(cipher, keystream, ctr);
                crypto_xor(dst, keystream, bsize);
                crypto_inc(ctr, bsize);
            }
        } else if (bsize == 16 && !(reinterpret_cast<uintptr_t>(ctr) & 3)) {
            for (; nbytes >= 16; nbytes -= 16, src += 16, dst += 16) {
                encrypt(cipher, dst, ctr);
                crypto_xor(dst, src, 16);
                ctr_inc16_aligned(ctr);
            }
        } else {
            for (; nbytes >= bsize; nbytes -= bsize, src += bsize, dst += bsize) {
                encrypt(cipher, dst, ctr);
                crypto_xor(dst, src, bsize);
                crypto_inc(ctr, bsize);
            }
        }
        // Passes back the bytes not handled: a 40-byte step with 16-byte blocks uses 32 and
        // returns 8, so the walk can offer those again.
        err = skcipher_walk_done(&walk, (int)nbytes);
    }
    // Less than a block is left, which happens only at the end because chunksize keeps earlier
    // steps to whole blocks. The unused rest of the keystream is dropped, yet the counter still
    // advances, so it stands at the next unused block.
    if (walk.nbytes) {
        crypto_cipher_encrypt_one(cipher, keystream, walk.iv);
        __crypto_xor(walk.dst.addr, keystream, walk.src.addr, walk.nbytes);
        crypto_inc(walk.iv, bsize);
        err = skcipher_walk_done(&walk, 0);
    }
    // The buffer is not read again, so a plain memset() could be optimised away and leave
    // keystream on the stack.
    memzero_explicit(tmp_buf, sizeof(tmp_buf));
    return err;
}

int crypto_ctr_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    skcipher_instance_record *inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    const unsigned int bsize = inst->alg.ivsize; // the cipher's block size
    int err = -EINVAL;
    // Lets block sizes of 8 and 16 through and turns down 1 or 6, so the counter is made of whole
    // 32-bit words.
    if (bsize >= 4 && !(bsize % 4)) {
        // Any length may be encrypted, hence a block size of 1; chunksize keeps the cipher's real
        // block size so the walk does not split a counter block midway.
        inst->alg.base.blocksize = 1;
        inst->alg.chunksize = bsize;
        inst->alg.encrypt = crypto_ctr_crypt;
        inst->alg.decrypt = crypto_ctr_crypt;
        err = skcipher_register_instance(tmpl, inst);
    }
    // Until registration succeeds the instance belongs to this function, so a failure after
    // allocation frees it here.
    if (err)
        inst->free(inst);
    return err;
}

// rfc3686.
struct rfc3686_context {
    skcipher_transform *child;
    u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

rfc3686_context *rfc_ctx(skcipher_transform *tfm) { return static_cast<rfc3686_context *>(crypto_skcipher_ctx(tfm)); }

// The counter block, then the child's request, in the request context.
u8 *rfc3686_counter(skcipher_op_request *req)
{
    return align_up(static_cast<u8 *>(skcipher_request_ctx(req)), crypto_skcipher_alignmask(crypto_skcipher_reqtfm(req)));
}
skcipher_op_request *rfc3686_subreq(skcipher_op_request *req)
{
    return reinterpret_cast<skcipher_op_request *>(rfc3686_counter(req) + CTR_BLOCK_SIZE);
}
static_assert(CTR_BLOCK_SIZE % alignof(skcipher_op_request) == 0);

// The key arrives as cipher key followed by nonce: of 20 bytes, the last 4 are kept in the context
// and the first 16 go to the child.
int crypto_rfc3686_setkey(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    rfc3686_context *ctx = rfc_ctx(tfm);
    // Without this test the unsigned subtraction would wrap for shorter keys and give the child a
    // huge length.
    if (keylen < CTR_RFC3686_NONCE_SIZE)
        return -EINVAL;
    keylen -= CTR_RFC3686_NONCE_SIZE;
    memcpy(ctx->nonce, key + keylen, CTR_RFC3686_NONCE_SIZE);
    crypto_skcipher_clear_flags(ctx->child, CRYPTO_TFM_REQ_MASK);
    crypto_skcipher_set_flags(ctx->child, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
    return crypto_skcipher_setkey(ctx->child, key, keylen);
}

int crypto_rfc3686_crypt(skcipher_op_request *req)
{
    rfc3686_context *ctx = rfc_ctx(crypto_skcipher_reqtfm(req));
    u8 *counter = rfc3686_counter(req);
    skcipher_op_request *sub = rfc3686_subreq(req);
    // Bytes 0 to 3 take the nonce, 4 to 11 the IV, and 12 to 15 become 00 00 00 01. The child
    // advances this copy, not the caller's 8-byte IV. It lives in the request context rather than
    // on the stack because the child may finish after this function returns.
    memcpy(counter, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
    memcpy(counter + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
    put_unaligned_be32(1, counter + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE);
    skcipher_request_set_tfm(sub, ctx->child);
    skcipher_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(sub, req->src, req->dst, req->cryptlen, counter);
    return crypto_skcipher_encrypt(sub);
}

int crypto_rfc3686_init_tfm(skcipher_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
    void *child = crypto_spawn_tfm2(spawn);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    rfc_ctx(tfm)->child = static_cast<skcipher_transform *>(child);
    // Room for alignment slack, the counter block, the child request and the child's own request
    // context, in the order rfc3686_counter and rfc3686_subreq lay them out. The child must be
    // stored first because its request size is read here.
    crypto_skcipher_set_reqsize(tfm, crypto_skcipher_alignmask(tfm) + CTR_BLOCK_SIZE + sizeof(skcipher_op_request) +
                                         crypto_skcipher_reqsize(rfc_ctx(tfm)->child));
    return 0;
}

void crypto_rfc3686_exit_tfm(skcipher_transform *tfm) { crypto_free_skcipher(rfc_ctx(tfm)->child); }

void crypto_rfc3686_free(skcipher_instance_record *inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(skcipher_instance_ctx(inst)));
    kfree(inst);
}

int crypto_rfc3686_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
    if (err)
        return err;
    auto *inst = static_cast<skcipher_instance_record *>(
        kzalloc(sizeof(skcipher_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_rfc3686_free;
    auto *spawn = static_cast<crypto_spawn_record *>(skcipher_instance_ctx(inst));
    err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    {
        // The enclosing block scopes alg so that the earlier goto does not jump past an
        // initialised variable, which C++ forbids.
        skcipher_algorithm *alg = crypto_alg_kind_container<skcipher_algorithm>(spawn->alg);
        err = -EINVAL;
        // Accepts a child such as ctr(aes), with a 16-byte IV and a block size of 1; cbc(aes) has
        // the right IV size but a 16-byte block and fails.
        if (alg->ivsize != CTR_BLOCK_SIZE || alg->base.blocksize != 1)
            goto fail;
        err = -ENAMETOOLONG;
        // snprintf() returns the length it wanted to write, so a result at or above the limit
        // means the name was cut short.
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.name) >=
                (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.driver_name) >=
                (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = alg->base.priority;
        inst->alg.base.blocksize = 1;
        // rfc3686_counter aligns by this mask, which gives the child a counter aligned as it asks.
        inst->alg.base.alignmask = alg->base.alignmask;
        inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
        inst->alg.chunksize = alg->chunksize;
        // The nonce counts as key material: a child taking 16 to 32 bytes gives limits of 20 to
        // 36.
        inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.base.ctxsize = sizeof(rfc3686_context);
        inst->alg.setkey = crypto_rfc3686_setkey;
        inst->alg.encrypt = crypto_rfc3686_crypt;
        inst->alg.decrypt = crypto_rfc3686_crypt;
        inst->alg.init = crypto_rfc3686_init_tfm;
        inst->alg.exit = crypto_rfc3686_exit_tfm;
        err = skcipher_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
fail:
    crypto_rfc3686_free(inst);
    return err;
}

constinit crypto_template_record crypto_ctr_tmpls[] = {
    {.create = crypto_ctr_create, .name = "ctr"},
    {.create = crypto_rfc3686_create, .name = "rfc3686"},
};

} // namespace

int crypto_ctr_module_init() { return crypto_register_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
