// Modular exponentiation (left-to-right binary, over limb vectors) and the
// modular inverse (binary extended Euclid).
#include "mpi_internal.h"
#include <morvu/errno.h>

using namespace mpi_detail;

// Computes powers and inverses modulo a big number. mpi_powm shifts the modulus up to a set top
// bit, reduces the base, then squares for each exponent bit and multiplies where the bit is set,
// swapping two buffers and reducing whenever a product is longer than the modulus; a last step
// undoes the shift and fixes the sign. mpi_invm works on copies of its inputs, halving and
// subtracting until the difference is zero, and stores the cofactor only if the gcd is 1. Both
// write their result after the calculation is complete.
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
    const mpi_size_t msize = mod->nlimbs, esize = exp->nlimbs;
    if (!msize)
        return -EINVAL;
    if (!esize) {
        // x^0 = 1, which is 0 modulo 1.
        const bool one = msize == 1 && mod->d[0] == 1;
        if (!one && room(res, 1))
            return -ENOMEM;
        if (!one)
            res->d[0] = 1;
        res->nlimbs = one ? 0 : 1;
        res->sign = 0;
        return 0;
    }

    // res is written only at the end: the result grows in limbs of its own,
    // so res may be base, exp or mod and a failure leaves it alone.
    int err = -ENOMEM;
    mpi_ptr_t mp = nullptr, bcopy = nullptr, rp = nullptr, xp = nullptr, tspace = nullptr;
    mpi_size_t tsize = 0;
    mpi_karatsuba_ctx karactx = {};
    const mpi_size_t bufsize = 2 * (msize + 1);
    const mpi_limb_t *ep = exp->d, *bp = base->d;
    mpi_size_t bsize = base->nlimbs, rsize = 0;
    // Declared ahead of the jumps: a goto may not skip an initialisation, which is also why later
    // locals sit in blocks of their own.
    bool negative_result;

    // The modulus shifted so that its top bit is set: every reduction
    // below is modulo mod * 2^shift, which keeps the residue class.
    const int shift = count_leading_zeros(mod->d[msize - 1]);
    mp = mpi_limbs_alloc(msize);
    if (!mp)
        goto out;
    if (shift)
        mpi_limbs_shl(mp, mod->d, msize, shift);
    else
        limbs_copy(mp, mod->d, msize);

    if (bsize > msize) {
        bcopy = mpi_limbs_alloc(bsize + 1);
        if (!bcopy)
            goto out;
        limbs_copy(bcopy, bp, bsize);
        // The quotient goes above limb msize and is ignored; the remainder stays in the low msize
        // limbs and becomes the base.
        mpi_limbs_divrem(bcopy + msize, 0, bcopy, bsize, mp, msize);
        bsize = limbs_normalize(bcopy, msize);
        bp = bcopy;
    }
    rp = mpi_limbs_alloc(bufsize);
    xp = mpi_limbs_alloc(bufsize);
    if (!rp || !xp)
        goto out;
    if (!bsize) {
        rsize = 0;
        negative_result = false;
        goto done;
    }

    limbs_copy(rp, bp, bsize);
    rsize = bsize;
    negative_result = (ep[0] & 1) && base->sign;
    {
        mpi_size_t i = esize - 1;
        mpi_limb_t e = ep[i];
        // The shift below is split in two because c + 1 can be 32. For exponent 5 (binary 101) c
        // is 29, leaving two bits: square to b^2, then square to b^4 and multiply to b^5.
        int c = count_leading_zeros(e);
        // Skip the top set bit: r already is the base.
        e = (e << c) << 1;
        c = BITS_PER_MPI_LIMB - 1 - c;
        for (;;) {
            for (; c > 0; c--) {
                if (rsize < KARATSUBA_THRESHOLD) {
                    mpi_limbs_sqr_base(xp, rp, rsize);
                } else {
                    // The Karatsuba scratch follows rsize, which can grow until it reaches msize.
                    if (tsize < 2 * rsize) {
                        mpi_limbs_free(tspace);
                        tsize = 2 * rsize;
                        tspace = mpi_limbs_alloc(tsize);
                        if (!tspace)
                            goto out;
                    }
                    mpi_limbs_sqr_karatsuba(xp, rp, rsize, tspace);
                }
                mpi_size_t xsize = 2 * rsize;
                if (xsize > msize) {
                    mpi_limbs_divrem(xp + msize, 0, xp, xsize, mp, msize);
                    xsize = msize;
                }
                mpi_ptr_t t = rp;
                rp = xp;
                xp = t;
                rsize = xsize;

                // The next exponent bit is kept in the top position, so the sign test reads it.
                if (static_cast<s32>(e) < 0) {
                    if (bsize < KARATSUBA_THRESHOLD) {
                        mpi_limb_t top;
                        // The product needs rsize >= bsize. That holds because rsize starts at
                        // bsize, then doubles or becomes msize, and bsize is at most msize.
                        if (mpi_limbs_mul(xp, rp, rsize, bp, bsize, &top))
                            goto out;
                    } else if (mpi_limbs_mul_long(xp, rp, rsize, bp, bsize, &karactx)) {
                        goto out;
                    }
                    xsize = rsize + bsize;
                    if (xsize > msize) {
                        mpi_limbs_divrem(xp + msize, 0, xp, xsize, mp, msize);
                        xsize = msize;
                    }
                    t = rp;
                    rp = xp;
                    xp = t;
                    rsize = xsize;
                }
                e <<= 1;
                cond_resched();
            }
            if (--i < 0)
                break;
            e = ep[i];
            c = BITS_PER_MPI_LIMB;
        }
    }

    // Back from modulo mod * 2^shift to modulo mod.
    if (shift) {
        // With mod 3 and shift 30, a residue of 5 becomes 5 * 2^30, which spills 1 into a second
        // limb; modulo 3 * 2^30 this leaves 2 * 2^30, and shifting back gives 2 = 5 mod 3.
        const mpi_limb_t out = mpi_limbs_shl(rp, rp, rsize, shift);
        if (out)
            rp[rsize++] = out;
    }
    if (rsize >= msize) {
        mpi_limbs_divrem(rp + msize, 0, rp, rsize, mp, msize);
        rsize = msize;
    }
    if (shift)
        mpi_limbs_shr(rp, rp, rsize, shift);
    rsize = limbs_normalize(rp, rsize);

done:
    // A negative base with an odd exponent gives mod - r: for (-2)^3 mod 5, r is 3 and the result
    // 2. A zero result stays without a sign.
    if (negative_result && rsize) {
        if (shift)
            mpi_limbs_shr(mp, mp, msize, shift);
        mpi_limbs_sub(rp, mp, msize, rp, rsize);
        rsize = limbs_normalize(rp, msize);
    } else {
        negative_result = false;
    }
    {
        const int sign = negative_result ? mod->sign : 0;
        // res takes over the limbs of rp, so rp is cleared to keep the cleanup from freeing them.
        // The sign is read first because res may be mod.
        mpi_limbs_assign(res, rp, bufsize);
        rp = nullptr;
        res->nlimbs = rsize;
        res->sign = sign;
    }
    err = 0;
out:
    mpi_limbs_free(mp);
    mpi_limbs_free(bcopy);
    mpi_limbs_free(rp);
    mpi_limbs_free(xp);
    mpi_limbs_free(tspace);
    mpi_karatsuba_release(&karactx);
    return err;
}

namespace {
struct invm_vars {
    MPI v[13];
    // Releases the temporaries on whichever return is taken, so the early returns need no cleanup.
    ~invm_vars()
    {
        for (MPI m : v)
            mpi_free(m);
    }
};
} // namespace

// Knuth's Algorithm X with the parity refinement: u1 u + u2 v = u3 is kept
// for the pair (u1, u3), and u2 only when v is even.
int mpi_invm(MPI x, MPI a, MPI n)
{
    // Returns 0 when there is no inverse, 1 on success and a negative error when memory runs out.
    if (!mpi_cmp_ui(a, 0) || !mpi_cmp_ui(n, 1))
        return 0;

    invm_vars vars = {};
    MPI &u = vars.v[0], &v = vars.v[1], &u1 = vars.v[2], &u2 = vars.v[3], &u3 = vars.v[4];
    MPI &r1 = vars.v[5], &r2 = vars.v[6], &r3 = vars.v[7], &t1 = vars.v[8], &t2 = vars.v[9];
    MPI &t3 = vars.v[10];
    u = mpi_duplicate(a);
    v = mpi_duplicate(n);
    if (!u || !v)
        return -ENOMEM;
    unsigned int k = 0;
    // Strips common factors of two so that at least one of u and v is odd. A nonzero k already
    // rules out an inverse.
    for (; !mpi_test_bit(u, 0) && !mpi_test_bit(v, 0); k++)
        if (mpi_shr(u, u, 1) || mpi_shr(v, v, 1))
            return -ENOMEM;
    const bool odd = mpi_test_bit(v, 0);

#define INVM_TRY(e)          \
    do {                     \
        if (e)               \
            return -ENOMEM;  \
    } while (0)
#define INVM_NEW(p, e)       \
    do {                     \
        p = (e);             \
        if (!p)              \
            return -ENOMEM;  \
    } while (0)

    INVM_NEW(u1, mpi_alloc_word(1));
    if (!odd)
        INVM_NEW(u2, mpi_alloc_word(0));
    INVM_NEW(u3, mpi_duplicate(u));
    // The second triple starts as (v, 1 - u, v), which satisfies the same equation: v u + (1 - u)
    // v = v.
    INVM_NEW(r1, mpi_duplicate(v));
    if (!odd) {
        INVM_NEW(r2, mpi_alloc(u->nlimbs));
        INVM_TRY(mpi_subtract(r2, u1, u));
    }
    INVM_NEW(r3, mpi_duplicate(v));
    bool enter_at_test = false;
    if (mpi_test_bit(u, 0)) {
        INVM_NEW(t1, mpi_alloc_word(0));
        if (!odd) {
            INVM_NEW(t2, mpi_alloc_word(1));
            t2->sign = 1;
        }
        INVM_NEW(t3, mpi_duplicate(v));
        t3->sign = !t3->sign;
        enter_at_test = true;
    } else {
        INVM_NEW(t1, mpi_alloc_word(1));
        if (!odd)
            INVM_NEW(t2, mpi_alloc_word(0));
        INVM_NEW(t3, mpi_duplicate(u));
    }

    do {
        do {
            if (enter_at_test) {
                // In a do-while, continue jumps to the condition, so an odd u starts with the
                // parity test of t3 and not with a halving.
                enter_at_test = false;
                continue;
            }
            if (!odd) {
                if (mpi_test_bit(t1, 0) || mpi_test_bit(t2, 0)) {
                    // Adding v to t1 and taking u from t2 leaves t1 u + t2 v unchanged but makes
                    // both even, so they can be halved exactly.
                    INVM_TRY(mpi_add(t1, t1, v));
                    INVM_TRY(mpi_subtract(t2, t2, u));
                }
                INVM_TRY(mpi_shr(t1, t1, 1));
                INVM_TRY(mpi_shr(t2, t2, 1));
                INVM_TRY(mpi_shr(t3, t3, 1));
            } else {
                if (mpi_test_bit(t1, 0))
                    INVM_TRY(mpi_add(t1, t1, v));
                INVM_TRY(mpi_shr(t1, t1, 1));
                INVM_TRY(mpi_shr(t3, t3, 1));
            }
        } while (!mpi_test_bit(t3, 0));

        // A positive t replaces the u triple, a negative one is negated into the r triple. Both
        // third members stay odd, so their difference is even again.
        if (!t3->sign) {
            INVM_TRY(!mpi_set(u1, t1));
            if (!odd)
                INVM_TRY(!mpi_set(u2, t2));
            INVM_TRY(!mpi_set(u3, t3));
        } else {
            INVM_TRY(mpi_subtract(r1, v, t1));
            if (!odd) {
                // Flips the sign of u for a moment to get -u - t2 without another temporary.
                u->sign = !u->sign;
                const int e = mpi_subtract(r2, u, t2);
                u->sign = !u->sign;
                INVM_TRY(e);
            }
            t3->sign = !t3->sign;
            MPI ok = mpi_set(r3, t3);
            t3->sign = !t3->sign;
            INVM_TRY(!ok);
        }
        INVM_TRY(mpi_subtract(t1, u1, r1));
        if (!odd)
            INVM_TRY(mpi_subtract(t2, u2, r2));
        INVM_TRY(mpi_subtract(t3, u3, r3));
        // Brings t1 back to a non-negative value modulo v.
        if (t1->sign) {
            INVM_TRY(mpi_add(t1, t1, v));
            if (!odd)
                INVM_TRY(mpi_subtract(t2, t2, u));
        }
    } while (mpi_cmp_ui(t3, 0));
#undef INVM_TRY
#undef INVM_NEW

    // u3 is the gcd of the halved inputs: without a gcd of 1 there is no
    // inverse, and u1 would only pretend to be one.
    if (k || mpi_cmp_ui(u3, 1))
        return 0;
    // For a = 3 and n = 7, t3 runs through -7, -4, -1, 2, 1 and 0, leaving u3 = 1 and u1 = 5;
    // indeed 3 * 5 = 15 = 1 mod 7.
    return mpi_set(x, u1) ? 1 : -ENOMEM;
}
