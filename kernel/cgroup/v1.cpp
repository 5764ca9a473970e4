// The older per-controller hierarchies: /proc/cgroups, the summary of
// where each controller is bound.
#include <morvu/cgroup.h>
#include <morvu/atomic.h>
#include <morvu/mutex.h>
#include <morvu/seq_file.h>

int cgroups_proc_show(seq_file *m, void *)
{
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    // The tree lock keeps each controller's root and its count together.
    mutex_lock(&cgroup_tree_mutex);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        const cgroup_subsys *ss = cgroup_controller_table[i];
        // A disabled controller is bound nowhere; its root state stays in
        // the default hierarchy.
        const cgroup_hierarchy_root *r = ss->root ? ss->root : &cgrp_dfl_root;
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, r->hierarchy_id, atomic_read(&r->nr_cgrps),
                   cgroup_controller_enabled(i) ? 1 : 0);
    }
    mutex_unlock(&cgroup_tree_mutex);
    return 0;
}
