// The chip's register commands and data transfers over spi-mem: the phases
// of each op, the ready poll with its deadline and error states, verified
// status and configuration writes, quad enable, and reads and programs
// with the bounce buffer and direct mappings. The chip sits behind a test
// controller whose memory table answers every op from a small model.
#include "spi/spi_test_util.h"
#include "support/pa_fixture.h"
#include <cstring>
#include <vector>
#include <morvu/errno.h>
#include <morvu/mtd/spi-nor.h>
#include <morvu/spi-mem.h>
#include <morvu/vmalloc.h>
#include "seam.h"
#include "spi_nor_chip.h"

using namespace spi_nor_test;

namespace {

// Most tests here make core calls on nor, let them run into the flash model, and compare the ops
// the model recorded with the expected opcodes, addresses and data. SetUp fills nor by hand,
// without a scan, and links it through mem to a device on a controller whose mem_table is
// chip_table; chip tells that table which model to answer from. Registers, fault switches and
// recorded ops live in flash and carry over between the steps of one test, so steps clear
// flash.ops and reset what they depend on. The later tests enter through the MTD calls, which
// reach nor through nor.mtd, and one test swaps spimem for host_ops.
struct SpiNorOps : SpiCore {
    nor_chip flash;
    spi_mem_dev mem{};
    spi_nor_params params{};
    spi_nor_device nor{};
    u8 bounce[256];

    void SetUp() override
    {
        SpiCore::SetUp();
        chip = &flash;
        spi_controller *c = make(nullptr, -1, 1);
        // Quad lines are offered here by the controller and asked for in e.mode by the device; the
        // 1-1-4 and 1-4-4 reads below put data, or address and data, on four lines.
        c->mode_caps |= SPIM_TX_QUAD | SPIM_RX_QUAD;
        c->mem_table = &chip_table;
        ASSERT_EQ(add(c), 0);
        spi_board_entry e{};
        strcpy(e.modalias, "flash");
        e.mode = SPIM_TX_QUAD | SPIM_RX_QUAD;
        spi_device *spi = spi_new_device(c, &e);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
        // null device.
        ASSERT_NE(spi, nullptr);
        // mem and nor point at each other: the core goes from nor to mem to send an op, and mem
        // carries nor as its driver's data.
        mem = {spi, &nor, "flash"};
        mutex_init(&nor.lock);
        nor.spimem = &mem;
        nor.bounce_buf = bounce;
        nor.bounce_size = sizeof(bounce);
        // The parameters are a member of the fixture, so a test can change a hook or the erase
        // layout between two calls and the next call sees it.
        nor.params = &params;
        nor.addr_width = 3;
        nor.page_size = 256;
        nor.read_opcode = 0x03;
        nor.program_opcode = 0x02;
        nor.erase_opcode = 0xD8;
        nor.read_proto = nor.write_proto = nor.reg_proto = spi_nor_proto_1_1_1;
        params.size = flash.mem.size();
        // A non-zero mask keeps spi_nor_mtd_erase on the single erase_opcode; the erase test sets
        // it to 0 to get the walk over zones and kinds instead.
        params.erase_layout.uniform_mask = 1;
        // The MTD methods are handed just &nor.mtd, so they need this pointer to find the chip's
        // own state.
        nor.mtd.driver_data = &nor;
        nor.mtd.size = params.size;
        nor.mtd.erasesize = 65536;
    }
    void TearDown() override
    {
        // chip points at a member of this fixture, which is destroyed after TearDown; clearing it
        // keeps a stale pointer from reaching the next test.
        chip = nullptr;
        SpiCore::TearDown();
    }
    // Gives the opcodes in the order the model recorded them since flash.ops was last cleared, so
    // one comparison checks the number, the kind and the order of the ops.
    std::vector<u8> opcodes() const
    {
        std::vector<u8> v;
        for (const auto &r : flash.ops)
            v.push_back(r.opcode);
        return v;
    }
};

using bytes = std::vector<u8>;

TEST_F(SpiNorOps, register_commands_send_one_byte_commands_with_their_data)
{
    flash.sr = 0x1C;
    flash.cr = 0x02;
    flash.sr2 = 0x80;
    flash.xsr = 0x9C;
    struct {
        const char *what;
        // Captureless lambdas convert to this pointer type, which lets calls without a buffer, or
        // with an extra argument, share the loop with the plain register reads.
        int (*call)(spi_nor_device *, u8 *);
        u8 opcode;
        spi_mem_data_dir dir;
        u32 len;
        u8 value; // read back, or the byte sent
    } cases[] = {
        {"status", spi_nor_read_status, 0x05, SPI_MEM_DATA_IN, 1, 0x1C},
        {"config", spi_nor_read_config, 0x35, SPI_MEM_DATA_IN, 1, 0x02},
        {"status 2", spi_nor_read_status2, 0x3F, SPI_MEM_DATA_IN, 1, 0x80},
        {"xilinx status", spi_nor_read_xsr, 0xD7, SPI_MEM_DATA_IN, 1, 0x9C},
        {"write enable", [](spi_nor_device *n, u8 *) { return spi_nor_write_enable(n); }, 0x06, SPI_MEM_NO_DATA, 0,
         0},
        {"write disable", [](spi_nor_device *n, u8 *) { return spi_nor_write_disable(n); }, 0x04, SPI_MEM_NO_DATA,
         0, 0},
        {"extended address", [](spi_nor_device *n, u8 *) { return spi_nor_write_ext_addr(n, 0x01); }, 0xC5,
         SPI_MEM_DATA_OUT, 1, 0x01},
        {"enter 4-byte", [](spi_nor_device *n, u8 *) { return spi_nor_4byte_mode_en4b(n, true); }, 0xB7,
         SPI_MEM_NO_DATA, 0, 0},
        {"leave 4-byte", [](spi_nor_device *n, u8 *) { return spi_nor_4byte_mode_en4b(n, false); }, 0xE9,
         SPI_MEM_NO_DATA, 0, 0},
        {"bank register on", [](spi_nor_device *n, u8 *) { return spi_nor_4byte_mode_bank_reg(n, true); }, 0x17,
         SPI_MEM_DATA_OUT, 1, 0x80},
        {"bank register off", [](spi_nor_device *n, u8 *) { return spi_nor_4byte_mode_bank_reg(n, false); }, 0x17,
         SPI_MEM_DATA_OUT, 1, 0x00},
    };
    for (const auto &c : cases) {
        flash.ops.clear();
        // None of the registers holds 0x55, so a read that returns 0 but leaves the buffer alone
        // is caught by the value check below.
        u8 v = 0x55;
        ASSERT_EQ(c.call(&nor, &v), 0) << c.what;
        // Exactly one op also means that the address and mode commands send no write enable of
        // their own; a caller whose chip needs one has to send it first.
        ASSERT_EQ(flash.ops.size(), 1u) << c.what;
        const op_record &r = flash.ops[0];
        EXPECT_EQ(r.opcode, c.opcode) << c.what;
        EXPECT_EQ(r.cmd_width, 1) << c.what;
        EXPECT_EQ(r.addr_bytes, 0) << c.what;
        EXPECT_EQ(r.dir, c.dir) << c.what;
        EXPECT_EQ(r.len, c.len) << c.what;
        if (c.dir == SPI_MEM_DATA_IN) {
            EXPECT_EQ(v, c.value) << c.what;
        }
        if (c.dir == SPI_MEM_DATA_OUT) {
            EXPECT_EQ(r.out, bytes{c.value}) << c.what;
        }
    }
    // The on and off cases run in pairs, so both effects end undone: 0x17 wrote 0x80 and then
    // 0x00, and 0xB7 was followed by 0xE9.
    EXPECT_EQ(flash.bank, 0x00);
    EXPECT_FALSE(flash.four_byte);
}

TEST_F(SpiNorOps, transfer_errors_come_back_unchanged)
{
    // This code differs from the -EIO and -ETIMEDOUT that the core makes up itself, so getting it
    // back shows that the transfer's own error was passed on. The model records an op even when it
    // fails it.
    flash.fail = -EREMOTEIO;
    u8 v = 0;
    EXPECT_EQ(spi_nor_read_status(&nor, &v), -EREMOTEIO);
    EXPECT_EQ(spi_nor_wait_ready(&nor), -EREMOTEIO);
    // The first op of a status write is the write enable, so the failure stops the call before
    // 0x01 and its data are sent.
    EXPECT_EQ(spi_nor_write_sr1_verify(&nor, 0x1C), -EREMOTEIO);
    EXPECT_EQ(spi_nor_read_chunk(&nor, 0, 16, bounce), -EREMOTEIO);
    // Each call stopped at its first op.
    EXPECT_EQ(opcodes(), (bytes{0x05, 0x05, 0x06, 0x03}));
}

TEST_F(SpiNorOps, ready_poll_waits_out_the_busy_bit_and_its_deadline)
{
    // Three status reads answer busy and the fourth answers ready, which makes four 0x05 ops.
    flash.busy = 3;
    EXPECT_EQ(spi_nor_wait_ready(&nor), 0);
    EXPECT_EQ(opcodes(), (bytes{0x05, 0x05, 0x05, 0x05}));

    // Never ready: the poll gives up once the deadline has passed.
    flash.ops.clear();
    flash.busy = 1000;
    // Each status read moves the clock by one tick, so a limit of 10 ticks is reached after about
    // ten reads. The bounds leave room for the comparison at the deadline and for the one read
    // made after it.
    flash.ticks_per_poll = 1;
    EXPECT_EQ(spi_nor_wait_ready_timeout(&nor, 10), -ETIMEDOUT);
    EXPECT_GE(flash.ops.size(), 10u);
    EXPECT_LE(flash.ops.size(), 12u);

    // Ready on the read that follows the deadline: the deadline was tested
    // before that read, so the poll succeeds.
    flash.ops.clear();
    // The first read answers busy and moves the clock 20 ticks, past the limit of 10. One more
    // read is still made and finds the chip ready, hence two ops and no timeout.
    flash.busy = 1;
    flash.ticks_per_poll = 20;
    EXPECT_EQ(spi_nor_wait_ready_timeout(&nor, 10), 0);
    EXPECT_EQ(flash.ops.size(), 2u);
}

// Each case loads the three registers, selects through the flags which of them the poll consults,
// and checks the result, the ops and the logged message.
TEST_F(SpiNorOps, ready_poll_reports_program_and_erase_errors)
{
    struct {
        const char *what;
        // The flags choose the registers: with use_clsr the poll also looks at the error bits in
        // the 0x05 answer, use_fsr adds a 0x70 read after it, and xsr_ready replaces 0x05 with
        // 0xD7.
        u32 flags;
        // In sr, bit 0 is busy, 0x20 an erase error and 0x40 a program error; 0x60 has both and is
        // reported as an erase error. In fsr, 0x80 is ready: 0xA2 adds erase failure 0x20 and
        // protection 0x02, and 0x90 adds program failure 0x10.
        u8 sr, fsr, xsr;
        int result;
        // After an error the poll sends the clear command for the register that showed it, 0x30 or
        // 0x50, and then write disable 0x04.
        bytes sent;
        const char *message;
    } cases[] = {
        {"program error, cleared with 0x30", spi_nor_opt_use_clsr, 0x40, 0x80, 0, -EIO, {0x05, 0x30, 0x04},
         "Programming Error occurred"},
        {"erase error, cleared with 0x30", spi_nor_opt_use_clsr, 0x60, 0x80, 0, -EIO, {0x05, 0x30, 0x04},
         "Erase Error occurred"},
        {"error bits without the clear-status option mean nothing", 0, 0x60, 0x80, 0, 0, {0x05}, nullptr},
        {"flag status erase failure on a protected sector", spi_nor_opt_use_fsr, 0, 0xA2, 0, -EIO,
         {0x05, 0x70, 0x50, 0x04}, "Attempted to modify a protected sector."},
        {"flag status program failure", spi_nor_opt_use_fsr, 0, 0x90, 0, -EIO, {0x05, 0x70, 0x50, 0x04},
         "Program operation failed."},
        {"flag status ready", spi_nor_opt_use_fsr, 0, 0x80, 0, 0, {0x05, 0x70}, nullptr},
        {"xilinx status ready in bit 7", spi_nor_opt_xsr_ready, 0x01, 0x80, 0x80, 0, {0xD7}, nullptr},
    };
    for (const auto &c : cases) {
        flash.ops.clear();
        flash.sr = c.sr;
        flash.fsr = c.fsr;
        flash.xsr = c.xsr;
        // Write enable is set before each case, so finding it clear after a failure proves that
        // the 0x04 reached the chip.
        flash.wel = true;
        nor.flags = c.flags;
        // Without this a message left by an earlier case could satisfy the search below.
        seam_log_clear();
        EXPECT_EQ(spi_nor_wait_ready(&nor), c.result) << c.what;
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        if (c.message) {
            EXPECT_NE(strstr(seam_log(), c.message), nullptr) << c.what << ": " << seam_log();
        }
        if (c.result) {
            EXPECT_FALSE(flash.wel) << c.what;
        }
    }
    // A flag status that is not ready keeps the poll going until it is.
    flash.ops.clear();
    nor.flags = spi_nor_opt_use_fsr;
    flash.sr = 0;
    // Status 1 says ready here and bit 7 of the flag status does not. Both have to agree, so the
    // poll runs into its limit of 2 ticks.
    flash.fsr = 0x00;
    flash.ticks_per_poll = 1;
    EXPECT_EQ(spi_nor_wait_ready_timeout(&nor, 2), -ETIMEDOUT);
}

TEST_F(SpiNorOps, status_writes_verify_what_the_chip_kept)
{
    // One byte: write enable, write, poll, read back.
    ASSERT_EQ(spi_nor_write_sr_verify(&nor, 0x9C), 0);
    EXPECT_EQ(opcodes(), (bytes{0x06, 0x01, 0x05, 0x05}));
    EXPECT_EQ(flash.ops[1].out, bytes{0x9C});
    EXPECT_EQ(flash.sr, 0x9C);

    // A bit the chip will not take is a read-back mismatch.
    flash.sr = 0;
    // Bits in this mask keep their old value. The register was just set to 0, so writing 0x9C
    // leaves 0x1C and the read-back differs; with the earlier 0x9C still in place, bit 7 would
    // have matched.
    flash.sr_stuck = 0x80;
    EXPECT_EQ(spi_nor_write_sr_verify(&nor, 0x9C), -EIO);
    flash.sr_stuck = 0;

    struct {
        const char *what;
        u32 flags;
        spi_nor_proto proto;
        bool hook;
        // The second byte of the 0x01 write, which lands in the configuration register. When that
        // register can be read its value goes back as it was; when it cannot, the core has to
        // choose between 0x02 and 0.
        u8 second;
        bytes sent;
    } cases[] = {
        {"16-bit keeps the configuration byte read first", spi_nor_opt_has_16bit_sr, spi_nor_proto_1_1_1, false,
         0x42, {0x35, 0x06, 0x01, 0x05, 0x05, 0x35}},
        {"unreadable configuration, quad I/O: 0x02", spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr,
         spi_nor_proto_1_1_4, true, 0x02, {0x06, 0x01, 0x05, 0x05}},
        {"unreadable configuration, quad I/O but no hook: 0", spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr,
         spi_nor_proto_1_1_4, false, 0x00, {0x06, 0x01, 0x05, 0x05}},
        {"unreadable configuration, single I/O: 0", spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr,
         spi_nor_proto_1_1_1, true, 0x00, {0x06, 0x01, 0x05, 0x05}},
    };
    for (const auto &c : cases) {
        flash.ops.clear();
        // 0x42 is neither 0x02 nor 0, so the first case can tell a preserved value from either of
        // the fallbacks.
        flash.cr = 0x42;
        nor.flags = c.flags;
        // Both directions get the protocol, since the 0x02 fallback is for a chip that is run in
        // quad mode; the hook set next is the other condition for it.
        nor.read_proto = nor.write_proto = c.proto;
        params.quad_enable = c.hook ? spi_nor_quad_enable_sr2_bit1 : nullptr;
        ASSERT_EQ(spi_nor_write_sr_verify(&nor, 0x18), 0) << c.what;
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        // The write follows 0x06. It is at index 2 when a configuration read came first, and at
        // index 1 otherwise.
        const auto &w = flash.ops[c.sent[0] == 0x35 ? 2 : 1];
        EXPECT_EQ(w.out, (bytes{0x18, c.second})) << c.what;
    }

    // A configuration write sends status 1 as read beside it, then checks both.
    nor.flags = 0;
    nor.read_proto = nor.write_proto = spi_nor_proto_1_1_1;
    flash.ops.clear();
    flash.sr = 0x18;
    ASSERT_EQ(spi_nor_write_cr_verify(&nor, 0x02), 0);
    EXPECT_EQ(opcodes(), (bytes{0x05, 0x06, 0x01, 0x05, 0x05, 0x35}));
    // One 0x01 write covers both registers, so status 1 has to be sent back as it was read;
    // otherwise changing the configuration would wipe the protection bits 0x18.
    EXPECT_EQ(flash.ops[2].out, (bytes{0x18, 0x02}));
    EXPECT_EQ(flash.cr, 0x02);
    flash.cr_stuck = true;
    // The register keeps 0x02 from the write above, so asking for 0x06 gives a mismatch; asking
    // for 0x02 again would have passed.
    EXPECT_EQ(spi_nor_write_cr_verify(&nor, 0x06), -EIO);
    // An unreadable configuration register is not read back.
    flash.ops.clear();
    nor.flags = spi_nor_opt_no_read_cr;
    // cr_stuck is still on and the chip drops 0x06 once more, yet the call returns 0, because with
    // this flag status 1 is the one register compared.
    EXPECT_EQ(spi_nor_write_cr_verify(&nor, 0x06), 0);
    EXPECT_EQ(opcodes(), (bytes{0x05, 0x06, 0x01, 0x05, 0x05}));
}

// Each hook reads its register first and stops there when the bit is already set. Otherwise it
// writes the old value with the bit added, waits until the chip is ready and reads back.
TEST_F(SpiNorOps, quad_enable_sets_its_bit_once)
{
    struct {
        const char *what;
        int (*hook)(spi_nor_device *);
        u32 flags;
        u8 sr, cr, sr2;
        // With an unreadable configuration register the hook cannot tell whether the bit is set,
        // so it goes straight to the write and reads back just status 1.
        bytes sent;
        // The whole registers are compared, not just the quad bit, so neighbouring bits must
        // survive: 0x04 becomes 0x44 in status 1, and 0x01 becomes 0x81 in status 2.
        u8 want_sr, want_cr, want_sr2;
    } cases[] = {
        {"configuration bit 1", spi_nor_quad_enable_sr2_bit1, 0, 0x04, 0x00, 0, {0x35, 0x05, 0x06, 0x01, 0x05, 0x05, 0x35},
         0x04, 0x02, 0},
        {"configuration bit 1 already set", spi_nor_quad_enable_sr2_bit1, 0, 0x04, 0x02, 0, {0x35}, 0x04, 0x02, 0},
        {"configuration unreadable: written as 0x02", spi_nor_quad_enable_sr2_bit1, spi_nor_opt_no_read_cr, 0x04,
         0x00, 0, {0x05, 0x06, 0x01, 0x05, 0x05}, 0x04, 0x02, 0},
        {"status 1 bit 6", spi_nor_quad_enable_sr1_bit6, 0, 0x04, 0, 0, {0x05, 0x06, 0x01, 0x05, 0x05}, 0x44, 0, 0},
        {"status 1 bit 6 already set", spi_nor_quad_enable_sr1_bit6, 0, 0x40, 0, 0, {0x05}, 0x40, 0, 0},
        {"status 2 bit 7", spi_nor_quad_enable_sr2_bit7, 0, 0, 0, 0x01, {0x3F, 0x06, 0x3E, 0x05, 0x3F}, 0, 0, 0x81},
        {"status 2 bit 7 already set", spi_nor_quad_enable_sr2_bit7, 0, 0, 0, 0x80, {0x3F}, 0, 0, 0x80},
    };
    for (const auto &c : cases) {
        flash.ops.clear();
        flash.sr = c.sr;
        flash.cr = c.cr;
        flash.sr2 = c.sr2;
        nor.flags = c.flags;
        ASSERT_EQ(c.hook(&nor), 0) << c.what;
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        EXPECT_EQ(flash.sr, c.want_sr) << c.what;
        EXPECT_EQ(flash.cr, c.want_cr) << c.what;
        EXPECT_EQ(flash.sr2, c.want_sr2) << c.what;
    }
    // Status register 2 that does not keep the bit.
    flash.sr2 = 0;
    // The chip accepts 0x3E but does not keep bit 7, so the 0x3F read after it exposes the
    // failure.
    flash.sr2_stuck = true;
    EXPECT_EQ(spi_nor_quad_enable_sr2_bit7(&nor), -EIO);
}

TEST_F(SpiNorOps, reads_follow_the_chosen_protocol_and_controller_limits)
{
    for (u32 i = 0; i < 4096; i++)
        flash.mem[0x10000 + i] = u8(i * 7);
    // kmalloc memory can be handed to the controller directly. A buffer that had to go through
    // bounce would be cut to 256 bytes and the 4096-byte checks would fail.
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    struct {
        const char *what;
        u8 opcode, dummy_cycles, addr_width;
        spi_nor_proto proto;
        // Dummy cycles become bytes as cycles times lines divided by 8: 8 cycles on one line make
        // 8 * 1 / 8 = 1 byte, and 6 cycles on four lines make 6 * 4 / 8 = 3 bytes.
        u8 want_dummy_bytes, want_lines_addr, want_lines_data;
    } cases[] = {
        {"plain read", 0x03, 0, 3, spi_nor_proto_1_1_1, 0, 1, 1},
        {"fast read, 8 dummy cycles on one line", 0x0B, 8, 3, spi_nor_proto_1_1_1, 1, 1, 1},
        {"1-1-4 read", 0x6B, 8, 4, spi_nor_proto_1_1_4, 1, 1, 4},
        {"1-4-4 read: 6 cycles on four lines", 0xEB, 6, 3, spi_nor_proto_1_4_4, 3, 4, 4},
    };
    for (const auto &c : cases) {
        flash.ops.clear();
        nor.read_opcode = c.opcode;
        nor.read_dummy = c.dummy_cycles;
        nor.addr_width = c.addr_width;
        nor.read_proto = c.proto;
        memset(buf, 0, 4096);
        ASSERT_EQ(spi_nor_read_chunk(&nor, 0x10000, 4096, buf), 4096) << c.what;
        // 4095 * 7 = 28665, which is 0xF9 in eight bits. The buffer was zeroed before the read, so
        // a transfer that stopped short would leave 0 here.
        EXPECT_EQ(buf[4095], u8(4095 * 7)) << c.what;
        ASSERT_EQ(flash.ops.size(), 1u) << c.what;
        const op_record &r = flash.ops[0];
        EXPECT_EQ(r.opcode, c.opcode) << c.what;
        EXPECT_EQ(r.addr_bytes, c.addr_width) << c.what;
        EXPECT_EQ(r.addr, 0x10000u) << c.what;
        // In the recorded op addr_width counts lines, whereas nor.addr_width counts address bytes,
        // which the record calls addr_bytes.
        EXPECT_EQ(r.addr_width, c.want_lines_addr) << c.what;
        EXPECT_EQ(r.dummy_bytes, c.want_dummy_bytes) << c.what;
        if (c.want_dummy_bytes) {
            // The dummy phase uses as many lines as the address phase, not as many as the data
            // phase: the 1-1-4 read sends it on one line.
            EXPECT_EQ(r.dummy_width, c.want_lines_addr) << c.what;
        }
        EXPECT_EQ(r.data_width, c.want_lines_data) << c.what;
    }
    // The controller moves at most 100 bytes an op: the chunk is cut.
    nor.read_opcode = 0x03;
    nor.read_dummy = 0;
    nor.addr_width = 3;
    nor.read_proto = spi_nor_proto_1_1_1;
    flash.max_data = 100;
    // A cut chunk is not an error: the call returns the bytes it moved and the caller asks again
    // for the rest, as spi_nor_mtd_read does.
    EXPECT_EQ(spi_nor_read_chunk(&nor, 0x10000, 4096, buf), 100);
    kfree(buf);
}

TEST_F(SpiNorOps, buffers_the_controller_cannot_use_go_through_the_bounce_buffer)
{
    for (u32 i = 0; i < 1024; i++)
        flash.mem[i] = u8(i ^ 0x5A);
    // This backs vzalloc, so it has to outlive vbuf; vfree runs below while pages is still in
    // scope.
    pa_memory pages; // vmalloc's
    pages.setup(4);
    u8 *vbuf = static_cast<u8 *>(vzalloc(1024));
    ASSERT_NE(vbuf, nullptr);
    // The test depends on this: an address that is not from vmalloc would take the direct path and
    // the sizes below would be 1024.
    ASSERT_TRUE(is_vmalloc_addr(vbuf));
    // Read: at most bounce_size bytes, copied back into the caller's buffer.
    ASSERT_EQ(spi_nor_read_chunk(&nor, 0, 1024, vbuf), ssize_t(sizeof(bounce)));
    for (u32 i = 0; i < sizeof(bounce); i++)
        ASSERT_EQ(vbuf[i], u8(i ^ 0x5A)) << i;
    // The length was cut before the op went out, so the controller never saw the 1024 bytes asked
    // for.
    EXPECT_EQ(flash.ops[0].len, sizeof(bounce));

    // Program: the data is copied in first; the chip sees the caller's bytes.
    for (u32 i = 0; i < 1024; i++)
        vbuf[i] = u8(i);
    // spi_nor_write_chunk sends the program op alone. Write enable is its caller's job, so the
    // model's bit is set by hand.
    flash.wel = true;
    // The read above left its data in bounce. With 0xEE there instead, a missing copy would show
    // up as wrong bytes in the chip.
    memset(bounce, 0xEE, sizeof(bounce));
    ASSERT_EQ(spi_nor_write_chunk(&nor, 0x20000, 1024, vbuf), ssize_t(sizeof(bounce)));
    EXPECT_EQ(flash.ops.back().opcode, 0x02);
    for (u32 i = 0; i < 256; i++)
        ASSERT_EQ(flash.mem[0x20000 + i], u8(i)) << i;
    vfree(vbuf);

    // An ordinary buffer is handed over as it is.
    u8 *kbuf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
    spi_mem_op op{};
    op.data_buf = kbuf;
    op.data_len = 1024;
    // False means that the op was left alone, so there is nothing to copy back after the transfer;
    // the pointer and the full length are still the caller's.
    EXPECT_FALSE(spi_nor_bounce_check(&nor, &op));
    EXPECT_EQ(op.data_buf, kbuf);
    EXPECT_EQ(op.data_len, 1024u);
    kfree(kbuf);
}

TEST_F(SpiNorOps, programs_and_erases_carry_their_addresses)
{
    u8 *data = static_cast<u8 *>(kmalloc(16, GFP_KERNEL));
    for (u32 i = 0; i < 16; i++)
        data[i] = u8(0xA0 + i);
    flash.wel = true;
    ASSERT_EQ(spi_nor_write_chunk(&nor, 0x1230, 16, data), 16);
    EXPECT_EQ(flash.ops[0].addr_bytes, 3);
    EXPECT_EQ(flash.ops[0].addr, 0x1230u);
    EXPECT_EQ(flash.ops[0].out, bytes(data, data + 16));

    // The later words of an auto-increment sequence go without address.
    flash.ops.clear();
    nor.program_opcode = 0xAD;
    // In such a sequence the chip takes the address with the first word and counts on from there.
    // This flag tells spi_nor_write_chunk to leave the address phase out; with it cleared the same
    // call sends three address bytes again.
    nor.sst_write_second = true;
    ASSERT_EQ(spi_nor_write_chunk(&nor, 0x1240, 2, data), 2);
    EXPECT_EQ(flash.ops[0].opcode, 0xAD);
    EXPECT_EQ(flash.ops[0].addr_bytes, 0);
    nor.sst_write_second = false;
    flash.ops.clear();
    ASSERT_EQ(spi_nor_write_chunk(&nor, 0x1240, 2, data), 2);
    EXPECT_EQ(flash.ops[0].addr_bytes, 3);
    kfree(data);

    // Sector erase: the address through convert_addr, addr_width bytes.
    flash.ops.clear();
    nor.addr_width = 4;
    nor.erase_opcode = 0x20;
    // The hook shifts the address so that its use is visible: a request for 0x2000 has to reach
    // the chip as 0x3000.
    params.convert_addr = [](spi_nor_device *, u32 a) { return a + 0x1000; };
    flash.wel = true;
    // The 4 KiB that the erase should hit are zeroed first, so 0xFF at 0x3000 and at 0x3FFF shows
    // that both ends of the sector were erased.
    memset(&flash.mem[0x3000], 0, 4096);
    ASSERT_EQ(spi_nor_erase_one(&nor, 0x2000), 0);
    ASSERT_EQ(flash.ops.size(), 1u);
    EXPECT_EQ(flash.ops[0].opcode, 0x20);
    EXPECT_EQ(flash.ops[0].addr_bytes, 4);
    EXPECT_EQ(flash.ops[0].addr_width, 1);
    EXPECT_EQ(flash.ops[0].addr, 0x3000u);
    EXPECT_EQ(flash.ops[0].dir, SPI_MEM_NO_DATA);
    EXPECT_EQ(flash.mem[0x3000], 0xFF);
    EXPECT_EQ(flash.mem[0x3FFF], 0xFF);
}

TEST_F(SpiNorOps, a_direct_mapping_replaces_the_per_chunk_op)
{
    for (u32 i = 0; i < 512; i++)
        flash.mem[0x400 + i] = u8(i + 3);
    spi_mem_map_desc desc{};
    desc.mem = &mem;
    // The map serves the command it was made for.
    desc.info.op_tmpl.cmd_code = nor.read_opcode;
    desc.info.op_tmpl.addr_bytes = nor.addr_width;
    desc.info.op_tmpl.data_dir = SPI_MEM_DATA_IN;
    desc.info.length = flash.mem.size();
    // From here spi_nor_read_chunk goes through the mapping as long as read_opcode equals the
    // template's cmd_code.
    nor.read_map = &desc;
    u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
    ASSERT_EQ(spi_nor_read_chunk(&nor, 0x400, 512, buf), 512);
    EXPECT_TRUE(flash.ops.empty());
    ASSERT_EQ(flash.map_reads.size(), 1u);
    // The mapped read gets the same offset and length as the call, with no op built for it.
    EXPECT_EQ(flash.map_reads[0], (std::pair<u64, size_t>{0x400, 512}));
    // 511 + 3 = 514, which wraps to 2 in eight bits.
    EXPECT_EQ(buf[511], u8(511 + 3));
    // Another command (an SFDP read, say) goes as a plain op.
    nor.read_opcode = 0x5A;
    ASSERT_EQ(spi_nor_read_chunk(&nor, 0x400, 16, buf), 16);
    ASSERT_EQ(flash.ops.size(), 1u);
    EXPECT_EQ(flash.ops[0].opcode, 0x5A);
    // The count is still 1, so the read with the other opcode did not touch the mapping although
    // read_map is set.
    EXPECT_EQ(flash.map_reads.size(), 1u);
    kfree(buf);
}

// The host-controller road: the same commands through the driver's hooks.
struct host_log {
    // Opcode and bytes sent, in call order; a register read is logged with an empty byte list.
    std::vector<std::pair<u8, bytes>> regs;
    int prepare_result = 0;
    int prepares = 0, unprepares = 0;
};
// The hooks are plain functions that receive just the device, so they find the log through this
// pointer. It has to be set before the first hook runs.
host_log *hlog;

int h_read_reg(spi_nor_device *, u8 opcode, u8 *buf, size_t len)
{
    hlog->regs.push_back({opcode, {}});
    memset(buf, 0x03, len); // busy and write enabled
    return 0;
}
int h_write_reg(spi_nor_device *, u8 opcode, const u8 *buf, size_t len)
{
    hlog->regs.push_back({opcode, bytes(buf, buf + len)});
    return 0;
}
// Counts the call and then returns whatever the test put in prepare_result, so a refusal is
// counted too.
int h_prepare(spi_nor_device *)
{
    hlog->prepares++;
    return hlog->prepare_result;
}
void h_unprepare(spi_nor_device *) { hlog->unprepares++; }

// Without an erase hook, spi_nor_erase_one falls back to write_reg and sends the address as
// register data.
constexpr spi_nor_host_ops host_ops = {
    .prepare = h_prepare,
    .unprepare = h_unprepare,
    .read_reg = h_read_reg,
    .write_reg = h_write_reg,
    .read = nullptr,
    .write = nullptr,
    .erase = nullptr,
};

TEST_F(SpiNorOps, host_controller_road_and_the_device_lock)
{
    host_log log;
    hlog = &log;
    // With no spi-mem device the core turns to host_ops for the same calls.
    nor.spimem = nullptr;
    nor.host_ops = &host_ops;
    nor.addr_width = 3;
    nor.erase_opcode = 0xD8;
    ASSERT_EQ(spi_nor_erase_one(&nor, 0x123456), 0);
    u8 sr = 0;
    ASSERT_EQ(spi_nor_read_status(&nor, &sr), 0);
    EXPECT_EQ(sr, 0x03);
    ASSERT_EQ(log.regs.size(), 2u);
    // The address travels as addr_width data bytes with the highest first, so 0x123456 becomes 12
    // 34 56. No write enable goes out before it, since spi_nor_erase_one sends the erase alone.
    EXPECT_EQ(log.regs[0], (std::pair<u8, bytes>{0xD8, {0x12, 0x34, 0x56}}));
    EXPECT_EQ(log.regs[1].first, 0x05);

    // spi_nor_lock_prep takes the lock and calls prepare; spi_nor_unlock_unprep calls unprepare
    // and releases the lock, so the two have to be paired.
    ASSERT_EQ(spi_nor_lock_prep(&nor), 0);
    EXPECT_TRUE(mutex_is_locked(&nor.lock));
    spi_nor_unlock_unprep(&nor);
    EXPECT_FALSE(mutex_is_locked(&nor.lock));
    EXPECT_EQ(log.unprepares, 1);
    // A failing prepare leaves the lock free.
    log.prepare_result = -EBUSY;
    EXPECT_EQ(spi_nor_lock_prep(&nor), -EBUSY);
    EXPECT_FALSE(mutex_is_locked(&nor.lock));
    // Still 1: a prepare that failed is not followed by an unprepare, and the caller must not call
    // spi_nor_unlock_unprep either.
    EXPECT_EQ(log.unprepares, 1);
    // log is a local variable, so the pointer is dropped before it goes out of scope.
    hlog = nullptr;
}

// ---- MTD methods ----

struct op_at {
    u8 opcode;
    u64 addr;
    u32 len;
    bool operator==(const op_at &) const = default;
};

// Keeps the ops that act on the memory array and drops register traffic such as write enables and
// polls. Chip erase 0xC7 has no address phase, so it is let in by its opcode.
std::vector<op_at> data_ops(const std::vector<op_record> &ops)
{
    std::vector<op_at> v;
    for (const auto &r : ops)
        if (r.addr_bytes || r.opcode == 0xC7)
            v.push_back({r.opcode, r.addr, r.len});
    return v;
}

TEST_F(SpiNorOps, writes_are_split_at_page_ends_and_each_page_waits)
{
    u8 *data = static_cast<u8 *>(kmalloc(300, GFP_KERNEL));
    for (u32 i = 0; i < 300; i++)
        data[i] = u8(i * 3 + 1);
    // After each program the model answers busy twice, which gives three 0x05 reads per page in
    // the list below.
    flash.busy_polls = 2;
    size_t retlen = 0;
    // 0x1F6 is 10 bytes short of the page end at 0x200, so 300 bytes split into 10, then a full
    // page of 256, then 34 at 0x300. A program running past a page end would wrap inside the page
    // on a real chip.
    ASSERT_EQ(spi_nor_mtd_write(&nor.mtd, 0x1F6, 300, &retlen, data), 0);
    EXPECT_EQ(retlen, 300u);
    EXPECT_EQ(data_ops(flash.ops), (std::vector<op_at>{{0x02, 0x1F6, 10}, {0x02, 0x200, 256}, {0x02, 0x300, 34}}));
    // Write enable before each page, the poll until ready after it.
    EXPECT_EQ(opcodes(), (bytes{0x06, 0x02, 0x05, 0x05, 0x05, 0x06, 0x02, 0x05, 0x05, 0x05, 0x06, 0x02, 0x05, 0x05,
                                0x05}));
    for (u32 i = 0; i < 300; i++)
        ASSERT_EQ(flash.mem[0x1F6 + i], data[i]) << i;

    // A controller that moves nothing ends the write with an error, not a loop.
    flash.ops.clear();
    flash.fit_nothing = true;
    retlen = 0;
    EXPECT_EQ(spi_nor_mtd_write(&nor.mtd, 0x1000, 16, &retlen, data), -EIO);
    EXPECT_EQ(retlen, 0u);
    // The error path has to release the lock as well, or the next call on the chip would hang.
    EXPECT_FALSE(mutex_is_locked(&nor.lock));
    kfree(data);
}

TEST_F(SpiNorOps, reads_loop_over_chunks_and_stop_at_the_first_error)
{
    for (u32 i = 0; i < 1000; i++)
        flash.mem[0x8000 + i] = u8(i * 13);
    u8 *buf = static_cast<u8 *>(kmalloc(1000, GFP_KERNEL));
    flash.max_data = 128;
    size_t retlen = 0;
    ASSERT_EQ(spi_nor_mtd_read(&nor.mtd, 0x8000, 1000, &retlen, buf), 0);
    EXPECT_EQ(retlen, 1000u);
    // 1000 bytes in chunks of 128 make 7 full ops, 896 bytes in all, and an eighth op for the last
    // 104.
    EXPECT_EQ(flash.ops.size(), 8u);
    EXPECT_EQ(flash.ops[7].addr, 0x8000u + 7 * 128);
    for (u32 i = 0; i < 1000; i++)
        ASSERT_EQ(buf[i], u8(i * 13)) << i;

    // A chunk of nothing is an error; retlen keeps what came before.
    retlen = 0;
    flash.fit_nothing = true;
    EXPECT_EQ(spi_nor_mtd_read(&nor.mtd, 0x8000, 10, &retlen, buf), -EIO);
    EXPECT_EQ(retlen, 0u);
    flash.fit_nothing = false;
    flash.fail = -ETIMEDOUT;
    EXPECT_EQ(spi_nor_mtd_read(&nor.mtd, 0x8000, 10, &retlen, buf), -ETIMEDOUT);
    EXPECT_FALSE(mutex_is_locked(&nor.lock));
    kfree(buf);
}

TEST_F(SpiNorOps, erases_pick_chip_uniform_or_layout_commands)
{
    mtd_erase_request req{};
    // Not a multiple of the erase size: refused before anything is sent.
    req = {0x10000, 0x8000, 0};
    // The length 0x8000 is half of the 64 KiB erase size.
    EXPECT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), -EINVAL);
    EXPECT_TRUE(flash.ops.empty());

    req = {0x20000, 0x20000, 0};
    memset(&flash.mem[0x20000], 0, 0x20000);
    ASSERT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), 0);
    // Each sector gets its own write enable, erase and poll; a single write disable closes the
    // whole request.
    EXPECT_EQ(opcodes(), (bytes{0x06, 0xD8, 0x05, 0x06, 0xD8, 0x05, 0x04}));
    EXPECT_EQ(data_ops(flash.ops), (std::vector<op_at>{{0xD8, 0x20000, 0}, {0xD8, 0x30000, 0}}));
    EXPECT_EQ(flash.mem[0x3FFFF], 0xFF);

    // The whole chip: one chip erase.
    flash.ops.clear();
    // Starting at 0 and covering the full size is what selects the chip erase 0xC7.
    req = {0, params.size, 0};
    ASSERT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), 0);
    EXPECT_EQ(opcodes(), (bytes{0x06, 0xC7, 0x05, 0x04}));

    // A part without chip erase goes sector by sector.
    flash.ops.clear();
    nor.flags = spi_nor_opt_no_chip_erase;
    ASSERT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), 0);
    const auto sectors = data_ops(flash.ops);
    // The model holds 1 MiB, that is 16 sectors of 64 KiB, the last of them at 0xF0000.
    ASSERT_EQ(sectors.size(), 16u);
    EXPECT_EQ(sectors.back(), (op_at{0xD8, 15 * 0x10000, 0}));
    EXPECT_EQ(flash.ops.back().opcode, 0x04);

    // Non-uniform: 4 KiB and 64 KiB kinds over one zone; 68 KiB at 60 KiB
    // takes one 4 KiB erase to reach alignment, then one 64 KiB erase.
    flash.ops.clear();
    nor.flags = 0;
    spi_nor_erase_layout &l = params.erase_layout;
    // Zero turns uniform erasing off. Lengths are then no longer held to mtd.erasesize, which is
    // why 68 KiB and 4 KiB are accepted below.
    l.uniform_mask = 0;
    // The values belong together: 4096 is 1 << 12 and 4095 is its mask, and likewise for 65536
    // with 16 and 65535.
    l.kinds[0] = {4096, 12, 4095, 0x20, 0};
    l.kinds[1] = {65536, 16, 65535, 0xD8, 1};
    // The low bits name the kinds usable in the zone, here 0 and 1, and the last-zone flag ends
    // the walk.
    l.uniform_zone = {0x3 | spi_nor_zone_last, params.size};
    l.zones = &l.uniform_zone;
    req = {60 * 1024, 68 * 1024, 0};
    // At 60 KiB the 64 KiB kind is ruled out by alignment, so 4 KiB goes first. That leaves 64 KiB
    // starting at 64 KiB, which the larger kind covers in one op.
    ASSERT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), 0);
    EXPECT_EQ(data_ops(flash.ops), (std::vector<op_at>{{0x20, 60 * 1024, 0}, {0xD8, 64 * 1024, 0}}));
    EXPECT_EQ(flash.ops.back().opcode, 0x04);

    // An erase error is returned with no write disable after it.
    flash.ops.clear();
    nor.flags = spi_nor_opt_use_clsr;
    flash.sr = 0x20;
    req = {0, 4096, 0};
    EXPECT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), -EIO);
    // The one 0x04 here comes from the ready poll, which drops write enable after clearing the
    // error with 0x30.
    EXPECT_EQ(opcodes(), (bytes{0x06, 0x20, 0x05, 0x30, 0x04}));
    EXPECT_FALSE(mutex_is_locked(&nor.lock));
}

TEST_F(SpiNorOps, locking_writes_the_protection_bits_through_the_chip)
{
    // 4 MiB matches the 64 sectors of 64 KiB set below; the size in params and in mtd is changed
    // along with it.
    flash.mem.assign(4 << 20, 0xFF);
    spi_nor_part_info part{};
    part.sector_size = 65536;
    part.n_sectors = 64;
    nor.part = &part;
    params.size = nor.mtd.size = 4 << 20;
    static constexpr spi_nor_protect_ops sr_ops = {
        .lock = spi_nor_sr_lock,
        .unlock = spi_nor_sr_unlock,
        .is_locked = spi_nor_sr_is_locked,
    };
    params.protect_ops = &sr_ops;

    // An empty range counts as locked even though no protection bit is set, as the next check on a
    // real range shows.
    EXPECT_EQ(spi_nor_mtd_is_locked(&nor.mtd, 0, 0), 1);
    EXPECT_EQ(spi_nor_mtd_is_locked(&nor.mtd, 2 << 20, 65536), 0);
    ASSERT_EQ(spi_nor_mtd_lock(&nor.mtd, 2 << 20, 2 << 20), 0);
    // 0x18 is the value 6 in the block-protect bits 4 to 2, which here covers 64 KiB << 5 = 2 MiB
    // at the top; 0x80 is the bit that guards the status register itself.
    EXPECT_EQ(flash.sr, 0x98);
    EXPECT_EQ(spi_nor_mtd_is_locked(&nor.mtd, 3 << 20, 65536), 1);
    EXPECT_EQ(spi_nor_mtd_is_locked(&nor.mtd, 0, 65536), 0);

    // Locking again writes nothing.
    flash.ops.clear();
    // The top 1 MiB lies inside the 2 MiB already locked, so one status read settles the call and
    // the wider protection stays in place.
    ASSERT_EQ(spi_nor_mtd_lock(&nor.mtd, 3 << 20, 1 << 20), 0);
    EXPECT_EQ(opcodes(), bytes{0x05});

    ASSERT_EQ(spi_nor_mtd_unlock(&nor.mtd, 0, 4 << 20), 0);
    EXPECT_EQ(flash.sr, 0x00);

    // A chip that keeps its old bits fails the read-back.
    flash.sr_stuck = 0xFF;
    // Every bit is stuck at the 0 left by the unlock, so the read-back after the write is not
    // 0x98.
    EXPECT_EQ(spi_nor_mtd_lock(&nor.mtd, 2 << 20, 2 << 20), -EIO);

    params.protect_ops = nullptr;
    EXPECT_EQ(spi_nor_mtd_lock(&nor.mtd, 0, 65536), -EOPNOTSUPP);
}

TEST_F(SpiNorOps, chip_init_enables_quad_unlocks_and_enters_4_byte_mode)
{
    spi_nor_part_info part{};
    part.sector_size = 65536;
    part.n_sectors = 16;
    nor.part = &part;
    static constexpr spi_nor_protect_ops sr_ops = {
        .lock = spi_nor_sr_lock,
        .unlock = spi_nor_sr_unlock,
        .is_locked = spi_nor_sr_is_locked,
    };
    params.protect_ops = &sr_ops;
    params.quad_enable = spi_nor_quad_enable_sr2_bit7;
    params.set_4byte_mode = spi_nor_4byte_mode_en4b;
    // has_lock lets the init clear the protection bits, and broken_reset makes it warn about
    // 4-byte mode and lets spi_nor_restore leave that mode later.
    nor.flags = spi_nor_opt_has_lock | spi_nor_opt_broken_reset;
    nor.read_proto = spi_nor_proto_1_1_4;
    // Four address bytes without the 4-byte opcode flag mean that the chip itself has to be
    // switched, here through set_4byte_mode.
    nor.addr_width = 4;
    flash.sr = 0x9C;
    seam_log_clear();
    ASSERT_EQ(spi_nor_chip_init(&nor), 0);
    EXPECT_EQ(flash.sr2, 0x80);
    EXPECT_EQ(flash.sr & 0x1C, 0);
    EXPECT_TRUE(flash.four_byte);
    EXPECT_NE(strstr(seam_log(), "enabling reset hack; may not recover from unexpected reboots"), nullptr);

    // A chip whose reset line does not work goes back to 3-byte mode.
    spi_nor_restore(&nor);
    EXPECT_FALSE(flash.four_byte);
    flash.four_byte = true;
    nor.flags = 0;
    spi_nor_restore(&nor);
    // Without the broken_reset flag, spi_nor_restore leaves the chip in the mode it is in.
    EXPECT_TRUE(flash.four_byte);

    // A failing quad enable is returned; dedicated 4-byte opcodes need no mode.
    flash.ops.clear();
    flash.four_byte = false;
    flash.sr2 = 0;
    flash.sr2_stuck = true;
    EXPECT_EQ(spi_nor_chip_init(&nor), -EIO);
    flash.sr2_stuck = false;
    nor.flags = spi_nor_opt_4b_opcodes;
    // addr_width is still 4, but with 4-byte opcodes the width is part of the command, so the chip
    // stays in 3-byte mode.
    ASSERT_EQ(spi_nor_chip_init(&nor), 0);
    EXPECT_FALSE(flash.four_byte);
}

} // namespace
