// IGMP and MLD queries the bridge sends as querier: general, group and
// group-and-source queries, out of a port or into the bridge's own stack.
#include <net/br_private.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/inetdevice.h>
#include <net/mld_snoop.h>
#include <net/netfilter.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/string.h>
#include <morvu/printk.h>

namespace {

constexpr int RT_SCOPE_LINK_ = 253;
constexpr unsigned int NF_BR_LOCAL_OUT_ = 3;

// RFC 3376 4.1.1 and 4.1.7: values from 128 take the exponent form.
u8 igmpv3_code(u32 value)
{
    if (value < 128)
        return (u8)value;
    u32 exp = 0;
    u32 mant = value >> 3;
    while (mant > 0x1f && exp < 7) {
        mant >>= 1;
        exp++;
    }
    if (mant > 0x1f)
        return 0xff;
    return (u8)(0x80 | (exp << 4) | (mant & 0x0f));
}

// RFC 3810 5.1.3: codes from 32768 take the exponent form.
u16 mldv2_code(u32 value)
{
    if (value < 32768)
        return (u16)value;
    u32 exp = 0;
    u32 mant = value >> 3;
    while (mant > 0x1fff && exp < 7) {
        mant >>= 1;
        exp++;
    }
    if (mant > 0x1fff)
        return 0xffff;
    return (u16)(0x8000 | (exp << 12) | (mant & 0x0fff));
}

void put16(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

// Sources of pg qualifying for this query of a pair; counts or writes them.
u32 walk_sources(bridge_priv *br, br_mdb_member *pg, bool over, u8 *out, unsigned int alen, bool *need_rexmit)
{
    const u32 limit = jiffies + br->mc.last_member_interval * br->mc.last_member_count;
    u32 n = 0;
    for (br_group_source *s : list_items(&pg->sources, &br_group_source::node)) {
        if (!s->src_rexmit_count || time_after(s->timer.expires, limit) != over)
            continue;
        if (out) {
            memcpy(out + n * alen, s->addr.src, alen);
            s->src_rexmit_count--;
            if (s->src_rexmit_count && need_rexmit)
                *need_rexmit = true;
        }
        n++;
    }
    return n;
}

skbuff *build_v4(bridge_priv *br, br_mdb_member *pg, const br_group_key *dst, const br_group_key *group,
                 bool with_srcs, bool over, u8 sflag, bool *need_rexmit, bool *empty)
{
    const bool v3 = br->mc.igmp_version == 3;
    unsigned int igmp_len = v3 ? 12 : 8;
    u32 nsrcs = 0;
    if (v3 && pg && with_srcs) {
        nsrcs = walk_sources(br, pg, over, nullptr, 4, nullptr);
        if (!nsrcs) {
            *empty = true;
            return nullptr;
        }
        igmp_len += nsrcs * 4;
    }
    const unsigned int size = ETH_HLEN + 24 + igmp_len;
    if ((pg && size > pg->mk.port->dev->mtu + ETH_HLEN) || size > br->dev->mtu + ETH_HLEN)
        return nullptr;
    skbuff *skb = alloc_skb(size + 2, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 2);
    skb->dev = br->dev;
    skb->protocol = cpu_to_be16(BR_MC_ETH_P_IP);
    skb_reset_mac_header(skb);
    u8 *f = static_cast<u8 *>(skb_put(skb, size));
    memset(f, 0, size);
    __be32 daddr = cpu_to_be32(IGMP_ALL_HOSTS);
    if (dst)
        memcpy(&daddr, dst->dst, 4);
    const u32 d = be32_to_cpu(daddr);
    const u8 emac[6] = {0x01, 0x00, 0x5e, (u8)((d >> 16) & 0x7f), (u8)(d >> 8), (u8)d};
    memcpy(f, emac, 6);
    memcpy(f + 6, br->dev->dev_addr, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    u8 *ip = f + ETH_HLEN;
    ip[0] = 0x46;
    ip[1] = 0xc0;
    put16(ip + 2, size - ETH_HLEN);
    put16(ip + 6, 0x4000);
    ip[8] = 1;
    ip[9] = 2;
    __be32 saddr = 0;
    if (br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR))
        saddr = inet_select_addr(br->dev, 0, RT_SCOPE_LINK_);
    memcpy(ip + 12, &saddr, 4);
    memcpy(ip + 16, &daddr, 4);
    ip[20] = 0x94;
    ip[21] = 0x04;
    const u16 hsum = csum_fold(csum_partial(ip, 24, 0));
    put16(ip + 10, hsum);
    u8 *ig = ip + 24;
    ig[0] = IGMP_HOST_MEMBERSHIP_QUERY;
    const bool general = !group || !memcmp(group->dst, "\0\0\0\0", 4);
    const u32 resp = (general ? br->mc.query_response_interval : br->mc.last_member_interval) / (BR_HZ / 10);
    if (group)
        memcpy(ig + 4, group->dst, 4);
    if (!v3) {
        ig[1] = resp > 255 ? 255 : (u8)resp;
    } else {
        ig[1] = igmpv3_code(resp);
        ig[8] = (u8)((sflag << 3) | 2);
        ig[9] = igmpv3_code(br->mc.query_interval / BR_HZ);
        put16(ig + 10, nsrcs);
        if (nsrcs && walk_sources(br, pg, over, ig + 12, 4, need_rexmit) != nsrcs) {
            pr_warn("bridge: query sources changed while it was built\n");
            kfree_skb(skb);
            return nullptr;
        }
    }
    const u16 isum = csum_fold(csum_partial(ig, (int)igmp_len, 0));
    put16(ig + 2, isum);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 24);
    return skb;
}

skbuff *build_v6(bridge_priv *br, br_mdb_member *pg, const br_group_key *dst, const br_group_key *group,
                 bool with_srcs, bool over, u8 sflag, bool *need_rexmit, bool *empty)
{
    const bool v2 = br->mc.mld_version == 2;
    unsigned int mld_len = v2 ? MLD_V2_QUERY_LEN : MLD_V1_LEN;
    u32 nsrcs = 0;
    if (v2 && pg && with_srcs) {
        nsrcs = walk_sources(br, pg, over, nullptr, 16, nullptr);
        if (!nsrcs) {
            *empty = true;
            return nullptr;
        }
        mld_len += nsrcs * 16;
    }
    const unsigned int size = ETH_HLEN + 48 + mld_len;
    if ((pg && size > pg->mk.port->dev->mtu + ETH_HLEN) || size > br->dev->mtu + ETH_HLEN)
        return nullptr;
    skbuff *skb = alloc_skb(size + 2, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 2);
    skb->dev = br->dev;
    skb->protocol = cpu_to_be16(BR_MC_ETH_P_IPV6);
    skb_reset_mac_header(skb);
    u8 *f = static_cast<u8 *>(skb_put(skb, size));
    memset(f, 0, size);
    in6_addr daddr = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    if (dst)
        memcpy(&daddr, dst->dst, 16);
    const u8 emac[6] = {0x33, 0x33, daddr.s6_addr[12], daddr.s6_addr[13], daddr.s6_addr[14], daddr.s6_addr[15]};
    memcpy(f, emac, 6);
    memcpy(f + 6, br->dev->dev_addr, 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    u8 *ip = f + ETH_HLEN;
    ip[0] = 0x60;
    put16(ip + 4, 8 + mld_len);
    ip[6] = 0;
    ip[7] = 1;
    in6_addr saddr;
    if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &daddr, 0, &saddr)) {
        kfree_skb(skb);
        br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, false);
        return nullptr;
    }
    br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, true);
    memcpy(ip + 8, &saddr, 16);
    memcpy(ip + 24, &daddr, 16);
    u8 *hbh = ip + 40;
    hbh[0] = 58;
    hbh[2] = 5;
    hbh[3] = 2;
    u8 *m = hbh + 8;
    m[0] = ICMPV6_MGM_QUERY;
    bool general = true;
    if (group)
        for (unsigned int i = 0; i < 16; i++)
            general = general && !group->dst[i];
    const u32 resp_ms = (general ? br->mc.query_response_interval : br->mc.last_member_interval) * (1000 / BR_HZ);
    if (group)
        memcpy(m + 8, group->dst, 16);
    if (!v2) {
        put16(m + 4, resp_ms > 0xffff ? 0xffff : resp_ms);
    } else {
        put16(m + 4, mldv2_code(resp_ms));
        m[24] = (u8)((sflag << 3) | 2);
        m[25] = igmpv3_code(br->mc.query_interval / BR_HZ);
        put16(m + 26, nsrcs);
        if (nsrcs && walk_sources(br, pg, over, m + 28, 16, need_rexmit) != nsrcs) {
            pr_warn("bridge: query sources changed while it was built\n");
            kfree_skb(skb);
            return nullptr;
        }
    }
    const u16 sum = csum_ipv6_magic(&saddr, &daddr, mld_len, 58, csum_partial(m, (int)mld_len, 0));
    put16(m + 2, sum);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 48);
    return skb;
}

int push_xmit(net_namespace *net, sock *sk, skbuff *skb) { return br_dev_queue_push_xmit(net, sk, skb); }

} // namespace

void br_mcast_query_send(bridge_priv *br, bridge_port *p, br_mdb_member *pg, const br_group_key *dst,
                         const br_group_key *group, bool with_srcs, u8 sflag, bool *need_rexmit)
{
    const bool v4 = group->proto == cpu_to_be16(BR_MC_ETH_P_IP);
    bool over = sflag != 0;
    const bool pair = p && with_srcs && sflag;
    for (;;) {
        bool empty = false;
        skbuff *skb = v4 ? build_v4(br, pg, dst, group, with_srcs, over, sflag, need_rexmit, &empty)
                         : build_v6(br, pg, dst, group, with_srcs, over, sflag, need_rexmit, &empty);
        if (skb) {
            const u8 type = v4 ? IGMP_HOST_MEMBERSHIP_QUERY : ICMPV6_MGM_QUERY;
            if (p) {
                skb->dev = p->dev;
                br_mcast_count_message(br, p, skb, type, 1);
                if (nf_hook(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT_, dev_net(p->dev), nullptr, skb, nullptr, p->dev,
                            push_xmit) == 1)
                    (void)br_dev_queue_push_xmit(dev_net(p->dev), nullptr, skb);
            } else {
                br_querier_info *qi = v4 ? &br->mc.querier4 : &br->mc.querier6;
                memset(qi->addr, 0, sizeof(qi->addr));
                if (v4)
                    memcpy(qi->addr, &ip_hdr(skb)->saddr, 4);
                else
                    memcpy(qi->addr, &ipv6_hdr(skb)->saddr, 16);
                br_mcast_count_message(br, nullptr, skb, type, 0);
                skb->pkttype = PACKET_MULTICAST;
                (void)netif_rx(skb);
            }
        } else if (!(pair && over && empty)) {
            return;
        }
        if (!(pair && over))
            return;
        over = false;
        sflag = 0;
    }
}
