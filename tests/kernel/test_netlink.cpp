// Netlink kernel sockets on the running kernel: a test protocol's kernel
// socket and user sockets on it, unicast both ways, broadcast and its
// errors, the listener test, error broadcast and the registration count.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/string.h>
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

socket *user_sock(u32 port)
{
    socket *so;
    if (sock_create_kern(&init_net, AF_NETLINK, 3, TEST_PROTO, &so))
        return nullptr;
    sockaddr_netlink a = {AF_NETLINK, 0, port, 0};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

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

} // namespace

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
