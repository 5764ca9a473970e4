// The built-in algorithms and templates register once, at the subsystem
// level, in this order; a step that fails leaves nothing of its own
// registered and the later steps still run.
#include "internal.h"
#include <morvu/init.h>
#include <morvu/kernel.h>

static constexpr startup_call_t crypto_startup_steps[] = {
    rsa_init,             // rsa-generic, pkcs1pad
    crypto_null_mod_init, // cipher_null, compress_null, digest_null, ecb(cipher_null)
    blake2s_mod_init,     // blake2s-128 to blake2s-256
    crypto_ctr_module_init, // ctr, rfc3686
    crypto_gcm_module_init, // the zero block; gcm_base, gcm, rfc4106, rfc4543
    crypto_ccm_module_init, // cbcmac, ccm_base, ccm, rfc4309
    aes_mod_init,         // aes-generic
    deflate_mod_init,     // deflate-generic, deflate-scomp, zlib-deflate-scomp
    crypto_authenc_module_init, // authenc
    crypto_authenc_esn_module_init, // authencesn
    lzo_mod_init,         // lzo-generic, lzo-scomp
    lzorle_mod_init,      // lzo-rle-generic, lzo-rle-scomp
    ghash_mod_init,       // ghash-generic
    zstd_mod_init,        // zstd-generic, zstd-scomp
};
static_assert(ARRAY_SIZE(crypto_startup_steps) == 14);

static int crypto_algorithms_init()
{
    for (startup_call_t step : crypto_startup_steps)
        startup_call_run(step);
    return 0;
}
subsys_startup_call(crypto_algorithms_init);
