// Stand-ins for the cgroup BPF attach points: no program can be attached
// yet, and the BPF state is a plain count of the references on it.
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>

int cgroup_bpf_inherit_parent(cgroup *cg)
{
    atomic_set(&cg->bpf.refcnt, 1);
    return 0;
}

void cgroup_bpf_go_offline(cgroup *cg) { atomic_dec(&cg->bpf.refcnt); }

void cgroup_bpf_get(cgroup *cg) { atomic_inc(&cg->bpf.refcnt); }

void cgroup_bpf_put(cgroup *cg) { atomic_dec(&cg->bpf.refcnt); }

int cgroup_bpf_attach_locked(cgroup *, bpf_prog *, bpf_prog *, bpf_attach_link *, u32, u32) { return -EINVAL; }

int cgroup_bpf_detach_locked(cgroup *, bpf_prog *, bpf_attach_link *, u32) { return -EINVAL; }

int cgroup_bpf_query_locked(cgroup *, const bpf_cmd_attr *, bpf_cmd_attr *) { return -EINVAL; }
