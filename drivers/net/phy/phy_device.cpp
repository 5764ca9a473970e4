// PHY devices: identification over Clause 22 or Clause 45, creation and
// registration with board fixups, matching against drivers by identifier
// and mask, the PHY probe, attachment to network devices, power, loopback,
// packages, pause and delay helpers, and the library's start-up.
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <morvu/of.h>
#include <morvu/fwnode.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/sysfs.h>
#include <morvu/module.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/pm_wakeup.h>
#include <net/ethtool.h>

// Turns an interface mode number into its name from phy_interface_modes. The range check keeps a
// bad number from indexing past the table; such numbers yield "unknown".
const char *phy_modes(u32 interface)
{
    if (interface >= PHY_INTERFACE_MODE_MAX)
        return "unknown";
    return phy_interface_modes[interface];
}

// Board fixups, in registration order.

namespace {

// Guards phy_fixup_list. phy_scan_fixups holds it while the callbacks run, so a fixup callback
// must not register or unregister fixups, or it would wait on itself.
DEFINE_MUTEX(phy_fixup_lock);
constinit list_head phy_fixup_list = LIST_HEAD_INIT(phy_fixup_list);

// The XOR leaves a one in each bit where the two identifiers differ, and the mask drops the bits
// that do not matter. With mask 0xfffffff0, 0x12345671 and 0x12345678 compare as equal; a mask of
// zero matches everything.
bool phy_id_compare(u32 id1, u32 id2, u32 mask) { return !((id1 ^ id2) & mask); }

} // namespace

// Adds a callback that phy_scan_fixups runs on matching PHYs. The entry copies bus_id but keeps
// the run pointer, so that function must stay loaded until the fixup is unregistered. Entries go
// to the tail, so callbacks run in the order they were registered. PHYs that were scanned earlier
// are not revisited here.
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *))
{
    auto *fixup = static_cast<phy_fixup_entry *>(kzalloc(sizeof(phy_fixup_entry), GFP_KERNEL));
    if (!fixup)
        return -ENOMEM;
    (void)strscpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
    fixup->phy_uid = phy_uid;
    fixup->phy_uid_mask = phy_uid_mask;
    fixup->run = run;
    mutex_lock(&phy_fixup_lock);
    list_add_tail(&fixup->list, &phy_fixup_list);
    mutex_unlock(&phy_fixup_lock);
    return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *))
{
    return phy_register_fixup(PHY_ID_MATCH_ANY, phy_uid, phy_uid_mask, run);
}

// The all-ones identifier is the wildcard tested in phy_needs_fixup, so a fixup registered this
// way depends on the bus name alone.
int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *))
{
    return phy_register_fixup(bus_id, 0xffffffffu, 0xffffffffu, run);
}

// Removes the first entry with the same bus_id string whose identifier equals phy_uid under the
// caller's mask; the mask stored in the entry plays no part. An entry for 0x12345678 is removed by
// a call with 0x12340000 and mask 0xffff0000. Later duplicates stay, and -ENODEV means nothing
// matched.
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask)
{
    int ret = -ENODEV;
    mutex_lock(&phy_fixup_lock);
    for (list_head *p = phy_fixup_list.next; p != &phy_fixup_list; p = p->next) {
        phy_fixup_entry *fixup = container_of(p, phy_fixup_entry, list);
        if (!strcmp(fixup->bus_id, bus_id) && phy_id_compare(fixup->phy_uid, phy_uid, phy_uid_mask)) {
            // The loop must stop after this removal, because stepping on would read the next
            // pointer of a freed entry.
            list_del(&fixup->list);
            kfree(fixup);
            ret = 0;
            break;
        }
    }
    mutex_unlock(&phy_fixup_lock);
    return ret;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask)
{
    return phy_unregister_fixup(PHY_ID_MATCH_ANY, phy_uid, phy_uid_mask);
}

// Compares all 32 bits with the all-ones value, so this finds entries made by
// phy_register_fixup_for_id and leaves those made for a particular identifier.
int phy_unregister_fixup_for_id(const char *bus_id) { return phy_unregister_fixup(bus_id, 0xffffffffu, 0xffffffffu); }

// Both the name and the identifier have to agree, and each has its own wildcard: PHY_ID_MATCH_ANY
// for the name and 0xffffffff for the identifier. The identifier tested is phy_id, which
// get_phy_device leaves at zero for Clause 45 devices.
static bool phy_needs_fixup(phy_device *phydev, const phy_fixup_entry *fixup)
{
    if (strcmp(fixup->bus_id, phydev_name(phydev)) && strcmp(fixup->bus_id, PHY_ID_MATCH_ANY))
        return false;
    return fixup->phy_uid == 0xffffffffu || phy_id_compare(phydev->phy_id, fixup->phy_uid, fixup->phy_uid_mask);
}

// Runs each matching fixup in list order and stops at the first negative result, so later ones are
// then skipped. Positive results count as success. It is called at registration and again from
// phy_init_hw, so a fixup has to tolerate running more than once, the first time usually before a
// driver is bound.
int phy_scan_fixups(phy_device *phydev)
{
    mutex_lock(&phy_fixup_lock);
    for (list_head *p = phy_fixup_list.next; p != &phy_fixup_list; p = p->next) {
        phy_fixup_entry *fixup = container_of(p, phy_fixup_entry, list);
        if (!phy_needs_fixup(phydev, fixup))
            continue;
        int err = fixup->run(phydev);
        if (err < 0) {
            mutex_unlock(&phy_fixup_lock);
            return err;
        }
        // Set only after a fixup has succeeded; the phy_has_fixups attribute shows this flag.
        phydev->has_fixups = 1;
    }
    mutex_unlock(&phy_fixup_lock);
    return 0;
}

// Matching and the sysfs files.

namespace {

// Decides whether a driver fits a PHY. A driver not marked by phy_driver_register is refused
// first, since to_phy_driver would not be meaningful for it. A driver's own match_phy_device then
// has the final word, and otherwise identifiers are compared under the driver's mask.
int phy_bus_match(device *dev, device_driver *drv)
{
    phy_device *phydev = to_phy_device(dev);
    phy_driver *phydrv = to_phy_driver(drv);
    if (!(phydrv->mdiodrv.flags & MDIO_DEVICE_IS_PHY))
        return 0;
    if (phydrv->match_phy_device)
        return phydrv->match_phy_device(phydev);
    // A Clause 45 PHY carries one identifier per MMD, and a match on a single one is enough. Slots
    // still holding all ones were never filled in; skipping them also keeps them from matching the
    // generic driver's all-ones identifier.
    if (phydev->is_c45) {
        for (int i = 1; i < 32; i++) {
            u32 id = phydev->c45_ids.device_ids[i];
            if (id == 0xffffffffu)
                continue;
            if (phy_id_compare(id, phydrv->phy_id, phydrv->phy_id_mask))
                return 1;
        }
        return 0;
    }
    return phy_id_compare(phydev->phy_id, phydrv->phy_id, phydrv->phy_id_mask);
}

ssize_t phy_id_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}

ssize_t phy_interface_show(device *dev, dev_attribute *, char *buf)
{
    phy_device *phydev = to_phy_device(dev);
    const char *mode = phy_is_internal(phydev) ? "internal" : phy_modes(phydev->interface);
    return sysfs_emit(buf, "%s\n", mode);
}

ssize_t phy_has_fixups_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_phy_device(dev)->has_fixups);
}

// Shows 1 when no network device is attached. This attribute is not in phy_dev_attrs:
// phy_attach_direct creates it when called without a network device, and phy_detach removes it.
ssize_t phy_standalone_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !to_phy_device(dev)->attached_dev);
}

constinit dev_attribute dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
constinit dev_attribute dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
constinit dev_attribute dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
constinit dev_attribute dev_attr_phy_standalone = {{"phy_standalone", 0444}, phy_standalone_show, nullptr};
constinit attribute *phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr,
                                        &dev_attr_phy_has_fixups.attr, nullptr};
constinit attribute_group phy_dev_group = {nullptr, nullptr, nullptr, phy_dev_attrs, nullptr};
constinit const attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

// Frees the whole phy_device once the last reference to its embedded device is dropped. Code
// holding a phy_device therefore gives it up with put_device, not kfree.
void phy_device_release(device *dev) { kfree(to_phy_device(dev)); }

constinit device_kind mdio_bus_phy_type = {
    .name = "PHY",
    .groups = phy_dev_groups,
    .release = phy_device_release,
};

void phy_mdio_device_free(mdio_device *mdiodev) { phy_device_free(container_of(mdiodev, phy_device, mdio)); }
void phy_mdio_device_remove(mdio_device *mdiodev) { phy_device_remove(container_of(mdiodev, phy_device, mdio)); }

} // namespace

namespace {

// Asks the module loader for a driver by the identifier's "mdio:" alias,
// the identifier's bits as 32 binary digits; no such module is no error.
int phy_request_driver_module(phy_device *dev, u32 phy_id)
{
    char bits[33];
    // The highest bit comes first: i = 0 takes bit 31 and i = 31 takes bit 0. Identifier 3 gives
    // thirty zeros followed by "11".
    for (int i = 0; i < 32; i++)
        bits[i] = (phy_id >> (31 - i)) & 1 ? '1' : '0';
    bits[32] = 0;
    int ret = request_module("mdio:%s", bits);
    if (ret < 0 && ret != -ENOENT) {
        phydev_err(dev, "error %d loading PHY driver module for ID 0x%08lx\n", ret, (unsigned long)phy_id);
        return ret;
    }
    return 0;
}

} // namespace

// Allocates and fills a PHY record without adding it to the bus; phy_device_register does that.
// Failures come back as an ERR_PTR, never as null. The caller owns the first reference and drops
// it with phy_device_free. The address indexes bus->irq, so it must be valid for that array.
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const c45_id_set *c45_ids)
{
    auto *dev = static_cast<phy_device *>(kzalloc(sizeof(phy_device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<phy_device>(-ENOMEM);
    mdio_device *mdiodev = &dev->mdio;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->dev.kind = &mdio_bus_phy_type;
    mdiodev->bus = bus;
    // These three callbacks let the MDIO layer match, free and remove the device through its
    // mdio_device; the last two use container_of to get back to the enclosing phy_device.
    mdiodev->bus_match = phy_bus_match;
    mdiodev->addr = addr;
    mdiodev->flags = MDIO_DEVICE_FLAG_PHY;
    mdiodev->device_free = phy_mdio_device_free;
    mdiodev->device_remove = phy_mdio_device_remove;

    dev->speed = SPEED_UNKNOWN;
    dev->duplex = DUPLEX_UNKNOWN;
    dev->pause = 0;
    dev->asym_pause = 0;
    dev->link = 0;
    dev->port = PORT_TP;
    dev->interface = PHY_INTERFACE_MODE_GMII;
    dev->autoneg = AUTONEG_ENABLE;
    dev->is_c45 = is_c45;
    dev->phy_id = phy_id;
    // Without a set given here the identifiers stay zero from kzalloc, not all ones, which
    // phy_bus_match would not treat as empty slots.
    if (c45_ids)
        dev->c45_ids = *c45_ids;
    dev->irq = bus->irq[addr];

    // From here on the record is reference counted, so the error paths below use put_device, which
    // ends in phy_device_release.
    device_initialize(&mdiodev->dev);
    // The name is the bus id and the address in two hex digits, for instance "bus0:0a" for address
    // 10 on a bus called "bus0". Fixups and phy_connect find PHYs by this name.
    if (dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr)) {
        put_device(&mdiodev->dev);
        return ERR_PTR<phy_device>(-ENOMEM);
    }
    dev->state = PHY_DOWN;
    __mutex_init(&dev->lock, "&dev->lock");
    INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);

    int ret = 0;
    // Each MMD may name a different driver, so a module is requested for each identifier found.
    // The loop ends at the first real error; a module that does not exist is not one.
    if (is_c45 && c45_ids) {
        const int n = (int)(sizeof(c45_ids->device_ids) / sizeof(c45_ids->device_ids[0]));
        for (int i = 1; i < n && ret == 0; i++) {
            if (c45_ids->device_ids[i] == 0xffffffffu)
                continue;
            ret = phy_request_driver_module(dev, c45_ids->device_ids[i]);
        }
    } else {
        ret = phy_request_driver_module(dev, phy_id);
    }
    if (ret) {
        put_device(&mdiodev->dev);
        return ERR_PTR<phy_device>(ret);
    }
    return dev;
}

namespace {

// Treats an identifier as absent when its low 29 bits are all ones, whatever the top three hold:
// 0x1fffffff and 0xffffffff are both empty. Zero is not empty by this test.
bool id_empty(u32 id) { return (id & 0x1fffffffu) == 0x1fffffffu; }

// Clause 45 "device present" check of the vendor MMDs 30 and 31.
int c45_mmd_present(mii_bus *bus, int addr, int devad)
{
    int val = mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(devad, MDIO_STAT2));
    if (val < 0)
        return val;
    return ((u32)val & MDIO_DEVS_PRESENT_MASK) == MDIO_DEVS_PRESENT;
}

// Reads the two 16-bit halves of the devices-in-package mask and joins them, so bit n stands for
// MMD n. The output is written only when both reads succeed.
int c45_devs_in_pkg(mii_bus *bus, int addr, int devad, u32 *devs)
{
    int hi = mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(devad, MDIO_DEVS2));
    if (hi < 0)
        return -EIO;
    int lo = mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(devad, MDIO_DEVS1));
    if (lo < 0)
        return -EIO;
    *devs = (u32)hi << 16 | (u32)lo;
    return 0;
}

// Works in two passes. The first asks MMDs in turn for the package mask until one gives a usable
// answer; the second reads an identifier from each MMD named in that mask. The caller must preset
// device_ids to all ones, because slots of absent MMDs are left untouched.
int get_phy_c45_ids(mii_bus *bus, int addr, c45_id_set *ids)
{
    u32 devs = 0;
    for (int i = 1; i < 32; i++) {
        // The vendor MMDs are asked whether they are present before their registers are used, and
        // an absent one is skipped.
        if (i == MDIO_MMD_VEND1 || i == MDIO_MMD_VEND2) {
            int p = c45_mmd_present(bus, addr, i);
            if (p < 0)
                return -EIO;
            if (!p)
                continue;
        }
        if (c45_devs_in_pkg(bus, addr, i, &devs))
            return -EIO;
        // A zero mask or one that reads as empty tells nothing, so the search moves on to the next
        // MMD.
        if (devs && !id_empty(devs))
            break;
    }
    // If the last answer was still all ones, MMD 0 is tried as a last resort before the address is
    // reported as having no device. A mask of zero does not take this path; the second pass then
    // finds nothing to read.
    if (id_empty(devs)) {
        if (c45_devs_in_pkg(bus, addr, 0, &devs))
            return -EIO;
        if (id_empty(devs))
            return -ENODEV;
    }
    for (int i = 1; i < 32; i++) {
        if (!(devs & (1u << i)))
            continue;
        if (i == MDIO_MMD_VEND1 || i == MDIO_MMD_VEND2) {
            int p = c45_mmd_present(bus, addr, i);
            if (p < 0)
                return p;
            if (!p)
                continue;
        }
        int hi = mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(i, MDIO_DEVID1));
        if (hi < 0)
            return -EIO;
        int lo = mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(i, MDIO_DEVID2));
        if (lo < 0)
            return -EIO;
        // Joins the halves with the first register on top: 0x0123 and 0x4567 become 0x01234567.
        ids->device_ids[i] = (u32)hi << 16 | (u32)lo;
    }
    ids->devices_in_package = devs;
    // Bit 0 is cleared because it does not stand for an MMD that can be addressed as a device; MMD
    // numbers here start at 1.
    ids->mmds_present = devs & ~1u;
    return 0;
}

// Reads the identifier as two 16-bit registers, high half first. A read failing with -EIO or
// -ENODEV counts as no device and becomes -ENODEV, as does an all-ones identifier; other read
// errors become -EIO, so callers can tell an empty address from a bus problem.
int get_phy_c22_id(mii_bus *bus, int addr, u32 *phy_id)
{
    int hi = mdiobus_read(bus, addr, MII_PHYSID1);
    if (hi < 0)
        return (hi == -EIO || hi == -ENODEV) ? -ENODEV : -EIO;
    int lo = mdiobus_read(bus, addr, MII_PHYSID2);
    if (lo < 0)
        return (lo == -EIO || lo == -ENODEV) ? -ENODEV : -EIO;
    *phy_id = (u32)hi << 16 | (u32)lo;
    if (id_empty(*phy_id))
        return -ENODEV;
    return 0;
}

} // namespace

// Identifies the PHY at an address and creates its record, which the caller still has to register.
// For Clause 45, phy_id stays zero and the identifiers are in the set; for Clause 22 it is the
// reverse, with the set left at all ones.
phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45)
{
    c45_id_set ids = {};
    for (u32 &id : ids.device_ids)
        id = 0xffffffffu;
    u32 phy_id = 0;
    int r = is_c45 ? get_phy_c45_ids(bus, addr, &ids) : get_phy_c22_id(bus, addr, &phy_id);
    if (r)
        return ERR_PTR<phy_device>(r);
    return phy_device_create(bus, addr, phy_id, is_c45, &ids);
}

// Puts a created PHY on its bus. Reset is released before the fixups, as they may need to reach
// the chip, and the fixups run before device_add, which can bind a driver at once. On failure the
// reset is asserted again and the address given back, but the caller still owns the reference.
int phy_device_register(phy_device *phydev)
{
    int err = mdiobus_register_device(&phydev->mdio);
    if (err)
        return err;
    mdio_device_reset(&phydev->mdio, 0);
    err = phy_scan_fixups(phydev);
    if (err) {
        phydev_err(phydev, "failed to initialize\n");
        goto out;
    }
    err = device_add(&phydev->mdio.dev);
    if (err) {
        phydev_err(phydev, "failed to add\n");
        goto out;
    }
    return 0;
out:
    mdio_device_reset(&phydev->mdio, 1);
    (void)mdiobus_unregister_device(&phydev->mdio);
    return err;
}

// Undoes phy_device_register in reverse. The device is deleted first, so that its driver is
// unbound while the chip is still out of reset. The record itself lives on until phy_device_free.
void phy_device_remove(phy_device *phydev)
{
    device_del(&phydev->mdio.dev);
    mdio_device_reset(&phydev->mdio, 1);
    (void)mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(phy_device *phydev) { put_device(&phydev->mdio.dev); }

phy_device *phy_find_first(mii_bus *bus)
{
    for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
        phy_device *phydev = mdiobus_get_phy(bus, addr);
        if (phydev)
            return phydev;
    }
    return nullptr;
}

// The PHY probe and remove of every PHY driver.

namespace {

// Collects the energy-efficient Ethernet modes that the device tree marks as broken. With a node
// present the field is overwritten, so it becomes zero when no property is found; without a node
// the existing value stays.
void of_set_phy_eee_broken(phy_device *phydev)
{
    of_node *node = phydev->mdio.dev.of_node;
    if (!node)
        return;
    static constexpr struct {
        const char *prop;
        u32 bit;
    } flags[] = {
        {"eee-broken-100tx", MDIO_EEE_100TX}, {"eee-broken-1000t", MDIO_EEE_1000T},
        {"eee-broken-10gt", MDIO_EEE_10GT},   {"eee-broken-1000kx", MDIO_EEE_1000KX},
        {"eee-broken-10gkx4", MDIO_EEE_10GKX4}, {"eee-broken-10gkr", MDIO_EEE_10GKR},
    };
    u32 broken = 0;
    for (const auto &f : flags)
        if (of_property_present(node, f.prop))
            broken |= f.bit;
    phydev->eee_broken_modes = broken;
}

// Common probe for all PHY drivers, also called directly by phy_attach_direct for the generic
// ones. It lets the driver set itself up, finds out which link modes are supported, and derives
// the advertised modes from them. The order matters, since each step reads what the one before it
// stored.
int phy_probe(device *dev)
{
    phy_device *phydev = to_phy_device(dev);
    phy_driver *phydrv = to_phy_driver(dev->driver);
    int err = 0;

    phydev->drv = phydrv;
    // Interrupts are used only if the driver can both configure and acknowledge them. With either
    // callback missing, a valid interrupt number is replaced by polling.
    if ((!phydrv->config_intr || !phydrv->ack_interrupt) && phy_interrupt_is_valid(phydev))
        phydev->irq = PHY_POLL;
    if (phydrv->flags & PHY_IS_INTERNAL)
        phydev->is_internal = 1;
    mdio_device_reset(&phydev->mdio, 0);

    if (phydrv->probe) {
        err = phydrv->probe(phydev);
        if (err)
            goto out;
    }
    // The sources are tried in order: a fixed list, the driver's own callback, then the generic
    // reading for the PHY's clause. The generic Clause 45 driver sets neither of the first two and
    // so ends up in the third.
    if (phydrv->features)
        linkmode_copy(phydev->supported, phydrv->features);
    else if (phydrv->get_features)
        err = phydrv->get_features(phydev);
    else if (phydev->is_c45)
        err = genphy_c45_pma_read_abilities(phydev);
    else
        err = genphy_read_abilities(phydev);
    if (err)
        goto out;

    // A PHY without autonegotiation must not keep the AUTONEG_ENABLE default given by
    // phy_device_create.
    if (!linkmode_test_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported))
        phydev->autoneg = 0;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->supported) ||
        linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported))
        phydev->is_gigabit_capable = 1;

    // The limit is applied before phy_advertise_supported copies the supported modes, so that what
    // it changes there reaches the advertised modes too. A missing property means no limit.
    if (dev->of_node) {
        u32 max_speed;
        if (!of_property_read_u32(dev->of_node, "max-speed", &max_speed))
            __phy_set_max_speed(phydev, max_speed);
    }
    phy_advertise_supported(phydev);
    of_set_phy_eee_broken(phydev);

    // A PHY that states neither pause ability passes pause frames through.
    if (!linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported) &&
        !linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported)) {
        // These bits are added after the advertised modes were derived, so pause becomes supported
        // here but is not advertised until someone asks for it.
        linkmode_set_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
        linkmode_set_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    }
    phydev->state = PHY_READY;
    return 0;
out:
    mdio_device_reset(&phydev->mdio, 1);
    return err;
}

// Unbinds a driver. The state machine work is cancelled first, waiting for a running pass to end,
// so that it cannot use the driver afterwards. That wait happens before the lock is taken, as the
// work may need the lock to finish.
int phy_remove(device *dev)
{
    phy_device *phydev = to_phy_device(dev);
    cancel_delayed_work_sync(&phydev->state_queue);
    mutex_lock(&phydev->lock);
    phydev->state = PHY_DOWN;
    mutex_unlock(&phydev->lock);
    phydev->sfp_bus = nullptr;
    if (phydev->drv && phydev->drv->remove)
        phydev->drv->remove(phydev);
    mdio_device_reset(&phydev->mdio, 1);
    // Cleared last, because the remove callback above is reached through this pointer.
    phydev->drv = nullptr;
    return 0;
}

} // namespace

// Fills in the generic driver fields and registers the driver on the MDIO bus. Everything is set
// before driver_register, which may match and probe devices straight away.
int phy_driver_register(phy_driver *new_driver, module *owner)
{
    // phy_probe would use features and silently ignore get_features, so a driver giving both is
    // refused.
    if (new_driver->features && new_driver->get_features) {
        pr_err("libphy: %s: features and get_features must not both be set\n", new_driver->name);
        return -EINVAL;
    }
    new_driver->mdiodrv.flags |= MDIO_DEVICE_IS_PHY;
    new_driver->mdiodrv.driver.name = new_driver->name;
    new_driver->mdiodrv.driver.bus = &mdio_bus_type;
    new_driver->mdiodrv.driver.probe = phy_probe;
    new_driver->mdiodrv.driver.remove = phy_remove;
    new_driver->mdiodrv.driver.owner = owner;
    new_driver->mdiodrv.driver.probe_type_ = probe_type_sync;
    int retval = driver_register(&new_driver->mdiodrv.driver);
    if (retval) {
        pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
        return retval;
    }
    return 0;
}

// Registers all drivers or none.
int phy_drivers_register(phy_driver *drvs, int n, module *owner)
{
    for (int i = 0; i < n; i++) {
        int ret = phy_driver_register(drvs + i, owner);
        if (ret) {
            // The failed entry was not registered, so the decrement comes before its use: a
            // failure at index 2 unregisters 1 and then 0.
            while (i-- > 0)
                phy_driver_unregister(drvs + i);
            return ret;
        }
    }
    return 0;
}

void phy_driver_unregister(phy_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

void phy_drivers_unregister(phy_driver *drvs, int n)
{
    for (int i = 0; i < n; i++)
        phy_driver_unregister(drvs + i);
}

// Compares driver addresses, so an unbound PHY gives false. phy_detach uses this test to decide
// whether to unbind the driver.
bool phy_driver_is_genphy(phy_device *phydev)
{
    return phydev->mdio.dev.driver == &genphy_driver.mdiodrv.driver;
}

bool phy_driver_is_genphy_10g(phy_device *phydev)
{
    return phydev->mdio.dev.driver == &genphy_c45_driver.mdiodrv.driver;
}

// Attachment.

namespace {

// Finds the module that drives the network device's parent, or null when there is no device,
// parent or driver. Attach and detach both compare the result with the bus owner to decide about a
// module reference, so the two have to reach the same answer.
module *ndev_owner(net_device *dev)
{
    device *parent = dev ? dev->dev.parent : nullptr;
    return parent && parent->driver ? parent->driver->owner : nullptr;
}

// Carries a link change to the network device. The carrier state is set before adjust_link is
// called, so the handler sees the new state. PHYs attached without a network device skip that
// part.
void phy_link_change(phy_device *phydev, bool up)
{
    net_device *netdev = phydev->attached_dev;
    if (netdev) {
        if (up)
            netif_carrier_on(netdev);
        else
            netif_carrier_off(netdev);
        if (phydev->adjust_link)
            phydev->adjust_link(netdev);
    }
    if (phydev->mii_ts && phydev->mii_ts->link_state)
        phydev->mii_ts->link_state(phydev->mii_ts->ctx, phydev);
}

} // namespace

// Ties a PHY to a network device, or to none when dev is null, and leaves it initialised and
// resumed. It takes references on the bus module, the device and the driver module, which
// phy_detach returns later. A PHY without a driver gets the generic one for its clause.
int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, u32 interface)
{
    mii_bus *bus = phydev->mdio.bus;
    device *d = &phydev->mdio.dev;
    module *ndev_mod = ndev_owner(dev);
    bool using_genphy = false;
    module *drv_owner;
    int err;

    // No reference is taken when the network driver and the bus live in the same module, as the
    // module would then hold itself and could never be unloaded.
    if (ndev_mod != bus->owner && !try_module_get(bus->owner)) {
        phydev_err(phydev, "failed to get the bus module\n");
        return -EIO;
    }
    get_device(d);

    if (!d->driver) {
        // The driver pointer is set by hand because phy_probe, called below, reads it from the
        // device.
        d->driver = phydev->is_c45 ? &genphy_c45_driver.mdiodrv.driver : &genphy_driver.mdiodrv.driver;
        using_genphy = true;
    }
    drv_owner = d->driver->owner;
    if (!try_module_get(drv_owner)) {
        phydev_err(phydev, "failed to get the device driver module\n");
        err = -EIO;
        goto error_put_device;
    }
    // The generic driver is probed and bound here directly, bypassing bus matching.
    if (using_genphy) {
        err = d->driver->probe(d);
        if (err >= 0)
            err = device_bind_driver(d);
        if (err)
            goto error_module_put;
    }

    // One PHY serves one network device at a time. The error path undoes only what this call did
    // and leaves the existing attachment alone.
    if (phydev->attached_dev) {
        if (dev)
            netdev_err(dev, "PHY already attached\n");
        err = -EBUSY;
        goto error;
    }

    phydev->phy_link_change = phy_link_change;
    if (dev) {
        phydev->attached_dev = dev;
        dev->phydev = phydev;
        if (phydev->sfp_bus_attached)
            dev->sfp_bus = phydev->sfp_bus;
    }

    // The links are only informative, so failing to create them does not fail the attach; err is
    // overwritten by phy_init_hw below. The flag records that phy_detach has links to remove.
    phydev->sysfs_links = 0;
    if (dev) {
        err = sysfs_create_link(&phydev->mdio.dev.kobj, &dev->dev.kobj, "attached_dev");
        if (!err) {
            err = sysfs_create_link_nowarn(&dev->dev.kobj, &phydev->mdio.dev.kobj, "phydev");
            if (err)
                dev_err(&dev->dev, "could not add device link to %s err %d\n", kobject_name(&phydev->mdio.dev.kobj), err);
            phydev->sysfs_links = 1;
        }
    } else if (device_create_file(&phydev->mdio.dev, &dev_attr_phy_standalone)) {
        phydev_err(phydev, "error creating 'phy_standalone' sysfs entry\n");
    }

    // Flags are added to those already present, so flags from an earlier attach stay set.
    phydev->dev_flags |= flags;
    phydev->interface = interface;
    phydev->state = PHY_READY;
    if (using_genphy)
        phydev->port = PORT_MII;

    // The carrier starts off and is turned on by phy_link_change once the PHY reports a link.
    if (dev)
        netif_carrier_off(dev);

    err = phy_init_hw(phydev);
    if (err)
        goto error_detach;
    err = phy_disable_interrupts(phydev);
    if (err)
        goto error_detach;

    // __phy_resume warns unless the lock is held. Its result is dropped, so a failed resume does
    // not fail the attach.
    mutex_lock(&phydev->lock);
    (void)__phy_resume(phydev);
    mutex_unlock(&phydev->lock);
    return 0;

error_detach:
    // phy_detach drops every reference taken above.
    phy_detach(phydev);
    return err;

error:
    // The binding is undone before the references are dropped, because the device and its driver
    // are still needed for it.
    if (using_genphy)
        device_release_driver(d);
error_module_put:
    module_put(drv_owner);
error_put_device:
    if (using_genphy) {
        // With the pointer cleared, the next attach sees an unbound PHY again and can choose a
        // driver afresh.
        d->driver = nullptr;
        phydev->drv = nullptr;
    }
    put_device(d);
    if (ndev_mod != bus->owner)
        module_put(bus->owner);
    return err;
}

// Attaches and then hooks up link reporting. A network device is required here, since the handler
// is called with it. The handler is stored before the interrupt is requested, so an early
// interrupt finds it in place.
int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), u32 interface)
{
    if (!dev)
        return -EINVAL;
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    if (rc)
        return rc;
    phydev->adjust_link = handler;
    if (phy_interrupt_is_valid(phydev))
        phy_request_interrupt(phydev);
    return 0;
}

// Looks a PHY up by device name. The result carries a reference that the caller has to drop with
// put_device.
static phy_device *find_phy_by_name(const char *bus_id)
{
    device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return nullptr;
    }
    return to_phy_device(d);
}

phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), u32 interface)
{
    phy_device *phydev = find_phy_by_name(bus_id);
    if (!phydev)
        return ERR_PTR<phy_device>(-ENODEV);
    int rc = phy_connect_direct(dev, phydev, handler, interface);
    // The lookup reference can go now: on success the attach holds its own, taken in
    // phy_attach_direct.
    put_device(&phydev->mdio.dev);
    return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

phy_device *phy_attach(net_device *dev, const char *bus_id, u32 interface)
{
    if (!dev)
        return ERR_PTR<phy_device>(-EINVAL);
    phy_device *phydev = find_phy_by_name(bus_id);
    if (!phydev)
        return ERR_PTR<phy_device>(-ENODEV);
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    put_device(&phydev->mdio.dev);
    return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

// Releases what phy_attach_direct took, and also serves as its cleanup when hardware setup fails.
// It does not stop the state machine or free the interrupt; phy_disconnect does that first.
void phy_detach(phy_device *phydev)
{
    net_device *dev = phydev->attached_dev;
    module *ndev_mod = ndev_owner(dev);
    // The bus is read now because the put_device below may free the PHY, while the bus module
    // still has to be released after it.
    mii_bus *bus = phydev->mdio.bus;

    if (phydev->drv && phydev->drv->detach)
        phydev->drv->detach(phydev);

    if (phydev->sysfs_links) {
        if (dev)
            sysfs_remove_link(&dev->dev.kobj, "phydev");
        sysfs_remove_link(&phydev->mdio.dev.kobj, "attached_dev");
    }
    if (!phydev->attached_dev)
        device_remove_file(&phydev->mdio.dev, &dev_attr_phy_standalone);

    (void)phy_suspend(phydev);
    // The link to the network device is cut only after phy_suspend, which looks at that device's
    // wake-up setting to decide whether the PHY may be powered down.
    if (dev) {
        phydev->attached_dev->phydev = nullptr;
        phydev->attached_dev = nullptr;
    }
    phydev->phylink = nullptr;

    // The module reference is dropped before the generic driver is released, since releasing it
    // clears the driver pointer used here.
    if (phydev->mdio.dev.driver)
        module_put(phydev->mdio.dev.driver->owner);
    // The generic driver is a stopgap, so it is unbound to let a proper driver take the PHY later.
    // Specific drivers stay bound.
    if (phy_driver_is_genphy(phydev) || phy_driver_is_genphy_10g(phydev))
        device_release_driver(&phydev->mdio.dev);

    mdio_device_reset(&phydev->mdio, 1);
    put_device(&phydev->mdio.dev);
    if (ndev_mod != bus->owner)
        module_put(bus->owner);
}

// Undoes phy_connect in order: the state machine stops and the interrupt is freed before the
// handler is cleared, so neither can report a link change to a device that is going away.
void phy_disconnect(phy_device *phydev)
{
    if (phy_is_started(phydev))
        phy_stop(phydev);
    if (phy_interrupt_is_valid(phydev))
        phy_free_interrupt(phydev);
    phydev->adjust_link = nullptr;
    phy_detach(phydev);
}

// Brings the hardware to a working state. Fixups run after the soft reset, which could wipe out
// their settings, and before config_init, so the driver has the last word. Without a driver,
// releasing the reset is all that is done and the result is 0. The first negative result ends the
// sequence.
int phy_init_hw(phy_device *phydev)
{
    mdio_device_reset(&phydev->mdio, 0);
    if (!phydev->drv)
        return 0;
    int ret;
    if (phydev->drv->soft_reset) {
        ret = phydev->drv->soft_reset(phydev);
        if (ret < 0)
            return ret;
        // A soft reset is taken to end power-down, so a later phy_suspend will act again.
        phydev->suspended = 0;
    }
    ret = phy_scan_fixups(phydev);
    if (ret < 0)
        return ret;
    if (phydev->drv->config_init) {
        ret = phydev->drv->config_init(phydev);
        if (ret < 0)
            return ret;
    }
    if (phydev->drv->config_intr) {
        ret = phydev->drv->config_intr(phydev);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Power and loopback.

int phy_suspend(phy_device *phydev)
{
    if (phydev->suspended)
        return 0;
    // Zeroed first, so that a driver which reports nothing about wake-up reads as having no
    // wake-up options.
    ethtool_wolinfo_rec wol = {};
    phy_ethtool_get_wol(phydev, &wol);
    net_device *netdev = phydev->attached_dev;
    // A PHY that may have to wake the system must keep its link, so it is refused with -EBUSY.
    // phy_detach ignores this result.
    if (wol.wolopts || (netdev && device_may_wakeup(&netdev->dev)))
        return -EBUSY;
    phy_driver *phydrv = phydev->drv;
    // Without a suspend callback the call succeeds but the suspended flag stays clear, since
    // nothing was powered down.
    if (!phydrv || !phydrv->suspend)
        return 0;
    int ret = phydrv->suspend(phydev);
    if (!ret)
        phydev->suspended = 1;
    return ret;
}

// The caller must hold phydev->lock; phy_resume is the variant that takes it. The suspended flag
// is cleared only if the driver succeeds, so a failed resume can be tried again.
int __phy_resume(phy_device *phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    phy_driver *phydrv = phydev->drv;
    if (!phydrv || !phydrv->resume)
        return 0;
    int ret = phydrv->resume(phydev);
    if (!ret)
        phydev->suspended = 0;
    return ret;
}

int phy_resume(phy_device *phydev)
{
    mutex_lock(&phydev->lock);
    int ret = __phy_resume(phydev);
    mutex_unlock(&phydev->lock);
    return ret;
}

int phy_reset_after_clk_enable(phy_device *phydev)
{
    if (!phydev || !phydev->drv)
        return -ENODEV;
    // For PHYs whose driver asks for it, the reset is asserted and released once the clock runs.
    // The result is 1 when a reset was done and 0 when none was needed, so a positive value is not
    // an error.
    if (phydev->drv->flags & PHY_RST_AFTER_CLK_EN) {
        mdio_device_reset(&phydev->mdio, 1);
        mdio_device_reset(&phydev->mdio, 0);
        return 1;
    }
    return 0;
}

int phy_loopback(phy_device *phydev, bool enable)
{
    int ret;
    // The lock keeps the check of loopback_enabled and its update together. Enabling twice gives
    // -EBUSY and disabling when off gives -EINVAL, both tested before driver support. The flag
    // follows the hardware only when the driver succeeds.
    mutex_lock(&phydev->lock);
    if (enable && phydev->loopback_enabled)
        ret = -EBUSY;
    else if (!enable && !phydev->loopback_enabled)
        ret = -EINVAL;
    else if (!phydev->drv || !phydev->drv->set_loopback)
        ret = -EOPNOTSUPP;
    else {
        ret = phydev->drv->set_loopback(phydev, enable);
        if (!ret)
            phydev->loopback_enabled = enable;
    }
    mutex_unlock(&phydev->lock);
    return ret;
}

// Printing.

char *phy_attached_info_irq(phy_device *phydev)
{
    // The two special values have names and other values print as numbers. Each case returns an
    // allocated string that the caller frees with kfree, and it may be null when memory is short.
    switch (phydev->irq) {
    case PHY_POLL:
        return kasprintf(GFP_KERNEL, "%s", "POLL");
    case PHY_IGNORE_INTERRUPT:
        return kasprintf(GFP_KERNEL, "%s", "IGNORE");
    default:
        return kasprintf(GFP_KERNEL, "%d", phydev->irq);
    }
}

void phy_attached_info(phy_device *phydev) { phy_attached_print(phydev, nullptr); }

void phy_attached_print(phy_device *phydev, const char *fmt, ...)
{
    const char *drv_name = phydev->drv ? phydev->drv->name : "unbound";
    char *irq_str = phy_attached_info_irq(phydev);
    const char *irq = irq_str ? irq_str : "?";
    if (!fmt) {
        phydev_info(phydev, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)\n", drv_name, phydev_name(phydev), irq);
    } else {
        // The caller's text is cut to 127 characters. No newline is added in this form, so the
        // format has to end with one.
        char extra[128];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(extra, sizeof(extra), fmt, ap);
        va_end(ap);
        phydev_info(phydev, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)%s", drv_name, phydev_name(phydev), irq,
                    extra);
    }
    kfree(irq_str);
}

// Packages of PHYs sharing resources.

int phy_package_join(phy_device *phydev, int addr, size_t priv_size)
{
    mii_bus *bus = phydev->mdio.bus;
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&bus->shared_lock);
    phy_package_record *shared = bus->shared[addr];
    if (!shared) {
        shared = static_cast<phy_package_record *>(kzalloc(sizeof(*shared), GFP_KERNEL));
        if (!shared) {
            ret = -ENOMEM;
            goto out;
        }
        if (priv_size) {
            shared->priv = kzalloc(priv_size, GFP_KERNEL);
            if (!shared->priv) {
                kfree(shared);
                ret = -ENOMEM;
                goto out;
            }
            shared->priv_size = priv_size;
        }
        shared->addr = addr;
        shared->refcnt = 1;
        bus->shared[addr] = shared;
    } else {
        // The first PHY to join fixes the size of the private area. If it asked for 64 bytes, a
        // later PHY may pass 64 or 0, but 32 gives -EINVAL.
        if (priv_size && priv_size != shared->priv_size) {
            ret = -EINVAL;
            goto out;
        }
        shared->refcnt++;
    }
    phydev->shared = shared;
out:
    mutex_unlock(&bus->shared_lock);
    return ret;
}

// Drops this PHY's share, and the last one out frees the record and empties its slot on the bus. A
// PHY in no package is left alone, so a second call does nothing.
void phy_package_leave(phy_device *phydev)
{
    phy_package_record *shared = phydev->shared;
    mii_bus *bus = phydev->mdio.bus;
    if (!shared)
        return;
    mutex_lock(&bus->shared_lock);
    if (--shared->refcnt == 0) {
        bus->shared[shared->addr] = nullptr;
        kfree(shared->priv);
        kfree(shared);
    }
    mutex_unlock(&bus->shared_lock);
    phydev->shared = nullptr;
}

static void devm_phy_package_leave(void *data) { phy_package_leave(static_cast<phy_device *>(data)); }

int devm_phy_package_join(device *dev, phy_device *phydev, int addr, size_t priv_size)
{
    int ret = phy_package_join(phydev, addr, priv_size);
    if (ret)
        return ret;
    // Ties the leave to the lifetime of dev. If the action cannot be recorded, the join is undone
    // at once, so the caller has nothing to clean up on error.
    ret = devm_add_action(dev, devm_phy_package_leave, phydev);
    if (ret)
        phy_package_leave(phydev);
    return ret;
}

// Link modes and pause.

void phy_advertise_supported(phy_device *phydev)
{
    u32 new_adv[LINKMODE_WORDS];
    linkmode_copy(new_adv, phydev->supported);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, new_adv,
                     linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising));
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, new_adv,
                     linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising));
    linkmode_copy(phydev->advertising, new_adv);
}

void phy_remove_link_mode(phy_device *phydev, u32 link_mode)
{
    linkmode_clear_bit((int)link_mode, phydev->supported);
    phy_advertise_supported(phydev);
}

static void phy_copy_pause_bits(u32 *dst, const u32 *src)
{
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, dst, linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, src));
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, dst, linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, src));
}

// For network devices that handle only symmetric pause: Asym_Pause leaves the supported modes,
// then both pause bits are copied to the advertised ones, leaving speeds untouched.
void phy_support_sym_pause(phy_device *phydev)
{
    linkmode_clear_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    phy_copy_pause_bits(phydev->advertising, phydev->supported);
}

void phy_support_asym_pause(phy_device *phydev)
{
    linkmode_set_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    phy_copy_pause_bits(phydev->advertising, phydev->supported);
}

// Pause stays supported only if receive, transmit and autonegotiation are all wanted. The
// advertised modes are then replaced as a whole by the supported ones, not just in their pause
// bits.
void phy_set_sym_pause(phy_device *phydev, bool rx, bool tx, bool autoneg)
{
    linkmode_clear_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
    if (rx && tx && autoneg)
        linkmode_set_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
    linkmode_copy(phydev->advertising, phydev->supported);
}

void phy_set_asym_pause(phy_device *phydev, bool rx, bool tx)
{
    u32 oldadv[LINKMODE_WORDS];
    linkmode_copy(oldadv, phydev->advertising);
    linkmode_set_pause(phydev->advertising, tx, rx);
    // Negotiation drops the link for a moment, so it is restarted only when the advertised bits
    // really changed and autonegotiation is on.
    if (!linkmode_equal(oldadv, phydev->advertising) && phydev->autoneg)
        (void)phy_start_aneg(phydev);
}

// Checks a pause request against the supported modes. Without Pause, receive pause is refused;
// without Asym_Pause, receive and transmit must be equal. With neither, only both off is accepted.
bool phy_validate_pause(phy_device *phydev, const ethtool_pauseparam_rec *pp)
{
    if (!linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported) && pp->rx_pause)
        return false;
    if (!linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported) && pp->rx_pause != pp->tx_pause)
        return false;
    return true;
}

void phy_get_pause(phy_device *phydev, bool *tx_pause, bool *rx_pause)
{
    // Pause frames apply to full duplex only, so other duplex values, unknown included, report
    // none.
    if (phydev->duplex != DUPLEX_FULL) {
        *tx_pause = false;
        *rx_pause = false;
        return;
    }
    linkmode_resolve_pause(phydev->advertising, phydev->lp_advertising, tx_pause, rx_pause);
}

// The result depends on size. With a table, it is the index of the nearest entry, and the table
// must be in ascending order. With size 0, it is the property's value itself, or, if the property
// is missing, 1 or 0 for whether the interface mode asks for a delay in this direction.
s32 phy_get_internal_delay(phy_device *phydev, device *dev, const int *delay_values, int size, bool is_rx)
{
    u32 delay;
    int ret = device_property_read_u32(dev, is_rx ? "rx-internal-delay-ps" : "tx-internal-delay-ps", &delay);
    if (ret) {
        if (size)
            return ret;
        u32 m = phydev->interface;
        if (m == PHY_INTERFACE_MODE_RGMII_ID)
            return 1;
        if (is_rx && m == PHY_INTERFACE_MODE_RGMII_RXID)
            return 1;
        if (!is_rx && m == PHY_INTERFACE_MODE_RGMII_TXID)
            return 1;
        return 0;
    }
    if (!size)
        return (s32)delay;
    // Compared in 64 bits, so a property value above the int range is refused as too large instead
    // of turning negative.
    if ((s64)delay < delay_values[0] || (s64)delay > delay_values[size - 1]) {
        phydev_err(phydev, "Delay %d is out of range\n", (int)delay);
        return -EINVAL;
    }
    int d = (int)delay;
    if (d == delay_values[0])
        return 0;
    for (int i = 1; i < size; i++) {
        if (d == delay_values[i])
            return i;
        if (d > delay_values[i - 1] && d < delay_values[i]) {
            // Picks the closer neighbour, and a tie goes to the larger one. With the table 500,
            // 1000, 1500, a delay of 700 gives index 0 (200 against 300) and 750 gives index 1.
            if (d - delay_values[i - 1] < delay_values[i] - d)
                return i - 1;
            return i;
        }
    }
    phydev_err(phydev, "error finding internal delay index for %d\n", d);
    return -EINVAL;
}

// No SFP cages exist on these boards; the hooks keep the records straight
// for a driver that calls them.
int phy_sfp_attach(phy_device *phydev, void *sfp_bus)
{
    if (phydev->attached_dev)
        phydev->attached_dev->sfp_bus = sfp_bus;
    phydev->sfp_bus_attached = 1;
    return 0;
}

void phy_sfp_detach(phy_device *phydev, void *)
{
    if (phydev->attached_dev)
        phydev->attached_dev->sfp_bus = nullptr;
    phydev->sfp_bus_attached = 0;
}

int phy_sfp_probe(phy_device *phydev, const void *)
{
    if (phydev->mdio.dev.fwnode)
        phydev->sfp_bus = nullptr;
    return 0;
}

// The generic drivers, bound only by attach.

phy_driver genphy_c45_driver = {
    .phy_id = 0xffffffffu,
    .name = "Generic Clause 45 PHY",
    .phy_id_mask = 0xffffffffu,
    .read_status = genphy_c45_read_status,
};

// The all-ones identifier keeps this driver from matching on the bus, as get_phy_c22_id rejects
// such an identifier. phy_attach_direct chooses the driver by address instead.
phy_driver genphy_driver = {
    .phy_id = 0xffffffffu,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffffu,
    .get_features = genphy_read_abilities,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .set_loopback = genphy_loopback,
};

namespace {

constinit const ethtool_phy_hooks phy_ethtool_phy_ops = {
    .get_sset_count = phy_ethtool_get_sset_count,
    .get_strings = phy_ethtool_get_strings,
    .get_stats = phy_ethtool_get_stats,
    .start_cable_test = phy_start_cable_test,
    .start_cable_test_tdr = phy_start_cable_test_tdr,
};

} // namespace

// Starts the library in dependency order: the ethtool hooks, the MDIO bus, the feature lists, then
// the generic drivers, which need the bus to register on. Each failure undoes the earlier steps,
// so nothing stays half registered.
int phy_library_startup()
{
    ethtool_set_ethtool_phy_ops(&phy_ethtool_phy_ops);
    int rc = mdio_core_startup();
    if (rc) {
        ethtool_set_ethtool_phy_ops(nullptr);
        return rc;
    }
    phy_features_init();
    rc = phy_driver_register(&genphy_c45_driver, nullptr);
    if (rc)
        goto err_c45;
    rc = phy_driver_register(&genphy_driver, nullptr);
    if (rc) {
        // Only the second registration reaches this point, so the first driver is removed here
        // before the shared cleanup takes down the bus.
        phy_driver_unregister(&genphy_c45_driver);
        goto err_c45;
    }
    return 0;
err_c45:
    mdio_bus_exit();
    ethtool_set_ethtool_phy_ops(nullptr);
    return rc;
}
subsys_startup_call(phy_library_startup);
