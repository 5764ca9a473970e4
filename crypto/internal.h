// What the registry, the template machinery, the crypto manager and the
// listing share and nobody else needs.
#pragma once
#include <morvu/crypto/algapi.h>

extern list_head crypto_template_list;

inline bool crypto_is_dead(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_DEAD; }
inline bool crypto_is_test_larval(const crypto_larval_record *larval) { return larval->alg.driver_name[0]; }
inline crypto_larval_record *crypto_larval_of(crypto_alg *alg)
{
    return container_of(alg, crypto_larval_record, alg);
}

// Search of crypto_alg_list; crypto_alg_sem held by the caller.
crypto_alg *crypto_alg_list_search(const char *name, u32 type, u32 mask);
void crypto_larval_destroy_op(crypto_alg *alg);
// Waits for a larval's adult; drops one reference of the larval.
crypto_alg *crypto_larval_wait_adult(crypto_alg *alg);

// Puts an algorithm on the list behind a new test larval (write lock held).
crypto_larval_record *crypto_register_alg_locked(crypto_alg *alg);
void crypto_wait_for_test_result(crypto_larval_record *larval);
int crypto_check_alg_limits(crypto_alg *alg);

// Runs the transform's exit where the kind set one.
inline void crypto_exit_ops(crypto_transform *tfm)
{
    if (tfm->alg->kind && tfm->exit)
        tfm->exit(tfm);
}

int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
// Puts the crypto manager on crypto_chain.
int crypto_manager_init();

// The /proc/crypto sequence operations.
struct seq_operations;
extern const seq_operations crypto_listing_ops;

// The PKCS #1 padding template, registered by the RSA step.
extern crypto_template_record rsa_pkcs1pad_tmpl;

// Start-up steps of the built-in algorithms (crypto/startup.cpp runs them
// in order); each returns 0 or its first error with nothing of its own left.
int rsa_init();
int crypto_null_mod_init();
int blake2s_mod_init();
int crypto_ctr_module_init();
int crypto_gcm_module_init();
int crypto_ccm_module_init();
int aes_mod_init();
int deflate_mod_init();
int crypto_authenc_module_init();
int crypto_authenc_esn_module_init();
int lzo_mod_init();
int lzorle_mod_init();
int ghash_mod_init();
int zstd_mod_init();

// AEAD templates: zeroes len bytes of a list from start, so that a failed
// authentication leaves no unauthenticated text behind.
struct sg_entry;
void crypto_aead_zero_text(sg_entry *sg, unsigned int start, unsigned int len);

struct aead_op_request;
struct aead_transform;
struct sg_entry;
// The child request of the IPsec forms: the associated data less its
// trailing 8-byte IV, copied to ad, then the text (aead.cpp).
void aead_rfc_child_request(aead_op_request *req, aead_op_request *subreq, aead_transform *child, sg_entry src[3],
                            sg_entry dst[3], u8 *ad, u8 *iv);
