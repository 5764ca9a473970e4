// Encrypt-then-MAC: "authenc" encrypts the text, then MACs the associated
// data and the ciphertext and appends the first tag-size bytes of the MAC;
// "authencesn" is the IPsec form with extended sequence numbers, which
// MACs the high sequence half after the ciphertext. Both take one key blob.
#include "internal.h"
#include <morvu/crypto/authenc.h>
#include <morvu/crypto/aead.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/null.h>
#include <morvu/crypto_memneq.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Builds authenticated encryption from a cipher and a keyed hash. A template's create function
// grabs both algorithms and registers an instance; its transforms hold one hash, one cipher and a
// null cipher for copying, keyed from the blob split here. Encryption runs the cipher, then the
// MAC over its output, then writes the tag; decryption runs the MAC first and the cipher only
// after the tags match. A step that finishes synchronously is followed directly by the next,
// otherwise its completion callback carries on. Both sub-requests share one area in the request
// context, so they must run one after the other.
int crypto_authenc_extractkeys(authenc_key_parts *keys, const u8 *key, unsigned int keylen)
{
    if (keylen < 4)
        return -EINVAL;
    const u16 rta_len = get_unaligned<u16>(key);
    const u16 rta_type = get_unaligned<u16>(key + 2);
    if (rta_len < 4 || rta_len > keylen || rta_type != CRYPTO_AUTHENC_KEYA_PARAM)
        return -EINVAL;
    // The 4-byte header and the 4-byte big-endian cipher key length make 8, the one length
    // accepted, so the key bytes start at offset 8.
    if (rta_len != 8)
        return -EINVAL;
    const u32 enckeylen = get_unaligned_be32(key + 4);
    key += 8;
    keylen -= 8;
    if (keylen < enckeylen)
        return -EINVAL;
    // The MAC key comes first and takes what the cipher key leaves. A 44-byte blob with enckeylen
    // 16 has 36 key bytes: 20 for the MAC and 16 for the cipher, which start at blob offset 28.
    // Both pointers refer into the caller's blob, so it must outlive them.
    keys->authkeylen = keylen - enckeylen;
    keys->enckeylen = enckeylen;
    keys->authkey = key;
    keys->enckey = key + keys->authkeylen;
    return 0;
}

namespace {

struct authenc_instance_ctx {
    crypto_spawn_record auth;
    crypto_spawn_record enc;
    u32 reqoff;
};
struct authenc_context {
    ahash_transform *auth;
    skcipher_transform *enc;
    skcipher_transform *null;
    u32 reqoff; // authencesn keeps it here
};
struct authenc_request_context {
    // Room for scatterwalk_ffwd to build lists that start part-way into the caller's source and
    // destination.
    sg_entry src[2];
    sg_entry dst[2];
    alignas(8) u8 tail[]; // digest, received tag; at the request offset the sub-request
};

authenc_context *actx(aead_transform *tfm) { return static_cast<authenc_context *>(crypto_aead_ctx(tfm)); }
authenc_request_context *areq(aead_op_request *req) { return static_cast<authenc_request_context *>(aead_request_ctx(req)); }

// Start of the digest, rounded up to the hash's alignment. tail is 8-aligned, so this moves it
// only for masks above 7; the offset from crypto_authenc_init_tfm allows for the shift.
u8 *digest_buf(aead_op_request *req)
{
    const uintptr_t mask = crypto_ahash_alignmask(actx(crypto_aead_reqtfm(req))->auth);
    return reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(areq(req)->tail) + mask) & ~mask);
}
// The hash and the cipher request both live here, so preparing one overwrites the other. That is
// fine only once the earlier operation has finished.
void *subreq(aead_op_request *req) { return areq(req)->tail + actx(crypto_aead_reqtfm(req))->reqoff; }

inline void aead_complete(aead_op_request *req, int err) { req->base.complete(&req->base, err); }
// Tells that an operation will finish later through its callback, so the code that started it must
// not complete the request as well.
inline bool gone_async(int err) { return err == -EINPROGRESS || err == -EBUSY; }

int crypto_authenc_setkey(aead_transform *authenc, const u8 *key, unsigned int keylen)
{
    authenc_context *ctx = actx(authenc);
    authenc_key_parts keys;
    int err = crypto_authenc_extractkeys(&keys, key, keylen);
    if (err)
        return -EINVAL;
    // The hash and the cipher take over the caller's request flags before their keys are set, so
    // their setkey runs under the same conditions.
    ctx->auth->base.flags &= ~CRYPTO_TFM_REQ_MASK;
    ctx->auth->base.flags |= crypto_aead_get_flags(authenc) & CRYPTO_TFM_REQ_MASK;
    err = crypto_ahash_setkey(ctx->auth, keys.authkey, keys.authkeylen);
    if (!err) {
        crypto_skcipher_clear_flags(ctx->enc, CRYPTO_TFM_REQ_MASK);
        crypto_skcipher_set_flags(ctx->enc, crypto_aead_get_flags(authenc) & CRYPTO_TFM_REQ_MASK);
        err = crypto_skcipher_setkey(ctx->enc, keys.enckey, keys.enckeylen);
    }
    // Wipes the key pointers and lengths from the stack on success and failure alike; the key
    // bytes themselves stay in the caller's blob.
    memzero_explicit(&keys, sizeof(keys));
    return err;
}

// Copies the first nbytes from source to destination by running the null cipher over them. The
// request lives on the stack and has no completion, so that cipher has to work synchronously.
int copy_with_null(aead_op_request *req, unsigned int nbytes)
{
    alignas(8) u8 buf[sizeof(skcipher_op_request) + MAX_SYNC_SKCIPHER_REQSIZE];
    auto *skreq = reinterpret_cast<skcipher_op_request *>(buf);
    skcipher_request_set_tfm(skreq, actx(crypto_aead_reqtfm(req))->null);
    skcipher_request_set_callback(skreq, req->base.flags, nullptr, nullptr);
    skcipher_request_set_crypt(skreq, req->src, req->dst, nbytes, nullptr);
    return crypto_skcipher_encrypt(skreq);
}

// authenc.

int authenc_genicv_tail(aead_op_request *req)
{
    // The tag goes right behind the ciphertext: with assoclen 16 and cryptlen 64 it starts at
    // offset 80. Only the first authsize bytes of the digest are written.
    scatterwalk_map_and_copy(digest_buf(req), req->dst, req->assoclen + req->cryptlen,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), SCATTERWALK_TO_SG);
    return 0;
}

void authenc_geniv_ahash_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    // This is a notice that a queued request has started, not its end. It is passed on, and the
    // callback will run again with the result.
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = authenc_genicv_tail(req);
    aead_complete(req, err);
}

// After the encryption: the MAC over associated data and ciphertext.
int authenc_genicv(aead_op_request *req, u32 flags)
{
    // Reuses the area that held the cipher request, which is finished by now. The MAC reads
    // req->dst, so the associated data must already be there.
    auto *ahreq = static_cast<ahash_op_request *>(subreq(req));
    ahash_request_set_tfm(ahreq, actx(crypto_aead_reqtfm(req))->auth);
    ahash_request_set_crypt(ahreq, req->dst, digest_buf(req), req->assoclen + req->cryptlen);
    ahash_request_set_callback(ahreq, flags, authenc_geniv_ahash_done, req);
    int err = crypto_ahash_digest(ahreq);
    // An asynchronous digest returns -EINPROGRESS or -EBUSY here as well; the tag is then written
    // by authenc_geniv_ahash_done.
    return err ? err : authenc_genicv_tail(req);
}

void authenc_encrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    // Flags 0 drop the caller's permission to sleep, because this runs in a completion callback.
    if (!err)
        err = authenc_genicv(req, 0);
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

int crypto_authenc_encrypt(aead_op_request *req)
{
    authenc_request_context *rc = areq(req);
    sg_entry *src = scatterwalk_ffwd(rc->src, req->src, req->assoclen), *dst = src;
    if (req->src != req->dst) {
        // The cipher skips the associated data, but the MAC reads it from the destination, so it
        // is copied over first when the two lists differ.
        int err = copy_with_null(req, req->assoclen);
        if (err)
            return err;
        dst = scatterwalk_ffwd(rc->dst, req->dst, req->assoclen);
    }
    auto *skreq = static_cast<skcipher_op_request *>(subreq(req));
    skcipher_request_set_tfm(skreq, actx(crypto_aead_reqtfm(req))->enc);
    skcipher_request_set_callback(skreq, req->base.flags, authenc_encrypt_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    return err ? err : authenc_genicv(req, req->base.flags);
}

// After the MAC of a decrypt: the check, then the decryption.
int authenc_decrypt_tail(aead_op_request *req, u32 flags)
{
    aead_transform *authenc = crypto_aead_reqtfm(req);
    authenc_context *ctx = actx(authenc);
    const unsigned int authsize = crypto_aead_authsize(authenc);
    authenc_request_context *rc = areq(req);
    // The received tag is placed behind the authsize digest bytes that matter. It may cover the
    // rest of a longer digest, which is harmless because the MAC has already been computed.
    u8 *ohash = digest_buf(req), *ihash = ohash + authsize;
    scatterwalk_map_and_copy(ihash, req->src, req->assoclen + req->cryptlen - authsize, authsize,
                             SCATTERWALK_FROM_SG);
    // The comparison takes the same time wherever the bytes differ. It comes before the cipher, so
    // no plaintext is produced for a message that fails it.
    if (__crypto_memneq(ihash, ohash, authsize))
        return -EBADMSG;
    sg_entry *src = scatterwalk_ffwd(rc->src, req->src, req->assoclen), *dst = src;
    if (req->src != req->dst)
        dst = scatterwalk_ffwd(rc->dst, req->dst, req->assoclen);
    auto *skreq = static_cast<skcipher_op_request *>(subreq(req));
    skcipher_request_set_tfm(skreq, ctx->enc);
    // Decryption is the last step, so the cipher reports straight to the caller's completion.
    // authenc_verify_ahash_done therefore stays silent when the cipher goes asynchronous.
    skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(skreq, src, dst, req->cryptlen - authsize, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void authenc_verify_ahash_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = authenc_decrypt_tail(req, 0);
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

int crypto_authenc_decrypt(aead_op_request *req)
{
    const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    auto *ahreq = static_cast<ahash_op_request *>(subreq(req));
    ahash_request_set_tfm(ahreq, actx(crypto_aead_reqtfm(req))->auth);
    // On decryption cryptlen includes the tag, which the MAC must leave out. The arithmetic is
    // unsigned, so cryptlen must be at least authsize.
    ahash_request_set_crypt(ahreq, req->src, digest_buf(req), req->assoclen + req->cryptlen - authsize);
    ahash_request_set_callback(ahreq, req->base.flags, authenc_verify_ahash_done, req);
    int err = crypto_ahash_digest(ahreq);
    return err ? err : authenc_decrypt_tail(req, req->base.flags);
}

// authencesn.

int esn_genicv_tail(aead_op_request *req)
{
    const unsigned int assoclen = req->assoclen, cryptlen = req->cryptlen;
    u32 tmp[2];
    // Put the high sequence half back in place.
    scatterwalk_map_and_copy(tmp, req->dst, 4, 4, SCATTERWALK_FROM_SG);
    // The first word was moved to offset 4 and the high half behind the text. Writing the two back
    // at offset 0 undoes esn_rearrange.
    scatterwalk_map_and_copy(tmp + 1, req->dst, assoclen + cryptlen, 4, SCATTERWALK_FROM_SG);
    scatterwalk_map_and_copy(tmp, req->dst, 0, 8, SCATTERWALK_TO_SG);
    // The tag covers the place where the high half was kept, so this must come after that half has
    // been read back.
    scatterwalk_map_and_copy(digest_buf(req), req->dst, assoclen + cryptlen,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), SCATTERWALK_TO_SG);
    return 0;
}

void esn_geniv_ahash_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = esn_genicv_tail(req);
    aead_complete(req, err);
}

// Moves associated-data bytes 4 to 7 after the text and 0 to 3 up by four.
void esn_rearrange(sg_entry *dst, unsigned int end)
{
    // Both words are read before either is written, since the first write lands on the bytes the
    // second word came from.
    u32 tmp[2];
    scatterwalk_map_and_copy(tmp, dst, 0, 8, SCATTERWALK_FROM_SG);
    scatterwalk_map_and_copy(tmp, dst, 4, 4, SCATTERWALK_TO_SG);
    scatterwalk_map_and_copy(tmp + 1, dst, end, 4, SCATTERWALK_TO_SG);
}

int esn_genicv(aead_op_request *req, u32 flags)
{
    aead_transform *authenc = crypto_aead_reqtfm(req);
    const unsigned int assoclen = req->assoclen, cryptlen = req->cryptlen;
    // Without a tag there is nothing to compute, and the associated data is left where it is.
    if (!crypto_aead_authsize(authenc))
        return 0;
    esn_rearrange(req->dst, assoclen + cryptlen);
    // Hashing starts at offset 4, where the first word now lies. With assoclen 12 and cryptlen 32
    // the high half sits at 44 to 47, so the 44 bytes hashed run from 4 to 47 and end with it.
    sg_entry *dst = scatterwalk_ffwd(areq(req)->dst, req->dst, 4);
    auto *ahreq = static_cast<ahash_op_request *>(subreq(req));
    ahash_request_set_tfm(ahreq, actx(authenc)->auth);
    ahash_request_set_crypt(ahreq, dst, digest_buf(req), assoclen + cryptlen);
    ahash_request_set_callback(ahreq, flags, esn_geniv_ahash_done, req);
    int err = crypto_ahash_digest(ahreq);
    return err ? err : esn_genicv_tail(req);
}

void esn_encrypt_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = esn_genicv(req, 0);
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

// Refuses tags of 1 to 3 bytes. On encryption the tag's place briefly holds the 4-byte high half,
// so a tag must be at least that long; with length 0 the MAC is skipped and nothing is moved.
int crypto_authenc_esn_setauthsize(aead_transform *, unsigned int authsize)
{
    return authsize > 0 && authsize < 4 ? -EINVAL : 0;
}

// The sequence-number halves must be there to be moved.
constexpr unsigned int ESN_MIN_ASSOCLEN = 8;

int crypto_authenc_esn_encrypt(aead_op_request *req)
{
    if (req->assoclen < ESN_MIN_ASSOCLEN)
        return -EINVAL;
    authenc_request_context *rc = areq(req);
    sg_entry *src = scatterwalk_ffwd(rc->src, req->src, req->assoclen), *dst = src;
    if (req->src != req->dst) {
        // The MAC step moves and hashes the associated data in the destination, so it has to be
        // there as well.
        int err = copy_with_null(req, req->assoclen);
        if (err)
            return err;
        dst = scatterwalk_ffwd(rc->dst, req->dst, req->assoclen);
    }
    auto *skreq = static_cast<skcipher_op_request *>(subreq(req));
    skcipher_request_set_tfm(skreq, actx(crypto_aead_reqtfm(req))->enc);
    skcipher_request_set_callback(skreq, req->base.flags, esn_encrypt_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    return err ? err : esn_genicv(req, req->base.flags);
}

int esn_decrypt_tail(aead_op_request *req, u32 flags)
{
    aead_transform *authenc = crypto_aead_reqtfm(req);
    const unsigned int authsize = crypto_aead_authsize(authenc);
    const unsigned int assoclen = req->assoclen, cryptlen = req->cryptlen - authsize;
    // The received tag was stored a full digest length in, not authsize as in
    // authenc_decrypt_tail, because here it is read before the digest is computed and must not be
    // overwritten by it.
    u8 *ohash = digest_buf(req), *ihash = ohash + crypto_ahash_digestsize(actx(authenc)->auth);
    if (authsize) {
        u32 tmp[2];
        scatterwalk_map_and_copy(tmp, req->dst, 4, 4, SCATTERWALK_FROM_SG);
        scatterwalk_map_and_copy(tmp + 1, req->dst, assoclen + cryptlen, 4, SCATTERWALK_FROM_SG);
        scatterwalk_map_and_copy(tmp, req->dst, 0, 8, SCATTERWALK_TO_SG);
        if (__crypto_memneq(ihash, ohash, authsize))
            return -EBADMSG;
    }
    // The ciphertext is already in the destination, copied there if the lists differ, so the
    // cipher works in place.
    sg_entry *dst = scatterwalk_ffwd(areq(req)->dst, req->dst, assoclen);
    auto *skreq = static_cast<skcipher_op_request *>(subreq(req));
    skcipher_request_set_tfm(skreq, actx(authenc)->enc);
    skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(skreq, dst, dst, cryptlen, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void esn_verify_ahash_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<aead_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        aead_complete(req, err);
        return;
    }
    if (!err)
        err = esn_decrypt_tail(req, 0);
    if (gone_async(err))
        return;
    aead_complete(req, err);
}

int crypto_authenc_esn_decrypt(aead_op_request *req)
{
    aead_transform *authenc = crypto_aead_reqtfm(req);
    const unsigned int authsize = crypto_aead_authsize(authenc);
    const unsigned int assoclen = req->assoclen, cryptlen = req->cryptlen - authsize;
    if (assoclen < ESN_MIN_ASSOCLEN)
        return -EINVAL;
    if (req->src != req->dst) {
        // The MAC and the cipher both work on the destination, so the ciphertext is copied along
        // with the associated data. The tag is left out and read from the source below.
        int err = copy_with_null(req, assoclen + cryptlen);
        if (err)
            return err;
    }
    u8 *ihash = digest_buf(req) + crypto_ahash_digestsize(actx(authenc)->auth);
    scatterwalk_map_and_copy(ihash, req->src, assoclen + cryptlen, authsize, SCATTERWALK_FROM_SG);
    // Without a tag the MAC is skipped and the cipher runs directly.
    if (!authsize)
        return esn_decrypt_tail(req, req->base.flags);
    esn_rearrange(req->dst, assoclen + cryptlen);
    sg_entry *dst = scatterwalk_ffwd(areq(req)->dst, req->dst, 4);
    auto *ahreq = static_cast<ahash_op_request *>(subreq(req));
    ahash_request_set_tfm(ahreq, actx(authenc)->auth);
    ahash_request_set_crypt(ahreq, dst, digest_buf(req), assoclen + cryptlen);
    ahash_request_set_callback(ahreq, req->base.flags, esn_verify_ahash_done, req);
    int err = crypto_ahash_digest(ahreq);
    return err ? err : esn_decrypt_tail(req, req->base.flags);
}

// Both.

int crypto_authenc_init_tfm(aead_transform *tfm)
{
    // The instance holds the grabbed algorithms; each transform gets its own hash and cipher made
    // from them. A failure releases what was created so far, in the steps below.
    auto *ictx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(aead_alg_instance(tfm)));
    authenc_context *ctx = actx(tfm);
    void *auth = crypto_spawn_tfm2(&ictx->auth);
    if (IS_ERR(auth))
        return (int)PTR_ERR(auth);
    void *enc = crypto_spawn_tfm2(&ictx->enc);
    int err;
    if (IS_ERR(enc)) {
        err = (int)PTR_ERR(enc);
        goto free_ahash;
    }
    ctx->null = crypto_get_default_null_skcipher();
    if (IS_ERR(ctx->null)) {
        err = (int)PTR_ERR(ctx->null);
        crypto_free_skcipher(static_cast<skcipher_transform *>(enc));
        goto free_ahash;
    }
    ctx->auth = static_cast<ahash_transform *>(auth);
    ctx->enc = static_cast<skcipher_transform *>(enc);
    {
        const unsigned int mask = crypto_ahash_alignmask(ctx->auth);
        // Leaves room for two digests, the computed one and the received tag, plus the shift made
        // by digest_buf. Digest size 32 and mask 7 give 71, rounded up to 72.
        ctx->reqoff = ALIGN(2 * crypto_ahash_digestsize(ctx->auth) + mask, mask + 1);
        // The two sub-requests are not in use at the same time, so the larger one sets the size.
        const unsigned int sub = max(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctx->enc),
                                     sizeof(ahash_op_request) + crypto_ahash_reqsize(ctx->auth));
        crypto_aead_set_reqsize(tfm, sizeof(authenc_request_context) + ctx->reqoff + sub);
    }
    return 0;
free_ahash:
    crypto_free_ahash(static_cast<ahash_transform *>(auth));
    return err;
}

void crypto_authenc_exit_tfm(aead_transform *tfm)
{
    authenc_context *ctx = actx(tfm);
    crypto_free_ahash(ctx->auth);
    crypto_free_skcipher(ctx->enc);
    crypto_put_default_null_skcipher();
}

// Serves both as the instance's free function and as the error path of authenc_create, so it may
// meet an instance whose spawns were not both grabbed.
void crypto_authenc_free(aead_instance_record *inst)
{
    auto *ctx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(inst));
    crypto_drop_spawn(&ctx->enc);
    crypto_drop_spawn(&ctx->auth);
    kfree(inst);
}

int authenc_create(crypto_template_record *tmpl, netlink_attribute **tb, bool esn)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    // Zeroed memory matters: the failure path drops both spawns even if an earlier step stopped
    // before grabbing them.
    auto *inst = static_cast<aead_instance_record *>(
        kzalloc(sizeof(aead_instance_record) + sizeof(authenc_instance_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = crypto_authenc_free;
    auto *ctx = static_cast<authenc_instance_ctx *>(aead_instance_ctx(inst));
    // The first template parameter names the hash and the second the cipher, the same order as in
    // the instance name built below.
    err = crypto_grab_ahash(&ctx->auth, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    err = crypto_grab_skcipher(&ctx->enc, aead_crypto_instance(inst), crypto_attr_alg_name(tb[2]), 0, mask);
    if (err)
        goto fail;
    {
        hash_alg_common *auth = __crypto_hash_alg_common(ctx->auth.alg);
        skcipher_algorithm *enc = crypto_alg_kind_container<skcipher_algorithm>(ctx->enc.alg);
        // snprintf returns the length the full name would have had, so a result at or above the
        // limit means it was cut. A cut name could stand for a different algorithm, hence the
        // error.
        err = -ENAMETOOLONG;
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name, auth->base.name,
                     enc->base.name) >= (int)CRYPTO_MAX_ALG_NAME ||
            snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name,
                     auth->base.driver_name, enc->base.driver_name) >= (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        // The cipher's priority weighs ten times the hash's: 300 and 100 give 3100.
        inst->alg.base.priority = enc->base.priority * 10 + auth->base.priority;
        inst->alg.base.blocksize = enc->base.blocksize;
        // Alignment masks have the form 2^n - 1, so OR yields the stricter one: 7 and 15 give 15.
        inst->alg.base.alignmask = auth->base.alignmask | enc->base.alignmask;
        inst->alg.base.ctxsize = sizeof(authenc_context);
        inst->alg.ivsize = enc->ivsize;
        inst->alg.chunksize = enc->chunksize;
        // A tag is cut from one digest, so it cannot be longer; the buffer sizing in
        // crypto_authenc_init_tfm relies on this limit.
        inst->alg.maxauthsize = auth->digestsize;
        inst->alg.init = crypto_authenc_init_tfm;
        inst->alg.exit = crypto_authenc_exit_tfm;
        inst->alg.setkey = crypto_authenc_setkey;
        if (esn) {
            inst->alg.setauthsize = crypto_authenc_esn_setauthsize;
            inst->alg.encrypt = crypto_authenc_esn_encrypt;
            inst->alg.decrypt = crypto_authenc_esn_decrypt;
        } else {
            inst->alg.encrypt = crypto_authenc_encrypt;
            inst->alg.decrypt = crypto_authenc_decrypt;
        }
        err = aead_register_instance(tmpl, inst);
        // After a successful registration the instance must not be freed here; it goes away later
        // through inst->free. A failure falls through to the cleanup.
        if (!err)
            return 0;
    }
fail:
    crypto_authenc_free(inst);
    return err;
}

int crypto_authenc_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    return authenc_create(tmpl, tb, false);
}
int crypto_authenc_esn_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    return authenc_create(tmpl, tb, true);
}

constinit crypto_template_record crypto_authenc_tmpl = {.create = crypto_authenc_create, .name = "authenc"};
constinit crypto_template_record crypto_authenc_esn_tmpl = {.create = crypto_authenc_esn_create, .name = "authencesn"};

} // namespace

// Registers just the template. Instances come into being when its create function is called with a
// hash and a cipher name.
int crypto_authenc_module_init() { return crypto_register_template(&crypto_authenc_tmpl); }
int crypto_authenc_esn_module_init() { return crypto_register_template(&crypto_authenc_esn_tmpl); }
