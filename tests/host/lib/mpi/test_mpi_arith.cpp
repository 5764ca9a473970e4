// Signed arithmetic, division, exponentiation and inverse: the edge cases,
// every aliasing of result and operands, and (on x86-64) libgmp over random
// signed operands of 1 to 80 limbs across the Karatsuba threshold and the
// unequal-length splits.
#include <cstring>
#include <random>
#if MORVU_HOST_ORACLES
#include <gmp.h>
#endif
#include "mpi_test_util.h"

using namespace mpitest;

namespace {
// text drops the sign of a zero, so "(-)" is appended to show a zero result whose sign flag is
// set.
std::string add(const char *a, const char *b)
{
    owned x(hex(a)), y(hex(b)), w(mpi_alloc(0));
    EXPECT_EQ(mpi_add(w, x, y), 0);
    return text(w) + (w->nlimbs == 0 && w->sign ? "(-)" : "");
}
} // namespace

TEST(mpi_arith, addition_signs_and_zero_results)
{
    EXPECT_EQ(add("5", "-5"), "0");
    EXPECT_EQ(add("-5", "5"), "0(-)") << "equal magnitudes take the first operand's sign";
    EXPECT_EQ(add("-3", "5"), "2");
    EXPECT_EQ(add("-3", "-5"), "-8");
    // Two full limbs plus 1 carry into a third limb. The next case goes the other way and must
    // lose that limb again.
    EXPECT_EQ(add("ffffffffffffffff", "1"), "10000000000000000");
    EXPECT_EQ(add("-10000000000000000", "1"), "-ffffffffffffffff");
    EXPECT_EQ(add("0", "-7"), "-7");
}

TEST(mpi_arith, truncating_and_floor_remainders_and_sub_ui)
{
    owned m7(hex("-7")), p5(hex("5")), one(hex("1")), r(mpi_alloc(0)), q(mpi_alloc(0));
    // mpi_reduce rounds the quotient down: -7 = -2 * 5 + 3. The truncating form rounds toward
    // zero, -7 = -1 * 5 - 2, and its remainder keeps the dividend's sign.
    ASSERT_EQ(mpi_reduce(r, m7, p5), 0);
    EXPECT_EQ(text(r), "3");
    ASSERT_EQ(mpi_div_trunc_rem(r, m7, p5), 0);
    EXPECT_EQ(text(r), "-2");
    // The modular helpers do not agree on rounding. mpi_mulm truncates and gives -2, while
    // mpi_addm and mpi_subm round down: -6 becomes 4 and 1 - 5 = -4 becomes 1. A caller that needs
    // a non-negative product has to correct it.
    ASSERT_EQ(mpi_mulm(r, m7, one, p5), 0);
    EXPECT_EQ(text(r), "-2");
    ASSERT_EQ(mpi_addm(r, m7, one, p5), 0);
    EXPECT_EQ(text(r), "4");
    ASSERT_EQ(mpi_subm(r, one, p5, p5), 0);
    EXPECT_EQ(text(r), "1");
    // A dividend shorter than the divisor is the remainder.
    owned n(hex("123456789")), d(hex("1000000000000000000000001"));
    ASSERT_EQ(mpi_div_trunc_qr(q, r, n, d), 0);
    EXPECT_EQ(text(q), "0");
    EXPECT_EQ(text(r), "123456789");

    // The rows cover a result that changes sign, a borrow from the higher limb, a carry that adds
    // a limb to a negative value, and zero results.
    struct {
        const char *u;
        unsigned long v;
        const char *w;
    } sub[] = {{"0", 5, "-5"}, {"3", 5, "-2"}, {"100000000", 1, "ffffffff"}, {"-3", 5, "-8"},
               {"-ffffffff", 1, "-100000000"}, {"0", 0, "0"}, {"1", 1, "0"}};
    for (const auto &c : sub) {
        owned u(hex(c.u)), w(mpi_alloc(0));
        ASSERT_EQ(mpi_sub_ui(w, u, c.v), 0);
        EXPECT_EQ(text(w), c.w) << c.u << " - " << c.v;
        // 100000000 takes two limbs and ffffffff one, so the emptied top limb must be dropped from
        // the count.
        if (std::string(c.u) == "100000000") {
            EXPECT_EQ(w->nlimbs, 1);
        }
        if (std::string(c.u) == "0" && !c.v) {
            EXPECT_EQ(w->sign, 0) << "zero stays non-negative";
        }
    }
}

TEST(mpi_arith, three_limb_divisor_with_all_ones_quotient_estimate)
{
    // Top partial-remainder limb equal to the divisor's top limb.
    owned n(from_limbs({0x12345678, 0, 0, 0x80000000})), d(from_limbs({1, 1, 0x80000000}));
    owned q(mpi_alloc(0)), r(mpi_alloc(0)), back(mpi_alloc(0));
    ASSERT_EQ(mpi_div_trunc_qr(q, r, n, d), 0);
    EXPECT_EQ(text(q), "ffffffff");
    EXPECT_EQ(text(r), "7fffffff0000000012345679");
    // q * d + r = n together with r < d admits just one quotient and remainder for these
    // non-negative values, so this confirms the literals above independently.
    ASSERT_EQ(mpi_multiply(back, q, d), 0);
    ASSERT_EQ(mpi_add(back, back, r), 0);
    EXPECT_EQ(mpi_cmp(back, n), 0);
    EXPECT_LT(mpi_cmp(r, d), 0);
}

TEST(mpi_arith, powm_edge_cases)
{
    owned res(mpi_alloc(0)), zero(hex("0")), one(hex("1")), seven(hex("7")), three(hex("3"));
    // Everything is 0 modulo 1, so even a zero exponent gives 0 here. With modulus 3 the same call
    // gives the usual 1.
    ASSERT_EQ(mpi_powm(res, seven, zero, one), 0);
    EXPECT_EQ(text(res), "0");
    ASSERT_EQ(mpi_powm(res, seven, zero, three), 0);
    EXPECT_EQ(text(res), "1");
    ASSERT_EQ(mpi_powm(res, zero, three, seven), 0);
    EXPECT_EQ(text(res), "0");
    // A zero modulus is refused with an error code and not treated as a division.
    EXPECT_EQ(mpi_powm(res, seven, three, zero), -EINVAL);
    // A base larger than the modulus gives the same as its residue.
    owned big(hex("123456789abcdef0123456789abcdef")), mod(hex("fffffffb")), r2(mpi_alloc(0)),
        red(mpi_alloc(0));
    ASSERT_EQ(mpi_powm(res, big, seven, mod), 0);
    ASSERT_EQ(mpi_reduce(red, big, mod), 0);
    ASSERT_EQ(mpi_powm(r2, red, seven, mod), 0);
    EXPECT_EQ(mpi_cmp(res, r2), 0);
    // Negative base: odd exponent gives m - (|b|^e mod m), even a
    // non-negative result.
    owned mb(hex("-2")), m11(hex("b")), two(hex("2"));
    ASSERT_EQ(mpi_powm(res, mb, three, m11), 0);
    EXPECT_EQ(text(res), "3"); // 11 - 8
    ASSERT_EQ(mpi_powm(res, mb, two, m11), 0);
    EXPECT_EQ(text(res), "4");
    EXPECT_EQ(res->sign, 0);
}

TEST(mpi_arith, powm_result_may_be_base_exponent_or_modulus)
{
    const char *b = "1fedcba9876543210fedcba98765", *e = "10001", *m = "f123456789abcdef0123456789abcdef1";
    // The expected value comes from a call whose result record is separate from the operands. Each
    // block below then parses fresh copies, because the call overwrites one of them.
    owned B(hex(b)), E(hex(e)), M(hex(m)), want(mpi_alloc(0));
    ASSERT_EQ(mpi_powm(want, B, E, M), 0);
    {
        owned x(hex(b)), y(hex(e)), z(hex(m));
        ASSERT_EQ(mpi_powm(x, x, y, z), 0);
        EXPECT_EQ(mpi_cmp(x, want), 0);
    }
    {
        owned x(hex(b)), y(hex(e)), z(hex(m));
        ASSERT_EQ(mpi_powm(y, x, y, z), 0);
        EXPECT_EQ(mpi_cmp(y, want), 0);
    }
    {
        owned x(hex(b)), y(hex(e)), z(hex(m));
        ASSERT_EQ(mpi_powm(z, x, y, z), 0);
        EXPECT_EQ(mpi_cmp(z, want), 0);
    }
}

TEST(mpi_arith, invm_cases_and_missing_inverses)
{
    // The columns are the value, the modulus, the expected return and the expected inverse. A null
    // inverse in a row that returns 1 means that only the product check applies. As examples, 3 *
    // 5 = 15 = 2 * 7 + 1 and 4 * 7 = 28 = 3 * 9 + 1.
    struct {
        const char *a, *n;
        int ret;
        const char *x;
    } cases[] = {
        {"3", "7", 1, "5"}, {"0", "7", 0, nullptr}, {"5", "1", 0, nullptr},
        {"2", "4", 0, nullptr}, {"6", "9", 0, nullptr}, {"4", "9", 1, "7"},
        {"10001", "3cfb1e0a6d4c3f7c9d2d4d4b9b6b0c0e5", 1, nullptr},
    };
    for (const auto &c : cases) {
        // The result record starts with a recognizable value, so a write during a failed call
        // would show.
        owned a(hex(c.a)), n(hex(c.n)), x(hex("abc"));
        EXPECT_EQ(mpi_invm(x, a, n), c.ret) << c.a << " mod " << c.n;
        if (!c.ret) {
            EXPECT_EQ(text(x), "abc") << "x untouched";
            continue;
        }
        if (c.x) {
            EXPECT_EQ(text(x), c.x);
        }
        // Whatever inverse was returned, multiplying it by a has to leave 1. This is the main
        // check for the row that lists no expected inverse.
        owned t(mpi_alloc(0));
        ASSERT_EQ(mpi_mulm(t, x, a, n), 0);
        EXPECT_EQ(text(t), "1");
    }
}

#if MORVU_HOST_ORACLES
namespace {
// Ties an mpz_t to a scope. The conversion serves real GMP functions, but macros such as mpz_sgn
// read the fields directly and need the .z member spelled out.
struct zv {
    mpz_t z;
    zv() { mpz_init(z); }
    ~zv() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
};

void to_mpz(mpz_ptr z, MPI a)
{
    // The -1 tells GMP that the least significant limb comes first, with 4-byte words in native
    // byte order. The import gives a non-negative number, so the sign is applied afterwards.
    mpz_import(z, static_cast<size_t>(a->nlimbs), -1, 4, 0, 0, a->d);
    if (a->sign)
        mpz_neg(z, z);
}

// Our value must equal z; a zero may carry either sign.
::testing::AssertionResult same(MPI a, mpz_ptr z)
{
    zv t;
    to_mpz(t, a);
    // GMP has no negative zero, so a zero record with its sign set becomes plain 0 and compares
    // equal.
    if (!mpz_cmp(t, z))
        return ::testing::AssertionSuccess();
    // With a null buffer mpz_get_str allocates the string itself, and it is released with free
    // once the message holds a copy.
    char *s = mpz_get_str(nullptr, 16, z);
    auto r = ::testing::AssertionFailure() << "got " << text(a) << " want " << s;
    free(s);
    return r;
}

// The fixed seed makes each run produce the same operands.
struct gen {
    std::mt19937 rng{0x6d707631};
    MPI operand(int nlimbs, bool allow_negative = true)
    {
        std::vector<uint32_t> l(static_cast<size_t>(nlimbs));
        // One pattern in eight sets all limbs to ffffffff to provoke long carries, one zeroes
        // about a third of the limbs, and one keeps the top limb between 1 and 3. The remaining
        // five leave the limbs random.
        const unsigned pattern = rng() % 8;
        for (auto &w : l) {
            w = rng();
            if (pattern == 0)
                w = 0xffffffffu;
            else if (pattern == 1 && rng() % 3 == 0)
                w = 0;
        }
        if (pattern == 2)
            l.back() = 1 + rng() % 3;
        // The top limb is never zero, so the requested size is the real size and an operand can
        // always serve as divisor or modulus.
        if (!l.back())
            l.back() = 1;
        return from_limbs(l, allow_negative ? static_cast<int>(rng() & 1) : 0);
    }
    // Half of the picks come from the list, which crowds around 16 and 32, and half are uniform
    // from 1 to 80. The modulo 16 is the length of the list and has to change with it.
    int size()
    {
        static const int interesting[] = {1, 2, 3, 7, 15, 16, 17, 20, 31, 32, 33, 45, 50, 52, 64, 80};
        return rng() % 2 ? interesting[rng() % 16] : 1 + static_cast<int>(rng() % 80);
    }
};
} // namespace

TEST(mpi_oracle, signed_operations_in_every_aliasing_match_libgmp)
{
    gen g;
    for (int iter = 0; iter < 400; iter++) {
        owned u(g.operand(g.size())), v(g.operand(g.size()));
        zv zu, zv_, want, want2;
        to_mpz(zu, u);
        to_mpz(zv_, v);
        // w fresh, w = u, w = v, and u = v as one record.
        for (int alias = 0; alias < 4; alias++) {
            auto run = [&](auto op, auto ref, const char *name) {
                // Each operation gets its own copies, since under aliasing the result overwrites
                // an operand that the next one needs.
                owned a(mpi_duplicate(u)), b(mpi_duplicate(v)), w(mpi_alloc(0));
                MPI out = alias == 1 ? a.v : alias == 2 ? b.v : w.v;
                MPI second = alias == 3 ? a.v : b.v;
                zv za, zb, zw;
                // The operands are converted before the call. Afterwards a or b may already hold
                // the result.
                to_mpz(za, a);
                to_mpz(zb, second);
                ASSERT_EQ(op(out, a.v, second), 0) << name;
                ref(zw, za, zb);
                ASSERT_TRUE(same(out, zw)) << name << " alias " << alias << " sizes " << u->nlimbs << "/"
                                           << v->nlimbs;
            };
            run(mpi_add, mpz_add, "add");
            run(mpi_subtract, mpz_sub, "sub");
            run(mpi_multiply, mpz_mul, "mul");
        }
        // Division: q or r may be n or d.
        for (int alias = 0; alias < 5; alias++) {
            // Case 0 uses fresh records; 1 and 2 put q or r over the dividend, 3 and 4 over the
            // divisor. q and r are distinct records in every case.
            owned n(mpi_duplicate(u)), d(mpi_duplicate(v)), q0(mpi_alloc(0)), r0(mpi_alloc(0));
            MPI q = alias == 1 ? n.v : alias == 3 ? d.v : q0.v;
            MPI r = alias == 2 ? n.v : alias == 4 ? d.v : r0.v;
            mpz_tdiv_qr(want, want2, zu, zv_);
            ASSERT_EQ(mpi_div_trunc_qr(q, r, n, d), 0);
            ASSERT_TRUE(same(q, want)) << "tdiv q alias " << alias;
            ASSERT_TRUE(same(r, want2)) << "tdiv r alias " << alias;
        }
        {
            owned n(mpi_duplicate(u)), d(mpi_duplicate(v)), r(mpi_alloc(0));
            mpz_fdiv_r(want, zu, zv_);
            ASSERT_EQ(mpi_div_floor_rem(r, n, d), 0);
            ASSERT_TRUE(same(r, want)) << "fdiv";
            // The divisor is overwritten here, so this call comes last in the block. The first one
            // wrote to r and left n and d intact.
            ASSERT_EQ(mpi_div_floor_rem(d, n, d), 0);
            ASSERT_TRUE(same(d, want)) << "fdiv into the divisor";
        }
        {
            // The modulus is a copy of v. The reference truncates for mulm and rounds down for
            // addm and subm, where a negative modulus makes a nonzero remainder negative as well.
            owned w(mpi_alloc(0)), m(mpi_duplicate(v));
            mpz_mul(want, zu, zu);
            mpz_tdiv_r(want, want, zv_);
            ASSERT_EQ(mpi_mulm(w, u, u, m), 0);
            ASSERT_TRUE(same(w, want)) << "mulm";
            mpz_add(want, zu, zv_);
            mpz_fdiv_r(want, want, zv_);
            ASSERT_EQ(mpi_addm(w, u, v, m), 0);
            ASSERT_TRUE(same(w, want)) << "addm";
            mpz_sub(want, zu, zv_);
            mpz_fdiv_r(want, want, zv_);
            ASSERT_EQ(mpi_subm(w, u, v, m), 0);
            ASSERT_TRUE(same(w, want)) << "subm";
            const uint32_t word = v->d[0];
            mpz_sub_ui(want, zu, word);
            ASSERT_EQ(mpi_sub_ui(w, u, word), 0);
            ASSERT_TRUE(same(w, want)) << "sub_ui";
            // Shifts from 0 to 99 include none at all, whole limbs at 32, 64 and 96, and mixed
            // ones. Short operands can be shifted out completely.
            const unsigned sh = g.rng() % 100;
            mpz_mul_2exp(want, zu, sh);
            ASSERT_EQ(mpi_shl(w, u, sh), 0);
            ASSERT_TRUE(same(w, want)) << "shl " << sh;
            // A right shift works on the magnitude and so rounds toward zero: -3 shifted by 1
            // gives -1, not -2.
            mpz_tdiv_q_2exp(want, zu, sh);
            ASSERT_EQ(mpi_shr(w, u, sh), 0);
            ASSERT_TRUE(same(w, want)) << "shr " << sh;
        }
    }
}

TEST(mpi_oracle, limb_products_on_both_sides_of_the_threshold_and_the_splits)
{
    gen g;
    // Each pair lists the larger size first. Equal pairs are also squared below.
    const int shapes[][2] = {{15, 15}, {16, 16}, {17, 17}, {33, 33}, {45, 20}, {52, 20}, {50, 16},
                             {64, 64}, {80, 17}, {31, 31}, {32, 32}, {40, 39}};
    for (const auto &s : shapes) {
        owned u(g.operand(s[0], false)), v(g.operand(s[1], false));
        std::vector<uint32_t> w(static_cast<size_t>(s[0] + s[1]));
        mpi_limb_t top;
        ASSERT_EQ(mpi_limbs_mul(w.data(), u->d, s[0], v->d, s[1], &top), 0);
        // The product fills s[0] + s[1] limbs, and the limb reported through top has to be the
        // highest of them, even when it is zero.
        EXPECT_EQ(top, w.back());
        zv zu, zvv, got, want;
        to_mpz(zu, u);
        to_mpz(zvv, v);
        mpz_mul(want, zu, zvv);
        mpz_import(got, w.size(), -1, 4, 0, 0, w.data());
        EXPECT_EQ(mpz_cmp(got, want), 0) << s[0] << "x" << s[1];
        if (s[0] == s[1]) {
            std::vector<uint32_t> sq(static_cast<size_t>(2 * s[0]));
            ASSERT_EQ(mpi_limbs_mul_equal(sq.data(), u->d, u->d, s[0]), 0);
            mpz_mul(want, zu, zu);
            mpz_import(got, sq.size(), -1, 4, 0, 0, sq.data());
            EXPECT_EQ(mpz_cmp(got, want), 0) << "square " << s[0];
        }
    }
    // The shift functions return the bits that fall out. To the left, the top bit comes back as 1;
    // to the right, the low bit comes back in the highest position, 80000000.
    uint32_t one = 0x80000000u, out;
    EXPECT_EQ(mpi_limbs_shl(&out, &one, 1, 1), 1u);
    EXPECT_EQ(out, 0u);
    one = 1;
    EXPECT_EQ(mpi_limbs_shr(&out, &one, 1, 1), 0x80000000u);
    EXPECT_EQ(out, 0u);
}

TEST(mpi_oracle, powm_with_aliasing_and_invm_on_coprime_pairs_match_libgmp)
{
    gen g;
    for (int iter = 0; iter < 60; iter++) {
        static const int msizes[] = {1, 2, 3, 8, 15, 16, 17, 24, 33, 40};
        owned b(g.operand(g.size())), e(g.operand(1 + static_cast<int>(g.rng() % 3))),
            m(g.operand(msizes[iter % 10]));
        zv zb, ze, zm, want;
        to_mpz(zb, b);
        to_mpz(ze, e);
        to_mpz(zm, m);
        // mpi_powm is compared on the magnitudes of exponent and modulus. Without this, GMP would
        // read a negative exponent as a request for an inverse.
        mpz_abs(ze, ze);
        mpz_abs(zm, zm);
        mpz_powm(want, zb, ze, zm);
        // A corrected negative result takes the modulus's sign.
        if (b->sign && (e->d[0] & 1) && mpz_sgn(want.z) && m->sign)
            mpz_neg(want, want);
        // The result goes to a fresh record, then over the base, the exponent and the modulus in
        // turn, with new copies each time.
        for (int alias = 0; alias < 4; alias++) {
            owned x(mpi_duplicate(b)), y(mpi_duplicate(e)), z(mpi_duplicate(m)), r(mpi_alloc(0));
            MPI res = alias == 1 ? x.v : alias == 2 ? y.v : alias == 3 ? z.v : r.v;
            ASSERT_EQ(mpi_powm(res, x, y, z), 0);
            ASSERT_TRUE(same(res, want)) << "powm alias " << alias << " m " << m->nlimbs;
        }
        owned a(g.operand(g.size(), false)), n(g.operand(1 + static_cast<int>(g.rng() % 40), false)),
            x(hex("77"));
        zv za, zn, zi;
        to_mpz(za, a);
        to_mpz(zn, n);
        // A modulus of 1 counts as having no inverse, as in the table of invm cases, so it is
        // decided here before GMP is asked.
        const bool exists = mpz_cmp_ui(zn.z, 1) && mpz_invert(zi, za, zn);
        const int r = mpi_invm(x, a, n);
        ASSERT_EQ(r, exists ? 1 : 0) << "invm " << a->nlimbs << "/" << n->nlimbs;
        if (exists) {
            ASSERT_TRUE(same(x, zi));
        } else {
            ASSERT_EQ(text(x), "77");
        }
    }
}
#endif

TEST(mpi_arith, rsa_2048_signature_fixture_verifies)
{
    // n, e = 65537 and the raw signature s of a fixed m, made with the
    // openssl command: s^e mod n = m.
#include "kernel/rsa2048_fixture.inc"
    // The exponent text is hexadecimal, so 10001 is 65537. The result is compared with m as a
    // plain number, with no padding step in between.
    owned n(hex(rsa_n)), e(hex("10001")), s(hex(rsa_s)), m(hex(rsa_m)), r(mpi_alloc(0));
    ASSERT_EQ(mpi_powm(r, s, e, n), 0);
    EXPECT_EQ(mpi_cmp(r, m), 0);
}
