// The commit's state: requests from the log, garbage collection and the
// shrinker. Each test-and-change is one step with no sleep in between
// (uniprocessor, no preemption).
#include "ubifs.h"
#include <morvu/sched.h>

void ubifs_commit_request_bg(ubifs_fs_info *c)
{
    if (c->cmt_state != COMMIT_IDLE)
        return;
    c->cmt_state = COMMIT_BG_REQUESTED;
    if (c->bgt_task && !c->bgt_wakeup_pending) {
        c->bgt_wakeup_pending = 1;
        wake_up_process(c->bgt_task);
    }
}

void ubifs_commit_require(ubifs_fs_info *c)
{
    switch (c->cmt_state) {
    case COMMIT_IDLE:
    case COMMIT_BG_REQUESTED:
        c->cmt_state = COMMIT_NEEDED;
        break;
    case COMMIT_RUNNING_BG:
        c->cmt_state = COMMIT_RUNNING_NEEDED;
        break;
    default:
        break;
    }
}

int ubifs_commit_gc_should(ubifs_fs_info *c)
{
    if (c->cmt_state == COMMIT_BG_REQUESTED)
        c->cmt_state = COMMIT_NEEDED;
    return c->cmt_state == COMMIT_NEEDED;
}
