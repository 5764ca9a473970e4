// Library AES (FIPS-197) on single 16-byte blocks, for code that needs a
// cipher without the crypto API.
#pragma once
#include <morvu/types.h>

constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

// Round keys are little-endian readings of the schedule bytes: a block's
// column j is the little-endian word at byte 4j.
struct aes_key_context {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;
};
static_assert(sizeof(aes_key_context) == 484);

extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

[[nodiscard]] int aes_expandkey(aes_key_context *ctx, const u8 *in_key, unsigned int key_len);
// Output and input may be the same buffer.
void aes_encrypt(const aes_key_context *ctx, u8 *out, const u8 *in);
void aes_decrypt(const aes_key_context *ctx, u8 *out, const u8 *in);
