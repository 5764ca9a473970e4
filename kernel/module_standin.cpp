// Stand-in for the module loader: no module is ever loaded, so the oops
// line lists none.
#include <morvu/module_standin.h>
#include <morvu/printk.h>

void module_print_list()
{
    printk(KERN_DEFAULT "Modules linked in:\n");
}
