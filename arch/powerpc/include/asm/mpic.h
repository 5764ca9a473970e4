// The SoC's OpenPIC-style interrupt controller ("MPIC"): the only interrupt
// controller of the system, with its global timers and, on version 4.1 and
// later, 32 error interrupts behind source 16.
#pragma once
#include <morvu/types.h>
#include <morvu/irq.h>

struct of_node;
struct irq_map_domain;

// Register map (offsets from the controller's base).
constexpr u32 MPIC_BRR1 = 0x00000;
constexpr u32 MPIC_GREG_BASE = 0x01000;
constexpr u32 MPIC_GREG_FEATURE_0 = 0x00000;
constexpr u32 MPIC_GREG_FEATURE_LAST_SRC_MASK = 0x07ff0000;
constexpr u32 MPIC_GREG_FEATURE_LAST_SRC_SHIFT = 16;
constexpr u32 MPIC_GREG_FEATURE_VERSION_MASK = 0xff;
constexpr u32 MPIC_GREG_GLOBAL_CONF_0 = 0x00020;
constexpr u32 MPIC_GREG_GCONF_RESET = 0x80000000;
constexpr u32 MPIC_GREG_GCONF_COREINT = 0x60000000;
constexpr u32 MPIC_GREG_GCONF_8259_PTHROU_DIS = 0x20000000;
constexpr u32 MPIC_GREG_GCONF_NO_BIAS = 0x10000000;
constexpr u32 MPIC_GREG_GCONF_MCK = 0x08000000;
constexpr u32 MPIC_GREG_IPI_VECTOR_PRI_0 = 0x000a0;
constexpr u32 MPIC_GREG_IPI_STRIDE = 0x10;
constexpr u32 MPIC_GREG_SPURIOUS = 0x000e0;
constexpr u32 MPIC_TIMER_BASE = 0x01100;
constexpr u32 MPIC_TIMER_STRIDE = 0x40;
constexpr u32 MPIC_TIMER_GROUP_STRIDE = 0x1000;
constexpr u32 MPIC_TIMER_VECTOR_PRI = 0x20;
constexpr u32 MPIC_TIMER_DESTINATION = 0x30;
constexpr u32 MPIC_ERR_INT_BASE = 0x03900;
constexpr u32 MPIC_ERR_INT_EISR = 0x00;
constexpr u32 MPIC_ERR_INT_EIMR = 0x10;
constexpr u32 MPIC_IRQ_BASE = 0x10000;
constexpr u32 MPIC_IRQ_STRIDE = 0x20;
constexpr u32 MPIC_IRQ_VECTOR_PRI = 0x00;
constexpr u32 MPIC_IRQ_DESTINATION = 0x10;
constexpr u32 MPIC_CPU_BASE = 0x20000;
constexpr u32 MPIC_CPU_STRIDE = 0x1000;
constexpr u32 MPIC_CPU_CURRENT_TASK_PRI = 0x80;
constexpr u32 MPIC_CPU_INTACK = 0xa0;
constexpr u32 MPIC_CPU_EOI = 0xb0;
constexpr u32 MPIC_CPU_MCACK = 0xc0;

// Vector/priority register fields.
constexpr u32 MPIC_VECPRI_MASK = 0x80000000;
constexpr u32 MPIC_VECPRI_POLARITY_POSITIVE = 0x00800000;
constexpr u32 MPIC_VECPRI_SENSE_LEVEL = 0x00400000;
constexpr u32 MPIC_VECPRI_SENSE_MASK = 0x00c00000;
constexpr u32 MPIC_VECPRI_PRIORITY_MASK = 0x000f0000;
constexpr u32 MPIC_VECPRI_PRIORITY_SHIFT = 16;
constexpr u32 MPIC_VECPRI_VECTOR_MASK = 0x000007ff;
// Every vector an acknowledge register can return.
constexpr unsigned int MPIC_ACK_VECTORS = MPIC_VECPRI_VECTOR_MASK + 1;

// Controller flags.
constexpr u32 MPIC_SECONDARY = 0x00000001;
constexpr u32 MPIC_BIG_ENDIAN = 0x00000002;
constexpr u32 MPIC_BROKEN_IPI = 0x00000008;
constexpr u32 MPIC_SPV_EOI = 0x00000020;
constexpr u32 MPIC_NO_PTHROU_DIS = 0x00000040;
constexpr u32 MPIC_USES_DCR = 0x00000080;
constexpr u32 MPIC_LARGE_VECTORS = 0x00000100;
constexpr u32 MPIC_ENABLE_MCK = 0x00000200;
constexpr u32 MPIC_NO_BIAS = 0x00000400;
constexpr u32 MPIC_SINGLE_DEST_CPU = 0x00001000;
constexpr u32 MPIC_ENABLE_COREINT = 0x00002000;
constexpr u32 MPIC_NO_RESET = 0x00004000;
constexpr u32 MPIC_FSL = 0x00008000;
constexpr u32 MPIC_FSL_HAS_EIMR = 0x00010000;

constexpr unsigned int MPIC_MAX_IPI = 4;
constexpr unsigned int MPIC_MAX_TIMER = 8;
constexpr unsigned int MPIC_MAX_ERR = 32;
constexpr unsigned int MPIC_MAX_ISU = 32;
constexpr unsigned int MPIC_MAX_CPUS = 32;
constexpr unsigned int MPIC_FSL_ERR_INT = 16;

// One mapped register bank.
struct mpic_reg_bank {
    u32 *base;
};

struct mpic {
    of_node *node;
    irq_map_domain *irqhost;
    irq_chip_ops hc_irq;
    irq_chip_ops hc_tm;
    irq_chip_ops hc_err;
    const char *name;
    u32 flags;
    u32 isu_size;
    u32 isu_shift;
    u32 isu_mask;
    u32 num_sources;
    u32 ipi_vecs[MPIC_MAX_IPI];
    u32 timer_vecs[MPIC_MAX_TIMER];
    u32 err_int_vecs[MPIC_MAX_ERR];
    u32 spurious_vec;
    u32 reg_type;
    phys_addr_t paddr;
    mpic_reg_bank thiscpuregs;
    mpic_reg_bank gregs;
    mpic_reg_bank tmregs;
    mpic_reg_bank cpuregs[MPIC_MAX_CPUS];
    u32 *intack_reg; // this processor's acknowledge register
    u32 *eoi_reg;    // and its end-of-interrupt register
    // The acknowledge's map, indexed by the register's vector bits as read
    // big-endian: the domain's linear map, whose array runs on (zero) to
    // every vector, or for a little-endian controller a zero run past it,
    // so that all its vectors take the checked way.
    const unsigned int *ack_revmap;
    mpic_reg_bank isus[MPIC_MAX_ISU];
    mpic_reg_bank err_regs;
    unsigned long *protected_map;
    mpic *next;
};

extern mpic *mpic_main;

mpic *mpic_create(of_node *node, phys_addr_t phys_addr, unsigned int flags, unsigned int isu_size,
                  unsigned int irq_count, const char *name);
void mpic_start(mpic *mpic);
void mpic_add_isu(mpic *mpic, unsigned int isu_num, phys_addr_t paddr);
unsigned int mpic_acknowledge_irq();
unsigned int _mpic_get_one_irq(mpic *mpic, u32 reg);
unsigned int mpic_get_coreint_irq();
unsigned int mpic_get_mcheck_irq();
void mpic_src_set_vector(unsigned int irq, unsigned int vector);
void mpic_src_set_priority(unsigned int irq, unsigned int pri);
void mpic_cpu_teardown();

void mpic_mask_irq(irq_data *d);
void mpic_unmask_irq(irq_data *d);
void mpic_send_eoi(irq_data *d);
int mpic_set_irq_sense(irq_data *d, unsigned int flow_type);
int mpic_route_irq(irq_data *d, const u32 *cpumask, bool force);
void mpic_timer_src_mask(irq_data *d);
void mpic_timer_src_unmask(irq_data *d);

// Error interrupts.
int mpic_err_setup(mpic *mpic, int intvec);
int mpic_err_map(mpic *mpic, unsigned int virq, unsigned int hw);
void mpic_err_start(mpic *mpic, unsigned int irqnum);
irqreturn_t mpic_err_demux(int irq, void *data);
void mpic_err_mask(irq_data *d);
void mpic_err_unmask(irq_data *d);

// Register access shared with the error block.
u32 mpic_bank_read(const mpic *mpic, const mpic_reg_bank *rb, u32 reg);
void mpic_bank_write(const mpic *mpic, const mpic_reg_bank *rb, u32 reg, u32 value);
