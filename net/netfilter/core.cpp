// Netfilter hook core: per-name-space hook tables, copy-on-write hook lists
// (a removed entry is first neutered in place so a reader on the old list
// never calls into a module that is going away), the list walk and the
// optional modules' global hook pointers.
#include <net/netfilter.h>
#include <net/nf_queue.h>
#include <net/nf_log.h>
#include <net/nf_conntrack.h>
#include <net/dev_path.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

const nf_ct_hook_ops *nf_ct_hook;
void (*ip_ct_attach)(skbuff *nskb, const skbuff *skb);
const nf_nat_hook_ops *nf_nat_hook;
const nfnl_ct_hook_ops *nfnl_ct_hook;
const nf_ipv6_ops_record *nf_ipv6_ops;
u8 nf_skb_duplicated;

DEFINE_MUTEX(nf_hook_registry_mutex);

unsigned int nf_hook_accept_all(void *, skbuff *, const nf_hook_context *) { return NF_ACCEPT; }

constinit const nf_hook_record nf_hook_dummy_record = {
    .hook = nf_hook_accept_all,
    .dev = nullptr,
    .priv = nullptr,
    .pf = NFPROTO_UNSPEC,
    .hooknum = 0,
    .priority = -2147483647 - 1,
};

namespace {

nf_hook_entries *allocate_hook_entries_size(u16 num)
{
    if (!num)
        return nullptr;
    const size_t size = sizeof(nf_hook_entries) + num * sizeof(nf_hook_entry) + num * sizeof(nf_hook_record *) +
                        sizeof(nf_hook_entries_rcu_head);
    auto *e = static_cast<nf_hook_entries *>(kvzalloc(size, GFP_KERNEL));
    if (e)
        e->num_hook_entries = num;
    return e;
}

void nf_hook_entries_release(rcu_callback_node *h)
{
    auto *head = container_of(h, nf_hook_entries_rcu_head, head);
    kvfree(head->allocation);
}

// Freed once every walk that may have seen the list is over.
void nf_hook_entries_free(nf_hook_entries *e)
{
    if (!e)
        return;
    nf_hook_entries_rcu_head *head = nf_hook_entries_rcu(e);
    head->allocation = e;
    call_rcu(&head->head, nf_hook_entries_release);
}

bool is_dummy(const nf_hook_record *r) { return r == &nf_hook_dummy_record; }

// A complete new list: old's live entries with reg placed before the first
// entry whose priority is not below its own.
nf_hook_entries *nf_hook_entries_add(const nf_hook_entries *old, const nf_hook_record *reg)
{
    unsigned int alloc_entries = 1;
    if (old) {
        const nf_hook_record **orig = nf_hook_entries_get_hook_records(old);
        for (unsigned int i = 0; i < old->num_hook_entries; i++)
            if (!is_dummy(orig[i]))
                alloc_entries++;
    }
    if (alloc_entries > NF_MAX_HOOK_ENTRIES)
        return ERR_PTR<nf_hook_entries>(-E2BIG);
    nf_hook_entries *e = allocate_hook_entries_size((u16)alloc_entries);
    if (!e)
        return ERR_PTR<nf_hook_entries>(-ENOMEM);
    const nf_hook_record **new_ops = nf_hook_entries_get_hook_records(e);
    unsigned int nhooks = 0;
    bool inserted = false;
    if (old) {
        const nf_hook_record **orig = nf_hook_entries_get_hook_records(old);
        for (unsigned int i = 0; i < old->num_hook_entries; i++) {
            if (is_dummy(orig[i]))
                continue;
            if (!inserted && reg->priority <= orig[i]->priority) {
                new_ops[nhooks] = reg;
                e->hooks[nhooks].hook = reg->hook;
                e->hooks[nhooks].priv = reg->priv;
                nhooks++;
                inserted = true;
            }
            new_ops[nhooks] = orig[i];
            e->hooks[nhooks] = old->hooks[i];
            nhooks++;
        }
    }
    if (!inserted) {
        new_ops[nhooks] = reg;
        e->hooks[nhooks].hook = reg->hook;
        e->hooks[nhooks].priv = reg->priv;
    }
    return e;
}

// Drops the neutered entries: publishes a shorter list (or null when none
// is left) and returns the list to retire, or null when nothing changed.
nf_hook_entries *nf_hook_entries_compact(nf_hook_entries *old, nf_hook_entries **pp)
{
    const nf_hook_record **orig = nf_hook_entries_get_hook_records(old);
    unsigned int skip = 0;
    for (unsigned int i = 0; i < old->num_hook_entries; i++)
        if (is_dummy(orig[i]))
            skip++;
    if (!skip)
        return nullptr;
    const unsigned int hook_entries = old->num_hook_entries - skip;
    nf_hook_entries *e = nullptr;
    if (hook_entries) {
        e = allocate_hook_entries_size((u16)hook_entries);
        // Without memory the neutered list stays; the next change skips
        // its placeholders.
        if (!e)
            return nullptr;
        const nf_hook_record **new_ops = nf_hook_entries_get_hook_records(e);
        unsigned int j = 0;
        for (unsigned int i = 0; i < old->num_hook_entries; i++) {
            if (is_dummy(orig[i]))
                continue;
            e->hooks[j] = old->hooks[i];
            new_ops[j] = orig[i];
            j++;
        }
    }
    rcu_assign_pointer(*pp, e);
    return old;
}

// Neuters reg's entry; false when reg is not in the list.
bool nf_hook_entries_neuter(nf_hook_entries *old, const nf_hook_record *reg)
{
    const nf_hook_record **orig = nf_hook_entries_get_hook_records(old);
    for (unsigned int i = 0; i < old->num_hook_entries; i++) {
        if (orig[i] != reg)
            continue;
        WRITE_ONCE(old->hooks[i].hook, nf_hook_accept_all);
        WRITE_ONCE(orig[i], &nf_hook_dummy_record);
        return true;
    }
    return false;
}

bool nf_ingress_record(u8 pf, unsigned int hooknum)
{
    return (pf == NFPROTO_NETDEV && hooknum == NF_NETDEV_INGRESS) ||
           (pf == NFPROTO_INET && hooknum == NF_INET_INGRESS);
}

nf_hook_entries **nf_hook_array_slot(net_namespace *net, u8 pf, unsigned int hooknum, net_device *dev)
{
    switch (pf) {
    case NFPROTO_IPV4:
        if (hooknum < NF_INET_NUMHOOKS)
            return &net->nf.hooks_ipv4[hooknum];
        break;
    case NFPROTO_IPV6:
        if (hooknum < NF_INET_NUMHOOKS)
            return &net->nf.hooks_ipv6[hooknum];
        break;
    case NFPROTO_BRIDGE:
        if (hooknum < NF_BR_NUMHOOKS)
            return &net->nf.hooks_bridge[hooknum];
        break;
    case NFPROTO_ARP:
        if (hooknum < NF_ARP_NUMHOOKS)
            return &net->nf.hooks_arp[hooknum];
        break;
    case NFPROTO_NETDEV:
    case NFPROTO_INET:
        if (nf_ingress_record(pf, hooknum) && dev && dev_net(dev) == net)
            return &dev->nf_hooks_ingress;
        break;
    default:
        break;
    }
    WARN_ON_ONCE(1);
    return nullptr;
}

int nf_hook_register_one(net_namespace *net, u8 pf, const nf_hook_record *reg)
{
    if (pf == NFPROTO_NETDEV || (pf == NFPROTO_INET && reg->hooknum == NF_INET_INGRESS)) {
        if ((pf == NFPROTO_NETDEV && reg->hooknum != NF_NETDEV_INGRESS) || !reg->dev || dev_net(reg->dev) != net)
            return -EINVAL;
    }
    nf_hook_entries **pp = nf_hook_array_slot(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return -EINVAL;
    mutex_lock(&nf_hook_registry_mutex);
    nf_hook_entries *old = rcu_dereference_protected(*pp, 1);
    nf_hook_entries *e = nf_hook_entries_add(old, reg);
    if (IS_ERR(e)) {
        mutex_unlock(&nf_hook_registry_mutex);
        return (int)PTR_ERR(e);
    }
    rcu_assign_pointer(*pp, e);
    mutex_unlock(&nf_hook_registry_mutex);
    if (nf_ingress_record(pf, reg->hooknum))
        net_inc_ingress_queue();
    nf_hook_entries_free(old);
    return 0;
}

void nf_hook_unregister_one(net_namespace *net, u8 pf, const nf_hook_record *reg)
{
    nf_hook_entries **pp = nf_hook_array_slot(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return;
    mutex_lock(&nf_hook_registry_mutex);
    nf_hook_entries *p = rcu_dereference_protected(*pp, 1);
    if (WARN_ON_ONCE(!p)) {
        mutex_unlock(&nf_hook_registry_mutex);
        return;
    }
    if (nf_hook_entries_neuter(p, reg)) {
        if (nf_ingress_record(pf, reg->hooknum))
            net_dec_ingress_queue();
    } else {
        WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
    }
    p = nf_hook_entries_compact(p, pp);
    mutex_unlock(&nf_hook_registry_mutex);
    if (!p)
        return;
    nf_queue_nf_hook_drop(net);
    nf_hook_entries_free(p);
}

} // namespace

int nf_hook_entries_insert_raw(nf_hook_entries **pp, const nf_hook_record *reg)
{
    nf_hook_entries *old = rcu_dereference_raw(*pp);
    nf_hook_entries *e = nf_hook_entries_add(old, reg);
    if (IS_ERR(e))
        return (int)PTR_ERR(e);
    rcu_assign_pointer(*pp, e);
    nf_hook_entries_free(old);
    return 0;
}

void nf_hook_entries_delete_raw(nf_hook_entries **pp, const nf_hook_record *reg)
{
    nf_hook_entries *p = rcu_dereference_raw(*pp);
    if (!p || !nf_hook_entries_neuter(p, reg))
        return;
    nf_hook_entries_free(nf_hook_entries_compact(p, pp));
}

int nf_register_net_hook(net_namespace *net, const nf_hook_record *reg)
{
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        int err = nf_hook_register_one(net, NFPROTO_IPV4, reg);
        if (err)
            return err;
        err = nf_hook_register_one(net, NFPROTO_IPV6, reg);
        if (err)
            nf_hook_unregister_one(net, NFPROTO_IPV4, reg);
        return err;
    }
    return nf_hook_register_one(net, reg->pf, reg);
}

void nf_unregister_net_hook(net_namespace *net, const nf_hook_record *reg)
{
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        nf_hook_unregister_one(net, NFPROTO_IPV4, reg);
        nf_hook_unregister_one(net, NFPROTO_IPV6, reg);
        return;
    }
    nf_hook_unregister_one(net, reg->pf, reg);
}

int nf_register_net_hooks(net_namespace *net, const nf_hook_record *reg, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        const int err = nf_register_net_hook(net, &reg[i]);
        if (err) {
            nf_unregister_net_hooks(net, reg, i);
            return err;
        }
    }
    return 0;
}

void nf_unregister_net_hooks(net_namespace *net, const nf_hook_record *reg, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        nf_unregister_net_hook(net, &reg[i]);
}

namespace {

// Every verdict but accept: 1 to go on with the next hook, else the walk's
// result.
noinline int nf_hook_verdict(skbuff *skb, const nf_hook_context *state, unsigned int s,
                             unsigned int verdict)
{
    switch (verdict & NF_VERDICT_MASK) {
    case NF_DROP: {
        kfree_skb(skb);
        const int err = -((int)verdict >> NF_VERDICT_QBITS);
        return err ? err : -EPERM;
    }
    case NF_QUEUE:
        return nf_queue(skb, state, s, verdict) == 1 ? 1 : 0;
    default:
        // Stolen, or a verdict meaningful only on reinjection: the hook
        // owns the packet now.
        return 0;
    }
}

// From hook s to the last, more than one.
noinline int nf_hook_walk(skbuff *skb, const nf_hook_context *state, const nf_hook_entries *e, unsigned int s)
{
    for (; s < e->num_hook_entries; s++) {
        const nf_hook_entry *h = &e->hooks[s];
        const unsigned int verdict = h->hook(h->priv, skb, state);
        if (likely((verdict & NF_VERDICT_MASK) == NF_ACCEPT))
            continue;
        const int ret = nf_hook_verdict(skb, state, s, verdict);
        if (ret != 1)
            return ret;
    }
    return 1;
}

} // namespace

// The last hook, as one alone always is, without the walk's frame. What a
// verdict other than accept needs is parked in the frame, not in saved
// registers, so that an accepting hook returns without restoring any.
__unguarded int nf_hook_slow(skbuff *skb, const nf_hook_context *state, const nf_hook_entries *e, unsigned int s)
{
    if (s + 1 != e->num_hook_entries)
        return s < e->num_hook_entries ? nf_hook_walk(skb, state, e, s) : 1;
    const nf_hook_entry *h = &e->hooks[s];
    struct {
        skbuff *skb;
        const nf_hook_context *state;
        unsigned int s;
    } parked = {skb, state, s};
    asm volatile("" : : "m"(parked));
    const unsigned int verdict = h->hook(h->priv, skb, state);
    if (likely((verdict & NF_VERDICT_MASK) == NF_ACCEPT))
        return 1;
    asm volatile("" : "+m"(parked));
    return nf_hook_verdict(parked.skb, parked.state, parked.s, verdict);
}

int nf_hook_slow_entry(const nf_hook_entries *e, skbuff *skb, unsigned int hook, u8 pf, net_namespace *net,
                       sock *sk, net_device *in, net_device *out, nf_okfn okfn)
{
    const nf_hook_context state = {hook, pf, in, out, sk, net, okfn};
    return nf_hook_slow(skb, &state, e, 0);
}

void nf_hook_slow_list(list_head *head, const nf_hook_context *state, const nf_hook_entries *e)
{
    LIST_HEAD(sublist);
    while (!list_empty(head)) {
        skbuff *skb = reinterpret_cast<skbuff *>(head->next);
        list_del(reinterpret_cast<list_head *>(skb));
        skb->next = nullptr;
        if (nf_hook_slow(skb, state, e, 0) == 1)
            list_add_tail(reinterpret_cast<list_head *>(skb), &sublist);
    }
    list_splice(&sublist, head);
}

void nf_conntrack_destroy(nf_conntrack *nfct)
{
    const nf_ct_hook_ops *h = rcu_dereference(nf_ct_hook);
    if (WARN_ON_ONCE(!h))
        return;
    h->destroy(nfct);
}

bool nf_ct_get_tuple_skb(nf_conntrack_tuple *tuple, const skbuff *skb)
{
    const nf_ct_hook_ops *h = rcu_dereference(nf_ct_hook);
    return h && h->get_tuple_skb(tuple, skb);
}

void nf_ct_attach(skbuff *nskb, const skbuff *skb)
{
    if (!skb->conntrack_ref)
        return;
    void (*attach)(skbuff *, const skbuff *) = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(nskb, skb);
}

// ---------------------------------------------------------------------------
// Name spaces and start-up

namespace {

int netfilter_ns_init(net_namespace *net)
{
    memset(net->nf.hooks_ipv4, 0, sizeof(net->nf.hooks_ipv4));
    memset(net->nf.hooks_ipv6, 0, sizeof(net->nf.hooks_ipv6));
    memset(net->nf.hooks_arp, 0, sizeof(net->nf.hooks_arp));
    memset(net->nf.hooks_bridge, 0, sizeof(net->nf.hooks_bridge));
    // Files below it find the name space through the directory.
    net->nf.proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);
    if (!net->nf.proc_netfilter) {
        if (net != &init_net)
            pr_err("cannot create netfilter proc entry\n");
        return -ENOMEM;
    }
    return 0;
}

void netfilter_ns_exit(net_namespace *net)
{
    remove_proc_entry("netfilter", net->proc_net);
    net->nf.proc_netfilter = nullptr;
}

pernet_ops netfilter_net_ops = {.init = netfilter_ns_init, .exit = netfilter_ns_exit};

} // namespace

int __init netfilter_core_init()
{
    int err = register_pernet_subsys(&netfilter_net_ops);
    if (err)
        return err;
    err = netfilter_log_init();
    if (err)
        unregister_pernet_subsys(&netfilter_net_ops);
    return err;
}
