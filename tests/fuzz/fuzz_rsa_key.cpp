// BER keys into both RSA key parsers and through "rsa"'s set-key calls:
// only 0, -EBADMSG, -EINVAL, -EMSGSIZE or -ENOMEM; every field found lies
// inside the key; an accepted key holds its size and encrypts 1 to 1.
#include "fuzz_crypto.h"
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/rsa.h>
#include <morvu/page_alloc.h>

namespace {

bool allowed(int err) { return !err || err == -EBADMSG || err == -EINVAL || err == -EMSGSIZE || err == -ENOMEM; }

void check_fields(const rsa_key_fields &f, const u8 *lo, size_t len)
{
    const u8 *const ptrs[] = {f.n, f.e, f.d, f.p, f.q, f.dp, f.dq, f.qinv};
    const size_t sizes[] = {f.n_sz, f.e_sz, f.d_sz, f.p_sz, f.q_sz, f.dp_sz, f.dq_sz, f.qinv_sz};
    for (int i = 0; i < 8; i++)
        if (ptrs[i] && (ptrs[i] < lo || sizes[i] > len || ptrs[i] + sizes[i] > lo + len))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static akcipher_transform *tfm = [] {
        fuzz_crypto_setup();
        if (rsa_init())
            abort();
        akcipher_transform *t = crypto_alloc_akcipher("rsa", 0, 0);
        if (IS_ERR(t))
            abort();
        return t;
    }();
    if (size > 70000)
        return 0;
    std::vector<u8> key(data, data + size);
    for (bool priv : {false, true}) {
        rsa_key_fields f{};
        const int perr = priv ? rsa_parse_priv_key(&f, key.data(), (unsigned int)size)
                              : rsa_parse_pub_key(&f, key.data(), (unsigned int)size);
        if (perr && perr != -EBADMSG && perr != -EINVAL && perr != -EMSGSIZE)
            abort();
        check_fields(f, key.data(), size);
        akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
        const int err = priv ? alg->set_priv_key(tfm, key.data(), (unsigned int)size)
                             : alg->set_pub_key(tfm, key.data(), (unsigned int)size);
        if (!allowed(err))
            abort();
        const unsigned int k = alg->max_size(tfm);
        if (err) {
            if (k)
                abort(); // a refused key leaves none
            continue;
        }
        if (k < 64 || k > 512)
            abort();
        // 1^e mod n = 1 (long exponents are left out: they only slow the run).
        if (f.e_sz > 64 && !priv)
            continue;
        page *pg = alloc_pages(GFP_KERNEL, 0);
        if (!pg)
            abort();
        u8 *buf = static_cast<u8 *>(page_address(pg));
        memset(buf, 0, 2 * k);
        buf[k - 1] = 1;
        sg_entry src, dst;
        sg_init_one(&src, buf, k);
        sg_init_one(&dst, buf + k, k);
        alignas(8) u8 reqbuf[sizeof(akcipher_op_request) + 64] = {};
        auto *req = reinterpret_cast<akcipher_op_request *>(reqbuf);
        akcipher_request_set_tfm(req, tfm);
        req->src = &src;
        req->dst = &dst;
        req->src_len = k;
        req->dst_len = k;
        const int eerr = alg->encrypt(req);
        // n may be 1 in a crafted key only if its size check passed, which it cannot.
        if (eerr && eerr != -ENOMEM)
            abort();
        if (!eerr && (buf[2 * k - 1] != 1 || memcmp(buf + k, buf, k)))
            abort();
        __free_pages(pg, 0);
    }
    return 0;
}
