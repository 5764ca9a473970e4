// Asks the module loader for the driver of a tree node's device, by the
// device's alias: the "node" parameter names the node's full path.
#include <morvu/module.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/moduleparam.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>

static char *node = const_cast<char *>("");
module_param(node, charp, 0444);

__init static int ofreq_init()
{
    of_node *np = of_find_node_by_path(node);
    platform_device *pdev = np ? of_find_device_by_node(np) : nullptr;
    int ret = pdev ? of_device_request_module(&pdev->dev) : -ENODEV;
    if (pdev)
        put_device(&pdev->dev);
    printk(KERN_INFO "mod_ofreq: request %d\n", ret);
    return 0;
}

__section(".exit.text") static void ofreq_exit() {}

MODULE_RECORD("mod_ofreq", ofreq_init, ofreq_exit);
MODULE_INFO(name, "mod_ofreq");
