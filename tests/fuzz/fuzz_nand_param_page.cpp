// ONFI and JEDEC parameter pages (three copies and an extended page)
// through detection on the simulated chip: whatever the bytes, the scan
// either fails cleanly or leaves a usable geometry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "../host/drivers/mtd/nand_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    seam_log_clear();
    nandsim::geometry g;
    g.blocks = 1;
    g.pages_per_block = 1;
    g.features = data[0] & 4;
    g.id[0][1] = 0x00;
    nandtest::sim_chip c(g);
    if (data[0] & 1)
        c.sim.onfi = true;
    else
        c.sim.jedec = true;
    if (data[0] & 2)
        nandsim::use_legacy(&c.chip);
    c.set_param(data + 1, size - 1);
    c.soft_ecc();
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN | NAND_OPT_BUS_AUTO;
    const int r = c.scan();
    if (r == 0) {
        const nand_mem_layout &m = c.chip.gen.memorg;
        if (!m.page_size || (m.page_size & (m.page_size - 1)) || m.oob_size > m.page_size ||
            !m.pages_per_block || !c.chip.model_name || c.mtd()->size == 0)
            abort();
    } else if (c.chip.model_name || c.chip.onfi_params || c.chip.page_buffer) {
        abort();
    }
    return 0;
}
