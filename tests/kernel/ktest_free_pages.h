// The normal zone's free pages once every empty slab is back with the page
// allocator: equal counts before and after a case mean it left nothing behind.
#pragma once
#include <morvu/compaction.h>
#include <morvu/file_table.h>
#include <morvu/mmzone.h>
#include <morvu/mount.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/swap.h>
#include "../../mm/slab_internal.h"
#include "../../mm/vmscan_internal.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"

namespace ktest {

inline long drained_free_pages()
{
    // Objects freed through RCU empty their slabs only when the grace period
    // ends, so the flush comes before the shrink as well as after it.
    rcu_flush();
    // Files and mounts a kernel thread lets go of are released a tick
    // later, from work items that the flush below does not wait for while
    // their timers run; a file's release may drop a mount.
    if (!task_is_idle_thread(get_current())) {
        flush_delayed_fput();
        mount_delayed_free_flush();
    }
    wq_flush();
    // Pages still held by the LRU batches go back when the batch drains.
    lru_pagevecs_drain_cpu();
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list))
        kmem_cache_shrink(s);
    rcu_flush();
    pcp_drain_local(nullptr);
    return zone_page_state(&contig_page_data.node_zones[ZONE_NORMAL], NR_FREE_PAGES);
}

// Background reclaim, compaction or writeback in progress holds pages and
// requests it gives back when it ends.
inline bool memory_daemons_busy()
{
    return kcompactd_busy() || (kswapd_node.task && kswapd_node.task->state != TASK_INTERRUPTIBLE) ||
           node_page_state(&contig_page_data, NR_WRITEBACK) > 0;
}

// Threads of earlier cases and deferred work still give pages back for a
// while: wait until the daemons are idle and the count stands still.
inline long settled_free_pages()
{
    long was = -1;
    for (int i = 0; i < 100; i++) {
        if (memory_daemons_busy()) {
            wait_step(2);
            continue;
        }
        const long now = drained_free_pages();
        if (now == was && !memory_daemons_busy())
            return now;
        was = now;
        wait_step(2);
    }
    return was;
}

} // namespace ktest
