// The SoC's DDR, L2 cache and PCI/PCI Express error drivers: register
// offsets and the records behind their EDAC controllers.
#pragma once
#include <morvu/types.h>
#include <morvu/irq.h>

struct edac_memctl;
struct edac_dev_ctl;
struct edac_pci_ctl;

// DDR controller, from its register block.
constexpr u32 MPC85XX_MC_CS_BNDS_0 = 0x000;
constexpr u32 MPC85XX_MC_CS_BNDS_OFS = 0x008;
constexpr u32 MPC85XX_MC_DDR_SDRAM_CFG = 0x110;
constexpr u32 MPC85XX_MC_CAPTURE_DATA_HI = 0xe20;
constexpr u32 MPC85XX_MC_CAPTURE_DATA_LO = 0xe24;
constexpr u32 MPC85XX_MC_CAPTURE_ECC = 0xe28;
constexpr u32 MPC85XX_MC_ERR_DETECT = 0xe40;
constexpr u32 MPC85XX_MC_ERR_DISABLE = 0xe44;
constexpr u32 MPC85XX_MC_ERR_INT_EN = 0xe48;
constexpr u32 MPC85XX_MC_CAPTURE_ADDRESS = 0xe50;
constexpr u32 MPC85XX_MC_CAPTURE_EXT_ADDRESS = 0xe54;
constexpr u32 MPC85XX_MC_ERR_SBE = 0xe58;

constexpr u32 DSC_MEM_EN = 0x20000000;
constexpr u32 DSC_RD_EN = 0x10000000;
constexpr u32 DSC_DBW_MASK = 0x00180000;
constexpr u32 DSC_X32_EN = 0x00000020;
constexpr u32 DSC_SDTYPE_MASK = 0x07000000;
constexpr u32 DSC_SDTYPE_DDR = 0x02000000, DSC_SDTYPE_DDR2 = 0x03000000, DSC_SDTYPE_DDR3 = 0x07000000,
              DSC_SDTYPE_DDR4 = 0x05000000;
constexpr u32 DDR_EDE_SBE = 0x4, DDR_EDE_MBE = 0x8;
constexpr u32 DDR_EIE_SBEE = 0x4, DDR_EIE_MBEE = 0x8;
constexpr u32 DDR_SBE_THRESH_MASK = 0x00ff0000;

// L2 cache error registers, from the L2 block + 0xe00.
constexpr u32 MPC85XX_L2_ERRINJHI = 0x00, MPC85XX_L2_ERRINJLO = 0x04, MPC85XX_L2_ERRINJCTL = 0x08;
constexpr u32 MPC85XX_L2_CAPTDATAHI = 0x20, MPC85XX_L2_CAPTDATALO = 0x24, MPC85XX_L2_CAPTECC = 0x28;
constexpr u32 MPC85XX_L2_ERRDET = 0x40, MPC85XX_L2_ERRDIS = 0x44, MPC85XX_L2_ERRINTEN = 0x48;
constexpr u32 MPC85XX_L2_ERRATTR = 0x4c, MPC85XX_L2_ERRADDR = 0x50;
constexpr u32 L2_EDE_MULL2ERR = 0x80000000, L2_EDE_TPARERR = 0x10, L2_EDE_MBECCERR = 0x8, L2_EDE_SBECCERR = 0x4,
              L2_EDE_CFGERR = 0x1;
constexpr u32 L2_EDE_CE_MASK = L2_EDE_SBECCERR;
constexpr u32 L2_EDE_UE_MASK = L2_EDE_TPARERR | L2_EDE_MBECCERR | L2_EDE_CFGERR;
constexpr u32 L2_EDE_MASK = L2_EDE_MULL2ERR | L2_EDE_UE_MASK | L2_EDE_CE_MASK;
constexpr u32 L2_EIE_MASK = 0x1d;

// PCI/PCI Express error registers, from the controller block + 0xe00.
constexpr u32 MPC85XX_PCI_ERR_DR = 0x00, MPC85XX_PCI_ERR_CAP_DR = 0x04, MPC85XX_PCI_ERR_EN = 0x08,
              MPC85XX_PCI_ERR_ATTRIB = 0x0c, MPC85XX_PCI_ERR_ADDR = 0x10, MPC85XX_PCI_ERR_EXT_ADDR = 0x14,
              MPC85XX_PCI_ERR_DL = 0x18, MPC85XX_PCI_ERR_DH = 0x1c, MPC85XX_PCI_GAS_TIMR = 0x20,
              MPC85XX_PCI_PCIX_TIMR = 0x24, MPC85XX_PCIE_ERR_CAP_R0 = 0x28;
constexpr u32 MPC85XX_PCIE_ERR_DISR = 0x10; // error disable of PCI Express, where PCI has the address
constexpr u32 MPC85XX_PCIE_ERR_CAP_STAT = 0x20;
constexpr u32 PCI_EDE_TOE = 0x00000001, PCI_EDE_SCM = 0x00000002, PCI_EDE_IRMSV = 0x00000004,
              PCI_EDE_ORMSV = 0x00000008, PCI_EDE_OWMSV = 0x00000010, PCI_EDE_TGT_ABRT = 0x00000020,
              PCI_EDE_MST_ABRT = 0x00000040, PCI_EDE_TGT_PERR = 0x00000080, PCI_EDE_MST_PERR = 0x00000100,
              PCI_EDE_RCVD_SERR = 0x00000200, PCI_EDE_ADDR_PERR = 0x00000400, PCI_EDE_MULTI_ERR = 0x80000000;
constexpr u32 PCI_EDE_PERR_MASK = PCI_EDE_TGT_PERR | PCI_EDE_MST_PERR | PCI_EDE_ADDR_PERR;
constexpr u32 PCIE_ERR_CAP_STAT_ARM = 0x1;
constexpr u32 PEX_ERR_ICCAIE_EN_BIT = 0x00020000;

// A test's model of the blocks answers instead of the mapped registers when
// set; base is what the driver mapped, off the register's offset from it.
struct mpc85xx_edac_bus_ops {
    u32 (*read)(void *base, u32 off);
    void (*write)(void *base, u32 off, u32 value);
};
extern const mpc85xx_edac_bus_ops *mpc85xx_edac_bus_override;

struct mpc85xx_mc_pdata {
    const char *name;
    int edac_idx;
    void *mc_vbase;
    int irq;
    bool little_endian;
    // Restored at removal, one copy per controller.
    u32 orig_ddr_err_disable;
    u32 orig_ddr_err_sbe;
};

struct mpc85xx_l2_pdata {
    const char *name;
    int edac_idx;
    void *l2_vbase;
    int irq;
    u32 orig_l2_err_disable;
};

struct mpc85xx_pci_pdata {
    const char *name;
    bool is_pcie;
    int edac_idx;
    void *pci_vbase;
    int irq;
    u32 orig_pci_err_cap_dr;
    u32 orig_pci_err_en;
};

void fsl_mc_check(edac_memctl *mci);
irqreturn_t fsl_mc_isr(int irq, void *dev_id);
void mpc85xx_l2_check(edac_dev_ctl *ctl);
irqreturn_t mpc85xx_l2_isr(int irq, void *dev_id);
void mpc85xx_pci_check(edac_pci_ctl *pci);
void mpc85xx_pcie_check(edac_pci_ctl *pci);
irqreturn_t mpc85xx_pci_isr(int irq, void *dev_id);
// The DDR decoder: the data bit (0-63) or, when none, ECC bit + 64 that the
// syndrome of a single-bit error names; -1 for a zero syndrome.
int fsl_mc_faulty_bit(u32 data_hi, u32 data_lo, u8 ecc);
int mpc85xx_mc_init();
