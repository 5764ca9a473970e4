// /sys/module: one object per module name, with the built-in parameters
// whose records have a mode as files of its "parameters" group.
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/module_sysfs.h>
#include <morvu/moduleparam.h>
#include <morvu/mutex.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Builds the module objects at start-up and routes file access to parameter ops. param_sysfs_start
// creates module_kset first, since every lookup needs it, then passes each visible record to
// kernel_add_sysfs_param, which finds or makes the object and republishes its group with one more
// file. A read or write enters through module_kobj_attr_show or module_kobj_attr_store, reaches
// kparam_attr_show or kparam_attr_store, and ends in the record's getter or setter under
// param_lock_global. For other modules, kparam_sysfs_add_one collects the records before
// module_params_sysfs_add publishes them.
kset *module_kset;

// The command-line walker runs before any other thread exists; once files
// can be written, writers and readers of one parameter meet here.
static DEFINE_MUTEX(param_lock_global);

struct param_attribute {
    // Embedded by value, so container_of can lead from the attribute sysfs hands back to the
    // parameter record.
    module_attribute mattr;
    const kparam_record *param;
};

// The "parameters" group of a module object: the attribute records and the
// pointer list the group hands sysfs, both rebuilt as parameters are added.
struct module_param_attrs {
    // Counts the filled records; the pointer list holds one more slot for its null end.
    unsigned int num;
    attribute_group grp;
    param_attribute *attrs;
};

static module_kobject *to_module_kobject(kobject *kobj) { return container_of(kobj, module_kobject, kobj); }

ssize_t kparam_attr_show(module_attribute *mattr, module_kobject *, char *buf)
{
    auto *pa = container_of(mattr, param_attribute, mattr);
    const kparam_record *kp = pa->param;
    if (!kp->ops->get)
        return -EPERM;
    // The mutex does the excluding. kernel_param_lock inside it raises the depth counter that
    // array setters check, and the mutex keeps that counter consistent between files.
    mutex_lock(&param_lock_global);
    kernel_param_lock(kp->mod);
    int count = kp->ops->get(buf, kp);
    kernel_param_unlock(kp->mod);
    mutex_unlock(&param_lock_global);
    return count;
}

// The setter sees the text as written, a trailing newline included.
ssize_t kparam_attr_store(module_attribute *mattr, module_kobject *, const char *buf, size_t len)
{
    auto *pa = container_of(mattr, param_attribute, mattr);
    const kparam_record *kp = pa->param;
    if (!kp->ops->set)
        return -EPERM;
    mutex_lock(&param_lock_global);
    kernel_param_lock(kp->mod);
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    int err = kp->ops->set(buf, kp);
    kernel_param_unlock(kp->mod);
    mutex_unlock(&param_lock_global);
    // Returning the full length tells sysfs that all input was consumed; a shorter count would
    // make the writer send the rest again.
    return err ? err : static_cast<ssize_t>(len);
}

static ssize_t module_kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *mattr = container_of(attr, module_attribute, attr);
    // A missing handler gives -EIO, while a parameter whose ops lack a getter gives -EPERM one
    // level further down.
    if (!mattr->show)
        return -EIO;
    return mattr->show(mattr, to_module_kobject(kobj), buf);
}

static ssize_t module_kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    auto *mattr = container_of(attr, module_attribute, attr);
    if (!mattr->store)
        return -EIO;
    return mattr->store(mattr, to_module_kobject(kobj), buf, len);
}

static void module_kobj_release(kobject *kobj)
{
    module_kobject *mk = to_module_kobject(kobj);
    // Runs when the last reference is gone, so whoever waits on the completion knows that nobody
    // still holds the object.
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

static constexpr sysfs_ops module_sysfs_ops = {module_kobj_attr_show, module_kobj_attr_store};
const kobject_type_ops module_ktype = {module_kobj_release, &module_sysfs_ops, nullptr, nullptr,
                                       nullptr,             nullptr,           nullptr};

// A zero result suppresses the event, so objects of other types in this kset raise none.
static int module_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &module_ktype; }
static constexpr kset_event_ops module_uevent_ops = {module_uevent_filter, nullptr, nullptr};

module_kobject *module_kobject_locate(const char *name)
{
    // kset_find_obj already takes a reference for the caller, which the extra kobject_get at the
    // end matches for a new object.
    if (kobject *kobj = kset_find_obj(module_kset, name))
        return to_module_kobject(kobj);
    auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
    BUG_ON(!mk);
    mk->mod = nullptr;
    // With no parent given, kobject_init_and_add places the object under its kset, so this must be
    // set first.
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent_attribute.attr);
    if (err) {
        // Once kobject_init_and_add has run, even unsuccessfully, the object has to be given up
        // through kobject_put, which also releases its name.
        kobject_put(&mk->kobj);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The caller drops one reference whether it found or made the object.
    kobject_get(&mk->kobj);
    return mk;
}

// Adds one attribute; the records move, so the group's pointer list is
// rebuilt from them.
int kparam_sysfs_add_one(module_kobject *mk, const kparam_record *kp, const char *name)
{
    module_param_attrs *mp = mk->mp;
    if (!mp) {
        mp = static_cast<module_param_attrs *>(kzalloc(sizeof(module_param_attrs), GFP_KERNEL));
        if (!mp)
            return -ENOMEM;
        mp->grp.name = "parameters";
        mk->mp = mp;
    }
    // krealloc may move the records, so the group must not be live in sysfs during this call. On
    // the first call attrs is null and krealloc simply allocates.
    auto *attrs = static_cast<param_attribute *>(krealloc(mp->attrs, (mp->num + 1) * sizeof(param_attribute),
                                                          GFP_KERNEL));
    if (!attrs)
        return -ENOMEM;
    // Stored at once, because krealloc may have freed the old block. num grows only after both
    // arrays have room.
    mp->attrs = attrs;
    // Room for the old pointers, the new one and the null end: with num 2, four slots.
    auto **list = static_cast<attribute **>(krealloc(mp->grp.attrs, (mp->num + 2) * sizeof(attribute *),
                                                     GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    mp->grp.attrs = list;
    param_attribute *pa = &attrs[mp->num];
    pa->param = kp;
    // Only the pointer is kept, so the name must live as long as the attribute.
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    pa->mattr.show = kparam_attr_show;
    // Without a write bit the file cannot be written at all.
    pa->mattr.store = (kp->perm & 0222) ? kparam_attr_store : nullptr;
    mp->num++;
    for (unsigned int i = 0; i < mp->num; i++)
        list[i] = &attrs[i].mattr.attr;
    list[mp->num] = nullptr;
    return 0;
}

static void kernel_add_sysfs_param(const char *modname, const kparam_record *kp, const char *name)
{
    module_kobject *mk = module_kobject_locate(modname);
    if (!mk)
        return;
    // The live group is taken down before its arrays move, then created again with the added file.
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = kparam_sysfs_add_one(mk, kp, name);
    BUG_ON(err);
    err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    (void)kobject_uevent(&mk->kobj, KOBJ_ADD);
    // Drops the reference from module_kobject_locate; the one from creation keeps the object
    // alive.
    kobject_put(&mk->kobj);
}

static int __init param_sysfs_start()
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    for (const kparam_record *kp = __start___param; kp < __stop___param; kp++) {
        // A mode of zero means the parameter gets no file.
        if (!kp->perm)
            continue;
        char modname[MODULE_NAME_LEN];
        const char *dot = strchr(kp->name, '.');
        const char *name = kp->name;
        // "foo.bar" becomes file bar of module foo; a name without a dot goes to "kernel". The
        // file name points into the record, while modname is a stack buffer needed only for the
        // lookup. Records of one module need not be adjacent.
        if (dot) {
            size_t len = static_cast<size_t>(dot - kp->name);
            BUG_ON(len + 1 > sizeof(modname));
            memcpy(modname, kp->name, len);
            modname[len] = '\0';
            name = dot + 1;
        } else {
            memcpy(modname, "kernel", sizeof("kernel"));
        }
        kernel_add_sysfs_param(modname, kp, name);
    }
    return 0;
}
subsys_startup_call(param_sysfs_start);

// The "parameters" group of a loaded module, once its records are added.
int module_params_sysfs_add(module_kobject *mk)
{
    // A module with no added parameters has no group, which counts as success.
    return mk->mp ? sysfs_create_group(&mk->kobj, &mk->mp->grp) : 0;
}

void module_params_sysfs_remove(module_kobject *mk)
{
    module_param_attrs *mp = mk->mp;
    if (!mp)
        return;
    // sd is set only while the object is in sysfs. The group goes before its memory is freed, and
    // clearing mp makes a second call do nothing.
    if (mk->kobj.sd)
        sysfs_remove_group(&mk->kobj, &mp->grp);
    kfree(mp->grp.attrs);
    kfree(mp->attrs);
    kfree(mp);
    mk->mp = nullptr;
}
