// The oops-printing state: while oops_in_progress is raised the consoles
// are taken by trylock only, so a report gets out even with the console
// lock held by the code that crashed.
#include <morvu/debug_locks.h>
#include <morvu/panic.h>
#include <morvu/console.h>
#include <morvu/printk.h>

void oops_progress_toggle(bool yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    consoles_unblank_all();
    if (--oops_in_progress == 0)
        log_readers_wake();
}
