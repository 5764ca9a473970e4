// Algorithm names of up to 200 bytes, with any type and mask, through every
// allocation entry point, with templates registered and the crypto
// manager's threads run in place: only the documented errors, and once
// every transform is freed and the templates' instances are gone, the list
// as it was, with no larval and no allocation left.
#include "fuzz_crypto.h"
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/aead.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/acompress.h>
#include <morvu/crypto/rng.h>

namespace {

int tfz_crypt(skcipher_op_request *) { return -EINVAL; }

// An skcipher over any single-block cipher, as a mode template would be.
int tfz_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    skcipher_instance_record *inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    inst->alg.encrypt = inst->alg.decrypt = tfz_crypt;
    int err = skcipher_register_instance(tmpl, inst);
    if (err)
        inst->free(inst);
    return err;
}

// Asks to be called again once, then finds nothing.
int tagain_left = 1;
int tagain_create(crypto_template_record *, netlink_attribute **tb)
{
    if (!tb[0] || !tb[1])
        return -EINVAL;
    if (tagain_left-- > 0)
        return -EAGAIN;
    tagain_left = 1;
    return -ENOENT;
}

crypto_template_record templates[] = {
    {.name = "tfz"},
    {.name = "tagain"},
};

bool allowed(long err)
{
    return err == -ENOENT || err == -EINVAL || err == -ENAMETOOLONG || err == -ENOMEM;
}

void check(void *p)
{
    if (IS_ERR(p) && !allowed(PTR_ERR(p)))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string start;
    static long live;
    if (start.empty()) {
        fuzz_crypto_setup();
        templates[0].create = tfz_create;
        templates[1].create = tagain_create;
        if (crypto_register_templates(templates, 2))
            abort();
        start = fuzz_crypto_list();
        live = seam_live_objects();
    }
    if (size < 9)
        return 0;
    u32 type, mask;
    memcpy(&type, data, 4);
    memcpy(&mask, data + 4, 4);
    const unsigned int entry = data[8];
    std::string name(reinterpret_cast<const char *>(data + 9), std::min<size_t>(size - 9, 200));
    name = name.c_str(); // up to the first NUL
    const char *n = name.c_str();

    switch (entry % 10) {
    case 0: {
        crypto_transform *t = crypto_alloc_base(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_tfm(t);
        break;
    }
    case 1: {
        skcipher_transform *t = crypto_alloc_skcipher(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_skcipher(t);
        break;
    }
    case 2: {
        skcipher_transform *t = crypto_alloc_sync_skcipher(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_skcipher(t);
        break;
    }
    case 3: {
        aead_transform *t = crypto_alloc_aead(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_aead(t);
        break;
    }
    case 4: {
        shash_transform *t = crypto_alloc_shash(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_shash(t);
        break;
    }
    case 5: {
        ahash_transform *t = crypto_alloc_ahash(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_ahash(t);
        break;
    }
    case 6: {
        akcipher_transform *t = crypto_alloc_akcipher(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_akcipher(t);
        break;
    }
    case 7: {
        acomp_transform *t = crypto_alloc_acomp(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_acomp(t);
        break;
    }
    case 8: {
        rng_transform *t = crypto_alloc_rng(n, type, mask);
        check(t);
        if (!IS_ERR(t))
            crypto_free_rng(t);
        break;
    }
    default: {
        crypto_alg *alg = crypto_alg_mod_lookup(n, type, mask);
        check(alg);
        if (!IS_ERR(alg))
            crypto_mod_put(alg);
        if (crypto_has_alg(n, type, mask) != !IS_ERR(alg))
            abort();
        break;
    }
    }

    // The instances go with their templates; then the list is as it was:
    // no larval, no reference and no allocation left.
    crypto_unregister_templates(templates, 2);
    fuzz_crypto_drain();
    if (fuzz_crypto_list() != start || seam_live_objects() != live)
        abort();
    if (crypto_register_templates(templates, 2))
        abort();
    return 0;
}
