// The root device: its name, number and mount options, the RAM disk's
// location, and the choice of the initial root's file system.
#pragma once
#include <morvu/types.h>
#include <morvu/kdev_t.h>

struct device;

[[nodiscard]] dev_t name_to_dev_t(const char *name);
// The matchers of the block class search: data is a root_uuid_key for the
// first, the label text for the second.
struct root_uuid_key {
    const char *uuid;
    size_t len;
};
int root_match_by_uuid(device *dev, const void *data);
int root_match_by_label(device *dev, const void *data);
int rootfs_choose_tmpfs();
// Mounts the device at "/root" and moves there: 0 or the mount's error.
[[nodiscard]] int root_mount_try(const char *name, const char *fs, int flags, const void *data);
// Tries every candidate type, then read-only; panics when none mounts.
void root_mount_block(const char *name, int flags);
// The flash root first, then "/dev/root" for the root device.
void root_mount();
int root_initrd_node_setup();
// Waits for the root device, mounts it and makes it the root of process 1.
void root_prepare();

extern char root_name[64];
extern const char *root_device_path;
extern dev_t root_dev;
extern int real_root_dev;
extern int root_mount_flags;
extern char *root_mount_opts;
extern char *root_fs_types;
extern unsigned long root_delay_s;
extern int root_wait_flag;
extern int initrd_mount_enabled;
extern bool rootfs_is_tmpfs;

// The RAM disk: where the boot loader or the options put it.
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern phys_addr_t initrd_phys_start;
extern unsigned long initrd_phys_size;
