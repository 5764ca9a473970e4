// The AEAD kind: registration, transforms, keys and tag sizes, and the
// IV-generator helpers.
#include "internal.h"
#include <morvu/crypto/aead.h>
#include <morvu/crypto/rng.h>
#include <morvu/crypto/null.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>

// Registers AEAD algorithms and template instances with the crypto core and checks each request
// before handing it to the algorithm's own callbacks. Registration stamps an algorithm with the
// shared kind record, whose hooks then set up a transform, describe the algorithm and free an
// instance. A transform starts out marked as needing a key, and encryption and decryption refuse
// it until a setkey succeeds. The IV-generator helpers wrap a child AEAD: the instance holds a
// spawn for it, the transform's context holds the child itself, and keys and tag sizes are
// forwarded to that child.
static int aead_setkey_unaligned(aead_transform *tfm, const u8 *key, unsigned int keylen)
{
    unsigned int alignmask = crypto_aead_alignmask(tfm);
    // The extra alignmask bytes leave room to round the start up: with a mask of 15 and a 16-byte
    // key, 31 bytes are taken, at most 15 are skipped, and 16 still fit. GFP_ATOMIC keeps the
    // allocation from sleeping.
    auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(buffer), (uintptr_t)alignmask + 1));
    memcpy(aligned, key, keylen);
    int ret = crypto_aead_alg(tfm)->setkey(tfm, aligned, keylen);
    // The key copy is wiped before the buffer goes back to the allocator; memzero_explicit is used
    // because the compiler may drop a plain memset of memory about to be freed.
    memzero_explicit(aligned, keylen);
    kfree(buffer);
    return ret;
}

int crypto_aead_setkey(aead_transform *tfm, const u8 *key, unsigned int keylen)
{
    int err;
    // The algorithm checks the length.
    if (reinterpret_cast<uintptr_t>(key) & crypto_aead_alignmask(tfm))
        err = aead_setkey_unaligned(tfm, key, keylen);
    else
        err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
    // A failed setkey marks the transform keyless even if an earlier key had worked, so later
    // requests get -ENOKEY rather than running on a half-replaced key.
    if (err) {
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_aead_setauthsize(aead_transform *tfm, unsigned int authsize)
{
    aead_algorithm *alg = crypto_aead_alg(tfm);
    // Zero is accepted only for an algorithm whose maxauthsize is itself zero; otherwise the range
    // is 1 to maxauthsize.
    if ((!authsize && alg->maxauthsize) || authsize > alg->maxauthsize)
        return -EINVAL;
    if (alg->setauthsize) {
        int err = alg->setauthsize(tfm, authsize);
        if (err)
            return err;
    }
    // Recorded only after the algorithm has agreed, so a refused size leaves the old one in force
    // for the length check in decrypt.
    tfm->authsize = authsize;
    return 0;
}

int crypto_aead_encrypt(aead_op_request *req)
{
    aead_transform *tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_aead_alg(tfm)->encrypt(req);
}

int crypto_aead_decrypt(aead_op_request *req)
{
    aead_transform *tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    // On decryption cryptlen counts the tag as well as the ciphertext: with a 16-byte tag, 16
    // means an empty message and 15 is refused.
    if (req->cryptlen < crypto_aead_authsize(tfm)) // shorter than its tag
        return -EINVAL;
    return crypto_aead_alg(tfm)->decrypt(req);
}

static void crypto_aead_exit_tfm(crypto_transform *tfm)
{
    aead_transform *aead = __crypto_aead_cast(tfm);
    crypto_aead_alg(aead)->exit(aead);
}

static int crypto_aead_init_tfm(crypto_transform *tfm)
{
    aead_transform *aead = __crypto_aead_cast(tfm);
    aead_algorithm *alg = crypto_aead_alg(aead);
    crypto_tfm_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    // The tag is at its full length until crypto_aead_setauthsize picks a shorter one.
    aead->authsize = alg->maxauthsize;
    // The hook is installed only when the algorithm has an exit, because crypto_aead_exit_tfm
    // calls it without a null check.
    if (alg->exit)
        tfm->exit = crypto_aead_exit_tfm;
    return alg->init ? alg->init(aead) : 0;
}

static void crypto_aead_free_instance(crypto_instance_record *inst)
{
    aead_instance_record *aead = container_of(inst, aead_instance_record, s.base);
    // Called without a check: aead_register_instance turns away an instance that has no free
    // callback.
    aead->free(aead);
}

static void crypto_aead_show(seq_file *m, crypto_alg *alg)
{
    aead_algorithm *aead = crypto_alg_kind_container<aead_algorithm>(alg);
    seq_printf(m, "type         : aead\n");
    seq_printf(m, "async        : %s\n", alg->flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : <none>\n");
}

struct crypto_report_aead {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
// The record is sent as raw bytes, so its layout must hold no padding: 64 + 64 + 3 * 4 = 140.
static_assert(sizeof(crypto_report_aead) == 140);

static int crypto_aead_report(skbuff *skb, crypto_alg *alg)
{
    aead_algorithm *aead = crypto_alg_kind_container<aead_algorithm>(alg);
    crypto_report_aead raead;
    // Clears the whole record first, so the bytes behind the two short strings go out as zeros and
    // not as leftover stack contents.
    memset(&raead, 0, sizeof(raead));
    (void)strscpy(raead.type, "aead", sizeof(raead.type));
    (void)strscpy(raead.geniv, "<none>", sizeof(raead.geniv));
    raead.blocksize = alg->blocksize;
    raead.maxauthsize = aead->maxauthsize;
    raead.ivsize = aead->ivsize;
    return nla_put(skb, 5, sizeof(raead), &raead);
}

constinit const crypto_alg_kind_record crypto_aead_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_aead_init_tfm,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
    .free = crypto_aead_free_instance,
    .type = CRYPTO_ALG_TYPE_AEAD,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(aead_transform, base),
};

aead_transform *crypto_alloc_aead(const char *name, u32 type, u32 mask)
{
    return static_cast<aead_transform *>(crypto_alloc_tfm_node(name, &crypto_aead_kind, type, mask, -1));
}

int crypto_grab_aead(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type, u32 mask)
{
    // The kind goes into the spawn before the grab, so it is already in place when the core works
    // on the spawn.
    spawn->frontend = &crypto_aead_kind;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

static int aead_prepare_alg(aead_algorithm *alg)
{
    // With 4096-byte pages the limit for each of the three sizes is 512 bytes.
    if (max(alg->maxauthsize, max(alg->ivsize, alg->chunksize)) > PAGE_SIZE / 8)
        return -EINVAL;
    if (!alg->chunksize)
        alg->chunksize = alg->base.blocksize;
    alg->base.kind = &crypto_aead_kind;
    // Only the type bits are replaced; other flags the algorithm set, such as the async one,
    // survive.
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AEAD;
    return 0;
}

int crypto_register_aead(aead_algorithm *alg)
{
    int err = aead_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(aead_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_aeads(aead_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_aead(&algs[i]);
        if (ret) {
            // The entry that failed was not registered, so the decrement comes first: a failure at
            // index 2 unregisters 1, then 0. The call thus registers the whole array or leaves
            // none of it registered.
            while (--i >= 0)
                crypto_unregister_aead(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_aeads(aead_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_aead(&algs[i]);
}

int aead_register_instance(crypto_template_record *tmpl, aead_instance_record *inst)
{
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = aead_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

// The IV generators' instances.
namespace {

aead_geniv_ctx *geniv_ctx(aead_transform *tfm) { return static_cast<aead_geniv_ctx *>(crypto_aead_ctx(tfm)); }

int aead_geniv_setkey(aead_transform *tfm, const u8 *key, unsigned int keylen)
{
    // Going through crypto_aead_setkey, not the child's callback, keeps the child's own need-key
    // flag and key alignment handled. The outer transform's flag is settled by the outer call from
    // this return value.
    return crypto_aead_setkey(geniv_ctx(tfm)->child, key, keylen);
}

int aead_geniv_setauthsize(aead_transform *tfm, unsigned int authsize)
{
    return crypto_aead_setauthsize(geniv_ctx(tfm)->child, authsize);
}

void aead_geniv_free(aead_instance_record *inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(aead_instance_ctx(inst)));
    kfree(inst);
}

} // namespace

// Returns a partly filled instance or an error pointer, never null. The encrypt, decrypt, init and
// exit callbacks are still null on return.
aead_instance_record *aead_geniv_alloc(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return ERR_PTR<aead_instance_record>(err);
    // One zeroed block holds the instance and, right behind it, the child's spawn, so a single
    // kfree releases both.
    auto *inst = static_cast<aead_instance_record *>(
        kzalloc(sizeof(aead_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return ERR_PTR<aead_instance_record>(-ENOMEM);
    auto *spawn = static_cast<crypto_spawn_record *>(aead_instance_ctx(inst));

    err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto fail;
    {
        // The inner scope lets the earlier goto reach the label without jumping over this
        // initialisation, which C++ forbids.
        aead_algorithm *alg = crypto_alg_kind_container<aead_algorithm>(spawn->alg);
        err = -EINVAL;
        if (alg->ivsize < sizeof(u64))
            goto fail;
        err = -ENAMETOOLONG;
        // snprintf returns the length the full string needs, so a result equal to the buffer size
        // already means the name was cut. A template "x" over "gcm(aes)" gives "x(gcm(aes))".
        if (snprintf(inst->alg.base.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.name) >=
            (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        if (snprintf(inst->alg.base.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.driver_name) >=
            (int)CRYPTO_MAX_ALG_NAME)
            goto fail;
        inst->alg.base.priority = alg->base.priority;
        inst->alg.base.blocksize = alg->base.blocksize;
        inst->alg.base.alignmask = alg->base.alignmask;
        // The salt of IV-size bytes follows the two pointers.
        inst->alg.base.ctxsize = sizeof(aead_geniv_ctx) + alg->ivsize;
        inst->alg.setkey = aead_geniv_setkey;
        inst->alg.setauthsize = aead_geniv_setauthsize;
        inst->alg.ivsize = alg->ivsize;
        inst->alg.maxauthsize = alg->maxauthsize;
        inst->free = aead_geniv_free;
        return inst;
    }
fail:
    // Called directly because inst->free is not set until every check has passed.
    aead_geniv_free(inst);
    return ERR_PTR<aead_instance_record>(err);
}

int aead_init_geniv(aead_transform *tfm)
{
    aead_geniv_ctx *ctx = geniv_ctx(tfm);
    int err = crypto_get_default_rng();
    if (err)
        return err;
    err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(tfm));
    // The generator is released before the result is looked at, so both outcomes drop the
    // reference.
    crypto_put_default_rng();
    if (err)
        return err;

    ctx->sknull = crypto_get_default_null_skcipher();
    if (IS_ERR(ctx->sknull))
        return (int)PTR_ERR(ctx->sknull);

    void *child = crypto_spawn_tfm2(static_cast<crypto_spawn_record *>(aead_instance_ctx(aead_alg_instance(tfm))));
    if (IS_ERR(child)) {
        // Undoes the step above, since a failed init must not leave the null cipher's reference
        // held. aead_exit_geniv releases the same two things after a successful init.
        crypto_put_default_null_skcipher();
        return (int)PTR_ERR(child);
    }
    ctx->child = static_cast<aead_transform *>(child);
    // The child's request sits in this request's context.
    crypto_aead_set_reqsize(tfm, crypto_aead_reqsize(ctx->child) + sizeof(aead_op_request));
    return 0;
}

void aead_exit_geniv(aead_transform *tfm)
{
    aead_geniv_ctx *ctx = geniv_ctx(tfm);
    crypto_free_aead(ctx->child);
    crypto_put_default_null_skcipher();
}

// The IPsec forms (rfc4106, rfc4309) hand the child the associated data
// without the 8-byte IV at its end: ad holds a copy of the rest, which heads
// each list in front of the text. Fills subreq for the child.
void aead_rfc_child_request(aead_op_request *req, aead_op_request *subreq, aead_transform *child, sg_entry src[3],
                            sg_entry dst[3], u8 *ad, u8 *iv)
{
    // The subtraction is unsigned, so assoclen must be at least 8. An assoclen of 20 gives 12
    // bytes for the child, and 16 gives 8.
    const unsigned int adlen = req->assoclen - 8;
    // The 8 or 12 bytes of associated data mostly open the caller's first
    // entry inside one page: copied from it in line, not through the walk.
    const sg_entry *first = req->src;
    // With 4096-byte pages, 8 bytes at offset 4088 end exactly at the page's end and pass, while
    // 12 bytes there would reach 4100 and take the scatterwalk path.
    if ((adlen == 8 || adlen == 12) && first->length >= adlen &&
        (first->offset & ~(unsigned int)PAGE_MASK) + adlen <= PAGE_SIZE) {
        const u8 *from = static_cast<const u8 *>(sg_virt(first));
        // Or-ing the two addresses tests both at once: a low bit set in either one rules out the
        // word copies.
        if (!((reinterpret_cast<uintptr_t>(from) | reinterpret_cast<uintptr_t>(ad)) & 3)) {
            auto *to = reinterpret_cast<u32_alias *>(ad);
            const auto *w = reinterpret_cast<const u32_alias *>(from);
            to[0] = w[0];
            to[1] = w[1];
            if (adlen == 12)
                to[2] = w[2];
        } else {
            __builtin_memcpy(ad, from, 8);
            if (adlen == 12)
                __builtin_memcpy(ad + 8, from + 8, 4);
        }
    } else {
        scatterwalk_map_and_copy(ad, req->src, 0, adlen, SCATTERWALK_FROM_SG);
    }
    // The associated data, then the rest of the caller's list: split by the
    // fast-forward into the two entries after it, or linked from the second.
    // Entries the list never reaches are left as they are.
    auto join = [&](sg_entry *t, sg_entry *from) {
        t[0] = sg_entry{};
        sg_set_buf(t, ad, adlen);
        // Skips the full assoclen, IV included, so the list resumes at the text. If the skip ends
        // inside an entry, the remainder is described from t[1] on; if it ends on a boundary, the
        // caller's own entry comes back and t[1] becomes the link to it. Null means nothing
        // follows, so t[0] ends the list.
        sg_entry *sg = scatterwalk_ffwd(t + 1, from, req->assoclen);
        if (!sg) {
            sg_mark_end(t);
        } else if (sg != t + 1) {
            t[1] = sg_entry{};
            sg_chain(t, 2, sg);
        }
    };
    join(src, req->src);
    // For an in-place request dst stays unfilled, and src is passed as both lists below, so the
    // child also sees an in-place request. Otherwise both lists start with the same ad buffer.
    if (req->src != req->dst)
        join(dst, req->dst);
    aead_request_set_tfm(subreq, child);
    // The child completes straight into the caller's callback with the caller's data. As the lists
    // point into ad and the caller's entries, ad, src, dst and iv must stay valid until the child
    // has finished.
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(subreq, src, req->src == req->dst ? src : dst, req->cryptlen, iv);
    aead_request_set_ad(subreq, adlen);
}
