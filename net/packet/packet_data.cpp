// Packet sockets: the receive handlers the protocol hook calls without a
// ring, the receive operation, the plain and old-type sends (a socket with a
// transmit ring sends from it), the header probing of sent frames, the
// queue-bypassing transmit function and the helpers the ring paths share.
#include <net/af_packet.h>
#include <net/ethernet.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock_filter.h>
#include <net/filter_classic.h>
#include <net/dst.h>
#include <net/nf_conntrack.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/net_utils.h>

namespace {

const link_header_ops *header_ops_of(const net_device *dev)
{
    return static_cast<const link_header_ops *>(dev->header_ops);
}

// The received frame's address record in the control block; its first
// four bytes carry the full length until the receive operation runs.
packet_address *packet_cb_addr(skbuff *skb) { return reinterpret_cast<packet_address *>(skb->control_block); }
// The length shares its bytes with the family and protocol fields, which packet_socket_recvmsg can
// fill in later from a constant and from skb->protocol.
u32 *packet_cb_origlen(skbuff *skb) { return reinterpret_cast<u32 *>(skb->control_block); }
// A hardware address longer than the 8 bytes of sll_addr runs on past the record. The check keeps
// even the longest one clear of the last u32 in the control block.
static_assert(sizeof(packet_address) + MAX_ADDR_LEN - 8 <= SKB_CB_SIZE - sizeof(u32));

} // namespace

// Used before a frame is queued, so that a packet waiting in the socket does not hold on to a
// route or a connection entry.
void packet_drop_route_and_ct(skbuff *skb)
{
    if (skb->dst_ref) {
        // A set low bit marks a borrowed route pointer without a counted reference, which must not
        // be released.
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
    // The low three bits hold state rather than address bits, so a value up to 7 contains no entry
    // to put back.
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
}

// The snapshot length the socket's filter allows, 0 to drop.
unsigned int packet_run_filter(skbuff *skb, sock *sk, unsigned int res)
{
    rcu_read_lock();
    // Loaded once under the RCU lock, since the filter can be replaced at any time. Without a
    // filter the caller's length comes back unchanged.
    const sk_filter *fp = __atomic_load_n(&sk->sk_filter, __ATOMIC_ACQUIRE);
    if (fp)
        res = sk_filter_run(fp, skb);
    rcu_read_unlock();
    return res;
}

// Writes the sender's hardware address to haddr and returns its length, or 0 if the device has no
// way to parse it. haddr needs room for the longest address the device type can have.
int dev_parse_header(const skbuff *skb, unsigned char *haddr)
{
    const net_device *dev = skb->dev;
    const link_header_ops *ops = header_ops_of(dev);
    if (!ops || !ops->parse)
        return 0;
    return ops->parse(skb, haddr);
}

// Common receive prologue: the type mask and namespace tests, the data start
// moved to where the socket type sees the frame.
bool packet_rcv_accept(skbuff *skb, net_device *dev, sock *sk)
{
    // The mask has one bit per packet type, so type 4 tests 0x10. Creation starts with all types
    // allowed.
    if (!(READ_ONCE(pkt_sk(sk)->receive_type_mask) & (1u << skb->pkttype)))
        return false;
    return net_eq(dev_net(dev), sock_net(sk));
}

// Raw sockets see the frame from its link header, datagram sockets from its network header.
// Received frames arrive with data already at the network header, while outgoing ones still start
// at the link header and need the pull.
void packet_rcv_position(skbuff *skb, net_device *dev, sock *sk)
{
    if (!dev->header_ops)
        return;
    if (sk->sk_type != SOCK_DGRAM)
        skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    else if (skb->pkttype == PACKET_OUTGOING)
        skb_pull(skb, (unsigned int)skb_network_offset(skb));
}

// Filters a frame, checks the socket's memory limit and queues it. The skb may be shared with
// other handlers that expect data and len as they were on entry, so both are saved here and put
// back before a shared skb is let go.
int packet_queue_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev)
{
    sock *sk = static_cast<sock *>(pt->af_packet_priv);
    packet_socket *po = pkt_sk(sk);
    u8 *skb_head = skb->data;
    const u32 skb_len = skb->len;
    unsigned int snaplen, res;

    if (!packet_rcv_accept(skb, dev, sk))
        goto drop;
    packet_rcv_position(skb, dev, sk);
    snaplen = skb->len;
    // The filter answers with a number of bytes: 0 drops the frame, and a smaller value than the
    // length cuts it. With a 1514-byte frame and an answer of 96, 96 bytes are queued and 1514 is
    // kept as the full length.
    res = packet_run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;
    // The test looks at the memory in use before this frame is added, so the last accepted frame
    // can take the total above sk_rcvbuf.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_n_acct;
    // The control block, the length and the owner are changed below, which needs an skb of our
    // own. The clone keeps the shifted data start, and the shared original is restored before its
    // reference is dropped.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        consume_skb(skb);
        skb = nskb;
    }
    {
        packet_address *sll = packet_cb_addr(skb);
        sll->sll_hatype = dev->type;
        sll->sll_pkttype = skb->pkttype;
        // With the option set, the address names the device the frame first arrived on instead of
        // the one it was delivered through.
        sll->sll_ifindex = test_bit(PACKET_SOCK_ORIGDEV, &po->flags) ? orig_dev->ifindex : dev->ifindex;
        sll->sll_halen = (u8)dev_parse_header(skb, sll->sll_addr);
        *packet_cb_origlen(skb) = skb->len;
    }
    // Trimming comes after the full length has been stored, since it changes skb->len.
    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;
    // Charges the frame to sk_rmem_alloc, the counter tested above, until the skb is freed. The
    // device pointer is cleared because a queued packet holds no reference on the device.
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    packet_drop_route_and_ct(skb);
    {
        // The statistics and the queue change together with interrupts off. The drop count stored
        // with the frame is the total at this moment, and only when the socket asked for it.
        unsigned long flags = arch_local_irq_save();
        po->stats.packets++;
        *sock_skb_drops(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        arch_local_irq_restore(flags);
    }
    sk->sk_data_ready(sk);
    return 0;

// The labels run from most to least work: count the loss, restore a shared skb, release it. A
// frame refused by the filter enters at the second label and is not counted as lost.
drop_n_acct:
    atomic_inc(&po->drops);
    atomic_inc(&sk->sk_drops);
drop_n_restore:
    // An skb that is not shared is freed right below, so its pointers need no repair.
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    consume_skb(skb);
    return 0;
}

// The handler for old-type sockets. It has no filter or memory test of its own and leaves both to
// sock_queue_rcv_skb.
int packet_queue_rcv_old(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *)
{
    sock *sk = static_cast<sock *>(pt->af_packet_priv);
    if (!packet_rcv_accept(skb, dev, sk))
        goto out;
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto oom;
        consume_skb(skb);
        skb = nskb;
    }
    packet_drop_route_and_ct(skb);
    skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    {
        // The record is stored with the packet, from where packet_socket_recvmsg copies it out as
        // the sender's address.
        auto *spkt = reinterpret_cast<device_name_address *>(skb->control_block);
        spkt->spkt_family = dev->type;
        (void)strscpy(spkt->spkt_device, dev->name, sizeof spkt->spkt_device);
        spkt->spkt_protocol = skb->protocol;
    }
    // Any other result means the socket refused the frame, which then still belongs to this
    // function and has to be freed.
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
oom:
    return 0;
}

namespace {

// Status bits of the auxiliary record.
u32 packet_aux_status(const skbuff *skb)
{
    u32 status = TP_STATUS_USER;
    // A partial checksum has yet to be completed by the device, so the receiver must not verify
    // it. Outgoing frames never get the valid bit.
    if (skb->ip_summed == ip_summed_partial)
        status |= TP_STATUS_CSUMNOTREADY;
    else if (skb->pkttype != PACKET_OUTGOING &&
             (skb->ip_summed == ip_summed_complete || skb->ip_summed == ip_summed_unnecessary))
        status |= TP_STATUS_CSUM_VALID;
    return status;
}

} // namespace

// Delivers one packet in a fixed order: the virtio header if enabled, the frame, the address, then
// the auxiliary record. The skb is released on success and on failure alike once it has been
// taken.
int packet_socket_recvmsg(socket *so, msg_header *msg, size_t len, int flags)
{
    sock *sk = so->sk;
    int copied, err, vnet_len = 0;
    if (flags & ~(int)(MSG_PEEK_FLAG | MSG_TRUNC_FLAG | MSG_DONTWAIT_FLAG | MSG_ERRQUEUE_FLAG))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE_FLAG)
        return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, 16);
    // A buffer too small for the virtio header is refused before a packet is taken.
    if (pkt_sk(sk)->has_vnet_hdr && len < sizeof(virtio_net_header))
        return -EINVAL;
    skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT_FLAG, &err);
    if (!skb)
        return err;
    // Taking a packet may have made room, so the pressure mark is lifted here, but only once the
    // room is back to normal.
    if (READ_ONCE(pkt_sk(sk)->pressure) && packet_rcv_room(pkt_sk(sk), nullptr) == ROOM_NORMAL)
        WRITE_ONCE(pkt_sk(sk)->pressure, 0);
    packet_address *sll = packet_cb_addr(skb);
    // Has to be read before sll_family and sll_protocol are set below, as they lie in the same
    // four bytes. Old-type packets have a device record there instead, so their current length is
    // used.
    const u32 origlen = so->type == SOCK_PACKET_TYPE ? skb->len : *packet_cb_origlen(skb);
    if (pkt_sk(sk)->has_vnet_hdr) {
        virtio_net_header vh;
        // This can't wrap, because a shorter buffer was refused before the packet was taken.
        len -= sizeof vh;
        if (virtio_header_from_packet(skb, &vh))
            goto out_free;
        err = -EFAULT;
        if (_copy_to_iter(&vh, sizeof vh, &msg->msg_iter) != sizeof vh)
            goto out_free;
        vnet_len = sizeof vh;
    }
    copied = (int)skb->len;
    if ((size_t)copied > len) {
        // The rest of the frame is lost to the caller, and the flag in msg_flags says so.
        copied = (int)len;
        msg->msg_flags |= MSG_TRUNC_FLAG;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err)
        goto out_free;
    if (so->type != SOCK_PACKET_TYPE) {
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = skb->protocol;
    }
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->msg_name) {
        int copy_len;
        if (so->type == SOCK_PACKET_TYPE) {
            copy_len = (int)sizeof(device_name_address);
        } else {
            copy_len = sll->sll_halen + 12;
            if (copy_len < (int)sizeof(packet_address)) {
                memset(static_cast<u8 *>(msg->msg_name) + offsetof(packet_address, sll_addr), 0,
                       sizeof sll->sll_addr);
                copy_len = (int)sizeof(packet_address);
            }
        }
        if (copy_len > 48) {
            static bool warned;
            WARN_ON_ONCE(!warned && (warned = true));
            copy_len = 48;
        }
        memcpy(msg->msg_name, skb->control_block, (size_t)copy_len);
        msg->msg_namelen = copy_len;
    }
    if (test_bit(PACKET_SOCK_AUXDATA, &pkt_sk(sk)->flags)) {
        packet_aux_record aux = {};
        // tp_len is the length on arrival and tp_snaplen what the filter left of it, so a reader
        // can tell that a frame was cut.
        aux.tp_status = packet_aux_status(skb);
        aux.tp_len = origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        // Counted from where this socket type sees the data: 14 for a raw socket on plain
        // Ethernet, 0 for a datagram socket.
        aux.tp_net = (u16)skb_network_offset(skb);
        // A tag kept beside the packet is not part of the copied data, so this record is where the
        // receiver learns of it.
        if (skb->vlan_tag_present) {
            aux.tp_vlan_tci = skb->vlan_tci;
            aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        }
        (void)put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA_CMSG, sizeof aux, &aux);
    }
    err = vnet_len + ((flags & MSG_TRUNC_FLAG) ? (int)origlen : copied);
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

// The link header of a raw send: complete, or short but accepted.
bool dev_validate_header(const net_device *dev, char *ll_header, int len)
{
    // A full header needs no look at its contents. Shorter ones are examined below, down to the
    // device's minimum.
    if (len >= (int)dev->hard_header_len)
        return true;
    if (len < dev->min_header_len)
        return false;
    // A privileged sender's short header is filled up with zeros, so the buffer must reach
    // hard_header_len bytes from ll_header even if the frame is shorter.
    if (capable(CAP_SYS_RAWIO)) {
        memset(ll_header + len, 0, dev->hard_header_len - (unsigned int)len);
        return true;
    }
    const link_header_ops *ops = header_ops_of(dev);
    // Others depend on the device's own check; a device without one refuses short headers.
    return ops && ops->validate && ops->validate(ll_header, (unsigned int)len);
}

// Lets the device build its link header in front of the data. A negative result is a failure, and
// 0 means the device builds none.
int dev_hard_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, unsigned int len)
{
    const link_header_ops *ops = header_ops_of(dev);
    if (!ops || !ops->create)
        return 0;
    return ops->create(skb, dev, type, daddr, nullptr, len);
}

// A frame above the MTU passes only as an 802.1Q-tagged Ethernet frame.
bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb)
{
    if (dev->type != 1)
        return false;
    skb_reset_mac_header(skb);
    // The protocol field is read directly from the linear part, so a whole Ethernet header has to
    // be there.
    if (skb_headlen(skb) < ETH_HLEN)
        return false;
    return eth_hdr(skb)->h_proto == cpu_to_be16(ETH_P_8021Q);
}

unsigned int ll_reserved_space(const net_device *dev)
{
    // Rounds down to a multiple of 16 and adds 16, so there is always at least one byte more than
    // needed: 14 gives 16, and 16 gives 32.
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// Congestion counts as sent; any other positive answer is a refusal.
int packet_xmit_result(int err)
{
    if (err == NET_XMIT_CN)
        return 0;
    return err > 0 ? -ENOBUFS : err;
}

namespace {

constexpr u32 GSO_TCP_ECN = 0x04u;

// The transport offset of a segmented packet from its headers.
bool vnet_dissect(skbuff *skb, u16 proto, u8 want_proto, u16 *thoff)
{
    flow_key_set keys;
    memset(&keys, 0, sizeof keys);
    // Only the linear part is dissected, since skb_headlen is passed as the limit.
    if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, proto,
                            skb_network_offset(skb), (int)skb_headlen(skb), 0))
        return false;
    // The frame must really carry the transport protocol its virtio header claims, or the offset
    // would be used for the wrong kind of header.
    if (keys.basic.ip_proto != want_proto)
        return false;
    *thoff = keys.control.thoff;
    return true;
}

} // namespace

// Describes a received packet in virtio terms without changing it. Of the segmented packets only
// TCP over IPv4 or IPv6 can be expressed here; others give -EINVAL.
int virtio_header_from_packet(const skbuff *skb, virtio_net_header *hdr)
{
    memset(hdr, 0, sizeof *hdr);
    if (skb_is_gso(skb)) {
        const skb_shinfo *sinfo = skb_sinfo(skb);
        hdr->hdr_len = (u16)skb_headlen(skb);
        hdr->gso_size = sinfo->gso_size;
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else
            return -EINVAL;
        if (sinfo->gso_type & GSO_TCP_ECN)
            hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == ip_summed_partial) {
        hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        // The receiver has to finish this checksum: it sums from csum_start, counted from the
        // start of the data, and stores the result csum_offset bytes further on.
        hdr->csum_start = (u16)skb_checksum_start_offset(skb);
        hdr->csum_offset = skb->csum_offset;
    } else if (skb->ip_summed == ip_summed_unnecessary) {
        hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    return 0;
}

// Turns a sender's virtio header into checksum and segmentation settings on the skb. The values
// come from user space, so each is checked against the frame before it is used. The caller has to
// set skb->dev first and frees the skb on failure.
int virtio_header_apply(skbuff *skb, const virtio_net_header *hdr)
{
    u32 gso_type = 0;
    u8 ip_proto = 0;
    unsigned int thlen = 0;
    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            gso_type = SKB_GSO_TCPV4;
            ip_proto = IPPROTO_TCP;
            thlen = 20;
            break;
        case VIRTIO_NET_HDR_GSO_UDP_L4:
            gso_type = SKB_GSO_UDP_L4;
            ip_proto = IPPROTO_UDP;
            thlen = 8;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            gso_type = SKB_GSO_TCPV6;
            ip_proto = IPPROTO_TCP;
            thlen = 20;
            break;
        default:
            return -EINVAL;
        }
        if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
            gso_type |= GSO_TCP_ECN;
        // A segmented packet without a segment size can't be split.
        if (!hdr->gso_size)
            return -EINVAL;
    }
    skb_reset_mac_header(skb);
    if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
        const unsigned int start = hdr->csum_start, off = hdr->csum_offset;
        // The linear part must reach both the checksum field and the end of the smallest transport
        // header. For TCP at offset 34 with its checksum at 16, that is 34 + max(18, 20) = 54.
        const unsigned int needed = start + (off + 2 > thlen ? off + 2 : thlen);
        if (!skb_may_pull(skb, needed))
            return -EINVAL;
        if (!skb_partial_csum_set(skb, (u16)start, (u16)off))
            return -EINVAL;
        // skb_partial_csum_set has placed the transport header at csum_start, so its offset can be
        // used from here on.
        if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + thlen))
            return -EINVAL;
    } else if (gso_type) {
        // Without checksum fields nothing says where the transport header begins, so it is found
        // by dissecting the frame.
        if (skb->net_hdr != SKB_HDR_UNSET) {
            if (!skb->protocol) {
                const link_header_ops *ops = header_ops_of(skb->dev);
                const u16 proto = ops && ops->parse_protocol ? ops->parse_protocol(skb) : 0;
                if (proto) {
                    const bool v4 = proto == cpu_to_be16(ETH_P_IP), v6 = proto == cpu_to_be16(ETH_P_IPV6);
                    // The protocol in the link header has to agree with the segmentation type. UDP
                    // segmentation goes with either IP version.
                    if ((gso_type & SKB_GSO_TCPV4 && !v4) || (gso_type & SKB_GSO_TCPV6 && !v6) ||
                        (gso_type & SKB_GSO_UDP_L4 && !v4 && !v6))
                        return -EINVAL;
                    skb->protocol = proto;
                } else {
                    // The device can't name the protocol, so the segmentation type decides, and
                    // UDP is first taken to be IPv4.
                    skb->protocol = cpu_to_be16(gso_type & SKB_GSO_TCPV6 ? ETH_P_IPV6 : ETH_P_IP);
                }
            }
            u16 thoff;
            bool ok = vnet_dissect(skb, skb->protocol, ip_proto, &thoff);
            // The UDP type does not say which IP version is meant, so a failed attempt as IPv4 is
            // repeated as IPv6.
            if (!ok && (gso_type & SKB_GSO_UDP_L4) && skb->protocol == cpu_to_be16(ETH_P_IP)) {
                skb->protocol = cpu_to_be16(ETH_P_IPV6);
                ok = vnet_dissect(skb, skb->protocol, ip_proto, &thoff);
            }
            if (!ok || !skb_may_pull(skb, thoff + thlen))
                return -EINVAL;
            skb_set_transport_header(skb, thoff);
        } else if (!skb_may_pull(skb, thlen)) {
            return -EINVAL;
        }
    }
    if (gso_type) {
        // Inside the stack this value is a marker rather than a size, so a sender may not supply
        // it.
        if (hdr->gso_size == GSO_BY_FRAGS)
            return -EINVAL;
        unsigned int headers = (unsigned int)skb_transport_offset(skb);
        if (!(gso_type & SKB_GSO_UDP_L4))
            headers += thlen;
        // The first comparison keeps the unsigned subtraction from wrapping. A payload that fits
        // into one segment is left as an ordinary packet: with TCP headers ending at 54 and a size
        // of 1460, a 1514-byte frame is not segmented.
        if (skb->len > headers && skb->len - headers > hdr->gso_size) {
            skb_shinfo *sinfo = skb_sinfo(skb);
            sinfo->gso_size = hdr->gso_size;
            // The flag tells the stack that the headers are unverified; a segment count of 0
            // leaves the count to be worked out during that check.
            sinfo->gso_type = gso_type | SKB_GSO_DODGY;
            sinfo->gso_segs = 0;
        }
    }
    return 0;
}

// Fills in what a sender left open: the protocol from the link header, the network header behind
// VLAN tags, and the transport header. packet_socket_sendmsg runs it before virtio_header_apply,
// which uses the results.
void send_headers_probe(skbuff *skb, sock *sk)
{
    net_device *dev = skb->dev;
    if ((!skb->protocol || skb->protocol == cpu_to_be16(ETH_P_ALL)) && sk->sk_type == SOCK_RAW_TYPE) {
        // The device's parser reads from the link header, so its position is set first.
        skb_reset_mac_header(skb);
        const link_header_ops *ops = header_ops_of(dev);
        skb->protocol = ops && ops->parse_protocol ? ops->parse_protocol(skb) : 0;
    }
    if (dev->type == 1 &&
        (skb->protocol == cpu_to_be16(ETH_P_8021Q) || skb->protocol == cpu_to_be16(ETH_P_8021AD))) {
        int off;
        if (skb->link_hdr_len) {
            if (skb->link_hdr_len < VLAN_HLEN) {
                WARN_ON_ONCE(1);
                goto transport;
            }
            // The recorded length includes the first tag, so a length of 18 puts that tag at 14,
            // the same place as the default below.
            off = skb->link_hdr_len - VLAN_HLEN;
        } else {
            off = ETH_HLEN;
        }
        u16 proto = 0;
        int depth = off;
        // Each step reads one tag, whose last two bytes name what follows. One tag leaves depth at
        // 18 and two at 22. The limit of seven bounds the work on a frame made of tags.
        for (int n = 0; n < 7; n++) {
            u8 tag[4];
            if (skb_copy_bits(skb, depth, tag, 4))
                break;
            u16 encap;
            memcpy(&encap, tag + 2, 2);
            depth += VLAN_HLEN;
            if (encap != cpu_to_be16(ETH_P_8021Q) && encap != cpu_to_be16(ETH_P_8021AD)) {
                proto = encap;
                break;
            }
        }
        // proto is still zero if the frame ended early or had too many tags, and the network
        // header then stays where it was.
        if (proto && skb_may_pull(skb, (unsigned int)depth))
            skb_set_network_header(skb, depth);
    }
transport:
    // An offset that is already set is kept, and if the dissection fails the header remains unset.
    if (!skb_transport_header_was_set(skb)) {
        flow_key_set keys;
        memset(&keys, 0, sizeof keys);
        if (__skb_flow_dissect(sock_net(sk), skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0))
            skb_set_transport_header(skb, keys.control.thoff);
    }
}

// Hands the frame straight to a device queue, without the queueing discipline that dev_queue_xmit
// goes through.
int packet_direct_send(skbuff *skb)
{
    net_device *dev = skb->dev;
    skb->queue_index = 0;
    u16 queue;
    if (dev->dev_ops && dev->dev_ops->ndo_select_queue) {
        queue = dev->dev_ops->ndo_select_queue(dev, skb, nullptr);
        // The driver's answer is used to pick a queue, so one beyond the queues in use is replaced
        // by queue 0. The warning is rate limited because this can happen for each frame.
        if (queue >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue,
                        dev->real_num_tx_queues);
            queue = 0;
        }
    } else {
        queue = netdev_pick_tx(dev, skb, nullptr);
    }
    const int ret = __dev_direct_xmit(skb, queue);
    return ret;
}

// Sends one frame on the addressed or bound device. The device reference is held until the end:
// out_free releases skb and device, out_unlock only the device, and out neither.
int packet_socket_sendmsg(socket *so, msg_header *msg, size_t len)
{
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    const auto *saddr = static_cast<const packet_address *>(msg->msg_name);
    net_device *dev;
    u16 proto;
    const void *addr = nullptr;
    int err, reserve = 0;
    send_cookie cookie;
    skbuff *skb;
    unsigned int hlen, tlen, linear;
    virtio_net_header vnet = {};
    size_t vnet_hdr_len = 0;
    const bool noblock = msg->msg_flags & MSG_DONTWAIT_FLAG;

    if (READ_ONCE(po->tx_ring.pg_vec))
        return tpacket_snd(po, msg);
    if (!saddr) {
        rcu_read_lock();
        // A bind or a device event can replace the pointer at any time, so it is read once and
        // given a reference before the RCU lock is released.
        dev = READ_ONCE(po->cached_dev);
        dev_hold(dev);
        rcu_read_unlock();
        proto = po->num;
    } else {
        if (msg->msg_namelen < (int)sizeof(packet_address))
            return -EINVAL;
        // The address length claimed by the sender must lie within the address it passed.
        if (msg->msg_namelen < saddr->sll_halen + 12)
            return -EINVAL;
        proto = saddr->sll_protocol;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (so->type == SOCK_DGRAM) {
            // The device reads its own address length from the destination, whatever sll_halen
            // says: a 20-byte hardware address needs 32 bytes in all.
            if (dev && msg->msg_namelen < dev->addr_len + 12) {
                dev_put(dev);
                return -EINVAL;
            }
            addr = saddr->sll_addr;
        }
    }
    err = -ENXIO;
    if (!dev)
        goto out;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    // The socket's settings are the defaults, which control messages of this one send can
    // override.
    cookie = send_cookie{0, sk->sk_mark, sk->sk_tsflags};
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &cookie);
        if (err)
            goto out_unlock;
    }
    // A raw frame brings its own link header, which is allowed on top of the MTU.
    if (so->type == SOCK_RAW_TYPE)
        reserve = dev->hard_header_len;
    if (po->has_vnet_hdr) {
        err = -EINVAL;
        if (len < sizeof vnet)
            goto out_unlock;
        len -= sizeof vnet;
        err = -EFAULT;
        if (_copy_from_iter(&vnet, sizeof vnet, &msg->msg_iter) != sizeof vnet)
            goto out_unlock;
        // The headers must at least contain the checksum field: a start of 34 and an offset of 16
        // raise a smaller hdr_len to 52.
        if ((vnet.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && vnet.csum_start + vnet.csum_offset + 2 > vnet.hdr_len)
            vnet.hdr_len = (u16)(vnet.csum_start + vnet.csum_offset + 2);
        err = -EINVAL;
        // Compared after the adjustment, so a checksum field beyond the end of the frame is
        // refused here.
        if (vnet.hdr_len > len)
            goto out_unlock;
        vnet_hdr_len = sizeof vnet;
    }
    // No device here can leave the frame check sequence to the sender.
    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    // Room for one VLAN tag is granted for now, 1518 bytes with an MTU of 1500 on Ethernet.
    // Whether the frame is tagged can only be seen once it has been copied.
    if (!vnet.gso_type && len > dev->mtu + (unsigned int)reserve + VLAN_HLEN)
        goto out_unlock;

    hlen = ll_reserved_space(dev);
    tlen = dev->needed_tailroom;
    // A large frame keeps only its headers in the linear part and the rest in pages. With a
    // 14-byte link header and no virtio header, 9000 bytes are split into 14 and 8986. Small
    // frames, and those without any headers to keep, are linear throughout.
    linear = len < dev->hard_header_len ? (unsigned int)len : dev->hard_header_len;
    if (linear < vnet.hdr_len)
        linear = vnet.hdr_len;
    if (hlen + tlen + len < 4096 || !linear)
        linear = (unsigned int)len;
    skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear, noblock, &err, 0);
    if (!skb)
        goto out_unlock;
    skb_reserve(skb, (int)hlen);
    // Set at the end of the headroom, before the data start is moved back, so a raw frame's
    // network header ends up right behind its link header.
    skb_reset_network_header(skb);

    err = -EINVAL;
    if (so->type == SOCK_DGRAM) {
        const int offset = dev_hard_header(skb, dev, be16_to_cpu(proto), addr, (unsigned int)len);
        if (offset < 0)
            goto out_free;
    } else if (reserve) {
        skb_reserve(skb, -reserve);
        // On a device with link headers of varying length, a short frame may have less than a full
        // header, so the network header is put at the start of the data instead.
        if (len < (size_t)reserve + 40 && dev->min_header_len != dev->hard_header_len)
            skb_reset_network_header(skb);
    }
    // The linear part, then the page fragments.
    skb_put(skb, linear);
    skb->paged_len = (u32)(len - linear);
    skb->len += skb->paged_len;
    // For datagram sockets the data goes behind the link header just built, whose length is the
    // difference between skb->len and len.
    err = skb_copy_datagram_from_iter(skb, so->type == SOCK_DGRAM ? (int)(skb->len - len) : 0, &msg->msg_iter,
                                      (int)len);
    if (err)
        goto out_free;
    if (so->type == SOCK_RAW_TYPE && !dev_validate_header(dev, reinterpret_cast<char *>(skb->data), (int)len)) {
        err = -EINVAL;
        goto out_free;
    }
    __sock_tx_timestamp(cookie.tsflags, &skb_sinfo(skb)->txflags);
    // Now that the contents are there, the extra four bytes are accepted only if the frame carries
    // a VLAN tag.
    if (!vnet.gso_type && len > dev->mtu + (unsigned int)reserve && !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_free;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = cookie.mark;
    skb->tstamp = cookie.transmit_time;
    send_headers_probe(skb, sk);
    if (vnet_hdr_len) {
        err = virtio_header_apply(skb, &vnet);
        if (err)
            goto out_free;
        // If neither the sender nor the link header named a protocol, it is derived from the
        // segmentation type.
        if (!skb->protocol)
            skb->protocol = cpu_to_be16((vnet.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) == VIRTIO_NET_HDR_GSO_TCPV6
                                            ? ETH_P_IPV6
                                            : ETH_P_IP);
    }

    // The transmit function takes over the skb even when it fails, so the error path must not free
    // it again.
    err = packet_xmit_result(po->xmit(skb));
    if (err)
        goto out_unlock;
    dev_put(dev);
    // len was reduced by the virtio header earlier, so it is added back to report everything the
    // caller passed.
    return (int)(len + vnet_hdr_len);

out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
out:
    return err;
}

// Sends in two passes over the device lookup. The first finds out how much room the device needs;
// allocating and copying can sleep, so the RCU lock is dropped for them and the device is looked
// up and checked again before sending.
int packet_socket_sendmsg_old(socket *so, msg_header *msg, size_t len)
{
    sock *sk = so->sk;
    auto *saddr = static_cast<device_name_address *>(msg->msg_name);
    skbuff *skb = nullptr;
    net_device *dev;
    send_cookie cookie;
    u16 proto = 0;
    int err;

    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < 16)
        return -EINVAL;
    // Only the full record has a protocol field; the 16-byte form ends after the device name, and
    // the protocol stays zero.
    if (msg->msg_namelen == (int)sizeof(device_name_address))
        proto = saddr->spkt_protocol;
    // The name may come without a terminator. Its last byte still lies inside the 16 bytes
    // required above.
    saddr->spkt_device[sizeof saddr->spkt_device - 1] = 0;

retry:
    rcu_read_lock();
    err = -ENODEV;
    dev = dev_get_by_name_rcu(sock_net(sk), saddr->spkt_device);
    if (!dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN)
        goto out_unlock;
    // True on the first pass only. The values needed from the device are copied out while it is
    // still protected by RCU.
    if (!skb) {
        const unsigned int reserved = ll_reserved_space(dev);
        const unsigned int tlen = dev->needed_tailroom;
        const unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        if (!skb)
            return -ENOBUFS;
        skb_reserve(skb, (int)reserved);
        skb_reset_network_header(skb);
        if (hhlen) {
            // Starts the data one link header earlier, which leaves the network header in place
            // behind it. A frame shorter than that header gets its network header at the start.
            skb_reserve(skb, -(int)hhlen);
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = -EFAULT;
        if (_copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len)
            goto out_free;
        // The device may have gone down, changed its MTU or disappeared during the copy, so the
        // tests are repeated.
        goto retry;
    }
    if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), (int)len)) {
        err = -EINVAL;
        goto out_unlock;
    }
    if (len > dev->mtu + dev->hard_header_len &&
        !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_unlock;
    }
    cookie = send_cookie{0, sk->sk_mark, sk->sk_tsflags};
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &cookie);
        if (err)
            goto out_unlock;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = cookie.mark;
    skb->tstamp = cookie.transmit_time;
    __sock_tx_timestamp(cookie.tsflags, &skb_sinfo(skb)->txflags);
    send_headers_probe(skb, sk);
    // The reference takes over from the RCU lock, so the device stays valid through the transmit
    // after the unlock.
    dev_hold(dev);
    rcu_read_unlock();
    // A frame the device did not take is reported, not counted as sent.
    err = packet_xmit_result(dev_queue_xmit(skb));
    dev_put(dev);
    return err ? err : (int)len;

out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}
