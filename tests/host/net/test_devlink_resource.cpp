// Devlink resources on the host: the tree a driver registers, size
// requests checked against the limits, the size-valid flags of a node and
// its parent, the reload refusal while sizes disagree, occupancy getters,
// and the multi-part resource dump.
#include "devlink_host_util.h"

using namespace dlt;

namespace {

// Counts calls to res_reload_down, so a test can tell a reload refused up front (still 0) from one
// that reached the driver. SetUp zeroes it because the variable outlives a single test.
int reloads;
int res_reload_down(devlink_instance *, bool, u32, u32, netlink_ack_details *)
{
    reloads++;
    return 0;
}
// Reports the action it was asked for as a bit mask: action 1 gives 0x2, the same bit reload_ops()
// advertises in reload_actions.
int res_reload_up(devlink_instance *, u32 action, u32, u32 *performed, netlink_ack_details *)
{
    *performed = 1u << action;
    return 0;
}
devlink_driver_ops reload_ops()
{
    devlink_driver_ops ops{};
    ops.reload_actions = 0x2;
    ops.reload_down = res_reload_down;
    ops.reload_up = res_reload_up;
    return ops;
}
const devlink_driver_ops res_ops = reload_ops();

// priv must point at a live u64. The value is read at call time, so a test controls the reported
// occupancy through its own variable.
u64 occupancy(void *priv) { return *static_cast<u64 *>(priv); }

// Ids must be non-zero here, because 0 in the parent argument of a registration means "top level".
constexpr u64 KVD = 1, LINEAR = 2, HASH = 3, SINGLE = 4, SPAN = 10;

// Builds the same tree for each test: kvd holds linear and hash, linear holds single, and span
// stands alone at the top. Sizes are chosen so that the tree starts out valid.
class DevlinkResource : public DevlinkBase {
protected:
    // The order is minimum, maximum, granularity, unit. A minimum of 0 lets kvd be set to 0, while
    // part_limits refuses anything below 16.
    const devlink_resource_limits kvd_limits = {0, 1000, 8, DEVLINK_RESOURCE_UNIT_ENTRY};
    const devlink_resource_limits part_limits = {16, 1000, 8, DEVLINK_RESOURCE_UNIT_ENTRY};
    void SetUp() override
    {
        DevlinkBase::SetUp();
        reloads = 0;
        dl->ops = &res_ops;
        // Parents come before their children, since registering under an unknown parent fails. The
        // children of kvd add up to exactly its size, 400 + 600 = 1000, and single's 64 fits in
        // linear's 400, so one changed size is enough to tip a sum.
        ASSERT_EQ(devlink_resource_register(dl, "kvd", 1000, KVD, 0, &kvd_limits), 0);
        ASSERT_EQ(devlink_resource_register(dl, "linear", 400, LINEAR, KVD, &part_limits), 0);
        ASSERT_EQ(devlink_resource_register(dl, "hash", 600, HASH, KVD, &part_limits), 0);
        ASSERT_EQ(devlink_resource_register(dl, "single", 64, SINGLE, LINEAR, &part_limits), 0);
        ASSERT_EQ(devlink_resource_register(dl, "span", 8, SPAN, 0, &kvd_limits), 0);
    }
    void TearDown() override
    {
        devlink_reload_disable(dl);
        // A null second argument drops the whole tree, which the list check below confirms. This
        // also has to work on a list that a test has already emptied, as dump_layout does.
        devlink_resources_unregister(dl, nullptr);
        EXPECT_TRUE(list_empty(&dl->resource_list));
        dl->ops = &no_ops;
        teardown_instance();
        // A test that provokes a warning on purpose has to clear the log before it ends, or this
        // check fails.
        expect_no_warning();
    }
    static attr_buf size_req(u64 id, u64 size)
    {
        return attr_buf().u64v(DEVLINK_ATTR_RESOURCE_ID, id).u64v(DEVLINK_ATTR_RESOURCE_SIZE, size);
    }
    // Searches the whole tree and gives nullptr for an unknown id, so callers that dereference the
    // result must use a registered one.
    devlink_resource_node *node(u64 id) { return devlink_resource_lookup(dl, nullptr, id); }
};

TEST_F(DevlinkResource, registration)
{
    // Ids are unique over the whole tree: HASH sits under KVD, yet using it again at the top level
    // is refused.
    EXPECT_EQ(devlink_resource_register(dl, "dup", 1, HASH, 0, &kvd_limits), -EINVAL);
    EXPECT_EQ(devlink_resource_register(dl, "orphan", 1, 99, 98, &kvd_limits), -EINVAL);
    // A refused registration leaves no node behind.
    EXPECT_EQ(node(99), nullptr);
    ASSERT_NE(node(SINGLE), nullptr);
    EXPECT_EQ(node(SINGLE)->parent, node(LINEAR));
    EXPECT_EQ(node(LINEAR)->parent, node(KVD));
    EXPECT_EQ(node(KVD)->parent, nullptr);
    EXPECT_TRUE(node(KVD)->size_valid);
    // Only a subtree is searched when a root is given.
    EXPECT_EQ(devlink_resource_lookup(dl, node(LINEAR), HASH), nullptr);
    // SINGLE is two levels below KVD, so the search has to descend through LINEAR rather than stop
    // at direct children.
    EXPECT_EQ(devlink_resource_lookup(dl, node(KVD), SINGLE), node(SINGLE));
}

TEST_F(DevlinkResource, size_checks)
{
    // The rows run in order on one tree, and accepted sizes stay for the checks after the loop.
    // Granularity is tested before the range: 1004 is 125 * 8 + 4 and fails on the remainder,
    // whereas 1008 is 126 * 8 and gets as far as the maximum. An unknown id fails without a
    // message.
    struct row {
        u64 id, size;
        int want;
        const char *msg;
    } rows[] = {
        {KVD, 1000, 0, nullptr},
        {KVD, 1004, -EINVAL, "devlink: Wrong granularity"}, // above the maximum as well
        {KVD, 6, -EINVAL, "devlink: Wrong granularity"},
        {KVD, 1008, -EINVAL, "devlink: Size larger than maximum"},
        {LINEAR, 8, -EINVAL, "devlink: Size smaller than minimum"},
        {LINEAR, 4, -EINVAL, "devlink: Wrong granularity"}, // below the minimum as well
        {LINEAR, 16, 0, nullptr},
        {KVD, 0, 0, nullptr},
        {77, 8, -EINVAL, nullptr},
    };
    for (const row &r : rows) {
        EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(r.id, r.size)), r.want) << r.size;
        if (r.msg)
            EXPECT_STREQ(ack.msg, r.msg) << r.size;
        else
            EXPECT_EQ(ack.msg, nullptr) << r.size;
    }
    // Id and size are both required; a request carrying one without the other is refused.
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, attr_buf().u64v(DEVLINK_ATTR_RESOURCE_ID, KVD)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, attr_buf().u64v(DEVLINK_ATTR_RESOURCE_SIZE, 8)), -EINVAL);
    // Refused sizes leave the last good one.
    EXPECT_EQ(node(LINEAR)->size_new, 16u);
    // A set request changes size_new alone; the size in force stays at the registered 400 until
    // the driver fetches the new one.
    EXPECT_EQ(node(LINEAR)->size, 400u);
    // A granularity of 0 allows only 0 rather than dividing by it.
    const devlink_resource_limits zero = {0, 100, 0, 0};
    ASSERT_EQ(devlink_resource_register(dl, "zero", 0, 20, 0, &zero), 0);
    // 8 lies within 0 to 100, so the refusal can come from the granularity alone.
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(20, 8)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(20, 0)), 0);
}

TEST_F(DevlinkResource, size_valid_and_reload)
{
    devlink_reload_enable(dl);
    // The children (400 + 600) outgrow a parent of 992.
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(KVD, 992)), 0);
    // The set itself succeeded: an oversubscribed parent is not an error at that point, it just
    // loses its flag, and the reload is what gets refused.
    EXPECT_FALSE(node(KVD)->size_valid);
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD), -EINVAL);
    EXPECT_STREQ(ack.msg, "devlink: resources size validation failed");
    // The size check comes before the driver's down callback, so nothing was torn down.
    EXPECT_EQ(reloads, 0);
    // Shrinking a child repairs its parent (one level up).
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(HASH, 592)), 0);
    // 400 + 592 = 992, so children that fill the parent exactly count as valid.
    EXPECT_TRUE(node(KVD)->size_valid);
    EXPECT_TRUE(node(HASH)->size_valid);
    // A grandchild larger than its parent is found deep in the tree.
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(SINGLE, 408)), 0);
    // 408 exceeds linear's 400, so linear loses its flag. kvd keeps its own, because it sums its
    // direct children (400 + 592) and does not look at their flags.
    EXPECT_FALSE(node(LINEAR)->size_valid);
    EXPECT_TRUE(node(KVD)->size_valid);
    // The top-level flags are all good here, so the refusal shows that the reload check walks down
    // the tree.
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(SINGLE, 400)), 0);
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD), 0);
    EXPECT_EQ(reloads, 1);

    // The driver reads the new size and makes it the one in force.
    u64 size = 0;
    // The stub reload callbacks do not fetch sizes, so the test does it for them. The call returns
    // size_new and also copies it into size, as the check on the node shows.
    ASSERT_EQ(devlink_resource_size_get(dl, KVD, &size), 0);
    EXPECT_EQ(size, 992u);
    EXPECT_EQ(node(KVD)->size, 992u);
    EXPECT_EQ(devlink_resource_size_get(dl, 55, &size), -EINVAL);
}

TEST_F(DevlinkResource, dump_layout)
{
    u64 occ = 123;
    devlink_resource_occ_get_register(dl, HASH, occupancy, &occ);
    // 392 + 600 = 992 still fits kvd's 1000, so the dump shows a pending size while the parent's
    // flag stays valid.
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_SET, size_req(LINEAR, 392)), 0);
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_DUMP), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_RESOURCE_DUMP);
    EXPECT_EQ(r[0].hdr()->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
    EXPECT_EQ(r[0].hdr()->nlmsg_seq, 9u);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()), (std::vector<int>{1, 2, DEVLINK_ATTR_RESOURCE_LIST}));
    EXPECT_EQ(r[1].hdr()->nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(r[1].hdr()->nlmsg_flags, NLM_F_MULTI);

    const netlink_attribute *list = r[0].attr(DEVLINK_ATTR_RESOURCE_LIST);
    EXPECT_EQ(list->type, DEVLINK_ATTR_RESOURCE_LIST); // no nested flag
    // Two entries at this level, kvd and span; the others are nested inside their parents.
    auto tops = attrs_of(list, DEVLINK_ATTR_RESOURCE);
    ASSERT_EQ(tops.size(), 2u);
    // These lists pin the order of the attributes as well as their presence. The last two, 69
    // (size valid) and 63 (nested list), appear for a resource with children; span is a leaf and
    // ends at 73.
    EXPECT_EQ(types_of(tops[0]), (std::vector<int>{65, 67, 66, 72, 71, 70, 73, 69, 63}));
    EXPECT_EQ(types_of(tops[1]), (std::vector<int>{65, 67, 66, 72, 71, 70, 73}));
    EXPECT_STREQ((const char *)nla_data(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_NAME)), "kvd");
    EXPECT_EQ(nla_get_u64(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_SIZE)), 1000u);
    EXPECT_EQ(nla_get_u64(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_ID)), KVD);
    EXPECT_EQ(nla_get_u64(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_SIZE_GRAN)), 8u);
    EXPECT_EQ(nla_get_u64(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_SIZE_MAX)), 1000u);
    EXPECT_EQ(nla_get_u8(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_SIZE_VALID)), 1);
    auto kids = attrs_of(attr_of(tops[0], DEVLINK_ATTR_RESOURCE_LIST), DEVLINK_ATTR_RESOURCE);
    ASSERT_EQ(kids.size(), 2u);
    // A new size that differs is shown; its parent keeps a valid size.
    EXPECT_EQ(types_of(kids[0]), (std::vector<int>{65, 67, 66, 68, 72, 71, 70, 73, 69, 63}));
    EXPECT_EQ(nla_get_u64(attr_of(kids[0], DEVLINK_ATTR_RESOURCE_SIZE_NEW)), 392u);
    EXPECT_EQ(nla_get_u64(attr_of(kids[0], DEVLINK_ATTR_RESOURCE_SIZE_MIN)), 16u);
    // The occupancy getter is asked.
    EXPECT_EQ(types_of(kids[1]), (std::vector<int>{65, 67, 66, 74, 72, 71, 70, 73}));
    EXPECT_EQ(nla_get_u64(attr_of(kids[1], DEVLINK_ATTR_RESOURCE_OCC)), 123u);
    auto grand = attrs_of(attr_of(kids[0], DEVLINK_ATTR_RESOURCE_LIST), DEVLINK_ATTR_RESOURCE);
    ASSERT_EQ(grand.size(), 1u);
    EXPECT_EQ(nla_get_u64(attr_of(grand[0], DEVLINK_ATTR_RESOURCE_ID)), SINGLE);

    // Getter misuse warns; a second getter replaces the first.
    u64 occ2 = 7;
    // The log is cleared before each step, so that a match can come from the latest call alone.
    seam_log_clear();
    devlink_resource_occ_get_register(dl, HASH, occupancy, &occ2);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    // The warning does not stop the registration: the node now points at the second variable.
    EXPECT_EQ(node(HASH)->occ_get_priv, &occ2);
    seam_log_clear();
    devlink_resource_occ_get_unregister(dl, HASH);
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
    // The first unregister was quiet; this one warns because no getter is left to remove.
    devlink_resource_occ_get_unregister(dl, HASH);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
    devlink_resource_occ_get_register(dl, 99, occupancy, &occ);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
    devlink_resource_occ_get_unregister(dl, 99);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();

    // Without resources.
    devlink_resources_unregister(dl, nullptr);
    // An empty tree gives an error rather than an empty dump.
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_DUMP), -EOPNOTSUPP);
}

TEST_F(DevlinkResource, dump_spreads_over_messages)
{
    // Enough top-level resources for several messages, whatever room the
    // allocator gives each.
    for (u64 id = 100; id < 700; id++)
        ASSERT_EQ(devlink_resource_register(dl, "many", 8, id, 0, &kvd_limits), 0);
    // Names may repeat, ids may not: 600 entries share "many" under ids 100 to 699.
    ASSERT_EQ(request(DEVLINK_CMD_RESOURCE_DUMP), 0);
    int buffers = 0;
    u32 total = 0;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        ASSERT_EQ(s.kind, 0);
        buffers++;
        total += s.len;
    }
    EXPECT_GE(buffers, 2);
    // Every buffer starts with a message of its own with the handle.
    for (const nl_msg &m : sent(0)) {
        // The closing message is not a devlink message and has no handle to check.
        if (m.hdr()->nlmsg_type == NLMSG_DONE)
            continue;
        EXPECT_EQ(m.cmd(), DEVLINK_CMD_RESOURCE_DUMP);
        EXPECT_NE(m.attr(DEVLINK_ATTR_DEV_NAME), nullptr);
    }
    // A floor of 80 bytes per added resource, 48000 in all, so a dump that dropped a large share
    // of the entries while moving between buffers would fail.
    EXPECT_GT(total, 600u * 80);

    // One top-level resource whose subtree cannot fit an empty message.
    devlink_resources_unregister(dl, nullptr);
    ASSERT_EQ(devlink_resource_register(dl, "big", 8, 1, 0, &kvd_limits), 0);
    for (u64 id = 2; id < 600; id++)
        ASSERT_EQ(devlink_resource_register(dl, "child-of-big", 8, id, 1, &kvd_limits), 0);
    EXPECT_EQ(request(DEVLINK_CMD_RESOURCE_DUMP), -EMSGSIZE);
    // A top-level resource is not split across messages, so 598 children under one parent cannot
    // be sent, and no partial dump goes out. The count covers the latest request, as the dump
    // above sent at least two buffers.
    EXPECT_EQ(seam_netlink_count, 0);
}

} // namespace
