// UDP over IPv6 in the running kernel on "lo" with ::1: a 64-byte datagram
// sent on a connected kernel socket and read back with its sender, the
// lookup among 1,000 sockets bound to ::1, and the costs of both in guest
// instructions.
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
#include <uapi/in6.h>
#include "ktest_assert.h"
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

KTEST(udp6, lookup_among_a_thousand_sockets_bound_to_the_loopback_address)
{
    KT_ASSERT(lo_up());
    constexpr unsigned many = 1000;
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
    sock *found = __udp6_lib_lookup(&init_net, &peer, cpu_to_be16(999), &LO6, cpu_to_be16(22500), 1, 0, &udp_table,
                                    nullptr);
    rcu_read_unlock();
    KT_EXPECT(opened == many && found == socks[500]->sk);
    const unsigned long look = ktest::smallest_per_op(batches, rounds, [&] {
        rcu_read_lock();
        (void)__udp6_lib_lookup(&init_net, &peer, cpu_to_be16(999), &LO6, cpu_to_be16(22733), 1, 0, &udp_table,
                                nullptr);
        rcu_read_unlock();
    });
    printk("bench: udp6 __udp6_lib_lookup among 1000 bound sockets %lu instructions\n", look);
    for (unsigned i = 0; i < opened; i++)
        sock_release(socks[i]);
    kfree(socks);
}
