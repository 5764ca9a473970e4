// The UCC Ethernet driver's ethtool table: driver information, the
// register dump, message level, ring lengths, pause, the statistics and
// their names, and link settings through the PHY library. The MAC window
// and the engine's statistics records exist only while the interface is
// open; each read here copes with their absence.
#include "ucc_geth.h"
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <net/ethtool.h>
#include <asm/io.h>

namespace {

// The order is the register order: name i labels the word at UGETH_HW_COUNTERS + 4 * i, so
// "tx-bytes-ok", at index 6, is read from 0x198. Moving a name without moving its counter
// mislabels the value. Rows have the fixed width ETH_GSTRING_LEN, which lets uec_get_strings copy
// the table in one block.
constexpr char hw_stat_gstrings[][ETH_GSTRING_LEN] = {
    "tx-64-frames",        "tx-65-127-frames",    "tx-128-255-frames",   "rx-64-frames",
    "rx-65-127-frames",    "rx-128-255-frames",   "tx-bytes-ok",         "tx-pause-frames",
    "tx-multicast-frames", "tx-broadcast-frames", "rx-frames",           "rx-bytes-ok",
    "rx-bytes-all",        "rx-multicast-frames", "rx-broadcast-frames", "stats-counter-carry",
    "stats-counter-mask",  "rx-dropped-frames",
};
// Dividing the table size by the row width gives the number of names. Names and values are emitted
// by separate functions, so a mismatch would otherwise show up only as shifted statistics.
static_assert(sizeof(hw_stat_gstrings) / ETH_GSTRING_LEN == UEC_HW_STATS_LEN);

constexpr char tx_fw_stat_gstrings[][ETH_GSTRING_LEN] = {
    "tx-single-collision",     "tx-multiple-collision", "tx-late-collision",
    "tx-aborted-frames",       "tx-lost-frames",        "tx-carrier-sense-errors",
    "tx-frames-ok",            "tx-excessive-differ-frames", "tx-256-511-frames",
    "tx-512-1023-frames",      "tx-1024-1518-frames",   "tx-jumbo-frames",
};
static_assert(sizeof(tx_fw_stat_gstrings) / ETH_GSTRING_LEN == UEC_TX_FW_STATS_LEN);

// The "reserved" rows hold places in the engine's record: words 9, 10 and 19 have no named
// counter, and dropping their rows would shift the labels after them. The last name, at index 23,
// has no word behind it.
constexpr char rx_fw_stat_gstrings[][ETH_GSTRING_LEN] = {
    "rx-crc-errors",        "rx-alignment-errors",   "rx-in-range-length-errors", "rx-out-of-range-length-errors",
    "rx-too-long-frames",   "rx-runt",               "rx-very-long-event",        "rx-symbol-errors",
    "rx-busy-drop-frames",  "reserved",              "reserved",                  "rx-mismatch-drop-frames",
    "rx-small-than-64",     "rx-256-511-frames",     "rx-512-1023-frames",        "rx-1024-1518-frames",
    "rx-jumbo-frames",      "rx-mac-error-loss",     "rx-pause-frames",           "reserved",
    "rx-vlan-removed",      "rx-vlan-replaced",      "rx-vlan-inserted",          "rx-ip-checksum-errors",
};
static_assert(sizeof(rx_fw_stat_gstrings) / ETH_GSTRING_LEN == UEC_RX_FW_STATS_LEN);

ucc_eth_controller *priv_of(net_device *dev) { return static_cast<ucc_eth_controller *>(netdev_priv(dev)); }

void uec_get_drvinfo(net_device *, ioc_driver_info *info)
{
    (void)strscpy(info->driver, "ucc_geth", sizeof(info->driver));
    (void)strscpy(info->bus_info, "QUICC ENGINE", sizeof(info->bus_info));
}

// A size in bytes that must match what uec_get_regs writes: 128 words of 4 bytes.
int uec_get_regs_len(net_device *) { return (int)UCC_GETH_WINDOW_SIZE; }

void uec_get_regs(net_device *dev, ioc_register_dump *, void *p)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    if (!ugeth->ug_regs)
        return; // closed: the buffer stays as the core zeroed it
    auto *out = static_cast<u32 *>(p);
    // Walks the window in 32-bit steps, the last at offset 0x1fc. ioread32be turns the big-endian
    // registers into CPU order, so the dump holds plain numbers.
    for (unsigned int i = 0; i < UCC_GETH_WINDOW_SIZE / 4; i++)
        out[i] = ioread32be(ugeth->ug_regs + 4 * i);
}

u32 uec_get_msglevel(net_device *dev) { return priv_of(dev)->msg_enable; }
void uec_set_msglevel(net_device *dev, u32 level) { priv_of(dev)->msg_enable = level; }

// Reports queue 0 for the whole device and repeats its receive length in the mini and jumbo
// fields. The maximum of 0xffff is the largest value that the u16 length fields can hold.
void uec_get_ringparam(net_device *dev, ioc_ring_sizes *ring)
{
    ucc_eth_params *ug = priv_of(dev)->ug_info;
    ring->rx_max_pending = 0xffff;
    ring->rx_mini_max_pending = 0xffff;
    ring->rx_jumbo_max_pending = 0xffff;
    ring->tx_max_pending = 0xffff;
    ring->rx_pending = ug->bdRingLenRx[0];
    ring->rx_mini_pending = ug->bdRingLenRx[0];
    ring->rx_jumbo_pending = ug->bdRingLenRx[0];
    ring->tx_pending = ug->bdRingLenTx[0];
}

// Checks the sizes before the interface state, so a bad length gives -EINVAL even while the
// interface is up. Nothing is stored until all checks have passed, and a refused request leaves
// the record as it was.
int uec_set_ringparam(net_device *dev, ioc_ring_sizes *ring)
{
    ucc_eth_params *ug = priv_of(dev)->ug_info;
    if (ring->rx_pending < UCC_GETH_RX_BD_RING_SIZE_MIN) {
        netdev_info(dev, "RxBD ring size must be no smaller than %d\n", (int)UCC_GETH_RX_BD_RING_SIZE_MIN);
        return -EINVAL;
    }
    if (ring->rx_pending % UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT) {
        netdev_info(dev, "RxBD ring size must be multiple of %d\n", (int)UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT);
        return -EINVAL;
    }
    if (ring->tx_pending < UCC_GETH_TX_BD_RING_SIZE_MIN) {
        netdev_info(dev, "TxBD ring size must be no smaller than %d\n", (int)UCC_GETH_TX_BD_RING_SIZE_MIN);
        return -EINVAL;
    }
    // The rings of a running interface were built for the current lengths. Changing the record
    // under them would leave the stored length and the allocated ring in disagreement.
    if (netif_running(dev))
        return -EBUSY;
    // Goes into the parameter record only, for queue 0; the new lengths take effect when the rings
    // are next built.
    ug->bdRingLenRx[0] = (u16)ring->rx_pending;
    ug->bdRingLenTx[0] = (u16)ring->tx_pending;
    return 0;
}

void uec_get_pauseparam(net_device *dev, ioc_pause *pause)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    // With the interface closed there is no PHY to ask: reported off.
    pause->autoneg = ugeth->phydev ? ugeth->phydev->autoneg : 0;
    // The pause fields are set to 1 or left alone, so a direction that is off shows correctly only
    // if the caller passed the structure in zeroed. The values are the requested settings from the
    // record, not a reading of MACCFG1.
    if (ugeth->ug_info->receiveFlowControl)
        pause->rx_pause = 1;
    if (ugeth->ug_info->transmitFlowControl)
        pause->tx_pause = 1;
}

int uec_set_pauseparam(net_device *dev, ioc_pause *pause)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    ucc_eth_params *ug = ugeth->ug_info;
    // Stored ahead of the early returns below, so the request is kept for the next open even when
    // no register can be written now.
    ug->receiveFlowControl = (int)pause->rx_pause;
    ug->transmitFlowControl = (int)pause->tx_pause;
    // Both pointers are needed: the PHY to learn whether autonegotiation is on, and the window for
    // the register writes further down.
    if (!ugeth->phydev || !ugeth->ug_regs)
        return 0; // applied at the next initialisation
    // With autonegotiation on, the registers stay untouched and the stored request waits for a
    // re-open. The call still returns 0, and the message is the only hint that the change is not
    // yet in force.
    if (ugeth->phydev->autoneg) {
        if (netif_running(dev))
            netdev_info(dev, "Please re-open the interface\n");
        return 0;
    }
    // Both values share one register. The cast to u32 comes before the shift so that the period
    // moves up as an unsigned value: a period of 0x1234 and an extension of 0x0005 give
    // 0x12340005.
    ugeth_write(ugeth, UGETH_UEMPR, (u32)ug->pausePeriod << 16 | ug->extensionField);
    ucc_fast *uf = ugeth->uccf->uf_regs;
    // Read and written back because the register also carries the other protocol mode bits, which
    // must survive a pause change.
    iowrite32be(ioread32be(&uf->upsmr) | ug->aufc, &uf->upsmr);
    // Both directions follow the request, so pause can be switched off.
    u32 maccfg1 = ugeth_read(ugeth, UGETH_MACCFG1) & ~(MACCFG1_FLOW_RX | MACCFG1_FLOW_TX);
    if (ug->receiveFlowControl)
        maccfg1 |= MACCFG1_FLOW_RX;
    if (ug->transmitFlowControl)
        maccfg1 |= MACCFG1_FLOW_TX;
    // One write changes both directions and keeps the remaining bits. With 0x35 in the register
    // and only receive pause requested, clearing 0x30 leaves 0x05 and adding 0x20 gives 0x25, so
    // the enable bits stay set.
    ugeth_write(ugeth, UGETH_MACCFG1, maccfg1);
    return 0;
}

// Sizes the name and value buffers for the two functions below, so all three must test the same
// mode bits and add the same lengths. Hardware plus firmware transmit, for example, gives 18 + 12
// = 30. String sets other than the statistics are refused.
int uec_get_sset_count(net_device *dev, int sset)
{
    if (sset != ETH_SS_STATS)
        return -EOPNOTSUPP;
    u32 mode = priv_of(dev)->ug_info->statisticsMode;
    int len = 0;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
        len += UEC_HW_STATS_LEN;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX)
        len += UEC_TX_FW_STATS_LEN;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
        len += UEC_RX_FW_STATS_LEN;
    return len;
}

// Ignores the set number, since uec_get_sset_count gives a size for ETH_SS_STATS alone. The blocks
// are packed without gaps: with only the firmware transmit bit set, its names start at the
// beginning of the buffer.
void uec_get_strings(net_device *dev, u32, u8 *buf)
{
    u32 mode = priv_of(dev)->ug_info->statisticsMode;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE) {
        memcpy(buf, hw_stat_gstrings, sizeof(hw_stat_gstrings));
        buf += sizeof(hw_stat_gstrings);
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        memcpy(buf, tx_fw_stat_gstrings, sizeof(tx_fw_stat_gstrings));
        buf += sizeof(tx_fw_stat_gstrings);
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
        memcpy(buf, rx_fw_stat_gstrings, sizeof(rx_fw_stat_gstrings));
}

// Emits the blocks in the order used by uec_get_strings. A missing source still fills its slots
// with zeros, so data moves on by the full block and later values stay under their names.
void uec_get_ethtool_stats(net_device *dev, ioc_statistics *, u64 *data)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    u32 mode = ugeth->ug_info->statisticsMode;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE) {
        for (unsigned int i = 0; i < UEC_HW_STATS_LEN; i++)
            *data++ = ugeth->ug_regs ? ioread32be(ugeth->ug_regs + UGETH_HW_COUNTERS + 4 * i) : 0;
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        // Taken once before the loop; when it is null, the block becomes twelve zeros.
        const u8 *p = ugeth->p_tx_fw_statistics_pram;
        for (unsigned int i = 0; i < UEC_TX_FW_STATS_LEN; i++)
            *data++ = p ? ioread32be(p + 4 * i) : 0;
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX) {
        const u8 *p = ugeth->p_rx_fw_statistics_pram;
        // The record has one word fewer than the names: the last reads 0.
        for (unsigned int i = 0; i < UEC_RX_FW_STATS_LEN; i++)
            *data++ = p && i < UEC_RX_FW_STATS_WORDS ? ioread32be(p + 4 * i) : 0;
    }
}

int uec_get_ksettings(net_device *dev, link_mode_settings *cmd)
{
    // The PHY is attached only while the interface is open, so link settings cannot be read on a
    // closed one.
    phy_device *phydev = priv_of(dev)->phydev;
    if (!phydev)
        return -ENODEV;
    (void)phy_ethtool_ksettings_get(phydev, cmd);
    return 0;
}

int uec_set_ksettings(net_device *dev, const link_mode_settings *cmd)
{
    phy_device *phydev = priv_of(dev)->phydev;
    if (!phydev)
        return -ENODEV;
    // The PHY library checks the request, and its result goes back to the caller unchanged.
    return phy_ethtool_ksettings_set(phydev, cmd);
}

} // namespace

// A constexpr object at namespace scope would normally be private to its source file. The earlier
// extern declaration in ucc_geth.h gives this one external linkage, so that header must stay
// included above. The functions in the unnamed namespace are reached from outside through this
// table.
constexpr ethtool_ops uec_ethtool_ops = {
    .read_driver_info = uec_get_drvinfo,
    .register_dump_size = uec_get_regs_len,
    .read_register_dump = uec_get_regs,
    .read_message_level = uec_get_msglevel,
    .write_message_level = uec_set_msglevel,
    .restart_autoneg = phy_ethtool_nway_reset,
    .read_link_up = ethtool_op_get_link,
    .read_ring_sizes = uec_get_ringparam,
    .write_ring_sizes = uec_set_ringparam,
    .read_pause = uec_get_pauseparam,
    .write_pause = uec_set_pauseparam,
    .fill_strings = uec_get_strings,
    .fill_statistics = uec_get_ethtool_stats,
    .string_set_size = uec_get_sset_count,
    .read_timestamping_info = ethtool_op_get_ts_info,
    .read_link_settings = uec_get_ksettings,
    .write_link_settings = uec_set_ksettings,
};

// All devices share the one constant table; per-device state is looked up from the net_device
// passed to each call.
void ucc_eth_set_ethtool_ops(net_device *dev) { dev->ethtool_table = &uec_ethtool_ops; }
