// The pin ports over the register model: pin fields in both halves, data
// bits, range checks and the pin maps of the tree.
#include "qe/qe_fixture.h"
#include <morvu/errno.h>

using namespace qetest;

namespace {

// Calls the pin functions directly and compares whole port registers, so a stray change to another
// pin shows up as well. Mapping the ports is a separate step, because two tests first check what
// happens without it. The tree-driven test ends in the same registers as the direct calls, with
// pin rows read from a device node.
constexpr u32 PORT0 = 0x1400, PORT1 = 0x1420;
enum { ODR = 0x00, DAT = 0x04, DIR1 = 0x08, DIR2 = 0x0c, PAR1 = 0x10, PAR2 = 0x14 };

struct ParIo : qe_fixture {
    // Must run once per test before any pin call that is meant to succeed; the tree describes two
    // ports.
    void map()
    {
        ASSERT_EQ(par_io_map_ports(of_find_node_by_path("/par_io@e0101400")), 0);
        ASSERT_EQ(num_par_io_ports, 2u);
    }
};

TEST_F(ParIo, pins_of_both_halves)
{
    map();
    // Starts from all ones to show that the old field is cleared: pin 3 is at shift 30 - 2 * 3 =
    // 24, giving 0xfdffffff.
    m.put32(PORT1 + DIR1, 0xffffffff);
    ASSERT_EQ(par_io_config_pin(1, 3, QE_PIO_DIR_OUT, 1, 2, 0), 0);
    EXPECT_EQ(m.get32(PORT1 + ODR), 0x10000000u);
    EXPECT_EQ(m.get32(PORT1 + DIR1), 0xfcffffffu | 1u << 24) << "field cleared, then the code ORed in";
    EXPECT_EQ(m.get32(PORT1 + PAR1), 2u << 24);
    // Pin 20 is the fifth pin of the upper half, so its fields are at shift 30 - 2 * 4 = 22.
    ASSERT_EQ(par_io_config_pin(1, 20, QE_PIO_DIR_IN, 0, 3, 0), 0);
    EXPECT_EQ(m.get32(PORT1 + DIR2), 2u << 22);
    EXPECT_EQ(m.get32(PORT1 + PAR2), 3u << 22);
    // Configuring a pin again must also take back its open-drain bit and function.
    ASSERT_EQ(par_io_config_pin(1, 3, QE_PIO_DIR_IN, 0, 0, 0), 0);
    EXPECT_EQ(m.get32(PORT1 + ODR), 0u);
    EXPECT_EQ(m.get32(PORT1 + PAR1), 0u);
    ASSERT_EQ(par_io_config_pin(0, 31, QE_PIO_DIR_OUT, 0, 1, 0), 0);
    EXPECT_EQ(m.get32(PORT0 + DIR2), 1u);
    EXPECT_EQ(m.get32(PORT0 + PAR2), 1u);

    ASSERT_EQ(par_io_data_set(0, 0, 1), 0);
    ASSERT_EQ(par_io_data_set(0, 31, 1), 0);
    EXPECT_EQ(m.get32(PORT0 + DAT), 0x80000001u);
    ASSERT_EQ(par_io_data_set(0, 0, 0), 0);
    EXPECT_EQ(m.get32(PORT0 + DAT), 0x00000001u);
}

TEST_F(ParIo, out_of_range_changes_nothing)
{
    EXPECT_EQ(par_io_config_pin(0, 1, 1, 0, 0, 0), -EINVAL) << "ports not mapped";
    map();
    // Forgets the writes made so far, so the log covers the refused calls alone.
    m.writes.clear();
    // With two ports of 32 pins, port 2 and pin 32 are the first values out of range.
    EXPECT_EQ(par_io_config_pin(2, 1, 1, 0, 0, 0), -EINVAL);
    EXPECT_EQ(par_io_config_pin(0, 32, 1, 0, 0, 0), -EINVAL);
    EXPECT_EQ(par_io_data_set(2, 1, 1), -EINVAL);
    EXPECT_EQ(par_io_data_set(0, 32, 1), -EINVAL);
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(ParIo, pin_maps_from_the_tree)
{
    EXPECT_EQ(par_io_of_config(of_find_node_by_path("/enet_ok")), -1);
    EXPECT_TRUE(logged("par_io not initialized\n"));
    map();
    ASSERT_EQ(par_io_of_config(of_find_node_by_path("/enet_ok")), 0);
    EXPECT_EQ(m.get32(PORT0 + DIR1), 1u << 28) << "port 0 pin 1 output";
    EXPECT_EQ(m.get32(PORT0 + PAR1), 1u << 28);
    EXPECT_EQ(m.get32(PORT1 + DIR2), 2u << 22) << "port 1 pin 20 input";
    EXPECT_EQ(m.get32(PORT1 + PAR2), 3u << 22);
    EXPECT_EQ(m.get32(PORT1 + ODR), 0x80000000u >> 20);

    struct {
        const char *node, *text;
    } bad[] = {
        {"/enet_13", "pio-map format wrong!\n"},
        {"/enet_none", "pio-map is not set!\n"},
        {"/enet_nohandle", "pio-handle not available\n"},
    };
    // Each of these nodes has to be rejected before the first register write, leaving no
    // half-applied map.
    for (auto &c : bad) {
        seam_log_clear();
        m.writes.clear();
        EXPECT_EQ(par_io_of_config(of_find_node_by_path(c.node)), -1) << c.node;
        EXPECT_TRUE(logged(c.text)) << c.node;
        EXPECT_TRUE(m.writes.empty()) << c.node;
    }
    m.writes.clear();
    EXPECT_EQ(par_io_of_config(of_find_node_by_path("/enet_far")), 0) << "rows past the ports are skipped";
    EXPECT_TRUE(m.writes.empty());
}

} // namespace
