// The host build's compressors over the fixtures, one line per output with
// its length and CRC-32, as the test image prints them: the emulator test
// compares the two.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include "support/crypto_memory.h"
#include <morvu/crypto/acompress.h>
#include <morvu/crc32.h>
#include "../../../crypto/internal.h"
#include "crypto_api_fixtures.h"

// Runs each fixture through five compressors and prints one digest line per output, returning 1 at
// the first failure. Four names use a single-call transform, while zlib-deflate uses its scomp
// operations directly. For each name either tfm is set, or alg, scomp and ctx are, and the later
// branches test which.
int main()
{
    using namespace crypto_fixtures;
    crypto_memory_setup();
    if (crypto_manager_init() || deflate_mod_init() || lzo_mod_init() || lzorle_mod_init() || zstd_mod_init())
        return 1;
    static u8 out[81920];
    for (const char *name : {"deflate", "zlib-deflate", "lzo", "lzo-rle", "zstd"}) {
        crypto_transform *tfm = nullptr;
        crypto_alg *alg = nullptr;
        scomp_algorithm *scomp = nullptr;
        void *ctx = nullptr;
        if (strcmp(name, "zlib-deflate")) {
            tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
            if (IS_ERR(tfm))
                return 1;
        } else {
            alg = crypto_alg_mod_lookup(name, CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK);
            if (IS_ERR(alg))
                return 1;
            scomp = crypto_alg_kind_container<scomp_algorithm>(alg);
            ctx = scomp->alloc_ctx(nullptr);
            if (IS_ERR(ctx))
                return 1;
        }
        for (const input &in : inputs) {
            // dlen carries the room in and the output length back, so it is set again for each
            // input; otherwise a short output would shrink the room for the next.
            unsigned int dlen = sizeof(out);
            int err = scomp ? scomp->compress(nullptr, in.data, in.len, out, &dlen, ctx)
                            : crypto_comp_compress(tfm, in.data, in.len, out, &dlen);
            if (err)
                return 1;
            printf("crypto-fixture: %s %s %u %08x\n", name, in.name, dlen, ~crc32_le(~0u, out, dlen));
        }
        if (tfm) {
            crypto_free_tfm(tfm);
        } else {
            // The context goes first, because free_ctx belongs to the algorithm whose reference is
            // dropped next.
            scomp->free_ctx(nullptr, ctx);
            crypto_mod_put(alg);
        }
    }
    fflush(stdout);
    return 0;
}
