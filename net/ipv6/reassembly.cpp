// IPv6 reassembly: fragments addressed to this host meet in one queue per
// (source, destination, identification[, interface]), are checked against
// what their queue already knows, and are glued into one packet without
// its fragment header once every byte is in. A datagram that waits too
// long is reported to its sender when its first fragment came.
// Runs in the receive softirq; each queue's lock serialises its fragments
// and its timer.
#include <net/ipv6_frag.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/ip6_route.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/mm_util.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

constinit inet_frags ip6_frags = {};
// Accepted and shown; the table's seed is not rotated.
int ip6frag_secret_interval = 10 * 60 * HZ;

namespace {

constexpr u8 ICMPV6_EXC_FRAGTIME = 1;
constexpr u8 ICMPV6_HDR_INCOMP = 3;

struct ip6_frag_net {
    fqdir *dir;
    sysctl_table_header *hdr;
    sysctl_entry *table;
};
constinit unsigned int ip6_frag_net_id = 0;
ip6_frag_net *frag_net(const net_namespace *net)
{
    return static_cast<ip6_frag_net *>(net_generic(net, ip6_frag_net_id));
}

ip6_reasm_queue *frag_queue(inet_frag_queue *q) { return container_of(q, ip6_reasm_queue, q); }

static_assert(frag_key_words<ipv6_frag_key> == 11);

// The receive's key while its lookup runs with bottom halves off (no other
// lookup can start on this processor meanwhile); others pass plain keys.
constinit frag_lookup_key<ipv6_frag_key> *lookup_in_progress = nullptr;

u32 ip6_frag_key_hash(const void *data, u32, u32 seed) { return frag_key_hash(data, seed, lookup_in_progress); }
u32 ip6_frag_obj_hash(const void *data, u32, u32 seed)
{
    const inet_frag_queue *q = static_cast<const inet_frag_queue *>(data);
    return frag_queue_hash(container_of(q, ip6_reasm_queue, q), &q->key.v6, seed);
}
int ip6_frag_key_compare(rhashtable_compare_arg *arg, const void *ptr)
{
    return frag_key_differs(&static_cast<const inet_frag_queue *>(ptr)->key.v6, arg->key);
}

// The table's configuration: the receive's lookup takes it as a constant.
constexpr rhashtable_params ip6_frag_params = {
    .nelem_hint = 0,
    .key_len = sizeof(ipv6_frag_key),
    .key_offset = offsetof(inet_frag_queue, key),
    .head_offset = offsetof(inet_frag_queue, node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = ip6_frag_key_hash,
    .obj_hashfn = ip6_frag_obj_hash,
    .obj_cmpfn = ip6_frag_key_compare,
};

// inet_frag_kill with the table's configuration as a constant: the queue's
// hash a direct call.
noinline void ip6_frag_kill(inet_frag_queue *q)
{
    inet_frag_kill_by(q, [](rhashtable *t, rhash_link *n) __attribute__((always_inline)) {
        (void)rhashtable_remove_plain(t, n, ip6_frag_params);
    });
}

// In line at the receive's miss; the directory's constructor is its copy.
[[gnu::always_inline]] inline void ip6_frag_queue_init_inline(inet_frag_queue *q, const void *a)
{
    // Word moves in two pieces the compiler expands inline.
    mem_copy_aligned(&q->key.v6, a, 32);
    mem_copy_aligned(reinterpret_cast<u8 *>(&q->key.v6) + 32, static_cast<const u8 *>(a) + 32,
                     sizeof(ipv6_frag_key) - 32);
    ip6_reasm_queue *fq = frag_queue(q);
    fq->ecn = 0;
    frag_queue_take_hash(fq, lookup_in_progress, a);
}

void ip6_frag_queue_init(inet_frag_queue *q, const void *a) { ip6_frag_queue_init_inline(q, a); }

// inet_frag_find_miss with the table's configuration as a constant (the
// queue's hash a direct call) and the family's constructor in line.
noinline inet_frag_queue *ip6_frag_find_miss(fqdir *d, const void *key, long high)
{
    return inet_frag_find_miss_by(
        d, key, high,
        [](rhashtable *t, inet_frag_queue *q) __attribute__((always_inline)) {
            return __rhashtable_insert_fast(t, &q->key, &q->node, ip6_frag_params);
        },
        [](inet_frag_queue *q, const void *k) __attribute__((always_inline)) { ip6_frag_queue_init_inline(q, k); });
}

void ip6_frag_evicted(inet_frag_queue *q) { ip6_stats_inc(q->dir->net, nullptr, IPSTATS_MIB_REASMFAILS); }

// The record counters of a received fragment go to: the route's, or the
// receiving device's while there is no route.
inet6_dev *route_idev(const skbuff *skb)
{
    if (const dst *d = skb_dst(skb))
        return reinterpret_cast<const ipv6_route *>(d)->rt6i_idev;
    return skb->dev ? __in6_dev_get(skb->dev) : nullptr;
}
net_namespace *route_net(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return dev_net(d && d->dev ? d->dev : skb->dev);
}
// A layer-3 master's packet is counted on the device it came in by.
inet6_dev *stats_idev(net_device *dev, const skbuff *skb)
{
    if (dev && netif_is_l3_master(dev))
        dev = dev_get_by_index_rcu(dev_net(dev), IP6CB(skb)->iif);
    return dev ? __in6_dev_get(dev) : nullptr;
}

u8 frag_ecn(const ipv6hdr *h) { return (u8)(1u << ((h->flow_lbl[0] >> 4) & 3)); }

// Glues the queue's fragments onto skb, the one that completed it.
int ip6_frag_reasm(ip6_reasm_queue *fq, skbuff *skb, skbuff *prev_tail, net_device *dev)
{
    net_namespace *net = fq->q.dir->net;
    ip6_frag_kill(&fq->q);
    const u8 ecn = ip_frag_ecn_table[fq->ecn];
    if (ecn == 0xff)
        goto out_fail;
    {
        void *reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
        if (!reasm_data)
            goto out_fail;
        const unsigned int before = (unsigned int)(skb->data - skb_network_header(skb)) -
                                    (unsigned int)sizeof(ipv6hdr) - (unsigned int)sizeof(frag_hdr);
        const unsigned int payload_len = before + (unsigned int)fq->q.len;
        if (payload_len > IPV6_MAXPLEN)
            goto out_fail;

        // The fragment header leaves the chain: the byte that named it now
        // names what followed it, and everything in front moves up over it.
        const u16 nhoff = fq->nhoffset;
        skb_network_header(skb)[nhoff] = skb_transport_header(skb)[0];
        // What lies ahead of the link-layer header (or of the network
        // header, with none recorded) is free room: it stays where it is.
        const u8 *from = skb_network_header(skb);
        if (skb_mac_header_was_set(skb) && skb_mac_header(skb) < from)
            from = skb_mac_header(skb);
        const size_t from_off = (size_t)(from - skb->head);
        memmove(skb->head + from_off + sizeof(frag_hdr), skb->head + from_off,
                (size_t)(skb->data - skb->head) - sizeof(frag_hdr) - from_off);
        if (skb_mac_header_was_set(skb))
            skb->mac_hdr = (u16)(skb->mac_hdr + sizeof(frag_hdr));
        skb->net_hdr = (u16)(skb->net_hdr + sizeof(frag_hdr));
        skb_reset_transport_header(skb);

        inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);
        skb->dev = dev;
        ipv6hdr *h = ipv6_hdr(skb);
        h->payload_len = cpu_to_be16((u16)payload_len);
        h->flow_lbl[0] = (u8)(h->flow_lbl[0] | (ecn << 4));
        IP6CB(skb)->nhoff = nhoff;
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = fq->q.max_size;
        // The headers' sum was taken off as each fragment came.
        skb_postpush_rcsum(skb, skb_network_header(skb),
                           (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
    }
    rcu_read_lock();
    ip6_stats_inc(net, stats_idev(dev, skb), IPSTATS_MIB_REASMOKS);
    rcu_read_unlock();
    fq->q.rb_fragments = RB_ROOT;
    fq->q.fragments_tail = nullptr;
    fq->q.last_run_head = nullptr;
    return 1;

out_fail:
    rcu_read_lock();
    ip6_stats_inc(net, stats_idev(dev, skb), IPSTATS_MIB_REASMFAILS);
    rcu_read_unlock();
    ip6_frag_kill(&fq->q);
    return -1;
}

// Queues one fragment (data at its fragment header). A non-zero
// *prob_offset asks the caller for a parameter problem there; the packet
// then is still the caller's. net is the packet's route_net. The caller
// has set the queue's device from the packet's, under the queue's lock.
int ip6_frag_queue(net_namespace *net, ip6_reasm_queue *fq, skbuff *skb, u16 nhoff, u32 *prob_offset)
{
    int err = -ENOENT;
    if (fq->q.flags & INET_FRAG_COMPLETE)
        goto err;
    {
        const ipv6hdr *h = ipv6_hdr(skb);
        const frag_hdr *fhdr = reinterpret_cast<const frag_hdr *>(skb_transport_header(skb));
        const u16 fw = be16_to_cpu(fhdr->frag_off);
        const int offset = fw & IP6_OFFSET;
        const int unfrag = (int)(reinterpret_cast<const u8 *>(fhdr + 1) - reinterpret_cast<const u8 *>(h + 1));
        int end = offset + ((int)be16_to_cpu(h->payload_len) - unfrag);
        // Unsigned: a payload length shorter than the headers counts as beyond.
        if ((unsigned int)end > IPV6_MAXPLEN) {
            *prob_offset = (u32)(reinterpret_cast<const u8 *>(&fhdr->frag_off) - skb_network_header(skb));
            return -1;
        }
        const u8 ecn = frag_ecn(h);
        if (skb->ip_summed == ip_summed_complete) {
            const u8 *nh = skb_network_header(skb);
            skb->csum = csum_sub(skb->csum, csum_partial(nh, (int)(reinterpret_cast<const u8 *>(fhdr + 1) - nh), 0));
        }
        const unsigned int pull = (unsigned int)(reinterpret_cast<const u8 *>(fhdr + 1) - skb->data);

        err = -EINVAL;
        if (!(fw & IP6_MF)) {
            // The last fragment fixes the length, once.
            if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len))
                goto discard_fq;
            fq->q.flags |= INET_FRAG_LAST_IN;
            fq->q.len = end;
        } else {
            if (end & 7) {
                *prob_offset = (u32)__builtin_offsetof(ipv6hdr, payload_len);
                return -1;
            }
            if (end > fq->q.len) {
                if (fq->q.flags & INET_FRAG_LAST_IN)
                    goto discard_fq;
                fq->q.len = end;
            }
        }
        if (end == offset)
            goto discard_fq;

        err = -ENOMEM;
        if (!pskb_pull(skb, pull))
            goto discard_fq;
        err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
        if (err)
            goto discard_fq;

        // The tree link shares the device's slot.
        net_device *dev = skb->dev;
        skbuff *prev_tail = fq->q.fragments_tail;
        const int r = inet_frag_queue_insert(&fq->q, skb, offset, end);
        if (r == IPFRAG_DUP) {
            kfree_skb(skb);
            return -EINVAL;
        }
        if (r) {
            ip6_stats_inc(net, route_idev(skb), IPSTATS_MIB_REASM_OVERLAPS);
            err = -EINVAL;
            goto discard_fq;
        }
        fq->q.stamp = skb->tstamp;
        fq->q.meat += (int)skb->len;
        fq->ecn |= ecn;
        add_frag_mem_limit(fq->q.dir, skb->charged_size);
        const unsigned int fragsize = (unsigned int)(-skb_network_offset(skb)) + skb->len;
        if (fragsize > fq->q.max_size)
            fq->q.max_size = (u16)fragsize;
        if (offset == 0) {
            fq->nhoffset = nhoff;
            fq->q.flags |= INET_FRAG_FIRST_IN;
        }

        if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
            // The route stays with the packet that goes on.
            const unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip6_frag_reasm(fq, skb, prev_tail, dev);
            skb->dst_ref = orefdst;
            return err;
        }
        skb_dst_drop(skb);
        return -EINPROGRESS;
    }

discard_fq:
    ip6_frag_kill(&fq->q);
err:
    ip6_stats_inc(net, route_idev(skb), IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return err;
}

// A first fragment must carry the whole upper-layer header it starts.
// fhdr is the readable fragment header at fhoff from the IPv6 header.
bool first_fragment_truncated(const skbuff *skb, const frag_hdr *fhdr, int fhoff)
{
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    int offset;
    if (nexthdr == NEXTHDR_FRAGMENT && fhoff == (int)sizeof(ipv6hdr) && !ipv6_ext_hdr(fhdr->nexthdr)) {
        // The fragment header straight after the IPv6 header and an upper
        // layer after it: the walk's answer, read off the two headers.
        if (be16_to_cpu(fhdr->frag_off) & IP6_OFFSET)
            return false;
        nexthdr = fhdr->nexthdr;
        offset = skb_network_offset(skb) + (int)(sizeof(ipv6hdr) + sizeof(frag_hdr));
    } else {
        __be16 frag_off = 0;
        offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + (int)sizeof(ipv6hdr), &nexthdr, &frag_off);
        if (offset < 0 || (be16_to_cpu(frag_off) & IP6_OFFSET))
            return false;
    }
    switch (nexthdr) {
    case NEXTHDR_TCP:
        offset += 20;
        break;
    case NEXTHDR_UDP:
    case NEXTHDR_ICMP:
        offset += 8;
        break;
    default:
        offset += 1;
        break;
    }
    return offset > (int)skb->len;
}

void header_error(skbuff *skb, u8 code, int pointer)
{
    ip6_stats_inc(route_net(skb), skb->dev ? __in6_dev_get(skb->dev) : nullptr, IPSTATS_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, code, pointer);
}

} // namespace

// The lookup key is the only local buffer, filled by whole-field copies of
// the header and then only read: no guard for it on every fragment.
__attribute__((no_stack_protector)) int ip6_reasm_rcv(skbuff *skb)
{
    net_namespace *net = route_net(skb);
    const int fhoff = (int)(skb_transport_header(skb) - skb_network_header(skb));

    // A second fragment header in one chain.
    if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED) {
        header_error(skb, ICMPV6_HDR_FIELD, fhoff);
        return -1;
    }
    ip6_stats_inc(net, route_idev(skb), IPSTATS_MIB_REASMREQDS);
    // Jumbo payloads are not fragmented.
    // The fragment header is nearly always in the linear part already.
    const unsigned int fh_end = (unsigned int)(skb_transport_offset(skb) + (int)sizeof(frag_hdr));
    if (ipv6_hdr(skb)->payload_len == 0 || (fh_end > skb_headlen(skb) && !skb_may_pull(skb, fh_end))) {
        header_error(skb, ICMPV6_HDR_FIELD, fhoff);
        return -1;
    }
    const ipv6hdr *h = ipv6_hdr(skb);
    const frag_hdr *fhdr = reinterpret_cast<const frag_hdr *>(skb_transport_header(skb));

    if (!(be16_to_cpu(fhdr->frag_off) & (IP6_OFFSET | IP6_MF))) {
        // An atomic fragment: the datagram is whole already.
        skb->trans_hdr = (u16)(skb->trans_hdr + sizeof(frag_hdr));
        ip6_stats_inc(net, route_idev(skb), IPSTATS_MIB_REASMOKS);
        IP6CB(skb)->nhoff = (u16)fhoff;
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = (u16)(be16_to_cpu(h->payload_len) + sizeof(ipv6hdr));
        return 1;
    }

    if (first_fragment_truncated(skb, fhdr, fhoff)) {
        header_error(skb, ICMPV6_HDR_INCOMP, 0);
        return -1;
    }

    // Every field written, so no clearing first; the addresses as words
    // where the header lies on a word.
    frag_lookup_key<ipv6_frag_key> lk;
    mem_copy_aligned(lk.key.saddr, h->saddr.s6_addr, 16);
    mem_copy_aligned(lk.key.daddr, h->daddr.s6_addr, 16);
    lk.key.user = 0;
    lk.key.id = fhdr->identification;
    lk.key.iif = 0;
    lk.hashed = false;
    // Global destinations meet across interfaces; scoped ones do not.
    if (skb->dev && ipv6_frag_daddr_scoped(h->daddr.s6_addr))
        lk.key.iif = (u32)skb->dev->ifindex;

    fqdir *dir = ip6_frag_dir(net);
    inet_frag_queue *q = nullptr;
    if (dir) {
        const bool bh_off = in_softirq();
        if (bh_off)
            lookup_in_progress = &lk;
        q = inet_frag_find<ip6_frag_params, ip6_frag_find_miss>(dir, &lk.key);
        if (bh_off)
            lookup_in_progress = nullptr;
    }
    if (!q) {
        ip6_stats_inc(net, route_idev(skb), IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -1;
    }
    ip6_reasm_queue *fq = frag_queue(q);
    u32 prob_offset = 0;
    spin_lock(&q->lock);
    if (skb->dev)
        fq->iif = skb->dev->ifindex;
    const int ret = ip6_frag_queue(net, fq, skb, IP6CB(skb)->nhoff, &prob_offset);
    spin_unlock(&q->lock);
    inet_frag_put(q);
    if (prob_offset)
        header_error(skb, ICMPV6_HDR_FIELD, (int)prob_offset);
    return ret;
}

void ip6_reasm_expire(wheel_timer *t)
{
    inet_frag_queue *q = container_of(t, inet_frag_queue, timer);
    ip6_reasm_queue *fq = frag_queue(q);
    net_namespace *net = q->dir->net;
    skbuff *head = nullptr;

    rcu_read_lock();
    if (READ_ONCE(q->dir->dead))
        goto out_rcu_unlock;
    spin_lock(&q->lock);
    if (q->flags & INET_FRAG_COMPLETE)
        goto out;
    ip6_frag_kill(q);
    {
        net_device *dev = dev_get_by_index_rcu(net, fq->iif);
        if (!dev)
            goto out;
        inet6_dev *idev = __in6_dev_get(dev);
        ip6_stats_inc(net, idev, IPSTATS_MIB_REASMFAILS);
        ip6_stats_inc(net, idev, IPSTATS_MIB_REASMTIMEOUT);
        // Without the first fragment there is nothing to quote.
        if (!(q->flags & INET_FRAG_FIRST_IN))
            goto out;
        head = inet_frag_pull_head(q);
        if (!head)
            goto out;
        head->sk = nullptr;
        head->dev = dev;
    }
    spin_unlock(&q->lock);
    icmp6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0, nullptr, IP6CB(head));
    goto out_rcu_unlock;
out:
    spin_unlock(&q->lock);
out_rcu_unlock:
    rcu_read_unlock();
    if (head)
        kfree_skb(head);
    inet_frag_put(q);
}

namespace {

const sysctl_entry ip6_frags_ns_ctl_table[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {},
};
constexpr size_t NS_ENTRIES = sizeof(ip6_frags_ns_ctl_table) / sizeof(ip6_frags_ns_ctl_table[0]);
constinit sysctl_entry ip6_frags_init_table[NS_ENTRIES] = {};
constinit sysctl_entry ip6_frags_ctl_table[] = {
    {"ip6frag_secret_interval", &ip6frag_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {},
};
constinit sysctl_table_header *ip6_frags_ctl_header = nullptr;

int ip6_frags_ns_sysctl_register(net_namespace *net)
{
    ip6_frag_net *fn = frag_net(net);
    return frag_sysctl_register(net, fn->dir, ip6_frags_ns_ctl_table, sizeof(ip6_frags_ns_ctl_table),
                                ip6_frags_init_table, "net/ipv6", false, &fn->hdr, &fn->table);
}

int ip6_reasm_net_init(net_namespace *net)
{
    ip6_frag_net *fn = frag_net(net);
    int res = fqdir_init(&fn->dir, &ip6_frags, net);
    if (res < 0)
        return res;
    fn->dir->high_thresh = 4 * 1024 * 1024;
    fn->dir->low_thresh = 3 * 1024 * 1024;
    fn->dir->timeout = 60 * HZ;
    res = ip6_frags_ns_sysctl_register(net);
    if (res < 0) {
        fqdir_exit(fn->dir);
        fn->dir = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void ip6_reasm_net_pre_exit(net_namespace *net) { fqdir_pre_exit(frag_net(net)->dir); }

void ip6_reasm_net_exit(net_namespace *net)
{
    ip6_frag_net *fn = frag_net(net);
    frag_sysctl_unregister(&fn->hdr, &fn->table, ip6_frags_init_table);
    fqdir_exit(fn->dir);
    fn->dir = nullptr;
}

constexpr inet6_protocol frag_protocol = {
    .handler = ip6_reasm_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

} // namespace

constinit pernet_ops ip6_reasm_net_ops = {
    .init = ip6_reasm_net_init,
    .pre_exit = ip6_reasm_net_pre_exit,
    .exit = ip6_reasm_net_exit,
    .id = &ip6_frag_net_id,
    .size = sizeof(ip6_frag_net),
};

fqdir *ip6_frag_dir(const net_namespace *net)
{
    if (!ip6_frag_net_id)
        return nullptr;
    const ip6_frag_net *fn = frag_net(net);
    return fn ? fn->dir : nullptr;
}

int ip6_frag_subsys_init()
{
    ip6_frags.constructor = ip6_frag_queue_init;
    ip6_frags.destructor = nullptr;
    ip6_frags.qsize = sizeof(ip6_reasm_queue);
    ip6_frags.frag_expire = ip6_reasm_expire;
    ip6_frags.evicted = ip6_frag_evicted;
    ip6_frags.frags_cache_name = "ip6-frags";
    ip6_frags.rhash_params = ip6_frag_params;
    int ret = inet_frags_init(&ip6_frags);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    if (ret)
        goto err_protocol;
    ip6_frags_ctl_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
    if (!ip6_frags_ctl_header) {
        ret = -ENOMEM;
        goto err_sysctl;
    }
    ret = register_pernet_subsys(&ip6_reasm_net_ops);
    if (ret)
        goto err_pernet;
    return 0;

err_pernet:
    unregister_net_sysctl_table(ip6_frags_ctl_header);
    ip6_frags_ctl_header = nullptr;
err_sysctl:
    (void)inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
    inet_frags_fini(&ip6_frags);
    return ret;
}

void ip6_frag_subsys_exit()
{
    unregister_pernet_subsys(&ip6_reasm_net_ops);
    unregister_net_sysctl_table(ip6_frags_ctl_header);
    ip6_frags_ctl_header = nullptr;
    (void)inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    inet_frags_fini(&ip6_frags);
}
