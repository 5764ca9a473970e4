// Atheros AR8216/AR8236/AR8316, AR8229, AR724X built-in and AR8327/AR8337
// Ethernet switches on an MDIO bus: the shared switch record, the chip
// descriptors and the helpers the chip files share.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/workqueue.h>
#include <morvu/switch.h>
#include <morvu/leds.h>

// Splits the switch driver into code common to the chips and code for one chip. Each ar8x_switch
// points to a constant ar8x_chip_desc, and the common code reaches chip differences through that
// descriptor's hooks, register addresses and counter table. Requests from the switch framework
// arrive with a swcfg_switch pointer, which swdev_to_ar8x turns back into the driver's record.
// Register access then goes over the MDIO bus and may sleep, so none of it belongs in interrupt
// context. The ar83x types carry the board data and additional state of the AR8327 family.
struct mii_bus;
struct mdio_device;
struct phy_device;
struct device;
struct net_device;
struct skbuff;
struct ar8x_switch;

// Chip capabilities.
constexpr u32 AR8X_CAP_GIGE = 1u << 0;
constexpr u32 AR8X_CAP_MIB_COUNTERS = 1u << 1;

// Sizes the per-port arrays in ar8x_switch, so a descriptor's ports value must not exceed it and
// valid indexes are 0 to 7.
constexpr int AR8X_MAX_PORTS = 8;
constexpr int AR8X_MAX_VLANS = 4096;
constexpr int AR8X_NUM_ARL_RECORDS = 100;
constexpr u32 AR8X_MIB_TEXT_SIZE = 2048;
// With 100 address records this leaves 34 bytes of text for each (3400) and 56 bytes over. Raising
// AR8X_NUM_ARL_RECORDS or lengthening a line means growing this too.
constexpr u32 AR8X_ARL_TEXT_SIZE = 3456;
// Rows of the largest counter table.
constexpr u32 AR8X_MAX_MIBS = 39;

// Port status word, AR8216 layout.
constexpr u32 AR8X_PS_SPEED = 0x3;
// The flags sit above the two-bit speed field. For example, 0x172 reads as speed code 2, both
// flow-control directions, full duplex and link up, with the auto bit clear.
constexpr u32 AR8X_PS_TXFLOW = 1u << 4;
constexpr u32 AR8X_PS_RXFLOW = 1u << 5;
constexpr u32 AR8X_PS_DUPLEX = 1u << 6;
constexpr u32 AR8X_PS_LINK_UP = 1u << 8;
constexpr u32 AR8X_PS_LINK_AUTO = 1u << 9;

// Private-flag bit of a network device whose frames carry the switch
// header.
constexpr unsigned int AR8X_IFF_HDR = 0x80000000u;

// One row of a chip's counter table. A size of 2 means the hardware count spans two 32-bit words,
// which is why the totals behind mib_stats are 64 bits wide.
struct ar8x_counter_desc {
    u32 size; // 32-bit words: 1 or 2
    u32 offset;
    const char *name;
    u8 type; // 0 basic, 1 extended
};

struct ar8x_arl_record {
    u16 portmap;
    u8 mac[6];
};

// Constant and shared by every switch of the same model, so nothing that changes at run time may
// go here; that belongs in ar8x_switch or behind its chip_data.
struct ar8x_chip_desc {
    u32 caps;
    u8 config_at_probe;
    u8 mii_lo_first;
    u32 mib_start;
    u32 mib_stride;
    // The register's address rather than its contents: it is data in the descriptor so that common
    // code can use it without testing the chip version.
    u32 reg_arl_ctrl;
    int (*hw_init)(ar8x_switch *priv);
    void (*cleanup)(ar8x_switch *priv);
    const char *name;
    int vlans;
    int ports;
    const switch_device_ops *swops;
    void (*init_globals)(ar8x_switch *priv);
    void (*init_port)(ar8x_switch *priv, int port);
    void (*setup_port)(ar8x_switch *priv, int port, u32 members);
    u32 (*read_port_status)(ar8x_switch *priv, int port);
    u32 (*read_port_eee_status)(ar8x_switch *priv, int port);
    int (*atu_flush)(ar8x_switch *priv);
    int (*atu_flush_port)(ar8x_switch *priv, int port);
    void (*vtu_flush)(ar8x_switch *priv);
    void (*vtu_load_vlan)(ar8x_switch *priv, u32 vid, u32 port_mask);
    void (*phy_fixup)(ar8x_switch *priv, int phy);
    void (*set_mirror_regs)(ar8x_switch *priv);
    void (*get_arl_entry)(ar8x_switch *priv, ar8x_arl_record *a, u32 *status, int op);
    int (*sw_hw_apply)(swcfg_switch *dev);
    void (*phy_rgmii_set)(ar8x_switch *priv, phy_device *phydev);
    int (*phy_read)(ar8x_switch *priv, int addr, int regnum);
    int (*phy_write)(ar8x_switch *priv, int addr, int regnum, u16 val);
    const ar8x_counter_desc *mib_decs;
    // Number of rows in mib_decs. It must not pass AR8X_MAX_MIBS, because mib_rows in the switch
    // record has just that many entries.
    u32 num_mibs;
    u32 mib_func;
    u32 mib_rxb_id;
    u32 mib_txb_id;
};

// Per-switch state. The VLAN arrays and text buffers alone take more than 17 KB, so an instance
// does not belong on a kernel stack.
struct ar8x_switch {
    swcfg_switch dev; // first: the framework's switch pointer is this record
    ::mii_bus *mii_bus;
    ::mii_bus *sw_mii_bus;
    phy_device *phy;
    device *pdev;
    int (*get_port_link)(int port);
    sleep_mutex reg_mutex;
    u8 chip_ver;
    u8 chip_rev;
    const ar8x_chip_desc *chip;
    void *chip_data;
    u8 initialized;
    u8 port4_phy;
    // One buffer per switch, so two counter texts cannot be built at the same time without
    // overwriting each other.
    char buf[AR8X_MIB_TEXT_SIZE];
    ar8x_arl_record arl[AR8X_NUM_ARL_RECORDS];
    char arl_buf[AR8X_ARL_TEXT_SIZE];
    u8 link_up[AR8X_MAX_PORTS];
    u8 first_config;
    sleep_mutex mib_lock;
    delayed_work_item mib_work;
    u64 *mib_stats;
    u32 mib_poll_interval;
    u8 mib_type;
    // Count of valid entries in mib_rows. If rows 0, 2 and 3 of the table match the selected type,
    // this is 3 and mib_rows starts 0, 2, 3; entries past the count mean nothing.
    u8 mib_nrows;
    u8 mib_rows[AR8X_MAX_MIBS]; // the rows of the counter type, in table order
    list_head list;
    int use_count;
    u8 vlan;
    u16 vlan_id[AR8X_MAX_VLANS];
    u8 vlan_table[AR8X_MAX_VLANS];
    u8 vlan_tagged;
    u16 pvid[AR8X_MAX_PORTS];
    u32 arl_age_time;
    u8 mirror_rx;
    u8 mirror_tx;
    s32 source_port;
    s32 monitor_port;
    u8 port_vlan_prio[AR8X_MAX_PORTS];
    // Header-mode receive frames too short for the header and an Ethernet
    // header; they are dropped.
    u32 hdr_rx_short;
};

// Valid only while dev is at offset zero. A member placed before it would shift every field
// access, and the cast would still compile.
inline ar8x_switch *swdev_to_ar8x(swcfg_switch *dev) { return reinterpret_cast<ar8x_switch *>(dev); }

// Register access through the page/half protocol; each call holds the
// management bus's lock for the whole sequence. May sleep.
u32 ar8x_reg_read(ar8x_switch *priv, u32 reg);
// MDIO registers hold 16 bits, so a 32-bit value needs two transfers. Holding the bus lock across
// both keeps another user from changing the page or mixing halves in between.
void ar8x_reg_write(ar8x_switch *priv, u32 reg, u32 val);
u32 ar8x_reg_rmw(ar8x_switch *priv, u32 reg, u32 mask, u32 val);
// A zero mask clears nothing, so this can only turn bits on: setting 0x10 in a register holding
// 0x03 leaves 0x13. Clearing a bit needs ar8x_reg_rmw with that bit in the mask.
inline void ar8x_reg_set(ar8x_switch *priv, u32 reg, u32 val) { (void)ar8x_reg_rmw(priv, reg, 0, val); }
[[nodiscard]] int ar8x_wait_bits(ar8x_switch *priv, u32 reg, u32 mask, u32 val);
// The same with the management bus's lock already held by the caller.
u32 ar8x_mii_read32(ar8x_switch *priv, int phy_id, int regnum);
// Code already holding the bus lock must use these rather than the ar8x_reg_ calls, which would
// try to take the same lock again.
void ar8x_mii_write32(ar8x_switch *priv, int phy_id, int regnum, u32 val);
// The raw 32-bit accessors take no page argument, so the page has to be selected first and within
// the same hold of the lock.
void ar8x_mii_set_page(ar8x_switch *priv, u32 page);

// PHY debug and MMD registers of the port PHYs on the management bus.
u16 ar8x_phy_dbg_read(ar8x_switch *priv, int phy_addr, u16 dbg_addr);
void ar8x_phy_dbg_write(ar8x_switch *priv, int phy_addr, u16 dbg_addr, u16 dbg_data);
// The addr and reg arguments have the same type, so swapping them compiles without a warning and
// reaches a different register.
void ar8x_phy_mmd_write(ar8x_switch *priv, int phy_addr, u16 addr, u16 reg, u16 data);
u16 ar8x_phy_mmd_read(ar8x_switch *priv, int phy_addr, u16 addr, u16 reg);

// Shared operations.
void ar8x_phys_reset(ar8x_switch *priv);
int ar8x_apply(swcfg_switch *dev);
int ar8x_switch_reset(swcfg_switch *dev);
int ar8x_vlan_ports_get(swcfg_switch *dev, swcfg_value *val);
int ar8x_vlan_ports_set(swcfg_switch *dev, swcfg_value *val);
int ar8x_port_pvid_get(swcfg_switch *dev, int port, int *vlan);
int ar8x_port_pvid_set(swcfg_switch *dev, int port, int vlan);
int ar8x_port_link_get(swcfg_switch *dev, int port, swcfg_link_state *link);
void ar8x_hdr_rx_hook(net_device *dev, skbuff *skb);
// The caller must go on with the returned buffer, not with the pointer it passed in.
skbuff *ar8x_hdr_tx_hook(net_device *dev, skbuff *skb);

// Attribute handlers shared by both operation tables.
int ar8x_sw_set_vlan(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_vlan(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_mirror_rx(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_mirror_rx(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_mirror_tx(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_mirror_tx(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_monitor(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_monitor(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_source(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_source(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_arl_table(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_flush_arl(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_flush_port_arl(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_vid(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_vid(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);

// Hardware counters.
extern const ar8x_counter_desc ar8216_mibs[37];
// This table sets AR8X_MAX_MIBS. A new row means raising that constant, which also grows mib_rows
// in every switch record.
extern const ar8x_counter_desc ar8236_mibs[AR8X_MAX_MIBS];
[[nodiscard]] int ar8x_counters_alloc(ar8x_switch *priv);
// Gets only the work item embedded in the switch record, so polling has to be stopped before that
// record is freed.
void ar8x_mib_work(work_item *work);
void ar8x_mib_poll_start(ar8x_switch *priv);
void ar8x_mib_poll_stop(ar8x_switch *priv);
int ar8x_port_stats_get(swcfg_switch *dev, int port, swcfg_port_stats *stats);
int ar8x_sw_reset_mibs(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_mib_poll(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_mib_poll(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_set_mib_type(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_get_mib_type(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_sw_reset_port_mib(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
int ar8x_port_mib_get(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);

// The chip descriptors.
extern const ar8x_chip_desc ar8216_chip;
extern const ar8x_chip_desc ar8229_chip;
extern const ar8x_chip_desc ar8236_chip;
extern const ar8x_chip_desc ar8316_chip;
extern const ar8x_chip_desc ar724x_chip;
extern const ar8x_chip_desc ar8327_chip;
extern const ar8x_chip_desc ar8337_chip;
extern const switch_device_ops ar8x_sw_ops;
extern const switch_device_ops ar83x_sw_ops;
int ar8316_chip_init(ar8x_switch *priv);

// AR8327 family board data (platform data of the configuration PHY).
struct ar83x_pad_cfg {
    u32 mode;
    u8 rxclk_sel, txclk_sel, pipe_rxclk_sel, sgmii_delay_en, rxclk_delay_en, txclk_delay_en;
    u32 rxclk_delay_sel;
    u32 txclk_delay_sel;
    u8 mac06_exchange_dis;
};
struct ar83x_sgmii_cfg {
    u32 sgmii_ctrl;
    u8 serdes_aen;
};
struct ar83x_port_cfg {
    // One-bit fields keep just the lowest bit of what is assigned: 1 stays 1, but 2 becomes 0.
    // Convert other values to a truth value first.
    unsigned force_link : 1;
    u32 speed;
    unsigned txpause : 1;
    unsigned rxpause : 1;
    unsigned duplex : 1;
};
struct ar83x_led_cfg {
    u32 led_ctrl0, led_ctrl1, led_ctrl2, led_ctrl3;
    u8 open_drain;
};
struct ar83x_led_info {
    const char *name;
    const char *default_trigger;
    u8 active_low;
    u32 led_num;
    u32 mode;
};
// The port settings are embedded and therefore present even if the board leaves them zeroed, in
// which case force_link is 0. The pad, SGMII and LED settings are pointers to structures that the
// board code owns.
struct ar83x_board_data {
    const ar83x_pad_cfg *pad0_cfg;
    const ar83x_pad_cfg *pad5_cfg;
    const ar83x_pad_cfg *pad6_cfg;
    const ar83x_sgmii_cfg *sgmii_cfg;
    ar83x_port_cfg port0_cfg;
    ar83x_port_cfg port6_cfg;
    const ar83x_led_cfg *led_cfg;
    int (*get_port_link)(int port);
    u32 num_leds;
    const ar83x_led_info *leds;
};

// Allocated with its name at the end: an 11-character name needs 12 bytes beyond
// sizeof(ar83x_led). The name must stay the last member, and led_work must be idle before the
// memory is released.
struct ar83x_led {
    led_classdev cdev;
    ar8x_switch *sw_priv;
    u8 active_low;
    u8 led_num;
    u32 mode;
    sleep_mutex mutex;
    work_item led_work;
    u8 enable_hw_mode;
    u32 pattern;
    char name[];
};

struct ar83x_data {
    u32 port0_status;
    u32 port6_status;
    // An array of pointers, because each ar83x_led ends in a name of varying length and so cannot
    // be an element of a plain array.
    ar83x_led **leds;
    u32 num_leds;
    // Five entries, fewer than AR8X_MAX_PORTS, so a port number cannot be used as an index without
    // a range check.
    u8 eee[5];
};

// Takes no switch, so it only computes a value from the board data; the caller has to write the
// result to the chip.
u32 ar83x_pad_value(const ar83x_pad_cfg *cfg, bool ar8337);
u32 ar83x_port_cfg_value(const ar83x_port_cfg *cfg);

[[nodiscard]] int ar8x_startup();
