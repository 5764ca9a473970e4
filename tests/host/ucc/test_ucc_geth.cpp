// The UCC Ethernet driver over the QUICC Engine's register model: node
// reading, the controller initialisation with its engine records and its
// clean release on every failure, transmit and receive through the rings
// with the engine's side played by tests/host/ucc/ucc_model.h, receive
// filtering and the ethtool table.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "net/skb_test.h"
#include "qe/qe_fixture.h"
#include "ucc/ucc_model.h"
#include <morvu/netdevice.h>
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <net/rtnetlink.h>
#include <net/dev_path.h>
#include <morvu/hardirq.h>
#include <net/ethernet.h>
#include <net/ethtool.h>
#include <uapi/socket.h>

// Runs the UCC Ethernet driver against an in-memory model of the QUICC Engine and checks the
// registers, engine RAM, descriptors and counters it leaves behind. The fixture installs the
// model, loads a device tree and starts the engine; a test then makes a device, usually
// initialises the controller, and calls the driver's entry points while a player object acts as
// the hardware on the rings. Received frames end up in one global list through a receive handler.
// Teardown releases the controller and compares engine RAM and pages with the figures taken at
// set-up, so every fixture test is also a leak check.
extern void (*seam_msleep_hook)(u32 msecs);

namespace {

constexpr u32 UCC1 = 0x2000; // the first UCC's window in the engine block
// These are offsets from the start of the engine block, the form the model's get32 and put32 take.
// The driver's own accesses carry QE_BASE on top, which the write hook subtracts.
constexpr u32 UCCE = UCC1 + 0x10;
constexpr u32 UCCM = UCC1 + 0x14;
constexpr u32 UPSMR = UCC1 + 0x04;

// Filled by tap with whole frames, header included. SetUp empties it, and a test that expects one
// frame per step empties it between steps.
std::vector<std::vector<u8>> seen;
// Takes each frame before the network stack does. It frees the buffer itself, and the consumed
// result tells the caller not to touch it again.
int tap(skbuff **pskb)
{
    skbuff *skb = *pskb;
    // The data pointer is already past the Ethernet header, so the header is fetched from the 14
    // bytes before it and the length is made up again: a 100-byte frame arrives with len 86 and is
    // recorded as 86 + 14 = 100.
    std::vector<u8> b(skb->len + ETH_HLEN);
    memcpy(b.data(), skb->data - ETH_HLEN, ETH_HLEN);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data() + ETH_HLEN, (int)skb->len), 0);
    seen.push_back(b);
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

// Builds a broadcast frame with a fixed EtherType and a body that depends on the seed, so frames
// that are swapped or mixed up compare unequal. Byte 20 with seed 7 is 20 * 11 + 7 = 227. The
// length must be at least 14, since the type bytes are written without a check.
std::vector<u8> frame_of(size_t len, u8 seed)
{
    std::vector<u8> f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = (u8)(i * 11 + seed);
    memset(f.data(), 0xff, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

struct UccGeth : skb_env {
    qemodel::model m;
    seam_mmio_model *saved = nullptr;
    std::unique_ptr<oftest::loaded_tree> tree;
    device dmadev;
    u64 dmamask = 0xffffffff;
    net_device *ndev = nullptr;
    ucc_eth_controller *ug = nullptr;
    uccmodel::engine eng;
    // Free engine RAM before a device exists. A test that loads another tree restarts the engine
    // and has to measure this again, or teardown compares with a stale figure.
    size_t muram_avail = 0;
    unsigned int msleeps = 0;
    // The register hooks are plain function pointers without a context argument, so they find the
    // running fixture here.
    static UccGeth *cur;

    // The engine's answers: graceful stops complete, events clear on a
    // written one.
    static void wr32(phys_addr_t a, u32 v)
    {
        UccGeth *t = cur;
        u32 off = (u32)(a - qemodel::QE_BASE);
        // The event register clears the bits written as one. With 0x00010001 pending, writing 0x1
        // leaves 0x00010000. The early return matters, because a plain store afterwards would set
        // the very bits just acknowledged.
        if (off == UCCE) {
            t->m.put32(off, t->m.get32(off) & ~v);
            return;
        }
        // The model takes the write first; the completion of a stop command is then added on top.
        // The answer is therefore there before the driver's first look, and its wait for the stop
        // ends at once.
        qemodel::wr32(a, v);
        if (off == QE_CP_CECR) {
            u32 cmd = v & 0x3f;
            if (cmd == QE_GRACEFUL_STOP_TX)
                t->m.put32(UCCE, t->m.get32(UCCE) | UCCE_GRA);
            // A stop can be issued while no device exists or before its receive record is
            // allocated. The two checks keep a null pointer or the offset -1 from being used to
            // address the model's memory.
            if (cmd == QE_GRACEFUL_STOP_RX && t->ug && t->ug->rx_glbl_pram_offset >= 0)
                t->m.mem[qemodel::MURAM_OFF + t->ug->rx_glbl_pram_offset + RXG_RXGSTPACK] |= RXGSTPACK_ACK;
        }
    }
    seam_mmio_model mmio = {qemodel::rd32, wr32, qemodel::rd8, qemodel::wr8, qemodel::rd16, qemodel::wr16};

    // Restarts the engine on a new tree, with the given text added to the engine node and the
    // given number of snums. The ASSERTs inside leave only this helper, not the calling test.
    void load(const std::string &extra, const std::string &snums = "28")
    {
        // The old tree is dropped first on purpose: the assignment below would build the new one
        // while the old one still existed.
        tree.reset();
        qetest::reset_qe_state();
        qetest::tree_opts o;
        o.qe_extra = "fsl,qe-num-snums = <" + snums + ">;\n" + extra;
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("ucc", qetest::tree_text(o)));
        ASSERT_NE(of_root, nullptr);
        ASSERT_EQ(qe_startup(), 0) << seam_log();
    }

    void SetUp() override
    {
        skb_env::SetUp();
        cur = this;
        seen.clear();
        // The model and its hooks must be in place before load, because starting the engine
        // already accesses registers.
        qemodel::current() = &m;
        saved = seam_mmio;
        seam_mmio = &mmio;
        seam_ktime_set(m.now_ns);
        seam_msleep_hook = [](u32) { cur->msleeps++; };
        seam_log_clear();
        load("");
        ucc_geth_copy_template();
        memset(&dmadev, 0, sizeof(dmadev));
        device_initialize(&dmadev);
        dmadev.kobj.name = "ucc";
        dmadev.dma_mask = &dmamask;
        dmadev.coherent_dma_mask = 0xffffffff;
        // Both baselines are taken after the engine has started and before any device exists, so
        // what the engine itself keeps is not counted as a leak.
        muram_avail = gen_pool_avail(muram_pool);
        pages_before = pa_pages_in_use();
    }

    // Makes an uninitialised controller on the first UCC from the primary template. The tweak runs
    // after the defaults so that it can override any of them, and before the set-up that is given
    // the parameters; being a plain function pointer, it accepts only lambdas without captures. A
    // previous device has to go through free_device first, or its pointer is overwritten and lost.
    void make_device(void (*tweak)(ucc_eth_params *) = nullptr)
    {
        ucc_eth_params *p = &ugeth_info[0];
        *p = ugeth_primary_info;
        p->uf_info.ucc_num = 0;
        p->uf_info.regs = qemodel::QE_BASE + UCC1;
        p->uf_info.rx_clock = QE_CLK11;
        p->uf_info.tx_clock = QE_CLK12;
        if (tweak)
            tweak(p);
        ndev = alloc_etherdev(sizeof(ucc_eth_controller));
        ASSERT_NE(ndev, nullptr);
        ndev->dev.parent = &dmadev;
        ug = static_cast<ucc_eth_controller *>(netdev_priv(ndev));
        ucc_geth_setup_controller(ug, ndev, p);
        ug->phy_interface = PHY_INTERFACE_MODE_MII;
        ug->max_speed = 100;
        static constexpr u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(ndev->dev_addr, mac, 6);
        rtnl_lock();
        ASSERT_EQ(netdev_rx_handler_register(ndev, tap, nullptr), 0);
        rtnl_unlock();
        // A new player for each device, so that no ring position carries over from the one before.
        eng = {};
        eng.ug = ug;
    }

    // May be called twice: loops call it after each case and TearDown calls it again, when the
    // null check ends it. It also serves devices whose controller was never initialised.
    void free_device()
    {
        if (!ndev)
            return;
        // The controller lives in the network device's private area, so it is released, and its
        // poll context removed, before free_netdev takes that memory away.
        ucc_geth_release_controller(ug);
        netif_napi_del(&ug->napi);
        rtnl_lock();
        netdev_rx_handler_unregister(ndev);
        rtnl_unlock();
        free_netdev(ndev);
        ndev = nullptr;
        ug = nullptr;
    }

    void TearDown() override
    {
        // Runs while the model is still installed, since releasing a controller may still access
        // registers. The hooks are put back only at the end.
        free_device();
        EXPECT_EQ(gen_pool_avail(muram_pool), muram_avail) << "engine RAM left behind";
        // The buffer caches hold on to pages after the frames are freed. They are emptied before
        // the page count is compared, otherwise cached pages would look like a leak.
        skb_napi_free_cache_flush();
        drain(&skb_napi_cache.page);
        drain(&skb_netdev_frag_cache);
        EXPECT_EQ(pa_pages_in_use(), pages_before);
        qetest::reset_qe_state();
        tree.reset();
        seam_msleep_hook = nullptr;
        seam_mmio = saved;
        qemodel::current() = nullptr;
        cur = nullptr;
    }

    // Engine RAM as the engine sees it.
    u32 ram32(s32 off) const { return m.get32(qemodel::MURAM_OFF + (u32)off); }
    u16 ram16(s32 off) const { return m.get16(qemodel::MURAM_OFF + (u32)off); }
    u32 mac(u32 reg) const { return m.get32(UCC1 + reg); }
    // Counts the set bits of the snum bitmap, one bit for each snum. With 64-bit words, snum 70 is
    // bit 6 of word 1.
    static unsigned int snums_taken()
    {
        unsigned int n = 0;
        for (unsigned int i = 0; i < qe_snum_count; i++)
            n += (qe_snum_state[i / (8 * sizeof(unsigned long))] >> (i % (8 * sizeof(unsigned long)))) & 1;
        return n;
    }

    // Puts the frame in one page with 128 bytes of headroom. The buffer takes the page over, so
    // freeing it after transmission also returns the page, which the page count at teardown relies
    // on. The frame has to fit in the rest of the page along with the buffer's shared information.
    skbuff *tx_skb(const std::vector<u8> &f)
    {
        struct page *head = alloc_pages(GFP_KERNEL, 0);
        skbuff *skb = build_skb(page_address(head), PAGE_SIZE);
        skb_reserve(skb, 128);
        memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
        skb->dev = ndev;
        skb->queue_index = 0;
        return skb;
    }
    netdev_queue *txq() { return netdev_get_tx_queue(ndev, 0); }
    static bool logged(const char *s) { return strstr(seam_log(), s) != nullptr; }
};
UccGeth *UccGeth::cur;

// ---------------------------------------------------------------------------
// Node reading.

TEST_F(UccGeth, reads_unit_clocks_and_interface_from_the_node)
{
    // Unit numbers in the node count from one and the records from zero: device-id 2 selects
    // record 1, while cell-index 0 and 9 fall outside and give -ENODEV. In those error rows the
    // columns after the error are not looked at.
    struct node_case {
        const char *props;
        const char *snums;
        int err;
        int index;   // record chosen
        u32 mode;
        int speed;
        const char *log;
    } cases[] = {
        {"cell-index = <9>;", "28", -ENODEV, 0, 0, 0, nullptr},
        {"cell-index = <0>;", "28", -ENODEV, 0, 0, 0, nullptr},
        {"device-id = <2>;", "28", 0, 1, PHY_INTERFACE_MODE_MII, 100, nullptr},
        {"cell-index = <1>; phy-connection-type = \"RGMII-ID\";", "28", 0, 0, PHY_INTERFACE_MODE_RGMII_ID, 1000,
         nullptr},
        {"cell-index = <1>; phy-connection-type = \"rmii\";", "28", 0, 0, PHY_INTERFACE_MODE_RMII, 100, nullptr},
        {"cell-index = <1>; phy-connection-type = \"token-ring\";", "28", 0, 0, PHY_INTERFACE_MODE_MII, 100,
         nullptr},
        {"cell-index = <1>; phy-connection-type = \"sgmii\";", "76", 0, 0, PHY_INTERFACE_MODE_SGMII, 1000, nullptr},
        {"cell-index = <1>; phy-handle = <&phy0>;", "28", 0, 0, PHY_INTERFACE_MODE_MII, 10, nullptr},
        {"cell-index = <1>; phy-handle = <&phy7>;", "28", 0, 0, PHY_INTERFACE_MODE_RGMII, 1000, nullptr},
        {"cell-index = <1>; phy-handle = <&phy10>;", "28", 0, 0, PHY_INTERFACE_MODE_SGMII, 1000, nullptr},
        {"cell-index = <1>; phy-handle = <&phy11>;", "28", 0, 0, PHY_INTERFACE_MODE_MII, 100, nullptr},
        {"cell-index = <1>; phy-handle = <&phyx>;", "28", 0, 0, PHY_INTERFACE_MODE_MII, 100, nullptr},
    };
    // When the node names no connection type, the PHY node's interface number decides. 0 gives MII
    // at 10, 7 gives RGMII and 10 gives SGMII, both at 1000. An unknown number such as 11, or no
    // number at all, falls back to MII at 100.
    const std::string phys = "phy0: p0 { interface = <0>; }; phy7: p7 { interface = <7>; };"
                             "phy10: p10 { interface = <10>; }; phy11: p11 { interface = <11>; }; phyx: px { };";
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.props);
        load(phys + "ucc@2000 { device_type = \"network\"; compatible = \"ucc_geth\"; reg = <0x2000 0x200>;"
                    "rx-clock-name = \"none\"; tx-clock-name = \"clk12\"; " +
                 std::string(c.props) + " };",
             c.snums);
        // load rebuilds the tree and the engine but not the driver's parameter records. Copying
        // the template again removes what the previous case wrote into them.
        ucc_geth_copy_template();
        of_node *np = of_find_node_by_path("/qe@e0100000/ucc@2000");
        ASSERT_NE(np, nullptr);
        ucc_eth_params *info = nullptr;
        u32 mode = 0;
        int speed = 0;
        ASSERT_EQ(ucc_geth_read_node(np, &info, &mode, &speed), c.err);
        if (c.err)
            continue;
        EXPECT_EQ(info, &ugeth_info[c.index]);
        EXPECT_EQ(info->uf_info.ucc_num, c.index);
        EXPECT_EQ(info->uf_info.regs, qemodel::QE_BASE + 0x2000);
        EXPECT_EQ(info->uf_info.tx_clock, QE_CLK12);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(speed, c.speed);
        // Gigabit links get larger FIFOs and more threads; the 10 and 100 rows all expect the
        // small set.
        const bool gig = c.speed == 1000;
        EXPECT_EQ(info->uf_info.urfs, gig ? 4096 : 512);
        EXPECT_EQ(info->uf_info.utftt, gig ? 4096 : 256);
        EXPECT_EQ(info->numThreadsTx, gig ? (u32)UCC_GETH_NUM_OF_THREADS_4 : (u32)UCC_GETH_NUM_OF_THREADS_1);
        // The size of the snum pool matters only in the gigabit rows: 76 snums allow six receive
        // threads, 28 allow four.
        const u32 rx_gig = !strcmp(c.snums, "76") ? UCC_GETH_NUM_OF_THREADS_6 : UCC_GETH_NUM_OF_THREADS_4;
        EXPECT_EQ(info->numThreadsRx, gig ? rx_gig : (u32)UCC_GETH_NUM_OF_THREADS_1);
        // A successful read leaves node references in the record. They are dropped and cleared
        // here because the records outlive the tree, which the next load destroys.
        of_node_put(info->phy_node);
        of_node_put(info->tbi_node);
        info->phy_node = info->tbi_node = nullptr;
    }
    // Back to the default tree. The engine has been restarted, so its free RAM is measured again
    // for the check at teardown.
    load("");
    muram_avail = gen_pool_avail(muram_pool);
}

TEST_F(UccGeth, refuses_missing_or_out_of_range_clocks)
{
    // The rows that test the transmit clock give a valid receive clock, so only one fault is
    // present in each. They also fix the limit: 40 is accepted as a receive clock number and 41 is
    // refused.
    struct clock_case {
        const char *props;
        const char *log;
    } cases[] = {
        {"tx-clock-name = \"clk12\";", "ucc_geth_driver: missing rx-clock-name property"},
        {"rx-clock = <41>; tx-clock-name = \"clk12\";", "ucc_geth_driver: invalid rx-clock property"},
        {"rx-clock-name = \"brg17\"; tx-clock-name = \"clk12\";", "ucc_geth_driver: invalid rx-clock-name property"},
        {"rx-clock = <40>;", "ucc_geth_driver: missing tx-clock-name property"},
        {"rx-clock = <40>; tx-clock = <99>;", "ucc_geth_driver: invalid tx-clock property"},
    };
    for (const clock_case &c : cases) {
        SCOPED_TRACE(c.props);
        load("ucc@2000 { device_type = \"network\"; compatible = \"ucc_geth\"; reg = <0x2000 0x200>;"
             "cell-index = <1>; " +
             std::string(c.props) + " };");
        // Cleared after the load, so a match can only come from reading the node.
        seam_log_clear();
        ucc_eth_params *info = nullptr;
        u32 mode = 0;
        int speed = 0;
        EXPECT_EQ(ucc_geth_read_node(of_find_node_by_path("/qe@e0100000/ucc@2000"), &info, &mode, &speed),
                  -EINVAL);
        EXPECT_TRUE(logged(c.log)) << seam_log();
    }
    load("");
    muram_avail = gen_pool_avail(muram_pool);
}

// ---------------------------------------------------------------------------
// Initialisation.

TEST_F(UccGeth, initialises_engine_records_and_mac_for_one_queue)
{
    make_device();
    // Engine start-up may have issued commands of its own. Both lists are emptied together because
    // they are parallel: entry k of one is the data word of command k in the other.
    m.commands.clear();
    m.command_data.clear();
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    // Transmit: one queue, engine statistics, no scheduler.
    EXPECT_EQ(ram16(ug->tx_glbl_pram_offset + TXG_TEMODER), 0xc100);
    // An offset of -1 means that nothing is allocated; teardown and the failure tests depend on
    // that convention.
    EXPECT_EQ(ug->scheduler_offset, -1);
    EXPECT_EQ(ram32(ug->tx_glbl_pram_offset + TXG_SCHEDULERBASEPOINTER), 0u);
    EXPECT_EQ(ram32(ug->tx_glbl_pram_offset + TXG_TSTATE), 0x30000000u);
    EXPECT_EQ(ram32(ug->tx_glbl_pram_offset + TXG_TXRMONBASEPTR), (u32)ug->tx_fw_statistics_pram_offset);
    EXPECT_EQ(ram32(ug->send_q_mem_reg_offset), (u32)ug->tx_bd_ring_dma[0]);
    // The send queue entry names the first and the last descriptor. Sixteen descriptors of 8 bytes
    // put the last one 15 * 8 = 120 bytes in.
    EXPECT_EQ(ram32(ug->send_q_mem_reg_offset + 0x0c), (u32)ug->tx_bd_ring_dma[0] + 15 * 8);
    // Receive: statistics on, one queue, the record's fixed fields.
    EXPECT_EQ(ram32(ug->rx_glbl_pram_offset + RXG_REMODER), 0x1000u);
    EXPECT_EQ(ram16(ug->rx_glbl_pram_offset + RXG_MRBLR), 1536);
    EXPECT_EQ(ram16(ug->rx_glbl_pram_offset + RXG_MFLR), 1534);
    EXPECT_EQ(ram16(ug->rx_glbl_pram_offset + RXG_MINFLR), 64);
    EXPECT_EQ(ram16(ug->rx_glbl_pram_offset + RXG_TYPEORLEN), 0x0c00);
    EXPECT_EQ(m.mem[qemodel::MURAM_OFF + ug->rx_glbl_pram_offset + RXG_RSTATE], 0x30);
    EXPECT_EQ(ram32(ug->rx_bd_qs_tbl_offset + 8), (u32)ug->rx_bd_ring_dma[0]);
    EXPECT_EQ(ram32(ug->rx_irq_coalescing_tbl_offset + 4), 1u);
    EXPECT_EQ(ram32(ug->rx_irq_coalescing_tbl_offset + 8), 1u);
    for (int j = 0; j < 4; j++)
        EXPECT_EQ(ram16(ug->rx_glbl_pram_offset + RXG_PADDR + 8 * j), 0xffff);
    // MAC: flow control both ways and enabled; gaps, half duplex, the
    // interface at 100 with pad/CRC and the preamble; the address.
    EXPECT_EQ(mac(UGETH_MACCFG1), 0x35u);
    EXPECT_EQ(mac(UGETH_IPGIFG), 0x40605060u);
    EXPECT_EQ(mac(UGETH_HAFDUP), 0x00a1f037u);
    EXPECT_EQ(mac(UGETH_MACCFG2), 0x7000u | 0x100 | 0x20 | 0x4);
    // The station address is stored back to front: 02:11:22:33:44:55 puts 55 44 33 22 in the first
    // register and 11 02 in the upper half of the second.
    EXPECT_EQ(mac(UGETH_MACSTNADDR1), 0x55443322u);
    EXPECT_EQ(mac(UGETH_MACSTNADDR2), 0x11020000u);
    EXPECT_EQ(m.get32(UPSMR) & (UCC_GETH_UPSMR_HSE | UCC_GETH_UPSMR_INIT), UCC_GETH_UPSMR_HSE | UCC_GETH_UPSMR_INIT);
    // Each queue has its own event bit, receive from bit 0 and transmit from bit 16. One queue
    // each way gives 0x1 and 0x10000.
    EXPECT_EQ(m.get32(UCCM), 0x7f000000u | 0x1 | 0x10000);
    // Every receive descriptor holds a buffer and belongs to the engine.
    for (unsigned int i = 0; i < 32; i++) {
        const u8 *bd = ug->p_rx_bd_ring[0] + 8 * i;
        // Only descriptor 31 carries the wrap bit, which sends the engine back to the start of the
        // ring.
        EXPECT_EQ(ugeth_bd_status(ug, bd), (u16)(R_E | R_I | (i == 31 ? R_W : 0))) << i;
        EXPECT_NE(ugeth_bd_buf(ug, bd) & ~63u, 0u);
        EXPECT_EQ(ugeth_bd_buf(ug, bd) & 63u, 0u) << "data on a 64-byte boundary";
    }
    // An idle transmit ring has nothing marked ready; the last descriptor keeps just its wrap bit.
    EXPECT_EQ(ugeth_bd_status(ug, ug->p_tx_bd_ring[0] + 8 * 15), T_W);
    // The initialisation command, with the record it named.
    ASSERT_FALSE(m.commands.empty());
    // Other commands may come before the initialisation, so the list is searched by the low six
    // bits, which hold the command code.
    size_t k = 0;
    while (k < m.commands.size() && (m.commands[k] & 0x3f) != QE_INIT_TX_RX)
        k++;
    ASSERT_LT(k, m.commands.size());
    EXPECT_EQ(m.commands[k] & 0xffe00000u, QE_CR_SUBBLOCK_UCCFAST1);
    EXPECT_EQ((m.commands[k] >> 6) & 0xff, QE_CR_PROTOCOL_ETHERNET);
    // The command's data word is the record's offset in engine RAM. That RAM has already been
    // handed back, but the model still holds the bytes because nothing has reused them, so the
    // record can be read after the fact.
    const s32 rec = (s32)m.command_data[k];
    EXPECT_EQ(m.mem[qemodel::MURAM_OFF + rec], 0x06);
    EXPECT_EQ(m.mem[qemodel::MURAM_OFF + rec + 1], 0x30);
    EXPECT_EQ(m.mem[qemodel::MURAM_OFF + rec + 2], 0xff);
    EXPECT_EQ(ram16(rec + 4), 0x0400);
    EXPECT_EQ(ram32(rec + INIT_RGFTGFRXGLOBAL), 1u << 28 | 1u << 24 | (u32)ug->rx_glbl_pram_offset | 3);
    // A thread entry packs the snum into the top byte, the thread's RAM offset below it and 3 into
    // the lowest bits. The alignment to 128 or 64 bytes checked further down keeps those low bits
    // of the offset free.
    EXPECT_EQ(ram32(rec + INIT_RXTHREAD), (u32)ug->rx_thread[0].snum << 24 | 3) << "first entry has no RAM";
    EXPECT_EQ(ram32(rec + INIT_RXTHREAD + 4), (u32)ug->rx_thread[1].snum << 24 | (u32)ug->rx_thread[1].ram | 3);
    EXPECT_EQ(ram32(rec + INIT_TXGLOBAL), (u32)ug->tx_glbl_pram_offset | 3);
    EXPECT_EQ(ram32(rec + INIT_TXTHREAD), (u32)ug->tx_thread[0].snum << 24 | (u32)ug->tx_thread[0].ram | 3);
    EXPECT_EQ(ug->rx_thread[1].ram % 128, 0);
    EXPECT_EQ(ug->tx_thread[0].ram % 64, 0);
    // Two receive entries and one transmit entry, each with an snum of its own.
    EXPECT_EQ(snums_taken(), 3u);
    EXPECT_EQ(ug->init_enet_param_offset, -1) << "the record's RAM goes back after the command";
    EXPECT_TRUE(ug->uccf->enabled_rx && ug->uccf->enabled_tx);

    // Stopping alone must return every snum and all engine RAM, without waiting for the device to
    // be freed.
    ucc_geth_stop_controller(ug);
    EXPECT_EQ(snums_taken(), 0u);
    EXPECT_EQ(gen_pool_avail(muram_pool), muram_avail);
}

TEST_F(UccGeth, two_transmit_queues_enable_the_scheduler)
{
    make_device([](ucc_eth_params *p) { p->numQueuesTx = 2; });
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    // The mode word differs from the one-queue value of 0xc100, and the scheduler now has RAM and
    // is named in the transmit record.
    EXPECT_EQ(ram16(ug->tx_glbl_pram_offset + TXG_TEMODER), 0xe101);
    ASSERT_GE(ug->scheduler_offset, 0);
    EXPECT_EQ(ram32(ug->tx_glbl_pram_offset + TXG_SCHEDULERBASEPOINTER), (u32)ug->scheduler_offset);
    EXPECT_EQ(ram32(ug->scheduler_offset + SCH_RATE), 0x80u);
    EXPECT_EQ(ram16(ug->scheduler_offset + SCH_BYTE_TIME), 5);
    EXPECT_EQ(m.mem[qemodel::MURAM_OFF + ug->scheduler_offset + SCH_STRICT], 0xff);
    EXPECT_EQ(ram32(ug->rx_glbl_pram_offset + RXG_REMODER) & 0x1000u, 0x1000u);
    // The second queue's entry starts 64 bytes after the first.
    EXPECT_EQ(ram32(ug->send_q_mem_reg_offset + 64), (u32)ug->tx_bd_ring_dma[1]);
    // Transmit event bits for queues 0 and 1: 0x10000 and 0x20000.
    EXPECT_EQ(m.get32(UCCM) & 0x00030000u, 0x00030000u);
    // A frame counts in queue 0's ready counter.
    ASSERT_EQ(ucc_geth_start_xmit(tx_skb(frame_of(60, 1)), ndev), NETDEV_TX_OK);
    EXPECT_EQ(ram16(ug->scheduler_offset + 0x00), 1);
}

TEST_F(UccGeth, refuses_bad_parameters_with_their_messages)
{
    // Each tweak breaks one field of a parameter set that is otherwise accepted. Rules with two
    // halves get two rows: a ring of 30 is long enough but no multiple of 4, and a ring of 4 is a
    // multiple but too short. Likewise 1500 falls between 11 * 128 = 1408 and 12 * 128 = 1536.
    struct param_case {
        void (*tweak)(ucc_eth_params *);
        const char *log;
    } cases[] = {
        {[](ucc_eth_params *p) { p->bdRingLenRx[0] = 30; },
         "ucc_geth_driver: Rx BD ring length must be multiple of 4, no smaller than 8"},
        {[](ucc_eth_params *p) { p->bdRingLenRx[0] = 4; },
         "ucc_geth_driver: Rx BD ring length must be multiple of 4, no smaller than 8"},
        {[](ucc_eth_params *p) { p->bdRingLenTx[0] = 1; }, "ucc_geth_driver: Tx BD ring length must be no smaller than 2"},
        {[](ucc_eth_params *p) { p->uf_info.bd_mem_part = 1; }, "ucc_geth_driver: Bad memory partition value"},
        {[](ucc_eth_params *p) { p->uf_info.max_rx_buf_length = 1500; },
         "ucc_geth_driver: max_rx_buf_length must be non-zero multiple of 128"},
        {[](ucc_eth_params *p) { p->l3qt[63] = 1; },
         "ucc_geth_driver: IP priority table entry must not be larger than number of Rx queues"},
        {[](ucc_eth_params *p) { p->cam = 1; }, "ucc_geth_driver: If cam mode is chosen, must supply cam ptr"},
        {[](ucc_eth_params *p) { p->numThreadsRx = 5; }, "ucc_geth_driver: Bad number of Rx threads value"},
        {[](ucc_eth_params *p) { p->nonBackToBackIfgPart1 = 0x70; },
         "ucc_geth_driver: IPGIFG initialization parameter too large"},
        {[](ucc_eth_params *p) { p->collisionWindow = 64; },
         "ucc_geth_driver: Half Duplex initialization parameter too large"},
        {[](ucc_eth_params *p) { p->largestexternallookupkeysize = 0x40; },
         "ucc_geth_driver: Invalid largest External Lookup Key Size"},
        {[](ucc_eth_params *p) { p->prel = 2; }, "ucc_geth_driver: Preamble length must be between 3 and 7 inclusive"},
        {[](ucc_eth_params *p) { p->rxExtendedFiltering = 1; }, "ucc_geth_driver: Null Extended Filtering Chain Pointer"},
    };
    for (const param_case &c : cases) {
        SCOPED_TRACE(c.log);
        make_device(c.tweak);
        seam_log_clear();
        EXPECT_EQ(ucc_geth_init_controller(ug), -EINVAL);
        EXPECT_TRUE(logged(c.log)) << seam_log();
        EXPECT_EQ(gen_pool_avail(muram_pool), muram_avail);
        EXPECT_EQ(snums_taken(), 0u);
        // A refusal must leave no fast-controller object behind, as well as no engine RAM or snum.
        EXPECT_EQ(ug->uccf, nullptr);
        free_device();
    }
    // 8 is the shortest receive ring accepted, so the refusal of 4 above is not an off-by-one of
    // the limit.
    make_device([](ucc_eth_params *p) { p->bdRingLenRx[0] = 8; });
    EXPECT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
}

// Whatever allocation fails, nothing of the engine or the rings stays.
TEST_F(UccGeth, failed_initialisation_leaves_no_engine_ram_snum_or_ring)
{
    int failures = 0;
    // n is how many allocations may succeed before one fails, so each round fails one step later
    // than the last. The loop ends when n is large enough for the whole initialisation to pass.
    for (long n = 0;; n++) {
        make_device();
        // Counted after make_device, whose own allocations are still alive when the comparison is
        // made.
        const long objects = seam_live_objects();
        seam_fail_allocations_after(n);
        int err = ucc_geth_init_controller(ug);
        // Injection is turned off before anything else runs, so the checks and free_device are not
        // hit by it.
        seam_fail_allocations_after(-1);
        if (err == 0) {
            free_device();
            break;
        }
        failures++;
        EXPECT_EQ(err, -ENOMEM) << n;
        EXPECT_EQ(gen_pool_avail(muram_pool), muram_avail) << n;
        EXPECT_EQ(snums_taken(), 0u) << n;
        EXPECT_EQ(seam_live_objects(), objects) << n;
        free_device();
        // Bounds the loop in case the initialisation keeps failing however many allocations are
        // allowed.
        ASSERT_LT(n, 2000);
    }
    // Guards the test itself: if injection stopped reaching the driver, the first round would
    // succeed and the checks above would be skipped.
    EXPECT_GT(failures, 3);
    // Engine RAM running out part-way, at every size left over.
    unsigned int ram_failures = 0;
    for (unsigned long left = 0; left <= 4096; left += 64) {
        make_device();
        size_t avail = gen_pool_avail(muram_pool);
        ASSERT_GT(avail, left);
        // The filler takes everything except the wanted remainder, so the initialisation runs dry
        // at a different allocation as the remainder grows from 0 to 4096 in steps of 64.
        s32 filler = cpm_muram_alloc(avail - left, 8);
        ASSERT_GE(filler, 0);
        int err = ucc_geth_init_controller(ug);
        if (err) {
            ram_failures++;
            // Free RAM must be back to the remainder, not to the fixture's baseline, because the
            // filler is still held.
            EXPECT_EQ(gen_pool_avail(muram_pool), left) << left;
            EXPECT_EQ(snums_taken(), 0u) << left;
        } else {
            // With enough RAM left the initialisation may succeed, and the controller then has to
            // give its share back before the filler goes.
            ucc_geth_stop_controller(ug);
        }
        cpm_muram_free(filler);
        free_device();
    }
    EXPECT_GT(ram_failures, 10u);
}

// ---------------------------------------------------------------------------
// Transmit and receive.

TEST_F(UccGeth, transmit_fills_the_ring_and_confirmation_frees_it)
{
    make_device();
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    std::vector<std::vector<u8>> sent;
    // The queue must still be open before each of the 16 frames and stopped only after the last.
    // Length and seed both vary, so every frame can be told from its neighbours.
    for (int i = 0; i < 16; i++) {
        EXPECT_FALSE(netif_tx_queue_stopped(txq())) << i;
        sent.push_back(frame_of(60 + i, (u8)i));
        ASSERT_EQ(ucc_geth_start_xmit(tx_skb(sent.back()), ndev), NETDEV_TX_OK);
    }
    EXPECT_TRUE(netif_tx_queue_stopped(txq())) << "a ring of 16 is full after 16 frames";
    const u8 *last = ug->p_tx_bd_ring[0] + 15 * 8;
    // The sixteenth frame is 60 + 15 = 75 bytes long. Filling the descriptor has to keep the wrap
    // bit, or the engine would run off the end of the ring.
    EXPECT_EQ(ugeth_bd_status(ug, last), (u16)(T_R | T_W | T_I | T_L));
    EXPECT_EQ(ugeth_bd_length(ug, last), 75);
    // Nothing is confirmed while the engine holds the descriptors.
    EXPECT_EQ(ucc_geth_tx_confirm(ug, 0), 0);
    for (int i = 0; i < 3; i++) {
        std::vector<u8> out;
        ASSERT_TRUE(eng.tx_send(&out));
        EXPECT_EQ(out, sent[i]);
    }
    // Three sent frames give three confirmations, and the freed descriptors reopen the stopped
    // queue.
    EXPECT_EQ(ucc_geth_tx_confirm(ug, 0), 3);
    EXPECT_FALSE(netif_tx_queue_stopped(txq()));
    EXPECT_EQ(ndev->stats.tx_packets, 3u);
    // Three more fit, then it is full again; the ring wraps.
    for (int i = 0; i < 3; i++) {
        sent.push_back(frame_of(100, (u8)(50 + i)));
        ASSERT_EQ(ucc_geth_start_xmit(tx_skb(sent.back()), ndev), NETDEV_TX_OK);
    }
    EXPECT_TRUE(netif_tx_queue_stopped(txq()));
    // Nineteen frames were queued and three have gone, so sixteen remain. Comparing them in order
    // shows that frames 16 to 18, placed in the reused descriptors, leave after the older ones.
    for (size_t i = 3; i < sent.size(); i++) {
        std::vector<u8> out;
        ASSERT_TRUE(eng.tx_send(&out)) << i;
        EXPECT_EQ(out, sent[i]) << i;
    }
    EXPECT_EQ(ucc_geth_tx_confirm(ug, 0), 16);
    EXPECT_EQ(ndev->stats.tx_packets, 19u);
    // Frames still held at release are unmapped and freed there (the
    // teardown checks the pages came back).
    ASSERT_EQ(ucc_geth_start_xmit(tx_skb(frame_of(64, 9)), ndev), NETDEV_TX_OK);
}

TEST_F(UccGeth, receive_delivers_on_first_or_last_and_drops_the_rest)
{
    make_device();
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    const std::vector<u8> f = frame_of(100, 7);
    // The length is what the descriptor reports, including the 4-byte FCS: 104 for the 100-byte
    // frame. The limits are tested on both sides at the short end, where 18 = 14 + 4 passes and 17
    // is dropped, and at the long end 1537 is one more than the 1536-byte buffer.
    struct rx_case {
        const char *name;
        u16 flags;
        u16 length;
        bool delivered;
    } cases[] = {
        {"first and last", R_F | R_L, 104, true},
        {"last only", R_L, 104, true},
        {"first only", R_F, 104, true},
        {"neither", 0, 104, false},
        {"an error bit", R_F | R_L | 0x0004, 104, false},
        {"shorter than a header and FCS", R_F | R_L, 17, false},
        {"no length at all", R_F | R_L, 2, false},
        {"longer than the buffer", R_F | R_L, 1537, false},
        {"shortest with a header", R_F | R_L, 18, true},
    };
    // Running totals over all rounds. Eight rounds of nine cases use 72 descriptors, which is
    // twice round the ring of 32 and eight more.
    unsigned long drops = 0, frames = 0;
    // Twice round the ring of 32: every buffer is replaced after use.
    for (int round = 0; round < 8; round++)
        for (const rx_case &c : cases) {
            SCOPED_TRACE(c.name);
            seen.clear();
            ASSERT_TRUE(eng.rx_put(f.data(), f.size(), c.flags, c.length));
            // A dropped frame is not counted in the result, although its descriptor is used up.
            EXPECT_EQ(ucc_geth_rx(ug, 0, 64), c.delivered ? 1 : 0);
            if (c.delivered) {
                frames++;
                ASSERT_EQ(seen.size(), 1u);
                // The FCS is cut off before delivery, so the shortest accepted length of 18
                // delivers a bare 14-byte header.
                EXPECT_EQ(seen[0].size(), (size_t)c.length - 4);
                EXPECT_EQ(0, memcmp(seen[0].data(), f.data(), seen[0].size()));
            } else {
                drops++;
                EXPECT_TRUE(seen.empty());
            }
            EXPECT_EQ(ndev->stats.rx_dropped, drops);
            EXPECT_EQ(ndev->stats.rx_packets, frames);
        }
    // The budget stops the walk; the rest waits for the next poll.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(eng.rx_frame(f));
    // Two of the five frames use up the budget, the next call takes the other three, and the last
    // finds the ring empty.
    EXPECT_EQ(ucc_geth_rx(ug, 0, 2), 2);
    EXPECT_EQ(ucc_geth_rx(ug, 0, 64), 3);
    EXPECT_EQ(ucc_geth_rx(ug, 0, 64), 0);
}

TEST_F(UccGeth, poll_confirms_receives_and_unmasks_when_done)
{
    make_device();
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    napi_enable(&ug->napi);
    // Marks the poll as scheduled, the state in which the softirq would call it; the poll is then
    // called by hand and can complete properly.
    ASSERT_TRUE(napi_schedule_prep(&ug->napi));
    m.put32(UCCM, 0x7f000000);
    ASSERT_EQ(ucc_geth_start_xmit(tx_skb(frame_of(60, 1)), ndev), NETDEV_TX_OK);
    ASSERT_TRUE(eng.tx_send());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(eng.rx_frame(frame_of(64, (u8)i)));
    // The transmit confirmation is done in the same poll but not counted, so the result is the
    // three received frames. As 3 is below the budget of 64, the poll is finished and turns the
    // ring events masked above back on.
    EXPECT_EQ(ucc_geth_poll(&ug->napi, 64), 3);
    EXPECT_EQ(ndev->stats.tx_packets, 1u);
    EXPECT_EQ(m.get32(UCCM), 0x7f000000u | UCCE_RX_TX_EVENTS);
    napi_disable(&ug->napi);
}

TEST_F(UccGeth, interrupt_masks_ring_events_and_counts_errors)
{
    // The receive softirq's state is shared by the whole program, so it is started only if nothing
    // has done so yet.
    if (!softnet.poll_list.next)
        softnet_start();
    make_device();
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    napi_enable(&ug->napi);
    ASSERT_TRUE(eng.rx_frame(frame_of(64, 3)));
    // Busy and transmit error are ring events too, and counted.
    m.put32(UCCE, UCCE_BSY | UCCE_TXE | 0x1 | 0x10000 | 0x80000000);
    // The events were planted with put32, which bypasses the write hook. The handler's
    // acknowledgement does go through the hook, so the bits it writes are cleared and the top bit,
    // absent from the mask 0x7f010001, stays pending.
    EXPECT_EQ(ucc_geth_irq_handler(0, ndev), IRQ_RET_HANDLED);
    EXPECT_EQ(m.get32(UCCE), 0x80000000u) << "an event outside the mask stays";
    EXPECT_EQ(m.get32(UCCM) & UCCE_RX_TX_EVENTS, 0u) << "ring events wait for the poll";
    EXPECT_EQ(m.get32(UCCM), 0x7f010001u & ~UCCE_RX_TX_EVENTS);
    EXPECT_EQ(ndev->stats.tx_errors, 1u);
    EXPECT_EQ(ndev->stats.rx_errors, 1u);
    // The scheduled poll, run by the receive softirq the interrupt raised,
    // takes the frame and unmasks the ring events. (Calling the poll here
    // directly would let a softirq run it a second time from inside.)
    irq_stat.__softirq_pending &= ~(1u << NET_RX_SOFTIRQ);
    // The pending bit was cleared by hand because the softirq is called directly here.
    net_rx_softirq(nullptr);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(list_empty(&softnet.poll_list));
    EXPECT_EQ(m.get32(UCCM) & UCCE_RX_TX_EVENTS, UCCE_RX_TX_EVENTS);
    napi_disable(&ug->napi);
}

// Link changes reprogram duplex and speed with the controller quiesced;
// the reduced modes carry the 10 Mb/s bit in the mode register.
TEST_F(UccGeth, link_changes_set_duplex_speed_and_the_reduced_mode_bit)
{
    make_device();
    // Set between making the device and initialising it, so that the controller is brought up in
    // this mode.
    ug->phy_interface = PHY_INTERFACE_MODE_RGMII;
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    napi_enable(&ug->napi);
    phy_device phy = {};
    phy.attached_dev = ndev;
    ug->phydev = &phy;
    // The rows run in order on one controller and build on each other. The 1000 row leaves the 10
    // Mb/s bit as the first row set it. The unsupported 2500 changes nothing, so the 100
    // half-duplex settings remain. The link-down row clears the remembered speed but leaves the
    // registers alone.
    struct link_case {
        int link, speed, duplex;
        u32 iface; // MAC configuration 2 interface field
        bool r10m;
        bool fdx;
        int oldspeed;
        const char *log;
    } cases[] = {
        {1, 10, 1, 0x100, true, true, 10, "Link is Up"},
        {1, 1000, 1, 0x200, true, true, 1000, nullptr},
        {1, 100, 0, 0x100, false, false, 100, nullptr},
        {1, 2500, 0, 0x100, false, false, 100, "ucc_geth_driver: eth%d: Ack!  Speed (2500) is not 10/100/1000!"},
        {0, 100, 0, 0x100, false, false, 0, "Link is Down"},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.speed);
        seam_log_clear();
        phy.link = c.link;
        phy.speed = c.speed;
        phy.duplex = c.duplex;
        ucc_geth_adjust_link(ndev);
        EXPECT_EQ(mac(UGETH_MACCFG2) & MACCFG2_INTERFACE_MODE_MASK, c.iface);
        EXPECT_EQ((mac(UGETH_MACCFG2) & MACCFG2_FDX) != 0, c.fdx);
        EXPECT_EQ((m.get32(UPSMR) & UCC_GETH_UPSMR_R10M) != 0, c.r10m);
        EXPECT_EQ(ug->oldspeed, c.oldspeed);
        if (c.log) {
            std::string want = c.log;
            size_t at = want.find("eth%d");
            if (at != std::string::npos)
                want.replace(at, 5, ndev->name);
            EXPECT_TRUE(logged(want.c_str())) << seam_log();
        }
        // Both directions run again after the change.
        EXPECT_TRUE(ug->uccf->enabled_rx && ug->uccf->enabled_tx);
    }
    // Link down also forgets the duplex. -1 matches neither half nor full, so the next link-up
    // counts as a change.
    EXPECT_EQ(ug->oldduplex, -1);
    EXPECT_EQ(ug->oldlink, 0);
    // The PHY is a local variable, so the pointer is cleared before teardown releases the
    // controller.
    ug->phydev = nullptr;
    napi_disable(&ug->napi);
}

// ---------------------------------------------------------------------------
// Filtering and the address.

TEST_F(UccGeth, receive_mode_and_station_address)
{
    make_device();
    sockaddr sa = {};
    static constexpr u8 a1[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    memcpy(sa.sa_data, a1, 6);
    EXPECT_EQ(ucc_geth_set_mac_addr(ndev, &sa), 0) << "down: stored only";
    EXPECT_EQ(0, memcmp(ndev->dev_addr, a1, 6));
    // The lowest bit of the first byte marks a group address, which cannot be a station's own; the
    // all-zero address is refused as well.
    sa.sa_data[0] = 0x01;
    EXPECT_EQ(ucc_geth_set_mac_addr(ndev, &sa), -EADDRNOTAVAIL);
    memset(sa.sa_data, 0, 6);
    EXPECT_EQ(ucc_geth_set_mac_addr(ndev, &sa), -EADDRNOTAVAIL);

    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    // The address set while the device was down reaches the registers through the initialisation,
    // in the same reversed order as before.
    EXPECT_EQ(mac(UGETH_MACSTNADDR1), 0xeeddccbbu);
    EXPECT_EQ(mac(UGETH_MACSTNADDR2), 0xaa020000u);
    // Marks the device as running without opening it, so the next address change must go straight
    // to the registers. The flag is cleared again at the end of the test.
    ndev->state |= 1ul << __LINK_STATE_START;
    static constexpr u8 a2[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    memcpy(sa.sa_data, a2, 6);
    EXPECT_EQ(ucc_geth_set_mac_addr(ndev, &sa), 0);
    EXPECT_EQ(mac(UGETH_MACSTNADDR1), 0x05040302u);
    EXPECT_EQ(mac(UGETH_MACSTNADDR2), 0x01020000u);

    const s32 rx = ug->rx_glbl_pram_offset;
    static constexpr u8 g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, g2[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x09};
    rtnl_lock();
    ASSERT_EQ(dev_mc_add(ndev, g1), 0);
    ASSERT_EQ(dev_mc_add(ndev, g2), 0);
    rtnl_unlock();
    m.commands.clear();
    ndev->flags &= ~(IFF_PROMISC | IFF_ALLMULTI);
    ucc_geth_set_multi(ndev);
    unsigned int sets = 0;
    for (u32 w : m.commands)
        sets += (w & 0x3f) == QE_SET_GROUP_ADDRESS;
    // One command for each address in the list.
    EXPECT_EQ(sets, 2u);
    // The temporary address holds the last one, each pair swapped.
    EXPECT_EQ(ram16(rx + RXG_TADDR), 0x0900);
    EXPECT_EQ(ram16(rx + RXG_TADDR + 2), 0x0000);
    EXPECT_EQ(ram16(rx + RXG_TADDR + 4), 0x3333);
    // For single addresses the driver leaves the filter words alone and hands each address to the
    // engine by command, so in the model they stay zero.
    EXPECT_EQ(ram32(rx + RXG_GADDR_H), 0u);
    ndev->flags |= IFF_ALLMULTI;
    ucc_geth_set_multi(ndev);
    // Accepting all multicast needs no commands: both filter words become all ones, and
    // promiscuous mode must stay off.
    EXPECT_EQ(ram32(rx + RXG_GADDR_H), 0xffffffffu);
    EXPECT_EQ(ram32(rx + RXG_GADDR_L), 0xffffffffu);
    EXPECT_EQ(m.get32(UPSMR) & UCC_GETH_UPSMR_PRO, 0u);
    ndev->flags |= IFF_PROMISC;
    ucc_geth_set_multi(ndev);
    EXPECT_EQ(m.get32(UPSMR) & UCC_GETH_UPSMR_PRO, UCC_GETH_UPSMR_PRO);
    ndev->state &= ~(1ul << __LINK_STATE_START);
    rtnl_lock();
    ASSERT_EQ(dev_mc_del(ndev, g1), 0);
    ASSERT_EQ(dev_mc_del(ndev, g2), 0);
    rtnl_unlock();
}

// ---------------------------------------------------------------------------
// ethtool.

TEST_F(UccGeth, statistics_names_follow_the_mode)
{
    make_device();
    const ethtool_ops *ops = &uec_ethtool_ops;
    // The mode is a set of bits that add groups of names: 0x1 gives 18, 0x4 gives 12, and 0xd
    // holds both plus a third group, leaving 54 - 18 - 12 = 24 for it. 0x2 selects no group.
    struct mode_case {
        u32 mode;
        int count;
        const char *first, *last;
    } cases[] = {
        {0xd, 54, "tx-64-frames", "rx-ip-checksum-errors"},
        {0x1, 18, "tx-64-frames", "rx-dropped-frames"},
        {0x4, 12, "tx-single-collision", "tx-jumbo-frames"},
        {0x2, 0, nullptr, nullptr},
        {0x0, 0, nullptr, nullptr},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.mode);
        ug->ug_info->statisticsMode = c.mode;
        ASSERT_EQ(ops->string_set_size(ndev, ETH_SS_STATS), c.count);
        // Room for 60 names of 32 bytes, prefilled with a marker. The first byte after the set
        // must still hold it; for an empty set that is byte 0.
        std::vector<u8> names(32 * 60, 0xa5);
        ops->fill_strings(ndev, ETH_SS_STATS, names.data());
        if (c.count) {
            EXPECT_STREQ(reinterpret_cast<char *>(names.data()), c.first);
            EXPECT_STREQ(reinterpret_cast<char *>(names.data() + 32 * (c.count - 1)), c.last);
        }
        EXPECT_EQ(names[32 * c.count], 0xa5) << "nothing past the set";
    }
    EXPECT_EQ(ops->string_set_size(ndev, 0), -EOPNOTSUPP);
}

TEST_F(UccGeth, statistics_read_registers_and_engine_records)
{
    make_device();
    const ethtool_ops *ops = &uec_ethtool_ops;
    // Prefilled with 7, so the zeros expected from a closed device must really be written.
    std::vector<u64> v(54, 7);
    ops->fill_statistics(ndev, nullptr, v.data());
    EXPECT_EQ(v, std::vector<u64>(54, 0)) << "closed: zeros";
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    // The three sources get separate ranges, 100, 200 and 300 upwards, so a value in the wrong
    // place shows where it came from. In the output they follow one another at 0, 18 and 30.
    for (u32 i = 0; i < 18; i++)
        m.put32(UCC1 + UGETH_HW_COUNTERS + 4 * i, 100 + i);
    for (u32 i = 0; i < 12; i++)
        m.put32(qemodel::MURAM_OFF + (u32)ug->tx_fw_statistics_pram_offset + 4 * i, 200 + i);
    for (u32 i = 0; i < 23; i++)
        m.put32(qemodel::MURAM_OFF + (u32)ug->rx_fw_statistics_pram_offset + 4 * i, 300 + i);
    // The word after the receive record is not the record's.
    m.put32(qemodel::MURAM_OFF + (u32)ug->rx_fw_statistics_pram_offset + 92, 0xdeadbeef);
    ops->fill_statistics(ndev, nullptr, v.data());
    for (u32 i = 0; i < 18; i++)
        EXPECT_EQ(v[i], 100u + i);
    for (u32 i = 0; i < 12; i++)
        EXPECT_EQ(v[18 + i], 200u + i);
    for (u32 i = 0; i < 23; i++)
        EXPECT_EQ(v[30 + i], 300u + i);
    // The receive record has 23 words, or 92 bytes. Reading a 24th for the last name would return
    // the marker planted right behind it.
    EXPECT_EQ(v[53], 0u) << "rx-ip-checksum-errors has no word in the record";
}

TEST_F(UccGeth, ring_sizes_are_checked_and_stored_while_down)
{
    make_device();
    const ethtool_ops *ops = &uec_ethtool_ops;
    // 6 is below the minimum, and 10 is above it but no multiple of 4. The last row is accepted
    // and stays stored, which the initialisation at the end relies on.
    struct ring_case {
        u32 rx, tx;
        int err;
        const char *log;
    } cases[] = {
        {12, 2, 0, nullptr},
        {6, 16, -EINVAL, "RxBD ring size must be no smaller than 8"},
        {10, 16, -EINVAL, "RxBD ring size must be multiple of 4"},
        {16, 1, -EINVAL, "TxBD ring size must be no smaller than 2"},
        {64, 32, 0, nullptr},
    };
    for (const ring_case &c : cases) {
        SCOPED_TRACE(c.rx);
        seam_log_clear();
        // A refused request must change neither ring, not even the one whose size was valid, so
        // both sizes are read before and after.
        ioc_ring_sizes before = {};
        ops->read_ring_sizes(ndev, &before);
        ioc_ring_sizes r = {};
        r.rx_pending = c.rx;
        r.tx_pending = c.tx;
        EXPECT_EQ(ops->write_ring_sizes(ndev, &r), c.err);
        ioc_ring_sizes after = {};
        ops->read_ring_sizes(ndev, &after);
        if (c.err) {
            EXPECT_TRUE(logged(c.log)) << seam_log();
            EXPECT_EQ(after.rx_pending, before.rx_pending);
            EXPECT_EQ(after.tx_pending, before.tx_pending);
        } else {
            EXPECT_EQ(after.rx_pending, c.rx);
            EXPECT_EQ(after.rx_mini_pending, c.rx);
            EXPECT_EQ(after.rx_jumbo_pending, c.rx);
            EXPECT_EQ(after.tx_pending, c.tx);
            EXPECT_EQ(after.rx_max_pending, 0xffffu);
            EXPECT_EQ(after.tx_max_pending, 0xffffu);
        }
    }
    ndev->state |= 1ul << __LINK_STATE_START;
    seam_log_clear();
    ioc_ring_sizes r = {};
    r.rx_pending = 16;
    r.tx_pending = 8;
    // While the device runs, even valid sizes are refused, and without a message.
    EXPECT_EQ(ops->write_ring_sizes(ndev, &r), -EBUSY);
    EXPECT_STREQ(seam_log(), "");
    ndev->state &= ~(1ul << __LINK_STATE_START);
    // The stored lengths take effect at the next initialisation.
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    // The last accepted row asked for 32 transmit descriptors, so the last one now lies 31 * 8 =
    // 248 bytes in. The refused 8 would have given 56.
    EXPECT_EQ(ram32(ug->send_q_mem_reg_offset + 0x0c), (u32)ug->tx_bd_ring_dma[0] + 31 * 8);
}

TEST_F(UccGeth, pause_applies_at_once_without_autonegotiation)
{
    make_device();
    const ethtool_ops *ops = &uec_ethtool_ops;
    ioc_pause p = {};
    ops->read_pause(ndev, &p);
    EXPECT_EQ(p.rx_pause, 1u);
    EXPECT_EQ(p.tx_pause, 1u);
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    phy_device phy = {};
    phy.autoneg = 0;
    ug->phydev = &phy;
    // 0x20 follows receive pause and 0x10 transmit pause; 0x05 must survive each change. The last
    // row switches both on, and the autonegotiation part below starts from that.
    struct pause_case {
        u32 rx, tx;
        u32 maccfg1;
    } cases[] = {
        {1, 0, 0x20 | 0x05},
        {0, 0, 0x05},
        {0, 1, 0x10 | 0x05},
        {1, 1, 0x30 | 0x05},
    };
    for (const pause_case &c : cases) {
        ioc_pause w = {};
        w.rx_pause = c.rx;
        w.tx_pause = c.tx;
        EXPECT_EQ(ops->write_pause(ndev, &w), 0);
        EXPECT_EQ(mac(UGETH_MACCFG1), c.maccfg1) << c.rx << c.tx;
        EXPECT_EQ(mac(UGETH_UEMPR), 0xf0000000u);
    }
    // With autonegotiation the request waits for the next open.
    phy.autoneg = 1;
    ndev->state |= 1ul << __LINK_STATE_START;
    seam_log_clear();
    ioc_pause w = {};
    EXPECT_EQ(ops->write_pause(ndev, &w), 0);
    // The register still holds the last row's value although the request, all zeros, was accepted.
    // Until the interface is opened again, the stored setting and the hardware differ, and
    // read_pause below reports the stored one.
    EXPECT_EQ(mac(UGETH_MACCFG1), 0x35u);
    EXPECT_TRUE(logged("Please re-open the interface"));
    ioc_pause r = {};
    ops->read_pause(ndev, &r);
    EXPECT_EQ(r.autoneg, 1u);
    EXPECT_EQ(r.rx_pause, 0u);
    ndev->state &= ~(1ul << __LINK_STATE_START);
    ug->phydev = nullptr;
}

TEST_F(UccGeth, driver_information_dump_and_link_settings)
{
    make_device();
    const ethtool_ops *ops = &uec_ethtool_ops;
    ioc_driver_info info = {};
    ops->read_driver_info(ndev, &info);
    EXPECT_STREQ(info.driver, "ucc_geth");
    EXPECT_STREQ(info.bus_info, "QUICC ENGINE");
    EXPECT_EQ(ops->register_dump_size(ndev), 512);
    // 128 words of 4 bytes make up the 512 bytes reported. A closed device has to leave the buffer
    // untouched.
    std::vector<u32> dump(128, 0);
    ops->read_register_dump(ndev, nullptr, dump.data());
    EXPECT_EQ(dump, std::vector<u32>(128, 0)) << "closed: left as zeroed";
    link_mode_settings ks = {};
    // No PHY is attached in this test, so link settings can be neither read nor written.
    EXPECT_EQ(ops->read_link_settings(ndev, &ks), -ENODEV);
    EXPECT_EQ(ops->write_link_settings(ndev, &ks), -ENODEV);
    ASSERT_EQ(ucc_geth_init_controller(ug), 0) << seam_log();
    ops->read_register_dump(ndev, nullptr, dump.data());
    // The dump is indexed by register offset divided by 4, which puts the event mask at offset
    // 0x14 in word 5.
    EXPECT_EQ(dump[UGETH_MACCFG1 / 4], 0x35u);
    EXPECT_EQ(dump[UGETH_HAFDUP / 4], 0x00a1f037u);
    EXPECT_EQ(dump[0x14 / 4], m.get32(UCCM));
    ops->write_message_level(ndev, 0x7);
    EXPECT_EQ(ops->read_message_level(ndev), 0x7u);
}

} // namespace
