// The old bridge ioctls on the host: bridges made and deleted by name,
// ports added by index, and the device-private command set with its
// capacities, records and rights. Argument words are 32 bits, so user
// buffers live below 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>
#include "support/user_pages.h"
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_uaccess.h"
#include "net_start.h"
#include "br_host.h"
#include "base/device_fixture_bus.h"
#include "support/percpu_fixture.h"
#include <net/proc_net.h>
#include <morvu/rcupdate.h>
#include <morvu/hardirq.h>
#include <net/br_private.h>
#include <net/dev_ioctl.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// The answer the host gives to capability checks: with true the changing commands go through, with
// false they end in -EPERM while the reading ones still work. It is one global for the whole
// process, so SetUp and TearDown both set it to true. A value of false left behind by a failed
// test would otherwise make the deletion of the bridge fail as well.
extern bool seam_capable;

namespace {

// The driver owns the frame once it returns NETDEV_TX_OK, so it has to free it here.
int port_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};

void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

// User memory a 32-bit word can address.
u8 *low_alloc(size_t len) { return map_user_words(len); }

// Cuts a pointer to its low 32 bits. That loses nothing only for memory from low_alloc; a stack or
// heap address above 4 GiB would come out as a different address.
u32 word(const void *p) { return (u32)(uintptr_t)p; }

// ADDBR, DELBR and GIFBR go to br_deviceless_ioctl, since they name a bridge or none at all.
// ADDIF, DELIF and PRIV are sent to an existing bridge device through br_dev_ioctl_entry.
constexpr unsigned int ADDBR = 0x89A0, DELBR = 0x89A1, ADDIF = 0x89A2, DELIF = 0x89A3, PRIV = 0x89F0, GIFBR = 0x8940;

// Each test gets a bridge "bri0", made through the ioctl itself, and two registered devices that
// are not yet its ports; add_ports enslaves them. All user memory comes from one low mapping with
// fixed places: argument words at 0, names at 2048 and output from 4096 on. The places do not
// overlap, so a name and the words that point to it can be in use together.
class BrIoctl : public ::testing::Test {
public:
    static constexpr size_t ARENA = 64 * 1024;
    u8 *arena = nullptr;  // argument words, then names
    u8 *out = nullptr;    // what the kernel copies out
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;

    void SetUp() override
    {
        br_host_start();
        seam_capable = true;
        arena = low_alloc(ARENA);
        ASSERT_NE(arena, nullptr);
        out = arena + 4096;
        ASSERT_EQ(make_bridge("bri0"), 0);
        brdev = __dev_get_by_name(&init_net, "bri0");
        ASSERT_NE(brdev, nullptr);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        rtnl_lock();
        for (u8 i = 0; i < 2; i++) {
            net_device *d = alloc_netdev(0, "ip%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x50, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            pdevs.push_back(d);
        }
        rtnl_unlock();
    }
    void TearDown() override
    {
        seam_capable = true;
        // Both global switches are reset before drop_bridge, which needs the capability and passes
        // a name that lies in the arena.
        seam_set_user_fault_range(nullptr, 0);
        // TearDown also runs when an assertion ended SetUp early, so the bridge and the arena may
        // be missing. The bridge goes before the devices because tests leave their ports enslaved,
        // and a device must not be freed while a bridge still lists it.
        if (brdev) {
            EXPECT_EQ(drop_bridge("bri0"), 0);
        }
        rtnl_lock();
        for (net_device *d : pdevs) {
            unregister_netdevice(d);
            free_netdev(d);
        }
        rtnl_unlock();
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        if (arena)
            munmap(arena, ARENA);
    }
    // The netdevice notifier does not run on the host: the bridge's VLAN
    // group comes and goes by hand around the ioctls.
    int make_bridge(const char *name, unsigned int cmd = ADDBR)
    {
        // A name of 16 characters or more fills all IFNAMSIZ bytes and leaves no terminator, which
        // is the input the long-name test wants. Shorter names are zero-padded.
        char *n = reinterpret_cast<char *>(arena + 2048);
        memset(n, 0, IFNAMSIZ);
        memcpy(n, name, strlen(name) < IFNAMSIZ ? strlen(name) : IFNAMSIZ);
        int err;
        if (cmd == ADDBR) {
            err = br_deviceless_ioctl(&init_net, ADDBR, n);
        } else {
            // The older form passes the same name by address, as the second of its argument words.
            // Those words are written at the start of the arena and leave the name at 2048 intact.
            u32 *a = args(2, word(n), 0);
            err = br_deviceless_ioctl(&init_net, GIFBR, a);
        }
        if (err)
            return err;
        // The lookup needs a terminated string, so the name is cut to 15 characters here:
        // "abcdefghijklmnop" is looked up as "abcdefghijklmno".
        char real[IFNAMSIZ] = {};
        memcpy(real, name, strlen(name) < IFNAMSIZ - 1 ? strlen(name) : IFNAMSIZ - 1);
        net_device *dev = __dev_get_by_name(&init_net, real);
        if (!dev)
            return -ENODEV;
        rtnl_lock();
        err = br_vlan_bridge_event_handler(dev, NETDEV_REGISTER, nullptr);
        rtnl_unlock();
        return err;
    }
    int drop_bridge(const char *name)
    {
        net_device *dev = __dev_get_by_name(&init_net, name);
        // The VLAN group has to go while the device can still be found, so the event comes before
        // the ioctl. A missing device is passed over and the ioctl still runs, which is how the
        // second drop of "brold" gets its -ENXIO.
        if (dev) {
            rtnl_lock();
            (void)br_vlan_bridge_event_handler(dev, NETDEV_UNREGISTER, nullptr);
            rtnl_unlock();
        }
        char *n = reinterpret_cast<char *>(arena + 2048);
        memset(n, 0, IFNAMSIZ);
        memcpy(n, name, strlen(name));
        return br_deviceless_ioctl(&init_net, DELBR, n);
    }
    u32 *args(u32 a0, u32 a1, u32 a2, u32 a3 = 0)
    {
        // There is one block of words for every call. The next call overwrites it and returns the
        // same pointer, so the words must be used before args is called again.
        u32 *a = reinterpret_cast<u32 *>(arena);
        a[0] = a0;
        a[1] = a1;
        a[2] = a2;
        a[3] = a3;
        return a;
    }
    int dev_ioctl(unsigned int cmd, s32 value)
    {
        ifreq_record ifr = {};
        memcpy(ifr.ifr_name, brdev->name, IFNAMSIZ);
        // The four bytes are an interface index for ADDIF and DELIF, and the 32-bit address of the
        // argument words for PRIV.
        memcpy(ifr.ifr_data, &value, 4);
        rtnl_lock();
        int err = br_dev_ioctl_entry(brdev, &ifr, (int)cmd);
        rtnl_unlock();
        return err;
    }
    int old_cmd(u32 a0, u32 a1, u32 a2, u32 a3 = 0)
    {
        // a0 is the number of the old command, and a1 to a3 are its arguments.
        return dev_ioctl(PRIV, (s32)word(args(a0, a1, a2, a3)));
    }
    void add_ports()
    {
        for (net_device *d : pdevs)
            ASSERT_EQ(dev_ioctl(ADDIF, d->ifindex), 0);
    }
};

TEST_F(BrIoctl, deviceless_commands_make_list_and_delete_bridges)
{
    u32 *a = args(0, 0, 0);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, a), 1) << "version";
    a = args(1, word(out), 16);
    // The fill pattern shows where the kernel stopped writing: the word behind the last returned
    // index must still be 0xeeeeeeee.
    memset(out, 0xee, 64);
    int n = br_deviceless_ioctl(&init_net, GIFBR, a);
    ASSERT_GE(n, 1);
    bool found = false;
    for (int i = 0; i < n; i++)
        found |= reinterpret_cast<s32 *>(out)[i] == brdev->ifindex;
    EXPECT_TRUE(found);
    EXPECT_EQ(reinterpret_cast<u32 *>(out)[n], 0xeeeeeeeeu) << "nothing past the count";
    // A capacity of 2047 is taken and 2048 is refused. The capacity is judged before the number of
    // bridges matters, since both calls would return the same short list.
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, args(1, word(out), 2048)), -ENOMEM);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, args(1, word(out), 2047)), n);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, args(7, 0, 0)), -EOPNOTSUPP);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, 0x89A5, a), -EOPNOTSUPP);

    // Sixteen bytes without a terminator make a fifteen-character name;
    // the old command form does the same.
    ASSERT_EQ(make_bridge("abcdefghijklmnop"), 0);
    EXPECT_NE(__dev_get_by_name(&init_net, "abcdefghijklmno"), nullptr);
    EXPECT_EQ(drop_bridge("abcdefghijklmno"), 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "abcdefghijklmno"), nullptr);
    ASSERT_EQ(make_bridge("brold", GIFBR), 0);
    EXPECT_NE(__dev_get_by_name(&init_net, "brold"), nullptr);
    EXPECT_EQ(drop_bridge("brold"), 0);
    EXPECT_EQ(drop_bridge("brold"), -ENXIO);

    // The range covers exactly the four argument words, so the first copy from user memory fails.
    seam_set_user_fault_range(arena, 16);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, arena), -EFAULT);
}

TEST_F(BrIoctl, ports_are_added_and_removed_by_index)
{
    add_ports();
    EXPECT_NE(br_port_get_rtnl(pdevs[0]), nullptr);
    EXPECT_EQ(dev_ioctl(ADDIF, 99999), -EINVAL);
    EXPECT_EQ(dev_ioctl(ADDIF, pdevs[0]->ifindex), -EBUSY);
    // Commands 5 and 4 of the old set do what DELIF and ADDIF do, here removing and adding back
    // the same port.
    EXPECT_EQ(old_cmd(5, (u32)pdevs[1]->ifindex, 0), 0);
    EXPECT_EQ(br_port_get_rtnl(pdevs[1]), nullptr);
    EXPECT_EQ(old_cmd(4, (u32)pdevs[1]->ifindex, 0), 0);
    EXPECT_NE(br_port_get_rtnl(pdevs[1]), nullptr);
    EXPECT_EQ(dev_ioctl(DELIF, pdevs[0]->ifindex), 0);
    EXPECT_EQ(br_port_get_rtnl(pdevs[0]), nullptr);
    EXPECT_EQ(dev_ioctl(0x89A4, 0), -EOPNOTSUPP);
}

TEST_F(BrIoctl, port_list_capacity_is_clamped_and_unused_numbers_are_zero)
{
    add_ports();
    // The result is the number of slots written, not the number of ports. A capacity of 0 stands
    // for 256, anything above 1024 is cut to 1024, and a negative one is refused.
    const struct {
        s32 capacity;
        int result;
    } cases[] = {{0, 256}, {3, 3}, {1, 1}, {2000, 1024}, {-1, -EINVAL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        memset(out, 0xee, 8192);
        int n = old_cmd(7, word(out), (u32)c.capacity);
        EXPECT_EQ(n, c.result);
        if (n <= 0)
            continue;
        const s32 *slot = reinterpret_cast<const s32 *>(out);
        // Slot i belongs to port number i. The two ports have numbers 1 and 2, so slot 0 is zero
        // and a capacity of 1 returns no port at all.
        for (int i = 0; i < n; i++) {
            bridge_port *p = br_port_by_number(br, (u16)i);
            EXPECT_EQ(slot[i], p ? p->dev->ifindex : 0) << i;
        }
        EXPECT_EQ(reinterpret_cast<const u32 *>(out)[n], 0xeeeeeeeeu);
    }
}

TEST_F(BrIoctl, fdb_records_stop_at_one_page_and_the_offset_skips_live_entries)
{
    add_ports();
    bridge_port *p = br_port_get_rtnl(pdevs[0]);
    p->state = BR_STATE_FORWARDING;
    local_bh_disable();
    rcu_read_lock();
    for (unsigned int i = 0; i < 300; i++) {
        // Splitting i over two bytes makes 300 distinct addresses. The 0x11 in the second byte
        // tells them from the ports' own addresses, which have 0 there.
        const u8 a[6] = {0x02, 0x11, 0, 0, (u8)(i >> 8), (u8)i};
        br_fdb_learn(br, p, a, 0, 0);
    }
    rcu_read_unlock();
    local_bh_enable();
    // Entries with a port: the learnt ones and the ports' own addresses.
    int total = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        total += f->dst != nullptr;
    ASSERT_GE(total, 300);
    memset(out, 0, 16 * 300);
    // A page of 4096 bytes holds 256 records of 16 bytes, so asking for 1000 still returns 256.
    // The offset counts entries that have a port: 256 leaves total - 256, and total leaves none.
    EXPECT_EQ(old_cmd(18, word(out), 1000, 0), 256);
    EXPECT_EQ(old_cmd(18, word(out), 1000, 256), total - 256);
    EXPECT_EQ(old_cmd(18, word(out), 10, (u32)total), 0);
    // A learnt record names its port.
    ASSERT_EQ(old_cmd(18, word(out), 256, 0), 256);
    int learnt = 0;
    for (int i = 0; i < 256; i++) {
        const auto *r = reinterpret_cast<const bridge_fdb_legacy *>(out) + i;
        if (r->mac_addr[1] == 0x11) {
            learnt++;
            EXPECT_EQ(r->port_no, p->port_no);
            EXPECT_EQ(r->is_local, 0);
        }
    }
    // Only the two ports' own addresses can take the place of learnt ones among the 256 records.
    EXPECT_GE(learnt, 254);
}

TEST_F(BrIoctl, information_records_carry_the_spanning_tree_values)
{
    add_ports();
    ASSERT_EQ(old_cmd(8, 1000, 0), 0) << "forward delay 10 s";
    // Priority 0x1234 shows up as the bytes 0x12 and 0x34 at offset 8, high byte first.
    ASSERT_EQ(old_cmd(15, 0x1234, 0), 0);
    memset(out, 0xee, 128);
    ASSERT_EQ(old_cmd(6, word(out), 0), 0);
    auto u32_at = [&](int off) {
        u32 v;
        memcpy(&v, out + off, 4);
        return v;
    };
    EXPECT_EQ(out[8], 0x12);
    EXPECT_EQ(out[9], 0x34);
    EXPECT_EQ(u32_at(40), 1000u) << "configured forward delay";
    EXPECT_EQ(u32_at(28), (u32)br->forward_delay);
    EXPECT_EQ(u32_at(48), (u32)br->ageing_time);
    EXPECT_EQ(out[47], 0) << "STP off";
    EXPECT_EQ(u32_at(52), 0u) << "collection interval";

    bridge_port *p = br_port_get_rtnl(pdevs[1]);
    memset(out, 0xee, 64);
    ASSERT_EQ(old_cmd(13, word(out), p->port_no), 0);
    u16 port_id;
    memcpy(&port_id, out + 16, 2);
    EXPECT_EQ(port_id, p->port_id);
    EXPECT_EQ(u32_at(20), p->path_cost);
    EXPECT_EQ(out[28], p->state);
    EXPECT_EQ(u32_at(44), 0u) << "trailing bytes zero";
    EXPECT_EQ(old_cmd(13, word(out), 77), -EINVAL);
    // Cut to 16 bits this would be the valid number of the port, so the refusal shows that the
    // whole word is compared.
    EXPECT_EQ(old_cmd(13, word(out), 0x10000u + p->port_no), -EINVAL);

    seam_set_user_fault_range(out, 72);
    EXPECT_EQ(old_cmd(6, word(out), 0), -EFAULT);
}

TEST_F(BrIoctl, port_priority_and_cost_reach_the_port_and_announce_it)
{
    add_ports();
    bridge_port *p = br_port_get_rtnl(pdevs[0]);
    seam_rtnl_sent_count = 0; // the log holds a few messages only
    const int sent = 0;
    // Each accepted change sends one message, so two are expected. The four refused ones below
    // must neither send anything nor alter the two values.
    EXPECT_EQ(old_cmd(16, p->port_no, 10), 0);
    EXPECT_EQ(p->priority, 10);
    EXPECT_EQ(old_cmd(17, p->port_no, 4000), 0);
    EXPECT_EQ(p->path_cost, 4000u);
    EXPECT_EQ(seam_rtnl_sent_count, sent + 2);
    EXPECT_EQ(old_cmd(16, p->port_no, 64), -ERANGE);
    EXPECT_EQ(old_cmd(17, p->port_no, 0), -ERANGE);
    EXPECT_EQ(old_cmd(17, 0x10000u + p->port_no, 5), -EINVAL);
    EXPECT_EQ(old_cmd(16, 900, 5), -EINVAL);
    EXPECT_EQ(p->priority, 10);
    EXPECT_EQ(p->path_cost, 4000u);
    EXPECT_EQ(seam_rtnl_sent_count, sent + 2);
}

TEST_F(BrIoctl, without_the_capability_reads_work_and_changes_are_refused)
{
    add_ports();
    bridge_port *p = br_port_get_rtnl(pdevs[0]);
    const unsigned long fd = br->bridge_forward_delay;
    const u8 prio = p->priority;
    seam_capable = false;
    EXPECT_EQ(old_cmd(6, word(out), 0), 0);
    EXPECT_EQ(old_cmd(7, word(out), 0), 256);
    EXPECT_EQ(old_cmd(13, word(out), p->port_no), 0);
    EXPECT_GE(old_cmd(18, word(out), 10), 0);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, args(0, 0, 0)), 1);

    // Each row is a command with its first two arguments. Adding a device that is already a port
    // would give -EBUSY to a caller with rights, so -EPERM there shows that rights are looked at
    // first.
    const u32 changes[][3] = {
        {4, (u32)pdevs[0]->ifindex, 0}, {5, (u32)pdevs[0]->ifindex, 0}, {8, 500, 0}, {9, 100, 0}, {10, 1000, 0},
        {11, 100, 0}, {14, 1, 0}, {15, 5, 0}, {16, p->port_no, 5}, {17, p->port_no, 5},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(old_cmd(c[0], c[1], c[2]), -EPERM);
    }
    EXPECT_EQ(dev_ioctl(DELIF, pdevs[0]->ifindex), -EPERM);
    char *n = reinterpret_cast<char *>(arena + 2048);
    strcpy(n, "brx");
    EXPECT_EQ(br_deviceless_ioctl(&init_net, ADDBR, n), -EPERM);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, GIFBR, args(2, word(n), 0)), -EPERM);
    EXPECT_EQ(br_deviceless_ioctl(&init_net, DELBR, brdev->name), -EPERM);
    // The capability comes back before the two unknown commands, so their -EOPNOTSUPP is not a
    // matter of rights.
    seam_capable = true;
    EXPECT_EQ(br->bridge_forward_delay, fd);
    EXPECT_EQ(p->priority, prio);
    EXPECT_NE(br_port_get_rtnl(pdevs[0]), nullptr);
    EXPECT_EQ(br->stp_state, BR_NO_STP);
    EXPECT_EQ(old_cmd(12, 100, 0), -EOPNOTSUPP);
    EXPECT_EQ(old_cmd(19, 0, 0), -EOPNOTSUPP);
}

// The device request path reaches the bridge without checking rights
// itself, so an unprivileged brctl can still read.
TEST_F(BrIoctl, socket_requests_leave_the_rights_to_the_bridge)
{
    add_ports();
    const unsigned long fd = br->bridge_forward_delay;
    // Unlike dev_ioctl, this goes through the general dispatcher and finds the bridge by the name
    // in the record. The caller takes no rtnl lock here. Positive results, such as the 256 slots
    // of the port list, have to come back unchanged.
    auto request = [&](unsigned int cmd, u32 value) {
        ifreq_record ifr = {};
        memcpy(ifr.ifr_name, brdev->name, IFNAMSIZ);
        memcpy(ifr.ifr_data, &value, 4);
        bool copy_out = false;
        return netdev_ioctl_dispatch(&init_net, cmd, &ifr, &copy_out);
    };
    seam_capable = false;
    memset(out, 0xee, 72);
    EXPECT_EQ(request(PRIV, word(args(6, word(out), 0))), 0);
    EXPECT_EQ(out[0], br->root_id.prio[0]) << "information record copied out";
    EXPECT_EQ(request(PRIV, word(args(7, word(out), 0))), 256);
    EXPECT_EQ(request(PRIV, word(args(8, 500, 0))), -EPERM);
    EXPECT_EQ(request(PRIV, word(args(4, (u32)pdevs[1]->ifindex, 0))), -EPERM);
    EXPECT_EQ(request(ADDIF, (u32)pdevs[1]->ifindex), -EPERM);
    seam_capable = true;
    EXPECT_EQ(br->bridge_forward_delay, fd);
    EXPECT_EQ(request(PRIV, word(args(8, 500, 0))), 0);
    EXPECT_EQ(br->bridge_forward_delay, 500ul);
}

} // namespace
