// The PCI readers of the device tree: devfn from "reg", bus range, domain,
// link speed, the probe-only switch, child lookup through a grouping node,
// and a function's INTx when the tree has no interrupt-map for it.
#include <gtest/gtest.h>
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/errno.h>
#include "cfg_sim.h"

namespace {

// The nodes mix good and bad values. The device number is in bits 8 to 15 of the first "reg" cell,
// so 0x1000 is devfn 0x10 and 0x1900 is 0x19, device 3 function 1.
const char tree_text[] = R"(/dts-v1/;
/ {
    #address-cells = <1>; #size-cells = <1>;
    chosen { morvu,pci-probe-only = <1>; };
    pci0: pci@e0008000 {
        #address-cells = <3>; #size-cells = <2>;
        bus-range = <2 9>;
        morvu,pci-domain = <0x10002>;
        max-link-speed = <3>;
        fn@2 { reg = <0x1000 0 0 0 0>; };
        multifunc-device {
            fn@3,1 { reg = <0x1900 0 0 0 0>; };
        };
        broken { reg = <0x1800>; };
    };
    slow { max-link-speed = <0>; };
    fast { max-link-speed = <5>; };
    sized { morvu,pci-domain = <1 2>; };
};
)";

of_node *node(const char *path) { return of_find_node_by_path(path); }

TEST(PciOf, properties_of_host_bridges_and_functions)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("pci_of_props", tree_text));
    of_node *host = node("/pci@e0008000");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(of_pci_get_devfn(node("/pci@e0008000/fn@2")), 0x10);
    EXPECT_LT(of_pci_get_devfn(node("/pci@e0008000/broken")), 0); // "reg" shorter than 5 cells
    resource_node r = {};
    ASSERT_EQ(of_pci_parse_bus_range(host, &r), 0);
    EXPECT_EQ(r.start, 2u);
    EXPECT_EQ(r.end, 9u);
    EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_BUS);
    EXPECT_LT(of_pci_parse_bus_range(node("/slow"), &r), 0);
    // Only the low 16 bits of the property count: 0x10002 gives domain 2.
    EXPECT_EQ(of_get_pci_domain_nr(host), 2);
    EXPECT_LT(of_get_pci_domain_nr(node("/slow")), 0);
    EXPECT_EQ(of_pci_get_max_link_speed(host), 3);
    // Zero, a speed of 5 and a missing property all give the same -EINVAL, so a caller cannot tell
    // bad from absent.
    EXPECT_EQ(of_pci_get_max_link_speed(node("/slow")), -EINVAL);
    EXPECT_EQ(of_pci_get_max_link_speed(node("/fast")), -EINVAL);
    EXPECT_EQ(of_pci_get_max_link_speed(node("/sized")), -EINVAL);

    EXPECT_EQ(of_pci_find_child_device(host, 0x10), node("/pci@e0008000/fn@2"));
    // The function sits one level down, under a node without "reg" of its own, and the search must
    // look inside it.
    EXPECT_EQ(of_pci_find_child_device(host, 0x19), node("/pci@e0008000/multifunc-device/fn@3,1"));
    EXPECT_EQ(of_pci_find_child_device(host, 0x20), nullptr);
}

TEST(PciOf, probe_only_switch_from_chosen)
{
    // The switch changes a global, so the old value is kept and put back at the end.
    unsigned saved = pci_flags;
    {
        // Each tree lives in its own block, so its guard is destroyed before the next tree is
        // loaded.
        oftest::loaded_tree tree(oftest::dtb_from_text("pci_of_props", tree_text));
        seam_log_clear();
        pci_flags = 0;
        of_pci_check_probe_only();
        EXPECT_TRUE(pci_flags & PCI_PROBE_ONLY);
        EXPECT_TRUE(log_has("PCI: OF: PROBE_ONLY enabled"));
    }
    {
        // The property is a single byte, too short for a cell. The flag is set beforehand to show
        // that a bad value is ignored and does not clear it.
        oftest::loaded_tree tree(oftest::dtb_from_text(
            "pci_of_probe_bad", "/dts-v1/;\n/ { chosen { morvu,pci-probe-only = [01]; }; };\n"));
        seam_log_clear();
        pci_flags = PCI_PROBE_ONLY;
        of_pci_check_probe_only();
        EXPECT_TRUE(pci_flags & PCI_PROBE_ONLY);
        EXPECT_TRUE(log_has("morvu,pci-probe-only without valid value, ignoring"));
    }
    {
        oftest::loaded_tree tree(oftest::dtb_from_text("pci_of_probe_none", "/dts-v1/;\n/ { chosen { }; };\n"));
        seam_log_clear();
        // Without the property the flag keeps the value left by the block before, and nothing is
        // logged.
        of_pci_check_probe_only();
        EXPECT_TRUE(pci_flags & PCI_PROBE_ONLY);
        EXPECT_STREQ(seam_log(), "");
    }
    pci_flags = saved;
}

} // namespace
