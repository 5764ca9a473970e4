// The SoC's eSPI controller ("fsl_espi"): every message runs as one frame
// under one chip select held by the controller, the 32-byte FIFOs fed and
// drained from the interrupt. A short command followed by a read uses the
// controller's receive-skip mode, so the command's echo is never clocked in.
#include <morvu/spi.h>
#include <morvu/spi_fsl_espi.h>
#include <morvu/fsl_soc.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/jiffies.h>
#include <morvu/completion.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/byteorder.h>
#include <morvu/init.h>
#include <asm/io.h>

// A message is checked and sent as one frame: the caller programs the clock, writes the command,
// fills the FIFO once and sleeps on a completion while the interrupt handler moves the rest.
// espi_state carries a send cursor and a receive cursor between the two sides, so it is reset
// before the command goes out. Register accesses pass through two helpers, which use
// espi_bus_override if it is set and memory-mapped access otherwise. Probe resets the registers
// before registering, because registration runs the device setup that builds on them.
constinit const espi_bus_ops *espi_bus_override = nullptr;

namespace {

// Lies behind the controller in the same allocation. A frame in progress is described by the
// fields from xfers to rxskip, which the interrupt handler reads and advances.
struct espi_state {
    device *dev;
    void *base;
    list_head *xfers;
    spi_transfer *tx_t;
    u32 tx_pos;
    bool tx_done;
    // Receiving has its own cursor because it lags behind sending and, in receive-skip mode,
    // starts at the second transfer.
    spi_transfer *rx_t;
    u32 rx_pos;
    bool rx_done;
    // Set for LSB-first words of more than 8 bits, where the two bytes of each half-word trade
    // places on their way to and from the FIFO.
    bool swab;
    u32 rxskip;
    u32 spibrg;
    completion_event done;
};

struct espi_cs_state {
    // Last value written to this chip select's mode register, kept so that an unchanged setting
    // costs no register write.
    u32 csmode;
};

// The whole message as the hardware sees it. The pause is kept in 32 bits:
// a 16-bit nanosecond count would lose pauses of 65.536 us and more.
struct espi_frame {
    u32 len;
    u32 speed_hz;
    u8 bits_per_word;
    u32 pause_ns;
    u8 in_lines;
};

u32 espi_read(espi_state *st, u32 off, unsigned int width = 4)
{
    if (espi_bus_override)
        return espi_bus_override->read(st->base, off, width);
    void *a = static_cast<u8 *>(st->base) + off;
    if (width == 1)
        return ioread8(a);
    if (width == 2)
        return ioread16be(a);
    return ioread32be(a);
}

void espi_write(espi_state *st, u32 off, u32 value, unsigned int width = 4)
{
    if (espi_bus_override) {
        espi_bus_override->write(st->base, off, value, width);
        return;
    }
    void *a = static_cast<u8 *>(st->base) + off;
    if (width == 1)
        iowrite8((u8)value, a);
    else if (width == 2)
        iowrite16be((u16)value, a);
    else
        iowrite32be(value, a);
}

espi_state *state_of(spi_controller *ctlr) { return static_cast<espi_state *>(spi_controller_get_devdata(ctlr)); }

// Adds in 64 bits so that the sum cannot wrap when a is near the top of the 32-bit range. b must
// not be zero.
u32 div_up(u32 a, u32 b) { return (u32)(((u64)a + b - 1) / b); }

// Works out word length and clock divider for a frame, or for the device's defaults when f is
// null. The other bits, such as polarity and select delays, are kept from the cached value.
void espi_program_csmode(spi_device *spi, const espi_frame *f)
{
    espi_state *st = state_of(spi->ctlr);
    auto *cs = static_cast<espi_cs_state *>(spi->ctlr_state);
    u32 bits = f ? f->bits_per_word : spi->bits_per_word;
    u32 hz = f ? f->speed_hz : spi->max_hz;
    if (!bits)
        bits = 8;
    // A clock below the slowest the divider reaches would overflow the
    // prescale field.
    if (hz < spi->ctlr->min_hz)
        hz = spi->ctlr->min_hz;

    u32 mode = cs->csmode & ~(CSMODE_LEN_MASK | CSMODE_DIV16 | CSMODE_PM_MASK);
    mode |= CSMODE_LEN(bits);
    // The clock is spibrg / (4 * (pm + 1)), and rounding up keeps it from exceeding the request.
    // At 200 MHz, asking for 10 MHz gives pm 4 and exactly 10 MHz.
    u32 pm = div_up(st->spibrg, 4 * hz) - 1;
    if (pm > 15) {
        mode |= CSMODE_DIV16;
        // With the extra divide by 16, 1 MHz from 200 MHz gives 200 / 64 rounded up to 4, so pm is
        // 3 and the real clock is about 781 kHz.
        pm = div_up(st->spibrg, 64 * hz) - 1;
    }
    mode |= CSMODE_PM(pm);
    if (mode != cs->csmode) {
        cs->csmode = mode;
        espi_write(st, ESPI_CSMODE(spi->cs), mode);
    }
}

// Rejects what a single frame cannot express: it has one length, one word size and one clock for
// its whole duration. The message must hold at least one transfer, since the first is taken
// without a check.
int espi_vet_message(spi_transaction *msg)
{
    spi_device *spi = msg->target;
    if (msg->frame_len > ESPI_MAX_FRAME) {
        dev_err(&spi->dev, "message too long, size is %u bytes\n", msg->frame_len);
        return -EMSGSIZE;
    }
    spi_transfer *first = list_first_entry(&msg->xfers, spi_transfer, link);
    spi_transfer *x;
    list_for_each_entry(x, &msg->xfers, link) {
        if (x->bits_per_word != first->bits_per_word || x->speed_hz != first->speed_hz) {
            dev_err(&spi->dev, "bits_per_word/speed_hz should be the same for all transfers\n");
            return -EINVAL;
        }
    }
    if (!(spi->mode & SPIM_LSB_FIRST) && first->bits_per_word != 8 && first->bits_per_word != 16) {
        dev_err(&spi->dev, "MSB-first transfer not supported for wordsize %u\n", first->bits_per_word);
        return -EINVAL;
    }
    return 0;
}

// A short command followed by a read: the hardware skips receiving while
// the command goes out.
u32 espi_rxskip_len(spi_transaction *msg)
{
    // Accepts a list of exactly two entries; an empty list, a single transfer or a third one gives
    // zero, which means a normal frame.
    list_head *l = msg->xfers.next;
    if (l == &msg->xfers || l->next == &msg->xfers || l->next->next != &msg->xfers)
        return 0;
    spi_transfer *a = list_entry(l, spi_transfer, link);
    spi_transfer *b = list_entry(l->next, spi_transfer, link);
    // The command has to fit in the FIFO whole, because in this mode the one fill before the wait
    // must be enough to send it.
    if (!a->out_buf || a->in_buf || a->length > ESPI_FIFO_SIZE || !b->in_buf || b->out_buf)
        return 0;
    return a->length;
}

// Swaps the bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
u32 swab_halves(u32 v) { return ((v & 0xff00ff00u) >> 8) | ((v & 0x00ff00ffu) << 8); }

spi_transfer *next_xfer(espi_state *st, spi_transfer *t)
{
    return list_is_last(&t->link, st->xfers) ? nullptr : list_next_entry(t, link);
}

// Whole words first: the FIFO loop is where a large read spends its time,
// so position and room stay in locals across the register calls.
void espi_fill_tx(espi_state *st, u32 events)
{
    // Zero events marks the first fill of a frame, when the FIFO is empty and has all its room.
    // The interrupt handler passes a non-zero value, which carries the free space.
    u32 room = events ? SPIE_TXCNT(events) : ESPI_FIFO_SIZE;
    spi_transfer *t = st->tx_t;
    u32 pos = st->tx_pos;
    for (;;) {
        const u8 *out = t->out_buf;
        const u32 len = t->length;
        while (len - pos >= 4 && room >= 4) {
            // A transfer without an output buffer still sends zeros, as the clock must run for the
            // bytes being received.
            u32 v = out ? get_unaligned_be32(out + pos) : 0;
            espi_write(st, ESPI_TXF, st->swab ? swab_halves(v) : v, 4);
            pos += 4;
            room -= 4;
        }
        // The last one to three bytes are written only when all of them fit. Ten bytes go out as
        // two words and then this tail.
        while (pos < len && len - pos < 4 && room >= len - pos) {
            // The same swap as for full words, cut down to two bytes: 11 22 in memory is written
            // as 0x2211.
            if (len - pos >= 2 && out && st->swab) {
                espi_write(st, ESPI_TXF, (u32)out[pos + 1] << 8 | out[pos], 2);
                pos += 2;
                room -= 2;
            } else {
                espi_write(st, ESPI_TXF, out ? out[pos] : 0, 1);
                pos++;
                room--;
            }
        }
        if (pos < len)
            break;
        spi_transfer *n = next_xfer(st, t);
        // In receive-skip mode sending ends with the command, and nothing is written for the read
        // that follows.
        if (!n || st->rxskip) {
            st->tx_done = true;
            break;
        }
        // Go on even without room: an empty transfer next is done at once.
        t = n;
        pos = 0;
    }
    st->tx_t = t;
    st->tx_pos = pos;
}

// The receiving twin of espi_fill_tx. With 6 bytes available and 10 wanted, it takes one word and
// leaves 2 bytes in the FIFO for the next interrupt.
void espi_drain_rx(espi_state *st, u32 events)
{
    u32 avail = SPIE_RXCNT(events);
    spi_transfer *t = st->rx_t;
    u32 pos = st->rx_pos;
    for (;;) {
        u8 *in = t->in_buf;
        const u32 len = t->length;
        while (len - pos >= 4 && avail >= 4) {
            // Data is read out even if the transfer has no input buffer. Left in the FIFO, it
            // would be taken for the data of the next transfer.
            u32 v = espi_read(st, ESPI_RXF, 4);
            if (in)
                put_unaligned_be32(st->swab ? swab_halves(v) : v, in + pos);
            pos += 4;
            avail -= 4;
        }
        while (pos < len && len - pos < 4 && avail >= len - pos) {
            if (len - pos >= 2 && in && st->swab) {
                u32 v = espi_read(st, ESPI_RXF, 2);
                in[pos] = (u8)v;
                in[pos + 1] = (u8)(v >> 8);
                pos += 2;
                avail -= 2;
            } else {
                u32 v = espi_read(st, ESPI_RXF, 1);
                if (in)
                    in[pos] = (u8)v;
                pos++;
                avail--;
            }
        }
        if (pos < len)
            break;
        spi_transfer *n = next_xfer(st, t);
        if (!n) {
            st->rx_done = true;
            break;
        }
        // Go on even with nothing left to read: an empty transfer at the
        // end must still end receiving, or the frame never completes.
        t = n;
        pos = 0;
    }
    st->rx_t = t;
    st->rx_pos = pos;
}

void espi_pause(u32 ns)
{
    // The delay value has 16 bits, so longer pauses switch to microseconds, rounded up: 70000 ns
    // becomes 70 us and 100500 ns becomes 101 us.
    spi_delay_spec d;
    if (ns <= 0xffff)
        d = {(u16)ns, SPI_DELAY_UNIT_NSECS};
    else
        d = {(u16)div_up(ns, 1000), SPI_DELAY_UNIT_USECS};
    (void)spi_delay_exec(&d, nullptr);
}

// Runs one frame and sleeps until it is done. The cursors, the clock and the completion are made
// ready before the command is written, since the handler depends on them from then on.
int espi_do_frame(espi_state *st, spi_transaction *msg, const espi_frame *f)
{
    spi_device *spi = msg->target;
    st->swab = (spi->mode & SPIM_LSB_FIRST) && f->bits_per_word > 8;
    st->xfers = &msg->xfers;
    st->tx_t = st->rx_t = list_first_entry(&msg->xfers, spi_transfer, link);
    st->tx_pos = st->rx_pos = 0;
    st->tx_done = st->rx_done = false;
    st->rxskip = espi_rxskip_len(msg);
    // The command goes out on both lines without a usable echo, so a dual read works only if
    // receiving is skipped meanwhile. This returns before a register has been written.
    if (f->in_lines == 2 && !st->rxskip) {
        dev_err(st->dev, "Dual output mode requires RXSKIP mode!\n");
        return -EINVAL;
    }
    // The command's echo never reaches the FIFO, so the first received byte already belongs to the
    // second transfer.
    if (st->rxskip)
        st->rx_t = list_next_entry(st->rx_t, link);

    espi_program_csmode(spi, f);
    reinit_completion(&st->done);
    u32 cmd = ESPI_CMD_CS(spi->cs) | ESPI_CMD_LEN(f->len);
    if (st->rxskip) {
        cmd |= ESPI_CMD_RXSKIP(st->rxskip);
        if (f->in_lines == 2)
            cmd |= ESPI_CMD_DUAL_OUT;
    }
    espi_write(st, ESPI_CMD, cmd);
    u32 rx_len = f->len - st->rxskip;
    // Up to 32 received bytes fit in the FIFO, and the single interrupt at the end is enough. A
    // 40-byte read would overflow it, so the receive threshold interrupt is enabled as well.
    espi_write(st, ESPI_MASK, ESPI_MASK_DON | (rx_len > ESPI_FIFO_SIZE ? ESPI_MASK_RXT : 0));
    {
        // The interrupt must not refill the FIFO while it is first filled.
        irq_save_guard irqs;
        espi_fill_tx(st, 0);
    }
    int ret = 0;
    // The handler signals once both cursors have finished. The limit is two seconds whatever the
    // frame's length and clock.
    if (!wait_for_completion_timeout(&st->done, 2 * HZ)) {
        dev_err(st->dev, "Transfer timed out!\n");
        ret = -ETIMEDOUT;
    }
    espi_write(st, ESPI_MASK, 0);
    espi_pause(f->pause_ns);
    return ret;
}

// Called by the queue for each message. Whatever the result, it has to finish with
// spi_finalize_current_message, which hands the message back.
int espi_run_message(spi_controller *ctlr, spi_transaction *msg)
{
    espi_state *st = state_of(ctlr);
    int ret = espi_vet_message(msg);
    espi_frame f{};
    if (!ret) {
        spi_transfer *first = list_first_entry(&msg->xfers, spi_transfer, link);
        f.len = msg->frame_len;
        f.speed_hz = first->speed_hz;
        f.bits_per_word = first->bits_per_word;
        u16 max_us = 0;
        spi_transfer *x;
        list_for_each_entry(x, &msg->xfers, link) {
            // One frame leaves no gap between transfers, so their delays are gathered into a pause
            // after it. after_delay is looked at only when after_us is zero. The largest after_us,
            // 65535, gives 65535000 ns and fits in 32 bits.
            if (x->after_us) {
                if (x->after_us > max_us) {
                    max_us = x->after_us;
                    f.pause_ns = (u32)x->after_us * 1000;
                }
            } else {
                // A delay that does not convert is no pause, not 4 s.
                int ns = spi_delay_to_ns(&x->after_delay, x);
                if (ns > 0 && (u32)ns > f.pause_ns)
                    f.pause_ns = (u32)ns;
            }
            u8 in = spi_xfer_in_lines(x);
            if (in > f.in_lines)
                f.in_lines = in;
        }
        // A message with no bytes succeeds without touching the hardware.
        if (f.len)
            ret = espi_do_frame(st, msg, &f);
    }
    msg->done_len = ret ? 0 : f.len;
    // An outcome that was already set, for example by an earlier error, is left as it is.
    if (msg->outcome == -EINPROGRESS)
        msg->outcome = ret;
    spi_finalize_current_message(ctlr);
    return ret;
}

// Applies a device's mode to its chip-select register. spi_setup calls it under the controller's
// io_lock, which keeps another device's setup out of the read and write-back of the shared
// ESPI_MODE register.
int espi_device_setup(spi_device *spi)
{
    espi_state *st = state_of(spi->ctlr);
    auto *cs = static_cast<espi_cs_state *>(spi->ctlr_state);
    // Setup can run more than once for a device, so the state is allocated the first time and
    // reused later.
    if (!cs) {
        cs = static_cast<espi_cs_state *>(kzalloc(sizeof(*cs), GFP_KERNEL));
        if (!cs)
            return -ENOMEM;
        spi->ctlr_state = cs;
    }
    if (spi->max_hz && spi->max_hz < spi->ctlr->min_hz) {
        dev_warn(&spi->dev, "clock %u Hz below the lowest the controller reaches, using %u Hz\n", spi->max_hz,
                 spi->ctlr->min_hz);
        spi->max_hz = spi->ctlr->min_hz;
    }
    // Starts from the register and not from zero, so the select delays that espi_reset_regs took
    // from the device tree survive. Only the three clock and bit-order flags are replaced.
    u32 mode = espi_read(st, ESPI_CSMODE(spi->cs));
    mode &= ~(CSMODE_CI_INACTIVEHIGH | CSMODE_CP_BEGIN_EDGECLK | CSMODE_REV);
    if (spi->mode & SPIM_CPHA)
        mode |= CSMODE_CP_BEGIN_EDGECLK;
    if (spi->mode & SPIM_CPOL)
        mode |= CSMODE_CI_INACTIVEHIGH;
    if (!(spi->mode & SPIM_LSB_FIRST))
        mode |= CSMODE_REV;
    cs->csmode = mode;

    u32 m = espi_read(st, ESPI_MODE);
    if (spi->mode & SPIM_LOOP)
        m |= ESPI_MODE_LOOP;
    else
        m &= ~ESPI_MODE_LOOP;
    espi_write(st, ESPI_MODE, m);
    // Written unconditionally once: the value read may differ from the
    // register after the bits above changed.
    espi_write(st, ESPI_CSMODE(spi->cs), mode);
    // Passing null uses the device's own word size and clock. The cached value must already be
    // set, as the divider bits are merged into it.
    espi_program_csmode(spi, nullptr);
    return 0;
}

void espi_device_release(spi_device *spi)
{
    kfree(spi->ctlr_state);
    // Cleared so that a later setup allocates fresh state and a second release frees nothing.
    spi->ctlr_state = nullptr;
}

size_t espi_max_message_len(spi_device *) { return ESPI_MAX_FRAME; }

// A 4-bit delay field; a larger value would spill into its neighbours.
u32 espi_cs_delay(device *dev, of_node *nc, const char *prop)
{
    u32 v;
    if (of_property_read_u32(nc, prop, &v))
        return 0;
    if (v > 0xf) {
        dev_warn(dev, "%s %u does not fit, using %u\n", prop, v, v & 0xf);
        // Keeps the low four bits, so 18 becomes 2.
        v &= 0xf;
    }
    return v;
}

// Brings the controller to a known state: mode zero first, then interrupts masked, the command
// cleared and pending events written off, then the chip selects, and the working mode last.
void espi_reset_regs(espi_state *st, spi_controller *ctlr)
{
    espi_write(st, ESPI_MODE, 0);
    espi_write(st, ESPI_MASK, 0);
    espi_write(st, ESPI_CMD, 0);
    espi_write(st, ESPI_SPIE, 0xffffffff);
    of_node *np = st->dev->of_node;
    for (of_node *nc = of_get_next_available_child(np, nullptr); nc; nc = of_get_next_available_child(np, nc)) {
        u32 cs;
        // A child without a usable chip select is skipped here; an out-of-range number would
        // address a register beyond this controller's selects.
        if (of_property_read_u32(nc, "reg", &cs) || cs >= ctlr->cs_count)
            continue;
        u32 mode = CSMODE_INIT | CSMODE_CSBEF(espi_cs_delay(st->dev, nc, "fsl,csbef")) |
                   CSMODE_CSAFT(espi_cs_delay(st->dev, nc, "fsl,csaft"));
        espi_write(st, ESPI_CSMODE(cs), mode);
        dev_info(st->dev, "cs=%u, init_csmode=0x%x\n", cs, mode);
    }
    espi_write(st, ESPI_MODE, ESPI_MODE_INIT);
}

// Checks the device tree and resources before it allocates anything, so those errors can simply
// return. Later errors leave through the label that drops the controller.
int espi_platform_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    of_node *np = dev->of_node;
    if (of_property_present(np, "mode")) {
        dev_err(dev, "mode property is not supported on ESPI!\n");
        return -EINVAL;
    }
    u32 num_cs;
    if (of_property_read_u32(np, "fsl,espi-num-chipselects", &num_cs)) {
        dev_err(dev, "No 'fsl,espi-num-chipselects' property\n");
        return -EINVAL;
    }
    resource_node *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!mem)
        return -EINVAL;
    int irq = platform_get_irq(pdev, 0);
    if (irq <= 0)
        return -EINVAL;

    spi_controller *ctlr = __spi_alloc_controller(dev, sizeof(espi_state), false);
    if (!ctlr)
        return -ENOMEM;
    platform_set_drvdata(pdev, ctlr);
    espi_state *st = state_of(ctlr);
    st->dev = dev;
    // Has to precede the interrupt request, since the handler completes it.
    init_completion(&st->done);
    ctlr->mode_caps = SPIM_CPHA | SPIM_CPOL | SPIM_CS_HIGH | SPIM_LSB_FIRST | SPIM_LOOP | SPIM_RX_DUAL;
    // Bits 3 to 15 are set, which spi_setup reads as word sizes from 4 to 16 bits.
    ctlr->word_size_mask = 0xfff8;
    ctlr->cs_count = (u16)num_cs;
    ctlr->auto_pm = true;
    ctlr->max_message_len = espi_max_message_len;
    ctlr->run_message = espi_run_message;
    ctlr->setup_device = espi_device_setup;
    ctlr->release_device = espi_device_release;
    // Registration needs the node for the bus alias and for finding the child devices.
    ctlr->dev.of_node = np;

    int ret;
    st->spibrg = fsl_get_sys_freq();
    if (st->spibrg == 0xffffffffu) {
        dev_err(dev, "Can't get sys frequency!\n");
        ret = -EINVAL;
        goto put;
    }
    // The slowest clock uses the extra divide by 16 and the largest prescale: 4 * 16 * 16 = 1024.
    // A 200 MHz input gives limits of 195313 Hz and 50 MHz.
    ctlr->min_hz = div_up(st->spibrg, 1024);
    ctlr->max_hz = div_up(st->spibrg, 4);

    st->base = devm_ioremap_resource(dev, mem);
    if (IS_ERR(st->base)) {
        ret = (int)PTR_ERR(st->base);
        goto put;
    }
    ret = devm_request_threaded_irq(dev, (unsigned int)irq, espi_interrupt, nullptr, 0, "fsl_espi", st);
    if (ret)
        goto put;
    // Has to come before registration, which sets up the child devices and reads back the
    // chip-select values written here.
    espi_reset_regs(st, ctlr);
    ret = devm_spi_register_controller(dev, ctlr);
    if (ret)
        goto put;
    dev_info(dev, "irq = %u\n", (unsigned int)irq);
    return 0;
put:
    spi_controller_put(ctlr);
    return ret;
}

// Nothing to undo by hand: the mapping, the interrupt and the registration are managed resources
// of the device.
int espi_platform_remove(platform_device *) { return 0; }

const of_match_entry espi_of_match[] = {
    {"", "", "fsl,mpc8536-espi", nullptr},
    {"", "", "", nullptr},
};

platform_driver espi_driver = {
    .probe = espi_platform_probe,
    .remove = espi_platform_remove,
    .driver = {.name = "fsl_espi", .of_match_table = espi_of_match},
};

} // namespace

// Moves data between the FIFOs and the transfers and wakes the sleeping caller once both
// directions are finished.
irqreturn_t espi_interrupt(int, void *p)
{
    auto *st = static_cast<espi_state *>(p);
    u32 events = espi_read(st, ESPI_SPIE);
    u32 mask = espi_read(st, ESPI_MASK);
    // None of the enabled events is pending, so the interrupt was not meant for this controller.
    if (!(events & mask))
        return IRQ_RET_NONE;
    if (!st->rx_done)
        espi_drain_rx(st, events);
    if (!st->tx_done)
        espi_fill_tx(st, events);
    if (st->tx_done && st->rx_done) {
        // Read again because the counts in events date from before the FIFOs were drained and
        // filled. At the end of a frame the receive side should be empty and the send side should
        // have all 32 bytes free; anything else is logged, and the frame still completes.
        u32 now = espi_read(st, ESPI_SPIE);
        if (!(now & SPIE_DON))
            dev_err(st->dev, "Transfer done but SPIE_DON isn't set!\n");
        if (SPIE_RXCNT(now) || SPIE_TXCNT(now) != ESPI_FIFO_SIZE) {
            dev_err(st->dev, "Transfer done but rx/tx fifo's aren't empty!\n");
            dev_err(st->dev, "SPIE_RXCNT = %d, SPIE_TXCNT = %d\n", (int)SPIE_RXCNT(now), (int)SPIE_TXCNT(now));
        }
        complete(&st->done);
    }
    espi_write(st, ESPI_SPIE, events);
    return IRQ_RET_HANDLED;
}

int espi_driver_start() { return platform_driver_register(&espi_driver); }
device_startup_call(espi_driver_start);
