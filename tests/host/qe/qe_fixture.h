// A board tree with a QUICC Engine over the register model, and a fresh
// engine state for every test: no mapping, no pool, no cached clock.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "qe/qe_model.h"
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include "../../../drivers/soc/fsl/qe/qe_internal.h"
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/ucc_fast.h>

namespace qetest {

// Builds a device tree from text, loads it and puts the register model behind the MMIO seam, so
// that engine code runs against plain memory. A test that needs another tree fills in tree_opts
// and calls load() again before start-up, because the default tree is already loaded by then. The
// engine's state is global and outlives a fixture object, so it is cleared on the way in and on
// the way out. Page memory and the model come first, then the reset, then the tree.
struct tree_opts {
    std::string qe_extra = "fsl,qe-num-snums = <28>;";
    std::string muram_size = "0xc000";
    std::string qeic_interrupts = "<32 2 33 2>";
    bool with_qe = true;
};

// The options are pasted in as raw source. qe_extra must hold whole properties with their
// semicolons, while the other strings hold only a value. Without with_qe the muram, interrupt
// controller and firmware nodes go too, as they are children of the engine node.
inline std::string tree_text(const tree_opts &o)
{
    std::string qe = !o.with_qe ? "" : R"(
    qe@e0100000 {
        #address-cells = <1>;
        #size-cells = <1>;
        compatible = "fsl,qe";
        device_type = "qe";
        ranges = <0x0 0xe0100000 0x00100000>;
        reg = <0xe0100000 0x480>;
        brg-frequency = <0>;
        fsl,qe-num-riscs = <2>;
        )" + o.qe_extra + R"(
        muram@10000 {
            #address-cells = <1>;
            #size-cells = <1>;
            compatible = "fsl,qe-muram", "fsl,cpm-muram";
            ranges = <0x0 0x00010000 0x0000c000>;
            data-only@0 {
                compatible = "fsl,qe-muram-data", "fsl,cpm-muram-data";
                reg = <0x0 )" + o.muram_size + R"(>;
            };
        };
        qeic: interrupt-controller@80 {
            interrupt-controller;
            compatible = "fsl,qe-ic";
            #address-cells = <0>;
            #interrupt-cells = <1>;
            reg = <0x80 0x80>;
            interrupts = )" + o.qeic_interrupts + R"(;
            interrupt-parent = <&pic>;
        };
        firmware {
            id = "boot-loaded-ucode";
            extended-modes = <0x1 0x2>;
            virtual-traps = <1 2 3 4 5 6 7 8>;
        };
    };)";
    // The pin nodes differ in the shape of pio-map: pio_ok has 12 cells in two rows of six, pio_13
    // has 13, pio_far starts with 5 where num-ports is 2, and pio_none has no map.
    return R"(
/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pic: pic { interrupt-controller; #interrupt-cells = <2>; };
)" + qe + R"(
    par_io@e0101400 {
        reg = <0xe0101400 0x40>;
        num-ports = <2>;
        pio_ok: ucc_pin@1 {
            pio-map = <0 1 1 0 1 0
                       1 20 2 1 3 0>;
        };
        pio_13: ucc_pin@2 { pio-map = <0 1 1 0 1 0 0 2 2 1 2 0 7>; };
        pio_far: ucc_pin@3 { pio-map = <5 1 1 0 1 0>; };
        pio_none: ucc_pin@4 { };
    };
    qe_pio_a: gpio-controller@e0101400 {
        compatible = "fsl,mpc8323-qe-pario-bank";
        reg = <0xe0101400 0x18>;
        gpio-controller;
        #gpio-cells = <2>;
    };
    qe_pio_b: gpio-controller@e0101420 {
        compatible = "fsl,mpc8323-qe-pario-bank";
        reg = <0xe0101420 0x18>;
        gpio-controller;
        #gpio-cells = <2>;
    };
    enet_ok { pio-handle = <&pio_ok>; };
    enet_13 { pio-handle = <&pio_13>; };
    enet_far { pio-handle = <&pio_far>; };
    enet_none { pio-handle = <&pio_none>; };
    enet_nohandle { };
    pin_user { gpios = <&qe_pio_a 5 0 &qe_pio_b 17 0>; };
};
)";
}

// Drops whatever a test left of the engine's state.
inline void reset_qe_state()
{
    qe_immr = nullptr;
    memset(qe_snum_table, 0, sizeof(qe_snum_table));
    qe_snum_count = 0;
    memset(qe_snum_state, 0, sizeof(qe_snum_state));
    qe_brg_clk = 0;
    qe_firmware_uploaded = false;
    qe_firmware_info_read = false;
    memset(&qe_fw_info_data, 0, sizeof(qe_fw_info_data));
    // Offset 0 is a real buffer position, so "no buffer" has to be -1.
    qe_sdma_buf_offset = -1;
    // Blocks go back while muram_pool is still set, because a genalloc pool must have nothing
    // outstanding when it is destroyed.
    while (!list_empty(&muram_block_list)) {
        auto *b = list_first_entry(&muram_block_list, muram_block, head);
        list_del(&b->head);
        // The record holds the plain offset, so GENPOOL_OFFSET is added to get the address the
        // pool knows.
        gen_pool_free(muram_pool, (unsigned long)b->start + GENPOOL_OFFSET, b->size);
        kfree(b);
    }
    if (muram_pool)
        gen_pool_destroy(muram_pool);
    muram_pool = nullptr;
    muram_pbase = 0;
    muram_vbase = nullptr;
    par_io = nullptr;
    num_par_io_ports = 0;
}

struct qe_fixture : ::testing::Test {
    pa_memory mem; // the pool's chunk records are pages
    qemodel::model m;
    seam_mmio_model *saved = nullptr;
    std::unique_ptr<oftest::loaded_tree> tree;

    void load(const tree_opts &o = {})
    {
        // The old tree goes first. A plain assignment would build the new tree while the old one
        // still exists and destroy the old one last.
        tree.reset();
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("qe", tree_text(o)));
        ASSERT_NE(of_root, nullptr);
    }
    void SetUp() override
    {
        mem.setup(16);
        qemodel::current() = &m;
        saved = seam_mmio;
        seam_mmio = &qemodel::mmio;
        // Starts the seam's clock at the model's time, which each read of the command register
        // then moves on.
        seam_ktime_set(m.now_ns);
        reset_qe_state();
        seam_log_clear();
        load();
    }
    void TearDown() override
    {
        reset_qe_state();
        tree.reset();
        // Restored before the model pointer is cleared, since the accessors dereference current()
        // unchecked.
        seam_mmio = saved;
        qemodel::current() = nullptr;
    }
    // Maps the block and the pool as start-up does.
    void start()
    {
        // A failed assertion here returns only from this helper, and the calling test goes on.
        ASSERT_EQ(qe_startup(), 0) << seam_log();
        ASSERT_NE(qe_immr, nullptr);
        ASSERT_NE(muram_pool, nullptr);
    }
    static bool logged(const char *text) { return strstr(seam_log(), text) != nullptr; }
    void set_u32(const char *path, const char *prop, u32 v)
    {
        of_node *np = of_find_node_by_path(path);
        ASSERT_NE(np, nullptr) << path;
        int len;
        // Patches the loaded tree in place, so the property must exist with exactly four bytes.
        // Cells are big-endian: 5000 is stored as 00 00 13 88. The next load() discards the
        // change.
        auto *p = const_cast<u8 *>(static_cast<const u8 *>(of_get_property(np, prop, &len)));
        ASSERT_NE(p, nullptr) << prop;
        ASSERT_EQ(len, 4);
        p[0] = (u8)(v >> 24);
        p[1] = (u8)(v >> 16);
        p[2] = (u8)(v >> 8);
        p[3] = (u8)v;
    }
};

} // namespace qetest
