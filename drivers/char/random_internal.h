// The entropy pool's and generator's state, and the device and system-call
// entry points the memory devices and the system-call table will use.
#pragma once
#include <morvu/blake2s.h>
#include <morvu/random.h>
#include <morvu/sysctl.h>
#include <morvu/random_services.h>

constexpr unsigned int POOL_BITS = 256;
constexpr unsigned int POOL_EARLY_BITS = POOL_BITS / 2;

struct random_input_pool {
    blake2s_state hash;
    unsigned int init_bits;
};
extern random_input_pool input_pool;

enum crng_state_t : unsigned int { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };
extern crng_state_t crng_init_state;

struct crng_base_state {
    u8 key[32];
    unsigned long birth;
    unsigned long generation;
};
extern crng_base_state crng_base;

struct crng_cpu_state {
    u8 key[32];
    unsigned long generation;
};
extern crng_cpu_state crng_cpu;

// Values handed out one by one from 96 bytes of generator output.
struct random_batch {
    union {
        u32 w32[24];
        u64 w64[12];
    };
    unsigned long generation;
    unsigned int position;
};
extern random_batch batch_u32, batch_u64;

struct irq_fast_pool {
    u32 pool[4];
    // The last spill's jiffy plus HZ: kept as the sum, made once a spill,
    // so that an interrupt compares without adding.
    unsigned long due;
    unsigned int count;
    wheel_timer mix;
};
extern irq_fast_pool irq_randomness;
constexpr unsigned int MIX_INFLIGHT = 1U << 31;

struct random_timing_state {
    int last_time;
    int last_delta;
    int last_delta2;
};

extern bool random_trust_cpu;
extern bool random_trust_bootloader;
extern int random_ratelimit_disable;
extern int urandom_warn_budget;
struct fasync_struct;
// Readers asking for SIGIO when the generator becomes ready.
extern fasync_struct *random_fasync;

void random_pool_extract(u8 out[32]);
void crng_reseed_base();
void random_timing_add(random_timing_state *state, unsigned int num);
void random_irq_mix_timer(wheel_timer *t);
int random_trust_cpu_option(char *arg);
int random_trust_bootloader_option(char *arg);

ssize_t random_fill_user(iov_iter *iter);
ssize_t random_pool_write_user(iov_iter *iter);
ssize_t random_dev_read_iter(kiocb *kiocb, iov_iter *iter);
ssize_t urandom_read_iter(kiocb *kiocb, iov_iter *iter);
ssize_t random_dev_write_iter(kiocb *kiocb, iov_iter *iter);
__poll_t random_dev_poll(file *filp, poll_request *wait);
long random_dev_ioctl(file *filp, unsigned int cmd, unsigned long arg);

// /proc/sys/kernel/random, ended by the terminator.
constexpr unsigned int RANDOM_SYSCTL_ENTRIES = 6;
extern sysctl_entry random_sysctl_table[RANDOM_SYSCTL_ENTRIES + 1];
