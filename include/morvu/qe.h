// The QUICC Engine: its register block and command protocol, microcode,
// clocks, thread numbers, the multi-user RAM (MURAM) shared with the
// engines, the pin ports and single-pin claims of the QE GPIO banks.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>

struct of_node;

// The whole register block, mapped at start-up; null without an engine.
extern u8 *qe_immr;
constexpr unsigned long QE_IMMAP_SIZE = 0x100000;

// Serialises drivers that rewrite the clock-routing registers.
extern spinlock_t cmxgcr_lock;

// Commands.
constexpr u32 QE_RESET = 0x80000000;
constexpr u32 QE_INIT_TX_RX = 0x00000000;
constexpr u32 QE_INIT_RX = 0x00000001;
constexpr u32 QE_INIT_TX = 0x00000002;
constexpr u32 QE_ENTER_HUNT_MODE = 0x00000003;
constexpr u32 QE_STOP_TX = 0x00000004;
constexpr u32 QE_GRACEFUL_STOP_TX = 0x00000005;
constexpr u32 QE_RESTART_TX = 0x00000006;
constexpr u32 QE_SET_GROUP_ADDRESS = 0x00000008;
constexpr u32 QE_GRACEFUL_STOP_RX = 0x0000001a;
constexpr u32 QE_RESTART_RX = 0x0000001b;
constexpr u32 QE_ASSIGN_RISC = 0x00000010;
constexpr u32 QE_ASSIGN_PAGE = 0x00000012;
constexpr u32 QE_ASSIGN_PAGE_TO_DEVICE = 0x00000016;

// Sub-block codes of the command word.
constexpr u32 QE_CR_SUBBLOCK_INVALID = 0x00000000;
constexpr u32 QE_CR_SUBBLOCK_USB = 0x03200000;
constexpr u32 QE_CR_SUBBLOCK_UCCFAST1 = 0x02000000;
constexpr u32 QE_CR_PROTOCOL_UNSPECIFIED = 0x00;
constexpr u32 QE_CR_PROTOCOL_ETHERNET = 0x0c;

// The command register's busy flag.
constexpr u32 QE_CR_FLG = 0x00010000;

// Register offsets in the block.
constexpr unsigned int QE_IRAM_IADD = 0x000;
constexpr unsigned int QE_IRAM_IDATA = 0x004;
constexpr unsigned int QE_IRAM_IREADY = 0x00c;
constexpr unsigned int QE_CP_CECR = 0x100;
constexpr unsigned int QE_CP_CECDR = 0x108;
constexpr unsigned int QE_CP_CERCR = 0x138;
constexpr unsigned int QE_BRG_BASE = 0x640;
constexpr unsigned int QE_SDMA_SDMR = 0x4004;
constexpr unsigned int QE_SDMA_SDEBCR = 0x4044;
constexpr unsigned int QE_RSP_BASE = 0x4100;
constexpr unsigned int QE_RSP_STRIDE = 0x100;
constexpr unsigned int QE_RSP_ECCR = 0xf0;
constexpr unsigned int QE_CMXGCR = 0x400;
constexpr unsigned int QE_CMXSI1CR_L = 0x404;
constexpr unsigned int QE_CMXSI1CR_H = 0x408;
constexpr unsigned int QE_CMXSI1SYR = 0x40c;
constexpr unsigned int QE_CMXUCR1 = 0x410;

constexpr u32 QE_IRAM_IADD_AIE = 0x80000000;
constexpr u32 QE_IRAM_IADD_BADDR = 0x00080000;
constexpr u32 QE_IRAM_READY = 0x80000000;
constexpr u16 QE_CP_CERCR_CIR = 0x0800;
constexpr u32 QE_BRGC_ENABLE = 0x00010000;
constexpr u32 QE_BRGC_DIVISOR_SHIFT = 1;
constexpr u32 QE_BRGC_DIVISOR_MAX = 0xfff;
constexpr u32 QE_BRGC_DIV16 = 1;
constexpr u32 QE_SDMR_GLB_1_MSK = 0x80000000;
constexpr u32 QE_SDMR_CEN_SHIFT = 13;
constexpr u32 QE_SDEBCR_BA_MASK = 0x01ffffff;

// Clock identifiers.
enum qe_clock : int {
    QE_CLK_NONE = 0,
    QE_BRG1, QE_BRG2, QE_BRG3, QE_BRG4, QE_BRG5, QE_BRG6, QE_BRG7, QE_BRG8,
    QE_BRG9, QE_BRG10, QE_BRG11, QE_BRG12, QE_BRG13, QE_BRG14, QE_BRG15, QE_BRG16,
    QE_CLK1, QE_CLK2, QE_CLK3, QE_CLK4, QE_CLK5, QE_CLK6, QE_CLK7, QE_CLK8,
    QE_CLK9, QE_CLK10, QE_CLK11, QE_CLK12, QE_CLK13, QE_CLK14, QE_CLK15, QE_CLK16,
    QE_CLK17, QE_CLK18, QE_CLK19, QE_CLK20, QE_CLK21, QE_CLK22, QE_CLK23, QE_CLK24,
    QE_RSYNC_PIN, QE_TSYNC_PIN,
    QE_CLK_DUMMY,
};

// Firmware image, big-endian on every host.
struct qe_firmware_header {
    __be32 length;
    u8 magic[3];
    u8 version;
};
constexpr size_t QE_FW_ID_OFF = 0x08;
constexpr size_t QE_FW_SPLIT_OFF = 0x46;
constexpr size_t QE_FW_COUNT_OFF = 0x47;
constexpr size_t QE_FW_MODEL_OFF = 0x48;
constexpr size_t QE_FW_MAJOR_OFF = 0x4a;
constexpr size_t QE_FW_MINOR_OFF = 0x4b;
constexpr size_t QE_FW_EXTMODES_OFF = 0x50;
constexpr size_t QE_FW_VTRAPS_OFF = 0x58;
constexpr size_t QE_FW_MICROCODE_OFF = 0x7c;
constexpr size_t QE_FW_UCODE_SIZE = 120;
constexpr size_t QE_UC_TRAPS_OFF = 0x20;
constexpr size_t QE_UC_ECCR_OFF = 0x60;
constexpr size_t QE_UC_IRAM_OFF = 0x64;
constexpr size_t QE_UC_COUNT_OFF = 0x68;
constexpr size_t QE_UC_CODE_OFF = 0x6c;
constexpr size_t QE_UC_MAJOR_OFF = 0x70;
constexpr size_t QE_MAX_RISC = 4;

struct qe_fw_info {
    char id[64];
    u32 vtraps[8];
    u64 extended_modes;
};

// Core calls.
int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input);
[[nodiscard]] int qe_upload_firmware(const void *firmware);
qe_fw_info *qe_get_firmware_info();
qe_clock qe_clock_source(const char *source);
unsigned int qe_get_brg_clk();
[[nodiscard]] int qe_setbrg(qe_clock brg, unsigned int rate, unsigned int multiplier);
int qe_get_snum();
void qe_put_snum(u8 snum);
unsigned int qe_get_num_of_snums();
unsigned int qe_get_num_of_risc();
int qe_startup();
int qe_engine_reset();

// MURAM: offsets are negative error numbers on failure.
constexpr unsigned long GENPOOL_OFFSET = 4096 * 8;
int cpm_muram_setup();
s32 cpm_muram_alloc(unsigned long size, unsigned long align);
s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size);
void cpm_muram_free(s32 offset);
void *cpm_muram_addr(unsigned long offset);
unsigned long cpm_muram_offset(const void *addr);
dma_addr_t cpm_muram_dma(void *addr);
inline s32 qe_muram_alloc(unsigned long size, unsigned long align) { return cpm_muram_alloc(size, align); }
inline void qe_muram_free(s32 offset) { cpm_muram_free(offset); }
inline void *qe_muram_addr(unsigned long offset) { return cpm_muram_addr(offset); }

// Parallel I/O.
struct qe_pio_regs {
    __be32 cpodr;
    __be32 cpdata;
    __be32 cpdir1;
    __be32 cpdir2;
    __be32 cppar1;
    __be32 cppar2;
    u8 pad[8];
};
static_assert(sizeof(qe_pio_regs) == 32);
constexpr int QE_PIO_DIR_OUT = 1;
constexpr int QE_PIO_DIR_IN = 2;

void __par_io_config_pin(qe_pio_regs *par_io, u8 pin, int dir, int open_drain, int assignment, int has_irq);
[[nodiscard]] int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment, int has_irq);
[[nodiscard]] int par_io_data_set(u8 port, u8 pin, u8 val);
[[nodiscard]] int par_io_map_ports(of_node *np);
[[nodiscard]] int par_io_of_config(of_node *np);

// Single QE pins claimed through the GPIO banks.
struct qe_pin_handle;
qe_pin_handle *qe_pin_request(of_node *np, int index);
void qe_pin_free(qe_pin_handle *qe_pin);
void qe_pin_set_gpio(qe_pin_handle *qe_pin);
void qe_pin_set_dedicated(qe_pin_handle *pin);
int qe_gpiochips_startup();

// The interrupt controller.
int qe_ic_startup();
