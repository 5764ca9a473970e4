// Takes mod_export's function by name at load and gives it back by its
// address at unload: mod_export counts one user in between.
#include <morvu/module.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

static void *add;

__init static int symget_init()
{
    add = __symbol_get("mod_export_add");
    if (!add)
        return -ENOENT;
    auto *fn = reinterpret_cast<int (*)(int, int)>(add);
    printk(KERN_INFO "mod_symget: 2 + 3 = %d\n", fn(2, 3));
    return 0;
}

__section(".exit.text") static void symget_exit() { symbol_put_addr(add); }

MODULE_RECORD("mod_symget", symget_init, symget_exit);
MODULE_INFO(name, "mod_symget");
