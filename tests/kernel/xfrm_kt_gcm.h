// The test image's AES-GCM ESP transform, "kt-esp-gcm": ESP over
// rfc4106(gcm(aes)) with a 16-byte ICV and the 64-bit sequence number as
// the 8-byte IV, for wire checks against independently built packets.
#pragma once
#include <net/xfrm.h>

extern const xfrm_type kt_esp_gcm_type;

// Readies a fresh state of transport or tunnel mode for the type: key is
// the AES key (16, 24 or 32 bytes) followed by the 4-byte salt. The type
// is attached directly rather than through the protocol-50 type slot, which
// the null test transform holds. The state is valid on success.
[[nodiscard]] int kt_esp_gcm_state_init(xfrm_state *x, const u8 *key, unsigned int keylen);
