// The collector thread's wake-up rules.
#include "nodelist.h"
#include <morvu/sched.h>
#include <morvu/signal.h>

int jffs2_gc_wake_needed(jffs2_mount_info *c)
{
    if (!list_empty(&c->erase_done_list) || !list_empty(&c->erase_queue_list))
        return 1;
    if (c->unchecked_size)
        return 1;
    u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
    if (c->nr_free_blocks + c->nr_erasing_blocks < c->gc_trigger_free_blocks && dirty > c->no_space_dirt_floor)
        return 1;
    u32 nr_very_dirty = 0;
    for (list_head *p = c->very_dirty_list.next; p != &c->very_dirty_list; p = p->next)
        nr_very_dirty++;
    return nr_very_dirty >= c->gc_trigger_very_dirty_blocks ? 1 : 0;
}

void jffs2_gc_should_run(jffs2_mount_info *c)
{
    if (c->gc_task && jffs2_gc_wake_needed(c))
        send_sig(SIGHUP, c->gc_task, 1);
}
