// A module with an int and a string parameter that greets at load and
// says goodbye at unload, and one debug site, silent unless switched on.
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/dynamic_debug.h>

static int count = 1;
static char *who = const_cast<char *>("nobody");
module_param(count, int, 0644);
module_param(who, charp, 0644);

__attribute__((used, section("__dyndbg"))) static dyndbg_site hello_site = {
    "mod_hello", "hello_init", "tests/modules/mod_hello.cpp", "mod_hello: debug %d\n", dyndbg_line_flags(__LINE__, 0), 0};

__init static int hello_init()
{
    printk(KERN_INFO "mod_hello: hello %s %d\n", who, count);
    if (dyndbg_site_flags(&hello_site) & DYNDBG_PRINT)
        __dynamic_pr_debug(&hello_site, "mod_hello: debug %d\n", count);
    return 0;
}

__section(".exit.text") static void hello_exit() { printk(KERN_INFO "mod_hello: bye\n"); }

MODULE_RECORD("mod_hello", hello_init, hello_exit);
MODULE_INFO(name, "mod_hello");
