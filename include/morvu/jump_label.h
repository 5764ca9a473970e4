// Run-time switches (static keys): an enable count tested where the switch
// is read. Kernel text is not rewritten for them on this processor, so a
// test is one load and compare.
#pragma once
#include <morvu/compiler.h>

struct static_key {
    int enabled;
};

#define STATIC_KEY_INIT_TRUE {1}
#define STATIC_KEY_INIT_FALSE {0}

// Set once the switch machinery is ready (by the feature fix-ups); a switch
// changed before then warns and still changes.
extern bool static_key_initialized;

inline int static_key_count(const static_key *key)
{
    return __atomic_load_n(&key->enabled, __ATOMIC_ACQUIRE);
}

inline bool static_key_enabled(const static_key *key)
{
    return static_key_count(key) > 0;
}

// Enable and disable set the count to 1 or 0; a count already beyond those
// (the key is counted by inc and dec) warns once and stays.
void static_key_enable(static_key *key);
void static_key_disable(static_key *key);
void static_key_slow_inc(static_key *key);
void static_key_slow_dec(static_key *key);
