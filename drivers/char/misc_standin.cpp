// Stand-in for the misc devices: a list of registered records, refusing a
// minor that is taken.
#include <morvu/miscdevice_standin.h>
#include <morvu/errno.h>

namespace {
LIST_HEAD(misc_list);
}

int misc_register(miscdevice *misc)
{
    if (misc_standin_find(misc->minor))
        return -EBUSY;
    list_add_tail(&misc->list, &misc_list);
    return 0;
}

void misc_deregister(miscdevice *misc) { list_del_init(&misc->list); }

miscdevice *misc_standin_find(int minor)
{
    miscdevice *m;
    list_for_each_entry(m, &misc_list, list)
        if (m->minor == minor)
            return m;
    return nullptr;
}
