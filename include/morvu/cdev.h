// Character devices: reserved number ranges by major and minor, the cdev
// records drivers add for them, and the map an open looks numbers up in.
#pragma once
#include <morvu/kobject.h>
#include <morvu/list.h>
#include <morvu/kdev_t.h>

struct module;
struct file_operations;
struct seq_file;
struct sleep_mutex;
struct inode;
struct file;
struct device;

struct cdev {
    kobject kobj;
    module *owner;
    const file_operations *ops;
    list_head list; // inodes that point to this record
    dev_t dev;
    unsigned int count;
};
static_assert(sizeof(void *) != 4 || sizeof(cdev) == 60);

constexpr unsigned int CHRDEV_MAJOR_MAX = 512;

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                                    const char *name, const file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
inline int register_chrdev(unsigned int major, const char *name, const file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned int major, const char *name) { __unregister_chrdev(major, 0, 256, name); }

void cdev_init(cdev *cdev, const file_operations *fops);
cdev *cdev_alloc();
[[nodiscard]] int cdev_add(cdev *p, dev_t dev, unsigned count);
void cdev_del(cdev *p);
void cdev_set_parent(cdev *p, kobject *kobj);
// Drops the reference (and the module's) an open took; null is allowed.
void cdev_release_ref(cdev *p);

void chrdev_list_show(seq_file *f, int major);
void chrdev_registry_init();
// The open of every character-device inode: finds the record of the
// inode's number (attaching the inode to it) and hands the file to the
// driver's operations and their open.
[[nodiscard]] int chrdev_file_open(inode *in, file *filp);
// Detaches an evicted inode from its record.
void inode_cdev_forget(inode *in);
[[nodiscard]] int cdev_device_add(cdev *p, device *dev);
void cdev_device_del(cdev *p, device *dev);
extern const file_operations chrdev_default_fops;

// A driver's operations pinned by their module reference, or null when the
// module is going; and the swap of an open file's operations to them, which
// drops the old table's module reference.
const file_operations *fops_pin(const file_operations *fops);
void fops_unpin(const file_operations *fops);
void file_ops_replace(file *filp, const file_operations *fops);

// The record behind a number, pinned as an open pins it, or null after
// the module requests came to nothing; the open's first steps.
cdev *chrdev_lookup(dev_t dev);
// The registry mutex, shared with the character-device map.
extern sleep_mutex chrdevs_lock;
