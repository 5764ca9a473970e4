// The QUICC Engine UCC Ethernet controller: the per-UCC parameter
// records, the controller state behind each network device, the MAC
// registers, the engine-RAM record layouts and the calls shared by the
// driver, its initialisation and its ethtool table.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>
#include <morvu/list.h>
#include <morvu/phy.h>
#include <morvu/qe.h>
#include <morvu/ucc_fast.h>
#include <morvu/interrupt.h>
#include <net/dev_path.h>
#include <asm/io.h>

struct net_device;
struct skbuff;
struct of_node;
struct ethtool_ops;

constexpr unsigned int NUM_TX_QUEUES = 8;
constexpr unsigned int NUM_RX_QUEUES = 8;
constexpr unsigned int NUM_BDS_IN_PREFETCHED_BDS = 4;
constexpr unsigned int UCC_GETH_NAPI_WEIGHT = 64;
// The window is 512 bytes. The last hardware counter sits at 0x180 + 17 * 4 = 0x1c4, so the
// register block and the counters both fit, and a dump of the window covers them in 128 words.
constexpr unsigned int UCC_GETH_WINDOW_SIZE = 0x200;
constexpr unsigned int UCC_GETH_RX_DATA_BUF_ALIGNMENT = 64;
constexpr unsigned int UCC_GETH_MRBLR_ALIGNMENT = 128;
constexpr unsigned int UCC_GETH_TX_BD_RING_ALIGNMENT = 32;
constexpr unsigned int UCC_GETH_RX_BD_RING_SIZE_MIN = 8;
// Works together with the minimum of 8: receive lengths of 8, 12 and 16 pass, while 10 is above
// the minimum but is refused because 10 % 4 is 2.
constexpr unsigned int UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT = 4;
constexpr unsigned int UCC_GETH_TX_BD_RING_SIZE_MIN = 2;
constexpr int UCC_MAX_CLOCK = 40;

// Descriptor memory.
constexpr int MEM_PART_SYSTEM = 0;
constexpr int MEM_PART_MURAM = 2;

// Buffer descriptors: 16-bit status, 16-bit length, 32-bit buffer address,
// big-endian.
struct ucc_buffer_descriptor {
    __be16 status;
    __be16 length;
    __be32 buf;
};
// The engine reads this layout straight from memory. Padding or an extra field would shift the
// descriptors that follow in a ring, so a change in size has to stop the build.
static_assert(sizeof(ucc_buffer_descriptor) == 8);

// Transmit and receive status words reuse the same bit positions: 0x8000 is T_R in one and R_E in
// the other, and 0x2000, 0x1000 and 0x0800 are shared too. A status value can be read correctly
// only when it is known which kind of ring it came from.
constexpr u16 T_R = 0x8000;
constexpr u16 T_W = 0x2000;
constexpr u16 T_I = 0x1000;
constexpr u16 T_L = 0x0800;
constexpr u16 R_E = 0x8000;
constexpr u16 R_W = 0x2000;
constexpr u16 R_I = 0x1000;
constexpr u16 R_L = 0x0800;
constexpr u16 R_F = 0x0400;
// A mask of six bits, not a single flag: several may be set at once, so test the masked status
// against zero rather than for equality.
constexpr u16 R_ERRORS_FATAL = 0x003f;

// UCC event and mask bits.
constexpr u32 UCCE_RXF_ALL = 0x000000ff;
constexpr u32 UCCE_TXB_ALL = 0x00ff0000;
constexpr u32 UCCE_BSY = 0x08000000;
constexpr u32 UCCE_TXE = 0x01000000;
constexpr u32 UCCE_GRA = 0x20000000;
// The union of the four receive and transmit values above: 0xff | 0x00ff0000 | 0x08000000 |
// 0x01000000 = 0x09ff00ff. Adding an event to one of those masks means updating this constant by
// hand.
constexpr u32 UCCE_RX_TX_EVENTS = 0x09ff00ff;
// Overlaps UCCE_RX_TX_EVENTS: UCCE_BSY and UCCE_TXE lie in both masks, so code that tests an event
// word against one mask and then the other meets those two bits twice. UCCE_GRA is in this mask
// alone.
constexpr u32 UCCE_OTHER = 0x7f000000;

// The UCC's protocol mode register (upsmr) for Ethernet.
constexpr u32 UCC_GETH_UPSMR_INIT = 0x00002000;
constexpr u32 UCC_GETH_UPSMR_BRO = 0x00000200;
constexpr u32 UCC_GETH_UPSMR_RSH = 0x00100000;
constexpr u32 UCC_GETH_UPSMR_PRO = 0x00400000;
constexpr u32 UCC_GETH_UPSMR_HSE = 0x02000000;
constexpr u32 UCC_GETH_UPSMR_RPM = 0x00080000;
constexpr u32 UCC_GETH_UPSMR_R10M = 0x00040000;
constexpr u32 UCC_GETH_UPSMR_RMM = 0x00001000;
constexpr u32 UCC_GETH_UPSMR_TBIM = 0x00010000;
constexpr u32 UCC_GETH_UPSMR_SGMM = 0x00000020;

// MAC registers, from the start of the controller window.
constexpr unsigned int UGETH_MACCFG1 = 0x100;
constexpr unsigned int UGETH_MACCFG2 = 0x104;
constexpr unsigned int UGETH_IPGIFG = 0x108;
constexpr unsigned int UGETH_HAFDUP = 0x10c;
constexpr unsigned int UGETH_IFSTAT = 0x13c;
constexpr unsigned int UGETH_MACSTNADDR1 = 0x140;
constexpr unsigned int UGETH_MACSTNADDR2 = 0x144;
constexpr unsigned int UGETH_UEMPR = 0x150;
constexpr unsigned int UGETH_USCR = 0x158;
// Start of UEC_HW_STATS_LEN consecutive 32-bit counters; counter i is read at this offset plus 4 *
// i, in the order of the names in the ethtool table.
constexpr unsigned int UGETH_HW_COUNTERS = 0x180;
constexpr u32 MACCFG1_FLOW_RX = 0x20;
constexpr u32 MACCFG1_FLOW_TX = 0x10;
constexpr u32 MACCFG1_ENABLE_RX_TX = 0x05;
// A two-bit field, not two independent flags. Clear it with this mask before setting a mode:
// adding BYTE (0x200) to a register that still holds NIBBLE (0x100) gives 0x300, which is neither.
constexpr u32 MACCFG2_INTERFACE_MODE_MASK = 0x300;
constexpr u32 MACCFG2_INTERFACE_MODE_NIBBLE = 0x100;
constexpr u32 MACCFG2_INTERFACE_MODE_BYTE = 0x200;
constexpr u32 MACCFG2_LC = 0x10;
constexpr u32 MACCFG2_FDX = 0x01;
constexpr unsigned int MACCFG2_PREL_SHIFT = 12;
// The field is four bits wide, so a preamble value must stay within 0 to 15: 7 << 12 is 0x7000 and
// fits, while 16 << 12 is 0x10000 and falls outside the mask.
constexpr u32 MACCFG2_PREL_MASK = 0xf000;
constexpr u32 MACCFG2_INIT = 0x20;
constexpr u16 USCR_HW_STATS = 0x4000;

// Statistics-mode bits.
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE = 0x1;
// The mode bits are independent and may be combined. All three give 0x1 | 0x4 | 0x8 = 0xd and 18 +
// 12 + 24 = 54 counters, laid out as hardware, firmware transmit, then firmware receive.
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX = 0x4;
constexpr u32 UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX = 0x8;
constexpr unsigned int UEC_HW_STATS_LEN = 18;
constexpr unsigned int UEC_TX_FW_STATS_LEN = 12;
constexpr unsigned int UEC_RX_FW_STATS_LEN = 24;
constexpr unsigned int UEC_RX_FW_STATS_WORDS = 23; // the engine's record

// Engine-RAM record sizes.
constexpr unsigned int TX_GLBL_PRAM_SIZE = 192;
constexpr unsigned int TX_THREAD_DATA_SIZE = 104;
constexpr unsigned int SEND_Q_DESC_SIZE = 64;
constexpr unsigned int SCHEDULER_SIZE = 112;
// Twelve 32-bit counters, UEC_TX_FW_STATS_LEN * 4 bytes; the two constants must change together.
constexpr unsigned int TX_FW_STATS_SIZE = 48;
constexpr unsigned int RX_GLBL_PRAM_SIZE = 256;
constexpr unsigned int RX_THREAD_DATA_SIZE = 40;
// 23 words of 4 bytes, matching UEC_RX_FW_STATS_WORDS and not the 24 names in UEC_RX_FW_STATS_LEN.
// A loop over the names has to stop reading one word early or it leaves the record.
constexpr unsigned int RX_FW_STATS_SIZE = 92;
constexpr unsigned int RX_BD_QS_ENTRY_SIZE = 16;
// Room for NUM_BDS_IN_PREFETCHED_BDS descriptors: 4 * 8 bytes = 32.
constexpr unsigned int RX_PREFETCHED_BDS_SIZE = 32;
constexpr unsigned int EXF_GLBL_PARAM_SIZE = 16;
constexpr unsigned int INIT_ENET_PRAM_SIZE = 93;
// One more than the largest thread count in ucc_geth_num_of_threads, whereas the transmit side has
// exactly eight. Loops over the two thread tables therefore need their own bounds.
constexpr unsigned int ENET_INIT_PARAM_MAX_ENTRIES_RX = 9;
constexpr unsigned int ENET_INIT_PARAM_MAX_ENTRIES_TX = 8;

// Offsets in the transmit global parameters.
constexpr unsigned int TXG_TEMODER = 0x00;
constexpr unsigned int TXG_SQPTR = 0x38;
constexpr unsigned int TXG_SCHEDULERBASEPOINTER = 0x3c;
constexpr unsigned int TXG_TXRMONBASEPTR = 0x40;
constexpr unsigned int TXG_TSTATE = 0x44;
constexpr unsigned int TXG_IPHOFFSET = 0x48;
constexpr unsigned int TXG_VTAGTABLE = 0x50;
constexpr unsigned int TXG_TQPTR = 0x70;
constexpr u16 TEMODER_SCHEDULER_ENABLE = 0x2000;
constexpr u16 TEMODER_IP_CHECKSUM_GENERATE = 0x0400;
constexpr u16 TEMODER_PERFORMANCE_OPTIMIZATION_MODE1 = 0x0200;
constexpr u16 TEMODER_RMON_STATISTICS = 0x0100;
constexpr u16 TEMODER_INIT = 0xc000;

// Offsets in the receive global parameters.
constexpr unsigned int RXG_REMODER = 0x00;
constexpr unsigned int RXG_RQPTR = 0x04;
constexpr unsigned int RXG_TYPEORLEN = 0x20;
constexpr unsigned int RXG_RXGSTPACK = 0x23;
constexpr unsigned int RXG_RXRMONBASEPTR = 0x24;
constexpr unsigned int RXG_INTCOALESCINGPTR = 0x30;
constexpr unsigned int RXG_RSTATE = 0x36;
constexpr unsigned int RXG_MRBLR = 0x46;
constexpr unsigned int RXG_RBDQPTR = 0x48;
constexpr unsigned int RXG_MFLR = 0x4c;
constexpr unsigned int RXG_MINFLR = 0x4e;
constexpr unsigned int RXG_MAXD1 = 0x50;
constexpr unsigned int RXG_MAXD2 = 0x52;
constexpr unsigned int RXG_ECAMPTR = 0x54;
// Only four bytes separate this offset from RXG_L3QT, while l2qt in the parameters has eight u8
// entries. There is room for four bits per entry, so the array cannot be copied in byte by byte.
constexpr unsigned int RXG_L2QT = 0x58;
// The same packing applies here: from 0x5c to RXG_VLANTYPE at 0x7c there are 32 bytes for the 64
// entries of l3qt, again four bits per entry.
constexpr unsigned int RXG_L3QT = 0x5c;
constexpr unsigned int RXG_VLANTYPE = 0x7c;
constexpr unsigned int RXG_VLANTCI = 0x7e;
constexpr unsigned int RXG_IADDR_H = 0x80;
constexpr unsigned int RXG_IADDR_L = 0x84;
constexpr unsigned int RXG_GADDR_H = 0x88;
constexpr unsigned int RXG_GADDR_L = 0x8c;
constexpr unsigned int RXG_TADDR = 0x92;
constexpr unsigned int RXG_PADDR = 0x9a;
constexpr unsigned int RXG_EXFGLOBALPARAM = 0xc0;
constexpr u8 RXGSTPACK_ACK = 0x01;
constexpr u32 REMODER_EXTENDED_FEATURES = 0x80000000;
constexpr u32 REMODER_EXTENDED_FILTERING = 0x00000800;
constexpr u32 REMODER_RMON_STATISTICS = 0x00001000;
constexpr u32 REMODER_DYNAMIC_MAX_FRAME_LENGTH = 0x00000008;
constexpr u32 REMODER_DYNAMIC_MIN_FRAME_LENGTH = 0x00000004;
constexpr unsigned int REMODER_VLAN_OPERATION_TAGGED_SHIFT = 22;
// One bit below the tagged field at 22, so a non-tagged value must be 0 or 1; a 2 would shift into
// bit 22 and change the tagged operation instead.
constexpr unsigned int REMODER_VLAN_OPERATION_NON_TAGGED_SHIFT = 21;
constexpr unsigned int REMODER_RX_QOS_MODE_SHIFT = 16;
// Holds 0 to 7 before it runs into the next flag: 8 << 8 is 0x800, the bit of
// REMODER_EXTENDED_FILTERING. A plain count of eight queues therefore cannot be shifted in as it
// stands.
constexpr unsigned int REMODER_NUM_OF_QUEUES_SHIFT = 8;
constexpr u32 REMODER_RX_EXTENDED_FILTERING = 0x00000800;
constexpr u32 REMODER_IP_CHECKSUM_CHECK = 0x00000002;
constexpr u32 REMODER_IP_ADDRESS_ALIGNMENT = 0x00000001;

// Scheduler fields.
constexpr unsigned int SCH_RATE = 0x4c;
constexpr unsigned int SCH_BYTE_TIME = 0x50;
constexpr unsigned int SCH_FRACTION = 0x52;
constexpr unsigned int SCH_STRICT = 0x54;
constexpr unsigned int SCH_ASAP = 0x55;
constexpr unsigned int SCH_EXTRABW = 0x56;
constexpr unsigned int SCH_WEIGHT = 0x58;

// The initialisation record.
constexpr unsigned int INIT_RGFTGFRXGLOBAL = 0x08;
constexpr unsigned int INIT_RXTHREAD = 0x0c;
constexpr unsigned int INIT_TXGLOBAL = 0x38;
constexpr unsigned int INIT_TXTHREAD = 0x3c;
// RGF takes the top four bits of the word and TGF the four below. Values of 3 and 4 combine to
// 0x34000000; a TGF value above 15 would spill into RGF.
constexpr unsigned int ENET_INIT_PARAM_RGF_SHIFT = 28;
constexpr unsigned int ENET_INIT_PARAM_TGF_SHIFT = 24;
// Puts the serial number in the top byte of a 32-bit entry and leaves the low 24 bits free: serial
// number 4 becomes 0x04000000. The -1 that marks an empty enet_init_entry must be filtered out
// before shifting.
constexpr unsigned int ENET_INIT_PARAM_SNUM_SHIFT = 24;
constexpr unsigned int THREAD_RX_PRAM_ALIGNMENT = 128;
constexpr unsigned int THREAD_TX_PRAM_ALIGNMENT = 64;

// Coded thread counts.
enum ucc_geth_num_of_threads : u32 {
    // The codes are not the counts. Codes 3 and 4 mean six and eight threads, so a code has to be
    // translated before it serves as a loop bound or an allocation size.
    UCC_GETH_NUM_OF_THREADS_1 = 1,
    UCC_GETH_NUM_OF_THREADS_2 = 2,
    // Zero is a valid code and means four threads, not none, so a cleared field cannot be taken as
    // unset.
    UCC_GETH_NUM_OF_THREADS_4 = 0,
    UCC_GETH_NUM_OF_THREADS_6 = 3,
    UCC_GETH_NUM_OF_THREADS_8 = 4,
};
constexpr u32 UCC_GETH_RISC_ALLOC_DEFAULT = 3;
constexpr u32 UCC_GETH_RISC_ALLOC_FOUR = 0xf;

// Message-level bits.
constexpr u32 NETIF_MSG_DRV = 0x0001;
constexpr u32 NETIF_MSG_PROBE = 0x0002;
constexpr u32 NETIF_MSG_LINK = 0x0004;
constexpr u32 NETIF_MSG_IFDOWN = 0x0010;
constexpr u32 NETIF_MSG_IFUP = 0x0020;
constexpr u32 NETIF_MSG_RX_ERR = 0x0040;
// Covers the low six bits. NETIF_MSG_RX_ERR is 0x40 and lies outside, so this mask leaves
// receive-error messages off until the level is raised.
constexpr u32 UGETH_MSG_DEFAULT = 0x3f;

// Settings for one UCC, kept apart from the running state so that they outlast a close of the
// interface. The ethtool calls change ring lengths and pause flags here, and initialisation picks
// them up at the next open. Changing a field does not by itself touch the hardware.
struct ucc_eth_params {
    ucc_fast_params uf_info;
    int ipCheckSumCheck;
    int ipCheckSumGenerate;
    int rxExtendedFiltering;
    u32 extendedFilteringChainPointer;
    u16 typeorlen;
    int dynamicMaxFrameLength;
    int dynamicMinFrameLength;
    u8 nonBackToBackIfgPart1;
    u8 nonBackToBackIfgPart2;
    u8 miminumInterFrameGapEnforcement;
    u8 backToBackInterFrameGap;
    int ipAddressAlignment;
    int lengthCheckRx;
    u32 mblinterval;
    u16 nortsrbytetime;
    u8 fracsiz;
    u8 strictpriorityq;
    u8 txasap;
    u8 extrabw;
    int miiPreambleSupress;
    u8 altBebTruncation;
    int altBeb;
    int backPressureNoBackoff;
    int noBackoff;
    int excessDefer;
    u8 maxRetransmission;
    u8 collisionWindow;
    int pro;
    int cap;
    int rsh;
    int rlpb;
    int cam;
    int bro;
    int ecm;
    // Used as a flag, nonzero meaning on. uec_set_pauseparam stores it even while the interface is
    // closed, so it records the requested state and may differ from what MACCFG1 holds.
    int receiveFlowControl;
    int transmitFlowControl;
    u8 maxGroupAddrInHash;
    u8 maxIndAddrInHash;
    u8 prel;
    u16 maxFrameLength;
    u16 minFrameLength;
    u16 maxD1Length;
    u16 maxD2Length;
    u16 vlantype;
    u16 vlantci;
    u32 ecamptr;
    u32 eventRegMask;
    // Written to the upper half of UGETH_UEMPR with extensionField in the lower half, so a change
    // to either means rewriting the whole register from both.
    u16 pausePeriod;
    u16 extensionField;
    of_node *phy_node;
    of_node *tbi_node;
    u8 weightfactor[NUM_TX_QUEUES];
    u8 interruptcoalescingmaxvalue[NUM_RX_QUEUES];
    u8 l2qt[8];
    u8 l3qt[64];
    u32 vtagtable[8];
    u8 iphoffset[8];
    u16 bdRingLenTx[NUM_TX_QUEUES];
    // Lengths count descriptors, not bytes: at 8 bytes each, a length of 16 needs a 128-byte ring.
    // The ethtool ring calls read and change entry 0 of the two length arrays and leave the other
    // queues alone.
    u16 bdRingLenRx[NUM_RX_QUEUES];
    u32 numStationAddresses;
    u32 largestexternallookupkeysize;
    // Decides how many counters ethtool reports, their names and their order. The size, name and
    // value calls each read it afresh, so it must not change between them or the buffers and
    // labels no longer match.
    u32 statisticsMode;
    u32 vlanOperationTagged;
    u32 vlanOperationNonTagged;
    u32 rxQoSMode;
    // Bits that uec_set_pauseparam ORs into the protocol mode register when it applies pause
    // settings to a live interface.
    u32 aufc;
    u32 padAndCrc;
    u32 numThreadsTx;
    u32 numThreadsRx;
    u32 riscTx;
    u32 riscRx;
    int numQueuesTx;
    int numQueuesRx;
};

// One engine thread: its serial number and thread RAM.
struct enet_init_entry {
    int snum; // -1 none
    s32 ram;  // -1 none
};

// A hashed address kept for the engine's group or individual hash.
struct enet_addr_container {
    // Links the entry into group_hash_q or ind_hash_q of the controller. A single node means that
    // an entry can be on one of these lists at a time.
    list_head node;
    u8 address[6];
};

// Per-device state, stored in the private area of the net_device. ug_info points at a parameter
// record that lives on its own, while the register window, PHY and engine-RAM records come and go
// with the interface. Code that may run while it is closed, such as the ethtool calls, has to test
// those pointers before using them.
struct ucc_eth_controller {
    ucc_eth_params *ug_info;
    ucc_fast_channel *uccf;
    u8 *ug_regs; // the MAC window, between initialisation and release
    net_device *ndev;
    device *dev;
    // Engine-RAM records: the offset, -1 when absent, and the mapped address.
    s32 tx_glbl_pram_offset;
    u8 *p_tx_glbl_pram;
    s32 thread_dat_tx_offset;
    u8 *p_thread_data_tx;
    s32 send_q_mem_reg_offset;
    u8 *p_send_q_mem_reg;
    s32 scheduler_offset;
    u8 *p_scheduler;
    s32 tx_fw_statistics_pram_offset;
    // Null while the record is absent. The ethtool statistics call depends on that and reports
    // zeros, so the pointer must be cleared when the engine RAM is given back.
    u8 *p_tx_fw_statistics_pram;
    s32 rx_glbl_pram_offset;
    u8 *p_rx_glbl_pram;
    s32 thread_dat_rx_offset;
    u8 *p_thread_data_rx;
    s32 rx_fw_statistics_pram_offset;
    u8 *p_rx_fw_statistics_pram;
    s32 rx_irq_coalescing_tbl_offset;
    u8 *p_rx_irq_coalescing_tbl;
    s32 rx_bd_qs_tbl_offset;
    u8 *p_rx_bd_qs_tbl;
    s32 exf_glbl_param_offset;
    u8 *p_exf_glbl_param;
    s32 init_enet_param_offset;
    // The initialisation record as built in memory, and its threads.
    u8 *p_init_enet_param_shadow;
    enet_init_entry rx_thread[ENET_INIT_PARAM_MAX_ENTRIES_RX];
    enet_init_entry tx_thread[ENET_INIT_PARAM_MAX_ENTRIES_TX];
    spinlock_t lock;
    // Transmit rings.
    u8 *tx_bd_ring_alloc[NUM_TX_QUEUES]; // the coherent allocation, or null
    // The address as allocated, kept apart from tx_bd_ring_dma, the address of the ring itself. A
    // coherent allocation must be freed with the same pointer and DMA address it returned, so
    // these two must not be adjusted.
    dma_addr_t tx_alloc_dma[NUM_TX_QUEUES];
    // For a ring placed in engine RAM rather than in coherent memory. Release has to know which of
    // the two holds the ring, as they go back to different allocators.
    s32 tx_bd_ring_offset[NUM_TX_QUEUES];
    u8 *p_tx_bd_ring[NUM_TX_QUEUES];
    dma_addr_t tx_bd_ring_dma[NUM_TX_QUEUES];
    u32 tx_bd_ring_bytes[NUM_TX_QUEUES];
    u8 *txBd[NUM_TX_QUEUES];
    u8 *confBd[NUM_TX_QUEUES];
    skbuff **tx_skbuff[NUM_TX_QUEUES];
    u16 skb_curtx[NUM_TX_QUEUES];
    u16 skb_dirtytx[NUM_TX_QUEUES];
    u16 cpucount[NUM_TX_QUEUES];
    // Receive rings.
    u8 *rx_bd_ring_alloc[NUM_RX_QUEUES];
    dma_addr_t rx_alloc_dma[NUM_RX_QUEUES];
    s32 rx_bd_ring_offset[NUM_RX_QUEUES];
    u8 *p_rx_bd_ring[NUM_RX_QUEUES];
    dma_addr_t rx_bd_ring_dma[NUM_RX_QUEUES];
    u32 rx_bd_ring_bytes[NUM_RX_QUEUES];
    u8 *rxBd[NUM_RX_QUEUES];
    skbuff **rx_skbuff[NUM_RX_QUEUES];
    u16 skb_currx[NUM_RX_QUEUES];
    napi_context napi;
    work_item timeout_work;
    list_head group_hash_q;
    list_head ind_hash_q;
    u32 saved_uccm;
    u32 msg_enable;
    u32 phy_interface;
    int max_speed;
    // Null while no PHY is attached. The ethtool calls use this to tell a closed interface,
    // answering -ENODEV for link settings and autonegotiation off for pause.
    phy_device *phydev;
    int oldspeed;
    int oldduplex;
    int oldlink;
    int wol_en;
    of_node *node;
};

// The eight records, filled from the template at start-up.
extern ucc_eth_params ugeth_info[8];
// Const, so per-controller changes land in ugeth_info and the defaults stay intact for the other
// records.
extern const ucc_eth_params ugeth_primary_info;
extern int ucc_geth_debug;
void ucc_geth_copy_template();

// Node reading of the probe: UCC number, clocks, window, interrupt, PHY and
// TBI nodes, interface mode and speed; chooses and fills the record.
[[nodiscard]] int ucc_geth_read_node(of_node *np, ucc_eth_params **info_out, u32 *phy_interface,
                                     int *max_speed);
// Prepares the controller of a fresh device for a parameter record.
void ucc_geth_setup_controller(ucc_eth_controller *ugeth, net_device *dev, ucc_eth_params *ug_info);

// Initialisation and release (ucc_geth_init.cpp).
[[nodiscard]] int ucc_geth_init_controller(ucc_eth_controller *ugeth);
void ucc_geth_release_controller(ucc_eth_controller *ugeth);
// Stops the controller and frees everything the initialisation built.
void ucc_geth_stop_controller(ucc_eth_controller *ugeth);
[[nodiscard]] int ucc_geth_attach_rx_buffer(ucc_eth_controller *ugeth, u8 *bd, int rxQ, int slot);

// Data path and directions (ucc_geth.cpp).
int ucc_geth_start_xmit(skbuff *skb, net_device *dev);
// Under the NAPI contract the result is the receive work done and must not exceed budget;
// returning the full budget keeps the poll scheduled.
int ucc_geth_poll(napi_context *napi, int budget);
int ucc_geth_rx(ucc_eth_controller *ugeth, int rxQ, int budget);
int ucc_geth_tx_confirm(ucc_eth_controller *ugeth, int txQ);
irqreturn_t ucc_geth_irq_handler(int irq, void *info);
[[nodiscard]] int ugeth_enable(ucc_eth_controller *ugeth, int mode);
void ugeth_disable(ucc_eth_controller *ugeth, int mode);
void ucc_geth_set_multi(net_device *dev);
[[nodiscard]] int ucc_geth_set_mac_addr(net_device *dev, void *p);
void ucc_geth_write_station_address(ucc_eth_controller *ugeth, const u8 *a);
void ucc_geth_adjust_link(net_device *dev);
void ucc_geth_timeout(net_device *dev, unsigned int txqueue);

void ucc_eth_set_ethtool_ops(net_device *dev);
extern const ethtool_ops uec_ethtool_ops;

// Descriptor access: rings in ordinary memory are plain big-endian memory,
// rings in engine RAM are reached through the I/O accessors.
u16 ugeth_bd_status(const ucc_eth_controller *ugeth, const u8 *bd);
u16 ugeth_bd_length(const ucc_eth_controller *ugeth, const u8 *bd);
u32 ugeth_bd_buf(const ucc_eth_controller *ugeth, const u8 *bd);
void ugeth_bd_set_status(const ucc_eth_controller *ugeth, u8 *bd, u16 v);
void ugeth_bd_set_length(const ucc_eth_controller *ugeth, u8 *bd, u16 v);
void ugeth_bd_set_buf(const ucc_eth_controller *ugeth, u8 *bd, u32 v);

// The offset is in bytes and the value comes back in CPU order. ug_regs is used without a test, so
// a caller that can run while the interface is closed must check it first, as uec_set_pauseparam
// does.
inline u32 ugeth_read(const ucc_eth_controller *ugeth, unsigned int off) { return ioread32be(ugeth->ug_regs + off); }
// Replaces the whole register, so changing a few bits takes a ugeth_read first. The I/O accessor
// takes the value before the address, the reverse of the argument order here.
inline void ugeth_write(const ucc_eth_controller *ugeth, unsigned int off, u32 v) { iowrite32be(v, ugeth->ug_regs + off); }
