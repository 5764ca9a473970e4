// Shared set-up of the IPv4 output tests: routes of a private operation
// table on the path tests' Ethernet device, datagram builders, an output
// slot that records what it is handed, and header checks.
#pragma once
#include <vector>
#include "fib_fixture.h"
#include "path_test.h"
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>

extern int seam_dst_releases;
extern bool seam_dst_real_release;
void seam_rcu_quiescent();

struct ip_out_env : path_env {
    dst_family_ops rt_ops{};
    std::vector<ipv4_route *> routes;
    std::vector<u32 *> metric_blocks;
    static inline std::vector<skbuff *> out;
    static inline size_t fail_output_at; // 1-based; 0 never
    static inline int fail_output_err = -ENOBUFS;

    static int record_out(net_namespace *, sock *, skbuff *skb)
    {
        out.push_back(skb);
        return out.size() == fail_output_at ? fail_output_err : 0;
    }

    // The routing state, the counter set and the identifier key join every
    // namespace for one suite and leave again.
    static void SetUpTestSuite()
    {
        fib_host_register();
        EXPECT_EQ(register_pernet_subsys(&rt_genid_ops), 0);
        EXPECT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&ipv4_mib_ops);
        unregister_pernet_subsys(&rt_genid_ops);
        fib_host_unregister();
    }

    void SetUp() override
    {
        path_env::SetUp();
        if (ip_idents_slots() <= 1) {
            ASSERT_EQ(ip_idents_init(1ul << 27), 0);
        }
        rt_ops.family = 2;
        rt_ops.mtu = dst_blackhole_mtu;
        rt_ops.kmem_cachep = kmem_cache_create("ktest_ip_route", sizeof(ipv4_route), 0, 0, nullptr);
        seam_dst_real_release = true;
        out.clear();
        fail_output_at = 0;
        fail_output_err = -ENOBUFS;
    }

    void TearDown() override
    {
        for (skbuff *s : out)
            kfree_skb(s);
        out.clear();
        for (ipv4_route *rt : routes)
            dst_release(&rt->dst);
        routes.clear();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        for (u32 *m : metric_blocks)
            delete[] m;
        metric_blocks.clear();
        kmem_cache_destroy(rt_ops.kmem_cachep);
        seam_dst_real_release = false;
        path_env::TearDown();
    }

    // A route on dev whose MTU metric is mtu (0: the device's MTU).
    ipv4_route *make_route(net_device *dev, unsigned int mtu = 0, u16 type = RTN_UNICAST)
    {
        dst *d = dst_alloc(&rt_ops, dev, 1, 0, 0);
        EXPECT_NE(d, nullptr);
        ipv4_route *rt = dst_rtable(d);
        memset(reinterpret_cast<u8 *>(rt) + sizeof(dst), 0, sizeof(ipv4_route) - sizeof(dst));
        rt->rt_type = type;
        u32 *m = new u32[RTAX_MAX_METRICS]();
        m[RTAX_MTU_INDEX] = mtu;
        metric_blocks.push_back(m);
        dst_init_metrics(d, m, true);
        d->output = ip_output_packet;
        routes.push_back(rt);
        return rt;
    }

    static void attach(skbuff *skb, ipv4_route *rt)
    {
        dst_hold(&rt->dst);
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    }

    // A datagram of total bytes (header included) with the given fragment
    // word, its data the pattern, its header checksummed, routed by rt.
    static skbuff *datagram(unsigned int total, u16 frag_word, ipv4_route *rt, unsigned int headroom = 64)
    {
        skbuff *skb = linear(total, headroom);
        skb_reset_network_header(skb);
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tos = 0;
        iph->tot_len = cpu_to_be16((u16)total);
        iph->id = cpu_to_be16(0x1234);
        iph->frag_off = cpu_to_be16(frag_word);
        iph->ttl = 64;
        iph->protocol = IPPROTO_UDP;
        iph->saddr = cpu_to_be32(0xc0000201);
        iph->daddr = cpu_to_be32(0xc6336402);
        ip_send_check(iph);
        skb_set_transport_header(skb, sizeof(iphdr));
        memset(skb->control_block, 0, sizeof(skb->control_block));
        if (rt)
            attach(skb, rt);
        return skb;
    }

    static bool header_checksum_ok(const skbuff *skb)
    {
        const iphdr *iph = ip_hdr(skb);
        return csum_fold(csum_partial(iph, (int)(ip_hdr_ihl(iph) * 4), 0)) == 0;
    }

    static u64 stat(int field) { return ip_stats_read(&init_net, field); }
};
