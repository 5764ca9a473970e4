// /sys/module/NAME of a loaded module: its attribute files, "parameters",
// "holders", and the links that name the modules using it.
#include <morvu/module.h>
#include <morvu/completion.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/panic.h>
#include <morvu/string.h>
#include "internal.h"

// Write only: a write asks for a synthetic event of the module object.
static ssize_t module_uevent_store(module_attribute *, module_kobject *mk, const char *buf, size_t count)
{
    int err = kobject_synthetic_uevent(&mk->kobj, buf, count);
    return err ? err : static_cast<ssize_t>(count);
}

module_attribute module_uevent_attribute = {{"uevent", 0200}, nullptr, module_uevent_store};

static module *mk_module(module_kobject *mk) { return mk->mod; }

static ssize_t show_initstate(module_attribute *, module_kobject *mk, char *buf)
{
    static constexpr const char *states[] = {"live", "coming", "going", "going"};
    return sprintf(buf, "%s\n", states[mk_module(mk)->state & 3]);
}
static ssize_t show_coresize(module_attribute *, module_kobject *mk, char *buf)
{
    return sprintf(buf, "%u\n", mk_module(mk)->core_layout.size);
}
static ssize_t show_initsize(module_attribute *, module_kobject *mk, char *buf)
{
    return sprintf(buf, "%u\n", mk_module(mk)->init_layout.size);
}
static ssize_t show_taint(module_attribute *, module_kobject *mk, char *buf)
{
    char flags[TAINT_FLAGS_COUNT + 4];
    module_flags(mk_module(mk), flags, false);
    // Only the letters, without the parentheses.
    size_t n = strlen(flags);
    if (n >= 2) {
        flags[n - 1] = '\0';
        return sprintf(buf, "%s\n", flags + 1);
    }
    return sprintf(buf, "\n");
}
static ssize_t show_refcnt(module_attribute *, module_kobject *mk, char *buf)
{
    return sprintf(buf, "%i\n", module_refcount(mk_module(mk)));
}

static module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr};
static module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr};
static module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr};
static module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr};
static module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr};

static module_attribute *const modinfo_attrs[] = {
    &module_uevent_attribute, &modinfo_initstate, &modinfo_coresize,
    &modinfo_initsize,        &modinfo_taint,     &modinfo_refcnt,
};

static void remove_holder_links(module *mod)
{
    module_dependency *use;
    list_for_each_entry(use, &mod->source_list, source_list)
        if (use->target->holders_dir)
            sysfs_remove_link(use->target->holders_dir, mod->name);
}

static void remove_kobject(module *mod)
{
    completion_event done;
    init_completion(&done);
    mod->mkobj.kobj_completion = &done;
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
    kobject_put(&mod->mkobj.kobj);
    // The object lives in the module's core: wait until sysfs let go of it.
    wait_for_completion(&done);
}

int module_sysfs_setup(module *mod)
{
    if (!module_kset) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    if (kobject *old = kset_find_obj(module_kset, mod->name)) {
        pr_err("%s: module is already loaded\n", mod->name);
        kobject_put(old);
        return -EINVAL;
    }
    module_kobject *mk = &mod->mkobj;
    mk->mod = mod;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err)
        goto put;
    mod->holders_dir = kobject_create_and_add("holders", &mk->kobj);
    err = -ENOMEM;
    if (!mod->holders_dir)
        goto put;
    for (unsigned int i = 0; i < mod->num_kp; i++) {
        if (!mod->kp[i].perm)
            continue;
        err = kparam_sysfs_add_one(mk, &mod->kp[i], mod->kp[i].name);
        if (err)
            goto put;
    }
    err = module_params_sysfs_add(mk);
    if (err)
        goto put;
    for (module_attribute *attr : modinfo_attrs) {
        err = sysfs_create_file(&mk->kobj, &attr->attr);
        if (err)
            goto put;
    }
    {
        module_dependency *use;
        list_for_each_entry(use, &mod->source_list, source_list) {
            err = sysfs_create_link(use->target->holders_dir, &mk->kobj, mod->name);
            if (err) {
                remove_holder_links(mod);
                goto put;
            }
        }
    }
    return 0;
put:
    module_sysfs_teardown(mod);
    return err;
}

void module_sysfs_teardown(module *mod)
{
    module_kobject *mk = &mod->mkobj;
    if (!mk->kobj.state_initialized)
        return;
    remove_holder_links(mod);
    module_params_sysfs_remove(mk);
    remove_kobject(mod);
}
