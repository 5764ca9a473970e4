// Module reference counts. The count is 1 while no one holds the module
// (the base), and 0 once removal has taken the base away.
#include <morvu/module.h>
#include <morvu/bug.h>
#include <morvu/kthread.h>

// Adds a to the count unless it is u; whether it added.
static bool ref_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

bool try_module_get(module *mod)
{
    if (!mod)
        return true;
    if (mod->state == MODULE_STATE_GOING)
        return false;
    return ref_add_unless(&mod->ref_count, 1, 0);
}

void __module_get(module *mod)
{
    if (mod)
        atomic_inc(&mod->ref_count);
}

void module_put(module *mod)
{
    if (!mod)
        return;
    // Never below 0: that count belongs to removal.
    WARN_ON(!ref_add_unless(&mod->ref_count, -1, 0));
}

int module_refcount(module *mod) { return atomic_read(&mod->ref_count) - 1; }

void __module_put_and_kthread_exit(module *mod, long code)
{
    module_put(mod);
    kthread_end_self(code);
}
