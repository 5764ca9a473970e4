// The crypto API's AES: the library's key schedule with word-table rounds.
#pragma once
#include <morvu/crypto/api.h>
#include <morvu/aes.h>

using aes_key_schedule = aes_key_context;

extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];

[[nodiscard]] int crypto_aes_set_key(crypto_transform *tfm, const u8 *in_key, unsigned int key_len);
