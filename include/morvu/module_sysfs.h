// Module objects under /sys/module and their attribute files.
#pragma once
#include <morvu/kobject.h>
#include <morvu/completion.h>

struct module;
struct module_kobject;
struct module_param_attrs;
struct kparam_record;

constexpr unsigned int MODULE_NAME_LEN = 60;

struct module_attribute {
    attribute attr;
    ssize_t (*show)(module_attribute *mattr, module_kobject *mk, char *buf);
    ssize_t (*store)(module_attribute *mattr, module_kobject *mk, const char *buf, size_t count);
};

struct module_kobject {
    kobject kobj;
    module *mod; // null for built-in code
    kobject *drivers_dir;
    module_param_attrs *mp;
    completion_event *kobj_completion; // the unload waiter
};

extern kset *module_kset;
extern const kobject_type_ops module_ktype;
// The loader's "uevent" file of every module object.
extern module_attribute module_uevent_attribute;

module_kobject *module_kobject_locate(const char *name);
[[nodiscard]] int kparam_sysfs_add_one(module_kobject *mk, const kparam_record *kp, const char *name);
ssize_t kparam_attr_show(module_attribute *mattr, module_kobject *mk, char *buf);
ssize_t kparam_attr_store(module_attribute *mattr, module_kobject *mk, const char *buf, size_t len);
// A loaded module's "parameters" group: made once its records are added,
// removed and freed at unload.
[[nodiscard]] int module_params_sysfs_add(module_kobject *mk);
void module_params_sysfs_remove(module_kobject *mk);
