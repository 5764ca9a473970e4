// Limb-vector primitives and the schoolbook and Karatsuba products. All
// carries are 32-bit words with 64-bit intermediate products.
#include "mpi_internal.h"
#include <morvu/errno.h>
#include <morvu/slab.h>

using namespace mpi_detail;

// Works on vectors of 32-bit limbs, least significant limb first, whose lengths and space the
// caller has to get right. The linear helpers walk a vector once and return the carry, borrow or
// shifted-out bits as a limb, which the products then feed into higher limbs. Short products go
// row by row; from KARATSUBA_THRESHOLD up they split into halves and recurse on a scratch vector
// of 2n limbs. Operands of unequal length are cut into blocks as long as the shorter one, with
// buffers kept in a context that starts zeroed and is released afterwards.
mpi_limb_t mpi_limbs_add_same(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n)
{
    // The 64-bit sum keeps the carry chain in the processor's carry bit.
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        const u64 s = static_cast<u64>(u[i]) + v[i] + cy;
        w[i] = static_cast<mpi_limb_t>(s);
        cy = static_cast<mpi_limb_t>(s >> 32);
    }
    return cy;
}

// Ripples the carry only while it lasts: {0xffffffff, 5} + 1 becomes {0, 6} and returns 0. With n
// = 0 the word v itself comes back.
mpi_limb_t mpi_limbs_add_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t v)
{
    mpi_size_t i = 0;
    mpi_limb_t cy = v;
    for (; i < n && cy; i++) {
        const mpi_limb_t r = u[i] + cy;
        // A wrapped sum is smaller than the word just added, so after the first limb cy is at most
        // 1.
        cy = r < cy;
        w[i] = r;
    }
    if (w != u)
        for (; i < n; i++)
            w[i] = u[i];
    return cy;
}

// Needs un >= vn: the carry of the common limbs is rippled through the rest of u.
mpi_limb_t mpi_limbs_add(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn)
{
    mpi_limb_t cy = vn ? mpi_limbs_add_same(w, u, v, vn) : 0;
    if (un > vn)
        cy = mpi_limbs_add_word(w + vn, u + vn, un - vn, cy);
    return cy;
}

mpi_limb_t mpi_limbs_sub_same(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n)
{
    mpi_limb_t bw = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        const u64 d = static_cast<u64>(u[i]) - v[i] - bw;
        w[i] = static_cast<mpi_limb_t>(d);
        // A negative difference wraps and fills the upper word with ones: 0 - 1 stores 0xffffffff
        // and borrows 1.
        bw = static_cast<mpi_limb_t>(d >> 32) & 1;
    }
    return bw;
}

mpi_limb_t mpi_limbs_sub_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t v)
{
    mpi_size_t i = 0;
    mpi_limb_t bw = v;
    for (; i < n && bw; i++) {
        const mpi_limb_t a = u[i];
        w[i] = a - bw;
        // Compares the saved limb a, since in place w[i] has already overwritten u[i].
        bw = a < bw;
    }
    if (w != u)
        for (; i < n; i++)
            w[i] = u[i];
    return bw;
}

// Needs un >= vn. A returned 1 means v was the larger value and w has wrapped around.
mpi_limb_t mpi_limbs_sub(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn)
{
    mpi_limb_t bw = vn ? mpi_limbs_sub_same(w, u, v, vn) : 0;
    if (un > vn)
        bw = mpi_limbs_sub_word(w + vn, u + vn, un - vn, bw);
    return bw;
}

mpi_limb_t mpi_limbs_mul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        const u64 p = static_cast<u64>(u[i]) * m + cy;
        w[i] = static_cast<mpi_limb_t>(p);
        cy = static_cast<mpi_limb_t>(p >> 32);
    }
    return cy;
}

mpi_limb_t mpi_limbs_addmul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        // u * m + w + cy fits in 64 bits.
        const u64 p = static_cast<u64>(u[i]) * m + w[i] + cy;
        w[i] = static_cast<mpi_limb_t>(p);
        cy = static_cast<mpi_limb_t>(p >> 32);
    }
    return cy;
}

mpi_limb_t mpi_limbs_submul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        const u64 p = static_cast<u64>(u[i]) * m + cy;
        const mpi_limb_t lo = static_cast<mpi_limb_t>(p);
        cy = static_cast<mpi_limb_t>(p >> 32);
        const mpi_limb_t x = w[i];
        w[i] = x - lo;
        // This cannot overflow: p is at most 0xffffffff00000000, so when the high word is
        // 0xffffffff the low word is 0 and nothing is borrowed.
        cy += x < lo;
    }
    return cy;
}

// Needs n >= 1 and 1 <= c <= 31, as a count of 0 would shift by the full limb width for r. Walking
// from the top down lets w be u.
mpi_limb_t mpi_limbs_shl(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, unsigned int c)
{
    const unsigned int r = BITS_PER_MPI_LIMB - c;
    mpi_limb_t high = u[n - 1];
    const mpi_limb_t out = high >> r;
    for (mpi_size_t i = n - 1; i > 0; i--) {
        const mpi_limb_t low = u[i - 1];
        w[i] = high << c | low >> r;
        high = low;
    }
    w[0] = high << c;
    return out;
}

// Same limits as mpi_limbs_shl, but walks upwards. The lost bits return at the top of the limb:
// 0x12 shifted by 4 leaves 1 and returns 0x20000000.
mpi_limb_t mpi_limbs_shr(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, unsigned int c)
{
    const unsigned int l = BITS_PER_MPI_LIMB - c;
    mpi_limb_t low = u[0];
    const mpi_limb_t out = low << l;
    for (mpi_size_t i = 1; i < n; i++) {
        const mpi_limb_t high = u[i];
        w[i - 1] = low >> c | high << l;
        low = high;
    }
    w[n - 1] = low >> c;
    return out;
}

// The highest differing limb decides. The index has to be signed for the loop to end; n = 0
// compares equal.
int mpi_limbs_cmp(const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n)
{
    for (mpi_size_t i = n - 1; i >= 0; i--)
        if (u[i] != v[i])
            return u[i] > v[i] ? 1 : -1;
    return 0;
}

namespace {
// Schoolbook rows: w (un + vn limbs) = u * v, one row of u * v[i] at
// offset i each; multipliers 0 and 1 need no multiplication.
void mul_rows(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn)
{
    // Row 0 is stored, not added, so w needs no clearing. It reads v[0], hence vn >= 1.
    mpi_limb_t m = v[0], cy;
    if (m <= 1) {
        if (m)
            limbs_copy(w, u, un);
        else
            limbs_zero(w, un);
        cy = 0;
    } else {
        cy = mpi_limbs_mul_word(w, u, un, m);
    }
    w[un] = cy;
    for (mpi_size_t i = 1; i < vn; i++) {
        m = v[i];
        if (m <= 1)
            cy = m ? mpi_limbs_add_same(w + i, w + i, u, un) : 0;
        else
            cy = mpi_limbs_addmul_word(w + i, u, un, m);
        // Limb i + un has not been written by the earlier rows, so the carry is stored, not added.
        w[i + un] = cy;
    }
}
} // namespace

void mpi_limbs_mul_base(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n)
{
    mul_rows(w, u, n, v, n);
}

void mpi_limbs_sqr_base(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n) { mpi_limbs_mul_base(w, u, u, n); }

namespace {
inline void mul_n_recurse(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n,
                          mpi_ptr_t scratch)
{
    if (n < KARATSUBA_THRESHOLD)
        mpi_limbs_mul_base(w, u, v, n);
    else
        mpi_limbs_mul_karatsuba(w, u, v, n, scratch);
}

inline void sqr_n_recurse(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_ptr_t scratch)
{
    if (n < KARATSUBA_THRESHOLD)
        mpi_limbs_sqr_base(w, u, n);
    else
        mpi_limbs_sqr_karatsuba(w, u, n, scratch);
}

// The low half of L goes to w, both halves are added at limb h, and the
// carries run into the top: (B^h + 1) L, with cy the carry so far out of
// limbs h .. h + n.
void karatsuba_finish(mpi_ptr_t w, mpi_size_t n, mpi_ptr_t scratch, mpi_limb_t cy)
{
    const mpi_size_t h = n / 2;
    // cy may arrive as 0xffffffff, standing for -1. Adding L then carries and brings it back to 0,
    // because the complete middle term U0 V1 + U1 V0 is not negative.
    cy += mpi_limbs_add_same(w + h, w + h, scratch, n);
    if (cy)
        mpi_limbs_add_word(w + h + n, w + h + n, h, cy);
    limbs_copy(w, scratch, h);
    if (mpi_limbs_add_same(w + h, w + h, scratch + h, h))
        mpi_limbs_add_word(w + n, w + n, n, 1);
}
} // namespace

void mpi_limbs_mul_karatsuba(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n,
                             mpi_ptr_t scratch)
{
    // An odd n takes the even part first and then adds two strips: for n = 5, a 4 by 4 product,
    // u[0..3] * v[4], and all five limbs of v times u[4].
    if (n & 1) {
        const mpi_size_t e = n - 1;
        mul_n_recurse(w, u, v, e, scratch);
        w[e + e] = mpi_limbs_addmul_word(w + e, u, e, v[e]);
        w[e + n] = mpi_limbs_addmul_word(w + e, v, n, u[e]);
        return;
    }
    // Three half-size products replace four: u v = (B^2h + B^h) U1 V1 + B^h (U1 - U0)(V0 - V1) +
    // (B^h + 1) U0 V0. In decimal, 23 * 45 = 110 * 8 + 10 * (-1)(1) + 11 * 15 = 1035.
    const mpi_size_t h = n / 2;
    // H = U1 V1 in the top half.
    mul_n_recurse(w + n, u + h, v + h, h, scratch);
    // |U1 - U0| and |V0 - V1| in the bottom half; M negative when exactly
    // one difference had to be taken the other way round.
    bool negative = false;
    if (mpi_limbs_cmp(u + h, u, h) >= 0) {
        mpi_limbs_sub_same(w, u + h, u, h);
    } else {
        mpi_limbs_sub_same(w, u, u + h, h);
        negative = true;
    }
    if (mpi_limbs_cmp(v, v + h, h) >= 0) {
        mpi_limbs_sub_same(w + h, v, v + h, h);
    } else {
        mpi_limbs_sub_same(w + h, v + h, v, h);
        negative = !negative;
    }
    // The product fills n limbs of scratch and the recursion takes the n behind them, which is why
    // 2n limbs are enough at each level.
    mul_n_recurse(scratch, w, w + h, h, scratch + n);
    // (B^2h + B^h) H
    limbs_copy(w + h, w + n, h);
    mpi_limb_t cy = mpi_limbs_add_same(w + n, w + n, w + n + h, h);
    if (negative)
        cy -= mpi_limbs_sub_same(w + h, w + h, scratch, n);
    else
        cy += mpi_limbs_add_same(w + h, w + h, scratch, n);
    // L = U0 V0
    mul_n_recurse(scratch, u, v, h, scratch + n);
    karatsuba_finish(w, n, scratch, cy);
}

// Follows mpi_limbs_mul_karatsuba, but the middle term is the square of a difference, so it is
// subtracted whatever the order of the halves.
void mpi_limbs_sqr_karatsuba(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_ptr_t scratch)
{
    if (n & 1) {
        const mpi_size_t e = n - 1;
        sqr_n_recurse(w, u, e, scratch);
        w[e + e] = mpi_limbs_addmul_word(w + e, u, e, u[e]);
        w[e + n] = mpi_limbs_addmul_word(w + e, u, n, u[e]);
        return;
    }
    const mpi_size_t h = n / 2;
    sqr_n_recurse(w + n, u + h, h, scratch);
    if (mpi_limbs_cmp(u + h, u, h) >= 0)
        mpi_limbs_sub_same(w, u + h, u, h);
    else
        mpi_limbs_sub_same(w, u, u + h, h);
    sqr_n_recurse(scratch, w, h, scratch + n);
    limbs_copy(w + h, w + n, h);
    mpi_limb_t cy = mpi_limbs_add_same(w + n, w + n, w + n + h, h);
    cy -= mpi_limbs_sub_same(w + h, w + h, scratch, n);
    sqr_n_recurse(scratch, u, h, scratch + n);
    karatsuba_finish(w, n, scratch, cy);
}

int mpi_limbs_mul_equal(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n)
{
    if (n < KARATSUBA_THRESHOLD) {
        if (u == v)
            mpi_limbs_sqr_base(w, u, n);
        else
            mpi_limbs_mul_base(w, u, v, n);
        return 0;
    }
    mpi_ptr_t scratch = mpi_limbs_alloc(2 * n);
    if (!scratch)
        return -ENOMEM;
    if (u == v)
        mpi_limbs_sqr_karatsuba(w, u, n, scratch);
    else
        mpi_limbs_mul_karatsuba(w, u, v, n, scratch);
    mpi_limbs_free(scratch);
    return 0;
}

// Needs un >= vn and un + vn limbs at w, apart from its inputs. *top is the highest product limb
// and may be 0; with vn = 0 w is left untouched.
int mpi_limbs_mul(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn,
                  mpi_limb_t *top)
{
    if (!vn) {
        *top = 0;
        return 0;
    }
    if (vn < KARATSUBA_THRESHOLD) {
        mul_rows(w, u, un, v, vn);
        *top = w[un + vn - 1];
        return 0;
    }
    mpi_karatsuba_ctx ctx = {};
    const int err = mpi_limbs_mul_long(w, u, un, v, vn, &ctx);
    mpi_karatsuba_release(&ctx);
    if (err)
        return err;
    *top = w[un + vn - 1];
    return 0;
}

namespace {
// Grows a buffer to 2 * vn limbs but records vn, the operand length it serves. Old contents are
// dropped.
[[nodiscard]] bool ensure_space(mpi_ptr_t *p, mpi_size_t *size, mpi_size_t vn)
{
    if (*p && *size >= vn)
        return true;
    mpi_limbs_free(*p);
    *p = mpi_limbs_alloc(2 * vn);
    *size = *p ? vn : 0;
    return *p != nullptr;
}
} // namespace

// Multiplies u block by block. With un = 100 and vn = 40, the first 40 limbs go straight to w, the
// next 40 through tp, and the last 20 become the shorter operand of a swapped product. Needs un >=
// vn >= KARATSUBA_THRESHOLD.
int mpi_limbs_mul_long(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn,
                       mpi_karatsuba_ctx *ctx)
{
    if (!ensure_space(&ctx->tspace, &ctx->tspace_size, vn))
        return -ENOMEM;
    mpi_limbs_mul_karatsuba(w, u, v, vn, ctx->tspace);
    w += vn;
    u += vn;
    un -= vn;
    if (un >= vn) {
        if (!ensure_space(&ctx->tp, &ctx->tp_size, vn)) {
            mpi_limbs_free(ctx->tspace);
            ctx->tspace = nullptr;
            ctx->tspace_size = 0;
            return -ENOMEM;
        }
        do {
            mpi_limbs_mul_karatsuba(ctx->tp, u, v, vn, ctx->tspace);
            // Neighbouring block products overlap by vn limbs: the low half is added to what w
            // holds, the high half is stored with the carry.
            const mpi_limb_t cy = mpi_limbs_add_same(w, w, ctx->tp, vn);
            mpi_limbs_add_word(w + vn, ctx->tp + vn, vn, cy);
            w += vn;
            u += vn;
            un -= vn;
        } while (un >= vn);
    }
    if (un) {
        // The rest is the shorter operand now.
        if (un < KARATSUBA_THRESHOLD) {
            mpi_limb_t top;
            if (mpi_limbs_mul(ctx->tspace, v, vn, u, un, &top))
                return -ENOMEM;
        } else {
            if (!ctx->next) {
                // Zeroed memory matters, since ensure_space and the release read the pointers and
                // sizes before anything sets them.
                ctx->next = static_cast<mpi_karatsuba_ctx *>(kzalloc(sizeof(*ctx->next), GFP_KERNEL));
                if (!ctx->next)
                    return -ENOMEM;
            }
            if (mpi_limbs_mul_long(ctx->tspace, v, vn, u, un, ctx->next))
                return -ENOMEM;
        }
        const mpi_limb_t cy = mpi_limbs_add_same(w, w, ctx->tspace, vn);
        mpi_limbs_add_word(w + vn, ctx->tspace + vn, un, cy);
    }
    return 0;
}

// Frees the buffers and the chained contexts but not ctx itself, which belongs to the caller, and
// clears it so that it can be used or released again.
void mpi_karatsuba_release(mpi_karatsuba_ctx *ctx)
{
    mpi_limbs_free(ctx->tp);
    mpi_limbs_free(ctx->tspace);
    for (mpi_karatsuba_ctx *c = ctx->next; c;) {
        mpi_karatsuba_ctx *next = c->next;
        mpi_limbs_free(c->tp);
        mpi_limbs_free(c->tspace);
        kfree(c);
        c = next;
    }
    ctx->next = nullptr;
    ctx->tp = ctx->tspace = nullptr;
    ctx->tp_size = ctx->tspace_size = 0;
}
