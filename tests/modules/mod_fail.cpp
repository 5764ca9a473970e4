// A module whose initialisation fails: nothing of it may stay behind.
#include <morvu/module.h>
#include <morvu/errno.h>

static int fail_value = 5;
module_param(fail_value, int, 0644);

__init static int fail_init() { return -EINVAL; }

MODULE_RECORD("mod_fail", fail_init, nullptr);
MODULE_INFO(name, "mod_fail");
