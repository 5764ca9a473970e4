// IPv4 forwarding on a recording route: TTL with its ICMP answer, the
// incremental checksum, the DF and MTU rules, strict source routes, the
// packets never forwarded, headroom and private headers, priority, and
// router-alert receivers taking the packet.
#include "ip_out_test.h"
#include "seam/seam_ipv4_rx.h"
#include <net/protocol.h>
#include <net/icmp.h>
#include <net/sock.h>
#include <net/netfilter.h>
#include <net/lwtunnel.h>
#include <net/xfrm.h>
#include <cstring>

namespace {

// Fixture for the forwarding tests. Packets enter on in_dev and leave through rt on dev, whose
// output is replaced by a recorder, so out holds whatever the forward path handed on. The ICMP
// answers are swallowed and recorded in the seam_icmp_ variables. Tests compare those counts as
// absolute numbers, which relies on the reset in SetUp, while the IP counters are compared as
// differences from a value read first.
struct IpForward : ip_out_env {
    net_device *dev = nullptr, *in_dev = nullptr;
    ipv4_route *rt = nullptr;

    void SetUp() override
    {
        ip_out_env::SetUp();
        seam_ipv4_rx_reset();
        seam_icmp_swallow = true;
        in_dev = make_dev();
        in_dev->nd_net = &init_net;
        dev = make_dev();
        dev->nd_net = &init_net;
        dev->mtu = 1500;
        dev->hard_header_len = 14;
        // The route's MTU of 1400 is deliberately different from the device's 1500, so a result
        // shows which of the two was applied.
        rt = make_route(dev, 1400);
        rt->dst.output = record_out;
        // Set again for each test because the priority test leaves it at 0.
        ipv4_net(&init_net)->sysctl_ip_fwd_update_priority = 1;
    }
    void TearDown() override
    {
        seam_ipv4_rx_reset();
        ip_out_env::TearDown();
    }

    // A datagram arriving on in_dev for another host, routed by rt.
    skbuff *arriving(unsigned int total, u16 frag_word = 0, u8 ttl = 64, unsigned int headroom = 64)
    {
        // The caller hands the returned packet to ip_forward_packet, which consumes it. A test
        // that needs the data afterwards must hold a clone or look in out.
        skbuff *skb = datagram(total, frag_word, rt, headroom);
        ip_hdr(skb)->ttl = ttl;
        // The TTL is written after the datagram was built, so the header checksum has to be
        // computed again. A test that changes another header field later must do the same if it
        // needs a valid sum.
        ip_send_check(ip_hdr(skb));
        skb->dev = in_dev;
        skb->pkttype = PACKET_HOST;
        return skb;
    }
};

// The return value is 0 when the packet was handed on and 1 when it was dropped. TTL 2 is the
// smallest that passes: it leaves as 1. TTL 1 and 0 are both refused with an ICMP answer and a
// header error.
TEST_F(IpForward, ttl_above_one_is_forwarded_and_counted_one_and_below_is_answered)
{
    const u64 fwd = stat(IPSTATS_MIB_OUTFORWDATAGRAMS), octets = stat(IPSTATS_MIB_OUTOCTETS),
              hdr = stat(IPSTATS_MIB_INHDRERRORS);
    EXPECT_EQ(ip_forward_packet(arriving(100, 0, 2)), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ip_hdr(out[0])->ttl, 1);
    EXPECT_TRUE(header_checksum_ok(out[0]));
    EXPECT_TRUE(IPCB(out[0])->flags & IPSKB_FORWARDED);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTOCTETS) - octets, 100u);
    EXPECT_EQ(seam_icmp_count, 0);

    // TTL 0 is tried as well as 1 because a decrement done before the check would wrap it to 255
    // and let the packet through.
    for (u8 ttl : {1, 0}) {
        EXPECT_EQ(ip_forward_packet(arriving(100, 0, ttl)), 1) << (int)ttl;
    }
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, 2u);
    ASSERT_EQ(seam_icmp_count, 2);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_TIME_EXCEEDED);
    EXPECT_EQ(seam_icmp_sent[0].code, 0);
    EXPECT_EQ(seam_icmp_sent[0].ttl, 1) << "quoted as it arrived";
    // The two refused packets must not have been counted as forwarded, so the difference is still
    // the 1 from the first packet.
    EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1u);
}

TEST_F(IpForward, checksum_is_patched_incrementally)
{
    // Taking one from the TTL lowers its header word by 0x0100, so the complemented sum rises by
    // 0x0100: 0x1234 becomes 0x1334. The other two pairs are the ones'-complement edges: 0xFEFF
    // reaches 0xFFFF, which is stored as 0x0000, and 0xFF00 overflows to 0x10000, whose carry is
    // added back to give 0x0001.
    const struct {
        u16 before, after;
    } cases[] = {{0x1234, 0x1334}, {0xFEFF, 0x0000}, {0xFF00, 0x0001}};
    for (const auto &c : cases) {
        skbuff *skb = arriving(60);
        // The planted value does not match the header. A forward path that recomputed the sum from
        // scratch would lose it, so the expected result can only come from patching the old value.
        ip_hdr(skb)->check = cpu_to_be16(c.before);
        ASSERT_EQ(ip_forward_packet(skb), 0);
        EXPECT_EQ(be16_to_cpu(ip_hdr(out.back())->check), c.after) << std::hex << c.before;
        EXPECT_EQ(ip_hdr(out.back())->ttl, 63);
    }
}

TEST_F(IpForward, too_big_with_df_is_refused_with_the_hop_mtu)
{
    const u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    // 1500 bytes fit the device but not the route's 1400, and the ICMP answer must carry the
    // smaller value so that the sender can lower its packet size.
    EXPECT_EQ(ip_forward_packet(arriving(1500, IP_DF)), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(seam_icmp_sent[0].code, ICMP_FRAG_NEEDED);
    EXPECT_EQ(be32_to_cpu(seam_icmp_sent[0].info), 1400u);

    // Without DF output fragments it; at the MTU it fits.
    EXPECT_EQ(ip_forward_packet(arriving(1500)), 0);
    EXPECT_EQ(ip_forward_packet(arriving(1400, IP_DF)), 0);
    ASSERT_EQ(out.size(), 2u);
    // The recorder stands where output would fragment, so the packet is seen there whole, at 1500
    // bytes.
    EXPECT_EQ(out[0]->len, 1500u);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
}

TEST_F(IpForward, ignore_df_and_segment_sizes_decide_the_df_case)
{
    // Ignore-DF lets a too-big DF packet through, unless it was reassembled
    // from fragments larger than the hop takes.
    skbuff *skb = arriving(1500, IP_DF);
    skb->df_ignore = 1;
    EXPECT_EQ(ip_forward_packet(skb), 0);
    skb = arriving(1500, IP_DF);
    skb->df_ignore = 1;
    // 1450 is above the hop's 1400, so ignore-DF no longer helps and the packet is refused.
    IPCB(skb)->frag_max_size = 1450;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    skb = arriving(1500, IP_DF);
    // 1000 would fit the hop, but without ignore-DF the packet's own 1500 bytes are compared with
    // 1400.
    IPCB(skb)->frag_max_size = 1000;
    EXPECT_EQ(ip_forward_packet(skb), 1) << "no ignore-DF: the length decides";
    // A segmentation aggregate whose segments each fit goes on.
    skb = arriving(3000, IP_DF);
    // Each segment is 20 + 8 + 1000 = 1028 bytes, below 1400, so the aggregate's total of 3000
    // does not matter. With 1380 below, a segment is 1408 bytes and the whole aggregate is
    // refused.
    skb_sinfo(skb)->gso_size = 1000;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    EXPECT_EQ(ip_forward_packet(skb), 0);
    skb = arriving(3000, IP_DF);
    skb_sinfo(skb)->gso_size = 1380;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    EXPECT_EQ(ip_forward_packet(skb), 1) << "20 + 8 + 1380 bytes per segment";
    EXPECT_EQ(out.size(), 2u);
    // One answer for each refused packet: the reassembled one at 1450, the one without ignore-DF
    // and the aggregate with 1408-byte segments.
    EXPECT_EQ(seam_icmp_count, 3);
}

// Three separate reasons to drop: a packet for another host, a link-layer broadcast, and a packet
// that already belongs to a socket. Each starts from a packet that would otherwise be forwarded,
// and none may cause an ICMP answer.
TEST_F(IpForward, packets_never_forwarded_are_dropped_silently)
{
    skbuff *skb = arriving(100);
    skb->pkttype = PACKET_OTHERHOST;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    skb = arriving(100);
    skb->pkttype = PACKET_BROADCAST;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    static sock owner{};
    skb = arriving(100);
    skb->sk = &owner;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(seam_icmp_count, 0);
}

// The refusal needs both the strict option and a gateway route. The second half keeps the option
// and clears only the gateway flag on the same route, and the packet then passes.
TEST_F(IpForward, strict_source_route_through_a_gateway_fails)
{
    rt->rt_uses_gateway = 1;
    skbuff *skb = arriving(100);
    IPCB(skb)->opt.state |= IPOPT_STATE_IS_STRICTROUTE;
    EXPECT_EQ(ip_forward_packet(skb), 1);
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(seam_icmp_sent[0].code, 5);
    rt->rt_uses_gateway = 0;
    skb = arriving(100);
    IPCB(skb)->opt.state |= IPOPT_STATE_IS_STRICTROUTE;
    EXPECT_EQ(ip_forward_packet(skb), 0) << "the next hop is on the link";
}

TEST_F(IpForward, header_is_made_private_with_room_for_the_link_header)
{
    // Only 4 bytes of headroom cannot hold the 14-byte link header, so forwarding has to make room
    // before the packet goes to output.
    skbuff *skb = arriving(100, 0, 64, 4);
    // The clone shares the packet's data. Lowering the TTL in place would show through it, so the
    // forward path must take a private copy of the header before writing.
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(ip_forward_packet(skb), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GE(skb_headroom(out[0]), 32u) << "(14 rounded down to 16) + 16";
    EXPECT_EQ(ip_hdr(out[0])->ttl, 63);
    EXPECT_EQ(ip_hdr(clone)->ttl, 64) << "the clone's data is untouched";
    EXPECT_TRUE(header_checksum_ok(clone));
    kfree_skb(clone);
}

TEST_F(IpForward, priority_follows_the_tos_unless_turned_off)
{
    skbuff *skb = arriving(100);
    ip_hdr(skb)->tos = 0x10;
    // The starting priority differs from the 6 that TOS 0x10 maps to, so a kept priority can be
    // told from a derived one.
    skb->priority = 1;
    // A complete sum covers the bytes as they were received, so it cannot stay valid once the TTL
    // and checksum are rewritten.
    skb->ip_summed = ip_summed_complete;
    EXPECT_EQ(ip_forward_packet(skb), 0);
    EXPECT_EQ(out.back()->priority, 6u);
    EXPECT_EQ(out.back()->ip_summed, ip_summed_none) << "the header changed under the sum";
    ipv4_net(&init_net)->sysctl_ip_fwd_update_priority = 0;
    skb = arriving(100);
    ip_hdr(skb)->tos = 0x10;
    skb->priority = 1;
    EXPECT_EQ(ip_forward_packet(skb), 0);
    EXPECT_EQ(out.back()->priority, 1u);
}

TEST_F(IpForward, router_alert_socket_takes_the_packet_instead)
{
    static sock listener{};
    // The listener's number is the protocol it receives, and it has to match the protocol of the
    // test datagram.
    listener.skc_num = IPPROTO_UDP;
    ip_ra_chain link{};
    link.sk = &listener;
    // The chain head belongs to init_net, which outlives this test, while link is on the stack.
    // The old head is therefore kept and put back at the end.
    ip_ra_chain *saved = ipv4_net(&init_net)->ra_chain;
    ipv4_net(&init_net)->ra_chain = &link;
    seam_raw_rcv_record = true;
    skbuff *skb = arriving(100);
    IPCB(skb)->opt.router_alert = 20;
    // Delivery to the listener counts as success, so the result is 0 although nothing reaches out.
    EXPECT_EQ(ip_forward_packet(skb), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(seam_raw_rcv_count, 1);
    EXPECT_EQ(seam_raw_rcv_socks[0], &listener);
    // Without the option the same packet is forwarded.
    EXPECT_EQ(ip_forward_packet(arriving(100)), 0);
    EXPECT_EQ(out.size(), 1u);
    ipv4_net(&init_net)->ra_chain = saved;
}

// Accepts without touching the packet, so any difference between the two runs comes from the path
// taken and not from the hook.
unsigned int accept_hook(void *, skbuff *, const nf_hook_context *) { return NF_ACCEPT; }

// The common forward runs in line; an accepting forward hook sends every
// packet through the general steps instead. Each state must come out the
// same both ways: the result, the packet handed on (header, mark, priority,
// sum state, headroom), the IP counters and the ICMP answers.
// Encapsulation states the table's routes carry, never released.
lwtunnel_state redirecting_encap, plain_encap;

// No policy counted, every default accepting.
void xfrm_default_state()
{
    // This state belongs to init_net and is shared by all tests. The table test calls this before
    // every run, since some cases change it, and once more at the end.
    xfrm_ns_state *xn = xfrm_ns(&init_net);
    for (u32 &c : xn->policy_count)
        c = 0;
    for (u8 &d : xn->policy_default)
        d = XFRM_USERPOLICY_ACCEPT;
}

// Runs each table entry twice, first without a hook and then with the accepting one, and compares
// the two outcomes field by field. The totals at the end guard against a table whose entries agree
// only because nothing was forwarded or answered.
TEST_F(IpForward, common_case_in_line_answers_as_the_general_steps)
{
    // The IPsec checks run only once its state is set up.
    xfrm_subsys_init();
    ASSERT_TRUE(xfrm_started());
    for (lwtunnel_state *e : {&redirecting_encap, &plain_encap}) {
        *e = {};
        e->type = LWTUNNEL_ENCAP_IP;
        e->headroom = 100;
    }
    // The flag is the only difference between the two states. A 1301-byte DF packet is therefore
    // refused with this one, where the limit is 1300, and passes with the other, where it stays
    // 1400.
    redirecting_encap.flags = LWTUNNEL_STATE_XMIT_REDIRECT;
    // One packet and the change that makes it special. shape runs after the route has been reset
    // and the packet built. It is a plain function pointer, so the lambdas cannot capture and
    // reach state only through their arguments or globals.
    struct state_case {
        const char *what;
        unsigned int total;
        u16 frag;
        u8 ttl;
        unsigned int headroom;
        void (*shape)(skbuff *skb, ipv4_route *rt);
    };
    const state_case cases[] = {
        {"common", 100, 0, 64, 64, [](skbuff *, ipv4_route *) {}},
        {"ttl 2", 100, 0, 2, 64, [](skbuff *, ipv4_route *) {}},
        {"ttl 1", 100, 0, 1, 64, [](skbuff *, ipv4_route *) {}},
        {"too big with DF", 1500, IP_DF, 64, 64, [](skbuff *, ipv4_route *) {}},
        {"too big", 1500, 0, 64, 64, [](skbuff *, ipv4_route *) {}},
        {"at the MTU with DF", 1400, IP_DF, 64, 64, [](skbuff *, ipv4_route *) {}},
        {"short headroom", 100, 0, 64, 4, [](skbuff *, ipv4_route *) {}},
        {"tos and a complete sum", 100, 0, 64, 64,
         [](skbuff *skb, ipv4_route *) {
             ip_hdr(skb)->tos = 0x10;
             // The TOS is part of the header sum, so it is computed again to keep the packet
             // valid.
             ip_send_check(ip_hdr(skb));
             skb->ip_summed = ip_summed_complete;
         }},
        {"locked MTU", 100, IP_DF, 64, 64, [](skbuff *, ipv4_route *rt) { rt->rt_mtu_locked = 1; }},
        {"strict route via a gateway", 100, 0, 64, 64,
         [](skbuff *skb, ipv4_route *rt) {
             // Both changes are needed for the refusal; the strict option on a direct route has
             // its own entry below and is forwarded.
             rt->rt_uses_gateway = 1;
             IPCB(skb)->opt.state |= IPOPT_STATE_IS_STRICTROUTE;
         }},
        {"other host", 100, 0, 64, 64, [](skbuff *skb, ipv4_route *) { skb->pkttype = PACKET_OTHERHOST; }},
        // Option state with no option length: each byte of the record
        // sends the common case to the general steps, which forward it.
        {"router alert mark alone", 100, 0, 64, 64,
         [](skbuff *skb, ipv4_route *) { IPCB(skb)->opt.router_alert = 1; }},
        {"timestamp offset alone", 100, 0, 64, 64, [](skbuff *skb, ipv4_route *) { IPCB(skb)->opt.ts = 1; }},
        {"security mark alone", 100, 0, 64, 64, [](skbuff *skb, ipv4_route *) { IPCB(skb)->opt.cipso = 1; }},
        {"strict route off a direct route", 100, 0, 64, 64,
         [](skbuff *skb, ipv4_route *) { IPCB(skb)->opt.state |= IPOPT_STATE_IS_STRICTROUTE; }},
        {"headroom a word short of the link header's", 100, 0, 64, 12, [](skbuff *, ipv4_route *) {}},
        {"headroom just the link header's", 100, 0, 64, 16, [](skbuff *, ipv4_route *) {}},
        // No MTU metric: the device's MTU is the hop's.
        // IPsec state: policies counted (none found), defaults, the
        // route's and the packet's marks that skip the checks.
        {"a forward policy", 100, 0, 64, 64,
         [](skbuff *, ipv4_route *) { xfrm_ns(&init_net)->policy_count[XFRM_POLICY_FWD] = 1; }},
        {"an output policy", 100, 0, 64, 64,
         [](skbuff *, ipv4_route *) { xfrm_ns(&init_net)->policy_count[XFRM_POLICY_OUT] = 1; }},
        {"an output policy on a route without transforms", 100, 0, 64, 64,
         [](skbuff *, ipv4_route *rt) {
             xfrm_ns(&init_net)->policy_count[XFRM_POLICY_OUT] = 1;
             // Marks the route as exempt from transforms, so the counted output policy gives no
             // reason for a lookup here.
             rt->dst.flags |= DST_NOXFRM;
         }},
        {"forwarding blocked by default", 100, 0, 64, 64,
         [](skbuff *, ipv4_route *) { xfrm_ns(&init_net)->policy_default[XFRM_POLICY_FWD] = XFRM_USERPOLICY_BLOCK; }},
        {"forwarding blocked by default, packet marked no policy", 100, 0, 64, 64,
         [](skbuff *skb, ipv4_route *) {
             xfrm_ns(&init_net)->policy_default[XFRM_POLICY_FWD] = XFRM_USERPOLICY_BLOCK;
             // The mark on the packet overrides the blocking default, so this one is forwarded
             // while the entry above it is dropped.
             IPCB(skb)->flags |= IPSKB_NOPOLICY;
         }},
        {"output blocked by default", 100, 0, 64, 64,
         [](skbuff *, ipv4_route *) { xfrm_ns(&init_net)->policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_BLOCK; }},
        {"at the device MTU with DF", 1500, IP_DF, 64, 64,
         [](skbuff *, ipv4_route *rt) { dst_metrics_ptr(&rt->dst)[RTAX_MTU - 1] = 0; }},
        {"above the device MTU with DF", 1501, IP_DF, 64, 64,
         [](skbuff *, ipv4_route *rt) { dst_metrics_ptr(&rt->dst)[RTAX_MTU - 1] = 0; }},
        // An encapsulation that redirects transmit takes its headroom off
        // the hop's MTU (1400 - 100); one that does not leaves it.
        {"within the MTU less the encapsulation's headroom", 1300, IP_DF, 64, 64,
         [](skbuff *, ipv4_route *rt) { rt->dst.lwtstate = &redirecting_encap; }},
        {"above the MTU less the encapsulation's headroom with DF", 1301, IP_DF, 64, 64,
         [](skbuff *, ipv4_route *rt) { rt->dst.lwtstate = &redirecting_encap; }},
        {"above it with a non-redirecting encapsulation", 1301, IP_DF, 64, 64,
         [](skbuff *, ipv4_route *rt) { rt->dst.lwtstate = &plain_encap; }},
    };
    nf_hook_record hook = {accept_hook, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0};
    int forwarded = 0, refused = 0;
    for (const state_case &c : cases) {
        // What one run produced. Both elements start zeroed, so fields not filled in, such as the
        // header of a dropped packet, compare equal between the runs.
        struct outcome {
            int ret;
            size_t out;
            u8 header[20];
            u16 flags;
            u32 priority;
            int summed;
            bool room;
            u64 stats[IPSTATS_MIB_MAX];
            int icmp, icmp_type, icmp_code;
            u32 icmp_info;
        } got[2] = {};
        for (int general = 0; general < 2; general++) {
            if (general) {
                // Registered only for the second run. It must be off again before the next entry,
                // or that entry's first run would also take the general steps.
                ASSERT_EQ(nf_register_net_hook(&init_net, &hook), 0);
            }
            out.clear();
            seam_icmp_count = 0;
            // The route and the IPsec state are shared by all entries and changed by shape, so
            // everything shape can touch is put back before each run. An entry that changes
            // something new needs its reset here and after the loop.
            rt->rt_mtu_locked = 0;
            rt->rt_uses_gateway = 0;
            rt->dst.lwtstate = nullptr;
            rt->dst.flags &= (u16)~DST_NOXFRM;
            // The RTAX_ numbers start at 1 and the metrics array at 0, hence the minus one.
            dst_metrics_ptr(&rt->dst)[RTAX_MTU - 1] = 1400;
            xfrm_default_state();
            // A new packet for each run, because the first run consumed its own.
            skbuff *skb = arriving(c.total, c.frag, c.ttl, c.headroom);
            skb->priority = 1;
            c.shape(skb, rt);
            u64 before[IPSTATS_MIB_MAX];
            // All counters are captured, so a counter raised on only one of the two paths is
            // noticed even when no entry expects it.
            for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                before[f] = stat(f);
            rcu_read_lock();
            got[general].ret = ip_forward_packet(skb);
            rcu_read_unlock();
            for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                got[general].stats[f] = stat(f) - before[f];
            got[general].out = out.size();
            if (!out.empty()) {
                // Copied out now because the packet is freed below. 20 bytes is the whole header,
                // as these packets carry no options in it.
                memcpy(got[general].header, ip_hdr(out[0]), 20);
                got[general].flags = IPCB(out[0])->flags;
                got[general].priority = out[0]->priority;
                got[general].summed = out[0]->ip_summed;
                // Only whether at least 32 bytes remain is compared; the exact headroom may differ
                // between the two paths.
                got[general].room = skb_headroom(out[0]) >= 32;
            }
            got[general].icmp = seam_icmp_count;
            // Only the count is cleared between runs, so the first record may still be from an
            // earlier entry. It is read only when this run sent an answer.
            if (seam_icmp_count) {
                got[general].icmp_type = seam_icmp_sent[0].type;
                got[general].icmp_code = seam_icmp_sent[0].code;
                got[general].icmp_info = seam_icmp_sent[0].info;
            }
            // The packets handed to the recorder are released here, and the list is emptied after
            // that so that no freed pointer stays in it.
            for (skbuff *o : out)
                kfree_skb(o);
            out.clear();
            if (general) {
                nf_unregister_net_hook(&init_net, &hook);
                seam_rcu_quiescent();
            }
        }
        const outcome &a = got[0], &b = got[1];
        // The checks do not stop the test, so one failing entry, named in the message, does not
        // hide the others.
        EXPECT_EQ(a.ret, b.ret) << c.what;
        EXPECT_EQ(a.out, b.out) << c.what;
        EXPECT_EQ(memcmp(a.header, b.header, 20), 0) << c.what;
        EXPECT_EQ(a.flags, b.flags) << c.what;
        EXPECT_EQ(a.priority, b.priority) << c.what;
        EXPECT_EQ(a.summed, b.summed) << c.what;
        EXPECT_EQ(a.room, b.room) << c.what;
        for (int f = 0; f < IPSTATS_MIB_MAX; f++)
            EXPECT_EQ(a.stats[f], b.stats[f]) << c.what << ", counter " << f;
        EXPECT_EQ(a.icmp, b.icmp) << c.what;
        EXPECT_EQ(a.icmp_type, b.icmp_type) << c.what;
        EXPECT_EQ(a.icmp_code, b.icmp_code) << c.what;
        EXPECT_EQ(a.icmp_info, b.icmp_info) << c.what;
        // Counted from the first run only, since the second is already required to match.
        forwarded += a.out != 0;
        // Counts entries answered by ICMP, not all drops: a silently dropped packet adds to
        // neither total.
        refused += a.icmp != 0;
    }
    // The last entry leaves its encapsulation on the route, and init_net outlives the test, so the
    // defaults are put back once more.
    rt->rt_mtu_locked = 0;
    rt->rt_uses_gateway = 0;
    rt->dst.lwtstate = nullptr;
    rt->dst.flags &= (u16)~DST_NOXFRM;
    dst_metrics_ptr(&rt->dst)[RTAX_MTU - 1] = 1400;
    xfrm_default_state();
    // The table reaches forwarded packets and each kind of answer.
    EXPECT_EQ(forwarded, 20);
    // The five are TTL 1, the strict route via a gateway and the three DF packets above their
    // limit. With the 20 forwarded, that leaves 3 of the 28 entries dropped in silence: the one
    // for another host and the two blocked by default. A new entry has to adjust these totals.
    EXPECT_EQ(refused, 5);
}

} // namespace
