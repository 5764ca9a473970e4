// Host side of the module loader: no module is ever loaded here, so the
// report line lists none.
#include <morvu/module.h>
#include <morvu/printk.h>

void module_print_list() { printk(KERN_DEFAULT "Modules linked in:\n"); }
