// IGMP received by this host: queries schedule reports and teach the
// interface its querier's version and timing, other members' reports stop
// our own, and the validity check that multicast snooping applies.
#include <net/igmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/mroute.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

constexpr u32 IGMP_QUERY_INTERVAL = 125 * HZ;
constexpr u32 IGMP_V1_MAX_DELAY = 10 * HZ;

igmphdr *igmp_hdr(const skbuff *skb) { return reinterpret_cast<igmphdr *>(skb_transport_header(skb)); }

bool mc_unreported(const in_device *in_dev, __be32 addr)
{
    if (addr == cpu_to_be32(IGMP_ALL_HOSTS))
        return true;
    return igmp_addr_is_link_local(addr) &&
           !READ_ONCE(ipv4_net(dev_net(in_dev->dev))->sysctl_igmp_llm_reports);
}

u8 in_dev_qrv(const in_device *in_dev)
{
    return in_dev->mr_qrv ? in_dev->mr_qrv : (u8)READ_ONCE(ipv4_net(dev_net(in_dev->dev))->sysctl_igmp_qrv);
}

__be32 query_source(const u8 *srcs, unsigned int i)
{
    __be32 a;
    memcpy(&a, srcs + 4 * i, sizeof(a));
    return a;
}

bool source_in_query(__be32 addr, unsigned int nsrcs, const u8 *srcs)
{
    for (unsigned int i = 0; i < nsrcs; i++)
        if (query_source(srcs, i) == addr)
            return true;
    return false;
}

// Exclude mode: a report is owed unless every queried source is excluded.
bool igmp_query_mark_excluded(igmp_group *pmc, unsigned int nsrcs, const u8 *srcs)
{
    unsigned int scount = 0;
    for (igmp_source *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
        const bool active = !psf->sf_count[MCAST_INCLUDE] && pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
        if (active && source_in_query(psf->sf_inaddr, nsrcs, srcs))
            scount++;
    }
    pmc->gsquery = 0;
    return scount != nsrcs;
}

bool igmp_query_mark_sources(igmp_group *pmc, unsigned int nsrcs, const u8 *srcs)
{
    if (pmc->sfmode == MCAST_EXCLUDE)
        return igmp_query_mark_excluded(pmc, nsrcs, srcs);
    unsigned int scount = 0;
    for (igmp_source *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
        if (source_in_query(psf->sf_inaddr, nsrcs, srcs)) {
            psf->sf_gsresp = 1;
            scount++;
        }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// A pending report that would come soon enough stands.
void igmp_group_timer_restart(igmp_group *im, int max_delay)
{
    local_bh_disable();
    spin_lock(&im->lock);
    im->unsolicit_count = 0;
    bool keep = false;
    if (del_timer(&im->timer)) {
        if ((s32)(im->timer.expires - jiffies) < max_delay) {
            add_timer(&im->timer);
            im->tm_running = 1;
            keep = true;
        } else {
            refcount_dec(&im->refcnt);
        }
    }
    if (!keep)
        igmp_group_timer_start(im, max_delay);
    spin_unlock(&im->lock);
    local_bh_enable();
}

void igmp_general_query_timer_arm(in_device *in_dev)
{
    const u32 maxdelay = in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1;
    const u32 exp = jiffies + prandom_u32() % maxdelay + 2;
    if (timer_pending(&in_dev->mr_gq_timer) && time_after_eq(exp, in_dev->mr_gq_timer.expires))
        return;
    in_dev->mr_gq_running = 1;
    if (!mod_timer(&in_dev->mr_gq_timer, exp))
        in_dev_hold(in_dev);
}

void igmp_heard_report(in_device *in_dev, __be32 group)
{
    if (mc_unreported(in_dev, group))
        return;
    rcu_read_lock();
    for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            igmp_group_timer_stop(im);
            break;
        }
    }
    rcu_read_unlock();
}

// Whether the query was bogus (the caller drops it).
bool igmp_heard_query(in_device *in_dev, skbuff *skb, unsigned int len)
{
    const igmphdr *ih = igmp_hdr(skb);
    __be32 group = ih->group;
    int max_delay;
    bool mark = false;
    unsigned int nsrcs = 0;
    const u8 *srcs = nullptr;

    if (len == sizeof(igmphdr)) {
        const u32 seen = jiffies + in_dev_qrv(in_dev) * in_dev->mr_qi + in_dev->mr_qri;
        if (ih->code == 0) {
            max_delay = (int)IGMP_V1_MAX_DELAY;
            in_dev->mr_v1_seen = seen;
            group = 0;
        } else {
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = seen;
        }
        // An older querier cancels every pending state-change report.
        WRITE_ONCE(in_dev->mr_ifc_count, 0u);
        if (del_timer(&in_dev->mr_ifc_timer))
            in_dev_put(in_dev);
        igmpv3_deleted_records_clear(in_dev);
    } else if (len < sizeof(igmpv3_query)) {
        return true;
    } else if (igmp_v1_mode(in_dev)) {
        max_delay = (int)IGMP_V1_MAX_DELAY;
        group = 0;
    } else if (igmp_v2_mode(in_dev)) {
        max_delay = (int)(igmpv3_time_code(ih->code) * (HZ / 10));
        if (!max_delay)
            max_delay = 1;
    } else {
        if (!skb_may_pull(skb, sizeof(igmpv3_query)))
            return true;
        const igmpv3_query *ih3 = reinterpret_cast<const igmpv3_query *>(skb_transport_header(skb));
        nsrcs = be16_to_cpu(ih3->nsrcs);
        if (nsrcs) {
            if (!skb_may_pull(skb, sizeof(igmpv3_query) + 4 * nsrcs))
                return true;
            ih3 = reinterpret_cast<const igmpv3_query *>(skb_transport_header(skb));
        }
        srcs = reinterpret_cast<const u8 *>(ih3) + sizeof(igmpv3_query);
        max_delay = (int)(igmpv3_time_code(ih3->code) * (HZ / 10));
        if (!max_delay)
            max_delay = 1;
        in_dev->mr_maxdelay = (u32)max_delay;
        const u8 qrv = ih3->qrv_s & 7;
        in_dev->mr_qrv = qrv ? qrv : (u8)READ_ONCE(ipv4_net(dev_net(in_dev->dev))->sysctl_igmp_qrv);
        const u32 qi = igmpv3_time_code(ih3->qqic) * HZ;
        in_dev->mr_qi = qi ? qi : IGMP_QUERY_INTERVAL;
        if (in_dev->mr_qri >= in_dev->mr_qi)
            in_dev->mr_qri = (in_dev->mr_qi / HZ - 1) * HZ;
        if (!group) {
            if (nsrcs)
                return true;
            igmp_general_query_timer_arm(in_dev);
            return false;
        }
        mark = nsrcs != 0;
    }

    rcu_read_lock();
    for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (group && group != im->multiaddr)
            continue;
        if (mc_unreported(in_dev, im->multiaddr))
            continue;
        local_bh_disable();
        spin_lock(&im->lock);
        if (im->tm_running)
            im->gsquery = im->gsquery && mark;
        else
            im->gsquery = mark;
        const bool changed = !im->gsquery || igmp_query_mark_sources(im, nsrcs, srcs);
        spin_unlock(&im->lock);
        local_bh_enable();
        if (changed)
            igmp_group_timer_restart(im, max_delay);
    }
    rcu_read_unlock();
    return false;
}

// --- Snooping check ------------------------------------------------------------------

// At least len bytes in the linear part: the usual case without a call.
inline bool linear_to(skbuff *skb, unsigned int len) { return len <= skb_headlen(skb) || skb_may_pull(skb, len); }

int ip_mc_check_iphdr(skbuff *skb)
{
    const unsigned int offset = (unsigned int)skb_network_offset(skb);
    if (!linear_to(skb, offset + sizeof(iphdr)))
        return -EINVAL;
    const iphdr *iph = ip_hdr(skb);
    if ((iph->version_ihl >> 4) != 4 || ip_hdr_ihl(iph) * 4 < sizeof(iphdr))
        return -EINVAL;
    const unsigned int hlen = ip_hdr_ihl(iph) * 4;
    if (!linear_to(skb, offset + hlen))
        return -EINVAL;
    iph = ip_hdr(skb);
    // The header's sum over its words: intact when it folds to all ones.
    const u32 sum = ip_header_word_sum(iph, hlen / 4);
    if (((sum + ((sum << 16) | (sum >> 16))) >> 16) != 0xffff)
        return -EINVAL;
    const unsigned int tot = be16_to_cpu(iph->tot_len);
    if (skb->len < offset + tot || tot < hlen)
        return -EINVAL;
    skb_set_transport_header(skb, (int)(offset + hlen));
    return 0;
}

unsigned int ip_transport_len(const skbuff *skb)
{
    return be16_to_cpu(ip_hdr(skb)->tot_len) - (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
}

int ip_mc_check_igmp_csum(skbuff *skb)
{
    const unsigned int len = (unsigned int)skb_transport_offset(skb) + sizeof(igmphdr);
    const unsigned int transport_len = ip_transport_len(skb);
    if (transport_len < sizeof(igmphdr) || !linear_to(skb, len))
        return -EINVAL;
    skbuff *skb_chk = skb_checksum_trimmed(skb, transport_len, igmp_checksum_validate);
    if (!skb_chk)
        return -EINVAL;
    if (skb_chk != skb)
        kfree_skb(skb_chk);
    return 0;
}

int ip_mc_check_igmp_msg(skbuff *skb)
{
    const unsigned int transport_len = ip_transport_len(skb);
    const unsigned int toff = (unsigned int)skb_transport_offset(skb);
    switch (igmp_hdr(skb)->type) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
    case IGMP_HOST_LEAVE_MESSAGE:
        return 0;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
        if (transport_len < sizeof(igmpv3_report) || !skb_may_pull(skb, toff + sizeof(igmpv3_report)))
            return -EINVAL;
        return 0;
    case IGMP_HOST_MEMBERSHIP_QUERY:
        if (transport_len != sizeof(igmphdr)) {
            if (transport_len < sizeof(igmpv3_query) || !skb_may_pull(skb, toff + sizeof(igmpv3_query)))
                return -EINVAL;
        }
        // A general query goes to all hosts (RFC 2236 and 3376).
        if (!igmp_hdr(skb)->group && ip_hdr(skb)->daddr != cpu_to_be32(IGMP_ALL_HOSTS))
            return -EINVAL;
        return 0;
    default:
        return -ENOMSG;
    }
}

} // namespace

u32 igmpv3_time_code(u8 code)
{
    if (code < 128)
        return code;
    return (u32)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

u16 igmp_checksum_validate(skbuff *skb)
{
    if (skb->ip_summed == ip_summed_unnecessary)
        return 0;
    if (skb->ip_summed == ip_summed_complete && !csum_fold(skb->csum)) {
        skb->ip_summed = ip_summed_unnecessary;
        return 0;
    }
    skb->csum = 0;
    return __skb_checksum_complete(skb);
}

int igmp_receive(skbuff *skb)
{
    net_device *dev = skb->dev;
    in_device *in_dev;
    const unsigned int len = skb->len;
    bool dropped = true;

    if (netif_is_l3_master(dev)) {
        dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->iif);
        if (!dev)
            goto drop;
    }
    in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        goto drop;
    if (!skb_may_pull(skb, sizeof(igmphdr)))
        goto drop;
    if (igmp_checksum_validate(skb))
        goto drop;
    switch (igmp_hdr(skb)->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        dropped = igmp_heard_query(in_dev, skb, len);
        break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT: {
        dropped = false;
        // Our own report looped back says nothing about other members.
        const ipv4_route *rt = skb_rtable(skb);
        if (rt && rt_is_output_route(rt))
            break;
        if (skb->pkttype == PACKET_MULTICAST || skb->pkttype == PACKET_BROADCAST)
            igmp_heard_report(in_dev, igmp_hdr(skb)->group);
        break;
    }
    case IGMP_PIM:
        return pim_v1_rcv(skb);
    default:
        dropped = false;
        break;
    }
drop:
    if (dropped)
        kfree_skb(skb);
    else
        consume_skb(skb);
    return 0;
}

int ip_mc_check_igmp(skbuff *skb)
{
    int ret = ip_mc_check_iphdr(skb);
    if (ret < 0)
        return ret;
    if (ip_hdr(skb)->protocol != IPPROTO_IGMP)
        return -ENOMSG;
    ret = ip_mc_check_igmp_csum(skb);
    if (ret < 0)
        return ret;
    return ip_mc_check_igmp_msg(skb);
}

constinit const net_protocol igmp_protocol = {
    .handler = igmp_receive,
    .err_handler = nullptr,
    .flags = NET_PROTO_NETNS_OK,
};
