// The vm.drop_caches setting: frees clean, unmapped page-cache pages and
// shrinkable slab objects on request.
#include <morvu/fs.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/shrinker.h>
#include <morvu/sysctl.h>

constinit int sysctl_drop_caches;

namespace {

constinit bool drop_caches_quiet;

void drop_pagecache_sb(super_block *sb, void *)
{
    // The held inode keeps the walk's place on the list while the pages go.
    inode *in, *held = nullptr;
    list_for_each_entry(in, &sb->s_inodes, i_sb_list) {
        if (in->i_state & (ISTATE_NEW | ISTATE_WILL_FREE | ISTATE_FREEING))
            continue;
        if (!in->i_mapping->nrpages && !need_resched())
            continue;
        if (!igrab(in))
            continue;
        (void)invalidate_mapping_pages(in->i_mapping, 0, ~0ul);
        if (held)
            iput(held);
        held = in;
        cond_resched();
    }
    if (held)
        iput(held);
}

} // namespace

int drop_caches_handler(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
    if (ret || !write)
        return ret;
    if (sysctl_drop_caches & 1) {
        for_each_live_super(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (sysctl_drop_caches & 2) {
        slab_caches_drop();
        count_vm_event(DROP_SLAB);
    }
    // The write that sets bit 4 is still reported; later ones are not.
    if (!drop_caches_quiet)
        pr_info("%s (%d): drop_caches: %d\n", get_current()->comm, task_pid_nr(get_current()),
                sysctl_drop_caches);
    drop_caches_quiet |= (sysctl_drop_caches & 4) != 0;
    return 0;
}
