// IGMP over the crossed ktnet pair: the near end (192.0.2.1/24) joins
// groups, the far end plays the querier and the other members, capturing
// every IGMP frame the near end sends and sending queries and reports
// back. Checks the reports on the wire (v3 change records, v2 reports and
// leaves), the link-layer group list, the querier rules learnt from
// queries, report suppression, and kernel-socket memberships with their
// refusals and source filters.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/jiffies.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/inet_sock.h>
#include <morvu/interrupt.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr unsigned int MAX_SEEN = 16;
struct igmp_frame {
    u8 eth_dst[6];
    unsigned int len;
    u8 b[128]; // from the IP header
};
struct far_seen {
    ptype_handler ip;
    unsigned int n;
    igmp_frame f[MAX_SEEN];
};
far_seen far;

int far_ip_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 h[24];
    if (far.n < MAX_SEEN && skb_copy_bits(skb, 0, h, 20) == 0 && h[9] == IPPROTO_IGMP) {
        igmp_frame &f = far.f[far.n++];
        f.len = skb->len < sizeof(f.b) ? skb->len : sizeof(f.b);
        (void)skb_copy_bits(skb, 0, f.b, (int)f.len);
        memcpy(f.eth_dst, skb_mac_header(skb), 6);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool wait_for(Done done, int ms)
{
    for (int i = 0; i < ms / 10 && !done(); i++) {
        local_bh_disable();
        local_bh_enable();
        softirq_run_pending();
        msleep(10);
    }
    return done();
}

u16 fold(const u8 *p, unsigned int n) { return csum_fold(csum_partial(p, (int)n, 0)); }
__be32 be32_at(const u8 *p)
{
    __be32 v;
    memcpy(&v, p, 4);
    return v;
}

struct pair {
    net_device *near = nullptr, *far_dev = nullptr;
    in_device *in_dev = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_dev))
            return false;
        near->header_ops = &eth_header_ops;
        far_dev->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_dev, nullptr);
        if (!err)
            err = add_addr(near, ip4(192, 0, 2, 1), 24);
        in_dev = __in_dev_get_rtnl(near);
        rtnl_unlock();
        far = {};
        far.ip.type = cpu_to_be16(ETH_P_IP);
        far.ip.dev = far_dev;
        far.ip.func = far_ip_rx;
        dev_add_pack(&far.ip);
        return !err && in_dev;
    }
    void down()
    {
        dev_remove_pack(&far.ip);
        if (near)
            ktnet_unregister(near);
        if (far_dev)
            ktnet_unregister(far_dev);
    }
    void join(__be32 g)
    {
        rtnl_lock();
        ip_mc_inc_group(in_dev, g);
        rtnl_unlock();
    }
    void leave(__be32 g)
    {
        rtnl_lock();
        __ip_mc_dec_group(in_dev, g, GFP_KERNEL);
        rtnl_unlock();
    }
    igmp_group *group(__be32 g)
    {
        for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
    bool has_mc_addr(const u8 *mac)
    {
        hw_addr_entry *ha;
        list_for_each_entry(ha, &near->mc.list, list) {
            if (!memcmp(ha->addr, mac, 6))
                return true;
        }
        return false;
    }
    // The far end sends IGMP bytes to dst, at link level to the group's
    // address or, with unicast, to the near end's own.
    void send(__be32 dst, const u8 *igmp, unsigned int len, bool unicast = false)
    {
        skbuff *skb = alloc_skb(64 + 20 + len, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *iph = static_cast<u8 *>(skb_put(skb, 20 + len));
        memset(iph, 0, 20);
        iph[0] = 0x45;
        iph[2] = (u8)((20 + len) >> 8);
        iph[3] = (u8)(20 + len);
        iph[8] = 1;
        iph[9] = IPPROTO_IGMP;
        const __be32 src = ip4(192, 0, 2, 2);
        memcpy(iph + 12, &src, 4);
        memcpy(iph + 16, &dst, 4);
        const u16 c = fold(iph, 20);
        iph[10] = (u8)(c >> 8);
        iph[11] = (u8)c;
        memcpy(iph + 20, igmp, len);
        iph[22] = iph[23] = 0;
        const u16 ic = fold(iph + 20, len);
        iph[22] = (u8)(ic >> 8);
        iph[23] = (u8)ic;
        u8 mac[6] = {0x01, 0x00, 0x5e, 0, 0, 0};
        const u32 h = be32_to_cpu(dst);
        mac[3] = (u8)((h >> 16) & 0x7f);
        mac[4] = (u8)(h >> 8);
        mac[5] = (u8)h;
        skb->dev = far_dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        if (eth_header(skb, far_dev, ETH_P_IP, unicast ? near->dev_addr : mac, far_dev->dev_addr, skb->len) <
            0) {
            kfree_skb(skb);
            return;
        }
        (void)dev_queue_xmit(skb);
        wait_for([] { return false; }, 30);
    }
};

constexpr u8 V3_REPORT = 0x22;

// Checks the fixed parts of a report: the 24-byte header with router
// alert, TOS 0xC0, TTL 1, DF, protocol 2 and both checksums.
void check_report_header(ktest_ctx *kt, const igmp_frame &f, __be32 dst)
{
    KT_EXPECT_EQ(f.b[0], 0x46);
    KT_EXPECT_EQ(f.b[1], 0xc0);
    KT_EXPECT_EQ(f.b[6] & 0x40, 0x40);
    KT_EXPECT_EQ(f.b[8], 1);
    KT_EXPECT_EQ(f.b[9], IPPROTO_IGMP);
    KT_EXPECT_EQ(memcmp(f.b + 20, "\x94\x04\x00\x00", 4), 0);
    KT_EXPECT_EQ(be32_at(f.b + 16), dst);
    KT_EXPECT_EQ(fold(f.b, 24), 0);
    const unsigned int tot = (unsigned int)(f.b[2] << 8 | f.b[3]);
    if (tot <= f.len)
        KT_EXPECT_EQ(fold(f.b + 24, tot - 24), 0);
}

// The records of a v3 report as (type, group, sources).
struct v3_record {
    u8 type;
    __be32 group;
    unsigned int nsrcs;
    __be32 src[4];
};
unsigned int v3_records(const igmp_frame &f, v3_record *out, unsigned int max)
{
    const unsigned int ngrec = (unsigned int)(f.b[30] << 8 | f.b[31]);
    unsigned int off = 32, n = 0;
    for (unsigned int i = 0; i < ngrec && n < max && off + 8 <= f.len; i++) {
        v3_record &r = out[n++];
        r.type = f.b[off];
        r.nsrcs = (unsigned int)(f.b[off + 2] << 8 | f.b[off + 3]);
        r.group = be32_at(f.b + off + 4);
        for (unsigned int s = 0; s < r.nsrcs && s < 4 && off + 12 + 4 * s <= f.len; s++)
            r.src[s] = be32_at(f.b + off + 8 + 4 * s);
        off += 8 + 4 * r.nsrcs;
    }
    return n;
}

sock *kernel_socket()
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, RAW_SOCKET_TYPE, 253, &so))
        return nullptr;
    return so->sk;
}

int sk_join(sock *sk, __be32 g, int ifindex)
{
    ip_mc_request r = {g, 0, ifindex};
    rtnl_lock();
    const int err = ip_mc_join_group(sk, &r);
    rtnl_unlock();
    return err;
}
int sk_leave(sock *sk, __be32 g, int ifindex)
{
    ip_mc_request r = {g, 0, ifindex};
    rtnl_lock();
    const int err = ip_mc_leave_group(sk, &r);
    rtnl_unlock();
    return err;
}
int sk_source(sock *sk, int add, u32 mode, __be32 g, __be32 s, int ifindex)
{
    const ip_mc_source_request r = {g, 0, s};
    rtnl_lock();
    const int err = ip_mc_socket_source_change(add, mode, sk, &r, ifindex);
    rtnl_unlock();
    return err;
}

} // namespace

KTEST(igmp, v3_join_sends_two_change_to_exclude_reports_and_leave_a_change_to_include)
{
    pair p;
    KT_ASSERT(p.up());
    const __be32 g = ip4(239, 1, 1, 1);
    const u8 mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01};
    KT_EXPECT(p.group(cpu_to_be32(IGMP_ALL_HOSTS)) != nullptr);
    const u32 t0 = jiffies;
    p.join(g);
    KT_EXPECT(p.has_mc_addr(mac));
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    KT_EXPECT((s32)(jiffies - t0) <= 20);
    // The retransmission follows below the 1 s unsolicited interval.
    KT_EXPECT(wait_for([] { return far.n >= 2; }, 1500));
    for (unsigned int i = 0; i < far.n && i < 2; i++) {
        const igmp_frame &f = far.f[i];
        check_report_header(kt, f, cpu_to_be32(IGMPV3_ALL_MCR));
        KT_EXPECT_EQ(memcmp(f.eth_dst, "\x01\x00\x5e\x00\x00\x16", 6), 0);
        KT_EXPECT_EQ(f.b[24], V3_REPORT);
        v3_record r[2];
        KT_ASSERT_EQ(v3_records(f, r, 2), 1u);
        KT_EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
        KT_EXPECT_EQ(r[0].group, g);
        KT_EXPECT_EQ(r[0].nsrcs, 0u);
    }
    KT_EXPECT(!wait_for([] { return far.n >= 3; }, 1200));

    far.n = 0;
    p.leave(g);
    KT_EXPECT(!p.has_mc_addr(mac));
    KT_EXPECT(p.group(g) == nullptr);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    if (far.n >= 1) {
        v3_record r[2];
        KT_EXPECT_EQ(v3_records(far.f[0], r, 2), 1u);
        KT_EXPECT_EQ(r[0].type, IGMPV3_CHANGE_TO_INCLUDE);
        KT_EXPECT_EQ(r[0].group, g);
    }
    // The deleted record goes once its retransmissions are spent.
    KT_EXPECT(wait_for([&p] { return p.in_dev->mc_tomb == nullptr; }, 1500));
    p.down();
}

KTEST(igmp, forced_v2_reports_to_the_group_and_the_last_reporter_leaves_to_all_routers)
{
    pair p;
    KT_ASSERT(p.up());
    p.in_dev->cnf.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] = 2;
    // One unsolicited report: a repeat at a random time would land in the
    // window below that must stay quiet.
    ipv4_net_state *st = ipv4_net(&init_net);
    const int qrv = st->sysctl_igmp_qrv;
    st->sysctl_igmp_qrv = 1;
    const __be32 g = ip4(239, 1, 1, 2);
    p.join(g);
    p.join(g);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    KT_ASSERT(far.n >= 1);
    check_report_header(kt, far.f[0], g);
    KT_EXPECT_EQ(far.f[0].b[24], IGMPV2_HOST_MEMBERSHIP_REPORT);
    KT_EXPECT_EQ(be32_at(far.f[0].b + 28), g);
    igmp_group *im = p.group(g);
    KT_ASSERT(im != nullptr);
    KT_EXPECT_EQ(im->users, 2);
    KT_EXPECT_EQ(im->reporter, 1);

    far.n = 0;
    p.leave(g);
    KT_EXPECT(p.group(g) != nullptr);
    KT_EXPECT(!wait_for([] { return far.n >= 1; }, 100));
    p.leave(g);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    if (far.n >= 1) {
        check_report_header(kt, far.f[0], cpu_to_be32(IGMP_ALL_ROUTER));
        KT_EXPECT_EQ(far.f[0].b[24], IGMP_HOST_LEAVE_MESSAGE);
        KT_EXPECT_EQ(be32_at(far.f[0].b + 28), g);
    }
    st->sysctl_igmp_qrv = qrv;
    p.down();
}

KTEST(igmp, link_local_groups_are_reported_only_while_the_setting_allows)
{
    pair p;
    KT_ASSERT(p.up());
    int *llm = &ipv4_net(&init_net)->sysctl_igmp_llm_reports;
    const int saved = *llm;
    const __be32 mdns = ip4(224, 0, 0, 251);
    *llm = 0;
    p.join(mdns);
    KT_EXPECT(!wait_for([] { return far.n >= 1; }, 300));
    p.leave(mdns);
    *llm = 1;
    p.join(mdns);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    if (far.n >= 1) {
        v3_record r[2];
        KT_EXPECT_EQ(v3_records(far.f[0], r, 2), 1u);
        KT_EXPECT_EQ(r[0].group, mdns);
    }
    p.leave(mdns);
    *llm = saved;
    p.down();
}

KTEST(igmp, queries_teach_the_querier_version_and_timing)
{
    pair p;
    KT_ASSERT(p.up());
    const __be32 g = ip4(239, 1, 1, 3);
    p.join(g);
    KT_EXPECT(wait_for([] { return far.n >= 2; }, 1500));
    in_device *in_dev = p.in_dev;

    // IGMPv3 timing: interval code 20 keeps the 10 s response interval,
    // code 5 brings it under the interval, code 0 means 125 s.
    u8 q3[12] = {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 20, 0, 0};
    p.send(ip4(224, 0, 0, 1), q3, sizeof q3);
    KT_EXPECT_EQ(in_dev->mr_qi, 20u * HZ);
    KT_EXPECT_EQ(in_dev->mr_qri, 10u * HZ);
    q3[9] = 5;
    p.send(ip4(224, 0, 0, 1), q3, sizeof q3);
    KT_EXPECT_EQ(in_dev->mr_qi, 5u * HZ);
    KT_EXPECT_EQ(in_dev->mr_qri, 4u * HZ);
    // A general query with code 0 is answered at once with the current
    // state: exclude mode with no sources.
    q3[9] = 0;
    far.n = 0;
    p.send(ip4(224, 0, 0, 1), q3, sizeof q3);
    KT_EXPECT_EQ(in_dev->mr_qi, 125u * HZ);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 300));
    if (far.n >= 1) {
        v3_record r[4];
        const unsigned int n = v3_records(far.f[0], r, 4);
        KT_EXPECT_EQ(n, 1u);
        KT_EXPECT_EQ(r[0].type, IGMPV3_MODE_IS_EXCLUDE);
        KT_EXPECT_EQ(r[0].group, g);
    }

    // Malformed queries change nothing: 10 bytes, and a general query
    // naming a source.
    const u8 q10[10] = {0x11, 100, 0, 0, 0, 0, 0, 0, 0, 0};
    p.send(ip4(224, 0, 0, 1), q10, sizeof q10);
    KT_EXPECT(!igmp_v2_mode(in_dev));
    const u8 q16[16] = {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 192, 0, 2, 9};
    p.send(ip4(224, 0, 0, 1), q16, sizeof q16);
    KT_EXPECT(!timer_pending(&in_dev->mr_gq_timer));

    // An 8-byte query with code 100: an IGMPv2 querier; every group's
    // report is due within 10 s.
    const u8 q2[8] = {0x11, 100, 0, 0, 0, 0, 0, 0};
    igmp_group *im = p.group(g);
    KT_ASSERT(im != nullptr);
    // The report's delay is random from two ticks up: on a busy host the
    // timer may already have fired by the check, so ask again then.
    for (int i = 0; i < 5; i++) {
        p.send(ip4(224, 0, 0, 1), q2, sizeof q2);
        if (im->tm_running)
            break;
    }
    KT_EXPECT(igmp_v2_mode(in_dev));
    KT_EXPECT_EQ(im->tm_running, 1);
    KT_EXPECT((s32)(im->timer.expires - jiffies) <= (s32)(10 * HZ + 2));

    // Another member's report at link multicast stops our timer; sent to
    // our unicast address it does not.
    u8 rep[8] = {0x16, 0, 0, 0, 0, 0, 0, 0};
    memcpy(rep + 4, &g, 4);
    // Judged only while the timer is still due: a slow console can let
    // its random delay run out between the query and the report.
    bool judged = false;
    for (int i = 0; i < 5 && !judged; i++) {
        if (!im->tm_running)
            p.send(ip4(224, 0, 0, 1), q2, sizeof q2);
        const unsigned long due = im->timer.expires;
        const bool armed = im->tm_running;
        p.send(g, rep, sizeof rep, true);
        if (armed && time_before(jiffies, due)) {
            KT_EXPECT_EQ(im->tm_running, 1);
            judged = true;
        }
    }
    KT_EXPECT(judged);
    if (!im->tm_running)
        p.send(ip4(224, 0, 0, 1), q2, sizeof q2);
    p.send(g, rep, sizeof rep);
    KT_EXPECT_EQ(im->tm_running, 0);

    // Code 0: an IGMPv1 querier for robustness x interval + response
    // interval, and pending state-change reports are cancelled.
    const u8 q1[8] = {0x11, 0, 0, 0, 0, 0, 0, 0};
    p.send(ip4(224, 0, 0, 1), q1, sizeof q1);
    KT_EXPECT(igmp_v1_mode(in_dev));
    const s32 left = (s32)(in_dev->mr_v1_seen - jiffies);
    KT_EXPECT(left > (s32)(250 * HZ) && left <= (s32)(260 * HZ));
    KT_EXPECT_EQ(in_dev->mr_ifc_count, 0u);
    KT_EXPECT(!timer_pending(&in_dev->mr_ifc_timer));
    in_dev->mr_v1_seen = 0;
    in_dev->mr_v2_seen = 0;
    p.leave(g);
    p.down();
}

KTEST(igmp, socket_memberships_refuse_what_they_must)
{
    pair p;
    KT_ASSERT(p.up());
    sock *sk = kernel_socket();
    KT_ASSERT(sk != nullptr);
    const int idx = p.near->ifindex;
    const __be32 g = ip4(239, 2, 0, 1);
    KT_EXPECT_EQ(sk_join(sk, g, idx), 0);
    KT_EXPECT_EQ(sk_join(sk, g, idx), -EADDRINUSE);
    KT_EXPECT_EQ(sk_join(sk, ip4(10, 0, 0, 1), idx), -EINVAL);
    KT_EXPECT_EQ(sk_leave(sk, ip4(239, 2, 0, 99), idx), -EADDRNOTAVAIL);
    for (unsigned int i = 2; i <= 20; i++)
        KT_EXPECT_EQ(sk_join(sk, ip4(239, 2, 0, i), idx), 0);
    KT_EXPECT_EQ(sk_join(sk, ip4(239, 2, 0, 21), idx), -ENOBUFS);
    // Twenty groups and all-hosts: the hash serves the lookups.
    KT_EXPECT(p.in_dev->mc_hash != nullptr);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, ip4(239, 2, 0, 17), ip4(192, 0, 2, 2), IPPROTO_UDP), 1);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, ip4(239, 2, 0, 21), ip4(192, 0, 2, 2), IPPROTO_UDP), 0);

    // Closing leaves every group once: the near end keeps only all-hosts.
    sock_release(sk->sk_socket);
    KT_EXPECT_EQ(p.in_dev->mc_count, 1);
    p.down();
}

KTEST(igmp, source_filters_follow_the_socket_requests)
{
    pair p;
    KT_ASSERT(p.up());
    sock *sk = kernel_socket();
    KT_ASSERT(sk != nullptr);
    const int idx = p.near->ifindex;
    const __be32 g = ip4(239, 3, 0, 1), s2 = ip4(192, 0, 2, 2), s3 = ip4(192, 0, 2, 3);

    // Exclude mode: block s2; the eleventh blocked source is refused.
    KT_EXPECT_EQ(sk_join(sk, g, idx), 0);
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, s2, idx), 0);
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, g, s2, idx, 0), 0);
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, g, s3, idx, 0), 1);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g, s2, IPPROTO_UDP), 0);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g, s3, IPPROTO_UDP), 1);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g, s2, IPPROTO_IGMP), 1);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g, 0, IPPROTO_UDP), 1);
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, s2, idx), -EADDRNOTAVAIL);
    for (unsigned int i = 10; i < 19; i++)
        KT_EXPECT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, ip4(192, 0, 2, i), idx), 0);
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, ip4(192, 0, 2, 19), idx), -ENOBUFS);
    // A limit of 15 lets the list grow from 10 to 20 places.
    int *max_msf = &ipv4_net(&init_net)->sysctl_igmp_max_msf;
    const int saved_msf = *max_msf;
    *max_msf = 15;
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, ip4(192, 0, 2, 19), idx), 0);
    const ip_mc_membership *iml = inet_sk(sk)->mc_list;
    KT_ASSERT(iml && iml->sflist);
    KT_EXPECT_EQ(iml->sflist->sl_max, 20u);
    KT_EXPECT_EQ(iml->sflist->sl_count, 11u);
    KT_EXPECT_EQ(sk_source(sk, 0, MCAST_EXCLUDE, g, ip4(192, 0, 2, 19), idx), 0);
    *max_msf = saved_msf;
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_INCLUDE, g, s3, idx), -EINVAL);
    KT_EXPECT_EQ(sk_source(sk, 0, MCAST_EXCLUDE, g, s3, idx), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(sk_source(sk, 0, MCAST_EXCLUDE, g, s2, idx), 0);
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, g, s2, idx, 0), 1);
    KT_EXPECT_EQ(sk_leave(sk, g, idx), 0);

    // Include mode: only s2 passes, and eth0's state report names it.
    const __be32 g2 = ip4(239, 3, 0, 2);
    ip_mc_request r = {g2, 0, idx};
    rtnl_lock();
    KT_EXPECT_EQ(ip_mc_join_group_mode(sk, &r, MCAST_INCLUDE), 0);
    rtnl_unlock();
    far.n = 0;
    KT_EXPECT_EQ(sk_source(sk, 1, MCAST_INCLUDE, g2, s2, idx), 0);
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, g2, s2, idx, 0), 1);
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, g2, s3, idx, 0), 0);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g2, s2, IPPROTO_UDP), 1);
    KT_EXPECT_EQ(ip_mc_group_joined_for(p.in_dev, g2, s3, IPPROTO_UDP), 0);
    KT_EXPECT(wait_for([] { return far.n >= 1; }, 500));
    bool allowed = false;
    for (unsigned int i = 0; i < far.n; i++) {
        v3_record rec[4];
        const unsigned int n = v3_records(far.f[i], rec, 4);
        for (unsigned int j = 0; j < n; j++)
            if (rec[j].group == g2 && rec[j].type == IGMPV3_ALLOW_NEW_SOURCES && rec[j].nsrcs == 1 &&
                rec[j].src[0] == s2)
                allowed = true;
    }
    KT_EXPECT(allowed);
    // Without a membership only the all-multicast flag (on by default)
    // lets a group in.
    const u8 mc_all = inet_sk(sk)->mc_all;
    inet_sk(sk)->mc_all = 0;
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, ip4(239, 3, 0, 9), s2, idx, 0), 0);
    inet_sk(sk)->mc_all = 1;
    KT_EXPECT_EQ(ip_mc_source_filter_allows(sk, ip4(239, 3, 0, 9), s2, idx, 0), 1);
    inet_sk(sk)->mc_all = mc_all;
    // Dropping the last included source leaves the group.
    KT_EXPECT_EQ(sk_source(sk, 0, MCAST_INCLUDE, g2, s2, idx), 0);
    KT_EXPECT_EQ(sk_leave(sk, g2, idx), -EADDRNOTAVAIL);
    KT_EXPECT(p.group(g2) == nullptr);
    sock_release(sk->sk_socket);
    p.down();
}

KTEST(igmp, current_state_records_split_in_include_mode_and_truncate_in_exclude_mode)
{
    pair p;
    KT_ASSERT(p.up());
    // 100 bytes hold the headers and one record of 15 sources.
    rtnl_lock();
    const int mtu_err = dev_set_mtu(p.near, 100);
    rtnl_unlock();
    KT_ASSERT_EQ(mtu_err, 0);
    sock *sk = kernel_socket();
    KT_ASSERT(sk != nullptr);
    const int idx = p.near->ifindex;
    const __be32 gi = ip4(239, 4, 0, 1), gx = ip4(239, 4, 0, 2);
    struct {
        ip_msfilter_record rec;
        __be32 more[19];
    } f = {};
    f.rec.imsf_numsrc = 20;
    for (unsigned int i = 0; i < 20; i++)
        (&f.rec.imsf_slist[0])[i] = ip4(192, 0, 2, 100 + i);
    KT_EXPECT_EQ(sk_join(sk, gi, idx), 0);
    KT_EXPECT_EQ(sk_join(sk, gx, idx), 0);
    rtnl_lock();
    f.rec.imsf_multiaddr = gi;
    f.rec.imsf_fmode = MCAST_INCLUDE;
    KT_EXPECT_EQ(ip_mc_socket_filter_set(sk, &f.rec, idx), 0);
    f.rec.imsf_multiaddr = gx;
    f.rec.imsf_fmode = MCAST_EXCLUDE;
    KT_EXPECT_EQ(ip_mc_socket_filter_set(sk, &f.rec, idx), 0);
    rtnl_unlock();
    // Let the state-change reports pass, then ask for the current state.
    wait_for([] { return false; }, 1300);
    far.n = 0;
    const u8 q3[12] = {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    p.send(ip4(224, 0, 0, 1), q3, sizeof q3);
    KT_EXPECT(wait_for([] { return far.n >= 3; }, 500));
    unsigned int inc_sources = 0, inc_records = 0, exc_sources = 0, exc_records = 0;
    for (unsigned int i = 0; i < far.n; i++) {
        const unsigned int tot = (unsigned int)(far.f[i].b[2] << 8 | far.f[i].b[3]);
        KT_EXPECT(tot <= 100u);
        v3_record r[4];
        const unsigned int n = v3_records(far.f[i], r, 4);
        for (unsigned int j = 0; j < n; j++) {
            if (r[j].group == gi) {
                KT_EXPECT_EQ(r[j].type, IGMPV3_MODE_IS_INCLUDE);
                inc_records++;
                inc_sources += r[j].nsrcs;
            } else if (r[j].group == gx) {
                KT_EXPECT_EQ(r[j].type, IGMPV3_MODE_IS_EXCLUDE);
                exc_records++;
                exc_sources += r[j].nsrcs;
            }
        }
    }
    KT_EXPECT_EQ(inc_records, 2u);
    KT_EXPECT_EQ(inc_sources, 20u);
    KT_EXPECT_EQ(exc_records, 1u);
    KT_EXPECT_EQ(exc_sources, 15u);
    sock_release(sk->sk_socket);
    p.down();
}

// Instruction counts under -icount (meaningful only there): the interface
// test with 32 hashed groups, the socket test over a 10-source list, and a
// current-state report of 20 groups built and handed to the device.
KTEST(igmp, bench_group_lookup_filter_check_and_state_report)
{
    pair p;
    KT_ASSERT(p.up());
    dev_remove_pack(&far.ip);
    sock *sk = kernel_socket();
    KT_ASSERT(sk != nullptr);
    const int idx = p.near->ifindex;
    rtnl_lock();
    for (unsigned int i = 1; i <= 32; i++)
        ip_mc_inc_group(p.in_dev, ip4(239, 5, 0, i));
    rtnl_unlock();
    KT_ASSERT(p.in_dev->mc_hash != nullptr);
    const __be32 g = ip4(239, 6, 0, 1);
    KT_ASSERT_EQ(sk_join(sk, g, idx), 0);
    for (unsigned int i = 1; i <= 10; i++)
        KT_ASSERT_EQ(sk_source(sk, 1, MCAST_EXCLUDE, g, ip4(192, 0, 2, 100 + i), idx), 0);
    // Let the change reports of the joins go first.
    wait_for([] { return false; }, 1300);

    constexpr unsigned rounds = 32, batches = 5;
    int hits = 0;
    const unsigned long lookup = ktest::smallest_per_op(batches, rounds, [&] {
        hits += ip_mc_group_joined_for(p.in_dev, ip4(239, 5, 0, 17), ip4(192, 0, 2, 2), IPPROTO_UDP);
    });
    const unsigned long allows = ktest::smallest_per_op(batches, rounds, [&] {
        hits += ip_mc_source_filter_allows(sk, g, ip4(192, 0, 2, 2), idx, 0);
    });
    KT_EXPECT_EQ(hits, (int)(2 * rounds * batches));
    sock_release(sk->sk_socket);
    rtnl_lock();
    for (unsigned int i = 21; i <= 32; i++)
        __ip_mc_dec_group(p.in_dev, ip4(239, 5, 0, i), GFP_KERNEL);
    rtnl_unlock();
    KT_EXPECT(wait_for([&p] { return p.in_dev->mc_tomb == nullptr; }, 2000));
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        // Bottom halves off: the far end's receive of the report is not
        // part of sending it.
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        igmpv3_current_state_report(p.in_dev, nullptr);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        if (t < best)
            best = t;
        wait_for([] { return false; }, 30);
    }
    printk("bench: igmp ip_mc_group_joined_for 32 groups hashed %lu instructions, ip_mc_source_filter_allows 10 "
           "sources %lu, igmpv3 current-state report of 20 groups %lu\n",
           lookup, allows, ktest::per_op(best, 1));
    rtnl_lock();
    for (unsigned int i = 1; i <= 20; i++)
        __ip_mc_dec_group(p.in_dev, ip4(239, 5, 0, i), GFP_KERNEL);
    rtnl_unlock();
    dev_add_pack(&far.ip);
    p.down();
}
