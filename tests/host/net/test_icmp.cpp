// ICMP without the output path: the type and code tables, the namespace
// bucket, the per-destination limit, the room an error may quote and the
// RFC 4884 extension check.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "net_start.h"
#include "inetpeer_start.h"
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>

extern bool seam_key_random;

namespace {

u32 a4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

class Icmp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net_host_start();
        inet_peer_host_start();
        EXPECT_EQ(register_pernet_subsys(&inet_peer_net_ops), 0);
        EXPECT_EQ(register_pernet_subsys(&icmp_conf_net_ops), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&icmp_conf_net_ops);
        unregister_pernet_subsys(&inet_peer_net_ops);
        rcu_barrier();
    }
    void SetUp() override
    {
        jiffies_64 = 2000000;
        icmp_global.credit = 0;
        icmp_global.stamp = (u32)jiffies - 100;
        pdev = alloc_netdev_mqs(0, "icmp%d", NET_NAME_ENUM, ether_setup, 1, 1);
        ASSERT_NE(pdev, nullptr);
        pdev->nd_net = &init_net;
    }
    void TearDown() override { free_netdev(pdev); }
    net_device *pdev = nullptr;
};

TEST_F(Icmp, tables_mark_errors_and_convert_unreachable_codes)
{
    for (int t : {3, 4, 5, 11, 12, 1, 2, 6, 7, 9, 10})
        EXPECT_TRUE(icmp_is_err(t)) << t;
    for (int t : {0, 8, 13, 14, 15, 16, 17, 18, 19, 40})
        EXPECT_FALSE(icmp_is_err(t)) << t;
    EXPECT_EQ(icmp_err_convert[3].errnum, ECONNREFUSED);
    EXPECT_TRUE(icmp_err_convert[3].fatal);
    EXPECT_EQ(icmp_err_convert[4].errnum, EMSGSIZE);
    EXPECT_FALSE(icmp_err_convert[4].fatal);
    EXPECT_EQ(icmp_err_convert[7].errnum, EHOSTDOWN);
    EXPECT_EQ(icmp_err_convert[8].errnum, ENONET);
    EXPECT_EQ(icmp_err_convert[15].errnum, EHOSTUNREACH);
    EXPECT_TRUE(icmp_err_convert[15].fatal);
    EXPECT_TRUE(icmp_discard_rcv(nullptr));
}

TEST_F(Icmp, namespace_bucket_cuts_a_burst_near_fifty_and_refills_by_rate)
{
    // Draws from the seam's fixed pseudo-random sequence.
    seam_key_random = true;
    int allowed = 0;
    for (int i = 0; i < 200; i++)
        allowed += icmp_global_allow();
    // Each message costs 0, 1 or 2 credits: about fifty of the fifty burst.
    EXPECT_GE(allowed, 30);
    EXPECT_LE(allowed, 80);
    EXPECT_EQ(icmp_global.credit, 0u);
    // Less than two ticks later an empty bucket stays empty.
    jiffies_64 += 1;
    EXPECT_FALSE(icmp_global_allow());
    // Two ticks buy 1000 * 2 / 100 = 20 credits.
    jiffies_64 += 1;
    allowed = 0;
    for (int i = 0; i < 100; i++)
        allowed += icmp_global_allow();
    EXPECT_GE(allowed, 10);
    EXPECT_LE(allowed, 40);
    seam_key_random = false;
}

TEST_F(Icmp, per_destination_limit_spares_fragmentation_needed_loopback_and_unmasked_types)
{
    const u32 dst = a4(192, 0, 2, 77);
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += icmp_peer_allow(&init_net, pdev, dst, 3, 1);
    EXPECT_EQ(allowed, 6) << "a fresh peer allows six at cost 100";
    // Fragmentation needed bypasses the limit.
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, dst, 3, 4));
    // Echo replies are not in the mask.
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, dst, 0, 0));
    // Another destination has its own tokens.
    EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, a4(192, 0, 2, 78), 11, 0));
    // Errors to a loopback device are never limited.
    pdev->flags |= IFF_LOOPBACK;
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, dst, 3, 1));
    // Types above 18 are never limited.
    pdev->flags = 0;
    EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, dst, 40, 0));
    // A second later one more passes.
    jiffies_64 += 100;
    EXPECT_TRUE(icmp_peer_allow(&init_net, pdev, dst, 3, 1));
    EXPECT_FALSE(icmp_peer_allow(&init_net, pdev, dst, 3, 1));
    inetpeer_invalidate_tree(inet_peer_base_of(&init_net));
}

TEST_F(Icmp, quoting_room_follows_route_mtu_and_options)
{
    struct {
        unsigned int mtu, opt, quotable, room;
    } rows[] = {
        {68, 0, 1000, 40},   {1500, 0, 5000, 548}, {1500, 8, 5000, 540}, {576, 0, 5000, 548},
        {48, 0, 1000, 0},    {49, 0, 1000, 21},    {1500, 0, 30, 30},    {68, 20, 1000, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(icmp_quote_room(r.mtu, r.opt, r.quotable), r.room) << r.mtu << "/" << r.opt;
}

// An error as a socket sees it: data at the quoted payload, the ICMP
// header (8 bytes) and the quoted IP (20) and UDP (8) headers before it.
struct rfc4884_case {
    const char *what;
    int announced;
    u8 version;
    std::vector<u16> objects; // lengths
    int checksum;             // 0 none, 1 right, 2 wrong
    int want_len;
    bool want_invalid;
};

void check_case(const rfc4884_case &c)
{
    std::vector<u8> b(8 + 20 + 8 + 100, 0x11);
    const size_t ext = b.size();
    b.push_back((u8)(c.version << 4));
    b.push_back(0);
    b.push_back(0);
    b.push_back(0);
    for (u16 len : c.objects) {
        b.push_back((u8)(len >> 8));
        b.push_back((u8)len);
        b.push_back(1);
        b.push_back(1);
        for (int i = 4; i < (len < 4 ? 4 : (int)len) && i < 12; i++)
            b.push_back(0x22);
    }
    if (c.checksum) {
        u16 sum = csum_fold(csum_partial(b.data() + ext, (int)(b.size() - ext), 0));
        if (c.checksum == 2)
            sum ^= 0x0101;
        // The sum's value in network order, whatever the host's.
        b[ext + 2] = (u8)(sum >> 8);
        b[ext + 3] = (u8)sum;
    }
    skbuff *skb = alloc_skb((unsigned int)b.size() + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
    skb_reset_transport_header(skb);
    skb_pull(skb, 36);
    icmp_ext_record out{};
    ip_icmp_error_rfc4884(skb, &out, 8, c.announced);
    EXPECT_EQ(out.len, c.want_len) << c.what;
    EXPECT_EQ((out.flags & ICMP_EXT_RECORD_INVALID) != 0, c.want_invalid) << c.what;
    kfree_skb(skb);
}

TEST_F(Icmp, rfc4884_extension_is_found_at_the_announced_length_and_checked)
{
    const rfc4884_case cases[] = {
        {"announced 100 is ignored", 100, 2, {8}, 0, 0, false},
        {"valid without checksum", 128, 2, {8}, 0, 100, false},
        {"valid with checksum", 128, 2, {8, 4}, 1, 100, false},
        {"wrong checksum", 128, 2, {8}, 2, 100, true},
        {"version 1", 128, 1, {8}, 0, 100, true},
        {"object shorter than its header", 128, 2, {3}, 0, 100, true},
        {"object past the end", 128, 2, {40}, 0, 100, true},
        {"extension header past the end", 400, 2, {8}, 0, 0, false},
    };
    for (const auto &c : cases)
        check_case(c);
}

} // namespace
