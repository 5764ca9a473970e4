// Kernel objects and sets: naming, adding and removal, counting and
// release, paths, renaming and moving, namespace types and the generic
// attribute dispatch. All of it runs in process context and may sleep.
#include <morvu/kobject.h>
#include <morvu/sprintf.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {
const kobj_ns_type_ops *kobj_ns_type_table[KOBJ_NS_TYPES];

bool kobj_ns_type_is_valid(int type) { return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES; }

void kobj_kset_join(kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    kset_put(kobj->kset);
}

void kobject_init_internal(kobject *kobj)
{
    refcount_set(&kobj->kref, 1);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

int populate_dir(kobject *kobj)
{
    const kobject_type_ops *t = kobj->ktype;
    if (!t || !t->default_attrs)
        return 0;
    for (int i = 0; t->default_attrs[i]; i++) {
        int err = sysfs_create_file_ns(kobj, t->default_attrs[i], nullptr);
        if (err)
            return err;
    }
    return 0;
}

int create_dir(kobject *kobj)
{
    int err = sysfs_dir_create(kobj, kobject_ns_tag(kobj));
    if (err)
        return err;
    err = populate_dir(kobj);
    if (!err && kobj->ktype)
        err = sysfs_create_groups(kobj, kobj->ktype->default_groups);
    if (err) {
        sysfs_dir_remove(kobj);
        return err;
    }
    kernfs_get(kobj->sd);
    if (kobj->ktype && kobj->ktype->child_ns_type) {
        if (const kobj_ns_type_ops *ops = kobj->ktype->child_ns_type(kobj)) {
            BUG_ON(!kobj_ns_type_is_valid(ops->type));
            BUG_ON(!kobj_ns_type_table[ops->type]);
            kernfs_enable_ns(kobj->sd);
        }
    }
    return 0;
}

// Out of sysfs and the kset; the caller drops the parent it saved.
void kobject_unlink(kobject *kobj)
{
    kernfs_node *sd = kobj->sd;
    if (kobj->ktype)
        sysfs_remove_groups(kobj, kobj->ktype->default_groups);
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);
    sysfs_dir_remove(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

// The last reference of kobj is gone. Returns the parent whose reference
// the object held, for the caller to drop in turn.
kobject *kobject_cleanup(kobject *kobj)
{
    const kobject_type_ops *t = kobj->ktype;
    const char *name = kobj->name;
    kobject *parent = nullptr;
    if (kobj->state_in_sysfs) {
        parent = kobj->parent;
        kobject_unlink(kobj);
    }
    if (t && t->release)
        t->release(kobj);
    // Without a release the memory is simply not freed.
    kfree_const(name);
    return parent;
}

void plain_kobject_release(kobject *kobj) { kfree(kobj); }

void kset_record_release(kobject *kobj) { kfree(to_kset(kobj)); }

void kset_owner_ids(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    if (kobj->parent)
        kobject_owner_ids(kobj->parent, uid, gid);
}

ssize_t kobject_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *kattr = container_of(attr, kobject_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobject_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *kattr = container_of(attr, kobject_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

// Length of the path of kobj, terminator included; 0 when an ancestor has
// no name.
size_t get_kobj_path_length(const kobject *kobj)
{
    size_t length = 1;
    for (const kobject *p = kobj; p; p = p->parent) {
        if (!kobject_name(p))
            return 0;
        length += strlen(kobject_name(p)) + 1;
    }
    return length;
}

// False when a name grew since the length was taken.
bool fill_kobj_path(const kobject *kobj, char *path, size_t length)
{
    ssize_t pos = (ssize_t)length - 1;
    for (const kobject *p = kobj; p; p = p->parent) {
        size_t cur = strlen(kobject_name(p));
        pos -= (ssize_t)cur;
        if (pos <= 0)
            return false;
        memcpy(path + pos, kobject_name(p), cur);
        path[--pos] = '/';
    }
    return true;
}

// A key "DEVPATH_OLD=<path>" for a move event, with the path it holds.
char *old_path_key(kobject *kobj, char **path)
{
    *path = kobject_get_path(kobj, GFP_KERNEL);
    if (!*path)
        return nullptr;
    size_t len = strlen(*path) + 15;
    auto *key = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (key)
        snprintf(key, len, "DEVPATH_OLD=%s", *path);
    return key;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
    int err = kobject_name_vformat(kobj, fmt, vargs);
    if (err) {
        pr_err("kobject: can not set name properly!\n");
        return err;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}
} // namespace

constinit const sysfs_ops kobj_sysfs_ops = {
    .show = kobject_attr_show,
    .store = kobject_attr_store,
};

constinit const kobject_type_ops plain_kobject_type = {
    .release = plain_kobject_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

constinit const kobject_type_ops kset_type_ops = {
    .release = kset_record_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = kset_owner_ids,
};

void kobject_init(kobject *kobj, const kobject_type_ops *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!";
        goto error;
    }
    if (kobj->state_initialized) {
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;
error:
    pr_err("kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

int kobject_name_vformat(kobject *kobj, const char *fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;
    const char *s;
    if (strchr(fmt, '%') && strcmp(fmt, "%s")) {
        // Formatted once into a buffer that holds any usual name, instead
        // of measuring first and formatting again.
        char buf[64];
        va_list aq;
        va_copy(aq, vargs);
        int len = vsnprintf(buf, sizeof(buf), fmt, aq);
        va_end(aq);
        s = len >= 0 && len < (int)sizeof(buf) ? static_cast<const char *>(kmemdup(buf, (size_t)len + 1, GFP_KERNEL))
                                                : kvasprintf(GFP_KERNEL, fmt, vargs);
    } else {
        s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    }
    if (!s)
        return -ENOMEM;
    // Names become directory names: a '/' cannot be part of one.
    if (strchr(s, '/')) {
        char *t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *p = t; (p = strchr(p, '/')); p++)
            *p = '!';
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_name_vformat(kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

int kobject_add_internal(kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int err = create_dir(kobj);
    if (err) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (err == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                   "directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), err,
                   parent ? kobject_name(parent) : "'none'");
        return err;
    }
    kobj->state_in_sysfs = 1;
    return 0;
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

int kobject_init_and_add(kobject *kobj, const kobject_type_ops *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
    auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &plain_kobject_type);
    int err = kobject_add(kobj, parent, "%s", name);
    if (err) {
        pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", err);
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

void kobject_warn_uninitialized(const kobject *kobj, const char *op)
{
    WARN(1, "kobject: '%s' (%p): is not initialized, yet %s() is being called.\n", kobject_name(kobj), kobj, op);
}

kobject *kobject_get_unless_zero(kobject *kobj)
{
    if (!kobj)
        return nullptr;
    return refcount_inc_not_zero(&kobj->kref) ? kobj : nullptr;
}

void kobject_release_last(kobject *kobj)
{
    // Iterative: a chain of parents whose last references go is released
    // bottom-up without recursion.
    for (kobj = kobject_cleanup(kobj); kobj; kobj = kobject_cleanup(kobj)) {
        if (unlikely(!kobj->state_initialized))
            kobject_warn_uninitialized(kobj, "kobject_put");
        if (!refcount_dec_and_test(&kobj->kref))
            return;
    }
}

void kobject_del(kobject *kobj)
{
    if (!kobj)
        return;
    kobject *parent = kobj->parent;
    kobject_unlink(kobj);
    kobject_put(parent);
}

char *kobject_get_path(const kobject *kobj, gfp_t gfp)
{
    for (;;) {
        size_t len = get_kobj_path_length(kobj);
        if (!len)
            return nullptr;
        auto *path = static_cast<char *>(kzalloc(len, gfp));
        if (!path)
            return nullptr;
        if (fill_kobj_path(kobj, path, len))
            return path;
        kfree(path);
    }
}

int kobject_rename(kobject *kobj, const char *new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    int err = -ENOMEM;
    char *devpath = nullptr;
    char *devpath_string = old_path_key(kobj, &devpath);
    const char *name = devpath_string ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
    if (name) {
        err = sysfs_dir_rename(kobj, new_name, kobject_ns_tag(kobj));
        if (!err) {
            const char *old_name = kobj->name;
            kobj->name = name;
            name = old_name; // freed below
            char *envp[] = {devpath_string, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kfree_const(name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return err;
}

int kobject_move(kobject *kobj, kobject *new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);
    int err = -ENOMEM;
    char *devpath = nullptr;
    char *devpath_string = old_path_key(kobj, &devpath);
    if (devpath_string) {
        err = sysfs_dir_move(kobj, new_parent, kobject_ns_tag(kobj));
        if (!err) {
            kobject *old_parent = kobj->parent;
            kobj->parent = new_parent;
            new_parent = nullptr; // now held by the object
            kobject_put(old_parent);
            char *envp[] = {devpath_string, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return err;
}

void kobject_owner_ids(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

void kset_prepare(kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_prepare(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kset *kset_create_and_add(const char *name, const kset_event_ops *uevent_ops, kobject *parent)
{
    auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent;
    k->kobj.ktype = &kset_type_ops;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

kobject *kset_find_obj(kset *k, const char *name)
{
    kobject *ret = nullptr;
    spin_lock(&k->list_lock);
    for (list_head *pos = k->list.next; pos != &k->list; pos = pos->next) {
        kobject *kobj = container_of(pos, kobject, entry);
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
            ret = kobject_get_unless_zero(kobj);
            break;
        }
    }
    spin_unlock(&k->list_lock);
    return ret;
}

int kobj_ns_type_install(const kobj_ns_type_ops *ops)
{
    if (!kobj_ns_type_is_valid(ops->type))
        return -EINVAL;
    if (kobj_ns_type_table[ops->type])
        return -EBUSY;
    kobj_ns_type_table[ops->type] = ops;
    return 0;
}

bool kobj_ns_may_mount(kobj_ns_type type)
{
    if (kobj_ns_type_is_valid(type) && kobj_ns_type_table[type])
        return kobj_ns_type_table[type]->current_may_mount();
    return true;
}

void *kobj_ns_grab_current(kobj_ns_type type)
{
    if (kobj_ns_type_is_valid(type) && kobj_ns_type_table[type])
        return kobj_ns_type_table[type]->grab_current_ns();
    return nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void *ns)
{
    if (kobj_ns_type_is_valid(type) && kobj_ns_type_table[type] && kobj_ns_type_table[type]->drop_ns)
        kobj_ns_type_table[type]->drop_ns(ns);
}

const kobj_ns_type_ops *kobject_ns_ops(const kobject *kobj)
{
    kobject *parent = kobj->parent;
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const void *kobject_ns_tag(kobject *kobj)
{
    const kobj_ns_type_ops *ops = kobject_ns_ops(kobj);
    if (!ops || ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_tag(kobj);
}
