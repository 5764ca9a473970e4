// A device for the ethtool fuzz targets whose driver fills every slot of
// the table with bounded, consistent answers, on the devices of
// fuzz_netdev.h.
#pragma once
#include "fuzz_netdev.h"
#include <net/ethtool.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>

namespace fuzz_ethtool {

// Acts as a stub driver whose callbacks answer from constants or from the globals here. Several
// write callbacks store into those globals and the matching reads return them, so settings carry
// over from one input to the next, and no callback distinguishes between devices. Callbacks that
// fill a caller's buffer mostly rely on the size callbacks having been used to allocate it, so
// each such pair must change together. start() attaches the finished table to the first fuzz
// device.
inline ioc_ring_sizes ring = {0, 512, 0, 0, 512, 256, 0, 0, 256};
inline ioc_channels ch = {0, 4, 4, 1, 8, 1, 1, 0, 2};
inline ioc_coalescing coal = {};
inline ioc_eee eee = {};
inline ioc_pause pause_rec = {};
inline u32 msg = 0, pflags = 0;
// The 16 entries must agree with table_size(), because get_rss() and set_rss() copy the whole
// array whatever the caller's buffer holds.
inline u32 rss_table[16];
inline u8 rss_key[40];

inline void drvinfo(net_device *, ioc_driver_info *i) { strcpy(i->driver, "fuzz"); }
inline int regs_len(net_device *) { return 64; }
// Writes 64 bytes without looking at the caller's length, so buf must be sized by regs_len().
inline void regs(net_device *, ioc_register_dump *r, void *buf)
{
    r->version = 1;
    memset(buf, 0x5a, 64);
}
inline void get_wol(net_device *, ioc_wake_on_lan *w) { w->supported = 0x7f; }
inline int set_wol(net_device *, ioc_wake_on_lan *) { return 0; }
inline u32 get_msg(net_device *) { return msg; }
inline void set_msg(net_device *, u32 v) { msg = v; }
inline int nway(net_device *) { return 0; }
inline u32 link_up(net_device *) { return 1; }
inline int ext_state(net_device *, link_extended_state *s)
{
    s->state = 1;
    s->sub_state = 2;
    return 0;
}
inline int ee_len(net_device *) { return 512; }
// One function fills three slots: EEPROM read, EEPROM write and module EEPROM read. The offset is
// ignored.
inline int ee_io(net_device *, ioc_eeprom_window *ee, u8 *data)
{
    // Trapping before the memset turns an oversized window from the caller into a crash at this
    // point.
    if (ee->len > 4096)
        __builtin_trap();
    memset(data, 0x11, ee->len);
    return 0;
}
inline int get_coal(net_device *, ioc_coalescing *c)
{
    *c = coal;
    return 0;
}
// Stores the record whole and unchecked; the next get_coal() hands it back.
inline int set_coal(net_device *, ioc_coalescing *c)
{
    coal = *c;
    return 0;
}
inline void get_ring(net_device *, ioc_ring_sizes *r) { *r = ring; }
// A value equal to its maximum passes. One above it is refused before either size is stored, so a
// failed call leaves ring unchanged.
inline int set_ring(net_device *, ioc_ring_sizes *r)
{
    if (r->rx_pending > ring.rx_max_pending || r->tx_pending > ring.tx_max_pending)
        return -EINVAL;
    ring.rx_pending = r->rx_pending;
    ring.tx_pending = r->tx_pending;
    return 0;
}
inline void pause_stats(net_device *, pause_counters *s) { s->tx_pause_frames = 3; }
inline void get_pause(net_device *, ioc_pause *p) { *p = pause_rec; }
inline int set_pause(net_device *, ioc_pause *p)
{
    pause_rec = *p;
    return 0;
}
// The caller sets t->len; with the two tests sset() reports, the results are 0 and 1.
inline void self_test(net_device *, ioc_self_test *t, u64 *res)
{
    for (u32 i = 0; i < t->len; i++)
        res[i] = i;
}
// These counts size the callers' arrays, so they must match what the fillers write: stats() stores
// three values and phy_stats() one.
inline int sset(net_device *, int set)
{
    switch (set) {
    case ETH_SS_TEST: return 2;
    case ETH_SS_STATS: return 3;
    case ETH_SS_PRIV_FLAGS: return 2;
    case ETH_SS_PHY_STATS: return 1;
    default: return -EOPNOTSUPP;
    }
}
// Names sit in fixed 32-byte slots, so entry 2 starts at byte 64. For an unknown set sset() is
// negative, the loop never runs and names stays untouched.
inline void strings(net_device *dev, u32 set, u8 *names)
{
    const int n = sset(dev, (int)set);
    for (int i = 0; i < n; i++)
        snprintf(reinterpret_cast<char *>(names) + 32 * i, 32, "s%u-%d", set, i);
}
inline int identify(net_device *, int) { return -EINVAL; } // never blinks: no sleeping
inline void stats(net_device *, ioc_statistics *, u64 *c)
{
    for (int i = 0; i < 3; i++)
        c[i] = (u64)i;
}
inline int begin(net_device *) { return 0; }
inline void complete(net_device *) {}
inline u32 get_pflags(net_device *) { return pflags; }
// Keeps just the two flags that sset() counts: a request of 7 is stored as 3.
inline int set_pflags(net_device *, u32 v)
{
    pflags = v & 3;
    return 0;
}
inline int get_rxnfc(net_device *, ioc_rx_classification *c, u32 *locs)
{
    switch (c->cmd) {
    case ETHTOOL_GRXRINGS:
        c->data = 4;
        return 0;
    case ETHTOOL_GRXCLSRLCNT:
        c->rule_cnt = 3;
        return 0;
    case ETHTOOL_GRXCLSRLALL:
        // On entry rule_cnt is the room in locs: with 2, only locs[0] and locs[1] are written.
        for (u32 i = 0; i < c->rule_cnt && i < 3; i++)
            locs[i] = i;
        c->rule_cnt = 3;
        return 0;
    case ETHTOOL_GRXFH:
        c->data = 0xf0;
        return 0;
    default:
        return -EINVAL;
    }
}
inline int set_rxnfc(net_device *, ioc_rx_classification *) { return 0; }
// A nonzero byte 127 means the name has no terminator there, and is refused.
inline int flash(net_device *, ioc_flash *f) { return f->data[127] ? -EINVAL : 0; }
// Clears bit 0 and leaves the others, so a request of 7 comes back as 6, a partly completed reset.
inline int reset(net_device *, u32 *flags)
{
    *flags &= ~1u;
    return 0;
}
inline u32 key_size(net_device *) { return sizeof(rss_key); }
inline u32 table_size(net_device *) { return 16; }
// Each output is optional and skipped when null. The hash function reads as 1 whatever was set,
// since set_rss() ignores that argument.
inline int get_rss(net_device *, u32 *t, u8 *k, u8 *h)
{
    if (t)
        memcpy(t, rss_table, sizeof(rss_table));
    if (k)
        memcpy(k, rss_key, sizeof(rss_key));
    if (h)
        *h = 1;
    return 0;
}
inline int set_rss(net_device *, const u32 *t, const u8 *k, u8)
{
    if (t)
        memcpy(rss_table, t, sizeof(rss_table));
    if (k)
        memcpy(rss_key, k, sizeof(rss_key));
    return 0;
}
inline int get_rss_ctx(net_device *d, u32 *t, u8 *k, u8 *h, u32) { return get_rss(d, t, k, h); }
// An allocation request gets identifier 1. All contexts share the one table and key, so writing a
// context also changes what get_rss() returns.
inline int set_rss_ctx(net_device *d, const u32 *t, const u8 *k, u8 h, u32 *ctx, bool)
{
    if (*ctx == RSS_CONTEXT_ALLOC)
        *ctx = 1;
    return set_rss(d, t, k, h);
}
inline void get_ch(net_device *, ioc_channels *c) { *c = ch; }
inline int set_ch(net_device *, ioc_channels *c)
{
    ch = *c;
    return 0;
}
inline int dump_flag(net_device *, ioc_dump *d)
{
    d->len = 100;
    d->flag = 1;
    return 0;
}
// Fills as many bytes as the caller's d->len says; dump_flag() is where the length of 100 comes
// from.
inline int dump_data(net_device *, ioc_dump *d, void *buf)
{
    memset(buf, 0x22, d->len);
    return 0;
}
inline int set_dump(net_device *, ioc_dump *) { return 0; }
inline int ts(net_device *, ioc_timestamping *t)
{
    t->so_timestamping = 0x45;
    t->tx_types = 3;
    t->rx_filters = 1;
    t->phc_index = -1;
    return 0;
}
inline int mod_info(net_device *, ioc_module_info *m)
{
    m->type = 1;
    m->eeprom_len = 256;
    return 0;
}
inline int get_eee(net_device *, ioc_eee *e)
{
    *e = eee;
    return 0;
}
inline int set_eee(net_device *, ioc_eee *e)
{
    eee = *e;
    return 0;
}
// Sets every byte to 1, so any value length is fully initialised; a 4-byte value reads 0x01010101.
inline int tunable(net_device *, const ioc_tunable *t, void *v)
{
    memset(v, 1, t->len);
    return 0;
}
inline int set_tunable(net_device *, const ioc_tunable *, const void *) { return 0; }
// Serves both read and write. Echoing the queue number makes answers differ by queue: queue 3
// returns param[0] = 3.
inline int q_coal(net_device *, u32 q, ioc_coalescing *c)
{
    c->param[0] = q;
    return 0;
}
// The modes are kept consistent: the advertised bits are a subset of the supported ones, and the
// partner's single bit lies in both.
inline int get_ks(net_device *, link_mode_settings *ks)
{
    ks->base.speed = 1000;
    ks->base.duplex = 1;
    ks->base.autoneg = 1;
    ks->supported_modes.words[0] = 0x602f;
    ks->advertised_modes.words[0] = 0x2f;
    ks->partner_modes.words[0] = 0x20;
    return 0;
}
inline int set_ks(net_device *, const link_mode_settings *) { return 0; }
inline int get_fec(net_device *, ioc_fec *f)
{
    f->fec = 2;
    return 0;
}
inline int set_fec(net_device *, ioc_fec *) { return 0; }
inline void phy_stats(net_device *, ioc_statistics *, u64 *c) { c[0] = 9; }

inline constexpr ethtool_ops every_slot = {
    .coalesce_params_supported = 0x3fffff,
    .read_driver_info = drvinfo,
    .register_dump_size = regs_len,
    .read_register_dump = regs,
    .read_wake_on_lan = get_wol,
    .write_wake_on_lan = set_wol,
    .read_message_level = get_msg,
    .write_message_level = set_msg,
    .restart_autoneg = nway,
    .read_link_up = link_up,
    .read_link_extended_state = ext_state,
    .eeprom_size = ee_len,
    .read_eeprom = ee_io,
    .write_eeprom = ee_io,
    .read_coalescing = get_coal,
    .write_coalescing = set_coal,
    .read_ring_sizes = get_ring,
    .write_ring_sizes = set_ring,
    .read_pause_statistics = pause_stats,
    .read_pause = get_pause,
    .write_pause = set_pause,
    .run_self_test = self_test,
    .fill_strings = strings,
    .identify_port = identify,
    .fill_statistics = stats,
    .request_begin = begin,
    .request_complete = complete,
    .read_private_flags = get_pflags,
    .write_private_flags = set_pflags,
    .string_set_size = sset,
    .read_rx_classification = get_rxnfc,
    .write_rx_classification = set_rxnfc,
    .flash_firmware = flash,
    .reset_components = reset,
    .rss_key_size = key_size,
    .rss_table_size = table_size,
    .read_rss = get_rss,
    .write_rss = set_rss,
    .read_rss_context = get_rss_ctx,
    .write_rss_context = set_rss_ctx,
    .read_channels = get_ch,
    .write_channels = set_ch,
    .read_dump_flag = dump_flag,
    .read_dump_data = dump_data,
    .write_dump_flag = set_dump,
    .read_timestamping_info = ts,
    .read_module_info = mod_info,
    .read_module_eeprom = ee_io,
    .read_eee = get_eee,
    .write_eee = set_eee,
    .read_tunable = tunable,
    .write_tunable = set_tunable,
    .read_queue_coalescing = q_coal,
    .write_queue_coalescing = q_coal,
    .read_link_settings = get_ks,
    .write_link_settings = set_ks,
    .read_fec = get_fec,
    .write_fec = set_fec,
    .fill_phy_statistics = phy_stats,
    .read_phy_tunable = tunable,
    .write_phy_tunable = set_tunable,
};

// Device "fz0" gets the table.
inline net_device *start()
{
    // Must come first, as devs[0] is read right after it.
    fuzz_netdev::start();
    net_device *dev = fuzz_netdev::devs[0];
    dev->ethtool_table = &every_slot;
    // Assigned again on each call, unlike the stored settings above, which keep their last values.
    dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_GRO | NETIF_F_RXCSUM;
    return dev;
}

} // namespace fuzz_ethtool
