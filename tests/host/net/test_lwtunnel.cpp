// The encapsulation-kind registry and its dispatch.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_umh.h"
#include "support/skb_caches.h"
#include <net/lwtunnel.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Shared by both kinds and not reset by SetUp, so a test that counts builds sets it to 0 first.
int built;
// Hands the caller a state with one reference, which the test drops with lwtstate_put. The type is
// stamped here because later calls such as lwtunnel_get_encap_size find the kind through it.
int t_build(net_namespace *, netlink_attribute *, unsigned int, const void *, lwtunnel_state **ts,
            netlink_ack_info *)
{
    built++;
    *ts = lwtunnel_state_alloc(4);
    (*ts)->type = LWTUNNEL_ENCAP_SEG6;
    atomic_set(&(*ts)->refcnt, 1);
    return 0;
}
// Five is no multiple of four, so the padding shows: a 4-byte attribute header plus 5 makes 9,
// rounded up to 12.
int t_size(lwtunnel_state *) { return 5; }

// The registry outlives a single test, so each test that adds a kind removes it again before it
// ends.
lwtunnel_encap_kind kind_a{}, kind_b{};

class Lwt : public ::testing::Test {
protected:
    void SetUp() override
    {
        skb_host_caches();
        kind_a.build_state = t_build;
        kind_a.get_encap_size = t_size;
        // kind_b gets no size callback and no fill callback; the tests below rely on both gaps.
        kind_b.build_state = t_build;
    }
};

TEST_F(Lwt, one_kind_per_type_and_only_the_owner_removes_it)
{
    // Type 9 lies above the known range and type 0, tried below, lies under it; both give -ERANGE
    // before any slot is touched.
    EXPECT_EQ(lwtunnel_encap_add_ops(&kind_a, 9), -ERANGE);
    ASSERT_EQ(lwtunnel_encap_add_ops(&kind_a, LWTUNNEL_ENCAP_SEG6), 0);
    EXPECT_EQ(lwtunnel_encap_add_ops(&kind_b, LWTUNNEL_ENCAP_SEG6), -1);
    EXPECT_EQ(lwtunnel_encap_del_ops(&kind_b, LWTUNNEL_ENCAP_SEG6), -1);
    EXPECT_EQ(lwtunnel_encap_del_ops(&kind_a, 0), -ERANGE);

    lwtunnel_state *s = nullptr;
    netlink_ack_info ack{};
    built = 0;
    ASSERT_EQ(lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_SEG6, nullptr, 2, nullptr, &s, &ack), 0);
    EXPECT_EQ(built, 1) << "the first kind stayed";
    // Only kind_a has a size callback, so a 12 here shows that the refused add and delete of
    // kind_b left kind_a in the slot.
    EXPECT_EQ(lwtunnel_get_encap_size(s), 12) << "one attribute of five bytes, aligned";
    lwtstate_put(s);
    EXPECT_EQ(lwtunnel_encap_del_ops(&kind_a, LWTUNNEL_ENCAP_SEG6), 0);
}

TEST_F(Lwt, unknown_and_unregistered_types_are_refused_with_their_reasons)
{
    lwtunnel_state *s = nullptr;
    netlink_ack_info ack{};
    EXPECT_EQ(lwtunnel_build_state(&init_net, 9, nullptr, 2, nullptr, &s, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Unknown LWT encapsulation type");
    ack = {};
    // MPLS is a known type that has no kind registered, so the error differs from the one for type
    // 9.
    EXPECT_EQ(lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_MPLS, nullptr, 2, nullptr, &s, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "LWT encapsulation type not supported");

    ack = {};
    // The request counter runs on across tests, so only its growth is compared.
    const int before = seam_kmod_requests;
    rtnl_lock();
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_MPLS, &ack), -EOPNOTSUPP);
    rtnl_unlock();
    EXPECT_EQ(seam_kmod_requests, before + 1);
    EXPECT_STREQ(seam_kmod_last_name, "rtnl-lwt-MPLS");
    EXPECT_STREQ(ack.msg, "lwt encapsulation type not supported");
    ack = {};
    EXPECT_EQ(lwtunnel_valid_encap_type(0, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Unknown lwt encapsulation type");
}

TEST_F(Lwt, states_of_different_types_differ_without_asking_a_kind)
{
    lwtunnel_state a{}, b{};
    a.type = LWTUNNEL_ENCAP_IP;
    b.type = LWTUNNEL_ENCAP_IP6;
    EXPECT_EQ(lwtunnel_cmp_encap(nullptr, nullptr), 0);
    EXPECT_EQ(lwtunnel_cmp_encap(&a, nullptr), 1);
    EXPECT_EQ(lwtunnel_cmp_encap(&a, &b), 1);
    // Equal types of a kind nobody registers (IP's kind, once another suite
    // started it, would compare tunnel data these bare states lack).
    a.type = b.type = LWTUNNEL_ENCAP_MPLS;
    EXPECT_EQ(lwtunnel_cmp_encap(&a, &b), 0);
}

TEST_F(Lwt, a_kind_without_fill_dumps_nothing_and_succeeds)
{
    ASSERT_EQ(lwtunnel_encap_add_ops(&kind_b, LWTUNNEL_ENCAP_BPF), 0);
    lwtunnel_state s{};
    s.type = LWTUNNEL_ENCAP_BPF;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    EXPECT_EQ(lwtunnel_fill_encap(skb, &s, 22, 21), 0);
    // Zero length means that the encapsulation attribute and its type attribute are both absent,
    // with no half-written nest left behind.
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
    EXPECT_EQ(lwtunnel_encap_del_ops(&kind_b, LWTUNNEL_ENCAP_BPF), 0);
}

TEST_F(Lwt, multipath_walk_checks_each_hops_encapsulation_type)
{
    // Two next-hop records; the second names type 1 with a 1-byte payload.
    alignas(4) u8 buf[64] = {};
    // The first record is a bare 8-byte header without attributes. The second takes 16: its
    // header, then an attribute of length 5 (4 of header, 1 of payload) padded to 8. Together they
    // fill the 24 bytes passed in.
    u16 len1 = 8;
    memcpy(buf, &len1, 2);
    u16 len2 = 8 + 8;
    memcpy(buf + 8, &len2, 2);
    u16 alen = 5, atype = 21;
    memcpy(buf + 16, &alen, 2);
    memcpy(buf + 18, &atype, 2);
    buf[20] = 1;
    netlink_ack_info ack{};
    EXPECT_EQ(lwtunnel_valid_encap_type_attr(reinterpret_cast<netlink_attribute *>(buf), 24, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid RTA_ENCAP_TYPE");
    // A record claiming more than remains ends the walk quietly.
    u16 huge = 200;
    // Only 16 bytes remain at the second record, so 200 does not fit and its bad attribute is not
    // reached.
    memcpy(buf + 8, &huge, 2);
    EXPECT_EQ(lwtunnel_valid_encap_type_attr(reinterpret_cast<netlink_attribute *>(buf), 24, &ack), 0);
}

} // namespace
