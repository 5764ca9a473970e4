// The settings ioctl: a command number and a command record behind the
// request's user pointer, answered through the device's ethtool table.
// Runs under the configuration lock the device ioctl code took.
#include <net/devlink.h>
#include <net/ethtool.h>
#include <net/dev_ioctl.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/utsname.h>
#include <morvu/timer.h>
#include <morvu/sched.h>
#include <morvu/device.h>

namespace {

using uptr = u8 __user *;

// _copy_from_user and _copy_to_user return the number of bytes left uncopied, so these helpers are
// true only for a complete copy; a partial one counts as a fault.
bool copy_in(void *dst, const void __user *src, size_t n) { return _copy_from_user(dst, src, n) == 0; }
bool copy_out(void __user *dst, const void *src, size_t n) { return _copy_to_user(dst, src, n) == 0; }

// Permission class of the commands anyone may issue.
bool ethtool_cmd_is_open(u32 cmd)
{
    // Codes not listed fall to the default and need CAP_NET_ADMIN in the dispatcher, so a newly
    // added command is restricted until it is put here. Per-queue requests are looked up by their
    // sub-command.
    switch (cmd) {
    case 0x01: case 0x03: case 0x07: case 0x0a: case 0x0e: case 0x10: case 0x12: case 0x14: case 0x16:
    case 0x18: case 0x1b: case 0x1d: case 0x1e: case 0x20: case 0x21: case 0x23: case 0x25: case 0x27:
    case 0x29: case 0x2b: case 0x2d: case 0x2e: case 0x2f: case 0x30: case 0x37: case 0x38: case 0x3a:
    case 0x3c: case 0x41: case 0x44: case 0x46: case 0x48: case 0x4a: case 0x4c: case 0x4e: case 0x50:
        return true;
    default:
        return false;
    }
}

// The feature groups of the one-value offload commands.
netdev_features_t legacy_feature_group(u32 cmd)
{
    // Each get command shares a case with its set command, so both act on the same bits. An
    // unknown command yields 0, which set_one_feature turns into -EOPNOTSUPP.
    switch (cmd) {
    case ETHTOOL_GRXCSUM: case ETHTOOL_SRXCSUM:
        return NETIF_F_RXCSUM;
    case ETHTOOL_GTXCSUM: case ETHTOOL_STXCSUM:
        return NETIF_F_CSUM_MASK | NETIF_F_FCOE_CRC | NETIF_F_SCTP_CRC;
    case ETHTOOL_GSG: case ETHTOOL_SSG:
        return NETIF_F_SG | NETIF_F_FRAGLIST;
    case ETHTOOL_GTSO: case ETHTOOL_STSO:
        return NETIF_F_ALL_TSO;
    case ETHTOOL_GGSO: case ETHTOOL_SGSO:
        return NETIF_F_GSO;
    case ETHTOOL_GGRO: case ETHTOOL_SGRO:
        return NETIF_F_GRO;
    default:
        return 0;
    }
}

// Legacy flag bit and the feature it stands for.
struct legacy_flag_map {
    u32 flag;
    netdev_features_t feature;
};
// Drives both directions of the legacy flags word: get_legacy_flags maps features to flags and
// set_legacy_flags maps flags to features.
constexpr legacy_flag_map legacy_flags[] = {{1u << 7, NETIF_F_HW_VLAN_CTAG_TX},
                                            {1u << 8, NETIF_F_HW_VLAN_CTAG_RX},
                                            {1u << 15, NETIF_F_LRO},
                                            {1u << 27, NETIF_F_NTUPLE},
                                            {1u << 28, NETIF_F_RXHASH}};
// The union of the flag column above, used to refuse unknown bits. A new table row needs its bit
// here too, or requests using it fail with -EINVAL.
constexpr u32 legacy_flags_all = (1u << 7) | (1u << 8) | (1u << 15) | (1u << 27) | (1u << 28);

// Reads the current link settings format and narrows it to the old fixed record.
int get_link_settings_legacy(net_device *dev, uptr user)
{
    if (!dev->ethtool_table->read_link_settings)
        return -EOPNOTSUPP;
    link_mode_settings ks;
    memset(&ks, 0, sizeof(ks));
    int err = dev->ethtool_table->read_link_settings(dev, &ks);
    if (err < 0)
        return err;
    ioc_legacy_settings out = {};
    out.cmd = ETHTOOL_GSET;
    // The old record holds one 32-bit word per mode mask, so modes numbered 32 and up are not
    // shown to these callers.
    out.supported = ks.supported_modes.words[0];
    out.advertising = ks.advertised_modes.words[0];
    out.lp_advertising = ks.partner_modes.words[0];
    // The speed is split over two 16-bit fields: 100000 gives speed 34464 and speed_hi 1, since
    // 65536 + 34464 = 100000.
    out.speed = (u16)ks.base.speed;
    out.speed_hi = (u16)(ks.base.speed >> 16);
    out.duplex = ks.base.duplex;
    out.port = ks.base.port;
    out.phy_address = ks.base.phy_address;
    out.autoneg = ks.base.autoneg;
    out.mdio_support = ks.base.mdio_support;
    out.eth_tp_mdix = ks.base.eth_tp_mdix;
    out.eth_tp_mdix_ctrl = ks.base.eth_tp_mdix_ctrl;
    out.transceiver = ks.base.transceiver;
    return copy_out(user, &out, sizeof(out)) ? 0 : -EFAULT;
}

// Widens the old record through ethtool_legacy_to_link_settings and hands the result to the same
// driver op as set_link_settings.
int set_link_settings_legacy(net_device *dev, uptr user)
{
    ioc_legacy_settings in;
    if (!copy_in(&in, user, sizeof(in)))
        return -EFAULT;
    if (!dev->ethtool_table->write_link_settings)
        return -EOPNOTSUPP;
    link_mode_settings ks;
    if (!ethtool_legacy_to_link_settings(&ks, &in))
        return -EINVAL;
    // The driver receives a record in the current format, so the word count the old format lacks
    // is filled in here.
    ks.base.link_mode_masks_nwords = LINKMODE_WORDS;
    int err = dev->ethtool_table->write_link_settings(dev, &ks);
    // The old record covers both link info and link modes, so two notifications are sent.
    if (err >= 0) {
        ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
        ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
    }
    return err;
}

// Clears bits of word 2 that lie outside LINK_MODE_LAST_WORD_MASK in the three mode masks. It is
// applied to what the driver returned and to what the user supplied, so neither side sees
// undefined mode bits.
void clear_top_bits(link_mode_settings *ks)
{
    ks->supported_modes.words[2] &= LINK_MODE_LAST_WORD_MASK;
    ks->advertised_modes.words[2] &= LINK_MODE_LAST_WORD_MASK;
    ks->partner_modes.words[2] &= LINK_MODE_LAST_WORD_MASK;
}

// Works in two calls. A caller with the wrong word count gets the right one back negated; it then
// calls again with that count and room for the masks, and receives the settings.
int get_link_settings(net_device *dev, uptr user)
{
    ASSERT_RTNL();
    if (!dev->ethtool_table->read_link_settings)
        return -EOPNOTSUPP;
    ioc_link_settings hdr;
    if (!copy_in(&hdr, user, sizeof(hdr)))
        return -EFAULT;
    if (hdr.link_mode_masks_nwords != LINKMODE_WORDS) {
        // Size handshake: tell the caller how many words to bring.
        memset(&hdr, 0, sizeof(hdr));
        hdr.cmd = ETHTOOL_GLINKSETTINGS;
        // The negative sign tells this answer apart from a real settings record, and the caller
        // still gets 0 as the return code.
        hdr.link_mode_masks_nwords = -LINKMODE_WORDS;
        return copy_out(user, &hdr, sizeof(hdr)) ? 0 : -EFAULT;
    }
    link_mode_settings ks;
    // Cleared first because the whole record is copied out below, including fields the driver
    // leaves alone.
    memset(&ks, 0, sizeof(ks));
    int err = dev->ethtool_table->read_link_settings(dev, &ks);
    if (err < 0)
        return err;
    // The driver may have written over the header, so these fields are set after its call, not
    // before.
    ks.base.cmd = ETHTOOL_GLINKSETTINGS;
    ks.base.link_mode_masks_nwords = LINKMODE_WORDS;
    ks.base.master_slave_cfg = 0;
    ks.base.master_slave_state = 0;
    clear_top_bits(&ks);
    return copy_out(user, &ks, sizeof(ks)) ? 0 : -EFAULT;
}

// Unlike the get side there is no size handshake: a wrong word count is simply -EINVAL.
int set_link_settings(net_device *dev, uptr user)
{
    ASSERT_RTNL();
    if (!dev->ethtool_table->write_link_settings)
        return -EOPNOTSUPP;
    ioc_link_settings hdr;
    if (!copy_in(&hdr, user, sizeof(hdr)))
        return -EFAULT;
    // Checked on the header alone, before the full record with its masks is read from user memory.
    if (hdr.link_mode_masks_nwords != LINKMODE_WORDS)
        return -EINVAL;
    link_mode_settings ks;
    if (!copy_in(&ks, user, sizeof(ks)))
        return -EFAULT;
    clear_top_bits(&ks);
    // The record was fetched a second time and user memory can change between the two reads, so
    // the word count is checked again on the copy that is really used. The master/slave fields
    // have to be zero here.
    if (ks.base.link_mode_masks_nwords != LINKMODE_WORDS || ks.base.master_slave_cfg || ks.base.master_slave_state)
        return -EINVAL;
    int err = dev->ethtool_table->write_link_settings(dev, &ks);
    if (err >= 0) {
        ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
        ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
    }
    return err;
}

// Builds the record from the driver's own callback or, failing that, from the parent device's name
// and driver. With neither source the command is not supported.
int get_driver_info(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    ioc_driver_info info;
    memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GDRVINFO;
    // The kernel release is a default; it is written before the driver callback so that a driver
    // can replace it with its own version.
    strlcpy(info.version, init_uts_ns.name.release, sizeof(info.version));
    if (ops->read_driver_info) {
        ops->read_driver_info(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->string_set_size) {
        // A negative count means the set is missing; the field then stays 0 from the memset
        // instead of carrying an error code.
        int rc = ops->string_set_size(dev, ETH_SS_TEST);
        if (rc >= 0)
            info.testinfo_len = (u32)rc;
        rc = ops->string_set_size(dev, ETH_SS_STATS);
        if (rc >= 0)
            info.n_stats = (u32)rc;
        rc = ops->string_set_size(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info.n_priv_flags = (u32)rc;
    }
    if (ops->register_dump_size) {
        int rc = ops->register_dump_size(dev);
        if (rc > 0)
            info.regdump_len = (u32)rc;
    }
    if (ops->eeprom_size)
        info.eedump_len = (u32)ops->eeprom_size(dev);
    // devlink is asked for the firmware version if the field is still empty after the driver had
    // its turn.
    if (!info.fw_version[0])
        devlink_legacy_version_text(dev, info.fw_version, sizeof(info.fw_version));
    return copy_out(user, &info, sizeof(info)) ? 0 : -EFAULT;
}

// The caller passes a header with its buffer length, and the dump goes right behind that header.
int get_register_dump(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->register_dump_size || !ops->read_register_dump)
        return -EOPNOTSUPP;
    ioc_register_dump regs;
    if (!copy_in(&regs, user, sizeof(regs)))
        return -EFAULT;
    const int len = ops->register_dump_size(dev);
    // A size of 0 ends the request as a success with nothing copied; a negative size is passed on
    // as the error.
    if (len <= 0)
        return len;
    // Caps the caller's length at what the device has before the driver sees it.
    if (regs.len > (u32)len)
        regs.len = (u32)len;
    // The buffer has the device's full length even if the caller asked for less, and it is zeroed
    // so that parts the driver skips read as zeros.
    void *buf = kvzalloc((size_t)len, GFP_USER);
    if (!buf)
        return -ENOMEM;
    ops->read_register_dump(dev, &regs, buf);
    int ret = 0;
    // The length as it stood before the driver call bounds what goes back.
    const u32 back = regs.len > (u32)len ? (u32)len : regs.len;
    regs.len = back;
    if (!copy_out(user, &regs, sizeof(regs)) || (back && !copy_out(user + sizeof(regs), buf, back)))
        ret = -EFAULT;
    kvfree(buf);
    return ret;
}

// Moves an EEPROM window in 4096-byte chunks.
int eeprom_transfer(net_device *dev, uptr user, u32 limit, int (*io)(net_device *, ioc_eeprom_window *, u8 *),
                    bool write)
{
    // Shared by the device EEPROM commands and the module EEPROM read, which differ in limit and
    // io. For offset 100 and length 5000 the driver sees two windows, 4096 bytes at 100 and 904
    // bytes at 4196.
    ioc_eeprom_window ee;
    if (!copy_in(&ee, user, sizeof(ee)))
        return -EFAULT;
    // The sum is 32 bits wide: offset 0xFFFFFFF0 with length 0x20 gives 0x10, which is below the
    // offset and is refused before the limit is compared.
    const u32 end = ee.offset + ee.len;
    if (end <= ee.offset) // wraps, or zero length
        return -EINVAL;
    if (end > limit)
        return -EINVAL;
    // One chunk-sized bounce buffer is reused for the whole transfer, so memory use does not grow
    // with the requested length.
    u8 *data = static_cast<u8 *>(kzalloc(4096, GFP_USER));
    if (!data)
        return -ENOMEM;
    const u32 start = ee.offset;
    u32 remaining = ee.len;
    u32 done = 0;
    int ret = 0;
    uptr udata = user + sizeof(ee);
    while (remaining) {
        const u32 chunk = remaining < 4096 ? remaining : 4096;
        // The same header record is passed to the driver for each chunk, so its length and offset
        // always describe the current chunk and not the whole request.
        ee.len = chunk;
        if (write) {
            if (!copy_in(data, udata + done, chunk)) {
                ret = -EFAULT;
                break;
            }
            ret = io(dev, &ee, data);
            if (ret)
                break;
        } else {
            ret = io(dev, &ee, data);
            if (ret)
                break;
            if (!copy_out(udata + done, data, chunk)) {
                ret = -EFAULT;
                break;
            }
        }
        ee.offset += chunk;
        done += chunk;
        remaining -= chunk;
    }
    // After a read the header goes back with the original offset and the number of bytes
    // delivered, also when a later chunk failed, so the caller can tell how much of its buffer is
    // valid.
    if (!write) {
        ee.offset = start;
        ee.len = done;
        if (!copy_out(user, &ee, sizeof(ee)))
            ret = -EFAULT;
    }
    kfree(data);
    return ret;
}

// Asks the PHY driver first and the network driver second. A device with an SFP bus is answered
// with -EOPNOTSUPP before either is tried.
int module_eeprom_len(net_device *dev, ioc_module_info *info)
{
    phy_device *phydev = dev->phydev;
    if (dev->sfp_bus)
        return -EOPNOTSUPP;
    if (phydev && phydev->drv && phydev->drv->module_info)
        return phydev->drv->module_info(phydev, info);
    if (dev->ethtool_table->read_module_info)
        return dev->ethtool_table->read_module_info(dev, info);
    return -EOPNOTSUPP;
}

// Has the signature eeprom_transfer expects. It calls the network driver's op without a check, so
// get_module_eeprom has to make sure beforehand that one of the two readers exists.
int phy_module_eeprom(net_device *dev, ioc_eeprom_window *ee, u8 *data)
{
    phy_device *phydev = dev->phydev;
    if (phydev && phydev->drv && phydev->drv->module_eeprom)
        return phydev->drv->module_eeprom(phydev, ee, data);
    return dev->ethtool_table->read_module_eeprom(dev, ee, data);
}

int get_module_info(net_device *dev, uptr user)
{
    ioc_module_info info;
    if (!copy_in(&info, user, sizeof(info)))
        return -EFAULT;
    int ret = module_eeprom_len(dev, &info);
    if (ret)
        return ret;
    return copy_out(user, &info, sizeof(info)) ? 0 : -EFAULT;
}

// The module's length comes from module_eeprom_len and serves as the limit of the transfer, so a
// window past the end of the module fails with -EINVAL.
int get_module_eeprom(net_device *dev, uptr user)
{
    phy_device *phydev = dev->phydev;
    const bool phy_can = phydev && phydev->drv && phydev->drv->module_eeprom;
    if (!phy_can && !dev->ethtool_table->read_module_eeprom)
        return -EOPNOTSUPP;
    ioc_module_info info = {};
    int ret = module_eeprom_len(dev, &info);
    if (ret)
        return ret;
    return eeprom_transfer(dev, user, info.eeprom_len, phy_module_eeprom, false);
}

// One flag for the whole system, not one per device. It is read and written with the configuration
// lock held, and it keeps a second request out while identify_port sleeps without that lock.
constinit bool identify_port_busy = false;

// Blinks a port's light for id.data seconds, or until a signal if that is 0. The driver's answer
// to the first call picks the method: 0 means it blinks alone, a positive number is the blink rate
// per second to be driven from here.
int identify_port(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->identify_port)
        return -EOPNOTSUPP;
    if (identify_port_busy)
        return -EBUSY;
    ioc_value id;
    if (!copy_in(&id, user, sizeof(id)))
        return -EFAULT;
    int rc = ops->identify_port(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;
    identify_port_busy = true;
    // The lock is dropped for the wait so that other configuration work can go on; the reference
    // keeps the device from being freed meanwhile.
    dev_hold(dev);
    rtnl_unlock();
    if (rc == 0) {
        // The driver blinks by itself; wait for the time or a signal.
        const long timeout = id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT;
        // The product is compared in 64 bits and capped at MAX_SCHEDULE_TIMEOUT, so a huge number
        // of seconds becomes an unlimited wait.
        schedule_timeout_interruptible(id.data && (u64)id.data * HZ > (u64)MAX_SCHEDULE_TIMEOUT
                                           ? MAX_SCHEDULE_TIMEOUT
                                           : timeout);
    } else {
        // Each blink has an on and an off half. With rate 2 and 3 seconds, n is 4, the interval is
        // HZ / 4 and count is 12 calls.
        const u32 n = (u32)rc * 2;
        const long interval = HZ / (long)n;
        const u64 count = (u64)n * id.data;
        u64 i = 0;
        rc = 0;
        // The lock is held just for the driver call and released for the sleep. Even values of i
        // switch the light on, odd ones off; a driver error, a signal or the count ends the loop.
        do {
            rtnl_lock();
            rc = ops->identify_port(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
            i++;
            rtnl_unlock();
            if (rc)
                break;
            schedule_timeout_interruptible(interval);
            if (signal_pending(get_current()))
                break;
        } while (id.data == 0 || i < count);
    }
    // The caller expects the lock to be held on return. The busy flag is cleared under it, and the
    // light goes back to normal however the wait ended.
    rtnl_lock();
    dev_put(dev);
    identify_port_busy = false;
    (void)ops->identify_port(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

// Returns the names of one string set as fixed-width entries behind the header. The caller learns
// the count from the header's len field.
int get_strings(net_device *dev, uptr user)
{
    ioc_strings gs;
    if (!copy_in(&gs, user, sizeof(gs)))
        return -EFAULT;
    const int count = ethtool_string_set_count(dev, (int)gs.string_set);
    if (count < 0)
        return count;
    // At ETH_GSTRING_LEN bytes per name, this bound keeps the allocation size in check before the
    // multiplication below.
    if (count > 0x3ffffff)
        return -ENOMEM;
    gs.len = (u32)count;
    // An empty set is still a success: the header goes out with length 0 and no name buffer is
    // allocated.
    if (count == 0) {
        pr_warn_once("ethtool: driver reports an empty string set\n");
        return copy_out(user, &gs, sizeof(gs)) ? 0 : -EFAULT;
    }
    u8 *names = static_cast<u8 *>(kvzalloc((size_t)count * ETH_GSTRING_LEN, GFP_USER));
    if (!names)
        return -ENOMEM;
    const size_t bytes = (size_t)count * ETH_GSTRING_LEN;
    const ethtool_ops *ops = dev->ethtool_table;
    // Copies the smaller of the table's length and the reported count, so a mismatch between them
    // neither overruns the buffer nor reads past the table.
    auto copy_names = [&](const char (*src)[ETH_GSTRING_LEN], size_t n) {
        memcpy(names, src, (n < (size_t)count ? n : (size_t)count) * ETH_GSTRING_LEN);
    };
    switch (gs.string_set) {
    case ETH_SS_FEATURES:
        copy_names(netdev_feature_names, NETDEV_FEATURE_COUNT);
        break;
    case ETH_SS_RSS_HASH_FUNCS:
        copy_names(rss_hash_func_names, 3);
        break;
    case ETH_SS_TUNABLES:
        copy_names(tunable_names, 4);
        break;
    case ETH_SS_PHY_TUNABLES:
        copy_names(phy_tunable_names, 4);
        break;
    case ETH_SS_LINK_MODES:
        copy_names(link_mode_names, __ETHTOOL_LINK_MODE_MASK_NBITS);
        break;
    case ETH_SS_PHY_STATS:
        // The PHY library supplies these names when the network driver has no PHY statistics op of
        // its own, matching the choice in get_phy_statistics. Otherwise the driver is asked
        // through the default case.
        if (dev->phydev && !ops->fill_phy_statistics && ethtool_phy_ops && ethtool_phy_ops->get_strings) {
            ethtool_phy_ops->get_strings(dev->phydev, names);
            break;
        }
        [[fallthrough]];
    default:
        // Without fill_strings the zeroed buffer goes out as it is, so the caller gets empty names
        // and no error.
        if (ops->fill_strings)
            ops->fill_strings(dev, gs.string_set, names);
        break;
    }
    int ret = 0;
    if (!copy_out(user, &gs, sizeof(gs)) || !copy_out(user + sizeof(gs), names, bytes))
        ret = -EFAULT;
    kvfree(names);
    return ret;
}

// The order of the counters is that of the names in ETH_SS_STATS, and the count comes from the
// same string_set_size op. The caller's buffer has to have room for that many values.
int get_statistics(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->fill_statistics || !ops->string_set_size)
        return -EOPNOTSUPP;
    const int n = ops->string_set_size(dev, ETH_SS_STATS);
    if (n < 0)
        return n;
    // Bounds the count before it is multiplied by eight: 0xfffffff counters come to just under 2
    // GiB.
    if (n > 0xfffffff)
        return -ENOMEM;
    ioc_statistics st;
    if (!copy_in(&st, user, sizeof(st)))
        return -EFAULT;
    st.n_stats = (u32)n;
    if (n == 0) {
        pr_warn_once("ethtool: driver reports an empty statistics set\n");
        return copy_out(user, &st, sizeof(st)) ? 0 : -EFAULT;
    }
    u64 *counters = static_cast<u64 *>(kvzalloc((size_t)n * sizeof(u64), GFP_USER));
    if (!counters)
        return -ENOMEM;
    ops->fill_statistics(dev, &st, counters);
    int ret = 0;
    if (!copy_out(user, &st, sizeof(st)) || !copy_out(user + sizeof(st), counters, (size_t)n * sizeof(u64)))
        ret = -EFAULT;
    kvfree(counters);
    return ret;
}

// Takes counters from the PHY library or from the network driver. Unlike get_statistics, an empty
// set is reported as -EOPNOTSUPP.
int get_phy_statistics(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    phy_device *phydev = dev->phydev;
    // The network driver's own op wins; the library is used if a PHY is attached and the driver
    // has no such op.
    const bool via_phy = phydev && !ops->fill_phy_statistics && ethtool_phy_ops;
    if (!phydev && (!ops->fill_phy_statistics || !ops->string_set_size))
        return -EOPNOTSUPP;
    int n;
    if (via_phy && ethtool_phy_ops->get_sset_count)
        n = ethtool_phy_ops->get_sset_count(phydev);
    else if (ops->string_set_size)
        n = ops->string_set_size(dev, ETH_SS_PHY_STATS);
    else
        return -EOPNOTSUPP;
    if (n < 0)
        return n;
    if (n > 0xfffffff)
        return -ENOMEM;
    if (n == 0) {
        pr_warn_once("ethtool: driver reports an empty PHY statistics set\n");
        return -EOPNOTSUPP;
    }
    ioc_statistics st;
    if (!copy_in(&st, user, sizeof(st)))
        return -EFAULT;
    st.n_stats = (u32)n;
    u64 *counters = static_cast<u64 *>(kvzalloc((size_t)n * sizeof(u64), GFP_USER));
    if (!counters)
        return -ENOMEM;
    int ret = 0;
    // The source of the count and the source of the values are picked separately, so a library
    // with a count but no get_stats ends in -EOPNOTSUPP here.
    if (via_phy && ethtool_phy_ops->get_stats) {
        ret = ethtool_phy_ops->get_stats(phydev, &st, counters);
    } else if (ops->fill_phy_statistics) {
        ops->fill_phy_statistics(dev, &st, counters);
    } else {
        ret = -EOPNOTSUPP;
    }
    // A failed read returns before any copy, leaving the caller's buffer untouched.
    if (ret < 0) {
        kvfree(counters);
        return ret;
    }
    if (!copy_out(user, &st, sizeof(st)) || !copy_out(user + sizeof(st), counters, (size_t)n * sizeof(u64)))
        ret = -EFAULT;
    kvfree(counters);
    return ret;
}

// Runs the driver's tests and returns the header, with the driver's result flags, followed by one
// u64 per test.
int self_test(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->run_self_test || !ops->string_set_size)
        return -EOPNOTSUPP;
    const int n = ops->string_set_size(dev, ETH_SS_TEST);
    if (n < 0)
        return n;
    if (n == 0)
        pr_warn("ethtool: %s reports no self tests\n", dev->name);
    ioc_self_test test;
    if (!copy_in(&test, user, sizeof(test)))
        return -EFAULT;
    test.len = (u32)n;
    // Checks that the byte count below does not wrap in size_t.
    if ((size_t)n > ~(size_t)0 / sizeof(u64))
        return -ENOMEM;
    // The extra byte keeps the size above zero when the driver reports no tests, so that case
    // still runs and does not look like a failed allocation.
    u64 *results = static_cast<u64 *>(kvzalloc((size_t)n * sizeof(u64) + 1, GFP_USER));
    if (!results)
        return -ENOMEM;
    // Marks the device as under test for the length of the driver call; the two calls have to stay
    // paired around it.
    netif_testing_on(dev);
    ops->run_self_test(dev, &test, results);
    netif_testing_off(dev);
    int ret = 0;
    // The driver may lower the count, never raise it past what was allocated.
    const u32 back = test.len > (u32)n ? (u32)n : test.len;
    if (!copy_out(user, &test, sizeof(test)) || !copy_out(user + sizeof(test), results, back * sizeof(u64)))
        ret = -EFAULT;
    kvfree(results);
    return ret;
}

// Turns a mask of string sets into a packed list of their sizes. For mask 1011 where set 1 is
// unknown, the mask comes back as 1001 and the two counts belong to sets 0 and 3.
int get_sset_info(net_device *dev, uptr user)
{
    ioc_string_set_info info;
    if (!copy_in(&info, user, sizeof(info)))
        return -EFAULT;
    // An empty mask succeeds without writing anything back.
    if (!info.sset_mask)
        return 0;
    u32 counts[64];
    int n = 0;
    u64 kept = 0;
    for (int i = 0; i < 64; i++) {
        if (!(info.sset_mask & (1ull << i)))
            continue;
        const int rc = ethtool_string_set_count(dev, i);
        if (rc >= 0) {
            // The bit and the count are recorded together, so the nth set bit of the returned mask
            // always matches the nth count.
            kept |= 1ull << i;
            counts[n++] = (u32)rc;
        }
    }
    info.cmd = ETHTOOL_GSSET_INFO;
    info.reserved = 0;
    info.sset_mask = kept;
    if (!copy_out(user, &info, sizeof(info)) || !copy_out(user + sizeof(info), counts, (size_t)n * sizeof(u32)))
        return -EFAULT;
    return 0;
}

int get_legacy_flags(net_device *dev, uptr user)
{
    ioc_value v = {ETHTOOL_GFLAGS, 0};
    for (const auto &m : legacy_flags)
        if (dev->features & m.feature)
            v.data |= m.flag;
    return copy_out(user, &v, sizeof(v)) ? 0 : -EFAULT;
}

// The word describes the complete wanted state, so a flag left out is a request to switch that
// feature off.
int set_legacy_flags(net_device *dev, uptr user)
{
    ioc_value v;
    if (!copy_in(&v, user, sizeof(v)))
        return -EFAULT;
    if (v.data & ~legacy_flags_all)
        return -EINVAL;
    netdev_features_t requested = 0, group = 0;
    for (const auto &m : legacy_flags) {
        group |= m.feature;
        if (v.data & m.flag)
            requested |= m.feature;
    }
    // Only table features that differ from the active state count as changes. With LRO and RXHASH
    // active and just the RXHASH flag given, the sole change is LRO, to be turned off.
    const netdev_features_t changed = (requested ^ dev->features) & group;
    // Nothing is applied if one change is not possible: -EINVAL if other changes were possible,
    // -EOPNOTSUPP if none were.
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (requested & changed);
    (void)netdev_recompute_features(dev);
    return 0;
}

// Reports 1 if at least one feature of the command's group is active, so a partly enabled group
// reads as on.
int get_one_feature(net_device *dev, u32 cmd, uptr user)
{
    ioc_value v = {cmd, (dev->features & legacy_feature_group(cmd)) ? 1u : 0u};
    return copy_out(user, &v, sizeof(v)) ? 0 : -EFAULT;
}

// Switches the changeable part of a group and ignores the rest; it fails if no member can be
// changed. The outcome of the recompute is not reported, so a caller has to read the value back.
int set_one_feature(net_device *dev, u32 cmd, uptr user)
{
    ioc_value v;
    if (!copy_in(&v, user, sizeof(v)))
        return -EFAULT;
    const netdev_features_t mask = legacy_feature_group(cmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (v.data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    (void)netdev_recompute_features(dev);
    return 0;
}

// Reports the four feature words as 32-bit blocks, low block first.
int get_features(net_device *dev, uptr user)
{
    u32 size;
    if (!copy_in(&size, user + 4, sizeof(size)))
        return -EFAULT;
    // Limits the copy to the blocks the caller has room for, while the header still says 2, so a
    // short caller learns the full size.
    const u32 n = size < 2 ? size : 2;
    ioc_features hdr = {ETHTOOL_GFEATURES, 2};
    ioc_feature_read_block blocks[2];
    for (u32 i = 0; i < 2; i++) {
        // Block 1 holds features 32 to 63; feature 33 shows up there as bit 1.
        const int shift = 32 * (int)i;
        blocks[i].available = (u32)(dev->hw_features >> shift);
        blocks[i].requested = (u32)(dev->wanted_features >> shift);
        blocks[i].active = (u32)(dev->features >> shift);
        blocks[i].never_changed = (u32)(NETIF_F_NEVER_CHANGE >> shift);
    }
    if (!copy_out(user, &hdr, sizeof(hdr)) || !copy_out(user + sizeof(hdr), blocks, n * sizeof(blocks[0])))
        return -EFAULT;
    return 0;
}

// Returns a bit set, not just 0 or an error: 1 if some named features cannot be changed, 2 if a
// wish was stored but is not in effect, 3 for both.
int set_features(net_device *dev, uptr user)
{
    ioc_features hdr;
    if (!copy_in(&hdr, user, sizeof(hdr)))
        return -EFAULT;
    // The write side takes exactly two blocks, whereas the read side accepts other sizes.
    if (hdr.size != 2)
        return -EINVAL;
    ioc_feature_write_block blocks[2];
    if (!copy_in(blocks, user + sizeof(hdr), sizeof(blocks)))
        return -EFAULT;
    netdev_features_t valid = (netdev_features_t)blocks[0].valid | (netdev_features_t)blocks[1].valid << 32;
    const netdev_features_t wanted = (netdev_features_t)blocks[0].requested | (netdev_features_t)blocks[1].requested << 32;
    if (valid & ~((1ull << NETDEV_FEATURE_COUNT) - 1))
        return -EINVAL;
    if (valid & NETIF_F_NEVER_CHANGE)
        return -EINVAL;
    int ret = 0;
    // Features the hardware cannot toggle are dropped and the rest still applied. With valid 11
    // and hw_features 01, valid becomes 01 and bit 0 of the result is set.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= 1;
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    (void)netdev_recompute_features(dev);
    // After the recompute, a remaining difference between wish and active state means that the
    // device did not follow the request.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= 2;
    return ret;
}

// Serves the receive classification queries. For the rule list command it also provides a location
// array, which the driver fills and which is copied behind the record.
int rx_class_read(net_device *dev, u32 cmd, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_rx_classification)
        return -EOPNOTSUPP;
    ioc_rx_classification info;
    memset(&info, 0, sizeof(info));
    size_t size = sizeof(info);
    if (cmd == ETHTOOL_GRXFH) {
        // This command works with a record of 16 bytes unless FLOW_RSS is set, so reading more at
        // first could fault on a caller that passed the short form. The same size is used for the
        // copy back.
        size = 16;
        if (!copy_in(&info, user, 16))
            return -EFAULT;
        if (info.flow_type & FLOW_RSS) {
            size = sizeof(info);
            if (!copy_in(&info, user, sizeof(info)))
                return -EFAULT;
            // The second fetch may differ from the first, so the flag that chose the long form has
            // to be present still.
            if (!(info.flow_type & FLOW_RSS))
                return -EINVAL;
        }
        // The driver acts on info.cmd, so it has to equal the command the dispatcher has already
        // checked for permission.
        if (info.cmd != ETHTOOL_GRXFH)
            return -EINVAL;
    } else {
        if (!copy_in(&info, user, sizeof(info)))
            return -EFAULT;
        if (info.cmd != cmd)
            return -EINVAL;
    }
    u32 *locs = nullptr;
    u32 asked = 0;
    if (cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt > 0) {
        // The count comes from the caller; this limits the array to 4 MiB before anything is
        // allocated.
        if (info.rule_cnt > 1048576)
            return -ENOMEM;
        asked = info.rule_cnt;
        locs = static_cast<u32 *>(kcalloc(asked, sizeof(u32), GFP_USER));
        if (!locs)
            return -ENOMEM;
    }
    int ret = ops->read_rx_classification(dev, &info, locs);
    if (ret < 0)
        goto out;
    if (!copy_out(user, &info, size)) {
        ret = -EFAULT;
        goto out;
    }
    if (locs) {
        // Never copy more locations than the caller made room for.
        const u32 n = info.rule_cnt < asked ? info.rule_cnt : asked;
        if (!copy_out(user + RX_CLASSIFICATION_LOCS_OFFSET, locs, n * sizeof(u32)))
            ret = -EFAULT;
    }
out:
    kfree(locs);
    return ret;
}

// Passes a classification change to the driver. Here the driver may report a problem with a
// positive value as well, and this is returned unchanged.
int rx_class_write(net_device *dev, u32 cmd, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->write_rx_classification)
        return -EOPNOTSUPP;
    ioc_rx_classification info;
    memset(&info, 0, sizeof(info));
    // The hash command uses the 16-byte form of the record; the remaining fields stay zero from
    // the memset.
    const size_t size = cmd == ETHTOOL_SRXFH ? 16 : sizeof(info);
    if (!copy_in(&info, user, size))
        return -EFAULT;
    int ret = ops->write_rx_classification(dev, &info);
    if (ret)
        return ret;
    // An insert is copied back because the driver may have filled in the record, for instance the
    // place it chose for the rule.
    if (cmd == ETHTOOL_SRXCLSRLINS && !copy_out(user, &info, size))
        return -EFAULT;
    return 0;
}

// Asks the driver through its classification op how many receive rings it has. The op is not
// checked here, so callers have to do that first, as set_rxfh_indir and set_rss do.
int ring_count(net_device *dev, u32 *count)
{
    ioc_rx_classification rx;
    memset(&rx, 0, sizeof(rx));
    rx.cmd = ETHTOOL_GRXRINGS;
    int ret = dev->ethtool_table->read_rx_classification(dev, &rx, nullptr);
    if (ret < 0)
        return ret;
    *count = (u32)rx.data;
    return 0;
}

// A caller passes size 0 to learn the table size, then calls again with enough room.
int get_rxfh_indir(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->rss_table_size || !ops->read_rss)
        return -EOPNOTSUPP;
    const u32 dev_size = ops->rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    if (!copy_in(&user_size, user + 4, sizeof(user_size)))
        return -EFAULT;
    // The real size is written before the room is judged, so even a caller that gets -EINVAL
    // learns what it needs.
    if (!copy_out(user + 4, &dev_size, sizeof(dev_size)))
        return -EFAULT;
    if (user_size < dev_size)
        return user_size == 0 ? 0 : -EINVAL;
    if (dev_size > ~0u / sizeof(u32))
        return -ENOMEM;
    u32 *table = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!table)
        return -ENOMEM;
    int ret = ops->read_rss(dev, table, nullptr, nullptr);
    if (!ret && !copy_out(user + sizeof(ioc_rss_table), table, dev_size * sizeof(u32)))
        ret = -EFAULT;
    kfree(table);
    return ret;
}

// A size of 0 asks for the default spread; otherwise the size has to equal that of the device's
// table.
int set_rxfh_indir(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->rss_table_size || !ops->write_rss || !ops->read_rx_classification)
        return -EOPNOTSUPP;
    const u32 dev_size = ops->rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    if (!copy_in(&user_size, user + 4, sizeof(user_size)))
        return -EFAULT;
    if (user_size && user_size != dev_size)
        return -EINVAL;
    if (dev_size > ~0u / sizeof(u32))
        return -ENOMEM;
    u32 *table = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!table)
        return -ENOMEM;
    u32 rings = 0;
    int ret = ring_count(dev, &rings);
    if (ret)
        goto out;
    if (user_size == 0) {
        // Deals the rings out in turn: four rings and six entries give 0, 1, 2, 3, 0, 1. The check
        // for zero rings avoids a division by zero.
        for (u32 i = 0; i < dev_size; i++)
            table[i] = rings ? i % rings : 0;
    } else {
        if (!copy_in(table, user + sizeof(ioc_rss_table), dev_size * sizeof(u32))) {
            ret = -EFAULT;
            goto out;
        }
        // An entry that names a ring the device lacks is refused before the driver sees the table.
        for (u32 i = 0; i < dev_size; i++) {
            if (table[i] >= rings) {
                ret = -EINVAL;
                goto out;
            }
        }
    }
    ret = ops->write_rss(dev, table, nullptr, 0);
    if (!ret) {
        // The flag records that a user chose the table. set_channels consults it, so it is changed
        // only after the driver accepted the write.
        if (user_size == 0)
            dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
        else
            dev->priv_flags |= IFF_RXFH_CONFIGURED;
    }
out:
    kfree(table);
    return ret;
}

// Returns the table, the key and the hash function of the main context or of an extra one. The
// data follows the header, table first and key behind it.
int get_rss(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_rss)
        return -EOPNOTSUPP;
    const u32 table_size = ops->rss_table_size ? ops->rss_table_size(dev) : 0;
    const u32 key_size = ops->rss_key_size ? ops->rss_key_size(dev) : 0;
    ioc_rss rss;
    if (!copy_in(&rss, user, sizeof(rss)))
        return -EFAULT;
    // Reserved fields have to be zero so that they can be given a meaning later without misreading
    // callers of today.
    if (rss.rsvd8[0] || rss.rsvd8[1] || rss.rsvd8[2] || rss.rsvd32)
        return -EINVAL;
    if (rss.rss_context && !ops->read_rss_context)
        return -EOPNOTSUPP;
    const u32 user_table = rss.indir_size, user_key = rss.key_size;
    // The header goes back with the device's sizes before the caller's are checked; a caller that
    // passed zeros learns both this way.
    rss.indir_size = table_size;
    rss.key_size = key_size;
    if (!copy_out(user, &rss, sizeof(rss)))
        return -EFAULT;
    if ((user_table && user_table != table_size) || (user_key && user_key != key_size))
        return -EINVAL;
    // A part whose size the caller gave as 0 is left out of the reply and its pointer to the
    // driver is null. If just the key is wanted, it starts directly behind the header.
    const u32 t = user_table ? table_size : 0;
    const u32 k = user_key ? key_size : 0;
    if (t > (~0u - k) / sizeof(u32))
        return -ENOMEM;
    const size_t total = (size_t)t * sizeof(u32) + k;
    u8 *buf = static_cast<u8 *>(kzalloc(total ? total : 1, GFP_USER));
    if (!buf)
        return -ENOMEM;
    u32 *table = t ? reinterpret_cast<u32 *>(buf) : nullptr;
    u8 *key = k ? buf + t * sizeof(u32) : nullptr;
    u8 hfunc = 0;
    int ret = rss.rss_context ? ops->read_rss_context(dev, table, key, &hfunc, rss.rss_context)
                              : ops->read_rss(dev, table, key, &hfunc);
    if (ret)
        goto out;
    // Offset 16 is the hash function's byte in the header. It is written separately because the
    // header was copied out before the driver was asked.
    if (!copy_out(user + 16, &hfunc, 1) || (total && !copy_out(user + sizeof(rss), buf, total)))
        ret = -EFAULT;
out:
    kfree(buf);
    return ret;
}

// Sets table, key and hash function in one driver call. The table size has three meanings:
// RSS_NO_INDIR leaves the table alone, 0 resets it or removes an extra context, and the device's
// size brings a new table.
int set_rss(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_rx_classification || !ops->write_rss)
        return -EOPNOTSUPP;
    const u32 table_size = ops->rss_table_size ? ops->rss_table_size(dev) : 0;
    const u32 key_size = ops->rss_key_size ? ops->rss_key_size(dev) : 0;
    ioc_rss rss;
    if (!copy_in(&rss, user, sizeof(rss)))
        return -EFAULT;
    if (rss.rsvd8[0] || rss.rsvd8[1] || rss.rsvd8[2] || rss.rsvd32)
        return -EINVAL;
    if (rss.rss_context && !ops->write_rss_context)
        return -EOPNOTSUPP;
    if (rss.indir_size != RSS_NO_INDIR && rss.indir_size != 0 && rss.indir_size != table_size)
        return -EINVAL;
    if (rss.key_size && rss.key_size != key_size)
        return -EINVAL;
    // With no table, no key and no hash function there is nothing to change, which is treated as a
    // caller's mistake.
    if (rss.indir_size == RSS_NO_INDIR && rss.key_size == 0 && rss.hfunc == 0)
        return -EINVAL;
    // t is the table part in bytes: 128 entries take 512. It is the full length for a size of 0
    // too, as the default table is built in the same buffer.
    const u32 t = rss.indir_size == RSS_NO_INDIR ? 0 : table_size * (u32)sizeof(u32);
    const size_t total = (size_t)t + rss.key_size;
    u8 *buf = static_cast<u8 *>(kzalloc(total ? total : 1, GFP_USER));
    if (!buf)
        return -ENOMEM;
    u32 *table = nullptr;
    u8 *key = nullptr;
    bool remove = false;
    u32 rings = 0;
    int ret = ring_count(dev, &rings);
    if (ret)
        goto out;
    // The second test keeps a device without a table out of this branch, where size 0 would
    // otherwise match its table size.
    if (rss.indir_size == table_size && table_size) {
        table = reinterpret_cast<u32 *>(buf);
        if (!copy_in(table, user + sizeof(rss), t)) {
            ret = -EFAULT;
            goto out;
        }
        for (u32 i = 0; i < table_size; i++) {
            if (table[i] >= rings) {
                ret = -EINVAL;
                goto out;
            }
        }
    } else if (rss.indir_size == 0) {
        // For an extra context size 0 means removal and table stays null; for the main context it
        // means the default spread over the rings.
        if (rss.rss_context) {
            remove = true;
        } else {
            table = reinterpret_cast<u32 *>(buf);
            for (u32 i = 0; i < table_size; i++)
                table[i] = rings ? i % rings : 0;
        }
    }
    if (rss.key_size) {
        // The key lies t bytes behind the header in user memory as well as in buf, so for 128
        // entries it starts 512 bytes after the header.
        key = buf + t;
        if (!copy_in(key, user + sizeof(rss) + t, rss.key_size)) {
            ret = -EFAULT;
            goto out;
        }
    }
    // The context number is passed by address so that the driver can return the one it assigned.
    if (rss.rss_context)
        ret = ops->write_rss_context(dev, table, key, rss.hfunc, &rss.rss_context, remove);
    else
        ret = ops->write_rss(dev, table, key, rss.hfunc);
    if (ret)
        goto out;
    // Offset 4 is the context field, so the caller receives the number of a newly made context.
    if (!copy_out(user + 4, &rss.rss_context, sizeof(u32))) {
        ret = -EFAULT;
        goto out;
    }
    // Only the main context's table counts for the flag that set_channels reads. RSS_NO_INDIR left
    // the table alone, so the flag keeps its value too.
    if (!rss.rss_context) {
        if (rss.indir_size == 0)
            dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
        else if (rss.indir_size != RSS_NO_INDIR)
            dev->priv_flags |= IFF_RXFH_CONFIGURED;
    }
out:
    kfree(buf);
    return ret;
}

// Compares the request with the driver's current counts and limits before calling it. A request
// that changes nothing succeeds without a driver call or a notification.
int set_channels(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->write_channels || !ops->read_channels)
        return -EOPNOTSUPP;
    ioc_channels want;
    if (!copy_in(&want, user, sizeof(want)))
        return -EFAULT;
    ioc_channels cur = {};
    ops->read_channels(dev, &cur);
    if (want.rx_count == cur.rx_count && want.tx_count == cur.tx_count && want.other_count == cur.other_count &&
        want.combined_count == cur.combined_count)
        return 0;
    if (want.rx_count > cur.max_rx || want.tx_count > cur.max_tx || want.other_count > cur.max_other ||
        want.combined_count > cur.max_combined)
        return -EINVAL;
    // At least one receive and one transmit path has to remain; a combined channel provides both.
    if (!want.combined_count && (!want.rx_count || !want.tx_count))
        return -EINVAL;
    // A table set by a user must not point at rings that vanish. If the highest ring in use is 7,
    // four combined and two receive channels give 6 rings and are refused, while eight combined
    // pass.
    u32 highest;
    if ((dev->priv_flags & IFF_RXFH_CONFIGURED) && !ethtool_rss_highest_ring(dev, &highest) &&
        want.combined_count + want.rx_count <= highest)
        return -EINVAL;
    int ret = ops->write_channels(dev, &want);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF, nullptr);
    return ret;
}

// First asks the driver for the dump's length, then reads the dump into a buffer of that length or
// the caller's, whichever is smaller.
int get_dump_data(net_device *dev, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_dump_flag || !ops->read_dump_data)
        return -EOPNOTSUPP;
    ioc_dump in;
    if (!copy_in(&in, user, sizeof(in)))
        return -EFAULT;
    ioc_dump tmp = {};
    tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
    int ret = ops->read_dump_flag(dev, &tmp);
    if (ret)
        return ret;
    // With no room offered or no dump to fetch, the result is -EFAULT.
    const u32 len = in.len < tmp.len ? in.len : tmp.len;
    if (!len)
        return -EFAULT;
    u8 *data = static_cast<u8 *>(kvzalloc(len, GFP_USER));
    if (!data)
        return -ENOMEM;
    const u32 full = tmp.len;
    // The driver is told the reduced length, because that is the size of the buffer it writes to.
    in.len = len;
    ret = ops->read_dump_data(dev, &in, data);
    if (ret)
        goto out;
    // The driver may report either the reduced or the full length; another value is logged but
    // does not fail the request.
    if (in.len != len && in.len != full)
        pr_warn("ethtool: %s dump length %u is neither %u nor %u\n", dev->name, in.len, len, full);
    // Whatever the driver left there, the header names the number of bytes copied behind it.
    in.len = len;
    if (!copy_out(user, &in, sizeof(in)) || !copy_out(user + sizeof(in), data, len))
        ret = -EFAULT;
out:
    kvfree(data);
    return ret;
}

// Checks a tunable header against the ids of its table.
int tunable_valid(const ioc_tunable *t, bool phy)
{
    // Type and length have to fit the id: ids 1 and 2 take one byte for a PHY and four bytes
    // otherwise, id 3 takes two bytes in both cases. No accepted length exceeds the four-byte
    // buffer in tunable_io.
    switch (t->id) {
    case 1:
    case 2:
        if (phy)
            return t->type_id == ETHTOOL_TUNABLE_U8 && t->len == 1 ? 0 : -EINVAL;
        return t->type_id == ETHTOOL_TUNABLE_U32 && t->len == 4 ? 0 : -EINVAL;
    case 3:
        return t->type_id == ETHTOOL_TUNABLE_U16 && t->len == 2 ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

// Handles reading and writing for both device and PHY tunables. The value lies directly behind the
// header in user memory.
int tunable_io(net_device *dev, uptr user, bool write, bool phy)
{
    const ethtool_ops *ops = dev->ethtool_table;
    phy_device *phydev = dev->phydev;
    // A PHY driver that offers the wanted direction takes precedence over the network driver;
    // reading and writing are decided separately.
    const bool by_phy = phy && phydev && phydev->drv && (write ? phydev->drv->set_tunable != nullptr
                                                                : phydev->drv->get_tunable != nullptr);
    if (phy) {
        if (!by_phy && !(write ? ops->write_phy_tunable != nullptr : ops->read_phy_tunable != nullptr))
            return -EOPNOTSUPP;
    } else if (!(write ? ops->write_tunable != nullptr : ops->read_tunable != nullptr)) {
        return -EOPNOTSUPP;
    }
    ioc_tunable t;
    if (!copy_in(&t, user, sizeof(t)))
        return -EFAULT;
    // Has to precede the copies below, since t.len is the caller's number and sets how much is
    // written into value.
    int ret = tunable_valid(&t, phy);
    if (ret)
        return ret;
    u8 value[4] = {};
    if (write && !copy_in(value, user + sizeof(t), t.len))
        return -EFAULT;
    if (by_phy) {
        // PHY driver calls run under the PHY's own mutex; the network driver's ops are called
        // without it.
        mutex_lock(&phydev->lock);
        ret = write ? phydev->drv->set_tunable(phydev, &t, value) : phydev->drv->get_tunable(phydev, &t, value);
        mutex_unlock(&phydev->lock);
    } else if (phy) {
        ret = write ? ops->write_phy_tunable(dev, &t, value) : ops->read_phy_tunable(dev, &t, value);
    } else {
        ret = write ? ops->write_tunable(dev, &t, value) : ops->read_tunable(dev, &t, value);
    }
    if (ret)
        return ret;
    if (!write && !copy_out(user + sizeof(t), value, t.len))
        return -EFAULT;
    return 0;
}

// A parameter counts as used when it is not zero. One used parameter missing from the driver's
// supported mask refuses the whole record; zeros pass for unsupported ones.
bool coalesce_supported(const ethtool_ops *ops, const ioc_coalescing *c)
{
    for (int i = 0; i < COAL_PARAM_COUNT; i++)
        if (c->param[i] && !(ops->coalesce_params_supported & coal_bit(i)))
            return false;
    return true;
}

// Reads or writes coalescing settings for the queues in a bitmap. The records behind the header
// are packed: with queues 0 and 5 selected, queue 5 uses the second record.
int per_queue_coalesce(net_device *dev, u32 sub, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    ioc_per_queue pq;
    if (!copy_in(&pq, user, sizeof(pq)))
        return -EFAULT;
    // The permission check was made on the sub-command the dispatcher read. This is a second read
    // of the same memory, so it has to show the same value still.
    if (pq.sub_command != sub)
        return -EINVAL;
    uptr slot = user + sizeof(pq);
    if (sub == ETHTOOL_GCOALESCE) {
        if (!ops->read_queue_coalescing)
            return -EOPNOTSUPP;
        for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
            if (!(pq.queue_mask[q / 32] & (1u << (q % 32))))
                continue;
            ioc_coalescing c = {};
            c.cmd = ETHTOOL_GCOALESCE;
            // An error stops the loop at once; records of earlier queues have been copied out by
            // then.
            int ret = ops->read_queue_coalescing(dev, q, &c);
            if (ret)
                return ret;
            if (!copy_out(slot, &c, sizeof(c)))
                return -EFAULT;
            slot += sizeof(c);
        }
        return 0;
    }
    if (sub != ETHTOOL_SCOALESCE)
        return -EOPNOTSUPP;
    if (!ops->read_queue_coalescing || !ops->write_queue_coalescing)
        return -EOPNOTSUPP;
    u32 count = 0;
    // Counts the selected queues so that one old record can be saved for each of them.
    for (u32 i = 0; i < MAX_NUM_QUEUE / 32; i++)
        count += (u32)__builtin_popcount(pq.queue_mask[i]);
    ioc_coalescing *saved = static_cast<ioc_coalescing *>(kcalloc(count ? count : 1, sizeof(ioc_coalescing), GFP_KERNEL));
    if (!saved)
        return -ENOMEM;
    int ret = 0;
    u32 done = 0;
    u32 fail_q = MAX_NUM_QUEUE;
    // Per queue the order is to save the old settings, fetch and check the new ones, then write.
    // done advances after a successful write, so it counts the queues that have to be restored.
    for (u32 q = 0; q < MAX_NUM_QUEUE && !ret; q++) {
        if (!(pq.queue_mask[q / 32] & (1u << (q % 32))))
            continue;
        ret = ops->read_queue_coalescing(dev, q, &saved[done]);
        if (ret) {
            fail_q = q;
            break;
        }
        ioc_coalescing c;
        if (!copy_in(&c, slot, sizeof(c))) {
            ret = -EFAULT;
            fail_q = q;
            break;
        }
        slot += sizeof(c);
        if (!coalesce_supported(ops, &c)) {
            ret = -EOPNOTSUPP;
            fail_q = q;
            break;
        }
        ret = ops->write_queue_coalescing(dev, q, &c);
        if (ret) {
            fail_q = q;
            break;
        }
        done++;
    }
    if (ret) {
        // Put back every queue passed before the failing one.
        u32 idx = 0;
        // saved is packed like the user's records, so idx moves only on selected queues. If queues
        // 1, 4 and 9 were chosen and 9 failed, saved[0] goes back to 1 and saved[1] to 4.
        for (u32 q = 0; q < fail_q && idx < done; q++) {
            if (!(pq.queue_mask[q / 32] & (1u << (q % 32))))
                continue;
            (void)ops->write_queue_coalescing(dev, q, &saved[idx++]);
        }
    }
    kfree(saved);
    return ret;
}

// Answers commands whose result is a single u32; the op cannot report an error, since its whole
// return value is data.
int get_value(net_device *dev, u32 cmd, uptr user, u32 (*read)(net_device *))
{
    if (!read)
        return -EOPNOTSUPP;
    ioc_value v = {cmd, read(dev)};
    return copy_out(user, &v, sizeof(v)) ? 0 : -EFAULT;
}

// For driver ops that fill a record and return nothing. The record is cleared first, so fields the
// driver skips reach the user as zeros and not as stack contents.
template <typename Rec> int simple_read(net_device *dev, u32 cmd, uptr user, void (*read)(net_device *, Rec *))
{
    if (!read)
        return -EOPNOTSUPP;
    Rec r;
    memset(&r, 0, sizeof(r));
    r.cmd = cmd;
    read(dev, &r);
    return copy_out(user, &r, sizeof(r)) ? 0 : -EFAULT;
}

// Same as simple_read for ops that can fail; a negative result is returned and nothing is copied.
template <typename Rec> int simple_read_rc(net_device *dev, u32 cmd, uptr user, int (*read)(net_device *, Rec *))
{
    if (!read)
        return -EOPNOTSUPP;
    Rec r;
    memset(&r, 0, sizeof(r));
    r.cmd = cmd;
    int ret = read(dev, &r);
    if (ret < 0)
        return ret;
    return copy_out(user, &r, sizeof(r)) ? 0 : -EFAULT;
}

// Leaves the record with the caller through out, so that execute can look at what was set, as the
// wake-on-LAN case does. Notifications are left to the caller as well.
template <typename Rec> int simple_write(net_device *dev, uptr user, int (*write)(net_device *, Rec *), Rec *out)
{
    if (!write)
        return -EOPNOTSUPP;
    if (!copy_in(out, user, sizeof(*out)))
        return -EFAULT;
    return write(dev, out);
}

// Maps a command to its handler, with short commands handled in place. It runs after the
// permission check and between the driver's begin and complete ops; unknown commands give
// -EOPNOTSUPP.
int execute(net_device *dev, u32 cmd, u32 sub, uptr user)
{
    const ethtool_ops *ops = dev->ethtool_table;
    int rc;
    switch (cmd) {
    case ETHTOOL_GSET:
        return get_link_settings_legacy(dev, user);
    case ETHTOOL_SSET:
        return set_link_settings_legacy(dev, user);
    case ETHTOOL_GDRVINFO:
        return get_driver_info(dev, user);
    case ETHTOOL_GREGS:
        return get_register_dump(dev, user);
    case ETHTOOL_GWOL:
        return simple_read(dev, cmd, user, ops->read_wake_on_lan);
    case ETHTOOL_SWOL: {
        ioc_wake_on_lan wol;
        rc = simple_write(dev, user, ops->write_wake_on_lan, &wol);
        if (!rc) {
            // Keeps the device's own record of wake-on-LAN in step with the driver: a request with
            // no options set clears it.
            dev->wol_enabled = wol.wolopts != 0;
            ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF, nullptr);
        }
        return rc;
    }
    case ETHTOOL_GMSGLVL:
        return get_value(dev, cmd, user, ops->read_message_level);
    case ETHTOOL_SMSGLVL: {
        if (!ops->write_message_level)
            return -EOPNOTSUPP;
        ioc_value v;
        if (!copy_in(&v, user, sizeof(v)))
            return -EFAULT;
        ops->write_message_level(dev, v.data);
        ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
        return 0;
    }
    case ETHTOOL_NWAY_RST:
        return ops->restart_autoneg ? ops->restart_autoneg(dev) : -EOPNOTSUPP;
    case ETHTOOL_GLINK: {
        if (!ops->read_link_up)
            return -EOPNOTSUPP;
        // A negative result is an error; anything else is the link state handed to the user.
        rc = ethtool_link_query(dev);
        if (rc < 0)
            return rc;
        ioc_value v = {cmd, (u32)rc};
        return copy_out(user, &v, sizeof(v)) ? 0 : -EFAULT;
    }
    case ETHTOOL_GEEPROM:
    case ETHTOOL_SEEPROM: {
        const bool write = cmd == ETHTOOL_SEEPROM;
        if (!ops->eeprom_size || !(write ? ops->write_eeprom : ops->read_eeprom))
            return -EOPNOTSUPP;
        const int size = ops->eeprom_size(dev);
        // An EEPROM size of zero is treated like a missing EEPROM, so eeprom_transfer gets a
        // positive limit.
        if (size <= 0)
            return -EOPNOTSUPP;
        return eeprom_transfer(dev, user, (u32)size, write ? ops->write_eeprom : ops->read_eeprom, write);
    }
    case ETHTOOL_GCOALESCE:
        return simple_read_rc(dev, cmd, user, ops->read_coalescing);
    case ETHTOOL_SCOALESCE: {
        if (!ops->write_coalescing)
            return -EOPNOTSUPP;
        ioc_coalescing c;
        if (!copy_in(&c, user, sizeof(c)))
            return -EFAULT;
        if (!coalesce_supported(ops, &c))
            return -EOPNOTSUPP;
        rc = ops->write_coalescing(dev, &c);
        if (!rc)
            ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF, nullptr);
        return rc;
    }
    case ETHTOOL_GRINGPARAM:
        return simple_read(dev, cmd, user, ops->read_ring_sizes);
    case ETHTOOL_SRINGPARAM: {
        if (!ops->write_ring_sizes || !ops->read_ring_sizes)
            return -EOPNOTSUPP;
        ioc_ring_sizes want, max = {};
        if (!copy_in(&want, user, sizeof(want)))
            return -EFAULT;
        // The limits come from the driver at this moment, and all four ring sizes have to fit
        // before any of them is written.
        ops->read_ring_sizes(dev, &max);
        if (want.rx_pending > max.rx_max_pending || want.rx_mini_pending > max.rx_mini_max_pending ||
            want.rx_jumbo_pending > max.rx_jumbo_max_pending || want.tx_pending > max.tx_max_pending)
            return -EINVAL;
        rc = ops->write_ring_sizes(dev, &want);
        if (!rc)
            ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF, nullptr);
        return rc;
    }
    case ETHTOOL_GPAUSEPARAM:
        return simple_read(dev, cmd, user, ops->read_pause);
    case ETHTOOL_SPAUSEPARAM: {
        ioc_pause p;
        rc = simple_write(dev, user, ops->write_pause, &p);
        if (!rc)
            ethtool_notify(dev, ETHTOOL_MSG_PAUSE_NTF, nullptr);
        return rc;
    }
    case ETHTOOL_TEST:
        return self_test(dev, user);
    case ETHTOOL_GSTRINGS:
        return get_strings(dev, user);
    case ETHTOOL_PHYS_ID:
        return identify_port(dev, user);
    case ETHTOOL_GSTATS:
        return get_statistics(dev, user);
    case ETHTOOL_GPERMADDR: {
        ioc_permanent_address pa;
        if (!copy_in(&pa, user, sizeof(pa)))
            return -EFAULT;
        // The caller states its room in pa.size; too little fails with nothing written, and
        // otherwise the field returns the true length.
        if (pa.size < dev->addr_len)
            return -ETOOSMALL;
        pa.size = dev->addr_len;
        if (!copy_out(user, &pa, sizeof(pa)) || !copy_out(user + sizeof(pa), dev->perm_addr, dev->addr_len))
            return -EFAULT;
        return 0;
    }
    case ETHTOOL_GRXCSUM: case ETHTOOL_GTXCSUM: case ETHTOOL_GSG: case ETHTOOL_GTSO: case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
        return get_one_feature(dev, cmd, user);
    case ETHTOOL_SRXCSUM: case ETHTOOL_STXCSUM: case ETHTOOL_SSG: case ETHTOOL_STSO: case ETHTOOL_SGSO:
    case ETHTOOL_SGRO:
        return set_one_feature(dev, cmd, user);
    case ETHTOOL_GFLAGS:
        return get_legacy_flags(dev, user);
    case ETHTOOL_SFLAGS:
        return set_legacy_flags(dev, user);
    case ETHTOOL_GPFLAGS:
        return get_value(dev, cmd, user, ops->read_private_flags);
    case ETHTOOL_SPFLAGS: {
        if (!ops->write_private_flags)
            return -EOPNOTSUPP;
        ioc_value v;
        if (!copy_in(&v, user, sizeof(v)))
            return -EFAULT;
        rc = ops->write_private_flags(dev, v.data);
        if (!rc)
            ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF, nullptr);
        return rc;
    }
    case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
        return rx_class_read(dev, cmd, user);
    case ETHTOOL_SRXFH: case ETHTOOL_SRXCLSRLDEL: case ETHTOOL_SRXCLSRLINS:
        return rx_class_write(dev, cmd, user);
    case ETHTOOL_FLASHDEV: {
        ioc_flash fl;
        if (!copy_in(&fl, user, sizeof(fl)))
            return -EFAULT;
        // The name comes from user memory and may lack an end, so the last byte is forced to zero
        // before it is used as a string.
        fl.data[sizeof(fl.data) - 1] = 0;
        return ops->flash_firmware ? ops->flash_firmware(dev, &fl) : devlink_legacy_flash_update(dev, fl.data);
    }
    case ETHTOOL_RESET: {
        if (!ops->reset_components)
            return -EOPNOTSUPP;
        ioc_value v;
        if (!copy_in(&v, user, sizeof(v)))
            return -EFAULT;
        // The driver updates the component mask in place, and the updated mask is returned to the
        // caller after a successful reset.
        rc = ops->reset_components(dev, &v.data);
        if (rc)
            return rc;
        return copy_out(user, &v, sizeof(v)) ? 0 : -EFAULT;
    }
    case ETHTOOL_GSSET_INFO:
        return get_sset_info(dev, user);
    case ETHTOOL_GRXFHINDIR:
        return get_rxfh_indir(dev, user);
    case ETHTOOL_SRXFHINDIR:
        return set_rxfh_indir(dev, user);
    case ETHTOOL_GFEATURES:
        return get_features(dev, user);
    case ETHTOOL_SFEATURES:
        return set_features(dev, user);
    case ETHTOOL_GCHANNELS:
        return simple_read(dev, cmd, user, ops->read_channels);
    case ETHTOOL_SCHANNELS:
        return set_channels(dev, user);
    case ETHTOOL_SET_DUMP: {
        ioc_dump d;
        return simple_write(dev, user, ops->write_dump_flag, &d);
    }
    case ETHTOOL_GET_DUMP_FLAG: {
        if (!ops->read_dump_flag)
            return -EOPNOTSUPP;
        ioc_dump d;
        if (!copy_in(&d, user, sizeof(d)))
            return -EFAULT;
        rc = ops->read_dump_flag(dev, &d);
        if (rc)
            return rc;
        return copy_out(user, &d, sizeof(d)) ? 0 : -EFAULT;
    }
    case ETHTOOL_GET_DUMP_DATA:
        return get_dump_data(dev, user);
    case ETHTOOL_GET_TS_INFO: {
        ioc_timestamping info;
        rc = ethtool_timestamping_query(dev, &info);
        if (rc)
            return rc;
        return copy_out(user, &info, sizeof(info)) ? 0 : -EFAULT;
    }
    case ETHTOOL_GMODULEINFO:
        return get_module_info(dev, user);
    case ETHTOOL_GMODULEEEPROM:
        return get_module_eeprom(dev, user);
    case ETHTOOL_GEEE:
        return simple_read_rc(dev, cmd, user, ops->read_eee);
    case ETHTOOL_SEEE: {
        ioc_eee e;
        rc = simple_write(dev, user, ops->write_eee, &e);
        if (!rc)
            ethtool_notify(dev, ETHTOOL_MSG_EEE_NTF, nullptr);
        return rc;
    }
    case ETHTOOL_GRSSH:
        return get_rss(dev, user);
    case ETHTOOL_SRSSH:
        return set_rss(dev, user);
    case ETHTOOL_GTUNABLE:
        return tunable_io(dev, user, false, false);
    case ETHTOOL_STUNABLE:
        return tunable_io(dev, user, true, false);
    case ETHTOOL_GPHYSTATS:
        return get_phy_statistics(dev, user);
    case ETHTOOL_PERQUEUE:
        return per_queue_coalesce(dev, sub, user);
    case ETHTOOL_GLINKSETTINGS:
        return get_link_settings(dev, user);
    case ETHTOOL_SLINKSETTINGS:
        return set_link_settings(dev, user);
    case ETHTOOL_PHY_GTUNABLE:
        return tunable_io(dev, user, false, true);
    case ETHTOOL_PHY_STUNABLE:
        return tunable_io(dev, user, true, true);
    case ETHTOOL_GFECPARAM:
        return simple_read_rc(dev, cmd, user, ops->read_fec);
    case ETHTOOL_SFECPARAM: {
        ioc_fec f;
        return simple_write(dev, user, ops->write_fec, &f);
    }
    default:
        return -EOPNOTSUPP;
    }
}

} // namespace

// Finds the device, reads the command, checks permission, and runs the handler between the
// driver's optional begin and complete ops. Positive results, such as those of set_features, pass
// through to the caller.
int ethtool_ioctl_dispatch(net_namespace *net, ifreq_record *ifr)
{
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    void __user *ptr;
    // The user pointer is stored as bytes inside the request, so it is copied out instead of being
    // read through a cast.
    memcpy(&ptr, ifr->ifr_data, sizeof(ptr));
    uptr user = static_cast<uptr>(ptr);
    u32 cmd;
    if (!copy_in(&cmd, user, sizeof(cmd)))
        return -EFAULT;
    u32 sub = 0;
    // The sub-command follows the command in memory and is fetched early, because the permission
    // check needs it.
    if (cmd == ETHTOOL_PERQUEUE && !copy_in(&sub, user + 4, sizeof(sub)))
        return -EFAULT;
    // A per-queue request is classed by what it does to the queues, so reading can be open while
    // writing needs the capability.
    const u32 perm_cmd = cmd == ETHTOOL_PERQUEUE ? sub : cmd;
    if (!ethtool_cmd_is_open(perm_cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    const ethtool_ops *ops = dev->ethtool_table;
    // If begin fails, neither the handler nor the complete op runs.
    if (ops->request_begin) {
        const int rc = ops->request_begin(dev);
        if (rc < 0)
            return rc;
    }
    // Handlers change features through netdev_recompute_features; comparing before and after here
    // announces the change once for whichever command caused it.
    const netdev_features_t old_features = dev->features;
    const int rc = execute(dev, cmd, sub, user);
    if (ops->request_complete)
        ops->request_complete(dev);
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}
