// The PHY library's shared vocabulary: the settings table with its lookups,
// speed and duplex texts, the exported feature sets, pause helpers, and
// register access on top of the bus core: read-modify-write, vendor pages
// and MMD registers, natively or through registers 13 and 14.
#include <morvu/phy.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>

// Maps between speeds, duplex and link mode bits, and gives PHY drivers locked and unlocked
// register access. Negotiation results, speed limits and downshift checks all walk one settings
// table whose descending speed order lets them stop at the first hit or at the limit. The feature
// sets are empty until phy_features_init has run. In the register helpers, a name with two leading
// underscores expects the bus lock to be held already, and its plain counterpart takes the lock
// around it. Paged access keeps that lock from selecting the page until the old one is back.
#define PHY_SETTING(s, d, b) {SPEED_##s, DUPLEX_##d, ETHTOOL_LINK_MODE_##b##_BIT}
#define SPEED_14000 14000
#define SPEED_20000 20000
#define SPEED_25000 25000
#define SPEED_40000 40000
#define SPEED_50000 50000
#define SPEED_56000 56000
#define SPEED_100000 100000
#define SPEED_200000 200000
#define SPEED_400000 400000

// Fastest first: every search takes the first hit.
static constexpr phy_setting settings[] = {
    PHY_SETTING(400000, FULL, 400000baseCR8_Full),
    PHY_SETTING(400000, FULL, 400000baseKR8_Full),
    PHY_SETTING(400000, FULL, 400000baseLR8_ER8_FR8_Full),
    PHY_SETTING(400000, FULL, 400000baseDR8_Full),
    PHY_SETTING(400000, FULL, 400000baseSR8_Full),
    PHY_SETTING(400000, FULL, 400000baseCR4_Full),
    PHY_SETTING(400000, FULL, 400000baseKR4_Full),
    PHY_SETTING(400000, FULL, 400000baseLR4_ER4_FR4_Full),
    PHY_SETTING(400000, FULL, 400000baseDR4_Full),
    PHY_SETTING(400000, FULL, 400000baseSR4_Full),
    PHY_SETTING(200000, FULL, 200000baseCR4_Full),
    PHY_SETTING(200000, FULL, 200000baseKR4_Full),
    PHY_SETTING(200000, FULL, 200000baseLR4_ER4_FR4_Full),
    PHY_SETTING(200000, FULL, 200000baseDR4_Full),
    PHY_SETTING(200000, FULL, 200000baseSR4_Full),
    PHY_SETTING(200000, FULL, 200000baseCR2_Full),
    PHY_SETTING(200000, FULL, 200000baseKR2_Full),
    PHY_SETTING(200000, FULL, 200000baseLR2_ER2_FR2_Full),
    PHY_SETTING(200000, FULL, 200000baseDR2_Full),
    PHY_SETTING(200000, FULL, 200000baseSR2_Full),
    PHY_SETTING(100000, FULL, 100000baseCR4_Full),
    PHY_SETTING(100000, FULL, 100000baseKR4_Full),
    PHY_SETTING(100000, FULL, 100000baseLR4_ER4_Full),
    PHY_SETTING(100000, FULL, 100000baseSR4_Full),
    PHY_SETTING(100000, FULL, 100000baseCR2_Full),
    PHY_SETTING(100000, FULL, 100000baseKR2_Full),
    PHY_SETTING(100000, FULL, 100000baseLR2_ER2_FR2_Full),
    PHY_SETTING(100000, FULL, 100000baseDR2_Full),
    PHY_SETTING(100000, FULL, 100000baseSR2_Full),
    PHY_SETTING(100000, FULL, 100000baseCR_Full),
    PHY_SETTING(100000, FULL, 100000baseKR_Full),
    PHY_SETTING(100000, FULL, 100000baseLR_ER_FR_Full),
    PHY_SETTING(100000, FULL, 100000baseDR_Full),
    PHY_SETTING(100000, FULL, 100000baseSR_Full),
    PHY_SETTING(56000, FULL, 56000baseCR4_Full),
    PHY_SETTING(56000, FULL, 56000baseKR4_Full),
    PHY_SETTING(56000, FULL, 56000baseLR4_Full),
    PHY_SETTING(56000, FULL, 56000baseSR4_Full),
    PHY_SETTING(50000, FULL, 50000baseCR2_Full),
    PHY_SETTING(50000, FULL, 50000baseKR2_Full),
    PHY_SETTING(50000, FULL, 50000baseSR2_Full),
    PHY_SETTING(50000, FULL, 50000baseCR_Full),
    PHY_SETTING(50000, FULL, 50000baseKR_Full),
    PHY_SETTING(50000, FULL, 50000baseLR_ER_FR_Full),
    PHY_SETTING(50000, FULL, 50000baseDR_Full),
    PHY_SETTING(50000, FULL, 50000baseSR_Full),
    PHY_SETTING(40000, FULL, 40000baseCR4_Full),
    PHY_SETTING(40000, FULL, 40000baseKR4_Full),
    PHY_SETTING(40000, FULL, 40000baseLR4_Full),
    PHY_SETTING(40000, FULL, 40000baseSR4_Full),
    PHY_SETTING(25000, FULL, 25000baseCR_Full),
    PHY_SETTING(25000, FULL, 25000baseKR_Full),
    PHY_SETTING(25000, FULL, 25000baseSR_Full),
    PHY_SETTING(20000, FULL, 20000baseKR2_Full),
    PHY_SETTING(20000, FULL, 20000baseMLD2_Full),
    PHY_SETTING(10000, FULL, 10000baseCR_Full),
    PHY_SETTING(10000, FULL, 10000baseER_Full),
    PHY_SETTING(10000, FULL, 10000baseKR_Full),
    PHY_SETTING(10000, FULL, 10000baseKX4_Full),
    PHY_SETTING(10000, FULL, 10000baseLR_Full),
    PHY_SETTING(10000, FULL, 10000baseLRM_Full),
    PHY_SETTING(10000, FULL, 10000baseR_FEC),
    PHY_SETTING(10000, FULL, 10000baseSR_Full),
    PHY_SETTING(10000, FULL, 10000baseT_Full),
    PHY_SETTING(5000, FULL, 5000baseT_Full),
    PHY_SETTING(2500, FULL, 2500baseT_Full),
    PHY_SETTING(2500, FULL, 2500baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseT_Full),
    PHY_SETTING(1000, HALF, 1000baseT_Half),
    PHY_SETTING(1000, FULL, 1000baseT1_Full),
    PHY_SETTING(1000, FULL, 1000baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseKX_Full),
    PHY_SETTING(100, FULL, 100baseT_Full),
    PHY_SETTING(100, FULL, 100baseT1_Full),
    PHY_SETTING(100, HALF, 100baseT_Half),
    PHY_SETTING(100, HALF, 100baseFX_Half),
    PHY_SETTING(100, FULL, 100baseFX_Full),
    PHY_SETTING(10, FULL, 10baseT_Full),
    PHY_SETTING(10, HALF, 10baseT_Half),
};
// Adding or removing a row means changing this count too; a new row also has to sit at its speed,
// since the searches break off on the first slower one.
static_assert(ARRAY_SIZE(settings) == 79);

const char *phy_speed_to_str(int speed)
{
    switch (speed) {
    case SPEED_10: return "10Mbps";
    case SPEED_100: return "100Mbps";
    case SPEED_1000: return "1Gbps";
    case SPEED_2500: return "2.5Gbps";
    case SPEED_5000: return "5Gbps";
    case SPEED_10000: return "10Gbps";
    // This speed has a text but no row in the settings table, so the lookups never yield it.
    case SPEED_14000: return "14Gbps";
    case SPEED_20000: return "20Gbps";
    case SPEED_25000: return "25Gbps";
    case SPEED_40000: return "40Gbps";
    case SPEED_50000: return "50Gbps";
    case SPEED_56000: return "56Gbps";
    case SPEED_100000: return "100Gbps";
    case SPEED_200000: return "200Gbps";
    case SPEED_400000: return "400Gbps";
    case SPEED_UNKNOWN: return "Unknown";
    default: return "Unsupported (update phy-core)";
    }
}

const char *phy_duplex_to_str(unsigned int duplex)
{
    if (duplex == DUPLEX_HALF)
        return "Half";
    if (duplex == DUPLEX_FULL)
        return "Full";
    if (duplex == DUPLEX_UNKNOWN)
        return "Unknown";
    return "Unsupported (update phy-core)";
}

// Finds the row for a speed and duplex among the modes set in mask. With exact, only a full match
// counts and the result is otherwise null. Without it, the fallback is the fastest allowed row at
// or below the speed, whatever its duplex, and failing that the slowest allowed row. Null then
// means that mask holds no mode from the table.
const phy_setting *phy_lookup_setting(int speed, int duplex, const u32 *mask, bool exact)
{
    const phy_setting *match = nullptr, *last = nullptr;
    for (const phy_setting &p : settings) {
        // The range check comes first, so that a bit beyond the mask's width is not looked up in
        // it.
        if (p.bit >= __ETHTOOL_LINK_MODE_MASK_NBITS || !linkmode_test_bit(p.bit, mask))
            continue;
        last = &p;
        if ((int)p.speed == speed && p.duplex == duplex)
            return &p;
        if (!exact) {
            // Asking for 1000 when mask holds only 100 and 10 full takes the 100 row here. Asking
            // for 10 when only 1000 and 100 are allowed never gets here, and last supplies the 100
            // row.
            if (!match && (int)p.speed <= speed)
                match = &p;
            // The rows at the requested speed must all be seen first: with 100 full and half both
            // allowed, a request for 100 half notes the full row as match and still returns the
            // half row later.
            if ((int)p.speed < speed)
                break;
        }
    }
    if (!match && !exact)
        match = last;
    return match;
}

void __phy_set_max_speed(phy_device *phydev, u32 max_speed)
{
    for (const phy_setting &p : settings) {
        // A limit of 1000 clears the modes from 400000 down to 2500 and stops at the first 1000
        // row. Bits with no table row, such as Autoneg or TP, are untouched.
        if (p.speed <= max_speed)
            break;
        linkmode_clear_bit(p.bit, phydev->supported);
    }
}

int phy_set_max_speed(phy_device *phydev, u32 max_speed)
{
    // The supported set has to be cut down first, because the advertised modes are then taken from
    // it.
    __phy_set_max_speed(phydev, max_speed);
    phy_advertise_supported(phydev);
    return 0;
}

void phy_resolve_aneg_pause(phy_device *phydev)
{
    // Copies the partner's two pause bits as they are, without weighing them against our own. At
    // half duplex both fields keep their earlier values.
    if (phydev->duplex == DUPLEX_FULL) {
        phydev->pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->lp_advertising);
        phydev->asym_pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->lp_advertising);
    }
}

void phy_resolve_aneg_linkmode(phy_device *phydev)
{
    u32 common[LINKMODE_WORDS];
    // Only modes that both ends advertise can have been negotiated. The first hit is the fastest,
    // and for 1000baseT and 100baseT the full duplex row comes before the half one. With nothing
    // in common, speed and duplex stay as they were.
    linkmode_and(common, phydev->lp_advertising, phydev->advertising);
    for (const phy_setting &p : settings) {
        if (linkmode_test_bit(p.bit, common)) {
            phydev->speed = (int)p.speed;
            phydev->duplex = p.duplex;
            break;
        }
    }
    // Has to follow the loop, since it depends on the duplex just stored.
    phy_resolve_aneg_pause(phydev);
}

void phy_check_downshift(phy_device *phydev)
{
    // Cleared before the early returns, so that an old downshift is not still reported when no
    // comparison is made.
    phydev->downshifted_rate = 0;
    if (phydev->autoneg == AUTONEG_DISABLE || phydev->speed == SPEED_UNKNOWN)
        return;
    u32 common[LINKMODE_WORDS];
    linkmode_and(common, phydev->lp_advertising, phydev->advertising);
    const phy_setting *top = nullptr;
    for (const phy_setting &p : settings)
        if (linkmode_test_bit(p.bit, common)) {
            top = &p;
            break;
        }
    if (!top)
        return;
    // Compares speed alone: if both ends advertise 1000baseT full and the link runs at 100, the
    // flag is set; a drop from full to half at the same speed is not noticed.
    if (phydev->speed < (int)top->speed) {
        phydev_warn(phydev, "Downshift occurred from negotiated speed %s to actual speed %s, check cabling!\n",
                    phy_speed_to_str((int)top->speed), phy_speed_to_str(phydev->speed));
        phydev->downshifted_rate = 1;
    }
}

// Limits advertising to the lowest full duplex speed both ends share. With 1000, 100 and 10 full
// in common, everything above 10 is removed, 100 half included, while 10 half stays if it was
// advertised. With no common full duplex mode it returns -EINVAL and leaves advertising alone.
int phy_speed_down_core(phy_device *phydev)
{
    u32 common[LINKMODE_WORDS];
    linkmode_and(common, phydev->lp_advertising, phydev->advertising);
    int min_common_speed = SPEED_UNKNOWN;
    // Walks the table from its slow end, so the first hit is the lowest speed.
    for (int i = (int)ARRAY_SIZE(settings) - 1; i >= 0; i--)
        if (settings[i].duplex == DUPLEX_FULL && linkmode_test_bit(settings[i].bit, common)) {
            min_common_speed = (int)settings[i].speed;
            break;
        }
    if (min_common_speed == SPEED_UNKNOWN)
        return -EINVAL;
    for (const phy_setting &p : settings) {
        if ((int)p.speed <= min_common_speed)
            break;
        linkmode_clear_bit(p.bit, phydev->advertising);
    }
    return 0;
}

// Works out the pause directions from both advertisements. Pause on both sides enables both
// directions. If only Asym_Pause is shared, the side that also advertises Pause is the one that
// receives: local Pause and Asym_Pause against a partner with Asym_Pause alone gives rx on and tx
// off.
void linkmode_resolve_pause(const u32 *local_adv, const u32 *partner_adv, bool *tx_pause, bool *rx_pause)
{
    u32 m[LINKMODE_WORDS];
    linkmode_and(m, local_adv, partner_adv);
    if (linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, m)) {
        *tx_pause = true;
        *rx_pause = true;
    } else if (linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, m)) {
        *tx_pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, partner_adv);
        *rx_pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, local_adv);
    } else {
        *tx_pause = false;
        *rx_pause = false;
    }
}

void linkmode_set_pause(u32 *advertisement, bool tx, bool rx)
{
    // Receive only sets both bits, transmit only sets just Asym_Pause, both directions set just
    // Pause, and neither clears the two.
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Pause_BIT, advertisement, rx);
    linkmode_mod_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, advertisement, rx ^ tx);
}

// Feature sets.

constinit const int phy_basic_ports_array[3] = {
    ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT, ETHTOOL_LINK_MODE_MII_BIT};
constinit const int phy_10_100_features_array[4] = {
    ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT_Half_BIT,
    ETHTOOL_LINK_MODE_100baseT_Full_BIT};
constinit const int phy_basic_t1_features_array[2] = {ETHTOOL_LINK_MODE_TP_BIT, ETHTOOL_LINK_MODE_100baseT1_Full_BIT};
constinit const int phy_gbit_features_array[2] = {ETHTOOL_LINK_MODE_1000baseT_Half_BIT,
                                                  ETHTOOL_LINK_MODE_1000baseT_Full_BIT};
constinit const int phy_fibre_port_array[1] = {ETHTOOL_LINK_MODE_FIBRE_BIT};
constinit const int phy_all_ports_features_array[7] = {
    ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT,  ETHTOOL_LINK_MODE_MII_BIT,
    ETHTOOL_LINK_MODE_FIBRE_BIT,   ETHTOOL_LINK_MODE_AUI_BIT, ETHTOOL_LINK_MODE_BNC_BIT,
    ETHTOOL_LINK_MODE_Backplane_BIT};
constinit const int phy_10gbit_features_array[1] = {ETHTOOL_LINK_MODE_10000baseT_Full_BIT};
// Unlike phy_10gbit_features, the set built from this list has no half duplex modes.
static constexpr int phy_10gbit_full_features_array[4] = {
    ETHTOOL_LINK_MODE_10baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseT_Full_BIT};
static constexpr int phy_10gbit_fec_features_array[1] = {ETHTOOL_LINK_MODE_10000baseR_FEC_BIT};

// These sets start out zeroed and are filled at run time; reading one before phy_features_init
// gives an empty set.
constinit u32 phy_basic_features[LINKMODE_WORDS] = {};
constinit u32 phy_basic_t1_features[LINKMODE_WORDS] = {};
constinit u32 phy_gbit_features[LINKMODE_WORDS] = {};
constinit u32 phy_gbit_fibre_features[LINKMODE_WORDS] = {};
constinit u32 phy_gbit_all_ports_features[LINKMODE_WORDS] = {};
constinit u32 phy_10gbit_features[LINKMODE_WORDS] = {};
constinit u32 phy_10gbit_full_features[LINKMODE_WORDS] = {};
constinit u32 phy_10gbit_fec_features[LINKMODE_WORDS] = {};

// arr must be a real array and not a pointer, since its length comes from ARRAY_SIZE.
#define SET_ARRAY(arr, set) linkmode_set_bit_array(arr, (int)ARRAY_SIZE(arr), set)

void phy_features_init()
{
    SET_ARRAY(phy_basic_ports_array, phy_basic_features);
    SET_ARRAY(phy_10_100_features_array, phy_basic_features);
    SET_ARRAY(phy_basic_t1_features_array, phy_basic_t1_features);
    SET_ARRAY(phy_basic_ports_array, phy_gbit_features);
    SET_ARRAY(phy_10_100_features_array, phy_gbit_features);
    SET_ARRAY(phy_gbit_features_array, phy_gbit_features);
    // The copy takes the gigabit set as it stands, so the three calls that fill it must come
    // before this one.
    linkmode_copy(phy_gbit_fibre_features, phy_gbit_features);
    SET_ARRAY(phy_fibre_port_array, phy_gbit_fibre_features);
    SET_ARRAY(phy_all_ports_features_array, phy_gbit_all_ports_features);
    SET_ARRAY(phy_10_100_features_array, phy_gbit_all_ports_features);
    SET_ARRAY(phy_gbit_features_array, phy_gbit_all_ports_features);
    SET_ARRAY(phy_all_ports_features_array, phy_10gbit_features);
    SET_ARRAY(phy_10_100_features_array, phy_10gbit_features);
    SET_ARRAY(phy_gbit_features_array, phy_10gbit_features);
    SET_ARRAY(phy_10gbit_features_array, phy_10gbit_features);
    SET_ARRAY(phy_all_ports_features_array, phy_10gbit_full_features);
    SET_ARRAY(phy_10gbit_full_features_array, phy_10gbit_full_features);
    SET_ARRAY(phy_10gbit_fec_features_array, phy_10gbit_fec_features);
}

// The library's sleeps (reset polls, autonegotiation waits, vendor
// settle times): whole ticks, at least ms.
void phy_msleep(u32 ms)
{
    // The current tick is already partly over, so one more is added to keep the sleep from ending
    // early.
    long t = (long)msecs_to_jiffies(ms) + 1;
    while (t) {
        // The state is set again on each round because a woken task is running, and
        // schedule_timeout would then not sleep. It returns the ticks left, so an early wake-up
        // only continues the wait.
        set_current_state(TASK_UNINTERRUPTIBLE);
        t = schedule_timeout(t);
    }
}

// Clause 22 read-modify-write.

int __phy_modify_changed(phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
    return __mdiobus_modify_changed(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}

int phy_modify_changed(phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
    // One lock spans the read and the write, so no other access to the bus can change the register
    // in between.
    phy_lock_mdio_bus(phydev);
    int ret = __phy_modify_changed(phydev, regnum, mask, set);
    phy_unlock_mdio_bus(phydev);
    return ret;
}

int __phy_modify(phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_modify_changed(phydev, regnum, mask, set);
    // Folds the "changed" result into 0, leaving callers just success or a negative error.
    return ret < 0 ? ret : 0;
}

int phy_modify(phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
    phy_lock_mdio_bus(phydev);
    // Uses the unlocked form, since phy_modify_changed would take the bus lock a second time.
    int ret = __phy_modify(phydev, regnum, mask, set);
    phy_unlock_mdio_bus(phydev);
    return ret;
}

// Vendor pages: the bus lock is held from save or select to restore.

static int __phy_read_page(phy_device *phydev)
{
    // A missing driver or callback gives a warning once and an error each time, in place of a call
    // through null.
    if (WARN_ONCE(!phydev->drv || !phydev->drv->read_page, "read_page callback not available, PHY driver not loaded?\n"))
        return -EOPNOTSUPP;
    return phydev->drv->read_page(phydev);
}

static int __phy_write_page(phy_device *phydev, int page)
{
    if (WARN_ONCE(!phydev->drv || !phydev->drv->write_page, "write_page callback not available, PHY driver not loaded?\n"))
        return -EOPNOTSUPP;
    return phydev->drv->write_page(phydev, page);
}

// Returns with the bus locked even when reading the page fails, so phy_restore_page must follow in
// either case.
int phy_save_page(phy_device *phydev)
{
    phy_lock_mdio_bus(phydev);
    return __phy_read_page(phydev);
}

int phy_select_page(phy_device *phydev, int page)
{
    int oldpage = phy_save_page(phydev);
    // The lock stays held on this return and on the one below; the negative value tells
    // phy_restore_page to unlock without writing a page.
    if (oldpage < 0)
        return oldpage;
    // Saves a bus write when the wanted page is already selected.
    if (oldpage != page) {
        int ret = __phy_write_page(phydev, page);
        if (ret < 0)
            return ret;
    }
    return oldpage;
}

// Ends a paged access: puts the old page back, picks the result and releases the lock. With
// oldpage -5 it returns -5 and writes nothing. With oldpage 2 and ret -110 it writes page 2 and
// still returns -110.
int phy_restore_page(phy_device *phydev, int oldpage, int ret)
{
    int r;
    if (oldpage >= 0) {
        r = __phy_write_page(phydev, oldpage);
        // An error from the access itself wins; a failure to restore the page replaces only a
        // successful result.
        r = (ret >= 0 && r < 0) ? r : ret;
    } else {
        r = oldpage;
    }
    // Unlocking comes after the page write, so others on the bus do not meet the wrong page.
    phy_unlock_mdio_bus(phydev);
    return r;
}

int phy_read_paged(phy_device *phydev, int page, u32 regnum)
{
    // ret starts at 0 only as a filler: if selecting the page fails, phy_restore_page returns the
    // negative oldpage instead.
    int ret = 0, oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_read(phydev, regnum);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_write_paged(phy_device *phydev, int page, u32 regnum, u16 val)
{
    int ret = 0, oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_write(phydev, regnum, val);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged_changed(phy_device *phydev, int page, u32 regnum, u16 mask, u16 set)
{
    int ret = 0, oldpage = phy_select_page(phydev, page);
    // The unlocked modify is needed here, as phy_select_page already holds the bus lock.
    if (oldpage >= 0)
        ret = __phy_modify_changed(phydev, regnum, mask, set);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged(phy_device *phydev, int page, u32 regnum, u16 mask, u16 set)
{
    // The page and lock handling is finished inside this call; only the "changed" result is left
    // to drop.
    int ret = phy_modify_paged_changed(phydev, page, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

// MMD registers.

static void mmd_indirect(mii_bus *bus, int addr, int devad, u32 regnum)
{
    (void)__mdiobus_write(bus, addr, MII_MMD_CTRL, (u16)devad);
    (void)__mdiobus_write(bus, addr, MII_MMD_DATA, (u16)regnum);
    (void)__mdiobus_write(bus, addr, MII_MMD_CTRL, (u16)(devad | MII_MMD_CTRL_NOINCR));
}

int __phy_read_mmd(phy_device *phydev, int devad, u32 regnum)
{
    // Checked before the casts to u16, which would otherwise turn register 0x10000 into register
    // 0.
    if (regnum > 0xffff || devad > 32 || devad < 0)
        return -EINVAL;
    // A driver's own accessor takes precedence over both methods below, Clause 45 PHYs included.
    if (phydev->drv && phydev->drv->read_mmd)
        return phydev->drv->read_mmd(phydev, devad, (u16)regnum);
    mii_bus *bus = phydev->mdio.bus;
    int addr = phydev->mdio.addr;
    // Clause 45 needs no detour: device and register number are packed into a single bus address.
    if (phydev->is_c45)
        return __mdiobus_read(bus, addr, (u32)mdiobus_c45_addr(devad, (u16)regnum));
    // For device 7, register 60, this writes 7 to the control register, 60 to the data register,
    // then 7 with MII_MMD_CTRL_NOINCR to control. After that the data register stands for the
    // contents of register 60. Another access to this PHY in between could redirect it, so the bus
    // lock must cover the whole sequence.
    mmd_indirect(bus, addr, devad, regnum);
    return __mdiobus_read(bus, addr, MII_MMD_DATA);
}

int phy_read_mmd(phy_device *phydev, int devad, u32 regnum)
{
    phy_lock_mdio_bus(phydev);
    int ret = __phy_read_mmd(phydev, devad, regnum);
    phy_unlock_mdio_bus(phydev);
    return ret;
}

int __phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val)
{
    if (regnum > 0xffff || devad > 32 || devad < 0)
        return -EINVAL;
    if (phydev->drv && phydev->drv->write_mmd)
        return phydev->drv->write_mmd(phydev, devad, (u16)regnum, val);
    mii_bus *bus = phydev->mdio.bus;
    int addr = phydev->mdio.addr;
    if (phydev->is_c45)
        return __mdiobus_write(bus, addr, (u32)mdiobus_c45_addr(devad, (u16)regnum), val);
    // The same three writes as for a read choose the register, after which the data register takes
    // the value.
    mmd_indirect(bus, addr, devad, regnum);
    (void)__mdiobus_write(bus, addr, MII_MMD_DATA, val);
    return 0;
}

int phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val)
{
    phy_lock_mdio_bus(phydev);
    int ret = __phy_write_mmd(phydev, devad, regnum, val);
    phy_unlock_mdio_bus(phydev);
    return ret;
}

int __phy_modify_mmd_changed(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_read_mmd(phydev, devad, regnum);
    if (ret < 0)
        return ret;
    // Clears the mask bits and then sets the new ones: 0x1234 with mask 0x00ff and set 0x0056
    // becomes 0x1256. Bits of set that lie outside mask are set as well.
    int nv = (ret & ~mask) | set;
    // An unchanged value is not written back, and the 0 tells the caller so; 1 means that a write
    // took place.
    if (nv == ret)
        return 0;
    ret = __phy_write_mmd(phydev, devad, regnum, (u16)nv);
    return ret < 0 ? ret : 1;
}

int phy_modify_mmd_changed(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    // Held across both the read and the write, each of which may take several bus transfers.
    phy_lock_mdio_bus(phydev);
    int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
    phy_unlock_mdio_bus(phydev);
    return ret;
}

int __phy_modify_mmd(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

int phy_modify_mmd(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    phy_lock_mdio_bus(phydev);
    // The unlocked variant reads and writes under the lock taken above and returns just 0 or a
    // negative error.
    int ret = __phy_modify_mmd(phydev, devad, regnum, mask, set);
    phy_unlock_mdio_bus(phydev);
    return ret;
}
