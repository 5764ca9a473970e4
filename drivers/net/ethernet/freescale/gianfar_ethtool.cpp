// The eTSEC driver's ethtool operations: driver information, register
// dump, message level, ring sizes, interrupt coalescing, pause, statistics
// and their names, and time-stamping capabilities. Every slot runs under
// the network configuration lock; ring, coalescing and pause changes take
// the controller's "resetting" bit around the restart.
#include "gianfar.h"
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <net/ethtool.h>
#include <asm/io.h>

namespace {

// The first GFAR_EXTRA_STATS_LEN names belong to the software counters in extra_stats and the rest
// to the hardware counters. The order must match what gfar_fill_stats writes, since names and
// values are paired by position alone. With the software names first, a controller without
// hardware counters can be given a plain prefix of the table.
constexpr char stat_names[][ETH_GSTRING_LEN] = {
    "rx-allocation-errors", "rx-large-frame-errors", "rx-short-frame-errors", "rx-non-octet-errors",
    "rx-crc-errors", "rx-overrun-errors", "rx-busy-errors", "rx-babbling-errors", "rx-truncated-frames",
    "ethernet-bus-error", "tx-babbling-errors", "tx-underrun-errors", "tx-timeout-errors",
    // The hardware counters, in register order from 0x680.
    "tx-rx-64-frames", "tx-rx-65-127-frames", "tx-rx-128-255-frames", "tx-rx-256-511-frames",
    "tx-rx-512-1023-frames", "tx-rx-1024-1518-frames", "tx-rx-1519-1522-good-vlan", "rx-bytes", "rx-packets",
    "rx-fcs-errors", "receive-multicast-packet", "receive-broadcast-packet", "rx-control-frame-packets",
    "rx-pause-frame-packets", "rx-unknown-op-code", "rx-alignment-error", "rx-frame-length-error",
    "rx-code-error", "rx-carrier-sense-error", "rx-undersize-packets", "rx-oversize-packets",
    "rx-fragmented-frames", "rx-jabber-frames", "rx-dropped-frames", "tx-byte-counter", "tx-packets",
    "tx-multicast-packets", "tx-broadcast-packets", "tx-pause-control-frames", "tx-deferral-packets",
    "tx-excessive-deferral-packets", "tx-single-collision-packets", "tx-multiple-collision-packets",
    "tx-late-collision-packets", "tx-excessive-collision-packets", "tx-total-collision", "reserved",
    "tx-dropped-frames", "tx-jabber-frames", "tx-fcs-errors", "tx-control-frames", "tx-oversize-frames",
    "tx-undersize-frames", "tx-fragmented-frames",
};
// This catches a missing or surplus name but not two names swapped, so a new counter needs its
// name inserted at the matching position.
static_assert(sizeof(stat_names) / ETH_GSTRING_LEN == GFAR_EXTRA_STATS_LEN + GFAR_RMON_COUNTERS);

etsec_controller *priv_of(net_device *dev) { return static_cast<etsec_controller *>(netdev_priv(dev)); }

// Spins until the old value returned by the atomic OR shows the bit clear, which means this caller
// is the one that set it. The caller then owns the bit and has to give it back with drop_resetting
// on its way out, or the next caller spins forever.
void take_resetting(etsec_controller *priv)
{
    while (__atomic_fetch_or(&priv->state, 1ul << GFAR_RESETTING, __ATOMIC_ACQ_REL) & (1ul << GFAR_RESETTING))
        barrier();
}
void drop_resetting(etsec_controller *priv)
{
    // The release half of the ordering makes the settings written under the bit visible to whoever
    // takes it next. Other state bits are left as they are.
    __atomic_fetch_and(&priv->state, ~(1ul << GFAR_RESETTING), __ATOMIC_ACQ_REL);
}

void gfar_gdrvinfo(net_device *, ioc_driver_info *info)
{
    (void)strscpy(info->driver, "gfar-enet", sizeof(info->driver));
}

int gfar_reglen(net_device *) { return GFAR_WINDOW_SIZE; }

void gfar_get_regs(net_device *dev, ioc_register_dump *, void *buf)
{
    // Reads the window of the first group, one 32-bit register at a time. ioread32be converts from
    // the device's big-endian layout, so the buffer holds words in CPU order. The buffer must have
    // room for the GFAR_WINDOW_SIZE bytes that gfar_reglen reports.
    const u8 *regs = priv_of(dev)->gfargrp[0].regs;
    auto *out = static_cast<u32 *>(buf);
    for (u32 i = 0; i < GFAR_WINDOW_SIZE / 4; i++)
        out[i] = ioread32be(regs + 4 * i);
}

u32 gfar_get_msglevel(net_device *dev) { return priv_of(dev)->msg_enable; }
void gfar_set_msglevel(net_device *dev, u32 level) { priv_of(dev)->msg_enable = level; }

// Nanoseconds a coalescing tick lasts at the PHY's speed.
unsigned int tick_ns(const phy_device *phydev)
{
    // Speeds other than 1000 and 100, an unknown one included, use the slowest tick. The result is
    // therefore never zero and usecs2ticks can divide by it.
    switch (phydev->speed) {
    case 1000:
        return 512;
    case 100:
        return 2560;
    default:
        return 25600;
    }
}
// Rounds down. The largest 16-bit tick count at the slowest speed gives 65535 * 25600 =
// 1677696000, which still fits in 32 bits before the division.
unsigned int ticks2usecs(const phy_device *phydev, unsigned int ticks) { return ticks * tick_ns(phydev) / 1000; }
unsigned int usecs2ticks(const phy_device *phydev, unsigned int usecs)
{
    // Rounds up, so a short non-zero delay does not become zero ticks. At 1000 Mb/s, 21
    // microseconds give (21000 + 511) / 512 = 42 ticks, and ticks2usecs turns 42 back into 21.
    // Zero stays zero. At slower speeds the value read back can be larger than the one set: 1
    // microsecond at 10 Mb/s is one tick and reads back as 25.
    unsigned int ns = tick_ns(phydev);
    return ((usecs * 1000 + ns - 1) / ns) & 0xffff;
}

int gfar_gcoalesce(net_device *dev, ioc_coalescing *c)
{
    etsec_controller *priv = priv_of(dev);
    if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_COALESCE))
        return -EOPNOTSUPP;
    // Ticks have no fixed length without a PHY speed, so the values cannot be converted.
    if (!dev->phydev)
        return -ENODEV;
    // Queue 0 stands for the rest because gfar_scoalesce stores one value in all queues of a
    // direction. The low 16 bits hold the timer in ticks, and the eight bits from bit 21 hold the
    // frame count.
    u32 rxic = priv->rx_queue[0]->rxic, txic = priv->tx_queue[0]->txic;
    c->param[COAL_RX_USECS] = ticks2usecs(dev->phydev, rxic & 0xffff);
    c->param[COAL_RX_MAX_FRAMES] = (rxic >> 21) & 0xff;
    c->param[COAL_TX_USECS] = ticks2usecs(dev->phydev, txic & 0xffff);
    c->param[COAL_TX_MAX_FRAMES] = (txic >> 21) & 0xff;
    return 0;
}

int check_coalesce(net_device *dev, u32 usecs, u32 frames)
{
    // Keeps usecs * 1000 in usecs2ticks within 32 bits: 65535 * 1000 is 65535000.
    if (usecs > 0xffff) {
        netdev_info(dev, "Coalescing is limited to %d microseconds\n", 0xffff);
        return -EINVAL;
    }
    // The frame count has eight bits in the register value, as the 0xff mask in gfar_gcoalesce
    // shows.
    if (frames > 0xff) {
        netdev_info(dev, "Coalescing is limited to %d frames\n", 0xff);
        return -EINVAL;
    }
    return 0;
}

int gfar_scoalesce(net_device *dev, ioc_coalescing *c)
{
    etsec_controller *priv = priv_of(dev);
    if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_COALESCE))
        return -EOPNOTSUPP;
    if (!dev->phydev)
        return -ENODEV;
    // Both directions are checked before anything is stored, so a bad transmit value does not
    // leave the receive half changed.
    int err = check_coalesce(dev, c->param[COAL_RX_USECS], c->param[COAL_RX_MAX_FRAMES]);
    if (!err)
        err = check_coalesce(dev, c->param[COAL_TX_USECS], c->param[COAL_TX_MAX_FRAMES]);
    if (err)
        return err;

    // From here to drop_resetting there must be no early return. While the bit is held,
    // gfar_set_nfc answers -EBUSY.
    take_resetting(priv);
    // Coalescing needs both a time and a frame count. If either is zero it is turned off for the
    // direction, though the register value is still computed and stored.
    const bool rx_on = c->param[COAL_RX_USECS] && c->param[COAL_RX_MAX_FRAMES];
    const u32 rxic = mk_ic_value(c->param[COAL_RX_MAX_FRAMES], usecs2ticks(dev->phydev, c->param[COAL_RX_USECS]));
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        priv->rx_queue[i]->rxcoalescing = rx_on;
        priv->rx_queue[i]->rxic = rxic;
    }
    const bool tx_on = c->param[COAL_TX_USECS] && c->param[COAL_TX_MAX_FRAMES];
    const u32 txic = mk_ic_value(c->param[COAL_TX_MAX_FRAMES], usecs2ticks(dev->phydev, c->param[COAL_TX_USECS]));
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        priv->tx_queue[i]->txcoalescing = tx_on;
        priv->tx_queue[i]->txic = txic;
    }
    // A running interface is stopped and started again after the new values are stored, and a
    // closed one has its MAC reset instead. An error from the start is kept in err so that the bit
    // is dropped before it is returned.
    if (dev->flags & IFF_UP) {
        gfar_stop_controller(dev);
        err = gfar_start_controller(dev);
    } else {
        gfar_reset_mac(priv);
    }
    drop_resetting(priv);
    return err;
}

void gfar_gringparam(net_device *dev, ioc_ring_sizes *r)
{
    etsec_controller *priv = priv_of(dev);
    // Mini and jumbo rings are reported with the same figures as the normal receive ring. Queue 0
    // is representative, as gfar_sringparam gives all queues of a direction the same size.
    r->rx_max_pending = r->rx_mini_max_pending = r->rx_jumbo_max_pending = GFAR_MAX_RING;
    r->tx_max_pending = GFAR_MAX_RING;
    r->rx_pending = r->rx_mini_pending = r->rx_jumbo_pending = priv->rx_queue[0]->rx_ring_size;
    r->tx_pending = priv->tx_queue[0]->tx_ring_size;
}

int check_ring(net_device *dev, u32 n)
{
    // Zero passes this test but fails the next one, because is_power_of_2(0) is false. A size of
    // 256 is a power of two, while 300 is turned down.
    if (n > GFAR_MAX_RING)
        return -EINVAL;
    if (!is_power_of_2(n)) {
        netdev_err(dev, "Ring sizes must be a power of 2\n");
        return -EINVAL;
    }
    return 0;
}

int gfar_sringparam(net_device *dev, ioc_ring_sizes *r)
{
    etsec_controller *priv = priv_of(dev);
    int err = check_ring(dev, r->rx_pending);
    if (!err)
        err = check_ring(dev, r->tx_pending);
    if (err)
        return err;
    // Both sizes have been accepted by now, so the only failure left is that of the restart. The
    // sizes change between stop and start, so the controller is not running while they are
    // rewritten. On a closed interface they are just recorded.
    take_resetting(priv);
    if (dev->flags & IFF_UP)
        gfar_stop_controller(dev);
    for (u32 i = 0; i < priv->num_rx_queues; i++)
        priv->rx_queue[i]->rx_ring_size = (u16)r->rx_pending;
    for (u32 i = 0; i < priv->num_tx_queues; i++)
        priv->tx_queue[i]->tx_ring_size = (u16)r->tx_pending;
    if (dev->flags & IFF_UP)
        err = gfar_start_controller(dev);
    drop_resetting(priv);
    return err;
}

void gfar_gpauseparam(net_device *dev, ioc_pause *p)
{
    etsec_controller *priv = priv_of(dev);
    p->autoneg = !!(priv->switches & GFAR_SW_PAUSE_AUTONEG);
    p->rx_pause = !!(priv->switches & GFAR_SW_RX_PAUSE);
    p->tx_pause = !!(priv->switches & GFAR_SW_TX_PAUSE);
}

// The request is kept in priv->switches, which gfar_gpauseparam reads back, and passed to the PHY.
// The MAC register is written here only when pause autonegotiation is off.
int gfar_spauseparam(net_device *dev, ioc_pause *p)
{
    etsec_controller *priv = priv_of(dev);
    phy_device *phydev = dev->phydev;
    if (!phydev)
        return -ENODEV;
    // The initialiser is positional: command, autoneg, receive, transmit. Validation comes before
    // the first change to the switches, so a refused request leaves the old settings in force.
    const ethtool_pauseparam_rec req = {p->cmd, p->autoneg, p->rx_pause, p->tx_pause};
    if (!phy_validate_pause(phydev, &req))
        return -EINVAL;
    // Both direction bits are cleared first so that a direction no longer requested does not
    // linger. The complement is computed as an int, hence the cast back to the width of the field.
    priv->switches &= (u8)~(GFAR_SW_RX_PAUSE | GFAR_SW_TX_PAUSE);
    phy_set_asym_pause(phydev, p->rx_pause, p->tx_pause);
    if (p->rx_pause)
        priv->switches |= GFAR_SW_RX_PAUSE;
    if (p->tx_pause)
        priv->switches |= GFAR_SW_TX_PAUSE;
    if (p->autoneg) {
        priv->switches |= GFAR_SW_PAUSE_AUTONEG;
    } else {
        // With forced pause there is no negotiation result to wait for, so the flow-control bits
        // go into MACCFG1 at once. The read-modify-write keeps the register's other bits, and
        // pause_tx_active follows the transmit bit.
        priv->switches &= (u8)~GFAR_SW_PAUSE_AUTONEG;
        u8 *regs = priv->gfargrp[0].regs;
        u32 cfg = gfar_read(regs, GFAR_MACCFG1) & ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        if (priv->switches & GFAR_SW_TX_PAUSE) {
            cfg |= MACCFG1_TX_FLOW;
            priv->pause_tx_active = 1;
        } else {
            priv->pause_tx_active = 0;
        }
        if (priv->switches & GFAR_SW_RX_PAUSE)
            cfg |= MACCFG1_RX_FLOW;
        gfar_write(regs, GFAR_MACCFG1, cfg);
    }
    return 0;
}

// The count has to agree with what gfar_gstrings copies and gfar_fill_stats writes, as the
// caller's buffers are sized from it. All three therefore depend on the same RMON flag.
int gfar_sset_count(net_device *dev, int set)
{
    if (set != ETH_SS_STATS)
        return -EOPNOTSUPP;
    return (priv_of(dev)->device_flags & FSL_GIANFAR_DEV_HAS_RMON) ? GFAR_EXTRA_STATS_LEN + GFAR_RMON_COUNTERS
                                                                   : GFAR_EXTRA_STATS_LEN;
}

void gfar_gstrings(net_device *dev, u32 set, u8 *names)
{
    if (set != ETH_SS_STATS)
        return;
    // The set was checked above, so the count cannot be the negative error and the conversion to
    // size_t holds. Without hardware counters the copy stops after the software names.
    int n = gfar_sset_count(dev, ETH_SS_STATS);
    memcpy(names, stat_names, (size_t)n * ETH_GSTRING_LEN);
}

void gfar_fill_stats(net_device *dev, ioc_statistics *, u64 *buf)
{
    etsec_controller *priv = priv_of(dev);
    // Walks the software counters as an array starting at rx_alloc_err. This relies on extra_stats
    // being consecutive atomic64_t members in the order of stat_names, so a new member must go in
    // at the same position in both.
    const atomic64_t *extra = &priv->extra_stats.rx_alloc_err;
    for (u32 i = 0; i < GFAR_EXTRA_STATS_LEN; i++)
        *buf++ = (u64)atomic64_read(&extra[i]);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
        const u8 *regs = priv->gfargrp[0].regs;
        // The hardware counters are 32 bits wide and are widened without being accumulated, so a
        // value shown here starts again from zero when its register wraps.
        for (u32 i = 0; i < GFAR_RMON_COUNTERS; i++)
            *buf++ = ioread32be(regs + GFAR_RMON + 4 * i);
    }
}

int gfar_get_ts_info(net_device *dev, ioc_timestamping *info)
{
    // This branch leaves tx_types and rx_filters as the caller passed them, since without the
    // timer there is no hardware mode to offer.
    etsec_controller *priv = priv_of(dev);
    // No clock driver for the controllers' 1588 timer exists here.
    info->phc_index = -1;
    if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER)) {
        info->so_timestamping = 0x18; // software receive and software reports
        return 0;
    }
    info->so_timestamping = 0x45; // hardware transmit, receive and raw
    info->tx_types = 0x3;         // off, on
    info->rx_filters = 0x3;       // none, all
    return 0;
}

// ---------------------------------------------------------------------------
// Receive classification.

// One filer entry into the hardware and the shadow together.
void write_filer(etsec_controller *priv, u32 idx, u32 ctrl, u32 prop)
{
    // The shadow is what ethflow_to_filer searches and rearranges, so filer changes should go
    // through this function to keep it equal to the hardware. The address register selects the row
    // and must be written before the control and property values.
    priv->ftp_rqfcr[idx] = ctrl;
    priv->ftp_rqfpr[idx] = prop;
    u8 *regs = priv->gfargrp[0].regs;
    gfar_write(regs, GFAR_RQFAR, idx);
    gfar_write(regs, GFAR_RQFCR, ctrl);
    gfar_write(regs, GFAR_RQFPR, prop);
}

int process_filer_changes(etsec_controller *priv)
{
    // The table is built in memory first. If building fails or the result is too long, neither the
    // hardware nor the shadow has been touched and the previous rules stay active.
    auto *tab = static_cast<etsec_filer_entry *>(kcalloc(MAX_FILER_CACHE_IDX, sizeof(etsec_filer_entry), GFP_KERNEL));
    if (!tab)
        return -ENOMEM;
    int n = gfar_filer_from_rules(&priv->rx_list, tab);
    // The limit is tighter than that of the scratch table: it keeps the last row free for the
    // closing entry written below.
    if (n >= 0 && n > (int)MAX_FILER_IDX - 1) {
        netdev_err(priv->ndev, "Rule not added: No free space!\n");
        n = -EBUSY;
    }
    if (n >= 0) {
        u32 i = 0;
        // Stops early at an all-zero entry, which is how kcalloc leaves unused ones. With no rules
        // n is 0, so nothing is copied here and the rows are blanked instead.
        for (; i < (u32)n && (tab[i].ctrl || tab[i].prop); i++)
            write_filer(priv, i, tab[i].ctrl, tab[i].prop);
        // Rows past the rules are set to no match, which also wipes what a longer earlier table
        // left there. The last row matches anything, so a frame that no rule claimed still ends on
        // a defined entry.
        for (; i < MAX_FILER_IDX; i++)
            write_filer(priv, i, RQFCR_CMP_NOMATCH, 0xffffffff);
        write_filer(priv, MAX_FILER_IDX, RQFCR_CMP_MATCH, 0);
    }
    kfree(tab);
    // The entry count is of no use to callers, so success becomes 0 and add_cls can treat any
    // non-zero result as an error.
    return n < 0 ? n : 0;
}

etsec_rx_rule *find_rule(etsec_controller *priv, u32 location)
{
    for (list_head *p = priv->rx_list.next; p != &priv->rx_list; p = p->next) {
        etsec_rx_rule *r = container_of(p, etsec_rx_rule, list);
        if (r->fs.location == location)
            return r;
    }
    return nullptr;
}

// The first rule turns the filer on, where the interface allows it.
int check_filer_hardware(etsec_controller *priv)
{
    // All wanted bits must be set, hence the comparison with want rather than a test for non-zero.
    // FIFO mode adds RCTRL_PRSFM to the requirement. RCTRL itself is only read here; what gets
    // written is RBIFX.
    u8 *regs = priv->gfargrp[0].regs;
    u32 want = RCTRL_PRSDEP_INIT;
    if (gfar_read(regs, GFAR_ECNTRL) & ECNTRL_FIFM) {
        netdev_notice(priv->ndev, "Interface in FIFO mode\n");
        want = RCTRL_PRSDEP_INIT | RCTRL_PRSFM;
    }
    if ((gfar_read(regs, GFAR_RCTRL) & want) == want) {
        netdev_info(priv->ndev, "Receive Queue Filtering enabled\n");
        gfar_write(regs, GFAR_RBIFX, RBIFX_DEFAULT);
        return 0;
    }
    netdev_warn(priv->ndev, "Receive Queue Filtering disabled\n");
    return -EOPNOTSUPP;
}

int add_cls(etsec_controller *priv, const ioc_flow_spec *fs)
{
    auto *rule = static_cast<etsec_rx_rule *>(kzalloc(sizeof(etsec_rx_rule), GFP_KERNEL));
    if (!rule)
        return -ENOMEM;
    // The stored copy has its masks complemented while fs keeps the user's. The checks below read
    // fs, where a non-zero mask means the user asked for that field. They only warn, and the rule
    // is still added without the unsupported part.
    gfar_rule_from_user(&rule->fs, fs);
    net_device *dev = priv->ndev;
    if (fs->flow_type & FLOW_EXT) {
        if (fs->m_ext.data[0] || fs->m_ext.data[1])
            netdev_warn(dev, "User-specific data not supported!\n");
        if (fs->m_ext.vlan_etype)
            netdev_warn(dev, "VLAN-etype not supported!\n");
    }
    if ((fs->flow_type & ~FLOW_EXT) == 0x0d && fs->h_u.raw[13] != 1)
        netdev_warn(dev, "IP-Version differing from IPv4 not supported!\n");

    int err;
    // The hardware is checked whenever the list is empty, so this happens again for the first rule
    // added after all others were deleted.
    if (list_empty(&priv->rx_list)) {
        err = check_filer_hardware(priv);
        if (err) {
            kfree(rule);
            return err;
        }
        list_add(&rule->list, &priv->rx_list);
    } else {
        // Keeps the list in ascending location order, which becomes the order of the filer
        // entries. With rules at 2, 5 and 9, a new 7 stops at 9 and goes in before it. A new 12
        // finds no larger location, so at stays the list head and list_add_tail appends.
        list_head *at = &priv->rx_list;
        for (list_head *p = priv->rx_list.next; p != &priv->rx_list; p = p->next) {
            etsec_rx_rule *r = container_of(p, etsec_rx_rule, list);
            if (r->fs.location == fs->location) {
                netdev_err(dev, "Rule not added: ID %d not free!\n", (int)fs->location);
                kfree(rule);
                return -EBUSY;
            }
            if (r->fs.location > fs->location) {
                at = p;
                break;
            }
        }
        list_add_tail(&rule->list, at);
    }
    // The rule must be on the list before the rebuild, because the table is generated from the
    // list. On failure the rebuild has written nothing, so unlinking the rule brings list, count
    // and hardware back into agreement.
    priv->rx_list_count++;
    err = process_filer_changes(priv);
    if (err) {
        list_del(&rule->list);
        priv->rx_list_count--;
        kfree(rule);
    }
    return err;
}

int del_cls(etsec_controller *priv, u32 location)
{
    etsec_rx_rule *r = find_rule(priv, location);
    if (!r)
        return -EINVAL;
    // The rule is unlinked before the rebuild so that the new table no longer contains it.
    // Removing the last one leaves an empty list, and the rebuild then blanks the filer down to
    // its closing entry.
    list_del(&r->list);
    kfree(r);
    priv->rx_list_count--;
    // The rebuild's own failure is the answer, not a silent success.
    return process_filer_changes(priv);
}

// Flow hashing over the class's cluster of the filer.
int ethflow_to_filer(etsec_controller *priv, u64 fields, u32 flow_type)
{
    // Finds the class's parse entry in the shadow, puts the hash entries below the cluster's end,
    // and moves the earlier entries to lower rows to make room.
    u32 cls;
    switch (flow_type) {
    case TCP_V4_FLOW:
        cls = RQFPR_IPV4 | RQFPR_TCP;
        break;
    case UDP_V4_FLOW:
        cls = RQFPR_IPV4 | RQFPR_UDP;
        break;
    case TCP_V6_FLOW:
        cls = RQFPR_IPV6 | RQFPR_TCP;
        break;
    case UDP_V6_FLOW:
        cls = RQFPR_IPV6 | RQFPR_UDP;
        break;
    default:
        netdev_err(priv->ndev, "Right now this class is not supported\n");
        return -EINVAL;
    }
    auto *saved = static_cast<etsec_filer_entry *>(kcalloc(MAX_FILER_IDX + 1, sizeof(etsec_filer_entry), GFP_KERNEL));
    if (!saved)
        return -ENOMEM;
    // Saved from the end: the last filled is saved[j + 1].
    int j = MAX_FILER_IDX;
    u32 i = 0;
    // Copies the entries from row 0 up to and including the parse entry, filling saved from its
    // end downwards. Reading saved upwards from j + 1 later yields the most recent entry first.
    // The array has MAX_FILER_IDX + 1 slots, so even a full scan fits.
    for (; i <= MAX_FILER_IDX; i++) {
        saved[j--] = {priv->ftp_rqfcr[i], priv->ftp_rqfpr[i]};
        if (priv->ftp_rqfcr[i] == (RQFCR_CLE | RQFCR_AND | RQFCR_PID_PARSE) && priv->ftp_rqfpr[i] == cls)
            break;
    }
    // Nothing has been written yet, so the filer is unchanged when the class has no parse entry.
    if (i > MAX_FILER_IDX) {
        netdev_err(priv->ndev, "No parse rule found, can't create hash rules\n");
        kfree(saved);
        return -EINVAL;
    }
    u32 l = i + 1;
    for (; l < MAX_FILER_IDX; l++) {
        u32 c = priv->ftp_rqfcr[l];
        // An entry with the cluster bit but no AND closes the cluster. It is replaced by the entry
        // that selects the hash table.
        if ((c & RQFCR_CLE) && !(c & RQFCR_AND)) {
            write_filer(priv, l, RQFCR_CLE | RQFCR_CMP_EXACT | RQFCR_HASHTBL_0 | RQFCR_PID_MASK, 0xffffffff);
            break;
        }
        // Chained entries inside the cluster, such as the hash fields of an earlier call, are
        // dropped here so that repeated calls do not pile them up.
        if (!(c & RQFCR_CLE) && (c & RQFCR_AND))
            continue;
        if (j >= 0)
            saved[j--] = {c, priv->ftp_rqfpr[l]};
    }
    // Rows are now filled downwards from just below the cluster's end. If that is row 103 and
    // fields is 0xf0, source address, destination address, source port and destination port take
    // rows 102, 101, 100 and 99, and the saved entries continue from 98.
    s32 cur = (s32)l - 1;
    constexpr struct {
        u64 bit;
        // Bit 0x02 appears twice because the destination MAC address is matched in two halves,
        // each with its own entry.
        u32 code;
    } hashed[] = {{0x02, RQFCR_PID_DAH}, {0x02, RQFCR_PID_DAL}, {0x04, RQFCR_PID_VID}, {0x10, RQFCR_PID_SIA},
                  {0x20, RQFCR_PID_DIA}, {0x08, RQFCR_PID_L4P}, {0x40, RQFCR_PID_SPT}, {0x80, RQFCR_PID_DPT}};
    for (const auto &h : hashed) {
        if (!(fields & h.bit) || cur < 0)
            continue;
        write_filer(priv, (u32)cur, RQFCR_HASHTBL_0 | RQFCR_HASH | RQFCR_AND | RQFCR_CMP_NOMATCH | h.code,
                    0xffffffff);
        cur--;
    }
    // The saved entries back, newest first, above the first one saved.
    for (int k = j + 1; k < (int)MAX_FILER_IDX && cur >= 0; k++) {
        // The saved entries are written in descending rows, which preserves their original
        // relative order. Row 0 ends the copying.
        write_filer(priv, (u32)cur, saved[k].ctrl, saved[k].prop);
        if (cur == 0)
            break;
        cur--;
    }
    priv->cur_filer_idx = cur < 0 ? 0 : (u32)cur;
    kfree(saved);
    return 0;
}

int gfar_set_nfc(net_device *dev, ioc_rx_classification *cmd)
{
    etsec_controller *priv = priv_of(dev);
    // A reset in progress is reported as busy instead of waited for. The mutex then serialises
    // changes to the rule list and the filer shadow against each other.
    if (__atomic_load_n(&priv->state, __ATOMIC_ACQUIRE) & (1ul << GFAR_RESETTING))
        return -EBUSY;
    mutex_lock(&priv->rx_queue_access);
    int err;
    switch (cmd->cmd) {
    case ETHTOOL_SRXCLSRLINS:
        // The cookie is either the discard marker or a receive queue index, so eight queues allow
        // 0 to 7. This must hold before gfar_filer_from_rules shifts the cookie into a control
        // word.
        if ((cmd->fs.ring_cookie != RX_CLS_FLOW_DISC && cmd->fs.ring_cookie >= priv->num_rx_queues) ||
            cmd->fs.location >= MAX_FILER_IDX) {
            err = -EINVAL;
            break;
        }
        err = add_cls(priv, &cmd->fs);
        break;
    case ETHTOOL_SRXCLSRLDEL:
        err = del_cls(priv, cmd->fs.location);
        break;
    case ETHTOOL_SRXFH:
        err = ethflow_to_filer(priv, cmd->data, cmd->flow_type);
        break;
    default:
        err = -EINVAL;
        break;
    }
    mutex_unlock(&priv->rx_queue_access);
    return err;
}

int gfar_get_nfc(net_device *dev, ioc_rx_classification *cmd, u32 *rule_locs)
{
    etsec_controller *priv = priv_of(dev);
    switch (cmd->cmd) {
    case ETHTOOL_GRXRINGS:
        cmd->data = priv->num_rx_queues;
        return 0;
    case ETHTOOL_GRXCLSRLCNT:
        cmd->rule_cnt = priv->rx_list_count;
        return 0;
    case ETHTOOL_GRXCLSRULE: {
        etsec_rx_rule *r = find_rule(priv, cmd->fs.location);
        if (!r)
            return -EINVAL;
        gfar_rule_from_user(&cmd->fs, &r->fs); // complementing again gives the user's masks
        return 0;
    }
    case ETHTOOL_GRXCLSRLALL: {
        u32 n = 0;
        for (list_head *p = priv->rx_list.next; p != &priv->rx_list; p = p->next) {
            // Checked before the store, so rule_locs is not written past the room given in
            // rule_cnt. On success rule_cnt is replaced by the number of locations stored, and
            // data carries the bound that gfar_set_nfc puts on locations.
            if (n == cmd->rule_cnt)
                return -EMSGSIZE;
            rule_locs[n++] = container_of(p, etsec_rx_rule, list)->fs.location;
        }
        cmd->data = MAX_FILER_IDX;
        cmd->rule_cnt = n;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

} // namespace

constexpr ethtool_ops gfar_ethtool_ops = {
    .coalesce_params_supported = coal_bit(COAL_RX_USECS) | coal_bit(COAL_RX_MAX_FRAMES) | coal_bit(COAL_TX_USECS) |
                                 coal_bit(COAL_TX_MAX_FRAMES),
    .read_driver_info = gfar_gdrvinfo,
    .register_dump_size = gfar_reglen,
    .read_register_dump = gfar_get_regs,
    .read_message_level = gfar_get_msglevel,
    .write_message_level = gfar_set_msglevel,
    .read_link_up = ethtool_op_get_link,
    .read_coalescing = gfar_gcoalesce,
    .write_coalescing = gfar_scoalesce,
    .read_ring_sizes = gfar_gringparam,
    .write_ring_sizes = gfar_sringparam,
    .read_pause = gfar_gpauseparam,
    .write_pause = gfar_spauseparam,
    .fill_strings = gfar_gstrings,
    .fill_statistics = gfar_fill_stats,
    .string_set_size = gfar_sset_count,
    .read_rx_classification = gfar_get_nfc,
    .write_rx_classification = gfar_set_nfc,
    .read_timestamping_info = gfar_get_ts_info,
    // The controller has a PHY only while the interface is open: -ENODEV
    // otherwise.
    .read_link_settings = phy_ethtool_get_link_ksettings,
    .write_link_settings = phy_ethtool_set_link_ksettings,
};
// 0x33 is bits 0, 1, 4 and 5. The assertion fails if the numbering of the coalescing parameters
// shifts or a parameter is added to the mask without thought.
static_assert(gfar_ethtool_ops.coalesce_params_supported == 0x33);
