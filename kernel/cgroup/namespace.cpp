// Cgroup name spaces: a new one is rooted at the creator's bundle of the
// moment; its tasks see those cgroups as the roots of every hierarchy.
#include <morvu/cgroup.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/nsproxy.h>
#include <morvu/proc_fs.h>
#include <morvu/proc_ns.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

// Keeps a counted record per cgroup namespace, with a pinned css bundle that fixes its root in
// each hierarchy. cgroup_ns_copy shares the old record or builds a new one, and cgroup_ns_put
// frees a record when its last count goes. The operations table at the end exposes this to callers
// that hold only the embedded ns_identity.
constexpr int CAP_SYS_ADMIN_NR = 21;

constinit cgroup_ns_record initial_cgroup_ns = {
    .count = {{2}},
    .ns = {0, &cgroup_ns_proc_ops, 0xeffffffb},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = &init_css_bundle,
};

cgroup *cgroup_ns_dfl_root(cgroup_ns_record *ns)
{
    return css_bundle_cgroup_in_root(ns->root_cset, &cgrp_dfl_root);
}

// Returns a counted record or an error pointer, not null. Without CLONE_NEWCGROUP it is the old
// record with one more count.
cgroup_ns_record *cgroup_ns_copy(unsigned long flags, user_namespace *user_ns, cgroup_ns_record *old)
{
    BUG_ON(!old);
    if (!(flags & CLONE_NEWCGROUP))
        return get_cgroup_ns(old);
    if (!ns_capable(user_ns, CAP_SYS_ADMIN_NR))
        return ERR_PTR<cgroup_ns_record>(-EPERM);
    ucount_entry *uc = ucount_charge(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
    if (!uc)
        return ERR_PTR<cgroup_ns_record>(-ENOSPC);
    cgroup_css_bundle *cset;
    {
        // The guard keeps the current task's bundle from changing between reading it and taking
        // the reference.
        css_bundle_guard g;
        cset = task_css_bundle(get_current());
        css_bundle_get(cset);
    }
    auto *ns = static_cast<cgroup_ns_record *>(kzalloc(sizeof(cgroup_ns_record), GFP_KERNEL));
    int err = -ENOMEM;
    if (ns) {
        err = proc_inum_alloc(&ns->ns.inum);
        if (err) {
            kfree(ns);
            ns = nullptr;
        }
    }
    // Both failures end here, with err holding -ENOMEM or the number allocator's error; the bundle
    // reference and the charge are given back.
    if (!ns) {
        css_bundle_put(cset);
        ucount_uncharge(uc, UCOUNT_CGROUP_NAMESPACES);
        return ERR_PTR<cgroup_ns_record>(err);
    }
    refcount_set(&ns->count, 1);
    ns->ns.ops = &cgroup_ns_proc_ops;
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->root_cset = cset;
    return ns;
}

void free_cgroup_ns(cgroup_ns_record *ns)
{
    css_bundle_put(ns->root_cset);
    ucount_uncharge(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
    put_user_ns(ns->user_ns);
    proc_inum_free(ns->ns.inum);
    kfree(ns);
}

void cgroup_ns_put(cgroup_ns_record *ns)
{
    if (refcount_dec_and_test(&ns->count)) {
        // The initial record is a static object and must not reach kfree.
        if (WARN_ON_ONCE(ns == &initial_cgroup_ns))
            return;
        free_cgroup_ns(ns);
    }
}

// The caller needs the capability in two user namespaces: that of the set's credentials and the
// one owning ns.
int cgroup_ns_install(nsset_stage *set, cgroup_ns_record *ns)
{
    if (!ns_capable(set->cred->user_ns, CAP_SYS_ADMIN_NR) || !ns_capable(ns->user_ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    if (set->nsproxy->cgroup_ns == ns)
        return 0;
    // The new record is counted before the old one is dropped, so the set holds a valid namespace
    // throughout.
    get_cgroup_ns(ns);
    cgroup_ns_put(set->nsproxy->cgroup_ns);
    set->nsproxy->cgroup_ns = ns;
    return 0;
}

namespace {

cgroup_ns_record *to_cg_ns(ns_identity *ns) { return container_of(ns, cgroup_ns_record, ns); }

// Masking interrupts keeps task->ns_proxy in place on one processor.
ns_identity *cgroup_ns_of_task_get(task_struct *t)
{
    irq_save_guard irq;
    nsproxy *nsp = t->ns_proxy;
    if (!nsp)
        return nullptr;
    // The count taken here is given back through cgroup_ns_put_common.
    return &get_cgroup_ns(nsp->cgroup_ns)->ns;
}

void cgroup_ns_put_common(ns_identity *ns) { cgroup_ns_put(to_cg_ns(ns)); }
int cgroup_ns_install_common(void *set, ns_identity *ns)
{
    return cgroup_ns_install(static_cast<nsset_stage *>(set), to_cg_ns(ns));
}
user_namespace *cgroup_ns_owner_of(ns_identity *ns) { return to_cg_ns(ns)->user_ns; }

} // namespace

constinit const ns_operations cgroup_ns_proc_ops = {
    .name = "cgroup",
    .type = 0x02000000,
    .get = cgroup_ns_of_task_get,
    .put = cgroup_ns_put_common,
    .install = cgroup_ns_install_common,
    .owner = cgroup_ns_owner_of,
};
