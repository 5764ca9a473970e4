// Devlink health reporters on the host: creation rules, the reporter
// message, reports with automatic dump and recovery under the grace period,
// the user commands (get, set, recover, diagnose, dump, clear, test) and
// their refusals, over a test driver whose operations record their calls.
#include "devlink_host_util.h"
#include <morvu/err.h>
#include <morvu/jiffies.h>

using namespace dlt;

namespace {

struct health_driver {
    int recovers, dumps, diagnoses, tests;
    int recover_result, dump_result, test_result;
    int dump_entries; // u32 pairs a dump puts
    void *last_ctx;
};
health_driver hd;

int rep_recover(devlink_reporter_rec *, void *ctx, netlink_ack_details *)
{
    hd.recovers++;
    hd.last_ctx = ctx;
    return hd.recover_result;
}
int rep_dump(devlink_reporter_rec *, devlink_fmsg_buffer *f, void *ctx, netlink_ack_details *)
{
    hd.dumps++;
    hd.last_ctx = ctx;
    if (hd.dump_result)
        return hd.dump_result;
    for (int i = 0; i < hd.dump_entries; i++) {
        int err = devlink_fmsg_u32_pair_put(f, "entry", (u32)i);
        if (err)
            return err;
    }
    return 0;
}
int rep_diagnose(devlink_reporter_rec *, devlink_fmsg_buffer *f, netlink_ack_details *)
{
    hd.diagnoses++;
    return devlink_fmsg_string_pair_put(f, "state", "fine");
}
int rep_test(devlink_reporter_rec *, netlink_ack_details *)
{
    hd.tests++;
    return hd.test_result;
}

const devlink_reporter_kind full_kind = {"fw", rep_recover, rep_dump, rep_diagnose, rep_test};
const devlink_reporter_kind bare_kind = {"bare", nullptr, nullptr, nullptr, nullptr};
const devlink_reporter_kind port_kind = {"link", rep_recover, nullptr, nullptr, nullptr};

class DevlinkHealth : public DevlinkBase {
protected:
    devlink_reporter_rec *fw = nullptr, *bare = nullptr, *link = nullptr;
    void SetUp() override
    {
        DevlinkBase::SetUp();
        hd = health_driver{};
        hd.dump_entries = 2;
        fw = devlink_health_reporter_create(dl, &full_kind, 0, &hd);
        bare = devlink_health_reporter_create(dl, &bare_kind, 0, nullptr);
        link = devlink_port_health_reporter_create(&ports[1], &port_kind, 0, nullptr);
        ASSERT_FALSE(IS_ERR(fw));
        ASSERT_FALSE(IS_ERR(bare));
        ASSERT_FALSE(IS_ERR(link));
        seam_netlink_clear();
    }
    void TearDown() override
    {
        devlink_port_health_reporter_destroy(link);
        devlink_health_reporter_destroy(bare);
        devlink_health_reporter_destroy(fw);
        teardown_instance();
        expect_no_warning();
    }
    static attr_buf named(const char *name) { return attr_buf().str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, name); }
    // The broadcasts since the last clear.
    static int announcements()
    {
        int n = 0;
        for (const nl_msg &m : sent(1)) {
            EXPECT_EQ(m.cmd(), DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
            n++;
        }
        return n;
    }
};

TEST_F(DevlinkHealth, creation_rules)
{
    auto *dup = devlink_health_reporter_create(dl, &full_kind, 0, nullptr);
    EXPECT_EQ(PTR_ERR(dup), -EEXIST);
    // The same name on a port is another owner.
    auto *on_port = devlink_port_health_reporter_create(&ports[0], &full_kind, 0, nullptr);
    ASSERT_FALSE(IS_ERR(on_port));
    EXPECT_EQ(PTR_ERR(devlink_port_health_reporter_create(&ports[0], &full_kind, 0, nullptr)), -EEXIST);
    devlink_port_health_reporter_destroy(on_port);
    // A grace period means nothing without a recover operation.
    const devlink_reporter_kind other = {"other", nullptr, rep_dump, nullptr, nullptr};
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &other, 100, nullptr)), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
    EXPECT_EQ(devlink_health_reporter_priv(fw), &hd);
    EXPECT_TRUE(fw->auto_recover);
    EXPECT_TRUE(fw->auto_dump);
    EXPECT_FALSE(bare->auto_recover);
    EXPECT_FALSE(bare->auto_dump);
    EXPECT_EQ(sent(1).size(), 0u); // creation is not announced
}

TEST_F(DevlinkHealth, reporter_message_layout)
{
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("fw")), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_HEALTH_REPORTER_GET);
    EXPECT_EQ(r[0].hdr()->nlmsg_pid, 7u);
    EXPECT_EQ(r[0].hdr()->nlmsg_seq, 9u);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()),
              (std::vector<int>{DEVLINK_ATTR_BUS_NAME, DEVLINK_ATTR_DEV_NAME, DEVLINK_ATTR_HEALTH_REPORTER}));
    const netlink_attribute *nest = r[0].attr(DEVLINK_ATTR_HEALTH_REPORTER);
    EXPECT_EQ(nest->type, DEVLINK_ATTR_HEALTH_REPORTER); // no nested flag
    EXPECT_EQ(types_of(nest), (std::vector<int>{115, 116, 117, 118, 120, 121, 141}));
    EXPECT_STREQ((const char *)nla_data(attr_of(nest, DEVLINK_ATTR_HEALTH_REPORTER_NAME)), "fw");

    // After a report: a stored dump adds its two times; counts are u64.
    seam_jiffies_set(1000);
    hd.recover_result = -EIO;
    EXPECT_EQ(devlink_health_report(fw, "boom", nullptr), -EIO);
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("fw")), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    nest = r[0].attr(DEVLINK_ATTR_HEALTH_REPORTER);
    EXPECT_EQ(types_of(nest), (std::vector<int>{115, 116, 117, 118, 120, 121, 119, 137, 141}));
    EXPECT_EQ(nla_get_u8(attr_of(nest, DEVLINK_ATTR_HEALTH_REPORTER_STATE)), 1);
    EXPECT_EQ(nla_get_u64(attr_of(nest, DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT)), 1u);
    EXPECT_EQ(nla_get_u64(attr_of(nest, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS)), (u64)jiffies_to_msecs(1000));

    // A kind without recover and dump shows neither group; a port
    // reporter carries its port index before the nest.
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("bare")), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(types_of(r[0].attr(DEVLINK_ATTR_HEALTH_REPORTER)), (std::vector<int>{115, 116, 117, 118}));
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("link").u32v(DEVLINK_ATTR_PORT_INDEX, 1)), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()),
              (std::vector<int>{1, 2, DEVLINK_ATTR_PORT_INDEX, DEVLINK_ATTR_HEALTH_REPORTER}));
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
}

TEST_F(DevlinkHealth, lookup_by_name_and_port)
{
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("nope")), -EINVAL);
    // A port reporter is not found without its port.
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("link")), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("link").u32v(DEVLINK_ATTR_PORT_INDEX, 0)), -EINVAL);
    // An unknown port index falls back to the instance's reporters.
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_GET, named("fw").u32v(DEVLINK_ATTR_PORT_INDEX, 42)), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_INDEX), nullptr);
    // Every request handler refuses a missing name the same way.
    for (u8 cmd : {DEVLINK_CMD_HEALTH_REPORTER_SET, DEVLINK_CMD_HEALTH_REPORTER_RECOVER,
                   DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR,
                   DEVLINK_CMD_HEALTH_REPORTER_TEST})
        EXPECT_EQ(request(cmd), -EINVAL) << (int)cmd;
    // References taken by lookups are all dropped.
    EXPECT_EQ(refcount_read(&fw->refcount), 1);
}

TEST_F(DevlinkHealth, failing_recovery_then_cancelled)
{
    hd.recover_result = -EIO;
    EXPECT_EQ(devlink_health_report(fw, "first", &hd), -EIO);
    EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
    EXPECT_EQ(hd.dumps, 1);
    EXPECT_EQ(hd.last_ctx, &hd);
    EXPECT_EQ(devlink_health_report(fw, "second", nullptr), -ECANCELED);
    EXPECT_EQ(fw->error_count, 2u);
    EXPECT_EQ(fw->recovery_count, 0u);
    EXPECT_EQ(hd.recovers, 1);
    EXPECT_EQ(hd.dumps, 1);
    EXPECT_EQ(announcements(), 2); // one error announcement per report
}

TEST_F(DevlinkHealth, grace_period)
{
    fw->graceful_period = 5000;
    seam_jiffies_set(10000);
    // No recovery yet: the grace period does not apply.
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), 0);
    EXPECT_EQ(fw->recovery_count, 1u);
    EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
    EXPECT_EQ(fw->last_recovery_ts, 10000u);

    // 3 s later: refused and left in error, and so are further reports.
    seam_jiffies_advance(3 * HZ);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), -ECANCELED);
    EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
    seam_jiffies_advance(3 * HZ);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), -ECANCELED);
    EXPECT_EQ(hd.recovers, 1);
    // The user recovers; 6 s after that a report passes, dumped once the
    // stored dump is cleared, and recovered.
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), 0);
    EXPECT_EQ(hd.last_ctx, nullptr);
    EXPECT_EQ(fw->recovery_count, 2u);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, named("fw")), 0);
    const int dumps = hd.dumps;
    seam_jiffies_advance(6 * HZ);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), 0);
    EXPECT_EQ(hd.dumps, dumps + 1);
    EXPECT_EQ(hd.recovers, 3);
    EXPECT_EQ(fw->recovery_count, 3u);

    // The boundary: exactly the grace period later passes, one tick short
    // does not.
    seam_jiffies_advance(5 * HZ - 1);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), -ECANCELED);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), 0);
    seam_jiffies_advance(5 * HZ);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), 0);

    // Across the wrap of the tick counter.
    seam_jiffies_set(0xffffff00u);
    devlink_health_reporter_recovery_done(fw);
    seam_jiffies_advance(0x100 + 100); // 3.56 s, across the wrap
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), -ECANCELED);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), 0);
    seam_jiffies_advance(5 * HZ);
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), 0);

    // Without auto-recover the grace period is not consulted and the state
    // stays error.
    fw->auto_recover = false;
    seam_jiffies_advance(1);
    const int recovers = hd.recovers;
    EXPECT_EQ(devlink_health_report(fw, "e", nullptr), 0);
    EXPECT_EQ(hd.recovers, recovers);
    EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
}

TEST_F(DevlinkHealth, auto_dump_keeps_the_first_failure)
{
    hd.recover_result = -EIO;
    fw->auto_recover = false;
    EXPECT_EQ(devlink_health_report(fw, "a", nullptr), 0);
    EXPECT_EQ(devlink_health_report(fw, "b", nullptr), 0);
    EXPECT_EQ(hd.dumps, 1);
    // A failing dump leaves none stored and does not stop the report.
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, named("fw")), 0);
    EXPECT_EQ(fw->dump_fmsg, nullptr);
    hd.dump_result = -EFAULT;
    EXPECT_EQ(devlink_health_report(fw, "c", nullptr), 0);
    EXPECT_EQ(fw->dump_fmsg, nullptr);
    // Auto-dump off: no dump taken.
    hd.dump_result = 0;
    fw->auto_dump = false;
    EXPECT_EQ(devlink_health_report(fw, "d", nullptr), 0);
    EXPECT_EQ(fw->dump_fmsg, nullptr);
    EXPECT_EQ(hd.dumps, 2);
}

TEST_F(DevlinkHealth, state_update_and_recovery_done)
{
    devlink_health_reporter_state_update(fw, 1);
    EXPECT_EQ(announcements(), 1);
    devlink_health_reporter_state_update(fw, 1); // no change, no announcement
    EXPECT_EQ(announcements(), 1);
    seam_log_clear();
    devlink_health_reporter_state_update(fw, 2);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
    EXPECT_EQ(fw->health_state, 1);
    EXPECT_EQ(announcements(), 1);
    devlink_health_reporter_recovery_done(fw);
    EXPECT_EQ(fw->recovery_count, 1u);
    EXPECT_EQ(fw->health_state, 1);
    EXPECT_EQ(announcements(), 1);
    devlink_health_reporter_state_update(fw, 0);
    EXPECT_EQ(announcements(), 2);
}

TEST_F(DevlinkHealth, recover_command)
{
    // Healthy: nothing to do, nothing announced.
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), 0);
    EXPECT_EQ(hd.recovers, 0);
    EXPECT_EQ(announcements(), 0);
    // No recover operation.
    devlink_health_reporter_state_update(bare, 1);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("bare")), -EOPNOTSUPP);
    // A failing recovery keeps the error; a good one announces healthy.
    devlink_health_reporter_state_update(fw, 1);
    hd.recover_result = -EBUSY;
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), -EBUSY);
    EXPECT_EQ(fw->health_state, 1);
    hd.recover_result = 0;
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("fw")), 0);
    auto b = sent(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(nla_get_u8(attr_of(b[0].attr(DEVLINK_ATTR_HEALTH_REPORTER), DEVLINK_ATTR_HEALTH_REPORTER_STATE)), 0);
    EXPECT_EQ(nla_get_u64(attr_of(b[0].attr(DEVLINK_ATTR_HEALTH_REPORTER), DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT)),
              1u);
    // A port reporter through its port.
    devlink_health_reporter_state_update(link, 1);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, named("link").u32v(DEVLINK_ATTR_PORT_INDEX, 1)), 0);
    EXPECT_EQ(link->health_state, 0);
}

TEST_F(DevlinkHealth, set_command)
{
    struct row {
        const char *name;
        bool period, recover, dump;
        int want;
    } rows[] = {
        {"bare", true, false, false, -EOPNOTSUPP},
        {"bare", false, true, false, -EOPNOTSUPP},
        {"link", false, false, true, -EOPNOTSUPP}, // no dump operation
        {"link", true, false, true, -EOPNOTSUPP},  // and the period stays
        {"fw", true, true, true, 0},
    };
    for (const row &r : rows) {
        attr_buf b = named(r.name);
        if (r.name == std::string("link"))
            b.u32v(DEVLINK_ATTR_PORT_INDEX, 1);
        if (r.period)
            b.u64v(DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, 1234);
        if (r.recover)
            b.u8v(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, 0);
        if (r.dump)
            b.u8v(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, 0);
        EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_SET, b), r.want) << r.name;
    }
    EXPECT_EQ(link->graceful_period, 0u);
    EXPECT_EQ(fw->graceful_period, 1234u);
    EXPECT_FALSE(fw->auto_recover);
    EXPECT_FALSE(fw->auto_dump);
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_SET, named("fw").u8v(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, 7)), 0);
    EXPECT_TRUE(fw->auto_dump);
    EXPECT_EQ(announcements(), 0);
}

TEST_F(DevlinkHealth, diagnose_and_test)
{
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, named("bare")), -EOPNOTSUPP);
    ASSERT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, named("fw")), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
    EXPECT_EQ(r[0].hdr()->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
    const netlink_attribute *f = r[0].attr(DEVLINK_ATTR_FMSG);
    ASSERT_NE(f, nullptr);
    // Object start, pair start, name, type, value, pair end, object end.
    EXPECT_EQ(types_of(f), (std::vector<int>{107, 108, 111, 112, 113, 110, 110}));
    EXPECT_EQ(r[1].hdr()->nlmsg_type, NLMSG_DONE);

    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_TEST, named("bare")), -EOPNOTSUPP);
    hd.test_result = -ETIMEDOUT;
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_TEST, named("fw")), -ETIMEDOUT);
    EXPECT_EQ(hd.tests, 1);
}

TEST_F(DevlinkHealth, dump_command)
{
    std::vector<nl_msg> msgs;
    std::vector<int> rets;
    // No dump operation.
    dump(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("bare"), 3840, &msgs, &rets);
    EXPECT_EQ(rets, std::vector<int>{-EOPNOTSUPP});
    rets.clear();
    dump(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("none"), 3840, &msgs, &rets);
    EXPECT_EQ(rets, std::vector<int>{-EINVAL});
    EXPECT_EQ(request(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, named("bare")), -EOPNOTSUPP);

    // None stored: the first pass takes one. 200 pairs need several
    // messages; the last pass returns 0.
    hd.dump_entries = 200;
    rets.clear();
    auto counts = dump(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("fw"), 3840, &msgs, &rets);
    EXPECT_EQ(hd.dumps, 1);
    ASSERT_GE(counts.size(), 3u);
    EXPECT_EQ(rets.back(), 0);
    int pairs = 0;
    for (const nl_msg &m : msgs) {
        EXPECT_EQ(m.cmd(), DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
        EXPECT_EQ(m.hdr()->nlmsg_flags, NLM_F_ACK | NLM_F_MULTI);
        // No handle: the formatted message follows the header.
        EXPECT_EQ(types_of(m.attrs(), m.attrs_len()), std::vector<int>{DEVLINK_ATTR_FMSG});
        for (const netlink_attribute *v : attrs_of(m.attr(DEVLINK_ATTR_FMSG), DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA))
            EXPECT_EQ(nla_get_u32(v), (u32)pairs++);
    }
    EXPECT_EQ(pairs, 200);
    // A second dump reads the stored one again.
    msgs.clear();
    dump(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("fw"), 3840, &msgs);
    EXPECT_EQ(hd.dumps, 1);

    // Cleared between two passes: trampled.
    rets.clear();
    msgs.clear();
    dump(
        DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("fw"), 3840, &msgs, &rets,
        [](void *p) { static_cast<DevlinkHealth *>(p)->request(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, named("fw")); },
        this);
    ASSERT_EQ(rets.size(), 2u);
    EXPECT_GT(rets[0], 0);
    EXPECT_EQ(rets[1], -EAGAIN);
    EXPECT_STREQ(ack.msg, "devlink: Dump trampled, please retry");
    EXPECT_EQ(fw->dump_fmsg, nullptr);

    // A dump that fails when taken is the dump's error and stores nothing.
    hd.dump_result = -EIO;
    rets.clear();
    dump(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, named("fw"), 3840, &msgs, &rets);
    EXPECT_EQ(rets, std::vector<int>{-EIO});
    EXPECT_EQ(fw->dump_fmsg, nullptr);
    EXPECT_EQ(refcount_read(&fw->refcount), 1);
}

TEST_F(DevlinkHealth, reporter_dump_resumes)
{
    auto *second = devlink_port_health_reporter_create(&ports[0], &bare_kind, 0, nullptr);
    ASSERT_FALSE(IS_ERR(second));
    std::vector<nl_msg> all, small;
    auto counts = dump(DEVLINK_CMD_HEALTH_REPORTER_GET, attr_buf(), 3840, &all);
    EXPECT_EQ(counts, (std::vector<int>{4, 0}));
    // Instance reporters first, then port 0's, then port 1's.
    std::vector<std::string> names;
    for (const nl_msg &m : all)
        names.push_back((const char *)nla_data(
            attr_of(m.attr(DEVLINK_ATTR_HEALTH_REPORTER), DEVLINK_ATTR_HEALTH_REPORTER_NAME)));
    EXPECT_EQ(names, (std::vector<std::string>{"fw", "bare", "bare", "link"}));
    EXPECT_EQ(nla_get_u32(all[2].attr(DEVLINK_ATTR_PORT_INDEX)), 0u);
    EXPECT_EQ(nla_get_u32(all[3].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
    // A buffer that holds one message at a time resumes at the one that
    // did not fit.
    counts = dump(DEVLINK_CMD_HEALTH_REPORTER_GET, attr_buf(), (unsigned int)all[0].bytes.size() + 8, &small);
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 0}));
    ASSERT_EQ(small.size(), all.size());
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(small[i].bytes, all[i].bytes);
    devlink_port_health_reporter_destroy(second);
}

} // namespace
