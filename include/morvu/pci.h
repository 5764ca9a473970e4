// The PCI core's records as the architecture and host drivers see them:
// the configuration accessor table, the bus, the function and the host
// bridge, and the status codes of configuration accesses.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/ioport.h>
#include <morvu/device.h>
#include <morvu/spinlock.h>
#include <morvu/atomic.h>
#include <morvu/printk.h>
#include <morvu/irq.h>

#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

#define PCI_DEVFN(slot, fn) ((((slot) & 0x1f) << 3) | ((fn) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Configuration header offsets and bits used by the platform.
#define PCI_VENDOR_ID 0x00
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_INVALIDATE 0x10
#define PCI_COMMAND_SERR 0x100
#define PCI_COMMAND_INTX_DISABLE 0x400
#define PCI_STATUS_INTERRUPT 0x08
#define PCI_STATUS_ERROR_BITS 0xf900
#define PCI_CAP_LIST_NEXT 1
#define PCI_CAP_ID_VPD 0x03
#define PCI_CAP_ID_HT 0x08
#define PCI_HT_CAP_SLAVE 0x00
#define PCI_HT_CAP_HOST 0x20
#define PCI_EXT_CAP_ID_DSN 0x03
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CLASS_REVISION_REG 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_ROM_ADDRESS 0x30
#define PCI_ROM_ADDRESS1 0x38
#define PCI_ROM_ADDRESS_ENABLE 0x01
// Flags of the ROM resource: decoder kept on; contents copied to RAM.
#define IORESOURCE_ROM_ENABLE 0x00000001
#define IORESOURCE_ROM_SHADOW 0x00000002
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_BRIDGE_CTL_BUS_RESET 0x40
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_HEADER_TYPE_NORMAL 0
#define PCI_HEADER_TYPE_BRIDGE 1
#define PCI_HEADER_TYPE_CARDBUS 2
#define PCI_EXP_FLAGS 0x02
#define PCI_EXP_FLAGS_VERS 0x000f
#define PCI_EXP_FLAGS_TYPE 0x00f0
#define PCI_EXP_TYPE_ENDPOINT 0x0
#define PCI_EXP_TYPE_LEG_END 0x1
#define PCI_EXP_TYPE_PCI_BRIDGE 0x7
#define PCI_EXP_TYPE_RC_EC 0xa
#define PCI_EXP_DEVCAP 4
#define PCI_EXP_DEVCTL 8
#define PCI_EXP_DEVSTA 10
#define PCI_EXP_LNKCAP 12
#define PCI_EXP_LNKCTL 16
#define PCI_EXP_LNKSTA 18
#define PCI_EXP_SLTCTL 24
#define PCI_EXP_SLTSTA 26
#define PCI_EXP_SLTSTA_PDS 0x0040
#define PCI_EXP_RTSTA 32
#define PCI_EXP_DEVCAP2 36
#define PCI_EXP_DEVCTL2 40
#define PCI_EXP_LNKCAP2 44
#define PCI_EXP_LNKCTL2 48
#define PCI_EXP_LNKSTA2 50
#define PCI_EXP_TYPE_ROOT_PORT 0x4
#define PCI_EXP_SLTCAP 0x14
#define PCI_EXP_SLTCAP_HPC 0x40
#define PCI_EXP_FLAGS_SLOT 0x0100
#define PCI_CFG_SPACE_SIZE 256
#define PCI_CFG_SPACE_EXP_SIZE 4096
#define PCI_ANY_ID 0xffffu
#define PCI_ROM_RESOURCE 6
#define PCI_STD_NUM_BARS 6
#define PCI_BRIDGE_RESOURCES 7
#define PCI_PRIMARY_BUS 0x18
#define PCI_CAPABILITY_LIST 0x34
#define PCI_CB_CAPABILITY_LIST 0x14
#define PCI_CAP_ID_PCIX 0x07
#define PCI_CAP_ID_EXP 0x10
#define PCI_BRIDGE_CONTROL 0x3e
#define PCI_BRIDGE_CTL_ISA 0x04
#define PCI_BRIDGE_CTL_MASTER_ABORT 0x20
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_IO_RANGE_TYPE_32 0x01
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_PREF_RANGE_TYPE_64 0x01
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_CAP_ID_EA 0x14
#define PCI_EXP_RTCTL 28
#define PCI_EXP_RTCTL_CRSSVE 0x0010
#define PCI_EXP_RTCAP 30
#define PCI_EXP_RTCAP_CRSVIS 0x0001
#define PCI_EXP_TYPE_UPSTREAM 0x5
#define PCI_EXP_TYPE_DOWNSTREAM 0x6
#define PCI_EXP_TYPE_PCIE_BRIDGE 0x8
#define PCI_X_STATUS 4
#define PCI_X_STATUS_266MHZ 0x40000000
#define PCI_X_STATUS_533MHZ 0x80000000
#define PCI_BUS_FLAGS_NO_MSI 0x0001
#define PCI_BUS_FLAGS_NO_EXTCFG 0x0008
#define PCI_CB_LATENCY_TIMER_DEFAULT 176
#define PCI_CLASS_PROCESSOR_POWERPC 0x0b20
#define PCI_CLASS_BRIDGE_OTHER 0x0680

struct pci_bus;

struct pci_ops {
    int (*add_bus)(pci_bus *bus) = nullptr;
    void (*remove_bus)(pci_bus *bus) = nullptr;
    void *(*map_bus)(pci_bus *bus, unsigned int devfn, int where) = nullptr;
    int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) = nullptr;
    int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val) = nullptr;
};

struct pci_dev;

struct pci_bus {
    list_head node;
    pci_bus *parent;
    list_head children;
    list_head devices;
    pci_dev *self;
    list_head slots;
    resource_node *bus_resource[4];
    list_head resources;
    resource_node busn_res;
    pci_ops *ops;
    void *msi;
    void *sysdata;
    void *procdir;
    u8 number;
    u8 primary;
    u8 max_bus_speed, cur_bus_speed;
    char name[48];
    u16 bridge_ctl;
    u16 bus_flags;
    u8 is_added : 1; // the platform's bus fix-up has run
    u8 unsafe_warn : 1; // a partial 32-bit configuration write was reported
    device *bridge;
    device dev;
    bin_attribute *legacy_io_file, *legacy_mem_file; // one allocation for both
};

#define PCI_NUM_RESOURCES 11
#define IORESOURCE_PCI_FIXED 0x00000010 // never moved or reprogrammed
#define IORESOURCE_PCI_EA_BEI 0x00000020 // described by Enhanced Allocation

struct pci_driver;
struct pci_vpd;

// A physical slot: a named object under /sys/bus/pci/slots, freed with its
// last reference.
struct pci_slot_rec {
    pci_bus *bus;
    list_head list; // in bus->slots
    void *hotplug;  // the hot-plug controller, or null for a placeholder
    u8 number;      // 0xff: a slot with no number
    kobject kobj;
};

struct pci_dev {
    list_head bus_list;
    pci_bus *bus;
    pci_bus *subordinate;
    void *sysdata;
    void *procent; // its file under /proc/bus/pci
    unsigned int devfn;
    u16 vendor, device;
    u16 subsystem_vendor, subsystem_device;
    u32 class_;
    u8 revision;
    u8 header_type;
    u8 pcie_cap;
    u8 rom_bar_offset;
    u8 intx_pin;
    u16 pcie_flags; // PCI Express Capabilities register: version, port type, slot
    u8 is_hotplug_bridge : 1;
    u8 is_virtfn : 1;
    u8 transparent : 1;
    u8 added : 1;
    u8 root_port_seen : 1;
    u8 io_window_1k : 1;
    u8 multifunction : 1;
    u8 broken_parity_status : 1;
    u8 no_msi : 1;
    u8 ari_enabled : 1;
    u8 io_window : 1;      // the bridge implements an I/O window
    u8 pref_window : 1;    // ... a prefetchable window
    u8 pref_64_window : 1; // ... a 64-bit prefetchable one
    u8 mark_cfg_blocked : 1; // user configuration accesses wait (a reset owns it)
    u8 match_driver : 1;     // drivers may bind: the function has been added
    u8 is_probing : 1;       // inside its driver's probe
    u8 mark_busmaster : 1;   // bus mastering last set by the core
    u8 mark_managed : 1;     // enabled through pcim_enable_device: claims are recorded
    u8 mark_ignore_hotplug : 1;
    u8 mark_thunderbolt : 1;
    u8 mark_untrusted : 1;
    u8 mark_external_facing : 1;
    u8 mark_intx_mask_broken : 1;
    u8 mark_non_compliant_bars : 1;
    u8 mark_link_active_reporting : 1;
    u8 mark_mmio_always_on : 1; // memory decoding must never be switched off
    u8 mark_ltr_path : 1;       // LTR enabled on the whole path to the root port
    u8 mark_reset_fn : 1;
    u8 mark_state_saved : 1;
    u8 mark_rom_bar_overlap : 1; // a disabled ROM BAR still decodes
    u8 mark_retrain_clear_rl : 1; // Retrain Link must be cleared by hand
    u8 mark_no_pcix : 1;          // set-up found no PCI-X capability
    u8 msi_cap, msix_cap;
    u8 mps_supported; // 128 << this is the largest payload it supports
    u16 l1ss_cap;
    u16 quirk_flags; // QF_*, set by fix-ups
    u32 devcap_cached;
    atomic_t enable_count;   // enabled while above 0
    unsigned long *dma_alias_mask; // 256 bits of requester IDs it also uses, or null
    pci_vpd *vpd;                  // Vital Product Data access, when it has the capability
    pci_slot_rec *slot;            // the slot of its device number, or null
    pci_driver *driver;      // bound driver, or null
    char *driver_override;
    u64 dma_mask;
    ::device dev;
    u32 cfg_space_size;
    u32 irq;
    resource_node resource[PCI_NUM_RESOURCES];
    bin_attribute *resource_files[6];    // "resource%d", the name stored behind each
    bin_attribute *resource_wc_files[6]; // "resource%d_wc" of prefetchable BARs
    bin_attribute *rom_file;
    u8 rom_file_enabled : 1; // reading "rom" allowed, set by writing it
    int power_state; // PCI_D0 .. PCI_D3cold, PCI_UNKNOWN until first known
    int error_state;
    char name[16];
    // Power management: the capability, where PME# can come from, and the
    // delays that follow D3hot and a bridge's power-up or reset.
    u8 pm_cap;
    u8 pme_state_mask : 5;
    u8 mark_pme_poll : 1;
    u8 mark_d1_support : 1;
    u8 mark_d2_support : 1;
    u8 mark_no_d1_d2 : 1; // set by fix-ups, for the function and below it
    u8 mark_no_d3cold : 1;
    u8 mark_bridge_d3 : 1;
    u8 mark_d3cold_allowed : 1;
    u8 mark_wakeup_prepared : 1;
    u8 mark_imm_ready : 1;
    u8 mark_wakeup_capable : 1;
    u16 acs_cap_offset;
    u32 d3hot_wait_ms;
    u32 d3cold_wait_ms;
    u32 saved_config[16]; // the header as last saved
    list_head saved_caps; // pci_saved_cap, newest first
    u16 aer_cap_offset;                // AER extended capability, 0 when absent
    struct aer_counters *aer_counters; // error counts shown as attributes, or null
    struct pcie_link_record *link_record; // ASPM state of the link below this port
    struct rcec_assoc *rcec_assoc;     // what an event collector serves, or null
};

inline pci_dev *to_pci_dev(device *d) { return container_of(d, pci_dev, dev); }
inline const char *pci_name(const pci_dev *dev) { return dev->name; }
inline bool pci_is_enabled(const pci_dev *dev) { return atomic_read(&dev->enable_count) > 0; }
#define pci_err(pdev, fmt, ...) pr_err("pci %s: " fmt, pci_name(pdev), ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) pr_warn("pci %s: " fmt, pci_name(pdev), ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) pr_info("pci %s: " fmt, pci_name(pdev), ##__VA_ARGS__)
#define PCI_UNKNOWN 5
#define pci_channel_io_normal 1
#define pci_channel_io_perm_failure 3

inline bool pci_dev_is_disconnected(const pci_dev *dev) { return dev->error_state == pci_channel_io_perm_failure; }
inline int pci_pcie_type(const pci_dev *dev) { return (dev->pcie_flags & PCI_EXP_FLAGS_TYPE) >> 4; }
inline int pcie_cap_version(const pci_dev *dev) { return dev->pcie_flags & PCI_EXP_FLAGS_VERS; }

// The core's record of a root bus and what created it.
struct pci_host_bridge {
    device dev;
    pci_bus *bus;
    pci_ops *ops;
    pci_ops *child_ops; // for the buses below the root; null: inherited
    void *sysdata;
    int busnr;
    list_head windows;    // resource_entry_rec, the host's windows
    list_head dma_ranges; // inbound windows, same form
    void (*release_fn)(pci_host_bridge *bridge);
    void *release_data;
    u16 mark_no_ext_tags : 1;
    u16 mark_native_aer : 1;
    u16 mark_native_pcie_hotplug : 1;
    u16 mark_native_shpc_hotplug : 1;
    u16 mark_native_pme : 1;
    u16 mark_native_ltr : 1;
    u16 mark_native_dpc : 1;
    u16 mark_preserve_config : 1; // firmware's assignment stays: no BAR resizing
    u16 mark_size_windows : 1;    // the root bus's own windows are sized too
    u16 mark_no_msi : 1;
    u16 mark_no_inc_mrrs : 1;
    size_t priv_size;
    // Legacy interrupt at probe: the pin swizzled to the root bus (the slot
    // reached), then mapped; -1 for none. Null map_irq: left to the platform.
    u8 (*swizzle_irq)(pci_dev *dev, u8 *pin);
    int (*map_irq)(const pci_dev *dev, u8 slot, u8 pin);
};

#define for_each_pci_bridge_window(bus, res, i) \
    for ((i) = 0; (i) < 4; (i)++) if (((res) = (bus)->bus_resource[i]) != nullptr)

// Configuration accessors of the core: interrupts masked around the bus's
// accessor; a misaligned offset answers PCIBIOS_BAD_REGISTER_NUMBER.
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);
// The previous table; accesses see either the old or the new one.
pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops);
// A status code as an error number: 0 and negative values pass unchanged.
int pci_status_to_errno(int status);

// Accessors for map_bus-style hosts: exact-width accesses, and the forms
// for hardware that only does aligned 32-bit ones.
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);

// Policy of the core, set by the platform.
#define PCI_REASSIGN_ALL_RSRC 0x00000001
#define PCI_REASSIGN_ALL_BUS 0x00000002
#define PCI_PROBE_ONLY 0x00000004
#define PCI_CAN_SKIP_ISA_ALIGN 0x00000008
#define PCI_ENABLE_PROC_DOMAINS 0x00000010
#define PCI_COMPAT_DOMAIN_0 0x00000020
#define PCI_SCAN_ALL_PCIE_DEVS 0x00000040
extern unsigned int pci_flags;

struct of_node;
// The domain a host bridge node asks for, or a negative error.
int of_get_pci_domain_nr(of_node *node);
// The device-tree interrupt of a function, mapped; 0 when none.
int of_irq_parse_and_map_pci(const pci_dev *dev, u8 slot, u8 pin);
int of_pci_get_devfn(of_node *np);
int of_pci_parse_bus_range(of_node *node, resource_node *res);
int of_pci_get_max_link_speed(of_node *node); // 1-4 or -EINVAL
void of_pci_check_probe_only();
of_node *of_pci_find_child_device(of_node *parent, unsigned int devfn);
void pci_assign_irq(pci_dev *dev);

extern bus_type pci_bus_type;
extern bus_type pcie_port_bus_type;
extern list_head pci_root_buses;

// One entry of a driver's ID table: each ID or PCI_ANY_ID32; the class
// compared under class_mask. A table ends with vendor, subvendor and
// class_mask all 0.
#define PCI_ANY_ID32 0xffffffffu
struct pci_device_id {
    u32 vendor = 0, device = 0;
    u32 subvendor = 0, subdevice = 0;
    u32 class_ = 0, class_mask = 0;
    unsigned long driver_data = 0;
};
#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID32, .subdevice = PCI_ANY_ID32

struct pci_dynid {
    list_head node;
    pci_device_id id;
};

// A driver's error-recovery callbacks; the reset code calls the two
// around a function reset.
struct pci_error_handlers {
    int (*on_error_detected)(pci_dev *dev, int state) = nullptr;
    int (*on_mmio_enabled)(pci_dev *dev) = nullptr;
    int (*on_slot_reset)(pci_dev *dev) = nullptr;
    void (*on_reset_prepare)(pci_dev *dev) = nullptr;
    void (*on_reset_done)(pci_dev *dev) = nullptr;
    void (*on_resume)(pci_dev *dev) = nullptr;
};

struct pci_driver {
    list_head node = {nullptr, nullptr};
    const char *name = nullptr;
    const pci_device_id *id_table = nullptr;
    int (*probe)(pci_dev *dev, const pci_device_id *id) = nullptr; // > 0 counts as success
    void (*remove)(pci_dev *dev) = nullptr;
    int (*suspend)(pci_dev *dev, int state) = nullptr; // never called here
    int (*resume)(pci_dev *dev) = nullptr;             // never called here
    void (*shutdown)(pci_dev *dev) = nullptr;
    int (*sriov_configure)(pci_dev *dev, int num_vfs) = nullptr; // never called here
    const pci_error_handlers *err_handler = nullptr;
    const attribute_group **groups = nullptr;
    device_driver driver = {};
    list_head dynids = {nullptr, nullptr}; // pci_dynid, under dynids_lock
    spinlock_t dynids_lock = {};
};

inline pci_driver *to_pci_driver(device_driver *drv) { return container_of(drv, pci_driver, driver); }

[[nodiscard]] int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name);
inline int pci_register_driver(pci_driver *drv) { return __pci_register_driver(drv, nullptr, drv->name); }
void pci_unregister_driver(pci_driver *drv);
int pci_add_dynid(pci_driver *drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_,
                  u32 class_mask, unsigned long driver_data);
const pci_device_id *pci_match_id(const pci_device_id *ids, const pci_dev *dev);
const pci_device_id *pci_match_device(pci_driver *drv, pci_dev *dev);
pci_driver *pci_dev_driver(const pci_dev *dev);
extern pci_driver pci_compat_driver;
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);

// A port service device on the "pci_express" bus, named
// "<port>:pcie<id>", and a service driver (svc_port_type -1: any port).
#define PCIE_PORT_SERVICE_PME 0x01
#define PCIE_PORT_SERVICE_AER 0x02
#define PCIE_PORT_SERVICE_HP 0x04
#define PCIE_PORT_SERVICE_DPC 0x08
#define PCIE_PORT_SERVICE_BWNOTIF 0x10
#define PCIE_PORT_DEVICE_MAXSERVICES 5
struct pcie_service_device {
    int irq;
    pci_dev *port;
    u32 service;
    void *priv;
    ::device dev;
};
struct pcie_service_driver {
    const char *svc_name = nullptr;
    int (*svc_probe)(pcie_service_device *dev) = nullptr;
    void (*svc_remove)(pcie_service_device *dev) = nullptr;
    int (*svc_suspend)(pcie_service_device *dev) = nullptr;
    int (*svc_resume_early)(pcie_service_device *dev) = nullptr;
    int (*svc_resume)(pcie_service_device *dev) = nullptr;
    int (*svc_runtime_suspend)(pcie_service_device *dev) = nullptr;
    int (*svc_runtime_resume)(pcie_service_device *dev) = nullptr;
    void (*svc_error_resume)(pci_dev *port) = nullptr;
    int svc_port_type = -1;
    u32 svc_service = 0;
    device_driver driver = {};
};
inline pcie_service_device *to_pcie_service_device(device *d) { return container_of(d, pcie_service_device, dev); }
inline pcie_service_driver *to_pcie_service_driver(device_driver *d)
{
    return container_of(d, pcie_service_driver, driver);
}
int pcie_port_service_register(pcie_service_driver *drv);
void pcie_port_service_unregister(pcie_service_driver *drv);
device *pcie_port_find_device(pci_dev *port, u32 service);
int pcie_port_probe(pci_dev *port);
void pcie_port_remove(pci_dev *port);
int pcie_port_driver_start();
extern pci_driver pcie_portdriver;
// What a Root Complex Event Collector serves.
struct rcec_assoc {
    u32 bitmap;
    u8 next_bus, last_bus;
};
void pci_rcec_setup(pci_dev *dev);
void pci_rcec_release(pci_dev *dev);

// Searches: counted references, dropped with pci_dev_put; a previous
// result passed as 'from' continues after it and loses its reference.
pci_dev *pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev *from);
pci_dev *pci_get_device(u32 vendor, u32 device, pci_dev *from);
pci_dev *pci_get_class(u32 class_, pci_dev *from);
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const pci_device_id *ids);
// Root buses in order, without references.
pci_bus *pci_find_next_bus(const pci_bus *from);

int pci_read_config_byte(const pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const pci_dev *dev, int where, u8 val);
int pci_write_config_word(const pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const pci_dev *dev, int where, u32 val);
int pci_find_capability(pci_dev *dev, int cap);

// Accesses on behalf of a process: they wait while the function is blocked
// (may sleep) and answer 0 or a negative error number.
int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val);
// Holding user accesses off while the kernel owns a function (a reset).
void pci_cfg_access_lock(pci_dev *dev); // may sleep
bool pci_cfg_access_trylock(pci_dev *dev);
void pci_cfg_access_unlock(pci_dev *dev);

// Registers of the PCI Express capability, pos relative to it; a register
// the port type lacks reads 0 (a slotless port's Slot Status: presence
// detected) and ignores writes.
int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set);
bool pcie_cap_has_root_regs(const pci_dev *dev);

// Buses and devices: creation, the scan of a bus and of the bridges on it
// (two passes: firmware's numbers first, then the rest), look-ups.
void pci_add_resource(list_head *resources, resource_node *res);
void pci_add_resource_offset(list_head *resources, resource_node *res, resource_size_t offset);
void pci_free_resource_list(list_head *resources);
pci_bus *pci_create_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources);
unsigned int pci_scan_child_bus(pci_bus *bus);
unsigned int pci_scan_child_bus_ext(pci_bus *bus, unsigned int available);
int pci_scan_slot(pci_bus *bus, int devfn);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
int pci_scan_bridge_ext(pci_bus *bus, pci_dev *dev, int max, unsigned int available, int pass);
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn);
pci_dev *pci_alloc_dev(pci_bus *bus);
pci_bus *pci_alloc_bus(pci_bus *parent);
void pci_dev_register_on_bus(pci_dev *dev);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn); // counted reference
pci_bus *pci_find_bus(int domain, int busnr);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
bool pci_busn_insert(pci_bus *bus, int start, int end);
int pci_busn_update_end(pci_bus *bus, int last);
void pci_busn_release(pci_bus *bus);

// Host bridges: allocated by the host driver (priv bytes follow the
// record), registered once, which makes the root bus.
pci_host_bridge *pci_alloc_host_bridge(size_t priv);
pci_host_bridge *devm_pci_alloc_host_bridge(device *dev, size_t priv);
void pci_free_host_bridge(pci_host_bridge *bridge);
void pci_set_host_bridge_release(pci_host_bridge *bridge, void (*release_fn)(pci_host_bridge *), void *data);
inline void *pci_host_bridge_priv(pci_host_bridge *bridge) { return bridge + 1; }
int pci_scan_root_bus_bridge(pci_host_bridge *bridge);
pci_bus *pci_scan_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources);
pci_bus *pci_scan_bus(int busnr, pci_ops *ops, void *sysdata);
int pci_host_probe(pci_host_bridge *bridge);
void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();
bool no_pci_devices();
unsigned int pci_rescan_bus(pci_bus *bus);
unsigned int pci_rescan_bridge_resize(pci_dev *bridge);
int pci_hp_add_bridge(pci_dev *dev);
u8 pcie_link_speed(unsigned code);
void pcie_update_link_speed(pci_bus *bus, u16 linksta);

// Function presence: the identity dword (vendor low, device high) in *id;
// a function still initialising is waited for up to timeout ms.
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *id, int timeout);
// The same without the IDT switch workaround.
bool pci_bus_generic_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *id, int timeout);
int pci_size_bar(pci_dev *dev, bool rom, resource_node *res, int pos);
void pci_read_bars(pci_dev *dev, int count, int rom);
bool pcie_relaxed_ordering_enabled(pci_dev *dev);
int pcie_ext_tags_configure(pci_dev *dev, void *ign);
// Payload policy (pcie_bus_config): tune off, default, safe, perf, peer2peer.
enum { PCIE_BUS_TUNE_OFF, PCIE_BUS_DEFAULT, PCIE_BUS_SAFE, PCIE_BUS_PERFORMANCE, PCIE_BUS_PEER2PEER };
extern int pcie_bus_config;
// Capability set-ups that belong to the power, reset and link code, called
// in order at registration; empty slots do nothing.
enum { PCI_CAPINIT_SAVE, PCI_CAPINIT_PM, PCI_CAPINIT_ARI, PCI_CAPINIT_ACS, PCI_CAPINIT_AER, PCI_CAPINIT_RCEC,
       PCI_CAPINIT_DOWNTRAIN, PCI_CAPINIT_RESET, PCI_CAPINIT_COUNT };
extern void (*pci_capability_inits[PCI_CAPINIT_COUNT])(pci_dev *dev);

// Bus windows, the walk over a hierarchy, making devices visible and
// taking them away again.
void pci_bus_add_window(pci_bus *bus, resource_node *res, unsigned int flags);
void pci_bus_drop_windows(pci_bus *bus);
resource_node *pci_bus_resource_n(const pci_bus *bus, int n);
int pci_bus_alloc_resource(pci_bus *bus, resource_node *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data);
bool pci_bus_clip_bar(pci_dev *dev, int idx);
int devm_request_pci_bus_resources(device *dev, list_head *resources);
device *pci_host_bridge_dev_get(pci_dev *dev);
void pci_host_bridge_dev_put(device *dev);
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *data);
void pci_bus_add_device(pci_dev *dev);
pci_bus *pci_bus_ref(pci_bus *bus);
void pci_bus_unref(pci_bus *bus);
void pci_stop_and_remove_bus_device(pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(pci_dev *dev);
void pci_stop_root_bus(pci_bus *bus);
void pci_remove_root_bus(pci_bus *bus);
void pci_remove_bus(pci_bus *bus);
void pcie_port_type_setup(pci_dev *dev);
void pcie_hotplug_bridge_check(pci_dev *dev);
u32 pci_cfg_size_probe(pci_dev *dev);
void pci_read_bridge_windows(pci_bus *bus);
void pcie_bus_configure_settings(pci_bus *bus);
pci_host_bridge *pci_find_host_bridge(pci_bus *bus);
bool pci_is_root_bus(const pci_bus *bus);

// Resources: translation between bus and CPU addresses, claiming and the
// assignment of what the firmware left unset.
struct pci_bus_region {
    u64 start, end;
};
void pcibios_bus_to_resource(pci_bus *bus, resource_node *res, const pci_bus_region *region);
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource_node *res);
resource_node *pci_find_parent_resource(const pci_dev *dev, resource_node *res);
int pci_claim_resource(pci_dev *dev, int resno);
int pci_claim_bridge_window(pci_dev *bridge, int i);
void pci_bus_claim_resources(pci_bus *bus);
int pci_reassign_bridge_windows(pci_dev *bridge, unsigned long type);
int pci_reassign_bar(pci_dev *dev, int resno, resource_size_t add_size, resource_size_t min_align);
void pci_release_resource(pci_dev *dev, int resno);
int pci_resize_resource(pci_dev *dev, int resno, int size);
void pci_close_bridge_windows(pci_dev *bridge);
// -1 undefined, 0 off, 2 on ("pci=realloc").
extern int pci_realloc_setting;
void pci_assign_all_root_buses();
void pci_assign_unassigned_bus_resources(pci_bus *bus);
void pci_assign_unassigned_bridge_resources(pci_dev *bridge);
void pci_assign_root_bus_resources(pci_bus *bus);
// Bridge windows sized bottom-up from what is below them, then everything
// unset assigned top-down with the bridges programmed on the way.
void pci_bus_size_bridges(pci_bus *bus);
void pci_bus_assign_resources(pci_bus *bus);
void pci_setup_bridge_hw(pci_bus *bus, unsigned long type);
void pci_setup_cardbus(pci_bus *bus);
int pci_assign_resource(pci_dev *dev, int resno);
// Bounds every walk over a bus's windows (pci_bus_resource_n).
constexpr int pci_bus_window_max = 64;
void pci_write_resource(pci_dev *dev, int resno);
resource_size_t pci_resource_alignment(const pci_dev *dev, const resource_node *res);
int pci_enable_bar_decoders(pci_dev *dev, int mask);
void pci_bus_add_devices(pci_bus *bus);

// /proc/bus/pci: a function's file (-EACCES before the tree exists), and
// their removal.
int proc_pci_add_device(pci_dev *dev);
// The attribute groups of a function and its "config" file (-EACCES before
// the late start-up step).
extern const attribute_group *pci_dev_groups[];
int pci_sysfs_dev_add(pci_dev *dev);
// Both files' view of the configuration space: the size a reader may see,
// and ranges copied in the widest aligned units, byte i = offset pos + i.
loff_t pci_config_visible_size(const pci_dev *dev);
void pci_config_range_read(pci_dev *dev, loff_t pos, u8 *buf, size_t count);
void pci_config_range_write(pci_dev *dev, loff_t pos, const u8 *buf, size_t count);
void pci_sysfs_dev_remove(pci_dev *dev);
// A bus's "legacy_io" and "legacy_mem" files (a failure only warns), and
// the attribute groups of the "pci_bus" class.
void pci_legacy_files_add(pci_bus *bus);
void pci_legacy_files_remove(pci_bus *bus);
extern const attribute_group *pcibus_groups[];
extern device_class pcibus_class;
// Calls 198 and 199: one configuration register of a function in domain 0.
long pci_config_read_syscall(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len,
                             void *buf);
long pci_config_write_syscall(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len,
                              void *buf);
void proc_pci_del_device(pci_dev *dev);
void proc_pci_del_bus(pci_bus *bus);

// Vital Product Data: bytes moved or a negative error (-ENODEV without
// the capability); the usable size is found from the resource tags on
// first use. They sleep.
ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_set_vpd_size(pci_dev *dev, size_t len);
// Offsets in VPD contents, or -ENOENT.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);
int vpd_record_create(pci_dev *dev);
void vpd_record_free(pci_dev *dev);
void vpd_sysfs_add(pci_dev *dev);
void vpd_sysfs_del(pci_dev *dev);

// Slots: a reference to a new or existing slot of the number (-1: none)
// named name or name-N, or an error pointer (-EBUSY: a second controller).
extern kset *pci_slots_kset;
pci_slot_rec *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, void *hotplug);
void pci_destroy_slot(pci_slot_rec *slot);
void pci_slot_link_device(pci_dev *dev);
// A bus speed's name; null for the unnamed indices 5-8.
const char *pci_speed_string(unsigned speed);

// Fix-ups run at the passes of a device's life; the last four are kept
// but nothing here runs them (no system sleep). A record matches when its
// class equals the device's class code >> class_shift (or is PCI_ANY_CLASS)
// and its vendor and device equal the device's (or are PCI_ANY_ID).
// Of a fixed type: a pass number from outside the list is still a value,
// one the fixup walk refuses.
enum pci_fixup_pass : int {
    pci_fixup_early,
    pci_fixup_header,
    pci_fixup_final,
    pci_fixup_enable,
    pci_fixup_resume,
    pci_fixup_suspend,
    pci_fixup_resume_early,
    pci_fixup_suspend_late,
};
#define PCI_ANY_CLASS 0xffffffffu
// pci_dev::quirk_flags
#define QF_NO_D3 0x0002
#define QF_ACS_BY_QUIRK 0x0008
#define QF_BRIDGE_DMA_ALIAS 0x0020
#define QF_NO_BUS_RESET 0x0040
#define QF_NO_PM_RESET 0x0080
#define QF_VPD_FROM_FN0 0x0100
#define QF_ROOT_REQUESTER 0x0200
#define QF_NO_FLR 0x0400
#define QF_NO_RELAXED_ORDER 0x0800
#define QF_MSI_MASK_OK 0x1000
// System-wide chipset errata found by the fix-ups, for drivers.
extern int isa_dma_bridge_buggy;
extern int pci_pci_problems;
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40
#define PCI_BUS_FLAGS_NO_MMRBC 0x0002
// Set by fix-ups: the slots of VIA V-Link functions whose Interrupt Line
// is corrected (-1: none), whether firmware hid the ICH SMBus, and the
// ICH6 register block mapped across a suspend.
extern int via_vlink_slot_lo, via_vlink_slot_hi;
extern bool smbus_hidden;
extern void *ich6_rcba_map;
struct pci_fixup_entry {
    u16 vendor, device;
    u8 pass;
    void (*hook)(pci_dev *dev);
    u32 class_ = PCI_ANY_CLASS;
    u32 class_shift = 0;
};
extern const pci_fixup_entry pci_fixup_table[];
// Pass 2 runs only once this is set, by pci_final_quirks_init.
extern bool pci_final_pass_enabled;
extern u8 pci_default_cache_line_words;
int pci_final_quirks_init();
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);

inline resource_size_t pci_resource_len(const pci_dev *dev, int bar)
{
    const resource_node *r = &dev->resource[bar];
    return r->start == 0 && r->end == 0 ? 0 : r->end - r->start + 1;
}

// Claims of BAR ranges in the port or memory tree (-EBUSY, and what the
// same call claimed released again); the exclusive forms keep user space
// from mapping them through /dev/mem.
int pci_request_region(pci_dev *dev, int bar, const char *name);
void pci_release_region(pci_dev *dev, int bar);
int pci_request_selected_regions(pci_dev *dev, int bars, const char *name);
int pci_request_selected_regions_exclusive(pci_dev *dev, int bars, const char *name);
int pci_request_regions(pci_dev *dev, const char *name);
int pci_request_regions_exclusive(pci_dev *dev, const char *name);
void pci_release_selected_regions(pci_dev *dev, int bars);
void pci_release_regions(pci_dev *dev);
int pci_select_bars(pci_dev *dev, unsigned long flags);

// Capability searches: configuration offsets, 0 when absent; a looping
// list ends after 48 entries.
int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap);
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
int pci_find_ext_capability(pci_dev *dev, int cap);
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap);
int pci_find_ht_capability(pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap);
u64 pci_get_dsn(pci_dev *dev);

// Enable counts: the first enable turns decoding on (and the bridges above
// first), the last disable turns bus mastering off.
int pci_enable_device(pci_dev *dev);
int pci_enable_device_io(pci_dev *dev);
int pci_enable_device_mem(pci_dev *dev);
int pci_reenable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
int pcim_enable_device(pci_dev *dev); // undone when the driver unbinds
void pcim_pin_device(pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);
pci_dev *pci_upstream_bridge(pci_dev *dev);

// Words of the system's cache line, written to Cache Line Size; 0 unknown.
extern u8 pci_cache_line_words;
int pci_set_cacheline_size(pci_dev *dev);
int pci_set_mwi(pci_dev *dev);
int pci_try_set_mwi(pci_dev *dev);
int pcim_set_mwi(pci_dev *dev);
void pci_clear_mwi(pci_dev *dev);
void pci_intx(pci_dev *dev, int enable);
// For shared handlers, any context: mask (unmask) only when the function's
// interrupt is (is not) pending.
bool pci_check_and_mask_intx(pci_dev *dev);
bool pci_check_and_unmask_intx(pci_dev *dev);
int pci_status_get_and_clear_errors(pci_dev *dev);
void *pci_ioremap_bar(pci_dev *dev, int bar);
void *pci_ioremap_wc_bar(pci_dev *dev, int bar);
resource_node *pci_find_resource(pci_dev *dev, resource_node *res);
void pci_ignore_hotplug(pci_dev *dev);
u8 pci_intx_pin_swizzle(pci_dev *dev, u8 pin);
// Swizzles *pinp up to the root bus; the slot reached there.
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp);
unsigned char pci_bus_max_busnr(pci_bus *bus);
// Set-up step: resources described by the Enhanced Allocation capability
// replace what the BARs gave.
void pci_ea_setup(pci_dev *dev);
// Resizable BAR: sizes as a bitmap (bit n: 2^(n+20) bytes, 0 without
// an entry), the current size index, and setting it.
u32 pci_rebar_sizes_get(pci_dev *dev, int bar);
int pci_rebar_size_get(pci_dev *dev, int bar);
int pci_rebar_size_set(pci_dev *dev, int bar, int size);
// VGA routing: the function's decoding (command_bits, I/O and memory
// only) and the VGA enable of every bridge above it, after the platform
// hook, whose error is returned.
#define PCI_VGA_STATE_CHANGE_BRIDGE 0x1
#define PCI_VGA_STATE_CHANGE_DECODES 0x2
#define PCI_BRIDGE_CTL_VGA 0x08
int pci_vga_decode_set(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
void pci_vga_hook_register(int (*hook)(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags));
// Managed configuration-space mappings: uncached, unmapped when the
// driver unbinds; the resource form also claims the range (an error
// pointer: -EINVAL, -EBUSY, -ENOMEM).
void *devm_pci_remap_cfgspace(device *dev, resource_size_t offset, resource_size_t size);
void *devm_pci_remap_cfg_resource(device *dev, resource_node *res);
// Memory-mapped port space does not exist on this platform.
struct of_node;
phys_addr_t pci_pio_to_address(unsigned long pio);
int pci_io_range_register(of_node *node, phys_addr_t addr, resource_size_t size);
int pci_remap_iospace(const resource_node *res, phys_addr_t phys_addr);
int devm_pci_remap_iospace(device *dev, const resource_node *res, phys_addr_t phys_addr);
void pci_unmap_iospace(const resource_node *res);
// Set-up step: memory BARs smaller than the alignment that
// "resource_alignment" (or the board) asks for are unset and realigned.
void pci_resource_alignment_apply(pci_dev *dev);
void pci_dma_alias_add(pci_dev *dev, u8 devfn_from, unsigned nr_devfns);

// Mappings of BARs: a port mapping for I/O, uncached (or write-combining)
// for memory; null for an absent BAR or an offset past its end.
void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev *dev, void *addr);
// Managed forms: one mapping per standard BAR, undone at unbind.
void **pcim_iomap_table(pci_dev *dev);
void *pcim_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev *dev, void *addr);
int pcim_iomap_regions(pci_dev *dev, int mask, const char *name);
int pcim_iomap_regions_request_all(pci_dev *dev, int mask, const char *name);
void pcim_iounmap_regions(pci_dev *dev, int mask);

// A driver's interrupt: vector 0 is the function's line, requested shared
// (and one-shot without a primary handler) under the formatted name.
__printf(6, 7) int pci_request_irq(pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
                                   void *dev_id, const char *fmt, ...);
void pci_free_irq(pci_dev *dev, unsigned int nr, void *dev_id);

// The expansion ROM: decoder on and off, and a mapping of its valid image
// chain (its length in *size), or null.
int pci_enable_rom(pci_dev *dev);
void pci_disable_rom(pci_dev *dev);
void *pci_map_rom(pci_dev *dev, size_t *size);
void pci_unmap_rom(pci_dev *dev, void *rom);

// Power states of functions.
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_POWER_ERROR (-1)
#define PCI_CAP_ID_PM 0x01
#define PCI_PM_PMC 2
#define PCI_PM_CTRL 4
#define PCI_PM_CTRL_STATE_MASK 0x0003
#define PCI_PM_CTRL_NO_SOFT_RESET 0x0008
#define PCI_PM_CTRL_PME_ENABLE 0x0100
#define PCI_PM_CTRL_PME_STATUS 0x8000
// Power-management events of pci_choose_state.
enum { PM_EVENT_ON = 0, PM_EVENT_FREEZE = 1, PM_EVENT_SUSPEND = 2, PM_EVENT_HIBERNATE = 4, PM_EVENT_QUIESCE = 8 };
extern const char *const pci_power_names[7];
inline const char *pci_power_name(int state)
{
    return state >= PCI_POWER_ERROR && state <= PCI_UNKNOWN ? pci_power_names[state + 1] : "error";
}
// Minimum D3hot delay of every function, raised by fix-ups.
extern unsigned int pm_d3hot_min_wait_ms;
int pci_set_power_state(pci_dev *dev, int state);
int pci_raw_set_power_state(pci_dev *dev, int state);
int pci_platform_power_transition(pci_dev *dev, int state);
void pci_power_state_refresh(pci_dev *dev, int state);
int pci_choose_state(pci_dev *dev, int event);
int pci_choose_sleep_state(pci_dev *dev, bool wakeup);
int pci_prepare_to_sleep(pci_dev *dev);
int pci_back_from_sleep(pci_dev *dev);
bool pci_pme_capable(pci_dev *dev, int state);
void pci_pme_active(pci_dev *dev, bool enable);
int pci_enable_wake(pci_dev *dev, int state, bool enable);
int pci_wake_arm(pci_dev *dev, int state, bool enable);
int pci_wake_from_d3(pci_dev *dev, bool enable);
bool pci_dev_run_wake(pci_dev *dev);
bool pci_pme_status_clear(pci_dev *dev);
void pci_d3cold_enable(pci_dev *dev);
void pci_d3cold_disable(pci_dev *dev);
bool pci_bridge_d3_allowed(pci_dev *bridge);
void pci_bridge_d3_refresh(pci_dev *dev);
bool pci_device_is_present(pci_dev *dev);
void pci_pm_setup(pci_dev *dev);
struct delayed_work_item;
// Polls PME status once a second while any armed function needs it.
extern delayed_work_item pci_pme_poll_delayed_work;
void pci_pme_poll_work(struct work_item *work);

// Saved state: the header and the registers of capabilities that a reset
// or power transition wipes.
// PCI Express link settings, ARI, ACS and the boot options.
#define PCIE_SPEED_2_5GT 0x14
#define PCIE_SPEED_5_0GT 0x15
#define PCIE_SPEED_8_0GT 0x16
#define PCIE_SPEED_16_0GT 0x17
#define PCIE_SPEED_32_0GT 0x18
#define PCI_SPEED_UNKNOWN 0xff
#define PCIE_LNK_WIDTH_UNKNOWN 0xff
extern bool pci_opt_noats, pci_opt_earlydump, pci_opt_noari;
extern char *pci_resource_alignment_param, *pci_acs_redir_off_param;
extern bool pcie_port_pm_off, pcie_port_pm_force;
extern bool pcie_ports_opt_compat, pcie_ports_opt_native, pcie_ports_opt_dpc_native;
// Window sizes and reserves the "pci=" option may change.
extern resource_size_t pci_cardbus_io_size, pci_cardbus_mem_size;
extern resource_size_t pci_hotplug_io_size, pci_hotplug_mmio_size, pci_hotplug_mmio_pref_size;
extern int pci_hotplug_bus_size;
void pci_realloc_option(const char *str);
int pcie_get_mps(pci_dev *dev);
int pcie_get_readrq(pci_dev *dev);
int pcie_set_mps(pci_dev *dev, int bytes);
int pcie_set_readrq(pci_dev *dev, int bytes);
int pcix_get_max_mmrbc(pci_dev *dev);
int pcix_get_mmrbc(pci_dev *dev);
int pcix_set_mmrbc(pci_dev *dev, int bytes);
u8 pcie_get_speed_cap(pci_dev *dev);
unsigned pcie_get_width_cap(pci_dev *dev);
u32 pcie_link_bandwidth_cap(pci_dev *dev, unsigned *speed, unsigned *width);
u32 pcie_bandwidth_available(pci_dev *dev, pci_dev **limiting, unsigned *speed, unsigned *width);
void pcie_link_status_report(pci_dev *dev, bool verbose);
void pcie_print_link_status(pci_dev *dev);
void pcie_downtrain_report(pci_dev *dev);
int pci_enable_atomic_ops_to_root(pci_dev *dev, u32 cap_mask);
void pci_ari_setup(pci_dev *dev);
void pci_acs_setup(pci_dev *dev);
void pci_acs_redirect_setup(pci_dev *dev);
// 1 match, 0 none, or a negative error; *end is set behind the specifier.
int pci_dev_spec_match(pci_dev *dev, const char *text, const char **end);
bool pci_ats_disabled();
int pci_option_setup(char *str);
int pcie_port_pm_setup(char *str);
int pcie_ports_setup(char *str);
int pcie_aspm_setup(char *str);
int pci_options_realloc_strings();
// Device-specific ACS redirect disabling: 0 done, -ENOTTY none applies.
int pci_dev_specific_disable_acs_redir(pci_dev *dev);
// Link power management settings the "pcie_aspm=" option changes.
enum { PCIE_ASPM_POLICY_DEFAULT, PCIE_ASPM_POLICY_PERFORMANCE, PCIE_ASPM_POLICY_POWERSAVE,
       PCIE_ASPM_POLICY_POWERSUPERSAVE };
extern int aspm_policy_current;
extern bool aspm_no_os_control, aspm_forced, aspm_links_enabled;

// Saved state of capabilities that a reset wipes (the state code owns it).
struct pci_saved_cap {
    list_head link;
    u16 cap_nr;
    u8 extended;
    u32 size;
    u32 data[]; // size bytes
};
struct pci_saved_state; // an opaque blob, native byte order
int pci_save_state(pci_dev *dev);
void pci_restore_state(pci_dev *dev);
pci_saved_state *pci_store_saved_state(pci_dev *dev);
int pci_load_saved_state(pci_dev *dev, pci_saved_state *state);
int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state);
pci_saved_cap *pci_saved_cap_find(pci_dev *dev, int cap);
pci_saved_cap *pci_saved_ext_cap_find(pci_dev *dev, int cap);
int pci_save_buffer_add(pci_dev *dev, int cap, bool extended, unsigned int size);
int pci_ext_save_buffer_add(pci_dev *dev, int cap, unsigned int size);
void pci_save_buffers_alloc(pci_dev *dev);
void pci_save_buffers_free(pci_dev *dev);
void pci_config_range_restore(pci_dev *dev, int start, int end, int retries, bool force);

// Waits after a reset; timeouts in ms.
int pci_ready_wait(pci_dev *dev, const char *reset, int timeout);
bool pcie_link_active_wait(pci_dev *port, bool active, int delay);
int pci_secondary_bus_wait(pci_dev *bridge, const char *reset, int timeout);
int pci_pending_wait(pci_dev *dev, int pos, u16 mask);
int pci_wait_for_pending_transaction(pci_dev *dev);

// Function resets: -ENOTTY means the method does not apply.
bool pcie_has_flr(pci_dev *dev);
int pcie_flr(pci_dev *dev);
int pci_af_flr_reset(pci_dev *dev, bool probe);
int pci_power_cycle_reset(pci_dev *dev, bool probe);
int pci_slot_function_reset(pci_dev *dev, bool probe);
int pci_parent_bus_reset_try(pci_dev *dev, bool probe);
int __pci_reset_function_locked(pci_dev *dev);
int pci_reset_method_probe(pci_dev *dev);
int pci_reset_function(pci_dev *dev);
int pci_reset_function_locked(pci_dev *dev);
int pci_try_reset_function(pci_dev *dev);

// A hot-plug controller's slot, behind pci_slot_rec::hotplug.
struct hotplug_slot;
struct hotplug_slot_ops {
    int (*reset_slot)(hotplug_slot *slot, bool probe) = nullptr;
};
struct hotplug_slot {
    const hotplug_slot_ops *ops = nullptr;
    module *owner = nullptr;
};
int pci_hotplug_slot_reset(hotplug_slot *slot, bool probe);
int pci_bridge_secondary_bus_reset(pci_dev *bridge);
void pci_secondary_bus_reset_generic(pci_dev *bridge);
bool pci_bus_can_reset(pci_bus *bus);
int pci_probe_reset_slot(pci_slot_rec *slot);
int pci_probe_reset_bus(pci_bus *bus);
int pci_reset_bus(pci_dev *dev);
int pci_set_pcie_reset_state(pci_dev *dev, int state);

// Virtual Channel state of the three capabilities that carry it.
void pci_vc_prealloc_buffers(pci_dev *dev);
int pci_save_vc_state(pci_dev *dev);
void pci_vc_restore_state(pci_dev *dev);

// Device-specific resets and ACS redirect methods.
int pci_dev_specific_reset(pci_dev *dev, bool probe);
int pci_dev_specific_disable_acs_redir(pci_dev *dev);
bool pci_idt_vendor_id_read(pci_bus *bus, int devfn, u32 *val, int timeout);

// Link and error-reporting services the code above calls.
u8 pcie_get_speed_cap(pci_dev *dev);
void pci_acs_redirect_setup(pci_dev *dev);
void pcie_aspm_power_state_changed(pci_dev *port);
void pci_aer_save(pci_dev *dev);
void pci_aer_restore(pci_dev *dev);
int pci_aer_status_clear(pci_dev *dev);
extern bool pcie_port_pm_off, pcie_port_pm_force;
pci_saved_cap *pci_saved_ext_cap_find(pci_dev *dev, int cap);
int pci_ext_save_buffer_add(pci_dev *dev, int cap, unsigned int size);
void pci_save_buffers_free(pci_dev *dev);
int pci_reset_function(pci_dev *dev);

// Advanced Error Reporting state: counts by status bit, never raised here.
struct aer_counters {
    u64 dev_cor_errs[16];
    u64 dev_fatal_errs[27];
    u64 dev_nonfatal_errs[27];
    u64 total_cor, total_fatal, total_nonfatal;
    u64 rootport_total_cor, rootport_total_fatal, rootport_total_nonfatal;
};
#define PCI_EXT_CAP_ID_ERR 0x01
void pci_aer_setup(pci_dev *dev);
void pci_aer_release(pci_dev *dev);
int pci_enable_pcie_error_reporting(pci_dev *dev);
int pci_disable_pcie_error_reporting(pci_dev *dev);
int pci_aer_clear_nonfatal_status(pci_dev *dev);
int pci_aer_status_clear(pci_dev *dev);
int pci_aer_status_clear_raw(pci_dev *dev);
void pci_aer_save(pci_dev *dev);
void pci_aer_restore(pci_dev *dev);
bool pci_aer_usable();
void pci_aer_option_off();
int pcie_aer_service_start();
extern const attribute_group aer_stats_attr_group;
// One record per PCI Express link, below its upstream port.
#define PCIE_LINK_STATE_L0S 0x01
#define PCIE_LINK_STATE_L1 0x02
#define PCIE_LINK_STATE_CLKPM 0x04
#define PCIE_LINK_STATE_L1_1 0x08
#define PCIE_LINK_STATE_L1_2 0x10
#define PCIE_LINK_STATE_L1_1_PCIPM 0x20
#define PCIE_LINK_STATE_L1_2_PCIPM 0x40
struct pcie_link_record {
    pci_dev *port;
    pci_dev *first_function;
    pcie_link_record *root_link, *parent_link;
    list_head list_link;
    u8 states_supported, states_enabled, states_capable, states_default, states_disabled;
    u8 clock_pm_capable : 1, clock_pm_enabled : 1, clock_pm_default : 1, clock_pm_disabled : 1;
    u32 exit_latency_port[2], exit_latency_child[2]; // ns: L0s, L1
    u32 acceptable_latency[8][2];
};
extern list_head pcie_link_records;
pcie_link_record *pcie_aspm_link_of(pci_dev *dev);
void pcie_aspm_link_setup(pci_dev *port);
void pcie_aspm_link_teardown(pci_dev *dev);
void pcie_aspm_power_state_changed(pci_dev *port);
void pcie_aspm_powersave_apply(pci_dev *port);
int pci_disable_link_state(pci_dev *dev, int state);
int pci_disable_link_state_locked(pci_dev *dev, int state);
bool pcie_aspm_enabled(pci_dev *dev);
bool pcie_aspm_support_enabled();
int pcie_aspm_policy_set(const char *val);
int pcie_aspm_policy_get(char *buffer);
extern const attribute_group aspm_ctrl_attr_group;
