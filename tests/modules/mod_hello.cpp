// A module with an int and a string parameter that greets at load and
// says goodbye at unload.
#include <morvu/module.h>
#include <morvu/printk.h>

static int count = 1;
static char *who = const_cast<char *>("nobody");
module_param(count, int, 0644);
module_param(who, charp, 0644);

__init static int hello_init()
{
    printk(KERN_INFO "mod_hello: hello %s %d\n", who, count);
    return 0;
}

__section(".exit.text") static void hello_exit() { printk(KERN_INFO "mod_hello: bye\n"); }

MODULE_RECORD("mod_hello", hello_init, hello_exit);
MODULE_INFO(name, "mod_hello");
