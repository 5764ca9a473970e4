// Generic netlink on the running kernel: registration (fixed and cyclic
// ids, duplicate names, group numbers from the bitmap) and dispatch of a
// test family's requests from a kernel-made generic socket: do handlers,
// permission and header checks, and a dump that fails on its first call.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>
#include <net/socket.h>
#include <morvu/hardirq.h>
#include <morvu/workqueue.h>

namespace {

int doits;

int test_doit(skbuff *, genl_request_info *info)
{
    doits++;
    return info->attrs && info->attrs[1] ? (int)-nla_get_u32(info->attrs[1]) : 0;
}

int failing_dump(skbuff *, netlink_dump_context *) { return -EMSGSIZE; }

// A dump that never ends by itself, and a done function that sleeps.
int endless_dump(skbuff *skb, netlink_dump_context *cb)
{
    if (!nlmsg_put(skb, 0, cb->nlh->nlmsg_seq, 16, 4, NLM_F_MULTI))
        return -EMSGSIZE;
    return (int)skb->len;
}
int done_calls;
bool done_in_task;
int sleeping_done(netlink_dump_context *)
{
    done_calls++;
    done_in_task = !in_interrupt();
    return 0;
}

nla_policy test_policy[2];

constexpr genl_op_record test_ops[] = {
    {.doit = test_doit, .start = nullptr, .dumpit = failing_dump, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 1, .internal_flags = 0, .flags = 0, .validate = 0},
    {.doit = test_doit, .start = nullptr, .dumpit = nullptr, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 2, .internal_flags = 0, .flags = GENL_ADMIN_PERM, .validate = 0},
};

constexpr genl_op_record endless_ops[] = {
    {.doit = nullptr, .start = nullptr, .dumpit = endless_dump, .done = sleeping_done, .policy = nullptr,
     .maxattr = 0, .cmd = 1, .internal_flags = 0, .flags = 0, .validate = GENL_DONT_VALIDATE_DUMP},
};

constexpr genl_mcast_group_record two_groups[] = {{"one", 0, 0}, {"two", 0, 0}};

genl_family_record make_family(const char *name)
{
    genl_family_record f{};
    (void)strscpy(f.name, name, sizeof f.name);
    f.version = 1;
    f.maxattr = 1;
    f.policy = test_policy;
    f.ops = test_ops;
    f.n_ops = 2;
    return f;
}

struct reply {
    long len;
    nlmsg_header h;
    s32 error;
};

// Sends one request of the family with the given command and flags (and
// an optional u32 attribute 1), then reads one message back.
reply exchange(socket *so, u16 type, u8 cmd, u16 flags, int attr_value = -1, u32 len_override = 0, bool named = false)
{
    alignas(4) u8 buf[64] = {};
    u32 len = 20;
    if (attr_value >= 0) {
        netlink_attribute a = {8, 1};
        memcpy(buf + 20, &a, 4);
        const u32 v = (u32)attr_value;
        memcpy(buf + 24, &v, 4);
        len = 28;
    }
    nlmsg_header h = {len_override ? len_override : len, type, (u16)(flags | NLM_F_REQUEST), 77, 0};
    memcpy(buf, &h, sizeof h);
    buf[16] = cmd;
    kvec v = {buf, len_override ? len_override : len};
    msg_header m{};
    sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    if (named) {
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
    }
    reply r{};
    if (kernel_sendmsg(so, &m, &v, 1, v.len) < 0)
        return r;
    static u8 in[256];
    kvec iv = {in, sizeof in};
    msg_header rm{};
    r.len = kernel_recvmsg(so, &rm, &iv, 1, sizeof in, MSG_DONTWAIT_FLAG);
    if (r.len >= 20) {
        memcpy(&r.h, in, sizeof r.h);
        memcpy(&r.error, in + 16, sizeof r.error);
    }
    return r;
}

} // namespace

KTEST(genetlink, registration_ids_names_and_groups)
{
    genl_family_record a = make_family("kt_genl_a");
    genl_family_record dup = make_family("kt_genl_a");
    genl_family_record b = make_family("kt_genl_b");
    genl_family_record dq = make_family("VFS_DQUOT");
    static constexpr genl_mcast_group_record one_group[] = {{"events", 0, 0}};
    dq.mcgrps = one_group;
    dq.n_mcgrps = 1;
    a.mcgrps = two_groups;
    a.n_mcgrps = 2;

    KT_EXPECT_EQ(genl_register_family(&a), 0);
    KT_EXPECT(a.id >= GENL_START_ALLOC);
    // 0, 1 and 16-18 are reserved; families registered at start-up (the
    // "ethtool" family's "monitor") may hold the first free ones.
    KT_EXPECT(a.mcgrp_offset >= 2u && (a.mcgrp_offset + 1 < 16u || a.mcgrp_offset > 18u));
    KT_EXPECT_EQ(genl_register_family(&dup), -EEXIST);
    KT_EXPECT_EQ(genl_register_family(&dq), 0);
    KT_EXPECT_EQ(dq.id, 17u);
    KT_EXPECT_EQ(dq.mcgrp_offset, 17u);
    const unsigned int a_id = a.id;
    KT_EXPECT_EQ(genl_unregister_family(&a), 0);
    KT_EXPECT_EQ(genl_unregister_family(&a), -ENOENT);
    KT_EXPECT_EQ(genl_register_family(&b), 0);
    KT_EXPECT_EQ(b.id, a_id + 1); // cyclic: the freed id is not reused at once

    genl_op_record twins[2] = {test_ops[0], test_ops[0]};
    genl_family_record bad = make_family("kt_genl_bad");
    bad.ops = twins;
    KT_EXPECT_EQ(genl_register_family(&bad), -EINVAL); // two operations share a command
    KT_EXPECT_EQ(genl_unregister_family(&b), 0);
    KT_EXPECT_EQ(genl_unregister_family(&dq), 0);
}

KTEST(genetlink, dispatch_of_a_test_family)
{
    test_policy[1].type = NLA_TYPE_U32;
    genl_family_record f = make_family("kt_genl_d");
    KT_EXPECT_EQ(genl_register_family(&f), 0);
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);
    const u16 id = (u16)f.id;

    doits = 0;
    reply r = exchange(so, id, 1, NLM_F_ACK);
    KT_EXPECT_EQ(r.len, 36);
    KT_EXPECT_EQ(r.h.nlmsg_type, NLMSG_ERROR);
    KT_EXPECT_EQ(r.error, 0);
    KT_EXPECT_EQ(doits, 1);
    r = exchange(so, id, 1, 0, 22); // the handler fails with the attribute's value
    KT_EXPECT_EQ(r.error, -22);
    KT_EXPECT_EQ(r.len, 16 + 4 + 28);

    KT_EXPECT_EQ(exchange(so, id, 99, 0).error, -EOPNOTSUPP);
    KT_EXPECT_EQ(exchange(so, id, 1, 0, -1, 18).error, -EINVAL); // shorter than the headers
    KT_EXPECT_EQ(exchange(so, id, 2, NLM_F_DUMP, -1, 0, true).error, -EOPNOTSUPP); // no dump handler

    // An administrator-only command: this socket has no file whose opener
    // could vouch for it, so only a send that names its destination (from
    // a capable task) passes.
    doits = 0;
    KT_EXPECT_EQ(exchange(so, id, 2, NLM_F_ACK).error, -EPERM);
    KT_EXPECT_EQ(doits, 0);
    KT_EXPECT_EQ(exchange(so, id, 2, NLM_F_ACK, -1, 0, true).error, 0);
    KT_EXPECT_EQ(doits, 1);

    // A dump failing with -EMSGSIZE on its first call: only the end message.
    r = exchange(so, id, 1, NLM_F_DUMP);
    KT_EXPECT_EQ(r.len, 20);
    KT_EXPECT_EQ(r.h.nlmsg_type, NLMSG_DONE);
    KT_EXPECT_EQ(r.h.nlmsg_flags, NLM_F_MULTI);
    KT_EXPECT_EQ(r.h.nlmsg_seq, 77u);
    KT_EXPECT_EQ(r.error, -90);
    KT_EXPECT(!nlk_sk(so->sk)->cb_running);

    sock_release(so);
    KT_EXPECT_EQ(genl_unregister_family(&f), 0);
}

KTEST(genetlink, closing_a_socket_mid_dump_runs_done_in_task_context)
{
    genl_family_record f = make_family("kt_genl_e");
    f.ops = endless_ops;
    f.n_ops = 1;
    KT_EXPECT_EQ(genl_register_family(&f), 0);
    socket *so;
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_GENERIC, &so), 0);
    done_calls = 0;
    reply r = exchange(so, (u16)f.id, 1, NLM_F_DUMP);
    KT_EXPECT(r.len >= 20);
    KT_EXPECT_EQ(r.h.nlmsg_type, 16); // what the dump writes, not an end message
    KT_EXPECT(nlk_sk(so->sk)->cb_running);
    sock_release(so);
    rcu_barrier();
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(done_calls, 1);
    KT_EXPECT(done_in_task);
    KT_EXPECT_EQ(genl_unregister_family(&f), 0);
}
