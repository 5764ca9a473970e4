// /sys/kernel/slab: one directory per cache, merged caches shown once under
// a made-up name with a link for every creator's name.
#include "slab_internal.h"
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Publishes caches as kernel objects whose attribute files forward reads and writes to the
// slab_attributes handlers. A cache added before the parent set exists is accepted without a
// directory, and slab_sysfs_start registers the listed caches and then the saved aliases under
// slab_cache_mutex. The cache's sysfs_object and the slab_kobject point at each other. Removal has
// two steps, slab_sysfs_del_cache and then slab_sysfs_put_cache, because the put may free both
// records.
extern sleep_mutex slab_cache_mutex;

kset *slab_sysfs_set;

namespace {

// The cache record's own layout is fixed by the bootstrap, so its kernel
// object lives beside it. `live` is cleared when the add fails: the
// creator then frees the record itself.
struct slab_kobject {
    kobject kobj;
    kmem_cache *cache;
    bool live;
};

slab_kobject *to_slab_kobject(kobject *kobj) { return container_of(kobj, slab_kobject, kobj); }

attribute attr_records[32];
// One slot more than the records, for the null that ends the list.
attribute *attr_list[33];
static_assert(ARRAY_SIZE(attr_records) >= 19);

void slab_kobject_release(kobject *kobj)
{
    slab_kobject *sk = to_slab_kobject(kobj);
    // Once live, the object owns the cache record, so the last put frees both.
    if (sk->live) {
        sk->cache->sysfs_object = nullptr;
        slab_cache_free_record(sk->cache);
    }
    kfree(sk);
}

ssize_t slab_kobject_show(kobject *kobj, attribute *attr, char *buf)
{
    // The attribute's position in attr_records is also its index in slab_attributes:
    // &attr_records[2] selects slab_attributes[2].
    const slab_attribute &a = slab_attributes[attr - attr_records];
    if (!a.show)
        return -EIO;
    return a.show(to_slab_kobject(kobj)->cache, buf);
}

ssize_t slab_kobject_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    const slab_attribute &a = slab_attributes[attr - attr_records];
    if (!a.store)
        return -EIO;
    return a.store(to_slab_kobject(kobj)->cache, buf, len);
}

constexpr sysfs_ops slab_sysfs_ops = {slab_kobject_show, slab_kobject_store};
const kobject_type_ops slab_ktype = {slab_kobject_release, &slab_sysfs_ops, nullptr, nullptr, nullptr, nullptr, nullptr};
const attribute_group slab_attr_group = {nullptr, nullptr, nullptr, attr_list, nullptr};

void attr_records_build()
{
    for (unsigned i = 0; i < slab_attribute_count; i++) {
        attr_records[i] = {slab_attributes[i].name, slab_attributes[i].mode};
        attr_list[i] = &attr_records[i];
    }
    attr_list[slab_attribute_count] = nullptr;
}

} // namespace

int slab_sysfs_add_cache(kmem_cache *s)
{
    if (!slab_sysfs_set)
        return 0;
    bool unique = !slab_cache_never_merges(s);
    char *made_up = nullptr;
    const char *name = s->name;
    if (unique) {
        made_up = slab_unique_name(s);
        if (!made_up)
            return -ENOMEM;
        name = made_up;
    } else {
        // This cache's directory takes its real name, so a link already using that name has to go
        // first.
        sysfs_remove_link(&slab_sysfs_set->kobj, name);
    }
    auto *sk = static_cast<slab_kobject *>(kzalloc(sizeof(slab_kobject), GFP_KERNEL));
    if (!sk) {
        kfree(made_up);
        return -ENOMEM;
    }
    sk->cache = s;
    sk->kobj.kset = slab_sysfs_set;
    int err = kobject_init_and_add(&sk->kobj, &slab_ktype, nullptr, "%s", name);
    if (!err) {
        err = sysfs_create_group(&sk->kobj, &slab_attr_group);
        // Takes the directory away again; the put below then drops the reference.
        if (err)
            kobject_del(&sk->kobj);
    }
    if (err) {
        // live is still false here, so the release frees only sk and the caller keeps the cache
        // record.
        kobject_put(&sk->kobj);
        kfree(made_up);
        return err;
    }
    sk->live = true;
    // Must be set before the link is made, since slab_sysfs_add_link finds the directory through
    // it.
    s->sysfs_object = sk;
    // The directory has the made-up name, so the cache's own name becomes a link. A failed link is
    // ignored and the directory stays.
    if (unique) {
        (void)slab_sysfs_add_link(s, s->name);
        kfree(made_up);
    }
    return 0;
}

int slab_sysfs_add_link(kmem_cache *s, const char *name)
{
    auto *sk = static_cast<slab_kobject *>(s->sysfs_object);
    if (!sk)
        return -ENOENT;
    // Dropping an existing link first lets a reused name point at the new cache.
    sysfs_remove_link(&slab_sysfs_set->kobj, name);
    return sysfs_create_link(&slab_sysfs_set->kobj, &sk->kobj, name);
}

void slab_sysfs_del_cache(kmem_cache *s)
{
    if (auto *sk = static_cast<slab_kobject *>(s->sysfs_object))
        kobject_del(&sk->kobj);
}

// The last put frees the record; a cache that never got a directory is
// freed at once.
void slab_sysfs_put_cache(kmem_cache *s)
{
    if (auto *sk = static_cast<slab_kobject *>(s->sysfs_object))
        kobject_put(&sk->kobj);
    else
        slab_cache_free_record(s);
}

int __init slab_sysfs_start()
{
    mutex_lock(&slab_cache_mutex);
    // The attribute group points at attr_list, so the list must be filled before a cache is
    // registered.
    attr_records_build();
    slab_sysfs_set = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_sysfs_set) {
        mutex_unlock(&slab_cache_mutex);
        pr_err("Cannot register slab subsystem.\n");
        return -ENOSYS;
    }
    slab_boot_stage = SLAB_FULL;
    for (kmem_cache *s : list_items(&slab_cache_list, &kmem_cache::list)) {
        // A failure is only logged, so one bad cache does not stop the rest.
        if (slab_sysfs_register(s))
            pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    }
    while (slab_saved_alias *al = slab_saved_aliases) {
        // The head moves on before al is freed, as al->next cannot be read afterwards.
        slab_saved_aliases = al->next;
        if (slab_sysfs_link_alias(al->cache, al->name))
            pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    mutex_unlock(&slab_cache_mutex);
    return 0;
}
device_startup_call(slab_sysfs_start);
