// Memory operations over the recording test controller: the phases of the
// message form, support and sanity, fitting a data phase to the
// controller's limits, the controller's own path with its fall-back, and
// direct-mapping windows.
#include "spi/spi_test_util.h"
#include <morvu/spi-mem.h>

using namespace oftest;

namespace {

int run_op_calls;
int run_op_answer;
int t_run_op(spi_mem_dev *, const spi_mem_op *)
{
    run_op_calls++;
    return run_op_answer;
}
bool t_check_any(spi_mem_dev *, const spi_mem_op *) { return true; }
size_t msg_limit(spi_device *) { return 65536; }
size_t xfer_limit(spi_device *) { return 100; }

struct SpiMem : SpiCore {
    spi_controller *c = nullptr;
    spi_device *spi = nullptr;
    spi_mem_dev mem{};
    spi_mem_ctrl_ops table{};

    void SetUp() override
    {
        SpiCore::SetUp();
        run_op_calls = 0;
        run_op_answer = 0;
    }
    void start(const spi_mem_ctrl_ops *t = nullptr, u32 mode = 0)
    {
        c = make(nullptr, -1, 1);
        c->mem_table = t;
        c->max_message_len = msg_limit;
        ASSERT_EQ(add(c), 0);
        spi_board_entry e{};
        strcpy(e.modalias, "flash");
        e.mode = mode;
        spi = spi_new_device(c, &e);
        ASSERT_NE(spi, nullptr);
        mem = {spi, nullptr, "flash"};
    }
};

spi_mem_op read_op(u8 addr_bytes, u64 addr, u8 dummy, u32 len, void *buf)
{
    spi_mem_op op{};
    op.cmd_bytes = 1;
    op.cmd_width = 1;
    op.cmd_code = 0x103; // only the low byte goes out
    op.addr_bytes = addr_bytes;
    op.addr_width = addr_bytes ? 1 : 0;
    op.addr_val = addr;
    op.dummy_bytes = dummy;
    op.dummy_width = dummy ? 1 : 0;
    op.data_width = 1;
    op.data_dir = SPI_MEM_DATA_IN;
    op.data_len = len;
    op.data_buf = buf;
    return op;
}

TEST_F(SpiMem, message_form_sends_each_phase_and_reads_into_the_callers_buffer)
{
    start();
    u8 data[4] = {};
    spi_mem_op op = read_op(3, 0x123456, 1, 4, data);
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(sent, (std::vector<std::vector<u8>>{{0x03}, {0x12, 0x34, 0x56}, {0xff}}));
    // The test controller fills input with its offset in the frame.
    EXPECT_EQ(std::vector<u8>(data, data + 4), (std::vector<u8>{5, 6, 7, 8}));
    // The data phase is not copied: the transfer reads straight into it.
    EXPECT_EQ(out_bufs.size(), 4u);
    EXPECT_EQ(out_bufs[3], nullptr);

    // An address wider than four bytes keeps its order, most significant first.
    sent.clear();
    spi_mem_op wide = read_op(5, 0x0102030405ull, 0, 1, data);
    ASSERT_EQ(spi_mem_exec_op(&mem, &wide), 0);
    EXPECT_EQ(sent[1], (std::vector<u8>{1, 2, 3, 4, 5}));
}

TEST_F(SpiMem, support_and_sanity_follow_the_wiring)
{
    start(nullptr, SPIM_RX_DUAL);
    u8 buf[4];
    struct {
        const char *what;
        void (*edit)(spi_mem_op *op);
        int sanity, exec;
        bool supported;
    } cases[] = {
        {"plain read", [](spi_mem_op *) {}, 0, 0, true},
        {"width 3", [](spi_mem_op *op) { op->data_width = 3; }, -EINVAL, -EINVAL, false},
        {"no command width", [](spi_mem_op *op) { op->cmd_width = 0; }, -EINVAL, -EINVAL, false},
        {"address without width", [](spi_mem_op *op) { op->addr_width = 0; }, -EINVAL, -EINVAL, false},
        {"width 16", [](spi_mem_op *op) { op->addr_width = 16; }, -EINVAL, -EINVAL, false},
        {"quad output on one line",
         [](spi_mem_op *op) {
             op->data_dir = SPI_MEM_DATA_OUT;
             op->data_width = 4;
         },
         0, -524, false},
        {"dual input on a dual device", [](spi_mem_op *op) { op->data_width = 2; }, 0, 0, true},
        {"quad input on a dual device", [](spi_mem_op *op) { op->data_width = 4; }, 0, -524, false},
        {"dual address on a dual-input device", [](spi_mem_op *op) { op->addr_width = 2; }, 0, -524, false},
        {"two command bytes", [](spi_mem_op *op) { op->cmd_bytes = 2; }, 0, -524, false},
        {"double rate", [](spi_mem_op *op) { op->addr_dtr = 1; }, 0, -524, false},
        {"data width unused without data",
         [](spi_mem_op *op) {
             op->data_dir = SPI_MEM_NO_DATA;
             op->data_len = 0;
             op->data_width = 0;
         },
         0, 0, true},
    };
    for (auto &k : cases) {
        spi_mem_op op = read_op(3, 0, 0, 4, buf);
        k.edit(&op);
        sent.clear();
        EXPECT_EQ(spi_mem_op_sanity(&op), k.sanity) << k.what;
        EXPECT_EQ(spi_mem_supports_op(&mem, &op), k.supported) << k.what;
        EXPECT_EQ(spi_mem_exec_op(&mem, &op), k.exec) << k.what;
        EXPECT_EQ(sent.empty(), k.exec != 0) << k.what;
    }
}

TEST_F(SpiMem, data_phase_is_fitted_to_the_controller_limits)
{
    start();
    u8 buf[1];
    spi_mem_op op = read_op(3, 0, 0, 100000, buf);
    ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data_len, 65532u);
    op.data_len = 10;
    ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data_len, 10u);

    c->max_transfer_len = xfer_limit;
    op.data_len = 500;
    ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data_len, 100u);
    // A header longer than one transfer cannot go out at all.
    op.addr_bytes = 120;
    EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), -EINVAL);
}

TEST_F(SpiMem, controller_path_runs_first_and_falls_back_to_a_message)
{
    table.run_op = t_run_op;
    start(&table);
    u8 buf[2];
    spi_mem_op op = read_op(3, 0x10, 0, 2, buf);
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(run_op_calls, 1);
    EXPECT_TRUE(sent.empty());

    run_op_answer = -EIO;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EIO);
    EXPECT_TRUE(sent.empty());

    run_op_answer = -524;
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(run_op_calls, 3);
    EXPECT_EQ(sent.size(), 2u);

    // With a run operation and no fitting one, the size is the controller's call.
    op.data_len = 100000;
    ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data_len, 100000u);
}

TEST_F(SpiMem, a_short_frame_is_an_io_error)
{
    // Accepted by the controller's check, two command bytes go out but the
    // expected length counts one.
    table.run_op = t_run_op;
    table.check_op = t_check_any;
    run_op_answer = -524;
    start(&table);
    spi_mem_op op = read_op(0, 0, 0, 0, nullptr);
    op.data_dir = SPI_MEM_NO_DATA;
    op.cmd_bytes = 2;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EIO);
}

TEST_F(SpiMem, direct_map_windows_fall_back_to_operations_from_the_template)
{
    start();
    spi_mem_map_info info{};
    info.op_tmpl = read_op(3, 0, 0, 0, nullptr);
    info.offset = 0x1000;
    info.length = 0x10000;

    spi_mem_map_info bad = info;
    bad.op_tmpl.addr_bytes = 0;
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -EINVAL);
    bad = info;
    bad.op_tmpl.data_dir = SPI_MEM_NO_DATA;
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -EINVAL);
    bad = info;
    bad.op_tmpl.data_width = 4;
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -524);

    spi_mem_map_desc *desc = spi_mem_dirmap_create(&mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    EXPECT_TRUE(desc->nodirmap);
    u8 buf[100000];
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0, 0, buf), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(spi_mem_dirmap_write(desc, 0, 4, buf), -EINVAL);
    EXPECT_TRUE(sent.empty());

    // One operation per call, at the window's offset, lowered to one message.
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0x234, sizeof(buf), buf), 65536 - 4);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::vector<u8>{0x00, 0x12, 0x34}));
    spi_mem_dirmap_destroy(desc);

    // The managed form goes with its device, or earlier on request.
    desc = devm_spi_mem_dirmap_create(&spi->dev, &mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    devm_spi_mem_dirmap_destroy(&spi->dev, desc);
}

} // namespace
