// Attribute containers: an extra class device, with its own attributes,
// for every device a container's match accepts; transport classes are a
// thin layer of callbacks over them. All walks may sleep.
#pragma once
#include <morvu/device.h>
#include <morvu/klist.h>

// Keeps, for each registered container, a klist of entries that each embed a class device, and
// runs callbacks over the containers that match a given device. Transport classes use the same
// walks: the transport_ calls take just the device, and their hooks receive the transport class,
// the device and the class device.
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01u

struct attribute_container {
    list_head node;
    klist containers; // the class devices, as attribute_container_entry records
    device_class *class_;
    const attribute_group *grp;
    dev_attribute **attrs;
    int (*match)(attribute_container *cont, device *dev);
    unsigned long flags;
};

// Embeds the class device rather than pointing to it, so the entry must live until the last
// reference to classdev is gone. The cont pointer leads from a class device back to its container.
struct attribute_container_entry {
    klist_node node;
    attribute_container *cont;
    device classdev;
};

[[nodiscard]] int attribute_container_register(attribute_container *cont);
// The result must be checked: if unregistering fails, the container is still in use and its memory
// must not be freed.
[[nodiscard]] int attribute_container_unregister(attribute_container *cont);
attribute_container *attribute_container_classdev_to_container(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);

using attribute_container_fn = int (*)(attribute_container *cont, device *dev, device *classdev);
using attribute_container_void_fn = void (*)(attribute_container *cont, device *dev, device *classdev);
void attribute_container_add_device(device *dev, attribute_container_fn fn);
void attribute_container_remove_device(device *dev, attribute_container_void_fn fn);
void attribute_container_device_trigger(device *dev, attribute_container_fn fn);
// Takes a second callback to reverse the work of fn when a later container fails, so undo must
// cope with whatever fn has set up.
int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn, attribute_container_fn undo);
int attribute_container_add_class_device(device *classdev);
int attribute_container_add_attrs(device *classdev);
void attribute_container_remove_attrs(device *classdev);
void attribute_container_class_device_del(device *classdev);

// Transport classes.
struct transport_class {
    device_class class_;
    int (*setup)(transport_class *tc, device *dev, device *classdev);
    int (*configure)(transport_class *tc, device *dev, device *classdev);
    int (*remove)(transport_class *tc, device *dev, device *classdev);
};

struct transport_container {
    attribute_container ac;
    const attribute_group *statistics;
};

// Bundles a transport class with a container of its own, so one call registers the pair.
struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

[[nodiscard]] int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
// Setup comes first in a device's life, followed by add and configure; remove and destroy take it
// down in that order.
void transport_setup_device(device *dev);
int transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);
