// What other subsystems reach cgroups through: the cgroup word of every
// socket, cgroup directories turned into referenced cgroups or states, and
// the BPF attach, detach and query commands under the tree lock.
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/cgroup_mount.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/kernfs.h>
#include <morvu/preempt.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

// ---- the socket's word ----

constinit bool cgroup_socket_matching_off = false;

void cgroup_socket_matching_disable()
{
    if (__atomic_load_n(&cgroup_socket_matching_off, __ATOMIC_RELAXED))
        return;
    // Any context: only the first caller prints.
    if (__atomic_exchange_n(&cgroup_socket_matching_off, true, __ATOMIC_RELAXED))
        return;
    pr_info("cgroup: cgroup: disabling cgroup2 socket matching due to net_prio or net_cls activation\n");
}

// Written once at creation or cloning, before others see the socket: no
// 64-bit atomics needed (this processor has none).
static unsigned long binding_word(const socket_cgroup_binding *b) { return static_cast<unsigned long>(b->val); }

// Only a pointer-mode word with a pointer holds references: an unbound
// (zero) word never took any, and the data-mode writer drops them before
// it writes the class id.
static cgroup *binding_referenced_cgroup(const socket_cgroup_binding *b)
{
    const u64 val = b->val;
    if (!val || (val & (SOCKET_CGROUP_DATA_MODE | SOCKET_CGROUP_NO_REF)))
        return nullptr;
    return reinterpret_cast<cgroup *>(binding_word(b));
}

cgroup *socket_binding_cgroup(const socket_cgroup_binding *b)
{
    const unsigned long v = binding_word(b);
    if (!v || (v & (SOCKET_CGROUP_DATA_MODE | SOCKET_CGROUP_NO_REF)))
        return &cgrp_dfl_root.cgrp;
    return reinterpret_cast<cgroup *>(v);
}

void cgroup_socket_bind_current(socket_cgroup_binding *b)
{
    if (__atomic_load_n(&cgroup_socket_matching_off, __ATOMIC_RELAXED)) {
        b->val |= SOCKET_CGROUP_NO_REF;
        return;
    }
    // Never the cgroup of an interrupted task.
    if (in_interrupt())
        return;
    cgroup *cg;
    // Fails only while the task's cgroup is released and the task moved:
    // let the mover run.
    while (true) {
        rcu_read_lock();
        // Before the core has set up the first bundle: unbound, as above.
        const cgroup_css_bundle *bundle = task_css_bundle(get_current());
        cg = bundle ? bundle->dfl_cgrp : nullptr;
        if (!cg) {
            rcu_read_unlock();
            return;
        }
        const bool got = css_ref_tryget(&cg->self);
        rcu_read_unlock();
        if (got)
            break;
        cond_resched();
    }
    b->val = static_cast<u64>(reinterpret_cast<unsigned long>(cg));
    cgroup_bpf_get(cg);
}

void cgroup_socket_clone_ref(socket_cgroup_binding *b)
{
    // The parent socket may outlive its cgroup's removal: plain references.
    if (cgroup *cg = binding_referenced_cgroup(b)) {
        cgroup_get(cg);
        cgroup_bpf_get(cg);
    }
}

void cgroup_socket_release_ref(socket_cgroup_binding *b)
{
    if (cgroup *cg = binding_referenced_cgroup(b)) {
        cgroup_bpf_put(cg);
        cgroup_put(cg);
    }
}

// ---- descriptor lookups ----

cgroup_controller_state *cgroup_from_open_file(dentry *d, cgroup_subsys *ss)
{
    const fs_type *type = d->d_sb->s_type;
    if (type != &cgroup_fs_type && type != &cgroup2_fs_type)
        return ERR_PTR<cgroup_controller_state>(-EBADF);
    kernfs_node *kn = d->d_inode ? kernfs_inode_node(d->d_inode) : nullptr;
    if (!kn || kernfs_type(kn) != KNODE_DIR)
        return ERR_PTR<cgroup_controller_state>(-EBADF);
    cgroup_controller_state *css = nullptr;
    rcu_read_lock();
    // Cleared once the cgroup was released.
    if (auto *cg = static_cast<cgroup *>(__atomic_load_n(&kn->priv, __ATOMIC_ACQUIRE)))
        css = ss ? __atomic_load_n(&cg->subsys[ss->id], __ATOMIC_ACQUIRE) : &cg->self;
    if (css && !css_ref_tryget_online(css))
        css = nullptr;
    rcu_read_unlock();
    return css ? css : ERR_PTR<cgroup_controller_state>(-ENOENT);
}

cgroup *cgroup_get_from_fd(int fd)
{
    // Path-only descriptors count: what may be done with the cgroup is the
    // caller's check.
    file *f = fd >= 0 ? fget_raw(static_cast<unsigned>(fd)) : nullptr;
    if (!f)
        return ERR_PTR<cgroup>(-EBADF);
    cgroup_controller_state *css = cgroup_from_open_file(f->f_location.dentry, nullptr);
    fput(f);
    if (IS_ERR(css))
        return ERR_CAST<cgroup>(css);
    cgroup *cg = css->cgrp;
    if (!cgroup_on_dfl(cg)) {
        cgroup_put(cg);
        return ERR_PTR<cgroup>(-EBADF);
    }
    return cg;
}

// ---- BPF commands ----

int cgroup_bpf_attach_entry(cgroup *cg, bpf_prog *prog, bpf_prog *replace_prog, bpf_attach_link *link, u32 type,
                            u32 flags)
{
    mutex_lock(&cgroup_tree_mutex);
    int ret = cgroup_bpf_attach_locked(cg, prog, replace_prog, link, type, flags);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

int cgroup_bpf_detach_entry(cgroup *cg, bpf_prog *prog, u32 type)
{
    mutex_lock(&cgroup_tree_mutex);
    int ret = cgroup_bpf_detach_locked(cg, prog, nullptr, type);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

int cgroup_bpf_query_entry(cgroup *cg, const bpf_cmd_attr *attr, bpf_cmd_attr *uattr)
{
    mutex_lock(&cgroup_tree_mutex);
    int ret = cgroup_bpf_query_locked(cg, attr, uattr);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}
