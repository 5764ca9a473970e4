// Managed GPIO calls: each acquisition registers a release that runs when
// the device's driver unbinds.
#include "gpiolib.h"
#include <morvu/bug.h>
#include <morvu/devres.h>
#include <morvu/errno.h>
#include <morvu/gpio_legacy.h>

// Pairs each acquired descriptor, array, number or chip with a release record on the device. A
// record holds just the pointer or number; its release function gives the resource back, and its
// match function finds the record again for an early put. Descriptor getters acquire first and
// undo that if no record can be allocated, while the number-based calls allocate first. Either
// way, a successful call leaves a record behind, and a failed one leaves nothing held.
static void devm_gpiod_release(device *, void *res) { gpiod_put(*static_cast<gpio_desc **>(res)); }

static int devm_gpiod_match(device *, void *res, void *data)
{
    return *static_cast<gpio_desc **>(res) == data;
}

static void devm_gpiod_release_array(device *, void *res) { gpiod_put_array(*static_cast<gpio_desc_array **>(res)); }

static int devm_gpiod_match_array(device *, void *res, void *data)
{
    return *static_cast<gpio_desc_array **>(res) == data;
}

// Puts desc under the device's management unless a shared line already is.
static gpio_desc *devm_gpiod_manage(device *dev, gpio_desc *desc, gpiod_flags flags)
{
    // Errors and null pass straight through: nothing was acquired, so there is nothing to release.
    if (IS_ERR_OR_NULL(desc))
        return desc;
    if (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) {
        // The record found already covers this descriptor. A second one would put the same line
        // twice when the device lets go of its resources.
        if (devres_find(dev, devm_gpiod_release, devm_gpiod_match, desc))
            return desc;
    }
    auto **dr = static_cast<gpio_desc **>(devres_alloc(devm_gpiod_release, sizeof(gpio_desc *), GFP_KERNEL));
    if (!dr) {
        // Without a record nobody would put the line later, so it is given back before the error
        // is returned.
        gpiod_put(desc);
        return static_cast<gpio_desc *>(ERR_PTR(-ENOMEM));
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    return devm_gpiod_manage(dev, gpiod_get_index(dev, con_id, idx, flags), flags);
}

gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    gpio_desc *desc = devm_gpiod_get_index(dev, con_id, idx, flags);
    // Only "no such line" turns into null. Other errors, such as a deferred probe, still reach the
    // caller, which therefore has to check for both an error pointer and null.
    if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
        return nullptr;
    return desc;
}

gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_desc *devm_gpiod_get_from_of_node(device *dev, of_node *node, const char *propname, int index,
                                       gpiod_flags dflags, const char *label)
{
    return devm_gpiod_manage(dev, gpiod_get_from_of_node(node, propname, index, dflags, label), dflags);
}

// The line is looked up in fwnode but its lifetime is tied to dev; the two need not belong
// together.
gpio_desc *devm_fwnode_gpiod_get_index(device *dev, fwnode_handle *fwnode, const char *con_id, int index,
                                       gpiod_flags flags, const char *label)
{
    gpio_desc *desc = fwnode_gpiod_get_index(fwnode, con_id, index, flags, label);
    if (IS_ERR_OR_NULL(desc))
        return desc;
    auto **dr = static_cast<gpio_desc **>(devres_alloc(devm_gpiod_release, sizeof(gpio_desc *), GFP_KERNEL));
    if (!dr) {
        gpiod_put(desc);
        return static_cast<gpio_desc *>(ERR_PTR(-ENOMEM));
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

gpio_desc_array *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_desc_array *descs = gpiod_get_array(dev, con_id, flags);
    // The array is one resource with one record, so its lines are released together and not one by
    // one.
    if (IS_ERR(descs))
        return descs;
    auto **dr = static_cast<gpio_desc_array **>(
        devres_alloc(devm_gpiod_release_array, sizeof(gpio_desc_array *), GFP_KERNEL));
    if (!dr) {
        gpiod_put_array(descs);
        return static_cast<gpio_desc_array *>(ERR_PTR(-ENOMEM));
    }
    *dr = descs;
    devres_add(dev, dr);
    return descs;
}

gpio_desc_array *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_desc_array *descs = devm_gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
        return nullptr;
    return descs;
}

void devm_gpiod_put(device *dev, gpio_desc *desc)
{
    // Runs the release at once and drops the record. The warning fires if the device has no record
    // for desc, for example when a line is put twice or was never managed.
    WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}

// Removes the record without running its release: the line stays claimed, and the caller becomes
// responsible for putting it.
void devm_gpiod_unhinge(device *dev, gpio_desc *desc)
{
    if (IS_ERR_OR_NULL(desc))
        return;
    int ret = devres_destroy(dev, devm_gpiod_release, devm_gpiod_match, desc);
    // A missing record is accepted here, since a shared line has a single record that an earlier
    // call may already have removed.
    if (ret == -ENOENT)
        return;
    WARN_ON(ret);
}

void devm_gpiod_put_array(device *dev, gpio_desc_array *descs)
{
    WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match_array, descs));
}

static void devm_gpio_release(device *, void *res) { gpio_free(*static_cast<unsigned int *>(res)); }

static int devm_gpio_match(device *, void *res, void *data)
{
    // The record stores a number, so the values are compared and not the pointers; this is why
    // devm_gpio_free passes the address of its argument.
    return *static_cast<unsigned int *>(res) == *static_cast<unsigned int *>(data);
}

int devm_gpio_request(device *dev, unsigned int gpio, const char *label)
{
    // Allocated before the line is claimed, so that running out of memory leaves no claim to undo.
    auto *dr = static_cast<unsigned int *>(devres_alloc(devm_gpio_release, sizeof(unsigned int), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request(gpio, label);
    if (rc) {
        // The record was never added to the device, so it is just freed; its release does not run,
        // which is right because the line was not obtained.
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label)
{
    auto *dr = static_cast<unsigned int *>(devres_alloc(devm_gpio_release, sizeof(unsigned int), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    // Differs from devm_gpio_request in that flags also set up direction and initial value as part
    // of the claim. The release is the same, so devm_gpio_free serves both.
    int rc = gpio_request_one(gpio, flags, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

void devm_gpio_free(device *dev, unsigned int gpio)
{
    WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}

static void devm_gpio_chip_release(void *data) { gpiochip_remove(static_cast<gpio_chip *>(data)); }

int devm_gpiochip_add_data_with_key(device *dev, gpio_chip *gc, void *data, void *lock_key, void *request_key)
{
    int ret = gpiochip_add_data_with_key(gc, data, lock_key, request_key);
    if (ret < 0)
        return ret;
    // The chip is already registered here. If the action cannot be added, the chip is removed by
    // hand, so a failure never leaves it registered without an owner.
    ret = devm_add_action(dev, devm_gpio_chip_release, gc);
    if (ret) {
        gpiochip_remove(gc);
        return ret;
    }
    return 0;
}
