// Elliptic-curve point arithmetic over GF(p). The Weierstrass formulas use
// the generic field operations; Edwards and Montgomery go through the
// context's five operations, which are the fixed-size routines for the two
// special primes.
#include <morvu/mpi_ec.h>
#include "mpi_internal.h"
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

using namespace mpi_detail;

// Evaluates e once and leaves the enclosing function on a non-zero result. Memory held at that
// point must belong to objects with destructors, such as ec_temp and ec_points, since later
// cleanup is skipped.
#define EC_TRY(e)                 \
    do {                          \
        const int ec_err_ = (e);  \
        if (ec_err_)              \
            return ec_err_;       \
    } while (0)

namespace {
// Limbs have 32 bits: 8 make 256, 14 make 448, and HALF_448 covers 224.
constexpr int LIMBS_25519 = 8;
constexpr int LIMBS_448 = 14;
constexpr int HALF_448 = 7;

// Exactly n limbs in use, the new ones zero (the fixed-size routines need
// it of every operand).
[[nodiscard]] int resize_exact(MPI a, mpi_size_t n)
{
    EC_TRY(room(a, n));
    if (a->nlimbs < n)
        limbs_zero(a->d + a->nlimbs, n - a->nlimbs);
    // Also cuts a longer value to n limbs, so the value has to fit.
    a->nlimbs = n;
    return 0;
}

// Brings the coordinates to the field's limb count before fixed-size routines use them. A
// Montgomery point's y is left alone, as the ladder computes with x and z.
[[nodiscard]] int mpi_point_grow(mpi_point *p, mpi_ec_context *ctx)
{
    const mpi_size_t n = ctx->p->nlimbs;
    EC_TRY(resize_exact(p->x, n));
    EC_TRY(resize_exact(p->z, n));
    if (ctx->model != MPI_EC_MONTGOMERY)
        EC_TRY(resize_exact(p->y, n));
    return 0;
}

// A field temporary freed at the end of its scope.
struct ec_temp {
    MPI v = nullptr;
    ~ec_temp() { mpi_free(v); }
    operator MPI() const { return v; }
};

// Fresh temporaries: zero, sized to the field.
template <size_t N>
[[nodiscard]] int temps(mpi_ec_context *ctx, ec_temp *const (&list)[N])
{
    // If one allocation fails, the earlier ones stay in the caller's ec_temp objects and are freed
    // with them.
    for (ec_temp *t : list) {
        t->v = mpi_alloc(ctx->p->nlimbs);
        if (!t->v)
            return -ENOMEM;
        EC_TRY(resize_exact(t->v, ctx->p->nlimbs));
    }
    return 0;
}

// Fresh temporaries with no room yet.
template <size_t N>
[[nodiscard]] int empties(ec_temp *const (&list)[N])
{
    for (ec_temp *t : list) {
        t->v = mpi_alloc(0);
        if (!t->v)
            return -ENOMEM;
    }
    return 0;
}

// --- generic field operations ---

int ec_field_add(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    EC_TRY(mpi_add(w, u, v));
    return mpi_reduce(w, w, ctx->p);
}

// Adds p only while the difference is negative and does not reduce otherwise, so operands below p
// are needed for a result below p.
int ec_field_sub(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    EC_TRY(mpi_subtract(w, u, v));
    while (w->sign)
        EC_TRY(mpi_add(w, w, ctx->p));
    return 0;
}

int ec_field_mul(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    EC_TRY(mpi_multiply(w, u, v));
    return mpi_reduce(w, w, ctx->p);
}

int ec_field_sqr(MPI w, MPI b, mpi_ec_context *ctx) { return ec_field_mul(w, b, b, ctx); }

int ec_field_dbl(MPI w, MPI u, mpi_ec_context *ctx)
{
    EC_TRY(mpi_shl(w, u, 1));
    return mpi_reduce(w, w, ctx->p);
}

int ec_field_pow(MPI w, MPI b, MPI e, mpi_ec_context *ctx) { return mpi_powm(w, b, e, ctx->p); }

int ec_invm(MPI x, MPI a, mpi_ec_context *ctx)
{
    const int r = mpi_invm(x, a, ctx->p);
    if (r < 0)
        return r;
    if (!r)
        pr_err("ec_invm: inverse does not exist:\n");
    return 0;
}

// --- fixed-size routines; corrections are masked, never branched on ---

void set_cond(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t set)
{
    // set must be 0 or 1: 0U - 1 is all ones and takes u, 0 keeps w, with the same limb operations
    // either way.
    const mpi_limb_t mask = 0U - set;
    for (mpi_size_t i = 0; i < n; i++)
        w[i] = (w[i] & ~mask) | (u[i] & mask);
}

// The fixed-size routines loop over n limbs without looking at nlimbs, so all three operands must
// have exactly n in use; resize_exact arranges that.
bool sizes_ok(MPI w, MPI u, MPI v, mpi_size_t n, const char *what)
{
    if (w->nlimbs == n && u->nlimbs == n && v->nlimbs == n)
        return true;
    printk("%s: different sizes\n", what);
    return false;
}

// Subtracts p at once and adds it back if that borrowed. Operands below p have a sum below 2p,
// which is under 2^256, so one subtraction is enough and no carry is lost.
int ec_add_p25519(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_25519, "addm_25519"))
        return 0;
    mpi_limb_t n[LIMBS_25519] = {};
    mpi_limbs_add_same(w->d, u->d, v->d, LIMBS_25519);
    const mpi_limb_t borrow = mpi_limbs_sub_same(w->d, w->d, ctx->p->d, LIMBS_25519);
    set_cond(n, ctx->p->d, LIMBS_25519, borrow != 0);
    mpi_limbs_add_same(w->d, w->d, n, LIMBS_25519);
    w->d[LIMBS_25519 - 1] &= ~(1U << 31);
    return 0;
}

int ec_sub_p25519(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_25519, "subm_25519"))
        return 0;
    mpi_limb_t n[LIMBS_25519] = {};
    const mpi_limb_t borrow = mpi_limbs_sub_same(w->d, u->d, v->d, LIMBS_25519);
    set_cond(n, ctx->p->d, LIMBS_25519, borrow != 0);
    mpi_limbs_add_same(w->d, w->d, n, LIMBS_25519);
    w->d[LIMBS_25519 - 1] &= ~(1U << 31);
    return 0;
}

// Uses 2^255 = 19 modulo p: the product is split at bit 255, and 19 times the upper part is added
// to the lower. The product is built in a local array, so w may be the same object as u or v.
int ec_mul_p25519(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_25519, "mulm_25519"))
        return 0;
    mpi_limb_t t[2 * LIMBS_25519], m[LIMBS_25519 + 1], n[LIMBS_25519];
    mpi_limbs_mul_base(t, u->d, v->d, LIMBS_25519);
    mpi_ptr_t wp = w->d;
    limbs_copy(wp, t, LIMBS_25519);
    wp[LIMBS_25519 - 1] &= ~(1U << 31);
    // m = t >> 255; then 19 m = 16 m + m + m + m, carries in m[8].
    limbs_copy(m, t + LIMBS_25519 - 1, LIMBS_25519 + 1);
    // The copy starts at limb 7, whose top bit is bit 255 of the product; shifting by 31 moves
    // that bit to position 0.
    mpi_limbs_shr(m, m, LIMBS_25519 + 1, 31);
    limbs_copy(n, m, LIMBS_25519);
    m[LIMBS_25519] = mpi_limbs_shl(m, m, LIMBS_25519, 4);
    for (int k = 0; k < 3; k++)
        m[LIMBS_25519] += mpi_limbs_add_same(m, m, n, LIMBS_25519);
    m[LIMBS_25519] += mpi_limbs_add_same(wp, wp, m, LIMBS_25519);
    // Bit 255 and each 2^256 are worth 19 once more.
    limbs_zero(m, LIMBS_25519);
    const mpi_limb_t msb = wp[LIMBS_25519 - 1] >> 31;
    // m[8] counts multiples of 2^256, each worth 2 * 19, and msb is worth 19: with both 1, 57 is
    // added.
    m[0] = (m[LIMBS_25519] * 2 + msb) * 19;
    wp[LIMBS_25519 - 1] &= ~(1U << 31);
    mpi_limbs_add_same(wp, wp, m, LIMBS_25519);
    m[0] = 0;
    // The value may still be p or slightly more, so p is taken off once and put back on a borrow.
    const mpi_limb_t borrow = mpi_limbs_sub_same(wp, wp, ctx->p->d, LIMBS_25519);
    set_cond(m, ctx->p->d, LIMBS_25519, borrow != 0);
    mpi_limbs_add_same(wp, wp, m, LIMBS_25519);
    // A plain memset of arrays about to go out of scope could be optimized away; memzero_explicit
    // is not.
    memzero_explicit(t, sizeof(t));
    memzero_explicit(m, sizeof(m));
    memzero_explicit(n, sizeof(n));
    return 0;
}

int ec_dbl_p25519(MPI w, MPI u, mpi_ec_context *ctx) { return ec_add_p25519(w, u, u, ctx); }
int ec_sqr_p25519(MPI w, MPI b, mpi_ec_context *ctx) { return ec_mul_p25519(w, b, b, ctx); }

// Subtracts p only on a carry out of 448 bits. A sum from p to 2^448 - 1 stays as it is, so
// results fit 14 limbs but need not be below p.
int ec_add_p448(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_448, "addm_448"))
        return 0;
    mpi_limb_t n[LIMBS_448] = {};
    const mpi_limb_t cy = mpi_limbs_add_same(w->d, u->d, v->d, LIMBS_448);
    set_cond(n, ctx->p->d, LIMBS_448, cy != 0);
    mpi_limbs_sub_same(w->d, w->d, n, LIMBS_448);
    return 0;
}

int ec_sub_p448(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_448, "subm_448"))
        return 0;
    mpi_limb_t n[LIMBS_448] = {};
    const mpi_limb_t borrow = mpi_limbs_sub_same(w->d, u->d, v->d, LIMBS_448);
    set_cond(n, ctx->p->d, LIMBS_448, borrow != 0);
    mpi_limbs_add_same(w->d, w->d, n, LIMBS_448);
    return 0;
}

// Reads the product as b0 + b1 X + a2 X^2 + a3 X^3 with X = 2^224. Modulo p, X^2 = X + 1 and X^3 =
// 2X + 1, so the low half is b0 + a2 + a3 and the high half b1 + a2 + 2 a3.
int ec_mul_p448(MPI w, MPI u, MPI v, mpi_ec_context *ctx)
{
    if (!sizes_ok(w, u, v, LIMBS_448, "mulm_448"))
        return 0;
    mpi_limb_t n[2 * LIMBS_448], b0[HALF_448], b1[HALF_448], a2[HALF_448], a3[HALF_448];
    if (mpi_limbs_mul_equal(n, u->d, v->d, LIMBS_448))
        return -ENOMEM;
    for (int i = 0; i < HALF_448; i++) {
        b0[i] = n[i];
        b1[i] = n[i + HALF_448];
        a2[i] = n[i + LIMBS_448];
        a3[i] = n[i + LIMBS_448 + HALF_448];
    }
    // 2^448 = 2^224 + 1 modulo p.
    mpi_limb_t cy = mpi_limbs_add_same(b0, b0, a2, HALF_448);
    cy += mpi_limbs_add_same(b0, b0, a3, HALF_448);
    mpi_ptr_t wp = w->d;
    limbs_copy(wp, b0, HALF_448);
    // The low half's carry enters the high half first; from here on cy counts multiples of 2^448.
    cy = mpi_limbs_add_word(b1, b1, HALF_448, cy);
    cy += mpi_limbs_add_same(b1, b1, a2, HALF_448);
    cy += mpi_limbs_add_same(b1, b1, a3, HALF_448);
    cy += mpi_limbs_add_same(b1, b1, a3, HALF_448);
    limbs_copy(wp + HALF_448, b1, HALF_448);
    limbs_zero(n, LIMBS_448);
    // cy times 2^448 is cy times 2^224 plus cy, hence the same count at limb 0 and limb 7.
    n[0] = cy;
    n[HALF_448] = cy;
    cy = mpi_limbs_add_same(wp, wp, n, LIMBS_448);
    limbs_zero(n, LIMBS_448);
    set_cond(n, ctx->p->d, LIMBS_448, cy != 0);
    mpi_limbs_sub_same(wp, wp, n, LIMBS_448);
    memzero_explicit(n, sizeof(n));
    memzero_explicit(b0, sizeof(b0));
    memzero_explicit(b1, sizeof(b1));
    memzero_explicit(a2, sizeof(a2));
    memzero_explicit(a3, sizeof(a3));
    return 0;
}

int ec_dbl_p448(MPI w, MPI u, mpi_ec_context *ctx) { return ec_add_p448(w, u, u, ctx); }
int ec_sqr_p448(MPI w, MPI b, mpi_ec_context *ctx) { return ec_mul_p448(w, b, b, ctx); }

// Ties a prime, written as text, to its five operations. mpi_ec_init installs an entry as a whole,
// so operations of different fields do not mix.
struct field_entry {
    const char *p;
    mpi_ec_field_op addm, subm, mulm;
    mpi_ec_field_op1 mul2, pow2;
};
const field_entry field_table[] = {
    {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", ec_add_p25519, ec_sub_p25519,
     ec_mul_p25519, ec_dbl_p25519, ec_sqr_p25519},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     ec_add_p448, ec_sub_p448, ec_mul_p448, ec_dbl_p448, ec_sqr_p448},
};

// The field prime first, then the points of small order, p - 1 and p + 1.
const char *const small_order_points[][8] = {
    {"0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", "0x00", "0x01",
     "0x00B8495F16056286FDB1329CEB8D09DA6AC49FF1FAE35616AEB8413B7C7AEBE0",
     "0x57119FD0DD4E22D8868E1C58C45C44045BEF839C55B1D0B1248C50A3BC959C5F",
     "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC",
     "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEE", nullptr},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "0x00", "0x01",
     "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE",
     "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "00000000000000000000000000000000000000000000000000000000",
     nullptr},
};

// Tells whether a is p - 3, which allows a shorter doubling. The answer is kept in the context
// behind a valid flag, so a later change of ctx->a or ctx->p would leave it stale.
int ec_get_a_is_pminus3(mpi_ec_context *ctx, int *out)
{
    if (!ctx->valid.a_is_pminus3) {
        ec_temp t;
        t.v = mpi_alloc(0);
        if (!t.v)
            return -ENOMEM;
        EC_TRY(mpi_sub_ui(t, ctx->p, 3));
        ctx->a_is_pminus3 = !mpi_cmp(ctx->a, t);
        ctx->valid.a_is_pminus3 = 1;
    }
    *out = ctx->a_is_pminus3;
    return 0;
}

// Keeps 1/2 modulo p for the last step of the Weierstrass addition. *out still belongs to the
// context. The flag is set after the inversion, so an error there leaves the allocated MPI for
// another attempt or for mpi_ec_deinit.
int ec_get_two_inv_p(mpi_ec_context *ctx, MPI *out)
{
    if (!ctx->valid.two_inv_p) {
        if (!ctx->two_inv_p) {
            ctx->two_inv_p = mpi_alloc(0);
            if (!ctx->two_inv_p)
                return -ENOMEM;
        }
        EC_TRY(ec_invm(ctx->two_inv_p, mpi_const(MPI_C_TWO), ctx));
        ctx->valid.two_inv_p = 1;
    }
    *out = ctx->two_inv_p;
    return 0;
}

// z = 0 is what marks infinity; x = y = 1 still satisfies y^2 = x^3, the Jacobian curve equation
// at z = 0.
int set_infinity(mpi_point *r)
{
    if (!mpi_set_ui(r->x, 1) || !mpi_set_ui(r->y, 1) || !mpi_set_ui(r->z, 0))
        return -ENOMEM;
    return 0;
}

int point_set(mpi_point *d, mpi_point *s)
{
    if (!mpi_set(d->x, s->x) || !mpi_set(d->y, s->y) || !mpi_set(d->z, s->z))
        return -ENOMEM;
    return 0;
}

// swap is 0 or 1. All three coordinates go through mpi_cond_swap whatever its value, so there is
// no branch on a scalar bit here.
void point_swap_cond(mpi_point *a, mpi_point *b, unsigned long swap)
{
    mpi_cond_swap(a->x, b->x, swap);
    mpi_cond_swap(a->y, b->y, swap);
    mpi_cond_swap(a->z, b->z, swap);
}

// --- doubling ---

int dup_point_weierstrass(mpi_point *result, mpi_point *point, mpi_ec_context *ctx)
{
    // result may be the same object as point: z3 is written once L1 has used Z, x3 after the last
    // use of X, and y3 at the end. Another order would break the in-place doubling in
    // mul_point_weierstrass.
    MPI x3 = result->x, y3 = result->y, z3 = result->z;
    MPI t1 = ctx->scratch[0], t2 = ctx->scratch[1], l1 = ctx->scratch[2], l2 = ctx->scratch[3],
        l3 = ctx->scratch[4];
    // A point with y = 0 is its own negative, so its double is infinity, like that of infinity
    // itself.
    if (!mpi_cmp_ui(point->y, 0) || !mpi_cmp_ui(point->z, 0))
        return set_infinity(result);
    int pminus3;
    EC_TRY(ec_get_a_is_pminus3(ctx, &pminus3));
    // With a = -3 the sum 3 X^2 + a Z^4 factors as 3 (X - Z^2)(X + Z^2), which saves the fourth
    // power and the product with a.
    if (pminus3) {
        // L1 = 3 (X - Z^2) (X + Z^2)
        EC_TRY(ec_field_sqr(t1, point->z, ctx));
        EC_TRY(ec_field_sub(l1, point->x, t1, ctx));
        EC_TRY(ec_field_mul(l1, l1, mpi_const(MPI_C_THREE), ctx));
        EC_TRY(ec_field_add(t2, point->x, t1, ctx));
        EC_TRY(ec_field_mul(l1, l1, t2, ctx));
    } else {
        // L1 = 3 X^2 + a Z^4
        EC_TRY(ec_field_sqr(l1, point->x, ctx));
        EC_TRY(ec_field_mul(l1, l1, mpi_const(MPI_C_THREE), ctx));
        EC_TRY(ec_field_pow(t1, point->z, mpi_const(MPI_C_FOUR), ctx));
        EC_TRY(ec_field_mul(t1, t1, ctx->a, ctx));
        EC_TRY(ec_field_add(l1, l1, t1, ctx));
    }
    // Z3 = 2 Y Z
    EC_TRY(ec_field_mul(z3, point->y, point->z, ctx));
    EC_TRY(ec_field_dbl(z3, z3, ctx));
    // L2 = 4 X Y^2
    EC_TRY(ec_field_sqr(t2, point->y, ctx));
    EC_TRY(ec_field_mul(l2, t2, point->x, ctx));
    EC_TRY(ec_field_mul(l2, l2, mpi_const(MPI_C_FOUR), ctx));
    // X3 = L1^2 - 2 L2
    EC_TRY(ec_field_sqr(x3, l1, ctx));
    EC_TRY(ec_field_dbl(t1, l2, ctx));
    EC_TRY(ec_field_sub(x3, x3, t1, ctx));
    // L3 = 8 Y^4
    EC_TRY(ec_field_sqr(t2, t2, ctx));
    EC_TRY(ec_field_mul(l3, t2, mpi_const(MPI_C_EIGHT), ctx));
    // Y3 = L1 (L2 - X3) - L3
    EC_TRY(ec_field_sub(y3, l2, x3, ctx));
    EC_TRY(ec_field_mul(y3, y3, l1, ctx));
    return ec_field_sub(y3, y3, l3, ctx);
}

// Doubles in projective coordinates, where x = X/Z and y = Y/Z. The inputs are all read before X3
// is written, so result and point may be the same object, as in mpi_ec_mul_point.
int dup_point_edwards(mpi_point *result, mpi_point *point, mpi_ec_context *ctx)
{
    ec_temp B, C, D, E, F, H, J;
    ec_temp *const tl[] = {&B, &C, &D, &E, &F, &H, &J};
    EC_TRY(temps(ctx, tl));
    EC_TRY(mpi_point_grow(point, ctx));
    EC_TRY(mpi_point_grow(result, ctx));
    MPI X1 = point->x, Y1 = point->y, Z1 = point->z, X3 = result->x, Y3 = result->y, Z3 = result->z;
    // B = (X1 + Y1)^2, C = X1^2, D = Y1^2
    EC_TRY(ctx->addm(B, X1, Y1, ctx));
    EC_TRY(ctx->pow2(B, B, ctx));
    EC_TRY(ctx->pow2(C, X1, ctx));
    EC_TRY(ctx->pow2(D, Y1, ctx));
    // E = a C
    if (ctx->dialect == MPI_EC_DIALECT_ED25519)
        EC_TRY(ctx->subm(E, ctx->p, C, ctx));
    else
        EC_TRY(ctx->mulm(E, ctx->a, C, ctx));
    // F = E + D, H = Z1^2, J = F - 2 H
    EC_TRY(ctx->addm(F, E, D, ctx));
    EC_TRY(ctx->pow2(H, Z1, ctx));
    EC_TRY(ctx->mul2(J, H, ctx));
    EC_TRY(ctx->subm(J, F, J, ctx));
    // X3 = (B - C - D) J, Y3 = F (E - D), Z3 = F J
    EC_TRY(ctx->subm(X3, B, C, ctx));
    EC_TRY(ctx->subm(X3, X3, D, ctx));
    EC_TRY(ctx->mulm(X3, X3, J, ctx));
    EC_TRY(ctx->subm(Y3, E, D, ctx));
    EC_TRY(ctx->mulm(Y3, Y3, F, ctx));
    return ctx->mulm(Z3, F, J, ctx);
}

// --- addition ---

int add_points_weierstrass(mpi_point *result, mpi_point *p1, mpi_point *p2, mpi_ec_context *ctx)
{
    // Adds in Jacobian coordinates, x = X/Z^2 and y = Y/Z^3. The intermediate values sit in the
    // context's scratch array, which dup_point_weierstrass overwrites: doubling is called only as
    // a last step, and a context can serve one operation at a time.
    MPI x1 = p1->x, y1 = p1->y, z1 = p1->z, x2 = p2->x, y2 = p2->y, z2 = p2->z;
    MPI x3 = result->x, y3 = result->y, z3 = result->z;
    MPI *s = ctx->scratch;
    MPI l1 = s[0], l2 = s[1], l3 = s[2], l4 = s[3], l5 = s[4], l6 = s[5], l7 = s[6], l8 = s[7], l9 = s[8],
        t1 = s[9], t2 = s[10];
    // This quick test finds identical coordinates; the same point with a different Z is caught
    // further down through l3 and l6.
    if (!mpi_cmp(x1, x2) && !mpi_cmp(y1, y2) && !mpi_cmp(z1, z2))
        return dup_point_weierstrass(result, p1, ctx);
    if (!mpi_cmp_ui(z1, 0))
        return point_set(result, p2);
    if (!mpi_cmp_ui(z2, 0))
        return point_set(result, p1);
    const bool z1_is_one = !mpi_cmp_ui(z1, 1), z2_is_one = !mpi_cmp_ui(z2, 1);
    // l1 = x1 z2^2, l2 = x2 z1^2, l3 = l1 - l2
    if (z2_is_one) {
        EC_TRY(!mpi_set(l1, x1) ? -ENOMEM : 0);
    } else {
        EC_TRY(ec_field_sqr(l1, z2, ctx));
        EC_TRY(ec_field_mul(l1, l1, x1, ctx));
    }
    if (z1_is_one) {
        EC_TRY(!mpi_set(l2, x2) ? -ENOMEM : 0);
    } else {
        EC_TRY(ec_field_sqr(l2, z1, ctx));
        EC_TRY(ec_field_mul(l2, l2, x2, ctx));
    }
    EC_TRY(ec_field_sub(l3, l1, l2, ctx));
    // l4 = y1 z2^3, l5 = y2 z1^3, l6 = l4 - l5
    EC_TRY(ec_field_pow(l4, z2, mpi_const(MPI_C_THREE), ctx));
    EC_TRY(ec_field_mul(l4, l4, y1, ctx));
    EC_TRY(ec_field_pow(l5, z1, mpi_const(MPI_C_THREE), ctx));
    EC_TRY(ec_field_mul(l5, l5, y2, ctx));
    EC_TRY(ec_field_sub(l6, l4, l5, ctx));
    // l3 = 0 means equal affine x. If l6 is 0 too, the points are equal and must be doubled;
    // otherwise one is the negative of the other and the sum is infinity.
    if (!mpi_cmp_ui(l3, 0)) {
        if (!mpi_cmp_ui(l6, 0))
            return dup_point_weierstrass(result, p1, ctx);
        return set_infinity(result);
    }
    // l7 = l1 + l2, l8 = l4 + l5, z3 = z1 z2 l3
    EC_TRY(ec_field_add(l7, l1, l2, ctx));
    EC_TRY(ec_field_add(l8, l4, l5, ctx));
    // These are the last reads of the inputs, so result may be p1 or p2.
    EC_TRY(ec_field_mul(z3, z1, z2, ctx));
    EC_TRY(ec_field_mul(z3, z3, l3, ctx));
    // x3 = l6^2 - l7 l3^2
    EC_TRY(ec_field_sqr(t1, l6, ctx));
    EC_TRY(ec_field_sqr(t2, l3, ctx));
    EC_TRY(ec_field_mul(t2, t2, l7, ctx));
    EC_TRY(ec_field_sub(x3, t1, t2, ctx));
    // l9 = l7 l3^2 - 2 x3
    EC_TRY(ec_field_dbl(t1, x3, ctx));
    EC_TRY(ec_field_sub(l9, t2, t1, ctx));
    // y3 = (l9 l6 - l8 l3^3) / 2
    EC_TRY(ec_field_mul(l9, l9, l6, ctx));
    EC_TRY(ec_field_pow(t1, l3, mpi_const(MPI_C_THREE), ctx));
    EC_TRY(ec_field_mul(t1, t1, l8, ctx));
    EC_TRY(ec_field_sub(y3, l9, t1, ctx));
    // Halving modulo p is a product with the inverse of 2, (p + 1) / 2; a right shift would be
    // wrong for odd values.
    MPI half;
    EC_TRY(ec_get_two_inv_p(ctx, &half));
    return ec_field_mul(y3, y3, half, ctx);
}

// There is no branch for special inputs. With p2 = (0, 1, 1), for example, E is 0 and the result
// is X1 Z1^3, Y1 Z1^3, Z1^4, the same affine point as p1.
int add_points_edwards(mpi_point *result, mpi_point *p1, mpi_point *p2, mpi_ec_context *ctx)
{
    ec_temp A, B, C, D, E, F, G, tmp;
    ec_temp *const tl[] = {&A, &B, &C, &D, &E, &F, &G, &tmp};
    EC_TRY(temps(ctx, tl));
    EC_TRY(mpi_point_grow(result, ctx));
    EC_TRY(mpi_point_grow(p1, ctx));
    EC_TRY(mpi_point_grow(p2, ctx));
    MPI X1 = p1->x, Y1 = p1->y, Z1 = p1->z, X2 = p2->x, Y2 = p2->y, Z2 = p2->z;
    MPI X3 = result->x, Y3 = result->y, Z3 = result->z;
    // A = Z1 Z2, B = A^2, C = X1 X2, D = Y1 Y2, E = d C D, F = B - E, G = B + E
    EC_TRY(ctx->mulm(A, Z1, Z2, ctx));
    EC_TRY(ctx->pow2(B, A, ctx));
    EC_TRY(ctx->mulm(C, X1, X2, ctx));
    EC_TRY(ctx->mulm(D, Y1, Y2, ctx));
    // For Edwards curves ctx->b holds the coefficient d of the x^2 y^2 term.
    EC_TRY(ctx->mulm(E, ctx->b, C, ctx));
    EC_TRY(ctx->mulm(E, E, D, ctx));
    EC_TRY(ctx->subm(F, B, E, ctx));
    EC_TRY(ctx->addm(G, B, E, ctx));
    // X3 = A F ((X1 + Y1)(X2 + Y2) - C - D)
    EC_TRY(ctx->addm(tmp, X1, Y1, ctx));
    EC_TRY(ctx->addm(X3, X2, Y2, ctx));
    EC_TRY(ctx->mulm(X3, X3, tmp, ctx));
    EC_TRY(ctx->subm(X3, X3, C, ctx));
    EC_TRY(ctx->subm(X3, X3, D, ctx));
    EC_TRY(ctx->mulm(X3, X3, F, ctx));
    EC_TRY(ctx->mulm(X3, X3, A, ctx));
    // Y3 = A G (D - a C)
    if (ctx->dialect == MPI_EC_DIALECT_ED25519) {
        // This dialect has a = -1, so D - a C is D + C and a product is saved; the doubling forms
        // E as p - C for the same reason.
        EC_TRY(ctx->addm(Y3, D, C, ctx));
    } else {
        EC_TRY(ctx->mulm(Y3, ctx->a, C, ctx));
        EC_TRY(ctx->subm(Y3, D, Y3, ctx));
    }
    EC_TRY(ctx->mulm(Y3, Y3, G, ctx));
    EC_TRY(ctx->mulm(Y3, Y3, A, ctx));
    // Z3 = F G
    return ctx->mulm(Z3, F, G, ctx);
}

// One step of the Montgomery ladder: prd = 2 p1, sum = p1 + p2 with the
// difference dif_x; p1 and p2 are used up.
int montgomery_ladder(mpi_point *prd, mpi_point *sum, mpi_point *p1, mpi_point *p2, MPI dif_x,
                      mpi_ec_context *ctx)
{
    // Coordinates double as temporaries: these four lines leave X2 + Z2, X2 - Z2, X1 + Z1 and X1 -
    // Z1 in sum->x, p2->z, prd->x and p1->z. prd and sum must therefore be separate from p1 and
    // p2, and the line order matters.
    EC_TRY(ctx->addm(sum->x, p2->x, p2->z, ctx));
    EC_TRY(ctx->subm(p2->z, p2->x, p2->z, ctx));
    EC_TRY(ctx->addm(prd->x, p1->x, p1->z, ctx));
    EC_TRY(ctx->subm(p1->z, p1->x, p1->z, ctx));
    EC_TRY(ctx->mulm(p2->x, p1->z, sum->x, ctx));
    EC_TRY(ctx->mulm(p2->z, prd->x, p2->z, ctx));
    EC_TRY(ctx->pow2(p1->x, prd->x, ctx));
    EC_TRY(ctx->pow2(p1->z, p1->z, ctx));
    EC_TRY(ctx->addm(sum->x, p2->x, p2->z, ctx));
    EC_TRY(ctx->subm(p2->z, p2->x, p2->z, ctx));
    EC_TRY(ctx->mulm(prd->x, p1->x, p1->z, ctx));
    // (X1 + Z1)^2 - (X1 - Z1)^2 is 4 X1 Z1: for X1 = 3 and Z1 = 1, 16 - 4 = 12. Both remaining
    // products for prd->z need it.
    EC_TRY(ctx->subm(p1->z, p1->x, p1->z, ctx));
    EC_TRY(ctx->pow2(sum->x, sum->x, ctx));
    EC_TRY(ctx->pow2(sum->z, p2->z, ctx));
    EC_TRY(ctx->mulm(prd->z, p1->z, ctx->a, ctx)); // a holds (A - 2) / 4
    EC_TRY(ctx->mulm(sum->z, sum->z, dif_x, ctx));
    EC_TRY(ctx->addm(prd->z, p1->x, prd->z, ctx));
    return ctx->mulm(prd->z, prd->z, p1->z, ctx);
}

// Up to four points freed together on any return. The zero initializer keeps the destructor from
// meeting stray pointers when only some were initialized.
struct ec_points {
    mpi_point p[4] = {};
    ~ec_points()
    {
        for (mpi_point &q : p)
            mpi_point_free_parts(&q);
    }
};

// Uses x alone. For the scalar bits read so far, with value m, q1 holds m times the point and q2
// holds m + 1 times it, starting from infinity (x = 1, z = 0) and the point. Their difference is
// always the point, which is why point->x can serve as dif_x.
int mul_point_montgomery(mpi_point *result, MPI scalar, mpi_point *point, mpi_ec_context *ctx)
{
    const unsigned int nbits = mpi_get_nbits(scalar);
    ec_points pts;
    mpi_point &p1 = pts.p[0], &p2 = pts.p[1], &p1_ = pts.p[2], &p2_ = pts.p[3];
    for (mpi_point &q : pts.p)
        EC_TRY(mpi_point_init(&q));
    if (!mpi_set_ui(p1.x, 1) || !mpi_set(p2.x, point->x) || !mpi_set_ui(p2.z, 1))
        return -ENOMEM;
    for (mpi_point &q : pts.p)
        EC_TRY(mpi_point_grow(&q, ctx));
    EC_TRY(resize_exact(point->x, ctx->p->nlimbs));
    mpi_point *q1 = &p1, *q2 = &p2, *prd = &p1_, *sum = &p2_;
    for (int j = static_cast<int>(nbits) - 1; j >= 0; j--) {
        const unsigned long sw = mpi_test_bit(scalar, static_cast<unsigned int>(j));
        // Bit 0 turns the pair m, m + 1 into 2m, 2m + 1. For bit 1 the roles are exchanged before
        // the step and back after it, which gives 2m + 1, 2m + 2.
        point_swap_cond(q1, q2, sw);
        EC_TRY(montgomery_ladder(prd, sum, q1, q2, point->x, ctx));
        point_swap_cond(prd, sum, sw);
        mpi_point *t = q1;
        q1 = prd;
        prd = t;
        t = q2;
        q2 = sum;
        sum = t;
    }
    mpi_clear(result->y);
    // The pointers trade places once per bit, so after an odd number of bits the result lies in
    // p1_. A scalar of 5 has three bits and needs this swap.
    point_swap_cond(&p1, &p1_, nbits & 1);
    // z = 0 is infinity and has no inverse. The limbs are normalized for the test because
    // fixed-size values keep their leading zero limbs.
    if (!limbs_normalize(p1.z->d, p1.z->nlimbs)) {
        if (!mpi_set_ui(result->x, 1) || !mpi_set_ui(result->z, 0))
            return -ENOMEM;
        return 0;
    }
    ec_temp z1;
    z1.v = mpi_alloc(0);
    if (!z1.v)
        return -ENOMEM;
    EC_TRY(ec_invm(z1, p1.z, ctx));
    EC_TRY(ec_field_mul(result->x, p1.x, z1, ctx));
    return mpi_set_ui(result->z, 1) ? 0 : -ENOMEM;
}

// Doubles and adds from the top bit with digits 1, 0 and -1 taken from k and h = 3k. For k = 7, h
// is 21, binary 10101: P is doubled to 2P, 4P and 8P, then P is subtracted where k has a 1 and h a
// 0, giving 7P.
int mul_point_weierstrass(mpi_point *result, MPI scalar, mpi_point *point, mpi_ec_context *ctx)
{
    ec_temp x1, y1, h, k, yy, z2, z3;
    ec_temp *const tl[] = {&x1, &y1, &h, &z2, &z3};
    EC_TRY(empties(tl));
    k.v = mpi_duplicate(scalar);
    yy.v = mpi_duplicate(point->y);
    if (!k.v || !yy.v)
        return -ENOMEM;
    // A negative scalar is computed as -k times the negated point, whose y is p - y.
    if (k.v->sign) {
        k.v->sign = 0;
        EC_TRY(ec_field_sub(yy, ctx->p, yy, ctx));
    }
    if (!mpi_cmp_ui(point->z, 1)) {
        if (!mpi_set(x1, point->x) || !mpi_set(y1, yy))
            return -ENOMEM;
    } else {
        // Converts to Z = 1 by x/Z^2 and y/Z^3, because p1 and p1inv are set up below with z = 1.
        EC_TRY(ec_field_mul(z2, point->z, point->z, ctx));
        EC_TRY(ec_field_mul(z3, point->z, z2, ctx));
        EC_TRY(ec_invm(z2, z2, ctx));
        EC_TRY(ec_field_mul(x1, point->x, z2, ctx));
        EC_TRY(ec_invm(z3, z3, ctx));
        EC_TRY(ec_field_mul(y1, yy, z3, ctx));
    }
    // Signed digits from h = 3k: add p1 or its negative where h and k differ.
    EC_TRY(mpi_multiply(h, k, mpi_const(MPI_C_THREE)));
    unsigned int loops = mpi_get_nbits(h);
    // A zero scalar gives h = 0. Raising loops to 2 keeps loops - 2 from wrapping, the loop is
    // skipped, and the cleared z means infinity.
    if (loops < 2) {
        loops = 2;
        mpi_clear(result->x);
        mpi_clear(result->y);
        mpi_clear(result->z);
    } else if (!mpi_set(result->x, point->x) || !mpi_set(result->y, yy) || !mpi_set(result->z, point->z)) {
        return -ENOMEM;
    }
    ec_points pts;
    mpi_point &p1 = pts.p[0], &p1inv = pts.p[1], &p2 = pts.p[2];
    for (int i = 0; i < 3; i++)
        EC_TRY(mpi_point_init(&pts.p[i]));
    if (!mpi_set(p1.x, x1) || !mpi_set(p1.y, y1) || !mpi_set_ui(p1.z, 1))
        return -ENOMEM;
    EC_TRY(point_set(&p1inv, &p1));
    EC_TRY(ec_field_sub(p1inv.y, ctx->p, p1inv.y, ctx));
    // The top bit of h is already accounted for by the starting value. Bit 0 needs no turn,
    // because 3k and k have the same parity and so never differ there.
    for (unsigned int i = loops - 2; i > 0; i--) {
        EC_TRY(mpi_ec_dup_point(result, result, ctx));
        const int hb = mpi_test_bit(h, i), kb = mpi_test_bit(k, i);
        if (hb && !kb) {
            EC_TRY(point_set(&p2, result));
            EC_TRY(mpi_ec_add_points(result, &p2, &p1, ctx));
        }
        if (!hb && kb) {
            EC_TRY(point_set(&p2, result));
            EC_TRY(mpi_ec_add_points(result, &p2, &p1inv, ctx));
        }
    }
    return 0;
}
} // namespace

mpi_point *mpi_point_new(unsigned int)
{
    mpi_point *p = static_cast<mpi_point *>(kzalloc(sizeof(*p), GFP_KERNEL));
    // mpi_point_init has already released the parts when it fails, so just the struct is left to
    // free.
    if (p && mpi_point_init(p)) {
        kfree(p);
        return nullptr;
    }
    return p;
}

void mpi_point_release(mpi_point *p)
{
    if (!p)
        return;
    mpi_point_free_parts(p);
    kfree(p);
}

int mpi_point_init(mpi_point *p)
{
    p->x = mpi_alloc(0);
    p->y = mpi_alloc(0);
    p->z = mpi_alloc(0);
    // Checked after all three allocations, so the cleanup finds every field assigned even if the
    // point was not zeroed before.
    if (p->x && p->y && p->z)
        return 0;
    mpi_point_free_parts(p);
    return -ENOMEM;
}

// Leaves null pointers behind, so a later release of the same point does not free the MPIs twice.
void mpi_point_free_parts(mpi_point *p)
{
    mpi_free(p->x);
    p->x = nullptr;
    mpi_free(p->y);
    p->y = nullptr;
    mpi_free(p->z);
    p->z = nullptr;
}

// Keeps duplicates of p, a and b and selects the field operations. G, Q and n are not set here,
// yet the failure path releases them through mpi_ec_deinit, so they must be null or owned by the
// context on entry.
int mpi_ec_init(mpi_ec_context *ctx, mpi_ec_model model, mpi_ec_dialect dialect, int flags, MPI p, MPI a,
                MPI b)
{
    mpi_normalize(a);
    mpi_normalize(b);
    // A negative a, such as -3, becomes p - 3 in the caller's own MPI. The limb subtraction needs
    // its magnitude below p and padded to p's length.
    if (a->sign) {
        EC_TRY(resize_exact(a, p->nlimbs));
        mpi_limbs_sub_same(a->d, p->d, a->d, p->nlimbs);
        a->sign = 0;
    }
    ctx->model = model;
    ctx->dialect = dialect;
    ctx->flags = flags;
    ctx->nbits = dialect == MPI_EC_DIALECT_ED25519 ? 256 : mpi_get_nbits(p);
    ctx->p = mpi_duplicate(p);
    ctx->a = mpi_duplicate(a);
    ctx->b = mpi_duplicate(b);
    ctx->d = nullptr;
    ctx->two_inv_p = nullptr;
    ctx->p_barrett = nullptr;
    ctx->valid.a_is_pminus3 = 0;
    ctx->valid.two_inv_p = 0;
    for (MPI &s : ctx->scratch)
        s = nullptr;
    int err = -ENOMEM;
    if (!ctx->p || !ctx->a || !ctx->b)
        goto fail;
    // A Montgomery context fills its scratch slots with the small-order list of its prime, as the
    // ladder allocates its own temporaries. With an unlisted prime the slots stay null.
    if (model == MPI_EC_MONTGOMERY) {
        for (const auto &list : small_order_points) {
            MPI candidate = mpi_scanval(list[0]);
            if (!candidate)
                goto fail;
            const bool match = !mpi_cmp(ctx->p, candidate);
            mpi_free(candidate);
            if (!match)
                continue;
            for (int j = 0; j < MPI_EC_SCRATCH && list[j]; j++) {
                ctx->scratch[j] = mpi_scanval(list[j]);
                if (!ctx->scratch[j])
                    goto fail;
            }
        }
    } else {
        for (MPI &s : ctx->scratch) {
            s = mpi_alloc(p->nlimbs);
            if (!s)
                goto fail;
        }
    }
    ctx->addm = ec_field_add;
    ctx->subm = ec_field_sub;
    ctx->mulm = ec_field_mul;
    ctx->mul2 = ec_field_dbl;
    ctx->pow2 = ec_field_sqr;
    for (const field_entry &f : field_table) {
        MPI fp = mpi_scanval(f.p);
        if (!fp)
            break;
        const bool match = !mpi_cmp(p, fp);
        mpi_free(fp);
        if (!match)
            continue;
        ctx->addm = f.addm;
        ctx->subm = f.subm;
        ctx->mulm = f.mulm;
        ctx->mul2 = f.mul2;
        ctx->pow2 = f.pow2;
        // a and b are operands of the fixed-size routines from now on, so a short value needs its
        // leading zero limbs.
        if (resize_exact(ctx->a, ctx->p->nlimbs) || resize_exact(ctx->b, ctx->p->nlimbs))
            goto fail;
        // Ends at the first empty slot: a Montgomery list may fill only some of them.
        for (int i = 0; i < MPI_EC_SCRATCH && ctx->scratch[i]; i++)
            if (resize_exact(ctx->scratch[i], ctx->p->nlimbs))
                goto fail;
        break;
    }
    return 0;
fail:
    mpi_ec_deinit(ctx);
    return err;
}

// Releases G and Q as whole points, struct included, so they must be allocated the way
// mpi_point_new does it. The pointers freed here end up null, so nothing dangles.
void mpi_ec_deinit(mpi_ec_context *ctx)
{
    mpi_free(ctx->p);
    mpi_free(ctx->a);
    mpi_free(ctx->b);
    mpi_point_release(ctx->G);
    mpi_free(ctx->n);
    mpi_point_release(ctx->Q);
    mpi_free(ctx->d);
    mpi_free(ctx->two_inv_p);
    for (MPI &s : ctx->scratch) {
        mpi_free(s);
        s = nullptr;
    }
    ctx->p = ctx->a = ctx->b = ctx->n = ctx->d = ctx->two_inv_p = nullptr;
    ctx->G = ctx->Q = nullptr;
}

// Returns 0 on success and -1 when z is 0 or y is asked of a Montgomery point; other negative
// codes are errors from the arithmetic. x or y may be null if not wanted.
int mpi_ec_get_affine(MPI x, MPI y, mpi_point *point, mpi_ec_context *ctx)
{
    if (!mpi_cmp_ui(point->z, 0))
        return -1;
    switch (ctx->model) {
    case MPI_EC_WEIERSTRASS: {
        ec_temp z1, z2, z3;
        ec_temp *const tl[] = {&z1, &z2, &z3};
        EC_TRY(empties(tl));
        // One inversion serves both coordinates: 1/Z^3 is built as 1/Z^2 times 1/Z.
        EC_TRY(ec_invm(z1, point->z, ctx));
        EC_TRY(ec_field_mul(z2, z1, z1, ctx));
        if (x)
            EC_TRY(ec_field_mul(x, point->x, z2, ctx));
        if (y) {
            EC_TRY(ec_field_mul(z3, z2, z1, ctx));
            EC_TRY(ec_field_mul(y, point->y, z3, ctx));
        }
        return 0;
    }
    case MPI_EC_MONTGOMERY:
        // x is handed out undivided, which fits the z = 1 that mul_point_montgomery leaves.
        if (x && !mpi_set(x, point->x))
            return -ENOMEM;
        if (y) {
            pr_err("%s: Getting Y-coordinate on %s is not supported\n", "mpi_ec_get_affine", "Montgomery");
            return -1;
        }
        return 0;
    case MPI_EC_EDWARDS: {
        ec_temp z;
        z.v = mpi_alloc(0);
        if (!z.v)
            return -ENOMEM;
        EC_TRY(ec_invm(z, point->z, ctx));
        // The inverse may have fewer limbs than the field, and ctx->mulm may be a fixed-size
        // routine.
        EC_TRY(resize_exact(z, ctx->p->nlimbs));
        if (x) {
            EC_TRY(resize_exact(x, ctx->p->nlimbs));
            EC_TRY(ctx->mulm(x, point->x, z, ctx));
        }
        if (y) {
            EC_TRY(resize_exact(y, ctx->p->nlimbs));
            EC_TRY(ctx->mulm(y, point->y, z, ctx));
        }
        return 0;
    }
    }
    return -1;
}

int mpi_ec_dup_point(mpi_point *result, mpi_point *point, mpi_ec_context *ctx)
{
    switch (ctx->model) {
    case MPI_EC_WEIERSTRASS:
        return dup_point_weierstrass(result, point, ctx);
    case MPI_EC_MONTGOMERY:
        pr_err("%s: %s not yet supported\n", "mpi_ec_dup_point", "Montgomery");
        return 0;
    case MPI_EC_EDWARDS:
        return dup_point_edwards(result, point, ctx);
    }
    return 0;
}

int mpi_ec_add_points(mpi_point *result, mpi_point *p1, mpi_point *p2, mpi_ec_context *ctx)
{
    switch (ctx->model) {
    case MPI_EC_WEIERSTRASS:
        return add_points_weierstrass(result, p1, p2, ctx);
    case MPI_EC_MONTGOMERY:
        pr_err("%s: %s not yet supported\n", "mpi_ec_add_points", "Montgomery");
        return 0;
    case MPI_EC_EDWARDS:
        return add_points_edwards(result, p1, p2, ctx);
    }
    return 0;
}

// Handles Edwards curves here by double-and-add from the top bit and passes the other models on.
// In the Edwards case result must not be the same object as point, because it is set to the
// neutral element (0, 1, 1) before point is used.
int mpi_ec_mul_point(mpi_point *result, MPI scalar, mpi_point *point, mpi_ec_context *ctx)
{
    if (ctx->model == MPI_EC_EDWARDS) {
        // Takes the length of the larger of scalar and p, so all scalars below p lead to the same
        // number of doublings; leading zero bits merely double the neutral element.
        const unsigned int nbits = mpi_get_nbits(mpi_cmp(scalar, ctx->p) >= 0 ? scalar : ctx->p);
        if (!mpi_set_ui(result->x, 0) || !mpi_set_ui(result->y, 1) || !mpi_set_ui(result->z, 1))
            return -ENOMEM;
        EC_TRY(mpi_point_grow(point, ctx));
        EC_TRY(mpi_point_grow(result, ctx));
        for (int j = static_cast<int>(nbits) - 1; j >= 0; j--) {
            EC_TRY(mpi_ec_dup_point(result, result, ctx));
            if (mpi_test_bit(scalar, static_cast<unsigned int>(j)))
                EC_TRY(mpi_ec_add_points(result, result, point, ctx));
        }
        return 0;
    }
    if (ctx->model == MPI_EC_MONTGOMERY)
        return mul_point_montgomery(result, scalar, point, ctx);
    return mul_point_weierstrass(result, scalar, point, ctx);
}

// Returns 1 for a point on the curve, 0 for one that is not or has no affine form, and a negative
// code on failure, so callers must not take any non-zero value as a yes.
int mpi_ec_curve_point(mpi_point *point, mpi_ec_context *ctx)
{
    // Coordinates must be reduced: x and x + p stand for the same field element, and just the
    // smaller form is accepted.
    if (mpi_cmpabs(point->x, ctx->p) >= 0 || mpi_cmpabs(point->y, ctx->p) >= 0 ||
        mpi_cmpabs(point->z, ctx->p) >= 0)
        return 0;
    ec_temp x, y, w, xxx;
    ec_temp *const tl[] = {&x, &y, &w, &xxx};
    EC_TRY(empties(tl));
    int r;
    switch (ctx->model) {
    case MPI_EC_WEIERSTRASS:
        r = mpi_ec_get_affine(x, y, point, ctx);
        // A point without an affine form, such as infinity, counts as not on the curve; of the
        // error codes only -ENOMEM is passed on.
        if (r)
            return r == -ENOMEM ? r : 0;
        // y^2 = x^3 + a x + b
        EC_TRY(ec_field_sqr(y, y, ctx));
        EC_TRY(ec_field_pow(xxx, x, mpi_const(MPI_C_THREE), ctx));
        EC_TRY(ec_field_mul(w, ctx->a, x, ctx));
        EC_TRY(ec_field_add(w, w, ctx->b, ctx));
        EC_TRY(ec_field_add(w, w, xxx, ctx));
        return !mpi_cmp(y, w);
    case MPI_EC_MONTGOMERY:
        r = mpi_ec_get_affine(x, nullptr, point, ctx);
        if (r)
            return r == -ENOMEM ? r : 0;
        // b y^2 = x^3 + A x^2 + x, with a = (A - 2) / 4 and b = 1 / b held:
        // the right side times 1/b must be a square (Euler's criterion).
        EC_TRY(ec_field_mul(w, ctx->a, mpi_const(MPI_C_FOUR), ctx));
        // Undoes the stored form: 4 times (A - 2) / 4, plus 2, is A. The right side is then built
        // up as x (x^2 + A x + 1).
        EC_TRY(ec_field_add(w, w, mpi_const(MPI_C_TWO), ctx));
        EC_TRY(ec_field_mul(w, w, x, ctx));
        // y has no value in this model, so it serves as a temporary, here for x^2 and later for
        // the exponent (p - 1) / 2.
        EC_TRY(ec_field_sqr(y, x, ctx));
        EC_TRY(ec_field_add(w, w, y, ctx));
        EC_TRY(ec_field_add(w, w, mpi_const(MPI_C_ONE), ctx));
        EC_TRY(ec_field_mul(w, w, x, ctx));
        EC_TRY(ec_field_mul(w, w, ctx->b, ctx));
        EC_TRY(ec_field_sub(y, ctx->p, mpi_const(MPI_C_ONE), ctx));
        EC_TRY(mpi_shr(y, y, 1));
        EC_TRY(ec_field_pow(w, w, y, ctx));
        // The power is 1 for a non-zero square and p - 1 for a non-square.
        return !mpi_cmp_ui(w, 1);
    case MPI_EC_EDWARDS:
        r = mpi_ec_get_affine(x, y, point, ctx);
        if (r)
            return r == -ENOMEM ? r : 0;
        // mpi_ec_get_affine has already brought x and y to full length; w is still empty.
        EC_TRY(resize_exact(w, ctx->p->nlimbs));
        // a x^2 + y^2 - b x^2 y^2 = 1
        EC_TRY(ctx->pow2(x, x, ctx));
        EC_TRY(ctx->pow2(y, y, ctx));
        if (ctx->dialect == MPI_EC_DIALECT_ED25519)
            EC_TRY(ctx->subm(w, ctx->p, x, ctx));
        else
            EC_TRY(ctx->mulm(w, ctx->a, x, ctx));
        EC_TRY(ctx->addm(w, w, y, ctx));
        EC_TRY(ctx->mulm(x, x, y, ctx));
        EC_TRY(ctx->mulm(x, x, ctx->b, ctx));
        EC_TRY(ctx->subm(w, w, x, ctx));
        return !mpi_cmp_ui(w, 1);
    }
    return 0;
}
