// The in-system flash of Xilinx Spartan-3AN FPGAs: DataFlash-like pages
// of 264 or 528 bytes, its own ready bit and page addressing.
#include "parts.h"

namespace {

using namespace spi_nor_rows;

// Sets up flash whose pages are not a power of two unless the chip was switched to that mode.
// xilinx_post_sfdp installs s3an_setup, which reads the chip's status and either shrinks the
// geometry to 256 or 512 byte pages or installs s3an_convert_addr to translate linear addresses.
constexpr u8 xsr_pagesize = 0x01; // power-of-two page mode

// Default addressing: the page number above the byte within the page.
u32 s3an_convert_addr(spi_nor_device *nor, u32 addr)
{
    const u32 shift = nor->page_size > 512 ? 10 : 9;
    // With 264-byte pages, address 1000 is byte 208 of page 3 and becomes 3 << 9 | 208 = 1744.
    return (addr / nor->page_size) << shift | (addr % nor->page_size);
}

int s3an_setup(spi_nor_device *nor, u32)
{
    u8 sr;
    const int err = spi_nor_read_xsr(nor, &sr);
    if (err)
        return err;
    nor->erase_opcode = 0x50;
    nor->program_opcode = 0x82;
    nor->read_opcode = 0x03;
    nor->read_dummy = 0;
    nor->flags |= spi_nor_opt_no_chip_erase;
    if (sr & xsr_pagesize) {
        const bool small = nor->page_size == 264;
        nor->page_size = small ? 256 : 512;
        nor->params->page_size = nor->page_size;
        nor->mtd.write_buffer_size = nor->page_size;
        // The table describes the larger pages, so the size is worked out again: 64 sectors of 8
        // pages of 256 bytes make 128 KiB.
        nor->mtd.size = u64(8) * nor->page_size * nor->part->n_sectors;
        nor->mtd.erasesize = small ? 2048 : 4096;
    } else {
        nor->params->convert_addr = s3an_convert_addr;
        nor->mtd.erasesize = nor->part->sector_size;
    }
    return 0;
}

void xilinx_post_sfdp(spi_nor_device *nor) { nor->params->setup = s3an_setup; }

constexpr spi_nor_part_hooks xilinx_hooks = {.post_sfdp = xilinx_post_sfdp};

constexpr spi_nor_part_info s3an(const char *name, u32 id, u16 n_sectors, u16 page_size)
{
    // A sector is eight pages, so 2112 bytes for 264-byte pages and 4224 for 528.
    return ext_id(name, id, 3, 8u * page_size, n_sectors, XSR | NOFR, nullptr, page_size, 3);
}

constexpr spi_nor_part_info xilinx_parts[] = {
    s3an("3S50AN", 0x1F2200, 64, 264),
    s3an("3S200AN", 0x1F2400, 256, 264),
    s3an("3S400AN", 0x1F2400, 256, 264),
    s3an("3S700AN", 0x1F2500, 512, 264),
    s3an("3S1400AN", 0x1F2600, 512, 528),
};
static_assert(count_of(xilinx_parts) == 5);

} // namespace

constinit const spi_nor_vendor spi_nor_xilinx = {"xilinx", xilinx_parts, count_of(xilinx_parts), &xilinx_hooks};
