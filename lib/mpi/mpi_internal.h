// Two-limb arithmetic and vector helpers shared by the big-number code.
#pragma once
#include <morvu/mpi.h>
#include <morvu/string.h>

// Voluntary reschedule point of the scheduler.
#include <morvu/sched.h>

namespace mpi_detail {

inline void umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t a, mpi_limb_t b)
{
    const u64 p = static_cast<u64>(a) * b;
    hi = static_cast<mpi_limb_t>(p >> 32);
    lo = static_cast<mpi_limb_t>(p);
}

inline void add_ssaaaa(mpi_limb_t &sh, mpi_limb_t &sl, mpi_limb_t ah, mpi_limb_t al, mpi_limb_t bh,
                       mpi_limb_t bl)
{
    const mpi_limb_t l = al + bl;
    sh = ah + bh + (l < al);
    sl = l;
}

inline void sub_ddmmss(mpi_limb_t &sh, mpi_limb_t &sl, mpi_limb_t ah, mpi_limb_t al, mpi_limb_t bh,
                       mpi_limb_t bl)
{
    const mpi_limb_t l = al - bl;
    sh = ah - bh - (l > al);
    sl = l;
}

// (n1, n0) / d for a normalised d (top bit set) and n1 < d, in 16-bit
// half words so that no 64-bit division is needed.
inline void udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
    const mpi_limb_t d1 = d >> 16, d0 = d & 0xffff;
    mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
    mpi_limb_t m = q1 * d0;
    r1 = r1 << 16 | n0 >> 16;
    if (r1 < m) {
        q1--;
        r1 += d;
        if (r1 >= d && r1 < m) {
            q1--;
            r1 += d;
        }
    }
    r1 -= m;
    mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
    m = q0 * d0;
    r0 = r0 << 16 | (n0 & 0xffff);
    if (r0 < m) {
        q0--;
        r0 += d;
        if (r0 >= d && r0 < m) {
            q0--;
            r0 += d;
        }
    }
    r0 -= m;
    q = q1 << 16 | q0;
    r = r0;
}

inline int count_leading_zeros(mpi_limb_t x) { return x ? __builtin_clz(x) : 32; }

inline void limbs_copy(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; i++)
        d[i] = s[i];
}

inline void limbs_zero(mpi_ptr_t d, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; i++)
        d[i] = 0;
}

inline mpi_size_t limbs_normalize(const mpi_limb_t *d, mpi_size_t n)
{
    while (n > 0 && !d[n - 1])
        n--;
    return n;
}

// Makes room for n limbs, keeping the value.
[[nodiscard]] inline int room(MPI a, mpi_size_t n) { return a->alloced < n ? mpi_grow(a, n) : 0; }

} // namespace mpi_detail
