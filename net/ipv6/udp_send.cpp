// UDP over IPv6: the send call of UDP and UDP-Lite, corking, and the
// finish of each datagram with its header, checksum and counters.
#include <net/udp6.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_flowlabel.h>
#include <net/ip6_core_calls.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/socket.h>
#include <uapi/in.h>
#include <net/dev_path.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>

int udplite6_getfrag(void *from, char *to, int, int len, int, skbuff *)
{
    msg_header *msg = static_cast<msg_header *>(from);
    return _copy_from_iter_full(to, (size_t)len, &msg->msg_iter) ? 0 : -EFAULT;
}

namespace {

// The device finishes a one-buffer sum; a list of buffers is summed here.
void udp6_hwcsum(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr)
{
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    udphdr *uh = udp_hdr(skb);
    if (!skb_has_frag_list(skb)) {
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = cpu_to_be16((u16)csum_ipv6_pseudo(saddr, daddr, (u32)len, NEXTHDR_UDP));
        return;
    }
    u32 csum = 0;
    int hlen = len;
    for (skbuff *frag = skb_sinfo(skb)->fraglist; frag; frag = frag->next) {
        csum = csum_add(csum, frag->csum);
        hlen -= (int)frag->len;
    }
    csum = skb_checksum(skb, offset, hlen, csum);
    skb->ip_summed = ip_summed_none;
    uh->check = cpu_to_be16(udp_csum_field(csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_UDP, csum)));
}

void udp6_count_irq(const net_namespace *net, int field, bool lite)
{
    irq_save_guard irq;
    udp6_count(net, field, lite);
}

} // namespace

int udp6_send_skb(skbuff *skb, ipv6_flow_key *fl6, ip_cork *cork)
{
    sock *sk = skb->sk;
    udp_socket *up = udp_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const int offset = skb_transport_offset(skb);
    const int len = (int)skb->len - offset;
    const int datalen = len - (int)sizeof(udphdr);
    const in6_addr *saddr = as_in6(fl6->saddr), *daddr = as_in6(fl6->daddr);
    udphdr *uh = udp_hdr(skb);
    uh->source = fl6->uli.ports.sport;
    uh->dest = fl6->uli.ports.dport;
    uh->len = cpu_to_be16((u16)len);
    uh->check = 0;

    u32 csum = 0;
    if (cork->gso_size) {
        const int hlen = (int)(skb->trans_hdr - skb->net_hdr);
        if (hlen + (int)sizeof(udphdr) + cork->gso_size > (int)cork->fragsize ||
            datalen > cork->gso_size * (int)UDP_MAX_SEGMENTS || up->no_check6_tx) {
            kfree_skb(skb);
            return -EINVAL;
        }
        if (skb->ip_summed != ip_summed_partial || is_lite || (skb_dst(skb) && skb_dst(skb)->xfrm)) {
            kfree_skb(skb);
            return -EIO;
        }
        if (datalen > cork->gso_size) {
            skb_shinfo *si = skb_sinfo(skb);
            si->gso_size = cork->gso_size;
            si->gso_type = SKB_GSO_UDP_L4;
            si->gso_segs = (u16)((datalen + cork->gso_size - 1) / cork->gso_size);
        }
        udp6_hwcsum(skb, saddr, daddr);
        goto send;
    }
    if (is_lite) {
        // Never left to the device: the coverage may end inside the data.
        int cscov = len;
        if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
            uh->len = cpu_to_be16(up->pcslen);
            if (up->pcslen)
                cscov = up->pcslen;
        }
        skb->ip_summed = ip_summed_none;
        csum = skb_checksum(skb, offset, cscov, 0);
    } else if (up->no_check6_tx) {
        skb->ip_summed = ip_summed_none;
        goto send;
    } else if (skb->ip_summed == ip_summed_partial) {
        udp6_hwcsum(skb, saddr, daddr);
        goto send;
    } else {
        csum = csum_partial(uh, (int)sizeof(udphdr), skb->csum);
        for (skbuff *frag = skb_sinfo(skb)->fraglist; frag; frag = frag->next)
            csum = csum_add(csum, frag->csum);
    }
    uh->check = cpu_to_be16(udp_csum_field(csum_ipv6_magic(saddr, daddr, (u32)len, fl6->flowi6_proto, csum)));
send: {
    net_namespace *net = sock_net(sk);
    int err = ip6_send_datagram(skb);
    if (err) {
        if (err == -ENOBUFS && !inet6_sk(sk)->recverr) {
            udp6_count_irq(net, UDP_MIB_SNDBUFERRORS, is_lite);
            err = 0;
        }
    } else {
        udp6_count_irq(net, UDP_MIB_OUTDATAGRAMS, is_lite);
    }
    return err;
}
}

int udp6_push_pending_frames(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    if (up->pending == AF_INET)
        return udp_push_pending_frames(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    // The cork is released by the finish: keep what the send needs.
    ipv6_flow_key fl6 = np->cork.fl6;
    ip_cork base = np->cork.base;
    int err = 0;
    skbuff *skb = ip6_cork_finish(sk);
    if (skb)
        err = udp6_send_skb(skb, &fl6, &base);
    up->len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

namespace {

void udp6_flush_pending(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    if (up->pending == AF_INET) {
        udp_flush_pending_frames(sk);
        return;
    }
    if (up->pending) {
        up->len = 0;
        WRITE_ONCE(up->pending, 0);
        ip6_flush_pending_frames(sk);
    }
}

// The IPv4 send of a dual-stack socket, with the name as given restored.
int udp6_send_v4(sock *sk, msg_header *msg, size_t len, const sockaddr_in6 *sin6)
{
    if (sk->sk_ipv6only)
        return -ENETUNREACH;
    void *name = msg->msg_name;
    const int namelen = msg->msg_namelen;
    sockaddr_in sin = {};
    if (sin6) {
        sin.sin_family = AF_INET;
        sin.sin_port = sin6->sin6_port ? sin6->sin6_port : sk->skc_dport;
        memcpy(&sin.sin_addr.s_addr, sin6->sin6_addr.s6_addr + 12, 4);
        msg->msg_name = &sin;
        msg->msg_namelen = (int)sizeof(sin);
    }
    const int err = udp_sendmsg(sk, msg, len);
    msg->msg_name = name;
    msg->msg_namelen = namelen;
    return err;
}

} // namespace

int udp6_sendmsg(sock *sk, msg_header *msg, size_t len)
{
    udp_socket *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const bool corkreq = READ_ONCE(up->corkflag) || (msg->msg_flags & MSG_MORE_FLAG);
    ip_getfrag_fn getfrag = is_lite ? udplite6_getfrag : ip_generic_getfrag;

    ipcm6_cookie ipc6;
    ipcm6_init(&ipc6);
    ipc6.gso_size = READ_ONCE(up->gso_size);
    ipc6.mark = sk->sk_mark;
    ipc6.tsflags = sk->sk_tsflags;

    sockaddr_in6 *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
    in6_addr daddr_buf;
    const in6_addr *daddr = nullptr;
    if (sin6) {
        if (msg->msg_namelen < 2)
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            if (msg->msg_namelen < SIN6_LEN_RFC2133)
                return -EINVAL;
            daddr_buf = sin6->sin6_addr;
            if (ipv6_addr_any(&daddr_buf) && ipv6_addr_v4mapped(&np->saddr)) {
                memset(daddr_buf.s6_addr, 0, 16);
                daddr_buf.s6_addr[10] = daddr_buf.s6_addr[11] = 0xff;
                daddr_buf.s6_addr[12] = 127;
                daddr_buf.s6_addr[15] = 1;
            }
            daddr = &daddr_buf;
            break;
        case AF_INET:
            return udp6_send_v4(sk, msg, len, nullptr);
        case 0:
            sin6 = nullptr;
            break;
        default:
            return -EINVAL;
        }
    }
    if (!sin6 && !up->pending) {
        if (sk->sk_state != 1)
            return -EDESTADDRREQ;
        daddr = as_in6(sk->sk_v6_daddr);
    }
    if (daddr && !up->pending && ipv6_addr_v4mapped(daddr)) {
        sockaddr_in6 mapped = {};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = sin6 ? sin6->sin6_port : sk->skc_dport;
        mapped.sin6_addr = *daddr;
        return udp6_send_v4(sk, msg, len, &mapped);
    }
    if (up->pending == AF_INET)
        return udp_sendmsg(sk, msg, len);
    if (len > 2147483647u - sizeof(udphdr))
        return -EMSGSIZE;

    int err = 0;
    // The cork counts the header among the bytes appended.
    const int ulen = (int)len + (int)sizeof(udphdr);
    if (up->pending) {
        lock_sock(sk);
        if (likely(up->pending)) {
            if (up->pending != AF_INET6) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            // An append: the first call's destination and route hold.
            ipc6.dontfrag = ipc6.dontfrag < 0 ? (s8)np->dontfrag : ipc6.dontfrag;
            // The header was counted by the first append.
            up->len = (u16)(up->len + len);
            err = ip6_append_data(sk, getfrag, msg, (int)len, (int)sizeof(udphdr), &ipc6, &np->cork.fl6,
                                  np->cork.base.route, msg->msg_flags | (corkreq ? MSG_MORE_FLAG : 0));
            if (err)
                udp6_flush_pending(sk);
            else if (!corkreq)
                err = udp6_push_pending_frames(sk);
            else if (skb_queue_empty(&sk->sk_write_queue))
                WRITE_ONCE(up->pending, 0);
            if (err > 0)
                err = np->recverr ? (err == NET_XMIT_CN ? 0 : -ENOBUFS) : 0;
            release_sock(sk);
            goto out_counts;
        }
        release_sock(sk);
    }

    {
        ipv6_flow_key fl6;
        ipv6_record_clear(&fl6);
        ip6_fl_record *flowlabel = nullptr;
        bool connected = false;
        if (sin6) {
            if (!sin6->sin6_port)
                return -EINVAL;
            fl6.uli.ports.dport = sin6->sin6_port;
            ipv6_addr_copy(fl6.daddr, daddr->s6_addr);
            if (np->sndflow) {
                fl6.flowlabel = sin6->sin6_flowinfo & cpu_to_be32(IPV6_FLOWINFO_MASK);
                // Without exclusive labels in use any label may be sent.
                if (fl6.flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) {
                    flowlabel = fl6_sock_label_lookup(sk, fl6.flowlabel);
                    if (IS_ERR(flowlabel))
                        return -EINVAL;
                }
            }
            if (msg->msg_namelen >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id &&
                ipv6_addr_needs_scope(ipv6_addr_type(daddr)))
                fl6.flowi6_oif = (int)sin6->sin6_scope_id;
        } else {
            fl6.uli.ports.dport = sk->skc_dport;
            ipv6_addr_copy(fl6.daddr, sk->sk_v6_daddr);
            fl6.flowlabel = np->flow_label;
            connected = true;
        }
        if (!fl6.flowi6_oif)
            fl6.flowi6_oif = sk->sk_bound_dev_if;
        if (!fl6.flowi6_oif)
            fl6.flowi6_oif = np->sticky_pktinfo_ifindex;
        fl6.flowi6_uid = sk->sk_uid;

        ipv6_opt_set opt_space;
        ipv6_opt_set *opt = nullptr;
        if (msg->msg_controllen) {
            memset(&opt_space, 0, sizeof(opt_space));
            opt_space.tot_len = (int)sizeof(opt_space);
            ipc6.opt = &opt_space;
            err = udp_cmsg_send(sk, msg, &ipc6.gso_size);
            if (err > 0)
                err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6);
            if (err < 0) {
                fl6_sock_label_put(flowlabel);
                return err;
            }
            err = 0;
            if ((fl6.flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) && !flowlabel) {
                flowlabel = fl6_sock_label_lookup(sk, fl6.flowlabel);
                if (IS_ERR(flowlabel))
                    return -EINVAL;
            }
            if (!(opt_space.opt_nflen | opt_space.opt_flen))
                ipc6.opt = nullptr;
            connected = false;
        }
        rcu_read_lock();
        if (!ipc6.opt) {
            opt = READ_ONCE(np->opt);
            if (opt && !refcount_inc_not_zero(&opt->refcnt))
                opt = nullptr;
            ipc6.opt = opt;
        }
        ipv6_opt_set merge_space;
        if (flowlabel)
            ipc6.opt = fl6_merge_options(&merge_space, flowlabel, ipc6.opt);
        ipv6_opt_set fixup_space;
        ipc6.opt = ipv6_fixup_options(&fixup_space, ipc6.opt);
        rcu_read_unlock();

        fl6.flowi6_proto = (u8)sk->sk_protocol;
        fl6.flowi6_mark = ipc6.mark;
        if (ipv6_addr_any(as_in6(fl6.saddr)) && !ipv6_addr_any(&np->saddr))
            ipv6_addr_copy(fl6.saddr, np->saddr.s6_addr);
        fl6.uli.ports.sport = inet->inet_sport;
        // Sending to :: means this host.
        if (ipv6_addr_any(as_in6(fl6.daddr)))
            fl6.daddr[15] = 1;

        in6_addr final_dst;
        const in6_addr *final_p = fl6_update_dst(&fl6, ipc6.opt, &final_dst);
        if (final_p)
            connected = false;
        if (!fl6.flowi6_oif && ipv6_addr_is_multicast(as_in6(fl6.daddr))) {
            fl6.flowi6_oif = np->mcast_oif;
            connected = false;
        } else if (!fl6.flowi6_oif) {
            fl6.flowi6_oif = np->ucast_oif;
        }
        if (ipc6.tclass < 0)
            ipc6.tclass = np->tclass;
        fl6.flowlabel = cpu_to_be32((u32)ipc6.tclass << 20) | fl6.flowlabel;

        dst *d = ip6_sk_dst_lookup_flow(sk, &fl6, final_p, connected);
        if (IS_ERR(d)) {
            err = (int)PTR_ERR(d);
            goto out_opt;
        }
        if (ipc6.hlimit < 0)
            ipc6.hlimit = (s16)(ipv6_addr_is_multicast(as_in6(fl6.daddr)) ? np->mcast_hops : np->hop_limit);
        if (ipc6.hlimit < 0)
            ipc6.hlimit = (s16)ip6_dst_hoplimit(d);
        if (msg->msg_flags & MSG_CONFIRM_FLAG) {
            if ((msg->msg_flags & MSG_PROBE_FLAG) && d->ops && d->ops->confirm_neigh)
                d->ops->confirm_neigh(d, fl6.daddr);
            if ((msg->msg_flags & MSG_PROBE_FLAG) && !len) {
                err = 0;
                dst_release(d);
                goto out_opt;
            }
        }

        if (!corkreq) {
            ip6_cork cork;
            skbuff *skb = ip6_build_datagram(sk, getfrag, msg, ulen, (int)sizeof(udphdr), &ipc6, &fl6, d,
                                             msg->msg_flags, &cork);
            err = PTR_ERR_OR_ZERO(skb);
            if (skb && !IS_ERR(skb))
                err = udp6_send_skb(skb, &fl6, &cork.base);
            dst_release(d);
            goto out_opt;
        }

        lock_sock(sk);
        if (unlikely(up->pending)) {
            release_sock(sk);
            dst_release(d);
            err = -EINVAL;
            goto out_opt;
        }
        WRITE_ONCE(up->pending, AF_INET6);
        ipc6.dontfrag = ipc6.dontfrag < 0 ? (s8)np->dontfrag : ipc6.dontfrag;
        up->len = (u16)(up->len + len + sizeof(udphdr));
        err = ip6_append_data(sk, getfrag, msg, ulen, (int)sizeof(udphdr), &ipc6, &fl6, d,
                              msg->msg_flags | MSG_MORE_FLAG);
        if (err)
            udp6_flush_pending(sk);
        else if (skb_queue_empty(&sk->sk_write_queue))
            WRITE_ONCE(up->pending, 0);
        if (err > 0)
            err = np->recverr ? (err == NET_XMIT_CN ? 0 : -ENOBUFS) : 0;
        release_sock(sk);
        dst_release(d);
    out_opt:
        if (opt && refcount_dec_and_test(&opt->refcnt))
            sock_kfree_s(sk, opt, opt->tot_len);
        fl6_sock_label_put(flowlabel);
    }

out_counts:
    if (!err)
        return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && (sk->sk_socket->flags & (1ul << SOCK_NOSPACE))))
        udp6_count_irq(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_lite);
    return err;
}
