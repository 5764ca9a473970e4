// The protocol registry: caches and in-use indexes, their exhaustion and
// reuse, the per-namespace counts and the /proc/net/protocols rows.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/sock.h>
#include <net/proc_net.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

struct Proto : ::testing::Test {
    static void SetUpTestSuite()
    {
        net_host_start();
        sock_inuse_host_start();
    }
    static proto named(const char *name, unsigned int size = sizeof(sock))
    {
        proto p{};
        for (size_t i = 0; name[i] && i + 1 < sizeof(p.name); i++)
            p.name[i] = name[i];
        p.obj_size = size;
        return p;
    }
    // The listing as the file would show it.
    static std::string listing()
    {
        net_seq_private_area area{&init_net};
        seq_file m;
        std::vector<char> buf(8192);
        m.buf = buf.data();
        m.size = buf.size();
        m.private_data = &area;
        loff_t pos = 0;
        void *v = proto_seq_ops.start(&m, &pos);
        while (v) {
            proto_seq_ops.show(&m, v);
            v = proto_seq_ops.next(&m, v, &pos);
        }
        proto_seq_ops.stop(&m, nullptr);
        return std::string(m.buf, m.count);
    }
};

void close_fn(sock *, long) {}

TEST_F(Proto, register_makes_the_caches_and_unregister_frees_the_index)
{
    request_sock_ops rsk{};
    rsk.obj_size = 48;
    timewait_record_ops tw{};
    tw.twsk_obj_size = 40;
    proto a = named("FAKEA", sizeof(sock) + 64), b = named("FAKEB");
    a.rsk_prot = &rsk;
    a.twsk_prot = &tw;
    ASSERT_EQ(proto_register(&a, 1), 0);
    ASSERT_NE(a.slab, nullptr);
    EXPECT_STREQ(rsk.slab_name, "request_sock_FAKEA");
    EXPECT_NE(rsk.slab, nullptr);
    EXPECT_STREQ(tw.twsk_slab_name, "tw_sock_FAKEA");
    EXPECT_NE(tw.twsk_slab, nullptr);
    ASSERT_EQ(proto_register(&b, 0), 0);
    EXPECT_EQ(b.slab, nullptr);
    EXPECT_EQ(b.inuse_idx, a.inuse_idx + 1);

    // Socks of a cached protocol come from its cache.
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &a, 1);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    sk->sk_destruct = nullptr;
    sock_put(sk);

    unsigned int a_idx = a.inuse_idx;
    proto_unregister(&a);
    EXPECT_EQ(a.slab, nullptr);
    EXPECT_EQ(rsk.slab, nullptr);
    EXPECT_EQ(rsk.slab_name, nullptr);
    EXPECT_EQ(tw.twsk_slab, nullptr);
    proto c = named("FAKEC");
    ASSERT_EQ(proto_register(&c, 0), 0);
    EXPECT_EQ(c.inuse_idx, a_idx) << "the lowest free index is reused";
    proto_unregister(&c);
    proto_unregister(&b);
}

TEST_F(Proto, index_exhaustion_is_enospc_and_undoes_the_caches)
{
    std::vector<proto> many(63);
    int registered = 0;
    for (auto &p : many) {
        p = named("MANY");
        if (proto_register(&p, 0) == 0)
            registered++;
    }
    EXPECT_EQ(registered, 63);
    request_sock_ops rsk{};
    rsk.obj_size = 48;
    proto last = named("LAST");
    last.rsk_prot = &rsk;
    EXPECT_EQ(proto_register(&last, 1), -ENOSPC);
    EXPECT_EQ(last.inuse_idx, 63u);
    EXPECT_EQ(last.slab, nullptr);
    EXPECT_EQ(rsk.slab, nullptr);
    EXPECT_EQ(rsk.slab_name, nullptr);
    EXPECT_EQ(listing().find("LAST"), std::string::npos);
    for (auto &p : many)
        proto_unregister(&p);
    proto again = named("AGAIN");
    ASSERT_EQ(proto_register(&again, 0), 0);
    EXPECT_EQ(again.inuse_idx, 0u);
    proto_unregister(&again);
}

TEST_F(Proto, in_use_counts_per_protocol_and_per_namespace)
{
    proto p = named("COUNT");
    ASSERT_EQ(proto_register(&p, 0), 0);
    sock_prot_inuse_add(&init_net, &p, -5);
    EXPECT_EQ(sock_prot_inuse_get(&init_net, &p), 0) << "a negative count reads 0";
    sock_prot_inuse_add(&init_net, &p, 7);
    EXPECT_EQ(sock_prot_inuse_get(&init_net, &p), 2);
    sock_prot_inuse_add(&init_net, &p, -2);

    int before = sock_inuse_get(&init_net);
    sock *user = sk_alloc(&init_net, 44, GFP_KERNEL, &p, 0);
    sock *kern = sk_alloc(&init_net, 44, GFP_KERNEL, &p, 1);
    EXPECT_EQ(sock_inuse_get(&init_net), before + 1) << "only socks holding the namespace count";
    sock_init_data(nullptr, user);
    sock_init_data(nullptr, kern);
    sock_put(user);
    sock_put(kern);
    EXPECT_EQ(sock_inuse_get(&init_net), before);
    proto_unregister(&p);
}

TEST_F(Proto, listing_has_the_header_and_one_row_per_protocol_newest_first)
{
    atomic_t allocated = {3};
    unsigned long pressure = 1;
    proto older = named("OLDER", 100), newer = named("NEWER", 200);
    older.close = close_fn;
    older.memory_allocated = &allocated;
    older.memory_pressure = &pressure;
    older.max_header = 64;
    ASSERT_EQ(proto_register(&older, 0), 0);
    ASSERT_EQ(proto_register(&newer, 1), 0);
    sock_prot_inuse_add(&init_net, &older, 4);

    std::string text = listing();
    EXPECT_EQ(text.rfind("protocol  size sockets  memory press maxhdr  slab module     "
                         "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n",
                         0),
              0u)
        << text;
    size_t n = text.find("NEWER"), o = text.find("OLDER");
    ASSERT_NE(n, std::string::npos);
    ASSERT_NE(o, std::string::npos);
    EXPECT_LT(n, o);
    std::string row_old = text.substr(o, text.find('\n', o) - o + 1);
    std::string row_new = text.substr(n, text.find('\n', n) - n + 1);
    EXPECT_EQ(row_old, "OLDER      100      4       3   yes     64   no   kernel      "
                       "y  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n");
    EXPECT_EQ(row_new, "NEWER      200      0      -1   NI       0   yes  kernel      "
                       "n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n");
    sock_prot_inuse_add(&init_net, &older, -4);
    proto_unregister(&newer);
    proto_unregister(&older);
}

} // namespace
