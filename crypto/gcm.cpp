// Galois/Counter Mode from a counter-mode skcipher and GHASH ("gcm_base",
// "gcm"), and the IPsec forms "rfc4106" (salt from the key, 8-byte IV) and
// "rfc4543" (GMAC: everything authenticated, nothing encrypted). Each step
// may finish from a callback; the GHASH chain is one routine that both the
// direct path and the callbacks resume.
#include "internal.h"
#include <morvu/crypto/aead.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/null.h>
#include <morvu/crypto_memneq.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// One size serves the tag mask, the length block, the hash key and the unit of GHASH padding.
// crypto_gcm_create_common enforces it on the algorithms it is given: the hash must have a 16-byte
// digest and the cipher a 16-byte IV.
constexpr unsigned int GCM_BLOCK = 16;
// A 12-byte IV leaves 4 bytes of the 16-byte counter block for the big-endian counter. In the
// IPsec forms it is put together from the 4-byte salt and the 8-byte request IV.
constexpr unsigned int GCM_IV_SIZE = 12;
constexpr unsigned int GCM_RFC_IV_SIZE = 8;
constexpr unsigned int GCM_SALT_SIZE = 4;

// The padding's zeroes. Each request points its own entry at them when it
// hashes them: an entry made once would name the page of the memory map
// current then.
struct gcm_zero_block_record {
    u8 zeroes[GCM_BLOCK];
};
// Allocated by crypto_gcm_module_init before the templates are registered, so the padding steps
// can use it without a null check.
gcm_zero_block_record *gcm_zero_block;

// Sits in the trailing memory of the instance. The spawns tie the instance to its two algorithms:
// crypto_gcm_init_tfm makes transforms from them and crypto_gcm_free drops them.
struct gcm_instance_ctx {
    crypto_spawn_record ctr;
    crypto_spawn_record ghash;
};

// Per-transform state. Both children are owned here, from crypto_gcm_init_tfm to
// crypto_gcm_exit_tfm. The cipher gets the caller's key, the hash a key that crypto_gcm_setkey
// computes with the cipher.
struct gcm_context {
    skcipher_transform *ctr;
    ahash_transform *ghash;
};

// Steps of the GHASH chain, in order.
enum gcm_hash_step : u32 {
    // The stored step is the one to run next, and gcm_hash_run advances it by one each time, so
    // the order of these names is the order in which data enters the hash.
    GHASH_INIT,
    GHASH_ASSOC,
    GHASH_ASSOC_PAD,
    GHASH_TEXT,
    GHASH_TEXT_PAD,
    GHASH_LENGTHS,
    GHASH_DONE,
};

// Kept in the request's own context, not on the stack, because an asynchronous cipher or hash may
// still use the buffers and lists after the function that started it has returned. Reach it only
// through gcm_reqctx, which applies the alignment.
struct gcm_request_context {
    u8 iv[GCM_BLOCK];         // the counter block
    u8 auth_tag[GCM_BLOCK];   // the tag mask, E(K, J0) after the CTR step
    u8 iauth_tag[GCM_BLOCK];  // the length block, then the GHASH result
    // Entry 0 covers auth_tag. The other two belong to the data behind it: either scatterwalk_ffwd
    // builds its result there, or entry 1 becomes a chain link to the list it returned.
    sg_entry src[3];
    sg_entry dst[3];
    // One entry serves both paddings and the length block; the steps run one after another, so it
    // is free again whenever a step sets it.
    sg_entry sg;
    struct {
        // Length of the ciphertext to hash, without the tag: req->cryptlen when encrypting,
        // req->cryptlen - authsize when decrypting.
        u32 cryptlen;
        sg_entry *src;
        // What follows the finished hash: gcm_enc_copy_hash writes the tag, gcm_dec_hash_continue
        // starts the decryption. Its return value becomes that of the whole chain.
        int (*complete)(aead_op_request *req, u32 flags);
        u32 step;
    } ghash_ctx;
    // The hash and the cipher take turns in this memory, and crypto_gcm_init_tfm sizes it for the
    // larger of the two. Setting up one request destroys the other, so the earlier one must have
    // finished.
    alignas(8) u8 subreq[]; // ahash or skcipher request
};

gcm_context *gcm_ctx(aead_transform *tfm) { return static_cast<gcm_context *>(crypto_aead_ctx(tfm)); }

// Rounds the context address up to the transform's alignment, for example 0x1008 to 0x1010 with a
// mask of 15. The request size set in crypto_gcm_init_tfm includes the mask, which pays for the
// bytes skipped here.
gcm_request_context *gcm_reqctx(aead_op_request *req)
{
    const unsigned long mask = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return reinterpret_cast<gcm_request_context *>((reinterpret_cast<uintptr_t>(aead_request_ctx(req)) + mask) &
                                                    ~(uintptr_t)mask);
}
ahash_op_request *gcm_ahreq(gcm_request_context *p) { return reinterpret_cast<ahash_op_request *>(p->subreq); }
skcipher_op_request *gcm_skreq(gcm_request_context *p) { return reinterpret_cast<skcipher_op_request *>(p->subreq); }

inline void aead_complete(aead_op_request *req, int err) { req->base.complete(&req->base, err); }
// With either code the request is still in flight and its callback will report the result, so the
// code that sees it must not complete the request itself. -EBUSY means it was put on the backlog;
// its callback then runs with -EINPROGRESS first and with the final result later.
inline bool gone_async(int err) { return err == -EINPROGRESS || err == -EBUSY; }

// A tag shorter than 16 bytes is a truncation: encryption writes and decryption compares just the
// first authsize bytes of the full value.
int crypto_gcm_setauthsize(aead_transform *, unsigned int authsize)
{
    switch (authsize) {
    case 4: case 8: case 12: case 13: case 14: case 15: case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

// Keys the cipher first, then uses it to encrypt one zero block under a zero counter block; the
// result is the GHASH key. The order is fixed, as the second key can't be computed before the
// first is set.
int crypto_gcm_setkey(aead_transform *aead, const u8 *key, unsigned int keylen)
{
    gcm_context *ctx = gcm_ctx(aead);
    skcipher_transform *ctr = ctx->ctr;
    // Clears and copies only the request flags, so the other flags of the child keep their state.
    crypto_skcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
    crypto_skcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_skcipher_setkey(ctr, key, keylen);
    if (err)
        return err;

    struct work_record {
        u8 hash[GCM_BLOCK];
        u8 iv[GCM_BLOCK];
        crypto_wait_record wait;
        sg_entry sg[1];
        skcipher_op_request req; // followed by the CTR request context
    };
    // The zeroing supplies the input: hash is the plaintext block and iv the counter block, and
    // both must be zero here. The record is on the heap because a scatterlist entry names its
    // buffer by page, which a stack address need not allow.
    auto *data = static_cast<work_record *>(kzalloc(sizeof(work_record) + crypto_skcipher_reqsize(ctr), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    crypto_init_wait(&data->wait);
    sg_init_one(data->sg, data->hash, sizeof(data->hash));
    skcipher_request_set_tfm(&data->req, ctr);
    skcipher_request_set_callback(&data->req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG,
                                  crypto_req_done, &data->wait);
    skcipher_request_set_crypt(&data->req, data->sg, data->sg, sizeof(data->hash), data->iv);
    err = crypto_skcipher_encrypt(&data->req);
    // Setting a key is synchronous for the caller, so a cipher that works asynchronously is waited
    // for; the real result is then in wait.err, not in the returned code.
    if (gone_async(err)) {
        wait_for_completion(&data->wait.completion);
        err = data->wait.err;
    }
    if (!err) {
        ahash_transform *ghash = ctx->ghash;
        ghash->base.flags &= ~CRYPTO_TFM_REQ_MASK;
        ghash->base.flags |= crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK;
        err = crypto_ahash_setkey(ghash, data->hash, sizeof(data->hash));
    }
    // The record holds the hash key, so it is wiped as it is freed, on success and on failure
    // alike.
    kfree_sensitive(data);
    return err;
}

// Counter block J0, a zero tag mask, and the lists past the associated data
// with the tag mask in front.
void crypto_gcm_init_common(aead_op_request *req)
{
    gcm_request_context *p = gcm_reqctx(req);
    // IV plus counter 1. The CTR pass starts with the zeroed auth_tag, which thereby turns into
    // the encrypted counter block, and the text follows from counter 2.
    memcpy(p->iv, req->iv, GCM_IV_SIZE);
    put_unaligned_be32(1, p->iv + GCM_IV_SIZE);
    memset(p->auth_tag, 0, sizeof(p->auth_tag));

    sg_init_table(p->src, 3);
    sg_set_buf(p->src, p->auth_tag, sizeof(p->auth_tag));
    // Three outcomes: null when nothing lies past the associated data, leaving the mask as the
    // sole entry; p->src + 1 when the result was built in place; otherwise an entry elsewhere,
    // which is chained in behind the mask.
    sg_entry *sg = scatterwalk_ffwd(p->src + 1, req->src, req->assoclen);
    if (!sg)
        sg_mark_end(p->src);
    else if (sg != p->src + 1)
        sg_chain(p->src, 2, sg);
    // For an in-place request p->dst is left unset, so code that wants the output list has to
    // repeat this comparison and take p->src, as crypto_gcm_init_crypt and gcm_encrypt_continue
    // do.
    if (req->src != req->dst) {
        sg_init_table(p->dst, 3);
        sg_set_buf(p->dst, p->auth_tag, sizeof(p->auth_tag));
        sg = scatterwalk_ffwd(p->dst + 1, req->dst, req->assoclen);
        if (!sg)
            sg_mark_end(p->dst);
        else if (sg != p->dst + 1)
            sg_chain(p->dst, 2, sg);
    }
}

// Prepares a single CTR pass over the mask block and the text together: 20 bytes of text make a
// 36-byte request. That one pass yields both the tag mask and the converted text. Needs
// crypto_gcm_init_common to have run, and no hash still using the subrequest memory.
void crypto_gcm_init_crypt(aead_op_request *req, unsigned int cryptlen, crypto_completion_t done)
{
    gcm_request_context *p = gcm_reqctx(req);
    skcipher_op_request *skreq = gcm_skreq(p);
    sg_entry *dst = req->src == req->dst ? p->src : p->dst;
    skcipher_request_set_tfm(skreq, gcm_ctx(crypto_aead_reqtfm(req))->ctr);
    skcipher_request_set_crypt(skreq, p->src, dst, cryptlen + GCM_BLOCK, p->iv);
    skcipher_request_set_callback(skreq, req->base.flags, done, req);
}

void gcm_hash_done(crypto_request_base *base, int err);

// Runs the GHASH chain from its current step; stops where a step went
// asynchronous (its callback resumes here) or failed.
int gcm_hash_run(aead_op_request *req, u32 flags)
{
    gcm_request_context *p = gcm_reqctx(req);
    ahash_op_request *ahreq = gcm_ahreq(p);
    int err = 0;
    while (!err) {
        // The step advances before the operation starts. An asynchronous operation may call
        // gcm_hash_done before the call below even returns, and that callback must find the
        // following step, not this one again.
        switch (p->ghash_ctx.step++) {
        case GHASH_INIT:
            ahash_request_set_tfm(ahreq, gcm_ctx(crypto_aead_reqtfm(req))->ghash);
            // Stops before any data is hashed when the hash has no key yet.
            if (crypto_ahash_get_flags(crypto_ahash_reqtfm(ahreq)) & CRYPTO_TFM_NEED_KEY)
                return -ENOKEY;
            ahash_request_set_callback(ahreq, flags, gcm_hash_done, req);
            ahash_request_set_crypt(ahreq, nullptr, nullptr, 0);
            err = crypto_ahash_init(ahreq);
            break;
        case GHASH_ASSOC:
            // Here and below, continue passes over a step that has no data; err is still 0 then,
            // so the loop goes on with the next step.
            if (!req->assoclen)
                continue;
            // The associated data is the first assoclen bytes of the source list, in front of the
            // text.
            ahash_request_set_crypt(ahreq, req->src, nullptr, req->assoclen);
            err = crypto_ahash_update(ahreq);
            break;
        case GHASH_ASSOC_PAD:
            if (!(req->assoclen % GCM_BLOCK))
                continue;
            sg_init_one(&p->sg, gcm_zero_block->zeroes, GCM_BLOCK);
            // Fills up the last block: with 20 bytes of associated data 20 % 16 = 4, so 12 zeroes
            // follow. A multiple of 16 gets none.
            ahash_request_set_crypt(ahreq, &p->sg, nullptr, GCM_BLOCK - req->assoclen % GCM_BLOCK);
            err = crypto_ahash_update(ahreq);
            break;
        case GHASH_TEXT:
            // This test also covers a null src, which sg_next gives when nothing lies past the
            // associated data.
            if (!p->ghash_ctx.cryptlen)
                continue;
            ahash_request_set_crypt(ahreq, p->ghash_ctx.src, nullptr, p->ghash_ctx.cryptlen);
            err = crypto_ahash_update(ahreq);
            break;
        case GHASH_TEXT_PAD:
            if (!(p->ghash_ctx.cryptlen % GCM_BLOCK))
                continue;
            sg_init_one(&p->sg, gcm_zero_block->zeroes, GCM_BLOCK);
            ahash_request_set_crypt(ahreq, &p->sg, nullptr, GCM_BLOCK - p->ghash_ctx.cryptlen % GCM_BLOCK);
            err = crypto_ahash_update(ahreq);
            break;
        case GHASH_LENGTHS:
            // Bit counts in 64 bits: 32-bit products would wrap from 512 MB.
            put_unaligned_be64((u64)req->assoclen * 8, p->iauth_tag);
            put_unaligned_be64((u64)p->ghash_ctx.cryptlen * 8, p->iauth_tag + 8);
            sg_init_one(&p->sg, p->iauth_tag, GCM_BLOCK);
            // iauth_tag is input and output at once: the length block is consumed as the last 16
            // bytes, then the digest is written over it.
            ahash_request_set_crypt(ahreq, &p->sg, p->iauth_tag, GCM_BLOCK);
            err = crypto_ahash_finup(ahreq);
            break;
        default:
            // The continuation may build a cipher request in the memory of ahreq, so the hash
            // request must not be used after this call.
            return p->ghash_ctx.complete(req, flags);
        }
    }
    return err;
}

// Starts the chain from the beginning. The caller has to fill in src, cryptlen and complete of
// ghash_ctx first. Returns 0 only if the hash and the continuation both finished at once.
int gcm_hash(aead_op_request *req, u32 flags)
{
    gcm_reqctx(req)->ghash_ctx.step = GHASH_INIT;
    return gcm_hash_run(req, flags);
}

// Completion of one asynchronous hash step. The chain continues from the step stored in the
// request, so this one callback serves them all.
void gcm_hash_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) { // left the backlog: the caller hears of it
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = gcm_hash_run(req, req->base.flags);
    // The resumed chain may have started another asynchronous operation. That operation's callback
    // will then complete the request, and doing it here too would complete it twice.
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

// Last stage of encryption: GHASH result XOR mask gives the tag, which is stored right behind the
// ciphertext in the destination. With 16 bytes of associated data and 100 of text it begins at
// offset 116.
int gcm_enc_copy_hash(aead_op_request *req, u32)
{
    gcm_request_context *p = gcm_reqctx(req);
    crypto_xor(p->auth_tag, p->iauth_tag, GCM_BLOCK);
    scatterwalk_map_and_copy(p->auth_tag, req->dst, req->assoclen + req->cryptlen,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), SCATTERWALK_TO_SG);
    return 0;
}

// Second half of encryption, entered directly or from gcm_encrypt_done. GHASH covers the
// ciphertext, so it can start only when the CTR pass has finished.
int gcm_encrypt_continue(aead_op_request *req, u32 flags)
{
    gcm_request_context *p = gcm_reqctx(req);
    // Steps over the mask entry, leaving the ciphertext just written as the text to hash.
    p->ghash_ctx.src = sg_next(req->src == req->dst ? p->src : p->dst);
    p->ghash_ctx.cryptlen = req->cryptlen;
    p->ghash_ctx.complete = gcm_enc_copy_hash;
    return gcm_hash(req, flags);
}

void gcm_encrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = gcm_encrypt_continue(req, req->base.flags);
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

// Order is CTR pass, GHASH, tag. A nonzero result of the cipher is returned as it is, whether it
// means a failure or an operation that gcm_encrypt_done will carry on.
int crypto_gcm_encrypt(aead_op_request *req)
{
    crypto_gcm_init_common(req);
    crypto_gcm_init_crypt(req, req->cryptlen, gcm_encrypt_done);
    int err = crypto_skcipher_encrypt(gcm_skreq(gcm_reqctx(req)));
    return err ? err : gcm_encrypt_continue(req, req->base.flags);
}

// Final stage of decryption. Needs the GHASH result in iauth_tag and the encrypted mask in
// auth_tag, so both passes must be over.
int crypto_gcm_verify(aead_op_request *req)
{
    gcm_request_context *p = gcm_reqctx(req);
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    const unsigned int cryptlen = req->cryptlen - authsize;
    u8 *iauth_tag = p->iauth_tag;
    // The computed tag must be formed first, because iauth_tag is then reused to receive the tag
    // that came with the message.
    crypto_xor(p->auth_tag, iauth_tag, GCM_BLOCK);
    scatterwalk_map_and_copy(iauth_tag, req->src, req->assoclen + cryptlen, authsize, SCATTERWALK_FROM_SG);
    // Compares in time that doesn't depend on where the tags differ, so the duration tells nothing
    // about how many bytes matched.
    if (__crypto_memneq(iauth_tag, p->auth_tag, authsize)) {
        // The text was decrypted before the tag could be checked, so on a mismatch the output is
        // overwritten with zeroes and the caller gets no unauthenticated plaintext.
        crypto_aead_zero_text(req->dst, req->assoclen, cryptlen);
        return -EBADMSG;
    }
    return 0;
}

// No further asynchronous work follows the CTR pass of a decryption, so past the backlog notice
// this callback always completes the request.
void gcm_decrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = crypto_gcm_verify(req);
    aead_complete(req, err);
}

// Second half of decryption, run as the hash chain's continuation. The hash had to come first: for
// an in-place request the CTR pass overwrites the ciphertext it reads.
int gcm_dec_hash_continue(aead_op_request *req, u32)
{
    gcm_request_context *p = gcm_reqctx(req);
    crypto_gcm_init_crypt(req, p->ghash_ctx.cryptlen, gcm_decrypt_done);
    int err = crypto_skcipher_decrypt(gcm_skreq(p));
    return err ? err : crypto_gcm_verify(req);
}

// Order is GHASH, CTR pass, comparison. Here req->cryptlen includes the tag and must be at least
// authsize, as the subtraction is unsigned: 116 with a 16-byte tag leaves 100 bytes to hash and
// decrypt.
int crypto_gcm_decrypt(aead_op_request *req)
{
    gcm_request_context *p = gcm_reqctx(req);
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    crypto_gcm_init_common(req);
    p->ghash_ctx.src = sg_next(p->src);
    p->ghash_ctx.cryptlen = req->cryptlen - authsize;
    p->ghash_ctx.complete = gcm_dec_hash_continue;
    return gcm_hash(req, req->base.flags);
}

// Makes both children before storing either in the context. If the cipher can't be made, the hash
// is freed again, so a failed call leaves nothing to release.
int crypto_gcm_init_tfm(aead_transform *tfm)
{
    auto *ictx = static_cast<gcm_instance_ctx *>(aead_instance_ctx(aead_alg_instance(tfm)));
    gcm_context *ctx = gcm_ctx(tfm);
    void *ghash = crypto_spawn_tfm2(&ictx->ghash);
    if (IS_ERR(ghash))
        return (int)PTR_ERR(ghash);
    void *ctr = crypto_spawn_tfm2(&ictx->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_ahash(static_cast<ahash_transform *>(ghash));
        return (int)PTR_ERR(ctr);
    }
    ctx->ghash = static_cast<ahash_transform *>(ghash);
    ctx->ctr = static_cast<skcipher_transform *>(ctr);
    const unsigned int align = crypto_aead_alignmask(tfm);
    // The subrequest is either a cipher or a hash request, each followed by its implementation's
    // own context, so the larger sum is enough.
    const unsigned int sub = max(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctx->ctr),
                                 sizeof(ahash_op_request) + crypto_ahash_reqsize(ctx->ghash));
    crypto_aead_set_reqsize(tfm, align + sizeof(gcm_request_context) + sub);
    return 0;
}

void crypto_gcm_exit_tfm(aead_transform *tfm)
{
    gcm_context *ctx = gcm_ctx(tfm);
    crypto_free_ahash(ctx->ghash);
    crypto_free_skcipher(ctx->ctr);
}

// Undoes crypto_gcm_create_common. It serves registered instances as their free hook and also that
// function's error path.
void crypto_gcm_free(aead_instance_record *inst)
{
    auto *ctx = static_cast<gcm_instance_ctx *>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ctx->ctr);
    crypto_drop_spawn(&ctx->ghash);
    kfree(inst);
}

// Builds and registers one instance from a counter-mode cipher and a hash, both given by name.
// Success is the return right after registration; a failure past the allocation goes through fail,
// which frees the instance.
int crypto_gcm_create_common(crypto_template_record *tmpl, netlink_attribute **tb, const char *ctr_name,
                             const char *ghash_name)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    auto *inst =
        static_cast<aead_instance_record *>(kzalloc(sizeof(aead_instance_record) + sizeof(gcm_instance_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_gcm_free;
    auto *ctx = static_cast<gcm_instance_ctx *>(aead_instance_ctx(inst));
    err = crypto_grab_ahash(&ctx->ghash, aead_crypto_instance(inst), ghash_name, 0, mask);
    if (err)
        goto fail;
    {
        hash_alg_common *ghash = __crypto_hash_alg_common(ctx->ghash.alg);
        err = -EINVAL;
        // Checks the algorithm actually found, not the requested name, which for "gcm_base" comes
        // from the caller and may name some other hash.
        if (strcmp(ghash->base.name, "ghash") || ghash->digestsize != GCM_BLOCK)
            goto fail;
        err = crypto_grab_skcipher(&ctx->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
        if (err)
            goto fail;
        skcipher_algorithm *ctr = crypto_alg_kind_container<skcipher_algorithm>(ctx->ctr.alg);
        err = -EINVAL;
        // A block size of 1 means a stream cipher, so text of any length needs no padding. The
        // prefix test also makes the + 4 below valid.
        if (strncmp(ctr->base.name, "ctr(", 4) || ctr->ivsize != GCM_BLOCK || ctr->base.blocksize != 1)
            goto fail;
        err = -ENAMETOOLONG;
        // Skipping "ctr(" keeps the cipher's closing bracket, so "ctr(aes)" becomes "gcm(aes)".
        // The driver name records both implementations. A name that would be cut off is refused.
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "gcm(%s", ctr->base.name + 4) >=
                (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "gcm_base(%s,%s)", ctr->base.driver_name,
                     ghash->base.driver_name) >= (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        // The mean of the two parts, so faster implementations of either raise the rank of the
        // combination.
        inst->alg.base.priority = (ghash->base.priority + ctr->base.priority) / 2;
        inst->alg.base.blocksize = 1;
        // Alignment masks are a power of two less one, so OR gives the stricter of the two: 3 | 15
        // = 15.
        inst->alg.base.alignmask = ghash->base.alignmask | ctr->base.alignmask;
        inst->alg.base.ctxsize = sizeof(gcm_context);
        inst->alg.ivsize = GCM_IV_SIZE;
        inst->alg.chunksize = ctr->chunksize;
        inst->alg.maxauthsize = GCM_BLOCK;
        inst->alg.init = crypto_gcm_init_tfm;
        inst->alg.exit = crypto_gcm_exit_tfm;
        inst->alg.setkey = crypto_gcm_setkey;
        inst->alg.setauthsize = crypto_gcm_setauthsize;
        inst->alg.encrypt = crypto_gcm_encrypt;
        inst->alg.decrypt = crypto_gcm_decrypt;
        err = aead_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
// If an early step failed, one or both spawns may still be in their zeroed state when
// crypto_gcm_free drops them. The block above keeps its initialised variables out of scope here,
// which C++ requires for the jumps.
fail:
    crypto_gcm_free(inst);
    return err;
}

// Takes the plain cipher name: "aes" becomes "ctr(aes)", and the hash is looked up by its generic
// name.
int crypto_gcm_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return (int)PTR_ERR(cipher_name);
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return crypto_gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

// Takes both names from the caller, so particular implementations of the cipher and the hash can
// be combined.
int crypto_gcm_base_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return (int)PTR_ERR(ctr_name);
    const char *ghash_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(ghash_name))
        return (int)PTR_ERR(ghash_name);
    return crypto_gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

// rfc4106 and rfc4543 share the salt split of the key.
struct rfc4106_context {
    // The GCM transform that does the work; owned here and freed by the exit hook.
    aead_transform *child;
    u8 nonce[GCM_SALT_SIZE];
};
struct rfc4543_context {
    aead_transform *child;
    // Copies source to destination for requests that are not in place, since the child encrypts
    // nothing and so can't be left to move the data.
    skcipher_transform *null;
    u8 nonce[GCM_SALT_SIZE];
};

// The subrequest has to be last, because the child's context and the nonce area extend beyond the
// end of this structure.
struct rfc4106_request_context {
    sg_entry src[3];
    sg_entry dst[3];
    aead_op_request subreq; // then the child's context, the nonce and the copied associated data
};

// The salt is the last 4 bytes of the key material: 20 bytes split into a 16-byte cipher key and
// the salt. The child alone judges the remaining length. Works for both contexts because each has
// child and nonce members.
template <typename Ctx>
int rfc_gcm_setkey(aead_transform *parent, const u8 *key, unsigned int keylen)
{
    Ctx *ctx = static_cast<Ctx *>(crypto_aead_ctx(parent));
    if (keylen < GCM_SALT_SIZE)
        return -EINVAL;
    keylen -= GCM_SALT_SIZE;
    memcpy(ctx->nonce, key + keylen, GCM_SALT_SIZE);
    aead_transform *child = ctx->child;
    child->base.flags &= ~CRYPTO_TFM_REQ_MASK;
    child->base.flags |= crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK;
    return crypto_aead_setkey(child, key, keylen);
}

// The nonce area sits after the child's request, at the child's alignment.
u8 *child_area(aead_op_request *subreq, aead_transform *child)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(subreq->ctx) + crypto_aead_reqsize(child);
    const uintptr_t mask = crypto_aead_alignmask(child);
    // Rounding up may skip as many bytes as the mask, which is why the request sizes of both IPsec
    // forms add the child's alignment mask.
    return reinterpret_cast<u8 *>((p + mask) & ~mask);
}

// Allows fewer lengths than GCM itself, then passes the choice on, because it is the child that
// writes and checks the tag.
int crypto_rfc4106_setauthsize(aead_transform *parent, unsigned int authsize)
{
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(static_cast<rfc4106_context *>(crypto_aead_ctx(parent))->child, authsize);
}

// The associated data is an ESP header of 8 or 12 bytes followed by the 8-byte IV, hence 16 or 20.
bool rfc_assoclen_ok(unsigned int assoclen) { return assoclen == 16 || assoclen == 20; }

// Turns the request into one for the child and returns it without running it, so encryption and
// decryption share this step. The 12-byte IV is the salt and then the request's IV. The caller
// must have checked assoclen first, as the buffer behind the IV has a fixed size.
aead_op_request *crypto_rfc4106_crypt(aead_op_request *req)
{
    auto *rctx = static_cast<rfc4106_request_context *>(aead_request_ctx(req));
    aead_transform *aead = crypto_aead_reqtfm(req);
    auto *ctx = static_cast<rfc4106_context *>(crypto_aead_ctx(aead));
    aead_op_request *subreq = &rctx->subreq;
    aead_transform *child = ctx->child;
    u8 *iv = child_area(subreq, child);

    memcpy(iv, ctx->nonce, GCM_SALT_SIZE);
    memcpy(iv + GCM_SALT_SIZE, req->iv, GCM_RFC_IV_SIZE);
    aead_rfc_child_request(req, subreq, child, rctx->src, rctx->dst, iv + GCM_IV_SIZE, iv);
    return subreq;
}

int crypto_rfc4106_encrypt(aead_op_request *req)
{
    if (!rfc_assoclen_ok(req->assoclen))
        return -EINVAL;
    return crypto_aead_encrypt(crypto_rfc4106_crypt(req));
}

int crypto_rfc4106_decrypt(aead_op_request *req)
{
    if (!rfc_assoclen_ok(req->assoclen))
        return -EINVAL;
    return crypto_aead_decrypt(crypto_rfc4106_crypt(req));
}

int crypto_rfc4106_init_tfm(aead_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(aead_alg_instance(tfm)));
    void *child = crypto_spawn_tfm2(spawn);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    auto *ctx = static_cast<rfc4106_context *>(crypto_aead_ctx(tfm));
    ctx->child = static_cast<aead_transform *>(child);
    // The last two terms are the area at child_area: 12 bytes for the IV and 12 for the associated
    // data copied behind it, which is 20 less the 8-byte IV at most.
    crypto_aead_set_reqsize(tfm, sizeof(rfc4106_request_context) + crypto_aead_reqsize(ctx->child) +
                                     crypto_aead_alignmask(ctx->child) + GCM_IV_SIZE + 12);
    return 0;
}

void crypto_rfc4106_exit_tfm(aead_transform *tfm)
{
    crypto_free_aead(static_cast<rfc4106_context *>(crypto_aead_ctx(tfm))->child);
}

int crypto_rfc4543_setauthsize(aead_transform *parent, unsigned int authsize)
{
    if (authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(static_cast<rfc4543_context *>(crypto_aead_ctx(parent))->child, authsize);
}

// Copies whatever the child will authenticate, associated data and text, so that the destination
// is complete. On decryption the tag at the end is left out.
int crypto_rfc4543_copy_src_to_dst(aead_op_request *req, bool enc)
{
    auto *ctx = static_cast<rfc4543_context *>(crypto_aead_ctx(crypto_aead_reqtfm(req)));
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    const unsigned int nbytes = req->assoclen + req->cryptlen - (enc ? 0 : authsize);
    alignas(8) u8 buf[sizeof(skcipher_op_request) + MAX_SYNC_SKCIPHER_REQSIZE];
    auto *nreq = reinterpret_cast<skcipher_op_request *>(buf);
    skcipher_request_set_tfm(nreq, ctx->null);
    // No callback is given, and the request lives on this stack: the default null cipher finishes
    // within the call.
    skcipher_request_set_callback(nreq, req->base.flags, nullptr, nullptr);
    skcipher_request_set_crypt(nreq, req->src, req->dst, nbytes, nullptr);
    return crypto_skcipher_encrypt(nreq);
}

// Hands the whole message to the child as associated data, so it is authenticated and not
// encrypted. The caller's own callback is installed on the child request, so an asynchronous
// result goes straight to the caller.
int crypto_rfc4543_crypt(aead_op_request *req, bool enc)
{
    aead_transform *aead = crypto_aead_reqtfm(req);
    auto *ctx = static_cast<rfc4543_context *>(crypto_aead_ctx(aead));
    const unsigned int authsize = crypto_aead_authsize(aead);
    auto *subreq = static_cast<aead_op_request *>(aead_request_ctx(req));
    u8 *iv = child_area(subreq, ctx->child);
    if (req->src != req->dst) {
        int err = crypto_rfc4543_copy_src_to_dst(req, enc);
        if (err)
            return err;
    }
    memcpy(iv, ctx->nonce, GCM_SALT_SIZE);
    memcpy(iv + GCM_SALT_SIZE, req->iv, GCM_RFC_IV_SIZE);
    aead_request_set_tfm(subreq, ctx->child);
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    // The child sees no text. When encrypting its length is 0; when decrypting it is the tag
    // alone. With 16 bytes of associated data and cryptlen 116 including a 16-byte tag, the child
    // gets 116 bytes of associated data and a cryptlen of 16.
    const unsigned int sublen = enc ? 0 : authsize;
    aead_request_set_crypt(subreq, req->src, req->dst, sublen, iv);
    aead_request_set_ad(subreq, req->assoclen + req->cryptlen - sublen);
    return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

int crypto_rfc4543_encrypt(aead_op_request *req)
{
    return rfc_assoclen_ok(req->assoclen) ? crypto_rfc4543_crypt(req, true) : -EINVAL;
}

int crypto_rfc4543_decrypt(aead_op_request *req)
{
    return rfc_assoclen_ok(req->assoclen) ? crypto_rfc4543_crypt(req, false) : -EINVAL;
}

int crypto_rfc4543_init_tfm(aead_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(aead_alg_instance(tfm)));
    void *child = crypto_spawn_tfm2(spawn);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    auto *ctx = static_cast<rfc4543_context *>(crypto_aead_ctx(tfm));
    ctx->child = static_cast<aead_transform *>(child);
    ctx->null = crypto_get_default_null_skcipher();
    // The child already exists at this point and has to be freed, since a failed init leaves
    // nothing for the exit hook.
    if (IS_ERR(ctx->null)) {
        const int err = (int)PTR_ERR(ctx->null);
        crypto_free_aead(ctx->child);
        return err;
    }
    // Room for the child's request, its context, the alignment loss and the 12-byte IV. No
    // associated data is copied, so this is smaller than for rfc4106.
    crypto_aead_set_reqsize(tfm, sizeof(aead_op_request) + crypto_aead_reqsize(ctx->child) +
                                     crypto_aead_alignmask(ctx->child) + GCM_IV_SIZE);
    return 0;
}

void crypto_rfc4543_exit_tfm(aead_transform *tfm)
{
    crypto_free_aead(static_cast<rfc4543_context *>(crypto_aead_ctx(tfm))->child);
    crypto_put_default_null_skcipher();
}

void crypto_rfc_gcm_free(aead_instance_record *inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(aead_instance_ctx(inst)));
    kfree(inst);
}

// Shared constructor of both IPsec forms. They wrap an AEAD of the same shape and differ in
// context size and hooks, chosen by is4543.
int crypto_rfc_gcm_create(crypto_template_record *tmpl, netlink_attribute **tb, bool is4543)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    auto *inst = static_cast<aead_instance_record *>(
        kzalloc(sizeof(aead_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_rfc_gcm_free;
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(inst));
    err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    {
        aead_algorithm *alg = crypto_alg_kind_container<aead_algorithm>(spawn->alg);
        err = -EINVAL;
        // The wrapped algorithm must take the 12-byte IV that salt and request IV add up to, and
        // must work on text of any length.
        if (alg->ivsize != GCM_IV_SIZE || alg->base.blocksize != 1)
            goto fail;
        err = -ENAMETOOLONG;
        // The template's own name is the prefix, so wrapping "gcm(aes)" gives "rfc4106(gcm(aes))"
        // or "rfc4543(gcm(aes))".
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.name) >=
                (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.driver_name) >=
                (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = alg->base.priority;
        inst->alg.base.blocksize = 1;
        inst->alg.base.alignmask = alg->base.alignmask;
        // Callers pass just the 8 explicit bytes; the salt from the key supplies the rest.
        inst->alg.ivsize = GCM_RFC_IV_SIZE;
        inst->alg.chunksize = alg->chunksize;
        inst->alg.maxauthsize = alg->maxauthsize;
        if (is4543) {
            inst->alg.base.ctxsize = sizeof(rfc4543_context);
            inst->alg.init = crypto_rfc4543_init_tfm;
            inst->alg.exit = crypto_rfc4543_exit_tfm;
            inst->alg.setkey = rfc_gcm_setkey<rfc4543_context>;
            inst->alg.setauthsize = crypto_rfc4543_setauthsize;
            inst->alg.encrypt = crypto_rfc4543_encrypt;
            inst->alg.decrypt = crypto_rfc4543_decrypt;
        } else {
            inst->alg.base.ctxsize = sizeof(rfc4106_context);
            inst->alg.init = crypto_rfc4106_init_tfm;
            inst->alg.exit = crypto_rfc4106_exit_tfm;
            inst->alg.setkey = rfc_gcm_setkey<rfc4106_context>;
            inst->alg.setauthsize = crypto_rfc4106_setauthsize;
            inst->alg.encrypt = crypto_rfc4106_encrypt;
            inst->alg.decrypt = crypto_rfc4106_decrypt;
        }
        err = aead_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
fail:
    crypto_rfc_gcm_free(inst);
    return err;
}

int crypto_rfc4106_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    return crypto_rfc_gcm_create(tmpl, tb, false);
}
int crypto_rfc4543_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    return crypto_rfc_gcm_create(tmpl, tb, true);
}

// Not const, because registration takes the records themselves. The name is also what the IPsec
// constructor puts in front of the wrapped algorithm's name.
constinit crypto_template_record crypto_gcm_tmpls[] = {
    {.create = crypto_gcm_base_create, .name = "gcm_base"},
    {.create = crypto_gcm_create, .name = "gcm"},
    {.create = crypto_rfc4106_create, .name = "rfc4106"},
    {.create = crypto_rfc4543_create, .name = "rfc4543"},
};

} // namespace

// Overwrites len bytes of a list from offset start, in pieces of up to 64: 150 bytes go as 64, 64
// and 22. A length of 0 touches nothing.
void crypto_aead_zero_text(sg_entry *sg, unsigned int start, unsigned int len)
{
    static const u8 zeroes[64] = {};
    while (len) {
        const unsigned int n = min(len, (unsigned int)sizeof(zeroes));
        // The cast is only for the signature: in this direction the buffer is the source and is
        // just read.
        scatterwalk_map_and_copy(const_cast<u8 *>(zeroes), sg, start, n, SCATTERWALK_TO_SG);
        start += n;
        len -= n;
    }
}

// The zero block must exist before registration, since a template can be used as soon as it is
// registered. If registration fails, the block is freed and the pointer reset.
int crypto_gcm_module_init()
{
    gcm_zero_block = static_cast<gcm_zero_block_record *>(kzalloc(sizeof(*gcm_zero_block), GFP_KERNEL));
    if (!gcm_zero_block)
        return -ENOMEM;
    int err = crypto_register_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
    if (err) {
        kfree(gcm_zero_block);
        gcm_zero_block = nullptr;
    }
    return err;
}
