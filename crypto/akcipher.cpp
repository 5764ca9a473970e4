// The akcipher kind: registration with defaults for the operations an
// algorithm leaves out, and transforms.
#include <morvu/crypto/akcipher.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/bug.h>

// Connects public-key algorithms to the generic algorithm core. Registration fills the operations
// an algorithm lacks with stubs that return -ENOSYS, so callers can call them without a null
// check, and then stamps the kind and type into it. When a transform is allocated, the core uses
// the kind record to run the algorithm's optional init and to install its exit hook. Template
// instances take a separate registration path, which demands a free function and adds no stubs.
static int akcipher_default_op(akcipher_op_request *) { return -ENOSYS; }
static int akcipher_default_set_key(akcipher_transform *, const void *, unsigned int) { return -ENOSYS; }

static void crypto_akcipher_exit_tfm(crypto_transform *tfm)
{
    akcipher_transform *akcipher = __crypto_akcipher_cast(tfm);
    // Called without a null check, because crypto_akcipher_init_tfm installs this hook only for
    // algorithms that have an exit.
    crypto_akcipher_alg(akcipher)->exit(akcipher);
}

static int crypto_akcipher_init_tfm(crypto_transform *tfm)
{
    akcipher_transform *akcipher = __crypto_akcipher_cast(tfm);
    akcipher_algorithm *alg = crypto_akcipher_alg(akcipher);
    if (alg->exit)
        tfm->exit = crypto_akcipher_exit_tfm;
    return alg->init ? alg->init(akcipher) : 0;
}

static void crypto_akcipher_free_instance(crypto_instance_record *inst)
{
    akcipher_instance_record *akcipher = container_of(inst, akcipher_instance_record, s.base);
    akcipher->free(akcipher);
}

static void crypto_akcipher_show(seq_file *m, crypto_alg *) { seq_printf(m, "type         : akcipher\n"); }

static int crypto_akcipher_report(skbuff *skb, crypto_alg *)
{
    char type[64];
    // strscpy stops after the terminator, while the full 64 bytes go into the message, so the rest
    // is zeroed beforehand.
    memset(type, 0, sizeof(type));
    (void)strscpy(type, "akcipher", sizeof(type));
    return nla_put(skb, 9, sizeof(type), type);
}

constinit const crypto_alg_kind_record crypto_akcipher_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_akcipher_init_tfm,
    .show = crypto_akcipher_show,
    .report = crypto_akcipher_report,
    .free = crypto_akcipher_free_instance,
    .type = CRYPTO_ALG_TYPE_AKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(akcipher_transform, base),
};

akcipher_transform *crypto_alloc_akcipher(const char *name, u32 type, u32 mask)
{
    return static_cast<akcipher_transform *>(crypto_alloc_tfm_node(name, &crypto_akcipher_kind, type, mask, -1));
}

int crypto_grab_akcipher(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type,
                         u32 mask)
{
    // The frontend must be in place before the grab, so that the name is looked up as an akcipher.
    spawn->frontend = &crypto_akcipher_kind;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

static void akcipher_prepare_alg(akcipher_algorithm *alg)
{
    alg->base.kind = &crypto_akcipher_kind;
    // Clears whatever type bits the algorithm came with before setting the akcipher type; its
    // other flags stay.
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AKCIPHER;
}

int crypto_register_akcipher(akcipher_algorithm *alg)
{
    if (!alg->sign)
        alg->sign = akcipher_default_op;
    if (!alg->verify)
        alg->verify = akcipher_default_op;
    if (!alg->encrypt)
        alg->encrypt = akcipher_default_op;
    if (!alg->decrypt)
        alg->decrypt = akcipher_default_op;
    if (!alg->set_priv_key)
        alg->set_priv_key = akcipher_default_set_key;
    akcipher_prepare_alg(alg);
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(akcipher_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int akcipher_register_instance(crypto_template_record *tmpl, akcipher_instance_record *inst)
{
    // crypto_akcipher_free_instance calls inst->free unconditionally, so a missing one is refused
    // before anything is registered.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    akcipher_prepare_alg(&inst->alg);
    return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}
