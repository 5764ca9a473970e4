// Per-CPU reference counts over the real per-CPU allocator: start modes, the
// kill with a reference still held, the pending switch ended by RCU, and the
// misuse warnings.
#include "support/percpu_fixture.h"
#include <morvu/percpu_refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>

namespace {
// Written only by count_release and cleared in SetUp. The callback frees nothing, so a test can
// still inspect the reference after its release.
int releases;
percpu_ref *released;
void count_release(percpu_ref *ref)
{
    releases++;
    released = ref;
}
// Counts confirmation callbacks, which tells a switch that is still pending from one that has
// finished.
int confirms;
void count_confirm(percpu_ref *) { confirms++; }

// Each test gets a new fixture object with a zeroed ref, but the counters above are globals and
// have to be reset by hand.
struct percpu_ref_fixture : ::testing::Test {
    pa_memory mem;
    percpu_ref ref = {};
    void SetUp() override
    {
        percpu_reset();
        mem.setup(16, [] { percpu_setup_areas(); });
        releases = confirms = 0;
        released = nullptr;
        // Cleared after the setup, so the warning counts in the tests cover only their own calls.
        seam_log_clear();
    }
    // Runs RCU callbacks that are still queued while ref and mem exist; both are destroyed after
    // TearDown returns.
    void TearDown() override { seam_rcu_quiescent(); }
};
} // namespace

TEST_F(percpu_ref_fixture, init_modes_and_counts)
{
    // In per-CPU mode the atomic count holds a bias on top of the initial reference, so it can't
    // reach zero while references are spread over the CPUs. Atomic mode starts at a plain 1 and
    // dead mode at 0.
    struct {
        unsigned flags;
        unsigned long bits;
        int count;
    } cases[] = {
        {0, 0, (int)(PERCPU_COUNT_BIAS + 1)},
        {PERCPU_REF_INIT_ATOMIC, __PERCPU_REF_ATOMIC, 1},
        {PERCPU_REF_INIT_DEAD, __PERCPU_REF_ATOMIC_DEAD, 0},
        {PERCPU_REF_ALLOW_REINIT, 0, (int)(PERCPU_COUNT_BIAS + 1)},
    };
    for (auto &c : cases) {
        ASSERT_EQ(percpu_ref_init(&ref, count_release, c.flags, GFP_KERNEL), 0);
        EXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, c.bits) << c.flags;
        EXPECT_EQ(atomic_read(&ref.state->count), c.count) << c.flags;
        // Starting atomic or dead permits a later reinit just as the explicit flag does, hence the
        // test for any flag.
        EXPECT_EQ(ref.state->allow_reinit, c.flags != 0) << c.flags;
        percpu_ref_exit(&ref);
        EXPECT_EQ(ref.state, nullptr);
        // With the state gone, the word itself keeps the count above its two low mode bits, both
        // set: a count of 1 gives 7, a count of 0 gives 3.
        EXPECT_EQ(ref.percpu_count_ptr, ((unsigned long)c.count << 2) | 3) << c.flags;
    }
    EXPECT_EQ(releases, 0);
}

TEST_F(percpu_ref_fixture, reference_from_before_the_kill_releases_once_after_it)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_put(&ref);
    EXPECT_FALSE(percpu_ref_is_zero(&ref)) << "per-CPU mode never reads as zero";
    percpu_ref_get(&ref);
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    // Two references remain here: the initial one, which the kill drops, and one from the get
    // above.
    percpu_ref_put(&ref);

    percpu_ref_kill_and_confirm(&ref, count_confirm);
    EXPECT_EQ(confirms, 0) << "confirmed after the grace period";
    EXPECT_TRUE(percpu_ref_tryget(&ref)) << "count not zero yet";
    EXPECT_FALSE(percpu_ref_tryget_live(&ref)) << "dead";
    percpu_ref_put(&ref);
    // Ending the grace period adds the per-CPU sum to the atomic count and removes the bias, and
    // only then does the confirmation run.
    seam_rcu_quiescent();
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(atomic_read(&ref.state->count), 1) << "the folded per-CPU reference";
    // This put takes the count from 1 to 0 and so calls the release directly, with no further
    // grace period.
    percpu_ref_put(&ref);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released, &ref);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_FALSE(percpu_ref_tryget(&ref));
    EXPECT_EQ(log_count("WARNING"), 0);
    percpu_ref_exit(&ref);
    EXPECT_TRUE(percpu_ref_is_zero(&ref)) << "read from the counter word after exit";
}

TEST_F(percpu_ref_fixture, second_kill_warns_and_still_drops_a_reference)
{
    // Atomic mode makes the count readable right after each step: 1 at init, 2 after the get, 1
    // after the first kill, 0 after the second.
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    EXPECT_EQ(atomic_read(&ref.state->count), 1);
    percpu_ref_kill(&ref);
    EXPECT_TRUE(log_has("percpu_ref_kill_and_confirm called more than once on "));
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&ref);
}

TEST_F(percpu_ref_fixture, switch_back_and_resurrect)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    seam_rcu_quiescent();
    EXPECT_EQ(confirms, 1);
    // The initial reference plus the one from the get, with the bias already removed.
    EXPECT_EQ(atomic_read(&ref.state->count), 2);
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    EXPECT_EQ(confirms, 2) << "already atomic: confirmed at once";
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_NE(__percpu_ref_counter(&ref), nullptr);
    // The put drops the extra reference and the kill the initial one. The sum is known to be zero
    // only after the fold, so the release waits for the grace period.
    percpu_ref_put(&ref);
    percpu_ref_kill(&ref);
    seam_rcu_quiescent();
    EXPECT_EQ(releases, 1);
    // Reinit expects a count of zero, which the release above has just shown, and gives the ref a
    // fresh initial reference.
    percpu_ref_reinit(&ref);
    EXPECT_NE(__percpu_ref_counter(&ref), nullptr) << "back in per-CPU mode";
    // Checked before the misuse below, so that both warnings counted there come from the
    // resurrect: the ref is not dead, and it is still in per-CPU mode.
    EXPECT_EQ(log_count("WARNING"), 0);
    percpu_ref_resurrect(&ref);
    EXPECT_EQ(log_count("WARNING"), 2) << "resurrect of a live per-CPU ref";
    percpu_ref_exit(&ref);
}

TEST_F(percpu_ref_fixture, failed_state_allocation_frees_the_counter_and_leaves_the_word_zero)
{
    // Allocating and freeing once records the address that the next request of this size and
    // alignment receives.
    void *probe = __alloc_percpu(sizeof(unsigned long), alignof(unsigned long));
    free_percpu(probe);
    seam_fail_allocations_after(0);
    EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(ref.percpu_count_ptr, 0ul);
    // The counter went back: the next area is the same one.
    void *again = __alloc_percpu(sizeof(unsigned long), alignof(unsigned long));
    // Had the failed init kept its counter, this area would still be taken and the address would
    // differ.
    EXPECT_EQ(again, probe);
    free_percpu(again);
}
