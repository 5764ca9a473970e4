// What the crypto API's host tests share: the crypto manager on its chain,
// the built-in algorithms registered once, test algorithms that go away
// with their test, and a check that every test leaves the algorithm list,
// the reference counts and the allocations as it found them.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include <morvu/crypto/algapi.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/aead.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/acompress.h>
#include <morvu/crypto/rng.h>
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include "seam/seam_crypto.h"
#include "seam/seam_workqueue.h"
#include "../../../crypto/internal.h"

struct crypto_list_entry {
    std::string driver;
    std::string name;
    unsigned int refcnt;
    u32 flags;
    bool operator==(const crypto_list_entry &o) const
    {
        return driver == o.driver && name == o.name && refcnt == o.refcnt && flags == o.flags;
    }
};

inline std::ostream &operator<<(std::ostream &os, const crypto_list_entry &e)
{
    return os << e.name << "/" << e.driver << " refcnt " << e.refcnt << " flags " << std::hex << e.flags << std::dec;
}

inline std::vector<crypto_list_entry> crypto_list_snapshot()
{
    std::vector<crypto_list_entry> out;
    down_read(&crypto_alg_sem);
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, list) {
        out.push_back({q->driver_name, q->name, refcount_read(&q->refcnt), q->flags});
    }
    up_read(&crypto_alg_sem);
    return out;
}

// Zeroed records that have no constructor (instance records overlay their
// algorithm's fields), as the kernel allocates them.
struct free_deleter {
    void operator()(void *p) const { ::free(p); }
};
template <typename T>
std::unique_ptr<T, free_deleter> zalloc(size_t extra = 0)
{
    return std::unique_ptr<T, free_deleter>(static_cast<T *>(::calloc(1, sizeof(T) + extra)));
}

inline crypto_alg *crypto_find_listed(const char *driver)
{
    crypto_alg *q, *found = nullptr;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, list) {
        if (!strcmp(q->driver_name, driver)) {
            found = q;
            break;
        }
    }
    up_read(&crypto_alg_sem);
    return found;
}

// The built-in algorithms as start-up registers them (once per process).
inline void crypto_register_builtins()
{
    static bool done = [] {
        EXPECT_EQ(rsa_init(), 0);
        EXPECT_EQ(crypto_null_mod_init(), 0);
        EXPECT_EQ(blake2s_mod_init(), 0);
        EXPECT_EQ(crypto_ctr_module_init(), 0);
        EXPECT_EQ(crypto_gcm_module_init(), 0);
        EXPECT_EQ(crypto_ccm_module_init(), 0);
        EXPECT_EQ(aes_mod_init(), 0);
        EXPECT_EQ(deflate_mod_init(), 0);
        EXPECT_EQ(crypto_authenc_module_init(), 0);
        EXPECT_EQ(crypto_authenc_esn_module_init(), 0);
        EXPECT_EQ(lzo_mod_init(), 0);
        EXPECT_EQ(lzorle_mod_init(), 0);
        EXPECT_EQ(ghash_mod_init(), 0);
        EXPECT_EQ(zstd_mod_init(), 0);
        return true;
    }();
    (void)done;
}

inline void crypto_drain_work()
{
    while (seam_workqueue_run() || seam_crypto_run_threads())
        ;
}

inline void set_names(crypto_alg *alg, const char *name, const char *driver)
{
    strncpy(alg->name, name, sizeof(alg->name) - 1);
    strncpy(alg->driver_name, driver, sizeof(alg->driver_name) - 1);
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool manager = crypto_manager_init() == 0;
        ASSERT_TRUE(manager);
        seam_crypto_reset();
        crypto_drain_work();
        crypto_register_builtins();
        seam_log_clear();
        seam_kmod_requests = 0;
        before_ = crypto_list_snapshot();
        live_ = seam_live_objects();
    }

    void TearDown() override
    {
        seam_crypto_reset();
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
            crypto_alg *alg = *it;
            if (alg->list.next && !list_empty(&alg->list))
                crypto_unregister_alg(alg);
        }
        for (crypto_template_record *t : templates_)
            if (t->list.next && !list_empty(&t->list))
                crypto_unregister_template(t);
        crypto_drain_work();
        EXPECT_EQ(crypto_list_snapshot(), before_);
        EXPECT_EQ(seam_live_objects(), live_ + kept_objects_);
    }

    // Registers alg, unregistering it after the test if it is still listed.
    int reg(crypto_alg *alg)
    {
        owned_.push_back(alg);
        return crypto_register_alg(alg);
    }
    void own(crypto_alg *alg) { owned_.push_back(alg); }
    int reg_template(crypto_template_record *tmpl)
    {
        templates_.push_back(tmpl);
        return crypto_register_template(tmpl);
    }

    std::vector<crypto_list_entry> before_;
    long live_ = 0;
    long kept_objects_ = 0; // allocations a test leaves on purpose
    std::vector<crypto_alg *> owned_;
    std::vector<crypto_template_record *> templates_;
};
