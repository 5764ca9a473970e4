// UCC routing and fast channels over the register model: the routing
// tables, the set-up checks in their order, what a channel writes, and
// its release on every failure.
#include "qe/qe_fixture.h"
#include <morvu/errno.h>

using namespace qetest;

namespace {

// Covers three layers: routing calls that change fields in the shared clock registers, the
// parameter checks of a fast channel, and the full life of a channel from init to free. Init
// validates, allocates the transmit and then the receive FIFO, and routes the clocks. A failure at
// any step must leave the caller's pointer null and the RAM pool as it was. The tests detect a
// leaked FIFO by allocating a probe block and looking at its offset.
constexpr u32 UCC5 = 0x2400;

struct Ucc : qe_fixture {
    void SetUp() override
    {
        qe_fixture::SetUp();
        start();
        // The SDMA buffer holds the first kilobyte; FIFOs come after it.
    }
    ucc_fast_params params()
    {
        // A set that passes every check for UCC5; the failing cases copy it and spoil chosen
        // fields.
        ucc_fast_params p = {};
        p.ucc_num = 4; // UCC5
        p.rx_clock = QE_BRG6;
        p.tx_clock = QE_CLK14;
        p.regs = qemodel::QE_BASE + UCC5;
        p.uccm_mask = 0x12345678;
        p.grant_support = 1;
        p.cdp = 1;
        p.rsyn = 1;
        p.max_rx_buf_length = 1536;
        // Just above the refused 128 and a multiple of 8, unlike the refused 140.
        p.urfs = 136;
        p.urfet = 64;
        p.urfset = 96;
        p.utfs = 256;
        p.utfet = 128;
        p.utftt = 64;
        p.mode = 0x0000000c;
        p.ttx_trx = 0;
        p.tenc = 0x00000000;
        p.renc = 0x00000000;
        p.tcrc = 0x00000080;
        p.synl = 0x00000000;
        return p;
    }
};

TEST_F(Ucc, route_registers_and_shifts)
{
    // UCC numbers 0..7 stand for UCC1..UCC8.
    struct {
        // Even numbers use 0x410 and 0x414, odd ones 0x418 and 0x41c, two UCCs to a register. The
        // rows take the receive field of the first and the transmit field of the second.
        unsigned int ucc;
        qe_clock clk;
        int dir;
        u32 reg, shift;
        u32 code;
    } cases[] = {
        {0, QE_BRG2, COMM_DIR_RX, 0x410, 20, 2},  {2, QE_CLK16, COMM_DIR_TX, 0x410, 0, 10},
        {4, QE_BRG6, COMM_DIR_RX, 0x414, 20, 2},  {6, QE_CLK20, COMM_DIR_TX, 0x414, 0, 8},
        {1, QE_CLK16, COMM_DIR_RX, 0x418, 20, 11}, {3, QE_BRG15, COMM_DIR_TX, 0x418, 0, 3},
        {5, QE_CLK22, COMM_DIR_RX, 0x41c, 20, 8},  {7, QE_BRG13, COMM_DIR_TX, 0x41c, 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ucc);
        // All ones reveal both a field that was not cleared and damage outside it. For the first
        // row the result is 0xff2fffff.
        m.put32(c.reg, 0xffffffff);
        ASSERT_EQ(ucc_route_clock(c.ucc, c.clk, c.dir), 0);
        EXPECT_EQ(m.get32(c.reg), (0xffffffffu & ~(0xfu << c.shift)) | c.code << c.shift);
    }
    // A valid UCC with a clock its route lacks gives -ENOENT, while a bad number or direction
    // gives -EINVAL.
    EXPECT_EQ(ucc_route_clock(4, QE_BRG1, COMM_DIR_RX), -ENOENT) << "not a source of route 2";
    EXPECT_EQ(ucc_route_clock(8, QE_BRG1, COMM_DIR_RX), -EINVAL);
    EXPECT_EQ(ucc_route_clock(0, QE_BRG1, 3), -EINVAL);
    ASSERT_EQ(ucc_route_flag_set(4, true, QE_CMXUCR_TSA), 0);
    EXPECT_EQ(m.get32(0x414) & (0x4000u << 16), 0x4000u << 16);
    ASSERT_EQ(ucc_route_flag_set(4, false, QE_CMXUCR_TSA), 0);
    EXPECT_EQ(m.get32(0x414) & (0x4000u << 16), 0u);
}

TEST_F(Ucc, tdm_clocks_and_syncs)
{
    // Each TDM has four bits per direction. Receive fields start at shift 28 and transmit fields
    // at 12, going down by 4: TDM 5 is the second in 0x408, so 28 - 4 = 24.
    ASSERT_EQ(ucc_route_tdm_clock(5, QE_CLK13, COMM_DIR_RX), 0);
    EXPECT_EQ(m.get32(0x408), 6u << 24);
    ASSERT_EQ(ucc_route_tdm_clock(0, QE_CLK2, COMM_DIR_TX), 0);
    EXPECT_EQ(m.get32(0x404), 5u << 12);
    ASSERT_EQ(ucc_route_tdm_clock(7, QE_CLK3, COMM_DIR_TX), 0);
    // Masked because the same register still holds TDM 5's receive field from above.
    EXPECT_EQ(m.get32(0x408) & (0xfu << 0), 7u);
    // Here an unsuitable clock is -EINVAL, not the -ENOENT of ucc_route_clock.
    EXPECT_EQ(ucc_route_tdm_clock(0, QE_BRG12, COMM_DIR_RX), -EINVAL);
    ASSERT_EQ(ucc_route_tdm_sync(2, QE_BRG11, COMM_DIR_TX), 0);
    EXPECT_EQ(m.get32(0x40c), 2u << 10);
    // The pin source has code 0, so the register keeps the value of the previous call.
    ASSERT_EQ(ucc_route_tdm_sync(0, QE_RSYNC_PIN, COMM_DIR_RX), 0);
    EXPECT_EQ(m.get32(0x40c), 2u << 10);
    // The pin source has to match the direction: the transmit pin cannot serve a receiver.
    EXPECT_EQ(ucc_route_tdm_sync(0, QE_TSYNC_PIN, COMM_DIR_RX), -EINVAL);
    EXPECT_EQ(ucc_route_tdm_sync(8, QE_BRG9, COMM_DIR_RX), -EINVAL);
}

TEST_F(Ucc, mii_management_owner)
{
    // The seed has zeros only in bits 12..14, the owner field; 3 << 12 turns 0x8fff into 0xbfff
    // and the rest must stay.
    m.put32(0x400, 0xffff8fff);
    ASSERT_EQ(ucc_set_qe_mux_mii_mng(3), 0);
    EXPECT_EQ(m.get32(0x400), 0xffffbfffu);
    EXPECT_EQ(ucc_set_qe_mux_mii_mng(8), -EINVAL);
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(4), 0x02800000u);
    // An invalid number gives 0 here, not an error code.
    EXPECT_EQ(ucc_fast_get_qe_cr_subblock(8), 0u);
}

TEST_F(Ucc, set_up_checks_in_order)
{
    // Most rows also spoil a field that is checked later. The first sets UCC number 8 and urfs 1,
    // and only the complaint about the number proves the order.
    struct {
        const char *text;
        void (*bad)(ucc_fast_params &);
    } cases[] = {
        {"ucc_fast_init: illegal UCC number\n", [](ucc_fast_params &p) { p.ucc_num = 8; p.urfs = 1; }},
        {"ucc_fast_init: max_rx_buf_length not aligned\n", [](ucc_fast_params &p) { p.max_rx_buf_length = 1534; p.urfs = 1; }},
        {"ucc_fast_init: urfs is too small\n", [](ucc_fast_params &p) { p.urfs = 128; }},
        {"ucc_fast_init: urfs is not aligned\n", [](ucc_fast_params &p) { p.urfs = 140; p.urfet = 1; }},
        {"ucc_fast_init: urfet is not aligned.\n", [](ucc_fast_params &p) { p.urfet = 1; p.urfset = 1; }},
        {"ucc_fast_init: urfset is not aligned\n", [](ucc_fast_params &p) { p.urfset = 1; p.utfs = 1; }},
        {"ucc_fast_init: utfs is not aligned\n", [](ucc_fast_params &p) { p.utfs = 1; p.utfet = 1; }},
        {"ucc_fast_init: utfet is not aligned\n", [](ucc_fast_params &p) { p.utfet = 1; p.utftt = 1; }},
        {"ucc_fast_init: utftt is not aligned\n", [](ucc_fast_params &p) { p.utftt = 1; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ucc_fast_params p = params();
        c.bad(p);
        seam_log_clear();
        m.writes.clear();
        ucc_fast_channel *ch = nullptr;
        EXPECT_EQ(ucc_fast_init(&p, &ch), -EINVAL);
        EXPECT_TRUE(logged(c.text)) << seam_log();
        EXPECT_EQ(ch, nullptr);
        // All checks come before the first register write, so a refused set leaves the hardware
        // untouched.
        EXPECT_TRUE(m.writes.empty());
    }
    ucc_fast_channel *ch = nullptr;
    EXPECT_EQ(ucc_fast_init(nullptr, &ch), -EINVAL);
}

TEST_F(Ucc, channel_set_up_release_and_enable)
{
    ucc_fast_params p = params();
    ucc_fast_channel *ch = nullptr;
    ASSERT_EQ(ucc_fast_init(&p, &ch), 0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(m.mem[UCC5 + 0x90], 0x13) << "fast type";
    // tcrc (0x80) and mode (0x0c) go in unshifted; the two high bits come from the cdp and rsyn
    // flags. The enable bits 0x30 stay clear until ucc_fast_enable.
    EXPECT_EQ(m.get32(UCC5 + 0x00), 0x04000000u | 0x00010000u | 0x80u | 0x0cu);
    // The transmit FIFO is placed first, right after the 1024 reserved bytes; its 256 bytes put
    // the receive FIFO at 1280.
    EXPECT_EQ(ch->ucc_fast_tx_virtual_fifo_base_offset, 1024);
    EXPECT_EQ(ch->ucc_fast_rx_virtual_fifo_base_offset, 1024 + 256);
    EXPECT_EQ(m.get32(UCC5 + 0x2c), 1024u);
    EXPECT_EQ(m.get32(UCC5 + 0x20), 1024u + 256);
    EXPECT_EQ(m.get16(UCC5 + 0x24), 136);
    EXPECT_EQ(m.get16(UCC5 + 0x28), 64);
    EXPECT_EQ(m.get16(UCC5 + 0x2a), 96);
    EXPECT_EQ(m.get16(UCC5 + 0x30), 256);
    EXPECT_EQ(m.get16(UCC5 + 0x34), 128);
    EXPECT_EQ(m.get16(UCC5 + 0x38), 64);
    EXPECT_EQ((m.get32(0x414) >> 20) & 0xf, 2u) << "UCC5 receive clock BRG6";
    EXPECT_EQ((m.get32(0x414) >> 16) & 0xf, 6u) << "transmit clock CLK14";
    EXPECT_EQ(m.get32(0x414) & (0x8000u << 16), 0x8000u << 16) << "grant";
    EXPECT_EQ(m.get32(UCC5 + 0x14), 0x12345678u);
    EXPECT_EQ(m.get32(UCC5 + 0x10), 0xffffffffu);
    EXPECT_EQ(ch->mrblr, 1536);

    ucc_fast_enable(ch, COMM_DIR_RX | COMM_DIR_TX);
    EXPECT_EQ(m.get32(UCC5) & 0x30, 0x30u);
    EXPECT_TRUE(ch->enabled_rx && ch->enabled_tx);
    ucc_fast_disable(ch, COMM_DIR_TX);
    // Of the two enable bits 0x20 is receive and 0x10 transmit, so stopping one direction leaves
    // the other running.
    EXPECT_EQ(m.get32(UCC5) & 0x30, 0x20u);
    EXPECT_FALSE(ch->enabled_tx);
    ucc_fast_transmit_on_demand(ch);
    EXPECT_EQ(m.get16(UCC5 + 0x08), 0x8000);

    seam_log_clear();
    ucc_fast_dump_regs(ch);
    static const char *names[] = {"gumr  :", "upsmr :", "utodr :", "udsr  :", "ucce  :", "uccm  :",
                                  "uccs  :", "urfb  :", "urfs  :", "urfet :", "urfset:", "utfb  :",
                                  "utfs  :", "utfet :", "utftt :", "utpt  :", "urtry :", "guemr :"};
    // The dump prints the zero-based number, so UCC5 appears as UCC4.
    const char *at = strstr(seam_log(), "UCC4 Fast registers:\n");
    ASSERT_NE(at, nullptr) << seam_log();
    ASSERT_NE(strstr(at, "Base address: 0x"), nullptr);
    // Each search starts at the previous match, so the names must appear in exactly this order.
    for (const char *n : names) {
        const char *next = strstr(at, n);
        ASSERT_NE(next, nullptr) << n;
        at = next;
    }
    EXPECT_NE(strstr(seam_log(), "uccm  : addr=0x"), nullptr);
    EXPECT_NE(strstr(seam_log(), ", val=0x12345678\n"), nullptr);
    EXPECT_NE(strstr(seam_log(), "guemr : addr=0x"), nullptr);
    EXPECT_NE(strstr(seam_log(), ", val=0x13\n"), nullptr);

    ucc_fast_free(ch);
    EXPECT_EQ(cpm_muram_alloc(16, 8), 1024) << "both FIFOs returned";
    ucc_fast_free(nullptr);
}

TEST_F(Ucc, clock_failures_release_the_channel)
{
    // These errors surface after the FIFOs have been allocated, so init has to undo its own work.
    // Rows with tsa set take the TDM routes, and the last one needs a valid receive clock to get
    // as far as the transmit clock.
    struct {
        const char *text;
        void (*bad)(ucc_fast_params &);
    } cases[] = {
        {"ucc_fast_init: illegal value for RX clock\n", [](ucc_fast_params &p) { p.rx_clock = QE_BRG1; }},
        {"ucc_fast_init: illegal value for TX clock\n", [](ucc_fast_params &p) { p.tx_clock = QE_CLK1; }},
        {"ucc_fast_init: illegal value for RX clock", [](ucc_fast_params &p) { p.tsa = 1; p.rx_clock = QE_BRG1; }},
        {"ucc_fast_init: illegal value for TX clock", [](ucc_fast_params &p) {
             p.tsa = 1;
             p.rx_clock = QE_BRG3;
             p.tx_clock = QE_CLK4;
             p.tx_sync = QE_BRG16;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ucc_fast_params p = params();
        c.bad(p);
        seam_log_clear();
        ucc_fast_channel *ch = nullptr;
        EXPECT_EQ(ucc_fast_init(&p, &ch), -EINVAL);
        EXPECT_TRUE(logged(c.text)) << seam_log();
        EXPECT_EQ(ch, nullptr);
        s32 probe = cpm_muram_alloc(16, 8);
        EXPECT_EQ(probe, 1024) << "no FIFO left behind";
        // The probe must go back, or the next row would find 1024 taken and fail.
        cpm_muram_free(probe);
    }
    // Without a receive clock only the transmit side is routed.
    ucc_fast_params p = params();
    p.rx_clock = QE_CLK_NONE;
    // Failed attempts above may have left a receive route behind; zeroing the register makes the
    // later check meaningful.
    m.put32(0x414, 0);
    ucc_fast_channel *ch = nullptr;
    ASSERT_EQ(ucc_fast_init(&p, &ch), 0);
    EXPECT_EQ((m.get32(0x414) >> 20) & 0xf, 0u);
    ucc_fast_free(ch);
}

} // namespace
