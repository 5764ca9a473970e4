// IPv4 control messages of a send and the local error record.
#include "ip_out_test.h"
#include <net/scm.h>
#include <net/icmp.h>
#include <net/sock.h>
#include <morvu/uio.h>
#include <uapi/in.h>

namespace {

// Holds a bare IPv4 socket and a 256-byte control buffer. The send tests append messages with
// add(), which moves used forward, and parse() hands exactly those bytes to ip_cmsg_send_parse
// with a fresh ip_send_params. The option tests reach the same socket through set() and get().
// SetUp and TearDown bracket each test with a leak check, so whatever a test allocates must be
// freed by the test or hang off the socket.
struct IpCmsg : skb_env {
    proto prot{};
    sock *sk = nullptr;
    alignas(8) u8 buf[256];
    // Bytes of buf the parser is shown. Tests reset it to 0 to start a new message, or set it by
    // hand to present a truncated buffer.
    size_t used = 0;

    void SetUp() override
    {
        skb_env::SetUp();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        // The count is taken after the per-net registration, so what that registration allocates
        // is part of the baseline. TearDown therefore has to run the leak check before it
        // unregisters.
        live_before = seam_live_objects();
        // The socket must be allocated at the size of inet_sock, because inet_sk(sk) is used to
        // reach fields beyond the plain sock. The size has to be set before sk_alloc reads it.
        prot.obj_size = sizeof(inet_sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        memset(buf, 0, sizeof(buf));
        used = 0;
    }
    void TearDown() override
    {
        // Some tests only peek at the error queue and leave a record there, so it is emptied
        // before the socket goes and the leaks are counted.
        skb_queue_purge(&sk->sk_error_queue);
        sock_put(sk);
        // Some references are dropped only after an RCU grace period, such as the one the
        // router-alert chain holds on the socket. Without these passes the leak check could still
        // count such objects.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        expect_no_leaks();
        unregister_pernet_subsys(&ipv4_mib_ops);
    }

    // The length is passed apart from the pointer, so a test can claim fewer bytes than the value
    // has, or none at all with a null pointer.
    int set(int name, const void *v, unsigned int len) { return ip_setsockopt(sk, SOL_IP_LEVEL, name, sockopt_kernel(v), len); }
    int set_int(int name, int v) { return set(name, &v, sizeof(v)); }
    // The bytes getsockopt wrote into a buffer of len bytes.
    std::vector<u8> get(int name, int len, int *err)
    {
        // The buffer is 8 bytes whatever len says, so len must not exceed 8. The 0xee filling
        // makes a byte that was counted but not written show up as something other than a
        // plausible zero.
        std::vector<u8> b(8, 0xee);
        int l = len;
        *err = ip_getsockopt(sk, SOL_IP_LEVEL, name, reinterpret_cast<char *>(b.data()), &l);
        if (*err)
            return {};
        // ip_getsockopt replaces l with the number of bytes it returned, and the vector is cut to
        // that. A failed call gives an empty vector instead.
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
        // The copy is bounded by the vector's size, so a short answer fails the expectation above
        // without reading past the vector's end.
        memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
        return v;
    }

    // Appends one control message at used. cmsg_len counts the header and data without padding,
    // while used advances by the aligned length so that the next header starts where the parser
    // looks for it. Nothing checks the 256-byte limit; the caller must stay within it.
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
        // Resetting the record before each parse lets a test reuse one ip_send_params: values, and
        // an option pointer already freed, do not carry over from the call before.
        ipcm_init(ipc);
        return ip_cmsg_send_parse(sk, &m, ipc, allow_ipv6);
    }
};

// Each row sends one message alone. TTL and protocol are given as a full int, while TOS is
// accepted either as an int or as a single byte.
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
        // The one-byte rows need the value in a u8 of its own; the first byte of the int would be
        // the low one only on a little-endian machine.
        u8 one = (u8)r.value;
        if (r.len == 1)
            add(SOL_IP_LEVEL, r.type, &one, 1);
        else if (r.len == 2)
            add(SOL_IP_LEVEL, r.type, &r.value, 2);
        else
            add_int(SOL_IP_LEVEL, r.type, r.value);
        ip_send_params ipc;
        EXPECT_EQ(parse(&ipc), r.err);
        // After a refusal the fields of ipc are not examined; the error code is the whole
        // expectation.
        if (r.err)
            continue;
        if (r.type == IP_TTL) {
            EXPECT_EQ(ipc.ttl, r.value);
        }
        if (r.type == IP_TOS) {
            EXPECT_EQ(ipc.tos, r.value);
            // The priority comes from the TOS bits above the lowest one: 0x10 >> 1 is 8, so entry
            // 8 of the table is expected.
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
    // Leaving off the last address makes the data 8 bytes instead of 12, and the length alone gets
    // it refused.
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
    // Skipping is not an error: the call succeeds and the interface stays at the 0 it was
    // initialised to.
    EXPECT_EQ(ipc.oif, 0);
    ASSERT_EQ(parse(&ipc, true), 0);
    EXPECT_EQ(ipc.oif, 4);
    EXPECT_EQ(ipc.addr, cpu_to_be32(0xc0000207));
    // Clearing one of the two 0xff bytes breaks the mapped prefix, so the same message with
    // permission is now refused.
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
    // Only 16 bytes are presented while the header claims 200, so its end lies far outside the
    // buffer.
    used = 16;
    ip_send_params ipc;
    EXPECT_EQ(parse(&ipc), -EINVAL);
    // Shorter than a header.
    h.cmsg_len = 8;
    memcpy(buf, &h, sizeof(h));
    EXPECT_EQ(parse(&ipc), -EINVAL);
    // Fewer than 12 bytes hold no message.
    used = 8;
    // The same malformed header is still in buf, but with 8 bytes shown there is no complete
    // header to look at, so the parse succeeds with nothing done.
    EXPECT_EQ(parse(&ipc), 0);
    // Option bytes are parsed into the send's own record; damaged ones
    // are refused and leave none.
    used = 0;
    // Four no-operation options of one byte each form a valid option area of length 4.
    const u8 nop[4] = {1, 1, 1, 1};
    add(SOL_IP_LEVEL, IP_RETOPTS, nop, sizeof(nop));
    EXPECT_EQ(parse(&ipc), 0);
    ASSERT_NE(ipc.opt, nullptr);
    EXPECT_EQ(ipc.opt->opt.optlen, 4);
    // After a successful parse the caller owns the option record. Without this free the leak check
    // in TearDown would fail.
    kfree(ipc.opt);
    used = 0;
    // The second byte is the option's own length. It claims 9 bytes where 4 were given, so the
    // option runs past the end of its area.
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
    // Reads one error record with fresh, zeroed buffers. The header, error info and offender are
    // copied from fixed offsets in the control buffer, so they are right only when the error
    // record is the first message there. If nothing was written, they come back as zeros.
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
    // An empty error queue answers -EAGAIN at once instead of waiting.
    EXPECT_EQ(read().ret, -EAGAIN);

    // Without this flag ip_error_queue_local would queue nothing and the read below would find an
    // empty queue.
    inet_sk(sk)->recverr = 1;
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    read_result r = read();
    // A locally generated record carries no datagram bytes, so a successful read returns 0 and all
    // the information is in the address and the control message.
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.addr_len, (int)sizeof(sockaddr_in));
    EXPECT_EQ(r.from.sin_family, AF_INET);
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0xc0000202));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(9));
    EXPECT_EQ(r.h.cmsg_level, SOL_IP_LEVEL);
    EXPECT_EQ(r.h.cmsg_type, IP_RECVERR);
    // The 32 bytes are a 16-byte sock_err_info followed by a 16-byte sockaddr_in for the offender.
    EXPECT_EQ(r.h.cmsg_len, CMSG_HDR_LEN + 32);
    EXPECT_EQ(r.ee.ee_errno, (u32)EMSGSIZE);
    EXPECT_EQ(r.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(r.ee.ee_info, 1480u);
    EXPECT_EQ(r.offender.sin_family, 0) << "a local error names no offender";
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE_FLAG);
    // Reading takes the record off the queue, so each error is delivered once.
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));

    // An ICMP-origin record: the offender is the header's source.
    skbuff *skb = alloc_skb(sizeof(iphdr) + 4, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8 *p = static_cast<u8 *>(skb_put(skb, sizeof(iphdr) + 4));
    memset(p, 0, sizeof(iphdr) + 4);
    // The network header is marked before the pull below. The pull only moves the data start
    // forward, so the address lookups can still reach the header while the reader returns just the
    // four payload bytes.
    skb_reset_network_header(skb);
    ip_hdr(skb)->saddr = cpu_to_be32(0xc6336401);
    ip_hdr(skb)->daddr = cpu_to_be32(0xc0000207);
    memcpy(p + sizeof(iphdr), "abcd", 4);
    skb_pull(skb, sizeof(iphdr));
    // The error record lives inside the packet itself, so it is cleared first; leftover bytes
    // would otherwise be read as part of it.
    skb_err_record *serr = skb_err(skb);
    *serr = {};
    serr->ee.ee_errno = ECONNREFUSED;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = 3;
    serr->ee.ee_code = 3;
    serr->addr_offset = 16;
    serr->port = cpu_to_be16(53);
    // Once queued, the packet belongs to the socket's error queue. The read below consumes it, so
    // the test does not free it.
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    r = read();
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0xc0000207));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(53));
    EXPECT_EQ(r.ee.ee_type, 3);
    EXPECT_EQ(r.offender.sin_family, AF_INET);
    EXPECT_EQ(r.offender.sin_addr.s_addr, cpu_to_be32(0xc6336401));
}

// The same call is made twice, first with recverr clear and then with it set. Only the second
// leaves a record, and its fields are then checked in place.
TEST_F(IpCmsg, a_local_error_is_queued_only_when_asked_for)
{
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    inet_sk(sk)->recverr = 1;
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), cpu_to_be16(9), 1480);
    // Peeking leaves the record on the queue and the queue as its owner; TearDown purges it.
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
    // The record contains an IPv4 header made up for the purpose, so that addr_offset 16 finds the
    // destination. That header lies before the data start, which is why the length is 0.
    EXPECT_EQ(ip_hdr(e)->daddr, cpu_to_be32(0xc0000202));
    EXPECT_EQ(e->len, 0u);
}

using IpSockopt = IpCmsg;

// A TTL must lie in 1 to 255, with -1 as the one exception: it returns the socket to the namespace
// default. Reading then gives the effective value, 64, and not -1.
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

// On a socket that is not a stream the whole TOS byte is stored. On a stream socket the two lowest
// bits, used for ECN, keep their old value whatever the caller passes.
TEST_F(IpSockopt, tos_from_one_byte_and_stream_ecn_bits_stay)
{
    const u8 one = 0x11;
    EXPECT_EQ(set(IP_TOS, &one, 1), 0);
    EXPECT_EQ(get_int(IP_TOS), 0x11);
    EXPECT_EQ(sk->sk_priority, ip_tos2prio[(0x11 >> 1) & 15]);
    sk->sk_type = STREAM_SOCKET_TYPE;
    EXPECT_EQ(set_int(IP_TOS, 0x22), 0);
    // The old value 0x11 has low bits 01. The new 0x22 gives 0x20 without its low bits, and
    // together they make 0x21.
    EXPECT_EQ(get_int(IP_TOS), 0x21);
}

TEST_F(IpSockopt, short_reads_of_integer_options)
{
    // The protocol option reads this number back. 300 does not fit in a byte, so it exercises the
    // other path for short buffers.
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
    // A wrong level gets a different error from each direction: -EOPNOTSUPP when reading,
    // -ENOPROTOOPT when setting.
    EXPECT_EQ(ip_getsockopt(sk, 1, IP_TOS, &c, &len), -EOPNOTSUPP);
    EXPECT_EQ(ip_setsockopt(sk, 1, IP_TOS, sockopt_kernel(&v), 4), -ENOPROTOOPT);
    // A valid length is put back so that the unknown option name is what causes the failure.
    len = 1;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP_LEVEL, 99, &c, &len), -ENOPROTOOPT);
}

// The rows share one socket, whose type is simply overwritten before each set. Options set by
// earlier rows stay in place, so a row must not depend on a fresh socket.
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
            // Accepted flags read back as 1, while the path-MTU mode reads back as its number, so
            // mode 5 must return 5.
            EXPECT_EQ(get_int(r.name), r.value == 0 ? 0 : (r.name == IP_MTU_DISCOVER ? r.value : 1));
        }
    }
    sk->sk_type = DGRAM_SOCKET_TYPE;
    // For the multicast TTL, -1 selects the default of 1, unlike the unicast TTL, where it selects
    // the namespace's.
    EXPECT_EQ(set_int(IP_MULTICAST_TTL, -1), 0);
    EXPECT_EQ(get_int(IP_MULTICAST_TTL), 1);
}

// Router alert needs a raw socket with a protocol number other than 255. A socket can be on the
// chain only once, and taking it off when it is not there is an error as well.
TEST_F(IpSockopt, router_alert_on_twice_off_never_on_and_protocol_255)
{
    sk->sk_type = RAW_SOCKET_TYPE;
    sk->skc_num = 1;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 0), -ENOBUFS);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    // One reference is the fixture's and the other is held by the chain entry.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2);
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 0), 0);
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    // The chain's reference is gone after the grace period.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1);
    EXPECT_EQ(ipv4_net(&init_net)->ra_chain, nullptr);
    // The type is still raw here, so only the number 255 can cause the refusal. The last case
    // reverses this, with number 1 on a datagram socket.
    sk->skc_num = 255;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EINVAL);
    sk->sk_type = DGRAM_SOCKET_TYPE;
    sk->skc_num = 1;
    EXPECT_EQ(set_int(IP_ROUTER_ALERT, 1), -EINVAL);
}

// Index and address are written straight into the socket, so no device 3 has to exist. Setting the
// zero address must clear both of them, not only the address.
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
    // Room for 8 bytes is offered but only the 4-byte address comes back.
    std::vector<u8> b = get(IP_MULTICAST_IF, 8, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(b, std::vector<u8>(4, 0));
}

// Turning the option off also throws away errors already queued, so a reader cannot get records
// after it stopped asking for them.
TEST_F(IpSockopt, clearing_recverr_purges_the_error_queue)
{
    EXPECT_EQ(set_int(IP_RECVERR, 1), 0);
    ip_error_queue_local(sk, EMSGSIZE, cpu_to_be32(0xc0000202), 0, 1500);
    EXPECT_FALSE(skb_queue_empty(&sk->sk_error_queue));
    EXPECT_EQ(set_int(IP_RECVERR, 0), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
}

// The setters kernel callers use read back as the options would.
TEST_F(IpSockopt, kernel_setters_read_back_as_setsockopt)
{
    ip_sock_set_freebind(sk);
    ip_sock_set_recverr(sk);
    ip_sock_set_pktinfo(sk);
    ip_sock_set_tos(sk, 0x10);
    EXPECT_EQ(ip_sock_set_mtu_discover(sk, IP_PMTUDISC_OMIT), 0);
    EXPECT_EQ(get_int(IP_FREEBIND), 1);
    EXPECT_EQ(get_int(IP_RECVERR), 1);
    EXPECT_EQ(get_int(IP_PKTINFO), 1);
    EXPECT_EQ(get_int(IP_TOS), 0x10);
    EXPECT_EQ(sk->sk_priority, ip_tos2prio[(0x10 >> 1) & 15]);
    EXPECT_EQ(get_int(IP_MTU_DISCOVER), IP_PMTUDISC_OMIT);
    EXPECT_EQ(ip_sock_set_mtu_discover(sk, 6), -EINVAL);
    EXPECT_EQ(get_int(IP_MTU_DISCOVER), IP_PMTUDISC_OMIT) << "a refused mode changes nothing";
    EXPECT_EQ(ip_sock_set_mtu_discover(sk, IP_PMTUDISC_DONT), 0);
    EXPECT_EQ(get_int(IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    // The same values through the option interface on a second socket.
    sock *other = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, other);
    // set_int and get_int work on the member sk, so the sockets change places to aim the helpers
    // at the second one. During the comparison, other is the one configured by the kernel setters.
    std::swap(sk, other);
    for (int name : {IP_FREEBIND, IP_RECVERR, IP_PKTINFO})
        EXPECT_EQ(set_int(name, 1), 0);
    EXPECT_EQ(set_int(IP_TOS, 0x10), 0);
    EXPECT_EQ(set_int(IP_MTU_DISCOVER, 6), -EINVAL);
    EXPECT_EQ(inet_sk(sk)->freebind, inet_sk(other)->freebind);
    EXPECT_EQ(inet_sk(sk)->recverr, inet_sk(other)->recverr);
    // The whole flag word is compared, which also catches a setter that turns on a bit beyond the
    // one for packet information.
    EXPECT_EQ(inet_sk(sk)->cmsg_flags, inet_sk(other)->cmsg_flags);
    EXPECT_EQ(inet_sk(sk)->tos, inet_sk(other)->tos);
    EXPECT_EQ(sk->sk_priority, other->sk_priority);
    // The fixture's own socket must be back in sk before the end, since TearDown releases sk and
    // this test releases other.
    std::swap(sk, other);
    // No setter leaves the socket owned.
    EXPECT_FALSE(sock_owned_by_user(sk));
    sock_put(other);
}

// The receive side: the control messages of the receive set, the packet
// information a raw or UDP receive prepares before queuing, and ICMP
// errors queued for the socket.
struct IpRecv : ip_out_env {
    proto prot{};
    sock *sk = nullptr;
    net_device *dev = nullptr;
    net_device *master = nullptr; // a layer-3 master

    // One decoded message. data holds the payload alone, without header or padding.
    struct cmsg {
        int level, type;
        std::vector<u8> data;
    };

    void SetUp() override
    {
        ip_out_env::SetUp();
        // What the last test released after a grace period goes first,
        // before the count the leak check compares with.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        dev = make_dev();
        master = make_dev(1, 2);
        master->priv_flags |= 0x40000;
        prot.obj_size = sizeof(inet_sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_error_queue);
        sock_put(sk);
        // Drops the reference the fixture holds on each route. The packets' own references must
        // already be gone by now, or the routes would outlive the leak check below.
        for (ipv4_route *rt : routes)
            dst_release(&rt->dst);
        routes.clear();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        expect_no_leaks();
        ip_out_env::TearDown();
    }

    // A datagram to 192.0.2.9 from 198.51.100.2 with TTL 57 and TOS 0x28,
    // its UDP destination port 53, as the receive path hands it over.
    skbuff *received(ipv4_route *rt, unsigned int total = 36)
    {
        skbuff *skb = datagram(total, 0, rt);
        iphdr *iph = ip_hdr(skb);
        iph->ttl = 57;
        iph->tos = 0x28;
        iph->saddr = cpu_to_be32(0xc6336402);
        iph->daddr = cpu_to_be32(0xc0000209);
        // The ports take the first four transport bytes, and the destination port is the second
        // pair, in network order. A shorter packet has no room for them and is left as it is.
        if (total >= sizeof(iphdr) + 4) {
            u8 *th = skb_transport_header(skb);
            th[2] = 0;
            th[3] = 53;
        }
        skb->dev = dev;
        return skb;
    }

    // Splits a control buffer into messages in the order they were written. It stops quietly at a
    // malformed header, so callers check the number of messages they get.
    static std::vector<cmsg> walk(const u8 *buf, size_t used)
    {
        std::vector<cmsg> out;
        for (size_t off = 0; off + CMSG_HDR_LEN <= used;) {
            cmsg_header h;
            memcpy(&h, buf + off, sizeof h);
            // A length below the header size could keep the walk from moving on, and one past the
            // used part would read bytes that were never written.
            if (h.cmsg_len < CMSG_HDR_LEN || off + h.cmsg_len > used)
                break;
            out.push_back({h.cmsg_level, h.cmsg_type,
                           std::vector<u8>(buf + off + CMSG_HDR_LEN, buf + off + h.cmsg_len)});
            // The stored length leaves out padding. A TOS message, for instance, has one byte of
            // data, and the next header begins only at the aligned offset after it.
            off += cmsg_align(h.cmsg_len);
        }
        return out;
    }

    std::vector<cmsg> recv_cmsgs(skbuff *skb, int tlen = 0, int offset = 0)
    {
        alignas(8) u8 control[256] = {};
        msg_header m{};
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ip_cmsg_recv_offset(&m, sk, skb, tlen, offset);
        // Writing messages reduces msg_controllen to the room that remains, so the difference from
        // the full size is the part in use.
        return walk(control, sizeof control - m.msg_controllen);
    }

    static int as_int(const std::vector<u8> &d)
    {
        int v = 0;
        EXPECT_EQ(d.size(), sizeof v);
        memcpy(&v, d.data(), d.size() < sizeof v ? d.size() : sizeof v);
        return v;
    }
};

// All nine message bits are set at once, on a packet that can supply six of them. The order of the
// results must follow the receive table.
TEST_F(IpRecv, receive_messages_follow_the_bits_in_table_order)
{
    ipv4_route *rt = make_route(dev);
    rt->rt_flags = RTCF_LOCAL;
    skbuff *skb = received(rt);
    IPCB(skb)->iif = 4;
    IPCB(skb)->frag_max_size = 1400;
    skb->ip_summed = ip_summed_complete;
    skb->csum = 0x00012345;
    inet_sk(sk)->cmsg_flags = IP_CMSG_PKTINFO | IP_CMSG_TTL | IP_CMSG_TOS | IP_CMSG_RECVOPTS | IP_CMSG_RETOPTS |
                              IP_CMSG_PASSSEC | IP_CMSG_ORIGDSTADDR | IP_CMSG_CHECKSUM | IP_CMSG_RECVFRAGSIZE;
    // The packet information is worked out while the route is still attached and kept with the
    // packet. That is how the message built afterwards can report it although the route is gone.
    ip_receive_pktinfo_prepare(sk, skb);
    EXPECT_EQ(skb_dst(skb), nullptr) << "the route reference is dropped";

    std::vector<cmsg> c = recv_cmsgs(skb);
    // No options: neither option message; no security label.
    ASSERT_EQ(c.size(), 6u);
    const int want_types[] = {IP_PKTINFO, IP_TTL, IP_TOS, IP_RECVORIGDSTADDR, IP_CHECKSUM, IP_RECVFRAGSIZE};
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(c[i].level, SOL_IP_LEVEL) << i;
        EXPECT_EQ(c[i].type, want_types[i]) << i;
    }
    struct {
        s32 ifindex;
        __be32 spec_dst, addr;
    } info;
    ASSERT_EQ(c[0].data.size(), sizeof info);
    memcpy(&info, c[0].data.data(), sizeof info);
    EXPECT_EQ(info.ifindex, 4);
    EXPECT_EQ(info.spec_dst, cpu_to_be32(0xc0000209)) << "a local route's specific destination is the header's";
    EXPECT_EQ(info.addr, cpu_to_be32(0xc0000209));
    EXPECT_EQ(as_int(c[1].data), 57);
    EXPECT_EQ(c[2].data, std::vector<u8>{0x28});
    sockaddr_in orig;
    ASSERT_EQ(c[3].data.size(), sizeof orig);
    memcpy(&orig, c[3].data.data(), sizeof orig);
    EXPECT_EQ(orig.sin_family, AF_INET);
    EXPECT_EQ(orig.sin_port, cpu_to_be16(53));
    EXPECT_EQ(orig.sin_addr.s_addr, cpu_to_be32(0xc0000209));
    EXPECT_EQ((u32)as_int(c[4].data), 0x00012345u);
    EXPECT_EQ(as_int(c[5].data), 1400);

    // Without a complete checksum, a fragment size or the four transport
    // bytes, those messages are left out.
    skb->ip_summed = ip_summed_none;
    IPCB(skb)->frag_max_size = 0;
    // 23 bytes leave three after the IP header, one too few for the two ports, so the
    // original-destination message cannot be built.
    skb_trim(skb, sizeof(iphdr) + 3);
    c = recv_cmsgs(skb);
    // Packet information, TTL and TOS remain, since they do not depend on what was taken away.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].type, IP_TOS);
    kfree_skb(skb);
}

// With a transport header of 8 bytes and an offset of 4, the four bytes following that header are
// subtracted from the packet's sum. The offset's sign makes no difference, so 4 and -4 must give
// the same result.
TEST_F(IpRecv, checksum_message_leaves_out_the_bytes_past_the_transport_header)
{
    skbuff *skb = received(nullptr, 40);
    u8 *th = skb_transport_header(skb);
    // Bytes 8..11 after the transport header.
    th[8] = 0x01;
    th[9] = 0x01;
    th[10] = 0x02;
    th[11] = 0x02;
    skb->ip_summed = ip_summed_complete;
    skb->csum = 0x00010000;
    inet_sk(sk)->cmsg_flags = IP_CMSG_CHECKSUM;
    // The sum of those four bytes taken out (the partial sum's form is the
    // processor's own, so the library's sum of them is the measure).
    const u32 want = csum_sub(0x00010000, csum_partial(th + 8, 4, 0));
    // Makes sure that subtracting changes the sum at all; otherwise the loop below would also pass
    // if nothing were taken out.
    ASSERT_NE(want, 0x00010000u);
    for (int offset : {4, -4}) {
        std::vector<cmsg> c = recv_cmsgs(skb, 8, offset);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ((u32)as_int(c[0].data), want) << offset;
    }
    // Bytes past the packet's end: the sum is left whole.
    std::vector<cmsg> c = recv_cmsgs(skb, 8, 13);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ((u32)as_int(c[0].data), 0x00010000u);
    // With offset 0 there is nothing to take out, and the sum is reported as it stands.
    c = recv_cmsgs(skb, 8, 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ((u32)as_int(c[0].data), 0x00010000u);
    kfree_skb(skb);
}

TEST_F(IpRecv, received_options_come_back_raw)
{
    skbuff *skb = linear(28, 64);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, 24);
    // Version 4 with a header of six 32-bit words, 24 bytes, which leaves 4 bytes for options.
    iph->version_ihl = 0x46;
    iph->ttl = 9;
    u8 *opt = reinterpret_cast<u8 *>(iph + 1);
    opt[0] = opt[1] = opt[2] = 1;
    opt[3] = 0;
    // The transport header has to follow the options at 24, not the usual 20.
    skb_set_transport_header(skb, 24);
    memset(skb->control_block, 0, sizeof(skb->control_block));
    // The receive side learns from this length that options are present. The control block is
    // cleared first so that no other field holds a stray value.
    IPCB(skb)->opt.optlen = 4;
    inet_sk(sk)->cmsg_flags = IP_CMSG_RECVOPTS;
    std::vector<cmsg> c = recv_cmsgs(skb);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, IP_RECVOPTS);
    // The bytes come back exactly as they stood in the header, including the end-of-options zero.
    EXPECT_EQ(c[0].data, (std::vector<u8>{1, 1, 1, 0}));
    kfree_skb(skb);
}

// For a packet whose recorded interface is 1, the route's interface wins, and the packet's own is
// used if the route has none. Otherwise the recorded one stays, except on a layer-3 master, where
// a nonzero route interface replaces it. So 4 stays 4 on the plain device but becomes 7 on the
// master.
TEST_F(IpRecv, packet_information_names_the_interface_the_packet_was_routed_in_on)
{
    struct row {
        const char *what;
        bool wants;
        bool route;
        int rt_iif;
        int cb_iif;
        int skb_iif;
        net_device *on;
        int want_iif;
        bool want_dst;
    } rows[] = {
        {"looped back, route names the interface", true, true, 7, 1, 5, dev, 7, true},
        {"looped back, the packet names it", true, true, 0, 1, 5, dev, 5, true},
        {"plain device keeps its own", true, true, 7, 4, 4, dev, 4, true},
        {"a layer-3 master takes the route's", true, true, 7, 4, 4, master, 7, true},
        {"a layer-3 master without one keeps its own", true, true, 0, 4, 4, master, 4, true},
        {"no packet information wanted", false, true, 7, 4, 4, dev, 0, false},
        {"no route", true, false, 7, 4, 4, dev, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ipv4_route *rt = r.route ? make_route(r.on) : nullptr;
        if (rt) {
            rt->rt_flags = RTCF_LOCAL;
            rt->rt_iif = r.rt_iif;
        }
        skbuff *skb = received(rt);
        skb->dev = r.on;
        skb->iif = r.skb_iif;
        IPCB(skb)->iif = r.cb_iif;
        // Counted after the packet has been given its route, so it includes the packet's
        // reference. Preparing must drop that one and no other.
        const int refs = rt ? atomic_read(&rt->dst.__refcnt) : 0;
        inet_sk(sk)->cmsg_flags = r.wants ? IP_CMSG_PKTINFO : 0;
        ip_receive_pktinfo_prepare(sk, skb);
        EXPECT_EQ(skb_dst(skb), nullptr);
        if (rt) {
            EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs - 1);
        }
        // The bit is switched on for reading even in the row that prepared without it. The message
        // then exposes what was stored, and shows that the recorded interface 4 was reset to 0.
        inet_sk(sk)->cmsg_flags = IP_CMSG_PKTINFO;
        std::vector<cmsg> c = recv_cmsgs(skb);
        ASSERT_EQ(c.size(), 1u);
        s32 iif;
        __be32 spec;
        // The interface index is the first word of the message and the specific destination the
        // second.
        memcpy(&iif, c[0].data.data(), 4);
        memcpy(&spec, c[0].data.data() + 4, 4);
        EXPECT_EQ(iif, r.want_iif);
        EXPECT_EQ(spec, r.want_dst ? cpu_to_be32(0xc0000209) : 0u);
        kfree_skb(skb);
    }
}

// An ICMP port unreachable from 198.51.100.1 quoting 128 bytes of our
// datagram to 192.0.2.7 port 53, with a damaged extension after them.
TEST_F(IpRecv, icmp_error_queued_with_its_record_reads_back_with_the_receive_messages)
{
    // Outer IP header, ICMP header, quoted datagram and extension header: 160 bytes.
    constexpr unsigned int total = 20 + 8 + 128 + 4;
    auto make = [&]() {
        skbuff *skb = linear(total, 64);
        u8 *p = skb->data;
        memset(p, 0, total);
        skb_reset_network_header(skb);
        iphdr *outer = ip_hdr(skb);
        outer->version_ihl = 0x45;
        outer->ttl = 61;
        outer->tos = 0x10;
        outer->protocol = 1;
        outer->saddr = cpu_to_be32(0xc6336401);
        outer->daddr = cpu_to_be32(0xc0000201);
        skb_set_transport_header(skb, 20);
        p[20] = 3; // destination unreachable
        p[21] = 3; // port
        // 32 words of 4 bytes give the 128 quoted bytes, which places the extension right after
        // them.
        p[25] = 32; // quoted length in words
        iphdr *quoted = reinterpret_cast<iphdr *>(p + 28);
        quoted->version_ihl = 0x45;
        quoted->protocol = 17;
        quoted->saddr = cpu_to_be32(0xc0000201);
        quoted->daddr = cpu_to_be32(0xc0000207);
        p[28 + 128] = 0x10; // extension version 1
        memset(skb->control_block, 0, sizeof(skb->control_block));
        // The data now starts at the quoted IP header, while the network header still marks the
        // outer one. The queued record depends on both positions.
        skb_pull(skb, 28);
        return skb;
    };
    for (bool rfc4884 : {false, true}) {
        SCOPED_TRACE(rfc4884 ? "with extensions" : "without extensions");
        // The flag is read when the error is queued, so it has to be set before that call.
        inet_sk(sk)->recverr_rfc4884 = rfc4884;
        skbuff *skb = make();
        ip_error_queue_icmp(sk, skb, ECONNREFUSED, cpu_to_be16(53), 0, skb->data + 20);
        // The queue keeps a packet of its own, so the test still has to free the one it passed in.
        kfree_skb(skb);
        skbuff *q = skb_peek(&sk->sk_error_queue);
        ASSERT_NE(q, nullptr);
        const skb_err_record *serr = skb_err(q);
        EXPECT_EQ(serr->ee.ee_errno, (u32)ECONNREFUSED);
        EXPECT_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_ICMP);
        EXPECT_EQ(serr->ee.ee_type, 3);
        EXPECT_EQ(serr->ee.ee_code, 3);
        // Counted from the outer header: 28 bytes reach the quoted header and 16 more its
        // destination address. The address reported is thus where our datagram was going, not
        // where the error came from.
        EXPECT_EQ(serr->addr_offset, 28 + 16);
        EXPECT_EQ(serr->port, cpu_to_be16(53));
        // 20 + 8 + 20 bytes of headers are skipped, leaving 112: 108 quoted bytes and the 4 of the
        // extension.
        EXPECT_EQ(q->len, total - 48) << "the data starts at the quoted transport header";
        icmp_ext_record ext;
        memcpy(&ext, &serr->ee.ee_data, sizeof ext);
        // The extension's position is counted from the quoted transport header: 128 - 20 = 108.
        // Without the option the record stays zero, even though the extension is just as damaged.
        EXPECT_EQ(ext.len, rfc4884 ? 108 : 0);
        EXPECT_EQ(ext.flags, rfc4884 ? ICMP_EXT_RECORD_INVALID : 0);

        // The ordinary receive messages also accompany an error read, and they come before the
        // error record in the control buffer.
        inet_sk(sk)->cmsg_flags = IP_CMSG_TTL | IP_CMSG_TOS;
        alignas(8) u8 control[128] = {};
        u8 data[8];
        kvec v{data, sizeof data};
        msg_header m{};
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof data);
        sockaddr_in from{};
        int addr_len = 0;
        m.msg_name = &from;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // Only 8 of the 112 queued bytes fit. The rest are dropped with the record, and the
        // truncation flag tells the reader so.
        EXPECT_EQ(ip_error_queue_read(sk, &m, sizeof data, &addr_len), 8);
        EXPECT_TRUE(m.msg_flags & MSG_TRUNC_FLAG);
        EXPECT_EQ(from.sin_addr.s_addr, cpu_to_be32(0xc0000207));
        EXPECT_EQ(from.sin_port, cpu_to_be16(53));
        std::vector<cmsg> c = walk(control, sizeof control - m.msg_controllen);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0].type, IP_TTL);
        EXPECT_EQ(as_int(c[0].data), 61) << "the error's own header";
        EXPECT_EQ(c[1].type, IP_TOS);
        EXPECT_EQ(c[1].data, std::vector<u8>{0x10});
        EXPECT_EQ(c[2].type, IP_RECVERR);
        ASSERT_EQ(c[2].data.size(), 32u);
        sockaddr_in offender;
        memcpy(&offender, c[2].data.data() + 16, sizeof offender);
        EXPECT_EQ(offender.sin_family, AF_INET);
        EXPECT_EQ(offender.sin_addr.s_addr, cpu_to_be32(0xc6336401));
        // The second round of the loop peeks at the head of this queue, so the first round must
        // leave nothing behind.
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    }
}

} // namespace
