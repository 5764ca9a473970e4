// /proc/modules: one line per formed module, newest first. The listing
// holds module_list_lock, so the module and its users stay put.
#include <morvu/module.h>
#include <morvu/init.h>
#include <morvu/mutex.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/panic.h>
#include <morvu/string.h>
#include "internal.h"



static void *m_start(seq_file *, loff_t *pos)
{
    mutex_lock(&module_list_lock);
    return seq_list_start(&modules_list, *pos);
}

static void *m_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &modules_list, pos); }

static void m_stop(seq_file *, void *) { mutex_unlock(&module_list_lock); }

static int m_show(seq_file *m, void *p)
{
    module *mod = list_entry(static_cast<list_head *>(p), module, list);
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->core_layout.size + mod->init_layout.size);
    seq_printf(m, " %i ", module_refcount(mod));
    bool printed = false;
    module_dependency *use;
    list_for_each_entry(use, &mod->target_list, target_list) {
        seq_printf(m, "%s,", use->source->name);
        printed = true;
    }
    if (mod->init_fn && !mod->exit_fn) {
        seq_printf(m, "[permanent],");
        printed = true;
    }
    if (!printed)
        seq_printf(m, "-");
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
                         : mod->state == MODULE_STATE_COMING ? "Loading"
                                                             : "Live");
    // The address is never shown.
    seq_printf(m, " 0x%px", nullptr);
    char flags[TAINT_FLAGS_COUNT + 4];
    if (module_flags(mod, flags, true)[0])
        seq_printf(m, " %s", flags);
    seq_printf(m, "\n");
    return 0;
}

static constexpr seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

static int __init proc_modules_init()
{
    proc_create_seq("modules", 0444, nullptr, &modules_op);
    return 0;
}
device_startup_call(proc_modules_init);
