// Sending UDP and UDP-Lite datagrams over IPv4: destination and route
// choice, the one-call path, corking, page sends, the header with its
// checksum in every mode and segmentation offload marking.
#include <net/udp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/route_msg.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>

// A send either builds one datagram at once, with no need of the socket lock, or appends to the
// socket's write queue under it. While up->pending is set a cork is open: the destination is fixed
// in inet->cork.fl4, so later sends skip address parsing and the route lookup. Both ways end in
// udp4_send_datagram, which fills in the header, settles the checksum and hands the buffer to IP.
// Page sends carry no address of their own, so they open the cork through an empty udp_sendmsg and
// append after it.
static constexpr unsigned int MSG_DONTROUTE_FLAG = 0x4;
static constexpr unsigned int MSG_SENDPAGE_NOTLAST_FLAG = 0x20000;
static constexpr u8 UDP_TOS_MASK = 0x1e;

static bool ipv4_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }

void udp_count(const net_namespace *net, int field, bool lite)
{
    ipv4_net_state *st = ipv4_net(net);
    atomic_inc(lite ? &st->udplite_statistics[field] : &st->udp_statistics[field]);
}

unsigned int udp_count_read(const net_namespace *net, int field, bool lite)
{
    ipv4_net_state *st = ipv4_net(net);
    return (unsigned int)atomic_read(lite ? &st->udplite_statistics[field] : &st->udp_statistics[field]);
}

int udplite_append_copy(void *from, char *to, int, int len, int, skbuff *)
{
    msg_header *msg = static_cast<msg_header *>(from);
    return _copy_from_iter_full(to, (size_t)len, &msg->msg_iter) ? 0 : -EFAULT;
}

// With pcslen 20 a 108-byte datagram gets 20, with pcslen 200 it gets 108. The result can be 0,
// which udp4_send_datagram treats as full coverage.
int udplite_send_coverage(const sock *sk, int len)
{
    const udp_socket *up = udp_sk(sk);
    if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len)
        return up->pcslen;
    return len;
}

void udp4_hwcsum(skbuff *skb, __be32 src, __be32 dst)
{
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    udphdr *uh = udp_hdr(skb);
    if (!skb_has_frag_list(skb)) {
        // The device sums from csum_start to the end and stores the result csum_offset bytes
        // further on; 6 is where check sits, after three 16-bit fields. The field is seeded with
        // the uncomplemented pseudo-header sum, which the device then adds in.
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = cpu_to_be16((u16)~csum_tcpudp_magic(&src, &dst, (u32)len, IPPROTO_UDP_PROTO, 0));
        return;
    }
    // The device cannot finish a sum spread over a list of buffers.
    u32 csum = 0;
    // Becomes the size of the head buffer alone: 3000 bytes with two listed buffers of 1000 leave
    // 1000 to sum here, the rest coming from each buffer's stored csum.
    int hlen = len;
    for (skbuff *frag = skb_sinfo(skb)->fraglist; frag; frag = frag->next) {
        csum = csum_add(csum, frag->csum);
        hlen -= (int)frag->len;
    }
    csum = skb_checksum(skb, offset, hlen, csum);
    skb->ip_summed = ip_summed_none;
    uh->check = cpu_to_be16(udp_csum_field(csum_tcpudp_magic(&src, &dst, (u32)len, IPPROTO_UDP_PROTO, csum)));
}

void udp_set_csum(bool nocheck, skbuff *skb, __be32 saddr, __be32 daddr, int len)
{
    udphdr *uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = cpu_to_be16((u16)~csum_tcpudp_magic(&saddr, &daddr, (u32)len, IPPROTO_UDP_PROTO, 0));
    } else if (skb->ip_summed == ip_summed_partial) {
        // The inner sum is left to the device: the outer one covers the
        // bytes up to the inner checksum start and the inner seed.
        uh->check = 0;
        const int inner = skb_checksum_start_offset(skb) - skb_transport_offset(skb);
        u32 csum = csum_partial(skb_transport_header(skb), inner, 0);
        u16 *inner_field = reinterpret_cast<u16 *>(skb_checksum_start(skb) + skb->csum_offset);
        // Once the inner checksum is filled in, everything from its start onwards sums to the
        // complement of the seed now in that field. Adding that complement stands in for the whole
        // inner packet, so its payload is never read. The ports and length must already be in the
        // header, since they are part of the bytes summed above.
        csum = csum_add(csum, (u32)(u16)~be16_to_cpu(*inner_field));
        uh->check = cpu_to_be16(udp_csum_field(csum_tcpudp_magic(&saddr, &daddr, (u32)len, IPPROTO_UDP_PROTO, csum)));
    } else {
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = cpu_to_be16((u16)~csum_tcpudp_magic(&saddr, &daddr, (u32)len, IPPROTO_UDP_PROTO, 0));
    }
}

int udp4_send_datagram(skbuff *skb, ipv4_flow_key *fl4, ip_cork *cork)
{
    sock *sk = skb->sk;
    inet_sock *inet = inet_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    const int datalen = len - (int)sizeof(udphdr);
    udphdr *uh = udp_hdr(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl4->uli.ports.dport;
    uh->len = cpu_to_be16((u16)len);
    uh->check = 0;

    u32 csum = 0;
    if (cork->gso_size) {
        const int hlen = (int)(skb->trans_hdr - skb->net_hdr);
        // A full segment must fit the fragment size together with its headers: with a 20-byte IP
        // header, 20 + 8 + 1472 fits 1500 and a gso_size of 1473 does not.
        if (hlen + (int)sizeof(udphdr) + cork->gso_size > (int)cork->fragsize ||
            datalen > cork->gso_size * (int)UDP_MAX_SEGMENTS || sk->sk_no_check_tx) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // Segmentation here needs a checksum the device completes over the plain UDP payload,
        // which partial coverage or a transform on the route rules out.
        if (skb->ip_summed != ip_summed_partial || is_lite || (skb_dst(skb) && skb_dst(skb)->xfrm)) {
            kfree_skb(skb);
            return -EIO;
        }
        // A payload of at most one segment goes out as an ordinary datagram. Otherwise the count
        // rounds up: 3000 bytes at 1200 give (3000 + 1199) / 1200 = 3 segments, the last of 600.
        if (datalen > cork->gso_size) {
            skb_shinfo *si = skb_sinfo(skb);
            si->gso_size = cork->gso_size;
            si->gso_type = SKB_GSO_UDP_L4;
            si->gso_segs = (u16)((datalen + cork->gso_size - 1) / cork->gso_size);
        }
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    }
    if (is_lite) {
        // Never left to the device: the coverage may end inside the data.
        const int cscov = udplite_send_coverage(sk, len);
        // UDP-Lite carries the coverage where UDP has its length. A coverage of 0 is sent as 0 and
        // stands for the whole datagram, hence the fall back to len in the sum below.
        if (cscov < len)
            uh->len = cpu_to_be16((u16)cscov);
        skb->ip_summed = ip_summed_none;
        csum = skb_checksum(skb, offset, cscov ? cscov : len, 0);
    } else if (sk->sk_no_check_tx) {
        skb->ip_summed = ip_summed_none;
        goto send;
    } else if (skb->ip_summed == ip_summed_partial) {
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    } else {
        // skb->csum already holds the payload's sum, so only the 8 header bytes are added; check
        // must still be 0 at this point.
        csum = csum_partial(uh, (int)sizeof(udphdr), skb->csum);
        for (skbuff *frag = skb_sinfo(skb)->fraglist; frag; frag = frag->next)
            csum = csum_add(csum, frag->csum);
    }
    uh->check = cpu_to_be16(udp_csum_field(csum_tcpudp_magic(&fl4->saddr, &fl4->daddr, (u32)len,
                                                              (u8)sk->sk_protocol, csum)));
send: {
    net_namespace *net = sock_net(sk);
    int err = ip_send_skb_out(net, skb);
    if (err) {
        // A local drop for lack of buffers is counted but reported as success unless the socket
        // asked for errors through recverr.
        if (err == -ENOBUFS && !inet->recverr) {
            udp_count(net, UDP_MIB_SNDBUFERRORS, is_lite);
            err = 0;
        }
    } else {
        udp_count(net, UDP_MIB_OUTDATAGRAMS, is_lite);
    }
    return err;
}
}

int udp_push_pending_frames(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv4_flow_key *fl4 = &inet->cork.fl4;
    int err = 0;
    skbuff *skb = ip_make_skb_from_queue(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
    if (skb)
        err = udp4_send_datagram(skb, fl4, &inet->cork.base);
    // The cork closes whether or not the send worked, and also when the queue gave no buffer, so
    // the next send picks its destination afresh.
    up->len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

void udp_flush_pending_frames(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    if (up->pending) {
        up->len = 0;
        WRITE_ONCE(up->pending, 0);
        ip_flush_pending(sk);
    }
}

// Returns 1 when some message belongs to another level, which tells udp_sendmsg to run the IP
// parser as well, 0 when none does and a negative error for a malformed one. A repeated
// UDP_SEGMENT overwrites the earlier value.
int udp_cmsg_send(sock *, msg_header *msg, u16 *gso_size)
{
    const u8 *buf = static_cast<const u8 *>(msg->msg_control);
    const size_t total = msg->msg_controllen;
    bool need_ip = false;
    // The first test keeps the unsigned subtraction from wrapping when the buffer is shorter than
    // one header. Alignment may carry off past total, which ends the loop.
    for (size_t off = 0; total >= CMSG_HDR_LEN && off <= total - CMSG_HDR_LEN;) {
        cmsg_header cmsg;
        memcpy(&cmsg, buf + off, sizeof(cmsg));
        if (cmsg.cmsg_len < CMSG_HDR_LEN || cmsg.cmsg_len > total - off)
            return -EINVAL;
        const u8 *data = buf + off + CMSG_HDR_LEN;
        off += cmsg_align(cmsg.cmsg_len);
        if (cmsg.cmsg_level != SOL_UDP_LEVEL) {
            need_ip = true;
            continue;
        }
        if (cmsg.cmsg_type != UDP_SEGMENT || cmsg.cmsg_len != CMSG_HDR_LEN + sizeof(u16))
            return -EINVAL;
        u16 v;
        memcpy(&v, data, sizeof(v));
        *gso_size = v;
    }
    return need_ip ? 1 : 0;
}

int udp_sendmsg(sock *sk, msg_header *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    udp_socket *up = udp_sk(sk);
    net_namespace *net = sock_net(sk);
    const bool is_lite = udp_is_lite(sk);
    ipv4_flow_key fl4_stack;
    ipv4_flow_key_clear(&fl4_stack);
    ipv4_flow_key *fl4;
    ip_send_params ipc;
    ipv4_route *rt = nullptr;
    bool free_opt = false;
    bool connected = false;
    __be32 daddr = 0, faddr, saddr;
    __be16 dport = 0;
    int ulen = (int)len;
    int err;
    int tos;

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB_FLAG)
        return -EOPNOTSUPP;

    const bool corkreq = READ_ONCE(up->corkflag) || (msg->msg_flags & MSG_MORE_FLAG);
    ip_getfrag_fn getfrag = is_lite ? udplite_append_copy : ip_generic_getfrag;
    ipcm_init(&ipc);
    fl4 = &inet->cork.fl4;

    // Read without the lock as a hint and tested again under it, as another thread may have pushed
    // the cork in between; the call then goes on as a fresh send.
    if (READ_ONCE(up->pending)) {
        // The cork fixes destination and parameters: just append.
        lock_sock(sk);
        if (up->pending) {
            if (up->pending != AF_INET) {
                release_sock(sk);
                return -EINVAL;
            }
            // Skips the addition of the header size, which only the first piece of a datagram
            // pays: sends of 100 and 50 bytes leave up->len at 108 + 50 = 158.
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += (int)sizeof(udphdr);

    if (msg->msg_name) {
        const sockaddr_in *usin = static_cast<const sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET && usin->sin_family != 0)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (!dport)
            return -EINVAL;
    } else {
        if (sk->sk_state != 1)
            return -EDESTADDRREQ;
        daddr = sk->skc_daddr;
        dport = sk->skc_dport;
        // Allows use of the route cached in the socket. Whatever can change the route clears it
        // further down: control messages, source routing, on-link sending, multicast.
        connected = true;
    }

    ipc.gso_size = READ_ONCE(up->gso_size);
    ipc.oif = sk->sk_bound_dev_if;
    ipc.addr = inet->inet_saddr;
    ipc.mark = sk->sk_mark;
    ipc.tsflags = sk->sk_tsflags;
    ipc.protocol = (u8)sk->sk_protocol;

    if (msg->msg_controllen) {
        err = udp_cmsg_send(sk, msg, &ipc.gso_size);
        if (err > 0)
            err = ip_cmsg_send_parse(sk, msg, &ipc, sk->sk_family == AF_INET6);
        if (err < 0) {
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free_opt = true;
        connected = false;
    }
    if (!ipc.opt) {
        rcu_read_lock();
        ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            const size_t sz = sizeof(*inet_opt) + inet_opt->opt.optlen;
            // Copied because the record may be replaced once the read section ends; the allocation
            // may not sleep inside it.
            ipc.opt = static_cast<ip_options_record *>(kmalloc(sz, GFP_ATOMIC));
            if (ipc.opt) {
                memcpy(ipc.opt, inet_opt, sz);
                free_opt = true;
            }
        }
        rcu_read_unlock();
    }

    saddr = ipc.addr;
    // From here ipc.addr means the final destination, no longer the source, which has moved to
    // saddr. With source routing faddr becomes the first hop, and only the flow key gets it.
    ipc.addr = faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out_free;
        }
        faddr = ipc.opt->opt.faddr;
        connected = false;
    }
    tos = (ipc.tos >= 0 ? ipc.tos : inet->tos) & UDP_TOS_MASK;
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE_FLAG) ||
        (ipc.opt && (ipc.opt->opt.state & IPOPT_STATE_IS_STRICTROUTE))) {
        tos |= RTO_ONLINK;
        connected = false;
    }

    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = false;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }
    // No L3 master devices exist here to reroute a broadcast through.

    if (connected)
        rt = reinterpret_cast<ipv4_route *>(sk_dst_check(sk, 0));
    if (!rt) {
        fl4 = &fl4_stack;
        fl4->flowi4_oif = ipc.oif;
        fl4->flowi4_mark = ipc.mark;
        fl4->flowi4_tos = (u8)tos;
        fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
        fl4->flowi4_proto = (u8)sk->sk_protocol;
        fl4->flowi4_flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
        fl4->daddr = faddr;
        fl4->saddr = saddr;
        fl4->uli.ports.dport = dport;
        fl4->uli.ports.sport = inet->inet_sport;
        fl4->flowi4_uid = sk->sk_uid;
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            // Cleared because the exit path passes rt to ip_rt_put, which must not be given an
            // error pointer.
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        if (connected) {
            dst_hold(&rt->dst);
            dst *old = sk->sk_dst_cache;
            sk->sk_dst_cache = &rt->dst;
            if (old)
                dst_release(old);
        }
    } else {
        // The cached route answers for the flow the connect resolved.
        fl4 = &fl4_stack;
        fl4->daddr = faddr;
        fl4->saddr = saddr ? saddr : inet->inet_saddr;
        fl4->uli.ports.dport = dport;
        fl4->uli.ports.sport = inet->inet_sport;
        fl4->flowi4_proto = (u8)sk->sk_protocol;
    }

    if (msg->msg_flags & MSG_CONFIRM_FLAG) {
        if ((msg->msg_flags & MSG_PROBE_FLAG) && rt->dst.ops->confirm_neigh)
            rt->dst.ops->confirm_neigh(&rt->dst, &fl4->daddr);
        // An empty probe only confirms the neighbour; no datagram is sent.
        if ((msg->msg_flags & MSG_PROBE_FLAG) && !len) {
            err = 0;
            goto out;
        }
    }
    saddr = fl4->saddr;
    if (!ipc.addr)
        daddr = ipc.addr = fl4->daddr;

    if (!corkreq) {
        ip_cork cork; // ip_make_skb_oneshot sets what it and the send read
        dst *d = &rt->dst;
        // The reference moves into d, so the exit path has none to drop. Whatever the builder
        // leaves in d is released here.
        rt = nullptr;
        skbuff *skb = ip_make_skb_oneshot(sk, fl4, getfrag, msg, ulen, (int)sizeof(udphdr), &ipc, &d, &cork,
                                          msg->msg_flags);
        if (d)
            dst_release(d);
        err = 0;
        if (IS_ERR(skb))
            err = (int)PTR_ERR(skb);
        else if (skb)
            err = udp4_send_datagram(skb, fl4, &cork);
        goto out;
    }

    lock_sock(sk);
    // The route was resolved without the lock, so another sender may have opened a cork meanwhile;
    // its destination must not be overwritten.
    if (up->pending) {
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    fl4 = &inet->cork.fl4;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport;
    fl4->uli.ports.sport = inet->inet_sport;
    WRITE_ONCE(up->pending, AF_INET);

do_append_data: {
    up->len = (u16)(up->len + ulen);
    dst *d = rt ? &rt->dst : nullptr;
    rt = nullptr;
    err = ip_append_data_sock(sk, fl4, getfrag, msg, ulen, (int)sizeof(udphdr), &ipc, &d,
                              corkreq ? msg->msg_flags | MSG_MORE_FLAG : msg->msg_flags);
    if (d)
        dst_release(d);
    // A failure throws away the pieces queued earlier too. A corked append that leaves the queue
    // empty clears pending, so the destination can be chosen again.
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        WRITE_ONCE(up->pending, 0);
    release_sock(sk);
}

out:
    ip_rt_put(rt);
out_free:
    if (free_opt)
        kfree(ipc.opt);
    if (!err)
        return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && (sk->sk_socket->flags & (1ul << SOCK_NOSPACE))))
        udp_count(net, UDP_MIB_SNDBUFERRORS, is_lite);
    return err;
}

int udp_send_page(sock *sk, struct page *page, int offset, size_t size, int flags)
{
    inet_sock *inet = inet_sk(sk);
    udp_socket *up = udp_sk(sk);
    if (flags & (int)MSG_SENDPAGE_NOTLAST_FLAG)
        flags |= (int)MSG_MORE_FLAG;

    if (!up->pending) {
        // An empty corked send fixes the destination of a connected socket.
        msg_header msg = {};
        msg.msg_flags = (unsigned int)flags | MSG_MORE_FLAG;
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, nullptr, 0, 0);
        const int ret = udp_sendmsg(sk, &msg, 0);
        if (ret < 0)
            return ret;
    }

    // udp_sendmsg released the lock, so the cork it opened may have been pushed by another thread
    // before this point.
    lock_sock(sk);
    int ret;
    if (!up->pending) {
        release_sock(sk);
        return -EINVAL;
    }
    ret = ip_append_page_sock(sk, &inet->cork.fl4, page, offset, size, (unsigned int)flags);
    // The lock goes first because the fallback sends through the socket's ordinary path, which
    // takes it again.
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        return sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        release_sock(sk);
        return ret;
    }
    up->len = (u16)(up->len + size);
    if (!(READ_ONCE(up->corkflag) || (flags & (int)MSG_MORE_FLAG)))
        ret = udp_push_pending_frames(sk);
    if (!ret)
        ret = (int)size;
    release_sock(sk);
    return ret;
}
