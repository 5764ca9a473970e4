// The big-number record: allocation and growth, copies and constants, bit
// access, shifts and comparison, including zeros with the sign set.
#include "mpi_test_util.h"

using namespace mpitest;

TEST(mpi_core, alloc_zero_has_no_limbs_until_a_value_needs_one)
{
    // A request for zero limbs yields a record with a null limb pointer, and mpi_set_ui makes room
    // for the first limb itself. Storing 0 uses no limb, so nlimbs falls back to 0.
    owned a(mpi_alloc(0));
    ASSERT_NE(a.v, nullptr);
    EXPECT_EQ(a->d, nullptr);
    EXPECT_EQ(a->alloced, 0);
    ASSERT_EQ(mpi_set_ui(a, 7), a.v);
    EXPECT_EQ(a->alloced, 1);
    EXPECT_EQ(a->nlimbs, 1);
    EXPECT_EQ(a->d[0], 7u);
    ASSERT_EQ(mpi_set_ui(a, 0), a.v);
    EXPECT_EQ(a->nlimbs, 0);
}

TEST(mpi_core, growth_is_exact_keeps_the_value_and_refuses_overflowing_sizes)
{
    owned a(from_limbs({1, 2}));
    ASSERT_EQ(mpi_grow(a, 5), 0);
    EXPECT_EQ(a->alloced, 5);
    EXPECT_EQ(a->d[0], 1u);
    EXPECT_EQ(a->d[1], 2u);
    // Limbs added by growth read as zero.
    EXPECT_EQ(a->d[4], 0u);
    ASSERT_EQ(mpi_grow(a, 3), 0);
    EXPECT_EQ(a->alloced, 5) << "never shrinks";
    // 0x40000000 limbs of four bytes come to 2^32 bytes, which 32 bits cannot count. The refusal
    // must leave the record as it was.
    EXPECT_EQ(mpi_grow(a, 0x40000000u), -ENOMEM);
    EXPECT_EQ(a->alloced, 5);
}

TEST(mpi_core, nbits_normalises_and_counts_to_the_top_set_bit)
{
    // Bit 4 is the top set bit of 0x10, so the count is 5. Counting also trims the two zero limbs
    // on top, so the call changes its argument.
    owned a(from_limbs({0x10, 0, 0}));
    EXPECT_EQ(mpi_get_nbits(a), 5u);
    EXPECT_EQ(a->nlimbs, 1);
    owned z(from_limbs({0, 0}));
    EXPECT_EQ(mpi_get_nbits(z), 0u);
    EXPECT_EQ(z->nlimbs, 0);
}

TEST(mpi_core, bits_beyond_the_used_limbs)
{
    owned a(from_limbs({0xffffffffu, 0x80000000u}));
    // Bit n sits in limb n / 32: 63 is the top bit of d[1], while 64 would need a third limb and
    // reads as 0.
    EXPECT_EQ(mpi_test_bit(a, 63), 1);
    EXPECT_EQ(mpi_test_bit(a, 64), 0);
    EXPECT_EQ(mpi_test_bit(a, 1000), 0);
    mpi_clear_bit(a, 63);
    EXPECT_EQ(a->d[1], 0u);
    mpi_clear_bit(a, 200); // beyond: nothing
    owned one(mpi_alloc_word(1));
    ASSERT_EQ(mpi_set_highbit(one, 40), 0);
    EXPECT_EQ(text(one), "10000000001");
    EXPECT_EQ(one->nlimbs, 2);
    owned h(from_limbs({0xffffffffu, 0xffffffffu}));
    // Setting the high bit also clears everything above it: of 64 one bits, 0 to 40 remain, which
    // is 41 ones.
    ASSERT_EQ(mpi_set_highbit(h, 40), 0);
    EXPECT_EQ(text(h), "1ffffffffff") << "bits above 40 vanish";
}

TEST(mpi_core, comparisons_rank_signs_lengths_and_signed_zeros)
{
    owned m232(from_limbs({0, 1}, 1)), m1(from_limbs({1}, 1)), p232(from_limbs({0, 1})), p1(mpi_alloc_word(1));
    EXPECT_LT(mpi_cmp(m232, m1), 0);
    EXPECT_GT(mpi_cmp(p232, p1), 0);
    EXPECT_GT(mpi_cmpabs(m232, p1), 0);
    EXPECT_EQ(mpi_cmpabs(m1, p1), 0);
    owned nz(mpi_alloc(1)), z(mpi_alloc(1));
    // A zero with its sign set ranks below a plain zero in mpi_cmp, yet mpi_cmp_ui calls it equal
    // to 0. The two are not interchangeable as a test for zero.
    nz->sign = 1;
    EXPECT_EQ(mpi_cmp(nz, z), -1);
    EXPECT_EQ(mpi_cmp_ui(nz, 0), 0);
    EXPECT_EQ(mpi_cmp_ui(m1, 0), -1);
    EXPECT_EQ(mpi_cmp_ui(p232, 0xffffffffu), 1);
    EXPECT_EQ(mpi_cmp_ui(p1, 2), -1);
    EXPECT_EQ(mpi_cmp_ui(p1, 1), 0);
    EXPECT_EQ(mpi_cmp_ui(z, 3), -1);
}

TEST(mpi_core, cond_swap_exchanges_only_when_asked_and_only_when_it_fits)
{
    owned a(from_limbs({1, 2}, 1)), b(from_limbs({3}));
    // b needs room for both limbs of a before the exchange can happen; sign and limb count move
    // along with the limbs.
    ASSERT_EQ(mpi_grow(b, 2), 0);
    mpi_cond_swap(a, b, 0);
    EXPECT_EQ(text(a), "-200000001");
    EXPECT_EQ(text(b), "3");
    mpi_cond_swap(a, b, 1);
    EXPECT_EQ(text(a), "3");
    EXPECT_EQ(a->nlimbs, 1);
    EXPECT_EQ(text(b), "-200000001");
    owned big(from_limbs({1, 2, 3})), small(mpi_alloc_word(9));
    // small has room for one limb and big uses three, so the request is ignored and both keep
    // their values.
    mpi_cond_swap(big, small, 1);
    EXPECT_EQ(text(big), "300000002" "00000001");
    EXPECT_EQ(text(small), "9");
}

TEST(mpi_core, constants_and_copies_drop_the_constant_flags)
{
    ASSERT_EQ(mpi_init(), 0);
    EXPECT_EQ(text(mpi_const(MPI_C_EIGHT)), "8");
    EXPECT_EQ(mpi_const(MPI_C_EIGHT)->flags, MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    seam_log_clear();
    EXPECT_EQ(mpi_const(6), nullptr);
    EXPECT_NE(std::string(seam_log()).find("MPI: invalid mpi_const selector 6"), std::string::npos);
    owned c(mpi_set(nullptr, mpi_const(MPI_C_THREE)));
    EXPECT_EQ(text(c), "3");
    // A copy of a constant must be writable, so neither mpi_set nor mpi_duplicate carries the
    // flags over, whereas mpi_alloc_same_size does keep them.
    EXPECT_EQ(c->flags, 0u);
    owned d(mpi_duplicate(mpi_const(MPI_C_FOUR)));
    EXPECT_EQ(d->flags, 0u);
    owned s(mpi_alloc_same_size(mpi_const(MPI_C_FOUR)));
    EXPECT_EQ(s->flags, MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    EXPECT_EQ(s->nlimbs, 0);
    // The flags are reset so that the owner releases an ordinary record.
    s->flags = 0;
}

TEST(mpi_core, free_reports_unknown_flags_and_still_frees)
{
    const long live = seam_live_objects();
    // A plain MPI rather than an owned one, because the test frees it by hand and an owner would
    // free it again.
    MPI a = mpi_alloc(2);
    a->flags = 64;
    seam_log_clear();
    mpi_free(a);
    EXPECT_NE(std::string(seam_log()).find("invalid flag value in mpi"), std::string::npos);
    EXPECT_EQ(seam_live_objects(), live);
    mpi_free(nullptr);
    mpi_clear(nullptr);
}

TEST(mpi_core, shifts_by_limbs_and_bits_in_place_and_into_another_record)
{
    // Shifts work on the magnitude and keep the sign, so right shifts of negative values round
    // towards zero. A count of 65 is two whole limbs plus one bit: the top digits 123 move right
    // by one and give 91.
    struct {
        const char *in;
        unsigned n;
        const char *shl, *shr;
    } cases[] = {
        {"1", 0, "1", "1"},
        {"1", 1, "2", "0"},
        {"-123456789abcdef", 4, "-123456789abcdef0", "-123456789abcde"},
        {"ffffffff", 32, "ffffffff00000000", "0"},
        {"80000000ffffffff", 31, "400000007fffffff80000000", "100000001"},
        {"123456789abcdef0123", 65, "2468acf13579bde02460000000000000000", "91"},
        {"0", 17, "0", "0"},
    };
    for (const auto &c : cases) {
        // x starts without limbs, so the left shift has to grow it. The right shift then reuses x,
        // so leftover limbs of the longer result would show up in the text.
        owned a(hex(c.in)), x(mpi_alloc(0));
        ASSERT_EQ(mpi_shl(x, a, c.n), 0);
        EXPECT_EQ(text(x), c.shl) << c.in << " << " << c.n;
        ASSERT_EQ(mpi_shr(x, a, c.n), 0);
        EXPECT_EQ(text(x), c.shr) << c.in << " >> " << c.n;
        owned b(hex(c.in));
        ASSERT_EQ(mpi_shl(b, b, c.n), 0);
        EXPECT_EQ(text(b), c.shl);
        ASSERT_EQ(mpi_shr(b, b, c.n), 0);
        EXPECT_EQ(text(b), c.in) << "in place round trip";
    }
    // Dropping the lowest limb of {1, 2, 3} leaves {2, 3}; moving up by two puts 16 zero digits
    // below. Shifting out more limbs than there are gives zero.
    owned a(from_limbs({1, 2, 3}));
    mpi_shr_limbs(a, 1);
    EXPECT_EQ(text(a), "300000002");
    ASSERT_EQ(mpi_shl_limbs(a, 2), 0);
    EXPECT_EQ(text(a), "3000000020000000000000000");
    mpi_shr_limbs(a, 9);
    EXPECT_EQ(a->nlimbs, 0);
}
