// Error sequences, lock-free: writers race through compare-and-exchange and
// readers take a plain snapshot.
#include <morvu/errseq.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>

static errseq_t errseq_load(errseq_t *eseq) { return __atomic_load_n(eseq, __ATOMIC_RELAXED); }

errseq_t errseq_set(errseq_t *eseq, int err)
{
    errseq_t old = errseq_load(eseq);
    // Only -4095..-1 is an error number; anything else, positive values
    // included, would corrupt the seen flag or the counter.
    if (WARN(err >= 0 || err < -(int)ERRSEQ_ERR_MASK, "err = %d\n", err))
        return old;
    for (;;) {
        errseq_t next = (old & ~(ERRSEQ_ERR_MASK | ERRSEQ_SEEN)) | (errseq_t)-err;
        if (old & ERRSEQ_SEEN)
            next += ERRSEQ_CTR_INC;
        if (next == old)
            return next;
        errseq_t cur = old;
        if (__atomic_compare_exchange_n(eseq, &cur, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return old;
        // Another writer stored the same value: nothing left to do.
        if (cur == next)
            return cur;
        old = cur;
    }
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
    errseq_t cur = errseq_load(eseq);
    if (cur == since)
        return 0;
    return -(int)(cur & ERRSEQ_ERR_MASK);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
    errseq_t old = errseq_load(eseq);
    if (old == *since)
        return 0;
    errseq_t next = old | ERRSEQ_SEEN;
    if (next != old) {
        errseq_t expect = old;
        // A lost race leaves the other writer's value; ours is still reported.
        __atomic_compare_exchange_n(eseq, &expect, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
    *since = next;
    return -(int)(next & ERRSEQ_ERR_MASK);
}
