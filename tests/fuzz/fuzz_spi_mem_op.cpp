// Memory-operation fields through the sanity check, the support check and
// size fitting: an operation passes sanity only with sound widths, is
// supported only on lines the device has, and a fitted data phase never
// grows, is never empty and fits the controller's transfer and message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/spi-mem.h>
#include <morvu/errno.h>

namespace {

// Limits answered by the two callbacks below, filled from the input before any check runs.
size_t max_xfer, max_msg;
size_t xfer_limit(spi_device *) { return max_xfer; }
size_t msg_limit(spi_device *) { return max_msg; }

bool width_sound(u8 w) { return w == 0 || w == 1 || w == 2 || w == 4 || w == 8; }

// Wider wiring covers narrower widths: with only SPIM_TX_QUAD set, output widths 1, 2 and 4 pass
// and 8 fails. Width 0 fails too, so callers first test that the phase exists.
bool width_wired(u32 mode, u8 w, bool out)
{
    u32 d = out ? SPIM_TX_DUAL : SPIM_RX_DUAL, q = out ? SPIM_TX_QUAD : SPIM_RX_QUAD,
        o = out ? SPIM_TX_OCTAL : SPIM_RX_OCTAL;
    return w == 1 || (w == 2 && (mode & (d | q | o))) || (w == 4 && (mode & (q | o))) || (w == 8 && (mode & o));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Bytes 0 to 23 are read unconditionally; the four length bytes after them are optional.
    if (size < 24)
        return 0;
    spi_controller ctlr{};
    spi_device spi{};
    spi.ctlr = &ctlr;
    spi.cs_gpio_num = SPI_CS_GPIO_NONE;
    spi.mode = ((u32)data[0] << 8 | data[1]) & 0x6f00;
    max_xfer = (size_t)data[2] << 8 | data[3];
    max_msg = (size_t)data[4] << 12 | (size_t)data[5] << 4;
    // A callback left null means no limit, which the SIZE_MAX defaults below mirror.
    if (data[6] & 1)
        ctlr.max_transfer_len = xfer_limit;
    if (data[6] & 2)
        ctlr.max_message_len = msg_limit;
    spi_mem_dev mem{&spi, nullptr, "fuzz"};

    spi_mem_op op{};
    op.cmd_bytes = data[7] & 3;
    op.cmd_width = data[8] & 0xf;
    op.cmd_dtr = data[9] & 1;
    op.cmd_code = (u16)(data[10] << 8 | data[11]);
    op.addr_bytes = data[12] & 0xf;
    op.addr_width = data[13] & 0xf;
    op.addr_dtr = (data[9] >> 1) & 1;
    memcpy(&op.addr_val, data + 14, 8);
    op.dummy_bytes = data[22] & 0x1f;
    op.dummy_width = data[23] & 0xf;
    op.dummy_dtr = (data[9] >> 2) & 1;
    op.data_width = (data[9] >> 4) & 0xf;
    op.data_dtr = (data[9] >> 3) & 1;
    // Two bits can give a value past SPI_MEM_DATA_OUT, which is folded back to no data.
    op.data_dir = (spi_mem_data_dir)(data[7] >> 6 & 3);
    if (op.data_dir > SPI_MEM_DATA_OUT)
        op.data_dir = SPI_MEM_NO_DATA;
    op.data_len = size > 27 ? (u32)data[24] << 24 | (u32)data[25] << 16 | (u32)data[26] << 8 | data[27] : 0;
    op.data_buf = nullptr;

    int sane = spi_mem_op_sanity(&op);
    bool widths = width_sound(op.cmd_width) && width_sound(op.addr_width) && width_sound(op.dummy_width) &&
                  width_sound(op.data_width);
    // The command is mandatory, the other phases need a width only when they carry bytes: three
    // address bytes at width 0 are unsound, no address bytes at width 0 are fine.
    bool phases = op.cmd_width && op.cmd_bytes && (!op.addr_bytes || op.addr_width) &&
                  (!op.dummy_bytes || op.dummy_width) && (!op.data_len || op.data_width);
    // Tested both ways, so refusing a sound operation fails just as accepting an unsound one does.
    if ((sane == 0) != (widths && phases))
        abort();
    if (sane && sane != -EINVAL)
        abort();

    // Only a yes is checked; a refusal may have any reason.
    bool sup = spi_mem_supports_op(&mem, &op);
    if (sup) {
        if (sane || op.cmd_bytes != 1 || op.cmd_dtr || op.addr_dtr || op.dummy_dtr || op.data_dtr)
            abort();
        if (!width_wired(spi.mode, op.cmd_width, true) ||
            (op.addr_bytes && !width_wired(spi.mode, op.addr_width, true)) ||
            (op.dummy_bytes && !width_wired(spi.mode, op.dummy_width, true)) ||
            (op.data_dir && !width_wired(spi.mode, op.data_width, op.data_dir == SPI_MEM_DATA_OUT)))
            abort();
    }

    u32 before = op.data_len;
    size_t head = (size_t)op.cmd_bytes + op.addr_bytes + op.dummy_bytes;
    size_t lx = ctlr.max_transfer_len ? max_xfer : SIZE_MAX;
    size_t lm = ctlr.max_message_len ? max_msg : SIZE_MAX;
    int fit = spi_mem_adjust_op_size(&mem, &op);
    if (fit == 0) {
        // The test of head against lm must precede the subtraction, which would wrap in size_t: lm
        // 16 and head 20 would give a huge remainder. An operation that starts with data_len 0
        // cannot satisfy this branch, so it has to be refused.
        if (!op.data_len || op.data_len > before || op.data_len > lx || head > lm || op.data_len > lm - head)
            abort();
    } else if (fit != -EINVAL || op.data_len != before) {
        // A refusal must be -EINVAL and leave the length as it was.
        abort();
    }
    return 0;
}
