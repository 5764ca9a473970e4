// Managed register mappings: each is a managed record of the device whose
// release unmaps it; the memory-resource form also claims the range.
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/of_address.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <asm/io.h>

namespace {

// Ties register and port mappings to the lifetime of a device. devm_keep_mapping allocates a
// record, makes the mapping, stores its address and only then adds the record to the device, so
// release finds an address to undo. The unmap functions find the record again by its release
// function and that address. The resource forms claim the range before mapping it and return error
// pointers, while the plain forms return null.
enum class map_kind { plain, uc, wc };

void devm_ioremap_release(device *, void *res) { iounmap(*static_cast<void **>(res)); }

int devm_ioremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

// The mapping map() makes, kept in a managed record whose release undoes
// it; null when either fails.
template <typename Map>
void *devm_keep_mapping(device *dev, void (*release)(device *, void *), Map map)
{
    // Allocated before the mapping is made, so running out of memory here leaves nothing to unmap.
    auto **ptr = static_cast<void **>(devres_alloc(release, sizeof(void *), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void *addr = map();
    if (!addr) {
        // The record was never added to the device, so it is freed directly and its release does
        // not run.
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void *devm_map(device *dev, phys_addr_t offset, resource_size_t size, map_kind kind)
{
    return devm_keep_mapping(dev, devm_ioremap_release, [&] {
        return kind == map_kind::wc ? ioremap_wc(offset, (unsigned long)size) : ioremap(offset, (unsigned long)size);
    });
}

void devm_ioport_map_release(device *, void *res) { ioport_unmap(*static_cast<void **>(res)); }

} // namespace

void *devm_ioremap(device *dev, phys_addr_t offset, resource_size_t size)
{
    return devm_map(dev, offset, size, map_kind::plain);
}

// Uncached is what the plain mapping already is on this processor.
void *devm_ioremap_uc(device *dev, phys_addr_t offset, resource_size_t size)
{
    return devm_map(dev, offset, size, map_kind::uc);
}

void *devm_ioremap_wc(device *dev, phys_addr_t offset, resource_size_t size)
{
    return devm_map(dev, offset, size, map_kind::wc);
}

void devm_iounmap(device *dev, void *addr)
{
    // Destroying the record does not run its release, which is why the unmapping follows by hand;
    // the warning fires when no record holds addr.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
    iounmap(addr);
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int count)
{
    return devm_keep_mapping(dev, devm_ioport_map_release, [&] { return ioport_map(port, count); });
}

void devm_ioport_unmap(device *dev, void *addr)
{
    ioport_unmap(addr);
    // The register match function serves port mappings too, because both kinds of record hold just
    // the address.
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr));
}

void *devm_ioremap_resource(device *dev, const resource_node *res)
{
    BUG_ON(!dev);
    if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR<void>(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    const char *name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                 : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
    if (!name)
        return ERR_PTR<void>(-ENOMEM);
    // Claiming comes before mapping, so a range that is already taken fails with -EBUSY and is
    // never mapped.
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR<void>(-EBUSY);
    }
    void *dest = devm_ioremap(dev, res->start, size);
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // Gives the range back at once, so that a later attempt does not find it busy.
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return ERR_PTR<void>(-ENOMEM);
    }
    return dest;
}

void *devm_of_iomap(device *dev, of_node *node, int index, resource_size_t *size)
{
    resource_node res;
    if (of_address_to_resource(node, index, &res))
        return ERR_PTR<void>(-EINVAL);
    // Written before the claim and the mapping, so the caller gets the size even when those fail.
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}
