// Netlink's hot paths in guest instructions: a generic request acknowledged
// from the sender's sendmsg to the return of its recvmsg, a broadcast to
// four members of one group, and the generic dispatch of a do request
// (family lookup, policy parse of four attributes, the handler) as the
// generic kernel socket's input runs it.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>
#include <net/socket.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5, rounds = 32;
constexpr int BENCH_PROTO = 23; // no owner in this system

int bench_doits;
u32 attr_sum;

int bench_doit(skbuff *, genl_request_info *info)
{
    bench_doits++;
    for (int i = 1; i <= 4; i++)
        if (info->attrs[i])
            attr_sum += nla_get_u32(info->attrs[i]);
    return 0;
}

nla_policy bench_policy[5];

constexpr genl_op_record bench_ops[] = {
    {.doit = bench_doit, .start = nullptr, .dumpit = nullptr, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 1, .internal_flags = 0, .flags = 0, .validate = 0},
};

genl_family_record bench_family()
{
    for (int i = 1; i <= 4; i++)
        bench_policy[i].type = NLA_TYPE_U32;
    genl_family_record f{};
    (void)strscpy(f.name, "kt_nl_bench", sizeof f.name);
    f.version = 1;
    f.maxattr = 4;
    f.policy = bench_policy;
    f.ops = bench_ops;
    f.n_ops = 1;
    return f;
}

// A do request of the bench family with n u32 attributes 1..n; returns
// its length.
u32 build_request(u8 *buf, u16 type, u16 flags, int n)
{
    const u32 len = 20 + 8 * (u32)n;
    nlmsg_header h = {len, type, (u16)(flags | NLM_F_REQUEST), 5, 0};
    memcpy(buf, &h, sizeof h);
    memset(buf + 16, 0, 4);
    buf[16] = 1; // the command
    for (int i = 0; i < n; i++) {
        netlink_attribute a = {8, (u16)(i + 1)};
        const u32 v = (u32)(i + 1) * 10;
        memcpy(buf + 20 + 8 * i, &a, 4);
        memcpy(buf + 24 + 8 * i, &v, 4);
    }
    return len;
}

socket *bound_sock(int proto, u32 port)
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

} // namespace

KTEST(netlink_bench, request_ack_broadcast_and_generic_dispatch)
{
    genl_family_record f = bench_family();
    KT_ASSERT(genl_register_family(&f) == 0);
    const u16 id = (u16)f.id;
    socket *so = bound_sock(NETLINK_GENERIC, 7301);
    KT_ASSERT(so);

    // End to end: a 36-byte request with two attributes and the ack flag;
    // the ack is the error word and the request's header.
    alignas(4) u8 req[64];
    const u32 len = build_request(req, id, NLM_F_ACK, 2);
    KT_EXPECT_EQ(len, 36u);
    alignas(4) u8 in[128];
    long got = 0;
    int bad = 0;
    bench_doits = 0;
    const unsigned long ack_per = ktest::smallest_per_op(batches, rounds, [&] {
        kvec v = {req, len};
        msg_header m{};
        if (kernel_sendmsg(so, &m, &v, 1, len) != (int)len)
            bad++;
        kvec iv = {in, sizeof in};
        msg_header rm{};
        got = kernel_recvmsg(so, &rm, &iv, 1, sizeof in, MSG_DONTWAIT_FLAG);
        s32 error;
        memcpy(&error, in + 16, 4);
        if (got != 36 || reinterpret_cast<nlmsg_header *>(in)->nlmsg_type != NLMSG_ERROR || error != 0)
            bad++;
    });
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(bench_doits, (int)(batches * rounds));

    // Generic dispatch alone: the kernel socket's input on a request of
    // four attributes without the ack flag, so nothing is sent back; the
    // input only pulls the messages it read, so one buffer, put back after
    // each call, serves all.
    sock *gsk = genl_sock_of(&init_net);
    KT_ASSERT(gsk);
    const u32 dlen = build_request(req, id, 0, 4);
    skbuff *skb = alloc_skb(dlen, GFP_KERNEL);
    KT_ASSERT(skb);
    memcpy(skb_put(skb, dlen), req, dlen);
    skb->sk = gsk;
    netlink_cb(skb)->portid = 7301;
    netlink_cb(skb)->sk = so->sk;
    bench_doits = 0;
    attr_sum = 0;
    u8 *const start = skb->data;
    const unsigned long dispatch_per = ktest::smallest_per_op(batches, rounds, [&] {
        nlk_sk(gsk)->netlink_rcv(skb);
        skb->data = start;
        skb->len = dlen;
    });
    skb->sk = nullptr;
    kfree_skb(skb);
    KT_EXPECT_EQ(bench_doits, (int)(batches * rounds));
    KT_EXPECT_EQ(attr_sum, 100u * batches * rounds); // 10 + 20 + 30 + 40 each time
    KT_EXPECT_EQ(skb_queue_len(&so->sk->sk_receive_queue), 0u);
    sock_release(so);
    KT_EXPECT_EQ(genl_unregister_family(&f), 0);

    // Broadcast to four members of group 1 of a test protocol; the queues
    // are emptied between calls, outside the measured call.
    netlink_kernel_config cfg = {};
    cfg.groups = 4;
    sock *ksk = netlink_kernel_create(&init_net, BENCH_PROTO, &cfg);
    KT_ASSERT(ksk);
    socket *members[4] = {};
    for (int i = 0; i < 4; i++) {
        members[i] = bound_sock(BENCH_PROTO, 7310 + (u32)i);
        KT_ASSERT(members[i]);
        int group = 1;
        KT_EXPECT_EQ(members[i]->ops->setsockopt(members[i], SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
                                                 sockopt_kernel(&group), sizeof group),
                     0);
    }
    unsigned long best = ~0ul;
    int delivered = 0, failed = 0;
    for (unsigned b = 0; b < batches; b++) {
        unsigned long spent = 0;
        for (unsigned r = 0; r < rounds; r++) {
            skbuff *m = alloc_skb(64, GFP_KERNEL);
            KT_ASSERT(m);
            memset(skb_put(m, 20), 0x5a, 20);
            const unsigned long t = ktest::tb();
            if (netlink_broadcast(ksk, m, 0, 1, GFP_KERNEL))
                failed++;
            spent += ktest::tb() - t;
            for (auto *s : members) {
                delivered += (int)skb_queue_len(&s->sk->sk_receive_queue);
                skb_queue_purge(&s->sk->sk_receive_queue);
            }
        }
        if (spent < best)
            best = spent;
    }
    KT_EXPECT_EQ(failed, 0);
    KT_EXPECT_EQ(delivered, (int)(4 * batches * rounds));
    const unsigned long per_listener = ktest::per_op(best, rounds * 4);
    for (auto *s : members)
        sock_release(s);
    netlink_kernel_release(ksk);

    printk("bench: netlink: 36-byte request acknowledged end to end %lu, broadcast per listener of 4 %lu, "
           "generic dispatch of a do request with 4 attributes %lu\n",
           ack_per, per_listener, dispatch_per);
}
