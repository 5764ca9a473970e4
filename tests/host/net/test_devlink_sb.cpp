// Devlink shared buffers on the host: registration, the argument checks of
// every command in their order, the four messages with and without
// occupancy, the set commands reaching the driver, and the dumps.
#include "devlink_host_util.h"

using namespace dlt;

namespace {

// What the fake driver was told: call counts show whether a request got through the checks, and
// the last_ fields hold the arguments of the latest set call. occ is an input instead, switching
// the two occupancy callbacks on.
struct sb_driver {
    bool occ;
    int pool_sets, port_sets, tc_sets, snapshots, clears;
    u32 last_size, last_threshold;
    u8 last_ttype, last_type;
    u16 last_pool, last_tc;
    u32 last_port;
};
// Global because the callbacks below are plain functions that share it with the tests; SetUp
// resets it.
sb_driver sd;

// Pools 0 and 1 are type 0 and pools 2 and 3 type 1, matching the two ingress and two egress pools
// of SetUp. The size encodes both indexes, so buffer 0, pool 3 gives 1003 and a mixed-up argument
// shows in the reply.
int pool_get(devlink_instance *, u32 sb, u16 pool, devlink_pool_description *d)
{
    d->pool_type = pool < 2 ? 0 : 1;
    d->size = 1000 * (sb + 1) + pool;
    d->threshold_type = pool & 1;
    d->cell_size = 96;
    return 0;
}
int pool_set(devlink_instance *, u32, u16 pool, u32 size, u8 ttype, netlink_ack_details *)
{
    sd.pool_sets++;
    sd.last_pool = pool;
    sd.last_size = size;
    sd.last_ttype = ttype;
    return 0;
}
// The threshold encodes port and pool: port 1, pool 2 gives 102.
int port_pool_get(devlink_port_record *port, u32, u16 pool, u32 *threshold)
{
    *threshold = port->index * 100 + pool;
    return 0;
}
int port_pool_set(devlink_port_record *port, u32, u16 pool, u32 threshold, netlink_ack_details *)
{
    sd.port_sets++;
    sd.last_port = port->index;
    sd.last_pool = pool;
    sd.last_threshold = threshold;
    return 0;
}
// Picks a pool that belongs to the requested type: type 0 yields pool 0 or 1, type 1 yields 2 or
// 3, by the parity of the class.
int tc_get(devlink_port_record *, u32, u16 tc, u8 type, u16 *pool, u32 *threshold)
{
    *pool = (u16)(type * 2 + (tc & 1));
    *threshold = tc;
    return 0;
}
int tc_set(devlink_port_record *, u32, u16 tc, u8 type, u16 pool, u32 threshold, netlink_ack_details *)
{
    sd.tc_sets++;
    sd.last_tc = tc;
    sd.last_type = type;
    sd.last_pool = pool;
    sd.last_threshold = threshold;
    return 0;
}
int occ_snapshot(devlink_instance *, u32) { return ++sd.snapshots, 0; }
// Counts the call and then fails, so a test can see that the driver's own error reaches the
// requester.
int occ_clear(devlink_instance *, u32) { return ++sd.clears, -EBUSY; }
// With occ off, -EOPNOTSUPP tells the core that there are no figures to add; the get request still
// succeeds and its reply leaves the occupancy attributes out.
int occ_port_pool(devlink_port_record *, u32, u16 pool, u32 *cur, u32 *max)
{
    if (!sd.occ)
        return -EOPNOTSUPP;
    *cur = pool;
    *max = 50 + pool;
    return 0;
}
int occ_tc(devlink_port_record *, u32, u16 tc, u8, u32 *cur, u32 *max)
{
    if (!sd.occ)
        return -EOPNOTSUPP;
    *cur = tc;
    *max = 60;
    return 0;
}

// Value initialisation leaves every slot not assigned here null.
devlink_driver_ops make_sb_ops()
{
    devlink_driver_ops o{};
    o.sb_pool_get = pool_get;
    o.sb_pool_set = pool_set;
    o.sb_port_pool_get = port_pool_get;
    o.sb_port_pool_set = port_pool_set;
    o.sb_tc_pool_bind_get = tc_get;
    o.sb_tc_pool_bind_set = tc_set;
    o.sb_occ_snapshot = occ_snapshot;
    o.sb_occ_max_clear = occ_clear;
    o.sb_occ_port_pool_get = occ_port_pool;
    o.sb_occ_tc_port_bind_get = occ_tc;
    return o;
}
const devlink_driver_ops sb_ops = make_sb_ops();

class DevlinkSb : public DevlinkBase {
protected:
    void SetUp() override
    {
        DevlinkBase::SetUp();
        // Clears counters and the occ switch left by the previous test, since they live outside
        // the fixture.
        sd = sb_driver{};
        dl->ops = &sb_ops;
        // Two ingress and two egress pools; 3 ingress and 2 egress classes.
        ASSERT_EQ(devlink_sb_register(dl, 0, 65536, 2, 2, 3, 2), 0);
    }
    void TearDown() override
    {
        // Removes buffer 0 and no other, so a test that registers more has to unregister them
        // itself.
        devlink_sb_unregister(dl, 0);
        dl->ops = &no_ops;
        teardown_instance();
        expect_no_warning();
    }
    static attr_buf sb(u32 index = 0) { return attr_buf().u32v(DEVLINK_ATTR_SB_INDEX, index); }
    // Adds a two-byte attribute. The buffer is taken by value and returned, so calls can be nested
    // or chained and the caller's own buffer is left as it was.
    static attr_buf u16v(attr_buf b, int type, u16 v)
    {
        b.put(type, &v, 2);
        return b;
    }
    // Expects exactly one message from the latest request. EXPECT is used because the ASSERT
    // macros need a void function, so the empty case returns a blank message instead of indexing
    // an empty vector.
    nl_msg reply()
    {
        auto r = sent(0);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? nl_msg() : r[0];
    }
};

TEST_F(DevlinkSb, registration)
{
    // The index alone decides: the other arguments differ from those in SetUp and the call is
    // still refused.
    EXPECT_EQ(devlink_sb_register(dl, 0, 1, 1, 1, 1, 1), -EEXIST);
    seam_log_clear();
    // Unregistering an unknown index warns. The log is cleared afterwards because TearDown expects
    // no warning.
    devlink_sb_unregister(dl, 9);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
}

TEST_F(DevlinkSb, buffer_message)
{
    // A missing index is a malformed request (-EINVAL), while a well-formed index with no buffer
    // behind it is -ENODEV.
    EXPECT_EQ(request(DEVLINK_CMD_SB_GET), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_SB_GET, sb(5)), -ENODEV);
    ASSERT_EQ(request(DEVLINK_CMD_SB_GET, sb()), 0);
    nl_msg m = reply();
    EXPECT_EQ(m.cmd(), DEVLINK_CMD_SB_NEW);
    // A reply to a single get is not part of a multi-part sequence, so no flags are set.
    EXPECT_EQ(m.hdr()->nlmsg_flags, 0);
    EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_SIZE)), 65536u);
    EXPECT_EQ(nla_get_u16(m.attr(DEVLINK_ATTR_SB_INGRESS_TC_COUNT)), 3);
    EXPECT_EQ(nla_get_u16(m.attr(DEVLINK_ATTR_SB_EGRESS_TC_COUNT)), 2);

    ASSERT_EQ(devlink_sb_register(dl, 1, 100, 1, 1, 1, 1), 0);
    std::vector<nl_msg> msgs;
    // The buffer dump ends with a pass that adds nothing.
    EXPECT_EQ(dump(DEVLINK_CMD_SB_GET, attr_buf(), 3840, &msgs), (std::vector<int>{2, 0}));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(nla_get_u32(msgs[1].attr(DEVLINK_ATTR_SB_INDEX)), 1u);
    // TearDown does not know about this second buffer.
    devlink_sb_unregister(dl, 1);
}

TEST_F(DevlinkSb, pools)
{
    // Four pools in all, two ingress plus two egress, numbered in one range; index 4 below is the
    // first one past the end.
    for (u16 pool = 0; pool < 4; pool++) {
        ASSERT_EQ(request(DEVLINK_CMD_SB_POOL_GET, u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, pool)), 0);
        nl_msg m = reply();
        EXPECT_EQ(m.cmd(), DEVLINK_CMD_SB_POOL_NEW);
        EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 11, 17, 18, 19, 20, 105}));
        EXPECT_EQ(nla_get_u16(m.attr(DEVLINK_ATTR_SB_POOL_INDEX)), pool);
        EXPECT_EQ(nla_get_u8(m.attr(DEVLINK_ATTR_SB_POOL_TYPE)), pool < 2 ? 0 : 1);
        EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_POOL_SIZE)), 1000u + pool);
        EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_POOL_CELL_SIZE)), 96u);
    }
    EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_GET, u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 4)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_GET, sb()), -EINVAL);
    // The pool index is valid here, so -ENODEV comes from looking up the buffer.
    EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_GET, u16v(sb(7), DEVLINK_ATTR_SB_POOL_INDEX, 0)), -ENODEV);

    // Set: the checks in order, then the driver.
    struct row {
        attr_buf body;
        int want;
    } rows[] = {
        {attr_buf(), -EINVAL},
        {sb(3), -ENODEV},
        {sb().u8v(DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 0).u32v(DEVLINK_ATTR_SB_POOL_SIZE, 5), -EINVAL},
        {u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 1).u32v(DEVLINK_ATTR_SB_POOL_SIZE, 5), -EINVAL},
        {u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 1).u8v(DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 2).u32v(
             DEVLINK_ATTR_SB_POOL_SIZE, 5),
         -EINVAL},
        {u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 1).u8v(DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 1), -EINVAL},
        {u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 3).u8v(DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 1).u32v(
             DEVLINK_ATTR_SB_POOL_SIZE, 777),
         0},
    };
    for (const row &r : rows)
        EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_SET, r.body), r.want);
    // Six of the seven rows were refused before the driver was called.
    EXPECT_EQ(sd.pool_sets, 1);
    EXPECT_EQ(sd.last_pool, 3);
    EXPECT_EQ(sd.last_size, 777u);
    EXPECT_EQ(sd.last_ttype, 1);

    std::vector<nl_msg> msgs;
    // All four pools fit in one pass, and unlike the buffer dump there is no empty pass after it.
    EXPECT_EQ(dump(DEVLINK_CMD_SB_POOL_GET, attr_buf(), 3840, &msgs), std::vector<int>{4});
    // Two pools a pass resume where the last stopped.
    msgs.clear();
    // The smaller room forces several passes. Comparing each index with its position catches a
    // pool that is repeated or skipped at a pass boundary.
    auto counts = dump(DEVLINK_CMD_SB_POOL_GET, attr_buf(), 230, &msgs);
    EXPECT_EQ(msgs.size(), 4u);
    for (size_t i = 0; i < msgs.size(); i++)
        EXPECT_EQ(nla_get_u16(msgs[i].attr(DEVLINK_ATTR_SB_POOL_INDEX)), i);
    EXPECT_GE(counts.size(), 2u);
}

TEST_F(DevlinkSb, port_pools_and_occupancy)
{
    // A complete body for port 1, pool 2, reused by the get and set requests below.
    attr_buf b = u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 2).u32v(DEVLINK_ATTR_PORT_INDEX, 1);
    EXPECT_EQ(request(DEVLINK_CMD_SB_PORT_POOL_GET, u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 2)), -EINVAL);
    ASSERT_EQ(request(DEVLINK_CMD_SB_PORT_POOL_GET, b), 0);
    nl_msg m = reply();
    EXPECT_EQ(m.cmd(), DEVLINK_CMD_SB_PORT_POOL_NEW);
    // No occupancy from the driver: the rest is complete.
    EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 3, 11, 17, 21}));
    // 1 * 100 + 2 from port_pool_get, so both port and pool reached the driver.
    EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_THRESHOLD)), 102u);
    sd.occ = true;
    ASSERT_EQ(request(DEVLINK_CMD_SB_PORT_POOL_GET, b), 0);
    m = reply();
    // The same request with occupancy switched on gains 23 and 24 at the end, and nothing before
    // them moves.
    EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 3, 11, 17, 21, 23, 24}));
    EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_OCC_MAX)), 52u);

    EXPECT_EQ(request(DEVLINK_CMD_SB_PORT_POOL_SET, b), -EINVAL); // no threshold
    ASSERT_EQ(request(DEVLINK_CMD_SB_PORT_POOL_SET, b.u32v(DEVLINK_ATTR_SB_THRESHOLD, 9)), 0);
    EXPECT_EQ(sd.port_sets, 1);
    EXPECT_EQ(sd.last_port, 1u);
    EXPECT_EQ(sd.last_threshold, 9u);

    // The dump: per buffer, per port, every pool.
    std::vector<nl_msg> msgs;
    dump(DEVLINK_CMD_SB_PORT_POOL_GET, attr_buf(), 3840, &msgs);
    // One buffer, two ports, four pools: 8 messages. Index 5 is 1 * 4 + 1, hence port 1, pool 1.
    ASSERT_EQ(msgs.size(), 8u);
    EXPECT_EQ(nla_get_u32(msgs[5].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
    EXPECT_EQ(nla_get_u16(msgs[5].attr(DEVLINK_ATTR_SB_POOL_INDEX)), 1);

    EXPECT_EQ(request(DEVLINK_CMD_SB_OCC_SNAPSHOT), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_SB_OCC_SNAPSHOT, sb()), 0);
    // The driver's -EBUSY is passed through unchanged, and the counter below shows it was called.
    EXPECT_EQ(request(DEVLINK_CMD_SB_OCC_MAX_CLEAR, sb()), -EBUSY);
    EXPECT_EQ(sd.snapshots, 1);
    EXPECT_EQ(sd.clears, 1);
}

TEST_F(DevlinkSb, traffic_class_bindings)
{
    // Builds a binding request for buffer 0 and port 0; the pool type decides which class count tc
    // is checked against.
    auto req = [](u8 type, u16 tc) {
        return u16v(sb().u32v(DEVLINK_ATTR_PORT_INDEX, 0).u8v(DEVLINK_ATTR_SB_POOL_TYPE, type),
                    DEVLINK_ATTR_SB_TC_INDEX, tc);
    };
    // Class 2 is the last ingress class but one past the last egress class, so the limit has to
    // follow the type. The last two rows leave out the type and the class in turn.
    struct row {
        attr_buf body;
        int want;
    } rows[] = {
        {req(0, 2), 0},
        {req(0, 3), -EINVAL}, // 3 ingress classes
        {req(1, 1), 0},
        {req(1, 2), -EINVAL}, // 2 egress classes
        {req(2, 0), -EINVAL}, // no such pool type
        {u16v(sb().u32v(DEVLINK_ATTR_PORT_INDEX, 0), DEVLINK_ATTR_SB_TC_INDEX, 0), -EINVAL},
        {sb().u32v(DEVLINK_ATTR_PORT_INDEX, 0).u8v(DEVLINK_ATTR_SB_POOL_TYPE, 0), -EINVAL},
    };
    for (const row &r : rows)
        EXPECT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_GET, r.body), r.want);
    ASSERT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_GET, req(1, 1)), 0);
    nl_msg m = reply();
    EXPECT_EQ(m.cmd(), DEVLINK_CMD_SB_TC_POOL_BIND_NEW);
    EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 3, 11, 22, 18, 17, 21}));
    // tc_get gives 1 * 2 + (1 & 1) = 3, an egress pool.
    EXPECT_EQ(nla_get_u16(m.attr(DEVLINK_ATTR_SB_POOL_INDEX)), 3);
    sd.occ = true;
    ASSERT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_GET, req(1, 1)), 0);
    m = reply();
    EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), (std::vector<int>{1, 2, 3, 11, 22, 18, 17, 21, 23, 24}));
    // occ_tc reports the class number as the current value and a fixed 60 as the maximum.
    EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_OCC_CUR)), 1u);
    EXPECT_EQ(nla_get_u32(m.attr(DEVLINK_ATTR_SB_OCC_MAX)), 60u);

    // Set checks the pool index after the class, then the threshold.
    EXPECT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_SET, u16v(req(1, 1), DEVLINK_ATTR_SB_POOL_INDEX, 4)), -EINVAL);
    // Pool 3 is in range, so this refusal is due to the missing threshold. Both refusals return
    // -EINVAL; the single counted call below shows that neither reached the driver.
    EXPECT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_SET, u16v(req(1, 1), DEVLINK_ATTR_SB_POOL_INDEX, 3)), -EINVAL);
    ASSERT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_SET,
                      u16v(req(1, 1), DEVLINK_ATTR_SB_POOL_INDEX, 3).u32v(DEVLINK_ATTR_SB_THRESHOLD, 8)),
              0);
    EXPECT_EQ(sd.tc_sets, 1);
    EXPECT_EQ(sd.last_type, 1);
    EXPECT_EQ(sd.last_tc, 1);
    EXPECT_EQ(sd.last_threshold, 8u);

    // The dump: per port, the ingress classes, then the egress ones.
    std::vector<nl_msg> msgs;
    dump(DEVLINK_CMD_SB_TC_POOL_BIND_GET, attr_buf(), 3840, &msgs);
    // Two ports with 3 + 2 classes make 10 messages. Index 2 is the last ingress class of port 0,
    // index 3 its first egress class, and index 5 the start of port 1.
    ASSERT_EQ(msgs.size(), 10u);
    EXPECT_EQ(nla_get_u8(msgs[2].attr(DEVLINK_ATTR_SB_POOL_TYPE)), 0);
    EXPECT_EQ(nla_get_u8(msgs[3].attr(DEVLINK_ATTR_SB_POOL_TYPE)), 1);
    EXPECT_EQ(nla_get_u32(msgs[5].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);

    // Without the driver's slots.
    dl->ops = &no_ops;
    // The arguments of these three requests are valid, so the missing callback is what gets
    // reported.
    EXPECT_EQ(request(DEVLINK_CMD_SB_TC_POOL_BIND_GET, req(0, 0)), -EOPNOTSUPP);
    EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_GET, u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 0)), -EOPNOTSUPP);
    EXPECT_EQ(request(DEVLINK_CMD_SB_OCC_SNAPSHOT, sb()), -EOPNOTSUPP);
    // The arguments are still checked first.
    EXPECT_EQ(request(DEVLINK_CMD_SB_POOL_GET, u16v(sb(), DEVLINK_ATTR_SB_POOL_INDEX, 9)), -EINVAL);
    msgs.clear();
    // A dump without the callback is not an error: it ends after one pass that adds nothing.
    EXPECT_EQ(dump(DEVLINK_CMD_SB_POOL_GET, attr_buf(), 3840, &msgs), std::vector<int>{0});
    dl->ops = &sb_ops;
}

} // namespace
