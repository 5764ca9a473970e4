// Transport classes: setup, configure and remove callbacks over attribute
// containers, with an optional statistics group; the anonymous form runs
// its callbacks without class devices.
#include <morvu/attribute_container.h>
#include <morvu/sysfs.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

// Valid only when class_ is the member embedded in a transport_class; tcont_of has the same need
// for ac in a transport_container.
transport_class *class_of(attribute_container *cont) { return container_of(cont->class_, transport_class, class_); }
transport_container *tcont_of(attribute_container *cont) { return container_of(cont, transport_container, ac); }

// Does nothing, but its address matters: a remove pointer equal to it marks the class as anonymous
// in the remove and destroy steps.
int anon_transport_dummy(transport_class *, device *, device *) { return 0; }

int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = class_of(cont);
    // The callback's result is dropped, so a failing setup does not stop the device from being
    // added later.
    if (tclass->setup)
        (void)tclass->setup(tclass, dev, classdev);
    return 0;
}

int transport_add_class_device(attribute_container *cont, device *, device *classdev)
{
    // An anonymous container is called once without a class device:
    // there is nothing to add.
    if (!classdev)
        return 0;
    int error = attribute_container_add_class_device(classdev);
    if (error)
        return error;
    // The statistics group hangs on the class device's kobject, so it can be created only after
    // the device has been added.
    transport_container *tcont = tcont_of(cont);
    if (tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(attribute_container *cont, device *dev, device *cdev)
{
    transport_class *tclass = class_of(cont);
    if (tclass->configure)
        (void)tclass->configure(tclass, dev, cdev);
    return 0;
}

int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = class_of(cont);
    if (tclass->remove)
        (void)tclass->remove(tclass, dev, classdev);
    // An anonymous class has no class device to take apart, and classdev may be null here. A class
    // with a null remove still takes this branch, since null differs from the dummy.
    if (tclass->remove != anon_transport_dummy) {
        transport_container *tcont = tcont_of(cont);
        // The group goes before its class device, the reverse of the order in
        // transport_add_class_device.
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

void transport_destroy_classdev(attribute_container *cont, device *, device *classdev)
{
    // Removal only took the class device out of the system; this drops the reference that kept its
    // memory.
    if (class_of(cont)->remove != anon_transport_dummy)
        put_device(classdev);
}

} // namespace

int transport_class_register(transport_class *tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(transport_class *tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(anon_transport_class *atc)
{
    // Links the container to the class inside the same object, so class_of works for the anonymous
    // form as well.
    atc->container.class_ = &atc->tclass.class_;
    atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    // Whatever setup and remove held is replaced, while configure stays as the caller set it.
    atc->tclass.setup = anon_transport_dummy;
    atc->tclass.remove = anon_transport_dummy;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc)
{
    // The function returns nothing, so a caller could not learn that the container is still
    // registered and atc must stay allocated; a failure is therefore fatal.
    BUG_ON(attribute_container_unregister(&atc->container));
}

// First step of a device's life here: setup, add, configure, then remove and destroy. Each step
// runs one of the callbacks above for the containers that match dev.
void transport_setup_device(device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

int transport_add_device(device *dev)
{
    // The second callback is the undo step: if adding fails for one container, those already added
    // are removed again.
    return attribute_container_device_trigger_safe(dev, transport_add_class_device, transport_remove_classdev);
}

void transport_configure_device(device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }
