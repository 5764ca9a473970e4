// IPv4 control messages of a send and the local error record.
#include "ip_out_test.h"
#include <net/scm.h>
#include <net/sock.h>
#include <morvu/uio.h>
#include <uapi/in.h>

namespace {

struct IpCmsg : skb_env {
    proto prot{};
    sock *sk = nullptr;
    alignas(8) u8 buf[256];
    size_t used = 0;

    void SetUp() override
    {
        skb_env::SetUp();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        live_before = seam_live_objects();
        prot.obj_size = sizeof(inet_sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        memset(buf, 0, sizeof(buf));
        used = 0;
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_error_queue);
        sock_put(sk);
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        expect_no_leaks();
        unregister_pernet_subsys(&ipv4_mib_ops);
    }

    int set(int name, const void *v, unsigned int len) { return ip_setsockopt(sk, SOL_IP_LEVEL, name, sockopt_kernel(v), len); }
    int set_int(int name, int v) { return set(name, &v, sizeof(v)); }
    // The bytes getsockopt wrote into a buffer of len bytes.
    std::vector<u8> get(int name, int len, int *err)
    {
        std::vector<u8> b(8, 0xee);
        int l = len;
        *err = ip_getsockopt(sk, SOL_IP_LEVEL, name, reinterpret_cast<char *>(b.data()), &l);
        if (*err)
            return {};
        b.resize((size_t)l);
        return b;
    }
    int get_int(int name)
    {
        int err;
        std::vector<u8> b = get(name, 4, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(b.size(), 4u);
        int v = 0;
        memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
        return v;
    }

    void add(int level, int type, const void *data, size_t len)
    {
        cmsg_header h{(u32)(CMSG_HDR_LEN + len), level, type};
        memcpy(buf + used, &h, sizeof(h));
        memcpy(buf + used + sizeof(h), data, len);
        used += cmsg_align(CMSG_HDR_LEN + len);
    }
    void add_int(int level, int type, int v) { add(level, type, &v, sizeof(v)); }

    int parse(ip_send_params *ipc, bool allow_ipv6 = false)
    {
        msg_header m{};
        m.msg_control = buf;
        m.msg_controllen = used;
        ipcm_init(ipc);
        return ip_cmsg_send_parse(sk, &m, ipc, allow_ipv6);
    }
};

TEST_F(IpCmsg, ttl_tos_and_protocol_lengths_and_ranges)
{
    struct row {
        const char *what;
        int type;
        int value;
        size_t len;
        int err;
    };
    const row rows[] = {
        {"TTL 64", IP_TTL, 64, 4, 0},
        {"TTL 0", IP_TTL, 0, 4, -EINVAL},
        {"TTL 256", IP_TTL, 256, 4, -EINVAL},
        {"TTL as one byte", IP_TTL, 64, 1, -EINVAL},
        {"TOS int", IP_TOS, 0x10, 4, 0},
        {"TOS one byte", IP_TOS, 0x10, 1, 0},
        {"TOS two bytes", IP_TOS, 0x10, 2, -EINVAL},
        {"TOS 256", IP_TOS, 256, 4, -EINVAL},
        {"protocol 17", IP_PROTOCOL, 17, 4, 0},
        {"protocol 0", IP_PROTOCOL, 0, 4, -EINVAL},
        {"unknown type", 99, 1, 4, -EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        used = 0;
        u8 one = (u8)r.value;
        if (r.len == 1)
            add(SOL_IP_LEVEL, r.type, &one, 1);
        else if (r.len == 2)
            add(SOL_IP_LEVEL, r.type, &r.value, 2);
        else
            add_int(SOL_IP_LEVEL, r.type, r.value);
        ip_send_params ipc;
        EXPECT_EQ(parse(&ipc), r.err);
        if (r.err)
            continue;
        if (r.type == IP_TTL) {
            EXPECT_EQ(ipc.ttl, r.value);
        }
        if (r.type == IP_TOS) {
            EXPECT_EQ(ipc.tos, r.value);
            EXPECT_EQ(ipc.priority, ip_tos2prio[(r.value >> 1) & 15]);
        }
        if (r.type == IP_PROTOCOL) {
            EXPECT_EQ(ipc.protocol, r.value);
        }
    }
}

TEST_F(IpCmsg, pktinfo_chooses_source_and_interface)
{
    const struct {
        s32 ifindex;
        __be32 spec_dst, addr;
    } info = {3, cpu_to_be32(0xc0000201), cpu_to_be32(0xc0000209)};
    add(SOL_IP_LEVEL, IP_PKTINFO, &info, sizeof(info));
    ip_send_params ipc;
    ASSERT_EQ(parse(&ipc), 0);
    EXPECT_EQ(ipc.oif, 3);
    EXPECT_EQ(ipc.addr, cpu_to_be32(0xc0000201));

    used = 0;
    add(SOL_IP_LEVEL, IP_PKTINFO, &info, sizeof(info) - 4);
    EXPECT_EQ(parse(&ipc), -EINVAL);
}

TEST_F(IpCmsg, ipv6_pktinfo_needs_a_mapped_address_and_permission)
{
    struct {
        u8 addr[16];
        s32 ifindex;
    } info = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 4};
    add(SOL_IPV6_LEVEL, IPV6_PKTINFO_TYPE, &info, sizeof(info));
    ip_send_params ipc;
    // An IPv4 socket skips other levels.
    ASSERT_EQ(parse(&ipc, false), 0);
    EXPECT_EQ(ipc.oif, 0);
    ASSERT_EQ(parse(&ipc, true), 0);
    EXPECT_EQ(ipc.oif, 4);
    EXPECT_EQ(ipc.addr, cpu_to_be32(0xc0000207));
    info.addr[10] = 0;
    used = 0;
    add(SOL_IPV6_LEVEL, IPV6_PKTINFO_TYPE, &info, sizeof(info));
    EXPECT_EQ(parse(&ipc, true), -EINVAL);
}

TEST_F(IpCmsg, bad_headers_and_options)
{
    // A header claiming more than the buffer holds.
    cmsg_header h{200, SOL_IP_LEVEL, IP_TTL};
    memcpy(buf, &h, sizeof(h));
    used = 16;
    ip_send_params ipc;
    EXPECT_EQ(parse(&ipc), -EINVAL);
    // Shorter than a header.
    h.cmsg_len = 8;
    memcpy(buf, &h, sizeof(h));
    EXPECT_EQ(parse(&ipc), -EINVAL);
    // Fewer than 12 bytes hold no message.
    used = 8;
    EXPECT_EQ(parse(&ipc), 0);
    // Option bytes are parsed into the send's own record; damaged ones
    // are refused and leave none.
    used = 0;
    const u8 nop[4] = {1, 1, 1, 1};
    add(SOL_IP_LEVEL, IP_RETOPTS, nop, sizeof(nop));
    EXPECT_EQ(parse(&ipc), 0);
    ASSERT_NE(ipc.opt, nullptr);
    EXPECT_EQ(ipc.opt->opt.optlen, 4);
    kfree(ipc.opt);
    used = 0;
    const u8 past[4] = {7, 9, 4, 0};
    add(SOL_IP_LEVEL, IP_RETOPTS, past, sizeof(past));
    EXPECT_EQ(parse(&ipc), -EINVAL);
    EXPECT_EQ(ipc.opt, nullptr);
}

// The error-queue reader: the queued datagram's bytes, the address the
// error concerns, and the 32-byte record with its offender.
TEST_F(IpCmsg, error_queue_read_returns_the_address_and_the_record_with_its_offender)
{
    struct read_result {
        int ret;
        int addr_len;
        sockaddr_in from;
        cmsg_header h;
        sock_err_info ee;
        sockaddr_in offender;
        unsigned int flags;
    };
    auto read = [&]() {
        read_result r = {};
        alignas(8) u8 control[64] = {};
        u8 data[8];
        kvec v{data, sizeof(data)};
        msg_header m{};
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof(data));
        m.msg_name = &r.from;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        r.ret = ip_error_queue_read(sk, &m, sizeof(data), &r.addr_len);
        memcpy(&r.h, control, sizeof(r.h));
        memcpy(&r.ee, control + CMSG_HDR_LEN, sizeof(r.ee));
        memcpy(&r.offender, control + CMSG_HDR_LEN + sizeof(r.ee), sizeof(r.offender));
        r.flags = m.msg_flags;
        return r;
    };
    EXPECT_EQ(read().ret, -EAGAIN);

    inet_sk(sk)->recverr = 1;
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    read_result r = read();
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.addr_len, (int)sizeof(sockaddr_in));
    EXPECT_EQ(r.from.sin_family, AF_INET);
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0xc0000202));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(9));
    EXPECT_EQ(r.h.cmsg_level, SOL_IP_LEVEL);
    EXPECT_EQ(r.h.cmsg_type, IP_RECVERR);
    EXPECT_EQ(r.h.cmsg_len, CMSG_HDR_LEN + 32);
    EXPECT_EQ(r.ee.ee_errno, (u32)EMSGSIZE);
    EXPECT_EQ(r.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(r.ee.ee_info, 1480u);
    EXPECT_EQ(r.offender.sin_family, 0) << "a local error names no offender";
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE_FLAG);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));

    // An ICMP-origin record: the offender is the header's source.
    skbuff *skb = alloc_skb(sizeof(iphdr) + 4, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8 *p = static_cast<u8 *>(skb_put(skb, sizeof(iphdr) + 4));
    memset(p, 0, sizeof(iphdr) + 4);
    skb_reset_network_header(skb);
    ip_hdr(skb)->saddr = cpu_to_be32(0xc6336401);
    ip_hdr(skb)->daddr = cpu_to_be32(0xc0000207);
    memcpy(p + sizeof(iphdr), "abcd", 4);
    skb_pull(skb, sizeof(iphdr));
    skb_err_record *serr = skb_err(skb);
    *serr = {};
    serr->ee.ee_errno = ECONNREFUSED;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = 3;
    serr->ee.ee_code = 3;
    serr->addr_offset = 16;
    serr->port = cpu_to_be16(53);
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    r = read();
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0xc0000207));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(53));
    EXPECT_EQ(r.ee.ee_type, 3);
    EXPECT_EQ(r.offender.sin_family, AF_INET);
    EXPECT_EQ(r.offender.sin_addr.s_addr, cpu_to_be32(0xc6336401));
}

TEST_F(IpCmsg, a_local_error_is_queued_only_when_asked_for)
{
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    inet_sk(sk)->recverr = 1;
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    skbuff *e = skb_peek(&sk->sk_error_queue);
    ASSERT_NE(e, nullptr);
    const skb_err_record *r = skb_err(e);
    EXPECT_EQ(r->ee.ee_errno, (u32)EMSGSIZE);
    EXPECT_EQ(r->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(r->ee.ee_type, 0);
    EXPECT_EQ(r->ee.ee_code, 0);
    EXPECT_EQ(r->ee.ee_info, 1480u);
    EXPECT_EQ(r->ee.ee_data, 0u);
    EXPECT_EQ(r->addr_offset, 16);
    EXPECT_EQ(r->port, cpu_to_be16(9));
    EXPECT_EQ(ip_hdr(e)->daddr, cpu_to_be32(0xc0000202));
    EXPECT_EQ(e->len, 0u);
}

using IpSockopt = IpCmsg;

TEST_F(IpSockopt, ttl_length_range_and_the_namespace_default)
{
    EXPECT_EQ(set(IP_TTL, nullptr, 0), -EINVAL);
    EXPECT_EQ(set_int(IP_TTL, 0), -EINVAL);
    EXPECT_EQ(set_int(IP_TTL, 256), -EINVAL);
    EXPECT_EQ(set_int(IP_TTL, 9), 0);
    EXPECT_EQ(get_int(IP_TTL), 9);
    EXPECT_EQ(set_int(IP_TTL, -1), 0);
    EXPECT_EQ(get_int(IP_TTL), 64);
}

TEST_F(IpSockopt, tos_from_one_byte_and_stream_ecn_bits_stay)
{
    const u8 one = 0x11;
    EXPECT_EQ(set(IP_TOS, &one, 1), 0);
    EXPECT_EQ(get_int(IP_TOS), 0x11);
    EXPECT_EQ(sk->sk_priority, ip_tos2prio[(0x11 >> 1) & 15]);
    sk->sk_type = STREAM_SOCKET_TYPE;
    EXPECT_EQ(set_int(IP_TOS, 0x22), 0);
    EXPECT_EQ(get_int(IP_TOS), 0x21);
}

TEST_F(IpSockopt, short_reads_of_integer_options)
{
    sk->skc_num = 300;
    int err;
    // A small value in a short buffer comes back as one byte.
    EXPECT_EQ(set_int(IP_MINTTL, 7), 0);
    std::vector<u8> b = get(IP_MINTTL, 1, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], 7);
    // A larger one as the int's first bytes, in this machine's order.
    b = get(IP_PROTOCOL, 2, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(b.size(), 2u);
    const int v = 300;
    EXPECT_EQ(memcmp(b.data(), &v, 2), 0);
    int len = -1;
    char c;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP_LEVEL, IP_TOS, &c, &len), -EINVAL);
    EXPECT_EQ(ip_getsockopt(sk, 1, IP_TOS, &c, &len), -EOPNOTSUPP);
    EXPECT_EQ(ip_setsockopt(sk, 1, IP_TOS, sockopt_kernel(&v), 4), -ENOPROTOOPT);
    len = 1;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP_LEVEL, 99, &c, &len), -ENOPROTOOPT);
}

TEST_F(IpSockopt, checks_by_socket_type_and_range)
{
    struct row {
        const char *what;
        u16 type;
        int name;
        int value;
        int err;
    };
    const row rows[] = {
        {"header-included on a datagram socket", DGRAM_SOCKET_TYPE, IP_HDRINCL, 1, -ENOPROTOOPT},
        {"header-included on a raw socket", RAW_SOCKET_TYPE, IP_HDRINCL, 1, 0},
        {"fragment size on a stream socket", STREAM_SOCKET_TYPE, IP_RECVFRAGSIZE, 1, -EINVAL},
        {"fragment size on a datagram socket", DGRAM_SOCKET_TYPE, IP_RECVFRAGSIZE, 1, 0},
        {"path-MTU mode 6", DGRAM_SOCKET_TYPE, IP_MTU_DISCOVER, 6, -EINVAL},
        {"path-MTU mode 5", DGRAM_SOCKET_TYPE, IP_MTU_DISCOVER, 5, 0},
        {"multicast TTL on a stream socket", STREAM_SOCKET_TYPE, IP_MULTICAST_TTL, 3, -EINVAL},
        {"multicast TTL 256", DGRAM_SOCKET_TYPE, IP_MULTICAST_TTL, 256, -EINVAL},
        {"RFC 4884 value 2", DGRAM_SOCKET_TYPE, IP_RECVERR_RFC4884, 2, -EINVAL},
        {"multicast all 2", DGRAM_SOCKET_TYPE, IP_MULTICAST_ALL, 2, -EINVAL},
        {"unicast interface that does not exist", DGRAM_SOCKET_TYPE, IP_UNICAST_IF, 4242, -EADDRNOTAVAIL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sk->sk_type = r.type;
        EXPECT_EQ(set_int(r.name, r.value), r.err);
        if (!r.err) {
            EXPECT_EQ(get_int(r.name), r.value == 0 ? 0 : (r.name == IP_MTU_DISCOVER ? r.value : 1));
        }
    }
    sk->sk_type = DGRAM_SOCKET_TYPE;
    EXPECT_EQ(set_int(IP_MULTICAST_TTL, -1), 0);
    EXPECT_EQ(get_int(IP_MULTICAST_TTL), 1);
}

TEST_F(IpSockopt, router_alert_on_twice_off_never_on_and_protocol_255)
{
    sk->sk_type = RAW_SOCKET_TYPE;
    sk->skc_num = 1;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 0), -ENOBUFS);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 0), 0);
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    // The chain's reference is gone after the grace period.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1);
    EXPECT_EQ(ipv4_net(&init_net)->ra_chain, nullptr);
    sk->skc_num = 255;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EINVAL);
    sk->sk_type = DGRAM_SOCKET_TYPE;
    sk->skc_num = 1;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EINVAL);
}

TEST_F(IpSockopt, multicast_interface_zero_clears_both)
{
    sk->sk_type = DGRAM_SOCKET_TYPE;
    inet_sk(sk)->mc_index = 3;
    inet_sk(sk)->mc_addr = cpu_to_be32(0xc0000201);
    const __be32 zero = 0;
    EXPECT_EQ(set(IP_MULTICAST_IF, &zero, 4), 0);
    EXPECT_EQ(inet_sk(sk)->mc_index, 0);
    EXPECT_EQ(inet_sk(sk)->mc_addr, 0u);
    EXPECT_EQ(set(IP_MULTICAST_IF, &zero, 3), -EINVAL);
    int err;
    std::vector<u8> b = get(IP_MULTICAST_IF, 8, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(b, std::vector<u8>(4, 0));
}

TEST_F(IpSockopt, clearing_recverr_purges_the_error_queue)
{
    EXPECT_EQ(set_int(IP_RECVERR, 1), 0);
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), 0, 1500);
    EXPECT_FALSE(skb_queue_empty(&sk->sk_error_queue));
    EXPECT_EQ(set_int(IP_RECVERR, 0), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
}

} // namespace
