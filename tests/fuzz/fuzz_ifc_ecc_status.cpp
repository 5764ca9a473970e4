// The flash controller's per-sector ECC status and its NAND event status,
// as the input gives them, through a page read of a NAND chip on the
// controller (register model, simulated chip): corrected flips add up to
// what the sectors report, each step counts at most one failure, an
// uncorrectable sector sends the page to the erased-page check, which
// passes exactly the steps with few enough zero bits, and the read's
// answer agrees with the counters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "host_names.h"
#include "../host/drivers/mtd/ifc_model.h"
#include "seam_pid.h"
#include "../../fs/proc/internal.h"
#include <morvu/nvmem.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/radix-tree.h>
#include <morvu/sysfs.h>
#include <morvu/backing-dev.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/ioremap.h>
#include <morvu/mtd/mtd.h>
#include <morvu/mtd/rawnand.h>
#include <morvu/of.h>
#include <morvu/platform_device.h>

namespace {

constexpr int bank = 1;
constexpr u32 ps = 2048, steps = 4, step_size = 512, ecc_bytes = 8, ecc_at = 8, strength = 4;

const char *const tree_text = "/dts-v1/;\n/ {\n #address-cells = <1>;\n #size-cells = <1>;\n"
                              " nand@fc000000 { compatible = \"fsl,ifc-nand\"; reg = <0xfc000000 0x10000>; };\n};\n";

struct rig {
    ifctest::model m;
    nandsim::model sim;
    std::vector<u8> mem, counts, param, blob;
    ifc_ctrl ctrl{};
    device ctrl_dev{};
    platform_device *pdev = nullptr;
    mtd_device *mtd = nullptr;
    raw_nand_chip *chip = nullptr;
};

void *tree_alloc(u64 size, u64) { return calloc(1, size); }

std::vector<u8> compile_tree()
{
    char dir[] = "/tmp/fuzz_ifc_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    const std::string src = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
    FILE *f = fopen(src.c_str(), "w");
    if (!f)
        abort();
    fputs(tree_text, f);
    fclose(f);
    if (system(("dtc -q -I dts -O dtb -o '" + out + "' '" + src + "'").c_str()) != 0)
        abort();
    std::vector<u8> b;
    f = fopen(out.c_str(), "rb");
    if (!f)
        abort();
    for (int c; (c = fgetc(f)) != EOF;)
        b.push_back(u8(c));
    fclose(f);
    return b;
}

rig *make_rig()
{
    auto *r = new rig;
    // The object caches and sysfs the device model needs, as start-up
    // leaves them.
    seq_file_start();
    proc_caches_create();
    seam_cred_caches_init();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (kernfs_caches_init() || sysfs_boot_init())
        abort();
    device_model_start();
    chrdev_registry_init();
    if (bdi_class_setup() || nvmem_init() || mtd_core_init())
        abort();
    r->blob = compile_tree();
    (void)of_unflatten_blob(r->blob.data(), nullptr, &of_root, tree_alloc, false);

    nandsim::geometry g;
    g.blocks = 64;
    r->sim.init(g);
    r->mem.assign(size_t(r->sim.pages()) * r->sim.stride(), 0xff);
    r->counts.assign(r->sim.pages(), 0);
    r->sim.mem[0] = r->mem.data();
    r->sim.prog_count[0] = r->counts.data();
    r->sim.g.id[0][1] = 0;
    u8 pages[768];
    nandsim::make_onfi_page(r->sim, pages, 1, 1);
    memcpy(pages + 256, pages, 256);
    memcpy(pages + 512, pages, 256);
    r->param.assign(pages, pages + sizeof(pages));
    r->sim.param = r->param.data();
    r->sim.param_len = sizeof(pages);
    r->sim.onfi = true;

    r->m.chip = &r->sim;
    r->m.ctrl = &r->ctrl;
    ifctest::active = &r->m;
    seam_mmio = &ifctest::mmio;
    r->m.regs[FSL_IFC_CSPR(bank)] = u32(ifctest::window_base) | FSL_IFC_CSPR_MSEL_NAND | FSL_IFC_CSPR_V;
    r->m.regs[FSL_IFC_CSOR(bank)] = FSL_IFC_CSOR_NAND_ECC_DEC_EN | FSL_IFC_CSOR_NAND_PGS_2K;
    r->m.regs[FSL_IFC_CSOR_EXT(bank)] = 0x100;
    device_initialize(&r->ctrl_dev);
    r->ctrl_dev.init_name = "ffe1e000.ifc";
    r->ctrl.dev = &r->ctrl_dev;
    r->ctrl.gregs = ioremap(ifctest::regs_base, ifctest::regs_size);
    init_waitqueue_head(&r->ctrl.nand_wait);
    ifc_ctrl_setup(&r->ctrl);
    fsl_ifc_ctrl_dev = &r->ctrl;

    r->pdev = platform_device_alloc("fc000000.nand", PLATFORM_DEVID_NONE);
    if (!r->pdev)
        abort();
    r->pdev->dev.of_node = of_find_node_by_path("/nand@fc000000");
    if (!r->pdev->dev.of_node || platform_device_add(r->pdev) || fsl_ifc_nand_probe(r->pdev))
        abort();
    r->chip = static_cast<raw_nand_chip *>(platform_get_drvdata(r->pdev));
    r->mtd = nand_to_mtd(r->chip);
    if (r->chip->ecc.step_count != int(steps) || r->chip->ecc.strength != int(strength) ||
        r->chip->ecc.step_ecc_bytes != int(ecc_bytes))
        abort();
    return r;
}

// n distinct bits of [p, p + bytes) cleared, starting from seed.
void clear_bits(u8 *p, u32 bytes, u32 n, u32 seed)
{
    const u32 bits = bytes * 8;
    for (u32 k = 0; k < n && k < bits; k++) {
        const u32 b = (seed + k * 61) % bits; // 61 is odd: no repeats
        p[b / 8] &= u8(~(1u << (b % 8)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rig *r = make_rig();
    if (size < 14)
        return 0;
    u8 v[steps];
    bool eccer = false;
    for (u32 s = 0; s < steps; s++) {
        v[s] = data[s] & 0xF;
        eccer |= v[s] == 15;
    }
    // Extra event bits: time-out, write protect, ECC error, or others.
    static constexpr u32 extra_bits[] = {FSL_IFC_NAND_EVTER_STAT_FTOER, FSL_IFC_NAND_EVTER_STAT_WPER,
                                         FSL_IFC_NAND_EVTER_STAT_ECCER, 0x00100000, 0x00000001};
    u32 extra = 0;
    for (u32 i = 0; i < 5; i++)
        if (data[4] & (1u << i))
            extra |= extra_bits[i];
    eccer |= (extra & FSL_IFC_NAND_EVTER_STAT_ECCER) != 0;
    const u32 page = 64 + (data[5] & 7); // block 1: clear of the tables
    // Zero bits per step in its data and in its ECC bytes.
    u32 data_zeros[steps], ecc_zeros[steps];
    for (u32 s = 0; s < steps; s++) {
        data_zeros[s] = data[6 + s] % 12;
        ecc_zeros[s] = data[10 + s] % 6;
    }
    const u32 seed = size > 14 ? data[14] : 0;

    u8 *raw = r->sim.page_at(0, page);
    memset(raw, 0xff, r->sim.stride());
    for (u32 s = 0; s < steps; s++) {
        clear_bits(raw + s * step_size, step_size, data_zeros[s], seed + s);
        clear_bits(raw + ps + ecc_at + s * ecc_bytes, ecc_bytes, ecc_zeros[s], seed * 3 + s);
    }
    memcpy(r->m.ecc_values, v, sizeof(v));
    r->m.extra_events = extra;
    r->chip->cached_page = -1;

    const mtd_ecc_counters before = r->mtd->ecc_counters;
    std::vector<u8> buf(ps);
    size_t got = 0;
    const int ret = mtd_read(r->mtd, loff_t(page) * ps, ps, &got, buf.data());
    const u32 failures = r->mtd->ecc_counters.ecc_failures - before.ecc_failures;
    const u32 corrected = r->mtd->ecc_counters.corrected_bits - before.corrected_bits;
    r->m.extra_events = 0;
    memset(r->m.ecc_values, 0, sizeof(r->m.ecc_values));

    // The sectors' own reports, before any erased-page check.
    u32 reported = 0, max_reported = 0;
    for (u32 s = 0; s < steps; s++)
        if (v[s] != 15) {
            reported += v[s];
            if (v[s] > max_reported)
                max_reported = v[s];
        }
    if (failures > steps || corrected > steps * 14 + steps * strength)
        abort();
    u32 max_flips;
    if (eccer) {
        // Every step is checked as erased: it passes with at most
        // `strength` zero bits, adding them to the corrected count.
        u32 fail = 0, passed = 0;
        max_flips = 0;
        for (u32 s = 0; s < steps; s++) {
            const u32 z = data_zeros[s] + ecc_zeros[s];
            if (z > strength) {
                fail++;
            } else {
                passed += z;
                if (z > max_flips)
                    max_flips = z;
            }
        }
        if (failures != fail || corrected != reported + passed)
            abort();
        // A passing step reads back as erased.
        for (u32 s = 0; s < steps; s++)
            if (data_zeros[s] + ecc_zeros[s] <= strength)
                for (u32 i = 0; i < step_size; i++)
                    if (buf[s * step_size + i] != 0xff)
                        abort();
    } else {
        // Anything but the bare completion counts one failure for the page.
        if (corrected != reported || failures != (extra ? 1u : 0u))
            abort();
        max_flips = max_reported;
        if (memcmp(buf.data(), raw, ps) != 0)
            abort();
    }
    const int want = failures ? -EBADMSG : (max_flips >= r->mtd->bitflip_threshold ? -EUCLEAN : 0);
    if (ret != want || got != ps)
        abort();
    return 0;
}
