// Random bytes: the architecture's own source, the cryptographic generator
// and the fast pseudo-random one, and the notice that the generator is ready.
#pragma once
#include <morvu/types.h>
#include <morvu/notifier.h>

// Bytes delivered by the processor's random instruction (none on e500).
size_t get_random_bytes_arch(void *buf, size_t nbytes);
void get_random_bytes(void *buf, size_t nbytes);
void prandom_bytes(void *buf, size_t nbytes);
u32 get_random_u32();
// Mixes bytes that differ between machines into the pool; credits no
// entropy.
void add_device_randomness(const void *buf, size_t len);
// The noise word of the network pseudo-random generator, stirred by the
// tick.
extern u32 net_rand_noise;
// 0 once registered; -EALREADY when the generator is ready already.
int register_random_ready_notifier(notifier_entry *nb);
