// Stand-in for the network-device sysfs attributes until they exist: each
// registered device gets its object in the "net" class, whose release
// frees the record, and no attribute or queue directory.
#include <morvu/netdevice.h>
#include <morvu/device.h>
#include <morvu/bug.h>
#include <morvu/slab.h>

static void netdev_release(device *d)
{
    net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    netdev_free_record(dev);
}

static device_class net_class = {
    .name = "net",
    .dev_release = netdev_release,
};

int netdev_kobject_setup() { return class_register(&net_class); }

int netdev_sysfs_add(net_device *ndev)
{
    device *d = &ndev->dev;
    device_initialize(d);
    d->class_ = &net_class;
    d->platform_data = ndev;
    int err = dev_set_name(d, "%s", ndev->name);
    if (err)
        return err;
    return device_add(d);
}

void netdev_sysfs_remove(net_device *ndev)
{
    get_device(&ndev->dev);
    ndev->real_num_rx_queues = 0;
    ndev->real_num_tx_queues = 0;
    device_del(&ndev->dev);
}

int netdev_sysfs_chown(net_device *, const net_namespace *, const net_namespace *) { return 0; }
int tx_queue_objects_resize(net_device *, int, int) { return 0; }
int rx_queue_objects_resize(net_device *, int, int) { return 0; }
