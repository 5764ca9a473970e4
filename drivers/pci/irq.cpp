// A function's legacy interrupt for drivers: the name is formatted and
// kept with the request, and freed with it. Only vector 0 exists here (no
// message-signalled interrupts).
#include <morvu/pci.h>
#include <morvu/interrupt.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

unsigned int vector_irq(pci_dev *dev, unsigned int nr)
{
    if (WARN_ON_ONCE(nr > 0))
        return (unsigned int)-EINVAL; // no such line: the request fails
    return dev->irq;
}

} // namespace

int pci_request_irq(pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn, void *dev_id,
                    const char *fmt, ...)
{
    unsigned long flags = IRQ_REQ_SHARED;
    if (!handler)
        flags |= IRQ_REQ_ONESHOT;
    va_list ap;
    va_start(ap, fmt);
    char *name = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!name)
        return -ENOMEM;
    int err = request_threaded_irq(vector_irq(dev, nr), handler, thread_fn, flags, name, dev_id);
    if (err)
        kfree(name);
    return err;
}

void pci_free_irq(pci_dev *dev, unsigned int nr, void *dev_id)
{
    kfree(free_irq(vector_irq(dev, nr), dev_id));
}
