// Arbitrary ciphertext, tag, associated-data and text lengths through the
// decryption of every AEAD template: the result is 0, -EBADMSG or -EINVAL,
// and after -EBADMSG the text area of the destination is zeroed (or, for
// the encrypt-then-MAC forms, never written).
#include "fuzz_crypto.h"
#include "support/page_arena.h"
#include <morvu/crypto/aead.h>
#include <morvu/crypto/authenc.h>
#include <morvu/byteorder.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>

namespace {

struct target {
    const char *name;
    unsigned int keylen;
    bool zeroes; // a failed check leaves zeros in the text area
    bool copies; // the source is copied to the destination first (its text is never encrypted or is copied)
    aead_transform *tfm;
};

target targets[] = {
    {"gcm(aes)", 16, true, false, nullptr},
    {"rfc4106(gcm(aes))", 20, true, false, nullptr},
    {"rfc4543(gcm(aes))", 20, false, true, nullptr},
    {"ccm(aes)", 16, true, false, nullptr},
    {"rfc4309(ccm(aes))", 19, true, false, nullptr},
    {"authenc(blake2s-256,ctr(aes))", 0, false, false, nullptr},
    {"authencesn(blake2s-256,rfc3686(ctr(aes)))", 0, false, true, nullptr},
};

void setup()
{
    fuzz_crypto_setup();
    seam_slab_arena_hook = page_arena::hooks();
    if (rsa_init() || crypto_ctr_module_init() || crypto_gcm_module_init() || crypto_ccm_module_init() ||
        aes_mod_init() || crypto_authenc_module_init() || crypto_authenc_esn_module_init() || ghash_mod_init())
        abort();
    for (target &t : targets) {
        t.tfm = crypto_alloc_aead(t.name, 0, 0);
        if (IS_ERR(t.tfm))
            abort();
        u8 key[64] = {};
        for (int i = 0; i < 64; i++)
            key[i] = (u8)(i * 7 + 1);
        unsigned int keylen = t.keylen;
        if (!keylen) { // the blob: attribute, a 16-byte MAC key, the cipher key
            const u16 hdr[2] = {8, 1};
            memcpy(key, hdr, 4);
            const unsigned int enc = strstr(t.name, "rfc3686") ? 20 : 16;
            put_unaligned_be32(enc, key + 4);
            keylen = 8 + 16 + enc;
        }
        if (crypto_aead_setkey(t.tfm, key, keylen))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 4)
        return 0;
    target &t = targets[data[0] % (sizeof(targets) / sizeof(targets[0]))];
    const unsigned int authsizes[] = {4, 6, 8, 10, 12, 13, 14, 15, 16, 32};
    const unsigned int authsize = authsizes[data[1] % 10];
    if (crypto_aead_setauthsize(t.tfm, authsize))
        return 0; // not this template's size
    const unsigned int assoclen = data[2] % 48;
    const bool apart = data[3] & 1;
    const u8 *body = data + 4;
    const size_t len = size - 4;
    if (len > 6000)
        return 0;
    const unsigned int ivsize = crypto_aead_ivsize(t.tfm);
    if (len < ivsize)
        return 0;
    u8 iv[16] = {};
    memcpy(iv, body, ivsize);
    const unsigned int total = (unsigned int)(len - ivsize);
    if (total < assoclen)
        return 0;
    const unsigned int cryptlen = total - assoclen;

    page *sp = alloc_pages(GFP_KERNEL, 1), *dp = alloc_pages(GFP_KERNEL, 1);
    if (!sp || !dp)
        abort();
    u8 *src = static_cast<u8 *>(page_address(sp)), *dst = static_cast<u8 *>(page_address(dp));
    memcpy(src, body + ivsize, total);
    memset(dst, 0xa5, 8192);
    memcpy(dst, src, assoclen);
    sg_entry ssg, dsg;
    sg_init_one(&ssg, src, total ? total : 1);
    sg_init_one(&dsg, dst, total ? total : 1);
    // The templates' request tails go into lists: linear-mapped memory.
    auto *req = static_cast<aead_op_request *>(kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(t.tfm), GFP_KERNEL));
    if (!req)
        abort();
    aead_request_set_tfm(req, t.tfm);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_ad(req, assoclen);
    aead_request_set_crypt(req, &ssg, apart ? &dsg : &ssg, cryptlen, iv);
    const int err = crypto_aead_decrypt(req);
    if (err && err != -EBADMSG && err != -EINVAL)
        abort();
    if (err == -EBADMSG && cryptlen >= authsize) {
        const u8 *text = (apart ? dst : src) + assoclen;
        const unsigned int n = cryptlen - authsize;
        for (unsigned int i = 0; i < n; i++) {
            if (t.zeroes ? text[i] != 0 : (apart && !t.copies && text[i] != 0xa5))
                abort();
        }
    }
    kfree(req);
    __free_pages(sp, 1);
    __free_pages(dp, 1);
    return 0;
}
