// The key blob of the encrypt-then-MAC templates: a key-parameter
// attribute with the encryption key's length, the MAC key, then the
// encryption key.
#pragma once
#include <morvu/types.h>

struct authenc_key_parts {
    const u8 *authkey;
    const u8 *enckey;
    u32 authkeylen;
    u32 enckeylen;
};

constexpr u16 CRYPTO_AUTHENC_KEYA_PARAM = 1;

[[nodiscard]] int crypto_authenc_extractkeys(authenc_key_parts *keys, const u8 *key, unsigned int keylen);
