// The network class-id controller on cgroup v1: each group holds a class
// id that its tasks' sockets carry in their cgroup word. The id is written
// into the socket at creation, when its task moves into a group and when
// the group's "classid" file is written.
#include <net/cls_cgroup.h>
#include <net/filter_sock.h>
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/preempt.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>

namespace {

// Serialises writers of socket words; readers take the word as it is.
constinit DEFINE_SPINLOCK(sock_cgroup_update_lock);

// Descriptors stamped before the walk lets others run.
constexpr unsigned UPDATE_CLASSID_BATCH = 1000;

cls_group_state *cls_of(cgroup_controller_state *css)
{
    return css ? container_of(css, cls_group_state, css) : nullptr;
}

cgroup_controller_state *cls_state_alloc(cgroup_controller_state *)
{
    auto *cs = static_cast<cls_group_state *>(kzalloc(sizeof(cls_group_state), GFP_KERNEL));
    return cs ? &cs->css : ERR_PTR<cgroup_controller_state>(-ENOMEM);
}

int cls_state_online(cgroup_controller_state *css)
{
    cls_group_state *cs = cls_of(css);
    if (cls_group_state *parent = cls_of(css->parent))
        cs->classid = parent->classid;
    return 0;
}

void cls_state_free(cgroup_controller_state *css) { kfree(cls_of(css)); }

// A pointer-mode word held references on its cgroup; the caller drops them
// from the returned copy once the lock is released.
socket_cgroup_binding sock_cgroup_set_classid(socket_cgroup_binding *b, u32 classid)
{
    socket_cgroup_binding old = {};
    spin_lock(&sock_cgroup_update_lock);
    // A pointer-mode word reads as class id 0.
    if (sock_cgroup_classid(b) != classid) {
        u64 v = b->val;
        if (!(v & SOCKET_CGROUP_DATA_MODE)) {
            old = *b;
            v = SOCKET_CGROUP_DATA_MODE;
        }
        b->val = (v & 0xffffffffull) | static_cast<u64>(classid) << 32;
    }
    spin_unlock(&sock_cgroup_update_lock);
    return old;
}

void sock_set_classid(socket_cgroup_binding *b, u32 classid)
{
    socket_cgroup_binding old = sock_cgroup_set_classid(b, classid);
    cgroup_socket_release_ref(&old);
}

struct stamp_walk {
    u32 classid;
    unsigned seen;
};

int stamp_one_file(const void *arg, file *f, unsigned fd)
{
    auto *w = static_cast<stamp_walk *>(const_cast<void *>(arg));
    int err = 0;
    socket *so = sock_from_file(f, &err);
    if (so && so->sk)
        sock_set_classid(&so->sk->sk_cgrp_data, w->classid);
    // Resume at the next descriptor once the batch is full.
    if (++w->seen == UPDATE_CLASSID_BATCH)
        return static_cast<int>(fd + 1);
    return 0;
}

void update_classid_task(task_struct *task, u32 classid)
{
    files_table *t = files_struct_get(task);
    if (!t)
        return;
    stamp_walk w = {classid, 0};
    unsigned fd = 0;
    for (;;) {
        w.seen = 0;
        const int next = iterate_fd(t, fd, stamp_one_file, &w);
        if (!next)
            break;
        fd = static_cast<unsigned>(next);
        cond_resched();
    }
    files_struct_put(t);
}

void cls_attach(cgroup_migration_set *tset)
{
    cgroup_controller_state *css;
    for (task_struct *p = cgroup_taskset_begin(tset, &css); p; p = cgroup_taskset_advance(tset, &css))
        update_classid_task(p, cls_of(css)->classid);
}

u64 cls_classid_read(cgroup_controller_state *css, cgroup_file_type *) { return cls_of(css)->classid; }

int cls_classid_write(cgroup_controller_state *css, cgroup_file_type *, u64 value)
{
    cls_group_state *cs = cls_of(css);
    // From now on socket words carry class data, not cgroup pointers.
    cgroup_socket_matching_disable();
    cs->classid = static_cast<u32>(value);
    css_task_walker it;
    css_task_iter_begin(css, 0, &it);
    while (task_struct *p = css_task_iter_step(&it))
        update_classid_task(p, cs->classid);
    css_task_iter_finish(&it);
    return 0;
}

constinit cgroup_file_type cls_files[] = {
    {.name = "classid", .read_u64 = cls_classid_read, .write_u64 = cls_classid_write},
    {},
};

} // namespace

cls_group_state *task_cls_state(task_struct *task)
{
    cgroup_css_bundle *cset = task_css_bundle(task);
    return cset ? cls_of(__atomic_load_n(&cset->subsys[net_cls_cgrp_id], __ATOMIC_ACQUIRE)) : nullptr;
}

u32 task_cls_classid(task_struct *task)
{
    // An interrupted task's id says nothing about the packet at hand.
    if (in_interrupt())
        return 0;
    rcu_read_lock();
    const cls_group_state *cs = task_cls_state(task);
    const u32 classid = cs ? cs->classid : 0;
    rcu_read_unlock();
    return classid;
}

void sock_update_classid(socket_cgroup_binding *b)
{
    const u32 classid = task_cls_classid(get_current());
    if (classid != sock_cgroup_classid(b))
        sock_set_classid(b, classid);
}

void sock_file_received(file *f)
{
    int err;
    socket *so = sock_from_file(f, &err);
    if (so && so->sk)
        sock_update_classid(&so->sk->sk_cgrp_data);
}

u32 task_get_classid(const skbuff *skb)
{
    if (in_serving_softirq()) {
        const sock *sk = bpf_sk_fullsock(skb->sk);
        return sk ? sock_cgroup_classid(&sk->sk_cgrp_data) : 0;
    }
    return task_cls_classid(get_current());
}

constinit cgroup_subsys net_cls_cgrp_subsys = {
    .css_alloc = cls_state_alloc,
    .css_online = cls_state_online,
    .css_free = cls_state_free,
    .attach = cls_attach,
    .legacy_cftypes = cls_files,
};
