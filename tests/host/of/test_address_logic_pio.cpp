// Address translation stops at a node registered as an indirect port-I/O
// host.
#include "of/of_test_util.h"
#include <morvu/of_address.h>
#include <morvu/logic_pio.h>

using namespace oftest;

TEST(of_address, an_indirect_io_host_ends_the_walk)
{
    loaded_tree t(fixture("tree"));
    of_node *soc = of_find_node_by_path("/soc@e0000000");
    of_node *i2c = of_find_node_by_path("/soc@e0000000/i2c@3000");
    ASSERT_NE(soc, nullptr);
    ASSERT_NE(i2c, nullptr);
    const __be32 *addr = of_get_address(i2c, 0, nullptr, nullptr);
    ASSERT_NE(addr, nullptr);
    // The record names the soc by its firmware handle, which is how the walk recognises the node
    // as a host.
    logic_pio_range r = {{}, of_fwnode_handle(soc), 0, 0, 0x1000, LOGIC_PIO_INDIRECT, nullptr, nullptr};
    list_add_tail(&r.list, &io_range_list);
    EXPECT_EQ(of_translate_address(i2c, addr), fdt_bad_address) << "a memory translation through an I/O host";
    // The record stays linked and only its flag changes, so the flag alone decides whether the
    // walk stops.
    r.flags = LOGIC_PIO_CPU_MMIO;
    EXPECT_EQ(of_translate_address(i2c, addr), 0xe0003000ull) << "memory-mapped ranges translate as before";
    // Unlinked before the local record goes out of scope, since the list is global.
    list_del(&r.list);
    EXPECT_EQ(of_translate_address(i2c, addr), 0xe0003000ull);
}
