// Managed MDIO buses: the allocation and the registration are released
// with the owning device, registration first.
#include <morvu/phy.h>
#include <morvu/devres.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

// Ties an MDIO bus to its device through two devres records, one that frees the bus and one that
// unregisters it. Allocation adds the first; registration looks that one up to prove the bus is
// managed, then adds the second. Because devres releases in reverse order of adding, unregistering
// comes before freeing.
struct mdiobus_devres {
    mii_bus *mii;
};

void devm_mdiobus_free(device *, void *res) { mdiobus_free(static_cast<mdiobus_devres *>(res)->mii); }
void devm_mdiobus_unregister(device *, void *res) { mdiobus_unregister(static_cast<mdiobus_devres *>(res)->mii); }

int devm_mdiobus_match(device *, void *res, void *data) { return static_cast<mdiobus_devres *>(res)->mii == data; }

// Only a bus allocated for dev by devm_mdiobus_alloc_size may be
// registered against it.
bool managed_for(device *dev, mii_bus *bus)
{
    return devres_find(dev, devm_mdiobus_free, devm_mdiobus_match, bus) != nullptr;
}

} // namespace

mii_bus *devm_mdiobus_alloc_size(device *dev, int sizeof_priv)
{
    auto *dr = static_cast<mdiobus_devres *>(devres_alloc(devm_mdiobus_free, sizeof(mdiobus_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    // A negative private size counts as zero, so the cast to size_t cannot turn it into a huge
    // one.
    mii_bus *bus = mdiobus_alloc_size(sizeof_priv > 0 ? (size_t)sizeof_priv : 0);
    if (!bus) {
        devres_free(dr);
        return nullptr;
    }
    dr->mii = bus;
    devres_add(dev, dr);
    return bus;
}

namespace {

int devm_register(device *dev, mii_bus *bus, of_node *np, bool of, module *owner)
{
    if (WARN_ON(!managed_for(dev, bus)))
        return -EINVAL;
    // Allocated before the bus is registered, so that running out of memory leaves nothing to
    // unregister.
    auto *dr = static_cast<mdiobus_devres *>(devres_alloc(devm_mdiobus_unregister, sizeof(mdiobus_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = of ? __of_mdiobus_register(bus, np, owner) : __mdiobus_register(bus, owner);
    if (ret) {
        // devres_free drops the record without running its release, so a bus that failed to
        // register is not unregistered.
        devres_free(dr);
        return ret;
    }
    dr->mii = bus;
    devres_add(dev, dr);
    return 0;
}

} // namespace

int __devm_mdiobus_register(device *dev, mii_bus *bus, module *owner) { return devm_register(dev, bus, nullptr, false, owner); }

int __devm_of_mdiobus_register(device *dev, mii_bus *bus, of_node *np, module *owner)
{
    return devm_register(dev, bus, np, true, owner);
}
