// Platform devices from tree nodes: names from translated addresses,
// resources, population rules, module aliases and uevent keys.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "seam/seam_umh.h"
#include <morvu/of_platform.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/irqdomain.h>
#include <morvu/irq.h>
#include <morvu/radix-tree.h>
#include <morvu/rcupdate.h>
#include <morvu/kobject.h>

using namespace oftest;

namespace {

const char *plat_dts = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    aliases { serial0 = &uart; };
    pic: pic { interrupt-controller; #interrupt-cells = <2>; };
    soc@ffe00000 {
        #address-cells = <1>;
        #size-cells = <1>;
        compatible = "simple-bus";
        ranges = <0x0 0xffe00000 0x100000>;
        uart: uart@4500 {
            compatible = "ns16550";
            reg = <0x4500 0x100>;
        };
        multi@8000 {
            compatible = "test,multi";
            reg = <0x8000 0x10 0x8100 0x10 0x8200 0x10>;
            interrupt-parent = <&pic>;
            interrupts = <3 4 5 1>;
        };
        off@9000 { compatible = "test,off"; reg = <0x9000 0x10>; status = "disabled"; };
        opp { compatible = "operating-points-v2"; };
        blank@a000 { compatible = "vendor,has blank", "plain"; reg = <0xa000 0x10>; };
        dup@b000 { compatible = "test,dup"; reg = <0xb000 0x10>; };
        fmt@c000 { compatible = "vendor,%s%n"; reg = <0xc000 0x10>; };
        long@d000 { compatible = "vendor,a-compatible-string-long-enough-to-pass-the-limit"; reg = <0xd000 0x10>; };
    };
    leds { compatible = "gpio-leds"; };
    nr {
        #address-cells = <1>;
        #size-cells = <1>;
        compatible = "simple-bus";
        dev@10 { compatible = "test,nr"; reg = <0x10 0x4>; };
    };
    typed {
        device_type = "soc";
        #address-cells = <1>;
        #size-cells = <1>;
        ranges;
        inner@100 { compatible = "test,inner"; reg = <0x100 0x10>; };
    };
};
)";

int map_any(irq_map_domain *, unsigned int, unsigned int) { return 0; }
constexpr irq_domain_ops_table map_ops = {.map = map_any, .xlate = irq_domain_xlate_twocell};

struct of_platform_test : dm_fixture {
    std::unique_ptr<loaded_tree> tree;
    irq_map_domain *domain = nullptr;
    void SetUp() override
    {
        dm_fixture::SetUp();
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        if (!irq_to_desc(0))
            irq_descs_early_init();
        tree = std::make_unique<loaded_tree>(dtb_from_text("ofplat", plat_dts));
        domain = irq_domain_add_linear(of_find_node_by_path("/pic"), 16, &map_ops, nullptr);
        ASSERT_NE(domain, nullptr);
    }
    void TearDown() override
    {
        for (of_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
            platform_device *pdev = of_find_device_by_node(np);
            if (pdev) {
                put_device(&pdev->dev);
                // Depth first: children of a bus go with it.
                if (!pdev->dev.parent || pdev->dev.parent == &platform_bus)
                    of_platform_device_destroy(&pdev->dev, nullptr);
            }
        }
        for (unsigned int hw : {3u, 5u})
            if (unsigned int virq = irq_find_mapping(domain, hw))
                irq_dispose_mapping(virq);
        irq_domain_remove(domain);
        seam_rcu_quiescent();
        tree.reset();
    }
};

platform_device *dev_of(const char *path)
{
    platform_device *pdev = of_find_device_by_node(of_find_node_by_path(path));
    if (pdev)
        put_device(&pdev->dev);
    return pdev;
}

std::string name_of(const char *path)
{
    platform_device *pdev = dev_of(path);
    return pdev ? dev_name(&pdev->dev) : "(none)";
}

TEST_F(of_platform_test, names_come_from_translated_addresses_or_node_names)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    const struct {
        const char *path, *name;
    } cases[] = {
        {"/soc@ffe00000", "soc@ffe00000"},
        {"/soc@ffe00000/uart@4500", "ffe04500.uart"},
        {"/soc@ffe00000/dup@b000", "ffe0b000.dup"},
        {"/leds", "leds"},
        // No "ranges" on its bus: named after the node and its parents.
        {"/nr/dev@10", "nr:dev@10"},
    };
    for (auto &c : cases)
        EXPECT_EQ(name_of(c.path), c.name) << c.path;
    EXPECT_EQ(dev_of("/soc@ffe00000/uart@4500")->dev.parent, &dev_of("/soc@ffe00000")->dev);
    EXPECT_EQ(dev_of("/leds")->dev.parent, &platform_bus);
    EXPECT_TRUE(sysfs_exists("devices/platform/soc@ffe00000/ffe04500.uart"));
}

TEST_F(of_platform_test, population_skips_disabled_and_opp_nodes_and_is_idempotent)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dev_of("/soc@ffe00000/off@9000"), nullptr);
    EXPECT_EQ(dev_of("/soc@ffe00000/opp"), nullptr);
    EXPECT_NE(dev_of("/soc@ffe00000/blank@a000"), nullptr);
    // "typed" has no compatible: the strict walk leaves it alone.
    EXPECT_EQ(dev_of("/typed"), nullptr);
    std::string before = sysfs_list("bus/platform/devices");
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sysfs_list("bus/platform/devices"), before);
    // A single node twice: the second call makes nothing.
    EXPECT_EQ(of_platform_device_create(of_find_node_by_path("/soc@ffe00000/uart@4500"), nullptr, nullptr),
              nullptr);
}

TEST_F(of_platform_test, bus_probe_descends_a_bus_matched_by_type)
{
    const of_match_entry by_type[] = {{"", "soc", "", nullptr}, {"", "", "", nullptr}};
    ASSERT_EQ(of_platform_bus_probe(nullptr, by_type, nullptr), 0);
    EXPECT_EQ(name_of("/typed"), "typed");
    EXPECT_EQ(name_of("/typed/inner@100"), "100.inner");
    EXPECT_EQ(dev_of("/leds"), nullptr);
}

TEST_F(of_platform_test, memory_resources_come_before_interrupts)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    platform_device *pdev = dev_of("/soc@ffe00000/multi@8000");
    ASSERT_NE(pdev, nullptr);
    ASSERT_EQ(pdev->num_resources, 5u);
    const u32 starts[3] = {0xffe08000, 0xffe08100, 0xffe08200};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pdev->resource[i].flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_MEM);
        EXPECT_EQ(pdev->resource[i].start, starts[i]);
        EXPECT_EQ(pdev->resource[i].parent, nullptr) << "devices from the tree claim nothing";
    }
    for (int i = 3; i < 5; i++)
        EXPECT_EQ(pdev->resource[i].flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_IRQ);
    EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 2), &pdev->resource[2]);
    EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 3), nullptr);
    EXPECT_EQ(platform_irq_count(pdev), 2);
    EXPECT_EQ(platform_get_irq(pdev, 1), (int)pdev->resource[4].start);
}

TEST_F(of_platform_test, board_lookup_by_address_renames_the_device)
{
    static int pdata;
    const of_platform_auxdata lookup[] = {
        {"ns16550", 0xffe04600, "wrong", nullptr},
        {"ns16550", 0xffe04500, "console-uart", &pdata},
        {nullptr, 0, nullptr, nullptr},
    };
    ASSERT_EQ(of_platform_default_populate(nullptr, lookup, nullptr), 0);
    platform_device *pdev = dev_of("/soc@ffe00000/uart@4500");
    ASSERT_NE(pdev, nullptr);
    EXPECT_STREQ(dev_name(&pdev->dev), "console-uart");
    EXPECT_EQ(pdev->dev.platform_data, &pdata);
}

TEST_F(of_platform_test, modalias_text_and_uevent_keys)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    char buf[128];
    device *uart = &dev_of("/soc@ffe00000/uart@4500")->dev;
    EXPECT_EQ(of_device_modalias(uart, buf, sizeof(buf)), 24);
    EXPECT_STREQ(buf, "of:NuartT(null)Cns16550\n");
    EXPECT_EQ(sysfs_read("devices/platform/soc@ffe00000/ffe04500.uart/modalias"), "of:NuartT(null)Cns16550\n");
    // One byte short of the text, the newline and the NUL.
    EXPECT_EQ(of_device_modalias(uart, buf, 24), -ENOMEM);
    // A short buffer takes what fits of the name part, terminated; the
    // length needed is answered all the same, and with no buffer at all.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(of_device_modalias_text(uart, buf, 6), 23);
    EXPECT_STREQ(buf, "of:Nu");
    EXPECT_EQ(of_device_modalias_text(uart, nullptr, 0), 23);
    device *blank = &dev_of("/soc@ffe00000/blank@a000")->dev;
    EXPECT_GT(of_device_modalias(blank, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "of:NblankT(null)Cvendor,has_blankCplain\n");
    device plain{};
    EXPECT_EQ(of_device_modalias(&plain, buf, sizeof(buf)), -ENODEV);

    EXPECT_EQ(sysfs_read("devices/platform/soc@ffe00000/ffe04500.uart/uevent"),
              "OF_NAME=uart\nOF_FULLNAME=/soc@ffe00000/uart@4500\nOF_COMPATIBLE_0=ns16550\n"
              "OF_COMPATIBLE_N=1\nOF_ALIAS_0=serial0\nMODALIAS=of:NuartT(null)Cns16550\n");
}

TEST_F(of_platform_test, module_request_names_the_alias_as_it_stands)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    seam_kmod_status = 0;
    const int before = seam_kmod_requests;
    EXPECT_EQ(of_device_request_module(&dev_of("/soc@ffe00000/uart@4500")->dev), 0);
    EXPECT_STREQ(seam_kmod_last_name, "of:NuartT(null)Cns16550");
    EXPECT_EQ(of_device_request_module(&dev_of("/soc@ffe00000/blank@a000")->dev), 0);
    EXPECT_STREQ(seam_kmod_last_name, "of:NblankT(null)Cvendor,has_blankCplain");
    // A '%' in the tree is a character of the name, not a conversion.
    EXPECT_EQ(of_device_request_module(&dev_of("/soc@ffe00000/fmt@c000")->dev), 0);
    EXPECT_STREQ(seam_kmod_last_name, "of:NfmtT(null)Cvendor,%s%n");
    EXPECT_EQ(seam_kmod_requests, before + 3);
    // Past the loader's name limit nothing is asked.
    EXPECT_EQ(of_device_request_module(&dev_of("/soc@ffe00000/long@d000")->dev), -ENAMETOOLONG);
    EXPECT_EQ(seam_kmod_requests, before + 3);
    device plain{};
    EXPECT_EQ(of_device_request_module(&plain), -ENODEV);
    EXPECT_EQ(of_device_request_module(nullptr), -ENODEV);
    seam_kmod_status = -ENOENT;
    EXPECT_EQ(of_device_request_module(&dev_of("/soc@ffe00000/uart@4500")->dev), -ENOENT) << "the loader's answer";
}

TEST_F(of_platform_test, alias_too_long_for_the_environment_gives_enomem)
{
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    device *uart = &dev_of("/soc@ffe00000/uart@4500")->dev;
    auto *env = new uevent_env{};
    // Fill the buffer so that "MODALIAS=" fits but the alias does not.
    std::string filler(UEVENT_BUFFER_SIZE - 9 - 1 - 20 - 1, 'x');
    ASSERT_EQ(add_uevent_var(env, "%s", filler.c_str()), 0);
    EXPECT_EQ(of_device_uevent_modalias(uart, env), -ENOMEM);
    delete env;
    env = new uevent_env{};
    EXPECT_EQ(of_device_uevent_modalias(uart, env), 0);
    EXPECT_STREQ(env->envp[0], "MODALIAS=of:NuartT(null)Cns16550");
    EXPECT_EQ(env->buflen, (int)strlen(env->envp[0]) + 1);
    delete env;
}

TEST_F(of_platform_test, match_data_comes_from_the_bound_drivers_table)
{
    static const int data = 7;
    static const of_match_entry ids[] = {{"", "", "test,dup", &data}, {"", "", "", nullptr}};
    static platform_driver drv = {.driver = {.name = "dupdrv", .of_match_table = ids}};
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(platform_driver_register(&drv), 0);
    device *dup = &dev_of("/soc@ffe00000/dup@b000")->dev;
    EXPECT_EQ(dup->driver, &drv.driver);
    EXPECT_EQ(of_device_get_match_data(dup), &data);
    platform_driver_unregister(&drv);
    EXPECT_EQ(of_device_get_match_data(dup), nullptr);
}

} // namespace

namespace {

TEST(of_platform_irq, interrupt_parents_pointing_at_each_other_give_no_interrupts)
{
    loaded_tree t(dtb_from_text("irqcycle", R"(/dts-v1/;
/ {
    a: a { interrupt-parent = <&b>; };
    b: b { interrupt-parent = <&a>; };
    dev { interrupt-parent = <&a>; interrupts = <1 2>; };
};
)"));
    EXPECT_EQ(of_irq_count(of_find_node_by_path("/dev")), 0);
    EXPECT_EQ(of_irq_find_parent(of_find_node_by_path("/dev")), nullptr);
}

} // namespace
