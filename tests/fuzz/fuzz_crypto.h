// What the crypto API's fuzz targets share: memory for work areas and
// scatterlists, the crypto manager (its threads run in place through the
// host seam), the built-in algorithms, and a view of the algorithm list.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "support/crypto_memory.h"
#include <morvu/crypto/algapi.h>
#include "../../crypto/internal.h"
#include "seam_workqueue.h"

inline void fuzz_crypto_setup()
{
    crypto_memory_setup();
    if (crypto_manager_init() || crypto_null_mod_init() || blake2s_mod_init() || deflate_mod_init() ||
        lzo_mod_init() || lzorle_mod_init() || zstd_mod_init())
        abort();
}

// Driver name, reference count and flags of every listed record.
inline std::string fuzz_crypto_list()
{
    std::string out;
    crypto_alg *q;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, list) {
        out += q->driver_name;
        out += " " + std::to_string(refcount_read(&q->refcnt)) + " " + std::to_string(q->flags) + "\n";
    }
    up_read(&crypto_alg_sem);
    return out;
}

inline void fuzz_crypto_drain()
{
    while (seam_workqueue_run())
        ;
}
