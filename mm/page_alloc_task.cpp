// What the page allocator reads of the calling task: its reserve mode and
// allocation scopes, what kind of task it is, and its name for reports.
#include "page_alloc_services.h"

bool current_in_memalloc() { return get_current()->flags & PF_MEMALLOC; }

void current_set_memalloc(bool on)
{
    task_struct *t = get_current();
    t->flags = on ? t->flags | PF_MEMALLOC : t->flags & ~PF_MEMALLOC;
}

// Marked by the out-of-memory killer on the victim's signal group.
bool current_is_oom_victim()
{
    const signal_group *sig = get_current()->signal;
    return sig && sig->oom_mm;
}

bool current_is_kthread() { return get_current()->flags & PF_KTHREAD; }
bool current_is_workqueue_worker() { return get_current()->flags & PF_WQ_WORKER; }
bool current_is_rt() { return get_current()->prio < MAX_RT_PRIO; }
bool current_is_exiting() { return get_current()->flags & PF_EXITING; }
bool current_dumping_core() { return get_current()->flags & PF_DUMPCORE; }

// A no-I/O scope also keeps file systems out.
gfp_t current_gfp_context(gfp_t gfp)
{
    const unsigned int flags = get_current()->flags;
    if (flags & PF_MEMALLOC_NOIO)
        gfp &= ~(__GFP_IO | __GFP_FS);
    else if (flags & PF_MEMALLOC_NOFS)
        gfp &= ~__GFP_FS;
    return gfp;
}

const char *current_comm() { return get_current()->comm; }
