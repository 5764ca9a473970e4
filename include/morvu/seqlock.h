// Sequence counts: a writer makes the count odd for the length of a change,
// readers retry when they saw an odd count or the count moved.
#pragma once
#include <morvu/compiler.h>
#include <morvu/atomic.h>

struct seqcount_t {
    unsigned sequence;
};

inline unsigned read_seqcount_begin(const seqcount_t *s)
{
    unsigned seq;
    while ((seq = READ_ONCE(s->sequence)) & 1)
        barrier();
    smp_rmb();
    return seq;
}

inline bool read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    smp_rmb();
    return READ_ONCE(s->sequence) != start;
}

inline void write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}

inline void write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
