// The kernel functions and objects modules may call and use.
#include <morvu/module.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>
#include <morvu/dynamic_debug.h>
#include <morvu/firmware.h>
#include <morvu/string.h>

EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(__dynamic_pr_debug);
EXPORT_SYMBOL(request_firmware);
EXPORT_SYMBOL(release_firmware);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(strlen);
