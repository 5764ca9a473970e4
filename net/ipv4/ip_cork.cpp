// Datagram corking: the data of one or more sends is appended to a queue
// of buffers cut at the future fragment boundaries, each with header room,
// so that the finished datagram leaves through the fragment-list way
// without a copy. The socket forms run under the socket lock.
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/ethernet.h>
#include <net/ip_fib.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/err.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/bug.h>

// Linear buffers stay below this; larger ones take page fragments.
constexpr unsigned int CORK_LINEAR_LIMIT = 16128;
constexpr unsigned int CORK_PAGED_HEAD = 176;
constexpr u16 ICMP_COUNT_PROTO = IPPROTO_ICMP;
constexpr u16 RAW_SOCK_TYPE = 3;

static bool ip_sk_use_pmtu(const sock *sk) { return READ_ONCE(inet_sk(sk)->pmtudisc) < IP_PMTUDISC_PROBE; }

// The task's fragment when the socket may sleep with file-system access
// and uses no emergency reserves, else its own.
static page_frag *sk_page_frag_of(sock *sk)
{
    const gfp_t gfp = sk->sk_allocation;
    if ((gfp & (__GFP_DIRECT_RECLAIM | __GFP_FS | __GFP_MEMALLOC)) == (__GFP_DIRECT_RECLAIM | __GFP_FS))
        return &get_current()->task_frag;
    return &sk->sk_frag;
}

static void ip_cork_release(ip_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    if (cork->route) {
        dst_release(cork->route);
        cork->route = nullptr;
    }
}

int ip_cork_setup(sock *sk, ip_cork *cork, ip_send_params *ipc, dst **rtp)
{
    dst *rt = *rtp;
    if (!rt)
        return -EFAULT;

    ip_options_record *opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = static_cast<ip_options *>(kmalloc(sizeof(ip_options) + MAX_IP_OPTIONS, sk->sk_allocation));
            if (!cork->opt)
                return -ENOBUFS;
        }
        memcpy(cork->opt, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }

    cork->fragsize = ip_sk_use_pmtu(sk) ? dst_mtu(rt) : READ_ONCE(rt->dev->mtu);
    if (cork->fragsize < IPV4_MIN_MTU)
        return -ENETUNREACH;

    cork->gso_size = ipc->gso_size;
    cork->route = rt;
    // The cork owns the route now.
    *rtp = nullptr;

    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->mark = ipc->mark;
    cork->priority = ipc->priority;
    cork->transmit_time = ipc->transmit_time;
    cork->tx_flags = 0;
    if (ipc->tsflags)
        __sock_tx_timestamp(ipc->tsflags, &cork->tx_flags);
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        cork->tx_flags |= SKBTX_WIFI_STATUS;
    return 0;
}

// Moves the bytes past the last buffer's 8-byte boundary into the new one,
// with their share of the running checksum.
static void cork_move_gap(skbuff *prev, skbuff *skb, unsigned int maxfraglen, int fraggap, u8 *to)
{
    const u32 csum = skb_copy_and_csum_bits(prev, (int)maxfraglen, to, fraggap);
    skb->csum = csum;
    prev->csum = csum_sub(prev->csum, csum);
    // Our own buffer, never shared: trimming it cannot fail.
    WARN_ON(pskb_trim(prev, maxfraglen));
}

// The completion record on a buffer that has none; the record's first
// reference moves to the first such buffer.
static __always_inline void cork_zcopy_attach(skbuff *skb, zerocopy_info *uarg, bool *extra_uref)
{
    if (!skb || !uarg || skb_zcopy(skb))
        return;
    if (*extra_uref)
        *extra_uref = false;
    else
        refcount_inc(&uarg->refs);
    skb_sinfo(skb)->zerocopy_arg = uarg;
    skb_sinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
}

// Copies up to copy bytes of the datagram into the socket's page fragment,
// as a new fragment of skb or the end of its last one. Returns the bytes
// copied, -ENOMEM, -EMSGSIZE with every fragment slot used, or -EFAULT.
int ip_append_page_frag(sock *sk, page_frag *pfrag, skbuff *skb, ip_getfrag_fn getfrag, void *from, int offset,
                        int copy)
{
    skb_shinfo *si = skb_sinfo(skb);
    int i = si->nr_frags;
    if (!sk_page_frag_refill(sk, pfrag))
        return -ENOMEM;
    if (!(i > 0 && si->frags[i - 1].page == pfrag->frag_page &&
          si->frags[i - 1].offset + si->frags[i - 1].size == pfrag->offset)) {
        if (i == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        skb_fill_frag(skb, i, pfrag->frag_page, pfrag->offset, 0);
        si->nr_frags = (u8)(i + 1);
        get_page(pfrag->frag_page);
        i++;
    }
    const int room = (int)(pfrag->size - pfrag->offset);
    if (copy > room)
        copy = room;
    if (getfrag(from, static_cast<char *>(page_address(pfrag->frag_page)) + pfrag->offset, offset, copy, (int)skb->len,
                skb) < 0)
        return -EFAULT;
    pfrag->offset += (u32)copy;
    si->frags[i - 1].size += (u32)copy;
    skb->len += (u32)copy;
    skb->paged_len += (u32)copy;
    skb->charged_size += (u32)copy;
    return copy;
}

int ip_append_data_core(sock *sk, ipv4_flow_key *fl4, skb_queue *queue, ip_cork *cork, page_frag *pfrag,
                        ip_getfrag_fn getfrag, void *from, int length, int transhdrlen, unsigned int flags)
{
    ip_options *opt = cork->opt;
    dst *rt = cork->route;
    net_device *dev = rt->dev;
    zerocopy_info *uarg = nullptr;
    unsigned int wmem_alloc_delta = 0;
    int offset = 0;
    int err;
    u32 tskey = 0;

    skbuff *skb = skb_peek_tail(queue);
    int exthdrlen = !skb ? rt->header_len : 0;
    const unsigned int mtu = cork->gso_size ? IP_MAX_MTU : cork->fragsize;
    bool paged = cork->gso_size != 0;

    if ((cork->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
        tskey = sk->sk_tskey++;

    const unsigned int hh_len = ip_ll_reserved_space(dev);
    const unsigned int optlen = opt ? opt->optlen : 0;
    const unsigned int fragheaderlen = sizeof(iphdr) + optlen;
    const unsigned int maxfraglen = ((mtu - fragheaderlen) & ~7u) + fragheaderlen;
    const unsigned int maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAX_MTU : mtu;

    if ((unsigned int)cork->length + (unsigned int)length > maxnonfragsize - fragheaderlen) {
        ip_error_queue_local(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), mtu - optlen);
        return -EMSGSIZE;
    }

    u8 csummode = ip_summed_none;
    if (transhdrlen && (unsigned int)length + fragheaderlen <= mtu &&
        (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) && (!(flags & MSG_MORE_FLAG) || cork->gso_size) &&
        !exthdrlen)
        csummode = ip_summed_partial;

    bool extra_uref = false;
    if ((flags & MSG_ZEROCOPY_FLAG) && length && sock_flag(sk, SOCK_ZEROCOPY)) {
        uarg = sock_zerocopy_realloc(sk, (size_t)length, skb ? skb_zcopy_arg(skb) : nullptr);
        if (!uarg)
            return -ENOBUFS;
        // A new record's first reference goes to the first buffer that
        // takes it.
        extra_uref = !(skb && skb_zcopy(skb));
        // Pages are never lent to the device here: the data is copied and
        // the record only reports completion.
        uarg->zerocopy_ok = 0;
        cork_zcopy_attach(skb, uarg, &extra_uref);
    }

    cork->length += length;

    // With an empty queue the first pass allocates at once.
    while (length > 0) {
        int copy = (int)mtu - (skb ? (int)skb->len : 0);
        if (copy < length)
            copy = (int)maxfraglen - (skb ? (int)skb->len : 0);
        if (!skb || copy <= 0) {
            skbuff *skb_prev = skb;
            int fraggap = skb_prev ? (int)skb_prev->len - (int)maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            unsigned int datalen = (unsigned int)(length + fraggap);
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            const unsigned int fraglen = datalen + fragheaderlen;
            unsigned int pagedlen = 0;
            unsigned int alloc_extra = hh_len + 15 + (unsigned int)exthdrlen;
            // The last buffer holds the route's trailer.
            if (datalen == (unsigned int)length + (unsigned int)fraggap)
                alloc_extra += rt->trailer_len;

            unsigned int alloclen;
            const bool sg = dev->features & NETIF_F_SG;
            if ((flags & MSG_MORE_FLAG) && !sg)
                alloclen = mtu;
            else if (!paged && (fraglen + alloc_extra < CORK_LINEAR_LIMIT || !sg))
                alloclen = fraglen;
            else {
                alloclen = fraglen < CORK_PAGED_HEAD ? fraglen : CORK_PAGED_HEAD;
                pagedlen = fraglen - alloclen;
            }
            alloclen += alloc_extra;

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, alloclen, (flags & MSG_DONTWAIT_FLAG) != 0, &err);
            } else {
                skb = nullptr;
                if ((unsigned int)refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <=
                    2u * (unsigned int)sk->sk_sndbuf)
                    skb = alloc_skb(alloclen, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;

            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, (int)hh_len);
            u8 *data = static_cast<u8 *>(skb_put(skb, fraglen + (unsigned int)exthdrlen - pagedlen));
            skb_set_network_header(skb, exthdrlen);
            skb->trans_hdr = (u16)(skb->net_hdr + fragheaderlen);
            data += fragheaderlen + (unsigned int)exthdrlen;

            if (fraggap) {
                cork_move_gap(skb_prev, skb, maxfraglen, fraggap, data + transhdrlen);
                data += fraggap;
            }

            copy = (int)datalen - transhdrlen - fraggap - (int)pagedlen;
            // A transport header larger than the room would move the
            // offset backwards.
            if (copy < 0) {
                err = -EINVAL;
                kfree_skb(skb);
                goto error;
            }
            if (copy > 0 && getfrag(from, reinterpret_cast<char *>(data + transhdrlen), offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }

            offset += copy;
            length -= copy + transhdrlen;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = ip_summed_none;

            // The first buffer of the datagram carries the stamp request.
            skb_sinfo(skb)->txflags = cork->tx_flags;
            cork->tx_flags = 0;
            skb_sinfo(skb)->ts_key = tskey;
            tskey = 0;
            cork_zcopy_attach(skb, uarg, &extra_uref);

            if (!skb->destructor) {
                skb->destructor = sock_wfree;
                skb->sk = sk;
                wmem_alloc_delta += skb->charged_size;
            }
            __skb_queue_tail(queue, skb);
            continue;
        }

        if (copy > length)
            copy = length;

        if (!(dev->features & NETIF_F_SG) && skb_tailroom(skb) >= (unsigned int)copy) {
            const unsigned int off = skb->len;
            if (getfrag(from, static_cast<char *>(skb_put(skb, (unsigned int)copy)), offset, copy, (int)off, skb) < 0) {
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            copy = ip_append_page_frag(sk, pfrag, skb, getfrag, from, offset, copy);
            if (copy < 0) {
                err = copy;
                goto error;
            }
            wmem_alloc_delta += (unsigned int)copy;
        }
        offset += copy;
        length -= copy;
    }

    if (wmem_alloc_delta)
        refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
    return 0;

error:
    if (uarg)
        sock_zerocopy_put_abort(uarg, extra_uref);
    cork->length -= length;
    IP_INC_STATS(sk->sk_net, IPSTATS_MIB_OUTDISCARDS);
    if (wmem_alloc_delta)
        refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
    return err;
}

int ip_append_data_sock(sock *sk, ipv4_flow_key *fl4, ip_getfrag_fn getfrag, void *from, int length,
                        int transhdrlen, ip_send_params *ipc, dst **rtp, unsigned int flags)
{
    inet_sock *inet = inet_sk(sk);
    if (flags & MSG_PROBE_FLAG)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        const int err = ip_cork_setup(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        // The first buffer already holds the transport header.
        transhdrlen = 0;
    }
    return ip_append_data_core(sk, fl4, &sk->sk_write_queue, &inet->cork.base, sk_page_frag_of(sk), getfrag, from,
                               length, transhdrlen, flags);
}

int ip_append_page_sock(sock *sk, ipv4_flow_key *fl4, struct page *page, int offset, size_t size, unsigned int flags)
{
    inet_sock *inet = inet_sk(sk);
    ip_cork *cork = &inet->cork.base;
    if (inet->hdrincl)
        return -EPERM;
    if (flags & MSG_PROBE_FLAG)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue))
        return -EINVAL;
    dst *rt = cork->route;
    if (!(rt->dev->features & NETIF_F_SG))
        return -EOPNOTSUPP;

    const unsigned int hh_len = ip_ll_reserved_space(rt->dev);
    const unsigned int mtu = cork->gso_size ? IP_MAX_MTU : cork->fragsize;
    const unsigned int optlen = (cork->flags & IPCORK_OPT) ? cork->opt->optlen : 0;
    const unsigned int fragheaderlen = sizeof(iphdr) + optlen;
    const unsigned int maxfraglen = ((mtu - fragheaderlen) & ~7u) + fragheaderlen;
    const unsigned int maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAX_MTU : mtu;
    int err;

    if ((unsigned int)cork->length + size > maxnonfragsize - fragheaderlen) {
        ip_error_queue_local(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), mtu - optlen);
        return -EMSGSIZE;
    }

    skbuff *skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb)
        return -EINVAL;

    cork->length += (int)size;
    while (size > 0) {
        int len = (int)mtu - (int)skb->len;
        if (len < (int)size)
            len = (int)maxfraglen - (int)skb->len;
        if (len <= 0) {
            skbuff *skb_prev = skb;
            int fraggap = (int)skb_prev->len - (int)maxfraglen;
            if (fraggap < 0)
                fraggap = 0;
            const unsigned int alloclen = fragheaderlen + hh_len + (unsigned int)fraggap + 15;
            skb = sock_wmalloc(sk, alloclen, 1, sk->sk_allocation);
            if (!skb) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = ip_summed_none;
            skb->csum = 0;
            skb_reserve(skb, (int)hh_len);
            u8 *data = static_cast<u8 *>(skb_put(skb, fragheaderlen + (unsigned int)fraggap));
            skb_reset_network_header(skb);
            skb->trans_hdr = (u16)(skb->net_hdr + fragheaderlen);
            if (fraggap)
                cork_move_gap(skb_prev, skb, maxfraglen, fraggap, data + fragheaderlen);
            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }
        if ((size_t)len > size)
            len = (int)size;
        if (skb_append_pagefrags(skb, page, offset, (size_t)len)) {
            err = -EMSGSIZE;
            goto error;
        }
        if (skb->ip_summed == ip_summed_none) {
            const u32 csum = csum_partial(static_cast<u8 *>(page_address(page)) + offset, len, 0);
            skb->csum = csum_block_add(skb->csum, csum, skb->len);
        }
        skb->len += (u32)len;
        skb->paged_len += (u32)len;
        skb->charged_size += (u32)len;
        refcount_add(len, &sk->sk_wmem_alloc);
        offset += len;
        size -= (size_t)len;
    }
    return 0;

error:
    cork->length -= (int)size;
    IP_INC_STATS(sk->sk_net, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

skbuff *ip_make_skb_from_queue(sock *sk, ipv4_flow_key *fl4, skb_queue *queue, ip_cork *cork)
{
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sk->sk_net;
    dst *rt = cork->route;

    skbuff *skb = __skb_dequeue(queue);
    if (!skb)
        goto out;
    {
        skbuff **tail_skb = &skb_sinfo(skb)->fraglist;
        if (skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        skbuff *tmp;
        while ((tmp = __skb_dequeue(queue)) != nullptr) {
            __skb_pull(tmp, (unsigned int)(skb->trans_hdr - skb->net_hdr));
            *tail_skb = tmp;
            tail_skb = &tmp->next;
            skb->len += tmp->len;
            skb->paged_len += tmp->len;
            skb->charged_size += tmp->charged_size;
            // The head carries the whole charge from here on.
            tmp->destructor = nullptr;
            tmp->sk = nullptr;
        }
        *tail_skb = nullptr;

        skb->df_ignore = ip_sk_ignore_df(sk);
        const u8 pmtudisc = inet->pmtudisc;
        u16 df = 0;
        if (pmtudisc == IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_PROBE ||
            (skb->len <= dst_mtu(rt) && ip_dont_fragment(sk, rt)))
            df = IP_DF;

        int ttl;
        if (cork->ttl)
            ttl = cork->ttl;
        else if (dst_rtable(rt)->rt_type == RTN_MULTICAST)
            ttl = inet->mc_ttl;
        else
            ttl = ip_select_ttl(sk, rt);

        ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
        iph->frag_off = cpu_to_be16(df);
        iph->ttl = (u8)ttl;
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = fl4->saddr;
        iph->daddr = fl4->daddr;
        ip_select_ident_segs(net, skb, sk, 1);
        if (opt) {
            iph->version_ihl = (u8)(iph->version_ihl + opt->optlen / 4);
            ip_options_write(skb, opt, cork->addr, rt, 0);
        }

        skb->priority = (cork->tos != -1) ? (u32)cork->priority : sk->sk_priority;
        skb->mark = cork->mark;
        skb->tstamp = cork->transmit_time;
        // The route moves from the cork to the packet.
        cork->route = nullptr;
        skb->dst_ref = reinterpret_cast<unsigned long>(rt);

        if (iph->protocol == ICMP_COUNT_PROTO) {
            u8 type;
            if (sk->sk_type == RAW_SOCK_TYPE && !inet->hdrincl)
                type = fl4->uli.icmpt.type;
            else
                type = *skb_transport_header(skb);
            icmp_count_out(net, type);
        }
    }
out:
    ip_cork_release(cork);
    return skb;
}

int ip_send_skb_out(net_namespace *net, skbuff *skb)
{
    int err = ip_local_out(net, skb->sk, skb);
    if (err) {
        // Congestion notified still means sent.
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

int ip_push_pending(sock *sk, ipv4_flow_key *fl4)
{
    skbuff *skb = ip_make_skb_from_queue(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb_out(sk->sk_net, skb);
}

void ip_cork_flush_queue(sock *, skb_queue *queue, ip_cork *cork)
{
    skbuff *skb;
    while ((skb = skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

void ip_flush_pending(sock *sk) { ip_cork_flush_queue(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base); }

skbuff *ip_make_skb_oneshot(sock *sk, ipv4_flow_key *fl4, ip_getfrag_fn getfrag, void *from, int length,
                            int transhdrlen, ip_send_params *ipc, dst **rtp, ip_cork *cork, unsigned int flags)
{
    if (flags & MSG_PROBE_FLAG)
        return nullptr;
    skb_queue queue;
    skb_queue_head_init(&queue);
    cork->flags = 0;
    cork->addr = 0;
    cork->opt = nullptr;
    cork->route = nullptr;
    int err = ip_cork_setup(sk, cork, ipc, rtp);
    if (err) {
        ip_cork_release(cork);
        return ERR_PTR<skbuff>(err);
    }
    err = ip_append_data_core(sk, fl4, &queue, cork, &get_current()->task_frag, getfrag, from, length, transhdrlen,
                              flags);
    if (err) {
        ip_cork_flush_queue(sk, &queue, cork);
        return ERR_PTR<skbuff>(err);
    }
    return ip_make_skb_from_queue(sk, fl4, &queue, cork);
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    (void)offset;
    msg_header *msg = static_cast<msg_header *>(from);
    if (skb->ip_summed == ip_summed_partial) {
        if (!_copy_from_iter_full(to, (size_t)len, &msg->msg_iter))
            return -EFAULT;
        return 0;
    }
    u32 csum = 0;
    if (!csum_and_copy_from_iter_full(to, (size_t)len, &csum, &msg->msg_iter))
        return -EFAULT;
    skb->csum = csum_block_add(skb->csum, csum, (size_t)odd);
    return 0;
}
