// The rng kind and the shared default generator "stdrng".
#include <morvu/crypto/rng.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/random.h>
#include <morvu/mm.h>

// Seeds random generators, describes them to the crypto core and keeps one shared generator.
// crypto_get_default_rng builds that generator on first use, seeding it through crypto_rng_reset,
// and counts its holders; crypto_put_default_rng gives a hold back, and crypto_del_default_rng
// frees the generator once no hold is left. The functions here change the pointer and the count
// only under crypto_default_rng_lock. Registration ties an algorithm to crypto_rng_kind, whose
// hooks serve transform setup, listing and reports.
constinit rng_transform *crypto_default_rng;
static constinit DEFINE_MUTEX(crypto_default_rng_lock);
// Successful gets not yet matched by a put; while it is above zero, deletion is refused.
static constinit unsigned int crypto_default_rng_refcnt;

// A null seed with a nonzero slen asks for slen bytes of system randomness; otherwise pointer and
// length go to the algorithm as given. The random path allocates with GFP_KERNEL and may wait, so
// it needs a context that can sleep.
int crypto_rng_reset(rng_transform *tfm, const u8 *seed, unsigned int slen)
{
    u8 *buf = nullptr;
    if (!seed && slen) {
        buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        // get_random_bytes does not wait for the pool to be ready, so the wait comes first.
        int err = wait_for_random_bytes();
        if (err) {
            kfree_sensitive(buf);
            return err;
        }
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
    kfree_sensitive(buf);
    return err;
}

static int crypto_rng_init_tfm(crypto_transform *) { return 0; }

static void crypto_rng_show(seq_file *m, crypto_alg *alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", crypto_alg_kind_container<rng_algorithm>(alg)->seedsize);
}

struct crypto_report_rng {
    char type[64];
    u32 seedsize;
};
static_assert(sizeof(crypto_report_rng) == 68);

static int crypto_rng_report(skbuff *skb, crypto_alg *alg)
{
    crypto_report_rng rrng;
    // strscpy does not pad, so clearing the struct keeps stale stack bytes out of the message.
    memset(&rrng, 0, sizeof(rrng));
    (void)strscpy(rrng.type, "rng", sizeof(rrng.type));
    rrng.seedsize = crypto_alg_kind_container<rng_algorithm>(alg)->seedsize;
    return nla_put(skb, 7, sizeof(rrng), &rrng);
}

constinit const crypto_alg_kind_record crypto_rng_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(rng_transform, base),
};

rng_transform *crypto_alloc_rng(const char *name, u32 type, u32 mask)
{
    return static_cast<rng_transform *>(crypto_alloc_tfm_node(name, &crypto_rng_kind, type, mask, -1));
}

int crypto_get_default_rng()
{
    int err = 0;
    mutex_lock(&crypto_default_rng_lock);
    // err stays 0 when the generator exists. After a failed build the pointer stays null, so the
    // next get tries again.
    if (!crypto_default_rng) {
        rng_transform *rng = crypto_alloc_rng("stdrng", 0, 0);
        err = PTR_ERR_OR_ZERO(rng);
        if (!err) {
            err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
            if (err)
                crypto_free_rng(rng);
            else
                crypto_default_rng = rng;
        }
    }
    if (!err)
        crypto_default_rng_refcnt++;
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}

void crypto_put_default_rng()
{
    mutex_lock(&crypto_default_rng_lock);
    crypto_default_rng_refcnt--;
    mutex_unlock(&crypto_default_rng_lock);
}

int crypto_del_default_rng()
{
    // Stays -EBUSY while a hold is out; becomes 0 even if no generator was ever built.
    int err = -EBUSY;
    mutex_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng_refcnt) {
        if (crypto_default_rng)
            crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
        err = 0;
    }
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}

int crypto_register_rng(rng_algorithm *alg)
{
    if (alg->seedsize > PAGE_SIZE / 8)
        return -EINVAL;
    alg->base.kind = &crypto_rng_kind;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_RNG;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_rng(rng_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(rng_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_rng(&algs[i]);
        if (ret) {
            // Entry i itself failed, so the rollback starts below it: a failure at index 2
            // unregisters 1, then 0.
            while (--i >= 0)
                crypto_unregister_rng(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_rngs(rng_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_rng(&algs[i]);
}
