// The SPI-NOR driver's own cost at the spi-mem boundary: a test controller
// whose memory table runs every op, and a direct mapping, over a RAM chip
// (a W25Q32 as the scan sees it). The time spent in the table's callbacks
// is the chip's and is left out of the figures.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mtd/spi-nor.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spi-mem.h>
#include <morvu/spi.h>
#include <morvu/string.h>
#include "ktest_scratch.h"
#include "ktest_threads.h"

namespace {

// The bench times the driver's read and program calls and subtracts the time the chip spent
// answering. The driver's ops arrive at ram_run_op, either directly or through ram_map_read and
// ram_map_write, which fill in a mapping's op template. ram_run_op adds its own time to chip_ticks
// and counts status reads, and the write latch carries over from one op to the next. ram must
// point at the buffer before the scan sends its first op.
constexpr u32 ram_size = 64 << 10; // addresses wrap: the chip only looks bigger
// The case's chip content, for as long as it runs.
constinit u8 *ram;
constinit unsigned long chip_ticks;
constinit unsigned int status_reads;
// Set by op 0x06, cleared by 0x04 and by each program; a program without it changes nothing.
constinit bool latch;

// One op of the chip, answered at once.
int ram_run_op(spi_mem_dev *, const spi_mem_op *op)
{
    const unsigned long t0 = ktest::tb();
    auto *buf = static_cast<u8 *>(op->data_buf);
    // The mask works because ram_size is a power of two: address 0x12345 becomes 0x2345.
    const u32 a = u32(op->addr_val) & (ram_size - 1);
    static constexpr u8 id[6] = {0xEF, 0x40, 0x16, 0, 0, 0};
    switch (op->cmd_code) {
    case 0x9F:
        for (u32 i = 0; i < op->data_len; i++)
            buf[i] = i < 6 ? id[i] : 0;
        break;
    case 0x05:
        status_reads++;
        // The status shows only the latch, so a ready poll never finds the chip busy.
        for (u32 i = 0; i < op->data_len; i++)
            buf[i] = latch ? 0x02 : 0;
        break;
    case 0x06:
        latch = true;
        break;
    case 0x04:
        latch = false;
        break;
    case 0x03:
    case 0x0B:
        for (u32 i = 0; i < op->data_len; i++)
            buf[i] = ram[(a + i) & (ram_size - 1)];
        break;
    case 0x02:
        // Programming can only clear bits, hence the AND, and it wraps inside the 256-byte page: 4
        // bytes at 0x40FE go to 0x40FE, 0x40FF, 0x4000 and 0x4001.
        for (u32 i = 0; latch && i < op->data_len; i++)
            ram[(a & ~0xFFu) | ((a + i) & 0xFF)] &= buf[i];
        latch = false;
        break;
    default:
        // Other ops succeed without effect, except that those reading data get 0xFF.
        for (u32 i = 0; op->data_dir == SPI_MEM_DATA_IN && i < op->data_len; i++)
            buf[i] = 0xFF;
        break;
    }
    chip_ticks += ktest::tb() - t0;
    return 0;
}

int ram_map_create(spi_mem_map_desc *) { return 0; }

ssize_t ram_map_read(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf)
{
    // Works on a copy, so the mapping's template stays as it was for the next call.
    spi_mem_op op = desc->info.op_tmpl;
    op.addr_val = offs;
    op.data_len = u32(len);
    op.data_buf = buf;
    // The ?: gives a nonzero result of the op as it is, and otherwise the length, as the bytes
    // moved.
    return ram_run_op(desc->mem, &op) ?: ssize_t(len);
}

ssize_t ram_map_write(spi_mem_map_desc *desc, u64 offs, size_t len, const void *buf)
{
    spi_mem_op op = desc->info.op_tmpl;
    op.addr_val = offs;
    op.data_len = u32(len);
    // The op has a single non-const buffer pointer for both directions; ram_run_op only reads from
    // it when programming.
    op.data_buf = const_cast<void *>(buf);
    return ram_run_op(desc->mem, &op) ?: ssize_t(len);
}

constexpr spi_mem_ctrl_ops ram_table = {
    .fit_op = nullptr,
    .check_op = nullptr,
    .run_op = ram_run_op,
    .name_of = nullptr,
    .map_create = ram_map_create,
    .map_destroy = nullptr,
    .map_read = ram_map_read,
    .map_write = ram_map_write,
};

// Ends each message with -EIO, so an op that went to the message queue instead of the table would
// show up as an error. Finalizing it keeps the sender from waiting for ever.
int no_message(spi_controller *ctlr, spi_transaction *msg)
{
    msg->outcome = -EIO;
    spi_finalize_current_message(ctlr);
    return 0;
}

// Takes its opcodes, address width and dummy count from nor, so it must be called after the scan
// has set them.
spi_mem_map_info map_info(const spi_nor_device *nor, bool write)
{
    spi_mem_map_info info{};
    spi_mem_op &op = info.op_tmpl;
    op.cmd_bytes = 1;
    op.cmd_width = 1;
    op.cmd_code = write ? nor->program_opcode : nor->read_opcode;
    op.addr_bytes = nor->addr_width;
    op.addr_width = 1;
    // read_dummy is in clocks, and one data line carries a byte in 8 of them: 8 clocks make 1
    // dummy byte.
    op.dummy_bytes = write ? 0 : u8(nor->read_dummy / 8);
    op.dummy_width = op.dummy_bytes ? 1 : 0;
    op.data_width = 1;
    op.data_dir = write ? SPI_MEM_DATA_OUT : SPI_MEM_DATA_IN;
    info.length = nor->mtd.size;
    return info;
}

} // namespace

KTEST(spi_nor, bench_read_and_page_program_at_the_spi_mem_boundary)
{
    KT_SCRATCH(u8, chip, [ram_size]);
    ram = chip;
    platform_device *host = platform_device_register_simple("kt-nor-mem", -1, nullptr, 0);
    KT_EXPECT(!IS_ERR_OR_NULL(host));
    if (IS_ERR_OR_NULL(host))
        return;
    spi_controller *c = __spi_alloc_controller(&host->dev, 0, false);
    KT_EXPECT(c != nullptr);
    if (!c) {
        platform_device_unregister(host);
        return;
    }
    c->run_message = no_message;
    c->mem_table = &ram_table;
    KT_EXPECT_EQ(spi_register_controller(c), 0);
    spi_board_entry e{};
    strcpy(e.modalias, "kt-nor-mem");
    spi_device *spi = spi_new_device(c, &e);
    KT_EXPECT(spi != nullptr);
    auto *nor = static_cast<spi_nor_device *>(kzalloc(sizeof(spi_nor_device), GFP_KERNEL));
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_EXPECT(nor && buf);
    spi_mem_dev mem{spi, nor, "kt-nor-mem"};
    if (spi && nor && buf) {
        // The scan sends its ops through these two fields, so they are set first.
        nor->spimem = &mem;
        nor->dev = &spi->dev;
        KT_EXPECT_EQ(spi_nor_scan(nor, nullptr, spi_nor_cap_all), 0);
        KT_EXPECT_STREQ(nor->part ? nor->part->name : "", "w25q32");
        spi_mem_map_info ri = map_info(nor, false), wi = map_info(nor, true);
        nor->read_map = spi_mem_dirmap_create(&mem, &ri);
        nor->write_map = spi_mem_dirmap_create(&mem, &wi);
        KT_EXPECT(!IS_ERR(nor->read_map) && !IS_ERR(nor->write_map));
        if (!IS_ERR(nor->read_map) && !IS_ERR(nor->write_map)) {
            // The shifted term makes neighbouring 256-byte pages differ: offset 0x2000 holds 0x20
            // and 0x2100 holds 0x21, so a read from the wrong page fails the compare.
            for (u32 i = 0; i < ram_size; i++)
                ram[i] = u8(i * 7 + (i >> 8));
            size_t done = 0;
            KT_EXPECT_EQ(spi_nor_mtd_read(&nor->mtd, 0x2000, 4096, &done, buf), 0);
            KT_EXPECT(done == 4096 && !memcmp(buf, ram + 0x2000, 4096));

            // The least disturbed run: the smallest whole time.
            unsigned long best_total = ~0ul, read_cost = 0;
            for (int i = 0; i < 5; i++) {
                chip_ticks = 0;
                done = 0;
                const unsigned long t0 = ktest::tb();
                (void)spi_nor_mtd_read(&nor->mtd, 0x2000, 4096, &done, buf);
                const unsigned long total = ktest::tb() - t0;
                if (total < best_total) {
                    best_total = total;
                    // chip_ticks belongs to this same run, so the difference is the driver's share
                    // of it.
                    read_cost = total - chip_ticks;
                }
            }
            // A ready poll on its own, to take the program's polls out.
            unsigned long poll_cost = ~0ul;
            for (int i = 0; i < 5; i++) {
                chip_ticks = 0;
                const unsigned long t0 = ktest::tb();
                KT_EXPECT_EQ(spi_nor_wait_ready(nor), 0);
                const unsigned long total = ktest::tb() - t0 - chip_ticks;
                if (total < poll_cost)
                    poll_cost = total;
            }
            memset(buf, 0x5A, 256);
            // The range is set to 0xFF once, as an erase would leave it. Later runs program the
            // same 0x5A again, and the AND leaves that unchanged.
            memset(ram + 0x4000, 0xFF, 256);
            best_total = ~0ul;
            unsigned long program_cost = 0, polls = 0;
            for (int i = 0; i < 5; i++) {
                chip_ticks = 0;
                status_reads = 0;
                done = 0;
                const unsigned long t0 = ktest::tb();
                (void)spi_nor_mtd_write(&nor->mtd, 0x4000, 256, &done, buf);
                const unsigned long total = ktest::tb() - t0;
                KT_EXPECT_EQ(done, 256u);
                if (total < best_total) {
                    best_total = total;
                    program_cost = total - chip_ticks;
                    // The polls are kept from the same run as the cost they are taken out of.
                    polls = status_reads;
                }
            }
            KT_EXPECT(!memcmp(ram + 0x4000, buf, 256));
            // If the estimate exceeds the program's cost, 0 is printed, as the unsigned difference
            // would wrap.
            const unsigned long polls_cost = polls * poll_cost;
            printk("bench: spi-nor spi_nor_mtd_read of 4 KiB with dirmap %lu, page program of 256 bytes %lu "
                   "plus %lu ready polls of %lu each\n",
                   ktest::per_op(read_cost, 1),
                   ktest::per_op(program_cost > polls_cost ? program_cost - polls_cost : 0, 1), polls,
                   ktest::per_op(poll_cost, 1));
        }
        // nor was zeroed when allocated, so a map is null if never created and an error pointer if
        // creation failed; neither is destroyed. This comes before nor and the controller go.
        if (!IS_ERR_OR_NULL(nor->read_map))
            spi_mem_dirmap_destroy(nor->read_map);
        if (!IS_ERR_OR_NULL(nor->write_map))
            spi_mem_dirmap_destroy(nor->write_map);
    }
    kfree(buf);
    kfree(nor);
    spi_unregister_controller(c);
    platform_device_unregister(host);
    // The buffer belongs to this case, so the global must not keep pointing at it.
    ram = nullptr;
}
