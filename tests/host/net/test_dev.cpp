// Network devices on the host: naming and the registry, registration and
// the two-phase teardown, event replay, state changes, stacking, queues,
// features, address lists, link watch and interface requests, on fake
// Ethernet-like devices whose driver slots record calls.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_sched.h"
#include "seam/seam_umh.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include "kernel/ktest_sysfs.h"
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/dev_ioctl.h>
#include <net/ethtool.h>
#include <uapi/socket.h>
#include <morvu/nsproxy.h>
#include <morvu/user_namespace.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/net_utils.h>
#include <morvu/seq_file.h>
#include <morvu/cpu.h>
#include <net/proc_net.h>

namespace {

// Driver side.
int pre_up_refusal;           // error a listener returns for NETDEV_PRE_UP
int set_features_error;       // what ndo_set_features answers
int iflink_of_stacked;        // ndo_get_iflink answer, 0 for the own index
std::vector<int> ioctl_cmds;  // commands that reached the driver

int t_open(net_device *) { return 0; }
int t_stop(net_device *) { return 0; }
// Empty on purpose: the tests need the slot to be present, not to do something.
void t_rx_mode(net_device *) {}
int t_set_mac(net_device *dev, void *p)
{
    // Copies addr_len bytes, not the whole sa_data. That is why a test which changes addr_len sets
    // it back to 6.
    memcpy(dev->dev_addr, static_cast<sockaddr *>(p)->sa_data, dev->addr_len);
    return 0;
}
int t_ioctl(net_device *, ifreq_record *, int cmd)
{
    // A command arrives here after the dispatcher has let it through, so an empty list shows that
    // it was stopped earlier.
    ioctl_cmds.push_back(cmd);
    return 0;
}
int t_set_features(net_device *, netdev_features_t) { return set_features_error; }
// An answer other than the device's own index makes it look stacked on another device, which
// changes the state reported when the carrier is lost.
int t_iflink(const net_device *dev) { return iflink_of_stacked ? iflink_of_stacked : dev->ifindex; }

// The table has no slot for changing the carrier, and the sysfs test relies on that for its
// -EOPNOTSUPP.
constexpr netdev_ops test_ops = {
    .ndo_open = t_open,
    .ndo_stop = t_stop,
    .ndo_set_rx_mode = t_rx_mode,
    .ndo_set_mac_address = t_set_mac,
    .ndo_do_ioctl = t_ioctl,
    .ndo_set_features = t_set_features,
    .ndo_get_iflink = t_iflink,
};

// Runs inside alloc_netdev_mqs. Tests depend on these values: MTU 68 to 9000, type 1 as the family
// a new hardware address must carry, and flags that print as 0x1002 in sysfs.
void test_setup(net_device *dev)
{
    dev->dev_ops = &test_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->tx_queue_len = 1000;
}

// Listener side: every event as "EVENT name".
std::vector<std::string> events;
// Grows in step with events, entry for entry, so the two have to be cleared together.
std::vector<unsigned long> event_ms; // the fake clock at each event
unsigned long fake_ms;
// Name of the device whose NETDEV_REGISTER the listener refuses; empty refuses none, since a
// registered device has a name.
std::string refuse_register_of;
int rec_event(notifier_entry *, unsigned long ev, void *info)
{
    net_device *dev = netdev_notifier_info_to_dev(info);
    std::string name = netdev_cmd_to_name(ev) + 7; // without "NETDEV_"
    // Recorded before the refusals below, so a refused event shows up in the list as well.
    events.push_back(name + " " + dev->name);
    event_ms.push_back(fake_ms);
    if (ev == NETDEV_REGISTER && refuse_register_of == dev->name)
        return notifier_from_errno(-ENOSPC);
    if (ev == NETDEV_PRE_UP && pre_up_refusal)
        return notifier_from_errno(pre_up_refusal);
    return NOTIFY_DONE;
}
// One shared entry. A test that registers it with success must unregister it before it ends, or it
// would go on recording through the tests that follow.
notifier_entry recorder = {rec_event, nullptr, 0};

// The device is not registered yet. A caller that does not get it registered has to call
// free_netdev itself. name may be a pattern such as "eth%d", which registration turns into a free
// name.
net_device *alloc_dev(const char *name, unsigned int txqs = 1)
{
    return alloc_netdev_mqs(0, name, NET_NAME_USER, test_setup, txqs, 1);
}

int register_in(net_device *dev, net_namespace *ns = &init_net)
{
    // The name space is set before registration, because names and indexes are looked up and
    // entered there.
    dev->nd_net = ns;
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// A failed registration is reported but the pointer is still returned, so the caller's test goes
// on.
net_device *add_dev(const char *name, net_namespace *ns = &init_net, unsigned int txqs = 1)
{
    net_device *dev = alloc_dev(name, txqs);
    EXPECT_EQ(register_in(dev, ns), 0) << name;
    return dev;
}

// Unregistering takes the device out of the registry. The wait for outstanding references happens
// in rtnl_unlock, so this call does not return while someone still holds the device.
void remove_dev(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    free_netdev(dev); // marks it: the second phase frees it at unlock
    rtnl_unlock();
}

// Fake clock for the waits, in milliseconds.
unsigned long fake_now() { return fake_ms / 10; }

// init_net is shared by the whole program, so each test has to start and end with "lo" as its one
// device. SetUp asserts it, and TearDown removes whatever a test left behind.
class NetDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        dm_start_once(); // the "net" class needs the device model
        net_host_start();
        // The core starts once per process; later tests find the phase over. The proc directories
        // come first, since the core puts its files into them.
        if (dev_boot_phase) {
            proc_netdir_init(); // each name space's /proc/net, as start-up makes it
            ASSERT_EQ(netdev_core_start(), 0);
        }
        // Only "lo", which start-up made first.
        ASSERT_NE(init_net.loopback_dev, nullptr);
        // With both next and prev of the list head pointing at lo, the list has exactly one entry.
        ASSERT_EQ(init_net.dev_base_head.next, &init_net.loopback_dev->dev_list);
        ASSERT_EQ(init_net.dev_base_head.prev, &init_net.loopback_dev->dev_list);
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64; // as start-up sets it
        events.clear();
        event_ms.clear();
        refuse_register_of.clear();
        pre_up_refusal = set_features_error = iflink_of_stacked = 0;
        ioctl_cmds.clear();
        seam_capable = true;
        seam_log_clear();
        saved_ratelimit = net_ratelimit_state;
    }
    void TearDown() override
    {
        // Refused MTU changes spend the shared message budget.
        net_ratelimit_state = saved_ratelimit;
        seam_capable = true;
        net_device *dev, *tmp;
        // The safe form is needed because remove_dev unlinks and frees the current entry; the next
        // one has been remembered already.
        list_for_each_entry_safe(dev, tmp, &init_net.dev_base_head, dev_list)
            if (dev != init_net.loopback_dev)
                remove_dev(dev);
        rcu_barrier(); // what the removals freed after a grace period goes now
    }
    ratelimit_record saved_ratelimit;
};

// Names and the registry.

TEST_F(NetDev, name_validity)
{
    // A name has room for 15 characters and the terminator, so 15 pass and 16 do not. 0xa0 is the
    // no-break space of Latin-1 and counts as a space. Its literal is split because the escape
    // would otherwise take in the "b" as another hex digit.
    const struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"", false}, {".", false}, {"..", false}, {"...", true}, {"a/b", false}, {"a:b", false},
        {"a b", false}, {"a\tb", false}, {"a\xa0" "b", false}, {"0123456789abcdef", false},
        {"0123456789abcde", true}, {"eth0", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(dev_valid_name(c.name), c.valid) << c.name;
}

TEST_F(NetDev, pattern_takes_lowest_number_counting_alternative_names_and_canonical_forms_only)
{
    net_device *e0 = add_dev("eth0"), *e2 = add_dev("eth2");
    net_device *other = add_dev("other");
    rtnl_lock();
    // The name is put on the heap and not freed by the test: once the alternative name is created,
    // the string belongs to it.
    char *alt = static_cast<char *>(kmalloc(IFNAMSIZ, GFP_KERNEL));
    (void)strscpy(alt, "eth1", IFNAMSIZ);
    ASSERT_EQ(netdev_name_node_alt_create(other, alt), 0);
    rtnl_unlock();
    add_dev("eth01"); // parses as 1 but prints differently: does not take 1

    net_device *d = alloc_dev("eth%d");
    // 0 and 2 are taken by devices and 1 by the alternative name of "other", so 3 is the lowest
    // free number.
    ASSERT_EQ(register_in(d), 0);
    EXPECT_STREQ(d->name, "eth3");
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth1"), other);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "eth3"), d);

    // Serves only for trying out names and is not registered, so the test frees it by hand. After
    // each failure its name must still be "x".
    net_device *bad = alloc_dev("x");
    for (const char *pat : {"eth%d%d", "eth%s"})
        EXPECT_EQ(dev_alloc_name(bad, pat), -EINVAL) << pat;
    // Numbers 0-99 fill the 15 characters; 100 is cut to "...10", which is taken.
    for (int i = 0; i < 100; i++)
        add_dev("abcdefghijklm%d");
    EXPECT_EQ(dev_alloc_name(bad, "abcdefghijklm%d"), -ENFILE);
    EXPECT_STREQ(bad->name, "x");
    free_netdev(bad);

    net_device *dup = alloc_dev("eth0");
    // A refused registration leaves the device with the caller, which is why dup is freed here and
    // e0 still answers to the name.
    EXPECT_EQ(register_in(dup), -EEXIST);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), e0);
    free_netdev(dup);
    (void)e2;

    rtnl_lock();
    // Three ways to fail: a device's main name is no alternative name, "eth1" belongs to another
    // device, and "nope" exists nowhere.
    EXPECT_EQ(netdev_name_node_alt_destroy(other, "other"), -EINVAL);
    EXPECT_EQ(netdev_name_node_alt_destroy(e0, "eth1"), -EINVAL);
    EXPECT_EQ(netdev_name_node_alt_destroy(e0, "nope"), -ENOENT);
    EXPECT_EQ(netdev_name_node_alt_destroy(other, "eth1"), 0);
    rtnl_unlock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth1"), nullptr);
}

TEST_F(NetDev, index_wraps_to_one_and_skips_used_indexes)
{
    net_device *a = add_dev("a");
    EXPECT_GT(a->ifindex, 1);
    net_device *b = alloc_dev("b");
    b->ifindex = 1; // lo's
    ASSERT_EQ(register_in(b), -EBUSY);
    // Zero asks for the next free index. An index the caller sets is used as it stands or refused,
    // as the 1 was.
    b->ifindex = 0;
    ASSERT_EQ(register_in(b), 0);
    // The counter holds the last index handed out. The next device gets the largest int, and the
    // one after it starts over from 1 and passes over indexes in use.
    init_net.ifindex = 0x7ffffffe;
    net_device *c = add_dev("c"), *d = add_dev("d");
    EXPECT_EQ(c->ifindex, 0x7fffffff);
    // 1 is lo's; the next free one follows.
    EXPECT_NE(d->ifindex, a->ifindex);
    EXPECT_NE(d->ifindex, b->ifindex);
    EXPECT_GE(d->ifindex, 2);
    EXPECT_EQ(__dev_get_by_index(&init_net, c->ifindex), c);
    char name[IFNAMSIZ];
    EXPECT_EQ(dev_name_by_index(&init_net, name, d->ifindex), 0);
    EXPECT_STREQ(name, "d");
    EXPECT_EQ(dev_name_by_index(&init_net, name, 12345), -ENODEV);
}

// 255 characters is the longest alias. A longer one is refused without touching the stored text,
// and length 0 removes it.
TEST_F(NetDev, alias_limits)
{
    net_device *d = add_dev("al0");
    char text[300];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(dev_set_alias(d, text, 255), 255);
    char buf[300];
    EXPECT_EQ(dev_read_alias(d, buf, sizeof buf), 255);
    EXPECT_EQ(dev_set_alias(d, text, 256), -EINVAL);
    EXPECT_EQ(dev_read_alias(d, buf, sizeof buf), 255); // unchanged
    EXPECT_EQ(dev_set_alias(d, text, 0), 0);
    EXPECT_EQ(dev_read_alias(d, buf, sizeof buf), 0);
}

// Events and teardown.

TEST_F(NetDev, late_listener_refusal_rolls_back_the_replay_in_order)
{
    net_device *a = add_dev("A"), *b = add_dev("B");
    rtnl_lock();
    // A is up, so the replay for a new listener has to send it UP after REGISTER; B is down and
    // gets REGISTER alone.
    ASSERT_EQ(dev_open(a, nullptr), 0);
    rtnl_unlock();
    net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(ns)) << PTR_ERR(ns);
    net_device *c = add_dev("C", ns), *d = add_dev("D", ns);
    // D comes last in the second name space, so the refusal arrives when there is the most to take
    // back.
    refuse_register_of = "D";
    EXPECT_EQ(register_netdevice_notifier(&recorder), -ENOSPC);
    // Each name space's "lo" comes first.
    std::vector<std::string> want = {"REGISTER lo",  "REGISTER A",  "UP A",        "REGISTER B",
                                     "REGISTER lo",  "REGISTER C",  "REGISTER D",  "UNREGISTER C",
                                     "UNREGISTER lo", "UNREGISTER lo", "GOING_DOWN A", "DOWN A",
                                     "UNREGISTER A", "UNREGISTER B"};
    // D's refused REGISTER gets no UNREGISTER. The name space where the replay stopped is undone
    // backwards, C before its lo. The finished one is then undone in list order, with A going
    // through GOING_DOWN and DOWN first because it was up.
    EXPECT_EQ(events, want);
    // Off the chain: a new device is not seen.
    events.clear();
    event_ms.clear();
    net_device *e = add_dev("E");
    EXPECT_TRUE(events.empty());
    (void)b;
    // C and D go before the name space does, so that its teardown has nothing to move to init_net.
    remove_dev(c);
    remove_dev(d);
    (void)e;
    put_net(ns);
    // Dropping the last reference just queues the teardown; this runs it.
    seam_workqueue_run();
    EXPECT_STREQ(netdev_cmd_to_name(0), "UNKNOWN_NETDEV_EVENT");
    // 34 is the last event with a name, so 0 and 35 are the neighbours on either side of the
    // range.
    EXPECT_STREQ(netdev_cmd_to_name(35), "UNKNOWN_NETDEV_EVENT");
    EXPECT_STREQ(netdev_cmd_to_name(34), "NETDEV_SVLAN_FILTER_DROP_INFO");
}

TEST_F(NetDev, refused_registration_returns_the_error_and_leaves_no_trace)
{
    ASSERT_EQ(register_netdevice_notifier(&recorder), 0);
    refuse_register_of = "ref0";
    // Frees still pending from earlier would otherwise fall between the two counts and hide or
    // imitate a leak.
    rcu_barrier();
    long live = seam_live_objects();
    net_device *d = alloc_dev("ref0");
    rtnl_lock();
    EXPECT_EQ(register_netdevice(d), -ENOSPC);
    // Read while the lock is held, since the unlock below frees the device.
    int idx = d->ifindex;
    free_netdev(d);
    rtnl_unlock(); // frees it
    EXPECT_EQ(__dev_get_by_name(&init_net, "ref0"), nullptr);
    EXPECT_EQ(__dev_get_by_index(&init_net, idx), nullptr);
    // The replay for the new listener shows "lo" first.
    EXPECT_EQ(events, (std::vector<std::string>{"REGISTER lo", "POST_INIT ref0", "REGISTER ref0", "UNREGISTER ref0"}));
    rcu_barrier(); // part of the device goes after a grace period
    EXPECT_EQ(seam_live_objects(), live);
    EXPECT_EQ(unregister_netdevice_notifier(&recorder), 0);
}

std::vector<unsigned int> sleeps;
net_device *held;
// The fake clock moves nowhere but here, so the wait takes no real time. Letting go of the
// reference at 21 seconds puts the end after the second warning and before a third.
void fake_sleep(unsigned int ms)
{
    sleeps.push_back(ms);
    fake_ms += ms;
    if (fake_ms >= 21000 && held) {
        dev_put(held);
        held = nullptr;
    }
}

TEST_F(NetDev, unregister_waits_for_the_last_reference_with_backoff_rebroadcast_and_warnings)
{
    ASSERT_EQ(register_netdevice_notifier(&recorder), 0);
    net_device *d = add_dev("held0");
    // An extra reference besides the ones the core manages; it is the "Usage count = 1" in the
    // warnings.
    dev_hold(d);
    held = d;
    fake_ms = 0;
    sleeps.clear();
    auto *old_sleep = netdev_wait_sleep;
    auto *old_now = netdev_wait_now;
    netdev_wait_sleep = fake_sleep;
    netdev_wait_now = fake_now;
    // Cleared after the device was added, so that the times collected below belong to its removal.
    events.clear();
    event_ms.clear();
    // Returns once fake_sleep has dropped the reference; the whole wait runs inside this call.
    remove_dev(d);
    netdev_wait_sleep = old_sleep;
    netdev_wait_now = old_now;
    EXPECT_EQ(held, nullptr);
    ASSERT_GE(sleeps.size(), 10u);
    // The sleep doubles from 1 ms. After 128 the next step would be 256, which is capped at 250
    // and stays there.
    const unsigned int first[] = {1, 2, 4, 8, 16, 32, 64, 128, 250, 250};
    for (unsigned int i = 0; i < 10; i++)
        EXPECT_EQ(sleeps[i], first[i]) << i;
    // Once at unregistration at 0 ms, then each time more than a second
    // has passed since the last one.
    std::vector<unsigned long> at;
    for (size_t i = 0; i < events.size(); i++)
        if (events[i] == "UNREGISTER held0")
            at.push_back(event_ms[i]);
    // 21 seconds with gaps of at most 1260 ms leave room for at least 16 repeats. The check also
    // protects at[0] below.
    ASSERT_GE(at.size(), 15u);
    EXPECT_EQ(at[0], 0u);
    for (size_t i = 1; i < at.size(); i++) {
        EXPECT_GT(at[i] - at[i - 1], 1000u) << i;
        // The time is looked at between sleeps, so a repeat can be late by one sleep of 250 ms,
        // plus 10 ms because fake_now counts in steps of that size.
        EXPECT_LE(at[i] - at[i - 1], 1260u) << i; // 250 ms sleeps
    }
    std::string log = seam_log();
    size_t n = 0, pos = 0;
    const char *msg = "unregister_netdevice: waiting for held0 to become free. Usage count = 1";
    while ((pos = log.find(msg, pos)) != std::string::npos) {
        n++;
        pos++;
    }
    EXPECT_EQ(n, 2u); // after 10 s and after 20 s
    EXPECT_EQ(unregister_netdevice_notifier(&recorder), 0);
}

// The device cannot keep "eth0", which is taken at home, so it is renamed after its index: "dev2".
// In the second round that is taken as well and the pattern "dev%d" gives the lowest free number,
// 0.
TEST_F(NetDev, a_dying_name_space_returns_its_device_to_init_net_as_devN)
{
    for (bool dev2_taken : {false, true}) {
        net_device *same = add_dev("eth0"); // the name is taken at home
        net_device *blocker = dev2_taken ? add_dev("dev2") : nullptr;
        net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
        ASSERT_FALSE(IS_ERR(ns)) << PTR_ERR(ns);
        net_device *d = alloc_dev("eth0");
        // A fixed index makes the fallback name predictable; in the new name space 1 belongs to
        // its lo.
        d->ifindex = 2;
        ASSERT_EQ(register_in(d, ns), 0);
        put_net(ns);
        seam_workqueue_run();
        EXPECT_EQ(dev_net(d), &init_net);
        EXPECT_STREQ(d->name, dev2_taken ? "dev0" : "dev2");
        EXPECT_EQ(__dev_get_by_name(&init_net, d->name), d);
        // The index is read from the device again, so the check holds whether it kept the old one
        // or was given another.
        EXPECT_EQ(__dev_get_by_index(&init_net, d->ifindex), d);
        remove_dev(d);
        remove_dev(same);
        if (blocker)
            remove_dev(blocker);
    }
}

// State changes.

TEST_F(NetDev, pre_up_refusal_keeps_the_device_down)
{
    ASSERT_EQ(register_netdevice_notifier(&recorder), 0);
    net_device *d = add_dev("pu0");
    pre_up_refusal = -EADDRINUSE;
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), -EADDRINUSE);
    rtnl_unlock();
    // Both the flag and the running state are checked, as a refusal must come before either
    // changes.
    EXPECT_FALSE(d->flags & IFF_UP);
    EXPECT_FALSE(netif_running(d));
    pre_up_refusal = 0;
    // The same call succeeds once the listener agrees, so the refusal left nothing behind that
    // blocks a retry.
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
    EXPECT_TRUE(d->flags & IFF_UP);
    EXPECT_EQ(unregister_netdevice_notifier(&recorder), 0);
}

// A request through the flags holds at most one count. Asking twice gives 1, the separate user
// makes it 2, and withdrawing the request brings it back to 1, so the device stays promiscuous
// until that user lets go.
TEST_F(NetDev, promiscuous_through_flags_twice_counts_once_and_is_logged)
{
    net_device *d = add_dev("pr0");
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_PROMISC, nullptr), 0);
    EXPECT_EQ(dev_change_flags(d, d->flags | IFF_PROMISC, nullptr), 0);
    EXPECT_EQ(d->promiscuity, 1u);
    EXPECT_EQ(dev_set_promiscuity(d, 1), 0); // another user's reference
    EXPECT_EQ(dev_change_flags(d, d->flags & ~IFF_PROMISC, nullptr), 0);
    EXPECT_EQ(d->promiscuity, 1u);
    EXPECT_TRUE(d->flags & IFF_PROMISC);
    EXPECT_FALSE(dev_get_flags(d) & IFF_PROMISC); // the user's view: not requested
    EXPECT_EQ(dev_set_promiscuity(d, -1), 0);
    EXPECT_FALSE(d->flags & IFF_PROMISC);
    // One more would wrap the count to 0, which reads as off while users remain, so the call is
    // refused and the count kept.
    d->promiscuity = 0xffffffffu;
    d->flags |= IFF_PROMISC;
    EXPECT_EQ(dev_set_promiscuity(d, 1), -EOVERFLOW);
    EXPECT_EQ(d->promiscuity, 0xffffffffu);
    // The count was set by hand and has no users behind it, so it is put back by hand before the
    // device is removed.
    d->promiscuity = 0;
    d->flags &= ~IFF_PROMISC;
    rtnl_unlock();
    std::string log = seam_log();
    EXPECT_NE(log.find("device pr0 entered promiscuous mode"), std::string::npos);
    EXPECT_NE(log.find("device pr0 left promiscuous mode"), std::string::npos);
}

TEST_F(NetDev, mtu_bounds)
{
    net_device *d = add_dev("mtu0");
    netlink_ack_info ack = {nullptr, nullptr, nullptr};
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu_checked(d, 9000, &ack), 0);
    EXPECT_EQ(dev_set_mtu_checked(d, 9001, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "mtu greater than device maximum");
    // Reported as below the minimum: the value is compared as a signed number and not as a huge
    // unsigned one.
    EXPECT_EQ(dev_set_mtu_checked(d, -1, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "mtu less than device minimum");
    EXPECT_EQ(dev_set_mtu_checked(d, 67, &ack), -EINVAL);
    d->max_mtu = 0; // no upper bound
    EXPECT_EQ(dev_set_mtu_checked(d, 65535, &ack), 0);
    rtnl_unlock();
    EXPECT_EQ(d->mtu, 65535u);
}

TEST_F(NetDev, rename_rules)
{
    ASSERT_EQ(register_netdevice_notifier(&recorder), 0);
    net_device *d = add_dev("rn0");
    add_dev("rn1");
    events.clear();
    event_ms.clear();
    rtnl_lock();
    // Renaming to the current name succeeds without doing anything, so listeners hear nothing.
    EXPECT_EQ(dev_rename(d, "rn0"), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(dev_rename(d, "rn1"), -EEXIST);
    EXPECT_EQ(dev_rename(d, "bad/name"), -EINVAL);
    // For a pattern the chosen number is returned. The device itself still holds rn0 and another
    // has rn1, so 2 is the lowest free.
    EXPECT_EQ(dev_rename(d, "rn%d"), 2);
    EXPECT_STREQ(d->name, "rn2");
    EXPECT_EQ(__dev_get_by_name(&init_net, "rn2"), d);
    EXPECT_EQ(__dev_get_by_name(&init_net, "rn0"), nullptr);
    EXPECT_EQ(d->name_assign_type, NET_NAME_RENAMED);
    ASSERT_EQ(dev_open(d, nullptr), 0);
    // A device that is up keeps its name; the refusal comes before any change.
    EXPECT_EQ(dev_rename(d, "rn9"), -EBUSY);
    EXPECT_STREQ(d->name, "rn2");
    rtnl_unlock();
    EXPECT_NE(std::string(seam_log()).find("renamed from rn0"), std::string::npos);
    EXPECT_EQ(unregister_netdevice_notifier(&recorder), 0);
}

TEST_F(NetDev, mac_address_read_keeps_the_caller_bytes_beyond_the_address)
{
    net_device *d = add_dev("mac0");
    // The family has to equal the device's type, 1 from test_setup. With 2 the same address is
    // refused.
    sockaddr sa = {1, {1, 2, 3, 4, 5, 6}};
    rtnl_lock();
    EXPECT_EQ(dev_set_mac_address(d, &sa, nullptr), 0);
    sa.sa_family = 2;
    EXPECT_EQ(dev_set_mac_address(d, &sa, nullptr), -EINVAL);
    rtnl_unlock();
    sockaddr out;
    // The filler shows how much is written: bytes 0 to 5 become the address, and byte 6 must still
    // be 0x77.
    memset(&out, 0x77, sizeof out);
    char name[] = "mac0";
    EXPECT_EQ(dev_get_mac_address(&out, &init_net, name), 0);
    EXPECT_EQ(out.sa_family, 1);
    EXPECT_EQ(memcmp(out.sa_data, "\1\2\3\4\5\6", 6), 0);
    EXPECT_EQ((u8)out.sa_data[6], 0x77);
    EXPECT_EQ(d->addr_assign_type, NET_ADDR_SET);
}

// Stacking.

TEST_F(NetDev, adjacency_limits)
{
    net_device *c[9];
    char name[8];
    for (int i = 0; i < 9; i++) {
        snprintf(name, sizeof name, "st%d", i);
        c[i] = add_dev(name);
    }
    rtnl_lock();
    // c[i + 1] goes on top of c[i]. A device on its own has level 1, so seven links give the two
    // ends level 8, the deepest stack allowed; the ninth device on top would exceed it.
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(netdev_upper_dev_link(c[i], c[i + 1], nullptr), 0) << i;
    EXPECT_EQ(c[7]->lower_level, 8);
    EXPECT_EQ(c[0]->upper_level, 8);
    EXPECT_EQ(netdev_upper_dev_link(c[7], c[8], nullptr), -EMLINK);
    // c[3] is already above c[1] by way of c[2], so putting c[1] on top of it would close a ring.
    // The check therefore has to follow the stack and not just direct neighbours.
    EXPECT_EQ(netdev_upper_dev_link(c[3], c[1], nullptr), -EBUSY); // loop
    EXPECT_EQ(netdev_upper_dev_link(c[2], c[2], nullptr), -EBUSY);
    EXPECT_EQ(netdev_upper_dev_link(c[0], c[1], nullptr), -EEXIST);
    EXPECT_TRUE(netdev_has_upper_dev(c[0], c[7]));
    // Taken apart from the top, and the levels are worked out again on the way: c[7] ends at 1 as
    // if it had not been linked.
    for (int i = 6; i >= 0; i--)
        netdev_upper_dev_unlink(c[i], c[i + 1]);
    EXPECT_EQ(c[7]->lower_level, 1);

    ASSERT_EQ(netdev_master_upper_dev_link(c[0], c[1], nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(netdev_master_upper_dev_get(c[0]), c[1]);
    // A device has at most one master. The same one again is -EEXIST, a different one -EBUSY.
    EXPECT_EQ(netdev_master_upper_dev_link(c[0], c[1], nullptr, nullptr, nullptr), -EEXIST);
    EXPECT_EQ(netdev_master_upper_dev_link(c[0], c[2], nullptr, nullptr, nullptr), -EBUSY);
    netdev_upper_dev_unlink(c[0], c[1]);
    EXPECT_FALSE(netdev_has_any_upper_dev(c[0]));
    rtnl_unlock();
}

// Returning 0 lets the walk go on.
int visit(net_device *dev, void *p)
{
    static_cast<std::vector<std::string> *>(p)->push_back(dev->name);
    return 0;
}

// The walk calls the visitor when it goes down to vl0, then for eth9, and for vl0 again on the
// climb back. A visitor must therefore cope with seeing the same device twice.
TEST_F(NetDev, lower_walk_revisits_a_device_on_the_way_back)
{
    net_device *br = add_dev("br0"), *vl = add_dev("vl0"), *eth = add_dev("eth9");
    rtnl_lock();
    ASSERT_EQ(netdev_upper_dev_link(eth, vl, nullptr), 0);
    ASSERT_EQ(netdev_master_upper_dev_link(vl, br, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> seen;
    EXPECT_EQ(netdev_walk_all_lower_dev(br, visit, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"vl0", "eth9", "vl0"}));
    netdev_upper_dev_unlink(vl, br);
    netdev_upper_dev_unlink(eth, vl);
    rtnl_unlock();
}

TEST_F(NetDev, lower_replacement_hides_the_old_lower_until_commit)
{
    net_device *up = add_dev("rep0"), *old_low = add_dev("old0"), *new_low = add_dev("new0");
    rtnl_lock();
    ASSERT_EQ(netdev_upper_dev_link(old_low, up, nullptr), 0);
    // After the preparation both lower devices are linked under rep0, the old one marked to be
    // ignored. Nothing is taken away until the commit, so the change could still be called off.
    ASSERT_EQ(netdev_adjacent_change_prepare(old_low, new_low, up, nullptr), 0);
    // Levels and linking honour the ignore flag: the old link is not counted.
    EXPECT_EQ(netdev_upper_dev_link(old_low, up, nullptr), 0) << "ignored link can be made again";
    // The repeated link is undone first. The commit then removes the original one and leaves
    // new_low as the one lower device.
    netdev_upper_dev_unlink(old_low, up);
    netdev_adjacent_change_commit(old_low, new_low, up);
    EXPECT_FALSE(netdev_has_upper_dev(old_low, up));
    EXPECT_TRUE(netdev_has_upper_dev(new_low, up));
    netdev_upper_dev_unlink(new_low, up);
    rtnl_unlock();
}

// A stacked device's hop: its record, then on to its first lower device.
int hop(net_device_path_ctx *ctx, net_device_path *path)
{
    // Type 7 sets the records written by this hop apart from the final record, for which the test
    // expects type 0.
    path->type = 7;
    path->dev = ctx->dev;
    list_head *iter = &const_cast<net_device *>(ctx->dev)->adj_list.lower;
    // Moving ctx->dev on is what leads the walk to the next device. The iterator starts at the
    // list head, so the first lower device is the one returned.
    ctx->dev = netdev_next_lower_dev_rcu(const_cast<net_device *>(ctx->dev), &iter);
    return 0;
}
constexpr netdev_ops hop_ops = {.ndo_fill_forward_path = hop};

TEST_F(NetDev, forward_path_records_each_hop_then_the_end_device)
{
    net_device *eth = add_dev("fpe"), *vlan = add_dev("fpv");
    // hop_ops has a single slot, so the full table is put back at the end, before TearDown removes
    // these devices.
    vlan->dev_ops = &hop_ops;
    rtnl_lock();
    ASSERT_EQ(netdev_upper_dev_link(eth, vlan, nullptr), 0);
    rtnl_unlock();
    const u8 dst[6] = {2, 0, 0, 0, 0, 1};
    net_device_path_stack stack;
    EXPECT_EQ(dev_fill_forward_path(vlan, dst, &stack), 0);
    // One record from the hop through vlan and one for eth, which has no such slot and so ends the
    // path.
    ASSERT_EQ(stack.num_paths, 2);
    EXPECT_EQ(stack.path[0].type, 7u);
    EXPECT_EQ(stack.path[0].dev, vlan);
    EXPECT_EQ(stack.path[1].type, 0u);
    EXPECT_EQ(stack.path[1].dev, eth);

    // Six stacked hops do not fit in five records.
    net_device *chain[6];
    char name[8];
    for (int i = 0; i < 6; i++) {
        snprintf(name, sizeof name, "fpc%d", i);
        chain[i] = add_dev(name);
        chain[i]->dev_ops = &hop_ops;
    }
    rtnl_lock();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(netdev_upper_dev_link(chain[i], chain[i + 1], nullptr), 0);
    rtnl_unlock();
    // The records for chain[5] down to chain[1] fill all five places, and there is none left for
    // chain[0].
    EXPECT_EQ(dev_fill_forward_path(chain[5], dst, &stack), -1);
    rtnl_lock();
    for (int i = 0; i < 5; i++)
        netdev_upper_dev_unlink(chain[i], chain[i + 1]);
    netdev_upper_dev_unlink(eth, vlan);
    rtnl_unlock();
    for (auto *c : chain)
        c->dev_ops = &test_ops;
    vlan->dev_ops = &test_ops;
}

// Queues and traffic classes.

TEST_F(NetDev, traffic_class_shrink_warns_and_remaps)
{
    net_device *d = add_dev("tc0", &init_net, 8);
    rtnl_lock();
    // Sixteen classes is the most a device can have.
    EXPECT_EQ(netdev_set_num_tc(d, 17), -EINVAL);
    ASSERT_EQ(netdev_set_num_tc(d, 2), 0);
    // Class 0 covers queues 0 to 3 and class 1 queues 4 to 7. Queue 5 therefore maps to class 1,
    // and queue 9 to none, which gives -1.
    ASSERT_EQ(netdev_set_tc_queue(d, 0, 4, 0), 0);
    ASSERT_EQ(netdev_set_tc_queue(d, 1, 4, 4), 0);
    EXPECT_EQ(netdev_set_tc_queue(d, 2, 1, 0), -EINVAL);
    d->prio_tc_map[5] = 1;
    EXPECT_EQ(netdev_txq_to_tc(d, 5), 1);
    EXPECT_EQ(netdev_txq_to_tc(d, 9), -1);
    EXPECT_EQ(netif_set_real_num_tx_queues(d, 9), -EINVAL);
    // With four queues left, class 1's range starts past the end, so priority 5 falls back to
    // class 0. Class 0 still fits, and the number of classes stays 2.
    ASSERT_EQ(netif_set_real_num_tx_queues(d, 4), 0);
    EXPECT_NE(std::string(seam_log()).find("Priority 5 to tc mapping 1 is no longer valid"), std::string::npos);
    EXPECT_EQ(d->prio_tc_map[5], 0);
    EXPECT_EQ(d->num_tc, 2);
    // Now queues 0 to 3 of class 0 do not fit either, and a class setup without a usable class 0
    // is switched off as a whole. From then on every queue number reads as class 0, even 9.
    ASSERT_EQ(netif_set_real_num_tx_queues(d, 2), 0);
    EXPECT_NE(std::string(seam_log()).find("Priority traffic classification disabled!"), std::string::npos);
    EXPECT_EQ(d->num_tc, 0);
    EXPECT_EQ(netdev_txq_to_tc(d, 9), 0);
    rtnl_unlock();
}

// The core's own drop counters live beside the driver's statistics and are added when they are
// read, so d->stats itself stays as the driver left it.
TEST_F(NetDev, statistics_add_the_core_drop_counters)
{
    net_device *d = add_dev("st0");
    d->stats.rx_packets = 7;
    atomic_set(&d->rx_nohandler, 3);
    atomic_set(&d->rx_dropped, 2);
    rtnl_link_stats64 s;
    dev_get_stats(d, &s);
    EXPECT_EQ(s.rx_packets, 7u);
    EXPECT_EQ(s.rx_nohandler, 3u);
    EXPECT_EQ(s.rx_dropped, 2u);
}

// Features.

int feat_changes;
// The comparison gives 0 or 1, so other events add nothing.
int count_feat(notifier_entry *, unsigned long ev, void *)
{
    feat_changes += ev == NETDEV_FEAT_CHANGE;
    return NOTIFY_DONE;
}
notifier_entry feat_counter = {count_feat, nullptr, 0};

TEST_F(NetDev, feature_repairs)
{
    net_device *d = add_dev("ft0");
    rtnl_lock();
    seam_log_clear();
    // hw_features says what may be switched and wanted_features what is asked for. SG is made
    // available but not asked for, which is what rules out TSO.
    d->hw_features |= NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM;
    d->wanted_features |= NETIF_F_TSO | NETIF_F_HW_CSUM;
    netdev_update_features(d);
    EXPECT_FALSE(d->features & NETIF_F_TSO); // no scatter-gather: dropped silently
    EXPECT_EQ(std::string(seam_log()).find("mixed"), std::string::npos);
    d->wanted_features |= NETIF_F_IP_CSUM;
    // Asking for both checksum kinds is a conflict. The general one stays, IP_CSUM is dropped, and
    // this time a message is logged.
    netdev_update_features(d);
    EXPECT_NE(std::string(seam_log()).find("mixed HW and IP checksum settings."), std::string::npos);
    EXPECT_TRUE(d->features & NETIF_F_HW_CSUM);
    EXPECT_FALSE(d->features & NETIF_F_IP_CSUM);
    rtnl_unlock();
}

TEST_F(NetDev, refused_set_features_reports_the_error_and_announces_nothing)
{
    net_device *d = add_dev("ft1");
    ASSERT_EQ(register_netdevice_notifier(&feat_counter), 0);
    rtnl_lock();
    netdev_features_t before = d->features;
    d->hw_features |= NETIF_F_SG;
    d->wanted_features |= NETIF_F_SG;
    set_features_error = -EINVAL;
    feat_changes = 0;
    EXPECT_EQ(netdev_recompute_features(d), -EINVAL);
    // The same failure through the function that would announce a change: no event may go out,
    // because d->features did not move.
    netdev_update_features(d);
    EXPECT_EQ(feat_changes, 0);
    EXPECT_EQ(d->features, before);
    EXPECT_NE(std::string(seam_log()).find("set_features() failed (-22)"), std::string::npos);
    set_features_error = 0;
    // The wish is still in wanted_features, so the repeat needs no new request and sends exactly
    // one event.
    netdev_update_features(d);
    EXPECT_EQ(feat_changes, 1);
    EXPECT_TRUE(d->features & NETIF_F_SG);
    EXPECT_EQ(netdev_recompute_features(d), 0); // nothing left to change
    rtnl_unlock();
    EXPECT_EQ(unregister_netdevice_notifier(&feat_counter), 0);
}

TEST_F(NetDev, combining_lower_features)
{
    netdev_features_t mask = ~(netdev_features_t)0;
    netdev_features_t all = netdev_increment_features(0, NETIF_F_SG | NETIF_F_NOCACHE_COPY, mask);
    all = netdev_increment_features(all, 0, mask);
    // Features combine by two rules. SG is kept if one lower device has it, while NOCACHE_COPY
    // does not survive a lower device without it.
    EXPECT_TRUE(all & NETIF_F_SG);
    EXPECT_FALSE(all & NETIF_F_NOCACHE_COPY);
}

TEST_F(NetDev, upper_without_lro_disables_it_on_the_port)
{
    net_device *br = add_dev("brl"), *port = add_dev("portl");
    ASSERT_EQ(register_netdevice_notifier(&feat_counter), 0);
    rtnl_lock();
    port->hw_features |= NETIF_F_LRO;
    port->wanted_features |= NETIF_F_LRO;
    netdev_update_features(port);
    // Asserted, because the check after the recompute would mean nothing if LRO had not been on.
    ASSERT_TRUE(port->features & NETIF_F_LRO);
    ASSERT_EQ(netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr), 0);
    feat_changes = 0;
    (void)netdev_recompute_features(br);
    EXPECT_FALSE(port->features & NETIF_F_LRO);
    EXPECT_GE(feat_changes, 1);
    netdev_upper_dev_unlink(port, br);
    rtnl_unlock();
    EXPECT_EQ(unregister_netdevice_notifier(&feat_counter), 0);
}

// Address lists.

hw_addr_entry *first_of(hw_addr_list *l) { return list_first_entry(&l->list, hw_addr_entry, list); }

// A global entry is counted once however often it is added, so one delete removes it and a second
// finds nothing. Ordinary adds are counted one by one and need as many deletes. The exclusive add
// refuses an address that is already there.
TEST_F(NetDev, multicast_counting)
{
    net_device *d = add_dev("mc0");
    const unsigned char a[6] = {1, 0, 0x5e, 0, 0, 1};
    EXPECT_EQ(dev_mc_add_global(d, a), 0);
    EXPECT_EQ(dev_mc_add_global(d, a), 0);
    EXPECT_EQ(first_of(&d->mc)->refcount, 1);
    EXPECT_EQ(dev_mc_del_global(d, a), 0);
    EXPECT_EQ(dev_mc_del_global(d, a), -ENOENT);
    EXPECT_EQ(netdev_mc_count(d), 0);
    EXPECT_EQ(dev_mc_add(d, a), 0);
    EXPECT_EQ(dev_mc_add(d, a), 0);
    EXPECT_EQ(netdev_mc_count(d), 1);
    EXPECT_EQ(dev_mc_del(d, a), 0);
    EXPECT_EQ(netdev_mc_count(d), 1);
    EXPECT_EQ(dev_mc_del(d, a), 0);
    EXPECT_EQ(netdev_mc_count(d), 0);
    EXPECT_EQ(dev_mc_add_excl(d, a), 0);
    EXPECT_EQ(dev_mc_add_excl(d, a), -EEXIST);
}

TEST_F(NetDev, sync_into_a_lower_device)
{
    net_device *up = add_dev("up0"), *low = add_dev("low0");
    const unsigned char a[6] = {1, 0, 0x5e, 0, 0, 2};
    ASSERT_EQ(dev_mc_add(up, a), 0);
    EXPECT_EQ(dev_mc_sync_multiple(low, up), 0);
    // The second sync finds the address already passed on, so the lower device keeps one entry and
    // the sync count stays at 1.
    EXPECT_EQ(dev_mc_sync_multiple(low, up), 0);
    ASSERT_EQ(netdev_mc_count(low), 1);
    EXPECT_EQ(first_of(&low->mc)->synced, 1);
    // The user deletes it: the next sync withdraws it from the lower device.
    EXPECT_EQ(dev_mc_del(up, a), 0);
    // The entry outlives the user's delete, because the copy in the lower device still holds it.
    // The next sync removes that copy and then the entry itself.
    EXPECT_EQ(netdev_mc_count(up), 1);
    EXPECT_EQ(dev_mc_sync(low, up), 0);
    EXPECT_EQ(netdev_mc_count(low), 0);
    EXPECT_EQ(netdev_mc_count(up), 0);
    // Addresses of different lengths cannot be shared between lists, so the sync is refused
    // outright. The length is put back for the teardown.
    low->addr_len = 4;
    EXPECT_EQ(dev_mc_sync(low, up), -EINVAL);
    low->addr_len = 6;
}

TEST_F(NetDev, unicast_list_forces_promiscuity_without_a_filter)
{
    net_device *d = add_dev("uc0");
    rtnl_lock();
    // The device has to be up, as the receive mode is not applied to one that is down.
    ASSERT_EQ(dev_open(d, nullptr), 0);
    rtnl_unlock();
    const unsigned char a[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_EQ(dev_uc_add(d, a), 0);
    // The driver has not declared that it can filter extra unicast addresses, so receiving
    // everything is the one way to get them. This takes one promiscuity count and gives it back
    // with the last address.
    EXPECT_TRUE(d->uc_promisc);
    EXPECT_EQ(d->promiscuity, 1u);
    ASSERT_EQ(dev_uc_del(d, a), 0);
    EXPECT_FALSE(d->uc_promisc);
    EXPECT_EQ(d->promiscuity, 0u);
}

// Link watch.

std::vector<unsigned long> lw_delays;
std::vector<bool> lw_now;
// Notes the request and schedules nothing. A pass therefore runs where a test calls for it, and
// the tests can check the delay and urgency that were asked for.
void lw_record(unsigned long delay, bool now)
{
    lw_delays.push_back(delay);
    lw_now.push_back(now);
}

class LinkWatch : public NetDev {
protected:
    void SetUp() override
    {
        NetDev::SetUp();
        old_hook = linkwatch_schedule_hook;
        old_now = linkwatch_now;
        linkwatch_schedule_hook = lw_record;
        // fake_now divides by ten, so 1000 fake milliseconds are 100 jiffies, the length of the
        // pacing window.
        linkwatch_now = fake_now;
        fake_ms = 1000000;
        // Other suites' passes ran on the real clock: one pass on this one,
        // a second ago, so that each case starts outside the pacing window.
        rtnl_lock();
        linkwatch_flush_events();
        rtnl_unlock();
        fake_ms += 1000;
        // The pass above may itself have asked for another one; the tests count from an empty
        // record.
        lw_delays.clear();
        lw_now.clear();
    }
    void TearDown() override
    {
        rtnl_lock();
        // An event still queued holds a reference to its device. It has to be handled before
        // NetDev::TearDown, or the removal would wait for it.
        linkwatch_flush_events();
        rtnl_unlock();
        linkwatch_schedule_hook = old_hook;
        linkwatch_now = old_now;
        NetDev::TearDown();
    }
    void (*old_hook)(unsigned long, bool);
    unsigned long (*old_now)();
};

TEST_F(LinkWatch, ordinary_events_are_paced_to_one_pass_a_second)
{
    net_device *a = add_dev("lwa"), *b = add_dev("lwb");
    // The last pass was a full second ago, so the event may run without delay.
    netif_carrier_off(a);
    ASSERT_EQ(lw_delays.size(), 1u);
    EXPECT_EQ(lw_delays[0], 0u);
    linkwatch_run_queue();
    EXPECT_EQ(a->operstate, IF_OPER_DOWN);
    fake_ms += 200; // 20 jiffies
    netif_carrier_off(b);
    ASSERT_EQ(lw_delays.size(), 2u);
    EXPECT_EQ(lw_delays[1], 80u); // 100 jiffies after the first pass
    // Losing the carrier only queues the event; the stored state follows when the pass runs.
    EXPECT_EQ(b->operstate, 0);
    fake_ms += 800;
    linkwatch_run_queue();
    EXPECT_EQ(b->operstate, IF_OPER_DOWN);
    EXPECT_EQ(atomic_read(&b->carrier_down_count), 1);
}

TEST_F(LinkWatch, carrier_on_with_detached_queue_disciplines_runs_at_once)
{
    net_device *d = add_dev("lwu");
    rtnl_lock();
    ASSERT_EQ(dev_open(d, nullptr), 0);
    rtnl_unlock();
    netif_carrier_off(d);
    linkwatch_run_queue(); // the paced pass; the next one is a second away
    lw_delays.clear();
    lw_now.clear();
    // Between deactivation and activation: the queue's active discipline
    // is noop, not the configured one.
    d->_tx[0].qdisc_current = &noop_qdisc;
    netif_carrier_on(d);
    // One request, marked urgent and without delay, although the last pass has only just run.
    // Traffic cannot flow until the queues are attached, so this event does not wait its turn.
    ASSERT_EQ(lw_now.size(), 1u);
    EXPECT_TRUE(lw_now[0]);
    EXPECT_EQ(lw_delays[0], 0u);
    linkwatch_run_queue(); // an urgent-only pass still takes it
    EXPECT_EQ(d->operstate, IF_OPER_UP);
}

TEST_F(LinkWatch, operational_state_rules)
{
    net_device *dm = add_dev("lwd"), *st = add_dev("lws"), *own = add_dev("lwo");
    dm->link_mode = IF_LINK_MODE_DORMANT;
    netif_carrier_off(dm);
    linkwatch_flush_events();
    netif_carrier_on(dm);
    linkwatch_flush_events();
    // In dormant mode a carrier is not enough for UP; the device waits in this state until
    // something above it agrees.
    EXPECT_EQ(dm->operstate, IF_OPER_DORMANT);

    // 999 is not the device's own index, so a lost carrier is blamed on the layer below. With 0
    // the slot gives the own index again, and the same loss reads as plain DOWN.
    iflink_of_stacked = 999;
    netif_carrier_off(st);
    rtnl_lock();
    linkwatch_flush_events();
    rtnl_unlock();
    EXPECT_EQ(st->operstate, IF_OPER_LOWERLAYERDOWN);
    iflink_of_stacked = 0;
    netif_carrier_off(own);
    rtnl_lock();
    linkwatch_flush_events();
    rtnl_unlock();
    EXPECT_EQ(own->operstate, IF_OPER_DOWN);
}

TEST_F(LinkWatch, a_pass_handles_at_most_100_devices)
{
    std::vector<net_device *> devs;
    for (int i = 0; i < 150; i++) {
        // The same name 150 times over does no harm, as none of these devices is registered.
        net_device *d = alloc_dev("lwq");
        // Registration would normally set this bit, and these devices skip it.
        d->state |= 1ul << __LINK_STATE_PRESENT;
        linkwatch_fire_event(d);
        linkwatch_fire_event(d); // already queued: no second reference
        devs.push_back(d);
    }
    // The single reference is the event queue's, taken by the first call and not repeated by the
    // second.
    EXPECT_EQ(netdev_refcnt_read(devs[0]), 1);
    lw_delays.clear();
    rtnl_lock();
    linkwatch_flush_events();
    rtnl_unlock();
    int done = 0;
    // A count of 0 means that the event was handled and its reference dropped. After the first
    // pass that holds for 100 devices; the other 50 wait for the second.
    for (auto *d : devs)
        done += netdev_refcnt_read(d) == 0;
    EXPECT_EQ(done, 100);
    EXPECT_EQ(lw_delays.size(), 1u); // the rest rescheduled
    rtnl_lock();
    linkwatch_flush_events();
    rtnl_unlock();
    for (auto *d : devs) {
        EXPECT_EQ(netdev_refcnt_read(d), 0);
        free_netdev(d);
    }
}

// Interface requests.

ifreq_record req(const char *name)
{
    // Cleared first, so the data part of the record is zero unless a test fills it.
    ifreq_record r = {};
    (void)strscpy(r.ifr_name, name, IFNAMSIZ);
    return r;
}

TEST_F(NetDev, ioctl_lookups_cut_at_the_colon_and_restore_it)
{
    net_device *d = add_dev("ktnet0");
    ifreq_record r = req("ktnet0:1");
    bool out = false;
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8913, &r, &out), 0);
    EXPECT_TRUE(out);
    EXPECT_STREQ(r.ifr_name, "ktnet0:1");
    u16 flags;
    // This request returns the flags as 16 bits at the start of the data part, hence the cut to
    // u16 in the comparison.
    memcpy(&flags, r.ifr_data, 2);
    EXPECT_EQ(flags, (u16)dev_get_flags(d));

    r = req("ktnet0");
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8933, &r, &out), 0);
    int idx;
    memcpy(&idx, r.ifr_data, 4);
    EXPECT_EQ(idx, d->ifindex);
    // The reverse lookup: an empty name with the index as data, and the name comes back in the
    // record.
    r = {};
    memcpy(r.ifr_data, &idx, 4);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8910, &r, &out), 0);
    EXPECT_STREQ(r.ifr_name, "ktnet0");
    r = req("nosuch");
    // A device that does not exist gives -ENODEV, and a request that is not supported gives
    // -ENOTTY.
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8921, &r, &out), -ENODEV);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8911, &r, &out), -ENOTTY);
}

TEST_F(NetDev, ioctl_privilege_comes_before_any_module_request)
{
    net_device *d = add_dev("priv0");
    // The counter runs on through the whole program, so the test compares it with its value at the
    // start.
    int before = seam_kmod_requests;
    seam_capable = false;
    const unsigned int cmds[] = {0x8922, 0x8914, 0x8924, 0x894A, 0x8971, 0x8943, 0x89B0, 0x8949};
    for (unsigned int cmd : cmds) {
        // With the unknown name, a lookup before the rights check would show as -ENODEV and a
        // module request. -EPERM for both names proves the order.
        for (const char *name : {"priv0", "unknown0"}) {
            ifreq_record r = req(name);
            bool out;
            EXPECT_EQ(netdev_ioctl_dispatch(&init_net, cmd, &r, &out), -EPERM) << std::hex << cmd << " " << name;
        }
    }
    EXPECT_EQ(seam_kmod_requests, before);
    EXPECT_TRUE(ioctl_cmds.empty());
    EXPECT_EQ(d->mtu, 1500u);
    // Reads stay open; the bonding queries reach the driver.
    ifreq_record r = req("priv0");
    bool out;
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8921, &r, &out), 0);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8993, &r, &out), 0);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x89B1, &r, &out), 0);
    // Device-private sets mix reads and changes: the driver checks them.
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x89F0, &r, &out), 0);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x89FF, &r, &out), 0);
    // Four of the five requests reached the driver, in this order. The first, 0x8921, is answered
    // by the core.
    EXPECT_EQ(ioctl_cmds, (std::vector<int>{0x8993, 0x89B1, 0x89F0, 0x89FF}));
    seam_capable = true;
}

TEST_F(NetDev, module_requests_only_for_valid_names)
{
    int before = seam_kmod_requests;
    // The slashes make this no valid device name, so it must not be passed on as the name of a
    // module.
    ifreq_record r = req("../../evil");
    bool out;
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8933, &r, &out), -ENODEV);
    EXPECT_EQ(seam_kmod_requests, before);
    r = req("mod0");
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8933, &r, &out), -ENODEV);
    // The request still ends in -ENODEV, since no device appears, but this time modules were asked
    // for.
    EXPECT_GT(seam_kmod_requests, before);
    // "netdev-mod0" first; the bare name as well for a caller that may load modules.
    EXPECT_EQ(seam_kmod_requests, before + 2);
    EXPECT_STREQ(seam_kmod_last_name, "mod0");
}

TEST_F(NetDev, ioctl_changes_and_refusals)
{
    net_device *d = add_dev("chg0");
    ifreq_record r = req("chg0");
    bool out;
    int mtu = 1400;
    memcpy(r.ifr_data, &mtu, 4);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8922, &r, &out), 0);
    // False tells the caller that the record holds nothing to copy back.
    EXPECT_FALSE(out);
    EXPECT_EQ(d->mtu, 1400u);
    // Below the minimum of 68 from test_setup, so the request is refused and the 1400 stays.
    mtu = 20;
    memcpy(r.ifr_data, &mtu, 4);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8922, &r, &out), -EINVAL);
    EXPECT_EQ(d->mtu, 1400u);

    // Twenty bytes do not fit in the 14 that a sockaddr has for the address, so the request is
    // refused before the driver's copy.
    d->addr_len = 20;
    r = req("chg0");
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8924, &r, &out), -EINVAL);
    d->addr_len = 6;

    r = req("chg0");
    u16 fl = (u16)(d->flags | IFF_UP);
    memcpy(r.ifr_data, &fl, 2);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8914, &r, &out), 0);
    EXPECT_TRUE(d->flags & IFF_UP);

    r = req("chg0");
    (void)strscpy(reinterpret_cast<char *>(r.ifr_data), "bad:name", 16);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8923, &r, &out), -EBUSY); // up: no rename
    EXPECT_STREQ(d->name, "chg0");

    // Multicast requests need family 0 and a receive-mode slot.
    r = req("chg0");
    sockaddr sa = {0, {1, 0, 0x5e, 0, 0, 7}};
    memcpy(r.ifr_data, &sa, sizeof sa);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8931, &r, &out), 0);
    EXPECT_EQ(netdev_mc_count(d), 1);
    // The family is checked before the list is touched: the removal fails and the address stays.
    sa.sa_family = 1;
    memcpy(r.ifr_data, &sa, sizeof sa);
    EXPECT_EQ(netdev_ioctl_dispatch(&init_net, 0x8932, &r, &out), -EINVAL);
    EXPECT_EQ(netdev_mc_count(d), 1);
}

TEST_F(NetDev, boot_options_preset_a_name_and_a_full_table_ignores_more)
{
    // The fields are interrupt, base address and name, as the check of d below shows: 5 goes to
    // irq and 0x300 to base_addr.
    char first[] = "5,0x300,eth1";
    EXPECT_EQ(netdev_boot_option(first), 1);
    char noname[] = "5,0x300";
    EXPECT_EQ(netdev_boot_option(noname), 0);
    char blank[] = "5, eth2"; // would read as a free record
    EXPECT_EQ(netdev_boot_option(blank), 0);
    int filled = 1;
    for (int i = 0; i < 10; i++) {
        char opt[32];
        snprintf(opt, sizeof opt, "9,0x%x,bo%d", 0x400 + i, i);
        filled += netdev_boot_option(opt);
    }
    // The table has eight places. The first option took one, so bo0 to bo6 fill the other seven
    // and the remaining calls return 0.
    EXPECT_EQ(filled, 8);
    net_device *d = alloc_dev("eth1");
    EXPECT_EQ(netdev_boot_setup_check(d), 1);
    EXPECT_EQ(d->irq, 5);
    EXPECT_EQ(d->base_addr, 0x300u);
    (void)strscpy(d->name, "bo8", IFNAMSIZ); // the ninth was ignored
    EXPECT_EQ(netdev_boot_setup_check(d), 0);
    // The name is put together from the prefix and the number, so this looks up "bo0", which was
    // given 0x400.
    EXPECT_EQ(netdev_boot_preset_base("bo", 0), 0x400u);
    free_netdev(d);
}

// /sys/class/net: device directories are tagged with their name space.

kernfs_node *netdev_node(const net_device *dev, const char *rest)
{
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    if (!glue)
        return nullptr;
    // The lookup takes the name space along with the name, because two name spaces may each have a
    // device of the same name.
    kernfs_node *d = kernfs_find_and_get_ns(glue, dev->name, dev_net(dev));
    if (!d || !*rest) {
        kernfs_put(d);
        return d;
    }
    kernfs_node *kn = kernfs_path_walk_get(d, rest, nullptr);
    // The references are dropped before returning, so the result is borrowed and good only while
    // the device keeps its directory. Callers use it at once or just test it for null.
    kernfs_put(d);
    kernfs_put(kn);
    return kn;
}

std::string attr_read(const net_device *dev, const char *rest)
{
    // Attributes are written into one page, and the buffer matches that in size and alignment. It
    // is static, so each call overwrites it and returns a copy.
    alignas(4096) static char page[4096];
    sysfs_test_file tf;
    int err = sysfs_test_open(netdev_node(dev, rest), fm_read, &tf);
    // Failures come back as text, such as "error -22", so a test can compare the result in one
    // step whatever happened. A missing file reads as "error -2".
    if (err)
        return "error " + std::to_string(err);
    memset(page, 0, sizeof page);
    ssize_t n = sysfs_test_file_read(&tf, page, sizeof page);
    sysfs_test_close(&tf);
    return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

// Returns the number of bytes taken, trailing newline included, or the negative error from the
// open or the write.
ssize_t attr_write(const net_device *dev, const char *rest, const char *text)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(netdev_node(dev, rest), fm_write, &tf);
    if (err)
        return err;
    ssize_t n = sysfs_test_file_write(&tf, text, strlen(text));
    sysfs_test_close(&tf);
    return n;
}

TEST_F(NetDev, sysfs_writes_parse_and_check_rights)
{
    net_device *d = add_dev("sy0");
    EXPECT_EQ(attr_read(d, "mtu"), "1500\n");
    EXPECT_EQ(attr_write(d, "mtu", "0x5dc\n"), 6);
    // Hexadecimal is accepted: 0x5dc is the 1500 already set and 0x578 is 1400. Reading back gives
    // decimal.
    EXPECT_EQ(attr_write(d, "mtu", "0x578\n"), 6);
    EXPECT_EQ(attr_read(d, "mtu"), "1400\n");
    EXPECT_EQ(attr_write(d, "mtu", "12x"), -EINVAL);
    EXPECT_EQ(attr_write(d, "mtu", "9001"), -EINVAL); // above the maximum
    EXPECT_EQ(d->mtu, 1400u);
    seam_capable = false;
    EXPECT_EQ(attr_write(d, "mtu", "1500"), -EPERM);
    EXPECT_EQ(attr_write(d, "carrier", "1"), -EOPNOTSUPP); // the driver cannot, whoever asks
    EXPECT_EQ(attr_write(d, "ifalias", "x"), -EPERM);
    seam_capable = true;
    EXPECT_EQ(d->mtu, 1400u);

    EXPECT_EQ(attr_write(d, "ifalias", "uplink\n"), 7);
    EXPECT_EQ(attr_read(d, "ifalias"), "uplink\n");
    // The final newline is not part of the alias, so a newline alone is an empty text and removes
    // it.
    EXPECT_EQ(attr_write(d, "ifalias", "\n"), 1);
    EXPECT_EQ(attr_read(d, "ifalias"), "");
}

namespace {
u32 link_speed;
u8 link_duplex;
// Hands out whatever the test last put into the two variables, playing the part of the driver.
int read_link(net_device *, link_mode_settings *ks)
{
    ks->base.speed = link_speed;
    ks->base.duplex = link_duplex;
    return 0;
}
constexpr ethtool_ops link_ops = {.read_link_settings = read_link};
} // namespace

TEST_F(NetDev, sysfs_speed_and_duplex_come_from_the_running_drivers_link_settings)
{
    net_device *d = add_dev("sl0");
    // The device has no ethtool table yet, so there is nobody to ask.
    EXPECT_EQ(attr_read(d, "duplex"), "error -22"); // no link-settings read
    d->ethtool_table = &link_ops;
    link_speed = 1000;
    link_duplex = 1;
    EXPECT_EQ(attr_read(d, "speed"), "error -22"); // down
    rtnl_lock();
    ASSERT_EQ(dev_open(d, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(attr_read(d, "speed"), "1000\n");
    EXPECT_EQ(attr_read(d, "duplex"), "full\n");
    const struct {
        u32 speed;
        u8 duplex;
        const char *speed_text, *duplex_text;
    } cases[] = {{100, 0, "100\n", "half\n"}, {0xffffffff, 0xff, "-1\n", "unknown\n"}, {10, 2, "10\n", "unknown\n"}};
    for (const auto &c : cases) {
        link_speed = c.speed;
        link_duplex = c.duplex;
        EXPECT_EQ(attr_read(d, "speed"), c.speed_text);
        EXPECT_EQ(attr_read(d, "duplex"), c.duplex_text);
    }
}

TEST_F(NetDev, sysfs_reads)
{
    net_device *d = add_dev("sy1");
    EXPECT_EQ(attr_read(d, "operstate"), "down\n"); // not running, whatever is stored
    EXPECT_EQ(attr_read(d, "speed"), "error -22");
    EXPECT_EQ(attr_read(d, "carrier"), "error -22");
    EXPECT_EQ(attr_read(d, "ifindex"), std::to_string(d->ifindex) + "\n");
    EXPECT_EQ(attr_read(d, "name_assign_type"), "3\n");
    EXPECT_EQ(attr_read(d, "address"), "00:00:00:00:00:00\n");
    // Broadcast is 0x2 and multicast 0x1000, the two flags that test_setup sets.
    EXPECT_EQ(attr_read(d, "flags"), "0x1002\n");
    d->stats.rx_bytes = 1234;
    atomic_set(&d->rx_nohandler, 2);
    EXPECT_EQ(attr_read(d, "statistics/rx_bytes"), "1234\n");
    EXPECT_EQ(attr_read(d, "statistics/rx_nohandler"), "2\n");
    EXPECT_EQ(attr_read(d, "queues/tx-0/traffic_class"), "error -2"); // one queue
    EXPECT_EQ(netdev_node(d, "queues/rx-0"), nullptr); // no driver group

    // Two transmit queues, so that the traffic class file can be read, and an unknown origin of
    // the name, which the file reports as an error instead of a number.
    net_device *u = alloc_netdev_mqs(0, "unnamed%d", NET_NAME_UNKNOWN, test_setup, 2, 1);
    ASSERT_EQ(register_in(u), 0);
    EXPECT_EQ(attr_read(u, "name_assign_type"), "error -22");
    EXPECT_EQ(attr_read(u, "queues/tx-1/traffic_class"), "0\n");
    EXPECT_EQ(attr_write(u, "queues/tx-0/byte_queue_limits/limit_max", "max"), 3);
    // "max" stores the largest limit allowed. One more is refused below, and the stored value
    // stays.
    EXPECT_EQ(u->_tx[0].dql.max_limit, 1879048192u);
    EXPECT_EQ(attr_write(u, "queues/tx-0/byte_queue_limits/limit_max", "1879048193"), -EINVAL);
    EXPECT_EQ(attr_read(u, "queues/tx-0/byte_queue_limits/limit_max"), "1879048192\n");
    EXPECT_EQ(attr_read(u, "queues/tx-0/byte_queue_limits/hold_time"), "1000\n");
}

TEST_F(NetDev, a_tree_node_finds_the_device_made_from_it)
{
    net_device *d = add_dev("ofn0");
    static int node_a, node_b; // stand for tree nodes: only their addresses are compared
    d->dev.of_node = reinterpret_cast<of_node *>(&node_a);
    net_device *found = of_find_net_device_by_node(reinterpret_cast<of_node *>(&node_a));
    EXPECT_EQ(found, d);
    // The search returns the device with a reference taken. Without this put its removal would
    // wait for good.
    if (found)
        put_device(&found->dev);
    EXPECT_EQ(of_find_net_device_by_node(reinterpret_cast<of_node *>(&node_b)), nullptr);
    // The address belongs to an int and not to a real tree node, so it is taken out before the
    // device is released.
    d->dev.of_node = nullptr;
}

TEST_F(NetDev, sysfs_follows_the_queue_count_and_leaves_with_the_device)
{
    net_device *d = add_dev("sy2", &init_net, 4);
    EXPECT_NE(netdev_node(d, "queues/tx-3"), nullptr);
    rtnl_lock();
    ASSERT_EQ(netif_set_real_num_tx_queues(d, 2), 0);
    rtnl_unlock();
    // The directories of queues beyond the new count go at once, though the device still has
    // memory for four.
    EXPECT_EQ(netdev_node(d, "queues/tx-2"), nullptr);
    EXPECT_NE(netdev_node(d, "queues/tx-1"), nullptr);
    rtnl_lock();
    ASSERT_EQ(dev_rename(d, "sy3"), 0);
    rtnl_unlock();
    // netdev_node searches under d->name, so finding the file shows that the directory was renamed
    // with the device.
    EXPECT_NE(netdev_node(d, "mtu"), nullptr);
    remove_dev(d);
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    // Looked up by the literal name because d has been freed. The parent directory may be gone as
    // well, so a null glue passes too.
    EXPECT_TRUE(!glue || !kernfs_find_and_get_ns(glue, "sy3", &init_net));

    // A failed registration leaves no directory.
    ASSERT_EQ(register_netdevice_notifier(&recorder), 0);
    refuse_register_of = "sy4";
    net_device *f = alloc_dev("sy4");
    rtnl_lock();
    EXPECT_EQ(register_netdevice(f), -ENOSPC);
    free_netdev(f);
    rtnl_unlock();
    glue = sysfs_test_lookup("devices/virtual/net");
    EXPECT_TRUE(!glue || !kernfs_find_and_get_ns(glue, "sy4", &init_net));
    EXPECT_EQ(unregister_netdevice_notifier(&recorder), 0);
}

// /proc/net files, read through their iterators.

std::string seq_dump(const seq_operations *ops, net_namespace *net = &init_net)
{
    // One fixed buffer that does not grow, so it has to hold the complete file. It is static and
    // overwritten by each call; the result is a copy.
    static char buf[16384];
    seq_file m;
    m.buf = buf;
    m.size = sizeof buf;
    // The iterators find their name space through the private area, as if the file had been opened
    // in it.
    net_seq_private_area area = {net};
    m.private_data = &area;
    loff_t pos = 0;
    for (void *v = ops->start(&m, &pos); v; v = ops->next(&m, v, &pos))
        ops->show(&m, v);
    // stop comes after the loop even if start returned nothing, since start may have taken a lock
    // that stop must release.
    ops->stop(&m, nullptr);
    return std::string(buf, m.count);
}

TEST_F(NetDev, proc_net_dev_lines)
{
    net_device *a = add_dev("t0");
    net_device *b = add_dev("abcdefghijklmno");
    a->stats.rx_bytes = 5;
    a->stats.rx_dropped = 1;
    a->stats.rx_missed_errors = 2;
    a->stats.rx_crc_errors = 3;
    a->stats.rx_frame_errors = 4;
    std::string out = seq_dump(&dev_seq_ops);
    const std::string head = "Inter-|   Receive                                                |  Transmit\n"
                             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                             "errs drop fifo colls carrier compressed\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    // Some columns are sums: drop is 1 dropped + 2 missed = 3, and frame is 3 crc + 4 frame errors
    // = 7.
    EXPECT_NE(out.find("    t0:       5       0    0    3    0     7          0         0        0       0    0    0    0     0       0          0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("abcdefghijklmno:       0"), std::string::npos);
    // Two heading lines, t0, the long name and lo make five.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5); // and lo's line
    (void)b;

    const unsigned char g1[6] = {1, 0, 0x5e, 0, 0, 1}, g2[6] = {1, 0, 0x5e, 0, 0, 2};
    ASSERT_EQ(dev_mc_add(a, g1), 0);
    ASSERT_EQ(dev_mc_add_global(a, g2), 0);
    char want[128];
    // The last two numbers are the use count and whether the address was added as global: 1 and 0
    // for the first address, 1 and 1 for the second.
    snprintf(want, sizeof want, "%-4d %-15s %-5d %-5d %s\n%-4d %-15s %-5d %-5d %s\n", a->ifindex, "t0", 1, 0,
             "01005e000001", a->ifindex, "t0", 1, 1, "01005e000002");
    EXPECT_EQ(seq_dump(&dev_mc_seq_ops), want);
    bool online = cpu_online(0);
    // The file has a line for a processor that is online, so processor 0 must be. Its former state
    // is put back at the end.
    cpu_set_online(0, true); // the boot processor, as in the image
    // Counts are whatever earlier cases left; each lands in its own column.
    softnet_counters sd = {};
    softnet_counters_read(0, &sd);
    char line[160];
    snprintf(line, sizeof line,
             "%08x %08x %08x 00000000 00000000 00000000 00000000 00000000 00000000 %08x 00000000 %08x 00000000\n",
             sd.processed, sd.dropped, sd.time_squeeze, sd.received_rps, sd.backlog_len);
    EXPECT_EQ(seq_dump(&softnet_seq_ops), line);
    if (!online)
        cpu_set_online(0, false);
}

} // namespace
