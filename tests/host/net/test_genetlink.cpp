// Damaged generic netlink requests through the generic kernel socket's
// input: each gets a clear error (or, where the frame itself is broken,
// nothing) and never reaches the family's handler.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "net/net_start.h"
#include "seam/seam_netlink.h"
#include "seam/seam_sched.h"
#include <morvu/errno.h>
#include <net/genetlink.h>
#include <net/netlink_sock.h>

namespace {

// Counts handler runs. It is zeroed before each send, so a 0 afterwards proves that the request
// was turned back before the operation was called.
int handled;
int count_doit(skbuff *, genl_request_info *)
{
    handled++;
    return 0;
}

// Both tables are indexed by attribute type and entry 0 stays zero, so each size is the highest
// type plus one: 2 for type 1 inside the nest, 3 for types 1 and 2 outside it.
nla_policy inner[2];
nla_policy policy[3];

// The operation has no policy or attribute limit of its own; the family's are the ones that apply.
constexpr genl_op_record ops[] = {
    {.doit = count_doit, .start = nullptr, .dumpit = nullptr, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 1, .internal_flags = 0, .flags = 0, .validate = 0},
};

struct Genetlink : ::testing::Test {
    // Static because the registered family has to outlive the fixture object of a single test, and
    // because request() reads its id without an instance.
    static inline genl_family_record family{};
    static inline netlink_socket_record user{};

    static void SetUpTestSuite()
    {
        net_host_start();
        // The generic netlink socket may already exist when another suite has run in this process,
        // so it is set up only when absent.
        if (!genl_sock_of(&init_net)) {
            ASSERT_EQ(genetlink_init(), 0);
        }
        // Registration assigns the id, so a nonzero one means that the family is known already and
        // must not be registered twice.
        if (!family.id) {
            inner[1].type = NLA_TYPE_U8;
            policy[1].type = NLA_TYPE_U32;
            policy[2].type = NLA_TYPE_NESTED;
            // For a nested attribute this is the highest type allowed inside the nest, so it has
            // to match the size of inner.
            policy[2].len = 1;
            policy[2].nested_policy = inner;
            (void)strscpy(family.name, "ht_genl", sizeof family.name);
            family.version = 1;
            family.maxattr = 2;
            family.policy = policy;
            family.ops = ops;
            family.n_ops = 1;
            ASSERT_EQ(genl_register_family(&family), 0);
        }
    }

    // Sends the bytes as they are; the acknowledgement's error, or 1 when
    // nothing came back.
    int send(const std::vector<u8> &bytes)
    {
        // The log is emptied first, so the loop at the end sees only answers to this request.
        seam_netlink_clear();
        user = {};
        // The socket is a bare record that no socket call has set up, so its reference, namespace
        // and receive limit are filled in by hand, after the line above has wiped them.
        refcount_set(&user.sk.sk_refcnt, 1);
        user.sk.sk_net = &init_net;
        user.sk.sk_rcvbuf = 1 << 20;
        user.key.portid = 100;
        seam_netlink_add_port(&user.sk, 100);
        skbuff *skb = alloc_skb((unsigned int)bytes.size(), GFP_KERNEL);
        memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
        *netlink_cb(skb) = {};
        netlink_cb(skb)->portid = 100;
        netlink_cb(skb)->sk = &user.sk;
        seam_netlink_kernel_input(genl_sock_of(&init_net), skb);
        kfree_skb(skb);
        int err = 1;
        // An acknowledgement is an NLMSG_ERROR message whose payload starts with the error, 0 for
        // success. Kernel errors are negative, so the starting value 1 cannot be mistaken for an
        // answer.
        for (int i = 0; i < seam_netlink_count; i++) {
            nlmsg_header h;
            memcpy(&h, seam_netlink_log[i].bytes, sizeof h);
            if (h.nlmsg_type == NLMSG_ERROR)
                memcpy(&err, seam_netlink_log[i].bytes + NLMSG_HDRLEN, 4);
        }
        return err;
    }
};

// Appends one attribute and pads with zeros to a multiple of four; the length leaves the padding
// out, so the payload {5} gives length 5 but takes 8 bytes. A nonzero len_override changes only
// the stated length, not the bytes.
void attr(std::vector<u8> &b, u16 type, const std::vector<u8> &payload, u16 len_override = 0)
{
    const netlink_attribute a = {len_override ? len_override : (u16)(4 + payload.size()), type};
    const u8 *p = reinterpret_cast<const u8 *>(&a);
    b.insert(b.end(), p, p + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
}

// A request of the family: header, generic header and the attributes,
// with the header's length as given (0: the real one).
std::vector<u8> request(const std::vector<u8> &attrs, u32 len = 0, unsigned int cut = 0)
{
    std::vector<u8> b(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    b.insert(b.end(), attrs.begin(), attrs.end());
    // NLM_F_ACK asks for an answer on success too, which lets send() tell an accepted request (0)
    // from a dropped one (1).
    const nlmsg_header h = {len ? len : (u32)b.size(), (u16)Genetlink::family.id, NLM_F_REQUEST | NLM_F_ACK, 3, 0};
    memcpy(b.data(), &h, sizeof h);
    // Command 1 and version 1, matching the registered operation and family.
    b[NLMSG_HDRLEN] = 1;
    b[NLMSG_HDRLEN + 1] = 1;
    // The cut comes after the header was written, so the header still claims the removed bytes.
    // With u32_attr and a cut of 4 it says 16 + 4 + 8 = 28 while 24 are sent.
    b.erase(b.end() - (long)cut, b.end());
    return b;
}

} // namespace

TEST_F(Genetlink, damaged_requests_get_a_clear_error_and_no_handler)
{
    std::vector<u8> u32_attr, nest_long, both_flags, good_nest;
    attr(u32_attr, 1, {1, 0, 0, 0});
    std::vector<u8> inner_attr;
    attr(inner_attr, 1, {5});
    attr(good_nest, 2 | NLA_F_NESTED, inner_attr);
    // The nest says 8 bytes, its member says 12.
    std::vector<u8> long_inner;
    attr(long_inner, 1, {5}, 12);
    attr(nest_long, 2 | NLA_F_NESTED, long_inner);
    attr(both_flags, 1 | NLA_F_NESTED | NLA_F_NET_BYTEORDER, {1, 0, 0, 0});

    struct damaged {
        const char *name;
        std::vector<u8> bytes;
        int error; // 1: no answer at all
    };
    // The first case is consistent as a netlink frame, 18 bytes stated and 18 sent, but has only 2
    // of the 4 generic header bytes; it therefore gets an answer, while the two with a broken
    // length get none.
    const damaged cases[] = {
        {"truncated generic header", request({}, NLMSG_HDRLEN + 2, 2), -EINVAL},
        {"length below 16", request({}, 12), 1},
        {"length past the buffer", request(u32_attr, 0, 4), 1},
        {"nested attribute longer than its parent", request(nest_long), -EINVAL},
        {"attribute type with both flag bits", request(both_flags), -EINVAL},
    };
    for (const damaged &c : cases) {
        SCOPED_TRACE(c.name);
        handled = 0;
        EXPECT_EQ(send(c.bytes), c.error);
        EXPECT_EQ(handled, 0);
    }
    // The same family takes the well-formed forms.
    std::vector<u8> good = u32_attr;
    // Uses both attribute types that the damaged cases use, so their errors come from the damage
    // and not from a policy that refuses everything.
    good.insert(good.end(), good_nest.begin(), good_nest.end());
    handled = 0;
    EXPECT_EQ(send(request(good)), 0);
    EXPECT_EQ(handled, 1);
}
