// Network devices in the running kernel: the test device's registration
// and sysfs directory, the unregistration wait on a held reference with the
// real clock, carrier changes through sysfs reaching link watch on the
// system workqueue, and the lookup and event hot paths.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/kernfs.h>
#include <morvu/jiffies.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_sysfs.h"
#include "ktest_threads.h"

namespace {

// Device directories are tagged with the device's name space.
kernfs_node *dev_node(net_device *dev, const char *rest)
{
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    if (!glue)
        return nullptr;
    // The lookup needs the name space as well as the name, because equal names may exist in
    // different ones.
    kernfs_node *d = kernfs_find_and_get_ns(glue, dev->name, dev_net(dev));
    // An empty rest asks for the device directory itself. kernfs_put accepts null, so a failed
    // lookup takes the same way out.
    if (!d || !*rest) {
        kernfs_put(d);
        return d;
    }
    kernfs_node *kn = kernfs_path_walk_get(d, rest, nullptr);
    kernfs_put(d);
    // The reference is dropped before the return, so the node is valid only while the device stays
    // registered; callers use it at once.
    kernfs_put(kn);
    return kn;
}

// Returns the number of bytes read or a negative error. The buffer has to be a full page.
ssize_t attr_read(net_device *dev, const char *rest, char *textbuf)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(dev_node(dev, rest), fm_read, &tf);
    if (err)
        return err;
    // Zeroed first, so an attribute shorter than a page reads back as a terminated string and
    // nothing remains of an earlier, longer one.
    memset(textbuf, 0, PAGE_SIZE);
    ssize_t n = sysfs_test_file_read(&tf, textbuf, PAGE_SIZE);
    sysfs_test_close(&tf);
    return n;
}

ssize_t attr_write(net_device *dev, const char *rest, const char *text)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(dev_node(dev, rest), fm_write, &tf);
    if (err)
        return err;
    // The terminator is not sent, so writing "0\n" returns 2.
    ssize_t n = sysfs_test_file_write(&tf, text, strlen(text));
    sysfs_test_close(&tf);
    return n;
}

// One page shared by the tests here; every attr_read overwrites it, so a text has to be checked
// before the next read.
alignas(4096) char textbuf[4096];

// Polls every 10 ms, so 3000 ms means up to 300 sleeps. As msleep may sleep longer, ms is a lower
// bound on the time before giving up.
bool bounded_wait(bool (*done)(net_device *), net_device *dev, unsigned int ms)
{
    for (unsigned int waited = 0; waited < ms; waited += 10) {
        if (done(dev))
            return true;
        msleep(10);
    }
    // One last look after the final sleep, which is also the only one when ms is 0.
    return done(dev);
}

} // namespace

KTEST(netdev, a_crossed_pair_registers_and_leaves_sysfs_with_its_name)
{
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    KT_EXPECT(!strncmp(a->name, "ktnet", 5) && !strncmp(b->name, "ktnet", 5));
    KT_EXPECT(strcmp(a->name, b->name) != 0);
    KT_EXPECT(dev_get_by_name_rcu(&init_net, a->name) == a);
    KT_EXPECT_EQ(attr_read(a, "mtu", textbuf), 5);
    KT_EXPECT_STREQ(textbuf, "1500\n");
    // Six bytes as two hex digits each, five colons and a newline: 12 + 5 + 1 = 18.
    KT_EXPECT_EQ(attr_read(a, "address", textbuf), 18);
    KT_EXPECT(attr_read(b, "queues/tx-0/byte_queue_limits/limit_max", textbuf) > 0);
    char name[IFNAMSIZ];
    // Name and index are copied because the device must not be touched once it is unregistered,
    // and the lookups below need both.
    memcpy(name, a->name, IFNAMSIZ);
    int index = a->ifindex;
    ktnet_unregister(a);
    ktnet_unregister(b);
    KT_EXPECT(dev_get_by_name_rcu(&init_net, name) == nullptr);
    KT_EXPECT(dev_get_by_index_rcu(&init_net, index) == nullptr);
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    // The directory may itself be missing when no virtual device is left, which also counts as
    // gone.
    kernfs_node *gone = glue ? kernfs_find_and_get_ns(glue, name, &init_net) : nullptr;
    KT_EXPECT(gone == nullptr);
    kernfs_put(gone);
}

KTEST(netdev, a_held_reference_keeps_unregistration_waiting_and_the_event_is_sent_again)
{
    KT_ASSERT_EQ(register_netdevice_notifier(&ktnet_recorder), 0);
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        // The recorder is taken off the chain before the assertion ends the test, or it would stay
        // registered for the tests that follow.
        KT_EXPECT_EQ(unregister_netdevice_notifier(&ktnet_recorder), 0);
        KT_ASSERT(false);
    }
    int index = dev->ifindex;
    // Reset after registration, so only events from here on are counted.
    ktnet_event_count = 0;
    ktnet_hold_for(dev, 1500);
    u32 t0 = jiffies;
    ktnet_unregister(dev); // returns once the work item dropped the reference
    // Unsigned subtraction gives the right difference even when jiffies wraps in between.
    u32 waited = jiffies - t0;
    KT_EXPECT(waited >= 140);
    // Once at unregistration, once more after the first second.
    KT_EXPECT(ktnet_events_of(NETDEV_UNREGISTER, index) >= 2);
    KT_EXPECT_EQ(unregister_netdevice_notifier(&ktnet_recorder), 0);
}

KTEST(netdev, carrier_written_through_sysfs_reaches_link_watch)
{
    net_device *dev = ktnet_alloc(1, 1, true);
    KT_ASSERT(dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(false);
    }
    // dev_open needs the rtnl lock held, and the carrier attribute accepts writes only on a
    // running device. The lock is released before the sysfs write, whose handler takes it itself.
    rtnl_lock();
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT_EQ(attr_write(dev, "carrier", "0\n"), 2);
    // Link watch updates operstate later from a work item, so the state is polled and not read
    // straight after the write.
    KT_EXPECT(bounded_wait([](net_device *d) { return d->operstate == IF_OPER_DOWN; }, dev, 3000));
    KT_EXPECT_EQ(attr_read(dev, "operstate", textbuf), 5);
    KT_EXPECT_STREQ(textbuf, "down\n");
    KT_EXPECT_EQ(attr_write(dev, "carrier", "1\n"), 2);
    KT_EXPECT(bounded_wait([](net_device *d) { return d->operstate == IF_OPER_UP; }, dev, 3000));
    KT_EXPECT_EQ(attr_read(dev, "carrier_changes", textbuf), 2);
    // One change for the write of 0 and one for the write of 1.
    KT_EXPECT_STREQ(textbuf, "2\n");
    ktnet_unregister(dev);
}

namespace {
// NOTIFY_DONE lets the chain go on to the next listener, so the bench measures the walk and the
// calls, not any work.
int quiet(notifier_entry *, unsigned long, void *) { return NOTIFY_DONE; }
} // namespace

KTEST(netdev_bench, lookups_references_and_events)
{
    constexpr unsigned int N = 16;
    net_device *devs[N] = {};
    // Counts registered devices only. One that fails to register is freed on the spot and not
    // counted, so the loop at the end unregisters exactly the others.
    unsigned int made = 0;
    for (; made < N; made++) {
        devs[made] = ktnet_alloc(1, 1);
        if (!devs[made] || register_netdev(devs[made])) {
            if (devs[made])
                free_netdev(devs[made]);
            break;
        }
    }
    KT_EXPECT_EQ(made, N);
    if (made == N) {
        net_device *mid = devs[N / 2];
        int index = mid->ifindex;
        char name[IFNAMSIZ];
        memcpy(name, mid->name, IFNAMSIZ);
        // Volatile, so the compiler cannot drop lookups whose result is otherwise overwritten
        // unread.
        net_device *volatile found = nullptr;
        unsigned long by_index = ktest::smallest_per_op(5, 64, [&] {
            rcu_read_lock();
            found = dev_get_by_index_rcu(&init_net, index);
            rcu_read_unlock();
        });
        KT_EXPECT(found == mid);
        unsigned long by_name = ktest::smallest_per_op(5, 64, [&] {
            rcu_read_lock();
            found = dev_get_by_name_rcu(&init_net, name);
            rcu_read_unlock();
        });
        KT_EXPECT(found == mid);
        unsigned long ref = ktest::smallest_per_op(5, 64, [&] {
            dev_ref_take(mid);
            dev_ref_drop(mid);
        });
        static notifier_entry listeners[8];
        // The entries are static and keep their chain links between runs, so they are reset before
        // use.
        for (auto &l : listeners)
            l = {quiet, nullptr, 0};
        // The 8 on a chain of their own, then on the system's chains
        // (init_net's and the global one), whose own listeners are timed
        // alone as well.
        static raw_notifier_head own;
        own = {nullptr};
        netdev_notifier_info info = {mid, nullptr};
        // Held across all the chain changes and event calls: the system's chains are protected by
        // this lock.
        rtnl_lock();
        for (auto &l : listeners)
            (void)raw_notifier_chain_register(&own, &l);
        const unsigned long event =
            ktest::smallest_per_op(5, 32, [&] { (void)raw_notifier_call_chain(&own, NETDEV_CHANGE, &info); });
        // An entry has a single link, so it must leave this chain before it can join the next.
        for (auto &l : listeners)
            (void)raw_notifier_chain_unregister(&own, &l);
        // Timed before the listeners join, so the difference from the next figure is the cost of
        // the 8.
        const unsigned long system =
            ktest::smallest_per_op(5, 32, [&] { call_netdevice_notifiers(NETDEV_CHANGE, mid); });
        for (auto &l : listeners)
            (void)raw_notifier_chain_register(&init_net.netdev_chain, &l);
        const unsigned long with =
            ktest::smallest_per_op(5, 32, [&] { call_netdevice_notifiers(NETDEV_CHANGE, mid); });
        // The listeners have to be gone before the devices are unregistered below, which sends
        // real events on this chain.
        for (auto &l : listeners)
            (void)raw_notifier_chain_unregister(&init_net.netdev_chain, &l);
        rtnl_unlock();
        printk("bench: netdev dev_get_by_index_rcu on 16 devices %lu, dev_get_by_name_rcu on 16 devices %lu, "
               "reference take and drop %lu, an event to 8 listeners %lu (on the system chains with them %lu, "
               "the system chains alone %lu)\n",
               by_index, by_name, ref, event, with, system);
    }
    for (unsigned int i = 0; i < made; i++)
        ktnet_unregister(devs[i]);
}
