// A module that calls mod_export's function, so it holds mod_export.
#include <morvu/module.h>
#include <morvu/printk.h>

extern "C" int mod_export_add(int a, int b);

__init static int user_init()
{
    printk(KERN_INFO "mod_user: 2 + 3 = %d\n", mod_export_add(2, 3));
    return 0;
}

__section(".exit.text") static void user_exit() {}

MODULE_RECORD("mod_user", user_init, user_exit);
MODULE_INFO(name, "mod_user");
