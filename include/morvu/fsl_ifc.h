// The SoC's Integrated Flash Controller: its one record, the register
// offsets its NAND driver shares, and the chip-select lookup.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/irq.h>

struct device;
struct ifc_nand_host;

// Global register block.
constexpr u32 FSL_IFC_REV = 0x000;
constexpr u32 FSL_IFC_CSPR(int bank) { return 0x010 + 12 * (u32)bank; }
constexpr u32 FSL_IFC_CSOR(int bank) { return 0x130 + 12 * (u32)bank; }
constexpr u32 FSL_IFC_CSOR_EXT(int bank) { return 0x134 + 12 * (u32)bank; }
constexpr u32 FSL_IFC_CM_EVTER_STAT = 0x418;
constexpr u32 FSL_IFC_CM_EVTER_EN = 0x424;
constexpr u32 FSL_IFC_CM_EVTER_INTR_EN = 0x430;
constexpr u32 FSL_IFC_CM_ERATTR0 = 0x43C;
constexpr u32 FSL_IFC_CM_ERATTR1 = 0x440;

constexpr u32 FSL_IFC_CSPR_V = 0x00000001;
constexpr u32 FSL_IFC_CSPR_MSEL = 0x00000006;
constexpr u32 FSL_IFC_CSPR_MSEL_NAND = 0x00000002;
constexpr u32 FSL_IFC_CSPR_PORT_SIZE_16 = 0x00000100;
constexpr u32 FSL_IFC_CSPR_BA = 0xFFFF0000;
constexpr u32 FSL_IFC_CM_EVTER_CSER = 0x80000000;
constexpr u32 FSL_IFC_CM_ERATTR0_RTYPE_READ = 0x80000000;

constexpr u32 FSL_IFC_VERSION_1_0_0 = 0x01000000;
constexpr u32 FSL_IFC_VERSION_1_1_0 = 0x01010000;
constexpr u32 FSL_IFC_VERSION_2_0_0 = 0x02000000;

// Runtime block offset by version, and its NAND event status.
constexpr u32 FSL_IFC_RREGS_OFFSET_V1 = 0x1000;
constexpr u32 FSL_IFC_RREGS_OFFSET_V2 = 0x10000;
constexpr u32 FSL_IFC_NAND_EVTER_STAT = 0x16C;
constexpr u32 FSL_IFC_NAND_EVTER_STAT_OPC = 0x80000000;
constexpr u32 FSL_IFC_NAND_EVTER_STAT_FTOER = 0x08000000;
constexpr u32 FSL_IFC_NAND_EVTER_STAT_WPER = 0x04000000;
constexpr u32 FSL_IFC_NAND_EVTER_STAT_ECCER = 0x02000000;

struct ifc_ctrl {
    device *dev;
    void *gregs;
    void *rregs;
    unsigned int irq;
    unsigned int nand_irq;
    spinlock_t lock;
    ifc_nand_host *nand;
    u32 version;
    int banks;
    u32 nand_stat; // written from interrupt context, read by the NAND command path
    wait_queue nand_wait;
    bool little_endian;
};

extern ifc_ctrl *fsl_ifc_ctrl_dev;

// Every register access, in the controller's byte order.
u32 ifc_reg_read(const ifc_ctrl *ctrl, const void *addr);
void ifc_reg_write(const ifc_ctrl *ctrl, u32 value, void *addr);
inline u32 ifc_greg_read(const ifc_ctrl *ctrl, u32 off) { return ifc_reg_read(ctrl, (const u8 *)ctrl->gregs + off); }
inline void ifc_greg_write(const ifc_ctrl *ctrl, u32 off, u32 v) { ifc_reg_write(ctrl, v, (u8 *)ctrl->gregs + off); }
inline u32 ifc_rreg_read(const ifc_ctrl *ctrl, u32 off) { return ifc_reg_read(ctrl, (const u8 *)ctrl->rregs + off); }
inline void ifc_rreg_write(const ifc_ctrl *ctrl, u32 off, u32 v) { ifc_reg_write(ctrl, v, (u8 *)ctrl->rregs + off); }

u32 convert_ifc_address(phys_addr_t address);
int fsl_ifc_find(phys_addr_t address);
u32 ifc_nand_stat_check(ifc_ctrl *ctrl);
irqreturn_t ifc_nand_irq(int irq, void *data);
irqreturn_t ifc_ctrl_irq(int irq, void *data);
// Version, banks and runtime block from the revision register, then the
// chip-select error reporting switched on; the probe's register steps.
void ifc_ctrl_setup(ifc_ctrl *ctrl);

struct platform_device;
int ifc_ctrl_probe(platform_device *pdev);
int ifc_ctrl_remove(platform_device *pdev);
// The NAND chips on the controller's chip selects.
int fsl_ifc_nand_probe(platform_device *pdev);
int ifc_nand_remove(platform_device *pdev);

// NAND machine registers, offsets from the runtime block.
constexpr u32 FSL_IFC_NAND_NCFGR = 0x000;
constexpr u32 FSL_IFC_NAND_FCR0 = 0x014;
constexpr u32 FSL_IFC_NAND_ROW0 = 0x03C;
constexpr u32 FSL_IFC_NAND_COL0 = 0x044;
constexpr u32 FSL_IFC_NAND_ROW3 = 0x06C;
constexpr u32 FSL_IFC_NAND_FBCR = 0x108;
constexpr u32 FSL_IFC_NAND_FIR0 = 0x110;
constexpr u32 FSL_IFC_NAND_FIR1 = 0x114;
constexpr u32 FSL_IFC_NAND_CSEL = 0x15C;
constexpr u32 FSL_IFC_NAND_SEQ_STRT = 0x164;
constexpr u32 FSL_IFC_NAND_EVTER_EN = 0x180;
constexpr u32 FSL_IFC_NAND_EVTER_INTR_EN = 0x18C;
constexpr u32 FSL_IFC_NAND_FSR = 0x1E0;
constexpr u32 FSL_IFC_NAND_ECCSTAT(int n) { return 0x1E8 + 4 * (u32)n; }

constexpr u32 FSL_IFC_NAND_SEQ_STRT_FIR_STRT = 0x80000000;
constexpr u32 FSL_IFC_NAND_NCFGR_SRAM_INIT_EN = 0x20000000;
constexpr u32 FSL_IFC_NAND_COL_MS = 0x80000000; // column in the spare area
constexpr int FSL_IFC_NAND_CSEL_SHIFT = 26;

// FIR operations, five of 6 bits to a word.
constexpr u32 IFC_FIR_OP_NOP = 0x00, IFC_FIR_OP_CA0 = 0x01, IFC_FIR_OP_RA0 = 0x05, IFC_FIR_OP_CMD1 = 0x0A,
              IFC_FIR_OP_CMD2 = 0x0B, IFC_FIR_OP_CW0 = 0x11, IFC_FIR_OP_CW1 = 0x12, IFC_FIR_OP_CW3 = 0x14,
              IFC_FIR_OP_WBCD = 0x19, IFC_FIR_OP_RBCD = 0x1A, IFC_FIR_OP_RDSTAT = 0x1C, IFC_FIR_OP_UA = 0x20,
              IFC_FIR_OP_RB = 0x21;
constexpr u32 ifc_fir(u32 op0, u32 op1 = 0, u32 op2 = 0, u32 op3 = 0, u32 op4 = 0)
{
    return op0 << 26 | op1 << 20 | op2 << 14 | op3 << 8 | op4 << 2;
}

// Chip-select option bits of a NAND bank.
constexpr u32 FSL_IFC_CSOR_NAND_ECC_DEC_EN = 0x04000000;
constexpr u32 FSL_IFC_CSOR_NAND_ECC_MODE_MASK = 0x30000000;
constexpr u32 FSL_IFC_CSOR_NAND_PGS_MASK = 0x00180000;
constexpr u32 FSL_IFC_CSOR_NAND_PGS_512 = 0x00000000;
constexpr u32 FSL_IFC_CSOR_NAND_PGS_2K = 0x00080000;
constexpr u32 FSL_IFC_CSOR_NAND_PGS_4K = 0x00100000;
constexpr u32 FSL_IFC_CSOR_NAND_PGS_8K = 0x00180000;
