// The PCI core's records as the architecture and host drivers see them:
// the configuration accessor table, the bus, the function and the host
// bridge, and the status codes of configuration accesses.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/ioport.h>
#include <morvu/device_standin.h>

#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

#define PCI_DEVFN(slot, fn) ((((slot) & 0x1f) << 3) | ((fn) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Configuration header offsets and bits used by the platform.
#define PCI_VENDOR_ID 0x00
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_SERR 0x100
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CLASS_PROG 0x09
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_PRIMARY_BUS 0x18
#define PCI_CAPABILITY_LIST 0x34
#define PCI_CB_CAPABILITY_LIST 0x14
#define PCI_CAP_ID_PCIX 0x07
#define PCI_CAP_ID_EXP 0x10
#define PCI_BRIDGE_CONTROL 0x3e
#define PCI_BRIDGE_CTL_ISA 0x04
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
    device *bridge;
    device dev;
};

#define PCI_NUM_RESOURCES 11

struct pci_dev {
    list_head bus_list;
    pci_bus *bus;
    pci_bus *subordinate;
    void *sysdata;
    unsigned int devfn;
    u16 vendor, device;
    u16 subsystem_vendor, subsystem_device;
    u32 class_;
    u8 revision;
    u8 header_type;
    u8 pcie_cap;
    u8 rom_bar_offset;
    u8 intx_pin;
    u64 dma_mask;
    ::device dev;
    u32 cfg_space_size;
    u32 irq;
    resource_node resource[PCI_NUM_RESOURCES];
};

// Configuration accessors of the core: interrupts masked around the bus's
// accessor; a misaligned offset answers PCIBIOS_BAD_REGISTER_NUMBER.
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);

// Policy of the core, set by the platform.
#define PCI_REASSIGN_ALL_RSRC 0x00000001
#define PCI_REASSIGN_ALL_BUS 0x00000002
#define PCI_PROBE_ONLY 0x00000004
#define PCI_CAN_SKIP_ISA_ALIGN 0x00000008
#define PCI_ENABLE_PROC_DOMAINS 0x00000010
#define PCI_COMPAT_DOMAIN_0 0x00000020
extern unsigned int pci_flags;

struct of_node;
// The domain a host bridge node asks for, or a negative error.
int of_get_pci_domain_nr(of_node *node);
