// IPv4 options: parsing received and socket options into their record,
// source routes on input, the rewrites of a forwarding router, writing
// options into built headers, reply options and fragment stripping, and
// the socket form of the option bytes.
#include <net/ip_options.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

void put_be32(u8 *p, __be32 v) { memcpy(p, &v, 4); }
__be32 get_be32(const u8 *p)
{
    __be32 v;
    memcpy(&v, p, 4);
    return v;
}

bool raw_capable(net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_RAW); }

// The commercial security option's framing: domain of interpretation set,
// then tags that each fit the option. Returns the bad byte or null.
u8 *cipso_check(u8 *optptr)
{
    const int optlen = optptr[IPOPT_OLEN];
    if (optlen < 8)
        return optptr + 1;
    if (!get_be32(optptr + 2))
        return optptr + 2;
    for (int off = 6; off < optlen;) {
        if (off == optlen - 1)
            return optptr + off;
        const int taglen = optptr[off + 1];
        if (!taglen || off + taglen > optlen)
            return optptr + off + 1;
        off += taglen;
    }
    return nullptr;
}

void refdst_drop(unsigned long ref)
{
    if (ref && !(ref & 1ul))
        dst_release(reinterpret_cast<dst *>(ref));
}

void param_problem(skbuff *skb, unsigned int offset)
{
    __icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(offset << 24), &IPCB(skb)->opt);
}

} // namespace

int __ip_options_compile(net_namespace *net, ip_options *opt, skbuff *skb, __be32 *info)
{
    // Offsets are kept from the header's start; socket bytes sit where a
    // header's options would.
    u8 *const start = skb ? skb_network_header(skb) + sizeof(iphdr) : ip_options_data(opt);
    const ipv4_route *rt = skb ? skb_rtable(skb) : nullptr;
    auto offset_of = [start](const u8 *p) { return (unsigned int)(p - start) + (unsigned int)sizeof(iphdr); };
    u8 *optptr = start;
    u8 *pp_ptr = nullptr;
    int l = opt->optlen;

    while (l > 0) {
        if (optptr[IPOPT_OPTVAL] == IPOPT_END) {
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->state |= IPOPT_STATE_IS_CHANGED;
                }
            }
            break;
        }
        if (optptr[IPOPT_OPTVAL] == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2) {
            pp_ptr = optptr;
            goto error;
        }
        const int optlen = optptr[IPOPT_OLEN];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (optptr[IPOPT_OPTVAL]) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[IPOPT_OFFSET] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // A socket names its first hop first; the header carries the
                // rest, the final slot left for the destination.
                if (optptr[IPOPT_OFFSET] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                memcpy(&opt->faddr, optptr + 3, 4);
                if (optlen > 7)
                    memmove(optptr + 3, optptr + 7, (size_t)optlen - 7);
            }
            if (optptr[IPOPT_OPTVAL] == IPOPT_SSRR)
                opt->state |= IPOPT_STATE_IS_STRICTROUTE;
            else
                opt->state &= (u8)~IPOPT_STATE_IS_STRICTROUTE;
            opt->srr = (u8)offset_of(optptr);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[IPOPT_OFFSET] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[IPOPT_OFFSET] <= optlen) {
                if (optptr[IPOPT_OFFSET] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    put_be32(optptr + optptr[IPOPT_OFFSET] - 1, ip_route_source_for_options(skb));
                    opt->state |= IPOPT_STATE_IS_CHANGED;
                }
                optptr[IPOPT_OFFSET] = (u8)(optptr[IPOPT_OFFSET] + 4);
                opt->state |= IPOPT_STATE_RR_NEEDADDR;
            }
            opt->rr = (u8)offset_of(optptr);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[IPOPT_OFFSET] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[IPOPT_OFFSET] <= optlen) {
                u8 *timeptr = nullptr;
                const int ptr = optptr[IPOPT_OFFSET];
                if (ptr + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xf) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = optptr + ptr - 1;
                    opt->state |= IPOPT_STATE_TS_NEEDTIME;
                    optptr[IPOPT_OFFSET] = (u8)(ptr + 4);
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (ptr + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        put_be32(optptr + ptr - 1, ip_route_source_for_options(skb));
                        timeptr = optptr + ptr + 3;
                    }
                    opt->state |= IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME;
                    optptr[IPOPT_OFFSET] = (u8)(ptr + 8);
                    break;
                case IPOPT_TS_PRESPEC:
                    if (ptr + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    // Only the host the slot names stamps it.
                    if (inet_addr_type(net, get_be32(optptr + ptr - 1)) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = optptr + ptr + 3;
                    opt->state |= IPOPT_STATE_TS_NEEDTIME;
                    optptr[IPOPT_OFFSET] = (u8)(ptr + 8);
                    break;
                default:
                    if (!skb && !raw_capable(net)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    put_be32(timeptr, inet_current_timestamp());
                    opt->state |= IPOPT_STATE_IS_CHANGED;
                }
            } else if ((optptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
                const unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = (u8)((optptr[3] & 0xf) | ((overflow + 1) << 4));
                    opt->state |= IPOPT_STATE_IS_CHANGED;
                }
            }
            opt->ts = (u8)offset_of(optptr);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (u8)offset_of(optptr);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !raw_capable(net)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = (u8)offset_of(optptr);
            pp_ptr = cipso_check(optptr);
            if (pp_ptr)
                goto error;
            break;
        default:
            // Security, stream id and types unknown here pass through from
            // the network; a socket needs the raw capability to send them.
            if (!skb && !raw_capable(net)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
    return 0;

error:
    if (info)
        *info = cpu_to_be32(offset_of(pp_ptr) << 24);
    return -EINVAL;
}

int ip_options_compile(net_namespace *net, ip_options *opt, skbuff *skb)
{
    __be32 info;
    const int ret = __ip_options_compile(net, opt, skb, &info);
    if (ret && skb)
        __icmp_send(skb, ICMP_PARAMETERPROB, 0, info, &IPCB(skb)->opt);
    return ret;
}

int ip_options_rcv_srr(skbuff *skb, net_device *dev)
{
    ip_options *opt = &IPCB(skb)->opt;
    ipv4_route *rt = skb_rtable(skb);
    if (!rt)
        return 0;
    if (skb->pkttype != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!(opt->state & IPOPT_STATE_IS_STRICTROUTE))
            return 0;
        param_problem(skb, 16);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    iphdr *iph = ip_hdr(skb);
    u8 *optptr = skb_network_header(skb) + opt->srr;
    const int srrspace = optptr[IPOPT_OLEN];
    __be32 nexthop = 0;
    int srrptr;
    for (srrptr = optptr[IPOPT_OFFSET]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            param_problem(skb, opt->srr + 2u);
            return -EINVAL;
        }
        nexthop = get_be32(optptr + srrptr - 1);
        const unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        rcu_read_lock();
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
        if (!err && !skb_dst_force(skb))
            err = -EINVAL;
        rcu_read_unlock();
        ipv4_route *rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->dst_ref = orefdst;
            return -EINVAL;
        }
        refdst_drop(orefdst);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // One of ours: the route goes on from the next address.
        iph->daddr = nexthop;
        opt->state |= IPOPT_STATE_IS_CHANGED;
    }
    if (srrptr <= srrspace) {
        opt->state |= IPOPT_STATE_SRR_IS_HIT | IPOPT_STATE_IS_CHANGED;
        opt->nexthop = nexthop;
    }
    return 0;
}

void ip_forward_options(skbuff *skb)
{
    ip_options *opt = &IPCB(skb)->opt;
    ipv4_route *rt = skb_rtable(skb);
    u8 *raw = skb_network_header(skb);

    if (opt->state & IPOPT_STATE_RR_NEEDADDR) {
        u8 *optptr = raw + opt->rr;
        ip_route_record_source(optptr + optptr[IPOPT_OFFSET] - 5, skb, rt);
        opt->state |= IPOPT_STATE_IS_CHANGED;
    }
    if (opt->state & IPOPT_STATE_SRR_IS_HIT) {
        u8 *optptr = raw + opt->srr;
        const int srrspace = optptr[IPOPT_OLEN];
        int srrptr;
        for (srrptr = optptr[IPOPT_OFFSET]; srrptr + 3 <= srrspace; srrptr += 4) {
            if (get_be32(optptr + srrptr - 1) == opt->nexthop)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->state |= IPOPT_STATE_IS_CHANGED;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_route_record_source(optptr + srrptr - 1, skb, rt);
            optptr[IPOPT_OFFSET] = (u8)(srrptr + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->state & IPOPT_STATE_TS_NEEDADDR) {
            optptr = raw + opt->ts;
            ip_route_record_source(optptr + optptr[IPOPT_OFFSET] - 9, skb, rt);
            opt->state |= IPOPT_STATE_IS_CHANGED;
        }
    }
    if (opt->state & IPOPT_STATE_IS_CHANGED) {
        opt->state &= (u8)~IPOPT_STATE_IS_CHANGED;
        ip_send_check(ip_hdr(skb));
    }
}

void ip_options_write(skbuff *skb, ip_options *opt, __be32 daddr, dst *d, int is_frag)
{
    u8 *iph = skb_network_header(skb);
    ipv4_route *rt = d ? dst_rtable(d) : nullptr;
    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
    memcpy(iph + sizeof(iphdr), ip_options_data(opt), opt->optlen);
    opt = &IPCB(skb)->opt;

    if (opt->srr)
        put_be32(iph + opt->srr + iph[opt->srr + IPOPT_OLEN] - 4, daddr);
    if (!is_frag) {
        if (opt->state & IPOPT_STATE_RR_NEEDADDR)
            ip_route_record_source(iph + opt->rr + iph[opt->rr + IPOPT_OFFSET] - 5, skb, rt);
        if (opt->state & IPOPT_STATE_TS_NEEDADDR)
            ip_route_record_source(iph + opt->ts + iph[opt->ts + IPOPT_OFFSET] - 9, skb, rt);
        if (opt->state & IPOPT_STATE_TS_NEEDTIME)
            put_be32(iph + opt->ts + iph[opt->ts + IPOPT_OFFSET] - 5, inet_current_timestamp());
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + IPOPT_OLEN]);
        opt->rr = 0;
        opt->state &= (u8)~IPOPT_STATE_RR_NEEDADDR;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + IPOPT_OLEN]);
        opt->ts = 0;
        opt->state &= (u8)~(IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME);
    }
}

int ip_options_build_reply(net_namespace *net, ip_options *dopt, skbuff *skb, const ip_options *sopt)
{
    memset(dopt, 0, sizeof(*dopt));
    if (!sopt->optlen)
        return 0;
    const u8 *sptr = skb_network_header(skb);
    u8 *dptr = ip_options_data(dopt);

    if (sopt->rr) {
        const int optlen = sptr[sopt->rr + IPOPT_OLEN];
        const int soffset = sptr[sopt->rr + IPOPT_OFFSET];
        dopt->rr = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
        if ((sopt->state & IPOPT_STATE_RR_NEEDADDR) && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[IPOPT_OFFSET] = (u8)(soffset + 4);
            dopt->state |= IPOPT_STATE_RR_NEEDADDR;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        const int optlen = sptr[sopt->ts + IPOPT_OLEN];
        int soffset = sptr[sopt->ts + IPOPT_OFFSET];
        dopt->ts = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
        if (soffset <= optlen) {
            if (sopt->state & IPOPT_STATE_TS_NEEDADDR) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->state |= IPOPT_STATE_TS_NEEDADDR;
                soffset += 4;
            }
            if (sopt->state & IPOPT_STATE_TS_NEEDTIME) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
                    dopt->state |= IPOPT_STATE_TS_NEEDTIME;
                    soffset += 4;
                } else if (soffset + 7 <= optlen &&
                           inet_addr_type(net, get_be32(dptr + soffset - 1)) != RTN_UNICAST) {
                    dopt->state |= IPOPT_STATE_TS_NEEDTIME;
                    soffset += 8;
                }
            }
            dptr[IPOPT_OFFSET] = (u8)soffset;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        const u8 *start = sptr + sopt->srr;
        const int optlen = start[IPOPT_OLEN];
        int soffset = start[IPOPT_OFFSET];
        int doffset = 0;
        __be32 faddr = 0;
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        // The addresses passed so far, last first: the last is the reply's
        // first hop, the rest go in reverse and a final slot is kept for
        // the destination.
        if (soffset > 3) {
            faddr = get_be32(start + soffset - 1);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(dptr + doffset - 1, start + soffset - 1, 4);
            // A route must not end at the requester before reaching it.
            if (!memcmp(&ip_hdr(skb)->saddr, start + soffset + 3, 4))
                doffset -= 4;
        }
        if (doffset > 3) {
            dopt->faddr = faddr;
            dptr[IPOPT_OPTVAL] = start[IPOPT_OPTVAL];
            dptr[IPOPT_OLEN] = (u8)(doffset + 3);
            dptr[IPOPT_OFFSET] = IPOPT_MINOFF;
            dptr += doffset + 3;
            dopt->srr = (u8)(dopt->optlen + sizeof(iphdr));
            dopt->optlen = (u8)(dopt->optlen + doffset + 3);
            dopt->state |= sopt->state & IPOPT_STATE_IS_STRICTROUTE;
        }
    }
    if (sopt->cipso) {
        const int optlen = sptr[sopt->cipso + IPOPT_OLEN];
        dopt->cipso = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_strip_uncopied(skbuff *skb)
{
    ip_options *opt = &IPCB(skb)->opt;
    u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
    int l = opt->optlen;
    while (l > 0) {
        // Everything after the end of the list is padding: the options
        // before it were all seen.
        if (*optptr == IPOPT_END)
            break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            return;
        const int optlen = optptr[IPOPT_OLEN];
        if (optlen < 2 || optlen > l)
            return;
        if (!(*optptr & IPOPT_COPY))
            memset(optptr, IPOPT_NOOP, (size_t)optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->state &= (u8)~(IPOPT_STATE_RR_NEEDADDR | IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME);
}

u8 *ip_options_restore_user(ip_options *opt)
{
    u8 *raw = ip_options_data(opt);
    if (opt->srr) {
        u8 *optptr = raw + opt->srr - sizeof(iphdr);
        memmove(optptr + 7, optptr + 3, (size_t)optptr[IPOPT_OLEN] - 7);
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->state & IPOPT_STATE_RR_NEEDADDR) {
        u8 *optptr = raw + opt->rr - sizeof(iphdr);
        optptr[IPOPT_OFFSET] = (u8)(optptr[IPOPT_OFFSET] - 4);
        memset(optptr + optptr[IPOPT_OFFSET] - 1, 0, 4);
    }
    if (opt->ts) {
        u8 *optptr = raw + opt->ts - sizeof(iphdr);
        if (opt->state & IPOPT_STATE_TS_NEEDTIME) {
            optptr[IPOPT_OFFSET] = (u8)(optptr[IPOPT_OFFSET] - 4);
            memset(optptr + optptr[IPOPT_OFFSET] - 1, 0, 4);
            if ((optptr[3] & 0xf) == IPOPT_TS_PRESPEC)
                optptr[IPOPT_OFFSET] = (u8)(optptr[IPOPT_OFFSET] - 4);
        }
        if (opt->state & IPOPT_STATE_TS_NEEDADDR) {
            optptr[IPOPT_OFFSET] = (u8)(optptr[IPOPT_OFFSET] - 4);
            memset(optptr + optptr[IPOPT_OFFSET] - 1, 0, 4);
        }
    }
    return raw;
}

int ip_options_from_user(net_namespace *net, ip_options_record **optp, sock_option_pointer data, int optlen)
{
    if (optlen < 0 || optlen > (int)MAX_IP_OPTIONS)
        return -EINVAL;
    const size_t room = ((size_t)optlen + 3) & ~(size_t)3;
    auto *rec = static_cast<ip_options_record *>(kzalloc(sizeof(ip_options_record) + room, GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    ip_options *opt = &rec->opt;
    u8 *raw = ip_options_data(opt);
    if (optlen && sockopt_copy_in(raw, data, (size_t)optlen)) {
        kfree(rec);
        return -EFAULT;
    }
    while (optlen & 3)
        raw[optlen++] = IPOPT_END;
    opt->optlen = (u8)optlen;
    if (optlen && ip_options_compile(net, opt, nullptr)) {
        kfree(rec);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = rec;
    return 0;
}
