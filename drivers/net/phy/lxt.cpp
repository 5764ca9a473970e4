// LXT970, LXT971 and LXT973 PHYs. The LXT973 strapped for fibre runs
// forced at 100 Mb/s full duplex without autonegotiation.
#include <morvu/phy.h>
#include <morvu/init.h>
#include <morvu/kernel.h>

namespace {

constexpr u32 MII_LXT970_IER = 0x11;
constexpr u32 MII_LXT970_ISR = 0x12;
constexpr u32 MII_LXT970_CONFIG = 0x13;
constexpr u32 MII_LXT971_IER = 0x12;
constexpr u32 MII_LXT971_ISR = 0x13;
constexpr u32 MII_LXT973_PCR = 0x10;
constexpr u32 PCR_FIBER_SELECT = 0x0001;

int lxtphy_970_irq_ack(phy_device *phydev)
{
    int err = phy_read(phydev, MII_BMSR);
    if (err < 0)
        return err;
    err = phy_read(phydev, MII_LXT970_ISR);
    return err < 0 ? err : 0;
}

int lxtphy_970_irq_setup(phy_device *phydev)
{
    return phy_write(phydev, MII_LXT970_IER, phydev->interrupts ? 0x0002 : 0);
}

int lxtphy_970_init(phy_device *phydev) { return phy_write(phydev, MII_LXT970_CONFIG, 0); }

int lxtphy_971_irq_ack(phy_device *phydev)
{
    int err = phy_read(phydev, MII_LXT971_ISR);
    return err < 0 ? err : 0;
}

int lxtphy_971_irq_setup(phy_device *phydev)
{
    return phy_write(phydev, MII_LXT971_IER, phydev->interrupts ? 0x00f2 : 0);
}

int lxtphy_973_probe_op(phy_device *phydev)
{
    int val = phy_read(phydev, MII_LXT973_PCR);
    if (val < 0)
        return val;
    if (!(val & PCR_FIBER_SELECT)) {
        phydev->priv = nullptr;
        return 0;
    }
    val = phy_read(phydev, MII_BMCR);
    if (val < 0)
        return val;
    val &= ~BMCR_ANENABLE;
    val |= BMCR_SPEED100 | BMCR_FULLDPLX;
    int err = phy_write(phydev, MII_BMCR, (u16)val);
    if (err < 0)
        return err;
    phydev->priv = phydev; // any non-null pointer marks fibre
    phydev->port = PORT_FIBRE;
    return 0;
}

int lxtphy_973_aneg(phy_device *phydev)
{
    if (phydev->priv)
        return 0;
    return __genphy_config_aneg(phydev, false);
}

int lxtphy_973a2_status(phy_device *phydev)
{
    int bmsr = phy_read(phydev, MII_BMSR);
    if (bmsr < 0)
        return bmsr;
    int control = phy_read(phydev, MII_BMCR);
    if (control < 0)
        return control;
    int status = control;
    // The A2 part reflects the control register until the status settles.
    for (int retry = 0; retry < 9; retry++) {
        status = phy_read(phydev, MII_BMSR);
        if (status < 0)
            return status;
        if (status != control)
            break;
    }
    phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;

    if (control & BMCR_ANENABLE) {
        int adv = phy_read(phydev, MII_ADVERTISE);
        if (adv < 0)
            return adv;
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0)
            return lpa;
        if (lpa == adv) {
            lpa = phy_read(phydev, MII_LPA);
            if (lpa < 0)
                return lpa;
        }
        linkmode_zero(phydev->lp_advertising);
        u32 *lp = phydev->lp_advertising;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, lp, lpa & ADVERTISE_10HALF);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, lp, lpa & ADVERTISE_10FULL);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, lp, lpa & ADVERTISE_100HALF);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, lp, lpa & ADVERTISE_100FULL);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, lp, lpa & ADVERTISE_PAUSE_CAP);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, lp, lpa & ADVERTISE_PAUSE_ASYM);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, lp, lpa & LPA_LPACK);
        int common = adv & lpa;
        phydev->speed = SPEED_10;
        phydev->duplex = DUPLEX_HALF;
        phydev->pause = 0;
        phydev->asym_pause = 0;
        if (common & (ADVERTISE_100FULL | ADVERTISE_100HALF)) {
            phydev->speed = SPEED_100;
            if (common & ADVERTISE_100FULL)
                phydev->duplex = DUPLEX_FULL;
        } else if (common & ADVERTISE_10FULL) {
            phydev->duplex = DUPLEX_FULL;
        }
        phy_resolve_aneg_pause(phydev);
    } else {
        int err = genphy_read_status_fixed(phydev);
        if (err < 0)
            return err;
        phydev->pause = 0;
        phydev->asym_pause = 0;
        linkmode_zero(phydev->lp_advertising);
    }
    return 0;
}

constinit phy_driver lxtphy_drivers[] = {
    {
        .phy_id = 0x78100000,
        .name = "LXT970",
        .phy_id_mask = 0xfffffff0,
        .config_init = lxtphy_970_init,
        .ack_interrupt = lxtphy_970_irq_ack,
        .config_intr = lxtphy_970_irq_setup,
    },
    {
        .phy_id = 0x001378e0,
        .name = "LXT971",
        .phy_id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .ack_interrupt = lxtphy_971_irq_ack,
        .config_intr = lxtphy_971_irq_setup,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973-A2",
        .phy_id_mask = 0xffffffff,
        .probe = lxtphy_973_probe_op,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = lxtphy_973_aneg,
        .read_status = lxtphy_973a2_status,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973",
        .phy_id_mask = 0xfffffff0,
        .probe = lxtphy_973_probe_op,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = lxtphy_973_aneg,
    },
};
static_assert(ARRAY_SIZE(lxtphy_drivers) == 4);

} // namespace

int lxtphy_startup() { return phy_drivers_register(lxtphy_drivers, (int)ARRAY_SIZE(lxtphy_drivers), nullptr); }
device_startup_call(lxtphy_startup);
