// The fast generator: the draw and its byte order, seeding, the reseed
// timer's period, full seeding of the LFSR113 state and its steps.
#include "char/random_test_util.h"
#include "../../../lib/prandom_internal.h"
#include "../../../drivers/char/random_internal.h"
#include <cerrno>

using namespace randtest;

namespace {
// The published HalfSipHash round, written out again.
void model_round(uint32_t *v)
{
    // Rotates left. The distance must be 1 to 31, because a shift by 32 is undefined; the round
    // uses 5, 7, 8, 13 and 16.
    auto rl = [](uint32_t x, int s) { return x << s | x >> (32 - s); };
    // The statements depend on their order, as each one reads words that earlier ones have already
    // changed.
    v[0] += v[1]; v[1] = rl(v[1], 5) ^ v[0]; v[0] = rl(v[0], 16);
    v[2] += v[3]; v[3] = rl(v[3], 8) ^ v[2];
    v[0] += v[3]; v[3] = rl(v[3], 7) ^ v[0];
    v[2] += v[1]; v[1] = rl(v[1], 13) ^ v[2]; v[2] = rl(v[2], 16);
}
} // namespace

TEST(prandom, draw_is_two_rounds_over_the_noise_and_returns_s1_plus_s3)
{
    fresh([] {
        prandom_state_pcpu = {1, 2, 3, 4};
        net_rand_noise = 0x55aa;
        uint32_t v[4] = {1, 2, 3, 4 ^ 0x55aa};
        // The noise enters twice: into the last word before the rounds and into the first word
        // after them. The second does not affect the returned sum, which uses only words 1 and 3.
        model_round(v);
        model_round(v);
        v[0] ^= 0x55aa;
        EXPECT_EQ(prandom_u32(), v[1] + v[3]);
        EXPECT_EQ(prandom_state_pcpu.s0, v[0]);
        EXPECT_EQ(net_rand_noise, 0x55aau) << "the noise is read, not consumed";
    });
}

TEST(prandom, seven_bytes_take_two_draws_the_tail_least_significant_first)
{
    fresh([] {
        prandom_state_pcpu = {0x11, 0x22, 0x33, 0x44};
        // The eighth byte is a guard that a seven-byte request must leave alone.
        u8 buf[8] = {0, 0, 0, 0, 0, 0, 0, 0x77};
        prandom_bytes(buf, 7);
        const prandom_sip_state after = prandom_state_pcpu;
        // Going back to the same start state lets two plain draws replay what prandom_bytes
        // consumed. Equal end states then prove the number of draws.
        prandom_state_pcpu = {0x11, 0x22, 0x33, 0x44};
        const u32 a = prandom_u32(), b = prandom_u32();
        EXPECT_EQ(memcmp(&after, &prandom_state_pcpu, sizeof(after)), 0) << "exactly two draws";
        EXPECT_EQ(memcmp(buf, &a, 4), 0) << "a whole draw in processor order";
        // The tail takes the low bytes of the second draw: 0xAABBCCDD would give DD, CC, BB, and
        // the top byte is dropped.
        EXPECT_EQ(buf[4], static_cast<u8>(b));
        EXPECT_EQ(buf[5], static_cast<u8>(b >> 8));
        EXPECT_EQ(buf[6], static_cast<u8>(b >> 16));
        EXPECT_EQ(buf[7], 0x77);
    });
}

TEST(prandom, seeding_never_leaves_a_zero_word)
{
    fresh([] {
        seam_jiffies_set(12345);
        // The time base starts at 0 and advances by 3 per read, so the second read returns the 3
        // used in the model below.
        seam_set_time_base(0, 3); // the first read is 0 and is taken again
        ASSERT_EQ(prandom_init_early(), 0);
        EXPECT_EQ(seam_time_base_reads(), 2u);
        const prandom_sip_state s = prandom_state_pcpu;
        // Jiffies and the time base fill the first two words, and the same values XORed with
        // constants fill the others. Two rounds then mix them.
        uint32_t v[4] = {12345, 3, 12345 ^ 0x6c796765U, 3 ^ 0x74656462U};
        model_round(v);
        model_round(v);
        EXPECT_EQ(s.s0, v[0]);
        EXPECT_EQ(s.s3, v[3]);
        prandom_seed(0);
        EXPECT_NE(memcmp(&s, &prandom_state_pcpu, sizeof(s)), 0) << "a zero still runs the rounds";
        EXPECT_TRUE(prandom_state_pcpu.s0 && prandom_state_pcpu.s1 && prandom_state_pcpu.s2 && prandom_state_pcpu.s3);
    });
}

TEST(prandom, reseed_follows_the_generator_and_rearms_in_40_to_80_seconds)
{
    fresh([] {
        seam_jiffies_set(100000);
        ASSERT_EQ(prandom_init_late(), 0);
        EXPECT_FALSE(seam_timer_is_armed(&prandom_timer)) << "waits for the generator";
        u8 b[8] = {};
        seam_set_kthread_should_stop(true);
        add_hwgenerator_randomness(b, 8, 256); // ready: the chain arms the timer
        EXPECT_TRUE(seam_timer_is_armed(&prandom_timer));
        // The first expiry is the current time, so the loop can fire the timer without moving the
        // clock first.
        EXPECT_EQ(prandom_timer.expires, 100000u);
        for (int i = 0; i < 20; i++) {
            const unsigned long now = jiffies;
            EXPECT_EQ(seam_timers_fire_due(), 1);
            // The signed type makes an expiry in the past show up as a negative period, which the
            // lower bound rejects.
            const long period = static_cast<long>(prandom_timer.expires - now);
            // With 100 ticks to the second, 40 to 80 seconds are 4000 to 8000 ticks; the 50 leave
            // half a second for rounding.
            EXPECT_GE(period, 4000 - 50);
            EXPECT_LE(period, 8000 + 50);
            EXPECT_EQ(prandom_timer.expires % 100, 0u) << "whole seconds";
            EXPECT_TRUE(prandom_state_pcpu.s0 && prandom_state_pcpu.s1 && prandom_state_pcpu.s2 && prandom_state_pcpu.s3);
            // Moving the clock exactly to the new expiry makes one timer due in the next pass.
            seam_jiffies_set(prandom_timer.expires);
        }
    });
    // The opposite order: the generator is ready before the late init, which must then arm the
    // timer itself.
    fresh([] {
        u8 b[8] = {};
        seam_set_kthread_should_stop(true);
        add_hwgenerator_randomness(b, 8, 256);
        seam_jiffies_set(777);
        ASSERT_EQ(prandom_init_late(), 0);
        EXPECT_TRUE(seam_timer_is_armed(&prandom_timer)) << "already ready: armed for now";
        EXPECT_EQ(prandom_timer.expires, 777u);
    });
}

TEST(prandom, lfsr113_steps_and_full_seeding_respect_the_minimums)
{
    // These are the smallest permitted words. The masks below clear the low 1, 3, 4 and 7 bits, so
    // a smaller word can get stuck at zero: with z2 = 7 the masked part is 0 and (28 ^ 7) >> 27 is
    // 0 as well.
    prandom_state st = {2, 8, 16, 128};
    // The four component recurrences, written out.
    uint32_t z1 = 2, z2 = 8, z3 = 16, z4 = 128;
    for (int i = 0; i < 50; i++) {
        z1 = ((z1 & 4294967294U) << 18) ^ (((z1 << 6) ^ z1) >> 13);
        z2 = ((z2 & 4294967288U) << 2) ^ (((z2 << 2) ^ z2) >> 27);
        z3 = ((z3 & 4294967280U) << 7) ^ (((z3 << 13) ^ z3) >> 21);
        z4 = ((z4 & 4294967168U) << 13) ^ (((z4 << 3) ^ z4) >> 12);
        ASSERT_EQ(prandom_u32_state(&st), z1 ^ z2 ^ z3 ^ z4);
    }
    u8 tail[3];
    // Copied before the draw, so the copy can repeat the same step and show which word the three
    // bytes came from.
    prandom_state copy = st;
    prandom_bytes_state(&st, tail, 3);
    const u32 w = prandom_u32_state(&copy);
    EXPECT_EQ(tail[0], static_cast<u8>(w));
    EXPECT_EQ(tail[2], static_cast<u8>(w >> 16));
    fresh([] {
        // Starting from all zeros, the state can meet the minimums only through the seeding.
        prandom_state s = {};
        prandom_seed_full_state(&s);
        EXPECT_GE(s.s1, 2u);
        EXPECT_GE(s.s2, 8u);
        EXPECT_GE(s.s3, 16u);
        EXPECT_GE(s.s4, 128u);
    });
}
