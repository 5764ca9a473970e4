// Attribute containers: class devices added to the devices a container
// matches, walked under one mutex.
#include <morvu/attribute_container.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/sysfs.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

attribute_container_entry *entry_of(klist_node *n) { return container_of(n, attribute_container_entry, node); }
attribute_container_entry *entry_of_classdev(device *classdev)
{
    return container_of(classdev, attribute_container_entry, classdev);
}

void internal_container_klist_get(klist_node *n) { get_device(&entry_of(n)->classdev); }
void internal_container_klist_put(klist_node *n) { put_device(&entry_of(n)->classdev); }

void attribute_container_release(device *classdev)
{
    device *dev = classdev->parent;
    kfree(entry_of_classdev(classdev));
    put_device(dev);
}

bool container_matches(attribute_container *cont, device *dev) { return !cont->match || cont->match(cont, dev); }

} // namespace

int attribute_container_register(attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(attribute_container *cont)
{
    int retval = -EBUSY;
    mutex_lock(&attribute_container_mutex);
    spin_lock(&cont->containers.k_lock);
    if (list_empty(&cont->containers.k_list)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.k_lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

attribute_container *attribute_container_classdev_to_container(device *classdev)
{
    return entry_of_classdev(classdev)->cont;
}

device *attribute_container_find_class_device(attribute_container *cont, device *dev)
{
    device *cdev = nullptr;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter)) {
        attribute_container_entry *ic = entry_of(n);
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}

int attribute_container_add_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    BUG_ON(cont->attrs && cont->grp);
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    if (cont->attrs) {
        for (int i = 0; cont->attrs[i]; i++) {
            int error = device_create_file(classdev, cont->attrs[i]);
            if (error)
                return error;
        }
    }
    return 0;
}

int attribute_container_add_class_device(device *classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    // A half-made class device would be deleted twice later: undo it here.
    error = attribute_container_add_attrs(classdev);
    if (error)
        attribute_container_class_device_del(classdev);
    return error;
}

void attribute_container_remove_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    if (cont->attrs)
        for (int i = 0; cont->attrs[i]; i++)
            device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(device *classdev)
{
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

void attribute_container_add_device(device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS)
            continue;
        if (!container_matches(cont, dev))
            continue;
        auto *ic = static_cast<attribute_container_entry *>(kzalloc(sizeof(attribute_container_entry), GFP_KERNEL));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        ic->classdev.release = attribute_container_release;
        if (dev_set_name(&ic->classdev, "%s", dev_name(dev))) {
            put_device(&ic->classdev);
            continue;
        }
        if (fn)
            (void)fn(cont, dev, &ic->classdev);
        else
            (void)attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(device *dev, attribute_container_void_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS)
            continue;
        if (!container_matches(cont, dev))
            continue;
        klist_iter iter;
        klist_iter_init(&cont->containers, &iter);
        while (klist_node *n = klist_next(&iter)) {
            attribute_container_entry *ic = entry_of(n);
            if (ic->classdev.parent != dev)
                continue;
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
        klist_iter_exit(&iter);
    }
    mutex_unlock(&attribute_container_mutex);
}

namespace {

// Undoes fn on this container's class devices of dev, up to (not
// including) stop, or all of them when stop is null.
void undo_container(attribute_container *cont, device *dev, attribute_container_fn undo, device *stop)
{
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
        if (!stop)
            (void)undo(cont, dev, nullptr);
        return;
    }
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter)) {
        attribute_container_entry *ic = entry_of(n);
        if (&ic->classdev == stop)
            break;
        if (ic->classdev.parent == dev)
            (void)undo(cont, dev, &ic->classdev);
    }
    klist_iter_exit(&iter);
}

// Runs fn on cont's class devices of dev: 0, or the first error with the
// class device it failed on (null for a container without class devices).
int trigger_container(attribute_container *cont, device *dev, attribute_container_fn fn, device **failed)
{
    if (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) {
        *failed = nullptr;
        return fn(cont, dev, nullptr);
    }
    int ret = 0;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter)) {
        attribute_container_entry *ic = entry_of(n);
        if (ic->classdev.parent != dev)
            continue;
        ret = fn(cont, dev, &ic->classdev);
        if (ret) {
            *failed = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return ret;
}

} // namespace

void attribute_container_device_trigger(device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!container_matches(cont, dev))
            continue;
        device *failed;
        (void)trigger_container(cont, dev, fn, &failed);
    }
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn, attribute_container_fn undo)
{
    int ret = 0;
    mutex_lock(&attribute_container_mutex);
    attribute_container *cont, *failed_cont = nullptr;
    device *failed = nullptr;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!container_matches(cont, dev))
            continue;
        ret = trigger_container(cont, dev, fn, &failed);
        if (ret) {
            failed_cont = cont;
            break;
        }
    }
    if (ret && !WARN_ON(!undo)) {
        // The failing container's earlier successes, then every matching
        // container before it.
        if (failed)
            undo_container(failed_cont, dev, undo, failed);
        list_for_each_entry(cont, &attribute_container_list, node) {
            if (cont == failed_cont)
                break;
            if (container_matches(cont, dev))
                undo_container(cont, dev, undo, nullptr);
        }
    }
    mutex_unlock(&attribute_container_mutex);
    return ret;
}
