// The big-number record: allocation, growth, copies, the start-up
// constants, bit access, shifts and comparison.
#include "mpi_internal.h"
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

using namespace mpi_detail;

namespace {
// Filled by mpi_init and read by mpi_const, with the selector as index. A null slot means that the
// constant has not been built yet.
constinit MPI mpi_constants[6];
}

// Returns null both for a zero count and for a failed allocation, so callers must check the count
// to tell them apart. The limbs come back uninitialised.
mpi_ptr_t mpi_limbs_alloc(unsigned int nlimbs)
{
    if (!nlimbs)
        return nullptr;
    return static_cast<mpi_ptr_t>(kmalloc_array(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL));
}

void mpi_limbs_free(mpi_ptr_t a)
{
    if (a)
        kfree_sensitive(a);
}

// Hands ownership of ap to the record and frees the old buffer, so ap must be a different buffer
// from a->d. Only the capacity changes here; setting a->nlimbs is left to the caller.
void mpi_limbs_assign(MPI a, mpi_ptr_t ap, unsigned int nlimbs)
{
    mpi_limbs_free(a->d);
    a->d = ap;
    a->alloced = static_cast<int>(nlimbs);
}

// The argument is capacity, not length: the new number has nlimbs 0 and so reads as zero. With no
// capacity requested, d stays null until the number grows.
MPI mpi_alloc(unsigned int nlimbs)
{
    MPI a = static_cast<MPI>(kmalloc(sizeof(*a), GFP_KERNEL));
    if (!a)
        return nullptr;
    a->d = nullptr;
    if (nlimbs) {
        a->d = mpi_limbs_alloc(nlimbs);
        if (!a->d) {
            kfree(a);
            return nullptr;
        }
    }
    a->alloced = static_cast<int>(nlimbs);
    a->nlimbs = 0;
    a->nbits = 0;
    a->sign = 0;
    a->flags = 0;
    return a;
}

int mpi_grow(MPI a, unsigned int nlimbs)
{
    if (nlimbs <= static_cast<unsigned int>(a->alloced))
        return 0;
    if (nlimbs > 0x3fffffffU)
        return -ENOMEM;
    // The new buffer is zeroed and filled before the old one is released, so a failed allocation
    // leaves the number intact, and the limbs beyond the old capacity read as zero.
    mpi_ptr_t p = static_cast<mpi_ptr_t>(kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    if (a->d) {
        limbs_copy(p, a->d, a->alloced);
        kfree_sensitive(a->d);
    }
    a->d = p;
    a->alloced = static_cast<int>(nlimbs);
    return 0;
}

void mpi_free(MPI a)
{
    if (!a)
        return;
    if (a->d)
        kfree_sensitive(a->d);
    // Bits above the low three are only reported; the record is freed either way.
    if (a->flags & ~7U)
        pr_info("invalid flag value in mpi\n");
    kfree(a);
}

void mpi_clear(MPI a)
{
    if (!a)
        return;
    // Zero is represented by having no used limbs. The buffer and its capacity stay in place for
    // reuse.
    a->nlimbs = 0;
    a->flags = 0;
}

// A null w asks for a new number, which the caller then owns. On failure the result is null, and a
// w that was passed in still belongs to the caller.
MPI mpi_set(MPI w, MPI u)
{
    const mpi_size_t n = u->nlimbs;
    const bool fresh = !w;
    if (fresh) {
        w = mpi_alloc(n);
        if (!w)
            return nullptr;
    } else if (room(w, n)) {
        return nullptr;
    }
    limbs_copy(w->d, u->d, n);
    w->nlimbs = n;
    w->sign = u->sign;
    // A copy of a shared constant must be writable, so these two flags are not inherited.
    w->flags = u->flags & ~(MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    return w;
}

MPI mpi_set_ui(MPI w, unsigned long u)
{
    if (!w) {
        w = mpi_alloc(1);
        if (!w)
            return nullptr;
    } else if (room(w, 1)) {
        return nullptr;
    }
    w->d[0] = static_cast<mpi_limb_t>(u);
    w->nlimbs = u ? 1 : 0;
    w->sign = 0;
    w->flags = 0;
    return w;
}

MPI mpi_alloc_word(unsigned long u) { return mpi_set_ui(nullptr, u); }

MPI mpi_duplicate(MPI a)
{
    if (!a)
        return nullptr;
    MPI b = mpi_alloc(a->nlimbs);
    if (!b)
        return nullptr;
    limbs_copy(b->d, a->d, a->nlimbs);
    b->nlimbs = a->nlimbs;
    b->sign = a->sign;
    b->flags = a->flags & ~(MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
    return b;
}

// Only the capacity follows a, and it is taken from the used limbs. The value is not copied: the
// result has no used limbs.
MPI mpi_alloc_same_size(MPI a)
{
    if (!a)
        return nullptr;
    MPI b = mpi_alloc(a->nlimbs);
    if (b)
        b->flags = a->flags;
    return b;
}

// swap must be 0 or 1, giving a mask of all zeros or all ones; another value would mix bits of
// both numbers. Both values must fit in the smaller of the two buffers, otherwise neither is
// changed.
void mpi_cond_swap(MPI a, MPI b, unsigned long swap)
{
    const mpi_size_t n = min(a->alloced, b->alloced);
    if (a->nlimbs > n || b->nlimbs > n)
        return;
    // The same loads and stores whatever swap is: the curve ladder depends
    // on it.
    const mpi_limb_t mask = 0U - static_cast<mpi_limb_t>(swap);
    // The loop runs over the shared capacity rather than the used lengths. With a full mask, 5 and
    // 3 give x = 6, and 5 ^ 6 = 3 while 3 ^ 6 = 5; with a zero mask, x is 0 and the same stores
    // change nothing.
    for (mpi_size_t i = 0; i < n; i++) {
        const mpi_limb_t x = mask & (a->d[i] ^ b->d[i]);
        a->d[i] ^= x;
        b->d[i] ^= x;
    }
    const int xn = static_cast<int>(mask & static_cast<mpi_limb_t>(a->nlimbs ^ b->nlimbs));
    a->nlimbs ^= xn;
    b->nlimbs ^= xn;
    const int xs = static_cast<int>(mask & static_cast<mpi_limb_t>(a->sign ^ b->sign));
    a->sign ^= xs;
    b->sign ^= xs;
}

// The pointer returned is the shared table entry, not a copy, so callers must neither free nor
// modify it.
MPI mpi_const(int selector)
{
    if (selector < 0 || selector >= static_cast<int>(ARRAY_SIZE(mpi_constants))) {
        pr_err("MPI: invalid mpi_const selector %d\n", selector);
        return nullptr;
    }
    if (!mpi_constants[selector]) {
        pr_err("MPI: MPI subsystem not initialized\n");
        return nullptr;
    }
    return mpi_constants[selector];
}

int mpi_init()
{
    // The position is the selector, and the last one differs from its value: selector 5 yields 8.
    static const unsigned long values[6] = {0, 1, 2, 3, 4, 8};
    for (unsigned int i = 0; i < ARRAY_SIZE(values); i++) {
        // Slots already filled are kept, so a call after a failed allocation resumes where the
        // earlier one stopped.
        if (mpi_constants[i])
            continue;
        MPI c = mpi_alloc_word(values[i]);
        if (!c)
            return -ENOMEM;
        c->flags = MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST;
        mpi_constants[i] = c;
    }
    return 0;
}
postcore_startup_call(mpi_init);

MPI mpi_normalize(MPI a)
{
    a->nlimbs = limbs_normalize(a->d, a->nlimbs);
    return a;
}

// Normalising first guarantees a nonzero top limb. Two limbs with a top limb of 1 give 64 - 31 =
// 33 bits. It may lower a->nlimbs as a side effect.
unsigned int mpi_get_nbits(MPI a)
{
    mpi_normalize(a);
    if (!a->nlimbs)
        return 0;
    return 32U * a->nlimbs - count_leading_zeros(a->d[a->nlimbs - 1]);
}

int mpi_test_bit(MPI a, unsigned int n)
{
    const unsigned int limb = n / BITS_PER_MPI_LIMB;
    if (limb >= static_cast<unsigned int>(a->nlimbs))
        return 0;
    return (a->d[limb] >> (n % BITS_PER_MPI_LIMB)) & 1;
}

// Makes n the highest bit: sets it and drops everything above. For n = 37, limb is 1 and bit is 5,
// so limb 1 is masked with 63 and nlimbs becomes 2.
int mpi_set_highbit(MPI a, unsigned int n)
{
    const unsigned int limb = n / BITS_PER_MPI_LIMB;
    if (limb >= static_cast<unsigned int>(a->nlimbs)) {
        if (mpi_grow(a, limb + 1))
            return -ENOMEM;
        // Limbs past nlimbs can hold leftovers from earlier values, and they are about to become
        // part of the number.
        limbs_zero(a->d + a->nlimbs, a->alloced - a->nlimbs);
        a->nlimbs = static_cast<int>(limb + 1);
    }
    const unsigned int bit = n % BITS_PER_MPI_LIMB;
    a->d[limb] |= 1U << bit;
    a->d[limb] &= bit == 31 ? ~0U : (2U << bit) - 1;
    a->nlimbs = static_cast<int>(limb + 1);
    return 0;
}

void mpi_clear_bit(MPI a, unsigned int n)
{
    const unsigned int limb = n / BITS_PER_MPI_LIMB;
    if (limb >= static_cast<unsigned int>(a->nlimbs))
        return;
    // Clearing the top bit can leave a zero top limb; nlimbs is not adjusted until something
    // normalises the number.
    a->d[limb] &= ~(1U << (n % BITS_PER_MPI_LIMB));
}

void mpi_shr_limbs(MPI a, unsigned int count)
{
    if (count >= static_cast<unsigned int>(a->nlimbs)) {
        a->nlimbs = 0;
        return;
    }
    mpi_size_t i = 0;
    // Going upwards reads each limb before it is overwritten. With 5 limbs and count 2, limbs 2 to
    // 4 land in 0 to 2.
    for (; i < a->nlimbs - static_cast<mpi_size_t>(count); i++)
        a->d[i] = a->d[i + count];
    a->d[i] = 0;
    a->nlimbs -= static_cast<int>(count);
}

int mpi_shl_limbs(MPI a, unsigned int count)
{
    const mpi_size_t n = a->nlimbs;
    if (!count || !n)
        return 0;
    if (room(a, n + static_cast<mpi_size_t>(count)))
        return -ENOMEM;
    // Runs from the top down because the ranges overlap, and it needs a signed index to end below
    // zero.
    for (mpi_size_t i = n - 1; i >= 0; i--)
        a->d[i + count] = a->d[i];
    limbs_zero(a->d, static_cast<mpi_size_t>(count));
    a->nlimbs += static_cast<int>(count);
    return 0;
}

namespace {
// In place: drop n / 32 limbs, then shift the remaining bits.
void shr_in_place(MPI x, unsigned int n)
{
    const unsigned int nlimbs = n / BITS_PER_MPI_LIMB, nbits = n % BITS_PER_MPI_LIMB;
    if (nlimbs >= static_cast<unsigned int>(x->nlimbs)) {
        x->nlimbs = 0;
        return;
    }
    if (nlimbs)
        mpi_shr_limbs(x, nlimbs);
    if (nbits && x->nlimbs)
        mpi_limbs_shr(x->d, x->d, x->nlimbs, nbits);
    mpi_normalize(x);
}
} // namespace

int mpi_shr(MPI x, MPI a, unsigned int n)
{
    if (x != a) {
        if (room(x, a->nlimbs))
            return -ENOMEM;
        limbs_copy(x->d, a->d, a->nlimbs);
        x->nlimbs = a->nlimbs;
        x->sign = a->sign;
    }
    shr_in_place(x, n);
    return 0;
}

int mpi_shl(MPI x, MPI a, unsigned int n)
{
    const unsigned int nlimbs = n / BITS_PER_MPI_LIMB, nbits = n % BITS_PER_MPI_LIMB;
    if (x == a && !n)
        return 0;
    // All the room first, so a failure leaves x as it was.
    const mpi_size_t need = a->nlimbs + static_cast<mpi_size_t>(nlimbs) + 1;
    if (room(x, need))
        return -ENOMEM;
    if (x != a) {
        limbs_copy(x->d, a->d, a->nlimbs);
        x->nlimbs = a->nlimbs;
        x->flags = a->flags;
        x->sign = a->sign;
    }
    // Zero stays zero however far it is shifted.
    if (!x->nlimbs)
        return 0;
    if (!nbits) {
        if (mpi_shl_limbs(x, nlimbs))
            return -ENOMEM;
    } else {
        // A left shift by bits is done as one limb too many upwards, then back down by the
        // remainder. For n = 36, two limbs up is 64 bits and 28 bits down leaves 36.
        if (mpi_shl_limbs(x, nlimbs + 1))
            return -ENOMEM;
        shr_in_place(x, BITS_PER_MPI_LIMB - nbits);
    }
    mpi_normalize(x);
    return 0;
}

namespace {
// Normalises both operands, so nlimbs may change in them. Only the sign of the result has meaning:
// lengths 3 and 1 return 2 for positive numbers.
int mpi_cmp_common(MPI u, MPI v, bool absmode)
{
    mpi_normalize(u);
    mpi_normalize(v);
    const int usign = absmode ? 0 : u->sign, vsign = absmode ? 0 : v->sign;
    if (!usign && vsign)
        return 1;
    if (usign && !vsign)
        return -1;
    // With no leading zero limbs, the longer number has the larger magnitude; for negatives the
    // order is reversed.
    if (u->nlimbs != v->nlimbs) {
        if (!usign)
            return u->nlimbs - v->nlimbs;
        return v->nlimbs - u->nlimbs;
    }
    if (!u->nlimbs)
        return 0;
    const int cmp = mpi_limbs_cmp(u->d, v->d, u->nlimbs);
    if (!cmp)
        return 0;
    // A negative sign flips the magnitude result: for -5 against -3, cmp is positive and usign is
    // set, so the answer is -1.
    return (cmp < 0) == (usign != 0) ? 1 : -1;
}
} // namespace

int mpi_cmp(MPI u, MPI v) { return mpi_cmp_common(u, v, false); }
int mpi_cmpabs(MPI u, MPI v) { return mpi_cmp_common(u, v, true); }

int mpi_cmp_ui(MPI u, unsigned long v)
{
    const mpi_limb_t limb = static_cast<mpi_limb_t>(v);
    mpi_normalize(u);
    // Tested before the sign, so a zero whose sign is set still compares as zero.
    if (!u->nlimbs)
        return limb ? -1 : 0;
    if (u->sign)
        return -1;
    if (u->nlimbs > 1)
        return 1;
    if (u->d[0] == limb)
        return 0;
    return u->d[0] > limb ? 1 : -1;
}
