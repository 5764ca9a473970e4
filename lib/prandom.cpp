// The fast pseudo-random generator: a four-word HalfSipHash state stirred
// by the kernel generator every 40 to 80 seconds, for the many callers
// that need hard-to-guess numbers at packet rate. Not cryptographic. Also
// the caller-owned Tausworthe LFSR113 generator.
#include "prandom_internal.h"
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/siphash.h>
#include <morvu/string.h>

// Event noise folded in by the tick and the network device layer.
constinit u32 net_rand_noise;

constinit prandom_sip_state prandom_state_pcpu = {};
constinit wheel_timer prandom_timer = {{}, 0, prandom_reseed, 0};

namespace {
int prandom_timer_start(notifier_entry *nb, unsigned long event, void *data);
constinit notifier_entry prandom_ready_nb = {prandom_timer_start, nullptr, 0};

__attribute__((always_inline)) inline void prandom_rounds(prandom_sip_state &s)
{
    hsiphash_round(s.s0, s.s1, s.s2, s.s3);
    hsiphash_round(s.s0, s.s1, s.s2, s.s3);
}

__attribute__((always_inline)) inline void prandom_absorb(prandom_sip_state &s, u32 m)
{
    s.s3 ^= m;
    prandom_rounds(s);
    s.s0 ^= m;
}

bool any_zero(const prandom_sip_state &s) { return !s.s0 || !s.s1 || !s.s2 || !s.s3; }

// Leaves the bytes of v least significant first.
void put_tail(u8 *p, u32 v, size_t n)
{
    for (size_t i = 0; i < n; i++, v >>= 8)
        p[i] = static_cast<u8>(v);
}
} // namespace

u32 prandom_u32()
{
    // An interrupt drawing between the load and the store may lose or
    // repeat an update: accepted, the state never reaches all zeros.
    prandom_sip_state s = prandom_state_pcpu;
    const u32 n = READ_ONCE(net_rand_noise);
    prandom_absorb(s, n);
    prandom_state_pcpu = s;
    return s.s1 + s.s3;
}

void prandom_bytes(void *buf, size_t nbytes)
{
    u8 *p = static_cast<u8 *>(buf);
    for (; nbytes >= 4; nbytes -= 4, p += 4)
        put_unaligned(prandom_u32(), p);
    if (nbytes)
        put_tail(p, prandom_u32(), nbytes);
}

void prandom_seed(u32 entropy)
{
    add_device_randomness(&entropy, sizeof(entropy));
    prandom_sip_state s = prandom_state_pcpu;
    do {
        prandom_absorb(s, entropy);
    } while (any_zero(s));
    prandom_state_pcpu = s;
}

int prandom_init_early()
{
    const u32 cycles = random_cycle_counter();
    prandom_sip_state s;
    s.s0 = static_cast<u32>(jiffies);
    s.s1 = cycles;
    s.s2 = s.s0 ^ HSIPHASH_CONST_2;
    s.s3 = s.s1 ^ HSIPHASH_CONST_3;
    const u32 cpu = 0;
    prandom_absorb(s, cpu);
    prandom_state_pcpu = s;
    return 0;
}
core_startup_call(prandom_init_early);

int prandom_init_late()
{
    const int ret = random_ready_notifier_register(&prandom_ready_nb);
    if (ret == -EALREADY) {
        mod_timer(&prandom_timer, jiffies);
        return 0;
    }
    return ret;
}
late_startup_call(prandom_init_late);

namespace {
int prandom_timer_start(notifier_entry *, unsigned long, void *)
{
    mod_timer(&prandom_timer, jiffies);
    return 0;
}
} // namespace

void prandom_reseed(wheel_timer *)
{
    prandom_sip_state s;
    s.s0 = get_random_u32();
    s.s2 = s.s0 ^ HSIPHASH_CONST_2;
    s.s1 = get_random_u32();
    s.s3 = s.s1 ^ HSIPHASH_CONST_3;
    for (int i = 0; i < 2; i++)
        prandom_absorb(s, get_random_u32());
    u32 *words[] = {&s.s0, &s.s1, &s.s2, &s.s3};
    for (u32 *w : words)
        if (!*w)
            *w = 0xFFFFFFFFU;
    prandom_state_pcpu = s;
    memzero_explicit(&s, sizeof(s));
    // 40 to 80 seconds on, rounded to a whole second.
    const u32 r = prandom_u32();
    const unsigned long delay = 4000 + static_cast<unsigned long>((static_cast<u64>(r) * 4000) >> 32);
    mod_timer(&prandom_timer, round_jiffies(jiffies + delay));
}

u32 prandom_u32_state(prandom_state *state)
{
    state->s1 = ((state->s1 & 0xFFFFFFFEU) << 18) ^ (((state->s1 << 6) ^ state->s1) >> 13);
    state->s2 = ((state->s2 & 0xFFFFFFF8U) << 2) ^ (((state->s2 << 2) ^ state->s2) >> 27);
    state->s3 = ((state->s3 & 0xFFFFFFF0U) << 7) ^ (((state->s3 << 13) ^ state->s3) >> 21);
    state->s4 = ((state->s4 & 0xFFFFFF80U) << 13) ^ (((state->s4 << 3) ^ state->s4) >> 12);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes)
{
    u8 *p = static_cast<u8 *>(buf);
    for (; nbytes >= 4; nbytes -= 4, p += 4)
        put_unaligned(prandom_u32_state(state), p);
    if (nbytes)
        put_tail(p, prandom_u32_state(state), nbytes);
}

void prandom_seed_full_state(prandom_state *pcpu_state)
{
    // One processor: the array has one state.
    u32 w[4];
    get_random_bytes(w, sizeof(w));
    prandom_state *st = pcpu_state;
    st->s1 = w[0] < 2 ? w[0] + 2 : w[0];
    st->s2 = w[1] < 8 ? w[1] + 8 : w[1];
    st->s3 = w[2] < 16 ? w[2] + 16 : w[2];
    st->s4 = w[3] < 128 ? w[3] + 128 : w[3];
    for (int i = 0; i < 10; i++)
        prandom_u32_state(st);
    memzero_explicit(w, sizeof(w));
}
