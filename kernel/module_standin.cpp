// Stand-in for the module loader: no module is ever loaded, so the oops
// line lists none.
#include <morvu/module_standin.h>
#include <morvu/printk.h>
#include <morvu/extable.h>

void module_print_list()
{
    printk(KERN_DEFAULT "Modules linked in:\n");
}

// No module, so no module table and no module text.
const exception_entry *module_extable_search(unsigned long) { return nullptr; }
bool module_is_text_addr(unsigned long) { return false; }
