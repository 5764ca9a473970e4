// The slow path's decision, after a round of direct reclaim and compaction,
// whether another round can help. Only counters live here; what the zones
// answer comes from the caller, so the host can walk the rules through long
// runs of rounds.
#pragma once
#include <morvu/gfp.h>
#include <morvu/mmzone.h>
#include "page_alloc_services.h"

#define MAX_RECLAIM_RETRIES 16
#define MAX_COMPACT_RETRIES 16

enum class alloc_verdict {
    again,    // back to the top of the retry loop
    oom_step, // retrying cannot help: the out-of-memory step decides
    fail,     // the flags forbid more rounds
};

struct alloc_round {
    unsigned long reclaimed;  // direct reclaim's progress
    unsigned long free_pages; // free pages of the request's zones after the round
    int compact_result;       // the round's direct compaction
};

struct alloc_retry {
    int no_progress_loops = 0;
    int compaction_retries = 0;
    int compact_priority = COMPACT_PRIO_SYNC_LIGHT;
    // The most free pages the request's zones have had since it entered the
    // slow path. Reclaim that reports pages while free memory stays put
    // (pages taken as fast as freed, or reclaim standing aside for
    // compaction) brings the request no nearer its watermark; a count that
    // must reach a new high to count is bounded by the zones' size.
    unsigned long best_free = 0;
};

inline bool compact_result_definite(int r)
{
    return !(r == COMPACT_SUCCESS || r == COMPACT_NOT_SUITABLE_ZONE || r == COMPACT_INACTIVE ||
             r == COMPACT_NO_SUITABLE_PAGE);
}

// Zones: bool reclaim_may_help(bool progress), the zones' watermark test with
// reclaimable pages counted as free (it may wait for write-back); bool
// highatomic_forced(), the forced release of high-atomic reserves;
// bool compaction_worth_retrying().
template <class Zones>
alloc_verdict alloc_retry_decide(alloc_retry *st, gfp_t gfp, unsigned int order, const alloc_round &r, Zones &zones)
{
    const bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    if (gfp & __GFP_NORETRY)
        return alloc_verdict::fail;
    if (costly && (!(gfp & __GFP_IO) || !(gfp & __GFP_RETRY_MAYFAIL)))
        return alloc_verdict::fail;

    const bool gained = r.free_pages > st->best_free;
    if (gained)
        st->best_free = r.free_pages;
    const bool progress = r.reclaimed > 0;

    // A request that may fail counts reclaim only when free memory grew.
    const bool reclaim_counts = progress && (gained || !(gfp & __GFP_RETRY_MAYFAIL));
    if (reclaim_counts && !costly)
        st->no_progress_loops = 0;
    else
        st->no_progress_loops++;
    if (st->no_progress_loops > MAX_RECLAIM_RETRIES) {
        if (zones.highatomic_forced())
            return alloc_verdict::again;
    } else if (zones.reclaim_may_help(progress)) {
        return alloc_verdict::again;
    }

    if (!progress || !(gfp & __GFP_IO) || !order)
        return alloc_verdict::oom_step;
    const int result = r.compact_result;
    const int max_retries = costly ? MAX_COMPACT_RETRIES / 4 : MAX_COMPACT_RETRIES;
    // A success whose page went elsewhere counts, and so does a run that
    // was skipped or found nothing while free memory stood still: none of
    // them may repeat for ever.
    if (result == COMPACT_SKIPPED) {
        if (!gained && ++st->compaction_retries > max_retries)
            return alloc_verdict::oom_step;
        return zones.compaction_worth_retrying() ? alloc_verdict::again : alloc_verdict::oom_step;
    }
    if (!compact_result_definite(result)) {
        if (result == COMPACT_SUCCESS || !gained)
            st->compaction_retries++;
        if (st->compaction_retries <= max_retries)
            return alloc_verdict::again;
    }
    const int min_priority = costly ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
    if (st->compact_priority > min_priority) {
        st->compact_priority--;
        st->compaction_retries = 0;
        return alloc_verdict::again;
    }
    return alloc_verdict::oom_step;
}
