// Message checks and submission, the bus lock, spi_write_then_read,
// chip-select driving with the software delays around it, the per-controller
// queue with its pump and default runner, DMA maps of transfer buffers,
// per-message resources and transfer splitting.
#include <morvu/spi.h>
#include <morvu/dma-mapping.h>
#include <morvu/vmalloc.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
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

    spi_transfer *x;
    // Per-word chip select done in software: one transfer per word, the
    // chip select toggled between them.
    if ((spi->mode & SPIM_CS_WORD) && (!(ctlr->mode_caps & SPIM_CS_WORD) || spi_cs_gpio_valid(spi))) {
        msg->target = spi;
        size_t word = ((size_t)spi->bits_per_word + 7) / 8;
        int status = spi_split_transfers_maxsize(ctlr, msg, word ? word : 1, GFP_KERNEL);
        if (status)
            return status;
        list_for_each_entry(x, &msg->xfers, link) {
            if (list_is_last(&x->link, &msg->xfers))
                break;
            x->bits |= SPI_XFER_CS_TOGGLE;
        }
    }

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
        list_for_each_entry(x, &msg->xfers, link) {
            x->stamp_pre_word = 0;
            spi_take_timestamp_pre(ctlr, x, 0, false);
        }
    }
    return ctlr->submit(spi, msg);
}

// Interrupts masked by the caller.
int spi_queue_append(spi_controller *ctlr, spi_transaction *msg)
{
    if (!ctlr->queue_running)
        return -ESHUTDOWN;
    msg->done_len = 0;
    msg->outcome = -EINPROGRESS;
    list_add_tail(&msg->queue_link, &ctlr->msg_queue);
    return 0;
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
    spi_controller *ctlr = spi->ctlr;
    stats_add(&ctlr->stats, &spi->stats, &spi_stat_counters::spi_sync);
    bool queued = ctlr->submit == spi_queued_submit;
    if (queued) {
        irq_save_guard irqs;
        status = spi_queue_append(ctlr, msg);
    } else {
        status = spi_async_locked(spi, msg);
    }
    if (!status) {
        if (queued) {
            // An idle queue runs the message here rather than in the worker.
            stats_add(&ctlr->stats, &spi->stats, &spi_stat_counters::spi_sync_immediate);
            spi_pump(ctlr, false);
        }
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

// ---- Statistics and timestamps ----

void spi_statistics_add_transfer_stats(spi_stat_counters *stats, spi_transfer *xfer, spi_controller *ctlr)
{
    irq_save_guard irqs;
    stats->transfers++;
    stats->transfer_bytes_histo[spi_stats_bucket(xfer->length)]++;
    stats->bytes += xfer->length;
    if (xfer->out_buf && xfer->out_buf != ctlr->fill_tx_buf)
        stats->bytes_tx += xfer->length;
    if (xfer->in_buf && xfer->in_buf != ctlr->fill_rx_buf)
        stats->bytes_rx += xfer->length;
}

void spi_take_timestamp_pre(spi_controller *ctlr, spi_transfer *xfer, size_t progress, bool irqs_off)
{
    if (!xfer->stamp || xfer->stamped || progress > xfer->stamp_pre_word)
        return;
    xfer->stamp_pre_word = (u32)progress;
    if (irqs_off)
        ctlr->stamp_irq_state = arch_local_irq_save();
    ktime_get_real_ts64(&xfer->stamp->pre);
}

void spi_take_timestamp_post(spi_controller *ctlr, spi_transfer *xfer, size_t progress, bool irqs_off)
{
    if (!xfer->stamp || xfer->stamped || progress < xfer->stamp_post_word)
        return;
    ktime_get_real_ts64(&xfer->stamp->post);
    if (irqs_off)
        arch_local_irq_restore(ctlr->stamp_irq_state);
    xfer->stamp_post_word = (u32)progress;
    xfer->stamped = true;
}

namespace {

void stamp_all_post(spi_controller *ctlr, spi_transaction *msg)
{
    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        spi_take_timestamp_post(ctlr, x, x->length, false);
        x->stamp_post_word = x->length;
    }
}

} // namespace

// ---- Resources ----

namespace {

struct spi_res_entry {
    list_head entry;
    spi_res_release_t release;
    alignas(8) unsigned char data[];
};

spi_res_entry *res_of(void *res)
{
    return reinterpret_cast<spi_res_entry *>(static_cast<unsigned char *>(res) - offsetof(spi_res_entry, data));
}

} // namespace

void *spi_res_alloc(spi_device *, spi_res_release_t release, size_t size, gfp_t gfp)
{
    auto *sres = static_cast<spi_res_entry *>(kzalloc(sizeof(spi_res_entry) + size, gfp));
    if (!sres)
        return nullptr;
    INIT_LIST_HEAD(&sres->entry);
    sres->release = release;
    return sres->data;
}

void spi_res_add(spi_transaction *msg, void *res)
{
    spi_res_entry *sres = res_of(res);
    WARN_ON(!list_empty(&sres->entry));
    list_add_tail(&sres->entry, &msg->res_list);
}

void spi_res_free(void *res)
{
    if (!res)
        return;
    spi_res_entry *sres = res_of(res);
    WARN_ON(!list_empty(&sres->entry));
    kfree(sres);
}

void spi_res_release(spi_controller *ctlr, spi_transaction *msg)
{
    while (!list_empty(&msg->res_list)) {
        auto *sres = list_last_entry(&msg->res_list, spi_res_entry, entry);
        if (sres->release)
            sres->release(ctlr, msg, sres->data);
        list_del(&sres->entry);
        kfree(sres);
    }
}

// ---- Replacing and splitting transfers ----

namespace {

void spi_replaced_release(spi_controller *ctlr, spi_transaction *msg, void *res)
{
    auto *rxfer = static_cast<spi_replaced_set *>(res);
    if (rxfer->release)
        rxfer->release(ctlr, msg, rxfer);
    list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
    for (size_t i = 0; i < rxfer->inserted; i++)
        list_del(&rxfer->inserted_transfers[i].link);
}

} // namespace

spi_replaced_set *spi_replace_transfers(spi_transaction *msg, spi_transfer *xfer_first, size_t remove,
                                        size_t insert, spi_replaced_release_t release,
                                        size_t extradata_size, gfp_t gfp)
{
    size_t size = sizeof(spi_replaced_set) + insert * sizeof(spi_transfer) + extradata_size;
    auto *rxfer = static_cast<spi_replaced_set *>(spi_res_alloc(msg->target, spi_replaced_release, size, gfp));
    if (!rxfer)
        return ERR_PTR<spi_replaced_set>(-ENOMEM);
    rxfer->release = release;
    if (extradata_size)
        rxfer->extradata = &rxfer->inserted_transfers[insert];
    INIT_LIST_HEAD(&rxfer->replaced_transfers);
    rxfer->replaced_after = xfer_first->link.prev;

    for (size_t i = 0; i < remove; i++) {
        list_head *next = rxfer->replaced_after->next;
        if (next == &msg->xfers) {
            dev_err(&msg->target->dev, "requested to remove more spi_transfers than are available\n");
            list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
            spi_res_free(rxfer);
            return ERR_PTR<spi_replaced_set>(-EINVAL);
        }
        list_move_tail(next, &rxfer->replaced_transfers);
    }

    // Added last to first behind the same point, so they end up in order;
    // only the last keeps the pause and chip-select toggle of the original.
    for (size_t i = 0; i < insert; i++) {
        spi_transfer *x = &rxfer->inserted_transfers[insert - 1 - i];
        memcpy(static_cast<void *>(x), xfer_first, sizeof(*x));
        list_add(&x->link, rxfer->replaced_after);
        if (i) {
            x->bits &= (u8)~SPI_XFER_CS_TOGGLE;
            x->after_us = 0;
            x->after_delay.value = 0;
        }
    }
    rxfer->inserted = insert;
    spi_res_add(msg, rxfer);
    return rxfer;
}

int spi_split_transfers_maxsize(spi_controller *ctlr, spi_transaction *msg, size_t maxsize, gfp_t gfp)
{
    if (!maxsize)
        return -EINVAL;
    list_head *pos = msg->xfers.next;
    while (pos != &msg->xfers) {
        spi_transfer *x = list_entry(pos, spi_transfer, link);
        if (x->length <= maxsize) {
            pos = pos->next;
            continue;
        }
        size_t count = ((size_t)x->length + maxsize - 1) / maxsize;
        spi_replaced_set *srt = spi_replace_transfers(msg, x, 1, count, nullptr, 0, gfp);
        if (IS_ERR(srt))
            return (int)PTR_ERR(srt);
        spi_transfer *parts = srt->inserted_transfers;
        u32 whole = parts[0].length;
        for (size_t i = 0; i < count; i++) {
            size_t off = i * maxsize;
            spi_transfer *p = &parts[i];
            if (p->out_buf)
                p->out_buf += off;
            if (p->out_dma)
                p->out_dma += off;
            if (p->in_buf)
                p->in_buf += off;
            if (p->in_dma)
                p->in_dma += off;
            p->length = (u32)(whole - off < maxsize ? whole - off : maxsize);
        }
        pos = parts[count - 1].link.next;
        irq_save_guard irqs;
        ctlr->stats.transfers_split_maxsize++;
        if (msg->target)
            msg->target->stats.transfers_split_maxsize++;
    }
    return 0;
}

// ---- DMA maps of buffers ----

namespace {

bool spi_buf_linear(const void *buf)
{
    auto a = reinterpret_cast<unsigned long>(buf);
    return a >= PAGE_OFFSET && a < reinterpret_cast<unsigned long>(high_memory);
}

size_t page_off(const void *p) { return reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1); }

device *spi_map_dev(spi_controller *ctlr, spi_dma_channel *chan)
{
    return chan && chan->dev ? chan->dev : ctlr->dev.parent;
}

} // namespace

int spi_dma_map_buf(spi_controller *ctlr, device *dev, sg_table *sgt, void *buf, size_t len, int dir)
{
    size_t limit = dev->dma_parms && dev->dma_parms->max_segment_size ? dev->dma_parms->max_segment_size : 65536;
    bool vm = is_vmalloc_addr(buf);
    size_t seg_max;
    unsigned int segs;
    if (vm) {
        seg_max = limit < PAGE_SIZE ? limit : PAGE_SIZE;
        segs = (unsigned int)((len + page_off(buf) + seg_max - 1) / seg_max);
    } else if (spi_buf_linear(buf)) {
        seg_max = limit < ctlr->max_dma_chunk ? limit : ctlr->max_dma_chunk;
        segs = (unsigned int)((len + seg_max - 1) / seg_max);
    } else {
        return -EINVAL;
    }
    int ret = sg_alloc_table(sgt, segs, GFP_KERNEL);
    if (ret)
        return ret;

    auto *p = static_cast<u8 *>(buf);
    sg_entry *sg = sgt->first_array;
    for (unsigned int i = 0; i < segs && sg; i++, sg = sg_next(sg)) {
        size_t n;
        if (vm) {
            size_t off = page_off(p);
            n = seg_max - off < len ? seg_max - off : len;
            page *pg = vmalloc_to_page(p);
            if (!pg) {
                sg_free_table(sgt);
                return -ENOMEM;
            }
            sg_set_page(sg, pg, (unsigned int)n, (unsigned int)off);
        } else {
            n = seg_max < len ? seg_max : len;
            sg_set_buf(sg, p, (unsigned int)n);
        }
        p += n;
        len -= n;
    }
    ret = dma_map_sg_attrs(dev, sgt->first_array, (int)sgt->data_entries, dir, 0);
    if (ret <= 0) {
        sg_free_table(sgt);
        return ret ? ret : -ENOMEM;
    }
    sgt->mapped_entries = (unsigned int)ret;
    return 0;
}

void spi_dma_unmap_buf(spi_controller *, device *dev, sg_table *sgt, int dir)
{
    if (!sgt->data_entries)
        return;
    dma_unmap_sg_attrs(dev, sgt->first_array, (int)sgt->data_entries, dir, 0);
    sg_free_table(sgt);
    sgt->data_entries = 0;
    sgt->mapped_entries = 0;
}

namespace {

int spi_dma_map_message(spi_controller *ctlr, spi_transaction *msg)
{
    if (!ctlr->dma_ok)
        return 0;
    device *tx = spi_map_dev(ctlr, ctlr->dma_tx_chan);
    device *rx = spi_map_dev(ctlr, ctlr->dma_rx_chan);
    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        if (!ctlr->dma_ok(ctlr, msg->target, x))
            continue;
        if (x->out_buf) {
            int r = spi_dma_map_buf(ctlr, tx, &x->out_sgt, const_cast<u8 *>(x->out_buf), x->length,
                                    DMA_DIR_TO_DEVICE);
            if (r)
                return r;
            ctlr->cur_mapped = true;
        }
        if (x->in_buf) {
            int r = spi_dma_map_buf(ctlr, rx, &x->in_sgt, x->in_buf, x->length, DMA_DIR_FROM_DEVICE);
            if (r) {
                spi_dma_unmap_buf(ctlr, tx, &x->out_sgt, DMA_DIR_TO_DEVICE);
                return r;
            }
            ctlr->cur_mapped = true;
        }
    }
    return 0;
}

void spi_dma_unmap_message(spi_controller *ctlr, spi_transaction *msg)
{
    device *tx = spi_map_dev(ctlr, ctlr->dma_tx_chan);
    device *rx = spi_map_dev(ctlr, ctlr->dma_rx_chan);
    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        if (!ctlr->dma_ok(ctlr, msg->target, x))
            continue;
        spi_dma_unmap_buf(ctlr, rx, &x->in_sgt, DMA_DIR_FROM_DEVICE);
        spi_dma_unmap_buf(ctlr, tx, &x->out_sgt, DMA_DIR_TO_DEVICE);
    }
    ctlr->cur_mapped = false;
}

// Controllers that must always send or receive get a zeroed (send) or
// scratch (receive) buffer in place of a missing one.
int spi_map_fillers(spi_controller *ctlr, spi_transaction *msg)
{
    u16 must = ctlr->ctrl_flags & (SPIC_MUST_TX | SPIC_MUST_RX);
    if (!must || (msg->target->mode & SPIM_3WIRE))
        return 0;
    size_t max_tx = 0, max_rx = 0;
    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        if ((must & SPIC_MUST_TX) && !x->out_buf && x->length > max_tx)
            max_tx = x->length;
        if ((must & SPIC_MUST_RX) && !x->in_buf && x->length > max_rx)
            max_rx = x->length;
    }
    if (max_tx) {
        void *tmp = krealloc(ctlr->fill_tx_buf, max_tx, GFP_KERNEL | GFP_DMA);
        if (!tmp)
            return -ENOMEM;
        ctlr->fill_tx_buf = tmp;
        memset(tmp, 0, max_tx);
    }
    if (max_rx) {
        void *tmp = krealloc(ctlr->fill_rx_buf, max_rx, GFP_KERNEL | GFP_DMA);
        if (!tmp)
            return -ENOMEM;
        ctlr->fill_rx_buf = tmp;
    }
    list_for_each_entry(x, &msg->xfers, link) {
        if (!x->length)
            continue;
        if (max_tx && !x->out_buf)
            x->out_buf = static_cast<const u8 *>(ctlr->fill_tx_buf);
        if (max_rx && !x->in_buf)
            x->in_buf = static_cast<u8 *>(ctlr->fill_rx_buf);
    }
    return 0;
}

void spi_pump_work(kthread_work_item *work)
{
    spi_pump(container_of(work, spi_controller, pump_work), true);
}

void queue_pump(spi_controller *ctlr)
{
    if (ctlr->pump_worker)
        (void)kthread_queue_work(ctlr->pump_worker, &ctlr->pump_work);
}

// The message ends before it reached the runner.
void spi_end_early(spi_controller *ctlr, spi_transaction *msg, int status)
{
    msg->outcome = status;
    spi_finalize_current_message(ctlr);
    mutex_unlock(&ctlr->io_lock);
}

} // namespace

// ---- The queue and its pump ----

int spi_queued_submit(spi_device *spi, spi_transaction *msg)
{
    spi_controller *ctlr = spi->ctlr;
    irq_save_guard irqs;
    int status = spi_queue_append(ctlr, msg);
    if (!status && !ctlr->pump_busy)
        queue_pump(ctlr);
    return status;
}

spi_transaction *spi_get_next_queued_message(spi_controller *ctlr)
{
    irq_save_guard irqs;
    return list_first_entry_or_null(&ctlr->msg_queue, spi_transaction, queue_link);
}

void spi_pump(spi_controller *ctlr, bool in_worker)
{
    unsigned long flags = arch_local_irq_save();
    if (ctlr->cur_trans) {
        arch_local_irq_restore(flags);
        return;
    }
    if (ctlr->pump_idling) {
        queue_pump(ctlr);
        arch_local_irq_restore(flags);
        return;
    }
    if (list_empty(&ctlr->msg_queue) || !ctlr->queue_running) {
        if (!ctlr->pump_busy) {
            arch_local_irq_restore(flags);
            return;
        }
        // Tearing the hardware down sleeps: leave it to the worker.
        if (!in_worker) {
            if (!ctlr->fill_rx_buf && !ctlr->fill_tx_buf && !ctlr->hw_unprepare)
                ctlr->pump_busy = false;
            else
                queue_pump(ctlr);
            arch_local_irq_restore(flags);
            return;
        }
        ctlr->pump_busy = false;
        ctlr->pump_idling = true;
        arch_local_irq_restore(flags);
        kfree(ctlr->fill_tx_buf);
        kfree(ctlr->fill_rx_buf);
        ctlr->fill_tx_buf = nullptr;
        ctlr->fill_rx_buf = nullptr;
        if (ctlr->hw_unprepare && ctlr->hw_unprepare(ctlr))
            dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
        flags = arch_local_irq_save();
        ctlr->pump_idling = false;
        arch_local_irq_restore(flags);
        return;
    }

    spi_transaction *msg = list_first_entry(&ctlr->msg_queue, spi_transaction, queue_link);
    ctlr->cur_trans = msg;
    list_del_init(&msg->queue_link);
    bool was_busy = ctlr->pump_busy;
    ctlr->pump_busy = true;
    arch_local_irq_restore(flags);

    mutex_lock(&ctlr->io_lock);
    int status;
    if (!was_busy && ctlr->hw_prepare) {
        status = ctlr->hw_prepare(ctlr);
        if (status) {
            dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", status);
            spi_end_early(ctlr, msg, status);
            return;
        }
    }
    if (ctlr->msg_prepare) {
        status = ctlr->msg_prepare(ctlr, msg);
        if (status) {
            dev_err(&ctlr->dev, "failed to prepare message: %d\n", status);
            spi_end_early(ctlr, msg, status);
            return;
        }
        ctlr->cur_prepared = true;
    }
    status = spi_map_fillers(ctlr, msg);
    if (status) {
        spi_end_early(ctlr, msg, status);
        return;
    }
    status = spi_dma_map_message(ctlr, msg);
    if (status) {
        spi_end_early(ctlr, msg, status);
        return;
    }
    if (!ctlr->stamps_own && !ctlr->run_transfer) {
        spi_transfer *x;
        list_for_each_entry(x, &msg->xfers, link) {
            x->stamp_pre_word = 0;
            spi_take_timestamp_pre(ctlr, x, 0, false);
        }
    }
    status = ctlr->run_message(ctlr, msg);
    if (status)
        dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
    mutex_unlock(&ctlr->io_lock);
    if (!status)
        cond_resched();
}

void spi_queue_flush(spi_controller *ctlr)
{
    if (ctlr->submit == spi_queued_submit)
        spi_pump(ctlr, false);
}

void spi_finalize_current_transfer(spi_controller *ctlr) { complete(&ctlr->xfer_done); }

void spi_finalize_current_message(spi_controller *ctlr)
{
    spi_transaction *msg;
    {
        irq_save_guard irqs;
        msg = ctlr->cur_trans;
    }
    if (WARN_ON(!msg))
        return;

    spi_transfer *x;
    if (!ctlr->stamps_own && !ctlr->run_transfer) {
        stamp_all_post(ctlr, msg);
    } else if (ctlr->stamps_own) {
        list_for_each_entry(x, &msg->xfers, link)
            WARN_ON_ONCE(x->stamp && !x->stamped);
    }
    list_for_each_entry(x, &msg->xfers, link) {
        if (x->out_buf && x->out_buf == ctlr->fill_tx_buf)
            x->out_buf = nullptr;
        if (x->in_buf && x->in_buf == ctlr->fill_rx_buf)
            x->in_buf = nullptr;
    }
    if (ctlr->cur_mapped && ctlr->dma_ok)
        spi_dma_unmap_message(ctlr, msg);
    spi_res_release(ctlr, msg);
    if (ctlr->cur_prepared && ctlr->msg_unprepare) {
        int status = ctlr->msg_unprepare(ctlr, msg);
        if (status)
            dev_err(&ctlr->dev, "failed to unprepare message: %d\n", status);
    }
    {
        irq_save_guard irqs;
        ctlr->cur_trans = nullptr;
        ctlr->cur_prepared = false;
        ctlr->pio_fallback = false;
        queue_pump(ctlr);
    }
    msg->ctlr_msg_state = nullptr;
    if (msg->on_complete)
        msg->on_complete(msg->cookie);
}

// ---- The default runner: one transfer at a time through run_transfer ----

namespace {

void spi_cs_pause(spi_transfer *x)
{
    static bool warned;
    if (!x->cs_toggle_delay.value) {
        if (x->cs_toggle_delay.unit == SPI_DELAY_UNIT_USECS)
            udelay(10);
        return;
    }
    if (spi_delay_exec(&x->cs_toggle_delay, x) < 0) {
        if (!warned) {
            warned = true;
            pr_err("Use of unsupported delay unit %i, using default of 10us\n", x->cs_toggle_delay.unit);
        }
        udelay(10);
    }
}

void stats_add_all(spi_controller *ctlr, spi_device *spi, unsigned long spi_stat_counters::*field)
{
    stats_add(&ctlr->stats, &spi->stats, field);
}

} // namespace

int spi_run_message_default(spi_controller *ctlr, spi_transaction *msg)
{
    spi_device *spi = msg->target;
    bool keep_cs = false;
    int ret = 0;

    spi_cs_drive(spi, true, false);
    stats_add_all(ctlr, spi, &spi_stat_counters::messages);

    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        spi_statistics_add_transfer_stats(&ctlr->stats, x, ctlr);
        spi_statistics_add_transfer_stats(&spi->stats, x, ctlr);
        if (!ctlr->stamps_own) {
            x->stamp_pre_word = 0;
            spi_take_timestamp_pre(ctlr, x, 0, false);
        }

        if ((x->out_buf || x->in_buf) && x->length) {
            reinit_completion(&ctlr->xfer_done);
            ret = ctlr->run_transfer(ctlr, spi, x);
            if (ret < 0 && ctlr->cur_mapped && (x->fail_flags & SPI_XFER_FAIL_NO_START)) {
                // Nothing moved yet: try once more by programmed I/O.
                if (ctlr->dma_ok)
                    spi_dma_unmap_message(ctlr, msg);
                ctlr->pio_fallback = true;
                x->fail_flags &= (u16)~SPI_XFER_FAIL_NO_START;
                ret = ctlr->run_transfer(ctlr, spi, x);
            }
            if (ret < 0) {
                stats_add_all(ctlr, spi, &spi_stat_counters::errors);
                dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
                goto out;
            }
            if (ret > 0) {
                u32 hz = x->speed_hz ? x->speed_hz : 100000;
                u64 ms = 2 * (8000ull * x->length / hz) + 200;
                if (ms > 0xffffffffull)
                    ms = 0xffffffffull;
                unsigned long left = wait_for_completion_timeout(&ctlr->xfer_done, msecs_to_jiffies((u32)ms));
                ret = 0;
                if (!left) {
                    stats_add_all(ctlr, spi, &spi_stat_counters::timedout);
                    dev_err(&spi->dev, "SPI transfer timed out\n");
                    msg->outcome = -ETIMEDOUT;
                    ret = -ETIMEDOUT;
                }
            }
        } else if (x->length) {
            dev_err(&spi->dev, "Bufferless transfer has length %u\n", x->length);
        }

        if (!ctlr->stamps_own) {
            spi_take_timestamp_post(ctlr, x, x->length, false);
            x->stamp_post_word = x->length;
        }
        if (msg->outcome != -EINPROGRESS)
            goto out;

        if (x->after_us) {
            spi_delay_spec d = {x->after_us, SPI_DELAY_UNIT_USECS};
            (void)spi_delay_exec(&d, x);
        } else {
            (void)spi_delay_exec(&x->after_delay, x);
        }

        if (x->bits & SPI_XFER_CS_TOGGLE) {
            if (list_is_last(&x->link, &msg->xfers)) {
                keep_cs = true;
            } else {
                spi_cs_drive(spi, false, false);
                spi_cs_pause(x);
                spi_cs_drive(spi, true, false);
            }
        }
        msg->done_len += x->length;
    }

out:
    if (ret || !keep_cs)
        spi_cs_drive(spi, false, false);
    if (msg->outcome == -EINPROGRESS)
        msg->outcome = ret;
    if (msg->outcome && ctlr->on_error)
        ctlr->on_error(ctlr, msg);
    spi_finalize_current_message(ctlr);
    return ret;
}

// ---- Queue control ----

int spi_queue_start(spi_controller *ctlr)
{
    irq_save_guard irqs;
    if (ctlr->queue_running || ctlr->pump_busy)
        return -EBUSY;
    ctlr->queue_running = true;
    ctlr->cur_trans = nullptr;
    queue_pump(ctlr);
    return 0;
}

int spi_queue_stop(spi_controller *ctlr)
{
    unsigned int limit = 500;
    unsigned long flags = arch_local_irq_save();
    // Wait for the queue to drain; the pump needs the processor meanwhile.
    while ((!list_empty(&ctlr->msg_queue) || ctlr->pump_busy) && limit--) {
        arch_local_irq_restore(flags);
        usleep_range(10000, 11000);
        flags = arch_local_irq_save();
    }
    int status = 0;
    if (!list_empty(&ctlr->msg_queue) || ctlr->pump_busy)
        status = -EBUSY;
    else
        ctlr->queue_running = false;
    arch_local_irq_restore(flags);
    if (status)
        dev_warn(&ctlr->dev, "could not stop message queue\n");
    return status;
}

int spi_controller_init_queue(spi_controller *ctlr)
{
    ctlr->queue_running = false;
    ctlr->pump_busy = false;
    kthread_worker_rec *worker = kthread_create_worker(0, "%s", dev_name(&ctlr->dev));
    if (IS_ERR_OR_NULL(worker)) {
        dev_err(&ctlr->dev, "failed to create message pump kworker\n");
        return worker ? (int)PTR_ERR(worker) : -ENOMEM;
    }
    ctlr->pump_worker = worker;
    kthread_init_work(&ctlr->pump_work, spi_pump_work);
    if (ctlr->rt_pump) {
        dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
        if (worker->task)
            sched_set_fifo(worker->task);
    }
    ctlr->has_queue = true;
    return 0;
}

int spi_controller_destroy_queue(spi_controller *ctlr)
{
    int status = spi_queue_stop(ctlr);
    if (status) {
        dev_err(&ctlr->dev, "problem destroying queue\n");
        return status;
    }
    kthread_destroy_worker(ctlr->pump_worker);
    ctlr->pump_worker = nullptr;
    return 0;
}

int spi_controller_suspend(spi_controller *ctlr)
{
    if (!ctlr->has_queue)
        return 0;
    int status = spi_queue_stop(ctlr);
    if (status)
        dev_err(&ctlr->dev, "queue stop failed\n");
    return status;
}

int spi_controller_resume(spi_controller *ctlr)
{
    if (!ctlr->has_queue)
        return 0;
    int status = spi_queue_start(ctlr);
    if (status)
        dev_err(&ctlr->dev, "queue restart failed\n");
    return status;
}
