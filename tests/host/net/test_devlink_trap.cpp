// Devlink traps on the host: registration rules for policers, groups and
// traps with their unwinding, the three messages and the counters a report
// adds, and the set commands with their refusals and texts.
#include "devlink_host_util.h"
#include "support/percpu_fixture.h"
#include <morvu/skbuff.h>

using namespace dlt;

namespace {

// Written by the driver callbacks below and read by the tests. SetUp resets the whole record
// before it registers anything, so its counts include whatever registration itself causes; a test
// that wants just its own calls zeroes the field first.
struct trap_driver {
    int inits, finis, action_sets, group_sets, policer_sets;
    u32 last_action;
    const devlink_trap_policer_desc *last_policer;
    // What t_group_set answers. It is 0 after a reset, and a test stores a negative errno here to
    // play a driver that refuses a binding.
    int group_set_result;
    void *last_ctx;
};
trap_driver td;

int t_init(devlink_instance *, const devlink_trap_desc *, void *ctx)
{
    td.inits++;
    td.last_ctx = ctx;
    return 0;
}
void t_fini(devlink_instance *, const devlink_trap_desc *, void *) { td.finis++; }
int t_action(devlink_instance *, const devlink_trap_desc *, u32 action, netlink_ack_details *)
{
    td.action_sets++;
    td.last_action = action;
    return 0;
}
int t_group_set(devlink_instance *, const devlink_trap_group_desc *, const devlink_trap_policer_desc *p,
                netlink_ack_details *)
{
    // The call is recorded before the answer is given, so a refused binding still raises the count
    // and still overwrites last_policer.
    td.group_sets++;
    td.last_policer = p;
    return td.group_set_result;
}
int t_policer_set(devlink_instance *, const devlink_trap_policer_desc *, u64, u64, netlink_ack_details *)
{
    td.policer_sets++;
    return 0;
}
// The count is derived from the policer's id, so a message shows which policer the driver was
// asked about: id 2 must read 1002.
int t_counter(devlink_instance *, const devlink_trap_policer_desc *p, u64 *drops)
{
    *drops = 1000 + p->id;
    return 0;
}

// Starts from a value-initialised table, so a slot not assigned here stays null. With group_set
// false the driver has no way to bind a policer to a group, which the group_set test needs for its
// -EOPNOTSUPP case.
devlink_driver_ops make_trap_ops(bool group_set)
{
    devlink_driver_ops o{};
    o.trap_init = t_init;
    o.trap_fini = t_fini;
    o.trap_action_set = t_action;
    if (group_set)
        o.trap_group_set = t_group_set;
    o.trap_policer_set = t_policer_set;
    o.trap_policer_counter_get = t_counter;
    return o;
}
// Both tables have static storage because dl->ops keeps a plain pointer to one of them across
// calls.
const devlink_driver_ops trap_ops = make_trap_ops(true);
const devlink_driver_ops trap_ops_no_group_set = make_trap_ops(false);

// The columns are id, initial rate, initial burst, maximum rate, minimum rate, maximum burst and
// minimum burst. The maximum comes before the minimum in both pairs. Policer 1 thus starts at rate
// 100 and burst 64, and accepts 1 to 1000 for either.
const devlink_trap_policer_desc policers[] = {
    {1, 100, 64, 1000, 1, 1000, 1},
    {2, 10, 10, 100, 1, 100, 1},
};
// The last column is the id of the policer bound at registration, and 0 there means none. l2_drops
// starts on policer 1, stp without one.
const devlink_trap_group_desc groups[] = {
    {"l2_drops", 0, true, 1},
    {"stp", 6, true, 0},
};
// The second column is the initial action and the sixth the group id, so the first two traps
// belong to l2_drops (0) and the third to stp (6). The tests depend on the row order as well:
// dumps must show "stp" last, and unregistration must remove it first.
const devlink_trap_desc traps[] = {
    {DEVLINK_TRAP_TYPE_DROP, 1, true, 0, "source_mac_is_multicast", 0, DEVLINK_TRAP_METADATA_IN_PORT},
    {DEVLINK_TRAP_TYPE_DROP, 0, true, 1, "vlan_tag_mismatch", 0, 0},
    {DEVLINK_TRAP_TYPE_CONTROL, 2, true, 29, "stp", 6, DEVLINK_TRAP_METADATA_IN_PORT | DEVLINK_TRAP_METADATA_FA_COOKIE},
};
// Its value is never used; its address is the driver pointer that a trap entry must give back.
int priv_cookie;

class DevlinkTrap : public DevlinkBase {
protected:
    void SetUp() override
    {
        // Trap and group counters are per CPU.
        percpu_lasting_memory();
        DevlinkBase::SetUp();
        td = trap_driver{};
        dl->ops = &trap_ops;
        // The order matters: a group looks up its policer by id and a trap looks up its group, and
        // either registration fails with -EINVAL when the target is not there yet.
        ASSERT_EQ(devlink_trap_policers_register(dl, policers, 2), 0);
        ASSERT_EQ(devlink_trap_groups_register(dl, groups, 2), 0);
        ASSERT_EQ(devlink_traps_register(dl, traps, 3, &priv_cookie), 0);
        // Registration announces new traps, so the record is emptied to let sent(1) in a test
        // begin with that test's own notifications.
        seam_netlink_clear();
    }
    void TearDown() override
    {
        // Some tests switch the table for a few calls. Unregistering goes through the driver's
        // action and fini slots, so the full table is put back first.
        dl->ops = &trap_ops;
        // The reverse of SetUp: traps refer to groups and groups to policers, so the referring
        // side goes first.
        devlink_traps_unregister(dl, traps, 3);
        devlink_trap_groups_unregister(dl, groups, 2);
        devlink_trap_policers_unregister(dl, policers, 2);
        EXPECT_TRUE(list_empty(&dl->trap_list));
        EXPECT_TRUE(list_empty(&dl->trap_group_list));
        EXPECT_TRUE(list_empty(&dl->trap_policer_list));
        dl->ops = &no_ops;
        teardown_instance();
        expect_no_warning();
    }
    // Walks the instance's own list, so a null result proves that no trap of that name is
    // registered, which is how the unwinding is checked. The group and policer finders below work
    // the same way. Tests that dereference the result directly rely on the fixture's
    // registrations.
    devlink_trap_entry *entry(const char *name)
    {
        devlink_trap_entry *t;
        list_for_each_entry(t, &dl->trap_list, list)
            if (!strcmp(t->trap->name, name))
                return t;
        return nullptr;
    }
    devlink_trap_group_entry *group(const char *name)
    {
        devlink_trap_group_entry *g;
        list_for_each_entry(g, &dl->trap_group_list, list)
            if (!strcmp(g->group->name, name))
                return g;
        return nullptr;
    }
    devlink_trap_policer_entry *policer(u32 id)
    {
        devlink_trap_policer_entry *p;
        list_for_each_entry(p, &dl->trap_policer_list, list)
            if (p->policer->id == id)
                return p;
        return nullptr;
    }
    // These builders return the buffer by value, so a test can append further attributes to the
    // name or id in the same expression.
    static attr_buf trap(const char *n) { return attr_buf().str(DEVLINK_ATTR_TRAP_NAME, n); }
    static attr_buf grp(const char *n) { return attr_buf().str(DEVLINK_ATTR_TRAP_GROUP_NAME, n); }
    static attr_buf pol(u32 id) { return attr_buf().u32v(DEVLINK_ATTR_TRAP_POLICER_ID, id); }
    static u64 stat(const netlink_attribute *stats, int type) { return nla_get_u64(attr_of(stats, type)); }
};

TEST_F(DevlinkTrap, registration_rules)
{
    // A descriptor that is registered alone, on top of the fixture's three traps, and the result
    // it must give.
    struct row {
        devlink_trap_desc d;
        int want;
    } rows[] = {
        {{0, 0, true, 7, "ttl_value_is_too_small", 0, 0}, -EINVAL}, // generic row 7 is an exception trap
        {{1, 0, true, 7, "ttl_value_is_too_small", 0, 0}, 0},
        {{0, 0, true, 90, "esp_parsing", 0, 0}, -EINVAL},
        {{0, 0, true, 8, "esp_parsing", 0, 0}, -EINVAL},
        {{0, 0, false, 100, "stp", 0, 0}, -EEXIST}, // a generic trap's name
        {{0, 0, false, 89, "mine", 0, 0}, -EINVAL},
        {{0, 0, false, 100, nullptr, 0, 0}, -EINVAL},
        {{0, 0, true, 1, "vlan_tag_mismatch", 0, 0}, -EEXIST}, // already registered
        {{0, 0, false, 100, "mine", 0, 0}, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(devlink_traps_register(dl, &r.d, 1, nullptr), r.want) << (r.d.name ? r.d.name : "-");
        // An accepted row is removed at once. Later rows then meet the same three traps, and
        // TearDown finds its lists empty.
        if (!r.want)
            devlink_traps_unregister(dl, &r.d, 1);
    }
    // A missing group (a one-time warning) unwinds the traps registered
    // before it.
    const devlink_trap_desc two[] = {
        {0, 0, false, 101, "first", 0, 0},
        {0, 0, false, 102, "second", 9, 0},
    };
    // The accepted rows above sent notifications of their own, and the two messages counted below
    // must come from the next call alone.
    seam_netlink_clear();
    // "first" joins group 0 and is announced. "second" asks for group 9, but just 0 and 6 exist,
    // so the call fails and "first" is taken out again. That makes one NEW and one DEL, and no
    // message for "second".
    EXPECT_EQ(devlink_traps_register(dl, two, 2, nullptr), -EINVAL);
    // The warning about the missing group was expected, so it is wiped before the fixture's
    // closing check for warnings.
    seam_log_clear();
    EXPECT_EQ(entry("first"), nullptr);
    auto b = sent(1);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_TRAP_NEW);
    EXPECT_EQ(b[1].cmd(), DEVLINK_CMD_TRAP_DEL);
    // Without the init and action slots nothing registers.
    dl->ops = &no_ops;
    EXPECT_EQ(devlink_traps_register(dl, two, 1, nullptr), -EINVAL);
    dl->ops = &trap_ops;
    // An empty request succeeds even with a null array, while a null array with a count of 1 is
    // refused.
    EXPECT_EQ(devlink_traps_register(dl, nullptr, 0, nullptr), 0);
    EXPECT_EQ(devlink_traps_register(dl, nullptr, 1, nullptr), -EINVAL);

    // Groups.
    const devlink_trap_group_desc bad_groups[] = {
        {"l3_drops", 0, true, 0},   // the wrong row
        {"mine", 3, false, 0},      // a generic id
        {"bfd", 40, false, 0},      // a generic name
        {"stp", 6, true, 0},        // registered already
        {"mine", 40, false, 7},     // no such policer
    };
    // Matched to bad_groups by index, so a new row needs an entry in both arrays and a larger
    // bound in the loop. A name or group already taken gives -EEXIST; a mismatch with the generic
    // table or an unknown policer gives -EINVAL.
    const int group_want[] = {-EINVAL, -EINVAL, -EEXIST, -EEXIST, -EINVAL};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(devlink_trap_groups_register(dl, &bad_groups[i], 1), group_want[i]) << i;
    seam_log_clear();

    // Policers.
    const devlink_trap_policer_desc bad_policers[] = {
        {0, 1, 1, 10, 1, 10, 1},   // id 0
        {5, 1, 1, 10, 100, 10, 1}, // minimum rate above the maximum
        {5, 1, 1, 10, 1, 1, 10},   // minimum burst above the maximum
    };
    for (const devlink_trap_policer_desc &p : bad_policers) {
        EXPECT_EQ(devlink_trap_policers_register(dl, &p, 1), -EINVAL);
        // Each bad descriptor must log its own warning. Clearing the log in every round keeps one
        // row's text from satisfying the check of the next.
        EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
        seam_log_clear();
    }
    EXPECT_EQ(devlink_trap_policers_register(dl, &policers[0], 1), -EEXIST);
    EXPECT_EQ(devlink_trap_policers_register(dl, nullptr, 0), 0);

    // The trap init context is the entry, which carries the driver's pointer.
    EXPECT_EQ(devlink_trap_ctx_priv(entry("stp")), &priv_cookie);
    // Registration resolved the descriptor's policer id 1 to the policer's entry, so the group
    // holds a pointer and not an id.
    EXPECT_EQ(group("l2_drops")->policer_item, policer(1));
    EXPECT_EQ(entry("vlan_tag_mismatch")->action, 0u);
}

TEST_F(DevlinkTrap, messages_and_counters)
{
    // One 150-byte packet is reported by two traps of the same group. Each trap must then show 1
    // packet and 150 bytes, and the group 2 packets and 300 bytes. Reporting does not consume the
    // packet, so it is freed here once.
    skbuff *skb = alloc_skb(200, GFP_KERNEL);
    skb_put(skb, 150);
    devlink_trap_report(dl, skb, entry("source_mac_is_multicast"), &ports[0], nullptr);
    // A report without an ingress port must be counted like any other.
    devlink_trap_report(dl, skb, entry("vlan_tag_mismatch"), nullptr, nullptr);
    kfree_skb(skb);

    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GET, trap("source_mac_is_multicast")), 0);
    // In these tests sent(0) holds the answers to requests and sent(1) the notifications.
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_TRAP_NEW);
    // The comparison fixes the order of the attributes as well as their set, so moving one in the
    // message breaks it.
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()),
              (std::vector<int>{1, 2, 135, 130, 132, 133, 131, 0x8086, 0x8081}));
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_TRAP_GROUP_NAME)), "l2_drops");
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_TRAP_ACTION)), 1);
    // The metadata nest carries one attribute per capability bit of the descriptor: one for the
    // input port here, and two for "stp", which also declares the cookie.
    EXPECT_EQ(types_of(r[0].attr(DEVLINK_ATTR_TRAP_METADATA)), std::vector<int>{0});
    const netlink_attribute *st = r[0].attr(DEVLINK_ATTR_STATS);
    EXPECT_EQ(stat(st, DEVLINK_ATTR_STATS_RX_PACKETS), 1u);
    EXPECT_EQ(stat(st, DEVLINK_ATTR_STATS_RX_BYTES), 150u);
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GET, trap("stp")), 0);
    r = sent(0);
    EXPECT_EQ(types_of(r[0].attr(DEVLINK_ATTR_TRAP_METADATA)), (std::vector<int>{0, 1}));
    // Nothing was reported for this trap, so its counters are present and zero.
    EXPECT_EQ(stat(r[0].attr(DEVLINK_ATTR_STATS), DEVLINK_ATTR_STATS_RX_PACKETS), 0u);
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GET, trap("nope")), -ENOENT);
    EXPECT_STREQ(ack.msg, "devlink: Device did not register this trap");
    // A request without a trap name ends like one with an unknown name.
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GET), -ENOENT);

    // The group counts both of its traps and names its policer.
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GROUP_GET, grp("l2_drops")), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_TRAP_GROUP_NEW);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()), (std::vector<int>{1, 2, 135, 133, 142, 0x8081}));
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_TRAP_POLICER_ID)), 1u);
    EXPECT_EQ(stat(r[0].attr(DEVLINK_ATTR_STATS), DEVLINK_ATTR_STATS_RX_PACKETS), 2u);
    EXPECT_EQ(stat(r[0].attr(DEVLINK_ATTR_STATS), DEVLINK_ATTR_STATS_RX_BYTES), 300u);
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GROUP_GET, grp("stp")), 0);
    // A group without a policer leaves the attribute out instead of sending id 0.
    EXPECT_EQ(sent(0)[0].attr(DEVLINK_ATTR_TRAP_POLICER_ID), nullptr);
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_GET, grp("x")), -ENOENT);
    EXPECT_STREQ(ack.msg, "devlink: Device did not register this trap group");

    // The policer with the driver's drop count.
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_POLICER_GET, pol(2)), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_TRAP_POLICER_NEW);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()), (std::vector<int>{1, 2, 142, 143, 144, 0x8081}));
    EXPECT_EQ(nla_get_u64(r[0].attr(DEVLINK_ATTR_TRAP_POLICER_RATE)), 10u);
    // 1000 from t_counter plus the policer's id 2.
    EXPECT_EQ(stat(r[0].attr(DEVLINK_ATTR_STATS), DEVLINK_ATTR_STATS_RX_DROPPED), 1002u);
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_POLICER_GET, pol(3)), -ENOENT);
    EXPECT_STREQ(ack.msg, "devlink: Device did not register this trap policer");

    // Dumps list every entry in order.
    std::vector<nl_msg> msgs;
    dump(DEVLINK_CMD_TRAP_GET, attr_buf(), 3840, &msgs);
    ASSERT_EQ(msgs.size(), 3u);
    // The third message is the third row of traps, so the dump follows registration order.
    EXPECT_STREQ((const char *)nla_data(msgs[2].attr(DEVLINK_ATTR_TRAP_NAME)), "stp");
    msgs.clear();
    EXPECT_EQ(dump(DEVLINK_CMD_TRAP_GROUP_GET, attr_buf(), 3840, &msgs), (std::vector<int>{2, 0}));
    msgs.clear();
    EXPECT_EQ(dump(DEVLINK_CMD_TRAP_POLICER_GET, attr_buf(), 3840, &msgs), (std::vector<int>{2, 0}));
}

TEST_F(DevlinkTrap, trap_set)
{
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_SET, trap("stp")), 0); // no action: nothing
    EXPECT_EQ(td.action_sets, 0);
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_SET, trap("stp").u8v(DEVLINK_ATTR_TRAP_ACTION, 1)), 0);
    // The request succeeds although nothing changes; the text in the ack is the one sign that the
    // action was skipped. The entry keeps action 2 and the driver is not called.
    EXPECT_STREQ(ack.msg, "devlink: Cannot change action of non-drop traps. Skipping");
    EXPECT_EQ(entry("stp")->action, 2u);
    EXPECT_EQ(td.action_sets, 0);
    // Actions 0 to 2 are valid, so 3 is the first one refused. The value is checked before the
    // trap type, since this control trap gets an error here and not the skip seen above.
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_SET, trap("stp").u8v(DEVLINK_ATTR_TRAP_ACTION, 3)), -EINVAL);
    EXPECT_STREQ(ack.msg, "devlink: Invalid trap action");
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_SET, trap("nope").u8v(DEVLINK_ATTR_TRAP_ACTION, 0)), -ENOENT);
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_SET, trap("vlan_tag_mismatch").u8v(DEVLINK_ATTR_TRAP_ACTION, 2)), 0);
    // For a drop trap the new action reaches both the driver and the entry.
    EXPECT_EQ(entry("vlan_tag_mismatch")->action, 2u);
    EXPECT_EQ(td.last_action, 2u);
    EXPECT_EQ(sent(1).size(), 0u); // changes are not announced
}

TEST_F(DevlinkTrap, group_set)
{
    // Action for the group's traps, then a policer the driver cannot bind.
    dl->ops = &trap_ops_no_group_set;
    // The request carries two changes and they are made in turn. Both traps of the group get
    // action 2, then the binding to policer 2 finds no group slot in the driver. The actions are
    // not rolled back, which is what the ack text tells the caller.
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u8v(DEVLINK_ATTR_TRAP_ACTION, 2).u32v(
                                                      DEVLINK_ATTR_TRAP_POLICER_ID, 2)),
              -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "devlink: Trap group set failed, but some changes were committed already");
    EXPECT_EQ(entry("source_mac_is_multicast")->action, 2u);
    EXPECT_EQ(entry("vlan_tag_mismatch")->action, 2u);
    // This is the trap's initial action. It belongs to another group, so the request did not touch
    // it.
    EXPECT_EQ(entry("stp")->action, 2u);
    EXPECT_EQ(group("l2_drops")->policer_item, policer(1));
    dl->ops = &trap_ops;

    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u8v(DEVLINK_ATTR_TRAP_ACTION, 5)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u32v(DEVLINK_ATTR_TRAP_POLICER_ID, 9)), -ENOENT);
    EXPECT_STREQ(ack.msg, "devlink: Device did not register this trap policer");
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u32v(DEVLINK_ATTR_TRAP_POLICER_ID, 2)), 0);
    EXPECT_EQ(group("l2_drops")->policer_item, policer(2));
    // The driver is handed the descriptor that was registered, not the core's entry.
    EXPECT_EQ(td.last_policer, &policers[1]);
    // Policer id 0 unbinds.
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u32v(DEVLINK_ATTR_TRAP_POLICER_ID, 0)), 0);
    EXPECT_EQ(group("l2_drops")->policer_item, nullptr);
    EXPECT_EQ(td.last_policer, nullptr);
    // A driver refusal keeps the binding.
    td.group_set_result = -EBUSY;
    // The driver is asked before the entry changes. The group was unbound by the previous step, so
    // after the refusal its pointer must still be null.
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("l2_drops").u32v(DEVLINK_ATTR_TRAP_POLICER_ID, 1)), -EBUSY);
    EXPECT_EQ(group("l2_drops")->policer_item, nullptr);
    // The control trap of the stp group keeps its own action.
    ASSERT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("stp").u8v(DEVLINK_ATTR_TRAP_ACTION, 0)), 0);
    // The request above returned 0 while group_set_result was still -EBUSY, so a request without a
    // policer id does not go through the driver's group slot.
    EXPECT_EQ(entry("stp")->action, 2u);
    EXPECT_EQ(request(DEVLINK_CMD_TRAP_GROUP_SET, grp("none")), -ENOENT);
}

TEST_F(DevlinkTrap, policer_set)
{
    // The rows run in order against the same policer, and each states policer 1's rate and burst
    // after its request. The accepted row changes the rate to 500, so the row after it expects 500
    // as well. Inserting a row means carrying its effect into those that follow.
    struct row {
        attr_buf body;
        int want;
        const char *msg;
        u64 rate, burst;
    } rows[] = {
        {pol(1).u64v(DEVLINK_ATTR_TRAP_POLICER_RATE, 2000), -EINVAL, "devlink: Policer rate higher than limit", 100,
         64},
        {pol(1).u64v(DEVLINK_ATTR_TRAP_POLICER_RATE, 0), -EINVAL, "devlink: Policer rate lower than limit", 100, 64},
        {pol(1).u64v(DEVLINK_ATTR_TRAP_POLICER_BURST, 0), -EINVAL, "devlink: Policer burst size lower than limit",
         100, 64},
        {pol(1).u64v(DEVLINK_ATTR_TRAP_POLICER_BURST, 1001), -EINVAL,
         "devlink: Policer burst size higher than limit", 100, 64},
        {pol(1).u64v(DEVLINK_ATTR_TRAP_POLICER_RATE, 500), 0, nullptr, 500, 64},
        {pol(4), -ENOENT, "devlink: Device did not register this trap policer", 500, 64},
    };
    for (const row &r : rows) {
        EXPECT_EQ(request(DEVLINK_CMD_TRAP_POLICER_SET, r.body), r.want);
        // A null text means that the ack is not checked for that row.
        if (r.msg) {
            EXPECT_STREQ(ack.msg, r.msg);
        }
        EXPECT_EQ(policer(1)->rate, r.rate);
        EXPECT_EQ(policer(1)->burst, r.burst);
    }
    // Just the one accepted row reached the driver. The limits are checked by the core first, and
    // an attribute that is left out keeps its value: the burst stayed 64 when the rate became 500.
    EXPECT_EQ(td.policer_sets, 1);
}

TEST_F(DevlinkTrap, unregistration_and_empty_instance)
{
    // Unregistering sets every trap to drop first, then removes them.
    seam_netlink_clear();
    // Counting starts here, so the three calls checked below belong to the unregistration.
    td.action_sets = 0;
    devlink_traps_unregister(dl, traps, 3);
    EXPECT_EQ(td.action_sets, 3);
    // Drop is set even on the control trap "stp", whose action a set request cannot change.
    EXPECT_EQ(td.last_action, 0u);
    EXPECT_EQ(td.finis, 3);
    auto b = sent(1);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].cmd(), DEVLINK_CMD_TRAP_DEL);
    // The last trap registered is the first removed. Its message already carries action 0, so the
    // action was changed before the DEL message was built.
    EXPECT_STREQ((const char *)nla_data(b[0].attr(DEVLINK_ATTR_TRAP_NAME)), "stp");
    EXPECT_EQ(nla_get_u8(b[0].attr(DEVLINK_ATTR_TRAP_ACTION)), 0);
    devlink_trap_groups_unregister(dl, groups, 2);
    devlink_trap_policers_unregister(dl, policers, 2);
    // With nothing registered, all six commands stop before they look at attributes. An instance
    // with traps answers a nameless TRAP_GET with -ENOENT instead.
    for (u8 cmd : {DEVLINK_CMD_TRAP_GET, DEVLINK_CMD_TRAP_SET, DEVLINK_CMD_TRAP_GROUP_GET,
                   DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_CMD_TRAP_POLICER_GET, DEVLINK_CMD_TRAP_POLICER_SET})
        EXPECT_EQ(request(cmd), -EOPNOTSUPP) << (int)cmd;
    // Registered again for the fixture's own teardown.
    ASSERT_EQ(devlink_trap_policers_register(dl, policers, 2), 0);
    ASSERT_EQ(devlink_trap_groups_register(dl, groups, 2), 0);
    ASSERT_EQ(devlink_traps_register(dl, traps, 3, &priv_cookie), 0);
}

} // namespace
