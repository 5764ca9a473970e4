// Message checks and submission, the bus lock, spi_write_then_read, and
// chip-select driving with the software delays around it.
#include <morvu/spi.h>
#include <morvu/gpio_consumer.h>
#include <morvu/delay.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/string.h>

#ifndef ENOTSUPP
#define ENOTSUPP 524
#endif

extern u8 *spi_bounce_buf;
extern sleep_mutex spi_bounce_lock;
constexpr size_t SPI_BOUNCE_SIZE = 32;

int spi_delay_to_ns(const spi_delay_spec *delay, const spi_transfer *xfer)
{
    if (!delay)
        return -EINVAL;
    u32 value = delay->value;
    if (!value)
        return 0;
    switch (delay->unit) {
    case SPI_DELAY_UNIT_USECS:
        return (int)(value * 1000u);
    case SPI_DELAY_UNIT_NSECS:
        return (int)value;
    case SPI_DELAY_UNIT_SCK: {
        if (!xfer)
            return -EINVAL;
        u32 hz = xfer->actual_hz ? xfer->actual_hz : xfer->speed_hz / 2;
        if (!hz)
            return -EINVAL;
        u32 cycle_ns = (1000000000u + hz - 1) / hz;
        u64 ns = (u64)value * cycle_ns;
        return ns > 0x7fffffffu ? 0x7fffffff : (int)ns;
    }
    default:
        return -EINVAL;
    }
}

int spi_delay_exec(const spi_delay_spec *delay, const spi_transfer *xfer)
{
    if (!delay)
        return -EINVAL;
    int ns = spi_delay_to_ns(delay, xfer);
    if (ns < 0)
        return ns;
    if (!ns)
        return 0;
    unsigned long us = ((unsigned long)ns + 999) / 1000;
    // Short pauses spin; sleeping costs more than they do.
    if (ns <= 10000)
        udelay(us);
    else
        usleep_range(us, us + (us + 9) / 10);
    return 0;
}

static bool spi_cs_gpio_valid(const spi_device *spi)
{
    return spi->cs_gpio_desc || (spi->cs_gpio_num >= 0 && spi->cs_gpio_num < 512);
}

void spi_cs_drive(spi_device *spi, bool enable, bool force)
{
    spi_controller *ctlr = spi->ctlr;
    bool active_high = (spi->mode & SPIM_CS_HIGH) != 0;
    if (!force && ctlr->last_cs_on == enable && ctlr->last_cs_active_high == active_high)
        return;
    ctlr->last_cs_on = enable;
    ctlr->last_cs_active_high = active_high;

    if (!ctlr->cs_timing) {
        if (enable)
            (void)spi_delay_exec(&ctlr->cs_setup_delay, nullptr);
        else
            (void)spi_delay_exec(&ctlr->cs_hold_delay, nullptr);
    }

    bool level = active_high ? !enable : enable;
    bool gpio = spi_cs_gpio_valid(spi);
    if (gpio && !(spi->mode & SPIM_NO_CS)) {
        // Numbered lines have no core to drive them yet; descriptors carry
        // their own polarity.
        if (spi->cs_gpio_desc)
            gpiod_set_value(spi->cs_gpio_desc, enable);
    }
    if (ctlr->chip_select && (!gpio || (ctlr->ctrl_flags & SPIC_GPIO_SS)))
        ctlr->chip_select(spi, !level);

    if (!ctlr->cs_timing && !enable)
        (void)spi_delay_exec(&ctlr->cs_idle_delay, nullptr);
}

namespace {

u8 xfer_lines(u8 bits, u8 shift) { return (u8)((bits >> shift) & SPI_XFER_LINES_MASK); }

void set_xfer_lines(spi_transfer *x, u8 shift, u8 lines)
{
    x->bits = (u8)((x->bits & ~(SPI_XFER_LINES_MASK << shift)) | (lines << shift));
}

// 1 always; 2 with the dual or quad bit; 4 with the quad bit only.
bool lines_allowed(u8 lines, u32 mode, u32 dual, u32 quad)
{
    switch (lines) {
    case 1:
        return true;
    case 2:
        return (mode & (dual | quad)) != 0;
    case 4:
        return (mode & quad) != 0;
    default:
        return false;
    }
}

void stats_add(spi_stat_counters *a, spi_stat_counters *b, unsigned long spi_stat_counters::*field)
{
    irq_save_guard irqs;
    a->*field += 1;
    b->*field += 1;
}

} // namespace

int spi_validate_message(spi_device *spi, spi_transaction *msg)
{
    spi_controller *ctlr = spi->ctlr;
    if (list_empty(&msg->xfers))
        return -EINVAL;

    // Per-word chip-select toggling in software needs transfers split into
    // words, which this kernel does not do yet.
    if ((spi->mode & SPIM_CS_WORD) &&
        (!(ctlr->mode_caps & SPIM_CS_WORD) || spi->cs_gpio_desc ||
         (spi->cs_gpio_num >= 0 && spi->cs_gpio_num < 512)))
        return -ENOTSUPP;

    spi_transfer *x;
    if ((ctlr->ctrl_flags & SPIC_HALF_DUPLEX) || (spi->mode & SPIM_3WIRE)) {
        list_for_each_entry(x, &msg->xfers, link) {
            if (x->out_buf && x->in_buf)
                return -EINVAL;
            if ((ctlr->ctrl_flags & SPIC_NO_TX) && x->out_buf)
                return -EINVAL;
            if ((ctlr->ctrl_flags & SPIC_NO_RX) && x->in_buf)
                return -EINVAL;
        }
    }

    msg->frame_len = 0;
    list_for_each_entry(x, &msg->xfers, link) {
        x->actual_hz = 0;
        msg->frame_len += x->length;
        if (!x->bits_per_word)
            x->bits_per_word = spi->bits_per_word;
        if (!x->speed_hz)
            x->speed_hz = spi->max_hz;
        if (ctlr->max_hz && x->speed_hz > ctlr->max_hz)
            x->speed_hz = ctlr->max_hz;
        u8 bpw = x->bits_per_word;
        if (ctlr->word_size_mask && (bpw > 32 || !bpw || !(ctlr->word_size_mask & (1u << (bpw - 1)))))
            return -EINVAL;
        if (bpw > 8 && bpw <= 16 && (x->length & 1))
            return -EINVAL;
        if (bpw > 16 && (x->length & 3))
            return -EINVAL;
        if (x->speed_hz && ctlr->min_hz && x->speed_hz < ctlr->min_hz)
            return -EINVAL;
        if (x->out_buf) {
            if (!xfer_lines(x->bits, SPI_XFER_OUT_LINES_SHIFT))
                set_xfer_lines(x, SPI_XFER_OUT_LINES_SHIFT, 1);
            if (!lines_allowed(xfer_lines(x->bits, SPI_XFER_OUT_LINES_SHIFT), spi->mode,
                               SPIM_TX_DUAL, SPIM_TX_QUAD))
                return -EINVAL;
        }
        if (x->in_buf) {
            if (!xfer_lines(x->bits, SPI_XFER_IN_LINES_SHIFT))
                set_xfer_lines(x, SPI_XFER_IN_LINES_SHIFT, 1);
            if (!lines_allowed(xfer_lines(x->bits, SPI_XFER_IN_LINES_SHIFT), spi->mode,
                               SPIM_RX_DUAL, SPIM_RX_QUAD))
                return -EINVAL;
        }
        int own = spi_delay_to_ns(&x->inter_word_delay, x);
        int dev = spi_delay_to_ns(&spi->inter_word_delay, x);
        if (own < 0 || dev < 0)
            return -EINVAL;
        if (own < dev)
            x->inter_word_delay = spi->inter_word_delay;
    }
    msg->outcome = -EINPROGRESS;
    return 0;
}

namespace {

// Interrupts are masked by the caller.
int spi_submit_nolock(spi_device *spi, spi_transaction *msg)
{
    spi_controller *ctlr = spi->ctlr;
    if (!ctlr->submit)
        return -ENOTSUPP;
    msg->target = spi;
    ctlr->stats.spi_async++;
    spi->stats.spi_async++;
    if (!ctlr->stamps_own) {
        spi_transfer *x;
        list_for_each_entry(x, &msg->xfers, link)
            x->stamp_pre_word = 0;
    }
    return ctlr->submit(spi, msg);
}

void spi_sync_wake(void *cookie) { complete(static_cast<completion_event *>(cookie)); }

int spi_sync_core(spi_device *spi, spi_transaction *msg)
{
    int status = spi_validate_message(spi, msg);
    if (status)
        return status;
    completion_event done;
    init_completion(&done);
    msg->on_complete = spi_sync_wake;
    msg->cookie = &done;
    msg->target = spi;
    stats_add(&spi->ctlr->stats, &spi->stats, &spi_stat_counters::spi_sync);
    status = spi_async_locked(spi, msg);
    if (!status) {
        wait_for_completion(&done);
        status = msg->outcome;
    }
    msg->cookie = nullptr;
    return status;
}

} // namespace

int spi_async(spi_device *spi, spi_transaction *msg)
{
    int status = spi_validate_message(spi, msg);
    if (status)
        return status;
    irq_save_guard irqs;
    if (spi->ctlr->bus_locked)
        return -EBUSY;
    return spi_submit_nolock(spi, msg);
}

int spi_async_locked(spi_device *spi, spi_transaction *msg)
{
    int status = spi_validate_message(spi, msg);
    if (status)
        return status;
    irq_save_guard irqs;
    return spi_submit_nolock(spi, msg);
}

int spi_sync(spi_device *spi, spi_transaction *msg)
{
    mutex_lock(&spi->ctlr->bus_lock);
    int status = spi_sync_core(spi, msg);
    mutex_unlock(&spi->ctlr->bus_lock);
    return status;
}

int spi_sync_locked(spi_device *spi, spi_transaction *msg) { return spi_sync_core(spi, msg); }

int spi_bus_lock(spi_controller *ctlr)
{
    mutex_lock(&ctlr->bus_lock);
    irq_save_guard irqs;
    ctlr->bus_locked = true;
    return 0;
}

int spi_bus_unlock(spi_controller *ctlr)
{
    ctlr->bus_locked = false;
    mutex_unlock(&ctlr->bus_lock);
    return 0;
}

int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
                        unsigned int n_rx)
{
    size_t total = (size_t)n_tx + n_rx;
    u8 *buf;
    bool bounce = total <= SPI_BOUNCE_SIZE && spi_bounce_buf && mutex_trylock(&spi_bounce_lock);
    if (bounce) {
        buf = spi_bounce_buf;
    } else {
        buf = static_cast<u8 *>(kmalloc(total > SPI_BOUNCE_SIZE ? total : SPI_BOUNCE_SIZE,
                                        GFP_KERNEL | GFP_DMA));
        if (!buf)
            return -ENOMEM;
    }

    spi_transaction msg{};
    spi_transfer x[2]{};
    INIT_LIST_HEAD(&msg.xfers);
    INIT_LIST_HEAD(&msg.res_list);
    if (n_tx) {
        x[0].out_buf = buf;
        x[0].length = n_tx;
        list_add_tail(&x[0].link, &msg.xfers);
    }
    if (n_rx) {
        x[1].in_buf = buf + n_tx;
        x[1].length = n_rx;
        list_add_tail(&x[1].link, &msg.xfers);
    }
    if (n_tx)
        memcpy(buf, txbuf, n_tx);
    int status = spi_sync(spi, &msg);
    if (!status && n_rx)
        memcpy(rxbuf, buf + n_tx, n_rx);

    if (bounce)
        mutex_unlock(&spi_bounce_lock);
    else
        kfree(buf);
    return status;
}
