// RSA with PKCS #1 v1.5 padding over the raw "rsa": random non-zero
// padding for encryption (block type 2), 0xff padding and the hash's
// DigestInfo prefix for signatures (block type 1).
#include "internal.h"
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/scatterwalk.h>
#include <morvu/crypto_memneq.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

// Wraps a raw RSA child transform as instances of an akcipher template. Creating an instance grabs
// the child algorithm and picks the optional hash prefix; setting a key records the modulus size
// k; each operation then prepares a buffer, sends a child request and ends in a completion
// function. That completion runs either directly from the operation or from the child's callback,
// and it frees the working buffer in both cases. The child and k belong to the transform and the
// buffers to the request, so a key must be set before any operation.
struct digest_info_prefix {
    const char *name;
    const u8 *data;
    u32 size;
};

constexpr u8 rsa_digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                      0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr u8 rsa_digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr u8 rsa_digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                         0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr u8 rsa_digest_info_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr u8 rsa_digest_info_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr u8 rsa_digest_info_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr u8 rsa_digest_info_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};

// The entry with a null name ends the search in rsa_lookup_asn1, so it has to stay last.
constexpr digest_info_prefix rsa_asn1_templates[] = {
    {"md5", rsa_digest_info_md5, sizeof(rsa_digest_info_md5)},
    {"sha1", rsa_digest_info_sha1, sizeof(rsa_digest_info_sha1)},
    {"rmd160", rsa_digest_info_rmd160, sizeof(rsa_digest_info_rmd160)},
    {"sha256", rsa_digest_info_sha256, sizeof(rsa_digest_info_sha256)},
    {"sha384", rsa_digest_info_sha384, sizeof(rsa_digest_info_sha384)},
    {"sha512", rsa_digest_info_sha512, sizeof(rsa_digest_info_sha512)},
    {"sha224", rsa_digest_info_sha224, sizeof(rsa_digest_info_sha224)},
    {nullptr, nullptr, 0},
};

// Matches the exact hash name given as the template's second argument; null means the hash is not
// supported.
const digest_info_prefix *rsa_lookup_asn1(const char *name)
{
    for (const digest_info_prefix *p = rsa_asn1_templates; p->name; p++)
        if (!strcmp(name, p->name))
            return p;
    return nullptr;
}

// key_size is k in bytes, and 0 while no usable key is set, which every operation checks first.
struct pkcs1pad_context {
    akcipher_transform *child;
    u32 key_size;
};
// Lives behind the instance record. digest_info is null for the form without a hash, where the
// source is padded as it stands.
struct pkcs1pad_inst_ctx {
    crypto_spawn_record spawn;
    const digest_info_prefix *digest_info;
};
// in_sg has two entries because the second one links to the caller's source list. Encrypt and sign
// use in_buf, decrypt and verify use out_buf, and the completion of each frees its own. child_req
// must stay the last member, as the child's context follows it in memory.
struct pkcs1pad_request_context {
    sg_entry in_sg[2], out_sg[1];
    u8 *in_buf, *out_buf;
    akcipher_op_request child_req; // then the child's context
};

pkcs1pad_context *pctx(akcipher_transform *tfm) { return static_cast<pkcs1pad_context *>(akcipher_tfm_ctx(tfm)); }
pkcs1pad_request_context *rctx(akcipher_op_request *req)
{
    return reinterpret_cast<pkcs1pad_request_context *>(req->ctx);
}
// Goes from the transform's algorithm back to the enclosing instance, because the prefix is chosen
// once per instance and not stored per transform.
const digest_info_prefix *digest_of(akcipher_transform *tfm)
{
    auto *inst = container_of(crypto_alg_instance(tfm->base.alg), akcipher_instance_record, s.base);
    return static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst))->digest_info;
}
akcipher_algorithm *child_alg(pkcs1pad_context *ctx) { return crypto_akcipher_alg(ctx->child); }

// Fills the child request embedded in req. The caller's flags are passed on, and base.data points
// back to req so that the callback can find it.
void child_request(akcipher_op_request *req, crypto_completion_t done, sg_entry *src, sg_entry *dst,
                   unsigned int src_len, unsigned int dst_len)
{
    akcipher_op_request *c = &rctx(req)->child_req;
    akcipher_request_set_tfm(c, pctx(crypto_akcipher_reqtfm(req))->child);
    c->base.flags = req->base.flags;
    c->base.complete = done;
    c->base.data = req;
    c->src = src;
    c->dst = dst;
    c->src_len = src_len;
    c->dst_len = dst_len;
}

// True when the child will finish later through the callback. The operation must then leave the
// request and its buffers alone, since the completion may already have freed them.
inline bool gone_async(int err) { return err == -EINPROGRESS || err == -EBUSY; }

int pkcs1pad_set_key(akcipher_transform *tfm, const void *key, unsigned int keylen, bool priv)
{
    pkcs1pad_context *ctx = pctx(tfm);
    // Cleared first, so a rejected key leaves the transform unusable rather than paired with the
    // size of the old key.
    ctx->key_size = 0;
    int err = priv ? child_alg(ctx)->set_priv_key(ctx->child, key, keylen)
                   : child_alg(ctx)->set_pub_key(ctx->child, key, keylen);
    if (err)
        return err;
    const unsigned int size = child_alg(ctx)->max_size(ctx->child);
    // Bounds k, and with it the k-sized buffers that each operation allocates.
    if (size > 4096)
        return -ENOTSUPP;
    ctx->key_size = size;
    return 0;
}
int pkcs1pad_set_pub_key(akcipher_transform *tfm, const void *key, unsigned int keylen)
{
    return pkcs1pad_set_key(tfm, key, keylen, false);
}
int pkcs1pad_set_priv_key(akcipher_transform *tfm, const void *key, unsigned int keylen)
{
    return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned int pkcs1pad_get_max_size(akcipher_transform *tfm) { return pctx(tfm)->key_size; }

// Makes a list of buf alone, or of buf followed by the caller's list. With next set, the second
// entry becomes a link and carries no data.
void pkcs1pad_sg_set_buf(sg_entry *sg, void *buf, size_t len, sg_entry *next)
{
    const unsigned int nsegs = next ? 2 : 1;
    sg_init_table(sg, nsegs);
    sg_set_buf(sg, buf, (unsigned int)len);
    if (next)
        sg_chain(sg, nsegs, next);
}

// The padding completion of encrypt and sign: the result left-padded to k.
int pkcs1pad_encrypt_sign_complete(akcipher_op_request *req, int err)
{
    pkcs1pad_context *ctx = pctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context *r = rctx(req);
    const unsigned int len = r->child_req.dst_len;
    // The child may return a number with its leading zero bytes dropped. With k = 256 and a
    // 254-byte result, pad is 2: the result is copied to offset 2 of a zeroed buffer and all 256
    // bytes are written back.
    if (!err && len < ctx->key_size) {
        const unsigned int pad = ctx->key_size - len;
        u8 *out_buf = static_cast<u8 *>(kzalloc(ctx->key_size, GFP_KERNEL));
        if (!out_buf) {
            err = -ENOMEM;
        } else {
            scatterwalk_map_and_copy(out_buf + pad, req->dst, 0, len, SCATTERWALK_FROM_SG);
            scatterwalk_map_and_copy(out_buf, req->dst, 0, ctx->key_size, SCATTERWALK_TO_SG);
            kfree_sensitive(out_buf);
        }
    }
    // Set on failure as well, so after an error dst_len does not tell how much was written.
    req->dst_len = ctx->key_size;
    kfree_sensitive(r->in_buf);
    return err;
}

void pkcs1pad_encrypt_sign_complete_cb(crypto_request_base *base, int err)
{
    auto *req = static_cast<akcipher_op_request *>(base->data);
    // -EINPROGRESS only announces that a queued request has started. It is passed on without
    // finishing, because the final call is still to come and needs the buffer.
    if (err != -EINPROGRESS)
        err = pkcs1pad_encrypt_sign_complete(req, err);
    req->base.complete(&req->base, err);
}

int pkcs1pad_encrypt(akcipher_op_request *req)
{
    pkcs1pad_context *ctx = pctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context *r = rctx(req);
    const unsigned int k = ctx->key_size;
    if (!k)
        return -EINVAL;
    // The 11 bytes are the leading zero, the block type, at least 8 padding bytes and the
    // separator. For k = 256 the longest message is 245 bytes.
    if (req->src_len > k - 11)
        return -EOVERFLOW;
    // The required size is stored in dst_len, so the caller can repeat the request with a large
    // enough buffer.
    if (req->dst_len < k) {
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // Holds everything in front of the message except the block's leading zero, which a number
    // does not need. The message is chained behind it, not copied.
    r->in_buf = static_cast<u8 *>(kmalloc(k - 1 - req->src_len, GFP_KERNEL));
    if (!r->in_buf)
        return -ENOMEM;
    // Index of the zero separator. With k = 256 and a 32-byte message it is 222: type at 0,
    // padding at 1 to 221, and 223 bytes in the buffer, which with the message make k - 1 = 255.
    const unsigned int ps_end = k - req->src_len - 2;
    r->in_buf[0] = 0x02;
    // The padding hides the message: bytes of the cryptographic generator,
    // mapped onto 1..255.
    for (unsigned int i = 1; i < ps_end; i++) {
        u32 v;
        get_random_bytes(&v, sizeof(v));
        // The product shifted right by 32 lies in 0..254, so adding 1 never yields 0. For v =
        // 0x80000000 it gives 127 + 1 = 128. A zero byte here would be read as the separator on
        // decryption.
        r->in_buf[i] = (u8)(1 + (((u64)v * 255) >> 32));
    }
    r->in_buf[ps_end] = 0x00;
    // An empty message gets no link, so the list ends with the padding.
    pkcs1pad_sg_set_buf(r->in_sg, r->in_buf, k - 1 - req->src_len, req->src_len ? req->src : nullptr);
    child_request(req, pkcs1pad_encrypt_sign_complete_cb, r->in_sg, req->dst, k - 1, req->dst_len);
    const int err = child_alg(ctx)->encrypt(&r->child_req);
    return gone_async(err) ? err : pkcs1pad_encrypt_sign_complete(req, err);
}

// Checks the block in out_buf and copies the message behind the separator to the caller. The local
// out_buf may move on by one byte, so the free at the end uses the pointer in the request.
int pkcs1pad_decrypt_complete(akcipher_op_request *req, int err)
{
    pkcs1pad_context *ctx = pctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context *r = rctx(req);
    const unsigned int k = ctx->key_size;
    unsigned int dst_len = r->child_req.dst_len, pos;
    u8 *out_buf = r->out_buf;
    if (err)
        goto done;
    err = -EINVAL;
    // The child may drop the leading zero but nothing more, because the next byte, the block type,
    // is not zero.
    if (dst_len < k - 1)
        goto done;
    if (dst_len == k) {
        if (out_buf[0] != 0x00)
            goto done; // the leading zero of the block
        out_buf++;
        dst_len--;
    }
    if (out_buf[0] != 0x02)
        goto done;
    for (pos = 1; pos < dst_len; pos++)
        if (out_buf[pos] == 0x00)
            break;
    // pos is the separator's index and padding starts at 1, so pos = 9 means exactly 8 padding
    // bytes.
    if (pos < 9 || pos == dst_len)
        goto done; // fewer than 8 padding bytes, or no separator
    pos++;
    err = 0;
    if (req->dst_len < dst_len - pos)
        err = -EOVERFLOW;
    // Set even when the buffer is too small, which tells the caller the size needed. With k = 256
    // and the separator at 222, pos is 223 and the message has 255 - 223 = 32 bytes.
    req->dst_len = dst_len - pos;
    if (!err)
        scatterwalk_map_and_copy(out_buf + pos, req->dst, 0, req->dst_len, SCATTERWALK_TO_SG);
done:
    kfree_sensitive(r->out_buf);
    return err;
}

void pkcs1pad_decrypt_complete_cb(crypto_request_base *base, int err)
{
    auto *req = static_cast<akcipher_op_request *>(base->data);
    if (err != -EINPROGRESS)
        err = pkcs1pad_decrypt_complete(req, err);
    req->base.complete(&req->base, err);
}

int pkcs1pad_decrypt(akcipher_op_request *req)
{
    pkcs1pad_context *ctx = pctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context *r = rctx(req);
    const unsigned int k = ctx->key_size;
    // The ciphertext must be exactly k bytes, the length that the encrypt side reports.
    if (!k || req->src_len != k)
        return -EINVAL;
    r->out_buf = static_cast<u8 *>(kmalloc(k, GFP_KERNEL));
    if (!r->out_buf)
        return -ENOMEM;
    // The child writes to a private buffer, so the caller's destination receives nothing until the
    // padding has been checked.
    pkcs1pad_sg_set_buf(r->out_sg, r->out_buf, k, nullptr);
    child_request(req, pkcs1pad_decrypt_complete_cb, req->src, r->out_sg, req->src_len, k);
    const int err = child_alg(ctx)->decrypt(&r->child_req);
    return gone_async(err) ? err : pkcs1pad_decrypt_complete(req, err);
}

// Builds type 1, 0xff bytes, a zero, the optional prefix, and then the caller's digest by
// chaining. The buffer size does not mention the prefix because the prefix takes the place of
// padding bytes.
int pkcs1pad_sign(akcipher_op_request *req)
{
    akcipher_transform *tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_context *ctx = pctx(tfm);
    pkcs1pad_request_context *r = rctx(req);
    const digest_info_prefix *digest_info = digest_of(tfm);
    const unsigned int k = ctx->key_size, p = digest_info ? digest_info->size : 0;
    if (!k)
        return -EINVAL;
    if (req->src_len + p > k - 11)
        return -EOVERFLOW;
    if (req->dst_len < k) {
        req->dst_len = k;
        return -EOVERFLOW;
    }
    r->in_buf = static_cast<u8 *>(kmalloc(k - 1 - req->src_len, GFP_KERNEL));
    if (!r->in_buf)
        return -ENOMEM;
    // With k = 256, the 19-byte sha256 prefix and a 32-byte digest this is 203: 202 bytes of 0xff,
    // the zero at 203, and the prefix at 204 to 222, the end of the 223-byte buffer.
    const unsigned int ps_end = k - p - req->src_len - 2;
    r->in_buf[0] = 0x01;
    memset(r->in_buf + 1, 0xff, ps_end - 1);
    r->in_buf[ps_end] = 0x00;
    if (p)
        memcpy(r->in_buf + ps_end + 1, digest_info->data, p);
    pkcs1pad_sg_set_buf(r->in_sg, r->in_buf, k - 1 - req->src_len, req->src_len ? req->src : nullptr);
    child_request(req, pkcs1pad_encrypt_sign_complete_cb, r->in_sg, req->dst, k - 1, req->dst_len);
    const int err = child_alg(ctx)->decrypt(&r->child_req); // the private-key operation
    return gone_async(err) ? err : pkcs1pad_encrypt_sign_complete(req, err);
}

// Parses the block recovered from the signature and compares its digest with the expected one. A
// malformed block or a wrong prefix gives -EBADMSG, while a digest of another length or value
// gives -EKEYREJECTED.
int pkcs1pad_verify_complete(akcipher_op_request *req, int err)
{
    akcipher_transform *tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_context *ctx = pctx(tfm);
    pkcs1pad_request_context *r = rctx(req);
    const digest_info_prefix *digest_info = digest_of(tfm);
    const unsigned int k = ctx->key_size;
    unsigned int dst_len = r->child_req.dst_len, pos;
    u8 *out_buf = r->out_buf;
    if (err)
        goto done;
    err = -EINVAL;
    if (dst_len < k - 1)
        goto done;
    if (dst_len == k) {
        if (out_buf[0] != 0x00)
            goto done;
        out_buf++;
        dst_len--;
    }
    err = -EBADMSG;
    if (out_buf[0] != 0x01)
        goto done;
    for (pos = 1; pos < dst_len; pos++)
        if (out_buf[pos] != 0xff)
            break;
    // The run of 0xff must be at least 8 bytes long and end in a zero; any other byte there makes
    // the block invalid.
    if (pos < 9 || pos == dst_len || out_buf[pos] != 0x00)
        goto done;
    pos++;
    if (digest_info) {
        // pos is at most dst_len here, so the subtraction cannot wrap, and the prefix comparison
        // stays inside the block.
        if (digest_info->size > dst_len - pos)
            goto done;
        if (__crypto_memneq(out_buf + pos, digest_info->data, digest_info->size))
            goto done;
        pos += digest_info->size;
    }
    err = 0;
    // What follows the prefix must have exactly the length the caller expects. For k = 256 and
    // sha256, pos is 204 + 19 = 223, leaving 32 bytes. On a mismatch dst_len is changed to the
    // length found.
    if (req->dst_len != dst_len - pos) {
        err = -EKEYREJECTED;
        req->dst_len = dst_len - pos;
        goto done;
    }
    // The expected digest follows the signature in the source.
    scatterwalk_map_and_copy(r->out_buf + k, req->src, k, req->dst_len, SCATTERWALK_FROM_SG);
    // The expected digest was read in behind the k bytes that hold the child's result, so the two
    // do not overlap.
    if (memcmp(r->out_buf + k, out_buf + pos, req->dst_len))
        err = -EKEYREJECTED;
done:
    kfree_sensitive(r->out_buf);
    return err;
}

void pkcs1pad_verify_complete_cb(crypto_request_base *base, int err)
{
    auto *req = static_cast<akcipher_op_request *>(base->data);
    if (err != -EINPROGRESS)
        err = pkcs1pad_verify_complete(req, err);
    req->base.complete(&req->base, err);
}

// src holds the signature followed by the expected digest; src_len covers only the signature, and
// dst_len is the length of the digest. Nothing is written out, hence dst must be null.
int pkcs1pad_verify(akcipher_op_request *req)
{
    pkcs1pad_context *ctx = pctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context *r = rctx(req);
    const unsigned int k = ctx->key_size, sig_size = req->src_len;
    if (WARN_ON(req->dst) || WARN_ON(!req->dst_len) || !k || sig_size != k)
        return -EINVAL;
    // One allocation for two uses: the first k bytes take the child's output, the rest takes the
    // expected digest in the completion.
    r->out_buf = static_cast<u8 *>(kmalloc(k + req->dst_len, GFP_KERNEL));
    if (!r->out_buf)
        return -ENOMEM;
    pkcs1pad_sg_set_buf(r->out_sg, r->out_buf, k, nullptr);
    child_request(req, pkcs1pad_verify_complete_cb, req->src, r->out_sg, sig_size, k);
    const int err = child_alg(ctx)->encrypt(&r->child_req); // the public-key operation
    return gone_async(err) ? err : pkcs1pad_verify_complete(req, err);
}

// Creates the child from the algorithm that the instance grabbed; pkcs1pad_exit_tfm frees it.
int pkcs1pad_init_tfm(akcipher_transform *tfm)
{
    auto *inst = container_of(crypto_alg_instance(tfm->base.alg), akcipher_instance_record, s.base);
    auto *ictx = static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst));
    void *child = crypto_spawn_tfm2(&ictx->spawn);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    pctx(tfm)->child = static_cast<akcipher_transform *>(child);
    return 0;
}

void pkcs1pad_exit_tfm(akcipher_transform *tfm) { crypto_free_akcipher(pctx(tfm)->child); }

// Serves as the instance's free callback and as the error path of pkcs1pad_create. The spawn lies
// inside the instance, so it is dropped before the memory is freed.
void pkcs1pad_free(akcipher_instance_record *inst)
{
    crypto_drop_spawn(&static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst))->spawn);
    kfree(inst);
}

// Builds an instance from tb[1], the RSA algorithm, and tb[2], an optional hash name. Once the
// instance is allocated, every failure goes through one label that releases spawn and memory.
int pkcs1pad_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AKCIPHER, &mask);
    if (err)
        return err;
    // Zeroed memory matters here: digest_info stays null when no hash is given.
    auto *inst = static_cast<akcipher_instance_record *>(
        kzalloc(sizeof(akcipher_instance_record) + sizeof(pkcs1pad_inst_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    inst->free = pkcs1pad_free;
    auto *ictx = static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst));
    err = crypto_grab_akcipher(&ictx->spawn, akcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    {
        akcipher_algorithm *rsa_alg = crypto_alg_kind_container<akcipher_algorithm>(ictx->spawn.alg);
        err = -EINVAL;
        // Compares the algorithm name, not the driver name, so any implementation of "rsa" is
        // accepted, but another akcipher such as "pkcs1pad(rsa)" is not.
        if (strcmp(rsa_alg->base.name, "rsa"))
            goto fail;
        const char *hash_name = crypto_attr_alg_name(tb[2]);
        int n1, n2;
        if (IS_ERR(hash_name)) {
            err = (int)PTR_ERR(hash_name);
            // -ENOENT means the second argument is absent, which selects the form without a
            // prefix; any other error is a bad argument.
            if (err != -ENOENT)
                goto fail;
            n1 = snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->base.name);
            n2 = snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->base.driver_name);
        } else {
            err = -EINVAL;
            ictx->digest_info = rsa_lookup_asn1(hash_name);
            if (!ictx->digest_info)
                goto fail;
            // Both names repeat the template expression, the first with the generic name and the
            // second with the driver name of the child, so a later lookup of the same expression
            // can match this instance.
            n1 = snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", rsa_alg->base.name, hash_name);
            n2 = snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
                          rsa_alg->base.driver_name, hash_name);
        }
        err = -ENAMETOOLONG;
        // snprintf returns the length it wanted to write, so a result that reaches the limit means
        // the name was cut short.
        if (n1 >= (int)CRYPTO_MAX_ALG_NAME || n2 >= (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = rsa_alg->base.priority;
        inst->alg.base.ctxsize = sizeof(pkcs1pad_context);
        inst->alg.init = pkcs1pad_init_tfm;
        inst->alg.exit = pkcs1pad_exit_tfm;
        inst->alg.encrypt = pkcs1pad_encrypt;
        inst->alg.decrypt = pkcs1pad_decrypt;
        inst->alg.sign = pkcs1pad_sign;
        inst->alg.verify = pkcs1pad_verify;
        inst->alg.set_pub_key = pkcs1pad_set_pub_key;
        inst->alg.set_priv_key = pkcs1pad_set_priv_key;
        inst->alg.max_size = pkcs1pad_get_max_size;
        // Room for this file's request context plus that of the child, which lies behind
        // child_req.
        inst->alg.reqsize = sizeof(pkcs1pad_request_context) + rsa_alg->reqsize;
        // On success the registered instance must no longer be freed here, so the function returns
        // before the error label.
        err = akcipher_register_instance(tmpl, inst);
        if (!err)
            return 0;
    }
fail:
    pkcs1pad_free(inst);
    return err;
}

} // namespace

constinit crypto_template_record rsa_pkcs1pad_tmpl = {.create = pkcs1pad_create, .name = "pkcs1pad"};
