// The passes of a walk: lock-free first, locked when it could not finish,
// then once more with every entry revalidated after a stale answer from
// either. Each retry counts its links afresh.
#pragma once
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include <morvu/namei.h>

// One call site of the pass, so that it may be in line.
template <typename Pass> __always_inline int walk_passes_run(int *link_count, unsigned flags, Pass pass)
{
    const int links = *link_count;
    unsigned f = flags | walk_rcu;
    for (int stage = 0;;) {
        int ret = pass(f);
        if (unlikely(ret == -ECHILD) && stage == 0) {
            stage = 1;
            f = flags;
        } else if (unlikely(ret == -ESTALE) && stage < 2) {
            stage = 2;
            f = flags | walk_reval;
        } else {
            return ret;
        }
        *link_count = links;
    }
}

// The passes after a lock-free one that answered err (-ECHILD or -ESTALE)
// and that its caller ran in line: as walk_passes_run takes them, each from
// links, the count the walk started with.
template <typename Pass>
__always_inline int walk_passes_after(int *link_count, int links, unsigned flags, int err, Pass pass)
{
    bool last = err != -ECHILD;
    unsigned f = last ? flags | walk_reval : flags;
    for (;;) {
        *link_count = links;
        int ret = pass(f);
        if (last || ret != -ESTALE)
            return ret;
        last = true;
        f = flags | walk_reval;
    }
}
