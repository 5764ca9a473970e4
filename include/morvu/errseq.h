// Error sequences: one word recording the latest writeback error, whether
// anybody saw it, and a counter that advances when a new error follows a
// seen one. Each opener keeps its own cursor and sees every later error once.
#pragma once
#include <morvu/types.h>

using errseq_t = u32;

#define ERRSEQ_ERR_MASK 0xfffu
#define ERRSEQ_SEEN 0x1000u
#define ERRSEQ_CTR_INC 0x2000u

errseq_t errseq_set(errseq_t *eseq, int err);
// In line: every open samples two of these.
inline errseq_t errseq_sample(errseq_t *eseq)
{
    errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
    // An error nobody has seen yet stays visible to the new opener.
    return (old & ERRSEQ_SEEN) ? old : 0;
}
[[nodiscard]] int errseq_check(errseq_t *eseq, errseq_t since);
[[nodiscard]] int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
