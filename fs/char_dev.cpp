// The character-device registry: reserved number ranges in 255 chains by
// major, the cdev records drivers add to the character-device map, and the
// lookup an open of a character node starts with.
#include <morvu/cdev.h>
#include <morvu/devt_map.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/fs.h>
#include <morvu/device.h>
#include <morvu/spinlock.h>

namespace {

constexpr unsigned int chrdev_chains = 255;
constexpr unsigned int dynamic_low_start = 254, dynamic_low_end = 234;
constexpr unsigned int dynamic_high_start = 511, dynamic_high_end = 384;

struct chrdev_region {
    chrdev_region *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev; // set by __register_chrdev only
};
static_assert(sizeof(void *) != 4 || sizeof(chrdev_region) == 84);

constinit chrdev_region *chrdevs[chrdev_chains];
constinit devt_map *cdev_map;

constexpr unsigned int major_to_index(unsigned int major) { return major % chrdev_chains; }

// Called with the registry mutex held.
int dynamic_major_find()
{
    for (unsigned int i = dynamic_low_start; i >= dynamic_low_end; i--)
        if (!chrdevs[i])
            return (int)i;
    for (unsigned int i = dynamic_high_start; i >= dynamic_high_end; i--) {
        chrdev_region *cd = chrdevs[major_to_index(i)];
        while (cd && cd->major != i)
            cd = cd->next;
        if (!cd)
            return (int)i;
    }
    return -EBUSY;
}

chrdev_region *chrdev_region_insert(unsigned int major, unsigned int baseminor, int minorct, const char *name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return ERR_PTR<chrdev_region>(-EINVAL);
    }
    if ((unsigned)minorct > MINORMASK + 1 - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a "
               "single major\n",
               name, baseminor, baseminor + minorct - 1, 0u, MINORMASK);
        return ERR_PTR<chrdev_region>(-EINVAL);
    }
    auto *cd = static_cast<chrdev_region *>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
    if (!cd)
        return ERR_PTR<chrdev_region>(-ENOMEM);
    mutex_lock(&chrdevs_lock);
    int ret = 0;
    if (major == 0) {
        ret = dynamic_major_find();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = (unsigned)ret;
    }
    {
        unsigned int i = major_to_index(major);
        chrdev_region *prev = nullptr, *curr = chrdevs[i];
        for (; curr; prev = curr, curr = curr->next) {
            if (curr->major < major)
                continue;
            if (curr->major > major)
                break;
            if (curr->baseminor + (unsigned)curr->minorct <= baseminor)
                continue;
            if (curr->baseminor >= baseminor + (unsigned)minorct)
                break;
            ret = -EBUSY;
            goto out;
        }
        cd->major = major;
        cd->baseminor = baseminor;
        cd->minorct = minorct;
        (void)strscpy(cd->name, name, sizeof(cd->name));
        cd->next = curr;
        if (prev)
            prev->next = cd;
        else
            chrdevs[i] = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return ERR_PTR<chrdev_region>(ret);
}

chrdev_region *chrdev_region_remove(unsigned int major, unsigned int baseminor, int minorct)
{
    mutex_lock(&chrdevs_lock);
    chrdev_region *cd = nullptr;
    for (chrdev_region **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
            cd = *cp;
            *cp = cd->next;
            break;
        }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// The end of the piece of [n, to) that lies in n's major.
dev_t piece_end(dev_t n, dev_t to)
{
    dev_t next = MKDEV(MAJOR(n) + 1, 0);
    return next > to || next < n ? to : next;
}

// An open's pin: the owner module first, then a reference unless the
// record is already going.
kobject *cdev_get(cdev *p)
{
    module *owner = p->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject *kobj = kobject_get_unless_zero(&p->kobj);
    if (!kobj)
        module_put(owner);
    return kobj;
}

kobject *exact_match(dev_t, int *, void *data) { return &static_cast<cdev *>(data)->kobj; }
int exact_lock(dev_t, void *data) { return cdev_get(static_cast<cdev *>(data)) ? 0 : -1; }

// Guards the inodes' record pointers and the records' inode lists.
DEFINE_SPINLOCK(cdev_lock);

// Inodes still pointing at a record that goes are detached from it.
void cdev_purge(cdev *p)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode *in = container_of(p->list.next, inode, i_devices);
        list_del_init(&in->i_devices);
        in->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

void cdev_default_release(kobject *kobj)
{
    cdev *p = container_of(kobj, cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

void cdev_dynamic_release(kobject *kobj)
{
    cdev *p = container_of(kobj, cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

constexpr kobject_type_ops ktype_cdev_default = {cdev_default_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr kobject_type_ops ktype_cdev_dynamic = {cdev_dynamic_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The map's catch-all: ask for a driver module by the number's aliases.
kobject *char_probe(dev_t dev, int *, void *)
{
    if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        (void)__request_module(true, "char-major-%d", MAJOR(dev));
    return nullptr;
}

} // namespace

DEFINE_MUTEX(chrdevs_lock);

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = piece_end(n, to);
        chrdev_region *cd = chrdev_region_insert(MAJOR(n), MINOR(n), (int)(next - n), name);
        if (IS_ERR(cd)) {
            to = n;
            for (n = from; n < to; n = next) {
                next = piece_end(n, to);
                kfree(chrdev_region_remove(MAJOR(n), MINOR(n), (int)(next - n)));
            }
            return (int)PTR_ERR(cd);
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    chrdev_region *cd = chrdev_region_insert(0, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    for (dev_t n = from, next; n < to; n = next) {
        next = piece_end(n, to);
        kfree(chrdev_region_remove(MAJOR(n), MINOR(n), (int)(next - n)));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_operations *fops)
{
    chrdev_region *cd = chrdev_region_insert(major, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    int err = -ENOMEM;
    cdev *p = cdev_alloc();
    if (!p)
        goto out_region;
    // Every driver is built in until modules load: the owner stays null.
    p->owner = nullptr;
    p->ops = fops;
    err = kobject_set_name(&p->kobj, "%s", name);
    if (!err)
        err = cdev_add(p, MKDEV(cd->major, baseminor), count);
    if (err) {
        kobject_put(&p->kobj);
        goto out_region;
    }
    cd->cdev = p;
    return major ? 0 : (int)cd->major;
out_region:
    kfree(chrdev_region_remove(cd->major, baseminor, (int)count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    chrdev_region *cd = chrdev_region_remove(major, baseminor, (int)count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

void cdev_init(cdev *p, const file_operations *fops)
{
    memset(p, 0, sizeof(*p));
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_default);
    p->ops = fops;
}

cdev *cdev_alloc()
{
    auto *p = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

int cdev_add(cdev *p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    if (WARN_ON(dev == 0))
        return -EBUSY;
    int err = devt_map_add(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (err)
        return err;
    kobject_get(p->kobj.parent);
    return 0;
}

void cdev_del(cdev *p)
{
    devt_map_remove(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

void cdev_set_parent(cdev *p, kobject *kobj)
{
    WARN_ON(!kobj->state_initialized);
    p->kobj.parent = kobj;
}

void cdev_release_ref(cdev *p)
{
    if (!p)
        return;
    module *owner = p->owner;
    kobject_put(&p->kobj);
    module_put(owner);
}

cdev *chrdev_lookup(dev_t dev)
{
    int idx;
    kobject *kobj = devt_map_lookup(cdev_map, dev, &idx);
    return kobj ? container_of(kobj, cdev, kobj) : nullptr;
}

void chrdev_list_show(seq_file *f, int major)
{
    if (major < 0 || (unsigned)major >= CHRDEV_MAJOR_MAX)
        return;
    mutex_lock(&chrdevs_lock);
    for (chrdev_region *cd = chrdevs[major_to_index((unsigned)major)]; cd; cd = cd->next)
        if (cd->major == (unsigned)major)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
    mutex_unlock(&chrdevs_lock);
}

void chrdev_registry_init() { cdev_map = devt_map_create(char_probe, &chrdevs_lock); }

const file_operations *fops_pin(const file_operations *fops)
{
    if (!fops || (fops->owner && !try_module_get(fops->owner)))
        return nullptr;
    return fops;
}

void fops_unpin(const file_operations *fops)
{
    if (fops)
        module_put(fops->owner);
}

void file_ops_replace(file *filp, const file_operations *fops)
{
    fops_unpin(filp->f_ops);
    filp->f_ops = fops;
}

int chrdev_file_open(inode *in, file *filp)
{
    cdev *found = nullptr;
    int ret = 0;
    spin_lock(&cdev_lock);
    cdev *p = in->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        kobject *kobj = devt_map_lookup(cdev_map, in->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        found = container_of(kobj, cdev, kobj);
        spin_lock(&cdev_lock);
        // Another open may have attached the inode meanwhile.
        p = in->i_cdev;
        if (!p) {
            in->i_cdev = p = found;
            list_add(&in->i_devices, &p->list);
            found = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_release_ref(found);
    if (ret)
        return ret;

    const file_operations *fops = fops_pin(p->ops);
    if (!fops) {
        cdev_release_ref(p);
        return -ENXIO;
    }
    file_ops_replace(filp, fops);
    if (filp->f_ops->open) {
        ret = filp->f_ops->open(in, filp);
        if (ret) {
            cdev_release_ref(p);
            return ret;
        }
    }
    return 0;
}

void inode_cdev_forget(inode *in)
{
    spin_lock(&cdev_lock);
    list_del_init(&in->i_devices);
    in->i_cdev = nullptr;
    in->i_mapping = &in->i_data;
    spin_unlock(&cdev_lock);
}

int cdev_device_add(cdev *p, device *dev)
{
    int rc = 0;
    if (dev->devt) {
        cdev_set_parent(p, &dev->kobj);
        rc = cdev_add(p, dev->devt, 1);
        if (rc)
            return rc;
    }
    rc = device_add(dev);
    if (rc && dev->devt)
        cdev_del(p);
    return rc;
}

void cdev_device_del(cdev *p, device *dev)
{
    device_del(dev);
    if (dev->devt)
        cdev_del(p);
}

constinit const file_operations chrdev_default_fops = {
    .llseek = noop_llseek,
    .open = chrdev_file_open,
};
