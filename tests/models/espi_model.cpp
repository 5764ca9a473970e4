// The eSPI register model and its flash; see espi_model.h.
#include "espi_model.h"

namespace {

espi_model *attached;

u8 flash_xfer(espi_flash_model *f, u8 out)
{
    if (f->pos == 0) {
        f->cmd = out;
        f->pos = 1;
        f->addr = 0;
        f->written = 0;
        if (out == 0x06)
            f->status |= FLASH_SR_WEL;
        else if (out == 0x04)
            f->status &= (u8)~FLASH_SR_WEL;
        return 0xff;
    }
    u32 at = f->pos++;
    switch (f->cmd) {
    case 0x9f:
        return at <= 3 ? (u8)(f->jedec >> (8 * (3 - at))) : 0;
    case 0x05:
        return f->status;
    case 0x03:
    case 0x0b:
    case 0x02:
    case 0x20:
    case 0xd8:
        if (at <= 3) {
            f->addr = f->addr << 8 | out;
            return 0xff;
        }
        if (f->cmd == 0x0b && at == 4)
            return 0xff; // dummy byte
        if (f->cmd == 0x03 || f->cmd == 0x0b)
            return f->mem[f->addr++ & (f->size - 1)];
        if (f->cmd == 0x02 && (f->status & FLASH_SR_WEL)) {
            // Programming only clears bits and wraps within the page.
            u32 a = (f->addr & ~0xffu) | ((f->addr + f->written) & 0xffu);
            f->mem[a & (f->size - 1)] &= out;
            f->written++;
        }
        return 0xff;
    default:
        return 0xff;
    }
}

void flash_end(espi_flash_model *f)
{
    if (!f->pos)
        return;
    if ((f->status & FLASH_SR_WEL) && f->pos >= 4 && (f->cmd == 0x20 || f->cmd == 0xd8)) {
        u32 span = f->cmd == 0x20 ? 4096 : 65536;
        u32 base = f->addr & ~(span - 1) & (f->size - 1);
        for (u32 i = 0; i < span && base + i < f->size; i++)
            f->mem[base + i] = 0xff;
    }
    if (f->cmd == 0x02 || f->cmd == 0x20 || f->cmd == 0xd8)
        f->status &= (u8)~FLASH_SR_WEL;
    f->pos = 0;
    f->commands++;
}

void shift(espi_model *m)
{
    while (m->active && !m->stalled && m->frame_pos < m->frame_len) {
        bool send = !m->skip || m->frame_pos < m->skip;
        bool take = !m->skip || m->frame_pos >= m->skip;
        if (send && !m->tx_count)
            break;
        if (take && m->rx_count == ESPI_FIFO_SIZE)
            break;
        u8 out = 0;
        if (send) {
            out = m->txf[m->tx_head];
            m->tx_head = (m->tx_head + 1) % ESPI_FIFO_SIZE;
            m->tx_count--;
        }
        if (send && m->wire_len < sizeof(m->wire))
            m->wire[m->wire_len++] = out;
        u8 in = m->cs == 0 ? flash_xfer(&m->flash, out) : 0xff;
        if (m->mode & ESPI_MODE_LOOP)
            in = out;
        if (take) {
            m->rxf[(m->rx_head + m->rx_count) % ESPI_FIFO_SIZE] = in;
            m->rx_count++;
        }
        m->frame_pos++;
        m->bytes_shifted++;
    }
    if (m->active && m->frame_pos == m->frame_len) {
        m->active = false;
        m->events |= SPIE_DON;
        if (m->cs == 0)
            flash_end(&m->flash);
    }
}

void after_access(espi_model *m)
{
    shift(m);
    if (m->raise && espi_model_pending(m))
        m->raise(m);
}

u32 bus_read(void *, u32 off, unsigned int width) { return espi_model_read(attached, off, width); }
void bus_write(void *, u32 off, u32 value, unsigned int width) { espi_model_write(attached, off, value, width); }

constinit const espi_bus_ops model_ops = {bus_read, bus_write};

} // namespace

void espi_model_reset(espi_model *m, u8 *flash_mem, u32 flash_size)
{
    *m = espi_model{};
    m->flash.mem = flash_mem;
    m->flash.size = flash_size;
    m->flash.jedec = 0xef4018;
}

u32 espi_model_spie(const espi_model *m)
{
    u32 v = m->events & SPIE_DON;
    if (m->rx_count > (m->mode & ESPI_MODE_RXTHR_MASK))
        v |= SPIE_RXT;
    return v | m->rx_count << 24 | (ESPI_FIFO_SIZE - m->tx_count) << 16;
}

bool espi_model_pending(const espi_model *m) { return (espi_model_spie(m) & m->mask) != 0; }

u32 espi_model_read(espi_model *m, u32 off, unsigned int width)
{
    u32 v = 0;
    switch (off) {
    case ESPI_MODE:
        v = m->mode;
        break;
    case ESPI_SPIE:
        v = espi_model_spie(m);
        break;
    case ESPI_MASK:
        v = m->mask;
        break;
    case ESPI_CMD:
        v = m->cmd;
        break;
    case ESPI_RXF:
        for (unsigned int i = 0; i < width; i++) {
            u8 b = 0;
            if (!m->rx_count) {
                m->rx_underruns++;
            } else {
                b = m->rxf[m->rx_head];
                m->rx_head = (m->rx_head + 1) % ESPI_FIFO_SIZE;
                m->rx_count--;
            }
            v = v << 8 | b;
        }
        break;
    default:
        if (off >= ESPI_CSMODE(0) && off <= ESPI_CSMODE(3))
            v = m->csmode[(off - ESPI_CSMODE(0)) / 4];
        else
            m->bad_accesses++;
    }
    after_access(m);
    return v;
}

void espi_model_write(espi_model *m, u32 off, u32 value, unsigned int width)
{
    switch (off) {
    case ESPI_MODE:
        m->mode = value;
        break;
    case ESPI_SPIE:
        m->events &= ~value;
        break;
    case ESPI_MASK:
        m->mask = value;
        m->masks_written |= value;
        break;
    case ESPI_CMD:
        m->cmd = value;
        if (m->mode & ESPI_MODE_EN) {
            if (m->active && m->cs == 0)
                flash_end(&m->flash);
            m->active = true;
            m->frame_len = (value & 0xffff) + 1;
            m->frame_pos = 0;
            m->skip = (value >> 16) & 0xff;
            m->cs = value >> 30;
            m->frames++;
            m->wire_len = 0;
        }
        break;
    case ESPI_TXF:
        for (unsigned int i = 0; i < width; i++) {
            if (m->tx_count == ESPI_FIFO_SIZE) {
                m->tx_overruns++;
                continue;
            }
            m->txf[(m->tx_head + m->tx_count) % ESPI_FIFO_SIZE] = (u8)(value >> (8 * (width - 1 - i)));
            m->tx_count++;
        }
        break;
    default:
        if (off >= ESPI_CSMODE(0) && off <= ESPI_CSMODE(3))
            m->csmode[(off - ESPI_CSMODE(0)) / 4] = value;
        else
            m->bad_accesses++;
    }
    after_access(m);
}

void espi_model_attach(espi_model *m)
{
    attached = m;
    espi_bus_override = m ? &model_ops : nullptr;
}
