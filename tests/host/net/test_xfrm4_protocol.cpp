// The IPv4 handler chains of ESP, AH and IP compression, and the receive
// of ESP in UDP on encapsulation sockets.
#include <gtest/gtest.h>
#include <vector>
#include <cstdlib>
#include "seam/host_names.h"
#include "seam/seam_ipv4_rx.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/dst.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

namespace {

// The handlers below append their own number here, so the vector shows which ones a chain called
// and in what order: 1 passes a packet on, 2 takes it, 3 and 4 are the two callbacks. SetUp clears
// it.
std::vector<int> calls;
// h_input_take copies what it sees into these variables, because the packet is freed before the
// test can look. A value of -1 means that the handler has not run since the last reset.
int esp_nexthdr = -1, esp_type = -1;
unsigned int esp_totlen, esp_len;
u8 esp_first[4];
// Returning -EINVAL declines the packet without freeing it, so the chain still owns it and can
// offer it to the next handler.
int h_pass(skbuff *) { calls.push_back(1); return -EINVAL; }
// Taking a packet means owning it: the handler frees it and returns 0, which ends the walk.
int h_take(skbuff *skb)
{
    calls.push_back(2);
    kfree_skb(skb);
    return 0;
}
int h_input_take(skbuff *skb, int nexthdr, __be32, int type)
{
    esp_nexthdr = nexthdr;
    esp_type = type;
    // Everything has to be read before kfree_skb, including the IPv4 length, which shows whether
    // the encapsulation bytes were subtracted.
    esp_totlen = be16_to_cpu(ip_hdr(skb)->tot_len);
    esp_len = skb->len;
    memcpy(esp_first, skb->data, 4);
    kfree_skb(skb);
    return 0;
}
int h_input_pass(skbuff *, int, __be32, int) { return -EINVAL; }
int h_err_no(skbuff *, u32) { return -ENOENT; }
int h_err_yes(skbuff *, u32) { return 0; }
// A positive result lets the walk go on to the next callback, while h_cb_stop hands the caller's
// error back as the result.
int h_cb_pos(skbuff *, int) { calls.push_back(3); return 1; }
int h_cb_stop(skbuff *, int err) { calls.push_back(4); return err; }

// The chain links the returned object by address, as the check of a.next shows, so a registered
// handler must stay in place until it is deregistered.
xfrm_proto_handler make(int prio, int (*rcv)(skbuff *), int (*in)(skbuff *, int, __be32, int),
                        int (*err)(skbuff *, u32), int (*cb)(skbuff *, int))
{
    xfrm_proto_handler h = {};
    h.handler = rcv;
    h.input_handler = in;
    h.err_handler = err;
    h.cb_handler = cb;
    h.priority = prio;
    return h;
}

// An IPv4 and UDP header, then the payload; the data at the UDP header
// as the UDP receive leaves it.
skbuff *udp_packet(const std::vector<u8> &payload)
{
    skbuff *skb = alloc_skb(128 + (unsigned)payload.size(), GFP_ATOMIC);
    skb_reserve(skb, 32);
    auto *iph = static_cast<iphdr *>(skb_put_zero(skb, 20));
    iph->version_ihl = 0x45;
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header; a 40-byte payload gives 68.
    iph->tot_len = cpu_to_be16((u16)(28 + payload.size()));
    iph->protocol = 17;
    iph->saddr = cpu_to_be32(0x0a000001);
    iph->daddr = cpu_to_be32(0x0a000002);
    skb_reset_network_header(skb);
    u8 *udp = static_cast<u8 *>(skb_put_zero(skb, 8));
    udp[1] = 0x94;
    udp[3] = 0x94; // port 4500 both ways, low bytes only for the test
    if (!payload.empty())
        skb_put_data(skb, payload.data(), (unsigned)payload.size());
    // Moves the data to the UDP header, while the network header still points at the IPv4 header
    // 20 bytes earlier.
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    // Already routed, borrowed: the chain needs no input lookup.
    static dst routed;
    // The low bit marks the route as borrowed, so freeing the packet drops no reference; the
    // static object outlives every packet.
    skb->dst_ref = reinterpret_cast<unsigned long>(&routed) | 1;
    return skb;
}

class Xfrm4Protocol : public ::testing::Test {
protected:
    udp_socket *us = nullptr;
    static void SetUpTestSuite() { net_host_start(); }
    void SetUp() override
    {
        calls.clear();
        esp_nexthdr = esp_type = -1;
        seam_ipv4_rx_reset();
        seam_icmp_swallow = true;
        // Zeroed memory stands in for a socket that was never opened; the tests set only
        // encap_type.
        us = static_cast<udp_socket *>(calloc(1, sizeof(udp_socket)));
    }
    void TearDown() override
    {
        seam_icmp_swallow = false;
        free(us);
    }
    sock *sk() { return reinterpret_cast<sock *>(us); }
};

TEST_F(Xfrm4Protocol, chains_keep_priority_order_and_own_the_protocol)
{
    xfrm_proto_handler a = make(10, h_pass, h_input_pass, h_err_no, h_cb_pos);
    // It shares only the priority with the first handler, and that alone makes the registration
    // fail with -EEXIST.
    xfrm_proto_handler dup = make(10, h_take, h_input_take, h_err_yes, h_cb_stop);
    xfrm_proto_handler b = make(5, h_take, h_input_take, h_err_yes, h_cb_stop);
    EXPECT_EQ(xfrm4_protocol_register(&a, 17), -EINVAL);
    ASSERT_EQ(inet_protos[50], nullptr);
    ASSERT_EQ(xfrm4_protocol_register(&a, 50), 0);
    ASSERT_NE(inet_protos[50], nullptr) << "the first handler adds the protocol";
    EXPECT_TRUE(inet_protos[50]->flags & NET_PROTO_NO_POLICY);
    EXPECT_EQ(xfrm4_protocol_register(&dup, 50), -EEXIST);
    ASSERT_EQ(xfrm4_protocol_register(&b, 50), 0);
    EXPECT_EQ(a.next, &b) << "a lower priority goes behind";

    skbuff *skb = alloc_skb(64, GFP_ATOMIC);
    skb_put_zero(skb, 20);
    EXPECT_EQ(inet_protos[50]->handler(skb), 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2})) << "-EINVAL passes the packet on";
    // The error walk has the same shape: the first handler answers -ENOENT, so the second is asked
    // and its 0 is the result.
    EXPECT_EQ(inet_protos[50]->err_handler(nullptr, 0), 0);
    calls.clear();
    EXPECT_EQ(xfrm4_rcv_cb(nullptr, 50, -7), -7);
    EXPECT_EQ(calls, (std::vector<int>{3, 4}));
    EXPECT_EQ(xfrm4_rcv_cb(nullptr, 17, -7), 0) << "no chain for other protocols";

    // Removal goes by the object and not by the priority: this handler was refused earlier, so it
    // is not found although its priority is in the chain.
    EXPECT_EQ(xfrm4_protocol_deregister(&dup, 50), -ENOENT);
    EXPECT_EQ(xfrm4_protocol_deregister(&b, 50), 0);
    EXPECT_NE(inet_protos[50], nullptr);
    EXPECT_EQ(xfrm4_protocol_deregister(&a, 50), 0);
    EXPECT_EQ(inet_protos[50], nullptr) << "the last handler removes the protocol";
}

TEST_F(Xfrm4Protocol, nobody_takes_the_packet_port_unreachable)
{
    xfrm_proto_handler a = make(1, h_pass, h_input_pass, h_err_no, h_cb_pos);
    ASSERT_EQ(xfrm4_protocol_register(&a, 51), 0);
    skbuff *skb = alloc_skb(64, GFP_ATOMIC);
    skb_put_zero(skb, 20);
    EXPECT_EQ(inet_protos[51]->handler(skb), 0);
    // The only handler declined, so the chain answers with ICMP type 3 code 3 and consumes the
    // packet itself, which is why the call still returns 0.
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, 3);
    EXPECT_EQ(seam_icmp_sent[0].code, 3);
    EXPECT_EQ(inet_protos[51]->err_handler(nullptr, 0), -ENOENT);
    EXPECT_EQ(xfrm4_protocol_deregister(&a, 51), 0);
}

TEST_F(Xfrm4Protocol, udp_encapsulation_sorts_payloads)
{
    xfrm_proto_handler e = make(1, h_take, h_input_take, h_err_yes, h_cb_stop);
    ASSERT_EQ(xfrm4_protocol_register(&e, 50), 0);
    skbuff *skb = udp_packet({1, 2, 3, 4, 5, 6, 7, 8, 9});
    us->encap_type = 0;
    // A result of 1 gives the packet back for ordinary UDP handling, so the test still owns it and
    // frees it. After 0 it must not be touched.
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), skb), 1) << "no encapsulation";
    kfree_skb(skb);

    us->encap_type = 2;
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), udp_packet({0xff})), 0) << "keep-alive consumed";
    std::vector<u8> ike(20, 0);
    ike[8] = 1;
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), skb = udp_packet(ike)), 1) << "first word 0: IKE stays UDP";
    kfree_skb(skb);
    std::vector<u8> esp(40, 0xaa);
    // The first word becomes 00 00 01 00, which is not zero and therefore counts as an SPI and not
    // as the IKE marker.
    esp[0] = esp[1] = esp[3] = 0;
    esp[2] = 1;
    skb = udp_packet(esp);
    // Read before the call, because the chain frees the packet. The length goes from 68 to 60 as
    // the 8-byte UDP header is taken out.
    const u16 before = be16_to_cpu(ip_hdr(skb)->tot_len);
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), skb), 0) << "ESP: taken by the chain";
    EXPECT_EQ(esp_nexthdr, 50);
    EXPECT_EQ(esp_type, 2);
    EXPECT_EQ(seam_route_input_lookups, 0);
    EXPECT_EQ(before, 68);
    EXPECT_EQ(esp_totlen, 60u) << "the UDP header is gone from the IPv4 length";
    EXPECT_EQ(esp_len, 40u);
    EXPECT_EQ(esp_first[2], 1) << "data at the SPI";

    us->encap_type = 1;
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), skb = udp_packet(std::vector<u8>(16, 0))), 1)
        << "16 bytes of zero marker: not ESP";
    kfree_skb(skb);
    // In this mode 8 zero bytes come before the SPI. The 48 payload bytes make a length of 76;
    // taking off 8 for UDP and 8 for the marker leaves 60, and 40 bytes from the SPI on.
    std::vector<u8> marked(48, 0);
    marked[11] = 1; // SPI after the 8-byte marker
    esp_type = -1;
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), udp_packet(marked)), 0);
    EXPECT_EQ(esp_type, 1);
    EXPECT_EQ(esp_totlen, 76u - 16u) << "UDP header and marker removed";
    EXPECT_EQ(esp_len, 40u);
    EXPECT_EQ(esp_first[3], 1);
    // Shorter than the IPv4 header plus what goes: dropped.
    std::vector<u8> tiny = {0, 0, 1, 0, 0, 0, 0, 1, 0xaa, 0xbb};
    us->encap_type = 2;
    esp_type = -1;
    EXPECT_EQ(xfrm4_udp_encap_rcv(sk(), udp_packet(tiny)), 0);
    EXPECT_EQ(esp_type, -1);
    EXPECT_EQ(xfrm4_protocol_deregister(&e, 50), 0);
}

} // namespace
