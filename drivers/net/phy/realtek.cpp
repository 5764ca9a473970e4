// Realtek PHYs from the RTL8201 to the RTL8226. All use register 0x1f as
// the page register; the 2.5 Gb/s parts reach their MMD registers through
// vendor pages.
#include <morvu/phy.h>
#include <morvu/init.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {

// Describes thirteen Realtek PHY types in one driver table and registers it at startup. The hooks
// mostly call the generic Clause 22 functions and add the vendor registers before or after them,
// in an order that matters. Vendor registers lie on pages, and page 0 has to be selected again
// after each access, because the generic code expects the standard registers there. The generic
// and 2.5 Gb/s entries share one PHY ID, so match functions probe a capability bit to tell them
// apart. For those entries, MMD access goes through small tables that map a device and register
// number to a page and register.
constexpr u32 RTL821x_PAGE_SELECT = 0x1f;
// Interrupt enable register of the RTL821x parts; the RTL8211F uses the same number on page 0xa42.
constexpr u32 RTL821x_INER = 0x12;
constexpr u32 RTL821x_INSR = 0x13;
constexpr u32 RTL8201F_ISR = 0x1e;
// The same number as RTL821x_INSR, but on page 7 and with another meaning, so the two must not be
// swapped.
constexpr u32 RTL8201F_IER = 0x13;
constexpr u32 RTL8366RB_POWER_SAVE = 0x15;
// The RTL8226 and the generic FE/GE parts both report this ID, so it cannot select a driver alone.
constexpr u32 RTL_GENERIC_PHYID = 0x001cc800;

// The page hooks use the unlocked accessors, because the paged helpers call them in the middle of
// a sequence that already holds the bus lock.
int rtkphy_page_read(phy_device *phydev) { return __phy_read(phydev, RTL821x_PAGE_SELECT); }
int rtkphy_page_write(phy_device *phydev, int page) { return __phy_write(phydev, RTL821x_PAGE_SELECT, (u16)page); }

// The read itself acknowledges the interrupt, so the value is dropped. It must not be returned: a
// positive status word would break the 0-or-negative convention.
int read_clear(phy_device *phydev, u32 reg)
{
    int err = phy_read(phydev, reg);
    return err < 0 ? err : 0;
}

int rtkphy_8201_irq_ack(phy_device *phydev) { return read_clear(phydev, RTL8201F_ISR); }
int rtkphy_821x_irq_ack(phy_device *phydev) { return read_clear(phydev, RTL821x_INSR); }

// This part keeps its status on page 0xa43, so the plain read_clear, which uses the current page,
// does not fit.
int rtkphy_8211f_irq_ack(phy_device *phydev)
{
    int err = phy_read_paged(phydev, 0xa43, 0x1d);
    return err < 0 ? err : 0;
}

// Like the other setup hooks, it enables a fixed set of sources or writes 0 to turn them all off.
int rtkphy_8201_irq_setup(phy_device *phydev)
{
    return phy_write_paged(phydev, 0x7, RTL8201F_IER, phydev->interrupts ? 0x3800 : 0);
}

int rtkphy_8211b_irq_setup(phy_device *phydev)
{
    return phy_write(phydev, RTL821x_INER, phydev->interrupts ? 0x6400 : 0);
}

// Enables only 0x0400, one of the three bits the RTL8211B variant sets (0x4000 + 0x2000 + 0x0400 =
// 0x6400).
int rtkphy_8211e_irq_setup(phy_device *phydev)
{
    return phy_write(phydev, RTL821x_INER, phydev->interrupts ? 0x0400 : 0);
}

int rtkphy_8211f_irq_setup(phy_device *phydev)
{
    return phy_write_paged(phydev, 0xa42, RTL821x_INER, phydev->interrupts ? 0x0010 : 0);
}

// Both hooks report success without touching the PHY, so no interrupt source is enabled or cleared
// here.
int rtkphy_8366_irq_ack(phy_device *) { return 0; }
int rtkphy_8366_irq_setup(phy_device *) { return 0; }

// Runs the generic setup, then selects vendor values that depend on whether 100 Mb/s is forced.
// The else branch is needed to undo the quirk when the mode changes. Register 0x0e is a vendor
// register on this chip, while the standard uses it for MMD data, which fits the unsupported MMD
// stubs in its table entry.
int rtkphy_8211_aneg(phy_device *phydev)
{
    int ret = __genphy_config_aneg(phydev, false);
    if (ret < 0)
        return ret;
    // Quirk registers of the first RTL8211 for forced 100 Mb/s.
    if (phydev->speed == SPEED_100 && phydev->autoneg == AUTONEG_DISABLE) {
        (void)phy_write(phydev, 0x17, 0x2138);
        (void)phy_write(phydev, 0x0e, 0x0260);
    } else {
        (void)phy_write(phydev, 0x17, 0x2108);
        (void)phy_write(phydev, 0x0e, 0x0000);
    }
    return 0;
}

// The mask is 0, so bits are only added: this forces the master role with the same two bits as
// MASTER_SLAVE_CFG_MASTER_FORCE. genphy_setup_master_slave leaves them alone while no role is
// configured, but an explicit setting replaces them.
int rtkphy_8211c_init(phy_device *phydev)
{
    return phy_modify(phydev, MII_CTRL1000, 0, CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER);
}

// The vendor register is written before power-down. The wake function clears it first and then
// powers up.
int rtkphy_8211b_sleep(phy_device *phydev)
{
    (void)phy_write(phydev, 0x0e, 0x0200);
    return genphy_suspend(phydev);
}

int rtkphy_8211b_wake(phy_device *phydev)
{
    (void)phy_write(phydev, 0x0e, 0x0000);
    return genphy_resume(phydev);
}

int rtkphy_8211f_init(phy_device *phydev)
{
    (void)phy_modify_paged_changed(phydev, 0xa43, 0x18, 0, 0x1006);
    u16 tx, rx;
    // Which side adds the RGMII clock delay depends on the interface mode: ID means both delays in
    // the PHY, TXID or RXID just one, plain RGMII none. Other interface types return early with
    // the delay bits untouched.
    switch (phydev->interface) {
    case PHY_INTERFACE_MODE_RGMII: tx = 0; rx = 0; break;
    case PHY_INTERFACE_MODE_RGMII_ID: tx = 0x100; rx = 0x8; break;
    case PHY_INTERFACE_MODE_RGMII_RXID: tx = 0; rx = 0x8; break;
    case PHY_INTERFACE_MODE_RGMII_TXID: tx = 0x100; rx = 0; break;
    default: return 0;
    }
    // The delay bit is always in the mask, so plain RGMII actively removes a delay left over from
    // earlier setup instead of inheriting it.
    int ret = phy_modify_paged_changed(phydev, 0xd08, 0x11, 0x100, tx);
    if (ret < 0) {
        phydev_err(phydev, "Failed to update the TX delay register\n");
        return ret;
    }
    ret = phy_modify_paged_changed(phydev, 0xd08, 0x15, 0x8, rx);
    if (ret < 0) {
        phydev_err(phydev, "Failed to update the RX delay register\n");
        return ret;
    }
    // The modify calls return a positive value when a bit changed; that is success, so it is not
    // passed on.
    return 0;
}

// Gives the PHY 20 ms after power-up before further register use; a failed resume returns at once
// without the wait.
int rtkphy_8211f_wake(phy_device *phydev)
{
    int ret = genphy_resume(phydev);
    if (ret < 0)
        return ret;
    phy_msleep(20);
    return 0;
}

int rtkphy_8211e_init(phy_device *phydev)
{
    u16 val;
    // All four values contain 0x2000; 0x1000 adds the TX delay and 0x0800 the RX delay. Example:
    // RGMII_ID is 0x2000 + 0x1000 + 0x0800 = 0x3800, which is also the mask used below.
    switch (phydev->interface) {
    case PHY_INTERFACE_MODE_RGMII: val = 0x2000; break;
    case PHY_INTERFACE_MODE_RGMII_ID: val = 0x3800; break;
    case PHY_INTERFACE_MODE_RGMII_RXID: val = 0x2800; break;
    case PHY_INTERFACE_MODE_RGMII_TXID: val = 0x3000; break;
    default: return 0;
    }
    int ret = 0;
    int oldpage = phy_select_page(phydev, 0x7);
    if (oldpage >= 0) {
        // Register 0x1e on page 7 selects the extension page, so it must be written before 0x1c,
        // or the delay bits would land in a different register.
        ret = __phy_write(phydev, 0x1e, 0xa4);
        if (!ret)
            ret = __phy_modify(phydev, 0x1c, 0x3800, val);
    }
    // Called on every path, even when selecting the page failed, as it is the counterpart of
    // phy_select_page. It also merges the two results: ret and a negative oldpage.
    return phy_restore_page(phydev, oldpage, ret);
}

int rtkphy_8366_init(phy_device *phydev)
{
    int ret = phy_modify(phydev, RTL8366RB_POWER_SAVE, 0, 0x1000);
    if (ret)
        phydev_err(phydev, "error enabling power management\n");
    return ret;
}

// Unlike the RTL8211F version, this waits even if the resume failed, and then returns that result.
int rtkphy_gen_wake(phy_device *phydev)
{
    int ret = genphy_resume(phydev);
    phy_msleep(20);
    return ret;
}

// Overwrites the speed from the vendor status register, which also covers rates the Clause 22
// registers cannot express.
int rtkphy_speed_read(phy_device *phydev)
{
    int val = phy_read_paged(phydev, 0xa43, 0x12);
    if (val < 0)
        return val;
    // Two separate fields are checked together: 0x030 and 0x600. Example: a raw value of 0x0a21
    // masks to 0x220, which is SPEED_5000. An unlisted pattern keeps the speed that is already in
    // phydev.
    switch (val & 0x630) {
    case 0x000: phydev->speed = SPEED_10; break;
    case 0x010: phydev->speed = SPEED_100; break;
    case 0x020: phydev->speed = SPEED_1000; break;
    case 0x200: phydev->speed = SPEED_10000; break;
    case 0x210: phydev->speed = SPEED_2500; break;
    case 0x220: phydev->speed = SPEED_5000; break;
    default: break;
    }
    return 0;
}

// The vendor speed must be read after genphy_read_status, which may reset speed to unknown. With
// the link down that value is kept.
int rtkphy_gen_status(phy_device *phydev)
{
    int ret = genphy_read_status(phydev);
    if (ret < 0)
        return ret;
    if (!phydev->link)
        return 0;
    return rtkphy_speed_read(phydev);
}

// MMD registers the 2.5 Gb/s parts keep in vendor pages.
struct mmd_row {
    int devnum;
    u16 regnum;
    // False for status and capability rows: a write to them is refused and never reaches the bus.
    bool writable;
    int page;
    u32 reg;
};

// Available on both the generic and the 2.5 Gb/s entries.
constexpr mmd_row gen_mmd_rows[] = {
    {MDIO_MMD_PCS, 0x14, false, 0xa5c, 0x12},
    {MDIO_MMD_AN, 0x3c, true, 0xa5d, 0x10},
    {MDIO_MMD_AN, 0x3d, false, 0xa5d, 0x11},
};

// Additional registers of the 2.5 Gb/s entries. No pair of device and register appears in both
// tables, so the search order does not affect the result.
constexpr mmd_row r8226_mmd_rows[] = {
    {MDIO_MMD_PCS, 0x15, false, 0xa6e, 0x16},
    {MDIO_MMD_AN, 0x3e, true, 0xa6d, 0x12},
    {MDIO_MMD_AN, 0x3f, false, 0xa6d, 0x10},
};

// Returns nullptr for an unknown register, and for a write to a read-only row. Example:
// MDIO_MMD_AN with 0x3d is found for reading but not for writing, so the write ends in
// -EOPNOTSUPP.
template <size_t N> const mmd_row *find_row(const mmd_row (&rows)[N], int devnum, u16 regnum, bool write)
{
    for (const mmd_row &r : rows)
        if (r.devnum == devnum && r.regnum == regnum && (!write || r.writable))
            return &r;
    return nullptr;
}

// Called with the bus lock held (MMD access runs under it).
int paged_read(phy_device *phydev, const mmd_row *r)
{
    (void)rtkphy_page_write(phydev, r->page);
    // The result is kept aside so that page 0 is selected again even if the read failed; otherwise
    // later standard reads would hit the vendor page.
    int ret = __phy_read(phydev, r->reg);
    (void)rtkphy_page_write(phydev, 0);
    return ret;
}

int paged_write(phy_device *phydev, const mmd_row *r, u16 val)
{
    (void)rtkphy_page_write(phydev, r->page);
    int ret = __phy_write(phydev, r->reg, val);
    (void)rtkphy_page_write(phydev, 0);
    return ret;
}

int rtkphy_gen_mmd_read(phy_device *phydev, int devnum, u16 regnum)
{
    const mmd_row *r = find_row(gen_mmd_rows, devnum, regnum, false);
    return r ? paged_read(phydev, r) : -EOPNOTSUPP;
}

int rtkphy_gen_mmd_write(phy_device *phydev, int devnum, u16 regnum, u16 val)
{
    const mmd_row *r = find_row(gen_mmd_rows, devnum, regnum, true);
    return r ? paged_write(phydev, r, val) : -EOPNOTSUPP;
}

// Only -EOPNOTSUPP leads on to the second table. A value or a genuine bus error from the first one
// is returned directly.
int rtkphy_822x_mmd_read(phy_device *phydev, int devnum, u16 regnum)
{
    int ret = rtkphy_gen_mmd_read(phydev, devnum, regnum);
    if (ret != -EOPNOTSUPP)
        return ret;
    const mmd_row *r = find_row(r8226_mmd_rows, devnum, regnum, false);
    return r ? paged_read(phydev, r) : -EOPNOTSUPP;
}

int rtkphy_822x_mmd_write(phy_device *phydev, int devnum, u16 regnum, u16 val)
{
    int ret = rtkphy_gen_mmd_write(phydev, devnum, regnum, val);
    if (ret != -EOPNOTSUPP)
        return ret;
    const mmd_row *r = find_row(r8226_mmd_rows, devnum, regnum, true);
    return r ? paged_write(phydev, r, val) : -EOPNOTSUPP;
}

// Reads the multi-gigabit abilities from the vendor page. genphy_read_abilities does not write
// these three modes, so they survive the call at the end.
int rtkphy_822x_features(phy_device *phydev)
{
    int val = phy_read_paged(phydev, 0xa61, 0x13);
    if (val < 0)
        return val;
    linkmode_mod_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->supported, val & 0x2000);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, phydev->supported, val & 0x4000);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phydev->supported, val & 0x0001);
    return genphy_read_abilities(phydev);
}

// The 2.5 Gb/s advertisement is on a vendor page that the generic code does not know, so it is
// written first.
int rtkphy_822x_aneg(phy_device *phydev)
{
    int ret = 0;
    if (phydev->autoneg == AUTONEG_ENABLE) {
        // The same bit value linkmode_adv_to_mii_10gbt_adv_t uses for 2500baseT.
        u16 adv2500 = linkmode_test_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->advertising) ? 0x80 : 0;
        ret = phy_modify_paged_changed(phydev, 0xa5d, 0x12, 0x80, adv2500);
        if (ret < 0)
            return ret;
    }
    // Passes on whether the vendor register changed. Without that, toggling only 2500baseT would
    // leave the standard registers equal and no restart would follow. In forced mode ret is still
    // 0.
    return __genphy_config_aneg(phydev, ret > 0);
}

int rtkphy_822x_status(phy_device *phydev)
{
    if (phydev->autoneg == AUTONEG_ENABLE) {
        // The partner's fast modes must be in lp_advertising before genphy_read_status resolves
        // the link, or 2.5 Gb/s could not be chosen. The bits 0x20, 0x40 and 0x800 match those in
        // genphy_c45_read_lpa.
        int lpadv = phy_read_paged(phydev, 0xa5d, 0x13);
        if (lpadv < 0)
            return lpadv;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, phydev->lp_advertising, lpadv & 0x40);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->lp_advertising, lpadv & 0x20);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phydev->lp_advertising, lpadv & 0x800);
    }
    int ret = genphy_read_status(phydev);
    if (ret < 0)
        return ret;
    if (!phydev->link)
        return 0;
    return rtkphy_speed_read(phydev);
}

// Selects the page by hand: matching happens before a driver is bound, so the page hooks the paged
// helpers need are not available yet. The bit is the one rtkphy_822x_features reads as 2500baseT.
// A failed read counts as "no".
bool rtkphy_has_2g5(phy_device *phydev)
{
    (void)phy_write(phydev, RTL821x_PAGE_SELECT, 0xa61);
    int val = phy_read(phydev, 0x13);
    (void)phy_write(phydev, RTL821x_PAGE_SELECT, 0);
    return val >= 0 && (val & 0x2000);
}

// The ID is compared first, so the page write is never sent to a PHY with another ID. The two
// functions are complements: for the shared ID, the probe result picks one entry or the other.
int rtkphy_gen_match(phy_device *phydev) { return phydev->phy_id == RTL_GENERIC_PHYID && !rtkphy_has_2g5(phydev); }
int rtkphy_822x_match(phy_device *phydev) { return phydev->phy_id == RTL_GENERIC_PHYID && rtkphy_has_2g5(phydev); }

// Entries without a phy_id are chosen by match_phy_device instead. Hooks left out are null, and
// constinit guarantees that the table is ready before any startup code runs.
constinit phy_driver rtkphy_drivers[] = {
    {
        .phy_id = 0x00008201,
        .name = "RTL8201CP Ethernet",
        .phy_id_mask = 0xffffffff,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc816,
        .name = "RTL8201F Fast Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .ack_interrupt = rtkphy_8201_irq_ack,
        .config_intr = rtkphy_8201_irq_setup,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc880,
        .name = "RTL8208 Fast Ethernet",
        .phy_id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .read_mmd = genphy_read_mmd_unsupported,
        .write_mmd = genphy_write_mmd_unsupported,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc910,
        .name = "RTL8211 Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_aneg = rtkphy_8211_aneg,
        .read_mmd = genphy_read_mmd_unsupported,
        .write_mmd = genphy_write_mmd_unsupported,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc912,
        .name = "RTL8211B Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = rtkphy_8211b_sleep,
        .resume = rtkphy_8211b_wake,
        .ack_interrupt = rtkphy_821x_irq_ack,
        .config_intr = rtkphy_8211b_irq_setup,
        .read_mmd = genphy_read_mmd_unsupported,
        .write_mmd = genphy_write_mmd_unsupported,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc913,
        .name = "RTL8211C Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtkphy_8211c_init,
        .read_mmd = genphy_read_mmd_unsupported,
        .write_mmd = genphy_write_mmd_unsupported,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc914,
        .name = "RTL8211DN Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .ack_interrupt = rtkphy_821x_irq_ack,
        .config_intr = rtkphy_8211e_irq_setup,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc915,
        .name = "RTL8211E Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtkphy_8211e_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .ack_interrupt = rtkphy_821x_irq_ack,
        .config_intr = rtkphy_8211e_irq_setup,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc916,
        .name = "RTL8211F Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtkphy_8211f_init,
        .suspend = genphy_suspend,
        .resume = rtkphy_8211f_wake,
        .ack_interrupt = rtkphy_8211f_irq_ack,
        .config_intr = rtkphy_8211f_irq_setup,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .name = "Generic FE-GE Realtek PHY",
        .suspend = genphy_suspend,
        .resume = rtkphy_gen_wake,
        .read_status = rtkphy_gen_status,
        .match_phy_device = rtkphy_gen_match,
        .read_mmd = rtkphy_gen_mmd_read,
        .write_mmd = rtkphy_gen_mmd_write,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .name = "RTL8226 2.5Gbps PHY",
        .get_features = rtkphy_822x_features,
        .suspend = genphy_suspend,
        .resume = rtkphy_gen_wake,
        .config_aneg = rtkphy_822x_aneg,
        .read_status = rtkphy_822x_status,
        .match_phy_device = rtkphy_822x_match,
        .read_mmd = rtkphy_822x_mmd_read,
        .write_mmd = rtkphy_822x_mmd_write,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc840,
        .name = "RTL8226B_RTL8221B 2.5Gbps PHY",
        .phy_id_mask = 0xffffffff,
        .get_features = rtkphy_822x_features,
        .suspend = genphy_suspend,
        .resume = rtkphy_gen_wake,
        .config_aneg = rtkphy_822x_aneg,
        .read_status = rtkphy_822x_status,
        .read_mmd = rtkphy_822x_mmd_read,
        .write_mmd = rtkphy_822x_mmd_write,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
    {
        .phy_id = 0x001cc961,
        .name = "RTL8366RB Gigabit Ethernet",
        .phy_id_mask = 0xffffffff,
        .config_init = rtkphy_8366_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .ack_interrupt = rtkphy_8366_irq_ack,
        .config_intr = rtkphy_8366_irq_setup,
        .read_page = rtkphy_page_read,
        .write_page = rtkphy_page_write,
    },
};
// Stops the build if an entry is added or lost unintentionally; adjust the number together with
// the table.
static_assert(ARRAY_SIZE(rtkphy_drivers) == 13);

} // namespace

int rtkphy_startup() { return phy_drivers_register(rtkphy_drivers, (int)ARRAY_SIZE(rtkphy_drivers), nullptr); }
device_startup_call(rtkphy_startup);
