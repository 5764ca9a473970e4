// Reference counts: saturation and its once-only reports, the lock forms,
// and lockref.
#include "support/pa_fixture.h"
#include <morvu/refcount.h>
#include <morvu/mutex.h>
#include <morvu/string.h>

// Drives reference counts through their normal steps and their misuses, reading back the value,
// the return code and the log after each. A misused counter is pinned at 0xC0000000 instead of
// wrapping, so it no longer reaches zero and its object is not freed. The lock forms hand the lock
// to the caller only with the last reference, and lockref refuses with a zero result where the
// caller has to act.
TEST(refcount, inc_on_zero_pins_and_reports_once)
{
    seam_log_clear();
    refcount_t r = REFCOUNT_INIT(0);
    refcount_inc(&r);
    // As a signed int this is INT_MIN / 2, far from zero and from the positive counts on either
    // side.
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("refcount_t: addition on 0; use-after-free.\n"), 1);
    EXPECT_EQ(log_count("WARNING:"), 1);
    // The log is not cleared here, so the count of 1 below covers both misuses.
    refcount_set(&r, 0);
    refcount_inc(&r);
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("addition on 0"), 1) << "the second misuse of a kind stays silent";
}

TEST(refcount, dec_and_test_frees_at_one_and_pins_on_underflow)
{
    seam_log_clear();
    refcount_t r = REFCOUNT_INIT(1);
    EXPECT_TRUE(refcount_dec_and_test(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    // The count is already zero: false keeps the caller from freeing the object a second time.
    EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("refcount_t: underflow; use-after-free.\n"), 1);
    // A saturated counter is never freed.
    EXPECT_FALSE(refcount_dec_and_test(&r));
}

TEST(refcount, overflow_and_plain_decrement_to_zero_report_their_kinds)
{
    seam_log_clear();
    refcount_t r = REFCOUNT_INIT(0x7fffffff);
    // One more than 0x7fffffff is negative as a signed int, which is what marks the overflow.
    refcount_inc(&r);
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("refcount_t: saturated; leaking memory.\n"), 1);
    refcount_set(&r, 0x7fffffff);
    // The result says only that the old count was not zero, so it is true even though this step
    // saturates the counter.
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("saturated; leaking memory"), 2) << "kind 0 has its own once-flag";
    refcount_set(&r, 1);
    // A plain decrement has no return value to tell the caller that the last reference went, so 1
    // to 0 counts as misuse and pins the counter.
    refcount_dec(&r);
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    EXPECT_EQ(log_count("refcount_t: decrement hit 0; leaking memory.\n"), 1);
    refcount_set(&r, 0);
    EXPECT_FALSE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
}

TEST(refcount, dec_not_one_and_dec_if_one)
{
    refcount_t r = REFCOUNT_INIT(REFCOUNT_SATURATED);
    // Returns true without changing the count, so a caller does not go on to the path that frees
    // the object.
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 0xC0000000u);
    refcount_set(&r, 1);
    // False with the count still 1 leaves the final drop to the caller, for instance under a lock.
    EXPECT_FALSE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 1u);
    refcount_set(&r, 3);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 2u);
    // The counterpart of dec_not_one: its only step is from 1 to 0, so a count of 2 stays.
    EXPECT_FALSE(refcount_dec_if_one(&r));
    EXPECT_EQ(refcount_read(&r), 2u);
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_if_one(&r));
    EXPECT_EQ(refcount_read(&r), 0u);

    seam_log_clear();
    EXPECT_TRUE(refcount_dec_not_one(&r)) << "zero is left alone";
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_EQ(log_count("refcount_t: underflow; use-after-free.\n"), 1);
}

TEST(refcount, dec_and_lock_takes_the_lock_only_at_zero)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    refcount_t r = REFCOUNT_INIT(2);
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_FALSE(spin_is_locked(&lock));
    EXPECT_EQ(refcount_read(&r), 1u);
    // True means the count is zero and the lock is held, so the caller has to unlock.
    EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
    EXPECT_TRUE(spin_is_locked(&lock));
    EXPECT_EQ(refcount_read(&r), 0u);
    spin_unlock(&lock);

    DEFINE_MUTEX(m);
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_TRUE(mutex_is_locked(&m));
    mutex_unlock(&m);

    unsigned long flags = 0;
    refcount_set(&r, 2);
    // From 2 to 1 the lock is not kept and interrupts are enabled on return; only the next call,
    // reaching zero, returns with them off.
    EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    EXPECT_TRUE(irqs_disabled()) << "returned holding the lock with interrupts masked";
    // The flags stored by the successful call have to go to this unlock, which brings back the
    // earlier interrupt state.
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());
}

TEST(lockref, counts_and_dead_mark)
{
    lockref l = {1};
    lockref_get(&l);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(lockref_put_not_zero(&l), 1);
    EXPECT_EQ(lockref_put_not_zero(&l), 0) << "the last count is dropped under the lock";
    EXPECT_EQ(lockref_put_or_lock(&l), 0);
    // The zero result came with the count unchanged, so the caller still has the last drop to do.
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(lockref_put_return(&l), -1);
    l.count = 0;
    EXPECT_EQ(lockref_get_not_zero(&l), 0);
    EXPECT_EQ(lockref_get_or_lock(&l), 0);
    // Zero is not dead: this form refuses negative counts only, so it takes the count from 0 to 1.
    EXPECT_EQ(lockref_get_not_dead(&l), 1);
    lockref_mark_dead(&l);
    EXPECT_EQ(lockref_get_not_dead(&l), 0);
    // The mark replaces the count with a negative number, which both of the conditional gets tried
    // here refuse.
    EXPECT_EQ(l.count, -128);
    EXPECT_EQ(lockref_get_not_zero(&l), 0);
}
