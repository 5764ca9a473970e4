// IGMP group state of an interface: the groups joined with their combined
// source filters, the deleted records still owed in state-change reports,
// the IGMPv1/v2 and IGMPv3 report builders, the group, general-query and
// change timers, and the interface's multicast life cycle.
#include <net/igmp.h>
#include <net/ip.h>
#include <net/arp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

namespace {

// Both intervals are in jiffies, 125 and 10 seconds, and igmp_interface_reset puts them back each
// time the interface comes up.
constexpr u32 IGMP_QUERY_INTERVAL = 125 * HZ;
constexpr u32 IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// With a bound of 1 the random part of the delay is always 0 (any number modulo 1), so the first
// IGMPv1/v2 report is due at jiffies + 2.
constexpr int IGMP_INITIAL_REPORT_DELAY = 1;
constexpr unsigned int IPV4_MIN_MTU = 68;
constexpr u32 TC_PRIO_CONTROL_BAND = 7;
constexpr unsigned int IGMP_RA_HDR = 24; // IP header with router alert
// Floor for igmpv3_report_alloc, which halves its buffer when memory is short and gives up once
// the next size would fall below this.
constexpr unsigned int IGMP_V3_MIN_ALLOC = 256;

// Logs only the first caller that lacks the lock, since one static flag serves every use of the
// macro. The caller carries on either way.
void igmp_assert_rtnl(const char *file, int line)
{
    static bool warned;
    if (!rtnl_is_locked() && !warned) {
        warned = true;
        pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
    }
}
#define IGMP_ASSERT_RTNL() igmp_assert_rtnl(__FILE__, __LINE__)

// Group locks are taken with bottom halves off: the timers take them too.
void mc_lock(igmp_group *im)
{
    // Bottom halves go off before the lock is taken. In the other order a group timer could fire
    // on this CPU with the lock already held and spin on it forever.
    local_bh_disable();
    spin_lock(&im->lock);
}
void mc_unlock(igmp_group *im)
{
    // The lock is dropped first, because enabling bottom halves can run a pending timer at once,
    // and that timer may want this lock.
    spin_unlock(&im->lock);
    local_bh_enable();
}

net_namespace *in_dev_net(const in_device *in_dev) { return dev_net(in_dev->dev); }

// Devices met before the IPv4 state exists read 0: "use the namespace's".
int net_qrv(const in_device *in_dev)
{
    const ipv4_net_state *st = ipv4_net_if_ready(in_dev_net(in_dev));
    return st ? READ_ONCE(st->sysctl_igmp_qrv) : 0;
}

bool net_llm_reports(const in_device *in_dev)
{
    const ipv4_net_state *st = ipv4_net_if_ready(in_dev_net(in_dev));
    // Without IPv4 state the answer is yes, so link-local groups count as reported until the
    // namespace says otherwise.
    return !st || READ_ONCE(st->sysctl_igmp_llm_reports);
}

// The interface's own value wins, and 0 there means none is set. The result is the number of times
// a change is reported; it can itself be 0 while the namespace has no IPv4 state.
u8 in_dev_qrv(const in_device *in_dev) { return in_dev->mr_qrv ? in_dev->mr_qrv : (u8)net_qrv(in_dev); }

// Link-local groups are kept quiet unless the namespace reports them.
bool mc_unreported(const in_device *in_dev, __be32 addr)
{
    // The all-hosts group stays out even where the namespace reports link-local groups, because
    // the protocol takes membership in it for granted.
    if (addr == cpu_to_be32(IGMP_ALL_HOSTS))
        return true;
    return igmp_addr_is_link_local(addr) && !net_llm_reports(in_dev);
}

int unsolicited_interval(const in_device *in_dev)
{
    const int ms = (igmp_v1_mode(in_dev) || igmp_v2_mode(in_dev))
                       ? in_dev_conf(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                       : in_dev_conf(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    // A setting of 0 or less, or a conversion that turns negative as an int, ends up as 1 jiffy,
    // so the result is always a usable timer bound.
    const int j = ms > 0 ? (int)__msecs_to_jiffies((u32)ms) : 0;
    return j <= 0 ? 1 : j;
}

void igmp_group_free_rcu(rcu_callback_node *head) { kfree(container_of(head, igmp_group, rcu)); }

// The last reference also gives back the interface reference taken at the join. The memory itself
// waits for an RCU grace period, because readers walk mc_list and the hash chains without holding
// a reference.
void igmp_group_put(igmp_group *im)
{
    if (refcount_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        call_rcu(&im->rcu, igmp_group_free_rcu);
    }
}

// Takes null as an empty list. Callers pass lists that nobody else can reach any more, so no lock
// is needed here.
void source_list_free(igmp_source *psf)
{
    while (psf) {
        igmp_source *next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

// A group that has no link-layer mapping is skipped. ip_mc_filter_del makes the same test, so
// additions and removals stay paired.
void ip_mc_filter_add(in_device *in_dev, __be32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    net_device *dev = in_dev->dev;
    if (arp_multicast_hwaddr(addr, buf, dev, 0) == 0)
        (void)dev_mc_add(dev, buf);
}

void ip_mc_filter_del(in_device *in_dev, __be32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    net_device *dev = in_dev->dev;
    if (arp_multicast_hwaddr(addr, buf, dev, 0) == 0)
        (void)dev_mc_del(dev, buf);
}

// --- Interface timers ----------------------------------------------------------------

void igmp_ifc_start_timer(in_device *in_dev, int delay)
{
    // The delay is random from 2 to delay + 1 jiffies: a delay of 100 gives 2 to 101. The modulo
    // needs a nonzero divisor, hence the 1 for a delay of 0 or less.
    const u32 tv = prandom_u32() % (u32)(delay > 0 ? delay : 1);
    // A pending timer owns one interface reference. mod_timer returns 0 if the timer was idle, and
    // only then is a reference taken; moving a pending timer keeps the one it has.
    // igmp_change_timer_expire gives it back, or igmp_device_down if it cancels the timer first.
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

// Starts a run of IGMPv3 change reports, which IGMPv1/v2 do not have. The count is stored before
// the timer is armed so that the handler finds it. With a count of 2 the handler reports, lowers
// it to 1 and rearms, then reports again, reaches 0 and stops.
void igmp_change_event(in_device *in_dev)
{
    if (igmp_v1_mode(in_dev) || igmp_v2_mode(in_dev))
        return;
    WRITE_ONCE(in_dev->mr_ifc_count, in_dev_qrv(in_dev));
    igmp_ifc_start_timer(in_dev, 1);
}

// --- IGMPv3 reports ------------------------------------------------------------------

igmpv3_report *v3_report_hdr(skbuff *skb) { return reinterpret_cast<igmpv3_report *>(skb_transport_header(skb)); }

// What may still be written without passing the MTU.
unsigned int v3_room(const skbuff *skb)
{
    // A missing buffer counts as having no room, so the test for a full report in
    // igmpv3_record_add_sources also covers the case where none exists yet.
    if (!skb || skb_is_nonlinear(skb))
        return 0;
    const unsigned int mtu = skb->dev->mtu;
    const unsigned int tail = skb_tailroom(skb);
    // skb->len already includes the IP header and the records so far. With an MTU of 1500, a new
    // report has used 24 + 8 bytes and 1468 are left. If the MTU has meanwhile dropped below the
    // length, the result is 0 and not a wrapped unsigned value.
    const unsigned int left = skb->len < mtu ? mtu - skb->len : 0;
    return tail < left ? tail : left;
}

// skb_put in line for the report's small pieces; a piece that would not
// fit goes to skb_put, which reports the overrun.
inline void *report_put(skbuff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    if (skb_is_nonlinear(skb) || len > (unsigned int)(skb->end - skb->tail)) [[unlikely]]
        return skb_put(skb, len);
    skb->tail = tmp + len;
    skb->len += len;
    return tmp;
}

bool in_dev_has_local(const in_device *in_dev, __be32 addr)
{
    for (const in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_local == addr)
            return true;
    return false;
}

// Writes the header that both report builders share. Total length and checksum stay 0 here, since
// an IGMPv3 report keeps growing after this call. The transport header is set just behind the
// option, which is where v3_report_hdr looks for the report.
void igmp_ip_header(skbuff *skb, __be32 saddr, __be32 daddr)
{
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, IGMP_RA_HDR));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    // The low half is the header length in 32-bit words. The 4-byte option makes it 24 / 4 = 6
    // instead of the usual 5, so the byte is 0x46.
    iph->version_ihl = 0x40 | (IGMP_RA_HDR / 4);
    iph->tos = 0xc0;
    iph->tot_len = 0;
    iph->id = 0;
    iph->frag_off = cpu_to_be16(IP_DF);
    // A TTL of 1 keeps the message on the local network.
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->check = 0;
    iph->saddr = saddr;
    iph->daddr = daddr;
    p[20] = 0x94; // router alert
    p[21] = 4;
    p[22] = 0;
    p[23] = 0;
    skb_set_transport_header(skb, (int)IGMP_RA_HDR);
}

// Builds a report with no records yet, or returns null with nothing left allocated when either the
// buffer or the route cannot be had. Callers may hold spinlocks, so the allocation must not sleep.
skbuff *igmpv3_report_alloc(net_device *dev, unsigned int mtu)
{
    const unsigned int hlen = ip_ll_reserved_space(dev);
    const unsigned int tlen = dev->needed_tailroom;
    // The packet is capped at 65535 bytes, the largest IPv4 length, and the room the device wants
    // before and after it comes on top.
    unsigned int size = (mtu < 65535 ? mtu : 65535) + hlen + tlen;
    skbuff *skb;
    for (;;) {
        skb = alloc_skb(size, GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        // A smaller buffer only spreads the records over more reports, as v3_room also looks at
        // the tailroom. A size of 1600 is retried as 800 and 400; the next step, 200, is below the
        // floor and ends the attempt.
        size >>= 1;
        if (size < IGMP_V3_MIN_ALLOC)
            return nullptr;
    }
    skb->priority = TC_PRIO_CONTROL_BAND;
    in_device *in_dev = __in_dev_get_rcu(dev);
    ipv4_flow_key fl4 = {};
    fl4.flowi4_oif = dev->ifindex;
    fl4.flowi4_proto = IPPROTO_IGMP;
    fl4.daddr = cpu_to_be32(IGMPV3_ALL_MCR);
    ipv4_route *rt = ip_route_output_key(dev_net(dev), &fl4);
    // The lookup may yield an error pointer or null. Neither is a route to release, so only the
    // buffer is freed.
    if (IS_ERR(rt) || !rt) {
        kfree_skb(skb);
        return nullptr;
    }
    // From here on the buffer owns the route reference, which goes when the buffer is sent or
    // freed.
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    // Headroom can only be set aside while the buffer is still empty, so this comes before the
    // first skb_put.
    skb_reserve(skb, (int)hlen);
    const __be32 saddr = in_dev && in_dev_has_local(in_dev, fl4.saddr) ? fl4.saddr : 0;
    igmp_ip_header(skb, saddr, fl4.daddr);
    auto *pig = static_cast<igmpv3_report *>(skb_put(skb, sizeof(igmpv3_report)));
    memset(pig, 0, sizeof(*pig));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    return skb;
}

// Finishes the report and gives the buffer away, so callers must not touch it afterwards. The
// checksum runs from the report header to the tail; all records and source counts therefore have
// to be in place, and the checksum field itself must be 0 while summing.
int igmpv3_report_send(skbuff *skb)
{
    igmpv3_report *pig = v3_report_hdr(skb);
    const int len = (int)(skb->tail - skb_transport_header(skb));
    pig->csum = 0;
    pig->csum = cpu_to_be16(csum_fold(csum_partial(pig, len, 0)));
    return ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

// Gives the size of an undivided record: the 8-byte header plus 4 bytes for each source that
// passes the test, so 10 sources need 48 bytes. It uses the same list and test as the writing
// loop, so the two agree.
unsigned int grec_size(const igmp_group *pmc, int type, bool gdel, bool sdel)
{
    unsigned int n = 0;
    for (const igmp_source *psf = sdel ? pmc->tomb : pmc->sources; psf; psf = psf->sf_next)
        if (igmpv3_source_in_record(pmc, type, gdel, sdel, psf))
            n++;
    return sizeof(igmpv3_grec) + 4 * n;
}

// Starts a record, and a report too if there is none. The place of the header goes back through
// ppgr because the source count is known only later. The caller must have checked the room; on a
// null return ppgr is left as it was.
skbuff *igmpv3_record_head_add(skbuff *skb, igmp_group *pmc, int type, igmpv3_grec **ppgr, unsigned int mtu)
{
    if (!skb)
        skb = igmpv3_report_alloc(pmc->interface->dev, mtu);
    if (!skb)
        return nullptr;
    auto *pgr = static_cast<igmpv3_grec *>(report_put(skb, sizeof(igmpv3_grec)));
    pgr->grec_type = (u8)type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->multiaddr;
    igmpv3_report *pih = v3_report_hdr(skb);
    // The count is kept in network byte order, so it has to be converted before and after the
    // addition.
    pih->ngrec = cpu_to_be16((u16)(be16_to_cpu(pih->ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

skbuff *igmpv3_record_add_sources(skbuff *skb, igmp_group *pmc, int type, bool gdel, bool sdel, unsigned int mtu);

// Appends the group's record of the type, sending full reports on the way.
// A group without sources (the usual one) takes only its header here.
skbuff *igmpv3_record_add(skbuff *skb, igmp_group *pmc, int type, bool gdel, bool sdel)
{
    // The report passed in may be sent on the way, so callers must go on with the returned
    // pointer, which can be a new report, the same one or null.
    in_device *in_dev = pmc->interface;
    if (mc_unreported(in_dev, pmc->multiaddr))
        return skb;
    const unsigned int mtu = READ_ONCE(in_dev->dev->mtu);
    if (mtu < IPV4_MIN_MTU)
        return skb;
    if (sdel ? pmc->tomb : pmc->sources)
        return igmpv3_record_add_sources(skb, pmc, type, gdel, sdel, mtu);
    const bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // Allow and block records are nothing but source lists, so without sources there is nothing to
    // tell.
    if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
        return skb;
    // A mode change is told only while crcount has rounds left, whereas a query is answered
    // whether or not a change is pending.
    if (pmc->crcount || isquery) {
        if (skb && v3_room(skb) < sizeof(igmpv3_grec)) {
            (void)igmpv3_report_send(skb);
            skb = nullptr;
        }
        igmpv3_grec *pgr = nullptr;
        skb = igmpv3_record_head_add(skb, pmc, type, &pgr, mtu);
    }
    // gsquery narrows the answer to the marked sources. One answer uses it up, so the next one
    // covers the whole list again.
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

// Writes a source list into as many records and reports as it takes. Spent sources are unlinked
// and freed on the way, so the caller must hold the lock that guards the list: mc_tomb_lock for a
// deleted record, the group's own lock for a live group.
noinline skbuff *igmpv3_record_add_sources(skbuff *skb, igmp_group *pmc, int type, bool gdel, bool sdel,
                                           unsigned int mtu)
{
    net_device *dev = pmc->interface->dev;
    const bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // An exclude list cannot be split, because a second exclude record for the same group would
    // replace the first instead of adding to it. Include, allow and block lists add up and may go
    // on in another report.
    const bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    const bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
    igmp_source **psf_list = sdel ? &pmc->tomb : &pmc->sources;
    igmpv3_grec *pgr = nullptr;
    unsigned int scount = 0;

    if (*psf_list) {
        // An exclude record that does not fit behind the records already there gets a fresh
        // report. With ngrec still 0 the report is empty, and a new one would offer no more room.
        if (truncate && skb && v3_report_hdr(skb)->ngrec && v3_room(skb) < grec_size(pmc, type, gdel, sdel)) {
            (void)igmpv3_report_send(skb);
            skb = igmpv3_report_alloc(dev, mtu);
        }
        bool first = true;
        igmp_source *psf_prev = nullptr;
        igmp_source *psf_next;
        for (igmp_source *psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->sf_next;
            // psf_prev has to move along even for skipped sources, or a later unlink would cut
            // them out of the list.
            if (!igmpv3_source_in_record(pmc, type, gdel, sdel, psf)) {
                psf_prev = psf;
                continue;
            }
            // No source-list change while a filter-mode change is still owed.
            const bool held = ((gdel && pmc->sfmode == MCAST_EXCLUDE) || (!gdel && pmc->crcount)) && change &&
                              psf->sf_crcount;
            // A held source is not written, but its count still goes down below, so its
            // retransmissions run out while the mode change is being reported.
            if (!held) {
                if (isquery)
                    psf->sf_gsresp = 0;
                // The first source of a record also needs the header: 4 + 8 = 12 bytes, then 4 for
                // each further one.
                if (v3_room(skb) < 4 + (first ? sizeof(igmpv3_grec) : 0)) {
                    // Sources cut off here are simply not named as blocked, so the host may
                    // receive more than it asked for but never less.
                    if (truncate && !first)
                        break;
                    // The header was written with a count of 0, so the true number must go in
                    // before the report leaves. The next source then opens a new record in a new
                    // report.
                    if (pgr)
                        pgr->grec_nsrcs = cpu_to_be16((u16)scount);
                    if (skb)
                        (void)igmpv3_report_send(skb);
                    skb = igmpv3_report_alloc(dev, mtu);
                    first = true;
                    scount = 0;
                    pgr = nullptr;
                }
                if (first) {
                    skb = igmpv3_record_head_add(skb, pmc, type, &pgr, mtu);
                    first = false;
                }
                // The walk ends before this source's count is lowered, so a change it still owes
                // stays owed.
                if (!skb)
                    return nullptr;
                auto *psrc = static_cast<__be32 *>(report_put(skb, sizeof(__be32)));
                *psrc = psf->sf_inaddr;
                scount++;
            }
            if (change && psf->sf_crcount) {
                psf->sf_crcount--;
                // Only sources of a deleted group or on the tomb list go once their count is
                // spent. An active source of a live group stays with a count of 0, as it is still
                // part of the filter.
                if ((sdel || gdel) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf_next;
                    else
                        *psf_list = psf_next;
                    kfree(psf);
                    // psf_prev is left alone here: the freed node's predecessor is now the one in
                    // front of psf_next.
                    continue;
                }
            }
            psf_prev = psf;
        }
    }
    // Mode and current-state records mean something even without sources: excluding nobody asks
    // for all traffic, including nobody asks for none. So they still get a bare header.
    if (!scount) {
        if (change)
            return skb;
        if (pmc->crcount || isquery) {
            if (skb && v3_room(skb) < sizeof(igmpv3_grec)) {
                (void)igmpv3_report_send(skb);
                skb = nullptr;
            }
            skb = igmpv3_record_head_add(skb, pmc, type, &pgr, mtu);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = cpu_to_be16((u16)scount);
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

// Sources whose retransmissions are spent leave a finished record.
void source_list_clear_zeros(igmp_source **ppsf)
{
    igmp_source *psf_prev = nullptr;
    igmp_source *psf_next;
    for (igmp_source *psf = *ppsf; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf_next;
            else
                *ppsf = psf_next;
            kfree(psf);
        } else {
            psf_prev = psf;
        }
    }
}

// The record must already be off mc_tomb. It is freed without an RCU delay, since the methods here
// walk that list under mc_tomb_lock and not as RCU readers.
void deleted_record_free(igmp_group *pmc)
{
    source_list_free(pmc->sources);
    source_list_free(pmc->tomb);
    in_dev_put(pmc->interface);
    kfree(pmc);
}

void igmpv3_state_change_report(in_device *in_dev)
{
    // One round of change reports, driven by igmp_change_timer_expire. A single buffer is handed
    // from call to call, so records of deleted and live groups share reports as far as they fit.
    // The last, partly filled one is sent after the locks are dropped.
    skbuff *skb = nullptr;
    local_bh_disable();
    spin_lock(&in_dev->mc_tomb_lock);
    igmp_group *pmc_prev = nullptr;
    igmp_group *pmc_next;
    for (igmp_group *pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
        pmc_next = pmc->next_rcu;
        // A deleted include-mode group takes back its sources with block records, both the active
        // ones and those already on its tomb list. A deleted exclude-mode group instead changes to
        // include below, with an empty list, which means leaving the group.
        if (pmc->sfmode == MCAST_INCLUDE) {
            skb = igmpv3_record_add(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            skb = igmpv3_record_add(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->crcount) {
            if (pmc->sfmode == MCAST_EXCLUDE)
                skb = igmpv3_record_add(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            pmc->crcount--;
            // Sources that have nothing left to send would otherwise keep the lists from becoming
            // empty, and the record could not be released by the test below.
            if (pmc->crcount == 0) {
                source_list_clear_zeros(&pmc->tomb);
                source_list_clear_zeros(&pmc->sources);
            }
        }
        // The record lasts until it owes nothing more, neither a mode change nor a source on
        // either list.
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next_rcu = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            deleted_record_free(pmc);
        } else {
            pmc_prev = pmc;
        }
    }
    spin_unlock(&in_dev->mc_tomb_lock);

    for (igmp_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        // A plain spin_lock is enough, as bottom halves have been off since the start of the
        // method.
        spin_lock(&pmc->lock);
        int type, dtype;
        // With an exclude filter the list names blocked sources, so a source new to it is reported
        // as blocked and one that left it as allowed. In include mode the two meanings are the
        // other way round.
        if (pmc->sfcount[MCAST_EXCLUDE]) {
            type = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            type = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        skb = igmpv3_record_add(skb, pmc, type, false, false);
        skb = igmpv3_record_add(skb, pmc, dtype, false, true);
        if (pmc->crcount) {
            type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
            skb = igmpv3_record_add(skb, pmc, type, false, false);
            // Lowered only after the record is added, since igmpv3_record_add writes a mode change
            // without sources only while this is nonzero.
            pmc->crcount--;
        }
        spin_unlock(&pmc->lock);
    }
    local_bh_enable();
    if (skb)
        (void)igmpv3_report_send(skb);
}

// --- Deleted records -----------------------------------------------------------------

void igmpv3_deleted_record_add(in_device *in_dev, igmp_group *im, gfp_t gfp)
{
    // Keeps on mc_tomb what still has to be told about a group that may be gone before the reports
    // are finished. The record therefore has its own copy of the address and its own interface
    // reference. If the allocation fails, the group leaves without a record.
    auto *pmc = static_cast<igmp_group *>(kzalloc(sizeof(igmp_group), gfp));
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    mc_lock(im);
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = in_dev_qrv(in_dev);
    pmc->sfmode = im->sfmode;
    // The lists are moved and not copied, so the later igmp_group_sources_clear of the group
    // cannot free them. An exclude-mode record needs no sources, because its leave is told with an
    // empty include list.
    if (pmc->sfmode == MCAST_INCLUDE) {
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = im->sources = nullptr;
        for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    mc_unlock(im);

    // The record is complete before others can see it. The group lock has been dropped by now;
    // these methods never hold it together with mc_tomb_lock.
    local_bh_disable();
    spin_lock(&in_dev->mc_tomb_lock);
    pmc->next_rcu = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
    spin_unlock(&in_dev->mc_tomb_lock);
    local_bh_enable();
}

// Used when a group comes back. Taking its record off mc_tomb stops the pending leave from
// contradicting the new membership. An include-mode group gets the recorded sources back, to be
// reported afresh, while an exclude-mode one gets a full mode-change count. Without a record
// nothing changes.
void igmpv3_deleted_record_take(in_device *in_dev, igmp_group *im)
{
    igmp_group *pmc = nullptr;
    local_bh_disable();
    spin_lock(&in_dev->mc_tomb_lock);
    igmp_group *pmc_prev = nullptr;
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next_rcu) {
        if (pmc->multiaddr == im->multiaddr)
            break;
        pmc_prev = pmc;
    }
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next_rcu = pmc->next_rcu;
        else
            in_dev->mc_tomb = pmc->next_rcu;
    }
    spin_unlock(&in_dev->mc_tomb_lock);

    spin_lock(&im->lock);
    if (pmc) {
        const u8 qrv = in_dev_qrv(in_dev);
        if (im->sfmode == MCAST_INCLUDE) {
            // The lists are swapped, so what the group held until now ends up in the record and is
            // freed with it below.
            igmp_source *t = im->tomb;
            im->tomb = pmc->tomb;
            pmc->tomb = t;
            t = im->sources;
            im->sources = pmc->sources;
            pmc->sources = t;
            for (igmp_source *psf = im->sources; psf; psf = psf->sf_next)
                psf->sf_crcount = qrv;
        } else {
            im->crcount = qrv;
        }
    }
    spin_unlock(&im->lock);
    local_bh_enable();
    if (pmc)
        deleted_record_free(pmc);
}

// --- Announcing and withdrawing ------------------------------------------------------

void igmp_group_announce(igmp_group *im)
{
    in_device *in_dev = im->interface;
    // loaded keeps the device filter balanced when a group is announced more than once.
    // igmp_device_up, for example, joins the all-hosts group and then meets it again in its loop.
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter_add(in_dev, im->multiaddr);
    }
    if (mc_unreported(in_dev, im->multiaddr) || in_dev->dead)
        return;
    // Number of unsolicited IGMPv1/v2 reports. Starting at 2, the first expiry lowers it to 1,
    // rearms and sends; the second reaches 0 and sends for the last time.
    im->unsolicit_count = (char)net_qrv(in_dev);
    if (igmp_v1_mode(in_dev) || igmp_v2_mode(in_dev)) {
        mc_lock(im);
        igmp_group_timer_start(im, IGMP_INITIAL_REPORT_DELAY);
        mc_unlock(im);
        return;
    }
    // A group nobody has joined counts as including no source, so only an exclude-mode join
    // changes the filter mode. An include-mode join is told through its sources alone.
    if (im->sfmode == MCAST_EXCLUDE)
        im->crcount = in_dev_qrv(in_dev);
    igmp_change_event(in_dev);
}

// The counterpart of igmp_group_announce. It is also used while the group stays in mc_list, when
// the interface goes down or is unmapped.
void igmp_group_withdraw(igmp_group *im, gfp_t gfp)
{
    in_device *in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter_del(in_dev, im->multiaddr);
    }
    if (mc_unreported(in_dev, im->multiaddr))
        return;
    // Must be read before igmp_group_timer_stop clears it. An IGMPv2 leave is sent only if this
    // host has reported the group.
    const bool reporter = im->reporter;
    igmp_group_timer_stop(im);
    if (in_dev->dead || igmp_v1_mode(in_dev))
        return;
    if (igmp_v2_mode(in_dev)) {
        if (reporter)
            igmp_report_send(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    // The deleted record goes in before the timer is started, so the first round of reports
    // already finds it.
    igmpv3_deleted_record_add(in_dev, im, gfp);
    igmp_change_event(in_dev);
}

// --- Source bookkeeping --------------------------------------------------------------

igmp_group *group_find(in_device *in_dev, __be32 addr)
{
    for (igmp_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
        if (pmc->multiaddr == addr)
            return pmc;
    return nullptr;
}

// Tells whether a source belongs in the group's combined list. With exclude filters present that
// list holds the sources all of them block and no one includes: for two exclude filters, an
// exclude count of 2 qualifies, but 1 does not, since the other filter still wants the source.
// Without exclude filters one including user is enough.
bool source_included(const igmp_group *pmc, const igmp_source *psf)
{
    if (pmc->sfcount[MCAST_EXCLUDE])
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
    return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Takes the snapshot that igmp_sources_update_changes compares with, so it has to run before any
// count is touched. Entries created later are zeroed and thus count as not listed before.
void igmp_sources_mark_old(igmp_group *pmc)
{
    for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_oldin = source_included(pmc, psf);
}

// Turns the difference from the snapshot into owed records and returns how many sources changed.
// Sources that came in are counted on their own entry, those that dropped out on an entry in the
// tomb list. The caller holds the group lock.
int igmp_sources_update_changes(igmp_group *pmc)
{
    const u8 qrv = pmc->interface->mr_qrv;
    int rv = 0;
    for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next) {
        const bool new_in = source_included(pmc, psf);
        if (new_in) {
            if (psf->sf_oldin)
                continue;
            igmp_source *prev = nullptr;
            igmp_source *dpsf;
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
                prev = dpsf;
            }
            // A source that is listed again cancels its pending removal, or both changes would be
            // reported.
            if (dpsf) {
                if (prev)
                    prev->sf_next = dpsf->sf_next;
                else
                    pmc->tomb = dpsf->sf_next;
                kfree(dpsf);
            }
            psf->sf_crcount = qrv;
            rv++;
        } else if (psf->sf_oldin) {
            // The entry stays in the sources list, since filters may still refer to it, and a copy
            // on the tomb list carries the removal. If that copy cannot be allocated, this change
            // is not counted.
            psf->sf_crcount = 0;
            igmp_source *dpsf;
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
            if (!dpsf) {
                dpsf = static_cast<igmp_source *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                // The copy brought along the link into the sources list, so it needs a new one
                // before it joins the tomb list.
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = qrv;
            rv++;
        }
    }
    return rv;
}

// Takes one user of the given mode off a source. Returns -ESRCH if none was counted, 1 if the
// entry moved to the tomb list and a report is due, and 0 otherwise. The caller holds the group
// lock.
int igmp_group_source_del_one(igmp_group *pmc, u32 sfmode, __be32 src)
{
    igmp_source *psf_prev = nullptr;
    igmp_source *psf;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == src)
            break;
        psf_prev = psf;
    }
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    in_device *in_dev = pmc->interface;
    if (--psf->sf_count[sfmode] == 0)
        rt_cache_invalidate_dev(in_dev);
    if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
        return 0;
    if (psf_prev)
        psf_prev->sf_next = psf->sf_next;
    else
        pmc->sources = psf->sf_next;
    // The entry itself moves to the tomb list, so no allocation can fail here. sf_oldin comes from
    // igmp_sources_mark_old; a source that was not listed before needs no removal report.
    if (psf->sf_oldin && !igmp_v1_mode(in_dev) && !igmp_v2_mode(in_dev)) {
        psf->sf_crcount = in_dev_qrv(in_dev);
        psf->sf_next = pmc->tomb;
        pmc->tomb = psf;
        return 1;
    }
    kfree(psf);
    return 0;
}

// Counts one more user of the given mode, appending an entry for a source not yet known. A source
// given twice is counted twice. On -ENOBUFS the list is unchanged. The group lock is held, hence
// GFP_ATOMIC.
int igmp_group_source_add_one(igmp_group *pmc, u32 sfmode, __be32 src)
{
    igmp_source *psf_prev = nullptr;
    igmp_source *psf;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == src)
            break;
        psf_prev = psf;
    }
    if (!psf) {
        psf = static_cast<igmp_source *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
        if (!psf)
            return -ENOBUFS;
        psf->sf_inaddr = src;
        if (psf_prev)
            psf_prev->sf_next = psf;
        else
            pmc->sources = psf;
    }
    if (++psf->sf_count[sfmode] == 1)
        rt_cache_invalidate_dev(pmc->interface);
    return 0;
}

// A filter-mode change: every source's pending change records are void.
void filter_mode_changed(in_device *in_dev, igmp_group *pmc)
{
    // The mode-change record carries the whole new source list, which makes separate allow and
    // block records needless; that is why the sources' own counts are zeroed.
    pmc->crcount = in_dev_qrv(in_dev);
    WRITE_ONCE(in_dev->mr_ifc_count, pmc->crcount);
    for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    igmp_change_event(in_dev);
}

void igmp_group_sources_clear(igmp_group *pmc)
{
    // Leaves the group as a single exclude filter without sources. The lists are detached under
    // the lock and freed after it, so others holding the lock see either the full lists or none.
    mc_lock(pmc);
    igmp_source *tomb = pmc->tomb;
    igmp_source *sources = pmc->sources;
    pmc->tomb = pmc->sources = nullptr;
    pmc->sfmode = MCAST_EXCLUDE;
    pmc->sfcount[MCAST_INCLUDE] = 0;
    pmc->sfcount[MCAST_EXCLUDE] = 1;
    mc_unlock(pmc);
    source_list_free(tomb);
    source_list_free(sources);
}

// Interfaces with fewer than four groups get no table. The group must already be in mc_list and
// mc_count, because building the table walks that list. If the allocation fails, the next join
// tries again.
void igmp_group_hash_add(in_device *in_dev, igmp_group *im)
{
    igmp_group **mc_hash = in_dev->mc_hash;
    if (mc_hash) {
        const u32 h = igmp_mc_hash(im->multiaddr);
        im->next_hash = mc_hash[h];
        // The group's own link is set first, so a reader that finds it at the head can follow the
        // rest of the chain.
        rcu_assign_pointer(mc_hash[h], im);
        return;
    }
    if (in_dev->mc_count < 4)
        return;
    mc_hash = static_cast<igmp_group **>(kzalloc(sizeof(igmp_group *) * IGMP_MC_HASH_SIZE, GFP_KERNEL));
    if (!mc_hash)
        return;
    for (igmp_group *i = in_dev->mc_list; i; i = i->next_rcu) {
        const u32 h = igmp_mc_hash(i->multiaddr);
        i->next_hash = mc_hash[h];
        mc_hash[h] = i;
    }
    // Published only when every group is in it, so readers see either no table or a complete one.
    rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void igmp_group_hash_remove(in_device *in_dev, igmp_group *im)
{
    igmp_group **mc_hash = in_dev->mc_hash;
    if (!mc_hash)
        return;
    igmp_group **pp = &mc_hash[igmp_mc_hash(im->multiaddr)];
    while (*pp && *pp != im)
        pp = &(*pp)->next_hash;
    // The removed group keeps its own next_hash, so a reader standing on it can still finish the
    // chain. A group not found in its bucket is left alone.
    if (*pp)
        *pp = im->next_hash;
}

void igmp_resend_all(in_device *in_dev)
{
    for (igmp_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
        if (mc_unreported(in_dev, pmc->multiaddr))
            continue;
        const int type = igmp_v1_mode(in_dev)   ? IGMP_HOST_MEMBERSHIP_REPORT
                         : igmp_v2_mode(in_dev) ? IGMPV2_HOST_MEMBERSHIP_REPORT
                                                : IGMPV3_HOST_MEMBERSHIP_REPORT;
        igmp_report_send(in_dev, pmc, type);
    }
}

// If the namespace has no IPv4 state yet, mr_qrv becomes 0 and in_dev_qrv asks the namespace again
// at each use.
void igmp_interface_reset(in_device *in_dev)
{
    in_dev->mr_qi = IGMP_QUERY_INTERVAL;
    in_dev->mr_qri = IGMP_QUERY_RESPONSE_INTERVAL;
    in_dev->mr_qrv = (u8)net_qrv(in_dev);
}

int igmp_device_event(notifier_entry *, unsigned long event, void *ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    // A device without IPv4 configuration has no groups and is passed over.
    if (in_dev) {
        IGMP_ASSERT_RTNL();
        igmp_resend_all(in_dev);
    }
    return NOTIFY_DONE;
}

} // namespace

// --- Querier versions ----------------------------------------------------------------

bool igmp_v1_mode(const in_device *in_dev)
{
    // A forced version, for all devices or for this one, wins over what was heard. Otherwise the
    // mode lasts until the jiffies value in mr_v1_seen, where 0 means never, and time_before stays
    // right when jiffies wraps. Both version tests can be true at once, so callers ask for IGMPv1
    // first.
    if (in_dev_conf_all(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 1 ||
        in_dev_conf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 1)
        return true;
    return in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen);
}

bool igmp_v2_mode(const in_device *in_dev)
{
    if (in_dev_conf_all(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 2 ||
        in_dev_conf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == 2)
        return true;
    return in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen);
}

// Decides which sources go into a record of the given type, both for sizing and for writing it.
// gdel says that pmc is a deleted record, sdel that the source comes from the tomb list.
bool igmpv3_source_in_record(const igmp_group *pmc, int type, bool gdel, bool sdel, const igmp_source *psf)
{
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdel || sdel)
            return false;
        // While a query for particular sources is open, only the sources marked for it are
        // answered.
        if (pmc->gsquery && !psf->sf_gsresp)
            return false;
        if (pmc->sfmode == MCAST_INCLUDE)
            return true;
        // In exclude mode a source that some filter includes is not blocked, so it has no place in
        // the exclude list.
        if (psf->sf_count[MCAST_INCLUDE])
            return type == IGMPV3_MODE_IS_INCLUDE;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdel || sdel)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdel || sdel)
            return false;
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdel || !psf->sf_crcount)
            return false;
        // The exclusive or picks the matching list: in include mode the active sources are newly
        // allowed, in exclude mode those on the tomb list, which are no longer blocked.
        return (pmc->sfmode == MCAST_INCLUDE) ^ sdel;
    case IGMPV3_BLOCK_OLD_SOURCES:
        // A deleted include-mode group blocks every source it had, whatever its count. A live one
        // blocks only tomb entries with rounds left.
        if (pmc->sfmode == MCAST_INCLUDE)
            return gdel || (psf->sf_crcount && sdel);
        return psf->sf_crcount && !gdel && !sdel;
    default:
        return false;
    }
}

// --- Reports -------------------------------------------------------------------------

void igmpv3_current_state_report(in_device *in_dev, igmp_group *pmc)
{
    // With a null pmc the groups that may be reported all share reports; otherwise only the given
    // group is answered. The last report goes out after the locks and the RCU section have been
    // left.
    skbuff *skb = nullptr;
    rcu_read_lock();
    if (!pmc) {
        // Bottom halves stay off across the walk, not per group.
        local_bh_disable();
        for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
            if (mc_unreported(in_dev, pmc->multiaddr))
                continue;
            spin_lock(&pmc->lock);
            const int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
            skb = igmpv3_record_add(skb, pmc, type, false, false);
            spin_unlock(&pmc->lock);
        }
        local_bh_enable();
    } else {
        mc_lock(pmc);
        const int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        skb = igmpv3_record_add(skb, pmc, type, false, false);
        mc_unlock(pmc);
    }
    rcu_read_unlock();
    if (skb)
        (void)igmpv3_report_send(skb);
}

void igmp_report_send(in_device *in_dev, igmp_group *pmc, int type)
{
    // The IGMPv3 branch accepts a null pmc and may send several reports, while the older types
    // below send one message for one group.
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) {
        igmpv3_current_state_report(in_dev, pmc);
        return;
    }
    const __be32 group = pmc ? pmc->multiaddr : 0;
    if (igmp_addr_is_link_local(group) && !net_llm_reports(in_dev))
        return;
    // Leaves are addressed to the routers, reports to the group itself, where its other members
    // hear them too.
    const __be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? cpu_to_be32(IGMP_ALL_ROUTER) : group;
    net_device *dev = in_dev->dev;
    ipv4_flow_key fl4 = {};
    fl4.flowi4_oif = dev->ifindex;
    fl4.flowi4_proto = IPPROTO_IGMP;
    fl4.daddr = dst;
    ipv4_route *rt = ip_route_output_key(dev_net(dev), &fl4);
    if (IS_ERR(rt) || !rt)
        return;
    const unsigned int hlen = ip_ll_reserved_space(dev);
    const unsigned int tlen = dev->needed_tailroom;
    skbuff *skb = alloc_skb(IGMP_RA_HDR + sizeof(igmphdr) + hlen + tlen, GFP_ATOMIC);
    // No buffer owns the route yet, so its reference has to be dropped by hand here.
    if (!skb) {
        ip_rt_put(rt);
        return;
    }
    skb->priority = TC_PRIO_CONTROL_BAND;
    skb_dst_set(skb, &rt->dst);
    skb_reserve(skb, (int)hlen);
    igmp_ip_header(skb, fl4.saddr, dst);
    auto *ih = static_cast<igmphdr *>(skb_put(skb, sizeof(igmphdr)));
    ih->type = (u8)type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    // Summed last, with the type and group in place and the checksum field at 0.
    ih->csum = cpu_to_be16(csum_fold(csum_partial(ih, sizeof(igmphdr), 0)));
    (void)ip_local_out(dev_net(dev), nullptr, skb);
}

// --- Timers --------------------------------------------------------------------------

void igmp_group_timer_start(igmp_group *im, int max_delay)
{
    // The caller holds the group lock, which guards tm_running and the counters next to it.
    const u32 tv = prandom_u32() % (u32)(max_delay > 0 ? max_delay : 1);
    im->tm_running = 1;
    // A pending timer owns one group reference, taken before arming because the handler may run at
    // once on another CPU. If the timer was already pending, the extra one is dropped again. A
    // group whose count has reached 0 is not armed any more.
    if (refcount_inc_not_zero(&im->refcnt)) {
        if (mod_timer(&im->timer, jiffies + tv + 2))
            refcount_dec(&im->refcnt);
    }
}

// If del_timer catches the timer while pending, the timer's reference is dropped here; a handler
// already running drops its own at its end. The caller still holds a reference, so this one cannot
// be the last.
void igmp_group_timer_stop(igmp_group *im)
{
    mc_lock(im);
    if (del_timer(&im->timer))
        refcount_dec(&im->refcnt);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
    mc_unlock(im);
}

void igmp_group_timer_expire(wheel_timer *t)
{
    igmp_group *im = container_of(t, igmp_group, timer);
    in_device *in_dev = im->interface;
    // Timer handlers run with bottom halves already excluded, so the plain lock is enough.
    spin_lock(&im->lock);
    im->tm_running = 0;
    // Rearming takes a reference of its own; the one dropped at the end belongs to the timer that
    // has just fired.
    if (im->unsolicit_count && --im->unsolicit_count)
        igmp_group_timer_start(im, unsolicited_interval(in_dev));
    im->reporter = 1;
    // The lock must be free before sending, as the IGMPv3 path takes it again for the same group
    // and would deadlock.
    spin_unlock(&im->lock);
    if (igmp_v1_mode(in_dev))
        igmp_report_send(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else if (igmp_v2_mode(in_dev))
        igmp_report_send(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    else
        igmp_report_send(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
    igmp_group_put(im);
}

void igmp_general_query_timer_expire(wheel_timer *t)
{
    in_device *in_dev = container_of(t, in_device, mr_gq_timer);
    in_dev->mr_gq_running = 0;
    igmpv3_current_state_report(in_dev, nullptr);
    // This is the reference of the timer that fired. igmp_device_down drops it instead when it
    // cancels the timer in time.
    in_dev_put(in_dev);
}

// Sends one round, lowers the count and rearms while rounds remain. The rearmed timer takes a new
// interface reference before the fired one's is dropped, so the interface cannot go away in
// between.
void igmp_change_timer_expire(wheel_timer *t)
{
    in_device *in_dev = container_of(t, in_device, mr_ifc_timer);
    igmpv3_state_change_report(in_dev);
    u32 cnt = READ_ONCE(in_dev->mr_ifc_count);
    if (cnt) {
        cnt--;
        WRITE_ONCE(in_dev->mr_ifc_count, cnt);
        if (cnt)
            igmp_ifc_start_timer(in_dev, unsolicited_interval(in_dev));
    }
    in_dev_put(in_dev);
}

// Discards what is still owed without reporting it: all deleted records and the tomb lists of live
// groups, whose active sources remain. Each list is detached under its lock and freed outside it.
void igmpv3_deleted_records_clear(in_device *in_dev)
{
    local_bh_disable();
    spin_lock(&in_dev->mc_tomb_lock);
    igmp_group *pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    spin_unlock(&in_dev->mc_tomb_lock);
    local_bh_enable();
    while (pmc) {
        igmp_group *next = pmc->next_rcu;
        deleted_record_free(pmc);
        pmc = next;
    }
    rcu_read_lock();
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        mc_lock(pmc);
        igmp_source *psf = pmc->tomb;
        pmc->tomb = nullptr;
        mc_unlock(pmc);
        source_list_free(psf);
    }
    rcu_read_unlock();
}

// --- Membership ----------------------------------------------------------------------

int igmp_group_sources_add(in_device *in_dev, const __be32 *pmca, u32 sfmode, int sfcount, const __be32 *psfsrc,
                           int delta)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    igmp_group *pmc = group_find(in_dev, *pmca);
    if (!pmc) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // The lock is taken before the RCU section ends, so the group cannot be freed between finding
    // and locking it.
    mc_lock(pmc);
    rcu_read_unlock();
    igmp_sources_mark_old(pmc);
    const bool isexclude = pmc->sfmode == MCAST_EXCLUDE;
    // A delta of 0 means a whole new filter, which counts as one more user of its mode. Otherwise
    // sources are added to a filter already counted.
    if (!delta)
        pmc->sfcount[sfmode]++;
    int err = 0;
    int i;
    for (i = 0; i < sfcount; i++) {
        err = igmp_group_source_add_one(pmc, sfmode, psfsrc[i]);
        if (err)
            break;
    }
    // Only the sources before the failing one were counted, so only those are taken back: if the
    // third fails, i is 2 and entries 0 and 1 are undone. Nothing is reported then.
    if (err) {
        if (!delta)
            pmc->sfcount[sfmode]--;
        for (int j = 0; j < i; j++)
            (void)igmp_group_source_del_one(pmc, sfmode, psfsrc[j]);
    } else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        // The group is in exclude mode as soon as one filter excludes, however many include. The
        // first exclude filter on an include-mode group thus flips the mode, and the full list is
        // reported instead of single changes.
        if (pmc->sfcount[MCAST_EXCLUDE])
            pmc->sfmode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            pmc->sfmode = MCAST_INCLUDE;
        filter_mode_changed(in_dev, pmc);
    } else if (igmp_sources_update_changes(pmc)) {
        igmp_change_event(in_dev);
    }
    mc_unlock(pmc);
    return err;
}

void igmp_group_sources_del(in_device *in_dev, const __be32 *pmca, u32 sfmode, int sfcount, const __be32 *psfsrc,
                            int delta)
{
    if (!in_dev)
        return;
    rcu_read_lock();
    igmp_group *pmc = group_find(in_dev, *pmca);
    if (!pmc) {
        rcu_read_unlock();
        return;
    }
    mc_lock(pmc);
    rcu_read_unlock();
    igmp_sources_mark_old(pmc);
    if (!delta) {
        // With no filter of this mode counted there is nothing to remove, and the sources are left
        // untouched.
        if (!pmc->sfcount[sfmode]) {
            mc_unlock(pmc);
            return;
        }
        pmc->sfcount[sfmode]--;
    }
    bool changerec = false;
    // Only a positive result asks for a report; an error for an unknown source must not count as a
    // change.
    for (int i = 0; i < sfcount; i++)
        changerec |= igmp_group_source_del_one(pmc, sfmode, psfsrc[i]) > 0;
    // The mode falls back to include only if include filters remain. With neither kind left it
    // stays exclude.
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
        pmc->sfmode = MCAST_INCLUDE;
        filter_mode_changed(in_dev, pmc);
    } else if (igmp_sources_update_changes(pmc) || changerec) {
        // igmp_sources_update_changes stands first in the condition because it has to run in any
        // case. changerec adds the sources already moved to the tomb list, which it no longer
        // meets.
        igmp_change_event(in_dev);
    }
    mc_unlock(pmc);
}

// The caller must hold RTNL, which guards the list, the user counts and the hash. A failed
// allocation leaves the interface without the group, and no error is returned.
void igmp_group_join(in_device *in_dev, __be32 addr, u32 mode, gfp_t gfp)
{
    IGMP_ASSERT_RTNL();
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) {
        if (im->multiaddr == addr) {
            // A repeated join also adds a filter of its mode without sources: after two exclude
            // joins, users and the exclude count are both 2.
            im->users++;
            (void)igmp_group_sources_add(in_dev, &addr, mode, 0, nullptr, 0);
            return;
        }
    }
    auto *im = static_cast<igmp_group *>(kzalloc(sizeof(igmp_group), gfp));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = mode;
    im->sfcount[mode] = 1;
    // This reference belongs to mc_list. __ip_mc_dec_group or igmp_device_destroy drops it after
    // unlinking the group.
    refcount_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    timer_setup(&im->timer, igmp_group_timer_expire, 0);

    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    // Readers can find the group from here on, so its fields, lock, timer and link are all set up
    // beforehand.
    rcu_assign_pointer(in_dev->mc_list, im);
    igmp_group_hash_add(in_dev, im);
    // Comes before the announcement, so that an old leave is not reported alongside the new join
    // and recorded sources are back in place.
    igmpv3_deleted_record_take(in_dev, im);
    igmp_group_announce(im);
    if (!in_dev->dead)
        rt_cache_invalidate_dev(in_dev);
}

// A plain join excludes nobody, which means any source is welcome.
void __ip_mc_inc_group(in_device *in_dev, __be32 addr, gfp_t gfp) { igmp_group_join(in_dev, addr, MCAST_EXCLUDE, gfp); }

void ip_mc_inc_group(in_device *in_dev, __be32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

void __ip_mc_dec_group(in_device *in_dev, __be32 addr, gfp_t gfp)
{
    IGMP_ASSERT_RTNL();
    igmp_group *i;
    for (igmp_group **ip = &in_dev->mc_list; (i = *ip) != nullptr; ip = &i->next_rcu) {
        if (i->multiaddr != addr)
            continue;
        // Only the last user removes the group. It is unlinked first, so new readers no longer
        // find it, then withdrawn while it still has the sources its deleted record may take over.
        // Clearing and the final put follow. An address that was never joined is ignored.
        if (--i->users == 0) {
            igmp_group_hash_remove(in_dev, i);
            *ip = i->next_rcu;
            in_dev->mc_count--;
            igmp_group_withdraw(i, gfp);
            igmp_group_sources_clear(i);
            if (!in_dev->dead)
                rt_cache_invalidate_dev(in_dev);
            igmp_group_put(i);
        }
        return;
    }
}

// --- Interface life cycle ------------------------------------------------------------

void igmp_device_init(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    // Lock and timers have to be ready before the first join, which takes mc_tomb_lock and may arm
    // the change timer.
    spin_lock_init(&in_dev->mc_tomb_lock);
    timer_setup(&in_dev->mr_gq_timer, igmp_general_query_timer_expire, 0);
    timer_setup(&in_dev->mr_ifc_timer, igmp_change_timer_expire, 0);
    igmp_interface_reset(in_dev);
}

void igmp_device_up(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    igmp_interface_reset(in_dev);
    ip_mc_inc_group(in_dev, cpu_to_be32(IGMP_ALL_HOSTS));
    // Groups kept since the interface went down are announced again, after any deleted record from
    // that time is taken back.
    for (igmp_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
        igmpv3_deleted_record_take(in_dev, pmc);
        igmp_group_announce(pmc);
    }
}

void igmp_device_down(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    for (igmp_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_withdraw(pmc, GFP_KERNEL);
    // Comes after the withdrawals, which raise the count again. A handler that reads it from now
    // on finds 0 and does not rearm.
    WRITE_ONCE(in_dev->mr_ifc_count, 0u);
    // A cancelled timer never reaches its handler, so the interface reference it held is dropped
    // here.
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    // The all-hosts group is never reported, so leaving it at the end does not start the timers
    // again.
    __ip_mc_dec_group(in_dev, cpu_to_be32(IGMP_ALL_HOSTS), GFP_KERNEL);
}

void igmp_device_destroy(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    // Goes first, since it stops the timers and its withdrawals may create deleted records, which
    // the next step then frees together with older ones.
    igmp_device_down(in_dev);
    igmpv3_deleted_records_clear(in_dev);
    igmp_group *i;
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        igmp_group_sources_clear(i);
        // Drops the list's reference whatever the number of users. Memory still in use by a
        // running timer or an RCU reader is released later.
        igmp_group_put(i);
    }
}

// The groups stay in mc_list with their users, ready for igmp_device_remap to announce them again.
void igmp_device_unmap(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    for (igmp_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_withdraw(pmc, GFP_KERNEL);
}

void igmp_device_remap(in_device *in_dev)
{
    IGMP_ASSERT_RTNL();
    for (igmp_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
        igmpv3_deleted_record_take(in_dev, pmc);
        igmp_group_announce(pmc);
    }
}

constinit notifier_entry igmp_notifier = {.notifier_call = igmp_device_event, .next = nullptr, .priority = 0};

// --- Receive-side test ---------------------------------------------------------------

// In line in ip_mc_group_joined_for, whose callers want no second call.
[[gnu::always_inline]] static inline int record_allows(igmp_group *im, __be32 src_addr, u8 proto)
{
    // IGMP messages and packets without a known source pass without a look at the filters.
    if (proto == IPPROTO_IGMP || !src_addr)
        return 1;
    mc_lock(im);
    const igmp_source *psf;
    for (psf = im->sources; psf; psf = psf->sf_next)
        if (psf->sf_inaddr == src_addr)
            break;
    int rv;
    // A listed source passes if someone includes it or not every exclude filter blocks it: with
    // three exclude filters, an exclude count of 2 passes, and 3 without an include does not. An
    // unlisted source passes only if there is an exclude filter.
    if (psf)
        rv = psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    else
        rv = im->sfcount[MCAST_EXCLUDE] != 0;
    mc_unlock(im);
    return rv;
}

// For callers that already have the group; they must keep it from being freed during the call.
int ip_mc_group_record_allows(igmp_group *im, __be32 src_addr, u8 proto) { return record_allows(im, src_addr, proto); }

// Returns 0 if the interface has not joined the group. The RCU section spans the filter test as
// well, so the group found cannot be freed under it.
int ip_mc_group_joined_for(in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
    rcu_read_lock();
    igmp_group *im = ip_mc_group_find_rcu(in_dev, mc_addr);
    const int rv = im ? record_allows(im, src_addr, proto) : 0;
    rcu_read_unlock();
    return rv;
}
