// UDP over IPv6 in the running kernel on "lo" with ::1: a 64-byte datagram
// sent on a connected kernel socket and read back with its sender, the
// lookup among 1,000 sockets bound to ::1, and the costs of both in guest
// instructions; on a ktnet device, the costs of a connected send to the
// frame handed to the device, of a frame to the reader's buffer, and of
// raw delivery to one socket.
#include <morvu/ktest.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/uio.h>
#include <net/inet_sock.h>
#include <net/dev_path.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/udp6.h>
#include <net/addrconf.h>
#include <net/ip6_core_calls.h>
#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/ethernet.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <uapi/in6.h>
#include "ktest_assert.h"
#include <morvu/mmzone.h>
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned rounds = 32, batches = 5;
constexpr in6_addr LO6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

bool lo_up()
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = 0;
    if (!(lo->flags & IFF_UP))
        err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
    rtnl_unlock();
    return !err;
}

sockaddr_in6 lo6(u16 port)
{
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(port);
    a.sin6_addr = LO6;
    return a;
}

socket *udp6_open(u16 port)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    if (port) {
        sockaddr_in6 a = lo6(port);
        if (kernel_bind(so, &a, sizeof a)) {
            sock_release(so);
            return nullptr;
        }
    }
    return so;
}

int send_now(socket *so, const void *buf, size_t len)
{
    kvec v = {const_cast<void *>(buf), len};
    msg_header m = {};
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    const int r = sock_sendmsg(so, &m);
    // lo's receive runs at the next bottom-half end.
    local_bh_disable();
    local_bh_enable();
    return r;
}

int recv_now(socket *so, void *buf, size_t len, sockaddr_in6 *from = nullptr)
{
    kvec v = {buf, len};
    msg_header m = {};
    m.msg_name = from;
    m.msg_namelen = from ? sizeof *from : 0;
    return kernel_recvmsg(so, &m, &v, 1, len, MSG_DONTWAIT_FLAG);
}

// lo delivers in the sender's softirq, or in ksoftirqd when that ran out
// of time (a loaded host): the first read of a case waits up to a second.
int recv_soon(socket *so, void *buf, size_t len, sockaddr_in6 *from = nullptr)
{
    int n = recv_now(so, buf, len, from);
    for (int i = 0; i < 1000 && n == -EAGAIN; i++) {
        msleep(1);
        n = recv_now(so, buf, len, from);
    }
    return n;
}

} // namespace

KTEST(udp6, a_connected_send_on_lo_reaches_its_socket_with_the_sender_address)
{
    KT_ASSERT(lo_up());
    socket *rx = udp6_open(7600), *tx = udp6_open(7601);
    KT_ASSERT(rx && tx);
    sockaddr_in6 to = lo6(7600);
    KT_EXPECT_EQ(kernel_connect(tx, &to, sizeof to, 0), 0);
    u8 out[64], in[128];
    for (unsigned i = 0; i < sizeof out; i++)
        out[i] = (u8)(i * 3);
    const unsigned sent = udp6_count_read(&init_net, UDP_MIB_OUTDATAGRAMS, false);
    KT_EXPECT_EQ(send_now(tx, out, sizeof out), 64);
    sockaddr_in6 from = {};
    KT_EXPECT_EQ(recv_soon(rx, in, sizeof in, &from), 64);
    KT_EXPECT(!memcmp(in, out, sizeof out));
    KT_EXPECT_EQ(be16_to_cpu(from.sin6_port), 7601);
    KT_EXPECT(!memcmp(&from.sin6_addr, &LO6, 16));
    KT_EXPECT_EQ(udp6_count_read(&init_net, UDP_MIB_OUTDATAGRAMS, false), sent + 1);
    KT_EXPECT_EQ(atomic_read(&rx->sk->sk_rmem_alloc), 0);

    const unsigned long pair = ktest::smallest_per_op(batches, rounds, [&] {
        (void)send_now(tx, out, sizeof out);
        (void)recv_now(rx, in, sizeof in);
    });
    printk("bench: udp6 64-byte connected send plus read on lo by kernel sockets %lu instructions\n", pair);
    sock_release(rx);
    sock_release(tx);
}

KTEST(udp6, lookup_among_up_to_a_thousand_sockets_bound_to_the_loopback_address)
{
    KT_ASSERT(lo_up());
    // A bound socket costs about 1.45 KB: in a small memory as many as
    // take half the pages above the high watermark (1,000 need 354 pages),
    // so that reclaim of others' pages does not decide the outcome. The
    // lookup's figure is for 1,000.
    constexpr unsigned most = 1000;
    const zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    const long room = zone_page_state(z, NR_FREE_PAGES) - (long)high_wmark_pages(z);
    const unsigned many = (unsigned)clamp<long>(room * 3 / 2, 64, most);
    socket **socks = static_cast<socket **>(kcalloc(many, sizeof(socket *), GFP_KERNEL));
    KT_ASSERT(socks);
    unsigned opened = 0;
    for (; opened < many; opened++) {
        socks[opened] = udp6_open((u16)(22000 + opened));
        if (!socks[opened])
            break;
    }
    KT_EXPECT_EQ(opened, many);
    in6_addr peer = LO6;
    peer.s6_addr[15] = 9;
    rcu_read_lock();
    sock *found = __udp6_lib_lookup(&init_net, &peer, cpu_to_be16(999), &LO6, cpu_to_be16((u16)(22000 + many / 2)),
                                    1, 0, &udp_table, nullptr);
    rcu_read_unlock();
    KT_EXPECT(opened == many && found == socks[many / 2]->sk);
    const unsigned long look = ktest::smallest_per_op(batches, rounds, [&] {
        rcu_read_lock();
        (void)__udp6_lib_lookup(&init_net, &peer, cpu_to_be16(999), &LO6, cpu_to_be16(22733), 1, 0, &udp_table,
                                nullptr);
        rcu_read_unlock();
    });
    if (many == most)
        printk("bench: udp6 __udp6_lib_lookup among 1000 bound sockets %lu instructions\n", look);
    for (unsigned i = 0; i < opened; i++)
        sock_release(socks[i]);
    kfree(socks);
}

namespace {

constexpr in6_addr NEAR6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr in6_addr PEER6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constexpr u8 BENCH_RAW_PROTO = 253;

sockaddr_in6 at(const in6_addr &a, u16 port)
{
    sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = cpu_to_be16(port);
    s.sin6_addr = a;
    return s;
}

socket *bound_connected(int type, int proto, u16 lport, u16 rport)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, type, proto, &so))
        return nullptr;
    sockaddr_in6 l = at(NEAR6, lport), r = at(PEER6, rport);
    if (kernel_bind(so, &l, sizeof l) || kernel_connect(so, &r, sizeof r, 0)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

// A frame from the peer as the device hands it over: the IPv6 header at
// the data, then the body; a UDP body gets its length and sum.
skbuff *from_peer(net_device *dev, u8 next, const u8 *body, unsigned len)
{
    skbuff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + len));
    memset(p, 0, 40);
    p[0] = 0x60;
    p[4] = (u8)(len >> 8);
    p[5] = (u8)len;
    p[6] = next;
    p[7] = 64;
    memcpy(p + 8, &PEER6, 16);
    memcpy(p + 24, &NEAR6, 16);
    memcpy(p + 40, body, len);
    if (next == IPPROTO_UDP_PROTO) {
        p[44] = (u8)(len >> 8);
        p[45] = (u8)len;
        p[46] = p[47] = 0;
        in6_addr s = PEER6, d = NEAR6;
        u16 sum = csum_ipv6_magic(&s, &d, len, IPPROTO_UDP_PROTO, csum_partial(p + 40, (int)len, 0));
        if (!sum)
            sum = 0xffff;
        memcpy(p + 46, &sum, 2);
    }
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->pkttype = PACKET_HOST;
    return skb;
}

} // namespace

KTEST(udp6, send_to_the_device_receive_to_the_reader_and_raw_delivery_costs)
{
    net_device *dev = nullptr, *other = nullptr;
    KT_ASSERT(ktnet_pair(&dev, &other));
    // The other end stays down: what the device takes is freed there.
    dev->header_ops = &eth_header_ops;
    rtnl_lock();
    int err = dev_open(dev, nullptr);
    if (!err)
        err = inet6_addr_add(dev, &NEAR6, 64, IFA_F_NODAD);
    rtnl_unlock();
    KT_ASSERT(err == 0);
    neighbour *n = neigh_create(&nd_tbl, &PEER6, dev);
    KT_ASSERT(!IS_ERR(n));
    static constexpr u8 peer_mac[6] = {0x02, 0x6b, 0x74, 0, 0x76, 2};
    KT_EXPECT_EQ(neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neigh_release(n);
    // The link-local address's detection and reports are over before the
    // device's frames are counted.
    msleep(1300);

    // Send: system call layer to the frame the device takes.
    socket *tx = bound_connected(DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, 7700, 7701);
    KT_ASSERT(tx);
    u8 out[64];
    for (unsigned i = 0; i < sizeof out; i++)
        out[i] = (u8)i;
    auto send = [&] {
        kvec v = {out, sizeof out};
        msg_header m = {};
        iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, sizeof out);
        return sock_sendmsg(tx, &m);
    };
    const int xmits0 = ktnet_of(dev)->xmits;
    KT_EXPECT_EQ(send(), 64);
    KT_EXPECT(ktnet_of(dev)->xmits - xmits0 >= 1);
    const unsigned long send_cost = ktest::smallest_per_op(batches, rounds, [&] { (void)send(); });
    KT_EXPECT(ktnet_of(dev)->xmits - xmits0 >= (int)(1 + batches * rounds));
    sock_release(tx);
    // The goal ends at dev_queue_xmit: a frame of the same size handed to
    // the device's dev_queue_xmit alone (ktnet's transmit) is left out.
    unsigned long xmit_best = ~0ul;
    for (unsigned b = 0; b < batches; b++) {
        skbuff *skbs[rounds];
        for (unsigned i = 0; i < rounds; i++) {
            skbs[i] = alloc_skb(256, GFP_KERNEL);
            KT_ASSERT(skbs[i]);
            skb_reserve(skbs[i], 64 + ETH_HLEN);
            memset(skb_put(skbs[i], 40 + 8 + sizeof out), 0, 40 + 8 + sizeof out);
            skb_reset_network_header(skbs[i]);
            auto *eh = static_cast<ethhdr *>(skb_push(skbs[i], ETH_HLEN));
            memcpy(eh->h_dest, peer_mac, ETH_ALEN);
            memcpy(eh->h_source, dev->dev_addr, ETH_ALEN);
            eh->h_proto = cpu_to_be16(ETH_P_IPV6);
            skb_reset_mac_header(skbs[i]);
            skbs[i]->dev = dev;
            skbs[i]->protocol = cpu_to_be16(ETH_P_IPV6);
        }
        // Counted with bottom halves off: a timer's report (MLD, DAD) may
        // go out through the same device once they are back on.
        local_bh_disable();
        const int xmits1 = ktnet_of(dev)->xmits;
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            (void)dev_queue_xmit(skbs[i]);
        const unsigned long t = ktest::tb() - t0;
        const int xmitted = ktnet_of(dev)->xmits - xmits1;
        local_bh_enable();
        KT_EXPECT_EQ(xmitted, (int)rounds);
        if (t < xmit_best)
            xmit_best = t;
    }
    const unsigned long xmit_cost = ktest::per_op(xmit_best, rounds);

    // Receive: a frame for a connected socket, found by early
    // demultiplexing, to the bytes in the reader's buffer.
    socket *rx = bound_connected(DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, 7702, 7703);
    KT_ASSERT(rx);
    u8 dgram[8 + 64] = {0x1e, 0x17, 0x1e, 0x16}; // 7703 to 7702
    memcpy(dgram + 8, out, sizeof out);
    u8 in[128];
    auto arrive = [&](skbuff *skb) {
        rcu_read_lock();
        local_bh_disable();
        (void)ipv6_packet_type.func(skb, dev, &ipv6_packet_type, dev);
        local_bh_enable();
        rcu_read_unlock();
    };
    skbuff *first = from_peer(dev, IPPROTO_UDP_PROTO, dgram, sizeof dgram);
    KT_ASSERT(first);
    arrive(first);
    sockaddr_in6 from = {};
    KT_EXPECT_EQ(recv_now(rx, in, sizeof in, &from), 64);
    KT_EXPECT(!memcmp(in, out, sizeof out));
    KT_EXPECT(!memcmp(&from.sin6_addr, &PEER6, 16) && be16_to_cpu(from.sin6_port) == 7703);
    unsigned long best = ~0ul;
    int got = 0;
    skbuff *frames[rounds];
    for (unsigned b = 0; b < batches; b++) {
        for (unsigned i = 0; i < rounds; i++)
            frames[i] = from_peer(dev, IPPROTO_UDP_PROTO, dgram, sizeof dgram);
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++) {
            if (frames[i])
                arrive(frames[i]);
            got += recv_now(rx, in, sizeof in) == 64;
        }
        const unsigned long t = ktest::tb() - t0;
        if (t < best)
            best = t;
    }
    const unsigned long recv_cost = ktest::per_op(best, rounds);
    KT_EXPECT_EQ(got, (int)(batches * rounds));
    sock_release(rx);

    // Raw delivery: one protocol-253 socket gets its copy of each packet.
    socket *raw = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, RAW_SOCKET_TYPE, BENCH_RAW_PROTO, &raw) == 0);
    u8 body[64] = {};
    best = ~0ul;
    int delivered = 0;
    for (unsigned b = 0; b < batches; b++) {
        skbuff *skb = from_peer(dev, BENCH_RAW_PROTO, body, sizeof body);
        KT_ASSERT(skb);
        skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->iif = dev->ifindex;
        rcu_read_lock();
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            delivered += raw6_deliver_local(skb, BENCH_RAW_PROTO);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        rcu_read_unlock();
        if (t < best)
            best = t;
        KT_EXPECT_EQ(skb_queue_len(&raw->sk->sk_receive_queue), rounds);
        skb_queue_purge(&raw->sk->sk_receive_queue);
        kfree_skb(skb);
    }
    const unsigned long raw_cost = ktest::per_op(best, rounds);
    KT_EXPECT_EQ(delivered, (int)(batches * rounds));
    sock_release(raw);
    ktnet_unregister(dev);
    ktnet_unregister(other);
    printk("bench: udp6 64-byte connected send to the device %lu instructions, frame to the reader with early "
           "demultiplexing %lu, raw delivery to one socket %lu; the send to dev_queue_xmit %lu (the device's "
           "dev_queue_xmit on ktnet %lu)\n",
           send_cost, recv_cost, raw_cost, send_cost > xmit_cost ? send_cost - xmit_cost : 0, xmit_cost);
}
