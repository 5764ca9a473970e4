// Per-name-space attach points: the flow dissector and socket lookup.
// An attach point is empty, holds one directly attached program (flow
// dissector only) or holds links; its run array is rebuilt from the link
// list on every change and published for the network code's RCU readers.
// Every change and every read of a link's name space runs under
// netns_bpf_lock and may sleep.
#include <morvu/bpf_netns.h>
#include <morvu/bpf.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/nsproxy.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>

// Manages the programs attached to a network name space, either directly or through links. Changes
// take the mutex, alter the program slot or link list, and publish a run array that readers reach
// through netns_bpf_run_array without the mutex. Direct programs and links exclude each other on
// an attach point. A link keeps no reference to its name space; instead, name-space exit clears
// the link's net pointer under the mutex, and every link operation must check that pointer there.
constinit DEFINE_MUTEX(netns_bpf_lock);
// Counts the attached socket-lookup links over all name spaces: two in one and one in another make
// 3. It changes under the mutex, and WRITE_ONCE serves those who read it without.
constinit int bpf_sk_lookup_enabled = 0;

static constinit unsigned int netns_bpf_net_id = 0;
static constinit bool netns_bpf_registered = false;

// Highest number of links per attach point, indexed by attach type; with a limit of 64, the 65th
// attach gets -E2BIG.
static constexpr u32 netns_bpf_max_progs[MAX_NETNS_BPF_ATTACH_TYPE] = {1, 64};

// Gives null until registration has succeeded, because the id means nothing before then. Callers
// therefore have to handle a missing state.
netns_bpf_state *netns_bpf(const net_namespace *ns)
{
    if (!netns_bpf_registered || !ns)
        return nullptr;
    return static_cast<netns_bpf_state *>(net_generic(ns, netns_bpf_net_id));
}

// The caller must be inside an RCU read section and may use the array only until that section
// ends.
bpf_effective_prog_array *netns_bpf_run_array(const net_namespace *ns, netns_bpf_attach_type type)
{
    netns_bpf_state *st = netns_bpf(ns);
    return st ? rcu_dereference(st->run_array[type]) : nullptr;
}

namespace {

net_namespace *current_netns() { return get_current()->ns_proxy->net_ns; }

// The flow dissector reads its own slot; it follows the run array's first
// program.
void run_array_publish(net_namespace *ns, netns_bpf_state *st, netns_bpf_attach_type type,
                       bpf_effective_prog_array *array)
{
    rcu_assign_pointer(st->run_array[type], array);
    if (type == NETNS_BPF_FLOW_DISSECTOR)
        flow_dissector_prog_set(ns, array ? array->items[0].prog : nullptr);
}

// Readers lose the pointer before the old array is released; the other order would let them pick
// up an array already given up. The caller holds netns_bpf_lock, so a plain read of the old
// pointer is enough.
void run_array_unpublish(net_namespace *ns, netns_bpf_state *st, netns_bpf_attach_type type)
{
    bpf_effective_prog_array *old = st->run_array[type];
    run_array_publish(ns, st, type, nullptr);
    bpf_prog_array_release(old);
}

u32 link_count(const netns_bpf_state *st, netns_bpf_attach_type type)
{
    u32 n = 0;
    const netns_bpf_link *l;
    list_for_each_entry(l, &st->links[type], node)
        n++;
    return n;
}

// The array must have room for every link on the list, so callers size it by link_count under the
// same hold of the mutex. List order becomes run order.
void fill_prog_array(const netns_bpf_state *st, netns_bpf_attach_type type, bpf_effective_prog_array *array)
{
    u32 i = 0;
    const netns_bpf_link *l;
    list_for_each_entry(l, &st->links[type], node)
        array->items[i++].prog = l->link.prog;
}

// Gives the link's place in the list, which is the order fill_prog_array writes: with links A, B,
// C, link B gives 1. A link that is not listed gives -ENOENT.
int link_index(const netns_bpf_state *st, const netns_bpf_link *link)
{
    int i = 0;
    const netns_bpf_link *l;
    list_for_each_entry(l, &st->links[link->netns_type], node) {
        if (l == link)
            return i;
        i++;
    }
    return -ENOENT;
}

int put_attr_u32(bpf_cmd_attr __user *uattr, unsigned off, u32 v)
{
    const u8 be[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
    return _copy_to_user(reinterpret_cast<u8 __user *>(uattr) + off, be, 4) ? -EFAULT : 0;
}

netns_bpf_link *to_netns_link(const bpf_attach_link *l)
{
    return container_of(const_cast<bpf_attach_link *>(l), netns_bpf_link, link);
}

} // namespace

// ---- direct attachment ----

int netns_bpf_attach_in(net_namespace *ns, u32 attach_type, bpf_prog *prog)
{
    const netns_bpf_attach_type type = to_netns_bpf_attach_type(attach_type);
    if (type < 0)
        return -EINVAL;
    mutex_lock(&netns_bpf_lock);
    netns_bpf_state *st = netns_bpf(ns);
    int ret = 0;
    // Declared without a value up here because C++ forbids a goto that jumps over an
    // initialization in the same scope.
    bpf_prog *attached;
    if (!st) {
        ret = -ENOMEM;
        goto out;
    }
    if (!list_empty(&st->links[type])) {
        ret = -EEXIST;
        goto out;
    }
    if (type == NETNS_BPF_SK_LOOKUP) {
        // Socket lookup takes links only.
        ret = -EINVAL;
        goto out;
    }
    ret = flow_dissector_prog_conflict_check(ns);
    if (ret)
        goto out;
    attached = st->progs[type];
    // Attaching the program that is already there is an error, not a silent success.
    if (attached == prog) {
        ret = -EINVAL;
        goto out;
    }
    // With no links present, an existing array belongs to the direct program and has one slot, so
    // replacing the program needs no allocation and cannot fail from here on.
    if (st->run_array[type]) {
        WRITE_ONCE(st->run_array[type]->items[0].prog, prog);
        if (type == NETNS_BPF_FLOW_DISSECTOR)
            flow_dissector_prog_set(ns, prog);
    } else {
        bpf_effective_prog_array *array = bpf_prog_array_new(1, GFP_KERNEL);
        if (!array) {
            ret = -ENOMEM;
            goto out;
        }
        array->items[0].prog = prog;
        run_array_publish(ns, st, type, array);
    }
    // The caller's reference passes to the attach point on success: no extra one is taken, and
    // replacement, detach or name-space exit drops it. On an error the caller still owns it.
    st->progs[type] = prog;
    if (attached)
        bpf_prog_put(attached);
out:
    mutex_unlock(&netns_bpf_lock);
    return ret;
}

int netns_bpf_prog_attach(const bpf_cmd_attr *attr, bpf_prog *prog)
{
    // These fields have no use here and must be zero; the target is the calling task's own name
    // space.
    if (bpf_attr_u32(attr, 0) || bpf_attr_u32(attr, 12) || bpf_attr_u32(attr, 16))
        return -EINVAL;
    return netns_bpf_attach_in(current_netns(), bpf_attr_u32(attr, 8), prog);
}

int netns_bpf_detach_in(net_namespace *ns, u32 attach_type, bpf_prog *prog)
{
    const netns_bpf_attach_type type = to_netns_bpf_attach_type(attach_type);
    if (type < 0)
        return -EINVAL;
    mutex_lock(&netns_bpf_lock);
    netns_bpf_state *st = netns_bpf(ns);
    int ret = 0;
    if (!st)
        ret = -ENOENT;
    else if (!list_empty(&st->links[type]))
        ret = -EINVAL;
    else if (!st->progs[type] || st->progs[type] != prog)
        ret = -ENOENT;
    // Detach needs the very program that is attached. The put drops the attach point's reference,
    // while the caller still holds its own, so prog stays valid throughout.
    if (!ret) {
        bpf_prog *attached = st->progs[type];
        run_array_unpublish(ns, st, type);
        st->progs[type] = nullptr;
        bpf_prog_put(attached);
    }
    mutex_unlock(&netns_bpf_lock);
    return ret;
}

int netns_bpf_prog_detach(const bpf_cmd_attr *attr, u32 prog_type)
{
    if (bpf_attr_u32(attr, 0) || to_netns_bpf_attach_type(bpf_attr_u32(attr, 8)) < 0)
        return -EINVAL;
    // The descriptor is turned into a program only for the pointer comparison; this temporary
    // reference is dropped again whatever the result.
    bpf_prog *prog = bpf_prog_get_type_dev((int)bpf_attr_u32(attr, 4), prog_type, false);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const int ret = netns_bpf_detach_in(current_netns(), bpf_attr_u32(attr, 8), prog);
    bpf_prog_put(prog);
    return ret;
}

// ---- query ----

int netns_bpf_query_in(net_namespace *ns, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    const netns_bpf_attach_type type = to_netns_bpf_attach_type(bpf_attr_u32(attr, 4));
    if (type < 0)
        return -EINVAL;
    mutex_lock(&netns_bpf_lock);
    const netns_bpf_state *st = netns_bpf(ns);
    const bpf_effective_prog_array *array = st ? st->run_array[type] : nullptr;
    const u32 cnt = array ? bpf_prog_array_count(array) : 0;
    int ret = 0;
    // The full count is reported even if the caller's room is smaller or zero, so a first call can
    // be used to size the id buffer. The room comes from the kernel's copy and is not affected by
    // this write.
    if (put_attr_u32(uattr, 12, 0) || put_attr_u32(uattr, 24, cnt)) {
        ret = -EFAULT;
    } else {
        const u32 room = bpf_attr_u32(attr, 24);
        auto *ids = static_cast<u32 __user *>(bpf_attr_uptr(attr, 16));
        if (room && ids && cnt)
            ret = bpf_prog_array_ids_to_user(array, ids, room);
    }
    mutex_unlock(&netns_bpf_lock);
    return ret;
}

int netns_bpf_prog_query(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    if (bpf_attr_u32(attr, 8) || to_netns_bpf_attach_type(bpf_attr_u32(attr, 4)) < 0)
        return -EINVAL;
    net_namespace *ns = get_net_ns_by_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(ns))
        return PTR_ERR(ns);
    const int ret = netns_bpf_query_in(ns, attr, uattr);
    put_net(ns);
    return ret;
}

// ---- links ----

static void netns_bpf_link_release(bpf_attach_link *l)
{
    netns_bpf_link *link = to_netns_link(l);
    const netns_bpf_attach_type type = (netns_bpf_attach_type)link->netns_type;
    mutex_lock(&netns_bpf_lock);
    // Read under the mutex, since name-space exit may clear it at any moment before. It is null
    // after an earlier detach, after name-space exit or after a failed attach, which makes a
    // repeated release harmless.
    net_namespace *ns = link->net;
    netns_bpf_state *st = netns_bpf(ns);
    if (!ns || !st) {
        mutex_unlock(&netns_bpf_lock);
        return;
    }
    if (type == NETNS_BPF_SK_LOOKUP)
        WRITE_ONCE(bpf_sk_lookup_enabled, bpf_sk_lookup_enabled - 1);
    // The position has to be taken before list_del; afterwards the link would no longer be found.
    const int pos = link_index(st, link);
    list_del(&link->node);
    const u32 left = link_count(st, type);
    if (!left) {
        run_array_unpublish(ns, st, type);
    } else {
        // The remaining links get a smaller array, swapped in whole, so readers see either the old
        // set or the new one.
        bpf_effective_prog_array *array = bpf_prog_array_new(left, GFP_KERNEL);
        if (array) {
            fill_prog_array(st, type, array);
            bpf_effective_prog_array *old = st->run_array[type];
            run_array_publish(ns, st, type, array);
            bpf_prog_array_release(old);
        } else {
            // The array keeps its size; the dummy answers in the link's place.
            WARN_ON(bpf_prog_array_clear_at(st->run_array[type], pos));
        }
    }
    // Marks the link as detached, so that closing it after an explicit detach does not lower the
    // counter or unlink the node twice.
    link->net = nullptr;
    mutex_unlock(&netns_bpf_lock);
}

static void netns_bpf_link_free(bpf_attach_link *l) { kfree(to_netns_link(l)); }

// Only undoes the attachment; the record itself lives on until netns_bpf_link_free.
static int netns_bpf_link_detach(bpf_attach_link *l)
{
    netns_bpf_link_release(l);
    return 0;
}

static int netns_bpf_link_update(bpf_attach_link *l, bpf_prog *new_prog, bpf_prog *old_prog)
{
    netns_bpf_link *link = to_netns_link(l);
    if (old_prog && old_prog != link->link.prog)
        return -EPERM;
    if (new_prog->prog_type != link->link.prog->prog_type)
        return -EINVAL;
    mutex_lock(&netns_bpf_lock);
    int ret;
    net_namespace *ns = link->net;
    netns_bpf_state *st = netns_bpf(ns);
    // check_net also turns away a name space that has lost its last reference but whose exit
    // handler has not yet reached this link.
    if (!ns || !st || !check_net(ns)) {
        ret = -ENOLINK;
        goto out;
    }
    // ret first carries the position and then the result of storing there: the third link gives 2,
    // which set_at's result overwrites. Any nonzero value at the check below is therefore an
    // error.
    ret = link_index(st, link);
    if (ret >= 0)
        ret = bpf_prog_array_set_at(st->run_array[link->netns_type], ret, new_prog);
    if (ret)
        goto out;
    if (link->netns_type == NETNS_BPF_FLOW_DISSECTOR)
        flow_dissector_prog_set(ns, new_prog);
    // The run array already holds the new program when the link drops its reference to the old
    // one. The link takes over the caller's reference to new_prog.
    bpf_prog_put(__atomic_exchange_n(&link->link.prog, new_prog, __ATOMIC_SEQ_CST));
out:
    mutex_unlock(&netns_bpf_lock);
    return ret;
}

// Gives 0 once the name space is gone or going. The mutex keeps ns usable during the read, because
// the exit handler needs the same mutex to clear the pointer.
static u32 link_netns_ino(const netns_bpf_link *link)
{
    mutex_lock(&netns_bpf_lock);
    const net_namespace *ns = link->net;
    const u32 ino = ns && check_net(ns) ? ns->ns.inum : 0;
    mutex_unlock(&netns_bpf_lock);
    return ino;
}

static void netns_bpf_link_show_fdinfo(const bpf_attach_link *l, seq_file *m)
{
    const netns_bpf_link *link = to_netns_link(l);
    seq_printf(m, "netns_ino:\t%u\nattach_type:\t%u\n", link_netns_ino(link), link->type);
}

static int netns_bpf_link_fill_info(const bpf_attach_link *l, bpf_cmd_attr *info)
{
    const netns_bpf_link *link = to_netns_link(l);
    bpf_attr_set_u32(info, 16, link_netns_ino(link));
    bpf_attr_set_u32(info, 20, link->type);
    return 0;
}

static constexpr bpf_link_operations netns_bpf_link_ops = {
    .release = netns_bpf_link_release,
    .dealloc = netns_bpf_link_free,
    .detach = netns_bpf_link_detach,
    .replace_prog = netns_bpf_link_update,
    .print_fdinfo = netns_bpf_link_show_fdinfo,
    .fill_info = netns_bpf_link_fill_info,
};

static int netns_bpf_link_attach(net_namespace *ns, netns_bpf_link *link)
{
    const netns_bpf_attach_type type = (netns_bpf_attach_type)link->netns_type;
    mutex_lock(&netns_bpf_lock);
    netns_bpf_state *st = netns_bpf(ns);
    int ret = 0;
    // Declared ahead of the gotos, which may not jump over initialized variables.
    u32 cnt;
    bpf_effective_prog_array *array, *old;
    if (!st) {
        ret = -ENOMEM;
        goto out;
    }
    cnt = link_count(st, type);
    if (cnt >= netns_bpf_max_progs[type]) {
        ret = -E2BIG;
        goto out;
    }
    if (st->progs[type]) {
        ret = -EEXIST;
        goto out;
    }
    if (type == NETNS_BPF_FLOW_DISSECTOR) {
        ret = flow_dissector_prog_conflict_check(ns);
        if (ret)
            goto out;
    }
    // Allocated before the list is touched, so a failure leaves the attach point as it was. With
    // two links present, the new array has three slots.
    array = bpf_prog_array_new(cnt + 1, GFP_KERNEL);
    if (!array) {
        ret = -ENOMEM;
        goto out;
    }
    // Appending keeps programs in order of attachment, and the link must be listed before the
    // array is filled from the list.
    list_add_tail(&link->node, &st->links[type]);
    fill_prog_array(st, type, array);
    old = st->run_array[type];
    run_array_publish(ns, st, type, array);
    bpf_prog_array_release(old);
    // Raised only after the array is published; release lowers the count before it takes the array
    // away.
    if (type == NETNS_BPF_SK_LOOKUP)
        WRITE_ONCE(bpf_sk_lookup_enabled, bpf_sk_lookup_enabled + 1);
out:
    mutex_unlock(&netns_bpf_lock);
    return ret;
}

int netns_bpf_link_create(const bpf_cmd_attr *attr, bpf_prog *prog)
{
    const u32 attach_type = bpf_attr_u32(attr, 8);
    const netns_bpf_attach_type type = to_netns_bpf_attach_type(attach_type);
    if (bpf_attr_u32(attr, 12) || type < 0)
        return -EINVAL;
    net_namespace *ns = get_net_ns_by_fd((int)bpf_attr_u32(attr, 4));
    if (IS_ERR(ns))
        return PTR_ERR(ns);
    auto *link = static_cast<netns_bpf_link *>(kzalloc(sizeof(netns_bpf_link), GFP_USER));
    if (!link) {
        put_net(ns);
        return -ENOMEM;
    }
    bpf_link_setup(&link->link, BPF_LINK_TYPE_NETNS, &netns_bpf_link_ops, prog);
    link->net = ns;
    // type keeps the number the user passed, for reporting; netns_type is the internal index into
    // the per-type tables.
    link->type = attach_type;
    link->netns_type = type;
    INIT_LIST_HEAD(&link->node);
    bpf_link_pending pending;
    int err = bpf_link_prepare(&link->link, &pending);
    // Up to here the record is a plain allocation and is freed directly; once prepare has
    // succeeded, failures must go through bpf_link_abort.
    if (err) {
        kfree(link);
        put_net(ns);
        return err;
    }
    err = netns_bpf_link_attach(ns, link);
    if (err) {
        // The abort frees the record through its file; the release sees
        // no program and leaves the name space alone.
        link->net = nullptr;
        bpf_link_abort(&pending);
    } else {
        err = bpf_link_publish(&pending);
    }
    // Dropped on success too: the link must not keep the name space alive, and relies on the exit
    // handler to clear link->net.
    put_net(ns);
    return err;
}

// ---- name-space life ----

static int netns_bpf_ns_init(net_namespace *ns)
{
    // Reads the storage directly, because registration runs this for name spaces that already
    // exist before netns_bpf_registered is set, when netns_bpf still gives null.
    netns_bpf_state *st = static_cast<netns_bpf_state *>(net_generic(ns, netns_bpf_net_id));
    for (int t = 0; t < MAX_NETNS_BPF_ATTACH_TYPE; t++)
        INIT_LIST_HEAD(&st->links[t]);
    return 0;
}

static void netns_bpf_ns_pre_exit(net_namespace *ns)
{
    mutex_lock(&netns_bpf_lock);
    netns_bpf_state *st = netns_bpf(ns);
    for (int t = 0; st && t < MAX_NETNS_BPF_ATTACH_TYPE; t++) {
        const auto type = (netns_bpf_attach_type)t;
        // The array goes first, so new readers find no program before the links are cut loose and
        // the direct program's reference is dropped.
        run_array_unpublish(ns, st, type);
        netns_bpf_link *l, *tmp;
        // Auto-detach: the links stay valid as files, with no name space.
        list_for_each_entry_safe(l, tmp, &st->links[t], node) {
            l->net = nullptr;
            list_del_init(&l->node);
            if (type == NETNS_BPF_SK_LOOKUP)
                WRITE_ONCE(bpf_sk_lookup_enabled, bpf_sk_lookup_enabled - 1);
        }
        if (st->progs[t]) {
            bpf_prog_put(st->progs[t]);
            st->progs[t] = nullptr;
        }
    }
    mutex_unlock(&netns_bpf_lock);
}

static constinit pernet_ops netns_bpf_pernet_ops = {
    .init = netns_bpf_ns_init,
    .pre_exit = netns_bpf_ns_pre_exit,
    .id = &netns_bpf_net_id,
    .size = sizeof(netns_bpf_state),
};

int netns_bpf_init()
{
    const int err = register_pernet_subsys(&netns_bpf_pernet_ops);
    // Set only on success. Otherwise netns_bpf keeps giving null: attaching fails with -ENOMEM,
    // detaching with -ENOENT, and a query counts 0 programs.
    if (!err)
        netns_bpf_registered = true;
    return err;
}
