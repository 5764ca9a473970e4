// Stand-in for the misc character devices (major 10) until the device core
// and the VFS exist: registration only records the device, so tests reach
// its operations and attributes.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct misc_attribute {
    const char *name;
    unsigned short mode;
    ssize_t (*show)(char *buf);
    ssize_t (*store)(const char *buf, size_t count);
};

struct miscdevice {
    int minor;
    const char *name;
    const void *fops; // the device's file operations, typed by the VFS
    const char *nodename;
    unsigned short mode;
    const misc_attribute *const *attrs; // null-terminated
    list_head list;
};

[[nodiscard]] int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);
// The registered device with that minor, or null.
miscdevice *misc_standin_find(int minor);
