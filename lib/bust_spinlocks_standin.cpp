// Stand-in for the console-busting switch of the oops path until the small
// library services exist: it raises and lowers the oops-in-progress count.
#include <morvu/panic.h>
#include <morvu/console.h>

void oops_progress_toggle(bool yes);

void oops_progress_toggle(bool yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    consoles_unblank_all();
    --oops_in_progress;
}
