// Queueing: a hook's queue verdict hands the packet, with a copy of its
// hook context, to the name space's queue handler; nf_reinject brings it
// back and runs the remaining hooks and the continuation.
#include <net/nf_queue.h>
#include <net/ip.h>
#include <net/netfilter_route.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/route_msg.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>

void nf_register_queue_handler(net_namespace *net, const nf_queue_handler *qh)
{
    // One handler per name space.
    WARN_ON(rcu_access_pointer(net->nf.queue_handler));
    rcu_assign_pointer(net->nf.queue_handler, qh);
}

void nf_unregister_queue_handler(net_namespace *net) { RCU_INIT_POINTER(net->nf.queue_handler, nullptr); }

void nf_queue_nf_hook_drop(net_namespace *net)
{
    rcu_read_lock();
    const nf_queue_handler *qh = rcu_dereference(net->nf.queue_handler);
    if (qh)
        qh->nf_hook_drop(net);
    rcu_read_unlock();
}

bool nf_queue_entry_get_refs(nf_queue_entry *entry)
{
    const nf_hook_context *state = &entry->state;
    if (state->sk && !refcount_inc_not_zero(&state->sk->sk_refcnt))
        return false;
    dev_hold(state->in);
    dev_hold(state->out);
    dev_hold(entry->physin);
    dev_hold(entry->physout);
    return true;
}

void nf_queue_entry_free(nf_queue_entry *entry)
{
    const nf_hook_context *state = &entry->state;
    dev_put(state->in);
    dev_put(state->out);
    dev_put(entry->physin);
    dev_put(entry->physout);
    if (state->sk)
        sock_put(state->sk);
    kfree(entry);
}

namespace {

// Where the IPv6 addresses lie in the fixed header.
constexpr unsigned int IPV6_SADDR_OFFSET = 8;
constexpr unsigned int IPV6_DADDR_OFFSET = 24;

void nf_queue_save_route_key(nf_queue_entry *entry)
{
    const skbuff *skb = entry->skb;
    if (entry->state.pf == NFPROTO_IPV4) {
        const iphdr *iph = ip_hdr(skb);
        auto *key = static_cast<nf_queue_route_key_ipv4 *>(nf_queue_entry_reroute(entry));
        key->tos = iph->tos;
        key->daddr = iph->daddr;
        key->saddr = iph->saddr;
        key->mark = skb->mark;
    } else if (entry->state.pf == NFPROTO_IPV6) {
        const u8 *h = skb_network_header(skb);
        auto *key = static_cast<nf_queue_route_key_ipv6 *>(nf_queue_entry_reroute(entry));
        memcpy(key->daddr, h + IPV6_DADDR_OFFSET, sizeof(key->daddr));
        memcpy(key->saddr, h + IPV6_SADDR_OFFSET, sizeof(key->saddr));
        key->mark = skb->mark;
    }
}

int __nf_queue(skbuff *skb, const nf_hook_context *state, unsigned int index, unsigned int queuenum)
{
    const nf_queue_handler *qh = rcu_dereference(state->net->nf.queue_handler);
    if (!qh)
        return -ESRCH;
    unsigned int route_key_size = 0;
    if (state->pf == NFPROTO_IPV4)
        route_key_size = sizeof(nf_queue_route_key_ipv4);
    else if (state->pf == NFPROTO_IPV6)
        route_key_size = sizeof(nf_queue_route_key_ipv6);
    auto *entry = static_cast<nf_queue_entry *>(kzalloc(sizeof(nf_queue_entry) + route_key_size, GFP_ATOMIC));
    if (!entry)
        return -ENOMEM;
    // The packet outlives the receive path's read-side section.
    if (skb->dst_ref && !skb_dst_force(skb)) {
        kfree(entry);
        return -ENETDOWN;
    }
    entry->skb = skb;
    entry->hook_index = index;
    entry->size = (u16)(sizeof(nf_queue_entry) + route_key_size);
    entry->state = *state;
    if (!nf_queue_entry_get_refs(entry)) {
        kfree(entry);
        return -ENOTCONN;
    }
    if (state->hook == NF_INET_LOCAL_OUT)
        nf_queue_save_route_key(entry);
    const int status = qh->outfn(entry, queuenum);
    if (status < 0) {
        nf_queue_entry_free(entry);
        return status;
    }
    return 0;
}

} // namespace

int nf_queue(skbuff *skb, const nf_hook_context *state, unsigned int index, unsigned int verdict)
{
    const int ret = __nf_queue(skb, state, index, verdict >> NF_VERDICT_QBITS);
    if (ret < 0) {
        if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
            return 1;
        kfree_skb(skb);
    }
    return 0;
}

namespace {

// A local-out packet whose addresses, TOS or mark the queue's reader
// changed gets a new route.
int nf_ip_reroute(skbuff *skb, nf_queue_entry *entry)
{
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return 0;
    const iphdr *iph = ip_hdr(skb);
    const auto *key = static_cast<const nf_queue_route_key_ipv4 *>(nf_queue_entry_reroute(entry));
    if (iph->tos == key->tos && skb->mark == key->mark && iph->daddr == key->daddr && iph->saddr == key->saddr)
        return 0;
    return ip_route_me_harder(entry->state.net, entry->state.sk, skb, RTN_UNSPEC);
}

int nf_reroute(skbuff *skb, nf_queue_entry *entry)
{
    switch (entry->state.pf) {
    case NFPROTO_IPV4:
        return nf_ip_reroute(skb, entry);
    case NFPROTO_IPV6: {
        const nf_ipv6_ops_record *v6ops = rcu_dereference(nf_ipv6_ops);
        return v6ops && v6ops->reroute ? v6ops->reroute(skb, entry) : 0;
    }
    default:
        return 0;
    }
}

// Runs the hooks from *index on; repeat calls the same hook again.
unsigned int nf_iterate(skbuff *skb, const nf_hook_context *state, const nf_hook_entries *hooks,
                        unsigned int *index)
{
    while (*index < hooks->num_hook_entries) {
        const nf_hook_entry *hook = &hooks->hooks[*index];
        unsigned int verdict;
        do {
            verdict = hook->hook(hook->priv, skb, state);
        } while ((verdict & NF_VERDICT_MASK) == NF_REPEAT);
        if ((verdict & NF_VERDICT_MASK) != NF_ACCEPT)
            return verdict;
        (*index)++;
    }
    return NF_ACCEPT;
}

} // namespace

void nf_reinject(nf_queue_entry *entry, unsigned int verdict)
{
    skbuff *skb = entry->skb;
    net_namespace *net = entry->state.net;
    const nf_hook_entries *hooks = nullptr;
    switch (entry->state.pf) {
    case NFPROTO_IPV4:
    case NFPROTO_IPV6:
    case NFPROTO_BRIDGE:
        hooks = nf_hook_list(net, entry->state.pf, entry->state.hook);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    unsigned int i = entry->hook_index;
    if (WARN_ON_ONCE(!hooks || i >= hooks->num_hook_entries)) {
        kfree_skb(skb);
        nf_queue_entry_free(entry);
        return;
    }
    if ((verdict & NF_VERDICT_MASK) == NF_REPEAT) {
        const nf_hook_entry *hook = &hooks->hooks[i];
        verdict = hook->hook(hook->priv, skb, &entry->state);
    }
    if ((verdict & NF_VERDICT_MASK) == NF_ACCEPT && nf_reroute(skb, entry) < 0)
        verdict = NF_DROP;
    for (;;) {
        if ((verdict & NF_VERDICT_MASK) == NF_ACCEPT) {
            i++;
            verdict = nf_iterate(skb, &entry->state, hooks, &i);
        }
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
        case NF_STOP:
            local_bh_disable();
            (void)entry->state.okfn(net, entry->state.sk, skb);
            local_bh_enable();
            break;
        case NF_QUEUE: {
            const int err = __nf_queue(skb, &entry->state, i, verdict >> NF_VERDICT_QBITS);
            if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)) {
                verdict = NF_ACCEPT;
                continue;
            }
            if (err < 0)
                kfree_skb(skb);
            break;
        }
        case NF_STOLEN:
            break;
        default:
            kfree_skb(skb);
            break;
        }
        break;
    }
    nf_queue_entry_free(entry);
}
