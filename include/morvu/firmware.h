// Firmware images for drivers: looked up in the built-in table, shared
// with a load of the same name in progress, or read from the search
// directories of the root file system.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct device;
struct module;
struct fw_load_record;

// Request flags.
constexpr u32 FW_OPT_UEVENT = 0x01;
constexpr u32 FW_OPT_NOWAIT = 0x02;
constexpr u32 FW_OPT_USERHELPER = 0x04;
constexpr u32 FW_OPT_NO_WARN = 0x08;
constexpr u32 FW_OPT_NOCACHE = 0x10;
constexpr u32 FW_OPT_NOFALLBACK_SYSFS = 0x20;
constexpr u32 FW_OPT_FALLBACK_PLATFORM = 0x40;
constexpr u32 FW_OPT_PARTIAL = 0x80;

// The rules a request's flags set (portable, drivers/base/firmware_rules.cpp).
// A partial read needs the caller's buffer and only it may have an offset:
// 0, or -ENOMEM for any other combination.
[[nodiscard]] int fw_request_args_check(const void *buf, size_t offset, u32 opt_flags);
// Whether a request may join a load of the same name already in progress.
bool fw_request_may_share(u32 opt_flags);
// Whether a failed direct read goes on to the sysfs fallback.
bool fw_request_may_fall_back(u32 opt_flags);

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
// Up to size bytes of the file from offset into buf: never shared with
// another request and never handed to the sysfs fallback.
[[nodiscard]] int request_partial_firmware_into_buf(const firmware_image **fw, const char *name, device *dev,
                                                    void *buf, size_t size, size_t offset);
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
