// 64-bit atomics: the carry between the halves, the conditional forms, and
// interrupts restored after each operation.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/atomic64.h>
#include <morvu/irqflags.h>

// One counter runs through the whole test, so each expected value rests on the operations before
// it. The _return forms give the value after the operation, the fetch_ forms the value before.
TEST(atomic64, carry_crosses_the_word_boundary)
{
    atomic64_t v = ATOMIC64_INIT(0xFFFFFFFFll);
    EXPECT_EQ(atomic64_add_return(1, &v), 0x100000000ll);
    EXPECT_EQ(atomic64_sub_return(1, &v), 0xFFFFFFFFll);
    // The fetch form returns the old 0xFFFFFFFF. Subtracting 0x100000000 then borrows from the
    // upper half and leaves -1, with all 64 bits set.
    EXPECT_EQ(atomic64_fetch_sub(0x100000000ll, &v), 0xFFFFFFFFll);
    EXPECT_EQ(atomic64_read(&v), -1ll);
    EXPECT_EQ(atomic64_fetch_add(2, &v), -1ll);
    EXPECT_EQ(atomic64_read(&v), 1);
    atomic64_set(&v, INT64_MAX);
    atomic64_inc(&v);
    EXPECT_EQ(atomic64_read(&v), INT64_MIN) << "wraps like a machine word";
}

TEST(atomic64, bit_operations_return_old_or_new)
{
    atomic64_t v = ATOMIC64_INIT((s64)0xF0F0000000000F0Fll);
    EXPECT_EQ(atomic64_fetch_or(0x0F00000000000000ll, &v), (s64)0xF0F0000000000F0Fll);
    // The OR above left 0xFFF0000000000F0F, and the mask keeps its top and bottom bytes. The later
    // steps leave 0xF0, 0x30, 0 and finally bit 32 alone.
    EXPECT_EQ(atomic64_and_return((s64)0xFF000000000000FFll, &v), (s64)0xFF0000000000000Fll);
    EXPECT_EQ(atomic64_xor_return((s64)0xFF000000000000FFll, &v), 0xF0ll);
    EXPECT_EQ(atomic64_fetch_and(0x30, &v), 0xF0ll);
    EXPECT_EQ(atomic64_fetch_xor(0x30, &v), 0x30ll);
    atomic64_or(0x100000000ll, &v);
    EXPECT_EQ(atomic64_read(&v), 0x100000000ll);
}

TEST(atomic64, conditional_operations)
{
    struct {
        s64 start, result, after;
    } cases[] = {{0, -1, 0}, {1, 0, 0}, {0x100000000ll, 0xFFFFFFFFll, 0xFFFFFFFFll}, {-5, -6, -5}};
    for (auto &c : cases) {
        atomic64_t v = ATOMIC64_INIT(c.start);
        // Each row returns start - 1, but that is stored only when it is not negative: 0 returns
        // -1 and stays 0.
        EXPECT_EQ(atomic64_dec_if_positive(&v), c.result) << c.start;
        EXPECT_EQ(atomic64_read(&v), c.after) << c.start;
    }
    atomic64_t v = ATOMIC64_INIT(7);
    EXPECT_EQ(atomic64_fetch_add_unless(&v, 5, 7), 7);
    EXPECT_EQ(atomic64_read(&v), 7);
    EXPECT_EQ(atomic64_fetch_add_unless(&v, 5, 8), 7);
    EXPECT_EQ(atomic64_read(&v), 12);
    // The returned old value is how a caller learns whether the exchange happened: 12 differs from
    // the expected 11, so nothing is stored.
    EXPECT_EQ(atomic64_cmpxchg(&v, 11, 1), 12);
    EXPECT_EQ(atomic64_read(&v), 12);
    EXPECT_EQ(atomic64_cmpxchg(&v, 12, 0x123456789ll), 12);
    EXPECT_EQ(atomic64_xchg(&v, 3), 0x123456789ll);
    EXPECT_EQ(atomic64_read(&v), 3);
    EXPECT_FALSE(irqs_disabled());
}
