// Misc devices: small character devices that share major 10 and differ by
// minor. A driver fills a misc_device and registers it.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct device;
struct file;
struct file_operations;
struct inode;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;

// An attribute file of the created device, until the device core's
// attribute groups carry them.
struct misc_attribute {
    const char *name;
    unsigned short mode;
    ssize_t (*show)(char *buf);
    ssize_t (*store)(const char *buf, size_t count);
};

struct misc_device {
    int minor; // MISC_DYNAMIC_MINOR asks for one
    const char *name;
    const file_operations *fops; // its owner module is pinned while a file is open
    list_head list;   // owned by the misc layer
    device *parent;
    device *this_device;
    const misc_attribute *const *groups; // null-terminated, or null
    const char *nodename;
    unsigned short mode;
};

[[nodiscard]] int misc_register(misc_device *misc);
void misc_deregister(misc_device *misc);
// The newest registered record with that minor, or null.
misc_device *misc_device_find(int minor);
int misc_chr_init();
// Open of any major-10 node: the file takes the record's operations, the
// record as private data, and the driver's own open runs.
int misc_dev_open(inode *in, file *filp);
// Class "misc", once the start-up made it.
struct device_class;
extern device_class *misc_class;
