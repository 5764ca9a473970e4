// Policy descriptions: which policies a walk indexes and in what order, the
// description of each entry kind, and the no-room rule that leaves the walk
// where it was.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/netlink.h>
#include <morvu/errno.h>

namespace {

constexpr nla_policy entry(u8 type, u16 len = 0, u8 check = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    p.check = check;
    return p;
}

constexpr nla_policy nested(const nla_policy *inner, u16 maxtype)
{
    nla_policy p{};
    p.type = NLA_TYPE_NESTED;
    p.len = maxtype;
    p.nested_policy = inner;
    return p;
}

const netlink_attribute *inner(const netlink_attribute *nest, int type)
{
    return nla_find(static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), type);
}

struct PolicyTest : ::testing::Test {
    skbuff *skb = nullptr;
    policy_walk_state *state = nullptr;
    void SetUp() override
    {
        net_host_start();
        skb = alloc_skb(4096, GFP_KERNEL);
    }
    void TearDown() override
    {
        kfree_skb(skb);
        policy_walk_free(state);
    }
    // Writes one description of the entry and returns it.
    const netlink_attribute *describe(const nla_policy &pt)
    {
        skb_trim(skb, 0);
        if (policy_walk_write_single(skb, &pt, 1))
            return nullptr;
        auto *a = reinterpret_cast<const netlink_attribute *>(skb->data);
        EXPECT_LE(a->len, policy_walk_attr_size(&pt)) << "within the size bound";
        return a;
    }
};

TEST_F(PolicyTest, walk_describes_each_attribute_in_order)
{
    static constexpr nla_policy pol[] = {entry(NLA_TYPE_UNSPEC), entry(NLA_TYPE_U16),
                                         entry(NLA_TYPE_NUL_STRING, 15)};
    ASSERT_EQ(policy_walk_add(&state, pol, 2), 0);
    std::vector<std::pair<int, u32>> seen; // attribute, kind
    while (policy_walk_pending(state)) {
        const u32 before = skb->len;
        ASSERT_EQ(policy_walk_next(skb, state), 0);
        auto *outer = reinterpret_cast<const netlink_attribute *>(skb->data + before);
        EXPECT_EQ(outer->type, NLA_F_NESTED | 0) << "policy index 0";
        auto *desc = static_cast<const netlink_attribute *>(nla_data(outer));
        seen.push_back({nla_type(desc), nla_get_u32(inner(desc, NL_POLICY_TYPE_ATTR_TYPE))});
        if (nla_type(desc) == 1) {
            EXPECT_EQ(nla_get_u64(inner(desc, NL_POLICY_TYPE_ATTR_MIN_VALUE_U)), 0u);
            EXPECT_EQ(nla_get_u64(inner(desc, NL_POLICY_TYPE_ATTR_MAX_VALUE_U)), 65535u);
        } else {
            EXPECT_EQ(nla_get_u32(inner(desc, NL_POLICY_TYPE_ATTR_MAX_LENGTH)), 15u);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, u32>>{{1, 3}, {2, 12}})) << "entry 0 is not described";
    EXPECT_EQ(policy_walk_next(skb, state), -ENODATA);
}

TEST_F(PolicyTest, reachable_policies_are_indexed_once_breadth_first)
{
    static nla_policy self[2];
    self[1] = nested(self, 1);
    static constexpr nla_policy leaf[] = {entry(NLA_TYPE_UNSPEC), entry(NLA_TYPE_U8)};
    static constexpr nla_policy mid[] = {entry(NLA_TYPE_UNSPEC), nested(leaf, 1)};
    static constexpr nla_policy root[] = {entry(NLA_TYPE_UNSPEC), nested(mid, 1), nested(leaf, 1)};
    ASSERT_EQ(policy_walk_add(&state, root, 2), 0);
    ASSERT_EQ(policy_walk_add(&state, root, 2), 0);
    ASSERT_EQ(policy_walk_add(&state, self, 1), 0);
    EXPECT_EQ(policy_walk_index(state, root, 2), 0);
    EXPECT_EQ(policy_walk_index(state, mid, 1), 1);
    EXPECT_EQ(policy_walk_index(state, leaf, 1), 2);
    EXPECT_EQ(policy_walk_index(state, self, 1), 3);
    EXPECT_EQ(state->policies[4].policy, nullptr) << "each once";
    // The nested entry of the root points at its policy's index.
    skb_trim(skb, 0);
    ASSERT_EQ(policy_walk_next(skb, state), 0);
    auto *desc = static_cast<const netlink_attribute *>(nla_data(reinterpret_cast<const netlink_attribute *>(skb->data)));
    EXPECT_EQ(nla_get_u32(inner(desc, NL_POLICY_TYPE_ATTR_TYPE)), 13u);
    EXPECT_EQ(nla_get_u32(inner(desc, NL_POLICY_TYPE_ATTR_POLICY_IDX)), 1u);
    EXPECT_EQ(nla_get_u32(inner(desc, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE)), 1u);
}

TEST_F(PolicyTest, the_eleventh_policy_grows_the_table)
{
    static nla_policy pols[11][2];
    for (auto &p : pols)
        p[1] = entry(NLA_TYPE_FLAG);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(policy_walk_add(&state, pols[i], 1), 0);
    EXPECT_EQ(state->n_alloc, 10u);
    ASSERT_EQ(policy_walk_add(&state, pols[10], 1), 0);
    EXPECT_EQ(state->n_alloc, 20u);
    EXPECT_EQ(policy_walk_index(state, pols[10], 1), 10);
    EXPECT_EQ(state->policies[11].policy, nullptr);
    // Nothing and zero-length policies add nothing.
    ASSERT_EQ(policy_walk_add(&state, nullptr, 3), 0);
    ASSERT_EQ(policy_walk_add(&state, pols[0], 0), 0);
    EXPECT_EQ(state->policies[11].policy, nullptr);
}

TEST_F(PolicyTest, entry_descriptions)
{
    nla_policy masked = entry(NLA_TYPE_U32, 0, NLA_CHECK_MASK);
    masked.mask = 0x0f;
    const netlink_attribute *d = describe(masked);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_TYPE)), 4u);
    EXPECT_EQ(nla_get_u64(inner(d, NL_POLICY_TYPE_ATTR_MASK)), 15u);
    EXPECT_EQ(inner(d, NL_POLICY_TYPE_ATTR_MIN_VALUE_U), nullptr);

    nla_policy ranged = entry(NLA_TYPE_STRING, 0, NLA_CHECK_RANGE);
    ranged.min = 2;
    ranged.max = (s16)0xffff; // 65535 as a length
    d = describe(ranged);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_TYPE)), 11u);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_MIN_LENGTH)), 2u);
    EXPECT_EQ(inner(d, NL_POLICY_TYPE_ATTR_MAX_LENGTH), nullptr);

    nla_policy sr = entry(NLA_TYPE_S8, 0, NLA_CHECK_RANGE);
    sr.min = -3;
    sr.max = 9;
    d = describe(sr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_TYPE)), 6u);
    EXPECT_EQ(nla_get_s64(inner(d, NL_POLICY_TYPE_ATTR_MIN_VALUE_S)), -3);
    EXPECT_EQ(nla_get_s64(inner(d, NL_POLICY_TYPE_ATTR_MAX_VALUE_S)), 9);

    nla_policy bf = entry(NLA_TYPE_BITFIELD32);
    bf.bitfield32_valid = 0x81;
    d = describe(bf);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_TYPE)), 15u);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK)), 0x81u);

    d = describe(entry(NLA_TYPE_FLAG));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->len, 12) << "the nest and the kind alone";
    d = describe(entry(NLA_TYPE_MSECS));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_get_u32(inner(d, NL_POLICY_TYPE_ATTR_TYPE)), 5u) << "milliseconds as u64";

    // Entries without a description leave nothing behind.
    skb_trim(skb, 0);
    const nla_policy rej = entry(NLA_TYPE_REJECT);
    EXPECT_EQ(policy_walk_write_single(skb, &rej, 1), -ENODATA);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(policy_walk_attr_size(&rej), 0);
}

TEST_F(PolicyTest, no_room_keeps_the_walk_position)
{
    static constexpr nla_policy pol[] = {entry(NLA_TYPE_UNSPEC), entry(NLA_TYPE_U64)};
    ASSERT_EQ(policy_walk_add(&state, pol, 1), 0);
    skbuff *small = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(small, (unsigned int)skb_tailroom(small) - 20);
    const u32 len = small->len;
    EXPECT_EQ(policy_walk_next(small, state), -ENOBUFS);
    EXPECT_EQ(small->len, len) << "a cancelled nest leaves no bytes";
    EXPECT_TRUE(policy_walk_pending(state));
    EXPECT_EQ(state->attr_idx, 1u) << "at the entry that did not fit";
    kfree_skb(small);
    ASSERT_EQ(policy_walk_next(skb, state), 0);
    EXPECT_FALSE(policy_walk_pending(state));
}

} // namespace
