// The SoC's enhanced local bus controller: chip-select banks, the
// user-programmable machines and the transfer-error interrupt.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>

struct device;
struct platform_device;

#define LBC_BR_V 0x00000001u
#define LBC_BR_BA 0xffff8000u
#define LBC_BR_MSEL 0x000000e0u
#define LBC_BR_MS_UPMA 0x00000080u
#define LBC_BR_MS_UPMB 0x000000a0u
#define LBC_BR_MS_UPMC 0x000000c0u
#define LBC_BR_PS 0x00001800u
#define LBC_BR_PS_8 0x00000800u
#define LBC_BR_PS_16 0x00001000u
#define LBC_BR_PS_32 0x00001800u
#define LBC_OR_AM 0xffff8000u

#define LBC_MAR 0x68
#define LBC_MAMR 0x70
#define LBC_MBMR 0x74
#define LBC_MCMR 0x78
#define LBC_LTESR 0xb0
#define LBC_LTEDR 0xb4
#define LBC_LTEIR 0xb8
#define LBC_LTEATR 0xbc
#define LBC_LTEAR 0xc0
#define LBC_LTECCR 0xc4
#define LBC_LBCR 0xd0
#define LBC_BANKS 12

#define LTESR_BM 0x80000000u
#define LTESR_FCT 0x40000000u
#define LTESR_PAR 0x20000000u
#define LTESR_WP 0x04000000u
#define LTESR_ATMW 0x00800000u
#define LTESR_ATMR 0x00400000u
#define LTESR_CS 0x00080000u
#define LTESR_CC 0x00000001u
#define LTESR_MASK 0xe4c80003u
#define LTESR_UNKNOWN 0x1b37fffcu

struct lbc_controller {
    device *dev;
    volatile u8 *regs;
    int irq[2];
    spinlock_t lock;
    wait_queue irq_wait;
    u32 status;
};

struct lbc_upm_handle {
    volatile u8 *mxmr;
    int width;
};

extern lbc_controller *fsl_lbc_ctrl_dev;

u32 fsl_lbc_addr(phys_addr_t addr);
int fsl_lbc_find(phys_addr_t addr);
int fsl_upm_find(phys_addr_t addr, lbc_upm_handle *upm);
int fsl_upm_run_pattern(lbc_upm_handle *upm, volatile void *io_base, u32 mar);
int fsl_lbc_probe(platform_device *pdev);
unsigned int fsl_lbc_irq(int irq, void *data);
int fsl_lbc_driver_start();
