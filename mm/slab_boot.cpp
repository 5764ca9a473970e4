// Bringing the slab allocator up (its own records are slab objects), the
// boot options that tune slab layouts, and the per-cache attribute files.
#include "slab_internal.h"
#include <morvu/mm.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/parser.h>
#include <morvu/kstrtox.h>
#include <morvu/sprintf.h>

int slab_boot_stage;
slab_saved_alias *slab_saved_aliases;


namespace {

kmem_cache boot_node_cache __initdata;
kmem_cache boot_cache_cache __initdata;

kmem_cache *__init slab_bootstrap_copy(kmem_cache *st)
{
    auto *s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
    memcpy(s, st, kmem_cache_cache->object_size);
    s->cpu_state->cache = s;
    slab_cpu_flush(s);
    for (page *pg : list_items(&s->node->partial, &page::slab_list))
        pg->owner_cache = s;
    list_add(&s->list, &slab_cache_list);
    return s;
}

int __init slab_nomerge_option(char *)
{
    slab_nomerge = true;
    return 1;
}

int __init slub_nomerge_option(char *)
{
    slab_nomerge = true;
    return 1;
}

int __init slub_min_order_option(char *str)
{
    int v;
    if (get_option(&str, &v))
        slub_min_order = (u32)v;
    return 1;
}

int __init slub_max_order_option(char *str)
{
    int v;
    if (get_option(&str, &v))
        slub_max_order = (u32)v;
    slub_max_order = min(slub_max_order, 10u);
    return 1;
}

int __init slub_min_objects_option(char *str)
{
    int v;
    if (get_option(&str, &v))
        slub_min_objects = (u32)v;
    return 1;
}

int __init slub_memcg_sysfs_option(char *str)
{
    int v;
    (void)get_option(&str, &v);
    return 1;
}

} // namespace

boot_option("slab_nomerge", slab_nomerge_option);
boot_option("slub_nomerge", slub_nomerge_option);
boot_option("slub_min_order=", slub_min_order_option);
boot_option("slub_max_order=", slub_max_order_option);
boot_option("slub_min_objects=", slub_min_objects_option);
boot_option("slub_memcg_sysfs=", slub_memcg_sysfs_option);

void __init slab_init()
{
    kmem_cache_node_cache = &boot_node_cache;
    kmem_cache_cache = &boot_cache_cache;
    slab_boot_record_setup(&boot_node_cache, "kmem_cache_node", sizeof(kmem_cache_node), KMC_HWCACHE_ALIGN, 0,
                           0);
    slab_boot_stage = SLAB_PARTIAL;
    slab_boot_record_setup(&boot_cache_cache, "kmem_cache", offsetof(kmem_cache, node) + sizeof(kmem_cache_node *),
                           KMC_HWCACHE_ALIGN, 0, 0);
    kmem_cache_cache = slab_bootstrap_copy(&boot_cache_cache);
    kmem_cache_node_cache = slab_bootstrap_copy(&boot_node_cache);
    kmalloc_classes_build(0);
    slab_boot_stage = SLAB_UP;
    (void)cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slab_cpu_dead);
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 32, slub_min_order, slub_max_order,
            slub_min_objects, 1u, 1u);
}

void __init slab_init_late() {}

// Sysfs directories come with sysfs: until then a cache only keeps its
// aliases, remembered newest first.
int slab_sysfs_register(kmem_cache *s)
{
    if (slab_boot_stage < SLAB_FULL)
        return 0;
    return slab_sysfs_add_cache(s);
}

int slab_sysfs_link_alias(kmem_cache *s, const char *name)
{
    if (slab_boot_stage >= SLAB_FULL)
        return slab_sysfs_add_link(s, name);
    auto *al = static_cast<slab_saved_alias *>(kmalloc(sizeof(slab_saved_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    al->cache = s;
    al->name = name;
    al->next = slab_saved_aliases;
    slab_saved_aliases = al;
    return 0;
}

void slab_sysfs_remove(kmem_cache *s)
{
    if (slab_boot_stage >= SLAB_FULL)
        slab_sysfs_del_cache(s);
}

void slab_sysfs_drop(kmem_cache *s)
{
    if (slab_boot_stage >= SLAB_FULL)
        slab_sysfs_put_cache(s);
}

char *slab_unique_name(kmem_cache *s)
{
    char *name = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    if (!name)
        return nullptr;
    if (slab_unique_name_format(name, 64, s->flags, s->slot_size) > 63)
        slab_fatal("unique slab name too long");
    return name;
}

// Attribute files.
namespace {

enum count_select { COUNT_PARTIAL, COUNT_CPU, COUNT_OBJECTS_PARTIAL };

ssize_t slab_count_show(kmem_cache *s, char *buf, count_select what)
{
    auto *nodes = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
    if (!nodes)
        return -ENOMEM;
    unsigned long total = 0;
    if (what == COUNT_CPU) {
        total = s->cpu_state->page ? 1 : 0;
    } else if (what == COUNT_PARTIAL) {
        total = s->node->partial_count;
    } else {
        irq_save_guard g;
        for (page *pg : list_items(&s->node->partial, &page::slab_list))
            total += pg->counters >> 16;
    }
    nodes[0] = total;
    ssize_t len = sprintf(buf, "%lu\n", nodes[0]);
    kfree(nodes);
    return len;
}

ssize_t objects_show(kmem_cache *, char *buf)
{
    auto *nodes = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
    if (!nodes)
        return -ENOMEM;
    ssize_t len = sprintf(buf, "%lu\n", nodes[0]);
    kfree(nodes);
    return len;
}

ssize_t slab_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->slot_size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", slab_layout_objects(s->layout)); }
ssize_t order_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", slab_layout_order(s->layout)); }
ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }
ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t len)
{
    unsigned long v;
    int err = kstrtoul(buf, 10, &v);
    if (err)
        return err;
    s->min_partial = clamp(v, 5ul, 10ul);
    return (ssize_t)len;
}
ssize_t cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%u\n", 0u); }
ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t len)
{
    unsigned int v;
    int err = kstrtouint(buf, 10, &v);
    if (err)
        return err;
    if (v)
        return -EINVAL;
    slab_cpu_flush(s);
    return (ssize_t)len;
}
ssize_t partial_show(kmem_cache *s, char *buf) { return slab_count_show(s, buf, COUNT_PARTIAL); }
ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return slab_count_show(s, buf, COUNT_CPU); }
ssize_t objects_partial_show(kmem_cache *s, char *buf) { return slab_count_show(s, buf, COUNT_OBJECTS_PARTIAL); }
ssize_t ctor_show(kmem_cache *s, char *buf)
{
    if (!s->ctor)
        return 0;
    return sprintf(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}
ssize_t aliases_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->align); }
ssize_t hwcache_align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", !!(s->flags & KMC_HWCACHE_ALIGN)); }
ssize_t reclaim_account_show(kmem_cache *s, char *buf)
{
    return sprintf(buf, "%d\n", !!(s->flags & KMC_RECLAIM_ACCOUNT));
}
ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", !!(s->flags & KMC_DESTROY_BY_RCU)); }
ssize_t shrink_show(kmem_cache *, char *) { return 0; }
ssize_t shrink_store(kmem_cache *s, const char *buf, size_t len)
{
    if (buf[0] != '1')
        return -EINVAL;
    kmem_cache_shrink(s);
    return (ssize_t)len;
}
ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%d(%d)", 0, 0); }
ssize_t usersize_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->user_size); }

} // namespace

const slab_attribute slab_attributes[] = {
    {"slab_size", 0400, slab_size_show, nullptr},
    {"object_size", 0400, object_size_show, nullptr},
    {"objs_per_slab", 0400, objs_per_slab_show, nullptr},
    {"order", 0400, order_show, nullptr},
    {"min_partial", 0600, min_partial_show, min_partial_store},
    {"cpu_partial", 0600, cpu_partial_show, cpu_partial_store},
    {"objects", 0400, objects_show, nullptr},
    {"objects_partial", 0400, objects_partial_show, nullptr},
    {"partial", 0400, partial_show, nullptr},
    {"cpu_slabs", 0400, cpu_slabs_show, nullptr},
    {"ctor", 0400, ctor_show, nullptr},
    {"aliases", 0400, aliases_show, nullptr},
    {"align", 0400, align_show, nullptr},
    {"hwcache_align", 0400, hwcache_align_show, nullptr},
    {"reclaim_account", 0400, reclaim_account_show, nullptr},
    {"destroy_by_rcu", 0400, destroy_by_rcu_show, nullptr},
    {"shrink", 0600, shrink_show, shrink_store},
    {"slabs_cpu_partial", 0400, slabs_cpu_partial_show, nullptr},
    {"usersize", 0400, usersize_show, nullptr},
};
const unsigned slab_attribute_count = ARRAY_SIZE(slab_attributes);

namespace {
const slab_attribute *attr_find(const char *name)
{
    for (const slab_attribute &a : slab_attributes) {
        if (!strcmp(a.name, name))
            return &a;
    }
    return nullptr;
}
} // namespace

ssize_t slab_attr_show(kmem_cache *s, const char *attr, char *buf)
{
    const slab_attribute *a = attr_find(attr);
    if (!a || !a->show)
        return -EIO;
    return a->show(s, buf);
}

ssize_t slab_attr_store(kmem_cache *s, const char *attr, const char *buf, size_t len)
{
    const slab_attribute *a = attr_find(attr);
    if (!a || !a->store)
        return -EIO;
    return a->store(s, buf, len);
}
