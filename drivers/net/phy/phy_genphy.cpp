// The generic register sequences of IEEE 802.3 PHYs, Clause 22 and
// Clause 45: abilities, autonegotiation, forced modes, link and partner
// reads, master/slave, Clause 37, reset, power-down and loopback. Callers
// hold the PHY lock; each access takes the bus lock on its own.
#include <morvu/phy.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

namespace {

// Translates between phy_device fields and PHY registers: configuration calls turn advertising,
// speed and duplex into register writes, and status calls turn register reads back into link,
// speed, duplex, pause and partner modes. Configuration either forces a mode or writes
// advertisements, and the "changed" result of those writes decides whether negotiation is
// restarted, so an unchanged setup does not drop a working link. Clause 22 status must begin with
// the link read, since the later steps rely on the link and autoneg_complete values it stores.
// Failures come back as negative errno values; a positive result means that a register changed or,
// from the aneg_done pair, that negotiation has finished.
u32 linkmode_adv_to_mii_adv_t(const u32 *adv)
{
    u32 r = 0;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, adv))
        r |= ADVERTISE_10HALF;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, adv))
        r |= ADVERTISE_10FULL;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, adv))
        r |= ADVERTISE_100HALF;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, adv))
        r |= ADVERTISE_100FULL;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, adv))
        r |= ADVERTISE_PAUSE_CAP;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, adv))
        r |= ADVERTISE_PAUSE_ASYM;
    return r;
}

// Yields only the two 1000BASE-T ability bits of register 9. The master/slave bits of the same
// register belong to genphy_setup_master_slave, so writers must mask this value in and not store
// it whole.
u32 linkmode_adv_to_mii_ctrl1000_t(const u32 *adv)
{
    u32 r = 0;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, adv))
        r |= ADVERTISE_1000HALF;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, adv))
        r |= ADVERTISE_1000FULL;
    return r;
}

// The three bits together make up the 0x1180 mask in genphy_c45_an_config_aneg; a mode added here
// needs its bit added to that mask too. Example: 10G and 2.5G advertised, 5G not, gives 0x1000 |
// 0x0080 = 0x1080.
u32 linkmode_adv_to_mii_10gbt_adv_t(const u32 *adv)
{
    u32 r = 0;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, adv))
        r |= 0x1000;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, adv))
        r |= 0x0100;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, adv))
        r |= 0x0080;
    return r;
}

// Register 5 (or 7.19) into the four 10/100 modes and the pause modes.
void mii_lpa_mod_linkmode(u32 *lp, int lpa)
{
    // linkmode_mod_bit clears the mode when the tested bit is zero, so stale partner modes vanish
    // without a separate wipe. The ADVERTISE_ masks fit because the partner's word has the same
    // layout as our own advertisement. Example: lpa with only ADVERTISE_100FULL set leaves
    // 100baseT_Full as the single one of these six modes.
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, lp, lpa & ADVERTISE_10HALF);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, lp, lpa & ADVERTISE_10FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, lp, lpa & ADVERTISE_100HALF);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, lp, lpa & ADVERTISE_100FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, lp, lpa & ADVERTISE_PAUSE_CAP);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, lp, lpa & ADVERTISE_PAUSE_ASYM);
}

// Must run before the advertisement registers are computed, otherwise a mode the PHY cannot do
// could be offered to the partner and negotiated. The reduction is stored in phydev, so later
// readers of advertising see it too.
void reduce_advertised(phy_device *phydev) { linkmode_and(phydev->advertising, phydev->advertising, phydev->supported); }

} // namespace

// Adds to supported and does not zero it first, so modes a driver has already put there survive
// unless a register read here decides them.
int genphy_read_abilities(phy_device *phydev)
{
    // Autoneg is only a preset: the BMSR read below replaces it with the real capability. TP and
    // MII have no bit in that register and keep the value given here.
    linkmode_set_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported);
    linkmode_set_bit(ETHTOOL_LINK_MODE_TP_BIT, phydev->supported);
    linkmode_set_bit(ETHTOOL_LINK_MODE_MII_BIT, phydev->supported);
    int val = phy_read(phydev, MII_BMSR);
    if (val < 0)
        return val;
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported, val & BMSR_ANEGCAPABLE);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, phydev->supported, val & BMSR_100FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, phydev->supported, val & BMSR_100HALF);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, phydev->supported, val & BMSR_10FULL);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, phydev->supported, val & BMSR_10HALF);
    // ESTATEN announces that the extended status register exists. Without it the 1000 Mb/s modes
    // are left as they were, not cleared.
    if (val & BMSR_ESTATEN) {
        val = phy_read(phydev, MII_ESTATUS);
        if (val < 0)
            return val;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported, val & ESTATUS_1000_TFULL);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->supported, val & ESTATUS_1000_THALF);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->supported, val & ESTATUS_1000_XFULL);
    }
    return 0;
}

// Clears the broken EEE modes from the advertisement and returns 1-like "changed" or 0, never a
// negative value. With no broken modes the MMD register is not touched at all, which also spares
// PHYs without MMD access.
int genphy_config_eee_advert(phy_device *phydev)
{
    if (!phydev->eee_broken_modes)
        return 0;
    int err = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV, (u16)phydev->eee_broken_modes, 0);
    // Some PHYs lack the register: an error only means nothing changed.
    return err < 0 ? 0 : err;
}

// Writes speed and duplex from phydev into BMCR and turns autonegotiation off in the same write.
// Speed 10, like a speed not tested for here, leaves both speed bits zero.
int genphy_setup_forced(phy_device *phydev)
{
    u16 ctl = 0;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->speed == SPEED_1000)
        ctl |= BMCR_SPEED1000;
    else if (phydev->speed == SPEED_100)
        ctl |= BMCR_SPEED100;
    if (phydev->duplex == DUPLEX_FULL)
        ctl |= BMCR_FULLDPLX;
    // The mask names the bits to clear, and it is inverted: everything except loopback, isolate
    // and power-down is replaced by ctl. That is how BMCR_ANENABLE gets cleared without being
    // named. Example: 100 Mb/s full duplex gives ctl = 0x2000 | 0x0100 = 0x2100, while a PHY that
    // is powered down stays powered down.
    return phy_modify(phydev, MII_BMCR, (u16)~(BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_PDOWN), ctl);
}

// Isolate is cleared in the same write because an isolated PHY is electrically cut off from the
// MII, so a negotiated link would carry no data.
int genphy_restart_aneg(phy_device *phydev)
{
    return phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, BMCR_ANENABLE | BMCR_ANRESTART);
}

// Even when the caller saw no change, negotiation must be started if the PHY has it disabled or is
// isolated, for instance after a forced mode.
int genphy_check_and_restart_aneg(phy_device *phydev, bool restart)
{
    if (!restart) {
        int ret = phy_read(phydev, MII_BMCR);
        if (ret < 0)
            return ret;
        // Both bits are compared at once: only "enabled and not isolated" counts as already
        // running and returns without a write.
        if ((ret & (BMCR_ANENABLE | BMCR_ISOLATE)) == BMCR_ANENABLE)
            return 0;
    }
    return genphy_restart_aneg(phydev);
}

// Returns a positive value when register 9 changed, 0 when nothing was done or changed, negative
// on error. PHYs without gigabit have no such register and are skipped.
static int genphy_setup_master_slave(phy_device *phydev)
{
    u16 ctl = 0;
    if (!phydev->is_gigabit_capable)
        return 0;
    switch (phydev->master_slave_set) {
    case MASTER_SLAVE_CFG_MASTER_PREFERRED:
        ctl |= CTL1000_PREFER_MASTER;
        break;
    // Preferring slave is the all-zero pattern: no manual configuration and no master preference.
    // The masked write below still has to run to remove older bits.
    case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
        break;
    case MASTER_SLAVE_CFG_MASTER_FORCE:
        ctl |= CTL1000_AS_MASTER;
        // Forced master needs two bits, the role and the manual-configuration enable; forced slave
        // needs only the enable, with the role bit zero. Hence the fall through into the slave
        // case.
        [[fallthrough]];
    case MASTER_SLAVE_CFG_SLAVE_FORCE:
        ctl |= CTL1000_ENABLE_MASTER;
        break;
    // No wish was expressed, so the register keeps whatever it holds, including a role set by a
    // driver's init hook.
    case MASTER_SLAVE_CFG_UNKNOWN:
    case MASTER_SLAVE_CFG_UNSUPPORTED:
        return 0;
    default:
        phydev_warn(phydev, "Unsupported Master/Slave mode\n");
        return -EOPNOTSUPP;
    }
    return phy_modify_changed(phydev, MII_CTRL1000, CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER | CTL1000_PREFER_MASTER,
                              ctl);
}

// A driver that has changed its own advertisement register beforehand passes changed = true, so
// that negotiation restarts even if the standard registers turn out equal. The flag only ever goes
// from false to true here.
int __genphy_config_aneg(phy_device *phydev, bool changed)
{
    int err = genphy_config_eee_advert(phydev);
    if (err > 0)
        changed = true;
    err = genphy_setup_master_slave(phydev);
    if (err < 0)
        return err;
    if (err)
        changed = true;
    // The master/slave setup above has run by now for forced modes too. The collected changed flag
    // no longer matters on this path, since genphy_setup_forced writes BMCR regardless.
    if (phydev->autoneg != AUTONEG_ENABLE)
        return genphy_setup_forced(phydev);

    reduce_advertised(phydev);
    u32 adv = linkmode_adv_to_mii_adv_t(phydev->advertising);
    // 100BASE-T4 is in the mask but never in adv, so it is always withdrawn. Bits outside the
    // mask, such as the selector field, keep their value.
    err = phy_modify_changed(phydev, MII_ADVERTISE,
                             ADVERTISE_ALL | ADVERTISE_100BASE4 | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM, (u16)adv);
    if (err < 0)
        return err;
    if (err > 0)
        changed = true;
    int bmsr = phy_read(phydev, MII_BMSR);
    if (bmsr < 0)
        return bmsr;
    // Only gigabit PHYs have register 9, and they say so in register 1.
    if (bmsr & BMSR_ESTATEN) {
        adv = linkmode_adv_to_mii_ctrl1000_t(phydev->advertising);
        err = phy_modify_changed(phydev, MII_CTRL1000, ADVERTISE_1000FULL | ADVERTISE_1000HALF, (u16)adv);
        if (err < 0)
            return err;
        if (err > 0)
            changed = true;
    }
    // Comes last so that the partner sees the complete new advertisement; restarting earlier could
    // negotiate with half of it.
    return genphy_check_and_restart_aneg(phydev, changed);
}

// The positive result is the raw BMSR_ANEGCOMPLETE bit, not 1, so callers should test for
// non-zero.
int genphy_aneg_done(phy_device *phydev)
{
    int retval = phy_read(phydev, MII_BMSR);
    return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE);
}

// Refreshes link and autoneg_complete; on a read error both keep their previous values.
int genphy_update_link(phy_device *phydev)
{
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0)
        return bmcr;
    // While a restart is still pending, the status register may describe the old negotiation, so
    // link is reported down without reading it.
    if (bmcr & BMCR_ANRESTART) {
        phydev->link = 0;
        phydev->autoneg_complete = 0;
        return 0;
    }
    int status = 0;
    // When polling with the link up, the extra read is skipped on purpose. If the link dropped and
    // returned between two polls, a single read still shows the latched 0, so the drop is reported
    // once and the next poll sees the link up again. Reading twice would hide it. With interrupts,
    // or when the link was already down, only the present state matters.
    bool first = !phy_polling_mode(phydev) || !phydev->link;
    if (first) {
        status = phy_read(phydev, MII_BMSR);
        if (status < 0)
            return status;
    }
    // The link bit latches low: a second read shows the present state.
    if (!first || !(status & BMSR_LSTATUS)) {
        status = phy_read(phydev, MII_BMSR);
        if (status < 0)
            return status;
    }
    phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
    phydev->autoneg_complete = (status & BMSR_ANEGCOMPLETE) ? 1 : 0;
    // Physical link can appear before negotiation ends. Reporting it then would let speed and
    // duplex be used before they are resolved.
    if (phydev->autoneg == AUTONEG_ENABLE && !phydev->autoneg_complete)
        phydev->link = 0;
    return 0;
}

// Fills lp_advertising from the partner registers. It depends on autoneg_complete, so
// genphy_update_link must have run first.
int genphy_read_lpa(phy_device *phydev)
{
    if (phydev->autoneg != AUTONEG_ENABLE) {
        linkmode_zero(phydev->lp_advertising);
        return 0;
    }
    if (!phydev->autoneg_complete) {
        // Only the modes this function itself writes are cleared. Bits a driver keeps for other
        // speeds, such as 2500baseT, are left to that driver.
        static constexpr int cleared[] = {
            ETHTOOL_LINK_MODE_10baseT_Half_BIT,   ETHTOOL_LINK_MODE_10baseT_Full_BIT,
            ETHTOOL_LINK_MODE_100baseT_Half_BIT,  ETHTOOL_LINK_MODE_100baseT_Full_BIT,
            ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
            ETHTOOL_LINK_MODE_Autoneg_BIT,        ETHTOOL_LINK_MODE_Pause_BIT,
            ETHTOOL_LINK_MODE_Asym_Pause_BIT,
        };
        for (int b : cleared)
            linkmode_clear_bit(b, phydev->lp_advertising);
        return 0;
    }
    if (phydev->is_gigabit_capable) {
        int lpagb = phy_read(phydev, MII_STAT1000);
        if (lpagb < 0)
            return lpagb;
        // With a failed master/slave resolution no 1000BASE-T link can form, so the caller gets
        // -ENOLINK. Register 9 is read only to choose the message: the manual-enable bit hints
        // that both ends were forced into the same role.
        if (lpagb & LPA_1000MSFAIL) {
            int adv = phy_read(phydev, MII_CTRL1000);
            if (adv < 0)
                return adv;
            if (adv & CTL1000_ENABLE_MASTER)
                phydev_err(phydev, "Master/Slave resolution failed, maybe conflicting manual settings?\n");
            else
                phydev_err(phydev, "Master/Slave resolution failed\n");
            return -ENOLINK;
        }
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->lp_advertising, lpagb & LPA_1000HALF);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->lp_advertising, lpagb & LPA_1000FULL);
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0)
        return lpa;
    mii_lpa_mod_linkmode(phydev->lp_advertising, lpa);
    // The acknowledge bit shows that the partner received our page, which proves that it
    // negotiates; it therefore stands for partner Autoneg.
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->lp_advertising, lpa & LPA_LPACK);
    return 0;
}

// Reads back what genphy_setup_forced wrote. Example: BMCR 0x2100 has the 100 Mb/s and full duplex
// bits, so the result is SPEED_100 and DUPLEX_FULL; with neither speed bit set it is SPEED_10.
int genphy_read_status_fixed(phy_device *phydev)
{
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0)
        return bmcr;
    phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    if (bmcr & BMCR_SPEED1000)
        phydev->speed = SPEED_1000;
    else if (bmcr & BMCR_SPEED100)
        phydev->speed = SPEED_100;
    else
        phydev->speed = SPEED_10;
    return 0;
}

// Reports both the configured role (master_slave_get, from our control register) and the outcome
// (master_slave_state, from the status register).
static int genphy_read_master_slave(phy_device *phydev)
{
    if (!phydev->is_gigabit_capable) {
        phydev->master_slave_get = MASTER_SLAVE_CFG_UNSUPPORTED;
        phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
        return 0;
    }
    int val = phy_read(phydev, MII_CTRL1000);
    if (val < 0)
        return val;
    // The role bit counts only while manual configuration is enabled; otherwise the preference bit
    // is the one to look at. This mirrors the encoding in genphy_setup_master_slave.
    if (val & CTL1000_ENABLE_MASTER)
        phydev->master_slave_get = (val & CTL1000_AS_MASTER) ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
    else
        phydev->master_slave_get =
            (val & CTL1000_PREFER_MASTER) ? MASTER_SLAVE_CFG_MASTER_PREFERRED : MASTER_SLAVE_CFG_SLAVE_PREFERRED;
    val = phy_read(phydev, MII_STAT1000);
    if (val < 0)
        return val;
    // The fault bit is tested before the link, because a failed resolution itself keeps the link
    // down and would otherwise show as merely unknown. The resolved role is meaningful only with
    // link.
    if (val & LPA_1000MSFAIL)
        phydev->master_slave_state = MASTER_SLAVE_STATE_ERR;
    else if (!phydev->link)
        phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
    else
        phydev->master_slave_state = (val & LPA_1000MSRES) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
    return 0;
}

int genphy_read_status(phy_device *phydev)
{
    // Saved before genphy_update_link overwrites it; the shortcut below needs both the old and the
    // new state.
    int old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    // A stable negotiated link needs nothing more.
    if (phydev->autoneg == AUTONEG_ENABLE && old_link && phydev->link)
        return 0;
    // Reset first so that an error or an unfinished negotiation leaves "unknown" behind and not
    // the values of the previous link.
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    err = genphy_read_master_slave(phydev);
    if (err < 0)
        return err;
    err = genphy_read_lpa(phydev);
    if (err < 0)
        return err;
    // Resolving compares our modes with the partner's, so it must follow genphy_read_lpa. If
    // negotiation is enabled but incomplete, neither branch runs and speed stays unknown.
    if (phydev->autoneg == AUTONEG_ENABLE && phydev->autoneg_complete)
        phy_resolve_aneg_linkmode(phydev);
    else if (phydev->autoneg == AUTONEG_DISABLE) {
        err = genphy_read_status_fixed(phydev);
        if (err < 0)
            return err;
    }
    return 0;
}

// Resets through BMCR, waits for completion and puts forced settings back. It sleeps, so it cannot
// be called from atomic context.
int genphy_soft_reset(phy_device *phydev)
{
    u16 res = BMCR_RESET;
    if (phydev->autoneg == AUTONEG_ENABLE)
        res |= BMCR_ANRESTART;
    int ret = phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, res);
    if (ret < 0)
        return ret;
    // A reset returns BMCR to its defaults, so the recorded suspend state no longer applies.
    phydev->suspended = 0;

    // The reset bit clears itself; give it 600 ms.
    unsigned long deadline = jiffies + msecs_to_jiffies(600);
    for (;;) {
        phy_msleep(13); // 12.5 to 50 ms between reads
        ret = phy_read(phydev, MII_BMCR);
        if (ret < 0 || !(ret & BMCR_RESET))
            break;
        // The thread may have slept well past the deadline. One last read keeps a PHY that
        // finished in the meantime from being reported as timed out.
        if (time_after(jiffies, deadline)) {
            ret = phy_read(phydev, MII_BMCR);
            if (ret >= 0 && (ret & BMCR_RESET))
                ret = -ETIMEDOUT;
            break;
        }
    }
    if (ret < 0) {
        phydev_err(phydev, "%s failed: %d\n", "phy_poll_reset", ret);
        return ret;
    }
    phy_msleep(1);
    // The reset has wiped the forced speed and duplex from BMCR, so they are written again. With
    // autonegotiation, the restart bit was already sent along with the reset.
    if (phydev->autoneg == AUTONEG_DISABLE)
        ret = genphy_setup_forced(phydev);
    else
        ret = 0;
    return ret;
}

// Suspend and resume change just the power-down bit, so speed, duplex and negotiation settings in
// BMCR persist across them.
int genphy_suspend(phy_device *phydev) { return phy_set_bits(phydev, MII_BMCR, BMCR_PDOWN); }
int genphy_resume(phy_device *phydev) { return phy_clear_bits(phydev, MII_BMCR, BMCR_PDOWN); }

int genphy_loopback(phy_device *phydev, bool enable)
{
    return phy_modify(phydev, MII_BMCR, BMCR_LOOPBACK, enable ? BMCR_LOOPBACK : 0);
}

// Clause 37 is the 1000BASE-X negotiation. It shares register 4 with twisted-pair PHYs but lays
// out its bits differently, so the ADVERTISE_1000X masks must be used here and not the shared
// helper.
int genphy_c37_config_aneg(phy_device *phydev)
{
    if (phydev->autoneg != AUTONEG_ENABLE)
        return genphy_setup_forced(phydev);
    // Selects 1000 Mb/s even though negotiation follows, as 1000BASE-X negotiates duplex and pause
    // but not speed.
    int err = phy_modify(phydev, MII_BMCR, BMCR_SPEED1000 | BMCR_SPEED100, BMCR_SPEED1000);
    if (err)
        return err;
    u16 adv = 0;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XFULL;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XPAUSE;
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising))
        adv |= ADVERTISE_1000XPSE_ASYM;
    // Half duplex is in the mask but never in adv, so it is always withdrawn.
    int changed = phy_modify_changed(phydev, MII_ADVERTISE,
                                     ADVERTISE_1000XFULL | ADVERTISE_1000XPAUSE | ADVERTISE_1000XHALF |
                                         ADVERTISE_1000XPSE_ASYM,
                                     adv);
    if (changed < 0)
        return changed;
    return genphy_check_and_restart_aneg(phydev, changed > 0);
}

// Follows genphy_read_status, but neither branch writes speed, since nothing in the Clause 37 word
// carries it.
int genphy_c37_read_status(phy_device *phydev)
{
    int old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    if (phydev->autoneg == AUTONEG_ENABLE && old_link && phydev->link)
        return 0;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->autoneg == AUTONEG_ENABLE && phydev->autoneg_complete) {
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0)
            return lpa;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->lp_advertising, lpa & LPA_LPACK);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XFULL);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XPAUSE);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->lp_advertising, lpa & ADVERTISE_1000XPSE_ASYM);
        // Runs only after all four partner bits are updated, as the resolution works from
        // lp_advertising.
        phy_resolve_aneg_linkmode(phydev);
    } else if (phydev->autoneg == AUTONEG_DISABLE) {
        int bmcr = phy_read(phydev, MII_BMCR);
        if (bmcr < 0)
            return bmcr;
        phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    }
    return 0;
}

// Stubs for PHYs without usable MMD registers. genphy_config_eee_advert treats the error as
// "nothing changed", so autonegotiation still works with them.
int genphy_read_mmd_unsupported(phy_device *, int, u16) { return -EOPNOTSUPP; }
int genphy_write_mmd_unsupported(phy_device *, int, u16, u16) { return -EOPNOTSUPP; }

// Clause 45.

int genphy_c45_pma_read_abilities(phy_device *phydev)
{
    // Cleared up front, so a device without an autonegotiation MMD ends with Autoneg off whatever
    // supported held before.
    linkmode_clear_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported);
    if (phydev->c45_ids.mmds_present & (1u << MDIO_MMD_AN)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
        if (val < 0)
            return val;
        if (val & 0x0008)
            linkmode_set_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported);
    }
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT2);
    if (val < 0)
        return val;
    u32 *s = phydev->supported;
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseSR_Full_BIT, s, val & 0x0080);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, s, val & 0x0040);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseER_Full_BIT, s, val & 0x0020);
    // Each further table is read only if a bit in the previous register announces it; otherwise
    // its modes are left untouched. Example: an EXTABLE value of 0x01a0 means 1000baseT full
    // (0x0020), 100baseT in both duplexes (0x0080) and 10baseT in both (0x0100).
    if (val & 0x0200) {
        val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_EXTABLE);
        if (val < 0)
            return val;
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT, s, val & 0x0002);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, s, val & 0x0004);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT, s, val & 0x0008);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, s, val & 0x0010);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, s, val & 0x0020);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_1000baseKX_Full_BIT, s, val & 0x0040);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, s, val & 0x0080);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, s, val & 0x0080);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, s, val & 0x0100);
        linkmode_mod_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, s, val & 0x0100);
        if (val & 0x4000) {
            val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_NG_EXTABLE);
            if (val < 0)
                return val;
            linkmode_mod_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, s, val & 0x0001);
            linkmode_mod_bit(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, s, val & 0x0002);
        }
    }
    return 0;
}

// The Clause 45 counterpart of genphy_update_link; it stores link but not autoneg_complete.
int genphy_c45_read_link(phy_device *phydev)
{
    if (phydev->c45_ids.mmds_present & (1u << MDIO_MMD_AN)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
        if (val < 0)
            return val;
        // This is the restart half of the 0x1200 written by genphy_c45_restart_aneg. While it is
        // still set, link is reported down.
        if (val & 0x0200) {
            phydev->link = 0;
            return 0;
        }
    }
    bool link = false;
    // The status bit latches low as in Clause 22: a link last seen up while polling gets one read
    // so that a short drop shows, and every other case gets a second read if the first says down.
    bool polled_up = phy_polling_mode(phydev) && phydev->link;
    if (!polled_up) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
        if (val < 0)
            return val;
        link = val & 0x0004;
    }
    if (!link) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
        if (val < 0)
            return val;
        link = val & 0x0004;
    }
    phydev->link = link;
    return 0;
}

// Unlike the Clause 22 version, this also stores the partner's pause bits in phydev. It does not
// touch the 1000baseT partner modes.
int genphy_c45_read_lpa(phy_device *phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
    if (val < 0)
        return val;
    u32 *lp = phydev->lp_advertising;
    // The same completion bit that genphy_c45_aneg_done tests. Before it is set, the partner
    // registers hold nothing usable.
    if (!(val & 0x0020)) {
        static constexpr int cleared[] = {
            ETHTOOL_LINK_MODE_Autoneg_BIT,         ETHTOOL_LINK_MODE_10baseT_Half_BIT,
            ETHTOOL_LINK_MODE_10baseT_Full_BIT,    ETHTOOL_LINK_MODE_100baseT_Half_BIT,
            ETHTOOL_LINK_MODE_100baseT_Full_BIT,   ETHTOOL_LINK_MODE_Pause_BIT,
            ETHTOOL_LINK_MODE_Asym_Pause_BIT,      ETHTOOL_LINK_MODE_10000baseT_Full_BIT,
            ETHTOOL_LINK_MODE_2500baseT_Full_BIT,  ETHTOOL_LINK_MODE_5000baseT_Full_BIT,
        };
        for (int b : cleared)
            linkmode_clear_bit(b, lp);
        phydev->pause = 0;
        phydev->asym_pause = 0;
        return 0;
    }
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, lp, val & 0x0001);
    val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_LPA);
    if (val < 0)
        return val;
    mii_lpa_mod_linkmode(lp, val);
    phydev->pause = val & ADVERTISE_PAUSE_CAP ? 1 : 0;
    phydev->asym_pause = val & ADVERTISE_PAUSE_ASYM ? 1 : 0;
    val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_10GBT_STAT);
    if (val < 0)
        return val;
    linkmode_mod_bit(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, lp, val & 0x0020);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, lp, val & 0x0040);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, lp, val & 0x0800);
    return 0;
}

// Used when negotiation is off, so there is no partner word and lp_advertising is emptied.
int genphy_c45_read_pma(phy_device *phydev)
{
    linkmode_zero(phydev->lp_advertising);
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
    if (val < 0)
        return val;
    // The mask is the one genphy_c45_pma_setup_forced clears, so each speed it writes decodes to
    // itself. Example: 2500 is written as 0x2058 and read here as SPEED_2500; 0x2040 with the
    // lower bits zero is 10000.
    switch (val & 0x207c) {
    case 0x0000: phydev->speed = SPEED_10; break;
    case 0x2000: phydev->speed = SPEED_100; break;
    case 0x0040: phydev->speed = SPEED_1000; break;
    case 0x2040: phydev->speed = SPEED_10000; break;
    case 0x2058: phydev->speed = SPEED_2500; break;
    case 0x205c: phydev->speed = SPEED_5000; break;
    default: phydev->speed = SPEED_UNKNOWN; break;
    }
    phydev->duplex = DUPLEX_FULL;
    return 0;
}

// Valid only after speed is known; at speeds other than 10 Gb/s mdix keeps its old value.
int genphy_c45_read_mdix(phy_device *phydev)
{
    if (phydev->speed != SPEED_10000)
        return 0;
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_10GBT_SWAPPOL);
    if (val < 0)
        return val;
    // The whole register is compared, so 1, 2 or any additional bit gives ETH_TP_MDI_INVALID.
    if (val == 3)
        phydev->mdix = ETH_TP_MDI;
    else if (val == 0)
        phydev->mdix = ETH_TP_MDI_X;
    else
        phydev->mdix = ETH_TP_MDI_INVALID;
    return 0;
}

int genphy_c45_read_status(phy_device *phydev)
{
    int ret = genphy_c45_read_link(phydev);
    if (ret)
        return ret;
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->autoneg == AUTONEG_ENABLE) {
        ret = genphy_c45_read_lpa(phydev);
        if (ret)
            return ret;
        phy_resolve_aneg_linkmode(phydev);
    } else {
        ret = genphy_c45_read_pma(phydev);
    }
    return ret;
}

// Writes the advertisements only and returns positive if something changed; the caller must pass
// that on to genphy_c45_check_and_restart_aneg for it to take effect.
int genphy_c45_an_config_aneg(phy_device *phydev)
{
    reduce_advertised(phydev);
    int changed = genphy_config_eee_advert(phydev);
    u32 adv = linkmode_adv_to_mii_adv_t(phydev->advertising);
    int ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, MDIO_AN_ADVERTISE,
                                     ADVERTISE_ALL | ADVERTISE_100BASE4 | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM,
                                     (u16)adv);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    adv = linkmode_adv_to_mii_10gbt_adv_t(phydev->advertising);
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, MDIO_AN_10GBT_CTRL, 0x1180, (u16)adv);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    return changed;
}

// Clears enable (0x1000) and restart (0x0200) together; the function below sets the same pair.
int genphy_c45_an_disable_aneg(phy_device *phydev) { return phy_modify_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, 0x1200, 0); }

int genphy_c45_restart_aneg(phy_device *phydev) { return phy_modify_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, 0, 0x1200); }

int genphy_c45_check_and_restart_aneg(phy_device *phydev, bool restart)
{
    if (!restart) {
        int ret = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
        if (ret < 0)
            return ret;
        if (!(ret & 0x1000))
            restart = true;
    }
    return restart ? genphy_c45_restart_aneg(phydev) : 0;
}

// Only full duplex can be forced here. Both registers are read and the speed checked before the
// first write, so a failed read or an unsupported speed leaves the PHY unchanged.
int genphy_c45_pma_setup_forced(phy_device *phydev)
{
    if (phydev->duplex != DUPLEX_FULL)
        return -EINVAL;
    int ctrl1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
    if (ctrl1 < 0)
        return ctrl1;
    int ctrl2 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2);
    if (ctrl2 < 0)
        return ctrl2;
    // Speed is selected in CTRL1 and the matching PMA type in CTRL2, and the two must agree.
    // SPEED_10 has all CTRL1 speed bits zero, so this clearing is what selects it.
    ctrl1 &= ~0x207c;
    ctrl2 &= ~0x003f;
    switch (phydev->speed) {
    case SPEED_10: ctrl2 |= 0x0f; break;
    case SPEED_100: ctrl1 |= 0x2000; ctrl2 |= 0x0e; break;
    case SPEED_1000: ctrl1 |= 0x0040; ctrl2 |= 0x0c; break;
    case SPEED_2500: ctrl1 |= 0x2058; ctrl2 |= 0x30; break;
    case SPEED_5000: ctrl1 |= 0x205c; ctrl2 |= 0x31; break;
    case SPEED_10000: ctrl1 |= 0x2040; ctrl2 |= 0x09; break;
    default: return -EINVAL;
    }
    int ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1, (u16)ctrl1);
    if (ret < 0)
        return ret;
    ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2, (u16)ctrl2);
    if (ret < 0)
        return ret;
    // Negotiation goes off last, once the forced speed and type are in place.
    return genphy_c45_an_disable_aneg(phydev);
}

int genphy_c45_config_aneg(phy_device *phydev)
{
    if (phydev->autoneg == AUTONEG_DISABLE)
        return genphy_c45_pma_setup_forced(phydev);
    int ret = genphy_c45_an_config_aneg(phydev);
    if (ret < 0)
        return ret;
    return genphy_c45_check_and_restart_aneg(phydev, ret > 0);
}

// Returns exactly 0 or 1 on success, unlike genphy_aneg_done.
int genphy_c45_aneg_done(phy_device *phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
    return val < 0 ? val : !!(val & 0x0020);
}

// Nothing to configure; it exists so that a driver can fill the hook and report success.
int gen10g_config_aneg(phy_device *) { return 0; }
