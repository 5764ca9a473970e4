// IPv4 options: the parser's table of accepted and refused option bytes
// with the offending offsets, a router's own address and time in received
// options, the socket form and its capability rules, source routes on
// input and their forwarding rewrite, reply options, fragment writing and
// stripping, the IP_OPTIONS socket option, and the re-routing a packet
// filter asks for a changed packet.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include "seam/seam_ipv4_rx.h"
#include <net/ip.h>
#include <net/ip_options.h>
#include <net/netfilter_route.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/sock.h>
#include <morvu/ratelimit.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>
#include <morvu/err.h>

void cred_standin_ids_set(u32 euid, bool in_group0);

namespace {

using bytes = std::vector<u8>;

inline constexpr netdev_ops opt_lo_ops = {.ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop};
void opt_lo_setup(net_device *dev)
{
    dev->dev_ops = &opt_lo_ops;
    dev->mtu = 65536;
    dev->flags = IFF_LOOPBACK;
}

u32 be_at(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// A header of 20 bytes plus the given options (padded by the caller), then
// 8 payload bytes; network header at the start.
skbuff *opt_packet(u32 src, u32 dst, const bytes &opts, net_device *dev)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    const unsigned int hl = 20 + (unsigned int)opts.size();
    u8 *iph = static_cast<u8 *>(skb_put(skb, hl + 8));
    memset(iph, 0, hl + 8);
    iph[0] = (u8)(0x40 | (hl / 4));
    iph[2] = 0;
    iph[3] = (u8)(hl + 8);
    iph[8] = 64;
    iph[9] = 1;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    if (!opts.empty())
        memcpy(iph + 20, opts.data(), opts.size());
    ip_send_check(reinterpret_cast<iphdr *>(iph));
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));
    IPCB(skb)->opt.optlen = (u8)opts.size();
    return skb;
}

bytes opt_bytes(const skbuff *skb)
{
    const u8 *p = skb_network_header(skb) + 20;
    return bytes(p, p + IPCB(skb)->opt.optlen);
}

bool header_checksum_ok(const skbuff *skb)
{
    const u8 *p = skb_network_header(skb);
    u32 sum = 0;
    for (unsigned int i = 0; i < (p[0] & 15u) * 4; i += 2)
        sum += (u32)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// A socket-form record of the given bytes, built as from_user would.
struct user_opts {
    alignas(8) u8 room[sizeof(ip_options) + 40]{};
    ip_options *opt() { return reinterpret_cast<ip_options *>(room); }
    explicit user_opts(const bytes &b)
    {
        opt()->optlen = (u8)b.size();
        memcpy(ip_options_data(opt()), b.data(), b.size());
    }
};

class IpOptions : public ::testing::Test {
public:
    static void SetUpTestSuite() { route_suite_start(true); }
    static void TearDownTestSuite() { route_suite_stop(true); }
    void SetUp() override
    {
        // Parameter problems are recorded, not sent: no ICMP state exists here.
        seam_icmp_swallow = true;
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        saved_lo = init_net.loopback_dev;
        lo = alloc_netdev_mqs(0, "olo", NET_NAME_USER, opt_lo_setup, 1, 1);
        lo->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(lo), 0);
        ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        init_net.loopback_dev = lo;
        eth0 = fib_test_dev_with_addr("oeth0", A0);
        eth1 = fib_test_dev_with_addr("oeth1", A1);
        devs = {eth0, eth1};
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
    }
    void TearDown() override
    {
        seam_icmp_swallow = false;
        cred_standin_ids_set(0, true);
        set_all(IPV4_DEVCONF_FORWARDING, 0);
        for (skbuff *s : pkts)
            kfree_skb(s);
        pkts.clear();
        rtnl_lock();
        for (u32 id : {RT_TABLE_MAIN, RT_TABLE_LOCAL}) {
            if (fib_table *tb = fib_table_by_id(&init_net, id))
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        rcu_barrier();
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        init_net.loopback_dev = saved_lo;
        rtnl_lock();
        unregister_netdevice(lo);
        free_netdev(lo);
        rtnl_unlock();
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        while (seam_workqueue_run())
            ;
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    void set_all(int index, int v)
    {
        ipv4_devconf_all(&init_net)->data[index - 1] = v;
        for (net_device *d : devs)
            if (in_device *i = __in_dev_get_rtnl(d))
                i->cnf.data[index - 1] = v;
    }
    // A packet as received on dev, its input route attached (0 or error).
    skbuff *received(u32 src, u32 dst, const bytes &opts, net_device *dev, int *err = nullptr)
    {
        skbuff *skb = opt_packet(src, dst, opts, dev);
        pkts.push_back(skb);
        rcu_read_lock();
        int e = ip_route_input_noref(skb, dst, src, 0, dev);
        if (!e)
            skb_dst_force(skb);
        rcu_read_unlock();
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, 0);
        return skb;
    }
    // The parser on a packet, with the error offset (-1 when accepted).
    int compile(skbuff *skb)
    {
        __be32 info = 0;
        const int err = __ip_options_compile(&init_net, &IPCB(skb)->opt, skb, &info);
        if (!err)
            return -1;
        EXPECT_EQ(err, -EINVAL);
        return (int)(be32_to_cpu(info) >> 24);
    }

    const u32 A0 = ip4(192, 0, 2, 1), A1 = ip4(198, 51, 100, 1);
    const u32 PEER0 = ip4(192, 0, 2, 2), PEER1 = ip4(198, 51, 100, 2);
    net_device *lo = nullptr, *saved_lo = nullptr, *eth0 = nullptr, *eth1 = nullptr;
    std::vector<net_device *> devs;
    std::vector<skbuff *> pkts;
};

// Received bytes with no route attached: structure only. err is the byte
// offset the parameter problem points at, -1 when accepted; after, when
// given, the bytes the parser leaves.
TEST_F(IpOptions, received_option_table)
{
    struct row {
        const char *what;
        bytes in;
        int err;
        bytes after;
    } rows[] = {
        {"record route full (pointer = length + 1) unchanged", {7, 7, 8, 1, 2, 3, 4, 0}, -1, {7, 7, 8, 1, 2, 3, 4, 0}},
        {"record route with room takes its slot", {7, 7, 4, 0, 0, 0, 0, 0}, -1, {7, 7, 8, 0, 0, 0, 0, 0}},
        {"record route length 2", {7, 2, 1, 1}, 21, {}},
        {"record route pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, 22, {}},
        {"record route slot past its end", {7, 9, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 22, {}},
        {"two record routes", {7, 3, 4, 7, 3, 4, 1, 0}, 23, {}},
        {"option length 1", {1, 1, 7, 1}, 22, {}},
        {"option length past the header", {7, 9, 4, 0}, 20, {}},
        {"type on the last byte", {1, 1, 1, 7}, 23, {}},
        {"timestamp full bumps its overflow", {68, 8, 9, 0xe0, 0, 0, 0, 0}, -1, {68, 8, 9, 0xf0, 0, 0, 0, 0}},
        {"timestamp overflow at 15", {68, 8, 9, 0xf0, 0, 0, 0, 0}, 23, {}},
        {"prespecified full keeps its count", {68, 12, 13, 0xf3, 0, 0, 0, 0, 0, 0, 0, 0}, -1,
         {68, 12, 13, 0xf3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"timestamp length 3", {68, 3, 5, 0}, 21, {}},
        {"timestamp pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, 22, {}},
        {"address and time without room for both", {68, 8, 5, 1, 0, 0, 0, 0}, 22, {}},
        {"unknown timestamp flag from the network", {68, 8, 5, 5, 0, 0, 0, 0}, -1, {68, 8, 5, 5, 0, 0, 0, 0}},
        {"bytes after the end are zeroed", {0, 7, 0, 9}, -1, {0, 0, 0, 0}},
        {"router alert length 3", {148, 3, 0, 0}, 21, {}},
        {"source route length 2", {131, 2, 0, 0}, 21, {}},
        {"source route pointer 3", {131, 7, 3, 1, 2, 3, 4, 0}, 22, {}},
        {"two source routes", {131, 3, 4, 137, 3, 4, 0, 0}, 23, {}},
        {"security option from the network", {130, 4, 1, 2}, -1, {130, 4, 1, 2}},
        {"unlisted type from the network", {200, 4, 1, 2}, -1, {200, 4, 1, 2}},
        {"CIPSO length 7", {134, 7, 0, 0, 0, 1, 0, 0}, 21, {}},
        {"CIPSO domain 0", {134, 8, 0, 0, 0, 0, 1, 2}, 22, {}},
        {"CIPSO last tag on its last byte", {134, 9, 0, 0, 0, 1, 1, 2, 5, 0, 0, 0}, 28, {}},
        {"CIPSO tag of length 0", {134, 8, 0, 0, 0, 1, 1, 0}, 27, {}},
        {"CIPSO tag past the option", {134, 8, 0, 0, 0, 1, 1, 3}, 27, {}},
        {"CIPSO whole", {134, 8, 0, 0, 0, 1, 1, 2}, -1, {134, 8, 0, 0, 0, 1, 1, 2}},
    };
    for (const row &r : rows) {
        skbuff *skb = opt_packet(PEER0, A0, r.in, eth0);
        pkts.push_back(skb);
        EXPECT_EQ(compile(skb), r.err) << r.what;
        if (r.err < 0) {
            EXPECT_EQ(opt_bytes(skb), r.after) << r.what;
        }
    }

    // What the record keeps of accepted options.
    skbuff *skb = opt_packet(PEER0, A0, {148, 4, 0, 0, 137, 7, 4, 1, 2, 3, 4, 0}, eth0);
    pkts.push_back(skb);
    ASSERT_EQ(compile(skb), -1);
    const ip_options &o = IPCB(skb)->opt;
    EXPECT_EQ(o.router_alert, 20);
    EXPECT_EQ(o.srr, 24);
    EXPECT_TRUE(o.state & IPOPT_STATE_IS_STRICTROUTE);
    skb = opt_packet(PEER0, A0, {148, 4, 0, 1}, eth0);
    pkts.push_back(skb);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(IPCB(skb)->opt.router_alert, 0) << "an alert with a value is not the one sockets ask for";
    // The changed bit marks rewrites only.
    skb = opt_packet(PEER0, A0, {7, 7, 8, 1, 2, 3, 4, 0}, eth0);
    pkts.push_back(skb);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_FALSE(IPCB(skb)->opt.state & IPOPT_STATE_IS_CHANGED);
    EXPECT_FALSE(IPCB(skb)->opt.state & IPOPT_STATE_RR_NEEDADDR);
    // The wrapper answers with the same verdict.
    skb = opt_packet(PEER0, A0, {7, 2, 1, 1}, eth0);
    pkts.push_back(skb);
    EXPECT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), -EINVAL);
}

TEST_F(IpOptions, routed_packet_gets_own_address_and_time)
{
    // To us: the address written is the destination itself.
    skbuff *skb = received(PEER0, A0, {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, eth0);
    const u32 before = be32_to_cpu(inet_current_timestamp());
    ASSERT_EQ(compile(skb), -1);
    const u32 after = be32_to_cpu(inet_current_timestamp());
    const u8 *p = skb_network_header(skb) + 20;
    EXPECT_EQ(be_at(p + 3), A0);
    EXPECT_EQ(p[2], 8);
    EXPECT_EQ(be_at(p + 11 + 4), A0);
    const u32 t = be32_to_cpu(be_at(p + 11 + 8));
    EXPECT_LT(t, 86400000u);
    if (after >= before) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_EQ(p[11 + 2], 13);
    const ip_options &o = IPCB(skb)->opt;
    EXPECT_EQ(o.rr, 20);
    EXPECT_EQ(o.ts, 31);
    EXPECT_EQ(o.state & (IPOPT_STATE_IS_CHANGED | IPOPT_STATE_RR_NEEDADDR | IPOPT_STATE_TS_NEEDADDR |
                         IPOPT_STATE_TS_NEEDTIME),
              IPOPT_STATE_IS_CHANGED | IPOPT_STATE_RR_NEEDADDR | IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME);

    // Passing through: the address of the way back to the sender.
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    skb = received(PEER0, PEER1, {7, 7, 4, 0, 0, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(be_at(skb_network_header(skb) + 23), A0);

    // Prespecified addresses: only the slot naming us is stamped.
    bytes presp(20, 0xff);
    presp[0] = 68;
    presp[1] = 20;
    presp[2] = 5;
    presp[3] = 3;
    memcpy(&presp[4], &A0, 4);
    memcpy(&presp[12], &PEER1, 4);
    skb = received(PEER0, A0, presp, eth0);
    ASSERT_EQ(compile(skb), -1);
    p = skb_network_header(skb) + 20;
    EXPECT_EQ(p[2], 13);
    EXPECT_LT(be32_to_cpu(be_at(p + 8)), 86400000u) << "the time of the slot naming us";
    EXPECT_TRUE(IPCB(skb)->opt.state & IPOPT_STATE_TS_NEEDTIME);
    // Its second slot names another host: nothing is done there.
    skbuff *next = opt_packet(PEER0, A0, bytes(p, p + 20), eth0);
    pkts.push_back(next);
    ASSERT_EQ(compile(next), -1);
    EXPECT_EQ(opt_bytes(next), bytes(p, p + 20));
    EXPECT_FALSE(IPCB(next)->opt.state & IPOPT_STATE_TS_NEEDTIME);
}

// Socket bytes: the first hop is taken out of the route, and a user
// without the raw capability may not send the options it could forge.
TEST_F(IpOptions, socket_form_and_its_refusals)
{
    user_opts lsrr({131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0});
    ASSERT_EQ(__ip_options_compile(&init_net, lsrr.opt(), nullptr, nullptr), 0);
    EXPECT_EQ(lsrr.opt()->faddr, ip4(10, 0, 0, 1));
    EXPECT_EQ(lsrr.opt()->srr, 20);
    const u8 *raw = ip_options_data(lsrr.opt());
    EXPECT_EQ(be_at(raw + 3), ip4(10, 0, 0, 2));
    EXPECT_EQ(raw[1], 11) << "the option keeps its length";

    struct row {
        const char *what;
        bytes in;
        int err_root, err_user; // offsets, -1 accepted
    } rows[] = {
        {"source route pointer 8", {131, 7, 8, 1, 2, 3, 4, 0}, 21, 21},
        {"source route of one address and a half", {131, 9, 4, 1, 2, 3, 4, 5, 6, 0, 0, 0}, 21, 21},
        {"loose source route", {131, 7, 4, 1, 2, 3, 4, 0}, -1, -1},
        {"CIPSO", {134, 8, 0, 0, 0, 1, 1, 2}, -1, 20},
        {"security", {130, 4, 1, 2}, -1, 20},
        {"stream id", {136, 4, 1, 2}, -1, 20},
        {"unlisted", {25, 4, 1, 2}, -1, 20},
        {"unknown timestamp flag", {68, 8, 5, 5, 0, 0, 0, 0}, -1, 23},
        {"record route", {7, 7, 4, 0, 0, 0, 0, 0}, -1, -1},
        {"router alert", {148, 4, 0, 0}, -1, -1},
    };
    for (int as_user = 0; as_user < 2; as_user++) {
        cred_standin_ids_set(as_user ? 1000 : 0, !as_user);
        for (const row &r : rows) {
            user_opts u(r.in);
            __be32 info = 0;
            const int err = __ip_options_compile(&init_net, u.opt(), nullptr, &info);
            const int want = as_user ? r.err_user : r.err_root;
            EXPECT_EQ(err, want < 0 ? 0 : -EINVAL) << r.what << (as_user ? " as uid 1000" : " as root");
            if (want >= 0) {
                EXPECT_EQ((int)(be32_to_cpu(info) >> 24), want) << r.what;
            }
        }
    }
    // From user memory the same rules hold, and a length outside 0..40 is
    // refused before anything is read.
    cred_standin_ids_set(1000, false);
    ip_options_record *rec = nullptr;
    const u8 cipso[] = {134, 8, 0, 0, 0, 1, 1, 2};
    EXPECT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(cipso), sizeof(cipso)), -EINVAL);
    EXPECT_EQ(rec, nullptr);
    u8 big[41] = {};
    EXPECT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(big), 41), -EINVAL);
    EXPECT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(big), -1), -EINVAL);
    const u8 rr[] = {7, 7, 4};
    EXPECT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(rr), sizeof(rr)), -EINVAL)
        << "an option running past the bytes given";
    const u8 lsrr1[] = {131, 7, 4, 10, 0, 0, 1};
    ASSERT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(lsrr1), sizeof(lsrr1)), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->opt.optlen, 8) << "padded to 4";
    EXPECT_EQ(ip_options_data(&rec->opt)[7], IPOPT_END);
    EXPECT_EQ(rec->opt.faddr, ip4(10, 0, 0, 1));
    // A second call replaces and frees the first record.
    EXPECT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(lsrr1), 0), 0);
    EXPECT_EQ(rec->opt.optlen, 0);
    kfree(rec);
}

TEST_F(IpOptions, source_route_on_input)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    // Through one of our addresses to a host behind eth1.
    bytes lsrr = {131, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&lsrr[3], &A1, 4);
    memcpy(&lsrr[7], &PEER1, 4);
    skbuff *skb = received(PEER0, A0, lsrr, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), 0);
    EXPECT_EQ(ip_hdr(skb)->daddr, A1) << "the local hop became the destination";
    EXPECT_EQ(skb_rtable(skb)->rt_type, RTN_UNICAST);
    EXPECT_EQ(skb_rtable(skb)->dst.dev, eth1);
    const ip_options &o = IPCB(skb)->opt;
    EXPECT_TRUE(o.state & IPOPT_STATE_SRR_IS_HIT);
    EXPECT_EQ(o.nexthop, PEER1);

    // Forwarding writes our outgoing address where the next hop stood and
    // sends the packet there.
    skb->dev = eth0;
    ip_forward_options(skb);
    const u8 *p = skb_network_header(skb) + 20;
    EXPECT_EQ(ip_hdr(skb)->daddr, PEER1);
    EXPECT_EQ(be_at(p + 7), A1);
    EXPECT_EQ(p[2], 12);
    EXPECT_FALSE(IPCB(skb)->opt.state & IPOPT_STATE_IS_CHANGED);
    EXPECT_TRUE(header_checksum_ok(skb));

    // Every hop ours: delivered here, to the last one.
    bytes local = lsrr;
    memcpy(&local[3], &A1, 4);
    memcpy(&local[7], &A0, 4);
    skb = received(PEER0, A0, local, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), 0);
    EXPECT_EQ(ip_hdr(skb)->daddr, A0);
    EXPECT_EQ(skb_rtable(skb)->rt_type, RTN_LOCAL);
    EXPECT_FALSE(IPCB(skb)->opt.state & IPOPT_STATE_SRR_IS_HIT);

    // A strict route that arrived on a unicast route was not followed.
    bytes ssrr = {137, 7, 4, 0, 0, 0, 0, 0};
    memcpy(&ssrr[3], &PEER1, 4);
    skb = received(PEER0, PEER1, ssrr, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), -EINVAL);
    // A loose one just goes on by the normal route.
    ssrr[0] = 131;
    skb = received(PEER0, PEER1, ssrr, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), 0);
    EXPECT_FALSE(IPCB(skb)->opt.state & IPOPT_STATE_SRR_IS_HIT);

    // A hop that is a broadcast keeps the packet's own route and fails.
    bytes bcast = {131, 7, 4, 255, 255, 255, 255, 0};
    skb = received(PEER0, A0, bcast, eth0);
    ASSERT_EQ(compile(skb), -1);
    dst *own = skb_dst(skb);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), -EINVAL);
    EXPECT_EQ(skb_dst(skb), own);
    // A slot cut short by the option's end.
    skb = received(PEER0, A0, {131, 9, 8, 0, 0, 0, 0, 1, 2, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), -EINVAL);
    // Not addressed to this host at the link layer.
    skb = received(PEER0, A0, lsrr, eth0);
    ASSERT_EQ(compile(skb), -1);
    skb->pkttype = PACKET_OTHERHOST;
    EXPECT_EQ(ip_options_rcv_srr(skb, eth0), -EINVAL);
}

TEST_F(IpOptions, forwarding_rewrites_record_route_and_logs_a_lost_hop)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    skbuff *skb = received(PEER0, PEER1, {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    ip_forward_options(skb);
    const u8 *p = skb_network_header(skb) + 20;
    EXPECT_EQ(be_at(p + 3), A1) << "the address of the way out replaces that of the way in";
    EXPECT_EQ(be_at(p + 7), 0u);
    EXPECT_TRUE(header_checksum_ok(skb));

    // A hit whose next hop is no longer in the list: logged, still sent.
    bytes lsrr = {131, 7, 4, 0, 0, 0, 0, 0};
    memcpy(&lsrr[3], &PEER1, 4);
    skb = received(PEER0, PEER1, lsrr, eth0);
    ASSERT_EQ(compile(skb), -1);
    IPCB(skb)->opt.state |= IPOPT_STATE_SRR_IS_HIT;
    IPCB(skb)->opt.nexthop = ip4(203, 0, 113, 9);
    seam_log_clear();
    ip_forward_options(skb);
    EXPECT_NE(strstr(seam_log(), "IPv4: ip_forward_options(): Argh! Destination lost!"), nullptr) << seam_log();
    EXPECT_EQ(ip_hdr(skb)->daddr, PEER1);
}

// An echo request that recorded its way here is answered along it
// reversed, the options padded to whole words.
TEST_F(IpOptions, reply_options_reverse_the_route)
{
    const u32 R1 = ip4(203, 0, 113, 1), R2 = ip4(203, 0, 113, 2);
    // Two routers recorded themselves in the loose route; record route
    // has room for us and for the reply.
    bytes in = {131, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&in[3], &R1, 4);
    memcpy(&in[7], &R2, 4);
    skbuff *skb = received(PEER0, A0, in, eth0);
    ASSERT_EQ(compile(skb), -1);
    struct {
        ip_options opt;
        u8 data[40];
    } reply{};
    ASSERT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    // Record route first, its copy given another slot, then the route
    // back: first hop R2, then R1, then a slot for the sender.
    EXPECT_EQ(reply.opt.optlen, 24);
    EXPECT_EQ(reply.opt.rr, 20);
    EXPECT_EQ(reply.opt.srr, 31);
    EXPECT_EQ(reply.opt.faddr, R2);
    EXPECT_FALSE(reply.opt.state & IPOPT_STATE_IS_STRICTROUTE);
    const u8 *d = reply.data;
    EXPECT_EQ(d[0], 7);
    EXPECT_EQ(d[2], 12);
    EXPECT_EQ(be_at(d + 3), A0) << "the hop recorded on the way in";
    EXPECT_TRUE(reply.opt.state & IPOPT_STATE_RR_NEEDADDR);
    const u8 *s = d + 11;
    EXPECT_EQ(s[0], 131);
    EXPECT_EQ(s[1], 11);
    EXPECT_EQ(s[2], 4);
    EXPECT_EQ(be_at(s + 3), R1);
    EXPECT_EQ(bytes(d + 22, d + 24), bytes(2, IPOPT_END));

    // Written into the reply's header: the sender in the final slot, our
    // address in record route's next one.
    ipv4_flow_key fl{};
    fl.daddr = PEER0;
    ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    ASSERT_FALSE(IS_ERR(rt));
    skbuff *out = opt_packet(A0, R2, bytes(24, 0), eth0);
    pkts.push_back(out);
    ip_options_write(out, &reply.opt, PEER0, &rt->dst, 0);
    const u8 *w = skb_network_header(out) + 20;
    EXPECT_EQ(be_at(w + 11 + 7), PEER0);
    EXPECT_EQ(be_at(w + 11 + 3), R1);
    EXPECT_EQ(be_at(w + 3), A0);
    EXPECT_EQ(be_at(w + 7), A0);
    ip_rt_put(rt);

    // The requester itself as the last hop left is merged into the final
    // slot; as the only hop, no route is left.
    bytes back = {131, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&back[3], &PEER0, 4);
    memcpy(&back[7], &R2, 4);
    skb = received(PEER0, A0, back, eth0);
    ASSERT_EQ(compile(skb), -1);
    ASSERT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.opt.faddr, R2);
    EXPECT_EQ(reply.data[1], 7);
    EXPECT_EQ(reply.opt.optlen, 8);
    bytes only = {131, 7, 8, 0, 0, 0, 0, 0};
    memcpy(&only[3], &PEER0, 4);
    skb = received(PEER0, A0, only, eth0);
    ASSERT_EQ(compile(skb), -1);
    ASSERT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.opt.srr, 0);
    EXPECT_EQ(reply.opt.optlen, 0);

    // A timestamp of addresses and times gets two more slots' worth.
    skb = received(PEER0, A0, {68, 20, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    ASSERT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.data[2], 21);
    EXPECT_EQ(reply.opt.state & (IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME),
              IPOPT_STATE_TS_NEEDADDR | IPOPT_STATE_TS_NEEDTIME);
    // A full option is copied as it is; one with part of a slot left
    // cannot be answered.
    skb = received(PEER0, A0, {68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.data[2], 13);
    EXPECT_EQ(reply.opt.state & IPOPT_STATE_TS_NEEDTIME, 0);
    skb = received(PEER0, A0, {68, 14, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, eth0);
    ASSERT_EQ(compile(skb), -1);
    EXPECT_EQ(ip_options_build_reply(&init_net, &reply.opt, skb, &IPCB(skb)->opt), -EINVAL);
}

TEST_F(IpOptions, later_fragments_carry_only_copied_options)
{
    // Socket options: a loose route, record route and timestamps.
    const u8 user[] = {131, 7, 4, 10, 0, 0, 1, 7, 7, 4, 0, 0, 0, 0, 68, 8, 5, 0, 0, 0, 0, 0};
    ip_options_record *rec = nullptr;
    ASSERT_EQ(ip_options_from_user(&init_net, &rec, sockopt_kernel(user), sizeof(user)), 0);
    ASSERT_EQ(rec->opt.optlen, 24);
    memset(ip_options_data(&rec->opt) + 18, 0xff, 4); // no time can look like this
    ipv4_flow_key fl{};
    fl.daddr = PEER1;
    ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    ASSERT_FALSE(IS_ERR(rt));

    skbuff *first = opt_packet(A1, ip4(10, 0, 0, 1), bytes(24, 0xee), eth1);
    pkts.push_back(first);
    ip_options_write(first, &rec->opt, PEER1, &rt->dst, 0);
    const u8 *w = skb_network_header(first) + 20;
    EXPECT_EQ(be_at(w + 3), PEER1) << "the destination in the route's last slot";
    EXPECT_EQ(be_at(w + 7 + 3), A1) << "record route takes the source";
    EXPECT_LT(be32_to_cpu(be_at(w + 14 + 4)), 86400000u) << "a time was written";
    EXPECT_EQ(w[14 + 2], 9);
    EXPECT_EQ(w[22], IPOPT_END);
    EXPECT_EQ(IPCB(first)->opt.rr, 27);

    skbuff *later = opt_packet(A1, ip4(10, 0, 0, 1), bytes(24, 0xee), eth1);
    pkts.push_back(later);
    ip_options_write(later, &rec->opt, PEER1, &rt->dst, 1);
    w = skb_network_header(later) + 20;
    EXPECT_EQ(be_at(w + 3), PEER1);
    EXPECT_EQ(bytes(w + 7, w + 22), bytes(15, IPOPT_NOOP));
    EXPECT_EQ(IPCB(later)->opt.rr, 0);
    EXPECT_EQ(IPCB(later)->opt.ts, 0);
    EXPECT_EQ(IPCB(later)->opt.state & (IPOPT_STATE_RR_NEEDADDR | IPOPT_STATE_TS_NEEDTIME), 0);
    EXPECT_EQ(rec->opt.rr, 27) << "the socket's record is left alone";
    ip_rt_put(rt);
    kfree(rec);

    // Stripping a received datagram's header for its later fragments.
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    bytes in = {7, 7, 4, 0, 0, 0, 0, 131, 7, 4, 0, 0, 0, 0, 68, 8, 5, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&in[10], &PEER1, 4);
    skbuff *skb = received(PEER0, PEER1, in, eth0);
    ASSERT_EQ(compile(skb), -1);
    ip_options_strip_uncopied(skb);
    bytes want = in;
    for (int i = 0; i < 7; i++)
        want[(size_t)i] = IPOPT_NOOP;
    for (int i = 14; i < 22; i++)
        want[(size_t)i] = IPOPT_NOOP;
    EXPECT_EQ(opt_bytes(skb), want);
    const ip_options &o = IPCB(skb)->opt;
    EXPECT_EQ(o.rr, 0);
    EXPECT_EQ(o.ts, 0);
    EXPECT_EQ(o.srr, 27);
    EXPECT_EQ(o.state & (IPOPT_STATE_RR_NEEDADDR | IPOPT_STATE_TS_NEEDTIME | IPOPT_STATE_TS_NEEDADDR), 0)
        << "options ending in an end-of-list byte are forgotten too";
}

// IP_OPTIONS: set, read back in the form given, replaced, refused.
TEST_F(IpOptions, socket_option_set_and_get)
{
    proto prot{};
    prot.obj_size = sizeof(inet_sock);
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    auto get = [&](int len, int *err) {
        std::vector<u8> b(48, 0xa5);
        int l = len;
        *err = ip_getsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, reinterpret_cast<char *>(b.data()), &l);
        b.resize(*err ? 0 : (size_t)l);
        return b;
    };
    int err;
    EXPECT_EQ(get(40, &err).size(), 0u);
    EXPECT_EQ(err, 0);

    cred_standin_ids_set(1000, false);
    const u8 lsrr[] = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 7, 7, 4, 0, 0, 0, 0, 68, 8, 5, 0, 0, 0, 0, 0};
    ASSERT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(lsrr), sizeof(lsrr)), 0);
    bytes want(lsrr, lsrr + sizeof(lsrr));
    want.resize(28, IPOPT_END);
    EXPECT_EQ(get(40, &err), want);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get(5, &err), bytes(lsrr, lsrr + 5)) << "a short buffer gets the first bytes";
    EXPECT_EQ(get(40, &err), want) << "reading leaves the socket's options as they were";

    const u8 cipso[] = {134, 8, 0, 0, 0, 1, 1, 2};
    const u8 sec[] = {130, 4, 1, 2};
    u8 big[41] = {};
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(cipso), sizeof(cipso)), -EINVAL);
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(sec), sizeof(sec)), -EINVAL);
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(big), sizeof(big)), -EINVAL);
    EXPECT_EQ(get(40, &err), want) << "a refused request keeps the old options";

    cred_standin_ids_set(0, true);
    ASSERT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(cipso), sizeof(cipso)), 0);
    EXPECT_EQ(get(40, &err), bytes(cipso, cipso + sizeof(cipso)));
    ASSERT_EQ(ip_setsockopt(sk, SOL_IP_LEVEL, IP_OPTIONS, sockopt_kernel(cipso), 0), 0);
    EXPECT_EQ(get(40, &err).size(), 0u);

    kfree(inet_sk(sk)->inet_opt);
    inet_sk(sk)->inet_opt = nullptr;
    rcu_barrier();
    sock_put(sk);
}

} // namespace

namespace {

// The filters' re-routing runs on the same two links.
using NetfilterRoute = IpOptions;

TEST_F(NetfilterRoute, a_changed_packet_is_routed_again)
{
    // A locally built packet to the eth0 peer, its route already attached;
    // a filter sends it to the eth1 peer instead.
    ipv4_flow_key fl{};
    fl.daddr = PEER0;
    ipv4_route *old = ip_route_output_key_hash(&init_net, &fl, nullptr);
    ASSERT_FALSE(IS_ERR(old));
    EXPECT_EQ(old->dst.dev, eth0);
    eth1->hard_header_len = 14;
    struct row {
        const char *what;
        u32 src;
        unsigned int addr_type;
        int err;
    } rows[] = {
        {"our own source", A0, RTN_UNSPEC, 0},
        {"a foreign unicast source", ip4(203, 0, 113, 5), RTN_UNSPEC, 0},
        // Not a source a route can have: the route picks one.
        {"a multicast source", ip4(224, 0, 0, 5), RTN_UNSPEC, 0},
        {"the same, claimed unicast", ip4(224, 0, 0, 5), RTN_UNICAST, -EINVAL},
    };
    for (const row &r : rows) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        pkts.push_back(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, 28));
        memset(p, 0, 28);
        skb_reset_network_header(skb);
        p[0] = 0x45;
        p[1] = 0x10;
        memcpy(p + 12, &r.src, 4);
        memcpy(p + 16, &PEER1, 4);
        dst_hold(&old->dst);
        skb_dst_set(skb, &old->dst);
        memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));
        rcu_read_lock();
        const int err = ip_route_me_harder(&init_net, nullptr, skb, r.addr_type);
        rcu_read_unlock();
        EXPECT_EQ(err, r.err) << r.what;
        if (!err) {
            ASSERT_NE(skb_dst(skb), nullptr) << r.what;
            EXPECT_EQ(skb_dst(skb)->dev, eth1) << r.what;
            EXPECT_FALSE(skb_dst_is_noref(skb)) << r.what;
            EXPECT_GE(skb_headroom(skb), 14u) << "room for the new link header";
        }
    }
    ip_rt_put(old);
    eth1->hard_header_len = 0;

    dst *d = nullptr;
    fl = {};
    fl.daddr = PEER1;
    ASSERT_EQ(nf_ip_route(&init_net, &d, &fl, false), 0);
    EXPECT_EQ(d->dev, eth1);
    dst_release(d);
    fl = {};
    fl.daddr = ip4(10, 99, 0, 1);
    EXPECT_EQ(nf_ip_route(&init_net, &d, &fl, false), -ENETUNREACH);
}

} // namespace
