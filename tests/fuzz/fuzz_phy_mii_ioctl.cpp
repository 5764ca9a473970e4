// Sequences of MII register ioctls (PHY id, register, value, command) on a
// PHY bound to the generic driver over a register-file bus: no access may
// reach an address outside the bus, and the PHY state stays a valid one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/phy.h>
#include <morvu/string.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <net/dev_ioctl.h>

namespace {

// start() brings up the device model and the PHY library once, registers a bus whose registers are
// these two arrays, and attaches one PHY at address 3. Each input is then cut into 7-byte records,
// and each record becomes one ioctl on that PHY. The bus callbacks abort on an address out of
// range, and the loop checks the PHY's state and speed after every call. Registers and PHY state
// carry over from one input to the next.
u16 c22[32][32];
u16 c45[32][64];

int bus_read(mii_bus *, int addr, int reg)
{
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        abort();
    // Only the low 16 bits count, folded onto 64 cells, so register 0x41 shares a cell with
    // register 1.
    if ((u32)reg & MII_ADDR_C45)
        return c45[addr][(reg & 0xffff) % 64];
    if (reg < 0 || reg > 0xffff)
        abort();
    return c22[addr][reg % 32];
}

int bus_write(mii_bus *, int addr, int reg, u16 val)
{
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        abort();
    // Register 0 is stored without its reset and restart bits, so a later read sees both as
    // finished: writing 0x9200 leaves 0x1000.
    if ((u32)reg & MII_ADDR_C45)
        c45[addr][(reg & 0xffff) % 64] = val;
    else
        c22[addr][reg % 32] = reg % 32 ? val : (u16)(val & ~(BMCR_RESET | BMCR_ANRESTART));
    return 0;
}

phy_device *phy;

phy_device *start()
{
    static bool started;
    if (started)
        return phy;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (phy_library_startup())
        __builtin_trap();
    mii_bus *bus = mdiobus_alloc();
    bus->name = "fuzz";
    strcpy(bus->id, "fuzz");
    bus->read = bus_read;
    bus->write = bus_write;
    // Masks every address, so registration does not scan for PHYs; the ID registers are filled
    // only afterwards.
    bus->phy_mask = ~0u;
    if (mdiobus_register(bus))
        __builtin_trap();
    // The IDs and status must be in place before get_phy_device reads them.
    c22[3][MII_PHYSID1] = 0x0141;
    c22[3][MII_PHYSID2] = 0x0cc2;
    c22[3][MII_BMSR] = BMSR_ANEGCAPABLE | BMSR_100FULL | BMSR_ESTATEN | BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
    phy = get_phy_device(bus, 3, false);
    if (IS_ERR(phy) || phy_device_register(phy) || phy_attach_direct(nullptr, phy, 0, PHY_INTERFACE_MODE_GMII))
        __builtin_trap();
    return phy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    phy_device *p = start();
    if (size > 8 * 64)
        return 0;
    // A tail shorter than 7 bytes is ignored.
    for (size_t off = 0; off + 7 <= size; off += 7) {
        static const int cmds[] = {SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG, SIOCSHWTSTAMP, 0x8946};
        ifreq_record r = {};
        mii_ioctl_data mii = {};
        mii.phy_id = (u16)(data[off] | data[off + 1] << 8);
        mii.reg_num = (u16)(data[off + 2] | data[off + 3] << 8);
        mii.val_in = (u16)(data[off + 4] | data[off + 5] << 8);
        memcpy(r.ifr_data, &mii, sizeof(mii));
        (void)phy_mii_ioctl(p, &r, cmds[data[off + 6] % 5]);
        // Relies on PHY_CABLETEST being the last state in the enumeration.
        if (p->state > PHY_CABLETEST)
            abort();
        if (p->speed != SPEED_UNKNOWN && p->speed != 10 && p->speed != 100 && p->speed != 1000)
            abort();
    }
    return 0;
}
