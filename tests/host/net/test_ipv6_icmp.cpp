// The rules of ICMPv6 errors: which offending packets may be answered, the
// two rate limits, the settings table and errors as socket error numbers.
#include "net/skb_test.h"
#include "net/ipv6_start.h"
#include "net/ip6_fib_start.h"
#include "net/ipv6_core_fake.h"
#include "seam/seam_icmp6_send.h"
#include <net/ip.h>
#include <net/if_inet6.h>
#include <net/icmpv6.h>
#include <net/icmp.h>
#include <net/netns_ipv6.h>
#include <morvu/net_utils.h>
#include <morvu/sysctl.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>

namespace {

// Checks the ICMPv6 error code one rule at a time, mostly from tables of cases. Icmpv6Rules builds
// offending packets and asks whether they may be answered; Icmpv6Limits sets the clock by hand to
// measure the rate limits. Icmpv6Deliver passes received errors to a registered protocol, whose
// handler fills seen. Icmpv6TunnelErrors catches outgoing errors in sent_errors through a hook.
// Both records are shared by the tests and are cleared before use. Address literals go through
// a6(), which reports a test failure when the text does not parse.
in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

TEST(Icmpv6ErrConvert, ByTypeAndCode)
{
    // The return value says whether the error is fatal to the socket, the number comes back
    // through the pointer. Codes 7 and 9 of type 1 have no mapping of their own and end as a fatal
    // EPROTO, while types that are not errors, such as 129, give EPROTO without being fatal.
    const struct {
        u8 type, code;
        int err, fatal;
    } cases[] = {
        {1, 0, ENETUNREACH, 0}, {1, 1, EACCES, 1},       {1, 2, EHOSTUNREACH, 0}, {1, 3, EHOSTUNREACH, 0},
        {1, 4, ECONNREFUSED, 1}, {1, 5, EACCES, 1},      {1, 6, EACCES, 1},       {1, 7, EPROTO, 1},
        {1, 9, EPROTO, 1},       {2, 0, EMSGSIZE, 0},    {3, 0, EHOSTUNREACH, 0}, {3, 1, EHOSTUNREACH, 0},
        {4, 1, EPROTO, 1},       {129, 0, EPROTO, 0},    {0, 0, EPROTO, 0},       {200, 3, EPROTO, 0},
    };
    for (const auto &c : cases) {
        // No case expects 0, so a conversion that left err unset would be noticed.
        int err = 0;
        EXPECT_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal) << (int)c.type << "/" << (int)c.code;
        EXPECT_EQ(err, c.err) << (int)c.type << "/" << (int)c.code;
    }
}

struct Icmpv6Rules : skb_env {
    // An offending packet: IPv6 header from src to dst naming first, then
    // the bytes given.
    static skbuff *offender(const char *src, const char *dst, u8 first, const std::vector<u8> &rest)
    {
        skbuff *skb = alloc_skb(64 + 40 + (unsigned int)rest.size(), GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        // Zeroed first, so payload_len stays 0. What the cases call cut short is cut short in the
        // buffer itself, not in the length field.
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        h->nexthdr = first;
        h->saddr = a6(src);
        h->daddr = a6(dst);
        if (!rest.empty())
            skb_put_data(skb, rest.data(), (unsigned int)rest.size());
        return skb;
    }
};

TEST_F(Icmpv6Rules, NoErrorAboutAnError)
{
    const std::vector<u8> echo = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1};
    const std::vector<u8> unreach = {ICMPV6_DEST_UNREACH, 4, 0, 0, 0, 0, 0, 0};
    // An ICMPv6 header whose type byte is missing counts as an error, to be on the careful side.
    // Behind a fragment header it differs: 0x0001 is a first fragment with nothing after it, and
    // 0x0040 is an offset of 64 bytes, where the byte equal to an error type is mere data. A chain
    // that cannot be followed does not forbid an answer.
    const struct {
        const char *name;
        u8 first;
        std::vector<u8> rest;
        bool ineligible;
    } cases[] = {
        {"echo request", NEXTHDR_ICMP, echo, false},
        {"an error", NEXTHDR_ICMP, unreach, true},
        {"error behind options", NEXTHDR_DEST,
         {NEXTHDR_ICMP, 0, 1, 4, 0, 0, 0, 0, ICMPV6_TIME_EXCEED, 0, 0, 0, 0, 0, 0, 0}, true},
        {"udp", NEXTHDR_UDP, std::vector<u8>(8, 0), false},
        {"ends in the type byte", NEXTHDR_ICMP, {}, true},
        {"first fragment cut short", NEXTHDR_FRAGMENT, {NEXTHDR_ICMP, 0, 0, 1, 0, 0, 0, 9}, false},
        {"later fragment of an error", NEXTHDR_FRAGMENT,
         {NEXTHDR_ICMP, 0, 0, 0x40, 0, 0, 0, 9, ICMPV6_DEST_UNREACH, 0, 0, 0}, false},
        {"broken chain", NEXTHDR_HOP, {NEXTHDR_ICMP}, false},
    };
    for (const auto &c : cases) {
        skbuff *skb = offender("2001:db8::1", "2001:db8::2", c.first, c.rest);
        EXPECT_EQ(icmpv6_is_ineligible(skb), c.ineligible) << c.name;
        kfree_skb(skb);
    }
    // Shorter than its IPv6 header.
    skbuff *skb = offender("2001:db8::1", "2001:db8::2", NEXTHDR_UDP, {});
    // One byte less than the 40 of the header.
    skb_trim(skb, 39);
    EXPECT_TRUE(icmpv6_is_ineligible(skb));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(Icmpv6Rules, MulticastOrOtherHostOnlyTwoErrors)
{
    // A hop-by-hop header whose option at offset 42 has the type byte given.
    auto with_option = [](u8 opt) { return std::vector<u8>{NEXTHDR_UDP, 0, opt, 4, 0, 0, 0, 0}; };
    // The top two bits of an option type say what to do when it is unknown: 10 asks for an error
    // even to multicast, 11 only for other destinations. So 0x80 and 0xbf pass, 0xc2 and 0x40 do
    // not, and code 0 does not pass with the same option. Offset 500 lies beyond the 48-byte
    // packet; with no option to read, the error is permitted.
    const struct {
        const char *name;
        const char *dst;
        u8 pkttype;
        u8 type, code;
        u8 opt;
        u32 info;
        bool permitted;
    } cases[] = {
        {"unicast, anything", "2001:db8::2", PACKET_HOST, ICMPV6_DEST_UNREACH, 4, 0, 0, true},
        {"multicast unreachable", "ff02::1", PACKET_MULTICAST, ICMPV6_DEST_UNREACH, 4, 0, 0, false},
        {"multicast time exceeded", "ff02::1", PACKET_MULTICAST, ICMPV6_TIME_EXCEED, 0, 0, 0, false},
        {"multicast too big", "ff02::1", PACKET_MULTICAST, ICMPV6_PKT_TOOBIG, 0, 0, 1280, true},
        {"multicast option 0x80", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 2, 0x80, 42, true},
        {"multicast option 0xbf", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 2, 0xbf, 42, true},
        {"multicast option 0xc2", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 2, 0xc2, 42, false},
        {"multicast option 0x40", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 2, 0x40, 42, false},
        {"multicast header field", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 0, 0x80, 42, false},
        {"multicast unreadable option", "ff02::1", PACKET_MULTICAST, ICMPV6_PARAMPROB, 2, 0xc2, 500, true},
        {"other host", "2001:db8::2", PACKET_OTHERHOST, ICMPV6_DEST_UNREACH, 3, 0, 0, false},
        {"other host too big", "2001:db8::2", PACKET_OTHERHOST, ICMPV6_PKT_TOOBIG, 0, 0, 1280, true},
        {"link broadcast", "2001:db8::2", PACKET_BROADCAST, ICMPV6_TIME_EXCEED, 0, 0, 0, false},
        {"link multicast, unicast address", "2001:db8::2", PACKET_MULTICAST, ICMPV6_DEST_UNREACH, 3, 0, 0, false},
    };
    for (const auto &c : cases) {
        skbuff *skb = offender("2001:db8::1", c.dst, NEXTHDR_HOP, with_option(c.opt));
        // Set apart from the address, since either can forbid an answer: the last case has a
        // unicast address but came as a link-layer multicast.
        skb->pkttype = c.pkttype;
        EXPECT_EQ(icmpv6_dest_permits(skb, c.type, c.code, c.info), c.permitted) << c.name;
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST(Icmpv6Source, NamesOneNode)
{
    // The unspecified address and multicast groups do not name a single node that an error could
    // go to.
    for (const char *bad : {"::", "ff02::1", "ff05::2"}) {
        const in6_addr a = a6(bad);
        EXPECT_FALSE(icmpv6_source_permits(&a)) << bad;
    }
    for (const char *good : {"2001:db8::1", "fe80::1", "::1", "::ffff:192.0.2.1"}) {
        const in6_addr a = a6(good);
        EXPECT_TRUE(icmpv6_source_permits(&a)) << good;
    }
}

// Time stands still unless a test adds to jiffies_64, so allowances can be counted exactly.
// Settings go back to their defaults before each test, which also undoes changes to the rate mask.
struct Icmpv6Limits : ::testing::Test {
    void SetUp() override
    {
        ipv6_net_host_start();
        st = ipv6_net(&init_net);
        ipv6_net_settings_defaults(st);
        jiffies_64 = 1000000;
    }
    ipv6_net_state *st = nullptr;
    // Messages allowed now in a row, up to 20.
    int burst(const char *dst, int plen, int type = ICMPV6_DEST_UNREACH, bool loopback = false)
    {
        const in6_addr a = a6(dst);
        int n = 0;
        // The cap makes 20 stand for unlimited. Counting uses up the allowance, so tests take a
        // new destination address where they need a fresh one, and the refused call that ends the
        // loop is part of the measurement.
        while (n < 20 && icmpv6_peer_allow(&init_net, type, &a, plen, loopback))
            n++;
        return n;
    }
};

TEST_F(Icmpv6Limits, DefaultMask)
{
    // A bit set in the mask means that the type is limited. Without being limited pass packet too
    // big, type 2, and the informational messages from 128 on.
    for (int t = 0; t < 256; t++)
        EXPECT_EQ(icmpv6_mask_allow(&init_net, t), t == 2 || t >= 128) << t;
    // The settings table shows it as ranges.
    sysctl_entry *table = ipv6_icmp_sysctl_table_make(&init_net);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table[4].name, "ratemask");
    char buf[64] = {};
    // One byte less than the zeroed buffer, so the text stays terminated whatever its length.
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    ASSERT_EQ(table[4].proc_handler(&table[4], 0, buf, &len, &pos), 0);
    EXPECT_STREQ(buf, "0-1,3-127\n");
    // The handler updates both len and pos, so a second read has to start from fresh values;
    // otherwise it would go on where the first one ended.
    len = sizeof(buf) - 1;
    pos = 0;
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(table[0].proc_handler(&table[0], 0, buf, &len, &pos), 0);
    EXPECT_STREQ(buf, "1000\n") << "100 jiffies shown in milliseconds";
    // The table is made for one namespace, so its entries must point into that namespace's state.
    EXPECT_EQ(table[1].data, &st->icmpv6_echo_ignore_all);
    EXPECT_EQ(table[5].name, nullptr);
    // The table was allocated for this caller, who has to free it.
    kfree(table);
}

TEST_F(Icmpv6Limits, PerDestinationByPrefix)
{
    // The interval is halved for each full 32 bits by which the prefix is shorter than 128: 127 is
    // short by 1 and keeps 100, 96 gives 50, 64 gives 25, and 0 gives 100 >> 4 = 6.
    EXPECT_EQ(icmpv6_rate_interval(&init_net, 128), 100);
    EXPECT_EQ(icmpv6_rate_interval(&init_net, 127), 100);
    EXPECT_EQ(icmpv6_rate_interval(&init_net, 96), 50);
    EXPECT_EQ(icmpv6_rate_interval(&init_net, 64), 25);
    EXPECT_EQ(icmpv6_rate_interval(&init_net, 0), 6);

    // A fresh peer has six intervals' worth, then one per interval.
    EXPECT_EQ(burst("2001:db8:1::1", 128), 6);
    // One jiffy short of the interval. The refused attempt must not use up the time gathered so
    // far, or the single jiffy added next would not be enough.
    jiffies_64 += 99;
    EXPECT_EQ(burst("2001:db8:1::1", 128), 0);
    jiffies_64 += 1;
    EXPECT_EQ(burst("2001:db8:1::1", 128), 1);

    // Another destination, so its allowance is full again whatever the first one has used.
    EXPECT_EQ(burst("2001:db8:2::1", 64), 6);
    jiffies_64 += 25;
    EXPECT_EQ(burst("2001:db8:2::1", 64), 1) << "a quarter of the interval under a /64";

    // Outside the mask and through the loopback device: never limited.
    EXPECT_EQ(burst("2001:db8:3::1", 128, ICMPV6_PKT_TOOBIG), 20);
    EXPECT_EQ(burst("2001:db8:3::1", 128, ICMPV6_ECHO_REPLY), 20);
    EXPECT_EQ(burst("2001:db8:3::2", 128, ICMPV6_DEST_UNREACH, true), 20);
}

TEST_F(Icmpv6Limits, SystemWideBucket)
{
    // Types outside the mask and the loopback device skip the bucket.
    const int saved = sysctl_icmp_msgs_per_sec;
    // With no credit, no refill rate and the stamp at the current time, the bucket cannot pass
    // anything. Whatever is allowed below has therefore gone around it.
    sysctl_icmp_msgs_per_sec = 0;
    icmp_global.credit = 0;
    icmp_global.stamp = (u32)jiffies_64;
    EXPECT_TRUE(icmpv6_global_allow(&init_net, ICMPV6_PKT_TOOBIG, false));
    EXPECT_TRUE(icmpv6_global_allow(&init_net, ICMPV6_DEST_UNREACH, true));
    EXPECT_FALSE(icmpv6_global_allow(&init_net, ICMPV6_DEST_UNREACH, false)) << "an empty bucket refuses";
    __clear_bit(ICMPV6_DEST_UNREACH, st->icmpv6_ratemask);
    EXPECT_TRUE(icmpv6_global_allow(&init_net, ICMPV6_DEST_UNREACH, false)) << "taken out of the mask";
    // A system-wide setting that SetUp() does not reset, so the test has to put it back itself.
    sysctl_icmp_msgs_per_sec = saved;
}

// Holds the last call of the error handler and the number of calls. Tests clear it before each
// delivery whose fields they check.
struct seen_error {
    int calls;
    u8 type, code;
    int offset;
    __be32 info;
} seen;
int record_error(skbuff *, void *, u8 type, u8 code, int offset, __be32 info)
{
    seen.calls++;
    seen.type = type;
    seen.code = code;
    seen.offset = offset;
    seen.info = info;
    return 0;
}
// Registered under number 253. It has no receive handler, because these tests deliver nothing but
// errors to it.
const inet6_protocol quoted_protocol = {
    .handler = nullptr,
    .err_handler = record_error,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct Icmpv6Deliver : Icmpv6Rules {
    static net_device *dev()
    {
        static net_device d; // the record is large: not on the stack
        return &d;
    }
    void SetUp() override
    {
        ipv6_net_host_start();
        Icmpv6Rules::SetUp();
        dev()->nd_net = &init_net;
        seen = {};
        // Taken out again in TearDown(), so that the next test finds the number free.
        ASSERT_EQ(inet6_add_protocol(&quoted_protocol, 253), 0);
    }
    void TearDown() override { ASSERT_EQ(inet6_del_protocol(&quoted_protocol, 253), 0); }
};

TEST_F(Icmpv6Deliver, ToTheQuotedProtocol)
{
    atomic_t *errors = &ipv6_net(&init_net)->icmp_stats[ICMP6_MIB_INERRORS];
    // The counter belongs to the namespace and is not reset here, so the checks go by its growth.
    const int before = atomic_read(errors);
    // The offset is where the upper layer starts: 40 directly after the IPv6 header, 48 behind 8
    // bytes of options. At least 8 bytes of the upper layer must be quoted, so 7 count as an input
    // error. A protocol without a handler is neither called nor counted as an error.
    const struct {
        const char *name;
        u8 first;
        std::vector<u8> rest;
        int calls, offset, errors;
    } cases[] = {
        {"direct", 253, std::vector<u8>(8, 0), 1, 40, 0},
        {"behind options", NEXTHDR_DEST, {253, 0, 1, 4, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 48, 0},
        {"upper layer cut short", 253, std::vector<u8>(7, 0), 0, 0, 1},
        {"options cut short", NEXTHDR_DEST, {253}, 0, 0, 1},
        {"no handler", 252, std::vector<u8>(8, 0), 0, 0, 0},
    };
    int counted = 0;
    for (const auto &c : cases) {
        seen = {};
        skbuff *skb = offender("2001:db8::2", "2001:db8::1", c.first, c.rest);
        skb->dev = dev();
        icmpv6_deliver_error(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, cpu_to_be32(7));
        // A running total, because the counter keeps growing from case to case.
        counted += c.errors;
        EXPECT_EQ(seen.calls, c.calls) << c.name;
        if (c.calls) {
            EXPECT_EQ(seen.offset, c.offset) << c.name;
            EXPECT_EQ(seen.type, ICMPV6_DEST_UNREACH) << c.name;
            EXPECT_EQ(seen.code, ICMPV6_PORT_UNREACH) << c.name;
            EXPECT_EQ(be32_to_cpu(seen.info), 7u) << c.name;
        }
        EXPECT_EQ(atomic_read(errors), before + counted) << c.name;
        kfree_skb(skb);
    }
    // Not even the quoted IPv6 header.
    skbuff *skb = offender("2001:db8::2", "2001:db8::1", 253, {});
    skb->dev = dev();
    skb_trim(skb, 20);
    icmpv6_deliver_error(skb, ICMPV6_PKT_TOOBIG, 0, cpu_to_be32(1280));
    // Seen was not cleared for this packet: the check relies on the last case of the table
    // delivering nothing.
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(atomic_read(errors), before + counted + 1);
    kfree_skb(skb);
    expect_no_leaks();
}

// ---------------------------------------------------------------------------
// The senders for tunnel and transmit paths.

struct sent_error {
    u8 type, code;
    u32 info;
    bool forced;
    in6_addr saddr;
    int iif;
    std::vector<u8> quoted; // from the network header
    const net_device *dev;
};
std::vector<sent_error> sent_errors;

// An overload for the sending side, beside the protocol handler of the same name. Forced tells
// whether the caller named a source address, and an iif of -1 means that it passed no control
// block, which is different from a block with interface 0.
void record_error(const skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *saddr, const ip6_skb_parm *parm)
{
    sent_error e{type, code, info, saddr != nullptr, saddr ? *saddr : in6_addr{}, parm ? parm->iif : -1,
                 std::vector<u8>(skb_network_header(skb), skb->tail), skb->dev};
    sent_errors.push_back(e);
}

class Icmpv6TunnelErrors : public Ip6FibTest {
protected:
    void SetUp() override
    {
        // The base class comes first, because it provides the net that the device is attached to
        // below.
        Ip6FibTest::SetUp();
        ipv6_net_host_start();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        dev.ifindex = 4;
        dev.nd_net = net;
        // The device is a plain member and is not allocated by the device core, so its reference
        // count needs storage of its own.
        dev.pcpu_refcnt = &dev_refs;
        dev.flags = IFF_UP;
        ipv6_fake_conf(&dev);
        sent_errors.clear();
        // Installed after the list is cleared and removed first in TearDown(), so only errors from
        // the test body are recorded.
        seam_icmp6_send_full_hook = record_error;
    }
    void TearDown() override
    {
        seam_icmp6_send_full_hook = nullptr;
        ipv6_fake_reset();
        Ip6FibTest::TearDown();
    }
    // An IPv4 ICMP error from 192.0.2.9 quoting a tunnel packet: the outer
    // IPv4 header of the error (the network header), then data at the
    // quoted IPv4 header, outer bytes of it before the inner IPv6 header,
    // which has inner bytes behind it (counting from 0).
    skbuff *error_packet(unsigned int outer, unsigned int inner)
    {
        skbuff *skb = alloc_skb(64 + 20 + outer + 40 + inner, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *ip4 = static_cast<u8 *>(skb_put_zero(skb, 20));
        ip4[0] = 0x45;
        ip4[9] = 1;
        const u8 src[4] = {192, 0, 2, 9};
        memcpy(ip4 + 12, src, 4);
        // Data moves to the quoted IPv4 header while the network header stays at the outer one,
        // where the sender finds the IPv4 address of the reporting node.
        __skb_pull(skb, 20);
        u8 *q = static_cast<u8 *>(skb_put_zero(skb, outer));
        if (outer)
            q[0] = 0x45;
        u8 *h6 = static_cast<u8 *>(skb_put_zero(skb, 40));
        h6[0] = 0x60;
        h6[6] = NEXTHDR_UDP;
        h6[7] = 64;
        EXPECT_EQ(in6_pton("2001:db8:5::2", -1, h6 + 8, -1, nullptr), 1);
        EXPECT_EQ(in6_pton("2001:db8:6::2", -1, h6 + 24, -1, nullptr), 1);
        u8 *rest = static_cast<u8 *>(skb_put(skb, inner));
        // Counts from 1 and stays below 256 for the lengths used here, so no byte is 0 and the
        // zero padding can be told from quoted data.
        for (unsigned int i = 0; i < inner; i++)
            rest[i] = (u8)(i + 1);
        skb->dev = &dev;
        return skb;
    }
    net_device dev{};
    int dev_refs = 0;
};

TEST_F(Icmpv6TunnelErrors, extension_data_types_and_the_mapped_source)
{
    const in6_addr mapped = a6("::ffff:192.0.2.9");
    // An extension is kept if data_len is at least 128, a multiple of 8, inside the packet and
    // past the inner header. Its info then carries the length in 8-byte units in the top byte: 136
    // / 8 = 17. Otherwise info is 0: 120 is too short, 132 is not a multiple of 8, and 136 is more
    // than the 100 bytes of the fifth case. Type 11 becomes time exceeded, while 3 and 12 become
    // address unreachable.
    const struct {
        const char *name;
        unsigned int outer, inner, data_len;
        int type;
        u8 want_type, want_code;
        u32 info;
    } cases[] = {
        {"short extension", 20, 200, 120, 3, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0},
        {"extension of 136", 20, 200, 136, 3, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 17u << 24},
        {"time exceeded", 20, 200, 0, 11, ICMPV6_TIME_EXCEED, 0, 0},
        {"not whole units", 20, 200, 132, 12, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0},
        {"beyond the packet", 20, 40, 136, 3, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0},
        {"not past the inner header", 128, 100, 128, 3, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0},
    };
    for (const auto &c : cases) {
        sent_errors.clear();
        skbuff *skb = error_packet(c.outer, c.inner);
        // Covers the headroom as well as the data, so a sender that wrote its headers into the
        // original instead of a copy would be caught.
        const std::vector<u8> before(skb->head, skb->tail);
        EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, (int)c.outer, c.type, c.data_len), 0) << c.name;
        ASSERT_EQ(sent_errors.size(), 1u) << c.name;
        const sent_error &e = sent_errors[0];
        EXPECT_EQ(e.type, c.want_type) << c.name;
        EXPECT_EQ(e.code, c.want_code) << c.name;
        EXPECT_EQ(e.info, c.info) << c.name;
        EXPECT_TRUE(e.forced) << c.name;
        EXPECT_EQ(memcmp(&e.saddr, &mapped, 16), 0) << c.name;
        EXPECT_EQ(e.iif, 0) << c.name;
        const std::vector<u8> data(skb->data, skb->tail);
        if (c.info) {
            // The inner datagram, zero-padded to the quoted length, then
            // the extension where it was.
            ASSERT_EQ(e.quoted.size(), data.size()) << c.name;
            // With 20 outer bytes and a data_len of 136, 116 bytes of the inner datagram are kept
            // and 20 zeros fill the place of the removed header. The extension thus starts at 136
            // again, and the total remains 260.
            const unsigned int keep = c.data_len - c.outer;
            EXPECT_EQ(std::vector<u8>(e.quoted.begin(), e.quoted.begin() + keep),
                      std::vector<u8>(data.begin() + c.outer, data.begin() + c.data_len)) << c.name;
            EXPECT_EQ(std::vector<u8>(e.quoted.begin() + keep, e.quoted.begin() + c.data_len),
                      std::vector<u8>(c.outer, 0)) << c.name;
            EXPECT_EQ(std::vector<u8>(e.quoted.begin() + c.data_len, e.quoted.end()),
                      std::vector<u8>(data.begin() + c.data_len, data.end())) << c.name;
        } else {
            // Without an extension just the outer header is dropped: the first case quotes 240 of
            // its 260 bytes.
            EXPECT_EQ(e.quoted, std::vector<u8>(data.begin() + c.outer, data.end())) << c.name;
        }
        EXPECT_EQ(std::vector<u8>(skb->head, skb->tail), before) << c.name << ": the original changed";
        kfree_skb(skb);
    }
    // No room for the inner header and 8 bytes: nothing is built.
    sent_errors.clear();
    // One byte short of the 8 required behind the inner header.
    skbuff *skb = error_packet(20, 7);
    EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, 3, 0), 1);
    EXPECT_TRUE(sent_errors.empty());
    kfree_skb(skb);
    // A copy that cannot be had: nothing either.
    skb = error_packet(20, 200);
    // Set after the packet is built, so that the first allocation made by the sender fails. -1
    // turns this off again.
    seam_fail_allocations_after(0);
    EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, 3, 136), 1);
    seam_fail_allocations_after(-1);
    EXPECT_TRUE(sent_errors.empty());
    kfree_skb(skb);
}

TEST_F(Icmpv6TunnelErrors, transmit_path_sender_ignores_the_receiving_interface)
{
    skbuff *skb = alloc_skb(64 + 48, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *h = static_cast<u8 *>(skb_put_zero(skb, 48));
    h[0] = 0x60;
    h[5] = 8;
    h[6] = NEXTHDR_UDP;
    h[7] = 64;
    EXPECT_EQ(in6_pton("fe80::2", -1, h + 8, -1, nullptr), 1);
    EXPECT_EQ(in6_pton("2001:db8::1", -1, h + 24, -1, nullptr), 1);
    skb->dev = &dev;
    // Differs from the device's own index, 4, so that the origin of the recorded interface can be
    // told.
    IP6CB(skb)->iif = 9;
    // The direct call passes the packet's own control block and so reports interface 9. It is the
    // reference for the transmit path call after it, which must report 0 for the same packet.
    icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, nullptr, IP6CB(skb));
    icmpv6_ndo_send(skb, ICMPV6_PKT_TOOBIG, 0, 1280);
    ASSERT_EQ(sent_errors.size(), 2u);
    EXPECT_EQ(sent_errors[0].iif, 9);
    EXPECT_EQ(sent_errors[1].iif, 0);
    EXPECT_EQ(sent_errors[1].type, ICMPV6_PKT_TOOBIG);
    EXPECT_EQ(sent_errors[1].info, 1280u);
    // The transmit path sender leaves the choice of source address open.
    EXPECT_FALSE(sent_errors[1].forced);
    EXPECT_EQ(IP6CB(skb)->iif, 9) << "the packet's own block stays";
    kfree_skb(skb);
}

} // namespace
