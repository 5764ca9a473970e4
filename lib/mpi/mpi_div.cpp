// Long division on limb vectors and the signed operations built on the
// limb routines: addition, subtraction, multiplication, truncating and
// floor division, and the modular forms.
#include "mpi_internal.h"
#include <morvu/errno.h>

using namespace mpi_detail;

namespace {
// floor((B^2 - 1) / d) - B for a normalised d: the two-word quotient step
// then needs two multiplications instead of a division.
mpi_limb_t word_inverse(mpi_limb_t d)
{
    // For d = 2^31 the division below would have quotient B, which no limb can hold; the wanted
    // value is B - 1.
    if (!(d << 1))
        return ~0U;
    mpi_limb_t q, r;
    // 0U - d is B - d, so the leading B of the inverse is already taken off. For d = 0xC0000000
    // the high word is 0x40000000 and the result 0x55555555.
    udiv_qrnnd(q, r, 0U - d, 0, d);
    return q;
}

// Divides nh:nl by d using di, the value word_inverse gives for d. d must be normalised and nh
// below d, or the quotient would not fit a limb. nh comes by value, so a caller may pass its
// running remainder as both r and nh.
inline void udiv_qrnnd_preinv(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t nh, mpi_limb_t nl, mpi_limb_t d,
                              mpi_limb_t di)
{
    mpi_limb_t qq, ql, xh, xl, rr;
    umul_ppmm(qq, ql, nh, di);
    // Adds back the B that di leaves out. The estimate can be too small but not too large, so the
    // steps below raise qq and take d off the remainder. With nh = 1, nl = 0 and d = 0x80000000 it
    // is 1, and the last comparison makes it 2.
    qq += nh;
    umul_ppmm(xh, xl, qq, d);
    sub_ddmmss(xh, rr, nh, nl, xh, xl);
    if (xh) {
        sub_ddmmss(xh, rr, xh, rr, 0, d);
        qq++;
        if (xh) {
            sub_ddmmss(xh, rr, xh, rr, 0, d);
            qq++;
        }
    }
    if (rr >= d) {
        rr -= d;
        qq++;
    }
    q = qq;
    r = rr;
}

// Division takes 120 cost units, multiplication 15: the inverse pays from
// two dividend limbs on.
inline bool use_inverse(mpi_size_t n) { return 84 * n > 120; }

// One routine for both word divisions; q may be null.
mpi_limb_t div_word(mpi_ptr_t q, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t d)
{
    if (!n)
        return 0;
    mpi_limb_t dummy;
    auto qout = [&](mpi_size_t i) -> mpi_limb_t & { return q ? q[i] : dummy; };
    const int s = count_leading_zeros(d);
    const bool inv = use_inverse(n);
    if (s) {
        // Shifting both operands by s keeps the quotient and scales the remainder by 2^s, hence
        // the final r >> s. With d = 10 and u = 25, s is 28: the first remainder is 25 >> 4 = 1,
        // the last step gives quotient 2 and remainder 5 << 28, and 5 is returned.
        d <<= s;
        const mpi_limb_t di = inv ? word_inverse(d) : 0;
        mpi_limb_t n1 = u[n - 1];
        mpi_limb_t r = n1 >> (32 - s);
        // Quotient limb i + 1 is stored after u[i + 1] and u[i] have been read, so q may be the
        // same array as u.
        for (mpi_size_t i = n - 2; i >= 0; i--) {
            const mpi_limb_t n0 = u[i];
            const mpi_limb_t nl = n1 << s | n0 >> (32 - s);
            if (inv)
                udiv_qrnnd_preinv(qout(i + 1), r, r, nl, d, di);
            else
                udiv_qrnnd(qout(i + 1), r, r, nl, d);
            n1 = n0;
        }
        if (inv)
            udiv_qrnnd_preinv(qout(0), r, r, n1 << s, d, di);
        else
            udiv_qrnnd(qout(0), r, r, n1 << s, d);
        return r >> s;
    }
    // An already normalised d has its own path, because with s = 0 the shifts by 32 - s would be
    // undefined.
    const mpi_limb_t di = inv ? word_inverse(d) : 0;
    mpi_size_t i = n - 1;
    mpi_limb_t r = 0;
    // The steps need r below d. A smaller top limb can be the first remainder as it is, which
    // saves one division.
    if (u[i] < d) {
        r = u[i];
        qout(i) = 0;
        i--;
    }
    for (; i >= 0; i--) {
        if (inv)
            udiv_qrnnd_preinv(qout(i), r, r, u[i], d, di);
        else
            udiv_qrnnd(qout(i), r, r, u[i], d);
    }
    return r;
}
} // namespace

mpi_limb_t mpi_limbs_divmod_word(mpi_ptr_t q, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t d)
{
    return div_word(q, u, n, d);
}

mpi_limb_t mpi_limbs_mod_word(const mpi_limb_t *u, mpi_size_t n, mpi_limb_t d)
{
    return div_word(nullptr, u, n, d);
}

// Divides the nn limbs at n, extended below by qextra zero limbs, by a divisor whose top bit must
// be set; nn must be at least dn. q receives nn - dn + qextra limbs, the limb above them (0 or 1)
// is returned, and the remainder replaces the low dn limbs of n.
mpi_limb_t mpi_limbs_divrem(mpi_ptr_t q, mpi_size_t qextra, mpi_ptr_t n, mpi_size_t nn, const mpi_limb_t *d,
                            mpi_size_t dn)
{
    mpi_limb_t top_q = 0;
    if (dn == 1) {
        const mpi_limb_t dv = d[0];
        mpi_limb_t n1 = n[nn - 1];
        if (n1 >= dv) {
            n1 -= dv;
            top_q = 1;
        }
        for (mpi_size_t i = nn - 2; i >= 0; i--)
            udiv_qrnnd(q[qextra + i], n1, n1, n[i], dv);
        for (mpi_size_t i = qextra - 1; i >= 0; i--)
            udiv_qrnnd(q[i], n1, n1, 0, dv);
        n[0] = n1;
        return top_q;
    }
    if (dn == 2) {
        const mpi_limb_t d1 = d[1], d0 = d[0];
        mpi_ptr_t np = n + nn - 2;
        mpi_limb_t n1 = np[1], n0 = np[0];
        if (n1 >= d1 && (n1 > d1 || n0 >= d0)) {
            sub_ddmmss(n1, n0, n1, n0, d1, d0);
            top_q = 1;
        }
        for (mpi_size_t i = qextra + nn - 3; i >= 0; i--) {
            mpi_limb_t qv, r, n2;
            if (i >= qextra)
                np--;
            else
                np[0] = 0;
            if (n1 == d1) {
                // The quotient is all ones or one less; the plain division
                // would overflow.
                qv = ~0U;
                // Taking (B - 1) * d1 from d1:n0 leaves n0 + d1. If that sum wraps, the remainder
                // is at least B, d0 * qv cannot exceed it, and the quotient limb needs no
                // correction.
                r = n0 + d1;
                if (r < d1) {
                    add_ssaaaa(n1, n0, r - d0, np[0], 0, d0);
                    q[i] = qv;
                    continue;
                }
                n1 = d0 - (d0 != 0);
                n0 = 0U - d0;
            } else {
                udiv_qrnnd(qv, r, n1, n0, d1);
                umul_ppmm(n1, n0, d0, qv);
            }
            n2 = np[0];
            // The estimate came from d1 alone. While d0 * qv exceeds r:n2 it is too large, so it
            // drops by one and r regains d1; once r wraps, the product can no longer be the
            // larger.
            while (n1 > r || (n1 == r && n0 > n2)) {
                qv--;
                sub_ddmmss(n1, n0, n1, n0, 0, d0);
                r += d1;
                if (r < d1)
                    break;
            }
            q[i] = qv;
            sub_ddmmss(n1, n0, r, n2, n1, n0);
        }
        np[1] = n1;
        np[0] = n0;
        return top_q;
    }
    // Knuth's Algorithm D.
    mpi_ptr_t np = n + nn - dn;
    const mpi_limb_t dx = d[dn - 1], d1 = d[dn - 2];
    mpi_limb_t n0 = np[dn - 1];
    if (n0 >= dx && (n0 > dx || mpi_limbs_cmp(np, d, dn - 1) >= 0)) {
        mpi_limbs_sub_same(np, np, d, dn);
        n0 = np[dn - 1];
        top_q = 1;
    }
    for (mpi_size_t i = qextra + nn - dn - 1; i >= 0; i--) {
        mpi_limb_t qv, n1, n2;
        if (i >= qextra) {
            np--;
            // n2 keeps the limb above the dn-limb window for the borrow check below. The other
            // branch saves it before moving the window up by one limb, from the top down so that
            // nothing is overwritten unread.
            n2 = np[dn];
        } else {
            n2 = np[dn - 1];
            for (mpi_size_t k = dn - 1; k > 0; k--)
                np[k] = np[k - 1];
            np[0] = 0;
        }
        // Equal top limbs would overflow the plain division. With d normalised the true quotient
        // limb is then B - 1 or B - 2, so this guess is at most one too large.
        if (n0 == dx) {
            qv = ~0U;
        } else {
            mpi_limb_t r;
            udiv_qrnnd(qv, r, n0, np[dn - 1], dx);
            umul_ppmm(n1, n0, d1, qv);
            // Checking against the second divisor limb leaves qv at most one too large, so the
            // single add-back below is enough.
            while (n1 > r || (n1 == r && n0 > np[dn - 2])) {
                qv--;
                r += dx;
                if (r < dx)
                    break;
                n1 -= n0 < d1;
                n0 -= d1;
            }
        }
        const mpi_limb_t borrow = mpi_limbs_submul_word(np, d, dn, qv);
        // The borrow cancels n2 when qv is right. Otherwise the window went negative, and adding d
        // once repairs it; the carry out is dropped because it cancels the excess borrow.
        if (n2 != borrow) {
            mpi_limbs_add_same(np, np, d, dn);
            qv--;
        }
        q[i] = qv;
        n0 = np[dn - 1];
    }
    return top_q;
}

int mpi_add(MPI w, MPI u, MPI v)
{
    if (u->nlimbs < v->nlimbs) {
        MPI t = u;
        u = v;
        v = t;
    }
    const mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
    const int usign = u->sign, vsign = v->sign;
    if (room(w, usize + 1))
        return -ENOMEM;
    // Read after room, since growing w may move its limbs and w may be u or v.
    const mpi_limb_t *up = u->d, *vp = v->d;
    mpi_ptr_t wp = w->d;
    mpi_size_t wsize;
    int wsign = 0;
    if (!vsize) {
        limbs_copy(wp, up, usize);
        wsize = usize;
        wsign = usign;
    } else if (usign != vsign) {
        if (usize != vsize) {
            mpi_limbs_sub(wp, up, usize, vp, vsize);
            wsign = usign;
        } else if (mpi_limbs_cmp(up, vp, usize) < 0) {
            mpi_limbs_sub_same(wp, vp, up, usize);
            wsign = !usign;
        } else {
            mpi_limbs_sub_same(wp, up, vp, usize);
            wsign = usign;
        }
        wsize = limbs_normalize(wp, usize);
    } else {
        const mpi_limb_t cy = mpi_limbs_add(wp, up, usize, vp, vsize);
        wp[usize] = cy;
        wsize = usize + static_cast<mpi_size_t>(cy);
        wsign = usign;
    }
    w->nlimbs = wsize;
    w->sign = wsign;
    return 0;
}

int mpi_subtract(MPI w, MPI u, MPI v)
{
    MPI vc = mpi_duplicate(v);
    if (!vc)
        return -ENOMEM;
    vc->sign = !vc->sign;
    const int err = mpi_add(w, u, vc);
    mpi_free(vc);
    return err;
}

int mpi_sub_ui(MPI w, MPI u, unsigned long v)
{
    const mpi_limb_t vl = static_cast<mpi_limb_t>(v);
    const mpi_size_t usize = u->nlimbs;
    if (room(w, usize + 1))
        return -ENOMEM;
    if (!usize) {
        w->d[0] = vl;
        w->nlimbs = vl ? 1 : 0;
        w->sign = vl ? 1 : 0;
    } else if (u->sign) {
        const mpi_limb_t cy = mpi_limbs_add_word(w->d, u->d, usize, vl);
        w->d[usize] = cy;
        w->nlimbs = usize + static_cast<mpi_size_t>(cy);
        w->sign = 1;
    } else if (usize == 1 && u->d[0] < vl) {
        // 3 - 5 gives magnitude 2 with the sign set. A u of two or more limbs exceeds vl and goes
        // to the branch below.
        w->d[0] = vl - u->d[0];
        w->nlimbs = 1;
        w->sign = 1;
    } else {
        mpi_limbs_sub_word(w->d, u->d, usize, vl);
        w->nlimbs = usize - (w->d[usize - 1] == 0);
        w->sign = 0;
    }
    mpi_normalize(w);
    return 0;
}

int mpi_multiply(MPI w, MPI u, MPI v)
{
    if (u->nlimbs < v->nlimbs) {
        MPI t = u;
        u = v;
        v = t;
    }
    const mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
    const int sign = u->sign ^ v->sign;
    if (!vsize) {
        w->nlimbs = 0;
        w->sign = sign;
        return 0;
    }
    mpi_size_t wsize = usize + vsize;
    const mpi_limb_t *up = u->d, *vp = v->d;
    mpi_ptr_t wp = w->d, fresh = nullptr, tmp = nullptr;
    // A product that may allocate is made in fresh limbs, so a failure
    // part-way leaves w as it was.
    const bool alias = wp == up || wp == vp;
    if (vsize >= KARATSUBA_THRESHOLD || (w->alloced < wsize && alias)) {
        fresh = wp = mpi_limbs_alloc(wsize);
        if (!wp)
            return -ENOMEM;
    } else if (w->alloced < wsize) {
        if (mpi_grow(w, wsize))
            return -ENOMEM;
        wp = w->d;
    } else if (wp == up) {
        tmp = mpi_limbs_alloc(usize);
        if (!tmp)
            return -ENOMEM;
        limbs_copy(tmp, up, usize);
        // When squaring in place v must follow u to the copy, or it would be read from limbs being
        // overwritten.
        if (vp == up)
            vp = tmp;
        up = tmp;
    } else if (wp == vp) {
        tmp = mpi_limbs_alloc(vsize);
        if (!tmp)
            return -ENOMEM;
        limbs_copy(tmp, vp, vsize);
        vp = tmp;
    }
    mpi_limb_t top;
    if (mpi_limbs_mul(wp, up, usize, vp, vsize, &top)) {
        mpi_limbs_free(fresh);
        return -ENOMEM;
    }
    if (!top)
        wsize--;
    // The old limbs of w may be an operand, so they are replaced after the product is done. The
    // length passed is the allocated one, not the trimmed wsize.
    if (fresh)
        mpi_limbs_assign(w, fresh, usize + vsize);
    mpi_limbs_free(tmp);
    w->nlimbs = wsize;
    w->sign = sign;
    return 0;
}

// Rounds the quotient toward zero, so the remainder has the sign of num: -7 by 2 gives -3 and -1.
// quot may be null; the top limb of den must be nonzero.
int mpi_div_trunc_qr(MPI quot, MPI rem, MPI num, MPI den)
{
    const mpi_size_t nsize = num->nlimbs, dsize = den->nlimbs;
    const int sign_r = num->sign, sign_q = num->sign ^ den->sign;
    if (room(rem, nsize + 1))
        return -ENOMEM;
    if (nsize < dsize) {
        // The copy comes before quot is cleared, because quot may be num.
        if (num != rem) {
            limbs_copy(rem->d, num->d, nsize);
            rem->nlimbs = nsize;
            rem->sign = num->sign;
        }
        if (quot) {
            quot->nlimbs = 0;
            quot->sign = 0;
        }
        return 0;
    }
    mpi_size_t qsize = nsize - dsize + 1;
    if (quot && room(quot, qsize))
        return -ENOMEM;
    const mpi_limb_t *np = num->d, *dp = den->d;
    mpi_ptr_t rp = rem->d;
    if (dsize == 1) {
        mpi_limb_t r;
        if (quot) {
            mpi_ptr_t qp = quot->d;
            r = mpi_limbs_divmod_word(qp, np, nsize, dp[0]);
            qsize -= qp[qsize - 1] == 0;
            quot->nlimbs = qsize;
            quot->sign = sign_q;
        } else {
            r = mpi_limbs_mod_word(np, nsize, dp[0]);
        }
        rp[0] = r;
        rem->nlimbs = r ? 1 : 0;
        rem->sign = sign_r;
        return 0;
    }
    // Every temporary before the first write, so a failure changes nothing.
    mpi_ptr_t ncopy = nullptr, dcopy = nullptr;
    // Without quot the quotient limbs go into rem, above its low dsize limbs. This works because
    // each division step is finished with a numerator limb before it stores a quotient limb in
    // that place.
    mpi_ptr_t qp = quot ? quot->d : rp + dsize;
    const int shift = count_leading_zeros(dp[dsize - 1]);
    if (quot && qp == np) {
        ncopy = mpi_limbs_alloc(nsize);
        if (!ncopy)
            return -ENOMEM;
        limbs_copy(ncopy, np, nsize);
        np = ncopy;
    }
    // The division needs a normalised divisor while den must keep its value, so a shift calls for
    // a copy. So does a divisor that rem or quot would overwrite.
    if (shift || dp == rp || (quot && dp == qp)) {
        dcopy = mpi_limbs_alloc(dsize);
        if (!dcopy) {
            mpi_limbs_free(ncopy);
            return -ENOMEM;
        }
        if (shift)
            mpi_limbs_shl(dcopy, dp, dsize, shift);
        else
            limbs_copy(dcopy, dp, dsize);
        dp = dcopy;
    }
    mpi_size_t rsize = nsize;
    if (shift) {
        const mpi_limb_t out = mpi_limbs_shl(rp, np, nsize, shift);
        if (out)
            rp[rsize++] = out;
    } else if (rp != np) {
        limbs_copy(rp, np, nsize);
    }
    const mpi_limb_t top_q = mpi_limbs_divrem(qp, 0, rp, rsize, dp, dsize);
    if (quot) {
        // Either the shift added a limb to rsize or top_q may add one here, not both: a limb
        // shifted out is below the divisor's top limb. The quotient thus fits the nsize - dsize +
        // 1 limbs reserved.
        qsize = rsize - dsize;
        if (top_q)
            qp[qsize++] = top_q;
        quot->nlimbs = qsize;
        quot->sign = sign_q;
    }
    rsize = limbs_normalize(rp, dsize);
    if (shift && rsize) {
        mpi_limbs_shr(rp, rp, rsize, shift);
        rsize -= rp[rsize - 1] == 0;
    }
    rem->nlimbs = rsize;
    rem->sign = sign_r;
    mpi_limbs_free(dcopy);
    mpi_limbs_free(ncopy);
    return 0;
}

int mpi_div_trunc_rem(MPI r, MPI n, MPI d) { return mpi_div_trunc_qr(nullptr, r, n, d); }

int mpi_div_floor_rem(MPI r, MPI n, MPI d)
{
    const int dsign = d->sign;
    MPI dcopy = nullptr;
    // Room for the correcting addition too: it must not fail after the
    // remainder has been written.
    if (room(r, (n->nlimbs > d->nlimbs ? n->nlimbs : d->nlimbs) + 1))
        return -ENOMEM;
    if (r == d) {
        dcopy = mpi_duplicate(d);
        if (!dcopy)
            return -ENOMEM;
        d = dcopy;
    }
    const int nsign = n->sign;
    int err = mpi_div_trunc_rem(r, n, d);
    // Truncation left the sign of n; adding d once moves a nonzero remainder to the sign of d. For
    // -7 by 3 the remainder -1 becomes 2. The signs were read earlier because r may be n or d.
    if (!err && (dsign != 0) != (nsign != 0) && r->nlimbs)
        err = mpi_add(r, r, d);
    mpi_free(dcopy);
    return err;
}

int mpi_reduce(MPI r, MPI n, MPI m) { return mpi_div_floor_rem(r, n, m); }

namespace {
// The modular forms work in a temporary and hand its limbs over at the
// end, so that w keeps its value when any step fails.
template <typename Op>
int into_temp(MPI w, Op op)
{
    MPI t = mpi_alloc(0);
    if (!t)
        return -ENOMEM;
    // w is untouched while op runs, so it may also be one of the operands or the modulus.
    const int err = op(t);
    if (!err) {
        mpi_limbs_assign(w, t->d, t->alloced);
        w->nlimbs = t->nlimbs;
        w->sign = t->sign;
        // The limbs belong to w now; without this mpi_free would release them.
        t->d = nullptr;
    }
    mpi_free(t);
    return err;
}
} // namespace

int mpi_addm(MPI w, MPI u, MPI v, MPI m)
{
    return into_temp(w, [&](MPI t) {
        int err = mpi_add(t, u, v);
        return err ? err : mpi_reduce(t, t, m);
    });
}

int mpi_subm(MPI w, MPI u, MPI v, MPI m)
{
    // For 2 - 5 modulo 7, t holds -3 and the floor remainder turns it into 4.
    return into_temp(w, [&](MPI t) {
        int err = mpi_subtract(t, u, v);
        return err ? err : mpi_reduce(t, t, m);
    });
}

int mpi_mulm(MPI w, MPI u, MPI v, MPI m)
{
    // The truncating remainder keeps the sign of the product: 2 times -3 modulo 5 leaves -1, where
    // the floor form would give 4.
    return into_temp(w, [&](MPI t) {
        int err = mpi_multiply(t, u, v);
        return err ? err : mpi_div_trunc_rem(t, t, m);
    });
}
