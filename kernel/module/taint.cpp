// The taint letters of modules and the "Modules linked in:" line of oops
// and warning reports.
#include <morvu/module.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include "internal.h"

// Taint letters of a module, then "-" while going or "+" while coming,
// all in parentheses; empty for a live module without taints.
char *module_flags(const module *mod, char *buf, bool show_state)
{
    int n = 0;
    bool coming = show_state && mod->state == MODULE_STATE_COMING;
    bool going = show_state && mod->state == MODULE_STATE_GOING;
    if (mod->taint_mask || coming || going) {
        buf[n++] = '(';
        for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
            if (taint_flag_table[i].module && (mod->taint_mask & (1ul << i)))
                buf[n++] = taint_flag_table[i].c_true;
        if (going)
            buf[n++] = '-';
        else if (coming)
            buf[n++] = '+';
        buf[n++] = ')';
    }
    buf[n] = '\0';
    return buf;
}

void module_print_list()
{
    char flags[TAINT_FLAGS_COUNT + 4];
    printk(KERN_DEFAULT "Modules linked in:");
    module *mod;
    list_for_each_entry(mod, &modules_list, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        pr_cont(" %s%s", mod->name, module_flags(mod, flags, true));
    }
    if (last_unloaded_name[0])
        pr_cont(" [last unloaded: %s]", last_unloaded_name);
    pr_cont("\n");
}
