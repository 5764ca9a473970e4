// The engine's unified communication controllers (UCCs): clock and sync
// routing, and the fast channels with their virtual FIFOs in MURAM.
#pragma once
#include <morvu/qe.h>

constexpr unsigned int UCC_MAX_NUM = 8;

// Directions of the routing calls and of enable/disable.
constexpr int COMM_DIR_RX = 1;
constexpr int COMM_DIR_TX = 2;
constexpr int COMM_DIR_RX_AND_TX = 3;

constexpr int UCC_SPEED_TYPE_FAST = 3;
constexpr int UCC_SPEED_TYPE_SLOW = 0;

// Route-register flags.
constexpr u32 QE_CMXUCR_GRANT = 0x00008000;
constexpr u32 QE_CMXUCR_TSA = 0x00004000;
constexpr u32 QE_CMXUCR_BKPT = 0x00000100;
constexpr u32 QE_CMXUCR_TX_CLK_SRC_MASK = 0x0000000f;

[[nodiscard]] int ucc_set_qe_mux_mii_mng(unsigned int ucc_num);
[[nodiscard]] int ucc_set_speed_type(unsigned int ucc_num, int type);
[[nodiscard]] int ucc_route_flag_set(unsigned int ucc_num, bool set, u32 mask);
[[nodiscard]] int ucc_route_clock(unsigned int ucc_num, qe_clock clock, int mode);
[[nodiscard]] int ucc_route_tdm_clock(unsigned int tdm_num, qe_clock clock, int mode);
[[nodiscard]] int ucc_route_tdm_sync(unsigned int tdm_num, qe_clock clock, int mode);

// A fast channel's registers.
struct ucc_fast {
    __be32 gumr;
    __be32 upsmr;
    __be16 utodr;
    u8 pad0[2];
    __be16 udsr;
    u8 pad1[2];
    __be32 ucce;
    __be32 uccm;
    u8 uccs;
    u8 pad2[7];
    __be32 urfb;
    __be16 urfs;
    u8 pad3[2];
    __be16 urfet;
    __be16 urfset;
    __be32 utfb;
    __be16 utfs;
    u8 pad4[2];
    __be16 utfet;
    u8 pad5[2];
    __be16 utftt;
    u8 pad6[2];
    __be16 utpt;
    u8 pad7[2];
    __be32 urtry;
    u8 pad8[0x4c];
    u8 guemr;
};
static_assert(__builtin_offsetof(ucc_fast, utodr) == 0x08);
static_assert(__builtin_offsetof(ucc_fast, uccs) == 0x18);
static_assert(__builtin_offsetof(ucc_fast, urfb) == 0x20);
static_assert(__builtin_offsetof(ucc_fast, urfset) == 0x2a);
static_assert(__builtin_offsetof(ucc_fast, utftt) == 0x38);
static_assert(__builtin_offsetof(ucc_fast, urtry) == 0x40);
static_assert(__builtin_offsetof(ucc_fast, guemr) == 0x90);
// The window mapped for a channel ends at guemr.
constexpr unsigned long UCC_FAST_REGS_SIZE = 0x91;

// gumr bits.
constexpr u32 UCC_FAST_GUMR_TCI = 0x20000000;
constexpr u32 UCC_FAST_GUMR_TRX = 0x10000000;
constexpr u32 UCC_FAST_GUMR_TTX = 0x08000000;
constexpr u32 UCC_FAST_GUMR_CDP = 0x04000000;
constexpr u32 UCC_FAST_GUMR_CTSP = 0x02000000;
constexpr u32 UCC_FAST_GUMR_CDS = 0x01000000;
constexpr u32 UCC_FAST_GUMR_CTSS = 0x00800000;
constexpr u32 UCC_FAST_GUMR_TXSY = 0x00020000;
constexpr u32 UCC_FAST_GUMR_RSYN = 0x00010000;
constexpr u32 UCC_FAST_GUMR_RTSM = 0x00002000;
constexpr u32 UCC_FAST_GUMR_REVD = 0x00000400;
constexpr u32 UCC_FAST_GUMR_ENR = 0x00000020;
constexpr u32 UCC_FAST_GUMR_ENT = 0x00000010;
constexpr u16 UCC_FAST_TOD = 0x8000;
constexpr unsigned int UCC_FAST_URFS_MIN_VAL = 0x88;
constexpr unsigned int UCC_FAST_RECEIVE_VIRTUAL_FIFO_SIZE_FUDGE_FACTOR = 8;
constexpr unsigned int UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT = 8;
constexpr unsigned int UCC_FAST_MRBLR_ALIGNMENT = 4;

// Filled by the channel's driver.
struct ucc_fast_params {
    int ucc_num;
    int tdm_num;
    qe_clock rx_clock;
    qe_clock tx_clock;
    qe_clock rx_sync;
    qe_clock tx_sync;
    resource_size_t regs;
    int irq;
    u32 uccm_mask;
    int bd_mem_part;
    int brkpt_support;
    int grant_support;
    int tsa;
    int cdp;
    int cds;
    int ctsp;
    int ctss;
    int tci;
    int txsy;
    int rtsm;
    int revd;
    int rsyn;
    u16 max_rx_buf_length;
    u16 urfs;
    u16 urfet;
    u16 urfset;
    u16 utfs;
    u16 utfet;
    u16 utftt;
    u16 ufpt;
    u32 mode;
    u32 ttx_trx;
    u32 tenc;
    u32 renc;
    u32 tcrc;
    u32 synl;
};

struct ucc_fast_channel {
    ucc_fast_params *uf_info;
    ucc_fast *uf_regs;
    __be32 *p_ucce;
    __be32 *p_uccm;
    int enabled_tx;
    int enabled_rx;
    int stopped_tx;
    int stopped_rx;
    s32 ucc_fast_tx_virtual_fifo_base_offset;
    s32 ucc_fast_rx_virtual_fifo_base_offset;
    u32 tx_frames;
    u32 rx_frames;
    u32 tx_discarded;
    u32 rx_discarded;
    u16 mrblr;
};

[[nodiscard]] int ucc_fast_init(ucc_fast_params *uf_info, ucc_fast_channel **uccf_ret);
void ucc_fast_free(ucc_fast_channel *uccf);
void ucc_fast_enable(ucc_fast_channel *uccf, int mode);
void ucc_fast_disable(ucc_fast_channel *uccf, int mode);
void ucc_fast_transmit_on_demand(ucc_fast_channel *uccf);
u32 ucc_fast_get_qe_cr_subblock(int uccf_num);
void ucc_fast_dump_regs(ucc_fast_channel *uccf);
