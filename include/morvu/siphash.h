// SipHash-2-4: a keyed hash for short inputs whose output an observer
// cannot predict without the key.
#pragma once
#include <morvu/types.h>

struct siphash_key_t {
    u64 key[2];
};

u64 siphash_1u32(u32 first, const siphash_key_t *key);
