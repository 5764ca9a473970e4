// MDIO buses and PHYs described by the device tree: registration of a bus
// with its children at their "reg" addresses, PHY lookup by node, fixed
// links and the connection of a MAC to its PHY.
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/of_net.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>

namespace {

// Turns device tree nodes into registered MDIO buses, PHYs and plain MDIO devices, and lets a MAC
// driver find and attach its PHY by node. Bus registration walks the available children, decides
// for each addressed one whether it is a PHY, and then tries free addresses for PHYs that name
// none. The node stored in a device at registration is the key the lookups match on later. Those
// lookups return a counted reference, which the connect and attach helpers drop before they
// return.
constexpr const char *whitelist_phys[] = {
    "brcm,40nm-ephy",   "broadcom,bcm5241", "marvell,88E1111", "marvell,88e1116",
    "marvell,88e1118",  "marvell,88e1145",  "marvell,88e1149r", "marvell,88e1310",
    "marvell,88E1510",  "marvell,88E1514",  "moxa,moxart-rtl8201cp",
};

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One to four hexadecimal digits; *end past them.
bool parse_hex4(const char *s, u32 *out, const char **end)
{
    u32 v = 0;
    int n = 0;
    // Shifts in one digit at a time: "0141" gives 0x0141, and "e9." gives 0xe9 with *end on the
    // dot. A string terminator is not a digit, so the loop stops there.
    while (n < 4 && hexval(s[n]) >= 0) {
        v = v << 4 | (u32)hexval(s[n]);
        n++;
    }
    if (!n)
        return false;
    *out = v;
    *end = s + n;
    return true;
}

// "ethernet-phy-id%4x.%4x" in any compatible text of the node.
int of_get_phy_id(of_node *device, u32 *phy_id)
{
    int len;
    const char *prop = static_cast<const char *>(of_get_property(device, "compatible", &len));
    if (!prop)
        return -EINVAL;
    static constexpr char prefix[] = "ethernet-phy-id";
    const char *p = prop, *endp = prop + len;
    while (p < endp) {
        // The property is a list of strings laid end to end. strnlen keeps the length inside the
        // property, and l + 1 below steps over the terminator.
        size_t l = strnlen(p, (size_t)(endp - p));
        if (l >= sizeof(prefix) - 1 && !strncmp(p, prefix, sizeof(prefix) - 1)) {
            const char *s = p + sizeof(prefix) - 1, *e;
            u32 upper, lower;
            // "ethernet-phy-id0141.0e90" gives upper 0x0141 and lower 0x0e90, so the ID is
            // 0x01410e90. A string that fails here is passed over and the next one is tried.
            if (parse_hex4(s, &upper, &e) && *e == '.' && parse_hex4(e + 1, &lower, &e)) {
                *phy_id = upper << 16 | lower;
                return 0;
            }
        }
        p += l + 1;
    }
    return -EINVAL;
}

bool of_mdiobus_child_is_phy_impl(of_node *child)
{
    u32 phy_id;
    if (of_get_phy_id(child, &phy_id) != -EINVAL)
        return true;
    if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45"))
        return true;
    if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c22"))
        return true;
    for (const char *w : whitelist_phys)
        if (of_device_is_compatible(child, w)) {
            pr_warn("[Firmware Warn]: %s: Whitelisted compatible string. Please remove\n", child->full_name);
            return true;
        }
    // A child with no compatible property at all counts as a PHY; one whose strings all failed the
    // tests above is handled as a plain MDIO device.
    return !of_find_property(child, "compatible", nullptr);
}

int of_mdiobus_register_phy(mii_bus *mdio, of_node *child, u32 addr)
{
    of_ref_args args;
    // Absent is fine; a reference with other than one argument fails
    // (-EINVAL). A valid one gives nothing: no time stampers exist.
    int err = of_parse_phandle_with_fixed_args(child, "timestamper", 1, 0, &args);
    if (err && err != -ENOENT)
        return err;

    bool is_c45 = of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45");
    u32 phy_id;
    phy_device *phy;
    // An ID in the tree is used as it stands; without one, or for Clause 45, get_phy_device has to
    // find the PHY at the address. phy_id is set only when of_get_phy_id returns 0, so it must not
    // be read on the other branch.
    if (!is_c45 && !of_get_phy_id(child, &phy_id))
        phy = phy_device_create(mdio, (int)addr, phy_id, false, nullptr);
    else
        phy = get_phy_device(mdio, (int)addr, is_c45);
    if (IS_ERR(phy))
        return (int)PTR_ERR(phy);
    err = of_mdiobus_phy_device_register(mdio, phy, child, addr);
    if (err)
        phy_device_free(phy);
    return err;
}

int of_mdiobus_register_device(mii_bus *mdio, of_node *child, u32 addr)
{
    mdio_device *mdiodev = mdio_device_create(mdio, (int)addr);
    if (IS_ERR(mdiodev))
        return (int)PTR_ERR(mdiodev);
    mdiodev->dev.of_node = of_node_get(child);
    mdiodev->dev.fwnode = of_fwnode_handle(child);
    int rc = mdio_device_register(mdiodev);
    if (rc) {
        mdio_device_free(mdiodev);
        of_node_put(child);
        return rc;
    }
    return 0;
}

// "reg" of a child: the address, or -EINVAL after the log line.
int of_mdio_parse_addr(device *dev, const of_node *np)
{
    u32 addr;
    if (of_property_read_u32(np, "reg", &addr) < 0) {
        dev_err(dev, "%s has invalid PHY address\n", np->full_name);
        return -EINVAL;
    }
    // The address later indexes mdio->irq and is a shift count for a 32-bit mask, so a larger
    // value must not get past this point.
    if (addr >= PHY_MAX_ADDR) {
        dev_err(dev, "%s PHY address %i is too large\n", np->full_name, (int)addr);
        return -EINVAL;
    }
    return (int)addr;
}

} // namespace

bool of_mdiobus_child_is_phy(of_node *child) { return of_mdiobus_child_is_phy_impl(child); }

int of_mdiobus_phy_device_register(mii_bus *mdio, phy_device *phy, of_node *child, u32 addr)
{
    int rc = of_irq_get(child, 0);
    // Deferral is reported before the PHY or the bus has been changed, so the registration can be
    // tried again later.
    if (rc == -EPROBE_DEFER)
        return rc;
    // An interrupt from the tree goes into both the PHY and the bus table. With 0 or another error
    // the PHY takes what the table already holds for its address.
    if (rc > 0) {
        phy->irq = rc;
        mdio->irq[addr] = rc;
    } else {
        phy->irq = mdio->irq[addr];
    }
    if (of_property_present(child, "broken-turn-around"))
        mdio->phy_ignore_ta_mask |= 1u << addr;
    (void)of_property_read_u32(child, "reset-assert-us", &phy->mdio.reset_assert_delay);
    (void)of_property_read_u32(child, "reset-deassert-us", &phy->mdio.reset_deassert_delay);
    phy->mdio.dev.of_node = of_node_get(child);
    phy->mdio.dev.fwnode = of_fwnode_handle(child);
    rc = phy_device_register(phy);
    // Undoes the node reference and both node pointers. The PHY itself still belongs to the
    // caller; of_mdiobus_register_phy frees it.
    if (rc) {
        of_node_put(child);
        phy->mdio.dev.of_node = nullptr;
        phy->mdio.dev.fwnode = nullptr;
        return rc;
    }
    return 0;
}

int __of_mdiobus_register(mii_bus *mdio, of_node *np, module *owner)
{
    if (!np)
        return __mdiobus_register(mdio, owner);
    if (!of_device_is_available(np))
        return -ENODEV;

    // Children name their addresses: no blind scan.
    mdio->phy_mask = ~0u;
    mdio->dev.of_node = np;
    mdio->dev.fwnode = of_fwnode_handle(np);
    mdio->reset_delay_us = 10;
    mdio->reset_post_delay_us = 0;
    u32 v;
    if (!of_property_read_u32(np, "reset-delay-us", &v))
        mdio->reset_delay_us = (int)v;
    if (!of_property_read_u32(np, "reset-post-delay-us", &v))
        mdio->reset_post_delay_us = (int)v;

    // The bus goes first because the children are registered on it; from here on a fatal error has
    // to unregister it again.
    int rc = __mdiobus_register(mdio, owner);
    if (rc)
        return rc;

    bool scanphys = false;
    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        int addr = of_mdio_parse_addr(&mdio->dev, child);
        // A missing and an out-of-range "reg" both ask for the second pass, but that pass skips a
        // child that has the property, so an out-of-range one stays unregistered.
        if (addr < 0) {
            scanphys = true;
            continue;
        }
        if (of_mdiobus_child_is_phy(child))
            rc = of_mdiobus_register_phy(mdio, child, (u32)addr);
        else
            rc = of_mdiobus_register_device(mdio, child, (u32)addr);
        // A device that does not answer is logged and the remaining children are still handled;
        // any other error gives up the whole bus.
        if (rc == -ENODEV)
            dev_err(&mdio->dev, "MDIO device at address %d is missing.\n", addr);
        else if (rc)
            goto unregister;
    }
    if (!scanphys)
        return 0;

    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        if (of_find_property(child, "reg", nullptr))
            continue;
        for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
            // Leaves alone the addresses taken in the first pass or by an earlier child of this
            // one.
            if (mdiobus_is_registered_device(mdio, addr))
                continue;
            dev_info(&mdio->dev, "scan phy %s at address %i\n", child->name, addr);
            if (of_mdiobus_child_is_phy(child)) {
                rc = of_mdiobus_register_phy(mdio, child, (u32)addr);
                if (rc && rc != -ENODEV)
                    goto unregister;
                // Success ends the search for this child, while -ENODEV moves on to the next
                // address.
                if (!rc)
                    break;
            }
        }
    }
    return 0;

unregister:
    mdiobus_unregister(mdio);
    return rc;
}

// The device comes back with the reference taken by bus_find_device, which the caller must drop
// with put_device.
mdio_device *of_mdio_find_device(of_node *np)
{
    if (!np)
        return nullptr;
    device *d = bus_find_device(&mdio_bus_type, nullptr, np, device_match_of_node);
    return d ? to_mdio_device(d) : nullptr;
}

phy_device *of_phy_find_device(of_node *phy_np)
{
    mdio_device *mdiodev = of_mdio_find_device(phy_np);
    if (!mdiodev)
        return nullptr;
    // container_of is valid only for an mdio_device embedded in a phy_device, which the flag
    // tells. The lookup's reference passes to the caller here and is dropped below for other
    // devices.
    if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY)
        return container_of(mdiodev, phy_device, mdio);
    put_device(&mdiodev->dev);
    return nullptr;
}

phy_device *of_phy_connect(net_device *dev, of_node *phy_np, void (*hndlr)(net_device *), u32 flags, u32 iface)
{
    phy_device *phy = of_phy_find_device(phy_np);
    if (!phy)
        return nullptr;
    phy->dev_flags |= flags;
    int ret = phy_connect_direct(dev, phy, hndlr, iface);
    // Drops the lookup's reference on success as well as failure, so the returned pointer carries
    // no reference the caller has to put.
    put_device(&phy->mdio.dev);
    return ret ? nullptr : phy;
}

phy_device *of_phy_attach(net_device *dev, of_node *phy_np, u32 flags, u32 iface)
{
    phy_device *phy = of_phy_find_device(phy_np);
    if (!phy)
        return nullptr;
    int ret = phy_attach_direct(dev, phy, flags, iface);
    put_device(&phy->mdio.dev);
    return ret ? nullptr : phy;
}

phy_device *of_phy_get_and_connect(net_device *dev, of_node *np, void (*hndlr)(net_device *))
{
    int iface;
    if (of_get_phy_mode(np, &iface))
        return nullptr;
    of_node *phy_np;
    // A fixed link is registered under the MAC's own node, so that same node then serves as phy_np
    // for the lookup. Registration has to come before of_phy_connect, or the lookup finds nothing.
    if (of_phy_is_fixed_link(np)) {
        if (of_phy_register_fixed_link(np) < 0) {
            netdev_err(dev, "broken fixed-link specification\n");
            return nullptr;
        }
        // The extra reference matches the one of_parse_phandle returns, so a single of_node_put
        // serves both branches.
        phy_np = of_node_get(np);
    } else {
        phy_np = of_parse_phandle(np, "phy-handle", 0);
        if (!phy_np)
            return nullptr;
    }
    phy_device *phy = of_phy_connect(dev, phy_np, hndlr, 0, (u32)iface);
    of_node_put(phy_np);
    return phy;
}

bool of_phy_is_fixed_link(of_node *np)
{
    of_node *dn = of_get_child_by_name(np, "fixed-link");
    if (dn) {
        of_node_put(dn);
        return true;
    }
    const char *managed;
    // An absent "managed" or the value "auto" decides nothing and leaves the last test to run.
    if (!of_property_read_string(np, "managed", &managed) && strcmp(managed, "auto") != 0)
        return true;
    int len;
    // The older form is a property of five cells, 20 bytes, on the MAC node itself.
    if (of_get_property(np, "fixed-link", &len) && len == 5 * (int)sizeof(u32))
        return true;
    return false;
}

int of_phy_register_fixed_link(of_node *np)
{
    fixed_link_status status = {};
    const char *managed;
    // status stays all zero on this path, so the link starts as down with no speed.
    if (!of_property_read_string(np, "managed", &managed) && !strcmp(managed, "in-band-status"))
        goto register_phy; // the MAC reports the link

    if (of_node *fixed_link_node = of_get_child_by_name(np, "fixed-link")) {
        status.link = 1;
        status.duplex = of_property_present(fixed_link_node, "full-duplex");
        u32 speed;
        // "speed" is the one required property of the child node; duplex and pause are read from
        // mere presence, so leaving out "full-duplex" means half.
        if (of_property_read_u32(fixed_link_node, "speed", &speed)) {
            of_node_put(fixed_link_node);
            return -EINVAL;
        }
        status.speed = (int)speed;
        status.pause = of_property_present(fixed_link_node, "pause");
        status.asym_pause = of_property_present(fixed_link_node, "asym-pause");
        of_node_put(fixed_link_node);
        goto register_phy;
    }
    {
        int len;
        const void *p = of_get_property(np, "fixed-link", &len);
        if (p && len == 5 * (int)sizeof(u32)) {
            u32 cells[5];
            // The first cell is not used: <0 1 1000 0 0> gives link up, full duplex, speed 1000
            // and no pause.
            if (of_property_read_u32_array(np, "fixed-link", cells, 5))
                return -EINVAL;
            status.link = 1;
            status.duplex = (int)cells[1];
            status.speed = (int)cells[2];
            status.pause = (int)cells[3];
            status.asym_pause = (int)cells[4];
            goto register_phy;
        }
    }
    return -ENODEV;

register_phy:
    // Only the error code is passed on; the PHY is reached later by looking up np.
    return PTR_ERR_OR_ZERO(fixed_phy_register(PHY_POLL, &status, np));
}

void of_phy_deregister_fixed_link(of_node *np)
{
    phy_device *phydev = of_phy_find_device(np);
    if (!phydev)
        return;
    // The PHY is unregistered while the lookup's reference still holds it; phy_device_free comes
    // last because phydev must not be used after it.
    fixed_phy_unregister(phydev);
    put_device(&phydev->mdio.dev); // the lookup's reference
    phy_device_free(phydev);
}
