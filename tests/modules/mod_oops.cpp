// A module whose "crash" parameter, when written, faults in one of its own
// functions: the oops report must name the module. Its "warn" parameter
// warns from the module's own code, found through its bug table.
#include <morvu/module.h>
#include <morvu/moduleparam.h>
#include <morvu/bug.h>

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

static volatile int warn_cond = 1;

extern "C" __attribute__((noipa)) void mod_oops_warn() { WARN_ON(warn_cond); }

static int warn_set(const char *, const kparam_record *)
{
    mod_oops_warn();
    return 0;
}

static const kparam_ops warn_ops = {0, warn_set, nullptr, nullptr};
static int warn;
__kparam_define("", warn, warn_ops, &warn, 0200, 0);

__section(".exit.text") static void oops_exit() {}

MODULE_RECORD("mod_oops", nullptr, oops_exit);
MODULE_INFO(name, "mod_oops");
