// Network devices managed by a parent device: unbinding unregisters the
// registered one and frees it; a device the parent does not manage is
// refused with a report.
#include <morvu/ktest.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"

namespace {

int drop_xmit(skbuff *skb, net_device *)
{
    // The transmit callback owns the buffer once it returns NETDEV_TX_OK, so it must free it here
    // or each sent packet would leak.
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops drop_ops = {.ndo_start_xmit = drop_xmit};

bool named(const char *name)
{
    // The by-name lookup takes no reference, so the lock is held around it and only the yes-or-no
    // result outlives the unlock.
    rtnl_lock();
    const bool found = __dev_get_by_name(&init_net, name) != nullptr;
    rtnl_unlock();
    return found;
}

} // namespace

KTEST(netdev_devres, unbinding_unregisters_then_frees)
{
    static device parent;
    device_initialize(&parent);
    (void)dev_set_name(&parent, "%s", "kt-devres");
    net_device *nd = devm_alloc_etherdev_mqs(&parent, 32, 2, 2);
    KT_ASSERT(nd);
    KT_EXPECT_EQ(nd->num_tx_queues, 2u);
    nd->dev_ops = &drop_ops;
    (void)strscpy(nd->name, "ktdr%d", sizeof nd->name);
    KT_EXPECT_EQ(devm_register_netdev(&parent, nd), 0);
    // Registration fills in the "ktdr%d" template with the first free number, giving ktdr0 as long
    // as no other ktdr device exists.
    KT_EXPECT(named("ktdr0"));
    // The registration's record, then the allocation's.
    KT_EXPECT_EQ(devres_release_every(&parent), 2);
    KT_EXPECT(!named("ktdr0"));
    KT_EXPECT(list_empty(&parent.devres_head));

    // Allocated but never registered: only the allocation goes.
    KT_ASSERT(devm_alloc_etherdev(&parent, 0));
    KT_EXPECT_EQ(devres_release_every(&parent), 1);
}

KTEST_REPORTS(netdev_devres, a_device_the_parent_does_not_manage_is_refused)
{
    static device parent, other;
    device_initialize(&parent);
    (void)dev_set_name(&parent, "%s", "kt-devres-a");
    device_initialize(&other);
    (void)dev_set_name(&other, "%s", "kt-devres-b");
    // Two ways of being unmanaged by this parent: plain has no managed record at all, while
    // elsewhere has one on the other device.
    net_device *plain = alloc_etherdev(0);
    net_device *elsewhere = devm_alloc_etherdev(&other, 0);
    KT_ASSERT(plain && elsewhere);
    // Set before the call that reports, and once for each refused call.
    KT_EXPECT_WARNING_FROM("net/devres.cpp");
    KT_EXPECT_EQ(devm_register_netdev(&parent, plain), -EINVAL);
    KT_EXPECT_WARNING_FROM("net/devres.cpp");
    KT_EXPECT_EQ(devm_register_netdev(&parent, elsewhere), -EINVAL);
    KT_EXPECT(list_empty(&parent.devres_head));
    // No parent's release covers plain, so it is freed by hand; elsewhere goes with the other
    // device's single allocation record.
    free_netdev(plain);
    KT_EXPECT_EQ(devres_release_every(&other), 1);
}
