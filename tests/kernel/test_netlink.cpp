// Netlink kernel sockets on the running kernel: a test protocol's kernel
// socket and user sockets on it, unicast both ways, broadcast and its
// errors, the listener test, error broadcast and the registration count;
// taps on a monitor device.
#include "ktest_netdev.h"
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <net/rtnetlink.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>
#include <net/socket.h>

namespace {

constexpr int TEST_PROTO = 21; // no owner in this system

int inputs;
u32 last_sender;

void test_input(skbuff *skb)
{
    inputs++;
    last_sender = netlink_cb(skb)->portid;
}

socket *user_sock_on(int proto, u32 port)
{
    socket *so;
    if (sock_create_kern(&init_net, AF_NETLINK, 3, proto, &so))
        return nullptr;
    sockaddr_netlink a = {AF_NETLINK, 0, port, 0};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

socket *user_sock(u32 port) { return user_sock_on(TEST_PROTO, port); }

int join(socket *so, int opt, int group)
{
    return so->ops->setsockopt(so, SOL_NETLINK, opt, sockopt_kernel(&group), sizeof group);
}

skbuff *message(unsigned int len)
{
    skbuff *skb = alloc_skb(len, GFP_KERNEL);
    if (skb)
        memset(skb_put(skb, len), 0x5a, len);
    return skb;
}

// A monitor device: its transmit slot records what the taps hand it.
struct tap_seen {
    u16 protocol;
    u8 pkttype;
    u32 len;
    u8 first;
};
tap_seen seen[16];
unsigned int seen_count;

int monitor_xmit(skbuff *skb, net_device *)
{
    if (seen_count < 16)
        seen[seen_count++] = {be16_to_cpu(skb->protocol), (u8)skb->pkttype, skb->len, skb->len ? skb->data[0] : (u8)0};
    consume_skb(skb);
    return NETDEV_TX_OK;
}

constexpr netdev_ops monitor_ops = {.ndo_start_xmit = monitor_xmit};

void monitor_setup(net_device *dev)
{
    dev->dev_ops = &monitor_ops;
    dev->type = ARPHRD_NETLINK;
    dev->flags = IFF_NOARP;
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 0;
    dev->mtu = 16384;
    dev->min_mtu = 0;
    dev->max_mtu = 0xFFFFFFFFu;
}

constexpr int TAP_PROTO = 5;       // a mirrored protocol no code of this system owns
constexpr int UNTAPPED_PROTO = 22; // neither mirrored nor owned

void tap_input(skbuff *) {}

} // namespace

KTEST(netlink, taps_mirror_unicast_and_broadcast)
{
    // Only a monitor device can be a tap.
    net_device *eth = ktnet_alloc(1, 1);
    KT_EXPECT(eth != nullptr);
    if (eth) {
        netlink_tap_entry wrong = {eth, nullptr, {}};
        KT_EXPECT_EQ(netlink_add_tap(&wrong), -EINVAL);
        free_netdev(eth);
    }

    net_device *mon = alloc_netdev(0, "nlmon%d", NET_NAME_ENUM, monitor_setup);
    KT_EXPECT(mon != nullptr);
    if (!mon)
        return;
    KT_EXPECT_EQ(register_netdev(mon), 0);
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(mon, nullptr), 0);
    rtnl_unlock();

    netlink_kernel_config cfg = {};
    cfg.input = tap_input;
    sock *ksk = netlink_kernel_create(&init_net, TAP_PROTO, &cfg);
    socket *a = user_sock_on(TAP_PROTO, 7001), *b = user_sock_on(TAP_PROTO, 7002);
    sock *ksk_other = netlink_kernel_create(&init_net, UNTAPPED_PROTO, &cfg);
    socket *other = user_sock_on(UNTAPPED_PROTO, 7003);
    KT_EXPECT(ksk && a && b && ksk_other && other);
    netlink_tap_entry tap = {mon, nullptr, {}};
    KT_EXPECT_EQ(netlink_add_tap(&tap), 0);

    if (ksk && a && b && ksk_other && other) {
        seen_count = 0;
        // Kernel to user: the copy is the user socket's, type 6.
        skbuff *m = message(24);
        m->data[0] = 0x11;
        KT_EXPECT_EQ(netlink_unicast(ksk, m, 7002, 1), 24);
        // User to kernel: the kernel socket's, type 7.
        char byte = 0x22;
        kvec v = {&byte, 1};
        msg_header mh{};
        sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        KT_EXPECT_EQ(kernel_sendmsg(a, &mh, &v, 1, 1), 1);
        // Kernel to kernel is not mirrored.
        KT_EXPECT_EQ(netlink_unicast(ksk, message(8), 0, 1), 8);
        // Broadcast: one copy per receiving member.
        KT_EXPECT_EQ(join(a, NETLINK_ADD_MEMBERSHIP, 2), 0);
        KT_EXPECT_EQ(join(b, NETLINK_ADD_MEMBERSHIP, 2), 0);
        m = message(12);
        m->data[0] = 0x33;
        KT_EXPECT_EQ(netlink_broadcast(ksk, m, 0, 2, GFP_KERNEL), 0);
        // Traffic of a protocol outside the mirrored set is not copied.
        KT_EXPECT_EQ(kernel_sendmsg(other, &mh, &v, 1, 1), 1);
        KT_EXPECT_EQ(netlink_unicast(ksk_other, message(4), 7003, 1), 4);

        KT_EXPECT_EQ(seen_count, 4u);
        const tap_seen want[] = {{TAP_PROTO, PACKET_USER, 24, 0x11},
                                 {TAP_PROTO, PACKET_KERNEL, 1, 0x22},
                                 {TAP_PROTO, PACKET_USER, 12, 0x33},
                                 {TAP_PROTO, PACKET_USER, 12, 0x33}};
        for (unsigned int i = 0; i < 4 && i < seen_count; i++) {
            KT_EXPECT_EQ(seen[i].protocol, want[i].protocol);
            KT_EXPECT_EQ(seen[i].pkttype, want[i].pkttype);
            KT_EXPECT_EQ(seen[i].len, want[i].len);
            KT_EXPECT_EQ(seen[i].first, want[i].first);
        }
        // The original buffers stay queued, whole, for their sockets.
        KT_EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 1u);
        KT_EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 2u);
    }

    // Removed once it is gone: nothing more reaches the device; a second
    // removal is refused with its message.
    KT_EXPECT_EQ(netlink_remove_tap(&tap), 0);
    if (ksk && b) {
        const unsigned int before = seen_count;
        KT_EXPECT_EQ(netlink_unicast(ksk, message(8), 7002, 1), 8);
        KT_EXPECT_EQ(seen_count, before);
    }
    KT_EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV);

    if (a)
        sock_release(a);
    if (b)
        sock_release(b);
    if (other)
        sock_release(other);
    if (ksk_other)
        netlink_kernel_release(ksk_other);
    if (ksk)
        netlink_kernel_release(ksk);
    unregister_netdev(mon);
    free_netdev(mon);
}

KTEST(netlink, kernel_socket_delivery_and_groups)
{
    netlink_kernel_config cfg = {};
    cfg.groups = 40;
    cfg.input = test_input;
    sock *ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
    KT_EXPECT(ksk != nullptr);
    if (!ksk)
        return;
    KT_EXPECT_EQ(nl_table[TEST_PROTO].registered, 1u);
    KT_EXPECT_EQ(nl_table[TEST_PROTO].groups, 40u);
    KT_EXPECT(netlink_kernel_create(&init_net, TEST_PROTO, &cfg) == nullptr); // port 0 is taken
    KT_EXPECT_EQ(nl_table[TEST_PROTO].registered, 1u);

    socket *a = user_sock(9001), *b = user_sock(9002);
    KT_EXPECT(a && b);
    if (!a || !b)
        return;

    // A user sender reaches the kernel socket's input on port 0.
    char byte = 1;
    kvec v = {&byte, 1};
    msg_header m{};
    sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    KT_EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, 1), 1);
    KT_EXPECT_EQ(inputs, 1);
    KT_EXPECT_EQ(last_sender, 9001u);

    // Unicast from the kernel.
    KT_EXPECT_EQ(netlink_unicast(ksk, message(20), 9002, 1), 20);
    KT_EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
    KT_EXPECT_EQ(netlink_unicast(ksk, message(20), 9999, 1), -ECONNREFUSED);

    // Groups: the listener test follows membership.
    KT_EXPECT_EQ(netlink_broadcast(ksk, message(8), 0, 3, GFP_KERNEL), -ESRCH);
    KT_EXPECT(!netlink_has_listeners(ksk, 3));
    KT_EXPECT(!netlink_has_listeners(ksk, 0));
    KT_EXPECT_EQ(join(a, NETLINK_ADD_MEMBERSHIP, 3), 0);
    KT_EXPECT_EQ(join(b, NETLINK_ADD_MEMBERSHIP, 35), 0);
    KT_EXPECT(netlink_has_listeners(ksk, 3));
    KT_EXPECT(netlink_has_listeners(ksk, 35));
    KT_EXPECT_EQ(join(b, NETLINK_ADD_MEMBERSHIP, 41), -EINVAL);
    KT_EXPECT_EQ(netlink_broadcast(ksk, message(8), 0, 3, GFP_KERNEL), 0);
    KT_EXPECT_EQ(skb_queue_len(&a->sk->sk_receive_queue), 1u);
    KT_EXPECT_EQ(netlink_broadcast(ksk, message(8), 9001, 3, GFP_KERNEL), -ESRCH); // the only member excluded

    // Error broadcast: a member that asked for no overrun errors is counted.
    KT_EXPECT_EQ(join(b, NETLINK_ADD_MEMBERSHIP, 3), 0);
    KT_EXPECT_EQ(join(b, NETLINK_NO_ENOBUFS, 1), 0);
    KT_EXPECT_EQ(netlink_set_err(ksk, 0, 3, -ENOBUFS), 1);
    KT_EXPECT_EQ(a->sk->sk_err, ENOBUFS);
    KT_EXPECT_EQ(b->sk->sk_err, 0);
    a->sk->sk_err = 0;

    // A full receiver: non-blocking unicast fails, the overrun is reported
    // once; broadcast reports a miss to a member that asked for it.
    skb_queue_purge(&a->sk->sk_receive_queue);
    a->sk->sk_rcvbuf = 0;
    atomic_set(&a->sk->sk_rmem_alloc, 1);
    KT_EXPECT_EQ(netlink_unicast(ksk, message(8), 9001, 1), -EAGAIN);
    KT_EXPECT_EQ(a->sk->sk_err, ENOBUFS);
    a->sk->sk_err = 0;
    KT_EXPECT_EQ(netlink_unicast(ksk, message(8), 9001, 1), -EAGAIN);
    KT_EXPECT_EQ(a->sk->sk_err, 0); // still congested: once per episode
    KT_EXPECT_EQ(join(a, NETLINK_BROADCAST_ERROR, 1), 0);
    KT_EXPECT_EQ(join(b, NETLINK_DROP_MEMBERSHIP, 3), 0);
    KT_EXPECT_EQ(netlink_broadcast(ksk, message(8), 0, 3, GFP_KERNEL), -ENOBUFS);
    atomic_set(&a->sk->sk_rmem_alloc, 0);
    a->sk->sk_rcvbuf = 1 << 16;

    KT_EXPECT_EQ(join(a, NETLINK_DROP_MEMBERSHIP, 3), 0);
    KT_EXPECT(!netlink_has_listeners(ksk, 3));
    KT_EXPECT(netlink_has_listeners(ksk, 35));
    sock_release(a);
    KT_EXPECT(netlink_has_listeners(ksk, 35));
    sock_release(b);
    KT_EXPECT(!netlink_has_listeners(ksk, 35));
    netlink_kernel_release(ksk);
    KT_EXPECT_EQ(nl_table[TEST_PROTO].registered, 0u);
    KT_EXPECT(nl_table[TEST_PROTO].listeners == nullptr);
}
