// A module whose "crash" parameter, when written, faults in one of its own
// functions: the oops report must name the module.
#include <morvu/module.h>
#include <morvu/moduleparam.h>

// Read at run time, so the compiler cannot see the fault coming.
static int *volatile crash_target;

extern "C" __attribute__((noipa)) void mod_oops_crash() { *crash_target = 1; }

static int crash_set(const char *, const kparam_record *)
{
    mod_oops_crash();
    return 0;
}

static const kparam_ops crash_ops = {0, crash_set, nullptr, nullptr};
static int crash;
__kparam_define("", crash, crash_ops, &crash, 0200, 0);

__section(".exit.text") static void oops_exit() {}

MODULE_RECORD("mod_oops", nullptr, oops_exit);
MODULE_INFO(name, "mod_oops");
