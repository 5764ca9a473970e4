// The SPI queue, memory operations and the eSPI driver on the machine: the
// driver runs against the register model with its flash (the emulator has
// no SPI controller), its interrupt raised from a high-resolution timer
// whenever the model has an enabled event pending. Also the figures of a
// 4096-byte flash read and of spi_sync on a controller that ends every
// message at once.
#include <morvu/ktest.h>
#include <morvu/spi.h>
#include <morvu/spi-mem.h>
#include <morvu/spi_fsl_espi.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/ioport.h>
#include <morvu/irq.h>
#include <morvu/irqflags.h>
#include <morvu/hrtimer.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/dma-mapping.h>
#include <morvu/jiffies.h>
#include <morvu/delay.h>
#include <morvu/timer.h>
#include "ktest_scratch.h"
#include "ktest_threads.h"
#include "../models/espi_model.h"

namespace {

// The cases stay in its first 16 KB; it lives as long as the rig.
constexpr u32 FLASH_SIZE = 16 * 1024;
u8 *flash_mem;
espi_model model;
unsigned int model_irq;
hr_timer kick;
bool delivering;
spi_device *flash_dev;

// The model's time (its register work and the delay before it raises the
// interrupt), left out of the driver's figures, and the number of
// register accesses (their indirect call is left out as well: on the chip
// each is one load or store).
unsigned long model_ticks, model_calls;

u32 timed_read(void *, u32 off, unsigned int width)
{
    unsigned long t0 = ktest::tb();
    u32 v = espi_model_read(&model, off, width);
    model_ticks += ktest::tb() - t0;
    model_calls++;
    return v;
}

void timed_write(void *, u32 off, u32 value, unsigned int width)
{
    unsigned long t0 = ktest::tb();
    espi_model_write(&model, off, value, width);
    model_ticks += ktest::tb() - t0;
    model_calls++;
}

constinit const espi_bus_ops timed_ops = {timed_read, timed_write};

// When the model asked for its interrupt: the wait until the timer
// delivers it is the model's, not the driver's.
unsigned long kick_armed;

// A level-triggered line: the handler runs until nothing enabled is left.
hrtimer_restart kick_fn(hr_timer *)
{
    model_ticks += ktest::tb() - kick_armed;
    delivering = true;
    for (int guard = 0; espi_model_pending(&model) && guard < 100000; guard++)
        (void)generic_handle_irq(model_irq);
    delivering = false;
    return HRTIMER_NORESTART;
}

void model_raise(espi_model *)
{
    if (!delivering && !hrtimer_is_queued(&kick)) {
        kick_armed = ktest::tb();
        hrtimer_start(&kick, 1000, HRM_REL);
    }
}

// Made once: the controller stays registered for the rest of the run.
spi_device *espi_rig()
{
    if (flash_dev)
        return flash_dev;
    of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8536-espi");
    if (!np)
        return nullptr;
    if (!flash_mem)
        flash_mem = static_cast<u8 *>(ktest::scratch_alloc(FLASH_SIZE));
    if (!flash_mem)
        return nullptr;
    for (u32 i = 0; i < FLASH_SIZE; i++)
        flash_mem[i] = (u8)(i * 13 + (i >> 9));
    espi_model_reset(&model, flash_mem, FLASH_SIZE);
    model.raise = model_raise;
    espi_model_attach(&model);
    espi_bus_override = &timed_ops;
    hrtimer_init(&kick, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    kick.function = kick_fn;

    int irq = irq_alloc_descs(-1, 200, 1, -1);
    if (irq <= 0)
        return nullptr;
    model_irq = (unsigned int)irq;
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    irq_clear_status_flags(model_irq, IRQ_NOREQUEST);

    platform_device *pdev = platform_device_alloc("kt-espi", -1);
    if (!pdev)
        return nullptr;
    resource_node res[2] = {};
    // Mapped, never touched: the model answers every register access.
    res[0].start = 0xf0007000;
    res[0].end = 0xf0007fff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = model_irq;
    res[1].flags = IORESOURCE_IRQ;
    if (platform_device_add_resources(pdev, res, 2))
        return nullptr;
    pdev->dev.of_node = np;
    if (platform_device_add(pdev))
        return nullptr;
    auto *ctlr = static_cast<spi_controller *>(platform_get_drvdata(pdev));
    if (!ctlr)
        return nullptr;
    char name[16];
    (void)snprintf(name, sizeof(name), "%s.0", dev_name(&ctlr->dev));
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
    if (!d)
        return nullptr;
    put_device(d);
    flash_dev = to_spi_device(d);
    return flash_dev;
}

spi_mem_op flash_op(u8 cmd, u8 addr_bytes, u32 addr, spi_mem_data_dir dir, void *buf, u32 len)
{
    spi_mem_op op{};
    op.cmd_bytes = 1;
    op.cmd_width = 1;
    op.cmd_code = cmd;
    op.addr_bytes = addr_bytes;
    op.addr_width = addr_bytes ? 1 : 0;
    op.addr_val = addr;
    op.data_width = len ? 1 : 0;
    op.data_dir = len ? dir : SPI_MEM_NO_DATA;
    op.data_len = len;
    op.data_buf = buf;
    return op;
}

u8 rdbuf[4096];

} // namespace

KTEST(spi, espi_reads_programs_and_erases_the_flash_model)
{
    spi_device *spi = espi_rig();
    KT_EXPECT(spi != nullptr);
    if (!spi)
        return;
    spi_mem_dev mem{spi, nullptr, "kt-flash"};

    spi_mem_op op = flash_op(0x03, 3, 0x1f00, SPI_MEM_DATA_IN, rdbuf, sizeof(rdbuf));
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &op), 0);
    KT_EXPECT(!memcmp(rdbuf, flash_mem + 0x1f00, sizeof(rdbuf)));

    // Erase the sector, program 16 bytes into it, read them back.
    spi_mem_op wren = flash_op(0x06, 0, 0, SPI_MEM_NO_DATA, nullptr, 0);
    spi_mem_op erase = flash_op(0x20, 3, 0x3000, SPI_MEM_NO_DATA, nullptr, 0);
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &wren), 0);
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &erase), 0);
    static const u8 text[16] = "sixteen bytes..";
    spi_mem_op prog = flash_op(0x02, 3, 0x3010, SPI_MEM_DATA_OUT, const_cast<u8 *>(text), 16);
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &wren), 0);
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &prog), 0);
    u8 back[32];
    spi_mem_op rd = flash_op(0x03, 3, 0x3000, SPI_MEM_DATA_IN, back, 32);
    KT_EXPECT_EQ(spi_mem_exec_op(&mem, &rd), 0);
    KT_EXPECT_EQ(back[0], 0xff);
    KT_EXPECT(!memcmp(back + 16, text, 16));

    u8 sr = 0;
    const u8 rdsr = 0x05;
    KT_EXPECT_EQ(spi_write_then_read(spi, &rdsr, 1, &sr, 1), 0);
    KT_EXPECT_EQ(sr, 0);
    KT_EXPECT_EQ(model.tx_overruns, 0u);
    KT_EXPECT_EQ(model.rx_underruns, 0u);
    KT_EXPECT_EQ(model.bad_accesses, 0u);
}

namespace {

// A controller that ends every message at once: what spi_sync costs
// around the driver.
int instant_run(spi_controller *ctlr, spi_transaction *msg)
{
    msg->done_len = msg->frame_len;
    msg->outcome = 0;
    spi_finalize_current_message(ctlr);
    return 0;
}

} // namespace

KTEST(spi, bench_espi_flash_read_and_spi_sync)
{
    spi_device *spi = espi_rig();
    KT_EXPECT(spi != nullptr);
    if (!spi)
        return;

    // A 4-byte command and a 4096-byte read, one frame with receive skip.
    u8 cmd[4] = {0x03, 0x00, 0x10, 0x00};
    spi_transaction m;
    spi_transfer x[2]{};
    auto read_once = [&] {
        spi_message_init(&m);
        x[0] = spi_transfer{};
        x[1] = spi_transfer{};
        x[0].out_buf = cmd;
        x[0].length = 4;
        x[1].in_buf = rdbuf;
        x[1].length = sizeof(rdbuf);
        spi_message_add_tail(&x[0], &m);
        spi_message_add_tail(&x[1], &m);
        KT_EXPECT_EQ(spi_sync(spi, &m), 0);
    };
    read_once();
    KT_EXPECT(!memcmp(rdbuf, flash_mem + 0x1000, sizeof(rdbuf)));

    // What one access costs around the model's own time, in 1/1000 ticks:
    // the cheapest batch, as a tick landing in one would inflate it.
    constexpr unsigned long CAL = 400;
    unsigned long per_access = ~0ul;
    for (int b = 0; b < 5; b++) {
        model_ticks = 0;
        unsigned long c0 = ktest::tb();
        for (unsigned long i = 0; i < CAL; i++)
            (void)espi_bus_override->read(nullptr, ESPI_MASK, 4);
        unsigned long c = ((ktest::tb() - c0 - model_ticks) * 1000) / CAL;
        if (c < per_access)
            per_access = c;
    }

    // The least disturbed run is the one with the smallest whole time: a
    // tick inside a model window would otherwise make the driver look
    // cheaper than it is.
    unsigned long best_total = ~0ul, best = 0;
    for (int i = 0; i < 5; i++) {
        model_ticks = 0;
        model_calls = 0;
        unsigned long t0 = ktest::tb();
        read_once();
        unsigned long total = ktest::tb() - t0;
        if (total >= best_total)
            continue;
        best_total = total;
        unsigned long outside = model_ticks + model_calls * per_access / 1000;
        best = total > outside ? total - outside : 0;
    }
    unsigned long per_byte = ktest::per_op(best, 4100);
    unsigned long whole_per_byte = ktest::per_op(best_total, 4100);

    // spi_sync on an idle queue whose runner ends the message at once.
    platform_device *host = platform_device_register_simple("kt-spi-instant", -1, nullptr, 0);
    KT_EXPECT(!IS_ERR_OR_NULL(host));
    if (IS_ERR_OR_NULL(host))
        return;
    spi_controller *c = __spi_alloc_controller(&host->dev, 0, false);
    KT_EXPECT(c != nullptr);
    if (!c)
        return;
    c->run_message = instant_run;
    KT_EXPECT_EQ(spi_register_controller(c), 0);
    spi_board_entry e{};
    strcpy(e.modalias, "kt-instant");
    spi_device *d = spi_new_device(c, &e);
    KT_EXPECT(d != nullptr);
    unsigned long sync = 0;
    if (d) {
        u8 b[4] = {};
        spi_transaction q;
        spi_transfer t{};
        sync = ktest::smallest_per_op(5, 20, [&] {
            spi_message_init(&q);
            t = spi_transfer{};
            t.out_buf = b;
            t.length = 4;
            spi_message_add_tail(&t, &q);
            (void)spi_sync(d, &q);
        });
        KT_EXPECT_EQ(q.outcome, 0);
        KT_EXPECT_EQ(d->stats.spi_sync_immediate, 100u);
    }
    spi_unregister_controller(c);
    platform_device_unregister(host);
    printk("bench: spi espi 4-byte command and 4096-byte read %lu instructions per byte (%lu with the model), "
           "spi_sync of an instant message %lu instructions\n",
           per_byte, whole_per_byte, sync);
}

namespace {

// A queued controller whose transfers look at their DMA maps, and whose
// runner can be told to leave a message unfinished.
struct kt_queue_ctl {
    unsigned int entries_out, entries_in;
    bool out_mapped, in_mapped;
    bool hold;
};
kt_queue_ctl kq;

bool kq_dma_ok(spi_controller *, spi_device *, spi_transfer *x) { return x->length >= 64; }

int kq_run_transfer(spi_controller *, spi_device *, spi_transfer *x)
{
    kq.entries_out += x->out_sgt.mapped_entries;
    kq.entries_in += x->in_sgt.mapped_entries;
    kq.out_mapped |= x->out_sgt.data_entries && x->out_sgt.first_array->dma_address != DMA_ADDR_ERROR;
    kq.in_mapped |= x->in_sgt.data_entries != 0;
    return 0;
}

int kq_run_message(spi_controller *ctlr, spi_transaction *msg)
{
    if (kq.hold)
        return 0; // ended later by the test
    return spi_run_message_default(ctlr, msg);
}

struct kq_rig {
    platform_device *host = nullptr;
    spi_controller *c = nullptr;
    spi_device *d = nullptr;
    bool make()
    {
        host = platform_device_register_simple("kt-spi-queue", -1, nullptr, 0);
        if (IS_ERR_OR_NULL(host))
            return false;
        c = __spi_alloc_controller(&host->dev, 0, false);
        if (!c)
            return false;
        c->run_transfer = kq_run_transfer;
        c->run_message = kq_run_message;
        c->dma_ok = kq_dma_ok;
        if (spi_register_controller(c))
            return false;
        spi_board_entry e{};
        strcpy(e.modalias, "kt-queue");
        d = spi_new_device(c, &e);
        return d != nullptr;
    }
    ~kq_rig()
    {
        if (c)
            spi_unregister_controller(c);
        if (!IS_ERR_OR_NULL(host))
            platform_device_unregister(host);
    }
};

} // namespace

KTEST(spi, transfer_buffers_are_mapped_for_dma_while_the_message_runs)
{
    kq = {};
    kq_rig r;
    KT_EXPECT(r.make());
    if (!r.d)
        return;
    // Linear memory maps as one segment; a vmalloc'ed buffer across three
    // pages as three.
    u8 *lin = static_cast<u8 *>(kmalloc(256, GFP_KERNEL));
    u8 *vm = static_cast<u8 *>(vmalloc(3 * PAGE_SIZE));
    KT_EXPECT(lin && vm);
    if (!lin || !vm) {
        kfree(lin);
        vfree(vm);
        return;
    }
    spi_transaction m;
    spi_transfer x[3]{};
    spi_message_init(&m);
    x[0].out_buf = lin;
    x[0].length = 256;
    x[1].in_buf = vm + 100;
    x[1].length = 2 * PAGE_SIZE;
    x[2].out_buf = lin;
    x[2].length = 8; // below the DMA size: left unmapped
    for (auto &t : x)
        spi_message_add_tail(&t, &m);
    KT_EXPECT_EQ(spi_sync(r.d, &m), 0);
    KT_EXPECT(kq.out_mapped);
    KT_EXPECT(kq.in_mapped);
    KT_EXPECT_EQ(kq.entries_out, 1u);
    KT_EXPECT_EQ(kq.entries_in, 3u);
    // Unmapped again when the message ended.
    KT_EXPECT_EQ(x[0].out_sgt.data_entries, 0u);
    KT_EXPECT_EQ(x[1].in_sgt.data_entries, 0u);
    KT_EXPECT(!r.c->cur_mapped);
    kfree(lin);
    vfree(vm);
}

KTEST(spi, stopping_a_queue_that_never_drains_gives_up_after_five_seconds)
{
    kq = {};
    kq_rig r;
    KT_EXPECT(r.make());
    if (!r.d)
        return;
    u8 b[4] = {};
    spi_transaction m;
    spi_transfer x{};
    spi_message_init(&m);
    x.out_buf = b;
    x.length = 4;
    spi_message_add_tail(&x, &m);
    kq.hold = true;
    KT_EXPECT_EQ(spi_async(r.d, &m), 0);
    // Let the worker take the message.
    for (int i = 0; i < 100 && !r.c->cur_trans; i++)
        msleep(1);
    KT_EXPECT(r.c->cur_trans == &m);
    // Five hundred waits of 10 ms or more, counted as the waiter's own
    // sleeps: how far past 5 s the last one ends is the host's doing.
    u32 start = jiffies;
    task_struct *self = get_current();
    const unsigned long sleeps = self->nvcsw;
    KT_EXPECT_EQ(spi_controller_suspend(r.c), -EBUSY);
    u32 took = jiffies - start;
    KT_EXPECT_EQ(self->nvcsw - sleeps, 500ul);
    KT_EXPECT(took >= 500);
    KT_EXPECT(r.c->queue_running);
    // Ending the message lets the queue stop and the controller go.
    kq.hold = false;
    m.outcome = 0;
    spi_finalize_current_message(r.c);
    for (int i = 0; i < 100 && r.c->pump_busy; i++)
        msleep(1);
    KT_EXPECT_EQ(spi_controller_suspend(r.c), 0);
    KT_EXPECT_EQ(spi_controller_resume(r.c), 0);
}
