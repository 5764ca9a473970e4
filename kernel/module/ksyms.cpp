// The kernel functions and objects modules may call and use.
#include <morvu/module.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>
#include <morvu/dynamic_debug.h>
#include <morvu/firmware.h>
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/key.h>
#include <morvu/leds.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>
#include <morvu/slab.h>
#include "../../security/keys/internal.h"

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
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(__dynamic_dev_dbg);
EXPORT_SYMBOL(__dynamic_netdev_dbg);
EXPORT_SYMBOL(request_partial_firmware_into_buf);
EXPORT_SYMBOL(__symbol_get);
EXPORT_SYMBOL(__symbol_put);
EXPORT_SYMBOL(symbol_put_addr);
EXPORT_SYMBOL(put_device);
EXPORT_SYMBOL(__platform_driver_register);
EXPORT_SYMBOL(platform_driver_unregister);
EXPORT_SYMBOL(of_find_node_opts_by_path);
EXPORT_SYMBOL(of_get_child_by_name);
EXPORT_SYMBOL(of_find_device_by_node);
EXPORT_SYMBOL(of_device_request_module);
EXPORT_SYMBOL(devm_of_led_get);
EXPORT_SYMBOL(devm_led_classdev_register_ext);
EXPORT_SYMBOL(devm_led_trigger_register);
EXPORT_SYMBOL(led_get_default_pattern);
EXPORT_SYMBOL(led_classdev_notify_brightness_hw_changed);
EXPORT_SYMBOL(key_type_user);
EXPORT_SYMBOL(key_type_find);
EXPORT_SYMBOL(key_type_release);
EXPORT_SYMBOL(register_key_type);
EXPORT_SYMBOL(unregister_key_type);
EXPORT_SYMBOL(key_instantiate_and_link);
EXPORT_SYMBOL(complete_request_key);
EXPORT_SYMBOL(key_put);
EXPORT_SYMBOL(request_key_tag);
EXPORT_SYMBOL(request_key_with_auxdata);
EXPORT_SYMBOL(request_key_rcu);
