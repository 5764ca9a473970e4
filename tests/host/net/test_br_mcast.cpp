// Multicast snooping on the host over a registered bridge with three
// enslaved ports: MLD validation, reports and leaves in both IP versions,
// IGMPv3 source records with their (S, G) entries, the table limit, the
// querier election with router ports, the router settings and delivery.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "br_host.h"
#include "base/device_fixture_bus.h"
#include "support/percpu_fixture.h"
#include <net/proc_net.h>
#include <morvu/rcupdate.h>
#include <net/br_private.h>
#include <net/mld_snoop.h>
#include <net/ipv6.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <net/igmp.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

namespace {

// What the ports sent, in order. Entry k of this vector and entry k of sent_frames describe the
// same frame, so a test that reads both by index has to clear both together; a test that reads
// only one may clear just that one.
std::vector<int> sent_ifindex;
std::vector<std::vector<u8>> sent_frames;

int port_xmit(skbuff *skb, net_device *dev)
{
    sent_ifindex.push_back(dev->ifindex);
    std::vector<u8> f(skb->len);
    // A failed copy is recorded as an empty frame instead of being skipped, which keeps the two
    // vectors in step. The bytes are copied because the buffer is freed right after.
    if (skb_copy_bits(skb, 0, f.data(), (int)skb->len))
        f.clear();
    sent_frames.push_back(f);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};

void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
    // No queue: frames reach port_xmit at once.
    dev->priv_flags |= IFF_NO_QUEUE;
}

void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

u16 fold(u32 sum) { return csum_fold(sum); }

// Builds a packet with a 20-byte header without options and a TTL of 1. Addresses are given as
// host-order numbers, so 0xef010101 is 239.1.1.1. The header sum is taken while its two bytes are
// still zero and stored afterwards.
std::vector<u8> ipv4(u32 saddr, u32 daddr, u8 proto, const std::vector<u8> &payload)
{
    std::vector<u8> p(20 + payload.size());
    p[0] = 0x45;
    put16(&p[2], (u16)p.size());
    p[8] = 1;
    p[9] = proto;
    const __be32 s = cpu_to_be32(saddr), d = cpu_to_be32(daddr);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    const u16 hs = fold(csum_partial(p.data(), 20, 0));
    put16(&p[10], hs);
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    return p;
}

// Clears the checksum field and computes it anew over the whole message. It can therefore also
// repair a report that was shortened on purpose, which then fails for its length and not for its
// sum.
std::vector<u8> igmp(std::vector<u8> m)
{
    m[2] = m[3] = 0;
    const u16 s = fold(csum_partial(m.data(), (int)m.size(), 0));
    put16(&m[2], s);
    return m;
}

std::vector<u8> be32v(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

std::vector<u8> igmp_v2(u8 type, u32 group, u8 code = 0)
{
    std::vector<u8> m = {type, code, 0, 0};
    for (u8 b : be32v(group))
        m.push_back(b);
    return igmp(m);
}

// One group record of an IGMPv3 report. aux counts 32-bit words of auxiliary data, which the
// builder fills with 0xee so that a parser reading them as sources or as a record would stumble.
struct grec {
    u8 type;
    u32 group;
    std::vector<u32> srcs;
    u8 aux = 0;
};

std::vector<u8> igmp_v3_report(const std::vector<grec> &recs, int ngrec = -1)
{
    std::vector<u8> m = {0x22, 0, 0, 0, 0, 0, 0, 0};
    // A negative ngrec writes the real number of records; any other value is written as it is,
    // whatever the message holds.
    put16(&m[6], (u16)(ngrec < 0 ? recs.size() : (unsigned)ngrec));
    for (const grec &r : recs) {
        m.push_back(r.type);
        m.push_back(r.aux);
        m.push_back(0);
        // The source count is a 16-bit field of which only the low byte is filled, so a record can
        // carry up to 255 sources. A record with one source and one auxiliary word takes 8 + 4 + 4
        // = 16 bytes.
        m.push_back((u8)r.srcs.size());
        for (u8 b : be32v(r.group))
            m.push_back(b);
        for (u32 s : r.srcs)
            for (u8 b : be32v(s))
                m.push_back(b);
        for (unsigned i = 0; i < r.aux * 4u; i++)
            m.push_back(0xee);
    }
    return igmp(m);
}

// An IPv6 packet; hbh puts a hop-by-hop header with router alert in front
// of the upper header nh.
std::vector<u8> ipv6(const in6_addr &s, const in6_addr &d, bool hbh, u8 nh, std::vector<u8> up, bool sum = true,
                     int plen_override = -1)
{
    // The ICMPv6 sum covers a pseudo header with both addresses and the length of the upper part.
    // Extension headers do not enter into it, so they can be inserted later without a new sum.
    // With sum false the bytes of the message stay as given.
    if (sum && nh == 58 && up.size() >= 4) {
        up[2] = up[3] = 0;
        const u16 c = csum_ipv6_magic(&s, &d, (u32)up.size(), 58, csum_partial(up.data(), (int)up.size(), 0));
        put16(&up[2], c);
    }
    std::vector<u8> p(40);
    p[0] = 0x60;
    // With the extra header the fixed header says 0, for hop-by-hop, and the first byte of the
    // extra header names nh instead.
    p[6] = hbh ? 0 : nh;
    p[7] = 1;
    memcpy(&p[8], &s, 16);
    memcpy(&p[24], &d, 16);
    if (hbh) {
        // A length byte of 0 means 8 bytes in all: two of header, four of router alert and two of
        // padding. The upper part then begins at 40 + 8 = 48.
        const u8 h[8] = {nh, 0, 5, 2, 0, 0, 1, 0};
        p.insert(p.end(), h, h + 8);
    }
    p.insert(p.end(), up.begin(), up.end());
    // The payload length counts the hop-by-hop header too. The override changes this field alone,
    // so the packet keeps its size and only its claim is false.
    put16(&p[4], (u16)(plen_override >= 0 ? plen_override : (int)(p.size() - 40)));
    return p;
}

// Fills in the leading bytes and the last one, with zeros between: a6({0xff, 2}, 1) is ff02::1.
// The head can have at most 15 bytes, since the last one is written over it.
in6_addr a6(std::initializer_list<u8> head, u8 last)
{
    in6_addr a{};
    int i = 0;
    for (u8 b : head)
        a.s6_addr[i++] = b;
    a.s6_addr[15] = last;
    return a;
}

// The group ends at byte 24, so len must be at least 24. A length of 28 gives the longer query of
// MLD version 2, and 25 fits neither version.
std::vector<u8> mld(u8 type, const in6_addr &group, unsigned int len = 24, u16 mrc = 1000)
{
    std::vector<u8> m(len, 0);
    m[0] = type;
    put16(&m[4], mrc);
    memcpy(&m[8], &group, 16);
    return m;
}

skbuff *skb_of(const std::vector<u8> &l3, u16 proto, const u8 *src_mac, const u8 *dst_mac)
{
    skbuff *skb = alloc_skb((unsigned)l3.size() + 128, GFP_KERNEL);
    // The 14 bytes of Ethernet header follow the 66 reserved ones, so the IP header starts at
    // offset 80, a multiple of 16.
    skb_reserve(skb, 66); // the IP header lands aligned
    u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
    memcpy(h, dst_mac, 6);
    memcpy(h + 6, src_mac, 6);
    put16(h + 12, proto);
    memcpy(skb_put(skb, (unsigned)l3.size()), l3.data(), l3.size());
    skb_reset_mac_header(skb);
    // The frame is handed back as a bridge port receives it: data starts at the IP header, while
    // the Ethernet header stays in front of it and can be pushed back. The transport header is not
    // set here. The caller owns the buffer.
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(proto);
    return skb;
}

// G6 is a group of wider scope that snooping may learn, while ff02::1, all nodes, is one that must
// not be joined. ANY is the zero address that stands for the group in a general query.
const in6_addr LL = a6({0xfe, 0x80}, 1), GLOBAL = a6({0x20, 0x01, 0x0d, 0xb8}, 1), ALL_NODES = a6({0xff, 2}, 1),
               ALL_ROUTERS = a6({0xff, 2}, 2), ANY{}, G6 = a6({0xff, 0x0e}, 0x34);

// Each test gets a registered bridge with three open, forwarding ports. pdevs[i] and ports[i] are
// the same port seen as a device and as a bridge port, and the helpers take that index, not the
// bridge's port number. Tests hand in packets with snoop, look at the result with group4 and
// member_of, and run timers by hand with fire. The clock moves only when a test advances it.
class BrMcast : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;

    void SetUp() override
    {
        br_host_start();
        // A fixed starting time lets expiries be compared exactly, as jiffies plus a constant. A
        // second is 100 ticks here.
        seam_jiffies_set(100000);
        sent_ifindex.clear();
        sent_frames.clear();
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "brm%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // The bridge is marked up and started by hand, whereas the ports below are opened in the
        // normal way.
        brdev->flags |= IFF_UP;
        brdev->state |= 1ul << __LINK_STATE_START;
        for (u8 i = 0; i < 3; i++) {
            net_device *d = alloc_netdev(0, "mp%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x10, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            ASSERT_EQ(dev_open(d, nullptr), 0);
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            bridge_port *p = br_port_get_rtnl(d);
            // The state is set directly, so the tests need not wait for the spanning tree's
            // delays.
            p->state = BR_STATE_FORWARDING;
            pdevs.push_back(d);
            ports.push_back(p);
        }
        // Many tests compare the ports' counters, so counting is switched on for the whole
        // fixture.
        br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, true);
        rtnl_unlock();
    }
    void TearDown() override
    {
        rtnl_lock();
        // Releasing a port ends its bridge_port, so the pointers in ports must not be used from
        // here on.
        for (net_device *d : pdevs) {
            EXPECT_EQ(br_port_release(br, d), 0);
            unregister_netdevice(d);
            free_netdev(d);
        }
        br_fdb_delete_bridge_own(br);
        unregister_netdevice(brdev);
        rtnl_unlock();
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }

    // Snoops one frame received on port i (none: sent by the bridge).
    int snoop(int i, const std::vector<u8> &l3, u16 proto = 0x0800, u8 host = 1, skbuff **keep = nullptr)
    {
        // host becomes the last byte of the source address, so one port can speak for several
        // hosts. The destination address is the same for every group, as the tests choose the
        // group in the IP packet alone.
        const u8 mac[6] = {0x02, 0, 0, 0, 0x20, host}, dmac[6] = {0x01, 0, 0x5e, 0, 0, 1};
        skbuff *skb = skb_of(l3, proto, mac, dmac);
        skb->dev = i >= 0 ? pdevs[i] : brdev;
        // A zeroed control block means that every mark a test finds in it was set by the snooping
        // call.
        memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
        rcu_read_lock();
        int err = br_mcast_snoop_frame(br, i >= 0 ? ports[i] : nullptr, skb, 0);
        rcu_read_unlock();
        // A caller that passes keep gets the buffer to look at and has to free it, also when
        // snooping returned an error. Otherwise it is freed here.
        if (keep)
            *keep = skb;
        else
            kfree_skb(skb);
        return err;
    }
    br_group_key key4(u32 group, u32 src = 0)
    {
        br_group_key k;
        // The whole key is cleared, so the twelve unused bytes behind each IPv4 address are zero,
        // as are the VLAN and, for src 0, the source. A key with a zero source is the (*, G) form.
        memset(&k, 0, sizeof(k));
        k.proto = cpu_to_be16(0x0800);
        const __be32 g = cpu_to_be32(group), s = cpu_to_be32(src);
        memcpy(k.dst, &g, 4);
        if (src)
            memcpy(k.src, &s, 4);
        return k;
    }
    br_mdb_group *group4(u32 g, u32 s = 0)
    {
        br_group_key k = key4(g, s);
        return br_mdb_lookup(br, &k);
    }
    // A null group counts as one without members, so a lookup can be passed in directly. The first
    // match is returned; a port that sends unicast copies may have several members, one for each
    // host.
    br_mdb_member *member_of(br_mdb_group *mp, int port)
    {
        for (br_mdb_member *m = mp ? mp->members : nullptr; m; m = m->next)
            if (m->mk.port == ports[port])
                return m;
        return nullptr;
    }
    int count_members(br_mdb_group *mp)
    {
        int n = 0;
        for (br_mdb_member *m = mp ? mp->members : nullptr; m; m = m->next)
            n++;
        return n;
    }
    // Runs a timer's handler at once, with bottom halves off as in timer context. The timer is
    // taken out first, so finding it pending afterwards means that the handler armed it again.
    static void fire(wheel_timer *t)
    {
        (void)del_timer(t);
        local_bh_disable();
        t->function(t);
        local_bh_enable();
    }
    // Tests that call this do so as their last step, because until then they still hold pointers
    // to removed members and groups.
    void gc() { br_mcast_gc_run(br); }
};

TEST_F(BrMcast, mld_validation_over_a_table_of_packets)
{
    // One MODE_IS_EXCLUDE record of G6 without sources.
    std::vector<u8> v2_report = {143, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0};
    v2_report.insert(v2_report.end(), G6.s6_addr, G6.s6_addr + 16);
    // The results fall into four classes: 0 for a sound MLD message, -ENOMSG when the headers do
    // not lead to one, -ENODATA for an ICMPv6 message of another type or too short to judge, and
    // -EINVAL for a packet that breaks a rule. Each broken row departs from a sound one in a
    // single point, so the result can be traced to that point.
    struct c {
        const char *name;
        std::vector<u8> pkt;
        int want;
    } cases[] = {
        {"v1 report with hop-by-hop", ipv6(LL, G6, true, 58, mld(131, G6)), 0},
        {"v1 report without hop-by-hop", ipv6(LL, G6, false, 58, mld(131, G6)), -ENOMSG},
        {"hop-by-hop then UDP", ipv6(LL, G6, true, 17, std::vector<u8>(16, 0)), -ENOMSG},
        {"hop-by-hop then echo", ipv6(LL, G6, true, 58, {128, 0, 0, 0, 0, 1, 0, 1}), -ENODATA},
        {"done", ipv6(LL, ALL_ROUTERS, true, 58, mld(132, G6)), 0},
        {"v2 report", ipv6(LL, G6, true, 58, v2_report), 0},
        {"v2 report shorter than a message head", ipv6(LL, G6, true, 58, {143, 0, 0, 0, 0, 0, 0, 0}), -ENODATA},
        {"general query from a global source", ipv6(GLOBAL, ALL_NODES, true, 58, mld(130, ANY)), -EINVAL},
        {"general query from a link-scope multicast source", ipv6(ALL_ROUTERS, ALL_NODES, true, 58, mld(130, ANY)),
         -EINVAL},
        {"general query to all routers", ipv6(LL, ALL_ROUTERS, true, 58, mld(130, ANY)), -EINVAL},
        {"general query to all nodes", ipv6(LL, ALL_NODES, true, 58, mld(130, ANY)), 0},
        {"v2 general query", ipv6(LL, ALL_NODES, true, 58, mld(130, ANY, 28)), 0},
        {"query of 25 bytes", ipv6(LL, ALL_NODES, true, 58, mld(130, ANY, 25)), -EINVAL},
        {"payload length 0", ipv6(LL, G6, true, 58, mld(131, G6), true, 0), -EINVAL},
        {"payload beyond the packet", ipv6(LL, G6, true, 58, mld(131, G6), true, 200), -EINVAL},
        {"bad checksum", ipv6(LL, G6, true, 58, mld(131, G6), false), -EINVAL},
        {"short message", ipv6(LL, G6, true, 58, {131, 0, 0, 0, 0, 0, 0, 0, 1, 2}), -ENODATA},
    };
    const u8 mac[6] = {2, 0, 0, 0, 0, 1}, dmac[6] = {0x33, 0x33, 0, 0, 0, 1};
    for (auto &cs : cases) {
        skbuff *skb = skb_of(cs.pkt, 0x86dd, mac, dmac);
        EXPECT_EQ(ipv6_mc_check_mld(skb), cs.want) << cs.name;
        if (cs.want == 0) {
            // On success the transport header has been set behind the 40-byte fixed header and the
            // 8-byte hop-by-hop header.
            EXPECT_EQ(skb_transport_offset(skb), 48) << cs.name;
        }
        kfree_skb(skb);
    }
    // A bad version is broken as well.
    std::vector<u8> p = ipv6(LL, G6, true, 58, mld(131, G6));
    p[0] = 0x40;
    skbuff *skb = skb_of(p, 0x86dd, mac, dmac);
    EXPECT_EQ(ipv6_mc_check_mld(skb), -EINVAL);
    kfree_skb(skb);
    // A 16-byte hop-by-hop header, and one followed by a destination
    // options header: the message is found behind either.
    for (const bool dest : {false, true}) {
        p = ipv6(LL, G6, true, 58, mld(131, G6));
        // A length byte of 1 means (1 + 1) * 8 = 16 bytes. The padding inserted at offset 48 fills
        // the second half with one option of 2 + 6 bytes.
        p[41] = 1;
        const u8 pad[8] = {1, 6, 0, 0, 0, 0, 0, 0}, dopt[8] = {58, 0, 1, 4, 0, 0, 0, 0};
        p.insert(p.begin() + 48, pad, pad + 8);
        if (dest) {
            // 60 chains a destination options header in between, and that header's own first byte
            // then names ICMPv6. The message moves from 40 + 16 = 56 to 64.
            p[40] = 60;
            p.insert(p.begin() + 56, dopt, dopt + 8);
        }
        // The packet grew by 8 or 16 bytes, so its payload length has to follow. The ICMPv6 sum
        // stays valid, because it does not cover the extension headers.
        put16(&p[4], (u16)(p.size() - 40));
        skb = skb_of(p, 0x86dd, mac, dmac);
        EXPECT_EQ(ipv6_mc_check_mld(skb), 0) << dest;
        EXPECT_EQ(skb_transport_offset(skb), dest ? 64 : 56) << dest;
        kfree_skb(skb);
    }
}

constexpr u32 G1 = 0xef010101, G2 = 0xef020202, S1 = 0x0a000001, S2 = 0x0a000002, S3 = 0x0a000003;

// The check of a linear packet with no sum, done in place, leaves the
// checksum state the trimmed check over the same packet leaves, good sum
// or bad, odd length or even; packets it does not take (a known sum, bytes
// behind the payload, a shared packet) get the trimmed check itself.
TEST_F(BrMcast, mld_checksum_state_matches_the_trimmed_check)
{
    std::vector<u8> v2_report = {143, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1};
    v2_report.insert(v2_report.end(), G6.s6_addr, G6.s6_addr + 16);
    v2_report.insert(v2_report.end(), GLOBAL.s6_addr, GLOBAL.s6_addr + 16);
    std::vector<u8> bad = ipv6(LL, G6, true, 58, v2_report);
    // Byte 50 is the first checksum byte: 40 + 8 for the headers and 2 into the message.
    bad[50] ^= 0x01;
    std::vector<u8> odd = v2_report;
    // One byte more makes the message 45 bytes long, so the sum has to deal with a last half word.
    odd.push_back(0x5a);
    std::vector<u8> trailing = ipv6(LL, G6, true, 58, mld(131, G6));
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    struct c {
        const char *name;
        std::vector<u8> pkt;
        u8 summed;
        bool share;
    } cases[] = {
        {"v2 report", ipv6(LL, G6, true, 58, v2_report), ip_summed_none, false},
        {"bad sum", bad, ip_summed_none, false},
        {"odd length", ipv6(LL, G6, true, 58, odd), ip_summed_none, false},
        {"known good", ipv6(LL, G6, true, 58, mld(131, G6)), ip_summed_unnecessary, false},
        {"bytes behind the payload", trailing, ip_summed_none, false},
        {"shared", ipv6(LL, G6, true, 58, mld(131, G6)), ip_summed_none, true},
    };
    const u8 mac[6] = {2, 0, 0, 0, 0, 1}, dmac[6] = {0x33, 0x33, 0, 0, 0, 1};
    for (auto &cs : cases) {
        // Two equal buffers are needed because both checks write checksum state into the one they
        // are given. a takes the path under test, b the trimmed check.
        skbuff *a = skb_of(cs.pkt, 0x86dd, mac, dmac), *b = skb_of(cs.pkt, 0x86dd, mac, dmac);
        a->ip_summed = b->ip_summed = cs.summed;
        if (cs.share) {
            (void)skb_get(a);
            (void)skb_get(b);
        }
        const int ret = ipv6_mc_check_mld(a);
        skb_set_transport_header(b, 48);
        // The length the packet claims, less the 8 bytes of the hop-by-hop header. For the row
        // with trailing bytes this is 24, although 29 bytes follow that header.
        const unsigned int tlen = (unsigned int)(cs.pkt[4] << 8 | cs.pkt[5]) - 8;
        skbuff *chk = skb_checksum_trimmed(b, tlen, ipv6_mc_validate_checksum);
        EXPECT_EQ(ret == -EINVAL, chk == nullptr) << cs.name;
        EXPECT_EQ(a->ip_summed, b->ip_summed) << cs.name;
        EXPECT_EQ(a->csum, b->csum) << cs.name;
        EXPECT_EQ(a->csum_valid, b->csum_valid) << cs.name;
        EXPECT_EQ(a->csum_complete_sw, b->csum_complete_sw) << cs.name;
        EXPECT_EQ(a->len, b->len) << cs.name;
        // The check may move the data pointer while it works, but it has to put it back: 66 bytes
        // were reserved and 14 belong to the Ethernet header.
        EXPECT_EQ(a->data, a->head + 66 + ETH_HLEN) << cs.name;
        // The trimmed check may return b itself or another buffer. Only another one needs a free
        // of its own, as b is freed below.
        if (chk && chk != b)
            kfree_skb(chk);
        if (cs.share) {
            kfree_skb(a);
            kfree_skb(b);
        }
        kfree_skb(a);
        kfree_skb(b);
    }
}

TEST_F(BrMcast, igmpv2_reports_join_and_link_local_groups_join_nothing)
{
    EXPECT_TRUE(br_opt_get(br, BROPT_MULTICAST_ENABLED));
    skbuff *skb;
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1)), 0x0800, 1, &skb), 0);
    EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->mrouters_only);
    EXPECT_EQ(BR_INPUT_SKB_CB(skb)->igmp, 0x16);
    kfree_skb(skb);
    br_mdb_group *mp = group4(G1);
    ASSERT_NE(mp, nullptr);
    br_mdb_member *pg = member_of(mp, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->filter_mode, BR_MCAST_EXCLUDE);
    EXPECT_EQ(pg->rt_protocol, BR_RTPROT_KERNEL);
    EXPECT_TRUE(timer_pending(&pg->timer));
    // 26000 ticks are 260 s, the group membership interval: 2 * 125 s between queries plus 10 s to
    // respond.
    EXPECT_EQ(pg->timer.expires, (u32)jiffies + 26000);
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_IGMP_V2R], 1u);

    // A report for a link-local group is marked and counted like any other, yet no entry is made
    // for it.
    ASSERT_EQ(snoop(1, ipv4(S2, 0xe00000fb, 2, igmp_v2(0x16, 0xe00000fb)), 0x0800, 2, &skb), 0);
    EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->mrouters_only);
    kfree_skb(skb);
    EXPECT_EQ(group4(0xe00000fb), nullptr);
    EXPECT_EQ(ports[1]->mc.counters->c[BR_MC_IGMP_V2R], 1u);

    // Plain datagrams: routed groups go to routers only, link-local flood.
    ASSERT_EQ(snoop(1, ipv4(S2, G1, 17, std::vector<u8>(12, 0)), 0x0800, 2, &skb), 0);
    EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->mrouters_only);
    EXPECT_EQ(BR_INPUT_SKB_CB(skb)->igmp, 0);
    kfree_skb(skb);
    ASSERT_EQ(snoop(1, ipv4(S2, 0xe0000005, 17, std::vector<u8>(12, 0)), 0x0800, 2, &skb), 0);
    EXPECT_FALSE(BR_INPUT_SKB_CB(skb)->mrouters_only);
    kfree_skb(skb);

    // A broken IGMP checksum counts a parse error and drops.
    std::vector<u8> bad = ipv4(S1, G1, 2, igmp_v2(0x16, G2));
    // Byte 22 is the first byte of the IGMP checksum, 2 behind the 20-byte IP header. The IP
    // header itself stays valid, so the error can only come from the IGMP part.
    bad[22] ^= 0xff;
    EXPECT_EQ(snoop(0, bad), -EINVAL);
    EXPECT_EQ(group4(G2), nullptr);
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_IGMP_PARSE_ERR], 1u);

    // The counters record: bytes and packets stay zero.
    br_mcast_counters out;
    // A value is planted in the byte counter so that the zero read back below proves it is left
    // out, and not merely unused.
    ports[0]->mc.counters->c[BR_MC_BYTES] = 7;
    br_mcast_counters_read(ports[0]->mc.counters, &out);
    EXPECT_EQ(out.c[BR_MC_IGMP_V2R], 1u);
    EXPECT_EQ(out.c[BR_MC_BYTES], 0u);
}

// The plain routed datagram's shortcut against the full check: each frame
// goes through both on its own copy, with snooping on and off, and every
// result the caller sees agrees: the return, the control block, the header
// offsets and the port's counters.
TEST_F(BrMcast, ipv4_snoop_shortcut_agrees_with_the_full_check)
{
    // Recomputes the header sum over the length the first byte claims, in words of four bytes.
    // Cases that alter the header use it so that they fail for the altered field and not for the
    // sum.
    auto resum = [](std::vector<u8> &p) {
        p[10] = p[11] = 0;
        put16(&p[10], fold(csum_partial(p.data(), (p[0] & 15) * 4, 0)));
    };
    auto edited = [&](std::vector<u8> p, auto edit) {
        edit(p);
        return p;
    };
    const std::vector<u8> udp = ipv4(S2, G1, 17, std::vector<u8>(12, 0));
    std::vector<u8> opts = udp;
    // Four no-operation options lengthen the header to six words, 24 bytes, which the 0x46 in the
    // first byte states. Length and sum have to be redone for it.
    opts.insert(opts.begin() + 20, {1, 1, 1, 1});
    opts[0] = 0x46;
    put16(&opts[2], (u16)opts.size());
    resum(opts);
    // ret and routers_only are the results with snooping on. With snooping off the test expects 0
    // and no mark for every row, broken packets included.
    const struct {
        const char *name;
        std::vector<u8> l3;
        int ret;
        bool routers_only;
    } cases[] = {
        {"routed datagram", udp, 0, true},
        {"padded past its length", edited(udp, [](std::vector<u8> &p) { p.resize(p.size() + 6, 0); }), 0, true},
        {"header alone", ipv4(S2, G1, 17, {}), 0, true},
        {"with options", opts, 0, true},
        {"link-local group", ipv4(S2, 0xe0000005, 17, std::vector<u8>(12, 0)), 0, false},
        {"PIM hello", ipv4(S2, 0xe000000d, 103, {0x20, 0, 0, 0}), 0, false},
        {"IGMP report", ipv4(S2, G2, 2, igmp_v2(0x16, G2)), 0, true},
        {"bad header sum", edited(udp, [](std::vector<u8> &p) { p[10] ^= 1; }), -EINVAL, false},
        {"longer than the frame",
         edited(udp, [&](std::vector<u8> &p) { put16(&p[2], (u16)(p.size() + 1)), resum(p); }), -EINVAL, false},
        {"length under the header", edited(udp, [&](std::vector<u8> &p) { put16(&p[2], 19), resum(p); }), -EINVAL,
         false},
        {"version 6", edited(udp, [&](std::vector<u8> &p) { p[0] = 0x65, resum(p); }), -EINVAL, false},
        {"cut header", std::vector<u8>(udp.begin(), udp.begin() + 19), -EINVAL, false},
    };
    using snoop_fn = int (*)(bridge_priv *, bridge_port *, skbuff *, u16);
    // Everything of one run that is compared: the return value, the raw control block, both header
    // offsets and what the run added to the port's counters.
    struct seen {
        int ret;
        u8 cb[sizeof(bridge_skb_cb)];
        u16 net, trans;
        br_mcast_counters delta;
    };
    auto run = [&](snoop_fn fn, const std::vector<u8> &l3) {
        const u8 mac[6] = {0x02, 0, 0, 0, 0x20, 2}, dmac[6] = {0x01, 0, 0x5e, 0, 0, 1};
        skbuff *skb = skb_of(l3, 0x0800, mac, dmac);
        skb->dev = pdevs[1];
        // Filled with a pattern and not with zeros, so a byte that only one of the two functions
        // writes shows up as a difference.
        memset(BR_INPUT_SKB_CB(skb), 0xa5, sizeof(bridge_skb_cb));
        const br_mcast_counters before = *ports[1]->mc.counters;
        seen s{};
        rcu_read_lock();
        s.ret = fn(br, ports[1], skb, 0);
        rcu_read_unlock();
        memcpy(s.cb, BR_INPUT_SKB_CB(skb), sizeof(s.cb));
        s.net = skb->net_hdr;
        s.trans = skb->trans_hdr;
        // The counters go on counting from run to run, so only the increase can be compared.
        for (unsigned int i = 0; i < BR_MC_COUNTERS; i++)
            s.delta.c[i] = ports[1]->mc.counters->c[i] - before.c[i];
        kfree_skb(skb);
        return s;
    };
    for (int snooping : {1, 0}) {
        ASSERT_EQ(br_mcast_set_snooping(br, snooping), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (snooping ? "" : ", snooping off"));
            const seen full = run(br_mcast_snoop_frame_full, c.l3), fast = run(br_mcast_snoop_frame, c.l3);
            EXPECT_EQ(fast.ret, snooping ? c.ret : 0);
            bridge_skb_cb cb;
            memcpy(&cb, fast.cb, sizeof(cb));
            EXPECT_EQ((bool)cb.mrouters_only, snooping && c.routers_only);
            EXPECT_EQ(fast.ret, full.ret);
            EXPECT_EQ(memcmp(fast.cb, full.cb, sizeof(fast.cb)), 0);
            EXPECT_EQ(fast.net, full.net);
            EXPECT_EQ(fast.trans, full.trans);
            EXPECT_EQ(memcmp(&fast.delta, &full.delta, sizeof(fast.delta)), 0);
        }
    }
    // The checks the shortcut hands on were counted by both.
    EXPECT_EQ(ports[1]->mc.counters->c[BR_MC_IGMP_PARSE_ERR], 10u);
    EXPECT_EQ(ports[1]->mc.counters->c[BR_MC_IGMP_V2R], 2u);
}

TEST_F(BrMcast, leaves_with_and_without_fast_leave)
{
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1))), 0);
    ASSERT_EQ(snoop(1, ipv4(S2, G1, 2, igmp_v2(0x16, G1)), 0x0800, 2), 0);
    br_mdb_group *mp = group4(G1);
    ASSERT_EQ(count_members(mp), 2);
    // Without fast leave the member's timer drops to LMQT.
    ASSERT_EQ(snoop(1, ipv4(S2, 0xe0000002, 2, igmp_v2(0x17, G1)), 0x0800, 2), 0);
    ASSERT_NE(member_of(mp, 1), nullptr);
    // 200 ticks are two last-member queries one second apart. The member stays until then, so
    // another host on the port can still answer.
    EXPECT_EQ(member_of(mp, 1)->timer.expires, (u32)jiffies + 200);
    // With another querier active a leave changes nothing.
    (void)mod_timer(&br->mc.other_querier4.timer, jiffies + 1000);
    const u32 before = member_of(mp, 0)->timer.expires;
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000002, 2, igmp_v2(0x17, G1))), 0);
    EXPECT_EQ(member_of(mp, 0)->timer.expires, before);
    (void)del_timer(&br->mc.other_querier4.timer);
    // Fast leave removes the member at once.
    ports[0]->flags |= BR_MULTICAST_FAST_LEAVE;
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000002, 2, igmp_v2(0x17, G1))), 0);
    EXPECT_EQ(member_of(mp, 0), nullptr);
    EXPECT_EQ(count_members(mp), 1);
    // Both leaves of port 0 are counted, also the one that had no effect.
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_IGMP_LEAVE], 2u);
    // The last member's timer expiring empties the group; its own timer ends it.
    fire(&member_of(mp, 1)->timer);
    EXPECT_EQ(count_members(mp), 0);
    ASSERT_TRUE(timer_pending(&mp->timer));
    fire(&mp->timer);
    EXPECT_EQ(group4(G1), nullptr);
    gc();
}

TEST_F(BrMcast, members_keep_descending_port_order_and_unicast_ports_count_hosts)
{
    // The ports join in the order 1, 0, 2, so a list in plain order of arrival would not pass as
    // sorted in either direction.
    for (int i : {1, 0, 2})
        ASSERT_EQ(snoop(i, ipv4(S1, G1, 2, igmp_v2(0x16, G1)), 0x0800, (u8)(i + 1)), 0);
    br_mdb_group *mp = group4(G1);
    ASSERT_EQ(count_members(mp), 3);
    for (br_mdb_member *m = mp->members; m->next; m = m->next)
        EXPECT_GT((unsigned long)m->mk.port, (unsigned long)m->next->mk.port);
    // Two hosts behind one port: one member without the flag, two with it.
    ASSERT_EQ(snoop(0, ipv4(S2, G1, 2, igmp_v2(0x16, G1)), 0x0800, 9), 0);
    EXPECT_EQ(count_members(mp), 3);
    ports[1]->flags |= BR_MULTICAST_TO_UNICAST;
    ASSERT_EQ(snoop(1, ipv4(S2, G2, 2, igmp_v2(0x16, G2)), 0x0800, 7), 0);
    ASSERT_EQ(snoop(1, ipv4(S2, G2, 2, igmp_v2(0x16, G2)), 0x0800, 8), 0);
    EXPECT_EQ(count_members(group4(G2)), 2);
    // Port 0's neighbours hold G1 (ports 1 and 2) and G2 twice (port 1).
    list_head adj;
    INIT_LIST_HEAD(&adj);
    // The list leaves out port 0's own G1 membership. The two G1 members on ports 1 and 2 and the
    // two G2 hosts on port 1 make 4.
    EXPECT_EQ(br_multicast_list_adjacent(pdevs[0], &adj), 4);
    int g2 = 0;
    while (!list_empty(&adj)) {
        auto *e = container_of(adj.next, br_adjacent_group, list);
        g2 += !memcmp(e->addr.dst, "\xef\x02\x02\x02", 4);
        // The entries belong to the caller, who has to unlink and free each of them.
        list_del(&e->list);
        kfree(e);
    }
    EXPECT_EQ(g2, 2);
    // The bridge device is not a port of a bridge, so it has no neighbours to list.
    EXPECT_EQ(br_multicast_list_adjacent(brdev, &adj), 0);
}

TEST_F(BrMcast, mld_reports_and_done)
{
    ASSERT_EQ(snoop(0, ipv6(LL, G6, true, 58, mld(131, G6)), 0x86dd), 0);
    br_group_key k;
    memset(&k, 0, sizeof(k));
    // Unlike key4, this key is built by hand because the group takes all 16 bytes. The source and
    // the VLAN stay zero.
    k.proto = cpu_to_be16(0x86dd);
    memcpy(k.dst, &G6, 16);
    br_mdb_group *mp = br_mdb_lookup(br, &k);
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(member_of(mp, 0), nullptr);
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_MLD_V1R], 1u);
    // ff02::1 is never joined.
    ASSERT_EQ(snoop(1, ipv6(LL, ALL_NODES, true, 58, mld(131, ALL_NODES)), 0x86dd), 0);
    // The same key serves for the second lookup, with only the group replaced.
    memcpy(k.dst, &ALL_NODES, 16);
    EXPECT_EQ(br_mdb_lookup(br, &k), nullptr);
    ports[0]->flags |= BR_MULTICAST_FAST_LEAVE;
    ASSERT_EQ(snoop(0, ipv6(LL, ALL_ROUTERS, true, 58, mld(132, G6)), 0x86dd), 0);
    EXPECT_EQ(member_of(mp, 0), nullptr);
    // A broken MLD message counts a parse error.
    EXPECT_EQ(snoop(0, ipv6(LL, G6, true, 58, mld(131, G6), false), 0x86dd), -EINVAL);
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_MLD_PARSE_ERR], 1u);
}

// The frame path's IPv4 group lookup against the table's general one:
// groups on several VLANs, some with a source entry, under both IGMP
// versions, and groups and VLANs with no entry.
TEST_F(BrMcast, ipv4_frame_lookup_agrees_with_the_general_lookup)
{
    const u16 vids[] = {0, 1, 4094};
    // The three VLAN numbers leave the remainders 0, 1 and 2 when divided by 3, so every group is
    // missing from exactly one VLAN. Group 0, for instance, exists on VLANs 1 and 4094 but not on
    // VLAN 0.
    auto joined = [](u32 g, u16 vid) { return (g + vid) % 3 != 0; };
    // The entries are made directly in the table and not through reports, so the test has to hold
    // the multicast lock itself.
    br_mcast_lock_bh(br);
    for (u32 g = 0; g < 40; g++) {
        for (u16 vid : vids) {
            if (!joined(g, vid))
                continue;
            br_group_key k = key4(0xe0000100 + g);
            k.vid = vid;
            ASSERT_FALSE(IS_ERR(br_mdb_group_obtain(br, &k)));
            // Every fourth group also gets an entry for source S1, where it is joined. In the
            // other groups a frame from S1 has to fall back to the (*, G) entry.
            if (g % 4 == 0) {
                k = key4(0xe0000100 + g, S1);
                k.vid = vid;
                ASSERT_FALSE(IS_ERR(br_mdb_group_obtain(br, &k)));
            }
        }
    }
    br_mcast_unlock_bh(br);
    for (u8 version : {2, 3}) {
        ASSERT_EQ(br_mcast_set_igmp_version(br, version), 0);
        // Groups 40 to 43 were never entered on any VLAN.
        for (u32 g = 0; g < 44; g++) {
            for (u16 vid : vids) {
                SCOPED_TRACE(testing::Message() << "v" << (int)version << " group " << g << " vid " << vid);
                skbuff *skb = skb_of(ipv4(S1, 0xe0000100 + g, 17, std::vector<u8>(12, 0)), 0x0800,
                                     pdevs[2]->dev_addr, pdevs[2]->dev_addr);
                memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
                br_group_key star = key4(0xe0000100 + g), sg = key4(0xe0000100 + g, S1);
                star.vid = sg.vid = vid;
                rcu_read_lock();
                // The rule the frame lookup has to follow: under version 3 the (S, G) entry comes
                // first and (*, G) is the fallback, under version 2 only (*, G) counts.
                br_mdb_group *want = version == 3 ? br_mdb_lookup(br, &sg) : nullptr;
                if (!want)
                    want = br_mdb_lookup(br, &star);
                EXPECT_EQ(want != nullptr, g < 40 && joined(g, vid));
                EXPECT_EQ(br_mdb_lookup_frame(br, skb, vid), want);
                rcu_read_unlock();
                kfree_skb(skb);
            }
        }
    }
}

// The (S, G) member lookup of a membership's source, keyed in registers,
// against the general lookup of the key built in memory: IPv4 and IPv6
// sources of two ports, and a source without an entry.
TEST_F(BrMcast, source_member_lookup_agrees_with_the_general_lookup)
{
    ASSERT_EQ(br_mcast_set_igmp_version(br, 3), 0);
    ASSERT_EQ(br_mcast_set_mld_version(br, 2), 0);
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{1, G1, {S1, S2}}}))), 0);
    ASSERT_EQ(snoop(1, ipv4(S2, 0xe0000016, 2, igmp_v3_report({{1, G1, {S2, S3}}})), 0x0800, 2), 0);
    // A version 2 report with a single include record; its last byte announces the two sources
    // that the loop appends.
    std::vector<u8> rep = {143, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 2};
    rep.insert(rep.end(), G6.s6_addr, G6.s6_addr + 16);
    for (u8 last : {0x10, 0x11}) {
        const in6_addr src = a6({0x20, 0x01, 0x0d, 0xb8}, last);
        rep.insert(rep.end(), src.s6_addr, src.s6_addr + 16);
    }
    ASSERT_EQ(snoop(0, ipv6(LL, G6, true, 58, rep), 0x86dd), 0);
    br_group_key k6;
    memset(&k6, 0, sizeof(k6));
    k6.proto = cpu_to_be16(0x86dd);
    memcpy(k6.dst, &G6, 16);
    // Builds the member key the plain way, as a reference: the membership's port and group key,
    // with the source written into the part that is zero in a (*, G) key.
    auto general = [&](const br_mdb_member *pg, const u8 *addr) {
        br_member_key mk;
        memset(&mk, 0, sizeof(mk));
        mk.port = pg->mk.port;
        mk.key = pg->mk.key;
        memcpy(mk.key.src, addr, br_group_addr_len(&pg->mk.key));
        return br_mdb_member_lookup_key(br, &mk);
    };
    unsigned int checked = 0;
    rcu_read_lock();
    for (br_mdb_group *mp : {group4(G1), br_mdb_lookup(br, &k6)}) {
        ASSERT_NE(mp, nullptr);
        for (int port : {0, 1}) {
            br_mdb_member *pg = member_of(mp, port);
            // Only port 0 joined the IPv6 group, so port 1 has no member there.
            if (!pg)
                continue;
            for (br_group_source *s : list_items(&pg->sources, &br_group_source::node)) {
                br_mdb_member *got = br_mdb_member_lookup_sg(br, pg, s);
                EXPECT_NE(got, nullptr);
                EXPECT_EQ(got, general(pg, s->addr.src));
                EXPECT_EQ(got ? got->mk.port : nullptr, pg->mk.port);
                // The same address with another last byte has no entry.
                br_group_source other{};
                other.addr = s->addr;
                other.addr.src[br_group_addr_len(&pg->mk.key) - 1] ^= 0x40;
                EXPECT_EQ(br_mdb_member_lookup_sg(br, pg, &other), nullptr);
                EXPECT_EQ(general(pg, other.addr.src), nullptr);
                checked++;
            }
        }
    }
    rcu_read_unlock();
    // Two ports with two IPv4 sources each and one port with two IPv6 sources. The count makes
    // sure the loops did not pass by finding nothing to compare.
    EXPECT_EQ(checked, 6u);
    gc();
}

TEST_F(BrMcast, igmpv3_include_and_star_exclude_entries)
{
    ASSERT_EQ(br_mcast_set_igmp_version(br, 3), 0);
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{1, G1, {S1}}}))), 0);
    br_mdb_group *star = group4(G1);
    ASSERT_NE(star, nullptr);
    br_mdb_member *pg = member_of(star, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->filter_mode, BR_MCAST_INCLUDE);
    EXPECT_EQ(pg->src_count, 1u);
    br_mdb_group *sg = group4(G1, S1);
    ASSERT_NE(sg, nullptr);
    br_mdb_member *sgm = member_of(sg, 0);
    ASSERT_NE(sgm, nullptr);
    EXPECT_FALSE(sgm->flags & MDB_PG_BLOCKED);
    // An (S, G) member that comes from a report does not run out by itself. The timer of the
    // source inside the (*, G) membership ends it, which is what the test fires further down.
    EXPECT_FALSE(timer_pending(&sgm->timer));
    // Port 1 excludes nothing: it is copied into (S1, G) as star-exclude.
    ASSERT_EQ(snoop(1, ipv4(S2, 0xe0000016, 2, igmp_v3_report({{2, G1, {}}})), 0x0800, 2), 0);
    br_mdb_member *sx = member_of(sg, 1);
    ASSERT_NE(sx, nullptr);
    EXPECT_TRUE(sx->flags & MDB_PG_STAR_EXCL);
    EXPECT_EQ(member_of(star, 1)->filter_mode, BR_MCAST_EXCLUDE);
    // Forwarding: a frame from S1 uses (S1, G); from S2 the (*, G) entry.
    skbuff *skb = skb_of(ipv4(S1, G1, 17, std::vector<u8>(12, 0)), 0x0800, pdevs[2]->dev_addr, pdevs[2]->dev_addr);
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
    EXPECT_EQ(br_mdb_lookup_frame(br, skb, 0), sg);
    kfree_skb(skb);
    skb = skb_of(ipv4(S2, G1, 17, std::vector<u8>(12, 0)), 0x0800, pdevs[2]->dev_addr, pdevs[2]->dev_addr);
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
    EXPECT_EQ(br_mdb_lookup_frame(br, skb, 0), star);
    kfree_skb(skb);
    // S1 expires: the include membership, its (S1, G) member and then the
    // star-exclude copy all go, and with them the (S1, G) entry.
    br_group_source *s1 = br_group_source_find(pg, (const u8 *)"\x0a\x00\x00\x01", 4);
    ASSERT_NE(s1, nullptr);
    fire(&s1->timer);
    EXPECT_EQ(member_of(star, 0), nullptr);
    EXPECT_EQ(count_members(sg), 0);
    // The emptied (S1, G) entry stays in the table until its own timer runs, as a (*, G) group
    // does.
    fire(&sg->timer);
    EXPECT_EQ(group4(G1, S1), nullptr);
    gc();
}

TEST_F(BrMcast, igmpv3_records_block_exclude_sources_and_overrun)
{
    ASSERT_EQ(br_mcast_set_igmp_version(br, 3), 0);
    // MODE_IS_INCLUDE {S1, S2}, then BLOCK both: the membership goes.
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{1, G1, {S1, S2}}}))), 0);
    br_mdb_member *pg = member_of(group4(G1), 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->src_count, 2u);
    // A listed source on IS_EXCLUDE of an include membership is blocked.
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{2, G1, {S3}}}))), 0);
    EXPECT_EQ(pg->filter_mode, BR_MCAST_EXCLUDE);
    // Going over to exclude mode drops S1 and S2, which the new record does not list, and takes in
    // S3, so the count goes from 2 to 1.
    EXPECT_EQ(pg->src_count, 1u);
    br_mdb_member *s3 = member_of(group4(G1, S3), 0);
    ASSERT_NE(s3, nullptr);
    EXPECT_TRUE(s3->flags & MDB_PG_BLOCKED);
    // The entry of S1 may be gone already or may still wait for its timer without members; both
    // are accepted.
    EXPECT_EQ(group4(G1, S1) ? count_members(group4(G1, S1)) : 0, 0);

    // Include membership on G2 emptied by BLOCK is removed.
    ASSERT_EQ(snoop(1, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{5, G2, {S1}}})), 0x0800, 2), 0);
    ASSERT_NE(member_of(group4(G2), 1), nullptr);
    br_mdb_member *g2 = member_of(group4(G2), 1);
    // Expire S1's timer only through the handler: take it out by BLOCK and timer.
    ASSERT_EQ(snoop(1, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{6, G2, {S1}}})), 0x0800, 2), 0);
    EXPECT_EQ(g2->src_count, 1u); // BLOCK only queries the source
    br_group_source *s = br_group_source_find(g2, (const u8 *)"\x0a\x00\x00\x01", 4);
    ASSERT_NE(s, nullptr);
    // With its only source expired, an include membership lets nothing through, so the member
    // itself goes as well.
    fire(&s->timer);
    EXPECT_EQ(member_of(group4(G2), 1), nullptr);

    // A second record that overruns keeps the first and fails the frame;
    // auxiliary data is skipped.
    const u32 G3 = 0xef030303, G4 = 0xef040404;
    std::vector<u8> rep = igmp_v3_report({{1, G3, {S1}, 1}, {1, G4, {S1, S2}}});
    // Cuts off the last source, S2. The second record still announces two sources but holds one,
    // while the first record, with its auxiliary word, is whole.
    std::vector<u8> cut(rep.begin(), rep.end() - 4);
    EXPECT_EQ(snoop(2, ipv4(S1, 0xe0000016, 2, igmp(cut)), 0x0800, 3), -EINVAL);
    EXPECT_NE(member_of(group4(G3), 2), nullptr);
    EXPECT_EQ(group4(G4), nullptr);
    // The uncut report shows that only the missing bytes kept G4 out before.
    ASSERT_EQ(snoop(2, ipv4(S1, 0xe0000016, 2, rep), 0x0800, 3), 0);
    EXPECT_NE(member_of(group4(G4), 2), nullptr);
    gc();
}

TEST_F(BrMcast, compat_mode_to_include_empty_is_a_leave_and_sources_are_bounded)
{
    // IGMPv2 mode: CHANGE_TO_INCLUDE {} leaves, the member timer drops.
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{4, G1, {}}}))), 0);
    br_mdb_member *pg = member_of(group4(G1), 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->timer.expires, (u32)jiffies + 26000);
    ASSERT_EQ(snoop(0, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{3, G1, {}}}))), 0);
    // The timer falls from 260 s to 2 s, the same as after an IGMPv2 leave, and the record leaves
    // no sources behind.
    EXPECT_EQ(pg->timer.expires, (u32)jiffies + 200);
    EXPECT_EQ(pg->src_count, 0u);

    // Version 3: no more than 32 sources, and never unusable addresses.
    ASSERT_EQ(br_mcast_set_igmp_version(br, 3), 0);
    std::vector<u32> many;
    // One source more than a membership may hold. The report still succeeds, with the surplus
    // source left out.
    for (u32 i = 1; i <= 33; i++)
        many.push_back(0x0a000000 + i);
    ASSERT_EQ(snoop(1, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{5, G2, many}})), 0x0800, 2), 0);
    br_mdb_member *m = member_of(group4(G2), 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->src_count, 32u);
    ASSERT_EQ(snoop(2, ipv4(S1, 0xe0000016, 2, igmp_v3_report({{5, G2, {0, 0xe0010101}}})), 0x0800, 3), 0);
    br_mdb_member *m2 = member_of(group4(G2), 2);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m2->src_count, 0u);
    EXPECT_EQ(br_mcast_set_igmp_version(br, 4), -EINVAL);
    EXPECT_EQ(br_mcast_set_mld_version(br, 3), -EINVAL);
    gc();
}

TEST_F(BrMcast, table_limit_switches_snooping_off)
{
    // The limit is lowered in place so that the third group already exceeds it.
    br->mc.hash_max = 2;
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1))), 0);
    ASSERT_EQ(snoop(0, ipv4(S1, G2, 2, igmp_v2(0x16, G2))), 0);
    EXPECT_EQ(snoop(0, ipv4(S1, 0xef050505, 2, igmp_v2(0x16, 0xef050505))), -E2BIG);
    EXPECT_FALSE(br_opt_get(br, BROPT_MULTICAST_ENABLED));
    // Groups learnt before the limit was hit stay in the table; it is the lookup for frames that
    // stops finding them while snooping is off.
    EXPECT_NE(group4(G1), nullptr);
    // Off: frames pass unmarked and lookups find nothing.
    skbuff *skb;
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1)), 0x0800, 1, &skb), 0);
    EXPECT_EQ(BR_INPUT_SKB_CB(skb)->igmp, 0);
    EXPECT_EQ(br_mdb_lookup_frame(br, skb, 0), nullptr);
    kfree_skb(skb);
    EXPECT_EQ(br_mcast_set_snooping(br, 1), 0);
    EXPECT_TRUE(br_opt_get(br, BROPT_MULTICAST_ENABLED));
}

TEST_F(BrMcast, querier_election_and_router_ports)
{
    EXPECT_FALSE(br_mcast_querier_exists(br, 0x0800));
    // A general IGMPv2 query with code 0: 10 s delay, its port a router port.
    ASSERT_EQ(snoop(1, ipv4(0x0a000005, 0xe0000001, 2, igmp_v2(0x11, 0, 0))), 0);
    EXPECT_TRUE(timer_pending(&br->mc.other_querier4.timer));
    // 25500 ticks are 255 s: 2 * 125 s between queries and half of the 10 s response time. The
    // port counts as a router port for the same span.
    EXPECT_EQ(br->mc.other_querier4.timer.expires, (u32)jiffies + 25500);
    // Until this time has passed, members may not have answered the new querier yet. That is why
    // the test advances the clock by 1000 ticks before it expects a querier to exist.
    EXPECT_EQ(br->mc.other_querier4.delay_time, (u32)jiffies + 1000);
    EXPECT_EQ(br->mc.querier4.port, ports[1]);
    ASSERT_FALSE(list_empty(&ports[1]->mc.router_node));
    EXPECT_EQ(ports[1]->mc.router_timer.expires, (u32)jiffies + 25500);
    // A higher address loses and refreshes nothing.
    seam_jiffies_advance(100);
    ASSERT_EQ(snoop(2, ipv4(0x0a000009, 0xe0000001, 2, igmp_v2(0x11, 0, 100))), 0);
    EXPECT_EQ(br->mc.querier4.port, ports[1]);
    EXPECT_TRUE(list_empty(&ports[2]->mc.router_node));
    // A lower one wins.
    ASSERT_EQ(snoop(2, ipv4(0x0a000001, 0xe0000001, 2, igmp_v2(0x11, 0, 100))), 0);
    EXPECT_EQ(br->mc.querier4.port, ports[2]);
    EXPECT_FALSE(list_empty(&ports[2]->mc.router_node));
    seam_jiffies_advance(1000);
    EXPECT_TRUE(br_mcast_querier_exists(br, 0x0800));
    EXPECT_FALSE(br_mcast_querier_exists(br, 0x86dd));
    EXPECT_TRUE(br_multicast_has_querier_anywhere(pdevs[0], 0x0800));
    EXPECT_FALSE(br_multicast_has_querier_anywhere(brdev, 0x0800)); // not a port
    // Adjacent: the querier sits behind port 2, so not from port 2 itself.
    EXPECT_TRUE(br_multicast_has_querier_adjacent(pdevs[0], 0x0800));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(pdevs[2], 0x0800));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(pdevs[0], 0x86dd));
    // Router ports are kept in descending port order.
    bridge_port *first = container_of(br->mc.router_ports.next, bridge_port, mc.router_node);
    bridge_port *second = container_of(br->mc.router_ports.next->next, bridge_port, mc.router_node);
    EXPECT_GT((unsigned long)first, (unsigned long)second);
    // The learned router port expires.
    fire(&ports[1]->mc.router_timer);
    EXPECT_TRUE(list_empty(&ports[1]->mc.router_node));
    // A group query lowers member timers to max delay x LMQC.
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1))), 0);
    ASSERT_EQ(snoop(2, ipv4(0x0a000001, G1, 2, igmp_v2(0x11, G1, 10))), 0);
    // Code 10 is one second: the timer drops to 1 s x LMQC.
    EXPECT_EQ(member_of(group4(G1), 0)->timer.expires, (u32)jiffies + 200);
    // An IGMPv3 query with sources changes nothing.
    std::vector<u8> q3 = {0x11, 100, 0, 0, 0, 0, 0, 0, 2, 125, 0, 1, 10, 0, 0, 1};
    ASSERT_EQ(snoop(1, ipv4(0x0a000000, 0xe0000001, 2, igmp(q3))), 0);
    EXPECT_EQ(br->mc.querier4.port, ports[2]);
}

TEST_F(BrMcast, router_kind_settings)
{
    // The bridge itself takes kinds up to 2; kind 3, the temporary one, exists for ports only.
    EXPECT_EQ(br_mcast_set_bridge_router(br, 3), -EINVAL);
    EXPECT_EQ(br_mcast_set_bridge_router(br, 2), 0);
    EXPECT_TRUE(br_mcast_is_router(br));
    EXPECT_EQ(br_mcast_set_port_router(ports[0], 5), -EINVAL);
    ASSERT_EQ(br_mcast_set_port_router(ports[0], 3), 0);
    EXPECT_FALSE(list_empty(&ports[0]->mc.router_node));
    seam_jiffies_advance(100);
    // Setting kind 3 once more is not a repeat without effect: it starts the 255 s anew from the
    // advanced clock.
    ASSERT_EQ(br_mcast_set_port_router(ports[0], 3), 0);
    EXPECT_EQ(ports[0]->mc.router_timer.expires, (u32)jiffies + 25500);
    fire(&ports[0]->mc.router_timer);
    EXPECT_TRUE(list_empty(&ports[0]->mc.router_node));
    // When the temporary kind runs out, the port goes back to kind 1, under which router ports are
    // learnt from queries.
    EXPECT_EQ(ports[0]->mc.router, 1);
    ASSERT_EQ(br_mcast_set_port_router(ports[2], 2), 0);
    // Kind 2 puts the port on the router list at once, and kind 0 takes it off again.
    EXPECT_FALSE(list_empty(&ports[2]->mc.router_node));
    ASSERT_EQ(br_mcast_set_port_router(ports[2], 0), 0);
    EXPECT_TRUE(list_empty(&ports[2]->mc.router_node));
}

TEST_F(BrMcast, group_delivery_goes_to_members_and_router_ports_once)
{
    ASSERT_EQ(snoop(0, ipv4(S1, G1, 2, igmp_v2(0x16, G1))), 0);
    ASSERT_EQ(br_mcast_set_port_router(ports[0], 2), 0); // member and router
    ASSERT_EQ(br_mcast_set_port_router(ports[1], 2), 0);
    br_mdb_group *mp = group4(G1);
    skbuff *skb = skb_of(ipv4(S2, G1, 17, std::vector<u8>(12, 0)), 0x0800, pdevs[2]->dev_addr, pdevs[2]->dev_addr);
    skb_push(skb, ETH_HLEN);
    skb_pull(skb, ETH_HLEN);
    // The receiving device is what keeps the frame from going back out of port 2.
    skb->dev = pdevs[2];
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
    BR_INPUT_SKB_CB(skb)->brdev = brdev;
    sent_ifindex.clear();
    local_bh_disable();
    rcu_read_lock();
    br_mdb_flood(mp, skb, false, false);
    rcu_read_unlock();
    local_bh_enable();
    // Port 0 is member and router port: one copy; port 2 sent it.
    ASSERT_EQ(sent_ifindex.size(), 2u);
    // Counted for each port, so the check does not depend on the order of sending.
    int seen[3] = {};
    for (int ifindex : sent_ifindex)
        for (int i = 0; i < 3; i++)
            seen[i] += ifindex == pdevs[i]->ifindex;
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(seen[2], 0);
}

// A group's walk over members on ports 0 and 1 of a frame from port 2.
// Port 1's member takes the rare kinds in turn: a blocked member and an
// include-mode one of a (*, G) group under source filtering get nothing,
// an include-mode one without filtering gets the copy, and a port sending
// unicast copies gets one addressed to its host. Then port 1 gets its
// copy only when the pushed frame fits it as the general forwardable test
// says: exactly at the limit, one byte over, and with its device down.
TEST_F(BrMcast, group_delivery_over_member_kinds_and_port_sizes)
{
    for (int i : {0, 1})
        ASSERT_EQ(snoop(i, ipv4(S1, G1, 2, igmp_v2(0x16, G1)), 0x0800, (u8)(i + 1)), 0);
    br_mdb_group *mp = group4(G1);
    br_mdb_member *m1 = member_of(mp, 1);
    ASSERT_NE(m1, nullptr);
    // A fresh frame is needed for each flood. Its destination address is that of port 2's device,
    // a known value against which a rewritten address stands out.
    auto frame = [&] {
        skbuff *skb = skb_of(ipv4(S2, G1, 17, std::vector<u8>(12, 0)), 0x0800, pdevs[2]->dev_addr,
                             pdevs[2]->dev_addr);
        skb->dev = pdevs[2];
        memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
        BR_INPUT_SKB_CB(skb)->brdev = brdev;
        return skb;
    };
    // Floods skb; the copies each port got, and port 1's frame.
    struct result {
        int seen[3] = {};
        std::vector<u8> to_port1;
    };
    auto flood = [&](skbuff *skb) {
        sent_ifindex.clear();
        sent_frames.clear();
        local_bh_disable();
        rcu_read_lock();
        br_mdb_flood(mp, skb, false, false);
        rcu_read_unlock();
        local_bh_enable();
        result r;
        for (size_t k = 0; k < sent_ifindex.size(); k++)
            for (int i = 0; i < 3; i++)
                if (sent_ifindex[k] == pdevs[i]->ifindex) {
                    r.seen[i]++;
                    if (i == 1)
                        r.to_port1 = sent_frames[k];
                }
        return r;
    };

    struct kind_case {
        const char *name;
        u8 flags, mode, igmp_version;
        bool to_unicast;
        int port1_copies;
    };
    const kind_case kinds[] = {
        {"plain", 0, BR_MCAST_EXCLUDE, 2, false, 1},
        {"blocked", MDB_PG_BLOCKED, BR_MCAST_EXCLUDE, 2, false, 0},
        {"include, no source filtering", 0, BR_MCAST_INCLUDE, 2, false, 1},
        {"include, source filtering", 0, BR_MCAST_INCLUDE, 3, false, 0},
        {"unicast copies", 0, BR_MCAST_EXCLUDE, 2, true, 1},
    };
    // The rows change the member, the port and the bridge directly. The old values are put back
    // right after each flood and before the checks, so a failed assertion leaves nothing altered
    // behind.
    const u8 saved_flags = m1->flags, saved_mode = m1->filter_mode, saved_version = br->mc.igmp_version;
    for (const kind_case &c : kinds) {
        SCOPED_TRACE(c.name);
        m1->flags = saved_flags | c.flags;
        m1->filter_mode = c.mode;
        br->mc.igmp_version = c.igmp_version;
        if (c.to_unicast)
            ports[1]->flags |= BR_MULTICAST_TO_UNICAST;
        const result r = flood(frame());
        ports[1]->flags &= ~BR_MULTICAST_TO_UNICAST;
        m1->flags = saved_flags;
        m1->filter_mode = saved_mode;
        br->mc.igmp_version = saved_version;
        EXPECT_EQ(r.seen[0], 1);
        EXPECT_EQ(r.seen[1], c.port1_copies);
        EXPECT_EQ(r.seen[2], 0);
        if (c.port1_copies) {
            ASSERT_GE(r.to_port1.size(), (size_t)ETH_HLEN);
            // A unicast copy carries the address of the host that reported, which the member
            // keeps. Every other copy keeps the destination the frame came with.
            EXPECT_EQ(memcmp(r.to_port1.data(), c.to_unicast ? m1->eth_addr : pdevs[2]->dev_addr, ETH_ALEN), 0);
        }
    }

    struct fit_case {
        const char *name;
        int over; // frame length less the port's limit
        bool down;
    };
    const fit_case fits_cases[] = {
        {"at the limit", 0, false},
        {"one byte over", 1, false},
        {"fits, device down", 0, true},
    };
    const unsigned int saved_mtu = pdevs[1]->mtu;
    for (const fit_case &c : fits_cases) {
        SCOPED_TRACE(c.name);
        skbuff *skb = frame();
        const unsigned int len = skb->len + ETH_HLEN;
        // The limit is the MTU plus the link header and room for a VLAN tag. This frame has 46
        // bytes: an MTU of 46 - 14 - 4 = 28 just lets it through, and 27 makes it one byte too
        // long.
        pdevs[1]->mtu = len - c.over - pdevs[1]->hard_header_len - VLAN_HLEN;
        if (c.down)
            pdevs[1]->flags &= ~IFF_UP;
        // What the general test says of the same frame on that port.
        skb_push(skb, ETH_HLEN);
        const bool fits = is_skb_forwardable(pdevs[1], skb);
        skb_pull(skb, ETH_HLEN);
        const result r = flood(skb);
        pdevs[1]->flags |= IFF_UP;
        pdevs[1]->mtu = saved_mtu;
        EXPECT_EQ(r.seen[0], 1);
        EXPECT_EQ(r.seen[1], fits ? 1 : 0);
        EXPECT_EQ(r.seen[2], 0);
        // Ties the general test to the table too. Without this, both sides could agree on a wrong
        // answer.
        EXPECT_EQ(fits, c.over == 0 && !c.down);
    }
}

// One database request (84 or 85) with an entry record and optionally a
// nested source.
struct mdb_request {
    sock ksk{}, usk{};
    skbuff *skb;
    netlink_ack_info ack{};
    mdb_request(int type, int br_ifindex)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        // Two sockets take part, the receiving one on the buffer and the sender's in the control
        // block, and both are tied to init_net.
        skb = alloc_skb(1024, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        nlmsghdr *h = nlmsg_put(skb, 55, 4, type, 8, NLM_F_REQUEST);
        u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
        memset(hdr, 0, 8);
        hdr[0] = 7;
        memcpy(hdr + 4, &br_ifindex, 4);
    }
    ~mdb_request() { kfree_skb(skb); }
    void entry(int ifindex, u16 proto, const u8 *group, unsigned int glen, u8 state = 0, u16 vid = 0)
    {
        // The record has 28 bytes: interface index at 0, state at 4, VLAN at 6, group at 8 and
        // protocol at 24, high byte first. An IPv4 group fills four of the sixteen address bytes
        // and the rest stay zero.
        u8 e[28] = {};
        memcpy(e, &ifindex, 4);
        e[4] = state;
        memcpy(e + 6, &vid, 2);
        memcpy(e + 8, group, glen);
        e[24] = (u8)(proto >> 8);
        e[25] = (u8)proto;
        EXPECT_EQ(nla_put(skb, 1, 28, e), 0);
    }
    void source(const u8 *addr, unsigned int len, bool nested = true)
    {
        netlink_attribute *n = nla_nest_start(skb, 2);
        // Writing the bare type back removes the nested flag that nla_nest_start has set, for the
        // case in which the flag is missing.
        if (!nested)
            n->type = 2;
        EXPECT_EQ(nla_put(skb, 1, (int)len, addr), 0);
        nla_nest_end(skb, n);
    }
    int run()
    {
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
        // The attributes were added after the header was written, so the length is only final now.
        h->nlmsg_len = skb->len;
        rtnl_lock();
        int err = br_mdb_request(skb, h, &ack);
        rtnl_unlock();
        return err;
    }
    // No message reads as an empty string, so rows that succeed can be compared like the others.
    std::string msg() const { return ack.msg ? ack.msg : ""; }
};

TEST_F(BrMcast, database_requests_over_a_table)
{
    const int bi = brdev->ifindex, p0 = pdevs[0]->ifindex;
    const u8 g1[4] = {239, 1, 1, 1}, local[4] = {224, 0, 0, 5}, unicast[4] = {10, 0, 0, 1};
    struct c {
        const char *name;
        int ifindex;
        u16 proto;
        const u8 *group;
        unsigned int glen;
        u8 state;
        u16 vid;
        int want;
        const char *msg;
    } cases[] = {
        {"local group", p0, 0x0800, local, 4, 0, 0, -EINVAL, "bridge: IPv4 entry group address is local multicast"},
        {"unicast group", p0, 0x0800, unicast, 4, 0, 0, -EINVAL, "bridge: IPv4 entry group address is not multicast"},
        {"all nodes", p0, 0x86dd, ALL_NODES.s6_addr, 16, 0, 0, -EINVAL,
         "bridge: IPv6 entry group address is link-local all nodes"},
        {"other protocol", p0, 0x0806, g1, 4, 0, 0, -EINVAL, "bridge: Unknown entry protocol"},
        {"state 2", p0, 0x0800, g1, 4, 2, 0, -EINVAL, "bridge: Unknown entry state"},
        {"vlan 4095", p0, 0x0800, g1, 4, 0, 4095, -EINVAL, "bridge: Invalid entry VLAN id"},
        {"zero ifindex", 0, 0x0800, g1, 4, 0, 0, -EINVAL, "bridge: Zero entry ifindex is not allowed"},
        {"no such port", 9999, 0x0800, g1, 4, 0, 0, -ENODEV, "bridge: Port net device doesn't exist"},
        {"host with flags", bi, 0x0800, g1, 4, 1, 0, -EINVAL, "bridge: Flags are not allowed for host groups"},
        {"permanent on port 0", p0, 0x0800, g1, 4, 1, 0, 0, ""},
        {"port 0 again", p0, 0x0800, g1, 4, 0, 0, -EEXIST, "bridge: Group is already joined by port"},
        {"host", bi, 0x0800, g1, 4, 0, 0, 0, ""},
        {"host again", bi, 0x0800, g1, 4, 0, 0, -EEXIST, "bridge: Group is already joined by host"},
        {"non-multicast IPv6 group", p0, 0x86dd, GLOBAL.s6_addr, 16, 0, 0, 0, ""},
    };
    // The rows build on one another: the second joins of port 0 and of the host fail only because
    // the rows before them succeeded.
    for (const c &cs : cases) {
        mdb_request r(84, bi);
        r.entry(cs.ifindex, cs.proto, cs.group, cs.glen, cs.state, cs.vid);
        EXPECT_EQ(r.run(), cs.want) << cs.name;
        EXPECT_EQ(r.msg(), cs.msg) << cs.name;
    }
    br_mdb_group *mp = group4(0xef010101);
    ASSERT_NE(mp, nullptr);
    EXPECT_TRUE(mp->host_joined);
    br_mdb_member *pg = member_of(mp, 0);
    ASSERT_NE(pg, nullptr);
    // State 1 in the request makes a permanent member, which has no running timer. The refused
    // second request with state 0 must not have changed that.
    EXPECT_EQ(pg->flags & MDB_PG_PERMANENT, MDB_PG_PERMANENT);
    EXPECT_EQ(pg->rt_protocol, BR_RTPROT_STATIC);
    EXPECT_FALSE(timer_pending(&pg->timer));

    // Request-level faults.
    {
        mdb_request r(84, 0);
        r.entry(p0, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_EQ(r.msg(), "bridge: Invalid bridge ifindex");
    }
    {
        mdb_request r(84, p0);
        r.entry(p0, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), -EOPNOTSUPP);
        EXPECT_EQ(r.msg(), "bridge: Device is not a bridge");
    }
    {
        mdb_request r(84, bi);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_EQ(r.msg(), "bridge: Missing MDBA_SET_ENTRY attribute");
    }
    const u8 s1[4] = {10, 0, 0, 1}, ms[4] = {224, 1, 1, 1};
    // Each source is wrong in one way: the nested flag is missing, the address is multicast, or
    // the length does not fit an IPv4 group.
    struct sc {
        const u8 *src;
        unsigned int len;
        bool nested;
        const char *msg;
    } srcs[] = {
        {s1, 4, false, "NLA_F_NESTED is missing"},
        {ms, 4, true, "bridge: IPv4 multicast source address is not allowed"},
        {GLOBAL.s6_addr, 16, true, "bridge: IPv4 invalid source address length"},
    };
    for (const sc &x : srcs) {
        mdb_request r(84, bi);
        r.entry(p0, 0x0800, g1, 4);
        r.source(x.src, x.len, x.nested);
        EXPECT_EQ(r.run(), -EINVAL) << x.msg;
        EXPECT_EQ(r.msg(), x.msg);
    }
    // An (S, G) entry, temporary: its timer runs GMI.
    {
        mdb_request r(84, bi);
        r.entry(pdevs[1]->ifindex, 0x0800, g1, 4);
        r.source(s1, 4);
        EXPECT_EQ(r.run(), 0) << r.msg();
        br_mdb_member *sg = member_of(group4(0xef010101, 0x0a000001), 1);
        ASSERT_NE(sg, nullptr);
        EXPECT_EQ(sg->filter_mode, BR_MCAST_INCLUDE);
        EXPECT_EQ(sg->timer.expires, (u32)jiffies + 26000);
    }

    // A learned membership can be deleted; the host's too.
    ASSERT_EQ(snoop(2, ipv4(S1, G2, 2, igmp_v2(0x16, G2)), 0x0800, 3), 0);
    const u8 g2[4] = {239, 2, 2, 2};
    {
        mdb_request r(85, bi);
        r.entry(pdevs[2]->ifindex, 0x0800, g2, 4);
        EXPECT_EQ(r.run(), 0);
        EXPECT_EQ(member_of(group4(G2), 2), nullptr);
    }
    {
        mdb_request r(85, bi);
        r.entry(bi, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), 0);
        EXPECT_FALSE(mp->host_joined);
    }
    {
        mdb_request r(85, bi);
        r.entry(pdevs[2]->ifindex, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), -EINVAL); // not a member
    }
    // Snooping off refuses adds.
    ASSERT_EQ(br_mcast_set_snooping(br, 0), 0);
    {
        mdb_request r(84, bi);
        r.entry(p0, 0x0800, g2, 4);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_EQ(r.msg(), "bridge: Bridge's multicast processing is disabled");
    }
    ASSERT_EQ(br_mcast_set_snooping(br, 1), 0);
    gc();
}

TEST_F(BrMcast, a_delete_over_every_vlan_succeeds_when_one_vlans_membership_went)
{
    const int bi = brdev->ifindex, p0 = pdevs[0]->ifindex;
    const u8 g1[4] = {239, 1, 1, 1};
    bool changed;
    rtnl_lock();
    ASSERT_EQ(br_vlan_filter_set(br, 1), 0);
    // With filtering on, the port is now in VLANs 1 and 10, but the permanent membership below is
    // made on VLAN 1 only.
    ASSERT_EQ(br_vlan_port_add(ports[0], 10, 0, &changed, nullptr), 0);
    rtnl_unlock();
    {
        mdb_request r(84, bi);
        r.entry(p0, 0x0800, g1, 4, 1, 1);
        ASSERT_EQ(r.run(), 0) << r.msg();
    }
    br_group_key k = key4(0xef010101);
    k.vid = 1;
    ASSERT_NE(member_of(br_mdb_lookup(br, &k), 0), nullptr);
    // VLAN 0 in the request: VLANs 1 and 10 are tried; VLAN 1's went.
    {
        mdb_request r(85, bi);
        r.entry(p0, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), 0);
    }
    EXPECT_EQ(member_of(br_mdb_lookup(br, &k), 0), nullptr);
    {
        mdb_request r(85, bi);
        r.entry(p0, 0x0800, g1, 4);
        EXPECT_EQ(r.run(), -EINVAL); // none is left to go
    }
    // The VLAN settings are undone before TearDown releases the ports.
    rtnl_lock();
    EXPECT_EQ(br_vlan_port_delete(ports[0], 10), 0);
    EXPECT_EQ(br_vlan_filter_set(br, 0), 0);
    rtnl_unlock();
    gc();
}

// The bytes of every dump message of the bridge, until the dump ends.
std::vector<std::vector<u8>> mdb_dump(int bridge_ifindex, bool strict, int filter, int *err, const char **msg,
                                      unsigned int room = 4096)
{
    std::vector<std::vector<u8>> out;
    sock ksk{}, usk{};
    ksk.sk_net = &init_net;
    usk.sk_net = &init_net;
    skbuff *req = alloc_skb(256, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &usk;
    nlmsghdr *h = nlmsg_put(req, 66, 8, RTM_GETMDB, 8, NLM_F_REQUEST | NLM_F_DUMP);
    u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
    memset(hdr, 0, 8);
    hdr[0] = 7;
    // The index in the request header asks for a single device; 0 asks for all of them.
    memcpy(hdr + 4, &filter, 4);
    nlmsg_end(req, h);
    netlink_ack_info ack{};
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = h;
    cb.extack = &ack;
    cb.strict_check = strict;
    *err = 0;
    // The same callback object goes into every round, since it keeps the place where the last one
    // stopped. The bound on rounds turns a dump that never ends into a failed count and not a
    // hang.
    for (int rounds = 0; rounds < 100; rounds++) {
        skbuff *o = alloc_skb(room, GFP_KERNEL);
        o->sk = &ksk;
        rcu_read_lock();
        const int ret = seam_rtnl_dumpit(7, RTM_GETMDB)(o, &cb);
        rcu_read_unlock();
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= o->len;) {
            const auto *m = reinterpret_cast<const nlmsghdr *>(o->data + off);
            int idx;
            memcpy(&idx, (const u8 *)nlmsg_data(m) + 4, 4);
            // The table of every bridge is dumped, so messages of others are passed over. Matching
            // ones are copied, because the buffer is freed after each round.
            if (idx == bridge_ifindex)
                out.emplace_back((const u8 *)m, (const u8 *)m + m->nlmsg_len);
            off += (unsigned int)nlmsg_align((int)m->nlmsg_len);
        }
        const unsigned int len = o->len;
        kfree_skb(o);
        // A round that returns nothing more, fails or writes nothing ends the dump; only a
        // negative result is reported as an error.
        if (ret <= 0 || !len) {
            *err = ret < 0 ? ret : 0;
            break;
        }
    }
    *msg = ack.msg;
    kfree_skb(req);
    return out;
}

TEST_F(BrMcast, database_dump)
{
    // The registration lasts for the whole process, so it is done once even if the test is
    // repeated.
    static bool registered;
    if (!registered) {
        registered = true;
        br_mdb_netlink_register();
    }
    int err;
    const char *msg;
    (void)mdb_dump(brdev->ifindex, true, pdevs[0]->ifindex, &err, &msg);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_STREQ(msg, "bridge: Filtering by device index is not supported for mdb dump request");

    // Forty groups are dealt out over the three ports with one member each, so 40 memberships are
    // expected. Room for 600 bytes is too little for them in one message.
    for (u32 g = 0; g < 40; g++)
        ASSERT_EQ(snoop((int)(g % 3), ipv4(S1, G1 + g, 2, igmp_v2(0x16, G1 + g)), 0x0800, 1), 0);
    ASSERT_EQ(br_mcast_set_port_router(ports[1], 2), 0);
    // Small messages: the dump resumes where it stopped and lists each
    // membership once.
    std::vector<std::vector<u8>> msgs = mdb_dump(brdev->ifindex, false, 0, &err, &msg, 600);
    EXPECT_EQ(err, 0);
    ASSERT_GT(msgs.size(), 1u);
    int infos = 0, routers = 0;
    for (const auto &m : msgs) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(m.data());
        EXPECT_EQ(h->nlmsg_type, RTM_GETMDB);
        EXPECT_TRUE(h->nlmsg_flags & NLM_F_MULTI);
        const netlink_attribute *a;
        int rem;
        // Three levels are walked: the table, the entries of a group, and one record for each
        // membership. The router attribute, type 2, holds its ports directly and is counted one
        // level higher.
        nla_for_each_attr(a, nlmsg_attrdata(h, 8), nlmsg_attrlen(h, 8), rem)
        {
            const netlink_attribute *e;
            int rem2;
            nla_for_each_attr(e, static_cast<const netlink_attribute *>(nla_data(a)), nla_len(a), rem2)
            {
                if (nla_type(a) == 2) {
                    routers++;
                    continue;
                }
                const netlink_attribute *i;
                int rem3;
                nla_for_each_attr(i, static_cast<const netlink_attribute *>(nla_data(e)), nla_len(e), rem3)
                {
                    infos++;
                    // Each record begins with the 28-byte entry, the same layout a request
                    // carries; more attributes may follow it.
                    EXPECT_GE(nla_len(i), 28);
                }
            }
        }
    }
    EXPECT_EQ(infos, 40);
    EXPECT_EQ(routers, 1);

    // Snooping off: the header and the router ports only.
    ASSERT_EQ(br_mcast_set_snooping(br, 0), 0);
    msgs = mdb_dump(brdev->ifindex, false, 0, &err, &msg);
    ASSERT_EQ(msgs.size(), 1u);
    const auto *h = reinterpret_cast<const nlmsghdr *>(msgs[0].data());
    const netlink_attribute *only = nlmsg_attrdata(h, 8);
    ASSERT_GT(nlmsg_attrlen(h, 8), 0);
    EXPECT_EQ(nla_type(only), 2);
    // The router attribute fills the whole space behind the header, so no group table, not even an
    // empty one, was written.
    EXPECT_EQ(nla_total_size(nla_len(only)), nlmsg_attrlen(h, 8));
    ASSERT_EQ(br_mcast_set_snooping(br, 1), 0);
}

TEST_F(BrMcast, link_attributes_set_snooping)
{
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    // Indexed by attribute type, as a parsed request would be; a null slot means the attribute was
    // not given.
    const netlink_attribute *data[BR_LINK_MAXTYPE + 1] = {};
    auto put = [&](int type, const void *v, int len) {
        // The attribute is written at the current tail, so its address is noted before nla_put
        // moves the tail on. The 512 bytes hold all of them, which keeps the stored pointers
        // valid.
        data[type] = reinterpret_cast<const netlink_attribute *>(skb->tail);
        ASSERT_EQ(nla_put(skb, type, len, v), 0);
    };
    const u8 off = 0, on = 1, v3 = 3, v2 = 2, bad = 5;
    const u32 hmax = 512, lmc = 3;
    const u64 lmi = 50;
    put(23, &off, 1);
    put(25, &on, 1);
    put(27, &hmax, 4);
    put(28, &lmc, 4);
    put(30, &lmi, 8);
    put(42, &on, 1);
    put(43, &v3, 1);
    put(44, &v2, 1);
    rtnl_lock();
    EXPECT_EQ(br_link_changelink(brdev, nullptr, data, nullptr), 0);
    rtnl_unlock();
    EXPECT_FALSE(br_opt_get(br, BROPT_MULTICAST_ENABLED));
    EXPECT_TRUE(br_opt_get(br, BROPT_MULTICAST_QUERIER));
    EXPECT_TRUE(br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED));
    EXPECT_EQ(br->mc.hash_max, 512u);
    EXPECT_EQ(br->mc.last_member_count, 3u);
    EXPECT_EQ(br->mc.last_member_interval, 50u);
    EXPECT_EQ(br->mc.igmp_version, 3);
    EXPECT_EQ(br->mc.mld_version, 2);
    // A bad version is refused; the bridge's router kind 3 too.
    memset(data, 0, sizeof(data));
    put(43, &bad, 1);
    rtnl_lock();
    EXPECT_EQ(br_link_changelink(brdev, nullptr, data, nullptr), -EINVAL);
    memset(data, 0, sizeof(data));
    put(22, &v3, 1);
    EXPECT_EQ(br_link_changelink(brdev, nullptr, data, nullptr), -EINVAL);
    rtnl_unlock();
    // The refused version 5 must leave the earlier setting in place.
    EXPECT_EQ(br->mc.igmp_version, 3);
    kfree_skb(skb);
}

TEST_F(BrMcast, own_queries_on_a_port)
{
    // IGMPv2: a 46-byte frame to 01:00:5e:00:00:01 from 0.0.0.0, code 100.
    ASSERT_EQ(br_mcast_set_querier(br, 1), 0);
    EXPECT_EQ(br->mc.other_querier4.delay_time, (u32)jiffies + 1000);
    // Switching the querier on arms the ports' own query timers; firing one sends a single query
    // on that port.
    ASSERT_TRUE(timer_pending(&ports[0]->mc.own_query4.timer));
    sent_frames.clear();
    fire(&ports[0]->mc.own_query4.timer);
    ASSERT_EQ(sent_frames.size(), 1u);
    std::vector<u8> f = sent_frames[0];
    // 14 bytes of Ethernet header, 24 of IP header with the router alert option and 8 of IGMP. The
    // IP header thus starts at 14, its source address at 26 and the IGMP message at 38.
    ASSERT_EQ(f.size(), 46u);
    const u8 mac[6] = {0x01, 0, 0x5e, 0, 0, 1};
    EXPECT_EQ(memcmp(f.data(), mac, 6), 0);
    EXPECT_EQ(f[14], 0x46);
    EXPECT_EQ(f[22], 1);                                         // TTL
    EXPECT_EQ(f[38], 0x11);
    EXPECT_EQ(f[39], 100);
    EXPECT_EQ(f[26] | f[27] | f[28] | f[29], 0);                  // from 0.0.0.0
    // Summing a block together with its own checksum folds to zero when the checksum is right.
    EXPECT_EQ(csum_fold(csum_partial(&f[14], 24, 0)), 0);        // IP header sum
    EXPECT_EQ(csum_fold(csum_partial(&f[38], 8, 0)), 0);         // IGMP sum
    // Startup queries come 31.25 s apart.
    EXPECT_EQ(ports[0]->mc.own_query4.timer.expires, (u32)jiffies + 3125);
    EXPECT_EQ(ports[0]->mc.counters->c[BR_MC_IGMP_V2Q + 1], 1u);

    // IGMPv3: 50 bytes, QQIC 125 and robustness 2.
    ASSERT_EQ(br_mcast_set_igmp_version(br, 3), 0);
    sent_frames.clear();
    fire(&ports[1]->mc.own_query4.timer);
    ASSERT_EQ(sent_frames.size(), 1u);
    f = sent_frames[0];
    // The version 3 message is four bytes longer. Robustness and query interval are its bytes 8
    // and 9, at 46 and 47 of the frame.
    ASSERT_EQ(f.size(), 50u);
    EXPECT_EQ(f[39], 100);
    EXPECT_EQ(f[46], 2);
    EXPECT_EQ(f[47], 125);
    EXPECT_EQ(csum_fold(csum_partial(&f[38], 12, 0)), 0);

    // A query interval above 127 s goes out in the exponent form.
    br->mc.query_interval = 200 * BR_HZ;
    sent_frames.clear();
    fire(&ports[2]->mc.own_query4.timer);
    ASSERT_EQ(sent_frames.size(), 1u);
    const u8 qqic = sent_frames[0][47];
    // Codes from 128 on hold an exponent and a mantissa, so not every interval can be expressed.
    // Code 0x89 stands for (9 + 16) << 3 = 200; the check allows for rounding down but not up.
    ASSERT_GE(qqic, 128);
    EXPECT_LE(igmpv3_time_code(qqic), 200u);
    EXPECT_GT(igmpv3_time_code(qqic), 180u);

    // Another querier active: no query, no re-arm.
    (void)mod_timer(&br->mc.other_querier4.timer, jiffies + 1000);
    sent_frames.clear();
    fire(&ports[0]->mc.own_query4.timer);
    EXPECT_TRUE(sent_frames.empty());
    // The timer is not armed again, so the port stays silent until something else starts its
    // queries.
    EXPECT_FALSE(timer_pending(&ports[0]->mc.own_query4.timer));
    (void)del_timer(&br->mc.other_querier4.timer);

    // MLD without a usable IPv6 source: nothing, and the bridge no longer
    // counts as having an IPv6 address.
    EXPECT_TRUE(br_opt_get(br, BROPT_HAS_IPV6_ADDR));
    sent_frames.clear();
    fire(&ports[0]->mc.own_query6.timer);
    EXPECT_TRUE(sent_frames.empty());
    EXPECT_FALSE(br_opt_get(br, BROPT_HAS_IPV6_ADDR));

    // A port MTU below the frame suppresses the query.
    ASSERT_EQ(br_mcast_set_igmp_version(br, 2), 0);
    // The query is a 32-byte IP packet, 24 of header and 8 of IGMP, and does not fit into 20. The
    // usual MTU is restored afterwards.
    brdev->mtu = 20;
    sent_frames.clear();
    fire(&ports[0]->mc.own_query4.timer);
    EXPECT_TRUE(sent_frames.empty());
    brdev->mtu = 1500;
}

// A key is the any-source form only when its whole source is zero: a set
// byte at any place counts, the key word aligned or only halfword aligned.
TEST(BrGroupKey, star_only_with_every_source_byte_zero)
{
    // Two spare bytes allow the key to be placed at offset 0 or 2, so its words are aligned to
    // four bytes in one round and only to two in the other.
    alignas(4) u8 area[2 + sizeof(br_group_key)];
    for (const unsigned int at : {0u, 2u}) {
        memset(area, 0, sizeof(area));
        auto *k = reinterpret_cast<br_group_key *>(area + at);
        // Everything outside the source is set to ones. A check that reads a byte too far on
        // either side would then see a set bit and deny the any-source form.
        memset(k->dst, 0xff, sizeof(k->dst));
        k->proto = 0xffff;
        k->vid = 0xffff;
        EXPECT_TRUE(br_group_key_is_star(k)) << "at " << at;
        for (unsigned int i = 0; i < sizeof(k->src); i++) {
            // The lowest and the highest bit of each byte are tried, one byte at a time, and the
            // byte is cleared again so that the next one stands alone.
            for (const u8 v : {(u8)0x01, (u8)0x80}) {
                k->src[i] = v;
                EXPECT_FALSE(br_group_key_is_star(k)) << "at " << at << " byte " << i;
                k->src[i] = 0;
            }
        }
    }
}

} // namespace
