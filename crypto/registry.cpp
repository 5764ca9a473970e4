// The algorithm list, lookup by name and priority, larvals, module requests
// and transforms of every kind.
#include "internal.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/module.h>
#include <morvu/bug.h>

// Turns a name with type and mask bits into a referenced algorithm, and that into a transform. A
// lookup searches the list under the semaphore, requests modules on a miss, then lists a larval,
// notifies the chain and waits for the adult. A transform keeps the lookup's reference until
// crypto_destroy_tfm returns it. -EAGAIN makes the allocation loops start again from the lookup;
// other errors end them.
constinit list_head crypto_alg_list = LIST_HEAD_INIT(crypto_alg_list);
// Released before waiting on a larval, since crypto_larval_kill needs it for writing before it
// wakes the waiters.
constinit rw_sem crypto_alg_sem = RW_SEM_INITIALIZER(crypto_alg_sem);
constinit BLOCKING_NOTIFIER_HEAD(crypto_chain);

// A lookup waits this long for a probe or a test.
constexpr unsigned long crypto_larval_timeout = 60 * HZ;

// Pins the module before the record and returns null if the module cannot be pinned. The plain
// increment needs a record that is still alive, so hold the semaphore or a reference.
crypto_alg *crypto_mod_get(crypto_alg *alg)
{
    if (!try_module_get(alg->owner))
        return nullptr;
    crypto_alg_ref_get(alg);
    return alg;
}

void crypto_mod_put(crypto_alg *alg)
{
    // Read first, because the put may destroy the record; the module goes last so that it outlives
    // the destroy call.
    module *owner = alg->owner;
    crypto_alg_ref_put(alg);
    module_put(owner);
}

void crypto_alg_ref_get(crypto_alg *alg) { refcount_inc(&alg->refcnt); }

void crypto_alg_ref_put(crypto_alg *alg)
{
    if (refcount_dec_and_test(&alg->refcnt) && alg->destroy)
        alg->destroy(alg);
}

// Call with crypto_alg_sem held; the result carries a reference. Only flag bits set in mask are
// compared, and they must equal those in type.
crypto_alg *crypto_alg_list_search(const char *name, u32 type, u32 mask)
{
    crypto_alg *found = nullptr;
    // Below the -1 of a larval, so a larval can match by name, yet an algorithm of priority 0
    // found later still replaces it.
    int best = -2;
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, list) {
        if (crypto_is_moribund(q) || ((q->flags ^ type) & mask))
            continue;
        // A request larval answers only the very lookup that made it.
        if (crypto_is_larval(q) && !crypto_is_test_larval(crypto_larval_of(q)) &&
            crypto_larval_of(q)->mask != mask)
            continue;
        // A driver name match wins at any priority and ends the walk. A plain name match must beat
        // the best so far, so on a tie the record nearer the head stays.
        bool exact = !strcmp(q->driver_name, name);
        bool fuzzy = !strcmp(q->name, name);
        if (!exact && !(fuzzy && q->priority > best))
            continue;
        // A failed get leaves best and found untouched, so a lower priority algorithm can still be
        // chosen.
        if (!crypto_mod_get(q))
            continue;
        best = q->priority;
        if (found)
            crypto_mod_put(found);
        found = q;
        if (exact)
            break;
    }
    return found;
}

// Tested algorithms first; an untested one found otherwise failed its test.
static crypto_alg *crypto_alg_lookup_tested(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg;
    down_read(&crypto_alg_sem);
    // A lookup that mentions the tested bit itself gets one plain search. Otherwise a larval from
    // the second search is passed on, so that the caller can wait for it.
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        alg = crypto_alg_list_search(name, type | CRYPTO_ALG_TESTED, mask | CRYPTO_ALG_TESTED);
        if (!alg) {
            alg = crypto_alg_list_search(name, type, mask);
            if (alg && !crypto_is_larval(alg)) {
                crypto_mod_put(alg);
                alg = ERR_PTR<crypto_alg>(-ELIBBAD);
            }
        }
    } else {
        alg = crypto_alg_list_search(name, type, mask);
    }
    up_read(&crypto_alg_sem);
    return alg;
}

// The reference count is left at zero and the adult null; the caller sets the count before listing
// the record.
crypto_larval_record *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = static_cast<crypto_larval_record *>(kzalloc(sizeof(crypto_larval_record), GFP_KERNEL));
    if (!larval)
        return ERR_PTR<crypto_larval_record>(-ENOMEM);
    larval->mask = mask;
    larval->alg.flags = type | CRYPTO_ALG_LARVAL;
    larval->alg.priority = -1;
    larval->alg.destroy = crypto_larval_destroy_op;
    strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}

void crypto_larval_destroy_op(crypto_alg *alg)
{
    BUG_ON(!crypto_is_larval(alg));
    crypto_larval_record *larval = crypto_larval_of(alg);
    // The adult may be null, an error pointer or a referenced algorithm, and only the last has
    // something to drop.
    if (!IS_ERR_OR_NULL(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

// Unlinks first so that no new search finds the larval, then wakes every waiter. The final put
// drops the list's reference; waiters hold their own.
void crypto_larval_kill(crypto_alg *alg)
{
    crypto_larval_record *larval = crypto_larval_of(alg);
    down_write(&crypto_alg_sem);
    list_del(&alg->list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->completion);
    crypto_alg_ref_put(alg);
}

// Consumes the caller's reference on the larval and returns a referenced adult or an error
// pointer, never null. May sleep.
crypto_alg *crypto_larval_wait_adult(crypto_alg *alg)
{
    crypto_larval_record *larval = crypto_larval_of(alg);
    // Negative after a fatal signal, zero on timeout, otherwise the jiffies left. An error stored
    // as the adult is passed on unchanged.
    long left = wait_for_completion_killable_timeout(&larval->completion, crypto_larval_timeout);
    crypto_alg *adult = larval->adult;
    if (left < 0)
        adult = ERR_PTR<crypto_alg>(-EINTR);
    else if (!left)
        adult = ERR_PTR<crypto_alg>(-ETIMEDOUT);
    else if (!adult)
        adult = ERR_PTR<crypto_alg>(-ENOENT);
    else if (IS_ERR(adult))
        ;
    else if (crypto_is_test_larval(larval) && !(adult->flags & CRYPTO_ALG_TESTED))
        adult = ERR_PTR<crypto_alg>(-EAGAIN);
    else if (!crypto_mod_get(adult))
        adult = ERR_PTR<crypto_alg>(-EAGAIN);
    // Dropped only after the adult has its own reference, since the last put destroys the larval
    // and releases the adult it holds.
    crypto_mod_put(alg);
    return adult;
}

int crypto_probing_notify(unsigned long event, void *data)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, event, data);
    // NOTIFY_DONE means no listener took the event, so the manager module is requested and the
    // chain called once more.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, event, data);
    }
    return ok;
}

// Used when an init returns -EAGAIN, before the allocation loop looks the name up again. Searches
// read the flags under the same semaphore.
void crypto_shoot_alg(crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}

// Nothing listed: a request larval goes on the list for the crypto manager
// to answer, unless another lookup was quicker.
static crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    crypto_larval_record *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return ERR_CAST<crypto_alg>(larval);
    // Set before the larval is listed, because searches may take references as soon as it is
    // visible.
    refcount_set(&larval->alg.refcnt, 2);

    down_write(&crypto_alg_sem);
    // Searched again under the write lock: another lookup may have listed a match since the read
    // lock was dropped.
    crypto_alg *alg = crypto_alg_list_search(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        // A plain free is enough, as this larval was never listed and has no adult.
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait_adult(alg);
    }
    return alg;
}

// Returns a referenced algorithm or an error pointer, never null, so callers need only IS_ERR. May
// load modules and sleep.
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // Internal algorithms answer only lookups that ask for them.
    if (!((type | mask) & CRYPTO_ALG_INTERNAL))
        mask |= CRYPTO_ALG_INTERNAL;
    if (!name)
        return ERR_PTR<crypto_alg>(-ENOENT);
    // Cleared so that the caller's bits cannot filter on these states; larvals must be able to
    // match.
    type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

    crypto_alg *alg = crypto_alg_lookup_tested(name, type, mask);
    if (!alg && !(mask & CRYPTO_NOLOAD)) {
        request_module("crypto-%s", name);
        // The "-all" request is skipped only when mask has the fallback bit and type lacks it,
        // that is, when the caller wants an algorithm needing no fallback. With mask 0, "aes"
        // requests crypto-aes and then crypto-aes-all.
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup_tested(name, type, mask);
    }
    if (alg) {
        if (!IS_ERR(alg) && crypto_is_larval(alg))
            alg = crypto_larval_wait_adult(alg);
        return alg;
    }

    crypto_alg *larval = crypto_larval_add(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;
    // Ours: the list holds one reference, this lookup the other.
    if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait_adult(larval);
    } else {
        crypto_mod_put(larval);
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    }
    // The lookup's reference is gone on both paths, so the list's reference is what keeps the
    // larval valid up to this call. Other waiters wake here too, and get -ENOENT if no adult was
    // set.
    crypto_larval_kill(larval);
    return alg;
}

crypto_alg *crypto_find_alg(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask)
{
    // The kind first strips the caller's bits outside maskclear, then adds its own, so its type
    // bits are set whatever the caller passed.
    if (kind) {
        type &= kind->maskclear;
        type |= kind->type;
        mask &= kind->maskclear;
        mask |= kind->maskset;
    }
    return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    // Dropped at once: a result of 1 does not keep the algorithm available for later.
    crypto_mod_put(alg);
    return 1;
}

// The extra bytes leave room to align the context beyond 8 bytes: alignmask 7 adds 0, 15 adds 8,
// 63 adds 56.
unsigned int crypto_alg_extsize(crypto_alg *alg) { return alg->ctxsize + (alg->alignmask & ~7u); }

// On success the transform takes over the caller's reference on alg; on error the caller still has
// to drop it.
crypto_transform *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask)
{
    const crypto_alg_kind_record *kind = alg->kind;
    // The typed kinds come through crypto_create_tfm_node: none of their
    // records sizes a context for this path.
    if (kind && !kind->ctxsize)
        return ERR_PTR<crypto_transform>(-EINVAL);
    u32 k = alg->flags & CRYPTO_ALG_TYPE_MASK;
    BUG_ON(!kind && k != CRYPTO_ALG_TYPE_CIPHER && k != CRYPTO_ALG_TYPE_COMPRESS);

    unsigned int ctxsize = (alg->alignmask & ~7u) + (kind ? kind->ctxsize(alg, type, mask) : alg->ctxsize);
    auto *tfm = static_cast<crypto_transform *>(kzalloc(sizeof(crypto_transform) + ctxsize, GFP_KERNEL));
    if (!tfm)
        return ERR_PTR<crypto_transform>(-ENOMEM);
    tfm->alg = alg;
    tfm->node = -1;

    int err = 0;
    if (kind && kind->init)
        err = kind->init(tfm, type, mask);
    // If the kind's init installed an exit hook, the algorithm's own init is skipped;
    // crypto_destroy_tfm makes the same test before calling the algorithm's exit.
    if (!err && !tfm->exit && alg->init) {
        err = alg->init(tfm);
        if (err)
            crypto_exit_ops(tfm);
    }
    if (err) {
        if (err == -EAGAIN)
            crypto_shoot_alg(alg);
        kfree(tfm);
        return ERR_PTR<crypto_transform>(err);
    }
    return tfm;
}

crypto_transform *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
    for (;;) {
        int err;
        crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            crypto_transform *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            // A failed allocation leaves the lookup's reference here, and it must go before each
            // retry.
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR<crypto_transform>(err);
        // Retries have no count limit; a fatal signal ends them.
        if (fatal_signal_pending(get_current()))
            return ERR_PTR<crypto_transform>(-EINTR);
    }
}

// One block holds the kind's own part, then the crypto_transform, then the context. With a tfmsize
// of 32 the transform sits at byte 32, while the caller gets the start of the block. Reference
// rules are those of __crypto_alloc_tfm.
void *crypto_create_tfm_node(crypto_alg *alg, const crypto_alg_kind_record *kind, int node)
{
    size_t total = kind->tfmsize + sizeof(crypto_transform) + kind->extsize(alg);
    auto *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto *tfm = reinterpret_cast<crypto_transform *>(mem + kind->tfmsize);
    tfm->alg = alg;
    tfm->node = node;

    int err = kind->init_tfm(tfm);
    if (!err && !tfm->exit && alg->init) {
        err = alg->init(tfm);
        if (err)
            crypto_exit_ops(tfm);
    }
    if (err) {
        if (err == -EAGAIN)
            crypto_shoot_alg(alg);
        // Frees the start of the block, as tfm points inside it.
        kfree(mem);
        return ERR_PTR(err);
    }
    return mem;
}

void *crypto_alloc_tfm_node(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask, int node)
{
    for (;;) {
        int err;
        crypto_alg *alg = crypto_find_alg(name, kind, type, mask);
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            void *mem = crypto_create_tfm_node(alg, kind, node);
            if (!IS_ERR(mem))
                return mem;
            crypto_mod_put(alg);
            err = (int)PTR_ERR(mem);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (fatal_signal_pending(get_current()))
            return ERR_PTR(-EINTR);
    }
}

// mem is the start of the allocation and tfm the transform within it. Null and error pointers are
// ignored, so a failed allocation may be passed in.
void crypto_destroy_tfm(void *mem, crypto_transform *tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    crypto_alg *alg = tfm->alg;
    if (!tfm->exit && alg->exit)
        alg->exit(tfm);
    // The exit hooks run while the context and the module are still held; the module reference
    // goes only after them.
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kfree_sensitive(mem); // keys and state go with it
}

static int cipher_setkey_unaligned(crypto_transform *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    // The slack of alignmask bytes guarantees room after rounding up: with alignmask 15, a buffer
    // ending in 0x8 moves on 8 bytes. The allocation is atomic, so it does not sleep.
    auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(buffer), alignmask + 1));
    memcpy(aligned, key, keylen);
    int ret = tfm->alg->ops.cipher.setkey(tfm, aligned, keylen);
    memzero_explicit(aligned, keylen);
    kfree(buffer);
    return ret;
}

// Both key size limits are inclusive. An aligned key goes to the algorithm directly, any other
// through a temporary copy.
int crypto_cipher_setkey(crypto_transform *tfm, const u8 *key, unsigned int keylen)
{
    const crypto_cipher_ops *cia = &tfm->alg->ops.cipher;
    if (keylen < cia->min_keysize || keylen > cia->max_keysize)
        return -EINVAL;
    if (reinterpret_cast<uintptr_t>(key) & crypto_tfm_alg_alignmask(tfm))
        return cipher_setkey_unaligned(tfm, key, keylen);
    return cia->setkey(tfm, key, keylen);
}

static void cipher_crypt_one(crypto_transform *tfm, u8 *dst, const u8 *src, bool enc)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    auto fn = enc ? tfm->alg->ops.cipher.encrypt : tfm->alg->ops.cipher.decrypt;
    // One misaligned pointer is enough to send the block through the stack buffer, where it is
    // processed in place. With alignmask 3, a source ending in 0x3 does so even if dst is aligned.
    if ((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & alignmask) {
        unsigned int bs = crypto_tfm_alg_blocksize(tfm);
        u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
        u8 *tmp = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(buffer), alignmask + 1));
        memcpy(tmp, src, bs);
        fn(tfm, tmp, tmp);
        memcpy(dst, tmp, bs);
    } else {
        fn(tfm, dst, src);
    }
}

void crypto_cipher_encrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src) { cipher_crypt_one(tfm, dst, src, true); }
void crypto_cipher_decrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src) { cipher_crypt_one(tfm, dst, src, false); }

// Uses the compression operations without checking the type, so tfm must belong to a compression
// algorithm; the same holds for decompression.
int crypto_comp_compress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return tfm->alg->ops.compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return tfm->alg->ops.compress.decompress(tfm, src, slen, dst, dlen);
}

void crypto_req_done(crypto_request_base *req, int err)
{
    if (err == -EINPROGRESS) // a backlogged request started; the result comes later
        return;
    auto *wait = static_cast<crypto_wait_record *>(req->data);
    // Stored before completing, because the waiter may read the result as soon as it wakes. The
    // request's data must point to a crypto_wait_record.
    wait->err = err;
    complete(&wait->completion);
}
