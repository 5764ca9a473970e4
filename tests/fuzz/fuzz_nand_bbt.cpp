// Bad-block table blocks and their spare areas as the input gives them,
// written through the chip (so ECC is right) into the table area, then the
// table search and read of a chip that keeps its table on flash: no
// crash, no read outside the table, entries only of the four states.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "../host/drivers/mtd/nand_fixture.h"

namespace {

nandsim::geometry geo()
{
    nandsim::geometry g;
    g.page_size = 512;
    g.oob_size = 16;
    g.pages_per_block = 16;
    g.blocks = 32;
    g.id[0][1] = 0x00;
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    seam_log_clear();
    nandtest::sim_chip writer(geo());
    writer.onfi();
    writer.soft_ecc();
    writer.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    if (writer.scan())
        abort();
    // Up to four table blocks from the top: one page of data and its spare
    // area each; a flag byte chooses which carry a pattern.
    size_t at = 0;
    for (u32 k = 0; k < 4 && at + 1 + 512 + 16 <= size; k++) {
        const u8 flags = data[at++];
        u8 page[512], oob[16];
        memcpy(page, data + at, 512);
        at += 512;
        memcpy(oob, data + at, 16);
        at += 16;
        if (flags & 1)
            memcpy(oob + 8, "Bbt0", 4);
        else if (flags & 2)
            memcpy(oob + 8, "1tbB", 4);
        mtd_oob_request req{};
        req.mode = mtd_oob_place;
        req.data_buf = page;
        req.data_len = 512;
        req.oob_buf = oob;
        req.oob_len = 16;
        const loff_t to = (loff_t)(31 - k) * 16 * 512;
        (void)mtd_write_oob(writer.mtd(), to, &req);
        if (flags & 4)
            writer.sim.factory_bad(0, 31 - k);
    }
    nandtest::sim_chip reader(geo());
    reader.onfi();
    reader.soft_ecc();
    reader.take_flash_of(writer);
    reader.chip.table_options = NAND_BBT_USE_FLASH;
    const int r = reader.scan();
    if (r == 0) {
        if (!reader.chip.block_table)
            abort();
        for (u32 b = 0; b < 32; b++) {
            const int bad = mtd_block_isbad(reader.mtd(), (loff_t)b * 16 * 512);
            if (bad != 0 && bad != 1)
                abort();
        }
    } else if (reader.chip.block_table) {
        abort();
    }
    return 0;
}
