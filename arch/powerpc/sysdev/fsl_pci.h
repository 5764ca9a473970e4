// The SoC PCI/PCI Express controller: register offsets of its windows,
// the set-up of those windows and its configuration accessors.
#pragma once
#include <asm/pci-bridge.h>

struct pt_regs;
struct platform_device;
struct device;

#define FSL_PCI_OW_BASE 0xc00 // outbound window n at + 0x20 n, n = 0..4
#define FSL_PCI_IW_BASE 0xd80 // inbound window n at + 0x20 n, n = 0..3
#define FSL_PCI_BLOCK_REV1 0xbf8
#define FSL_PCIE_CSR0 0xf14
#define FSL_PCI_OW_TAR 0x00
#define FSL_PCI_OW_TEAR 0x04
#define FSL_PCI_OW_BAR 0x08
#define FSL_PCI_OW_AR 0x10
#define FSL_PCI_IW_TAR 0x00
#define FSL_PCI_IW_BAR 0x08
#define FSL_PCI_IW_BEAR 0x0c
#define FSL_PCI_IW_AR 0x10

#define PCIE_IP_REV_2_2 0x02080202
#define PCIE_IP_REV_3_0 0x02080300

extern u64 fsl_pci_dma64_offset;
extern pci_ops fsl_pcie_config_ops;

struct of_match_entry;
extern const of_match_entry fsl_pci_match_table[];
extern of_node *fsl_pci_primary;
extern bool fsl_pcie_root_port_seen;

void fsl_pci_wide_dma_mask(device *dev, u64 mask);
int fsl_pci_bridge_add(platform_device *pdev, int primary);
int fsl_pci_dev_probe(platform_device *pdev);
int fsl_pci_driver_start();

int fsl_pcie_config_read(pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val);
bool fsl_pcie_link_down(pci_hose *hose);
void setup_pci_atmu(pci_hose *hose);
void fsl_pci_dma_limit_setup(pci_dev *dev);

// The load forms a machine check on a dead link may complete with all
// ones: 1 when the instruction was one of them (the frame is updated).
int fsl_pci_mcheck_emulate(pt_regs *regs, u32 inst);
