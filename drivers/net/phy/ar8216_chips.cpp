// Chip operations of the AR8216, AR8236, AR8316, AR8229 and the AR724X
// built-in switch: reset and global set-up, ports, the VLAN table, the
// address table, mirroring and the switch's own MDIO master. All of them
// run under reg_mutex or from the probe paths and may sleep.
#include <morvu/ar8216.h>
#include <morvu/phy.h>
#include <morvu/of.h>
#include <morvu/of_net.h>
#include <morvu/kernel.h>
#include <morvu/delay.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Turns requests from the switch core into register accesses for five chip models, each bound to
// its functions and limits by a constant table at the end. Through those tables hw_init resets the
// PHYs and sets initialized on success, init_globals and init_port write base values, and
// setup_port applies VLAN membership. VLAN loads and table flushes wait for the busy bit, write
// their command and return while it may still run. Port registers sit in blocks of 0x100 that
// start at 0x100, so register 4 of port 2 is at 0x304.
constexpr u32 port_reg(int p, u32 off) { return 0x100u * (u32)(p + 1) + off; }

constexpr u32 AR8216_REG_VTU = 0x40;
constexpr u32 AR8216_REG_VTU_DATA = 0x44;
constexpr u32 AR8216_REG_ATU_FUNC0 = 0x50;
constexpr u32 AR8216_REG_MIRROR = 0x78;
constexpr u32 AR8216_REG_MDIO = 0x98;
// Written together with a command number to start it, then polled until clear before the next
// command. The VLAN and address table registers share the layout: 9 is command 1 plus this bit,
// 0xa is command 2 and 0xd is command 5.
constexpr u32 BUSY = 0x8;

// Sets bit 31 of register 0 and polls until the chip drops it, at most 1000 times with a 1 ms
// sleep between reads.
void reset_and_wait(ar8x_switch *priv)
{
    ar8x_reg_write(priv, 0, 0x80000000);
    for (int i = 0; i < 1000; i++) {
        if (!(ar8x_reg_read(priv, 0) & 0x80000000))
            break;
        msleep(1);
    }
}

int ar8216f_chip_init(ar8x_switch *priv)
{
    // Makes a repeated call a no-op while initialized stays set, so a running switch and its PHYs
    // are not reset again.
    if (priv->initialized)
        return 0;
    reset_and_wait(priv);
    ar8x_phys_reset(priv);
    priv->initialized = 1;
    return 0;
}

int ar724x_chip_init(ar8x_switch *priv)
{
    if (priv->initialized)
        return 0;
    reset_and_wait(priv);
    priv->port4_phy = 1;
    // 0x600 is port_reg(5, 0), the status register of port 5. This chip's table counts five ports,
    // 0 to 4, so port 5 lies beyond that count and is cleared by hand here.
    ar8x_reg_write(priv, 0x600, 0);
    ar8x_phys_reset(priv);
    priv->initialized = 1;
    return 0;
}

// Takes the MII mode from the device tree. Any mode but gmii or mii, or none at all, gives -EINVAL
// with initialized still clear, so a later call starts over from the reset.
int ar8229_chip_init(ar8x_switch *priv)
{
    if (priv->initialized)
        return 0;
    reset_and_wait(priv);
    int mode = PHY_INTERFACE_MODE_NA;
    of_node *np = priv->pdev ? priv->pdev->of_node : nullptr;
    const char *s = nullptr;
    // phy-connection-type is looked up only when phy-mode cannot be read. A phy-mode holding some
    // other string does not fall back to it.
    if (np && (of_property_read_string(np, "phy-mode", &s) == 0 ||
               of_property_read_string(np, "phy-connection-type", &s) == 0)) {
        if (!strcmp(s, "gmii"))
            mode = PHY_INTERFACE_MODE_GMII;
        else if (!strcmp(s, "mii"))
            mode = PHY_INTERFACE_MODE_MII;
    }
    if (mode == PHY_INTERFACE_MODE_GMII) {
        ar8x_reg_write(priv, 0x4, 0x40);
    } else if (mode == PHY_INTERFACE_MODE_MII) {
        ar8x_reg_write(priv, 0x4, 0x400);
    } else {
        pr_err("ar8229: unsupported mii mode\n");
        return -EINVAL;
    }
    // The same clearing of port 5's status register as on the AR724X, but here it depends on
    // port4_phy, which must therefore be set before hw_init runs.
    if (priv->port4_phy) {
        ar8x_reg_write(priv, 0x8, 0x10000000);
        ar8x_reg_write(priv, 0x600, 0);
    }
    ar8x_phys_reset(priv);
    priv->initialized = 1;
    return 0;
}

} // namespace

// Works out the value register 0x8 must hold from the interface mode and port4_phy, and reprograms
// the chip only if it holds something else. That comparison stands in for the test of initialized
// made by the other set-up functions.
int ar8316_chip_init(ar8x_switch *priv)
{
    const u32 cur = ar8x_reg_read(priv, 0x8);
    // Without an attached PHY the mode is NA, which ends in -EINVAL below.
    const u32 mode = priv->phy ? priv->phy->interface : PHY_INTERFACE_MODE_NA;
    u32 val;
    if (mode == PHY_INTERFACE_MODE_RGMII) {
        if (priv->port4_phy) {
            pr_info("ar8316: Using port 4 as PHY\n");
            val = 0x81461bea;
        } else {
            pr_info("ar8316: Using port 4 as switch port\n");
            val = 0x01261be2;
        }
    } else if (mode == PHY_INTERFACE_MODE_GMII) {
        val = 0x010e5b71;
    } else {
        pr_err("ar8316: unsupported mii mode: %d.\n", (int)mode);
        return -EINVAL;
    }
    // A match means the mode is already in force, so the PHY reset, which would drop every link,
    // is skipped.
    if (cur == val) {
        priv->initialized = 1;
        return 0;
    }
    ar8x_reg_write(priv, 0x8, val);
    // These debug writes go to PHY 4 and, with their one second pause, must finish before
    // ar8x_phys_reset restarts that PHY. GMII skips them even with port4_phy set.
    if (priv->port4_phy && mode == PHY_INTERFACE_MODE_RGMII) {
        ar8x_phy_dbg_write(priv, 4, 0x12, 0x480c);
        ar8x_phy_dbg_write(priv, 4, 0x00, 0x824e);
        ar8x_phy_dbg_write(priv, 4, 0x05, 0x3d47);
        msleep(1000);
    }
    ar8x_phys_reset(priv);
    priv->initialized = 1;
    return 0;
}

// Restarts the PHYs at addresses 0 to 4 in two passes: each is given its settings and a reset,
// then all are polled together, so their reset times overlap. The sleeps add up to about 620 ms at
// worst: 20 ms first, then 30 rounds of 20 ms.
void ar8x_phys_reset(ar8x_switch *priv)
{
    // sw_mii_bus takes precedence when set. The bus is chosen once because the polling has to look
    // at the same PHYs that were reset.
    mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
    const bool gige = priv->chip->caps & AR8X_CAP_GIGE;
    for (int i = 0; i < 5; i++) {
        // The hook is optional and runs ahead of the reset. The BMCR value 0x9000 joins reset
        // (0x8000) and autonegotiation enable (0x1000), which is why the advertisement registers
        // are written before it.
        if (priv->chip->phy_fixup)
            priv->chip->phy_fixup(priv, i);
        (void)mdiobus_write(bus, i, MII_ADVERTISE, 0x0de0);
        if (gige)
            (void)mdiobus_write(bus, i, MII_CTRL1000, 0x0200);
        (void)mdiobus_write(bus, i, MII_BMCR, 0x9000);
    }
    msleep(20);
    for (int scan = 0; scan < 30; scan++) {
        bool busy = false;
        for (int i = 0; i < 5; i++) {
            const int v = mdiobus_read(bus, i, MII_BMCR);
            // A failed read ends the wait at once, because further polling of this bus would tell
            // nothing about the reset.
            if (v < 0)
                return;
            // One PHY still in reset is enough to repeat the round, so the remaining ones are not
            // read.
            if (v & BMCR_RESET) {
                busy = true;
                break;
            }
        }
        if (!busy) {
            msleep(1);
            return;
        }
        msleep(20);
    }
}

namespace {

u32 ar8216f_port_status(ar8x_switch *priv, int port) { return ar8x_reg_read(priv, port_reg(port, 0)); }

// Writes registers 4 and 8 whole, which also drops earlier VLAN settings and the mirror bits 16
// and 17; setup_port and the mirror code have to run afterwards. The status register comes last,
// once the control registers hold their base values.
void port_init_with(ar8x_switch *priv, int port, u32 cpu_value)
{
    ar8x_reg_write(priv, port_reg(port, 4), 0x4004);
    ar8x_reg_write(priv, port_reg(port, 8), 0);
    ar8x_reg_write(priv, port_reg(port, 0), port == 0 ? cpu_value : AR8X_PS_LINK_AUTO);
}

// Builds the status value for port 0. The other ports ignore it and get AR8X_PS_LINK_AUTO from
// port_init_with.
void ar8216f_port_init(ar8x_switch *priv, int port)
{
    u32 v = 0x10d;
    // Adding 1 moves the low two bits from 1 to 2, so 0x10d becomes 0x10e. An OR with 1 would
    // change nothing, as that bit is already set.
    if (priv->chip->caps & AR8X_CAP_GIGE)
        v += 1;
    // Each model has a single descriptor object, so its address identifies the chip.
    if (priv->chip == &ar8316_chip)
        v |= 0x30;
    v |= AR8X_PS_DUPLEX;
    port_init_with(priv, port, v);
}

void ar724x_port_init(ar8x_switch *priv, int port) { port_init_with(priv, port, 0x17e); }

// Holds plain, unshifted numbers, because the chip families place them in different registers and
// bit positions.
struct port_vlan_cfg {
    u32 egress;
    u32 pvid;
    u32 mode;
};

port_vlan_cfg vlan_cfg_of(ar8x_switch *priv, int port)
{
    // pvid[port] is an index into vlan_id, not a VLAN number: with pvid[2] = 3 and vlan_id[3] =
    // 100, port 2 gets 100. Tagging is chosen per port, not per VLAN: 2 for a port in vlan_tagged,
    // otherwise 1.
    if (priv->vlan)
        return {(priv->vlan_tagged & (1u << port)) ? 2u : 1u, priv->vlan_id[priv->pvid[port]] & 0xfffu, 3u};
    // With VLANs off each port gets its own number as its default VLAN, so no two ports share one.
    return {0, (u32)port, 0};
}

void ar8216f_port_program(ar8x_switch *priv, int port, u32 members, u32 header)
{
    // Register 8 takes the members from bit 16, the VLAN in bits 0 to 11 and the mode in the top
    // two bits: members 0x21, VLAN 5 and mode 3 give 0xc0210005. The mask for register 4 leaves
    // out bits 16 and 17, so mirroring survives this call.
    const port_vlan_cfg c = vlan_cfg_of(priv, port);
    (void)ar8x_reg_rmw(priv, port_reg(port, 4), 0x6b87, c.egress << 8 | header << 11 | 0x4004);
    (void)ar8x_reg_rmw(priv, port_reg(port, 8), 0xc1ff0fff, members << 16 | c.pvid | c.mode << 30);
}

void ar8216_setup_port(ar8x_switch *priv, int port, u32 members)
{
    // The AR8316 shares this function, so the chip has to be tested too: only port 0 of an AR8216
    // with VLANs on gets bit 11.
    const u32 header = priv->chip == &ar8216_chip && port == 0 && priv->vlan ? 1 : 0;
    ar8216f_port_program(priv, port, members, header);
}

void ar724x_setup_port(ar8x_switch *priv, int port, u32 members) { ar8216f_port_program(priv, port, members, 0); }

// Here the fields are split over two registers: the VLAN goes to bits 16 to 27 of register 8, so
// VLAN 5 is 0x00050000, while members and mode go to register 12.
void ar8236_port_program(ar8x_switch *priv, int port, u32 members)
{
    const port_vlan_cfg c = vlan_cfg_of(priv, port);
    (void)ar8x_reg_rmw(priv, port_reg(port, 4), 0x6b87, c.egress << 8 | 0x4004);
    (void)ar8x_reg_rmw(priv, port_reg(port, 8), 0x0fff0000, c.pvid << 16);
    (void)ar8x_reg_rmw(priv, port_reg(port, 12), 0xc07f0000, members << 16 | c.mode << 30);
}

void ar8216_init_globals(ar8x_switch *priv)
{
    ar8x_reg_write(priv, 0x38, 0xc000050e);
    (void)ar8x_reg_rmw(priv, 0x30, 0x7ff, 0x5f8);
}

// Register 0x80 is the mib_func register of this chip's table. Bit 30 is set and the command field
// in bits 24 to 26 zeroed; ar8x_mib_op later rewrites that field alone and so keeps bit 30.
void ar8236_init_globals(ar8x_switch *priv)
{
    (void)ar8x_reg_rmw(priv, 0x30, 0x3fff, 0x2344);
    (void)ar8x_reg_rmw(priv, 0x5c, 0, 0x100000);
    (void)ar8x_reg_rmw(priv, 0x2c, 0, 0x02010001);
    (void)ar8x_reg_rmw(priv, 0x80, 0x47000000, 0x40000000);
}

void ar8316_init_globals(ar8x_switch *priv)
{
    ar8x_reg_write(priv, 0x38, 0xc000050e);
    ar8x_reg_write(priv, 0x2c, 0x003f003f);
    (void)ar8x_reg_rmw(priv, 0x30, 0x3fff, 0x2344);
    (void)ar8x_reg_rmw(priv, 0x80, 0x47000000, 0x40000000);
}

void ar8229_init_globals(ar8x_switch *priv)
{
    // 0x78 is also AR8216_REG_MIRROR. The value leaves 15 in bits 4 to 7, just as
    // ar8216f_mirror_program does when no monitor port is in use.
    ar8x_reg_write(priv, 0x78, 0x1f0);
    ar8x_reg_write(priv, 0x70, 0xfa50);
    ar8x_reg_write(priv, 0x5c, 0x0006002b);
    (void)ar8x_reg_rmw(priv, 0x3c, 0, 0x8000);
    (void)ar8x_reg_rmw(priv, 0x2c, 0, 0x02010001);
    (void)ar8x_reg_rmw(priv, 0x30, 0x3fff, 0x3fff);
    (void)ar8x_reg_rmw(priv, 0x80, 0, 0x40000000);
    (void)ar8x_reg_rmw(priv, 0x74, 0xffff, 0);
}

void ar724x_init_globals(ar8x_switch *priv)
{
    ar8x_reg_write(priv, 0x78, 0x1f0);
    ar8x_reg_write(priv, 0x70, 0xfa50);
    ar8x_reg_write(priv, 0x5c, 0x001e002b);
    (void)ar8x_reg_rmw(priv, 0x2c, 0, 0x04000000);
    (void)ar8x_reg_rmw(priv, 0x30, 0x7ff, 0x7ff);
    (void)ar8x_reg_rmw(priv, 0x74, 0xffff, 0);
}

void ar8216f_vtu_clear(ar8x_switch *priv)
{
    // The register must not take a new command while one is running. After a timeout nothing is
    // written.
    if (ar8x_wait_bits(priv, AR8216_REG_VTU, BUSY, 0))
        return;
    ar8x_reg_write(priv, AR8216_REG_VTU, 9);
}

void ar8216f_vlan_load(ar8x_switch *priv, u32 vid, u32 port_mask)
{
    if (ar8x_wait_bits(priv, AR8216_REG_VTU, BUSY, 0))
        return;
    // The data register is filled first because the command write starts the load. VLAN 5 on ports
    // 0 and 1 gives data 0x803 and command 0x5000a.
    ar8x_reg_write(priv, AR8216_REG_VTU_DATA, (port_mask & 0x3ff) | 0x800);
    ar8x_reg_write(priv, AR8216_REG_VTU, (vid & 0xfff) << 16 | 0xa);
}

int ar8216f_flush_all(ar8x_switch *priv)
{
    if (ar8x_wait_bits(priv, AR8216_REG_ATU_FUNC0, BUSY, 0))
        return -ETIMEDOUT;
    ar8x_reg_write(priv, AR8216_REG_ATU_FUNC0, 9);
    return 0;
}

int ar8216f_port_flush(ar8x_switch *priv, int port)
{
    if (ar8x_wait_bits(priv, AR8216_REG_ATU_FUNC0, BUSY, 0))
        return -ETIMEDOUT;
    // The port number sits from bit 8 up, so flushing port 2 writes 0x20d.
    ar8x_reg_write(priv, AR8216_REG_ATU_FUNC0, (u32)port << 8 | 0xd);
    return 0;
}

// ATU function 0..2 (0x50, 0x54, 0x58) are registers 8, 10 and 12 of PHY
// 0x11 on page 0; the caller holds the bus lock.
void atu_wait_locked(ar8x_switch *priv)
{
    // Spins instead of sleeping, for at most 20 rounds of 10 us, about 200 us of delay per call.
    for (int i = 0; i < 20; i++) {
        if (!(ar8x_mii_read32(priv, 0x11, 8) & BUSY))
            return;
        udelay(10);
    }
    pr_err("ar8216: timeout waiting for atu to become ready\n");
}

// Walks the address table one entry per call. Op 0 rewinds by storing command 6 with zeroed search
// registers, and op 1 runs the stored command and decodes the result. Op 0 must come first, and
// nothing may change the page between calls, because op 1 does not select it again.
void ar8216f_arl_entry(ar8x_switch *priv, ar8x_arl_record *a, u32 *status, int op)
{
    if (op == 0) {
        ar8x_mii_set_page(priv, 0);
        atu_wait_locked(priv);
        ar8x_mii_write32(priv, 0x11, 8, 6);
        ar8x_mii_write32(priv, 0x11, 10, 0);
        ar8x_mii_write32(priv, 0x11, 12, 0);
        return;
    }
    if (op != 1)
        return;
    // Reading the register back keeps the command and whatever the previous step left in the other
    // bits; only the busy bit is added to start the next step.
    ar8x_mii_write32(priv, 0x11, 8, ar8x_mii_read32(priv, 0x11, 8) | BUSY);
    atu_wait_locked(priv);
    const u32 r0 = ar8x_mii_read32(priv, 0x11, 8);
    const u32 r1 = ar8x_mii_read32(priv, 0x11, 10);
    const u32 r2 = ar8x_mii_read32(priv, 0x11, 12);
    *status = (r2 >> 16) & 0xf;
    // Status 0 means no entry was returned. The record is then left untouched, so the caller has
    // to look at the status first.
    if (!*status)
        return;
    // The address is spread over two registers: r1 = 0x00112233 and 0x4455 in the top half of r0
    // give 00:11:22:33:44:55.
    a->portmap = (u16)(r2 & 0x3f);
    a->mac[0] = (u8)(r1 >> 24);
    a->mac[1] = (u8)(r1 >> 16);
    a->mac[2] = (u8)(r1 >> 8);
    a->mac[3] = (u8)r1;
    a->mac[4] = (u8)(r0 >> 24);
    a->mac[5] = (u8)(r0 >> 16);
}

// Starts by switching mirroring off on ports 0 to 5, so that a former source port does not go on
// being copied after the settings change. The monitor field is parked at 15, which is no port
// number.
void ar8216f_mirror_program(ar8x_switch *priv)
{
    (void)ar8x_reg_rmw(priv, AR8216_REG_MIRROR, 0xf0, 0xf0);
    for (int p = 0; p <= 5; p++) {
        (void)ar8x_reg_rmw(priv, port_reg(p, 4), 1u << 17, 0);
        (void)ar8x_reg_rmw(priv, port_reg(p, 4), 1u << 16, 0);
    }
    const s32 src = priv->source_port, mon = priv->monitor_port;
    // An unset or out-of-range port, or one port in both roles, leaves mirroring off.
    if (src < 0 || src > 5 || mon < 0 || mon > 5 || src == mon)
        return;
    (void)ar8x_reg_rmw(priv, AR8216_REG_MIRROR, 0xf0, (u32)mon << 4);
    if (priv->mirror_rx)
        ar8x_reg_set(priv, port_reg(src, 4), 1u << 17);
    if (priv->mirror_tx)
        ar8x_reg_set(priv, port_reg(src, 4), 1u << 16);
}

// Bit 31 starts a transfer and reads back as set until it is done. Five reads with 1 ms sleeps are
// allowed.
int mdio_master_wait(ar8x_switch *priv)
{
    for (int i = 0; i < 5; i++) {
        if (!(ar8x_reg_read(priv, AR8216_REG_MDIO) & 0x80000000))
            return 0;
        msleep(1);
    }
    return -ETIMEDOUT;
}

int ar724x_phy_write_op(ar8x_switch *priv, int addr, int regnum, u16 val)
{
    if (addr < 0 || addr > 5)
        return -EINVAL;
    ar8x_reg_write(priv, AR8216_REG_MDIO, (u32)addr << 21 | ((u32)regnum & 0x1f) << 16 | val | 0xc0000000);
    return mdio_master_wait(priv);
}

int ar724x_phy_read_op(ar8x_switch *priv, int addr, int regnum)
{
    // 0xffff is what an MDIO bus returns when no PHY answers, so a bad address or a timeout looks
    // like an absent PHY.
    if (addr < 0 || addr > 5)
        return 0xffff;
    // The PHY address starts at bit 21 and the register at bit 16: register 1 of PHY 3 gives
    // 0xc8610000. The result appears in the low 16 bits of the same register, valid once bit 31
    // has cleared.
    ar8x_reg_write(priv, AR8216_REG_MDIO, (u32)addr << 21 | ((u32)regnum & 0x1f) << 16 | 0xc8000000);
    if (mdio_master_wait(priv))
        return 0xffff;
    return (int)(ar8x_reg_read(priv, AR8216_REG_MDIO) & 0xffff);
}

} // namespace

// C++ wants designated initialisers in declaration order, so this block has to stay between
// .setup_port and .phy_read in each table.
#define AR8216_COMMON_OPS                                                                               \
    .read_port_status = ar8216f_port_status, .read_port_eee_status = nullptr,                           \
    .atu_flush = ar8216f_flush_all, .atu_flush_port = ar8216f_port_flush, .vtu_flush = ar8216f_vtu_clear, \
    .vtu_load_vlan = ar8216f_vlan_load, .phy_fixup = nullptr, .set_mirror_regs = ar8216f_mirror_program,  \
    .get_arl_entry = ar8216f_arl_entry, .sw_hw_apply = ar8x_apply, .phy_rgmii_set = nullptr

constexpr ar8x_chip_desc ar724x_chip = {
    .caps = AR8X_CAP_MIB_COUNTERS,
    .config_at_probe = 0,
    .mii_lo_first = 0,
    .mib_start = 0x20000,
    .mib_stride = 0x100,
    .reg_arl_ctrl = 0x5c,
    .hw_init = ar724x_chip_init,
    .cleanup = nullptr,
    .name = "Atheros AR724X/AR933X built-in",
    .vlans = 16,
    .ports = 5,
    .swops = &ar8x_sw_ops,
    .init_globals = ar724x_init_globals,
    .init_port = ar724x_port_init,
    .setup_port = ar724x_setup_port,
    AR8216_COMMON_OPS,
    .phy_read = ar724x_phy_read_op,
    .phy_write = ar724x_phy_write_op,
    .mib_decs = ar8236_mibs,
    .num_mibs = 39,
    .mib_func = 0x80,
    .mib_rxb_id = 15,
    .mib_txb_id = 31,
};

// mib_rxb_id and mib_txb_id are row numbers in mib_decs, here RxGoodByte (14) and TxByte (29).
// They must be changed together with the counter table.
constexpr ar8x_chip_desc ar8216_chip = {
    .caps = AR8X_CAP_MIB_COUNTERS,
    .config_at_probe = 0,
    .mii_lo_first = 0,
    .mib_start = 0x19000,
    .mib_stride = 0xa0,
    .reg_arl_ctrl = 0x5c,
    .hw_init = ar8216f_chip_init,
    .cleanup = nullptr,
    .name = "Atheros AR8216",
    .vlans = 16,
    .ports = 6,
    .swops = &ar8x_sw_ops,
    .init_globals = ar8216_init_globals,
    .init_port = ar8216f_port_init,
    .setup_port = ar8216_setup_port,
    AR8216_COMMON_OPS,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .mib_decs = ar8216_mibs,
    .num_mibs = 37,
    .mib_func = 0x80,
    .mib_rxb_id = 14,
    .mib_txb_id = 29,
};

// Mixes two families: port start values and MDIO access come from the AR724X, the split VLAN
// registers from the AR8236.
constexpr ar8x_chip_desc ar8229_chip = {
    .caps = AR8X_CAP_MIB_COUNTERS,
    .config_at_probe = 0,
    .mii_lo_first = 0,
    .mib_start = 0x20000,
    .mib_stride = 0x100,
    .reg_arl_ctrl = 0x5c,
    .hw_init = ar8229_chip_init,
    .cleanup = nullptr,
    .name = "Atheros AR8229",
    .vlans = 16,
    .ports = 6,
    .swops = &ar8x_sw_ops,
    .init_globals = ar8229_init_globals,
    .init_port = ar724x_port_init,
    .setup_port = ar8236_port_program,
    AR8216_COMMON_OPS,
    .phy_read = ar724x_phy_read_op,
    .phy_write = ar724x_phy_write_op,
    .mib_decs = ar8236_mibs,
    .num_mibs = 39,
    .mib_func = 0x80,
    .mib_rxb_id = 15,
    .mib_txb_id = 31,
};

constexpr ar8x_chip_desc ar8236_chip = {
    .caps = AR8X_CAP_MIB_COUNTERS,
    .config_at_probe = 0,
    .mii_lo_first = 0,
    .mib_start = 0x20000,
    .mib_stride = 0x100,
    .reg_arl_ctrl = 0x5c,
    .hw_init = ar8216f_chip_init,
    .cleanup = nullptr,
    .name = "Atheros AR8236",
    .vlans = 16,
    .ports = 6,
    .swops = &ar8x_sw_ops,
    .init_globals = ar8236_init_globals,
    .init_port = ar8216f_port_init,
    .setup_port = ar8236_port_program,
    AR8216_COMMON_OPS,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .mib_decs = ar8236_mibs,
    .num_mibs = 39,
    .mib_func = 0x80,
    .mib_rxb_id = 15,
    .mib_txb_id = 31,
};

// The one table here with AR8X_CAP_GIGE, which makes ar8x_phys_reset write MII_CTRL1000 and
// ar8216f_port_init raise the CPU port value.
constexpr ar8x_chip_desc ar8316_chip = {
    .caps = AR8X_CAP_GIGE | AR8X_CAP_MIB_COUNTERS,
    .config_at_probe = 0,
    .mii_lo_first = 0,
    .mib_start = 0x20000,
    .mib_stride = 0x100,
    .reg_arl_ctrl = 0x5c,
    .hw_init = ar8316_chip_init,
    .cleanup = nullptr,
    .name = "Atheros AR8316",
    .vlans = 128,
    .ports = 6,
    .swops = &ar8x_sw_ops,
    .init_globals = ar8316_init_globals,
    .init_port = ar8216f_port_init,
    .setup_port = ar8216_setup_port,
    AR8216_COMMON_OPS,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .mib_decs = ar8236_mibs,
    .num_mibs = 39,
    .mib_func = 0x80,
    .mib_rxb_id = 15,
    .mib_txb_id = 31,
};
