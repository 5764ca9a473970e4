// The eSPI controller driver over the register model with its flash:
// probe and chip-select modes, whole-message frames with and without
// receive skip, byte order of LSB-first words, the clock divider, refused
// messages and a frame that never ends.
#include "spi/spi_test_util.h"
#include "models/espi_model.h"
#include "seam/seam_kthread.h"
#include <morvu/spi-mem.h>
#include <morvu/spi_fsl_espi.h>
#include <morvu/irq.h>
#include <morvu/hardirq.h>
#include <morvu/ioport.h>
#include <morvu/fsl_soc.h>

using namespace oftest;

// The fixture points this hook at deliver_events, so a driver that sleeps for its frame gets its
// interrupts from inside the sleep.
extern long (*seam_net_sleep)(long timeout);
int espi_driver_start();

namespace {

// One chip select is declared but two children are listed, so other@1 is out of range. The csaft
// value 18 is too large for its field.
const char *espi_tree = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    espi@e0007000 {
        compatible = "fsl,mpc8536-espi";
        reg = <0xe0007000 0x1000>;
        #address-cells = <1>;
        #size-cells = <0>;
        fsl,espi-num-chipselects = <1>;
        flash@0 {
            compatible = "jedec,spi-nor";
            reg = <0>;
            spi-max-frequency = <25000000>;
            fsl,csbef = <1>;
            fsl,csaft = <18>;
        };
        other@1 { compatible = "vendor,other"; reg = <1>; };
    };
};
)";

constexpr u32 FLASH_SIZE = 1 << 20;

// The sleep hook is a plain function without access to the fixture, so SetUp publishes the model
// and its interrupt number here.
espi_model *model;
unsigned int model_irq;
unsigned long sleeps;

// Delivers one interrupt as a CPU would: the handler runs between hardirq_enter() and
// hardirq_exit(), so checks for interrupt context hold.
void fire()
{
    seam_irq_flag = 0;
    hardirq_enter();
    generic_handle_irq(model_irq);
    hardirq_exit();
    seam_irq_flag = 1;
}

// The driver waits for its frame: the model's pending events reach the
// handler meanwhile. Nothing pending means the wait runs out.
long deliver_events(long timeout)
{
    sleeps++;
    if (!espi_model_pending(model))
        return 0;
    // The guard ends the loop if the handler fails to clear an event, so a broken driver fails the
    // test instead of hanging it.
    for (int guard = 0; espi_model_pending(model) && guard < 100000; guard++)
        fire();
    // Zero would mean a timeout, so a wait that was served reports at least 1: 100 becomes 99, and
    // 1 stays 1.
    return timeout > 1 ? timeout - 1 : 1;
}

struct Espi : SpiCore {
    std::unique_ptr<loaded_tree> etree;
    std::vector<u8> flash = std::vector<u8>(FLASH_SIZE);
    espi_model m;
    platform_device *pdev = nullptr;
    spi_controller *c = nullptr;
    spi_device *spi = nullptr;

    void SetUp() override
    {
        SpiCore::SetUp();
        // The driver stays registered for the whole process, while the model and the device are
        // set up anew for each test.
        static bool driver;
        if (!driver) {
            driver = true;
            ASSERT_EQ(espi_driver_start(), 0);
        }
        // i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each block, so byte 0 is 0 and
        // byte 256 is 1, and a read from the wrong block shows.
        for (u32 i = 0; i < FLASH_SIZE; i++)
            flash[i] = (u8)(i * 7 + (i >> 8));
        espi_model_reset(&m, flash.data(), FLASH_SIZE);
        model = &m;
        // The registers must answer before the device is added, because probing already writes to
        // them.
        espi_model_attach(&m);
        int irq = irq_alloc_descs(-1, 100, 1, -1);
        ASSERT_GT(irq, 0);
        model_irq = (unsigned int)irq;
        irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
        // An interrupt marked IRQ_NOREQUEST cannot be requested, and probe would fail.
        irq_clear_status_flags(model_irq, IRQ_NOREQUEST);
        seam_net_sleep = deliver_events;
        sleeps = 0;

        etree = std::make_unique<loaded_tree>(dtb_from_text("espi", espi_tree));
        // Allocated first and added later: adding starts the probe, which needs the resources and
        // the tree node in place.
        pdev = platform_device_alloc("e0007000.spi", -1);
        ASSERT_NE(pdev, nullptr);
        resource_node res[2] = {};
        res[0].start = 0xe0007000;
        // The end is inclusive: 0x1000 bytes.
        res[0].end = 0xe0007fff;
        res[0].flags = IORESOURCE_MEM;
        res[1].start = res[1].end = model_irq;
        res[1].flags = IORESOURCE_IRQ;
        ASSERT_EQ(platform_device_add_resources(pdev, res, 2), 0);
        pdev->dev.of_node = of_find_node_by_path("/espi@e0007000");
        // From here the log holds the probe's messages, which the first test inspects.
        seam_log_clear();
        ASSERT_EQ(platform_device_add(pdev), 0);
        c = static_cast<spi_controller *>(platform_get_drvdata(pdev));
        ASSERT_NE(c, nullptr);
        spi = find("spi0.0");
        ASSERT_NE(spi, nullptr);
        put_device(&spi->dev); // it lives as long as its controller
    }
    void TearDown() override
    {
        // Work still queued for the message pump runs now, while the controller exists.
        if (c)
            seam_kthread_worker_run(c->pump_worker);
        if (pdev)
            platform_device_unregister(pdev);
        // The hook, the model and the interrupt stay until the device is gone, as its removal may
        // still use them.
        seam_net_sleep = nullptr;
        espi_model_attach(nullptr);
        irq_free_descs(model_irq, 1);
        etree.reset();
        SpiCore::TearDown();
    }
    // Counts kept by the model: writes to a full FIFO, reads from an empty one and bad register
    // accesses.
    void fifo_faults_none()
    {
        EXPECT_EQ(m.tx_overruns, 0u);
        EXPECT_EQ(m.rx_underruns, 0u);
        EXPECT_EQ(m.bad_accesses, 0u);
    }
};

// A message with its first n transfers linked in; n is at most 2. The list points into the struct
// itself, so it must not be copied.
struct msg2 {
    spi_transaction msg;
    spi_transfer x[2]{};
    msg2(int n)
    {
        spi_message_init(&msg);
        for (int i = 0; i < n; i++)
            spi_message_add_tail(&x[i], &msg);
    }
};

TEST_F(Espi, probe_registers_the_controller_and_sets_up_chip_selects)
{
    // The numbers fit a clock of 100 MHz / (prescale + 1), divided by a further 16 when DIV16 is
    // set. Prescale 3 gives 25 MHz, and 100 MHz / 16 / 16 gives the lowest rate, 390625 Hz.
    EXPECT_EQ(c->max_hz, 100000000u);
    EXPECT_EQ(c->min_hz, 390625u);
    EXPECT_EQ(c->mode_caps, 0x42fu);
    EXPECT_EQ(c->cs_count, 1);
    EXPECT_TRUE(c->has_queue);
    EXPECT_EQ(m.mode, ESPI_MODE_INIT);
    // csaft 18 is kept to its four bits, with a warning.
    EXPECT_TRUE(log_has("cs=0, init_csmode=0x101208")) << seam_log();
    EXPECT_TRUE(log_has("fsl,csaft 18 does not fit, using 2"));
    // Set-up: MSB first, 8-bit words, 25 MHz is prescale 3.
    EXPECT_EQ(m.csmode[0], 0x00101208u | CSMODE_REV | CSMODE_PM(3) | CSMODE_LEN(8));
    // The child at chip select 1 of 1 gets no mode and no device.
    EXPECT_EQ(m.csmode[1], 0u);
    EXPECT_TRUE(log_has("cs1 >= max 1"));
    EXPECT_EQ(find("spi0.1"), nullptr);
    EXPECT_TRUE(log_has("irq = "));
}

TEST_F(Espi, command_then_read_uses_receive_skip_in_one_frame)
{
    // A read command followed by the address 0x012340, high byte first.
    const u8 cmd[4] = {0x03, 0x01, 0x23, 0x40};
    u8 data[256] = {};
    msg2 t(2);
    t.x[0].out_buf = cmd;
    t.x[0].length = 4;
    t.x[1].in_buf = data;
    t.x[1].length = 256;
    ASSERT_EQ(spi_sync(spi, &t.msg), 0);
    // The upper part says how many received bytes to skip, here the 4 of the command. The lower
    // part is the frame length less one: 4 + 256 - 1 = 259.
    EXPECT_EQ(m.cmd, ESPI_CMD_CS(0) | 4u << 16 | 259u);
    EXPECT_EQ(m.masks_written, ESPI_MASK_DON | ESPI_MASK_RXT);
    // The driver turned its interrupts off again once the frame was done.
    EXPECT_EQ(m.mask, 0u);
    EXPECT_EQ(t.msg.done_len, 260u);
    EXPECT_EQ(std::vector<u8>(data, data + 256), std::vector<u8>(&flash[0x12340], &flash[0x12340] + 256));
    // Only the command went out.
    EXPECT_EQ(m.wire_len, 4u);
    fifo_faults_none();

    // This runner replaces the default one: only submissions are counted.
    EXPECT_EQ(c->stats.spi_sync, 1u);
    EXPECT_EQ(spi->stats.spi_sync_immediate, 1u);
    EXPECT_EQ(c->stats.messages, 0u);
    EXPECT_EQ(c->stats.transfers, 0u);
    EXPECT_EQ(c->stats.bytes, 0u);
}

TEST_F(Espi, memory_read_of_4096_bytes_streams_through_the_fifos)
{
    spi_mem_dev mem{spi, nullptr, "flash"};
    std::vector<u8> data(4096);
    spi_mem_op op{};
    op.cmd_bytes = 1;
    op.cmd_width = 1;
    op.cmd_code = 0x0b;
    op.addr_bytes = 3;
    op.addr_width = 1;
    // 0x0ff000 plus 4096 is exactly the end of the 1 MiB flash, so one byte too many would run
    // past it.
    op.addr_val = 0x0ff000;
    op.dummy_bytes = 1;
    op.dummy_width = 1;
    op.data_width = 1;
    op.data_dir = SPI_MEM_DATA_IN;
    op.data_len = 4096;
    op.data_buf = data.data();
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(data, std::vector<u8>(&flash[0xff000], &flash[0xff000] + 4096));
    // Four transfers: no receive skip, the whole frame is full duplex.
    EXPECT_EQ(m.cmd, 4100u);
    EXPECT_EQ(m.bytes_shifted, 4101u);
    fifo_faults_none();

    // The identification command through the small-buffer path.
    u8 id[3] = {};
    const u8 rdid = 0x9f;
    ASSERT_EQ(spi_write_then_read(spi, &rdid, 1, id, 3), 0);
    EXPECT_EQ(id[0], 0xef);
    EXPECT_EQ(id[1], 0x40);
    EXPECT_EQ(id[2], 0x18);
}

TEST_F(Espi, an_empty_last_transfer_still_ends_the_frame)
{
    // The receive side reaches the empty transfer with the FIFO just
    // drained: it must finish there, not wait for bytes that never come.
    static u8 out[96];
    // The second transfer stays zeroed: no buffers and length 0, but part of the message.
    msg2 t(2);
    t.x[0].out_buf = out;
    t.x[0].length = 96;
    ASSERT_EQ(spi_sync(spi, &t.msg), 0);
    EXPECT_EQ(t.msg.done_len, 96u);
    EXPECT_EQ(m.bytes_shifted, 96u);
    fifo_faults_none();
}

TEST_F(Espi, lsb_first_16_bit_words_go_out_byte_swapped)
{
    spi->mode |= SPIM_LSB_FIRST;
    spi->bits_per_word = 16;
    ASSERT_EQ(spi_setup(spi), 0);
    EXPECT_EQ(m.csmode[0] & CSMODE_REV, 0u);
    EXPECT_EQ(m.csmode[0] & CSMODE_LEN_MASK, CSMODE_LEN(16));
    const u8 out[6] = {1, 2, 3, 4, 5, 6};
    u8 in[6] = {};
    // Loop mode feeds the output back to the input. It is set in the model directly, after
    // spi_setup() has written the chip-select mode.
    m.mode |= ESPI_MODE_LOOP;
    msg2 t(1);
    t.x[0].out_buf = out;
    t.x[0].in_buf = in;
    t.x[0].length = 6;
    ASSERT_EQ(spi_sync(spi, &t.msg), 0);
    // Bytes change places within each 16-bit word; the words keep their order.
    EXPECT_EQ(std::vector<u8>(m.wire, m.wire + m.wire_len), (std::vector<u8>{2, 1, 4, 3, 6, 5}));
    // Looped back, the swap is undone on the way in.
    EXPECT_EQ(std::vector<u8>(in, in + 6), std::vector<u8>(out, out + 6));
    fifo_faults_none();
}

TEST_F(Espi, clock_prescale_and_divide_by_16)
{
    u8 b[2] = {};
    msg2 t(1);
    t.x[0].out_buf = b;
    t.x[0].length = 2;
    // 100 MHz / 16 / 400 kHz is 15.6, rounded up to 16 and stored as 15. The result, 390625 Hz,
    // does not exceed the request.
    t.x[0].speed_hz = 400000;
    ASSERT_EQ(spi_sync(spi, &t.msg), 0);
    EXPECT_EQ(m.csmode[0] & (CSMODE_DIV16 | CSMODE_PM_MASK), CSMODE_DIV16 | CSMODE_PM(15));

    // A device clock below what the divider reaches is raised to it.
    spi->max_hz = 100000;
    seam_log_clear();
    ASSERT_EQ(spi_setup(spi), 0);
    EXPECT_EQ(spi->max_hz, 390625u);
    EXPECT_TRUE(log_has("below the lowest the controller reaches"));
    EXPECT_EQ(m.csmode[0] & (CSMODE_DIV16 | CSMODE_PM_MASK), CSMODE_DIV16 | CSMODE_PM(15));
}

TEST_F(Espi, messages_the_hardware_cannot_run_fail_before_any_frame)
{
    // One byte more than the 65536 that a 16-bit length-less-one field can express.
    static u8 big[65537];
    // In the mixed case the first transfer leaves its speed at 0 and so runs at the device's 25
    // MHz, against 1 MHz for the second. A lone input transfer has no command before it, so there
    // is nothing to skip.
    struct {
        const char *what;
        int xfers;
        u32 len0, len1;
        u32 speed1;
        u8 bits;
        u32 extra_mode;
        u8 in_lines;
        int result;
        const char *line;
    } cases[] = {
        {"too long", 1, 65537, 0, 0, 0, 0, 0, -EMSGSIZE, "message too long, size is 65537 bytes"},
        {"mixed speeds", 2, 2, 2, 1000000, 0, 0, 0, -EINVAL,
         "bits_per_word/speed_hz should be the same for all transfers"},
        {"MSB-first 12-bit words", 1, 4, 0, 0, 12, 0, 0, -EINVAL, "MSB-first transfer not supported for wordsize 12"},
        {"dual input without receive skip", 1, 4, 0, 0, 0, SPIM_RX_DUAL, 2, -EINVAL,
         "Dual output mode requires RXSKIP mode!"},
    };
    for (auto &k : cases) {
        // The extra mode bits are set without spi_setup(), so they must be taken back by hand
        // before the next case.
        u32 saved = spi->mode;
        spi->mode |= k.extra_mode;
        msg2 t(k.xfers);
        t.x[0].in_buf = big;
        t.x[0].length = k.len0;
        t.x[0].bits_per_word = k.bits;
        spi_xfer_set_lines(&t.x[0], 0, k.in_lines);
        if (k.xfers == 2) {
            t.x[1].in_buf = big;
            t.x[1].length = k.len1;
            t.x[1].speed_hz = k.speed1;
        }
        // An unchanged frame count shows that the refusal came before the hardware was started.
        u32 frames = m.frames;
        seam_log_clear();
        EXPECT_EQ(spi_sync(spi, &t.msg), k.result) << k.what;
        EXPECT_EQ(t.msg.done_len, 0u) << k.what;
        EXPECT_EQ(m.frames, frames) << k.what;
        EXPECT_TRUE(log_has(k.line)) << k.what << "\n" << seam_log();
        spi->mode = saved;
    }
}

TEST_F(Espi, a_frame_that_never_ends_times_out_and_the_next_one_works)
{
    u8 id[3] = {};
    const u8 rdid = 0x9f;
    // A stalled model has no events pending, so deliver_events returns 0 and the driver sees its
    // wait run out.
    m.stalled = true;
    EXPECT_EQ(spi_write_then_read(spi, &rdid, 1, id, 3), -ETIMEDOUT);
    EXPECT_TRUE(log_has("Transfer timed out!"));
    // After a timeout the interrupts must be off, or a late event would reach the handler with no
    // message running.
    EXPECT_EQ(m.mask, 0u);
    m.stalled = false;
    // What the stalled frame left in the FIFO goes with the fresh command.
    m.tx_count = 0;
    ASSERT_EQ(spi_write_then_read(spi, &rdid, 1, id, 3), 0);
    EXPECT_EQ(id[0], 0xef);
}

} // namespace
