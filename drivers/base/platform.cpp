// The platform bus: its root device, device naming with automatic ids,
// resource claims, the getters drivers use in probe and the driver
// registration variants.
#include <morvu/platform_device.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/of.h>
#include <morvu/property.h>
#include <morvu/irq.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/ioremap.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include "base.h"

// Builds, names and registers platform devices and drivers and binds the two. A device goes
// through alloc, the optional calls that copy in resources and data, then add, which picks the
// name, claims address ranges and hands the device to the driver core; del undoes add, and put
// gives up the caller's reference. The bus type supplies matching, and the wrappers installed at
// driver registration convert the core's generic device before calling the driver's own hooks.
// Those hooks fetch memory and interrupts through the getters. platform_bus_start has to succeed
// first, as it registers the root device and the bus.
constinit device platform_bus{};

namespace {
DEFINE_IDA(platform_devid_ida);

// Release callback, run when the last reference goes. Everything freed here must be heap memory
// owned by the device, which is why the add calls store copies instead of the caller's pointers.
void platform_device_free(device *dev)
{
    platform_device *pdev = to_platform_device(dev);
    kfree(pdev->dev.platform_data);
    kfree(pdev->mfd_cell_);
    kfree(pdev->resource);
    kfree(pdev->driver_override);
    kfree(pdev);
}

void platform_dma_defaults(platform_device *pdev)
{
    pdev->dev.dma_parms = &pdev->dma_parms;
    // Masks that are already set survive, so a statically declared device can bring its own before
    // platform_device_register gets here.
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffULL;
        // dma_mask is a pointer, so it needs storage that lives as long as the device; the field
        // inside pdev provides it.
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
}

resource_node *claim_parent(resource_node *r)
{
    // A parent chosen by the caller wins over the two root trees.
    if (r->parent)
        return r->parent;
    switch (r->flags & IORESOURCE_TYPE_BITS) {
    case IORESOURCE_MEM:
        return &iomem_resource;
    case IORESOURCE_IO:
        return &ioport_resource;
    default:
        // Other types, such as interrupts, have no tree to be claimed from; platform_device_add
        // then leaves them unclaimed.
        return nullptr;
    }
}

} // namespace

platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name);
    // The name shares the device's allocation: "uart" adds 4 + 1 bytes behind the structure.
    // Zeroed memory also matters, because the add calls free the old resource and data pointers
    // before they store new ones.
    auto *pdev = static_cast<platform_device *>(kzalloc(sizeof(platform_device) + len + 1, GFP_KERNEL));
    if (!pdev)
        return nullptr;
    char *copy = reinterpret_cast<char *>(pdev + 1);
    memcpy(copy, name, len + 1);
    pdev->name = copy;
    pdev->id = id;
    device_initialize(&pdev->dev);
    // From here on the device is reference counted and has to be given up with
    // platform_device_put, not with a plain kfree.
    pdev->dev.release = platform_device_free;
    platform_dma_defaults(pdev);
    return pdev;
}

int platform_device_add_resources(platform_device *pdev, const resource_node *res, unsigned int num)
{
    resource_node *copy = nullptr;
    if (res) {
        // The copy is made before the old array is freed, so running out of memory leaves the
        // device as it was.
        copy = static_cast<resource_node *>(kmemdup(res, sizeof(*res) * num, GFP_KERNEL));
        if (!copy)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = copy;
    // A null array has nothing the add could walk.
    pdev->num_resources = copy ? num : 0;
    return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
    // Null data is accepted and simply clears what was set before.
    void *copy = nullptr;
    if (data) {
        copy = kmemdup(data, size, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = copy;
    return 0;
}

int platform_device_add_properties(platform_device *pdev, const property_entry *properties)
{
    return device_add_properties(&pdev->dev, properties);
}

// Names the device, claims its resources and makes it visible to drivers. On failure its own steps
// are undone but the reference is kept, so the caller still has to put the device.
int platform_device_add(platform_device *pdev)
{
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    switch (pdev->id) {
    case PLATFORM_DEVID_NONE:
        // With the name "gpio", this case gives "gpio", id 2 gives "gpio.2", and an automatic id
        // of 0 gives "gpio.0.auto". The suffix keeps automatic names apart from explicitly
        // numbered ones.
        ret = dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        // Records that the id came from the allocator, so that only such ids are handed back to it
        // on failure or removal.
        pdev->id_auto = true;
        ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    default:
        ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    }

    // Declared outside the loop because the unwinding below uses it as the number of resources
    // already handled.
    u32 i = 0;
    if (!ret) {
        for (; i < pdev->num_resources; i++) {
            resource_node *r = &pdev->resource[i];
            if (!r->name)
                r->name = dev_name(&pdev->dev);
            resource_node *p = claim_parent(r);
            // Resources without a parent tree are skipped. A failed claim leaves i at the failing
            // entry, which the unwinding therefore does not touch.
            if (p && insert_resource(p, r)) {
                dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", (int)i, r);
                ret = -EBUSY;
                break;
            }
        }
    }
    if (!ret) {
        ret = device_add(&pdev->dev);
        if (!ret)
            return 0;
    }

    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id_auto = false;
        // Restoring the request value lets a later add draw a fresh id instead of treating the old
        // number as a fixed one.
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    // Walks back over the handled entries only. If the claim at i = 2 failed, entries 1 and 0 are
    // released; if device_add failed, the whole array is.
    while (i--) {
        resource_node *r = &pdev->resource[i];
        // A set parent marks a resource that sits in a tree; interrupt entries normally have none.
        if (r->parent)
            release_resource(r);
    }
    return ret;
}

// For devices whose storage the caller provides, as opposed to platform_device_alloc. No release
// callback is set here, so that stays with the caller.
int platform_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    platform_dma_defaults(pdev);
    return platform_device_add(pdev);
}

void platform_device_del(platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    // Comes first so that the driver is unbound before the address ranges it may be using are
    // released.
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id_auto = false;
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource_node *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

void platform_device_put(platform_device *pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

void platform_device_unregister(platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    // The order matters: the put may free pdev, and the removal still reads its id and resources.
    platform_device_del(pdev);
    platform_device_put(pdev);
}

// Runs the whole alloc and add sequence from one description. Failure comes back as an error
// pointer and not as null, so callers have to test for that.
platform_device *platform_device_register_full(const platform_device_spec *spec)
{
    platform_device *pdev = platform_device_alloc(spec->name, spec->id);
    if (!pdev)
        return ERR_PTR<platform_device>(-ENOMEM);
    pdev->dev.parent = spec->parent;
    pdev->dev.fwnode = spec->fwnode;
    pdev->dev.of_node = to_of_node(spec->fwnode);
    pdev->dev.of_node_reused = spec->of_node_reused;
    // Replaces the 32-bit default that platform_device_alloc has set; a zero mask in the
    // description keeps the default.
    if (spec->dma_mask) {
        pdev->platform_dma_mask = spec->dma_mask;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_dma_mask = spec->dma_mask;
    }
    int ret = platform_device_add_resources(pdev, spec->res, spec->num_res);
    if (!ret)
        ret = platform_device_add_data(pdev, spec->data, spec->size_data);
    if (!ret && spec->properties)
        ret = platform_device_add_properties(pdev, spec->properties);
    if (!ret)
        ret = platform_device_add(pdev);
    if (ret) {
        // One put is enough at any stage, because the release callback frees whatever copies have
        // been attached by then.
        platform_device_put(pdev);
        return ERR_PTR<platform_device>(ret);
    }
    return pdev;
}

int platform_add_devices(platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            // Undoes the earlier registrations in reverse: a failure at index 2 unregisters 1 and
            // then 0, not the failing device itself.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

// Matching, uevents and DMA set-up.
namespace {

// The table ends at the first entry with an empty name. The matching entry is remembered in the
// device, so matching has a side effect that a driver can read later through id_entry.
const platform_id_entry *platform_match_id(const platform_id_entry *id, platform_device *pdev)
{
    for (; id->name[0]; id++) {
        if (!strcmp(pdev->name, id->name)) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_bus_match(device *dev, device_driver *drv)
{
    platform_device *pdev = to_platform_device(dev);
    platform_driver *pdrv = to_platform_driver(drv);
    // An override is exclusive: only the driver of that name matches, and the device tree, id
    // table and device name are not consulted.
    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (of_driver_match_device(dev, drv))
        return 1;
    // A driver with an id table is judged by the table alone; its own name is no fallback, so it
    // has to be listed there if it should match.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return !strcmp(pdev->name, drv->name);
}

int platform_bus_uevent(device *dev, uevent_env *env)
{
    int rc = of_device_uevent_modalias(dev, env);
    // Only -ENODEV, the answer for a device without a usable tree node, leads on to the name-based
    // alias. Other errors are reported as they are.
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
}

int platform_dma_setup(device *dev)
{
    // Without a tree node nothing is configured, and the masks from platform_dma_defaults or the
    // caller stay in force.
    if (dev->of_node)
        return of_dma_configure_id(dev, dev->of_node, true, nullptr);
    return 0;
}

ssize_t modalias_show(device *dev, dev_attribute *, char *buf)
{
    ssize_t len = of_device_modalias(dev, buf, 4096);
    if (len != -ENODEV)
        return len;
    return scnprintf(buf, 4096, "platform:%s\n", to_platform_device(dev)->name);
}

ssize_t numa_node_show(device *, dev_attribute *, char *buf) { return scnprintf(buf, 4096, "%d\n", -1); }

ssize_t driver_override_show(device *dev, dev_attribute *, char *buf)
{
    // The lock keeps the string from being replaced and freed while it is printed.
    device_lock(dev);
    ssize_t len = scnprintf(buf, 4096, "%s\n", to_platform_device(dev)->driver_override);
    device_unlock(dev);
    return len;
}

ssize_t driver_override_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    int ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
    // A successful write has to report the full count, or user space would take it for a partial
    // write and send the rest again.
    return ret ? ret : (ssize_t)count;
}

constinit dev_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
constinit dev_attribute dev_attr_numa_node = {{"numa_node", 0444}, numa_node_show, nullptr};
constinit dev_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                    driver_override_store};

constinit attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr,
                                            &dev_attr_driver_override.attr, nullptr};

// There is no NUMA here: the node would always read -1.
umode_t platform_attr_visible(kobject *, attribute *a, int)
{
    // Mode 0 keeps the attribute from being created at all; the others keep the mode they were
    // declared with.
    return a == &dev_attr_numa_node.attr ? 0 : a->mode;
}

constinit attribute_group platform_dev_group = {.name = nullptr,
                                                .is_visible = platform_attr_visible,
                                                .is_bin_visible = nullptr,
                                                .attrs = platform_dev_attrs,
                                                .bin_attrs = nullptr};
constinit const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

// Runtime power changes succeed without doing anything, so a driver with no callbacks of its own
// is not held up by the bus.
int platform_pm_runtime_noop(device *) { return 0; }

struct platform_pm_ops {
    int (*runtime_suspend)(device *dev);
    int (*runtime_resume)(device *dev);
};
constexpr platform_pm_ops platform_dev_pm_ops = {
    .runtime_suspend = platform_pm_runtime_noop,
    .runtime_resume = platform_pm_runtime_noop,
};

} // namespace

// The meeting point of both sides: platform_device_add points devices at this bus and
// __platform_driver_register points drivers at it, after which the driver core calls these hooks.
bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_bus_match,
    .uevent = platform_bus_uevent,
    .dma_configure = platform_dma_setup,
    .pm = &platform_dev_pm_ops,
};

// Driver hooks.
namespace {

int platform_drv_probe(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    // A driver without a probe hook binds successfully, which __platform_driver_probe has to take
    // into account once it clears the hook.
    int ret = drv->probe ? drv->probe(to_platform_device(dev)) : 0;
    // A deferred probe would be retried later, when a one-shot probe is no longer there, so the
    // deferral becomes a final failure.
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

int platform_probe_refused(device *) { return -ENXIO; }

int platform_drv_remove(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    return drv->remove ? drv->remove(to_platform_device(dev)) : 0;
}

void platform_drv_shutdown(device *dev)
{
    // Shutdown can also reach devices that no driver is bound to.
    if (!dev->driver)
        return;
    platform_driver *drv = to_platform_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(dev));
}

} // namespace

// The hooks have to be in place before driver_register, which may probe matching devices before it
// returns.
int __platform_driver_register(platform_driver *pdrv, module *owner)
{
    pdrv->driver.owner = owner;
    pdrv->driver.bus = &platform_bus_type;
    pdrv->driver.probe = platform_drv_probe;
    pdrv->driver.remove = platform_drv_remove;
    pdrv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&pdrv->driver);
}

void platform_driver_unregister(platform_driver *pdrv) { driver_unregister(&pdrv->driver); }

int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner)
{
    for (unsigned int i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner);
        if (err) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            // i is the failing index, so the decrement skips it and unregisters the earlier
            // drivers, last one first.
            while (i--)
                platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count)
{
    while (count--)
        platform_driver_unregister(drivers[count]);
}

// Registers a driver whose probe may run only during this call, which allows the probe code to be
// discarded afterwards. It fails with -ENODEV if no device was bound.
int __platform_driver_probe(platform_driver *pdrv, int (*probe)(platform_device *), module *mod)
{
    // The outcome is read straight after registration, so probing must have finished by then;
    // asynchronous probing could not promise that.
    if (pdrv->driver.probe_type_ == probe_type_async) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", pdrv->driver.name,
               "__platform_driver_probe");
        return -EINVAL;
    }
    pdrv->driver.probe_type_ = probe_type_sync;
    pdrv->prevent_deferred_probe = true;
    // Without the bind attributes, user space cannot trigger a probe later on.
    pdrv->driver.suppress_bind_attrs = true;
    pdrv->probe = probe;
    int code = __platform_driver_register(pdrv, mod);
    if (code)
        return code;

    // A device added from here on must not reach the one-shot probe.
    spin_lock(&platform_bus_type.p->klist_drivers.k_lock);
    // Clearing the hook is not enough by itself: platform_drv_probe returns 0 for a missing hook,
    // so later devices would bind without being set up. Hence the core-level probe is swapped for
    // one that refuses.
    pdrv->probe = nullptr;
    // An empty list means that no device was bound, so keeping the driver registered would serve
    // nothing.
    if (list_empty(&pdrv->driver.p->klist_devices.k_list))
        code = -ENODEV;
    pdrv->driver.probe = platform_probe_refused;
    spin_unlock(&platform_bus_type.p->klist_drivers.k_lock);

    // Done after the spinlock is released, since unregistering takes locks of its own and may
    // sleep.
    if (code)
        platform_driver_unregister(pdrv);
    return code;
}

platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource_node *res, unsigned int n_res, const void *data,
                                          size_t size, module *mod)
{
    // Device and driver share one name, so they match by name unless the driver brings an id
    // table.
    platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
    if (!pdev)
        return ERR_PTR<platform_device>(-ENOMEM);
    int error = platform_device_add_resources(pdev, res, n_res);
    if (!error)
        error = platform_device_add_data(pdev, data, size);
    if (!error)
        error = platform_device_add(pdev);
    if (!error) {
        error = __platform_driver_probe(driver, probe, mod);
        // Only the removal happens here; the put below is shared with the failures that came
        // before the device was added.
        if (error)
            platform_device_del(pdev);
    }
    if (error) {
        platform_device_put(pdev);
        return ERR_PTR<platform_device>(error);
    }
    return pdev;
}

// Getters.
resource_node *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource_node *r = &pdev->resource[i];
        // num counts down on entries of the right type only. With memory, interrupt, memory and
        // num = 1, the first entry lowers it to 0, the second is passed over and the third is
        // returned.
        if ((r->flags & IORESOURCE_TYPE_BITS) == type && num-- == 0)
            return r;
    }
    return nullptr;
}

resource_node *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource_node *r = &pdev->resource[i];
        if ((r->flags & IORESOURCE_TYPE_BITS) == type && r->name && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

namespace {
int irq_checked(int irq)
{
    // Zero is reported with a warning but still handed back, so a caller that tests only for
    // negative values takes it for a number.
    if (WARN(irq == 0, "0 is an invalid IRQ number\n"))
        return 0;
    return irq;
}
} // namespace

int platform_get_irq_optional(platform_device *pdev, unsigned int num)
{
    if (pdev->dev.of_node) {
        int ret = of_irq_get(pdev->dev.of_node, (int)num);
        // A deferral is passed on because the interrupt's controller may still appear. Other
        // failures fall through to the resource table.
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    resource_node *r = platform_get_resource(pdev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    // Some resources carry trigger settings in their low flag bits. They are applied before the
    // driver requests the interrupt, which needs its irq_data to exist.
    if (r->flags & 0xff) {
        irq_data *d = irq_get_irq_data((unsigned int)r->start);
        if (!d)
            return -ENXIO;
        irqd_set_trigger_type(d, (u32)(r->flags & 0xf));
    }
    return irq_checked((int)r->start);
}

int platform_get_irq(platform_device *pdev, unsigned int num)
{
    int ret = platform_get_irq_optional(pdev, num);
    // Deferral stays silent, as it is expected during start-up and the probe will be repeated.
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(platform_device *pdev)
{
    int nr = 0, ret;
    // Probes indices upwards until one fails: if 0 and 1 succeed and 2 gives -ENXIO, the result is
    // 2. A deferral is returned instead of a count that might be too low.
    while ((ret = platform_get_irq_optional(pdev, (unsigned int)nr)) >= 0)
        nr++;
    return ret == -EPROBE_DEFER ? ret : nr;
}

int platform_get_irq_byname_optional(platform_device *pdev, const char *name)
{
    if (pdev->dev.of_node) {
        int ret = of_irq_get_byname(pdev->dev.of_node, name);
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    resource_node *r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
    if (!r)
        return -ENXIO;
    // Unlike the lookup by index, this one applies no trigger flags from the resource.
    return irq_checked((int)r->start);
}

int platform_get_irq_byname(platform_device *pdev, const char *name)
{
    int ret = platform_get_irq_byname_optional(pdev, name);
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ %s not found\n", name);
    return ret;
}

void *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index, resource_node **res)
{
    resource_node *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
    // Written before the mapping is attempted, so the caller sees the resource, or null, even when
    // the mapping fails.
    if (res)
        *res = r;
    return devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index)
{
    return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

namespace {
int platform_match_driver(device *dev, const void *drv)
{
    return platform_bus_match(dev, const_cast<device_driver *>(static_cast<const device_driver *>(drv)));
}
} // namespace

// Uses the bus's own match rules, so a device is found because it suits the driver, not because it
// is bound to it. start lets a caller continue after an earlier hit.
device *platform_find_device_by_driver(device *start, const device_driver *drv)
{
    return bus_find_device(&platform_bus_type, start, drv, platform_match_driver);
}

int platform_bus_start()
{
    platform_bus.init_name = "platform";
    int error = device_register(&platform_bus);
    if (error) {
        // Even a failed device_register leaves an initialized reference behind, which has to be
        // dropped with a put.
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}
