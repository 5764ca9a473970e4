// The eTSEC Ethernet controller ("fsl-gianfar"): its register map, buffer
// descriptors and frame control blocks, the controller and queue records,
// and the computations that need no device (gianfar_hw.cpp), which host
// tests check against a model of the controller.
#pragma once
#include <morvu/types.h>
#include <morvu/byteorder.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/workqueue.h>
#include <morvu/atomic64.h>
#include <morvu/irq.h>
#include <net/dev_path.h>
#include <net/ethtool.h>

// Describes the memory and registers that the CPU shares with the controller, and the driver state
// built around them. A controller record embeds its interrupt groups; each group points to a
// register window and to receive and transmit queues, and each queue points back to its group, so
// code entered with a group can reach the rings and code holding a queue can reach the registers.
// Descriptors change hands through the top status bit, which means ready on transmit and empty on
// receive. Rings have to be allocated and initialised before the controller is started on them.
// The device-free functions return or fill in plain values, so applying a result to the hardware
// is a separate step.
struct net_device;
struct skbuff;
struct page;
struct device;
struct of_node;
struct platform_device;

// ---------------------------------------------------------------------------
// Registers of a group's window (32-bit, big-endian).

constexpr u32 GFAR_IEVENT = 0x010;
constexpr u32 GFAR_IMASK = 0x014;
constexpr u32 GFAR_ECNTRL = 0x020;
constexpr u32 GFAR_MINFLR = 0x024;
constexpr u32 GFAR_PTV = 0x028;
constexpr u32 GFAR_DMACTRL = 0x02c;
constexpr u32 GFAR_FIFO_TX_THR = 0x08c;
constexpr u32 GFAR_FIFO_TX_STARVE = 0x098;
constexpr u32 GFAR_FIFO_TX_STARVE_SHUTOFF = 0x09c;
constexpr u32 GFAR_TCTRL = 0x100;
constexpr u32 GFAR_TSTAT = 0x104;
constexpr u32 GFAR_TXIC = 0x110;
constexpr u32 GFAR_TQUEUE = 0x114;
constexpr u32 GFAR_TR03WT = 0x140;
constexpr u32 GFAR_TR47WT = 0x144;
constexpr u32 GFAR_TBASE0 = 0x204;
constexpr u32 GFAR_RCTRL = 0x300;
constexpr u32 GFAR_RSTAT = 0x304;
constexpr u32 GFAR_RXIC = 0x310;
constexpr u32 GFAR_RQUEUE = 0x314;
constexpr u32 GFAR_RIR0 = 0x318;
constexpr u32 GFAR_RBIFX = 0x330;
constexpr u32 GFAR_RQFAR = 0x334;
constexpr u32 GFAR_RQFCR = 0x338;
constexpr u32 GFAR_RQFPR = 0x33c;
constexpr u32 GFAR_MRBLR = 0x340;
constexpr u32 GFAR_RBASE0 = 0x404;
constexpr u32 GFAR_MACCFG1 = 0x500;
constexpr u32 GFAR_MACCFG2 = 0x504;
constexpr u32 GFAR_MAXFRM = 0x510;
constexpr u32 GFAR_MACSTNADDR1 = 0x540;
constexpr u32 GFAR_RMON = 0x680;
// Counted in 32-bit registers: 44 of them from 0x680 take 0xb0 bytes and end below 0x730, clear of
// the CAM registers at 0x738.
constexpr u32 GFAR_RMON_COUNTERS = 44;
constexpr u32 GFAR_CAM1 = 0x738;
constexpr u32 GFAR_CAM2 = 0x73c;
constexpr u32 GFAR_IADDR0 = 0x800;
constexpr u32 GFAR_GADDR0 = 0x880;
constexpr u32 GFAR_ATTR = 0xbf8;
constexpr u32 GFAR_ATTRELI = 0xbfc;
constexpr u32 GFAR_RQPRM0 = 0xc00;
constexpr u32 GFAR_RFBPTR0 = 0xc44;
constexpr u32 GFAR_RIDLE_PROBE = 0xd1c;
constexpr u32 GFAR_ISRG0 = 0xeb0;
constexpr u32 GFAR_RXIC0 = 0xed0;
constexpr u32 GFAR_TXIC0 = 0xf10;
constexpr u32 GFAR_WINDOW_SIZE = 0x1000;

// Interrupt events and masks.
constexpr u32 IEVENT_BABR = 0x80000000;
constexpr u32 IEVENT_RXC = 0x40000000;
constexpr u32 IEVENT_BSY = 0x20000000;
constexpr u32 IEVENT_EBERR = 0x10000000;
constexpr u32 IEVENT_MSRO = 0x04000000;
constexpr u32 IEVENT_GTSC = 0x02000000;
constexpr u32 IEVENT_BABT = 0x01000000;
constexpr u32 IEVENT_TXC = 0x00800000;
constexpr u32 IEVENT_TXE = 0x00400000;
constexpr u32 IEVENT_TXB = 0x00200000;
constexpr u32 IEVENT_TXF = 0x00100000;
constexpr u32 IEVENT_LC = 0x00040000;
constexpr u32 IEVENT_CRL = 0x00020000;
constexpr u32 IEVENT_XFUN = 0x00010000;
constexpr u32 IEVENT_RXB0 = 0x00008000;
constexpr u32 IEVENT_MAG = 0x00000800;
constexpr u32 IEVENT_GRSC = 0x00000100;
constexpr u32 IEVENT_RXF0 = 0x00000080;
constexpr u32 IEVENT_FGPI = 0x00000010;
// BSY, RXB0 and RXF0. BSY is also part of IEVENT_ERR_MASK, so code that acknowledges events with
// one mask also clears that bit for the other path.
constexpr u32 IEVENT_RX_MASK = 0x20008080;
constexpr u32 IEVENT_TX_MASK = 0x00300000;
constexpr u32 IEVENT_ERR_MASK = 0xf5c70803;
// The receive and transmit parts can be taken out separately: this value without IMASK_RX_DEFAULT
// is IMASK_RX_DISABLED, and without IMASK_TX_DEFAULT it is IMASK_TX_DISABLED. A change to one of
// the five values has to be carried into the others, or masking one direction would disturb the
// other.
constexpr u32 IMASK_DEFAULT = 0xf1710083;
constexpr u32 IMASK_RX_DISABLED = 0xd1710003;
constexpr u32 IMASK_TX_DISABLED = 0xf1410083;
// Only BSY and RXF0. RXB0 is in the event mask but stays masked here, so a filled buffer that does
// not end a frame raises no interrupt.
constexpr u32 IMASK_RX_DEFAULT = 0x20000080;
constexpr u32 IMASK_TX_DEFAULT = 0x00300000;

// Leaves both GRS (0x10) and GTS (0x08) clear, so writing it also withdraws a pending stop request
// in either direction.
constexpr u32 DMACTRL_INIT = 0xc3;
constexpr u32 DMACTRL_GRS = 0x10;
constexpr u32 DMACTRL_GTS = 0x08;
constexpr u32 ECNTRL_INIT = 0x1000;
constexpr u32 ECNTRL_SGMII = 0x02;
constexpr u32 ECNTRL_REDUCED_MII = 0x04;
constexpr u32 ECNTRL_R100 = 0x08;
constexpr u32 ECNTRL_REDUCED_MODE = 0x10;
constexpr u32 ECNTRL_TBI = 0x20;
constexpr u32 ECNTRL_FIFM = 0x8000;
constexpr u32 MACCFG1_SOFT_RESET = 0x80000000;
constexpr u32 MACCFG1_RX_FLOW = 0x20;
constexpr u32 MACCFG1_TX_FLOW = 0x10;
constexpr u32 MACCFG1_RX_EN = 0x04;
constexpr u32 MACCFG1_TX_EN = 0x01;
// Already contains full duplex (0x0001) and the GMII interface mode (0x0200). Link code for
// another mode has to clear those bits, not just set new ones.
constexpr u32 MACCFG2_INIT = 0x7205;
constexpr u32 MACCFG2_FULL_DUPLEX = 0x0001;
// Mask of the whole interface field. Clear it before setting a mode: setting MII (0x0100) over the
// initial GMII (0x0200) would leave 0x0300, which is neither.
constexpr u32 MACCFG2_IF = 0x0300;
constexpr u32 MACCFG2_MII = 0x0100;
constexpr u32 MACCFG2_GMII = 0x0200;
constexpr u32 MACCFG2_HUGE_LENCHECK = 0x30;
constexpr u32 RCTRL_PROM = 0x08;
constexpr u32 RCTRL_FILER = 0x10c0;
// Checksumming, the filer, VLAN extraction and time stamping each include the 0xc0 of
// RCTRL_PRSDEP_INIT, since they depend on the frame parser. They can be combined with OR, but
// clearing one with its full constant also clears the 0xc0 that the others still need.
constexpr u32 RCTRL_CHECKSUMMING = 0x3c0;
constexpr u32 RCTRL_EXTHASH = 0x402;
// Five bits starting at bit 16, so a padding of 0 to 31 bytes fits; 8 bytes, for example, is
// 0x080000.
constexpr u32 RCTRL_PADDING_MASK = 0x1f0000;
constexpr u32 RCTRL_TS_ENABLE = 0x010000c0;
constexpr u32 RCTRL_VLEX = 0x20c0;
constexpr u32 RCTRL_LFC = 0x4000;
constexpr u32 RCTRL_PRSDEP_INIT = 0xc0;
constexpr u32 RCTRL_PRSFM = 0x20;
constexpr u32 TCTRL_CSUM = 0x6000;
constexpr u32 TCTRL_VLINS = 0x1000;
constexpr u32 TCTRL_PRIO = 0x2;
constexpr u32 TCTRL_WRR = 0x4;
constexpr u32 TQUEUE_WEIGHT_DEFAULT = 0x18181818;
constexpr u32 TSTAT_CLEAR_THALT = 0x80000000;
constexpr u32 RIR0_SQSS = 0x04104100;
constexpr u32 RBIFX_DEFAULT = 0xc0c1c2c3;
constexpr u32 ATTR_INIT = 0xc0;
constexpr u32 ATTR_BDSTASH = 0x800;
constexpr u32 ATTR_BUFSTASH = 0x4000;
constexpr u32 MAXFRM_DEFAULT = 9600;
// A multiple of the 64-byte buffer alignment, and 320 bytes below the 2048 bytes accounted per
// buffer. A frame of the default maximum, 9600 bytes, does not fit in one buffer and spans six,
// since five hold only 8640.
constexpr u32 MRBLR_DEFAULT = 1728;
constexpr u32 MINFLR_DEFAULT = 64;
constexpr u32 PTV_DEFAULT = 4;
constexpr u32 TX_THR_DEFAULT = 0x100;
constexpr u32 TX_STARVE_DEFAULT = 0x40;
constexpr u32 TX_STARVE_OFF_DEFAULT = 0x80;

// Coalescing register: enable, frame count (bits 21..28), ticks (0..15).
constexpr u32 IC_ICEN = 0x80000000;
// Values that do not fit are cut off, not clamped: 256 frames become 0 and 65536 ticks become 0,
// so limits must be checked before the call. For 16 frames and 21 ticks the parts are 0x80000000,
// 0x02000000 and 0x15.
constexpr u32 mk_ic_value(u32 frames, u32 ticks) { return IC_ICEN | ((frames & 0xff) << 21) | (ticks & 0xffff); }
constexpr u32 DEFAULT_TX_COALESCE_VALUE = 0x82000015;
// The same 21 ticks as on transmit, but with a frame count of 0.
constexpr u32 DEFAULT_RX_COALESCE_VALUE = 0x80000015;
static_assert(mk_ic_value(16, 21) == DEFAULT_TX_COALESCE_VALUE);

// ---------------------------------------------------------------------------
// Descriptors and frame control blocks.

// Status (upper half) and length (lower half) travel as one word.
struct etsec_buffer_descriptor {
    // Writing both halves at once means the controller cannot see a ready or empty bit with a
    // stale length. The buffer pointer has to be in place before this word hands the descriptor
    // over.
    __be32 lstatus;
    __be32 bufptr;
};
static_assert(sizeof(etsec_buffer_descriptor) == 8);

// The parameter is 32 bits wide so that a status with its top bit set shifts without signed
// overflow: TXBD_READY with TXBD_LAST, 0x8800, gives 0x88000000. The low half stays zero, ready
// for the length to be ORed in.
constexpr u32 BD_LFLAG(u32 status) { return status << 16; }
constexpr u16 TXBD_READY = 0x8000;
constexpr u16 TXBD_WRAP = 0x2000;
constexpr u16 TXBD_INTERRUPT = 0x1000;
constexpr u16 TXBD_LAST = 0x0800;
constexpr u16 TXBD_CRC = 0x0400;
constexpr u16 TXBD_TOE = 0x0002;
// Same bit as TXBD_READY. In both directions a set bit means the controller owns the descriptor,
// and the CPU must leave it alone until the bit clears.
constexpr u16 RXBD_EMPTY = 0x8000;
// Marks the last descriptor of a ring, where the controller returns to the base. Any rewrite of
// that descriptor's status has to keep it, or the controller would run past the end of the ring.
constexpr u16 RXBD_WRAP = 0x2000;
constexpr u16 RXBD_INTERRUPT = 0x1000;
constexpr u16 RXBD_LAST = 0x0800;
constexpr u16 RXBD_FIRST = 0x0400;
constexpr u16 RXBD_LARGE = 0x0020;
constexpr u16 RXBD_NONOCTET = 0x0010;
constexpr u16 RXBD_SHORT = 0x0008;
constexpr u16 RXBD_CRCERR = 0x0004;
constexpr u16 RXBD_OVERRUN = 0x0002;
constexpr u16 RXBD_TRUNCATED = 0x0001;
// Exactly the six error bits from RXBD_LARGE down to RXBD_TRUNCATED, so one test finds out whether
// any of them is set.
constexpr u16 RXBD_ERR = 0x003f;

struct etsec_tx_fcb {
    u8 flags;
    u8 ptp;
    u8 l4os;
    u8 l3os;
    __be16 phcs;
    __be16 vlctl;
};
static_assert(sizeof(etsec_tx_fcb) == 8);
constexpr u8 TXFCB_VLN = 0x80;
constexpr u8 TXFCB_IP = 0x40;
constexpr u8 TXFCB_TUP = 0x10;
constexpr u8 TXFCB_UDP = 0x08;
constexpr u8 TXFCB_CTU = 0x02;
constexpr u8 TXFCB_NPH = 0x01;
// The set for a TCP frame; a UDP frame adds TXFCB_UDP. VLAN insertion is not included and needs
// TXFCB_VLN as well.
constexpr u8 TXFCB_DEFAULT = TXFCB_IP | TXFCB_TUP | TXFCB_CTU | TXFCB_NPH;
static_assert(TXFCB_DEFAULT == 0x53 && (TXFCB_DEFAULT | TXFCB_UDP) == 0x5b);

struct etsec_rx_fcb {
    __be16 flags;
    u8 rq;
    u8 pro;
    u16 reserved;
    __be16 vlctl;
};
static_assert(sizeof(etsec_rx_fcb) == 8);
constexpr u16 RXFCB_VLN = 0x8000;
constexpr u16 RXFCB_CIP = 0x0800;
constexpr u16 RXFCB_CTU = 0x0400;
// Wider than CIP and CTU: it also covers the two bits 0x0300. A masked value equal to 0x0c00
// therefore shows both of those set and the other two clear, which testing CIP and CTU alone would
// not.
constexpr u16 RXFCB_CSUM_MASK = 0x0f00;

constexpr unsigned int GMAC_FCB_LEN = 8;
constexpr unsigned int GMAC_TXPAL_LEN = 16;
constexpr unsigned int GFAR_TS_FCB_LEN = GMAC_FCB_LEN + GMAC_TXPAL_LEN;
constexpr unsigned int RXBUF_ALIGNMENT = 64;
constexpr unsigned int GFAR_RXB_TRUESIZE = 2048;
constexpr unsigned int GFAR_RX_BUFF_ALLOC = 16;
constexpr unsigned int GFAR_DEFAULT_RING = 256;
constexpr unsigned int GFAR_MAX_RING = 256;
constexpr unsigned int GFAR_MAX_QUEUES = 8;
constexpr unsigned int GFAR_NAPI_RX_WEIGHT = 64;
constexpr unsigned int GFAR_NAPI_TX_WEIGHT = 2;
// Checksum offload is done in software past this length (errata 0x2).
constexpr unsigned int GFAR_CSUM_ERRATUM_LEN = 2500;

// ---------------------------------------------------------------------------
// Records.

struct etsec_controller;
struct etsec_int_group;

struct etsec_tx_queue {
    etsec_buffer_descriptor *tx_bd_base;
    etsec_buffer_descriptor *cur_tx;
    // An explicit count is needed because cur_tx equal to dirty_tx is ambiguous: the ring may be
    // completely free or completely in use.
    u32 num_txbdfree;
    u16 skb_curtx;
    u16 tx_ring_size;
    u32 tx_bytes;
    u32 tx_packets;
    etsec_int_group *grp;
    net_device *dev;
    skbuff **tx_skbuff;
    etsec_buffer_descriptor *dirty_tx;
    u16 skb_dirtytx;
    u16 qindex;
    u32 txcoalescing;
    u32 txic;
    dma_addr_t tx_bd_dma_base;
};

struct etsec_rx_buffer {
    dma_addr_t dma;
    page *pg;
    u32 page_offset;
};

struct etsec_rx_queue {
    etsec_rx_buffer *rx_buff;
    etsec_buffer_descriptor *rx_bd_base;
    net_device *ndev;
    device *dev;
    u16 rx_ring_size;
    u16 qindex;
    etsec_int_group *grp;
    // The ring positions are indices, not pointers, and have to wrap at rx_ring_size.
    // gfar_rxbd_unused derives the free count from this one and next_to_use, so no separate count
    // is kept.
    u16 next_to_clean;
    u16 next_to_use;
    u16 next_to_alloc;
    skbuff *skb;
    u32 rx_packets;
    u32 rx_bytes;
    u32 rx_dropped;
    u8 *rfbptr;
    u8 rxcoalescing;
    u32 rxic;
    dma_addr_t rx_bd_dma_base;
    // The rest of a frame already dropped is skipped up to its last buffer.
    bool discarding;
};

struct etsec_irq_record {
    unsigned int irq;
    char name[32];
};

struct etsec_int_group {
    // The contexts are embedded, so a poll function that is handed only a napi_context can work
    // back to the group containing it. The two need separate poll functions because their offsets
    // in the group differ.
    napi_context napi_rx;
    napi_context napi_tx;
    u8 *regs;
    etsec_tx_queue *tx_queue;
    etsec_rx_queue *rx_queue;
    u32 tstat;
    u32 rstat;
    etsec_controller *priv;
    u32 num_tx_queues;
    unsigned long tx_bit_map;
    u32 num_rx_queues;
    unsigned long rx_bit_map;
    // Indexed by GFAR_TX, GFAR_RX and GFAR_ER, so those values must stay within 0 to 2.
    etsec_irq_record *irqinfo[3];
};
enum : unsigned int { GFAR_TX = 0, GFAR_RX = 1, GFAR_ER = 2 };

// Device flags.
constexpr u32 FSL_GIANFAR_DEV_HAS_GIGABIT = 0x0001;
constexpr u32 FSL_GIANFAR_DEV_HAS_COALESCE = 0x0002;
constexpr u32 FSL_GIANFAR_DEV_HAS_RMON = 0x0004;
constexpr u32 FSL_GIANFAR_DEV_HAS_MULTI_INTR = 0x0008;
constexpr u32 FSL_GIANFAR_DEV_HAS_CSUM = 0x0010;
constexpr u32 FSL_GIANFAR_DEV_HAS_VLAN = 0x0020;
constexpr u32 FSL_GIANFAR_DEV_HAS_EXTENDED_HASH = 0x0040;
constexpr u32 FSL_GIANFAR_DEV_HAS_MAGIC_PACKET = 0x0100;
constexpr u32 FSL_GIANFAR_DEV_HAS_BD_STASHING = 0x0200;
constexpr u32 FSL_GIANFAR_DEV_HAS_BUF_STASHING = 0x0400;
constexpr u32 FSL_GIANFAR_DEV_HAS_TIMER = 0x0800;
constexpr u32 FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER = 0x1000;
constexpr u32 FSL_GIANFAR_DEV_HAS_RX_FILER = 0x2000;
constexpr u32 GFAR_MODEL_TSEC_FLAGS = 0x000f;
// Adds checksumming, VLAN, extended hash, magic packet, timer and receive filer to the four TSEC
// flags. Stashing of descriptors or buffers and wake on filer are in neither model value and have
// to be added separately.
constexpr u32 GFAR_MODEL_ETSEC_FLAGS = 0x297f;

// Errata work-arounds.
constexpr u32 GFAR_ERRATA_74 = 0x1;
// The values are flag bits, not erratum numbers: erratum 76 is bit 0x2, the one meant by the
// 2500-byte checksum limit.
constexpr u32 GFAR_ERRATA_76 = 0x2;
constexpr u32 GFAR_ERRATA_A002 = 0x4;
constexpr u32 GFAR_ERRATA_12 = 0x8;

// State bits.
enum : unsigned int { GFAR_DOWN = 1, GFAR_RESETTING = 2 };
// Switches byte.
constexpr u8 GFAR_SW_EXTENDED_HASH = 0x80;
constexpr u8 GFAR_SW_BD_STASH = 0x40;
constexpr u8 GFAR_SW_RX_FILER = 0x20;
constexpr u8 GFAR_SW_PRIO_SCHED = 0x10;
constexpr u8 GFAR_SW_PAUSE_AUTONEG = 0x08;
constexpr u8 GFAR_SW_TX_PAUSE = 0x04;
constexpr u8 GFAR_SW_RX_PAUSE = 0x02;

enum : u16 { SQ_SG_MODE = 0, MQ_MG_MODE = 1 };

struct etsec_extra_counters {
    atomic64_t rx_alloc_err;
    atomic64_t rx_large;
    atomic64_t rx_short;
    atomic64_t rx_nonoctet;
    atomic64_t rx_crcerr;
    atomic64_t rx_overrun;
    atomic64_t rx_bsy;
    atomic64_t rx_babr;
    atomic64_t rx_trunc;
    atomic64_t eberr;
    atomic64_t tx_babt;
    atomic64_t tx_underrun;
    atomic64_t tx_timeout;
};
// Together with the assertion this proves the structure is 13 packed 64-bit values, so it can be
// walked as an array in field order. Adding a counter without raising this number stops the build.
constexpr unsigned int GFAR_EXTRA_STATS_LEN = 13;
static_assert(sizeof(etsec_extra_counters) == GFAR_EXTRA_STATS_LEN * 8);

struct etsec_filer_entry {
    u32 ctrl;
    u32 prop;
};
// The highest index, not the count: the table has 256 entries, which is why arrays that mirror it
// add one.
constexpr unsigned int MAX_FILER_IDX = 255;

struct etsec_controller {
    device *dev;
    net_device *ndev;
    u32 errata;
    u16 rx_fcb_present;
    u16 padding;
    u32 device_flags;
    u32 hwts_rx_en;
    u32 hwts_tx_en;
    etsec_tx_queue *tx_queue[GFAR_MAX_QUEUES];
    etsec_rx_queue *rx_queue[GFAR_MAX_QUEUES];
    // Embedded, so the groups and their poll contexts live exactly as long as the controller
    // record. It must not be freed while an interrupt or poll can still use them. num_grps may not
    // exceed 2.
    etsec_int_group gfargrp[2];
    u16 mode;
    u16 poll_mode;
    u32 num_tx_queues;
    u32 num_rx_queues;
    u32 num_grps;
    unsigned long state;
    u32 pause_tx_active;
    etsec_extra_counters extra_stats;
    u32 interface;
    of_node *phy_node;
    of_node *tbi_node;
    int oldspeed;
    int oldduplex;
    int oldlink;
    u32 msg_enable;
    work_item reset_task;
    platform_device *ofdev;
    u8 switches;
    u32 total_tx_ring_size;
    u32 total_rx_ring_size;
    u32 rqueue;
    u32 tqueue;
    u32 rx_stash_size;
    u32 rx_stash_index;
    u32 cur_filer_idx;
    list_head rx_list;
    // Has to change together with rx_list, because nothing ties the count to the list itself.
    u32 rx_list_count;
    // A sleeping lock, so it cannot be taken in an interrupt handler or a poll function.
    sleep_mutex rx_queue_access;
    // Sixteen 32-bit registers hold 512 hash bits, so a hash may be at most 9 bits wide; 8 bits
    // use only eight registers.
    u8 *hash_regs[16];
    u32 hash_width;
    // Property words come first here, while gfar_filer_defaults takes control words first. Both
    // are u32 arrays of 256 entries, so the compiler would not notice them being swapped.
    u32 ftp_rqfpr[MAX_FILER_IDX + 1];
    u32 ftp_rqfcr[MAX_FILER_IDX + 1];
    u16 wol_supported;
};
constexpr u16 GFAR_WOL_MAGIC = 0x1;
constexpr u16 GFAR_WOL_FILER_UCAST = 0x2;

// Message levels.
constexpr u32 NETIF_MSG_DRV = 0x1;
constexpr u32 NETIF_MSG_PROBE = 0x2;
constexpr u32 NETIF_MSG_LINK = 0x4;
constexpr u32 NETIF_MSG_IFUP = 0x20;
constexpr u32 NETIF_MSG_RX_ERR = 0x40;
constexpr u32 NETIF_MSG_TX_ERR = 0x80;
constexpr u32 NETIF_MSG_INTR = 0x200;
constexpr u32 NETIF_MSG_HW = 0x800;
// The six lowest levels, which include DRV, PROBE, LINK and IFUP. Receive and transmit errors,
// interrupts and hardware messages are off until enabled.
constexpr u32 GFAR_MSG_DEFAULT = 0x3f;

// With several bits in e, one match is enough for true; it does not check that all of them are
// present.
inline bool gfar_has_errata(const etsec_controller *p, u32 e) { return p->errata & e; }

// ---------------------------------------------------------------------------
// Computations without a device (gianfar_hw.cpp).

// Errata from the processor and system version registers.
u32 gfar_errata_for(u32 pvr, u32 svr);
// The hash bit of a multicast address: register index and bit.
struct gfar_hash_bit {
    u32 reg;
    u32 bit;
};
gfar_hash_bit gfar_hash_position(const u8 *addr, u32 width);
// The two words of an exact-match address pair.
void gfar_mac_words(const u8 *addr, u32 *hi, u32 *lo);
// The default filer table into ctrl/prop (256 entries); the current index.
u32 gfar_filer_defaults(u32 *ctrl, u32 *prop);

// The receive-error bits of a last descriptor, counted as the controller's
// extra counters and the device's error statistics.
struct gfar_rx_error_counts {
    u32 length, frame, crc, over;
};
// status is the 16-bit upper half of lstatus in CPU order, so the caller converts the big-endian
// word and shifts it down by 16 first.
void gfar_count_rx_error(u16 status, etsec_extra_counters *es, gfar_rx_error_counts *stats);

// The free receive descriptors between next-to-clean and next-to-use.
inline unsigned int gfar_rxbd_unused(u16 next_to_clean, u16 next_to_use, u16 ring_size)
{
    // One descriptor always stays unused, so that equal indices can only mean an empty ring. With
    // 256 entries, clean 5 and use 5 give 255; clean 10 and use 3 give 6; clean 3 and use 10 give
    // 248; clean 0 and use 255 give 0, a full ring. Both indices must be below ring_size.
    return (unsigned int)((next_to_clean > next_to_use ? 0 : ring_size) + next_to_clean - next_to_use - 1);
}

// Transmit layout of one frame: the frame-control length and descriptors.
struct gfar_tx_layout {
    unsigned int fcb_len; // 0, 8 or 24
    // The frame may only be queued when num_txbdfree is at least this large.
    unsigned int nr_txbds;
    bool timestamp;
};
gfar_tx_layout gfar_tx_plan(bool hw_ts_requested, bool hwts_tx_en, bool needs_csum_or_vlan, unsigned int nr_frags);
// Whether the controller must not compute the checksum of this frame.
bool gfar_csum_errata(u32 errata, uintptr_t fcb_addr, unsigned int frame_len);

// A receive classification rule: the flow the user described, with every
// mask complemented (the flow union, the VLAN type and tag, the user data),
// kept in a list ordered by location.
struct etsec_rx_rule {
    ioc_flow_spec fs;
    // Links the rule into the controller's rx_list. The order matters because filer entries are
    // produced in list order.
    list_head list;
};

// Filer control bits and property codes.
constexpr u32 RQFCR_GPI = 0x80000000;
constexpr u32 RQFCR_HASHTBL_0 = 0x20000;
constexpr u32 RQFCR_HASH = 0x10000;
constexpr u32 RQFCR_CLE = 0x200;
constexpr u32 RQFCR_RJE = 0x100;
constexpr u32 RQFCR_AND = 0x80;
constexpr u32 RQFCR_CMP_EXACT = 0x00;
constexpr u32 RQFCR_CMP_MATCH = 0x20;
// Contains the bit of RQFCR_CMP_MATCH, so the comparison has to be read through the whole field,
// 0x60. RQFCR_CMP_EXACT is zero and shows only as the absence of both bits.
constexpr u32 RQFCR_CMP_NOMATCH = 0x60;
// These codes fill the low four bits and do not overlap the comparison or the flags above, so a
// control word is built with OR: match, AND and ETY give 0x20, 0x80 and 7, together 0xa7.
enum : u32 {
    RQFCR_PID_MASK = 0, RQFCR_PID_PARSE = 1, RQFCR_PID_ARB = 2, RQFCR_PID_DAH = 3, RQFCR_PID_DAL = 4,
    RQFCR_PID_SAH = 5, RQFCR_PID_SAL = 6, RQFCR_PID_ETY = 7, RQFCR_PID_VID = 8, RQFCR_PID_PRI = 9,
    RQFCR_PID_TOS = 0xa, RQFCR_PID_L4P = 0xb, RQFCR_PID_DIA = 0xc, RQFCR_PID_SIA = 0xd, RQFCR_PID_DPT = 0xe,
    RQFCR_PID_SPT = 0xf,
};
// These bits go in the property word, not the control word. The numbers overlap: 0x200 is IPv4
// here but RQFCR_CLE in a control word.
constexpr u32 RQFPR_IPV4 = 0x200, RQFPR_IPV6 = 0x100, RQFPR_TCP = 0x20, RQFPR_UDP = 0x10;
constexpr u32 RQFPR_VLN = 0x4000, RQFPR_CFI = 0x2000;
// 510 entries, about twice the hardware table. A rule set can therefore fit this working buffer
// and still be too long for the 256 entries of the filer, so the count needs checking before
// anything is written.
constexpr unsigned int MAX_FILER_CACHE_IDX = 2 * MAX_FILER_IDX;

// The filer entries of the rules, in list order, into tab (room for
// MAX_FILER_CACHE_IDX); the count, or a negative error with the message
// logged. A stored VLAN tag mask of 0 becomes 0xffff in the rule.
int gfar_filer_from_rules(list_head *rules, etsec_filer_entry *tab);
// A rule as stored from the user's flow record (masks complemented),
// and back.
void gfar_rule_from_user(ioc_flow_spec *stored, const ioc_flow_spec *user);

// ---------------------------------------------------------------------------
// Driver internals shared between the driver's files.

u32 gfar_read(const u8 *regs, u32 off);
// off is a byte offset into the window of one group, so the same register constant reaches a
// different group's copy when another regs base is passed.
void gfar_write(u8 *regs, u32 off, u32 v);
int gfar_alloc_rings(etsec_controller *priv);
void gfar_free_rings(etsec_controller *priv);
void gfar_init_rings(etsec_controller *priv);
int gfar_start_xmit(skbuff *skb, net_device *dev);
int gfar_poll_rx_sq(napi_context *napi, int budget);
int gfar_poll_tx_sq(napi_context *napi, int budget);
int gfar_clean_rx_ring(etsec_rx_queue *rx_queue, int rx_work_limit);
void gfar_clean_tx_ring(etsec_tx_queue *tx_queue);
void gfar_alloc_rx_buffs(etsec_rx_queue *rx_queue, int cleaned_count);
irqreturn_t gfar_receive(int irq, void *grp_id);
irqreturn_t gfar_transmit(int irq, void *grp_id);
irqreturn_t gfar_error(int irq, void *grp_id);
irqreturn_t gfar_interrupt(int irq, void *grp_id);
void gfar_write_rfbptr(etsec_rx_queue *rx_queue);
// The restart pieces the ethtool operations use (gianfar.cpp).
void gfar_stop_controller(net_device *dev);
// Returns a status, unlike gfar_stop_controller, so a restart has to check it: after a stop, a
// failed start leaves the interface not running.
int gfar_start_controller(net_device *dev);
void gfar_reset_mac(etsec_controller *priv);
struct ethtool_ops;
extern const ethtool_ops gfar_ethtool_ops;
