// Arbitrary child outputs into pkcs1pad's unpadding and checking steps
// (a stand-in "rsa" hands back the fuzzed block), and whole decrypt and
// verify calls with the 512-bit fixture key: only the results the padding
// defines, and never a read past the block (the sanitiser watches).
#include "fuzz_crypto.h"
#include "support/page_arena.h"
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/scatterwalk.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <rsa_keys.h>

namespace {

const u8 *fz_block;
unsigned int fz_len, fz_k;

// The child's result: the fuzzed bytes as the output, of the fuzzed length.
int fake_op(akcipher_op_request *req)
{
    const unsigned int n = fz_len < req->dst_len ? fz_len : req->dst_len;
    scatterwalk_map_and_copy(const_cast<u8 *>(fz_block), req->dst, 0, n, SCATTERWALK_TO_SG);
    req->dst_len = n;
    return 0;
}
int fake_set_key(akcipher_transform *, const void *, unsigned int) { return 0; }
unsigned int fake_max_size(akcipher_transform *) { return fz_k; }

akcipher_algorithm fake_rsa;
akcipher_transform *fake_dec, *fake_ver, *real;

bool allowed(int err)
{
    return !err || err == -EINVAL || err == -EBADMSG || err == -EKEYREJECTED || err == -EOVERFLOW || err == -ENOMEM;
}

void setup()
{
    fuzz_crypto_setup();
    seam_slab_arena_hook = page_arena::hooks();
    if (rsa_init())
        abort();
    fake_rsa.encrypt = fake_rsa.decrypt = fake_op;
    fake_rsa.set_pub_key = fake_rsa.set_priv_key = fake_set_key;
    fake_rsa.max_size = fake_max_size;
    strcpy(fake_rsa.base.name, "rsa");
    strcpy(fake_rsa.base.driver_name, "rsa-fuzz");
    fake_rsa.base.priority = 1;
    if (crypto_register_akcipher(&fake_rsa))
        abort();
    fuzz_crypto_drain();
    fake_dec = crypto_alloc_akcipher("pkcs1pad(rsa-fuzz)", 0, 0);
    fake_ver = crypto_alloc_akcipher("pkcs1pad(rsa-fuzz,sha256)", 0, 0);
    real = crypto_alloc_akcipher("pkcs1pad(rsa-generic,sha256)", 0, 0);
    if (IS_ERR(fake_dec) || IS_ERR(fake_ver) || IS_ERR(real))
        abort();
    for (const auto &f : rsa_key_fixtures)
        if (f.bits == 512 && crypto_akcipher_alg(real)->set_priv_key(real, f.priv, f.priv_len))
            abort();
}

int run(akcipher_transform *tfm, bool verify, const u8 *in, unsigned int in_len, unsigned int src_len,
        unsigned int dst_len)
{
    page *pg = alloc_pages(GFP_KERNEL, 1);
    if (!pg)
        abort();
    u8 *buf = static_cast<u8 *>(page_address(pg));
    memcpy(buf, in, in_len);
    sg_entry src, dst;
    sg_init_one(&src, buf, in_len ? in_len : 1);
    sg_init_one(&dst, buf + 4096, dst_len ? dst_len : 1);
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    auto *req = static_cast<akcipher_op_request *>(kzalloc(sizeof(akcipher_op_request) + alg->reqsize, GFP_KERNEL));
    if (!req)
        abort();
    akcipher_request_set_tfm(req, tfm);
    req->src = &src;
    req->dst = verify ? nullptr : &dst;
    req->src_len = src_len;
    req->dst_len = dst_len;
    const int err = verify ? alg->verify(req) : alg->decrypt(req);
    if (!err && !verify && req->dst_len > dst_len)
        abort();
    kfree(req);
    __free_pages(pg, 1);
    return err;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 3 || size > 600)
        return 0;
    const unsigned int k = 64 + data[0] % 2 * 64; // 512- or 1024-bit blocks
    const unsigned int digest_len = data[1] % 40;
    fz_k = k;
    fz_block = data + 3;
    fz_len = (unsigned int)(size - 3) < k ? (unsigned int)(size - 3) : k;
    // Set the fake key size through its set-key call.
    (void)crypto_akcipher_alg(fake_dec)->set_pub_key(fake_dec, data, 0);
    (void)crypto_akcipher_alg(fake_ver)->set_pub_key(fake_ver, data, 0);
    std::vector<u8> in(k + 40, 0x5a);
    if (!allowed(run(fake_dec, false, in.data(), k, k, data[2] % 2 ? k : 20)))
        abort();
    if (digest_len && !allowed(run(fake_ver, true, in.data(), k + digest_len, k, digest_len)))
        abort();
    // Whole calls on the real 512-bit key with fuzzed input blocks.
    std::vector<u8> blk(64, 0);
    memcpy(blk.data(), data + 3, size - 3 < 64 ? size - 3 : 64);
    blk.resize(64 + 40, 0x11);
    if (!allowed(run(real, false, blk.data(), 64, 64, 64)))
        abort();
    if (digest_len && !allowed(run(real, true, blk.data(), 64 + digest_len, 64, digest_len)))
        abort();
    return 0;
}
