// The ahash kind: requests over scatterlists, the walk that hands them out
// piece by piece, the adapter that serves shash algorithms, and results at
// unaligned addresses.
#include <morvu/crypto/hash.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

// The hash walk. A piece stays mapped (page faults off) until its done.
static int hash_walk_next(hash_walk_cursor *walk)
{
    // The offset lies within a page, so a piece ends at the page end at the latest. With 4096-byte
    // pages, offset 4000 and 200 bytes left give 96 bytes here and the other 104 from the next
    // page.
    unsigned int offset = walk->offset;
    unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - offset);
    pagefault_disable();
    walk->data = static_cast<u8 *>(page_address(walk->pg)) + offset;
    // With alignmask 7 and offset 5 the first piece is 3 bytes, which brings the data to offset 8.
    // crypto_hash_walk_done then hands out the rest of the page without mapping it again.
    if (offset & walk->alignmask) {
        // Up to the next aligned offset first.
        unsigned int unaligned = walk->alignmask + 1 - (offset & walk->alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    // From here on entrylen counts what is left after the piece handed out, which is how
    // crypto_hash_walk_done knows whether this entry has more.
    walk->entrylen -= nbytes;
    return (int)nbytes;
}

static int hash_walk_new_entry(hash_walk_cursor *walk)
{
    sg_entry *sg = walk->sg;
    // An entry's offset may reach past its first page: 5000 with 4096-byte pages means the second
    // page, offset 904.
    walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
    walk->offset = sg->offset & ~(unsigned int)PAGE_MASK;
    walk->entrylen = sg->length;
    // The list may describe more bytes than the request hashes, so the entry is cut to what
    // remains. total then drops by the whole entry at once and holds the bytes still to come from
    // later entries.
    if (walk->entrylen > walk->total)
        walk->entrylen = walk->total;
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

// Returns the size of the first piece, with walk->data pointing at it, or 0 for an empty request.
// After 0 nothing is mapped and most of the cursor is unset, so crypto_hash_walk_done must not
// follow. A positive size must be followed by it, even when hashing the piece failed, or page
// faults stay off.
int crypto_hash_walk_first(ahash_op_request *req, hash_walk_cursor *walk)
{
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}

// Ends the current piece, with err as the result of hashing it, and returns the size of the next
// piece, 0 at the end of the data, or err unchanged.
int crypto_hash_walk_done(hash_walk_cursor *walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    // Back to the start of the page, so that a new offset can be added below.
    walk->data -= walk->offset;
    if (walk->entrylen && (walk->offset & alignmask) && !err) {
        // The rest of this page, from the aligned offset on.
        walk->offset = ALIGN(walk->offset, alignmask + 1);
        unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - walk->offset);
        // This is zero when the rounding lands on the page end: offset 4093 with alignmask 7
        // becomes 4096. The entry then goes on with its next page.
        if (nbytes) {
            walk->entrylen -= nbytes;
            walk->data += walk->offset;
            return (int)nbytes;
        }
    }
    pagefault_enable();
    // Rescheduling has to wait until page faults are on again. The error return also comes after
    // the enable, so a failed piece does not stay mapped.
    if (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        cond_resched();
    if (err)
        return err;
    // Bytes left in the entry mean that the piece stopped at a page end, so the next one starts at
    // offset 0 of the following page.
    if (walk->entrylen) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}

// The shash adapter's operations: the state lives in the request context.
int shash_ahash_update(ahash_op_request *req, shash_op_state *desc)
{
    hash_walk_cursor walk;
    int nbytes;
    // nbytes carries a size into the update and the update's result out of it. The walk takes that
    // result as err, so a failure ends the loop and is returned, and 0 remains after the last
    // piece.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, walk.data, (unsigned int)nbytes);
    return nbytes;
}

int shash_ahash_finup(ahash_op_request *req, shash_op_state *desc)
{
    hash_walk_cursor walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    // An empty request yields no piece to pass to finup, so the digest is closed with a plain
    // final.
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        // The last piece goes through finup, which also writes the result; earlier pieces only
        // update the state. The check must come before crypto_hash_walk_done, which moves the
        // cursor on.
        nbytes = crypto_hash_walk_last(&walk) ? crypto_shash_finup(desc, walk.data, (unsigned int)nbytes, req->result)
                                              : crypto_shash_update(desc, walk.data, (unsigned int)nbytes);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_ahash_digest(ahash_op_request *req, shash_op_state *desc)
{
    unsigned int nbytes = req->nbytes;
    sg_entry *sg = req->src;
    if (nbytes) {
        unsigned int offset = sg->offset & ~(unsigned int)PAGE_MASK;
        // With 4096-byte pages, offset 4000 and an entry of 200 bytes, up to 96 bytes take this
        // path. Longer data, or data spread over entries, goes through init and the walk. The
        // entry is read only when nbytes is not zero.
        if (nbytes <= min(sg->length, (unsigned int)PAGE_SIZE - offset)) {
            // One piece within one page: no walk.
            pagefault_disable();
            u8 *data = static_cast<u8 *>(page_address(sg_page(sg) + (sg->offset >> PAGE_SHIFT))) + offset;
            int err = crypto_shash_digest(desc, data, nbytes, req->result);
            pagefault_enable();
            return err;
        }
    }
    int err = crypto_shash_init(desc);
    return err ? err : shash_ahash_finup(req, desc);
}

namespace {

shash_transform *adapter_shash(ahash_transform *tfm) { return *static_cast<shash_transform **>(crypto_ahash_ctx(tfm)); }

// Binds the hash state in the request context to the inner shash transform. Init, import, finup
// and digest come through here; update, final and export use the state as it is and so need an
// earlier init or import on the same request.
shash_op_state *adapter_desc(ahash_op_request *req)
{
    auto *desc = static_cast<shash_op_state *>(ahash_request_ctx(req));
    desc->tfm = adapter_shash(crypto_ahash_reqtfm(req));
    return desc;
}

int shash_async_init(ahash_op_request *req) { return crypto_shash_init(adapter_desc(req)); }
int shash_async_update(ahash_op_request *req)
{
    return shash_ahash_update(req, static_cast<shash_op_state *>(ahash_request_ctx(req)));
}
int shash_async_final(ahash_op_request *req)
{
    return crypto_shash_final(static_cast<shash_op_state *>(ahash_request_ctx(req)), req->result);
}
int shash_async_finup(ahash_op_request *req) { return shash_ahash_finup(req, adapter_desc(req)); }
int shash_async_digest(ahash_op_request *req) { return shash_ahash_digest(req, adapter_desc(req)); }
int shash_async_export(ahash_op_request *req, void *out)
{
    return crypto_shash_export(static_cast<shash_op_state *>(ahash_request_ctx(req)), out);
}
int shash_async_import(ahash_op_request *req, const void *in) { return crypto_shash_import(adapter_desc(req), in); }

int shash_async_setkey(ahash_transform *tfm, const u8 *key, unsigned int keylen)
{
    shash_transform *shash = adapter_shash(tfm);
    int err = crypto_shash_setkey(shash, key, keylen);
    // The ahash transform mirrors the inner transform's need-key flag, whether or not the key was
    // accepted, because callers test the flag on the outer one.
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    crypto_tfm_set_flags(&tfm->base, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
    return err;
}

int ahash_nosetkey(ahash_transform *, const u8 *, unsigned int) { return -ENOSYS; }

void crypto_exit_shash_ops_async(crypto_transform *tfm) { crypto_free_shash(adapter_shash(__crypto_ahash_cast(tfm))); }

// Sets up an ahash transform over an shash algorithm: creates an inner shash transform, stores its
// pointer in the context and points the operations at the adapter functions.
int crypto_init_shash_ops_async(crypto_transform *tfm)
{
    crypto_alg *calg = tfm->alg;
    shash_algorithm *alg = crypto_alg_kind_container<shash_algorithm>(calg);
    ahash_transform *crt = __crypto_ahash_cast(tfm);
    // The reference is for the inner transform and is given back here only if creating that
    // transform fails.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void *mem = crypto_create_tfm_node(calg, &crypto_shash_kind, tfm->node);
    if (IS_ERR(mem)) {
        crypto_mod_put(calg);
        return (int)PTR_ERR(mem);
    }
    auto *shash = static_cast<shash_transform *>(mem);
    *static_cast<shash_transform **>(crypto_ahash_ctx(crt)) = shash;
    tfm->exit = crypto_exit_shash_ops_async;
    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    crt->export_state = shash_async_export;
    crt->import_state = shash_async_import;
    if (crypto_shash_alg_has_setkey(alg))
        crt->setkey = shash_async_setkey;
    crypto_tfm_set_flags(tfm, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
    // The request context has to hold the shash state header and the algorithm's own state behind
    // it, as adapter_desc uses it.
    crt->reqsize = sizeof(shash_op_state) + crypto_shash_descsize(shash);
    return 0;
}

ahash_algorithm *crypto_ahash_alg(ahash_transform *tfm)
{
    return crypto_alg_kind_container<ahash_algorithm>(tfm->base.alg);
}

// Marks the transform as unusable until a key is set. Algorithms without a setkey, recognised by
// the ahash_nosetkey placeholder, and those whose key is optional are left alone.
void ahash_set_needkey(ahash_transform *tfm)
{
    if (tfm->setkey != ahash_nosetkey && !(tfm->base.alg->flags & CRYPTO_ALG_OPTIONAL_KEY))
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
}

// The unaligned-result path keeps the caller's request fields and an
// aligned result buffer; records nest when a path runs inside another.
struct ahash_saved_request {
    crypto_completion_t complete;
    void *data;
    u8 *result;
    u32 flags;
    void *prev; // the request's private pointer before this record
    alignas(8) u8 ubuf[];
};

// Swaps the caller's result pointer, completion and data for private ones and hangs the saved
// values on req->priv. Each success must be matched by one ahash_restore_req; on -ENOMEM the
// request is unchanged.
int ahash_save_req(ahash_op_request *req, crypto_completion_t cplt)
{
    ahash_transform *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);
    gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
    // ubuf is already 8-aligned, so only alignment beyond that needs padding: alignmask 15 adds 8
    // bytes, alignmask 7 adds none.
    auto *priv =
        static_cast<ahash_saved_request *>(kmalloc(sizeof(ahash_saved_request) + ds + (alignmask & ~7ul), gfp));
    if (!priv)
        return -ENOMEM;
    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;
    priv->flags = req->base.flags;
    priv->prev = req->priv;
    req->result = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(priv->ubuf), (uintptr_t)alignmask + 1));
    req->base.complete = cplt;
    // The completion callbacks get the request back from this pointer.
    req->base.data = req;
    req->priv = priv;
    return 0;
}

void ahash_restore_req(ahash_op_request *req, int err)
{
    auto *priv = static_cast<ahash_saved_request *>(req->priv);
    // The digest has to be copied while req->result still points at the private buffer. With
    // nested records the target is the outer record's buffer, which its own restore copies on.
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    req->result = priv->result;
    ahash_request_set_callback(req, priv->flags, priv->complete, priv->data);
    req->priv = priv->prev;
    kfree_sensitive(priv);
}

// Tells the caller that a backlogged request started, with its own data.
void ahash_notify_einprogress(ahash_op_request *req)
{
    auto *priv = static_cast<ahash_saved_request *>(req->priv);
    crypto_request_base notice = req->base;
    notice.data = priv->data;
    notice.flags = 0;
    priv->complete(&notice, -EINPROGRESS);
}

void ahash_op_unaligned_done(crypto_request_base *base, int err)
{
    auto *req = static_cast<ahash_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        ahash_notify_einprogress(req);
        return;
    }
    // Restoring comes first because it puts the caller's completion back into req->base, where the
    // next line calls it.
    ahash_restore_req(req, err);
    req->base.complete(&req->base, err);
}

int ahash_op_unaligned(ahash_op_request *req, int (*op)(ahash_op_request *))
{
    int err = ahash_save_req(req, ahash_op_unaligned_done);
    if (err)
        return err;
    err = op(req);
    // The operation is still running or queued and needs the saved record, so restoring is left to
    // the completion callback.
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    ahash_restore_req(req, err);
    return err;
}

int crypto_ahash_op(ahash_op_request *req, int (*op)(ahash_op_request *))
{
    if (reinterpret_cast<uintptr_t>(req->result) & crypto_ahash_alignmask(crypto_ahash_reqtfm(req)))
        return ahash_op_unaligned(req, op);
    return op(req);
}

void ahash_def_finup_done2(crypto_request_base *base, int err)
{
    auto *req = static_cast<ahash_op_request *>(base->data);
    if (err == -EINPROGRESS)
        return;
    ahash_restore_req(req, err);
    req->base.complete(&req->base, err);
}

// Second half of the default finup: runs final if the update succeeded, and drops the saved record
// unless final goes on asynchronously. The completion is switched first so that an asynchronous
// final does not come back to the update's callback.
int ahash_def_finup_finish1(ahash_op_request *req, int err)
{
    if (!err) {
        req->base.complete = ahash_def_finup_done2;
        err = crypto_ahash_reqtfm(req)->final(req);
        if (err == -EINPROGRESS || err == -EBUSY)
            return err;
    }
    ahash_restore_req(req, err);
    return err;
}

void ahash_def_finup_done1(crypto_request_base *base, int err)
{
    auto *req = static_cast<ahash_op_request *>(base->data);
    if (err == -EINPROGRESS) {
        ahash_notify_einprogress(req);
        return;
    }
    void *mine = req->priv;
    // This runs from a completion callback, where final must not sleep. The caller's own flags
    // come back with ahash_restore_req.
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = ahash_def_finup_finish1(req, err);
    if (req->priv == mine) // final is still running
        return;
    req->base.complete(&req->base, err);
}

// Update then final, for algorithms without a finup.
int ahash_def_finup(ahash_op_request *req)
{
    int err = ahash_save_req(req, ahash_def_finup_done1);
    if (err)
        return err;
    err = crypto_ahash_reqtfm(req)->update(req);
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    return ahash_def_finup_finish1(req, err);
}

void crypto_ahash_exit_tfm(crypto_transform *tfm)
{
    ahash_transform *hash = __crypto_ahash_cast(tfm);
    crypto_ahash_alg(hash)->exit_tfm(hash);
}

int crypto_ahash_init_tfm(crypto_transform *tfm)
{
    ahash_transform *hash = __crypto_ahash_cast(tfm);
    // Set before the branch so that both kinds start out refusing keys; a setkey is installed over
    // it only if the algorithm has one.
    hash->setkey = ahash_nosetkey;
    if (tfm->alg->kind != &crypto_ahash_kind)
        return crypto_init_shash_ops_async(tfm);

    ahash_algorithm *alg = crypto_ahash_alg(hash);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ? alg->finup : ahash_def_finup;
    hash->digest = alg->digest;
    hash->export_state = alg->export_state;
    hash->import_state = alg->import_state;
    if (alg->setkey) {
        hash->setkey = alg->setkey;
        ahash_set_needkey(hash);
    }
    if (alg->exit_tfm)
        tfm->exit = crypto_ahash_exit_tfm;
    return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

// An adapted shash algorithm needs room for just the pointer to the inner transform, since its own
// context belongs to that transform.
unsigned int crypto_ahash_extsize(crypto_alg *alg)
{
    if (alg->kind != &crypto_ahash_kind)
        return sizeof(shash_transform *);
    return crypto_alg_extsize(alg);
}

void crypto_ahash_free_instance(crypto_instance_record *inst)
{
    ahash_instance_record *ahash = container_of(inst, ahash_instance_record, s.base);
    ahash->free(ahash);
}

void crypto_ahash_show(seq_file *m, crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", alg->flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

struct crypto_report_hash {
    char type[64];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(crypto_report_hash) == 72);

int crypto_ahash_report(skbuff *skb, crypto_alg *alg)
{
    crypto_report_hash rhash;
    // Clears the bytes behind the short type name too, because the whole struct is copied into the
    // message.
    memset(&rhash, 0, sizeof(rhash));
    (void)strscpy(rhash.type, "ahash", sizeof(rhash.type));
    rhash.blocksize = alg->blocksize;
    rhash.digestsize = __crypto_hash_alg_common(alg)->digestsize;
    return nla_put(skb, 3, sizeof(rhash), &rhash);
}

} // namespace

// maskset is the hash mask rather than the full type mask, so a lookup can also yield an shash
// algorithm; extsize and init_tfm handle that case.
constinit const crypto_alg_kind_record crypto_ahash_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init = nullptr,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .free = crypto_ahash_free_instance,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_HASH_MASK,
    .tfmsize = offsetof(ahash_transform, base),
};

static int ahash_setkey_unaligned(ahash_transform *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    // Rounding up skips at most alignmask bytes, so this much extra always leaves room for the
    // key. The allocation may sleep.
    auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(buffer), (uintptr_t)alignmask + 1));
    memcpy(aligned, key, keylen);
    int ret = tfm->setkey(tfm, aligned, keylen);
    kfree_sensitive(buffer);
    return ret;
}

int crypto_ahash_setkey(ahash_transform *tfm, const u8 *key, unsigned int keylen)
{
    int err;
    if (reinterpret_cast<uintptr_t>(key) & crypto_ahash_alignmask(tfm))
        err = ahash_setkey_unaligned(tfm, key, keylen);
    else
        err = tfm->setkey(tfm, key, keylen);
    if (err) {
        // After a failed setkey the old key can no longer be relied on, so a keyed transform goes
        // back to needing one and crypto_ahash_digest returns -ENOKEY.
        ahash_set_needkey(tfm);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_ahash_digest(ahash_op_request *req)
{
    ahash_transform *tfm = crypto_ahash_reqtfm(req);
    if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_ahash_op(req, tfm->digest);
}

int crypto_ahash_finup(ahash_op_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }

int crypto_ahash_final(ahash_op_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }

ahash_transform *crypto_alloc_ahash(const char *name, u32 type, u32 mask)
{
    return static_cast<ahash_transform *>(crypto_alloc_tfm_node(name, &crypto_ahash_kind, type, mask, -1));
}

int crypto_has_ahash(const char *name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_ahash_kind, type, mask);
}

int crypto_grab_ahash(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_ahash_kind;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

bool crypto_hash_alg_has_setkey(hash_alg_common *halg)
{
    crypto_alg *alg = &halg->base;
    if (alg->kind == &crypto_shash_kind)
        return crypto_shash_alg_has_setkey(crypto_alg_kind_container<shash_algorithm>(alg));
    if (alg->kind == &crypto_ahash_kind)
        return crypto_alg_kind_container<ahash_algorithm>(alg)->setkey != nullptr;
    return false;
}

// Checks the limits and stamps the kind and type into the algorithm. A zero statesize is refused,
// so an algorithm has to state the size of its exported state.
static int ahash_prepare_alg(ahash_algorithm *alg)
{
    if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->statesize > HASH_MAX_STATESIZE || !alg->statesize)
        return -EINVAL;
    alg->base.kind = &crypto_ahash_kind;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

int crypto_register_ahash(ahash_algorithm *alg)
{
    int err = ahash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_ahash(ahash_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_ahashes(ahash_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_ahash(&algs[i]);
        if (ret) {
            // ret belongs to entry i, which was not registered, so the rollback starts at the one
            // before it and leaves nothing from this call registered.
            while (--i >= 0)
                crypto_unregister_ahash(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_ahashes(ahash_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(crypto_template_record *tmpl, ahash_instance_record *inst)
{
    // crypto_ahash_free_instance calls this pointer without a check, so an instance without it is
    // refused here.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = ahash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
