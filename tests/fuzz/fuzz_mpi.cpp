// Fuzzed operands and operation through the big-number arithmetic, checked
// against libgmp.
#include <cstdint>
#include <cstdlib>
#include <gmp.h>
#include "host_names.h"
#include <morvu/mpi.h>

namespace {
// Cuts one operand off the front of the input and moves p and left past it, so successive calls
// share out the data. The header byte gives size and sign: 0x85 is 133, so 133 % 48 = 37 limbs and
// a set top bit. With too few bytes left the operand is shorter, and with none it is zero.
MPI take(const uint8_t *&p, size_t &left)
{
    if (!left)
        return mpi_alloc(0);
    const size_t n = *p % 48;
    const int sign = *p >> 7;
    p++;
    left--;
    const size_t nbytes = n * 4 < left ? n * 4 : left;
    MPI m = mpi_read_raw_data(p, nbytes);
    p += nbytes;
    left -= nbytes;
    // Zero keeps a clear sign, so no operand starts as a negative zero.
    if (m && m->nlimbs)
        m->sign = sign;
    return m;
}

void to_mpz(mpz_t z, MPI a)
{
    // Order -1 means least significant limb first, each limb 4 bytes in host byte order.
    mpz_import(z, static_cast<size_t>(a->nlimbs), -1, 4, 0, 0, a->d);
    if (a->sign)
        mpz_neg(z, z);
}

void check(MPI a, mpz_t want)
{
    mpz_t got;
    mpz_init(got);
    to_mpz(got, a);
    if (mpz_cmp(got, want))
        abort();
    mpz_clear(got);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const bool ready = mpi_init() == 0;
    if (!ready)
        abort();
    const unsigned op = data[0] % 9;
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    MPI u = take(p, left), v = take(p, left), m = take(p, left), w = mpi_alloc(0);
    mpz_t zu, zv, zm, want, want2;
    mpz_inits(zu, zv, zm, want, want2, nullptr);
    // The GMP copies must exist before the switch, because several cases write their result over
    // an operand.
    to_mpz(zu, u);
    to_mpz(zv, v);
    to_mpz(zm, m);
    const bool vzero = !mpz_sgn(zv), mzero = !mpz_sgn(zm);
    switch (op) {
    case 0:
        if (mpi_add(w, u, v))
            abort();
        mpz_add(want, zu, zv);
        check(w, want);
        break;
    case 1:
        if (mpi_subtract(u, u, v))
            abort();
        mpz_sub(want, zu, zv);
        check(u, want);
        break;
    case 2:
        if (mpi_multiply(v, u, v))
            abort();
        mpz_mul(want, zu, zv);
        check(v, want);
        break;
    case 3:
        if (vzero)
            break;
        // The remainder replaces the dividend u. Division truncates toward zero: -7 by 2 gives
        // quotient -3 and remainder -1.
        if (mpi_div_trunc_qr(w, u, u, v))
            abort();
        mpz_tdiv_qr(want, want2, zu, zv);
        check(w, want);
        check(u, want2);
        break;
    case 4:
        if (vzero)
            break;
        if (mpi_div_floor_rem(v, u, v))
            abort();
        // Floored, so a nonzero remainder takes the divisor's sign: -7 by 2 leaves 1.
        mpz_fdiv_r(want, zu, zv);
        check(v, want);
        break;
    case 5:
        if (mzero)
            break;
        if (mpi_mulm(w, u, v, m))
            abort();
        mpz_mul(want, zu, zv);
        mpz_tdiv_r(want, want, zm);
        check(w, want);
        break;
    case 6: {
        // Two limbs keep the exponent within 64 bits, which bounds the work.
        if (mzero || v->nlimbs > 2)
            break;
        if (mpi_powm(w, u, v, m))
            abort();
        mpz_abs(zv, zv);
        mpz_t am;
        mpz_init(am);
        mpz_abs(am, zm);
        mpz_powm(want, zu, zv, am);
        // GMP returns a non-negative residue, so the expected sign is put back here: -2 cubed
        // modulo -5 is 2 from GMP and becomes -2.
        if (u->sign && mpz_odd_p(zv) && mpz_sgn(want) && m->sign)
            mpz_neg(want, want);
        check(w, want);
        mpz_clear(am);
        break;
    }
    case 7: {
        if (u->sign || m->sign || mzero)
            break;
        // 77 is a marker: when no inverse exists, the call must return 0 and leave x as it was.
        MPI x = mpi_alloc_word(77);
        const int r = mpi_invm(x, u, m);
        const bool exists = mpz_sgn(zu) && mpz_cmp_ui(zm, 1) && mpz_invert(want, zu, zm);
        if (r != (exists ? 1 : 0))
            abort();
        if (!exists)
            mpz_set_ui(want, 77);
        check(x, want);
        mpi_free(x);
        break;
    }
    case 8: {
        const unsigned sh = v->nlimbs ? v->d[0] % 200 : 0;
        // The left shift goes to w so that u is still whole for the right shift below.
        if (mpi_shl(w, u, sh))
            abort();
        mpz_mul_2exp(want, zu, sh);
        check(w, want);
        if (mpi_shr(u, u, sh))
            abort();
        mpz_tdiv_q_2exp(want, zu, sh);
        check(u, want);
        break;
    }
    }
    mpz_clears(zu, zv, zm, want, want2, nullptr);
    mpi_free(u);
    mpi_free(v);
    mpi_free(m);
    mpi_free(w);
    return 0;
}
