// Managed resources and attribute files of a device, until the device model
// exists. Resources are released newest first.
#include <morvu/sprintf.h>
#include <morvu/device_standin.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>

namespace {
struct devres_node {
    list_head entry;
    dr_release_t release;
    alignas(8) unsigned char data[];
};

devres_node *node_of(void *res)
{
    return reinterpret_cast<devres_node *>(static_cast<unsigned char *>(res) - offsetof(devres_node, data));
}
} // namespace

int device_create_file(device *dev, const device_attribute *)
{
    dev->nr_attrs++;
    return 0;
}

void device_remove_file(device *dev, const device_attribute *) { dev->nr_attrs--; }

void _dev_err(const device *dev, const char *fmt, ...)
{
    // One record: the device prefix and the message together.
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printk(KERN_ERR "%s: %s", dev->name, msg);
}

void _dev_warn(const device *dev, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printk(KERN_WARNING "%s: %s", dev->name, msg);
}

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int)
{
    auto *node = static_cast<devres_node *>(kmalloc(sizeof(devres_node) + size, gfp | __GFP_ZERO));
    if (!node)
        return nullptr;
    INIT_LIST_HEAD(&node->entry);
    node->release = release;
    return node->data;
}

void devres_add(device *dev, void *res) { list_add(&node_of(res)->entry, &dev->devres_head); }

void devres_free(void *res)
{
    if (res)
        kfree(node_of(res));
}

namespace {
devres_node *find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (list_head *pos = dev->devres_head.next; pos != &dev->devres_head; pos = pos->next) {
        devres_node *node = container_of(pos, devres_node, entry);
        if (node->release == release && (!match || match(dev, node->data, match_data)))
            return node;
    }
    return nullptr;
}
} // namespace

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *node = find(dev, release, match, match_data);
    return node ? node->data : nullptr;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *node = find(dev, release, match, match_data);
    if (!node)
        return -ENOENT;
    list_del(&node->entry);
    node->release(dev, node->data);
    kfree(node);
    return 0;
}

void devres_release_all(device *dev)
{
    while (!list_empty(&dev->devres_head)) {
        devres_node *node = container_of(dev->devres_head.next, devres_node, entry);
        list_del(&node->entry);
        node->release(dev, node->data);
        kfree(node);
    }
}
