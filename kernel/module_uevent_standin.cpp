// Stand-in for the module loader's "uevent" attribute: a write asks for a
// synthetic event of the module object.
#include <morvu/module_sysfs.h>

static ssize_t module_uevent_store(module_attribute *, module_kobject *mk, const char *buf, size_t count)
{
    int err = kobject_synthetic_uevent(&mk->kobj, buf, count);
    return err ? err : static_cast<ssize_t>(count);
}

module_attribute module_uevent_attribute = {{"uevent", 0200}, nullptr, module_uevent_store};
