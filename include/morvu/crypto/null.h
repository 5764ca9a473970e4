// The null algorithms' shared transform: one "ecb(cipher_null)" for every
// user that needs a cheap scatterlist-to-scatterlist copy.
#pragma once
#include <morvu/crypto/skcipher.h>

// The shared transform (created by the first get) or an error pointer.
[[nodiscard]] skcipher_transform *crypto_get_default_null_skcipher();
void crypto_put_default_null_skcipher();
