// Platform devices: blocks that no bus protocol discovers (the SoC's
// memory-mapped units from the tree, board-registered devices), each with a
// name, an instance id and an array of resources.
#pragma once
#include <morvu/device.h>
#include <morvu/dma-mapping.h>
#include <morvu/ioport.h>
#include <morvu/err.h>

// Lets drivers and board code describe devices that cannot announce themselves, and match them
// with drivers through the generic device model. Both the device and the driver records embed
// their generic counterpart, so code that holds only the generic pointer gets back to the platform
// record by pointer arithmetic. A device can be built in steps, from allocation through its
// resources and data to the add, or described once in a spec and registered in one call. The short
// inline forms only fill in defaults and forward to the fuller functions.
struct mfd_cell;
struct property_entry;

// Both special ids are negative, so they cannot collide with an instance number of zero or more.
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)
constexpr int platform_devid_none = PLATFORM_DEVID_NONE;
constexpr int platform_devid_auto = PLATFORM_DEVID_AUTO;

// The size includes the terminating zero, so a string in the table's name array has at most 19
// characters.
#define PLATFORM_NAME_SIZE 20

struct platform_id_entry {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    // Embedded by value, not pointed to: the device shares this record's storage and lifetime, and
    // to_platform_device depends on that.
    device dev;
    u64 platform_dma_mask;
    device_dma_parameters dma_parms;
    u32 num_resources;
    resource_node *resource;
    const platform_id_entry *id_entry;
    const char *driver_override;
    mfd_cell *mfd_cell_;
};

// Subtracts the offset of dev without any check of the device's kind. Only a device that sits
// inside a platform_device may be passed; one from another bus would give a pointer to unrelated
// memory.
inline platform_device *to_platform_device(device *d) { return container_of(d, platform_device, dev); }
inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
// Reads platform_data, a different slot from the driver data that the two helpers above read and
// write.
inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }

struct power_message {
    int event;
};

struct platform_driver {
    // The hooks default to null, so a driver sets only those it needs and a caller has to test one
    // before calling it.
    int (*probe)(platform_device *pdev) = nullptr;
    int (*remove)(platform_device *pdev) = nullptr;
    void (*shutdown)(platform_device *pdev) = nullptr;
    int (*suspend)(platform_device *pdev, power_message state) = nullptr;
    int (*resume)(platform_device *pdev) = nullptr;
    device_driver driver;
    const platform_id_entry *id_table = nullptr;
    bool prevent_deferred_probe = false;
};

// Valid only for a device_driver embedded in a platform_driver, for the same reason as
// to_platform_device.
inline platform_driver *to_platform_driver(device_driver *drv) { return container_of(drv, platform_driver, driver); }

struct platform_device_spec {
    device *parent;
    fwnode_handle *fwnode;
    bool of_node_reused;
    const char *name;
    int id;
    const resource_node *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;
    const property_entry *properties;
};

extern device platform_bus;
extern bus_type platform_bus_type;

// Devices. The add may sleep (it registers the device).
platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device *pdev, const resource_node *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add_properties(platform_device *pdev, const property_entry *properties);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_spec *spec);
[[nodiscard]] int platform_add_devices(platform_device **devs, int num);
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource_node *res, unsigned int n_res, const void *data,
                                          size_t size, module *mod);

inline platform_device *platform_device_register_simple(const char *name, int id, const resource_node *res,
                                                        unsigned int num)
{
    // The empty braces zero every field not set below: no parent, firmware node, data or
    // properties, and a dma_mask of 0. Without them those fields would hold stack garbage. The
    // spec itself is gone once this function returns.
    platform_device_spec spec{};
    spec.name = name;
    spec.id = id;
    spec.res = res;
    spec.num_res = num;
    return platform_device_register_full(&spec);
}

// Drivers.
[[nodiscard]] int __platform_driver_register(platform_driver *pdrv, module *owner);
inline int platform_driver_register(platform_driver *pdrv) { return __platform_driver_register(pdrv, nullptr); }
void platform_driver_unregister(platform_driver *pdrv);
[[nodiscard]] int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner);
inline int platform_register_drivers(platform_driver *const *drivers, unsigned int count)
{
    // A null owner means no module is named; a caller that has one uses the underscored form
    // directly.
    return __platform_register_drivers(drivers, count, nullptr);
}
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
// The probe is passed beside the driver, separately from the driver's own probe member, which may
// be null.
[[nodiscard]] int __platform_driver_probe(platform_driver *pdrv, int (*probe)(platform_device *), module *mod);
inline int platform_driver_probe(platform_driver *pdrv, int (*probe)(platform_device *))
{
    return __platform_driver_probe(pdrv, probe, nullptr);
}

// Getters for probe.
resource_node *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num);
resource_node *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name);
int platform_get_irq_optional(platform_device *pdev, unsigned int num);
int platform_get_irq(platform_device *pdev, unsigned int num);
int platform_irq_count(platform_device *pdev);
int platform_get_irq_byname_optional(platform_device *pdev, const char *name);
int platform_get_irq_byname(platform_device *pdev, const char *name);
void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index);
void *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index, resource_node **res);
void *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name);
device *platform_find_device_by_driver(device *start, const device_driver *drv);
