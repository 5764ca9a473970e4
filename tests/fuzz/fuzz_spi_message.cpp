// Transfer lists of random lengths, word sizes, speeds and line counts
// through the message checks: an accepted message has a frame length equal
// to the sum of its transfers, every present buffer uses a line count the
// device allows, word-sized lengths and a clock within the controller's
// limits. Then the same list on the eSPI controller over its register
// model, looped back: an accepted frame moves exactly its length, never
// overruns a FIFO, and what a transfer sends it receives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/spi.h>
#include <morvu/spi_fsl_espi.h>
#include <morvu/errno.h>
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/platform_device.h>
#include <morvu/ioport.h>
#include <morvu/irq.h>
#include <morvu/hardirq.h>
#include <morvu/kernfs.h>
#include <morvu/sysfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fsl_soc.h>
#include "../models/espi_model.h"

int spi_core_init();
int espi_driver_start();
extern long (*seam_net_sleep)(long timeout);
u32 fsl_get_sys_freq() { return 400000000; }

namespace {

// A flattened tree with one eSPI node and a device at chip select 0,
// written out by hand (big-endian words, names padded to four bytes).
struct fdt_writer {
    // The writers do not check capacity, so whatever make_tree emits must fit these two arrays.
    u8 st[1024], str[256];
    u32 ns = 0, nstr = 0;
    void word(u32 v)
    {
        for (int i = 0; i < 4; i++)
            st[ns++] = (u8)(v >> (24 - 8 * i));
    }
    // Padding keeps the next word aligned: "dev@0" with its terminator is 6 bytes and takes 8. The
    // length word written by prop stays unpadded.
    void bytes(const void *p, u32 n)
    {
        memcpy(st + ns, p, n);
        ns += n;
        while (ns & 3)
            st[ns++] = 0;
    }
    void begin(const char *name)
    {
        word(1);
        bytes(name, (u32)strlen(name) + 1);
    }
    void end() { word(2); }
    // A property is a tag, the value's length, the offset of its name in the string block, then
    // the value. The offset is written before nstr moves past the name. Repeated names are stored
    // again rather than shared.
    void prop(const char *name, const void *val, u32 len)
    {
        word(3);
        word(len);
        word(nstr);
        memcpy(str + nstr, name, strlen(name) + 1);
        nstr += (u32)strlen(name) + 1;
        bytes(val, len);
    }
    void prop_u32(const char *name, u32 v)
    {
        u8 b[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
        prop(name, b, 4);
    }
    void prop_str(const char *name, const char *v) { prop(name, v, (u32)strlen(v) + 1); }
};

// The largest image is 56 + 1024 + 256 = 1336 bytes, so it fits. Static storage starts zeroed,
// which supplies the empty entry that ends the reserve map.
u8 blob[2048];

void make_tree()
{
    fdt_writer w;
    w.begin("");
    w.prop_u32("#address-cells", 1);
    w.prop_u32("#size-cells", 1);
    w.begin("espi");
    w.prop_str("compatible", "fsl,mpc8536-espi");
    w.prop_u32("fsl,espi-num-chipselects", 1);
    w.prop_u32("#address-cells", 1);
    w.prop_u32("#size-cells", 0);
    w.begin("dev@0");
    w.prop_str("compatible", "vendor,fuzz");
    w.prop_u32("reg", 0);
    w.prop_u32("spi-max-frequency", 50000000);
    w.end();
    w.end();
    w.end();
    w.word(9);
    // Ten header words take 40 bytes and the reserve map's terminator 16, so the structure block
    // starts at 56 and the strings follow directly after it.
    const u32 hdr = 40, rsv = 16;
    const u32 off_st = hdr + rsv, off_str = off_st + w.ns, total = off_str + w.nstr;
    const u32 h[10] = {0xd00dfeed, total, off_st, off_str, hdr, 17, 16, 0, w.nstr, w.ns};
    for (int i = 0; i < 10; i++)
        for (int j = 0; j < 4; j++)
            blob[4 * i + j] = (u8)(h[i] >> (24 - 8 * j));
    memcpy(blob + off_st, w.st, w.ns);
    memcpy(blob + off_str, w.str, w.nstr);
}

void *tree_alloc(u64 size, u64) { return calloc(1, size); }

constexpr u32 FLASH = 4096;
u8 flash_mem[FLASH];
espi_model model;
unsigned int line;
spi_device *espi_dev;

// Stands in for sleeping: the wait itself runs the interrupt handler until the model has nothing
// pending, or the guard stops it. With nothing pending on entry it returns 0, as an expired
// timeout does. Otherwise the result is at least 1: a timeout of 100 gives 99, and 1 stays 1.
long deliver(long timeout)
{
    if (!espi_model_pending(&model))
        return 0;
    for (int guard = 0; espi_model_pending(&model) && guard < 100000; guard++) {
        // The handler runs with the interrupt flag down and inside hardirq context, and the flag
        // goes up again before the next pass.
        seam_irq_flag = 0;
        hardirq_enter();
        (void)generic_handle_irq(line);
        hardirq_exit();
        seam_irq_flag = 1;
    }
    return timeout > 1 ? timeout - 1 : 1;
}

// Builds the device once per process and returns the same one afterwards. The model's counters
// therefore carry over between inputs, and run_on_espi compares differences.
spi_device *start_espi()
{
    static bool started;
    if (started)
        return espi_dev;
    started = true;
    make_tree();
    of_node *first = nullptr;
    if (!of_unflatten_blob(blob, nullptr, &first, tree_alloc, false) || !first)
        __builtin_trap();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    // Set after the device model starts, which would publish it under /proc.
    of_root = first;
    if (spi_core_init() || espi_driver_start())
        __builtin_trap();
    // The model, interrupt line, sleep hook and tree node must all be in place before
    // platform_device_add, because the driver is already registered and binds during that call.
    espi_model_reset(&model, flash_mem, FLASH);
    espi_model_attach(&model);
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    if (irq <= 0)
        __builtin_trap();
    line = (unsigned int)irq;
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    // A line still marked IRQ_NOREQUEST would refuse the driver's request for it.
    irq_clear_status_flags(line, IRQ_NOREQUEST);
    seam_net_sleep = deliver;
    platform_device *pdev = platform_device_alloc("espi", -1);
    resource_node res[2] = {};
    res[0].start = 0xe0007000;
    res[0].end = 0xe0007fff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = line;
    res[1].flags = IORESOURCE_IRQ;
    if (!pdev || platform_device_add_resources(pdev, res, 2))
        __builtin_trap();
    pdev->dev.of_node = of_find_node_by_path("/espi");
    if (platform_device_add(pdev))
        __builtin_trap();
    // Finding the child by name proves that the bind created it. The lookup's reference is dropped
    // below, and the pointer stays usable because nothing here unregisters the device.
    device *d = bus_find_device_by_name(&spi_bus_type, nullptr, "spi0.0");
    if (!d)
        __builtin_trap();
    put_device(d);
    espi_dev = to_spi_device(d);
    return espi_dev;
}

// The same transfers on the eSPI device, lengths kept to a quick run.
void run_on_espi(const spi_transfer *src, int n, u8 mode_byte)
{
    spi_device *spi = start_espi();
    static u8 out[8][512], in[8][512];
    spi->mode = SPIM_LOOP | (mode_byte & (SPIM_CPHA | SPIM_CPOL | SPIM_LSB_FIRST));
    spi->bits_per_word = 8;
    spi->max_hz = 50000000;
    if (spi_setup(spi))
        abort();
    spi_transaction msg;
    spi_message_init(&msg);
    spi_transfer x[8]{};
    u32 sum = 0;
    for (int i = 0; i < n; i++) {
        // At most 511 bytes, so a transfer fits its row: 1000 becomes 488. The shortened length
        // may no longer suit the word size, so spi_sync may still refuse the message.
        x[i].length = src[i].length % 512;
        x[i].bits_per_word = src[i].bits_per_word & 0x1f;
        x[i].speed_hz = src[i].speed_hz;
        if (src[i].out_buf) {
            // Since 31 is odd, 256 successive bytes all differ, and the index i shifts the pattern
            // per transfer, so moved or swapped data shows up.
            for (u32 j = 0; j < x[i].length; j++)
                out[i][j] = (u8)(j * 31 + i + mode_byte);
            x[i].out_buf = out[i];
        }
        if (src[i].in_buf) {
            // Overwrites what an earlier input left, which could otherwise pass for received data.
            memset(in[i], 0xa5, sizeof(in[i]));
            x[i].in_buf = in[i];
        }
        sum += x[i].length;
        spi_message_add_tail(&x[i], &msg);
    }
    const u64 shifted = model.bytes_shifted;
    const u32 frames = model.frames;
    int r = spi_sync(spi, &msg);
    // Checked before the result, so these hold for refused messages as well.
    if (model.tx_overruns || model.rx_underruns || model.bad_accesses)
        abort();
    if (r) {
        // Refusals come before the frame starts: nothing moved.
        if (r == -ETIMEDOUT || msg.done_len || model.bytes_shifted != shifted || model.frames != frames)
            abort();
        return;
    }
    // A message whose lengths add up to 0 must succeed without starting a frame.
    if (msg.done_len != sum || model.bytes_shifted - shifted != sum || model.frames - frames != (sum ? 1u : 0u))
        abort();
    // Looped back in full duplex: what went out came in, in order.
    bool skip = n == 2 && x[0].out_buf && !x[0].in_buf && x[0].length <= 32 && x[1].in_buf && !x[1].out_buf;
    for (int i = 0; i < n && !skip; i++)
        if (x[i].out_buf && x[i].in_buf && memcmp(x[i].out_buf, x[i].in_buf, x[i].length))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Twelve bytes describe the controller and device; each further group of six describes one
    // transfer.
    if (size < 12)
        return 0;
    static u8 out[64], in[64];
    spi_controller ctlr{};
    spi_device spi{};
    spi.ctlr = &ctlr;
    spi.cs_gpio_num = SPI_CS_GPIO_NONE;
    ctlr.word_size_mask = (u32)data[0] << 24 | (u32)data[1] << 16 | (u32)data[2] << 8 | data[3];
    // Zero means no limit in the checks below. The minimum may exceed the maximum, for example
    // 255000 against 100000.
    ctlr.min_hz = (u32)data[4] * 1000;
    ctlr.max_hz = (u32)data[5] * 100000;
    ctlr.ctrl_flags = data[6] & 0x3f;
    ctlr.mode_caps = SPIM_CS_WORD;
    spi.mode = ((u32)data[7] << 8 | data[8]) & ~SPIM_CS_WORD;
    spi.bits_per_word = data[9] & 0x3f;
    spi.max_hz = (u32)data[10] * 50000;
    spi.inter_word_delay = {data[11], (u8)(data[11] & 3)};
    // Has to be read before data moves past the header.
    const u8 espi_mode = data[7];
    data += 12;
    size -= 12;

    spi_transaction msg{};
    spi_transfer x[8]{};
    // Zeroed list heads are not empty lists; they must point to themselves before list_add_tail
    // can link anything.
    INIT_LIST_HEAD(&msg.xfers);
    INIT_LIST_HEAD(&msg.res_list);
    int n = 0;
    u32 sum = 0;
    for (; n < 8 && size >= 6; n++, data += 6, size -= 6) {
        // Lengths reach 65535 although the buffers hold 64 bytes. Here only the presence of a
        // buffer matters, as run_on_espi moves data through its own arrays.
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
    // An empty list must have been refused, so acceptance with n at 0 is a failure.
    if (!n || msg.frame_len != sum || msg.outcome != -EINPROGRESS)
        abort();
    for (int i = 0; i < n; i++) {
        const spi_transfer &t = x[i];
        if (ctlr.max_hz && t.speed_hz > ctlr.max_hz)
            abort();
        if (t.speed_hz && ctlr.min_hz && t.speed_hz < ctlr.min_hz)
            abort();
        // Words of 9 to 16 bits occupy two bytes and wider ones four, so 12-bit words with length
        // 7 or 24-bit words with length 6 must not get through.
        if (t.bits_per_word > 8 && t.bits_per_word <= 16 && (t.length & 1))
            abort();
        if (t.bits_per_word > 16 && (t.length & 3))
            abort();
        u8 ol = (t.bits >> SPI_XFER_OUT_LINES_SHIFT) & SPI_XFER_LINES_MASK;
        u8 il = (t.bits >> SPI_XFER_IN_LINES_SHIFT) & SPI_XFER_LINES_MASK;
        // A line count of 0 fails here, so the validator must have replaced it or refused the
        // message. Quad wiring also permits two lines.
        if (t.out_buf && !(ol == 1 || (ol == 2 && (spi.mode & (SPIM_TX_DUAL | SPIM_TX_QUAD))) ||
                           (ol == 4 && (spi.mode & SPIM_TX_QUAD))))
            abort();
        if (t.in_buf && !(il == 1 || (il == 2 && (spi.mode & (SPIM_RX_DUAL | SPIM_RX_QUAD))) ||
                          (il == 4 && (spi.mode & SPIM_RX_QUAD))))
            abort();
        if (((ctlr.ctrl_flags & SPIC_HALF_DUPLEX) || (spi.mode & SPIM_3WIRE)) && t.out_buf && t.in_buf)
            abort();
    }
    // Passes the transfers as validation left them, including any fields it filled in.
    run_on_espi(x, n, espi_mode);
    return 0;
}
