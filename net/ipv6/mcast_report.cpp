// MLD on the wire: version-1 reports and dones, version-2 reports built
// from the merged filters, queries and other hosts' reports, and the
// group and interface report timers.
#include <net/ipv6_mcast.h>
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/ip.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/hardirq.h>
#include <morvu/checksum.h>
#include <morvu/byteorder.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Group and source state becomes packets here, and received queries become timers that trigger
// them later. A version-2 pass carries an mld_builder through mld_record_add for group after
// group; that function asks mld_src_in_record which sources belong, and mld_report_send finishes
// each packet. Changes are not sent on the spot: they set change_reports counters, and the
// interface change timer repeats mld_report_changes until its count runs out. mld_lists_lock
// guards the group and leaving lists and is taken before a group's own lock. A pending timer owns
// one reference on its group or interface, which the firing handler or whoever cancels the timer
// must drop.
constexpr in6_addr all_routers = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constexpr in6_addr all_mldv2_routers = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}};
constexpr u32 PRIO_NETWORK_CONTROL = 7;

// Returns 1 or 2 when a version is forced, or 0 for automatic. The namespace-wide setting is read
// first, so it overrides the interface's own.
int forced_version(const inet6_dev *idev)
{
    const ipv6_net_state *st = ipv6_net_if_ready(dev_net(idev->ifdev));
    if (st && st->devconf_all.force_mld_version)
        return st->devconf_all.force_mld_version;
    return idev->settings.force_mld_version;
}

// The low nibble of the second address byte is the multicast scope: ff01:: gives 1 and is below
// link, ff02:: gives 2 and is not. Groups below link scope never leave the host, so nothing is
// reported for them.
bool scope_below_link(const in6_addr *a) { return (a->s6_addr[1] & 0x0f) < 2; }

// Yields 0 to n - 1, and 0 for n of 0 or 1, which also avoids dividing by zero.
u32 rand_below(u32 n) { return n > 1 ? get_random_u32() % n : 0; }

// The IPv6 header and the hop-by-hop header every message starts with.
void put_headers(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr)
{
    skb_reset_network_header(skb);
    auto *h = static_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr)));
    memset(h, 0, sizeof(*h));
    // 6 << 28 is 0x60000000: version 6 with traffic class and flow label zero.
    put_unaligned<u32>(cpu_to_be32(6u << 28), h);
    // Next header 0 is hop-by-hop options. payload_len stays zero here, because only the sender
    // knows the final size.
    h->nexthdr = 0;
    h->hop_limit = 1;
    h->saddr = *saddr;
    h->daddr = *daddr;
    memcpy(skb_put(skb, sizeof(MLD_HOPOPT)), MLD_HOPOPT, sizeof(MLD_HOPOPT));
    // The transport header is placed after the hop-by-hop options, so report_head and the checksum
    // code both start at the ICMPv6 message.
    skb_set_transport_header(skb, (int)skb->len);
}

// What a version-2 report is being built into.
struct mld_builder {
    inet6_dev *idev;
    skbuff *skb;
    mld2_grec *grec; // the open record, or null
};

unsigned int pkt_mtu(const inet6_dev *idev) { return idev->ifdev->mtu; }

// Bytes left before the packet reaches the MTU. With no packet open it returns 0, which sends
// callers down the path that starts one.
unsigned int room(const mld_builder *b)
{
    if (!b->skb)
        return 0;
    const unsigned int mtu = pkt_mtu(b->idev);
    return b->skb->len < mtu ? mtu - b->skb->len : 0;
}

mld2_report *report_head(const mld_builder *b) { return reinterpret_cast<mld2_report *>(skb_transport_header(b->skb)); }

skbuff *mld_report_new(inet6_dev *idev, unsigned int mtu)
{
    net_device *dev = idev->ifdev;
    const unsigned int hlen = ip_ll_reserved_space(dev);
    const unsigned int tlen = dev->needed_tailroom;
    skbuff *skb = alloc_skb(mtu + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->priority = PRIO_NETWORK_CONTROL;
    skb_reserve(skb, (int)hlen);
    skb->dev = dev;
    in6_addr saddr{};
    // Without a usable link-local address the report goes out from the unspecified address. The
    // memset discards anything the lookup may have left behind.
    if (ipv6_idev_lladdr_get(idev, &saddr, IFA_F_TENTATIVE))
        memset(&saddr, 0, sizeof(saddr));
    put_headers(skb, &saddr, &all_mldv2_routers);
    auto *r = static_cast<mld2_report *>(skb_put(skb, sizeof(mld2_report)));
    memset(r, 0, sizeof(*r));
    r->type = ICMPV6_MLD2_REPORT;
    return skb;
}

// Closes the packet and hands it to mld_xmit. The builder is emptied first, so the next record
// starts a fresh packet; calling this with no packet open does nothing, which lets each pass end
// with an unconditional call.
void mld_report_send(mld_builder *b)
{
    skbuff *skb = b->skb;
    b->skb = nullptr;
    b->grec = nullptr;
    if (!skb)
        return;
    ipv6hdr *h = ipv6_hdr(skb);
    // Everything after the 40-byte IPv6 header counts as payload, including the hop-by-hop
    // options, whereas the checksum length below starts at the ICMPv6 message.
    const u32 plen = skb->len - (u32)sizeof(ipv6hdr);
    h->payload_len = cpu_to_be16((u16)plen);
    mld2_report *r = reinterpret_cast<mld2_report *>(skb_transport_header(skb));
    const u32 len = skb->len - (u32)skb_transport_offset(skb);
    // The field is part of the summed bytes, so it must be zero while the sum is taken.
    r->cksum = 0;
    r->cksum = csum_ipv6_magic(&h->saddr, &h->daddr, len, 58, csum_partial(r, (int)len, 0));
    mld_xmit(b->idev, skb, ICMPV6_MLD2_REPORT);
}

// Opens a record with a source count of zero and bumps the packet's record count. When a packet is
// already open, the caller must have checked that the head fits.
bool record_head_add(mld_builder *b, const ipv6_mc_group *mc, int type)
{
    if (!b->skb) {
        b->skb = mld_report_new(b->idev, pkt_mtu(b->idev));
        if (!b->skb)
            return false;
    }
    auto *g = static_cast<mld2_grec *>(skb_put(b->skb, sizeof(mld2_grec)));
    g->grec_type = (u8)type;
    g->grec_auxwords = 0;
    g->grec_nsrcs = 0;
    g->grec_mca = mc->group;
    b->grec = g;
    mld2_report *r = report_head(b);
    r->ngrec = cpu_to_be16((u16)(be16_to_cpu(r->ngrec) + 1));
    return true;
}

// The count is known only once the sources are written, so it is patched into the open record
// before that record is closed or its packet sent.
void set_count(mld_builder *b, unsigned int count)
{
    if (b->grec)
        b->grec->grec_nsrcs = cpu_to_be16((u16)count);
}

// Adds one record for the group; false when no packet could be had.
bool mld_record_add(mld_builder *b, ipv6_mc_group *mc, int type, bool gdeleted, bool sdeleted, bool crsend)
{
    // An MTU of at least 1280 guarantees that a new packet has space for its headers, a record
    // head and one source, so the loop below always makes progress. Skipped groups count as
    // success.
    if ((mc->flags & MLD_F_NOREPORT) || pkt_mtu(b->idev) < IPV6_MIN_MTU)
        return true;
    const bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    // An exclude list may be cut short, since the host then merely receives some traffic it
    // filters itself. It must not be split, because a second exclude record would replace the
    // first at the router.
    const bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    const bool change_type = type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES;
    ipv6_mc_source **list = sdeleted ? &mc->leaving_sources : &mc->sources;
    unsigned int total = 0;
    if (*list) {
        // Before an exclude list is cut, try to give it a packet of its own. With 3 matching
        // sources it needs 20 + 48 = 68 bytes; if less is left, the records gathered so far are
        // sent first.
        if (truncate && b->skb && report_head(b)->ngrec) {
            unsigned int n = 0;
            for (ipv6_mc_source *s = mc->sources; s; s = s->next)
                if (mld_src_in_record(mc, s, type, gdeleted, sdeleted))
                    n++;
            if (room(b) < sizeof(mld2_grec) + 16 * n)
                mld_report_send(b);
        }
        bool first = true;
        unsigned int count = 0;
        // While a filter-mode change is still being announced, that record already carries the new
        // state, so separate ALLOW and BLOCK records are held back.
        const bool in_mode_change = gdeleted ? mc->filter_mode == MLD_MODE_EXCLUDE : mc->change_reports > 0;
        ipv6_mc_source **pp = list;
        while (ipv6_mc_source *s = *pp) {
            // crsend lists sources that have no pending change, which the initial report needs in
            // order to announce an include list through ALLOW records.
            if (!mld_src_in_record(mc, s, type, gdeleted, sdeleted) && !crsend) {
                pp = &s->next;
                continue;
            }
            // A source held back by a mode change still reaches the countdown below, so its
            // retransmissions are used up alongside the mode-change record.
            if (!(change_type && in_mode_change && s->change_reports)) {
                if (isquery)
                    s->query_named = 0;
                // The first source also needs the 20-byte record head. At MTU 1280, headers take
                // 40 + 8 + 8 bytes and leave 1224, enough for a head and 75 sources. An include
                // list of 100 is split into 75 and 25; an exclude list stops at 75.
                if (room(b) < 16 + (first ? sizeof(mld2_grec) : 0)) {
                    if (truncate && !first)
                        break;
                    // The count must be written before sending, because mld_report_send forgets
                    // the open record.
                    set_count(b, count);
                    mld_report_send(b);
                    first = true;
                    count = 0;
                }
                if (first) {
                    if (!record_head_add(b, mc, type))
                        return false;
                    first = false;
                }
                ipv6_addr_copy(skb_put(b->skb, 16), &s->source);
                count++;
                total++;
            }
            if (change_type && s->change_reports) {
                // Each pass uses up one retransmission. At zero the source is freed only if it is
                // on a leaving list or its group is gone; a live source stays with a count of 0.
                if (--s->change_reports == 0 && (sdeleted || gdeleted)) {
                    *pp = s->next;
                    kfree(s);
                    continue;
                }
            }
            pp = &s->next;
        }
        if (!first)
            set_count(b, count);
    }
    if (total == 0) {
        // An empty ALLOW or BLOCK record says nothing, so none is sent. The mode records below do
        // mean something with no sources: an empty change to include is how a leave is announced.
        if (change_type)
            return true;
        if (mc->change_reports > 0 || isquery || crsend) {
            if (b->skb && room(b) < sizeof(mld2_grec))
                mld_report_send(b);
            if (!record_head_add(b, mc, type))
                return false;
        }
    }
    if (isquery)
        mc->flags &= ~MLD_F_GSQUERY;
    return true;
}

// Unlinks and frees the sources with no retransmissions left; the others stay on the list for
// later passes.
void free_zero_reports(ipv6_mc_source **pp)
{
    while (ipv6_mc_source *s = *pp) {
        if (!s->change_reports) {
            *pp = s->next;
            kfree(s);
        } else {
            pp = &s->next;
        }
    }
}

// Sends one round of pending changes and uses up one retransmission of each. Departed groups are
// handled first, then live ones.
void mld_report_changes(inet6_dev *idev)
{
    mld_builder b = {idev, nullptr, nullptr};
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    for (ipv6_mc_group **pp = &idev->mcast_leaving; *pp;) {
        ipv6_mc_group *t = *pp;
        if (t->filter_mode == MLD_MODE_INCLUDE) {
            (void)mld_record_add(&b, t, MLD2_BLOCK_OLD_SOURCES, true, false, false);
            (void)mld_record_add(&b, t, MLD2_BLOCK_OLD_SOURCES, true, true, false);
        }
        if (t->change_reports) {
            // An exclude-mode group leaves by changing to include with no sources. An include-mode
            // group has instead blocked its old sources above.
            if (t->filter_mode == MLD_MODE_EXCLUDE)
                (void)mld_record_add(&b, t, MLD2_CHANGE_TO_INCLUDE, true, false, false);
            if (--t->change_reports == 0) {
                free_zero_reports(&t->sources);
                free_zero_reports(&t->leaving_sources);
            }
        }
        // The departed group is freed only when neither it nor any of its sources has a report
        // left to send, and it gives back the interface reference taken in mld_group_dropped.
        if (!t->change_reports && !t->sources && !t->leaving_sources) {
            *pp = t->next;
            in6_dev_put(t->idev);
            kfree(t);
            continue;
        }
        pp = &t->next;
    }
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
        spin_lock(&mc->lock);
        // The meaning of the two lists flips with the mode. With an excluder present, a listed
        // source is newly blocked and a leaving one is allowed again; in include mode it is the
        // reverse.
        if (mc->mode_count[MLD_MODE_EXCLUDE]) {
            (void)mld_record_add(&b, mc, MLD2_BLOCK_OLD_SOURCES, false, false, false);
            (void)mld_record_add(&b, mc, MLD2_ALLOW_NEW_SOURCES, false, true, false);
        } else {
            (void)mld_record_add(&b, mc, MLD2_ALLOW_NEW_SOURCES, false, false, false);
            (void)mld_record_add(&b, mc, MLD2_BLOCK_OLD_SOURCES, false, true, false);
        }
        if (mc->change_reports) {
            const int type = mc->filter_mode == MLD_MODE_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
            (void)mld_record_add(&b, mc, type, false, false, false);
            mc->change_reports--;
        }
        spin_unlock(&mc->lock);
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    // Full packets were sent during the walk; this sends the last, partly filled one.
    mld_report_send(&b);
}

void mld_v1_send(const in6_addr *group, inet6_dev *idev, u8 type)
{
    net_device *dev = idev->ifdev;
    // A done message goes to the routers, while a report goes to the group itself so that other
    // members can hear it and stay quiet.
    const in6_addr *daddr = type == ICMPV6_MGM_REDUCTION ? &all_routers : group;
    const unsigned int hlen = ip_ll_reserved_space(dev);
    // 72 is 40 bytes of IPv6 header, 8 of hop-by-hop options and 24 of message; the payload length
    // set below is the last two, 32.
    skbuff *skb = alloc_skb(hlen + dev->needed_tailroom + 72, GFP_ATOMIC);
    if (!skb) {
        ip6_stats_inc(dev_net(dev), idev, IPSTATS_MIB_OUTDISCARDS);
        return;
    }
    skb->priority = PRIO_NETWORK_CONTROL;
    skb_reserve(skb, (int)hlen);
    skb->dev = dev;
    in6_addr saddr{};
    if (ipv6_idev_lladdr_get(idev, &saddr, IFA_F_TENTATIVE))
        memset(&saddr, 0, sizeof(saddr));
    put_headers(skb, &saddr, daddr);
    auto *m = static_cast<mld_msg *>(skb_put(skb, sizeof(mld_msg)));
    memset(m, 0, sizeof(*m));
    m->type = type;
    m->group = *group;
    ipv6_hdr(skb)->payload_len = cpu_to_be16(32);
    m->cksum = csum_ipv6_magic(&saddr, daddr, sizeof(*m), 58, csum_partial(m, sizeof(*m), 0));
    mld_xmit(idev, skb, type);
}

// Answers a query for one group after a random part of the response time.
void mld_group_queried(ipv6_mc_group *mc, u32 resptime)
{
    if (ipv6_addr_is_ll_all_nodes(&mc->group) || scope_below_link(&mc->group))
        return;
    u32 delay = 0;
    bool had = false;
    // The cancelled timer's reference is kept for the re-arm below, so the count goes up only when
    // the timer was idle.
    if (timer_pending(&mc->timer) && del_timer(&mc->timer)) {
        had = true; // its reference carries over
        delay = mc->timer.expires - jiffies;
        if ((s32)delay < 0)
            delay = 0;
    }
    // An answer already due sooner is kept. With 50 ticks left and a response time of 100 the 50
    // stands; with 200 left a new delay from 0 to 99 is drawn.
    if (!had || delay >= resptime)
        delay = rand_below(resptime);
    if (!mod_timer(&mc->timer, jiffies + delay) && !had)
        refcount_inc(&mc->refs);
    mc->flags |= MLD_F_TIMER;
}

// The group-and-source part of a query: whether the host must answer.
bool marksources(ipv6_mc_group *mc, const in6_addr *srcs, unsigned int n)
{
    // In exclude mode the host stays silent only if every queried source is blocked by all
    // excluders and wanted by no includer. Otherwise it answers with its whole filter, so the
    // per-source restriction is cleared.
    if (mc->filter_mode == MLD_MODE_EXCLUDE) {
        unsigned int excluded = 0;
        for (unsigned int i = 0; i < n; i++)
            for (ipv6_mc_source *s = mc->sources; s; s = s->next)
                if (ipv6_addr_equal(&s->source, &srcs[i])) {
                    if (!s->count[MLD_MODE_INCLUDE] && s->count[MLD_MODE_EXCLUDE] == mc->mode_count[MLD_MODE_EXCLUDE])
                        excluded++;
                    break;
                }
        mc->flags &= ~MLD_F_GSQUERY;
        return excluded != n;
    }
    // In include mode only sources on the list matter. Each match is flagged so that the answer
    // names just those, and no match means no answer.
    unsigned int named = 0;
    for (unsigned int i = 0; i < n; i++)
        for (ipv6_mc_source *s = mc->sources; s; s = s->next)
            if (ipv6_addr_equal(&s->source, &srcs[i])) {
                s->query_named = 1;
                named++;
                break;
            }
    if (!named) {
        mc->flags &= ~MLD_F_GSQUERY;
        return false;
    }
    mc->flags |= MLD_F_GSQUERY;
    return true;
}

// Makes n bytes from the ICMPv6 header readable.
bool mld_readable(skbuff *skb, unsigned int n)
{
    const int need = skb_transport_offset(skb) + (int)n;
    return need <= 0 || skb_may_pull(skb, (unsigned int)need);
}

// Drops the timer's interface reference only if the timer really was pending; otherwise the
// handler has that job.
void stop_idev_timer(inet6_dev *idev, wheel_timer *t)
{
    if (del_timer(t))
        in6_dev_put(idev);
}

} // namespace

// A forced version settles it. Otherwise version 1 lasts until the time set by the last version-1
// query, and a stored 0 means none was heard.
bool mld_in_v1_mode(const inet6_dev *idev)
{
    const int v = forced_version(idev);
    if (v == 2)
        return false;
    if (v == 1)
        return true;
    return idev->mld_v1_until && time_before(jiffies, idev->mld_v1_until);
}

u32 mld_unsolicited_interval(const inet6_dev *idev)
{
    const s32 iv = mld_in_v1_mode(idev) ? idev->settings.mldv1_unsolicited_report_interval
                                        : idev->settings.mldv2_unsolicited_report_interval;
    return iv > 0 ? (u32)iv : 1;
}

// The delay is 2 ticks plus a random part below interval. mod_timer returns 0 for an idle timer,
// and only then is a reference taken; moving a pending timer reuses the one it has.
void mld_idev_timer_arm(inet6_dev *idev, wheel_timer *t, u32 interval)
{
    if (!mod_timer(t, jiffies + 2 + rand_below(interval)))
        in6_dev_hold(idev);
}

// Decides whether a source belongs in a record of the given type. gdeleted means the group itself
// has been left, sdeleted that the source comes from the leaving list.
bool mld_src_in_record(const ipv6_mc_group *mc, const ipv6_mc_source *s, int type, bool gdeleted, bool sdeleted)
{
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if ((mc->flags & MLD_F_GSQUERY) && !s->query_named)
            return false;
        if (mc->filter_mode == MLD_MODE_INCLUDE)
            return true;
        if (s->count[MLD_MODE_INCLUDE])
            return type == MLD2_MODE_IS_INCLUDE;
        // A source is blocked only if all excluders agree. With three excluders of which two list
        // it, the third still wants it, so it is left out.
        return s->count[MLD_MODE_EXCLUDE] == mc->mode_count[MLD_MODE_EXCLUDE];
    case MLD2_CHANGE_TO_INCLUDE:
        return !gdeleted && !sdeleted && s->count[MLD_MODE_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (!mc->mode_count[MLD_MODE_EXCLUDE] || s->count[MLD_MODE_INCLUDE])
            return false;
        return s->count[MLD_MODE_EXCLUDE] == mc->mode_count[MLD_MODE_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
        if (gdeleted || !s->change_reports)
            return false;
        // Live sources are allowed in include mode, leaving ones in exclude mode.
        return (mc->filter_mode == MLD_MODE_INCLUDE) != sdeleted;
    case MLD2_BLOCK_OLD_SOURCES:
        if (mc->filter_mode == MLD_MODE_INCLUDE)
            return gdeleted || (sdeleted && s->change_reports);
        return s->change_reports && !gdeleted && !sdeleted;
    default:
        return false;
    }
}

// Reports current filters, for one group or, when only is null, for the whole interface. An
// exclude record is used as soon as one socket excludes.
void mld_report_current(inet6_dev *idev, ipv6_mc_group *only)
{
    mld_builder b = {idev, nullptr, nullptr};
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    for (ipv6_mc_group *mc = only ? only : idev->mcast_groups; mc; mc = only ? nullptr : mc->next) {
        if (!only && (mc->flags & MLD_F_NOREPORT))
            continue;
        spin_lock(&mc->lock);
        const int type = mc->mode_count[MLD_MODE_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        (void)mld_record_add(&b, mc, type, false, false, false);
        spin_unlock(&mc->lock);
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    mld_report_send(&b);
}

void mld_report_initial(inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    mld_builder b = {idev, nullptr, nullptr};
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
        spin_lock(&mc->lock);
        const int type = mc->mode_count[MLD_MODE_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
        (void)mld_record_add(&b, mc, type, false, false, true);
        spin_unlock(&mc->lock);
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    mld_report_send(&b);
}

// Restarts the count of rounds. With robustness 2 the first round goes out after 2 ticks, and
// mld_change_timer_fire arms one more after a random delay.
void mld_change_event(inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    idev->mld_change_reports_left = idev->mld_robustness;
    mld_idev_timer_arm(idev, &idev->mld_change_timer, 1);
}

// Sends one report at once and a second after a random delay, in case the first is lost. Being
// last reporter obliges this host to send the done on leaving.
void mld_v1_join_report(ipv6_mc_group *mc)
{
    inet6_dev *idev = mc->idev;
    mld_v1_send(&mc->group, idev, ICMPV6_MGM_REPORT);
    local_bh_disable();
    spin_lock(&mc->lock);
    u32 delay = rand_below(mld_unsolicited_interval(idev));
    bool had = false;
    if (del_timer(&mc->timer)) {
        had = true;
        delay = mc->timer.expires - jiffies;
        if ((s32)delay < 0)
            delay = 0;
    }
    if (!mod_timer(&mc->timer, jiffies + delay) && !had)
        refcount_inc(&mc->refs);
    mc->flags |= MLD_F_TIMER | MLD_F_LAST_REPORTER;
    spin_unlock(&mc->lock);
    local_bh_enable();
}

void mld_group_added(ipv6_mc_group *mc)
{
    if (scope_below_link(&mc->group))
        return;
    inet6_dev *idev = mc->idev;
    net_device *dev = idev->ifdev;
    local_bh_disable();
    spin_lock(&mc->lock);
    // The flag is tested and set under the lock, so just one caller adds the hardware address, and
    // it does so after the lock is released.
    const bool load = !(mc->flags & MLD_F_LOADED);
    mc->flags |= MLD_F_LOADED;
    spin_unlock(&mc->lock);
    local_bh_enable();
    if (load) {
        u8 ha[MAX_ADDR_LEN];
        if (!ndisc_mc_map(&mc->group, ha, dev, 0))
            (void)dev_mc_add(dev, ha);
    }
    if (!(dev->flags & IFF_UP) || (mc->flags & MLD_F_NOREPORT))
        return;
    if (mld_in_v1_mode(idev)) {
        mld_v1_join_report(mc);
        return;
    }
    local_bh_disable();
    spin_lock(&mc->lock);
    // A new include-mode group needs no mode-change record, as its sources are announced through
    // ALLOW records by their own counters.
    if (mc->filter_mode == MLD_MODE_EXCLUDE)
        mc->change_reports = idev->mld_robustness;
    spin_unlock(&mc->lock);
    local_bh_enable();
    mld_change_event(idev);
}

void mld_group_dropped(ipv6_mc_group *mc)
{
    if (scope_below_link(&mc->group))
        return;
    inet6_dev *idev = mc->idev;
    net_device *dev = idev->ifdev;
    if (mc->flags & MLD_F_LOADED) {
        mc->flags &= ~MLD_F_LOADED;
        u8 ha[MAX_ADDR_LEN];
        if (!ndisc_mc_map(&mc->group, ha, dev, 0))
            (void)dev_mc_del(dev, ha);
    }
    if (mc->flags & MLD_F_NOREPORT)
        return;
    if (!idev->dead) {
        if (mld_in_v1_mode(idev)) {
            // If another host reported last, it is still a member, so no done is needed.
            if (mc->flags & MLD_F_LAST_REPORTER)
                mld_v1_send(&mc->group, idev, ICMPV6_MGM_REDUCTION);
        } else if (auto *t = static_cast<ipv6_mc_group *>(kzalloc(sizeof(ipv6_mc_group), GFP_ATOMIC))) {
            local_bh_disable();
            spin_lock(&mld_lists_lock);
            spin_lock(&mc->lock);
            t->group = mc->group;
            t->idev = idev;
            in6_dev_hold(idev);
            t->change_reports = idev->mld_robustness;
            t->filter_mode = mc->filter_mode;
            spin_lock_init(&t->lock);
            // In include mode the entry takes over both source lists, and mc's pointers are
            // cleared so that they have one owner. In exclude mode the sources stay with mc,
            // because the leave record names none.
            if (mc->filter_mode == MLD_MODE_INCLUDE) {
                t->sources = mc->sources;
                t->leaving_sources = mc->leaving_sources;
                mc->sources = mc->leaving_sources = nullptr;
                for (ipv6_mc_source *s = t->sources; s; s = s->next)
                    s->change_reports = idev->mld_robustness;
                for (ipv6_mc_source *s = t->leaving_sources; s; s = s->next)
                    s->change_reports = idev->mld_robustness;
            }
            spin_unlock(&mc->lock);
            t->next = idev->mcast_leaving;
            idev->mcast_leaving = t;
            spin_unlock(&mld_lists_lock);
            local_bh_enable();
            mld_change_event(idev);
        }
    }
    local_bh_disable();
    spin_lock(&mc->lock);
    if (del_timer(&mc->timer))
        refcount_dec(&mc->refs); // the caller still holds one
    mc->flags &= ~MLD_F_TIMER;
    spin_unlock(&mc->lock);
    local_bh_enable();
}

int mld_query_rcv(skbuff *skb)
{
    if (!mld_readable(skb, sizeof(mld_msg)))
        return -EINVAL;
    const ipv6hdr *h = ipv6_hdr(skb);
    const int off = (int)(skb_transport_header(skb) - skb_network_header(skb));
    // Length of the ICMPv6 message alone. A payload of 32 with the message at offset 48 gives 32 +
    // 40 - 48 = 24, a version-1 query; a payload of 36 gives 28, the shortest version-2 one.
    const int len = (int)be16_to_cpu(h->payload_len) + (int)sizeof(ipv6hdr) - off;
    if (!(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL) || h->hop_limit != 1 ||
        !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != 0)
        return -EINVAL;
    inet6_dev *idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
    if (!idev)
        return 0;
    const mld_msg *m = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
    // Copied because a later mld_readable may move the packet data; pointers into it are fetched
    // again after each call for the same reason.
    const in6_addr group = m->group;
    const bool general = ipv6_addr_any(&group);
    if (!general && !ipv6_addr_is_multicast(&group))
        return -EINVAL;
    if (len < 24)
        return -EINVAL;
    u32 max_delay;
    const in6_addr *srcs = nullptr;
    unsigned int nsrcs = 0;
    bool mark = false;
    bool v1 = false;
    if (len == 24 || mld_in_v1_mode(idev)) {
        if (forced_version(idev) == 2)
            return -EINVAL;
        const bool true_v1 = len == 24;
        u32 ms = be16_to_cpu(m->max_delay);
        // Version 2 codes from 32768 up are in floating-point form, which version 1 does not know,
        // so a version-2 query handled in version-1 mode is capped just below that.
        if (!true_v1 && ms > 32767)
            ms = 32767;
        max_delay = msecs_to_jiffies(ms);
        if (!max_delay)
            max_delay = 1;
        if (true_v1) {
            // Only a genuine 24-byte query extends version-1 mode. Robustness 2, a query interval
            // of 125 s and a response interval of 10 s give 260 s. A result of 0 is stored as 1,
            // since 0 means no such query.
            u32 until = jiffies + (u32)idev->mld_robustness * idev->mld_query_interval + idev->mld_response_interval;
            idev->mld_v1_until = until ? until : 1;
        }
        // Version-2 answers and change reports still waiting make no sense to a version-1 router,
        // so they are cancelled along with their timers.
        idev->mld_general_query_pending = 0;
        stop_idev_timer(idev, &idev->mld_general_query_timer);
        idev->mld_change_reports_left = 0;
        stop_idev_timer(idev, &idev->mld_change_timer);
        mld_tomb_clear(idev);
        v1 = true;
    } else if (len >= 28) {
        if (!mld_readable(skb, sizeof(mld2_query)))
            return -EINVAL;
        const mld2_query *q = reinterpret_cast<const mld2_query *>(skb_transport_header(skb));
        nsrcs = be16_to_cpu(q->nsrcs);
        // A refused query changes nothing: check it whole first.
        if (general && nsrcs)
            return -EINVAL;
        if (nsrcs) {
            if (!mld_readable(skb, sizeof(mld2_query) + 16 * nsrcs))
                return -EINVAL;
            q = reinterpret_cast<const mld2_query *>(skb_transport_header(skb));
            srcs = reinterpret_cast<const in6_addr *>(skb_transport_header(skb) + sizeof(mld2_query));
            mark = true;
        }
        const u32 ms = mld2_mrc_ms(be16_to_cpu(q->mrc));
        const u32 resp = msecs_to_jiffies(ms);
        max_delay = resp ? resp : 1;
        const u32 qrv = q->resv_s_qrv & 7;
        // A value of 0 in the query leaves the previous robustness in place.
        if (qrv)
            idev->mld_robustness = (u8)qrv;
        // The floor is 2, or 1 if the sysctl is below 2. With the sysctl at 2, a query carrying 1
        // is raised to 2.
        const u32 floor = sysctl_mld_qrv < 2 ? (u32)(sysctl_mld_qrv > 0 ? sysctl_mld_qrv : 1) : 2;
        if (idev->mld_robustness < floor) {
            if (net_ratelimit())
                pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", (unsigned)idev->mld_robustness, floor);
            idev->mld_robustness = (u8)floor;
        }
        idev->mld_query_interval = mld2_qqic_s(q->qqic) * HZ;
        idev->mld_response_interval = resp;
        idev->mld_max_delay = max_delay;
        if (general) {
            // One interface timer answers for all groups together, whereas a version-1 general
            // query below starts a timer for each group.
            idev->mld_general_query_pending = 1;
            mld_idev_timer_arm(idev, &idev->mld_general_query_timer, idev->mld_max_delay);
            return 0;
        }
    } else {
        return -EINVAL;
    }
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    if (v1 && general) {
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
            spin_lock(&mc->lock);
            mld_group_queried(mc, max_delay);
            spin_unlock(&mc->lock);
        }
    } else {
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
            if (!ipv6_addr_equal(&mc->group, &group))
                continue;
            spin_lock(&mc->lock);
            // If an answer is already pending, it may only widen: a plain group query lifts the
            // source restriction, but a source query cannot narrow a full answer.
            if (mc->flags & MLD_F_TIMER) {
                if (!mark)
                    mc->flags &= ~MLD_F_GSQUERY;
            } else if (mark) {
                mc->flags |= MLD_F_GSQUERY;
            } else {
                mc->flags &= ~MLD_F_GSQUERY;
            }
            if (!(mc->flags & MLD_F_GSQUERY) || marksources(mc, srcs, nsrcs))
                mld_group_queried(mc, max_delay);
            spin_unlock(&mc->lock);
            break;
        }
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    return 0;
}

int mld_report_rcv(skbuff *skb)
{
    if (skb->pkttype == PACKET_LOOPBACK)
        return 0;
    if (skb->pkttype != PACKET_MULTICAST && skb->pkttype != PACKET_BROADCAST)
        return 0;
    if (!mld_readable(skb, sizeof(mld_msg)))
        return -EINVAL;
    const ipv6hdr *h = ipv6_hdr(skb);
    if (!ipv6_addr_any(&h->saddr) && !(ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
        return -EINVAL;
    inet6_dev *idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
    if (!idev)
        return -ENODEV;
    const mld_msg *m = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
        if (!ipv6_addr_equal(&mc->group, &m->group))
            continue;
        spin_lock(&mc->lock);
        // Another member has answered, so this host's pending report is cancelled. Clearing the
        // last-reporter flag also keeps a later leave from sending a done.
        if (del_timer(&mc->timer))
            refcount_dec(&mc->refs); // the list still holds one
        mc->flags &= ~(MLD_F_TIMER | MLD_F_LAST_REPORTER);
        spin_unlock(&mc->lock);
        break;
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    return 0;
}

void mld_group_timer_fire(wheel_timer *t)
{
    ipv6_mc_group *mc = container_of(t, ipv6_mc_group, timer);
    inet6_dev *idev = mc->idev;
    if (mld_in_v1_mode(idev))
        mld_v1_send(&mc->group, idev, ICMPV6_MGM_REPORT);
    else
        mld_report_current(idev, mc);
    spin_lock(&mc->lock);
    mc->flags |= MLD_F_LAST_REPORTER;
    mc->flags &= ~MLD_F_TIMER;
    spin_unlock(&mc->lock);
    // Drops the reference the timer held. mc must not be touched after this, as it may be the last
    // one.
    mld_group_put(mc);
}

void mld_query_timer_fire(wheel_timer *t)
{
    inet6_dev *idev = container_of(t, inet6_dev, mld_general_query_timer);
    // Cleared before the report is built, so a query arriving meanwhile can set it again.
    idev->mld_general_query_pending = 0;
    mld_report_current(idev, nullptr);
    in6_dev_put(idev);
}

void mld_change_timer_fire(wheel_timer *t)
{
    inet6_dev *idev = container_of(t, inet6_dev, mld_change_timer);
    mld_report_changes(idev);
    if (idev->mld_change_reports_left) {
        // The round just sent is counted off, and the timer is re-armed only if some remain. A
        // re-arm takes its own reference, so the put below matches just the firing that ended.
        if (--idev->mld_change_reports_left)
            mld_idev_timer_arm(idev, &idev->mld_change_timer, mld_unsolicited_interval(idev));
    }
    in6_dev_put(idev);
}

// Works like the change timer but repeats the full initial report, with its own counter. In
// version-1 mode the rounds still count down, though mld_report_initial sends nothing.
void mld_dad_timer_fire(wheel_timer *t)
{
    inet6_dev *idev = container_of(t, inet6_dev, mld_dad_timer);
    mld_report_initial(idev);
    if (idev->mld_dad_reports_left) {
        if (--idev->mld_dad_reports_left)
            mld_idev_timer_arm(idev, &idev->mld_dad_timer, mld_unsolicited_interval(idev));
    }
    in6_dev_put(idev);
}
