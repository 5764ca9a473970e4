// Shared inside the device core.
#pragma once
#include <morvu/device.h>

extern const kobject_type_ops device_kobj_type;
int device_private_init(device *dev);
const dev_attribute *device_uevent_attr();
const dev_attribute *device_online_attr();
bool device_is_link_device(const device *dev);
// The directory of a tree node under /sys/firmware/devicetree, or null.
kobject *of_node_kobj(of_node *np);
// Runs bus_device_probe for a device taken off the deferred list.
void bus_probe_device_again(device *dev);
// The postcore call that registers the "devlink" class and its interface.
int devlink_class_start();
// Tells the device's bus notifier chain of an event (none without a bus).
void notify_bus(device *dev, unsigned long event);
// The deferred-probe timeout's pass: stops waiting for optional suppliers,
// retries the deferred devices and names those still pending.
void deferred_probe_timeout_expired(work_item *work);
