// Random numbers: the cryptographic generator fed by the entropy pool, its
// input hooks, and the fast pseudo-random generator.
#pragma once
#include <morvu/types.h>
#include <morvu/notifier.h>

#ifndef __user
#define __user
#endif

// Bytes delivered by the processor's random instruction (none on e500).
size_t get_random_bytes_arch(void *buf, size_t nbytes);
// Never blocks; before readiness the bytes come from a not yet trusted key.
void get_random_bytes(void *buf, size_t nbytes);
u32 get_random_u32();
u64 get_random_u64();
bool rng_is_initialized();
// May sleep: 0 once the generator is ready, -ERESTARTSYS on a signal.
int wait_for_random_bytes();
// The noise word of the network pseudo-random generator, stirred by the
// tick.
extern u32 net_rand_noise;
// 0 once registered; -EALREADY when the generator is ready already.
int random_ready_notifier_register(notifier_entry *nb);

// Inputs. None credits entropy unless stated.
void add_device_randomness(const void *buf, size_t len);
struct gendisk;
// Disk timing input: the record is made with the disk; none, nothing mixed.
void random_disk_state_alloc(gendisk *disk);
void add_disk_randomness(gendisk *disk);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// Credits entropy_bits while the pool is not ready; may sleep afterwards.
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy_bits);
// The boot loader's seed ("rng-seed"): credited only with
// "random.trust_bootloader".
void add_bootloader_randomness(const void *buf, size_t len);
int random_boot_init(const char *command_line);
// getrandom: GRND_NONBLOCK, GRND_RANDOM and GRND_INSECURE in flags.
long random_syscall_getrandom(char __user *ubuf, size_t len, unsigned int flags);
// The operations of /dev/random and /dev/urandom (minors 8 and 9 of major 1).
struct file_operations;
extern const file_operations random_dev_ops;
extern const file_operations urandom_dev_ops;
// /proc/sys/kernel/random.
struct sysctl_entry;
extern sysctl_entry random_sysctl_table[];

// The fast generator: hard to guess, not cryptographic.
struct prandom_state {
    u32 s1, s2, s3, s4;
};
u32 prandom_u32();
void prandom_bytes(void *buf, size_t nbytes);
void prandom_seed(u32 entropy);
u32 prandom_u32_state(prandom_state *state);
void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes);
void prandom_seed_full_state(prandom_state *pcpu_state);
