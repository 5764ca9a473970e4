// Devlink on the host: instance allocation and lookup, the instance
// message and its reload statistics, resumable dumps, ports (registration,
// split checks, type and function settings, names), device modes and
// parameters, over a test driver with two ports and two parameters whose
// slots record what reached them. Replies and announcements are read back
// from the fake netlink sends.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_netlink.h"
#include "net_start.h"
#include <morvu/device.h>
#include <morvu/netdevice.h>
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/errno.h>

namespace {

// Builds a run of netlink attributes in a growing byte vector. Open nests are remembered as
// offsets, not pointers, since a later put may move the storage. Each start() needs its end(),
// innermost first; an end() without a start() would take the back of an empty vector.
struct attr_buf {
    std::vector<u8> b;
    std::vector<size_t> open;
    // Appends one attribute. Its length field counts header and payload without padding, while the
    // buffer grows to the next multiple of 4: a one-byte value records 5 and takes 8. The padding
    // bytes are zero because resize fills them so.
    void put(int type, const void *data, size_t len)
    {
        const size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + len));
        auto *a = reinterpret_cast<netlink_attribute *>(&b[at]);
        a->len = (u16)(4 + len);
        a->type = (u16)type;
        // For an empty payload the buffer ends right after the header, so indexing at + 4 would be
        // out of range.
        if (len)
            memcpy(&b[at + 4], data, len);
    }
    void u32v(int type, u32 v) { put(type, &v, 4); }
    void u16v(int type, u16 v) { put(type, &v, 2); }
    void u8v(int type, u8 v) { put(type, &v, 1); }
    // The terminator is sent too, since the policy types names as NUL-terminated strings.
    void str(int type, const char *s) { put(type, s, strlen(s) + 1); }
    void start(int type)
    {
        // Remembers where the nest's header sits; its length stays 4 until end() knows how much
        // was put inside.
        open.push_back(b.size());
        put(type, nullptr, 0);
    }
    void end()
    {
        const size_t at = open.back();
        open.pop_back();
        // The nest's length runs from its own header to the current end, including the padding of
        // its last member.
        reinterpret_cast<netlink_attribute *>(&b[at])->len = (u16)(b.size() - at);
    }
};

// Attributes of a message or a nest, by type (flag bits masked).
std::vector<const netlink_attribute *> attrs_of(const u8 *p, int len, int type)
{
    // The results point into the caller's bytes and are valid only as long as those stay in place.
    std::vector<const netlink_attribute *> out;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(p), len, rem)
        if (nla_type(a) == type)
            out.push_back(a);
    return out;
}
std::vector<const netlink_attribute *> attrs_of(const netlink_attribute *nest, int type)
{
    return attrs_of(static_cast<const u8 *>(nla_data(nest)), nla_len(nest), type);
}
// First match or nullptr; the tests use nullptr to assert that an attribute was left out.
const netlink_attribute *attr_of(const netlink_attribute *nest, int type)
{
    auto v = attrs_of(nest, type);
    return v.empty() ? nullptr : v[0];
}

// One message copied out of the fake send log. What attr() returns points into bytes, so the
// sent_msg must outlive it; this is why tests keep the result of sent() in a variable before
// reading attributes.
struct sent_msg {
    int kind;
    u8 cmd;
    std::vector<u8> bytes; // the whole first message
    // Skips the 16-byte netlink header and the 4-byte generic header.
    const u8 *attrs() const { return bytes.data() + NLMSG_HDRLEN + GENL_HDRLEN; }
    int attrs_len() const { return (int)bytes.size() - NLMSG_HDRLEN - GENL_HDRLEN; }
    const netlink_attribute *attr(int type) const
    {
        auto v = attrs_of(attrs(), attrs_len(), type);
        return v.empty() ? nullptr : v[0];
    }
};

// Copies the logged sends, filtered by kind; -1 takes them all. The tests ask for kind 0 to get
// replies and kind 1 to get announcements.
std::vector<sent_msg> sent(int kind = -1)
{
    std::vector<sent_msg> out;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        if (kind >= 0 && s.kind != kind)
            continue;
        sent_msg m;
        m.kind = s.kind;
        u32 len;
        // A netlink message starts with its own length. It is capped at the size of the log
        // record, so a longer message comes back cut rather than read past the record.
        memcpy(&len, s.bytes, 4);
        len = std::min<u32>(len, sizeof(s.bytes));
        m.bytes.assign(s.bytes, s.bytes + len);
        // The command is the first byte of the generic header, which follows the netlink header.
        m.cmd = s.bytes[NLMSG_HDRLEN];
        out.push_back(m);
    }
    return out;
}

// The test driver.
struct dl_driver {
    int type_set_calls;
    u32 last_type;
    int split_calls;
    u32 split_index, split_count;
    int unsplit_calls;
    u8 hw_addr[32];
    int hw_len;
    int hw_get_result;
    u16 mode1;
    u8 mode2;
    u32 mode3;
    int mode2_set_result;
    u32 max_macs;
    char label[32];
    int param_sets;
    int reload_downs, reload_ups, reload_up_result;
    bool netns_change;
    int info_result;
    int flashes;
    std::string flash_file, flash_component;
    u32 flash_mask;
};
// Global because the callbacks get no pointer of the test's own.
dl_driver drv;

// Records the wanted type but leaves the port's current type alone, so a test can tell
// desired_type and type apart.
int drv_type_set(devlink_port_record *, u32 type)
{
    drv.type_set_calls++;
    drv.last_type = type;
    return 0;
}
int drv_split(devlink_instance *, u32 index, u32 count, netlink_ack_details *)
{
    drv.split_calls++;
    drv.split_index = index;
    drv.split_count = count;
    return 0;
}
// Answers -ENOENT so that a test can see the driver's own error arriving at the requester.
int drv_unsplit(devlink_instance *, u32, netlink_ack_details *)
{
    drv.unsplit_calls++;
    return -ENOENT;
}
int drv_hw_get(devlink_instance *, devlink_port_record *, u8 *addr, int *len, netlink_ack_details *)
{
    if (drv.hw_get_result)
        return drv.hw_get_result;
    // Copies the full 32 bytes; the length says how many of them count.
    memcpy(addr, drv.hw_addr, 32);
    *len = drv.hw_len;
    return 0;
}
int drv_hw_set(devlink_instance *, devlink_port_record *, const u8 *addr, int len, netlink_ack_details *)
{
    // Relies on the caller keeping len within the 32-byte field; the address test below checks
    // that 33 bytes are refused before they get here.
    memcpy(drv.hw_addr, addr, (size_t)len);
    drv.hw_len = len;
    return 0;
}
int drv_mode1_get(devlink_instance *, u16 *v) { *v = drv.mode1; return 0; }
int drv_mode1_set(devlink_instance *, u16 v, netlink_ack_details *) { drv.mode1 = v; return 0; }
int drv_mode2_get(devlink_instance *, u8 *v) { *v = drv.mode2; return 0; }
int drv_mode2_set(devlink_instance *, u8 v, netlink_ack_details *)
{
    // A scripted error leaves mode2 as it was, so a test can tell a refused setting from an
    // accepted one.
    if (drv.mode2_set_result)
        return drv.mode2_set_result;
    drv.mode2 = v;
    return 0;
}
// Has no setter beside it, so a request to set mode 3 must be refused by the devlink code itself.
int drv_mode3_get(devlink_instance *, u32 *v) { *v = drv.mode3; return 0; }
int drv_reload_down(devlink_instance *, bool netns_change, u32, u32, netlink_ack_details *)
{
    drv.reload_downs++;
    drv.netns_change = netns_change;
    return 0;
}
int drv_reload_up(devlink_instance *, u32 action, u32, u32 *performed, netlink_ack_details *)
{
    // Reports the requested action as a bit mask: action 1 becomes 0x2. It does so even when the
    // scripted result is an error.
    drv.reload_ups++;
    *performed = 1u << action;
    return drv.reload_up_result;
}
int drv_info_get(devlink_instance *, devlink_info_request *req, netlink_ack_details *)
{
    if (drv.info_result)
        return drv.info_result;
    // Stops at the first put that fails. The two running versions, 1.0 and 2.0, are the ones that
    // the legacy text joins; the fixed and the stored version must not appear there.
    if (devlink_info_driver_name_put(req, "dltest") || devlink_info_serial_number_put(req, "SN1") ||
        devlink_info_version_fixed_put(req, "asic", "A0") || devlink_info_version_running_put(req, "fw", "1.0") ||
        devlink_info_version_stored_put(req, "fw", "3.0") || devlink_info_version_running_put(req, "fw.psid", "2.0"))
        return -EMSGSIZE;
    return 0;
}
int drv_flash(devlink_instance *, devlink_flash_request *req, netlink_ack_details *)
{
    drv.flashes++;
    drv.flash_file = req->file_name;
    // The component may be null, from which a std::string must not be built.
    drv.flash_component = req->component ? req->component : "";
    drv.flash_mask = req->overwrite_mask;
    return 0;
}

// The default capabilities: reload mask 0x2 means action 1 alone, mode 3 can be read but not set,
// and flash updates accept a component but no overwrite mask. The tests for refusals rest on these
// gaps.
devlink_driver_ops make_ops()
{
    devlink_driver_ops ops{};
    ops.reload_actions = 0x2;
    ops.reload_down = drv_reload_down;
    ops.reload_up = drv_reload_up;
    ops.port_type_set = drv_type_set;
    ops.port_split = drv_split;
    ops.port_unsplit = drv_unsplit;
    ops.mode_1_get = drv_mode1_get;
    ops.mode_1_set = drv_mode1_set;
    ops.mode_2_get = drv_mode2_get;
    ops.mode_2_set = drv_mode2_set;
    ops.mode_3_get = drv_mode3_get;
    ops.port_function_hw_addr_get = drv_hw_get;
    ops.port_function_hw_addr_set = drv_hw_set;
    ops.info_get = drv_info_get;
    ops.flash_update = drv_flash;
    ops.supported_flash_update_params = DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT;
    return ops;
}
// Tests that need other capabilities change a copy and point dl->ops at it. Such a copy lives on
// the test's stack, so dl->ops has to return to this object before the fixture takes the instance
// down.
devlink_driver_ops dl_ops = make_ops();

int max_macs_get(devlink_instance *, u32, devlink_param_access *ctx)
{
    // Adding the mode makes the source of a value visible: a driver-init value read through this
    // callback would be off by one, while the runtime mode, 0, adds nothing.
    ctx->val.vu32 = drv.max_macs + ctx->cmode;
    return 0;
}
int max_macs_set(devlink_instance *, u32, devlink_param_access *ctx)
{
    drv.param_sets++;
    drv.max_macs = ctx->val.vu32;
    return 0;
}
int label_get(devlink_instance *, u32, devlink_param_access *ctx)
{
    // Moves the whole 32-byte slot in both directions, so the terminator travels with the text.
    memcpy(ctx->val.vstr, drv.label, sizeof(drv.label));
    return 0;
}
int label_set(devlink_instance *, u32, devlink_param_access *ctx)
{
    drv.param_sets++;
    memcpy(drv.label, ctx->val.vstr, sizeof(drv.label));
    return 0;
}

// Identifiers for the driver's own parameters, outside the generic range; the registration test
// shows a driver parameter with identifier 10 being refused.
constexpr u32 LABEL_ID = 100;
constexpr u32 FAST_ID = 101;
// The modes are a mask with one bit per mode. max_macs supports runtime and driver-init, label
// runtime alone, so tests can compare a parameter that needs a stored value with one that does
// not.
const devlink_param_desc dl_params[] = {
    {DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32,
     (1ul << DEVLINK_PARAM_CMODE_RUNTIME) | (1ul << DEVLINK_PARAM_CMODE_DRIVERINIT), max_macs_get, max_macs_set,
     nullptr},
    {LABEL_ID, "label", false, DEVLINK_PARAM_TYPE_STRING, 1ul << DEVLINK_PARAM_CMODE_RUNTIME, label_get, label_set,
     nullptr},
};
// Supports driver-init alone and needs no callbacks, because such a value is stored by the devlink
// code and not by the driver.
const devlink_param_desc dl_port_params[] = {
    {FAST_ID, "fast", false, DEVLINK_PARAM_TYPE_BOOL, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr,
     nullptr},
};

bus_type dl_bus = {.name = "dlbus"};

struct dl_port {
    devlink_port_record dl;
};

// Fixture with one registered instance, two ports and their parameters. SetUp builds it from the
// instance outwards and TearDown takes it apart in reverse. Tests drive the do handlers through
// request() and the dump handlers through dump(), then read replies and announcements with sent().
// A warning left in the log fails the test, so tests that provoke one clear the log afterwards.
class Devlink : public ::testing::Test {
protected:
    device dev{};
    devlink_instance *dl = nullptr;
    dl_port ports[2] = {};
    std::vector<u8> last_request;

    void SetUp() override
    {
        net_host_start();
        // Clears counters and scripted results of the previous test. The address set next is a
        // 6-byte unicast one, which fits an Ethernet port.
        drv = dl_driver{};
        drv.hw_len = 6;
        drv.hw_addr[0] = 0x02;
        dev.init_name = "dl0";
        dev.bus = &dl_bus;
        seam_log_clear();
        seam_netlink_clear();
        dl = devlink_alloc(&dl_ops, 64);
        ASSERT_NE(dl, nullptr);
        ASSERT_EQ(devlink_register(dl, &dev), 0);
        devlink_port_attributes a{};
        // Port 0 is a physical port numbered 3 that can be split into up to 4 lanes. Port 1 is
        // virtual function 2 of physical function 0 on external controller 1, which later gives
        // the name "c1pf0vf2".
        a.splittable = 1;
        a.lanes = 4;
        a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
        a.phys.port_number = 3;
        // Attributes are set before the port is registered, because a registered port refuses
        // changes to them.
        devlink_port_attrs_set(&ports[0].dl, &a);
        devlink_port_attrs_pci_vf_set(&ports[1].dl, 1, 0, 2, true);
        ASSERT_EQ(devlink_port_register(dl, &ports[0].dl, 0), 0);
        ASSERT_EQ(devlink_port_register(dl, &ports[1].dl, 1), 0);
        ASSERT_EQ(devlink_params_register(dl, dl_params, 2), 0);
        ASSERT_EQ(devlink_port_params_register(&ports[1].dl, dl_port_params, 1), 0);
        // Drops the announcements made by the setup, so that a test counts just its own.
        seam_netlink_clear();
    }
    void TearDown() override
    {
        dl->ops = &dl_ops; // a test that stopped early may have left its own
        // Parameters go before the ports and the instance they belong to, and the instance is
        // unregistered before it is freed.
        devlink_port_params_unregister(&ports[1].dl, dl_port_params, 1);
        devlink_params_unregister(dl, dl_params, 2);
        devlink_port_unregister(&ports[1].dl);
        devlink_port_unregister(&ports[0].dl);
        devlink_unregister(dl);
        devlink_free(dl);
        // Checked last, so warnings from the teardown itself count too.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }

    // A do request as the generic layer runs it: the handle, the body,
    // lenient parsing against the family policy, then the pre-do step, the
    // handler and the post-do step.
    int request(u8 cmd, const attr_buf &body, netlink_ack_info *ack = nullptr, const char *name = "dl0",
                net_namespace *net = &init_net)
    {
        attr_buf m;
        m.str(DEVLINK_ATTR_BUS_NAME, "dlbus");
        // A null name leaves the attribute out, which lets a test send an incomplete handle.
        if (name)
            m.str(DEVLINK_ATTR_DEV_NAME, name);
        m.b.insert(m.b.end(), body.b.begin(), body.b.end());
        // Kept in the fixture because the parsed table, and the bad_attr that an error may report,
        // point into these bytes; the flash test reads bad_attr after this method has returned.
        last_request = m.b;
        netlink_ack_info local{};
        if (!ack)
            ack = &local;
        // Indexed by attribute type from 0 to DEVLINK_ATTR_MAX, hence the extra slot.
        std::vector<const netlink_attribute *> tb(DEVLINK_ATTR_MAX + 1);
        int ret = __nla_parse(tb.data(), DEVLINK_ATTR_MAX,
                              reinterpret_cast<const netlink_attribute *>(last_request.data()),
                              (int)last_request.size(), devlink_attr_policy, 0, ack);
        // A policy refusal, such as -ERANGE for a value out of range, ends here before a handler
        // is looked up. The send log is not cleared on this path and still shows earlier messages.
        if (ret)
            return ret;
        const genl_compact_op_record *c = nullptr;
        for (unsigned int i = 0; i < devlink_family.n_small_ops; i++)
            if (devlink_family.small_ops[i].cmd == cmd)
                c = &devlink_family.small_ops[i];
        // A command that is unknown or can only be dumped has no do handler.
        if (!c || !c->doit)
            return -EOPNOTSUPP;
        genl_op_record op{};
        op.doit = c->doit;
        op.cmd = c->cmd;
        // These flags tell the pre-do step what to look up, for example the port, so they must
        // come from the table entry of the command.
        op.internal_flags = c->internal_flags;
        genl_message_header gh = {cmd, 1, 0};
        genl_request_info info = {};
        info.attrs = tb.data();
        info.net = net;
        info.extack = ack;
        info.genlhdr = &gh;
        info.snd_portid = 7;
        info.snd_seq = 9;
        // From here on the log belongs to this request, so sent() returns just what it caused.
        seam_netlink_clear();
        ret = devlink_request_prepare(&op, nullptr, &info);
        // When the pre-do step fails, for instance with -ENODEV for an unknown name, neither the
        // handler nor the post-do step runs.
        if (ret)
            return ret;
        ret = op.doit(nullptr, &info);
        // Pairs with the successful pre-do step whatever the handler returned; the handler's
        // result is what the test gets.
        devlink_request_finish(&op, nullptr, &info);
        return ret;
    }
    int request(u8 cmd) { return request(cmd, attr_buf()); }

    // One dump: each call into a fresh buffer of the given size; the
    // number of messages each call put.
    std::vector<int> dump(int (*dumpit)(skbuff *, netlink_dump_context *), unsigned int size,
                          net_namespace *net = &init_net, std::vector<std::vector<u8>> *msgs = nullptr)
    {
        static u8 reqbuf[64];
        auto *nlh = reinterpret_cast<nlmsg_header *>(reqbuf);
        nlh->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        nlh->nlmsg_seq = 5;
        sock ksk{};
        // The dump handlers find the namespace through the socket of the request buffer, so net
        // decides which instances they see.
        ksk.sk_net = net;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->portid = 7;
        // One context for all rounds: the handler keeps its position in it, and that is how the
        // next buffer continues where the last one ended.
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        std::vector<int> counts;
        // The limit keeps a dump that does not finish from hanging the test run.
        for (int round = 0; round < 20; round++) {
            skbuff *out = alloc_skb(size, GFP_KERNEL);
            const int ret = dumpit(out, &cb);
            int n = 0;
            for (unsigned int off = 0; off < out->len;) {
                auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
                // Each part of a dump must be marked as such and carry the requester's port, 7,
                // set on the request buffer above.
                EXPECT_EQ(h->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
                EXPECT_EQ(h->nlmsg_pid, 7u);
                if (msgs)
                    msgs->emplace_back(out->data + off, out->data + off + h->nlmsg_len);
                // Messages start at multiples of 4, so the step is the aligned length, not the
                // stored one.
                off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
                n++;
            }
            kfree_skb(out);
            counts.push_back(n);
            // Ends on a result of zero or below, or on an empty buffer. A handler that returns its
            // length needs one more empty call and the counts end in 0, as in {2, 0}; one that
            // returns 0 when it is finished ends at once, as in {2}.
            if (ret <= 0 || n == 0)
                break;
        }
        kfree_skb(req);
        return counts;
    }
};

// ---------------------------------------------------------------------------
// Instances

TEST(DevlinkAlloc, reload_description_is_checked_before_allocation)
{
    // This test is not part of the fixture and brings up the network host itself.
    net_host_start();
    struct row {
        bool slots;
        unsigned long actions, limits;
        bool ok, warns;
    } rows[] = {
        {false, 0, 0, true, false},   // no reload at all
        {false, 0x2, 0, false, true}, // actions without the slots
        {true, 0, 0, false, true},    // slots without actions
        {true, 0x3, 0, false, true},  // action 0 is not an action
        {true, 0x8, 0, false, true},  // unknown action
        {true, 0x6, 0x1, false, true},
        {true, 0x6, 0x4, false, true},
        {true, 0x2, 0x2, false, false}, // activation alone cannot run without reset
        {true, 0x6, 0x2, true, false},
        {true, 0x4, 0, true, false},
    };
    // Bits 1 and 2 of actions stand for the two real actions, and bit 1 of limits for the no-reset
    // limit. Mask 0x6 with limits 0x1 or 0x4 therefore names a limit that cannot be declared,
    // while 0x6 with 0x2 is complete.
    for (const row &r : rows) {
        // The description lives for one row, so the instance made from it is freed before the row
        // ends.
        devlink_driver_ops ops{};
        ops.reload_actions = r.actions;
        ops.reload_limits = r.limits;
        if (r.slots) {
            ops.reload_down = drv_reload_down;
            ops.reload_up = drv_reload_up;
        }
        // Cleared per row; otherwise the warning of one row would count for the next.
        seam_log_clear();
        devlink_instance *d = devlink_alloc(&ops, 100);
        EXPECT_EQ(d != nullptr, r.ok) << r.actions << " " << r.limits;
        EXPECT_EQ(strstr(seam_log(), "WARNING") != nullptr, r.warns) << r.actions << " " << r.limits;
        if (d) {
            // The private area is zeroed and 32-byte aligned within the
            // instance (the host heap aligns the instance itself to 16).
            auto *priv = static_cast<u8 *>(devlink_priv(d));
            EXPECT_EQ(((uintptr_t)priv - (uintptr_t)d) % 32, 0u);
            for (int i = 0; i < 100; i++)
                ASSERT_EQ(priv[i], 0);
            EXPECT_EQ(devlink_net(d), &init_net);
            devlink_free(d);
        }
    }
    seam_log_clear();
    // A missing operations table is refused with a warning as well.
    EXPECT_EQ(devlink_alloc(nullptr, 0), nullptr);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}

TEST_F(Devlink, lookup_needs_both_names_and_a_registered_match)
{
    // The request carries the bus name alone, which does not make a handle.
    EXPECT_EQ(request(DEVLINK_CMD_GET, attr_buf(), nullptr, nullptr), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_GET, attr_buf(), nullptr, "dl1"), -ENODEV);
    // An empty namespace serves as a second identity: the same names looked up from there must not
    // find the instance, and a dump from there lists nothing.
    net_namespace other{};
    EXPECT_EQ(request(DEVLINK_CMD_GET, attr_buf(), nullptr, "dl0", &other), -ENODEV);
    EXPECT_EQ(dump(devlink_get_dumpit, 3840, &other), std::vector<int>{0});
    EXPECT_EQ(request(DEVLINK_CMD_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_NEW);
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_BUS_NAME)), "dlbus");
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_DEV_NAME)), "dl0");
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_RELOAD_FAILED)), 0);
}

// Reload statistics: the local nest follows the driver's actions and limits,
// the remote nest always lists both actions.
TEST_F(Devlink, reload_statistics_nests)
{
    struct want {
        u8 action;
        std::vector<u8> limits;
    };
    // Compares one nest with the expected actions and, for each, its limits. The sizes are
    // asserted before the loops index into the vectors, since a missing entry would otherwise be
    // read out of range.
    auto check = [](const netlink_attribute *nest, const std::vector<want> &w) {
        ASSERT_NE(nest, nullptr);
        EXPECT_TRUE(nest->type & NLA_F_NESTED);
        auto infos = attrs_of(nest, DEVLINK_ATTR_RELOAD_ACTION_INFO);
        ASSERT_EQ(infos.size(), w.size());
        for (size_t i = 0; i < w.size(); i++) {
            EXPECT_EQ(nla_get_u8(attr_of(infos[i], DEVLINK_ATTR_RELOAD_ACTION)), w[i].action);
            const netlink_attribute *st = attr_of(infos[i], DEVLINK_ATTR_RELOAD_ACTION_STATS);
            ASSERT_NE(st, nullptr);
            auto entries = attrs_of(st, DEVLINK_ATTR_RELOAD_STATS_ENTRY);
            ASSERT_EQ(entries.size(), w[i].limits.size());
            for (size_t j = 0; j < entries.size(); j++) {
                EXPECT_EQ(nla_get_u8(attr_of(entries[j], DEVLINK_ATTR_RELOAD_STATS_LIMIT)), w[i].limits[j]);
                // The expected value encodes its place as 10 times the limit plus the action, so a
                // statistic reported under the wrong heading is noticed.
                EXPECT_EQ(nla_get_u32(attr_of(entries[j], DEVLINK_ATTR_RELOAD_STATS_VALUE)),
                          10u * w[i].limits[j] + w[i].action);
            }
        }
    };
    // The arrays hold three actions per limit, at limit * 3 + action. Slot 5 is limit 1, action 2
    // and gets 10 * 1 + 2 = 12, the value that the check expects there.
    for (u32 i = 0; i < DEVLINK_RELOAD_STATS_ARRAY_SIZE; i++)
        dl->stats_local[i] = dl->stats_remote[i] = 10 * (i / 3) + i % 3;
    ASSERT_EQ(request(DEVLINK_CMD_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    const netlink_attribute *stats = r[0].attr(DEVLINK_ATTR_DEV_STATS);
    ASSERT_NE(stats, nullptr);
    // This driver supports action 1 only.
    check(attr_of(stats, DEVLINK_ATTR_RELOAD_STATS), {{1, {0}}});
    // Action 1 is listed with limit 0 alone even here, because the no-reset limit does not go with
    // it.
    check(attr_of(stats, DEVLINK_ATTR_REMOTE_RELOAD_STATS), {{1, {0}}, {2, {0, 1}}});

    // Both actions and the no-reset limit: action 1 still has limit 0 only.
    devlink_driver_ops ops = dl_ops;
    ops.reload_actions = 0x6;
    ops.reload_limits = 0x2;
    const devlink_driver_ops *saved = dl->ops;
    // Lent to the instance for one request. The saved pointer goes back before the local copy
    // leaves scope.
    dl->ops = &ops;
    ASSERT_EQ(request(DEVLINK_CMD_GET), 0);
    dl->ops = saved;
    r = sent(0);
    check(attr_of(r[0].attr(DEVLINK_ATTR_DEV_STATS), DEVLINK_ATTR_RELOAD_STATS), {{1, {0}}, {2, {0, 1}}});
}

TEST_F(Devlink, instance_dump_resumes_with_the_instance_that_did_not_fit)
{
    device dev2{};
    dev2.init_name = "dl1";
    dev2.bus = &dl_bus;
    devlink_instance *dl2 = devlink_alloc(&dl_ops, 0);
    ASSERT_NE(dl2, nullptr);
    // A second instance on the same bus, registered after dl0, so the dump is expected to list it
    // second.
    ASSERT_EQ(devlink_register(dl2, &dev2), 0);
    // The announcement of the new instance.
    auto b = sent(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd, DEVLINK_CMD_NEW);
    std::vector<std::vector<u8>> msgs;
    // Room for one instance message per buffer.
    EXPECT_EQ(dump(devlink_get_dumpit, 200, &init_net, &msgs), (std::vector<int>{1, 1, 0}));
    ASSERT_EQ(msgs.size(), 2u);
    // Reaches the device name by offset: 20 bytes of headers, 12 for the bus name attribute (4 + 6
    // bytes, padded) and the 4-byte header of the next attribute.
    EXPECT_STREQ((const char *)msgs[0].data() + 20 + 12 + 4, "dl0");
    EXPECT_STREQ((const char *)msgs[1].data() + 20 + 12 + 4, "dl1");
    EXPECT_EQ(dump(devlink_get_dumpit, 3840), (std::vector<int>{2, 0}));
    // Drops what the dumps and the registration left, so the removal's announcement stands alone.
    seam_netlink_clear();
    devlink_unregister(dl2);
    b = sent(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd, DEVLINK_CMD_DEL);
    // Freed after it was unregistered and before dev2, which it was registered with, leaves scope.
    devlink_free(dl2);
}

TEST_F(Devlink, namespace_is_fixed_once_registered)
{
    net_namespace other{};
    // The change is refused with a warning and the old namespace stays.
    devlink_net_set(dl, &other);
    EXPECT_EQ(devlink_net(dl), &init_net);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    // The warning was wanted, and TearDown would fail on it otherwise.
    seam_log_clear();
}

// ---------------------------------------------------------------------------
// Ports

TEST_F(Devlink, port_registration_and_messages)
{
    dl_port dup = {};
    // Index 1 is already taken within this instance; the refused port needs no unregistering.
    EXPECT_EQ(devlink_port_register(dl, &dup.dl, 1), -EEXIST);
    EXPECT_EQ(devlink_port_get_by_index(dl, 1), &ports[1].dl);

    attr_buf b;
    EXPECT_EQ(request(DEVLINK_CMD_PORT_GET, b), -EINVAL); // no port index
    b.u32v(DEVLINK_ATTR_PORT_INDEX, 9);
    // A missing index is an invalid request, while an index with no port behind it is an unknown
    // device.
    EXPECT_EQ(request(DEVLINK_CMD_PORT_GET, b), -ENODEV);

    attr_buf p0;
    p0.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p0), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_PORT_NEW);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_INDEX)), 0u);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_TYPE)), DEVLINK_PORT_TYPE_NOTSET);
    // Nobody has asked for a type yet, so no desired type is reported.
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_DESIRED_TYPE), nullptr);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_LANES)), 4u);
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_PORT_SPLITTABLE)), 1);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_FLAVOUR)), DEVLINK_PORT_FLAVOUR_PHYSICAL);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_NUMBER)), 3u);
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_SPLIT_SUBPORT), nullptr);
    const netlink_attribute *fn = r[0].attr(DEVLINK_ATTR_PORT_FUNCTION);
    ASSERT_NE(fn, nullptr);
    // The function nest is expected without the nested flag in its type, unlike the statistics
    // nests above; readers of the message depend on such details.
    EXPECT_FALSE(fn->type & NLA_F_NESTED);
    // Length 6 comes from drv.hw_len as set in SetUp.
    EXPECT_EQ(nla_len(attr_of(fn, DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR)), 6);

    // A driver without an address for this port leaves the nest out.
    drv.hw_get_result = -EOPNOTSUPP;
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p0), 0);
    EXPECT_EQ(sent(0)[0].attr(DEVLINK_ATTR_PORT_FUNCTION), nullptr);
    drv.hw_get_result = -EIO; // other errors fail the message
    EXPECT_EQ(request(DEVLINK_CMD_PORT_GET, p0), -EMSGSIZE);
    // The later requests of this test need the address callback to succeed again.
    drv.hw_get_result = 0;

    attr_buf p1;
    p1.u32v(DEVLINK_ATTR_PORT_INDEX, 1);
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p1), 0);
    r = sent(0);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_FLAVOUR)), DEVLINK_PORT_FLAVOUR_PCI_VF);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_CONTROLLER)), 1u);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_PCI_PF)), 0);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_PCI_VF)), 2);
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_PORT_EXTERNAL)), 1);
    // A virtual function port was given no lanes, so the attribute is left out and not sent as 0.
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_LANES), nullptr);

    // The dump: both ports, resumed at the one that did not fit.
    EXPECT_EQ(dump(devlink_port_get_dumpit, 3840), (std::vector<int>{2, 0}));
    // 150 bytes hold one port message but not two, so each port takes its own call.
    EXPECT_EQ(dump(devlink_port_get_dumpit, 150), (std::vector<int>{1, 1, 0}));
}

TEST_F(Devlink, split_checks_come_before_the_driver)
{
    struct row {
        int port;
        u32 count;
        int err;
        const char *msg;
    } rows[] = {
        {0, 3, -EINVAL, "devlink: Invalid split count"},
        {0, 8, -EINVAL, "devlink: Invalid split count"},
        {0, 1, -EINVAL, "devlink: Invalid split count"},
        {1, 2, -EINVAL, "devlink: Port cannot be split"},
        {7, 2, -EINVAL, nullptr},
        {0, 2, 0, nullptr},
        {0, 4, 0, nullptr},
    };
    for (const row &r : rows) {
        // Reset per row, so the count below tells whether this very request reached the driver.
        drv.split_calls = 0;
        attr_buf b;
        b.u32v(DEVLINK_ATTR_PORT_INDEX, (u32)r.port);
        b.u32v(DEVLINK_ATTR_PORT_SPLIT_COUNT, r.count);
        netlink_ack_info ack{};
        EXPECT_EQ(request(DEVLINK_CMD_PORT_SPLIT, b, &ack), r.err) << r.port << " " << r.count;
        if (r.msg) {
            EXPECT_STREQ(ack.msg, r.msg);
        }
        EXPECT_EQ(drv.split_calls, r.err ? 0 : 1);
        if (!r.err) {
            EXPECT_EQ(drv.split_count, r.count);
        }
    }
    // Names a port but no count. The same buffer serves the unsplit request below, which needs
    // nothing more than an index.
    attr_buf nocount;
    nocount.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SPLIT, nocount), -EINVAL);

    // An already split port cannot be split further.
    dl_port sub = {};
    // Describes one part of a split port: port number 3 becomes its split group and 1 its number
    // within that group.
    devlink_port_attributes a{};
    a.split = 1;
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    a.phys.port_number = 3;
    a.phys.split_subport_number = 1;
    devlink_port_attrs_set(&sub.dl, &a);
    ASSERT_EQ(devlink_port_register(dl, &sub.dl, 5), 0);
    attr_buf b;
    b.u32v(DEVLINK_ATTR_PORT_INDEX, 5);
    b.u32v(DEVLINK_ATTR_PORT_SPLIT_COUNT, 2);
    netlink_ack_info ack{};
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SPLIT, b, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "devlink: Port cannot be split further");
    attr_buf p5;
    p5.u32v(DEVLINK_ATTR_PORT_INDEX, 5);
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p5), 0);
    auto r = sent(0);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_SPLIT_GROUP)), 3u);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_SPLIT_SUBPORT)), 1u);
    // The port lives on this test's stack and TearDown knows just the two of the fixture, so it
    // must go here.
    devlink_port_unregister(&sub.dl);

    // Unsplit passes the index to the driver, which checks it.
    EXPECT_EQ(request(DEVLINK_CMD_PORT_UNSPLIT), -EINVAL);
    // The -ENOENT is the answer of drv_unsplit. One recorded call shows that the request without
    // an index did not get that far.
    EXPECT_EQ(request(DEVLINK_CMD_PORT_UNSPLIT, nocount), -ENOENT);
    EXPECT_EQ(drv.unsplit_calls, 1);
}

TEST_F(Devlink, port_set_type_and_function_address)
{
    attr_buf b;
    b.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    b.u16v(DEVLINK_ATTR_PORT_TYPE, DEVLINK_PORT_TYPE_NOTSET + 4);
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SET, b), -ERANGE); // the policy allows 1..3

    // The current type: no driver call, desired type unchanged.
    attr_buf same;
    same.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    same.u16v(DEVLINK_ATTR_PORT_TYPE, DEVLINK_PORT_TYPE_ETH);
    // Written directly to the record, so that the port has a type without a network device behind
    // it.
    ports[0].dl.type = DEVLINK_PORT_TYPE_ETH;
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SET, same), 0);
    EXPECT_EQ(drv.type_set_calls, 0);
    EXPECT_EQ(ports[0].dl.desired_type, 0u);
    attr_buf ib;
    ib.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    ib.u16v(DEVLINK_ATTR_PORT_TYPE, DEVLINK_PORT_TYPE_IB);
    // The driver is asked to switch and the wish is kept and announced. The current type stays
    // Ethernet, since the driver callback does not change it, so the address rows below are still
    // checked by the Ethernet rules.
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SET, ib), 0);
    EXPECT_EQ(drv.type_set_calls, 1);
    EXPECT_EQ(ports[0].dl.desired_type, DEVLINK_PORT_TYPE_IB);
    auto a = sent(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_PORT_NEW);
    EXPECT_EQ(nla_get_u16(a[0].attr(DEVLINK_ATTR_PORT_DESIRED_TYPE)), DEVLINK_PORT_TYPE_IB);

    struct row {
        std::vector<u8> addr;
        bool nested;
        int err;
        const char *msg;
    } rows[] = {
        {{0x01, 0, 0, 0, 0, 1}, true, -EINVAL, "devlink: Non-unicast hardware address unsupported"},
        {{0, 0, 0, 0, 0, 0}, true, 0, nullptr},
        {{0x02, 1, 2, 3, 4}, true, -EINVAL, "devlink: Address must be 6 bytes for Ethernet device"},
        {std::vector<u8>(33, 2), true, -EINVAL, "devlink: Port function hardware address too long"},
        // Attributes from 142 on are checked strictly: the policy refuses it.
        {{0x02, 1, 2, 3, 4, 5}, false, -EINVAL, "NLA_F_NESTED is missing"},
    };
    for (const row &r : rows) {
        attr_buf f;
        f.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
        // The flag is part of the type field; leaving it out gives the row that the strict part of
        // the policy refuses.
        f.start(DEVLINK_ATTR_PORT_FUNCTION | (r.nested ? NLA_F_NESTED : 0));
        f.put(DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, r.addr.data(), r.addr.size());
        f.end();
        netlink_ack_info ack{};
        EXPECT_EQ(request(DEVLINK_CMD_PORT_SET, f, &ack), r.err);
        if (r.msg) {
            EXPECT_STREQ(ack.msg, r.msg);
        }
        if (!r.err) {
            // Confirms that the accepted address arrived at the driver with its full length.
            EXPECT_EQ(drv.hw_len, (int)r.addr.size());
        }
    }
    // A port of no particular type takes any length up to 32.
    ports[0].dl.type = DEVLINK_PORT_TYPE_NOTSET;
    attr_buf f;
    f.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    f.start(DEVLINK_ATTR_PORT_FUNCTION | NLA_F_NESTED);
    // The first byte, 3, has the group bit set, so this also shows that the unicast rule is not
    // applied to a port without a type.
    const u8 eight[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    f.put(DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, eight, 8);
    f.end();
    EXPECT_EQ(request(DEVLINK_CMD_PORT_SET, f), 0);
    EXPECT_EQ(drv.hw_len, 8);
}

// Decides which port the test's network devices claim to belong to; null stands for a device
// without a port.
devlink_port_record *port_of_netdev;
void *get_devlink_port(net_device *) { return port_of_netdev; }
// Built by a function run at start-up, so the object can be const and still have one slot assigned
// by name.
const netdev_ops dl_netdev_ops = [] {
    netdev_ops o{};
    o.ndo_get_devlink_port = get_devlink_port;
    return o;
}();
void dl_netdev_setup(net_device *dev) { dev->dev_ops = &dl_netdev_ops; }

TEST_F(Devlink, ethernet_port_names_and_namespaces)
{
    net_device *nd = alloc_netdev_mqs(0, "dlp0", NET_NAME_USER, dl_netdev_setup, 1, 1);
    ASSERT_NE(nd, nullptr);
    // This device is not registered, so its namespace and index are filled in by hand.
    nd->nd_net = &init_net;
    nd->ifindex = 42;
    // Ties the device to port 0, which makes the port Ethernet and lets its messages name the
    // interface.
    devlink_port_type_eth_set(&ports[0].dl, nd);
    attr_buf p0;
    p0.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p0), 0);
    auto r = sent(0);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_TYPE)), DEVLINK_PORT_TYPE_ETH);
    EXPECT_EQ(nla_get_u32(r[0].attr(DEVLINK_ATTR_PORT_NETDEV_IFINDEX)), 42u);
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_PORT_NETDEV_NAME)), "dlp0");
    // In another namespace the interface is not named.
    net_namespace other{};
    // The port still reports its type, but index and name would mean nothing to a reader in
    // another namespace.
    nd->nd_net = &other;
    ASSERT_EQ(request(DEVLINK_CMD_PORT_GET, p0), 0);
    r = sent(0);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_PORT_TYPE)), DEVLINK_PORT_TYPE_ETH);
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_NETDEV_IFINDEX), nullptr);
    EXPECT_EQ(r[0].attr(DEVLINK_ATTR_PORT_NETDEV_NAME), nullptr);
    nd->nd_net = &init_net;

    // Physical port names for the network-device layer.
    char name[16];
    // Held for all the port-name calls of this block, as the network-device layer would hold it.
    rtnl_lock();
    port_of_netdev = nullptr;
    EXPECT_EQ(devlink_legacy_port_name(nd, name, sizeof(name)), -EOPNOTSUPP);
    port_of_netdev = &ports[0].dl;
    ASSERT_EQ(devlink_legacy_port_name(nd, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "p3");
    // Changed directly in the record, because the setters refuse a registered port.
    ports[0].dl.attrs.split = 1;
    ports[0].dl.attrs.phys.split_subport_number = 1;
    ASSERT_EQ(devlink_legacy_port_name(nd, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "p3s1");
    // A name that does not fit is an error rather than being cut short.
    EXPECT_EQ(devlink_legacy_port_name(nd, name, 4), -EINVAL); // "p3s1" needs five bytes
    port_of_netdev = &ports[1].dl;
    ASSERT_EQ(devlink_legacy_port_name(nd, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "c1pf0vf2");
    // A device without its own port-name operation answers with the
    // devlink port's name.
    memset(name, 0, sizeof(name));
    ASSERT_EQ(dev_get_phys_port_name(nd, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "c1pf0vf2");
    rtnl_unlock();

    devlink_parent_id ppid{};
    // Port 1 has no switch identifier yet, so both the devlink call and the device layer report
    // that there is none.
    EXPECT_EQ(devlink_legacy_parent_id(nd, &ppid), -EOPNOTSUPP);
    netdev_phys_item_id id{};
    EXPECT_EQ(dev_get_port_parent_id(nd, &id, false), -EOPNOTSUPP);
    // With the switch identifier set, the device layer reports it.
    const devlink_parent_id sw = {{0xde, 0xad, 0xbe, 0xef}, 4};
    ports[1].dl.attrs.parent_id = sw;
    // The identifier counts only when this flag is set, so both are filled in by hand.
    ports[1].dl.parent_id_set = 1;
    ASSERT_EQ(dev_get_port_parent_id(nd, &id, false), 0);
    EXPECT_EQ(id.id_len, 4);
    EXPECT_EQ(memcmp(id.id, sw.id, 4), 0);
    ports[1].dl.parent_id_set = 0;

    // Drops the port's pointer to the device before the device is freed; a later port message
    // would otherwise read freed memory.
    devlink_port_type_clear(&ports[0].dl);
    EXPECT_EQ(ports[0].dl.type_dev, nullptr);
    port_of_netdev = nullptr;
    free_netdev(nd);
}

TEST(DevlinkPortAttrs, parent_id_and_late_changes)
{
    net_host_start();
    seam_log_clear();
    dl_port p = {};
    devlink_port_attributes a{};
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    // 40 is above the 32 bytes that an identifier can hold.
    a.parent_id.id_len = 40;
    a.parent_id.id[0] = 0xaa;
    devlink_port_attrs_set(&p.dl, &a);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr); // cut to 32
    EXPECT_EQ(p.dl.attrs.parent_id.id_len, 32);
    EXPECT_TRUE(p.dl.parent_id_set);
    seam_log_clear();
    // Length 0 means no identifier, so the flag left by the first call has to be cleared again.
    a.parent_id.id_len = 0;
    a.split = a.splittable = 1;
    devlink_port_attrs_set(&p.dl, &a);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr); // both split and splittable
    EXPECT_FALSE(p.dl.parent_id_set);
    EXPECT_TRUE(p.dl.attrs.split && p.dl.attrs.splittable);
    // A registered port's attributes stay.
    p.dl.registered = true;
    seam_log_clear();
    // Would turn the port into a physical-function one if it were let through; the flavour read
    // below must be the old one.
    devlink_port_attrs_pci_pf_set(&p.dl, 0, 1, false);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    EXPECT_EQ(p.dl.attrs.flavour, DEVLINK_PORT_FLAVOUR_PHYSICAL);
    seam_log_clear();
}

TEST_F(Devlink, device_modes)
{
    drv.mode1 = 1;
    drv.mode2 = 7;
    // Wider than one byte on purpose: the message carries mode 3 as a single byte, so 0x1234
    // arrives as 0x34.
    drv.mode3 = 0x1234;
    ASSERT_EQ(request(DEVLINK_CMD_MODE_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_MODE_GET);
    EXPECT_EQ(nla_get_u16(r[0].attr(DEVLINK_ATTR_MODE_1)), 1);
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_MODE_2)), 7);
    EXPECT_EQ(nla_len(r[0].attr(DEVLINK_ATTR_MODE_3)), 1);
    EXPECT_EQ(nla_get_u8(r[0].attr(DEVLINK_ATTR_MODE_3)), 0x34);

    attr_buf bad;
    // Refused by the policy, so the driver is not asked.
    bad.u16v(DEVLINK_ATTR_MODE_1, 2);
    EXPECT_EQ(request(DEVLINK_CMD_MODE_SET, bad), -ERANGE);
    // The first error stops the sequence; earlier settings stay.
    attr_buf b;
    b.u16v(DEVLINK_ATTR_MODE_1, 0);
    b.u8v(DEVLINK_ATTR_MODE_2, 9);
    b.u8v(DEVLINK_ATTR_MODE_3, 1);
    // Mode 1 is applied first and stays at 0 although mode 2 then fails, so a failed request may
    // be half done. On the second try mode 2 is stored and the missing setter for mode 3 ends the
    // sequence.
    drv.mode2_set_result = -EBUSY;
    EXPECT_EQ(request(DEVLINK_CMD_MODE_SET, b), -EBUSY);
    EXPECT_EQ(drv.mode1, 0);
    drv.mode2_set_result = 0;
    EXPECT_EQ(request(DEVLINK_CMD_MODE_SET, b), -EOPNOTSUPP); // no mode 3 set
    EXPECT_EQ(drv.mode2, 9);
}

// ---------------------------------------------------------------------------
// Parameters

// The values of one parameter message: mode → data attribute.
struct param_view {
    std::string name;
    bool generic;
    u8 type;
    std::vector<std::pair<u8, const netlink_attribute *>> values;
};
param_view view_of(const sent_msg &m)
{
    param_view v{};
    const netlink_attribute *p = m.attr(DEVLINK_ATTR_PARAM);
    // Notes the failure and returns an empty view, because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_NE(p, nullptr);
    if (!p)
        return v;
    v.name = (const char *)nla_data(attr_of(p, DEVLINK_ATTR_PARAM_NAME));
    // The attribute is a flag: its presence alone marks a generic parameter.
    v.generic = attr_of(p, DEVLINK_ATTR_PARAM_GENERIC) != nullptr;
    v.type = nla_get_u8(attr_of(p, DEVLINK_ATTR_PARAM_TYPE));
    for (const netlink_attribute *val : attrs_of(attr_of(p, DEVLINK_ATTR_PARAM_VALUES_LIST), DEVLINK_ATTR_PARAM_VALUE))
        v.values.emplace_back(nla_get_u8(attr_of(val, DEVLINK_ATTR_PARAM_VALUE_CMODE)),
                              attr_of(val, DEVLINK_ATTR_PARAM_VALUE_DATA));
    return v;
}

TEST_F(Devlink, registration_checks_and_rollback)
{
    // Tries a single description against the instance and returns the result.
    auto bad = [&](devlink_param_desc d) {
        const devlink_param_desc arr[] = {d};
        return devlink_params_register(dl, arr, 1);
    };
    const unsigned long rt = 1ul << DEVLINK_PARAM_CMODE_RUNTIME;
    // A generic parameter must carry the name that belongs to its identifier, and the identifier
    // must lie in the generic range, which 11 does not. A driver's own parameter may use neither a
    // generic name nor a generic identifier such as 10. A name and at least one mode are required,
    // and a name already on the instance is taken.
    EXPECT_EQ(bad({3, "max_macs", true, DEVLINK_PARAM_TYPE_U32, rt, max_macs_get, max_macs_set, nullptr}), -ENOENT);
    EXPECT_EQ(bad({11, "max_macs", true, DEVLINK_PARAM_TYPE_U32, rt, max_macs_get, max_macs_set, nullptr}), -EINVAL);
    EXPECT_EQ(bad({200, "enable_roce", false, DEVLINK_PARAM_TYPE_BOOL, rt, max_macs_get, max_macs_set, nullptr}),
              -EEXIST);
    EXPECT_EQ(bad({10, "mine", false, DEVLINK_PARAM_TYPE_BOOL, rt, max_macs_get, max_macs_set, nullptr}), -EINVAL);
    EXPECT_EQ(bad({200, nullptr, false, DEVLINK_PARAM_TYPE_BOOL, rt, max_macs_get, max_macs_set, nullptr}), -EINVAL);
    EXPECT_EQ(bad({200, "none", false, DEVLINK_PARAM_TYPE_BOOL, 0, max_macs_get, max_macs_set, nullptr}), -EINVAL);
    EXPECT_EQ(bad({201, "label", false, DEVLINK_PARAM_TYPE_STRING, rt, label_get, label_set, nullptr}), -EEXIST);
    EXPECT_EQ(devlink_params_register(dl, nullptr, 1), -EINVAL);
    // Nothing to register is not an error, even without an array; a count without an array is.
    EXPECT_EQ(devlink_params_register(dl, nullptr, 0), 0);
    EXPECT_EQ(sent(1).size(), 0u);

    // A failure at the third description removes the first two again.
    const devlink_param_desc three[] = {
        {200, "a", false, DEVLINK_PARAM_TYPE_U8, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr, nullptr},
        {201, "b", false, DEVLINK_PARAM_TYPE_U8, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr, nullptr},
        {202, "enable_sriov", false, DEVLINK_PARAM_TYPE_BOOL, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr,
         nullptr, nullptr},
    };
    // Counts the list before the attempt, so the comparison does not depend on how many parameters
    // the fixture registers.
    const size_t before = [&] {
        size_t n = 0;
        list_head *pos;
        list_for_each(pos, &dl->param_list) n++;
        return n;
    }();
    // The third entry uses a generic name for a driver parameter, which fails after the first two
    // were accepted.
    EXPECT_EQ(devlink_params_register(dl, three, 3), -EEXIST);
    size_t after = 0;
    list_head *pos;
    list_for_each(pos, &dl->param_list) after++;
    EXPECT_EQ(after, before);
    // A driver-init parameter without a stored value has no message, so
    // neither the two registrations nor their removals were announced.
    std::vector<u8> cmds;
    for (const sent_msg &m : sent(1))
        cmds.push_back(m.cmd);
    EXPECT_EQ(cmds, (std::vector<u8>{}));
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
}

TEST_F(Devlink, rollback_announces_each_removal)
{
    // Runtime parameters can be reported without a stored value, so unlike in the test before,
    // their coming and going is announced.
    const unsigned long rt = 1ul << DEVLINK_PARAM_CMODE_RUNTIME;
    const devlink_param_desc three[] = {
        {200, "a", false, DEVLINK_PARAM_TYPE_U32, rt, max_macs_get, max_macs_set, nullptr},
        {201, "b", false, DEVLINK_PARAM_TYPE_U32, rt, max_macs_get, max_macs_set, nullptr},
        {5, "max_macs", true, DEVLINK_PARAM_TYPE_U32, rt, max_macs_get, max_macs_set, nullptr},
    };
    // The third entry pairs identifier 5 with a name that is not its own. The two before it are
    // withdrawn, last one first, which gives the order a, b, b, a.
    EXPECT_EQ(devlink_params_register(dl, three, 3), -ENOENT);
    std::vector<u8> cmds;
    std::vector<std::string> names;
    for (const sent_msg &m : sent(1)) {
        cmds.push_back(m.cmd);
        names.push_back(view_of(m).name);
    }
    EXPECT_EQ(cmds, (std::vector<u8>{DEVLINK_CMD_PARAM_NEW, DEVLINK_CMD_PARAM_NEW, DEVLINK_CMD_PARAM_DEL,
                                     DEVLINK_CMD_PARAM_DEL}));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b", "a"}));
}

TEST_F(Devlink, values_by_mode_and_publishing)
{
    attr_buf name;
    name.str(DEVLINK_ATTR_PARAM_NAME, "max_macs");
    // Driver-init is supported but nothing is stored: no message.
    EXPECT_EQ(request(DEVLINK_CMD_PARAM_GET, name), -EOPNOTSUPP);
    attr_buf missing;
    missing.str(DEVLINK_ATTR_PARAM_NAME, "nope");
    // An unknown name and a missing name are both invalid requests, unlike a known parameter that
    // merely has nothing to report.
    EXPECT_EQ(request(DEVLINK_CMD_PARAM_GET, missing), -EINVAL);
    EXPECT_EQ(request(DEVLINK_CMD_PARAM_GET), -EINVAL);

    // Unpublished, runtime only: an empty list of values.
    attr_buf label;
    label.str(DEVLINK_ATTR_PARAM_NAME, "label");
    ASSERT_EQ(request(DEVLINK_CMD_PARAM_GET, label), 0);
    auto got = sent(0);
    // The view points into got, which is why the messages are kept in a variable.
    param_view v = view_of(got[0]);
    EXPECT_EQ(v.name, "label");
    EXPECT_FALSE(v.generic);
    EXPECT_EQ(v.type, NLA_TYPE_STRING);
    EXPECT_TRUE(v.values.empty());

    // The dump leaves out the parameter that cannot be reported.
    std::vector<std::vector<u8>> msgs;
    // The single message is label; max_macs still lacks its driver-init value.
    EXPECT_EQ(dump(devlink_param_get_dumpit, 3840, &init_net, &msgs), std::vector<int>{1});

    devlink_param_val val{};
    val.vu32 = 64;
    // Stores the value within devlink; the driver is not called. The next two calls show an
    // unknown identifier and a parameter that does not support the mode.
    EXPECT_EQ(devlink_param_driverinit_value_set(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, val), 0);
    EXPECT_EQ(devlink_param_driverinit_value_set(dl, 77, val), -EINVAL);
    EXPECT_EQ(devlink_param_driverinit_value_set(dl, LABEL_ID, val), -EOPNOTSUPP);
    // Values are listed only once the parameters are published.
    devlink_params_publish(dl);
    drv.max_macs = 10;
    strcpy(drv.label, "eth");
    ASSERT_EQ(request(DEVLINK_CMD_PARAM_GET, name), 0);
    auto again = sent(0);
    v = view_of(again[0]);
    EXPECT_TRUE(v.generic);
    EXPECT_EQ(v.type, NLA_TYPE_U32);
    ASSERT_EQ(v.values.size(), 2u);
    EXPECT_EQ(v.values[0].first, DEVLINK_PARAM_CMODE_RUNTIME);
    // The runtime value comes from the callback, 10 + mode 0. The driver-init value is the stored
    // 64; had the callback been asked, it would have answered 10 + 1 = 11.
    EXPECT_EQ(nla_get_u32(v.values[0].second), 10u);
    EXPECT_EQ(v.values[1].first, DEVLINK_PARAM_CMODE_DRIVERINIT);
    EXPECT_EQ(nla_get_u32(v.values[1].second), 64u);

    msgs.clear();
    EXPECT_EQ(dump(devlink_param_get_dumpit, 3840, &init_net, &msgs), std::vector<int>{2});
    // A full buffer resumes with the parameter that did not fit.
    EXPECT_EQ(dump(devlink_param_get_dumpit, 150), (std::vector<int>{1, 1}));

    devlink_param_val out{};
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &out), 0);
    EXPECT_EQ(out.vu32, 64u);
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, 77, &out), -EINVAL);
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, LABEL_ID, &out), -EOPNOTSUPP);

    seam_netlink_clear();
    // Both parameters can be reported by now, so both withdrawals are announced.
    devlink_params_unpublish(dl);
    auto a = sent(1);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_PARAM_DEL);

    // Without reload operations the driver cannot read driver-init values.
    devlink_driver_ops noreload = dl_ops;
    noreload.reload_down = nullptr;
    noreload.reload_up = nullptr;
    noreload.reload_actions = 0;
    const devlink_driver_ops *saved = dl->ops;
    dl->ops = &noreload;
    // The value 64 is still stored, but it would take a reload to apply it, so without reload
    // operations the read is refused.
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &out), -EOPNOTSUPP);
    dl->ops = saved;

    seam_netlink_clear();
    // A driver calls this after changing a value on its own; it leads to one announcement, while
    // an unknown identifier leads to a warning.
    devlink_param_value_changed(dl, LABEL_ID);
    EXPECT_EQ(sent(1).size(), 1u);
    devlink_param_value_changed(dl, 99);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
}

// A 32-bit attribute value as the machine lays it out.
std::vector<u8> u32_bytes(u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

TEST_F(Devlink, set_request_value_checks)
{
    devlink_params_publish(dl);
    // With the terminator these are 32 and 33 bytes, just fitting and just exceeding the 32-byte
    // text slot.
    std::string s31(31, 'x'), s32(32, 'x');
    struct row {
        const char *name;
        int type; // -1: no type attribute
        std::vector<u8> data;
        bool has_data;
        int cmode; // -1: no mode attribute
        int err;
    } rows[] = {
        {"label", NLA_TYPE_STRING, std::vector<u8>(s31.c_str(), s31.c_str() + 32), true, 0, 0},
        {"label", NLA_TYPE_STRING, std::vector<u8>(s32.c_str(), s32.c_str() + 33), true, 0, -EINVAL},
        {"label", NLA_TYPE_STRING, {'a', 'b', 'c', 'd'}, true, 0, -EINVAL}, // no NUL
        {"label", NLA_TYPE_STRING, {}, false, 0, -EINVAL},
        {"label", NLA_TYPE_U32, {1, 0, 0, 0}, true, 0, -EINVAL},            // not its type
        {"max_macs", 4, {1, 0, 0, 0, 0, 0, 0, 0}, true, 0, -EINVAL},         // u64
        {"max_macs", NLA_TYPE_U32, {1, 0}, true, 0, -EINVAL},                // short
        {"max_macs", NLA_TYPE_U32, {1, 0, 0, 0}, true, 7, -EOPNOTSUPP},
        {"max_macs", NLA_TYPE_U32, {1, 0, 0, 0}, true, 2, -EOPNOTSUPP},      // not supported
        {"max_macs", NLA_TYPE_U32, {1, 0, 0, 0}, true, -1, -EINVAL},
        {"max_macs", -1, {1, 0, 0, 0}, true, 0, -EINVAL},
        {"nope", NLA_TYPE_U32, {1, 0, 0, 0}, true, 0, -EINVAL},
        // Driver-init first: until it has a value the parameter has no message.
        {"max_macs", NLA_TYPE_U32, u32_bytes(6), true, 1, 0},
        {"max_macs", NLA_TYPE_U32, u32_bytes(5), true, 0, 0},
    };
    for (const row &r : rows) {
        attr_buf b;
        b.str(DEVLINK_ATTR_PARAM_NAME, r.name);
        // A negative number in the row leaves the attribute out, to test its absence.
        if (r.type >= 0)
            b.u8v(DEVLINK_ATTR_PARAM_TYPE, (u8)r.type);
        if (r.has_data)
            b.put(DEVLINK_ATTR_PARAM_VALUE_DATA, r.data.data(), r.data.size());
        if (r.cmode >= 0)
            b.u8v(DEVLINK_ATTR_PARAM_VALUE_CMODE, (u8)r.cmode);
        drv.param_sets = 0;
        EXPECT_EQ(request(DEVLINK_CMD_PARAM_SET, b), r.err) << r.name << " " << r.type << " " << r.cmode;
        auto a = sent(1);
        // A refused request announces nothing and an accepted one exactly one change.
        ASSERT_EQ(a.size(), r.err ? 0u : 1u) << r.name << " " << r.type << " " << r.cmode;
        if (!r.err) {
            EXPECT_EQ(a[0].cmd, DEVLINK_CMD_PARAM_NEW);
        }
        // The driver's setter runs for an accepted runtime value; a driver-init value, mode 1, is
        // stored without calling it.
        EXPECT_EQ(drv.param_sets, !r.err && r.cmode == 0 ? 1 : 0);
    }
    // The text of the first row is still there, so none of the refused rows reached the driver's
    // slot.
    EXPECT_EQ(std::string(drv.label), s31);
    EXPECT_EQ(drv.max_macs, 5u);
    devlink_param_val out{};
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &out), 0);
    // The runtime 5 went to the driver and the stored 6 stayed, so the two modes do not overwrite
    // each other.
    EXPECT_EQ(out.vu32, 6u);
}

TEST_F(Devlink, port_parameters_bool_values_and_deletion_index)
{
    attr_buf b;
    b.u32v(DEVLINK_ATTR_PORT_INDEX, 1);
    b.str(DEVLINK_ATTR_PARAM_NAME, "fast");
    b.u8v(DEVLINK_ATTR_PARAM_TYPE, NLA_TYPE_FLAG);
    b.u8v(DEVLINK_ATTR_PARAM_VALUE_CMODE, DEVLINK_PARAM_CMODE_DRIVERINIT);
    attr_buf on = b;
    // For a bool the data attribute is a flag: present and empty means true. The variant with a
    // one-byte payload is refused, even though that byte is 1.
    on.put(DEVLINK_ATTR_PARAM_VALUE_DATA, nullptr, 0);
    attr_buf bad = b;
    const u8 one = 1;
    bad.put(DEVLINK_ATTR_PARAM_VALUE_DATA, &one, 1);
    EXPECT_EQ(request(DEVLINK_CMD_PORT_PARAM_SET, bad), -EINVAL);
    ASSERT_EQ(request(DEVLINK_CMD_PORT_PARAM_SET, on), 0);
    auto a = sent(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_PORT_PARAM_NEW);
    EXPECT_EQ(nla_get_u32(a[0].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
    param_view v = view_of(a[0]);
    ASSERT_EQ(v.values.size(), 1u);
    EXPECT_NE(v.values[0].second, nullptr); // true: the flag is present
    EXPECT_EQ(devlink_port_param_driverinit_value_set(&ports[1].dl, 77, devlink_param_val{}), -EINVAL);

    // Absent data stores false, reported without a data attribute.
    ASSERT_EQ(request(DEVLINK_CMD_PORT_PARAM_SET, b), 0);
    attr_buf get;
    get.u32v(DEVLINK_ATTR_PORT_INDEX, 1);
    get.str(DEVLINK_ATTR_PARAM_NAME, "fast");
    ASSERT_EQ(request(DEVLINK_CMD_PORT_PARAM_GET, get), 0);
    auto again = sent(0);
    v = view_of(again[0]);
    ASSERT_EQ(v.values.size(), 1u);
    EXPECT_EQ(v.values[0].first, DEVLINK_PARAM_CMODE_DRIVERINIT);
    EXPECT_EQ(v.values[0].second, nullptr);
    devlink_param_val out{};
    // Preset to true, so that the false read below must have been written by the call.
    out.vbool = true;
    EXPECT_EQ(devlink_port_param_driverinit_value_get(&ports[1].dl, FAST_ID, &out), 0);
    EXPECT_FALSE(out.vbool);
    EXPECT_EQ(dump(devlink_port_param_get_dumpit, 3840), std::vector<int>{1});
    // The parameter is on port 1, not port 0.
    attr_buf get0;
    get0.u32v(DEVLINK_ATTR_PORT_INDEX, 0);
    get0.str(DEVLINK_ATTR_PARAM_NAME, "fast");
    EXPECT_EQ(request(DEVLINK_CMD_PORT_PARAM_GET, get0), -EINVAL);

    seam_netlink_clear();
    // The removal must name port 1, so the deletion message has to carry the port's index.
    devlink_port_params_unregister(&ports[1].dl, dl_port_params, 1);
    a = sent(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_PORT_PARAM_DEL);
    EXPECT_EQ(nla_get_u32(a[0].attr(DEVLINK_ATTR_PORT_INDEX)), 1u);
    // Registered again because TearDown unregisters these parameters.
    ASSERT_EQ(devlink_port_params_register(&ports[1].dl, dl_port_params, 1), 0);
}

TEST(DevlinkParamText, fill_cuts_at_31_characters)
{
    net_host_start();
    seam_log_clear();
    devlink_param_val v{};
    devlink_param_value_str_fill(&v, "short");
    EXPECT_STREQ(v.vstr, "short");
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
    // 40 characters are cut to 31, which leaves the last of the 32 bytes for the terminator. The
    // cut is reported by a warning, while the short text passes silently.
    devlink_param_value_str_fill(&v, std::string(40, 'y').c_str());
    EXPECT_EQ(std::string(v.vstr), std::string(31, 'y'));
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    seam_log_clear();
}

TEST(DevlinkFamily, policy_and_operation_table)
{
    const nla_policy *p = devlink_attr_policy;
    // Attributes from this number on are checked strictly, which is why a function nest without
    // its flag was refused earlier.
    EXPECT_EQ(p[0].strict_start_type, 142);
    EXPECT_EQ(p[DEVLINK_ATTR_BUS_NAME].type, NLA_TYPE_NUL_STRING);
    EXPECT_EQ(p[DEVLINK_ATTR_PORT_TYPE].type, NLA_TYPE_U16);
    EXPECT_EQ(p[DEVLINK_ATTR_PORT_TYPE].min, 1);
    EXPECT_EQ(p[DEVLINK_ATTR_PORT_TYPE].max, 3);
    EXPECT_EQ(p[DEVLINK_ATTR_PORT_FUNCTION].type, NLA_TYPE_NESTED);
    EXPECT_EQ(p[152].type, NLA_TYPE_BITFIELD32);
    EXPECT_EQ(p[152].bitfield32_valid, 0x3u);
    EXPECT_EQ(p[DEVLINK_ATTR_RELOAD_ACTION].max, 2);
    EXPECT_EQ(p[144].type, NLA_TYPE_U64);
    EXPECT_EQ(p[DEVLINK_ATTR_PARAM_VALUE_DATA].type, NLA_TYPE_UNSPEC);
    EXPECT_STREQ(devlink_family.name, "devlink");
    EXPECT_EQ(devlink_family.maxattr, 163u);
    EXPECT_EQ(devlink_family.n_mcgrps, 1);
    EXPECT_STREQ(devlink_family.mcgrps[0].name, "config");
    EXPECT_FALSE(devlink_family.parallel_ops);
    // The operation table in order: command, do, dump, administrator,
    // internal flags, validation.
    constexpr u8 L = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
    constexpr u8 LD = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP_STRICT;
    constexpr u8 P = DEVLINK_NL_FLAG_NEED_PORT, N = DEVLINK_NL_FLAG_NO_LOCK;
    // Commands with this pair may name a port but need not, and take no lock in the pre-do step.
    constexpr u8 H = DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT | DEVLINK_NL_FLAG_NO_LOCK;
    struct row {
        u8 cmd;
        bool doit, dumpit, admin;
        u8 internal, validate;
    } rows[] = {
        {1, true, true, false, 0, L},    {5, true, true, false, P, L},    {6, true, false, true, P, L},
        {9, true, false, true, N, L},    {10, true, false, true, N, L},   {11, true, true, false, 0, L},
        {15, true, true, false, 0, L},   {16, true, false, true, 0, L},   {19, true, true, false, P, L},
        {20, true, false, true, P, L},   {23, true, true, false, P, L},   {24, true, false, true, P, L},
        {27, true, false, true, 0, L},   {28, true, false, true, 0, L},   {29, true, false, true, N, L},
        {30, true, false, true, N, L},   {31, true, false, false, 0, L},  {32, true, false, false, 0, L},
        {33, true, false, false, 0, L},  {34, true, false, true, 0, L},   {35, true, false, true, 0, L},
        {36, true, false, false, 0, L},
        {37, true, false, true, N, L},   {38, true, true, false, 0, L},   {39, true, false, true, 0, L},
        {47, true, true, false, P, L},   {48, true, false, true, P, L},   {42, true, true, true, 0, L},
        {44, true, false, true, 0, L},   {45, true, false, true, 0, L},   {46, false, true, true, 0, LD},
        {51, true, true, false, 0, L},   {52, true, true, false, H, L},   {53, true, false, true, H, L},
        {54, true, false, true, H, L},   {55, true, false, true, H, L},   {56, false, true, true, 0, LD},
        {57, true, false, true, H, L},   {73, true, false, true, H, L},   {58, true, false, true, 0, L},
        {61, true, true, false, 0, 0},   {62, true, false, true, 0, 0},   {65, true, true, false, 0, 0},
        {66, true, false, true, 0, 0},   {69, true, true, false, 0, 0},   {70, true, false, true, 0, 0},
    };
    // Asserted before the loop, which indexes rows by the position of the operation; a different
    // count would run past the array.
    ASSERT_EQ(devlink_family.n_small_ops, sizeof(rows) / sizeof(rows[0]));
    for (unsigned int i = 0; i < devlink_family.n_small_ops; i++) {
        const genl_compact_op_record &o = devlink_family.small_ops[i];
        const row &r = rows[i];
        EXPECT_EQ(o.cmd, r.cmd) << i;
        EXPECT_EQ(o.doit != nullptr, r.doit) << (int)o.cmd;
        EXPECT_EQ(o.dumpit != nullptr, r.dumpit) << (int)o.cmd;
        // An exact comparison, so an entry with additional flags would also count as a mismatch.
        EXPECT_EQ(o.flags == GENL_ADMIN_PERM, r.admin) << (int)o.cmd;
        EXPECT_EQ(o.internal_flags, r.internal) << (int)o.cmd;
        EXPECT_EQ(o.validate, r.validate) << (int)o.cmd;
    }
}

// ---------------------------------------------------------------------------
// Reload, information, flash update

void put_bitfield(attr_buf &b, int type, u32 value, u32 selector)
{
    const nla_bitfield32 bf = {value, selector};
    b.put(type, &bf, sizeof(bf));
}

TEST_F(Devlink, reload_checks_in_order)
{
    // Both actions and the no-reset limit.
    devlink_driver_ops ops = dl_ops;
    ops.reload_actions = 0x6;
    ops.reload_limits = 0x2;
    dl->ops = &ops;
    struct row {
        int action;              // -1: absent
        u32 limits, selector;    // selector 0: absent
        bool fd, nsid;
        int err;
        const char *msg;
    } rows[] = {
        {-1, 0x3, 0x3, false, false, -EOPNOTSUPP, "devlink: Multiselection of limit is not supported"},
        {-1, 0x1, 0x1, false, false, -EOPNOTSUPP, "devlink: Requested limit is not supported by the driver"},
        {-1, 0x0, 0x1, false, false, -EINVAL, "devlink: Invalid limit selected"},
        {1, 0x2, 0x2, false, false, -EINVAL, "devlink: Requested limit is invalid for this action"},
        {-1, 0, 0, true, true, -EINVAL, "devlink: multiple netns identifying attributes specified"},
        {-1, 0, 0, false, true, -EINVAL, "devlink: Unknown network namespace"},
        {-1, 0, 0, false, false, -EOPNOTSUPP, nullptr}, // reload not enabled yet
    };
    for (const row &r : rows) {
        attr_buf b;
        if (r.action >= 0)
            b.u8v(DEVLINK_ATTR_RELOAD_ACTION, (u8)r.action);
        if (r.selector)
            put_bitfield(b, DEVLINK_ATTR_RELOAD_LIMITS, r.limits, r.selector);
        if (r.fd)
            b.u32v(DEVLINK_ATTR_NETNS_FD, 3);
        if (r.nsid)
            b.u32v(DEVLINK_ATTR_NETNS_ID, 1234);
        netlink_ack_info ack{};
        EXPECT_EQ(request(DEVLINK_CMD_RELOAD, b, &ack), r.err) << (r.msg ? r.msg : "disabled");
        if (r.msg) {
            EXPECT_STREQ(ack.msg, r.msg);
        }
    }
    // None of the refused requests reached the driver.
    EXPECT_EQ(drv.reload_downs, 0);
    dl->ops = &dl_ops;
    // The driver supports action 1 only.
    attr_buf two;
    two.u8v(DEVLINK_ATTR_RELOAD_ACTION, 2);
    netlink_ack_info ack{};
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD, two, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "devlink: Requested reload action is not supported by the driver");
    attr_buf three;
    // Action 2 is known but not offered by this driver; 3 is already outside the policy's range,
    // hence the different error.
    three.u8v(DEVLINK_ATTR_RELOAD_ACTION, 3);
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD, three), -ERANGE);

    // Without reload operations.
    devlink_driver_ops none = dl_ops;
    none.reload_down = nullptr;
    none.reload_up = nullptr;
    none.reload_actions = 0;
    dl->ops = &none;
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD), -EOPNOTSUPP);
    dl->ops = &dl_ops;
}

TEST_F(Devlink, reload_replies_only_when_asked_and_counts)
{
    // Without this call the request would end in -EOPNOTSUPP, as the last row of the previous test
    // shows.
    devlink_reload_enable(dl);
    ASSERT_EQ(request(DEVLINK_CMD_RELOAD), 0);
    // The request named no action and no limit, so success is reported by the return code alone.
    EXPECT_EQ(sent(0).size(), 0u); // no reply message
    EXPECT_EQ(drv.reload_downs, 1);
    EXPECT_FALSE(drv.netns_change);
    // Slot 1 is limit 0, action 1, the one action of this driver.
    EXPECT_EQ(dl->stats_local[1], 1u);
    // The statistics change is announced.
    auto a = sent(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_NEW);

    attr_buf one;
    one.u8v(DEVLINK_ATTR_RELOAD_ACTION, 1);
    ASSERT_EQ(request(DEVLINK_CMD_RELOAD, one), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_RELOAD);
    const netlink_attribute *done = r[0].attr(DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED);
    ASSERT_NE(done, nullptr);
    nla_bitfield32 bf;
    memcpy(&bf, nla_data(done), sizeof(bf));
    // Value and selector are both the mask that drv_reload_up reported, 1 << 1.
    EXPECT_EQ(bf.value, 0x2u);
    EXPECT_EQ(bf.selector, 0x2u);
    EXPECT_EQ(dl->stats_local[1], 2u);

    // A failed restart marks the instance and announces the change.
    drv.reload_up_result = -EIO;
    EXPECT_EQ(request(DEVLINK_CMD_RELOAD), -EIO);
    EXPECT_TRUE(devlink_is_reload_failed(dl));
    // The failed attempt is not counted, so the statistics still stand at the two successful
    // reloads.
    EXPECT_EQ(dl->stats_local[1], 2u);
    drv.reload_up_result = 0;
    ASSERT_EQ(request(DEVLINK_CMD_RELOAD), 0);
    // The next successful reload clears the mark.
    EXPECT_FALSE(devlink_is_reload_failed(dl));

    // Remote reloads: bad descriptions warn and count nothing.
    seam_log_clear();
    // The arguments are a limit and a mask of actions. Mask 0x1 names action 0, which does not
    // exist, and limit 2 is out of range.
    devlink_remote_reload_actions_performed(dl, 0, 0x1);
    devlink_remote_reload_actions_performed(dl, 2, 0x2);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    for (u32 v : dl->stats_remote)
        EXPECT_EQ(v, 0u);
    seam_log_clear();
    devlink_remote_reload_actions_performed(dl, 1, 0x4);
    // Limit 1 with mask 0x4, action 2, counts in slot 1 * 3 + 2 = 5.
    EXPECT_EQ(dl->stats_remote[1 * 3 + 2], 1u);
    // Undoes the enabling above before TearDown unregisters the instance.
    devlink_reload_disable(dl);
}

TEST_F(Devlink, reload_into_the_current_namespace_is_not_a_move)
{
    devlink_reload_enable(dl);
    // Published parameters would be withdrawn and announced again by a real move between
    // namespaces, so they make such a move visible.
    devlink_params_publish(dl);
    // The teardown hook of a namespace holding no instance changes nothing.
    net_namespace other{};
    devlink_namespace_hooks.pre_exit(&other);
    EXPECT_EQ(drv.reload_downs, 0);
    // The hook of this instance's namespace reloads it into the initial one.
    seam_netlink_clear();
    devlink_namespace_hooks.pre_exit(&init_net);
    EXPECT_EQ(drv.reload_downs, 1);
    // The driver is still told of a namespace change, although source and target are the same
    // here. No deletion may be announced, since the instance stays where it is.
    EXPECT_TRUE(drv.netns_change);
    for (const sent_msg &m : sent(1))
        EXPECT_NE(m.cmd, DEVLINK_CMD_DEL);
    EXPECT_EQ(devlink_net(dl), &init_net);
    devlink_reload_disable(dl);
}

TEST_F(Devlink, information_and_the_legacy_version_text)
{
    ASSERT_EQ(request(DEVLINK_CMD_INFO_GET), 0);
    auto r = sent(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_INFO_GET);
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_INFO_DRIVER_NAME)), "dltest");
    EXPECT_STREQ((const char *)nla_data(r[0].attr(DEVLINK_ATTR_INFO_SERIAL_NUMBER)), "SN1");
    auto running = attrs_of(r[0].attrs(), r[0].attrs_len(), DEVLINK_ATTR_INFO_VERSION_RUNNING);
    // The fixed and the stored version use other attribute types, so the two running ones are
    // left, in the order in which the driver put them.
    ASSERT_EQ(running.size(), 2u);
    EXPECT_FALSE(running[0]->type & NLA_F_NESTED);
    EXPECT_STREQ((const char *)nla_data(attr_of(running[1], DEVLINK_ATTR_INFO_VERSION_NAME)), "fw.psid");
    EXPECT_STREQ((const char *)nla_data(attr_of(running[1], DEVLINK_ATTR_INFO_VERSION_VALUE)), "2.0");
    EXPECT_EQ(dump(devlink_info_get_dumpit, 3840), std::vector<int>{1});
    drv.info_result = -EIO;
    EXPECT_EQ(request(DEVLINK_CMD_INFO_GET), -EIO);
    drv.info_result = -EOPNOTSUPP;
    // An instance that offers no information is skipped, so the dump ends normally with no
    // messages.
    EXPECT_EQ(dump(devlink_info_get_dumpit, 3840), std::vector<int>{0});
    drv.info_result = 0;

    net_device *nd = alloc_netdev_mqs(0, "dlp1", NET_NAME_USER, dl_netdev_setup, 1, 1);
    ASSERT_NE(nd, nullptr);
    // Makes the device answer with port 0, through which the legacy calls find the instance.
    port_of_netdev = &ports[0].dl;
    char text[32] = {};
    rtnl_lock();
    devlink_legacy_version_text(nd, text, sizeof(text));
    // The call is entered with the lock held and must return with it held, as its caller goes on
    // relying on it.
    EXPECT_TRUE(rtnl_is_locked());
    // Each running version is followed by a space, so the text ends in one too.
    EXPECT_STREQ(text, "1.0 2.0 ");
    // Six bytes have room for five characters and the terminator, which cuts the text in the
    // middle of the second version.
    char small[6] = {};
    devlink_legacy_version_text(nd, small, sizeof(small));
    EXPECT_STREQ(small, "1.0 2"); // bounded, terminated
    EXPECT_EQ(devlink_legacy_flash_update(nd, "fw.bin"), 0);
    EXPECT_EQ(drv.flash_file, "fw.bin");
    port_of_netdev = nullptr;
    // A device without a port has no instance to update.
    EXPECT_EQ(devlink_legacy_flash_update(nd, "fw.bin"), -EOPNOTSUPP);
    rtnl_unlock();
    free_netdev(nd);
}

TEST_F(Devlink, flash_update_parameters_need_driver_support)
{
    // The file name is the one attribute that an update cannot do without.
    EXPECT_EQ(request(DEVLINK_CMD_FLASH_UPDATE), -EINVAL);
    attr_buf b;
    b.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "image.bin");
    b.str(DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, "boot");
    ASSERT_EQ(request(DEVLINK_CMD_FLASH_UPDATE, b), 0);
    EXPECT_EQ(drv.flash_file, "image.bin");
    EXPECT_EQ(drv.flash_component, "boot");
    attr_buf o;
    o.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "image.bin");
    // Both bits are selected and the lower one is set, so a driver that supports the mask is to
    // see 0x1.
    put_bitfield(o, DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK, 0x1, 0x3);
    netlink_ack_info ack{};
    EXPECT_EQ(request(DEVLINK_CMD_FLASH_UPDATE, o, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "overwrite settings are not supported by this device");
    // The refused attribute is pointed out to the requester; the pointer leads into last_request,
    // which still holds this request.
    ASSERT_NE(ack.bad_attr, nullptr);
    EXPECT_EQ(nla_type(ack.bad_attr), DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK);
    // Still the one call of the accepted request, so the check comes before the driver.
    EXPECT_EQ(drv.flashes, 1);

    devlink_driver_ops ops = dl_ops;
    // Replaces the component support instead of adding to it, so the two requests swap roles: the
    // mask passes and the component is refused.
    ops.supported_flash_update_params = DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK;
    dl->ops = &ops;
    ASSERT_EQ(request(DEVLINK_CMD_FLASH_UPDATE, o), 0);
    EXPECT_EQ(drv.flash_mask, 0x1u);
    ack = {};
    EXPECT_EQ(request(DEVLINK_CMD_FLASH_UPDATE, b, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "component update is not supported by this device");
    dl->ops = &dl_ops;

    // Progress announcements.
    seam_netlink_clear();
    devlink_flash_update_begin_notify(dl);
    devlink_flash_update_status_notify(dl, "Erasing", "boot", 3, 10);
    devlink_flash_update_timeout_notify(dl, "Waiting", nullptr, 30);
    devlink_flash_update_end_notify(dl);
    auto a = sent(1);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].cmd, DEVLINK_CMD_FLASH_UPDATE);
    // The opening message carries no progress figures.
    EXPECT_EQ(a[0].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE), nullptr);
    EXPECT_EQ(a[1].cmd, DEVLINK_CMD_FLASH_UPDATE_STATUS);
    EXPECT_STREQ((const char *)nla_data(a[1].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG)), "Erasing");
    EXPECT_EQ(nla_get_u64(a[1].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE)), 3u);
    EXPECT_EQ(nla_get_u64(a[1].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL)), 10u);
    // A status without a timeout sends 0 rather than leaving the attribute out, while a null
    // component, as in the next message, is left out.
    EXPECT_EQ(nla_get_u64(a[1].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT)), 0u);
    EXPECT_EQ(a[2].attr(DEVLINK_ATTR_FLASH_UPDATE_COMPONENT), nullptr);
    EXPECT_EQ(nla_get_u64(a[2].attr(DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT)), 30u);
    EXPECT_EQ(a[3].cmd, DEVLINK_CMD_FLASH_UPDATE_END);
}

} // namespace
