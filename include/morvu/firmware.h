// Firmware images for drivers: looked up in the built-in table, shared
// with a load of the same name in progress, or read from the search
// directories of the root file system.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct device;
struct module;
struct fw_load_record;

struct firmware_image {
    u32 size;
    const u8 *data;
    fw_load_record *priv; // null for a built-in image
};

[[nodiscard]] int request_firmware(const firmware_image **fw, const char *name, device *dev);
[[nodiscard]] int firmware_request_nowarn(const firmware_image **fw, const char *name, device *dev);
[[nodiscard]] int request_firmware_direct(const firmware_image **fw, const char *name, device *dev);
[[nodiscard]] int request_firmware_into_buf(const firmware_image **fw, const char *name, device *dev, void *buf,
                                            size_t size);
// Runs the request on the system work queue; cont gets the image (null on
// failure) and the context.
[[nodiscard]] int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp,
                                          void *context, void (*cont)(const firmware_image *fw, void *context));
void release_firmware(const firmware_image *fw);
int firmware_request_cache(device *dev, const char *name);

// The sysfs fallback's switches: force and ignore are the sysctls under
// kernel/firmware_config; loading_timeout is /sys/class/firmware/timeout.
struct firmware_fallback_config {
    unsigned int force_sysfs_fallback;
    unsigned int ignore_sysfs_fallback;
    int old_timeout;
    int loading_timeout;
};
extern firmware_fallback_config fw_fallback_config;
