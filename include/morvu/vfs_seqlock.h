// Sequence counts and sequence locks of the name space: the dentry counts,
// the rename lock, the mount hash and the task's root and working directory.
// Lock-free readers sample the count, read, and retry when it moved; the
// records they read stay valid because they are freed after a grace period.
#pragma once
#include <morvu/seqlock.h>
#include <morvu/spinlock.h>

// The count with its low bit cleared: a reader that sampled a change in
// progress fails its retry check instead of spinning.
inline unsigned raw_seqcount_begin(const seqcount_t *s)
{
    unsigned seq = READ_ONCE(s->sequence);
    smp_rmb();
    return seq & ~1u;
}

inline bool __read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    return READ_ONCE(s->sequence) != start;
}

// Invalidates every reader's sample without a change bracket.
inline void write_seqcount_invalidate(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 2);
}

struct seqlock_t {
    seqcount_t seqcount;
    spinlock_t lock;
};
#define SEQLOCK_INIT { {0}, {0} }
#define DEFINE_SEQLOCK(name) seqlock_t name = SEQLOCK_INIT

inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
inline bool read_seqretry(const seqlock_t *sl, unsigned start) { return read_seqcount_retry(&sl->seqcount, start); }
inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}
// Readers that must not retry forever take the lock and exclude writers.
inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }
// An even sequence starts a lock-free pass; an odd one takes the lock.
inline void read_seqbegin_or_lock(seqlock_t *sl, unsigned *seq)
{
    if (!(*seq & 1))
        *seq = read_seqbegin(sl);
    else
        read_seqlock_excl(sl);
}
inline bool need_seqretry(const seqlock_t *sl, unsigned seq) { return !(seq & 1) && read_seqretry(sl, seq); }
inline void done_seqretry(seqlock_t *sl, unsigned seq)
{
    if (seq & 1)
        read_sequnlock_excl(sl);
}
