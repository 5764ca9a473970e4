// Devlink pipeline tables on the host: registration, the table, entry and
// header replies with their nests and multi-message messages, and the counter
// switch with its refusals.
#include "devlink_host_util.h"

using namespace dlt;

namespace {

// The second member is the header index, which tells the two descriptors apart: the tables test
// reads 1 back for fwd_action, whose header is ipv4, while this match uses index 0 of the ethernet
// header.
const devlink_dpipe_match_desc dst_mac_match = {1, 0, &devlink_dpipe_header_ethernet, 0};
const devlink_dpipe_action_desc fwd_action = {2, 1, &devlink_dpipe_header_ipv4, 0};

int matches_dump(void *, skbuff *skb) { return devlink_dpipe_match_put(skb, &dst_mac_match); }
int actions_dump(void *, skbuff *skb) { return devlink_dpipe_action_put(skb, &fwd_action); }

// A driver table of `entries` entries, each with one match value (with a
// mask) and one action value (with a mapping).
struct driver_table {
    // Handed out by driver_size. The fixture raises it to 1024 for "lpm", so a reply that mixed up
    // the two tables' private data would show the wrong size.
    u64 size = 64;
    int entries = 3;
    // Counts calls of counters_update, so a test can tell a switch that reached the driver from
    // one that found nothing to change.
    int updates = 0;
    bool last_enable = false;
    // Makes entries_dump hand over a match value whose match pointer is null, to provoke a refusal
    // in the middle of a dump.
    bool bad_value = false;
};

// Opens an entries nest with prepare, appends one entry per pass and closes the nest at the end.
// The numbers in an entry derive from its index, so a test can tell which entry it reads: entry 2
// has a MAC ending in 2, port 102 and counter 1002.
int entries_dump(void *priv, bool counters_enabled, devlink_dpipe_entry_context *ctx)
{
    auto *t = static_cast<driver_table *>(priv);
    int err = devlink_dpipe_entry_ctx_prepare(ctx);
    if (err)
        return err;
    for (int i = 0; i < t->entries; i++) {
        // The index is cut to one byte here, so MACs repeat from 256 entries on; the largest count
        // used by the tests is 200.
        u8 mac[6] = {2, 0, 0, 0, 0, (u8)i};
        u8 mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        u32 port = 100 + (u32)i;
        devlink_dpipe_value_desc match = {};
        match.match = t->bad_value ? nullptr : &dst_mac_match;
        match.value_size = 6;
        match.value = mac;
        match.mask = mask;
        devlink_dpipe_value_desc action = {};
        action.action = &fwd_action;
        action.value_size = 4;
        action.value = &port;
        action.mapping_valid = true;
        action.mapping_value = 7;
        // The descriptor points at locals of this pass (mac, mask, port, match and action), so the
        // entry has to be appended before the pass ends and e must not be kept for later.
        devlink_dpipe_entry_desc e = {};
        e.index = (u64)i;
        e.match_values = &match;
        e.match_values_count = 1;
        e.action_values = &action;
        e.action_values_count = 1;
        e.counter = 1000 + (u64)i;
        // The counter is filled in regardless, but marked valid only when counters are on. That
        // flag decides whether the entry carries a counter attribute in the reply.
        e.counter_valid = counters_enabled;
        err = devlink_dpipe_entry_ctx_append(ctx, &e);
        if (err == -EMSGSIZE) {
            // The message is full: send it and put the entry into the next.
            devlink_dpipe_entry_ctx_close(ctx);
            err = devlink_dpipe_entry_ctx_prepare(ctx);
            // The retry happens once. An entry that does not fit an empty message either gives
            // -EMSGSIZE again, which is returned below instead of looping for ever.
            if (!err)
                err = devlink_dpipe_entry_ctx_append(ctx, &e);
        }
        if (err)
            return err;
    }
    return devlink_dpipe_entry_ctx_close(ctx);
}

// Records the state asked for and accepts it without condition, so a refusal seen by a test comes
// from the devlink side and not from this driver.
int counters_update(void *priv, bool enable)
{
    auto *t = static_cast<driver_table *>(priv);
    t->updates++;
    t->last_enable = enable;
    return 0;
}

u64 driver_size(void *priv) { return static_cast<driver_table *>(priv)->size; }

const devlink_dpipe_table_callbacks full_ops = {actions_dump, matches_dump, entries_dump, counters_update,
                                                driver_size};
// With null in place of the entries dump and the counter update, a table using these callbacks can
// be listed but not dumped. The tests rely on this for their refusals on "lpm".
const devlink_dpipe_table_callbacks no_entries_ops = {actions_dump, matches_dump, nullptr, nullptr, driver_size};

// The head of every logged reply buffer: its first message's header, and
// the first attribute after the handle (whose length may run past what the
// log kept).
struct buffer_head {
    // For a done message only this header is filled in; cmd and handle stay zero and list stays
    // null. Callers must therefore check nlmsg_type before they follow list, which points into the
    // netlink log itself and holds good only while that log entry is unchanged.
    nlmsg_header hdr;
    u8 cmd;
    bool handle;
    const netlink_attribute *list;
};
// Looks at the first message of a buffer only. A done message that shares a buffer with data
// before it does not show up here, so callers cannot count on finding one.
std::vector<buffer_head> buffer_heads()
{
    std::vector<buffer_head> out;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        EXPECT_EQ(s.kind, 0);
        buffer_head b{};
        memcpy(&b.hdr, s.bytes, sizeof(b.hdr));
        if (b.hdr.nlmsg_type != NLMSG_DONE) {
            // The generic netlink header follows the netlink header directly, and its first byte
            // is the command.
            b.cmd = s.bytes[NLMSG_HDRLEN];
            const u8 *p = s.bytes + NLMSG_HDRLEN + GENL_HDRLEN;
            const auto *bus = reinterpret_cast<const netlink_attribute *>(p);
            // An attribute's length leaves out its padding, so the step to the next one must round
            // up to four bytes: a bus name attribute of length 10 puts the device name at offset
            // 12. Without the rounding the following type would be read from padding.
            const auto *name = reinterpret_cast<const netlink_attribute *>(p + NLA_ALIGN(bus->len));
            b.handle = bus->type == DEVLINK_ATTR_BUS_NAME && name->type == DEVLINK_ATTR_DEV_NAME;
            b.list = reinterpret_cast<const netlink_attribute *>(p + NLA_ALIGN(bus->len) + NLA_ALIGN(name->len));
        }
        out.push_back(b);
    }
    return out;
}

class DevlinkDpipe : public DevlinkBase {
protected:
    // These are the private data of the two tables and must stay alive until TearDown has
    // unregistered them. A fresh fixture is built for each test, so a test may change them without
    // putting them back.
    driver_table host{}, lpm{};
    void SetUp() override
    {
        DevlinkBase::SetUp();
        lpm.size = 1024;
        // The order of registration matters: the tables test expects "host" at position 0 and
        // "lpm" at position 1.
        ASSERT_EQ(devlink_dpipe_table_register(dl, "host", &full_ops, &host, false), 0);
        ASSERT_EQ(devlink_dpipe_table_register(dl, "lpm", &no_entries_ops, &lpm, true), 0);
    }
    void TearDown() override
    {
        // Runs after tests that registered no headers as well, so this call has to cope with an
        // instance that has none.
        devlink_dpipe_headers_unregister(dl);
        devlink_dpipe_table_unregister(dl, "host");
        devlink_dpipe_table_unregister(dl, "lpm");
        // An empty list after removing the two names shows that no refused registration left a
        // table behind.
        EXPECT_TRUE(list_empty(&dl->dpipe_table_list));
        teardown_instance();
        expect_no_warning();
    }
    static attr_buf named(const char *table) { return attr_buf().str(DEVLINK_ATTR_DPIPE_TABLE_NAME, table); }
    // A missing attribute becomes the text "(none)", so a comparison fails with a readable message
    // instead of reading through a null pointer.
    static std::string str(const netlink_attribute *a) { return a ? (const char *)nla_data(a) : "(none)"; }
};

TEST_F(DevlinkDpipe, registration_and_lookups)
{
    EXPECT_EQ(devlink_dpipe_table_register(dl, "host", &full_ops, &host, false), -EEXIST);
    // The last callback, which reports the size, is null here. Registration refuses such a table
    // and also logs a warning.
    const devlink_dpipe_table_callbacks sizeless = {actions_dump, matches_dump, nullptr, nullptr, nullptr};
    seam_log_clear();
    EXPECT_EQ(devlink_dpipe_table_register(dl, "nosize", &sizeless, &host, false), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    // The warning was wanted. Clearing the log keeps it from being counted by the check for
    // warnings in TearDown.
    seam_log_clear();
    // The result is false both for an unknown table and for a known one with counters off; a
    // caller cannot tell these apart.
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "nosuch"));
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "host"));
    EXPECT_EQ(devlink_dpipe_table_resource_set(dl, "nosuch", 1, 2), -EINVAL);
    // Unregistering an unknown name changes nothing.
    devlink_dpipe_table_unregister(dl, "nosuch");
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_GET), 0);
    auto r = sent(0);
    // The table reply and the done message travel in one buffer, which makes two messages.
    ASSERT_EQ(r.size(), 2u);
    // Still two tables: neither the duplicate, nor the one without a size, nor the removal of an
    // unknown name changed the list.
    EXPECT_EQ(attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_TABLES), DEVLINK_ATTR_DPIPE_TABLE).size(), 2u);
}

TEST_F(DevlinkDpipe, tables_reply_with_matches_actions_and_resource)
{
    // Only "lpm" gets a resource, so the two tables in the same reply show the form with and
    // without the resource attributes.
    ASSERT_EQ(devlink_dpipe_table_resource_set(dl, "lpm", 5, 2), 0);
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_DPIPE_TABLE_GET);
    EXPECT_EQ(r[0].hdr()->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
    EXPECT_EQ(r[0].hdr()->nlmsg_seq, 9u);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()), (std::vector<int>{1, 2, DEVLINK_ATTR_DPIPE_TABLES}));
    EXPECT_EQ(r[1].hdr()->nlmsg_type, NLMSG_DONE);
    auto tables = attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_TABLES), DEVLINK_ATTR_DPIPE_TABLE);
    ASSERT_EQ(tables.size(), 2u);
    // Plain numbers are compared here, so a renumbered constant is caught as well as a changed
    // order. The list for the second table differs just by 75 and 76, which come from the resource
    // set above.
    EXPECT_EQ(types_of(tables[0]), (std::vector<int>{29, 30, 33, 31, 32}));
    EXPECT_EQ(types_of(tables[1]), (std::vector<int>{29, 30, 33, 75, 76, 31, 32}));
    EXPECT_EQ(str(attr_of(tables[0], DEVLINK_ATTR_DPIPE_TABLE_NAME)), "host");
    EXPECT_EQ(nla_get_u64(attr_of(tables[1], DEVLINK_ATTR_DPIPE_TABLE_SIZE)), 1024u);
    EXPECT_EQ(nla_get_u64(attr_of(tables[1], DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID)), 5u);
    EXPECT_EQ(nla_get_u64(attr_of(tables[1], DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS)), 2u);
    auto match = attr_of(attr_of(tables[0], DEVLINK_ATTR_DPIPE_TABLE_MATCHES), DEVLINK_ATTR_DPIPE_MATCH);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(types_of(match), (std::vector<int>{42, 55, 52, 58, 54}));
    EXPECT_EQ(nla_get_u32(attr_of(match, DEVLINK_ATTR_DPIPE_HEADER_ID)), 0u);
    auto action = attr_of(attr_of(tables[0], DEVLINK_ATTR_DPIPE_TABLE_ACTIONS), DEVLINK_ATTR_DPIPE_ACTION);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(types_of(action), (std::vector<int>{45, 55, 52, 58, 54}));
    // This is the index given in fwd_action. The match has 0 there, so the action is the one that
    // proves the index is passed on.
    EXPECT_EQ(nla_get_u32(attr_of(action, DEVLINK_ATTR_DPIPE_HEADER_INDEX)), 1u);
    EXPECT_EQ(nla_get_u8(attr_of(action, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL)), 1);

    // A name picks one table; an unknown one gives an empty list.
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_GET, named("lpm")), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    tables = attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_TABLES), DEVLINK_ATTR_DPIPE_TABLE);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(str(attr_of(tables[0], DEVLINK_ATTR_DPIPE_TABLE_NAME)), "lpm");
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_GET, named("nosuch")), 0);
    r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_TABLES), DEVLINK_ATTR_DPIPE_TABLE).empty());
    EXPECT_EQ(r[1].hdr()->nlmsg_type, NLMSG_DONE);
}

TEST_F(DevlinkDpipe, entries_with_values_and_counters)
{
    // Three cases give the same error: no table name, an unknown name, and a table without an
    // entries dump. Listing tables is more lenient, since an unknown name there succeeds with an
    // empty list.
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("nosuch")), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("lpm")), -EINVAL); // no entries dump

    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("host")), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cmd(), DEVLINK_CMD_DPIPE_ENTRIES_GET);
    EXPECT_EQ(types_of(r[0].attrs(), r[0].attrs_len()), (std::vector<int>{1, 2, DEVLINK_ATTR_DPIPE_ENTRIES}));
    EXPECT_EQ(r[1].hdr()->nlmsg_type, NLMSG_DONE);
    auto entries = attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_ENTRIES), DEVLINK_ATTR_DPIPE_ENTRY);
    ASSERT_EQ(entries.size(), 3u);
    // Counters are off: no counter attribute.
    EXPECT_EQ(types_of(entries[2]), (std::vector<int>{36, 37, 38}));
    // The last entry is the useful one to read, as its index differs from 0 and its values can
    // only come from the third pass of entries_dump.
    EXPECT_EQ(nla_get_u64(attr_of(entries[2], DEVLINK_ATTR_DPIPE_ENTRY_INDEX)), 2u);
    auto mv = attr_of(attr_of(entries[2], DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES), DEVLINK_ATTR_DPIPE_MATCH_VALUE);
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(types_of(mv), (std::vector<int>{40, 46, 47}));
    const u8 *mac = static_cast<const u8 *>(nla_data(attr_of(mv, DEVLINK_ATTR_DPIPE_VALUE)));
    EXPECT_EQ(mac[5], 2);
    auto av = attr_of(attr_of(entries[2], DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES), DEVLINK_ATTR_DPIPE_ACTION_VALUE);
    ASSERT_NE(av, nullptr);
    // Match and action values share 46 for the value itself, then part: the match ends with its
    // mask and the action with its mapping.
    EXPECT_EQ(types_of(av), (std::vector<int>{43, 46, 48}));
    EXPECT_EQ(nla_get_u32(attr_of(av, DEVLINK_ATTR_DPIPE_VALUE)), 102u);
    EXPECT_EQ(nla_get_u32(attr_of(av, DEVLINK_ATTR_DPIPE_VALUE_MAPPING)), 7u);

    // With counters on, each entry carries its counter.
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
                      named("host").u8v(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, 1)), 0);
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("host")), 0);
    r = sent(0);
    entries = attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_ENTRIES), DEVLINK_ATTR_DPIPE_ENTRY);
    ASSERT_EQ(entries.size(), 3u);
    // The counter, 39, sits between the index and the values. Entry 1 reports 1000 + 1 = 1001.
    EXPECT_EQ(types_of(entries[1]), (std::vector<int>{36, 39, 37, 38}));
    EXPECT_EQ(nla_get_u64(attr_of(entries[1], DEVLINK_ATTR_DPIPE_ENTRY_COUNTER)), 1001u);

    // A value without its match fails the request and sends nothing.
    host.bad_value = true;
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("host")), -EINVAL);
    // Earlier requests in this test did send replies, so a count of 0 relies on the log having
    // been emptied before this request.
    EXPECT_EQ(seam_netlink_count, 0);
}

TEST_F(DevlinkDpipe, many_entries_spread_over_messages_in_order)
{
    // Enough entries to overflow one message, which drives entries_dump through its close, prepare
    // and append again path.
    host.entries = 200;
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_ENTRIES_GET, named("host")), 0);
    auto heads = buffer_heads();
    ASSERT_GE(heads.size(), 2u);
    // Each buffer opens with the command, the handle and an entries nest
    // whose first entry follows on from the previous buffer's.
    u64 next = 0;
    for (size_t i = 0; i < heads.size(); i++) {
        const buffer_head &b = heads[i];
        EXPECT_EQ(b.hdr.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        // The done message may have a buffer of its own or share the last data buffer. Only the
        // first case is seen here, and then it must be the last buffer.
        if (b.hdr.nlmsg_type == NLMSG_DONE) {
            EXPECT_EQ(i, heads.size() - 1);
            continue;
        }
        EXPECT_EQ(b.cmd, DEVLINK_CMD_DPIPE_ENTRIES_GET);
        EXPECT_TRUE(b.handle);
        ASSERT_EQ(b.list->type, DEVLINK_ATTR_DPIPE_ENTRIES);
        const auto *first = static_cast<const netlink_attribute *>(nla_data(b.list));
        ASSERT_EQ(first->type, DEVLINK_ATTR_DPIPE_ENTRY);
        const auto *index = static_cast<const netlink_attribute *>(nla_data(first));
        // Padding attributes may stand before a 64-bit attribute to align its payload, so the
        // index is not always the first thing in the entry.
        while (index->type == DEVLINK_ATTR_PAD)
            index = reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(index) +
                                                                NLA_ALIGN(index->len));
        ASSERT_EQ(index->type, DEVLINK_ATTR_DPIPE_ENTRY_INDEX);
        const u64 at = nla_get_u64(index);
        // The first buffer must begin at entry 0, and later ones at a strictly higher index than
        // the buffer before. An equal index would mean that the dump started over or sent an entry
        // twice.
        if (i == 0)
            EXPECT_EQ(at, 0u);
        else
            EXPECT_GT(at, next) << i;
        next = at;
    }
    EXPECT_LT(next, 200u);
}

TEST_F(DevlinkDpipe, headers_reply_and_its_limits)
{
    // No headers are registered yet, which is reported as unsupported and not as an empty list.
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_HEADERS_GET), -EOPNOTSUPP);
    const devlink_dpipe_header_desc *three[] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv4,
                                                &devlink_dpipe_header_ipv6};
    devlink_dpipe_header_set set = {three, 3};
    ASSERT_EQ(devlink_dpipe_headers_register(dl, &set), 0);
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_HEADERS_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 2u);
    auto headers = attrs_of(r[0].attr(DEVLINK_ATTR_DPIPE_HEADERS), DEVLINK_ATTR_DPIPE_HEADER);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(types_of(headers[2]), (std::vector<int>{51, 52, 54, 53}));
    EXPECT_EQ(str(attr_of(headers[2], DEVLINK_ATTR_DPIPE_HEADER_NAME)), "ipv6");
    auto field = attr_of(attr_of(headers[2], DEVLINK_ATTR_DPIPE_HEADER_FIELDS), DEVLINK_ATTR_DPIPE_FIELD);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(types_of(field), (std::vector<int>{57, 58, 59, 60}));
    EXPECT_EQ(str(attr_of(field, DEVLINK_ATTR_DPIPE_FIELD_NAME)), "destination ip");
    EXPECT_EQ(nla_get_u32(attr_of(field, DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH)), 128u);

    // 200 headers: several messages, each with the header and handle, then
    // one end-of-dump.
    std::vector<const devlink_dpipe_header_desc *> many(200, &devlink_dpipe_header_ethernet);
    devlink_dpipe_header_set big = {many.data(), 200};
    // Registering again replaces the earlier set without an unregister in between. The request
    // reads the set through these locals, so they have to stay in scope until it is done.
    ASSERT_EQ(devlink_dpipe_headers_register(dl, &big), 0);
    ASSERT_EQ(request(DEVLINK_CMD_DPIPE_HEADERS_GET), 0);
    auto heads = buffer_heads();
    ASSERT_GE(heads.size(), 2u);
    for (size_t i = 0; i < heads.size(); i++) {
        const buffer_head &b = heads[i];
        EXPECT_EQ(b.hdr.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        if (b.hdr.nlmsg_type == NLMSG_DONE) {
            EXPECT_EQ(i, heads.size() - 1);
            continue;
        }
        EXPECT_EQ(b.cmd, DEVLINK_CMD_DPIPE_HEADERS_GET);
        EXPECT_TRUE(b.handle);
        // The order of the headers is not checked, as the 200 are the same descriptor and could
        // not be told apart.
        EXPECT_EQ(b.list->type, DEVLINK_ATTR_DPIPE_HEADERS);
    }

    // One header too large for an empty message fails the request.
    std::vector<devlink_dpipe_field_desc> fields(400, devlink_dpipe_field_desc{"a rather long field name", 0, 8, 0});
    devlink_dpipe_header_desc huge = {"huge", 9, fields.data(), 400, false};
    const devlink_dpipe_header_desc *one[] = {&huge};
    devlink_dpipe_header_set too_big = {one, 1};
    ASSERT_EQ(devlink_dpipe_headers_register(dl, &too_big), 0);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_HEADERS_GET), -EMSGSIZE);
    EXPECT_EQ(seam_netlink_count, 0);
}

TEST_F(DevlinkDpipe, counter_switch)
{
    // The first three refusals lack the new state, lack the table name, or name an unknown table.
    // The fourth names a real table whose counters cannot be switched, and gets an error of its
    // own.
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET, named("host")), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
                      attr_buf().u8v(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, 1)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
                      named("nosuch").u8v(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, 1)), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
                      named("lpm").u8v(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, 1)), -EOPNOTSUPP);
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "lpm"));

    // The steps build on each other, with updates as the running total since the fixture was made.
    // Repeating a state succeeds without calling the driver, so the total stays at 1 after the
    // second step. The last step shows that a nonzero value such as 5 counts as on and reaches the
    // driver as true.
    struct step {
        u8 enable;
        int updates;
        bool enabled;
    } steps[] = {{1, 1, true}, {1, 1, true}, {0, 2, false}, {0, 2, false}, {5, 3, true}};
    for (const step &s : steps) {
        EXPECT_EQ(request(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
                          named("host").u8v(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, s.enable)), 0);
        EXPECT_EQ(host.updates, s.updates) << (int)s.enable;
        EXPECT_EQ(host.last_enable, s.enabled) << (int)s.enable;
        EXPECT_EQ(devlink_dpipe_table_counter_enabled(dl, "host"), s.enabled) << (int)s.enable;
    }
}

} // namespace
