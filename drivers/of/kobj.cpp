// The tree as directories under /sys/firmware/devicetree/base (one binary
// file per property), the raw blob as /sys/firmware/fdt, and the property
// changes that keep the directories in step. Nodes and properties are
// never freed: removed properties move to the node's dead list.
#include <morvu/kernfs.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <morvu/libfdt.h>
#include <morvu/crc32.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/proc_fs.h>
#include "of_private.h"

extern sleep_mutex of_tree_mutex;
extern spinlock_t of_tree_lock;
extern kobject *firmware_kobj;

kset *of_devicetree_kset;

namespace {

// Nodes live as long as the system: nothing to free.
void of_node_release(kobject *) {}

constinit const kobject_type_ops of_node_ktype = {
    .release = of_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

bool of_node_is_attached(const of_node *np) { return np->kobj.state_in_sysfs; }

bool is_security_property(const char *name) { return !strncmp(name, "security-", 9); }

ssize_t of_property_sysfs_read(file *, kobject *, bin_attribute *attr, char *buf, loff_t off, size_t count)
{
    of_property *pp = container_of(attr, of_property, attr);
    // Secrets are listed but never read back.
    if (is_security_property(pp->name) || off < 0 || off >= pp->length)
        return 0;
    size_t n = (size_t)(pp->length - off);
    if (n > count)
        n = count;
    memcpy(buf, static_cast<const char *>(pp->value) + off, n);
    return (ssize_t)n;
}

bool dir_has(kernfs_node *dir, const char *name)
{
    kernfs_node *kn = kernfs_find_and_get_ns(dir, name, nullptr);
    kernfs_put(kn);
    return kn != nullptr;
}

const char *of_sysfs_unique_name(kernfs_node *dir, const char *name)
{
    if (!dir_has(dir, name))
        return kstrdup(name, GFP_KERNEL);
    char *out = nullptr;
    for (int i = 1; i <= 16; i++) {
        kfree(out);
        out = kasprintf(GFP_KERNEL, "%s#%i", name, i);
        if (!out || !dir_has(dir, out))
            break;
    }
    if (out)
        pr_warn("Duplicate name in %s, renamed to \"%s\"\n", dir->name, out);
    return out;
}

} // namespace

kobject *of_node_kobj(of_node *np) { return np && of_node_is_attached(np) ? &np->kobj : nullptr; }

int of_property_add_sysfs(of_node *np, of_property *pp)
{
    if (!of_devicetree_kset || !of_node_is_attached(np))
        return 0;
    bool secure = is_security_property(pp->name);
    const char *name = of_sysfs_unique_name(np->kobj.sd, pp->name);
    if (!name)
        return -ENOMEM;
    pp->attr = {};
    pp->attr.attr.name = name;
    pp->attr.attr.mode = secure ? 0400 : 0444;
    pp->attr.size = secure ? 0 : (size_t)pp->length;
    pp->attr.read = of_property_sysfs_read;
    int rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
    if (WARN(rc, "error adding attribute %s to node %pOF\n", pp->name, np)) {
        kfree(name);
        pp->attr.attr.name = nullptr;
    }
    return rc;
}

void of_property_remove_sysfs(of_node *np, of_property *pp)
{
    if (!of_devicetree_kset || !of_node_is_attached(np) || !pp->attr.attr.name)
        return;
    sysfs_remove_bin_file(&np->kobj, &pp->attr);
    kfree(pp->attr.attr.name);
    pp->attr.attr.name = nullptr;
}

void of_property_update_sysfs(of_node *np, of_property *newprop, of_property *oldprop)
{
    if (!of_devicetree_kset)
        return;
    if (oldprop)
        of_property_remove_sysfs(np, oldprop);
    (void)of_property_add_sysfs(np, newprop);
}

int of_node_attach_sysfs(of_node *np)
{
    if (!of_devicetree_kset)
        return 0;
    kobject_init(&np->kobj, &of_node_ktype);
    np->kobj.kset = of_devicetree_kset;
    kobject *parent;
    const char *name;
    if (!np->parent) {
        parent = nullptr; // the kset's own directory
        name = of_sysfs_unique_name(of_devicetree_kset->kobj.sd, "base");
    } else {
        parent = &np->parent->kobj;
        const char *slash = strrchr(np->full_name, '/');
        name = of_sysfs_unique_name(parent->sd, slash ? slash + 1 : np->full_name);
    }
    if (!name)
        return -ENOMEM;
    int rc = kobject_add(&np->kobj, parent, "%s", name);
    kfree(name);
    if (rc)
        return rc;
    for (of_property *pp = np->properties; pp; pp = pp->next)
        (void)of_property_add_sysfs(np, pp);
    return 0;
}

int of_tree_sysfs_init()
{
    mutex_lock(&of_tree_mutex);
    of_devicetree_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
    if (!of_devicetree_kset) {
        mutex_unlock(&of_tree_mutex);
        pr_err("OF: failed to register existing nodes\n");
        return -ENOMEM;
    }
    for (of_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        (void)of_node_attach_sysfs(np);
        if (np->phandle) {
            u32 slot = (np->phandle * 0x61C88647u) >> 25;
            if (!of_phandle_cache[slot])
                of_phandle_cache[slot] = np;
        }
    }
    mutex_unlock(&of_tree_mutex);
    if (of_root)
        proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
    return 0;
}

// Property changes.
int of_property_add(of_node *np, of_property *prop)
{
    int rc = 0;
    mutex_lock(&of_tree_mutex);
    {
        spin_lock_irqsave_guard g(&of_tree_lock);
        prop->next = nullptr;
        prop->supplier_row = 0;
        of_property **next = &np->properties;
        for (; *next; next = &(*next)->next)
            if (!strcmp(prop->name, (*next)->name))
                rc = -EEXIST;
        if (!rc)
            *next = prop;
    }
    if (!rc)
        (void)of_property_add_sysfs(np, prop);
    mutex_unlock(&of_tree_mutex);
    return rc;
}

int of_property_update(of_node *np, of_property *newprop)
{
    if (!newprop->name)
        return -EINVAL;
    of_property *oldprop = nullptr;
    mutex_lock(&of_tree_mutex);
    {
        spin_lock_irqsave_guard g(&of_tree_lock);
        newprop->supplier_row = 0;
        of_property **next = &np->properties;
        for (; *next; next = &(*next)->next) {
            if (!strcmp((*next)->name, newprop->name)) {
                oldprop = *next;
                break;
            }
        }
        if (oldprop) {
            newprop->next = oldprop->next;
            *next = newprop;
            oldprop->next = np->deadprops;
            np->deadprops = oldprop;
        } else {
            newprop->next = nullptr;
            *next = newprop;
        }
    }
    of_property_update_sysfs(np, newprop, oldprop);
    mutex_unlock(&of_tree_mutex);
    return 0;
}

int of_remove_property(of_node *np, of_property *prop)
{
    if (!prop)
        return -ENODEV;
    bool found = false;
    mutex_lock(&of_tree_mutex);
    {
        spin_lock_irqsave_guard g(&of_tree_lock);
        for (of_property **next = &np->properties; *next; next = &(*next)->next) {
            if (*next == prop) {
                *next = prop->next;
                prop->next = np->deadprops;
                np->deadprops = prop;
                found = true;
                break;
            }
        }
    }
    if (found)
        of_property_remove_sysfs(np, prop);
    mutex_unlock(&of_tree_mutex);
    return found ? 0 : -ENODEV;
}

// The raw blob.
namespace {

ssize_t fdt_raw_read(file *, kobject *, bin_attribute *, char *buf, loff_t off, size_t count)
{
    memcpy(buf, static_cast<const char *>(boot_fdt) + off, count);
    return (ssize_t)count;
}

constinit bin_attribute fdt_raw_attr = {{"fdt", 0400}, 0, nullptr, fdt_raw_read, nullptr};

} // namespace

int fdt_raw_publish()
{
    if (!boot_fdt)
        return 0;
    u32 crc = crc32_be(~0u, static_cast<const u8 *>(boot_fdt), fdt_totalsize(boot_fdt));
    if (crc != boot_fdt_crc) {
        pr_warn("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    fdt_raw_attr.size = fdt_totalsize(boot_fdt);
    return sysfs_create_bin_file(firmware_kobj, &fdt_raw_attr);
}
late_startup_call(fdt_raw_publish);
