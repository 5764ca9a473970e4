// UDP over IPv4 in the running kernel on "lo" with 127.0.0.1/8: a 64-byte
// datagram sent and read back by kernel sockets, the lookup among 1,000
// bound sockets, a reuse-port group of four sharing 1,000 flows, refused
// options, sends and datagrams that leave every charge as it was, and the
// costs of the first two in guest instructions.
#include <morvu/ktest.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/uio.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/page_alloc.h>
#include <morvu/skbuff.h>
#include <net/inet_sock.h>
#include <net/dev_path.h>
#include <net/ip.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <net/scm.h>
#include <net/socket.h>
#include <uapi/in.h>
#include "ktest_ipv4.h"
#include "ktest_assert.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

using ktest::ip4;

// Each benchmark makes 5 timed runs and reports the cheapest. A run is 32 calls, except in the
// segmentation case, which passes 4. A best run of 3,200 ticks over 32 calls is reported as 3200 *
// 5 / 2 / 32 = 250 instructions.
constexpr unsigned rounds = 32, batches = 5;

// Every case calls this first, so it has to succeed when the device is already up and the address
// is already there. Both changes are made under one hold of the rtnl lock, and the address is
// tried only if the device came up.
bool lo_ready()
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = 0;
    if (!(lo->flags & IFF_UP))
        err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
    if (!err) {
        err = ktest::add_addr(lo, ip4(127, 0, 0, 1), 8);
        // An address left by an earlier call counts as success.
        if (err == -EEXIST)
            err = 0;
    }
    rtnl_unlock();
    return !err;
}

socket *udp_open(u16 port, bool reuseport = false)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    // This has to come before the bind, which is where a port already in use is refused or shared.
    if (reuseport)
        sock_set_reuseport(so->sk);
    if (port) {
        sockaddr_in a = {AF_INET, cpu_to_be16(port), {ip4(127, 0, 0, 1)}, {}};
        if (kernel_bind(so, &a, sizeof a)) {
            sock_release(so);
            return nullptr;
        }
    }
    return so;
}

// Returns what sock_sendmsg returned, the byte count or a negative errno, so refusals can be
// compared exactly. The port is in host order.
int send_to(socket *so, const void *buf, size_t len, u16 port)
{
    sockaddr_in to = {AF_INET, cpu_to_be16(port), {ip4(127, 0, 0, 1)}, {}};
    // kvec has no const form; ITER_SOURCE makes the buffer one that is only read from.
    kvec v = {const_cast<void *>(buf), len};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    const int r = sock_sendmsg(so, &m);
    // lo's receive runs at the next bottom-half end.
    local_bh_disable();
    local_bh_enable();
    return r;
}

// Never sleeps: an empty queue gives -EAGAIN. That makes it fit for timed loops, where a sleep
// would swamp the figure.
int recv_now(socket *so, void *buf, size_t len, sockaddr_in *from = nullptr)
{
    kvec v = {buf, len};
    msg_header m = {};
    m.msg_name = from;
    m.msg_namelen = from ? sizeof *from : 0;
    return kernel_recvmsg(so, &m, &v, 1, len, MSG_DONTWAIT_FLAG);
}

// lo delivers in the sender's softirq, or in ksoftirqd when that ran out
// of time (a loaded host): the first read of a case waits up to a second.
int recv_soon(socket *so, void *buf, size_t len, sockaddr_in *from = nullptr)
{
    int n = recv_now(so, buf, len, from);
    // Only -EAGAIN is tried again. A length or any other error goes back to the caller at once,
    // and -EAGAIN itself after the last try.
    for (int i = 0; i < 1000 && n == -EAGAIN; i++) {
        msleep(1);
        n = recv_now(so, buf, len, from);
    }
    return n;
}

// A datagram from 127.0.0.2:4000 as lo delivers it, its data at the UDP
// header, with a checksum that does not hold.
skbuff *bad_datagram(u16 dport)
{
    skbuff *skb = alloc_skb(128 + 40, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    // 48 bytes are 20 of IPv4 header, 8 of UDP header and 20 of data, which keep the 0x5a fill.
    // This matches the two length fields below, 48 and 28.
    u8 *p = static_cast<u8 *>(skb_put(skb, 48));
    memset(p, 0x5a, 48);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(48);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP_PROTO;
    iph->saddr = ip4(127, 0, 0, 2);
    iph->daddr = ip4(127, 0, 0, 1);
    // The IP header's own sum is made correct, after its fields are final, so that the UDP
    // checksum is the one thing wrong with the packet.
    ip_send_check(iph);
    udphdr *uh = reinterpret_cast<udphdr *>(p + 20);
    uh->source = cpu_to_be16(4000);
    uh->dest = cpu_to_be16(dport);
    uh->len = cpu_to_be16(28);
    // The wrong value must not be zero: over IPv4 a zero field means the sender made no checksum,
    // and nothing would be verified.
    uh->check = cpu_to_be16(0x1234);
    skb->dev = init_net.loopback_dev;
    skb->pkttype = PACKET_HOST;
    // Moves the data past the IP header, while the network header mark set earlier still points at
    // it for the addresses. The transport mark is taken from the current data position, so it has
    // to follow the pull.
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    return skb;
}

} // namespace

KTEST(udp, refused_options_sends_and_datagrams_leave_the_charges_as_they_were)
{
    // Before the charges are read: making it may reclaim.
    KT_SCRATCH(u8, big, [65536]);
    KT_ASSERT(lo_ready());
    socket *so = udp_open(7300);
    KT_ASSERT(so);
    sock *sk = so->sk;
    // The readings every refusal below is measured against. They are taken after the bind, so the
    // socket's own place in the hash slot is already counted.
    const int rmem = atomic_read(&sk->sk_rmem_alloc), fwd = sk->sk_forward_alloc;
    const int wmem = (int)refcount_read(&sk->sk_wmem_alloc), pages = atomic_read(&udp_memory_allocated);
    const int in_use = udp_hashslot(&udp_table, &init_net, 7300)->count;

    // One more than a 16-bit segment size can hold.
    int v = 65536;
    KT_EXPECT_EQ(udp4_setsockopt(sk, SOL_UDP_LEVEL, UDP_SEGMENT, sockopt_kernel(&v), sizeof v), -EINVAL);
    v = 8;
    KT_EXPECT_EQ(udp4_setsockopt(sk, SOL_UDP_LEVEL, UDPLITE_SEND_CSCOV, sockopt_kernel(&v), sizeof v), -ENOPROTOOPT);
    // The value would do, but a length of 2 is shorter than the int the option is read as.
    KT_EXPECT_EQ(udp4_setsockopt(sk, SOL_UDP_LEVEL, UDP_CORK, sockopt_kernel(&v), 2), -EINVAL);
    v = 9;
    KT_EXPECT_EQ(udp4_setsockopt(sk, SOL_UDP_LEVEL, UDP_ENCAP, sockopt_kernel(&v), sizeof v), -ENOPROTOOPT);

    // 65,536 bytes exceed what the 16-bit UDP length can express. The destination is the socket's
    // own port, so a datagram that did get out would show in the receive queue checked at the end.
    KT_EXPECT_EQ(send_to(so, big, sizeof big, 7300), -EMSGSIZE);
    KT_EXPECT_EQ(send_to(so, big, 10, 0), -EINVAL);
    // Length, port and address are those of a good IPv4 destination; the family alone is
    // different, so it alone can cause the refusal.
    sockaddr_in v6 = {10, cpu_to_be16(7300), {ip4(127, 0, 0, 1)}, {}};
    kvec kv = {big, 10};
    msg_header m = {};
    m.msg_name = &v6;
    m.msg_namelen = sizeof v6;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &kv, 1, 10);
    KT_EXPECT_EQ(sock_sendmsg(so, &m), -EAFNOSUPPORT);

    // The counter belongs to the whole namespace, so the case checks its growth by one and not its
    // value.
    const unsigned errs = udp_count_read(&init_net, UDP_MIB_CSUMERRORS, false);
    skbuff *bad = bad_datagram(7300);
    KT_ASSERT(bad);
    // The receive path takes the buffer over, dropped or not, so it is not freed here.
    KT_EXPECT_EQ(udp4_protocol_rcv(bad), 0);
    KT_EXPECT_EQ(udp_count_read(&init_net, UDP_MIB_CSUMERRORS, false), errs + 1);

    // Compared while the socket is still bound, since its release would lower the slot's count.
    KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), rmem);
    KT_EXPECT_EQ(sk->sk_forward_alloc, fwd);
    KT_EXPECT_EQ((int)refcount_read(&sk->sk_wmem_alloc), wmem);
    KT_EXPECT_EQ(atomic_read(&udp_memory_allocated), pages);
    KT_EXPECT_EQ(udp_hashslot(&udp_table, &init_net, 7300)->count, in_use);
    KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
    sock_release(so);
}

// A socket that asked for receive times gets one time message with each
// datagram, however the read's path reports them.
KTEST(udp, a_timestamped_read_carries_one_time_message)
{
    KT_ASSERT(lo_ready());
    socket *rx = udp_open(7104), *tx = udp_open(7105);
    KT_ASSERT(rx && tx);
    sock_set_flag(rx->sk, SOCK_RCVTSTAMP);
    const u8 out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KT_EXPECT_EQ(send_to(tx, out, sizeof out, 7104), 8);
    u8 in[16], ctl[128];
    msg_header m = {};
    int n = -EAGAIN;
    // Up to 100 tries, 10 ms apart. recv_soon would not do here, as it passes no control buffer.
    for (int tries = 0; n == -EAGAIN && tries < 100; tries++) {
        kvec v = {in, sizeof in};
        // A receive moves the control pointer and length on, so each try starts from a fresh
        // header. m lives outside the loop because the length left in it is needed afterwards.
        m = {};
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        n = kernel_recvmsg(rx, &m, &v, 1, sizeof in, MSG_DONTWAIT_FLAG);
        if (n == -EAGAIN)
            msleep(10);
    }
    KT_ASSERT_EQ(n, 8);
    // The messages written, walked from the buffer's start.
    const size_t used = sizeof ctl - m.msg_controllen;
    unsigned int times = 0, others = 0;
    for (size_t at = 0; at + CMSG_HDR_LEN <= used;) {
        cmsg_header h;
        // Copied out because a byte array promises no alignment for the header.
        memcpy(&h, ctl + at, sizeof h);
        // A shorter length would wrap the unsigned subtraction below and send the walk out of the
        // buffer.
        KT_ASSERT(h.cmsg_len >= CMSG_HDR_LEN);
        if (h.cmsg_level == SOL_SOCKET_LEVEL && h.cmsg_type == 29)
            times++;
        else
            others++;
        // Steps by the padded size, since the next header starts at an aligned offset.
        at += cmsg_space(h.cmsg_len - CMSG_HDR_LEN);
    }
    KT_EXPECT_EQ(times, 1u);
    KT_EXPECT_EQ(others, 0u);
    sock_release(rx);
    sock_release(tx);
}

KTEST(udp, a_datagram_on_lo_reaches_its_socket_with_the_sender_address)
{
    KT_ASSERT(lo_ready());
    socket *rx = udp_open(7100), *tx = udp_open(7101);
    KT_ASSERT(rx && tx);
    // The read buffer is twice the datagram's size, so a result of 64 is the datagram's length and
    // not a cut made by the buffer.
    u8 out[64], in[128];
    for (unsigned i = 0; i < sizeof out; i++)
        out[i] = (u8)(i * 5);
    KT_EXPECT_EQ(send_to(tx, out, sizeof out, 7100), 64);
    sockaddr_in from = {};
    KT_EXPECT_EQ(recv_soon(rx, in, sizeof in, &from), 64);
    KT_EXPECT(!memcmp(in, out, sizeof out));
    KT_EXPECT_EQ(be16_to_cpu(from.sin_port), 7101);
    KT_EXPECT_EQ(from.sin_addr.s_addr, ip4(127, 0, 0, 1));
    // Reading the datagram must give back the receive memory it was charged for.
    KT_EXPECT_EQ(atomic_read(&rx->sk->sk_rmem_alloc), 0);

    const unsigned long pair = ktest::smallest_per_op(batches, rounds, [&] {
        (void)send_to(tx, out, sizeof out, 7100);
        (void)recv_now(rx, in, sizeof in);
    });
    printk("bench: udp 64-byte send plus read on lo by kernel sockets %lu instructions\n", pair);
    sock_release(rx);
    sock_release(tx);
}

KTEST(udp, lookup_among_a_thousand_bound_sockets_and_a_reuse_port_group)
{
    KT_ASSERT(lo_ready());
    constexpr unsigned many = 1000;
    // The pointers alone take 8,000 bytes, too much for a kernel stack.
    socket **socks = static_cast<socket **>(kcalloc(many, sizeof(socket *), GFP_KERNEL));
    KT_ASSERT(socks);
    unsigned opened = 0;
    // Port 20000 + i belongs to socks[i]. After a failure opened counts the valid entries, and the
    // release loop below goes no further.
    for (; opened < many; opened++) {
        socks[opened] = udp_open((u16)(20000 + opened));
        if (!socks[opened])
            break;
    }
    KT_EXPECT_EQ(opened, many);
    const __be32 lo = ip4(127, 0, 0, 1);
    rcu_read_lock();
    // The sender matches no socket, so the local address and port decide: port 20500 must find
    // socks[500].
    sock *found = __udp4_lib_lookup(&init_net, ip4(127, 0, 0, 9), cpu_to_be16(999), lo, cpu_to_be16(20500), 1, 0,
                                    &udp_table, nullptr);
    rcu_read_unlock();
    // The count is tested first because socks[500] is null if opening stopped before it.
    KT_EXPECT(opened == many && found == socks[500]->sk);
    const unsigned long look = ktest::smallest_per_op(batches, rounds, [&] {
        rcu_read_lock();
        (void)__udp4_lib_lookup(&init_net, ip4(127, 0, 0, 9), cpu_to_be16(999), lo, cpu_to_be16(20733), 1, 0,
                                &udp_table, nullptr);
        rcu_read_unlock();
    });
    printk("bench: udp __udp4_lib_lookup among 1000 bound sockets %lu instructions\n", look);
    for (unsigned i = 0; i < opened; i++)
        sock_release(socks[i]);
    kfree(socks);

    socket *group[4];
    for (socket *&g : group) {
        g = udp_open(7200, true);
        KT_ASSERT(g);
    }
    unsigned hits[4] = {};
    rcu_read_lock();
    for (unsigned f = 0; f < 1000; f++) {
        sock *sk = __udp4_lib_lookup(&init_net, ip4(10, 0, (f >> 8) & 255, f & 255), cpu_to_be16((u16)(1024 + f)),
                                     lo, cpu_to_be16(7200), 1, 0, &udp_table, nullptr);
        // A lookup that finds nothing, or a socket outside the group, adds to no counter and so
        // lowers the shares.
        for (unsigned i = 0; i < 4; i++)
            hits[i] += sk == group[i]->sk;
    }
    rcu_read_unlock();
    // An even split would be 250 each; 150 leaves room for the unevenness of a hash.
    for (unsigned i = 0; i < 4; i++)
        KT_EXPECT(hits[i] >= 150);
    for (socket *g : group)
        sock_release(g);
}

// A 64 KiB UDP send with a 1,472-byte segment size, as the IPv4 layer hands
// it to a device without UDP segmentation: cut in software into 45 datagrams
// whose lengths and identifications follow on.
KTEST(udp, software_segmentation_of_64_kib_into_1472_byte_datagrams)
{
    KT_ASSERT(lo_ready());
    // Just under 64 KiB, so that both length fields hold the whole send.
    constexpr unsigned hdrs = ETH_HLEN + 20 + 8, mss = 1472, pages = 16, payload = 65000;
    // The linear part holds the 64 reserved bytes and the 42 bytes of headers exactly; the data
    // goes into page fragments.
    skbuff *skb = alloc_skb(hdrs + 64, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    u8 *h = static_cast<u8 *>(skb_put(skb, hdrs));
    memset(h, 0, hdrs);
    h[12] = 0x08;
    auto *iph = reinterpret_cast<iphdr *>(h + ETH_HLEN);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(28 + payload));
    iph->id = cpu_to_be16(100);
    iph->frag_off = cpu_to_be16(IP_DF);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = ip4(127, 0, 0, 1);
    iph->daddr = ip4(127, 0, 0, 1);
    for (unsigned i = 0; i < pages; i++) {
        struct page *p = alloc_page(GFP_KERNEL);
        KT_ASSERT(p);
        memset(page_address(p), (int)i, PAGE_SIZE);
        // The last page carries only the rest: with 4,096-byte pages, 65000 - 15 * 4096 = 3,560
        // bytes. The buffer owns each page from here on.
        skb_add_rx_frag(skb, (int)i, p, 0, i + 1 < pages ? (int)PAGE_SIZE : (int)(payload - (pages - 1) * PAGE_SIZE),
                        PAGE_SIZE);
    }
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + 20);
    auto *uh = reinterpret_cast<udphdr *>(skb_transport_header(skb));
    uh->source = cpu_to_be16(7400);
    uh->dest = cpu_to_be16(7401);
    uh->len = cpu_to_be16((u16)(8 + payload));
    uh->check = cpu_to_be16((u16)~csum_tcpudp_magic(&iph->saddr, &iph->daddr, 8 + payload, IPPROTO_UDP, 0));
    skb->ip_summed = ip_summed_partial;
    // Counted from the buffer's head and not from its data: 64 reserved bytes plus 34 of Ethernet
    // and IP headers make 98. The offset of 6 is the checksum field's place in the UDP header.
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 6;
    skb_sinfo(skb)->gso_size = mss;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    // Rounded up: (65000 + 1471) / 1472 = 45.
    skb_sinfo(skb)->gso_segs = (u16)((payload + mss - 1) / mss);

    // Cuts a clone, so the built buffer can be cut again in each timed round. The features offered
    // lack UDP segmentation, which forces the software path. Errors become null, and the caller
    // owns the returned list.
    auto cut = [&]() -> skbuff * {
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        if (!c)
            return nullptr;
        skbuff *segs = __skb_gso_segment(c, NETIF_F_SG | NETIF_F_HW_CSUM, true);
        kfree_skb(c);
        return IS_ERR(segs) ? nullptr : segs;
    };
    skbuff *segs = cut();
    KT_ASSERT(segs);
    unsigned n = 0, bytes = 0;
    bool ok = true;
    for (skbuff *s = segs; s; s = s->next, n++) {
        const iphdr *si = reinterpret_cast<const iphdr *>(skb_network_header(s));
        const udphdr *su = reinterpret_cast<const udphdr *>(skb_transport_header(s));
        const unsigned len = be16_to_cpu(su->len) - 8;
        // Datagrams 0 to 43 carry 1,472 bytes each and the last 65000 % 1472 = 232, with
        // identification 144 and a total length of 260. One flag gathers the results over the
        // whole list.
        ok = ok && be16_to_cpu(si->id) == 100 + n && be16_to_cpu(si->tot_len) == len + 28 &&
             (s->next ? len == mss : len == payload % mss);
        bytes += len;
    }
    kfree_skb_list(segs);
    KT_EXPECT_EQ(n, (payload + mss - 1) / mss);
    KT_EXPECT_EQ(bytes, payload);
    KT_EXPECT(ok);
    // A timed call covers the clone, the cut and the freeing of all segments; dividing by n gives
    // the cost per datagram.
    const unsigned long each = ktest::smallest_per_op(batches, 4, [&] { kfree_skb_list(cut()); });
    printk("bench: udp software segmentation of 64 KiB into 1472-byte datagrams %lu instructions per datagram\n",
           each / n);
    kfree_skb(skb);
}
