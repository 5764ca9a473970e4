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

namespace {
// One record: the device prefix and the message together.
void dev_vprintk(const char *level, const device *dev, const char *fmt, va_list ap)
{
    char msg[256];
    vscnprintf(msg, sizeof(msg), fmt, ap);
    printk("%s%s: %s", level, dev->name, msg);
}
} // namespace

void _dev_err(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_ERR, dev, fmt, ap);
    va_end(ap);
}

void _dev_warn(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_WARNING, dev, fmt, ap);
    va_end(ap);
}

void _dev_info(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_INFO, dev, fmt, ap);
    va_end(ap);
}
