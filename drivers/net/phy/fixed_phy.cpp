// Fixed links: the virtual MDIO bus "fixed-0", whose PHYs answer from a
// fixed status through the software PHY, for MACs without a real PHY.
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <morvu/platform_device.h>
#include <morvu/gpio_consumer.h>
#include <morvu/of.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>

namespace {

struct fixed_phy {
    int addr;
    phy_device *phydev;
    fixed_link_status status;
    bool no_carrier;
    int (*link_update)(net_device *, fixed_link_status *);
    list_head node;
    gpio_desc *link_gpiod;
};

struct fixed_mdio_bus {
    mii_bus *bus;
    list_head phys;
};

constinit fixed_mdio_bus platform_fmb = {nullptr, LIST_HEAD_INIT(platform_fmb.phys)};
constinit platform_device *pdev = nullptr;
DEFINE_IDA(phy_fixed_ida);

fixed_phy *find_fixed(int addr)
{
    for (list_head *p = platform_fmb.phys.next; p != &platform_fmb.phys; p = p->next) {
        fixed_phy *fp = container_of(p, fixed_phy, node);
        if (fp->addr == addr)
            return fp;
    }
    return nullptr;
}

int fixed_mdio_read(mii_bus *, int phy_addr, int reg_num)
{
    fixed_phy *fp = find_fixed(phy_addr);
    if (!fp)
        return 0xffff;
    fp->status.link = !fp->no_carrier;
    if (fp->link_update)
        fp->link_update(fp->phydev ? fp->phydev->attached_dev : nullptr, &fp->status);
    if (!fp->no_carrier && fp->link_gpiod)
        fp->status.link = !!gpiod_get_value_cansleep(fp->link_gpiod);
    // A link without a speed (in-band status, which the MAC reports)
    // reads as down rather than as a broken status.
    int sp = fp->status.speed;
    if (sp != SPEED_10 && sp != SPEED_100 && sp != SPEED_1000)
        fp->status.link = 0;
    return swphy_read_reg(reg_num, &fp->status);
}

int fixed_mdio_write(mii_bus *, int, int, u16) { return 0; }

void fixed_phy_del(int phy_addr)
{
    fixed_phy *fp = find_fixed(phy_addr);
    if (!fp)
        return;
    list_del(&fp->node);
    if (fp->link_gpiod)
        gpiod_put(fp->link_gpiod);
    kfree(fp);
    ida_free(&phy_fixed_ida, (unsigned int)phy_addr);
}

int fixed_phy_add_gpiod(int irq, int phy_addr, const fixed_link_status *status, gpio_desc *gpiod)
{
    int ret = swphy_validate_state(status);
    if (ret < 0)
        return ret;
    auto *fp = static_cast<fixed_phy *>(kzalloc(sizeof(fixed_phy), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    if (irq != PHY_POLL && platform_fmb.bus)
        platform_fmb.bus->irq[phy_addr] = irq;
    fp->addr = phy_addr;
    fp->status = *status;
    fp->link_gpiod = gpiod;
    if (fp->link_gpiod && !fp->no_carrier)
        fp->status.link = !!gpiod_get_value_cansleep(fp->link_gpiod);
    list_add_tail(&fp->node, &platform_fmb.phys);
    return 0;
}

// The optional "link" line of a "fixed-link" child: absent is no line,
// a controller not yet there defers, anything else goes on without one.
gpio_desc *fixed_phy_get_gpiod(of_node *np)
{
    of_node *fixed_link_node = of_get_child_by_name(np, "fixed-link");
    if (!fixed_link_node)
        return nullptr;
    gpio_desc *gpiod = fwnode_gpiod_get_index(of_fwnode_handle(fixed_link_node), "link", 0, GPIOD_IN, "mdio");
    if (IS_ERR(gpiod)) {
        int err = (int)PTR_ERR(gpiod);
        if (err == -EPROBE_DEFER) {
            of_node_put(fixed_link_node);
            return gpiod;
        }
        if (err != -ENOENT)
            pr_err("error getting GPIO for fixed link %pOF, proceed without\n", fixed_link_node);
        gpiod = nullptr;
    }
    of_node_put(fixed_link_node);
    return gpiod;
}

phy_device *__fixed_phy_register(int irq, const fixed_link_status *status, of_node *np, gpio_desc *gpiod)
{
    mii_bus *fmb_bus = platform_fmb.bus;
    if (!fmb_bus || fmb_bus->state != MDIOBUS_REGISTERED)
        return ERR_PTR<phy_device>(-EPROBE_DEFER);

    // A line looked up here belongs to the record; one the caller gave
    // is only handed over once the record exists.
    bool looked_up = false;
    if (!gpiod && np) {
        gpiod = fixed_phy_get_gpiod(np);
        if (IS_ERR(gpiod))
            return ERR_CAST<phy_device>(gpiod);
        looked_up = gpiod != nullptr;
    }

    int phy_addr = ida_alloc_max(&phy_fixed_ida, PHY_MAX_ADDR - 1, GFP_KERNEL);
    if (phy_addr < 0) {
        if (looked_up)
            gpiod_put(gpiod);
        return ERR_PTR<phy_device>(phy_addr);
    }
    int ret = fixed_phy_add_gpiod(irq, phy_addr, status, gpiod);
    if (ret < 0) {
        if (looked_up)
            gpiod_put(gpiod);
        ida_free(&phy_fixed_ida, (unsigned int)phy_addr);
        return ERR_PTR<phy_device>(ret);
    }

    phy_device *phy = get_phy_device(fmb_bus, phy_addr, false);
    if (IS_ERR(phy)) {
        fixed_phy_del(phy_addr);
        return ERR_PTR<phy_device>(-EINVAL);
    }

    phy->link = status->link;
    if (status->link) {
        phy->speed = status->speed;
        phy->duplex = status->duplex;
        phy->pause = status->pause;
        phy->asym_pause = status->asym_pause;
    }
    phy->mdio.dev.of_node = np;
    phy->mdio.dev.fwnode = of_fwnode_handle(np);
    phy->is_pseudo_fixed_link = 1;

    linkmode_set_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, phy->supported);
    linkmode_set_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, phy->supported);
    if (phy->speed == SPEED_100 || phy->speed == SPEED_1000) {
        linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, phy->supported);
        linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, phy->supported);
    }
    if (phy->speed == SPEED_1000) {
        linkmode_set_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phy->supported);
        linkmode_set_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phy->supported);
    }
    phy_advertise_supported(phy);

    ret = phy_device_register(phy);
    if (ret) {
        phy_device_free(phy);
        fixed_phy_del(phy_addr);
        return ERR_PTR<phy_device>(ret);
    }
    if (fixed_phy *fp = find_fixed(phy_addr))
        fp->phydev = phy;
    return phy;
}

} // namespace

int fixed_phy_add(int irq, int phy_addr, const fixed_link_status *status)
{
    if ((unsigned)phy_addr >= PHY_MAX_ADDR)
        return -EINVAL;
    return fixed_phy_add_gpiod(irq, phy_addr, status, nullptr);
}

phy_device *fixed_phy_register(int irq, const fixed_link_status *status, of_node *np)
{
    return __fixed_phy_register(irq, status, np, nullptr);
}

phy_device *fixed_phy_register_with_gpiod(int irq, const fixed_link_status *status, gpio_desc *gpiod)
{
    return __fixed_phy_register(irq, status, nullptr, gpiod);
}

void fixed_phy_unregister(phy_device *phy)
{
    phy_device_remove(phy);
    fixed_phy_del(phy->mdio.addr);
}

int fixed_phy_set_link_update(phy_device *phydev, int (*link_update)(net_device *, fixed_link_status *))
{
    if (!phydev || !phydev->mdio.bus)
        return -EINVAL;
    fixed_phy *fp = find_fixed(phydev->mdio.addr);
    if (!fp)
        return -ENOENT;
    fp->link_update = link_update;
    fp->phydev = phydev;
    return 0;
}

int fixed_phy_change_carrier(net_device *dev, bool new_carrier)
{
    phy_device *phydev = dev->phydev;
    if (!phydev || !phydev->mdio.bus)
        return -EINVAL;
    fixed_phy *fp = find_fixed(phydev->mdio.addr);
    if (!fp)
        return -EINVAL;
    fp->no_carrier = !new_carrier;
    return 0;
}

int fixed_mdio_bus_startup()
{
    pdev = platform_device_register_simple("Fixed MDIO bus", 0, nullptr, 0);
    if (IS_ERR(pdev))
        return (int)PTR_ERR(pdev);
    mii_bus *bus = mdiobus_alloc();
    if (!bus) {
        platform_device_unregister(pdev);
        return -ENOMEM;
    }
    (void)strscpy(bus->id, "fixed-0", MII_BUS_ID_SIZE);
    bus->name = "Fixed MDIO Bus";
    bus->priv = &platform_fmb;
    bus->parent = &pdev->dev;
    bus->read = fixed_mdio_read;
    bus->write = fixed_mdio_write;
    platform_fmb.bus = bus;
    int ret = mdiobus_register(bus);
    if (ret) {
        platform_fmb.bus = nullptr;
        mdiobus_free(bus);
        platform_device_unregister(pdev);
    }
    return ret;
}
device_startup_call(fixed_mdio_bus_startup);
