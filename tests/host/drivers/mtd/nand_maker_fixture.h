// A chip record over the simulated model with given ID bytes, for calling
// one maker's detect and init hooks the way identification does, without a
// whole scan.
#pragma once
#include <initializer_list>
#include "nand_fixture.h"
#include "../../../../drivers/mtd/nand/raw/nand_maker.h"
#include <morvu/slab.h>
#include <morvu/mm_util.h>

namespace nandtest {

struct id_chip : sim_chip {
    bool inited = false;

    id_chip(std::initializer_list<u8> id, int len, bool legacy = false) : sim_chip(nandsim::geometry{}, legacy)
    {
        u8 bytes[8] = {};
        int i = 0;
        for (u8 b : id)
            bytes[i++] = b;
        memcpy(sim.g.id[0], bytes, 8);
        memcpy(chip.chip_id, bytes, 8);
        chip.id_length = len;
        chip.gen.memorg.bits_per_cell = ((bytes[2] >> 2) & 3) + 1;
        // The model's geometry until a detect hook says otherwise, so page
        // commands address it.
        nand_mem_layout &m = chip.gen.memorg;
        m.page_size = chip.gen.mtd.writesize = sim.g.page_size;
        m.oob_size = chip.gen.mtd.oobsize = sim.g.oob_size;
        m.pages_per_block = sim.g.pages_per_block;
        m.blocks_per_lun = sim.g.blocks;
        m.target_count = 1;
        m.luns_per_target = 1;
        chip.maker = nand_maker_lookup(bytes[0]);
        chip.selected_target = -1;
        if (legacy) {
            nand_legacy_set_defaults(&chip);
            nand_legacy_adjust_command(&chip);
        }
    }
    ~id_chip()
    {
        if (inited && chip.maker->ops->cleanup)
            chip.maker->ops->cleanup(&chip);
        kfree(chip.model_name);
    }
    void detect()
    {
        nand_select_target(&chip, 0);
        chip.maker->ops->detect(&chip);
        nand_deselect_target(&chip);
    }
    int init()
    {
        nand_select_target(&chip, 0);
        const int r = chip.maker->ops->init(&chip);
        nand_deselect_target(&chip);
        inited = r == 0;
        return r;
    }
    void name(const char *model) { chip.model_name = kstrdup(model, GFP_KERNEL); }
    const nand_mem_layout &m() const { return chip.gen.memorg; }
    const nand_ecc_props_rec &req() const { return chip.gen.ecc.requirements; }
};

} // namespace nandtest
