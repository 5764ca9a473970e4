// Network devices as managed resources of a parent device: allocation and
// registration undone in reverse when the parent's driver unbinds.
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>

namespace {

struct net_device_devres {
    net_device *ndev;
};

void devm_free_netdev(device *, void *res) { free_netdev(static_cast<net_device_devres *>(res)->ndev); }

int netdev_devres_match(device *, void *res, void *data)
{
    return static_cast<net_device_devres *>(res)->ndev == data;
}

void devm_netdev_release(device *, void *res)
{
    net_device *ndev = *static_cast<net_device **>(res);
    rtnl_lock();
    unregister_netdevice(ndev);
    rtnl_unlock();
}

} // namespace

net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    auto *dr = static_cast<net_device_devres *>(devres_alloc(devm_free_netdev, sizeof(net_device_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
    if (!dr->ndev) {
        devres_free(dr);
        return nullptr;
    }
    devres_add(dev, dr);
    return dr->ndev;
}

int devm_register_netdev(device *dev, net_device *ndev)
{
    // The unregistration must run before the free: only a device whose
    // allocation this parent manages gets one.
    if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev)))
        return -EINVAL;
    auto *dr = static_cast<net_device **>(devres_alloc(devm_netdev_release, sizeof(net_device *), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    const int err = register_netdev(ndev);
    if (err) {
        devres_free(dr);
        return err;
    }
    *dr = ndev;
    devres_add(dev, dr);
    return 0;
}
