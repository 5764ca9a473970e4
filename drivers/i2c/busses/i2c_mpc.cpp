// The SoC's I2C controller ("mpc-i2c"): one adapter per controller, bytes
// moved one at a time with an interrupt (or polling) per byte, the bus
// clock from the tree and recovery of a stuck bus from the controller.
#include <morvu/i2c.h>
#include <morvu/fsl_soc.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/interrupt.h>
#include <morvu/irqdomain.h>
#include <morvu/irqflags.h>
#include <morvu/ioremap.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/delay.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <asm/io.h>

namespace {

constexpr u32 MPC_I2C_FDR = 0x04;
constexpr u32 MPC_I2C_CR = 0x08;
constexpr u32 MPC_I2C_SR = 0x0c;
constexpr u32 MPC_I2C_DR = 0x10;
constexpr u32 MPC_I2C_DFSRR = 0x14;

constexpr u8 CCR_MEN = 0x80;
constexpr u8 CCR_MIEN = 0x40;
constexpr u8 CCR_MSTA = 0x20;
constexpr u8 CCR_MTX = 0x10;
constexpr u8 CCR_TXAK = 0x08;
constexpr u8 CCR_RSTA = 0x04;
constexpr u8 CCR_RSVD = 0x02;

constexpr u8 CSR_MCF = 0x80;
constexpr u8 CSR_MBB = 0x20;
constexpr u8 CSR_MAL = 0x10;
constexpr u8 CSR_MIF = 0x02;
constexpr u8 CSR_RXAK = 0x01;

constexpr u32 MPC_I2C_FUNCTIONALITY = 0x0fff8009;
constexpr int MPC_I2C_CLOCK_LEGACY = 0;
constexpr int MPC_I2C_CLOCK_PRESERVE = -1;

struct mpc_i2c_controller {
    device *dev;
    volatile u8 *base;
    u32 interrupt_status;
    wait_queue queue;
    i2c_adapter adap;
    int irq;
    u32 real_clock;
    bool needs_a004447_sequence;
    i2c_recovery_ops recovery;
};

struct mpc_i2c_divider {
    u16 divider;
    u16 code; // DFSRR in the high byte, FDR in the low one
};

constexpr mpc_i2c_divider mpc_i2c_dividers_8xxx[] = {
    {160, 0x0120},   {192, 0x0121},   {224, 0x0122},   {256, 0x0123},   {288, 0x0100},
    {320, 0x0101},   {352, 0x0601},   {384, 0x0102},   {416, 0x0602},   {448, 0x0126},
    {480, 0x0103},   {512, 0x0127},   {544, 0x0b03},   {576, 0x0104},   {608, 0x1603},
    {640, 0x0105},   {672, 0x2003},   {704, 0x0b05},   {736, 0x2b03},   {768, 0x0106},
    {800, 0x3603},   {832, 0x0b06},   {896, 0x012a},   {960, 0x0107},   {1024, 0x012b},
    {1088, 0x1607},  {1152, 0x0108},  {1216, 0x2b07},  {1280, 0x0109},  {1408, 0x1609},
    {1536, 0x010a},  {1664, 0x160a},  {1792, 0x012e},  {1920, 0x010b},  {2048, 0x012f},
    {2176, 0x2b0b},  {2304, 0x010c},  {2560, 0x010d},  {2816, 0x2b0d},  {3072, 0x010e},
    {3328, 0x2b0e},  {3584, 0x0132},  {3840, 0x010f},  {4096, 0x0133},  {4608, 0x0110},
    {5120, 0x0111},  {6144, 0x0112},  {7168, 0x0136},  {7680, 0x0113},  {8192, 0x0137},
    {9216, 0x0114},  {10240, 0x0115}, {12288, 0x0116}, {14336, 0x013a}, {15360, 0x0117},
    {16384, 0x013b}, {18432, 0x0118}, {20480, 0x0119}, {24576, 0x011a}, {28672, 0x013e},
    {30720, 0x011b}, {32768, 0x013f}, {36864, 0x011c}, {40960, 0x011d}, {49152, 0x011e},
    {61440, 0x011f},
};
static_assert(sizeof(mpc_i2c_dividers_8xxx) / sizeof(mpc_i2c_dividers_8xxx[0]) == 66);

u8 rd(const mpc_i2c_controller *i2c, u32 off) { return ioread8(i2c->base + off); }
void wr(mpc_i2c_controller *i2c, u32 off, u8 v) { iowrite8(v, i2c->base + off); }
void writeccr(mpc_i2c_controller *i2c, u8 v) { wr(i2c, MPC_I2C_CR, v); }

unsigned int mpc_i2c_isr(int, void *dev_id)
{
    auto *i2c = static_cast<mpc_i2c_controller *>(dev_id);
    u8 status = rd(i2c, MPC_I2C_SR);
    if (!(status & CSR_MIF))
        return IRQ_RET_NONE;
    __atomic_store_n(&i2c->interrupt_status, status, __ATOMIC_RELEASE);
    wr(i2c, MPC_I2C_SR, 0);
    wake_up(&i2c->queue);
    return IRQ_RET_HANDLED;
}

// Erratum A004447: poll a status bit for at most 100 microseconds.
int poll_status(mpc_i2c_controller *i2c, u8 mask)
{
    for (int us = 0; us <= 100; us++) {
        if (rd(i2c, MPC_I2C_SR) & mask)
            return 0;
        udelay(1);
    }
    return -ETIMEDOUT;
}

int recovery_a004447(mpc_i2c_controller *i2c)
{
    writeccr(i2c, CCR_MEN | CCR_MSTA);
    if (poll_status(i2c, CSR_MBB)) {
        dev_err(i2c->dev, "timeout waiting for CSR_MBB\n");
        return 0;
    }
    if (rd(i2c, MPC_I2C_SR) & CSR_MAL) {
        writeccr(i2c, 0x00);
        writeccr(i2c, CCR_MSTA | CCR_RSVD);
        writeccr(i2c, CCR_MEN | CCR_MSTA | CCR_RSVD);
        if (poll_status(i2c, CSR_MBB)) {
            dev_err(i2c->dev, "timeout waiting for CSR_MBB\n");
            return 0;
        }
        (void)rd(i2c, MPC_I2C_DR);
        if (poll_status(i2c, CSR_MIF)) {
            dev_err(i2c->dev, "timeout waiting for CSR_MIF\n");
            return 0;
        }
        writeccr(i2c, CCR_MEN | CCR_RSVD);
    } else {
        (void)rd(i2c, MPC_I2C_DR);
        if (poll_status(i2c, CSR_MIF)) {
            dev_err(i2c->dev, "timeout waiting for CSR_MIF\n");
            return 0;
        }
        writeccr(i2c, CCR_MEN);
    }
    return 0;
}

// Nine clock pulses from the controller itself: START, then repeated
// STARTs, each with a dummy read.
int mpc_i2c_recover(i2c_adapter *adap)
{
    auto *i2c = static_cast<mpc_i2c_controller *>(i2c_get_adapdata(adap));
    if (i2c->needs_a004447_sequence)
        return recovery_a004447(i2c);
    for (int i = 0; i < 9; i++) {
        writeccr(i2c, 0);
        wr(i2c, MPC_I2C_SR, 0);
        writeccr(i2c, CCR_MEN | CCR_MSTA);
        (void)rd(i2c, MPC_I2C_DR);
        udelay(15);
        unsigned long flags;
        local_irq_save(flags);
        writeccr(i2c, CCR_MEN | CCR_MSTA | CCR_RSTA);
        (void)rd(i2c, MPC_I2C_DR);
        if (i != 8)
            udelay(5);
        local_irq_restore(flags);
    }
    writeccr(i2c, CCR_MEN);
    (void)rd(i2c, MPC_I2C_DR);
    udelay(15);
    writeccr(i2c, 0);
    return 0;
}

int fixup_after_timeout(mpc_i2c_controller *i2c)
{
    u8 status = rd(i2c, MPC_I2C_SR);
    if (status & (CSR_MCF | CSR_MBB | CSR_RXAK)) {
        wr(i2c, MPC_I2C_SR, status & ~CSR_MAL);
        (void)i2c_recover_bus(&i2c->adap);
    }
    return -EIO;
}

int wait_byte(mpc_i2c_controller *i2c, unsigned int timeout, bool writing)
{
    u32 orig_jiffies = jiffies;
    u8 status;
    if (!i2c->irq) {
        while (!(rd(i2c, MPC_I2C_SR) & CSR_MIF)) {
            yield();
            if (time_after(jiffies, orig_jiffies + timeout)) {
                writeccr(i2c, 0);
                return -ETIMEDOUT;
            }
        }
        status = rd(i2c, MPC_I2C_SR);
        wr(i2c, MPC_I2C_SR, 0);
    } else {
        long left = (long)timeout;
        wait_entry w;
        init_wait_entry(&w, 0);
        for (;;) {
            prepare_to_wait(&i2c->queue, &w, TASK_UNINTERRUPTIBLE);
            if (__atomic_load_n(&i2c->interrupt_status, __ATOMIC_ACQUIRE) & CSR_MIF)
                break;
            if (left <= 0)
                break;
            left = schedule_timeout(left);
        }
        finish_wait(&i2c->queue, &w);
        status = (u8)__atomic_exchange_n(&i2c->interrupt_status, 0u, __ATOMIC_ACQ_REL);
        if (!(status & CSR_MIF)) {
            writeccr(i2c, 0);
            return -ETIMEDOUT;
        }
    }

    if (!(status & CSR_MCF))
        return -EIO;
    if (status & CSR_MAL)
        return -EAGAIN;
    if (writing && (status & CSR_RXAK)) {
        writeccr(i2c, CCR_MEN); // STOP
        return -ENXIO;
    }
    return 0;
}

int mpc_write(mpc_i2c_controller *i2c, int target, const u8 *data, int length, bool restart)
{
    unsigned int timeout = (unsigned int)i2c->adap.timeout;
    u8 flags = restart ? CCR_RSTA : 0;
    writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX | flags);
    wr(i2c, MPC_I2C_DR, (u8)(target << 1));
    int result = wait_byte(i2c, timeout, true);
    if (result < 0)
        return result;
    for (int i = 0; i < length; i++) {
        wr(i2c, MPC_I2C_DR, data[i]);
        result = wait_byte(i2c, timeout, true);
        if (result < 0)
            return result;
    }
    return 0;
}

int mpc_read(mpc_i2c_controller *i2c, int target, u8 *data, int length, bool restart,
             bool recv_len)
{
    unsigned int timeout = (unsigned int)i2c->adap.timeout;
    u8 flags = restart ? CCR_RSTA : 0;
    writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX | flags);
    wr(i2c, MPC_I2C_DR, (u8)((target << 1) | 1));
    int result = wait_byte(i2c, timeout, true);
    if (result < 0)
        return result;

    if (length) {
        if (length == 1 && !recv_len)
            writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
        else
            writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA);
        (void)rd(i2c, MPC_I2C_DR); // starts the first byte
    }

    for (int i = 0; i < length; i++) {
        result = wait_byte(i2c, timeout, false);
        if (result < 0)
            return result;
        // A block read's total is known only after its first byte.
        if (i || !recv_len) {
            if (i == length - 2)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
            if (i == length - 1)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX); // no STOP yet
        }
        u8 byte = rd(i2c, MPC_I2C_DR);
        if (i == 0 && recv_len) {
            if (byte == 0 || byte > I2C_SMBUS_BLOCK_MAX)
                return -EPROTO;
            length += byte;
            if (length == 2)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
        }
        data[i] = byte;
    }
    return length;
}

int mpc_xfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
    auto *i2c = static_cast<mpc_i2c_controller *>(i2c_get_adapdata(adap));
    int ret = 0;

    wr(i2c, MPC_I2C_SR, 0);
    writeccr(i2c, CCR_MEN);

    u32 orig_jiffies = jiffies;
    while (rd(i2c, MPC_I2C_SR) & CSR_MBB) {
        if (signal_pending(get_current())) {
            writeccr(i2c, 0);
            return -EINTR;
        }
        if (time_after(jiffies, orig_jiffies + 100))
            return fixup_after_timeout(i2c);
        yield();
    }

    for (int i = 0; ret >= 0 && i < num; i++) {
        i2c_message *pmsg = &msgs[i];
        if (pmsg->flags & I2C_M_RD) {
            ret = mpc_read(i2c, pmsg->address, pmsg->buffer, pmsg->length, i != 0,
                           pmsg->flags & I2C_M_RECV_LEN);
            if (ret > 0)
                pmsg->length = (u16)ret;
        } else {
            ret = mpc_write(i2c, pmsg->address, pmsg->buffer, pmsg->length, i != 0);
        }
    }

    writeccr(i2c, CCR_MEN); // STOP
    orig_jiffies = jiffies;
    while (rd(i2c, MPC_I2C_SR) & CSR_MBB) {
        if (time_after(jiffies, orig_jiffies + 100)) {
            int fix = fixup_after_timeout(i2c);
            return ret < 0 ? ret : fix;
        }
        cond_resched();
    }
    return ret < 0 ? ret : num;
}

u32 mpc_functionality(i2c_adapter *) { return MPC_I2C_FUNCTIONALITY; }

constexpr i2c_algorithm mpc_algo = {
    .transfer = mpc_xfer,
    .supported_functions = mpc_functionality,
};

// The SoC's extra clock divider: 1, 2 or 3 by part and reset strapping.
u32 mpc_i2c_get_prescaler()
{
    u32 pvr_ver = fsl_soc_pvr() >> 16;
    if (pvr_ver != 0x8020 && pvr_ver != 0x8021 && pvr_ver != 0x8023 && pvr_ver != 0x8024 &&
        pvr_ver != 0x8040)
        return 1;
    u32 svr = fsl_soc_svr() >> 8;
    if ((svr & 0xffb7ff) == 0x803000 || (svr & 0xfff7ff) == 0x807100 ||
        (svr & 0xfff7ff) == 0x807200 || (svr & 0xfff7ff) == 0x80a000)
        return 1;
    if ((svr & 0xfff7fe) != 0x803400)
        return 2;
    of_node *guts = of_find_node_by_name(nullptr, "global-utilities");
    u32 reg;
    if (!guts || of_property_read_u32(guts, "reg", &reg))
        return 2;
    void *p = ioremap(get_immrbase() + reg + 0x14, 4);
    if (!p) {
        pr_err("Error: couldn't map PORDEVSR2\n");
        return 2;
    }
    u32 pordevsr2 = ioread32be(p);
    iounmap(p);
    return pordevsr2 & 0x20 ? 3 : 2;
}

} // namespace

// The divider for a wanted clock; test code calls it for the table.
u32 mpc_i2c_pick_divider(u32 sysfreq, u32 clock, u32 prescaler, u16 *code)
{
    u32 wanted = sysfreq / clock / prescaler;
    const mpc_i2c_divider *d = nullptr;
    for (const auto &e : mpc_i2c_dividers_8xxx) {
        d = &e;
        if (e.divider >= wanted)
            break;
    }
    *code = d->code;
    return sysfreq / prescaler / d->divider;
}

namespace {

void mpc_i2c_setup_8xxx(mpc_i2c_controller *i2c, int clock)
{
    if (clock == MPC_I2C_CLOCK_PRESERVE)
        return;
    u32 prescaler = mpc_i2c_get_prescaler();
    u32 sysfreq = fsl_get_sys_freq();
    if (clock == MPC_I2C_CLOCK_LEGACY) {
        wr(i2c, MPC_I2C_FDR, 0x31);
        wr(i2c, MPC_I2C_DFSRR, 0x10);
        i2c->real_clock = sysfreq / prescaler / 49152;
        return;
    }
    u16 code;
    i2c->real_clock = mpc_i2c_pick_divider(sysfreq, (u32)clock, prescaler, &code);
    wr(i2c, MPC_I2C_FDR, (u8)code);
    wr(i2c, MPC_I2C_DFSRR, (u8)(code >> 8));
    dev_info(i2c->dev, "clock %d Hz (dfsrr=%d fdr=%d)\n", (int)i2c->real_clock, code >> 8,
             code & 0xff);
}

enum class clock_setup { none, mpc8xxx, fsl_i2c };
constexpr clock_setup setup_none = clock_setup::none;
constexpr clock_setup setup_8xxx = clock_setup::mpc8xxx;
constexpr clock_setup setup_fsl = clock_setup::fsl_i2c;

const of_match_entry mpc_i2c_of_match[] = {
    {"", "", "mpc5200-i2c", &setup_none},
    {"", "", "fsl,mpc5200b-i2c", &setup_none},
    {"", "", "fsl,mpc5200-i2c", &setup_none},
    {"", "", "fsl,mpc5121-i2c", &setup_none},
    {"", "", "fsl,mpc8313-i2c", &setup_8xxx},
    {"", "", "fsl,mpc8543-i2c", &setup_8xxx},
    {"", "", "fsl,mpc8544-i2c", &setup_8xxx},
    {"", "", "fsl-i2c", &setup_fsl},
    {"", "", "", nullptr},
};

int fsl_i2c_probe(platform_device *op)
{
    const of_match_entry *match = of_match_device(mpc_i2c_of_match, &op->dev);
    if (!match)
        return -EINVAL;
    of_node *np = op->dev.of_node;

    auto *i2c = static_cast<mpc_i2c_controller *>(kzalloc(sizeof(mpc_i2c_controller), GFP_KERNEL));
    if (!i2c)
        return -ENOMEM;
    i2c->dev = &op->dev;
    init_waitqueue_head(&i2c->queue);

    resource_node res = {};
    int result = -ENOMEM;
    i2c->base = static_cast<volatile u8 *>(of_iomap(np, 0));
    if (!i2c->base || of_address_to_resource(np, 0, &res)) {
        dev_err(i2c->dev, "failed to map controller\n");
        goto fail_map;
    }

    i2c->irq = (int)irq_of_parse_and_map(np, 0);
    if (i2c->irq) {
        result = request_irq((unsigned int)i2c->irq, mpc_i2c_isr, IRQ_REQ_SHARED, "i2c-mpc", i2c);
        if (result < 0) {
            dev_err(i2c->dev, "failed to attach interrupt\n");
            goto fail_request;
        }
    }

    {
        int clock = MPC_I2C_CLOCK_LEGACY;
        u32 freq;
        if (of_property_present(np, "fsl,preserve-clocking"))
            clock = MPC_I2C_CLOCK_PRESERVE;
        else if (!of_property_read_u32(np, "clock-frequency", &freq))
            clock = (int)freq;
        clock_setup setup = *static_cast<const clock_setup *>(match->data);
        if (setup == clock_setup::mpc8xxx ||
            (setup == clock_setup::fsl_i2c && of_property_present(np, "dfsrr")))
            mpc_i2c_setup_8xxx(i2c, clock);
    }

    i2c->adap.owner = nullptr;
    i2c->adap.class_ = 0;
    i2c->adap.algorithm = &mpc_algo;
    i2c->adap.timeout = 100;
    {
        // Kept per controller: a later controller without the property
        // keeps the default.
        u32 us;
        if (!of_property_read_u32(np, "fsl,timeout", &us)) {
            u64 t = (u64)us * 100 / 1000000;
            i2c->adap.timeout = t < 5 ? 5 : (int)t;
            dev_info(i2c->dev, "timeout %u us\n", (unsigned int)(i2c->adap.timeout * 1000000 / 100));
        }
    }
    i2c->needs_a004447_sequence = of_property_present(np, "fsl,i2c-erratum-a004447");

    (void)snprintf(i2c->adap.name, sizeof(i2c->adap.name), "MPC adapter at 0x%llx",
                   (unsigned long long)res.start);
    i2c_set_adapdata(&i2c->adap, i2c);
    i2c->adap.dev.parent = &op->dev;
    i2c->adap.dev.of_node = of_node_get(np);
    i2c->recovery.recover = mpc_i2c_recover;
    i2c->adap.recovery = &i2c->recovery;
    platform_set_drvdata(op, i2c);

    result = i2c_add_adapter(&i2c->adap);
    if (result)
        goto fail_add;
    return 0;

fail_add:
    platform_set_drvdata(op, nullptr);
    if (i2c->irq)
        (void)free_irq((unsigned int)i2c->irq, i2c);
fail_request:
    if (i2c->irq)
        irq_dispose_mapping((unsigned int)i2c->irq);
fail_map:
    if (i2c->base)
        iounmap(const_cast<u8 *>(i2c->base));
    kfree(i2c);
    return result;
}

int fsl_i2c_remove(platform_device *op)
{
    auto *i2c = static_cast<mpc_i2c_controller *>(platform_get_drvdata(op));
    i2c_del_adapter(&i2c->adap);
    if (i2c->irq) {
        (void)free_irq((unsigned int)i2c->irq, i2c);
        irq_dispose_mapping((unsigned int)i2c->irq);
    }
    iounmap(const_cast<u8 *>(i2c->base));
    kfree(i2c);
    return 0;
}

platform_driver mpc_i2c_driver = {
    .probe = fsl_i2c_probe,
    .remove = fsl_i2c_remove,
    .driver = {.name = "mpc-i2c", .of_match_table = mpc_i2c_of_match},
};

} // namespace

int mpc_i2c_driver_start() { return platform_driver_register(&mpc_i2c_driver); }
device_startup_call(mpc_i2c_driver_start);
