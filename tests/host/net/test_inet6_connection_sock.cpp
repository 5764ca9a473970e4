// Route and address services of connection sockets over IPv6: the flow of
// a connected socket, transmission when no route exists, and the peer as
// a socket address.
#include "tcp6_test.h"
#include <net/inet6_connection_sock.h>
#include <net/flow.h>
#include <morvu/err.h>

namespace {

using Inet6Csk = Tcp6Path;

TEST_F(Inet6Csk, socket_route_flow_carries_ect0_as_bit_21_beside_the_label)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000);
    sock *sk = &tp->inet.sk;
    sk->sk_protocol = IPPROTO_TCP;
    tp->inet6.flow_label = cpu_to_be32(0x12345);
    tp->inet6.tclass = 0x02;
    ipv6_flow_key fl6;
    dst *d = inet6_csk_route_socket(sk, &fl6);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(be32_to_cpu(fl6.flowlabel), 0x12345u | (1u << 21));
    EXPECT_EQ(fl6.flowi6_proto, IPPROTO_TCP);
    EXPECT_EQ(fl6.uli.ports.dport, nport(5000));
    EXPECT_EQ(fl6.uli.ports.sport, nport(80));
    tp->inet6.tclass = 0x01;
    sk->sk_dst_cache = nullptr;
    d = inet6_csk_route_socket(sk, &fl6);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(be32_to_cpu(fl6.flowlabel), 0x12345u);
    sk->sk_dst_cache = nullptr;
}

TEST_F(Inet6Csk, transmission_without_a_route_frees_the_packet_and_keeps_the_error)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000);
    sock *sk = &tp->inet.sk;
    sk->sk_route_caps = 0xff;
    ipv6_fake_output_route = nullptr;
    skbuff *skb = alloc_skb(64, GFP_ATOMIC);
    EXPECT_EQ(inet6_csk_xmit(sk, skb, nullptr), -ENETUNREACH);
    EXPECT_EQ(sk->sk_err_soft, ENETUNREACH);
    EXPECT_EQ(sk->sk_route_caps, 0u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Inet6Csk, peer_address_scope_is_the_bound_device_only_for_link_scope)
{
    struct {
        const char *peer;
        u32 scope;
    } rows[] = {{"fe80::9", 4}, {"ff02::1", 4}, {"ff01::1", 4}, {"2001:db8::9", 0}, {"ff0e::1", 0}};
    for (auto &r : rows) {
        tcp_sock *tp = full("2001:db8::1", 80, r.peer, 443, TCP_SYN_SENT);
        tp->inet.sk.sk_bound_dev_if = 4;
        sockaddr_in6 sin{};
        inet6_csk_addr2sockaddr(&tp->inet.sk, reinterpret_cast<sockaddr *>(&sin));
        EXPECT_EQ(sin.sin6_family, AF_INET6);
        EXPECT_EQ(sin.sin6_port, nport(443));
        EXPECT_EQ(sin.sin6_flowinfo, 0u);
        EXPECT_EQ(memcmp(sin.sin6_addr.s6_addr, tp->inet.sk.sk_v6_daddr, 16), 0);
        EXPECT_EQ(sin.sin6_scope_id, r.scope) << r.peer;
    }
}

} // namespace
