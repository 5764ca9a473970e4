// Attribute files and messages of a device, until the device core exists.
#include <morvu/device_standin.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>

int device_create_file(device *dev, const device_attribute *)
{
    dev->nr_attrs++;
    return 0;
}

void device_remove_file(device *dev, const device_attribute *) { dev->nr_attrs--; }

void _dev_err(const device *dev, const char *fmt, ...)
{
    // One record: the device prefix and the message together.
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printk(KERN_ERR "%s: %s", dev->name, msg);
}

void _dev_info(const device *dev, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printk(KERN_INFO "%s: %s", dev->name, msg);
}
