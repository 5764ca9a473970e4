// The shash kind: registration, keys, and the data paths that take
// unaligned data and results through aligned copies.
#include <morvu/crypto/hash.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>

// Runs synchronous hashes for callers whose buffers may not meet the algorithm's alignment. The
// public calls test addresses against the alignment mask and pass fitting ones straight to the
// algorithm; others go through bounce buffers that are wiped afterwards. For algorithms that
// require a key, a flag on the transform is set at creation and after a failed setkey, cleared by
// a successful one, and makes init, import and digest return -ENOKEY. Registration fills in
// missing optional hooks, so the data paths call them without null checks.
static u8 *align_up(u8 *p, unsigned long alignmask)
{
    return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(p), (uintptr_t)alignmask + 1));
}

// Takes the place of a missing setkey. Its address also marks the algorithm as keyless, which is
// what crypto_shash_alg_has_setkey compares.
static int shash_no_setkey(shash_transform *, const u8 *, unsigned int) { return -ENOSYS; }

bool crypto_shash_alg_has_setkey(shash_algorithm *alg) { return alg->setkey != shash_no_setkey; }

static void shash_set_needkey(shash_transform *tfm, shash_algorithm *alg)
{
    // An algorithm whose key is optional must work without one, so it never gets the flag.
    if (crypto_shash_alg_has_setkey(alg) && !(alg->base.flags & CRYPTO_ALG_OPTIONAL_KEY))
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
}

static int shash_setkey_unaligned(shash_transform *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    // kmalloc already aligns to 8 bytes, so only mask bits above 7 cost extra room: a mask of 15
    // adds 8 bytes, a mask of 7 adds none.
    auto *buffer = static_cast<u8 *>(kmalloc(keylen + (alignmask & ~7ul), GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = align_up(buffer, alignmask);
    memcpy(aligned, key, keylen);
    int err = crypto_shash_alg(tfm)->setkey(tfm, aligned, keylen);
    // The copy holds key material, so it is wiped whether or not setkey succeeded.
    kfree_sensitive(buffer);
    return err;
}

int crypto_shash_setkey(shash_transform *tfm, const u8 *key, unsigned int keylen)
{
    shash_algorithm *alg = crypto_shash_alg(tfm);
    int err;
    if (reinterpret_cast<uintptr_t>(key) & crypto_shash_alignmask(tfm))
        err = shash_setkey_unaligned(tfm, key, keylen);
    else
        err = alg->setkey(tfm, key, keylen);
    // The state of the key is unknown after a failure, so the transform is blocked until a key is
    // accepted. A keyless algorithm returns -ENOSYS here and does not get the flag.
    if (err) {
        shash_set_needkey(tfm, alg);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_shash_init(shash_op_state *desc)
{
    if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->init(desc);
}

// Hashes the bytes up to the next aligned address from a stack copy, then the rest where it lies.
// With a mask of 7 and data 3 bytes past a boundary, 8 - 3 = 5 bytes are copied and the second
// update starts aligned.
static int shash_update_unaligned(shash_op_state *desc, const u8 *data, unsigned int len)
{
    shash_transform *tfm = desc->tfm;
    shash_algorithm *alg = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int unaligned_len = (unsigned int)(alignmask + 1 - (reinterpret_cast<uintptr_t>(data) & alignmask));
    u8 ubuf[MAX_ALGAPI_ALIGNMASK * 2];
    u8 *buf = align_up(ubuf, alignmask);
    // Aligning buf uses up part of ubuf; what is left must still hold the whole head.
    if (WARN_ON(buf + unaligned_len > ubuf + sizeof(ubuf)))
        return -EINVAL;
    // Input that ends before the boundary is copied entirely, and the second update gets length 0.
    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = alg->update(desc, buf, unaligned_len);
    memzero_explicit(buf, unaligned_len);
    return err ? err : alg->update(desc, data + unaligned_len, len - unaligned_len);
}

int crypto_shash_update(shash_op_state *desc, const u8 *data, unsigned int len)
{
    shash_transform *tfm = desc->tfm;
    if (reinterpret_cast<uintptr_t>(data) & crypto_shash_alignmask(tfm))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(tfm)->update(desc, data, len);
}

static int shash_final_unaligned(shash_op_state *desc, u8 *out)
{
    shash_transform *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8 ubuf[MAX_ALGAPI_ALIGNMASK + HASH_MAX_DIGESTSIZE];
    u8 *buf = align_up(ubuf, alignmask);
    if (WARN_ON(buf + ds > ubuf + sizeof(ubuf)))
        return -EINVAL;
    int err = crypto_shash_alg(tfm)->final(desc, buf);
    // out is written only on success, while the temporary digest is wiped either way.
    if (!err)
        memcpy(out, buf, ds);
    memzero_explicit(buf, ds);
    return err;
}

int crypto_shash_final(shash_op_state *desc, u8 *out)
{
    shash_transform *tfm = desc->tfm;
    if (reinterpret_cast<uintptr_t>(out) & crypto_shash_alignmask(tfm))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(tfm)->final(desc, out);
}

// Also the default finup of algorithms without one. The two wrappers each check their own pointer,
// so misaligned data with an aligned out bounces only the data.
static int shash_finup_unaligned(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out)
{
    int err = crypto_shash_update(desc, data, len);
    return err ? err : crypto_shash_final(desc, out);
}

int crypto_shash_finup(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out)
{
    shash_transform *tfm = desc->tfm;
    // Or-ing the addresses tests both at once: low bits 0 and 4 give 4, which a mask of 7 catches.
    if ((reinterpret_cast<uintptr_t>(data) | reinterpret_cast<uintptr_t>(out)) & crypto_shash_alignmask(tfm))
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

// Also the default digest. It calls crypto_shash_finup rather than the unaligned variant, so an
// algorithm's own finup is still used when both buffers are aligned.
static int shash_digest_unaligned(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out)
{
    int err = crypto_shash_init(desc);
    return err ? err : crypto_shash_finup(desc, data, len, out);
}

int crypto_shash_digest(shash_op_state *desc, const u8 *data, unsigned int len, u8 *out)
{
    shash_transform *tfm = desc->tfm;
    // The aligned path below calls digest directly, without crypto_shash_init, so the key check is
    // needed here as well.
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    if ((reinterpret_cast<uintptr_t>(data) | reinterpret_cast<uintptr_t>(out)) & crypto_shash_alignmask(tfm))
        return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(shash_transform *tfm, const u8 *data, unsigned int len, u8 *out)
{
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    int err = crypto_shash_digest(desc, data, len, out);
    // The state lived on this stack frame and depends on the data, so it is cleared on failure
    // too.
    shash_desc_zero(desc);
    return err;
}

int crypto_shash_export(shash_op_state *desc, void *out)
{
    return crypto_shash_alg(desc->tfm)->export_state(desc, out);
}

int crypto_shash_import(shash_op_state *desc, const void *in)
{
    // An imported state takes the place of init, so the same key rule applies.
    if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->import_state(desc, in);
}

// Without export and import the whole descriptor state is the state.
static int shash_default_export(shash_op_state *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

static int shash_default_import(shash_op_state *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

static void crypto_shash_exit_tfm(crypto_transform *tfm)
{
    shash_transform *hash = __crypto_shash_cast(tfm);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(crypto_transform *tfm)
{
    shash_transform *hash = __crypto_shash_cast(tfm);
    shash_algorithm *alg = crypto_shash_alg(hash);
    // Set before init_tfm runs, because that hook may enlarge it for this transform.
    hash->descsize = alg->descsize;
    shash_set_needkey(hash, alg);
    // Installed only when the algorithm has the hook, as crypto_shash_exit_tfm calls it unchecked.
    if (alg->exit_tfm)
        tfm->exit = crypto_shash_exit_tfm;
    if (!alg->init_tfm)
        return 0;
    int err = alg->init_tfm(hash);
    if (err)
        return err;
    // Its init may have grown the state past what a stack state holds.
    if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
        // init_tfm has already succeeded at this point, so its work must be undone before the
        // error is returned.
        if (alg->exit_tfm)
            alg->exit_tfm(hash);
        return -EINVAL;
    }
    return 0;
}

static void crypto_shash_free_instance(crypto_instance_record *inst)
{
    shash_instance_record *shash = container_of(inst, shash_instance_record, s.base);
    shash->free(shash);
}

static void crypto_shash_show(seq_file *m, crypto_alg *alg)
{
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

struct crypto_report_hash {
    char type[64];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(crypto_report_hash) == 72);

static int crypto_shash_report(skbuff *skb, crypto_alg *alg)
{
    crypto_report_hash rhash;
    // The whole struct goes into the message, including the bytes after the short type name, so
    // all of it is cleared first.
    memset(&rhash, 0, sizeof(rhash));
    (void)strscpy(rhash.type, "shash", sizeof(rhash.type));
    rhash.blocksize = alg->blocksize;
    rhash.digestsize = __crypto_hash_alg_common(alg)->digestsize;
    return nla_put(skb, 3, sizeof(rhash), &rhash);
}

constinit const crypto_alg_kind_record crypto_shash_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .free = crypto_shash_free_instance,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(shash_transform, base),
};

shash_transform *crypto_alloc_shash(const char *name, u32 type, u32 mask)
{
    return static_cast<shash_transform *>(crypto_alloc_tfm_node(name, &crypto_shash_kind, type, mask, -1));
}

int crypto_grab_shash(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_shash_kind;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

static int shash_prepare_alg(shash_algorithm *alg)
{
    if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
        alg->statesize > HASH_MAX_STATESIZE)
        return -EINVAL;
    // Each negation gives 0 or 1, so this rejects an export without an import and the reverse. The
    // defaults below can then be installed as a pair.
    if (!alg->export_state != !alg->import_state)
        return -EINVAL;
    alg->base.kind = &crypto_shash_kind;
    // Replaces just the type bits; the algorithm's other flags stay.
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SHASH;
    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    if (!alg->export_state) {
        alg->export_state = shash_default_export;
        alg->import_state = shash_default_import;
        // The default export copies the descriptor state, so that size becomes the state size.
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

int crypto_register_shash(shash_algorithm *alg)
{
    int err = shash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_shash(shash_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(shash_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_shash(&algs[i]);
        if (ret) {
            // Undoes the entries before the failed one, newest first.
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_shashes(shash_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(crypto_template_record *tmpl, shash_instance_record *inst)
{
    // crypto_shash_free_instance calls this hook without a test, so an instance lacking it is
    // refused.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = shash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(shash_instance_record *inst)
{
    // Fits instances whose context begins with their one spawn. The spawn is dropped while the
    // instance still exists.
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(shash_instance_ctx(inst)));
    kfree(inst);
}
