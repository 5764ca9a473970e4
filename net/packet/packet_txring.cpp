// The transmit ring's send: every frame user space marked for sending goes
// out in ring order with its payload attached as ring pages, and comes back
// available when the device releases its buffer.
#include <net/af_packet.h>
#include <net/dev_path.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/completion.h>

namespace {

// Walks the ring from its head under pg_vec_lock: a frame's header is checked, a buffer is built
// around it and passed to the socket's xmit, and the head then moves on, wrapping to 0 after index
// frame_max. The buffer's destructor, ring_send_done, may run inside that xmit or much later. Both
// sides share the frame's status word, the ring's pending count and skb_completion, so the sender
// sets status and count before it hands the buffer over. A blocking send that met no error stays
// until the pending count reads zero.
void packet_increment_head(packet_ring *rb) { rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0; }

// The data of a frame and its length, or a negative error.
int tpacket_parse_header(packet_socket *po, char *frame, u32 size_max, char **data)
{
    u32 tp_len;
    unsigned int mac, net;
    if (po->tp_version == TPACKET_V3) {
        const auto *h3 = reinterpret_cast<const tpacket3_hdr *>(frame);
        if (h3->tp_next_offset != 0) {
            pr_warn_once("variable sized slot not supported");
            return -EINVAL;
        }
        tp_len = h3->tp_len;
        mac = h3->tp_mac;
        net = h3->tp_net;
    } else {
        const auto *h = reinterpret_cast<const tpacket_hdr *>(frame);
        tp_len = h->tp_len;
        mac = h->tp_mac;
        net = h->tp_net;
    }
    // Compared unsigned: a length above 2^31 is too long, not negative.
    if (tp_len > size_max) {
        pr_err("packet size is too long (%d > %d)\n", (int)tp_len, (int)size_max);
        return -EMSGSIZE;
    }
    unsigned int off = po->tp_hdrlen - sizeof(packet_address);
    if (po->tp_tx_has_off) {
        // With an offset chosen by user space, the start may not reach back into the header nor
        // the end pass the frame. For a 2048-byte frame and a length of 1000, off_max is 1048.
        // tp_len was held to size_max above, which keeps the subtraction from wrapping.
        const unsigned int off_min = off, off_max = po->tx_ring.frame_size - tp_len;
        off = po->sk.sk_type == SOCK_DGRAM ? net : mac;
        if (off < off_min || off > off_max)
            return -EINVAL;
    }
    *data = frame + off;
    return (int)tp_len;
}

// The checks of a plain send on a virtio header.
int vnet_header_parse(virtio_net_header *vh, int len)
{
    // The two checksum bytes must lie in the copied linear part, so hdr_len grows to cover them:
    // csum_start 34 and csum_offset 16 give 52 where the header said 40. The caller reads the
    // changed value back as copylen.
    if ((vh->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
        vh->hdr_len = (u16)(vh->csum_start + vh->csum_offset + 2);
    return vh->hdr_len > len ? -EINVAL : 0;
}

// Builds the buffer in two parts: link header bytes are copied into the linear area, the rest is
// referenced in place as page fragments. Returns tp_len or a negative error; on error the caller
// frees skb with the pages attached so far, so nothing is undone here.
int tpacket_fill_skb(packet_socket *po, skbuff *skb, char *frame, net_device *dev, char *data, int tp_len, u16 proto,
                     const u8 *addr, unsigned int hlen, unsigned int copylen, const send_cookie *cookie)
{
    sock *sk = &po->sk;
    int to_write = tp_len;
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = cookie->mark;
    skb->tstamp = cookie->transmit_time;
    __sock_tx_timestamp(cookie->tsflags, &skb_sinfo(skb)->txflags);
    // The completion finds its frame here.
    skb_sinfo(skb)->zerocopy_arg = frame;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);

    if (sk->sk_type == SOCK_DGRAM) {
        if (dev_hard_header(skb, dev, be16_to_cpu(proto), addr, (unsigned int)tp_len) < 0)
            return -EINVAL;
    } else if (copylen) {
        // A frame shorter than copylen gives just its own bytes: with copylen 14 and tp_len 10,
        // ten bytes are copied and four stay zero. If the device accepts such a header, to_write
        // is 0 and no fragment follows.
        const int hdrlen = (int)copylen < tp_len ? (int)copylen : tp_len;
        skb_push(skb, dev->hard_header_len);
        skb_put(skb, copylen - dev->hard_header_len);
        // Bytes of a short frame's header room must not carry old memory.
        memset(skb->data, 0, copylen);
        if (skb_store_bits(skb, 0, data, hdrlen))
            return -EFAULT;
        if (!dev_validate_header(dev, reinterpret_cast<char *>(skb->data), hdrlen))
            return -EINVAL;
        data += hdrlen;
        to_write -= hdrlen;
    }

    unsigned int offset = reinterpret_cast<unsigned long>(data) & ~PAGE_MASK;
    // The first fragment ends with its page, later ones start at offset 0. With 4096-byte pages,
    // 6000 bytes from offset 4000 become fragments of 96, 4096 and 1808 bytes.
    unsigned int len = (unsigned int)to_write < PAGE_SIZE - offset ? (unsigned int)to_write : PAGE_SIZE - offset;
    skb->paged_len = (u32)to_write;
    skb->len += (u32)to_write;
    // Ring pages are charged to the socket like allocated memory. charged_size and sk_wmem_alloc
    // must grow by the same amount, because sock_wfree later takes the buffer's charge off the
    // socket.
    skb->charged_size += (u32)to_write;
    refcount_add(to_write, &sk->sk_wmem_alloc);
    skb_sinfo(skb)->txflags |= SKBTX_SHARED_FRAG;
    while (to_write) {
        const int nr_frags = skb_sinfo(skb)->nr_frags;
        if (nr_frags >= MAX_SKB_FRAGS) {
            pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
            return -EFAULT;
        }
        page *pg = packet_ring_page(data);
        data += len;
        flush_dcache_page(pg);
        get_page(pg);
        skb_fill_frag(skb, nr_frags, pg, offset, len);
        // Counted at once, so that an error in a later turn frees exactly the pages already
        // attached.
        skb_sinfo(skb)->nr_frags = (u8)(nr_frags + 1);
        to_write -= (int)len;
        offset = 0;
        len = (unsigned int)to_write < PAGE_SIZE ? (unsigned int)to_write : (unsigned int)PAGE_SIZE;
    }
    send_headers_probe(skb, sk);
    return tp_len;
}

} // namespace

// Destructor of a ring buffer: takes the frame address stored by tpacket_fill_skb, gives the frame
// back and wakes a waiting sender. If the ring is gone, just the socket's memory charge is
// returned.
void ring_send_done(skbuff *skb)
{
    packet_socket *po = pkt_sk(skb->sk);
    if (po->tx_ring.pg_vec) {
        char *ph = static_cast<char *>(skb_sinfo(skb)->zerocopy_arg);
        atomic_dec(&po->tx_ring.pending);
        u32 ts = 0;
        u64 ns = 0;
        if ((po->tp_tstamp & SOF_TIMESTAMPING_RAW_HARDWARE) && skb_sinfo(skb)->hwtstamp) {
            ns = skb_sinfo(skb)->hwtstamp;
            ts = TP_STATUS_TS_RAW_HARDWARE;
        } else if ((po->tp_tstamp & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
            ns = skb->tstamp;
            ts = TP_STATUS_TS_SOFTWARE;
        }
        if (ts) {
            // For 3000456789 ns this gives 3 s and 456789 ns; version 1 frames store microseconds,
            // here 456.
            const u32 sec = (u32)(ns / 1000000000), nsec = (u32)(ns % 1000000000);
            u32 *words = reinterpret_cast<u32 *>(ph + (po->tp_version == TPACKET_V3 ? 4 : 16));
            words[0] = sec;
            words[1] = po->tp_version == TPACKET_V1 ? nsec / 1000 : nsec;
            flush_dcache_page(packet_ring_page(words));
        }
        // The status comes after the time stamp: once the frame reads as available, user space may
        // refill it, so nothing may be written to it from here on.
        frame_status_set(po, ph, TP_STATUS_AVAILABLE | ts);
        complete(&po->skb_completion);
    }
    // Comes last, because the buffer's charge may be what still keeps the socket, and so po,
    // alive.
    sock_wfree(skb);
}

// Returns the payload bytes sent or a negative error. A bad frame without tp_loss, a signal or a
// timeout gives the error even if earlier frames of the same call went out.
int tpacket_snd(packet_socket *po, msg_header *msg)
{
    sock *sk = &po->sk;
    const auto *saddr = static_cast<const packet_address *>(msg->msg_name);
    const bool need_wait = !(msg->msg_flags & MSG_DONTWAIT_FLAG);
    long timeo = need_wait ? sk->sk_sndtimeo : 0;
    net_device *dev = nullptr;
    const u8 *addr = nullptr;
    u16 proto;
    int err, reserve = 0, len_sum = 0;
    bool sent_here = false;
    u32 status = TP_STATUS_AVAILABLE, size_max;
    send_cookie cookie;
    skbuff *skb = nullptr;
    char *ph = nullptr;

    mutex_lock(&po->pg_vec_lock);
    err = -EBUSY;
    if (!po->tx_ring.pg_vec)
        goto out;
    if (!saddr) {
        rcu_read_lock();
        dev = READ_ONCE(po->cached_dev);
        dev_hold(dev);
        rcu_read_unlock();
        proto = po->num;
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(packet_address) || msg->msg_namelen < saddr->sll_halen + 12)
            goto out;
        proto = saddr->sll_protocol;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (sk->sk_type == SOCK_DGRAM) {
            if (dev && msg->msg_namelen < dev->addr_len + 12)
                goto out_put;
            addr = saddr->sll_addr;
        }
    }
    err = -ENXIO;
    if (!dev)
        goto out;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_put;
    cookie = send_cookie{0, sk->sk_mark, sk->sk_tsflags};
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &cookie);
        if (err)
            goto out_put;
    }
    if (sk->sk_type == SOCK_RAW_TYPE)
        reserve = (int)dev->hard_header_len;
    // The room in a frame is capped by what the device can take: MTU 1500, a 14-byte link header
    // on a raw socket and 4 bytes of VLAN tag give 1518. A virtio header lifts the cap, as it may
    // describe a large packet to be segmented later.
    size_max = po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(packet_address));
    if (!po->has_vnet_hdr && size_max > dev->mtu + (u32)reserve + VLAN_HLEN)
        size_max = dev->mtu + (u32)reserve + VLAN_HLEN;

    reinit_completion(&po->skb_completion);
    do {
        ph = static_cast<char *>(packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST));
        if (!ph) {
            // No frame is ready. A call that sent something waits for a buffer to come back and
            // looks again, since more frames may have been queued meanwhile. Otherwise the
            // continue below reaches the loop condition with ph null, which ends the loop.
            if (need_wait && sent_here) {
                timeo = wait_for_completion_interruptible_timeout(&po->skb_completion, (unsigned long)timeo);
                if (timeo <= 0) {
                    err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
                    goto out_put;
                }
            }
            continue;
        }
        skb = nullptr;
        char *data;
        virtio_net_header vnet;
        unsigned int copylen = 0;
        int tp_len = tpacket_parse_header(po, ph, size_max, &data);
        if (tp_len >= 0 && po->has_vnet_hdr) {
            tp_len -= (int)sizeof vnet;
            if (tp_len < 0) {
                tp_len = -EINVAL;
            } else {
                memcpy(&vnet, data, sizeof vnet);
                data += sizeof vnet;
                if (vnet_header_parse(&vnet, tp_len))
                    tp_len = -EINVAL;
                copylen = vnet.hdr_len;
            }
        }
        if (tp_len >= 0) {
            status = TP_STATUS_SEND_REQUEST;
            const unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
            if (copylen < dev->hard_header_len)
                copylen = dev->hard_header_len;
            skb = sock_alloc_send_skb(sk, hlen + tlen + sizeof(packet_address) + (copylen - dev->hard_header_len),
                                      !need_wait, &err);
            // status still says send request, so the frame stays queued for a later call. Bytes
            // already sent are reported in place of the error.
            if (!skb) {
                if (len_sum > 0)
                    err = len_sum;
                goto out_status;
            }
            tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, copylen, &cookie);
            // With MTU 1500 and a 14-byte header, lengths 1515 to 1518 passed size_max to leave
            // room for a VLAN tag. They are accepted here just when the buffer qualifies for that
            // extra length.
            if (tp_len > (int)(dev->mtu + (u32)reserve) && !po->has_vnet_hdr &&
                !packet_extra_vlan_len_allowed(dev, skb))
                tp_len = -EMSGSIZE;
        }
        if (tp_len >= 0 && po->has_vnet_hdr) {
            if (virtio_header_apply(skb, &vnet))
                tp_len = -EINVAL;
            else if (!skb->protocol)
                skb->protocol = cpu_to_be16((vnet.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) == VIRTIO_NET_HDR_GSO_TCPV6
                                                ? ETH_P_IPV6
                                                : ETH_P_IP);
        }
        // With tp_loss the bad frame is given back and skipped. Without it the frame is marked as
        // wrongly formed, the head stays on it and the call ends with the error.
        if (tp_len < 0) {
            kfree_skb(skb);
            skb = nullptr;
            if (po->tp_loss) {
                frame_status_set(po, ph, TP_STATUS_AVAILABLE);
                packet_increment_head(&po->tx_ring);
                continue;
            }
            status = TP_STATUS_WRONG_FORMAT;
            err = tp_len;
            goto out_status;
        }

        // These steps must precede xmit, which may run the destructor before it returns: a status
        // set afterwards would overwrite the available mark, and the pending count would be
        // lowered before it was raised.
        skb->destructor = ring_send_done;
        frame_status_set(po, ph, TP_STATUS_SENDING);
        atomic_inc(&po->tx_ring.pending);
        status = TP_STATUS_SEND_REQUEST;
        sent_here = true;
        err = packet_xmit_result(po->xmit(skb));
        // xmit has taken over the buffer, so out_status must not free it again.
        skb = nullptr;
        if (err) {
            // Released already: the frame is free and the call ends here.
            if (frame_status_get(po, ph) == TP_STATUS_AVAILABLE)
                goto out_status;
            // The frame is not back yet, so the error is treated like congestion: the frame counts
            // as sent and the destructor returns it later.
            err = 0;
        }
        packet_increment_head(&po->tx_ring);
        len_sum += tp_len;
        // Only buffers this call handed over are waited for: an earlier
        // call's would keep the loop spinning on this one processor.
    } while (ph || (need_wait && sent_here && atomic_read(&po->tx_ring.pending)));

    err = len_sum;
    goto out_put;

// The head was not moved, so the next call starts again at this frame.
out_status:
    frame_status_set(po, ph, status);
    kfree_skb(skb);
out_put:
    dev_put(dev);
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}
