// Receiving UDP and UDP-Lite over IPv4: length and checksum checks,
// unicast and multicast delivery, the two-queue receive arrangement with
// batched memory return, the reader, and ICMP errors about sent datagrams.
#include <net/xfrm_check.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <net/sock_filter.h>
#include <morvu/cgroup_bpf.h>
#include <net/nf_conntrack.h>
#include <net/dev_path.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <uapi/in.h>
#include <net/l3mdev.h>
#include <net/scm.h>
#include <morvu/netdevice.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uio.h>

// Datagrams this short are verified on arrival; longer ones while copying.
static constexpr unsigned int UDP_EARLY_CSUM_LEN = 76;
// The top bit is the mark and the low 31 bits hold the size. A stateless packet charged 2304 bytes
// is stored as 0x80000900, and masking the bit off gives 2304 again.
static constexpr u32 UDP_SCRATCH_STATELESS = 0x80000000u;
static constexpr u32 SKB_GSO_UDP_TUNNEL_TYPES = 0x200u | 0x400u;

// The packet's truesize and stateless mark while it waits in a queue.
static u32 &udp_skb_scratch(skbuff *skb) { return skb->hdr_layer_word; }
static int udp_skb_truesize(skbuff *skb) { return (int)(udp_skb_scratch(skb) & ~UDP_SCRATCH_STATELESS); }

// Moves every buffer of from to the tail of to. Interrupts masked.
static void skb_queue_splice_tail_init(skb_queue *from, skb_queue *to)
{
    // An empty queue's links lead back to its own head, so going on would splice that head into
    // the other list as if it were a buffer.
    if (skb_queue_empty(from))
        return;
    skbuff *first = from->next, *last = from->prev;
    skbuff *tail = to->prev;
    // The queue head serves as a node of its own ring, which is why the last buffer's next points
    // at it and walkers stop there.
    skbuff *head = reinterpret_cast<skbuff *>(to);
    reinterpret_cast<skb_links *>(first)->prev = tail;
    reinterpret_cast<skb_links *>(tail)->next = first;
    reinterpret_cast<skb_links *>(last)->next = head;
    to->prev = last;
    to->qlen += from->qlen;
    skb_queue_head_init(from);
}

static bool udp_csum_ok(const skbuff *skb)
{
    return skb->ip_summed == ip_summed_unnecessary || skb->ip_summed == ip_summed_partial || skb->csum_valid;
}

// True means the sum is bad. A sum already vouched for costs nothing here, so callers may ask
// repeatedly along the receive path.
bool udp_lib_checksum_complete(skbuff *skb)
{
    if (udp_csum_ok(skb))
        return false;
    // With partial UDP-Lite coverage only the first cscov bytes are protected. Damage beyond them
    // must not fail the datagram.
    if (UDP_SKB_CB(skb)->partial_cov)
        return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov) != 0;
    return __skb_checksum_complete(skb) != 0;
}

static void udp_conntrack_release(skbuff *skb)
{
    // Values up to 7 carry no entry to put. The word is cleared either way, so a second release
    // does nothing.
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
}

// --- Checksum set-up ----------------------------------------------------------------

static int udplite_checksum_init(skbuff *skb, const udphdr *uh)
{
    const u16 cscov = be16_to_cpu(uh->len);
    // A checksum is mandatory for UDP-Lite.
    if (!uh->check)
        return 1;
    if (cscov == 0)
        return 0;
    if (cscov < sizeof(udphdr) || cscov > skb->len)
        return 1;
    if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        // A complete sum from the device spans the whole packet and says nothing about a shorter
        // covered part, so it is given up and the covered bytes are summed in software.
        if (skb->ip_summed == ip_summed_complete)
            skb->ip_summed = ip_summed_none;
        skb->csum_valid = 0;
    }
    return 0;
}

// Settles what is already known about the checksum and leaves the rest in skb->csum, seeded with
// the pseudo-header, for udp_lib_checksum_complete() or the copy to the reader to finish. Returns
// 1 only when the datagram is known to be bad.
static int udp4_csum_init(skbuff *skb, const udphdr *uh, int proto)
{
    const iphdr *iph = ip_hdr(skb);
    UDP_SKB_CB(skb)->partial_cov = 0;
    // Full coverage is the default; udplite_checksum_init() narrows it.
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    if (proto == IPPROTO_UDPLITE_PROTO) {
        if (udplite_checksum_init(skb, uh))
            return 1;
        if (UDP_SKB_CB(skb)->partial_cov) {
            skb->csum = csum_tcpudp_nofold(&iph->saddr, &iph->daddr, skb->len, (u8)proto, 0);
            return 0;
        }
    }
    if (!uh->check) {
        // IPv4 lets UDP go without a checksum.
        skb->csum_valid = 1;
        return 0;
    }
    const u32 pseudo = csum_tcpudp_nofold(&iph->saddr, &iph->daddr, skb->len, (u8)proto, 0);
    if (skb->ip_summed == ip_summed_unnecessary || skb->ip_summed == ip_summed_partial) {
        skb->csum_valid = 1;
        return 0;
    }
    if (skb->ip_summed == ip_summed_complete) {
        // The device summed the packet's bytes, so adding the pseudo-header must fold to zero when
        // the datagram is intact.
        if (!csum_fold(csum_add(skb->csum, pseudo))) {
            skb->csum_valid = 1;
            return 0;
        }
        // This sum was computed in software already, so computing it again could not change the
        // verdict.
        if (skb->csum_complete_sw)
            return 1;
        // A mismatch in a sum the device supplied is not final. The packet falls back to software
        // verification below.
        skb->ip_summed = ip_summed_none;
    }
    skb->csum = pseudo;
    skb->csum_valid = 0;
    // Longer datagrams leave with csum_valid clear. Their bytes are read once, while being copied
    // to the reader, instead of twice.
    if (skb->len <= UDP_EARLY_CSUM_LEN && __skb_checksum_complete(skb))
        return 1;
    return 0;
}

// The header leaves the data; a sum still open takes its bytes along.
static void udp_csum_pull_header(skbuff *skb)
{
    const u32 hsum = csum_partial(skb->data, (int)sizeof(udphdr), 0);
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_sub(skb->csum, hsum);
    else if (!udp_csum_ok(skb))
        skb->csum = csum_add(skb->csum, hsum);
    __skb_pull(skb, sizeof(udphdr));
    // Coverage is counted from skb->data, so it shrinks with the pull: 20 covered bytes become 12.
    UDP_SKB_CB(skb)->cscov = (u16)(UDP_SKB_CB(skb)->cscov - sizeof(udphdr));
}

// --- Memory accounting and queueing -------------------------------------------------

void udp_rmem_uncharge(sock *sk, int size, bool partial, bool rx_queue_lock_held)
{
    udp_socket *up = udp_sk(sk);
    if (partial) {
        up->forward_deficit += size;
        size = up->forward_deficit;
        // With sk_rcvbuf at 200000, returns wait until 50000 bytes have collected. An empty reader
        // queue ends the wait at once, since no later read may come to flush the rest.
        if (size < (READ_ONCE(sk->sk_rcvbuf) >> 2) && !skb_queue_empty(&up->reader_queue))
            return;
    } else {
        size += up->forward_deficit;
    }
    up->forward_deficit = 0;
    unsigned long flags = 0;
    if (!rx_queue_lock_held)
        flags = arch_local_irq_save();
    sk->sk_forward_alloc += size;
    // Only whole quanta go back to the shared pool. Subtracting one in the partial case keeps a
    // full quantum at hand: with a quantum of 4096 and 8192 bytes forward, partial returns 4096
    // and keeps 4096, while a full uncharge returns all 8192.
    const int amt = (sk->sk_forward_alloc - (partial ? 1 : 0)) & ~(SK_MEM_QUANTUM - 1);
    sk->sk_forward_alloc -= amt;
    if (amt)
        __sk_mem_reduce_allocated(sk, amt >> SK_MEM_QUANTUM_SHIFT);
    atomic_sub(size, &sk->sk_rmem_alloc);
    // What the reader has not taken yet joins its queue.
    skb_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
    if (!rx_queue_lock_held)
        arch_local_irq_restore(flags);
}

void udp_skb_destructor(sock *sk, skbuff *skb) { udp_rmem_uncharge(sk, udp_skb_truesize(skb), true, false); }

static void udp_skb_destructor_locked(sock *sk, skbuff *skb)
{
    udp_rmem_uncharge(sk, udp_skb_truesize(skb), true, true);
}

// Charges the packet to the socket, queues it and wakes the reader. Returns 0 once the queue owns
// it. On -ENOMEM (receive buffer full) or -ENOBUFS (no protocol memory) the caller still owns the
// buffer, but sk_drops has already been raised here.
int __udp_enqueue_schedule_skb(sock *sk, skbuff *skb)
{
    int rmem = atomic_read(&sk->sk_rmem_alloc);
    const int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    if (rmem > rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    if (rmem > (rcvbuf >> 1))
        skb_shrink_to_linear(skb);

    // Read after the shrink above, so the charge matches the buffer as it will sit in the queue.
    const int size = (int)skb->charged_size;
    // The size is saved with the packet because the uncharge must give back exactly what was
    // charged, whatever happens to the buffer in between.
    u32 scratch = (u32)size & ~UDP_SCRATCH_STATELESS;
    if (!skb->ext || !skb->ext_active) {
        scratch |= UDP_SCRATCH_STATELESS;
    } else if (!(skb->ext_active & (1u << skb_ext_sec_path))) {
        // Extensions without a security path are dropped now, so they do not occupy memory while
        // the packet waits.
        skb_ext_reset(skb);
        scratch |= UDP_SCRATCH_STATELESS;
    }
    udp_skb_scratch(skb) = scratch;

    rmem = atomic_add_return(size, &sk->sk_rmem_alloc);
    // One packet always fits an empty queue.
    if ((unsigned int)rmem > (unsigned int)size + (unsigned int)rcvbuf) {
        atomic_sub(size, &sk->sk_rmem_alloc);
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    {
        // sk_forward_alloc and the receive queue are also changed by udp_rmem_uncharge() and the
        // readers, so the reservation and the queueing happen with interrupts masked.
        irq_save_guard irq;
        // Memory is reserved in whole quanta. With 1000 bytes forward, a 2304-byte packet and a
        // quantum of 4096, one quantum is added and 2792 bytes stay forward for the next packets.
        if (size >= sk->sk_forward_alloc) {
            const int amt = sk_mem_pages(size);
            if (!__sk_mem_raise_allocated(sk, size, amt, SK_MEM_RECV)) {
                atomic_sub(size, &sk->sk_rmem_alloc);
                atomic_inc(&sk->sk_drops);
                return -ENOBUFS;
            }
            sk->sk_forward_alloc += amt << SK_MEM_QUANTUM_SHIFT;
        }
        sk->sk_forward_alloc -= size;
        if (sock_flag(sk, SOCK_RXQ_OVFL))
            *sock_skb_drops(skb) = (u32)atomic_read(&sk->sk_drops);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

// Tells whether a coalesced packet must be split before this socket sees it: the socket did not
// opt in to that kind, or it has an encapsulation handler and the packet is not of a tunnel type.
static bool udp_unexpected_gso(const sock *sk, const skbuff *skb)
{
    if (!skb_is_gso(skb))
        return false;
    const udp_socket *up = udp_sk(sk);
    const u32 type = skb_sinfo(skb)->gso_type;
    if ((type & SKB_GSO_UDP_L4) && !up->accept_udp_l4)
        return true;
    if ((type & SKB_GSO_FRAGLIST) && !up->accept_udp_fraglist)
        return true;
    if (atomic_read(&udp_encap_needed_key) && up->encap_rcv && !(type & SKB_GSO_UDP_TUNNEL_TYPES))
        return true;
    return false;
}

// Takes one datagram, with skb->data at the UDP header, through policy, encapsulation, coverage
// and filter to the queue. A result of 0 or -1 means the buffer is gone. A positive result is a
// protocol number: the buffer still belongs to the caller, who must resubmit or free it.
static int udp_queue_one(sock *sk, skbuff *skb)
{
    udp_socket *up = udp_sk(sk);
    net_namespace *net = sock_net(sk);
    const bool is_lite = udp_is_lite(sk);

    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    // Released before queueing, so a datagram waiting for a slow reader does not pin its
    // connection tracking entry.
    udp_conntrack_release(skb);

    if (atomic_read(&udp_encap_needed_key) && up->encap_type) {
        int (*encap_rcv)(sock *, skbuff *) = READ_ONCE(up->encap_rcv);
        if (encap_rcv) {
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            const int ret = encap_rcv(sk, skb);
            // Zero means the handler took the packet, and a negative value asks for resubmission:
            // -4 is returned as protocol 4. A positive value falls through, and the packet is
            // treated as an ordinary datagram.
            if (ret <= 0) {
                udp_count(net, UDP_MIB_INDATAGRAMS, is_lite);
                return -ret;
            }
        }
    }

    if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        // Applies only to partly covered packets. A pcrlen of 0 accepts full coverage only, and a
        // pcrlen of 20 refuses coverage of 12. This runs before the header pull, so both numbers
        // include the 8 header bytes.
        if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
            goto drop;
    }

    // The cgroup's ingress programs run there too, with or without a socket filter.
    if (READ_ONCE(sk->sk_filter) || cgroup_bpf_enabled()) {
        // Filters read the packet's contents, so the sum has to be settled first, even for long
        // datagrams.
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        // The filter may shorten the packet, but not below the UDP header that is pulled next.
        if (sk_filter_trim_cap(sk, skb, sizeof(udphdr)))
            goto drop;
    }

    udp_csum_pull_header(skb);
    ip_receive_pktinfo_prepare(sk, skb);

    // A connected socket has one peer, so its NAPI id follows each packet. Other sockets keep the
    // first id they saw, as their senders may arrive on different queues.
    if (sk->sk_state == 1) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    } else if (!READ_ONCE(sk->sk_napi_id)) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    }

    {
        const int rc = __udp_enqueue_schedule_skb(sk, skb);
        if (rc < 0) {
            // sk_drops was raised by the enqueue, so this path does not go through the drop label,
            // which would count the same datagram twice. Memory pressure (-ENOBUFS) counts as an
            // input error but not as a full receive buffer.
            if (rc == -ENOMEM)
                udp_count(net, UDP_MIB_RCVBUFERRORS, is_lite);
            udp_count(net, UDP_MIB_INERRORS, is_lite);
            kfree_skb(skb);
            return -1;
        }
    }
    return 0;

csum_error:
    udp_count(net, UDP_MIB_CSUMERRORS, is_lite);
drop:
    udp_count(net, UDP_MIB_INERRORS, is_lite);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

static int udp_queue_datagram(sock *sk, skbuff *skb)
{
    if (!udp_unexpected_gso(sk, skb))
        return udp_queue_one(sk, skb);

    // A coalesced packet the socket cannot take is cut back into datagrams.
    u64 features = NETIF_F_SG;
    if (!inet_sk(sk)->convert_csum)
        features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (skb->pkttype == PACKET_LOOPBACK)
        skb->ip_summed = ip_summed_partial;
    // Read before segmentation, because a failure loses every datagram in the packet: one that
    // carries 45 raises the counters by 45.
    const int segs_count = skb_sinfo(skb)->gso_segs ? skb_sinfo(skb)->gso_segs : 1;
    skbuff *segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        atomic_add(segs_count, &sk->sk_drops);
        for (int i = 0; i < segs_count; i++)
            udp_count(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
        kfree_skb(skb);
        return 0;
    }
    consume_skb(skb);
    net_namespace *net = sock_net(sk);
    while (segs) {
        skbuff *next = segs->next;
        // Each segment goes into a queue of its own and must not drag the rest of the list along.
        // The next pointer is saved first, since queueing reuses or frees the buffer.
        segs->next = nullptr;
        // udp_queue_one() expects the data to start at the UDP header.
        __skb_pull(segs, (unsigned int)skb_transport_offset(segs));
        const int ret = udp_queue_one(sk, segs);
        // Segments are resubmitted one by one here, as a single return value could not speak for
        // all of them. A split packet therefore returns 0.
        if (ret > 0)
            ip_protocol_deliver(net, segs, ret);
        segs = next;
    }
    return 0;
}

// The reference on the new route is taken before it is published, and the atomic exchange ensures
// that each replaced route is released once. If the hold fails, the cached route stays as it was.
static void udp_sk_rx_dst_set(sock *sk, dst *d)
{
    if (!d || !dst_hold_safe(d))
        return;
    dst *old = __atomic_exchange_n(&sk->sk_rx_dst, d, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(old);
}

static int udp_unicast_rcv_skb(sock *sk, skbuff *skb, const udphdr *uh)
{
    // A verified sum becomes a complete one for sockets that asked for it.
    if (inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk) && skb->ip_summed == ip_summed_none &&
        skb->csum_valid) {
        skb->csum = csum_unfold((u16)~csum_fold(skb->csum));
        skb->ip_summed = ip_summed_complete;
    }
    const int ret = udp_queue_datagram(sk, skb);
    // Towards the IP layer a resubmission is a negative protocol number, so the sign is turned: 4
    // becomes -4.
    return ret > 0 ? -ret : 0;
}

// Delivers to every matching socket and always consumes skb. The first match is set aside and
// receives the original at the end, the others receive clones, so three matching sockets cost two
// clones.
static int udp4_multicast_deliver(net_namespace *net, skbuff *skb, const udphdr *uh, __be32 saddr, __be32 daddr,
                                  struct udp_table *table, int proto)
{
    const unsigned short hnum = be16_to_cpu(uh->dest);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    int sdif = 0;
    if (skb->dev && netif_is_l3_slave(skb->dev))
        sdif = IPCB(skb)->iif;
    udp_hash_slot *hslot = udp_hashslot(table, net, hnum);
    // In a crowded port slot it is cheaper to walk the chains hashed by address and port: first
    // the one for daddr, then the one for sockets bound to no particular address.
    bool use_hash2 = hslot->count > 10;
    u32 hash2 = 0, hash2_any = 0;
    bool by_addr = true;
    if (use_hash2) {
        hash2_any = udp_secondary_hash(net, 0, hnum) & table->mask;
        hash2 = udp_secondary_hash(net, daddr, hnum) & table->mask;
    }
    sock *first = nullptr;
    for (;;) {
        hlist_node *n = use_hash2 ? table->hash2[by_addr ? hash2 : hash2_any].head.first : hslot->head.first;
        for (; n; n = n->next) {
            sock *sk = use_hash2 ? hlist_entry(n, sock, sk_bind_node) : hlist_entry(n, sock, sk_node);
            if (!udp4_mcast_sock_match(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
                continue;
            if (!first) {
                first = sk;
                continue;
            }
            skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
            // Only this socket misses the datagram; the walk continues for the others.
            if (!nskb) {
                atomic_inc(&sk->sk_drops);
                udp_count(net, UDP_MIB_RCVBUFERRORS, proto == IPPROTO_UDPLITE_PROTO);
                udp_count(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE_PROTO);
                continue;
            }
            // Resubmission is not offered for multicast, so a buffer handed back is freed here.
            if (udp_queue_datagram(sk, nskb) > 0)
                kfree_skb(nskb);
        }
        // Then the wildcard chain, when it is another one.
        if (use_hash2 && by_addr && hash2 != hash2_any) {
            by_addr = false;
            continue;
        }
        break;
    }
    if (first) {
        if (udp_queue_datagram(first, skb) > 0)
            kfree_skb(skb);
    } else {
        kfree_skb(skb);
        udp_count(net, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE_PROTO);
    }
    return 0;
}

// Checks the header, settles the checksum and picks the delivery path. Returns 0 when the packet
// has been consumed, or a negative protocol number when the IP layer should process it again.
int udp4_receive(skbuff *skb, struct udp_table *table, int proto)
{
    const bool lite = proto == IPPROTO_UDPLITE_PROTO;
    net_namespace *net = dev_net(skb->dev);
    if (!skb_may_pull(skb, sizeof(udphdr)))
        goto drop;
    {
        const udphdr *uh = udp_hdr(skb);
        const unsigned int ulen = be16_to_cpu(uh->len);
        const __be32 saddr = ip_hdr(skb)->saddr;
        const __be32 daddr = ip_hdr(skb)->daddr;
        if (ulen > skb->len)
            goto drop;
        // UDP-Lite keeps its coverage in this field, so only plain UDP may be trimmed by it. With
        // 30 bytes present and a length of 20, the last 10 are padding and must be cut before the
        // checksum is looked at.
        if (!lite) {
            if (ulen < sizeof(udphdr) || pskb_trim_rcsum(skb, ulen))
                goto drop;
            // Trimming can move the header to new memory, so the old pointer must not be used
            // again.
            uh = udp_hdr(skb);
        }
        if (udp4_csum_init(skb, uh, proto))
            goto csum_error;

        // Early demux already found the socket and holds a reference on it. Clearing the two
        // fields takes that reference over from the buffer, and sock_put() below returns it.
        if (skb->sk && skb->destructor == sock_edemux) {
            sock *sk = skb->sk;
            skb->sk = nullptr;
            skb->destructor = nullptr;
            dst *d = skb_dst(skb);
            if (READ_ONCE(sk->sk_rx_dst) != d)
                udp_sk_rx_dst_set(sk, d);
            const int ret = udp_unicast_rcv_skb(sk, skb, uh);
            sock_put(sk);
            return ret;
        }

        const ipv4_route *rt = skb_rtable(skb);
        if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
            return udp4_multicast_deliver(net, skb, uh, saddr, daddr, table, proto);

        int dif = skb->dev->ifindex, sdif = 0;
        if (rt && rt->rt_iif)
            dif = rt->rt_iif;
        if (netif_is_l3_slave(skb->dev))
            sdif = IPCB(skb)->iif;
        sock *sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, dif, sdif, table, skb);
        if (sk)
            return udp_unicast_rcv_skb(sk, skb, uh);

        udp_conntrack_release(skb);
        // The ports themselves may be damaged, so the sum is verified before an ICMP error is
        // sent. For datagrams above 76 bytes this can be the first full check.
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        udp_count(net, UDP_MIB_NOPORTS, lite);
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
        kfree_skb(skb);
        return 0;
    }

csum_error:
    udp_count(net, UDP_MIB_CSUMERRORS, lite);
drop:
    udp_count(net, UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return 0;
}

int udp4_protocol_rcv(skbuff *skb) { return udp4_receive(skb, &udp_table, IPPROTO_UDP_PROTO); }

// --- Readers ------------------------------------------------------------------------

// Drops the bad-sum datagrams at the head of the reader queue; the
// length of the first good one or -1. Called with interrupts masked.
static int udp_first_len_locked(sock *sk, skb_queue *rcvq, int *total)
{
    skbuff *skb;
    while ((skb = skb_peek(rcvq)) != nullptr) {
        if (!udp_lib_checksum_complete(skb))
            return (int)skb->len;
        const bool lite = udp_is_lite(sk);
        udp_count(sock_net(sk), UDP_MIB_CSUMERRORS, lite);
        udp_count(sock_net(sk), UDP_MIB_INERRORS, lite);
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        *total += udp_skb_truesize(skb);
        kfree_skb(skb);
    }
    return -1;
}

// Length of the next readable datagram, or -1 when there is none. Zero is a valid answer, as a
// datagram may be empty. Bad datagrams met on the way are discarded, and their memory is returned
// in a single uncharge at the end.
int udp_first_packet_length(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    skb_queue *rcvq = &up->reader_queue;
    int total = 0;
    int res;
    {
        irq_save_guard irq;
        res = udp_first_len_locked(sk, rcvq, &total);
        // The receive queue is touched only when the reader queue has nothing good left, which
        // preserves arrival order.
        if (res < 0 && !skb_queue_empty(&sk->sk_receive_queue)) {
            skb_queue_splice_tail_init(&sk->sk_receive_queue, rcvq);
            res = udp_first_len_locked(sk, rcvq, &total);
        }
        if (total)
            udp_rmem_uncharge(sk, total, true, true);
    }
    return res;
}

// The inner loop looks in the reader queue, refills it from the receive queue and may busy poll
// the device; the outer loop sleeps until data, an error or the timeout. Returns a buffer the
// caller must release, or null with *err set, -EAGAIN when nothing came in time.
skbuff *__skb_recv_udp(sock *sk, unsigned int flags, int noblock, int *off, int *err)
{
    skb_queue *sk_queue = &sk->sk_receive_queue;
    skb_queue *queue = &udp_sk(sk)->reader_queue;
    if (noblock)
        flags |= MSG_DONTWAIT_FLAG;
    long timeo = (flags & MSG_DONTWAIT_FLAG) ? 0 : sk->sk_rcvtimeo;
    skbuff *last;
    int error;
    do {
        error = sock_error(sk);
        if (error)
            break;
        do {
            skbuff *skb;
            {
                irq_save_guard irq;
                error = 0;
                skb = skb_queue_take_or_peek(sk, queue, flags, off, &error, &last);
                // Taking a datagram returns its memory charge right away, while interrupts are
                // still masked. A peeked one stays queued and stays charged.
                if (skb && !(flags & MSG_PEEK_FLAG))
                    udp_skb_destructor_locked(sk, skb);
                if (!skb && !error && !skb_queue_empty(sk_queue)) {
                    // Take everything the softirq side queued at once.
                    skb_queue_splice_tail_init(sk_queue, queue);
                    skb = skb_queue_take_or_peek(sk, queue, flags, off, &error, &last);
                    if (skb && !(flags & MSG_PEEK_FLAG))
                        udp_skb_destructor_locked(sk, skb);
                }
            }
            if (error)
                goto out;
            if (skb)
                return skb;
            if (!READ_ONCE(sk->sk_ll_usec) || signal_pending(get_current()))
                break;
            const unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
            if (napi_id > 1)
                napi_busy_loop(napi_id, (flags & MSG_DONTWAIT_FLAG) ? nullptr : sk_busy_loop_end, sk);
        } while (!skb_queue_empty(sk_queue));
        // The tail seen now lets the wait notice a packet that arrives between this check and
        // going to sleep.
        last = sk_queue->prev;
    } while (timeo && !__skb_wait_for_more_packets(sk, sk_queue, &error, &timeo, last));
    if (!error)
        error = -EAGAIN;
out:
    *err = error;
    return nullptr;
}

// Releases a buffer obtained from __skb_recv_udp() and moves the peek offset. len is positive for
// a read and negative for a peek: from offset 300, reading 100 bytes gives 200 and peeking 100
// gives 400.
void skb_consume_udp(sock *sk, skbuff *skb, int len)
{
    if (READ_ONCE(sk->sk_peek_off) >= 0) {
        const bool slow = lock_sock_fast(sk);
        int v = sk->sk_peek_off - len;
        sk->sk_peek_off = v < 0 ? 0 : v;
        unlock_sock_fast(sk, slow);
    }
    // A peeked buffer is also referenced by the queue, or by another reader, and the last holder
    // frees it.
    if (!refcount_dec_and_test(&skb->users))
        return;
    // Charged and uncharged already: free without any destructor.
    skb->destructor = nullptr;
    skb->sk = nullptr;
    // The test above took the count to zero, so it is set back to one for kfree_skb() to drop.
    refcount_set(&skb->users, 1);
    kfree_skb(skb);
}

// Copies one datagram to the user and returns its byte count or a negative error. A datagram with
// a bad checksum is discarded and the loop tries the next one, so the caller never sees it as an
// error.
int udp_recv_datagram(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len)
{
    inet_sock *inet = inet_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const bool peeking = flags & (int)MSG_PEEK_FLAG;

    if (flags & (int)MSG_ERRQUEUE_FLAG)
        return ip_error_queue_read(sk, msg, (int)len, addr_len);

    for (;;) {
        int off = peeking ? READ_ONCE(sk->sk_peek_off) : 0;
        int err;
        skbuff *skb = __skb_recv_udp(sk, (unsigned int)flags, noblock, &off, &err);
        if (!skb)
            return err;
        const unsigned int ulen = skb->len;
        unsigned int copied = (unsigned int)len;
        // With a 100-byte datagram at offset 0, a 200-byte buffer receives 100 bytes, while a
        // 40-byte buffer receives 40 and the truncation flag.
        if (copied > ulen - (unsigned int)off)
            copied = ulen - (unsigned int)off;
        else if (copied < ulen)
            msg->msg_flags |= MSG_TRUNC_FLAG;

        bool checksum_valid = false;
        int ret;
        // The sum needs every covered byte, so a copy that leaves some out cannot verify it on the
        // way. These cases are checked beforehand, and a full read is left to the combined copy
        // and checksum below.
        if (copied < ulen || peeking || (is_lite && UDP_SKB_CB(skb)->partial_cov)) {
            checksum_valid = !udp_lib_checksum_complete(skb);
            if (!checksum_valid)
                goto csum_copy_err;
        }

        if (checksum_valid || udp_csum_ok(skb)) {
            err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, (int)copied);
        } else {
            err = skb_copy_and_csum_datagram_msg(skb, off, msg);
            // -EINVAL stands for a bad sum and leads to a retry. Other errors, such as an
            // unwritable user buffer, end the call.
            if (err == -EINVAL)
                goto csum_copy_err;
        }
        if (err) {
            // A failed peek loses nothing, since the datagram is still queued. A failed read has
            // already removed it, so it counts as dropped.
            if (!peeking) {
                atomic_inc(&sk->sk_drops);
                udp_count(sock_net(sk), UDP_MIB_INERRORS, is_lite);
            }
            kfree_skb(skb);
            return err;
        }
        if (!peeking)
            udp_count(sock_net(sk), UDP_MIB_INDATAGRAMS, is_lite);
        // The time, wireless status and drop count, each once.
        __sock_recv_ts_and_drops(msg, sk, skb);

        if (sockaddr_in *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
            sin->sin_family = AF_INET;
            sin->sin_port = udp_hdr(skb)->source;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = (int)sizeof(*sin);
        }
        if (udp_sk(sk)->gro_enabled && skb_is_gso(skb) && (skb_sinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
            const int gso_size = skb_sinfo(skb)->gso_size;
            (void)put_cmsg(msg, SOL_UDP_LEVEL, UDP_GRO, sizeof(gso_size), &gso_size);
        }
        if (inet->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(udphdr), off);

        ret = (int)copied;
        // The caller asked for the real length: 40 bytes copied out of 100 returns 100.
        if (flags & (int)MSG_TRUNC_FLAG)
            ret = (int)ulen;
        skb_consume_udp(sk, skb, peeking ? -ret : ret);
        return ret;

    csum_copy_err: {
        bool was_queued = true;
        atomic_inc(&sk->sk_drops);
        // A peeked datagram is still queued and would be found again on every retry, so it has to
        // be unlinked. Another reader may have taken it meanwhile, hence the search before
        // touching its links.
        if (peeking) {
            irq_save_guard irq;
            skb_queue *q = &udp_sk(sk)->reader_queue;
            was_queued = false;
            for (skbuff *p = q->next; p != reinterpret_cast<skbuff *>(q); p = p->next) {
                if (p == skb) {
                    was_queued = true;
                    break;
                }
            }
            if (was_queued) {
                __skb_unlink(skb, q);
                udp_skb_destructor_locked(sk, skb);
                // The queue's reference goes with the unlink.
                kfree_skb(skb);
            }
        }
        // Error counts go to whoever removed the datagram from the queue, so two readers meeting
        // the same bad one do not both count it.
        if (!peeking || was_queued) {
            udp_count(sock_net(sk), UDP_MIB_CSUMERRORS, is_lite);
            udp_count(sock_net(sk), UDP_MIB_INERRORS, is_lite);
        }
        kfree_skb(skb);
        cond_resched();
        // The flag may have been set for the discarded datagram and must not leak into the result
        // for the next.
        msg->msg_flags &= ~MSG_TRUNC_FLAG;
    }
    }
}

// --- ICMP errors --------------------------------------------------------------------

int udp4_handle_icmp_error(skbuff *skb, u32 info, struct udp_table *table)
{
    // skb->data is at the IP header quoted inside the ICMP message, while the transport header is
    // the ICMP header itself.
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    const udphdr *uh = reinterpret_cast<const udphdr *>(skb->data + ip_hdr_ihl(iph) * 4);
    const icmp_header *ih = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
    const int type = ih->type;
    const int code = ih->code;
    net_namespace *net = dev_net(skb->dev);
    int dif = skb->dev->ifindex;
    int sdif = 0;
    if (netif_is_l3_slave(skb->dev))
        sdif = IPCB(skb)->iif;

    // The quoted datagram was outgoing, so its destination is the remote side. Addresses and ports
    // are passed in reverse of their order in the packet.
    sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, dif, sdif, table, nullptr);
    bool tunnel = false;
    if (!sk && atomic_read(&udp_encap_needed_key)) {
        // A tunnel's socket is found by the ports swapped, and only takes
        // the error when its own lookup agrees.
        const u16 net_hdr = skb->net_hdr, trans_hdr = skb->trans_hdr;
        skb_reset_network_header(skb);
        skb->trans_hdr = (u16)(reinterpret_cast<const u8 *>(uh) - skb->head);
        sock *t = __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest, dif, 0, table, nullptr);
        if (t && udp_sk(t)->encap_err_lookup && !udp_sk(t)->encap_err_lookup(t, skb)) {
            sk = t;
            tunnel = true;
        }
        skb->net_hdr = net_hdr;
        skb->trans_hdr = trans_hdr;
    }
    // No tunnel encapsulation handlers exist to offer the error to.
    if (!sk) {
        icmp_inc_stats(net, ICMP_MIB_INERRORS);
        return -ENOENT;
    }

    int err;
    bool harderr = false;
    inet_sock *inet = inet_sk(sk);
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return 0;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        // info carries the next-hop MTU. The route learns it in either case, but the sender sees
        // EMSGSIZE only if path MTU discovery is not turned off on the socket.
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            return 0;
        }
        err = EHOSTUNREACH;
        // The bound keeps the code, which comes from the network, inside the table. Unknown codes
        // stay a soft EHOSTUNREACH.
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errnum;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        return 0;
    }

    // The path MTU and redirect handling above still applies to tunnels, but the socket belongs to
    // the tunnel and no error is reported on it.
    if (tunnel)
        return 0;
    // Sockets that enabled recverr get soft and hard errors, with details in the error queue.
    // Others hear only of hard errors and only when connected, because an unconnected socket could
    // not tell which destination failed.
    if (inet->recverr) {
        ip_error_queue_icmp(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(const_cast<udphdr *>(uh + 1)));
    } else if (!harderr || sk->sk_state != 1) {
        return 0;
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
    return 0;
}

int udp4_icmp_error(skbuff *skb, u32 info) { return udp4_handle_icmp_error(skb, info, &udp_table); }
