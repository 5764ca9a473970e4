// Forwarding-database and bridge-link messages on the host: the default
// FDB over a device's address lists, the request checks with their texts,
// which device does the work for which flag bits and what is written back
// into the request, the dump resuming inside a device, and the default
// bridge-link message.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/proc_net.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/rcupdate.h>

namespace {

// The numbers are spelled out rather than taken from a header, so the tests pin the wire values
// themselves. They are written into requests and compared with what comes back in dumps and
// announcements.
constexpr u8 FAMILY_BRIDGE = 7;
constexpr u16 PERMANENT = 0x80, REACHABLE = 0x2;
// These two bits belong to the neighbour header's flags byte. The bridge-link requests further
// down use other bits for the same choice: there 0x1 asks the master and 0x2 the device itself.
constexpr u8 SELF = 0x2, MASTER = 0x4;
constexpr int LLADDR = 2, VLAN = 5, VNI = 7, IFINDEX_ATTR = 8, MASTER_ATTR = 9;

// Matches the fixed header of a neighbour message byte for byte. The pads are written out so that
// ifindex sits at offset 4, and the total is 1 + 1 + 2 + 4 + 2 + 1 + 1 = 12 bytes.
struct nd_header {
    u8 family, pad1;
    u16 pad2;
    s32 ifindex;
    u16 state;
    u8 flags, type;
};
// Attributes are looked up at sizeof(nd_header) past the message header, so a different size would
// shift each lookup.
static_assert(sizeof(nd_header) == 12);

// What the master and device operations of the test saw.
struct op_log {
    // Running totals over a whole test, not per request; SetUp sets them back to zero. Tests with
    // several requests therefore expect 1, then 2, or compare with a value read beforehand.
    int adds, dels, dumps, gets, setlinks, dellinks;
    u16 last_flags;
} ops_seen;

// Reports success without storing the address anywhere. An address found in a port's own list can
// thus only have come from the device's part of the request, never from the master's.
int m_fdb_add(void *, void **, net_device *, const unsigned char *, u16, u16 flags, netlink_ack_info *)
{
    ops_seen.adds++;
    ops_seen.last_flags = flags;
    return 0;
}
int m_fdb_del(void *, void **, net_device *, const unsigned char *, u16)
{
    ops_seen.dels++;
    return 0;
}
// Writes a real entry into the reply buffer, because a get that succeeds is expected to send one
// message back to the requester.
int m_fdb_get(skbuff *skb, void **, net_device *dev, const unsigned char *addr, u16 vid, u32 portid, u32 seq,
              netlink_ack_info *)
{
    ops_seen.gets++;
    return rtnl_fdb_fill_entry(skb, dev, addr, vid, portid, seq, RTM_NEWNEIGH, 0, PERMANENT);
}
int m_setlink(net_device *, void *, u16, netlink_ack_info *)
{
    ops_seen.setlinks++;
    return 0;
}
int m_dellink(net_device *, void *, u16)
{
    ops_seen.dellinks++;
    return 0;
}
// Leaves the message to the default builder. Mind the order of the last arguments: this operation
// receives filter_mask before nlflags, while the builder takes nlflags first.
int m_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags)
{
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0xffff, 0x1, 0x1, nlflags, filter_mask, nullptr);
}

// With no operation set, add and delete fall back to the default address lists, while get and
// set-link on the device itself end in -EOPNOTSUPP.
constexpr netdev_ops plain_ops = {};
constexpr netdev_ops master_ops = {
    .ndo_fdb_add = m_fdb_add,
    .ndo_fdb_del = m_fdb_del,
    .ndo_fdb_get = m_fdb_get,
    .ndo_bridge_setlink = m_setlink,
    .ndo_bridge_getlink = m_getlink,
    .ndo_bridge_dellink = m_dellink,
};

// Type 1 is Ethernet and goes with 6-byte addresses. The FDB requests refuse other types, which
// the tests show with the loopback device.
void eth_setup(net_device *dev)
{
    dev->dev_ops = &plain_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}
void master_setup(net_device *dev)
{
    // Must run first: it assigns dev_ops, so calling it after the next line would replace
    // master_ops with the empty table.
    eth_setup(dev);
    dev->dev_ops = &master_ops;
    dev->priv_flags |= IFF_EBRIDGE;
}

// One request of the bridge family with a kernel sock in init_net.
struct fdb_request {
    // Both sockets are set to init_net: ksk is the one the buffer belongs to, usk the one in the
    // control block that stands for the sender.
    sock ksk{};
    sock usk{};
    skbuff *skb;
    netlink_ack_info ack{};
    // header_len can differ from the 12 bytes of nd_header in both directions. With 8 only the
    // first 8 bytes are copied, which cuts off state and flags; with the 16 bytes of an ifinfomsg
    // the last 4 stay zero from the memset.
    fdb_request(int type, nd_header ndm, std::initializer_list<std::pair<int, std::vector<u8>>> attrs,
                u16 flags = NLM_F_REQUEST, int header_len = sizeof(nd_header))
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        netlink_cb(skb)->portid = 55;
        nlmsghdr *h = nlmsg_put(skb, 55, 4, type, header_len, flags);
        memset(nlmsg_data(h), 0, (size_t)header_len);
        memcpy(nlmsg_data(h), &ndm, std::min<size_t>(sizeof ndm, (size_t)header_len));
        for (const auto &a : attrs)
            EXPECT_EQ(nla_put(skb, a.first, (int)a.second.size(), a.second.data()), 0);
        // Sets the message length to cover the attributes put so far. A caller that adds more
        // after construction has to call nlmsg_end again, or the handler will not see them.
        nlmsg_end(skb, h);
    }
    // The request owns its buffer, so it must not be copied: two owners would free the same
    // buffer.
    ~fdb_request() { kfree_skb(skb); }
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(skb->data); }
    // Points into the request buffer itself. The handlers clear the flag bits they have dealt with
    // in place, so after run() this shows what is still undone.
    nd_header *ndm() { return static_cast<nd_header *>(nlmsg_data(hdr())); }
    // Zeroes the count of sent messages first, so that afterwards seam_rtnl_sent_count and
    // seam_rtnl_log[0] speak of this request alone. The handler is called with the rtnl lock held,
    // and its texts end up in ack.
    int run(int (*fn)(skbuff *, nlmsghdr *, netlink_ack_info *))
    {
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        const int err = fn(skb, hdr(), &ack);
        rtnl_unlock();
        return err;
    }
};

std::vector<u8> mac(u8 a, u8 b, u8 c, u8 d, u8 e, u8 f) { return {a, b, c, d, e, f}; }
std::vector<u8> u32v(u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
// Copies the value as the host stores it. On a little-endian host 4095 becomes the bytes ff 0f.
std::vector<u8> le16(u16 v)
{
    std::vector<u8> b(2);
    memcpy(b.data(), &v, 2);
    return b;
}

// A reserved link-local group. The lowest bit of its first octet is set, which makes it a
// multicast address, yet the default add is expected to file it in the unicast list.
const std::vector<u8> stp = mac(0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e);

// Compares six octets, so the vector passed in must hold at least that many.
bool in_list(const hw_addr_list &l, const std::vector<u8> &a)
{
    const hw_addr_entry *ha;
    list_for_each_entry(ha, &l.list, list)
        if (!memcmp(ha->addr, a.data(), 6))
            return true;
    return false;
}

class RtnlFdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_host_start();
        dm_start_once();
        // The fixture runs once per test but the device core starts only once per process, so this
        // is skipped as soon as the boot phase is over.
        if (dev_boot_phase) {
            proc_netdir_init();
            ASSERT_EQ(netdev_core_start(), 0);
        }
        // A test may turn these switches and leave early on a failed assertion, so they are set
        // both here and in TearDown, which also protects tests of other fixtures.
        seam_rtnl_sender_capable = true;
        seam_rtnl_strict = false;
        seam_rtnl_last_error = 0;
        ops_seen = {};
        seam_log_clear();
    }
    void TearDown() override
    {
        rtnl_lock();
        // All links come off, the newest first, before any device is unregistered, so no device
        // goes away while another is still joined to it.
        for (auto it = links.rbegin(); it != links.rend(); ++it)
            netdev_upper_dev_unlink(it->first, it->second);
        for (net_device *d : devs) {
            unregister_netdevice(d);
            free_netdev(d);
        }
        rtnl_unlock();
        devs.clear();
        links.clear();
        seam_rtnl_sender_capable = true;
        seam_rtnl_strict = false;
        // Waits for the RCU callbacks already queued, so that work left over from the devices
        // freed above does not run into the next test.
        rcu_barrier();
    }
    // Registration gives the device its ifindex, which is why the tests read it from the returned
    // device and never assume a number. The fixture keeps the device and frees it in TearDown.
    net_device *add(const char *name, void (*setup)(net_device *) = eth_setup)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
        dev->nd_net = &init_net;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        devs.push_back(dev);
        return dev;
    }
    // A port of the bridge: linked below it and marked.
    void enslave(net_device *port, net_device *br)
    {
        rtnl_lock();
        ASSERT_EQ(netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr), 0);
        rtnl_unlock();
        // The upper link gives the port its master, and the flag separately marks it as a bridge
        // port. A device with neither, such as the lone ones in the tests, has no master to hand a
        // request to.
        port->priv_flags |= IFF_BRIDGE_PORT;
        // Kept as port first, bridge second, the order in which TearDown passes them to the unlink
        // call.
        links.emplace_back(port, br);
    }
    std::vector<net_device *> devs;
    std::vector<std::pair<net_device *, net_device *>> links;
};

nd_header nd(int ifindex, u16 state, u8 flags) { return {FAMILY_BRIDGE, 0, 0, ifindex, state, flags, 0}; }

// Follows one address through add, repeated add and exclusive add, then a second one through add
// and delete, all handled by the device's own lists because only SELF is set.
TEST_F(RtnlFdb, self_add_of_a_link_local_group_goes_to_the_unicast_list_and_is_announced_on_group_3)
{
    net_device *dev = add("fd0");
    fdb_request r(RTM_NEWNEIGH, nd(dev->ifindex, PERMANENT, SELF), {{LLADDR, stp}});
    EXPECT_EQ(r.run(rtnl_fdb_add_request), 0);
    EXPECT_TRUE(in_list(dev->uc, stp));
    EXPECT_FALSE(in_list(dev->mc, stp));
    // The request says what is left to do: nothing.
    EXPECT_EQ(r.ndm()->flags, 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const seam_rtnl_sent &s = seam_rtnl_log[0];
    // Kind 0 is a message to a group and goes with the group field. The answer to a get is logged
    // as kind 1 and goes with a port id instead.
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.group, 3u);
    const auto *h = reinterpret_cast<const nlmsghdr *>(s.bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGH);
    // Copied out instead of cast, so that reading the fields does not depend on how the logged
    // bytes are aligned.
    nd_header got;
    memcpy(&got, s.bytes + NLMSG_HDRLEN, sizeof got);
    EXPECT_EQ(got.family, FAMILY_BRIDGE);
    EXPECT_EQ(got.ifindex, dev->ifindex);
    EXPECT_EQ(got.state, PERMANENT);
    // The announcement still names SELF although that bit has just been cleared in the request:
    // the two are separate buffers.
    EXPECT_EQ(got.flags, SELF);
    const netlink_attribute *a = nla_find(nlmsg_attrdata(h, sizeof got), nlmsg_attrlen(h, sizeof got), LLADDR);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nla_len(a), 6);
    EXPECT_EQ(memcmp(nla_data(a), stp.data(), 6), 0);
    // The request named no VLAN, so the announcement must leave the attribute out rather than send
    // a zero.
    EXPECT_EQ(nla_find(nlmsg_attrdata(h, sizeof got), nlmsg_attrlen(h, sizeof got), VLAN), nullptr);

    // Again: already there, fine unless exclusive.
    fdb_request again(RTM_NEWNEIGH, nd(dev->ifindex, PERMANENT, SELF), {{LLADDR, stp}});
    EXPECT_EQ(again.run(rtnl_fdb_add_request), 0);
    // NLM_F_EXCL is the only difference from the request before, and it turns the silent repeat
    // into -EEXIST. As the add failed, SELF stays set in the request.
    fdb_request excl(RTM_NEWNEIGH, nd(dev->ifindex, PERMANENT, SELF), {{LLADDR, stp}}, NLM_F_REQUEST | NLM_F_EXCL);
    EXPECT_EQ(excl.run(rtnl_fdb_add_request), -EEXIST);
    EXPECT_EQ(excl.ndm()->flags, SELF) << "nothing was done";

    // A plain group address goes to the multicast list; delete takes it out.
    const std::vector<u8> group = mac(0x01, 0x00, 0x5e, 0x00, 0x00, 0x01);
    // State 0 is accepted when adding but not when deleting, so the delete below has to say
    // PERMANENT.
    fdb_request mc(RTM_NEWNEIGH, nd(dev->ifindex, 0, SELF), {{LLADDR, group}});
    EXPECT_EQ(mc.run(rtnl_fdb_add_request), 0);
    EXPECT_TRUE(in_list(dev->mc, group));
    fdb_request del(RTM_DELNEIGH, nd(dev->ifindex, PERMANENT, SELF), {{LLADDR, group}});
    EXPECT_EQ(del.run(rtnl_fdb_del_request), 0);
    EXPECT_FALSE(in_list(dev->mc, group));
    // Counts the delete's message alone, since run() started again from zero.
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes)->nlmsg_type, RTM_DELNEIGH);
}

TEST_F(RtnlFdb, refusals_give_their_error_and_text_and_leave_the_lists_alone)
{
    net_device *dev = add("fd1");
    net_device *lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    const int ix = dev->ifindex;
    // Each row breaks one rule. VLAN ids 0 and 4095 lie outside the valid 1 to 4094 and are
    // refused while parsing, with a text; 10 is valid there and is refused only later by the
    // default add, which writes a console line instead.
    const struct {
        const char *what;
        bool del;
        nd_header ndm;
        std::vector<std::pair<int, std::vector<u8>>> attrs;
        // The 8 bytes of the short header still hold the family and a valid index, so the length
        // is the only thing left to object to.
        int header_len;
        int want;
        const char *text; // the acknowledgement's, or null
        const char *logged; // a console line, or null
    } cases[] = {
        {"short header", false, nd(ix, PERMANENT, SELF), {}, 8, -EINVAL, "Invalid header length", nullptr},
        {"index 0", false, nd(0, PERMANENT, SELF), {{LLADDR, stp}}, 12, -EINVAL, "invalid ifindex", nullptr},
        {"unknown index", false, nd(9999, PERMANENT, SELF), {{LLADDR, stp}}, 12, -ENODEV, "unknown ifindex", nullptr},
        {"no address", false, nd(ix, PERMANENT, SELF), {}, 12, -EINVAL, "invalid address", nullptr},
        {"short address", false, nd(ix, PERMANENT, SELF), {{LLADDR, {1, 2, 3, 4}}}, 12, -EINVAL, "invalid address",
         nullptr},
        {"not Ethernet", false, nd(lo->ifindex, PERMANENT, SELF), {{LLADDR, stp}}, 12, -EINVAL,
         "FDB add only supported for Ethernet devices", nullptr},
        {"not Ethernet, delete", true, nd(lo->ifindex, PERMANENT, SELF), {{LLADDR, stp}}, 12, -EINVAL,
         "FDB delete only supported for Ethernet devices", nullptr},
        {"vlan 4095", false, nd(ix, PERMANENT, SELF), {{LLADDR, stp}, {VLAN, le16(4095)}}, 12, -EINVAL,
         "invalid vlan id", nullptr},
        {"vlan 0", false, nd(ix, PERMANENT, SELF), {{LLADDR, stp}, {VLAN, le16(0)}}, 12, -EINVAL, "invalid vlan id",
         nullptr},
        {"one-byte vlan", false, nd(ix, PERMANENT, SELF), {{LLADDR, stp}, {VLAN, {7}}}, 12, -EINVAL,
         "invalid vlan attribute size", nullptr},
        {"vlan 10 on the default", false, nd(ix, PERMANENT, SELF), {{LLADDR, stp}, {VLAN, le16(10)}}, 12, -EINVAL,
         nullptr, "fd1: vlans aren't supported yet for dev_uc|mc_add()"},
        {"dynamic entry", false, nd(ix, REACHABLE, SELF), {{LLADDR, stp}}, 12, -EINVAL, nullptr,
         "fd1: FDB only supports static addresses"},
        {"delete with state 0", true, nd(ix, 0, SELF), {{LLADDR, stp}}, 12, -EINVAL, nullptr,
         "fd1: FDB only supports static addresses"},
        {"no flags and no bridge port", false, nd(ix, PERMANENT, 0), {{LLADDR, stp}}, 12, -EOPNOTSUPP, nullptr,
         nullptr},
        {"master asked of no bridge port", false, nd(ix, PERMANENT, MASTER), {{LLADDR, stp}}, 12, -EOPNOTSUPP,
         nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Two rows expect the same console line about static addresses. Without clearing, the line
        // of the first would satisfy the second.
        seam_log_clear();
        // The constructor takes an initializer list, which a row's vector cannot become, so the
        // attributes are put afterwards and the message is closed a second time.
        fdb_request r(c.del ? RTM_DELNEIGH : RTM_NEWNEIGH, c.ndm, {}, NLM_F_REQUEST, c.header_len);
        for (const auto &a : c.attrs)
            ASSERT_EQ(nla_put(r.skb, a.first, (int)a.second.size(), a.second.data()), 0);
        nlmsg_end(r.skb, r.hdr());
        EXPECT_EQ(r.run(c.del ? rtnl_fdb_del_request : rtnl_fdb_add_request), c.want) << c.what;
        // A null text means that the row makes no claim about the message, not that there must be
        // none.
        if (c.text) {
            EXPECT_STREQ(r.ack.msg, c.text) << c.what;
        }
        if (c.logged) {
            EXPECT_NE(strstr(seam_log(), c.logged), nullptr) << c.what << ": " << seam_log();
        }
        EXPECT_EQ(seam_rtnl_sent_count, 0) << c.what;
    }
    EXPECT_EQ(netdev_uc_count(dev), 0);
    EXPECT_EQ(netdev_mc_count(dev), 0);

    // Delete needs the capability, checked before anything else.
    seam_rtnl_sender_capable = false;
    // This request is also malformed, with a 4-byte header and index 0. Getting -EPERM rather than
    // -EINVAL shows that the capability is looked at first.
    fdb_request r(RTM_DELNEIGH, nd(0, 0, 0), {}, NLM_F_REQUEST, 4);
    EXPECT_EQ(r.run(rtnl_fdb_del_request), -EPERM);
}

// The master's part comes first and the device's part second, each clearing its own flag bit. With
// neither bit set, a bridge port is treated as if the master had been asked.
TEST_F(RtnlFdb, a_port_hands_the_entry_to_its_master_and_both_flags_reach_both)
{
    net_device *br = add("fbr0", master_setup);
    net_device *port = add("fp0");
    enslave(port, br);
    {
        fdb_request r(RTM_NEWNEIGH, nd(port->ifindex, PERMANENT, 0), {{LLADDR, stp}},
                      NLM_F_REQUEST | NLM_F_CREATE);
        EXPECT_EQ(r.run(rtnl_fdb_add_request), 0);
        EXPECT_EQ(ops_seen.adds, 1);
        // The flags of the netlink header reach the operation unchanged, so a master can tell
        // create from replace.
        EXPECT_EQ(ops_seen.last_flags, NLM_F_REQUEST | NLM_F_CREATE);
        EXPECT_FALSE(in_list(port->uc, stp)) << "the master keeps it";
        EXPECT_EQ(seam_rtnl_sent_count, 0) << "only self entries are announced here";
    }
    {
        fdb_request r(RTM_NEWNEIGH, nd(port->ifindex, PERMANENT, MASTER | SELF), {{LLADDR, stp}});
        EXPECT_EQ(r.run(rtnl_fdb_add_request), 0);
        EXPECT_EQ(ops_seen.adds, 2);
        EXPECT_TRUE(in_list(port->uc, stp));
        // Both bits are gone: the master took MASTER, the default add took SELF. Only the second
        // part sends a message, hence the count of one below.
        EXPECT_EQ(r.ndm()->flags, 0);
        EXPECT_EQ(seam_rtnl_sent_count, 1);
    }
    {
        fdb_request r(RTM_DELNEIGH, nd(port->ifindex, PERMANENT, MASTER), {{LLADDR, stp}});
        EXPECT_EQ(r.run(rtnl_fdb_del_request), 0);
        EXPECT_EQ(ops_seen.dels, 1);
        EXPECT_EQ(r.ndm()->flags, 0);
    }
    // A master without the operation.
    net_device *br2 = add("fbr1", eth_setup);
    // Marked as a bridge but using the empty operation table, so the port has a master that cannot
    // take the entry. The request also sets SELF, to show that the error ends it before the port's
    // own list is touched.
    br2->priv_flags |= IFF_EBRIDGE;
    net_device *port2 = add("fp1");
    enslave(port2, br2);
    fdb_request r(RTM_NEWNEIGH, nd(port2->ifindex, PERMANENT, MASTER | SELF), {{LLADDR, stp}});
    EXPECT_EQ(r.run(rtnl_fdb_add_request), -EOPNOTSUPP);
    EXPECT_FALSE(in_list(port2->uc, stp)) << "the device's part is not tried after the master failed";
}

TEST_F(RtnlFdb, get_picks_the_answering_device_and_says_why_it_refuses)
{
    net_device *br = add("gbr0", master_setup);
    net_device *port = add("gp0");
    net_device *lone = add("gl0");
    enslave(port, br);
    const int P = port->ifindex, B = br->ifindex, L = lone->ifindex;
    // Many rows share -EINVAL, so the text is what tells which check refused. The second row also
    // carries a VNI attribute, which is accepted, whereas the index attribute in a later row is
    // not.
    const struct {
        const char *what;
        nd_header ndm;
        std::vector<std::pair<int, std::vector<u8>>> attrs;
        int want;
        const char *text;
    } cases[] = {
        {"port, master answers", nd(P, 0, 0), {{LLADDR, stp}}, 0, nullptr},
        {"the bridge by attribute 9", nd(0, 0, 0), {{LLADDR, stp}, {MASTER_ATTR, u32v(B)}, {VNI, u32v(5)}}, 0, nullptr},
        {"both", nd(P, 0, 0), {{LLADDR, stp}, {MASTER_ATTR, u32v(B)}}, -EINVAL, "Master and device are mutually exclusive"},
        {"no address", nd(P, 0, 0), {}, -EINVAL, "Missing lookup address for fdb get request"},
        {"short address", nd(P, 0, 0), {{LLADDR, {1, 2}}}, -EINVAL, "Invalid address in fdb get request"},
        {"state set", nd(P, PERMANENT, 0), {{LLADDR, stp}}, -EINVAL, "Invalid values in header for fdb get request"},
        {"other flags", nd(P, 0, 0x1), {{LLADDR, stp}}, -EINVAL, "Invalid flags in header for fdb get request"},
        {"other attribute", nd(P, 0, 0), {{LLADDR, stp}, {IFINDEX_ATTR, u32v(1)}}, -EINVAL,
         "Unsupported attribute in fdb get request"},
        {"unknown device", nd(9999, 0, 0), {{LLADDR, stp}}, -ENODEV, "Unknown device ifindex"},
        {"unknown master", nd(0, 0, 0), {{LLADDR, stp}, {MASTER_ATTR, u32v(9999)}}, -EINVAL, "Invalid master ifindex"},
        {"not a port", nd(L, 0, 0), {{LLADDR, stp}}, -EINVAL, "Device is not a bridge port"},
        {"self without the operation", nd(L, 0, SELF), {{LLADDR, stp}}, -EOPNOTSUPP,
         "Fdb get operation not supported by device"},
        {"nothing named", nd(0, 0, 0), {{LLADDR, stp}}, -ENODEV, "No device specified"},
        {"vlan 4095", nd(P, 0, 0), {{LLADDR, stp}, {VLAN, le16(4095)}}, -EINVAL, "invalid vlan id"},
    };
    for (const auto &c : cases) {
        fdb_request r(RTM_GETNEIGH, c.ndm, {});
        for (const auto &a : c.attrs)
            ASSERT_EQ(nla_put(r.skb, a.first, (int)a.second.size(), a.second.data()), 0);
        nlmsg_end(r.skb, r.hdr());
        // Refused and answered requests are mixed in the table, so the count is compared with its
        // value just before the call, not with a fixed number.
        const int gets = ops_seen.gets;
        EXPECT_EQ(r.run(rtnl_fdb_get_request), c.want) << c.what;
        if (c.text) {
            EXPECT_STREQ(r.ack.msg, c.text) << c.what;
        }
        if (!c.want) {
            EXPECT_EQ(ops_seen.gets, gets + 1) << c.what;
            ASSERT_EQ(seam_rtnl_sent_count, 1) << c.what;
            EXPECT_EQ(seam_rtnl_log[0].kind, 1);
            // 55 is the port id that the constructor put in the control block: the answer goes to
            // whoever asked.
            EXPECT_EQ(seam_rtnl_log[0].pid, 55u);
        }
    }
}

// A dump of type 30 over the name space, one buffer at a time.
struct fdb_dump {
    sock ksk{};
    sock usk{};
    skbuff *req;
    netlink_ack_info ack{};
    // Holds the position of the dump between calls. The same object must be passed to each step,
    // and a fresh fdb_dump starts again from the first entry.
    netlink_callback cb = {};
    fdb_dump(int payload_len, std::initializer_list<std::pair<int, std::vector<u8>>> attrs, bool strict)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        req = alloc_skb(256, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->sk = &usk;
        netlink_cb(req)->portid = 66;
        nlmsghdr *h = nlmsg_put(req, 66, 8, RTM_GETNEIGH, payload_len, NLM_F_REQUEST | NLM_F_DUMP);
        memset(nlmsg_data(h), 0, (size_t)payload_len);
        *static_cast<u8 *>(nlmsg_data(h)) = FAMILY_BRIDGE;
        for (const auto &a : attrs)
            EXPECT_EQ(nla_put(req, a.first, (int)a.second.size(), a.second.data()), 0);
        nlmsg_end(req, h);
        cb.skb = req;
        cb.nlh = h;
        cb.extack = &ack;
        cb.strict_check = strict;
    }
    ~fdb_dump() { kfree_skb(req); }
    // The (index, first address octet, last octet) of each message.
    int step(unsigned int room, std::vector<std::string> *seen)
    {
        skbuff *out = alloc_skb(room, GFP_KERNEL);
        out->sk = &ksk;
        rtnl_lock();
        const int ret = rtnl_fdb_dump_request(out, &cb);
        rtnl_unlock();
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
            nd_header n;
            memcpy(&n, nlmsg_data(h), sizeof n);
            const netlink_attribute *a = nla_find(nlmsg_attrdata(h, sizeof n), nlmsg_attrlen(h, sizeof n), LLADDR);
            const u8 *m = a ? static_cast<const u8 *>(nla_data(a)) : nullptr;
            // An entry of device 12 with address 02:00:00:00:00:10 becomes "12:2.16". A message
            // with the wrong flags or state gets a trailing "!", which no expected string has, so
            // a comparison of the lists fails.
            seen->push_back(std::to_string(n.ifindex) + ":" + (m ? std::to_string(m[0]) + "." + std::to_string(m[5]) : "-") +
                            (h->nlmsg_flags == NLM_F_MULTI && n.flags == SELF && n.state == PERMANENT ? "" : "!"));
            // Messages start on 4-byte boundaries, so the step is the length rounded up, not the
            // bare length.
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        kfree_skb(out);
        return ret;
    }
};

TEST_F(RtnlFdb, dump_resumes_inside_a_device_and_sends_every_entry_once)
{
    net_device *a = add("fa0"), *b = add("fb0");
    std::vector<std::string> want;
    for (net_device *d : {a, b}) {
        for (u8 i = 0; i < 3; i++) {
            // The lowest bit of the first octet picks the list: 0x02 has it clear and goes to the
            // unicast one, 0x01 has it set and goes to the multicast one. That makes six entries
            // per device and twelve in all.
            const std::vector<u8> uc = mac(0x02, 0, 0, 0, 0, (u8)(0x10 + i));
            const std::vector<u8> mc = mac(0x01, 0, 0x5e, 0, 0, (u8)(0x20 + i));
            fdb_request r1(RTM_NEWNEIGH, nd(d->ifindex, PERMANENT, SELF), {{LLADDR, uc}});
            ASSERT_EQ(r1.run(rtnl_fdb_add_request), 0);
            fdb_request r2(RTM_NEWNEIGH, nd(d->ifindex, PERMANENT, SELF), {{LLADDR, mc}});
            ASSERT_EQ(r2.run(rtnl_fdb_add_request), 0);
            want.push_back(std::to_string(d->ifindex) + ":2." + std::to_string(0x10 + i));
            want.push_back(std::to_string(d->ifindex) + ":1." + std::to_string(0x20 + i));
        }
    }
    // Unicast and multicast entries are interleaved here but the dump is free to order them
    // otherwise, so both sides are sorted. A lost or a repeated entry still makes the lists
    // differ.
    std::stable_sort(want.begin(), want.end());
    // Room for one entry, then two, then all: each way every entry once.
    for (unsigned int room : {48u, 80u, 4096u}) {
        fdb_dump dump(sizeof(nd_header), {}, false);
        std::vector<std::string> seen;
        int rounds = 0;
        // Twelve entries need about a dozen rounds even one at a time, so the limit of 40 only
        // stops a dump that never finishes.
        while (dump.step(room, &seen) > 0 && ++rounds < 40) {
        }
        std::stable_sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, want) << room;
    }
    // A port filter by attribute, strictly.
    fdb_dump one(sizeof(nd_header), {{IFINDEX_ATTR, u32v((u32)b->ifindex)}}, true);
    std::vector<std::string> seen;
    while (one.step(4096, &seen) > 0 && seen.size() < 40) {
    }
    EXPECT_EQ(seen.size(), 6u);
    // The colon belongs to the prefix, otherwise index 5 would also match entries of index 51.
    for (const auto &s : seen)
        EXPECT_EQ(s.rfind(std::to_string(b->ifindex) + ":", 0), 0u) << s;
}

TEST_F(RtnlFdb, dump_filters_are_checked_strictly_and_read_loosely)
{
    // In the loose row with 20 bytes, 12 of header and 8 of attribute are taken for a neighbour
    // request, and the missing bridge goes unnoticed. With a 16-byte link header in front, the
    // master attribute is read and gives -ENODEV.
    const struct {
        const char *what;
        int payload;
        std::vector<std::pair<int, std::vector<u8>>> attrs;
        bool strict;
        int want;
        const char *text;
    } cases[] = {
        {"strict, attribute 2", 12, {{LLADDR, stp}}, true, -EINVAL, "Unsupported attribute in fdb dump request"},
        {"strict, short", 8, {}, true, -EINVAL, "Invalid header for fdb dump request"},
        {"strict, short index attribute", 12, {{IFINDEX_ATTR, {1, 2}}}, true, -EINVAL,
         "Invalid IFINDEX attribute in fdb dump request"},
        {"strict, short master attribute", 12, {{MASTER_ATTR, {1}}}, true, -EINVAL,
         "Invalid MASTER attribute in fdb dump request"},
        {"strict, unknown bridge", 12, {{MASTER_ATTR, u32v(9999)}}, true, -ENODEV, nullptr},
        {"loose, 20-byte payload", 12, {{MASTER_ATTR, u32v(9999)}}, false, 0, nullptr},
        {"loose, too short for a link header", 13, {}, false, -EINVAL, "Invalid header length"},
        {"loose, link header naming a missing bridge", 16, {{IFLA_MASTER, u32v(9999)}}, false, -ENODEV, nullptr},
    };
    for (const auto &c : cases) {
        fdb_dump d(c.payload, {}, c.strict);
        for (const auto &a : c.attrs)
            ASSERT_EQ(nla_put(d.req, a.first, (int)a.second.size(), a.second.data()), 0);
        nlmsg_end(d.req, const_cast<nlmsghdr *>(d.cb.nlh));
        // An unaligned length only a hand-written header has.
        if (c.payload % 4)
            const_cast<nlmsghdr *>(d.cb.nlh)->nlmsg_len = (u32)(NLMSG_HDRLEN + c.payload);
        std::vector<std::string> seen;
        const int ret = d.step(4096, &seen);
        // A dump that wrote entries returns a positive number, so for a row expecting success any
        // result from 0 up is right.
        if (c.want) {
            EXPECT_EQ(ret, c.want) << c.what;
        } else {
            EXPECT_GE(ret, 0) << c.what;
        }
        if (c.text) {
            EXPECT_STREQ(d.ack.msg, c.text) << c.what;
        }
    }
}

TEST_F(RtnlFdb, bridge_set_and_delete_write_back_what_is_left_undone)
{
    net_device *br = add("sbr0", master_setup);
    net_device *port = add("sp0");
    enslave(port, br);
    // Builds a link request whose IFLA_AF_SPEC nest holds the given attributes. In each inner
    // vector the first byte is the attribute type and the rest its payload, so {1, 5} is attribute
    // 1 with a single byte. The caller owns the result.
    auto link_req = [](int type, u8 family, int index, std::vector<std::vector<u8>> nested) {
        auto *r = new fdb_request(type, {}, {}, NLM_F_REQUEST, sizeof(ifinfomsg));
        auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(r->hdr()));
        ifm->ifi_family = family;
        ifm->ifi_index = index;
        netlink_attribute *n = nla_nest_start(r->skb, IFLA_AF_SPEC);
        for (const auto &a : nested)
            EXPECT_EQ(nla_put(r->skb, a[0], (int)a.size() - 1, a.data() + 1), 0);
        // The nest has to be closed before the message, as its own length is fixed here and the
        // message length after it.
        nla_nest_end(r->skb, n);
        nlmsg_end(r->skb, r->hdr());
        return r;
    };
    // IFLA_BRIDGE_FLAGS with a u16 in the host's byte order, as nla_put_u16 writes it.
    auto flags_attr = [](u16 v) {
        std::vector<u8> a(3);
        a[0] = 0;
        memcpy(&a[1], &v, sizeof(v));
        return a;
    };
    // Reads the flags out of the request after the handler has changed them. Use it only on
    // requests built with flags_attr, because the attribute must be there to be read.
    auto flags_of = [](fdb_request *r) {
        const netlink_attribute *spec =
            nla_find(nlmsg_attrdata(r->hdr(), sizeof(ifinfomsg)), nlmsg_attrlen(r->hdr(), sizeof(ifinfomsg)), IFLA_AF_SPEC);
        const netlink_attribute *f = nla_find(static_cast<const netlink_attribute *>(nla_data(spec)), nla_len(spec), 0);
        return nla_get_u16(f);
    };
    // Master and self: the master does its part, the port has no operation.
    std::unique_ptr<fdb_request> r(link_req(RTM_SETLINK, FAMILY_BRIDGE, port->ifindex, {flags_attr(0x3)}));
    // The error does not mean that nothing happened. Of 0x3 the master has taken 0x1, and the 0x2
    // that remains tells the sender which half failed.
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -EOPNOTSUPP);
    EXPECT_EQ(ops_seen.setlinks, 1);
    EXPECT_EQ(flags_of(r.get()), 0x2) << "self is left";

    // Self on the bridge itself: done and announced on group 1.
    r.reset(link_req(RTM_SETLINK, FAMILY_BRIDGE, br->ifindex, {flags_attr(0x2)}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), 0);
    EXPECT_EQ(flags_of(r.get()), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, 1u);

    r.reset(link_req(RTM_DELLINK, FAMILY_BRIDGE, port->ifindex, {flags_attr(0x1)}));
    EXPECT_EQ(r->run(rtnl_bridge_del_request), 0);
    EXPECT_EQ(ops_seen.dellinks, 1);
    EXPECT_EQ(flags_of(r.get()), 0);

    // Family 2 is not the bridge family, and it is refused although the index is valid.
    r.reset(link_req(RTM_SETLINK, 2, port->ifindex, {}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -EPFNOSUPPORT);
    r.reset(link_req(RTM_SETLINK, FAMILY_BRIDGE, 9999, {}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -ENODEV);
    EXPECT_STREQ(r->ack.msg, "unknown ifindex");
    r.reset(link_req(RTM_SETLINK, FAMILY_BRIDGE, port->ifindex, {{1, 5}}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -EINVAL) << "a one-byte mode";
    r.reset(link_req(RTM_SETLINK, FAMILY_BRIDGE, port->ifindex, {flags_attr(0x4)}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -EOPNOTSUPP) << "neither master nor self";
    // No master to ask.
    net_device *lone = add("sl0");
    // Without a flags attribute the request goes to the master by default, and this device has
    // none.
    r.reset(link_req(RTM_SETLINK, FAMILY_BRIDGE, lone->ifindex, {}));
    EXPECT_EQ(r->run(rtnl_bridge_set_request), -EOPNOTSUPP);
}

TEST_F(RtnlFdb, default_bridge_link_message_is_whole_or_absent_and_lists_port_flags_in_order)
{
    net_device *br = add("dbr0", master_setup);
    net_device *port = add("dp0");
    enslave(port, br);
    // mask chooses which port flags are listed and values says which are on. Here 0x1 and 0x8 must
    // appear as 0, and 0x4 and 0x100000 as 1.
    const u32 mask = 0x1 | 0x4 | 0x8 | 0x100000, values = 0x4 | 0x100000;
    skbuff *big = alloc_skb(4096, GFP_KERNEL);
    rtnl_lock();
    ASSERT_EQ(ndo_dflt_bridge_getlink(big, 1, 2, port, 3, values, mask, 0, 0, nullptr), 0);
    rtnl_unlock();
    const auto *h = reinterpret_cast<const nlmsghdr *>(big->data);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWLINK);
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(h));
    EXPECT_EQ(ifm->ifi_family, FAMILY_BRIDGE);
    EXPECT_EQ(ifm->ifi_index, port->ifindex);
    const netlink_attribute *attrs = nlmsg_attrdata(h, sizeof *ifm);
    const int len = nlmsg_attrlen(h, sizeof *ifm);
    ASSERT_NE(nla_find(attrs, len, IFLA_MASTER), nullptr);
    EXPECT_EQ(nla_get_u32(nla_find(attrs, len, IFLA_MASTER)), (u32)br->ifindex);
    // The port was registered but never opened, so it is reported as down.
    EXPECT_EQ(nla_get_u8(nla_find(attrs, len, IFLA_OPERSTATE)), IF_OPER_DOWN);
    const netlink_attribute *spec = nla_find(attrs, len, IFLA_AF_SPEC);
    ASSERT_NE(spec, nullptr);
    // Attribute 0 of the nest holds the flags, where 0x2 marks the device's own answer; attribute
    // 1 holds the mode 3 passed in above.
    EXPECT_EQ(nla_get_u16(nla_find(static_cast<const netlink_attribute *>(nla_data(spec)), nla_len(spec), 0)), 0x2);
    EXPECT_EQ(nla_get_u16(nla_find(static_cast<const netlink_attribute *>(nla_data(spec)), nla_len(spec), 1)), 3);
    const netlink_attribute *pi = nla_find(attrs, len, IFLA_PROTINFO);
    ASSERT_NE(pi, nullptr);
    // Looks at the raw type field, because nla_type() strips the nested bit.
    EXPECT_TRUE(pi->type & NLA_F_NESTED);
    // In table order: 0x1 → 4, 0x8 → 7, 0x4 → 6, 0x100000 → 37.
    std::vector<std::pair<int, int>> got;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(pi)), nla_len(pi), rem)
        got.emplace_back(nla_type(a), nla_get_u8(a));
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{4, 0}, {7, 0}, {6, 1}, {37, 1}}));
    const unsigned int full = big->len;
    kfree_skb(big);
    // Tries each room from nothing up to 4 bytes short of the whole message. Netlink pads its
    // parts to 4 bytes, so steps of 4 reach every point at which the buffer can run out.
    for (unsigned int room = 0; room < full; room += 4) {
        skbuff *s = alloc_skb(room, GFP_KERNEL);
        // The allocation may give more tailroom than asked for, so the surplus is used up to leave
        // exactly room bytes.
        skb_put(s, skb_tailroom(s) - room);
        const unsigned int before = s->len;
        rtnl_lock();
        ASSERT_EQ(ndo_dflt_bridge_getlink(s, 1, 2, port, 3, values, mask, 0, 0, nullptr), -EMSGSIZE) << room;
        rtnl_unlock();
        // A message that did not fit must be taken back entirely, leaving the buffer at its
        // earlier length, or a reader would find a truncated one at its end.
        ASSERT_EQ(s->len, before) << room;
        kfree_skb(s);
    }
}

} // namespace
