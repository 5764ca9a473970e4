// The switch configuration framework over the real generic netlink
// dispatch: registration names and ids, the device-tree port map, listings,
// get and set of every value type, the resumable dump, the privileged reads
// and the errors of damaged requests, against a small fake switch driver.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "of/of_test_util.h"
#include "net/net_start.h"
#include "seam/seam_netlink.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_sched.h"
#include "switch/swconfig_client.h"
#include <morvu/switch.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>
#include <net/genetlink.h>
#include <net/netlink_sock.h>

namespace {

using namespace swclient;

// A switch driver that keeps its configuration in memory and counts every
// index it is handed past the switch's port or VLAN count.
struct fake_switch {
    swcfg_switch sw; // first: the framework's pointer is the driver record
    int enable_vlan;
    // Holds 31 characters and the terminator; set_label refuses longer texts.
    char label[32];
    int pvid[8];
    // A row has room for eight entries, one more than the seven ports that make gives a switch by
    // default.
    swcfg_port_entry vlan_ports[16][8];
    u32 vlan_len[16];
    int vid[16];
    // Counters show whether a callback ran, which a returned error alone cannot tell.
    int applies, resets, noval_gets, pvid_sets;
    // Has to stay zero: TearDown expects that of each switch still registered when a test ends.
    int bad_index;
    // Values and addresses are kept for the first 16 writes, while phy_writes goes on counting
    // past them.
    u16 phy_value[16];
    int phy_addr[16];
    int phy_writes;
    // The state link_get reports; tests fill it in directly.
    swcfg_link_state link_up;
};

// Valid only while sw is the first member of fake_switch, since the two pointers are then the same
// address.
fake_switch *fake_of(swcfg_switch *dev) { return reinterpret_cast<fake_switch *>(dev); }
void check_port(swcfg_switch *dev, u32 port)
{
    // An index out of range is counted and the callback carries on, so the failure shows up in
    // TearDown. Callers that hold a signed port cast it, which turns -1 into 0xffffffff and so
    // counts negative values too.
    if (port >= dev->ports)
        fake_of(dev)->bad_index++;
}
void check_vlan(swcfg_switch *dev, u32 vlan)
{
    if (vlan >= dev->vlans)
        fake_of(dev)->bad_index++;
}

int set_enable_vlan(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    fake_of(dev)->enable_vlan = val->value.i;
    return 0;
}
int get_enable_vlan(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = fake_of(dev)->enable_vlan;
    return 0;
}
int set_label(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    // Checked before the copy, because a 32-character text would need 33 bytes of the 32-byte
    // label.
    if (strlen(val->value.s) >= sizeof fake_of(dev)->label)
        return -E2BIG;
    strcpy(fake_of(dev)->label, val->value.s);
    return 0;
}
int get_label(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    // Hands out the driver's own buffer without a copy, so the text must stay unchanged until the
    // reply has been built.
    val->value.s = fake_of(dev)->label;
    return 0;
}
int get_arl(swcfg_switch *, const swcfg_attribute *, swcfg_value *val)
{
    val->value.s = "00:11:22:33:44:55 port 1";
    return 0;
}
int do_flush(swcfg_switch *, const swcfg_attribute *, swcfg_value *) { return 0; }
// Counts the call and leaves val untouched, which lets a test show that the getter ran although
// the request failed.
int get_noval(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *)
{
    fake_of(dev)->noval_gets++;
    return 0;
}
int get_mib(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    check_port(dev, val->port_vlan);
    val->value.s = "TxByte 1536";
    return 0;
}
int get_speed_cap(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    check_port(dev, val->port_vlan);
    val->value.i = 1000;
    return 0;
}
int set_vid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    check_vlan(dev, val->port_vlan);
    // The remainder keeps the access inside the 16-entry array even after check_vlan has counted a
    // bad index.
    fake_of(dev)->vid[val->port_vlan % 16] = val->value.i;
    return 0;
}
int get_vid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    check_vlan(dev, val->port_vlan);
    val->value.i = fake_of(dev)->vid[val->port_vlan % 16];
    return 0;
}
// A text of the VLAN index's length in hundreds.
int get_big_text(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    // Static because val carries only a pointer to it after the return. Index 15 yields 1500
    // characters and index 39 yields 3900; from index 41 the length would be cut to 4095 to leave
    // room for the terminator.
    static char text[4096];
    check_vlan(dev, val->port_vlan);
    const size_t n = val->port_vlan * 100 < sizeof text ? val->port_vlan * 100 : sizeof text - 1;
    memset(text, 't', n);
    text[n] = 0;
    val->value.s = text;
    return 0;
}
// Writes the speed alone, into a link state that the caller must already have attached to val. The
// value 10 tells this getter apart from link_get, which copies link_up.
int get_own_link(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    check_port(dev, val->port_vlan);
    val->value.link->speed = 10;
    return 0;
}

int vlan_ports_get(swcfg_switch *dev, swcfg_value *val)
{
    check_vlan(dev, val->port_vlan);
    fake_switch *f = fake_of(dev);
    const u32 v = val->port_vlan % 16;
    val->len = f->vlan_len[v];
    // The entries go into the array the caller attached to val. An empty list copies nothing, so
    // the array pointer is not used then.
    if (val->len)
        memcpy(val->value.ports, f->vlan_ports[v], sizeof(swcfg_port_entry) * val->len);
    return 0;
}
int vlan_ports_set(swcfg_switch *dev, swcfg_value *val)
{
    check_vlan(dev, val->port_vlan);
    fake_switch *f = fake_of(dev);
    const u32 v = val->port_vlan % 16;
    // Guards the eight-entry row before the copy below. Reaching this branch also fails the test
    // through bad_index, since a list longer than the port count should have been refused before
    // the driver.
    if (val->len > 8) {
        f->bad_index++;
        return -EINVAL;
    }
    for (u32 i = 0; i < val->len; i++)
        check_port(dev, val->value.ports[i].id);
    // The new list replaces the old one, and a length of zero empties the VLAN.
    f->vlan_len[v] = val->len;
    if (val->len)
        memcpy(f->vlan_ports[v], val->value.ports, sizeof(swcfg_port_entry) * val->len);
    return 0;
}
int pvid_get(swcfg_switch *dev, int port, int *out)
{
    check_port(dev, (u32)port);
    *out = fake_of(dev)->pvid[port % 8];
    return 0;
}
int pvid_set(swcfg_switch *dev, int port, int vlan)
{
    check_port(dev, (u32)port);
    fake_of(dev)->pvid[port % 8] = vlan;
    // Counted so that a test can tell how far a list of ports was walked before it was refused.
    fake_of(dev)->pvid_sets++;
    return 0;
}
int apply(swcfg_switch *dev)
{
    fake_of(dev)->applies++;
    return 0;
}
int reset(swcfg_switch *dev)
{
    // The fixed -EIO lets a test see that the driver's error comes back to the sender of the
    // request.
    fake_of(dev)->resets++;
    return -EIO;
}
int link_get(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    // The port arrives as a signed number here, so it is cast for the unsigned range check.
    check_port(dev, (u32)port);
    // The framework hands a zeroed state.
    if (link->link || link->speed || link->eee)
        fake_of(dev)->bad_index++;
    *link = fake_of(dev)->link_up;
    return 0;
}
// Passes the request back to the framework's generic helper, which calls this driver again through
// phy_write16. The register values recorded there are what the link test checks.
int link_set(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    check_port(dev, (u32)port);
    return switch_generic_set_link(dev, port, link);
}
int phy_write(swcfg_switch *dev, int addr, u8 reg, u16 value)
{
    fake_switch *f = fake_of(dev);
    // Link settings are expected to touch register 0, the PHY control register; a write elsewhere
    // counts as a fault.
    if (reg != 0)
        f->bad_index++;
    // The bound protects the two 16-entry arrays; phy_writes still counts the writes that are not
    // stored.
    if (f->phy_writes < 16) {
        f->phy_addr[f->phy_writes] = addr;
        f->phy_value[f->phy_writes] = value;
    }
    f->phy_writes++;
    return 0;
}

// An attribute's position is its id in requests, so the order matters: enable_vlan is 0, label 1,
// arl_table 2, secret 3, flush 4 and noval_get 5. The leading 1 disables secret, which keeps its
// number but is hidden. Moving an entry changes the ids that the tests use as plain numbers.
constexpr swcfg_attribute global_attrs[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", set_enable_vlan, get_enable_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_STRING, "label", nullptr, set_label, get_label, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, get_arl, 0, 0, 0},
    {1, SWITCH_TYPE_INT, "secret", "Hidden", set_enable_vlan, get_enable_vlan, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush", "Flush", do_flush, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "noval_get", "An action with a getter", nullptr, get_noval, 0, 0, 0},
};
// Ids 0 and 1. The mib entry is one of the two reads that need privileges; speed_cap is the open
// one beside it.
constexpr swcfg_attribute port_attrs[] = {
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, get_mib, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "speed_cap", nullptr, nullptr, get_speed_cap, 0, 0, 0},
};
// Ids 0 and 1. big_text exists to make replies of a chosen size.
constexpr swcfg_attribute vlan_attrs[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", set_vid, get_vid, 0, 0, 4094},
    {0, SWITCH_TYPE_STRING, "big_text", nullptr, nullptr, get_big_text, 0, 0, 0},
};
// Shares its name with the framework's default port attribute, which is what hides the default.
constexpr swcfg_attribute own_link_attrs[] = {
    {0, SWITCH_TYPE_LINK, "link", "Driver's own link", nullptr, get_own_link, 0, 0, 0},
};

// The counts 6, 2 and 2 must match the lengths of the tables above.
constexpr switch_device_ops full_ops = {
    .attr_global = {6, global_attrs},
    .attr_port = {2, port_attrs},
    .attr_vlan = {2, vlan_attrs},
    .get_vlan_ports = vlan_ports_get,
    .set_vlan_ports = vlan_ports_set,
    .get_port_pvid = pvid_get,
    .set_port_pvid = pvid_set,
    .apply_config = apply,
    .reset_switch = reset,
    .get_port_link = link_get,
    .set_port_link = link_set,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = phy_write,
};
// The driver owns "link": the framework's 4097 stays hidden.
constexpr switch_device_ops own_link_ops = {
    .attr_global = {0, nullptr},
    .attr_port = {1, own_link_attrs},
    .attr_vlan = {0, nullptr},
    .get_vlan_ports = nullptr,
    .set_vlan_ports = nullptr,
    .get_port_pvid = pvid_get,
    .set_port_pvid = nullptr,
    .apply_config = nullptr,
    .reset_switch = nullptr,
    .get_port_link = link_get,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};
// No lists and no operations, so whatever such a switch offers comes from the framework itself.
constexpr switch_device_ops empty_ops = {};

// What came back for one request. An acknowledgement carries zero or a negative error, so the
// initial 1 makes a missing one fail a check for success. A dump closes with an end message, which
// is kept in msgs, and the dump tests look there instead of at err.
struct reply {
    int err = 1; // the acknowledgement's error; 1 when none came
    std::vector<message> msgs;
    // Kept apart from msgs because the log records only the beginning of a long buffer.
    std::vector<u32> lens; // each buffer sent, whole length
};

// Plays a user-space socket on port 100 that talks to fake switches. The switches in live belong
// to the fixture, and TearDown unregisters and deletes them even when an assertion has ended the
// test early.
struct Swconfig : ::testing::Test {
    static inline netlink_socket_record user{};
    std::vector<fake_switch *> live;

    static void SetUpTestSuite()
    {
        net_host_start();
        // Another suite in the same program may already have started generic netlink, so it is
        // started here only when its socket is missing.
        if (!genl_sock_of(&init_net)) {
            ASSERT_EQ(genetlink_init(), 0);
        }
        // The framework is started once per process, and the flag holds even if the suite is set
        // up again.
        static bool started;
        if (!started) {
            started = true;
            ASSERT_EQ(swcfg_startup(), 0);
        }
    }
    void SetUp() override
    {
        seam_netlink_clear();
        // Wiping the socket drops dump state left by an earlier test, and with it the fields
        // below, which therefore have to be set again each time. The dump mutex is initialised
        // after the wipe, and cb_mutex then points at it.
        user = {};
        refcount_set(&user.sk.sk_refcnt, 1);
        user.sk.sk_net = &init_net;
        // Room for a megabyte of replies, so that a dump of several buffers is not held up by a
        // full receive queue.
        user.sk.sk_rcvbuf = 1 << 20;
        mutex_init(&user.cb_def_mutex);
        user.cb_mutex = &user.cb_def_mutex;
        // The same number is used for the port added below and as the sender in request_skb;
        // replies are addressed by it.
        user.key.portid = 100;
        seam_netlink_add_port(&user.sk, 100);
        seam_capable = true;
        seam_rtnl_sender_capable = true;
    }
    void TearDown() override
    {
        // Each switch is unregistered before it is deleted, because the framework's record is part
        // of the fake_switch itself.
        for (fake_switch *f : live) {
            EXPECT_EQ(f->bad_index, 0) << f->sw.devname;
            unregister_switch(&f->sw);
            delete f;
        }
        // The capability switches are globals, so they go back to granted for whatever test runs
        // next.
        seam_capable = true;
        seam_rtnl_sender_capable = true;
        seam_netlink_clear();
    }

    // Builds a switch without registering it, so a test can change its name or alias first, or
    // expect the registration to fail. The caller owns the result until it is put in live.
    fake_switch *make(const switch_device_ops *ops, u32 ports = 7, u32 vlans = 16, of_node *node = nullptr)
    {
        auto *f = new fake_switch{};
        f->sw.ops = ops;
        f->sw.name = "Fake FS-7";
        f->sw.alias = "mdio-fake";
        f->sw.ports = ports;
        f->sw.vlans = vlans;
        f->sw.cpu_port = 0;
        f->sw.node = node;
        return f;
    }
    fake_switch *add(const switch_device_ops *ops, u32 ports = 7, u32 vlans = 16, of_node *node = nullptr)
    {
        fake_switch *f = make(ops, ports, vlans, node);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(register_switch(&f->sw, nullptr), 0);
        live.push_back(f);
        return f;
    }
    // Takes a switch away in the middle of a test. It also leaves live, or TearDown would
    // unregister and delete it a second time.
    void remove(fake_switch *f)
    {
        unregister_switch(&f->sw);
        for (size_t i = 0; i < live.size(); i++)
            if (live[i] == f)
                live.erase(live.begin() + (long)i);
        delete f;
    }

    // Read at each call because generic netlink assigns the family's number when it is registered.
    static u16 family() { return (u16)swcfg_genl_family.id; }

    // Wraps the bytes in a buffer that appears to come from the user socket on port 100. The
    // caller frees the buffer.
    static skbuff *request_skb(const std::vector<uint8_t> &bytes)
    {
        skbuff *skb = alloc_skb((unsigned int)bytes.size() + 16, GFP_KERNEL);
        memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
        *netlink_cb(skb) = {};
        netlink_cb(skb)->portid = 100;
        netlink_cb(skb)->sk = &user.sk;
        return skb;
    }

    // Feeds a request to the generic netlink socket and reads back what
    // came to port 100, running a dump to its end.
    reply send(const request &r)
    {
        // The log is emptied first so that it holds the answers to this request alone; the port is
        // then added again, as in SetUp.
        seam_netlink_clear();
        seam_netlink_add_port(&user.sk, 100);
        skbuff *skb = request_skb(r.bytes());
        seam_netlink_kernel_input(genl_sock_of(&init_net), skb);
        kfree_skb(skb);
        // Each step continues a dump that did not fit in one buffer. The limit of 100 turns a dump
        // that does not end into a failed expectation below, not a hang.
        for (int guard = 0; user.cb_running && guard < 100; guard++)
            netlink_dump_step(&user.sk);
        EXPECT_FALSE(user.cb_running);
        reply rep;
        for (int i = 0; i < seam_netlink_count; i++) {
            const seam_netlink_sent &s = seam_netlink_log[i];
            rep.lens.push_back(s.len);
            // Parsing is limited to the bytes that were recorded, while lens keeps the true
            // length.
            for (message &m : parse_buffer(s.bytes, s.len < sizeof s.bytes ? s.len : sizeof s.bytes)) {
                // Type 2 is the netlink error message, which also serves as the acknowledgement
                // with error 0. Other types, including the end of a dump, go into msgs.
                if (m.type == 2)
                    rep.err = m.error;
                else
                    rep.msgs.push_back(m);
            }
        }
        return rep;
    }
    int status(const request &r) { return send(r).err; }
};

std::vector<std::string> names(const reply &r)
{
    std::vector<std::string> v;
    // String attributes include their terminating zero. Going through c_str drops it, so the names
    // compare equal to plain literals.
    for (const message &m : r.msgs)
        v.push_back(m.a.str(SWITCH_ATTR_OP_NAME).c_str());
    return v;
}

TEST_F(Swconfig, names_take_the_lowest_free_number_and_ids_only_grow)
{
    fake_switch *a = add(&empty_ops), *b = add(&empty_ops), *c = add(&empty_ops), *d = add(&empty_ops);
    EXPECT_STREQ(a->sw.devname, "switch0");
    EXPECT_STREQ(d->sw.devname, "switch3");
    EXPECT_EQ(b->sw.id, a->sw.id + 1);
    const u32 last = d->sw.id;
    // Leaves a gap at switch2, so the next registration shows the two rules apart: the name fills
    // the gap and the id goes on from the last one.
    remove(c);
    fake_switch *e = add(&empty_ops);
    EXPECT_STREQ(e->sw.devname, "switch2") << "between switch0, switch1 and switch3";
    EXPECT_EQ(e->sw.id, last + 1) << "ids are never reused";
    // Thirty-two names in all; the next registration finds none.
    while (live.size() < 32)
        add(&empty_ops);
    // Not in live, because its registration is expected to fail, so it is deleted by hand.
    fake_switch *extra = make(&full_ops);
    EXPECT_EQ(register_switch(&extra->sw, nullptr), -ENFILE);
    delete extra;
    for (fake_switch *f : live)
        if (!strcmp(f->sw.devname, "switch5")) {
            remove(f);
            // The loop has to end here, because remove has just erased an element of the vector it
            // is walking.
            break;
        }
    EXPECT_STREQ(add(&full_ops)->sw.devname, "switch5");
}

TEST_F(Swconfig, alias_falls_back_to_the_network_device)
{
    net_device nd{};
    strcpy(nd.name, "eth0");
    fake_switch *f = make(&empty_ops);
    f->sw.alias = nullptr;
    // Registered by hand because add passes no network device; the switch must then be put in live
    // for TearDown.
    ASSERT_EQ(register_switch(&f->sw, &nd), 0);
    live.push_back(f);
    EXPECT_STREQ(f->sw.alias, "eth0");
    EXPECT_EQ(f->sw.netdev, &nd);
    fake_switch *g = make(&empty_ops);
    ASSERT_EQ(register_switch(&g->sw, &nd), 0);
    live.push_back(g);
    EXPECT_STREQ(g->sw.alias, "mdio-fake") << "a driver's alias is kept";
}

// A port map holds the physical port, then the virtual one. Three cells, the port equal to the
// count of 7, and 0xffffffff, which is -1 as a signed number, are each refused. A child without a
// segment and one with another compatible string leave no entry either, and port 1 appears twice.
const char portmap_tree[] = R"(
/dts-v1/;
/ {
    switch {
        p1 { compatible = "swconfig,port"; swconfig,segment = "lan"; swconfig,portmap = <1 4>; };
        p2 { compatible = "swconfig,port"; swconfig,segment = "wan"; swconfig,portmap = <2 0>; };
        twelve { compatible = "swconfig,port"; swconfig,segment = "bad"; swconfig,portmap = <3 1 0>; };
        far { compatible = "swconfig,port"; swconfig,segment = "far"; swconfig,portmap = <7 1>; };
        negative { compatible = "swconfig,port"; swconfig,segment = "neg"; swconfig,portmap = <0xffffffff 1>; };
        nosegment { compatible = "swconfig,port"; swconfig,portmap = <4 1>; };
        other { compatible = "vendor,thing"; swconfig,segment = "x"; swconfig,portmap = <5 1>; };
        again { compatible = "swconfig,port"; swconfig,segment = "lan2"; swconfig,portmap = <1 5>; };
    };
};
)";

TEST_F(Swconfig, port_map_from_the_tree_skips_damaged_children)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("swconfig-portmap", portmap_tree));
    // Cleared after the tree is loaded, so the messages searched for below come from the
    // registration.
    seam_log_clear();
    fake_switch *f = add(&empty_ops, 7, 16, of_find_node_by_path("/switch"));
    const std::string log = seam_log();
    EXPECT_NE(log.find("twelve: failed to parse port mapping"), std::string::npos) << log;
    EXPECT_NE(log.find("far: physical port index out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("negative: physical port index out of range"), std::string::npos) << log;
    ASSERT_NE(f->sw.portmap, nullptr);
    EXPECT_STREQ(f->sw.portmap[1].segment, "lan2") << "a later child overwrites";
    EXPECT_EQ(f->sw.portmap[1].virt, 5u);
    EXPECT_STREQ(f->sw.portmap[2].segment, "wan");
    // Port 3 had three cells, port 4 no segment and port 5 another compatible string; ports 0 and
    // 6 are not named in the tree.
    for (int p : {0, 3, 4, 5, 6})
        EXPECT_EQ(f->sw.portmap[p].segment, nullptr) << p;

    // The dump shows the map: one entry per port, empty without a segment.
    const reply r = send(dump_switches(family()));
    ASSERT_EQ(r.msgs.size(), 2u) << "the switch and the end of the dump";
    const message &m = r.msgs[0];
    EXPECT_EQ(m.cmd, SWITCH_CMD_NEW_ATTR);
    EXPECT_EQ(m.flags & F_MULTI, F_MULTI);
    EXPECT_EQ(m.seq, 7u);
    EXPECT_EQ(m.portid, 100u);
    EXPECT_EQ(m.a.u32(SWITCH_ATTR_ID), f->sw.id);
    // The length 8 counts the terminating zero, which is part of the attribute's payload; the
    // other strings here are compared in the same way.
    EXPECT_EQ(m.a.str(SWITCH_ATTR_DEV_NAME), std::string("switch0", 8));
    EXPECT_EQ(m.a.str(SWITCH_ATTR_ALIAS), std::string("mdio-fake", 10));
    EXPECT_EQ(m.a.str(SWITCH_ATTR_NAME), std::string("Fake FS-7", 10));
    EXPECT_EQ(m.a.u32(SWITCH_ATTR_VLANS), 16u);
    EXPECT_EQ(m.a.u32(SWITCH_ATTR_PORTS), 7u);
    EXPECT_EQ(m.a.u32(SWITCH_ATTR_CPU_PORT), 0u);
    // The framework marks nested attributes with a flag in the type, so the lookup has to include
    // it.
    const std::vector<attrs> map = m.a.nested(SWITCH_ATTR_PORTMAP | NESTED).nested_all(SWITCH_ATTR_PORTS | NESTED);
    ASSERT_EQ(map.size(), 7u);
    EXPECT_EQ(map[1].str(SWITCH_PORTMAP_SEGMENT), std::string("lan2", 5));
    EXPECT_EQ(map[1].u32(SWITCH_PORTMAP_VIRT), 5u);
    EXPECT_EQ(map[2].str(SWITCH_PORTMAP_SEGMENT), std::string("wan", 4));
    // Port 0 still has an entry, so a port's position in the list stays equal to its number.
    EXPECT_TRUE(map[0].by_type.empty());
    EXPECT_EQ(r.msgs[1].type, 3) << "end of dump";
    // Removed while the tree is still loaded. The tree is a local and is gone by the time TearDown
    // would unregister the switch.
    remove(f);
}

TEST_F(Swconfig, dump_resumes_where_the_buffer_filled)
{
    // Long chip names make a few switches fill a buffer.
    static const std::string chip(700, 'c');
    std::vector<fake_switch *> sws;
    for (int i = 0; i < 12; i++) {
        fake_switch *f = make(&full_ops);
        // The switch holds a bare pointer to the name, so the string is static: TearDown
        // unregisters the switches after the locals of the test are gone.
        f->sw.name = chip.c_str();
        ASSERT_EQ(register_switch(&f->sw, nullptr), 0);
        live.push_back(f);
        sws.push_back(f);
    }
    const reply r = send(dump_switches(family()));
    ASSERT_GE(r.lens.size(), 3u) << "more than one pass";
    // Only each buffer's first kilobyte is recorded: every buffer must
    // begin with the switch after the last one of the buffer before.
    std::vector<u32> first_ids;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        const auto msgs = parse_buffer(s.bytes, s.len < sizeof s.bytes ? s.len : sizeof s.bytes);
        ASSERT_FALSE(msgs.empty());
        // The end message can have a buffer to itself, and it carries no switch id.
        if (msgs[0].type != 3)
            first_ids.push_back(msgs[0].a.u32(SWITCH_ATTR_ID));
    }
    ASSERT_GE(first_ids.size(), 2u);
    EXPECT_EQ(first_ids[0], sws[0]->sw.id);
    // Each switch message is the same size: buffers hold the same count.
    const u32 per = first_ids[1] - first_ids[0];
    // A zero here would mean that a pass repeated the same switch, and the last check divides by
    // this number.
    ASSERT_GT(per, 0u);
    for (size_t i = 1; i < first_ids.size(); i++)
        EXPECT_EQ(first_ids[i], first_ids[0] + per * i) << "no switch lost or repeated";
    // Rounds up for a last buffer that is not full: with 5 switches to a buffer they would begin
    // at offsets 0, 5 and 10, and (12 + 4) / 5 = 3.
    EXPECT_EQ(first_ids.size(), (12 + per - 1) / per);
}

TEST_F(Swconfig, listings_show_the_driver_attributes_then_the_defaults)
{
    fake_switch *f = add(&full_ops);
    // The disabled secret is missing from the list, and the framework's own apply and reset follow
    // the driver's attributes.
    reply g = send(list_attrs(family(), SWITCH_CMD_LIST_GLOBAL, f->sw.id));
    EXPECT_EQ(g.err, 0);
    EXPECT_EQ(names(g), (std::vector<std::string>{"enable_vlan", "label", "arl_table", "flush", "noval_get", "apply",
                                                 "reset"}));
    ASSERT_EQ(g.msgs.size(), 7u);
    EXPECT_EQ(g.lens.size(), 2u) << "one buffer of descriptions, then the acknowledgement";
    EXPECT_EQ(g.msgs[0].cmd, SWITCH_CMD_NEW_ATTR);
    EXPECT_EQ(g.msgs[0].flags, F_MULTI);
    EXPECT_EQ(g.msgs[0].a.u32(SWITCH_ATTR_OP_TYPE), (u32)SWITCH_TYPE_INT);
    EXPECT_EQ(g.msgs[0].a.str(SWITCH_ATTR_OP_DESCRIPTION), std::string("Enable VLAN mode", 17));
    EXPECT_FALSE(g.msgs[1].a.has(SWITCH_ATTR_OP_DESCRIPTION)) << "no description, no attribute";
    EXPECT_EQ(g.msgs[3].a.u32(SWITCH_ATTR_OP_ID), 4u) << "ids are list indexes, the disabled one skipped";
    // Default attributes are numbered from 4096 in each of the three lists, which keeps them apart
    // from the driver's list indexes.
    EXPECT_EQ(g.msgs[5].a.u32(SWITCH_ATTR_OP_ID), 4096u);
    EXPECT_EQ(g.msgs[6].a.u32(SWITCH_ATTR_OP_ID), 4097u);
    EXPECT_EQ(g.msgs[6].a.str(SWITCH_ATTR_OP_DESCRIPTION), std::string("Reset the switch", 17));

    reply p = send(list_attrs(family(), SWITCH_CMD_LIST_PORT, f->sw.id));
    // pvid and link appear because full_ops has the operations behind them; the switch with
    // empty_ops below lists neither.
    EXPECT_EQ(names(p), (std::vector<std::string>{"mib", "speed_cap", "pvid", "link"}));
    EXPECT_EQ(p.msgs[3].a.u32(SWITCH_ATTR_OP_TYPE), (u32)SWITCH_TYPE_LINK);
    reply v = send(list_attrs(family(), SWITCH_CMD_LIST_VLAN, f->sw.id));
    EXPECT_EQ(names(v), (std::vector<std::string>{"vid", "big_text", "ports"}));
    EXPECT_EQ(v.msgs[2].a.u32(SWITCH_ATTR_OP_ID), 4096u);

    // A switch with no lists and no operations: only apply and reset.
    fake_switch *e = add(&empty_ops);
    reply eg = send(list_attrs(family(), SWITCH_CMD_LIST_GLOBAL, e->sw.id));
    ASSERT_EQ(eg.msgs.size(), 2u);
    EXPECT_EQ(eg.msgs[0].a.u32(SWITCH_ATTR_OP_ID), 4096u);
    EXPECT_EQ(eg.msgs[1].a.u32(SWITCH_ATTR_OP_ID), 4097u);
    reply ep = send(list_attrs(family(), SWITCH_CMD_LIST_PORT, e->sw.id));
    // An empty list is a success: the acknowledgement comes alone, without a description before
    // it.
    EXPECT_EQ(ep.err, 0);
    EXPECT_TRUE(ep.msgs.empty());
}

TEST_F(Swconfig, driver_owned_link_hides_the_default)
{
    fake_switch *f = add(&own_link_ops);
    reply p = send(list_attrs(family(), SWITCH_CMD_LIST_PORT, f->sw.id));
    // The driver's link comes first with id 0, and the name is listed once although own_link_ops
    // also has get_port_link.
    EXPECT_EQ(names(p), (std::vector<std::string>{"link", "pvid"}));
    EXPECT_EQ(p.msgs[0].a.u32(SWITCH_ATTR_OP_ID), 0u);
    // Hidden also means unreachable: asking for the default link by its number is refused.
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_PORT, f->sw.id, 4097, 1)), -EINVAL);
    reply own = send(get_attr(family(), SWITCH_CMD_GET_PORT, f->sw.id, 0, 1));
    ASSERT_EQ(own.msgs.size(), 1u);
    // The speed of 10 comes from get_own_link; link_get would have reported the zero in link_up.
    EXPECT_EQ(own.msgs[0].a.nested(SWITCH_ATTR_OP_VALUE_LINK | NESTED).u32(SWITCH_LINK_SPEED), 10u);
    // PVID is offered by the getter alone; setting it has no driver operation.
    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_PORT, f->sw.id, 4096, 1, 5)), -EOPNOTSUPP);
}

TEST_F(Swconfig, integer_and_string_values_round_trip)
{
    fake_switch *f = add(&full_ops);
    const u32 id = f->sw.id;
    // Global attributes take no port or VLAN, which the client's -1 stands for.
    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_GLOBAL, id, 0, -1, 1)), 0);
    reply g = send(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 0));
    ASSERT_EQ(g.msgs.size(), 1u);
    EXPECT_EQ(g.msgs[0].cmd, SWITCH_CMD_GET_GLOBAL);
    EXPECT_EQ(g.msgs[0].flags, 0);
    EXPECT_EQ(g.msgs[0].seq, 1u);
    EXPECT_EQ(g.msgs[0].a.u32(SWITCH_ATTR_OP_VALUE_INT), 1u);

    EXPECT_EQ(status(set_str(family(), SWITCH_CMD_SET_GLOBAL, id, 1, -1, "uplink")), 0);
    reply s = send(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 1));
    ASSERT_EQ(s.msgs.size(), 1u);
    EXPECT_EQ(s.msgs[0].a.str(SWITCH_ATTR_OP_VALUE_STR), std::string("uplink", 7));
    // 40 characters do not fit the 32-byte label, so set_label refuses before copying.
    EXPECT_EQ(status(set_str(family(), SWITCH_CMD_SET_GLOBAL, id, 1, -1, std::string(40, 'x'))), -E2BIG)
        << "the driver's own error comes back";

    // VLAN and port integers reach the driver with their index.
    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_VLAN, id, 0, 15, 100)), 0);
    // 15 is the last index of a 16-VLAN switch, as 6 is the last port below.
    EXPECT_EQ(f->vid[15], 100);
    reply v = send(get_attr(family(), SWITCH_CMD_GET_VLAN, id, 0, 15));
    EXPECT_EQ(v.msgs.at(0).a.u32(SWITCH_ATTR_OP_VALUE_INT), 100u);
    reply sc = send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 1, 6));
    EXPECT_EQ(sc.msgs.at(0).a.u32(SWITCH_ATTR_OP_VALUE_INT), 1000u);

    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_PORT, id, 4096, 3, 9)), 0);
    EXPECT_EQ(f->pvid[3], 9);
    reply pv = send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 4096, 3));
    EXPECT_EQ(pv.msgs.at(0).a.u32(SWITCH_ATTR_OP_VALUE_INT), 9u);

    // A text as long as an address table fits the reply; a longer one does
    // not, and the reply is refused rather than cut.
    reply t = send(get_attr(family(), SWITCH_CMD_GET_VLAN, id, 1, 15));
    EXPECT_EQ(t.err, 0);
    ASSERT_EQ(t.lens.size(), 2u);
    // The message header is 16 bytes, the generic netlink header 4 and the attribute header 4. The
    // 1500 characters and their terminator make 1501 bytes, padded to 1504.
    EXPECT_EQ(t.lens[0], 16u + 4 + 4 + 1504);
    // Raised on the registered switch so that indexes 34 and 39 pass the range check. 3400
    // characters make a reply of 24 + 3404 = 3428 bytes, which fits. 3900 make 24 + 3904 = 3928,
    // more than the 3856 bytes of a good-size message.
    f->sw.vlans = 40;
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_VLAN, id, 1, 34)), 0);
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_VLAN, id, 1, 39)), -ENOMEM);
    f->sw.vlans = 16;

    // Actions: apply and reset run the driver; a flush needs no value.
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_SET_GLOBAL, id, 4096)), 0);
    // get_attr is used here with a set command to build a request that carries no value, which is
    // enough for an action.
    EXPECT_EQ(f->applies, 1);
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_SET_GLOBAL, id, 4097)), -EIO);
    EXPECT_EQ(f->resets, 1);
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_SET_GLOBAL, id, 4)), 0);
    fake_switch *e = add(&empty_ops);
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_SET_GLOBAL, e->sw.id, 4096)), 0) << "no apply: success";
    // A getter of an action runs, then the reply has nothing to carry.
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 5)), -EINVAL);
    // The request failed, yet the getter ran exactly once: the error arises when the reply is
    // filled in.
    EXPECT_EQ(f->noval_gets, 1);
}

TEST_F(Swconfig, vlan_ports_set_pvids_of_untagged_members_and_read_back)
{
    fake_switch *f = add(&full_ops);
    const u32 id = f->sw.id;
    // VLAN 1 gets port 0 tagged and ports 1 and 2 untagged. The framework stores the list through
    // the driver and also sets the PVID of the untagged members to the VLAN's index.
    EXPECT_EQ(status(set_ports(family(), SWITCH_CMD_SET_VLAN, id, 4096, 1, {{0, true}, {1, false}, {2, false}})), 0);
    EXPECT_EQ(f->vlan_len[1], 3u);
    EXPECT_EQ(f->vlan_ports[1][0].flags, SWCFG_PORT_TAGGED);
    EXPECT_EQ(f->vlan_ports[1][1].flags, 0u);
    EXPECT_EQ(f->pvid[1], 1);
    EXPECT_EQ(f->pvid[2], 1);
    EXPECT_EQ(f->pvid[0], 0) << "a tagged member keeps its PVID";

    reply g = send(get_attr(family(), SWITCH_CMD_GET_VLAN, id, 4096, 1));
    ASSERT_EQ(g.msgs.size(), 1u);
    const auto entries = g.msgs[0].a.nested(SWITCH_ATTR_OP_VALUE_PORTS | NESTED).nested_all(SWITCH_ATTR_PORT | NESTED);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].u32(SWITCH_PORT_ID), 0u);
    // Tagging is a flag attribute: its presence is the value, and an untagged port has none.
    EXPECT_TRUE(entries[0].has(SWITCH_PORT_FLAG_TAGGED));
    EXPECT_EQ(entries[2].u32(SWITCH_PORT_ID), 2u);
    EXPECT_FALSE(entries[2].has(SWITCH_PORT_FLAG_TAGGED));

    // As many entries as ports is fine; one more is refused before the driver.
    std::vector<port_entry> seven, eight;
    for (u32 p = 0; p < 7; p++)
        seven.push_back({p, true});
    eight = seven;
    // Port 0 is repeated so that each entry is valid by itself and the number of entries is the
    // one thing wrong.
    eight.push_back({0, true});
    EXPECT_EQ(status(set_ports(family(), SWITCH_CMD_SET_VLAN, id, 4096, 2, seven)), 0);
    EXPECT_EQ(f->vlan_len[2], 7u);
    EXPECT_EQ(status(set_ports(family(), SWITCH_CMD_SET_VLAN, id, 4096, 3, eight)), -EINVAL);
    // Still empty, so the refused list did not reach vlan_ports_set.
    EXPECT_EQ(f->vlan_len[3], 0u);
    // A port past the count ends the walk; the PVIDs set before it stay.
    f->pvid_sets = 0;
    // Port 5 is handled first and gets PVID 4. Port 7 equals the port count and stops the walk, so
    // port 6 is not reached and the list itself is not stored.
    EXPECT_EQ(status(set_ports(family(), SWITCH_CMD_SET_VLAN, id, 4096, 4, {{5, false}, {7, false}, {6, false}})),
              -EINVAL);
    EXPECT_EQ(f->pvid_sets, 1);
    EXPECT_EQ(f->pvid[5], 4);
    EXPECT_EQ(f->vlan_len[4], 0u);
    // No ports attribute at all: the setter sees no entries.
    f->vlan_len[2] = 5;
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_SET_VLAN, id, 4096, 2)), 0);
    // The length went from the planted 5 to 0, which shows that the setter ran with an empty list.
    EXPECT_EQ(f->vlan_len[2], 0u);
}

TEST_F(Swconfig, link_values_go_through_the_phy_control_register)
{
    fake_switch *f = add(&full_ops);
    const u32 id = f->sw.id;
    // The writes are values of the standard PHY control register. 0x2000 is 100 Mb/s, and 0x0140
    // is full duplex, 0x0100, with 1000 Mb/s, 0x0040; 10 Mb/s has no speed bit, which leaves
    // 0x0100. Autonegotiation first clears the register, then writes enable, 0x1000, with restart,
    // 0x0200. A speed of 2500 or a missing one, given as -1, is refused before a write.
    struct {
        link_request req;
        int err;
        std::vector<u16> writes;
    } cases[] = {
        {{false, false, 100}, 0, {0x2000}},
        {{true, false, 1000}, 0, {0x0140}},
        {{true, false, 10}, 0, {0x0100}},
        {{false, true, -1}, 0, {0x0000, 0x1200}},
        {{true, false, 2500}, -ENOTSUPP, {}},
        {{true, false, -1}, -ENOTSUPP, {}},
    };
    for (const auto &c : cases) {
        // The count is also the index for recording, so resetting it makes each case store its
        // writes from element 0.
        f->phy_writes = 0;
        EXPECT_EQ(status(set_link(family(), id, 4097, 3, c.req)), c.err) << c.req.speed;
        // Asserted because the loop below compares that many recorded values.
        ASSERT_EQ(f->phy_writes, (int)c.writes.size()) << c.req.speed;
        for (size_t i = 0; i < c.writes.size(); i++) {
            EXPECT_EQ(f->phy_value[i], c.writes[i]);
            EXPECT_EQ(f->phy_addr[i], 3);
        }
    }
    // Without a PHY write operation the helper refuses.
    swcfg_link_state l = {0, 1, 0, 0, 0, 100, 0};
    // own_link_ops has no set_port_link either, so the helper is called directly instead of
    // through a request.
    fake_switch *o = add(&own_link_ops);
    EXPECT_EQ(switch_generic_set_link(&o->sw, 1, &l), -ENOTSUPP);

    // Reading: the flags present only when set, the speed always, EEE by mask.
    f->link_up = {1, 1, 0, 1, 0, 1000, SWCFG_EEE_1000};
    reply g = send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 4097, 2));
    ASSERT_EQ(g.msgs.size(), 1u);
    const attrs link = g.msgs[0].a.nested(SWITCH_ATTR_OP_VALUE_LINK | NESTED);
    EXPECT_TRUE(link.has(SWITCH_LINK_FLAG_LINK));
    EXPECT_TRUE(link.has(SWITCH_LINK_FLAG_DUPLEX));
    EXPECT_FALSE(link.has(SWITCH_LINK_FLAG_ANEG));
    EXPECT_TRUE(link.has(SWITCH_LINK_FLAG_TX_FLOW));
    EXPECT_FALSE(link.has(SWITCH_LINK_FLAG_RX_FLOW));
    EXPECT_EQ(link.u32(SWITCH_LINK_SPEED), 1000u);
    EXPECT_FALSE(link.has(SWITCH_LINK_FLAG_EEE_100BASET));
    EXPECT_TRUE(link.has(SWITCH_LINK_FLAG_EEE_1000BASET));
    // With the whole state zero, no flag attribute is sent. The speed still is, so a reader can
    // count on finding it.
    f->link_up = {};
    reply z = send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 4097, 2));
    const attrs down = z.msgs.at(0).a.nested(SWITCH_ATTR_OP_VALUE_LINK | NESTED);
    EXPECT_EQ(down.by_type.size(), 1u) << "only the speed";
    EXPECT_EQ(down.u32(SWITCH_LINK_SPEED), 0u);
}

TEST_F(Swconfig, address_table_and_counters_need_network_administration)
{
    fake_switch *f = add(&full_ops);
    const u32 id = f->sw.id;
    // Two checks are switched separately: seam_rtnl_sender_capable answers the dispatcher's check
    // of the sender, seam_capable the handler's own. Both start refused here.
    seam_capable = false;
    seam_rtnl_sender_capable = false;
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 2)), -EPERM) << "arl_table";
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_PORT, id, 0, 1)), -EPERM) << "mib";
    // Listings and other reads stay open; every set is refused.
    EXPECT_EQ(send(list_attrs(family(), SWITCH_CMD_LIST_GLOBAL, id)).msgs.size(), 7u);
    EXPECT_EQ(send(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 0)).msgs.size(), 1u);
    EXPECT_EQ(send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 1, 1)).msgs.size(), 1u);
    EXPECT_EQ(send(dump_switches(family())).msgs.size(), 2u);
    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_GLOBAL, id, 0, -1, 1)), -EPERM);
    // The dispatcher lets the request through; the handler still checks.
    seam_rtnl_sender_capable = true;
    EXPECT_EQ(status(set_int(family(), SWITCH_CMD_SET_GLOBAL, id, 0, -1, 1)), -EPERM);
    // Neither refused set reached the driver.
    EXPECT_EQ(f->enable_vlan, 0);
    seam_capable = true;
    reply arl = send(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 2));
    EXPECT_EQ(arl.msgs.at(0).a.str(SWITCH_ATTR_OP_VALUE_STR), std::string("00:11:22:33:44:55 port 1", 25));
    reply mib = send(get_attr(family(), SWITCH_CMD_GET_PORT, id, 0, 1));
    EXPECT_EQ(mib.msgs.at(0).a.str(SWITCH_ATTR_OP_VALUE_STR), std::string("TxByte 1536", 12));
}

TEST_F(Swconfig, bad_requests_are_refused_with_einval)
{
    fake_switch *f = add(&full_ops);
    const u32 id = f->sw.id;
    const u16 fam = family();
    // Each of the requests built here lacks or damages a single thing, so that its error has one
    // cause.
    request no_switch(fam, SWITCH_CMD_GET_GLOBAL);
    no_switch.u32attr(SWITCH_ATTR_OP_ID, 0);
    request no_id(fam, SWITCH_CMD_GET_GLOBAL);
    no_id.u32attr(SWITCH_ATTR_ID, id);
    request no_port(fam, SWITCH_CMD_GET_PORT);
    no_port.u32attr(SWITCH_ATTR_ID, id).u32attr(SWITCH_ATTR_OP_ID, 0);
    request short_id(fam, SWITCH_CMD_GET_GLOBAL);
    // Two bytes where a 32-bit number is required. The dispatcher's length check answers with
    // -ERANGE, unlike the -EINVAL of the other cases.
    short_id.u32attr(SWITCH_ATTR_ID, id).attr(SWITCH_ATTR_OP_ID, "\0\0", 2);
    request no_value = get_attr(fam, SWITCH_CMD_SET_GLOBAL, id, 0);
    request unterminated = get_attr(fam, SWITCH_CMD_SET_GLOBAL, id, 1);
    // The length of 3 leaves the terminating zero out of the payload.
    unterminated.attr(SWITCH_ATTR_OP_VALUE_STR, "abc", 3);
    request entry_without_port = get_attr(fam, SWITCH_CMD_SET_VLAN, id, 4096, 1);
    // begin returns the place of the nested attribute and end closes it, so the inner one has to
    // be closed before the outer one.
    const size_t outer = entry_without_port.begin(SWITCH_ATTR_OP_VALUE_PORTS);
    const size_t inner = entry_without_port.begin(SWITCH_ATTR_PORT);
    entry_without_port.flag(SWITCH_PORT_FLAG_TAGGED).end(inner).end(outer);
    request bad_link = get_attr(fam, SWITCH_CMD_SET_PORT, id, 4097, 1);
    const size_t l = bad_link.begin(SWITCH_ATTR_OP_VALUE_LINK);
    // A flag has to be empty; one byte of payload makes it invalid.
    bad_link.attr(SWITCH_LINK_FLAG_DUPLEX, "x", 1).end(l);

    // The limits are tested at the first value outside: 6 after six global attributes, 4098 after
    // the defaults 4096 and 4097, port 7 of seven and VLAN 16 of sixteen. Attribute 3 lies inside
    // the list but is disabled. The text names the case when its expectation fails.
    struct {
        const char *what;
        request r;
        int err;
    } const cases[] = {
        {"unknown switch", get_attr(fam, SWITCH_CMD_GET_GLOBAL, id + 1000, 0), -EINVAL},
        {"no switch id", no_switch, -EINVAL},
        {"no attribute id", no_id, -EINVAL},
        {"attribute id past the list", get_attr(fam, SWITCH_CMD_GET_GLOBAL, id, 6), -EINVAL},
        {"default past the table", get_attr(fam, SWITCH_CMD_SET_GLOBAL, id, 4098), -EINVAL},
        {"disabled attribute", get_attr(fam, SWITCH_CMD_GET_GLOBAL, id, 3), -EINVAL},
        {"no port index", no_port, -EINVAL},
        {"port index at the count", get_attr(fam, SWITCH_CMD_GET_PORT, id, 0, 7), -EINVAL},
        {"vlan index at the count", get_attr(fam, SWITCH_CMD_GET_VLAN, id, 0, 16), -EINVAL},
        {"vlan index far out", set_int(fam, SWITCH_CMD_SET_VLAN, id, 0, 0xffffffff, 1), -EINVAL},
        {"write-only read", get_attr(fam, SWITCH_CMD_GET_GLOBAL, id, 4), -EINVAL},
        {"read-only write", set_str(fam, SWITCH_CMD_SET_GLOBAL, id, 2, -1, "x"), -EINVAL},
        {"no integer value", no_value, -EINVAL},
        {"unterminated string", unterminated, -EINVAL},
        {"short attribute id", short_id, -ERANGE},
        {"port entry without a port", entry_without_port, -EINVAL},
        {"link flag with a payload", bad_link, -EINVAL},
        {"vlan attribute on a port command", get_attr(fam, SWITCH_CMD_GET_PORT, id, 4097 + 1, 0), -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status(c.r), c.err) << c.what;
    // The driver's state is unchanged, so the refused sets did not get as far as its setters.
    EXPECT_EQ(f->enable_vlan, 0);
    EXPECT_EQ(f->vlan_len[1], 0u);
    // An unknown command of the family.
    EXPECT_EQ(status(request(fam, 2)), -EOPNOTSUPP);
}

TEST_F(Swconfig, listings_pack_descriptions_into_good_size_buffers)
{
    // Many long attributes: the listing spans buffers, none bigger than a
    // good-size message, no attribute lost.
    static std::vector<std::string> long_names;
    static std::vector<swcfg_attribute> many;
    // Filled once, as the vectors are static and a repeated run would add the attributes a second
    // time.
    if (many.empty())
        for (int i = 0; i < 60; i++) {
            // The names have 101 or 102 characters, too long for a string's internal storage, so
            // their text is on the heap and stays at the same address when the vector grows. The
            // c_str pointers taken below depend on that.
            long_names.push_back("attribute_" + std::to_string(i) + std::string(90, 'n'));
            many.push_back({0, SWITCH_TYPE_INT, long_names.back().c_str(), "described", set_enable_vlan,
                            get_enable_vlan, 0, 0, 0});
        }
    // Static, because the registered switch refers to it until TearDown.
    static switch_device_ops many_ops = {};
    // The pointer is taken once the vector is complete, since adding to it could move the
    // elements.
    many_ops.attr_global = {60, many.data()};
    fake_switch *f = add(&many_ops);
    reply r = send(list_attrs(family(), SWITCH_CMD_LIST_GLOBAL, f->sw.id));
    EXPECT_EQ(r.err, 0);
    ASSERT_GE(r.lens.size(), 3u) << "at least two description buffers and the acknowledgement";
    // The size of each description message, in listing order: 60 driver
    // attributes, then apply and reset.
    auto text = [](size_t n) { return 4 + ((u32)n + 1 + 3) / 4 * 4; };
    // Expected sizes: 20 bytes of headers, 8 each for the id and the type, then the two padded
    // strings. A name of 101 characters takes 4 + 104 = 108 bytes and "described" takes 4 + 12 =
    // 16, so a driver attribute makes 20 + 16 + 108 + 16 = 160 bytes.
    std::vector<u32> sizes;
    for (const std::string &n : long_names)
        sizes.push_back(20 + 8 + 8 + text(n.size()) + text(strlen("described")));
    sizes.push_back(20 + 8 + 8 + text(5) + text(strlen("Activate changes in the hardware")));
    sizes.push_back(20 + 8 + 8 + text(5) + text(strlen("Reset the switch")));
    // Every buffer holds whole messages in order, and a buffer is sent only
    // when the next message would not have fitted in a good-size one.
    size_t next = 0;
    // The last buffer is the acknowledgement and is left out. next carries over from one buffer to
    // the following, so a lost or repeated description would upset the sums.
    for (size_t i = 0; i + 1 < r.lens.size(); i++) {
        u32 used = 0;
        // Takes as many whole messages as the buffer's length covers; a message cut in two would
        // leave used short of that length.
        while (next < sizes.size() && used + sizes[next] <= r.lens[i])
            used += sizes[next++];
        EXPECT_EQ(used, r.lens[i]) << "buffer " << i;
        EXPECT_LE(r.lens[i], 3856u);
        // The last description buffer is exempt, as no message follows that could have filled it
        // further.
        if (i + 2 < r.lens.size()) {
            ASSERT_LT(next, sizes.size());
            // With 160-byte messages, 24 make 3840 bytes, and a 25th would bring them to 4000,
            // above the limit.
            EXPECT_GT(used + sizes[next], 3856u) << "buffer " << i << " sent early";
        }
    }
    EXPECT_EQ(next, sizes.size()) << "no description lost";
    ASSERT_EQ(r.msgs.empty(), false);
    EXPECT_EQ(r.msgs[0].a.u32(SWITCH_ATTR_OP_ID), 0u);
}

TEST_F(Swconfig, unregistering_frees_the_buffers_and_takes_the_switch_away)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("swconfig-portmap2", portmap_tree));
    fake_switch *f = add(&full_ops, 7, 16, of_find_node_by_path("/switch"));
    const u32 id = f->sw.id;
    ASSERT_NE(f->sw.portmap, nullptr);
    // Done while the tree is loaded, and the id was saved beforehand because f is deleted here.
    remove(f);
    // The old id is now unknown to the framework and is answered like one that was not given out.
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_GLOBAL, id, 0)), -EINVAL);
    EXPECT_EQ(send(dump_switches(family())).msgs.size(), 1u) << "only the end of the dump";
    // A switch without ports has no buffers; a ports read of it refuses.
    fake_switch *z = add(&full_ops, 0, 4);
    EXPECT_EQ(z->sw.portbuf, nullptr);
    // VLAN 1 is within the four VLANs, so the refusal comes from the missing port buffer and not
    // from the index.
    EXPECT_EQ(status(get_attr(family(), SWITCH_CMD_GET_VLAN, z->sw.id, 4096, 1)), -EINVAL);
    EXPECT_EQ(status(set_ports(family(), SWITCH_CMD_SET_VLAN, z->sw.id, 4096, 1, {{0, false}})), -EINVAL);
}

} // namespace
