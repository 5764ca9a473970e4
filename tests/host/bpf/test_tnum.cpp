// Tristate numbers: the table of fixed cases, and every operation checked
// against brute force over the members of small random operands.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "host_names.h"
#include <morvu/tnum.h>

namespace {

// Checks tristate numbers, which pair the known bits with a mask of undetermined ones, called
// wild. The fixed cases compare whole results through eq and so pin down how precise an operation
// is. The random test lists the members of two operands and asks has() whether each concrete
// result is covered. Coverage alone would also accept a result that is wild everywhere, so the two
// kinds of test complete each other.
bool eq(tnum a, tnum b) { return a.bits == b.bits && a.wild == b.wild; }

TEST(tnum, from_range_cases)
{
    EXPECT_TRUE(eq(tnum_from_range(5, 5), tnum_from_const(5)));
    EXPECT_TRUE(eq(tnum_from_range(0, 7), tnum{0, 7}));
    // 8 to 15 agree in everything above the low three bits, so 8 stays known and 7 is wild.
    EXPECT_TRUE(eq(tnum_from_range(8, 15), tnum{8, 7}));
    // The ends differ in the top bit, so no bit below it can be known either.
    EXPECT_TRUE(tnum_is_all_wild(tnum_from_range(0, 1ULL << 63)));
    EXPECT_TRUE(eq(tnum_from_range(0x100, 0x1ff), tnum{0x100, 0xff}));
}

TEST(tnum, arithmetic_cases)
{
    EXPECT_TRUE(eq(tnum_plus(tnum_from_const(40), tnum_from_const(2)), tnum_from_const(42)));
    // 0 or 1, plus 1, is binary 01 or 10. Both low bits vary, so the result is {0, 3}, which also
    // admits 0 and 3.
    EXPECT_TRUE(eq(tnum_plus(tnum{0, 1}, tnum_from_const(1)), tnum{0, 3}));
    const tnum a = {0x1234500, 0xff0000ff};
    const tnum m = tnum_bitand(a, tnum_from_const(0xff));
    EXPECT_TRUE(eq(m, tnum{0x00, 0xff}));
    EXPECT_TRUE(eq(tnum_bitand(tnum{0x81, 0x70}, tnum_from_const(0xff)), tnum{0x81, 0x70}));
    EXPECT_TRUE(eq(tnum_times(tnum_from_const(6), tnum_from_const(7)), tnum_from_const(42)));
    // A known zero factor decides the product, on whichever side it stands.
    EXPECT_TRUE(eq(tnum_times(tnum_from_const(0), tnum_all_wild), tnum_from_const(0)));
    EXPECT_TRUE(eq(tnum_times(tnum_all_wild, tnum_from_const(0)), tnum_from_const(0)));
    // The width picks the sign bit: at 32 bits this value is negative and ones are shifted in, at
    // 64 bits it is positive and zeros are.
    EXPECT_TRUE(eq(tnum_sar(tnum_from_const(0x80000000), 4, 32), tnum_from_const(0xf8000000)));
    EXPECT_TRUE(eq(tnum_sar(tnum_from_const(0x80000000), 4, 64), tnum_from_const(0x8000000)));
    // An unknown sign bit is copied into the four positions below it, so bits 59 to 63 become
    // wild.
    EXPECT_TRUE(eq(tnum_sar(tnum{0, 1ULL << 63}, 4, 64), tnum{0, 0xf8ULL << 56}));
    EXPECT_TRUE(eq(tnum_minus(tnum_from_const(3), tnum_from_const(5)), tnum_from_const((u64)-2)));
}

TEST(tnum, predicates)
{
    // An alignment of 0 asks for nothing.
    EXPECT_TRUE(tnum_aligned_to(tnum_all_wild, 0));
    EXPECT_TRUE(tnum_aligned_to(tnum_from_const(8), 8));
    // Its members are 0 and 4, and 4 is not a multiple of 8.
    EXPECT_FALSE(tnum_aligned_to(tnum{0, 4}, 8));
    EXPECT_TRUE(tnum_contains(tnum_all_wild, tnum_from_const(12345)));
    EXPECT_TRUE(tnum_contains(tnum_all_wild, tnum{3, 0x30}));
    // The first argument is the container: the single value 0 cannot hold every value.
    EXPECT_FALSE(tnum_contains(tnum_from_const(0), tnum_all_wild));
    EXPECT_TRUE(tnum_contains(tnum{8, 7}, tnum_from_const(13)));
    EXPECT_FALSE(tnum_contains(tnum{8, 7}, tnum_from_const(16)));
    EXPECT_TRUE(eq(tnum_low32(tnum{0x100000001ULL, 0xf00000000fULL}), tnum{1, 0xf}));
    // The high half stays in place and is not shifted down.
    EXPECT_TRUE(eq(tnum_high32(tnum{0x100000001ULL, 0xf00000000fULL}), tnum{0x100000000ULL, 0xf000000000ULL}));
    EXPECT_TRUE(eq(tnum_with_low32(tnum_all_wild, 7), tnum{7, 0xffffffff00000000ULL}));
    // The size is in bytes, so 1 keeps the low eight bits.
    EXPECT_TRUE(eq(tnum_truncate(tnum_all_wild, 1), tnum{0, 0xff}));
}

TEST(tnum, strn_formats_and_truncates)
{
    char buf[48];
    EXPECT_EQ(tnum_strn(buf, sizeof(buf), tnum{0, 0xff}), 11);
    EXPECT_STREQ(buf, "(0x0; 0xff)");
    char small[6];
    // The return value is the full length, 11, although the buffer takes only five characters and
    // the terminator.
    EXPECT_EQ(tnum_strn(small, sizeof(small), tnum{0x10, 0xf}), 11);
    EXPECT_STREQ(small, "(0x10");
}

// Operands with a few undetermined bits, so their members can be listed.
tnum random_tnum(std::mt19937_64 &rng)
{
    u64 wild = 0;
    // Five wild bits at most, fewer when positions repeat, which limits an operand to 32 members
    // and a pair to 1024 combinations.
    const unsigned nbits = rng() % 6;
    for (unsigned i = 0; i < nbits; i++) {
        // Low positions most of the time, where carries meet.
        const unsigned pos = rng() % 3 ? rng() % 12 : rng() % 64;
        wild |= 1ULL << pos;
    }
    u64 bits = rng();
    if (rng() % 2)
        bits &= 0xfff;
    // Wild positions are cleared in bits; has() rejects a number in which the two overlap.
    return {bits & ~wild, wild};
}

// Counts through all settings of the wild bits and spreads each count over their positions: {8, 5}
// has positions 0 and 2 and gives 8, 9, 12, 13. The shift by the number of positions needs fewer
// than 64 wild bits.
std::vector<u64> members(tnum a)
{
    std::vector<u64> out;
    std::vector<unsigned> pos;
    for (unsigned i = 0; i < 64; i++)
        if (a.wild >> i & 1)
            pos.push_back(i);
    for (u64 m = 0; m < (1ULL << pos.size()); m++) {
        u64 v = a.bits;
        for (size_t j = 0; j < pos.size(); j++)
            if (m >> j & 1)
                v |= 1ULL << pos[j];
        out.push_back(v);
    }
    return out;
}

// Outside the wild bits v must equal the known ones: {8, 7} has 13, since 13 with the low three
// bits cleared is 8, but not 16.
bool has(tnum t, u64 v) { return (t.bits & t.wild) == 0 && (v & ~t.wild) == t.bits; }

TEST(tnum, operations_contain_every_concrete_result)
{
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937_64 rng(111);
    for (int round = 0; round < 3000; round++) {
        const tnum a = random_tnum(rng), b = random_tnum(rng);
        // Counts stay below the operand width, because C++ leaves larger shifts undefined.
        const u8 n = (u8)(rng() % 64), n32 = (u8)(rng() % 32);
        const tnum plus = tnum_plus(a, b), minus = tnum_minus(a, b), band = tnum_bitand(a, b),
                   bor = tnum_bitor(a, b), bxor = tnum_bitxor(a, b), times = tnum_times(a, b),
                   shl = tnum_shl(a, n), shr = tnum_shr(a, n), sar64 = tnum_sar(a, n, 64),
                   sar32 = tnum_sar(tnum_low32(a), n32, 32), low = tnum_low32(a), trunc = tnum_truncate(a, 2);
        for (u64 x : members(a)) {
            ASSERT_TRUE(has(shl, x << n));
            ASSERT_TRUE(has(shr, x >> n));
            ASSERT_TRUE(has(sar64, (u64)((s64)x >> n)));
            // Going through s32 makes bit 31 the sign, and going back to u32 keeps the upper half
            // zero, as the 32-bit result has it.
            ASSERT_TRUE(has(sar32, (u32)((s32)(u32)x >> n32)));
            ASSERT_TRUE(has(low, (u32)x));
            ASSERT_TRUE(has(trunc, (u16)x));
            ASSERT_TRUE(tnum_contains(a, tnum_from_const(x)));
            for (u64 y : members(b)) {
                ASSERT_TRUE(has(plus, x + y)) << std::hex << x << " + " << y;
                ASSERT_TRUE(has(minus, x - y)) << std::hex << x << " - " << y;
                ASSERT_TRUE(has(band, x & y));
                ASSERT_TRUE(has(bor, x | y));
                ASSERT_TRUE(has(bxor, x ^ y));
                ASSERT_TRUE(has(times, x * y)) << std::hex << x << " * " << y;
            }
        }
        // Ranges: every value between the ends is covered.
        const u64 lo = rng() % 5000, hi = lo + rng() % 300;
        const tnum r = tnum_from_range(lo, hi);
        for (u64 v = lo; v <= hi; v++)
            ASSERT_TRUE(has(r, v));
        // A meet of two descriptions of one value still holds it.
        const u64 x = members(a)[rng() % members(a).size()];
        // Uses b's wild mask around x, so a and other both have x as a member.
        const tnum other = {x & ~b.wild, b.wild};
        ASSERT_TRUE(has(tnum_meet(a, other), x));
        // contains agrees with the members.
        const bool all_in = [&] {
            for (u64 y : members(b))
                if (!has(a, y))
                    return false;
            return true;
        }();
        // Equality tests both directions: accepting too much fails as well as refusing too much.
        ASSERT_EQ(tnum_contains(a, b), all_in);
    }
}

} // namespace
