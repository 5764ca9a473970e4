// The host-bridge record every SoC PCI controller fills, and the indirect
// configuration access through an address/data register pair.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/ioport.h>

struct of_node;
struct device;
struct pci_bus;
struct pci_dev;
struct pci_ops;
struct pci_hose;
struct pci_host_bridge;

struct pci_controller_ops_table {
    void (*dma_dev_setup)(pci_dev *dev);
    void (*dma_bus_setup)(pci_bus *bus);
    bool (*iommu_bypass_supported)(pci_dev *dev, u64 mask);
    int (*probe_mode)(pci_bus *bus);
    bool (*enable_device_hook)(pci_dev *dev);
    void (*disable_device)(pci_dev *dev);
    void (*release_device)(pci_dev *dev);
    resource_size_t (*window_alignment)(pci_bus *bus, unsigned long type);
    void (*setup_bridge)(pci_bus *bus, unsigned long type);
    void (*reset_secondary_bus)(pci_dev *dev);
    void (*shutdown)(pci_hose *hose);
};

struct pci_hose {
    pci_bus *bus;
    u8 dynamic;
    of_node *node;
    list_head list_node;
    device *parent;
    int first_busno, last_busno, self_busno;
    resource_node busn;
    void *io_base_virt;
    u32 io_base_phys;
    u32 pci_io_size;
    u32 isa_mem_phys, isa_mem_size;
    pci_controller_ops_table controller_ops;
    pci_ops *ops;
    volatile void *cfg_addr;
    volatile void *cfg_data;
    u32 indirect_type;
    resource_node io_resource;
    resource_node mem_resources[3];
    u32 mem_offset[3];
    int global_number;
    u32 dma_window_base_cur, dma_window_size;
    void *private_data;
};

// Indirect flags.
#define PPC_INDIRECT_TYPE_SET_CFG_TYPE 0x01
#define PPC_INDIRECT_TYPE_EXT_REG 0x02
#define PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS 0x04
#define PPC_INDIRECT_TYPE_NO_PCIE_LINK 0x08
#define PPC_INDIRECT_TYPE_BIG_ENDIAN 0x10
#define PPC_INDIRECT_TYPE_BROKEN_MRM 0x20
#define PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK 0x40

extern pci_ops pci_indirect_ops;

u32 pci_indirect_cfg_word(const pci_hose *hose, u8 bus_no, unsigned int devfn, int offset);
int pci_indirect_setup(pci_hose *hose, phys_addr_t cfg_addr, phys_addr_t cfg_data, u32 flags);
int pci_indirect_read(pci_hose *hose, u8 bus_no, unsigned int devfn, int offset, int len, u32 *val);
int pci_indirect_write(pci_bus *bus, unsigned int devfn, int offset, int len, u32 val);

// The hose a bus belongs to (its host data).
pci_hose *pci_bus_to_host(const pci_bus *bus);

// Early configuration access, before any bus exists.
int pci_early_read_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 *val);
int pci_early_read_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 *val);
int pci_early_read_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 *val);
int pci_early_write_config_byte(pci_hose *hose, int bus, unsigned int devfn, int offset, u8 val);
int pci_early_write_config_word(pci_hose *hose, int bus, unsigned int devfn, int offset, u16 val);
int pci_early_write_config_dword(pci_hose *hose, int bus, unsigned int devfn, int offset, u32 val);
int hose_early_capability_find(pci_hose *hose, int bus, unsigned int devfn, int cap);

// Host bridges in allocation order, and the port space: port p is the
// virtual address isa_io_base + p.
extern list_head pci_hose_list;
extern unsigned long isa_io_base;
extern unsigned long isa_mem_base;
extern resource_size_t pci_dram_offset;

pci_hose *pcibios_alloc_controller(of_node *node);
void pcibios_free_controller(pci_hose *hose);
pci_hose *pci_hose_for_of_node(of_node *node);
int pci_domain_nr(pci_bus *bus);
of_node *pcibios_root_bus_of_node(pci_bus *bus);
unsigned long pci_address_to_pio(phys_addr_t address);
bool pci_vaddr_is_io(const volatile void *addr);
void pcibios_process_bridge_ranges(pci_hose *hose, of_node *node, int primary);

// Port number of the bridge's I/O address 0.
inline resource_size_t pcibios_io_offset(const pci_hose *hose)
{
    return (resource_size_t)((unsigned long)hose->io_base_virt - isa_io_base);
}

// Hooks the PCI core calls.
resource_size_t pcibios_align_resource(void *data, const resource_node *res, resource_size_t size,
                                       resource_size_t align);
int pcibios_proc_domain_shown(pci_bus *bus);
// Legacy ports of a bus: the bytes done, -ENXIO outside the bridge's I/O
// window, -EINVAL for a size other than 1, 2 or 4 or a misaligned port.
int pcibios_legacy_port_read(pci_bus *bus, unsigned long port, u32 *val, size_t size);
int pcibios_legacy_port_write(pci_bus *bus, unsigned long port, u32 val, size_t size);
long pci_iobase_query_call(long which, unsigned long bus, unsigned long devfn);
void pcibios_fsl_host_hide(pci_dev *dev);
void pci_cpc710_bars_hide(pci_dev *dev);

// Resource flags of a device-tree PCI address's space code.
unsigned long of_pci_flags_parse(u32 phys_hi, int bridge);

// The scan of the host bridges at start-up, and the resource survey.
void pcibios_scan_phb(pci_hose *hose);
int pcibios_start_scan();
int pcibios_discover_hook();
void pcibios_resource_pass();
void pcibios_bus_resources_alloc(pci_bus *bus);
void pcibios_device_resources_alloc(int pass);
void pcibios_claim_one_bus(pci_bus *bus);
void pcibios_finish_adding_to_bus(pci_bus *bus);
void pcibios_io_window_rebase(pci_hose *hose);
void pcibios_free_controller_deferred(pci_host_bridge *bridge);
// Bus numbers used by the scan, and the switch that renumbers them.
extern int pci_bus_count;
extern bool pci_assign_all_buses;

// Hooks the PCI core calls for buses and devices.
void pcibios_fixup_bus(pci_bus *bus);
void pcibios_bus_resources_fix(pci_bus *bus);
void pcibios_device_added_setup(pci_dev *dev);
int pcibios_device_enable(pci_dev *dev, int mask);
void pcibios_device_disable_hook(pci_dev *dev);
resource_size_t pcibios_bridge_window_align(pci_bus *bus, unsigned long type);
void pcibios_bridge_setup_hook(pci_bus *bus, unsigned long type);
void pcibios_secondary_reset(pci_dev *dev);
unsigned long pcibios_default_align_hook();
int pcibios_root_bridge_hook(pci_host_bridge *bridge);
int pcibios_noop_zero();
void pcibios_master_hook(pci_dev *dev);
void pcibios_resource_user_range(const pci_dev *dev, int bar, const resource_node *res, resource_size_t *start,
                                 resource_size_t *end);
void pcibios_device_resources_fix(pci_dev *dev);

// Fix-ups of the SoC controller and boards run while devices are scanned.
void fsl_pcie_host_class_fix(pci_dev *dev);
void tl_duz4900_v1_wmac_fixup(pci_dev *dev);
void fsl_pci_primary_pick();
void fsl_pci_bus_fixup(pci_bus *bus);
void fsl_pci_phb_fixup(pci_hose *hose);

// Functions and bridges from the device tree, and the bus-number map.
pci_dev *of_create_pci_dev(of_node *node, pci_bus *bus, int devfn);
void of_pci_bus_scan(of_node *node, pci_bus *bus, int rescan);
void of_scan_bus(of_node *node, pci_bus *bus);
void of_rescan_bus(of_node *node, pci_bus *bus);
void of_scan_pci_bridge(pci_dev *dev);
int pci_device_from_OF_node(of_node *node, u8 *bus, u8 *devfn);
void pci_of_bus_map_build();
void pci_of_bus_map_node(of_node *node, int bus);
int pci_of_bus_map_prop_add();
extern u8 *pci_to_OF_bus_map;

// User mappings through a bus or a BAR: the legacy space of a bus, and the
// page offset of a mapping of an I/O BAR.
struct vm_area_struct;
enum pci_mmap_kind { pci_mmap_io, pci_mmap_mem };
int pcibios_legacy_space_mmap(pci_bus *bus, vm_area_struct *vma, pci_mmap_kind kind);
int pcibios_iobar_offset_fix(pci_dev *dev, int bar, vm_area_struct *vma);
// A BAR's pages mapped into a process: the page offset counted from the
// BAR, or (pages form) from the BAR's user-visible start.
int pci_map_bar_to_user(pci_dev *dev, int bar, vm_area_struct *vma, pci_mmap_kind kind, int write_combine);
int pci_map_bar_pages_to_user(pci_dev *dev, int bar, vm_area_struct *vma, pci_mmap_kind kind, int write_combine);
