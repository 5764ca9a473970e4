// Managed interrupt requests and descriptor ranges: device resources that
// free the line, or the numbers, when the device's driver unbinds.
#include <morvu/interrupt.h>
#include <morvu/irq.h>
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/bug.h>
#include <morvu/gfp.h>
#include <morvu/errno.h>

namespace {
struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

struct irq_desc_devres {
    unsigned int from;
    unsigned int cnt;
};

void devm_irq_release_one(device *, void *res)
{
    auto *dr = static_cast<irq_devres *>(res);
    (void)free_irq(dr->irq, dr->dev_id);
}

int devm_irq_match_one(device *, void *res, void *data)
{
    auto *a = static_cast<irq_devres *>(res), *b = static_cast<irq_devres *>(data);
    return a->irq == b->irq && a->dev_id == b->dev_id;
}

void devm_irq_desc_release(device *, void *res)
{
    auto *dr = static_cast<irq_desc_devres *>(res);
    irq_free_descs(dr->from, dr->cnt);
}

template <typename R>
int devm_request_common(device *dev, unsigned int irq, void *dev_id, R request)
{
    auto *dr = static_cast<irq_devres *>(devres_alloc_node(devm_irq_release_one, sizeof(irq_devres), GFP_KERNEL, -1));
    if (!dr)
        return -ENOMEM;
    int rc = request();
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}
} // namespace

int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id)
{
    if (!devname)
        devname = dev_name(dev);
    return devm_request_common(dev, irq, dev_id, [&] {
        return request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    });
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id)
{
    if (!devname)
        devname = dev_name(dev);
    return devm_request_common(dev, irq, dev_id,
                               [&] { return request_any_context_irq(irq, handler, irqflags, devname, dev_id); });
}

void devm_free_irq(device *dev, unsigned int irq, void *dev_id)
{
    irq_devres match = {irq, dev_id};
    WARN_ON(devres_destroy(dev, devm_irq_release_one, devm_irq_match_one, &match));
    (void)free_irq(irq, dev_id);
}

int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const void *affinity)
{
    auto *dr = static_cast<irq_desc_devres *>(
        devres_alloc_node(devm_irq_desc_release, sizeof(irq_desc_devres), GFP_KERNEL, -1));
    if (!dr)
        return -ENOMEM;
    int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
    if (base < 0) {
        devres_free(dr);
        return base;
    }
    dr->from = (unsigned int)base;
    dr->cnt = cnt;
    devres_add(dev, dr);
    return base;
}
