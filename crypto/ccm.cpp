// Counter with CBC-MAC: "cbcmac" turns a block cipher into a MAC hash,
// "ccm_base" and "ccm" pair it with a counter-mode skcipher, and "rfc4309"
// is the IPsec ESP form (3-byte salt from the key, 8-byte IV, 4-byte
// length field). The MAC is synchronous by construction; only the counter
// step may finish from a callback.
#include "internal.h"
#include <morvu/crypto/aead.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto_memneq.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// Encryption runs the MAC over the plaintext first and then sends MAC and text through one counter
// pass; decryption runs the counter pass first and recomputes the MAC from its output. Both steps
// work in the request's context, where they share scratch blocks and the storage of one
// sub-request, so one must finish before the next begins. The rfc4309 layer builds a full 16-byte
// IV in its own request context and passes a child request to the AEAD it wraps. Sizes and names
// of the parts are checked when an instance is created, and the request code relies on that.
constexpr unsigned int CCM_BLOCK = 16;
constexpr unsigned int RFC4309_SALT_SIZE = 3;
constexpr unsigned int RFC4309_IV_SIZE = 8;

// The mask is the alignment minus one: 0x1004 with mask 15 gives 0x1010, and mask 0 leaves the
// address as it is.
uintptr_t align_up(uintptr_t p, uintptr_t mask) { return (p + mask) & ~mask; }

// cbcmac.
struct cbcmac_context {
    crypto_transform *child;
};
struct cbcmac_desc_state {
    // Stays below the block size between calls. Zero means that the digest block holds no input
    // still waiting to be encrypted.
    u32 len; // bytes of the block being filled
    // then, at the cipher's alignment, the running digest block
};

// The digest has no field of its own; init, update and final each find it through this
// calculation, and the descsize set in cbcmac_create has to cover the same layout.
u8 *cbcmac_digest(shash_op_state *desc)
{
    const uintptr_t mask = crypto_shash_alignmask(desc->tfm);
    return reinterpret_cast<u8 *>(align_up(reinterpret_cast<uintptr_t>(shash_desc_ctx(desc)) + sizeof(u32), mask));
}
cbcmac_context *cbcmac_ctx(shash_transform *tfm) { return static_cast<cbcmac_context *>(crypto_shash_ctx(tfm)); }

int crypto_cbcmac_digest_setkey(shash_transform *parent, const u8 *key, unsigned int keylen)
{
    return crypto_cipher_setkey(cbcmac_ctx(parent)->child, key, keylen);
}

// CBC-MAC starts from an all-zero chaining block, so the digest must be cleared along with the
// fill count.
int crypto_cbcmac_digest_init(shash_op_state *pdesc)
{
    static_cast<cbcmac_desc_state *>(shash_desc_ctx(pdesc))->len = 0;
    memset(cbcmac_digest(pdesc), 0, crypto_shash_digestsize(pdesc->tfm));
    return 0;
}

// Input is XORed straight into the digest block, which is encrypted in place as soon as it is
// full, so no copy of pending input is kept. With 16-byte blocks, two updates of 10 bytes leave
// len at 10, then take 6 bytes, encrypt, and put the last 4 into the next block.
int crypto_cbcmac_digest_update(shash_op_state *pdesc, const u8 *p, unsigned int len)
{
    crypto_transform *tfm = cbcmac_ctx(pdesc->tfm)->child;
    auto *ctx = static_cast<cbcmac_desc_state *>(shash_desc_ctx(pdesc));
    const unsigned int bs = crypto_shash_digestsize(pdesc->tfm);
    u8 *dg = cbcmac_digest(pdesc);
    // Whole blocks on a block boundary: the block-sized XOR stays inline.
    if (bs == 16 && !ctx->len) {
        for (; len >= 16; len -= 16, p += 16) {
            crypto_xor(dg, p, 16);
            crypto_cipher_encrypt_one(tfm, dg, dg);
        }
    }
    // Takes the tail of under 16 bytes that the loop above leaves, or the whole input when a block
    // is already partly filled or the cipher's block is not 16 bytes.
    while (len > 0) {
        const unsigned int l = min(len, bs - ctx->len);
        crypto_xor(dg + ctx->len, p, l);
        ctx->len += l;
        len -= l;
        p += l;
        if (ctx->len == bs) {
            crypto_cipher_encrypt_one(tfm, dg, dg);
            ctx->len = 0;
        }
    }
    return 0;
}

int crypto_cbcmac_digest_final(shash_op_state *pdesc, u8 *out)
{
    crypto_transform *tfm = cbcmac_ctx(pdesc->tfm)->child;
    auto *ctx = static_cast<cbcmac_desc_state *>(shash_desc_ctx(pdesc));
    u8 *dg = cbcmac_digest(pdesc);
    // A partly filled block still needs its encryption. The bytes beyond len were never XORed,
    // which equals padding with zeros; CCM relies on this for the end of its text. At len 0 the
    // last block is already encrypted and must not be encrypted again.
    if (ctx->len)
        crypto_cipher_encrypt_one(tfm, dg, dg);
    memcpy(out, dg, crypto_shash_digestsize(pdesc->tfm));
    return 0;
}

int cbcmac_init_tfm(shash_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(shash_instance_ctx(shash_alg_instance(tfm)));
    crypto_transform *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    // Stored only after the error check, so the context never holds an error pointer.
    cbcmac_ctx(tfm)->child = cipher;
    return 0;
}

void cbcmac_exit_tfm(shash_transform *tfm) { crypto_free_tfm(cbcmac_ctx(tfm)->child); }

int cbcmac_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
    if (err)
        return err;
    auto *inst = static_cast<shash_instance_record *>(
        kzalloc(sizeof(shash_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = shash_free_singlespawn_instance;
    auto *spawn = static_cast<crypto_spawn_record *>(shash_instance_ctx(inst));
    // Adding the type mask makes the type bits count in the lookup, so that a plain block cipher
    // is what gets matched.
    err = crypto_grab_spawn(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), CRYPTO_ALG_TYPE_CIPHER,
                            mask | CRYPTO_ALG_TYPE_MASK);
    if (!err) {
        crypto_alg *alg = spawn->alg;
        err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
        if (!err) {
            inst->alg.base.priority = alg->priority;
            // Declared as 1 because update accepts input of any length and does its own block
            // handling.
            inst->alg.base.blocksize = 1;
            inst->alg.base.alignmask = alg->alignmask;
            // The MAC is one cipher block long, and the update code reads its block size back from
            // this value.
            inst->alg.digestsize = alg->blocksize;
            // Fill count rounded up to the cipher's alignment, then one block: with mask 15 and a
            // 16-byte block that is 16 + 16 = 32 bytes, with mask 0 it is 4 + 16 = 20.
            inst->alg.descsize = ALIGN((unsigned int)sizeof(u32), alg->alignmask + 1) + alg->blocksize;
            inst->alg.base.ctxsize = sizeof(cbcmac_context);
            inst->alg.init_tfm = cbcmac_init_tfm;
            inst->alg.exit_tfm = cbcmac_exit_tfm;
            inst->alg.init = crypto_cbcmac_digest_init;
            inst->alg.update = crypto_cbcmac_digest_update;
            inst->alg.final = crypto_cbcmac_digest_final;
            inst->alg.setkey = crypto_cbcmac_digest_setkey;
            err = shash_register_instance(tmpl, inst);
            if (!err)
                return 0;
        }
    }
    // Reached by failures of the grab, the naming and the registration alike; after a successful
    // registration the instance must not be freed here.
    shash_free_singlespawn_instance(inst);
    return err;
}

// ccm.
struct ccm_instance_ctx {
    crypto_spawn_record ctr;
    crypto_spawn_record mac;
};
struct ccm_context {
    ahash_transform *mac;
    skcipher_transform *ctr;
};
// Scratch space for one request. The blocks change their role as the request advances, so the
// order of the steps in encrypt and decrypt decides what each holds.
struct ccm_request_context {
    u8 odata[CCM_BLOCK]; // B0, then the MAC
    u8 idata[CCM_BLOCK]; // associated-data length, padding, the IV copy
    // Used by decrypt: the received tag is copied in and the counter pass turns it into the
    // expected MAC, while odata receives the computed one.
    u8 auth_tag[CCM_BLOCK];
    // Request flags handed to both sub-requests; the decrypt callback clears them before it runs
    // the MAC.
    u32 flags;
    // Entry 0 is the 16-byte tag block; the other two lead to the text behind the associated data.
    // dst is filled only when the request is not in place.
    sg_entry src[3];
    sg_entry dst[3];
    // One storage for both kinds of sub-request, so setting up the cipher request overwrites the
    // hash request and vice versa. crypto_ccm_init_tfm sizes it for the larger.
    alignas(8) u8 subreq[]; // ahash or skcipher request
};

ccm_context *ccm_ctx(aead_transform *tfm) { return static_cast<ccm_context *>(crypto_aead_ctx(tfm)); }
// The request context may start below the needed alignment; the request size set in
// crypto_ccm_init_tfm includes the alignment mask as slack for this shift.
ccm_request_context *ccm_reqctx(aead_op_request *req)
{
    const uintptr_t mask = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return reinterpret_cast<ccm_request_context *>(align_up(reinterpret_cast<uintptr_t>(aead_request_ctx(req)), mask));
}

inline void aead_complete(aead_op_request *req, int err) { req->base.complete(&req->base, err); }

// Writes msglen big-endian into csize bytes. With csize 3 the limit is 16777215, and 0x012345
// becomes 01 23 45. From csize 4 up a 32-bit length fits without a check, and the bytes in front
// of the last four stay zero.
int set_msg_len(u8 *block, unsigned int msglen, unsigned int csize)
{
    memset(block, 0, csize);
    block += csize;
    if (csize >= 4)
        csize = 4;
    else if (msglen > (1u << (8 * csize)) - 1)
        return -EOVERFLOW;
    const u32 data = cpu_to_be32(msglen);
    memcpy(block - csize, reinterpret_cast<const u8 *>(&data) + 4 - csize, csize);
    return 0;
}

// Both children get the same key, as CCM uses one key for counter and MAC. The caller's request
// flags are copied to each child before its setkey.
int crypto_ccm_setkey(aead_transform *aead, const u8 *key, unsigned int keylen)
{
    ccm_context *ctx = ccm_ctx(aead);
    crypto_skcipher_clear_flags(ctx->ctr, CRYPTO_TFM_REQ_MASK);
    crypto_skcipher_set_flags(ctx->ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
    if (err)
        return err;
    ctx->mac->base.flags &= ~CRYPTO_TFM_REQ_MASK;
    ctx->mac->base.flags |= crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK;
    return crypto_ahash_setkey(ctx->mac, key, keylen);
}

int crypto_ccm_setauthsize(aead_transform *, unsigned int authsize)
{
    switch (authsize) {
    // The tag length is stored in B0 as (m - 2) / 2 in three bits, which leaves even sizes from 4
    // to 16.
    case 4: case 6: case 8: case 10: case 12: case 14: case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

// Builds B0, the first MAC block: flags, nonce, message length. With iv[0] 3, a tag of 8 bytes and
// associated data present, the first byte is 3 | 3 << 3 | 64 = 0x5b and the length fills the last
// 4 bytes. Needs iv[0] between 1 and 7, which crypto_ccm_init_crypt checks beforehand.
int format_input(u8 *info, aead_op_request *req, unsigned int cryptlen)
{
    const unsigned int lp = req->iv[0];
    const unsigned int l = lp + 1;
    const unsigned int m = crypto_aead_authsize(crypto_aead_reqtfm(req));
    memcpy(info, req->iv, CCM_BLOCK);
    info[0] |= (u8)(((m - 2) / 2) << 3);
    if (req->assoclen)
        info[0] |= 64;
    return set_msg_len(info + CCM_BLOCK - l, cryptlen, l);
}

// Encodes the length that precedes the associated data and returns its size. 20 becomes 00 14;
// from 65280 on, the marker ff fe and a 32-bit length are used, so that 65280 itself becomes ff fe
// 00 00 ff 00.
unsigned int format_adata(u8 *adata, unsigned int a)
{
    if (a < 65280) {
        put_unaligned_be16((u16)a, adata);
        return 2;
    }
    put_unaligned_be16(0xfffe, adata);
    put_unaligned_be32(a, adata + 2);
    return 6;
}

// Computes the MAC over B0, the encoded length, the associated data, zero padding and the
// plaintext, and leaves it in odata. plain may be null when there is no text behind the associated
// data.
int crypto_ccm_auth(aead_op_request *req, sg_entry *plain, unsigned int cryptlen)
{
    ccm_request_context *p = ccm_reqctx(req);
    ahash_op_request *ahreq = reinterpret_cast<ahash_op_request *>(p->subreq);
    const unsigned int assoclen = req->assoclen;
    u8 *odata = p->odata, *idata = p->idata;
    // These lists live on the stack, which works only because the hash completes before each call
    // returns.
    sg_entry sg[3];

    int err = format_input(odata, req, cryptlen);
    if (err)
        return err;
    ahash_request_set_tfm(ahreq, ccm_ctx(crypto_aead_reqtfm(req))->mac);
    if (crypto_ahash_get_flags(crypto_ahash_reqtfm(ahreq)) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], odata, CCM_BLOCK);
    unsigned int ilen = 0;
    if (assoclen) {
        ilen = format_adata(idata, assoclen);
        sg_set_buf(&sg[1], idata, ilen);
        // The third entry becomes the link to the caller's list, after B0 and the length. Without
        // associated data there is no length entry, so the second one is the link.
        sg_chain(sg, 3, req->src);
    } else {
        sg_chain(sg, 2, req->src);
    }
    ahash_request_set_callback(ahreq, p->flags, nullptr, nullptr);
    // The chained list runs on into the text, so it is this length that stops the first update at
    // the end of the associated data.
    ahash_request_set_crypt(ahreq, sg, nullptr, assoclen + ilen + CCM_BLOCK);
    err = crypto_ahash_init(ahreq);
    if (err)
        return err;
    err = crypto_ahash_update(ahreq);
    if (err)
        return err;

    // Zeros needed to fill the last block of associated data. 20 bytes with their 2-byte length
    // make 22, so 10 are missing. A result of 16 means the data already ends on a block boundary
    // and nothing is added.
    ilen = CCM_BLOCK - (assoclen + ilen) % CCM_BLOCK;
    if (ilen < CCM_BLOCK) {
        // idata can be reused here because the update above has already consumed the length
        // prefix.
        memset(idata, 0, ilen);
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], idata, ilen);
        if (plain)
            sg_chain(sg, 2, plain);
        else
            sg_mark_end(&sg[0]);
        // The padding goes in front of the text, so one finup covers both. The padding of the text
        // itself comes from the final step of cbcmac.
        plain = sg;
        cryptlen += ilen;
    }
    // The result overwrites B0 in odata, which the first update has already hashed.
    ahash_request_set_crypt(ahreq, plain, odata, cryptlen);
    return crypto_ahash_finup(ahreq);
}

// Checks the IV, clears its counter field and builds lists that start with the tag block, followed
// by the text. With tag and text in one list, a single counter pass covers both: the tag meets
// counter 0 and the text starts at counter 1.
int crypto_ccm_init_crypt(aead_op_request *req, u8 *tag)
{
    ccm_request_context *p = ccm_reqctx(req);
    u8 *iv = req->iv;
    // The first byte is the size of the length field minus one. For 3, bytes 1 to 11 are the nonce
    // and bytes 12 to 15 the counter. The check must come before the clearing below, which uses
    // this byte as an offset.
    if (iv[0] < 1 || iv[0] > 7)
        return -EINVAL;
    p->flags = req->base.flags;
    // The counter field of the caller's IV becomes 0: the IV is now A0.
    memset(iv + CCM_BLOCK - 1 - iv[0], 0, iv[0] + 1);

    sg_init_table(p->src, 3);
    sg_set_buf(p->src, tag, CCM_BLOCK);
    // Skips the associated data. If the text begins inside an entry, the result is built in p->src
    // + 1 and already follows the tag; if it is one of the caller's own entries, it has to be
    // chained on. Null means no text, so the tag entry ends the list.
    sg_entry *sg = scatterwalk_ffwd(p->src + 1, req->src, req->assoclen);
    if (!sg)
        sg_mark_end(p->src);
    else if (sg != p->src + 1)
        sg_chain(p->src, 2, sg);
    if (req->src != req->dst) {
        sg_init_table(p->dst, 3);
        sg_set_buf(p->dst, tag, CCM_BLOCK);
        sg = scatterwalk_ffwd(p->dst + 1, req->dst, req->assoclen);
        if (!sg)
            sg_mark_end(p->dst);
        else if (sg != p->dst + 1)
            sg_chain(p->dst, 2, sg);
    }
    return 0;
}

// After the counter pass odata holds the encrypted MAC; its first authsize bytes go directly
// behind the ciphertext. sg_next skips the tag entry, so the offset counts from the start of the
// text.
void crypto_ccm_encrypt_copy_tag(aead_op_request *req)
{
    ccm_request_context *p = ccm_reqctx(req);
    sg_entry *dst = req->src == req->dst ? p->src : p->dst;
    scatterwalk_map_and_copy(p->odata, sg_next(dst), req->cryptlen, crypto_aead_authsize(crypto_aead_reqtfm(req)),
                             SCATTERWALK_TO_SG);
}

void crypto_ccm_encrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    // Only a notice that a queued request has started, not its end: it is passed on and the tag is
    // not written yet.
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        crypto_ccm_encrypt_copy_tag(req);
    aead_complete(req, err);
}

// The MAC must be finished before the counter pass, since that pass encrypts it in odata and, for
// an in-place request, overwrites the plaintext.
int crypto_ccm_encrypt(aead_op_request *req)
{
    ccm_request_context *p = ccm_reqctx(req);
    skcipher_op_request *skreq = reinterpret_cast<skcipher_op_request *>(p->subreq);
    int err = crypto_ccm_init_crypt(req, p->odata);
    if (err)
        return err;
    err = crypto_ccm_auth(req, sg_next(p->src), req->cryptlen);
    if (err)
        return err;
    // The counter runs in a copy of A0, so the caller's IV keeps its
    // counter field zeroed as after a decrypt.
    memcpy(p->idata, req->iv, CCM_BLOCK);
    sg_entry *dst = req->src == req->dst ? p->src : p->dst;
    skcipher_request_set_tfm(skreq, ccm_ctx(crypto_aead_reqtfm(req))->ctr);
    skcipher_request_set_callback(skreq, p->flags, crypto_ccm_encrypt_done, req);
    // The extra 16 bytes are the tag block at the head of both lists. The counter copy goes into
    // idata only after the MAC, which uses that block for lengths and padding.
    skcipher_request_set_crypt(skreq, p->src, dst, req->cryptlen + CCM_BLOCK, p->idata);
    err = crypto_skcipher_encrypt(skreq);
    // Covers -EINPROGRESS too: the request is then finished by crypto_ccm_encrypt_done, which
    // writes the tag.
    if (err)
        return err;
    crypto_ccm_encrypt_copy_tag(req);
    return 0;
}

// After the counter step of a decrypt: the MAC over the plaintext and the check.
int crypto_ccm_decrypt_check(aead_op_request *req)
{
    ccm_request_context *p = ccm_reqctx(req);
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    const unsigned int cryptlen = req->cryptlen - authsize;
    sg_entry *dst = req->src == req->dst ? p->src : p->dst;
    // Reads the decrypted text from the destination list; the associated data still comes from
    // req->src.
    int err = crypto_ccm_auth(req, sg_next(dst), cryptlen);
    if (err)
        return err;
    // Compares in a time that does not depend on where the blocks differ, and only over authsize
    // bytes, since a shorter tag fills just the front of auth_tag.
    if (__crypto_memneq(p->auth_tag, p->odata, authsize)) {
        // Plaintext that failed the check is wiped before the error is returned, so the caller
        // doesn't receive it.
        crypto_aead_zero_text(req->dst, req->assoclen, cryptlen);
        return -EBADMSG;
    }
    return 0;
}

// Continues a decrypt whose counter pass finished later; the MAC and the comparison still have to
// run before the request is completed.
void crypto_ccm_decrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    ccm_reqctx(req)->flags = 0; // from a callback: no sleeping
    if (!err)
        err = crypto_ccm_decrypt_check(req);
    aead_complete(req, err);
}

// The order is the reverse of encrypt, because the MAC covers the plaintext, which exists only
// after the counter pass.
int crypto_ccm_decrypt(aead_op_request *req)
{
    ccm_request_context *p = ccm_reqctx(req);
    skcipher_op_request *skreq = reinterpret_cast<skcipher_op_request *>(p->subreq);
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    // On decrypt req->cryptlen includes the tag: 40 bytes with an 8-byte tag leave 32 bytes of
    // text.
    const unsigned int cryptlen = req->cryptlen - authsize;
    int err = crypto_ccm_init_crypt(req, p->auth_tag);
    if (err)
        return err;
    // The tag sits behind the ciphertext and must be fetched before the cipher runs, as the
    // counter pass reads it from auth_tag at the head of the list.
    scatterwalk_map_and_copy(p->auth_tag, sg_next(p->src), cryptlen, authsize, SCATTERWALK_FROM_SG);
    memcpy(p->idata, req->iv, CCM_BLOCK);
    sg_entry *dst = req->src == req->dst ? p->src : p->dst;
    skcipher_request_set_tfm(skreq, ccm_ctx(crypto_aead_reqtfm(req))->ctr);
    skcipher_request_set_callback(skreq, p->flags, crypto_ccm_decrypt_done, req);
    skcipher_request_set_crypt(skreq, p->src, dst, cryptlen + CCM_BLOCK, p->idata);
    err = crypto_skcipher_decrypt(skreq);
    if (err)
        return err;
    return crypto_ccm_decrypt_check(req);
}

int crypto_ccm_init_tfm(aead_transform *tfm)
{
    auto *ictx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(aead_alg_instance(tfm)));
    ccm_context *ctx = ccm_ctx(tfm);
    void *mac = crypto_spawn_tfm2(&ictx->mac);
    if (IS_ERR(mac))
        return (int)PTR_ERR(mac);
    void *ctr = crypto_spawn_tfm2(&ictx->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_ahash(static_cast<ahash_transform *>(mac));
        return (int)PTR_ERR(ctr);
    }
    ctx->mac = static_cast<ahash_transform *>(mac);
    ctx->ctr = static_cast<skcipher_transform *>(ctr);
    // The sub-requests are never in use together, so the larger of the two is enough. The children
    // must exist by now, as their own request sizes enter into this.
    const unsigned int sub = max(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctx->ctr),
                                 sizeof(ahash_op_request) + crypto_ahash_reqsize(ctx->mac));
    crypto_aead_set_reqsize(tfm, crypto_aead_alignmask(tfm) + sizeof(ccm_request_context) + sub);
    return 0;
}

void crypto_ccm_exit_tfm(aead_transform *tfm)
{
    crypto_free_ahash(ccm_ctx(tfm)->mac);
    crypto_free_skcipher(ccm_ctx(tfm)->ctr);
}

// Also the failure path of crypto_ccm_create_common, where one or both spawns may still be zeroed
// from the allocation.
void crypto_ccm_free(aead_instance_record *inst)
{
    auto *ctx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ctx->ctr);
    crypto_drop_spawn(&ctx->mac);
    kfree(inst);
}

// Shared by both templates. The parts are accepted by the algorithm names they resolve to, so
// driver names can be given as long as the results are a cbcmac and a ctr over the same cipher.
int crypto_ccm_create_common(crypto_template_record *tmpl, netlink_attribute **tb, const char *ctr_name,
                             const char *mac_name)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    auto *inst =
        static_cast<aead_instance_record *>(kzalloc(sizeof(aead_instance_record) + sizeof(ccm_instance_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_ccm_free;
    auto *ictx = static_cast<ccm_instance_ctx *>(aead_instance_ctx(inst));
    // Only a synchronous hash may be the MAC.
    err = crypto_grab_ahash(&ictx->mac, aead_crypto_instance(inst), mac_name, 0, mask | CRYPTO_ALG_ASYNC);
    if (err)
        goto fail;
    {
        hash_alg_common *mac = __crypto_hash_alg_common(ictx->mac.alg);
        err = -EINVAL;
        // odata and the tag entry are 16 bytes, so a digest of another size would not fit the
        // request layout.
        if (strncmp(mac->base.name, "cbcmac(", 7) || mac->digestsize != CCM_BLOCK)
            goto fail;
        err = crypto_grab_skcipher(&ictx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
        if (err)
            goto fail;
        skcipher_algorithm *ctr = crypto_alg_kind_container<skcipher_algorithm>(ictx->ctr.alg);
        err = -EINVAL;
        // A block size of 1 marks a stream mode, which is needed because the text may have any
        // length.
        if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != CCM_BLOCK || ctr->base.blocksize != 1)
            goto fail;
        // The same block cipher under both.
        if (strcmp(ctr->base.name + 4, mac->base.name + 7))
            goto fail;
        err = -ENAMETOOLONG;
        // The text after "ctr(" still has its closing bracket, so "ctr(aes)" gives "ccm(aes)". A
        // truncated name is refused, as it could stand for another algorithm.
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "ccm(%s", ctr->base.name + 4) >=
                (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->base.driver_name,
                     mac->base.driver_name) >= (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = (mac->base.priority + ctr->base.priority) / 2;
        inst->alg.base.blocksize = 1;
        // Masks are powers of two minus one, so OR yields the stricter of the two: 3 | 15 = 15.
        inst->alg.base.alignmask = mac->base.alignmask | ctr->base.alignmask;
        inst->alg.ivsize = CCM_BLOCK;
        inst->alg.chunksize = ctr->chunksize;
        inst->alg.maxauthsize = CCM_BLOCK;
        inst->alg.base.ctxsize = sizeof(ccm_context);
        inst->alg.init = crypto_ccm_init_tfm;
        inst->alg.exit = crypto_ccm_exit_tfm;
        inst->alg.setkey = crypto_ccm_setkey;
        inst->alg.setauthsize = crypto_ccm_setauthsize;
        inst->alg.encrypt = crypto_ccm_encrypt;
        inst->alg.decrypt = crypto_ccm_decrypt;
        err = aead_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
fail:
    crypto_ccm_free(inst);
    return err;
}

// Takes just the cipher name and derives both parts: "aes" becomes "cbcmac(aes)" and "ctr(aes)".
int crypto_ccm_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return (int)PTR_ERR(cipher_name);
    char mac_name[CRYPTO_MAX_ALG_NAME], ctr_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(mac_name, CRYPTO_MAX_ALG_NAME, "cbcmac(%s)", cipher_name) >= (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// Lets the caller choose the two implementations: the counter mode comes first, the MAC second.
int crypto_ccm_base_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return (int)PTR_ERR(ctr_name);
    const char *mac_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(mac_name))
        return (int)PTR_ERR(mac_name);
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// rfc4309.
struct rfc4309_context {
    aead_transform *child;
    // Last three bytes of the key given to setkey; they become bytes 1 to 3 of each IV.
    u8 nonce[RFC4309_SALT_SIZE];
};
struct rfc4309_request_context {
    sg_entry src[3];
    sg_entry dst[3];
    aead_op_request subreq; // then the child's context, the IV block and the copied associated data
};

rfc4309_context *rfc_ctx(aead_transform *tfm) { return static_cast<rfc4309_context *>(crypto_aead_ctx(tfm)); }

// The salt is cut from the end and the rest is the child's key: 19 bytes are a 16-byte key and 3
// bytes of salt.
int crypto_rfc4309_setkey(aead_transform *parent, const u8 *key, unsigned int keylen)
{
    rfc4309_context *ctx = rfc_ctx(parent);
    if (keylen < RFC4309_SALT_SIZE)
        return -EINVAL;
    keylen -= RFC4309_SALT_SIZE;
    memcpy(ctx->nonce, key + keylen, RFC4309_SALT_SIZE);
    ctx->child->base.flags &= ~CRYPTO_TFM_REQ_MASK;
    ctx->child->base.flags |= crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK;
    return crypto_aead_setkey(ctx->child, key, keylen);
}

int crypto_rfc4309_setauthsize(aead_transform *parent, unsigned int authsize)
{
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(rfc_ctx(parent)->child, authsize);
}

// Prepares the child request without running it. The IV block lies behind the child's own request
// context, aligned for the child, and the space for associated data follows at iv + 16.
aead_op_request *crypto_rfc4309_crypt(aead_op_request *req)
{
    auto *rctx = static_cast<rfc4309_request_context *>(aead_request_ctx(req));
    aead_op_request *subreq = &rctx->subreq;
    rfc4309_context *ctx = rfc_ctx(crypto_aead_reqtfm(req));
    aead_transform *child = ctx->child;
    u8 *iv = reinterpret_cast<u8 *>(
        align_up(reinterpret_cast<uintptr_t>(subreq->ctx) + crypto_aead_reqsize(child), crypto_aead_alignmask(child)));

    iv[0] = 3; // a 4-byte length field
    memcpy(iv + 1, ctx->nonce, RFC4309_SALT_SIZE);
    // This fills bytes 4 to 11. Bytes 12 to 15 are the counter field, which a ccm child clears
    // itself before use.
    memcpy(iv + 4, req->iv, RFC4309_IV_SIZE);
    aead_rfc_child_request(req, subreq, child, rctx->src, rctx->dst, iv + CCM_BLOCK, iv);
    return subreq;
}

int crypto_rfc4309_encrypt(aead_op_request *req)
{
    // The associated data includes the 8-byte IV, so 16 and 20 stand for ESP headers of 8 and 12
    // bytes, without and with extended sequence numbers.
    if (req->assoclen != 16 && req->assoclen != 20)
        return -EINVAL;
    return crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

int crypto_rfc4309_decrypt(aead_op_request *req)
{
    if (req->assoclen != 16 && req->assoclen != 20)
        return -EINVAL;
    return crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

int crypto_rfc4309_init_tfm(aead_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(aead_alg_instance(tfm)));
    void *child = crypto_spawn_tfm2(spawn);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    rfc_ctx(tfm)->child = static_cast<aead_transform *>(child);
    aead_transform *c = rfc_ctx(tfm)->child;
    // The parts in the order crypto_rfc4309_crypt uses them: context, child's context, slack for
    // the alignment, IV block, and up to 12 bytes of associated data, which is 20 less the 8-byte
    // IV.
    crypto_aead_set_reqsize(tfm, sizeof(rfc4309_request_context) + crypto_aead_reqsize(c) + crypto_aead_alignmask(c) +
                                     CCM_BLOCK + 12);
    return 0;
}

void crypto_rfc4309_exit_tfm(aead_transform *tfm) { crypto_free_aead(rfc_ctx(tfm)->child); }

void crypto_rfc4309_free(aead_instance_record *inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(aead_instance_ctx(inst)));
    kfree(inst);
}

int crypto_rfc4309_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    auto *inst = static_cast<aead_instance_record *>(
        kzalloc(sizeof(aead_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_rfc4309_free;
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(inst));
    err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    {
        aead_algorithm *alg = crypto_alg_kind_container<aead_algorithm>(spawn->alg);
        err = -EINVAL;
        // The child must take the 16-byte IV built in crypto_rfc4309_crypt and accept text of any
        // length.
        if (alg->ivsize != CCM_BLOCK || alg->base.blocksize != 1)
            goto fail;
        err = -ENAMETOOLONG;
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", alg->base.name) >=
                (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", alg->base.driver_name) >=
                (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = alg->base.priority;
        inst->alg.base.blocksize = 1;
        inst->alg.base.alignmask = alg->base.alignmask;
        // Callers supply only the 8 bytes that change per packet; salt and length-field size are
        // added for each request.
        inst->alg.ivsize = RFC4309_IV_SIZE;
        inst->alg.chunksize = alg->chunksize;
        inst->alg.maxauthsize = CCM_BLOCK;
        inst->alg.base.ctxsize = sizeof(rfc4309_context);
        inst->alg.init = crypto_rfc4309_init_tfm;
        inst->alg.exit = crypto_rfc4309_exit_tfm;
        inst->alg.setkey = crypto_rfc4309_setkey;
        inst->alg.setauthsize = crypto_rfc4309_setauthsize;
        inst->alg.encrypt = crypto_rfc4309_encrypt;
        inst->alg.decrypt = crypto_rfc4309_decrypt;
        err = aead_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
fail:
    crypto_rfc4309_free(inst);
    return err;
}

constinit crypto_template_record crypto_ccm_tmpls[] = {
    {.create = cbcmac_create, .name = "cbcmac"},
    {.create = crypto_ccm_base_create, .name = "ccm_base"},
    {.create = crypto_ccm_create, .name = "ccm"},
    {.create = crypto_rfc4309_create, .name = "rfc4309"},
};

} // namespace

int crypto_ccm_module_init() { return crypto_register_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
