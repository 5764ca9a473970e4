// Transfer lists of random lengths, word sizes, speeds and line counts
// through the message checks: an accepted message has a frame length equal
// to the sum of its transfers, every present buffer uses a line count the
// device allows, word-sized lengths and a clock within the controller's
// limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/spi.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    static u8 out[64], in[64];
    spi_controller ctlr{};
    spi_device spi{};
    spi.ctlr = &ctlr;
    spi.cs_gpio_num = SPI_CS_GPIO_NONE;
    ctlr.word_size_mask = (u32)data[0] << 24 | (u32)data[1] << 16 | (u32)data[2] << 8 | data[3];
    ctlr.min_hz = (u32)data[4] * 1000;
    ctlr.max_hz = (u32)data[5] * 100000;
    ctlr.ctrl_flags = data[6] & 0x3f;
    ctlr.mode_caps = SPIM_CS_WORD;
    spi.mode = ((u32)data[7] << 8 | data[8]) & ~SPIM_CS_WORD;
    spi.bits_per_word = data[9] & 0x3f;
    spi.max_hz = (u32)data[10] * 50000;
    spi.inter_word_delay = {data[11], (u8)(data[11] & 3)};
    data += 12;
    size -= 12;

    spi_transaction msg{};
    spi_transfer x[8]{};
    INIT_LIST_HEAD(&msg.xfers);
    INIT_LIST_HEAD(&msg.res_list);
    int n = 0;
    u32 sum = 0;
    for (; n < 8 && size >= 6; n++, data += 6, size -= 6) {
        x[n].length = data[0] | (u32)data[1] << 8;
        x[n].bits_per_word = data[2] & 0x3f;
        x[n].speed_hz = (u32)data[3] * 20000;
        x[n].bits = data[4];
        x[n].out_buf = (data[5] & 1) ? out : nullptr;
        x[n].in_buf = (data[5] & 2) ? in : nullptr;
        x[n].inter_word_delay = {(u16)(data[5] >> 2), (u8)(data[5] >> 6)};
        sum += x[n].length;
        list_add_tail(&x[n].link, &msg.xfers);
    }
    int r = spi_validate_message(&spi, &msg);
    if (r)
        return 0;
    if (!n || msg.frame_len != sum || msg.outcome != -EINPROGRESS)
        abort();
    for (int i = 0; i < n; i++) {
        const spi_transfer &t = x[i];
        if (ctlr.max_hz && t.speed_hz > ctlr.max_hz)
            abort();
        if (t.speed_hz && ctlr.min_hz && t.speed_hz < ctlr.min_hz)
            abort();
        if (t.bits_per_word > 8 && t.bits_per_word <= 16 && (t.length & 1))
            abort();
        if (t.bits_per_word > 16 && (t.length & 3))
            abort();
        u8 ol = (t.bits >> SPI_XFER_OUT_LINES_SHIFT) & SPI_XFER_LINES_MASK;
        u8 il = (t.bits >> SPI_XFER_IN_LINES_SHIFT) & SPI_XFER_LINES_MASK;
        if (t.out_buf && !(ol == 1 || (ol == 2 && (spi.mode & (SPIM_TX_DUAL | SPIM_TX_QUAD))) ||
                           (ol == 4 && (spi.mode & SPIM_TX_QUAD))))
            abort();
        if (t.in_buf && !(il == 1 || (il == 2 && (spi.mode & (SPIM_RX_DUAL | SPIM_RX_QUAD))) ||
                          (il == 4 && (spi.mode & SPIM_RX_QUAD))))
            abort();
        if (((ctlr.ctrl_flags & SPIC_HALF_DUPLEX) || (spi.mode & SPIM_3WIRE)) && t.out_buf && t.in_buf)
            abort();
    }
    return 0;
}
