// IPv4 reassembly: fragments are checked against what their datagram's
// queue already knows, queued in order, and glued into one packet with a
// rewritten header once every byte is in; a datagram that waits too long
// is reported to its sender when its first fragment came.
#include <net/ip_defrag.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/mm_util.h>
#include <morvu/net_utils.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

// Keeps each unfinished datagram in a queue, found through a hash table per namespace. ip_defrag
// finds or creates the queue and runs ip_frag_queue under its lock; the fragment that completes
// the data goes on to ip_frag_reasm and comes back as the whole packet with result 0. With any
// other result the buffer no longer belongs to the caller. Each queue's timer leads to
// ipv4_frag_expire, which takes the same lock and checks whether the queue was finished meanwhile.
// Queues are counted: whoever finds one, and its timer, must put it.
constinit inet_frags ip4_frags = {};

namespace {

// One per namespace, reached through the id that registering ip4_frags_ops assigns.
struct ipv4_frag_net {
    fqdir *dir;
    sysctl_table_header *hdr;
    sysctl_entry *table;
};
constinit unsigned int ipv4_frag_net_id = 0;
ipv4_frag_net *frag_net(const net_namespace *net)
{
    return static_cast<ipv4_frag_net *>(net_generic(net, ipv4_frag_net_id));
}

constexpr u8 ICMP_EXC_FRAGTIME = 1;

// Valid because ip4_frags.qsize makes the generic code allocate a whole ipv4_frag_queue around
// each inet_frag_queue.
ipv4_frag_queue *frag_queue(inet_frag_queue *q) { return container_of(q, ipv4_frag_queue, q); }

// The receive's key while its lookup runs with bottom halves off (no other
// lookup can start on this processor meanwhile); others pass plain keys.
constinit frag_lookup_key<ipv4_frag_key> *lookup_in_progress = nullptr;

u32 ipv4_frag_key_hash(const void *data, u32, u32 seed) { return frag_key_hash(data, seed, lookup_in_progress); }
u32 ipv4_frag_obj_hash(const void *data, u32, u32 seed)
{
    // Must give the same value as ipv4_frag_key_hash for an equal key, or a lookup would search
    // the wrong bucket.
    const inet_frag_queue *q = static_cast<const inet_frag_queue *>(data);
    return frag_queue_hash(container_of(q, ipv4_frag_queue, q), &q->key.v4, seed);
}
int ipv4_frag_key_compare(rhashtable_compare_arg *arg, const void *ptr)
{
    // The table takes zero as a match.
    return frag_key_differs(&static_cast<const inet_frag_queue *>(ptr)->key.v4, arg->key);
}

// The table's configuration: the receive's lookup takes it as a constant.
constexpr rhashtable_params ipv4_frag_params = {
    .nelem_hint = 0,
    .key_len = sizeof(ipv4_frag_key),
    .key_offset = offsetof(inet_frag_queue, key),
    .head_offset = offsetof(inet_frag_queue, node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = ipv4_frag_key_hash,
    .obj_hashfn = ipv4_frag_obj_hash,
    .obj_cmpfn = ipv4_frag_key_compare,
};

// inet_frag_kill with the table's configuration as a constant: the queue's
// hash a direct call.
noinline void ipv4_frag_kill(inet_frag_queue *q)
{
    inet_frag_kill_by(q, [](rhashtable *t, rhash_link *n) __attribute__((always_inline)) {
        (void)rhashtable_remove_plain(t, n, ipv4_frag_params);
    });
}

// In line at the receive's miss; the directory's constructor is its copy.
[[gnu::always_inline]] inline void ipv4_frag_queue_init_inline(inet_frag_queue *q, const void *a)
{
    ipv4_frag_queue *qp = frag_queue(q);
    const ipv4_frag_key *key = static_cast<const ipv4_frag_key *>(a);
    q->key.v4 = *key;
    qp->ecn = 0;
    frag_queue_take_hash(qp, lookup_in_progress, a);
    qp->peer = nullptr;
    // With max_dist at 0 no peer is looked up, and ip_frag_too_far then answers false. A peer
    // taken here is held until ipv4_frag_queue_free puts it.
    if (q->dir->max_dist) {
        if (inet_peer_base *base = inet_peer_base_of(q->dir->net))
            qp->peer = inet_getpeer_v4(base, key->saddr, key->vif, 1);
    }
}

void ipv4_frag_queue_init(inet_frag_queue *q, const void *a) { ipv4_frag_queue_init_inline(q, a); }

// inet_frag_find_miss with the table's configuration as a constant (the
// queue's hash a direct call) and the family's constructor in line.
noinline inet_frag_queue *ipv4_frag_find_miss(fqdir *d, const void *key, long high)
{
    return inet_frag_find_miss_by(
        d, key, high,
        [](rhashtable *t, inet_frag_queue *q) __attribute__((always_inline)) {
            return __rhashtable_insert_fast(t, &q->key, &q->node, ipv4_frag_params);
        },
        [](inet_frag_queue *q, const void *k) __attribute__((always_inline)) { ipv4_frag_queue_init_inline(q, k); });
}

void ipv4_frag_queue_free(inet_frag_queue *q)
{
    ipv4_frag_queue *qp = frag_queue(q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

void ipv4_frag_evicted(inet_frag_queue *q) { IP_INC_STATS(q->dir->net, IPSTATS_MIB_REASMFAILS); }

// Only end hosts report a lost datagram: connection tracking and packet
// fan-out do not unless the datagram was for this host.
bool frag_expire_skip_icmp(u32 user)
{
    return user == IP_DEFRAG_USER_AF_PACKET ||
           (user >= IP_DEFRAG_USER_CONNTRACK_MIN && user <= IP_DEFRAG_USER_CONNTRACK_MAX) ||
           (user >= IP_DEFRAG_USER_BRIDGE_MIN && user <= IP_DEFRAG_USER_BRIDGE_MAX);
}

// The timer owns a reference to the queue, so every path ends in inet_frag_put, the early exits
// included.
void ipv4_frag_expire(wheel_timer *t)
{
    inet_frag_queue *q = container_of(t, inet_frag_queue, timer);
    ipv4_frag_queue *qp = frag_queue(q);
    net_namespace *net = q->dir->net;
    skbuff *head = nullptr;

    rcu_read_lock();
    if (READ_ONCE(q->dir->dead))
        goto out_rcu_unlock;
    spin_lock(&q->lock);
    // The queue may have been finished between the timer firing and the lock being taken; then
    // there is nothing to count or report.
    if (q->flags & INET_FRAG_COMPLETE)
        goto out;
    ipv4_frag_kill(q);
    IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
    IP_INC_STATS(net, IPSTATS_MIB_REASMTIMEOUT);
    // Without the first fragment there is nothing to quote.
    if (!(q->flags & INET_FRAG_FIRST_IN))
        goto out;
    head = inet_frag_pull_head(q);
    if (!head)
        goto out;
    head->sk = nullptr;
    // The device is looked up again by index: the buffer's own pointer was overwritten by the tree
    // link, and the device may have gone while the fragments waited.
    head->dev = dev_get_by_index_rcu(net, qp->iif);
    if (!head->dev)
        goto out;
    {
        const iphdr *iph = ip_hdr(head);
        // The fragment gave up its route when it was queued, and the ICMP error needs one. The
        // route is borrowed, which the surrounding RCU section allows.
        if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev))
            goto out;
    }
    if (frag_expire_skip_icmp(q->key.v4.user) && skb_rtable(head)->rt_type != RTN_LOCAL)
        goto out;
    // The head was pulled out of the queue and belongs to this function, so the error is sent
    // without holding the queue's lock.
    spin_unlock(&q->lock);
    __icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0, &IPCB(head)->opt);
    goto out_rcu_unlock;
out:
    spin_unlock(&q->lock);
out_rcu_unlock:
    rcu_read_unlock();
    if (head)
        kfree_skb(head);
    inet_frag_put(q);
}

// More fragments from the source went by than a live datagram allows: its
// identifier may have been reused.
bool ip_frag_too_far(ipv4_frag_queue *qp)
{
    inet_peer *peer = qp->peer;
    const unsigned int max = (unsigned int)qp->q.dir->max_dist;
    if (!peer || !max)
        return false;
    const unsigned int start = qp->rid;
    // The peer's counter moves on for every fragment checked against it. If this queue last saw
    // 100 and 70 others passed, this one reads 171, and 71 is over a limit of 64. The unsigned
    // difference stays right when the counter wraps.
    const unsigned int end = (unsigned int)atomic_inc_return(&peer->rid);
    qp->rid = end;
    // An empty queue has no earlier fragment to measure from, so it only records the counter.
    const bool rc = qp->q.fragments_tail && (end - start) > max;
    if (rc)
        IP_INC_STATS(qp->q.dir->net, IPSTATS_MIB_REASMFAILS);
    return rc;
}

// Empties the queue but leaves it in the table under the same key, so that the fragment at hand
// starts a new datagram with a full timeout.
int ip_frag_reinit(ipv4_frag_queue *qp)
{
    // mod_timer returns 0 when the timer was not pending, yet has armed it all the same; the newly
    // armed timer needs a reference of its own.
    if (!mod_timer(&qp->q.timer, jiffies + (u32)qp->q.dir->timeout)) {
        // Expiring already: the handler still drops the timer's reference.
        refcount_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }
    const unsigned int sum = inet_frag_rbtree_purge(&qp->q.rb_fragments);
    sub_frag_mem_limit(qp->q.dir, sum);
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.rb_fragments = RB_ROOT;
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

// Turns skb, the fragment that arrived last, into the whole packet, so the caller's pointer stays
// good wherever in the datagram that fragment belongs. prev_tail is the queue's tail from before
// skb was inserted.
int ip_frag_reasm(ipv4_frag_queue *qp, skbuff *skb, skbuff *prev_tail, net_device *dev)
{
    net_namespace *net = qp->q.dir->net;
    int err;
    // Out of the table first, so that a later fragment with the same key starts a queue of its
    // own.
    ipv4_frag_kill(&qp->q);
    // The index has one bit for each ECN value seen: fragments with the values 2 and 3 give 4 | 8
    // = 12. An entry of 0xff refuses the mix; any other entry is or'd into the TOS below.
    const u8 ecn = ip_frag_ecn_table[qp->ecn];
    if (ecn == 0xff) {
        err = -EINVAL;
        goto out_fail;
    }
    {
        void *reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
        if (!reasm_data) {
            err = -ENOMEM;
            goto out_fail;
        }
        // tot_len has 16 bits: with a 20-byte header, 65515 bytes of data just fit and one more is
        // refused.
        const unsigned int len = ip_hdrlen(skb) + (unsigned int)qp->q.len;
        if (len > 65535) {
            if (net_ratelimit())
                pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
            err = -E2BIG;
            goto out_fail;
        }
        inet_frag_reasm_finish(&qp->q, skb, reasm_data, qp->q.key.v4.user == IP_DEFRAG_USER_LOCAL);
        skb->dev = dev;
        // Output fragmentation caps its MTU at this size, and forwarding compares it with the next
        // hop's MTU when DF is set.
        IPCB(skb)->frag_max_size = qp->max_df_size > qp->q.max_size ? qp->max_df_size : qp->q.max_size;
        iphdr *iph = ip_hdr(skb);
        iph->tot_len = cpu_to_be16((u16)len);
        iph->tos |= ecn;
        // The biggest fragment had DF: forwarding cuts to the sizes received.
        if (qp->max_df_size == qp->q.max_size) {
            IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
            iph->frag_off = cpu_to_be16(IP_DF);
        } else {
            iph->frag_off = 0;
        }
        ip_send_check(iph);
    }
    ip_stats_add1(ipv4_net(net), IPSTATS_MIB_REASMOKS, 1);
    // The fragments now hang off skb; a queue still pointing to them would free them a second time
    // on release.
    qp->q.rb_fragments = RB_ROOT;
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    return 0;
out_fail:
    IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
    return err;
}

// Runs under the queue's lock. Returns 0 when skb has become the whole datagram and -EINPROGRESS
// when it was kept to wait; on errors the caller must not touch skb again.
int ip_frag_queue(ipv4_frag_queue *qp, skbuff *skb)
{
    net_namespace *net = qp->q.dir->net;
    int err = -ENOENT;
    if (qp->q.flags & INET_FRAG_COMPLETE)
        goto err;
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
        err = ip_frag_reinit(qp);
        if (err) {
            ipv4_frag_kill(&qp->q);
            goto err;
        }
    }
    {
        const iphdr *iph = ip_hdr(skb);
        const u8 ecn = (u8)(1u << (iph->tos & INET_ECN_MASK_BITS));
        const u16 fw = be16_to_cpu(iph->frag_off);
        const int offset = (fw & IP_OFFSET) << 3;
        const unsigned int ihl = ip_hdrlen(skb);
        // End of this fragment's data within the datagram: an offset field of 185 and 540 bytes
        // from the IP header on, 20 of them header, give 1480 + 540 - 20 = 2000.
        int end = offset + (int)skb->len - skb_network_offset(skb) - (int)ihl;
        const bool df = fw & IP_DF;
        err = -EINVAL;
        if (!(fw & IP_MF)) {
            // The last fragment fixes the length, once.
            if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
                goto discard;
            qp->q.flags |= INET_FRAG_LAST_IN;
            qp->q.len = end;
        } else {
            // Only the last fragment may end off an 8-byte boundary, so an end of 1477 is cut to
            // 1472. A checksum state that covers the cut bytes no longer holds.
            if (end & 7) {
                end &= ~7;
                if (skb->ip_summed != ip_summed_unnecessary)
                    skb->ip_summed = ip_summed_none;
            }
            if (end > qp->q.len) {
                // Data beyond the end that the last fragment fixed contradicts it, so the whole
                // datagram is given up.
                if (qp->q.flags & INET_FRAG_LAST_IN)
                    goto discard;
                qp->q.len = end;
            }
        }
        if (end == offset)
            goto discard;
        err = -ENOMEM;
        // Moves the data start past the IP header, so from here skb->len counts payload. The pull
        // may move the header to new memory; iph is not used after it.
        if (!pskb_pull(skb, (unsigned int)skb_network_offset(skb) + ihl))
            goto discard;
        err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
        if (err)
            goto discard;

        // The tree link shares the device's slot.
        net_device *dev = skb->dev;
        // Read before the insert, which can change the tail.
        skbuff *prev_tail = qp->q.fragments_tail;
        const int r = inet_frag_queue_insert(&qp->q, skb, offset, end);
        // An exact duplicate costs only this copy and the queue goes on waiting. An overlap,
        // below, throws away the whole datagram.
        if (r == IPFRAG_DUP) {
            kfree_skb(skb);
            return -EINVAL;
        }
        if (r) {
            IP_INC_STATS(net, IPSTATS_MIB_REASM_OVERLAPS);
            err = -EINVAL;
            goto discard;
        }
        if (dev)
            qp->iif = dev->ifindex;
        qp->q.stamp = skb->tstamp;
        qp->q.meat += (int)skb->len;
        qp->ecn |= ecn;
        add_frag_mem_limit(qp->q.dir, skb->charged_size);
        if (offset == 0)
            qp->q.flags |= INET_FRAG_FIRST_IN;
        // The size as received, header included: 1480 bytes of payload behind a 20-byte header
        // count as 1500.
        const unsigned int fragsize = skb->len + ihl;
        if (fragsize > qp->q.max_size)
            qp->q.max_size = (u16)fragsize;
        if (df && fragsize > qp->max_df_size)
            qp->max_df_size = (u16)fragsize;

        // Overlaps are refused, so the byte count equals the length only when there is no gap:
        // 1480 + 1480 + 1040 = 4000.
        if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
            // The route is set aside while the buffers are rearranged and then put back, so the
            // whole packet has the route of the fragment that completed it.
            const unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip_frag_reasm(qp, skb, prev_tail, dev);
            skb->dst_ref = orefdst;
            if (err)
                ipv4_frag_kill(&qp->q);
            return err;
        }
        // A borrowed route is valid only during this receive, and the fragment may wait far
        // longer.
        skb_dst_drop(skb);
        return -EINPROGRESS;
    }

discard:
    ipv4_frag_kill(&qp->q);
    IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
err:
    kfree_skb(skb);
    return err;
}

int ip4_frags_secret_interval = 10 * 60 * HZ;

// The data pointers are null in this template because the values belong to each namespace's
// directory, which is passed along when the table is registered.
const sysctl_entry ip4_frags_ns_ctl_table[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
    {},
};
constinit sysctl_entry ip4_frags_ctl_table[] = {
    {"ipfrag_secret_interval", &ip4_frags_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {},
};
constinit sysctl_entry ip4_frags_init_table[sizeof(ip4_frags_ns_ctl_table) / sizeof(ip4_frags_ns_ctl_table[0])] = {};

int ip4_frags_ns_ctl_register(net_namespace *net)
{
    ipv4_frag_net *fn = frag_net(net);
    return frag_sysctl_register(net, fn->dir, ip4_frags_ns_ctl_table, sizeof(ip4_frags_ns_ctl_table),
                                ip4_frags_init_table, "net/ipv4", true, &fn->hdr, &fn->table);
}

int ipv4_frags_init_net(net_namespace *net)
{
    ipv4_frag_net *fn = frag_net(net);
    int res = fqdir_init(&fn->dir, &ip4_frags, net);
    if (res < 0)
        return res;
    // Defaults of 4 MiB, 3 MiB, 30 seconds and 64 fragments are set before the sysctl files
    // appear, so they cannot overwrite a value written there.
    fn->dir->high_thresh = 4 * 1024 * 1024;
    fn->dir->low_thresh = 3 * 1024 * 1024;
    fn->dir->timeout = 30 * HZ;
    fn->dir->max_dist = 64;
    res = ip4_frags_ns_ctl_register(net);
    if (res < 0)
        fqdir_exit(fn->dir);
    return res;
}

void ipv4_frags_pre_exit_net(net_namespace *net) { fqdir_pre_exit(frag_net(net)->dir); }

void ipv4_frags_exit_net(net_namespace *net)
{
    ipv4_frag_net *fn = frag_net(net);
    // The files go before the directory whose settings they expose.
    frag_sysctl_unregister(&fn->hdr, &fn->table, ip4_frags_init_table);
    fqdir_exit(fn->dir);
    fn->dir = nullptr;
}

} // namespace

constinit pernet_ops ip4_frags_ops = {
    .init = ipv4_frags_init_net,
    .pre_exit = ipv4_frags_pre_exit_net,
    .exit = ipv4_frags_exit_net,
    .id = &ipv4_frag_net_id,
    .size = sizeof(ipv4_frag_net),
};

fqdir *ipv4_frag_dir(const net_namespace *net)
{
    // Before the start-up registered them there are no directories.
    if (!ipv4_frag_net_id)
        return nullptr;
    const ipv4_frag_net *fn = frag_net(net);
    return fn ? fn->dir : nullptr;
}

// Takes over skb. The caller must be in an RCU read section, as the lookup of the master device
// needs one.
int ip_defrag(net_namespace *net, skbuff *skb, u32 user)
{
    net_device *dev = skb->dev ? skb->dev : skb_dst(skb)->dev;
    // Part of the key, so equal addresses and identifiers under different layer-3 masters do not
    // mix.
    const int vif = l3mdev_master_ifindex_rcu(dev);
    // Every fragment's count in line: the same masked add as the call's.
    ip_stats_add1(ipv4_net(net), IPSTATS_MIB_REASMREQDS, 1);
    skb_orphan(skb);

    const iphdr *iph = ip_hdr(skb);
    // The key cleared whole (its hash covers the padding), the rest of the
    // record only where it is read before it is written.
    frag_lookup_key<ipv4_frag_key> lk;
    lk.key = {};
    lk.hashed = false;
    ipv4_frag_key &key = lk.key;
    key.saddr = iph->saddr;
    key.daddr = iph->daddr;
    key.user = user;
    key.vif = vif;
    key.id = iph->id;
    key.protocol = iph->protocol;
    fqdir *dir = ipv4_frag_dir(net);
    inet_frag_queue *q = nullptr;
    if (dir) {
        const bool bh_off = in_softirq();
        // The record is on this stack frame, so the pointer to it must be cleared before the
        // function returns.
        if (bh_off)
            lookup_in_progress = &lk;
        q = inet_frag_find<ipv4_frag_params, ipv4_frag_find_miss>(dir, &key);
        if (bh_off)
            lookup_in_progress = nullptr;
    }
    if (!q) {
        IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    // Unlock comes before the put, since the put may free the queue together with its lock.
    spin_lock(&q->lock);
    const int ret = ip_frag_queue(frag_queue(q), skb);
    spin_unlock(&q->lock);
    inet_frag_put(q);
    return ret;
}

// Returns skb untouched if it is not a well-formed IPv4 fragment, the whole packet once it is
// complete, and null when the buffer was queued or freed.
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user)
{
    if (skb->protocol != cpu_to_be16(0x0800))
        return skb;
    const int netoff = skb_network_offset(skb);
    iphdr iph;
    if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
        return skb;
    if (ip_hdr_ihl(&iph) < 5 || (iph.version_ihl >> 4) != 4)
        return skb;
    const unsigned int len = be16_to_cpu(iph.tot_len);
    if (skb->len < (unsigned int)netoff + len || len < ip_hdr_ihl(&iph) * 4)
        return skb;
    if (!ip_is_fragment(&iph))
        return skb;
    // Reassembly rewrites the control block and links of the buffer, so a shared one is replaced
    // by a clone. The caller's reference is dropped even if cloning fails.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    // Trimming to tot_len matters because ip_frag_queue works out the fragment's end from
    // skb->len; trailing padding would count as data.
    if (!skb_may_pull(skb, (unsigned int)netoff + ip_hdr_ihl(&iph) * 4) ||
        pskb_trim_rcsum(skb, (unsigned int)netoff + len)) {
        kfree_skb(skb);
        return nullptr;
    }
    // ip_frag_queue reads the flags here, and whatever another layer left in the block would be
    // taken for them.
    memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));
    if (ip_defrag(net, skb, user))
        return nullptr;
    // A hash worked out for a single fragment need not match the flow of the whole packet.
    skb->hash = 0;
    skb->hash_l4 = 0;
    skb->hash_sw = 0;
    return skb;
}

// ip4_frags has to be filled in and initialised before the last step, because registering runs
// ipv4_frags_init_net for namespaces that already exist.
int ipv4_frag_subsys_init()
{
    ip4_frags.constructor = ipv4_frag_queue_init;
    ip4_frags.destructor = ipv4_frag_queue_free;
    ip4_frags.qsize = sizeof(ipv4_frag_queue);
    ip4_frags.frag_expire = ipv4_frag_expire;
    ip4_frags.evicted = ipv4_frag_evicted;
    ip4_frags.frags_cache_name = "ip4-frags";
    ip4_frags.rhash_params = ipv4_frag_params;
    if (inet_frags_init(&ip4_frags))
        panic("IP: failed to allocate ip4_frags cache\n");
    if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
        pr_err("IPv4: could not register ipfrag_secret_interval\n");
    return register_pernet_subsys(&ip4_frags_ops);
}
