// The PHY library: PHY devices on MDIO buses, their drivers, the link state
// machine, the generic register sequences and the attachment to network
// devices.
#pragma once
#include <morvu/types.h>
#include <morvu/mdio.h>
#include <morvu/mii.h>
#include <morvu/phy_linkmode.h>
#include <morvu/workqueue.h>
#include <morvu/mutex.h>

// Declares the data model and interface of a PHY layer: a device record embeds an MDIO device and
// points at a driver record, whose hooks supply chip-specific steps. Control starts with creating
// and registering a PHY, binds a driver, attaches the PHY to a network device, then runs a state
// machine from delayed work that starts negotiation, reads link status and reports changes through
// callbacks. Negotiated results and link-mode bitmaps are kept in the device record, which these
// steps share. Register access goes through the MDIO bus, either with the bus lock taken per call
// or under a lock the caller already holds.
struct net_device;
struct ifreq_record;
struct of_node;
struct netlink_ack_info;

// Interface modes.
enum phy_interface : u32 {
    PHY_INTERFACE_MODE_NA = 0,
    PHY_INTERFACE_MODE_INTERNAL = 1,
    PHY_INTERFACE_MODE_MII = 2,
    PHY_INTERFACE_MODE_GMII = 3,
    PHY_INTERFACE_MODE_SGMII = 4,
    PHY_INTERFACE_MODE_TBI = 5,
    PHY_INTERFACE_MODE_REVMII = 6,
    PHY_INTERFACE_MODE_RMII = 7,
    // The four RGMII variants must stay consecutive, from 8 to 11, because phy_interface_is_rgmii
    // tests a range and not single values.
    PHY_INTERFACE_MODE_RGMII = 8,
    PHY_INTERFACE_MODE_RGMII_ID = 9,
    PHY_INTERFACE_MODE_RGMII_RXID = 10,
    PHY_INTERFACE_MODE_RGMII_TXID = 11,
    PHY_INTERFACE_MODE_RTBI = 12,
    PHY_INTERFACE_MODE_SMII = 13,
    PHY_INTERFACE_MODE_XGMII = 14,
    PHY_INTERFACE_MODE_XLGMII = 15,
    PHY_INTERFACE_MODE_MOCA = 16,
    PHY_INTERFACE_MODE_QSGMII = 17,
    PHY_INTERFACE_MODE_TRGMII = 18,
    PHY_INTERFACE_MODE_100BASEX = 19,
    PHY_INTERFACE_MODE_1000BASEX = 20,
    PHY_INTERFACE_MODE_2500BASEX = 21,
    PHY_INTERFACE_MODE_RXAUI = 22,
    PHY_INTERFACE_MODE_XAUI = 23,
    PHY_INTERFACE_MODE_10GBASER = 24,
    PHY_INTERFACE_MODE_USXGMII = 25,
    PHY_INTERFACE_MODE_10GKR = 26,
    // One past the last real mode: modes run from 0 to 26 without a gap, so this is also their
    // number. A new mode goes before it and raises it.
    PHY_INTERFACE_MODE_MAX = 27,
};
// The text of a mode, "unknown" past the table.
const char *phy_modes(u32 interface);

// The order carries meaning: phy_is_started compares with PHY_UP, so states 0 to 2 count as
// stopped and 3 to 6 as started. A state added on the wrong side of PHY_UP changes what that test
// answers.
enum phy_state : u32 {
    PHY_DOWN = 0,
    PHY_READY = 1,
    PHY_HALTED = 2,
    PHY_UP = 3,
    PHY_RUNNING = 4,
    PHY_NOLINK = 5,
    PHY_CABLETEST = 6,
};
const char *phy_state_to_str(u32 st);

// Speeds are plain megabits per second, so they can be compared and printed as numbers.
#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000
#define SPEED_2500 2500
#define SPEED_5000 5000
#define SPEED_10000 10000
// Negative, so it needs a signed variable. Stored in a u32 such as phy_setting.speed it becomes
// 0xffffffff, which compares as faster than every real speed.
#define SPEED_UNKNOWN (-1)
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
// Fits in eight bits, so it survives a u8 duplex field, but it is nonzero: testing duplex for
// truth would take unknown for full.
#define DUPLEX_UNKNOWN 0xff
#define AUTONEG_DISABLE 0
#define AUTONEG_ENABLE 1
#define PORT_TP 0x00
#define PORT_AUI 0x01
#define PORT_MII 0x02
#define PORT_FIBRE 0x03
#define PORT_BNC 0x04
#define XCVR_INTERNAL 0
#define XCVR_EXTERNAL 1
// Zero is the invalid value, so a zeroed record does not claim a cable wiring that was never
// determined.
#define ETH_TP_MDI_INVALID 0
#define ETH_TP_MDI 1
#define ETH_TP_MDI_X 2
// The configuration values and the state values below are separate scales that overlap: 2 means
// master preferred as a configuration but master as a state. They must not be copied from one kind
// of field to the other.
#define MASTER_SLAVE_CFG_UNSUPPORTED 0
#define MASTER_SLAVE_CFG_UNKNOWN 1
#define MASTER_SLAVE_CFG_MASTER_PREFERRED 2
#define MASTER_SLAVE_CFG_SLAVE_PREFERRED 3
#define MASTER_SLAVE_CFG_MASTER_FORCE 4
#define MASTER_SLAVE_CFG_SLAVE_FORCE 5
#define MASTER_SLAVE_STATE_UNSUPPORTED 0
#define MASTER_SLAVE_STATE_UNKNOWN 1
#define MASTER_SLAVE_STATE_MASTER 2
#define MASTER_SLAVE_STATE_SLAVE 3
#define MASTER_SLAVE_STATE_ERR 4

// These two negative values share the irq field with real interrupt numbers, which is why that
// field is signed. Code must rule them out with phy_interrupt_is_valid before using the field as a
// line number.
#define PHY_POLL (-1)
#define PHY_IGNORE_INTERRUPT (-2)
// Counted in jiffies, so the real length of the interval depends on the tick rate: at 100 ticks a
// second it is one second, at 1000 a tenth of that.
#define PHY_STATE_TIME 100 // jiffies between polls
#define PHY_ID_MATCH_ANY "MATCH ANY PHY"

// Driver flags.
#define PHY_IS_INTERNAL 0x00000001u
// Each driver flag is a bit of its own, so flags combine by or: this one with the next gives 0x6.
#define PHY_RST_AFTER_CLK_EN 0x00000002u
#define PHY_POLL_CABLE_TEST 0x00000004u

// Broken-EEE bits of the EEE advertisement register.
#define MDIO_EEE_100TX 0x0002u
// These are single bits that can be gathered in eee_broken_modes: 100TX and 1000T together give
// 0x0006.
#define MDIO_EEE_1000T 0x0004u
#define MDIO_EEE_10GT 0x0008u
#define MDIO_EEE_1000KX 0x0010u
#define MDIO_EEE_10GKX4 0x0020u
#define MDIO_EEE_10GKR 0x0040u

// Clause 45 addresses a register block with five bits, hence 32 identifiers and 32-bit masks: bit
// n of a mask and entry n of the array concern the same block.
struct c45_id_set {
    u32 devices_in_package;
    u32 mmds_present;
    u32 device_ids[32];
};

// Reached through phy_device.shared, so several PHYs of one package can point at the same record.
// The count is a plain integer, so joins and leaves that touch it must not run at the same time.
struct phy_package_record {
    int addr;
    int refcnt;
    u32 flags;
    size_t priv_size;
    void *priv;
};

// Hooks of a separate timestamping unit. Each takes ctx as its first argument, so the provider
// finds its own state without this header knowing its type.
struct phy_timestamper_hooks {
    void (*link_state)(void *ctx, struct phy_device *phydev);
    int (*hwtstamp)(void *ctx, ifreq_record *ifr);
    void *ctx;
};

struct phy_driver;

// One PHY on a bus. The record combines identity, requested settings and last read results, so a
// reader that needs a consistent set, such as link with speed and duplex, has to keep writers out
// while it copies them.
struct phy_device {
    // Embedded by value, not pointed to: to_phy_device computes the address of the whole record
    // from the address of this member.
    mdio_device mdio;
    phy_driver *drv;
    u32 phy_id;
    c45_id_set c45_ids;
    // These one-bit fields share storage, so writing one rewrites its neighbours. Two contexts
    // that change different bits, say link and suspended, still need mutual exclusion or one
    // update can be lost.
    unsigned is_c45 : 1;
    unsigned is_internal : 1;
    unsigned is_pseudo_fixed_link : 1;
    unsigned is_gigabit_capable : 1;
    unsigned has_fixups : 1;
    unsigned suspended : 1;
    unsigned sysfs_links : 1;
    unsigned loopback_enabled : 1;
    unsigned downshifted_rate : 1;
    unsigned autoneg : 1;
    unsigned link : 1;
    unsigned autoneg_complete : 1;
    unsigned interrupts : 1;
    // Holds a phy_state value; phy_is_started relies on its numeric order.
    u32 state;
    u32 dev_flags;
    u32 interface;
    int speed;
    int duplex;
    int port;
    int pause;
    int asym_pause;
    u8 master_slave_get;
    u8 master_slave_set;
    u8 master_slave_state;
    // The four bitmaps have the same length and numbering, so they can be combined word by word: a
    // mode usable on both ends is set in both advertising and lp_advertising.
    u32 supported[LINKMODE_WORDS];
    u32 advertising[LINKMODE_WORDS];
    u32 lp_advertising[LINKMODE_WORDS];
    u32 adv_old[LINKMODE_WORDS];
    u32 eee_broken_modes;
    int irq;
    // State that belongs to one PHY goes here, since a driver record is shared by all the devices
    // bound to it.
    void *priv;
    phy_package_record *shared;
    // Pieces of the netlink message that is built while a cable test runs. They live in the device
    // because a test starts in one call and its results arrive in later ones.
    struct {
        void *skb;
        void *ehdr; // start of the result message's generic netlink payload
        void *nest;
    } cable_test;
    // Delayed work behind the state machine. It is part of this record, so it must not be pending
    // or running when the record is freed.
    delayed_work_item state_queue;
    // Taking this mutex can sleep, so it is not for interrupt handlers or code that holds a
    // spinlock.
    sleep_mutex lock;
    u8 sfp_bus_attached;
    void *sfp_bus;
    void *phylink;
    net_device *attached_dev;
    phy_timestamper_hooks *mii_ts;
    u8 mdix;
    u8 mdix_ctrl;
    void (*phy_link_change)(phy_device *phydev, bool up);
    // Has the same signature as the handler argument of phy_connect and phy_connect_direct. It
    // gets only the network device, so a handler reads the new speed and duplex from the attached
    // PHY.
    void (*adjust_link)(net_device *dev);
};

inline phy_device *to_phy_device(const device *dev)
{
    // Address arithmetic without a check: the argument must be the device inside a phy_device.
    // Another kind of MDIO device would give a pointer to unrelated memory. The result is writable
    // although the argument is const.
    return container_of(to_mdio_device(dev), phy_device, mdio);
}
inline bool phy_is_started(const phy_device *phydev) { return phydev->state >= PHY_UP; }
bool phy_polling_mode(const phy_device *phydev);
inline bool phy_interrupt_is_valid(const phy_device *phydev)
{
    // Only the two markers are refused. An irq of 5 passes, while -1 and -2 do not.
    return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT;
}
inline bool phy_is_internal(const phy_device *phydev) { return phydev->is_internal; }
inline const char *phydev_name(const phy_device *phydev) { return dev_name(&phydev->mdio.dev); }
inline bool phy_interface_is_rgmii(const phy_device *phydev)
{
    // Inclusive at both ends: RGMII_ID (9) passes, while SMII's neighbour RTBI (12) and GMII (3)
    // fail.
    return phydev->interface >= PHY_INTERFACE_MODE_RGMII && phydev->interface <= PHY_INTERFACE_MODE_RGMII_TXID;
}
// The doubled hash drops the comma before an empty argument list, so a message without arguments
// compiles too. The PHY expression is evaluated once.
#define phydev_err(_phydev, fmt, ...) dev_err(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)
#define phydev_warn(_phydev, fmt, ...) dev_warn(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)
#define phydev_info(_phydev, fmt, ...) dev_info(&(_phydev)->mdio.dev, fmt, ##__VA_ARGS__)

// Has the layout of the ethtool wake-on-LAN record of user space, so field order and widths are
// fixed. The fields take 18 bytes, and alignment to 4 rounds the size up to 20.
struct ethtool_wolinfo_rec {
    u32 cmd;
    u32 supported;
    u32 wolopts;
    u8 sopass[6];
};

struct tdr_config;

// A driver fills in only what its chip needs. The default initialisers leave other hooks null, so
// a hook has to be tested before it is called or replaced by a generic sequence.
struct phy_driver {
    mdio_driver mdiodrv = {};
    u32 phy_id = 0;
    const char *name = nullptr;
    // Selects the identifier bits that matter in a comparison. With 0xfffffff0 the low four bits,
    // the revision in the standard layout, are left out, so one entry covers 16 revisions.
    u32 phy_id_mask = 0;
    const u32 *features = nullptr;
    u32 flags = 0;
    const void *driver_data = nullptr;
    int (*soft_reset)(phy_device *phydev) = nullptr;
    int (*config_init)(phy_device *phydev) = nullptr;
    int (*probe)(phy_device *phydev) = nullptr;
    int (*get_features)(phy_device *phydev) = nullptr;
    int (*suspend)(phy_device *phydev) = nullptr;
    int (*resume)(phy_device *phydev) = nullptr;
    int (*config_aneg)(phy_device *phydev) = nullptr;
    int (*aneg_done)(phy_device *phydev) = nullptr;
    int (*read_status)(phy_device *phydev) = nullptr;
    int (*ack_interrupt)(phy_device *phydev) = nullptr;
    int (*config_intr)(phy_device *phydev) = nullptr;
    int (*did_interrupt)(phy_device *phydev) = nullptr;
    int (*handle_interrupt)(phy_device *phydev) = nullptr;
    void (*detach)(phy_device *phydev) = nullptr;
    void (*remove)(phy_device *phydev) = nullptr;
    int (*match_phy_device)(phy_device *phydev) = nullptr;
    int (*set_wol)(phy_device *phydev, ethtool_wolinfo_rec *wol) = nullptr;
    void (*get_wol)(phy_device *phydev, ethtool_wolinfo_rec *wol) = nullptr;
    void (*link_change_notify)(phy_device *phydev) = nullptr;
    // The signatures of this hook and the next match genphy_read_mmd_unsupported and
    // genphy_write_mmd_unsupported, so a chip without these registers can name those functions
    // here.
    int (*read_mmd)(phy_device *phydev, int devnum, u16 regnum) = nullptr;
    int (*write_mmd)(phy_device *phydev, int devnum, u16 regnum, u16 val) = nullptr;
    int (*read_page)(phy_device *phydev) = nullptr;
    int (*write_page)(phy_device *phydev, int page) = nullptr;
    int (*module_info)(phy_device *phydev, void *modinfo) = nullptr;
    int (*module_eeprom)(phy_device *phydev, void *ee, u8 *data) = nullptr;
    int (*cable_test_start)(phy_device *phydev) = nullptr;
    int (*cable_test_tdr_start)(phy_device *phydev, const tdr_config *config) = nullptr;
    int (*cable_test_get_status)(phy_device *phydev, bool *finished) = nullptr;
    int (*get_sset_count)(phy_device *phydev) = nullptr;
    void (*get_strings)(phy_device *phydev, u8 *data) = nullptr;
    void (*get_stats)(phy_device *phydev, void *stats, u64 *data) = nullptr;
    int (*get_tunable)(phy_device *phydev, void *tuna, void *data) = nullptr;
    int (*set_tunable)(phy_device *phydev, void *tuna, const void *data) = nullptr;
    int (*set_loopback)(phy_device *phydev, bool enable) = nullptr;
    int (*get_sqi)(phy_device *phydev) = nullptr;
    int (*get_sqi_max)(phy_device *phydev) = nullptr;
};

// Steps outwards twice, from the generic driver to the MDIO driver and from there to this record.
// It is valid only for a driver embedded in a phy_driver.
inline phy_driver *to_phy_driver(const device_driver *d) { return container_of(to_mdio_driver(d), phy_driver, mdiodrv); }

// A board-specific correction. Bus name, identifier and mask describe the PHYs it is for, and the
// unregister calls take the same keys, without the function.
struct phy_fixup_entry {
    list_head list;
    char bus_id[64];
    u32 phy_uid;
    u32 phy_uid_mask;
    int (*run)(phy_device *phydev);
};

// Ties a speed and duplex pair to one link-mode bit number. In a bitmap of 32-bit words, bit 5 is
// value 0x20 of word 0 and bit 37 the same value of word 1.
struct phy_setting {
    u32 speed;
    u8 duplex;
    u8 bit;
};

// Describes a link that has no PHY chip to ask. swphy_read_reg turns such a record into register
// values, so ordinary PHY code can read it as if a chip answered.
struct fixed_link_status {
    int link;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
};

// Exported feature sets and their arrays.
extern u32 phy_basic_features[LINKMODE_WORDS];
// The sets are writable arrays whose addresses are constant. A driver record can therefore point
// its features at one statically, before the contents exist.
extern u32 phy_basic_t1_features[LINKMODE_WORDS];
extern u32 phy_gbit_features[LINKMODE_WORDS];
extern u32 phy_gbit_fibre_features[LINKMODE_WORDS];
extern u32 phy_gbit_all_ports_features[LINKMODE_WORDS];
extern u32 phy_10gbit_features[LINKMODE_WORDS];
extern u32 phy_10gbit_full_features[LINKMODE_WORDS];
extern u32 phy_10gbit_fec_features[LINKMODE_WORDS];
// The int arrays list bit numbers, not masks, and their lengths are part of the declarations, so
// adding an entry means changing the size here as well.
extern const int phy_basic_ports_array[3];
extern const int phy_10_100_features_array[4];
extern const int phy_basic_t1_features_array[2];
extern const int phy_gbit_features_array[2];
extern const int phy_fibre_port_array[1];
extern const int phy_all_ports_features_array[7];
extern const int phy_10gbit_features_array[1];
// Has to run before anything reads the feature sets; until then they do not hold their modes.
void phy_features_init();

// Creation, registration and drivers.
phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45);
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const c45_id_set *c45_ids);
[[nodiscard]] int phy_device_register(phy_device *phydev);
// Undoes the registration, while phy_device_free gives up the device itself. A registered device
// needs both, in this order.
void phy_device_remove(phy_device *phydev);
void phy_device_free(phy_device *phydev);
phy_device *phy_find_first(mii_bus *bus);
[[nodiscard]] int phy_driver_register(phy_driver *drv, module *owner);
void phy_driver_unregister(phy_driver *drv);
// The drivers must lie in one array of n elements and stay in place until they are unregistered,
// because the records themselves are linked into the driver model.
[[nodiscard]] int phy_drivers_register(phy_driver *drvs, int n, module *owner);
void phy_drivers_unregister(phy_driver *drvs, int n);
bool phy_driver_is_genphy(phy_device *phydev);
bool phy_driver_is_genphy_10g(phy_device *phydev);
[[nodiscard]] int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *));
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char *bus_id);
int phy_scan_fixups(phy_device *phydev);
[[nodiscard]] int phy_library_startup();
extern phy_driver genphy_driver;
extern phy_driver genphy_c45_driver;

// Settings, texts and link modes.
const phy_setting *phy_lookup_setting(int speed, int duplex, const u32 *mask, bool exact);
const char *phy_speed_to_str(int speed);
const char *phy_duplex_to_str(unsigned int duplex);
int phy_set_max_speed(phy_device *phydev, u32 max_speed);
void __phy_set_max_speed(phy_device *phydev, u32 max_speed);
void phy_resolve_aneg_linkmode(phy_device *phydev);
void phy_resolve_aneg_pause(phy_device *phydev);
void phy_check_downshift(phy_device *phydev);
int phy_speed_down_core(phy_device *phydev);

void phy_msleep(u32 ms);

// Register access.
inline int phy_read(phy_device *phydev, u32 regnum) { return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
inline int phy_write(phy_device *phydev, u32 regnum, u16 val)
{
    // Takes the bus lock for this single access. Two such calls in a row can be separated by
    // another user of the bus, so a sequence that must not be interrupted needs the underscored
    // forms.
    return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
inline int __phy_read(phy_device *phydev, u32 regnum) { return __mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
inline int __phy_write(phy_device *phydev, u32 regnum, u16 val)
{
    // The caller must already hold the bus lock, through phy_lock_mdio_bus.
    return __mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
// The lock belongs to the bus, not to this PHY, so it also holds up accesses to other devices
// there. Calling phy_read or phy_write while holding it would wait for itself forever.
inline void phy_lock_mdio_bus(phy_device *phydev) { mutex_lock(&phydev->mdio.bus->mdio_lock); }
inline void phy_unlock_mdio_bus(phy_device *phydev) { mutex_unlock(&phydev->mdio.bus->mdio_lock); }
int __phy_modify_changed(phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_modify_changed(phy_device *phydev, u32 regnum, u16 mask, u16 set);
int __phy_modify(phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_modify(phy_device *phydev, u32 regnum, u16 mask, u16 set);
// An empty mask clears nothing, so existing bits stay: 0x1140 with 0x0200 set becomes 0x1340.
inline int phy_set_bits(phy_device *phydev, u32 regnum, u16 val) { return phy_modify(phydev, regnum, 0, val); }
// Here the value is the mask and nothing is set afterwards: 0x1140 with 0x1000 cleared becomes
// 0x0140.
inline int phy_clear_bits(phy_device *phydev, u32 regnum, u16 val) { return phy_modify(phydev, regnum, val, 0); }
int phy_save_page(phy_device *phydev);
int phy_select_page(phy_device *phydev, int page);
// Takes the earlier page and the result so far, so a paged sequence can end by returning this call
// and still pass on its own outcome.
int phy_restore_page(phy_device *phydev, int oldpage, int ret);
int phy_read_paged(phy_device *phydev, int page, u32 regnum);
int phy_write_paged(phy_device *phydev, int page, u32 regnum, u16 val);
int phy_modify_paged_changed(phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);
int phy_modify_paged(phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);
int __phy_read_mmd(phy_device *phydev, int devad, u32 regnum);
int phy_read_mmd(phy_device *phydev, int devad, u32 regnum);
int __phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val);
int phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val);
int __phy_modify_mmd_changed(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd_changed(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd(phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);

// Generic Clause 22 sequences.
int genphy_read_abilities(phy_device *phydev);
int genphy_config_eee_advert(phy_device *phydev);
int __genphy_config_aneg(phy_device *phydev, bool changed);
// Passes false because no earlier step changed the advertisement. A driver that has altered its
// own negotiation registers calls the underscored form with true, so that the change is taken into
// account.
inline int genphy_config_aneg(phy_device *phydev) { return __genphy_config_aneg(phydev, false); }
int genphy_check_and_restart_aneg(phy_device *phydev, bool restart);
int genphy_restart_aneg(phy_device *phydev);
int genphy_setup_forced(phy_device *phydev);
int genphy_aneg_done(phy_device *phydev);
int genphy_update_link(phy_device *phydev);
int genphy_read_lpa(phy_device *phydev);
int genphy_read_status_fixed(phy_device *phydev);
int genphy_read_status(phy_device *phydev);
int genphy_soft_reset(phy_device *phydev);
int genphy_suspend(phy_device *phydev);
int genphy_resume(phy_device *phydev);
// Has the signature of the set_loopback hook; likewise, the generic functions that take just the
// device fit the matching driver hooks directly.
int genphy_loopback(phy_device *phydev, bool enable);
int genphy_c37_config_aneg(phy_device *phydev);
int genphy_c37_read_status(phy_device *phydev);
int genphy_read_mmd_unsupported(phy_device *phydev, int devad, u16 regnum);
int genphy_write_mmd_unsupported(phy_device *phydev, int devnum, u16 regnum, u16 val);

// Generic Clause 45 sequences.
int genphy_c45_pma_read_abilities(phy_device *phydev);
int genphy_c45_read_link(phy_device *phydev);
int genphy_c45_read_lpa(phy_device *phydev);
int genphy_c45_read_pma(phy_device *phydev);
int genphy_c45_read_mdix(phy_device *phydev);
int genphy_c45_read_status(phy_device *phydev);
int genphy_c45_an_config_aneg(phy_device *phydev);
int genphy_c45_an_disable_aneg(phy_device *phydev);
int genphy_c45_restart_aneg(phy_device *phydev);
int genphy_c45_check_and_restart_aneg(phy_device *phydev, bool restart);
int genphy_c45_pma_setup_forced(phy_device *phydev);
int genphy_c45_config_aneg(phy_device *phydev);
int genphy_c45_aneg_done(phy_device *phydev);
int gen10g_config_aneg(phy_device *phydev);

// State machine and link control.
void phy_state_machine(work_item *work);
void phy_start(phy_device *phydev);
void phy_stop(phy_device *phydev);
void phy_start_machine(phy_device *phydev);
void phy_mac_interrupt(phy_device *phydev);
void phy_queue_state_machine(phy_device *phydev, unsigned long jiffies);
void phy_trigger_machine(phy_device *phydev);
int phy_start_aneg(phy_device *phydev);
int _phy_start_aneg(phy_device *phydev);
int phy_restart_aneg(phy_device *phydev);
int phy_aneg_done(phy_device *phydev);
int phy_ethtool_nway_reset(net_device *ndev);
void phy_request_interrupt(phy_device *phydev);
void phy_free_interrupt(phy_device *phydev);
int phy_disable_interrupts(phy_device *phydev);
int phy_ethtool_get_sset_count(phy_device *phydev);
int phy_ethtool_get_strings(phy_device *phydev, u8 *data);
int phy_ethtool_get_stats(phy_device *phydev, void *stats, u64 *data);
void phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo_rec *wol);
int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo_rec *wol);
int phy_start_cable_test(phy_device *phydev, netlink_ack_info *extack);
int phy_start_cable_test_tdr(phy_device *phydev, netlink_ack_info *extack, const tdr_config *config);
int phy_speed_down(phy_device *phydev, bool sync);
int phy_speed_up(phy_device *phydev);
int phy_mii_ioctl(phy_device *phydev, ifreq_record *ifr, int cmd);
int phy_do_ioctl(net_device *dev, ifreq_record *ifr, int cmd);
int phy_do_ioctl_running(net_device *dev, ifreq_record *ifr, int cmd);
void phy_print_status(phy_device *phydev);
struct link_mode_settings;
struct ioc_eee;
int phy_ethtool_ksettings_get(phy_device *phydev, link_mode_settings *cmd);
[[nodiscard]] int phy_ethtool_ksettings_set(phy_device *phydev, const link_mode_settings *cmd);
// -ENODEV when the device has no PHY.
[[nodiscard]] int phy_ethtool_get_link_ksettings(net_device *ndev, link_mode_settings *cmd);
[[nodiscard]] int phy_ethtool_set_link_ksettings(net_device *ndev, const link_mode_settings *cmd);
// The EEE registers in the ethtool record's masks: bit n for link mode n.
u32 mmd_eee_adv_to_ethtool_adv_t(u16 eee_adv);
// In ethtool numbering full-duplex 100baseT is mode 3 and 1000baseT mode 5, so 0x28 corresponds to
// 0x0006 in the register. A 32-bit mask reaches modes 0 to 31 only.
u16 ethtool_adv_to_mmd_eee_adv_t(u32 adv);
[[nodiscard]] int phy_ethtool_get_eee(phy_device *phydev, ioc_eee *data);
[[nodiscard]] int phy_ethtool_set_eee(phy_device *phydev, const ioc_eee *data);
int phy_get_eee_err(phy_device *phydev);
int phy_init_eee(phy_device *phydev, bool clk_stop_enable);

// Attachment, power and link-mode helpers.
[[nodiscard]] int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, u32 interface);
[[nodiscard]] int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), u32 interface);
phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), u32 interface);
phy_device *phy_attach(net_device *dev, const char *bus_id, u32 interface);
void phy_detach(phy_device *phydev);
void phy_disconnect(phy_device *phydev);
int phy_init_hw(phy_device *phydev);
int phy_suspend(phy_device *phydev);
int phy_resume(phy_device *phydev);
int __phy_resume(phy_device *phydev);
int phy_reset_after_clk_enable(phy_device *phydev);
int phy_loopback(phy_device *phydev, bool enable);
void phy_attached_info(phy_device *phydev);
// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
__printf(2, 3) void phy_attached_print(phy_device *phydev, const char *fmt, ...);
char *phy_attached_info_irq(phy_device *phydev);
int phy_package_join(phy_device *phydev, int addr, size_t priv_size);
// Ties the membership to the lifetime of dev, so it ends with that device and needs no leave call
// of its own.
int devm_phy_package_join(device *dev, phy_device *phydev, int addr, size_t priv_size);
void phy_package_leave(phy_device *phydev);
void phy_remove_link_mode(phy_device *phydev, u32 link_mode);
void phy_advertise_supported(phy_device *phydev);
void phy_support_sym_pause(phy_device *phydev);
void phy_support_asym_pause(phy_device *phydev);
void phy_set_sym_pause(phy_device *phydev, bool rx, bool tx, bool autoneg);
void phy_set_asym_pause(phy_device *phydev, bool rx, bool tx);
// Mirrors the ethtool pause record of user space: four 32-bit words, 16 bytes without padding.
struct ethtool_pauseparam_rec {
    u32 cmd;
    u32 autoneg;
    u32 rx_pause;
    u32 tx_pause;
};
bool phy_validate_pause(phy_device *phydev, const ethtool_pauseparam_rec *pp);
// The outputs come as transmit, then receive, the reverse of the order in phy_set_sym_pause and
// phy_set_asym_pause. Both have the same type, so the compiler does not notice a swap.
void phy_get_pause(phy_device *phydev, bool *tx_pause, bool *rx_pause);
s32 phy_get_internal_delay(phy_device *phydev, device *dev, const int *delay_values, int size, bool is_rx);
int phy_sfp_attach(phy_device *phydev, void *sfp_bus);
void phy_sfp_detach(phy_device *phydev, void *sfp_bus);
int phy_sfp_probe(phy_device *phydev, const void *ops);

// Device-tree MDIO and fixed links.
[[nodiscard]] int __of_mdiobus_register(mii_bus *mdio, of_node *np, module *owner);
// Passes no owner module; a caller that has one to name uses the underscored function.
#define of_mdiobus_register(mdio, np) __of_mdiobus_register(mdio, np, nullptr)
bool of_mdiobus_child_is_phy(of_node *child);
int of_mdiobus_phy_device_register(mii_bus *mdio, phy_device *phy, of_node *child, u32 addr);
mdio_device *of_mdio_find_device(of_node *np);
phy_device *of_phy_find_device(of_node *phy_np);
phy_device *of_phy_connect(net_device *dev, of_node *phy_np, void (*hndlr)(net_device *), u32 flags, u32 iface);
phy_device *of_phy_attach(net_device *dev, of_node *phy_np, u32 flags, u32 iface);
phy_device *of_phy_get_and_connect(net_device *dev, of_node *np, void (*hndlr)(net_device *));
bool of_phy_is_fixed_link(of_node *np);
int of_phy_register_fixed_link(of_node *np);
void of_phy_deregister_fixed_link(of_node *np);
phy_device *fixed_phy_register(int irq, const fixed_link_status *status, of_node *np);
phy_device *fixed_phy_register_with_gpiod(int irq, const fixed_link_status *status, gpio_desc *gpiod);
int fixed_phy_add(int irq, int phy_addr, const fixed_link_status *status);
void fixed_phy_unregister(phy_device *phydev);
// The callback gets the status record by pointer, so it can change the link that the emulated
// registers report.
int fixed_phy_set_link_update(phy_device *phydev, int (*link_update)(net_device *, fixed_link_status *));
int fixed_phy_change_carrier(net_device *dev, bool new_carrier);
[[nodiscard]] int fixed_mdio_bus_startup();
// Meant to come before swphy_read_reg: a speed and duplex that registers cannot express are to be
// refused when the link is set up, not at each read.
int swphy_validate_state(const fixed_link_status *state);
int swphy_read_reg(int reg, const fixed_link_status *state);
