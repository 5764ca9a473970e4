// Ethtool on the host: the settings ioctl, the netlink family's headers,
// bitsets, set requests and replies, cable-test parameters and the shared
// helpers, on a fake device whose driver fills every slot and records what
// reached it.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_netlink.h"
#include "seam/seam_sched.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/dev_ioctl.h>
#include <net/ethtool.h>
#include <net/ethtool_flow.h>
#include <net/proc_net.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/byteorder.h>
#include "../../../net/ethtool/netlink.h"

// Declared outside the unnamed namespace so that it refers to the external function. The broadcast
// test calls it once per process.
int ethnl_startup();

namespace {

// Driver state the fake slots read and write.
struct fake_driver {
    // SetUp resets this state for each test. Some tests also change it directly, to put the driver
    // into a state that no request would produce.
    ioc_ring_sizes ring;
    ioc_channels ch;
    ioc_eee eee;
    ioc_wake_on_lan wol;
    u32 msglevel;
    // Write counters, which tell a request that skipped the driver from one that wrote the same
    // values again.
    int ring_writes, channel_writes, eee_writes, coal_writes;
    ioc_coalescing coal;
    int eeprom_len;
    // Zero stands for a driver without a register dump.
    int regdump_len;
    u32 rx_rule_count; // what the all-rules read reports
} drv;

void f_drvinfo(net_device *, ioc_driver_info *i) { strcpy(i->driver, "fake"); }
int f_regs_len(net_device *) { return drv.regdump_len; }
// Fills exactly regdump_len bytes, so a test can see where the dump ends in a larger caller
// buffer.
void f_regs(net_device *, ioc_register_dump *r, void *buf)
{
    r->version = 7;
    memset(buf, 0xab, (size_t)drv.regdump_len);
}
void f_get_wol(net_device *, ioc_wake_on_lan *w) { *w = drv.wol; }
int f_set_wol(net_device *, ioc_wake_on_lan *w)
{
    drv.wol.wolopts = w->wolopts;
    return 0;
}
u32 f_get_msg(net_device *) { return drv.msglevel; }
void f_set_msg(net_device *, u32 v) { drv.msglevel = v; }
int f_nway(net_device *) { return 0; }
u32 f_link(net_device *) { return 1; }
int f_ee_len(net_device *) { return drv.eeprom_len; }
// Each byte is the low 8 bits of its absolute offset, so a window read from the wrong place shows
// in the data.
int f_ee_read(net_device *, ioc_eeprom_window *ee, u8 *data)
{
    for (u32 i = 0; i < ee->len; i++)
        data[i] = (u8)(ee->offset + i);
    return 0;
}
int f_ee_write(net_device *, ioc_eeprom_window *, u8 *) { return 0; }
int f_get_coal(net_device *, ioc_coalescing *c)
{
    *c = drv.coal;
    return 0;
}
int f_set_coal(net_device *, ioc_coalescing *c)
{
    drv.coal = *c;
    drv.coal_writes++;
    return 0;
}
void f_get_ring(net_device *, ioc_ring_sizes *r) { *r = drv.ring; }
// Takes over just the two ring sizes and leaves the maxima alone, so a request cannot raise its
// own limits.
int f_set_ring(net_device *, ioc_ring_sizes *r)
{
    drv.ring.rx_pending = r->rx_pending;
    drv.ring.tx_pending = r->tx_pending;
    drv.ring_writes++;
    return 0;
}
void f_get_pause(net_device *, ioc_pause *p) { p->autoneg = 1; }
int f_set_pause(net_device *, ioc_pause *) { return 0; }
void f_strings(net_device *, u32 set, u8 *names)
{
    if (set == ETH_SS_STATS) {
        strcpy(reinterpret_cast<char *>(names), "rx-packets");
        // Names sit in slots of 32 bytes, so the second one starts at byte 32.
        strcpy(reinterpret_cast<char *>(names) + 32, "tx-packets");
    }
}
// Three different answers: two statistics, a known but empty set of private flags, and an error
// for the sets this driver lacks. The statistics count must agree with f_strings and f_stats.
int f_sset(net_device *, int set) { return set == ETH_SS_STATS ? 2 : set == ETH_SS_PRIV_FLAGS ? 0 : -EOPNOTSUPP; }
void f_stats(net_device *, ioc_statistics *, u64 *c)
{
    c[0] = 11;
    c[1] = 22;
}
int f_get_rxnfc(net_device *, ioc_rx_classification *cmd, u32 *locs)
{
    if (cmd->cmd == ETHTOOL_GRXRINGS) {
        cmd->data = 4;
        return 0;
    }
    if (cmd->cmd == ETHTOOL_GRXCLSRLALL) {
        // A driver that reports more rules than the caller had room for.
        for (u32 i = 0; i < cmd->rule_cnt; i++)
            locs[i] = i + 100;
        cmd->rule_cnt = drv.rx_rule_count;
        return 0;
    }
    return -EINVAL;
}
int f_set_rxnfc(net_device *, ioc_rx_classification *) { return 0; }
void f_get_ch(net_device *, ioc_channels *c) { *c = drv.ch; }
int f_set_ch(net_device *, ioc_channels *c)
{
    drv.ch = *c;
    drv.channel_writes++;
    return 0;
}
int f_ts(net_device *, ioc_timestamping *t)
{
    t->so_timestamping = 0x45;
    // No clock and no transmit types, so the timestamping reply is expected to leave out both
    // attributes.
    t->phc_index = -1;
    t->tx_types = 0;
    return 0;
}
int f_get_eee(net_device *, ioc_eee *e)
{
    *e = drv.eee;
    return 0;
}
int f_set_eee(net_device *, ioc_eee *e)
{
    drv.eee = *e;
    drv.eee_writes++;
    return 0;
}
int f_get_ks(net_device *, link_mode_settings *ks)
{
    ks->base.speed = 1000;
    ks->base.duplex = DUPLEX_FULL;
    ks->base.autoneg = 1;
    ks->supported_modes.words[0] = 0x2f; // 10/100 both duplexes, 1000 full
    // Word 2 starts at bit 64, so these are bits 92 to 95, while the modes end at 91.
    ks->supported_modes.words[2] = 0xf0000000u; // past the last mode: never shown
    ks->advertised_modes.words[0] = 0x2f;
    return 0;
}
int f_set_ks(net_device *, const link_mode_settings *) { return 0; }

// Just two coalescing parameters are declared as supported. The coalescing test depends on the
// adaptive setting not being among them.
constexpr ethtool_ops fake_ops = {
    .coalesce_params_supported = coal_bit(COAL_RX_USECS) | coal_bit(COAL_RX_MAX_FRAMES),
    .read_driver_info = f_drvinfo,
    .register_dump_size = f_regs_len,
    .read_register_dump = f_regs,
    .read_wake_on_lan = f_get_wol,
    .write_wake_on_lan = f_set_wol,
    .read_message_level = f_get_msg,
    .write_message_level = f_set_msg,
    .restart_autoneg = f_nway,
    .read_link_up = f_link,
    .eeprom_size = f_ee_len,
    .read_eeprom = f_ee_read,
    .write_eeprom = f_ee_write,
    .read_coalescing = f_get_coal,
    .write_coalescing = f_set_coal,
    .read_ring_sizes = f_get_ring,
    .write_ring_sizes = f_set_ring,
    .read_pause = f_get_pause,
    .write_pause = f_set_pause,
    .fill_strings = f_strings,
    .fill_statistics = f_stats,
    .string_set_size = f_sset,
    .read_rx_classification = f_get_rxnfc,
    .write_rx_classification = f_set_rxnfc,
    .read_channels = f_get_ch,
    .write_channels = f_set_ch,
    .read_timestamping_info = f_ts,
    .read_eee = f_get_eee,
    .write_eee = f_set_eee,
    .read_link_settings = f_get_ks,
    .write_link_settings = f_set_ks,
};

void fake_setup(net_device *dev)
{
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->flags = IFF_BROADCAST;
    dev->ethtool_table = &fake_ops;
    // Scatter-gather is changeable but switched off and GRO is on, which gives the features test a
    // bit it can turn on.
    dev->hw_features = NETIF_F_SG | NETIF_F_GRO;
    dev->features = dev->wanted_features = NETIF_F_GRO;
}

int no_open(net_device *) { return 0; }
constexpr netdev_ops fake_netdev_ops = {.ndo_open = no_open};

// Builds netlink attributes.
struct attr_buf {
    std::vector<u8> b;
    // Start offsets of the nests not yet closed, innermost last. Offsets are kept and not
    // pointers, because growing b may move its bytes.
    std::vector<size_t> open;
    // The length field counts the 4-byte header and the payload without padding, while the buffer
    // grows to the next multiple of 4: a one-byte value has length 5 and takes 8 bytes. The
    // pointer is formed after the resize, which may have moved the storage.
    void put(int type, const void *data, size_t len)
    {
        const size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + len));
        auto *a = reinterpret_cast<netlink_attribute *>(&b[at]);
        a->len = (u16)(4 + len);
        a->type = (u16)type;
        if (len)
            memcpy(&b[at + 4], data, len);
    }
    void u32v(int type, u32 v) { put(type, &v, 4); }
    void u8v(int type, u8 v) { put(type, &v, 1); }
    // The terminating zero is part of the payload.
    void str(int type, const char *s) { put(type, s, strlen(s) + 1); }
    void flag(int type) { put(type, nullptr, 0); }
    // Opens a nest as an attribute without payload. Everything added until the matching end()
    // becomes its content, and nests must be closed in reverse order.
    void start(int type)
    {
        open.push_back(b.size());
        put(type | NLA_F_NESTED, nullptr, 0);
    }
    void end()
    {
        const size_t at = open.back();
        open.pop_back();
        // Replaces the provisional length of 4 with the distance from the nest's header to the
        // current end, so children and their padding are included.
        reinterpret_cast<netlink_attribute *>(&b[at])->len = (u16)(b.size() - at);
    }
    // Valid until the next attribute is added.
    const netlink_attribute *head() const { return reinterpret_cast<const netlink_attribute *>(b.data()); }
    int len() const { return (int)b.size(); }
};

// Registers a fresh device "ett0" with the fake driver for each test. Requests go in by ioctl()
// for the settings call or by set_request() for the netlink handlers, and tests then look at the
// result, at drv and at the log of sent messages.
class Ethtool : public ::testing::Test {
protected:
    net_device *dev = nullptr;
    attr_buf msg_; // the last request, which acknowledgements point into
    void SetUp() override
    {
        dm_start_once();
        net_host_start();
        // The device core starts once per process, while SetUp runs for each test; the boot flag
        // tells whether it is still to be done.
        if (dev_boot_phase) {
            proc_netdir_init();
            ASSERT_EQ(netdev_core_start(), 0);
        }
        drv = {};
        // Both ring maxima and both current sizes are 256, so 256 is the largest accepted request
        // and 257 the smallest refused one.
        drv.ring = {0, 256, 0, 0, 256, 256, 0, 0, 256};
        // At most 4 receive, 4 transmit and 4 combined channels; in use are 1 receive, 1 transmit
        // and 2 combined.
        drv.ch = {0, 4, 4, 0, 4, 1, 1, 0, 2};
        drv.eeprom_len = 256;
        seam_capable = true;
        dev = alloc_netdev_mqs(0, "ett0", NET_NAME_USER, fake_setup, 1, 1);
        ASSERT_NE(dev, nullptr);
        dev->dev_ops = &fake_netdev_ops;
        dev->nd_net = &init_net;
        // Registering and unregistering a device need the RTNL lock.
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        // Comes after registration, so that messages sent for the new device are not counted as a
        // test's own.
        seam_netlink_clear();
    }
    void TearDown() override
    {
        // The permission test takes the capability away; it is given back here even if that test
        // stopped early.
        seam_capable = true;
        rtnl_lock();
        unregister_netdevice(dev);
        free_netdev(dev);
        rtnl_unlock();
    }
    // The settings ioctl on this device with a record in host memory.
    int ioctl(void *rec, const char *name = "ett0")
    {
        ifreq_record ifr = {};
        strcpy(ifr.ifr_name, name);
        // The request carries the record's address and not its contents, so the pointer's own
        // bytes are copied. Results are written back into the caller's record.
        memcpy(ifr.ifr_data, &rec, sizeof(rec));
        rtnl_lock();
        int ret = ethtool_ioctl_dispatch(&init_net, &ifr);
        rtnl_unlock();
        return ret;
    }
    // A set request: the header names this device, then the request's own
    // attributes, parsed against the operation's policy.
    int set_request(int (*handler)(skbuff *, genl_request_info *), const nla_policy *policy, int maxattr,
                    attr_buf &body, netlink_ack_info *extack, u8 cmd = 0)
    {
        // Replaces the previous request, so a bad_attr from an earlier call must be read before
        // the next one is made.
        msg_ = attr_buf();
        attr_buf &m = msg_;
        m.start(ETHTOOL_A_HEADER);
        m.u32v(ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex);
        m.end();
        m.b.insert(m.b.end(), body.b.begin(), body.b.end());
        // Indexed by attribute type, hence one slot more than the highest type. Types that the
        // request did not carry stay null.
        std::vector<const netlink_attribute *> tb((size_t)maxattr + 1);
        // A policy violation is returned here, before the handler runs, so an error seen by a test
        // may come from the parser or from the handler.
        int ret = __nla_parse(tb.data(), maxattr, m.head(), m.len(), policy, NLV_STRICT, extack);
        if (ret)
            return ret;
        // The command matters to the shared request handler, which picks its operation by it. info
        // points to this header and to tb, so both must live until the handler returns.
        genl_message_header gh = {cmd, 1, 0};
        genl_request_info info = {};
        info.attrs = tb.data();
        info.net = &init_net;
        info.extack = extack;
        info.genlhdr = &gh;
        return handler(nullptr, &info);
    }
};

TEST_F(Ethtool, permission_follows_the_open_command_class)
{
    ioc_ring_sizes r = {};
    // Without the capability, reading ring sizes still works but writing them does not.
    // Wake-on-LAN is the exception where reading needs it too.
    seam_capable = false;
    r.cmd = ETHTOOL_GRINGPARAM;
    EXPECT_EQ(ioctl(&r), 0);
    EXPECT_EQ(r.tx_max_pending, 256u);
    r.cmd = ETHTOOL_SRINGPARAM;
    EXPECT_EQ(ioctl(&r), -EPERM);
    ioc_wake_on_lan w = {ETHTOOL_GWOL, 0, 0, {}, {}};
    EXPECT_EQ(ioctl(&w), -EPERM); // reading wake-on-LAN shows the password
    seam_capable = true;
    EXPECT_EQ(ioctl(&w), 0);
    u32 cmd = 0x35;
    EXPECT_EQ(ioctl(&cmd), -EOPNOTSUPP);
    EXPECT_EQ(ioctl(&r, "nosuch0"), -ENODEV);
}

TEST_F(Ethtool, ring_and_channel_limits)
{
    // Covers each maximum exactly and one step past it. The last row is smaller than both, so the
    // stored values show that an accepted request reached the driver.
    struct {
        u32 rx, tx;
        int want;
    } rings[] = {{256, 256, 0}, {257, 1, -EINVAL}, {1, 257, -EINVAL}, {128, 64, 0}};
    for (const auto &c : rings) {
        ioc_ring_sizes r = {};
        r.cmd = ETHTOOL_SRINGPARAM;
        r.rx_pending = c.rx;
        r.tx_pending = c.tx;
        EXPECT_EQ(ioctl(&r), c.want) << c.rx << "/" << c.tx;
    }
    EXPECT_EQ(drv.ring.rx_pending, 128u);

    // Unchanged counts: no driver call.
    ioc_channels ch = drv.ch;
    ch.cmd = ETHTOOL_SCHANNELS;
    EXPECT_EQ(ioctl(&ch), 0);
    EXPECT_EQ(drv.channel_writes, 0);
    struct {
        u32 rx, tx, combined;
        // Every accepted setup must leave at least one channel to receive and one to transmit.
        // Combined channels do both, so 0/0/4 is fine, while 0/1/0 cannot receive and 1/0/0 cannot
        // send.
        int want;
    } chans[] = {{5, 1, 2, -EINVAL}, {0, 1, 0, -EINVAL}, {1, 0, 0, -EINVAL}, {1, 1, 0, 0}, {0, 0, 4, 0}};
    for (const auto &c : chans) {
        ch.rx_count = c.rx;
        ch.tx_count = c.tx;
        ch.combined_count = c.combined;
        EXPECT_EQ(ioctl(&ch), c.want) << c.rx << "/" << c.tx << "/" << c.combined;
    }
    // Two rows were accepted; the refused ones must not have reached the driver.
    EXPECT_EQ(drv.channel_writes, 2);
}

TEST_F(Ethtool, link_settings_handshake_and_read)
{
    struct {
        ioc_link_settings hdr;
        // Room for three masks of three words each; the first three words are the supported modes.
        u32 masks[9];
    } ks = {};
    ks.hdr.cmd = ETHTOOL_GLINKSETTINGS;
    ks.masks[0] = 0xdead;
    EXPECT_EQ(ioctl(&ks), 0);
    // The first call announces 0 words and is told the size the kernel uses, as a negative number:
    // 92 modes need 3 words of 32 bits. The caller repeats the call with that number to get the
    // masks.
    EXPECT_EQ(ks.hdr.link_mode_masks_nwords, -3);
    EXPECT_EQ(ks.masks[0], 0xdeadu); // no masks written
    ks.hdr.link_mode_masks_nwords = 3;
    EXPECT_EQ(ioctl(&ks), 0);
    EXPECT_EQ(ks.hdr.speed, 1000u);
    EXPECT_EQ(ks.masks[0], 0x2fu);
    EXPECT_EQ(ks.masks[2], 0u); // top bits of the last word cleared

    // The old record has 32 bits for the modes, so it shows just the first word of the mask.
    ioc_legacy_settings old = {};
    old.cmd = ETHTOOL_GSET;
    EXPECT_EQ(ioctl(&old), 0);
    EXPECT_EQ(old.speed, 1000);
    EXPECT_EQ(old.supported, 0x2fu);
    old.cmd = ETHTOOL_SSET;
    // A non-zero value in a field that can no longer be set is refused and not silently ignored.
    old.maxrxpkt = 1; // obsolete field
    EXPECT_EQ(ioctl(&old), -EINVAL);
}

TEST_F(Ethtool, eeprom_window_and_register_dump_bounds)
{
    struct {
        ioc_eeprom_window ee;
        u8 data[300];
    } w = {};
    struct {
        u32 off, len;
        int want;
    } cases[] = {{0, 0, -EINVAL}, {250, 6, 0}, {250, 7, -EINVAL}, {0xffffffffu, 2, -EINVAL}, {0, 256, 0}};
    for (const auto &c : cases) {
        w.ee = {ETHTOOL_GEEPROM, 0, c.off, c.len};
        EXPECT_EQ(ioctl(&w), c.want) << c.off << "+" << c.len;
    }
    // Left by the last row, which read the whole EEPROM from offset 0.
    EXPECT_EQ(w.data[255], 255);
    EXPECT_EQ(w.ee.len, 256u);

    struct {
        ioc_register_dump hdr;
        u8 data[64];
    } regs = {};
    regs.hdr.cmd = ETHTOOL_GREGS;
    EXPECT_EQ(ioctl(&regs), 0); // the driver has no dump: nothing copied
    EXPECT_EQ(regs.hdr.version, 0u);
    drv.regdump_len = 16;
    regs.hdr.len = 0;
    // A marker that must survive, as the caller announces no room for data.
    regs.data[0] = 0x11;
    EXPECT_EQ(ioctl(&regs), 0);
    EXPECT_EQ(regs.hdr.len, 0u);
    EXPECT_EQ(regs.data[0], 0x11); // length 0: header only
    // The caller has room for 64 bytes and the dump has 16, so the length comes back as 16 and the
    // bytes after it stay zero.
    regs.hdr.len = 64;
    EXPECT_EQ(ioctl(&regs), 0);
    EXPECT_EQ(regs.hdr.len, 16u);
    EXPECT_EQ(regs.data[15], 0xab);
    EXPECT_EQ(regs.data[16], 0);
}

TEST_F(Ethtool, strings_statistics_and_set_sizes)
{
    struct {
        ioc_string_set_info hdr;
        u32 counts[4];
    } info = {};
    info.hdr.cmd = ETHTOOL_GSSET_INFO;
    // A marker: with an empty mask no count may be written.
    info.counts[0] = 77;
    EXPECT_EQ(ioctl(&info), 0); // empty mask: nothing back
    EXPECT_EQ(info.counts[0], 77u);
    info.hdr.sset_mask = (1ull << ETH_SS_TEST) | (1ull << ETH_SS_STATS) | (1ull << ETH_SS_LINK_MODES);
    EXPECT_EQ(ioctl(&info), 0);
    // The driver refuses the test set, so its bit is cleared from the mask. The counts are packed
    // without a gap for it: index 0 holds the statistics and index 1 the link modes.
    EXPECT_EQ(info.hdr.sset_mask, (1ull << ETH_SS_STATS) | (1ull << ETH_SS_LINK_MODES));
    EXPECT_EQ(info.counts[0], 2u);
    EXPECT_EQ(info.counts[1], 92u);

    struct {
        ioc_statistics hdr;
        u64 c[2];
    } st = {};
    st.hdr.cmd = ETHTOOL_GSTATS;
    EXPECT_EQ(ioctl(&st), 0);
    EXPECT_EQ(st.hdr.n_stats, 2u);
    EXPECT_EQ(st.c[1], 22u);

    // A device without a driver table still names its link modes.
    EXPECT_EQ(ethtool_string_set_count(init_net.loopback_dev, ETH_SS_LINK_MODES), 92);
    EXPECT_EQ(ethtool_string_set_count(init_net.loopback_dev, ETH_SS_STATS), -EOPNOTSUPP);
}

TEST_F(Ethtool, features_write_refuses_fixed_bits_and_reports_the_rest)
{
    struct {
        ioc_features hdr;
        ioc_feature_write_block b[2];
    } f = {};
    f.hdr = {ETHTOOL_SFEATURES, 2};
    // A bit that users may not change makes the whole request fail, in contrast to the next case.
    f.b[0].valid = (u32)NETIF_F_LLTX;
    EXPECT_EQ(ioctl(&f), -EINVAL);
    f.b[0].valid = (u32)(NETIF_F_SG | NETIF_F_HIGHDMA); // changeable, then not
    f.b[0].requested = (u32)(NETIF_F_SG | NETIF_F_HIGHDMA);
    int ret = ioctl(&f);
    // Bit 0 of a positive result says that some requested bits could not be applied.
    // Scatter-gather is in hw_features and is taken over; the other bit is not and is left out.
    EXPECT_TRUE(ret & 1) << ret;
    EXPECT_TRUE(dev->wanted_features & NETIF_F_SG);
    EXPECT_FALSE(dev->wanted_features & NETIF_F_HIGHDMA);
    // The feature set spans two 32-bit blocks, so any other block count is refused.
    f.hdr.size = 1;
    EXPECT_EQ(ioctl(&f), -EINVAL);
}

TEST_F(Ethtool, wake_on_lan_off_clears_the_mark_and_rule_locations_stay_bounded)
{
    // The requested mode has to be among those the driver reports as supported, so the same bit is
    // used for both.
    drv.wol.supported = 0x20;
    ioc_wake_on_lan w = {ETHTOOL_SWOL, 0, 0x20, {}, {}};
    EXPECT_EQ(ioctl(&w), 0);
    EXPECT_TRUE(dev->wol_enabled);
    w.wolopts = 0;
    EXPECT_EQ(ioctl(&w), 0);
    EXPECT_FALSE(dev->wol_enabled);

    // The caller has room for 2 locations; a driver that reports 5 gets 2 back.
    struct {
        // The locations start at byte 188 of the record, so it is kept as raw bytes here and the
        // copy below stops at that offset.
        u8 rec[188];
        u32 locs[3];
    } all = {};
    ioc_rx_classification hdr = {};
    hdr.cmd = ETHTOOL_GRXCLSRLALL;
    hdr.rule_cnt = 2;
    memcpy(all.rec, &hdr, 188);
    // A marker just behind the caller's two locations, which shows any write past them.
    all.locs[2] = 0x5555;
    drv.rx_rule_count = 5;
    EXPECT_EQ(ioctl(&all), 0);
    EXPECT_EQ(all.locs[0], 100u);
    EXPECT_EQ(all.locs[1], 101u);
    EXPECT_EQ(all.locs[2], 0x5555u);
}

TEST_F(Ethtool, header_index_and_name_must_agree)
{
    struct {
        bool index;
        const char *name;
        int want;
        const char *msg;
    } cases[] = {
        {true, "ett0", 0, nullptr},
        {true, "lo", -ENODEV, "ifindex and name do not match"},
        {false, "nosuch", -ENODEV, "no device matches name"},
        {false, nullptr, -EINVAL, "neither ifindex nor name specified"},
    };
    for (const auto &c : cases) {
        attr_buf h;
        h.start(ETHTOOL_A_HEADER);
        if (c.index)
            h.u32v(ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex);
        if (c.name)
            h.str(ETHTOOL_A_HEADER_DEV_NAME, c.name);
        h.end();
        // Zeroed for each case, so that req.dev is null when parsing fails before it finds a
        // device.
        ethnl_request_info req = {};
        netlink_ack_info ack;
        EXPECT_EQ(ethnl_parse_request_header(&req, h.head(), &init_net, &ack, true), c.want) << c.name;
        if (c.msg) {
            EXPECT_STREQ(ack.msg, c.msg);
        }
        // A successful parse hands over a reference to the device, which would otherwise hold up
        // its unregistration in TearDown.
        dev_put(req.dev);
    }
    attr_buf flat;
    flat.put(ETHTOOL_A_HEADER, nullptr, 0); // no nested flag
    ethnl_request_info req = {};
    netlink_ack_info ack;
    EXPECT_EQ(ethnl_parse_request_header(&req, flat.head(), &init_net, &ack, true), -EINVAL);
    EXPECT_STREQ(ack.msg, "NLA_F_NESTED is missing");
}

TEST_F(Ethtool, compact_bitsets_past_the_kernel_size)
{
    // Builds a bitset as whole words. An empty mask vector stands for a bitset without a mask,
    // which is marked by a flag attribute.
    auto compact = [](u32 size, std::vector<u32> value, std::vector<u32> mask) {
        attr_buf b;
        b.start(1);
        b.u32v(ETHTOOL_A_BITSET_SIZE, size);
        b.put(ETHTOOL_A_BITSET_VALUE, value.data(), value.size() * 4);
        if (!mask.empty())
            b.put(ETHTOOL_A_BITSET_MASK, mask.data(), mask.size() * 4);
        else
            b.flag(ETHTOOL_A_BITSET_NOMASK);
        b.end();
        return b;
    };
    // Three words hold 96 bits but the bitset has 92, so bits 92 to 95 fit into the array and must
    // be refused all the same.
    u32 bits[3] = {0xffffffffu, 0, 0};
    bool mod = false;
    netlink_ack_info ack;
    // bit 92 of the mask: word 2, bit 28; bit 95: word 2, bit 31
    attr_buf past = compact(100, {0, 0, 0, 0}, {0, 0, 1u << 28, 0});
    // The announced size of 100 needs four words for the value and four for the mask.
    attr_buf past95 = compact(100, {0, 0, 0, 0}, {0, 0, 1u << 31, 0});
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, past95.head(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack.msg, "cannot modify bits past kernel bitset size");
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, past.head(), link_mode_names, &ack, &mod), -EINVAL);
    // The first mask word selects bits 0 and 1 with value 0, so they are cleared. In word 2 the
    // value has all bits set but the mask stops at bit 91; value bits outside the mask are no
    // error.
    attr_buf fits = compact(100, {0, 0, 0xffffffffu, 0}, {0x3, 0, 0x0fffffffu, 0});
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, fits.head(), link_mode_names, &ack, &mod), 0) << ack.msg;
    EXPECT_TRUE(mod);
    EXPECT_EQ(bits[0], 0xfffffffcu);
    EXPECT_EQ(bits[2], 0x0fffffffu);
    // 64 bits need two words and the value has one.
    attr_buf short_value = compact(64, {0}, {0, 0});
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, short_value.head(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack.msg, "bitset value length does not match size");
}

TEST_F(Ethtool, verbose_bitsets_by_name_and_index)
{
    // Builds a bitset as a list of single bits. A negative index or a null name leaves that
    // attribute out, and each listed bit carries the value flag, so it asks to be set.
    auto list = [](bool nomask, std::vector<std::pair<int, const char *>> entries) {
        attr_buf b;
        b.start(1);
        if (nomask)
            b.flag(ETHTOOL_A_BITSET_NOMASK);
        b.start(ETHTOOL_A_BITSET_BITS);
        for (auto &e : entries) {
            b.start(ETHTOOL_A_BITSET_BITS_BIT);
            if (e.first >= 0)
                b.u32v(ETHTOOL_A_BITSET_BIT_INDEX, (u32)e.first);
            if (e.second)
                b.str(ETHTOOL_A_BITSET_BIT_NAME, e.second);
            b.flag(ETHTOOL_A_BITSET_BIT_VALUE);
            b.end();
        }
        b.end();
        b.end();
        return b;
    };
    u32 bits[3] = {0xff, 0x1, 0};
    bool mod = false;
    netlink_ack_info ack;
    // Without a mask the list describes the whole set: bit 1 is named and stays, and all the
    // others are cleared, including the one in the second word.
    attr_buf only = list(true, {{-1, "10baseT/Full"}});
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, only.head(), link_mode_names, &ack, &mod), 0);
    EXPECT_EQ(bits[0], 0x2u);
    EXPECT_EQ(bits[1], 0u);
    EXPECT_TRUE(mod);
    // Bit 5 is 1000baseT/Full, so it contradicts the name given with it. Index 92 is the first
    // past the last mode.
    struct {
        int index;
        const char *name;
        int want;
        const char *msg;
    } bad[] = {{5, "10baseT/Full", -EINVAL, "bit index and name mismatch"},
               {92, nullptr, -EOPNOTSUPP, "bit index too high"},
               {-1, "20baseT/Full", -EOPNOTSUPP, "bit name not found"},
               {-1, nullptr, -EINVAL, "neither bit index nor name specified"}};
    for (const auto &c : bad) {
        attr_buf b = list(false, {{c.index, c.name}});
        // Cleared, so that the message compared below comes from this case.
        ack = {};
        EXPECT_EQ(ethnl_bitset_apply(bits, 92, b.head(), link_mode_names, &ack, &mod), c.want) << c.msg;
        EXPECT_STREQ(ack.msg, c.msg);
        EXPECT_EQ(bits[0], 0x2u); // refused: unchanged
    }
    // With index and name in agreement and no flag for a missing mask, just the listed bit
    // changes: 0x02 becomes 0x22.
    attr_buf both = list(false, {{5, "1000baseT/Full"}});
    EXPECT_EQ(ethnl_bitset_apply(bits, 92, both.head(), link_mode_names, &ack, &mod), 0);
    EXPECT_EQ(bits[0], 0x22u);
}

TEST_F(Ethtool, bitset_encoding_size_matches_what_is_written)
{
    // Word 2 of the mask has all 32 bits set, four more than the 92-bit set has there.
    const u32 val[3] = {0x5, 0, 1u << 27}, mask[3] = {0xf, 0, 0xffffffffu};
    for (bool compact : {true, false}) {
        for (const u32 *m : {mask, (const u32 *)nullptr}) {
            skbuff *skb = alloc_skb(4096, GFP_KERNEL);
            ASSERT_NE(skb, nullptr);
            ASSERT_EQ(ethnl_bitset_put(skb, 3, val, m, 92, link_mode_names, compact), 0);
            // Senders reserve room by the computed size, so it has to equal the written length
            // exactly, including the outer attribute's header.
            EXPECT_EQ((int)skb->len, ethnl_bitset_encoded_size(val, m, 92, link_mode_names, compact))
                << compact << (m != nullptr);
            // Bits at or above the size are never sent in compact form.
            if (compact && m) {
                const netlink_attribute *tb[ETHTOOL_A_BITSET_MAX + 1];
                auto *outer = reinterpret_cast<const netlink_attribute *>(skb->data);
                // The outer attribute is a nest, so its payload is parsed again to reach the mask.
                ASSERT_EQ(__nla_parse(tb, ETHTOOL_A_BITSET_MAX, static_cast<const netlink_attribute *>(nla_data(outer)),
                                      nla_len(outer), nullptr, 0, nullptr),
                          0);
                const u32 *mw = static_cast<const u32 *>(nla_data(tb[ETHTOOL_A_BITSET_MASK]));
                EXPECT_EQ(mw[2], 0x0fffffffu);
            }
            kfree_skb(skb);
        }
    }
}

TEST_F(Ethtool, rings_set_checks_only_what_the_request_carried)
{
    netlink_ack_info ack;
    attr_buf tx_big;
    // Attribute 9 is the transmit ring size; 300 is above the maximum of 256.
    tx_big.u32v(9, 300);
    EXPECT_EQ(set_request(ethnl_set_rings, ethnl_rings_set_policy, 9, tx_big, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "requested ring size exceeds maximum");
    ASSERT_NE(ack.bad_attr, nullptr);
    // The refusal points at the offending attribute inside the request, which msg_ keeps alive.
    EXPECT_EQ(nla_type(ack.bad_attr), 9);
    // The driver's own receive size above its maximum does not block a
    // transmit change the request made.
    drv.ring.rx_pending = 999;
    attr_buf tx_ok;
    tx_ok.u32v(9, 100);
    ack = {};
    EXPECT_EQ(set_request(ethnl_set_rings, ethnl_rings_set_policy, 9, tx_ok, &ack), 0);
    EXPECT_EQ(drv.ring.tx_pending, 100u);
    EXPECT_EQ(drv.ring_writes, 1);
    // Same values: no write.
    EXPECT_EQ(set_request(ethnl_set_rings, ethnl_rings_set_policy, 9, tx_ok, &ack), 0);
    // The second identical request finds nothing to change and must not touch the hardware again.
    EXPECT_EQ(drv.ring_writes, 1);
    attr_buf max_attr;
    // Attribute 2 cannot be set. The test accepts any error, since it does not matter which check
    // refuses it.
    max_attr.u32v(2, 1);
    EXPECT_NE(set_request(ethnl_set_rings, ethnl_rings_set_policy, 9, max_attr, &ack), 0);
}

TEST_F(Ethtool, channels_set_names_the_attribute_at_fault)
{
    // Attribute 6 is the receive count, 7 the transmit count and 9 the combined count. The rows
    // share the driver state: the second is accepted and leaves no receive channels of its own for
    // the third.
    struct {
        std::vector<std::pair<int, u32>> attrs;
        const char *msg;
        int bad;
    } cases[] = {
        {{{9, 0}, {6, 0}}, "requested channel counts would result in no RX or TX channel being configured", 9},
        {{{6, 0}}, nullptr, 0}, // combined 2 stays: fine
        {{{7, 5}}, "requested channel count exceeds maximum", 7},
    };
    for (auto &c : cases) {
        attr_buf b;
        for (auto &a : c.attrs)
            b.u32v(a.first, a.second);
        netlink_ack_info ack;
        int ret = set_request(ethnl_set_channels, ethnl_channels_set_policy, 9, b, &ack);
        if (!c.msg) {
            EXPECT_EQ(ret, 0);
            continue;
        }
        EXPECT_EQ(ret, -EINVAL);
        EXPECT_STREQ(ack.msg, c.msg);
        ASSERT_NE(ack.bad_attr, nullptr);
        EXPECT_EQ(nla_type(ack.bad_attr), c.bad);
    }
    // Only the receive count set to 0 while combined is already 0.
    drv.ch.combined_count = 0;
    // Now receiving depends on the one dedicated channel, so setting it to 0 leaves none. With no
    // combined count in the request, the receive count is the one at fault.
    drv.ch.rx_count = 1;
    attr_buf rx0;
    rx0.u32v(6, 0);
    netlink_ack_info ack;
    EXPECT_EQ(set_request(ethnl_set_channels, ethnl_channels_set_policy, 9, rx0, &ack), -EINVAL);
    ASSERT_NE(ack.bad_attr, nullptr);
    EXPECT_EQ(nla_type(ack.bad_attr), 6);
}

TEST_F(Ethtool, coalescing_refuses_unsupported_parameters_before_the_driver)
{
    attr_buf adaptive;
    // Attribute 11 is not covered by the driver's declared parameters. It is refused for being
    // present, before its value counts.
    adaptive.u8v(11, 1);
    netlink_ack_info ack;
    EXPECT_EQ(set_request(ethnl_set_coalesce, ethnl_coalesce_set_policy, 23, adaptive, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "cannot modify an unsupported parameter");
    attr_buf same;
    // Attribute 2 is the receive delay. It is already 0 after SetUp, so the request succeeds
    // without a driver call.
    same.u32v(2, 0);
    EXPECT_EQ(set_request(ethnl_set_coalesce, ethnl_coalesce_set_policy, 23, same, &ack), 0);
    EXPECT_EQ(drv.coal_writes, 0);
    attr_buf usecs;
    usecs.u32v(2, 50);
    EXPECT_EQ(set_request(ethnl_set_coalesce, ethnl_coalesce_set_policy, 23, usecs, &ack), 0);
    EXPECT_EQ(drv.coal.param[COAL_RX_USECS], 50u);
}

// The last unicast reply's attributes after the genetlink header.
std::vector<int> reply_attr_types()
{
    std::vector<int> types;
    if (!seam_netlink_count)
        return types;
    // The newest record in the log, so a test has to read it before it causes another message.
    const seam_netlink_sent &s = seam_netlink_log[seam_netlink_count - 1];
    auto *nlh = reinterpret_cast<const nlmsg_header *>(s.bytes);
    const u8 *p = s.bytes + NLMSG_HDRLEN + GENL_HDRLEN;
    // The log may hold fewer bytes than the message had, so the walk is bounded by the smaller of
    // the two, less the 16-byte netlink and 4-byte generic netlink headers.
    int rem = (int)std::min<u32>(nlh->nlmsg_len, sizeof(s.bytes)) - NLMSG_HDRLEN - GENL_HDRLEN;
    const netlink_attribute *a;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(p), rem, rem) types.push_back(nla_type(a));
    return types;
}

TEST_F(Ethtool, eee_and_tsinfo_replies)
{
    attr_buf none;
    netlink_ack_info ack;
    seam_netlink_clear();
    // One handler serves all read requests and picks the operation by the command passed last. The
    // body is empty, so the request consists of just the header naming the device.
    ASSERT_EQ(set_request(ethnl_do_request, ethnl_get_header_only_policy, 1, none, &ack, ETHTOOL_MSG_EEE_GET), 0)
        << (ack.msg ? ack.msg : "");
    // Attribute 1 is the reply's own header; the rest are the settings.
    EXPECT_EQ(reply_attr_types(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})); // 4 to 7 even when all zero
    ASSERT_EQ(set_request(ethnl_do_request, ethnl_get_header_only_policy, 1, none, &ack, ETHTOOL_MSG_TSINFO_GET), 0);
    // f_ts reports no clock and no transmit types, and absent values are left out and not sent as
    // zero.
    EXPECT_EQ(reply_attr_types(), (std::vector<int>{1, 2})); // no transmit types, no clock
    ASSERT_EQ(set_request(ethnl_do_request, ethnl_pause_get_policy, 1, none, &ack, ETHTOOL_MSG_PAUSE_GET), 0);
    EXPECT_EQ(reply_attr_types(), (std::vector<int>{1, 2, 3, 4}));
}

// PHY hooks that record the TDR configuration they were given.
tdr_config last_tdr;
int tdr_starts;
int fake_tdr(phy_device *, netlink_ack_info *, const tdr_config *cfg)
{
    // Copied, because the configuration belongs to the caller and is looked at after the call has
    // returned.
    last_tdr = *cfg;
    tdr_starts++;
    return -EBUSY; // no notification from a start that failed
}
// Only the TDR slot is filled, so this table serves just the tests that reach that one.
const ethtool_phy_hooks fake_hooks = {nullptr, nullptr, nullptr, nullptr, fake_tdr};

TEST_F(Ethtool, tdr_parameters_are_checked_before_the_phy)
{
    phy_device phy = {};
    // The PHY lives on this test's stack, so the pointer has to be cleared again before the test
    // ends and TearDown unregisters the device.
    dev->phydev = &phy;
    // The hook table is global. The previous one is put back at the end, so that later tests do
    // not call the fake.
    const ethtool_phy_hooks *saved = ethtool_phy_ops;
    ethtool_set_ethtool_phy_ops(&fake_hooks);
    struct {
        std::vector<std::pair<int, u32>> cfg; // attribute 4 is the pair byte
        const char *msg;
        tdr_config want;
    } cases[] = {
        {{}, nullptr, {100, 15000, 100, -1}},
        {{{1, 200}, {2, 100}}, "invalid first/last parameter", {}},
        {{{1, 100}, {2, 200}, {3, 101}}, "step parameter too big", {}},
        {{{1, 100}, {2, 200}, {3, 100}}, nullptr, {100, 200, 100, -1}},
        {{{4, 4}}, "invalid pair parameter", {}},
        {{{4, 3}}, nullptr, {100, 15000, 100, 3}},
        {{{4, 255}}, nullptr, {100, 15000, 100, -1}},
        {{{1, 15001}}, "invalid first parameter", {}},
        {{{2, 15001}}, "invalid last parameter", {}},
        {{{3, 0}}, "invalid step parameter", {}},
    };
    for (auto &c : cases) {
        attr_buf b;
        // An empty list leaves out the whole configuration nest, which must select the defaults.
        if (!c.cfg.empty()) {
            b.start(2);
            for (auto &a : c.cfg) {
                if (a.first == 4)
                    b.u8v(4, (u8)a.second);
                else
                    b.u32v(a.first, a.second);
            }
            b.end();
        }
        netlink_ack_info ack;
        // Reset per case, so that a refused configuration can be shown not to have reached the
        // hook.
        tdr_starts = 0;
        int ret = set_request(ethnl_cable_test_tdr_request, ethnl_cable_test_tdr_act_policy, 2, b, &ack);
        if (c.msg) {
            EXPECT_EQ(ret, -EINVAL) << c.msg;
            EXPECT_STREQ(ack.msg, c.msg);
            EXPECT_EQ(tdr_starts, 0);
        } else {
            // The hook's own error, which shows that the request passed all checks and that the
            // result is handed back unchanged.
            EXPECT_EQ(ret, -EBUSY);
            EXPECT_EQ(tdr_starts, 1);
            EXPECT_EQ(last_tdr.first, c.want.first);
            EXPECT_EQ(last_tdr.last, c.want.last);
            EXPECT_EQ(last_tdr.step, c.want.step);
            EXPECT_EQ(last_tdr.pair, c.want.pair);
        }
    }
    // No PHY: refused before anything else.
    dev->phydev = nullptr;
    attr_buf none;
    netlink_ack_info ack;
    // The device has no PHY now, so the request fails although the hook table is still in place.
    EXPECT_EQ(set_request(ethnl_cable_test_request, ethnl_cable_test_act_policy, 1, none, &ack), -EOPNOTSUPP);
    ethtool_set_ethtool_phy_ops(saved);
}

TEST(EthtoolHelpers, conversions_and_queries)
{
    link_mode_mask m = {};
    // Bit 47 does not fit into the 32-bit form. The conversion reports this by returning false but
    // still delivers the low word.
    m.words[1] = 1u << (47 - 32);
    m.words[0] = 0x3;
    u32 legacy = 0;
    EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, &m));
    EXPECT_EQ(legacy, 0x3u);
    m.words[1] = 0;
    EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, &m));

    link_mode_settings ks = {};
    ks.base.port = ETHTOOL_PORT_OTHER;
    ks.base.speed = 100;
    ks.base.duplex = DUPLEX_FULL;
    u32 speed = 0;
    u8 duplex = 0;
    // Speed and duplex are stored through the pointers. The device may be null because this call
    // does not need it.
    EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &ks, &speed, &duplex), 0);
    EXPECT_EQ(speed, 100u);
    ks.base.autoneg = 1;
    EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &ks, &speed, &duplex), -EINVAL);
    // Autonegotiation is switched off again, so the next refusal is due to the duplex value alone.
    ks.base.autoneg = 0;
    ks.base.duplex = 2;
    EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &ks, &speed, &duplex), -EINVAL);

    // Speeds from the names; modes without a number have none.
    EXPECT_EQ(link_mode_params[ETHTOOL_LINK_MODE_10000baseR_FEC_BIT].speed, 10000u);
    EXPECT_EQ(link_mode_params[ETHTOOL_LINK_MODE_10baseT_Half_BIT].duplex, DUPLEX_HALF);
    EXPECT_EQ(link_mode_params[ETHTOOL_LINK_MODE_Pause_BIT].speed, ETHTOOL_SPEED_UNKNOWN);
    EXPECT_EQ(link_mode_params[ETHTOOL_LINK_MODE_FEC_LLRS_BIT].duplex, ETHTOOL_DUPLEX_UNKNOWN);

    ethtool_ops bad = {};
    // A driver that can write coalescing settings must say which ones it supports. Any declared
    // bit is enough for the check, as the next step shows.
    bad.write_coalescing = f_set_coal;
    EXPECT_EQ(ethtool_ops_validate(&bad), -EINVAL);
    bad.coalesce_params_supported = 1;
    EXPECT_EQ(ethtool_ops_validate(&bad), 0);
}

// Receive classification rules as flow rules, read back through the rule's
// own match views so that the key description and the records agree.
TEST(EthtoolHelpers, classification_rules_become_flow_rules)
{
    auto be16 = [](u16 v) { return cpu_to_be16(v); };
    // The key set is a bit mask with one bit per key number.
    auto bit = [](int key) { return 1u << key; };
    struct flow_case {
        const char *name;
        u32 flow_type;
        void (*fill)(ioc_flow_spec *);
        u64 cookie;
        u32 keys;      // the keys marked
        u16 n_proto;   // key and mask, network order
        u16 n_proto_mask;
        u8 ip_proto, ip_proto_mask;
        u32 action, queue, vf, ctx;
    };
    const u32 BASIC = bit(FLOW_DISSECTOR_KEY_BASIC);
    // The cookie names the target: its low 32 bits are the queue and the byte above them the
    // function, so (3 << 32) | 7 is queue 7 of function 3. Two special values mean drop and wake.
    const flow_case cases[] = {
        {"tcp4 destination port only", TCP_V4_FLOW,
         [](ioc_flow_spec *f) {
             f->h_u.ip4.pdst = cpu_to_be16(80);
             f->m_u.ip4.pdst = 0xffff;
             f->h_u.ip4.ip4src = 0x01020304; // no mask: not copied
         },
         5, BASIC | bit(FLOW_DISSECTOR_KEY_PORTS), be16(0x0800), 0xffff, 6, 0xff, FLOW_ACTION_QUEUE, 5, 0, 0},
        {"udp6 source address and traffic class in an rss context", UDP_V6_FLOW | FLOW_RSS,
         [](ioc_flow_spec *f) {
             // The last of four big-endian words, so the 1 ends up in byte 15 of the address.
             f->h_u.ip6.ip6src[3] = cpu_to_be32(1);
             f->m_u.ip6.ip6src[3] = 0xffffffff;
             f->h_u.ip6.tclass = 0x28;
             f->m_u.ip6.tclass = 0xfc;
         },
         (3ull << 32) | 7, BASIC | bit(FLOW_DISSECTOR_KEY_IPV6_ADDRS) | bit(FLOW_DISSECTOR_KEY_IP), be16(0x86dd),
         0xffff, 17, 0xff, FLOW_ACTION_QUEUE, 7, 3, 9},
        {"ethernet without an ethertype mask", ETHER_FLOW,
         [](ioc_flow_spec *f) {
             f->h_u.eth.h_proto = cpu_to_be16(0x88f7); // no mask: not copied
             f->h_u.eth.h_dest[5] = 0x42;
             f->m_u.eth.h_dest[5] = 0xff;
         },
         RX_CLS_FLOW_DISC, BASIC | bit(FLOW_DISSECTOR_KEY_ETH_ADDRS), 0, 0xffff, 0, 0, FLOW_ACTION_DROP, 0, 0, 0},
        {"ethernet by ethertype with a vlan extension", ETHER_FLOW | FLOW_EXT,
         [](ioc_flow_spec *f) {
             f->h_u.eth.h_proto = cpu_to_be16(0x88f7);
             f->m_u.eth.h_proto = 0xffff;
             f->h_ext.vlan_tci = cpu_to_be16(0xb123); // priority 5, drop-eligible, id 0x123
             // All bits but bit 12, so the drop-eligible bit is present in the key but not
             // compared: its mask is expected as 0, with 7 for the priority and 0xfff for the id.
             f->m_ext.vlan_tci = cpu_to_be16(0xefff);
         },
         RX_CLS_FLOW_WAKE, BASIC | bit(FLOW_DISSECTOR_KEY_VLAN), be16(0x88f7), 0xffff, 0, 0, FLOW_ACTION_WAKE, 0, 0,
         0},
        {"tcp4 with a destination mac extension, rss bit clear", TCP_V4_FLOW | FLOW_MAC_EXT,
         [](ioc_flow_spec *f) {
             f->h_ext.h_dest[0] = 0x02;
             f->m_ext.h_dest[0] = 0xff;
         },
         2, BASIC | bit(FLOW_DISSECTOR_KEY_ETH_ADDRS), be16(0x0800), 0xffff, 6, 0xff, FLOW_ACTION_QUEUE, 2, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ioc_flow_spec fs = {};
        fs.flow_type = c.flow_type;
        fs.ring_cookie = c.cookie;
        c.fill(&fs);
        // Context 9 is passed in every case, but only the row whose flow type carries FLOW_RSS may
        // show it in the action.
        const flow_spec_input in = {&fs, 9};
        flow_rule_holder *h = ethtool_rx_flow_rule_create(&in);
        ASSERT_FALSE(IS_ERR_OR_NULL(h));
        const flow_rule *r = h->rule;
        // Compared for equality, so a key that is marked without need fails as well as a missing
        // one.
        EXPECT_EQ(r->match.dissector->used_keys, c.keys);
        flow_match_view v;
        // The view receives pointers to the key and mask inside the rule. It is reused for each
        // key below, so its values are read before the next call fills it.
        flow_rule_match_basic(r, &v);
        auto *bk = static_cast<flow_dissector_key_basic *>(v.key), *bm = static_cast<flow_dissector_key_basic *>(v.mask);
        EXPECT_EQ(bk->n_proto, c.n_proto);
        EXPECT_EQ(bm->n_proto, c.n_proto_mask);
        EXPECT_EQ(bk->ip_proto, c.ip_proto);
        EXPECT_EQ(bm->ip_proto, c.ip_proto_mask);
        ASSERT_EQ(r->action.num_entries, 1u);
        const flow_action_entry &a = r->action.entries[0];
        EXPECT_EQ(a.id, c.action);
        // The queue fields carry a meaning only for the queue action.
        if (c.action == FLOW_ACTION_QUEUE) {
            EXPECT_EQ(a.queue.index, c.queue);
            EXPECT_EQ(a.queue.vf, c.vf);
            EXPECT_EQ(a.queue.ctx, c.ctx);
        }
        if (c.keys & bit(FLOW_DISSECTOR_KEY_PORTS)) {
            flow_rule_match_ports(r, &v);
            EXPECT_EQ(static_cast<flow_dissector_key_ports *>(v.key)->dst, cpu_to_be16(80));
            EXPECT_EQ(static_cast<flow_dissector_key_ports *>(v.mask)->dst, 0xffff);
            EXPECT_EQ(static_cast<flow_dissector_key_ports *>(v.mask)->src, 0);
            // The source address was given without a mask, so it must not take part in the match.
            EXPECT_EQ(h->match.mask.ipv4.src, 0u);
        }
        if (c.keys & bit(FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
            flow_rule_match_ipv6_addrs(r, &v);
            EXPECT_EQ(static_cast<flow_dissector_key_ipv6_addrs *>(v.key)->src[15], 1);
            EXPECT_EQ(static_cast<flow_dissector_key_ipv6_addrs *>(v.mask)->src[15], 0xff);
            flow_rule_match_ip(r, &v);
            EXPECT_EQ(static_cast<flow_dissector_key_ip *>(v.key)->tos, 0x28);
            EXPECT_EQ(static_cast<flow_dissector_key_ip *>(v.mask)->tos, 0xfc);
        }
        if (c.keys & bit(FLOW_DISSECTOR_KEY_VLAN)) {
            flow_rule_match_vlan(r, &v);
            auto *k = static_cast<flow_dissector_key_vlan *>(v.key), *m = static_cast<flow_dissector_key_vlan *>(v.mask);
            EXPECT_EQ(k->vlan_id, 0x123);
            EXPECT_EQ(k->vlan_dei, 1);
            EXPECT_EQ(k->vlan_priority, 5);
            EXPECT_EQ(m->vlan_id, 0xfff);
            EXPECT_EQ(m->vlan_dei, 0);
            EXPECT_EQ(m->vlan_priority, 7);
            EXPECT_EQ(m->vlan_tpid, 0);
        }
        if (c.keys & bit(FLOW_DISSECTOR_KEY_ETH_ADDRS)) {
            flow_rule_match_eth_addrs(r, &v);
            auto *k = static_cast<flow_dissector_key_eth_addrs *>(v.key);
            // Two rows use this key, one with the last address byte and one with the first, so
            // either value is accepted.
            EXPECT_TRUE(k->dst[5] == 0x42 || k->dst[0] == 0x02);
        }
        // The holder is owned by the caller and released here, after the last look at the rule
        // inside it.
        ethtool_rx_flow_rule_destroy(h);
    }
    ioc_flow_spec sctp = {};
    sctp.flow_type = 0x03 | FLOW_EXT;
    const flow_spec_input in = {&sctp, 0};
    // An unsupported flow type is reported as an error pointer and not as null, so the code is
    // read with PTR_ERR.
    EXPECT_EQ(PTR_ERR(ethtool_rx_flow_rule_create(&in)), -EINVAL);
}

// A ring change by ioctl reaches the family's "monitor" group as
// notification 17 naming the device; a refused change sends nothing.
TEST_F(Ethtool, ring_change_by_ioctl_is_broadcast_to_the_monitor_group)
{
    // The family must be started only once, and the flag keeps that true if the test is repeated
    // in the same process.
    static bool started;
    if (!started) {
        ASSERT_EQ(ethnl_startup(), 0);
        started = true;
    }
    auto notifications = [] {
        std::vector<std::pair<u8, u32>> out; // command, group
        for (int i = 0; i < seam_netlink_count; i++) {
            const seam_netlink_sent &m = seam_netlink_log[i];
            // 16 bytes of netlink header and 4 of generic netlink header make 20. The command is
            // the first byte of the second header, at offset 16, so shorter records are skipped
            // before it is read.
            if (m.kind == 1 && m.len >= 20)
                out.push_back({m.bytes[16], m.group});
        }
        return out;
    };
    ioc_ring_sizes r = {};
    r.cmd = ETHTOOL_SRINGPARAM;
    // Above the maximum of 256, so the change is refused and must stay silent.
    r.rx_pending = 300;
    r.tx_pending = 128;
    seam_netlink_clear();
    EXPECT_EQ(ioctl(&r), -EINVAL);
    EXPECT_TRUE(notifications().empty());
    r.rx_pending = 128;
    EXPECT_EQ(ioctl(&r), 0);
    auto n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, ETHTOOL_MSG_RINGS_NTF);
    EXPECT_EQ(n[0].second, ethnl_family.mcgrp_offset); // the family's only group
    // The reply carries the device's index in its header.
    const seam_netlink_sent &m = seam_netlink_log[0];
    const u32 idx = (u32)dev->ifindex;
    bool found = false;
    // Searches the attributes byte by byte for the index and does not parse them. It starts behind
    // both headers and stays within the bytes that the log kept.
    for (u32 off = 20; off + 4 <= std::min<u32>(m.len, sizeof(m.bytes)); off++)
        if (!memcmp(m.bytes + off, &idx, 4))
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(Ethtool, link_query_of_a_down_device_is_zero)
{
    // The 7 is a marker: reading 0 afterwards proves that an answer was written.
    ioc_value v = {ETHTOOL_GLINK, 7};
    EXPECT_EQ(ioctl(&v), 0);
    EXPECT_EQ(v.data, 0u); // not running, though the driver says up
    // Marks the device as running without opening it, so from here on the driver's answer is what
    // counts.
    dev->state |= 1ul << __LINK_STATE_START;
    EXPECT_EQ(ioctl(&v), 0);
    EXPECT_EQ(v.data, 1u);
    // Taken back so that TearDown unregisters the device in the down state it really has.
    dev->state &= ~(1ul << __LINK_STATE_START);
}

} // namespace
