// The MDIO bus core: management buses of up to 32 addresses, their devices
// and drivers, counted and serialised register access, and Clause 45
// register numbers carried through the same operations.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/mutex.h>
#include <morvu/list.h>
#include <morvu/err.h>

// Describes a management bus, the devices at its addresses and the drivers that bind to them. A
// mii_bus supplies the read and write callbacks, and the access functions address a device by bus,
// address and register number. Devices and drivers embed the generic device and device_driver, and
// inline helpers convert back to the outer type. Allocation, registration, unregistration and
// freeing of a bus are separate calls.
struct module;
struct gpio_desc;
struct of_node;
struct phy_device;
struct phy_package_record;

// Valid addresses are 0 to 31. The value sizes the per-address arrays in mii_bus, whose u32 masks
// have one bit for each address.
#define PHY_MAX_ADDR 32
// Room for 60 characters and the terminating null.
#define MII_BUS_ID_SIZE 61

// A Clause 45 register number on the bus: flag, MMD and register.
#define MII_ADDR_C45 0x40000000u
// The register fills the low 16 bits and the MMD starts at bit 16: devad 3 with register 20 gives
// 0x40030014. devad is not masked, so it must be a valid MMD number (0 to 31) or it could run into
// the flag.
inline int mdiobus_c45_addr(int devad, u16 regnum) { return (int)(MII_ADDR_C45 | (u32)devad << 16 | regnum); }

// Clause 45 MMDs and registers.
#define MDIO_MMD_PMAPMD 1
#define MDIO_MMD_PCS 3
#define MDIO_MMD_AN 7
#define MDIO_MMD_VEND1 30
#define MDIO_MMD_VEND2 31
#define MDIO_CTRL1 0
#define MDIO_STAT1 1
#define MDIO_DEVID1 2
#define MDIO_DEVID2 3
#define MDIO_DEVS1 5
#define MDIO_DEVS2 6
#define MDIO_CTRL2 7
#define MDIO_STAT2 8
#define MDIO_PMA_EXTABLE 11
#define MDIO_PCS_EEE_ABLE 20
#define MDIO_PCS_EEE_WK_ERR 22
#define MDIO_PMA_NG_EXTABLE 21
#define MDIO_AN_ADVERTISE 16
#define MDIO_AN_LPA 19
#define MDIO_AN_10GBT_CTRL 32
#define MDIO_AN_10GBT_STAT 33
#define MDIO_AN_EEE_ADV 60
#define MDIO_AN_EEE_LPABLE 61
#define MDIO_PMA_10GBT_SWAPPOL 130
// Presence is a two-bit pattern, so compare the masked value with MDIO_DEVS_PRESENT. An idle bus
// reading 0xffff gives 0xc000 under the mask and so doesn't count as present.
#define MDIO_DEVS_PRESENT_MASK 0xc000u
#define MDIO_DEVS_PRESENT 0x8000u

// Numbering starts at 1, so a zero-filled bus matches none of these states.
enum mdio_bus_state : u32 {
    MDIOBUS_ALLOCATED = 1,
    MDIOBUS_REGISTERED = 2,
    MDIOBUS_UNREGISTERED = 3,
    MDIOBUS_RELEASED = 4,
};

// Probe capabilities of a bus.
#define MDIOBUS_NO_CAP 0u
#define MDIOBUS_C22 1u
#define MDIOBUS_C45 2u
// The union of the two bits above, so each clause can be tested with a bitwise and.
#define MDIOBUS_C22_C45 3u

struct mdio_addr_counters {
    u64 transfers;
    u64 errors;
    u64 writes;
    u64 reads;
};

struct mdio_device;

struct mii_bus {
    module *owner;
    const char *name;
    char id[MII_BUS_ID_SIZE];
    void *priv;
    // The int result can hold any 16-bit register value and still leaves negative numbers free for
    // errors. regnum may be a Clause 45 number with MII_ADDR_C45 set, so it must not be cut down
    // to 16 bits.
    int (*read)(mii_bus *bus, int addr, int regnum);
    int (*write)(mii_bus *bus, int addr, int regnum, u16 val);
    int (*reset)(mii_bus *bus);
    mdio_addr_counters stats[PHY_MAX_ADDR];
    sleep_mutex mdio_lock;
    device *parent;
    u32 state;
    device dev;
    // Indexed by bus address, as are stats, irq and shared.
    mdio_device *mdio_map[PHY_MAX_ADDR];
    u32 phy_mask;
    u32 phy_ignore_ta_mask;
    int irq[PHY_MAX_ADDR];
    int reset_delay_us;
    int reset_post_delay_us;
    gpio_desc *reset_gpiod;
    u32 probe_capabilities;
    sleep_mutex shared_lock;
    phy_package_record *shared[PHY_MAX_ADDR];
};

#define MDIO_DEVICE_FLAG_PHY 0x1u

struct mdio_device {
    device dev;
    mii_bus *bus;
    char modalias[32];
    // The three callbacks are held per device, so different kinds of device on one bus can each
    // have their own matching, freeing and removal.
    int (*bus_match)(device *dev, device_driver *drv);
    void (*device_free)(mdio_device *mdiodev);
    void (*device_remove)(mdio_device *mdiodev);
    int addr;
    u32 flags;
    gpio_desc *reset_gpio;
    void *reset_ctrl; // no reset controllers exist: always null
    unsigned int reset_assert_delay;
    unsigned int reset_deassert_delay;
};

// Valid only for a device embedded in an mdio_device: the result is plain address arithmetic with
// no type check. It also drops const.
inline mdio_device *to_mdio_device(const device *dev)
{
    return container_of(const_cast<device *>(dev), mdio_device, dev);
}

// Bit 31, unlike MDIO_DEVICE_FLAG_PHY, which is bit 0; one can't stand in for the other in a test.
#define MDIO_DEVICE_IS_PHY 0x80000000u

// The defaults leave unused callbacks null, so a driver sets only those it needs.
struct mdio_driver {
    device_driver driver = {};
    u32 flags = 0;
    int (*probe)(mdio_device *mdiodev) = nullptr;
    void (*remove)(mdio_device *mdiodev) = nullptr;
    void (*shutdown)(mdio_device *mdiodev) = nullptr;
};

// drv must be the driver member of an mdio_driver, for the same reason as in to_mdio_device().
inline mdio_driver *to_mdio_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), mdio_driver, driver);
}

struct mdio_board_spec {
    const char *bus_id;
    // The same size as modalias in mdio_device, so a terminated name fits there without
    // truncation.
    char modalias[32];
    int mdio_addr;
    const void *platform_data;
};

extern bus_type mdio_bus_type;

// Bus life cycle.
mii_bus *mdiobus_alloc_size(size_t size);
// Asks for zero bytes of private data.
inline mii_bus *mdiobus_alloc() { return mdiobus_alloc_size(0); }
mii_bus *devm_mdiobus_alloc_size(device *dev, int sizeof_priv);
[[nodiscard]] int __mdiobus_register(mii_bus *bus, module *owner);
#define mdiobus_register(bus) __mdiobus_register(bus, nullptr)
[[nodiscard]] int __devm_mdiobus_register(device *dev, mii_bus *bus, module *owner);
[[nodiscard]] int __devm_of_mdiobus_register(device *dev, mii_bus *bus, of_node *np, module *owner);
void mdiobus_unregister(mii_bus *bus);
void mdiobus_free(mii_bus *bus);
void mdio_bus_exit();
[[nodiscard]] int mdio_core_startup();
mii_bus *mdio_find_bus(const char *mdio_name);
mii_bus *of_mdio_find_bus(of_node *mdio_bus_np);

// Register access; the double-underscore forms need mdio_lock held.
int __mdiobus_read(mii_bus *bus, int addr, u32 regnum);
int __mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_read(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val);
int __mdiobus_modify_changed(mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_modify(mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);

// Device map.
[[nodiscard]] int mdiobus_register_device(mdio_device *mdiodev);
int mdiobus_unregister_device(mdio_device *mdiodev);
phy_device *mdiobus_get_phy(mii_bus *bus, int addr);
bool mdiobus_is_registered_device(mii_bus *bus, int addr);
phy_device *mdiobus_scan(mii_bus *bus, int addr);

// MDIO devices and drivers.
mdio_device *mdio_device_create(mii_bus *bus, int addr);
[[nodiscard]] int mdio_device_register(mdio_device *mdiodev);
void mdio_device_remove(mdio_device *mdiodev);
void mdio_device_free(mdio_device *mdiodev);
void mdio_device_reset(mdio_device *mdiodev, int value);
[[nodiscard]] int mdio_driver_register(mdio_driver *drv);
void mdio_driver_unregister(mdio_driver *drv);

// Board descriptions.
[[nodiscard]] int mdiobus_register_board_info(const mdio_board_spec *info, unsigned int n);
int mdiobus_setup_mdiodev_from_board_info(mii_bus *bus, int (*cb)(mii_bus *bus, const mdio_board_spec *bi));

// Waits d microseconds: busy up to 10, a sleep of d..2d up to 20000, else
// whole milliseconds.
void mdio_flexible_delay(unsigned long d);
