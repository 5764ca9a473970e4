// The AR8xxx switch driver core: register access through the paged MDIO
// protocol, identification, the MDIO-device and PHY-driver bindings that
// share one record per management bus, reset and apply, VLANs, mirroring,
// the address table and the AR8216 header mode.
#include <morvu/ar8216.h>
#include <morvu/phy.h>
#include <morvu/mdio.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/delay.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>

namespace {

// Records of bound switches. Both probe paths add theirs here, and ar8x_phy_probe searches the
// list by management bus, so that a switch already bound to that bus gets another user and not a
// second record.
LIST_HEAD(ar8x_instances);
// Guards the list, the use counts and the step from finding no record to adding one. Where locks
// nest, the order is this one first, then a record's reg_mutex, then the bus's mdio_lock.
DEFINE_MUTEX(ar8x_instances_lock);

// Cuts a byte address into the three parts the bus protocol needs: bits 2 to 5 give the register
// number, bits 6 to 8 the low bits of the bus address, bits 9 to 17 the page. For 0x660 that is r1
// = 0x10, r2 = 1 and page = 3.
inline void split_addr(u32 regaddr, u16 *r1, u16 *r2, u16 *page)
{
    // From here on the address counts 16-bit halves. The mask 0x1e keeps r1 even, so the low half
    // of a 32-bit register sits at r1 and the high half at r1 + 1.
    regaddr >>= 1;
    *r1 = regaddr & 0x1e;
    // Each shift starts from the value already shifted, so the three extractions must stay in this
    // order.
    regaddr >>= 5;
    *r2 = regaddr & 0x7;
    regaddr >>= 3;
    *page = regaddr & 0x1ff;
}

} // namespace

// The bus lock is held by the caller in everything below down to
// ar8x_reg_read.
void ar8x_mii_set_page(ar8x_switch *priv, u32 page)
{
    (void)__mdiobus_write(priv->mii_bus, 0x18, 0, (u16)page);
    // Gives the chip time to take the page before the access that depends on it.
    udelay(5);
}

// A 32-bit register is two consecutive 16-bit ones, low half first. The caller must already have
// selected the page.
u32 ar8x_mii_read32(ar8x_switch *priv, int phy_id, int regnum)
{
    int lo = __mdiobus_read(priv->mii_bus, phy_id, (u32)regnum);
    int hi = __mdiobus_read(priv->mii_bus, phy_id, (u32)regnum + 1);
    // The masks keep the sign extension of one half out of the other. A negative return is folded
    // into the value as well, so callers can judge by the value alone, as ar8x_identify does.
    return (u32)(hi & 0xffff) << 16 | (u32)(lo & 0xffff);
}

// The counterpart of ar8x_mii_read32, except that the order of the two halves depends on the chip
// descriptor.
void ar8x_mii_write32(ar8x_switch *priv, int phy_id, int regnum, u32 val)
{
    const u16 lo = (u16)val, hi = (u16)(val >> 16);
    // The chip pointer is still null while ar8x_phy_probe identifies the switch, hence the test.
    // Without a descriptor the high half goes first.
    if (priv->chip && priv->chip->mii_lo_first) {
        (void)__mdiobus_write(priv->mii_bus, phy_id, (u32)regnum, lo);
        (void)__mdiobus_write(priv->mii_bus, phy_id, (u32)regnum + 1, hi);
    } else {
        (void)__mdiobus_write(priv->mii_bus, phy_id, (u32)regnum + 1, hi);
        (void)__mdiobus_write(priv->mii_bus, phy_id, (u32)regnum, lo);
    }
}

namespace {

// The page is shared by every user of the bus, so the caller must hold mdio_lock from the page
// write to the second half. Otherwise another access could change the page in between and the read
// would hit a different register.
u32 reg_read_locked(ar8x_switch *priv, u32 reg)
{
    u16 r1, r2, page;
    split_addr(reg, &r1, &r2, &page);
    ar8x_mii_set_page(priv, page);
    // Registers answer at bus addresses 0x10 to 0x17, clear of address 0x18, where the page is
    // written.
    return ar8x_mii_read32(priv, 0x10 | r2, r1);
}

// Needs mdio_lock held across page and data, for the same reason as reg_read_locked.
void reg_write_locked(ar8x_switch *priv, u32 reg, u32 val)
{
    u16 r1, r2, page;
    split_addr(reg, &r1, &r2, &page);
    ar8x_mii_set_page(priv, page);
    ar8x_mii_write32(priv, 0x10 | r2, r1, val);
}

} // namespace

// Takes mdio_lock itself, so it may sleep and must not be called with that lock held. Code that
// holds it already, such as the address table walk, has to use the unlocked helpers.
u32 ar8x_reg_read(ar8x_switch *priv, u32 reg)
{
    mutex_lock(&priv->mii_bus->mdio_lock);
    const u32 v = reg_read_locked(priv, reg);
    mutex_unlock(&priv->mii_bus->mdio_lock);
    return v;
}

void ar8x_reg_write(ar8x_switch *priv, u32 reg, u32 val)
{
    mutex_lock(&priv->mii_bus->mdio_lock);
    reg_write_locked(priv, reg, val);
    mutex_unlock(&priv->mii_bus->mdio_lock);
}

// Clears the mask bits, ORs in val and returns the value written, not one read back. With 0x1234
// in the register, mask 0xff and val 0x56 it writes 0x1256. Bits of val outside the mask are set
// too, so val should lie within it.
u32 ar8x_reg_rmw(ar8x_switch *priv, u32 reg, u32 mask, u32 val)
{
    // One hold of the lock covers the read and the write. With two separate calls, a change made
    // between them by another writer would be lost.
    mutex_lock(&priv->mii_bus->mdio_lock);
    u32 v = reg_read_locked(priv, reg);
    v = (v & ~mask) | val;
    reg_write_locked(priv, reg, v);
    mutex_unlock(&priv->mii_bus->mdio_lock);
    return v;
}

// Polls until the masked bits equal val. A val with bits outside the mask can't match and runs
// into the timeout. The bus lock is free between reads, so other bus users can get in.
int ar8x_wait_bits(ar8x_switch *priv, u32 reg, u32 mask, u32 val)
{
    u32 t = 0;
    // Up to 21 reads with at least 10 microseconds after each failed one, so a timeout takes no
    // less than 210 microseconds plus the bus time.
    for (int i = 0; i < 21; i++) {
        t = ar8x_reg_read(priv, reg);
        if ((t & mask) == val)
            return 0;
        udelay(10);
        cond_resched();
    }
    // t still holds the last value read, which shows which bits were stuck.
    pr_err("ar8216: timeout on reg %08x: %08x & %08x != %08x\n", reg, t, mask, val);
    return -ETIMEDOUT;
}

// Debug registers are reached indirectly: register 29 takes the number, register 30 carries the
// data. One lock hold spans both steps, or another debug access could change the selection before
// the data is read.
u16 ar8x_phy_dbg_read(ar8x_switch *priv, int phy_addr, u16 dbg_addr)
{
    mii_bus *bus = priv->mii_bus;
    mutex_lock(&bus->mdio_lock);
    (void)__mdiobus_write(bus, phy_addr, 29, dbg_addr);
    const int v = __mdiobus_read(bus, phy_addr, 30);
    mutex_unlock(&bus->mdio_lock);
    return (u16)v;
}

// Uses the same select and data pair as ar8x_phy_dbg_read, and has to keep the lock across both
// writes for the same reason.
void ar8x_phy_dbg_write(ar8x_switch *priv, int phy_addr, u16 dbg_addr, u16 dbg_data)
{
    mii_bus *bus = priv->mii_bus;
    mutex_lock(&bus->mdio_lock);
    (void)__mdiobus_write(bus, phy_addr, 29, dbg_addr);
    (void)__mdiobus_write(bus, phy_addr, 30, dbg_data);
    mutex_unlock(&bus->mdio_lock);
}

// Indirect access in four writes: the first two set the device and the register number. Repeating
// the device address with 0x4000 added then turns register 14 from an address port into a data
// port, so the order can't be changed and the lock must cover the whole sequence.
void ar8x_phy_mmd_write(ar8x_switch *priv, int phy_addr, u16 addr, u16 reg, u16 data)
{
    mii_bus *bus = priv->mii_bus;
    mutex_lock(&bus->mdio_lock);
    (void)__mdiobus_write(bus, phy_addr, 13, addr);
    (void)__mdiobus_write(bus, phy_addr, 14, reg);
    (void)__mdiobus_write(bus, phy_addr, 13, (u16)(addr | 0x4000));
    (void)__mdiobus_write(bus, phy_addr, 14, data);
    mutex_unlock(&bus->mdio_lock);
}

// Follows the sequence of ar8x_phy_mmd_write up to the switch to data, then reads register 14
// where the other one writes it.
u16 ar8x_phy_mmd_read(ar8x_switch *priv, int phy_addr, u16 addr, u16 reg)
{
    mii_bus *bus = priv->mii_bus;
    mutex_lock(&bus->mdio_lock);
    (void)__mdiobus_write(bus, phy_addr, 13, addr);
    (void)__mdiobus_write(bus, phy_addr, 14, reg);
    (void)__mdiobus_write(bus, phy_addr, 13, (u16)(addr | 0x4000));
    const int v = __mdiobus_read(bus, phy_addr, 14);
    mutex_unlock(&bus->mdio_lock);
    return (u16)v;
}

namespace {

// Checks that a switch really answers and records its version. Register 0 is read eleven times in
// all and must show the same low 16 bits each time, so that a floating or unsettled bus is not
// taken for a chip.
int ar8x_identify(ar8x_switch *priv)
{
    u32 val = ar8x_reg_read(priv, 0);
    // A bus on which nobody answers reads as all ones.
    if (val == 0xffffffff)
        return -ENODEV;
    const u16 id = (u16)val;
    for (int i = 0; i < 10; i++) {
        val = ar8x_reg_read(priv, 0);
        if (val == 0xffffffff || (u16)val != id)
            return -ENODEV;
    }
    // The high byte is the version, the low byte the revision: 0x1001 gives version 0x10, which
    // ar8x_chip_by_version maps to the AR8316, and revision 1.
    priv->chip_ver = (u8)(id >> 8);
    priv->chip_rev = (u8)id;
    return 0;
}

// Returns a zeroed record that is neither listed nor registered and has a use count of 0. Locks
// and the delayed work are set up here, before anything can use them. The zeroed pointers let
// ar8x_release free the record at any later stage of a probe.
ar8x_switch *ar8x_switch_alloc()
{
    auto *priv = static_cast<ar8x_switch *>(kzalloc(sizeof(ar8x_switch), GFP_KERNEL));
    if (!priv)
        return nullptr;
    __mutex_init(&priv->reg_mutex, "&priv->reg_mutex");
    __mutex_init(&priv->mib_lock, "&priv->mib_lock");
    INIT_DELAYED_WORK(&priv->mib_work, ar8x_mib_work);
    INIT_LIST_HEAD(&priv->list);
    return priv;
}

// Frees the record and what it owns. It does not unlist or unregister anything: the caller must
// have done that, or not have got that far.
void ar8x_release(ar8x_switch *priv)
{
    // The chip is null when identification failed in ar8x_phy_probe. The hook runs while chip_data
    // and the rest of the record still exist.
    if (priv->chip && priv->chip->cleanup)
        priv->chip->cleanup(priv);
    kfree(priv->chip_data);
    kfree(priv->mib_stats);
    kfree(priv);
}

// Copies the chip's description into the generic switch device. It needs priv->chip, must run
// before register_switch, and must come before any change to dev.ports, which it would overwrite.
void ar8x_fill_switch(ar8x_switch *priv)
{
    swcfg_switch *swdev = &priv->dev;
    swdev->cpu_port = 0;
    swdev->name = priv->chip->name;
    swdev->vlans = (u32)priv->chip->vlans;
    swdev->ports = (u32)priv->chip->ports;
    swdev->ops = priv->chip->swops;
}

// Hardware init and reset of a record's first binding; the caller holds
// ar8x_instances_lock or owns the record alone.
int ar8x_first_config(ar8x_switch *priv)
{
    // While this is set, ar8x_apply uses a default port layout and not the VLAN table. It is
    // cleared on failure too, so that later applies follow the table.
    priv->first_config = 1;
    int ret = priv->chip->hw_init(priv);
    if (!ret)
        ret = ar8x_switch_reset(&priv->dev);
    priv->first_config = 0;
    if (ret)
        return ret;
    // Counter polling begins once the hardware is set up; a failed setup leaves it off.
    ar8x_mib_poll_start(priv);
    return 0;
}

// Drops one use; the last one takes the switch down and frees the record.
// ar8x_instances_lock is held.
void ar8x_put(ar8x_switch *priv, bool unreg_mdio)
{
    // Each bound PHY holds one use and so does the MDIO device. With PHYs 0, 3 and 4 on a bus the
    // count is 3, and only the third removal gets past this line.
    if (--priv->use_count > 0)
        return;
    // Unlisting comes first so that no new user can find the record, then the switch device and
    // the polling go, both of which work on it. The memory is freed last, and the caller must not
    // touch priv afterwards.
    list_del(&priv->list);
    unregister_switch(&priv->dev);
    ar8x_mib_poll_stop(priv);
    if (unreg_mdio && priv->sw_mii_bus)
        mdiobus_unregister(priv->sw_mii_bus);
    ar8x_release(priv);
}

// The internal bus exists only for chips that have both PHY hooks, so neither this function nor
// its write counterpart tests the pointer.
int ar8x_internal_mdio_read(mii_bus *bus, int addr, int regnum)
{
    auto *priv = static_cast<ar8x_switch *>(bus->priv);
    return priv->chip->phy_read(priv, addr, regnum);
}

int ar8x_internal_mdio_write(mii_bus *bus, int addr, int regnum, u16 val)
{
    auto *priv = static_cast<ar8x_switch *>(bus->priv);
    return priv->chip->phy_write(priv, addr, regnum, val);
}

// The last field is the chip descriptor that ar8x_mdio_probe takes from the match. On this path
// the device tree chooses the chip, not the version register. The AR724x and AR8229 can be bound
// only this way, as ar8x_chip_by_version does not return them.
constexpr of_match_entry ar8x_mdiodev_of_match[] = {
    {"", "", "qca,ar7240sw", &ar724x_chip},
    {"", "", "qca,ar8229", &ar8229_chip},
    {"", "", "qca,ar8236", &ar8236_chip},
    {"", "", "qca,ar8327", &ar8327_chip},
    {},
};

// Binds a switch described as an MDIO device. Up to the registration of the switch, a failure
// leaves through free_priv; once the record is listed and counted, it must go through ar8x_put
// instead.
int ar8x_mdio_probe(mdio_device *mdiodev)
{
    const of_match_entry *match = of_match_device(ar8x_mdiodev_of_match, &mdiodev->dev);
    if (!match)
        return -EINVAL;
    ar8x_switch *priv = ar8x_switch_alloc();
    if (!priv)
        return -ENOMEM;
    priv->pdev = &mdiodev->dev;
    priv->mii_bus = mdiodev->bus;
    priv->chip = static_cast<const ar8x_chip_desc *>(match->data);
    of_node *np = mdiodev->dev.of_node;
    u32 interval = 0;
    // Without the property the interval stays as the zeroed record has it.
    if (np && !of_property_read_u32(np, "qca,mib-poll-interval", &interval))
        priv->mib_poll_interval = interval;

    // Here this proves that the switch is present and fills in version and revision; the chip
    // descriptor is already chosen.
    int ret = ar8x_identify(priv);
    if (ret)
        goto free_priv;
    ar8x_fill_switch(priv);
    ret = ar8x_counters_alloc(priv);
    if (ret)
        goto free_priv;

    // Chips that offer both hooks get a bus of their own for the PHYs behind the switch.
    if (priv->chip->phy_read && priv->chip->phy_write) {
        mii_bus *bus = devm_mdiobus_alloc_size(&mdiodev->dev, 0);
        if (!bus) {
            ret = -ENOMEM;
            goto free_priv;
        }
        bus->name = "ar8xxx-mdio";
        snprintf(bus->id, MII_BUS_ID_SIZE, "%s", dev_name(&mdiodev->dev));
        // The hooks and bus->priv must be in place before registration, because registering a bus
        // may already read from it and the hooks dereference priv.
        bus->read = ar8x_internal_mdio_read;
        bus->write = ar8x_internal_mdio_write;
        bus->priv = priv;
        bus->parent = &mdiodev->dev;
        // Unregistered by the last use's removal; the memory goes with
        // the device.
        ret = __of_mdiobus_register(bus, np ? of_get_child_by_name(np, "mdio-bus") : nullptr, nullptr);
        if (ret)
            goto free_priv;
        // Set only after a successful registration, so the error path and ar8x_put can take a
        // non-null pointer to mean that there is a bus to unregister.
        priv->sw_mii_bus = bus;
    }

    priv->dev.alias = dev_name(&mdiodev->dev);
    if (np && of_property_present(np, "qca,phy4-mii-enable")) {
        // Port 4's PHY is used outside the switch, so the switch offers one port less. This must
        // precede register_switch, which publishes the port count.
        priv->port4_phy = 1;
        priv->dev.ports--;
    }
    ret = register_switch(&priv->dev, nullptr);
    if (ret)
        goto free_priv;
    pr_info("%s: %s rev. %u switch registered on %s\n", priv->dev.devname, priv->dev.name, priv->chip_rev,
            dev_name(&priv->mii_bus->dev));

    mutex_lock(&ar8x_instances_lock);
    list_add_tail(&priv->list, &ar8x_instances);
    // Counts this device as a user before the setup, so that ar8x_put on failure brings the count
    // from 1 to 0 and undoes everything.
    priv->use_count++;
    ret = ar8x_first_config(priv);
    if (ret) {
        // This may free priv, which is why the driver data is set only after success.
        ar8x_put(priv, true);
        mutex_unlock(&ar8x_instances_lock);
        return ret;
    }
    mutex_unlock(&ar8x_instances_lock);
    dev_set_drvdata(&mdiodev->dev, priv);
    return 0;

// Reached only before the record is listed and without a registered switch, so there is no use to
// drop. The internal bus goes before the record, since its hooks work on it.
free_priv:
    if (priv->sw_mii_bus)
        mdiobus_unregister(priv->sw_mii_bus);
    ar8x_release(priv);
    return ret;
}

void ar8x_mdio_remove(mdio_device *mdiodev)
{
    auto *priv = static_cast<ar8x_switch *>(dev_get_drvdata(&mdiodev->dev));
    if (!priv)
        return;
    mutex_lock(&ar8x_instances_lock);
    // Frees the record unless PHYs still use it. The pointer kept in the device is cleared in
    // either case.
    ar8x_put(priv, true);
    mutex_unlock(&ar8x_instances_lock);
    dev_set_drvdata(&mdiodev->dev, nullptr);
}

// Compares the whole identifier, revision digits included, so an unlisted revision is not
// recognised.
bool ar8x_phy_id_known(u32 id)
{
    static constexpr u32 ids[] = {0x004dd033, 0x004dd034, 0x004dd036, 0x004dd041, 0x004dd042, 0x004dd043};
    for (u32 k : ids)
        if (k == id)
            return true;
    return false;
}

// Looks at bus addresses 0 to 4, and one known PHY is enough. High word 0x004d and low word 0xd036
// combine to 0x004dd036, which is in the list. mdiobus_read takes the bus lock itself, so the
// caller must not hold it.
bool ar8x_bus_has_switch(mii_bus *bus)
{
    for (int a = 0; a < 5; a++) {
        const int hi = mdiobus_read(bus, a, MII_PHYSID1);
        const int lo = mdiobus_read(bus, a, MII_PHYSID2);
        // An address that can't be read does not end the search.
        if (hi < 0 || lo < 0)
            continue;
        if (ar8x_phy_id_known((u32)hi << 16 | (u32)(lo & 0xffff)))
            return true;
    }
    return false;
}

// Used where no device tree match names the chip. An unknown version gives nullptr, which makes
// the probe fail.
const ar8x_chip_desc *ar8x_chip_by_version(u8 ver)
{
    switch (ver) {
    case 0x01:
        return &ar8216_chip;
    case 0x03:
        return &ar8236_chip;
    case 0x10:
        return &ar8316_chip;
    case 0x12:
        return &ar8327_chip;
    case 0x13:
        return &ar8337_chip;
    default:
        return nullptr;
    }
}

// Binds a PHY to the switch on its bus. The first one creates and registers the record, and later
// ones, or PHYs on a bus whose switch was bound as an MDIO device, join it.
int ar8x_phy_probe(phy_device *phydev)
{
    const int addr = phydev->mdio.addr;
    // PHYs at other addresses are left without this binding.
    if (addr != 0 && addr != 3 && addr != 4)
        return -ENODEV;
    mii_bus *bus = phydev->mdio.bus;
    if (!ar8x_bus_has_switch(bus))
        return -ENODEV;

    // Held from the search to the end of the binding; otherwise two PHYs probing at once could
    // both find nothing and create two records for one switch.
    mutex_lock(&ar8x_instances_lock);
    ar8x_switch *priv = nullptr;
    ar8x_switch *it;
    list_for_each_entry(it, &ar8x_instances, list)
    {
        if (it->mii_bus == bus) {
            priv = it;
            break;
        }
    }
    int ret = 0;
    if (!priv) {
        priv = ar8x_switch_alloc();
        if (!priv) {
            mutex_unlock(&ar8x_instances_lock);
            return -ENOMEM;
        }
        priv->pdev = &phydev->mdio.dev;
        priv->mii_bus = bus;
        u32 interval = 0;
        if (phydev->mdio.dev.of_node &&
            !of_property_read_u32(phydev->mdio.dev.of_node, "qca,mib-poll-interval", &interval))
            priv->mib_poll_interval = interval;
        // Must come before the chip lookup, which uses the version found here.
        ret = ar8x_identify(priv);
        if (ret)
            goto free_priv;
        priv->chip = ar8x_chip_by_version(priv->chip_ver);
        if (!priv->chip) {
            pr_err("ar8216: Unknown Atheros device [ver=%d, rev=%d]\n", priv->chip_ver, priv->chip_rev);
            ret = -ENODEV;
            goto free_priv;
        }
        ar8x_fill_switch(priv);
        ret = ar8x_counters_alloc(priv);
        if (ret)
            goto free_priv;
        priv->dev.alias = dev_name(&bus->dev);
        ret = register_switch(&priv->dev, nullptr);
        if (ret)
            goto free_priv;
        pr_info("%s: %s rev. %u switch registered on %s\n", priv->dev.devname, priv->dev.name, priv->chip_rev,
                dev_name(&bus->dev));
        list_add_tail(&priv->list, &ar8x_instances);
    }

    // Counted before the setup, so that a failure can be undone by ar8x_put. If others use the
    // record, that just drops this PHY's use.
    priv->use_count++;
    // Chips with config_at_probe are set up here, by the PHY at address 0. The others wait for
    // ar8x_phy_config_init.
    if (addr == 0 && priv->chip->config_at_probe) {
        priv->phy = phydev;
        ret = ar8x_first_config(priv);
        if (ret) {
            ar8x_put(priv, false);
            mutex_unlock(&ar8x_instances_lock);
            return ret;
        }
    }
    if (priv->chip->phy_rgmii_set)
        priv->chip->phy_rgmii_set(priv, phydev);
    // Set only when the binding has succeeded; the driver's other callbacks take a null pointer to
    // mean that there is no switch.
    phydev->priv = priv;
    mutex_unlock(&ar8x_instances_lock);
    return 0;

// All jumps to this label happen with the lock held and before the record is listed, so a plain
// release is enough.
free_priv:
    ar8x_release(priv);
    mutex_unlock(&ar8x_instances_lock);
    return ret;
}

// Works in two ways. For chips already set up at probe time it only makes sure autonegotiation is
// on. For the others it does the hardware setup, once the PHY at address 0 gets here.
int ar8x_phy_config_init(phy_device *phydev)
{
    auto *priv = static_cast<ar8x_switch *>(phydev->priv);
    if (!priv)
        return -ENODEV;
    if (priv->chip->config_at_probe) {
        if (phydev->autoneg) {
            const int v = phy_read(phydev, MII_BMCR);
            if (v < 0)
                return v;
            // Setting the enable bit alone would not start a negotiation, so the restart bit goes
            // with it. The other control bits are written back as read.
            if (!(v & BMCR_ANENABLE)) {
                phydev_info(phydev, "ANEG disabled, re-enabling ...\n");
                return phy_write(phydev, MII_BMCR, (u16)(v | BMCR_ANENABLE | BMCR_ANRESTART));
            }
        }
        return 0;
    }
    priv->phy = phydev;
    if (phydev->mdio.addr != 0) {
        // A PHY bound at address 3 or 4 of an AR8316 makes port 4 a separate PHY. The switch is
        // cut to 5 ports and the chip setup runs with port4_phy set.
        if (priv->chip == &ar8316_chip) {
            priv->dev.ports = 5;
            priv->initialized = 0;
            priv->port4_phy = 1;
            return ar8316_chip_init(priv);
        }
        return 0;
    }
    const int ret = ar8x_first_config(priv);
    if (ret)
        return ret;
    net_device *dev = phydev->attached_dev;
    // On the AR8216, frames between switch and network device carry a two-byte header while VLANs
    // are on. The flag lets hdr_owner find the record, the hooks strip and add the header, and
    // ar8x_phy_detach takes all three back.
    if (priv->chip == &ar8216_chip && dev) {
        dev->priv_flags |= AR8X_IFF_HDR;
        dev->rx_mangle = ar8x_hdr_rx_hook;
        dev->tx_mangle = ar8x_hdr_tx_hook;
    }
    return 0;
}

int ar8x_phy_get_features(phy_device *phydev)
{
    auto *priv = static_cast<ar8x_switch *>(phydev->priv);
    linkmode_copy(phydev->supported, phy_basic_features);
    if (priv && (priv->chip->caps & AR8X_CAP_GIGE))
        linkmode_set_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported);
    return 0;
}

// The PHY at address 0 stands for the switch itself and has nothing to negotiate; its link is
// taken from port 0 in ar8x_phy_read_status.
int ar8x_phy_config_aneg(phy_device *phydev)
{
    if (phydev->mdio.addr == 0)
        return 0;
    return __genphy_config_aneg(phydev, false);
}

// Translates the chip's status word into the generic link state. Everything starts at zero, so a
// port that is down reports no speed, duplex or flow control.
void ar8x_port_link_read(ar8x_switch *priv, int port, swcfg_link_state *link)
{
    *link = {};
    const u32 status = priv->chip->read_port_status(priv, port);
    link->aneg = !!(status & AR8X_PS_LINK_AUTO);
    if (link->aneg) {
        link->link = !!(status & AR8X_PS_LINK_UP);
    } else {
        // A port with fixed settings counts as up unless the get_port_link hook says otherwise. A
        // negative answer from the hook means it does not know, and the link stays up.
        link->link = 1;
        if (priv->get_port_link) {
            const int r = priv->get_port_link(port);
            if (r >= 0)
                link->link = r != 0;
        }
    }
    if (!link->link)
        return;
    link->duplex = !!(status & AR8X_PS_DUPLEX);
    link->tx_flow = !!(status & AR8X_PS_TXFLOW);
    link->rx_flow = !!(status & AR8X_PS_RXFLOW);
    // Energy saving is asked for only on a negotiated full duplex link, and only if the chip can
    // report it.
    if (link->aneg && link->duplex && priv->chip->read_port_eee_status)
        link->eee = priv->chip->read_port_eee_status(priv, port);
    // The field is compared without a shift, so it must occupy the lowest bits of the status word.
    // An unlisted code gives speed 0.
    switch (status & AR8X_PS_SPEED) {
    case 0:
        link->speed = SPEED_10;
        break;
    case 1:
        link->speed = SPEED_100;
        break;
    case 2:
        link->speed = SPEED_1000;
        break;
    default:
        link->speed = 0;
        break;
    }
}

// Does two jobs on each poll: it tracks link changes of all switch ports, whichever PHY is polled,
// and then reports the status of this PHY.
int ar8x_phy_read_status(phy_device *phydev)
{
    auto *priv = static_cast<ar8x_switch *>(phydev->priv);
    if (!priv)
        return -ENODEV;
    mutex_lock(&priv->reg_mutex);
    for (u32 p = 0; p < priv->dev.ports && p < AR8X_MAX_PORTS; p++) {
        const u8 link = !!(priv->chip->read_port_status(priv, (int)p) & AR8X_PS_LINK_UP);
        // link_up holds the state of the last poll, so flushing and logging happen once per
        // change.
        if (link == priv->link_up[p])
            continue;
        priv->link_up[p] = link;
        // Addresses learned on a port that went down are dropped, so that a station that moved to
        // another port is not looked for on the old one.
        if (!link)
            (void)priv->chip->atu_flush_port(priv, (int)p);
        // priv->phy can be null, for instance after the PHY that set it was removed.
        if (priv->phy)
            dev_info(&priv->phy->mdio.dev, "Port %d is %s\n", (int)p, link ? "up" : "down");
    }
    mutex_unlock(&priv->reg_mutex);

    if (phydev->mdio.addr != 0)
        return genphy_read_status(phydev);

    swcfg_link_state link;
    ar8x_port_link_read(priv, 0, &link);
    phydev->link = link.link;
    // Speed and duplex keep their last values while the link is down.
    if (!link.link)
        return 0;
    phydev->speed = (int)link.speed;
    phydev->duplex = link.duplex ? DUPLEX_FULL : DUPLEX_HALF;
    phydev->state = PHY_RUNNING;
    if (phydev->attached_dev) {
        netif_carrier_on(phydev->attached_dev);
        if (phydev->adjust_link)
            phydev->adjust_link(phydev->attached_dev);
    }
    return 0;
}

void ar8x_phy_detach(phy_device *phydev)
{
    net_device *dev = phydev->attached_dev;
    if (!dev)
        return;
    // The comparison makes sure that only hooks installed by this driver are removed. Both are
    // cleared together with the flag, so no frame is handled by half of the pair.
    if (dev->rx_mangle == ar8x_hdr_rx_hook) {
        dev->rx_mangle = nullptr;
        dev->tx_mangle = nullptr;
        dev->priv_flags &= ~AR8X_IFF_HDR;
    }
}

void ar8x_phy_remove(phy_device *phydev)
{
    auto *priv = static_cast<ar8x_switch *>(phydev->priv);
    if (!priv)
        return;
    // Cleared before the use is dropped, because ar8x_put may free the record this points to.
    phydev->priv = nullptr;
    mutex_lock(&ar8x_instances_lock);
    // Other PHYs may keep the record alive, and ar8x_phy_read_status logs through this pointer.
    if (priv->phy == phydev)
        priv->phy = nullptr;
    ar8x_put(priv, false);
    mutex_unlock(&ar8x_instances_lock);
}

// The header owner: the switch bound to the device's PHY.
ar8x_switch *hdr_owner(net_device *dev)
{
    // Null means that header mode is off or that no PHY is attached. The receive hook then leaves
    // the frame alone, while the transmit hook drops it.
    if (!(dev->priv_flags & AR8X_IFF_HDR) || !dev->phydev)
        return nullptr;
    return static_cast<ar8x_switch *>(dev->phydev->priv);
}

} // namespace

// Removes the switch's two-byte header from a received frame and corrects the VLAN tag if the
// source port is untagged. With VLANs off the frame passes unchanged.
void ar8x_hdr_rx_hook(net_device *dev, skbuff *skb)
{
    ar8x_switch *priv = hdr_owner(dev);
    if (!priv || !priv->vlan)
        return;
    // Wire input: the header and a whole Ethernet header must be there.
    // A shorter frame is emptied, so the caller drops it as too short.
    if (skb->len < 2 + 14 || skb_headlen(skb) < 2 + 14) {
        priv->hdr_rx_short++;
        skb_trim(skb, 0);
        return;
    }
    // The low three bits of the first header byte name the port the frame came from. They must be
    // read before the header is pulled off.
    const int port = skb->data[0] & 7;
    __skb_pull(skb, 2);
    u8 *buf = skb->data;
    // Bytes 12 and 13 now hold the EtherType, and 0x8100 marks a VLAN tag. Without one there is
    // nothing to rewrite.
    if (buf[12] != 0x81 || buf[13] != 0x00)
        return;
    // A tagged port sends its own VLAN id, which must be kept.
    if (port < AR8X_MAX_PORTS && (priv->vlan_tagged & (1u << port)))
        return;
    // The length test above covers the Ethernet header only; the tag's two value bytes at 14 and
    // 15 need 16 bytes.
    if (skb->len < 16 || skb_headlen(skb) < 16)
        return;
    // pvid holds a table slot, not a VLAN id, so two lookups are needed: with pvid[2] = 3 and
    // vlan_id[3] = 100, a frame from port 2 gets id 100. A port number out of range uses port 0's
    // slot.
    const u16 vid = priv->vlan_id[priv->pvid[port < AR8X_MAX_PORTS ? port : 0] % AR8X_MAX_VLANS] & 0xfff;
    // The upper four bits carry priority and drop flag and stay as they are. For id 100 (0x064) a
    // byte 0xa1 becomes 0xa0, and the next byte 0x64.
    buf[14] = (u8)((buf[14] & 0xf0) | (vid >> 8));
    buf[15] = (u8)vid;
}

// Puts the header in front of an outgoing frame. A null return means that the frame has been freed
// and the caller must not use it.
skbuff *ar8x_hdr_tx_hook(net_device *dev, skbuff *skb)
{
    ar8x_switch *priv = hdr_owner(dev);
    if (!priv) {
        kfree_skb(skb);
        return nullptr;
    }
    if (!priv->vlan)
        return skb;
    // The transmit path can't sleep, hence GFP_ATOMIC. Expanding may move the data, so buf is
    // fetched only afterwards.
    if (skb_headroom(skb) < 2 && pskb_expand_head(skb, 2, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    u8 *buf = static_cast<u8 *>(skb_push(skb, 2));
    buf[0] = 0x10;
    buf[1] = 0x80;
    return skb;
}

// Puts the software state and the chip back to defaults, then applies them. Used for the first
// setup and as the reset operation of the switch device.
int ar8x_switch_reset(swcfg_switch *dev)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const ar8x_chip_desc *chip = priv->chip;
    mutex_lock(&priv->reg_mutex);
    priv->vlan = 0;
    memset(priv->vlan_id, 0, sizeof priv->vlan_id);
    memset(priv->vlan_table, 0, sizeof priv->vlan_table);
    priv->vlan_tagged = 0;
    memset(priv->pvid, 0, sizeof priv->pvid);
    memset(priv->port_vlan_prio, 0, sizeof priv->port_vlan_prio);
    // Each slot starts with its own number as VLAN id, slot 5 with id 5. No slot has members, as
    // vlan_table was cleared.
    for (int i = 0; i < AR8X_MAX_VLANS; i++)
        priv->vlan_id[i] = (u16)i;
    for (u32 p = 0; p < dev->ports; p++)
        chip->init_port(priv, (int)p);
    priv->arl_age_time = 300;
    priv->mirror_rx = priv->mirror_tx = 0;
    priv->source_port = 0;
    priv->monitor_port = 0;
    chip->init_globals(priv);
    (void)chip->atu_flush(priv);
    // The lock must be released first: an apply hook that takes reg_mutex itself, as ar8x_apply
    // does, would deadlock otherwise.
    mutex_unlock(&priv->reg_mutex);
    return chip->sw_hw_apply(dev);
}

// Writes the recorded VLAN, mirror and ageing settings to the chip. portmask[p] collects the ports
// that port p may reach, its own bit left out.
int ar8x_apply(swcfg_switch *dev)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const ar8x_chip_desc *chip = priv->chip;
    u8 portmask[AR8X_MAX_PORTS] = {};
    // Keeps the loops within portmask, whatever port count the device states.
    const u32 ports = dev->ports < AR8X_MAX_PORTS ? dev->ports : AR8X_MAX_PORTS;

    mutex_lock(&priv->reg_mutex);
    // Flushed before the reload, so that VLANs no longer in the table do not linger in the chip.
    chip->vtu_flush(priv);
    if (priv->first_config) {
        // By default port 0 reaches all others and these reach port 0 alone. With six ports
        // portmask[0] is 0x3e and the rest are 0x01.
        for (u32 p = 1; p < ports; p++) {
            portmask[0] |= (u8)(1u << p);
            portmask[p] = 1;
        }
    } else {
        for (u32 j = 0; j < dev->vlans; j++) {
            const u8 vp = priv->vlan_table[j];
            if (!vp)
                continue;
            // A port in several VLANs gets the union of their members. Slots 0x07 and 0x09 give
            // port 0 the mask 0x0e, port 1 0x05, port 2 0x03 and port 3 0x01.
            for (u32 p = 0; p < ports; p++)
                if (vp & (1u << p))
                    portmask[p] |= (u8)(vp & ~(1u << p));
            chip->vtu_load_vlan(priv, priv->vlan_id[j], vp);
        }
    }
    for (u32 p = 0; p < ports; p++)
        chip->setup_port(priv, (int)p, portmask[p]);
    chip->set_mirror_regs(priv);
    // Adding 3 before dividing by 7 rounds to the nearest step: the default 300 gives 303 / 7 =
    // 43. A descriptor with a zero register number skips this.
    if (chip->reg_arl_ctrl)
        (void)ar8x_reg_rmw(priv, chip->reg_arl_ctrl, 0xffff, (priv->arl_age_time + 3) / 7);
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

// Lists the members of a slot: 0x05 yields two entries, for ports 0 and 2. The tagged flag belongs
// to the port, so it reads the same in every VLAN.
int ar8x_vlan_ports_get(swcfg_switch *dev, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    const u8 ports = priv->vlan_table[val->port_vlan];
    val->len = 0;
    for (u32 i = 0; i < dev->ports && i < AR8X_MAX_PORTS; i++) {
        if (!(ports & (1u << i)))
            continue;
        swcfg_port_entry *p = &val->value.ports[val->len++];
        p->id = i;
        p->flags = (priv->vlan_tagged & (1u << i)) ? SWCFG_PORT_TAGGED : 0;
    }
    return 0;
}

// Replaces the members of a slot in the record only; the chip gets them with the next apply.
int ar8x_vlan_ports_set(swcfg_switch *dev, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    u8 *vt = &priv->vlan_table[val->port_vlan];
    *vt = 0;
    for (u32 i = 0; i < val->len; i++) {
        const swcfg_port_entry *p = &val->value.ports[i];
        if (p->id >= AR8X_MAX_PORTS)
            return -EINVAL;
        if (p->flags & SWCFG_PORT_TAGGED) {
            // Tagging is kept per port, so this changes how the port appears in all its VLANs.
            priv->vlan_tagged |= (u8)(1u << p->id);
        } else {
            priv->vlan_tagged &= (u8)~(1u << p->id);
            priv->pvid[p->id] = (u16)val->port_vlan;
            // An untagged port can belong to one VLAN only, so it leaves all other slots. Moving
            // port 2 from slot 1 to slot 3 clears bit 0x04 in vlan_table[1] and sets pvid[2] to 3.
            for (u32 j = 0; j < dev->vlans; j++)
                if (j != val->port_vlan)
                    priv->vlan_table[j] &= (u8)~(1u << p->id);
        }
        *vt |= (u8)(1u << p->id);
    }
    return 0;
}

int ar8x_port_pvid_get(swcfg_switch *dev, int port, int *vlan)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (port < 0 || port >= AR8X_MAX_PORTS)
        return -EINVAL;
    *vlan = priv->pvid[port];
    return 0;
}

// Takes a slot number, not a VLAN id; the id comes from vlan_id of that slot.
int ar8x_port_pvid_set(swcfg_switch *dev, int port, int vlan)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (vlan < 0 || (u32)vlan >= dev->vlans || port < 0 || port >= AR8X_MAX_PORTS)
        return -EINVAL;
    priv->pvid[port] = (u16)vlan;
    return 0;
}

int ar8x_port_link_get(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    ar8x_port_link_read(priv, port, link);
    return 0;
}

// Writes nothing to the chip, but the header hooks act on the new value at once.
int ar8x_sw_set_vlan(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    swdev_to_ar8x(dev)->vlan = !!val->value.i;
    return 0;
}

int ar8x_sw_get_vlan(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = swdev_to_ar8x(dev)->vlan;
    return 0;
}

namespace {

// The member pointer lets the monitor and source port setters share one body. Unlike VLAN
// settings, mirror settings reach the chip immediately, without an apply.
int set_mirror_field(swcfg_switch *dev, s32 ar8x_switch::*field, s32 v)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    mutex_lock(&priv->reg_mutex);
    priv->*field = v;
    priv->chip->set_mirror_regs(priv);
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

// Like set_mirror_field, but reduces the value to 0 or 1 first, as the member is a u8.
int set_mirror_flag(swcfg_switch *dev, u8 ar8x_switch::*field, s32 v)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    mutex_lock(&priv->reg_mutex);
    priv->*field = !!v;
    priv->chip->set_mirror_regs(priv);
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

} // namespace

int ar8x_sw_set_mirror_rx(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    return set_mirror_flag(dev, &ar8x_switch::mirror_rx, val->value.i);
}
int ar8x_sw_get_mirror_rx(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = swdev_to_ar8x(dev)->mirror_rx;
    return 0;
}
int ar8x_sw_set_mirror_tx(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    return set_mirror_flag(dev, &ar8x_switch::mirror_tx, val->value.i);
}
int ar8x_sw_get_mirror_tx(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = swdev_to_ar8x(dev)->mirror_tx;
    return 0;
}
int ar8x_sw_set_monitor(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    return set_mirror_field(dev, &ar8x_switch::monitor_port, val->value.i);
}
int ar8x_sw_get_monitor(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = swdev_to_ar8x(dev)->monitor_port;
    return 0;
}
int ar8x_sw_set_source(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    return set_mirror_field(dev, &ar8x_switch::source_port, val->value.i);
}
int ar8x_sw_get_source(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = swdev_to_ar8x(dev)->source_port;
    return 0;
}

// Gives a table slot its VLAN id. The chip learns of it with the next apply.
int ar8x_sw_set_vid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    // An id outside 0..4095 would spill into the neighbouring register
    // fields of the VLAN table function word.
    if (val->value.i < 0 || val->value.i >= AR8X_MAX_VLANS)
        return -EINVAL;
    priv->vlan_id[val->port_vlan] = (u16)val->value.i;
    return 0;
}

int ar8x_sw_get_vid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    val->value.i = priv->vlan_id[val->port_vlan];
    return 0;
}

// Reads the address table into priv->arl, then prints it port by port into priv->arl_buf. Chips
// without the hook report that this is not supported.
int ar8x_sw_get_arl_table(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const ar8x_chip_desc *chip = priv->chip;
    if (!chip->get_arl_entry)
        return -EOPNOTSUPP;

    // Guards the two buffers in the record. The bus lock is held for the whole walk, so the hook
    // must use unlocked register access.
    mutex_lock(&priv->reg_mutex);
    mutex_lock(&priv->mii_bus->mdio_lock);
    // The last argument selects the step: 0 starts the walk, 1 fetches the next entry, and a
    // status of 0 marks the end.
    chip->get_arl_entry(priv, nullptr, nullptr, 0);
    int n = 0;
    while (n < AR8X_NUM_ARL_RECORDS) {
        ar8x_arl_record *a = &priv->arl[n];
        u32 status = 0;
        chip->get_arl_entry(priv, a, &status, 1);
        if (!status)
            break;
        // A repeated address keeps only the ports not shown before.
        for (int j = 0; j < n; j++) {
            if (!memcmp(priv->arl[j].mac, a->mac, 6))
                a->portmap &= (u16)~priv->arl[j].portmap;
        }
        // If nothing new is left, n stays and the next entry overwrites this one. An address seen
        // with ports 0x02 and then 0x06 keeps 0x04 the second time; seen again with 0x02 it is
        // skipped.
        if (!a->portmap)
            continue;
        n++;
    }
    // The rest works on memory only, so the bus is free again before the slow formatting.
    mutex_unlock(&priv->mii_bus->mdio_lock);

    char *buf = priv->arl_buf;
    const size_t size = sizeof priv->arl_buf;
    // scnprintf returns what it really stored, so len stays below size and a full buffer cuts the
    // text short without overrunning.
    size_t len = (size_t)scnprintf(buf, size, "address resolution table\n");
    if (n == AR8X_NUM_ARL_RECORDS)
        len += (size_t)scnprintf(buf + len, size - len, "Too many entries found, displaying the first %d only!\n",
                                 AR8X_NUM_ARL_RECORDS);
    for (u32 p = 0; p < dev->ports; p++) {
        for (int j = 0; j < n; j++) {
            const ar8x_arl_record *a = &priv->arl[j];
            if (!(a->portmap & (1u << p)))
                continue;
            len += (size_t)scnprintf(buf + len, size - len, "Port %d: MAC %02x:%02x:%02x:%02x:%02x:%02x\n", (int)p,
                                     a->mac[0], a->mac[1], a->mac[2], a->mac[3], a->mac[4], a->mac[5]);
        }
    }
    mutex_unlock(&priv->reg_mutex);
    // The text stays owned by the record and is overwritten by the next call; the caller must not
    // free it.
    val->value.s = buf;
    val->len = (u32)len;
    return 0;
}

int ar8x_sw_flush_arl(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    mutex_lock(&priv->reg_mutex);
    const int ret = priv->chip->atu_flush(priv);
    mutex_unlock(&priv->reg_mutex);
    return ret;
}

// For port attributes, port_vlan carries the port number.
int ar8x_sw_flush_port_arl(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->ports)
        return -EINVAL;
    mutex_lock(&priv->reg_mutex);
    const int ret = priv->chip->atu_flush_port(priv, (int)val->port_vlan);
    mutex_unlock(&priv->reg_mutex);
    return ret;
}

namespace {

// In each entry the setter comes before the getter. A nullptr setter makes an attribute read-only,
// and a nullptr getter makes it an action or write-only.
constexpr swcfg_attribute ar8x_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8x_sw_set_vlan, ar8x_sw_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8x_sw_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_poll_interval", "MIB polling interval in msecs (0 to disable)",
     ar8x_sw_set_mib_poll, ar8x_sw_get_mib_poll, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_type", "MIB type (0=basic 1=extended)", ar8x_sw_set_mib_type,
     ar8x_sw_get_mib_type, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8x_sw_set_mirror_rx,
     ar8x_sw_get_mirror_rx, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8x_sw_set_mirror_tx,
     ar8x_sw_get_mirror_tx, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8x_sw_set_monitor, ar8x_sw_get_monitor, 0,
     0, 5},
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", ar8x_sw_set_source, ar8x_sw_get_source, 0, 0,
     5},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8x_sw_get_arl_table, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8x_sw_flush_arl, nullptr, 0, 0, 0},
};

constexpr swcfg_attribute ar8x_port_attrs[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8x_sw_reset_port_mib, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8x_port_mib_get, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8x_sw_flush_port_arl, nullptr, 0,
     0, 0},
};

// The handlers receive the table slot in port_vlan and the VLAN id as the value.
constexpr swcfg_attribute ar8x_vlan_attrs[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8x_sw_set_vid, ar8x_sw_get_vid, 0, 0, 4094},
};

} // namespace

// The VLAN and PVID setters here change the record alone, so a new configuration takes effect on
// the chip through apply_config.
constexpr switch_device_ops ar8x_sw_ops = {
    .attr_global = {(s32)ARRAY_SIZE(ar8x_globals), ar8x_globals},
    .attr_port = {(s32)ARRAY_SIZE(ar8x_port_attrs), ar8x_port_attrs},
    .attr_vlan = {(s32)ARRAY_SIZE(ar8x_vlan_attrs), ar8x_vlan_attrs},
    .get_vlan_ports = ar8x_vlan_ports_get,
    .set_vlan_ports = ar8x_vlan_ports_set,
    .get_port_pvid = ar8x_port_pvid_get,
    .set_port_pvid = ar8x_port_pvid_set,
    .apply_config = ar8x_apply,
    .reset_switch = ar8x_switch_reset,
    .get_port_link = ar8x_port_link_get,
    .set_port_link = nullptr,
    .get_port_stats = ar8x_port_stats_get,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

namespace {

// The mask compares the upper half of the identifier only, so this matches far more PHYs than it
// serves. ar8x_phy_probe narrows it down by address and by what else is on the bus.
phy_driver ar8x_phy_driver = {
    .phy_id = 0x004d0000,
    .name = "Atheros AR8216/AR8236/AR8316",
    .phy_id_mask = 0xffff0000,
    .config_init = ar8x_phy_config_init,
    .probe = ar8x_phy_probe,
    .get_features = ar8x_phy_get_features,
    .config_aneg = ar8x_phy_config_aneg,
    .read_status = ar8x_phy_read_status,
    .detach = ar8x_phy_detach,
    .remove = ar8x_phy_remove,
};

// The same table serves to match devices and, in the probe, to find the chip descriptor.
mdio_driver ar8x_mdio_driver = {
    .driver = {.name = "ar8xxx-switch", .of_match_table = ar8x_mdiodev_of_match},
    .probe = ar8x_mdio_probe,
    .remove = ar8x_mdio_remove,
};

} // namespace

// Registers both bindings or neither: if the second fails, the first is taken back. Probes may run
// as soon as a driver is registered, which works because the instance list and its lock are
// initialised statically.
int ar8x_startup()
{
    int ret = phy_driver_register(&ar8x_phy_driver, nullptr);
    if (ret)
        return ret;
    ret = mdio_driver_register(&ar8x_mdio_driver);
    if (ret)
        phy_driver_unregister(&ar8x_phy_driver);
    return ret;
}
device_startup_call(ar8x_startup);
