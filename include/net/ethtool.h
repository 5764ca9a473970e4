// Ethtool: the driver operation table every Ethernet driver fills, the
// records exchanged with user space through the settings ioctl (laid out as
// user space sees them, host byte order), the kernel form of the link
// settings shared with the PHY library, and the helpers drivers call.
#pragma once
#include <morvu/types.h>
#include <morvu/phy_linkmode.h>

struct net_device;
struct net_namespace;
struct ifreq_record;
struct phy_device;
struct netlink_ack_info;

// Ioctl command numbers.
enum : u32 {
    ETHTOOL_GSET = 0x01,
    ETHTOOL_SSET = 0x02,
    ETHTOOL_GDRVINFO = 0x03,
    ETHTOOL_GREGS = 0x04,
    ETHTOOL_GWOL = 0x05,
    ETHTOOL_SWOL = 0x06,
    ETHTOOL_GMSGLVL = 0x07,
    ETHTOOL_SMSGLVL = 0x08,
    ETHTOOL_NWAY_RST = 0x09,
    ETHTOOL_GLINK = 0x0a,
    ETHTOOL_GEEPROM = 0x0b,
    ETHTOOL_SEEPROM = 0x0c,
    ETHTOOL_GCOALESCE = 0x0e,
    ETHTOOL_SCOALESCE = 0x0f,
    ETHTOOL_GRINGPARAM = 0x10,
    ETHTOOL_SRINGPARAM = 0x11,
    ETHTOOL_GPAUSEPARAM = 0x12,
    ETHTOOL_SPAUSEPARAM = 0x13,
    ETHTOOL_GRXCSUM = 0x14,
    ETHTOOL_SRXCSUM = 0x15,
    ETHTOOL_GTXCSUM = 0x16,
    ETHTOOL_STXCSUM = 0x17,
    ETHTOOL_GSG = 0x18,
    ETHTOOL_SSG = 0x19,
    ETHTOOL_TEST = 0x1a,
    ETHTOOL_GSTRINGS = 0x1b,
    ETHTOOL_PHYS_ID = 0x1c,
    ETHTOOL_GSTATS = 0x1d,
    ETHTOOL_GTSO = 0x1e,
    ETHTOOL_STSO = 0x1f,
    ETHTOOL_GPERMADDR = 0x20,
    ETHTOOL_GGSO = 0x23,
    ETHTOOL_SGSO = 0x24,
    ETHTOOL_GFLAGS = 0x25,
    ETHTOOL_SFLAGS = 0x26,
    ETHTOOL_GPFLAGS = 0x27,
    ETHTOOL_SPFLAGS = 0x28,
    ETHTOOL_GRXFH = 0x29,
    ETHTOOL_SRXFH = 0x2a,
    ETHTOOL_GGRO = 0x2b,
    ETHTOOL_SGRO = 0x2c,
    ETHTOOL_GRXRINGS = 0x2d,
    ETHTOOL_GRXCLSRLCNT = 0x2e,
    ETHTOOL_GRXCLSRULE = 0x2f,
    ETHTOOL_GRXCLSRLALL = 0x30,
    ETHTOOL_SRXCLSRLDEL = 0x31,
    ETHTOOL_SRXCLSRLINS = 0x32,
    ETHTOOL_FLASHDEV = 0x33,
    ETHTOOL_RESET = 0x34,
    ETHTOOL_GSSET_INFO = 0x37,
    ETHTOOL_GRXFHINDIR = 0x38,
    ETHTOOL_SRXFHINDIR = 0x39,
    ETHTOOL_GFEATURES = 0x3a,
    ETHTOOL_SFEATURES = 0x3b,
    ETHTOOL_GCHANNELS = 0x3c,
    ETHTOOL_SCHANNELS = 0x3d,
    ETHTOOL_SET_DUMP = 0x3e,
    ETHTOOL_GET_DUMP_FLAG = 0x3f,
    ETHTOOL_GET_DUMP_DATA = 0x40,
    ETHTOOL_GET_TS_INFO = 0x41,
    ETHTOOL_GMODULEINFO = 0x42,
    ETHTOOL_GMODULEEEPROM = 0x43,
    ETHTOOL_GEEE = 0x44,
    ETHTOOL_SEEE = 0x45,
    ETHTOOL_GRSSH = 0x46,
    ETHTOOL_SRSSH = 0x47,
    ETHTOOL_GTUNABLE = 0x48,
    ETHTOOL_STUNABLE = 0x49,
    ETHTOOL_GPHYSTATS = 0x4a,
    ETHTOOL_PERQUEUE = 0x4b,
    ETHTOOL_GLINKSETTINGS = 0x4c,
    ETHTOOL_SLINKSETTINGS = 0x4d,
    ETHTOOL_PHY_GTUNABLE = 0x4e,
    ETHTOOL_PHY_STUNABLE = 0x4f,
    ETHTOOL_GFECPARAM = 0x50,
    ETHTOOL_SFECPARAM = 0x51,
};

// String set ids.
enum : u32 {
    ETH_SS_TEST = 0,
    ETH_SS_STATS = 1,
    ETH_SS_PRIV_FLAGS = 2,
    ETH_SS_NTUPLE_FILTERS = 3,
    ETH_SS_FEATURES = 4,
    ETH_SS_RSS_HASH_FUNCS = 5,
    ETH_SS_TUNABLES = 6,
    ETH_SS_PHY_STATS = 7,
    ETH_SS_PHY_TUNABLES = 8,
    ETH_SS_LINK_MODES = 9,
    ETH_SS_MSG_CLASSES = 10,
    ETH_SS_WOL_MODES = 11,
    ETH_SS_SOF_TIMESTAMPING = 12,
    ETH_SS_TS_TX_TYPES = 13,
    ETH_SS_TS_RX_FILTERS = 14,
    ETH_SS_UDP_TUNNEL_TYPES = 15,
    ETH_SS_COUNT = 16,
};
constexpr int ETH_GSTRING_LEN = 32;

// Link identification states for identify_port.
enum : int { ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3 };

// Unknown values of the link settings (the others are the PHY library's).
constexpr u32 ETHTOOL_SPEED_UNKNOWN = 0xffffffffu;
constexpr u8 ETHTOOL_DUPLEX_UNKNOWN = 0xff;
constexpr u8 ETHTOOL_PORT_OTHER = 0xff;

// Wake-on-LAN mode bits.
constexpr u32 WAKE_MAGIC = 1u << 5;
constexpr u32 WAKE_MAGICSECURE = 1u << 6;
constexpr int SOPASS_MAX = 6;

// ---------------------------------------------------------------------------
// User records.

struct ioc_value {
    u32 cmd;
    u32 data;
};
static_assert(sizeof(ioc_value) == 8);

struct ioc_legacy_settings {
    u32 cmd;
    u32 supported;
    u32 advertising;
    u16 speed;
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 transceiver;
    u8 autoneg;
    u8 mdio_support;
    u32 maxtxpkt; // obsolete; must be zero when written
    u32 maxrxpkt; // obsolete; must be zero when written
    u16 speed_hi;
    u8 eth_tp_mdix;
    u8 eth_tp_mdix_ctrl;
    u32 lp_advertising;
    u32 reserved[2];
};
static_assert(sizeof(ioc_legacy_settings) == 44);
static_assert(__builtin_offsetof(ioc_legacy_settings, speed_hi) == 28);

struct ioc_link_settings {
    u32 cmd;
    u32 speed;
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 autoneg;
    u8 mdio_support;
    u8 eth_tp_mdix;
    u8 eth_tp_mdix_ctrl;
    s8 link_mode_masks_nwords;
    u8 transceiver;
    u8 master_slave_cfg;
    u8 master_slave_state;
    u8 reserved1;
    u32 reserved[7];
};
static_assert(sizeof(ioc_link_settings) == 48);
static_assert(__builtin_offsetof(ioc_link_settings, transceiver) == 16);

// Ninety-two link modes in three words; bits 92 to 95 stay zero.
struct link_mode_mask {
    u32 words[LINKMODE_WORDS];
};
static_assert(sizeof(link_mode_mask) == 12);
constexpr u32 LINK_MODE_LAST_WORD_MASK = 0x0fffffffu;

// The kernel form of the link settings: the user header, then the masks.
struct link_mode_settings {
    ioc_link_settings base;
    link_mode_mask supported_modes;
    link_mode_mask advertised_modes;
    link_mode_mask partner_modes;
};
static_assert(sizeof(link_mode_settings) == 84);

struct ioc_driver_info {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ioc_driver_info) == 196);
static_assert(__builtin_offsetof(ioc_driver_info, n_priv_flags) == 176);

struct ioc_register_dump {
    u32 cmd;
    u32 version;
    u32 len;
};
static_assert(sizeof(ioc_register_dump) == 12);

struct ioc_wake_on_lan {
    u32 cmd;
    u32 supported;
    u32 wolopts;
    u8 sopass[SOPASS_MAX];
    u8 pad[2];
};
static_assert(sizeof(ioc_wake_on_lan) == 20);

struct ioc_eeprom_window {
    u32 cmd;
    u32 magic;
    u32 offset;
    u32 len;
};
static_assert(sizeof(ioc_eeprom_window) == 16);

// Coalescing parameters, index i at offset 4 + 4i.
enum : int {
    COAL_RX_USECS = 0,
    COAL_RX_MAX_FRAMES = 1,
    COAL_RX_USECS_IRQ = 2,
    COAL_RX_MAX_FRAMES_IRQ = 3,
    COAL_TX_USECS = 4,
    COAL_TX_MAX_FRAMES = 5,
    COAL_TX_USECS_IRQ = 6,
    COAL_TX_MAX_FRAMES_IRQ = 7,
    COAL_STATS_BLOCK_USECS = 8,
    COAL_USE_ADAPTIVE_RX = 9,
    COAL_USE_ADAPTIVE_TX = 10,
    COAL_PKT_RATE_LOW = 11,
    COAL_RX_USECS_LOW = 12,
    COAL_RX_MAX_FRAMES_LOW = 13,
    COAL_TX_USECS_LOW = 14,
    COAL_TX_MAX_FRAMES_LOW = 15,
    COAL_PKT_RATE_HIGH = 16,
    COAL_RX_USECS_HIGH = 17,
    COAL_RX_MAX_FRAMES_HIGH = 18,
    COAL_TX_USECS_HIGH = 19,
    COAL_TX_MAX_FRAMES_HIGH = 20,
    COAL_RATE_SAMPLE_INTERVAL = 21,
    COAL_PARAM_COUNT = 22,
};
constexpr u32 coal_bit(int param) { return 1u << param; }

struct ioc_coalescing {
    u32 cmd;
    u32 param[COAL_PARAM_COUNT];
};
static_assert(sizeof(ioc_coalescing) == 92);

struct ioc_ring_sizes {
    u32 cmd;
    u32 rx_max_pending;
    u32 rx_mini_max_pending;
    u32 rx_jumbo_max_pending;
    u32 tx_max_pending;
    u32 rx_pending;
    u32 rx_mini_pending;
    u32 rx_jumbo_pending;
    u32 tx_pending;
};
static_assert(sizeof(ioc_ring_sizes) == 36);

struct ioc_pause {
    u32 cmd;
    u32 autoneg;
    u32 rx_pause;
    u32 tx_pause;
};
static_assert(sizeof(ioc_pause) == 16);

// Pause-frame counters; all ones means the driver did not report it.
struct pause_counters {
    u64 tx_pause_frames;
    u64 rx_pause_frames;
};
constexpr u64 PAUSE_STAT_NOT_SET = ~0ull;

struct ioc_self_test {
    u32 cmd;
    u32 flags;
    u32 reserved;
    u32 len;
};
static_assert(sizeof(ioc_self_test) == 16);

struct ioc_strings {
    u32 cmd;
    u32 string_set;
    u32 len;
};
static_assert(sizeof(ioc_strings) == 12);

struct ioc_statistics {
    u32 cmd;
    u32 n_stats;
};
static_assert(sizeof(ioc_statistics) == 8);

struct ioc_permanent_address {
    u32 cmd;
    u32 size;
};
static_assert(sizeof(ioc_permanent_address) == 8);

// Receive flow rules: flags that mark the extended fields.
constexpr u32 FLOW_EXT = 0x80000000u;
constexpr u32 FLOW_MAC_EXT = 0x40000000u;
constexpr u32 FLOW_RSS = 0x20000000u;
constexpr u32 TCP_V4_FLOW = 0x01;
constexpr u32 UDP_V4_FLOW = 0x02;
constexpr u32 TCP_V6_FLOW = 0x05;
constexpr u32 UDP_V6_FLOW = 0x06;
constexpr u32 ETHER_FLOW = 0x12;
constexpr u64 RX_CLS_FLOW_DISC = ~0ull;
constexpr u64 RX_CLS_FLOW_WAKE = ~1ull;

struct flow_ip4_spec {
    u32 ip4src;
    u32 ip4dst;
    u16 psrc;
    u16 pdst;
    u8 tos;
};
struct flow_ip6_spec {
    u32 ip6src[4];
    u32 ip6dst[4];
    u16 psrc;
    u16 pdst;
    u8 tclass;
};
struct flow_eth_spec {
    u8 h_dest[6];
    u8 h_source[6];
    u16 h_proto;
};
union flow_header_union {
    flow_ip4_spec ip4;
    flow_ip6_spec ip6;
    flow_eth_spec eth;
    u8 raw[52];
};
static_assert(sizeof(flow_header_union) == 52);

struct flow_ext_spec {
    u8 padding[2];
    u8 h_dest[6];
    u16 vlan_etype;
    u16 vlan_tci;
    u32 data[2];
};
static_assert(sizeof(flow_ext_spec) == 20);

struct ioc_flow_spec {
    u32 flow_type;
    flow_header_union h_u;
    flow_ext_spec h_ext;
    flow_header_union m_u;
    flow_ext_spec m_ext;
    alignas(8) u64 ring_cookie;
    u32 location;
};
static_assert(sizeof(ioc_flow_spec) == 168);
static_assert(__builtin_offsetof(ioc_flow_spec, m_u) == 76);
static_assert(__builtin_offsetof(ioc_flow_spec, ring_cookie) == 152);

struct ioc_rx_classification {
    u32 cmd;
    u32 flow_type;
    alignas(8) u64 data;
    ioc_flow_spec fs;
    u32 rule_cnt; // also the RSS context of the hash commands
};
static_assert(sizeof(ioc_rx_classification) == 192);
static_assert(__builtin_offsetof(ioc_rx_classification, rule_cnt) == 184);
constexpr u32 RX_CLASSIFICATION_LOCS_OFFSET = 188;

struct ioc_flash {
    u32 cmd;
    u32 region;
    char data[128];
};
static_assert(sizeof(ioc_flash) == 136);

struct ioc_rss {
    u32 cmd;
    u32 rss_context;
    u32 indir_size;
    u32 key_size;
    u8 hfunc;
    u8 rsvd8[3];
    u32 rsvd32;
};
static_assert(sizeof(ioc_rss) == 24);
constexpr u32 RSS_NO_INDIR = 0xffffffffu;
constexpr u32 RSS_CONTEXT_ALLOC = 0xffffffffu;

struct ioc_rss_table {
    u32 cmd;
    u32 size;
};
static_assert(sizeof(ioc_rss_table) == 8);

struct ioc_string_set_info {
    u32 cmd;
    u32 reserved;
    alignas(8) u64 sset_mask;
};
static_assert(sizeof(ioc_string_set_info) == 16);

struct ioc_features {
    u32 cmd;
    u32 size;
};
struct ioc_feature_read_block {
    u32 available;
    u32 requested;
    u32 active;
    u32 never_changed;
};
struct ioc_feature_write_block {
    u32 valid;
    u32 requested;
};
static_assert(sizeof(ioc_features) == 8 && sizeof(ioc_feature_read_block) == 16 && sizeof(ioc_feature_write_block) == 8);

struct ioc_channels {
    u32 cmd;
    u32 max_rx;
    u32 max_tx;
    u32 max_other;
    u32 max_combined;
    u32 rx_count;
    u32 tx_count;
    u32 other_count;
    u32 combined_count;
};
static_assert(sizeof(ioc_channels) == 36);

struct ioc_dump {
    u32 cmd;
    u32 version;
    u32 flag;
    u32 len;
};
static_assert(sizeof(ioc_dump) == 16);

struct ioc_timestamping {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
static_assert(sizeof(ioc_timestamping) == 44);

struct ioc_module_info {
    u32 cmd;
    u32 type;
    u32 eeprom_len;
    u32 reserved[8];
};
static_assert(sizeof(ioc_module_info) == 44);

struct ioc_eee {
    u32 cmd;
    u32 supported;
    u32 advertised;
    u32 lp_advertised;
    u32 eee_active;
    u32 eee_enabled;
    u32 tx_lpi_enabled;
    u32 tx_lpi_timer;
    u32 reserved[2];
};
static_assert(sizeof(ioc_eee) == 40);

// Tunable ids and value types.
enum : u32 { ETHTOOL_TUNABLE_UNSPEC = 0, ETHTOOL_TUNABLE_U8 = 1, ETHTOOL_TUNABLE_U16 = 2, ETHTOOL_TUNABLE_U32 = 3 };
enum : u32 { ETHTOOL_RX_COPYBREAK = 1, ETHTOOL_TX_COPYBREAK = 2, ETHTOOL_PFC_PREVENTION_TOUT = 3 };
enum : u32 { ETHTOOL_PHY_DOWNSHIFT = 1, ETHTOOL_PHY_FAST_LINK_DOWN = 2, ETHTOOL_PHY_EDPD = 3 };

struct ioc_tunable {
    u32 cmd;
    u32 id;
    u32 type_id;
    u32 len;
};
static_assert(sizeof(ioc_tunable) == 16);

constexpr int MAX_NUM_QUEUE = 4096;
struct ioc_per_queue {
    u32 cmd;
    u32 sub_command;
    u32 queue_mask[MAX_NUM_QUEUE / 32];
};
static_assert(sizeof(ioc_per_queue) == 520);

struct ioc_fec {
    u32 cmd;
    u32 active_fec;
    u32 fec;
    u32 reserved;
};
static_assert(sizeof(ioc_fec) == 16);

// The extended link-down reason.
struct link_extended_state {
    u32 state;
    u8 sub_state;
};

// ---------------------------------------------------------------------------
// The driver table: a missing entry means "not supported". Every entry is
// called with the configuration lock held.

struct ethtool_ops {
    u32 coalesce_params_supported = 0;
    void (*read_driver_info)(net_device *dev, ioc_driver_info *info) = nullptr;
    int (*register_dump_size)(net_device *dev) = nullptr;
    void (*read_register_dump)(net_device *dev, ioc_register_dump *regs, void *buf) = nullptr;
    void (*read_wake_on_lan)(net_device *dev, ioc_wake_on_lan *wol) = nullptr;
    int (*write_wake_on_lan)(net_device *dev, ioc_wake_on_lan *wol) = nullptr;
    u32 (*read_message_level)(net_device *dev) = nullptr;
    void (*write_message_level)(net_device *dev, u32 level) = nullptr;
    int (*restart_autoneg)(net_device *dev) = nullptr;
    u32 (*read_link_up)(net_device *dev) = nullptr;
    int (*read_link_extended_state)(net_device *dev, link_extended_state *state) = nullptr;
    int (*eeprom_size)(net_device *dev) = nullptr;
    int (*read_eeprom)(net_device *dev, ioc_eeprom_window *ee, u8 *data) = nullptr;
    int (*write_eeprom)(net_device *dev, ioc_eeprom_window *ee, u8 *data) = nullptr;
    int (*read_coalescing)(net_device *dev, ioc_coalescing *coal) = nullptr;
    int (*write_coalescing)(net_device *dev, ioc_coalescing *coal) = nullptr;
    void (*read_ring_sizes)(net_device *dev, ioc_ring_sizes *ring) = nullptr;
    int (*write_ring_sizes)(net_device *dev, ioc_ring_sizes *ring) = nullptr;
    void (*read_pause_statistics)(net_device *dev, pause_counters *stats) = nullptr;
    void (*read_pause)(net_device *dev, ioc_pause *pause) = nullptr;
    int (*write_pause)(net_device *dev, ioc_pause *pause) = nullptr;
    void (*run_self_test)(net_device *dev, ioc_self_test *test, u64 *results) = nullptr;
    void (*fill_strings)(net_device *dev, u32 set, u8 *names) = nullptr;
    int (*identify_port)(net_device *dev, int state) = nullptr;
    void (*fill_statistics)(net_device *dev, ioc_statistics *stats, u64 *counters) = nullptr;
    int (*request_begin)(net_device *dev) = nullptr;
    void (*request_complete)(net_device *dev) = nullptr;
    u32 (*read_private_flags)(net_device *dev) = nullptr;
    int (*write_private_flags)(net_device *dev, u32 flags) = nullptr;
    int (*string_set_size)(net_device *dev, int set) = nullptr;
    int (*read_rx_classification)(net_device *dev, ioc_rx_classification *cmd, u32 *rule_locs) = nullptr;
    int (*write_rx_classification)(net_device *dev, ioc_rx_classification *cmd) = nullptr;
    int (*flash_firmware)(net_device *dev, ioc_flash *flash) = nullptr;
    int (*reset_components)(net_device *dev, u32 *flags) = nullptr;
    u32 (*rss_key_size)(net_device *dev) = nullptr;
    u32 (*rss_table_size)(net_device *dev) = nullptr;
    int (*read_rss)(net_device *dev, u32 *table, u8 *key, u8 *hfunc) = nullptr;
    int (*write_rss)(net_device *dev, const u32 *table, const u8 *key, u8 hfunc) = nullptr;
    int (*read_rss_context)(net_device *dev, u32 *table, u8 *key, u8 *hfunc, u32 context) = nullptr;
    int (*write_rss_context)(net_device *dev, const u32 *table, const u8 *key, u8 hfunc, u32 *context,
                             bool remove) = nullptr;
    void (*read_channels)(net_device *dev, ioc_channels *ch) = nullptr;
    int (*write_channels)(net_device *dev, ioc_channels *ch) = nullptr;
    int (*read_dump_flag)(net_device *dev, ioc_dump *dump) = nullptr;
    int (*read_dump_data)(net_device *dev, ioc_dump *dump, void *buf) = nullptr;
    int (*write_dump_flag)(net_device *dev, ioc_dump *dump) = nullptr;
    int (*read_timestamping_info)(net_device *dev, ioc_timestamping *info) = nullptr;
    int (*read_module_info)(net_device *dev, ioc_module_info *info) = nullptr;
    int (*read_module_eeprom)(net_device *dev, ioc_eeprom_window *ee, u8 *data) = nullptr;
    int (*read_eee)(net_device *dev, ioc_eee *eee) = nullptr;
    int (*write_eee)(net_device *dev, ioc_eee *eee) = nullptr;
    int (*read_tunable)(net_device *dev, const ioc_tunable *tuna, void *value) = nullptr;
    int (*write_tunable)(net_device *dev, const ioc_tunable *tuna, const void *value) = nullptr;
    int (*read_queue_coalescing)(net_device *dev, u32 queue, ioc_coalescing *coal) = nullptr;
    int (*write_queue_coalescing)(net_device *dev, u32 queue, ioc_coalescing *coal) = nullptr;
    int (*read_link_settings)(net_device *dev, link_mode_settings *settings) = nullptr;
    int (*write_link_settings)(net_device *dev, const link_mode_settings *settings) = nullptr;
    int (*read_fec)(net_device *dev, ioc_fec *fec) = nullptr;
    int (*write_fec)(net_device *dev, ioc_fec *fec) = nullptr;
    void (*fill_phy_statistics)(net_device *dev, ioc_statistics *stats, u64 *counters) = nullptr;
    int (*read_phy_tunable)(net_device *dev, const ioc_tunable *tuna, void *value) = nullptr;
    int (*write_phy_tunable)(net_device *dev, const ioc_tunable *tuna, const void *value) = nullptr;
};
static_assert(sizeof(void *) != 4 || sizeof(ethtool_ops) == 61 * 4);

// The table of devices whose driver installs none.
extern const ethtool_ops default_ethtool_ops;

// ---------------------------------------------------------------------------
// The PHY library's operations, reached without linking to it.

struct tdr_config {
    u32 first;
    u32 last;
    u32 step;
    s8 pair;
};
constexpr u32 ETHTOOL_TDR_FIRST_DEFAULT = 100;
constexpr u32 ETHTOOL_TDR_LAST_DEFAULT = 15000;
constexpr u32 ETHTOOL_TDR_STEP_DEFAULT = 100;
constexpr u32 ETHTOOL_TDR_MAX_DISTANCE = 15000;

struct ethtool_phy_hooks {
    int (*get_sset_count)(phy_device *phydev);
    int (*get_strings)(phy_device *phydev, u8 *data);
    int (*get_stats)(phy_device *phydev, void *stats, u64 *data);
    int (*start_cable_test)(phy_device *phydev, netlink_ack_info *extack);
    int (*start_cable_test_tdr)(phy_device *phydev, netlink_ack_info *extack, const tdr_config *config);
};

// The installed table, or null; read and written under the configuration lock.
extern const ethtool_phy_hooks *ethtool_phy_ops;
void ethtool_set_ethtool_phy_ops(const ethtool_phy_hooks *ops);

// ---------------------------------------------------------------------------
// Entry points and shared helpers.

// The settings ioctl; the caller holds the configuration lock.
[[nodiscard]] int ethtool_ioctl_dispatch(net_namespace *net, ifreq_record *ifr);

// Name tables, ETH_GSTRING_LEN bytes per name.
extern const char link_mode_names[__ETHTOOL_LINK_MODE_MASK_NBITS][ETH_GSTRING_LEN];
extern const char rss_hash_func_names[3][ETH_GSTRING_LEN];
extern const char tunable_names[4][ETH_GSTRING_LEN];
extern const char phy_tunable_names[4][ETH_GSTRING_LEN];
extern const char netif_msg_class_names[15][ETH_GSTRING_LEN];
extern const char wol_mode_names[8][ETH_GSTRING_LEN];
extern const char sof_timestamping_names[15][ETH_GSTRING_LEN];
extern const char ts_tx_type_names[4][ETH_GSTRING_LEN];
extern const char ts_rx_filter_names[16][ETH_GSTRING_LEN];
extern const char udp_tunnel_type_names[3][ETH_GSTRING_LEN];

struct link_mode_parameters {
    u32 speed;
    u8 duplex;
};
extern const link_mode_parameters link_mode_params[__ETHTOOL_LINK_MODE_MASK_NBITS];

struct string_set_record {
    bool per_dev;
    u32 count;
    const char (*strings)[ETH_GSTRING_LEN];
};
extern const string_set_record ethtool_string_sets[ETH_SS_COUNT];

[[nodiscard]] int ethtool_string_set_count(net_device *dev, int set);
bool ethtool_legacy_to_link_settings(link_mode_settings *out, const ioc_legacy_settings *in);
[[nodiscard]] int ethtool_link_query(net_device *dev);
[[nodiscard]] int ethtool_rss_highest_ring(net_device *dev, u32 *max);
[[nodiscard]] int ethtool_ops_validate(const ethtool_ops *ops);
[[nodiscard]] int ethtool_timestamping_query(net_device *dev, ioc_timestamping *info);
u32 ethtool_op_get_link(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ioc_timestamping *info);
void ethtool_intersect_link_masks(link_mode_settings *dst, const link_mode_settings *src);
[[nodiscard]] int __ethtool_get_link_ksettings(net_device *dev, link_mode_settings *settings);
void ethtool_convert_legacy_u32_to_link_mode(link_mode_mask *dst, u32 legacy);
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const link_mode_mask *src);
[[nodiscard]] int ethtool_virtdev_set_link_ksettings(net_device *dev, const link_mode_settings *cmd, u32 *speed,
                                                     u8 *duplex);

// Notifications of the netlink family; the caller holds the configuration lock.
enum : u32 {
    ETHTOOL_MSG_LINKINFO_NTF = 3,
    ETHTOOL_MSG_LINKMODES_NTF = 5,
    ETHTOOL_MSG_DEBUG_NTF = 8,
    ETHTOOL_MSG_WOL_NTF = 10,
    ETHTOOL_MSG_FEATURES_NTF = 13,
    ETHTOOL_MSG_PRIVFLAGS_NTF = 15,
    ETHTOOL_MSG_RINGS_NTF = 17,
    ETHTOOL_MSG_CHANNELS_NTF = 19,
    ETHTOOL_MSG_COALESCE_NTF = 21,
    ETHTOOL_MSG_PAUSE_NTF = 23,
    ETHTOOL_MSG_EEE_NTF = 25,
    ETHTOOL_MSG_CABLE_TEST_NTF = 27,
    ETHTOOL_MSG_CABLE_TEST_TDR_NTF = 28,
};
void ethtool_notify(net_device *dev, unsigned int cmd, const void *data);

// Cable-test result writers for the PHY library and PHY drivers.
[[nodiscard]] int ethnl_cable_test_alloc(phy_device *phydev, u8 cmd);
void ethnl_cable_test_free(phy_device *phydev);
void ethnl_cable_test_finished(phy_device *phydev);
int ethnl_cable_test_result(phy_device *phydev, u8 pair, u8 result);
int ethnl_cable_test_fault_length(phy_device *phydev, u8 pair, u32 cm);
int ethnl_cable_test_step(phy_device *phydev, u32 first, u32 last, u32 step);
int ethnl_cable_test_amplitude(phy_device *phydev, u8 pair, s16 mV);
int ethnl_cable_test_pulse(phy_device *phydev, u16 mV);

// A device's UDP tunnel port tables, for the tunnel information request.
constexpr u32 UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN = 1u << 3;
constexpr int UDP_TUNNEL_NIC_MAX_TABLES = 4;
struct udp_tunnel_port_info {
    u32 flags;
    struct {
        u32 n_entries; // 0 ends the list
        u32 tunnel_types;
    } tables[UDP_TUNNEL_NIC_MAX_TABLES];
};

// The optional port-table service; nothing in this system installs it.
struct udp_tunnel_nic_ops {
    size_t (*dump_size)(net_device *dev, unsigned int table);
    int (*dump_write)(net_device *dev, unsigned int table, struct skbuff *skb);
};
extern const udp_tunnel_nic_ops *udp_tunnel_nic_ops_hook;
