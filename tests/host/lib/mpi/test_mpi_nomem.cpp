// Allocation failure at every point of every growing operation: the error
// comes back, the target keeps its value, and nothing leaks or overruns
// (AddressSanitizer watches the limb arrays).
#include <functional>
#include <string>
#include "mpi_test_util.h"
#include <morvu/mpi_ec.h>

using namespace mpitest;

namespace {
// Runs op with the k-th and later allocations failing, for k = 0, 1, ...
// until it succeeds (past 300 every 37th point, for the curve loops with
// thousands of allocations); target() names the value that must not change.
void every_failure_point(const char *name, const std::function<int()> &op,
                         const std::function<std::string()> &target)
{
    // Runs before the first live count, so that nothing it allocates is taken for a leak.
    ASSERT_EQ(mpi_init(), 0);
    int failures = 0;
    for (long k = 0; k < 100000; k += k < 300 ? 1 : 37) {
        // Both snapshots are taken anew in each round. An operation that overwrites its own
        // operand can be repeated only because a failed round leaves that operand unchanged.
        const std::string before = target();
        const long live = seam_live_objects();
        seam_fail_allocations_after(k);
        const int r = op();
        // Failures go off before anything is checked, since otherwise they would reach the
        // allocations of the checks and of later tests.
        seam_fail_allocations_after(-1);
        if (r == 0) {
            // Success at k = 0 means that no allocation was hit, so the run would have proved
            // nothing.
            EXPECT_GT(failures, 0) << name << ": the operation never allocated";
            return;
        }
        failures++;
        ASSERT_EQ(r, -ENOMEM) << name << " k=" << k;
        ASSERT_EQ(target(), before) << name << " changed its target at k=" << k;
        ASSERT_EQ(seam_live_objects(), live) << name << " leaked at k=" << k;
    }
    ADD_FAILURE() << name << " never succeeded";
}

MPI big(int nlimbs, uint32_t seed, int sign = 0)
{
    // The generator wraps modulo 2^32, and seed keeps the raw value while the limb gets its low
    // bit set: seed 1 gives 1103527590 and the limb 1103527591. No limb is ever zero, so the
    // number really has nlimbs limbs.
    std::vector<uint32_t> l(static_cast<size_t>(nlimbs));
    for (auto &w : l)
        w = (seed = seed * 1103515245u + 12345u) | 1;
    return from_limbs(l, sign);
}
} // namespace

TEST(mpi_nomem, signed_operations_keep_their_target)
{
    // With u negative and v positive, add has to subtract magnitudes and subtract has to add them.
    // The target holds one limb, so it must grow for either result.
    owned u(big(20, 1, 1)), v(big(18, 2)), w(hex("123"));
    every_failure_point("add", [&] { return mpi_add(w, u, v); }, [&] { return text(w); });
    owned w2(hex("5"));
    every_failure_point("subtract", [&] { return mpi_subtract(w2, u, v); }, [&] { return text(w2); });
    owned w3(hex("7"));
    every_failure_point("multiply karatsuba", [&] { return mpi_multiply(w3, u, v); }, [&] { return text(w3); });
    owned a(big(5, 3)), b(big(4, 4));
    // The target is also a factor, so a product written into it before the last allocation would
    // spoil the value on failure.
    every_failure_point("multiply into an operand", [&] { return mpi_multiply(a, a, b); },
                        [&] { return text(a); });
    owned c(big(3, 5));
    // Three limbs times three need at most six, so c has room already. The failures must then come
    // from working storage, and the operand must survive them.
    ASSERT_EQ(mpi_grow(c, 10), 0);
    every_failure_point("multiply aliasing with room", [&] { return mpi_multiply(c, c, c); },
                        [&] { return text(c); });
    owned s(hex("1"));
    every_failure_point("sub_ui", [&] { return mpi_sub_ui(s, u, 7); }, [&] { return text(s); });
}

TEST(mpi_nomem, divisions_and_modular_forms_keep_their_targets)
{
    owned n(big(30, 6, 1)), d(big(7, 7)), q(hex("9")), r(hex("8"));
    // 0x10 leaves 27 zero bits at the top of the divisor.
    d->d[6] = 0x10; // needs normalising
    // Both results go into one text, so changing just the quotient or just the remainder before
    // failing is caught too.
    every_failure_point("div_trunc_qr", [&] { return mpi_div_trunc_qr(q, r, n, d); },
                        [&] { return text(q) + "/" + text(r); });
    owned n2(big(30, 8)), d2(big(7, 9));
    every_failure_point("div_trunc_qr, q = n", [&] { return mpi_div_trunc_qr(n2, r, n2, d2); },
                        [&] { return text(n2) + "/" + text(r); });
    owned d3(big(7, 10));
    // The remainder replaces the divisor, which must stay intact until nothing can fail any more.
    every_failure_point("div_floor_rem into the divisor", [&] { return mpi_div_floor_rem(d3, n, d3); },
                        [&] { return text(d3); });
    owned w(hex("3")), m(big(9, 11));
    every_failure_point("addm", [&] { return mpi_addm(w, n, d, m); }, [&] { return text(w); });
    every_failure_point("subm", [&] { return mpi_subm(w, n, d, m); }, [&] { return text(w); });
    every_failure_point("mulm", [&] { return mpi_mulm(w, n, n, m); }, [&] { return text(w); });
}

TEST(mpi_nomem, powm_and_invm_keep_their_targets)
{
    owned base(big(24, 12)), exp(big(2, 13)), mod(big(20, 14));
    // The top limb uses 13 of its 32 bits, so the modulus has leading zero bits. The base has 24
    // limbs against 20 here and is larger than the modulus.
    mod->d[19] = 0x1234;
    every_failure_point("powm, res = base", [&] { return mpi_powm(base, base, exp, mod); },
                        [&] { return text(base); });
    owned res(hex("42")), nb(big(3, 15, 1)), e3(hex("3"));
    every_failure_point("powm negative base", [&] { return mpi_powm(res, nb, e3, mod); },
                        [&] { return text(res); });
    owned x(hex("55")), a(big(6, 16)), p(big(8, 17));
    every_failure_point("invm", [&] {
        const int ret = mpi_invm(x, a, p);
        // A result of zero or more is an answer and counts as success; only negative values are
        // errors to the helper.
        return ret < 0 ? ret : 0;
    }, [&] { return text(x); });
}

TEST(mpi_nomem, bit_and_format_operations)
{
    owned a(big(3, 18)), x(hex("1"));
    // 70 bits are two limbs and six bits, far more than the single limb of x can hold.
    every_failure_point("shl", [&] { return mpi_shl(x, a, 70); }, [&] { return text(x); });
    every_failure_point("shl in place", [&] { return mpi_shl(a, a, 33); }, [&] { return text(a); });
    owned h(hex("5"));
    every_failure_point("set_highbit", [&] { return mpi_set_highbit(h, 300); }, [&] { return text(h); });
    owned l(hex("5"));
    every_failure_point("shl_limbs", [&] { return mpi_shl_limbs(l, 4); }, [&] { return text(l); });
    owned v(hex("5"));
    const std::string digits(200, '7');
    every_failure_point("fromstr", [&] { return mpi_fromstr(v, digits.c_str()); }, [&] { return text(v); });
    // mpi_scanval reports failure by null alone, so the code is supplied here. There is no target
    // to watch, and the empty text leaves the leak check.
    every_failure_point("scanval", [&] {
        MPI m = mpi_scanval("-0x123456789abcdef0123456789");
        mpi_free(m);
        return m ? 0 : -ENOMEM;
    }, [] { return std::string(); });
    owned p(big(9, 19, 1));
    every_failure_point("print", [&] {
        uint8_t buf[256];
        size_t n;
        const int r = mpi_print(MPI_FORMAT_HEX, buf, sizeof(buf), &n, p);
        // The helper accepts no failure code but -ENOMEM, so -EINVAL is mapped to it. The 256
        // bytes are ample: nine limbs make 72 digits, plus sign, padding and terminator.
        return r == -EINVAL ? -ENOMEM : r;
    }, [] { return std::string(); });
}

namespace {
// The curve, the point and the scalar exist before the failures start.
struct curve_case {
    mpi_ec_model model;
    mpi_ec_dialect dialect;
    owned P, A, B, X, Y, K;
    curve_case(mpi_ec_model m, mpi_ec_dialect d, const char *p, const char *a, const char *b, const char *x,
               const char *y)
        : model(m), dialect(d), P(hex(p)), A(hex(a)), B(hex(b)), X(hex(x)), Y(hex(y)), K(hex("1d3f"))
    {
    }
    int run()
    {
        mpi_ec_context ctx{};
        // Returns without mpi_ec_deinit, so a failed mpi_ec_init has to release its own partial
        // work; the live count shows whether it did.
        int r = mpi_ec_init(&ctx, model, dialect, 0, P, A, B);
        if (r)
            return r;
        // Both points start zeroed because the cleanup below frees the parts of each, even when
        // the second was never initialised.
        mpi_point pt{}, out{};
        if ((r = mpi_point_init(&pt)) == 0 && (r = mpi_point_init(&out)) == 0) {
            if (!mpi_set(pt.x, X) || !mpi_set(pt.y, Y) || !mpi_set_ui(pt.z, 1))
                r = -ENOMEM;
            if (!r)
                r = mpi_ec_mul_point(&out, K, &pt, &ctx);
            // The Montgomery case ends after the multiplication; the other models also convert to
            // affine form and test the curve equation.
            if (!r && model != MPI_EC_MONTGOMERY) {
                MPI ax = mpi_alloc(0), ay = mpi_alloc(0);
                if (!ax || !ay) {
                    r = -ENOMEM;
                } else {
                    const int g = mpi_ec_get_affine(ax, ay, &out, &ctx);
                    // -1 is an answer rather than an allocation failure, so it becomes success;
                    // other codes pass through.
                    r = g == -1 ? 0 : g;
                }
                // Runs on every path, also when only one of the two allocations worked, since
                // mpi_free accepts null.
                mpi_free(ax);
                mpi_free(ay);
                if (!r)
                    r = mpi_ec_curve_point(&out, &ctx) < 0 ? -ENOMEM : 0;
            }
        }
        mpi_point_free_parts(&pt);
        mpi_point_free_parts(&out);
        mpi_ec_deinit(&ctx);
        return r;
    }
};
} // namespace

TEST(mpi_nomem, curve_operations_report_and_leak_nothing)
{
    const char *p25519 = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
    // The first curve is small enough to check by hand: modulo 0x61 = 97, y^2 = x^3 + 2x + 3 holds
    // for (3, 6), as 27 + 6 + 3 = 36.
    curve_case cases[] = {
        {MPI_EC_WEIERSTRASS, MPI_EC_DIALECT_STANDARD, "61", "2", "3", "3", "6"},
        {MPI_EC_MONTGOMERY, MPI_EC_DIALECT_STANDARD, p25519, "1DB41", "1", "9", "0"},
        {MPI_EC_EDWARDS, MPI_EC_DIALECT_ED25519, p25519, "-1",
         "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3",
         "216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A",
         "6666666666666666666666666666666666666666666666666666666666666658"},
    };
    for (auto &c : cases)
        every_failure_point("curve", [&] { return c.run(); }, [] { return std::string(); });
}
