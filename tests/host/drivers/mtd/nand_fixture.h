// A raw NAND chip over the simulated model for the host tests: the model's
// memory in vectors, the chip record wired to the exec_op or the legacy
// front end, and the scan.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "../../seam/host_names.h"
#include "../../seam/seam.h"
#include <morvu/mutex.h>
#include "nand_sim_model.h"

namespace nandtest {

struct sim_chip {
    nandsim::model sim;
    std::vector<u8> mem[nandsim::max_targets], counts[nandsim::max_targets], param;
    raw_nand_chip chip{};
    nand_controller_rec ctrl{};
    bool scanned = false;

    explicit sim_chip(const nandsim::geometry &g, bool legacy = false)
    {
        sim.g = g;
        for (int t = 0; t < g.targets; t++) {
            mem[t].assign((size_t)sim.pages() * sim.stride(), 0xff);
            counts[t].assign(sim.pages(), 0);
            sim.mem[t] = mem[t].data();
            sim.prog_count[t] = counts[t].data();
        }
        chip.controller_data = &sim;
        if (legacy) {
            nandsim::use_legacy(&chip);
        } else {
            mutex_init(&ctrl.lock);
            ctrl.ops = &nandsim::exec_ops;
            chip.controller = &ctrl;
        }
        if (g.bus16)
            chip.chip_options |= NAND_OPT_BUS16;
        chip.gen.mtd.name = "nandsim";
    }
    ~sim_chip()
    {
        if (scanned)
            nand_cleanup(&chip);
    }

    void soft_ecc()
    {
        chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
        chip.ecc.algorithm = NAND_ECC_ALGO_HAMMING;
    }
    void set_param(const u8 *p, size_t len)
    {
        param.assign(p, p + len);
        sim.param = param.data();
        sim.param_len = (u32)len;
    }
    int scan(unsigned targets = 1)
    {
        const int r = nand_scan_with_ids(&chip, targets, nullptr);
        scanned = r == 0;
        return r;
    }
    // Identified by an ONFI page of the model's geometry (device code 0x00
    // has no table row).
    void onfi(u16 timing_modes = 1, u8 ecc_bits = 1)
    {
        sim.g.id[0][1] = sim.g.id[1][1] = 0x00;
        u8 pages[3 * 256];
        nandsim::make_onfi_page(sim, pages, timing_modes, ecc_bits);
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        sim.onfi = true;
        set_param(pages, sizeof(pages));
    }
    // The same flash contents in a new chip record, as after a reboot.
    void take_flash_of(const sim_chip &o)
    {
        for (int t = 0; t < sim.g.targets; t++) {
            mem[t] = o.mem[t];
            counts[t] = o.counts[t];
            sim.mem[t] = mem[t].data();
            sim.prog_count[t] = counts[t].data();
        }
    }
    mtd_device *mtd() { return nand_to_mtd(&chip); }
    u8 *page(u32 p, int t = 0) { return sim.page_at(t, p); }
};

inline bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

inline int logged_count(const char *s)
{
    const std::string log = seam_log();
    int n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1))
        n++;
    return n;
}

} // namespace nandtest
