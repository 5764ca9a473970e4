// Arbitrary device trees through MDIO bus registration from a node and
// through fixed-link registration: every node is tried as a bus over a
// register-file bus and as a MAC with a fixed link. No access may reach an
// address outside the bus, a failed registration must leave the bus free
// to register again, and a registered fixed link must answer its status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "host_names.h"
#include <morvu/phy.h>
#include <morvu/string.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/libfdt.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include "../../drivers/of/of_private.h"

namespace {

void *fuzz_alloc(u64 size, u64) { return size < (64u << 20) ? std::calloc(1, size) : nullptr; }

int bus_read(mii_bus *, int addr, int reg)
{
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        abort();
    // Every third address holds a PHY with a fixed identifier.
    if (addr % 3)
        return 0xffff;
    if (reg == MII_PHYSID1)
        return 0x0141;
    if (reg == MII_PHYSID2)
        return 0x0cc2;
    return reg == MII_BMSR ? (int)(BMSR_ANEGCAPABLE | BMSR_100FULL) : 0;
}

int bus_write(mii_bus *, int addr, int, u16)
{
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        abort();
    return 0;
}

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (phy_library_startup() || fixed_mdio_bus_startup())
        __builtin_trap();
}

void try_bus(of_node *np)
{
    mii_bus *bus = mdiobus_alloc();
    bus->name = "fuzz";
    strcpy(bus->id, "fuzz-mdio");
    bus->read = bus_read;
    bus->write = bus_write;
    if (__of_mdiobus_register(bus, np, nullptr) == 0) {
        mdiobus_unregister(bus);
    } else if (bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED) {
        abort();
    }
    mdiobus_free(bus);
}

void try_fixed_link(of_node *np)
{
    if (of_phy_register_fixed_link(np))
        return;
    phy_device *phy = of_phy_find_device(np);
    if (!phy)
        abort();
    int bmsr = phy_read(phy, MII_BMSR);
    if (bmsr < 0 || !(bmsr & BMSR_ANEGCAPABLE))
        abort();
    put_device(&phy->mdio.dev);
    of_phy_deregister_fixed_link(np);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 40 || size > (16u << 10))
        return 0;
    std::unique_ptr<uint8_t[]> blob(new uint8_t[size]);
    std::memcpy(blob.get(), data, size);
    if (fdt_totalsize(blob.get()) > size)
        fdt32_st(blob.get() + 4, (u32)size);

    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.get(), nullptr, &first, fuzz_alloc, false);
    if (mem && first) {
        of_node *saved = of_root;
        of_root = first;
        unsigned int budget = 32;
        for (of_node *np = of_find_all_nodes(nullptr); np && budget--; np = of_find_all_nodes(np)) {
            try_bus(np);
            try_fixed_link(np);
        }
        of_root = saved;
    }
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
