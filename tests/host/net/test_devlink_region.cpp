// Devlink regions on the host: creation, snapshot ids shared between
// regions and their use counts, snapshots taken by the driver and on
// request with their refusals, deletion, the region messages and dumps,
// and chunked reads with and without an address range.
#include "devlink_host_util.h"
#include <morvu/err.h>
#include <morvu/slab.h>

using namespace dlt;

namespace {

// The size is deliberately no multiple of the 256-byte chunks that the reads return, so a full
// read ends in a short chunk: 256 + 256 + 256 + 232 = 1000.
constexpr u64 REGION_SIZE = 1000;
// Counts the buffers handed to region_free. SetUp sets it back to 0, so the tests can compare it
// with absolute numbers.
int destructed;
// When not 0, region_snap returns this value instead of taking a snapshot. SetUp resets it, so a
// failure set in one test does not reach the next.
int snapshot_result;

// Destructor shared by all the region kinds here. It uses kfree, so each buffer stored in a region
// has to come from kmalloc, as those of pattern() do.
void region_free(const void *data)
{
    destructed++;
    kfree(const_cast<void *>(data));
}
// Returns a new buffer that the caller owns until a region accepts it. Byte i is (i * 7 + 3) mod
// 256, so byte 100 is 703 mod 256 = 191. The values repeat every 256 bytes, which is why the read
// tests compare chunk addresses as well as contents.
u8 *pattern()
{
    auto *d = static_cast<u8 *>(kmalloc(REGION_SIZE, GFP_KERNEL));
    for (u64 i = 0; i < REGION_SIZE; i++)
        d[i] = (u8)(i * 7 + 3);
    return d;
}
// Writes *data only on success. On failure it returns before allocating, so there is no buffer for
// anyone to free.
int region_snap(devlink_instance *, const devlink_region_kind *, netlink_ack_details *, u8 **data)
{
    if (snapshot_result)
        return snapshot_result;
    *data = pattern();
    return 0;
}
// Ignores snapshot_result, so port snapshots succeed even while region_snap is set to fail.
int port_region_snap(devlink_port_record *, const devlink_port_region_kind *, netlink_ack_details *, u8 **data)
{
    *data = pattern();
    return 0;
}

const devlink_region_kind cr_kind = {"cr-space", region_free, region_snap, nullptr};
// Without a snapshot operation only the driver can store snapshots here; a user request gets
// -EOPNOTSUPP.
const devlink_region_kind fw_kind = {"fw-log", region_free, nullptr, nullptr};
// Has a snapshot operation, but SetUp creates its region with a maximum of 0, so a request is
// refused for lack of room and not for lack of support.
const devlink_region_kind none_kind = {"none", region_free, region_snap, nullptr};
const devlink_port_region_kind port_kind = {"port-regs", region_free, port_region_snap, nullptr};

// Fixture with three regions on the instance and one on port 1, holding at most 4, 2, 0 and 1
// snapshots. All of them draw their snapshot ids from the one table dl->snapshot_ids, where an
// entry is the id's use count.
class DevlinkRegion : public DevlinkBase {
protected:
    devlink_region_rec *cr = nullptr, *fwlog = nullptr, *none = nullptr, *pr = nullptr;
    void SetUp() override
    {
        // The base goes first because the regions below are created on its dl and ports.
        DevlinkBase::SetUp();
        destructed = 0;
        snapshot_result = 0;
        cr = devlink_region_create(dl, &cr_kind, 4, REGION_SIZE);
        fwlog = devlink_region_create(dl, &fw_kind, 2, REGION_SIZE);
        none = devlink_region_create(dl, &none_kind, 0, REGION_SIZE);
        pr = devlink_port_region_create(&ports[1], &port_kind, 1, REGION_SIZE);
        ASSERT_FALSE(IS_ERR(cr));
        ASSERT_FALSE(IS_ERR(fwlog));
        ASSERT_FALSE(IS_ERR(none));
        ASSERT_FALSE(IS_ERR(pr));
        // Creating a region broadcasts a message, so the four from above are dropped and a test
        // sees only its own.
        seam_netlink_clear();
    }
    void TearDown() override
    {
        devlink_region_destroy(pr);
        devlink_region_destroy(none);
        devlink_region_destroy(fwlog);
        devlink_region_destroy(cr);
        // With all regions destroyed no id may still be in use, so a test that forgets to put back
        // an id it got fails here. The ids used in the tests are below 100. The loop reads dl and
        // therefore runs before teardown_instance.
        for (u32 id = 0; id < 100; id++)
            EXPECT_EQ(xa_load(&dl->snapshot_ids, id), nullptr) << id;
        teardown_instance();
        expect_no_warning();
    }
    // The use count of an id; -1 when it has no entry.
    long id_count(u32 id)
    {
        // The count is stored in the entry itself as an xarray value, not behind a pointer, so a
        // null entry means that the id is free.
        void *e = xa_load(&dl->snapshot_ids, id);
        return e ? (long)xa_to_value(e) : -1;
    }
    // Returns the ids in list order, so a comparison checks the order and the number of snapshots
    // too.
    std::vector<u32> snapshot_ids(devlink_region_rec *r)
    {
        std::vector<u32> out;
        devlink_snapshot_rec *s;
        list_for_each_entry(s, &r->snapshot_list, list)
            out.push_back(s->id);
        return out;
    }
    static attr_buf named(const char *n) { return attr_buf().str(DEVLINK_ATTR_REGION_NAME, n); }
    static attr_buf read_req(const char *n, u32 id) { return named(n).u32v(DEVLINK_ATTR_REGION_SNAPSHOT_ID, id); }

    // One piece of a region: addr counts from the start of the region, also when the read began
    // further in.
    struct chunk {
        u64 addr;
        std::vector<u8> data;
    };
    // Flattens the chunks of all messages into one list in the order received, and checks each
    // message's command and flags on the way. The bytes are copied out of the messages.
    std::vector<chunk> chunks_of(const std::vector<nl_msg> &msgs)
    {
        std::vector<chunk> out;
        for (const nl_msg &m : msgs) {
            EXPECT_EQ(m.cmd(), DEVLINK_CMD_REGION_READ);
            EXPECT_EQ(m.hdr()->nlmsg_flags, NLM_F_ACK | NLM_F_MULTI);
            const netlink_attribute *list = m.attr(DEVLINK_ATTR_REGION_CHUNKS);
            EXPECT_NE(list, nullptr);
            // EXPECT_NE only records the failure and goes on, and ASSERT_NE cannot be used in a
            // function that returns a value, so a missing list has to be skipped by hand.
            if (!list)
                continue;
            for (const netlink_attribute *c : attrs_of(list, DEVLINK_ATTR_REGION_CHUNK)) {
                const netlink_attribute *d = attr_of(c, DEVLINK_ATTR_REGION_CHUNK_DATA);
                const u8 *p = static_cast<const u8 *>(nla_data(d));
                out.push_back({nla_get_u64(attr_of(c, DEVLINK_ATTR_REGION_CHUNK_ADDR)),
                               std::vector<u8>(p, p + nla_len(d))});
            }
        }
        return out;
    }
};

TEST_F(DevlinkRegion, creation_and_announcements)
{
    // The different maximum and size do not matter: the name is already taken on this instance.
    EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &cr_kind, 1, 10)), -EEXIST);
    // The same name on a port is another owner.
    const devlink_port_region_kind same = {"cr-space", region_free, nullptr, nullptr};
    auto *on_port = devlink_port_region_create(&ports[0], &same, 1, 10);
    ASSERT_FALSE(IS_ERR(on_port));
    EXPECT_EQ(PTR_ERR(devlink_port_region_create(&ports[0], &same, 1, 10)), -EEXIST);
    auto b = sent(1);
    // One message for three attempts: the two refused creations announce nothing.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_REGION_NEW);
    EXPECT_EQ(types_of(b[0].attrs(), b[0].attrs_len()),
              (std::vector<int>{1, 2, DEVLINK_ATTR_PORT_INDEX, DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_SIZE}));
    EXPECT_EQ(nla_get_u64(b[0].attr(DEVLINK_ATTR_REGION_SIZE)), 10u);
    seam_netlink_clear();
    devlink_region_destroy(on_port);
    b = sent(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_REGION_DEL);

    const devlink_region_kind no_destructor = {"x", nullptr, nullptr, nullptr};
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &no_destructor, 1, 10)), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    // The warning was expected, so it is removed before TearDown calls expect_no_warning.
    seam_log_clear();
}

TEST_F(DevlinkRegion, snapshot_ids_and_use_counts)
{
    u32 id;
    // The new id starts with a count of 1, which is the caller's own hold until it is put back.
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(id_count(id), 1);
    u32 id2;
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id2), 0);
    EXPECT_EQ(id2, 1u);
    devlink_region_snapshot_id_put(dl, id2);
    EXPECT_EQ(id_count(id2), -1);

    // One id in two regions: the id's count is 2 once the driver's hold goes.
    ASSERT_EQ(devlink_region_snapshot_create(cr, pattern(), id), 0);
    ASSERT_EQ(devlink_region_snapshot_create(fwlog, pattern(), id), 0);
    // The count went from 1 to 2 and 3 with the two stores and drops to 2 here. The hold has to
    // last until the stores are done, because a snapshot can't be stored under an id that is not
    // allocated.
    devlink_region_snapshot_id_put(dl, id);
    EXPECT_EQ(id_count(id), 2);
    // Twice in one region: refused, the data stays the driver's.
    u8 *again = pattern();
    EXPECT_EQ(devlink_region_snapshot_create(cr, again, id), -EEXIST);
    kfree(again);
    EXPECT_EQ(id_count(id), 2);
    // Stored snapshots are announced with their id.
    auto b = sent(1);
    // Two messages for three calls: the refused store is not announced.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_REGION_NEW);
    EXPECT_EQ(types_of(b[0].attrs(), b[0].attrs_len()),
              (std::vector<int>{1, 2, DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_SNAPSHOT_ID}));
    EXPECT_EQ(nla_get_u32(b[0].attr(DEVLINK_ATTR_REGION_SNAPSHOT_ID)), id);

    // Deleting both frees the id; each deletion is announced.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("cr-space", id)), 0);
    // The snapshot in fw-log still uses the id, so the entry stays with a count of 1.
    EXPECT_EQ(id_count(id), 1);
    EXPECT_EQ(sent(1).size(), 1u);
    ASSERT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("fw-log", id)), 0);
    EXPECT_EQ(id_count(id), -1);
    // One call for each stored snapshot. The refused buffer was released with kfree directly and
    // does not count.
    EXPECT_EQ(destructed, 2);
    b = sent(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_REGION_DEL);
    EXPECT_EQ(types_of(b[0].attrs(), b[0].attrs_len()),
              (std::vector<int>{1, 2, DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_SNAPSHOT_ID}));
    EXPECT_EQ(nla_get_u32(b[0].attr(DEVLINK_ATTR_REGION_SNAPSHOT_ID)), id);

    // An id never allocated.
    seam_log_clear();
    u8 *d = pattern();
    EXPECT_EQ(devlink_region_snapshot_create(cr, d, 77), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
    // A region with a maximum of 0 is always full.
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
    // The buffer can be offered again because the refusal above left it with the test. It is
    // refused here too, so the test frees it once, after both attempts.
    EXPECT_EQ(devlink_region_snapshot_create(none, d, id), -ENOSPC);
    kfree(d);
    devlink_region_snapshot_id_put(dl, id);
    EXPECT_EQ(id_count(id), -1);
}

TEST_F(DevlinkRegion, snapshot_on_request)
{
    // A null msg means that the refusal must come without a text. The port region named without a
    // port is looked up among the instance's regions and not found, while port index 9 fails with
    // -ENODEV because there is no such port.
    struct row {
        attr_buf body;
        int want;
        const char *msg;
    } rows[] = {
        {attr_buf(), -EINVAL, "devlink: No region name provided"},
        {named("nope"), -EINVAL, "devlink: The requested region does not exist"},
        {named("port-regs"), -EINVAL, "devlink: The requested region does not exist"},
        {named("port-regs").u32v(DEVLINK_ATTR_PORT_INDEX, 9), -ENODEV, nullptr},
        {named("fw-log"), -EOPNOTSUPP, "devlink: The requested region does not support taking an immediate snapshot"},
        {named("none"), -ENOSPC, "devlink: The region has reached the maximum number of stored snapshots"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(request(DEVLINK_CMD_REGION_NEW, r.body), r.want);
        if (r.msg)
            EXPECT_STREQ(ack.msg, r.msg);
        else
            EXPECT_EQ(ack.msg, nullptr);
    }

    // Without an id: the reply tells the new id, the snapshot is announced.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, named("cr-space")), 0);
    auto u = sent(0);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].cmd(), DEVLINK_CMD_REGION_NEW);
    EXPECT_EQ(u[0].hdr()->nlmsg_seq, 9u);
    // The id was chosen while handling the request, so the reply is where the user learns it.
    const u32 id = nla_get_u32(u[0].attr(DEVLINK_ATTR_REGION_SNAPSHOT_ID));
    EXPECT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(snapshot_ids(cr), std::vector<u32>{id});
    EXPECT_EQ(id_count(id), 1);

    // With its own id: no reply.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 50)), 0);
    EXPECT_EQ(sent(0).size(), 0u);
    EXPECT_EQ(id_count(50), 1);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 50)), -EEXIST);
    EXPECT_STREQ(ack.msg, "devlink: The requested snapshot id is already in use");
    // An id another region uses: -EEXIST without a text.
    EXPECT_EQ(devlink_region_snapshot_create(fwlog, pattern(), 50), 0);
    // Now only fw-log holds id 50, so the next request is not a duplicate within cr-space. It
    // still fails, because a request with an id needs one that is free, whereas the driver may
    // store one id in several regions.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("cr-space", 50)), 0);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 50)), -EEXIST);
    EXPECT_EQ(ack.msg, nullptr);

    // A failing driver snapshot leaves no id behind.
    snapshot_result = -EIO;
    EXPECT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 60)), -EIO);
    EXPECT_EQ(id_count(60), -1);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_NEW, named("cr-space")), -EIO);
    // The id from the first request is still stored in cr-space, so id + 1 is the one the failed
    // request would have left behind.
    EXPECT_EQ(id_count(id + 1), -1);
    snapshot_result = 0;

    // A port region through its port.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("port-regs", 3).u32v(DEVLINK_ATTR_PORT_INDEX, 1)), 0);
    EXPECT_EQ(snapshot_ids(pr), std::vector<u32>{3});

    // Deleting: both attributes needed, and an id stored in that region.
    EXPECT_EQ(request(DEVLINK_CMD_REGION_DEL, named("cr-space")), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_DEL, attr_buf().u32v(DEVLINK_ATTR_REGION_SNAPSHOT_ID, id)), -EINVAL);
    // Id 50 is in use, but by fw-log: deletion looks in the named region, not in the shared table.
    EXPECT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("cr-space", 50)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("port-regs", 3)), -EINVAL);
    ASSERT_EQ(request(DEVLINK_CMD_REGION_DEL, read_req("cr-space", id)), 0);
    // The request's own hold went with the reply: the id is free again.
    EXPECT_EQ(id_count(id), -1);
}

TEST_F(DevlinkRegion, region_messages_and_dump)
{
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 5)), 0);
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 6)), 0);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_GET), -EINVAL);
    ASSERT_EQ(request(DEVLINK_CMD_REGION_GET, named("cr-space")), 0);
    auto u = sent(0);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].cmd(), DEVLINK_CMD_REGION_GET);
    EXPECT_EQ(types_of(u[0].attrs(), u[0].attrs_len()),
              (std::vector<int>{1, 2, DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_SIZE,
                                DEVLINK_ATTR_REGION_SNAPSHOTS}));
    EXPECT_EQ(nla_get_u64(u[0].attr(DEVLINK_ATTR_REGION_SIZE)), REGION_SIZE);
    auto snaps = attrs_of(u[0].attr(DEVLINK_ATTR_REGION_SNAPSHOTS), DEVLINK_ATTR_REGION_SNAPSHOT);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0]->type, DEVLINK_ATTR_REGION_SNAPSHOT); // no nested flag
    EXPECT_EQ(nla_get_u32(attr_of(snaps[0], DEVLINK_ATTR_REGION_SNAPSHOT_ID)), 5u);
    // Snapshots are listed in the order they were taken.
    EXPECT_EQ(nla_get_u32(attr_of(snaps[1], DEVLINK_ATTR_REGION_SNAPSHOT_ID)), 6u);
    EXPECT_EQ(request(DEVLINK_CMD_REGION_GET, named("port-regs").u32v(DEVLINK_ATTR_PORT_INDEX, 7)), -ENODEV);
    ASSERT_EQ(request(DEVLINK_CMD_REGION_GET, named("port-regs").u32v(DEVLINK_ATTR_PORT_INDEX, 1)), 0);
    u = sent(0);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(nla_get_u32(u[0].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);

    // The dump: instance regions, then port regions; resumable one by one.
    std::vector<nl_msg> all, small;
    // One pass returns all four messages, and the closing pass returns 0.
    EXPECT_EQ(dump(DEVLINK_CMD_REGION_GET, attr_buf(), 3840, &all), (std::vector<int>{4, 0}));
    std::vector<std::string> names;
    for (const nl_msg &m : all)
        names.push_back((const char *)nla_data(m.attr(DEVLINK_ATTR_REGION_NAME)));
    EXPECT_EQ(names, (std::vector<std::string>{"cr-space", "fw-log", "none", "port-regs"}));
    // The buffer is exactly as long as the message of cr-space. That is the longest of the four
    // because it carries two snapshots, so any one message fits but never two.
    EXPECT_EQ(dump(DEVLINK_CMD_REGION_GET, attr_buf(), (unsigned int)all[0].bytes.size(), &small),
              (std::vector<int>{1, 1, 1, 1, 0}));
    ASSERT_EQ(small.size(), all.size());
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(small[i].bytes, all[i].bytes);

    // Destroying a region announces its snapshots, then itself.
    seam_netlink_clear();
    devlink_region_destroy(cr);
    // Created again so that TearDown has a valid region to destroy. This also adds the fourth
    // broadcast, after those for snapshots 5 and 6 and the region itself.
    cr = devlink_region_create(dl, &cr_kind, 4, REGION_SIZE);
    auto b = sent(1);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_REGION_DEL);
    EXPECT_EQ(nla_get_u32(b[0].attr(DEVLINK_ATTR_REGION_SNAPSHOT_ID)), 5u);
    EXPECT_EQ(b[2].cmd(), DEVLINK_CMD_REGION_DEL);
    // The size is in the messages about a region but not in those about a snapshot, so it tells
    // the two kinds of deletion apart.
    EXPECT_NE(b[2].attr(DEVLINK_ATTR_REGION_SIZE), nullptr);
    EXPECT_EQ(b[3].cmd(), DEVLINK_CMD_REGION_NEW);
    EXPECT_EQ(destructed, 2);
}

TEST_F(DevlinkRegion, reads)
{
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("cr-space", 1)), 0);
    // Equal to what region_snap stored, since pattern() gives the same bytes each time.
    u8 *expect = pattern();
    // The addrs and lens run in parallel, one entry per chunk over all passes. A start equal to
    // the region's size is an empty read that ends at once with 0, while a start beyond it, such
    // as 2000, is an error.
    struct row {
        attr_buf body;
        std::vector<int> rets_sign; // per pass: 1 data, 0 done, or an error
        std::vector<u64> addrs;
        std::vector<size_t> lens;
    } rows[] = {
        {read_req("cr-space", 1), {1, 0}, {0, 256, 512, 768}, {256, 256, 256, 232}},
        {read_req("cr-space", 1).u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, 100).u64v(DEVLINK_ATTR_REGION_CHUNK_LEN, 50),
         {1, 0}, {100}, {50}},
        {read_req("cr-space", 1).u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, 2000).u64v(DEVLINK_ATTR_REGION_CHUNK_LEN, 10),
         {-EINVAL}, {}, {}},
        // The address alone is ignored.
        {read_req("cr-space", 1).u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, 900), {1, 0}, {0, 256, 512, 768},
         {256, 256, 256, 232}},
        {read_req("cr-space", 1).u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, REGION_SIZE).u64v(DEVLINK_ATTR_REGION_CHUNK_LEN, 1),
         {0}, {}, {}},
        // The length is cut at the region's end.
        {read_req("cr-space", 1).u64v(DEVLINK_ATTR_REGION_CHUNK_ADDR, 990).u64v(DEVLINK_ATTR_REGION_CHUNK_LEN, 100),
         {1, 0}, {990}, {10}},
        {read_req("cr-space", 2), {-EINVAL}, {}, {}},
        {read_req("nope", 1), {-EINVAL}, {}, {}},
        {named("cr-space"), {-EINVAL}, {}, {}},
        {read_req("port-regs", 1).u32v(DEVLINK_ATTR_PORT_INDEX, 5), {-ENODEV}, {}, {}},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const row &r = rows[i];
        std::vector<nl_msg> msgs;
        std::vector<int> rets;
        dump(DEVLINK_CMD_REGION_READ, r.body, 3840, &msgs, &rets);
        ASSERT_EQ(rets.size(), r.rets_sign.size()) << i;
        // A pass with data returns a positive number whose exact value is not checked; 0 and
        // errors have to match exactly.
        for (size_t j = 0; j < rets.size(); j++)
            EXPECT_EQ(r.rets_sign[j] == 1 ? rets[j] > 0 : rets[j] == r.rets_sign[j], true) << i << " " << rets[j];
        auto cs = chunks_of(msgs);
        // Stops the test on a mismatch, because the loop below uses the index of a chunk for addrs
        // and lens as well.
        ASSERT_EQ(cs.size(), r.addrs.size()) << i;
        for (size_t j = 0; j < cs.size(); j++) {
            EXPECT_EQ(cs[j].addr, r.addrs[j]) << i;
            ASSERT_EQ(cs[j].data.size(), r.lens[j]) << i;
            EXPECT_EQ(memcmp(cs[j].data.data(), expect + cs[j].addr, r.lens[j]), 0) << i;
        }
        // Refused and empty reads give no message to look at.
        if (!msgs.empty()) {
            EXPECT_EQ(types_of(msgs[0].attrs(), msgs[0].attrs_len()),
                      (std::vector<int>{1, 2, DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_CHUNKS}));
        }
    }

    // Small buffers: each pass continues at the first byte not returned.
    std::vector<nl_msg> msgs;
    auto counts = dump(DEVLINK_CMD_REGION_READ, read_req("cr-space", 1), 400, &msgs);
    // Two chunks of 256 bytes do not fit into 400, so the four chunks need four passes, and the
    // closing one makes five.
    EXPECT_GE(counts.size(), 5u);
    auto cs = chunks_of(msgs);
    std::vector<u8> whole;
    for (const chunk &c : cs) {
        // Each chunk has to start where the bytes gathered so far end, at 0, 256, 512 and 768, so
        // a gap or a repeated chunk shows up here.
        EXPECT_EQ(c.addr, whole.size());
        whole.insert(whole.end(), c.data.begin(), c.data.end());
    }
    ASSERT_EQ(whole.size(), REGION_SIZE);
    EXPECT_EQ(memcmp(whole.data(), expect, REGION_SIZE), 0);
    // A buffer too small for one chunk.
    std::vector<int> rets;
    dump(DEVLINK_CMD_REGION_READ, read_req("cr-space", 1), 80, &msgs, &rets);
    // The first pass has to fail: a 0 would look like the end of a complete read.
    EXPECT_EQ(rets, std::vector<int>{-EINVAL});
    kfree(expect);

    // A port region's read reply names its port.
    ASSERT_EQ(request(DEVLINK_CMD_REGION_NEW, read_req("port-regs", 4).u32v(DEVLINK_ATTR_PORT_INDEX, 1)), 0);
    // Cleared so that the counts below cover this read alone.
    msgs.clear();
    dump(DEVLINK_CMD_REGION_READ, read_req("port-regs", 4).u32v(DEVLINK_ATTR_PORT_INDEX, 1), 3840, &msgs);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(nla_get_u32(msgs[0].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
    // The whole region, 1000 bytes in four chunks, fits into the one message.
    EXPECT_EQ(chunks_of(msgs).size(), 4u);
}

} // namespace
