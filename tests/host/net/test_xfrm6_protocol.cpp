// The IPv6 handler chains of ESP, AH and IP compression, and the receive
// of ESP in UDP on IPv6 encapsulation sockets.
#include <gtest/gtest.h>
#include <vector>
#include <cstdlib>
#include "seam/host_names.h"
#include "seam/seam_icmp6_send.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/dst.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

namespace {

// Drives the IPv6 handler chains and the ESP-in-UDP receive with stub handlers and hand-built
// packets. The stubs are plain function pointers without a context argument, so they report
// through the globals here, which the fixture clears before each test. A test links
// stack-allocated handlers, pushes packets through inet6_protos, xfrm6_rcv_encap or
// xfrm6_udp_encap_input, then compares the return value with what was recorded. The handlers must
// be unlinked before the test returns, because the chain keeps pointers to them.
std::vector<int> calls;
std::vector<std::pair<u8, u8>> icmp6;
int esp_nexthdr = -1, esp_type = -1, err_type = -1;
unsigned int esp_paylen, esp_len, esp_family, esp_daddroff;
u8 esp_first[4];
// Leaves the packet alone: -EINVAL means not taken, so the skb must stay valid for the next
// handler in the chain.
int h_pass(skbuff *) { calls.push_back(1); return -EINVAL; }
// Returning 0 means the packet was taken, and ownership goes with it, so the stub has to free the
// skb itself.
int h_take(skbuff *skb)
{
    calls.push_back(2);
    kfree_skb(skb);
    return 0;
}
// Copies everything the tests need before freeing, since the skb is gone once this returns 0. The
// payload length and the skb length are recorded separately because decapsulation has to correct
// both.
int h_input_take(skbuff *skb, int nexthdr, __be32, int type)
{
    esp_nexthdr = nexthdr;
    esp_type = type;
    esp_paylen = be16_to_cpu(ipv6_hdr(skb)->payload_len);
    esp_len = skb->len;
    esp_family = xfrm_spi_cb(skb)->family;
    esp_daddroff = xfrm_spi_cb(skb)->daddroff;
    memcpy(esp_first, skb->data, 4);
    kfree_skb(skb);
    return 0;
}
int h_input_pass(skbuff *, int, __be32, int) { return -EINVAL; }
int h_err_no(skbuff *, ip6_skb_parm *, u8, u8, int, __be32) { return -ENOENT; }
int h_err_yes(skbuff *, ip6_skb_parm *, u8 type, u8, int, __be32)
{
    err_type = type;
    return 0;
}
// A positive result lets the callback walk continue to the next handler; h_cb_stop ends it by
// handing back the error it was given.
int h_cb_pos(skbuff *, int) { calls.push_back(3); return 1; }
int h_cb_stop(skbuff *, int err) { calls.push_back(4); return err; }

xfrm_proto_handler make(int prio, int (*rcv)(skbuff *), int (*in)(skbuff *, int, __be32, int),
                        int (*err)(skbuff *, ip6_skb_parm *, u8, u8, int, __be32), int (*cb)(skbuff *, int))
{
    xfrm_proto_handler h = {};
    h.handler = rcv;
    h.input_handler = in;
    h.err6_handler = err;
    h.cb_handler = cb;
    h.priority = prio;
    return h;
}

// A bare IPv6 header (no device: an ICMPv6 error about it is requested,
// not sent).
skbuff *ip6_packet(unsigned extra)
{
    // Room for the 32 bytes of headroom and the 40-byte header, with 56 bytes to spare beyond
    // extra.
    skbuff *skb = alloc_skb(128 + extra, GFP_ATOMIC);
    skb_reserve(skb, 32);
    auto *ip6 = static_cast<ipv6hdr *>(skb_put_zero(skb, 40 + extra));
    // The version, 6, sits in the high four bits of the first byte.
    ip6->version_tclass = 0x60;
    ip6->payload_len = cpu_to_be16((u16)extra);
    skb_reset_network_header(skb);
    return skb;
}

// An IPv6 and UDP header, then the payload; the data at the UDP header
// as the UDP receive leaves it, already routed.
skbuff *udp_packet(const std::vector<u8> &payload)
{
    skbuff *skb = ip6_packet(8 + (unsigned)payload.size());
    ipv6hdr *ip6 = ipv6_hdr(skb);
    ip6->nexthdr = 17;
    ip6->saddr.s6_addr[0] = 0x20;
    ip6->daddr.s6_addr[0] = 0x20;
    ip6->daddr.s6_addr[15] = 2;
    // Taken before the pull below, while data still points at the IPv6 header, so the UDP header
    // is 40 bytes on.
    u8 *udp = skb->data + 40;
    udp[0] = udp[2] = 0x11;
    udp[1] = udp[3] = 0x94; // 4500 both ways
    if (!payload.empty())
        memcpy(udp + 8, payload.data(), payload.size());
    skb->protocol = cpu_to_be16(0x86DD);
    // Only data and len move; the network header offset stays, so ipv6_hdr() still finds the IPv6
    // header. With a 40-byte payload, len becomes 48.
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    // Static, because the packet keeps this pointer after the function has returned. The low bit
    // set in the next line is a tag and not part of the address.
    static dst routed;
    skb->dst_ref = reinterpret_cast<unsigned long>(&routed) | 1;
    return skb;
}

class Xfrm6Protocol : public ::testing::Test {
protected:
    udp_socket *us = nullptr;
    static void SetUpTestSuite() { net_host_start(); }
    void SetUp() override
    {
        calls.clear();
        icmp6.clear();
        // No test passes -1 as an encapsulation type, so a value still at -1 shows that the
        // recording stub did not run.
        esp_nexthdr = esp_type = err_type = -1;
        seam_icmp6_send_hook = [](u8 type, u8 code) { icmp6.push_back({type, code}); };
        // Zeroed memory stands in for a real socket; each test that needs one sets encap_type
        // itself.
        us = static_cast<udp_socket *>(calloc(1, sizeof(udp_socket)));
    }
    void TearDown() override
    {
        seam_icmp6_send_hook = nullptr;
        free(us);
    }
    sock *sk() { return reinterpret_cast<sock *>(us); }
};

TEST_F(Xfrm6Protocol, chains_keep_priority_order_and_own_the_protocol)
{
    xfrm_proto_handler a = make(10, h_pass, h_input_pass, h_err_no, h_cb_pos);
    // Same priority as a, which is what gets it refused: a priority can be used once per chain.
    xfrm_proto_handler dup = make(10, h_take, h_input_take, h_err_yes, h_cb_stop);
    xfrm_proto_handler b = make(5, h_take, h_input_take, h_err_yes, h_cb_stop);
    EXPECT_EQ(xfrm6_protocol_register(&a, 17), -EINVAL);
    ASSERT_EQ(inet6_protos[50], nullptr);
    ASSERT_EQ(xfrm6_protocol_register(&a, 50), 0);
    ASSERT_NE(inet6_protos[50], nullptr) << "the first handler adds the protocol";
    EXPECT_EQ(inet6_protos[50]->flags, INET6_PROTO_NOPOLICY);
    EXPECT_EQ(xfrm6_protocol_register(&dup, 50), -EEXIST);
    EXPECT_EQ(a.next, nullptr) << "the refused handler is not linked";
    ASSERT_EQ(xfrm6_protocol_register(&b, 50), 0);
    EXPECT_EQ(a.next, &b) << "a lower priority goes behind";

    // a is asked first and passes, then b takes and frees the packet, hence the calls 1 and 2 and
    // no ICMPv6 error.
    EXPECT_EQ(inet6_protos[50]->handler(ip6_packet(8)), 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2})) << "-EINVAL passes the packet on";
    EXPECT_TRUE(icmp6.empty());
    // The stubs ignore the skb, so null will do. a answers -ENOENT, which moves the walk on to b,
    // and b returns 0.
    EXPECT_EQ(inet6_protos[50]->err_handler(nullptr, nullptr, 2, 0, 40, 0), 0);
    EXPECT_EQ(err_type, 2) << "the second handler's error walk ended it";
    calls.clear();
    // a returns 1 and the walk goes on; b returns the -7 it was passed, and that becomes the
    // result.
    EXPECT_EQ(xfrm6_rcv_cb(nullptr, 50, -7), -7);
    EXPECT_EQ(calls, (std::vector<int>{3, 4}));
    EXPECT_EQ(xfrm6_rcv_cb(nullptr, 17, -7), 0) << "no chain for other protocols";

    // dup has the priority of a linked handler but was never linked itself, so removal goes by the
    // handler's identity and not by its priority.
    EXPECT_EQ(xfrm6_protocol_deregister(&dup, 50), -ENOENT);
    EXPECT_EQ(xfrm6_protocol_deregister(&b, 50), 0);
    EXPECT_NE(inet6_protos[50], nullptr);
    EXPECT_EQ(xfrm6_protocol_deregister(&a, 50), 0);
    EXPECT_EQ(inet6_protos[50], nullptr) << "the last handler removes the protocol";
    EXPECT_EQ(xfrm6_protocol_deregister(&a, 108), -ENOENT);
}

TEST_F(Xfrm6Protocol, nobody_takes_the_packet_port_unreachable)
{
    xfrm_proto_handler a = make(1, h_pass, h_input_pass, h_err_no, h_cb_pos);
    ASSERT_EQ(xfrm6_protocol_register(&a, 51), 0);
    EXPECT_EQ(inet6_protos[51]->handler(ip6_packet(8)), 0);
    ASSERT_EQ(icmp6.size(), 1u);
    // Type 1, code 4 is destination unreachable, port unreachable. The handler call still returns
    // 0, as the packet has been dealt with.
    EXPECT_EQ(icmp6[0], (std::pair<u8, u8>{1, 4}));
    EXPECT_EQ(inet6_protos[51]->err_handler(nullptr, nullptr, 1, 4, 40, 0), -ENOENT);
    // An input handler that passes: the same answer.
    EXPECT_EQ(xfrm6_rcv_encap(udp_packet({1, 2, 3, 4, 5, 6, 7, 8, 9}), 51, 0, 2), 0);
    EXPECT_EQ(icmp6.size(), 2u);
    EXPECT_EQ(xfrm6_protocol_deregister(&a, 51), 0);
    // No chain at all for the next header.
    EXPECT_EQ(xfrm6_rcv_encap(udp_packet({1}), 108, 0, 2), 0);
    EXPECT_EQ(icmp6.size(), 3u);
}

TEST_F(Xfrm6Protocol, udp_encapsulation_sorts_payloads)
{
    xfrm_proto_handler e = make(1, h_take, h_input_take, h_err_yes, h_cb_stop);
    ASSERT_EQ(xfrm6_protocol_register(&e, 50), 0);
    skbuff *skb = udp_packet({1, 2, 3, 4, 5, 6, 7, 8, 9});
    us->encap_type = 0;
    // A result of 1 hands the packet back to UDP, so the caller still owns it and frees it; after
    // 0 it must not be touched again.
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), skb), 1) << "no encapsulation";
    kfree_skb(skb);

    us->encap_type = 2;
    // A single 0xff byte is the NAT keep-alive. It is swallowed without reaching the chain, so
    // esp_type stays -1.
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), udp_packet({0xff})), 0) << "keep-alive consumed";
    EXPECT_EQ(esp_type, -1);
    std::vector<u8> ike(20, 0);
    ike[8] = 1;
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), skb = udp_packet(ike)), 1) << "first word 0: IKE stays UDP";
    kfree_skb(skb);
    std::vector<u8> esp(40, 0xaa);
    // The first four bytes become 00 00 01 00. One nonzero byte in that word is enough to make it
    // an SPI and not the zero marker of IKE.
    esp[0] = esp[1] = esp[3] = 0;
    esp[2] = 1;
    skb = udp_packet(esp);
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(skb)->payload_len), 48);
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), skb), 0) << "ESP: taken by the chain";
    EXPECT_EQ(esp_nexthdr, 50);
    EXPECT_EQ(esp_type, 2);
    EXPECT_EQ(esp_family, 10u);
    // The destination address follows 8 bytes of fixed fields and the 16-byte source address in
    // the IPv6 header: 8 + 16 = 24.
    EXPECT_EQ(esp_daddroff, 24u);
    EXPECT_EQ(esp_paylen, 40u) << "the UDP header is gone from the payload length";
    EXPECT_EQ(esp_len, 40u);
    EXPECT_EQ(esp_first[2], 1) << "data at the SPI";

    us->encap_type = 1;
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), skb = udp_packet(std::vector<u8>(16, 0))), 1)
        << "16 bytes of zero marker: not ESP";
    kfree_skb(skb);
    std::vector<u8> marked(48, 0);
    // For type 1 the meaning is reversed: eight zero bytes announce ESP, and the SPI is in bytes 8
    // to 11, here 1. After 8 bytes of UDP header and 8 of marker are removed, 40 of the 56 bytes
    // remain.
    marked[11] = 1; // SPI after the 8-byte marker
    esp_type = -1;
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), udp_packet(marked)), 0);
    EXPECT_EQ(esp_type, 1);
    EXPECT_EQ(esp_paylen, 56u - 16u) << "UDP header and marker removed";
    EXPECT_EQ(esp_len, 40u);
    EXPECT_EQ(esp_first[3], 1);

    // Shorter than the IPv6 header plus what goes: dropped.
    std::vector<u8> tiny = {0, 0, 1, 0, 0, 0, 0, 1, 0xaa, 0xbb};
    us->encap_type = 2;
    esp_type = -1;
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), udp_packet(tiny)), 0);
    EXPECT_EQ(esp_type, -1);
    // Less than a UDP header: left to UDP.
    skb = udp_packet({});
    // Cuts the 8-byte UDP header in half, so there is no payload to classify.
    skb_trim(skb, 4);
    EXPECT_EQ(xfrm6_udp_encap_input(sk(), skb), 1);
    kfree_skb(skb);
    EXPECT_EQ(xfrm6_protocol_deregister(&e, 50), 0);
    // Neither the dropped packet nor those handed back to UDP ask for an ICMPv6 error.
    EXPECT_TRUE(icmp6.empty());
}

} // namespace
