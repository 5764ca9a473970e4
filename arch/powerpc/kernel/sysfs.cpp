// The processor's own files on CPU device 0: "physical_id", the
// bring-online step and the cache directories built from the tree.
#include <morvu/cpu_device.h>
#include <morvu/cpuhotplug.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <morvu/bitmap.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/prom.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <asm/cacheinfo.h>

namespace {

// Registered as CPU 0 by ppc_topology_init; its embedded device is the parent of "physical_id",
// and registration keeps pointers into it, so it has to stay in static storage.
cpu_record ppc_cpu0;
// Serialises the four cpu_add_dev_attr and cpu_remove_dev_attr calls below, so an add and a remove
// cannot interleave.
DEFINE_MUTEX(cpu_attr_mutex);

ssize_t physical_id_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", (int)boot_cpu_hwid); }
constinit dev_attribute dev_attr_physical_id = {{"physical_id", 0444}, physical_id_show, nullptr};

// One "indexN" directory per cache on the processor's path.
struct cache_index_dir {
    // Embedded, so its reference count governs the whole structure: the last kobject_put ends in
    // cache_index_release, which frees it.
    kobject kobj;
    // Borrowed: the release frees the directory but leaves the cache alone, so the cache must
    // outlive its files.
    cpu_cache *cache;
};

cpu_cache *index_cache(kobject *k) { return container_of(k, cache_index_dir, kobj)->cache; }

// The negative result for an unknown value does double duty: a reader gets -ENODEV, and
// cache_index_dir_create takes it as the sign to make no file.
ssize_t value_or_enodev(char *buf, int err, unsigned int v, const char *fmt)
{
    return err ? -ENODEV : sysfs_emit(buf, fmt, v);
}

ssize_t type_show(kobject *k, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", cpu_cache_type_name(index_cache(k)));
}
ssize_t level_show(kobject *k, kobject_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", index_cache(k)->level); }
ssize_t shared_cpu_map_show(kobject *k, kobject_attribute *, char *buf)
{
    // One bit is printed, for CPU 0. With it set, the mask form here reads "1" while the list form
    // in shared_cpu_list_show reads "0".
    return bitmap_print_to_pagebuf(false, buf, index_cache(k)->shared_cpu_map.bits, 1);
}
ssize_t shared_cpu_list_show(kobject *k, kobject_attribute *, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, index_cache(k)->shared_cpu_map.bits, 1);
}
ssize_t size_show(kobject *k, kobject_attribute *, char *buf)
{
    unsigned int v = 0;
    int err = cpu_cache_size(index_cache(k), &v);
    // Bytes are shown as whole kibibytes: 32768 gives "32K". On an error v is not printed.
    return value_or_enodev(buf, err, v / 1024, "%uK\n");
}
ssize_t line_size_show(kobject *k, kobject_attribute *, char *buf)
{
    unsigned int v = 0;
    int err = cpu_cache_line_size(index_cache(k), &v);
    return value_or_enodev(buf, err, v, "%u\n");
}
ssize_t nr_sets_show(kobject *k, kobject_attribute *, char *buf)
{
    unsigned int v = 0;
    int err = cpu_cache_nr_sets(index_cache(k), &v);
    return value_or_enodev(buf, err, v, "%u\n");
}
ssize_t associativity_show(kobject *k, kobject_attribute *, char *buf)
{
    unsigned int v = 0;
    int err = cpu_cache_associativity(index_cache(k), &v);
    return value_or_enodev(buf, err, v, "%u\n");
}

constinit kobject_attribute cache_type_attr = {{"type", 0444}, type_show, nullptr};
constinit kobject_attribute cache_level_attr = {{"level", 0444}, level_show, nullptr};
constinit kobject_attribute cache_shared_cpu_map_attr = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
constinit kobject_attribute cache_shared_cpu_list_attr = {{"shared_cpu_list", 0444}, shared_cpu_list_show,
                                                         nullptr};
constinit kobject_attribute cache_size_attr = {{"size", 0444}, size_show, nullptr};
constinit kobject_attribute cache_line_size_attr = {{"coherency_line_size", 0444}, line_size_show, nullptr};
constinit kobject_attribute cache_nr_sets_attr = {{"number_of_sets", 0444}, nr_sets_show, nullptr};
constinit kobject_attribute cache_assoc_attr = {{"ways_of_associativity", 0444}, associativity_show, nullptr};

// Created together with the directory, for values that need no lookup that can fail. The closing
// nullptr ends the kernel's walk of the array.
constinit attribute *cache_index_default_attrs[] = {&cache_type_attr.attr, &cache_level_attr.attr,
                                                    &cache_shared_cpu_map_attr.attr,
                                                    &cache_shared_cpu_list_attr.attr, nullptr};
// Tried one at a time by cache_index_dir_create. The range-for there knows the length, so this
// array has no terminator.
constinit kobject_attribute *cache_index_opt_attrs[] = {&cache_size_attr, &cache_line_size_attr,
                                                        &cache_nr_sets_attr, &cache_assoc_attr};

void cache_index_release(kobject *k) { kfree(container_of(k, cache_index_dir, kobj)); }

constinit const kobject_type_ops cache_index_type = {
    .release = cache_index_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = cache_index_default_attrs,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

kobject *cache_dir_of_cpu0;

void cache_index_dir_create(kobject *parent, int index, cpu_cache *cache, char *scratch)
{
    auto *dir = static_cast<cache_index_dir *>(kzalloc(sizeof(cache_index_dir), GFP_KERNEL));
    if (!dir)
        return;
    // Set before the kobject is added, because the default files can be read as soon as the
    // directory appears and their show functions follow this pointer.
    dir->cache = cache;
    if (kobject_init_and_add(&dir->kobj, &cache_index_type, parent, "index%d", index)) {
        // Once initialised, the kobject may own its name, so even a failed add is undone by
        // dropping the reference; the release then frees dir.
        kobject_put(&dir->kobj);
        return;
    }
    // Only the values the tree can produce get a file.
    for (kobject_attribute *a : cache_index_opt_attrs)
        if (a->show(&dir->kobj, a, scratch) > 0)
            (void)sysfs_create_file(&dir->kobj, &a->attr);
}

void ppc_cache_dirs_online(unsigned int cpu)
{
    cpu_cache *l1 = ppc_cache_chain_setup((int)cpu);
    // The chain is set up on every bring-online, but the directories are built once: a second pass
    // stops here instead of adding "cache" again.
    if (!l1 || cache_dir_of_cpu0)
        return;
    device *dev = get_cpu_device(cpu);
    if (!dev) {
        pr_warn("no dev for CPU %i\n", cpu);
        return;
    }
    cache_dir_of_cpu0 = kobject_create_and_add("cache", &dev->kobj);
    if (!cache_dir_of_cpu0)
        return;
    // A full page, since the show functions write as they would into a sysfs buffer. The text is
    // discarded; only the returned length matters.
    char *scratch = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!scratch)
        return;
    int index = 0;
    // Walks outward from the first cache, so index0 is the innermost. The number advances even
    // when a directory fails, which keeps the later names tied to their place in the chain.
    for (cpu_cache *c = l1; c; c = c->next_outer)
        cache_index_dir_create(cache_dir_of_cpu0, index++, c, scratch);
    kfree(scratch);
}

int ppc_cpu_online(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    // Filled only when empty, so repeated bring-onlines do not take a further reference on the
    // tree node.
    if (dev && !dev->of_node)
        dev->of_node = of_get_cpu_node((int)cpu, nullptr);
    ppc_cache_dirs_online(cpu);
    // Success regardless of the sysfs outcome, because an error from this callback would fail the
    // processor's bring-online.
    return 0;
}

} // namespace

int cpu_add_dev_attr(dev_attribute *attr)
{
    mutex_lock(&cpu_attr_mutex);
    if (device *dev = get_cpu_device(0))
        (void)device_create_file(dev, attr);
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

int cpu_add_dev_attr_group(attribute_group *group)
{
    mutex_lock(&cpu_attr_mutex);
    if (device *dev = get_cpu_device(0))
        WARN_ON(sysfs_create_group(&dev->kobj, group));
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

void cpu_remove_dev_attr(dev_attribute *attr)
{
    mutex_lock(&cpu_attr_mutex);
    if (device *dev = get_cpu_device(0))
        device_remove_file(dev, attr);
    mutex_unlock(&cpu_attr_mutex);
}

void cpu_remove_dev_attr_group(attribute_group *group)
{
    mutex_lock(&cpu_attr_mutex);
    if (device *dev = get_cpu_device(0))
        sysfs_remove_group(&dev->kobj, group);
    mutex_unlock(&cpu_attr_mutex);
}

int __init ppc_topology_init()
{
    // Registration comes before the hotplug state, whose setup runs ppc_cpu_online for a processor
    // already online, and that callback looks up the CPU device.
    if (!register_cpu(&ppc_cpu0, 0))
        (void)device_create_file(&ppc_cpu0.dev, &dev_attr_physical_id);
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", ppc_cpu_online, nullptr);
    // A dynamic state returns its allocated number, which is positive, on success, so only
    // negative values are errors.
    WARN_ON(ret < 0);
    return 0;
}
subsys_startup_call(ppc_topology_init);
