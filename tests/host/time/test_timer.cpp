// The timer wheel: bucket choice, the edge cases of arming and changing,
// rounding, and a model run against a reference across the 32-bit wrap.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include <random>
#include "time/time_world.h"
#include "../../kernel/time/timer_internal.h"
#include "../../kernel/time/time_internal.h"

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

// A timer without function is fatal however it is armed, before the wheel
// holds it.
TEST(timer_wheel, arming_without_a_function_is_fatal)
{
    wheel_at(6000);
    wheel_timer t;
    timer_setup(&t, nullptr, 0);
    EXPECT_DEATH(mod_timer(&t, 6010), "");
    EXPECT_DEATH(timer_reduce(&t, 6010), "");
    t.expires = 6010;
    EXPECT_DEATH(add_timer(&t), "");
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

// Every bucket's pending bit says whether it holds a timer, and every
// queued timer's index names the bucket it is in.
::testing::AssertionResult wheel_consistent()
{
    for (unsigned idx = 0; idx < TIMER_WHEEL_SIZE; idx++) {
        const hlist_node *first = timer_wheel.vectors[idx].first;
        if (test_bit(idx, timer_wheel.pending_map) != (first != nullptr))
            return ::testing::AssertionFailure() << "bucket " << idx << " and its pending bit disagree";
        for (const hlist_node *n = first; n; n = n->next) {
            const wheel_timer *t = container_of(const_cast<hlist_node *>(n), wheel_timer, entry);
            if ((t->flags >> TIMER_ARRAYSHIFT) != idx)
                return ::testing::AssertionFailure() << "a timer of bucket " << idx << " names another";
        }
    }
    return ::testing::AssertionSuccess();
}

// Deleting from a bucket's head, middle and tail, and the last one: the
// bit goes with the last timer only, and a recomputation is asked for.
TEST(timer_wheel, delete_clears_the_bucket_bit_with_its_last_timer)
{
    wheel_at(3000);
    rec_timer r[3] = {};
    for (auto &x : r) {
        timer_setup(&x.t, record, 0);
        ASSERT_EQ(mod_timer(&x.t, 3010), 0);
    }
    const unsigned idx = r[0].t.flags >> TIMER_ARRAYSHIFT;
    ASSERT_EQ(idx, r[2].t.flags >> TIMER_ARRAYSHIFT);
    // Queued at the head: r[2], r[1], r[0].
    timer_wheel.next_expiry_recalc = false;
    EXPECT_EQ(del_timer(&r[1].t), 1) << "middle";
    EXPECT_TRUE(test_bit(idx, timer_wheel.pending_map));
    EXPECT_EQ(del_timer(&r[2].t), 1) << "head";
    EXPECT_TRUE(test_bit(idx, timer_wheel.pending_map));
    EXPECT_FALSE(timer_wheel.next_expiry_recalc);
    EXPECT_TRUE(wheel_consistent());
    EXPECT_EQ(try_to_del_timer_sync(&r[0].t), 1) << "the last";
    EXPECT_FALSE(test_bit(idx, timer_wheel.pending_map));
    EXPECT_TRUE(timer_wheel.next_expiry_recalc);
    EXPECT_TRUE(wheel_consistent());
    for (const auto &x : r) {
        EXPECT_FALSE(timer_pending(&x.t));
        EXPECT_EQ(x.t.entry.next, TIMER_ENTRY_POISON);
    }
    // Bucket 0 (an expiry in the past at clk 64) and the last bucket (the
    // last level's longest reach): the ends of the bucket array.
    struct {
        u32 clk, expires;
        unsigned idx;
    } ends[] = {{64, 64 + 0x80000000u, 0}, {0, 130023424u, TIMER_WHEEL_SIZE - 1}};
    for (const auto &c : ends) {
        wheel_at(c.clk);
        rec_timer e = {};
        timer_setup(&e.t, record, 0);
        mod_timer(&e.t, c.expires);
        const unsigned at = e.t.flags >> TIMER_ARRAYSHIFT;
        EXPECT_EQ(at, c.idx);
        EXPECT_TRUE(test_bit(at, timer_wheel.pending_map));
        EXPECT_EQ(del_timer(&e.t), 1);
        EXPECT_FALSE(test_bit(at, timer_wheel.pending_map)) << at;
        EXPECT_TRUE(wheel_consistent());
    }
}

// A callback deleting a timer collected with it: that timer is on the
// running list, not in a bucket, and its delete touches no bucket bit.
rec_timer *victim;
void delete_victim(wheel_timer *t)
{
    record(t);
    EXPECT_EQ(del_timer(&victim->t), 1);
}

TEST(timer_wheel, delete_from_the_running_list_touches_no_bucket)
{
    wheel_at(6000);
    rec_timer a = {}, b = {}, later = {};
    timer_setup(&a.t, delete_victim, 0);
    timer_setup(&b.t, delete_victim, 0);
    timer_setup(&later.t, record, 0);
    mod_timer(&a.t, 6005);
    mod_timer(&b.t, 6005);
    mod_timer(&later.t, 6020);
    victim = &a; // b runs first (queued last, at the head) and deletes a
    run_until_fired(&b, 10);
    EXPECT_EQ(b.fires, 1);
    EXPECT_EQ(a.fires, 0);
    EXPECT_TRUE(wheel_consistent());
    run_until_fired(&later, 30);
    EXPECT_EQ(later.fires, 1);
    EXPECT_EQ(a.fires, 0);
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
            EXPECT_EQ(mod_timer(&timers[i].t, exp), (int)pending.count(i));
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
        ASSERT_TRUE(wheel_consistent()) << "step " << step;
    }
    for (int k = 0; k < 50000 && !pending.empty(); k++)
        tick_once();
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(model_faults, 0);
    EXPECT_GT(get_jiffies_64() >> 32, INITIAL_JIFFIES64 >> 32) << "the run crossed the wrap";
}
// Re-arming a pending timer with mod_timer and with the general steps
// (mod_timer_pending, the same for a pending timer) from the same start:
// the results, the wheel and the firing order agree step by step, with
// moves within a slot, to other slots and levels, and to the same expiry.
model_timer twin_timers[16];
std::vector<std::pair<int, u32>> *twin_fired;

void twin_fire(wheel_timer *t) { twin_fired->push_back({container_of(t, model_timer, t)->id, jiffies}); }

std::vector<u32> wheel_snapshot()
{
    std::vector<u32> v = {timer_wheel.clk, timer_wheel.next_expiry, timer_wheel.next_expiry_recalc,
                          timer_wheel.timers_pending};
    for (unsigned idx = 0; idx < TIMER_WHEEL_SIZE; idx++)
        for (const hlist_node *n = timer_wheel.vectors[idx].first; n; n = n->next) {
            const auto *m = container_of(container_of(const_cast<hlist_node *>(n), wheel_timer, entry), model_timer, t);
            v.insert(v.end(), {idx, (u32)m->id, m->t.expires, m->t.flags});
        }
    return v;
}

std::vector<std::vector<u32>> twin_run(bool general, std::vector<std::pair<int, u32>> *fired)
{
    twin_fired = fired;
    wheel_at(0xffffffffu - 700);
    for (int i = 0; i < 16; i++) {
        twin_timers[i].id = i;
        timer_setup(&twin_timers[i].t, twin_fire, 0);
        twin_timers[i].t.expires = 0;
    }
    std::vector<std::vector<u32>> trace;
    std::mt19937 rng(5);
    for (int step = 0; step < 3000; step++) {
        wheel_timer *t = &twin_timers[rng() % 16].t;
        const u32 r = rng() % 8;
        if (r < 5) {
            // Often the same or a nearby expiry, so that most stay in their slot.
            const u32 exp = r == 0 ? t->expires : r < 3 ? t->expires + rng() % 5 : jiffies + rng() % 700;
            const bool pend = timer_pending(t);
            int ret = general && pend ? mod_timer_pending(t, exp) : mod_timer(t, exp);
            trace.push_back({(u32)ret, (u32)pend});
        } else if (r == 5) {
            trace.push_back({(u32)del_timer(t)});
        } else {
            for (u32 k = rng() % 6; k; k--)
                tick_once();
        }
        trace.push_back(wheel_snapshot());
    }
    for (int k = 0; k < 5000; k++)
        tick_once();
    return trace;
}

TEST(timer_wheel, pending_rearm_matches_the_general_steps)
{
    std::vector<std::pair<int, u32>> fired_fast, fired_general;
    const auto fast = twin_run(false, &fired_fast);
    const auto general = twin_run(true, &fired_general);
    ASSERT_EQ(fast.size(), general.size());
    for (size_t i = 0; i < fast.size(); i++)
        ASSERT_EQ(fast[i], general[i]) << "entry " << i;
    EXPECT_EQ(fired_fast, fired_general);
    EXPECT_GT(fired_fast.size(), 50u);
    // Enough of each kind of re-arm for the comparison to mean something.
    int kept = 0, pend = 0;
    for (size_t i = 0; i + 1 < fast.size(); i++)
        if (fast[i].size() == 2 && fast[i][1]) {
            pend++;
            kept += fast[i + 1] == fast[i > 0 ? i - 1 : 0];
        }
    EXPECT_GT(pend, 500) << kept;
    EXPECT_GT(kept, 50);
}
} // namespace
