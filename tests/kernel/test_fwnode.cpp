// The firmware-node interface over the boot tree.
#include <morvu/ktest.h>
#include <morvu/fwnode.h>
#include <morvu/of.h>
#include <morvu/printk.h>

namespace {
// The volatile asm keeps the compiler from merging or dropping reads.
unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}
} // namespace

KTEST(fwnode, serial_node_reads_through_the_tree_provider)
{
    fwnode_handle *serial = of_fwnode_handle(of_find_node_by_path("/soc@e0000000/serial@4500"));
    KT_EXPECT(serial != nullptr);
    u32 speed = 0;
    KT_EXPECT_EQ(fwnode_property_read_u32(serial, "current-speed", &speed), 0);
    KT_EXPECT_EQ(speed, 115200u);
    const char *compat[2] = {};
    // The answer is the number of strings stored, so compat[1] is valid only if it is 2.
    KT_EXPECT_EQ(fwnode_property_read_string_array(serial, "compatible", compat, 2), 2);
    KT_EXPECT_STREQ(compat[1], "ns16550");
    KT_EXPECT_STREQ(fwnode_get_name(serial), "serial@4500");
    // Handles are compared as pointers, so both routes must lead to the same node object.
    KT_EXPECT(fwnode_get_parent(serial) == of_fwnode_handle(of_find_node_by_path("/soc@e0000000")));
    KT_EXPECT(fwnode_device_is_available(serial));
}

// Guest instructions per read (400 MHz time base, one instruction per ns
// under -icount shift=0).
KTEST(fwnode, bench_read_u32_on_the_serial_node)
{
    const unsigned N = 2000;
    fwnode_handle *serial = of_fwnode_handle(of_find_node_by_path("/soc@e0000000/serial@4500"));
    u32 v;
    (void)fwnode_property_read_u32(serial, "current-speed", &v);
    unsigned long t0 = tb();
    for (unsigned i = 0; i < N; i++)
        KT_EXPECT_EQ(fwnode_property_read_u32(serial, "current-speed", &v), 0);
    // The ticks include the loop and its expectation, not the read alone.
    unsigned long t = tb() - t0;
    // One tick at 400 MHz is 2.5 ns, hence 5 / 2. Multiplying first keeps the fraction: 8000 ticks
    // give 20000 instructions, or 10 per read.
    printk("bench: fwnode: fwnode_property_read_u32 on the serial node %lu instructions\n", t * 5 / 2 / N);
    KT_EXPECT(t > 0);
}
