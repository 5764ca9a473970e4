// The timer wheel: bucket choice, the edge cases of arming and changing,
// rounding, and a model run against a reference across the 32-bit wrap.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include "time/time_world.h"
#include "../../kernel/time/timer_internal.h"

namespace {
// The wheel alone, jiffies moved by hand.
void wheel_at(u32 j)
{
    seam_jiffies_set(j);
    timer_wheel_boot_init();
}

// One jiffy passes and the TIMER softirq runs.
void tick_once()
{
    seam_jiffies_advance(1);
    if ((s32)(jiffies - timer_wheel_next_expiry()) >= 0)
        timer_wheel_softirq(nullptr);
}

struct rec_timer {
    wheel_timer t;
    u32 fired_at;
    int fires;
};

void record(wheel_timer *t)
{
    auto *r = container_of(t, rec_timer, t);
    r->fired_at = jiffies;
    r->fires++;
}

u32 run_until_fired(rec_timer *r, u32 limit)
{
    for (u32 i = 0; i < limit && !r->fires; i++)
        tick_once();
    return r->fired_at;
}

TEST(timer_wheel, level_boundaries_fire_never_early)
{
    struct {
        u32 ahead;
        u32 fires_after; // jiffies after arming
    } cases[] = {
        {1, 2},   // level 0: expiry + 1
        {62, 63}, // last of level 0
        {63, 64}, // level 1: first multiple of 8 above the expiry
        {100, 104},
        {503, 504},
        {504, 536}, // level 2: granularity 64, on its absolute grid
        {600, 664},
    };
    for (const auto &c : cases) {
        wheel_at(1000);
        rec_timer r = {};
        timer_setup(&r.t, record, 0);
        EXPECT_EQ(mod_timer(&r.t, 1000 + c.ahead), 0);
        run_until_fired(&r, 2000);
        EXPECT_EQ(r.fires, 1) << c.ahead;
        EXPECT_EQ(r.fired_at - 1000, c.fires_after) << c.ahead;
    }
}

TEST(timer_wheel, changes_that_need_no_move)
{
    wheel_at(5000);
    rec_timer r = {};
    timer_setup(&r.t, record, 0);
    EXPECT_EQ(mod_timer(&r.t, 5100), 0);
    u32 flags = r.t.flags;
    EXPECT_EQ(mod_timer(&r.t, 5100), 1) << "same expiry";
    EXPECT_EQ(r.t.flags, flags);
    EXPECT_EQ(timer_reduce(&r.t, 5200), 1) << "later: kept";
    EXPECT_EQ(r.t.expires, 5100u);
    EXPECT_EQ(timer_reduce(&r.t, 5050), 1);
    EXPECT_EQ(r.t.expires, 5050u);
    EXPECT_EQ(mod_timer_pending(&r.t, 5060), 1);
    EXPECT_EQ(del_timer(&r.t), 1);
    EXPECT_EQ(r.t.entry.next, TIMER_ENTRY_POISON);
    EXPECT_EQ(del_timer(&r.t), 0);
    EXPECT_EQ(mod_timer_pending(&r.t, 5060), 0) << "not pending: nothing done";
    EXPECT_FALSE(timer_pending(&r.t));
    for (int i = 0; i < 200; i++)
        tick_once();
    EXPECT_EQ(r.fires, 0) << "a deleted timer never fires";
}

TEST(timer_wheel, expiry_in_the_past_fires_at_the_next_tick)
{
    wheel_at(7000);
    rec_timer r = {};
    timer_setup(&r.t, record, 0);
    mod_timer(&r.t, 7000 + 0x80000000u);
    tick_once();
    EXPECT_EQ(r.fires, 1);
    EXPECT_EQ(r.fired_at, 7001u);
}

TEST(timer_wheel, rounding_to_whole_seconds)
{
    wheel_at(1000);
    EXPECT_EQ(round_jiffies(1224), 1200u);
    EXPECT_EQ(round_jiffies(1225), 1300u);
    EXPECT_EQ(round_jiffies_up(1201), 1300u);
    EXPECT_EQ(round_jiffies(1010), 1010u) << "rounding into the past is not done";
    EXPECT_EQ(round_jiffies_relative(224), 200u);
    EXPECT_EQ(__round_jiffies(1220, 1), 1197u) << "3 jiffies earlier per processor";
}

TEST(timer_wheel, slots_by_distance)
{
    u32 bucket;
    EXPECT_EQ(timer_wheel_slot_of(10, 0, &bucket), 11u);
    EXPECT_EQ(bucket, 11u);
    EXPECT_EQ(timer_wheel_slot_of(63, 0, &bucket), 64u + 8);
    EXPECT_EQ(bucket, 64u);
    // Beyond the last level's reach the expiry is cut to about 15 days.
    EXPECT_EQ(timer_wheel_slot_of(200000000, 0, &bucket) / 64, 7u);
    EXPECT_EQ(bucket, (130023424u + (1u << 21)) >> 21 << 21);
}

// Granularity of the level a distance lands in.
u32 granularity(u32 d)
{
    u32 g = 1;
    for (u32 start = 63; d >= start && g < (1u << 21); start <<= 3)
        g <<= 3;
    return g;
}

struct model_timer {
    wheel_timer t;
    int id;
};

std::map<int, u32> *model_pending;
std::map<int, u32> *model_gran;
int model_faults;

void model_fire(wheel_timer *t)
{
    int id = container_of(t, model_timer, t)->id;
    auto it = model_pending->find(id);
    if (it == model_pending->end()) {
        model_faults++; // fired while deleted
        return;
    }
    s32 late = (s32)(jiffies - it->second);
    if (late < 0 || (u32)late > (*model_gran)[id])
        model_faults++;
    model_pending->erase(it);
}

TEST(timer_wheel, model_run_across_the_wrap)
{
    std::map<int, u32> pending, gran;
    model_pending = &pending;
    model_gran = &gran;
    model_faults = 0;
    wheel_at(0xffffffffu - 3000);
    static model_timer timers[64];
    for (int i = 0; i < 64; i++) {
        timers[i].id = i;
        timer_setup(&timers[i].t, model_fire, 0);
    }
    std::mt19937 rng(18);
    for (int step = 0; step < 8000; step++) {
        int i = (int)(rng() % 64);
        switch (rng() % 4) {
        case 0:
        case 1: {
            u32 d = rng() % 4 ? rng() % 600 : rng() % 40000;
            u32 exp = jiffies + d;
            mod_timer(&timers[i].t, exp);
            pending[i] = exp;
            gran[i] = granularity(d);
            break;
        }
        case 2:
            EXPECT_EQ(del_timer(&timers[i].t), (int)pending.count(i));
            pending.erase(i);
            break;
        default:
            for (u32 k = rng() % 8; k; k--)
                tick_once();
        }
        for (const auto &[id, exp] : pending)
            ASSERT_TRUE(timer_pending(&timers[id].t)) << id;
    }
    for (int k = 0; k < 50000 && !pending.empty(); k++)
        tick_once();
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(model_faults, 0);
    EXPECT_GT(get_jiffies_64() >> 32, INITIAL_JIFFIES64 >> 32) << "the run crossed the wrap";
}
} // namespace
